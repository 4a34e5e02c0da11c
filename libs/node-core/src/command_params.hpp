// Reading command parameters shared by the node's command modules.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace node_core::detail {

// The string member `key` of the parameters with white space trimmed; none when the parameters are no object,
// the member is missing or no string, or nothing is left after trimming.
inline std::optional<std::string> trimmed_text(const nlohmann::json& params, const char* key) {
    if (!params.is_object()) return std::nullopt;
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    auto trimmed = base::trim_white_space(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace node_core::detail

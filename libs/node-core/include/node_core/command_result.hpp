// What a node command's logic answers: a JSON payload, or a failure with a code and a message that the
// command registry hands to the runtime unchanged.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace node_core {

inline constexpr const char* kInvalidRequest = "INVALID_REQUEST";
inline constexpr const char* kUnavailable = "UNAVAILABLE";

struct CommandError {
    std::string code;
    std::string message;

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

// Payload objects are nlohmann::json, whose sorted members go out in ascending byte order.
using CommandResult = std::expected<nlohmann::json, CommandError>;

inline std::unexpected<CommandError> command_error(std::string code, std::string message) {
    return std::unexpected(CommandError{std::move(code), std::move(message)});
}

}  // namespace node_core

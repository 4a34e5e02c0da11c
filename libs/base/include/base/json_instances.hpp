#pragma once
// The JSON library is header-only and templated, so every object file that parses, builds or prints JSON used to
// compile its own copy of the parser, the serializer and the value type: a fifth of the test build's machine code.
// The sanitizer build's precompiled header declares these instantiations here, so that only json_instances.cpp
// compiles them. What is declared is the same code either way.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace base::json_instances {
// What the parser reads: a std::string, or a character range (std::string_view, C strings).
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharInput = nlohmann::detail::iterator_input_adapter<const char*>;
}  // namespace base::json_instances

// ORMEL_JSON_INSTANCES(extern) declares them; ORMEL_JSON_INSTANCES() defines them.
#define ORMEL_JSON_INSTANCES_OF(kind, json)                                                                           \
  kind template class nlohmann::detail::serializer<json>;                                                             \
  kind template class nlohmann::detail::iter_impl<const json>;                                                        \
  kind template class nlohmann::detail::json_ref<json>;                                                               \
  kind template class nlohmann::detail::json_sax_dom_parser<json>;                                                    \
  kind template class nlohmann::detail::json_sax_dom_callback_parser<json>;                                           \
  kind template class nlohmann::detail::lexer<json, base::json_instances::StringInput>;                               \
  kind template class nlohmann::detail::lexer<json, base::json_instances::CharInput>;                                 \
  kind template class nlohmann::detail::parser<json, base::json_instances::StringInput>;                              \
  kind template class nlohmann::detail::parser<json, base::json_instances::CharInput>;                                \
  kind template class std::vector<json>;                                                                              \
  kind template class std::function<bool(int, nlohmann::detail::parse_event_t, json&)>;

#define ORMEL_JSON_INSTANCES(kind)                                                                                    \
  kind template class nlohmann::basic_json<>;                                                                         \
  kind template class nlohmann::basic_json<nlohmann::ordered_map>;                                                    \
  kind template class nlohmann::byte_container_with_subtype<std::vector<std::uint8_t>>;                               \
  kind template class std::map<std::string, nlohmann::json, std::less<>>;                                             \
  kind template class nlohmann::ordered_map<std::string, nlohmann::ordered_json>;                                     \
  ORMEL_JSON_INSTANCES_OF(kind, nlohmann::json)                                                                       \
  ORMEL_JSON_INSTANCES_OF(kind, nlohmann::ordered_json)

ORMEL_JSON_INSTANCES(extern)

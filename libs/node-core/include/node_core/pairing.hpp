// Turning what the user brings from the gateway (a setup code, a "tw-pair://" link, a pasted JSON payload,
// a gateway address, or an "ormel://pair" deep link) into an `Endpoint`, or into one sentence saying what
// is wrong. Nothing is read from disk or stored here; the caller saves the endpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node_core/config.hpp"

namespace node_core {

// Milliseconds since the Unix epoch from the system clock; 0 for a clock set before the epoch.
std::int64_t now_unix_ms();

// Any of the accepted forms, checked against the current time.
std::expected<Endpoint, std::string> import_endpoint_payload(std::string_view text);
std::expected<Endpoint, std::string> import_endpoint_payload_at(std::string_view text, std::int64_t now_ms);

// The code of an "ormel://pair" link (query key "code" or "setup", else the path), or the trimmed text
// itself when the link holds none, imported as a payload.
std::expected<Endpoint, std::string> import_pair_deep_link(std::string_view link);

// The setup code carried by an "ormel://pair" link, or none.
std::optional<std::string> setup_code_from_deep_link(std::string_view link);

// None when the text is no setup code (not base64 of a JSON object holding "url", "urls" or "host");
// otherwise the endpoint or the message of endpoint_from_json_payload.
std::optional<std::expected<Endpoint, std::string>> decode_setup_code(std::string_view text, std::int64_t now_ms);

// The host form (a string "host") or the URL form ("url"/"urls" with a bootstrap token) of a payload.
// The URL form pins the built-in certificate only for the built-in default host unless the payload carries
// its own fingerprint.
std::expected<Endpoint, std::string> endpoint_from_json_payload(const nlohmann::json& payload, std::int64_t now_ms);

// "expiresAtMs": absent or null passes; a signed 64-bit integer passes while now < it; anything else fails.
std::expected<void, std::string> check_setup_expiry(const nlohmann::json& payload, std::int64_t now_ms);

// "%XX" (either case) becomes its byte, every other byte stays ("+" included); the result is made valid
// UTF-8 with U+FFFD for ill-formed sequences.
std::string percent_decode(std::string_view text);

}  // namespace node_core

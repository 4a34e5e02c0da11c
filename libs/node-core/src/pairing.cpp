/*
 * Turns pasted or linked pairing text into an Endpoint, or into a message that can be shown to the
 * user. A deep link is first reduced to its code, then import_endpoint_payload adds the current
 * time and import_endpoint_payload_at picks one reading from the text's shape: raw JSON, a tw-pair
 * link, a gateway URL or a bare Base64 code. JSON from either route ends in
 * endpoint_from_json_payload, which also checks the expiry. No state is kept between calls, and
 * the clock is read only at the top, so the inner functions work from the time they are given.
 */
#include "node_core/pairing.hpp"

#include <chrono>
#include <limits>

#include "base/encoding.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace node_core {

namespace {

const std::string kEmpty = "The pairing payload is empty.";
const std::string kInvalidJsonPrefix = "The pairing payload is not valid JSON: ";
const std::string kBadTwPair = "That tw-pair link is not a valid Ormel setup code.";
const std::string kUnreadableCode = "That setup code could not be read. Check that you copied the whole code.";
const std::string kMissingUrl = "The setup code is missing its \"url\".";
const std::string kMissingToken = "The setup code is missing its \"bootstrapToken\".";
const std::string kInvalidExpiry = "The setup code has an invalid \"expiresAtMs\".";
const std::string kExpired = "This setup code has expired. Ask Ormel for a fresh one.";

constexpr std::string_view kTwPairPrefix = "tw-pair://";
constexpr std::string_view kDeepLinkPrefix = "ormel://pair";

// Covers both Base64 alphabets and the padding sign. This is only a cheap filter on single bytes;
// whether the text decodes is settled later.
bool is_setup_code_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '/' || c == '=' || c == '_';
}

bool all_setup_code_bytes(std::string_view text) {
    for (char c : text) {
        if (!is_setup_code_byte(c)) return false;
    }
    return true;
}

// A pasted payload is a plain JSON value: a repeated key keeps its last value.
std::expected<nlohmann::json, std::string> parse_payload_json(std::string_view text) {
    base::json::ParseOptions options;
    options.refuse_duplicate_keys = false;
    auto value = base::json::parse(text, options);
    if (!value) return std::unexpected(value.error().message);
    return std::move(*value);
}

// The camelCase key's value when present (whatever it is), else the snake_case key's, else nothing.
const nlohmann::json* find_key(const nlohmann::json& object, std::string_view camel, std::string_view snake = {}) {
    // A payload that is not an object has no keys, so callers can pass parsed JSON of any type. A
    // null under the camelCase key still hides the snake_case one: {"bootstrapToken": null,
    // "bootstrap_token": "x"} yields the null, and so no token.
    if (!object.is_object()) return nullptr;
    if (auto it = object.find(camel); it != object.end()) return &*it;
    if (!snake.empty()) {
        if (auto it = object.find(snake); it != object.end()) return &*it;
    }
    return nullptr;
}

// A string holding a non-white-space character, trimmed.
std::optional<std::string> non_blank_string(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = base::trim_white_space(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Only whole JSON numbers from 0 to 65535 count. 65536, -1, 443.0 and the string "443" all give
// nothing, and the caller then uses the default port instead of failing.
std::optional<std::uint16_t> payload_port(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto port = value->get<std::uint64_t>();
        if (port <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(port);
    } else if (value->is_number_integer()) {
        const auto port = value->get<std::int64_t>();
        if (port >= 0 && port <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
}

// Bad Base64 and decoded bytes that are not UTF-8 give the same empty result, so decode_setup_code
// can go on to the next alphabet after either.
std::optional<std::string> decode_base64_text(std::string_view text, base::Base64Alphabet alphabet) {
    auto bytes = base::base64_decode_optional_padding(text, alphabet);
    if (!bytes) return std::nullopt;
    std::string decoded = base::to_string(*bytes);
    if (!base::is_valid_utf8(decoded)) return std::nullopt;
    return decoded;
}

}  // namespace

std::int64_t now_unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 would give a negative count, which is raised to 0.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// A missing or null expiry means the code does not expire. Strings and fractions are refused as
// invalid, not ignored. The limit itself is already too late: with expiresAtMs 1000, a time of 999
// passes and 1000 is expired.
std::expected<void, std::string> check_setup_expiry(const nlohmann::json& payload, std::int64_t now_ms) {
    const nlohmann::json* value = find_key(payload, "expiresAtMs");
    if (value == nullptr || value->is_null()) return {};
    std::int64_t expires = 0;
    // The unsigned test comes first because is_number_integer is also true for unsigned values.
    // Read as signed, a number above the int64 maximum would turn negative and be reported as
    // expired, not as invalid.
    if (value->is_number_unsigned()) {
        const auto raw = value->get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(kInvalidExpiry);
        expires = static_cast<std::int64_t>(raw);
    } else if (value->is_number_integer()) {
        expires = value->get<std::int64_t>();
    } else {
        return std::unexpected(kInvalidExpiry);
    }
    if (now_ms >= expires) return std::unexpected(kExpired);
    return {};
}

// A string "host" selects the direct form, where port, fingerprint, path and token are all
// optional. Without one, even if "host" has another type, the URL form applies and both an address
// and a bootstrap token are required.
std::expected<Endpoint, std::string> endpoint_from_json_payload(const nlohmann::json& payload, std::int64_t now_ms) {
    if (const nlohmann::json* host = find_key(payload, "host"); host != nullptr && host->is_string()) {
        Endpoint endpoint;
        endpoint.port = payload_port(find_key(payload, "port")).value_or(kDefaultGatewayPort);
        if (const auto* fp = find_key(payload, "tlsFingerprint", "tls_fingerprint"); fp && fp->is_string())
            endpoint.tls_fingerprint = fp->get<std::string>();
        if (const auto* path = find_key(payload, "contextPath", "context_path"); path && path->is_string())
            endpoint.context_path = path->get<std::string>();
        endpoint.bootstrap_token = non_blank_string(find_key(payload, "bootstrapToken", "bootstrap_token"));
        if (auto expiry = check_setup_expiry(payload, now_ms); !expiry) return std::unexpected(expiry.error());
        endpoint.host = std::string(base::trim_white_space(host->get_ref<const std::string&>()));
        return endpoint;
    }

    std::optional<std::string> url = non_blank_string(find_key(payload, "url"));
    if (!url) {
        if (const auto* urls = find_key(payload, "urls"); urls && urls->is_array() && !urls->empty())
            url = non_blank_string(&urls->front());
    }
    if (!url) return std::unexpected(kMissingUrl);
    auto token = non_blank_string(find_key(payload, "bootstrapToken", "bootstrap_token"));
    if (!token) return std::unexpected(kMissingToken);
    if (auto expiry = check_setup_expiry(payload, now_ms); !expiry) return std::unexpected(expiry.error());
    auto endpoint = endpoint_from_ws_url(*url);
    if (!endpoint) return std::unexpected(endpoint.error());
    // A blank fingerprint leaves the endpoint as the URL produced it.
    if (auto fp = non_blank_string(find_key(payload, "tlsFingerprint", "tls_fingerprint")))
        endpoint->tls_fingerprint = std::move(*fp);
    endpoint->bootstrap_token = std::move(*token);
    return endpoint;
}

// The two layers mean different things. An empty optional says the text is not a setup code, and
// the caller supplies its own message; an inner error says it is one but was refused, for example
// as expired, and that message is passed on unchanged.
std::optional<std::expected<Endpoint, std::string>> decode_setup_code(std::string_view text, std::int64_t now_ms) {
    const std::string_view code = base::trim_white_space(text);
    if (code.empty() || !all_setup_code_bytes(code)) return std::nullopt;
    auto decoded = decode_base64_text(code, base::Base64Alphabet::UrlSafe);
    // The second attempt is for codes written with '+' and '/' from the standard alphabet.
    if (!decoded) decoded = decode_base64_text(code, base::Base64Alphabet::Standard);
    if (!decoded) return std::nullopt;
    auto value = parse_payload_json(*decoded);
    if (!value || !value->is_object()) return std::nullopt;
    // Base64 of some unrelated JSON object is reported as no setup code, not as a code with a
    // missing url.
    if (!value->contains("url") && !value->contains("urls") && !value->contains("host")) return std::nullopt;
    return endpoint_from_json_payload(*value, now_ms);
}

std::expected<Endpoint, std::string> import_endpoint_payload_at(std::string_view text, std::int64_t now_ms) {
    const std::string_view trimmed = base::trim_white_space(text);
    if (trimmed.empty()) return std::unexpected(kEmpty);

    if (trimmed.front() == '{') {
        auto value = parse_payload_json(trimmed);
        if (!value) return std::unexpected(kInvalidJsonPrefix + value.error());
        return endpoint_from_json_payload(*value, now_ms);
    }

    // Has to come before the "://" test below, which a tw-pair link would also match and so be
    // read as a gateway URL.
    if (base::starts_with_ignore_ascii_case(trimmed, kTwPairPrefix)) {
        if (auto result = decode_setup_code(trimmed.substr(kTwPairPrefix.size()), now_ms)) return std::move(*result);
        return std::unexpected(kBadTwPair);
    }

    if (trimmed.find("://") != std::string_view::npos || trimmed.size() < 16 || !all_setup_code_bytes(trimmed))
        return endpoint_from_ws_url(trimmed);

    if (auto result = decode_setup_code(trimmed, now_ms)) return std::move(*result);
    return std::unexpected(kUnreadableCode);
}

std::expected<Endpoint, std::string> import_endpoint_payload(std::string_view text) {
    return import_endpoint_payload_at(text, now_unix_ms());
}

std::optional<std::string> setup_code_from_deep_link(std::string_view link) {
    const std::string_view trimmed = base::trim_white_space(link);
    if (!base::starts_with_ignore_ascii_case(trimmed, kDeepLinkPrefix)) return std::nullopt;
    const std::string_view rest = trimmed.substr(kDeepLinkPrefix.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;

    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
        while (true) {
            const auto amp = query.find('&');
            const std::string_view part = query.substr(0, amp);
            if (const auto eq = part.find('='); eq != std::string_view::npos) {
                const std::string key = base::ascii_lowercase(part.substr(0, eq));
                if (key == "code" || key == "setup") {
                    const std::string value = percent_decode(part.substr(eq + 1));
                    const std::string_view code = base::trim_white_space(value);
                    // A blank value does not end the search: "?code=&setup=abc" still gives "abc".
                    if (!code.empty()) return std::string(code);
                }
            }
            // Must leave before the next statement: npos + 1 wraps to 0, so nothing would be
            // removed and the loop would not end.
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }

    // The path is cut at '?' or '#' before decoding, so an escaped %3F or %23 stays part of the
    // code.
    std::string_view path = rest.substr(0, rest.find_first_of("?#"));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const std::string decoded = percent_decode(path);
    const std::string_view code = base::trim_white_space(decoded);
    if (code.empty()) return std::nullopt;
    return std::string(code);
}

std::expected<Endpoint, std::string> import_pair_deep_link(std::string_view link) {
    if (auto code = setup_code_from_deep_link(link)) return import_endpoint_payload(*code);
    // Text that is no pair link, or a pair link without a code, is treated like any pasted
    // payload, so the user gets that route's error message.
    return import_endpoint_payload(base::trim_white_space(link));
}

// Decoded escapes can form any bytes, so they pass through utf8_lossy before being used as text.
std::string percent_decode(std::string_view text) { return base::utf8_lossy(base::percent_decode(text)); }

}  // namespace node_core

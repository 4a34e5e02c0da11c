/*
 * Judges the first frame a client sends and returns a ConnectAttempt holding what was read, the
 * faults found and at most one rejection. check_connect returns early if the frame is not a
 * connect request; otherwise check_params reads and type-checks the fields, then check_device
 * verifies an Ed25519 signature over a text rebuilt from them. Client, role, scopes and auth must
 * therefore be read before the device block. Faults pile up in problems, but only the first one
 * passed to refuse sets the rejection, so the order of the checks also decides the answer the
 * client gets.
 */
#include "test_gateway/connect_check.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <sodium.h>

namespace test_gateway {

namespace {

// Detects an object key that does not sort after its predecessor (duplicates included).
class KeyOrderSax : public nlohmann::json_sax<Json> {
public:
    // Once false it stays false. The callbacks still return true after that, so parsing goes on
    // and a syntax error further along is still reported.
    bool sorted = true;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        // Each object gets its own slot, empty until its first key. In {"a":{"z":1},"b":2}, "b" is
        // therefore compared with "a" and not with "z".
        last_keys_.emplace_back();
        return true;
    }
    bool key(string_t& key) override {
        auto& last = last_keys_.back();
        // Keys compare byte by byte, so "B" sorts before "a". An equal key is not less than its
        // predecessor and fails as well.
        if (last && !(*last < key)) sorted = false;
        last = key;
        return true;
    }
    bool end_object() override {
        last_keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        // Returning false ends the parse and makes sax_parse return false, which keys_sorted turns
        // into nullopt.
        return false;
    }

private:
    // One entry per object still open, the innermost last.
    std::vector<std::optional<std::string>> last_keys_;
};

// Length of the Unicode White_Space character at the start of `text`, 0 when there is none.
std::size_t leading_space_length(std::string_view text) {
    if (text.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(text[0]);
    // Lengths are in bytes of UTF-8; the range runs from tab to carriage return.
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (text.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        // These are U+0085 and U+00A0, both two bytes long.
        if (b1 == 0x85 || b1 == 0xA0) return 2;
    }
    if (text.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(text[1]);
        const auto b2 = static_cast<unsigned char>(text[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F. The range needs no lower bound,
        // since a continuation byte in valid UTF-8 is at least 0x80.
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// Tries the last one, two and three bytes and accepts a suffix only if one space character fills
// it entirely. Without the comparison with n, the three bytes " ab" would pass as trailing space
// because they begin with one.
std::size_t trailing_space_length(std::string_view text) {
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        if (text.size() < n) break;
        if (leading_space_length(text.substr(text.size() - n)) == n) return n;
    }
    return 0;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view text) {
    while (auto n = leading_space_length(text)) text.remove_prefix(n);
    while (auto n = trailing_space_length(text)) text.remove_suffix(n);
    return text;
}

// Accepts only text that decodes to exactly expected_size bytes; a 32-byte key, for instance,
// takes 43 characters. The three spare bytes let a slightly longer input decode, and the length
// test then refuses it.
std::optional<std::string> decode_base64url(std::string_view text, std::size_t expected_size) {
    std::string out(expected_size + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    // Because an end pointer is passed, libsodium stops at the first character outside the
    // alphabet without failing. Comparing end with the end of the text is what refuses "=" padding
    // or trailing characters.
    if (end != text.data() + text.size() || length != expected_size) return std::nullopt;
    out.resize(length);
    return out;
}

// Returns a pointer into object, valid only while that object is left unchanged. A key whose value
// is JSON null still gives a pointer, so it counts as present and meets the type checks.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> protocol_number(const Json* value) {
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    const auto n = value->get<std::uint64_t>();
    // Larger values are refused instead of cut down: 4294967296 would otherwise turn into 0.
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Records a fault; the first fault that a gateway would refuse decides the rejection.
void refuse(ConnectAttempt& attempt, std::string problem, ErrorShape rejection) {
    attempt.problems.push_back(std::move(problem));
    // Later faults are still listed in problems but leave the first rejection in place.
    if (!attempt.rejection) attempt.rejection = std::move(rejection);
}

void refuse_params(ConnectAttempt& attempt, const std::string& fault) {
    refuse(attempt, fault, ErrorShape::invalid_request("invalid connect params: " + fault));
}

// The outer code stays INVALID_REQUEST; the specific reason travels in details.code.
ErrorShape device_rejection(std::string detail_code, std::string message) {
    ErrorShape shape = ErrorShape::invalid_request(std::move(message));
    shape.details = Json{{"code", std::move(detail_code)}};
    return shape;
}

// An empty array passes.
bool is_string_array(const Json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
}

// An absent key is fine, but an explicit null is refused because it is present and not a string.
void check_optional_string(ConnectAttempt& attempt, const Json& object, const char* key, const char* path) {
    if (auto* v = member(object, key); v && !v->is_string())
        refuse_params(attempt, fmt::format("field `{}` has the wrong type", path));
}

// Stops at its first fault, so one device block adds at most one problem, and device_verified is
// set only after every check has passed. It reads client, role, scope and token values from
// attempt, so check_params must have filled them in.
void check_device(ConnectAttempt& attempt, const Json& device, const ConnectPolicy& policy) {
    attempt.device_present = true;
    auto* id = member(device, "id");
    auto* public_key = member(device, "publicKey");
    auto* signature = member(device, "signature");
    auto* signed_at = member(device, "signedAt");
    auto* nonce = member(device, "nonce");
    auto fail = [&](std::string problem, std::string detail_code, std::string message) {
        // With verification off, the fault is only noted and causes no rejection, yet
        // device_verified is still not set.
        if (policy.verify_device)
            refuse(attempt, std::move(problem), device_rejection(std::move(detail_code), std::move(message)));
        else
            attempt.problems.push_back(std::move(problem));
    };
    // Each pointer is tested for null before its type is read, so the order within each pair
    // matters. member gives null for a device that is not an object, so the lookups above need no
    // check of their own.
    if (!device.is_object() || !id || !id->is_string() || !public_key || !public_key->is_string() || !signature ||
        !signature->is_string() || !signed_at || !signed_at->is_number_unsigned() || !nonce || !nonce->is_string()) {
        fail("device block is malformed", "DEVICE_AUTH_INVALID", "device identity invalid");
        return;
    }
    attempt.signed_at = signed_at->get<std::uint64_t>();

    auto key = decode_base64url(public_key->get<std::string>(), crypto_sign_PUBLICKEYBYTES);
    if (!key) {
        fail("device public key is not 32 bytes of unpadded base64url", "DEVICE_AUTH_PUBLIC_KEY_INVALID",
             "device public key invalid");
        return;
    }
    // The id is derived from the key, not taken from the client, and stays in attempt even when
    // the claimed id differs.
    attempt.device_id = device_id_for_public_key(*key);
    if (id->get<std::string>() != attempt.device_id) {
        fail("device id is not the SHA-256 of the public key", "DEVICE_AUTH_DEVICE_ID_MISMATCH",
             "device identity mismatch");
        return;
    }
    // Only the challenge nonce is trimmed. The client's value is compared as sent, so surrounding
    // spaces in it cause a mismatch.
    if (nonce->get<std::string>() != trim(attempt.challenge_nonce)) {
        fail("device nonce is not the challenge nonce", "DEVICE_AUTH_NONCE_MISMATCH", "device nonce mismatch");
        return;
    }
    // The signed text is rebuilt from the parsed fields, so the client must have signed exactly
    // these values. A field refused earlier for its type is empty here, and the signature then
    // fails to match as well. The text is stored before verification and so remains available
    // after a failure.
    attempt.signed_payload = canonical_connect_payload({
        .device_id = attempt.device_id,
        .client_id = attempt.client_id,
        .client_mode = attempt.client_mode,
        .role = attempt.role,
        .scopes = attempt.scopes,
        .signed_at = *attempt.signed_at,
        .token = attempt.signed_token,
        .nonce = nonce->get<std::string>(),
        .platform = attempt.platform,
        .device_family = attempt.device_family,
    });
    auto raw_signature = decode_base64url(signature->get<std::string>(), crypto_sign_BYTES);
    // The empty case is tested first, so a signature that didn't decode is never dereferenced.
    // libsodium returns 0 when the signature matches.
    if (!raw_signature ||
        crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(raw_signature->data()),
                                    reinterpret_cast<const unsigned char*>(attempt.signed_payload.data()),
                                    attempt.signed_payload.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0) {
        fail("device signature does not verify", "DEVICE_AUTH_SIGNATURE_INVALID", "device signature invalid");
        return;
    }
    attempt.device_verified = true;
}

// Goes on after a fault so that one pass reports as many as possible; only params that are not an
// object end it early.
void check_params(ConnectAttempt& attempt, const ConnectPolicy& policy) {
    const Json& params = attempt.params;
    if (!params.is_object()) {
        refuse_params(attempt, "params must be an object");
        return;
    }
    // Missing fields are reported here once; the type checks below skip absent members.
    for (const char* key : {"minProtocol", "maxProtocol", "client", "role", "scopes"})
        if (!member(params, key)) refuse_params(attempt, fmt::format("missing field `{}`", key));

    attempt.min_protocol = protocol_number(member(params, "minProtocol"));
    attempt.max_protocol = protocol_number(member(params, "maxProtocol"));
    // An empty number means either absent or unusable. Testing for the member as well tells the
    // two apart, so a missing field is not also reported as a wrong type.
    if (member(params, "minProtocol") && !attempt.min_protocol)
        refuse_params(attempt, "field `minProtocol` has the wrong type");
    if (member(params, "maxProtocol") && !attempt.max_protocol)
        refuse_params(attempt, "field `maxProtocol` has the wrong type");

    if (auto* client = member(params, "client")) {
        if (!client->is_object()) {
            refuse_params(attempt, "field `client` has the wrong type");
        } else {
            for (const char* key : {"id", "version", "platform", "mode"}) {
                auto* v = member(*client, key);
                if (!v)
                    refuse_params(attempt, fmt::format("missing field `client.{}`", key));
                else if (!v->is_string())
                    refuse_params(attempt, fmt::format("field `client.{}` has the wrong type", key));
            }
            // The temporary string lives until the call has returned, so passing its c_str() is
            // valid.
            for (const char* key : {"displayName", "deviceFamily", "instanceId"})
                check_optional_string(attempt, *client, key, (std::string("client.") + key).c_str());
            // Gives an empty string for a missing or mistyped value, whose fault was already
            // recorded by the loop above.
            auto text = [&](const char* key) {
                auto* v = member(*client, key);
                return v && v->is_string() ? v->get<std::string>() : std::string();
            };
            attempt.client_id = text("id");
            attempt.client_mode = text("mode");
            attempt.platform = text("platform");
            // Stays unset when the client sent no string; the signed text then ends in an empty
            // field.
            if (auto* family = member(*client, "deviceFamily"); family && family->is_string())
                attempt.device_family = family->get<std::string>();
        }
    }
    if (auto* role = member(params, "role")) {
        if (!role->is_string())
            refuse_params(attempt, "field `role` has the wrong type");
        else
            attempt.role = role->get<std::string>();
    }
    if (auto* scopes = member(params, "scopes")) {
        if (!is_string_array(*scopes))
            refuse_params(attempt, "field `scopes` has the wrong type");
        else
            for (const auto& s : *scopes) attempt.scopes.push_back(s.get<std::string>());
    }
    for (const char* key : {"caps", "commands"})
        if (auto* v = member(params, key); v && !is_string_array(*v))
            refuse_params(attempt, fmt::format("field `{}` has the wrong type", key));
    // An empty object passes; a single value that is not a boolean makes the whole field fail.
    if (auto* permissions = member(params, "permissions");
        permissions && (!permissions->is_object() ||
                        !std::all_of(permissions->begin(), permissions->end(),
                                     [](const Json& v) { return v.is_boolean(); })))
        refuse_params(attempt, "field `permissions` has the wrong type");
    for (const char* key : {"pathEnv", "locale", "userAgent"}) check_optional_string(attempt, params, key, key);

    if (auto* auth = member(params, "auth")) {
        if (!auth->is_object()) {
            refuse_params(attempt, "field `auth` has the wrong type");
        } else {
            for (const char* key : {"token", "bootstrapToken", "deviceToken", "password"})
                check_optional_string(attempt, *auth, key, (std::string("auth.") + key).c_str());
            // The first string found in this order is the token that enters the signed text; a
            // mistyped entry is passed over. A password is not in the list, so a client sending
            // only a password signs an empty token.
            for (const char* key : {"token", "deviceToken", "bootstrapToken"}) {
                if (auto* v = member(*auth, key); v && v->is_string()) {
                    attempt.signed_token = v->get<std::string>();
                    break;
                }
            }
            const std::pair<const char*, AuthKind> kinds[] = {{"token", AuthKind::Token},
                                                              {"deviceToken", AuthKind::DeviceToken},
                                                              {"bootstrapToken", AuthKind::BootstrapToken},
                                                              {"password", AuthKind::Password}};
            // Uses the same precedence but adds the password last, so it counts only if none of
            // the tokens is a string.
            for (const auto& [key, kind] : kinds) {
                if (auto* v = member(*auth, key); v && v->is_string()) {
                    attempt.auth_kind = kind;
                    attempt.auth_secret = v->get<std::string>();
                    break;
                }
            }
        }
    }
    // An empty role is passed over, which keeps a missing or mistyped one from being reported
    // twice.
    if (!attempt.role.empty() && attempt.role != "node" && attempt.role != "operator")
        refuse_params(attempt, fmt::format("unknown role `{}`", attempt.role));

    if (attempt.min_protocol && attempt.max_protocol) {
        // Intersects the two ranges and picks the highest shared version. A client with 3..5 and a
        // gateway with 2..4 give low 3 and high 4, so 4 is chosen; a client with 5..6 gives low 5
        // and high 4, which is no overlap.
        const auto low = std::max(*attempt.min_protocol, policy.min_protocol);
        const auto high = std::min(*attempt.max_protocol, policy.max_protocol);
        if (low <= high) {
            attempt.protocol = high;
        } else {
            refuse(attempt,
                   fmt::format("protocol range {}..{} does not meet the gateway's {}..{}", *attempt.min_protocol,
                               *attempt.max_protocol, policy.min_protocol, policy.max_protocol),
                   ErrorShape::protocol_mismatch(policy.max_protocol));
        }
    }

    // Comes last because the signature check needs the fields read above. A device sent as null
    // still takes this branch and is found malformed, not missing.
    if (auto* device = member(params, "device")) {
        check_device(attempt, *device, policy);
    } else if (policy.require_device || (attempt.role == "operator" && policy.operator_requires_device)) {
        refuse(attempt, "device identity missing",
               device_rejection("DEVICE_IDENTITY_REQUIRED", "device identity required"));
    }
}

}  // namespace

std::string_view auth_kind_name(AuthKind kind) {
    switch (kind) {
    case AuthKind::None: return "none";
    case AuthKind::Token: return "token";
    case AuthKind::DeviceToken: return "device-token";
    case AuthKind::BootstrapToken: return "bootstrap-token";
    case AuthKind::Password: return "password";
    }
    // Reached only if kind holds a value outside the listed enumerators.
    return "none";
}

Json ErrorShape::to_json() const {
    Json out = Json::object();
    out["code"] = code;
    out["message"] = message;
    // Optional parts are written only when set, so a client can tell an unset retryable from
    // false.
    if (details) out["details"] = *details;
    if (retryable) out["retryable"] = *retryable;
    if (retry_after_ms) out["retryAfterMs"] = *retry_after_ms;
    return out;
}

ErrorShape ErrorShape::protocol_mismatch(std::uint32_t expected) {
    return ErrorShape{
        .code = "INVALID_REQUEST",
        .message = "protocol mismatch",
        .details = Json{{"code", "PROTOCOL_MISMATCH"}, {"expectedProtocol", expected}},
        .retryable = false,
        .retry_after_ms = std::nullopt,
    };
}

ErrorShape ErrorShape::pairing_required(std::string request_id, bool pause_reconnect) {
    return ErrorShape{
        .code = "NOT_PAIRED",
        .message = "pairing required",
        .details = Json{{"code", "PAIRING_REQUIRED"},
                        {"requestId", std::move(request_id)},
                        {"reason", "not-paired"},
                        {"pauseReconnect", pause_reconnect}},
        .retryable = std::nullopt,
        .retry_after_ms = std::nullopt,
    };
}

// Shares its outer code with invalid_request; details.code is what sets the two apart.
ErrorShape ErrorShape::auth_failed(std::string detail_code, std::string message) {
    return ErrorShape{
        .code = "INVALID_REQUEST",
        .message = std::move(message),
        .details = Json{{"code", std::move(detail_code)}},
        .retryable = std::nullopt,
        .retry_after_ms = std::nullopt,
    };
}

ErrorShape ErrorShape::invalid_request(std::string message) {
    return ErrorShape{.code = "INVALID_REQUEST",
                      .message = std::move(message),
                      .details = std::nullopt,
                      .retryable = std::nullopt,
                      .retry_after_ms = std::nullopt};
}

std::optional<bool> keys_sorted(std::string_view json_text) {
    KeyOrderSax sax;
    // The last two arguments refuse anything after the JSON value and any comments. An empty
    // result therefore means invalid JSON, while false means valid JSON with keys out of order.
    if (!Json::sax_parse(json_text, &sax, Json::input_format_t::json, true, false)) return std::nullopt;
    return sax.sorted;
}

// Lowers only ASCII letters, whatever the locale, and leaves other bytes alone: " MacOS " becomes
// "macos".
std::string normalize_device_field(std::string_view text) {
    std::string out(trim(text));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Expects the decoded key bytes, not their base64url text, and returns 64 lower-case hex
// characters.
std::string device_id_for_public_key(std::string_view raw_public_key) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(raw_public_key.data()),
                       raw_public_key.size());
    // sodium_bin2hex also writes a terminating zero, so the buffer has 65 bytes and the last one
    // is removed afterwards.
    std::string hex(digest.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest.data(), digest.size());
    hex.pop_back();
    return hex;
}

// Field order, separators and scope order are all part of what is signed, so changing any of them
// breaks existing signatures. Empty fields keep their place: with scopes a and b, no token and no
// device family, the text ends like "|a,b|1700||nonce|linux|".
std::string canonical_connect_payload(const SignedPayloadFields& f) {
    std::string scopes;
    for (std::size_t i = 0; i < f.scopes.size(); ++i) {
        if (i) scopes += ',';
        scopes += f.scopes[i];
    }
    return fmt::format("v3|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", f.device_id, f.client_id, f.client_mode, f.role, scopes,
                       f.signed_at, f.token, f.nonce, normalize_device_field(f.platform),
                       f.device_family ? normalize_device_field(*f.device_family) : std::string());
}

ConnectAttempt check_connect(std::string_view raw_frame, std::string_view challenge_nonce,
                             std::uint64_t challenge_ts, const ConnectPolicy& policy) {
    ConnectAttempt attempt;
    attempt.raw = std::string(raw_frame);
    attempt.challenge_nonce = std::string(challenge_nonce);
    attempt.challenge_ts = challenge_ts;

    // Also serves as the syntax check, so the parse below works on text already known to be valid
    // JSON. Key order is read from the raw text, where duplicates are still visible.
    auto sorted = keys_sorted(raw_frame);
    if (!sorted) {
        refuse(attempt, "frame is not JSON", ErrorShape::invalid_request("invalid request frame"));
        return attempt;
    }
    attempt.keys_sorted = *sorted;
    attempt.frame = Json::parse(raw_frame, nullptr, false);
    // Unsorted keys don't end the check. Later faults are still collected, but under a strict
    // policy this rejection came first and stands.
    if (!attempt.keys_sorted) {
        if (policy.require_sorted_keys)
            refuse(attempt, "object keys are not sorted",
                   ErrorShape::invalid_request("invalid request frame: object keys are not sorted"));
        else
            attempt.problems.push_back("object keys are not sorted");
    }

    const Json& frame = attempt.frame;
    auto* type = member(frame, "type");
    auto* id = member(frame, "id");
    auto* method = member(frame, "method");
    // The tests run left to right, so each pointer is known to be set before it is used. An empty
    // id is refused like a missing one.
    if (!type || *type != "req" || !id || !id->is_string() || id->get<std::string>().empty() || !method ||
        !method->is_string()) {
        refuse(attempt, "frame is not a request", ErrorShape::invalid_request("invalid request frame"));
        return attempt;
    }
    // Stored before the method is examined, so the id is known even if the request is then
    // refused.
    attempt.request_id = id->get<std::string>();
    if (*method != "connect") {
        refuse(attempt, fmt::format("first request is `{}`, not connect", method->get<std::string>()),
               ErrorShape::invalid_request("invalid handshake: first request must be connect"));
        return attempt;
    }
    if (auto* params = member(frame, "params")) {
        attempt.params = *params;
        // Parses the frame a second time to keep the params in the order the client wrote them,
        // from which param_keys is filled.
        const auto ordered = OrderedJson::parse(raw_frame, nullptr, false);
        if (auto it = ordered.find("params"); it != ordered.end()) attempt.params_as_sent = *it;
        if (attempt.params_as_sent.is_object())
            for (const auto& item : attempt.params_as_sent.items()) attempt.param_keys.push_back(item.key());
    }
    check_params(attempt, policy);
    return attempt;
}

}  // namespace test_gateway

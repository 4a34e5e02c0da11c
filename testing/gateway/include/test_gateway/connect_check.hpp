// How the test gateway judges a "connect" request: frame shape, key order, connect parameters, protocol
// range and the Ed25519 device proof. Pure functions, so they can be tested without sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_gateway {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;  // keeps object keys in the order they were read
using ConnectionId = std::uint64_t;

// The credential a connect presents in "auth". With several keys the one that is signed wins (token, device
// token, bootstrap token); a password is never signed and counts only without any of them.
enum class AuthKind { None, Token, DeviceToken, BootstrapToken, Password };
// "none", "token", "device-token", "bootstrap-token", "password"
std::string_view auth_kind_name(AuthKind kind);

// The error object of a response frame ("code", "message", "details", "retryable", "retryAfterMs").
struct ErrorShape {
    std::string code{};
    std::string message{};
    std::optional<Json> details{};
    std::optional<bool> retryable{};
    std::optional<std::uint64_t> retry_after_ms{};

    Json to_json() const;

    // A gateway that speaks only `expected`: details carry "code" "PROTOCOL_MISMATCH" and "expectedProtocol".
    static ErrorShape protocol_mismatch(std::uint32_t expected);
    // A device that still waits for pairing approval ("PAIRING_REQUIRED" in the details, with the request id).
    static ErrorShape pairing_required(std::string request_id, bool pause_reconnect = true);
    // An authentication failure whose details name `detail_code` (for example "AUTH_TOKEN_MISMATCH").
    static ErrorShape auth_failed(std::string detail_code, std::string message);
    // The rejection for a request the gateway does not know or cannot read.
    static ErrorShape invalid_request(std::string message);
};

// What the gateway accepts at connect.
struct ConnectPolicy {
    std::uint32_t min_protocol = 3;
    std::uint32_t max_protocol = 4;
    bool require_device = false;       // refuse a connect without a "device" block
    bool operator_requires_device = true;  // the same for role "operator" alone, as a gateway refuses
                                           // operators without a device identity
    bool verify_device = true;         // refuse a "device" block whose proof does not hold
    bool require_sorted_keys = false;  // refuse a frame whose objects are not sorted maps
};

// One "connect" request as the gateway read and judged it.
struct ConnectAttempt {
    ConnectionId connection = 0;
    std::size_t number = 0;            // among every attempt the gateway received, from 1 (0 outside a gateway)
    std::string raw{};                 // the frame text as received
    Json frame{};                      // parsed frame (null when the text is not JSON)
    std::string request_id{};
    Json params{};                     // null when absent
    OrderedJson params_as_sent{};      // the same, every object's keys in the order they were sent
    std::vector<std::string> param_keys{};  // the top-level keys of params, in the order they were sent
    std::string challenge_nonce{};     // what the gateway sent in "connect.challenge"
    std::uint64_t challenge_ts = 0;
    bool keys_sorted = false;        // every object of the frame lists its keys in ascending byte order

    std::optional<std::uint32_t> min_protocol{};
    std::optional<std::uint32_t> max_protocol{};
    std::optional<std::uint32_t> protocol{};  // negotiated: highest protocol both sides accept
    std::string role{};
    std::string client_id{};
    std::string client_mode{};
    std::string platform{};
    std::optional<std::string> device_family{};
    std::vector<std::string> scopes{};
    std::string signed_token{};        // auth token, else device token, else bootstrap token, else empty
    AuthKind auth_kind = AuthKind::None;
    std::string auth_secret{};         // the text of the credential `auth_kind` names

    bool device_present = false;
    bool device_verified = false;    // the signature holds over the payload rebuilt from the params
    std::string device_id{};           // from the proof's public key (empty without a readable key)
    std::string signed_payload{};      // the canonical payload the gateway rebuilt
    std::optional<std::uint64_t> signed_at{};

    std::vector<std::string> problems{};   // every fault found, in the order found
    std::optional<ErrorShape> rejection{};  // what a gateway answers; none when the connect is acceptable
};

// Whether every object in the JSON text lists its keys in strictly ascending byte order; nullopt when the
// text is not JSON.
std::optional<bool> keys_sorted(std::string_view json_text);

// Trim surrounding white space and lower-case ASCII letters, as the signed payload wants platform names.
std::string normalize_device_field(std::string_view text);

// Lower-case hex SHA-256 of the raw 32-byte public key.
std::string device_id_for_public_key(std::string_view raw_public_key);

// The eleven fields of the "v3" signed connect payload.
struct SignedPayloadFields {
    std::string device_id{};
    std::string client_id{};
    std::string client_mode{};
    std::string role{};
    std::vector<std::string> scopes{};
    std::uint64_t signed_at = 0;
    std::string token{};
    std::string nonce{};
    std::string platform{};                      // normalised by the builder
    std::optional<std::string> device_family{};  // normalised by the builder
};
std::string canonical_connect_payload(const SignedPayloadFields& fields);

// Judge one "connect" frame against the challenge this connection was sent.
ConnectAttempt check_connect(std::string_view raw_frame, std::string_view challenge_nonce,
                             std::uint64_t challenge_ts, const ConnectPolicy& policy);

}  // namespace test_gateway

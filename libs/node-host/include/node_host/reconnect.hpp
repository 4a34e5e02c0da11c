// What the node does after a failed connect or a failed session: back off and retry, reconnect shortly, retry
// once with the device token, or stop and say why (pairing, authentication, protocol, configuration,
// identity). Pure decisions over the error and the details the gateway attached to a rejection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_host/node.hpp"

namespace node_host::reconnect {

using Json = nlohmann::json;
using Duration = std::chrono::nanoseconds;

enum class PairingReason { NotPaired, RoleUpgrade, ScopeUpgrade, MetadataUpgrade };

enum class RecoveryStep {
    RetryWithDeviceToken,
    UpdateAuthConfiguration,
    UpdateAuthCredentials,
    WaitThenRetry,
    ReviewAuthConfiguration,
};

// A pending device pairing as the gateway described it; each field is named after its details key.
struct DevicePairingRequest {
    std::optional<std::string> requestId;
    std::optional<PairingReason> reason;
    std::optional<std::string> remediationHint;
    std::optional<std::string> deviceId;
    std::optional<std::string> requestedRole;
    std::optional<std::vector<std::string>> requestedScopes;
    std::optional<std::vector<std::string>> approvedRoles;
    std::optional<std::vector<std::string>> approvedScopes;
    std::optional<bool> retryable;
    std::optional<bool> pauseReconnect;
    std::optional<RecoveryStep> recommendedNextStep;

    friend bool operator==(const DevicePairingRequest&, const DevicePairingRequest&) = default;
};

// Why reconnecting stopped.
struct ReconnectPause {
    enum class Kind { AwaitingPairing, AuthRejected, ProtocolMismatch, Configuration, Identity };

    static ReconnectPause awaiting_pairing(DevicePairingRequest request) {
        return {Kind::AwaitingPairing, std::move(request), {}, {}};
    }
    static ReconnectPause auth_rejected(std::string code) { return {Kind::AuthRejected, {}, std::move(code), {}}; }
    static ReconnectPause protocol_mismatch(std::optional<std::string> detail) {
        return {Kind::ProtocolMismatch, {}, {}, std::move(detail)};
    }
    static ReconnectPause configuration() { return {Kind::Configuration, {}, {}, {}}; }
    static ReconnectPause identity() { return {Kind::Identity, {}, {}, {}}; }

    Kind kind = Kind::Configuration;
    DevicePairingRequest pairing;  // AwaitingPairing
    std::string code;              // AuthRejected
    std::optional<std::string> detail;  // ProtocolMismatch

    friend bool operator==(const ReconnectPause&, const ReconnectPause&) = default;
};

struct ReconnectDirective {
    enum class Kind { Backoff, RetryWithDeviceToken, Reconnect, Pause };

    static ReconnectDirective backoff(Duration delay) { return {Kind::Backoff, delay, {}}; }
    static ReconnectDirective retry_with_device_token() {
        return {Kind::RetryWithDeviceToken, std::chrono::milliseconds(250), {}};
    }
    static ReconnectDirective reconnect() { return {Kind::Reconnect, Duration::zero(), {}}; }
    static ReconnectDirective pause(ReconnectPause why) { return {Kind::Pause, Duration::zero(), std::move(why)}; }

    Kind kind = Kind::Reconnect;
    Duration delay{};                     // Backoff and RetryWithDeviceToken
    std::optional<ReconnectPause> pause_reason;  // Pause

    friend bool operator==(const ReconnectDirective&, const ReconnectDirective&) = default;
};

class ReconnectPolicy {
public:
    // The supervisor's default: 1 s, doubling up to 30 s.
    ReconnectPolicy() : ReconnectPolicy(std::chrono::seconds(1), std::chrono::seconds(30)) {}
    ReconnectPolicy(Duration initial, Duration max) : initial(initial), max(max), current(initial) {}

    // For a caller that holds no device token: never answers RetryWithDeviceToken.
    ReconnectDirective after_failure(const node::ClientError& error) {
        return after_failure_with_device_token(error, false);
    }
    ReconnectDirective after_failure_with_device_token(const node::ClientError& error, bool has_device_token);
    // After a successful connect: the next delay is `initial` again and the device-token retry is available.
    void reset() {
        current = initial;
        device_token_retry_used = false;
    }

    Duration initial;
    Duration max;
    Duration current;
    bool device_token_retry_used = false;
};

// Exact, case-sensitive match against the twelve authentication codes that stop reconnecting.
[[nodiscard]] bool is_auth_pause_code(std::string_view code);
// The step named by the trimmed text, exactly.
[[nodiscard]] std::optional<RecoveryStep> parse_recovery_step(std::string_view text);
// The step of details."recommendedNextStep" when it is a string.
[[nodiscard]] std::optional<RecoveryStep> recovery_step(const Json* details);
[[nodiscard]] DevicePairingRequest parse_pairing_request(const Json* details);
// A string member, trimmed; empty or another type gives none.
[[nodiscard]] std::optional<std::string> optional_string(const Json* details, std::string_view key);
// An array member's string items, trimmed, empty and non-string items dropped; an empty result gives none.
[[nodiscard]] std::optional<std::vector<std::string>> string_array(const Json* details, std::string_view key);

[[nodiscard]] std::string_view to_string(PairingReason reason) noexcept;
[[nodiscard]] std::string_view to_string(RecoveryStep step) noexcept;

}  // namespace node_host::reconnect

/*
 * Turns a failed or lost gateway connection into the next move: reconnect, back off for a while,
 * retry once with the device token, or pause with a reason. The small parsers read the JSON
 * details of a rejection and give an empty optional for null, missing or wrongly typed data, so
 * the policy can tell "not said" from "said no". `ReconnectPolicy` first sorts out failures that
 * are not about connecting, then tries the device token, and only then maps the error to a backoff
 * or pause. It keeps state between failures: the current delay and whether the device token retry
 * has been spent.
 */
#include "node_host/reconnect.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.hpp"
#include "gateway_client/tls.hpp"

namespace node_host::reconnect {

namespace {

using node::ClientError;
using Kind = ClientError::Kind;

// Both texts are searched for inside the TLS error's text, so they must match the wording used
// where that error is made. If the wordings drift apart, a fingerprint failure is retried with
// backoff instead of pausing.
constexpr std::string_view kFingerprintMismatch = "Gateway TLS certificate fingerprint mismatch";
constexpr std::string_view kFingerprintNeedsWss = "Gateway TLS fingerprint requires a wss:// URL";

// Compares ranges directly instead of calling `std::isalnum`, which depends on the locale and is
// undefined for negative `char` values.
bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Accepts at most 128 bytes, starting with a letter or digit: "req-1:a" passes, "-req" and "a b"
// do not. An id that fails is dropped whole, not shortened. `front()` is valid because
// `optional_string` does not return an empty string.
std::optional<std::string> pairing_request_id(const Json* details) {
    auto text = optional_string(details, "requestId");
    if (!text || text->size() > 128) return std::nullopt;
    if (!is_ascii_alnum(text->front())) return std::nullopt;
    for (char c : *text) {
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return std::nullopt;
    }
    return text;
}

// The match is exact and case-sensitive after trimming; an unknown reason reads the same as a
// missing one.
std::optional<PairingReason> pairing_reason(const Json* details) {
    if (details == nullptr || !details->is_object()) return std::nullopt;
    auto it = details->find("reason");
    if (it == details->end() || !it->is_string()) return std::nullopt;
    auto text = base::trim_white_space(it->get_ref<const std::string&>());
    if (text == "not-paired") return PairingReason::NotPaired;
    if (text == "role-upgrade") return PairingReason::RoleUpgrade;
    if (text == "scope-upgrade") return PairingReason::ScopeUpgrade;
    if (text == "metadata-upgrade") return PairingReason::MetadataUpgrade;
    return std::nullopt;
}

// Only a JSON boolean counts: the string "false" or the number 0 gives an empty optional, not
// false.
std::optional<bool> optional_bool(const Json* details, std::string_view key) {
    if (details == nullptr || !details->is_object()) return std::nullopt;
    auto it = details->find(key);
    if (it == details->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// The pointer refers into `rejection` and is valid only as long as that object lives and keeps its
// details.
const Json* details_of(const node::Rejection& rejection) {
    return rejection.details ? &*rejection.details : nullptr;
}

// The code the gateway means: a non-blank details "code" (trimmed), else the rejection's own code.
std::string effective_code(const node::Rejection& rejection, bool rename_not_paired) {
    if (auto code = optional_string(details_of(rejection), "code")) return *code;
    // Renames only the rejection's own code; a "NOT_PAIRED" that comes from the details has
    // already been returned unchanged above.
    if (rename_not_paired && rejection.code == "NOT_PAIRED") return "PAIRING_REQUIRED";
    return rejection.code;
}

// A true result also means that `error.rejection()` is not null, which the policy relies on when
// it dereferences it.
bool is_connect_rejection(const ClientError& error) {
    return error.kind() == Kind::Rejected && error.rejection() != nullptr && error.rejection()->method == "connect";
}

}  // namespace

// The policy asks this only for a rejected connect whose details name no known recovery step.
bool is_auth_pause_code(std::string_view code) {
    static constexpr std::array<std::string_view, 12> codes = {
        "AUTH_RATE_LIMITED",          "AUTH_TOKEN_MISSING",           "AUTH_SCOPE_MISMATCH",
        "AUTH_TOKEN_MISMATCH",        "AUTH_PASSWORD_MISSING",        "AUTH_PASSWORD_MISMATCH",
        "DEVICE_IDENTITY_REQUIRED",   "AUTH_TOKEN_NOT_CONFIGURED",    "AUTH_DEVICE_TOKEN_MISMATCH",
        "AUTH_BOOTSTRAP_TOKEN_INVALID", "AUTH_PASSWORD_NOT_CONFIGURED", "CONTROL_UI_DEVICE_IDENTITY_REQUIRED",
    };
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The spellings must stay the same as in `to_string(RecoveryStep)`, so that text and value convert
// both ways.
std::optional<RecoveryStep> parse_recovery_step(std::string_view text) {
    text = base::trim_white_space(text);
    if (text == "retry_with_device_token") return RecoveryStep::RetryWithDeviceToken;
    if (text == "update_auth_configuration") return RecoveryStep::UpdateAuthConfiguration;
    if (text == "update_auth_credentials") return RecoveryStep::UpdateAuthCredentials;
    if (text == "wait_then_retry") return RecoveryStep::WaitThenRetry;
    if (text == "review_auth_configuration") return RecoveryStep::ReviewAuthConfiguration;
    return std::nullopt;
}

std::optional<RecoveryStep> recovery_step(const Json* details) {
    if (details == nullptr || !details->is_object()) return std::nullopt;
    auto it = details->find("recommendedNextStep");
    if (it == details->end() || !it->is_string()) return std::nullopt;
    return parse_recovery_step(it->get_ref<const std::string&>());
}

// A blank string counts as missing, so a result has at least one character: "  abc " gives "abc",
// "   " gives nothing.
std::optional<std::string> optional_string(const Json* details, std::string_view key) {
    if (details == nullptr || !details->is_object()) return std::nullopt;
    auto it = details->find(key);
    if (it == details->end() || !it->is_string()) return std::nullopt;
    auto text = base::trim_white_space(it->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

// Skips items that are not strings or are blank, keeping order and duplicates: [" a ", 3, ""]
// gives ["a"]. An array with nothing left gives an empty optional, not an empty vector.
std::optional<std::vector<std::string>> string_array(const Json* details, std::string_view key) {
    if (details == nullptr || !details->is_object()) return std::nullopt;
    auto it = details->find(key);
    if (it == details->end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *it) {
        if (!item.is_string()) continue;
        auto text = base::trim_white_space(item.get_ref<const std::string&>());
        if (!text.empty()) out.emplace_back(text);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Each field is read on its own, so one malformed value leaves just that field empty.
DevicePairingRequest parse_pairing_request(const Json* details) {
    DevicePairingRequest request;
    request.requestId = pairing_request_id(details);
    request.reason = pairing_reason(details);
    request.remediationHint = optional_string(details, "remediationHint");
    request.deviceId = optional_string(details, "deviceId");
    request.requestedRole = optional_string(details, "requestedRole");
    request.requestedScopes = string_array(details, "requestedScopes");
    request.approvedRoles = string_array(details, "approvedRoles");
    request.approvedScopes = string_array(details, "approvedScopes");
    request.retryable = optional_bool(details, "retryable");
    request.pauseReconnect = optional_bool(details, "pauseReconnect");
    request.recommendedNextStep = recovery_step(details);
    return request;
}

// The order of the checks decides the outcome, since each returns as soon as it applies.
ReconnectDirective ReconnectPolicy::after_failure_with_device_token(const node::ClientError& error,
                                                                    bool has_device_token) {
    auto backoff = [&]() {
        // A wait requested by the gateway replaces the policy's own delay, capped at `max`, and
        // leaves `current` as it was.
        if (const auto* rejection = error.rejection(); rejection && rejection->retry_after_ms) {
            const auto requested = std::chrono::milliseconds(
                std::min<std::uint64_t>(*rejection->retry_after_ms, std::numeric_limits<std::int64_t>::max() / 1000000));
            return ReconnectDirective::backoff(std::min<Duration>(requested, max));
        }
        // Returns the delay from before the doubling: with `current` at 1 s and `max` at 5 s,
        // successive calls give 1, 2, 4, 5 and 5 s.
        const Duration delay = current;
        // Above half of the largest count, doubling would overflow, so the delay goes straight to
        // `max`.
        if (current.count() > std::numeric_limits<Duration::rep>::max() / 2) {
            current = max;
        } else {
            current = std::min<Duration>(current * 2, max);
        }
        return ReconnectDirective::backoff(delay);
    };
    auto pause = [](ReconnectPause why) { return ReconnectDirective::pause(std::move(why)); };

    // Filters out failures of an established session, such as a rejected or timed-out request
    // other than "connect". They get a plain reconnect and leave the delay untouched.
    switch (error.kind()) {
        case Kind::Lagged:
        case Kind::NotActivated: return ReconnectDirective::reconnect();
        case Kind::Rejected:
            if (!is_connect_rejection(error)) return ReconnectDirective::reconnect();
            break;
        case Kind::RequestTimeout:
            if (error.text() != "connect") return ReconnectDirective::reconnect();
            break;
        default: break;
    }

    // Comes before the general mapping, which would pause on most of these rejections. The flag is
    // set before returning, so a second such rejection falls through to that mapping instead of
    // looping.
    if (has_device_token && !device_token_retry_used && is_connect_rejection(error)) {
        const auto& rejection = *error.rejection();
        if (effective_code(rejection, false) == "AUTH_TOKEN_MISMATCH" ||
            recovery_step(details_of(rejection)) == RecoveryStep::RetryWithDeviceToken) {
            device_token_retry_used = true;
            return ReconnectDirective::retry_with_device_token();
        }
    }

    switch (error.kind()) {
        case Kind::InvalidUrl:
        case Kind::InsecurePlaintext: return pause(ReconnectPause::configuration());
        case Kind::Tls:
            // A fingerprint problem needs a changed configuration, so it pauses; other TLS errors
            // may pass and are retried.
            if (error.text().find(kFingerprintMismatch) != std::string::npos ||
                error.text().find(kFingerprintNeedsWss) != std::string::npos) {
                return pause(ReconnectPause::configuration());
            }
            return backoff();
        case Kind::InvalidChallenge:
        case Kind::InvalidFrame: return pause(ReconnectPause::protocol_mismatch(std::nullopt));
        case Kind::ConnectParams:
        case Kind::Identity: return pause(ReconnectPause::identity());
        case Kind::Connect:
        case Kind::ConnectTimeout:
        case Kind::ChallengeTimeout:
        case Kind::WriteTimeout:
        case Kind::Closed:
        case Kind::RequestTimeout: return backoff();
        // Only a rejected connect gets this far, as the first switch has returned for other
        // rejections, so the rejection read below is present.
        case Kind::Rejected: break;
        case Kind::Lagged:
        case Kind::NotActivated: return ReconnectDirective::reconnect();
    }

    // A rejected connect.
    const auto& rejection = *error.rejection();
    const Json* details = details_of(rejection);
    const std::string code = effective_code(rejection, true);
    if (code == "PAIRING_REQUIRED") {
        auto request = parse_pairing_request(details);
        // Comparing an optional with `false` holds only if it contains false. A missing
        // `pauseReconnect` therefore still pauses, unless the gateway recommends waiting.
        if (request.pauseReconnect == false || request.recommendedNextStep == RecoveryStep::WaitThenRetry) {
            return backoff();
        }
        return pause(ReconnectPause::awaiting_pairing(std::move(request)));
    }
    if (code == "PROTOCOL_MISMATCH" || code == "CLIENT_VERSION_MISMATCH") {
        return pause(ReconnectPause::protocol_mismatch(code));
    }
    const auto connect_details = gateway_client::ConnectErrorDetails::from_value(details);
    // One of these signs is enough to pause, and they are checked before the recommended step.
    // "AUTH_RATE_LIMITED" therefore pauses even if the details say "wait_then_retry" or a retry
    // time was given.
    if (rejection.retryable == false || connect_details.pause_reconnect == true || connect_details.retryable == false ||
        code == "AUTH_RATE_LIMITED") {
        return pause(ReconnectPause::auth_rejected(code));
    }
    // A missing or unknown step shares the `WaitThenRetry` case, where `step` itself tells the two
    // apart. "AUTH_TOKEN_MISSING" with an explicit "wait_then_retry" backs off; without a step the
    // code list decides, and it pauses.
    switch (auto step = recovery_step(details); step.value_or(RecoveryStep::WaitThenRetry)) {
        case RecoveryStep::RetryWithDeviceToken:
        case RecoveryStep::UpdateAuthConfiguration:
        case RecoveryStep::UpdateAuthCredentials:
        case RecoveryStep::ReviewAuthConfiguration: return pause(ReconnectPause::auth_rejected(code));
        case RecoveryStep::WaitThenRetry:
            if (step) return backoff();
            if (is_auth_pause_code(code)) return pause(ReconnectPause::auth_rejected(code));
            return backoff();
    }
    return backoff();
}

// The spellings are those that `pairing_reason` accepts. A value outside the enumerators gives an
// empty view.
std::string_view to_string(PairingReason reason) noexcept {
    switch (reason) {
        case PairingReason::NotPaired: return "not-paired";
        case PairingReason::RoleUpgrade: return "role-upgrade";
        case PairingReason::ScopeUpgrade: return "scope-upgrade";
        case PairingReason::MetadataUpgrade: return "metadata-upgrade";
    }
    return "";
}

std::string_view to_string(RecoveryStep step) noexcept {
    switch (step) {
        case RecoveryStep::RetryWithDeviceToken: return "retry_with_device_token";
        case RecoveryStep::UpdateAuthConfiguration: return "update_auth_configuration";
        case RecoveryStep::UpdateAuthCredentials: return "update_auth_credentials";
        case RecoveryStep::WaitThenRetry: return "wait_then_retry";
        case RecoveryStep::ReviewAuthConfiguration: return "review_auth_configuration";
    }
    return "";
}

}  // namespace node_host::reconnect

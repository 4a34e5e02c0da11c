/*
 * Tests how a failed gateway connection becomes a directive: reconnect at once, back off, retry
 * with the device token, or pause for a named reason. A policy object carries state between
 * failures, namely the next plain delay and whether the device token retry is spent, and reset()
 * clears both. The remaining tests cover the helpers that read pairing details, match pause codes
 * and parse recovery steps out of loosely typed JSON.
 */
#include "node_host/reconnect.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace node_host::reconnect {
namespace {

using namespace std::chrono_literals;
using node::ClientError;

// Flags and details that are not passed stay absent, which differs from false: an unknown code
// with retryable false pauses, and the same code without the flag backs off.
ClientError rejected(std::string method, std::string code, std::optional<Json> details = std::nullopt,
                     std::optional<bool> retryable = std::nullopt,
                     std::optional<std::uint64_t> retry_after_ms = std::nullopt) {
    node::Rejection rejection;
    rejection.method = std::move(method);
    rejection.code = std::move(code);
    rejection.message = "refused";
    rejection.details = std::move(details);
    rejection.retryable = retryable;
    rejection.retry_after_ms = retry_after_ms;
    return ClientError::rejected(std::move(rejection));
}

// Fixes the method to "connect". The method matters, because a rejection of another request leads
// to a plain reconnect whatever its code and flags say.
ClientError connect_rejected(std::string code, std::optional<Json> details = std::nullopt,
                             std::optional<bool> retryable = std::nullopt,
                             std::optional<std::uint64_t> retry_after_ms = std::nullopt) {
    return rejected("connect", std::move(code), std::move(details), retryable, retry_after_ms);
}

// One second is the first delay of a fresh default policy, so this directive is right only for a
// policy that has not backed off yet.
ReconnectDirective backoff_1s() { return ReconnectDirective::backoff(1s); }
ReconnectDirective pause_auth(std::string code) {
    return ReconnectDirective::pause(ReconnectPause::auth_rejected(std::move(code)));
}

struct Case {
    std::string name;
    ClientError error;
    ReconnectDirective expected;
};

// Every directive from a fresh default policy, through the form without a device token.
TEST(ReconnectPolicy, DirectiveForEachFailure) {
    // The expected pairing request when a rejection carries no details: every field stays at its
    // default.
    DevicePairingRequest empty_request;
    DevicePairingRequest named_request;
    named_request.requestId = "req-1";
    named_request.reason = PairingReason::NotPaired;
    named_request.pauseReconnect = true;

    // A usable code in the details replaces the rejection's own code, after trimming: "X" with "
    // PAIRING_REQUIRED " waits for pairing. A number or blank there falls back to the outer code.
    // NOT_PAIRED is the exception and counts only as the outer code. For an unknown code the flags
    // and the recommended step decide, and flags sent as strings are ignored. The step
    // wait_then_retry turns a pairing wait or a token mismatch into a backoff.
    const std::vector<Case> cases = {
        {"lagged", ClientError::lagged(3), ReconnectDirective::reconnect()},
        {"not activated", ClientError::not_activated(), ReconnectDirective::reconnect()},
        {"rejected other request", rejected("node.invoke.result", "AUTH_TOKEN_MISMATCH", std::nullopt, false),
         ReconnectDirective::reconnect()},
        {"timeout of another request", ClientError::request_timeout("node.invoke.result"),
         ReconnectDirective::reconnect()},
        {"connect timeout of connect", ClientError::request_timeout("connect"), backoff_1s()},
        {"invalid url", ClientError::invalid_url("x"), ReconnectDirective::pause(ReconnectPause::configuration())},
        {"plaintext", ClientError::insecure_plaintext(), ReconnectDirective::pause(ReconnectPause::configuration())},
        {"pin mismatch", ClientError::tls("Gateway TLS certificate fingerprint mismatch"),
         ReconnectDirective::pause(ReconnectPause::configuration())},
        {"pin over ws", ClientError::tls("oops: Gateway TLS fingerprint requires a wss:// URL"),
         ReconnectDirective::pause(ReconnectPause::configuration())},
        {"other tls", ClientError::tls("handshake failed"), backoff_1s()},
        {"invalid challenge", ClientError::invalid_challenge("x"),
         ReconnectDirective::pause(ReconnectPause::protocol_mismatch(std::nullopt))},
        {"invalid frame", ClientError::invalid_frame("x"),
         ReconnectDirective::pause(ReconnectPause::protocol_mismatch(std::nullopt))},
        {"connect params", ClientError::connect_params("x"), ReconnectDirective::pause(ReconnectPause::identity())},
        {"identity", ClientError::identity(identity::IdentityError::signature_mismatch()),
         ReconnectDirective::pause(ReconnectPause::identity())},
        {"connect failed", ClientError::connect("refused"), backoff_1s()},
        {"connect timed out", ClientError::connect_timeout(), backoff_1s()},
        {"challenge timed out", ClientError::challenge_timeout(), backoff_1s()},
        {"write timed out", ClientError::write_timeout("x"), backoff_1s()},
        {"closed", ClientError::closed("x"), backoff_1s()},
        {"not paired without details", connect_rejected("NOT_PAIRED"),
         ReconnectDirective::pause(ReconnectPause::awaiting_pairing(empty_request))},
        {"not paired named in details", connect_rejected("X", Json{{"code", "NOT_PAIRED"}}), backoff_1s()},
        {"pairing required", connect_rejected("X", Json{{"code", " PAIRING_REQUIRED "}, {"requestId", "req-1"},
                                                        {"reason", "not-paired"}, {"pauseReconnect", true}}),
         ReconnectDirective::pause(ReconnectPause::awaiting_pairing(named_request))},
        {"pairing without pause", connect_rejected("PAIRING_REQUIRED", Json{{"pauseReconnect", false}}),
         backoff_1s()},
        {"pairing wait then retry",
         connect_rejected("PAIRING_REQUIRED", Json{{"recommendedNextStep", "wait_then_retry"}}), backoff_1s()},
        {"protocol mismatch", connect_rejected("PROTOCOL_MISMATCH"),
         ReconnectDirective::pause(ReconnectPause::protocol_mismatch("PROTOCOL_MISMATCH"))},
        {"client version mismatch in details", connect_rejected("X", Json{{"code", "CLIENT_VERSION_MISMATCH"}}),
         ReconnectDirective::pause(ReconnectPause::protocol_mismatch("CLIENT_VERSION_MISMATCH"))},
        {"rate limited even when retryable", connect_rejected("AUTH_RATE_LIMITED", std::nullopt, true),
         pause_auth("AUTH_RATE_LIMITED")},
        {"token mismatch, no step", connect_rejected("AUTH_TOKEN_MISMATCH", std::nullopt, true),
         pause_auth("AUTH_TOKEN_MISMATCH")},
        {"token mismatch, wait then retry",
         connect_rejected("AUTH_TOKEN_MISMATCH", Json{{"recommendedNextStep", "wait_then_retry"}}, true),
         backoff_1s()},
        {"unknown code, not retryable", connect_rejected("SOMETHING", std::nullopt, false), pause_auth("SOMETHING")},
        {"unknown code, details not retryable", connect_rejected("SOMETHING", Json{{"retryable", false}}),
         pause_auth("SOMETHING")},
        {"unknown code, details pause", connect_rejected("SOMETHING", Json{{"pauseReconnect", true}}),
         pause_auth("SOMETHING")},
        {"unknown code, details flags as strings",
         connect_rejected("SOMETHING", Json{{"pauseReconnect", "true"}, {"retryable", "false"}}), backoff_1s()},
        {"unknown code, update credentials",
         connect_rejected("SOMETHING", Json{{"recommendedNextStep", " update_auth_credentials "}}),
         pause_auth("SOMETHING")},
        {"unknown code, review configuration",
         connect_rejected("SOMETHING", Json{{"recommendedNextStep", "review_auth_configuration"}}),
         pause_auth("SOMETHING")},
        {"unknown code, unknown step", connect_rejected("SOMETHING", Json{{"recommendedNextStep", "reboot"}}),
         backoff_1s()},
        {"details code not a string", connect_rejected("AUTH_TOKEN_MISSING", Json{{"code", 5}}),
         pause_auth("AUTH_TOKEN_MISSING")},
        {"details code blank", connect_rejected("AUTH_TOKEN_MISSING", Json{{"code", "  "}}),
         pause_auth("AUTH_TOKEN_MISSING")},
        {"details not an object", connect_rejected("SOMETHING", Json::array({1})), backoff_1s()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new policy for each row, because every backoff raises the next delay; a shared one
        // would answer the second backoff row with 2 s instead of 1 s.
        ReconnectPolicy policy;
        EXPECT_EQ(policy.after_failure(c.error), c.expected);
    }
}

TEST(ReconnectPolicy, DelaysDoubleToTheCapAndReset) {
    ReconnectPolicy policy;
    std::vector<std::chrono::seconds> seen;
    // Eight rounds reach past the cap: the delay doubles 1, 2, 4, 8, 16, the next step would be 32
    // and is cut to 30, and it then stays there.
    for (int i = 0; i < 8; ++i) {
        auto directive = policy.after_failure(ClientError::connect("refused"));
        ASSERT_EQ(directive.kind, ReconnectDirective::Kind::Backoff);
        // The cast drops fractions, so this test pins whole seconds only.
        seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(directive.delay));
    }
    EXPECT_EQ(seen, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));
    policy.reset();
    EXPECT_EQ(policy.after_failure(ClientError::connect("refused")).delay, 1s);

    // The start is chosen so that doubling goes past the largest value. With a 64-bit count the
    // maximum is 2^63 - 1, and half of it rounded down plus one is 2^62, so doubling gives 2^63,
    // one too many. The delay must settle at the maximum instead of overflowing.
    ReconnectPolicy huge(std::chrono::nanoseconds::max() / 2 + std::chrono::nanoseconds(1),
                         std::chrono::nanoseconds::max());
    EXPECT_EQ(huge.after_failure(ClientError::closed("x")).kind, ReconnectDirective::Kind::Backoff);
    // This field holds the delay for the next failure, so it already shows the capped value after
    // one call.
    EXPECT_EQ(huge.current, std::chrono::nanoseconds::max());
}

TEST(ReconnectPolicy, RetryAfterIsCappedAndLeavesThePlainDelay) {
    ReconnectPolicy policy;
    (void)policy.after_failure(ClientError::closed("x"));  // next plain delay: 2 s
    // The hint of 45 s is cut to the policy's 30 s cap.
    EXPECT_EQ(policy.after_failure(connect_rejected("BUSY", std::nullopt, true, 45000)), ReconnectDirective::backoff(30s));
    // Below the cap the hint is used as it is, even though it is shorter than the pending plain
    // delay of 2 s.
    EXPECT_EQ(policy.after_failure(connect_rejected("BUSY", std::nullopt, true, 1500)),
              ReconnectDirective::backoff(1500ms));
    // Zero is a real hint, not a missing one: it gives a backoff of no length.
    EXPECT_EQ(policy.after_failure(connect_rejected("BUSY", std::nullopt, true, 0)), ReconnectDirective::backoff(0s));
    // The three hinted failures in between did not double anything, so the plain delay is still
    // the 2 s left by the first failure.
    EXPECT_EQ(policy.after_failure(ClientError::closed("x")), ReconnectDirective::backoff(2s));
}

TEST(ReconnectPolicy, DeviceTokenRetryOnceBetweenConnects) {
    ReconnectPolicy policy;
    // The retryable flag does not save this rejection: without an unspent device token retry it
    // still pauses.
    const auto mismatch = connect_rejected("AUTH_TOKEN_MISMATCH", std::nullopt, true);
    // The second argument says that a device token is available; both that and an unspent retry
    // are needed for this directive.
    const auto first = policy.after_failure_with_device_token(mismatch, true);
    EXPECT_EQ(first, ReconnectDirective::retry_with_device_token());
    EXPECT_EQ(first.delay, 250ms);
    EXPECT_TRUE(policy.device_token_retry_used);
    // Spent: the same rejection pauses now.
    EXPECT_EQ(policy.after_failure_with_device_token(mismatch, true), pause_auth("AUTH_TOKEN_MISMATCH"));
    // Resetting restores the retry as well as the delay, so the same rejection may use the device
    // token again.
    policy.reset();
    EXPECT_EQ(policy.after_failure_with_device_token(mismatch, true).kind,
              ReconnectDirective::Kind::RetryWithDeviceToken);

    // The recommended step alone also asks for it; "NOT_PAIRED" is not renamed for this check.
    ReconnectPolicy other;
    EXPECT_EQ(other.after_failure_with_device_token(
                  connect_rejected("X", Json{{"recommendedNextStep", "retry_with_device_token"}}), true)
                  .kind,
              ReconnectDirective::Kind::RetryWithDeviceToken);
    ReconnectPolicy without_token;
    // The form without a token pauses at once and must leave the retry unspent, as the next line
    // checks.
    EXPECT_EQ(without_token.after_failure(mismatch), pause_auth("AUTH_TOKEN_MISMATCH"));
    EXPECT_FALSE(without_token.device_token_retry_used);
}

// Reading is lenient field by field: a bad value makes only its own field absent and does not
// reject the rest.
TEST(PairingRequest, ReadsTheDetailsLeniently) {
    struct IdCase {
        Json value;
        std::optional<std::string> kept;
    };
    // An id is trimmed first and then checked: at most 128 characters, so 129 are dropped, no
    // leading "-", and no inner space or slash. Dots, colons, underscores and inner dashes are
    // kept.
    const std::vector<IdCase> ids = {
        {"req-1.a:b_c", "req-1.a:b_c"},
        {"  r1  ", "r1"},
        {std::string(128, 'a'), std::string(128, 'a')},
        {std::string(129, 'a'), std::nullopt},
        {"-r1", std::nullopt},
        {"r 1", std::nullopt},
        {"r/1", std::nullopt},
        {"", std::nullopt},
        {5, std::nullopt},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.value.dump());
        Json details = {{"requestId", c.value}};
        EXPECT_EQ(parse_pairing_request(&details).requestId, c.kept);
    }

    // Each member tests one rule. In a list, blank and non-string entries are skipped and the
    // others trimmed, so " a ", "", 5, "b" becomes "a", "b". A list with nothing left counts as
    // absent, and so does a plain string where a list belongs.
    const Json details = {
        {"reason", " scope-upgrade "},
        {"remediationHint", "  approve it  "},
        {"deviceId", "   "},
        {"requestedRole", "node"},
        {"requestedScopes", {" a ", "", 5, "b"}},
        {"approvedRoles", {"", "  "}},
        {"approvedScopes", "a"},
        {"retryable", "yes"},
        {"pauseReconnect", false},
        {"recommendedNextStep", "wait_then_retry"},
    };
    const auto request = parse_pairing_request(&details);
    EXPECT_EQ(request.reason, PairingReason::ScopeUpgrade);
    EXPECT_EQ(request.remediationHint, "approve it");
    EXPECT_EQ(request.deviceId, std::nullopt);
    EXPECT_EQ(request.requestedRole, "node");
    EXPECT_EQ(request.requestedScopes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(request.approvedRoles, std::nullopt);
    EXPECT_EQ(request.approvedScopes, std::nullopt);
    EXPECT_EQ(request.retryable, std::nullopt);
    // An explicit false is kept and stays apart from absent; the string "yes" above is not a
    // boolean and is dropped.
    EXPECT_EQ(request.pauseReconnect, false);
    EXPECT_EQ(request.recommendedNextStep, RecoveryStep::WaitThenRetry);

    // The spelling "not-paired" is recognized, but a difference in case is not forgiven, although
    // surrounding spaces are.
    const Json unknown_reason = {{"reason", "Not-Paired"}};
    EXPECT_EQ(parse_pairing_request(&unknown_reason).reason, std::nullopt);
    // A null pointer stands for a rejection without details and gives the default request.
    EXPECT_EQ(parse_pairing_request(nullptr), DevicePairingRequest{});
}

// The lookup itself neither trims nor folds case, so a code read from the details has to be
// trimmed before it gets here.
TEST(AuthPauseCodes, ExactMatchOnly) {
    for (std::string_view code :
         {"AUTH_RATE_LIMITED", "AUTH_TOKEN_MISSING", "AUTH_SCOPE_MISMATCH", "AUTH_TOKEN_MISMATCH",
          "AUTH_PASSWORD_MISSING", "AUTH_PASSWORD_MISMATCH", "DEVICE_IDENTITY_REQUIRED", "AUTH_TOKEN_NOT_CONFIGURED",
          "AUTH_DEVICE_TOKEN_MISMATCH", "AUTH_BOOTSTRAP_TOKEN_INVALID", "AUTH_PASSWORD_NOT_CONFIGURED",
          "CONTROL_UI_DEVICE_IDENTITY_REQUIRED"}) {
        EXPECT_TRUE(is_auth_pause_code(code)) << code;
    }
    EXPECT_FALSE(is_auth_pause_code("auth_rate_limited"));
    EXPECT_FALSE(is_auth_pause_code(" AUTH_RATE_LIMITED"));
    // This code does stop reconnecting, but as a wait for pairing, so it must not count as an auth
    // pause.
    EXPECT_FALSE(is_auth_pause_code("NOT_PAIRED"));
    EXPECT_EQ(parse_recovery_step("Wait_Then_Retry"), std::nullopt);
}

}  // namespace
}  // namespace node_host::reconnect

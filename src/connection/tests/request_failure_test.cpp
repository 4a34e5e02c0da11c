/*
 * Pins the four parts of a RequestFailure: message, details, ends_session and an optional
 * connection state. The tests follow a failure from its source, which is a constructor, a shared
 * ClientError or a reply that does not decode, through classify_connect, which may set the state
 * from the error code, to session_ending, which drops failures that leave the session running.
 * Expected values are mostly compared whole, so a field that changes unnoticed breaks a test. No
 * test depends on another having run.
 */
#include "connection/request_failure.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gateway_ws {
namespace {

using gateway_client::ConnectErrorDetails;
using gateway_client::session::ClientError;
using gateway_client::session::Rejection;
using nlohmann::json;

TEST(RequestFailureTest, Constructors) {
  EXPECT_EQ(RequestFailure::transport("Gateway unreachable — retrying"),
            (RequestFailure{"Gateway unreachable — retrying", {}, true, std::nullopt}));
  EXPECT_EQ(RequestFailure::tls("certificate expired"),
            (RequestFailure{"certificate expired", {}, true, ConnectionState::TlsFailure}));

  // The code is trimmed, so "  AGENT_BUSY  " must come out as "AGENT_BUSY". The numeric deviceId
  // has the wrong type: it has to read as absent without costing the fields beside it.
  const json details = {{"code", "  AGENT_BUSY  "}, {"retryable", true}, {"deviceId", 5}};
  const RequestFailure method = RequestFailure::method_with_details("Agent is busy.", &details);
  EXPECT_EQ(method.message, "Agent is busy.");
  EXPECT_EQ(method.details.code, "AGENT_BUSY");
  EXPECT_EQ(method.details.retryable, true);
  EXPECT_EQ(method.details.device_id, std::nullopt);
  EXPECT_FALSE(method.ends_session);
  EXPECT_EQ(method.state, std::nullopt);

  // A null details pointer is valid input and equals empty details.
  EXPECT_EQ(RequestFailure::method_with_details("x", nullptr), (RequestFailure{"x", {}, false, std::nullopt}));
}

TEST(RequestFailureTest, FromSharedCoversEveryErrorKind) {
  // The trailing true and 100 must leave no trace: the expected details below hold just the code
  // and pause_reconnect, both read from the JSON object.
  Rejection with_details{"chat.send", "INVALID_REQUEST", "Session not found.",
                         json{{"code", "NO_SESSION"}, {"pauseReconnect", false}}, true, 100};
  Rejection bare{"agents.list", "UNKNOWN", "Gateway rejected the request", std::nullopt, std::nullopt, std::nullopt};
  ConnectErrorDetails no_session;
  no_session.code = "NO_SESSION";
  no_session.pause_reconnect = false;

  struct Case {
    ClientError error;
    RequestFailure expected;
  };
  // A TLS error or a request timeout ends the session, while a rejected request or a refused
  // dispatch leaves it usable. The timeout message is built from the method name, so "chat.send"
  // gives "chat.send request timed out."
  const std::vector<Case> cases{
      {ClientError::tls("certificate verify failed"),
       {"certificate verify failed", {}, true, ConnectionState::TlsFailure}},
      {ClientError::request_timeout("chat.send"), {"chat.send request timed out.", {}, true, std::nullopt}},
      {ClientError::rejected(with_details), {"Session not found.", no_session, false, std::nullopt}},
      {ClientError::rejected(bare), {"Gateway rejected the request", {}, false, std::nullopt}},
      {ClientError::dispatch_rejected("Gateway request owner changed or recovery deadline expired."),
       {"Gateway request owner changed or recovery deadline expired.", {}, false, std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestFailure::from_shared(c.error), c.expected) << c.error.to_string();
  }

  // Every other kind is told by its display text and ends the session.
  const std::vector<ClientError> others{
      ClientError::invalid_url("bad"),          ClientError::invalid_header("bad"),
      ClientError::insecure_plaintext(),        ClientError::connect("refused"),
      ClientError::connect_timeout(),           ClientError::challenge_timeout(),
      ClientError::invalid_challenge("missing nonce"), ClientError::connect_params("no key"),
      ClientError::write_timeout("request"),    ClientError::closed("reset"),
      ClientError::invalid_frame("missing field `id`"), ClientError::lagged(3),
  };
  for (const auto& error : others) {
    const RequestFailure failure = RequestFailure::from_shared(error);
    EXPECT_EQ(failure, (RequestFailure{error.to_string(), {}, true, std::nullopt})) << kind_name(error.kind());
    // The comparison above would also pass if both texts were empty, so this check is needed as
    // well.
    EXPECT_FALSE(failure.message.empty()) << kind_name(error.kind());
  }
  // The loop compares against to_string itself; one literal sentence fixes the actual wording.
  EXPECT_EQ(RequestFailure::from_shared(ClientError::closed("reset")).message, "Gateway session is closed: reset");
}

TEST(RequestFailureTest, ClassifyConnectReadsTheCode) {
  // The order here sets the columns of the table below, because the same index reads both lists.
  // Change them together.
  const std::vector<CredentialKind> all{CredentialKind::DeviceToken, CredentialKind::Token, CredentialKind::Password,
                                        CredentialKind::None};
  struct Case {
    std::optional<std::string> code;
    // The state the failure carries before classification; a code that decides nothing must leave
    // it as it was.
    std::optional<ConnectionState> before;
    // Index by CredentialKind.
    std::vector<std::optional<ConnectionState>> after;
  };
  constexpr auto credential = ConnectionState::CredentialRequired;
  constexpr auto pairing = ConnectionState::PairingRequired;
  constexpr auto tls = ConnectionState::TlsFailure;
  // Missing-credential and pairing codes set the state for each credential kind, even over an
  // earlier TlsFailure. A mismatch asks for a credential only when none was sent:
  // AUTH_DEVICE_TOKEN_MISMATCH with TlsFailure before keeps TlsFailure in the first three columns
  // and becomes CredentialRequired in the last. Codes match exactly, so lower case or an added
  // "_X" changes nothing.
  const std::vector<Case> cases{
      {std::nullopt, tls, {tls, tls, tls, tls}},
      {std::nullopt, std::nullopt, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"AUTH_TOKEN_MISSING", std::nullopt, {credential, credential, credential, credential}},
      {"AUTH_PASSWORD_MISSING", tls, {credential, credential, credential, credential}},
      {"PAIRING_REQUIRED", std::nullopt, {pairing, pairing, pairing, pairing}},
      {"AUTH_TOKEN_MISMATCH", std::nullopt, {std::nullopt, std::nullopt, std::nullopt, credential}},
      {"AUTH_DEVICE_TOKEN_MISMATCH", tls, {tls, tls, tls, credential}},
      {"AUTH_MISMATCH", std::nullopt, {std::nullopt, std::nullopt, std::nullopt, credential}},
      {"auth_token_mismatch", std::nullopt, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"pairing_required", std::nullopt, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"AUTH_MISMATCH_X", std::nullopt, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"RATE_LIMITED", pairing, {pairing, pairing, pairing, pairing}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Built anew for each credential, because classify_connect is called on a moved-from failure
      // and consumes it.
      RequestFailure failure{"Connect rejected.", {}, false, c.before};
      failure.details.code = c.code;
      // Set so that the checks below can show that classification leaves the other details alone.
      failure.details.remediation_hint = "hint";
      const RequestFailure classified = std::move(failure).classify_connect(all[i]);
      EXPECT_EQ(classified.state, c.after[i]) << c.code.value_or("<none>") << " with credential " << i;
      EXPECT_EQ(classified.message, "Connect rejected.");
      EXPECT_EQ(classified.details.remediation_hint, "hint");
      EXPECT_FALSE(classified.ends_session);
    }
  }
}

TEST(RequestFailureTest, DecodeResponseFailuresByMethod) {
  // A reply without a required field ends the session, and the message names both the method and
  // the field.
  const auto ack = decode_response<ChatSendAck>("chat.send", json{{"status", "ok"}});
  ASSERT_FALSE(ack.has_value());
  EXPECT_EQ(ack.error(), (RequestFailure{"Invalid chat.send response: missing field `runId`", {}, true, std::nullopt}));

  // For chat.history the decoding error is replaced by a fixed sentence and the session goes on.
  const auto history = decode_response<ChatHistoryPage>("chat.history", json{{"sessionKey", "k"}});
  ASSERT_FALSE(history.has_value());
  EXPECT_EQ(history.error(),
            (RequestFailure{"Gateway history does not support bounded Quick Chat recovery.", {}, false, std::nullopt}));

  // The special case follows the method name, not the record.
  const auto other = decode_response<ChatHistoryPage>("chat.history.page", json("x"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message,
            "Invalid chat.history.page response: invalid type: string \"x\", expected struct ChatHistoryPage");
  EXPECT_TRUE(other.error().ends_session);

  // An empty agents array is a valid reply, not a missing field.
  const auto agents = decode_response<AgentsListResult>(
      "agents.list", json{{"defaultId", "a"}, {"mainKey", "m"}, {"scope", "global"}, {"agents", json::array()}});
  ASSERT_TRUE(agents.has_value());
  EXPECT_EQ(agents->scope, "global");

  const json raw = {{"sessions", json::array()}};
  // Asking for plain json skips the record types and hands the reply back unchanged.
  const auto passthrough = decode_response<json>("sessions.list", raw);
  ASSERT_TRUE(passthrough.has_value());
  EXPECT_EQ(*passthrough, raw);
}

TEST(RequestFailureTest, OnlySessionEndingFailuresReachTheDriver) {
  RequestFailure rejected = RequestFailure::method_with_details("nope", nullptr);
  EXPECT_EQ(rejected.session_ending(), std::nullopt);

  RequestFailure tls = RequestFailure::tls("handshake failed");
  // Details and state are set on purpose to show that session_ending strips them: code "X" and
  // TlsFailure both vanish, and the message and the flag remain.
  tls.details.code = "X";
  EXPECT_EQ(tls.session_ending(), (RequestFailure{"handshake failed", {}, true, std::nullopt}));
}

}  // namespace
}  // namespace gateway_ws

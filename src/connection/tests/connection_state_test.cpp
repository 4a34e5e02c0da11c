/*
 * Checks the connection state's text names, the notice shown to the user, and the JSON of two
 * event types. The notice rules are a table run through connection_notice, one row for each mix of
 * state, error details and pause flag. JSON is compared as dumped text, so key order and the
 * difference between a missing key and a null one are part of what is checked.
 */
#include "connection/connection_state.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gateway_ws {
namespace {

using gateway_client::ConnectErrorDetails;

TEST(ConnectionStateTest, TextsAreThePublishedNames) {
  EXPECT_EQ(to_text(ConnectionState::Down), "down");
  EXPECT_EQ(to_text(ConnectionState::Up), "up");
  EXPECT_EQ(to_text(ConnectionState::PairingRequired), "pairing-required");
  EXPECT_EQ(to_text(ConnectionState::CredentialRequired), "credential-required");
  EXPECT_EQ(to_text(ConnectionState::TlsFailure), "tls-failure");
  // The number is pinned as well as the names: a state inserted ahead of TlsFailure would shift it
  // and fail here.
  EXPECT_EQ(static_cast<int>(ConnectionState::TlsFailure), 4);
}

// Leaves the other fields at their defaults, so a row varies only the hint and the device id.
ConnectErrorDetails details(std::optional<std::string> hint, std::optional<std::string> device_id = std::nullopt) {
  ConnectErrorDetails out;
  out.remediation_hint = std::move(hint);
  out.device_id = std::move(device_id);
  return out;
}

struct NoticeCase {
  std::string name;
  ConnectionState state;
  ConnectErrorDetails details;
  bool paused;
  std::optional<std::string> expected;
};

TEST(ConnectionStateTest, NoticeFollowsStateHintDeviceAndPause) {
  const std::string pairing = "Approve this device in the dashboard (Nodes)";
  const std::string credential = "Gateway requires a credential — open the dashboard on the gateway host";
  const std::string paused = "Gateway connection paused — reopen Quick Chat to retry";
  // Pairing and credential rows give a notice with or without a pause; the down, TLS and up rows
  // give one only when paused. A hint replaces the default sentence. Only pairing adds the device
  // suffix, made of the first eight ASCII letters or digits: "ab-cd_efgh12345" becomes "abcdefgh",
  // and an id of punctuation alone adds nothing.
  const std::vector<NoticeCase> cases{
      {"pairing default", ConnectionState::PairingRequired, {}, false, pairing},
      {"pairing hint", ConnectionState::PairingRequired, details("Ask the owner"), false, "Ask the owner"},
      {"pairing device suffix skips punctuation", ConnectionState::PairingRequired,
       details(std::nullopt, "ab-cd_efgh12345"), false, pairing + " · Device abcdefgh"},
      {"pairing hint keeps suffix", ConnectionState::PairingRequired, details("Ask the owner", "XY9"), true,
       "Ask the owner · Device XY9"},
      {"pairing punctuation-only id", ConnectionState::PairingRequired, details(std::nullopt, "-_.:/"), false,
       pairing},
      {"pairing non-ascii letters skipped", ConnectionState::PairingRequired, details(std::nullopt, "é1ß2"), false,
       pairing + " · Device 12"},
      {"credential default", ConnectionState::CredentialRequired, {}, false, credential},
      {"credential hint", ConnectionState::CredentialRequired, details("Paste the token"), true, "Paste the token"},
      {"credential ignores device", ConnectionState::CredentialRequired, details(std::nullopt, "abc"), false,
       credential},
      {"down not paused", ConnectionState::Down, details("hint"), false, std::nullopt},
      {"down paused default", ConnectionState::Down, {}, true, paused},
      {"down paused hint", ConnectionState::Down, details("Update the app"), true, "Update the app"},
      {"tls not paused", ConnectionState::TlsFailure, details("hint"), false, std::nullopt},
      {"tls paused", ConnectionState::TlsFailure, {}, true, paused},
      {"up paused device ignored", ConnectionState::Up, details(std::nullopt, "abc"), true, paused},
  };
  for (const auto& c : cases) {
    // A nullopt row demands no notice at all; an empty string would not match it.
    EXPECT_EQ(connection_notice(c.state, c.details, c.paused), c.expected) << c.name;
  }
}

TEST(ConnectionStateTest, StateEventKeysInOrderAndAbsentOnesLeftOut) {
  GatewayStateEvent full{ConnectionState::PairingRequired, 7, "Approve", "https://127.0.0.1:1/canvas", "#ff0000"};
  // Insertion order must be kept: nlohmann's default sorted object would put accent first and
  // state last.
  EXPECT_EQ(full.json().dump(),
            R"({"state":"pairing-required","gatewayGeneration":7,"notice":"Approve",)"
            R"("canvasSurfaceUrl":"https://127.0.0.1:1/canvas","accent":"#ff0000"})");

  GatewayStateEvent bare{ConnectionState::Down, 0, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(bare.json().dump(), R"({"state":"down","gatewayGeneration":0})");

  // The largest 64-bit unsigned value must print digit for digit, which a trip through a signed
  // integer or a double would spoil.
  GatewayStateEvent accent_only{ConnectionState::Up, 18446744073709551615ULL, std::nullopt, std::nullopt, "blue"};
  EXPECT_EQ(accent_only.json().dump(), R"({"state":"up","gatewayGeneration":18446744073709551615,"accent":"blue"})");
}

TEST(ConnectionStateTest, CanvasSurfaceStateAlwaysHasBothKeys) {
  // Unlike the state event, this one writes an absent URL as null and keeps the key.
  EXPECT_EQ((CanvasSurfaceState{3, std::nullopt}.json().dump()), R"({"gatewayGeneration":3,"canvasSurfaceUrl":null})");
  EXPECT_EQ((CanvasSurfaceState{4, "http://127.0.0.1:9/c"}.json().dump()),
            R"({"gatewayGeneration":4,"canvasSurfaceUrl":"http://127.0.0.1:9/c"})");
}

}  // namespace
}  // namespace gateway_ws

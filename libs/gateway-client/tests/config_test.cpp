/*
 * Checks which gateway URLs are accepted, what a configuration built from one contains, and how
 * errors are worded and sorted. The URL and bad-header tests are parameterized: each row of their
 * tables becomes a test of its own, so a new case needs just a new row. The other tests call the
 * functions directly and compare exact texts and values. No connection is opened, and no state is
 * shared between tests.
 */
#include <gtest/gtest.h>

#include "gateway_client/config.hpp"

namespace gateway_client::session {
namespace {

using Kind = ClientError::Kind;

struct UrlCase {
  const char* url;
  std::optional<Kind> error;  // none: accepted
};

class GatewayUrlPolicy : public ::testing::TestWithParam<UrlCase> {};

// Rows without an error need a result; the others need an error of exactly the given kind, so a
// URL refused for the wrong reason fails too.
TEST_P(GatewayUrlPolicy, AcceptsOrRefuses) {
  const auto& c = GetParam();
  const auto result = validate_gateway_url(c.url);
  if (!c.error) {
    // The streamed text is evaluated only if the expectation fails, that is when the result does
    // hold an error.
    EXPECT_TRUE(result.has_value()) << c.url << ": " << result.error();
  } else {
    // An ASSERT, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error().kind(), *c.error) << c.url << ": " << result.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, GatewayUrlPolicy,
    ::testing::Values(
        UrlCase{"wss://example.org", {}}, UrlCase{"wss://203.0.113.5:8443/ws", {}},
        UrlCase{"ws://203.0.113.5", Kind::InsecurePlaintext},
        // private, loopback, link-local and shared address space
        UrlCase{"ws://127.0.0.1:18789", {}}, UrlCase{"ws://10.1.2.3", {}}, UrlCase{"ws://172.31.255.255", {}},
        UrlCase{"ws://172.16.0.1", {}}, UrlCase{"ws://192.168.1.10", {}}, UrlCase{"ws://169.254.3.4", {}},
        UrlCase{"ws://100.64.0.1", {}}, UrlCase{"ws://100.127.255.254", {}},
        UrlCase{"ws://172.32.0.1", Kind::InsecurePlaintext}, UrlCase{"ws://172.15.0.1", Kind::InsecurePlaintext},
        UrlCase{"ws://100.128.0.1", Kind::InsecurePlaintext}, UrlCase{"ws://100.63.0.1", Kind::InsecurePlaintext},
        UrlCase{"ws://169.253.0.1", Kind::InsecurePlaintext}, UrlCase{"ws://0.0.0.0", Kind::InsecurePlaintext},
        UrlCase{"ws://8.8.8.8", Kind::InsecurePlaintext},
        // IPv6
        UrlCase{"ws://[::1]", {}}, UrlCase{"ws://[fd12:3456::1]", {}}, UrlCase{"ws://[fc00::1]", {}},
        UrlCase{"ws://[fe80::1]", {}}, UrlCase{"ws://[febf::1]", {}}, UrlCase{"ws://[::ffff:192.168.0.2]", {}},
        UrlCase{"ws://[::ffff:198.51.100.7]", Kind::InsecurePlaintext},
        UrlCase{"ws://[2001:db8::1]", Kind::InsecurePlaintext}, UrlCase{"ws://[::]", Kind::InsecurePlaintext},
        UrlCase{"ws://[fec0::1]", Kind::InsecurePlaintext}, UrlCase{"ws://[::2]", Kind::InsecurePlaintext},
        UrlCase{"ws://[::192.168.0.2]", Kind::InsecurePlaintext},
        // names
        UrlCase{"ws://LOCALHOST:1234", {}}, UrlCase{"ws://localhost", {}}, UrlCase{"ws://printer.local", {}},
        UrlCase{"ws://Printer.LOCAL/x", {}}, UrlCase{"ws://box.tail1234.ts.net", {}},
        UrlCase{"ws://localhost.example", Kind::InsecurePlaintext},
        UrlCase{"ws://foo.localhost", Kind::InsecurePlaintext}, UrlCase{"ws://mylocal", Kind::InsecurePlaintext},
        UrlCase{"ws://local", Kind::InsecurePlaintext}, UrlCase{"ws://ts.net", Kind::InsecurePlaintext},
        // not a WebSocket URL at all
        UrlCase{"https://example.org", Kind::InvalidUrl}, UrlCase{"gateway.lan", Kind::InvalidUrl},
        UrlCase{"gateway.lan:443", Kind::InvalidUrl}, UrlCase{"", Kind::InvalidUrl},
        UrlCase{"ws://", Kind::InvalidUrl}));

TEST(GatewayUrlPolicyText, NamesTheFaultInTheDisplay) {
  EXPECT_EQ(validate_gateway_url("https://example.org").error().to_string(),
            "invalid Gateway URL: unsupported scheme https; expected ws or wss");
  EXPECT_EQ(validate_gateway_url("gateway.lan").error().to_string(), "invalid Gateway URL: relative URL without a base");
  // Without "//" the part before the colon is read as the scheme, so a bare host with a port is
  // refused for its scheme, while the bare host above counts as a relative URL.
  EXPECT_EQ(validate_gateway_url("gateway.lan:443").error().to_string(),
            "invalid Gateway URL: unsupported scheme gateway.lan; expected ws or wss");
  EXPECT_EQ(validate_gateway_url("ws://203.0.113.5").error().to_string(),
            "plaintext WebSocket is allowed only for trusted local or private Gateways");
}

// Pins the default limits and the parts of the URL that go into the upgrade request. Changing a
// default means changing it here as well.
TEST(GatewayClientConfigCreate, HasTheDefaultsAndTheUpgradeTarget) {
  auto config = GatewayClientConfig::create("ws://127.0.0.1:18789/gw/path?x=1");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(config->challenge_timeout, std::chrono::seconds(15));
  EXPECT_EQ(config->request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(config->write_timeout, std::chrono::seconds(10));
  // 67108864 is 64 MiB, and the frame limit below, 16777216, is 16 MiB. A message may therefore be
  // four times as large as a frame.
  EXPECT_EQ(config->max_message_size, 67108864u);
  EXPECT_EQ(config->max_frame_size, 16777216u);
  EXPECT_EQ(config->event_retention_bytes, 67108864u);
  EXPECT_EQ(config->event_retention_events, 256u);
  EXPECT_EQ(config->command_queue_capacity, 64u);
  EXPECT_FALSE(config->certificate_policy);
  EXPECT_FALSE(config->tls_fingerprint);
  const auto& request = config->upgrade_request;
  // The query belongs to the target, and the port, not being the default one, to the Host header.
  EXPECT_EQ(request.target(), "/gw/path?x=1");
  EXPECT_EQ(request.host_header(), "127.0.0.1:18789");
  EXPECT_EQ(request.port(), 18789);
  EXPECT_FALSE(request.is_tls());
  EXPECT_TRUE(request.headers().empty());

  // The opposite case: with neither path nor port, the target becomes "/", the port 443, and the
  // Host header keeps the brackets but names no port.
  auto tls = GatewayClientConfig::create("wss://[::1]");
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->upgrade_request.target(), "/");
  EXPECT_EQ(tls->upgrade_request.host_header(), "[::1]");
  EXPECT_EQ(tls->upgrade_request.port(), 443);
  EXPECT_TRUE(tls->upgrade_request.is_tls());
}

// Building a configuration applies the same URL check and passes its error on unchanged.
TEST(GatewayClientConfigCreate, RefusesWhatTheUrlPolicyRefuses) {
  auto config = GatewayClientConfig::create("ws://203.0.113.5");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), ClientError::insecure_plaintext());
}

TEST(GatewayClientConfigHeader, ReplacesEarlierValuesAndLowerCasesTheName) {
  auto config = GatewayClientConfig::create("wss://example.org");
  // Each round consumes the configuration and gets a new one or an error. The assertion at the top
  // of a round covers the result of the round before, and the one after the loop covers the last.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-Token", "first"}, {"Origin", "https://a.test"}, {"x-token", "second"}, {"X-Empty", ""},
           {"X-Utf8", "caf\xC3\xA9\tok"}}) {
    ASSERT_TRUE(config) << config.error();
    config = std::move(*config).header(name, value);
  }
  ASSERT_TRUE(config) << config.error();
  // The order matters in this comparison. The second x-token replaces the value but keeps the
  // first one's place ahead of origin. An empty value, a tab and bytes above ASCII are all
  // accepted.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"x-token", "second"}, {"origin", "https://a.test"}, {"x-empty", ""}, {"x-utf8", "caf\xC3\xA9\tok"}};
  EXPECT_EQ(config->upgrade_request.headers(), expected);
}

struct HeaderCase {
  std::string name;
  // A std::string rather than a C string, so that a value can hold a NUL byte.
  std::string value;
  std::string_view error;
};

class GatewayClientConfigBadHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(GatewayClientConfigBadHeader, IsRefusedWithItsText) {
  auto config = GatewayClientConfig::create("wss://example.org");
  // Checked first, so that a refusal further down can come only from the header.
  ASSERT_TRUE(config);
  auto result = std::move(*config).header(GetParam().name, GetParam().value);
  ASSERT_FALSE(result);
  // Compares the whole error, kind and text; the line after it checks how that text is displayed.
  EXPECT_EQ(result.error(), ClientError::invalid_header(std::string(GetParam().error)));
  EXPECT_EQ(result.error().to_string(), "invalid WebSocket request header: " + std::string(GetParam().error));
}

// The first four rows break the name with a space, nothing at all, a colon and a non-ASCII letter;
// the rest break the value with LF, CR, NUL and DEL. The NUL row gives its length of 3, since
// otherwise the string would end at "a" and test nothing.
INSTANTIATE_TEST_SUITE_P(Table, GatewayClientConfigBadHeader,
                         ::testing::Values(HeaderCase{"X Token", "v", kInvalidHeaderName},
                                           HeaderCase{"", "v", kInvalidHeaderName},
                                           HeaderCase{"X:Token", "v", kInvalidHeaderName},
                                           HeaderCase{"X-\xC3\xA9", "v", kInvalidHeaderName},
                                           HeaderCase{"X-Token", "a\nb", kInvalidHeaderValue},
                                           HeaderCase{"X-Token", "a\rb", kInvalidHeaderValue},
                                           HeaderCase{"X-Token", std::string("a\0b", 3), kInvalidHeaderValue},
                                           HeaderCase{"X-Token", "a\x7F", kInvalidHeaderValue}));

TEST(ClientErrorDisplay, EveryKindHasItsFixedText) {
  // The code and message show up in the expected text below; the first field, "connect", does not.
  Rejection rejection{"connect", "AUTH_FAILED", "bad token", std::nullopt, std::nullopt, std::nullopt};
  const std::vector<std::pair<ClientError, std::string>> table{
      {ClientError::invalid_url("x"), "invalid Gateway URL: x"},
      {ClientError::invalid_header("x"), "invalid WebSocket request header: x"},
      {ClientError::insecure_plaintext(), "plaintext WebSocket is allowed only for trusted local or private Gateways"},
      {ClientError::connect("x"), "Gateway connection failed: x"},
      {ClientError::tls("x"), "Gateway TLS connection failed: x"},
      {ClientError::connect_timeout(), "Gateway connection timed out"},
      {ClientError::challenge_timeout(), "Gateway connect challenge timed out"},
      {ClientError::invalid_challenge("missing nonce"), "Gateway connect challenge was invalid: missing nonce"},
      {ClientError::connect_params("x"), "connect parameter callback failed: x"},
      {ClientError::rejected(rejection), "Gateway rejected connect: AUTH_FAILED: bad token"},
      {ClientError::request_timeout("chat.send"), "Gateway request timed out: chat.send"},
      {ClientError::dispatch_rejected("x"), "Gateway request dispatch rejected: x"},
      {ClientError::write_timeout("pong"), "Gateway write timed out: pong"},
      {ClientError::closed("x"), "Gateway session is closed: x"},
      {ClientError::invalid_frame("x"), "Gateway frame was invalid: x"},
      {ClientError::lagged(3), "event consumer fell behind by 3 events"},
  };
  for (const auto& [error, text] : table) {
    EXPECT_EQ(error.to_string(), text);
    // Formatting through fmt has to give the same text as to_string.
    EXPECT_EQ(fmt::format("{}", error), text);
  }
  const auto error = ClientError::rejected(rejection);
  // Stops the test before the pointer is used.
  ASSERT_NE(error.rejection(), nullptr);
  EXPECT_EQ(error.rejection()->code, "AUTH_FAILED");
  EXPECT_EQ(ClientError::lagged(3).lagged_count(), 3u);
}

TEST(ClassifyConnectError, SortsTlsFailuresFromConnectionFailures) {
  using TK = TransportError::Kind;
  struct Case {
    TK kind;
    std::string message;
    bool uses_tls;
    Kind expected;
  };
  // A Tls failure stays one whatever the transport. InvalidData counts as TLS only if the
  // connection uses it. For Other the text decides: a failed certificate verification is TLS even
  // with uses_tls false, while a refused connection is not, even with it true.
  const std::vector<Case> table{
      {TK::Tls, "handshake failure", false, Kind::Tls},
      {TK::Tls, "handshake failure", true, Kind::Tls},
      {TK::InvalidData, "bad record", true, Kind::Tls},
      {TK::InvalidData, "bad record", false, Kind::Connect},
      {TK::Other, "certificate verify failed: Gateway TLS certificate fingerprint mismatch", false, Kind::Tls},
      {TK::Other, "Connection refused", true, Kind::Connect},
      {TK::Other, "bad upgrade status 404", false, Kind::Connect},
  };
  for (const auto& c : table) {
    const auto error = classify_connect_error({c.kind, c.message}, c.uses_tls);
    EXPECT_EQ(error.kind(), c.expected) << c.message;
    // Sorting must not alter the message.
    EXPECT_EQ(error.text(), c.message);
  }
}

}  // namespace
}  // namespace gateway_client::session

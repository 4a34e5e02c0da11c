// The connect handshake against the loopback test gateway.
#include "support.hpp"

namespace gateway_client::testing {
namespace {

using test_gateway::Challenge;
using test_gateway::ErrorShape;
using test_gateway::Reply;
using test_gateway::TestGateway;

// Before the challenge the gateway sends an event and a response carrying someone else's id.
// Connect has to read past both of them, hand the challenge to the callback, send the connect
// request and return once the hello is in.
TEST(Handshake, AnswersTheChallengeAndReturnsTheHello) {
  Runtime runtime;
  TestGateway gateway;
  // The nonce has blanks and a newline around it, while the comparison below expects plain
  // "nonce-1": the client trims it before the callback gets it.
  gateway.set_challenge(Challenge{.nonce = "  nonce-1 \n", .ts = 1234, .frames_before = {
      R"({"type":"event","event":"presence","payload":{}})",
      R"({"type":"res","id":"someone-else","ok":true,"payload":{}})"}});
  gateway.set_hello_fields(json{{"server", {{"version", "9.9"}}}});
  std::optional<session::ConnectChallenge> seen;
  // The capture lives in the closure and not in the coroutine frame, so the lambda is kept in a
  // named local that stays alive until run has returned. The same holds for `seen`, which it
  // writes through a reference.
  auto callback = [&seen](session::ConnectChallenge challenge) -> base::Awaitable<std::expected<json, std::string>> {
    seen = challenge;
    co_return connect_params();
  };
  auto config = fast_config(gateway.url());
  // header is called on the moved config and hands it back inside a result, which is dereferenced
  // and assigned to the same variable. The name goes in as "X-Client-Tag" and is looked up in
  // lower case, so the lookup does not hang on the spelling.
  ASSERT_TRUE((config = *std::move(config).header("X-Client-Tag", "t1")).upgrade_request.header("x-client-tag"));
  auto session = runtime.run(connect(std::move(config), callback));
  ASSERT_TRUE(session) << session.error();
  // Stops the test if the callback never ran; the next line dereferences the optional.
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (session::ConnectChallenge{"nonce-1", 1234}));
  EXPECT_EQ(session->hello().value("server", json::object()).value("version", ""), "9.9");
  EXPECT_FALSE(session->is_retired());

  auto attempt = gateway.wait_for_connect_attempt(kWait);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->request_id, "ormel-connect-1");
  // The streamed operands are evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(attempt->problems.empty()) << attempt->problems.front();
  // The first 30 characters are 6 for the brace, key and colon, 17 for the quoted id, 1 comma and
  // 6 for the start of "method". They pin the id as the first key, in line with the sorted order
  // checked next.
  EXPECT_EQ(attempt->raw.substr(0, 30), R"({"id":"ormel-connect-1","metho)");
  EXPECT_TRUE(attempt->keys_sorted);

  auto connection = gateway.connection(attempt->connection);
  ASSERT_TRUE(connection);
  bool tagged = false;
  // The tag may arrive in either spelling, so both are accepted. The same pass checks that no
  // header is called "User-Agent", in exactly that spelling.
  for (const auto& [name, value] : connection->headers) {
    EXPECT_NE(name, "User-Agent");
    if ((name == "x-client-tag" || name == "X-Client-Tag") && value == "t1") tagged = true;
  }
  EXPECT_TRUE(tagged);
}

// One row of the table below: `name` becomes the end of the test's name, `payload` is what the
// challenge carries, and `expected` is the whole error text, prefix included.
struct ChallengeCase {
  const char* name;
  json payload;
  std::string expected;
};

class MalformedChallenge : public ::testing::TestWithParam<ChallengeCase> {};

// The gateway's challenge is complete as a frame but unusable in content. The specific text,
// rather than the challenge time-out, shows that connect gave up on this challenge instead of
// listening for a better one.
TEST_P(MalformedChallenge, FailsWithoutWaitingForAnother) {
  Runtime runtime;
  TestGateway gateway;
  gateway.set_challenge(Challenge{.payload = GetParam().payload});
  auto session = runtime.run(connect(fast_config(gateway.url())));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().to_string(), GetParam().expected);
}

// A nonce of blanks counts as missing, as does a null payload. A timestamp has to be a
// non-negative whole number: -5, 1.5 and the string "1" give the same error as no timestamp at
// all. The last argument names the cases, as in
// Table/MalformedChallenge.FailsWithoutWaitingForAnother/no_ts; GoogleTest wants these names
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedChallenge,
    ::testing::Values(
        ChallengeCase{"blank_nonce", json{{"nonce", "   "}, {"ts", 1}}, "Gateway connect challenge was invalid: missing nonce"},
        ChallengeCase{"no_payload", nullptr, "Gateway connect challenge was invalid: missing nonce"},
        ChallengeCase{"negative_ts", json{{"nonce", "n"}, {"ts", -5}}, "Gateway connect challenge was invalid: missing timestamp"},
        ChallengeCase{"fraction_ts", json{{"nonce", "n"}, {"ts", 1.5}}, "Gateway connect challenge was invalid: missing timestamp"},
        ChallengeCase{"string_ts", json{{"nonce", "n"}, {"ts", "1"}}, "Gateway connect challenge was invalid: missing timestamp"},
        ChallengeCase{"no_ts", json{{"nonce", "n"}}, "Gateway connect challenge was invalid: missing timestamp"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each block shortens a single limit to 150 ms and stalls the gateway in the phase that limit
// covers, so the error text tells which limit ran out.
TEST(Handshake, ChallengeAndHelloHaveTheirOwnTimeLimits) {
  Runtime runtime;
  {
    TestGateway gateway;
    // The upgrade succeeds, but no challenge follows.
    gateway.set_challenge(Challenge{.send = false});
    auto config = fast_config(gateway.url());
    config.challenge_timeout = 150ms;
    auto session = runtime.run(connect(std::move(config)));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), ClientError::challenge_timeout());
  }
  {
    TestGateway gateway;
    // The challenge is sent and answered, but the connect request gets no reply. That wait falls
    // under request_timeout, and the error names the method "connect".
    gateway.on_connect([](const auto&) { return std::optional<Reply>(Reply::silence()); });
    auto config = fast_config(gateway.url());
    config.request_timeout = 150ms;
    auto session = runtime.run(connect(std::move(config)));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), "Gateway request timed out: connect");
  }
  {
    // Accepts TCP but never answers the upgrade.
    TestGateway gateway({.raw = test_gateway::RawMode::Silent});
    auto config = fast_config(gateway.url());
    config.connect_timeout = 150ms;
    auto session = runtime.run(connect(std::move(config)));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), "Gateway connection timed out");
  }
}

// Each row scripts one way for the handshake to fail and gives the full text the caller should
// see.
TEST(Handshake, ReportsRejectionsAndFailuresWithTheirTexts) {
  Runtime runtime;
  struct Case {
    const char* name;
    std::function<void(TestGateway&)> script;
    session::ConnectParamsCallback callback;
    std::string expected;
  };
  // The string returned here reaches the caller behind the prefix "connect parameter callback
  // failed: ".
  const auto failing_callback = [](session::ConnectChallenge) -> base::Awaitable<std::expected<json, std::string>> {
    co_return std::unexpected(std::string("external Ed25519 public key is invalid"));
  };
  // An error with blank fields and a response without an error object both fall back to the code
  // UNKNOWN and a stock message. "ok" must be a real boolean: the string "true" makes the frame
  // invalid instead of counting as success. For "not json" the parser stops at column 2, because
  // after the "n" only "null" would be possible and an "o" follows.
  const std::vector<Case> table{
      {"rejected",
       [](TestGateway& g) { g.on_connect([](const auto&) { return std::optional<Reply>(Reply::error(ErrorShape{"AUTH_FAILED", "bad token", {}, {}, {}})); }); },
       fixed_params(), "Gateway rejected connect: AUTH_FAILED: bad token"},
      {"blank_rejection",
       [](TestGateway& g) { g.on_connect([](const auto&) { return std::optional<Reply>(Reply::error(ErrorShape{})); }); },
       fixed_params(), "Gateway rejected connect: UNKNOWN: Gateway rejected the request"},
      {"no_error_object",
       [](TestGateway& g) { g.on_connect([](const auto&) { return std::optional<Reply>(Reply::raw(R"({"type":"res","id":"ormel-connect-1","ok":false})")); }); },
       fixed_params(), "Gateway rejected connect: UNKNOWN: Gateway rejected the request"},
      {"string_ok",
       [](TestGateway& g) { g.on_connect([](const auto&) { return std::optional<Reply>(Reply::raw(R"({"type":"res","id":"ormel-connect-1","ok":"true"})")); }); },
       fixed_params(), "Gateway frame was invalid: invalid type: string \"true\", expected a boolean"},
      {"closed",
       [](TestGateway& g) { g.on_connect([](const auto&) { return std::optional<Reply>(Reply::close(1008, "policy")); }); },
       fixed_params(), "Gateway session is closed: Gateway closed the WebSocket (1008): policy"},
      {"not_json", [](TestGateway& g) { g.set_challenge(Challenge{.frames_before = {"not json"}}); }, fixed_params(),
       "Gateway frame was invalid: expected ident at line 1 column 2"},
      {"request_frame",
       [](TestGateway& g) { g.set_challenge(Challenge{.frames_before = {R"({"type":"req","id":"1","method":"x"})"}}); },
       fixed_params(), "Gateway frame was invalid: unknown variant `req`, expected `event` or `res`"},
      {"callback_failed", [](TestGateway&) {}, failing_callback,
       "connect parameter callback failed: external Ed25519 public key is invalid"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    TestGateway gateway;
    // The script has to be in place before connect, as the challenge and the answers to it are
    // taken from the gateway's settings.
    c.script(gateway);
    auto session = runtime.run(connect(fast_config(gateway.url()), c.callback));
    // A row that connects by mistake ends the whole test here, since there is no error to read; a
    // wrong text below lets the remaining rows run.
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), c.expected);
  }
}

// The "ok" flag alone decides: an error object beside "ok":true does not turn the answer into a
// rejection.
TEST(Handshake, AcceptsOkWithAnErrorObjectAndAMissingPayload) {
  Runtime runtime;
  TestGateway gateway;
  gateway.on_connect([](const auto&) {
    return std::optional<Reply>(Reply::raw(R"({"type":"res","id":"ormel-connect-1","ok":true,"error":{"code":"X"}})"));
  });
  auto session = runtime.run(connect(fast_config(gateway.url())));
  ASSERT_TRUE(session) << session.error();
  // A response without a payload gives a null hello, not an empty object.
  EXPECT_TRUE(session->hello().is_null());
}

TEST(Handshake, RefusesTlsSettingsOnPlainUrlsBeforeConnecting) {
  Runtime runtime;
  TestGateway gateway;
  auto pinned = fast_config(gateway.url());
  pinned.tls_fingerprint = session::Sha256Pin{};
  auto result = runtime.run(connect(std::move(pinned)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Gateway TLS connection failed: Gateway TLS fingerprint requires a wss:// URL");
  // No connection reached the gateway, so the refusal came from looking at the settings alone.
  EXPECT_TRUE(gateway.connections().empty());
}

// A refused TCP connection and an HTTP answer that declines the upgrade both have to come out as
// the kind Connect.
TEST(Handshake, SortsTransportFailuresAsConnectionFailures) {
  Runtime runtime;
  std::uint16_t closed_port = 0;
  {
    // This gateway exists just to obtain a port number. It is destroyed at the end of the block,
    // which leaves nothing of its own listening on that port.
    TestGateway gone;
    closed_port = gone.port();
  }
  auto refused = runtime.run(connect(fast_config("ws://127.0.0.1:" + std::to_string(closed_port))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Connect) << refused.error();

  TestGateway teapot({.raw = test_gateway::RawMode::Garbage});
  auto declined = runtime.run(connect(fast_config(teapot.url())));
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().kind(), ClientError::Kind::Connect) << declined.error();
  // The status code has to survive into the message; the rest of the wording is left open.
  EXPECT_NE(declined.error().to_string().find("418"), std::string::npos) << declined.error();
}

// A numeric address is used as given; a name is looked up and its addresses are tried until one accepts (the
// gateway listens on 127.0.0.1 only, while localhost may list ::1 first).
TEST(Handshake, ReachesTheGatewayByAddressAndByName) {
  Runtime runtime;
  TestGateway gateway;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    // The port comes from the gateway while the host is put in by hand, so both rounds reach the
    // same listener by different routes.
    auto session = runtime.run(connect(fast_config("ws://" + host + ":" + std::to_string(gateway.port()))));
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(session->hello().is_object());
  }
}

// The first attempt leaves the protocol to the callback. If the gateway then names the fallback
// protocol, here 3, one more attempt is made with it.
TEST(ProtocolFallback, RetriesOnceWithTheProtocolTheGatewayAsksFor) {
  Runtime runtime;
  std::vector<std::optional<std::uint32_t>> asked;
  auto callback = [&asked](session::ConnectChallenge, std::optional<std::uint32_t> protocol)
      -> base::Awaitable<std::expected<json, std::string>> {
    // Records what each call was asked for, so the list shows both how many attempts there were
    // and their protocols.
    asked.push_back(protocol);
    // Without a requested protocol the parameters offer 4. The gateway accepts only 3, so the
    // first attempt is bound to fail.
    co_return connect_params(protocol.value_or(4));
  };
  auto connect_fallback = [&](const std::string& url) {
    return runtime.run(session::GatewayClient::connect_with_protocol_fallback(fast_config(url), 3, callback));
  };
  {
    TestGateway gateway;
    gateway.accept_only_protocol(3);
    auto session = connect_fallback(gateway.url());
    ASSERT_TRUE(session) << session.error();
    EXPECT_EQ(asked, (std::vector<std::optional<std::uint32_t>>{std::nullopt, 3u}));
    EXPECT_EQ(gateway.connect_attempts().size(), 2u);
  }
  struct Case {
    const char* name;
    json details;
    std::size_t attempts;
  };
  // A retry needs expectedProtocol to be the number 3, the fallback given above. A 2 or the string
  // "3" ends it after one attempt. In the last row the retry is rejected as well, and 2 attempts
  // show that there is no third.
  const std::vector<Case> table{
      {"asks_for_2", json{{"code", "PROTOCOL_MISMATCH"}, {"expectedProtocol", 2}}, 1},
      {"string_protocol", json{{"code", "PROTOCOL_MISMATCH"}, {"expectedProtocol", "3"}}, 1},
      {"always_mismatch", json{{"code", "PROTOCOL_MISMATCH"}, {"expectedProtocol", 3}}, 2},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // The list is shared by all rows and the block above, so it has to be emptied before each
    // connect.
    asked.clear();
    TestGateway gateway;
    // The handler takes its own copy of the details and gives the same rejection to each connect
    // request, the retry included.
    gateway.on_connect([details = c.details](const auto&) {
      return std::optional<Reply>(Reply::error(ErrorShape{"INVALID_REQUEST", "protocol mismatch", details, {}, {}}));
    });
    auto session = connect_fallback(gateway.url());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().to_string(), "Gateway rejected connect: INVALID_REQUEST: protocol mismatch");
    // The callback ran as often as the gateway saw connect requests, so a retry asks for fresh
    // parameters.
    EXPECT_EQ(asked.size(), c.attempts);
    EXPECT_EQ(gateway.connect_attempts().size(), c.attempts);
  }
}

}  // namespace
}  // namespace gateway_client::testing

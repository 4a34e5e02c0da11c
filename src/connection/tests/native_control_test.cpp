// Dashboard control authentication and the desktop-panel and sleep routes against the loopback test gateway: what a
// real hello leaves behind, who gets a signature, the waits for "up", and the route checks around a request.
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>
#include <test_gateway/test_gateway.hpp>
#include <test_support/files.hpp>

#include "base/encoding.hpp"
#include "connection/gateway_client.hpp"
#include "connection/tests/connection_host.hpp"
#include "connection/tests/signed_proof.hpp"

namespace gateway_ws {
namespace {

using namespace std::chrono_literals;
using gateway_control_auth::Challenge;
using test_gateway::Json;
using testing::Emitted;
using testing::RecordingHost;

// One sentence covers an outdated generation, a foreign host, a foreign scheme and a local
// gateway, so the dashboard can't tell from it which check failed.
constexpr std::string_view kChanged = "The native Gateway connection changed. Reconnect the dashboard.";
// Answered when the generation and dashboard fit and the connection may even be up, but the hello
// left no session to sign with.
constexpr std::string_view kNotAccepted =
    "The native Gateway has not accepted dashboard authentication. Reconnect the app.";

// A text that does not parse makes `value()` throw, so a mistyped address fails the test at once.
base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

class NativeControl : public ::testing::Test {
 protected:
  // The open window is the demand that makes the driver connect. The sleep test closes it again to
  // show that another demand is enough.
  NativeControl() { host->open_window("quickchat"); }
  ~NativeControl() override {
    // Closing the client first lets its tasks end by themselves while the runtime can still run
    // them. The loop below waits at most 2000 × 5 ms, about ten seconds, and the runtime is
    // stopped last, before the members its threads may use are destroyed.
    client.shutdown();
    for (int i = 0; i < 2000 && client.running_tasks() > 0; ++i) std::this_thread::sleep_for(5ms);
    runtime.shutdown();
  }

  // Shortened so that waits cost milliseconds: with `backoff_second` at 10 ms, back-offs of 1, 2
  // and 4 seconds become 10, 20 and 40 ms. `reply_wait` stays above `request_deadline`, so an
  // unanswered request that the driver takes up at once meets its own deadline first.
  static ConnectionTimings timings() {
    ConnectionTimings t;
    t.idle_poll = 20ms;
    t.backoff_second = 10ms;
    t.serve_poll = 20ms;
    t.request_deadline = 5s;
    t.reply_wait = 10s;
    return t;
  }

  // Each call moves the client to a new generation, even with an unchanged address. The first one
  // on a fresh client gives 1, so `generation - 1` in the tests is an outdated number and does not
  // wrap below zero.
  GatewayGeneration configure(bool remote, std::optional<std::string> token = "secret-token") {
    client.set_configuration(GatewayWsConfig(gateway.url(), std::move(token), std::nullopt, std::nullopt, remote));
    client.activate();
    return client.generation();
  }

  // Searches everything recorded so far as well as what is still to come, so an "up" published
  // before the call counts too. It proves that the generation came up once, not that it is up now.
  bool wait_up(GatewayGeneration generation) const {
    return host->wait_until([&](const std::vector<Emitted>& all) {
      for (const auto& e : all) {
        // Without the generation check, the "up" of an earlier configuration in the same test
        // would end the wait too soon.
        if (e.event == kGatewayStateEvent && e.payload["gatewayGeneration"] == generation &&
            e.payload["state"] == "up") {
          return true;
        }
      }
      return false;
    });
  }

  // Has no trailing slash, so it can stand for the origin as it is; callers append the path they
  // need.
  std::string dashboard() const { return "http://127.0.0.1:" + std::to_string(gateway.port()); }

  // Declared first, so it ends last: its threads may still hold the client and the host.
  app_framework::Runtime runtime{2};
  test_gateway::TestGateway gateway;
  test_support::TempDir dir{"native-control"};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(dir.path(), runtime.executor());
  // Declared last, so it is destroyed first, while the host and the gateway it talks to still
  // exist.
  GatewayClient client{host, timings()};
};

// Builds the signed text again from the scopes, credential and challenge the test expects, and
// takes just the device id from the answer, since the identity is made during the run. A signature
// over other scopes or another token therefore fails here, even when the visible fields look
// right.
void expect_signed(const Json& answer, const std::vector<std::string>& scopes, const Challenge& challenge,
                   const GatewayAuth& credential) {
  const Json& device = answer.at("device");
  const std::string payload =
      device_payload_v3(device.at("id").get<std::string>(), scopes, challenge.signed_at, credential, challenge.nonce);
  expect_signed_over(device, payload);
}

TEST_F(NativeControl, SignsOnlyForTheCurrentRemoteDashboardOnceUp) {
  const Challenge challenge{"c-1", "dash-nonce", 1700000000456};
  // Nothing configured yet.
  EXPECT_EQ(client.native_control_auth(0, url(dashboard()), challenge).error(),
            "Connect the native app to this Gateway first.");
  // The continuation would succeed, so the error can come from the client alone.
  EXPECT_EQ(client.with_native_control_bootstrap(0, [](const base::Url&, const std::string&) {
                  return std::expected<void, std::string>{};
                }).error(),
            "Gateway configuration unavailable.");

  const auto generation = configure(true);
  // The wait returns once the session is up, without a time limit of its own.
  auto waited = runtime.block_on(client.wait_for_native_control_auth(generation));
  ASSERT_TRUE(waited) << waited.error();
  ASSERT_EQ(client.connection_state(), ConnectionState::Up);
  EXPECT_EQ(client.desktop_state(), std::make_pair(generation, true));

  // The path and query differ from the plain dashboard address, yet the signature is given:
  // scheme, host and port are what the refusals below turn on.
  auto answer = client.native_control_auth(generation, url(dashboard() + "/chat?session=main"), challenge);
  ASSERT_TRUE(answer) << answer.error();
  // Comparing the whole dump also shows that nothing is sent beside the token.
  EXPECT_EQ(answer->at("auth").dump(), R"({"token":"secret-token"})");
  EXPECT_EQ(answer->at("scopes"), Json(test_gateway::operator_scopes()));
  EXPECT_EQ(answer->at("device").at("nonce"), "dash-nonce");
  EXPECT_EQ(answer->at("device").at("signedAt"), 1700000000456ULL);
  expect_signed(*answer, test_gateway::operator_scopes(), challenge, GatewayAuth(GatewayAuth::Token{"secret-token"}));

  struct Refusal {
    GatewayGeneration generation;
    std::string document;
    Challenge challenge;
    std::string sentence;
  };
  // Every row spoils one thing and keeps the rest valid: a `|` in the nonce, the previous
  // generation, another loopback host on the same port, and https in place of http.
  const std::vector<Refusal> refusals{
      {generation, dashboard() + "/", Challenge{"c", "a|b", 1}, "Invalid native authentication challenge."},
      {generation - 1, dashboard() + "/", challenge, std::string(kChanged)},
      {generation, "http://127.0.0.2:" + std::to_string(gateway.port()) + "/", challenge, std::string(kChanged)},
      {generation, "https://127.0.0.1:" + std::to_string(gateway.port()) + "/", challenge, std::string(kChanged)},
  };
  for (const auto& r : refusals) {
    auto refused = client.native_control_auth(r.generation, url(r.document), r.challenge);
    ASSERT_FALSE(refused) << r.document;
    EXPECT_EQ(refused.error(), r.sentence) << r.document;
  }

  // The bootstrap carries the accepted token to the dashboard's script while the session is up.
  std::string seen_dashboard;
  std::string script;
  // The continuation runs before the call returns, which is why it may capture locals by reference
  // and they can be read right after.
  auto built = client.with_native_control_bootstrap(generation, [&](const base::Url& at, const std::string& text) {
    seen_dashboard = at.href();
    script = text;
    return std::expected<void, std::string>{};
  });
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(seen_dashboard, dashboard() + "/");
  // Just the end of the script is compared: the object handed to its closing call, with the keys
  // in alphabetical order.
  EXPECT_TRUE(script.ends_with(R"(({"base":"","gatewayUrl":")" + gateway.url() +
                               R"(","legacyAuth":{"token":"secret-token"},"origin":")" + dashboard() + R"("});)"))
      << script.substr(script.size() - 160);
  // An error from the continuation is passed on word for word, so callers can tell it from the
  // client's own refusals.
  auto continuation_error = client.with_native_control_bootstrap(
      generation, [](const base::Url&, const std::string&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("window gone"));
      });
  EXPECT_EQ(continuation_error.error(), "window gone");
  EXPECT_EQ(client.with_native_control_bootstrap(generation - 1, [](const base::Url&, const std::string&) {
                  return std::expected<void, std::string>{};
                }).error(),
            "Native Gateway connection changed.");
  // An outdated generation can't come up any more, so the wait has to end with an error rather
  // than go on.
  EXPECT_EQ(runtime.block_on(client.wait_for_native_control_auth(generation - 1)).error(),
            "Gateway changed during the Quick Chat request.");

  // A local gateway's dashboard never gets a signature, even up and with a session.
  const auto local = configure(false);
  ASSERT_TRUE(wait_up(local));
  // Being up and having a session are both established first, which leaves the local flag as the
  // reason for the refusals that follow.
  ASSERT_TRUE(client.native_control_session());
  EXPECT_EQ(client.native_control_auth(local, url(dashboard() + "/"), challenge).error(), kChanged);
  EXPECT_EQ(client.with_native_control_bootstrap(local, [](const base::Url&, const std::string&) {
                  return std::expected<void, std::string>{};
                }).error(),
            "Native Gateway connection changed.");

  // A lost identity lock refuses instead of signing with what it guarded.
  const auto remote = configure(true);
  ASSERT_TRUE(wait_up(remote));
  // Done last and after "up": connecting needs the identity as well, and no signature can be
  // expected from this client afterwards.
  client.inner()->identity.poison_for_test();
  EXPECT_EQ(client.native_control_auth(remote, url(dashboard() + "/"), challenge).error(),
            "Native identity unavailable.");
}

TEST_F(NativeControl, DeviceTokenSessionsSignWithTheStoredTokenUntilItIsGone) {
  // Grants one scope and issues a token of its own, so that both can be told apart from the
  // configured "secret-token" and the gateway's usual scopes.
  Json hello = {{"type", "hello-ok"},
                {"protocol", 4},
                {"features", {{"methods", test_gateway::operator_methods()}}},
                {"auth",
                 {{"role", "operator"},
                  {"scopes", {"operator.read"}},
                  {"method", "device-token"},
                  {"deviceToken", "issued-1"}}},
                {"policy", {{"tickIntervalMs", 30000}}}};
  // Has to be in place before `configure`, because the driver may connect as soon as the client is
  // activated.
  gateway.set_operator_hello(hello);
  const auto generation = configure(true);
  ASSERT_TRUE(wait_up(generation));
  const Challenge challenge{"c-2", "n-2", 42};

  auto answer = client.native_control_auth(generation, url(dashboard() + "/"), challenge);
  ASSERT_TRUE(answer) << answer.error();
  // The configuration still carries "secret-token", but the session was accepted with the device
  // token, so that one is presented.
  EXPECT_EQ(answer->at("auth").dump(), R"({"deviceToken":"issued-1"})");
  EXPECT_EQ(answer->at("scopes").dump(), R"(["operator.read"])");
  // The signature covers the granted scope alone, not the full operator list.
  expect_signed(*answer, {"operator.read"}, challenge, GatewayAuth(GatewayAuth::DeviceToken{"issued-1"}));
  // The page global of a device-token session holds no secret.
  std::string script;
  ASSERT_TRUE(client.with_native_control_bootstrap(generation, [&](const base::Url&, const std::string& text) {
    script = text;
    return std::expected<void, std::string>{};
  }));
  EXPECT_NE(script.find(R"("legacyAuth":{})"), std::string::npos);

  // Repeats the values `configure(true)` used, so the change applies to the identity entry of the
  // gateway in use.
  const GatewayWsConfig config(gateway.url(), "secret-token", std::nullopt, std::nullopt, true);
  ASSERT_TRUE(client.update_identity(config, IdentityChange(ForgetDeviceToken{})));
  // The session is still there, but its token is gone from the store. The answer is a refusal,
  // with no fallback to "secret-token".
  EXPECT_EQ(client.native_control_auth(generation, url(dashboard() + "/"), challenge).error(),
            "The native Gateway device grant changed. Reconnect the app.");

  // The gateway names another method and issues nothing: there is no session to sign with.
  hello["auth"].erase("deviceToken");
  // Affects the next connect, which the new configuration below brings about.
  gateway.set_operator_hello(hello);
  const auto next = configure(true);
  ASSERT_TRUE(wait_up(next));
  // The connection is up all the same: "up" alone does not mean that there is something to sign
  // with.
  EXPECT_FALSE(client.native_control_session());
  EXPECT_EQ(client.native_control_auth(next, url(dashboard() + "/"), challenge).error(), kNotAccepted);
  std::string empty_script;
  // The bootstrap is still built without a session and simply carries no credential, whereas a
  // signature is refused.
  ASSERT_TRUE(client.with_native_control_bootstrap(next, [&](const base::Url&, const std::string& text) {
    empty_script = text;
    return std::expected<void, std::string>{};
  }));
  EXPECT_NE(empty_script.find(R"("legacyAuth":{})"), std::string::npos);
}

TEST_F(NativeControl, WaitingWhileThePairingPauseHoldsAnswersTheNotice) {
  // With every connect refused, "up" can't happen, so the wait below returns only because it
  // notices the pause.
  gateway.reject_connects(test_gateway::TestGateway::kEvery, test_gateway::ErrorShape::pairing_required("req-1"));
  const auto generation = configure(true);
  auto waited = runtime.block_on(client.wait_for_native_control_auth(generation));
  ASSERT_FALSE(waited);
  ASSERT_TRUE(client.paused());
  // Compared with the notice the client itself publishes, so the test does not depend on its
  // wording.
  const auto notice = client.state_event().notice;
  ASSERT_TRUE(notice);
  EXPECT_EQ(waited.error(), *notice);
}

TEST_F(NativeControl, DesktopRequestsAreCheckedBeforeAndAfter) {
  // No configuration: refused before the driver is involved.
  auto none = runtime.block_on(client.desktop_request(client.generation(), DesktopMethod::AgentsList, Json::object()));
  EXPECT_EQ(none.error(), "Select a Gateway in the desktop app first.");
  // Shows that the refusal came before anything reached the gateway.
  EXPECT_TRUE(gateway.requests().empty());

  host->open_window("quickchat");
  const auto generation = configure(false);
  ASSERT_TRUE(wait_up(generation));
  EXPECT_EQ(client.desktop_state(), std::make_pair(generation, true));

  // The callback's result comes back inside the expected value; a callback that returns nothing
  // works as well, as the stale call below shows.
  auto routed = client.with_desktop_route(generation, [](const std::optional<GatewayWsConfig>& configuration) {
    return configuration ? configuration->url : std::string();
  });
  ASSERT_TRUE(routed);
  EXPECT_EQ(*routed, gateway.url());
  EXPECT_EQ(client.with_desktop_route(generation - 1, [](const std::optional<GatewayWsConfig>&) {}).error(),
            "Desktop Gateway changed; refresh before trying again.");
  auto stale = runtime.block_on(client.desktop_request(generation - 1, DesktopMethod::AgentsList, Json::object()));
  EXPECT_EQ(stale.error(), "Desktop Gateway changed; refresh before trying again.");

  // The params go out unchanged and the reply comes back as it is.
  gateway.reply("sessions.list", test_gateway::Reply::ok({{"sessions", Json::array()}, {"count", 0}}));
  auto listed = runtime.block_on(
      client.desktop_request(generation, DesktopMethod::SessionsList, Json{{"limit", 5}, {"agentId", "main"}}));
  ASSERT_TRUE(listed) << listed.error();
  // `Json` sorts object keys, so "count" precedes "sessions" here, and "agentId" precedes "limit"
  // in the request.
  EXPECT_EQ(listed->dump(), R"({"count":0,"sessions":[]})");
  EXPECT_EQ(gateway.requests("sessions.list").at(0).params.dump(), R"({"agentId":"main","limit":5})");

  // chat.send: the acknowledgement is read and judged.
  struct Ack {
    Json reply;
    bool accepted;
    std::string prefix;
  };
  // A `runId` of 7 is not text and makes the reply invalid; a status of "error" is well formed but
  // still counts as a failure. Neither ends the session, so the rows share one generation. The
  // last row fixes no wording and just requires a sentence.
  const std::vector<Ack> acks{
      {Json{{"runId", "r1"}, {"status", "started"}}, true, ""},
      {Json{{"runId", 7}}, false, "Invalid chat.send response: "},
      {Json{{"runId", "r1"}, {"status", "error"}}, false, ""},
  };
  for (const auto& a : acks) {
    gateway.reply("chat.send", test_gateway::Reply::ok(a.reply));
    auto sent = runtime.block_on(client.desktop_request(
        generation, DesktopMethod::ChatSend, Json{{"sessionKey", "main"}, {"message", "hi"}, {"idempotencyKey", "r1"}}));
    EXPECT_EQ(sent.has_value(), a.accepted) << a.reply.dump();
    if (a.accepted) {
      EXPECT_EQ(*sent, a.reply);
    } else {
      EXPECT_TRUE(sent.error().starts_with(a.prefix)) << sent.error();
      EXPECT_FALSE(sent.error().empty());
    }
  }

  // A configuration change while the request is out: the gateway did it, the panel hears that it changed.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The handler changes the configuration before it replies, so the generation has moved on by the
  // time the answer arrives. The flag limits this to the first call: the new session asks for
  // "agents.list" itself while priming, and would otherwise set off one change after another. It
  // is shared because the handler can be called after this function's locals are gone.
  gateway.on_request("agents.list", [this, once](const test_gateway::Request&) {
    if (!once->exchange(true)) {
      client.set_configuration(GatewayWsConfig(gateway.url(), "secret-token", std::nullopt, std::nullopt, false));
    }
    return test_gateway::Reply::ok({{"defaultId", "main"}, {"mainKey", "main"}, {"scope", "per-agent"},
                                    {"agents", Json::array({{{"id", "main"}}})}});
  });
  auto changed = runtime.block_on(client.desktop_request(generation, DesktopMethod::AgentsList, Json::object()));
  EXPECT_EQ(changed.error(), "Desktop Gateway changed; refresh before trying again.");
  // Proves that the request did reach the gateway, so the error comes from the check after the
  // reply and not from the one before it.
  EXPECT_TRUE(once->load());
}

TEST_F(NativeControl, SleepRoutesOnlyForALocalLoopbackGateway) {
  // Without a configuration there is no route.
  EXPECT_FALSE(client.sleep_route());
  struct Case {
    std::string url;
    bool remote;
    bool routed;
  };
  // The host name is matched without regard to case and as a whole, so "localhost.lan" does not
  // pass for "localhost". The port plays no part, and the remote flag rules out even a loopback
  // address.
  const std::vector<Case> cases{
      {"ws://127.0.0.1:18789", false, true},  {"ws://LOCALHOST:18789", false, true},
      {"ws://[::1]:1", false, true},          {"ws://127.0.0.1:18789", true, false},  // a tunnel to a remote one
      {"ws://10.0.0.1:18789", false, false},  {"ws://localhost.lan:1", false, false},
  };
  for (const auto& c : cases) {
    client.set_configuration(GatewayWsConfig(c.url, std::nullopt, std::nullopt, std::nullopt, c.remote));
    auto route = client.sleep_route();
    ASSERT_EQ(route.has_value(), c.routed) << c.url;
    if (route) {
      // The address comes back as it was written; "LOCALHOST" is not turned into lower case.
      EXPECT_EQ(route->url, c.url);
      EXPECT_EQ(route->generation, client.generation());
    }
  }

  // Down and nothing to bring it up: the wait polls until the route changes under it.
  client.set_configuration(GatewayWsConfig("ws://127.0.0.1:9", std::nullopt, std::nullopt, std::nullopt, false));
  // Taken before the waiter starts, so the route is outdated after the change whichever thread
  // gets there first.
  const auto parked = client.sleep_route().value();
  std::expected<void, std::string> ended;
  std::thread waiter([&] { ended = runtime.block_on(client.wait_for_sleep_connection(parked)); });
  // The same address again: the new generation alone makes the parked route a different one.
  client.set_configuration(GatewayWsConfig("ws://127.0.0.1:9", std::nullopt, std::nullopt, std::nullopt, false));
  // `ended` is written by the other thread and may be read only after the join.
  waiter.join();
  EXPECT_EQ(ended.error(), "Gateway sleep route changed; lease will self-expire.");

  // The sleep bridge's demand alone brings the local gateway up, and the wait ends there.
  host->close_window("quickchat");
  client.set_configuration(GatewayWsConfig(gateway.url(), std::nullopt, std::nullopt, std::nullopt, false));
  auto route = client.sleep_route();
  ASSERT_TRUE(route);
  // Raised before `activate`, so the driver finds a demand although no window is open.
  client.raise_sleep_demand();
  client.activate();
  auto up = runtime.block_on(client.wait_for_sleep_connection(*route));
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(client.connection_state(), ConnectionState::Up);
  client.lower_sleep_demand();
  client.lower_sleep_demand();
  // Two lowerings follow a single raise. The unsigned count stops at zero; wrapping around would
  // leave a huge demand that keeps the connection wanted.
  EXPECT_EQ(client.inner()->sleep_demand.load(), 0u);
}

}  // namespace
}  // namespace gateway_ws

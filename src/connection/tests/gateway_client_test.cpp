// The operator client without a gateway: configuration and generations, state publication, guards, the request
// door and the dispatch guard.
#include "connection/gateway_client.hpp"

#include <gtest/gtest.h>
#include <test_support/files.hpp>

#include "connection/tests/connection_host.hpp"

namespace gateway_ws {
namespace {

using testing::RecordingHost;

// Success becomes an empty string, so one string comparison covers both outcomes. This holds
// because the refusals compared here are full sentences and so can't be mistaken for success.
std::string refusal(const std::expected<void, std::string>& result) { return result ? std::string() : result.error(); }

// The final false marks the gateway as local. The demand and dispatch tests build the same kind of
// configuration with true to get a remote one, which changes both results.
GatewayWsConfig local_config(std::string url = "ws://127.0.0.1:18789") {
  return GatewayWsConfig(std::move(url), std::nullopt, std::nullopt, std::nullopt, false);
}

// Member order matters: the host is built from the directory and the runtime's executor, and the
// client from the host. Destruction runs in reverse, so the client goes before everything it leans
// on.
struct ClientFixture : ::testing::Test {
  app_framework::Runtime runtime{2};
  test_support::TempDir dir{"connection-client"};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(dir.path(), runtime.executor());
  GatewayClient client{host};

  // The open window is a source of demand by itself, so each fixture test starts with
  // driver_has_demand() true until the window is closed.
  ClientFixture() { host->open_window("quickchat"); }
  ~ClientFixture() override {
    // The client is shut down first, while the runtime behind its host's executor still runs. This
    // also happens after the test that poisons the lock, so shutdown must cope with that state.
    client.shutdown();
    runtime.shutdown();
  }
};

TEST_F(ClientFixture, SetConfigurationAdvancesTheGenerationAndAlwaysTellsThePage) {
  EXPECT_EQ(client.generation(), 0u);
  // Each call adds one to the generation, even when it takes the configuration away: 0 at
  // construction, 1 with the local address, 2 with nullopt.
  client.set_configuration(local_config());
  EXPECT_EQ(client.generation(), 1u);
  client.set_configuration(std::nullopt);
  EXPECT_EQ(client.generation(), 2u);

  // The state stays "down" throughout, yet every change reaches the page with its new generation.
  auto states = host->emitted(kGatewayStateEvent);
  ASSERT_FALSE(states.empty());
  // Comparing the dumped text also pins the member order, state first, and the fact that an absent
  // notice, accent or canvas address is left out instead of written as null.
  EXPECT_EQ(states.back().payload.dump(), R"({"state":"down","gatewayGeneration":2})");
  bool saw_first = false;
  // The generation 1 event is searched for and not indexed, so the test doesn't depend on how many
  // events the two changes produce.
  for (const auto& e : states) saw_first = saw_first || e.payload["gatewayGeneration"] == 1;
  EXPECT_TRUE(saw_first);
  // The main-thread refresh is posted for every recorded state, event or not.
  EXPECT_GE(host->posts(), 2u);
}

TEST_F(ClientFixture, StateUpdatesForAnOlderGenerationLeaveNoTrace) {
  client.set_configuration(local_config());
  // Both baselines are taken after set_configuration, which itself emits and posts. Taken earlier,
  // they would differ from the later counts for a reason unrelated to the stale update.
  const auto before = host->emitted().size();
  const auto posts = host->posts();
  // Generation 0 was current until the configuration above moved the client to 1. The update
  // differs in both state and notice, so only the generation check can keep it from being
  // recorded, emitted or posted.
  client.set_connection_state_for_generation(ConnectionState::PairingRequired, "old", 0);
  EXPECT_EQ(client.connection_state(), ConnectionState::Down);
  EXPECT_EQ(host->emitted().size(), before);
  EXPECT_EQ(host->posts(), posts);
}

TEST_F(ClientFixture, AnEventGoesOutOnlyWhenTheStateOrTheNoticeChanges) {
  client.set_configuration(local_config());
  const auto generation = client.generation();
  const auto count = [&] { return host->emitted(kGatewayStateEvent).size(); };
  const auto start = count();
  // Down with no notice is already the recorded pair, so the count stays at start.
  client.set_connection_state_for_generation(ConnectionState::Down, std::nullopt, generation);
  EXPECT_EQ(count(), start);
  // The state is still Down, but a notice appears where there was none, and that alone is enough
  // for one more event.
  client.set_connection_state_for_generation(ConnectionState::Down, "Gateway connection paused — reopen Quick Chat to retry",
                                             generation);
  EXPECT_EQ(count(), start + 1);
  EXPECT_EQ(host->emitted(kGatewayStateEvent).back().payload.dump(),
            R"({"state":"down","gatewayGeneration":1,"notice":"Gateway connection paused — reopen Quick Chat to retry"})");
  // A state update replaces the notice as well as the state. Passing nullopt here clears the
  // paused notice, which is why the state event below carries only the state and the generation.
  client.set_connection_state_for_generation(ConnectionState::Up, std::nullopt, generation);
  EXPECT_EQ(count(), start + 2);
  EXPECT_EQ(client.state_event().json().dump(), R"({"state":"up","gatewayGeneration":1})");
}

TEST_F(ClientFixture, LeavingUpDropsTheAccentCanvasAgentsAndNativeControlBeforeTheEvent) {
  client.set_configuration(local_config());
  const auto generation = client.generation();
  client.set_connection_state_for_generation(ConnectionState::Up, std::nullopt, generation);
  client.set_canvas_surface_url(generation, "http://127.0.0.1:18789/__canvas__/");
  // The result tells whether the stored accent changed, not whether the call was valid: the first
  // call returns true, the identical second one false. The mixed case is kept as given, as the
  // event text below shows.
  EXPECT_TRUE(client.set_user_accent(generation, "#A1b2C3"));
  EXPECT_FALSE(client.set_user_accent(generation, "#A1b2C3"));
  ASSERT_TRUE(client.cache_agents(generation, AgentsListResult{"main", "main", "per-agent", {}}));
  // The native control session is planted straight into the guarded state, because no hello has
  // been handled here that could supply one.
  ASSERT_TRUE(client.with_config_state(generation, [](ConfigState& state) {
    state.native_control = NativeControlSession{GatewayAuth(GatewayAuth::Token{"secret"}), {"operator.read"}};
  }));
  EXPECT_EQ(client.state_event().json().dump(),
            R"({"state":"up","gatewayGeneration":1,"canvasSurfaceUrl":"http://127.0.0.1:18789/__canvas__/","accent":"#A1b2C3"})");

  client.set_connection_state_for_generation(ConnectionState::Down, std::nullopt, generation);
  // The emitted payload itself is checked, not just the client afterwards. Were the canvas address
  // and accent cleared after the event was built, they would still show in this text.
  EXPECT_EQ(host->emitted(kGatewayStateEvent).back().payload.dump(), R"({"state":"down","gatewayGeneration":1})");
  EXPECT_FALSE(client.cached_agents());
  EXPECT_FALSE(client.native_control_session());
  // Unlike the state event, which omits a missing canvas address, the canvas state spells it out
  // as null.
  EXPECT_EQ(client.canvas_surface_state().json().dump(), R"({"gatewayGeneration":1,"canvasSurfaceUrl":null})");
}

// This test builds its own runtime, host and client, because the clock has to be in the timings
// handed to the client's constructor and the fixture's client uses the defaults.
TEST(AgentsCache, IsStampedWithTheInjectedClockForACurrentGenerationOnly) {
  app_framework::Runtime runtime{1};
  test_support::TempDir dir{"connection-cache"};
  auto host = std::make_shared<RecordingHost>(dir.path(), runtime.executor());
  ConnectionTimings timings;
  // A fixed instant allows an exact comparison with the cache's fetched time; with the real clock
  // only a range could be checked.
  const auto stamp = Clock::time_point(std::chrono::hours(5));
  timings.now = [stamp] { return stamp; };
  GatewayClient client(host, timings);
  client.set_configuration(local_config());
  ASSERT_TRUE(client.cache_agents(1, AgentsListResult{"main", "main", "per-agent", {}}));
  ASSERT_TRUE(client.cached_agents());
  EXPECT_EQ(client.cached_agents()->fetched, stamp);
  EXPECT_EQ(client.cached_agents()->generation, 1u);
  // The client is at generation 1, so a result for generation 0 is refused. The default id is read
  // afterwards to show that the refused "other" didn't overwrite the cached "main".
  EXPECT_EQ(refusal(client.cache_agents(0, AgentsListResult{"other", "main", "per-agent", {}})),
            "Gateway changed during the Quick Chat request.");
  EXPECT_EQ(client.cached_agents()->result.default_id, "main");
  client.shutdown();
  runtime.shutdown();
}

TEST_F(ClientFixture, GuardsRefuseAStaleGenerationAndAPoisonedLock) {
  client.set_configuration(local_config());
  const auto pinned = client.generation();
  int ran = 0;
  EXPECT_TRUE(client.with_generation(pinned, [&] { ++ran; }));
  client.set_configuration(local_config());  // the same address still counts as a change
  // The guard compares generations before it runs the step, so ran stays at 1. A caller can rely
  // on a refused step having had no side effects.
  auto stale = client.with_generation(pinned, [&] { ++ran; });
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Gateway changed during the Quick Chat request.");
  EXPECT_EQ(ran, 1);

  // A step's own sentence passes through unchanged.
  auto own = client.with_generation(client.generation(),
                                    []() -> std::expected<int, std::string> { return std::unexpected("mine"); });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "mine");

  // A step that throws poisons the lock for every later guard.
  EXPECT_THROW((void)client.with_config_state(client.generation(), [](ConfigState&) { throw std::runtime_error("x"); }),
               std::runtime_error);
  auto after = client.with_generation(client.generation(), [] {});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Gateway configuration is unavailable.");
}

TEST_F(ClientFixture, CanvasGuardWantsUpAndTheSameAddress) {
  client.set_configuration(local_config());
  const auto generation = client.generation();
  const std::string url = "http://127.0.0.1:18789/__canvas__/a";
  client.set_canvas_surface_url(generation, url);
  // Generation and address both match here, so the refusal comes from the state, which is still
  // Down.
  auto not_up = client.with_canvas_surface(generation, url, [] { return 1; });
  ASSERT_FALSE(not_up);
  EXPECT_EQ(not_up.error(), "Gateway Canvas owner or capability changed.");
  client.set_connection_state_for_generation(ConnectionState::Up, std::nullopt, generation);
  // The address is set again after going Up, so the acceptance below doesn't depend on what the
  // state change did to the earlier value.
  client.set_canvas_surface_url(generation, url);
  // The fallback 0 differs from the step's 7, so a refusal can't pass as a result. The next line
  // adds one character to the address, which is enough to be refused.
  EXPECT_EQ(client.with_canvas_surface(generation, url, [] { return 7; }).value_or(0), 7);
  EXPECT_FALSE(client.with_canvas_surface(generation, url + "x", [] { return 7; }));
  // A stale generation cannot set the address.
  client.set_canvas_surface_url(generation - 1, "http://elsewhere/");
  EXPECT_EQ(client.canvas_surface_state().canvas_surface_url, url);
}

TEST_F(ClientFixture, RequestsAreRefusedAtTheDoorUnlessUp) {
  client.set_configuration(local_config());
  // The state is Down after a new configuration, and the request completes with an error instead
  // of waiting for a connection; otherwise block_on would not return.
  auto refused = runtime.block_on(client.request<nlohmann::json>(GatewayRequest(AgentsListRequest{})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Gateway unreachable — retrying");

  // Up, but no driver was ever started.
  client.set_connection_state_for_generation(ConnectionState::Up, std::nullopt, client.generation());
  auto no_driver = runtime.block_on(client.request<nlohmann::json>(GatewayRequest(AgentsListRequest{})));
  ASSERT_FALSE(no_driver);
  EXPECT_EQ(no_driver.error(), "Gateway unreachable — retrying");
}

// Each source of demand is removed before the next is tried, so every true below has exactly one
// cause. Leaving the window open would make all the later checks pass by themselves.
TEST_F(ClientFixture, DemandComesFromTheWindowThePanelARemoteGatewayOrSleep) {
  EXPECT_TRUE(client.driver_has_demand());
  host->close_window("quickchat");
  EXPECT_FALSE(client.driver_has_demand());
  client.set_desktop_demand(true);
  EXPECT_TRUE(client.driver_has_demand());
  client.set_desktop_demand(false);
  client.set_configuration(GatewayWsConfig("wss://gw.example:443", std::nullopt, std::nullopt, std::nullopt, true));
  EXPECT_TRUE(client.driver_has_demand());
  // Replacing the remote configuration with a local one ends its demand at once: the answer
  // follows the current configuration and isn't remembered.
  client.set_configuration(local_config());
  EXPECT_FALSE(client.driver_has_demand());
  client.raise_sleep_demand();
  EXPECT_TRUE(client.driver_has_demand());
  client.lower_sleep_demand();
  client.lower_sleep_demand();  // never below zero
  EXPECT_FALSE(client.driver_has_demand());
}

// A Resume before the driver exists has nowhere to go: no driver task starts, nothing is published, and no channel
// appears for requests to queue in.
TEST_F(ClientFixture, ResumeBeforeActivateStartsAndQueuesNothing) {
  client.set_configuration(local_config());
  const auto published = host->emitted().size();
  client.resume_reconnect();
  EXPECT_EQ(client.running_tasks(), 0);
  EXPECT_EQ(host->emitted().size(), published);
  EXPECT_EQ(client.connection_state(), ConnectionState::Down);

  // Up is set by hand to get the request past the state check. The refusal then shows that the
  // resume left no channel behind.
  client.set_connection_state_for_generation(ConnectionState::Up, std::nullopt, client.generation());
  auto request = runtime.block_on(client.request<nlohmann::json>(GatewayRequest(AgentsListRequest{})));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "Gateway unreachable — retrying");
}

TEST_F(ClientFixture, TheDispatchGuardChecksRouteGenerationsAndDeadline) {
  // One reading of the clock serves all the cases. The expired deadline lies a millisecond before
  // it and so has passed by the time of any check, while 30 seconds leaves ample room for the
  // others.
  const auto now = Clock::now();
  const auto later = now + std::chrono::seconds(30);
  int enqueued = 0;
  const auto check = [&](const DispatchGuardData& data) {
    // The callback stands in for the enqueue step and must run exactly once on acceptance and not
    // at all on refusal.
    return validate_request_dispatch(client, data, [&] { ++enqueued; });
  };
  // Without a configuration the client's generation is 0, so both zeros match and the deadline is
  // ahead. The refusal is therefore about the missing route alone.
  auto none = check({std::nullopt, later, 0, 0});
  EXPECT_EQ(refusal(none), "Gateway route changed before dispatch; refresh before trying again.");

  client.set_configuration(local_config("ws://127.0.0.1:18789"));  // generation 1
  struct Case {
    const char* name;
    DispatchGuardData data;
    const char* refusal;  // empty: accepted
  };
  const GatewaySleepRoute route{"ws://127.0.0.1:18789", 1};
  // The two numbers after the deadline are the request's and the session's generation, and both
  // must equal the client's 1. The last row has stale numbers as well as a stale route, yet gets
  // the sleep route sentence: where a sleep route is given, its mismatch is told before the
  // general owner refusal.
  const Case cases[] = {
      {"current", {std::nullopt, later, 1, 1}, ""},
      {"request from an older configuration", {std::nullopt, later, 0, 0}, "Gateway request owner changed or recovery deadline expired."},
      {"session of another generation", {std::nullopt, later, 1, 2}, "Gateway request owner changed or recovery deadline expired."},
      {"deadline passed", {std::nullopt, now - std::chrono::milliseconds(1), 1, 1}, "Gateway request owner changed or recovery deadline expired."},
      {"sleep route current", {route, later, 1, 1}, ""},
      {"sleep route elsewhere", {GatewaySleepRoute{"ws://127.0.0.1:1", 1}, later, 1, 1}, "Gateway sleep route changed; lease will self-expire."},
      {"sleep route stale", {GatewaySleepRoute{"ws://127.0.0.1:18789", 0}, later, 0, 0}, "Gateway sleep route changed; lease will self-expire."},
  };
  for (const auto& c : cases) {
    enqueued = 0;
    auto result = check(c.data);
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(result) << c.name;
      EXPECT_EQ(enqueued, 1) << c.name;
    } else {
      EXPECT_EQ(refusal(result), c.refusal) << c.name;
      EXPECT_EQ(enqueued, 0) << c.name;
    }
  }
  // A remote configuration never carries a sleep route, even with matching generations.
  client.set_configuration(GatewayWsConfig("ws://127.0.0.1:18789", std::nullopt, std::nullopt, std::nullopt, true));
  EXPECT_EQ(refusal(check({GatewaySleepRoute{"ws://127.0.0.1:18789", 2}, later, 2, 2})),
            "Gateway sleep route changed; lease will self-expire.");
}

TEST(LoopbackWsUrl, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"ws://LOCALHOST:18789", true},       {"wss://127.2.3.4/", true},
      {"ws://[::1]:18789", true},           {"ws://[::ffff:127.0.0.1]:1", false},
      {"http://127.0.0.1:18789", false},    {"ws://localhost.example:1", false},
      {"ws://10.0.0.1:1", false},           {"not a url", false},
      {"ws://127.1:1", true},               {"ws://0x7f000001/", true},   // IPv4 forms are normalised first
      {"wss://[0:0:0:0:0:0:0:1]", true},    {"ws://[::2]:1", false},
      {"ws://127.0.0.1.example:1", false},  {"ws:///nohost", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_ws_url(url), loopback) << url;
}

// The accent in prefs is tried before seamColor, and an unusable value falls through instead of
// ending the search: "#abc12" has five digits, so "#000000" is taken. A usable value is a # and
// six hexadecimal digits, returned with its case unchanged.
TEST(GatewayUserAccent, FirstUsablePlaceWins) {
  const auto accent = [](const char* text) { return gateway_user_accent(nlohmann::json::parse(text)); };
  EXPECT_EQ(accent(R"({"config":{"ui":{"prefs":{"accent":"#aBc123"},"seamColor":"#000000"}}})"), "#aBc123");
  EXPECT_EQ(accent(R"({"config":{"ui":{"prefs":{"accent":"#abc12"},"seamColor":"#000000"}}})"), "#000000");
  // This text has the right length, seven characters, but no leading #; the next one has the # but
  // ends in g, which isn't a hexadecimal digit.
  EXPECT_EQ(accent(R"({"config":{"ui":{"prefs":{"accent":"abc1234"}}}})"), std::nullopt);
  EXPECT_EQ(accent(R"({"config":{"ui":{"prefs":{"accent":"#abcdeg"}}}})"), std::nullopt);
  // A value of the wrong JSON type, like a missing ui object, gives no accent and raises no error.
  EXPECT_EQ(accent(R"({"config":{"ui":{"prefs":{"accent":7}}}})"), std::nullopt);
  EXPECT_EQ(accent(R"({"config":{}})"), std::nullopt);
}

// The parameters hold only what goes to the gateway: generations, deadlines and sleep routes are
// part of the requests but don't appear in the text. Missing optional values such as agentId and
// offset are left out, not sent as null. Keys come out sorted even for the desktop request, whose
// b is given before a.
TEST(RequestParams, KindsBuildTheirMethodAndSortedParams) {
  const auto deadline = Clock::now();
  struct Case {
    GatewayRequest request;
    const char* method;
    const char* params;
  };
  const Case cases[] = {
      {AgentsListRequest{}, "agents.list", "{}"},
      {ChatSendRequest{{"agent:main:main", "hi", "key-1", std::nullopt}, 1}, "chat.send",
       R"({"idempotencyKey":"key-1","message":"hi","sessionKey":"agent:main:main"})"},
      {ChatSendRequest{{"global", "hi", "key-1", "a1"}, 1}, "chat.send",
       R"({"agentId":"a1","idempotencyKey":"key-1","message":"hi","sessionKey":"global"})"},
      {PluginSurfaceRequest{"http://x/c", 1}, "plugin.surface.refresh", R"({"observedUrl":"http://x/c","surface":"canvas"})"},
      {ChatHistoryRequest{std::nullopt, "global", std::nullopt, deadline, 1}, "chat.history",
       R"({"limit":200,"maxBytes":262144,"maxChars":65536,"sessionKey":"global"})"},
      {ChatHistoryRequest{5, "global", "a1", deadline, 1}, "chat.history",
       R"({"agentId":"a1","limit":200,"maxBytes":262144,"maxChars":65536,"offset":5,"sessionKey":"global"})"},
      {SuspendPrepareRequest{"r1", {"ws://127.0.0.1:1", 1}}, "gateway.suspend.prepare", R"({"requestId":"r1"})"},
      {SuspendResumeRequest{"s1", {"ws://127.0.0.1:1", 1}}, "gateway.suspend.resume", R"({"suspensionId":"s1"})"},
      {DesktopRequest{DesktopMethod::SessionsCreate, nlohmann::json{{"b", 1}, {"a", 2}}, 1}, "sessions.create",
       R"({"a":2,"b":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(method_name(c.request), c.method);
    EXPECT_EQ(request_params(c.request).value().dump(), c.params) << c.method;
  }
  // The byte 0xff can't occur in UTF-8, so the message can't be written as JSON. The failure must
  // come back as an error naming the method, not as an exception; only the prefix is compared,
  // since the rest is the encoder's detail.
  auto broken = request_params(ChatSendRequest{{"global", "\xff", "k", std::nullopt}, 1});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Could not encode chat.send: "));
}

TEST(NativeControlSessionFromHello, KeepsOrReplacesTheCredential) {
  // One hello is changed step by step through this test, so each block builds on the fields the
  // previous ones left set.
  ValidatedHello hello;
  hello.granted_scopes = std::vector<std::string>{"operator.read"};
  // The same method, or none named: the connect credential is kept.
  hello.auth_method = "password";
  auto kept = NativeControlSession::from_hello(GatewayAuth(GatewayAuth::Password{"pw"}), hello);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->legacy_auth().dump(), R"({"password":"pw"})");
  // Another method: the issued device token takes its place; without one there is no session.
  hello.auth_method = "device-token";
  // The connect credential is a plain token while the hello names device-token, and no device
  // token has been issued yet.
  EXPECT_FALSE(NativeControlSession::from_hello(GatewayAuth(GatewayAuth::Token{"t"}), hello));
  // The spaces show that the issued token is trimmed before use: the session holds "issued". The
  // empty legacy_auth below shows that a device token isn't written out there, unlike the password
  // above.
  hello.device_token = "  issued  ";
  auto replaced = NativeControlSession::from_hello(GatewayAuth(GatewayAuth::Token{"t"}), hello);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->credential.kind(), CredentialKind::DeviceToken);
  EXPECT_EQ(replaced->credential.text(), "issued");
  EXPECT_EQ(replaced->legacy_auth().dump(), "{}");
  // No scopes granted: no session.
  hello.granted_scopes.reset();
  EXPECT_FALSE(NativeControlSession::from_hello(GatewayAuth(GatewayAuth::Token{"t"}), hello));
}

}  // namespace
}  // namespace gateway_ws

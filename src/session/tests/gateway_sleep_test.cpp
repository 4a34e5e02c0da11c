// The sleep cycle controller with recording hooks (no clock: the sleep hook only records), and the desktop's
// prepare and resume hooks against the loopback test gateway.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <test_gateway/test_gateway.hpp>
#include <test_support/files.hpp>

#include "connection/tests/connection_host.hpp"
#include "session/gateway_sleep.hpp"

namespace gateway_sleep {
namespace {

using namespace std::chrono_literals;
using PrepareResult = std::expected<std::optional<std::string>, std::string>;
using ResumeResult = std::expected<void, std::string>;

// Both routes have the same address and differ only in generation, 4 against 5, so a case that
// moves from one to the other shows that the generation alone makes a route count as changed.
const GatewaySleepRoute kRoute{"ws://127.0.0.1:18789", 4};
const GatewaySleepRoute kNextGeneration{"ws://127.0.0.1:18789", 5};

// Everything the controller asked of its hooks, in order.
struct Recorder {
  // Needs at least one entry before the controller runs, since the route hook reads the front
  // without checking. An entry of nullopt means there is no local route at that moment.
  std::deque<std::optional<GatewaySleepRoute>> routes;  // answered in turn; the last one repeats
  // Unlike routes, each prepare call uses up one entry and the last does not repeat, so a case
  // must script as many answers as the controller will ask for. The same holds for resumes.
  std::deque<PrepareResult> prepares;
  std::deque<ResumeResult> resumes;
  // Prepare, resume, reconnect and pause share one list so that a case checks their order against
  // each other. Route queries leave no entry here; they show only through the answers they use up.
  std::vector<std::string> calls;
  std::vector<std::string> log;

  // The hooks capture this recorder by address, so it must stay in place and outlive the
  // controller and every operation started from it.
  GatewaySleepCycleController controller() {
    return GatewaySleepCycleController::create(
        "linux-sleep-id",
        [this](std::string id, GatewaySleepRoute route) -> base::Awaitable<PrepareResult> {
          calls.push_back("prepare " + id + " " + route.url + "#" + std::to_string(route.generation));
          PrepareResult r = prepares.front();
          prepares.pop_front();
          co_return r;
        },
        [this](std::string id, GatewaySleepRoute route) -> base::Awaitable<ResumeResult> {
          calls.push_back("resume " + id + " #" + std::to_string(route.generation));
          ResumeResult r = resumes.front();
          resumes.pop_front();
          co_return r;
        },
        [this]() -> base::Awaitable<void> {
          calls.push_back("reconnect");
          co_return;
        },
        [this]() {
          auto r = routes.front();
          // With {kRoute, kNextGeneration} the first query answers generation 4 and every later
          // one 5. Keeping the last entry lets a single-entry script stand for a route that never
          // changes, however often the controller asks.
          if (routes.size() > 1) routes.pop_front();
          return r;
        },
        [this](std::chrono::milliseconds delay) -> base::Awaitable<void> {
          // Returns at once after noting the delay, so the retry cases check the spacing of
          // attempts without spending that time.
          calls.push_back("pause " + std::to_string(delay.count()));
          co_return;
        },
        [this](const std::string& line) { log.push_back(line); });
  }
};

// Runs one operation to its end on the calling thread: the context returns from run() once no work
// is left, and the recorder's hooks never wait on anything outside it. Nothing is handed back, so
// callers judge the outcome by the recorder and by held().
void run(base::Awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), boost::asio::detached);
  io.run();
}

const std::string kDropped = "dropping gateway sleep lease: route/mode changed across sleep; lease will self-expire";

// The routes are the answers given before and then after preparation; held is the lease id
// expected afterwards, nullopt when none may be kept.
struct SleepCase {
  const char* name;
  std::deque<std::optional<GatewaySleepRoute>> routes;
  std::deque<PrepareResult> prepares;
  std::vector<std::string> calls;
  std::vector<std::string> log;
  std::optional<std::string> held;
};

TEST(GatewaySleepCycle, BeforeSleepKeepsALeaseOnlyForAnUnchangedRoute) {
  // In the generation case the first query gives 4, the gateway grants s-2, and the second query
  // gives 5: the granted lease is dropped, so held is empty although preparation succeeded. A
  // granted lease with one scripted route is kept because the repeated answer matches the first.
  const std::vector<SleepCase> cases = {
      {"no route: nothing asked, nothing logged", {std::nullopt}, {}, {}, {}, std::nullopt},
      {"granted", {kRoute}, {std::optional<std::string>(" s-1 ")}, {"prepare linux-sleep-id ws://127.0.0.1:18789#4"}, {},
       " s-1 "},
      {"failed", {kRoute}, {std::unexpected(std::string("Gateway unreachable — retrying"))},
       {"prepare linux-sleep-id ws://127.0.0.1:18789#4"},
       {"gateway sleep preparation failed: Gateway unreachable — retrying"}, std::nullopt},
      {"busy", {kRoute}, {std::optional<std::string>()}, {"prepare linux-sleep-id ws://127.0.0.1:18789#4"},
       {"gateway sleep preparation skipped because the gateway is busy"}, std::nullopt},
      {"generation advanced while preparing", {kRoute, kNextGeneration}, {std::optional<std::string>("s-2")},
       {"prepare linux-sleep-id ws://127.0.0.1:18789#4"}, {kDropped}, std::nullopt},
      {"switched to a remote gateway while preparing", {kRoute, std::nullopt}, {std::optional<std::string>("s-3")},
       {"prepare linux-sleep-id ws://127.0.0.1:18789#4"}, {kDropped}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.routes = c.routes;
    r.prepares = c.prepares;
    auto controller = r.controller();
    run(controller.will_sleep());
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(r.log, c.log);
    auto held = controller.held();
    // Compares the id exactly as the gateway gave it; the granted case uses " s-1 " to show that
    // the surrounding spaces survive.
    EXPECT_EQ(held ? std::optional<std::string>(held->suspension_id) : std::nullopt, c.held);
  }
}

// When lease is set, a sleep runs first to obtain one, and routes and resumes then describe the
// wake alone.
struct WakeCase {
  const char* name;
  bool lease;
  std::deque<std::optional<GatewaySleepRoute>> routes;
  std::deque<ResumeResult> resumes;
  std::vector<std::string> calls;
  std::vector<std::string> log;
};

TEST(GatewaySleepCycle, AfterWakeResumesWithThreeAttemptsTwoSecondsApart) {
  const ResumeResult failed = std::unexpected(std::string("Gateway sleep resume timed out."));
  // Three attempts have only two pauses between them, so giving up follows the third failure
  // directly. In the last case the third route answer is generation 5: after one failed resume and
  // one pause the lease is dropped, and no second resume is scripted because none may be sent.
  const std::vector<WakeCase> cases = {
      {"no route and no lease: nothing at all", false, {std::nullopt}, {}, {}, {}},
      {"local route and no lease: reconnect only", false, {kRoute}, {}, {"reconnect"}, {}},
      {"route gone during sleep: the lease is dropped without reconnecting", true, {std::nullopt}, {}, {}, {kDropped}},
      {"resumed at once", true, {kRoute}, {ResumeResult()}, {"reconnect", "resume s-1 #4"}, {}},
      {"two failures then success", true, {kRoute}, {failed, failed, ResumeResult()},
       {"reconnect", "resume s-1 #4", "pause 2000", "resume s-1 #4", "pause 2000", "resume s-1 #4"},
       {"gateway wake resume attempt 1 failed: Gateway sleep resume timed out.",
        "gateway wake resume attempt 2 failed: Gateway sleep resume timed out."}},
      {"three failures give up", true, {kRoute}, {failed, failed, failed},
       {"reconnect", "resume s-1 #4", "pause 2000", "resume s-1 #4", "pause 2000", "resume s-1 #4"},
       {"gateway wake resume attempt 1 failed: Gateway sleep resume timed out.",
        "gateway wake resume attempt 2 failed: Gateway sleep resume timed out.",
        "gateway wake resume attempt 3 failed: Gateway sleep resume timed out.",
        "giving up on gateway wake resume; lease will self-expire"}},
      {"generation changes between attempts", true, {kRoute, kRoute, kNextGeneration}, {failed},
       {"reconnect", "resume s-1 #4", "pause 2000"},
       {"gateway wake resume attempt 1 failed: Gateway sleep resume timed out.", kDropped}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    // The sleep needs the same route before and after preparation, or it would keep no lease for
    // the wake to resume.
    r.routes = c.lease ? std::deque<std::optional<GatewaySleepRoute>>{kRoute, kRoute} : c.routes;
    r.prepares = {std::optional<std::string>("s-1")};
    r.resumes = c.resumes;
    auto controller = r.controller();
    if (c.lease) {
      run(controller.will_sleep());
      // Leaves only the wake's calls to compare. The log needs no clearing, since a granted
      // preparation writes nothing.
      r.calls.clear();
      // Set only after the sleep, which uses up route answers of its own; the wake then starts at
      // the first entry of its script.
      r.routes = c.routes;
    }
    // A coroutine behind an asio awaitable does not start until it is awaited or spawned, so an
    // empty held() before run() shows that the call itself took the lease.
    auto wake = controller.did_wake();
    EXPECT_FALSE(controller.held().has_value()) << "the lease is taken before the wake operation runs";
    run(std::move(wake));
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(r.log, c.log);
  }
}

TEST(GatewaySleepCycle, ASecondSleepReplacesTheLeaseAndOnlyItIsResumed) {
  Recorder r;
  r.routes = {kRoute};
  r.prepares = {std::optional<std::string>("first"), std::optional<std::string>("second")};
  // One answer is enough because the first lease is never resumed; it is replaced without a log
  // line.
  r.resumes = {ResumeResult()};
  auto controller = r.controller();
  run(controller.will_sleep());
  run(controller.will_sleep());
  run(controller.did_wake());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"prepare linux-sleep-id ws://127.0.0.1:18789#4",
                                               "prepare linux-sleep-id ws://127.0.0.1:18789#4", "reconnect",
                                               "resume second #4"}));
  EXPECT_TRUE(r.log.empty());
}

// ---- the desktop hooks against the test gateway ----

// A step that must succeed is given far more than the product's 3 s: the first one includes the cold connect, and
// on a loaded machine connect and answer together can take longer than that.
constexpr std::chrono::milliseconds kPatientStep = 30s;

class DesktopHooks : public ::testing::Test {
 protected:
  // Short polls and backoff keep the client's waits small next to the time limits of the steps
  // under test.
  DesktopHooks() {
    gateway_ws::ConnectionTimings t;
    t.idle_poll = 20ms;
    t.backoff_second = 10ms;
    t.serve_poll = 20ms;
    client.emplace(host, t);
  }
  ~DesktopHooks() override {
    client->shutdown();
    // The client's tasks end on the runtime's threads, so they get up to 2000 × 5 ms, about 10 s,
    // to finish before the runtime stops. The bound keeps a stuck task from hanging the test run
    // here.
    for (int i = 0; i < 2000 && client->running_tasks() > 0; ++i) std::this_thread::sleep_for(5ms);
    runtime.shutdown();
  }

  void connect(std::string url) {
    client->set_configuration(gateway_ws::GatewayWsConfig(std::move(url), std::nullopt, std::nullopt, std::nullopt, false));
    // Without a demand nothing wants the connection, so this stands in for the unit that a sleep
    // cycle would hold. It is not lowered again; the fixture's shutdown ends it.
    client->raise_sleep_demand();
    client->activate();
  }

  template <class T>
  T block(base::Awaitable<T> op) {
    return runtime.block_on(std::move(op));
  }

  // Declared before the host, whose initializer takes this runtime's executor and the directory's
  // path; members are destroyed in reverse, so the client and host go first.
  app_framework::Runtime runtime{2};
  test_gateway::TestGateway gateway;
  test_support::TempDir dir{"session-sleep-hooks"};
  std::shared_ptr<gateway_ws::testing::RecordingHost> host =
      std::make_shared<gateway_ws::testing::RecordingHost>(dir.path(), runtime.executor());
  std::optional<gateway_ws::GatewayClient> client;
};

TEST_F(DesktopHooks, PrepareReadsOnlyAReadyReplyWithAVisibleId) {
  struct Case {
    const char* name;
    test_gateway::Reply reply;
    PrepareResult expected;
  };
  // A reply that is not a usable grant comes back as a successful result holding no id, not as an
  // error; the controller reports the first as busy and the second as failed. The no-break and
  // ideographic spaces show that blankness is judged beyond ASCII whitespace.
  const std::vector<Case> cases = {
      {"ready with an id, kept untrimmed", test_gateway::Reply::ok({{"status", "ready"}, {"suspensionId", " s-9 "}}),
       std::optional<std::string>(" s-9 ")},
      {"status differs in letter case", test_gateway::Reply::ok({{"status", "Ready"}, {"suspensionId", "s-9"}}),
       std::optional<std::string>()},
      {"blank id", test_gateway::Reply::ok({{"status", "ready"}, {"suspensionId", " \t"}}), std::optional<std::string>()},
      {"id of no-break and ideographic spaces",
       test_gateway::Reply::ok({{"status", "ready"}, {"suspensionId", "\u00a0\u3000\u00a0"}}),
       std::optional<std::string>()},
      {"no id", test_gateway::Reply::ok({{"status", "ready"}}), std::optional<std::string>()},
      {"busy", test_gateway::Reply::ok({{"status", "busy"}}), std::optional<std::string>()},
  };
  connect(gateway.url());
  auto route = client->sleep_route();
  ASSERT_TRUE(route.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.reply("gateway.suspend.prepare", c.reply);
    EXPECT_EQ(block(suspend_prepare(*client, "linux-sleep-x", *route, kPatientStep)), c.expected);
  }
  auto sent = gateway.requests("gateway.suspend.prepare");
  // Exactly one request per case also shows that the hook does not ask again after an unusable
  // reply.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent.front().params, (test_gateway::Json{{"requestId", "linux-sleep-x"}}));
}

TEST_F(DesktopHooks, ResumeSendsTheIdAndFailuresComeBackAsSentences) {
  connect(gateway.url());
  auto route = client->sleep_route();
  ASSERT_TRUE(route.has_value());
  // No reply is set for resume, so this relies on the test gateway's built-in answer being a
  // success.
  EXPECT_EQ(block(suspend_resume(*client, "s-1", *route, kPatientStep)), ResumeResult());
  auto sent = gateway.requests("gateway.suspend.resume");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].params, (test_gateway::Json{{"suspensionId", "s-1"}}));

  // A route of another generation is refused before anything is sent.
  GatewaySleepRoute stale = *route;
  stale.generation += 1;
  EXPECT_EQ(block(suspend_resume(*client, "s-1", stale, kPatientStep)),
            ResumeResult(std::unexpected(std::string("Gateway sleep route changed; lease will self-expire."))));
  // Still the single request from the successful resume, so the stale route was turned away on
  // this side.
  EXPECT_EQ(gateway.requests("gateway.suspend.resume").size(), 1u);

  // A gateway that never answers is given up after the product's own bound.
  gateway.reply("gateway.suspend.prepare", test_gateway::Reply::silence());
  // The time limit is left out so that the default applies. The resume above has already brought
  // the connection up, so the wait covers the missing answer and not a connect.
  EXPECT_EQ(block(suspend_prepare(*client, "linux-sleep-x", *route)),
            PrepareResult(std::unexpected(std::string("Gateway sleep preparation timed out."))));
}

}  // namespace
}  // namespace gateway_sleep

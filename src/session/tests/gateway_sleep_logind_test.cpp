// The logind sleep listener on a private system bus, with a fake logind that owns the real name and hands out real
// delay-lock descriptors (the write ends of pipes, so the test sees each lock's release as a hang-up), and the
// local gateway played by the loopback test gateway.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <test_gateway/test_gateway.hpp>
#include <test_support/files.hpp>

#include "connection/tests/connection_host.hpp"
#include "fake_bus.hpp"
#include "session/gateway_sleep_logind.hpp"
#include "session/tests/private_bus.hpp"

namespace gateway_sleep_logind {
namespace {

using namespace std::chrono_literals;
using gateway_sleep::GatewaySleepCycleController;
using gateway_sleep::GatewaySleepRoute;
using platform_test::FakeBusService;
using session_test::eventually;
using session_test::PrivateBus;

constexpr auto kWait = 20s;

const char* kLogindXml = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/></method>
  <signal name="PrepareForSleep"><arg type="b"/></signal></interface></node>)";

class FakeLogind {
 public:
  // `refuse` answers the Nth Inhibit (from 1) with an error.
  explicit FakeLogind(std::vector<int> refuse = {}) : refuse_(std::move(refuse)) {
    service_ = std::make_unique<FakeBusService>(
        "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
        [this](const std::string&, const std::string& method, GVariant* parameters, std::string& error) -> GVariant* {
          std::lock_guard lock(mutex_);
          gchar* printed = g_variant_print(parameters, FALSE);
          calls_.push_back(method + printed);
          g_free(printed);
          const int n = static_cast<int>(calls_.size());
          if (std::find(refuse_.begin(), refuse_.end(), n) != refuse_.end()) {
            error = "Inhibit refused by policy";
            return nullptr;
          }
          int ends[2];
          if (pipe2(ends, O_CLOEXEC) != 0) {
            error = "no pipe";
            return nullptr;
          }
          GUnixFDList* fds = g_unix_fd_list_new();
          g_unix_fd_list_append(fds, ends[1], nullptr);
          close(ends[1]);
          locks_.push_back(ends[0]);
          service_->attach_fds(fds);
          return g_variant_new("(h)", 0);
        },
        FakeBusService::PropertyGetter(), G_BUS_TYPE_SYSTEM);
  }
  ~FakeLogind() {
    service_.reset();
    for (int fd : locks_) close(fd);
  }

  bool ok() const { return service_->ok(); }
  void prepare_for_sleep(bool sleeping) {
    service_->emit("org.freedesktop.login1.Manager", "PrepareForSleep", g_variant_new("(b)", sleeping));
  }
  void emit_body(GVariant* body) { service_->emit("org.freedesktop.login1.Manager", "PrepareForSleep", body); }
  std::size_t inhibits() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whether the holder has let go of the Nth lock handed out (from 0): its pipe hangs up once every copy of the
  // write end is closed.
  bool released(std::size_t index) {
    int fd = -1;
    {
      std::lock_guard lock(mutex_);
      if (index >= locks_.size()) return false;
      fd = locks_[index];
    }
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  }
  // The fake's ends of the locks handed out, in ascending order.
  std::vector<int> lock_ends() {
    std::lock_guard lock(mutex_);
    std::vector<int> ends = locks_;
    std::sort(ends.begin(), ends.end());
    return ends;
  }
  bool wait_released(std::size_t index) {
    return eventually([&] { return released(index); });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<int> locks_;
  std::vector<int> refuse_;
  std::unique_ptr<FakeBusService> service_;
};

// The lines the listener writes, to wait on.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> list;
  ListenerOptions options() {
    ListenerOptions o;
    o.call_timeout = 25s;
    o.on_line = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      list.push_back(line);
    };
    return o;
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return list;
  }
  bool wait_count(std::size_t n) {
    return eventually([&] { return get().size() >= n; });
  }
};

// A controller over recording hooks: a local route, a gateway that is always busy, a counted reconnect.
struct Cycle {
  std::atomic<int> prepares{0};
  std::atomic<int> reconnects{0};
  std::atomic<int> increments{0};
  std::atomic<int> decrements{0};
  std::atomic<bool> local{true};

  GatewaySleepCycleController controller() {
    return GatewaySleepCycleController::create(
        "linux-sleep-test",
        [this](std::string, GatewaySleepRoute) -> base::Awaitable<std::expected<std::optional<std::string>, std::string>> {
          ++prepares;
          co_return std::optional<std::string>();
        },
        [](std::string, GatewaySleepRoute) -> base::Awaitable<std::expected<void, std::string>> { co_return std::expected<void, std::string>(); },
        [this]() -> base::Awaitable<void> {
          ++reconnects;
          co_return;
        },
        [this]() -> std::optional<GatewaySleepRoute> {
          if (!local.load()) return std::nullopt;
          return GatewaySleepRoute{"ws://127.0.0.1:1", 1};
        },
        [](std::chrono::milliseconds) -> base::Awaitable<void> { co_return; }, [](const std::string&) {});
  }
  DemandHooks demand() {
    return {[this] {
              if (!local.load()) return false;
              ++increments;
              return true;
            },
            [this] { ++decrements; }};
  }
};

class SleepListener : public ::testing::Test {
 protected:
  SleepListener() {
    EXPECT_TRUE(system_bus.ok());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address().c_str(), 1);
  }
  ~SleepListener() override { runtime.shutdown(); }

  app_framework::Runtime runtime{2};
  PrivateBus system_bus{"system"};
  Lines lines;
};

TEST_F(SleepListener, TellsTheLocalGatewayBeforeSleepAndResumesItAfterWake) {
  test_gateway::TestGateway gateway;
  test_support::TempDir dir("session-sleep-listener");
  auto host = std::make_shared<gateway_ws::testing::RecordingHost>(dir.path(), runtime.executor());
  gateway_ws::ConnectionTimings timings;
  timings.idle_poll = 20ms;
  timings.serve_poll = 20ms;
  timings.backoff_second = 10ms;
  gateway_ws::GatewayClient client(host, timings);
  client.set_configuration(gateway_ws::GatewayWsConfig(gateway.url(), std::nullopt, std::nullopt, std::nullopt, false));
  FakeLogind logind;
  ASSERT_TRUE(logind.ok());
  {
    // The connection is down when the sleep comes: the step's limit must cover the connect too, which on a loaded
    // machine can take longer than the product's 3 s.
    auto bridge = SleepBridge::start(runtime.executor(),
                                     gateway_sleep::desktop_controller(client, "linux-sleep-test", 30s),
                                     demand_hooks(client), lines.options());
    client.activate();
    ASSERT_TRUE(eventually([&] { return logind.inhibits() == 1; }));
    EXPECT_EQ(logind.calls()[0], "Inhibit('sleep', 'Tarnwick', 'Suspending local gateway', 'delay')");
    EXPECT_TRUE(gateway.requests().empty()) << "nothing wants the connection before a sleep";

    logind.prepare_for_sleep(true);
    ASSERT_TRUE(logind.wait_released(0));
    auto prepared = gateway.requests("gateway.suspend.prepare");
    ASSERT_EQ(prepared.size(), 1u) << "the gateway is told before the lock goes";
    EXPECT_EQ(prepared[0].params, (test_gateway::Json{{"requestId", "linux-sleep-test"}}));
    EXPECT_EQ(client.inner()->sleep_demand.load(), 1u) << "the cycle keeps the connection wanted";

    logind.prepare_for_sleep(false);
    ASSERT_TRUE(eventually([&] { return gateway.requests("gateway.suspend.resume").size() == 1; }));
    EXPECT_EQ(gateway.requests("gateway.suspend.resume")[0].params,
              (test_gateway::Json{{"suspensionId", "suspension-linux-sleep-test"}}));
    ASSERT_TRUE(eventually([&] { return logind.inhibits() == 2; })) << "a new lock for the next sleep";
    EXPECT_TRUE(eventually([&] { return client.inner()->sleep_demand.load() == 0; })) << "the unit is given back";
    EXPECT_FALSE(logind.released(1));

    bridge->shutdown();
    bridge->shutdown();  // a second call does nothing
    EXPECT_TRUE(logind.wait_released(1)) << "shutdown closes the lock without being waited for";
  }
  client.shutdown();
  // Its tasks end on the runtime's threads: the runtime must not stop under them.
  EXPECT_TRUE(eventually([&] { return client.running_tasks() == 0; }));
  EXPECT_TRUE(lines.get().empty());
}

TEST_F(SleepListener, CyclesWithoutAPrecedingSleepOrTwiceInARowCountDemandOnce) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ok());
  Cycle cycle;
  const auto fds_before = session_test::open_fds();
  auto bridge = SleepBridge::start(runtime.executor(), cycle.controller(), cycle.demand(), lines.options());
  ASSERT_TRUE(eventually([&] { return logind.inhibits() == 1; }));

  // A wake first: no guard, no lease; the lock is replaced.
  logind.prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return logind.inhibits() == 2; }));
  EXPECT_TRUE(logind.wait_released(0));
  EXPECT_TRUE(eventually([&] { return cycle.reconnects.load() == 1; }));

  // Two sleeps in a row: demand once, preparation twice, the second finds no lock to close.
  logind.prepare_for_sleep(true);
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return cycle.prepares.load() == 2; }));
  EXPECT_TRUE(logind.wait_released(1));
  EXPECT_EQ(cycle.increments.load(), 1);

  // Shut down while asleep: the unit goes back at once.
  bridge->shutdown();
  EXPECT_TRUE(eventually([&] { return cycle.decrements.load() == 1; }));
  bridge.reset();
  EXPECT_EQ(cycle.increments.load(), 1);
  EXPECT_EQ(cycle.decrements.load(), 1);
  // Of all that was opened since the listener started, only the fake's ends of the two locks it handed out remain.
  // The bus connection's socket is closed by GDBus's own worker thread, which may finish a moment after the listener
  // has gone; descriptors the test's own buses close meanwhile do not count.
  EXPECT_TRUE(eventually([&] { return session_test::opened_since(fds_before) == logind.lock_ends(); }))
      << ::testing::PrintToString(session_test::opened_since(fds_before)) << " opened, the locks are "
      << ::testing::PrintToString(logind.lock_ends());
  EXPECT_TRUE(lines.get().empty());
}

TEST_F(SleepListener, InhibitRefusedAfterAWakeGoesOnWithoutALock) {
  FakeLogind logind({2});
  ASSERT_TRUE(logind.ok());
  Cycle cycle;
  cycle.local = false;
  auto bridge = SleepBridge::start(runtime.executor(), cycle.controller(), cycle.demand(), lines.options());
  ASSERT_TRUE(eventually([&] { return logind.inhibits() == 1; }));
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(logind.wait_released(0));
  logind.prepare_for_sleep(false);
  ASSERT_TRUE(lines.wait_count(1));
  EXPECT_TRUE(lines.get()[0].starts_with(
      "Gateway sleep: could not acquire the logind sleep inhibitor: "))
      << lines.get()[0];
  EXPECT_NE(lines.get()[0].find("Inhibit refused by policy"), std::string::npos);
  // Still listening: the next cycle takes a lock again.
  logind.prepare_for_sleep(true);
  logind.prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return logind.inhibits() == 3; }));
  EXPECT_EQ(cycle.increments.load(), 0) << "no local route, no demand";
  EXPECT_EQ(lines.get().size(), 1u);
}

TEST_F(SleepListener, FailuresThatStopTheListenerAreReportedOnceAndReleaseTheLock) {
  struct Case {
    const char* name;
    bool logind;
    std::vector<int> refuse;
    int after_lock;  // 0: nothing, 1: an unreadable signal, 2: the bus goes away
    std::string line_prefix;
  };
  const std::vector<Case> cases = {
      {"no logind on the bus", false, {}, 0,
       "Gateway sleep listener unavailable: could not acquire the logind sleep inhibitor: "},
      {"first Inhibit refused", true, {1}, 0,
       "Gateway sleep listener unavailable: could not acquire the logind sleep inhibitor: "},
      {"unreadable PrepareForSleep", true, {}, 1, "Gateway sleep listener unavailable: invalid PrepareForSleep signal: "},
      {"bus gone", true, {}, 2, "Gateway sleep listener unavailable: PrepareForSleep signal stream ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines seen;
    auto bus = std::make_unique<PrivateBus>("system");
    ASSERT_TRUE(bus->ok());
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    std::unique_ptr<FakeLogind> logind;
    if (c.logind) logind = std::make_unique<FakeLogind>(c.refuse);
    Cycle cycle;
    auto bridge = SleepBridge::start(runtime.executor(), cycle.controller(), cycle.demand(), seen.options());
    if (c.after_lock != 0) {
      ASSERT_TRUE(eventually([&] { return logind->inhibits() == 1; }));
      if (c.after_lock == 1) {
        logind->emit_body(g_variant_new("(s)", "soon"));
        EXPECT_TRUE(logind->wait_released(0));
      } else {
        // Once a sleep has come and gone through the listener, it surely holds its lock; then the bus goes.
        logind->prepare_for_sleep(true);
        ASSERT_TRUE(logind->wait_released(0));
        bus.reset();
      }
    }
    ASSERT_TRUE(seen.wait_count(1));
    bridge.reset();
    auto all = seen.get();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].starts_with(c.line_prefix)) << all[0];
    EXPECT_EQ(cycle.increments.load(), cycle.decrements.load());
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ormel-no-system-bus", 1);
  Lines none;
  Cycle cycle;
  auto bridge = SleepBridge::start(runtime.executor(), cycle.controller(), cycle.demand(), none.options());
  ASSERT_TRUE(none.wait_count(1));
  EXPECT_TRUE(none.get()[0].starts_with("Gateway sleep listener unavailable: could not connect to the system bus: "))
      << none.get()[0];
}

}  // namespace
}  // namespace gateway_sleep_logind

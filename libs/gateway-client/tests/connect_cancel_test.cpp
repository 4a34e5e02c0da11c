// A connect attempt stopped while it is under way (a node run shut down mid-connect): the attempt stops with it,
// lets go of its socket, and nothing it shared with the stopped caller is touched afterwards.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "support.hpp"

namespace gateway_client::testing {
namespace {

using test_gateway::Challenge;
using test_gateway::ConnectAttempt;
using test_gateway::Options;
using test_gateway::RawMode;
using test_gateway::Reply;
using test_gateway::TestGateway;

// Time-outs that never run out during a test: only the stop can end an attempt that hangs.
GatewayClientConfig patient_config(const std::string& url) {
  auto config = fast_config(url);
  config.connect_timeout = 1h;
  config.challenge_timeout = 1h;
  config.request_timeout = 1h;
  return config;
}

// A connect attempt as a detached task, the way the node's supervisor runs its connect step.
struct Attempt {
  base::TaskHandle handle;
  std::shared_ptr<std::promise<std::string>> outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> ended = outcome->get_future();

  static Attempt start(Runtime& runtime, GatewayClientConfig config) {
    Attempt attempt;
    auto outcome = attempt.outcome;
    auto task = [outcome, config = std::move(config)]() mutable -> base::Awaitable<void> {
      // Reports how the attempt ended, also when the task is unwound by the stop.
      struct Report {
        std::shared_ptr<std::promise<std::string>> promise;
        std::string text = "stopped";
        ~Report() { promise->set_value(text); }
      } report{outcome};
      auto connecting = connect(std::move(config));
      auto result = co_await std::move(connecting);
      report.text = result ? "connected" : result.error().to_string();
    };
    attempt.handle = base::spawn_detached(runtime.executor(), std::move(task));
    return attempt;
  }

  std::string wait_for_end() {
    if (ended.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the stopped attempt never ended";
      std::abort();
    }
    return ended.get();
  }
};

struct Stage {
  std::string name;
  Options options;
  std::function<void(TestGateway&)> script;
  // Whether the gateway reads at this stage, and so can see the socket close.
  bool sees_close;
  // Returns once the attempt has got this far (the n-th attempt against this gateway).
  std::function<bool(TestGateway&, std::size_t n)> reached;
};

TEST(ConnectStopped, AtEachStageTheAttemptStopsAndClosesItsSocket) {
  const std::vector<Stage> stages = {
      {"no WebSocket upgrade answer", Options{.raw = RawMode::Silent}, [](TestGateway&) {}, false,
       [](TestGateway& gateway, std::size_t n) { return gateway.wait_for_connections(n, kWait); }},
      {"no challenge", Options{}, [](TestGateway& gateway) { gateway.set_challenge(Challenge{.send = false}); }, true,
       [](TestGateway& gateway, std::size_t n) {
         return gateway.wait_until(
             [n](const TestGateway& g) {
               auto all = g.connections();
               return all.size() >= n && all[n - 1].upgraded;
             },
             kWait);
       }},
      {"no answer to connect", Options{},
       [](TestGateway& gateway) {
         gateway.on_connect([](const ConnectAttempt&) -> std::optional<Reply> { return Reply::silence(); });
       },
       true,
       [](TestGateway& gateway, std::size_t n) { return gateway.wait_for_connect_attempt(kWait, n).has_value(); }},
  };
  Runtime runtime;
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    TestGateway gateway(stage.options);
    stage.script(gateway);
    for (std::size_t n = 1; n <= 3; ++n) {
      auto attempt = Attempt::start(runtime, patient_config(gateway.url()));
      ASSERT_TRUE(stage.reached(gateway, n));
      attempt.handle.abort();
      EXPECT_EQ(attempt.wait_for_end(), "stopped");
      if (!stage.sees_close) continue;
      auto connections = gateway.connections();
      ASSERT_GE(connections.size(), n);
      EXPECT_TRUE(gateway.wait_for_closed(connections[n - 1].id, kWait));
    }
  }
}

// Stops at random moments, from before the TCP connection to after the hello; an attempt that already made its
// session lets it go. Every attempt ends and the process stays clean.
TEST(ConnectStopped, AtAnyMomentNothingFreedIsTouched) {
  Runtime runtime;
  TestGateway gateway;
  std::minstd_rand random(5);
  for (int i = 0; i < 60; ++i) {
    auto attempt = Attempt::start(runtime, patient_config(gateway.url()));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
    attempt.handle.abort();
    const std::string outcome = attempt.wait_for_end();
    EXPECT_TRUE(outcome == "stopped" || outcome == "connected") << outcome;
  }
  // Every socket is let go of: the gateway sees each connection end.
  EXPECT_TRUE(gateway.wait_until(
      [](const TestGateway& g) {
        for (const auto& connection : g.connections()) {
          if (connection.open) return false;
        }
        return true;
      },
      10000ms));
}

}  // namespace
}  // namespace gateway_client::testing

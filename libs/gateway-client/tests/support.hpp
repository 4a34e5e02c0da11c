// Loopback test support: a small multi-threaded runtime, and connect helpers for the test gateway.
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <test_gateway/test_gateway.hpp>

#include "gateway_client/session.hpp"

namespace gateway_client::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using session::ClientError;
using session::GatewayClientConfig;
using session::GatewaySession;

// How long a test waits for what the normal path brings, and the limits of that path: only a fault runs them out,
// and a loaded machine needs several seconds for what takes milliseconds here.
inline constexpr std::chrono::milliseconds kWait = 20s;

// An io_context run by a few threads, as the programs run theirs.
class Runtime {
 public:
  explicit Runtime(int threads = 3) : work_(context_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }

  base::Executor executor() { return context_.get_executor(); }

  // Runs the coroutine on a strand of the runtime and waits for its result (test failure after `limit`, which
  // leaves the session's own limits the time to run out first).
  template <class T>
  T run(base::Awaitable<T> task, std::chrono::milliseconds limit = 60s) {
    auto future = start(std::move(task));
    if (future.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish in time";
      std::abort();
    }
    return std::move(*future.get());
  }

  // Starts the coroutine; the future yields its result.
  template <class T>
  std::future<std::optional<T>> start(base::Awaitable<T> task) {
    auto promise = std::make_shared<std::promise<std::optional<T>>>();
    auto future = promise->get_future();
    auto wrapped = [](base::Awaitable<T> inner) -> base::Awaitable<std::optional<T>> {
      co_return std::optional<T>(co_await std::move(inner));
    };
    boost::asio::co_spawn(boost::asio::make_strand(context_), wrapped(std::move(task)),
                          [promise](std::exception_ptr error, std::optional<T> value) {
                            if (error) {
                              promise->set_exception(error);
                            } else {
                              promise->set_value(std::move(value));
                            }
                          });
    return future;
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Connect parameters the test gateway accepts; `protocol` narrows the range to one version.
inline json connect_params(std::optional<std::uint32_t> protocol = std::nullopt) {
  return json{{"minProtocol", protocol.value_or(3)},
              {"maxProtocol", protocol.value_or(4)},
              {"client", {{"id", "node-host"}, {"version", "1.0.0"}, {"platform", "linux"}, {"mode", "node"}}},
              {"role", "node"},
              {"scopes", json::array()}};
}

inline session::ConnectParamsCallback fixed_params(json params = connect_params()) {
  return [params](session::ConnectChallenge) -> base::Awaitable<std::expected<json, std::string>> { co_return params; };
}

// A configuration whose limits only a fault runs out; a case that tests one of them sets its own short value.
inline GatewayClientConfig fast_config(const std::string& url) {
  auto config = GatewayClientConfig::create(url);
  EXPECT_TRUE(config) << config.error();
  config->connect_timeout = kWait;
  config->challenge_timeout = kWait;
  config->request_timeout = kWait;
  config->write_timeout = kWait;
  return std::move(*config);
}

using ConnectResult = std::expected<GatewaySession, ClientError>;

inline base::Awaitable<ConnectResult> connect(GatewayClientConfig config,
                                              session::ConnectParamsCallback callback = fixed_params()) {
  co_return co_await session::GatewayClient::connect(std::move(config), std::move(callback));
}

// Request frames the gateway received, in order.
inline std::vector<test_gateway::Frame> request_frames(const test_gateway::TestGateway& gateway) {
  std::vector<test_gateway::Frame> out;
  for (auto& frame : gateway.frames()) {
    if (frame.json.is_object() && frame.json.value("type", "") == "req" && frame.method() != "connect") {
      out.push_back(frame);
    }
  }
  return out;
}

}  // namespace gateway_client::testing

namespace gateway_client::testing {

// Waits, without polling, until the cell's value satisfies `holds`; false when `limit` passes first or the cell
// closes without it.
template <class T, class F>
bool wait_for_value(Runtime& runtime, const base::WatchCell<T>& cell, F holds, std::chrono::milliseconds limit = kWait) {
  auto waiting = [](base::WatchCell<T> watched, F check) -> base::Awaitable<bool> {
    for (;;) {
      const auto now = watched.snapshot();
      if (check(now.value)) co_return true;
      if (!co_await watched.changed(now.version)) co_return check(watched.get());
    }
  };
  return runtime.run(base::before_deadline(waiting(cell, std::move(holds)), base::Clock::now() + limit), limit + 5s)
      .value_or(false);
}

// Until the session has ended (its close cause is recorded).
inline bool wait_for_end(Runtime& runtime, const GatewaySession& session, std::chrono::milliseconds limit = kWait) {
  return wait_for_value(runtime, session.close_cause(), [](const auto& cause) { return cause.has_value(); }, limit);
}

// Until the session's store has seen `count` events.
inline bool wait_for_events(Runtime& runtime, const GatewaySession& session, std::uint64_t count,
                            std::chrono::milliseconds limit = kWait) {
  runtime.run(base::before_deadline(session.event_hub().published(count), base::Clock::now() + limit), limit + 5s);
  return session.event_hub().snapshot().next_seq >= count;
}

inline GatewaySession open_session(Runtime& runtime, test_gateway::TestGateway& gateway,
                                   const std::function<void(GatewayClientConfig&)>& tweak = {}) {
  auto config = fast_config(gateway.url());
  if (tweak) tweak(config);
  auto session = runtime.run(connect(std::move(config)));
  if (!session) {
    ADD_FAILURE() << "connect failed: " << session.error();
    std::abort();
  }
  return std::move(*session);
}

using RequestResult = std::expected<json, ClientError>;

inline base::Deadline in(std::chrono::milliseconds delay) { return base::Clock::now() + delay; }

}  // namespace gateway_client::testing

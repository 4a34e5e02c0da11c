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

  // Runs the coroutine on a strand of the runtime and waits for its result (test failure after `limit`).
  template <class T>
  T run(base::Awaitable<T> task, std::chrono::milliseconds limit = 20s) {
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

// A configuration with short intervals, so that time-outs in tests take milliseconds.
inline GatewayClientConfig fast_config(const std::string& url) {
  auto config = GatewayClientConfig::create(url);
  EXPECT_TRUE(config) << config.error();
  config->connect_timeout = 5s;
  config->challenge_timeout = 5s;
  config->request_timeout = 5s;
  config->write_timeout = 5s;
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

// Polls `condition` until it holds or `limit` passes.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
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

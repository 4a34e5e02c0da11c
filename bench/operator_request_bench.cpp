// The operator connection's request round trip ("agents.list" with a small reply, through the driver's channel,
// the dispatch, the completion and the reply decoding) beside the gateway client library's bare request on a
// session of its own on the same runtime, against the same lean loopback gateway in the same run. The two take turns
// in blocks, so that a change of the machine's load meets both. Prints both medians and the ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <app_framework/runtime.hpp>

#include "bench_gateway.hpp"
#include "connection/gateway_client.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 10;
constexpr int kRoundsPerBlock = 300;
constexpr int kWarmup = 200;

class BenchHost final : public gateway_ws::ConnectionHost {
 public:
  BenchHost(std::filesystem::path dir, base::Executor executor) : dir_(std::move(dir)), executor_(std::move(executor)) {}
  bool window_exists(std::string_view label) const override { return label == "quickchat"; }
  std::expected<void, std::string> emit_to(std::string_view, std::string_view,
                                           const nlohmann::ordered_json&) override {
    return {};
  }
  std::expected<std::filesystem::path, std::string> config_dir() const override { return dir_; }
  bool post_main(std::move_only_function<void()> job) override {
    job();
    return true;
  }
  base::Executor executor() const override { return executor_; }

 private:
  std::filesystem::path dir_;
  base::Executor executor_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Times `one` `count` times, each round alone.
template <class F>
base::Awaitable<std::vector<double>> timed(F one, int count) {
  std::vector<double> times;
  for (int n = 0; n < count; ++n) {
    const auto start = Clock::now();
    if (!co_await one()) {
      std::fprintf(stderr, "request failed\n");
      std::exit(1);
    }
    times.push_back(micros(Clock::now() - start));
  }
  co_return times;
}

base::Awaitable<gateway_client::GatewaySession> bare_session(std::string url) {
  namespace gs = gateway_client::session;
  auto config = gateway_client::GatewayClientConfig::create(url);
  if (!config) std::exit(1);
  gs::ConnectParamsCallback callback = [](gs::ConnectChallenge) -> base::Awaitable<std::expected<json, std::string>> {
    co_return json{{"minProtocol", 4}, {"maxProtocol", 4}, {"role", "operator"}};
  };
  auto session = co_await gs::GatewayClient::connect(std::move(*config), std::move(callback));
  if (!session) {
    std::fprintf(stderr, "bare connect failed: %s\n", session.error().to_string().c_str());
    std::exit(1);
  }
  co_return std::move(*session);
}

// On a session that the caller keeps open meanwhile.
base::Awaitable<std::vector<double>> bare_rounds(const gateway_client::GatewaySession* live, int count) {
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto one = [live]() -> base::Awaitable<bool> {
    auto reply = co_await live->request_with_deadline("agents.list", json::object(), Clock::now() + std::chrono::seconds(15));
    co_return reply.has_value();
  };
  auto rounds = timed(std::move(one), count);
  co_return co_await std::move(rounds);
}

base::Awaitable<std::vector<double>> operator_rounds(gateway_ws::GatewayClient client, int count) {
  auto one = [client]() -> base::Awaitable<bool> {
    gateway_ws::GatewayRequest request(gateway_ws::AgentsListRequest{});
    auto reply = co_await client.request<gateway_ws::AgentsListResult>(std::move(request));
    co_return reply.has_value();
  };
  auto rounds = timed(std::move(one), count);
  co_return co_await std::move(rounds);
}

}  // namespace

int main(int argc, char** argv) {
  // The runtime's thread count, so the figure can be read for the desktop's own runtime size (first argument).
  const std::size_t threads = argc > 1 ? static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) : 2;
  char pattern[] = "/tmp/operator-bench.XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 1;
  const std::filesystem::path dir(made);
  int code = 0;
  {
    const json hello{{"type", "hello-ok"},
                     {"protocol", 4},
                     {"features", {{"methods", {"agents.list", "chat.send", "config.get"}}}},
                     {"auth", {{"role", "operator"}, {"scopes", {"operator.read"}}}}};
    const json agents{{"defaultId", "main"},
                      {"mainKey", "main"},
                      {"scope", "per-agent"},
                      {"agents", {{{"id", "main"}, {"name", "Main"}}}}};
    bench::BenchGateway gateway(hello, {{"agents.list", agents}}, json{{"config", json::object()}});
    app_framework::Runtime runtime(threads);
    auto bare = runtime.block_on(bare_session(gateway.url()));

    auto host = std::make_shared<BenchHost>(dir, runtime.executor());
    gateway_ws::GatewayClient client(host);
    client.set_configuration(gateway_ws::GatewayWsConfig(gateway.url(), std::nullopt, std::nullopt, std::nullopt, false));
    client.activate();
    for (int i = 0; i < 1000 && client.connection_state() != gateway_ws::ConnectionState::Up; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (client.connection_state() != gateway_ws::ConnectionState::Up) {
      std::fprintf(stderr, "the operator connection did not come up\n");
      code = 1;
    } else {
      runtime.block_on(bare_rounds(&bare, kWarmup));
      runtime.block_on(operator_rounds(client, kWarmup));
      std::vector<double> through, beside;
      auto append = [](std::vector<double>& all, std::vector<double> more) {
        all.insert(all.end(), more.begin(), more.end());
      };
      for (int block = 0; block < kBlocks; ++block) {
        // The first of the two changes from block to block.
        for (int k = 0; k < 2; ++k) {
          if ((block + k) % 2 == 0) {
            append(through, runtime.block_on(operator_rounds(client, kRoundsPerBlock)));
          } else {
            append(beside, runtime.block_on(bare_rounds(&bare, kRoundsPerBlock)));
          }
        }
      }
      const double operator_median = median(through);
      const double bare_median = median(beside);
      std::printf("operator request (agents.list, median of %d, %zu runtime threads): %.1f us | bare client request: "
                  "%.1f us | ratio %.2f\n",
                  kBlocks * kRoundsPerBlock, threads, operator_median, bare_median, operator_median / bare_median);
    }
    bare.retire();
    client.shutdown();
    for (int i = 0; i < 1000 && client.running_tasks() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    runtime.shutdown();
  }
  std::filesystem::remove_all(dir);
  return code;
}

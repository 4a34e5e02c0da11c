// Request round trip and pipelined throughput of GatewaySession::request against the loopback test gateway,
// beside a bare Beast WebSocket client doing the same exchange against the same gateway in the same run.
// Prints the library's time per request and its ratio to the bare client's.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <test_gateway/test_gateway.hpp>

#include "gateway_client/session.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 2000;
constexpr int kPipelineDepth = 64;
constexpr int kPipelineRounds = 100;

json connect_params() {
  return json{{"minProtocol", 3},
              {"maxProtocol", 4},
              {"client", {{"id", "node-host"}, {"version", "bench"}, {"platform", "linux"}, {"mode", "node"}}},
              {"role", "node"},
              {"scopes", json::array()}};
}

const json kParams = json{{"sessionKey", "main"}, {"message", std::string(200, 'm')}};

// The baseline: a synchronous Beast client speaking the same frames.
class BareClient {
 public:
  explicit BareClient(std::uint16_t port) : ws_(context_) {
    asio::ip::tcp::resolver resolver(context_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.next_layer().set_option(asio::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
    while (read().value("event", "") != "connect.challenge") {
    }
    write("bare-connect", "connect", connect_params());
    wait_for("bare-connect");
  }

  void round_trip(int n) {
    const std::string id = "bare-" + std::to_string(n);
    write(id, "bench.echo", kParams);
    wait_for(id);
  }

  void pipelined(int round) {
    for (int i = 0; i < kPipelineDepth; ++i) write("p-" + std::to_string(round) + "-" + std::to_string(i), "bench.echo", kParams);
    for (int answered = 0; answered < kPipelineDepth;) {
      if (read().value("type", "") == "res") ++answered;
    }
  }

 private:
  json read() {
    buffer_.clear();
    ws_.read(buffer_);
    return json::parse(beast::buffers_to_string(buffer_.data()));
  }
  void write(const std::string& id, const std::string& method, const json& params) {
    const std::string text = json{{"id", id}, {"method", method}, {"params", params}, {"type", "req"}}.dump();
    ws_.write(asio::buffer(text));
  }
  void wait_for(const std::string& id) {
    while (read().value("id", "") != id) {
    }
  }

  asio::io_context context_;
  websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

template <class F>
double seconds(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace gateway_client::session;
  test_gateway::TestGateway gateway;
  gateway.reply("bench.echo", test_gateway::Reply::ok(json{{"ok", true}, {"runId", "r-1"}}));

  asio::io_context context;
  auto work = asio::make_work_guard(context);
  std::thread runner([&] { context.run(); });
  auto strand = asio::make_strand(context);
  auto run = [&](auto task) { return asio::co_spawn(strand, std::move(task), asio::use_future).get(); };

  auto config = GatewayClientConfig::create(gateway.url());
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().to_string().c_str());
    return 1;
  }
  auto params = [](ConnectChallenge) -> base::Awaitable<std::expected<json, std::string>> { co_return connect_params(); };
  auto connected = run([&]() -> base::Awaitable<std::optional<std::expected<GatewaySession, ClientError>>> {
    co_return co_await GatewayClient::connect(*config, params);
  }());
  if (!connected || !*connected) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  GatewaySession& session = **connected;
  BareClient bare(gateway.port());

  // Warm both paths up once.
  bare.round_trip(-1);
  run([&]() -> base::Awaitable<bool> { co_return static_cast<bool>(co_await session.request("bench.echo", kParams)); }());

  const double library_round_trip = seconds([&] {
    run([&]() -> base::Awaitable<int> {
      int failures = 0;
      for (int i = 0; i < kRoundTrips; ++i) {
        auto reply = co_await session.request("bench.echo", kParams);
        benchmark::DoNotOptimize(reply);
        failures += reply ? 0 : 1;
      }
      co_return failures;
    }());
  });
  const double bare_round_trip = seconds([&] {
    for (int i = 0; i < kRoundTrips; ++i) bare.round_trip(i);
  });

  const double library_pipelined = seconds([&] {
    for (int round = 0; round < kPipelineRounds; ++round) {
      std::vector<std::future<bool>> replies;
      for (int i = 0; i < kPipelineDepth; ++i) {
        replies.push_back(asio::co_spawn(
            asio::make_strand(context),
            [&]() -> base::Awaitable<bool> { co_return static_cast<bool>(co_await session.request("bench.echo", kParams)); }(),
            asio::use_future));
      }
      for (auto& reply : replies) benchmark::DoNotOptimize(reply.get());
    }
  });
  const double bare_pipelined = seconds([&] {
    for (int round = 0; round < kPipelineRounds; ++round) bare.pipelined(round);
  });

  const double pipelined_requests = static_cast<double>(kPipelineRounds) * kPipelineDepth;
  std::printf("round trip   library %8.1f us/request  bare Beast %8.1f us/request  ratio %.2f\n",
              library_round_trip / kRoundTrips * 1e6, bare_round_trip / kRoundTrips * 1e6,
              library_round_trip / bare_round_trip);
  std::printf("pipelined %2d library %8.1f us/request  bare Beast %8.1f us/request  ratio %.2f\n", kPipelineDepth,
              library_pipelined / pipelined_requests * 1e6, bare_pipelined / pipelined_requests * 1e6,
              library_pipelined / bare_pipelined);

  connected.reset();
  work.reset();
  context.stop();
  runner.join();
  return 0;
}

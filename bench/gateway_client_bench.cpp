// Request round trip and pipelined throughput of GatewaySession::request, beside bare Beast WebSocket clients
// doing the same exchange against the same gateway in the same run. Prints the library's time per request and
// its ratio to each baseline.
//
// The gateway here is a lean loopback server (TCP_NODELAY, no recordings, one JSON parse and one dump per
// request), so that the figures measure the clients rather than the harness. Two baselines: a blocking Beast
// client (the cheapest possible exchange) and an asynchronous one on an io_context run by one thread, the shape
// the library itself has.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_gateway.hpp"
#include "gateway_client/session.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 4000;
constexpr int kPipelineDepth = 64;
constexpr int kPipelineRounds = 100;
constexpr int kRepeats = 7;

json connect_params() {
  return json{{"minProtocol", 3},
              {"maxProtocol", 4},
              {"client", {{"id", "node-host"}, {"version", "bench"}, {"platform", "linux"}, {"mode", "node"}}},
              {"role", "node"},
              {"scopes", json::array()}};
}

const json kParams = json{{"sessionKey", "main"}, {"message", std::string(200, 'm')}};

std::string request_text(const std::string& id, const std::string& method, const json& params) {
  return json{{"id", id}, {"method", method}, {"params", params}, {"type", "req"}}.dump();
}

// Baseline one: a blocking Beast client speaking the same frames.
class BlockingClient {
 public:
  explicit BlockingClient(std::uint16_t port) : ws_(context_) {
    tcp::resolver resolver(context_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
    while (read().value("event", "") != "connect.challenge") {
    }
    ws_.write(asio::buffer(request_text("bare-connect", "connect", connect_params())));
    wait_for("bare-connect");
  }

  void round_trip(int n) {
    const std::string id = "bare-" + std::to_string(n);
    ws_.write(asio::buffer(request_text(id, "bench.echo", kParams)));
    wait_for(id);
  }

  void pipelined(int round) {
    for (int i = 0; i < kPipelineDepth; ++i) {
      ws_.write(asio::buffer(request_text("p-" + std::to_string(round) + "-" + std::to_string(i), "bench.echo", kParams)));
    }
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
  void wait_for(const std::string& id) {
    while (read().value("id", "") != id) {
    }
  }

  asio::io_context context_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

// Baseline two: an asynchronous Beast client, coroutines on an io_context, as an async library has to be.
class AsyncClient {
 public:
  explicit AsyncClient(std::uint16_t port) : ws_(asio::make_strand(context_)), work_(context_.get_executor()) {
    runner_ = std::thread([this] { context_.run(); });
    run([](AsyncClient& self, std::uint16_t port) -> asio::awaitable<int> {
      tcp::resolver resolver(self.ws_.get_executor());
      auto endpoints = co_await resolver.async_resolve("127.0.0.1", std::to_string(port), asio::use_awaitable);
      co_await asio::async_connect(self.ws_.next_layer(), endpoints, asio::use_awaitable);
      self.ws_.next_layer().set_option(tcp::no_delay(true));
      co_await self.ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", asio::use_awaitable);
      self.ws_.text(true);
      // (g++ 12 miscompiles co_await inside a loop condition.)
      for (;;) {
        const json frame = co_await self.read();
        if (frame.value("event", "") == "connect.challenge") break;
      }
      co_await self.ws_.async_write(asio::buffer(request_text("bare-connect", "connect", connect_params())),
                                    asio::use_awaitable);
      co_await self.wait_for("bare-connect");
      co_return 0;
    }(*this, port));
  }
  ~AsyncClient() {
    work_.reset();
    context_.stop();
    runner_.join();
  }

  void round_trips(int count) {
    run([](AsyncClient& self, int count) -> asio::awaitable<int> {
      for (int n = 0; n < count; ++n) {
        const std::string id = "async-" + std::to_string(n);
        co_await self.ws_.async_write(asio::buffer(request_text(id, "bench.echo", kParams)), asio::use_awaitable);
        co_await self.wait_for(id);
      }
      co_return 0;
    }(*this, count));
  }

  void pipelined(int round) {
    run([](AsyncClient& self, int round) -> asio::awaitable<int> {
      for (int i = 0; i < kPipelineDepth; ++i) {
        const std::string id = "ap-" + std::to_string(round) + "-" + std::to_string(i);
        co_await self.ws_.async_write(asio::buffer(request_text(id, "bench.echo", kParams)), asio::use_awaitable);
      }
      for (int answered = 0; answered < kPipelineDepth;) {
        const json frame = co_await self.read();
        if (frame.value("type", "") == "res") ++answered;
      }
      co_return 0;
    }(*this, round));
  }

 private:
  void run(asio::awaitable<int> task) { asio::co_spawn(ws_.get_executor(), std::move(task), asio::use_future).get(); }
  asio::awaitable<json> read() {
    buffer_.clear();
    co_await ws_.async_read(buffer_, asio::use_awaitable);
    co_return json::parse(beast::buffers_to_string(buffer_.data()));
  }
  asio::awaitable<void> wait_for(std::string id) {
    for (;;) {
      const json frame = co_await read();
      if (frame.value("id", "") == id) co_return;
    }
  }

  asio::io_context context_;
  websocket::stream<tcp::socket> ws_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  beast::flat_buffer buffer_;
  std::thread runner_;
};

template <class F>
double seconds(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The three clients take turns, a few times over, and each keeps its best time: what other work on the machine
// does then falls on all of them alike, and the best figure is the one it disturbed least.
struct Best {
  double library = 1e300;
  double blocking = 1e300;
  double async = 1e300;
};
template <class L, class B, class A>
Best best_of(L&& library, B&& blocking, A&& async) {
  Best best;
  for (int i = 0; i < kRepeats; ++i) {
    best.library = std::min(best.library, seconds(library));
    best.blocking = std::min(best.blocking, seconds(blocking));
    best.async = std::min(best.async, seconds(async));
  }
  return best;
}

}  // namespace

int main() {
  using namespace gateway_client::session;
  bench::BenchGateway gateway(json{{"type", "hello-ok"}, {"protocol", 4}}, {}, json{{"ok", true}, {"runId", "r-1"}});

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
  BlockingClient blocking(gateway.port());
  AsyncClient async(gateway.port());

  // Warm every path up once.
  blocking.round_trip(-1);
  async.round_trips(1);
  int failures = 0;
  run([&]() -> base::Awaitable<bool> { co_return static_cast<bool>(co_await session.request("bench.echo", kParams)); }());

  const Best round_trip = best_of(
      [&] {
        failures += run([&]() -> base::Awaitable<int> {
          int failed = 0;
          for (int i = 0; i < kRoundTrips; ++i) {
            auto reply = co_await session.request("bench.echo", kParams);
            benchmark::DoNotOptimize(reply);
            failed += reply ? 0 : 1;
          }
          co_return failed;
        }());
      },
      [&] {
        for (int i = 0; i < kRoundTrips; ++i) blocking.round_trip(i);
      },
      [&] { async.round_trips(kRoundTrips); });

  const Best pipelined = best_of(
      [&] {
        // Each round: as many callers as the pipeline is deep, at once, on the runtime; the last to finish
        // releases the waiting thread, which is thus woken once per round, not once per request.
        for (int round = 0; round < kPipelineRounds; ++round) {
          std::promise<void> all_done;
          auto finished = all_done.get_future();
          std::atomic<int> left{kPipelineDepth};
          std::atomic<int> failed{0};
          for (int i = 0; i < kPipelineDepth; ++i) {
            asio::co_spawn(
                strand,
                [&]() -> base::Awaitable<void> {
                  if (!co_await session.request("bench.echo", kParams)) failed.fetch_add(1);
                },
                [&](std::exception_ptr) {
                  if (left.fetch_sub(1) == 1) all_done.set_value();
                });
          }
          finished.wait();
          failures += failed.load();
        }
      },
      [&] {
        for (int round = 0; round < kPipelineRounds; ++round) blocking.pipelined(round);
      },
      [&] {
        for (int round = 0; round < kPipelineRounds; ++round) async.pipelined(round);
      });

  const auto per_request = [](double total, double count) { return total / count * 1e6; };
  const double pipelined_requests = static_cast<double>(kPipelineRounds) * kPipelineDepth;
  const auto line = [&](const char* name, const Best& best, double requests) {
    std::printf("%-12s library %7.1f us/request | bare Beast blocking %7.1f us  ratio %.2f | bare Beast async %7.1f us  ratio %.2f\n",
                name, per_request(best.library, requests), per_request(best.blocking, requests),
                best.library / best.blocking, per_request(best.async, requests), best.library / best.async);
  };
  line("round trip", round_trip, kRoundTrips);
  line("pipelined 64", pipelined, pipelined_requests);
  if (failures != 0) std::printf("library requests failed: %d\n", failures);

  connected.reset();
  work.reset();
  context.stop();
  runner.join();
  return failures == 0 ? 0 : 1;
}

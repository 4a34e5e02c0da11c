// Invocations through the command runtime with a trivial handler over loopback, beside a bare request round trip
// on the same node session in the same run. Prints invocations per second and the latency of one invocation as a
// ratio to the bare round trip.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <test_gateway/test_gateway.hpp>

#include "node_host/node.hpp"
#include "node_host/runtime.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRoundTrips = 500;
constexpr int kBatch = 200;
constexpr int kBatches = 5;

template <class T>
base::Awaitable<std::optional<T>> optional_of(base::Awaitable<T> operation) {
    co_return co_await std::move(operation);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main() {
    // The node's runtime on one thread, as hopline runs it.
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { io.run(); });

    int status = 0;
    {
        test_gateway::TestGateway gateway;
        gateway.reply("bench.echo", test_gateway::Reply::ok({{"ok", true}}));

        auto built = node_host::runtime::CommandRuntimeBuilder()
                         .max_concurrency(kBatch)
                         .register_command("bench.echo",
                                           [](node_host::runtime::InvocationContext ctx)
                                               -> base::Awaitable<node_host::runtime::HandlerOutcome> {
                                               co_return ctx.invocation.params;
                                           },
                                           false)
                         .build();
        node_host::runtime::CommandRuntime runtime = *built;
        node_host::node::NodeConnectOptions options("bench", "linux");
        auto connected = asio::co_spawn(io,
                                        optional_of(node_host::node::NodeClient::connect(
                                            node_host::node::NodeClientConfig(gateway.url()), options,
                                            runtime.activation_step())),
                                        asio::use_future)
                             .get();
        if (!connected || !*connected) {
            std::fprintf(stderr, "connect failed\n");
            status = 1;
        } else {
            node_host::node::NodeSession session = **connected;
            auto serving = asio::co_spawn(io, runtime.run(session), asio::use_future);
            const json params = {{"message", std::string(200, 'm')}};

            // Baseline: the node asks, the gateway answers.
            const auto bare_start = Clock::now();
            for (int i = 0; i < kRoundTrips; ++i) {
                asio::co_spawn(io, optional_of(session.request("bench.echo", params)), asio::use_future).get();
            }
            const auto bare = (Clock::now() - bare_start) / kRoundTrips;

            // One invocation at a time: the gateway asks, the runtime runs the handler and reports the result.
            const auto invoke_start = Clock::now();
            for (int i = 0; i < kRoundTrips; ++i) {
                test_gateway::InvokeRequest request;
                request.id = "one-" + std::to_string(i);
                request.node_id = "bench-node";
                request.command = "bench.echo";
                request.params_json = params.dump();
                gateway.send_invoke_request(request);
                if (!gateway.wait_for_result(request.id, 10s)) {
                    std::fprintf(stderr, "no result for %s\n", request.id.c_str());
                    status = 1;
                    break;
                }
            }
            const auto invocation = (Clock::now() - invoke_start) / kRoundTrips;

            // Throughput: batches sent at once, all answered.
            const auto batch_start = Clock::now();
            for (int b = 0; b < kBatches && status == 0; ++b) {
                const std::string prefix = "batch-" + std::to_string(b) + "-";
                for (int i = 0; i < kBatch; ++i) {
                    test_gateway::InvokeRequest request;
                    request.id = prefix + std::to_string(i);
                    request.node_id = "bench-node";
                    request.command = "bench.echo";
                    request.params_json = params.dump();
                    gateway.send_invoke_request(request);
                }
                auto results = gateway.wait_for_frames(
                    [&](const test_gateway::Frame& frame) {
                        return frame.method() == "node.invoke.result" &&
                               frame.json["params"].value("id", "").starts_with(prefix);
                    },
                    kBatch, 30s);
                if (results.size() != static_cast<std::size_t>(kBatch)) {
                    std::fprintf(stderr, "batch %d: %zu results\n", b, results.size());
                    status = 1;
                }
            }
            const auto batch_time = Clock::now() - batch_start;

            std::printf("bare request round trip:      %8.1f us\n", micros(bare));
            std::printf("one invocation round trip:    %8.1f us\n", micros(invocation));
            std::printf("invocation / bare ratio:      %8.2f\n", micros(invocation) / micros(bare));
            std::printf("invocations per second:       %8.0f (batches of %d)\n",
                        kBatch * kBatches / std::chrono::duration<double>(batch_time).count(), kBatch);

            session.retire();
            serving.wait_for(10s);
        }
    }

    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return status;
}

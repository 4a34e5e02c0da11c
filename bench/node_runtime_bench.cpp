// Invocations through the command runtime with a trivial handler over loopback, beside a bare request round trip
// on the same node session in the same run. Each round trip is timed inside the thread that starts it and sees its
// end, so that neither row pays a hop of the harness: the bare request inside the node's own thread (request
// written -> answer read), the invocation inside the gateway's thread (invoke written -> result read, before the
// gateway answers the result), as the Node.js bench gateway does. Prints the medians, their ratio, and
// invocations per second for batches sent at once.
#include <algorithm>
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
#include <nlohmann/json.hpp>

#include "bench_invoke_gateway.hpp"
#include "node_host/node.hpp"
#include "node_host/runtime.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRoundTrips = 500;
constexpr int kWarmUp = 50;
constexpr int kBatch = 200;
constexpr int kBatches = 5;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

Clock::duration median(std::vector<Clock::duration> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class T>
base::Awaitable<std::optional<T>> optional_of(base::Awaitable<T> operation) {
    co_return co_await std::move(operation);
}

// Bare requests one after another, each timed inside the node's thread.
base::Awaitable<std::vector<Clock::duration>> bare_requests(node_host::node::NodeSession session, json params,
                                                            int count) {
    std::vector<Clock::duration> times;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        auto answer = co_await session.request("bench.echo", params);
        if (!answer) co_return std::vector<Clock::duration>{};
        times.push_back(Clock::now() - start);
    }
    co_return times;
}

}  // namespace

int main() {
    // The node's runtime on one thread, as hopline runs it.
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { io.run(); });

    int status = 0;
    {
        bench::InvokeGateway gateway;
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
            const std::string params_json = params.dump();

            // Warm-up of both paths, then the baseline: the node asks, the gateway answers.
            asio::co_spawn(io, bare_requests(session, params, kWarmUp), asio::use_future).get();
            gateway.one_at_a_time("bench.echo", params_json, kWarmUp);
            auto bare_times = asio::co_spawn(io, bare_requests(session, params, kRoundTrips), asio::use_future).get();

            // One invocation at a time: the gateway asks, the runtime runs the handler and reports the result.
            auto invoke_times = gateway.one_at_a_time("bench.echo", params_json, kRoundTrips);

            // Throughput: batches sent at once, all answered.
            Clock::duration batch_time{};
            for (int b = 0; b < kBatches && status == 0; ++b) {
                const auto took = gateway.batch("bench.echo", params_json, kBatch);
                if (took == Clock::duration::max()) {
                    std::fprintf(stderr, "batch %d: not all results came\n", b);
                    status = 1;
                }
                batch_time += took;
            }

            if (bare_times.size() != static_cast<std::size_t>(kRoundTrips) ||
                invoke_times.size() != static_cast<std::size_t>(kRoundTrips)) {
                std::fprintf(stderr, "round trips missing: %zu bare, %zu invocations\n", bare_times.size(),
                             invoke_times.size());
                status = 1;
            }
            const auto bare = median(bare_times);
            const auto invocation = median(invoke_times);
            std::printf("bare request round trip (median of %d, in the node's thread):  %8.1f us\n", kRoundTrips,
                        micros(bare));
            std::printf("one invocation round trip (median of %d, in the gateway's thread): %8.1f us\n",
                        kRoundTrips, micros(invocation));
            std::printf("invocation / bare ratio:      %8.2f\n", micros(invocation) / std::max(0.001, micros(bare)));
            if (status == 0) {
                std::printf("invocations per second:       %8.0f (batches of %d)\n",
                            kBatch * kBatches / std::chrono::duration<double>(batch_time).count(), kBatch);
            }

            session.retire();
            serving.wait_for(10s);
        }
    }

    guard.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return status;
}

// Invocations through the command runtime with a trivial handler over loopback, beside a bare request round trip
// on the same node session in the same run. Each round trip is timed inside the thread that starts it and sees its
// end, so that neither row pays a hop of the harness: the bare request inside the node's own thread (request
// written -> answer read), the invocation inside the gateway's thread (invoke written -> result read, before the
// gateway answers the result), as the Node.js bench gateway does. Prints the medians, their ratio, and
// invocations per second for batches sent at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "node_host/node.hpp"
#include "node_host/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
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

// A gateway for one node connection on its own thread: the challenge, a hello for "connect", an empty success for
// every request, and node invocations sent and timed from here. TCP_NODELAY, no recordings.
class InvokeGateway {
public:
    InvokeGateway() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~InvokeGateway() {
        io_.stop();
        thread_.join();
    }
    InvokeGateway(const InvokeGateway&) = delete;
    InvokeGateway& operator=(const InvokeGateway&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

    // One invocation at a time, each sent when the result of the previous one is read; the time of each from its
    // write to the read of its result.
    std::vector<Clock::duration> one_at_a_time(std::string command, std::string params_json, int count) {
        auto run = std::make_shared<Run>();
        run->command = std::move(command);
        run->params_json = std::move(params_json);
        run->count = count;
        run->single = true;
        return start(run);
    }

    // `count` invocations written at once; the time from the first write to the read of the last result.
    Clock::duration batch(std::string command, std::string params_json, int count) {
        auto run = std::make_shared<Run>();
        run->command = std::move(command);
        run->params_json = std::move(params_json);
        run->count = count;
        auto times = start(run);
        return times.empty() ? Clock::duration::max() : times.front();
    }

private:
    struct Run {
        std::string command;
        std::string params_json;
        int count = 0;
        bool single = false;
        int sent = 0;
        int answered = 0;
        Clock::time_point started{};
        std::vector<Clock::duration> times;
        std::promise<std::vector<Clock::duration>> done;
    };

    struct Connection {
        explicit Connection(tcp::socket socket) : ws(std::move(socket)) {}
        beast::websocket::stream<tcp::socket> ws;
        std::string node_id;
        bool writing = false;
        std::deque<std::string> queued;
    };

    std::vector<Clock::duration> start(const std::shared_ptr<Run>& run) {
        auto finished = run->done.get_future();
        asio::post(io_, [this, run] {
            if (!node_ || node_->node_id.empty()) {
                run->done.set_value({});
                return;
            }
            run_ = run;
            asio::co_spawn(io_, begin(node_, run), asio::detached);
        });
        if (finished.wait_for(60s) != std::future_status::ready) return {};
        return finished.get();
    }

    asio::awaitable<void> begin(std::shared_ptr<Connection> c, std::shared_ptr<Run> run) {
        // The first text is made before the clock starts, like every later one.
        std::string first_text = invoke_text(*c, *run);
        run->started = Clock::now();
        co_await send(*c, std::move(first_text));
        const int rest = run->single ? 0 : run->count - 1;
        for (int i = 0; i < rest; ++i) {
            std::string text = invoke_text(*c, *run);
            co_await send(*c, std::move(text));
        }
    }

    std::string invoke_text(const Connection& c, Run& run) {
        ++run.sent;
        return json{{"type", "event"},
                    {"event", "node.invoke.request"},
                    {"payload",
                     {{"id", "bench-" + std::to_string(next_invocation_++)},
                      {"nodeId", c.node_id},
                      {"command", run.command},
                      {"paramsJSON", run.params_json},
                      {"timeoutMs", 30000}}}}
            .dump();
    }

    // The one writer of a connection at a time; what comes meanwhile goes out behind it, in order.
    asio::awaitable<void> send(Connection& c, std::string text) {
        if (c.writing) {
            c.queued.push_back(std::move(text));
            co_return;
        }
        c.writing = true;
        auto token = asio::as_tuple(asio::use_awaitable);
        bool ok = true;
        if (auto [ec, n] = co_await c.ws.async_write(asio::buffer(text), token); ec) ok = false;
        while (ok && !c.queued.empty()) {
            std::string next = std::move(c.queued.front());
            c.queued.pop_front();
            if (auto [ec, n] = co_await c.ws.async_write(asio::buffer(next), token); ec) ok = false;
        }
        c.writing = false;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            socket.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(io_, serve(std::make_shared<Connection>(std::move(socket))), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
        auto token = asio::as_tuple(asio::use_awaitable);
        if (auto [ec] = co_await c->ws.async_accept(token); ec) co_return;
        c->ws.text(true);
        std::string challenge =
            json{{"type", "event"}, {"event", "connect.challenge"}, {"payload", {{"nonce", "n-1"}, {"ts", 1}}}}.dump();
        co_await send(*c, std::move(challenge));
        beast::flat_buffer buffer;
        for (;;) {
            if (auto [ec, n] = co_await c->ws.async_read(buffer, token); ec) co_return;
            const auto arrived = Clock::now();
            const json frame = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            buffer.consume(buffer.size());
            if (!frame.is_object()) continue;
            const std::string method = frame.value("method", "");
            json payload = json::object();
            std::shared_ptr<Run> finished;
            if (method == "connect") {
                const auto& params = frame.value("params", json::object());
                if (params.contains("device")) c->node_id = params["device"].value("id", "");
                if (c->node_id.empty()) c->node_id = params.value("client", json::object()).value("id", "node");
                payload = json{{"type", "hello-ok"}, {"protocol", 4}};
                node_ = c;
            } else if (method == "node.invoke.result" && run_) {
                auto& run = *run_;
                ++run.answered;
                if (run.single) {
                    run.times.push_back(arrived - run.started);
                } else if (run.answered == run.count) {
                    run.times.push_back(arrived - run.started);
                }
                if (run.answered == run.count) finished = std::exchange(run_, nullptr);
            }
            std::string answer =
                json{{"type", "res"}, {"id", frame.value("id", "")}, {"ok", true}, {"payload", payload}}.dump();
            co_await send(*c, std::move(answer));
            if (finished) {
                finished->done.set_value(std::move(finished->times));
            } else if (method == "node.invoke.result" && run_ && run_->single && run_->sent < run_->count) {
                std::string next = invoke_text(*c, *run_);
                run_->started = Clock::now();
                co_await send(*c, std::move(next));
            }
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    // io thread only
    std::shared_ptr<Connection> node_;
    std::shared_ptr<Run> run_;
    std::uint64_t next_invocation_ = 0;
};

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
        InvokeGateway gateway;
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

// A gateway for node benches: one node connection on its own thread, the challenge, a hello for "connect", an empty
// success for every request, and node invocations sent and timed from the gateway's own thread (from the write of
// the invoke to the read of its result, before the gateway answers the result), as the Node.js bench gateway does,
// so that a figure pays no hop of the harness. TCP_NODELAY, no recordings, no check of the device proof.
#pragma once

#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace bench {
namespace invoke_gateway_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using tcp = asio::ip::tcp;

class InvokeGateway {
public:
    using Clock = std::chrono::steady_clock;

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

    // Whether a node's connect has been answered, polled until `timeout` passes.
    bool wait_for_node(std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        for (;;) {
            std::promise<bool> seen;
            auto answer = seen.get_future();
            asio::post(io_, [this, &seen] { seen.set_value(node_ && !node_->node_id.empty()); });
            if (answer.get()) return true;
            if (Clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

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

    // Several invocations (command and params) written at once; the time from the first write to the read of each
    // one's result, in the order given (empty when not all came).
    std::vector<Clock::duration> together(std::vector<std::pair<std::string, std::string>> invocations) {
        auto run = std::make_shared<Run>();
        run->count = static_cast<int>(invocations.size());
        run->each = std::move(invocations);
        return start(run);
    }

private:
    struct Run {
        std::string command;
        std::string params_json;
        // `together`'s invocations; then `times` is filled by their order.
        std::vector<std::pair<std::string, std::string>> each;
        std::uint64_t first_id = 0;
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
            run->first_id = next_invocation_;
            if (!run->each.empty()) run->times.assign(run->each.size(), Clock::duration::max());
            asio::co_spawn(io_, begin(node_, run), asio::detached);
        });
        if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {};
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
        const bool listed = run.sent < static_cast<int>(run.each.size());
        const std::string& command = listed ? run.each[run.sent].first : run.command;
        const std::string& params_json = listed ? run.each[run.sent].second : run.params_json;
        ++run.sent;
        return json{{"type", "event"},
                    {"event", "node.invoke.request"},
                    {"payload",
                     {{"id", "bench-" + std::to_string(next_invocation_++)},
                      {"nodeId", c.node_id},
                      {"command", command},
                      {"paramsJSON", params_json},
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
                if (!run.each.empty()) {
                    const std::string id = frame.value("params", json::object()).value("id", "");
                    const auto number = id.starts_with("bench-") ? std::stoull(id.substr(6)) : run.first_id - 1;
                    if (number >= run.first_id && number - run.first_id < run.times.size()) {
                        run.times[number - run.first_id] = arrived - run.started;
                    }
                } else if (run.single) {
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

}  // namespace invoke_gateway_detail

using invoke_gateway_detail::InvokeGateway;

}  // namespace bench

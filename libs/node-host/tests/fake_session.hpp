// A node session without a socket: the test pushes gateway events, scripts the answers to the node's requests
// and reads back every request the node sent, in sending order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async.hpp"
#include "node_host/node.hpp"

namespace node_host::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A multi-threaded io_context, as the program runs it.
class IoRunner {
public:
    // The work guard keeps run() from returning while the context has nothing to do; without it
    // the threads could end before a test spawns its first task. Threads start in the body, when
    // context and guard_ already exist.
    explicit IoRunner(int threads = 3) : guard_(boost::asio::make_work_guard(context)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context.run(); });
    }
    // Calling shutdown() by hand beforehand is fine: threads already joined are no longer joinable
    // and are skipped.
    ~IoRunner() { shutdown(); }
    // Gives aborts that were posted to tasks time to run, so that no task is left parked at shutdown.
    void settle() { std::this_thread::sleep_for(50ms); }
    // Stops the threads; nothing runs on the context afterwards.
    void shutdown() {
        // stop() makes run() return without working off handlers still queued, and the joins then
        // wait for those in progress. Must not be called from one of these threads, which would
        // have to join itself.
        guard_.reset();
        context.stop();
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    // Declared before guard_ and threads_: the guard is built from it, and it is destroyed after
    // them.
    boost::asio::io_context context;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

struct RecordedRequest {
    std::string method;
    Json params;
};

// Has two sides running on different threads: the node session calls the overrides, the test calls
// the rest. Requests and the responder are shared under mutex_, events travel through the queue,
// and the retired flag is atomic.
class FakeTransport final : public node::SessionTransport {
public:
    using Responder =
        std::function<base::Awaitable<std::expected<Json, node::ClientError>>(RecordedRequest request)>;

    explicit FakeTransport(Json hello = Json{{"protocol", 4}}) : hello_(std::move(hello)), events_(4096) {}

    base::Awaitable<std::expected<Json, node::ClientError>> request(std::string method, Json params) override {
        RecordedRequest request{std::move(method), std::move(params)};
        Responder responder;
        {
            // Recording and picking the responder happen under one lock, which ends before the
            // co_await below. A coroutine may resume on another thread, where a std::mutex must
            // not be unlocked. The request is recorded before it is answered, so refused or
            // pending ones show up too.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            responder = responder_;
        }
        changed_.notify_all();
        // With no responder set, a request succeeds with an empty object.
        if (!responder) co_return Json::object();
        // The local copy of the responder keeps its captures alive while the answer is pending,
        // even if respond_with() replaces the stored one meanwhile.
        co_return co_await responder(std::move(request));
    }

    base::Awaitable<std::expected<node::GatewayEvent, node::ClientError>> next_event() override {
        // The queue carries expected values, so a pushed failure comes out as an ordinary item
        // holding an error. Only an empty receive is turned into the closed error.
        auto item = co_await events_.receive();
        if (!item) co_return std::unexpected(node::ClientError::closed("session retired"));
        co_return std::move(*item);
    }

    void retire() override {
        // The flag is set before the queue closes, so a reader woken by the close already sees
        // is_retired() as true.
        retired_ = true;
        events_.close();
    }
    bool is_retired() const override { return retired_.load(); }
    const Json& hello() const override { return hello_; }

    // ---- test side ----
    // Reports the session as retired while its events keep flowing.
    void mark_retired() { retired_ = true; }
    // Takes effect for requests made afterwards. An empty responder restores the default answer.
    void respond_with(Responder responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    void push_event(std::string name, Json payload) {
        (void)events_.try_send(node::GatewayEvent{std::move(name), std::move(payload)});
    }
    // Delivers one error to next_event() without retiring the session.
    void push_failure(node::ClientError error) { (void)events_.try_send(std::unexpected(std::move(error))); }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The condition is checked before any waiting, so requests already sent count. It runs with
    // mutex_ held and must work on the vector it is given: calling requests() or sent() from it
    // would lock the same mutex again. Returns false if the condition still fails when time is up.
    bool wait_until(const std::function<bool(const std::vector<RecordedRequest>&)>& done,
                    std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
    }
    std::vector<Json> sent(std::string_view method) const {
        std::vector<Json> out;
        for (const auto& request : requests()) {
            if (request.method == method) out.push_back(request.params);
        }
        return out;
    }
    // The params of the "node.invoke.result" for the invocation, waiting for it.
    std::optional<Json> result_for(const std::string& id, std::chrono::milliseconds timeout = 10s) {
        // Filled by the predicate as a side effect, so on a timeout it simply stays empty and the
        // result of wait_until() is not needed.
        std::optional<Json> found;
        wait_until(
            [&](const auto& requests) {
                for (const auto& request : requests) {
                    // The method is compared first, so value() is applied only to the params of
                    // results.
                    if (request.method == "node.invoke.result" && request.params.value("id", "") == id) {
                        found = request.params;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

private:
    Json hello_;
    base::Queue<std::expected<node::GatewayEvent, node::ClientError>> events_;
    std::atomic<bool> retired_{false};
    // Guards requests_ and responder_; mutable so that the const readers can lock it. hello_ needs
    // no lock because it does not change after construction.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedRequest> requests_;
    Responder responder_;
};

inline Json invoke_payload(const std::string& id, const std::string& command,
                           std::optional<std::string> params_json = std::nullopt,
                           std::optional<std::uint64_t> timeout_ms = std::nullopt,
                           const std::string& node_id = "node-1") {
    Json payload = {{"id", id}, {"nodeId", node_id}, {"command", command}};
    // The parameters travel as a string holding JSON text, not as a nested object. Optional fields
    // that are not given are left out entirely, not sent as null.
    if (params_json) payload["paramsJSON"] = *params_json;
    if (timeout_ms) payload["timeoutMs"] = *timeout_ms;
    return payload;
}

// Blocks the calling test thread until the condition holds or the time is up.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    // The steady clock keeps the deadline unaffected by changes to the system time. The condition
    // is tested before the clock, so it runs at least once even with a timeout of zero.
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

}  // namespace node_host::testing

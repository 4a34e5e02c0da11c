// The node against the test gateway on loopback: connect with proof and fallback, the runtime's rules over a real
// session, one real progress tick, and the supervisor's reconnect and pairing pause.
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_session.hpp"
#include "node_host/lifecycle.hpp"
#include "node_host/node.hpp"
#include "node_host/runtime.hpp"
#include "test_gateway/test_gateway.hpp"

namespace node_host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using node::ClientError;
using node::NodeSession;
using runtime::CommandRuntimeBuilder;
using runtime::HandlerOutcome;
using runtime::InvocationContext;
using testing::IoRunner;
using testing::Json;
using test_gateway::TestGateway;

// How long a test waits for what the normal path brings; only a fault uses it up.
constexpr auto kWait = 30s;

// For results that have no default value, which a future needs.
template <class T>
base::Awaitable<std::optional<T>> optional_of(base::Awaitable<T> operation) {
    // The operation is taken by value, so it lives in this coroutine's frame until it has been
    // awaited.
    co_return co_await std::move(operation);
}

// The secret is fixed, so each call gives the same device id and a test can compute it again to
// compare with what the gateway saw.
identity::NodeIdentity fixed_identity() {
    identity::SecretBytes secret{};
    secret.fill(7);
    return identity::NodeIdentity::from_secret_bytes(secret);
}

// Tests vary the platform because its spelling depends on the protocol. The device family is
// always set, so its absence in an attempt means the client left it out.
node::NodeConnectOptions node_options(std::string platform = "linux") {
    node::NodeConnectOptions options("0.1.0", std::move(platform));
    options.client.device_family = "Linux";
    options.client.display_name = "test node";
    options.identity(fixed_identity());
    return options;
}

// Returns the request's parameters as the payload.
runtime::Handler echo() {
    return [](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> { co_return ctx.invocation.params; };
}

// The counter goes up before the wait, so a test can tell how many handlers have really been
// entered. One cancel of the gate releases all handlers waiting on it.
runtime::Handler blocking(std::shared_ptr<std::atomic<int>> started, base::CancellationToken gate) {
    return [started, gate](InvocationContext) -> base::Awaitable<HandlerOutcome> {
        ++*started;
        co_await gate.cancelled();
        co_return Json("released");
    };
}

// Puts a real client and the test gateway on a loopback connection. Tests either call connect()
// and own the session themselves, or call serve(), which keeps the runtime, session and running
// coroutine in the fixture for the destructor to end.
class NodeLoopbackTest : public ::testing::Test {
protected:
    // Retiring the session makes the runtime's run() return, and the wait lets it do so before io
    // is stopped. The runtime and session members must stay alive until then, because the
    // coroutine works on them.
    ~NodeLoopbackTest() override {
        if (session_) session_->retire();
        if (run_.valid()) run_.wait_for(10s);
        io.settle();
        io.shutdown();
    }

    std::expected<NodeSession, ClientError> connect(node::NodeConnectOptions options, node::ActivationStep activation) {
        node::NodeClientConfig config(gateway.url());
        // get() blocks until the connect has ended, so the local config outlives the coroutine. It
        // also means this must be called from the test thread, not from one that io needs. The
        // optional always holds a value here, because optional_of returns one whenever it
        // completes.
        return *asio::co_spawn(io.context,
                               optional_of(node::NodeClient::connect(config, std::move(options), std::move(activation))),
                               asio::use_future)
                    .get();
    }
    // Connects with the runtime's names and serves the session.
    void serve(runtime::CommandRuntime built) {
        // The runtime is stored in the fixture before it is used, as both the activation step and
        // run() come from it and run() goes on after this function returns.
        runtime_.emplace(std::move(built));
        auto session = connect(node_options(), runtime_->activation_step());
        // A failed assertion leaves just this helper, not the test. run_ then stays invalid, which
        // the destructor allows for.
        ASSERT_TRUE(session.has_value()) << session.error();
        session_ = *session;
        run_ = asio::co_spawn(io.context, runtime_->run(*session_), asio::use_future);
    }
    // The node id is fixed to "node-1". The node repeats it in its results, and input sent to a
    // running invocation has to carry the same one.
    test_gateway::InvokeRequest invoke(std::string id, std::string command, std::optional<std::string> params = {}) {
        test_gateway::InvokeRequest request;
        request.id = std::move(id);
        request.node_id = "node-1";
        request.command = std::move(command);
        request.params_json = std::move(params);
        return request;
    }
    // A missing result is recorded as a failure without ending the test, and the null value
    // returned instead makes the caller's own comparison fail too.
    Json result(const std::string& id) {
        auto found = gateway.wait_for_result(id, kWait);
        EXPECT_TRUE(found.has_value()) << "no result for " << id;
        return found.value_or(Json());
    }

    IoRunner io;
    TestGateway gateway;
    std::optional<runtime::CommandRuntime> runtime_;
    std::optional<NodeSession> session_;
    std::future<std::expected<void, runtime::RuntimeError>> run_;
};

TEST_F(NodeLoopbackTest, ConnectsWithAVerifiedProofAndTheRuntimesNames) {
    // The gateway refuses a connect without a device proof or with unsorted keys, so a successful
    // connect already shows that both are in order.
    gateway.policy([](auto& policy) {
        policy.require_device = true;
        policy.require_sorted_keys = true;
    });
    gateway.issue_device_token("dt-issued");
    auto built = CommandRuntimeBuilder()
                     .capability("system")
                     .capability("mcp")
                     .register_command("fs.listDir", echo(), true)
                     .system_duplex_command(
                         "system.run",
                         [](runtime::InvocationAdmissionContext) -> base::Awaitable<runtime::AdmissionOutcome> {
                             co_return runtime::AdmissionOutcome{};
                         },
                         echo())
                     .build();
    ASSERT_TRUE(built.has_value());
    // Both a stored device token and a bootstrap token are offered. The check of signed_token
    // below shows that the device token is the one used in the proof.
    auto options = node_options();
    node::ConnectAuth auth;
    auth.device_token = "dt-stored";
    auth.bootstrap_token = "boot";
    options.auth(auth);

    auto session = connect(options, built->activation_step());
    ASSERT_TRUE(session.has_value()) << session.error();
    auto attempt = gateway.wait_for_connect_attempt(kWait);
    ASSERT_TRUE(attempt.has_value());
    // The streamed front() is evaluated only when the expectation fails, which means the list has
    // an entry.
    EXPECT_TRUE(attempt->problems.empty()) << attempt->problems.front();
    EXPECT_TRUE(attempt->device_verified);
    EXPECT_TRUE(attempt->keys_sorted);
    EXPECT_EQ(attempt->device_id, fixed_identity().device_id());
    EXPECT_EQ(attempt->signed_token, "dt-stored");
    // The first attempt offers exactly protocol 4 rather than a range from 3 to 4; older gateways
    // are reached by a second attempt.
    EXPECT_EQ(attempt->min_protocol, 4u);
    EXPECT_EQ(attempt->max_protocol, 4u);
    EXPECT_EQ(attempt->role, "node");
    EXPECT_EQ(attempt->client_id, "node-host");
    EXPECT_EQ(attempt->client_mode, "node");
    // The builder was given "system" before "mcp", so this order shows that the names are sorted
    // before they are sent.
    EXPECT_EQ(attempt->params["caps"], Json::array({"mcp", "system"}));
    EXPECT_EQ(attempt->params["commands"], Json::array({"fs.listDir", "system.run"}));
    EXPECT_EQ(attempt->params["scopes"], Json::array());
    EXPECT_EQ(attempt->params["client"]["deviceFamily"], "Linux");
    EXPECT_EQ(session->advertised_commands(), (std::set<std::string>{"fs.listDir", "system.run"}));
    EXPECT_TRUE(session->activated());
    // This is the token the gateway issued during the connect, not the stored one that was sent.
    EXPECT_EQ(session->issued_device_token(), "dt-issued");

    // Requests go through the session and come back with the gateway's answer.
    gateway.reply("node.skills.update", test_gateway::Reply::ok({{"accepted", 2}}));
    // The reply has to be set before the request goes out, since the gateway may answer at once.
    auto answer =
        asio::co_spawn(io.context, session->request("node.skills.update", Json{{"skills", Json::array()}}), asio::use_future)
            .get();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["accepted"], 2);
    // The session is local to this test and not in session_, so the fixture's destructor would not
    // retire it.
    session->retire();
}

// A single connect() call makes both attempts: the gateway turns down protocol 4, and the client
// connects again with 3.
TEST_F(NodeLoopbackTest, FallsBackToProtocol3WithAFreshProof) {
    gateway.accept_only_protocol(3);
    gateway.policy([](auto& policy) { policy.require_device = true; });
    auto session = connect(node_options("macos"), {});
    ASSERT_TRUE(session.has_value()) << session.error();
    auto first = gateway.wait_for_connect_attempt(kWait, 1);
    auto second = gateway.wait_for_connect_attempt(kWait, 2);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->max_protocol, 4u);
    // The same option is written in two ways: "macos" under protocol 4 and "darwin" under protocol
    // 3. The device family is dropped under protocol 3 although the options set it.
    EXPECT_EQ(first->platform, "macos");
    EXPECT_EQ(second->min_protocol, 3u);
    EXPECT_EQ(second->max_protocol, 3u);
    EXPECT_EQ(second->platform, "darwin");
    EXPECT_FALSE(second->device_family.has_value());
    EXPECT_TRUE(second->device_verified);
    // Each connection gets its own nonce and the proof covers it, so the first proof cannot be
    // sent again and a new one has to be signed for the second attempt.
    EXPECT_NE(first->challenge_nonce, second->challenge_nonce);
    EXPECT_EQ(second->params["device"]["nonce"], second->challenge_nonce);
    // Never activated: nothing advertised, and the runtime refuses the session.
    EXPECT_FALSE(second->params.contains("caps"));
    EXPECT_FALSE(second->params.contains("commands"));
    // The temporary runtime lives until the end of the full expression, which includes get(), so
    // it outlives the coroutine that runs on it.
    auto refused = asio::co_spawn(io.context, CommandRuntimeBuilder().build()->run(*session), asio::use_future).get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "the embedding did not activate this node connection");
    // A refusal also retires the session, so the caller is not left with an open connection that
    // nobody serves.
    EXPECT_TRUE(session->is_retired());
}

// The gateway accepts an attempt that offered protocol 4 but names protocol 3 in its hello. The
// client treats this as an invalid frame and fails.
TEST_F(NodeLoopbackTest, HelloProtocolMustFitTheAttempt) {
    gateway.set_hello_fields(Json{{"protocol", 3}});
    auto session = connect(node_options(), {});
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().to_string(),
              "Gateway frame was invalid: Gateway hello protocol does not support the node connect envelope");
    auto connections = gateway.connections();
    // One connection means there was no fallback: a hello that does not fit is an error, not a
    // refusal that leads to a second attempt.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_TRUE(gateway.wait_for_closed(connections[0].id, kWait));
}

// Four permits are used up step by step: three handlers, a duplicate that must not keep one, a
// fourth handler, and a fifth request that finds none left.
TEST_F(NodeLoopbackTest, DuplicatesAreRefusedAndTheFifthInvocationIsOverloaded) {
    auto started = std::make_shared<std::atomic<int>>(0);
    base::CancellationToken gate;
    serve(*CommandRuntimeBuilder().max_concurrency(4).register_command("block", blocking(started, gate), true).build());
    for (int i = 1; i <= 3; ++i) gateway.send_invoke_request(invoke("b" + std::to_string(i), "block"));
    // The duplicate may be sent only after b1 is surely running, otherwise it would not test an id
    // that is in use.
    ASSERT_TRUE(testing::eventually([&] { return started->load() == 3; }));

    // A second request with a running id is answered at once; the first goes on.
    gateway.send_invoke_request(invoke("b1", "block"));
    EXPECT_EQ(result("b1")["error"],
              (Json{{"code", "DUPLICATE_INVOCATION"}, {"message", "invocation id is already executing"}}));
    // Four permits minus three running handlers leaves one, so the refused duplicate holds none.
    // This is polled because the count may settle shortly after the answer is sent.
    ASSERT_TRUE(testing::eventually([&] { return runtime_->available_permits() == 1; }));

    gateway.send_invoke_request(invoke("b4", "block"));
    ASSERT_TRUE(testing::eventually([&] { return started->load() == 4; }));
    gateway.send_invoke_request(invoke("b5", "block"));
    auto overloaded = result("b5");
    EXPECT_EQ(overloaded["ok"], false);
    EXPECT_EQ(overloaded["error"],
              (Json{{"code", "OVERLOADED"}, {"message", "command runtime is at its concurrency limit"}}));
    // Neither the duplicate nor the overloaded request reached a handler.
    EXPECT_EQ(started->load(), 4);

    gate.cancel();
    // b1 is left out because it has two results, and a lookup by id could return the earlier
    // refusal.
    for (int i = 2; i <= 4; ++i) EXPECT_EQ(result("b" + std::to_string(i))["payload"], "released");
    // Waits for both result frames of b1: the first is the duplicate's refusal, the second the
    // result of the invocation that kept running.
    auto b1 = gateway.wait_for_frames(
        [](const test_gateway::Frame& frame) {
            return frame.method() == "node.invoke.result" && frame.json["params"]["id"] == "b1";
        },
        2, kWait);
    ASSERT_EQ(b1.size(), 2u);
    EXPECT_EQ(b1[1].json["params"], (Json{{"id", "b1"}, {"nodeId", "node-1"}, {"ok", true}, {"payload", "released"}}));
    EXPECT_TRUE(b1[1].keys_sorted);
    // The permits may come back a moment after the last result is on the wire, so this has to be
    // polled.
    EXPECT_TRUE(testing::eventually([&] { return runtime_->available_permits() == 4; }));
}

TEST_F(NodeLoopbackTest, InputAndCancelAreRoutedOverTheWire) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    serve(*CommandRuntimeBuilder()
               .register_command("collect",
                                 [](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                     Json chunks = Json::array();
                                     // The loop also stops when the input closes and next() gives
                                     // nothing. The "end" chunk is a convention of this handler,
                                     // not of the protocol.
                                     while (auto chunk = co_await ctx.io->input.next()) {
                                         if (*chunk == "end") break;
                                         chunks.push_back(*chunk);
                                     }
                                     co_return chunks;
                                 },
                                 true)
               .register_command("await_cancel",
                                 [cancelled](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                     co_await ctx.cancellation.cancelled();
                                     *cancelled = true;
                                     co_return Json("saw cancel");
                                 },
                                 true)
               .build());
    // Input is accepted only from the invocation's own node and only with a sequence number above
    // the last accepted one. So "other node" and the second 0 are dropped, while 5 is taken
    // although 1 to 4 never came from node-1.
    gateway.send_invoke_request(invoke("c-1", "collect"));
    gateway.send_invoke_input("c-1", "node-1", 0, "{\"line\":1}");
    gateway.send_invoke_input("c-1", "node-2", 1, "other node");
    gateway.send_invoke_input("c-1", "node-1", 0, "repeated");
    gateway.send_invoke_input("c-1", "node-1", 5, "{\"line\":5}");
    gateway.send_invoke_input("c-1", "node-1", 6, "end");
    EXPECT_EQ(result("c-1")["payload"], Json::array({"{\"line\":1}", "{\"line\":5}"}));

    gateway.send_invoke_request(invoke("k-1", "await_cancel"));
    // Unlike input, a cancel is matched by the invocation id alone: it names another node and
    // still takes effect.
    gateway.send_invoke_cancel("k-1", "another-node");
    EXPECT_EQ(result("k-1")["payload"], "saw cancel");
    // The flag is set before the handler returns, so it is visible once the result has arrived.
    EXPECT_TRUE(cancelled->load());
}

// The one test that waits out the real five-second progress interval. The handler ends halfway between the first
// tick and the second, so that a late timer on a loaded machine cannot move the first tick past the result.
TEST_F(NodeLoopbackTest, DuplexInvocationReportsProgressEveryFiveSeconds) {
    serve(*CommandRuntimeBuilder()
               .register_command("long",
                                 [](InvocationContext) -> base::Awaitable<HandlerOutcome> {
                                     // Ticks would fall at 5s and 10s, so a handler that ends at
                                     // 7.5s sees exactly one.
                                     co_await base::sleep_for(7500ms);
                                     co_return Json("finished");
                                 },
                                 true)
               .build());
    gateway.send_invoke_request(invoke("long-1", "long"));
    EXPECT_EQ(result("long-1")["payload"], "finished");
    // Leaves time for a stray report sent after the result to arrive, so that the count below
    // would catch it.
    std::this_thread::sleep_for(100ms);
    auto progress = gateway.progress_for("long-1");
    ASSERT_EQ(progress.size(), 1u);
    // The report carries an empty chunk, as it only shows that the invocation is alive, and its
    // sequence starts at 0.
    EXPECT_EQ(progress[0], (Json{{"chunk", ""}, {"invokeId", "long-1"}, {"nodeId", "node-1"}, {"seq", 0}}));
    // The report came before the result.
    auto frames = gateway.frames();
    std::optional<std::uint64_t> progress_at, result_at;
    for (const auto& frame : frames) {
        if (frame.method() == "node.invoke.progress") progress_at = frame.index;
        if (frame.method() == "node.invoke.result") result_at = frame.index;
    }
    ASSERT_TRUE(progress_at && result_at);
    EXPECT_LT(*progress_at, *result_at);
}

// Puts the supervisor in charge of connecting and serving, so the base fixture's session_ and run_
// stay empty. Events are recorded on io threads and read by the test thread, both under mutex_.
class SupervisedTest : public NodeLoopbackTest {
protected:
    // This runs before the base destructor, while io is still working, so the supervisor can
    // finish. It has to end here, because its callback writes to mutex_ and events_, which are
    // gone by the time the base destructor stops io.
    ~SupervisedTest() override {
        shutdown.cancel();
        if (supervised_.valid()) supervised_.wait_for(15s);
    }

    void supervise(runtime::CommandRuntime built) {
        lifecycle::NodeLifecycle settings;
        settings.policy = reconnect::ReconnectPolicy(20ms, 100ms);
        settings.reconnect_delay = 20ms;
        settings.runtime_failure_delay = 20ms;
        // The runtime ends at once when nothing runs; only a fault would outlast this.
        settings.shutdown_grace = 30s;
        const std::string url = gateway.url();
        // Every attempt builds its options anew and takes its activation step from the same
        // runtime that serves the session, so the advertised commands match the ones it can
        // handle. The url and runtime are captured by value because the step is used after this
        // function returns.
        lifecycle::ConnectStep connect_step = [url, built]() {
            return node::NodeClient::connect(node::NodeClientConfig(url), node_options(), built.activation_step());
        };
        supervised_ = asio::co_spawn(io.context,
                                     std::move(settings).run(built, connect_step,
                                                             [this](lifecycle::LifecycleEvent event) {
                                                                 std::lock_guard lock(mutex_);
                                                                 events_.push_back(std::move(event));
                                                             },
                                                             {}, shutdown),
                                     asio::use_future);
    }
    // Returns a snapshot at once without waiting, so tests poll it until enough events are there.
    std::vector<lifecycle::LifecycleEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    base::CancellationToken shutdown;
    std::future<std::optional<reconnect::ReconnectPause>> supervised_;

private:
    std::mutex mutex_;
    std::vector<lifecycle::LifecycleEvent> events_;
};

TEST_F(SupervisedTest, FailedResultDeliveryReconnects) {
    // The gateway turns down every result the node delivers, which ends the runtime with a gateway
    // error and the session with it.
    gateway.reply("node.invoke.result",
                  test_gateway::Reply::error(test_gateway::ErrorShape::invalid_request("unknown invocation")));
    supervise(*CommandRuntimeBuilder().register_command("echo", echo(), false).build());
    auto first_attempt = gateway.wait_for_connect_attempt(kWait, 1);
    ASSERT_TRUE(first_attempt.has_value());
    // Three events mean connecting, connected and ready, so the request is not sent before the
    // session is being served.
    ASSERT_TRUE(testing::eventually([&] { return events().size() >= 3; }));
    gateway.send_invoke_request(invoke("e-1", "echo", "{\"x\":1}"));
    ASSERT_TRUE(gateway.wait_for_connect_attempt(kWait, 2).has_value());
    // Eight events are five for the first session, up to its backing_off, and connecting,
    // connected and ready for the second.
    ASSERT_TRUE(testing::eventually([&] { return events().size() >= 8; }));

    using lifecycle::LifecycleEvent;
    const auto gateway_class = lifecycle::DisconnectReason::client(lifecycle::ClientErrorClass::Gateway);
    auto seen = events();
    seen.resize(8);
    EXPECT_EQ(seen[0], LifecycleEvent::connecting(1));
    // Only the kind and protocol are compared, because the server version in this event comes from
    // the test gateway and does not matter here.
    EXPECT_EQ(seen[1].kind, LifecycleEvent::Kind::Connected);
    EXPECT_EQ(seen[1].protocol, 4u);
    EXPECT_EQ(seen[2], LifecycleEvent::ready(1));
    EXPECT_EQ(seen[3], LifecycleEvent::disconnected(1, gateway_class));
    EXPECT_EQ(seen[4], LifecycleEvent::backing_off(20ms, 1, gateway_class));
    EXPECT_EQ(seen[5], LifecycleEvent::connecting(2));
    EXPECT_EQ(seen[7], LifecycleEvent::ready(2));
    // The first connection was closed when its runtime ended.
    EXPECT_TRUE(gateway.wait_for_closed(first_attempt->connection, kWait));

    shutdown.cancel();
    ASSERT_EQ(supervised_.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(supervised_.get().has_value());
    auto last = events();
    // The shutdown adds disconnected and stopped to the eight events before it. The last two are
    // read from the end of the list.
    ASSERT_GE(last.size(), 10u);
    EXPECT_EQ(last[last.size() - 2], LifecycleEvent::disconnected(2, lifecycle::DisconnectReason::shutdown()));
    EXPECT_EQ(last.back(), LifecycleEvent::stopped(2, true));
}

TEST_F(SupervisedTest, PairingRequiredPausesTheNode) {
    // Every connect is answered with a pairing error that carries the request id "req-42", which
    // has to reach the pause unchanged.
    gateway.on_connect([](const test_gateway::ConnectAttempt&) -> std::optional<test_gateway::Reply> {
        return test_gateway::Reply::error(test_gateway::ErrorShape::pairing_required("req-42"));
    });
    supervise(*CommandRuntimeBuilder().build());
    // No cancel is needed: the pause itself ends the run, and its value is what the future
    // returns.
    ASSERT_EQ(supervised_.wait_for(kWait), std::future_status::ready);
    auto pause = supervised_.get();
    ASSERT_TRUE(pause.has_value());
    EXPECT_EQ(pause->kind, reconnect::ReconnectPause::Kind::AwaitingPairing);
    EXPECT_EQ(pause->pairing.requestId, "req-42");
    EXPECT_EQ(pause->pairing.reason, reconnect::PairingReason::NotPaired);
    auto seen = events();
    // The run has ended, so three events are final: there was no back-off and no second attempt
    // after the refusal.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], lifecycle::LifecycleEvent::disconnected(
                           1, lifecycle::DisconnectReason::client(lifecycle::ClientErrorClass::Gateway)));
    EXPECT_EQ(seen[2], lifecycle::LifecycleEvent::paused(*pause));
}

}  // namespace
}  // namespace node_host

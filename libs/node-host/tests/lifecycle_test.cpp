// The supervisor with injected connect and serve steps.
#include "node_host/lifecycle.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_session.hpp"

namespace node_host::lifecycle {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using node::ClientError;
using node::NodeSession;
using testing::FakeTransport;
using testing::IoRunner;
using testing::Json;
using Kind = LifecycleEvent::Kind;
using ConnectResult = std::expected<NodeSession, ClientError>;
using ServeResult = std::expected<void, runtime::RuntimeError>;

// The default hello carries protocol 4 and server version "1.2.3", the values the back-off test
// later expects in its connected event. Tests that care about other values pass their own hello.
NodeSession fake_session(Json hello = Json{{"protocol", 4}, {"server", {{"version", "1.2.3"}}}}) {
    return NodeSession(std::make_shared<FakeTransport>(std::move(hello)), {}, true);
}

// The method and code are what tell the refusals apart: "connect" with "NOT_PAIRED" pauses the
// supervisor, while "node.invoke.result" with "INVALID_REQUEST" leads to a plain reconnect. No
// test here compares the message.
ClientError rejected(std::string method, std::string code) {
    node::Rejection rejection;
    rejection.method = std::move(method);
    rejection.code = std::move(code);
    rejection.message = "refused";
    return ClientError::rejected(std::move(rejection));
}

// Runs one supervisor per test on the io threads, while the test body watches from its own thread.
// A test calls start() once, waits in events() for the state it needs, cancels shutdown if the run
// would not end alone, and reads result() once. The recorded events are shared between the threads
// and guarded by mutex_.
class LifecycleTest : public ::testing::Test {
protected:
    // The order matters: the cancel lets the supervisor finish, the wait gives it time to do so,
    // and only then is io stopped. The recorder writes to members that are destroyed before io, so
    // no callback may still run after this body. Once result() has taken the value the future is
    // no longer valid, and the wait is skipped.
    ~LifecycleTest() override {
        shutdown.cancel();
        if (run_.valid()) run_.wait_for(10s);
        io.settle();
        io.shutdown();
    }

    // The two fixed delays differ from each other and from the policy's steps (10, 20, 40, 80 ms),
    // so the delay in a backing_off event shows which rule chose it.
    NodeLifecycle quick() {
        NodeLifecycle settings;
        settings.policy = reconnect::ReconnectPolicy(10ms, 80ms);
        settings.runtime_failure_delay = 15ms;
        settings.reconnect_delay = 5ms;
        // Only a runtime that never ends outlasts it; that case sets its own.
        settings.shutdown_grace = 30s;
        return settings;
    }

    // Connect results handed out in order; once they run out, the attempt never finishes.
    ConnectStep connect_script(std::vector<ConnectResult> results) {
        // The queue sits behind a shared pointer so that copies of the step advance through one
        // script instead of each starting again at the first result.
        auto queue = std::make_shared<std::deque<ConnectResult>>(results.begin(), results.end());
        auto mutex = std::make_shared<std::mutex>();
        return [queue, mutex]() -> base::Awaitable<ConnectResult> {
            std::optional<ConnectResult> next;
            {
                // The lock covers just the removal from the queue. It must be released before any
                // co_await, because a coroutine may resume on another thread, and a std::mutex has
                // to be unlocked by the thread that locked it.
                std::lock_guard lock(*mutex);
                if (!queue->empty()) {
                    next = std::move(queue->front());
                    queue->pop_front();
                }
            }
            if (next) co_return std::move(*next);
            // Nobody else holds this token, so nothing can cancel it and the wait has no end of
            // its own. The attempt ends only when the supervisor gives it up.
            co_await base::CancellationToken().cancelled();
            co_return std::unexpected(ClientError::closed("unreachable"));
        };
    }

    // Serve results handed out in order; once they run out, serving lasts until the session is retired.
    ServeStep serve_script(std::vector<ServeResult> results) {
        auto queue = std::make_shared<std::deque<ServeResult>>(results.begin(), results.end());
        auto mutex = std::make_shared<std::mutex>();
        // The session is a handle that shares its state with its copies: retiring one copy is seen
        // through the others, which is what the loop below relies on.
        return [queue, mutex](NodeSession session) -> base::Awaitable<ServeResult> {
            std::optional<ServeResult> next;
            {
                std::lock_guard lock(*mutex);
                if (!queue->empty()) {
                    next = std::move(queue->front());
                    queue->pop_front();
                }
            }
            // A scripted result ends the serving while the session is still live, so the
            // supervisor sees a runtime that stopped by itself.
            if (next) co_return std::move(*next);
            while (!session.is_retired()) co_await base::sleep_for(2ms);
            // Taken alone this error counts as a transport failure. After a shutdown the
            // supervisor has to report shutdown as the reason instead, which
            // ShutdownWhileServingWaitsForTheRuntime checks.
            co_return std::unexpected(runtime::RuntimeError::client(ClientError::closed("retired")));
        };
    }

    void start(NodeLifecycle settings, ServeStep serve, ConnectStep connect, ConnectedHook hook = {}) {
        run_ = asio::co_spawn(io.context,
                              std::move(settings).run_with(std::move(serve), std::move(connect), recorder(),
                                                           std::move(hook), shutdown),
                              asio::use_future);
    }

    // The callback runs on an io thread and captures the fixture by pointer. It notifies for every
    // event, and the waiting side decides whether it has seen enough.
    EventCallback recorder() {
        return [this](LifecycleEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        };
    }
    // Waits for at least `count` events and returns them all.
    std::vector<LifecycleEvent> events(std::size_t count) {
        // On a timeout this returns what has arrived so far, so callers check the size before they
        // index. It can also return more than `count`, because the supervisor keeps running; an
        // exact size holds only where the script has stopped producing events.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [&] { return events_.size() >= count; });
        return events_;
    }
    // The outer optional is empty if the run did not end in time. The inner one is empty if it
    // ended through shutdown, and holds the pause if the supervisor stopped to wait for something.
    // get() uses up the future, so this can be called once per start().
    std::optional<std::optional<reconnect::ReconnectPause>> result() {
        if (run_.wait_for(30s) != std::future_status::ready) return std::nullopt;
        return run_.get();
    }
    // Puts an event from the test itself into the same list, which fixes its place among the
    // supervisor's events.
    void mark(LifecycleEvent event) { recorder()(std::move(event)); }

    IoRunner io;
    base::CancellationToken shutdown;

private:
    std::future<std::optional<reconnect::ReconnectPause>> run_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LifecycleEvent> events_;
};

// Failed connects, connect timeouts and closed sessions all fall into this class, and it is the
// one that uses the growing delays of the policy.
const auto transport = DisconnectReason::client(ClientErrorClass::Transport);

// Six failures, one session that drops, one timeout, and then a ninth attempt that hangs because
// the script is empty.
TEST_F(LifecycleTest, TransportFailuresBackOffAndAConnectResetsTheDelay) {
    std::vector<ConnectResult> connects(6, std::unexpected(ClientError::connect("refused")));
    connects.push_back(fake_session());
    connects.push_back(std::unexpected(ClientError::connect_timeout()));
    start(quick(), serve_script({std::unexpected(runtime::RuntimeError::client(ClientError::closed("gone")))}),
          connect_script(connects));

    // Six failed attempts give 3 events each (18), the session that drops gives 5, the timeout 3
    // and the start of attempt 9 one more: 27.
    auto seen = events(27);
    ASSERT_GE(seen.size(), 27u);
    std::vector<LifecycleEvent> expected;
    // The delay doubles from 10ms and is held at the 80ms maximum from the fourth failure on.
    const std::vector<Duration> delays = {10ms, 20ms, 40ms, 80ms, 80ms, 80ms};
    for (std::uint64_t attempt = 1; attempt <= 6; ++attempt) {
        expected.push_back(LifecycleEvent::connecting(attempt));
        expected.push_back(LifecycleEvent::disconnected(attempt, transport));
        expected.push_back(LifecycleEvent::backing_off(delays[attempt - 1], attempt, transport));
    }
    expected.push_back(LifecycleEvent::connecting(7));
    expected.push_back(LifecycleEvent::connected(4, "1.2.3", 7));
    expected.push_back(LifecycleEvent::ready(7));
    expected.push_back(LifecycleEvent::disconnected(7, transport));
    // The successful connect put the delay back to its minimum, so the drop waits 10ms and the
    // next failure 20ms. The attempt number is not reset and goes on counting.
    expected.push_back(LifecycleEvent::backing_off(10ms, 7, transport));
    expected.push_back(LifecycleEvent::connecting(8));
    expected.push_back(LifecycleEvent::disconnected(8, transport));
    expected.push_back(LifecycleEvent::backing_off(20ms, 8, transport));
    expected.push_back(LifecycleEvent::connecting(9));
    seen.resize(expected.size());
    EXPECT_EQ(seen, expected);

    shutdown.cancel();
    // Attempt 9 is still inside a connect that cannot finish, so a result here means that the
    // cancel interrupts a pending connect.
    auto ended = result();
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->has_value());
    // An attempt cut off while connecting gets no disconnected event, so stopped follows
    // connecting(9) directly.
    EXPECT_EQ(events(28).back(), LifecycleEvent::stopped(9, true));
}

// The seven events are connecting, connected, ready and disconnected for the first session, then
// connecting, connected and ready for the second. With no backing_off between index 3 and 4, a
// clean end causes no wait.
TEST_F(LifecycleTest, RuntimeThatEndsCleanlyReconnectsAtOnce) {
    start(quick(), serve_script({ServeResult{}}), connect_script({fake_session(), fake_session()}));
    auto seen = events(7);
    ASSERT_GE(seen.size(), 7u);
    EXPECT_EQ(seen[3], LifecycleEvent::disconnected(1, DisconnectReason::runtime_ended()));
    EXPECT_EQ(seen[4], LifecycleEvent::connecting(2));
    EXPECT_EQ(seen[6], LifecycleEvent::ready(2));
}

// The supervisor ends by itself here, without a cancel and without a stopped event. The run is
// over before the events are read, so the count of three is final.
TEST_F(LifecycleTest, PairingRequiredPausesAndReturnsThePause) {
    start(quick(), serve_script({}), connect_script({std::unexpected(rejected("connect", "NOT_PAIRED"))}));
    auto ended = result();
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->kind, reconnect::ReconnectPause::Kind::AwaitingPairing);
    const auto seen = events(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], LifecycleEvent::connecting(1));
    EXPECT_EQ(seen[1], LifecycleEvent::disconnected(1, DisconnectReason::client(ClientErrorClass::Gateway)));
    EXPECT_EQ(seen[2], LifecycleEvent::paused(**ended));
}

// Even with the token already cancelled the first attempt is announced, and then given up.
TEST_F(LifecycleTest, ShutdownBeforeTheStartStopsWhileConnecting) {
    shutdown.cancel();
    start(quick(), serve_script({}), connect_script({}));
    auto ended = result();
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->has_value());
    EXPECT_EQ(events(2), (std::vector<LifecycleEvent>{LifecycleEvent::connecting(1), LifecycleEvent::stopped(1, true)}));
}

// The serve script returns only once the session is retired. The run can therefore end within the
// grace only if the supervisor retires the session on shutdown and then waits for the runtime.
TEST_F(LifecycleTest, ShutdownWhileServingWaitsForTheRuntime) {
    start(quick(), serve_script({}), connect_script({fake_session()}));
    ASSERT_EQ(events(3).size(), 3u);
    shutdown.cancel();
    auto ended = result();
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->has_value());
    const auto seen = events(5);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[3], LifecycleEvent::disconnected(1, DisconnectReason::shutdown()));
    EXPECT_EQ(seen[4], LifecycleEvent::stopped(1, true));
}

// This runtime ignores retirement, so the supervisor has to abandon it when the grace runs out.
// The false in the stopped event records that.
TEST_F(LifecycleTest, RuntimeOutlastingTheGraceStopsForcibly) {
    auto stuck = [](NodeSession) -> base::Awaitable<ServeResult> {
        co_await base::CancellationToken().cancelled();
        co_return ServeResult{};
    };
    auto session = fake_session();
    auto settings = quick();
    // The grace must be well below the 30s that result() waits, or the test would time out before
    // the supervisor gives up.
    settings.shutdown_grace = 2s;
    start(std::move(settings), stuck, connect_script({session}));
    ASSERT_EQ(events(3).size(), 3u);
    shutdown.cancel();
    auto ended = result();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(events(5).back(), LifecycleEvent::stopped(1, false));
    // The session is retired even when its runtime does not react, and the copy kept by the test
    // shows it.
    EXPECT_TRUE(session.is_retired());
}

TEST_F(LifecycleTest, RuntimeFailuresWaitTheirFixedDelays) {
    using runtime::RuntimeError;
    start(quick(),
          serve_script({std::unexpected(RuntimeError::delivery_saturated()),
                        std::unexpected(RuntimeError::task("result delivery worker stopped unexpectedly")),
                        std::unexpected(RuntimeError::client(rejected("node.invoke.result", "INVALID_REQUEST"))),
                        std::unexpected(RuntimeError::client(ClientError::lagged(4)))}),
          connect_script({fake_session(), fake_session(), fake_session(), fake_session(), fake_session()}));
    // Each failed round gives five events: connecting, connected, ready, disconnected,
    // backing_off. Round n therefore has its disconnected event at index 5(n-1)+3, for example 13
    // for the third, and four rounds plus connecting(5) make 21.
    const auto seen = events(21);
    ASSERT_GE(seen.size(), 21u);
    const auto saturated = DisconnectReason::runtime(RuntimeErrorClass::DeliverySaturated);
    const auto task = DisconnectReason::runtime(RuntimeErrorClass::ResultTask);
    const auto gateway = DisconnectReason::client(ClientErrorClass::Gateway);
    const auto lagged = DisconnectReason::client(ClientErrorClass::EventLagged);
    // Failures of the runtime itself wait runtime_failure_delay, 15ms, and the second in a row
    // waits no longer than the first.
    EXPECT_EQ(seen[3], LifecycleEvent::disconnected(1, saturated));
    EXPECT_EQ(seen[4], LifecycleEvent::backing_off(15ms, 1, saturated));
    EXPECT_EQ(seen[8], LifecycleEvent::disconnected(2, task));
    EXPECT_EQ(seen[9], LifecycleEvent::backing_off(15ms, 2, task));
    // Gateway refusals and lagged events wait the shorter reconnect_delay, 5ms. A refusal of a
    // result is not a reason to pause, unlike the refused connect in the pairing test.
    EXPECT_EQ(seen[13], LifecycleEvent::disconnected(3, gateway));
    EXPECT_EQ(seen[14], LifecycleEvent::backing_off(5ms, 3, gateway));
    EXPECT_EQ(seen[18], LifecycleEvent::disconnected(4, lagged));
    EXPECT_EQ(seen[19], LifecycleEvent::backing_off(5ms, 4, lagged));
    EXPECT_EQ(seen[20], LifecycleEvent::connecting(5));
}

TEST_F(LifecycleTest, ConnectedHookRunsBetweenConnectedAndReady) {
    // The version is a number rather than a string here, so the connected event is expected to
    // carry none.
    auto session = fake_session(Json{{"protocol", 3}, {"server", {{"version", 7}}}});
    start(quick(), serve_script({}), connect_script({session}), [this, session](const NodeSession& given) {
        EXPECT_EQ(given.token(), session.token());
        mark(LifecycleEvent::stopped(99, false));  // a marker for the hook's place
    });
    const auto seen = events(4);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[1], LifecycleEvent::connected(3, std::nullopt, 1));
    EXPECT_EQ(seen[2], LifecycleEvent::stopped(99, false));
    EXPECT_EQ(seen[3], LifecycleEvent::ready(1));
}

// With 30s as both minimum and maximum the supervisor is surely still waiting when the cancel
// arrives. Had it slept to the end, a second connecting event would come before the stop.
TEST_F(LifecycleTest, ShutdownDuringBackOffStops) {
    auto settings = quick();
    settings.policy = reconnect::ReconnectPolicy(30s, 30s);
    start(std::move(settings), serve_script({}), connect_script({std::unexpected(ClientError::closed("x"))}));
    ASSERT_EQ(events(3).back(), LifecycleEvent::backing_off(30s, 1, transport));
    shutdown.cancel();
    ASSERT_TRUE(result().has_value());
    EXPECT_EQ(events(4).back(), LifecycleEvent::stopped(1, true));
}

// TLS errors are sorted by their text: the two fingerprint messages point to wrong settings, while
// another text such as "handshake" counts as a transport failure.
TEST(ClientErrorClass, SortsEveryError) {
    struct Case {
        ClientError error;
        std::string_view name;
    };
    const std::vector<Case> cases = {
        {ClientError::invalid_url("x"), "Configuration"},
        {ClientError::insecure_plaintext(), "Configuration"},
        {ClientError::tls("Gateway TLS certificate fingerprint mismatch"), "Configuration"},
        {ClientError::tls("Gateway TLS fingerprint requires a wss:// URL"), "Configuration"},
        {ClientError::tls("handshake"), "Transport"},
        {ClientError::connect("x"), "Transport"},
        {ClientError::connect_timeout(), "Transport"},
        {ClientError::challenge_timeout(), "Transport"},
        {ClientError::write_timeout("x"), "Transport"},
        {ClientError::closed("x"), "Transport"},
        {ClientError::invalid_challenge("x"), "Protocol"},
        {ClientError::invalid_frame("x"), "Protocol"},
        {ClientError::connect_params("x"), "Identity"},
        {ClientError::identity(identity::IdentityError::invalid_public_key()), "Identity"},
        {rejected("connect", "X"), "Gateway"},
        {ClientError::request_timeout("connect"), "RequestTimeout"},
        {ClientError::lagged(1), "EventLagged"},
        {ClientError::not_activated(), "Activation"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(class_of(c.error)), c.name) << c.error;
    EXPECT_EQ(to_string(RuntimeErrorClass::DeliverySaturated), "DeliverySaturated");
    EXPECT_EQ(to_string(RuntimeErrorClass::ResultTask), "ResultTask");
}

TEST(ConnectedEvent, ReadsProtocolAndServerVersion) {
    struct Case {
        Json hello;
        std::optional<std::uint64_t> protocol;
        std::optional<std::string> version;
    };
    // Only a non-negative integer is taken as the protocol and only a string as the version, so
    // -1, 4.5 and "4" all give none. A hello or a server entry of the wrong JSON type must give
    // empty fields, not an error.
    const std::vector<Case> cases = {
        {Json{{"protocol", 4}, {"server", {{"version", "2026.1"}}}}, 4, "2026.1"},
        {Json{{"protocol", -1}}, std::nullopt, std::nullopt},
        {Json{{"protocol", 4.5}, {"server", "x"}}, std::nullopt, std::nullopt},
        {Json{{"protocol", "4"}, {"server", {{"version", 3}}}}, std::nullopt, std::nullopt},
        {Json::array(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hello.dump());
        EXPECT_EQ(connected_event(5, fake_session(c.hello)), LifecycleEvent::connected(c.protocol, c.version, 5));
    }
}

}  // namespace
}  // namespace node_host::lifecycle

/*
 * Keeps a node connected by looping through connect, serve and a wait before the next try, until
 * shutdown is requested or the policy pauses the run. Each stage and timer is a Spawned task that
 * stores its result and wakes one shared notification; the supervisor then checks again what has
 * finished. Client errors are classified for the events and passed to the policy, which picks a
 * delay or a pause, while runtime faults use a fixed delay. The result of a run is the pause
 * reason, or empty after a shutdown. Event callbacks run inside the loop, in the order in which
 * things happen.
 */
#include "node_host/lifecycle.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <ostream>
#include <random>

#include <boost/asio/this_coro.hpp>


namespace node_host::lifecycle {

namespace asio = boost::asio;
using node::ClientError;
using reconnect::ReconnectDirective;
using reconnect::ReconnectPause;

// ---------------------------------------------------------------------------------------------------------------
// Classes and events.

ClientErrorClass class_of(const ClientError& error) {
    using K = ClientError::Kind;
    // There is no default case, so a compiler with switch warnings can point out a newly added
    // kind; until it is listed, it counts as Transport.
    switch (error.kind()) {
        case K::InvalidUrl:
        case K::InsecurePlaintext: return ClientErrorClass::Configuration;
        case K::Tls:
            // The class depends on the message text. These two fingerprint errors count as
            // Configuration, other TLS errors as Transport, so rewording the messages where they
            // are raised changes the class.
            if (error.text().find("Gateway TLS certificate fingerprint mismatch") != std::string::npos ||
                error.text().find("Gateway TLS fingerprint requires a wss:// URL") != std::string::npos) {
                return ClientErrorClass::Configuration;
            }
            return ClientErrorClass::Transport;
        case K::Connect:
        case K::ConnectTimeout:
        case K::ChallengeTimeout:
        case K::WriteTimeout:
        case K::Closed: return ClientErrorClass::Transport;
        case K::InvalidChallenge:
        case K::InvalidFrame: return ClientErrorClass::Protocol;
        case K::ConnectParams:
        case K::Identity: return ClientErrorClass::Identity;
        case K::Rejected: return ClientErrorClass::Gateway;
        case K::RequestTimeout: return ClientErrorClass::RequestTimeout;
        case K::Lagged: return ClientErrorClass::EventLagged;
        case K::NotActivated: return ClientErrorClass::Activation;
    }
    return ClientErrorClass::Transport;
}

// These names end up in the printed events, for example Client(Transport).
std::string_view to_string(ClientErrorClass value) noexcept {
    switch (value) {
        case ClientErrorClass::Configuration: return "Configuration";
        case ClientErrorClass::Transport: return "Transport";
        case ClientErrorClass::Protocol: return "Protocol";
        case ClientErrorClass::Identity: return "Identity";
        case ClientErrorClass::Gateway: return "Gateway";
        case ClientErrorClass::RequestTimeout: return "RequestTimeout";
        case ClientErrorClass::EventLagged: return "EventLagged";
        case ClientErrorClass::Activation: return "Activation";
    }
    return "";
}

std::string_view to_string(RuntimeErrorClass value) noexcept {
    switch (value) {
        case RuntimeErrorClass::DeliverySaturated: return "DeliverySaturated";
        case RuntimeErrorClass::ResultTask: return "ResultTask";
    }
    return "";
}

// This and the following factories set only the fields that belong to their kind; the rest keep
// their defaults, so readers must look at kind first.
LifecycleEvent LifecycleEvent::connecting(std::uint64_t attempt) {
    LifecycleEvent event;
    event.kind = Kind::Connecting;
    event.attempt = attempt;
    return event;
}

LifecycleEvent LifecycleEvent::connected(std::optional<std::uint64_t> protocol,
                                         std::optional<std::string> server_version, std::uint64_t attempt) {
    LifecycleEvent event;
    event.kind = Kind::Connected;
    event.protocol = protocol;
    event.server_version = std::move(server_version);
    event.attempt = attempt;
    return event;
}

LifecycleEvent LifecycleEvent::ready(std::uint64_t attempt) {
    LifecycleEvent event;
    event.kind = Kind::Ready;
    event.attempt = attempt;
    return event;
}

LifecycleEvent LifecycleEvent::disconnected(std::uint64_t attempt, DisconnectReason reason) {
    LifecycleEvent event;
    event.kind = Kind::Disconnected;
    event.attempt = attempt;
    event.reason = reason;
    return event;
}

LifecycleEvent LifecycleEvent::backing_off(Duration delay, std::uint64_t attempt, DisconnectReason reason) {
    LifecycleEvent event;
    event.kind = Kind::BackingOff;
    event.delay = delay;
    event.attempt = attempt;
    event.reason = reason;
    return event;
}

// Carries no attempt number, only the reason for the pause.
LifecycleEvent LifecycleEvent::paused(ReconnectPause pause) {
    LifecycleEvent event;
    event.kind = Kind::Paused;
    event.pause = std::move(pause);
    return event;
}

LifecycleEvent LifecycleEvent::stopped(std::uint64_t attempt, bool graceful) {
    LifecycleEvent event;
    event.kind = Kind::Stopped;
    event.attempt = attempt;
    event.graceful = graceful;
    return event;
}

std::ostream& operator<<(std::ostream& out, const LifecycleEvent& event) {
    auto reason = [&]() -> std::string {
        // A missing reason prints as empty text, as in "Disconnected(3, )".
        if (!event.reason) return "";
        switch (event.reason->kind) {
            case DisconnectReason::Kind::Client: return fmt::format("Client({})", to_string(event.reason->client_class));
            case DisconnectReason::Kind::Runtime:
                return fmt::format("Runtime({})", to_string(event.reason->runtime_class));
            case DisconnectReason::Kind::RuntimeEnded: return "RuntimeEnded";
            case DisconnectReason::Kind::Shutdown: return "Shutdown";
        }
        return "";
    };
    switch (event.kind) {
        case LifecycleEvent::Kind::Connecting: return out << "Connecting(" << event.attempt << ")";
        case LifecycleEvent::Kind::Connected:
            // An unknown protocol prints as 0, so the output doesn't tell it from a real 0.
            return out << "Connected(" << event.attempt << ", protocol " << event.protocol.value_or(0) << ")";
        case LifecycleEvent::Kind::Ready: return out << "Ready(" << event.attempt << ")";
        case LifecycleEvent::Kind::Disconnected:
            return out << "Disconnected(" << event.attempt << ", " << reason() << ")";
        case LifecycleEvent::Kind::BackingOff:
            // The "ns" suffix is right only as long as Duration counts nanoseconds.
            return out << "BackingOff(" << event.delay.count() << "ns, " << event.attempt << ", " << reason() << ")";
        case LifecycleEvent::Kind::Paused: return out << "Paused";
        case LifecycleEvent::Kind::Stopped:
            return out << "Stopped(" << event.attempt << ", " << (event.graceful ? "graceful" : "forced") << ")";
    }
    return out;
}

// Reads the hello message leniently: a missing field or one of the wrong type leaves its optional
// empty, and the event is still made.
LifecycleEvent connected_event(std::uint64_t attempt, const node::NodeSession& session) {
    const auto& hello = session.hello();
    std::optional<std::uint64_t> protocol;
    std::optional<std::string> server_version;
    if (hello.is_object()) {
        if (auto it = hello.find("protocol"); it != hello.end()) {
            // JSON integers may be stored as signed or unsigned, depending on how the value was
            // made, so both are accepted. A 3 is taken either way, while -1 and 3.0 leave protocol
            // empty.
            if (it->is_number_unsigned()) {
                protocol = it->get<std::uint64_t>();
            } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
                protocol = static_cast<std::uint64_t>(it->get<std::int64_t>());
            }
        }
        if (auto server = hello.find("server"); server != hello.end() && server->is_object()) {
            if (auto version = server->find("version"); version != server->end() && version->is_string()) {
                server_version = version->get<std::string>();
            }
        }
    }
    return LifecycleEvent::connected(protocol, std::move(server_version), attempt);
}

// ---------------------------------------------------------------------------------------------------------------
// The run.

namespace {

// An operation running as a task of its own, whose end wakes the supervisor. The supervisor itself only ever waits
// on one notification, so that it needs no strand of its own.
template <class T>
class Spawned {
public:
    template <class Make>
    static std::unique_ptr<Spawned> start(const base::Executor& executor, const base::Notify& wake, Make make) {
        // The constructor is private, so std::make_unique can't reach it.
        auto spawned = std::unique_ptr<Spawned>(new Spawned);
        // The task holds the shared state and not the Spawned object, so it can still finish
        // cleanly after its owner is gone.
        auto state = spawned->state_;
        spawned->task_ = base::spawn_detached(executor, [state, wake, make = std::move(make)]() mutable -> base::Awaitable<void> {
            std::optional<T> value;
            std::exception_ptr error;
            try {
                value.emplace(co_await make());
            } catch (...) {
                // Kept for later because co_await is not allowed inside a catch handler, and the
                // check below needs one.
                error = std::current_exception();
            }
            if (error) {
                auto cancellation = co_await asio::this_coro::cancellation_state;
                // An exception after an abort is taken as the effect of that abort. Nothing is
                // stored and nobody is woken, so ready() stays false.
                if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
            }
            {
                // Value, error and done change under one lock, so whoever sees done also sees the
                // complete result.
                std::lock_guard lock(state->mutex);
                state->value = std::move(value);
                state->error = error;
                state->done = true;
            }
            // Must come after done is set: the supervisor tests ready() when it wakes and would go
            // back to sleep if it were still false.
            wake.notify_all();
        });
        return spawned;
    }

    // Resetting the pointer or leaving its scope therefore stops a task that is still running.
    ~Spawned() { task_.abort(); }
    void abort() { task_.abort(); }

    bool ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }
    // The value, or the description of the fault that ended the task.
    std::expected<T, std::string> take() {
        // Call this once, after ready() is true. The value is moved out but the optional stays
        // engaged, so a second call would return a moved-from value.
        std::lock_guard lock(state_->mutex);
        if (state_->value) return std::move(*state_->value);
        try {
            // Rethrowing is the way to get from an exception_ptr back to the message text.
            if (state_->error) std::rethrow_exception(state_->error);
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        } catch (...) {
        }
        return std::unexpected(std::string("unknown exception"));
    }

private:
    // Shared by the task and its owner, which may run on different threads, hence the mutex.
    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
    };
    Spawned() = default;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    base::TaskHandle task_;
};

// Returns a bool because Spawned stores its result in an optional, which can't hold void.
base::Awaitable<bool> sleep_then_true(Duration delay) {
    co_await base::sleep_for(std::chrono::duration_cast<base::Clock::duration>(delay));
    co_return true;
}

// Takes the runtime by value, so it lives in this coroutine's frame for as long as the session is
// served.
base::Awaitable<std::expected<void, runtime::RuntimeError>> serve_with_runtime(runtime::CommandRuntime runtime,
                                                                            node::NodeSession session) {
    co_return co_await runtime.run(std::move(session));
}

// Apart from wake, these fields are used by the supervisor coroutine alone and need no lock.
// Spawned tasks get copies of what they need and report back through their own State.
struct Supervisor {
    NodeLifecycle settings;
    ServeStep serve;
    ConnectStep connect;
    EventCallback on_event;
    ConnectedHook on_connected;
    base::CancellationToken shutdown;

    base::Executor executor;
    // Shared by all tasks of the run, so a wake-up doesn't say what has ended; every waiter must
    // test its own condition again.
    base::Notify wake;
    std::minstd_rand random{std::random_device{}()};
    // Counts connect attempts over the whole run: the first is 1, a success doesn't reset it, and
    // it stays at the maximum instead of wrapping to 0.
    std::uint64_t attempt = 0;

    void emit(LifecycleEvent event) {
        // Called directly on the supervisor's path, so a slow callback holds up the loop and one
        // that throws ends the run.
        if (on_event) on_event(std::move(event));
    }

    // Waits until the shutdown token is raised or `ready` holds: true for the shutdown. When both hold at once,
    // either may be taken.
    template <class Ready>
    base::Awaitable<bool> shutdown_first(Ready ready) {
        for (;;) {
            // Prepared before the two conditions are read, so that a task ending between the test
            // and the wait isn't missed.
            auto waiter = wake.prepare();
            const bool stop = shutdown.is_cancelled();
            const bool done = ready();
            // If the finished work is taken, the caller handles it, and the raised token is seen
            // at the next wait.
            if (stop && done) co_return std::uniform_int_distribution<int>(0, 1)(random) == 0;
            if (stop) co_return true;
            if (done) co_return false;
            co_await waiter.wait();
        }
    }

    // Waits out the delay unless the shutdown comes first: true when the run goes on.
    base::Awaitable<bool> backoff_or_stop(Duration delay, DisconnectReason reason) {
        emit(LifecycleEvent::backing_off(delay, attempt, reason));
        // A separate task, so that a shutdown can cut the wait short. With a delay of 30 s and a
        // shutdown after 5 s, Stopped follows at 5 s, and the timer is aborted when this function
        // returns.
        auto timer = Spawned<bool>::start(executor, wake, [delay] { return sleep_then_true(delay); });
        if (co_await shutdown_first([&] { return timer->ready(); })) {
            // Counts as graceful because no session is being served during a backoff.
            emit(LifecycleEvent::stopped(attempt, true));
            co_return false;
        }
        co_return true;
    }

    // Disconnected, then the policy's directive. The pause when the run ends paused.
    base::Awaitable<std::expected<bool, ReconnectPause>> handle_client_failure(const ClientError& error) {
        // Has three outcomes that callers must keep apart: an error means paused, false means
        // stopped by shutdown, and true means try again.
        const auto reason = DisconnectReason::client(class_of(error));
        emit(LifecycleEvent::disconnected(attempt, reason));
        const ReconnectDirective directive = settings.policy.after_failure(error);
        switch (directive.kind) {
            case ReconnectDirective::Kind::Pause:
                // A Pause directive must carry its reason, as it is read here without a test.
                emit(LifecycleEvent::paused(*directive.pause_reason));
                co_return std::unexpected(*directive.pause_reason);
            // Uses the fixed delay from the settings and ignores directive.delay, unlike the cases
            // below.
            case ReconnectDirective::Kind::Reconnect: co_return co_await backoff_or_stop(settings.reconnect_delay, reason);
            case ReconnectDirective::Kind::Backoff:
            case ReconnectDirective::Kind::RetryWithDeviceToken: co_return co_await backoff_or_stop(directive.delay, reason);
        }
        co_return co_await backoff_or_stop(directive.delay, reason);
    }

    base::Awaitable<bool> handle_runtime_failure(RuntimeErrorClass value) {
        // The policy is not asked here, so a runtime fault can delay the run but never pause it.
        const auto reason = DisconnectReason::runtime(value);
        emit(LifecycleEvent::disconnected(attempt, reason));
        co_return co_await backoff_or_stop(settings.runtime_failure_delay, reason);
    }

    base::Awaitable<std::optional<ReconnectPause>> run() {
        // The shutdown token's waiter lives as long as the run.
        auto watcher = Spawned<bool>::start(executor, wake, [token = shutdown]() -> base::Awaitable<bool> {
            // Turns the token into a wake-up of the shared notification. Without it, a shutdown
            // during a long wait would go unseen until some other task ended.
            co_await token.cancelled();
            co_return true;
        });

        for (;;) {
            // Connect stage.
            if (attempt != std::numeric_limits<std::uint64_t>::max()) ++attempt;
            emit(LifecycleEvent::connecting(attempt));
            auto connecting = Spawned<std::expected<node::NodeSession, ClientError>>::start(
                executor, wake, [connect = connect] { return connect(); });
            if (co_await shutdown_first([&] { return connecting->ready(); })) {
                // Asks the unfinished attempt to stop before the listener hears of it. No session
                // was handed over yet, so the stop counts as graceful.
                connecting->abort();
                emit(LifecycleEvent::stopped(attempt, true));
                co_return std::nullopt;
            }
            auto taken = connecting->take();
            // Frees the finished task now, as the failure path below may wait for a long time.
            connecting.reset();
            // A connect step that threw counts as a failed transport, like any other failed attempt.
            std::expected<node::NodeSession, ClientError> connected =
                taken ? std::move(*taken) : std::unexpected(ClientError::connect(taken.error()));
            if (!connected) {
                auto next = co_await handle_client_failure(connected.error());
                // The outer test finds a pause, which becomes the result of the run. The inner
                // false means that shutdown came during the backoff and Stopped has already been
                // emitted.
                if (!next) co_return std::move(next.error());
                if (!*next) co_return std::nullopt;
                continue;
            }
            node::NodeSession session = std::move(*connected);
            // Reset on every successful connect, so that a later drop isn't judged by the failures
            // before it.
            settings.policy.reset();
            emit(connected_event(attempt, session));
            // Runs between Connected and Ready, so the hook has returned before Ready is announced
            // and before serving starts.
            if (on_connected) on_connected(session);
            emit(LifecycleEvent::ready(attempt));

            // Serve stage.
            auto serving = Spawned<std::expected<void, runtime::RuntimeError>>::start(
                executor, wake, [serve = serve, session] { return serve(session); });
            if (co_await shutdown_first([&] { return serving->ready(); })) {
                // Emitted before the grace wait, so listeners learn of the disconnect at once and
                // get Stopped only when the wait is over.
                emit(LifecycleEvent::disconnected(attempt, DisconnectReason::shutdown()));
                // Retired before the grace timer starts; the serve step then has that time to
                // finish by itself.
                session.retire();
                auto grace = Spawned<bool>::start(executor, wake, [delay = settings.shutdown_grace] {
                    return sleep_then_true(delay);
                });
                for (;;) {
                    // shutdown_first is no use here: the token is already raised, so it could
                    // return at once without waiting. With a grace of 5 s, a serve step ending
                    // after 2 s gives a graceful stop, and one still running at 5 s is aborted and
                    // reported as forced.
                    auto waiter = wake.prepare();
                    if (serving->ready() || grace->ready()) break;
                    co_await waiter.wait();
                }
                // Read before the reset, which aborts the task and drops the handle.
                const bool graceful = serving->ready();
                serving.reset();
                emit(LifecycleEvent::stopped(attempt, graceful));
                co_return std::nullopt;
            }
            // The serve step ended by itself. The old session is retired before any retry, so it
            // isn't left active beside its successor.
            session.retire();
            auto served = serving->take();
            serving.reset();
            // Two layers of failure: an empty outer value means that the step threw, while the
            // inner one holds a RuntimeError that it returned.
            if (!served) {
                auto next = co_await handle_runtime_failure(RuntimeErrorClass::ResultTask);
                if (!next) co_return std::nullopt;
                continue;
            }
            if (*served) {
                // A normal end leads straight to the next attempt, without a delay or a BackingOff
                // event.
                emit(LifecycleEvent::disconnected(attempt, DisconnectReason::runtime_ended()));
                continue;
            }
            // Refers into served, which therefore has to stay alive and unmoved until the switch
            // is done, including its waits.
            const runtime::RuntimeError& failure = served->error();
            switch (failure.kind()) {
                case runtime::RuntimeError::Kind::Client: {
                    // Treated like a failed connect, so the policy may also pause the run after a
                    // session that was already up. An error of this kind must carry its client
                    // error.
                    auto next = co_await handle_client_failure(*failure.client_error());
                    if (!next) co_return std::move(next.error());
                    if (!*next) co_return std::nullopt;
                    break;
                }
                case runtime::RuntimeError::Kind::DeliverySaturated:
                    if (!co_await handle_runtime_failure(RuntimeErrorClass::DeliverySaturated)) co_return std::nullopt;
                    break;
                case runtime::RuntimeError::Kind::Task:
                    // Reported with the same class as a serve step that threw, so events don't
                    // tell the two apart.
                    if (!co_await handle_runtime_failure(RuntimeErrorClass::ResultTask)) co_return std::nullopt;
                    break;
            }
        }
    }
};

base::Awaitable<std::optional<ReconnectPause>> run_supervisor(NodeLifecycle settings, ServeStep serve,
                                                              ConnectStep connect, EventCallback on_event,
                                                              ConnectedHook on_connected,
                                                              base::CancellationToken shutdown) {
    // Lives in this coroutine's frame until run() ends, which keeps the members and the references
    // taken by its waiting lambdas valid.
    Supervisor supervisor;
    supervisor.settings = std::move(settings);
    supervisor.serve = std::move(serve);
    supervisor.connect = std::move(connect);
    supervisor.on_event = std::move(on_event);
    supervisor.on_connected = std::move(on_connected);
    supervisor.shutdown = std::move(shutdown);
    // Spawned tasks may run beside the supervisor on this executor, which is why their results
    // pass through a mutex.
    supervisor.executor = base::unstranded(co_await asio::this_coro::executor);
    co_return co_await supervisor.run();
}

}  // namespace

base::Awaitable<std::optional<ReconnectPause>> NodeLifecycle::run(runtime::CommandRuntime runtime, ConnectStep connect,
                                                                  EventCallback on_event, ConnectedHook on_connected,
                                                                  base::CancellationToken shutdown) && {
    ServeStep serve = [runtime = std::move(runtime)](node::NodeSession session) {
        // Passes a copy of the runtime, because the step is called again for each new session.
        return serve_with_runtime(runtime, std::move(session));
    };
    // The settings are moved into the coroutine's parameters during this call, so the
    // NodeLifecycle object need not outlive the returned awaitable.
    return run_supervisor(std::move(*this), std::move(serve), std::move(connect), std::move(on_event),
                          std::move(on_connected), std::move(shutdown));
}

base::Awaitable<std::optional<ReconnectPause>> NodeLifecycle::run_with(ServeStep serve, ConnectStep connect,
                                                                       EventCallback on_event,
                                                                       ConnectedHook on_connected,
                                                                       base::CancellationToken shutdown) && {
    // Takes the same path as run, with the caller's own serve step. That step must be callable
    // repeatedly, once per successful connect.
    return run_supervisor(std::move(*this), std::move(serve), std::move(connect), std::move(on_event),
                          std::move(on_connected), std::move(shutdown));
}

}  // namespace node_host::lifecycle

// The supervisor that keeps a node connected: connect, serve the session with the command runtime, and after
// every failure ask the reconnect policy whether to wait and retry or to stop. Each step is reported as a
// `LifecycleEvent`. The run ends paused (the policy gave up) or stopped (the shutdown token was raised).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "node_host/node.hpp"
#include "node_host/reconnect.hpp"
#include "node_host/runtime.hpp"

namespace node_host::lifecycle {

using Duration = std::chrono::nanoseconds;

// How a failed connection is named to the user; the names are shown as they stand.
enum class ClientErrorClass {
    Configuration,
    Transport,
    Protocol,
    Identity,
    Gateway,
    RequestTimeout,
    EventLagged,
    Activation,
};
[[nodiscard]] ClientErrorClass class_of(const node::ClientError& error);
[[nodiscard]] std::string_view to_string(ClientErrorClass value) noexcept;

enum class RuntimeErrorClass { DeliverySaturated, ResultTask };
[[nodiscard]] std::string_view to_string(RuntimeErrorClass value) noexcept;

struct DisconnectReason {
    enum class Kind { Client, Runtime, RuntimeEnded, Shutdown };

    static DisconnectReason client(ClientErrorClass value) { return {Kind::Client, value, {}}; }
    static DisconnectReason runtime(RuntimeErrorClass value) { return {Kind::Runtime, {}, value}; }
    static DisconnectReason runtime_ended() { return {Kind::RuntimeEnded, {}, {}}; }
    static DisconnectReason shutdown() { return {Kind::Shutdown, {}, {}}; }

    Kind kind = Kind::Shutdown;
    ClientErrorClass client_class = ClientErrorClass::Transport;    // Client
    RuntimeErrorClass runtime_class = RuntimeErrorClass::ResultTask;  // Runtime

    friend bool operator==(const DisconnectReason&, const DisconnectReason&) = default;
};

struct LifecycleEvent {
    enum class Kind { Connecting, Connected, Ready, Disconnected, BackingOff, Paused, Stopped };

    static LifecycleEvent connecting(std::uint64_t attempt);
    static LifecycleEvent connected(std::optional<std::uint64_t> protocol, std::optional<std::string> server_version,
                                    std::uint64_t attempt);
    static LifecycleEvent ready(std::uint64_t attempt);
    static LifecycleEvent disconnected(std::uint64_t attempt, DisconnectReason reason);
    static LifecycleEvent backing_off(Duration delay, std::uint64_t attempt, DisconnectReason reason);
    static LifecycleEvent paused(reconnect::ReconnectPause pause);
    static LifecycleEvent stopped(std::uint64_t attempt, bool graceful);

    Kind kind = Kind::Connecting;
    std::uint64_t attempt = 0;                  // every kind but Paused
    std::optional<std::uint64_t> protocol;      // Connected
    std::optional<std::string> server_version;  // Connected
    std::optional<DisconnectReason> reason;     // Disconnected, BackingOff
    Duration delay{};                           // BackingOff
    std::optional<reconnect::ReconnectPause> pause;  // Paused
    bool graceful = false;                      // Stopped

    friend bool operator==(const LifecycleEvent&, const LifecycleEvent&) = default;
};
std::ostream& operator<<(std::ostream& out, const LifecycleEvent& event);

// The Connected event: the hello's "protocol" when it is a non-negative integer and its "server"."version" when
// that is a string.
[[nodiscard]] LifecycleEvent connected_event(std::uint64_t attempt, const node::NodeSession& session);

// One connect attempt (the embedder activates the runtime on it).
using ConnectStep = std::function<base::Awaitable<std::expected<node::NodeSession, node::ClientError>>()>;
// Serves one session until it ends.
using ServeStep =
    std::function<base::Awaitable<std::expected<void, runtime::RuntimeError>>(node::NodeSession session)>;
// Called synchronously on the supervisor's task, in event order; must not block.
using EventCallback = std::function<void(LifecycleEvent)>;
// Called with each new session after Connected and before Ready.
using ConnectedHook = std::function<void(const node::NodeSession&)>;

struct NodeLifecycle {
    reconnect::ReconnectPolicy policy;
    Duration shutdown_grace = std::chrono::seconds(5);
    Duration runtime_failure_delay = std::chrono::seconds(1);
    // The pause after a Reconnect directive: 1 s, changed only to keep tests short.
    Duration reconnect_delay = std::chrono::seconds(1);

    // Runs until paused (the pause is returned) or until `shutdown` is raised (nothing is returned). Consumes
    // the supervisor's settings.
    base::Awaitable<std::optional<reconnect::ReconnectPause>> run(runtime::CommandRuntime runtime, ConnectStep connect,
                                                                  EventCallback on_event, ConnectedHook on_connected,
                                                                  base::CancellationToken shutdown) &&;
    // The same with the serve step given directly.
    base::Awaitable<std::optional<reconnect::ReconnectPause>> run_with(ServeStep serve, ConnectStep connect,
                                                                       EventCallback on_event,
                                                                       ConnectedHook on_connected,
                                                                       base::CancellationToken shutdown) &&;
};

}  // namespace node_host::lifecycle

// The local gateway service as the desktop sees it: its state condensed into a `GatewaySnapshot`, the start, stop
// and restart actions, and the dashboard lookup that yields the operator connection's configuration. Everything
// goes through the family's command-line program and blocks the calling thread while it runs; callers are worker
// threads, never the GTK main thread. Errors are texts shown to the user as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "connection/gateway_client.hpp"
#include "runtime/tarnwick_cli.hpp"

namespace gateway {

// "reconnecting" is the machine name of two states: installed but unreachable ("Unavailable"), and the desktop
// controller's error display ("Reconnecting"); the status label tells them apart.
enum class GatewayPhase : std::uint8_t {
    Connected,
    Reconnecting,
    Stopped,
    NotInstalled,
    RemoteOpening,
    RemoteError,
    Unconfigured,
    MissingCli,
    RemoteDashboard,
};

// "connected", "reconnecting", "stopped", "notInstalled", "remoteOpening", "remoteError", "unconfigured",
// "missingCli", "remoteDashboard".
std::string_view phase_name(GatewayPhase phase) noexcept;

struct GatewaySnapshot {
    GatewayPhase phase = GatewayPhase::NotInstalled;
    bool installed = false;
    bool running = false;
    bool reachable = false;
    std::string status;
    std::optional<std::string> detail;
    std::optional<std::string> setup_error;
    // The program the service runs; kept in memory only, never written to pages.
    std::optional<std::string> service_program;

    // A snapshot of the desktop controller's own making: nothing installed, running or reachable.
    static GatewaySnapshot unavailable(GatewayPhase phase, std::string status, std::string detail);

    // {"phase","installed","running","reachable","status","detail"[,"setupError"]}: "detail" is always written
    // (null when absent), "setupError" only when present.
    nlohmann::ordered_json to_json() const;

    friend bool operator==(const GatewaySnapshot&, const GatewaySnapshot&) = default;
};

enum class GatewayAction : std::uint8_t { Start, Stop, Restart };

// "start", "stop", "restart": also what the command-line program receives.
std::string_view action_name(GatewayAction action) noexcept;
// A page command's argument: the action's name as a JSON string, or an object whose only key is that name with the
// value null. Anything else is refused with the JSON reader's description.
std::expected<GatewayAction, base::json::JsonError> parse_action(const nlohmann::json& value);

struct ReadyGateway {
    GatewaySnapshot snapshot;
    // The dashboard address to load in a window.
    std::string browser_url;
    // The local gateway's operator configuration (never remote).
    gateway_ws::GatewayWsConfig config;
};

// ---- the command-line program's answers (unlisted keys ignored; a missing required key, a repeated key or a
// wrong type makes the answer invalid) ----

struct ServiceLoadState {
    std::optional<std::string> detail;
    friend bool operator==(const ServiceLoadState&, const ServiceLoadState&) = default;
};

struct ServiceRuntime {
    std::optional<std::string> status;
    friend bool operator==(const ServiceRuntime&, const ServiceRuntime&) = default;
};

struct ServiceStatus {
    std::optional<bool> loaded;
    std::optional<ServiceLoadState> load_state;
    // Any JSON value; null counts as absent.
    std::optional<nlohmann::json> command;
    std::optional<ServiceRuntime> runtime;
    friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct RpcStatus {
    bool ok = false;
    std::optional<std::string> error;
    friend bool operator==(const RpcStatus&, const RpcStatus&) = default;
};

// The answer to "gateway status --json".
struct DaemonStatus {
    ServiceStatus service;
    std::optional<RpcStatus> rpc;

    static std::expected<DaemonStatus, base::json::JsonError> read(const nlohmann::json& value);
    friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

// The answer to "gateway start|stop|restart --json".
struct CommandResponse {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> message;

    static std::expected<CommandResponse, base::json::JsonError> read(const nlohmann::json& value);
    friend bool operator==(const CommandResponse&, const CommandResponse&) = default;
};

// The answer to "dashboard --json --no-open".
struct DashboardResponse {
    bool ok = false;
    std::optional<std::string> url;
    std::optional<std::string> browser_url;
    std::optional<std::string> ws_url;
    std::optional<std::string> gateway_password;
    std::optional<std::string> tls_fingerprint;
    std::optional<std::string> reason;

    static std::expected<DashboardResponse, base::json::JsonError> read(const nlohmann::json& value);
    friend bool operator==(const DashboardResponse&, const DashboardResponse&) = default;
};

// ---- operations ----

// The status answer condensed into a snapshot; an error when the service manager could not say whether the service
// is loaded and the gateway did not answer either.
std::expected<GatewaySnapshot, std::string> snapshot_from_status(const DaemonStatus& answer);

// Asks the program for the service state.
std::expected<GatewaySnapshot, std::string> status(const cli::TarnwickCli& cli);

// How long start and restart wait for the gateway to answer: after the first status check, up to `retries` more,
// each after sleeping `interval`.
struct ReachabilityWait {
    std::chrono::milliseconds interval{750};
    int retries = 19;
};

// Runs the action ("stop" with "--force"); for start and restart, waits until the gateway answers.
std::expected<GatewaySnapshot, std::string> act(const cli::TarnwickCli& cli, GatewayAction action,
                                                const ReachabilityWait& wait = {});

// The dashboard address and operator configuration of the ready local gateway; `snapshot` is handed back inside.
std::expected<ReadyGateway, std::string> dashboard(const cli::TarnwickCli& cli, GatewaySnapshot snapshot);
// The dashboard answer turned into a `ReadyGateway` (every step after the program has answered).
std::expected<ReadyGateway, std::string> ready_from_dashboard(const DashboardResponse& answer,
                                                              GatewaySnapshot snapshot);

// What the user is told when the installed program is too old for the dashboard integration.
std::string unsupported_dashboard_integration();

}  // namespace gateway

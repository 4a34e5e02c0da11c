// The node run loop shared by both programs: `run_node` loads the identity, builds the command runtime, and hands
// control to the lifecycle supervisor with its connect step (`connect_once`), a status callback that folds every
// lifecycle event into the shared `NodeStatus` and reports it, and the storing of a device token the gateway
// issues. Also the status record itself, its summary texts, and the settings the desktop auto-connects with.
//
//   node_core::SharedNodeStatus status(node_core::NodeStatus::initial());
//   auto paused = co_await node_core::run_node(config, status, node_core::ShutdownSignal::from_token(stop),
//                                              [](const node_core::NodeStatus& s) { show(s); });
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "node_core/config.hpp"
#include "node_core/consent.hpp"
#include "node_core/credentials.hpp"
#include "node_core/registry.hpp"
#include "node_host/identity.hpp"
#include "node_host/lifecycle.hpp"
#include "node_host/node.hpp"
#include "node_host/reconnect.hpp"
#include "node_host/runtime.hpp"

namespace node_core {

inline constexpr std::string_view kClientVersion = "0.1.0";

inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateReady = "ready";
inline constexpr std::string_view kStateBackingOff = "backingOff";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateStopped = "stopped";

inline constexpr std::string_view kAwaitingPairingText = "Waiting for device pairing approval on the gateway";
inline constexpr std::string_view kDeviceTokenStoreFailurePrefix = "[native-node] Could not store the device token: ";

// ---------------------------------------------------------------------------------------------------------------
// Status.

// The observable node state, copied whole for every report.
struct NodeStatus {
    std::string state{kStateStopped};
    std::uint64_t attempt = 0;
    std::optional<std::string> device_id;
    std::optional<std::string> endpoint;
    std::vector<std::string> commands;
    std::optional<std::string> detail;
    std::optional<std::string> pairing_request_id;
    bool device_token_issued = false;
    bool consent_accepted = false;
    std::vector<std::string> granted_capabilities;

    // The status before a run: "stopped", with the commands, flag and capabilities the stored consent gives.
    // Reads the consent file (blocks).
    static NodeStatus initial();
    // The same from an already loaded consent state.
    static NodeStatus from_consent(const ConsentState& consent);

    // {"state", "attempt", "deviceId", "endpoint", "commands", "detail", "pairingRequestId",
    //  "deviceTokenIssued", "consentAccepted", "grantedCapabilities"}, absent values as null.
    [[nodiscard]] nlohmann::ordered_json to_json() const;

    friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

// The record shared between the node task and its embedder: changed and copied under its lock; readers may wait
// for the next change.
using SharedNodeStatus = base::WatchCell<NodeStatus>;

// Called with a copy of the status after every change the run reports, outside the status lock.
using StatusSink = std::function<void(const NodeStatus&)>;

// "client: Transport", "runtime: DeliverySaturated", "runtime ended", "shutdown".
[[nodiscard]] std::string reason_summary(const node_host::lifecycle::DisconnectReason& reason);

struct PauseSummary {
    std::optional<std::string> pairing_request_id;
    std::string detail;

    friend bool operator==(const PauseSummary&, const PauseSummary&) = default;
};
[[nodiscard]] PauseSummary pause_summary(const node_host::reconnect::ReconnectPause& pause);

// Folds one lifecycle event into the status (the state, attempt, detail and pairing request id it names).
void apply_event(NodeStatus& status, const node_host::lifecycle::LifecycleEvent& event);
// The end of a run: "paused" with the pause's detail and request id, or "stopped" with no detail.
void apply_end(NodeStatus& status, const std::optional<node_host::reconnect::ReconnectPause>& pause);

// ---------------------------------------------------------------------------------------------------------------
// Connect settings.

struct PlatformIdentity {
    std::string platform;
    std::string device_family;
};
// "linux" and "Linux".
[[nodiscard]] PlatformIdentity platform_identity();

// The stored device token (trimmed, when not blank) as `deviceToken`, else the bootstrap token (trimmed, when not
// blank) as `bootstrapToken`, else none.
[[nodiscard]] std::optional<node_host::node::ConnectAuth> select_connect_auth(
    const std::optional<std::string>& device_token, const std::optional<std::string>& bootstrap_token);

// The trimmed pairing code while no device token is stored and the code is not blank; the configured name as it
// stands otherwise.
[[nodiscard]] std::string display_name_for_connect(const std::string& configured, bool has_device_token,
                                                   const std::optional<std::string>& pairing_code);

// Whether two gateway addresses name the same gateway: equal once both are read as URLs (or equal as texts when
// either cannot be read).
[[nodiscard]] bool same_gateway(std::string_view a, std::string_view b);

// The device token to present to the configuration's gateway: a stored token only when it was issued by that same
// gateway, so that one gateway's credential never reaches another.
[[nodiscard]] std::optional<std::string> device_token_for(const std::optional<DeviceCredential>& stored,
                                                          std::string_view url);

// Everything sent at connect for one attempt, given what is stored: client fields, path environment, identity
// and credentials (device token, else bootstrap token, else the legacy master token, blank values not counting).
[[nodiscard]] node_host::node::NodeConnectOptions connect_options_for(
    const NodeConfig& config, const node_host::identity::NodeIdentity& identity,
    const std::optional<std::string>& device_token, const std::optional<std::string>& pairing_code);

// Removes the bootstrap token from the stored endpoint; failures are ignored (blocks).
void clear_endpoint_bootstrap_token();

// The configuration the desktop starts its node with at launch: the stored endpoint's, without its bootstrap
// token, when a device token is stored; otherwise none (blocks).
[[nodiscard]] std::optional<NodeConfig> auto_connect_config();

// ---------------------------------------------------------------------------------------------------------------
// The run.

// Tuning of a run; the defaults are what both programs use.
struct RunOptions {
    // The supervisor's timings (back-off from 1 s doubling to 30 s, 5 s shutdown grace).
    node_host::lifecycle::NodeLifecycle lifecycle{};
    registry::RegistryOptions registry{};
    // Where identity, consent and credential work runs; the commands' shared pool when empty.
    std::optional<base::Executor> blocking;
    // Whether each connect starts the skills and plug-in tools publication.
    bool publish = true;
    // One "[native-node] ..." line, without its line feed; standard error when empty.
    std::function<void(std::string_view)> log;
};

// One connect attempt: reads the stored device token and the pairing code, builds the connect options, connects
// with the runtime as activation step and, on success, starts the publication task of the new session (neither
// awaited nor cancelled by the run).
base::Awaitable<std::expected<node_host::node::NodeSession, node_host::node::ClientError>> connect_once(
    NodeConfig config, node_host::identity::NodeIdentity identity, node_host::runtime::CommandRuntime runtime,
    RunOptions options = {});

// The embedder's stop request. `arm` is called once, when the run starts its first connection attempt, with the
// token to raise when the node must stop; a run that ends earlier never arms it.
struct ShutdownSignal {
    std::function<void(base::CancellationToken stop)> arm;
    // Set by from_token: the token the run watches from its start.
    std::optional<base::CancellationToken> token;

    // A stop request that is already being watched: the run stops when `token` is raised.
    static ShutdownSignal from_token(base::CancellationToken token);
};

// Runs the node until it pauses (the pause text is returned) or is stopped (nothing is returned). An identity or
// runtime that cannot be made ends the run at once with its message, without touching the status or reporting.
base::Awaitable<std::optional<std::string>> run_node(NodeConfig config, SharedNodeStatus status,
                                                     ShutdownSignal shutdown, StatusSink sink,
                                                     RunOptions options = {});

}  // namespace node_core

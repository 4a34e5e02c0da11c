/*
 * Runs a node from start-up to its end: it loads the identity, builds the command runtime and
 * reads the consent on a blocking executor, then hands a connect step and two callbacks to the
 * lifecycle supervisor. Lifecycle events are folded into a shared NodeStatus under its lock, and
 * the copy taken there goes to the sink. Each connection attempt reads the stored device token
 * again, picks one credential, and tries to save a newly issued token before the session is handed
 * back. When the supervisor returns, its pause or plain stop is written as the last status, and
 * the pause text becomes the result.
 */
#include "node_core/run_loop.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "node_core/blocking.hpp"
#include "node_core/publication.hpp"

namespace node_core {

namespace lc = node_host::lifecycle;
namespace rc = node_host::reconnect;
namespace nn = node_host::node;

// ---------------------------------------------------------------------------------------------------------------
// Status.

NodeStatus NodeStatus::from_consent(const ConsentState& consent) {
    NodeStatus status;
    // Derived from consent alone; run_node later replaces this list with the names the built
    // runtime really holds.
    status.commands = admitted_commands_with(consent);
    status.consent_accepted = consent.accepted;
    status.granted_capabilities = granted_capability_ids(consent);
    return status;
}

// Loads the consent on the calling thread, whereas run_node sends the same load through
// run_blocking.
NodeStatus NodeStatus::initial() { return from_consent(load_consent()); }

nlohmann::ordered_json NodeStatus::to_json() const {
    // An absent value becomes JSON null, so a reader finds the key in the object either way.
    auto optional = [](const std::optional<std::string>& value) -> nlohmann::ordered_json {
        if (value) return *value;
        return nullptr;
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["state"] = state;
    out["attempt"] = attempt;
    out["deviceId"] = optional(device_id);
    out["endpoint"] = optional(endpoint);
    out["commands"] = commands;
    out["detail"] = optional(detail);
    out["pairingRequestId"] = optional(pairing_request_id);
    out["deviceTokenIssued"] = device_token_issued;
    out["consentAccepted"] = consent_accepted;
    out["grantedCapabilities"] = granted_capabilities;
    return out;
}

std::string reason_summary(const lc::DisconnectReason& reason) {
    switch (reason.kind) {
        case lc::DisconnectReason::Kind::Client: return fmt::format("client: {}", lc::to_string(reason.client_class));
        case lc::DisconnectReason::Kind::Runtime:
            return fmt::format("runtime: {}", lc::to_string(reason.runtime_class));
        case lc::DisconnectReason::Kind::RuntimeEnded: return "runtime ended";
        case lc::DisconnectReason::Kind::Shutdown: return "shutdown";
    }
    // Reached only when the kind holds a value outside the enumerators. It stands after the switch
    // instead of in a default label, so a compiler can still warn about an unhandled enumerator.
    return "shutdown";
}

// Only the pairing case carries a request id. The callers assign both fields, so a pause for
// another reason also wipes an id left from earlier.
PauseSummary pause_summary(const rc::ReconnectPause& pause) {
    switch (pause.kind) {
        case rc::ReconnectPause::Kind::AwaitingPairing:
            return {pause.pairing.requestId, std::string(kAwaitingPairingText)};
        case rc::ReconnectPause::Kind::AuthRejected:
            return {std::nullopt, fmt::format("Gateway rejected authentication ({})", pause.code)};
        case rc::ReconnectPause::Kind::ProtocolMismatch:
            // With the detail "v3" this gives "Protocol mismatch (v3)"; without one the brackets
            // are left out.
            return {std::nullopt, pause.detail ? fmt::format("Protocol mismatch ({})", *pause.detail)
                                               : std::string("Protocol mismatch")};
        case rc::ReconnectPause::Kind::Configuration: return {std::nullopt, "Invalid gateway configuration"};
        case rc::ReconnectPause::Kind::Identity: return {std::nullopt, "Local device identity error"};
    }
    return {std::nullopt, "Invalid gateway configuration"};
}

// Each event changes only the fields it speaks about and the rest carry over: the attempt number
// lasts until the next Connecting, and a pairing request id lasts through Connecting and
// Connected. It runs inside the status lock, so it must work on the reference it gets and not go
// back to the shared status.
void apply_event(NodeStatus& status, const lc::LifecycleEvent& event) {
    using K = lc::LifecycleEvent::Kind;
    switch (event.kind) {
        case K::Connecting:
            status.state = kStateConnecting;
            status.attempt = event.attempt;
            // Drops the failure or retry text of the previous attempt.
            status.detail.reset();
            break;
        case K::Connected:
            status.state = kStateConnected;
            status.detail = "protocol " + base::debug_optional_number(event.protocol);
            break;
        case K::Ready:
            status.state = kStateReady;
            // Once the node is ready no pairing is pending. The detail is left alone, so the
            // protocol text set by Connected stays visible.
            status.pairing_request_id.reset();
            break;
        case K::Disconnected:
            // A lost connection already counts as backing off. If a BackingOff event follows, it
            // keeps the state and extends the text: "runtime ended" becomes "runtime ended (retry
            // in ...)" with the delay filled in.
            status.state = kStateBackingOff;
            status.detail = event.reason ? reason_summary(*event.reason) : std::string("shutdown");
            break;
        case K::BackingOff:
            status.state = kStateBackingOff;
            status.detail = fmt::format("{} (retry in {})",
                                        event.reason ? reason_summary(*event.reason) : std::string("shutdown"),
                                        base::format_duration_debug(event.delay));
            break;
        case K::Paused: {
            status.state = kStatePaused;
            // Without pause data the state still changes, but the earlier request id and detail
            // stay.
            if (event.pause) {
                auto summary = pause_summary(*event.pause);
                status.pairing_request_id = std::move(summary.pairing_request_id);
                status.detail = std::move(summary.detail);
            }
            break;
        }
        case K::Stopped: status.state = kStateStopped; break;
    }
}

// Settles the status from the supervisor's result, whatever the last event left behind. A plain
// stop also clears the detail, which the Stopped event does not do.
void apply_end(NodeStatus& status, const std::optional<rc::ReconnectPause>& pause) {
    if (pause) {
        auto summary = pause_summary(*pause);
        status.state = kStatePaused;
        status.pairing_request_id = std::move(summary.pairing_request_id);
        status.detail = std::move(summary.detail);
    } else {
        status.state = kStateStopped;
        status.detail.reset();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Connect settings.

PlatformIdentity platform_identity() { return {"linux", "Linux"}; }

namespace {

// Treats a missing, an empty and an all-blank value alike: " abc " gives "abc", while "   " gives
// nothing. The credential choices below rely on this to fall through to the next candidate.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto trimmed = base::trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// Fills exactly one field of the result, and the device token wins over the bootstrap token. An
// empty result means both were blank, which lets the caller try the legacy token.
std::optional<nn::ConnectAuth> select_connect_auth(const std::optional<std::string>& device_token,
                                                   const std::optional<std::string>& bootstrap_token) {
    if (auto token = trimmed_non_blank(device_token)) {
        nn::ConnectAuth auth;
        auth.device_token = std::move(token);
        return auth;
    }
    if (auto token = trimmed_non_blank(bootstrap_token)) {
        nn::ConnectAuth auth;
        auth.bootstrap_token = std::move(token);
        return auth;
    }
    return std::nullopt;
}

// Until the device has its own token, a non-blank pairing code is sent in place of the name. With
// code "K7" and name "desk" the result is "K7"; once a device token exists it is "desk".
std::string display_name_for_connect(const std::string& configured, bool has_device_token,
                                     const std::optional<std::string>& pairing_code) {
    if (!has_device_token) {
        if (auto code = trimmed_non_blank(pairing_code)) return *code;
    }
    return configured;
}

// Compares the serialised forms, so two spellings that serialise alike count as one gateway. If
// either side does not parse, only identical text matches.
bool same_gateway(std::string_view a, std::string_view b) {
    auto first = base::Url::parse(a);
    auto second = base::Url::parse(b);
    if (first && second) return first->href() == second->href();
    return a == b;
}

std::optional<std::string> device_token_for(const std::optional<DeviceCredential>& stored, std::string_view url) {
    // A token is handed out only for the gateway it was stored with; otherwise the credential of
    // one gateway would be sent to another. A credential with no recorded gateway is therefore not
    // used.
    if (!stored || !stored->gateway || !same_gateway(*stored->gateway, url)) return std::nullopt;
    return trimmed_non_blank(stored->token);
}

nn::NodeConnectOptions connect_options_for(const NodeConfig& config,
                                           const node_host::identity::NodeIdentity& identity,
                                           const std::optional<std::string>& device_token,
                                           const std::optional<std::string>& pairing_code) {
    const PlatformIdentity platform = platform_identity();
    // Uses the same blank test as select_connect_auth, so the display name and the credential
    // agree on whether a device token exists.
    const bool has_device_token = trimmed_non_blank(device_token).has_value();

    nn::NodeConnectOptions options(std::string(kClientVersion), platform.platform);
    options.client.display_name = display_name_for_connect(config.display_name, has_device_token, pairing_code);
    options.client.device_family = config.device_family ? *config.device_family : platform.device_family;
    options.client.instance_id = config.instance_id;
    auto path = env_text("PATH");
    // An unset PATH is passed on as an empty string.
    options.path_env = path ? *path : std::string();
    options.identity(identity);

    // The order is device token, bootstrap token, then legacy token. If all three are blank, no
    // auth is set and the connection is tried without a credential.
    if (auto auth = select_connect_auth(device_token, config.bootstrap_token)) {
        options.auth(std::move(*auth));
    } else if (auto legacy = trimmed_non_blank(config.legacy_master_token)) {
        nn::ConnectAuth auth;
        auth.token = std::move(legacy);
        options.auth(std::move(auth));
    }
    return options;
}

// Loads the whole endpoint, changes one field and writes it back, so the other fields are stored
// as they were loaded. Without a bootstrap token nothing is written.
void clear_endpoint_bootstrap_token() {
    Endpoint endpoint = load_endpoint();
    if (!endpoint.bootstrap_token) return;
    endpoint.bootstrap_token.reset();
    (void)save_endpoint(endpoint);
}

std::optional<NodeConfig> auto_connect_config() {
    // Only the presence of a credential is checked here. Whether it belongs to the configured
    // gateway is decided at connect time by device_token_for.
    if (!load_device_credential()) return std::nullopt;
    NodeConfig config = load_endpoint().to_node_config();
    // Removes the token from this copy only; the stored endpoint is not touched.
    config.bootstrap_token.reset();
    return config;
}

// ---------------------------------------------------------------------------------------------------------------
// The run.

namespace {

base::Executor blocking_pool(const RunOptions& options) {
    return options.blocking ? *options.blocking : command_blocking_executor();
}

void log_line(const RunOptions& options, const std::string& line) {
    if (options.log) {
        options.log(line);
        return;
    }
    // The newline is added only for stderr, while a custom log gets the bare line. Text and
    // newline go out in one write, so lines from other threads cannot land between them.
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

struct StoredState {
    std::optional<DeviceCredential> credential;
};

// Stores a device token the gateway issued on this session. The bootstrap token leaves the stored endpoint only
// once the device token is safely stored: otherwise the device would keep neither credential.
base::Awaitable<void> store_issued_token(NodeConfig config, nn::NodeSession session, RunOptions options) {
    auto token = session.issued_device_token();
    // A session without a newly issued token leaves the stored credential and endpoint as they
    // are.
    if (!token) co_return;
    const base::Executor pool = blocking_pool(options);
    // Captures by reference: the closure is relocated into coroutine frames, which small strings do not survive.
    const std::string& url = config.url;
    // Both references point into this coroutine's frame, which stays alive while the blocking call
    // is awaited.
    const std::string& issued = *token;
    auto stored = co_await run_blocking(pool, [&issued, &url] { return persist_device_credential(issued, url); });
    // A failed save is logged and does not end the session, which is already connected.
    if (!stored) {
        log_line(options, std::string(kDeviceTokenStoreFailurePrefix) + stored.error());
        co_return;
    }
    // Skipped for a configuration from auto_connect_config, which never carries a bootstrap token.
    if (config.bootstrap_token) co_await run_blocking(pool, [] { clear_endpoint_bootstrap_token(); });
}

// One attempt of the run: connect, then keep an issued device token.
base::Awaitable<std::expected<nn::NodeSession, nn::ClientError>> connect_and_store(
    NodeConfig config, node_host::identity::NodeIdentity identity, node_host::runtime::CommandRuntime runtime,
    RunOptions options) {
    // Config and options are passed as copies because storing the token needs them again.
    auto session = co_await connect_once(config, std::move(identity), std::move(runtime), options);
    // Awaited before the session is returned, so the supervisor gets it only after the token was
    // saved or the failure logged.
    if (session) co_await store_issued_token(std::move(config), *session, std::move(options));
    co_return session;
}

// Changes the status under its lock and returns the copy taken there.
template <class Change>
NodeStatus change_status(const SharedNodeStatus& status, Change change) {
    // Filled inside the update, so it shows exactly this change even if another thread alters the
    // status right after. The caller can then run the sink on it without holding the lock.
    NodeStatus copy;
    status.update([&](NodeStatus& current) {
        change(current);
        copy = current;
    });
    return copy;
}

}  // namespace

// Makes a single attempt. The credential is read from storage each time, so a token saved by an
// earlier attempt takes precedence over the bootstrap token still present in the config.
base::Awaitable<std::expected<nn::NodeSession, nn::ClientError>> connect_once(
    NodeConfig config, node_host::identity::NodeIdentity identity, node_host::runtime::CommandRuntime runtime,
    RunOptions options) {
    const base::Executor pool = blocking_pool(options);
    auto stored = co_await run_blocking(pool, [] { return load_device_credential(); });
    const std::optional<std::string> device_token = device_token_for(stored, config.url);
    const std::optional<std::string> pairing_code = identity_pairing_code(identity);

    nn::NodeConnectOptions connect_options = connect_options_for(config, identity, device_token, pairing_code);
    nn::NodeClientConfig client(config.url);
    client.tls_fingerprint = config.tls_fingerprint;

    auto session = co_await nn::NodeClient::connect(std::move(client), std::move(connect_options),
                                                    runtime.activation_step());
    if (!session) co_return session;

    // Reached only with a live session. The inventory is published by a detached task, so the
    // session is returned without waiting for it and its outcome does not change the result.
    if (options.publish) {
        publication::PublicationOptions publish;
        publish.blocking = options.blocking;
        if (options.log) publish.log = options.log;
        const base::Executor executor = base::unstranded(co_await boost::asio::this_coro::executor);
        base::spawn_detached(executor, publication::publish_node_inventory(config, *session, std::move(publish)));
    }
    co_return session;
}

// Leaves the arm callback at its default and relies on the token alone to stop the run.
ShutdownSignal ShutdownSignal::from_token(base::CancellationToken token) {
    ShutdownSignal signal;
    signal.token = std::move(token);
    return signal;
}

// Returns the text of an identity, runtime or pause failure, and nothing after a plain stop. The
// two early returns come before the status is touched and before the sink is called, so the caller
// learns of those failures only from the result.
base::Awaitable<std::optional<std::string>> run_node(NodeConfig config, SharedNodeStatus status,
                                                     ShutdownSignal shutdown, StatusSink sink,
                                                     RunOptions options) {
    const base::Executor pool = blocking_pool(options);

    auto loaded = co_await run_blocking(pool, [] { return load_or_create_identity(); });
    if (!loaded) co_return loaded.error();
    node_host::identity::NodeIdentity identity = std::move(loaded->identity);

    const registry::RegistryOptions& registry_options = options.registry;
    // Capturing by reference works because config and options belong to this frame, which outlives
    // the awaited call.
    auto built = co_await run_blocking(pool, [&config, &registry_options] {
        return registry::build_runtime(config, registry_options);
    });
    if (!built) co_return built.error();
    node_host::runtime::CommandRuntime runtime = std::move(*built);

    const ConsentState consent = co_await run_blocking(pool, [] { return load_consent(); });
    std::vector<std::string> commands = runtime.command_names();
    // Sorted so that the published list does not depend on the order in which the runtime returns
    // its names.
    std::sort(commands.begin(), commands.end());
    const std::string device_id = identity.device_id();
    // Prepares the shared status without calling the sink; the first report comes with the first
    // lifecycle event.
    status.update([&](NodeStatus& current) {
        current.device_id = device_id;
        current.endpoint = config.url;
        current.detail.reset();
        current.state = kStateConnecting;
        current.commands = commands;
        current.consent_accepted = consent.accepted;
        current.granted_capabilities = granted_capability_ids(consent);
    });

    auto report = [sink](const NodeStatus& copy) {
        if (sink) sink(copy);
    };

    // The stop token the supervisor watches; the embedder's signal is armed at the first connection attempt.
    base::CancellationToken stop = shutdown.token ? *shutdown.token : base::CancellationToken();
    // A once_flag can be neither copied nor moved, so the callback holds it through a shared
    // pointer. Copies of the callback then share one flag.
    auto armed = std::make_shared<std::once_flag>();
    auto arm = shutdown.arm;

    lc::EventCallback on_event = [status, report, stop, armed, arm](lc::LifecycleEvent event) {
        // Each retry raises Connecting again, but the signal is armed only on the first. Arming
        // comes before the report, so the sink hears of the first attempt when the signal is
        // already in place.
        if (event.kind == lc::LifecycleEvent::Kind::Connecting && arm) {
            std::call_once(*armed, [&] { arm(stop); });
        }
        report(change_status(status, [&](NodeStatus& current) { apply_event(current, event); }));
    };
    // Sets the flag and never clears it, so it tells whether any session of this run issued a
    // token. The sink is not called here; the change shows in the next report.
    lc::ConnectedHook on_connected = [status](const nn::NodeSession& session) {
        if (!session.issued_device_token()) return;
        status.update([](NodeStatus& current) { current.device_token_issued = true; });
    };
    // May be called once per attempt, so it passes copies. Moving the captures out would leave a
    // second attempt with emptied values.
    lc::ConnectStep connect = [config, identity, runtime, options]() {
        return connect_and_store(config, identity, runtime, options);
    };

    // The run is called on an rvalue and may use the object up, so it gets a copy and the options
    // stay whole.
    lc::NodeLifecycle lifecycle = options.lifecycle;
    std::optional<rc::ReconnectPause> pause = co_await std::move(lifecycle).run(
        runtime, std::move(connect), std::move(on_event), std::move(on_connected), stop);

    // Done after the supervisor has returned, so its own events can no longer overwrite this final
    // state.
    NodeStatus final_status = change_status(status, [&](NodeStatus& current) { apply_end(current, pause); });
    report(final_status);
    // The same text that apply_end has just put into the status detail.
    if (pause) co_return pause_summary(*pause).detail;
    co_return std::nullopt;
}

}  // namespace node_core

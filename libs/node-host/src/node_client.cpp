// `NodeClient::connect` over the gateway client library, and the transport that carries a node session on a
// gateway session.
#include <mutex>
#include <set>

#include "gateway_client/frames.hpp"
#include "gateway_client/session.hpp"
#include "gateway_client/tls.hpp"
#include "node_host/node.hpp"

namespace node_host::node {

namespace {

namespace gs = gateway_client::session;

// Owns the gateway session and forwards to it. Failures of the three awaited calls go through
// `map_gateway_error`, so callers of the transport deal with `ClientError` alone.
class GatewayTransport final : public SessionTransport {
public:
    explicit GatewayTransport(gs::GatewaySession session) : session_(std::move(session)) {}

    Awaitable<std::expected<Json, ClientError>> request(std::string method, Json params) override {
        auto answer = co_await session_.request(std::move(method), std::move(params));
        if (!answer) co_return std::unexpected(map_gateway_error(answer.error()));
        co_return std::move(*answer);
    }

    Awaitable<std::expected<Json, ClientError>> request_text(std::string method, std::string params_text) override {
        auto answer = co_await session_.request_text(std::move(method), std::move(params_text));
        if (!answer) co_return std::unexpected(map_gateway_error(answer.error()));
        co_return std::move(*answer);
    }

    // Only the event name and its payload are carried over into the `GatewayEvent`.
    Awaitable<std::expected<GatewayEvent, ClientError>> next_event() override {
        auto event = co_await session_.next_event();
        if (!event) co_return std::unexpected(map_gateway_error(event.error()));
        co_return GatewayEvent{std::move(event->event), std::move(event->payload)};
    }

    void retire() override { session_.retire(); }
    bool is_retired() const override { return session_.is_retired(); }
    const Json& hello() const override { return session_.hello(); }

private:
    gs::GatewaySession session_;
};

// What the parameter callback of the latest attempt saw, for the connect to check the hello against.
struct ConnectRecord {
    // Guards the fields below: `attempt_params` writes them from inside the gateway client's
    // connect, and `NodeClient::connect` reads them afterwards.
    std::mutex mutex;
    bool activated = false;
    std::set<std::string> commands;
    std::uint32_t protocol = 4;
};

// The parameters of one connect attempt: fresh options, activated, for the attempt's protocol, signed over this
// challenge. A coroutine of its own so that nothing refers to the callback object while it runs.
Awaitable<std::expected<Json, std::string>> attempt_params(std::shared_ptr<ConnectRecord> record,
                                                           NodeConnectOptions options, ActivationStep activation,
                                                           gs::ConnectChallenge challenge,
                                                           std::optional<std::uint32_t> fallback) {
    // Filled inside the try and read after it. Both catch blocks return, so past them the outer
    // optional holds a value, and only the inner expected needs a check.
    std::optional<std::expected<NodeConnectOptions, identity::IdentityError>> finished;
    try {
        // An empty activation step leaves the options as the caller gave them.
        NodeConnectOptions attempt = activation ? activation(std::move(options)) : std::move(options);
        // True on the first attempt, false on the fallback. This and the activation must come
        // before `finalize_identity`, which has to work on the options as they will be sent.
        attempt.for_protocol(!fallback.has_value());
        finished = attempt.finalize_identity(challenge.nonce, challenge.ts);
    } catch (const std::exception& error) {
        co_return std::unexpected(std::string(error.what()));
    } catch (...) {
        co_return std::unexpected(std::string("activation step failed"));
    }
    if (!*finished) co_return std::unexpected(finished->error().message());
    const NodeConnectOptions& done = **finished;
    {
        // Reached only when the identity was finalized, so a failed attempt leaves the record
        // alone. A fallback attempt overwrites what the first one wrote.
        std::lock_guard lock(record->mutex);
        record->activated = done.activated;
        record->commands = std::set<std::string>(done.commands.begin(), done.commands.end());
        // Only the presence of `fallback` counts here: with a value the attempt is recorded as
        // protocol 3, without one as 4.
        record->protocol = fallback ? 3 : 4;
    }
    co_return done.to_params();
}

}  // namespace

// Builds the gateway configuration, connects with protocol 4 and, on the expected mismatch, once
// more with 3. It then checks the hello against the recorded attempt before wrapping the
// connection in a `NodeSession`.
Awaitable<std::expected<NodeSession, ClientError>> NodeClient::connect(NodeClientConfig config,
                                                                       NodeConnectOptions options,
                                                                       ActivationStep activation) {
    auto created = gs::GatewayClientConfig::create(config.url);
    if (!created) co_return std::unexpected(map_gateway_error(created.error()));
    gs::GatewayClientConfig gateway = std::move(*created);
    for (const auto& [name, value] : config.headers) {
        // `header` consumes the configuration and hands back a new one. On failure the function
        // returns at once, so the moved-from `gateway` is not used again.
        auto with_header = std::move(gateway).header(name, value);
        if (!with_header) co_return std::unexpected(map_gateway_error(with_header.error()));
        gateway = std::move(*with_header);
    }
    gateway.connect_timeout = config.connect_timeout;
    gateway.challenge_timeout = config.challenge_timeout;
    gateway.request_timeout = config.request_timeout;
    gateway.write_timeout = config.write_timeout;
    gateway.max_message_size = config.max_message_size;
    gateway.event_retention_bytes = config.event_retention_bytes;
    gateway.event_retention_events = config.event_retention_events;
    gateway.command_queue_capacity = config.command_queue_capacity;
    if (config.tls_fingerprint) {
        auto pin = gateway_client::tls_trust(std::string_view(*config.tls_fingerprint));
        if (!pin) co_return std::unexpected(ClientError::tls(pin.error()));
        gateway.tls_fingerprint = *pin;
    }

    // Shared because both callbacks and the coroutines they start hold it along with this
    // function.
    auto record = std::make_shared<ConnectRecord>();
    // The protocol fallback of the gateway client, spelled out here: each attempt's callback is a named object
    // handed over by move, never a temporary inside the awaited call (GCC 12 destroys such temporaries twice).
    gs::ConnectParamsCallback first_callback = [record, options, activation](gs::ConnectChallenge challenge) {
        return attempt_params(record, options, activation, std::move(challenge), std::nullopt);
    };
    // Must be copied before the next line moves `gateway` away; the fallback connects with the
    // same settings.
    gs::GatewayClientConfig retry_config = gateway;
    auto connected = co_await gs::GatewayClient::connect(std::move(gateway), std::move(first_callback));
    if (!connected && gs::is_expected_protocol_mismatch(connected.error(), 3)) {
        gs::ConnectParamsCallback fallback_callback = [record, options, activation](gs::ConnectChallenge challenge) {
            return attempt_params(record, options, activation, std::move(challenge), std::uint32_t{3});
        };
        // Replaces the first result, so if the fallback fails too, its error is the one reported
        // and not the protocol mismatch.
        connected = co_await gs::GatewayClient::connect(std::move(retry_config), std::move(fallback_callback));
    }
    if (!connected) co_return std::unexpected(map_gateway_error(connected.error()));

    bool activated = false;
    std::set<std::string> commands;
    std::uint32_t protocol = 4;
    {
        std::lock_guard lock(record->mutex);
        activated = record->activated;
        commands = record->commands;
        protocol = record->protocol;
    }
    // Compares with the protocol of the attempt that got through: after a fallback the hello has
    // to fit 3, not 4. The check comes before the move below, while `connected` still owns the
    // session, and a misfit retires that session before the error is returned.
    if (!hello_protocol_fits(connected->hello(), protocol)) {
        connected->retire();
        co_return std::unexpected(ClientError::invalid_frame(std::string(kHelloProtocolUnsupported)));
    }
    auto transport = std::make_shared<GatewayTransport>(std::move(*connected));
    // The commands and the activation flag are those recorded from the finished options, so they
    // include what the activation step added.
    co_return NodeSession(std::move(transport), std::move(commands), activated);
}

}  // namespace node_host::node

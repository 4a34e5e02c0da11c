// The node side of a gateway connection: connect options with the signed device proof, the node's error
// type, the invocation messages the gateway and the node exchange, and `NodeSession`, the handle every
// node task sends through.
//
// `NodeSession` sits on a small transport seam (`SessionTransport`: send a request, read the next event,
// retire) so that the command runtime and the lifecycle can run against a fake session in tests; the real
// transport wraps a gateway client session and is made by `NodeClient::connect`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "gateway_client/error.hpp"
#include "node_host/identity.hpp"

namespace node_host::node {

using Json = nlohmann::json;
template <typename T>
using Awaitable = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

// What a gateway answered when it refused a request (method, code, message, details, retryable,
// retryAfterMs).
using Rejection = gateway_client::session::Rejection;

// ---------------------------------------------------------------------------------------------------------------
// Errors.

class ClientError {
public:
    enum class Kind : std::uint8_t {
        InvalidUrl,
        InsecurePlaintext,
        Connect,
        Tls,
        ConnectTimeout,
        ChallengeTimeout,
        InvalidChallenge,
        ConnectParams,
        Identity,
        Rejected,
        RequestTimeout,
        WriteTimeout,
        Closed,
        InvalidFrame,
        Lagged,
        NotActivated,
    };

    static ClientError invalid_url(std::string text) { return {Kind::InvalidUrl, std::move(text)}; }
    static ClientError insecure_plaintext() { return {Kind::InsecurePlaintext, {}}; }
    static ClientError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
    static ClientError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
    static ClientError connect_timeout() { return {Kind::ConnectTimeout, {}}; }
    static ClientError challenge_timeout() { return {Kind::ChallengeTimeout, {}}; }
    static ClientError invalid_challenge(std::string text) { return {Kind::InvalidChallenge, std::move(text)}; }
    static ClientError connect_params(std::string text) { return {Kind::ConnectParams, std::move(text)}; }
    static ClientError identity(identity::IdentityError error);
    static ClientError rejected(Rejection rejection);
    static ClientError request_timeout(std::string method) { return {Kind::RequestTimeout, std::move(method)}; }
    static ClientError write_timeout(std::string operation) { return {Kind::WriteTimeout, std::move(operation)}; }
    static ClientError closed(std::string text) { return {Kind::Closed, std::move(text)}; }
    static ClientError invalid_frame(std::string text) { return {Kind::InvalidFrame, std::move(text)}; }
    static ClientError lagged(std::uint64_t count);
    static ClientError not_activated() { return {Kind::NotActivated, {}}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The carried text: the method of RequestTimeout, the operation of WriteTimeout, the message of Rejected;
    // empty for the kinds that carry nothing, for Identity and for Lagged.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    // Present exactly for Rejected.
    [[nodiscard]] const Rejection* rejection() const noexcept { return rejection_ ? &*rejection_ : nullptr; }
    // Present exactly for Identity.
    [[nodiscard]] const identity::IdentityError* identity_error() const noexcept {
        return identity_ ? &*identity_ : nullptr;
    }
    [[nodiscard]] std::uint64_t lagged_count() const noexcept { return count_; }

    // "Gateway connection failed: ...", "the embedding did not activate this node connection", ...
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const ClientError&, const ClientError&) = default;

private:
    ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::optional<Rejection> rejection_;
    std::optional<identity::IdentityError> identity_;
    std::uint64_t count_ = 0;
};

// "InvalidUrl", "NotActivated", ...: for logs and test output.
[[nodiscard]] std::string_view kind_name(ClientError::Kind kind) noexcept;
std::ostream& operator<<(std::ostream& out, const ClientError& error);

// Every gateway client error as the node reports it. A refused upgrade header counts as an invalid URL.
[[nodiscard]] ClientError map_gateway_error(const gateway_client::session::ClientError& error);

// ---------------------------------------------------------------------------------------------------------------
// Connect options.

inline constexpr std::string_view kClientId = "node-host";
inline constexpr std::string_view kClientMode = "node";
inline constexpr std::string_view kRole = "node";

struct ClientInfo {
    std::optional<std::string> display_name;
    std::string version;
    std::string platform;
    std::optional<std::string> device_family;
    std::optional<std::string> instance_id;

    // {"deviceFamily", "displayName", "id", "instanceId", "mode", "platform", "version"}, absent values left out.
    [[nodiscard]] Json to_json() const;
};

struct ConnectAuth {
    std::optional<std::string> token;
    std::optional<std::string> bootstrap_token;
    std::optional<std::string> device_token;
    std::optional<std::string> password;

    // Only the present credentials; none at all gives an empty object.
    [[nodiscard]] Json to_json() const;
    // What the device proof signs: the token, else the device token, else the bootstrap token. Never the
    // password.
    [[nodiscard]] std::optional<std::string> signed_token() const;
};

// The node's "connect" parameters and what is needed to finish them for one challenge.
class NodeConnectOptions {
public:
    // Protocol 3 to 4, client "node-host" in mode "node" with this version and platform, role "node", empty
    // scopes, no proof, no credentials, not activated.
    NodeConnectOptions(std::string version, std::string platform);

    // Appends to the declared capabilities or commands, as given and without a duplicate check.
    NodeConnectOptions& capability(std::string name);
    NodeConnectOptions& command(std::string name);
    // Replaces earlier credentials.
    NodeConnectOptions& auth(ConnectAuth credentials);
    // Stores the identity and drops a proof made with an earlier one.
    NodeConnectOptions& identity(identity::NodeIdentity node_identity);

    // Both protocol bounds 4; or both 3 with the legacy platform name and no device family.
    NodeConnectOptions& for_protocol(bool use_protocol_4);

    // Copies the declared lists into the advertised ones when activated, then signs the challenge with the
    // identity, if there is one.
    [[nodiscard]] std::expected<NodeConnectOptions, identity::IdentityError> finalize_identity(
        std::string_view nonce, std::uint64_t signed_at) const&;

    // The connect parameter object (a sorted map). Fails only when the JSON writer refuses a value (text that
    // is not UTF-8), with the writer's message.
    [[nodiscard]] std::expected<Json, std::string> to_params() const;

    // ---- sent fields ----
    std::uint32_t min_protocol = 3;
    std::uint32_t max_protocol = 4;
    ClientInfo client;
    std::vector<std::string> caps;
    std::vector<std::string> commands;
    std::map<std::string, bool> permissions;
    std::optional<std::string> path_env;
    std::vector<std::string> scopes;
    std::optional<identity::DeviceProof> device;
    std::optional<ConnectAuth> connect_auth;
    std::optional<std::string> locale;
    std::optional<std::string> user_agent;

    // ---- never sent ----
    std::optional<identity::NodeIdentity> node_identity;
    std::vector<std::string> declared_caps;
    std::vector<std::string> declared_commands;
    std::map<std::string, bool> declared_permissions;
    bool activated = false;
};

// The embedder's step that writes the command runtime's names into a copy of the options.
using ActivationStep = std::function<NodeConnectOptions(NodeConnectOptions)>;

// "macos" → "darwin", "windows" → "win32", anything else unchanged (exact, case-sensitive).
[[nodiscard]] std::string legacy_node_platform(std::string_view platform);

// ---------------------------------------------------------------------------------------------------------------
// Invocation protocol.

inline constexpr std::size_t kMaxInputPayloadBytes = 16384;

// One "node.invoke.request" as the node runs it.
struct NodeInvocation {
    std::string id;
    std::string node_id;
    std::string command;
    Json params;  // parsed "paramsJSON"; null when absent
    std::optional<std::string> raw_params;
    std::optional<std::size_t> raw_params_size;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> session_key;
    std::optional<Clock::time_point> received_at;
};

// The outcome of one invocation: a payload, or a failure with a code and a message.
class InvocationResult {
public:
    static InvocationResult success(Json payload) { return InvocationResult(true, std::move(payload), {}, {}); }
    // A success whose payload's compact JSON text is already written (to count its bytes): it goes out as it is.
    static InvocationResult success(Json payload, std::string payload_text) {
        InvocationResult out(true, std::move(payload), {}, {});
        out.payload_text_ = std::move(payload_text);
        return out;
    }
    static InvocationResult failure(std::string code, std::string message) {
        return InvocationResult(false, nullptr, std::move(code), std::move(message));
    }

    [[nodiscard]] bool ok() const noexcept { return ok_; }
    [[nodiscard]] const Json& payload() const noexcept { return payload_; }
    [[nodiscard]] const std::string& code() const noexcept { return code_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // Hands the payload over, for the one who sends the result and has no more use for it.
    [[nodiscard]] Json release_payload() noexcept { return std::move(payload_); }
    // The payload's compact JSON text when it was written already, else none.
    [[nodiscard]] const std::optional<std::string>& payload_text() const noexcept { return payload_text_; }

    // The written text is the payload's own, so it does not tell two results apart.
    friend bool operator==(const InvocationResult& a, const InvocationResult& b) {
        return a.ok_ == b.ok_ && a.payload_ == b.payload_ && a.code_ == b.code_ && a.message_ == b.message_;
    }

private:
    InvocationResult(bool ok, Json payload, std::string code, std::string message)
        : ok_(ok), payload_(std::move(payload)), code_(std::move(code)), message_(std::move(message)) {}
    bool ok_;
    Json payload_;
    std::string code_;
    std::string message_;
    std::optional<std::string> payload_text_;
};
std::ostream& operator<<(std::ostream& out, const InvocationResult& result);

struct InvocationInput {
    std::string id;
    std::string node_id;
    std::string payload;  // the "payloadJSON" text, not parsed
    std::uint64_t seq = 0;
};

struct InvocationCancel {
    std::string invoke_id;
    std::string node_id;
};

// The three invocation events as the command runtime reads them.
using NodeSessionEvent = std::variant<NodeInvocation, InvocationInput, InvocationCancel>;

inline constexpr std::string_view kInvokeRequestEvent = "node.invoke.request";
inline constexpr std::string_view kInvokeInputEvent = "node.invoke.input";
inline constexpr std::string_view kInvokeCancelEvent = "node.invoke.cancel";
inline constexpr std::string_view kInvokeResultMethod = "node.invoke.result";
inline constexpr std::string_view kInvokeProgressMethod = "node.invoke.progress";

// Readers of the event payloads; every refusal is InvalidFrame and nothing is kept of a refused event.
[[nodiscard]] std::expected<NodeInvocation, ClientError> parse_invocation(
    Json payload, std::optional<Clock::time_point> received_at);
[[nodiscard]] std::expected<InvocationInput, ClientError> parse_invocation_input(const Json& payload);
[[nodiscard]] std::expected<InvocationCancel, ClientError> parse_invocation_cancel(const Json& payload);

// The value back when it is not empty, else InvalidFrame "<label> must not be empty".
[[nodiscard]] std::expected<std::string, ClientError> require_non_empty_result_field(std::string_view label,
                                                                                     std::string value);

// "node.invoke.result" parameters: {"id", "nodeId", "ok", "payload"} or {"error", "id", "nodeId", "ok"}. The
// result's payload moves into them (a result passed with std::move is not copied).
[[nodiscard]] std::expected<Json, ClientError> invocation_result_params(const NodeInvocation& invocation,
                                                                       InvocationResult result);

// The same parameters as their compact JSON text, for a success whose payload text is already written.
[[nodiscard]] std::string invocation_success_text(const NodeInvocation& invocation, std::string_view payload_text);

// "node.invoke.progress" parameters: {"chunk", "invokeId", "nodeId", "seq"}.
[[nodiscard]] Json invocation_progress_params(std::string_view invoke_id, std::string_view node_id,
                                              std::uint64_t seq, std::string_view chunk);

// ---------------------------------------------------------------------------------------------------------------
// Session.

// A gateway event as the transport delivers it.
struct GatewayEvent {
    std::string event;
    Json payload;
};

// What a node session needs from the connection under it. Implementations are shared by many tasks and
// must be safe to call from several at once.
class SessionTransport {
public:
    virtual ~SessionTransport() = default;
    // One request and its response payload, bounded by the transport's request time-out.
    virtual Awaitable<std::expected<Json, ClientError>> request(std::string method, Json params) = 0;
    // The same with the parameters given as their compact JSON text. Here the text is read back into a value for
    // `request`; a transport that writes the frames itself sends it as it is.
    virtual Awaitable<std::expected<Json, ClientError>> request_text(std::string method, std::string params_text);
    // The next event of the connection; fails once the connection is gone.
    virtual Awaitable<std::expected<GatewayEvent, ClientError>> next_event() = 0;
    // Asks the connection to end; idempotent.
    virtual void retire() = 0;
    // Retired, or already closed.
    virtual bool is_retired() const = 0;
    // The payload of the hello the gateway answered the connect with.
    virtual const Json& hello() const = 0;
};

// What tells sessions apart: every copy of one session shares it.
struct SessionToken {};

// One live node connection; cheap to copy, every copy is the same session.
class NodeSession {
public:
    NodeSession(std::shared_ptr<SessionTransport> transport, std::set<std::string> advertised_commands,
                bool activated);

    // The node's only way to send gateway requests.
    Awaitable<std::expected<Json, ClientError>> request(std::string method, Json params) const;

    // The hello's "auth"."deviceToken" when it is a non-empty string.
    [[nodiscard]] std::optional<std::string> issued_device_token() const;
    [[nodiscard]] const Json& hello() const { return transport_->hello(); }

    [[nodiscard]] const std::set<std::string>& advertised_commands() const noexcept { return *advertised_; }
    [[nodiscard]] bool activated() const noexcept { return activated_; }
    [[nodiscard]] const std::shared_ptr<SessionToken>& token() const noexcept { return token_; }

    void retire() const { transport_->retire(); }
    [[nodiscard]] bool is_retired() const { return transport_->is_retired(); }

    // The next invocation, input or cancel event; other events are skipped. Refuses a session that was never
    // activated.
    Awaitable<std::expected<NodeSessionEvent, ClientError>> next_node_event() const;
    // Sends one "node.invoke.result" and waits for the gateway's answer. A result passed with std::move goes into
    // the frame without a copy of its payload.
    Awaitable<std::expected<void, ClientError>> complete_invocation(const NodeInvocation& invocation,
                                                                    InvocationResult result) const;

private:
    std::shared_ptr<SessionTransport> transport_;
    std::shared_ptr<const std::set<std::string>> advertised_;
    std::shared_ptr<SessionToken> token_;
    bool activated_;
};

// ---------------------------------------------------------------------------------------------------------------
// Client.

struct NodeClientConfig {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds challenge_timeout = std::chrono::seconds(15);
    std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
    std::size_t max_message_size = 16u << 20;
    std::size_t event_retention_bytes = 64u << 20;
    std::size_t event_retention_events = 256;
    std::size_t command_queue_capacity = 64;
    // A certificate pin as fingerprint text (64 hexadecimal digits).
    std::optional<std::string> tls_fingerprint;

    explicit NodeClientConfig(std::string gateway_url) : url(std::move(gateway_url)) {}
};

inline constexpr std::string_view kHelloProtocolUnsupported =
    "Gateway hello protocol does not support the node connect envelope";

// Whether a hello's "protocol" fits an attempt made with `attempted` (4, or 3 on the fallback).
[[nodiscard]] bool hello_protocol_fits(const Json& hello, std::uint32_t attempted);

class NodeClient {
public:
    // Opens a node connection: protocol 4 first, protocol 3 when the gateway asks for it, each attempt with
    // freshly activated options and a proof over its own challenge.
    static Awaitable<std::expected<NodeSession, ClientError>> connect(NodeClientConfig config,
                                                                      NodeConnectOptions options,
                                                                      ActivationStep activation);
};

}  // namespace node_host::node

template <>
struct fmt::formatter<node_host::node::ClientError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const node_host::node::ClientError& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};

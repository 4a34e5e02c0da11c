// A scriptable gateway on loopback for tests: WebSocket (plain or TLS with a certificate made at start),
// the challenge-and-connect handshake checked as a gateway checks it, scripted answers to requests,
// events on demand, and recordings of everything received. It runs its own io_context on its own thread;
// every public function may be called from any thread.
//
//   test_gateway::TestGateway gateway({.tls = true});
//   gateway.policy([](auto& p) { p.require_device = true; });
//   gateway.reply("chat.send", test_gateway::Reply::ok({{"runId", "r1"}}).after(std::chrono::milliseconds(50)));
//   ... connect a client to gateway.url(), trusting gateway.certificate_pem() ...
//   auto attempt = gateway.wait_for_connect_attempt(std::chrono::seconds(5));
//   gateway.send_invoke_request({.id = "inv-1", .node_id = attempt->device_id, .command = "system.which"});
//   auto result = gateway.wait_for_result("inv-1", std::chrono::seconds(5));
//
// Node and operator connections may be served at once; each connection's role is the one its accepted connect
// asked for. Operator connects must carry a verified device proof (see `ConnectPolicy`), get the operator hello
// (`set_operator_hello`), and their requests without a script get the answers of `operator_default_reply`:
//
//   gateway.reject_connects(1, {.code = "INVALID_REQUEST", .message = "device token mismatch",
//                               .details = test_gateway::Json{{"code", "AUTH_DEVICE_TOKEN_MISMATCH"}}});
//   gateway.reply("config.get", test_gateway::Reply::ok({{"config", {{"ui", {{"seamColor", "#112233"}}}}}}));
//   auto operator_id = gateway.wait_for_session(std::chrono::seconds(5), 1, "operator");
//   gateway.send_chat({{"runId", "r1"}, {"state", "final"}});
//   auto sent = gateway.wait_for_requests("chat.send", 1, std::chrono::seconds(5));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_gateway/connect_check.hpp"

namespace test_gateway {

using Duration = std::chrono::milliseconds;

// What the gateway does with a request (or with the "connect" request).
class Reply {
public:
    enum class Kind { Ok, Error, Silence, Raw, Close, Drop };

    static Reply ok(Json payload = Json::object());
    static Reply error(ErrorShape error);
    static Reply silence();                                  // never answer
    static Reply raw(std::string text);                      // send this text instead of a response frame
    static Reply close(std::uint16_t code, std::string reason);  // close the WebSocket instead of answering
    static Reply drop();                                     // reset the TCP connection instead of answering
    // The same reply, sent after a delay (the connection keeps reading meanwhile).
    Reply after(Duration delay) &&;

    Kind kind() const { return kind_; }
    const Json& payload() const { return payload_; }
    const ErrorShape& error_shape() const { return error_; }
    const std::string& text() const { return text_; }
    std::uint16_t close_code() const { return close_code_; }
    Duration delay() const { return delay_; }

private:
    Kind kind_ = Kind::Ok;
    Json payload_{};
    ErrorShape error_;
    std::string text_{};  // raw text, or close reason
    std::uint16_t close_code_ = 0;
    Duration delay_{0};
};

// A request received after the handshake.
struct Request {
    ConnectionId connection = 0;
    std::string id{};
    std::string method{};
    Json params{};
    std::string role{};        // of the connection's accepted connect
    std::uint64_t index = 0;   // position among all requests this gateway received, from 0
};

// The scopes an operator asks for and is granted by the default operator hello, in this order.
const std::vector<std::string>& operator_scopes();
// The methods the default operator hello advertises, in this order.
const std::vector<std::string>& operator_methods();
// What an operator connection's request gets when nothing is scripted for its method: "agents.list" one agent
// "main"; "config.get" {"config":{}}; "chat.send" {"runId": params.idempotencyKey, "status":"started"};
// "chat.history" {"sessionKey": params.sessionKey, "sessionId":"test-session", "messages":[]};
// "plugin.surface.refresh" {"pluginSurfaceUrls":{"canvas": params.observedUrl}} ({} without one);
// "gateway.suspend.prepare" {"status":"ready","suspensionId":"suspension-" + params.requestId};
// "gateway.suspend.resume" {"resumed":true}; "sessions.list" {"sessions":[]}; "sessions.create" {};
// nullopt for any other method, which gets the "INVALID_REQUEST" error of an unknown method.
std::optional<Reply> operator_default_reply(const Request& request);

// One WebSocket message received, in arrival order.
struct Frame {
    ConnectionId connection = 0;
    std::uint64_t index = 0;  // position among all frames this gateway received, from 0
    bool binary = false;
    std::string text{};         // the message as received
    Json json{};                // parsed; null when the text is not JSON
    bool keys_sorted = false; // every object of the text lists its keys in ascending byte order

    // The "method" of a request frame, or empty.
    std::string method() const;
};

struct Connection {
    ConnectionId id = 0;
    bool upgraded = false;          // the WebSocket upgrade completed
    bool connected = false;         // hello was sent
    bool open = true;               // TCP connection still open
    std::string target{};             // request target of the upgrade
    std::vector<std::pair<std::string, std::string>> headers{};  // upgrade request headers, as sent
    std::optional<std::uint16_t> close_code{};  // close frame received from the client
    std::string close_reason{};
    std::string challenge_nonce{};
    std::uint64_t pongs = 0;        // pongs received for the gateway's pings
    bool silent = false;            // go_silent took effect: nothing is read any more
    std::string role{};             // of the accepted connect; empty until then
};

// Running totals, kept apart from the recordings (clear_recordings does not lower them).
struct Counts {
    std::size_t connections = 0;  // TCP connections accepted
    std::size_t attempts = 0;     // "connect" requests read
    std::size_t sessions = 0;     // connects accepted (hello sent)
    std::size_t operators = 0;    // of them, with role "operator"
    std::size_t closed = 0;       // connections ended
};

// The "connect.challenge" the gateway sends on each accepted WebSocket.
struct Challenge {
    bool send = true;
    Duration delay{0};
    std::optional<std::string> nonce{};      // default: a fresh random nonce per connection
    std::optional<std::uint64_t> ts{};       // default: the current time in milliseconds since the epoch
    std::optional<Json> payload{};           // replaces the whole payload (for malformed challenges)
    std::vector<std::string> frames_before{};  // raw texts sent before the challenge
};

// Misbehaving peers: accept TCP, then do not speak WebSocket.
enum class RawMode {
    Off,      // normal gateway
    Silent,   // accept and never read or write
    Garbage,  // send `Options::garbage`, then never read
    Close,    // close the TCP connection right after accepting
};

// Where a scripted drop resets a new connection (no close frame), for the stages a client cannot be stopped at
// from outside without a race.
enum class DropStage {
    Accept,     // right after TCP accept, before anything is read
    Upgrade,    // after the HTTP upgrade request is read, before it is answered
    Challenge,  // after the WebSocket upgrade, before the challenge
    Hello,      // right after the hello of an accepted connect
};

struct Options {
    bool tls = false;
    bool ipv6 = false;                     // listen on [::1] instead of 127.0.0.1
    RawMode raw = RawMode::Off;
    std::string garbage = "HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\n\r\nnot a websocket";
    std::uint64_t max_message_size = 64ull * 1024 * 1024;  // largest message the gateway reads
    std::optional<int> receive_buffer{};     // SO_RCVBUF of accepted sockets, to make write stalls quick
    bool close_after_rejection = true;     // close with 1008 after a rejected connect
    // false: a close frame from the client is recorded and never answered; the TCP connection stays open and
    // nothing more is read from it (a gateway that has gone quiet)
    bool answer_close = true;
    // Pages served to plain HTTP requests by path, as a gateway serves its dashboard on its own port.
    std::map<std::string, std::string> pages{};
};

// A node invocation request ("node.invoke.request").
struct InvokeRequest {
    std::string id{};
    std::string node_id{};
    std::string command{};
    std::optional<std::string> params_json{};
    std::optional<std::uint64_t> timeout_ms{};
    std::optional<std::string> idempotency_key{};
    std::optional<std::string> session_key{};
    Json extra = Json::object();  // further members merged into the payload as they are
};

class TestGateway {
public:
    using ConnectHandler = std::function<std::optional<Reply>(const ConnectAttempt&)>;
    using RequestHandler = std::function<Reply(const Request&)>;

    explicit TestGateway(Options options = {});
    ~TestGateway();
    TestGateway(const TestGateway&) = delete;
    TestGateway& operator=(const TestGateway&) = delete;

    // ---- address and certificate ----
    std::uint16_t port() const;
    std::string url() const;                      // "ws://127.0.0.1:PORT" or "wss://[::1]:PORT"
    std::string certificate_pem() const;          // empty without TLS
    std::string certificate_sha256_hex() const;   // lower-case hex SHA-256 of the DER certificate

    // ---- script (takes effect for what happens next) ----
    void set_challenge(Challenge challenge);
    void policy(const std::function<void(ConnectPolicy&)>& change);
    // Accept only this protocol: a connect asking for another gets a protocol-mismatch rejection.
    void accept_only_protocol(std::uint32_t protocol);
    // Decides, for each connection accepted from now on, by its id (1 for the first the gateway accepted), the stage
    // at which it is reset; none lets it through. An empty plan stops the drops.
    using DropPlan = std::function<std::optional<DropStage>(ConnectionId)>;
    void drop_connections(DropPlan plan);
    // While held, plain HTTP requests (the pages of `Options::pages`) are read and recorded but not answered; ending
    // the hold answers those waiting.
    void hold_pages(bool held);
    // Decides the answer to "connect"; nullopt keeps the gateway's own decision (reject what failed the
    // checks, else hello).
    void on_connect(ConnectHandler handler);
    // Members merged (JSON merge patch) into every hello the gateway builds.
    void set_hello_fields(Json patch);
    // Device token issued in hello "auth" ("deviceToken"); none by default.
    void issue_device_token(std::optional<std::string> token);
    // The hello for accepted operator connects, sent exactly as given (no patch, no device token added); nullopt
    // restores the default: {"type":"hello-ok","protocol":4,"features":{"methods":operator_methods()},
    // "auth":{"role":"operator","scopes":operator_scopes()},"policy":{"tickIntervalMs":30000}}, with the issued
    // device token in "auth" and the `set_hello_fields` patch merged.
    void set_operator_hello(std::optional<Json> hello);
    // The hello the gateway sends for an accepted attempt.
    Json hello_for(const ConnectAttempt& attempt) const;
    // Rejects the next `count` connect attempts that `only` selects (every attempt without it) with `error`,
    // then leaves the decision to the gateway again. Replaces the `on_connect` handler.
    using AttemptFilter = std::function<bool(const ConnectAttempt&)>;
    static constexpr std::size_t kEvery = std::numeric_limits<std::size_t>::max();
    void reject_connects(std::size_t count, ErrorShape error, AttemptFilter only = {});

    void on_request(std::string method, RequestHandler handler);
    void reply(std::string method, Reply reply);
    // For methods without a handler of their own; by default they get an "INVALID_REQUEST" error,
    // except "node.invoke.result", "node.invoke.progress", "node.skills.update" and "node.pluginTools.update",
    // which get ok.
    void on_any_request(RequestHandler handler);

    // ---- actions; `to` none means every open connection ----
    void send_event(std::string event, Json payload, std::optional<std::uint64_t> seq = std::nullopt,
                    std::optional<ConnectionId> to = std::nullopt);
    void send_raw(std::string text, std::optional<ConnectionId> to = std::nullopt, bool binary = false);
    // An ok response with `payload` to the request `id`: the answer, when the test chooses, to a request its reply
    // left unanswered (Reply::silence()).
    void send_response(const std::string& id, Json payload, std::optional<ConnectionId> to = std::nullopt);
    // Code 1005 sends a close frame without a status code.
    void close(std::uint16_t code, std::string reason, std::optional<ConnectionId> to = std::nullopt);
    void ping(std::string data = {}, std::optional<ConnectionId> to = std::nullopt);
    // Stop reading: no more frames are taken and no pong is sent; writes already queued still go out.
    void go_silent(std::optional<ConnectionId> to = std::nullopt);
    // Reset the TCP connection without a close frame.
    void drop(std::optional<ConnectionId> to = std::nullopt);
    // End the TCP stream (FIN) without a close frame.
    void end_stream(std::optional<ConnectionId> to = std::nullopt);

    // ---- operator events; `to` none means every connection whose accepted connect had role "operator" ----
    void send_operator_event(std::string event, Json payload, std::optional<std::uint64_t> seq = std::nullopt,
                             std::optional<ConnectionId> to = std::nullopt);
    void send_chat(Json payload, std::optional<std::uint64_t> seq = std::nullopt,
                   std::optional<ConnectionId> to = std::nullopt);
    void send_config_changed(Json payload = Json::object(), std::optional<ConnectionId> to = std::nullopt);
    // "tick" with {"ts": now in milliseconds since the epoch}.
    void send_tick(std::optional<ConnectionId> to = std::nullopt);

    // ---- node invocations ----
    void send_invoke_request(const InvokeRequest& request, std::optional<ConnectionId> to = std::nullopt);
    void send_invoke_input(const std::string& id, const std::string& node_id, std::uint64_t seq,
                           const std::string& payload_json, std::optional<ConnectionId> to = std::nullopt);
    void send_invoke_cancel(const std::string& invoke_id, const std::string& node_id,
                            std::optional<ConnectionId> to = std::nullopt);
    // The params of the first "node.invoke.result" whose "id" is `invocation_id`.
    std::optional<Json> wait_for_result(const std::string& invocation_id, Duration timeout);
    // The params of every "node.invoke.progress" for the invocation so far, in arrival order.
    std::vector<Json> progress_for(const std::string& invocation_id) const;

    // ---- recordings ----
    // Forgets the connections that have ended, with their frames and connect attempts, so that a long run keeps
    // its memory flat; what belongs to open connections stays. Frame indices, attempt numbers and connection counts
    // go on as before; the getters return only what is still recorded, and an ended connection counts as closed.
    void clear_recordings();
    std::vector<Frame> frames() const;
    std::vector<Frame> frames(ConnectionId connection) const;
    std::vector<ConnectAttempt> connect_attempts() const;
    std::vector<Connection> connections() const;
    std::optional<Connection> connection(ConnectionId id) const;
    // Requests received after the handshake, in arrival order, of every role; with `method` only those.
    std::vector<Request> requests(const std::optional<std::string>& method = std::nullopt) const;
    Counts counts() const;
    // Open connections whose connect was accepted, of `role` when not empty, in the order they were accepted.
    std::vector<ConnectionId> open_sessions(const std::string& role = {}) const;

    // ---- waiting (returns early when the condition holds; nullopt / false on timeout) ----
    std::optional<Frame> wait_for_frame(const std::function<bool(const Frame&)>& predicate, Duration timeout);
    std::vector<Frame> wait_for_frames(const std::function<bool(const Frame&)>& predicate, std::size_t count,
                                       Duration timeout);
    // The first request frame with this method.
    std::optional<Frame> wait_for_request(const std::string& method, Duration timeout);
    // At least `count` TCP connections accepted.
    bool wait_for_connections(std::size_t count, Duration timeout);
    // The `n`-th connect attempt (from 1).
    std::optional<ConnectAttempt> wait_for_connect_attempt(Duration timeout, std::size_t n = 1);
    // The connection's TCP stream ended or was closed.
    bool wait_for_closed(ConnectionId connection, Duration timeout);
    // The connection of the `n`-th accepted connect (from 1), counting only `role` when not empty.
    std::optional<ConnectionId> wait_for_session(Duration timeout, std::size_t n = 1, const std::string& role = {});
    // The first `count` requests with this method (fewer on timeout).
    std::vector<Request> wait_for_requests(const std::string& method, std::size_t count, Duration timeout);
    // At least `count` connections ended.
    bool wait_for_closes(std::size_t count, Duration timeout);
    // Any condition over the recordings; checked after every recorded change.
    bool wait_until(const std::function<bool(const TestGateway&)>& condition, Duration timeout);

    class Impl;

private:
    std::shared_ptr<Impl> impl_{};
};

}  // namespace test_gateway

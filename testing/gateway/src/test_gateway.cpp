/*
 * Runs a scriptable WebSocket gateway on a loopback port for tests: it plays the server side of a
 * connect and request protocol and records what clients send. One io thread runs the accept loop
 * and the coroutines of the connections. A WebSocket session reads the HTTP upgrade, sends a
 * challenge, judges text frames as connect attempts until one is settled, and then answers
 * requests. Its answers and the test's pushes go through one queue that a single writer drains.
 * Scripts and recordings sit behind one mutex, and recording a change bumps a version that wakes
 * the waiting test threads.
 */
#include "test_gateway/test_gateway.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "certificate.hpp"

namespace test_gateway {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// ---------------------------------------------------------------------------------------------------------
// Reply and Frame

Reply Reply::ok(Json payload) {
    Reply r;
    r.kind_ = Kind::Ok;
    r.payload_ = std::move(payload);
    return r;
}

Reply Reply::error(ErrorShape error) {
    Reply r;
    r.kind_ = Kind::Error;
    r.error_ = std::move(error);
    return r;
}

// Queues nothing, and the connection goes on reading. As the answer to a connect it also leaves
// the session awaiting one, so the next text frame is judged as another attempt.
Reply Reply::silence() {
    Reply r;
    r.kind_ = Kind::Silence;
    return r;
}

// The text goes out as it stands, without the "res" envelope. As the answer to a connect it counts
// as a rejection, whatever the text says, because only Kind::Ok moves a session on to requests.
Reply Reply::raw(std::string text) {
    Reply r;
    r.kind_ = Kind::Raw;
    r.text_ = std::move(text);
    return r;
}

// The reason shares `text_` with raw replies; `kind_` tells which one it is.
Reply Reply::close(std::uint16_t code, std::string reason) {
    Reply r;
    r.kind_ = Kind::Close;
    r.close_code_ = code;
    r.text_ = std::move(reason);
    return r;
}

Reply Reply::drop() {
    Reply r;
    r.kind_ = Kind::Drop;
    return r;
}

// Callable only on a temporary or a moved reply, so the chained call hands the payload on without
// a copy. A delay of zero or less means the answer is queued at once.
Reply Reply::after(Duration delay) && {
    delay_ = delay;
    return std::move(*this);
}

// Empty for anything but a request frame with a string method. The is_object check has to come
// first, since value() throws on other JSON types.
std::string Frame::method() const {
    if (json.is_object() && json.value("type", Json()) == "req") {
        auto it = json.find("method");
        if (it != json.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

namespace {

// Methods that a session of a role other than operator gets a plain ok for without any handler;
// its hello lists them too.
const std::set<std::string>& default_ok_methods() {
    static const std::set<std::string> methods{"node.invoke.result", "node.invoke.progress", "node.skills.update",
                                               "node.pluginTools.update"};
    return methods;
}

// Formats 16 random bytes as a version 4 UUID. Byte 6 gets 4 as its high nibble and byte 8 gets
// the variant bits: 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
std::string random_nonce() {
    unsigned char bytes[16];
    randombytes_buf(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits and the terminating NUL that sodium_bin2hex writes; the NUL is popped off
    // again below.
    std::string hex(33, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes, sizeof bytes);
    hex.pop_back();
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                       hex.substr(20));
}

// Wall clock time since the Unix epoch, as it goes out to clients. Timeouts in wait() use the
// steady clock instead, which clock changes do not move.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Without a `seq` the field is left out of the frame altogether rather than sent as null.
std::string event_text(const std::string& event, const Json& payload, std::optional<std::uint64_t> seq) {
    Json frame{{"type", "event"}, {"event", event}, {"payload", payload}};
    if (seq) frame["seq"] = *seq;
    return frame.dump();
}

// What the session's writer does next, in queue order.
struct Outgoing {
    // Text, Binary and Ping let the writer go on to the next item; Close, Drop and EndStream are
    // the last thing it does.
    enum class Kind { Text, Binary, Close, Ping, Drop, EndStream } kind = Kind::Text;
    // The message for Text and Binary, the payload for Ping, the reason for Close; Drop and
    // EndStream ignore it.
    std::string data;
    // The close status. 1005 makes the writer send a close frame that carries no status at all.
    std::uint16_t code = 0;
};

// Lets one map hold TLS, plain and raw connections alike. Both calls belong on the io thread,
// because the sessions change their queue and flags without a lock.
class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void push(Outgoing item) = 0;
    virtual void silence() = 0;

    std::string role;  // io thread only: of the accepted connect
};

// The result points into `object` and is good only while that lives unchanged. Null stands for a
// value that is no object, a missing key and a member that is no string.
const Json* string_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &*it : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Impl

class TestGateway::Impl {
public:
    explicit Impl(Options opts);
    ~Impl();

    // ---- shared state, guarded by `mutex` ----
    mutable std::mutex mutex;
    std::condition_variable changed;
    // Lets a waiter notice a change that came between its check and its sleep. The setters do not
    // bump it, so changing a script wakes nobody.
    std::uint64_t version = 0;

    // Each session copies it once, right after its upgrade, so a new challenge affects just the
    // connections that upgrade later.
    Challenge challenge;
    // Copied anew for each connect frame, so a change also reaches connections that are open but
    // have not sent their connect yet.
    ConnectPolicy policy;
    ConnectHandler connect_handler;
    // Merged into the built hello as the last step, so a test can override any field or remove one
    // by setting it to null.
    Json hello_patch = Json::object();
    std::optional<std::string> device_token;
    // Replaces the whole hello for operators; `hello_patch` and `device_token` then have no effect
    // on it.
    std::optional<Json> operator_hello;
    std::map<std::string, RequestHandler> handlers;
    RequestHandler fallback;

    std::vector<Frame> frames;
    std::vector<ConnectAttempt> attempts;
    // An entry appears when the connection is accepted and stays after it ends, until
    // clear_recordings removes it.
    std::map<ConnectionId, Connection> connections;
    // Kept parallel to `attempts` and ascending, also after clearing, which lets
    // wait_for_connect_attempt use a binary search.
    std::vector<std::size_t> attempt_numbers;  // of `attempts`, from 1
    std::vector<Request> requests;
    // Accepted connects in order, numbered among all of them and among those of their role, from 1.
    struct AcceptedSession {
        ConnectionId id = 0;
        std::string role;
        std::size_t number = 0;
        std::size_t role_number = 0;
    };
    std::vector<AcceptedSession> sessions;
    std::map<std::string, std::size_t> sessions_by_role;
    std::size_t sessions_accepted = 0;
    std::size_t closed_total = 0;
    std::uint64_t requests_received = 0;
    // Copied and asked once for each connection, as it is accepted.
    DropPlan drop_plan;
    bool pages_held = false;
    // Counted apart from the recordings, which clear_recordings thins out.
    std::uint64_t frames_received = 0;
    std::size_t attempts_received = 0;
    // Added to the size of `connections` to get the number ever accepted.
    std::size_t forgotten_connections = 0;
    // Tells an id whose connection was forgotten from one that was not handed out yet; see
    // wait_for_closed.
    ConnectionId last_accepted = 0;

    // Under the lock: the connection has ended (counted once).
    void mark_closed(ConnectionId id) {
        auto& c = connections[id];
        // A raw session can end twice, when a second push reaches it before its posted removal
        // from `live` has run. This keeps the count at one.
        if (!c.open) return;
        c.open = false;
        ++closed_total;
    }

    // Changes recordings under the lock and wakes every waiter.
    template <class F>
    void record(F&& change) {
        {
            // `change` runs with the mutex held and must not call anything that locks it again,
            // because std::mutex is not recursive.
            std::lock_guard lock(mutex);
            change();
            ++version;
        }
        // Notified after the lock is released, so a woken thread does not run straight into a
        // mutex that is still held.
        changed.notify_all();
    }

    // Calls `condition` without the lock, because the conditions lock the mutex themselves. The
    // version is read before the check: if it was 7 and a recording makes it 8 while the check
    // runs, the wait below returns at once and the check is repeated. The condition may therefore
    // run many times and has to bear that.
    bool wait(const std::function<bool()>& condition, Duration timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex);
                seen = version;
            }
            if (condition()) return true;
            bool timed_out;
            {
                std::unique_lock lock(mutex);
                timed_out = !changed.wait_until(lock, deadline, [&] { return version != seen; });
            }
            // No recording came before the deadline; one last check still catches a condition that
            // depends on something else, such as the time.
            if (timed_out) return condition();
        }
    }

    Json hello_for(const ConnectAttempt& attempt) const;
    Reply decide_connect(const ConnectAttempt& attempt);
    Reply answer_request(const Request& request);

    // Runs `action` on the io thread for the chosen live sessions.
    void for_sessions(std::optional<ConnectionId> to, std::function<void(SessionBase&)> action,
                      std::string role = {}) {
        // Posted, so the caller returns before the action has run, and the action has to own the
        // data it uses. An id that is unknown or already ended matches nothing, and an empty role
        // matches sessions of any role, including those not accepted yet.
        net::post(io, [this, to, action = std::move(action), role = std::move(role)] {
            // A raw session ends right inside its push. Its removal from `live` is posted rather
            // than done there, as erasing the current element would break this loop.
            for (auto& [id, session] : live)
                if ((!to || *to == id) && (role.empty() || session->role == role)) action(*session);
        });
    }

    // Declared so that the io_context, and with it every session, goes before the TLS context.
    Options options;
    // Set only when options.tls is on; the accept loop picks the session type by it.
    std::optional<net::ssl::context> ssl;
    // Keeps its default value when TLS is off.
    SelfSignedCertificate certificate;
    net::io_context io;
    tcp::acceptor acceptor{io};
    // Written in the constructor before the io thread starts and not changed afterwards, so it is
    // read without the lock.
    std::uint16_t port = 0;
    // Touched by the accept loop alone. The first connection gets 1, which leaves 0 to mean none.
    ConnectionId next_id = 0;
    std::map<ConnectionId, std::shared_ptr<SessionBase>> live;  // io thread only
    std::vector<int> held_sockets;  // io thread only: connections kept open after a close left unanswered
    std::thread thread;

private:
    net::awaitable<void> accept_loop();
};

namespace {

// One client connection; `Next` is the layer below the WebSocket stream, plain TCP or TLS over it.
// The coroutines hold shared pointers to the session, so it outlives its removal from `live` until
// the last of them ends. Its own fields need no lock because the io thread alone uses them; what
// tests look at goes through gateway_.record().
template <class Next>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Next>> {
public:
    template <class... Args>
    Session(TestGateway::Impl& gateway, ConnectionId id, std::optional<DropStage> drop_at, Args&&... args)
        : gateway_(gateway), id_(id), drop_at_(drop_at), ws_(std::forward<Args>(args)...), wake_(ws_.get_executor()) {}

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the session. The empty handler swallows exceptions that leave the coroutine; the expected
    // I/O errors arrive as error codes.
    void start() {
        net::co_spawn(ws_.get_executor(), run(this->shared_from_this()), [](std::exception_ptr) {});
    }

    // Cancelling the timer wakes a writer that sleeps on an empty queue; a writer in the middle of
    // a write finds the item on its next turn. Items pushed before the upgrade wait until serve()
    // starts the writer.
    void push(Outgoing item) override {
        if (finished_) return;
        queue_.push_back(std::move(item));
        wake_.cancel();
    }

    // Cancelling the socket's operations fails the WebSocket stream: nothing is read (no pongs) or written
    // after this, apart from closing the TCP connection.
    void silence() override {
        if (silent_ || finished_) return;
        // When the cancelled operations fail, read_loop and write_all look at this flag and leave
        // the connection open instead of finishing it.
        silent_ = true;
        boost::system::error_code ignored;
        socket().cancel(ignored);
        gateway_.record([&] { gateway_.connections[id_].silent = true; });
    }

private:
    tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

    // Recorded as the close frame is read: a client that does not wait for the answer may have reset the
    // connection before the stream's own closing handshake ends.
    void record_close() {
        const auto reason = ws_.reason();
        gateway_.record([&] {
            auto& c = gateway_.connections[id_];
            c.close_code = static_cast<std::uint16_t>(reason.code);
            c.close_reason = std::string(reason.reason.data(), reason.reason.size());
        });
    }

    // Keeps the connection open without answering the client's close: a duplicate of the socket outlives the
    // stream, whose own answer then fails on the closed original.
    void hold_unanswered() {
        gateway_.record([&] { gateway_.connections[id_].silent = true; });
        // Makes read_loop return without finish(), so the connection stays in `live` and is still
        // recorded as open.
        silent_ = true;
        // The duplicate refers to the same TCP connection, so closing the original below sends no
        // FIN and the client keeps waiting. The gateway's destructor closes the duplicates.
        const int held = ::dup(socket().native_handle());
        if (held >= 0) gateway_.held_sockets.push_back(held);
        boost::system::error_code ignored;
        socket().close(ignored);
    }

    // The by-value parameter lives in the coroutine frame and keeps the session alive for as long
    // as serve() runs.
    static net::awaitable<void> run(std::shared_ptr<Session> self) { co_await self->serve(); }

    // Takes the connection through its stages in order: TLS handshake, HTTP request, page or
    // upgrade, challenge, reading. The drop stages are checked in between, each after its stage
    // has been recorded, so a test can see how far a dropped client came.
    net::awaitable<void> serve() {
        auto token = net::as_tuple(net::use_awaitable);
        if (drop_at_ == DropStage::Accept) co_return reset();
        // A plain TCP stream has no handshake to make, and the call would not even compile for it.
        if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
            auto [ec] = co_await ws_.next_layer().async_handshake(net::ssl::stream_base::server, token);
            if (ec) co_return finish();
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        {
            auto [ec, n] = co_await http::async_read(ws_.next_layer(), buffer, request, token);
            (void)n;
            if (ec) co_return finish();
        }
        // Recorded before it is known whether this is an upgrade, so page requests show up with
        // their target and headers as well.
        gateway_.record([&] {
            auto& c = gateway_.connections[id_];
            c.target = std::string(request.target());
            for (const auto& field : request) c.headers.emplace_back(field.name_string(), field.value());
        });
        if (drop_at_ == DropStage::Upgrade) co_return reset();
        if (!websocket::is_upgrade(request)) {
            // The query does not take part in the lookup: "/app?x=1" finds the page "/app".
            // Without a '?' find() gives npos, and substr() keeps the whole target.
            std::string_view target = request.target();
            auto page = gateway_.options.pages.find(std::string(target.substr(0, target.find('?'))));
            bool found = page != gateway_.options.pages.end();
            http::response<http::string_body> response{found ? http::status::ok : http::status::bad_request,
                                                       request.version()};
            if (found) response.set(http::field::content_type, "text/html; charset=utf-8");
            response.body() = found ? page->second : "expected a WebSocket upgrade";
            // One request per connection: finish() closes the socket right after the response.
            response.keep_alive(false);
            // Sets Content-Length from the body, so it has to come after the body is filled in.
            response.prepare_payload();
            // A held page is answered once the hold ends; the request is recorded already.
            for (;;) {
                {
                    std::lock_guard lock(gateway_.mutex);
                    if (!gateway_.pages_held) break;
                }
                // The lock is released before this wait. Holding it across a suspension would
                // stall the io thread and the test threads alike. Polling is needed because
                // hold_pages() signals nobody.
                net::steady_timer poll(ws_.get_executor(), std::chrono::milliseconds(10));
                co_await poll.async_wait(token);
            }
            // Written directly and not through the queue, whose writer starts only after an
            // upgrade.
            co_await http::async_write(ws_.next_layer(), response, token);
            co_return finish();
        }

        // Ten seconds for the opening and closing handshakes, no idle limit and no automatic
        // pings: a quiet client is not cut off, and the pings it sees are those a test asked for.
        websocket::stream_base::timeout timeouts{std::chrono::seconds(10), websocket::stream_base::none(), false};
        ws_.set_option(timeouts);
        // A larger message makes the read fail, which ends the connection.
        ws_.read_message_max(gateway_.options.max_message_size);
        // Beast calls this from within a read, so pongs and closes are noticed only while
        // read_loop is reading. Pings need no code here, as the stream answers them itself.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong)
                gateway_.record([&] { ++gateway_.connections[id_].pongs; });
            if (kind != websocket::frame_type::close) return;
            record_close();
            if (!gateway_.options.answer_close) hold_unanswered();
        });
        {
            // Takes the request that was read above, since its bytes are already gone from the
            // socket.
            auto [ec] = co_await ws_.async_accept(request, token);
            if (ec) co_return finish();
        }

        Challenge challenge;
        {
            std::lock_guard lock(gateway_.mutex);
            challenge = gateway_.challenge;
        }
        // Kept in the session because the connect is later checked against the same nonce and
        // timestamp.
        nonce_ = challenge.nonce.value_or(random_nonce());
        ts_ = challenge.ts.value_or(now_ms());
        gateway_.record([&] {
            auto& c = gateway_.connections[id_];
            c.upgraded = true;
            c.challenge_nonce = nonce_;
        });
        if (drop_at_ == DropStage::Challenge) co_return reset();

        // Writing has its own coroutine so that reading goes on while a write is pending; the
        // stream permits one of each at a time. It starts here because no WebSocket message can go
        // out before the upgrade.
        net::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), [](std::exception_ptr) {});
        // Queued ahead of the challenge, so the client reads these frames first.
        for (auto& text : challenge.frames_before) push({Outgoing::Kind::Text, std::move(text), 0});
        // With `send` off the client gets no challenge, yet a connect it sends is still judged.
        if (challenge.send) {
            // A scripted payload replaces the whole challenge, but the check goes on using
            // `nonce_` and `ts_`. A test can thus send a nonce other than the one it expects back.
            Json payload = challenge.payload.value_or(Json{{"nonce", nonce_}, {"ts", ts_}});
            later(challenge.delay, {Outgoing::Kind::Text, event_text("connect.challenge", payload, std::nullopt), 0});
        }

        co_await read_loop();
    }

    net::awaitable<void> read_loop() {
        auto token = net::as_tuple(net::use_awaitable);
        for (;;) {
            // A new buffer for each message, because async_read appends to what the buffer already
            // holds.
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws_.async_read(buffer, token);
            (void)n;
            if (ec) {
                if (silent_) co_return;  // keep the TCP connection open and unread
                if (ec == websocket::error::closed) {
                    const auto reason = ws_.reason();
                    gateway_.record([&] {
                        auto& c = gateway_.connections[id_];
                        c.close_code = static_cast<std::uint16_t>(reason.code);
                        c.close_reason = std::string(reason.reason.data(), reason.reason.size());
                    });
                }
                co_return finish();
            }
            on_message(beast::buffers_to_string(buffer.data()), !ws_.got_text());
        }
    }

    // Every complete message is recorded, binary ones included; only text moves the session's
    // state or gets an answer.
    void on_message(std::string text, bool binary) {
        Frame frame;
        frame.connection = id_;
        frame.binary = binary;
        // No result from keys_sorted counts as unsorted.
        frame.keys_sorted = !binary && keys_sorted(text).value_or(false);
        if (!binary) {
            // Parsing without exceptions yields a discarded value for bad text. It is stored as
            // null, so that readers of the recording need not know that special state.
            frame.json = Json::parse(text, nullptr, false);
            if (frame.json.is_discarded()) frame.json = nullptr;
        }
        frame.text = std::move(text);
        gateway_.record([&] {
            // Numbered under the same lock that appends the frame, which keeps `frames` ascending
            // by index; wait_for_frames relies on that for its search.
            frame.index = gateway_.frames_received++;
            gateway_.frames.push_back(frame);
        });
        // A message read just before the connection was cut is recorded, but nothing answers it any more.
        if (binary || finished_) return;

        switch (state_) {
        case State::AwaitingConnect: on_connect(frame.text); break;
        case State::Connected: on_request(frame.json); break;
        // After a rejection the client's frames are still recorded but get no answer.
        case State::Rejected: break;
        }
    }

    void on_connect(const std::string& text) {
        ConnectPolicy policy;
        {
            std::lock_guard lock(gateway_.mutex);
            policy = gateway_.policy;
        }
        // Judged on the raw text, with this connection's own nonce and timestamp and the policy of
        // this moment.
        ConnectAttempt attempt = check_connect(text, nonce_, ts_, policy);
        attempt.connection = id_;
        // Recorded before the handler is asked, so the handler sees an attempt that already has
        // its number, and a test may see the attempt before its answer exists.
        gateway_.record([&] {
            attempt.number = ++gateway_.attempts_received;
            gateway_.attempts.push_back(attempt);
            gateway_.attempt_numbers.push_back(attempt.number);
        });
        // Asked even when the frame had no request id; the reply is then discarded, as there is no
        // id to answer to.
        Reply reply = gateway_.decide_connect(attempt);
        if (attempt.request_id.empty()) {
            // Nothing to answer: a gateway closes on a frame it cannot read.
            state_ = State::Rejected;
            push({Outgoing::Kind::Close, "invalid request frame", 1008});
            return;
        }
        if (reply.kind() == Reply::Kind::Ok) {
            state_ = State::Connected;
            // From here on pushes meant for a role reach this session.
            role = attempt.role;
            // Recorded ahead of the hello. Without a delay the hello is still queued before the io
            // thread can run anything a woken test posts, so pushed events come behind it. A
            // delayed hello can be overtaken by them.
            gateway_.record([&] {
                auto& c = gateway_.connections[id_];
                c.connected = true;
                c.role = attempt.role;
                // Numbers the session twice. If a node, an operator and another node connect in
                // this order, the last one gets number 3 and role number 2.
                gateway_.sessions.push_back({id_, attempt.role, ++gateway_.sessions_accepted,
                                             ++gateway_.sessions_by_role[attempt.role]});
            });
        } else if (reply.kind() != Reply::Kind::Silence) {
            state_ = State::Rejected;
        }
        const bool close_after = reply.kind() == Reply::Kind::Error && gateway_.options.close_after_rejection;
        const bool drop_after = reply.kind() == Reply::Kind::Ok && drop_at_ == DropStage::Hello;
        send_reply(attempt.request_id, std::move(reply), close_after, drop_after);
    }

    // A frame that is no request, or lacks a string id or method, is passed over without an
    // answer; on_message has recorded it already.
    void on_request(const Json& frame) {
        if (!frame.is_object() || frame.value("type", Json()) != "req") return;
        auto id = frame.find("id");
        auto method = frame.find("method");
        if (id == frame.end() || !id->is_string() || method == frame.end() || !method->is_string()) return;
        // Missing params become null, so handlers cannot count on an object.
        Request request{id_, id->get<std::string>(), method->get<std::string>(), frame.value("params", Json()),
                        role, 0};
        // Recorded before the handler runs, so a test that waits for the request may go on before
        // the answer is made.
        gateway_.record([&] {
            request.index = gateway_.requests_received++;
            gateway_.requests.push_back(request);
        });
        send_reply(request.id, gateway_.answer_request(request), false, false);
    }

    // `drop_after` resets the connection right behind the answer.
    void send_reply(const std::string& request_id, Reply reply, bool close_after, bool drop_after) {
        std::vector<Outgoing> items;
        switch (reply.kind()) {
        case Reply::Kind::Ok:
            items.push_back({Outgoing::Kind::Text,
                             Json{{"type", "res"}, {"id", request_id}, {"ok", true}, {"payload", reply.payload()}}.dump(),
                             0});
            break;
        case Reply::Kind::Error:
            items.push_back(
                {Outgoing::Kind::Text,
                 Json{{"type", "res"}, {"id", request_id}, {"ok", false}, {"error", reply.error_shape().to_json()}}
                     .dump(),
                 0});
            if (close_after) {
                // A control frame holds 125 bytes, two of which are the status, so a reason may
                // take 123 at most. A message of 200 bytes is cut to 120.
                std::string reason = reply.error_shape().message.substr(0, 120);
                items.push_back({Outgoing::Kind::Close, std::move(reason), 1008});
            }
            break;
        case Reply::Kind::Silence: break;
        case Reply::Kind::Raw: items.push_back({Outgoing::Kind::Text, reply.text(), 0}); break;
        case Reply::Kind::Close: items.push_back({Outgoing::Kind::Close, reply.text(), reply.close_code()}); break;
        case Reply::Kind::Drop: items.push_back({Outgoing::Kind::Drop, {}, 0}); break;
        }
        if (drop_after) items.push_back({Outgoing::Kind::Drop, {}, 0});
        // The reply's delay applies to the answer and also to the close or drop that goes with it.
        for (auto& item : items) later(reply.delay(), std::move(item));
    }

    // Queues the item now, or after `delay` while the connection keeps reading.
    void later(Duration delay, Outgoing item) {
        // Queued directly and without a timer, so undelayed answers leave in the order their
        // requests were handled.
        if (delay.count() <= 0) return push(std::move(item));
        // The coroutine gets its data as parameters, not captures: parameters are moved into its
        // frame, while captures would go away with the temporary lambda at the first suspension.
        net::co_spawn(
            ws_.get_executor(),
            [](std::shared_ptr<Session> self, Duration delay, Outgoing item) -> net::awaitable<void> {
                net::steady_timer timer(self->ws_.get_executor(), delay);
                co_await timer.async_wait(net::as_tuple(net::use_awaitable));
                // If the connection ended during the delay, push() discards the item.
                self->push(std::move(item));
            }(this->shared_from_this(), delay, std::move(item)),
            [](std::exception_ptr) {});
    }

    static net::awaitable<void> write_loop(std::shared_ptr<Session> self) { co_await self->write_all(); }

    // The one place that writes WebSocket messages, since the stream permits a single write at a
    // time.
    net::awaitable<void> write_all() {
        auto token = net::as_tuple(net::use_awaitable);
        while (!finished_) {
            if (queue_.empty()) {
                // Sleeps without a limit until push() or finish() cancels the timer. No wake-up
                // gets lost, because both run on this same thread and so cannot come between the
                // check and the wait.
                wake_.expires_at(net::steady_timer::time_point::max());
                co_await wake_.async_wait(token);
                continue;
            }
            // Moved out before the write starts: finish() may clear the queue in the meantime, and
            // the buffer has to live until the write completes.
            Outgoing item = std::move(queue_.front());
            queue_.pop_front();
            boost::system::error_code ec;
            switch (item.kind) {
            case Outgoing::Kind::Text:
            case Outgoing::Kind::Binary: {
                ws_.text(item.kind == Outgoing::Kind::Text);
                std::tie(ec, std::ignore) = co_await ws_.async_write(net::buffer(item.data), token);
                break;
            }
            case Outgoing::Kind::Ping:
                // 125 bytes is the protocol's limit for the payload of a control frame.
                std::tie(ec) = co_await ws_.async_ping(websocket::ping_data(item.data.substr(0, 125)), token);
                break;
            case Outgoing::Kind::Close: {
                websocket::close_reason reason(static_cast<websocket::close_code>(item.code), item.data);
                // The protocol reserves 1005 for "no status received" and forbids it on the wire.
                // An empty reason sends a close frame without a status, which the client then
                // reports as 1005.
                if (item.code == 1005) reason = websocket::close_reason();
                // Sends the close frame and waits for the client's own, or for the handshake
                // timeout. The socket is closed afterwards whatever the outcome.
                std::tie(ec) = co_await ws_.async_close(reason, token);
                close_socket(false);
                co_return finish();
            }
            case Outgoing::Kind::Drop: close_socket(true); co_return finish();
            case Outgoing::Kind::EndStream: {
                boost::system::error_code ignored;
                // Closes the sending half alone: the client reads an end of stream with no close
                // frame, while read_loop goes on receiving. The writer ends here, so items queued
                // later are not sent.
                socket().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            }
            // On a silenced session failed writes are expected. The loop goes on, so that a later
            // Drop can still close the connection.
            if (ec && !silent_) co_return finish();
        }
    }

    // A linger time of zero makes the close send a reset instead of a FIN and throws away unsent
    // data. Closing a socket twice just yields an ignored error.
    void close_socket(bool reset) {
        boost::system::error_code ignored;
        if (reset) socket().set_option(net::socket_base::linger(true, 0), ignored);
        socket().close(ignored);
    }

    // The resetting close has to come first, because finish() would close the socket in the
    // ordinary way.
    void reset() {
        close_socket(true);
        finish();
    }

    // The connection is over: the gateway forgets the session and records the end.
    void finish() {
        // The reader and the writer can both get here for the same connection; the first call does
        // the work.
        if (finished_) return;
        finished_ = true;
        queue_.clear();
        // Wakes the writer, which sees `finished_` and returns, giving up its hold on the session.
        // Closing the socket below does the same for a pending read.
        wake_.cancel();
        close_socket(false);
        gateway_.record([&] { gateway_.mark_closed(id_); });
        // Captures the gateway and the id instead of the session, which may be gone by the time
        // this runs.
        net::post(ws_.get_executor(), [gw = &gateway_, id = id_] { gw->live.erase(id); });
    }

    // Starts in AwaitingConnect and moves once, to Connected or Rejected; there is no way back.
    enum class State { AwaitingConnect, Connected, Rejected };

    TestGateway::Impl& gateway_;
    ConnectionId id_;
    std::optional<DropStage> drop_at_;
    // Declared before `wake_`, which is constructed with this stream's executor.
    websocket::stream<Next> ws_;
    net::steady_timer wake_;
    std::deque<Outgoing> queue_;
    State state_ = State::AwaitingConnect;
    bool silent_ = false;
    bool finished_ = false;
    std::string nonce_;
    std::uint64_t ts_ = 0;
};

// A peer that accepted TCP and does not speak WebSocket.
class RawSession : public SessionBase, public std::enable_shared_from_this<RawSession> {
public:
    RawSession(TestGateway::Impl& gateway, ConnectionId id, tcp::socket socket)
        : gateway_(gateway), id_(id), socket_(std::move(socket)) {}

    // Nothing is read from the socket in any raw mode, so a client's own close goes unnoticed and
    // the connection counts as open until the test closes or drops it. Modes other than Close and
    // Garbage send nothing either.
    void start(RawMode mode, const std::string& garbage) {
        if (mode == RawMode::Close) return end(false);
        if (mode == RawMode::Garbage) {
            // Shared with the completion handler, since the buffer has to outlive this function
            // until the write ends; `self` does the same for the socket.
            auto text = std::make_shared<std::string>(garbage);
            net::async_write(socket_, net::buffer(*text),
                             [self = shared_from_this(), text](boost::system::error_code, std::size_t) {});
        }
    }

    // Text, binary and ping items are ignored, because this peer has no WebSocket stream to send
    // them on.
    void push(Outgoing item) override {
        if (item.kind == Outgoing::Kind::Drop) end(true);
        if (item.kind == Outgoing::Kind::Close) end(false);
        if (item.kind == Outgoing::Kind::EndStream) {
            boost::system::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_send, ignored);
        }
    }
    // A raw peer answers nothing as it is, so neither the socket nor the recorded `silent` flag
    // changes.
    void silence() override {}

private:
    void end(bool reset) {
        boost::system::error_code ignored;
        if (reset) socket_.set_option(net::socket_base::linger(true, 0), ignored);
        socket_.close(ignored);
        gateway_.record([&] { gateway_.mark_closed(id_); });
        net::post(socket_.get_executor(), [gw = &gateway_, id = id_] { gw->live.erase(id); });
    }

    TestGateway::Impl& gateway_;
    ConnectionId id_;
    tcp::socket socket_;
};

}  // namespace

// Listens before it returns, so a client may connect at once: the system queues the connection
// until the accept loop takes it. The thread starts last, so a failure in an earlier step throws
// with no thread left to join.
TestGateway::Impl::Impl(Options opts) : options(std::move(opts)) {
    if (options.tls) {
        certificate = make_self_signed_certificate();
        ssl.emplace(net::ssl::context::tls_server);
        // Leaves TLS 1.2 and later.
        ssl->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
        ssl->use_certificate_chain(net::buffer(certificate.certificate_pem));
        ssl->use_private_key(net::buffer(certificate.private_key_pem), net::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, so several gateways can run side by side; the
    // real number is read back after binding.
    const tcp::endpoint endpoint(net::ip::make_address(options.ipv6 ? "::1" : "127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    // Set before listen() because accepted sockets inherit the size from the listening one, and
    // TCP settles its window scaling while connecting.
    if (options.receive_buffer) acceptor.set_option(net::socket_base::receive_buffer_size(*options.receive_buffer));
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Spawned before the thread starts, so that io.run() finds work and does not return
    // immediately.
    net::co_spawn(io, accept_loop(), [](std::exception_ptr) {});
    thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "test-gateway");
        io.run();
    });
}

TestGateway::Impl::~Impl() {
    // The order matters: once the thread is stopped and joined, `live` and `held_sockets`, which
    // belong to the io thread, can be touched from here.
    io.stop();
    if (thread.joinable()) thread.join();
    live.clear();
    for (int held : held_sockets) ::close(held);
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

net::awaitable<void> TestGateway::Impl::accept_loop() {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
        // Ends when the acceptor is cancelled or closed. Other errors, such as a client that
        // vanished before it was accepted, concern one connection, and the loop goes on.
        if (ec) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
            continue;
        }
        // Answers go out at once, as a gateway's do, instead of waiting for the client's acknowledgement.
        socket.set_option(tcp::no_delay(true), ec);
        const ConnectionId id = ++next_id;
        DropPlan plan;
        // Recorded before any byte is exchanged, so even a connection dropped at once is counted.
        record([&] {
            connections[id].id = id;
            last_accepted = id;
            plan = drop_plan;
        });
        // Called without the lock, so the plan may use the gateway's own getters.
        const std::optional<DropStage> drop = plan ? plan(id) : std::nullopt;
        // Raw modes win over TLS, and the stage chosen by the drop plan has no effect on them.
        if (options.raw != RawMode::Off) {
            auto session = std::make_shared<RawSession>(*this, id, std::move(socket));
            live[id] = session;
            session->start(options.raw, options.garbage);
        } else if (ssl) {
            auto session = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                *this, id, drop, beast::tcp_stream(std::move(socket)), *ssl);
            live[id] = session;
            session->start();
        } else {
            auto session = std::make_shared<Session<beast::tcp_stream>>(*this, id, drop, std::move(socket));
            live[id] = session;
            session->start();
        }
    }
}

// Builds the default answer to an accepted connect: a fixed list of methods for operators, and for
// other roles a list that grows with the registered handlers. Takes the lock itself, so callers
// must not hold it.
Json TestGateway::Impl::hello_for(const ConnectAttempt& attempt) const {
    if (attempt.role == "operator") {
        Json auth_block{{"role", "operator"}, {"scopes", operator_scopes()}};
        Json patch;
        {
            std::lock_guard lock(mutex);
            if (operator_hello) return *operator_hello;
            if (device_token) auth_block["deviceToken"] = *device_token;
            patch = hello_patch;
        }
        Json hello{
            {"type", "hello-ok"},
            {"protocol", attempt.protocol.value_or(4)},
            {"features", {{"methods", operator_methods()}}},
            {"auth", std::move(auth_block)},
            {"policy", {{"tickIntervalMs", 30000}}},
        };
        hello.merge_patch(patch);
        return hello;
    }
    // A set, so a handler registered for a method that is listed already does not list it twice.
    std::set<std::string> methods{"agents.list", "chat.send"};
    methods.insert(default_ok_methods().begin(), default_ok_methods().end());
    Json auth_block = Json::object();
    std::string auth_method = "none";
    // Each key is checked before it is read, because operator[] on a const JSON object requires
    // the key to exist.
    if (attempt.params.is_object() && attempt.params.contains("auth") && attempt.params["auth"].is_object()) {
        const auto& auth = attempt.params["auth"];
        // The later checks win: a client that sends both a password and a token is reported as
        // "token".
        if (auth.contains("deviceToken")) auth_method = "device-token";
        if (auth.contains("password")) auth_method = "password";
        if (auth.contains("token")) auth_method = "token";
    }
    Json patch;
    {
        std::lock_guard lock(mutex);
        // Lists handlers registered so far. Methods that only the fallback answers do not appear,
        // as their names are not known.
        for (const auto& [name, handler] : handlers) methods.insert(name);
        if (device_token) auth_block["deviceToken"] = *device_token;
        patch = hello_patch;
    }
    auth_block["method"] = auth_method;
    auth_block["role"] = attempt.role;
    auth_block["scopes"] = attempt.scopes;
    Json hello{
        {"type", "hello-ok"},
        {"protocol", attempt.protocol.value_or(attempt.max_protocol.value_or(0))},
        {"server", {{"version", "test-gateway"}, {"connId", fmt::format("conn-{}", attempt.connection)}}},
        {"features",
         {{"methods", methods},
          {"events", {"connect.challenge", "node.invoke.request", "node.invoke.input", "node.invoke.cancel"}}}},
        {"auth", auth_block},
        {"policy", {{"tickIntervalMs", 30000}, {"maxPayload", options.max_message_size}}},
    };
    hello.merge_patch(patch);
    return hello;
}

// The test's handler comes first and can overrule the check either way; when it returns nothing,
// the outcome of check_connect decides.
Reply TestGateway::Impl::decide_connect(const ConnectAttempt& attempt) {
    ConnectHandler handler;
    {
        std::lock_guard lock(mutex);
        // Copied so that it runs without the lock and may call the gateway, for instance
        // hello_for() or on_connect().
        handler = connect_handler;
    }
    if (handler) {
        try {
            if (auto reply = handler(attempt)) return std::move(*reply);
        } catch (const std::exception& e) {
            // An exception in the test's handler reaches the client as an error reply instead of
            // ending the io thread's coroutine.
            return Reply::error({"UNAVAILABLE", e.what(), std::nullopt, std::nullopt, std::nullopt});
        }
    }
    if (attempt.rejection) return Reply::error(*attempt.rejection);
    return Reply::ok(hello_for(attempt));
}

// Looks for an answer in this order: the handler of the method, the fallback, the built-in replies
// for the role, and finally an "unknown method" error.
Reply TestGateway::Impl::answer_request(const Request& request) {
    RequestHandler handler;
    {
        std::lock_guard lock(mutex);
        auto it = handlers.find(request.method);
        // A fallback takes all methods without a handler of their own, so it hides the built-in
        // replies as well.
        handler = it != handlers.end() ? it->second : fallback;
    }
    try {
        if (handler) return handler(request);
    } catch (const std::exception& e) {
        return Reply::error({"UNAVAILABLE", e.what(), std::nullopt, std::nullopt, std::nullopt});
    }
    if (request.role == "operator") {
        if (auto reply = operator_default_reply(request)) return std::move(*reply);
    } else if (default_ok_methods().contains(request.method)) {
        return Reply::ok(Json{{"ok", true}});
    }
    return Reply::error(ErrorShape::invalid_request(fmt::format("unknown method: {}", request.method)));
}

// ---------------------------------------------------------------------------------------------------------
// Operator role

const std::vector<std::string>& operator_scopes() {
    static const std::vector<std::string> scopes{"operator.admin", "operator.read", "operator.write",
                                                 "operator.approvals", "operator.pairing"};
    return scopes;
}

// Announced in the operator's hello. Each of them has a built-in reply in operator_default_reply,
// so the two need to change together.
const std::vector<std::string>& operator_methods() {
    static const std::vector<std::string> methods{"agents.list",
                                                  "chat.send",
                                                  "config.get",
                                                  "chat.history",
                                                  "plugin.surface.refresh",
                                                  "gateway.suspend.prepare",
                                                  "gateway.suspend.resume",
                                                  "sessions.list",
                                                  "sessions.create"};
    return methods;
}

// Returns nothing for an unknown method, which answer_request turns into an error. Params may be
// null or of another type; string_member treats that like a missing key.
std::optional<Reply> operator_default_reply(const Request& request) {
    const auto& method = request.method;
    const Json& params = request.params;
    const auto text = [&](const char* key) {
        auto* v = string_member(params, key);
        return v ? v->get<std::string>() : std::string();
    };
    if (method == "agents.list")
        return Reply::ok(Json{{"defaultId", "main"},
                              {"mainKey", "main"},
                              {"scope", "per-agent"},
                              {"agents", Json::array({Json{{"id", "main"}, {"name", "Main"}}})}});
    if (method == "config.get") return Reply::ok(Json{{"config", Json::object()}});
    if (method == "chat.send") {
        // The run is named after the client's idempotency key, which the client checks.
        Json run_id = string_member(params, "idempotencyKey") ? params["idempotencyKey"] : Json(nullptr);
        return Reply::ok(Json{{"runId", std::move(run_id)}, {"status", "started"}});
    }
    if (method == "chat.history")
        return Reply::ok(
            Json{{"sessionKey", text("sessionKey")}, {"sessionId", "test-session"}, {"messages", Json::array()}});
    if (method == "plugin.surface.refresh") {
        // Without an observed URL there is nothing to echo, and the reply is a bare ok.
        if (!string_member(params, "observedUrl")) return Reply::ok();
        return Reply::ok(Json{{"pluginSurfaceUrls", {{"canvas", text("observedUrl")}}}});
    }
    // The id is derived from the request, so a test can predict it: request "r1" gets
    // "suspension-r1".
    if (method == "gateway.suspend.prepare")
        return Reply::ok(Json{{"status", "ready"}, {"suspensionId", "suspension-" + text("requestId")}});
    if (method == "gateway.suspend.resume") return Reply::ok(Json{{"resumed", true}});
    if (method == "sessions.list") return Reply::ok(Json{{"sessions", Json::array()}});
    if (method == "sessions.create") return Reply::ok();
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// TestGateway

TestGateway::TestGateway(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

TestGateway::~TestGateway() = default;

std::uint16_t TestGateway::port() const { return impl_->port; }

std::string TestGateway::url() const {
    return fmt::format("{}://{}:{}", impl_->options.tls ? "wss" : "ws", impl_->options.ipv6 ? "[::1]" : "127.0.0.1",
                       impl_->port);
}

std::string TestGateway::certificate_pem() const { return impl_->certificate.certificate_pem; }
std::string TestGateway::certificate_sha256_hex() const { return impl_->certificate.sha256_hex; }

void TestGateway::set_challenge(Challenge challenge) {
    std::lock_guard lock(impl_->mutex);
    impl_->challenge = std::move(challenge);
}

// `change` runs under the lock and must not call the gateway's other methods.
void TestGateway::policy(const std::function<void(ConnectPolicy&)>& change) {
    std::lock_guard lock(impl_->mutex);
    change(impl_->policy);
}

void TestGateway::accept_only_protocol(std::uint32_t protocol) {
    policy([protocol](ConnectPolicy& p) {
        p.min_protocol = protocol;
        p.max_protocol = protocol;
    });
}

void TestGateway::drop_connections(DropPlan plan) {
    std::lock_guard lock(impl_->mutex);
    impl_->drop_plan = std::move(plan);
}

// Releasing the hold takes effect at the next poll of each waiting page, about ten milliseconds
// later at most on an idle thread.
void TestGateway::hold_pages(bool held) {
    std::lock_guard lock(impl_->mutex);
    impl_->pages_held = held;
}

// There is one connect handler: this replaces the previous one, including one installed by
// reject_connects. An empty handler brings back the default judgement.
void TestGateway::on_connect(ConnectHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->connect_handler = std::move(handler);
}

void TestGateway::set_hello_fields(Json patch) {
    std::lock_guard lock(impl_->mutex);
    impl_->hello_patch = std::move(patch);
}

void TestGateway::issue_device_token(std::optional<std::string> token) {
    std::lock_guard lock(impl_->mutex);
    impl_->device_token = std::move(token);
}

void TestGateway::set_operator_hello(std::optional<Json> hello) {
    std::lock_guard lock(impl_->mutex);
    impl_->operator_hello = std::move(hello);
}

// Lets a connect handler start from the default hello and change parts of it.
Json TestGateway::hello_for(const ConnectAttempt& attempt) const { return impl_->hello_for(attempt); }

void TestGateway::reject_connects(std::size_t count, ErrorShape error, AttemptFilter only) {
    // Handlers run one at a time on the gateway's thread, so the count needs no lock of its own.
    auto left = std::make_shared<std::size_t>(count);
    // With a count of 2, the first two matching attempts get the error and the third is judged as
    // usual; attempts the filter turns down use up nothing. The counter is shared because
    // decide_connect copies the handler for each attempt, and a counter held by value would start
    // afresh in each copy.
    on_connect([left, error = std::move(error), only = std::move(only)](const ConnectAttempt& attempt)
                   -> std::optional<Reply> {
        if (*left == 0 || (only && !only(attempt))) return std::nullopt;
        // kEvery is not counted down, so the rejection goes on until another handler is set.
        if (*left != kEvery) --*left;
        return Reply::error(error);
    });
}

void TestGateway::on_request(std::string method, RequestHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[std::move(method)] = std::move(handler);
}

// Gives the same reply, delay included, to each request for the method.
void TestGateway::reply(std::string method, Reply reply) {
    on_request(std::move(method), [reply = std::move(reply)](const Request&) { return reply; });
}

void TestGateway::on_any_request(RequestHandler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(handler);
}

// Without `to` the event goes to all live connections, whatever their role and even before their
// connect is accepted; send_operator_event is narrower.
void TestGateway::send_event(std::string event, Json payload, std::optional<std::uint64_t> seq,
                             std::optional<ConnectionId> to) {
    send_raw(event_text(event, payload, seq), to);
}

void TestGateway::send_raw(std::string text, std::optional<ConnectionId> to, bool binary) {
    impl_->for_sessions(to, [text = std::move(text), binary](SessionBase& s) {
        // Copies the text, because the same action may run for several sessions.
        s.push({binary ? Outgoing::Kind::Binary : Outgoing::Kind::Text, text, 0});
    });
}

// Meant for requests whose handler returned silence: the test can answer them later by their id.
void TestGateway::send_response(const std::string& id, Json payload, std::optional<ConnectionId> to) {
    send_raw(Json{{"type", "res"}, {"id", id}, {"ok", true}, {"payload", std::move(payload)}}.dump(), to);
}

// Goes through the queue, so messages pushed earlier are written first. The same holds for ping(),
// drop() and end_stream().
void TestGateway::close(std::uint16_t code, std::string reason, std::optional<ConnectionId> to) {
    impl_->for_sessions(to, [reason = std::move(reason), code](SessionBase& s) {
        s.push({Outgoing::Kind::Close, reason, code});
    });
}

void TestGateway::ping(std::string data, std::optional<ConnectionId> to) {
    impl_->for_sessions(to, [data = std::move(data)](SessionBase& s) { s.push({Outgoing::Kind::Ping, data, 0}); });
}

// Takes effect at once and not in queue order, so messages still waiting to be written are lost.
void TestGateway::go_silent(std::optional<ConnectionId> to) {
    impl_->for_sessions(to, [](SessionBase& s) { s.silence(); });
}

void TestGateway::drop(std::optional<ConnectionId> to) {
    impl_->for_sessions(to, [](SessionBase& s) { s.push({Outgoing::Kind::Drop, {}, 0}); });
}

void TestGateway::end_stream(std::optional<ConnectionId> to) {
    impl_->for_sessions(to, [](SessionBase& s) { s.push({Outgoing::Kind::EndStream, {}, 0}); });
}

// Reaches only sessions whose connect was accepted as an operator, since a session's role is empty
// until then.
void TestGateway::send_operator_event(std::string event, Json payload, std::optional<std::uint64_t> seq,
                                      std::optional<ConnectionId> to) {
    impl_->for_sessions(
        to,
        [text = event_text(event, payload, seq)](SessionBase& s) { s.push({Outgoing::Kind::Text, text, 0}); },
        "operator");
}

void TestGateway::send_chat(Json payload, std::optional<std::uint64_t> seq, std::optional<ConnectionId> to) {
    send_operator_event("chat", std::move(payload), seq, to);
}

void TestGateway::send_config_changed(Json payload, std::optional<ConnectionId> to) {
    send_operator_event("config.changed", std::move(payload), std::nullopt, to);
}

void TestGateway::send_tick(std::optional<ConnectionId> to) {
    send_operator_event("tick", Json{{"ts", now_ms()}}, std::nullopt, to);
}

void TestGateway::send_invoke_request(const InvokeRequest& request, std::optional<ConnectionId> to) {
    Json payload{{"id", request.id}, {"nodeId", request.node_id}, {"command", request.command}};
    // Optional fields that are not set are left out instead of being sent as null.
    if (request.params_json) payload["paramsJSON"] = *request.params_json;
    if (request.timeout_ms) payload["timeoutMs"] = *request.timeout_ms;
    if (request.idempotency_key) payload["idempotencyKey"] = *request.idempotency_key;
    if (request.session_key) payload["sessionKey"] = *request.session_key;
    // Merged last, so it can override the fields above or remove them with null. It has to be an
    // object, because merge_patch replaces the whole payload with any other value.
    payload.merge_patch(request.extra);
    send_event("node.invoke.request", std::move(payload), std::nullopt, to);
}

void TestGateway::send_invoke_input(const std::string& id, const std::string& node_id, std::uint64_t seq,
                                    const std::string& payload_json, std::optional<ConnectionId> to) {
    // This `seq` numbers the input inside the payload; the frame itself carries none.
    send_event("node.invoke.input", Json{{"id", id}, {"nodeId", node_id}, {"seq", seq}, {"payloadJSON", payload_json}},
               std::nullopt, to);
}

void TestGateway::send_invoke_cancel(const std::string& invoke_id, const std::string& node_id,
                                     std::optional<ConnectionId> to) {
    send_event("node.invoke.cancel", Json{{"invokeId", invoke_id}, {"nodeId", node_id}}, std::nullopt, to);
}

namespace {

// Returns the params object, not the matched member, as a pointer into `frame`. A matching method
// already implies that the frame's JSON is an object, so find() can be used right away.
const Json* request_params_with(const Frame& frame, const char* method, const char* key, const std::string& value) {
    if (frame.method() != method) return nullptr;
    auto it = frame.json.find("params");
    if (it == frame.json.end() || !it->is_object()) return nullptr;
    auto v = it->find(key);
    return v != it->end() && *v == value ? &*it : nullptr;
}

}  // namespace

// A result that arrived before the call is found too, because the scan starts with the oldest
// recorded frame.
std::optional<Json> TestGateway::wait_for_result(const std::string& invocation_id, Duration timeout) {
    auto frame = wait_for_frame(
        [&](const Frame& f) { return request_params_with(f, "node.invoke.result", "id", invocation_id) != nullptr; },
        timeout);
    if (!frame) return std::nullopt;
    return frame->json["params"];
}

std::vector<Json> TestGateway::progress_for(const std::string& invocation_id) const {
    std::vector<Json> out;
    std::lock_guard lock(impl_->mutex);
    for (const auto& f : impl_->frames)
        if (auto* params = request_params_with(f, "node.invoke.progress", "invokeId", invocation_id))
            out.push_back(*params);
    return out;
}

// Forgets ended connections and what was recorded for them, while the totals and the numbering go
// on. With attempts 1, 2 and 3, of which the second's connection has ended, 1 and 3 remain under
// their old numbers.
void TestGateway::clear_recordings() {
    std::lock_guard lock(impl_->mutex);
    auto& im = *impl_;
    std::set<ConnectionId> ended;
    for (const auto& [id, c] : im.connections)
        if (!c.open) ended.insert(id);
    for (ConnectionId id : ended) im.connections.erase(id);
    im.forgotten_connections += ended.size();
    // Kept: what belongs to an open connection. A frame read just before its connection was cut may be recorded
    // after the connection was forgotten; it goes with the next clearing.
    const auto open = [&](ConnectionId id) { return im.connections.contains(id); };
    std::erase_if(im.frames, [&](const Frame& f) { return !open(f.connection); });
    im.frames.shrink_to_fit();
    std::vector<ConnectAttempt> attempts;
    std::vector<std::size_t> numbers;
    // Filtered by hand so that both lists lose the same entries and stay parallel.
    for (std::size_t i = 0; i < im.attempts.size(); ++i) {
        if (!open(im.attempts[i].connection)) continue;
        attempts.push_back(std::move(im.attempts[i]));
        numbers.push_back(im.attempt_numbers[i]);
    }
    im.attempts = std::move(attempts);
    im.attempt_numbers = std::move(numbers);
    std::erase_if(im.requests, [&](const Request& r) { return !open(r.connection); });
    im.requests.shrink_to_fit();
    std::erase_if(im.sessions, [&](const Impl::AcceptedSession& s) { return !open(s.id); });
    im.sessions.shrink_to_fit();
}

// Returns a copy, like the other getters, since the io thread may append as soon as the lock is
// released.
std::vector<Frame> TestGateway::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<Frame> TestGateway::frames(ConnectionId connection) const {
    std::vector<Frame> out;
    std::lock_guard lock(impl_->mutex);
    for (const auto& f : impl_->frames)
        if (f.connection == connection) out.push_back(f);
    return out;
}

std::vector<ConnectAttempt> TestGateway::connect_attempts() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->attempts;
}

std::vector<Connection> TestGateway::connections() const {
    std::vector<Connection> out;
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, c] : impl_->connections) out.push_back(c);
    return out;
}

std::optional<Connection> TestGateway::connection(ConnectionId id) const {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->connections.find(id);
    if (it == impl_->connections.end()) return std::nullopt;
    return it->second;
}

std::vector<Request> TestGateway::requests(const std::optional<std::string>& method) const {
    std::vector<Request> out;
    std::lock_guard lock(impl_->mutex);
    for (const auto& r : impl_->requests)
        if (!method || r.method == *method) out.push_back(r);
    return out;
}

// Totals since the start, which clear_recordings does not lower.
Counts TestGateway::counts() const {
    std::lock_guard lock(impl_->mutex);
    const auto& im = *impl_;
    auto operators = im.sessions_by_role.find("operator");
    return Counts{
        .connections = im.forgotten_connections + im.connections.size(),
        .attempts = im.attempts_received,
        .sessions = im.sessions_accepted,
        .operators = operators == im.sessions_by_role.end() ? 0 : operators->second,
        .closed = im.closed_total,
    };
}

// In the order the connects were accepted, leaving out sessions whose connection has ended.
std::vector<ConnectionId> TestGateway::open_sessions(const std::string& role) const {
    std::vector<ConnectionId> out;
    std::lock_guard lock(impl_->mutex);
    for (const auto& s : impl_->sessions) {
        auto it = impl_->connections.find(s.id);
        if ((role.empty() || s.role == role) && it != impl_->connections.end() && it->second.open)
            out.push_back(s.id);
    }
    return out;
}

std::optional<Frame> TestGateway::wait_for_frame(const std::function<bool(const Frame&)>& predicate,
                                                 Duration timeout) {
    auto found = wait_for_frames(predicate, 1, timeout);
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Looks at each recorded frame once and keeps matches across wake-ups. On a timeout it returns
// what it has, which may be fewer than `count`.
std::vector<Frame> TestGateway::wait_for_frames(const std::function<bool(const Frame&)>& predicate,
                                                std::size_t count, Duration timeout) {
    std::vector<Frame> found;
    std::uint64_t scanned = 0;
    impl_->wait(
        [&] {
            std::vector<Frame> fresh;
            {
                std::lock_guard lock(impl_->mutex);
                const auto& frames = impl_->frames;
                // Searched by index rather than position, because clearing may have removed
                // frames. With `scanned` at 5 and the indexes 3, 7 and 9 left, the scan goes on at
                // 7.
                auto first = std::lower_bound(frames.begin(), frames.end(), scanned,
                                              [](const Frame& f, std::uint64_t index) { return f.index < index; });
                fresh.assign(first, frames.end());
                // Read under the same lock as the copy, so no frame falls between two scans.
                scanned = impl_->frames_received;
            }
            // The predicate runs without the lock and may therefore call the gateway's getters.
            for (auto& f : fresh)
                if (found.size() < count && predicate(f)) found.push_back(std::move(f));
            return found.size() >= count;
        },
        timeout);
    return found;
}

// Matches any request frame, including a connect and those of rejected clients; wait_for_requests
// sees just what accepted sessions asked.
std::optional<Frame> TestGateway::wait_for_request(const std::string& method, Duration timeout) {
    return wait_for_frame([&](const Frame& f) { return f.method() == method; }, timeout);
}

bool TestGateway::wait_for_connections(std::size_t count, Duration timeout) {
    return impl_->wait(
        [&] {
            std::lock_guard lock(impl_->mutex);
            return impl_->forgotten_connections + impl_->connections.size() >= count;
        },
        timeout);
}

std::optional<ConnectAttempt> TestGateway::wait_for_connect_attempt(Duration timeout, std::size_t n) {
    std::optional<ConnectAttempt> out;
    impl_->wait(
        [&] {
            std::lock_guard lock(impl_->mutex);
            const auto& numbers = impl_->attempt_numbers;
            auto it = std::lower_bound(numbers.begin(), numbers.end(), n);
            // Numbers start at 1. If attempt 2 was cleared and 1 and 3 remain, the search for 2
            // lands on 3, and the wait runs into its timeout.
            if (n == 0 || it == numbers.end() || *it != n) return false;
            out = impl_->attempts[static_cast<std::size_t>(it - numbers.begin())];
            return true;
        },
        timeout);
    return out;
}

// An id that was not handed out yet counts as not closed, so the wait can begin before the
// connection exists. With 5 as the last accepted id, a missing 4 counts as closed and a missing 6
// does not.
bool TestGateway::wait_for_closed(ConnectionId connection, Duration timeout) {
    return impl_->wait(
        [&] {
            std::lock_guard lock(impl_->mutex);
            auto it = impl_->connections.find(connection);
            // Only ended connections are forgotten.
            if (it == impl_->connections.end()) return connection != 0 && connection <= impl_->last_accepted;
            return !it->second.open;
        },
        timeout);
}

// Without a role `n` counts all accepted connects, with one just those of that role: 2 and
// "operator" give the second operator, even if it was the fourth session overall. The session may
// have ended since.
std::optional<ConnectionId> TestGateway::wait_for_session(Duration timeout, std::size_t n, const std::string& role) {
    std::optional<ConnectionId> out;
    impl_->wait(
        [&] {
            std::lock_guard lock(impl_->mutex);
            for (const auto& s : impl_->sessions) {
                if (role.empty() ? s.number == n : (s.role == role && s.role_number == n)) {
                    out = s.id;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return out;
}

std::vector<Request> TestGateway::wait_for_requests(const std::string& method, std::size_t count,
                                                    Duration timeout) {
    std::vector<Request> found;
    impl_->wait(
        [&] {
            // Collected afresh on each check, so requests cleared during the wait no longer count.
            found = requests(method);
            if (found.size() > count) found.resize(count);
            return found.size() >= count;
        },
        timeout);
    return found;
}

bool TestGateway::wait_for_closes(std::size_t count, Duration timeout) {
    return impl_->wait([&] { return counts().closed >= count; }, timeout);
}

// The condition runs without the lock and may use any getter. It is checked again when something
// is recorded and once at the deadline, so a change elsewhere may be noticed late.
bool TestGateway::wait_until(const std::function<bool(const TestGateway&)>& condition, Duration timeout) {
    return impl_->wait([&] { return condition(*this); }, timeout);
}

}  // namespace test_gateway

// The WebSocket transport on Boost.Beast over TCP or Asio SSL (OpenSSL), with the gateway's TLS trust
// modes. The only translation unit that includes Beast.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "gateway_client/tls.hpp"
#include "transport.hpp"

namespace gateway_client::session::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using std::chrono::nanoseconds;

// Masking copies an outgoing payload through a buffer of this size, 128 KiB. A 300000-byte message
// therefore reaches the layer below in three pieces, still as one frame because auto_fragment is
// off.
constexpr std::size_t kWriteBufferBytes = 131072;

// ---- write time limits ------------------------------------------------------------------------------

// Limits the time of every write to the socket: ours (requests, close) explicitly, and those the WebSocket
// layer makes on its own (pongs) once `internal_limit` is set. On overrun `on_overrun` aborts the connection.
// One timer serves every write and is moved only when a write must end sooner than it is set for, so the
// writes of a busy session cost no timer operation. Lives on the connection's strand; no locking.
class WriteWatch : public std::enable_shared_from_this<WriteWatch> {
 public:
  using Clock = base::Clock;
  // Create it with std::make_shared: arm_by calls shared_from_this, which throws when no
  // shared_ptr owns the object.
  explicit WriteWatch(const base::Executor& executor) : timer_(executor) {}

  // Called from the timer handler after the matching fired flag is set. Whoever installs it should
  // hold the transport weakly, since the transport owns this watch and a strong reference would
  // close a cycle.
  std::function<void()> on_overrun;

  // Starts the limit for one write of ours and clears the result of the one before. There is a
  // single explicit slot, so a second begin before end_explicit would overwrite the first
  // deadline.
  void begin_explicit(nanoseconds limit) {
    explicit_active_ = true;
    explicit_fired_ = false;
    // A negative limit counts as zero, which puts the deadline at the present moment, so the timer
    // fires at the next chance rather than at a time in the past.
    explicit_deadline_ = Clock::now() + std::max(limit, nanoseconds(0));
    arm_by(explicit_deadline_);
  }
  // Whether the limit ran out.
  bool end_explicit() {
    // The timer stays armed. If it fires later, check finds nothing active and lets it lapse. With
    // a 10 s limit, a write at t=0 arms the timer for 10; another at t=3, due at 13, leaves it
    // there, and check at 10 moves it to 13 if that write still runs.
    explicit_active_ = false;
    return explicit_fired_;
  }

  void set_internal_limit(nanoseconds limit) { internal_limit_ = limit; }
  // Returns whether the write was counted. The caller has to hand that same answer to
  // end_internal, because the explicit state may have changed by the time the write ends.
  bool begin_internal() {
    // Our own messages pass through the same stream layer, so while an explicit limit runs the
    // writes seen here fall under that deadline and are not counted a second time.
    if (explicit_active_ || !internal_limit_) return false;
    // The first pending write sets the deadline. One that starts while another is still pending
    // shares it and does not push it back.
    if (internal_pending_++ == 0) {
      internal_deadline_ = Clock::now() + *internal_limit_;
      arm_by(internal_deadline_);
    }
    return true;
  }
  void end_internal(bool counted) {
    if (counted) --internal_pending_;
  }
  bool internal_fired() const { return internal_fired_; }

  // Every write to the socket gets a number, so that the close frame's write is told from those before it.
  std::uint64_t begin_write() { return next_write_++; }
  // Reports the end of a numbered write. A short or failed write leaves the callback in place, so
  // the write that carries the remaining bytes, which has a higher number, can still trigger it.
  void end_write(std::uint64_t number, bool whole) {
    if (!whole || !on_flushed_ || number < flush_from_) return;
    // The callback is moved out and the member cleared before the call, so it runs once even if it
    // leads back into the watch.
    auto flushed = std::move(on_flushed_);
    on_flushed_ = nullptr;
    flushed();
  }
  // `flushed` runs once a write that begins from now on has handed all its bytes on.
  void watch_flush(std::function<void()> flushed) {
    // If writes 0 to 4 have begun, next_write_ is 5. The end of write 4, still in flight, is then
    // ignored, and write 5 is the first that can report the flush.
    flush_from_ = next_write_;
    on_flushed_ = std::move(flushed);
  }

  // The connection is gone: nothing more to watch.
  void stop() {
    stopped_ = true;
    on_flushed_ = nullptr;
    // Cancelling does not recall a handler that is already queued with success. The new generation
    // makes such a handler return without calling check.
    ++generation_;
    timer_.cancel();
  }

 private:
  // Moves the timer only to an earlier time. Leaving it at an earlier one is enough, because check
  // arms it again for whatever is still pending.
  void arm_by(Clock::time_point at) {
    if (stopped_ || (armed_ && armed_at_ <= at)) return;
    armed_ = true;
    armed_at_ = at;
    // Setting a new expiry cancels the old wait, whose handler still runs. Its generation is out
    // of date by then, so it returns without clearing armed_ for the wait that replaced it.
    const std::uint64_t generation = ++generation_;
    timer_.expires_at(at);
    // The handler shares ownership, so the watch outlives its transport until the pending wait has
    // completed.
    timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (generation != self->generation_) return;
      self->armed_ = false;
      if (!ec) self->check();
    });
  }
  // Runs when the timer expires and compares the current deadlines with the clock, since the write
  // the timer was set for may have ended and another begun.
  void check() {
    const auto now = Clock::now();
    const bool explicit_over = explicit_active_ && now >= explicit_deadline_;
    const bool internal_over = internal_pending_ > 0 && now >= internal_deadline_;
    // When both limits have run out, the explicit one takes the blame: the write's caller then
    // gets a timeout, and internal_fired stays as it was. The timer is not armed again after an
    // overrun.
    if (explicit_over || internal_over) {
      (explicit_over ? explicit_fired_ : internal_fired_) = true;
      if (on_overrun) on_overrun();
      return;
    }
    if (explicit_active_) arm_by(explicit_deadline_);
    if (internal_pending_ > 0) arm_by(internal_deadline_);
  }

  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool stopped_ = false;
  Clock::time_point armed_at_{};
  bool explicit_active_ = false;
  bool explicit_fired_ = false;
  Clock::time_point explicit_deadline_{};
  // Empty until set_internal_limit is called, and until then begin_internal counts nothing.
  std::optional<nanoseconds> internal_limit_;
  int internal_pending_ = 0;
  bool internal_fired_ = false;
  Clock::time_point internal_deadline_{};
  std::uint64_t next_write_ = 0;
  std::uint64_t flush_from_ = 0;
  std::function<void()> on_flushed_;
};

// A stream layer right above TCP that reports every write to the watch, so the writes the WebSocket layer
// makes by itself are time-limited as well.
template <class Next>
class Watched {
 public:
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::lowest_layer_type;
  using executor_type = typename Next::executor_type;

  explicit Watched(Next&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.lowest_layer(); }
  // The watch is attached after the WebSocket upgrade. Until then it is null and writes pass
  // straight through, so the handshakes are bounded by the connect deadline instead.
  void set_watch(std::shared_ptr<WriteWatch> watch) { watch_ = std::move(watch); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // next_ is passed along so that the composed operation completes on the socket's executor by
    // default.
    return asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<Buffers>{this, buffers, false, false, 0, 0, nullptr}, token, next_);
  }

 private:
  // One write as a two-step state machine: the first call registers with the watch and starts the
  // socket write, the second is that write's completion and reports the end.
  template <class Buffers>
  struct WriteOp {
    Watched* stream;
    Buffers buffers;
    bool started = false;
    bool counted = false;
    std::size_t size = 0;
    std::uint64_t number = 0;
    std::shared_ptr<WriteWatch> watch;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t written = 0) {
      if (!started) {
        started = true;
        // The size is taken before the write starts, so that the completion can tell a full write
        // from a partial one. A socket may accept 4000 of 10000 bytes, which does not count as
        // flushed.
        size = asio::buffer_size(buffers);
        watch = stream->watch_;
        if (watch) {
          counted = watch->begin_internal();
          number = watch->begin_write();
        }
        // This moves the operation, with the fields of this struct, into the socket's handler.
        // Nothing here may be used afterwards, hence the immediate return.
        stream->next_.async_write_some(buffers, std::move(self));
        return;
      }
      // The stream is not touched again here: the watch is held by the operation itself.
      if (watch) {
        // The count goes down before end_write, which may run the flush callback, so that callback
        // sees the finished write as ended.
        watch->end_internal(counted);
        watch->end_write(number, !ec && written == size);
      }
      self.complete(ec, written);
    }
  };

  Next next_;
  std::shared_ptr<WriteWatch> watch_;
};

// The WebSocket closing handshake over the plain layer ends in the TCP socket's own.
template <class Next>
void teardown(beast::role_type role, Watched<Next>& stream, error_code& ec) {
  using websocket::teardown;
  // Beast's generic teardown does not compile for stream types it does not know. Unwrapping the
  // layer selects its overload for a TCP socket.
  teardown(role, stream.next_layer(), ec);
}

// Found by argument-dependent lookup when Beast closes a plain WebSocket. With TLS the layer under
// the WebSocket is the SSL stream, for which Beast's own overload applies.
template <class Next, class Handler>
void async_teardown(beast::role_type role, Watched<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

using WatchedSocket = Watched<tcp::socket>;
using PlainWs = websocket::stream<WatchedSocket>;
using TlsWs = websocket::stream<ssl::stream<WatchedSocket>>;

tcp::socket& lowest_socket(PlainWs& ws) { return ws.next_layer().next_layer(); }
// From the top the TLS layers are WebSocket, SSL, Watched and TCP. The watch sits below SSL and so
// sees encrypted writes, including those SSL makes itself.
tcp::socket& lowest_socket(TlsWs& ws) { return ws.next_layer().next_layer().next_layer(); }
WatchedSocket& watched_layer(PlainWs& ws) { return ws.next_layer(); }
WatchedSocket& watched_layer(TlsWs& ws) { return ws.next_layer().next_layer(); }

// ---- TLS --------------------------------------------------------------------------------------------

// What the certificate verifier of one connection decides with.
struct VerifierState {
  enum class Mode { System, Pinned, Capture };
  Mode mode = Mode::System;
  // Read in Pinned mode alone, as the cell below is in Capture mode.
  Sha256Pin pin{};
  std::shared_ptr<CaptureCell> cell;
  std::string refusal;  // why the verifier refused, for the error text
};

// Encodes a certificate as DER, or returns an empty value when OpenSSL cannot encode it. The
// certificate remains the caller's.
Der to_der(X509* certificate) {
  const int length = i2d_X509(certificate, nullptr);
  if (length <= 0) return {};
  Der der(static_cast<std::size_t>(length));
  // i2d_X509 advances the pointer it is given past the bytes written, so it gets a copy and not
  // the buffer's own start.
  unsigned char* out = der.data();
  i2d_X509(certificate, &out);
  return der;
}

// Replaces OpenSSL's chain verification for the pinned and capture modes.
int verify_certificate(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<VerifierState*>(arg);
  try {
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    // The verdict starts as a refusal, so a handshake that yields no leaf certificate is turned
    // down.
    std::expected<void, std::string> verdict = std::unexpected(std::string(kCertificateUnavailable));
    if (leaf != nullptr) {
      const Der leaf_der = to_der(leaf);
      if (state->mode == VerifierState::Mode::Pinned) {
        verdict = verify_pinned(state->pin, leaf_der);
      } else {
        std::vector<Der> intermediates;
        // The get0 calls lend their results: neither the chain nor the certificates may be freed
        // here.
        if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
          for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509* certificate = sk_X509_value(chain, i);
            // The list of certificates the peer sent normally starts with the leaf itself. For
            // leaf, A, B the intermediates become A, B; a list that does not start with the leaf
            // is kept whole.
            if (i == 0 && X509_cmp(certificate, leaf) == 0) continue;
            intermediates.push_back(to_der(certificate));
          }
        }
        // The views point into the intermediates and are valid only as long as that vector is
        // neither changed nor destroyed.
        std::vector<std::span<const std::uint8_t>> views(intermediates.begin(), intermediates.end());
        // In capture mode the chain goes into the shared cell, from which open_tls takes it after
        // the handshake to put it before the certificate policy.
        verdict = verify_capture(*state->cell, leaf_der, views, {});
      }
    }
    if (verdict) return 1;
    state->refusal = verdict.error();
  } catch (const std::exception& error) {
    state->refusal = error.what();
  }
  // Gives the failed handshake a verify result. The precise reason travels in the state's refusal
  // text, which tls_failure_text prefers.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::string openssl_error_text() {
  // Takes the oldest entry off this thread's OpenSSL error queue, so a second call reports the
  // next error or none.
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// The TLS client configuration of one connection.
struct TlsSetup {
  std::unique_ptr<ssl::context> context;
  // Held by pointer because the context keeps the raw address of this state. The address stays the
  // same when the setup is moved.
  std::shared_ptr<VerifierState> verifier = std::make_shared<VerifierState>();
};

std::expected<TlsSetup, std::string> tls_config(VerifierState::Mode mode, const Sha256Pin& pin,
                                                std::shared_ptr<CaptureCell> cell) {
  TlsSetup setup;
  try {
    setup.context = std::make_unique<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("Could not configure Gateway TLS: {}", error.what()));
  }
  SSL_CTX* ctx = setup.context->native_handle();
  // Limits the connection to TLS 1.2 and 1.3. These OpenSSL calls return 1 on success and leave
  // their reason in the error queue.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return std::unexpected(fmt::format("Could not configure Gateway TLS: {}", openssl_error_text()));
  }
  setup.verifier->mode = mode;
  setup.verifier->pin = pin;
  setup.verifier->cell = std::move(cell);
  // System mode keeps OpenSSL's own chain verification against the platform's default trust store.
  // It returns before the callback below is installed; the host name check is added per connection
  // in prepare_tls_stream.
  if (mode == VerifierState::Mode::System) {
    error_code ec;
    setup.context->set_default_verify_paths(ec);
    if (ec) return std::unexpected(fmt::format("Could not configure Gateway TLS: {}", ec.message()));
    setup.context->set_verify_mode(ssl::verify_peer);
    return setup;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // This callback takes the place of the whole chain verification, so neither expiry nor issuer is
  // checked by OpenSSL in these modes. The verdict is that of verify_pinned or verify_capture.
  SSL_CTX_set_cert_verify_callback(ctx, &verify_certificate, setup.verifier.get());
  if (mode == VerifierState::Mode::Capture) {
    // Every handshake shows the policy a freshly presented certificate.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // A resumed session sends no certificate, so the verifier would not run and the capture cell
    // would stay empty. Session tickets are turned off along with the cache for that reason.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  }
  return setup;
}

// OpenSSL's own failures are TLS; the stream layer's other reports are data it could not make sense of. A
// reset, a refused or broken connection and an early end of the stream are the connection's.
TransportError::Kind kind_of(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) return TransportError::Kind::Tls;
  // Has to come before the category test below: stream_truncated belongs to the same stream
  // category and would otherwise be reported as InvalidData.
  if (ec == ssl::error::stream_truncated) return TransportError::Kind::Other;
  if (ec.category() == ssl::error::get_stream_category()) return TransportError::Kind::InvalidData;
  return TransportError::Kind::Other;
}

bool is_end_of_stream(const error_code& ec) {
  // TCP reports a peer that goes away as eof, while TLS reports stream_truncated when the peer
  // omits its closing alert. Both mean an end without a WebSocket close frame.
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == beast::http::error::end_of_stream;
}

// ---- the transport ----------------------------------------------------------------------------------

template <class Ws>
class BeastTransport final : public Transport, public std::enable_shared_from_this<BeastTransport<Ws>> {
 public:
  BeastTransport(std::unique_ptr<Ws> ws, std::shared_ptr<WriteWatch> watch, std::unique_ptr<TlsSetup> tls)
      : ws_(std::move(ws)), watch_(std::move(watch)), tls_(std::move(tls)) {
    // Beast calls this from within a read, so control frames are observed only while a read is in
    // progress. Capturing this is enough because the transport owns the stream that holds the
    // callback.
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (!observer_) return;
      switch (kind) {
        case websocket::frame_type::ping:
          observer_(ControlFrame::Ping);
          break;
        case websocket::frame_type::pong:
          observer_(ControlFrame::Pong);
          break;
        case websocket::frame_type::close:
          observer_(ControlFrame::Close);
          break;
      }
    });
  }

  ~BeastTransport() override { abort(); }

  // The coroutine does not hold the transport, so the caller has to keep it alive until the read
  // returns. Beast permits one read at a time, and this one shares buffer_ with start_read.
  base::Awaitable<ReadItem> read() override {
    error_code ec;
    co_await ws_->async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
    co_return item_from(ec);
  }

  // The text is a parameter and so lives in the coroutine frame, which keeps its bytes valid until
  // the write has ended. The limit spans the whole message, however many socket writes it takes.
  base::Awaitable<WriteOutcome> write_text(std::string text, nanoseconds limit) override {
    if (!open_) co_return WriteOutcome{WriteOutcome::Kind::Failed, "WebSocket connection is closed"};
    ws_->text(true);
    watch_->begin_explicit(limit);
    error_code ec;
    co_await ws_->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return outcome_of(ec);
  }

  void start_read(ReadHandler done) override {
    // Handlers hold the transport weakly: an operation the stream parks inside itself must not keep the stream
    // alive (its owner does, until every operation has ended).
    ws_->async_read(buffer_, [weak = this->weak_from_this(), done = std::move(done)](error_code ec, std::size_t) mutable {
      // If the transport is gone by now, the caller's handler is dropped without a call.
      if (auto self = weak.lock()) done(self->item_from(ec));
    });
  }

  void start_write(std::string text, nanoseconds limit, WriteHandler done) override {
    if (!open_) {
      // Posted, so that the handler does not run inside start_write, just as on the path that
      // really writes.
      asio::post(ws_->get_executor(), [done = std::move(done)]() mutable {
        done(WriteOutcome{WriteOutcome::Kind::Failed, "WebSocket connection is closed"});
      });
      return;
    }
    // The stream reads from out_ until the handler runs. A second start_write before that would
    // overwrite bytes still being sent, so callers have to wait for the first to finish.
    out_ = std::move(text);
    ws_->text(true);
    watch_->begin_explicit(limit);
    ws_->async_write(asio::buffer(out_), [weak = this->weak_from_this(), done = std::move(done)](error_code ec, std::size_t) mutable {
      if (auto self = weak.lock()) done(self->outcome_of(ec));
    });
  }

  void start_close(nanoseconds limit, CloseHandler done) override {
    // Whichever comes first of the frame's flush, a failed close and the time limit ends the wait, once.
    // The watch holds it too, so it must not own the transport.
    auto pending = std::make_shared<CloseHandler>(std::move(done));
    // Reached from the watch's flush, from the completion of async_close, or directly when the
    // connection is already closed. An overrun arrives through async_close: the watch aborts the
    // connection and the close fails.
    auto finish = [weak = this->weak_from_this(), pending] {
      auto self = weak.lock();
      if (!self || !*pending) return;
      // The handler is taken out and the shared slot emptied, so whichever event comes second
      // finds nothing to call.
      auto handler = std::move(*pending);
      *pending = nullptr;
      // Ends the time limit once the frame is flushed; otherwise the layer's wait for the peer's
      // answer would run into it and abort the connection. The result is not needed, as the
      // handler takes no outcome.
      self->watch_->end_explicit();
      asio::post(self->ws_->get_executor(), std::move(handler));
    };
    if (!open_) return finish();
    // Has to precede async_close, so that the close frame's write gets a number at or above
    // flush_from_.
    watch_->watch_flush(finish);
    watch_->begin_explicit(limit);
    // The layer would go on to read until the peer answers; the connection is aborted before that matters.
    ws_->async_close(websocket::close_reason{}, [finish](error_code) { finish(); });
  }

  // Drops the connection without a close frame. Closing the socket makes outstanding reads and
  // writes complete with an error, and repeated calls find the socket closed and do nothing more.
  void abort() override {
    // Cleared first, so that later writes are refused up front and do not reach the stream.
    open_ = false;
    watch_->stop();
    error_code ignored;
    auto& socket = lowest_socket(*ws_);
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }

  bool is_open() const override { return open_; }

  void set_control_observer(std::function<void(ControlFrame)> observer) override { observer_ = std::move(observer); }
  // Applies to writes that start afterwards. Until it is called, pongs have no time limit of their
  // own.
  void limit_internal_writes(nanoseconds limit) override { watch_->set_internal_limit(limit); }
  bool internal_write_timed_out() const override { return watch_->internal_fired(); }

 private:
  // Turns the end of a read into an item. On success it empties buffer_, which the next read
  // needs, since Beast appends to what is there.
  ReadItem item_from(const error_code& ec) {
    ReadItem item;
    if (!ec) {
      item.kind = ws_->got_text() ? ReadItem::Kind::Text : ReadItem::Kind::Binary;
      item.data = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      // A single large message would otherwise keep its memory for the life of the connection.
      // Above 1 MiB the emptied buffer is given back; smaller ones are kept for reuse.
      if (buffer_.capacity() > (1u << 20)) buffer_.shrink_to_fit();
    } else if (ec == websocket::error::closed) {
      item.kind = ReadItem::Kind::Close;
      const auto& reason = ws_->reason();
      // A peer may close without giving a code. The item is then still a Close, but its close
      // field stays unset.
      if (reason.code != websocket::close_code::none) {
        item.close = CloseFrame{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())};
      }
    } else if (is_end_of_stream(ec)) {
      item.kind = ReadItem::Kind::End;
    } else {
      item.kind = ReadItem::Kind::Failure;
      item.data = ec.message();
    }
    return item;
  }

  WriteOutcome outcome_of(const error_code& ec) {
    // Asked before the error code, because an overrun closes the socket and the write then ends as
    // merely aborted. The call also ends the limit, so it has to be made on success as well.
    if (watch_->end_explicit()) return WriteOutcome{WriteOutcome::Kind::TimedOut, {}};
    if (ec) return WriteOutcome{WriteOutcome::Kind::Failed, ec.message()};
    return WriteOutcome{};
  }

  std::unique_ptr<Ws> ws_;
  std::shared_ptr<WriteWatch> watch_;
  std::unique_ptr<TlsSetup> tls_;  // outlives the stream's SSL object and its verifier callback
  beast::flat_buffer buffer_;
  std::string out_;  // the message being written by start_write
  std::function<void(ControlFrame)> observer_;
  bool open_ = true;
};

// Aborts the connect phase at its deadline.
struct ConnectClock {
  bool done = false;
  // Set before abort is called, so the operation that wakes up with a cancellation error can
  // report a timeout instead.
  bool fired = false;
  // Replaced as the connect phase moves on. It refers to the resolver and socket of the current
  // step, so it must not be called once they are gone.
  std::function<void()> abort;
};

// A URL writes an IPv6 host in brackets, but address parsing and certificate checks need it bare:
// [::1] becomes ::1.
std::string strip_brackets(std::string host) {
  while (host.starts_with('[')) host.erase(0, 1);
  while (host.ends_with(']')) host.pop_back();
  return host;
}

// Sets up what the handshake depends on, so it has to run before it. The host comes without
// brackets.
std::expected<void, ClientError> prepare_tls_stream(ssl::stream<WatchedSocket>& stream, const std::string& host,
                                                    VerifierState::Mode mode, bool capture) {
  SSL* handle = stream.native_handle();
  error_code ec;
  // From here on ec records whether the host is a DNS name: it is set when the host does not parse
  // as an address.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) {
    // Server name indication carries DNS names only.
    if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1) {
      return std::unexpected(ClientError::tls(fmt::format("invalid server name {}: {}", host, openssl_error_text())));
    }
  }
  // Only System mode ties the certificate to the host, by DNS name or by IP address. The other
  // modes leave the decision to their verifier.
  if (mode == VerifierState::Mode::System) {
    const int set = ec ? SSL_set1_host(handle, host.c_str())
                       : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), address.to_string().c_str());
    if (set != 1) return std::unexpected(ClientError::tls(fmt::format("invalid server name {}", host)));
  }
  // Asks the server to staple an OCSP response, which open_tls reads after the handshake as
  // evidence for the policy.
  if (capture) SSL_set_tlsext_status_type(handle, TLSEXT_STATUSTYPE_ocsp);
  return {};
}

std::string tls_failure_text(const error_code& ec, ssl::stream<WatchedSocket>& stream, const VerifierState& verifier) {
  std::string text = ec.message();
  // The verifier's own reason says more than OpenSSL's generic verify result, so it replaces that
  // result rather than joining it.
  if (!verifier.refusal.empty()) return fmt::format("{}: {}", text, verifier.refusal);
  const long result = SSL_get_verify_result(stream.native_handle());
  if (result != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(result));
  return text;
}

// TCP to the first address that accepts, with Nagle's algorithm off.
base::Awaitable<std::expected<tcp::endpoint, ClientError>> connect_tcp(tcp::socket& socket, const std::string& host,
                                                                       std::uint16_t port,
                                                                       const std::shared_ptr<ConnectClock>& clock) {
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  // A numeric address needs no lookup; skipping the resolver also keeps its helper thread from being started.
  if (const auto address = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(address, port);
  } else {
    ec.clear();
    tcp::resolver resolver(socket.get_executor());
    // While the name is being resolved, the deadline has to cancel the resolver, as closing the
    // socket alone would not end the lookup.
    clock->abort = [&resolver, &socket] {
      resolver.cancel();
      error_code ignored;
      socket.close(ignored);
    };
    auto results =
        co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
    // The deadline is asked about before the error, because cancelling makes the lookup fail and
    // would otherwise pass for a connection error.
    if (clock->fired) co_return std::unexpected(ClientError::connect_timeout());
    if (ec) co_return std::unexpected(ClientError::connect(ec.message()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // The resolver has gone out of scope, so the abort that refers to it has to be replaced before
  // the next wait.
  clock->abort = [&socket] {
    error_code ignored;
    socket.close(ignored);
  };
  if (endpoints.empty()) co_return std::unexpected(ClientError::connect("could not resolve to any address"));
  std::string last_error = "could not resolve to any address";
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    // Closes what a failed attempt left behind. The socket is then opened for the endpoint's own
    // protocol, as a list may mix IPv4 and IPv6.
    socket.close(ignored);
    socket.open(endpoint.protocol(), ec);
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ignored);
      co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Checked even on success: a connection that comes up after the deadline fired is still a
    // timeout.
    if (clock->fired) co_return std::unexpected(ClientError::connect_timeout());
    if (!ec) break;
    // If the first address refuses and the second is unreachable, the caller is told of the
    // second.
    last_error = ec.message();
  }
  clock->abort = [&socket] {
    error_code ignored;
    socket.close(ignored);
  };
  if (!socket.is_open() || ec) co_return std::unexpected(ClientError::connect(last_error));
  // The address actually reached, which a host name alone does not tell. open_tls passes it on to
  // the certificate policy.
  auto peer = socket.remote_endpoint(ec);
  if (ec) co_return std::unexpected(ClientError::connect(ec.message()));
  co_return peer;
}

template <class Ws>
void configure_websocket(Ws& ws, const GatewayClientConfig& config) {
  // Beast fails a read whose message grows beyond this size, which ends the session's reading.
  ws.read_message_max(config.max_message_size);
  ws.write_buffer_bytes(kWriteBufferBytes);
  // One frame per message, as the gateway expects.
  ws.auto_fragment(false);
  // Runs on the upgrade request before it is sent. The user agent is erased before the configured
  // headers are set, so one given in the configuration survives, and a configured header replaces
  // Beast's field of the same name.
  ws.set_option(websocket::stream_base::decorator([headers = config.upgrade_request.headers()](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
}

template <class Ws>
base::Awaitable<std::expected<void, ClientError>> upgrade(Ws& ws, const GatewayClientConfig& config,
                                                          const std::shared_ptr<ConnectClock>& clock) {
  configure_websocket(ws, config);
  error_code ec;
  // Kept outside the handshake so that the status of a refusal can be read from it afterwards.
  websocket::response_type response;
  co_await ws.async_handshake(response, config.upgrade_request.host_header(), config.upgrade_request.target(),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (clock->fired) co_return std::unexpected(ClientError::connect_timeout());
  if (ec) {
    std::string message = ec.message();
    // Beast's own message does not give the status. The response does, which yields a text such as
    // "HTTP error: 404 Not Found".
    if (ec == websocket::error::upgrade_declined) {
      message = fmt::format("HTTP error: {} {}", response.result_int(), std::string(response.reason()));
    }
    co_return std::unexpected(classify_connect_error({kind_of(ec), std::move(message)}, config.upgrade_request.is_tls()));
  }
  co_return std::expected<void, ClientError>{};
}

base::Awaitable<std::expected<std::shared_ptr<Transport>, ClientError>> open_plain(const GatewayClientConfig& config,
                                                                                   const base::Executor& strand,
                                                                                   const std::shared_ptr<ConnectClock>& clock) {
  auto ws = std::make_unique<PlainWs>(tcp::socket(strand));
  const auto& request = config.upgrade_request;
  auto peer = co_await connect_tcp(lowest_socket(*ws), strip_brackets(request.host()), request.port(), clock);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  auto upgraded = co_await upgrade(*ws, config, clock);
  if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  // Created after the upgrade, so no time limit of the watch touches the connect phase. The stream
  // layer and the transport share it.
  auto watch = std::make_shared<WriteWatch>(strand);
  watched_layer(*ws).set_watch(watch);
  auto transport = std::make_shared<BeastTransport<PlainWs>>(std::move(ws), watch, nullptr);
  // The transport owns the watch, so a strong pointer in this callback would keep both alive for
  // good.
  watch->on_overrun = [weak = std::weak_ptr<BeastTransport<PlainWs>>(transport)] {
    if (auto alive = weak.lock()) alive->abort();
  };
  co_return std::shared_ptr<Transport>(std::move(transport));
}

base::Awaitable<std::expected<std::shared_ptr<Transport>, ClientError>> open_tls(const GatewayClientConfig& config,
                                                                                 const base::Executor& strand,
                                                                                 const std::shared_ptr<ConnectClock>& clock,
                                                                                 base::Deadline deadline) {
  const auto& request = config.upgrade_request;
  const bool with_policy = static_cast<bool>(config.certificate_policy);
  // A certificate policy takes precedence: when a fingerprint is configured as well, it is not
  // consulted here.
  const auto mode = with_policy              ? VerifierState::Mode::Capture
                    : config.tls_fingerprint ? VerifierState::Mode::Pinned
                                             : VerifierState::Mode::System;
  // Shared with the verifier, which fills it during the handshake; it is emptied below.
  auto cell = with_policy ? std::make_shared<CaptureCell>() : nullptr;
  auto built = tls_config(mode, config.tls_fingerprint.value_or(Sha256Pin{}), cell);
  if (!built) {
    co_return std::unexpected(with_policy ? ClientError::tls(std::move(built.error()))
                                          : ClientError::connect(std::move(built.error())));
  }
  // Declared before the stream, so that on an early return the stream is destroyed first and the
  // verifier state it points to after it.
  auto tls = std::make_unique<TlsSetup>(std::move(*built));
  const std::string host = strip_brackets(request.host());
  if (with_policy && host.empty()) co_return std::unexpected(ClientError::invalid_url("missing host"));

  auto ws = std::make_unique<TlsWs>(tcp::socket(strand), *tls->context);
  // Done before the TCP connection, so a host that TLS cannot accept fails without any network
  // traffic.
  if (auto prepared = prepare_tls_stream(ws->next_layer(), host, mode, with_policy); !prepared) {
    co_return std::unexpected(std::move(prepared.error()));
  }
  auto peer = co_await connect_tcp(lowest_socket(*ws), host, request.port(), clock);
  if (!peer) co_return std::unexpected(std::move(peer.error()));

  error_code ec;
  co_await ws->next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (clock->fired) co_return std::unexpected(ClientError::connect_timeout());
  if (ec) {
    std::string text = tls_failure_text(ec, ws->next_layer(), *tls->verifier);
    // With a policy, a failed handshake is reported as a TLS error whatever its cause. Without
    // one, classify_connect_error decides between TLS and connection.
    if (with_policy) co_return std::unexpected(ClientError::tls(std::move(text)));
    co_return std::unexpected(classify_connect_error({kind_of(ec), std::move(text)}, true));
  }

  // The policy is asked between the TLS handshake and the upgrade, so the configured headers are
  // not sent to a server it refuses.
  if (with_policy) {
    CapturedTlsCertificate captured = cell->take();
    if (captured.chain.empty()) co_return std::unexpected(ClientError::tls(std::string(kCertificateUnavailable)));
    // OpenSSL keeps ownership of the response, so the bytes are copied. Without a stapled response
    // the length is -1 and the evidence carries an empty one.
    const unsigned char* ocsp = nullptr;
    const long ocsp_length = SSL_get_tlsext_status_ocsp_resp(ws->next_layer().native_handle(), &ocsp);
    if (ocsp != nullptr && ocsp_length > 0) captured.ocsp_response.assign(ocsp, ocsp + ocsp_length);
    // The limit covers the stapled response and the certificates together: 2000 bytes of response
    // and two certificates of 1500 count as 5000.
    std::size_t total = captured.ocsp_response.size();
    for (const auto& der : captured.chain) total += der.size();
    if (total > kCapturedEvidenceLimit) co_return std::unexpected(ClientError::tls(std::string(kChainExceedsLimit)));
    TlsEvidence evidence{host, request.port(), peer->address(), peer->port(), std::move(captured.chain),
                         std::move(captured.ocsp_response)};
    // Two layers of result: an empty optional means the deadline came first, and the inner value
    // is the policy's own answer.
    std::optional<std::expected<void, std::string>> verdict;
    try {
      // Needs a deadline of its own, because the connect clock can only close the socket and that
      // would not wake a policy waiting on something else.
      verdict = co_await base::before_deadline(config.certificate_policy->evaluate(std::move(evidence)), deadline);
    } catch (const std::exception& error) {
      // A policy that fails refuses the certificate.
      verdict = std::unexpected(std::string(error.what()));
    }
    if (!verdict) co_return std::unexpected(ClientError::connect_timeout());
    if (!*verdict) co_return std::unexpected(ClientError::tls(std::move(verdict->error())));
  }

  auto upgraded = co_await upgrade(*ws, config, clock);
  if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  auto watch = std::make_shared<WriteWatch>(strand);
  watched_layer(*ws).set_watch(watch);
  auto transport = std::make_shared<BeastTransport<TlsWs>>(std::move(ws), watch, std::move(tls));
  watch->on_overrun = [weak = std::weak_ptr<BeastTransport<TlsWs>>(transport)] {
    if (auto alive = weak.lock()) alive->abort();
  };
  co_return std::shared_ptr<Transport>(std::move(transport));
}

}  // namespace

base::Awaitable<std::expected<std::shared_ptr<Transport>, ClientError>> open_transport(const GatewayClientConfig& config,
                                                                                       base::Executor strand,
                                                                                       base::Deadline deadline) {
  // Shared with the timer's handler, which may still run after this coroutine has returned.
  auto clock = std::make_shared<ConnectClock>();
  asio::steady_timer timer(strand, deadline);
  timer.async_wait([clock](const error_code& ec) {
    // A handler already queued when the timer is cancelled arrives without an error; done stops
    // that one.
    if (ec || clock->done) return;
    clock->fired = true;
    if (clock->abort) clock->abort();
  });
  // (g++ 12 miscompiles co_await inside a conditional expression.)
  std::expected<std::shared_ptr<Transport>, ClientError> result = std::unexpected(ClientError::connect_timeout());
  if (config.upgrade_request.is_tls()) {
    result = co_await open_tls(config, strand, clock, deadline);
  } else {
    result = co_await open_plain(config, strand, clock);
  }
  clock->done = true;
  // The function refers to a socket now owned by the transport, or already destroyed after a
  // failure.
  clock->abort = nullptr;
  timer.cancel();
  // Returning the error drops the last owner of the new transport, whose destructor closes the
  // connection.
  if (clock->fired && result) {
    // The deadline passed just as the connection came up; it still counts as too late.
    co_return std::unexpected(ClientError::connect_timeout());
  }
  co_return result;
}

}  // namespace gateway_client::session::detail

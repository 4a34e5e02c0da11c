// The connect handshake and the session task. No Beast here: the socket is reached through `Transport`.
#include <array>
#include <deque>
#include <exception>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "session_internal.hpp"

namespace gateway_client::session {
namespace detail {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Clock = base::Clock;

// Runs `op`, aborting the transport when `limit` passes first; nothing when the time ran out.
template <class T>
base::Awaitable<std::optional<T>> within(Transport& transport, std::chrono::nanoseconds limit, base::Awaitable<T> op) {
  struct State {
    bool done = false;
    bool fired = false;
  };
  auto state = std::make_shared<State>();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::max(limit, std::chrono::nanoseconds(0)));
  timer.async_wait([state, &transport](const boost::system::error_code& ec) {
    if (ec || state->done) return;
    state->fired = true;
    transport.abort();
  });
  T result = co_await std::move(op);
  state->done = true;
  timer.cancel();
  if (state->fired) co_return std::nullopt;
  co_return std::optional<T>(std::move(result));
}

std::optional<ClientError> read_item_error(const Transport& transport, const ReadItem& item) {
  switch (item.kind) {
    case ReadItem::Kind::Close:
      return ClientError::closed(format_close(item.close));
    case ReadItem::Kind::End:
      return ClientError::closed(std::string(kStreamEnded));
    case ReadItem::Kind::Failure:
      // The connection was aborted because a pong could not be written in time.
      if (transport.internal_write_timed_out()) return ClientError::write_timeout("pong");
      return ClientError::connect(item.data);
    default:
      return std::nullopt;
  }
}

struct PendingRequest {
  std::string method;
  base::OneShotSender<Reply> reply;
  base::Permit permit;
  std::optional<Deadline> deadline;
  CancelledFlag cancelled;
};

// The session task. It lives on the connection's strand and is driven by what happens there: a socket item, a
// finished write, a wake-up from the handle (commands, stop request) or the deadline timer. Reading goes on all
// the time; requests are written one after another in queue order, the next one only once the current write has
// finished. Nothing here blocks the strand except a dispatch guard, which runs inside its request's write limit.
class SessionTask : public std::enable_shared_from_this<SessionTask> {
 public:
  SessionTask(std::shared_ptr<Transport> transport, std::shared_ptr<SessionShared> shared,
              std::chrono::nanoseconds write_timeout, base::Executor strand)
      : transport_(std::move(transport)),
        shared_(std::move(shared)),
        write_timeout_(write_timeout),
        strand_(strand),
        deadline_timer_(strand),
        anchor_(strand) {}

  void start() {
    // The task owns the transport, and the handlers of its socket operations hold the task only weakly, so that
    // an operation the WebSocket layer parks inside the stream never forms a cycle with it. What keeps the task
    // alive is this wait, released once the session has ended and its last operation has come back; a runtime
    // torn down meanwhile destroys the wait and with it the task.
    anchor_.expires_at(Clock::time_point::max());
    anchor_.async_wait([self = shared_from_this()](const boost::system::error_code&) {});
    transport_->set_control_observer([shared = shared_](ControlFrame) { count_activity(*shared); });
    read_next();
  }

  // Runs on the strand, posted or dispatched by `SessionShared::wake_task`.
  void on_wake() {
    shared_->woken.store(false);
    guarded([&] {
      if (shared_->stop_requested.load()) stop_requested_ = true;
      while (auto command = shared_->commands.try_receive()) {
        if (auto* cancel = std::get_if<CancelCommand>(&*command)) {
          pending_.erase(cancel->id);
          continue;
        }
        auto& request = std::get<RequestCommand>(*command);
        if (request.deadline) arm_deadline(*request.deadline);
        waiting_.push_back(std::move(request));
      }
      sweep_cancelled();
      advance();
    });
  }

 private:
  struct Writing {
    RequestCommand request;
    bool binding = false;
    // The guard's verdict, when the request had a guard and it enqueued the frame.
    std::optional<std::expected<void, DispatchRejection>> verdict;
    bool answered = false;  // its response came before the write was reported finished
  };

  static void count_activity(SessionShared& shared) {
    shared.activity.update([](std::uint64_t& value) { ++value; });
  }

  // A fault escaping a step ends the session as a transport failure instead of leaving the runtime.
  template <class F>
  void guarded(F&& step) {
    if (ended_) return;
    try {
      step();
    } catch (const std::exception& error) {
      if (!cause_) cause_ = SessionCloseCause::transport(error.what());
      end();
    }
  }

  // The next read of a frame starts from the executor's queue, behind what the last frame has set going: the work it
  // asks for comes first, and the socket's usual answer to a read right after a frame (nothing yet) after it.
  void read_later() {
    ++operations_;
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->operation_done();
      if (self->ended_ || self->closing_) return;
      self->read_next();
    });
  }

  void read_next() {
    ++operations_;
    transport_->start_read([weak = weak_from_this()](ReadItem item) {
      if (auto self = weak.lock()) {
        self->operation_done();
        self->on_read(std::move(item));
      }
    });
  }

  void operation_done() {
    if (--operations_ == 0 && ended_) anchor_.cancel();
  }

  Transport::WriteHandler write_handler() {
    return [weak = weak_from_this()](WriteOutcome outcome) {
      if (auto self = weak.lock()) {
        self->operation_done();
        self->on_written(outcome);
      }
    };
  }

  void on_read(ReadItem item) {
    // While the close frame goes out nothing read counts any more: the session ends as closed by the client.
    if (closing_) return;
    guarded([&] {
      const bool last = item.kind != ReadItem::Kind::Text && item.kind != ReadItem::Kind::Binary;
      if (last && writing_) {
        // The write under way is judged first: a connection aborted because that write ran out of time ends
        // with the write's cause, not with the read failure the abort caused.
        deferred_end_ = std::move(item);
        return;
      }
      handle_item(std::move(item));
      if (cause_) return end();
      sweep_cancelled();
      read_later();
    });
    hand_over();
  }

  // What a frame decided reaches the callers and event readers only once the task has taken the frame in whole.
  // Then one whose executor may run here goes on inside this step, without a round through the executor's queue,
  // and whatever it asks of the session finds the task settled.
  void hand_over() {
    while (!replies_.empty() || published_) {
      auto replies = std::exchange(replies_, {});
      for (auto& [reply, value] : replies) reply.send_here(std::move(value));
      if (std::exchange(published_, false)) shared_->hub.wake_readers_here();
    }
  }

  // Takes the next queued request and starts its write, unless a write or the close is under way.
  void advance() {
    while (!ended_ && !writing_ && !closing_) {
      if (stop_requested_) return begin_close();
      if (waiting_.empty()) return;
      RequestCommand request = std::move(waiting_.front());
      waiting_.pop_front();
      if (request.cancelled->load()) continue;
      const auto now = Clock::now();
      if (request.deadline && *request.deadline <= now) {
        request.reply.send(std::unexpected(ClientError::request_timeout(request.method)));
        continue;
      }
      write_request(std::move(request), now);
    }
  }

  void write_request(RequestCommand request, Clock::time_point now) {
    auto limit = write_timeout_;
    bool binding = false;
    if (request.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*request.deadline - now);
      if (left < write_timeout_) limit = left;
      binding = left <= write_timeout_;
    }
    std::string text = request_frame_text(request.id, request.method, request.params);
    auto guard = std::move(request.guard);
    writing_.emplace(Writing{std::move(request), binding, std::nullopt, false});
    if (!guard) {
      ++operations_;
      transport_->start_write(std::move(text), limit, write_handler());
      return;
    }
    DispatchState state{transport_.get(), std::move(text), limit, now, write_handler(), false, std::nullopt};
    auto verdict = call_guard(*guard, state);
    if (state.ran && !state.failure) {
      ++operations_;
      // The frame is on its way; the verdict counts once its write has finished.
      writing_->verdict = std::move(verdict);
      return;
    }
    complete_write(guarded_result(verdict, state.ran, std::move(state.failure)));
  }

  void on_written(const WriteOutcome& outcome) {
    guarded([&] {
      if (!writing_) return;
      auto result = write_result(outcome, writing_->request.method);
      if (writing_->verdict) {
        result = guarded_result(*writing_->verdict, true, result ? std::nullopt : std::optional(std::move(result.error())));
      }
      complete_write(std::move(result));
    });
  }

  void complete_write(std::expected<void, ClientError> written) {
    Writing current = std::move(*writing_);
    writing_.reset();
    auto& request = current.request;
    if (written) {
      if (!current.answered) {
        pending_.insert_or_assign(request.id, PendingRequest{std::move(request.method), std::move(request.reply),
                                                             std::move(request.permit), request.deadline,
                                                             std::move(request.cancelled)});
      }
      if (deferred_end_) {
        handle_item(std::move(*deferred_end_));
        return end();
      }
      return advance();
    }
    ClientError& error = written.error();
    if (error.kind() == ClientError::Kind::DispatchRejected) {
      request.reply.send(std::unexpected(std::move(error)));
      if (deferred_end_) {
        handle_item(std::move(*deferred_end_));
        return end();
      }
      return advance();
    }
    switch (error.kind()) {
      case ClientError::Kind::WriteTimeout:
        cause_ = SessionCloseCause::write_timeout(error.text());
        if (current.binding) error = ClientError::request_timeout(request.method);
        break;
      case ClientError::Kind::Closed:
        cause_ = SessionCloseCause::closed(error.text());
        break;
      default:
        cause_ = SessionCloseCause::transport(error.to_string());
        break;
    }
    // Answered once the cause is recorded, so that the caller already finds the session's end.
    if (!current.answered) ending_reply_.emplace(std::move(request.reply), std::move(error));
    end();
  }

  void begin_close() {
    closing_ = true;
    ++operations_;
    transport_->start_close(write_timeout_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->operation_done();
      if (self->ended_) return;
      self->cause_ = SessionCloseCause::closed("closed by client");
      self->end();
    });
  }

  // One timer serves every deadline: it is moved only when a request's deadline comes before the time it is set
  // for, and on firing it answers what has expired and sets itself for the earliest remaining deadline.
  void arm_deadline(Deadline at) {
    if (timer_armed_ && timer_at_ <= at) return;
    timer_armed_ = true;
    timer_at_ = at;
    const std::uint64_t generation = ++timer_generation_;
    deadline_timer_.expires_at(at);
    deadline_timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (generation != self->timer_generation_) return;
      self->timer_armed_ = false;
      if (!ec && !self->closing_) self->guarded([&] { self->expire_deadlines(); });
    });
  }

  void expire_deadlines() {
    sweep_cancelled(true);
    const auto now = Clock::now();
    std::optional<Deadline> next;
    const auto keep = [&](const std::optional<Deadline>& deadline) {
      if (!deadline) return true;
      if (*deadline <= now) return false;
      if (!next || *deadline < *next) next = deadline;
      return true;
    };
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (keep(it->second.deadline)) {
        ++it;
        continue;
      }
      it->second.reply.send(std::unexpected(ClientError::request_timeout(it->second.method)));
      it = pending_.erase(it);
    }
    // A queued request whose deadline passed while an earlier write held the socket is answered now as well.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (keep(it->deadline)) {
        ++it;
        continue;
      }
      it->reply.send(std::unexpected(ClientError::request_timeout(it->method)));
      it = waiting_.erase(it);
    }
    if (next) arm_deadline(*next);
  }

  // Pending requests whose callers gave up go without a reply, releasing their permits.
  void sweep_cancelled(bool always = false) {
    const auto seen = shared_->cancellations.load();
    if (!always && seen == cancellations_seen_) return;
    cancellations_seen_ = seen;
    std::erase_if(pending_, [](const auto& entry) { return entry.second.cancelled->load(); });
  }

  void handle_item(ReadItem item) {
    if (item.kind == ReadItem::Kind::Text || item.kind == ReadItem::Kind::Binary) count_activity(*shared_);
    if (item.kind == ReadItem::Kind::Binary) return;
    if (item.kind != ReadItem::Kind::Text) {
      const auto error = read_item_error(*transport_, item);
      if (error->kind() == ClientError::Kind::Connect) {
        cause_ = SessionCloseCause::transport(error->text());
      } else {
        cause_ = session_close_cause(*error);
      }
      return;
    }
    auto read = read_incoming_frame(item.data);
    // A frame we cannot read does not end the session.
    if (!read) return;
    if (read->event) {
      shared_->hub.publish_unwoken(std::make_shared<const std::string>(std::move(item.data)), std::move(read->event));
      published_ = true;
      return;
    }
    auto& response = std::get<ResponseFrame>(read->frame);
    const auto found = pending_.find(response.id);
    if (found == pending_.end()) {
      // The gateway answered before the write of the request was reported finished. A guard that refused after
      // enqueueing has already decided the request's outcome: the answer must not turn it into a success.
      const bool refused = writing_ && writing_->verdict && !*writing_->verdict;
      if (writing_ && !refused && !writing_->answered && writing_->request.id == response.id) {
        writing_->answered = true;
        replies_.emplace_back(std::move(writing_->request.reply),
                              response_payload(writing_->request.method, std::move(response)));
      }
      return;
    }
    PendingRequest entry = std::move(found->second);
    pending_.erase(found);
    replies_.emplace_back(std::move(entry.reply), response_payload(entry.method, std::move(response)));
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    ++timer_generation_;
    deadline_timer_.cancel();
    // The cause is recorded before anyone is answered, so that every caller told of the end finds it.
    shared_->close_cause.set(cause_);
    if (ending_reply_) ending_reply_->first.send(std::unexpected(std::move(ending_reply_->second)));
    if (writing_ && !writing_->answered) {
      writing_->request.reply.send(std::unexpected(cause_->pending_request_error(writing_->request.method)));
    }
    writing_.reset();
    for (auto& [id, entry] : pending_) entry.reply.send(std::unexpected(cause_->pending_request_error(entry.method)));
    pending_.clear();
    shared_->hub.close();
    shared_->activity.close();
    shared_->close_cause.close();
    // Requests not yet written are dropped unanswered; their callers turn that into the close error.
    waiting_.clear();
    shared_->commands.close();
    while (shared_->commands.try_receive()) {
    }
    transport_->set_control_observer({});
    transport_->abort();
    if (operations_ == 0) anchor_.cancel();
  }

  std::shared_ptr<Transport> transport_;
  std::shared_ptr<SessionShared> shared_;
  std::chrono::nanoseconds write_timeout_;
  base::Executor strand_;
  boost::asio::steady_timer deadline_timer_;
  boost::asio::steady_timer anchor_;
  int operations_ = 0;  // socket operations started and not yet come back
  bool timer_armed_ = false;
  Deadline timer_at_{};
  std::uint64_t timer_generation_ = 0;
  std::uint64_t cancellations_seen_ = 0;
  bool stop_requested_ = false;
  bool closing_ = false;
  bool ended_ = false;
  std::deque<RequestCommand> waiting_;
  std::optional<Writing> writing_;
  std::optional<ReadItem> deferred_end_;  // the socket's end, read while a write was under way
  std::unordered_map<std::string, PendingRequest> pending_;
  std::optional<SessionCloseCause> cause_;
  std::optional<std::pair<base::OneShotSender<Reply>, ClientError>> ending_reply_;
  // Answers and events read from the last frame, handed over at the end of the step (see hand_over).
  std::vector<std::pair<base::OneShotSender<Reply>, Reply>> replies_;
  bool published_ = false;
};

base::Awaitable<std::expected<GatewaySession, ClientError>> connect_on_strand(GatewayClientConfig config,
                                                                              ConnectParamsCallback callback) {
  const auto& request = config.upgrade_request;
  if (config.tls_fingerprint && !request.is_tls()) {
    co_return std::unexpected(ClientError::tls("Gateway TLS fingerprint requires a wss:// URL"));
  }
  if (config.certificate_policy && !request.is_tls()) {
    co_return std::unexpected(ClientError::invalid_url("Gateway TLS certificate policy requires a wss:// URL"));
  }
  auto strand = co_await asio::this_coro::executor;
  auto opened = co_await open_transport(config, strand, Clock::now() + config.connect_timeout);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::shared_ptr<Transport> transport = std::move(*opened);
  transport->limit_internal_writes(config.write_timeout);

  auto challenge = co_await within(*transport, config.challenge_timeout, wait_for_challenge(*transport));
  if (!challenge) co_return std::unexpected(ClientError::challenge_timeout());
  if (!*challenge) co_return std::unexpected(std::move(challenge->error()));

  std::expected<json, std::string> params;
  try {
    params = co_await callback(std::move(**challenge));
  } catch (const std::exception& error) {
    params = std::unexpected(std::string(error.what()));
  }
  if (!params) co_return std::unexpected(ClientError::connect_params(std::move(params.error())));

  const std::string id = connect_request_id();
  auto sent = co_await send_request(*transport, id, "connect", *params, config.write_timeout, std::nullopt);
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  auto hello = co_await within(*transport, config.request_timeout, wait_for_response(*transport, id, "connect"));
  if (!hello) co_return std::unexpected(ClientError::request_timeout("connect"));
  if (!*hello) co_return std::unexpected(std::move(hello->error()));

  const std::size_t capacity = std::max<std::size_t>(config.command_queue_capacity, 1);
  auto shared = std::make_shared<SessionShared>(std::move(**hello), capacity, config.event_retention_events,
                                                config.event_retention_bytes, config.request_timeout);
  run_session(transport, shared, config.write_timeout, strand);
  co_return SessionShared::make_handle(std::move(shared));
}

}  // namespace

void DispatchState::enqueue() {
  if (ran) return;
  ran = true;
  if (transport == nullptr || !transport->is_open()) {
    failure = ClientError::connect("WebSocket connection is closed");
    return;
  }
  const auto left = limit - std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  transport->start_write(std::move(message), left, std::move(on_written));
}

std::expected<void, DispatchRejection> call_guard(DispatchGuard& guard, DispatchState& state) {
  try {
    auto context = state.context();
    return guard(context);
  } catch (const std::exception& error) {
    return std::unexpected(DispatchRejection{error.what()});
  }
}

std::expected<void, ClientError> guarded_result(const std::expected<void, DispatchRejection>& verdict, bool ran,
                                                std::optional<ClientError> failure) {
  if (failure) return std::unexpected(std::move(*failure));
  if (!ran) {
    if (verdict) return std::unexpected(ClientError::dispatch_rejected("dispatch guard did not enqueue the request"));
    return std::unexpected(ClientError::dispatch_rejected(verdict.error().reason));
  }
  if (!verdict) {
    return std::unexpected(
        ClientError::closed(fmt::format("dispatch guard rejected after enqueue: {}", verdict.error().reason)));
  }
  return {};
}

std::expected<void, ClientError> write_result(const WriteOutcome& outcome, std::string_view operation) {
  switch (outcome.kind) {
    case WriteOutcome::Kind::Written:
      return {};
    case WriteOutcome::Kind::TimedOut:
      return std::unexpected(ClientError::write_timeout(std::string(operation)));
    case WriteOutcome::Kind::Failed:
      break;
  }
  return std::unexpected(ClientError::connect(outcome.message));
}

base::Awaitable<std::expected<IncomingFrame, ClientError>> next_frame(Transport& transport) {
  for (;;) {
    ReadItem item = co_await transport.read();
    switch (item.kind) {
      case ReadItem::Kind::Text: {
        auto frame = parse_incoming_frame(item.data);
        if (!frame) co_return std::unexpected(ClientError::invalid_frame(std::move(frame.error())));
        co_return std::move(*frame);
      }
      case ReadItem::Kind::Binary:
        continue;
      default:
        co_return std::unexpected(*read_item_error(transport, item));
    }
  }
}

base::Awaitable<std::expected<void, ClientError>> send_message_guarded(Transport& transport, std::string message,
                                                                       std::optional<DispatchGuard> guard,
                                                                       std::chrono::nanoseconds limit,
                                                                       std::string_view operation) {
  if (!guard) co_return write_result(co_await transport.write_text(std::move(message), limit), operation);
  auto [sender, receiver] = base::make_oneshot<WriteOutcome>();
  DispatchState state{&transport, std::move(message), limit, Clock::now(),
                      [sender = std::move(sender)](WriteOutcome outcome) mutable { sender.send(std::move(outcome)); },
                      false, std::nullopt};
  auto verdict = call_guard(*guard, state);
  std::optional<ClientError> failure = std::move(state.failure);
  if (state.ran && !failure) {
    auto outcome = co_await receiver.receive();
    auto written = outcome ? write_result(*outcome, operation)
                           : std::expected<void, ClientError>(std::unexpected(ClientError::connect("write abandoned")));
    if (!written) failure = std::move(written.error());
  }
  co_return guarded_result(verdict, state.ran, std::move(failure));
}

base::Awaitable<std::expected<void, ClientError>> send_request(Transport& transport, std::string_view id,
                                                               std::string_view method, const json& params,
                                                               std::chrono::nanoseconds limit,
                                                               std::optional<DispatchGuard> guard) {
  std::string text = request_frame_text(id, method, params);
  co_return co_await send_message_guarded(transport, std::move(text), std::move(guard), limit, method);
}

base::Awaitable<std::expected<ConnectChallenge, ClientError>> wait_for_challenge(Transport& transport) {
  for (;;) {
    auto frame = co_await next_frame(transport);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (auto decided = challenge_from_frame(*frame)) co_return std::move(*decided);
  }
}

base::Awaitable<std::expected<Payload, ClientError>> wait_for_response(Transport& transport, std::string id,
                                                                       std::string method) {
  for (;;) {
    auto frame = co_await next_frame(transport);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (auto decided = response_from_frame(std::move(*frame), id, method)) co_return std::move(*decided);
  }
}

void run_session(std::shared_ptr<Transport> transport, std::shared_ptr<SessionShared> shared,
                 std::chrono::nanoseconds write_timeout, base::Executor strand) {
  auto task = std::make_shared<SessionTask>(std::move(transport), shared, write_timeout, strand);
  // Posted only while the task lives; its last handler frees it once the session has ended. A request's wake-up
  // is dispatched: with the strand free, the frame goes out before the caller waits, without a trip through the
  // executor's queue and the reactor that each such trip costs.
  shared->wake = [weak = std::weak_ptr<SessionTask>(task), strand](bool at_once) {
    auto alive = weak.lock();
    if (!alive) return;
    auto run = [task = std::move(alive)] { task->on_wake(); };
    if (at_once) {
      boost::asio::dispatch(strand, std::move(run));
    } else {
      boost::asio::post(strand, std::move(run));
    }
  };
  task->start();
}

}  // namespace detail

base::Awaitable<std::expected<GatewaySession, ClientError>> connect_once(GatewayClientConfig config,
                                                                         ConnectParamsCallback callback) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  auto guarded = [](GatewayClientConfig c,
                    ConnectParamsCallback cb) -> base::Awaitable<std::expected<GatewaySession, ClientError>> {
    try {
      co_return co_await detail::connect_on_strand(std::move(c), std::move(cb));
    } catch (const boost::system::system_error& error) {
      // Cancellation of the caller's wait goes on as cancellation.
      if (error.code() == boost::asio::error::operation_aborted) throw;
      co_return std::unexpected(ClientError::connect(error.what()));
    } catch (const std::exception& error) {
      co_return std::unexpected(ClientError::connect(error.what()));
    }
  };
  // The attempt runs on a strand of its own, which the session task then shares: the socket is only ever touched
  // from there. A caller stopped meanwhile stops the attempt and waits until it has let go of the socket. The strand
  // sits directly on the caller's underlying executor, not inside the caller's strand: nothing of the caller's runs
  // on it, and every socket completion would otherwise pass through both strands.
  auto attempt = guarded(std::move(config), std::move(callback));
  auto on_strand = base::run_on(base::unstranded(executor), std::move(attempt));
  auto result = co_await std::move(on_strand);
  if (!result) {
    // An attempt cut short by the caller's stop failed because of the stop: report the stop, not a failed
    // connection.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return result;
}

base::Awaitable<std::expected<GatewaySession, ClientError>> GatewayClient::connect(GatewayClientConfig config,
                                                                                   ConnectParamsCallback callback) {
  co_return co_await connect_once(std::move(config), std::move(callback));
}

base::Awaitable<std::expected<GatewaySession, ClientError>> GatewayClient::connect_with_protocol_fallback(
    GatewayClientConfig config, std::uint32_t fallback_protocol, FallbackParamsCallback callback) {
  // The callbacks are named locals: g++ 12 destroys a temporary lambda inside a co_await expression twice.
  ConnectParamsCallback first_params = [callback](ConnectChallenge challenge) {
    return callback(std::move(challenge), std::nullopt);
  };
  auto first = co_await connect_once(config, std::move(first_params));
  if (first || !is_expected_protocol_mismatch(first.error(), fallback_protocol)) co_return first;
  ConnectParamsCallback fallback_params = [callback, fallback_protocol](ConnectChallenge challenge) {
    return callback(std::move(challenge), fallback_protocol);
  };
  co_return co_await connect_once(std::move(config), std::move(fallback_params));
}

}  // namespace gateway_client::session

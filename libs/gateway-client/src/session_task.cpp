// The connect handshake and the session task. No Beast here: the socket is reached through `Transport`.
#include <array>
#include <exception>
#include <random>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

bool is_final(const ReadItem& item) {
  return item.kind == ReadItem::Kind::Close || item.kind == ReadItem::Kind::End ||
         item.kind == ReadItem::Kind::Failure;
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

// Reads socket items into the session's inbox, one at a time, until the stream ends or the inbox closes.
base::Awaitable<void> pump(std::shared_ptr<Transport> transport, base::Queue<ReadItem> inbox, base::Notify wake) {
  for (;;) {
    ReadItem item;
    try {
      item = co_await transport->read();
    } catch (const std::exception& error) {
      item = ReadItem{ReadItem::Kind::Failure, error.what(), std::nullopt};
    }
    const bool last = is_final(item);
    const auto sent = co_await inbox.send(std::move(item));
    wake.notify_all();
    if (!sent || last) co_return;
  }
}

struct PendingRequest {
  std::string method;
  base::OneShotSender<Reply> reply;
  base::Permit permit;
  std::optional<Deadline> deadline;
  CancelledFlag cancelled;
};

class SessionTask {
 public:
  SessionTask(std::shared_ptr<Transport> transport, std::shared_ptr<SessionShared> shared,
              std::chrono::nanoseconds write_timeout)
      : transport_(std::move(transport)),
        shared_(std::move(shared)),
        write_timeout_(write_timeout),
        inbox_(1),
        rng_(std::random_device{}()) {}

  base::Awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    transport_->set_control_observer([shared = shared_](ControlFrame) { count_activity(*shared); });
    asio::co_spawn(executor, pump(transport_, inbox_, shared_->wake), asio::detached);
    try {
      while (!cause_) co_await pass();
    } catch (const std::exception& error) {
      cause_ = SessionCloseCause::transport(error.what());
    }
    finish();
  }

 private:
  static void count_activity(SessionShared& shared) {
    shared.activity.update([](std::uint64_t& value) { ++value; });
  }

  base::Awaitable<void> pass() {
    std::erase_if(pending_, [](const auto& entry) { return entry.second.cancelled->load(); });
    std::optional<Deadline> earliest;
    for (const auto& [id, entry] : pending_) {
      if (entry.deadline && (!earliest || *entry.deadline < *earliest)) earliest = entry.deadline;
    }
    // Registered before looking at the sources, so that nothing arriving meanwhile is missed.
    auto waiter = shared_->wake.prepare();
    const unsigned start = std::uniform_int_distribution<unsigned>(0, 3)(rng_);
    for (unsigned i = 0; i < 4; ++i) {
      switch ((start + i) % 4) {
        case 0:
          if (shared_->retirement.version() != retirement_seen_ || shared_->retirement.is_closed()) {
            co_await transport_->close(write_timeout_);
            cause_ = SessionCloseCause::closed("closed by client");
            co_return;
          }
          break;
        case 1:
          if (earliest && Clock::now() >= *earliest) {
            expire_deadlines();
            co_return;
          }
          break;
        case 2:
          if (auto command = shared_->commands.try_receive()) {
            co_await handle_command(std::move(*command));
            co_return;
          }
          break;
        case 3:
          if (auto item = inbox_.try_receive()) {
            handle_item(std::move(*item));
            co_return;
          }
          break;
      }
    }
    if (earliest) {
      co_await base::before_deadline(waiter.wait(), *earliest);
    } else {
      co_await waiter.wait();
    }
  }

  void expire_deadlines() {
    const auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline && *it->second.deadline <= now) {
        it->second.reply.send(std::unexpected(ClientError::request_timeout(it->second.method)));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }

  base::Awaitable<void> handle_command(SessionCommand command) {
    if (auto* cancel = std::get_if<CancelCommand>(&command)) {
      pending_.erase(cancel->id);
      co_return;
    }
    auto& request = std::get<RequestCommand>(command);
    if (request.cancelled->load()) co_return;
    const auto now = Clock::now();
    if (request.deadline && *request.deadline <= now) {
      request.reply.send(std::unexpected(ClientError::request_timeout(request.method)));
      co_return;
    }
    auto limit = write_timeout_;
    bool binding = false;
    if (request.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*request.deadline - now);
      if (left < write_timeout_) limit = left;
      binding = left <= write_timeout_;
    }
    auto written =
        co_await send_request(*transport_, request.id, request.method, request.params, limit, std::move(request.guard));
    if (written) {
      pending_.insert_or_assign(request.id, PendingRequest{std::move(request.method), std::move(request.reply),
                                                           std::move(request.permit), request.deadline,
                                                           std::move(request.cancelled)});
      co_return;
    }
    ClientError& error = written.error();
    if (error.kind() == ClientError::Kind::DispatchRejected) {
      request.reply.send(std::unexpected(std::move(error)));
      co_return;
    }
    switch (error.kind()) {
      case ClientError::Kind::WriteTimeout:
        cause_ = SessionCloseCause::write_timeout(error.text());
        if (binding) error = ClientError::request_timeout(request.method);
        break;
      case ClientError::Kind::Closed:
        cause_ = SessionCloseCause::closed(error.text());
        break;
      default:
        cause_ = SessionCloseCause::transport(error.to_string());
        break;
    }
    // Answered once the cause is recorded, so that the caller already finds the session's end.
    ending_reply_.emplace(std::move(request.reply), std::move(error));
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
    auto frame = parse_incoming_frame(item.data);
    // A frame we cannot read does not end the session.
    if (!frame) return;
    if (std::holds_alternative<EventFrame>(*frame)) {
      shared_->hub.publish(std::make_shared<const std::string>(std::move(item.data)));
      return;
    }
    auto& response = std::get<ResponseFrame>(*frame);
    const auto found = pending_.find(response.id);
    if (found == pending_.end()) return;
    PendingRequest entry = std::move(found->second);
    pending_.erase(found);
    entry.reply.send(response_result(entry.method, response.ok, std::move(response.payload), response.error));
  }

  void finish() {
    // The cause is recorded before anyone is answered, so that every caller told of the end finds it.
    shared_->close_cause.set(cause_);
    if (ending_reply_) ending_reply_->first.send(std::unexpected(std::move(ending_reply_->second)));
    for (auto& [id, entry] : pending_) entry.reply.send(std::unexpected(cause_->pending_request_error(entry.method)));
    pending_.clear();
    shared_->hub.close();
    shared_->activity.close();
    shared_->close_cause.close();
    shared_->commands.close();
    while (shared_->commands.try_receive()) {
    }
    inbox_.close();
    while (inbox_.try_receive()) {
    }
    transport_->set_control_observer({});
    transport_->abort();
  }

  std::shared_ptr<Transport> transport_;
  std::shared_ptr<SessionShared> shared_;
  std::chrono::nanoseconds write_timeout_;
  base::Queue<ReadItem> inbox_;
  std::minstd_rand rng_;
  // A new cell starts at version 0, so a retirement before the task first looks is still seen.
  std::uint64_t retirement_seen_ = 0;
  std::unordered_map<std::string, PendingRequest> pending_;
  std::optional<SessionCloseCause> cause_;
  std::optional<std::pair<base::OneShotSender<Reply>, ClientError>> ending_reply_;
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
  asio::co_spawn(strand, run_session(transport, shared, config.write_timeout), asio::detached);
  co_return SessionShared::make_handle(std::move(shared));
}

}  // namespace

void DispatchState::enqueue() {
  if (ran) return;
  ran = true;
  if (transport == nullptr || !transport->is_open()) failure = ClientError::connect("WebSocket connection is closed");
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
  const auto started = Clock::now();
  if (guard) {
    DispatchState state{&transport, false, std::nullopt};
    std::expected<void, DispatchRejection> verdict;
    try {
      auto context = state.context();
      verdict = (*guard)(context);
    } catch (const std::exception& error) {
      // A failing guard refuses the request; the session goes on.
      verdict = std::unexpected(DispatchRejection{error.what()});
      if (state.ran) state.failure = ClientError::closed(fmt::format("dispatch guard rejected after enqueue: {}", error.what()));
    }
    if (state.failure) co_return std::unexpected(std::move(*state.failure));
    if (verdict && !state.ran) {
      co_return std::unexpected(ClientError::dispatch_rejected("dispatch guard did not enqueue the request"));
    }
    if (!verdict && !state.ran) co_return std::unexpected(ClientError::dispatch_rejected(verdict.error().reason));
    if (!verdict) {
      co_return std::unexpected(
          ClientError::closed(fmt::format("dispatch guard rejected after enqueue: {}", verdict.error().reason)));
    }
  }
  const auto left = limit - std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started);
  if (left <= std::chrono::nanoseconds(0)) co_return std::unexpected(ClientError::write_timeout(std::string(operation)));
  const WriteOutcome outcome = co_await transport.write_text(std::move(message), left);
  switch (outcome.kind) {
    case WriteOutcome::Kind::Written:
      co_return std::expected<void, ClientError>{};
    case WriteOutcome::Kind::TimedOut:
      co_return std::unexpected(ClientError::write_timeout(std::string(operation)));
    case WriteOutcome::Kind::Failed:
      break;
  }
  co_return std::unexpected(ClientError::connect(outcome.message));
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

base::Awaitable<std::expected<json, ClientError>> wait_for_response(Transport& transport, std::string id,
                                                                    std::string method) {
  for (;;) {
    auto frame = co_await next_frame(transport);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (auto decided = response_from_frame(std::move(*frame), id, method)) co_return std::move(*decided);
  }
}

base::Awaitable<void> run_session(std::shared_ptr<Transport> transport, std::shared_ptr<SessionShared> shared,
                                  std::chrono::nanoseconds write_timeout) {
  SessionTask task(std::move(transport), std::move(shared), write_timeout);
  co_await task.run();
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
  // from there. A caller stopped meanwhile stops the attempt and waits until it has let go of the socket.
  auto attempt = guarded(std::move(config), std::move(callback));
  auto on_strand = base::run_on(executor, std::move(attempt));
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

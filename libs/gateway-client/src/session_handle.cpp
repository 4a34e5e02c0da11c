// The session handle: requests with deadlines, events, retirement and close state.
#include <boost/asio/this_coro.hpp>

#include "session_internal.hpp"

namespace gateway_client::session {

using detail::Reply;
using nlohmann::json;

// Turns calls on a session handle into commands for the session task and waits for the answers.
// The request variants differ in deadline, parameter form, guard and result type, and all end in
// request_reply, which takes a permit, queues a RequestCommand, wakes the task and suspends until
// its one-shot reply arrives or is dropped. Handle and task meet only in SessionShared. Retiring
// or dropping the handle sets a flag and wakes the task, which does the closing itself.
void DispatchContext::enqueue() { state_->enqueue(); }

namespace {

// Cancels a queued request when its caller stops waiting for the reply.
class RequestCancellation {
 public:
  RequestCancellation(std::string id, std::shared_ptr<detail::SessionShared> shared, detail::CancelledFlag cancelled)
      : id_(std::move(id)), shared_(std::move(shared)), cancelled_(std::move(cancelled)) {}
  // A copy would cancel a request that another copy is still waiting for.
  RequestCancellation(const RequestCancellation&) = delete;
  RequestCancellation& operator=(const RequestCancellation&) = delete;
  ~RequestCancellation() {
    if (!id_) return;
    // The flag goes up before the counter: a task that sees the new count must also find the flag,
    // or its sweep would record the count and pass over this request.
    cancelled_->store(true);
    shared_->cancellations.fetch_add(1);
    // Never waits: the shared flag covers a full queue.
    detail::SessionCommand command = detail::CancelCommand{std::move(*id_)};
    (void)shared_->commands.try_send(std::move(command));
    shared_->wake_task();
  }
  // Emptying the id is what turns the destructor into a no-op.
  void disarm() { id_.reset(); }

 private:
  std::optional<std::string> id_;
  std::shared_ptr<detail::SessionShared> shared_;
  detail::CancelledFlag cancelled_;
};

}  // namespace

// The session held so far is retired as if its handle had been dropped. Without the self-check,
// assigning a handle to itself would retire its own session.
GatewaySession& GatewaySession::operator=(GatewaySession&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

GatewaySession::~GatewaySession() { release(); }

// Does nothing on a moved-from or already released handle, so assignment and destruction can both
// call it.
void GatewaySession::release() noexcept {
  if (!shared_) return;
  // Dropping the handle retires a running session.
  shared_->retirement.close();
  // Set before the wake-up, because the task reads the flag only when woken.
  shared_->stop_requested.store(true);
  shared_->wake_task();
  shared_.reset();
}

const json& GatewaySession::hello() const { return shared_->hello; }
const std::vector<base::json::RepeatedKey>& GatewaySession::hello_repeats() const { return shared_->hello_repeats; }
const base::WatchCell<std::uint64_t>& GatewaySession::activity() const { return shared_->activity; }
const CloseCauseCell& GatewaySession::close_cause() const { return shared_->close_cause; }
std::chrono::nanoseconds GatewaySession::request_timeout() const { return shared_->request_timeout; }
const EventHub& GatewaySession::event_hub() const { return shared_->hub; }

// The deadline is fixed before any waiting, so time spent on a permit or queue room counts: with a
// 30 s timeout and 10 s waiting for a permit, 20 s remain for the write and the answer.
base::Awaitable<std::expected<json, ClientError>> GatewaySession::request(std::string method, json params) const {
  const auto deadline = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(shared_->request_timeout);
  RequestParams value = std::move(params);  // named: GCC 12 mishandles converted temporaries in co_await calls
  co_return co_await request_inner(std::move(method), deadline, std::move(value), std::nullopt);
}

base::Awaitable<std::expected<json, ClientError>> GatewaySession::request_text(std::string method,
                                                                             std::string params_text) const {
  const auto deadline = base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(shared_->request_timeout);
  RequestParams params = ParamsText{std::move(params_text)};
  co_return co_await request_inner(std::move(method), deadline, std::move(params), std::nullopt);
}

namespace {

// Accepts every request, but still sends it down the guarded path, where the wake-up is posted to
// the strand rather than run inside the caller.
DispatchGuard always_enqueue() {
  return [](DispatchContext& context) -> std::expected<void, DispatchRejection> {
    context.enqueue();
    return {};
  };
}

}  // namespace

base::Awaitable<std::expected<json, ClientError>> GatewaySession::request_with_deadline(std::string method, json params,
                                                                                       Deadline deadline) const {
  DispatchGuard always = always_enqueue();
  RequestParams value = std::move(params);
  co_return co_await request_inner(std::move(method), deadline, std::move(value), std::move(always));
}

// Hands back the whole Payload, where the json variants go through request_inner and keep only its
// value.
base::Awaitable<std::expected<Payload, ClientError>> GatewaySession::request_payload(
    std::string method, json params, Deadline deadline, std::optional<DispatchGuard> guard) const {
  if (!guard) guard = always_enqueue();
  RequestParams value = std::move(params);
  co_return co_await request_reply(std::move(method), deadline, std::move(value), std::move(guard));
}

// A guard that returns without enqueueing fails only this request, as dispatch rejected. One that
// refuses after enqueueing ends the whole session, since the frame is already on its way.
base::Awaitable<std::expected<json, ClientError>> GatewaySession::request_with_dispatch_deadline(
    std::string method, json params, Deadline deadline, DispatchGuard guard) const {
  RequestParams value = std::move(params);
  co_return co_await request_inner(std::move(method), deadline, std::move(value), std::move(guard));
}

base::Awaitable<std::expected<json, ClientError>> GatewaySession::request_inner(std::string method,
                                                                              std::optional<Deadline> deadline,
                                                                              RequestParams params,
                                                                              std::optional<DispatchGuard> guard) const {
  auto reply = co_await request_reply(std::move(method), deadline, std::move(params), std::move(guard));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->value);
}

base::Awaitable<std::expected<Payload, ClientError>> GatewaySession::request_reply(
    std::string method, std::optional<Deadline> deadline, RequestParams params,
    std::optional<DispatchGuard> guard) const {
  if (method.empty()) co_return std::unexpected(ClientError::invalid_frame("request method must not be empty"));
  auto shared = shared_;

  // The waits below race the deadline only when they have to wait at all.
  std::expected<base::Permit, base::AsyncError> permit;
  if (auto free = shared->permits.try_acquire()) {
    permit = std::move(*free);
  } else if (deadline) {
    auto acquired = co_await base::before_deadline(shared->permits.acquire(), *deadline);
    // The outer result fails when the deadline comes first; an error inside it is the semaphore's
    // own and becomes the closed error below.
    if (!acquired) co_return std::unexpected(ClientError::request_timeout(method));
    permit = std::move(*acquired);
  } else {
    permit = co_await shared->permits.acquire();
  }
  if (!permit) co_return std::unexpected(closed_error());

  // A dispatch guard is the caller's code and runs where the task writes the frame: never inside this call.
  const bool wake_at_once = !guard.has_value();
  // fetch_add returns the old value, so the first request uses 1 and the next 2. The id keys the
  // task's pending table and must not repeat within a session.
  const std::string id = request_id(shared->request_counter.fetch_add(1));
  auto [reply_sender, reply_receiver] = base::make_oneshot<Reply>();
  // Shared with the command and later its pending entry, so a cancellation reaches the request at
  // whichever stage it is.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The permit travels with the request until it is answered or dropped, so the capacity limits
  // unanswered requests, not just queued ones: with 8 permits, a ninth request waits.
  detail::SessionCommand command = detail::RequestCommand{
      id, method, std::move(params), deadline, std::move(*permit), cancelled, std::move(reply_sender), std::move(guard)};

  // Permits keep requests below the queue's size of capacity plus one, so Full needs leftover
  // cancel commands. The retry moves from the same command, which try_send must therefore leave
  // intact on Full.
  std::expected<void, base::AsyncError> queued = shared->commands.try_send(std::move(command));
  if (!queued && queued.error() == base::AsyncError::Full) {
    if (deadline) {
      auto sent = co_await base::before_deadline(shared->commands.send(std::move(command)), *deadline);
      if (!sent) co_return std::unexpected(ClientError::request_timeout(method));
      queued = *sent;
    } else {
      queued = co_await shared->commands.send(std::move(command));
    }
  }
  if (!queued) co_return std::unexpected(closed_error());
  shared->wake_task(wake_at_once);

  // The session task answers at the deadline (it holds the one timer for every request of the session), so the
  // wait here needs no timer of its own.
  RequestCancellation cancellation(id, shared, cancelled);
  auto reply = co_await reply_receiver.receive();
  cancellation.disarm();
  // An empty result means the task dropped the sender unanswered, as it does with unwritten
  // requests at the end. The close cause is recorded before that, so closed_error finds it.
  if (!reply) co_return std::unexpected(closed_error());
  co_return std::move(*reply);
}

base::Awaitable<std::expected<Event, ClientError>> GatewaySession::next_event() const {
  auto shared = shared_;
  // Held across the wait, so concurrent callers take turns instead of reading from the same
  // cursor.
  auto guard = co_await shared->subscription.lock();
  co_return co_await shared->hub.recv(shared->cursor, shared->close_cause);
}

// Unlike release, keeps the handle usable. A write under way finishes first; requests still queued
// or awaiting a response then end with an error.
void GatewaySession::retire() const {
  shared_->retirement.set(true);
  shared_->stop_requested.store(true);
  shared_->wake_task();
}

// True as soon as retire is called, before the close completes, and also when the session ended by
// itself.
bool GatewaySession::is_retired() const {
  if (shared_->retirement.get()) return true;
  return shared_->close_cause.get().has_value();
}

ClientError GatewaySession::closed_error() const { return closed_event_error(shared_->close_cause); }

}  // namespace gateway_client::session

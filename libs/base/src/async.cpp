/*
 * Builds coroutine waiting and task primitives on Boost.Asio: notifications, counted permits, a
 * mutex, cancellation tokens, timers and spawned tasks. The waiting primitives keep a shared state
 * with a mutex and a list of parked handlers; park() checks a condition under that mutex and, if
 * it does not hold, links a node and suspends. A waker changes the state under the same mutex,
 * unlinks the node and sends the handler to its own executor, so a change cannot slip between
 * check and suspension. Tasks run on strands and carry a cancellation signal, which reaches a
 * parked wait through its cancellation slot.
 */
#include "base/async.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <unordered_map>

namespace base {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// The strands `new_strand` makes: one over the io_context's own executor, and one nested in such a strand.
using IoStrand = asio::strand<asio::io_context::executor_type>;
using NestedIoStrand = asio::strand<IoStrand>;
}  // namespace

std::string_view to_string(AsyncError error) noexcept {
  switch (error) {
    case AsyncError::Closed:
      return "closed";
    case AsyncError::Full:
      return "full";
  }
  return "unknown";
}

std::string_view to_string(OneShotError error) noexcept {
  switch (error) {
    case OneShotError::Closed:
      return "closed";
    case OneShotError::TimedOut:
      return "timed out";
  }
  return "unknown";
}

namespace detail {

namespace {
// Hides the concrete type of a completion handler. post() and dispatch() both move the handler
// out, so one object may be resumed only once.
template <typename Handler>
struct ParkedHandlerOf final : ParkedHandler {
  explicit ParkedHandlerOf(Handler&& h) : handler(std::move(h)) {}
  void post(error_code ec) override { asio::post(asio::append(std::move(handler), ec)); }
  // Unlike post(), this may run the handler before returning when the caller is already on its
  // executor, so no lock the handler needs may be held here.
  void dispatch(error_code ec) override { asio::dispatch(asio::append(std::move(handler), ec)); }
  Handler handler;
};
}  // namespace

WaitNode::WaitNode() = default;
WaitNode::~WaitNode() = default;
WaitState::~WaitState() = default;

namespace {

// Resumes the waiter on its own executor; never inline, so never under the caller's lock.
void complete(std::unique_ptr<ParkedHandler> parked, error_code ec) {
  if (!parked) return;
  parked->post(ec);
}

}  // namespace

// Keeps a node's own fields in step with the list: `list` is non-null exactly while the node is
// linked, and `pos` lets it leave the middle of the queue without a search. Callers hold the mutex
// of the owning state.
struct ParkAccess {
  static void link(WaitList& list, std::shared_ptr<WaitNode> node) {
    node->list = &list;
    list.nodes_.push_back(std::move(node));
    list.nodes_.back()->pos = std::prev(list.nodes_.end());
  }
  static std::shared_ptr<WaitNode> unlink(WaitNode& node) {
    auto* list = node.list;
    // The pointer is moved out before the erase because the list may own the last reference;
    // otherwise the node could die before its `list` field is cleared.
    auto keep = std::move(*node.pos);
    list->nodes_.erase(node.pos);
    node.list = nullptr;
    return keep;
  }
};

WaitList::~WaitList() {
  // Destroying a parked handler destroys its coroutine, which may release nodes; detach them first.
  auto nodes = std::move(nodes_);
  // All nodes are marked as unlinked before the first handler is destroyed, since that destruction
  // can run code that looks at the other nodes.
  for (auto& node : nodes) node->list = nullptr;
  for (auto& node : nodes) node->handler.reset();
}

// Does nothing on an empty list. The waiter is only posted, so the caller may keep holding the
// mutex.
void WaitList::wake_front() {
  if (nodes_.empty()) return;
  auto node = ParkAccess::unlink(*nodes_.front());
  complete(std::move(node->handler), {});
}

void WaitList::wake_all() {
  for (auto& handler : take_all()) complete(std::move(handler), {});
}

// Callers must have released the state's mutex first, because a dispatched waiter may run right
// here and lock it again.
void resume_here(std::vector<std::unique_ptr<ParkedHandler>> handlers) {
  for (auto& handler : handlers) handler->dispatch({});
}

// Returns the handlers in queue order. Their nodes are already unlinked, so a cancellation that
// arrives later finds a null `list` and leaves them alone.
std::vector<std::unique_ptr<ParkedHandler>> WaitList::take_all() {
  std::vector<std::unique_ptr<ParkedHandler>> handlers;
  while (!nodes_.empty()) {
    auto node = ParkAccess::unlink(*nodes_.front());
    if (node->handler) handlers.push_back(std::move(node->handler));
  }
  return handlers;
}

namespace {

// Sits in the waiter's cancellation slot. Holds the state and node weakly so that a forgotten waiter does not keep
// its primitive alive; once the node is woken it does nothing.
struct ParkCancel {
  std::weak_ptr<WaitState> state;
  std::weak_ptr<WaitNode> node;

  void operator()(asio::cancellation_type type) const {
    using asio::cancellation_type;
    // Cancellation types are bit flags; one of these three is enough to end the wait.
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none) {
      return;
    }
    auto owner = state.lock();
    auto waiter = node.lock();
    if (!owner || !waiter) return;
    // Declared outside the locked block so that the node and the handler are released after the
    // mutex is.
    std::shared_ptr<WaitNode> keep;
    std::unique_ptr<ParkedHandler> parked;
    {
      std::lock_guard lock(owner->mutex);
      // A null list means a waker took the node first and owns its handler; going on would
      // complete the wait twice.
      if (!waiter->list) return;
      keep = ParkAccess::unlink(*waiter);
      parked = std::move(waiter->handler);
    }
    complete(std::move(parked), asio::error::operation_aborted);
  }
};

// Started by async_initiate with the completion handler of the suspended coroutine. It either
// parks that handler or, if the condition already holds, completes at once.
struct ParkInit {
  std::weak_ptr<WaitState> state;
  WaitList* list;
  std::shared_ptr<WaitNode> node;
  std::function<bool()> ready;

  template <typename Handler>
  void operator()(Handler&& handler) {
    auto owner = state.lock();
    if (!owner) {
      std::fputs("base::park: primitive destroyed before its wait began\n", stderr);
      std::abort();
    }
    // Read before the handler is moved into its wrapper, after which the slot could no longer be
    // asked for.
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_ptr<ParkedHandler> parked =
        std::make_unique<ParkedHandlerOf<std::decay_t<Handler>>>(std::forward<Handler>(handler));
    {
      std::lock_guard lock(owner->mutex);
      // Evaluated under the mutex that wakers hold, so a change made since the caller's own check
      // is seen here. It runs once per wait and may have effects: the semaphore's version takes a
      // permit.
      if (!ready()) {
        if (slot.is_connected()) slot.template emplace<ParkCancel>(ParkCancel{state, node});
        // The handler is stored before the node is linked, so a waker that finds the node also
        // finds something to resume.
        node->handler = std::move(parked);
        ParkAccess::link(*list, node);
        return;
      }
    }
    // Posted even though nothing had to be waited for, because a completion must not run inside
    // the call that initiates it.
    complete(std::move(parked), {});
  }
};

}  // namespace

// `list` must belong to `state`, and `ready` is called with the state's mutex held, so it must not
// lock it. A cancelled wait reaches the awaiting coroutine as a system_error with
// operation_aborted, since use_awaitable turns error codes into exceptions.
Awaitable<void> park(const std::shared_ptr<WaitState>& state, WaitList& list, std::shared_ptr<WaitNode> node,
                     std::function<bool()> ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      ParkInit{state, &list, std::move(node), std::move(ready)}, asio::use_awaitable);
}

bool stop_requested(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

// Throws the same error as a cancelled park(), so log_task_failure treats both as an ordinary
// stop.
void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

void rethrow_if_set(const std::exception_ptr& error) {
  if (error) std::rethrow_exception(error);
}

// Hands permits straight to waiters in queue order and adds only the rest to the count. With two
// waiters, release(3) grants both and raises `permits` by 1. The cast holds because acquire()
// parks FlagNode objects in this list.
void SemaphoreState::release(std::size_t count) {
  std::lock_guard lock(mutex);
  while (count > 0 && !waiters.empty()) {
    // Set before the wake, which unlinks the node; the resumed acquire() reads this flag to learn
    // why it woke.
    static_cast<FlagNode*>(waiters.front())->granted = true;
    waiters.wake_front();
    --count;
  }
  permits += count;
}

// `generation` counts notifications. A waiter remembers the value it saw and is done as soon as
// the current one differs.
struct NotifyState : WaitState {
  std::uint64_t generation = 0;
  WaitList waiters;
};

// Children are held weakly, so a parent does not keep them alive. Callbacks carry an id by which a
// Subscription can find and remove its own.
struct TokenState : WaitState {
  std::atomic<bool> cancelled{false};
  WaitList waiters;
  std::vector<std::weak_ptr<TokenState>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_callback = 0;

  void cancel() {
    std::vector<std::shared_ptr<TokenState>> raise;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> wake;
    {
      std::lock_guard lock(mutex);
      // The exchange lets only the first call go on, so waiters, callbacks and children are
      // handled once.
      if (cancelled.exchange(true)) return;
      waiters.wake_all();
      for (auto& child : children) {
        if (auto alive = child.lock()) raise.push_back(std::move(alive));
      }
      children.clear();
      wake.swap(callbacks);
    }
    // Callbacks and children run after the mutex is released, so a callback may use this token
    // again, for instance to drop a subscription, without blocking on a lock held here.
    for (auto& [id, callback] : wake) callback();
    for (auto& child : raise) child->cancel();
  }
};

// Shared by the task's handles and its completion handler, so the signal stays alive as long as
// either may use it. The `Existing` constructor runs the task on a given strand instead of making
// a new one.
struct TaskEntry {
  struct Existing {};
  explicit TaskEntry(const Executor& ex) : strand(new_strand(ex)) {}
  TaskEntry(Existing, Executor existing) : strand(std::move(existing)) {}
  Executor strand;  // the task's strand
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
};

struct TaskSetState : WaitState {
  explicit TaskSetState(Executor ex) : executor(std::move(ex)) {}
  Executor executor;
  std::unordered_map<std::uint64_t, std::shared_ptr<TaskEntry>> tasks;
  std::uint64_t next_id = 0;
  Notify idle;
};

}  // namespace detail

// --- Notify --------------------------------------------------------------------------------------------------

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

// Records the current generation, so a notification that comes between prepare() and wait() still
// ends the wait.
Notify::Waiter Notify::prepare() const {
  std::lock_guard lock(state_->mutex);
  return Waiter(state_, state_->generation);
}

// The generation is read when the coroutine first runs, that is when it is awaited; notifications
// sent before that do not count.
Awaitable<void> Notify::notified() const {
  auto waiter = prepare();
  co_await waiter.wait();
}

void Notify::notify_all() const {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->waiters.wake_all();
}

// Same effect as notify_all(), but the handlers are collected under the lock and dispatched after
// it, since waiters on the current executor may resume before this returns.
void Notify::notify_all_here() const {
  std::vector<std::unique_ptr<detail::ParkedHandler>> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    woken = state_->waiters.take_all();
  }
  detail::resume_here(std::move(woken));
}

bool Notify::Waiter::notified() const {
  std::lock_guard lock(state_->mutex);
  return state_->generation != generation_;
}

Awaitable<void> Notify::Waiter::wait() const {
  auto* state = state_.get();
  auto generation = generation_;
  // Tests for inequality, so several missed notifications count as one: a waiter prepared at
  // generation 4 is ready at 5 and at 7.
  auto ready = [state, generation] { return state->generation != generation; };
  {
    std::lock_guard lock(state->mutex);
    if (ready()) co_return;
  }
  co_await detail::park(state_, state->waiters, std::make_shared<detail::WaitNode>(), ready);
}

// --- Semaphore -----------------------------------------------------------------------------------------------

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit held so far goes back before the other one is taken over.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Permit::release() noexcept {
  if (!state_) return;
  // Moving the state out first leaves this Permit empty, so a second release() gives nothing back.
  auto state = std::move(state_);
  state->release(1);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

Awaitable<std::expected<Permit, AsyncError>> Semaphore::acquire() const {
  auto* state = state_.get();
  {
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return std::unexpected(AsyncError::Closed);
    // A free permit is taken only when nobody is queued, so a newcomer cannot overtake a parked
    // waiter.
    if (state->waiters.empty() && state->permits > 0) {
      --state->permits;
      co_return Permit(state_);
    }
  }
  auto node = std::make_shared<detail::FlagNode>();
  auto* raw = node.get();
  // Repeats the test above under park()'s lock and takes the permit itself. It sets the same flags
  // as a waker would, so the code after park() need not know which of them happened.
  auto ready = [state, raw] {
    if (state->closed) return raw->closed = true;
    if (state->waiters.empty() && state->permits > 0) {
      --state->permits;
      return raw->granted = true;
    }
    return false;
  };
  co_await detail::park(state_, state->waiters, node, ready);
  // `node` still lives in this frame, so `raw` is valid after the wake. A wait that ended without
  // an exception and without a grant can only mean the semaphore was closed.
  if (!raw->granted) co_return std::unexpected(AsyncError::Closed);
  Permit permit(state_);
  if (detail::stop_requested(co_await asio::this_coro::cancellation_state)) {
    // Granted while this coroutine was being stopped: pass it on rather than hand it to a discarded result.
    permit.release();
    detail::throw_cancelled();
  }
  co_return permit;
}

// Also fails while others are queued, for the same order as in acquire().
std::optional<Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed || !state_->waiters.empty() || state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

void Semaphore::add_permits(std::size_t count) const { state_->release(count); }

// Parked waiters wake without a grant and return Closed. Permits already handed out stay valid and
// still come back through release().
void Semaphore::close() const {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  while (auto* node = state_->waiters.front()) {
    static_cast<detail::FlagNode*>(node)->closed = true;
    state_->waiters.wake_front();
  }
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

// --- AsyncMutex ----------------------------------------------------------------------------------------------

AsyncMutex::AsyncMutex() : semaphore_(1) {}

// Holding the lock means holding the semaphore's single permit, so waiters get the mutex in the
// order they queued.
Awaitable<AsyncMutex::Guard> AsyncMutex::lock() const {
  // The semaphore behind a mutex is never closed.
  auto permit = co_await semaphore_.acquire();
  co_return Guard(std::move(*permit));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() const {
  auto permit = semaphore_.try_acquire();
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit));
}

// --- CancellationToken ---------------------------------------------------------------------------------------

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept { return state_->cancelled.load(); }

// The first test needs no lock. park() tests the flag again under the mutex that cancel() holds
// while it sets the flag and wakes the list, so a cancel in between is not missed.
Awaitable<void> CancellationToken::cancelled() const {
  if (state_->cancelled.load()) co_return;
  auto* state = state_.get();
  co_await detail::park(state_, state->waiters, std::make_shared<detail::WaitNode>(),
                        [state] { return state->cancelled.load(); });
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  // One lock covers both the test and the insertion: either cancel() finds the child in the list,
  // or the child is created already cancelled.
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled.load()) {
    child.state_->cancelled = true;
    return child;
  }
  // Dropped children are cleared out here, so a long-lived parent does not collect dead entries
  // with each new child.
  std::erase_if(state_->children, [](const auto& weak) { return weak.expired(); });
  state_->children.push_back(child.state_);
  return child;
}

CancellationToken::Subscription& CancellationToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancellationToken::Subscription::reset() noexcept {
  auto state = state_.lock();
  state_.reset();
  if (!state || id_ == 0) return;
  // Outlives the locked block, so whatever the callback captured is destroyed after the mutex is
  // released. If cancel() has already taken the callbacks, nothing is found here and the callback
  // still runs.
  std::function<void()> dropped;
  {
    std::lock_guard lock(state->mutex);
    auto found = std::find_if(state->callbacks.begin(), state->callbacks.end(),
                              [this](const auto& entry) { return entry.first == id_; });
    if (found != state->callbacks.end()) {
      dropped = std::move(found->second);
      state->callbacks.erase(found);
    }
  }
  id_ = 0;
}

CancellationToken::Subscription CancellationToken::on_cancel(std::function<void()> wake) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      // Incremented before use, so ids start at 1 and 0 can mean "no subscription".
      const std::uint64_t id = ++state_->next_callback;
      state_->callbacks.emplace_back(id, std::move(wake));
      return Subscription(state_, id);
    }
  }
  // On a token that is already cancelled the callback runs at once in the caller, outside the
  // lock, and the returned Subscription is empty.
  wake();
  return Subscription();
}

// --- Time ----------------------------------------------------------------------------------------------------

Awaitable<void> sleep_until(Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// The deadline is fixed when this is called, not when the result is awaited.
Awaitable<void> sleep_for(Clock::duration duration) { return sleep_until(Clock::now() + duration); }

namespace {
// Gives a void operation a value, so that before_deadline can tell completion by whether a value
// came back.
Awaitable<bool> finished(Awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}
}  // namespace

Awaitable<bool> before_deadline(Awaitable<void> op, Deadline deadline) {
  auto done = co_await before_deadline(finished(std::move(op)), deadline);
  co_return done.has_value();
}

// --- Tasks ---------------------------------------------------------------------------------------------------

namespace {

// An exception_ptr can only be examined by rethrowing it. operation_aborted is the normal end of
// an aborted task and is not logged.
void log_task_failure(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return;
    fmt::print(stderr, "async task failed: {}\n", e.what());
  } catch (const std::exception& e) {
    fmt::print(stderr, "async task failed: {}\n", e.what());
  } catch (...) {
    fmt::print(stderr, "async task failed: unknown exception\n");
  }
}

// The completion handler owns a reference to `entry`, which keeps the signal behind the task's
// cancellation slot alive until the task ends.
void start_task(const std::shared_ptr<detail::TaskEntry>& entry, Awaitable<void> task,
                std::function<void()> on_done) {
  auto strand = entry->strand;
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(
                     entry->signal.slot(),
                     asio::bind_executor(strand, [entry, on_done = std::move(on_done)](std::exception_ptr error) {
                       // Logged before the task counts as finished, so whoever waits for it sees the line.
                       log_task_failure(error);
                       // Set before on_done runs, so whoever on_done wakes already sees the task
                       // as finished.
                       entry->done = true;
                       if (on_done) on_done();
                       // The spawn machinery may still touch the signal while this handler returns.
                       asio::post(entry->strand, [entry] {});
                     })));
}

}  // namespace

// Only requests the stop and returns before it takes effect. A cancellation signal must not be
// emitted while the task uses its slot, hence the strand; a task that is done by then is left
// alone.
void TaskHandle::abort() const {
  if (!entry_) return;
  // Emitted on the task's strand, where its coroutine runs.
  asio::post(entry_->strand, [entry = entry_] {
    if (!entry->done) entry->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !entry_ || entry_->done.load(); }

// Peels off strand layers until none is left. target<>() matches exact types only, so the three
// forms that new_strand makes are tried in turn, for example twice for a strand nested in an
// io_context strand's own polymorphic wrapper.
Executor unstranded(Executor executor) {
  for (;;) {
    if (auto* strand = executor.target<asio::strand<Executor>>()) {
      executor = strand->get_inner_executor();
      continue;
    }
    if (auto* strand = executor.target<IoStrand>()) {
      executor = strand->get_inner_executor();
      continue;
    }
    if (auto* strand = executor.target<NestedIoStrand>()) {
      executor = strand->get_inner_executor();
      continue;
    }
    return executor;
  }
}

Executor new_strand(const Executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  // A strand nested in one of the io_context's strands keeps the inner one's concrete type: over the polymorphic
  // executor, every post and work guard would ask the inner strand through it, an allocation per question.
  if (const auto* strand = executor.target<IoStrand>()) return asio::make_strand(*strand);
  return asio::make_strand(executor);
}

// Recognises just the three strand types that new_strand produces.
bool is_strand(const Executor& executor) {
  return executor.target<asio::strand<Executor>>() != nullptr || executor.target<IoStrand>() != nullptr ||
         executor.target<NestedIoStrand>() != nullptr;
}

TaskHandle spawn_detached(const Executor& executor, Awaitable<void> task) {
  auto entry = std::make_shared<detail::TaskEntry>(executor);
  start_task(entry, std::move(task), {});
  return TaskHandle(entry);
}

// Work on one strand never overlaps, so the task can share data with other code on it without a
// lock. An executor that is no recognised strand gets a new one.
TaskHandle spawn_on_this_strand(const Executor& strand, Awaitable<void> task) {
  auto entry = is_strand(strand) ? std::make_shared<detail::TaskEntry>(detail::TaskEntry::Existing{}, strand)
                                 : std::make_shared<detail::TaskEntry>(strand);
  start_task(entry, std::move(task), {});
  return TaskHandle(entry);
}

TaskSet::TaskSet(Executor executor) : state_(std::make_shared<detail::TaskSetState>(std::move(executor))) {}

// Requests the stop but does not wait; call drain() first when the tasks must have ended.
TaskSet::~TaskSet() { abort_all(); }

TaskHandle TaskSet::spawn(Awaitable<void> task) {
  auto entry = std::make_shared<detail::TaskEntry>(state_->executor);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    // Registered before the start, because the task may finish on another thread before start_task
    // returns and its callback must find the id to erase.
    state_->tasks.emplace(id, entry);
  }
  // Weak, so a task that is still running does not keep the state of a destroyed set alive.
  std::weak_ptr<detail::TaskSetState> weak = state_;
  start_task(entry, std::move(task), [weak, id] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mutex);
    state->tasks.erase(id);
    if (state->tasks.empty()) state->idle.notify_all();
  });
  return TaskHandle(entry);
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskEntry>> entries;
  {
    std::lock_guard lock(state_->mutex);
    // Copied so that the aborts run without the set's mutex. Tasks spawned after the copy are not
    // aborted.
    for (auto& [id, entry] : state_->tasks) entries.push_back(entry);
  }
  for (auto& entry : entries) TaskHandle(entry).abort();
}

Awaitable<void> TaskSet::drain() const {
  auto* state = state_.get();
  for (;;) {
    // Prepared before the set is examined: if the last task ends between the test and the wait,
    // the generation has moved on and wait() returns at once. The loop looks again because new
    // tasks may have been spawned meanwhile.
    auto waiter = state->idle.prepare();
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) co_return;
    }
    co_await waiter.wait();
  }
}

// Aborted tasks still count until their completion handler has run.
std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace base

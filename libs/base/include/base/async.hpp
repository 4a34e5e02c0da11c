// Async primitives for the runtime: one io_context run by several threads, coroutines on it.
//
// Every primitive is a cheap, copyable handle on shared state guarded by a short mutex, so waiters may sit on
// different threads. Wake-ups are posted to the waiter's own executor, never run inline under a lock.
//
// Cancellation (asio per-operation cancellation, as used by `||` and `before_deadline`): a cancelled waiter is
// unlinked cleanly and its operation throws system_error(operation_aborted), as asio's own operations do. When an
// item, permit or lock was already handed to a waiter whose coroutine is cancelled before it resumes, the operation
// gives it back (to the next waiter or the front of the queue) and still reports the cancellation, so a race never
// loses it. Permits and lock guards are RAII as well: a race result that is discarded returns them.
//
// One case cannot be undone: a `Queue::send` whose item was already queued reports success even when cancelled, and
// `||` drops that success. Race sends with `before_deadline` or `race`, which keep a result the loser produced.
//
// As with asio's I/O objects, keep the handle you await on alive until the wait ends (a copy is enough). Coroutine
// lambdas with captures go to the callable overloads of `TaskSet::spawn`/`spawn_detached`, which keep them alive.
//
// Run coroutines that use `||` on a strand (`TaskSet` and `spawn_detached` do): asio's cancellation signals are
// not thread-safe, and a strand serialises them with the coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace base {

template <typename T>
using Awaitable = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// The monotonic clock; every deadline is one of its instants.
using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// Outcome of waiting on a closed primitive (watch cell, semaphore, queue) or of a full queue (try_send).
enum class AsyncError { Closed, Full };
std::string_view to_string(AsyncError error) noexcept;

// Outcome of a one-shot receive that gets no value.
enum class OneShotError { Closed, TimedOut };
std::string_view to_string(OneShotError error) noexcept;

namespace detail {

class WaitList;
struct NotifyState;
struct TokenState;
struct TaskEntry;
struct TaskSetState;

// A parked completion handler with its concrete type kept, so that it is resumed on its own executor.
struct ParkedHandler {
  virtual ~ParkedHandler() = default;
  virtual void post(boost::system::error_code ec) = 0;
  virtual void dispatch(boost::system::error_code ec) = 0;
};

// One parked waiter. Derived nodes carry what is handed over (a value, a permit, a closed flag).
struct WaitNode {
  WaitNode();
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode();

  WaitList* list = nullptr;  // the list it is parked on; guarded by the owner's mutex
  std::list<std::shared_ptr<WaitNode>>::iterator pos;
  std::unique_ptr<ParkedHandler> handler;
};

// Shared state of a primitive: the mutex that guards it and every wait list in it.
struct WaitState {
  virtual ~WaitState();
  mutable std::mutex mutex;
};

// FIFO of parked waiters. All members are called with the owner's mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still parked when the state dies are destroyed without being resumed.
  ~WaitList();

  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  // First parked node, or null.
  WaitNode* front() const noexcept { return nodes_.empty() ? nullptr : nodes_.front().get(); }
  // Unparks the first waiter; its coroutine resumes (posted) with success.
  void wake_front();
  void wake_all();
  // Unparks every waiter without resuming any: the caller resumes them once its lock is gone.
  std::vector<std::unique_ptr<ParkedHandler>> take_all();

 private:
  friend struct ParkAccess;
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// Resumes waiters taken with `WaitList::take_all`, each inside this call when its executor may run here and now
// (see `Notify::notify_all_here`), else through its executor's queue. Never with a lock held.
void resume_here(std::vector<std::unique_ptr<ParkedHandler>> handlers);

// Parks `node` on `list` until woken. `ready`, called under the state's mutex just before parking, may say the
// wait is already over. Throws system_error(operation_aborted) when cancelled while parked.
// The caller keeps the state alive until the wait ends; a parked waiter does not keep it alive.
Awaitable<void> park(const std::shared_ptr<WaitState>& state, WaitList& list, std::shared_ptr<WaitNode> node,
                     std::function<bool()> ready);

// Whether a coroutine with this cancellation state has been asked to stop. Read the state with
// `co_await this_coro::cancellation_state`: once a coroutine is cancelled, co_await of any awaitable throws.
bool stop_requested(const boost::asio::cancellation_state& state) noexcept;
[[noreturn]] void throw_cancelled();

template <typename T>
struct ValueNode : WaitNode {
  std::optional<T> value;
  bool closed = false;
};

struct FlagNode : WaitNode {
  bool granted = false;
  bool closed = false;
};

struct SemaphoreState : WaitState {
  std::size_t permits = 0;
  bool closed = false;
  WaitList waiters;
  // Returns permits, handing them to parked waiters first come first served.
  void release(std::size_t count);
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------
// Notify: wakes every current waiter. Register with `prepare()` before checking the condition, then wait; a
// notification between the two is not lost.
class Notify {
 public:
  Notify();

  class Waiter {
   public:
    // Completes once `notify_all` has been called after this waiter was prepared (at once if it already was).
    Awaitable<void> wait() const;
    // Whether a notification has happened since `prepare`.
    bool notified() const;

   private:
    friend class Notify;
    Waiter(std::shared_ptr<detail::NotifyState> state, std::uint64_t generation)
        : state_(std::move(state)), generation_(generation) {}
    std::shared_ptr<detail::NotifyState> state_;
    std::uint64_t generation_;
  };

  Waiter prepare() const;
  // Shorthand for prepare().wait(): waits for the next notification.
  Awaitable<void> notified() const;
  void notify_all() const;
  // As `notify_all`, but a waiter whose executor may run here and now (its strand is free and its context runs on
  // this thread) is resumed inside this call, before it returns, instead of after a trip through the executor's
  // queue. Only for a caller that holds no lock and can let a waiter run inside this call: in practice, a task
  // that notifies just before it suspends.
  void notify_all_here() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

// ---------------------------------------------------------------------------------------------------------------
// Counting semaphore with owned permits, served first come first served.
class Semaphore;

// One owned permit; goes back to its pool when destroyed or released.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // Gives the permit back now; no-op on an empty one.
  void release() noexcept;
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class Semaphore;
  friend class AsyncMutex;
  explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);

  // Waits for a permit; fails with Closed once the semaphore is closed.
  Awaitable<std::expected<Permit, AsyncError>> acquire() const;
  // A permit if one is free and nobody is waiting ahead.
  std::optional<Permit> try_acquire() const;
  std::size_t available() const;
  // How many acquires are parked.
  std::size_t waiting() const;
  // Adds permits to the pool (wakes waiters).
  void add_permits(std::size_t count) const;
  // Waiters and later acquires fail with Closed; permits still come back to the count.
  void close() const;
  bool is_closed() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// ---------------------------------------------------------------------------------------------------------------
// Mutex for coroutines; waiters are served strictly first come first served.
class AsyncMutex {
 public:
  // Holds the lock until destroyed or unlocked.
  class Guard {
   public:
    Guard() = default;
    void unlock() noexcept { permit_.release(); }
    explicit operator bool() const noexcept { return static_cast<bool>(permit_); }

   private:
    friend class AsyncMutex;
    explicit Guard(Permit permit) : permit_(std::move(permit)) {}
    Permit permit_;
  };

  AsyncMutex();
  Awaitable<Guard> lock() const;
  std::optional<Guard> try_lock() const;
  // How many lockers are parked.
  std::size_t waiting() const { return semaphore_.waiting(); }

 private:
  Semaphore semaphore_;
};

// ---------------------------------------------------------------------------------------------------------------
// Cancellation token: shared flag with an awaitable for "raised". Copies share the state; children are raised with
// their parent (not the other way round).
class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const noexcept;
  // Completes when the token is raised; at once if it already is.
  Awaitable<void> cancelled() const;
  // A new token that is raised when this one is (and can be raised on its own).
  CancellationToken child() const;

  // Keeps a callback registered with `on_cancel`; dropping it unregisters the callback.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset() noexcept;

   private:
    friend class CancellationToken;
    Subscription(std::weak_ptr<detail::TokenState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<detail::TokenState> state_;
    std::uint64_t id_ = 0;
  };

  // Calls `wake` once when the token is raised, for a waiter that already waits on something else and only needs
  // to be woken: cheaper than racing `cancelled()`, whose losing wait has to be cancelled. A token already raised
  // calls it at once, inside this call; otherwise it runs on the thread that raises the token, outside the token's
  // lock. It may still run once just after the subscription is dropped on another thread, so it should hold what
  // it touches rather than borrow it.
  [[nodiscard]] Subscription on_cancel(std::function<void()> wake) const;

 private:
  std::shared_ptr<detail::TokenState> state_;
};

// ---------------------------------------------------------------------------------------------------------------
// Time.

// Waits until the deadline or for the duration.
Awaitable<void> sleep_until(Deadline deadline);
Awaitable<void> sleep_for(Clock::duration duration);

namespace detail {
template <typename T>
Awaitable<std::optional<T>> wrap_optional(Awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
void rethrow_if_set(const std::exception_ptr& error);
}  // namespace detail

// Races `op` against a monotonic deadline: the value, or nullopt when the deadline came first. A value the
// operation already produced is never dropped, even if the deadline passed meanwhile; an operation that is ready at
// once wins over a deadline in the past. Exceptions of `op` propagate.
template <typename T>
Awaitable<std::optional<T>> before_deadline(Awaitable<T> op, Deadline deadline) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  auto [order, op_error, value, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::wrap_optional(std::move(op)), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (!op_error) co_return std::move(value);
  if (order[0] == 1 && !timer_error) co_return std::nullopt;
  detail::rethrow_if_set(op_error);
  co_return std::nullopt;
}

// For a void operation: true when it finished before the deadline.
Awaitable<bool> before_deadline(Awaitable<void> op, Deadline deadline);

// Result of `race`: the first to finish is set; when the loser had already produced a value too, it is kept as
// well instead of being dropped.
template <typename A, typename B>
struct RaceResult {
  std::optional<A> first;
  std::optional<B> second;
};

// Races two operations, cancelling the slower one. Unlike `||`, a value the loser already produced is returned,
// not dropped. Throws when the winner failed.
template <typename A, typename B>
Awaitable<RaceResult<A, B>> race(Awaitable<A> a, Awaitable<B> b) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto [order, error_a, value_a, error_b, value_b] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::wrap_optional(std::move(a)), asio::deferred),
          asio::co_spawn(ex, detail::wrap_optional(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (order[0] == 0 && error_a && !value_b) std::rethrow_exception(error_a);
  if (order[0] == 1 && error_b && !value_a) std::rethrow_exception(error_b);
  co_return RaceResult<A, B>{std::move(value_a), std::move(value_b)};
}

// ---------------------------------------------------------------------------------------------------------------
// Tasks.

// Handle on one spawned task; `abort` cancels it (terminal cancellation), as often as one likes.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  bool finished() const;

 private:
  friend class TaskSet;
  friend TaskHandle spawn_detached(const Executor&, Awaitable<void>);
  friend TaskHandle spawn_on_this_strand(const Executor&, Awaitable<void>);
  explicit TaskHandle(std::shared_ptr<detail::TaskEntry> entry) : entry_(std::move(entry)) {}
  std::shared_ptr<detail::TaskEntry> entry_;
};

namespace detail {
// Keeps a coroutine lambda (and so its captures) alive for as long as the coroutine it returns runs.
template <typename F>
Awaitable<void> invoke_owned(F f) {
  co_await f();
}
}  // namespace detail

// The executor under any strands wrapped around `executor`: tasks spawned on it run beside the caller on the pool
// rather than one after another on the caller's strand.
Executor unstranded(Executor executor);

// A new strand of `executor`, and whether `executor` is a strand already (one made here or by asio::make_strand).
// The strand is made over the io_context's own executor type when `executor` holds one: an Executor keeps such a
// strand in place, while one over the polymorphic Executor lives on the heap, and each copy of it with another
// property (every operation's work guard, every post) is an allocation.
Executor new_strand(const Executor& executor);
bool is_strand(const Executor& executor);

// Spawns a coroutine on its own strand of `executor`. An exception escaping it is logged as one line on stderr;
// cancellation ends it quietly.
TaskHandle spawn_detached(const Executor& executor, Awaitable<void> task);
// Same for a callable returning Awaitable<void> (such as a capturing lambda), kept alive while the task runs.
template <typename F>
  requires std::is_invocable_r_v<Awaitable<void>, F&>
TaskHandle spawn_detached(const Executor& executor, F task) {
  return spawn_detached(executor, detail::invoke_owned(std::move(task)));
}

// Spawns a coroutine on the strand the caller runs on, given as `strand` (the caller's own executor): it starts at
// once, inside this call, and runs until it first suspends (or ends) before this returns, with no post in between.
// It is then a task like one of `spawn_detached`, with its own cancellation, and shares the strand with the caller.
// An executor that is not a strand gets a strand of its own, as with `spawn_detached`.
TaskHandle spawn_on_this_strand(const Executor& strand, Awaitable<void> task);
template <typename F>
  requires std::is_invocable_r_v<Awaitable<void>, F&>
TaskHandle spawn_on_this_strand(const Executor& strand, F task) {
  return spawn_on_this_strand(strand, detail::invoke_owned(std::move(task)));
}

// A set of running tasks, each on its own strand of the set's executor. Destroying the set aborts what still runs.
class TaskSet {
 public:
  explicit TaskSet(Executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  TaskHandle spawn(Awaitable<void> task);
  // A callable returning Awaitable<void> (such as a capturing lambda), kept alive while the task runs.
  template <typename F>
    requires std::is_invocable_r_v<Awaitable<void>, F&>
  TaskHandle spawn(F task) {
    return spawn(detail::invoke_owned(std::move(task)));
  }
  // Cancels every running task.
  void abort_all();
  // Completes when no task is running.
  Awaitable<void> drain() const;
  std::size_t size() const;

 private:
  std::shared_ptr<detail::TaskSetState> state_;
};

// ---------------------------------------------------------------------------------------------------------------
// Work on another executor.

namespace detail {

// What run_on hands back for a task of type T (void travels as monostate).
template <typename T>
using RunOnValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Shared by the caller's side and the task of one run_on; kept alive by whichever still needs it.
struct RunOnState {
  explicit RunOnState(Executor s) : strand(std::move(s)) {}
  Executor strand;
  // The task's own cancellation; emitted and checked on `strand` only.
  boost::asio::cancellation_signal signal;
  bool done = false;
};

// Installed on the caller's cancellation slot: passes the request on to the task, on the task's strand.
struct RunOnForward {
  std::shared_ptr<RunOnState> state;
  void operator()(boost::asio::cancellation_type_t type) const {
    boost::asio::post(state->strand, [state = state, type] {
      if (!state->done) state->signal.emit(type);
    });
  }
};

// The task as spawned. Once it has ended, cancellation no longer throws on this coroutine thread: asio 1.81's spawn
// machinery co_awaits once more after the task, outside its own try block, and a throw there would leave the
// executor's thread and end the process.
template <typename T>
Awaitable<std::optional<RunOnValue<T>>> run_on_body(Awaitable<T> task) {
  std::optional<RunOnValue<T>> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace();
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (error) std::rethrow_exception(error);
  co_return value;
}

template <typename T>
struct InitiateRunOn {
  std::shared_ptr<RunOnState> state;

  template <typename Handler>
  void operator()(Handler&& handler, Awaitable<std::optional<RunOnValue<T>>> body) const {
    namespace asio = boost::asio;
    auto slot = asio::get_associated_cancellation_slot(handler);
    Executor caller = asio::get_associated_executor(handler, unstranded(state->strand));
    Executor work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    auto complete = [state = state, work, slot, handler = std::forward<Handler>(handler)](
                        std::exception_ptr error, std::optional<RunOnValue<T>> value) mutable {
      state->done = true;
      asio::post(work, [slot, handler = std::move(handler), error, value = std::move(value)]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(error, std::move(value));
      });
      // The spawn machinery still touches the signal after this returns; the strand runs this afterwards.
      asio::post(state->strand, [state = state] {});
    };
    // Installed first: once spawned, the task may end and clear the slot on another thread.
    if (slot.is_connected()) slot.template emplace<RunOnForward>(RunOnForward{state});
    auto strand = state->strand;
    asio::co_spawn(strand, std::move(body), asio::bind_cancellation_slot(state->signal.slot(), std::move(complete)));
  }
};

}  // namespace detail

// Runs `task` on a strand of its own made from `executor` (a thread pool, another io_context, ...) and resumes the
// caller on the caller's executor with the task's value or exception.
//
// Prefer this to `co_await co_spawn(executor, task, use_awaitable)`: in asio 1.81 cancelling a coroutine that waits
// that way can throw on the other executor's thread (ending the process) or touch the freed cancellation signal.
// Here the task has a signal of its own. When the caller is cancelled, the request is passed on to the task, and
// the caller still waits until the task has ended; then it gets the task's outcome: the task's operation_aborted
// when the task gave up, its value when it finished anyway (a blocking call cannot be interrupted). So whatever
// the task borrows from the caller outlives it, and nothing the task made is lost unseen. A coroutine cancelled
// before it gets here throws operation_aborted, as asio's own operations do, and the task never runs.
template <typename T>
Awaitable<T> run_on(Executor executor, Awaitable<T> task) {
  namespace asio = boost::asio;
  using Value = detail::RunOnValue<T>;
  auto state = std::make_shared<detail::RunOnState>(new_strand(executor));
  auto body = detail::run_on_body<T>(std::move(task));
  detail::InitiateRunOn<T> initiate{state};
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Value>)>(
      std::move(initiate), asio::use_awaitable, std::move(body));
  std::optional<Value> value = co_await std::move(op);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// ---------------------------------------------------------------------------------------------------------------
// Watch cell: one current value with a version that every change bumps; readers wait for a newer version.
template <typename T>
struct Versioned {
  T value;
  std::uint64_t version;
};

template <typename T>
class WatchCell {
 public:
  explicit WatchCell(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}

  // Replaces the value, bumps the version and wakes the waiters.
  void set(T value) const {
    update([&](T& current) { current = std::move(value); });
  }
  // Changes the value in place (under the cell's lock), bumps the version and wakes the waiters.
  template <typename F>
  void update(F&& change) const {
    std::lock_guard lock(state_->mutex);
    std::forward<F>(change)(state_->value);
    ++state_->version;
    state_->waiters.wake_all();
  }
  T get() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  Versioned<T> snapshot() const {
    std::lock_guard lock(state_->mutex);
    return {state_->value, state_->version};
  }
  // Waits for a version other than `seen` and returns the latest value. A change not yet seen is reported even
  // after close; with none, a closed cell fails with Closed.
  Awaitable<std::expected<Versioned<T>, AsyncError>> changed(std::uint64_t seen) const {
    State* state = state_.get();
    auto ready = [state, seen] { return state->version != seen || state->closed; };
    bool now = false;
    {
      std::lock_guard lock(state->mutex);
      now = ready();
    }
    if (!now) co_await detail::park(state_, state->waiters, std::make_shared<detail::WaitNode>(), ready);
    co_return read(seen);
  }
  // Wakes the waiters; later waits with nothing new fail with Closed. The value stays readable.
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->waiters.wake_all();
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

 private:
  struct State : detail::WaitState {
    explicit State(T initial) : value(std::move(initial)) {}
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    detail::WaitList waiters;
  };

  std::expected<Versioned<T>, AsyncError> read(std::uint64_t seen) const {
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen) return Versioned<T>{state_->value, state_->version};
    return std::unexpected(AsyncError::Closed);
  }

  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------------------------
// One-shot channel: one value from a sender to a receiver, usable from coroutines and from plain threads.
template <typename T>
class OneShotSender;
template <typename T>
class OneShotReceiver;

namespace detail {
template <typename T>
struct OneShotState : WaitState {
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
  std::condition_variable changed;

  bool ready() const { return value.has_value() || sender_gone || (sent && !value); }
};
}  // namespace detail

template <typename T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  // Delivers the value; false when the receiver is gone (the value is dropped) or a value was already sent.
  bool send(T value) { return deliver(std::move(value), false); }
  // As `send`, but a receiver whose executor may run here and now goes on inside this call, as with
  // `Notify::notify_all_here`: only for a caller that holds no lock and can let the receiver run inside this call.
  bool send_here(T value) { return deliver(std::move(value), true); }
  // Whether the receiver is gone, so that a reply would be wasted.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  bool deliver(T value, bool here) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::vector<std::unique_ptr<detail::ParkedHandler>> woken;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_gone || state->sent) {
        state->sender_gone = true;
        return false;
      }
      state->value.emplace(std::move(value));
      state->sent = true;
      state->sender_gone = true;
      if (here) {
        woken = state->waiters.take_all();
      } else {
        state->waiters.wake_all();
      }
      state->changed.notify_all();
    }
    if (!woken.empty()) detail::resume_here(std::move(woken));
    return true;
  }
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.wake_all();
    state->changed.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  // Waits for the value: Closed when the sender went away without sending (or the value was already taken),
  // TimedOut when the deadline passed first. A value that arrives just as the deadline passes is still
  // delivered; after a time-out the value can still be received later.
  Awaitable<std::expected<T, OneShotError>> receive(std::optional<Deadline> deadline = std::nullopt) {
    if (!state_) co_return std::unexpected(OneShotError::Closed);
    auto* state = state_.get();
    if (!is_ready(*state)) {
      auto ready = [state] { return state->ready(); };
      auto wait = detail::park(state_, state->waiters, std::make_shared<detail::WaitNode>(), ready);
      if (deadline) {
        bool done = co_await before_deadline(std::move(wait), *deadline);
        if (!done && !is_ready(*state)) co_return std::unexpected(OneShotError::TimedOut);
      } else {
        co_await std::move(wait);
      }
      // Leave the value in place for a later receive when this coroutine is being stopped.
      if (detail::stop_requested(co_await boost::asio::this_coro::cancellation_state)) detail::throw_cancelled();
    }
    co_return take(*state);
  }

  // Blocking wait for plain threads (never on a runtime thread): the value, Closed, or TimedOut at the deadline.
  std::expected<T, OneShotError> wait_blocking(std::optional<Deadline> deadline = std::nullopt) {
    if (!state_) return std::unexpected(OneShotError::Closed);
    std::unique_lock lock(state_->mutex);
    auto ready = [this] { return state_->ready(); };
    if (deadline) {
      if (!state_->changed.wait_until(lock, *deadline, ready)) return std::unexpected(OneShotError::TimedOut);
    } else {
      state_->changed.wait(lock, ready);
    }
    return take_locked(*state_);
  }

 private:
  template <typename U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  static bool is_ready(detail::OneShotState<T>& state) {
    std::lock_guard lock(state.mutex);
    return state.ready();
  }
  static std::expected<T, OneShotError> take(detail::OneShotState<T>& state) {
    std::lock_guard lock(state.mutex);
    return take_locked(state);
  }
  static std::expected<T, OneShotError> take_locked(detail::OneShotState<T>& state) {
    if (!state.value) return std::unexpected(OneShotError::Closed);
    std::expected<T, OneShotError> out(std::move(*state.value));
    state.value.reset();
    return out;
  }
  void drop() {
    if (!state_) return;
    auto state = std::move(state_);
    std::optional<T> unread;
    std::lock_guard lock(state->mutex);
    state->receiver_gone = true;
    unread.swap(state->value);
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------------------------
// Bounded multi-producer, multi-consumer queue. After `close`, senders fail with Closed and receivers get the
// items still queued, then Closed.
template <typename T>
class Queue {
 public:
  // Room for `capacity` items (at least one).
  explicit Queue(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

  // Queues the item without waiting: Full or Closed otherwise, and then `item` is left untouched.
  std::expected<void, AsyncError> try_send(T&& item) const {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return std::unexpected(AsyncError::Closed);
    if (!state_->senders.empty() || state_->items.size() >= state_->capacity) {
      return std::unexpected(AsyncError::Full);
    }
    state_->push(std::move(item));
    return {};
  }
  // Queues the item, waiting for room; Closed when the queue is (or gets) closed before there is room.
  Awaitable<std::expected<void, AsyncError>> send(T item) const {
    State* state = state_.get();
    auto node = std::make_shared<detail::ValueNode<T>>();
    {
      std::lock_guard lock(state->mutex);
      if (state->closed) co_return std::unexpected(AsyncError::Closed);
      if (state->senders.empty() && state->items.size() < state->capacity) {
        state->push(std::move(item));
        co_return std::expected<void, AsyncError>{};
      }
      node->value.emplace(std::move(item));
    }
    // Receivers may have made room since the check above; otherwise parked senders are admitted in order as
    // receivers take items (or failed by close).
    auto* raw = node.get();
    auto ready = [state, raw] {
      if (state->closed) {
        raw->closed = true;
        raw->value.reset();
        return true;
      }
      if (!state->senders.empty() || state->items.size() >= state->capacity) return false;
      state->push(std::move(*raw->value));
      raw->value.reset();
      return true;
    };
    co_await detail::park(state_, state->senders, node, ready);
    if (node->closed) co_return std::unexpected(AsyncError::Closed);
    co_return std::expected<void, AsyncError>{};
  }
  // Takes the oldest item, waiting for one; Closed once the queue is closed and empty.
  Awaitable<std::expected<T, AsyncError>> receive() const {
    State* state = state_.get();
    {
      std::lock_guard lock(state->mutex);
      if (auto item = state->pop()) co_return std::move(*item);
      if (state->closed) co_return std::unexpected(AsyncError::Closed);
    }
    auto node = std::make_shared<detail::ValueNode<T>>();
    auto* raw = node.get();
    auto ready = [state, raw] {
      if (auto item = state->pop()) {
        raw->value.emplace(std::move(*item));
        return true;
      }
      raw->closed = state->closed;
      return state->closed;
    };
    co_await detail::park(state_, state->receivers, node, ready);
    if (node->value && detail::stop_requested(co_await boost::asio::this_coro::cancellation_state)) {
      // Handed over while this coroutine was being stopped: put it back so that it is not lost.
      state->give_back(std::move(*node->value));
      detail::throw_cancelled();
    }
    if (!node->value) co_return std::unexpected(AsyncError::Closed);
    co_return std::move(*node->value);
  }
  // The oldest item, if any.
  std::optional<T> try_receive() const {
    std::lock_guard lock(state_->mutex);
    return state_->pop();
  }
  void close() const {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto* node = state_->senders.front(); node; node = state_->senders.front()) {
      auto* sender = static_cast<detail::ValueNode<T>*>(node);
      sender->closed = true;
      sender->value.reset();
      state_->senders.wake_front();
    }
    for (auto* node = state_->receivers.front(); node; node = state_->receivers.front()) {
      static_cast<detail::ValueNode<T>*>(node)->closed = true;
      state_->receivers.wake_front();
    }
  }
  // Drops every queued item (the receiving side going away).
  void clear() const {
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    dropped.swap(state_->items);
    while (!state_->senders.empty() && state_->items.size() < state_->capacity) state_->admit_sender();
  }
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  struct State : detail::WaitState {
    explicit State(std::size_t cap) : capacity(cap) {}
    std::size_t capacity;
    std::deque<T> items;
    bool closed = false;
    detail::WaitList senders;
    detail::WaitList receivers;

    // Hands the item to the first parked receiver, or queues it.
    void push(T&& item) {
      if (auto* node = receivers.front()) {
        static_cast<detail::ValueNode<T>*>(node)->value.emplace(std::move(item));
        receivers.wake_front();
      } else {
        items.push_back(std::move(item));
      }
    }
    // Like push, but to the front: the item was already first in line.
    void give_back(T&& item) {
      std::lock_guard lock(mutex);
      if (auto* node = receivers.front()) {
        static_cast<detail::ValueNode<T>*>(node)->value.emplace(std::move(item));
        receivers.wake_front();
      } else {
        items.push_front(std::move(item));
      }
    }
    void admit_sender() {
      auto* sender = static_cast<detail::ValueNode<T>*>(senders.front());
      items.push_back(std::move(*sender->value));
      sender->value.reset();
      senders.wake_front();
    }
    std::optional<T> pop() {
      if (items.empty()) return std::nullopt;
      std::optional<T> item(std::move(items.front()));
      items.pop_front();
      if (!senders.empty()) admit_sender();
      return item;
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace base

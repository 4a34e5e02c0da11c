// The GUI thread: one FIFO of posted work, and one-shot calls that hand a closure to it and wait for the answer.
//
// Every GTK, GDK, WebKit and X11 call runs on the main thread. Code on other threads reaches it only through
// `MainThread::post` (fire and forget) or `on_main` / `on_main_blocking` (one answer back). A posted closure must
// carry labels and generations, never widget pointers: it looks its target up again when it runs and drops itself
// (returning `std::unexpected(MainError::Dropped)`) when the target is gone or stale.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <base/async.hpp>

namespace app_framework {

// One unit of posted work. Move-only, so closures may own reply channels.
using Job = std::move_only_function<void()>;

// Why a main-thread call gave no value.
enum class MainError {
  LoopGone,  // the event loop has ended (or was never running); nothing ran
  Dropped,   // the closure dropped itself, or was discarded unrun
  TimedOut,  // no answer within the limit; the closure, if it still runs, sees its cancel flag raised
};
std::string_view to_string(MainError error) noexcept;

template <typename T>
using MainResult = std::expected<T, MainError>;

// Raised when the caller stopped waiting (time-out), so a late closure can skip its work.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  bool cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }
  void cancel() const noexcept { flag_->store(true, std::memory_order_release); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The main thread as controller code sees it. The GTK adapter drains a `MainQueue` from the GLib loop; the test
// fake drains the same queue when the test says so.
class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `job` behind all earlier posted work (window operations, web-view jobs, emits). False once the loop
  // has ended; the job is then destroyed unrun.
  virtual bool post(Job job) = 0;
  // Like `post`, but the job runs only when the loop is idle (after pending redraws and input).
  virtual bool post_idle(Job job) = 0;
  // Whether the calling thread is the main thread.
  virtual bool is_main_thread() const = 0;
  // Whether the loop has ended, so posting fails.
  virtual bool loop_ended() const = 0;
};

// The FIFO of posted work, shared by the GTK adapter and the fake. Thread-safe.
class MainQueue {
 public:
  // `wake` is called (outside the lock) whenever a push makes the queue non-empty, so the owner can schedule a
  // drain.
  explicit MainQueue(std::function<void()> wake = {});
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  // False once closed; the job is then destroyed unrun (outside the lock).
  bool push(Job job);
  // Runs at most `max_jobs` queued jobs in FIFO order on the calling thread; returns how many ran. Jobs queued
  // by the jobs themselves wait for the next call. An exception escaping a job is reported on stderr.
  std::size_t run_some(std::size_t max_jobs);
  // Refuses further pushes and destroys the jobs still queued, unrun (their reply channels close).
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

namespace detail {

[[noreturn]] void fail_on_main_thread(std::string_view what);

template <typename T>
struct IsMainResult : std::false_type {
  using value_type = T;
};
template <typename T>
struct IsMainResult<std::expected<T, MainError>> : std::true_type {
  using value_type = T;
};

template <typename F>
decltype(auto) call_with_flag(F& fn, const CancelFlag& flag) {
  if constexpr (std::is_invocable_v<F&, const CancelFlag&>) {
    return fn(flag);
  } else {
    return fn();
  }
}

template <typename F>
using RawResult = std::decay_t<decltype(call_with_flag(std::declval<F&>(), std::declval<const CancelFlag&>()))>;

// The value type an on_main closure produces: its plain result, or T of a returned MainResult<T>.
template <typename F>
using MainValue = typename IsMainResult<RawResult<F>>::value_type;

// Posts the closure; the receiver gets its result. Returns nullopt when the loop has ended.
template <typename F>
std::optional<base::OneShotReceiver<MainResult<MainValue<F>>>> post_call(MainThread& main, F fn,
                                                                         const CancelFlag& flag) {
  using R = MainValue<F>;
  auto [tx, rx] = base::make_oneshot<MainResult<R>>();
  Job job = [fn = std::move(fn), tx = std::move(tx), flag]() mutable {
    if constexpr (IsMainResult<RawResult<F>>::value) {
      tx.send(call_with_flag(fn, flag));
    } else if constexpr (std::is_void_v<R>) {
      call_with_flag(fn, flag);
      tx.send(MainResult<void>{});
    } else {
      tx.send(MainResult<R>(call_with_flag(fn, flag)));
    }
  };
  if (!main.post(std::move(job))) return std::nullopt;
  return std::move(rx);
}

template <typename T>
MainResult<T> settle(std::expected<MainResult<T>, base::OneShotError> got, MainThread& main,
                     const CancelFlag& flag) {
  if (got) return std::move(*got);
  if (got.error() == base::OneShotError::TimedOut) {
    flag.cancel();
    return std::unexpected(MainError::TimedOut);
  }
  // The job was destroyed unrun: by the loop's end, or because it dropped its reply.
  return std::unexpected(main.loop_ended() ? MainError::LoopGone : MainError::Dropped);
}

}  // namespace detail

// Runs `fn` on the main thread and waits (as a coroutine) for its answer. `fn` is called as fn(const CancelFlag&)
// or fn(); it returns a value, void, or a MainResult<T> (return std::unexpected(MainError::Dropped) to drop
// itself). Calling this on the main thread is a programming error (it would wait for itself) and aborts.
template <typename F>
base::Awaitable<MainResult<detail::MainValue<F>>> on_main(MainThread& main, F fn,
                                                           std::optional<base::Clock::duration> limit = {}) {
  if (main.is_main_thread()) detail::fail_on_main_thread("on_main");
  CancelFlag flag;
  auto rx = detail::post_call(main, std::move(fn), flag);
  if (!rx) co_return std::unexpected(MainError::LoopGone);
  std::optional<base::Deadline> deadline;
  if (limit) deadline = base::Clock::now() + *limit;
  auto got = co_await rx->receive(deadline);
  co_return detail::settle(std::move(got), main, flag);
}

// The same for plain threads (never a runtime thread, never the main thread): blocks until the answer.
template <typename F>
MainResult<detail::MainValue<F>> on_main_blocking(MainThread& main, F fn,
                                                  std::optional<base::Clock::duration> limit = {}) {
  if (main.is_main_thread()) detail::fail_on_main_thread("on_main_blocking");
  CancelFlag flag;
  auto rx = detail::post_call(main, std::move(fn), flag);
  if (!rx) return std::unexpected(MainError::LoopGone);
  std::optional<base::Deadline> deadline;
  if (limit) deadline = base::Clock::now() + *limit;
  return detail::settle(rx->wait_blocking(deadline), main, flag);
}

}  // namespace app_framework

// The asynchronous runtime: one io_context run by max(4, cores) threads for coroutines, and a growable pool of
// plain threads for blocking calls (files, credential store, child waits). The main thread never waits on either.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <base/async.hpp>

namespace app_framework {

// A blocking job that ended by throwing: the exception's text.
struct JoinError {
  std::string message;
};

namespace detail {
struct BlockingPoolState;
std::string exception_text(const std::exception_ptr& error);
}  // namespace detail

// Plain worker threads started on demand (up to a cap) and retired after a while idle. Jobs start in FIFO order.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 256);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Stops taking jobs and joins the workers after the queued jobs have run.
  ~BlockingPool();

  // False after shutdown began (the job is dropped).
  bool submit(std::move_only_function<void()> job);
  void shutdown();

 private:
  std::shared_ptr<detail::BlockingPoolState> state_;
};

class Runtime {
 public:
  // `threads` 0 means max(4, hardware threads).
  explicit Runtime(std::size_t threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  base::Executor executor() const;

  // A detached coroutine on its own strand; an escaping exception is logged, cancellation ends it quietly.
  base::TaskHandle spawn(base::Awaitable<void> task) const { return base::spawn_detached(executor(), std::move(task)); }
  template <typename F>
    requires std::is_invocable_r_v<base::Awaitable<void>, F&>
  base::TaskHandle spawn(F task) const {
    return base::spawn_detached(executor(), std::move(task));
  }

  // Runs `fn` on the blocking pool; nobody waits for it. An exception escaping it is logged.
  bool spawn_blocking_detached(std::move_only_function<void()> fn) const;

  // Runs `fn` on the blocking pool and completes with its result, or with the text of the exception it threw.
  template <typename F>
  base::Awaitable<std::expected<std::invoke_result_t<F&>, JoinError>> spawn_blocking(F fn) const {
    using R = std::invoke_result_t<F&>;
    auto [tx, rx] = base::make_oneshot<std::expected<R, JoinError>>();
    bool queued = blocking_->submit([fn = std::move(fn), tx = std::move(tx)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          tx.send(std::expected<R, JoinError>{});
        } else {
          tx.send(std::expected<R, JoinError>(fn()));
        }
      } catch (...) {
        tx.send(std::unexpected(JoinError{detail::exception_text(std::current_exception())}));
      }
    });
    if (!queued) co_return std::unexpected(JoinError{"the blocking pool has shut down"});
    std::expected<std::expected<R, JoinError>, base::OneShotError> got = co_await rx.receive();
    std::expected<R, JoinError> result = got ? std::move(*got)
                                             : std::expected<R, JoinError>(std::unexpect,
                                                                            JoinError{"the blocking job ended without a result"});
    co_return result;
  }

  // Runs a coroutine to completion from a plain thread (not a runtime thread, not the main thread). Exceptions of
  // the coroutine are rethrown here.
  template <typename T>
  T block_on(base::Awaitable<T> task) const {
    check_block_on_thread();
    auto [tx, rx] = base::make_oneshot<std::expected<Boxed<T>, std::exception_ptr>>();
    spawn([task = std::move(task), tx = std::move(tx)]() mutable -> base::Awaitable<void> {
      try {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          tx.send(Boxed<T>{});
        } else {
          T value = co_await std::move(task);
          Boxed<T> boxed{std::move(value)};
          tx.send(std::move(boxed));
        }
      } catch (...) {
        tx.send(std::unexpected(std::current_exception()));
      }
    });
    auto got = rx.wait_blocking();
    if (!got) throw std::runtime_error("block_on: the task was dropped");
    if (!*got) std::rethrow_exception(got->error());
    if constexpr (!std::is_void_v<T>) return std::move((*got)->value);
  }

  // Whether the calling thread is one of the runtime's threads.
  static bool on_runtime_thread() noexcept;

  // Stops the io_context and the blocking pool and joins their threads.
  void shutdown();

 private:
  template <typename T>
  struct Boxed {
    T value;
  };
  void check_block_on_thread() const;

  struct Core;
  std::unique_ptr<Core> core_;
  std::unique_ptr<BlockingPool> blocking_;
};

template <>
struct Runtime::Boxed<void> {};

}  // namespace app_framework

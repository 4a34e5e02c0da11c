/*
 * Drives base::run_on from coroutines that live on a strand of a three-thread io_context and hand
 * work to a two-thread pool, checking where code runs, how values and exceptions come back, and
 * what cancelling the caller does. Each test spawns its callers with use_future and blocks the
 * test thread in bounded_get, so coroutines may refer to the test's locals until then. The
 * cancellation tests bind a signal's slot at the spawn and emit from the caller's strand, because
 * signal and slot have no locking of their own.
 */
#include "base/async.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using base::Awaitable;

// Calls a blocking function as a coroutine body, as the node's blocking helpers do.
template <class F>
Awaitable<std::invoke_result_t<F&>> call(F f) {
  // The callable is a by-value parameter, so it lives in the coroutine frame until the call ends.
  // Nothing runs until the result is awaited.
  co_return f();
}

// A runtime of three threads and a separate pool of two, like the program's runtime and its blocking pool.
class RunOnTest : public ::testing::Test {
 protected:
  // Threads start in the body, when all members exist; work_ already keeps run() from returning
  // for lack of work.
  RunOnTest() {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The pool is joined first, while the io_context threads still run and can take what its tasks
  // post back. The threads must be joined before the vector goes, or std::thread would terminate
  // the process.
  ~RunOnTest() override {
    pool_.join();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Each call makes a new strand, so a test that needs the same one twice keeps a copy.
  base::Executor strand() { return asio::make_strand(io_); }
  base::Executor pool() { return pool_.get_executor(); }

  template <class T>
  static T bounded_get(std::future<T>& future) {
    // Aborts on a hang, because returning would destroy locals that the stuck coroutine still
    // refers to.
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish";
      std::abort();
    }
    return future.get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  asio::thread_pool pool_{2};
};

TEST_F(RunOnTest, RunsTheTaskThereAndResumesTheCallerOnItsOwnExecutor) {
  auto caller = strand();
  auto run = [this, caller]() -> Awaitable<std::string> {
    auto where = [pool = pool_.get_executor()] { return pool.running_in_this_thread(); };
    auto on_pool = base::run_on(pool(), call(std::move(where)));
    const bool ran_on_pool = co_await std::move(on_pool);
    // target() gives null unless the executor holds exactly this strand type, which then reads as
    // "lost" instead of crashing.
    auto* home = caller.target<asio::strand<asio::io_context::executor_type>>();
    const bool back_home = home && home->running_in_this_thread();

    auto failing = [] () -> int { throw std::runtime_error("broken file"); };
    auto fails = base::run_on(pool(), call(std::move(failing)));
    std::string failure;
    try {
      co_await std::move(fails);
    } catch (const std::runtime_error& error) {
      failure = error.what();
    }
    auto nothing = [] {};
    auto void_task = base::run_on(pool(), call(std::move(nothing)));
    co_await std::move(void_task);
    co_return std::string(ran_on_pool ? "pool" : "elsewhere") + "," + (back_home ? "home" : "lost") + "," + failure;
  };
  auto future = asio::co_spawn(caller, std::move(run), asio::use_future);
  EXPECT_EQ(bounded_get(future), "pool,home,broken file");
}

// Blocking work cannot be interrupted: the cancelled caller waits for it (so what it lent the work stays valid),
// gets the value it made, and is stopped at its next wait.
TEST_F(RunOnTest, ACallerCancelledDuringBlockingWorkWaitsForItAndThenStops) {
  auto caller = strand();
  std::promise<void> started;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> work_done{false};
  // No length is -1, so the final comparison fails if the value never arrived.
  std::atomic<int> got{-1};
  std::atomic<bool> resumed_before_work_done{false};
  std::string lent = "a string the work reads through a reference, long enough to live on the heap";

  auto run = [&]() -> Awaitable<std::string> {
    auto work = [&] {
      started.set_value();
      gate.wait();
      work_done = true;
      return static_cast<int>(lent.size());
    };
    auto op = base::run_on(pool(), call(std::move(work)));
    got = co_await std::move(op);
    resumed_before_work_done = !work_done;
    try {
      // One hour is far beyond the 30 seconds of bounded_get, so only cancellation can end this
      // wait in time.
      co_await base::sleep_for(1h);
    } catch (const boost::system::system_error& error) {
      co_return error.code() == asio::error::operation_aborted ? "stopped" : error.what();
    }
    co_return "not stopped";
  };
  asio::cancellation_signal signal;
  auto future = asio::co_spawn(caller, std::move(run), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  started.get_future().wait();
  std::promise<void> emitted;
  asio::post(caller, [&] {
    signal.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  // Fixes the order: work started, caller cancelled, work released. Releasing earlier could let
  // the work finish before the cancellation.
  emitted.get_future().wait();
  release.set_value();
  EXPECT_EQ(bounded_get(future), "stopped");
  EXPECT_EQ(got, static_cast<int>(lent.size()));
  EXPECT_FALSE(resumed_before_work_done);
}

// A task that waits itself is told to stop, and the caller gets its operation_aborted.
TEST_F(RunOnTest, CancellationOfTheCallerReachesAnAsynchronousTask) {
  auto caller = strand();
  std::promise<void> waiting;
  std::atomic<bool> task_saw_abort{false};
  auto task = [&]() -> Awaitable<int> {
    // Set just before the timer is armed, so the cancellation may land on either side of that;
    // operation_aborted is expected both ways.
    waiting.set_value();
    try {
      co_await base::sleep_for(1h);
    } catch (const boost::system::system_error& error) {
      task_saw_abort = error.code() == asio::error::operation_aborted;
      // Rethrowing carries the abort out of the task, so that the caller's own catch can see it.
      throw;
    }
    co_return 1;
  };
  auto run = [&]() -> Awaitable<std::string> {
    auto op = base::run_on(pool(), task());
    try {
      co_await std::move(op);
    } catch (const boost::system::system_error& error) {
      co_return error.code() == asio::error::operation_aborted ? "aborted" : error.what();
    }
    co_return "finished";
  };
  asio::cancellation_signal signal;
  auto future = asio::co_spawn(caller, std::move(run), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  waiting.get_future().wait();
  asio::post(caller, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(bounded_get(future), "aborted");
  EXPECT_TRUE(task_saw_abort);
}

TEST_F(RunOnTest, ACallerAlreadyCancelledNeverStartsTheTask) {
  std::atomic<bool> ran{false};
  auto run = [&]() -> Awaitable<std::string> {
    try {
      // The abort is swallowed here but the coroutine stays cancelled, so the next co_await must
      // throw before the work runs.
      co_await base::sleep_for(1h);
    } catch (const boost::system::system_error&) {
    }
    auto work = [&] { ran = true; };
    auto op = base::run_on(pool(), call(std::move(work)));
    try {
      co_await std::move(op);
    } catch (const boost::system::system_error& error) {
      co_return error.code() == asio::error::operation_aborted ? "aborted" : error.what();
    }
    co_return "ran";
  };
  auto caller = strand();
  asio::cancellation_signal signal;
  auto future = asio::co_spawn(caller, std::move(run), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The first wait is parked once the timer is armed; emitting before that would only fail the first wait earlier.
  asio::post(caller, [&] { signal.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(bounded_get(future), "aborted");
  EXPECT_FALSE(ran);
}

// Races the work against short timers and cancels callers at every moment of their wait: before the task starts,
// while it runs, just as it ends. Nothing may end the process or touch freed memory, and every caller ends.
TEST_F(RunOnTest, CancellationAtAnyMomentIsSafe) {
  constexpr int kCallers = 400;
  std::atomic<int> ended{0};
  std::vector<std::future<void>> futures;
  // A fixed seed repeats the same durations on each run; the thread interleaving still varies.
  std::minstd_rand random(7);
  for (int i = 0; i < kCallers; ++i) {
    const auto spin = std::chrono::microseconds(random() % 200);
    const auto deadline = std::chrono::microseconds(random() % 200);
    // spin and deadline are copied because they die with the loop iteration, while the coroutine
    // runs on.
    auto run = [&, spin, deadline]() -> Awaitable<void> {
      auto work = [spin] {
        const auto until = std::chrono::steady_clock::now() + spin;
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return 1;
      };
      auto blocking = base::run_on(pool(), call(std::move(work)));
      auto timer = base::sleep_for(deadline);
      // The first side to succeed cancels the other, and the await ends when both have. With spin
      // 150 and deadline 50, work that starts at once is cancelled near 50 microseconds but holds
      // the caller until about 150.
      auto either = std::move(blocking) || std::move(timer);
      try {
        co_await std::move(either);
      } catch (const boost::system::system_error&) {
      }
      ++ended;
    };
    futures.push_back(asio::co_spawn(strand(), std::move(run), asio::use_future));
  }
  for (auto& future : futures) bounded_get(future);
  EXPECT_EQ(ended, kCallers);
}

}  // namespace

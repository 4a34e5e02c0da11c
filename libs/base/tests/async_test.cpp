#include "base/async.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using base::Awaitable;

// A real runtime: one io_context run by four threads.
class AsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  base::Executor strand() { return asio::make_strand(io_); }

  // Runs a coroutine on its own strand and waits for its result (bounded, so a hang fails instead of blocking).
  template <typename T>
  T run(Awaitable<T> op) {
    auto future = asio::co_spawn(strand(), std::move(op), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      std::abort();
    }
    return future.get();
  }

  // Starts a coroutine (lambda) on its own strand; the future reports its end.
  template <typename F>
  std::future<void> start(F f) {
    return asio::co_spawn(strand(), std::move(f), asio::use_future);
  }
  std::future<void> start(Awaitable<void> op) { return asio::co_spawn(strand(), std::move(op), asio::use_future); }

  static void await_ready(std::future<void>& f) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    f.get();
  }

  // Polls a condition from a plain thread (used only to order steps, never to measure time).
  template <typename F>
  static void eventually(F condition) {
    auto until = base::Clock::now() + 30s;
    while (!condition()) {
      ASSERT_LT(base::Clock::now(), until) << "condition never became true";
      std::this_thread::sleep_for(1ms);
    }
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

base::Deadline in(base::Clock::duration d) { return base::Clock::now() + d; }


// --- Notify --------------------------------------------------------------------------------------------------

TEST_F(AsyncTest, NotifyWakesEveryCurrentWaiterAndNotLaterOnes) {
  base::Notify notify;
  std::atomic<int> registered{0};
  std::atomic<int> woken{0};
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.push_back(start([&]() -> Awaitable<void> {
      auto w = notify.prepare();
      ++registered;
      co_await w.wait();
      ++woken;
    }));
  }
  eventually([&] { return registered == 8; });
  auto late = notify.prepare();
  EXPECT_FALSE(late.notified());
  notify.notify_all();
  for (auto& w : waiters) await_ready(w);
  EXPECT_EQ(woken, 8);
  EXPECT_TRUE(late.notified());
  // A waiter prepared after the notification waits for the next one.
  auto after = notify.prepare();
  EXPECT_FALSE(after.notified());
  EXPECT_FALSE(run(base::before_deadline(after.wait(), in(5ms))));
}

// A notification and a one-shot value sent "here" resume a waiter that may run on the sender's thread inside the
// call; sent queued, or to a waiter whose context is run elsewhere, they resume it afterwards.
TEST(WakeHere, RunsAWaiterThatCanRunHereInsideTheCall) {
  struct Case {
    bool oneshot;
    bool here;
    bool waiter_elsewhere;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false, true, false, {"waiting", "notify", "woken", "returned"}},
      {false, false, false, {"waiting", "notify", "returned", "woken"}},
      {false, true, true, {"waiting", "notify", "returned", "woken"}},
      {true, true, false, {"waiting", "notify", "woken 7", "returned"}},
      {true, false, false, {"waiting", "notify", "returned", "woken 7"}},
      {true, true, true, {"waiting", "notify", "returned", "woken 7"}},
  };
  for (const auto& c : cases) {
    asio::io_context io(1);
    asio::io_context other(1);
    base::Notify notify;
    auto [sender, receiver] = base::make_oneshot<int>();
    std::mutex mutex;
    std::vector<std::string> steps;
    const auto step = [&](std::string text) {
      std::lock_guard lock(mutex);
      steps.push_back(std::move(text));
    };
    auto& waiter_context = c.waiter_elsewhere ? other : io;
    auto waiter = asio::co_spawn(
        asio::make_strand(waiter_context),
        [&]() -> Awaitable<void> {
          if (c.oneshot) {
            step("waiting");
            auto value = co_await receiver.receive();
            step("woken " + (value ? std::to_string(*value) : std::string("closed")));
            co_return;
          }
          auto w = notify.prepare();
          step("waiting");
          co_await w.wait();
          step("woken");
        },
        asio::use_future);
    // The waiter elsewhere parks first; whatever else its context has runs after the notifier's step.
    const auto parked = [&] {
      std::lock_guard lock(mutex);
      return !steps.empty();
    };
    while (c.waiter_elsewhere && !parked()) other.run_one();
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> Awaitable<void> {
          step("notify");
          if (c.oneshot) {
            EXPECT_TRUE(c.here ? sender.send_here(7) : sender.send(7));
          } else if (c.here) {
            notify.notify_all_here();
          } else {
            notify.notify_all();
          }
          step("returned");
          co_return;
        },
        asio::detached);
    io.run();
    other.restart();
    other.run();
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(steps, c.expected) << "one-shot " << c.oneshot << ", here " << c.here << ", waiter elsewhere "
                                 << c.waiter_elsewhere;
  }
}

// The condition/prepare pattern must not lose a wake-up however the threads interleave: a ping-pong where each side
// sets a shared counter and notifies, the other waits for it with prepare-then-check.
TEST_F(AsyncTest, NotifyPrepareBeforeCheckLosesNoWakeup) {
  base::Notify notify;
  std::atomic<int> turn{0};
  constexpr int rounds = 2000;
  auto player = [&](int me) -> Awaitable<void> {
    for (int i = me; i < rounds; i += 2) {
      for (;;) {
        auto w = notify.prepare();
        if (turn.load() == i) break;
        co_await w.wait();
      }
      turn.store(i + 1);
      notify.notify_all();
    }
  };
  auto a = start(player(0));
  auto b = start(player(1));
  await_ready(a);
  await_ready(b);
  EXPECT_EQ(turn.load(), rounds);
}

// --- AsyncMutex ----------------------------------------------------------------------------------------------

TEST_F(AsyncTest, MutexServesWaitersFirstComeFirstServed) {
  base::AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> lockers;
  for (int i = 0; i < 6; ++i) {
    lockers.push_back(start([&, i]() -> Awaitable<void> {
      auto guard = co_await mutex.lock();
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    }));
    // Queue them one after the other so that the arrival order is known.
    eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); });
  }
  held->unlock();
  // The lock went straight to the first waiter: nobody can barge in.
  for (auto& l : lockers) await_ready(l);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST_F(AsyncTest, MutexExcludesAcrossThreads) {
  base::AsyncMutex mutex;
  int counter = 0;  // deliberately unsynchronised: the mutex is the only guard
  std::atomic<bool> inside{false};
  std::atomic<bool> overlap{false};
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 8; ++w) {
    workers.push_back(start([&]() -> Awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await mutex.lock();
        if (inside.exchange(true)) overlap = true;
        int seen = counter;
        if (i % 7 == 0) co_await base::sleep_for(0ms);
        counter = seen + 1;
        inside = false;
      }
    }));
  }
  for (auto& w : workers) await_ready(w);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 8 * 200);
}

// --- Semaphore -----------------------------------------------------------------------------------------------

TEST_F(AsyncTest, SemaphoreCountsPermitsAndGivesThemBackOnDestruction) {
  base::Semaphore pool(2);
  EXPECT_EQ(pool.available(), 2u);
  auto a = pool.try_acquire();
  auto b = pool.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool.try_acquire());  // at the limit: "overloaded" callers get nothing
  EXPECT_EQ(pool.available(), 0u);
  a.reset();
  EXPECT_EQ(pool.available(), 1u);
  base::Permit moved = std::move(*b);
  b.reset();
  EXPECT_EQ(pool.available(), 1u);  // moving does not release
  moved.release();
  moved.release();  // idempotent
  EXPECT_EQ(pool.available(), 2u);
  pool.add_permits(1);
  EXPECT_EQ(pool.available(), 3u);
}

TEST_F(AsyncTest, SemaphoreServesWaitersInOrderAndFailsThemOnClose) {
  base::Semaphore pool(1);
  auto held = pool.try_acquire();
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(start([&, i]() -> Awaitable<void> {
      auto permit = co_await pool.acquire();
      EXPECT_TRUE(permit.has_value());
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    }));
    eventually([&] { return pool.waiting() == static_cast<std::size_t>(i + 1); });
  }
  held.reset();
  for (auto& w : waiters) await_ready(w);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(pool.available(), 1u);

  // Close: parked waiters and later callers fail with Closed; permits still come back.
  held = pool.try_acquire();
  auto parked = std::async(std::launch::async, [&] { return run(pool.acquire()); });
  eventually([&] { return pool.waiting() == 1; });
  pool.close();
  auto result = parked.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), base::AsyncError::Closed);
  EXPECT_EQ(run(pool.acquire()).error(), base::AsyncError::Closed);
  EXPECT_FALSE(pool.try_acquire());
  held.reset();
  EXPECT_EQ(pool.available(), 1u);
}

TEST_F(AsyncTest, CancelledAcquireLeavesTheQueueAndLosesNoPermit) {
  base::Semaphore pool(1);
  auto held = pool.try_acquire();
  auto timed_out = run(base::before_deadline(pool.acquire(), in(5ms)));
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(pool.waiting(), 0u);
  held.reset();
  EXPECT_EQ(pool.available(), 1u);  // not handed to the departed waiter
}

// Many acquirers race a short timer, with `||` and with before_deadline, while holders release on other threads.
// Every permit must be back at the end, whichever side won each race.
TEST_F(AsyncTest, PermitsSurviveRacesAgainstTimers) {
  constexpr std::size_t permits = 3;
  base::Semaphore pool(permits);
  std::atomic<int> got{0};
  std::atomic<int> missed{0};
  std::vector<std::future<void>> workers;
  for (int w = 0; w < 8; ++w) {
    workers.push_back(start([&, w]() -> Awaitable<void> {
      for (int i = 0; i < 150; ++i) {
        if ((w + i) % 2 == 0) {
          auto r = co_await (pool.acquire() || base::sleep_for(std::chrono::microseconds(50 + 37 * (i % 5))));
          if (r.index() == 0) {
            ++got;
            co_await base::sleep_for(std::chrono::microseconds(20));
          } else {
            ++missed;
          }
        } else {
          auto r = co_await base::before_deadline(pool.acquire(), in(std::chrono::microseconds(60)));
          if (r) {
            ++got;
            co_await base::sleep_for(std::chrono::microseconds(20));
          } else {
            ++missed;
          }
        }
      }
    }));
  }
  for (auto& w : workers) await_ready(w);
  EXPECT_EQ(got + missed, 8 * 150);
  EXPECT_EQ(pool.waiting(), 0u);
  EXPECT_EQ(pool.available(), permits);
}

// --- WatchCell -----------------------------------------------------------------------------------------------

TEST_F(AsyncTest, WatchCellReportsChangesAndClose) {
  base::WatchCell<int> cell(5);
  EXPECT_EQ(cell.get(), 5);
  EXPECT_EQ(cell.version(), 0u);

  // A change the caller has not seen is reported at once.
  cell.set(6);
  auto now = run(cell.changed(0));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->value, 6);
  EXPECT_EQ(now->version, 1u);

  // Otherwise the caller waits for the next change.
  auto waiter = std::async(std::launch::async, [&] { return run(cell.changed(1)); });
  std::this_thread::sleep_for(2ms);
  cell.update([](int& v) { v += 10; });
  auto next = waiter.get();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value, 16);
  EXPECT_EQ(next->version, 2u);

  // Nothing new and no change coming: the wait times out and leaves no waiter behind.
  EXPECT_FALSE(run(base::before_deadline(cell.changed(2), in(5ms))));

  // Close wakes a waiter with Closed; an unseen change still wins over close.
  auto closing = std::async(std::launch::async, [&] { return run(cell.changed(2)); });
  std::this_thread::sleep_for(2ms);
  cell.close();
  auto closed = closing.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), base::AsyncError::Closed);
  EXPECT_TRUE(cell.is_closed());
  EXPECT_TRUE(run(cell.changed(1)));
  EXPECT_EQ(cell.get(), 16);
}

TEST_F(AsyncTest, WatchCellWatcherEndsOnTheLastValue) {
  base::WatchCell<std::uint64_t> counter(0);
  constexpr std::uint64_t bumps = 3000;
  auto watcher = start([&]() -> Awaitable<void> {
    std::uint64_t seen = 0;
    std::uint64_t last_value = 0;
    for (;;) {
      auto next = co_await counter.changed(seen);
      if (!next) break;
      EXPECT_GT(next->version, seen);
      EXPECT_GE(next->value, last_value);
      seen = next->version;
      last_value = next->value;
    }
    EXPECT_EQ(last_value, 2 * bumps);
  });
  std::thread a([&] {
    for (std::uint64_t i = 0; i < bumps; ++i) counter.update([](std::uint64_t& v) { ++v; });
  });
  std::thread b([&] {
    for (std::uint64_t i = 0; i < bumps; ++i) counter.update([](std::uint64_t& v) { ++v; });
  });
  a.join();
  b.join();
  counter.close();
  await_ready(watcher);
  EXPECT_EQ(counter.version(), 2 * bumps);
}

// --- One-shot ------------------------------------------------------------------------------------------------

TEST_F(AsyncTest, OneShotDeliversOrReportsClosed) {
  {
    auto [tx, rx] = base::make_oneshot<std::string>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send("reply"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(run(rx.receive()).value(), "reply");
    // The value is taken once.
    EXPECT_EQ(run(rx.receive()).error(), base::OneShotError::Closed);
  }
  {
    auto [tx, rx] = base::make_oneshot<std::string>();
    auto waiting = std::async(std::launch::async, [&] { return run(rx.receive()); });
    std::this_thread::sleep_for(2ms);
    { auto gone = std::move(tx); }  // dropped without sending
    EXPECT_EQ(waiting.get().error(), base::OneShotError::Closed);
  }
  {
    auto [tx, rx] = base::make_oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST_F(AsyncTest, OneShotDeadlineKeepsALateValue) {
  auto [tx, rx] = base::make_oneshot<int>();
  auto timed_out = run(rx.receive(in(5ms)));
  EXPECT_EQ(timed_out.error(), base::OneShotError::TimedOut);
  // The value sent after the time-out is still there for the next receive.
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(run(rx.receive(in(5ms))).value(), 7);
  // A deadline already in the past does not hide a value that is ready.
  auto [tx2, rx2] = base::make_oneshot<int>();
  tx2.send(8);
  EXPECT_EQ(run(rx2.receive(base::Clock::now() - 1s)).value(), 8);
}

// The GTK thread and runtime threads reply to each other: blocking waits from a plain thread.
TEST_F(AsyncTest, OneShotBlockingWaitFromAPlainThread) {
  {
    auto [tx, rx] = base::make_oneshot<std::string>();
    asio::co_spawn(
        strand(),
        [tx = std::move(tx)]() mutable -> Awaitable<void> {
          co_await base::sleep_for(2ms);
          tx.send("from the runtime");
        },
        asio::detached);
    EXPECT_EQ(rx.wait_blocking(in(30s)).value(), "from the runtime");
  }
  {
    auto [tx, rx] = base::make_oneshot<int>();
    EXPECT_EQ(rx.wait_blocking(in(3ms)).error(), base::OneShotError::TimedOut);
    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(rx.wait_blocking().error(), base::OneShotError::Closed);
    dropper.join();
  }
  {
    // And the other way round: a plain thread replies to a coroutine.
    auto [tx, rx] = base::make_oneshot<int>();
    std::thread replier([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(2ms);
      tx.send(42);
    });
    EXPECT_EQ(run(rx.receive()).value(), 42);
    replier.join();
  }
}

// Replies racing their deadlines: every value either arrives or stays receivable, never vanishes.
TEST_F(AsyncTest, OneShotRaceWithDeadlineLosesNothing) {
  std::atomic<int> delivered{0};
  std::vector<std::future<void>> rounds;
  for (int w = 0; w < 4; ++w) {
    rounds.push_back(start([&, w]() -> Awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto [tx, rx] = base::make_oneshot<int>();
        std::thread sender([tx = std::move(tx), i]() mutable { tx.send(i); });
        auto r = co_await rx.receive(in(std::chrono::microseconds(10 + 20 * ((w + i) % 4))));
        if (!r) {
          EXPECT_EQ(r.error(), base::OneShotError::TimedOut);
          r = co_await rx.receive();
        }
        sender.join();
        EXPECT_EQ(r.value_or(-1), i);
        ++delivered;
      }
    }));
  }
  for (auto& r : rounds) await_ready(r);
  EXPECT_EQ(delivered, 800);
}

// --- CancellationToken ---------------------------------------------------------------------------------------

TEST_F(AsyncTest, CancellationTokenWakesWaitersAndChildren) {
  base::CancellationToken token;
  auto child = token.child();
  auto grandchild = child.child();
  EXPECT_FALSE(token.is_cancelled());

  auto a = start(token.cancelled());
  auto b = start(grandchild.cancelled());
  // Raising a child does not raise its parent.
  auto sibling = token.child();
  sibling.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(run(base::before_deadline(token.cancelled(), in(3ms))));

  std::thread([copy = token] { copy.cancel(); }).join();
  token.cancel();  // idempotent
  await_ready(a);
  await_ready(b);
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // Already raised: completes at once, and children made now start raised.
  EXPECT_TRUE(run(base::before_deadline(token.cancelled(), base::Clock::now() - 1s)));
  EXPECT_TRUE(token.child().is_cancelled());
}

TEST_F(AsyncTest, CancellationCallbackRunsOnceUnlessDropped) {
  base::CancellationToken parent;
  auto token = parent.child();
  std::atomic<int> kept{0};
  std::atomic<int> dropped{0};
  auto keep = token.on_cancel([&kept] { ++kept; });
  auto drop = token.on_cancel([&dropped] { ++dropped; });
  drop.reset();
  EXPECT_EQ(kept.load(), 0);

  // Raised through its parent, on another thread; a second raise calls nothing again.
  std::thread([copy = parent] { copy.cancel(); }).join();
  token.cancel();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(dropped.load(), 0);

  // Registered on a raised token: called at once, inside the registration.
  std::atomic<int> late{0};
  auto at_once = token.on_cancel([&late] { ++late; });
  EXPECT_EQ(late.load(), 1);
  at_once.reset();
  keep.reset();
  EXPECT_EQ(kept.load(), 1);
}

TEST_F(AsyncTest, CancellationCallbackMayOutliveItsToken) {
  std::atomic<int> called{0};
  base::CancellationToken::Subscription kept;
  {
    base::CancellationToken token;
    kept = token.on_cancel([&called] { ++called; });
  }
  // The token is gone without being raised: dropping the subscription now does nothing.
  kept.reset();
  EXPECT_EQ(called.load(), 0);
}

// --- before_deadline / race ----------------------------------------------------------------------------------

Awaitable<int> value_after(base::Clock::duration d, int v) {
  co_await base::sleep_for(d);
  co_return v;
}

Awaitable<int> failing() {
  co_await base::sleep_for(0ms);
  throw std::runtime_error("boom");
}

TEST_F(AsyncTest, BeforeDeadlineReturnsValueOrNothing) {
  EXPECT_EQ(run(base::before_deadline(value_after(0ms, 3), in(30s))), std::optional<int>(3));
  EXPECT_EQ(run(base::before_deadline(value_after(30s, 3), in(3ms))), std::nullopt);
  EXPECT_TRUE(run(base::before_deadline(base::sleep_for(0ms), in(30s))));
  EXPECT_FALSE(run(base::before_deadline(base::sleep_for(30s), in(3ms))));
  EXPECT_THROW(run(base::before_deadline(failing(), in(30s))), std::runtime_error);

  auto both = run(base::race(value_after(0ms, 1), value_after(30s, 2)));
  EXPECT_EQ(both.first, std::optional<int>(1));
  EXPECT_EQ(both.second, std::nullopt);
}

// Cancelling the coroutine that waits (not the deadline) cancels the whole wait instead of reporting a time-out.
TEST_F(AsyncTest, BeforeDeadlineForwardsOuterCancellation) {
  base::TaskSet tasks(io_.get_executor());
  std::atomic<bool> timed_out{false};
  std::atomic<bool> reached_end{false};
  tasks.spawn([&]() -> Awaitable<void> {
    auto r = co_await base::before_deadline(base::sleep_for(30s), in(30s));
    timed_out = !r;
    reached_end = true;
  });
  std::this_thread::sleep_for(2ms);
  tasks.abort_all();
  run(tasks.drain());
  EXPECT_FALSE(timed_out);
  EXPECT_FALSE(reached_end);
}

// --- TaskSet -------------------------------------------------------------------------------------------------

TEST_F(AsyncTest, TaskSetAbortsAndDrains) {
  base::TaskSet tasks(io_.get_executor());
  run(tasks.drain());  // nothing running: at once

  base::Notify never;
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    tasks.spawn([&]() -> Awaitable<void> {
      co_await never.notified();
      ++finished;
    });
  }
  auto single = tasks.spawn(base::sleep_for(30s));
  tasks.spawn([&]() -> Awaitable<void> {
    co_await base::sleep_for(1ms);
    ++finished;
  });
  EXPECT_GE(tasks.size(), 6u);
  single.abort();
  eventually([&] { return single.finished(); });
  tasks.abort_all();
  run(tasks.drain());
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_LE(finished, 1);  // the aborted ones never got past their wait
}

TEST_F(AsyncTest, ThrowingTaskIsLoggedAndTheRestGoesOn) {
  base::TaskSet tasks(io_.get_executor());
  testing::internal::CaptureStderr();
  tasks.spawn([]() -> Awaitable<void> {
    co_await base::sleep_for(0ms);
    throw std::runtime_error("handler broke");
  });
  auto detached = base::spawn_detached(io_.get_executor(), []() -> Awaitable<void> {
    co_await base::sleep_for(0ms);
    throw std::logic_error("detached broke");
  });
  run(tasks.drain());
  eventually([&] { return detached.finished(); });
  auto log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("async task failed: handler broke\n"), std::string::npos) << log;
  EXPECT_NE(log.find("async task failed: detached broke\n"), std::string::npos) << log;

  // Aborts are quiet.
  testing::internal::CaptureStderr();
  tasks.spawn(base::sleep_for(30s));
  tasks.abort_all();
  run(tasks.drain());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AsyncTest, AbortBeforeTheTaskStartsIsNotLost) {
  for (int i = 0; i < 50; ++i) {
    base::TaskSet tasks(io_.get_executor());
    std::atomic<bool> ran_past{false};
    tasks.spawn([&]() -> Awaitable<void> {
      co_await base::sleep_for(30s);
      ran_past = true;
    });
    tasks.abort_all();
    run(tasks.drain());
    EXPECT_FALSE(ran_past);
  }
}

TEST_F(AsyncTest, TaskOnThisStrandStartsInsideTheSpawnAndCanBeAborted) {
  std::atomic<int> steps{0};
  base::Notify never;
  std::optional<base::TaskHandle> parked;
  run([&]() -> Awaitable<void> {
    const base::Executor here = co_await asio::this_coro::executor;
    // Runs to its end inside the call, on the caller's strand.
    bool on_strand = false;
    auto done = base::spawn_on_this_strand(here, [&]() -> Awaitable<void> {
      on_strand = here.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
      ++steps;
      co_return;
    });
    EXPECT_EQ(steps.load(), 1);
    EXPECT_TRUE(on_strand);
    // Runs up to its first wait inside the call, and stays there until aborted.
    parked = base::spawn_on_this_strand(here, [&]() -> Awaitable<void> {
      ++steps;
      co_await never.notified();
      ++steps;
    });
    EXPECT_EQ(steps.load(), 2);
    EXPECT_FALSE(parked->finished());
    parked->abort();
    co_await base::sleep_for(0ms);
    (void)done;
  }());
  eventually([&] { return parked->finished(); });
  EXPECT_EQ(steps.load(), 2);

  // An executor that is not a strand gets a strand of its own, as with spawn_detached.
  std::atomic<bool> ran{false};
  auto task = base::spawn_on_this_strand(io_.get_executor(), [&]() -> Awaitable<void> {
    ran = true;
    co_return;
  });
  eventually([&] { return ran.load() && task.finished(); });
}

// --- Queue ---------------------------------------------------------------------------------------------------

TEST_F(AsyncTest, QueueIsBoundedOrderedAndDrainsAfterClose) {
  base::Queue<int> queue(2);
  int one = 1, two = 2, three = 3;
  EXPECT_TRUE(queue.try_send(std::move(one)));
  EXPECT_TRUE(queue.try_send(std::move(two)));
  EXPECT_EQ(queue.try_send(std::move(three)).error(), base::AsyncError::Full);
  EXPECT_EQ(three, 3);  // a refused item is left with the caller

  // A sender waits for room and keeps its place in line.
  auto sender = start([&]() -> Awaitable<void> { EXPECT_TRUE(co_await queue.send(3)); });
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(run(queue.receive()).value(), 1);
  await_ready(sender);
  EXPECT_EQ(run(queue.receive()).value(), 2);
  EXPECT_EQ(queue.try_receive(), std::optional<int>(3));
  EXPECT_EQ(queue.try_receive(), std::nullopt);

  // Close: queued items are still received, then Closed; senders fail.
  int four = 4;
  EXPECT_TRUE(queue.try_send(std::move(four)));
  queue.close();
  int five = 5;
  EXPECT_EQ(queue.try_send(std::move(five)).error(), base::AsyncError::Closed);
  EXPECT_EQ(run(queue.send(6)).error(), base::AsyncError::Closed);
  EXPECT_EQ(run(queue.receive()).value(), 4);
  EXPECT_EQ(run(queue.receive()).error(), base::AsyncError::Closed);
}

TEST_F(AsyncTest, QueueCloseWakesParkedSendersAndReceivers) {
  base::Queue<int> full(1);
  int item = 0;
  ASSERT_TRUE(full.try_send(std::move(item)));
  auto sender = std::async(std::launch::async, [&] { return run(full.send(1)); });
  base::Queue<int> empty(1);
  auto receiver = std::async(std::launch::async, [&] { return run(empty.receive()); });
  std::this_thread::sleep_for(2ms);
  full.close();
  empty.close();
  EXPECT_EQ(sender.get().error(), base::AsyncError::Closed);
  EXPECT_EQ(receiver.get().error(), base::AsyncError::Closed);
  EXPECT_EQ(full.try_receive(), std::optional<int>(0));
}

TEST_F(AsyncTest, QueueSendThatTimesOutQueuesNothingAndClearAdmitsWaiters) {
  base::Queue<int> queue(1);
  int first = 1;
  ASSERT_TRUE(queue.try_send(std::move(first)));
  EXPECT_FALSE(run(base::before_deadline(queue.send(2), in(3ms))));
  EXPECT_EQ(queue.size(), 1u);

  // A parked sender gets the room that clear() makes.
  auto sender = start([&]() -> Awaitable<void> { EXPECT_TRUE(co_await queue.send(3)); });
  std::this_thread::sleep_for(2ms);
  queue.clear();
  await_ready(sender);
  EXPECT_EQ(queue.try_receive(), std::optional<int>(3));
  EXPECT_EQ(queue.try_receive(), std::nullopt);
}

Awaitable<bool> tick(base::Clock::duration d) {
  co_await base::sleep_for(d);
  co_return true;
}

// A race must not lose an item that one side already took. Senders on several threads push numbered items while
// receivers race each receive against a short timer; every item must be received exactly once.
enum class RaceStyle { OrOperator, RaceHelper, BeforeDeadline };

class QueueRaceTest : public AsyncTest, public ::testing::WithParamInterface<RaceStyle> {};

TEST_P(QueueRaceTest, ReceiveRacingATimerLosesNoItem) {
  constexpr int senders = 4;
  constexpr int per_sender = 500;
  const RaceStyle style = GetParam();
  base::Queue<int> queue(8);
  std::mutex seen_mutex;
  std::multiset<int> seen;
  std::atomic<int> timeouts{0};

  std::vector<std::future<void>> producers;
  for (int s = 0; s < senders; ++s) {
    producers.push_back(start([&, s]() -> Awaitable<void> {
      for (int i = 0; i < per_sender; ++i) {
        EXPECT_TRUE(co_await queue.send(s * per_sender + i));
        // Paced a little slower than the receivers' timers, so that items and timers often arrive together.
        co_await base::sleep_for(std::chrono::microseconds(100 + 75 * ((s + i) % 5)));
      }
    }));
  }
  auto record = [&](int v) {
    std::lock_guard lock(seen_mutex);
    seen.insert(v);
  };
  std::vector<std::future<void>> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.push_back(start([&, c]() -> Awaitable<void> {
      for (int i = 0;; ++i) {
        auto wait = std::chrono::microseconds(5 + 30 * ((c + i) % 7));
        std::optional<std::expected<int, base::AsyncError>> got;
        switch (style) {
          case RaceStyle::OrOperator: {
            auto r = co_await (queue.receive() || base::sleep_for(wait));
            if (r.index() == 0) got = std::get<0>(std::move(r));
            break;
          }
          case RaceStyle::RaceHelper: {
            auto r = co_await base::race(queue.receive(), tick(wait));
            if (r.first) got = std::move(*r.first);
            break;
          }
          case RaceStyle::BeforeDeadline:
            got = co_await base::before_deadline(queue.receive(), in(wait));
            break;
        }
        if (!got) {
          ++timeouts;
          continue;
        }
        if (!*got) co_return;  // closed and drained
        record(**got);
      }
    }));
  }
  for (auto& p : producers) await_ready(p);
  queue.close();
  for (auto& c : consumers) await_ready(c);

  std::multiset<int> all;
  for (int v = 0; v < senders * per_sender; ++v) all.insert(v);
  EXPECT_EQ(seen.size(), all.size());
  EXPECT_TRUE(seen == all) << "items lost or duplicated";
  EXPECT_GT(timeouts, 0);  // the timers did win some races
}

INSTANTIATE_TEST_SUITE_P(Styles, QueueRaceTest,
                         ::testing::Values(RaceStyle::OrOperator, RaceStyle::RaceHelper, RaceStyle::BeforeDeadline),
                         [](const auto& info) {
                           switch (info.param) {
                             case RaceStyle::OrOperator:
                               return std::string("OrOperator");
                             case RaceStyle::RaceHelper:
                               return std::string("RaceHelper");
                             case RaceStyle::BeforeDeadline:
                               return std::string("BeforeDeadline");
                           }
                           return std::string("Unknown");
                         });

// A strand of the io_context's own executor is what an Executor keeps in place; over a strand it nests, so that
// what runs on it stays serialised with the strand it was made from.
TEST(NewStrand, IsAStrandOfTheIoContextsOwnExecutorAndNestsOverAStrand) {
  asio::io_context io;
  const base::Executor plain = io.get_executor();
  const base::Executor strand = base::new_strand(plain);
  EXPECT_TRUE(base::is_strand(strand));
  EXPECT_FALSE(base::is_strand(plain));
  EXPECT_NE(strand.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
  EXPECT_EQ(base::unstranded(strand), plain);
  const base::Executor nested = base::new_strand(strand);
  EXPECT_TRUE(base::is_strand(nested));
  EXPECT_NE(nested, strand);
  EXPECT_NE(nested.target<asio::strand<asio::strand<asio::io_context::executor_type>>>(), nullptr);
  EXPECT_EQ(base::unstranded(nested), plain);
  const base::Executor deeper = base::new_strand(nested);
  EXPECT_TRUE(base::is_strand(deeper));
  EXPECT_EQ(base::unstranded(deeper), plain);

  // Run by four threads, nothing posted to the outer strand or to those nested in it overlaps.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto step = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    inside.fetch_sub(1);
  };
  const base::Executor levels[] = {strand, nested, deeper};
  for (int i = 0; i < 300; ++i) {
    asio::post(levels[i % 3], step);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlapped);
}

TEST(Unstranded, PeelsEveryStrandOffAndLeavesOtherExecutorsAlone) {
  asio::io_context io;
  const base::Executor plain = io.get_executor();
  const base::Executor once = asio::make_strand(io);
  const base::Executor twice = asio::make_strand(once);
  EXPECT_EQ(base::unstranded(plain), plain);
  EXPECT_EQ(base::unstranded(once), plain);
  EXPECT_EQ(base::unstranded(twice), plain);
}

}  // namespace

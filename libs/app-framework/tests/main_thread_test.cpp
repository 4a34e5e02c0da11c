/*
 * Exercises the queue that hands work to the main thread, the blocking and awaiting calls that go
 * through it, and a runtime's pool for blocking jobs. The test thread plays the main thread:
 * posted closures sit in the fake until the test calls drain, so a test decides when the main side
 * acts, or that it does not. A caller that waits for an answer therefore runs on another thread,
 * through std::async, while the test thread drains, ends the loop or lets the time limit pass.
 */
#include <app_framework/main_thread.hpp>
#include <app_framework/runtime.hpp>
#include <app_framework_fakes/fake_main_thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using app_framework::CancelFlag;
using app_framework::MainError;
using app_framework::MainResult;
using app_framework_fakes::FakeMainThread;
using namespace std::chrono_literals;

// Drains the fake until `done` holds; the waiting thread is real, the main thread is this test thread.
template <typename F>
void drain_until(FakeMainThread& main, F done) {
  while (!done()) {
    main.drain();
    std::this_thread::yield();
  }
}

TEST(MainQueue, RunsPostedWorkInPostingOrderAcrossThreads) {
  FakeMainThread main;
  std::vector<int> ran;
  // Each producer's items must stay in its own order, and items posted from the main thread itself queue behind
  // earlier ones instead of running inline.
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    // The vector needs no lock: producers only post, and the closures that push run later, in
    // drain on this thread. Each value carries its origin, so item 57 of producer 2 is 2057, which
    // 2057 / 1000 and 2057 % 1000 take apart again.
    producers.emplace_back([&main, &ran, p] {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(main.post([&ran, p, i] { ran.push_back(p * 1000 + i); }));
    });
  }
  for (auto& t : producers) t.join();
  main.post([&] { ran.push_back(-1); });
  EXPECT_EQ(main.drain(10), 10u);  // a bounded dispatch runs only a few items
  main.drain();
  ASSERT_EQ(ran.size(), 301u);
  EXPECT_EQ(ran.back(), -1);
  for (int p = 0; p < 3; ++p) {
    int last = -1;
    for (int v : ran) {
      // The sign test keeps out the -1 posted from the main thread: -1 / 1000 is 0 in C++, so it
      // would otherwise count as an item of producer 0.
      if (v >= 0 && v / 1000 == p) {
        EXPECT_GT(v % 1000, last);
        last = v % 1000;
      }
    }
    EXPECT_EQ(last, 99);
  }
}

TEST(MainQueue, JobsPostedByJobsWaitForTheNextDispatch) {
  FakeMainThread main;
  std::vector<std::string> ran;
  main.post([&] {
    ran.push_back("a");
    main.post([&] { ran.push_back("c"); });
  });
  main.post([&] { ran.push_back("b"); });
  EXPECT_EQ(main.drain(2), 2u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  main.drain();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(MainQueue, PostFailsOnceTheLoopHasEndedAndPendingWorkNeverRuns) {
  FakeMainThread main;
  bool ran = false;
  ASSERT_TRUE(main.post([&] { ran = true; }));
  main.end_loop();
  EXPECT_FALSE(main.post([&] { ran = true; }));
  // The job accepted before the loop ended is still unrun, and a drain now reports zero instead of
  // running it late.
  EXPECT_EQ(main.drain(), 0u);
  EXPECT_FALSE(ran);
}

TEST(MainQueue, AThrowingJobDoesNotStopTheQueue) {
  FakeMainThread main;
  bool after = false;
  main.post([] { throw std::runtime_error("boom"); });
  main.post([&] { after = true; });
  main.drain();
  EXPECT_TRUE(after);
}

TEST(OnMain, BlockingCallGetsTheValueAndRunsOnTheMainThread) {
  FakeMainThread main;
  // std::launch::async forces a second thread. A deferred task would never report ready to the
  // polling below, so the drain loop would not end.
  auto result = std::async(std::launch::async, [&] {
    return app_framework::on_main_blocking(main, [&] { return main.is_main_thread() ? 42 : -1; });
  });
  drain_until(main, [&] { return result.wait_for(0s) == std::future_status::ready; });
  EXPECT_EQ(result.get(), MainResult<int>(42));
}

TEST(OnMain, OutcomesOtherThanAValue) {
  struct Case {
    const char* name;
    std::function<MainResult<int>(FakeMainThread&)> call;
    std::function<void(FakeMainThread&)> main_side;
    MainError expected;
  };
  const std::vector<Case> cases = {
      {"closure drops itself",
       [](FakeMainThread& m) {
         return app_framework::on_main_blocking(m, []() -> MainResult<int> {
           return std::unexpected(MainError::Dropped);
         });
       },
       [](FakeMainThread& m) { m.drain(); }, MainError::Dropped},
      {"loop already ended",
       [](FakeMainThread& m) { return app_framework::on_main_blocking(m, [] { return 1; }); },
       [](FakeMainThread&) {}, MainError::LoopGone},
      {"loop ends with the call queued",
       [](FakeMainThread& m) { return app_framework::on_main_blocking(m, [] { return 1; }); },
       [](FakeMainThread& m) { m.end_loop(); }, MainError::LoopGone},
      {"no answer within the limit",
       [](FakeMainThread& m) { return app_framework::on_main_blocking(m, [] { return 1; }, 20ms); },
       [](FakeMainThread&) {}, MainError::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMainThread main;
    // posted() has to count refused calls too, since nothing gets queued in this case and the wait
    // below would otherwise never end.
    if (std::string_view(c.name) == "loop already ended") main.end_loop();
    auto result = std::async(std::launch::async, [&] { return c.call(main); });
    // Wait until the call is queued (or refused), then act as the main thread.
    while (main.posted() == 0) std::this_thread::yield();
    c.main_side(main);
    auto got = result.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.expected);
  }
}

TEST(OnMain, AClosureRunningAfterItsTimeOutSeesTheCancelFlag) {
  FakeMainThread main;
  std::atomic<int> seen{-1};
  // Nothing drains while get() waits, so the 10 ms limit has to run out with the closure still
  // queued. It runs only in the later drain, which is why main and seen must outlive the call.
  // seen stays -1 if the closure never runs and becomes 0 if it runs without being cancelled.
  auto got = std::async(std::launch::async, [&] {
    return app_framework::on_main_blocking(main, [&](const CancelFlag& flag) {
      seen = flag.cancelled() ? 1 : 0;
      return 7;
    }, 10ms);
  }).get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), MainError::TimedOut);
  main.drain();
  EXPECT_EQ(seen.load(), 1);
}

TEST(OnMain, VoidClosuresAndAwaitingFromTheRuntime) {
  FakeMainThread main;
  app_framework::Runtime runtime(2);
  std::atomic<bool> ran{false};
  auto result = std::async(std::launch::async, [&] {
    // The coroutine uses the lambda's captures, and the temporary lambda lives until block_on
    // returns, since both belong to one full expression.
    return runtime.block_on([&]() -> base::Awaitable<MainResult<void>> {
      co_return co_await app_framework::on_main(main, [&] { ran = true; });
    }());
  });
  drain_until(main, [&] { return result.wait_for(0s) == std::future_status::ready; });
  EXPECT_TRUE(result.get().has_value());
  EXPECT_TRUE(ran);
}

TEST(OnMainDeathTest, CallingItOnTheMainThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeMainThread main;
        (void)app_framework::on_main_blocking(main, [] { return 1; });
      },
      "on_main_blocking called on the main thread");
}

TEST(Runtime, BlockingJobsReportTheirExceptionsAsErrors) {
  app_framework::Runtime runtime(2);
  auto ok = runtime.block_on(runtime.spawn_blocking([] { return std::string("done"); }));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "done");
  // The return type is spelled out because a body that only throws would make the closure void.
  auto failed = runtime.block_on(runtime.spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "disk gone");
}

TEST(Runtime, TheBlockingPoolGrowsSoBlockedJobsDoNotStarveOthers) {
  app_framework::Runtime runtime(1);
  // Eight jobs that each wait for all eight to have started: only a pool that grows lets them all run.
  std::atomic<int> started{0};
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 8; ++i) {
    // The shared pointer keeps the closure copyable; a std::promise by itself can only be moved.
    auto promise = std::make_shared<std::promise<bool>>();
    done.push_back(promise->get_future());
    runtime.spawn_blocking_detached([&started, promise] {
      ++started;
      // The deadline turns a pool that does not grow into a failed expectation instead of a hang.
      auto until = std::chrono::steady_clock::now() + 20s;
      while (started.load() < 8 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      promise->set_value(started.load() == 8);
    });
  }
  // Waiting for all eight futures also keeps started alive for as long as the jobs read it.
  for (auto& f : done) EXPECT_TRUE(f.get());
}

}  // namespace

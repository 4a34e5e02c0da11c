// The blocking helper: results and faults come back to the caller, and a caller stopped while its work runs on the
// pool (a node run being stopped, the loser of a race) waits for the work and never ends the process.
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "node_core/blocking.hpp"

namespace node_core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Three threads run the io_context, so callers really resume in parallel with the test, and a
// separate pool of two threads carries the blocking work.
class RunBlockingTest : public ::testing::Test {
protected:
    RunBlockingTest() {
        // The threads start in the constructor body, once all members exist. The work guard keeps
        // run() from returning while there is nothing to do yet.
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~RunBlockingTest() override {
        // The pool is joined first, while the io_context still runs, so that work finishing late
        // can still deliver its result. Then the guard is released, the context stopped and the
        // threads joined; destroying a joinable std::thread would end the process.
        pool.join();
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    }

    // Serializes one caller's handlers although three threads run the context. Cancellation relies
    // on this, since a signal must not be emitted while its slot is being used on another thread.
    base::Executor strand() { return asio::make_strand(io); }

    template <class T>
    static T bounded_get(std::future<T>& future) {
        // A lost wake-up would otherwise hang the run forever. After 30 seconds the process is
        // aborted, as there is no value to return and the coroutine may still refer to locals of
        // the test.
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "did not finish";
            std::abort();
        }
        return future.get();
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    asio::thread_pool pool{2};
};

TEST_F(RunBlockingTest, ValuesAndFaultsReachTheCaller) {
    base::Executor on = pool.get_executor();
    auto run = [on]() -> base::Awaitable<std::string> {
        auto make = [] { return std::string("a value longer than any small-string buffer holds"); };
        std::string value = co_await run_blocking(on, std::move(make));
        auto fail = []() -> int { throw std::runtime_error("cannot read the file"); };
        try {
            // The exception is thrown on a pool thread and must arrive here with its original
            // type; otherwise this handler would not match.
            co_await run_blocking(on, std::move(fail));
        } catch (const std::runtime_error& error) {
            value += std::string(" / ") + error.what();
        }
        co_return value;
    };
    auto future = asio::co_spawn(strand(), std::move(run), asio::use_future);
    EXPECT_EQ(bounded_get(future), "a value longer than any small-string buffer holds / cannot read the file");
}

// The caller lent the work a reference (as the run loop does); it is stopped while the work blocks, and resumes
// only once the work is over.
TEST_F(RunBlockingTest, AStoppedCallerWaitsForItsWorkThenStops) {
    std::promise<void> started;
    std::promise<void> release;
    auto gate = release.get_future().share();
    std::atomic<bool> work_over{false};
    std::atomic<bool> resumed_early{false};
    base::Executor on = pool.get_executor();
    // Three steps are forced into order: the work reports that it has begun, the cancellation is
    // emitted, and only then is the gate opened. The stop therefore lands while the work is
    // blocked.
    auto run = [&, on]() -> base::Awaitable<std::string> {
        // Lives in the coroutine frame and is used by the pool thread through a reference. Were
        // the caller to end early, the work would read a destroyed string.
        const std::string lent = "a path long enough to live on the heap, read by the blocking work";
        auto read = [&lent, &started, gate, &work_over] {
            started.set_value();
            gate.wait();
            work_over = true;
            return lent.size();
        };
        // The result still arrives although the caller was stopped meanwhile; the text is 65
        // characters long, hence "stopped after 65".
        const std::size_t size = co_await run_blocking(on, std::move(read));
        resumed_early = !work_over;
        try {
            // The stop is not lost: it takes effect at this next wait, which fails with
            // operation_aborted instead of sleeping for an hour.
            co_await base::sleep_for(1h);
        } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) co_return "stopped after " + std::to_string(size);
        }
        co_return "not stopped";
    };
    auto caller = strand();
    asio::cancellation_signal signal;
    auto future = asio::co_spawn(caller, std::move(run), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    started.get_future().wait();
    std::promise<void> emitted;
    // Emitted on the caller's own strand because signal and slot are not thread-safe. Waiting for
    // emitted makes sure this has happened before the gate opens.
    asio::post(caller, [&] {
        signal.emit(asio::cancellation_type::terminal);
        emitted.set_value();
    });
    emitted.get_future().wait();
    release.set_value();
    EXPECT_EQ(bounded_get(future), "stopped after 65");
    EXPECT_FALSE(resumed_early);
}

// Tasks aborted at every moment of their wait (the way a node run's connect step is aborted), and waits that lose a
// race against a timer: every caller ends, and the process lives on.
TEST_F(RunBlockingTest, AbortingCallersAtAnyMomentIsSafe) {
    constexpr int kCallers = 300;
    std::atomic<int> ended{0};
    // A fixed seed repeats the same delays on each run, though thread scheduling still varies.
    std::minstd_rand random(11);
    std::vector<base::TaskHandle> handles;
    base::Executor on = pool.get_executor();
    for (int i = 0; i < kCallers; ++i) {
        const auto spin = std::chrono::microseconds(random() % 150);
        const auto deadline = std::chrono::microseconds(random() % 150);
        const bool race = i % 2 == 0;
        auto task = [&ended, on, spin, deadline, race]() -> base::Awaitable<void> {
            // Counts in its destructor, so a caller is counted whether it returns, throws or is
            // cancelled.
            struct Ended {
                std::atomic<int>& count;
                ~Ended() { ++count; }
            } counted{ended};
            auto busy = [spin] {
                const auto until = std::chrono::steady_clock::now() + spin;
                while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
                return 1;
            };
            if (race) {
                auto blocking = run_blocking(on, std::move(busy));
                auto timer = base::sleep_for(deadline);
                // Work and deadline both range from 0 to 149 microseconds, so either side can win.
                // The loser is cancelled, and the combined wait ends only when both sides have.
                auto either = std::move(blocking) || std::move(timer);
                co_await std::move(either);
            } else {
                co_await run_blocking(on, std::move(busy));
            }
        };
        handles.push_back(base::spawn_detached(io.get_executor(), std::move(task)));
        if (!race) {
            // A pause of 0 to 99 microseconds against up to 149 of work spreads the aborts over
            // the time before, during and after the blocking call.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 100));
            handles.back().abort();
        }
    }
    // Polls for at most 3000 times 10 ms, about 30 seconds, so a caller that never ends fails the
    // check below and does not hang here.
    for (int waited = 0; ended < kCallers && waited < 3000; ++waited) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended, kCallers);
}

}  // namespace
}  // namespace node_core

/*
 * Supplies the program's worker threads: a fixed set that runs one io_context, and a pool for
 * blocking jobs. The pool starts workers on demand up to a limit and lets them retire when idle;
 * its queue and counters are guarded by one mutex. Shutdown stops the io_context, joins its
 * threads, and then waits until the pool has run its queued jobs and its last worker is gone.
 */
#include "app_framework/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/core.h>

namespace app_framework {

namespace {
thread_local bool runtime_thread = false;
constexpr auto idle_retire = std::chrono::seconds(10);
}  // namespace

namespace detail {

// The pointer must not be null, as rethrowing a null exception_ptr is undefined.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

struct BlockingPoolState {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable all_done;
  std::deque<std::move_only_function<void()>> jobs;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t max_threads = 0;
  bool stopping = false;

  // submit has already counted this worker in threads; the count is taken back on the way out.
  // Stopping is checked only when the queue is empty, so jobs queued before shutdown still run.
  void work() {
    pthread_setname_np(pthread_self(), "ormel-blocking");
    std::unique_lock lock(mutex);
    for (;;) {
      if (jobs.empty()) {
        if (stopping) break;
        ++idle;
        bool got = wake.wait_for(lock, idle_retire, [this] { return !jobs.empty() || stopping; });
        --idle;
        // A false result means no job and no stop. The lock is held from here until the count
        // drops, so no job can slip in behind a retiring worker.
        if (!got) break;  // idle long enough: retire
        continue;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        fmt::print(stderr, "blocking job failed: {}\n", e.what());
      } catch (...) {
        fmt::print(stderr, "blocking job failed\n");
      }
      // Destroys the captures while unlocked, since their destructors may submit more work.
      job = nullptr;
      lock.lock();
    }
    --threads;
    all_done.notify_all();
  }
};

}  // namespace detail

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_shared<detail::BlockingPoolState>()) {
  state_->max_threads = std::max<std::size_t>(1, max_threads);
}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->jobs.push_back(std::move(job));
  // The queue length includes the new job. With one idle worker and two queued jobs, 1 >= 2 fails
  // and a thread is started; testing only for an idle worker would count on the same one twice. At
  // the limit the job waits for a busy worker.
  if (state_->idle >= state_->jobs.size() || state_->threads >= state_->max_threads) {
    state_->wake.notify_one();
    return true;
  }
  // Counted before the thread exists, so a shutdown in between waits for it.
  ++state_->threads;
  lock.unlock();
  // Workers are detached and hold the state, so a retiring worker never needs joining.
  std::thread([state = state_] { state->work(); }).detach();
  return true;
}

void BlockingPool::shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
  // Must not be called from a pool job: that worker's own count would keep the wait from ending.
  state_->all_done.wait(lock, [this] { return state_->threads == 0; });
}

struct Runtime::Core {
  boost::asio::io_context io;
  // Keeps run() from returning while there is no work.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
};

Runtime::Runtime(std::size_t threads) : core_(std::make_unique<Core>()), blocking_(std::make_unique<BlockingPool>()) {
  // hardware_concurrency may return 0; the floor of 4 covers that.
  if (threads == 0) threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threads; ++i) {
    core_->threads.emplace_back([core = core_.get()] {
      pthread_setname_np(pthread_self(), "ormel-runtime");
      runtime_thread = true;
      core->io.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

base::Executor Runtime::executor() const { return core_->io.get_executor(); }

bool Runtime::spawn_blocking_detached(std::move_only_function<void()> fn) const {
  return blocking_->submit(std::move(fn));
}

bool Runtime::on_runtime_thread() noexcept { return runtime_thread; }

void Runtime::check_block_on_thread() const {
  if (runtime_thread) {
    fmt::print(stderr, "block_on called on a runtime thread: it could wait for itself\n");
    std::fflush(stderr);
    std::abort();
  }
}

void Runtime::shutdown() {
  if (!core_) return;
  core_->guard.reset();
  // stop() makes run() return without draining, so handlers still queued do not run on these
  // threads.
  core_->io.stop();
  for (auto& thread : core_->threads) {
    if (thread.joinable()) thread.join();
  }
  core_->threads.clear();
  blocking_->shutdown();
}

}  // namespace app_framework

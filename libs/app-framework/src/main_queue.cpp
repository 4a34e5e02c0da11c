/*
 * Passes jobs from other threads to the main thread. push queues a job and calls the wake hook,
 * and run_some takes jobs in order and runs them. close drops the waiting jobs and makes later
 * pushes fail. Jobs run and are destroyed outside the lock, so they may use the queue themselves.
 */
#include "app_framework/main_thread.hpp"

#include <exception>

#include <fmt/core.h>

namespace app_framework {

std::string_view to_string(MainError error) noexcept {
  switch (error) {
    case MainError::LoopGone:
      return "the event loop has ended";
    case MainError::Dropped:
      return "the main-thread job was dropped";
    case MainError::TimedOut:
      return "the main thread did not answer in time";
  }
  return "unknown main-thread error";
}

namespace detail {
void fail_on_main_thread(std::string_view what) {
  fmt::print(stderr, "{} called on the main thread: it would wait for itself\n", what);
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

MainQueue::MainQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

MainQueue::~MainQueue() { close(); }

bool MainQueue::push(Job job) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      // Destroyed below, outside the lock: its reply channel closes.
    } else {
      was_empty = jobs_.empty();
      jobs_.push_back(std::move(job));
      // Marks the job as taken for the test after the lock; a moved-from callable may still test
      // as set.
      job = nullptr;
    }
  }
  if (job) return false;
  // Only the step from empty to non-empty wakes the loop, so three quick pushes wake it once. When
  // run_some stops at max_jobs, the jobs left over bring no new wake, and its caller must come
  // back for them.
  if (was_empty && wake_) wake_();
  return true;
}

std::size_t MainQueue::run_some(std::size_t max_jobs) {
  std::size_t ran = 0;
  while (ran < max_jobs) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      fmt::print(stderr, "main-thread job failed: {}\n", e.what());
    } catch (...) {
      fmt::print(stderr, "main-thread job failed\n");
    }
    ++ran;
  }
  return ran;
}

void MainQueue::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The swap lets the destructors of the dropped jobs run after the lock is released.
    dropped.swap(jobs_);
  }
  dropped.clear();
}

bool MainQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t MainQueue::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace app_framework

// A main thread that the test drives: posted work waits in the queue until the test drains it.
#pragma once

#include <atomic>
#include <thread>

#include <app_framework/main_thread.hpp>

namespace app_framework_fakes {

class FakeMainThread : public app_framework::MainThread {
 public:
  // The constructing thread is the main thread.
  FakeMainThread() : owner_(std::this_thread::get_id()) {}

  bool post(app_framework::Job job) override {
    // Counted once the job is in the queue (or refused), so a test that waits for the count and then drains finds
    // the job there.
    const bool queued = queue_.push(std::move(job));
    ++posted_;
    return queued;
  }
  bool post_idle(app_framework::Job job) override { return post(std::move(job)); }
  bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }
  bool loop_ended() const override { return queue_.closed(); }

  // Runs queued work on the calling thread (which should be the main thread); returns how many jobs ran.
  std::size_t drain(std::size_t max_jobs = static_cast<std::size_t>(-1)) { return queue_.run_some(max_jobs); }
  // Ends the loop: queued work is discarded unrun and later posts fail.
  void end_loop() { queue_.close(); }
  std::size_t pending() const { return queue_.size(); }
  std::size_t posted() const { return posted_; }

 private:
  std::thread::id owner_;
  app_framework::MainQueue queue_;
  std::atomic<std::size_t> posted_{0};
};

}  // namespace app_framework_fakes

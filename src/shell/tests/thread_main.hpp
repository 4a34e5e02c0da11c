// A main thread of its own for controller tests: `DesktopState::on_main` blocks its caller until the step ran, so
// the steps need a thread that is not the test's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include <app_framework/main_thread.hpp>

namespace desktop_test {

class ThreadMain : public app_framework::MainThread {
 public:
  ThreadMain() : queue_([this] { wake(); }), thread_([this] { loop(); }) {}
  ~ThreadMain() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    thread_.join();
    queue_.close();
  }
  bool post(app_framework::Job job) override { return queue_.push(std::move(job)); }
  bool post_idle(app_framework::Job job) override { return post(std::move(job)); }
  bool is_main_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }
  bool loop_ended() const override { return queue_.closed(); }
  void end_loop() { queue_.close(); }

 private:
  void wake() {
    std::lock_guard lock(mutex_);
    ready_.notify_all();
  }
  void loop() {
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stop_ || queue_.size() > 0; });
        if (stop_) return;
      }
      queue_.run_some(static_cast<std::size_t>(-1));
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  bool stop_ = false;
  app_framework::MainQueue queue_;
  std::thread thread_;
};

}  // namespace desktop_test

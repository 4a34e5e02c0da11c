// A mutex that remembers when a holder left by an exception, so that later holders can refuse to trust the data it
// guards instead of acting on a half-made change.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace gateway_ws {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& mutex) : mutex_(&mutex), lock_(mutex.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) mutex_->poisoned_.store(true, std::memory_order_release);
    }
    // Whether an earlier holder left by an exception.
    [[nodiscard]] bool poisoned() const noexcept { return mutex_->poisoned_.load(std::memory_order_acquire); }

   private:
    PoisonMutex* mutex_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  [[nodiscard]] Guard lock() { return Guard(*this); }
  [[nodiscard]] bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Tests only: what a holder that threw leaves behind.
  void poison_for_test() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace gateway_ws

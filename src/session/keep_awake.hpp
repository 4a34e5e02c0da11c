// The keep-awake worker: one thread that owns the idle inhibition and flips it on request, one flip at a time,
// publishing each outcome to the tray. It reaches the preference store, the inhibition and the tray only through
// the four operations given to `start`, so it runs without a desktop session in tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace keep_awake {

// A held inhibition. Destroying it releases whatever it still holds.
class Inhibitor {
 public:
  virtual ~Inhibitor() = default;
  virtual std::expected<void, std::string> release() = 0;
};

struct KeepAwakeStatus {
  bool enabled = false;
  bool active = false;
  std::optional<std::string> error;
  friend bool operator==(const KeepAwakeStatus&, const KeepAwakeStatus&) = default;
};

using Load = std::function<std::expected<bool, std::string>()>;
using Save = std::function<std::expected<void, std::string>(bool)>;
// Runs on the worker thread and blocks it until the inhibition is held or has failed.
using Acquire = std::function<std::expected<std::unique_ptr<Inhibitor>, std::string>()>;
using Publish = std::function<void(KeepAwakeStatus)>;

inline constexpr const char* kQuitting = "Tarnwick is quitting.";
inline constexpr const char* kStopped = "Idle-sleep control has stopped.";
inline constexpr const char* kWorkerEnded = "Idle-sleep control has stopped. Restart Tarnwick and try again.";

namespace detail {
// The toggle channel: unbounded, messages without data; closing it ends the worker's wait.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::size_t pending = 0;
  bool closed = false;
  bool receiver_gone = false;
};
}  // namespace detail

class KeepAwake {
 public:
  static std::expected<std::unique_ptr<KeepAwake>, std::string> start(Load load, Save save, Acquire acquire,
                                                                      Publish publish);
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;
  ~KeepAwake();

  // Queues one flip; the outcome arrives as the next published status.
  std::expected<void, std::string> toggle();
  // Returns at once: no later toggle is carried out and no status is published.
  void stop();
  // Stops, then waits until the worker has let go of any inhibition it held.
  void wait_stopped();

 private:
  KeepAwake() = default;

  std::shared_ptr<std::atomic<bool>> quitting_;
  std::mutex sender_mutex_;
  std::shared_ptr<detail::Channel> sender_;
  std::mutex worker_mutex_;
  std::optional<std::thread> worker_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

}  // namespace keep_awake

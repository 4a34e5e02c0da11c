// The bridge between logind and the gateway sleep cycle: a delay lock for sleep is held so the local gateway can be
// told before the computer sleeps, and asked to resume after it wakes. The listener runs on a thread of its own with
// its own main context for the system bus; the gateway steps run as tasks on the asynchronous runtime.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <base/async.hpp>

#include "connection/gateway_client.hpp"
#include "session/gateway_sleep.hpp"

namespace gateway_sleep_logind {

// While a guard exists the operator connection counts one unit of sleep demand; dropping it gives the unit back.
class SleepCycleGuard {
 public:
  explicit SleepCycleGuard(std::function<void()> release) : release_(std::move(release)) {}
  SleepCycleGuard(SleepCycleGuard&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  SleepCycleGuard& operator=(SleepCycleGuard&&) = delete;
  SleepCycleGuard(const SleepCycleGuard&) = delete;
  ~SleepCycleGuard() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

struct DemandHooks {
  // Adds one unit of sleep demand when there is a local route (true), else leaves the count alone (false).
  std::function<bool()> increment;
  // Takes one unit back, never below zero.
  std::function<void()> decrement;
};
DemandHooks demand_hooks(const gateway_ws::GatewayClient& client);

struct ListenerOptions {
  // Bound of each call to logind.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(25);
  // Told every line the listener writes to standard error (tests).
  std::function<void(const std::string&)> on_line;
};

class SleepBridge {
 public:
  // Starts the listener; never waits for D-Bus, whose failures are reported by the listener itself.
  static std::unique_ptr<SleepBridge> start(base::Executor executor, gateway_sleep::GatewaySleepCycleController controller,
                                            DemandHooks demand, ListenerOptions options = {});
  // The desktop's bridge over its operator connection: activates the connection's driver first.
  static std::unique_ptr<SleepBridge> start_for(base::Executor executor, const gateway_ws::GatewayClient& client);

  SleepBridge(const SleepBridge&) = delete;
  SleepBridge& operator=(const SleepBridge&) = delete;
  ~SleepBridge();

  // Stops the listener without waiting: the delay lock is closed and a held unit of demand given back. Wake tasks
  // already running finish on their own.
  void shutdown();

  struct Control;

 private:
  SleepBridge() = default;
  std::mutex mutex_;
  std::shared_ptr<Control> control_;
  std::optional<std::thread> thread_;
};

}  // namespace gateway_sleep_logind

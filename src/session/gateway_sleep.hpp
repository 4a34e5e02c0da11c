// The local gateway's sleep cycle: before sleep ask the gateway for a suspension and keep the lease it grants; after
// wake take the lease and ask the gateway to resume, with retries. The controller reaches the gateway, the clock
// and the log only through its hooks.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <base/async.hpp>

#include "connection/gateway_client.hpp"

namespace gateway_sleep {

using gateway_ws::GatewaySleepRoute;

// Same generation and byte-for-byte the same URL.
bool same_route(const GatewaySleepRoute& a, const GatewaySleepRoute& b);

struct HeldSuspension {
  std::string suspension_id;
  GatewaySleepRoute route;
};

inline constexpr const char* kLeaseDropped =
    "dropping gateway sleep lease: route/mode changed across sleep; lease will self-expire";
inline constexpr const char* kPrepareTimedOut = "Gateway sleep preparation timed out.";
inline constexpr const char* kResumeTimedOut = "Gateway sleep resume timed out.";

class GatewaySleepCycleController {
 public:
  // Success with the suspension id the gateway granted (none: the gateway is busy), or an error sentence.
  using Prepare = std::function<base::Awaitable<std::expected<std::optional<std::string>, std::string>>(
      std::string request_id, GatewaySleepRoute route)>;
  using Resume =
      std::function<base::Awaitable<std::expected<void, std::string>>(std::string suspension_id, GatewaySleepRoute)>;
  using Reconnect = std::function<base::Awaitable<void>()>;
  using Route = std::function<std::optional<GatewaySleepRoute>()>;
  using Sleep = std::function<base::Awaitable<void>(std::chrono::milliseconds)>;
  using Log = std::function<void(const std::string&)>;

  static GatewaySleepCycleController create(std::string request_id, Prepare prepare, Resume resume,
                                            Reconnect reconnect, Route route, Sleep sleep, Log log);

  // Never fails; awaited before the computer may sleep.
  base::Awaitable<void> will_sleep() const;
  // Takes the held lease now and returns the wake operation that owns it, to be run as a task of its own.
  base::Awaitable<void> did_wake() const;
  base::Awaitable<void> resume_with_retries(HeldSuspension lease) const;

  const std::string& request_id() const { return request_id_; }
  std::optional<HeldSuspension> held() const;

 private:
  struct Hooks {
    Prepare prepare;
    Resume resume;
    Reconnect reconnect;
    Route route;
    Sleep sleep;
    Log log;
  };
  struct Held {
    std::mutex mutex;
    std::optional<HeldSuspension> lease;
  };
  static base::Awaitable<void> wake(GatewaySleepCycleController controller, std::optional<HeldSuspension> lease);

  std::string request_id_;
  std::shared_ptr<const Hooks> hooks_;
  std::shared_ptr<Held> held_;
};

// ---- the desktop's hooks over the operator connection ----

// How long one sleep step may take, connection included: the computer's own sleep waits for it.
inline constexpr std::chrono::milliseconds kSleepStepLimit = std::chrono::seconds(3);

// Waits for the connection on `route`, then "gateway.suspend.prepare"; all of it within `step_limit`.
base::Awaitable<std::expected<std::optional<std::string>, std::string>> suspend_prepare(
    gateway_ws::GatewayClient client, std::string request_id, GatewaySleepRoute route,
    std::chrono::milliseconds step_limit = kSleepStepLimit);
// Waits for the connection on `route`, then "gateway.suspend.resume"; all of it within `step_limit`.
base::Awaitable<std::expected<void, std::string>> suspend_resume(gateway_ws::GatewayClient client,
                                                                 std::string suspension_id, GatewaySleepRoute route,
                                                                 std::chrono::milliseconds step_limit = kSleepStepLimit);
// "linux-sleep-" and a random UUID.
std::string sleep_request_id();
// The controller over the operator connection, logging "Gateway sleep: {}" lines to standard error.
GatewaySleepCycleController desktop_controller(const gateway_ws::GatewayClient& client, std::string request_id,
                                               std::chrono::milliseconds step_limit = kSleepStepLimit);

}  // namespace gateway_sleep

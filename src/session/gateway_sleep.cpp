/*
 * Asks the gateway for a suspension lease before the machine sleeps and, after it wakes,
 * reconnects and hands that lease back. The cycle controller reaches the gateway, the clock and
 * the log only through its hooks, and desktop_controller binds these to a real client. A lease
 * obtained by will_sleep waits in a mutex-guarded cell shared by copies of the controller until
 * did_wake takes it out. It is stored with the route it was obtained on and is dropped when the
 * current route no longer matches. Each gateway step, connection wait included, runs under one
 * deadline.
 */
#include "session/gateway_sleep.hpp"

#include <cstdio>
#include <utility>

#include <base/text.hpp>
#include <fmt/format.h>

namespace gateway_sleep {

namespace {

using namespace std::chrono_literals;

constexpr auto kResumePause = 2s;
// Counts every try, the first included, so three failures mean two pauses, 4 s of waiting besides
// the calls themselves.
constexpr int kResumeAttempts = 3;

// Blank by the Unicode white-space property, as everywhere else: an id of no-break spaces is no id.
bool has_visible_character(const std::string& text) { return !base::trim_white_space(text).empty(); }

}  // namespace

// Both parts must match: the same url under a newer generation is a different route, and a lease
// from the old one is not resumed there.
bool same_route(const GatewaySleepRoute& a, const GatewaySleepRoute& b) {
  return a.generation == b.generation && a.url == b.url;
}

GatewaySleepCycleController GatewaySleepCycleController::create(std::string request_id, Prepare prepare, Resume resume,
                                                                Reconnect reconnect, Route route, Sleep sleep, Log log) {
  GatewaySleepCycleController controller;
  // One id serves the controller for life, so every sleep cycle sends the same request id.
  controller.request_id_ = std::move(request_id);
  controller.hooks_ = std::make_shared<const Hooks>(Hooks{std::move(prepare), std::move(resume), std::move(reconnect),
                                                          std::move(route), std::move(sleep), std::move(log)});
  // Held sits behind a shared pointer so that a copied controller sees the same lease and the same
  // mutex as the one it was copied from.
  controller.held_ = std::make_shared<Held>();
  return controller;
}

std::optional<HeldSuspension> GatewaySleepCycleController::held() const {
  std::lock_guard lock(held_->mutex);
  return held_->lease;
}

// Every early return leaves the cell as it was; only a prepared lease whose route is still current
// is written. Failure to prepare is logged and not passed on, so the caller gets no result to
// check.
base::Awaitable<void> GatewaySleepCycleController::will_sleep() const {
  std::optional<GatewaySleepRoute> route = hooks_->route();
  if (!route) co_return;
  std::expected<std::optional<std::string>, std::string> prepared = co_await hooks_->prepare(request_id_, *route);
  if (!prepared) {
    hooks_->log(fmt::format("gateway sleep preparation failed: {}", prepared.error()));
    co_return;
  }
  if (!*prepared) {
    hooks_->log("gateway sleep preparation skipped because the gateway is busy");
    co_return;
  }
  // The route is read again because the gateway may have changed while prepare was suspended; a
  // lease from the former route would be useless on wake.
  std::optional<GatewaySleepRoute> now = hooks_->route();
  if (!now || !same_route(*now, *route)) {
    hooks_->log(kLeaseDropped);
    co_return;
  }
  // Locked only after the last co_await, so the mutex is never held across a suspension point.
  std::lock_guard lock(held_->mutex);
  held_->lease = HeldSuspension{std::move(**prepared), std::move(*route)};
}

// A plain function, not a coroutine: the lease leaves the cell during the call itself, before the
// returned awaitable is awaited. Adding co_await or co_return here could delay that step.
base::Awaitable<void> GatewaySleepCycleController::did_wake() const {
  std::optional<HeldSuspension> lease;
  {
    std::lock_guard lock(held_->mutex);
    // Emptying the cell in the same locked step gives the lease to one wake only; a second wake
    // finds none and just reconnects.
    lease = std::exchange(held_->lease, std::nullopt);
  }
  return wake(*this, std::move(lease));
}

// Takes the controller by value so that the coroutine frame owns a copy, keeping the hooks alive
// even if the caller's controller is gone before the wake finishes.
base::Awaitable<void> GatewaySleepCycleController::wake(GatewaySleepCycleController controller,
                                                        std::optional<HeldSuspension> lease) {
  if (!controller.hooks_->route()) {
    if (lease) controller.hooks_->log(kLeaseDropped);
    co_return;
  }
  // Comes before the lease check because a wake without a lease must still reconnect, and before
  // the resume because that waits for a connection.
  co_await controller.hooks_->reconnect();
  if (!lease) co_return;
  co_await controller.resume_with_retries(std::move(*lease));
}

base::Awaitable<void> GatewaySleepCycleController::resume_with_retries(HeldSuspension lease) const {
  for (int attempt = 1; attempt <= kResumeAttempts; ++attempt) {
    // Checked on each attempt, since the route can change during the pause or the previous call.
    // The lease is then abandoned without using up the remaining attempts.
    std::optional<GatewaySleepRoute> route = hooks_->route();
    if (!route || !same_route(*route, lease.route)) {
      hooks_->log(kLeaseDropped);
      co_return;
    }
    // The lease is passed without std::move because a later attempt needs the same id and route.
    std::expected<void, std::string> resumed = co_await hooks_->resume(lease.suspension_id, lease.route);
    if (resumed) co_return;
    hooks_->log(fmt::format("gateway wake resume attempt {} failed: {}", attempt, resumed.error()));
    // No pause follows the last attempt: after failure 3 the loop ends and the closing line is
    // logged at once.
    if (attempt < kResumeAttempts) co_await hooks_->sleep(kResumePause);
  }
  hooks_->log("giving up on gateway wake resume; lease will self-expire");
}

// ---- desktop hooks ----

namespace {

// Has three outcomes: an error when the connection or request fails, an empty optional when the
// gateway answers without a usable lease, and otherwise the suspension id.
base::Awaitable<std::expected<std::optional<std::string>, std::string>> prepare_unbounded(
    gateway_ws::GatewayClient client, std::string request_id, GatewaySleepRoute route,
    std::chrono::milliseconds step_limit) {
  std::expected<void, std::string> connected = co_await client.wait_for_sleep_connection(route);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  gateway_ws::GatewayRequest request = gateway_ws::SuspendPrepareRequest{std::move(request_id), std::move(route)};
  std::expected<gateway_ws::SuspendPrepareResponse, std::string> reply =
      co_await client.request_with_budget<gateway_ws::SuspendPrepareResponse>(std::move(request), step_limit);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A "ready" reply whose id is absent or blank, such as "  ", falls through to the empty
  // optional, which will_sleep reports as a busy gateway.
  if (reply->status == "ready" && reply->suspension_id && has_visible_character(*reply->suspension_id)) {
    co_return std::optional<std::string>(std::move(*reply->suspension_id));
  }
  co_return std::optional<std::string>();
}

// Success means that a reply arrived; its fields are not examined.
base::Awaitable<std::expected<void, std::string>> resume_unbounded(gateway_ws::GatewayClient client,
                                                                   std::string suspension_id,
                                                                   GatewaySleepRoute route,
                                                                   std::chrono::milliseconds step_limit) {
  std::expected<void, std::string> connected = co_await client.wait_for_sleep_connection(route);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  gateway_ws::GatewayRequest request = gateway_ws::SuspendResumeRequest{std::move(suspension_id), std::move(route)};
  std::expected<gateway_ws::SuspendResumeResponse, std::string> reply =
      co_await client.request_with_budget<gateway_ws::SuspendResumeResponse>(std::move(request), step_limit);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, std::string>();
}

// Runs a step under the overall limit. The limit starts before the request's own budget of the same length, so it
// always runs out first; a failure that reaches us once it has run out (the request's own timeout, delivered ahead
// of the limit's wake-up on a busy machine) is the limit's.
template <class T>
base::Awaitable<std::expected<T, std::string>> within_step_limit(base::Awaitable<std::expected<T, std::string>> op,
                                                                 base::Clock::time_point deadline,
                                                                 const char* timed_out) {
  std::optional<std::expected<T, std::string>> done = co_await base::before_deadline(std::move(op), deadline);
  // Only errors are replaced by the timeout text. With a 5000 ms limit, an error at 3000 ms keeps
  // its own message and one at 5001 ms becomes timed_out, while a success that was delivered is
  // returned whatever the clock says.
  if (!done || (!*done && base::Clock::now() >= deadline)) co_return std::unexpected(std::string(timed_out));
  co_return std::move(*done);
}

}  // namespace

base::Awaitable<std::expected<std::optional<std::string>, std::string>> suspend_prepare(
    gateway_ws::GatewayClient client, std::string request_id, GatewaySleepRoute route,
    std::chrono::milliseconds step_limit) {
  // Fixed before the step is built, so the wait for a connection and the request draw on the same
  // allowance.
  const auto deadline = base::Clock::now() + step_limit;
  auto op = prepare_unbounded(client, std::move(request_id), std::move(route), step_limit);
  co_return co_await within_step_limit(std::move(op), deadline, kPrepareTimedOut);
}

base::Awaitable<std::expected<void, std::string>> suspend_resume(gateway_ws::GatewayClient client,
                                                                 std::string suspension_id, GatewaySleepRoute route,
                                                                 std::chrono::milliseconds step_limit) {
  const auto deadline = base::Clock::now() + step_limit;
  auto op = resume_unbounded(client, std::move(suspension_id), std::move(route), step_limit);
  co_return co_await within_step_limit(std::move(op), deadline, kResumeTimedOut);
}

std::string sleep_request_id() { return "linux-sleep-" + base::uuid_v4(); }

// Each hook captures its own copy of the client, so the controller does not depend on the caller's
// reference staying valid.
GatewaySleepCycleController desktop_controller(const gateway_ws::GatewayClient& client, std::string request_id,
                                               std::chrono::milliseconds step_limit) {
  return GatewaySleepCycleController::create(
      std::move(request_id),
      [client, step_limit](std::string id, GatewaySleepRoute route) {
        return suspend_prepare(client, std::move(id), std::move(route), step_limit);
      },
      [client, step_limit](std::string id, GatewaySleepRoute route) {
        return suspend_resume(client, std::move(id), std::move(route), step_limit);
      },
      [client]() -> base::Awaitable<void> {
        // This lambda is itself a coroutine and reads client from its closure, which must
        // therefore outlive the awaitable; the closure lives in Hooks, held by the controller copy
        // in wake's frame.
        client.resume_reconnect();
        co_return;
      },
      [client] { return client.sleep_route(); },
      [](std::chrono::milliseconds delay) { return base::sleep_for(delay); },
      [](const std::string& line) { std::fprintf(stderr, "Gateway sleep: %s\n", line.c_str()); });
}

}  // namespace gateway_sleep

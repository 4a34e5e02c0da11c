/*
 * Carries out start, stop and runtime changes on the local gateway, shows the error page, and
 * announces pairing requests that await approval. Both actions hold the operation lock from start
 * to finish and pass each port's result to the next, returning the first error as text. Unless the
 * gateway was stopped, they end in `finish_local_connection` with the dashboard obtained from a
 * service snapshot. Approval polling takes no operation lock here and relies on the watchdog
 * generation to discard late results.
 */
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "runtime/pending_approvals.hpp"
#include "shell/desktop_state.hpp"
#include "shell/local_connection.hpp"
#include "shell/navigation_state.hpp"
#include "shell/shell_ports.hpp"

namespace desktop {

namespace {

constexpr std::string_view select_local_first_text = "Select the local Gateway before changing its runtime.";

GatewaySnapshot error_snapshot() {
  GatewaySnapshot snapshot = GatewaySnapshot::unavailable(gateway::GatewayPhase::Reconnecting, "Reconnecting",
                                                          "Gateway action failed.");
  // Set after the factory call, so the tray is told that the program is installed although its
  // gateway is unavailable.
  snapshot.installed = true;
  return snapshot;
}

}  // namespace

OperationOutcome DesktopState::gateway_action(const PortsRef& ports, GatewayAction action) const {
  std::unique_lock operation(operation_lock());
  const bool stop = action == GatewayAction::Stop;
  // The watchdog would otherwise see the stopped service and put up the recovery page on its own.
  if (stop) cancel_watchdog();
  auto cli = resolve_cli(ports);
  if (!cli) return std::unexpected(cli.error().to_string());
  auto acted = ports->service_action(*cli, action);
  if (!acted) return std::unexpected(std::move(acted.error()));
  if (stop) {
    // Stopping has no dashboard to connect to, so the operator configuration is cleared and the
    // stopped page shown; the tray changes only once that navigation succeeded.
    ports->set_operator_configuration(std::nullopt);
    auto shown = navigate_local(ports, local_url(local_mode::stopped), false, std::nullopt, false);
    if (!shown) return std::unexpected(std::move(shown.error()));
    ports->update_tray(*acted);
    return std::move(*acted);
  }
  auto ready = ports->dashboard(*cli, std::move(*acted));
  if (!ready) return std::unexpected(std::move(ready.error()));
  return finish_local_connection(ports, *cli, std::move(*ready));
}

OperationOutcome DesktopState::runtime_action(const PortsRef& ports, const RuntimeAction& action,
                                              SelectionToken token) const {
  std::unique_lock operation(operation_lock());
  auto settings = ports->saved_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  // A successful read can still hold settings, which means a remote gateway is selected; only an
  // empty optional lets the runtime change go on.
  if (*settings) return std::unexpected(std::string(select_local_first_text));
  auto runtime = ports->seed_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  // Evaluated afresh at each call, so quitting or a newer selection during the long switch turns
  // it false. It holds its own copies of the state and the ports pointer.
  runtime_action::IsCurrent is_current = [state = *this, ports, token] {
    return !state.quitting() && ports->queue.selection_is_current(token);
  };
  auto healthy = ports->perform_runtime(action.cli, *runtime, action.observation, is_current);
  if (!healthy) return std::unexpected(std::move(healthy.error()));
  ports->collect_runtimes(action.cli, *runtime, action.observation, *healthy, is_current);

  // The switch yields an observation, but `dashboard` needs a service snapshot, so the status is
  // read again afterwards.
  auto status = ports->service_status(action.cli);
  if (!status) return std::unexpected(std::move(status.error()));
  auto ready = ports->dashboard(action.cli, std::move(*status));
  if (!ready) return std::unexpected(std::move(ready.error()));
  return finish_local_connection(ports, action.cli, std::move(*ready));
}

// A failed navigation is ignored so that the tray and window are still updated.
void DesktopState::show_error(const PortsRef& ports) const {
  (void)navigate_local(ports, local_url(local_mode::error), false, std::nullopt, false);
  ports->update_tray(error_snapshot());
  // Showing the window is allowed only on the GTK main thread; the captured pointer keeps the
  // ports alive until the posted call runs.
  ports->main->post([ports] { ports->show_main_window(); });
}

void DesktopState::poll_pending_approvals(const PortsRef& ports, const cli::TarnwickCli& cli,
                                          std::uint64_t generation) const {
  auto fetched = ports->fetch_approvals(cli);
  if (!fetched) {
    std::fprintf(stderr, "Could not poll pending approvals: %s\n", fetched.error().c_str());
    return;
  }
  // The fetch may outlast its watchdog; checking before the update keeps an outdated poll from
  // touching the announced approvals or the count.
  if (!watchdog_is_current(generation)) return;
  pending_approvals::PendingApprovalState::Update update = announced_approvals()->update(*fetched);
  // The count is published even when nothing is fresh, so it can also fall.
  ports->set_pending_count(update.count);
  if (update.fresh.empty()) return;

  auto focused = on_main(*ports->main, ports, [](DesktopState&, PortsRef& p) -> Result<bool> {
    return p->main_window_focused();
  });
  // Not knowing counts as focused: the user is not interrupted on a guess.
  if (!focused || *focused) return;
  for (const auto& approval : update.fresh) {
    const char* kind = approval.kind == pending_approvals::PendingApprovalKind::Node ? "Node" : "Device";
    ports->notify("Tarnwick",
                  fmt::format("{} pairing request from {} — open the dashboard to approve", kind, approval.label));
  }
}

}  // namespace desktop

/*
 * Watches a local gateway from a worker thread after a connection has settled on it. While the
 * service answers, rounds refresh the tray, restore the dashboard and poll approvals; when it
 * stops, the window gets a status page and recover() probes until the dashboard can be had again.
 * The watch belongs to one navigation generation, and a failed wait or a refused page change ends
 * it. Service rounds only try the operation lock, so they give way to a running gateway operation.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "shell/desktop_state.hpp"
#include "shell/local_connection.hpp"
#include "shell/navigation_state.hpp"
#include "shell/shell_ports.hpp"

namespace desktop {

namespace {

// A status query that fails is not an error of the watchdog: the service simply is not answering.
GatewaySnapshot status_or_reconnecting(const ShellPorts& ports, const cli::TarnwickCli& cli) {
  auto status = ports.service_status(cli);
  if (status) return std::move(*status);
  // The query's error text becomes the detail of the snapshot, so the tray and the status page
  // logic can treat a failed query like any unreachable service.
  GatewaySnapshot snapshot =
      GatewaySnapshot::unavailable(gateway::GatewayPhase::Reconnecting, "Reconnecting", std::move(status.error()));
  snapshot.installed = true;
  return snapshot;
}

std::string_view mode_for(const GatewaySnapshot& snapshot) {
  return snapshot.phase == gateway::GatewayPhase::Stopped ? local_mode::stopped : local_mode::reconnecting;
}

// Owns copies of the state, the ports and the program handle, because it outlives the operation
// that started it. Its members are used by the one thread in run() and need no lock of their own.
class Watchdog {
 public:
  Watchdog(DesktopState state, PortsRef ports, cli::TarnwickCli cli, std::uint64_t generation)
      : state_(std::move(state)), ports_(std::move(ports)), cli_(std::move(cli)), generation_(generation) {}

  void run() {
    for (;;) {
      if (!state_.watchdog_wait(generation_, ports_->healthy_interval)) return;
      std::unique_lock operation(state_.operation_lock(), std::try_to_lock);
      // A gateway operation is running: it owns the service and the window for now.
      if (!operation) continue;
      GatewaySnapshot snapshot = status_or_reconnecting(*ports_, cli_);
      if (snapshot.reachable) {
        ports_->update_tray(snapshot);
        auto restored = state_.restore_healthy_local_dashboard(ports_, cli_, snapshot, generation_);
        if (!restored) std::fprintf(stderr, "Could not restore the local dashboard: %s\n", restored.error().c_str());
        // Released before polling, so that a gateway operation need not wait for the approvals.
        operation.unlock();
        state_.poll_pending_approvals(ports_, cli_, generation_);
        continue;
      }
      left_alone_ = shows_first_run_destination();
      if (!left_alone_) {
        auto shown = show_local_page(snapshot);
        // False means the window now belongs to something else and the watch is over. An error
        // only means the page could not be shown, and recovery goes ahead.
        if (shown && !*shown) return;
      }
      ports_->update_tray(snapshot);
      // recover() tries this same lock in each of its rounds, so it has to be free by then.
      operation.unlock();
      if (!recover(snapshot.phase)) return;
    }
  }

 private:
  // The user is in the middle of the first-run setup: a status page would throw away what they typed.
  bool shows_first_run_destination() const {
    // An address that cannot be read or parsed counts as not being in the setup, so the status
    // page is shown.
    auto current = state_.on_main(*ports_->main, ports_, [](DesktopState&, PortsRef& p) { return p->main_webview_url(); });
    if (!current) return false;
    auto url = base::Url::parse(*current);
    return url && is_active_onboarding_url(*url);
  }

  std::expected<bool, std::string> show_local_page(const GatewaySnapshot& snapshot) const {
    return state_.navigate_local(ports_, state_.local_url(mode_for(snapshot)), false, generation_, false);
  }

  // Checks at the recovery cadence until the service answers again (true) or the watchdog is over (false).
  bool recover(gateway::GatewayPhase last_phase) {
    for (bool first = true;; first = false) {
      // The first probe has no pause; each continue below leads to a full recovery_interval. The
      // wait is called even for zero, since it also tells whether the watch is over.
      const auto pause = first ? std::chrono::milliseconds(0) : ports_->recovery_interval;
      if (!state_.watchdog_wait(generation_, pause)) return false;
      std::unique_lock operation(state_.operation_lock(), std::try_to_lock);
      if (!operation) continue;
      // The program may have gone while the service was down. If it cannot be found again, the
      // recovery page takes over and this watch ends.
      if (!cli_.available()) {
        auto resolved = state_.resolve_cli(ports_);
        if (!resolved) {
          (void)state_.show_cli_recovery(ports_, resolved.error(), false, generation_);
          return false;
        }
        cli_ = std::move(*resolved);
      }
      GatewaySnapshot snapshot = status_or_reconnecting(*ports_, cli_);
      ports_->update_tray(snapshot);
      if (!snapshot.reachable) {
        // The page changes only with the phase: Reconnecting, Reconnecting, Stopped causes one
        // navigation, at Stopped, when the status page already shows Reconnecting.
        if (!left_alone_ && snapshot.phase != last_phase) {
          auto shown = show_local_page(snapshot);
          last_phase = snapshot.phase;
          if (shown && !*shown) return false;
        }
        continue;
      }
      // A service that answers may not have its dashboard ready yet, so a failure here is tried
      // again in the next round.
      auto ready = ports_->dashboard(cli_, std::move(snapshot));
      if (!ready) continue;
      ports_->set_operator_configuration(ready->config);
      // The setup page stays where it is; returning true sends run() back to its healthy rounds
      // without any navigation.
      if (left_alone_) {
        ports_->update_tray(ready->snapshot);
        return true;
      }
      auto url = base::Url::parse(ready->browser_url);
      // An address the dashboard cannot be shown at is retried like any other failed show.
      if (!url) continue;
      auto shown = state_.navigate_local(ports_, *url, false, generation_, true);
      if (!shown) continue;
      // False is final because the generation or the window's use has changed, whereas the error
      // above is retried.
      if (!*shown) return false;
      ports_->update_tray(ready->snapshot);
      return true;
    }
  }

  DesktopState state_;
  PortsRef ports_;
  cli::TarnwickCli cli_;
  std::uint64_t generation_;
  bool left_alone_ = false;
};

}  // namespace

void DesktopState::watch_local(const PortsRef& ports, cli::TarnwickCli cli, std::uint64_t generation) const {
  // Mutable because run() replaces the program handle and updates left_alone_ in the captured
  // watchdog.
  auto loop = [watchdog = Watchdog(*this, ports, std::move(cli), generation)]() mutable { watchdog.run(); };
  if (ports->start_worker) {
    // Refused only while the program ends, when there is nothing left to watch for.
    (void)ports->start_worker(std::move(loop));
    return;
  }
  try {
    // Nobody joins this thread; it ends by itself when its wait or a page change reports that the
    // watch is over.
    std::thread(std::move(loop)).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

bool DesktopState::watchdog_is_current(std::uint64_t generation) const {
  auto navigation = this->navigation();
  // A watchdog started with generation 7 stops being current when the number moves on, and also
  // while settings or preparation hold the window.
  return !navigation->preparing && !navigation->settings_return && navigation->generation == generation;
}

void DesktopState::resume_local_watchdog(const PortsRef& ports, std::optional<std::uint64_t> generation) const {
  if (!generation) return;
  auto cache = cli_cache();
  // Without a cached program there is nothing to query with, so no watchdog starts. The handle is
  // copied into the new one.
  if (*cache) watch_local(ports, **cache, *generation);
}

std::expected<void, std::string> DesktopState::restore_healthy_local_dashboard(const PortsRef& ports,
                                                                               const cli::TarnwickCli& cli,
                                                                               const GatewaySnapshot& snapshot,
                                                                               std::uint64_t generation) const {
  // Works in two visits to the main thread with the dashboard query between them, so the window is
  // not blocked by the service. This first visit passes the same address as expected and current,
  // and remembers it for the second.
  auto seen = on_main(*ports->main, ports,
                      [generation](DesktopState& state, PortsRef& p) -> Result<std::optional<base::Url>> {
                        auto navigation = state.navigation();
                        auto current = p->main_webview_url();
                        if (!current) return std::unexpected(std::move(current.error()));
                        if (state.quitting()) return std::nullopt;
                        auto url = base::Url::parse(*current);
                        if (!url || !navigation->watchdog_recovery_is_current(generation, state.local_base_url(),
                                                                              *url, *url)) {
                          return std::nullopt;
                        }
                        return std::move(*url);
                      });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Nothing to restore, which counts as success and spares the dashboard query.
  if (!*seen) return {};

  auto ready = ports->dashboard(cli, snapshot);
  if (!ready) return std::unexpected(std::move(ready.error()));

  return on_main(*ports->main, ports,
                 [generation, expected = std::move(**seen), address = std::move(ready->browser_url)](
                     DesktopState& state, PortsRef& p) -> Result<void> {
                   auto navigation = state.navigation();
                   auto current = p->main_webview_url();
                   // Only a missing main window is reported; any other unreadable address leaves
                   // the page alone without an error.
                   if (!current && current.error() == main_window_unavailable_text) {
                     return std::unexpected(std::move(current.error()));
                   }
                   if (state.quitting() || !current) return {};
                   // The page may have moved on while the dashboard was asked for.
                   auto url = base::Url::parse(*current);
                   // Compares the current page with the remembered one, so a page the user opened
                   // during the query is not replaced.
                   if (!url || !navigation->watchdog_recovery_is_current(generation, state.local_base_url(), expected,
                                                                         *url)) {
                     return {};
                   }
                   return p->navigate_local_document(*navigation, address, false, true);
                 });
}

}  // namespace desktop

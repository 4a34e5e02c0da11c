/*
 * Carries out queued gateway operations and brings the desktop onto its local gateway.
 * run_operation selects the body; connect() takes the first-run verdict, lets connect_selected()
 * choose between a saved remote gateway and the local service, and passes a success to
 * first_run::complete(), which may go on to install or set up. Window changes are sent through
 * on_main and made under the navigation state obtained there. A local connection ends by starting
 * a watchdog under a fresh navigation generation, unless settings or preparation hold the window.
 */
#include "shell/local_connection.hpp"

#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "shell/navigation_state.hpp"

namespace desktop {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Main thread, navigation lock held: the local gateway takes the main window over. A remote Primary Gateway is
// left behind here, before anything of the local one is shown: its documents turn stale, so that a load of one that
// fails from now on (a direct gateway gone, the tunnel dropped below) runs no Primary recovery, which would hand the
// main window to the connection settings over the local dashboard. The router's lock comes after the navigation
// and selection locks.
void take_over_locally(NavigationState& navigation, const ShellPorts& ports) {
  navigation.take_over();
  // The port is optional; when it is unset, only the navigation state changes hands.
  if (ports.withdraw_remote_primary) ports.withdraw_remote_primary();
}

}  // namespace

GatewaySnapshot unconfigured_snapshot() {
  return GatewaySnapshot::unavailable(gateway::GatewayPhase::Unconfigured, "Setup required",
                                      "Choose where your Tarnwick Gateway should run.");
}

GatewaySnapshot missing_cli_snapshot() {
  return GatewaySnapshot::unavailable(gateway::GatewayPhase::MissingCli, "CLI required",
                                      "Install the Tarnwick CLI to continue.");
}

namespace first_run {

Result<bool> verdict(const ShellPorts& ports) {
  auto config = ports.has_saved_config();
  // An error is passed on rather than read as "nothing saved", which would start an installation
  // on a machine that may already be set up.
  if (!config) return std::unexpected(std::move(config.error()));
  // A saved configuration settles the answer, so the profiles are asked about only without one. No
  // configuration and no profiles gives true; either one gives false.
  if (*config) return false;
  auto profiles = ports.has_saved_profiles();
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  return !*profiles;
}

// Only MissingCli and Unconfigured snapshots are continued, and any other phase passes through
// untouched. The verdict is looked at after that test, so a failed verdict does not disturb a
// gateway that needs no setup.
OperationOutcome complete(GatewaySnapshot snapshot, const Result<bool>& verdict, const DesktopState& state,
                          const PortsRef& ports, SelectionToken token) {
  const bool missing_cli = snapshot.phase == gateway::GatewayPhase::MissingCli;
  if (!missing_cli && snapshot.phase != gateway::GatewayPhase::Unconfigured) return snapshot;
  if (!verdict) {
    snapshot.setup_error = verdict.error();
    return snapshot;
  }
  if (!*verdict) return snapshot;
  {
    // The block gives the navigation state back before the setup below starts, since
    // connect_explicit_local() obtains it again on the main thread and would otherwise wait for
    // this function.
    auto navigation = state.navigation();
    navigation->first_run_pending = true;
    navigation->first_run_onboarding = true;
  }
  OperationOutcome continued =
      missing_cli ? state.install_cli(ports, ports->app_version == "0.1.0" ? InstallChannel::Dev : InstallChannel::Stable,
                                      token)
                  : state.connect_explicit_local(ports, token);
  // On success both first-run flags are left set here; they are withdrawn only when the
  // continuation failed.
  if (continued) return continued;
  {
    auto navigation = state.navigation();
    navigation->first_run_pending = false;
    navigation->first_run_onboarding = false;
  }
  snapshot.setup_error = std::move(continued.error());
  return snapshot;
}

}  // namespace first_run

OperationOutcome DesktopState::connect(const PortsRef& ports, SelectionToken token) const {
  // Asked before connecting, so that nothing connect_selected() does can change whether this
  // counts as a first run.
  Result<bool> verdict = first_run::verdict(*ports);
  OperationOutcome connected = connect_selected(ports, false, token);
  if (connected) return first_run::complete(std::move(*connected), verdict, *this, ports, token);
  // A failed connect is turned over to remote_failure only when remote settings are saved. Without
  // them the connect error goes back as it is, and an error from this lookup takes its place.
  auto settings = ports->saved_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!*settings) return connected;
  return ports->remote_failure(connected.error(), token);
}

OperationOutcome DesktopState::connect_selected(const PortsRef& ports, bool local_only, SelectionToken token) const {
  // Held to the end of the function, service calls included. The watchdog only tries this lock and
  // skips its round when it is taken, so it does not touch the service or the window in the
  // meantime.
  std::unique_lock operation(operation_lock());

  if (!local_only) {
    auto saved = ports->load_saved_remote();
    if (!saved) return std::unexpected(std::move(saved.error()));
    // A saved remote gateway leaves here, before the window is taken over and before the tunnel is
    // cleared.
    if (*saved) return ports->connect_saved_remote(**saved, token);
    auto taken = on_main(*ports->main, ports, [token](DesktopState& state, PortsRef& p) -> Result<void> {
      auto navigation = state.navigation();
      // The queue's selection lock comes after the navigation lock; the handle is a copy of the one queue.
      GatewayOperationQueue queue = p->queue;
      // The result is ignored on purpose of control flow: with a stale token the window is not
      // taken over, but the function still goes on to the local checks below.
      queue.while_current(token, [&] { take_over_locally(*navigation, *p); });
      return {};
    });
    if (!taken) return std::unexpected(std::move(taken.error()));
  }

  // From here on the desktop is on the local gateway: the SSH tunnel of a remote gateway before it goes, and with
  // it the repair that its ssh's end would start. The remote dashboard that came through it is left stale, not
  // failed, so that it hands the main window to nobody before the local page replaces it. The local take-over made
  // it stale already; the port does so itself when a newer operation overtook the take-over above.
  ports->clear_tunnel();
  // The error is not returned at once, because the two branches below treat a program that is not
  // found differently from other failures.
  auto cli = resolve_cli(ports);
  if (local_only) {
    if (!cli) {
      if (cli.error().kind() == cli::CliError::Kind::NotFound) {
        return show_cli_recovery(ports, cli.error(), true, std::nullopt);
      }
      return std::unexpected(cli.error().to_string());
    }
  } else {
    // The order matters: a CLI error other than NotFound fails first, then a configured gateway
    // without its program leads to the recovery page, and the rest is setup. No configuration and
    // no program gives missing_cli_snapshot(), which first_run::complete() can answer with an
    // installation. Past this block cli holds a value on both branches, which the dereferences
    // below rely on.
    auto configured = ports->has_configured_gateway();
    if (!configured) return std::unexpected(std::move(configured.error()));
    if (!cli && cli.error().kind() != cli::CliError::Kind::NotFound) return std::unexpected(cli.error().to_string());
    if (*configured && !cli) return show_cli_recovery(ports, cli.error(), false, std::nullopt);
    if (!*configured) {
      GatewaySnapshot snapshot = cli ? unconfigured_snapshot() : missing_cli_snapshot();
      ports->update_tray(snapshot);
      return snapshot;
    }
  }

  auto status = ports->service_status(*cli);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->reachable) {
    // A reachable service is not enough: the dashboard must also be obtained before the connection
    // is finished, and its failure fails the connect.
    auto ready = ports->dashboard(*cli, std::move(*status));
    if (!ready) return std::unexpected(std::move(ready.error()));
    return finish_local_connection(ports, *cli, std::move(*ready));
  }

  const auto mode = status->phase == gateway::GatewayPhase::Stopped ? local_mode::stopped : local_mode::reconnecting;
  // Without take-over, a false result means the window is in use for settings or preparation, or
  // the program is quitting. That is no failure, so only an error is checked and the tray is still
  // updated.
  auto shown = navigate_local(ports, local_url(mode), false, std::nullopt, false);
  if (!shown) return std::unexpected(std::move(shown.error()));
  ports->update_tray(*status);
  std::optional<std::uint64_t> watched;
  {
    // The number is drawn inside the block and the watchdog started after it, so the navigation
    // state is not held while a thread is created. With settings open or preparation under way no
    // watchdog starts.
    auto navigation = this->navigation();
    if (!navigation->settings_return && !navigation->preparing) watched = navigation->advance();
  }
  if (watched) watch_local(ports, *cli, *watched);
  return std::move(*status);
}

OperationOutcome DesktopState::connect_explicit_local(const PortsRef& ports, SelectionToken token) const {
  // Unlike in connect_selected(), this take-over does not depend on the token being current.
  auto shown = on_main(*ports->main, ports, [](DesktopState& state, PortsRef& p) -> Result<void> {
    auto navigation = state.navigation();
    take_over_locally(*navigation, *p);
    auto current = p->main_webview_url();
    // A missing main window ends the operation. Any other failure to read the address falls
    // through to showing the local page.
    if (!current && current.error() == main_window_unavailable_text) return std::unexpected(std::move(current.error()));
    if (current) {
      // An unreadable address is not the local page: the page is shown afresh.
      auto url = base::Url::parse(*current);
      // The window already shows a local page, so it is left as it is instead of being loaded
      // again.
      if (url && state.main_window_has_local_url(*url)) return {};
    }
    return p->show_local_page(state.local_url(local_mode::reconnecting));
  });
  if (!shown) return std::unexpected(std::move(shown.error()));

  auto cli = resolve_cli(ports);
  // connect_selected() resolves the program again and turns the failure into the recovery page or
  // an error, so the error is not handled twice. It also takes the operation lock itself.
  if (!cli) return connect_selected(ports, true, token);
  auto status = ports->service_status(*cli);
  if (!status) return std::unexpected(std::move(status.error()));
  // Installation needs both to be false: a service that answers without being reported as
  // installed is simply connected to.
  if (!status->installed && !status->reachable) return install_cli(ports, InstallChannel::Stable, token);
  return connect_selected(ports, true, token);
}

OperationOutcome DesktopState::finish_local_connection(const PortsRef& ports, const cli::TarnwickCli& cli,
                                                       gateway::ReadyGateway ready) const {
  // Copied first because ready is moved into the closure below.
  GatewaySnapshot kept = ready.snapshot;
  auto watched = on_main(*ports->main, ports,
                         [ready = std::move(ready)](DesktopState& state,
                                                    PortsRef& p) -> Result<std::optional<std::uint64_t>> {
                           // Kept for the whole closure, so the permission check, the navigation
                           // and the new generation all see the same state.
                           auto navigation = state.navigation();
                           // An empty optional is a success without a watchdog; the caller still
                           // receives the ready snapshot.
                           if (!navigation->permits_local_completion(state.quitting())) return std::nullopt;
                           // With settings open the page stays, yet the configuration and the tray
                           // below still follow the new gateway.
                           if (!navigation->settings_return) {
                             auto shown = p->navigate_local_document(*navigation, ready.browser_url, true, true);
                             if (!shown) return std::unexpected(std::move(shown.error()));
                           }
                           p->set_operator_configuration(ready.config);
                           p->update_tray(ready.snapshot);
                           if (navigation->preparing || navigation->settings_return) return std::nullopt;
                           return navigation->advance();
                         });
  if (!watched) return std::unexpected(std::move(watched.error()));
  if (*watched) watch_local(ports, cli, **watched);
  return kept;
}

// Three outcomes must be told apart: true means the page was shown, false that the request no
// longer applies, and an error that showing it failed. The watchdog ends on false but carries on
// after an error.
std::expected<bool, std::string> DesktopState::navigate_local(const PortsRef& ports, const base::Url& url,
                                                              bool take_over,
                                                              std::optional<std::uint64_t> expected_generation,
                                                              bool dashboard) const {
  return on_main(*ports->main, ports,
                 [address = url.href(), take_over, expected_generation, dashboard](
                     DesktopState& state, PortsRef& p) -> std::expected<bool, std::string> {
                   auto navigation = state.navigation();
                   if (state.quitting()) return false;
                   // Tested before the take-over so that an outdated request cannot claim the
                   // window: expecting 7 when the generation is 8 returns false.
                   if (expected_generation && *expected_generation != navigation->generation) return false;
                   if (take_over) {
                     take_over_locally(*navigation, *p);
                   } else if (navigation->settings_return || navigation->preparing) {
                     return false;
                   }
                   auto shown = p->navigate_local_document(*navigation, address, false, dashboard);
                   if (!shown) return std::unexpected(std::move(shown.error()));
                   return true;
                 });
}

OperationOutcome run_operation(const DesktopState& state, const PortsRef& ports, const GatewayOperation& operation,
                               SelectionToken token) {
  // Without a generic lambda, a new operation type fails to compile until it gets a body.
  // RunRuntimeAction must carry a non-null action, since it is dereferenced here.
  return std::visit(
      Overloaded{
          [&](const op::Connect&) {
            // Whoever queued it (the page's bootstrap, the tray), the first connect lets the remembered saved
            // gateway back into the main window.
            if (ports->admit_bootstrap) ports->admit_bootstrap();
            return state.connect(ports, token);
          },
          [&](const op::ConnectExplicitLocal&) { return state.connect_explicit_local(ports, token); },
          [&](const op::InstallCli& install) { return state.install_cli(ports, install.channel, token); },
          [&](const op::RunGatewayAction& action) { return state.gateway_action(ports, action.action); },
          [&](const op::RunRuntimeAction& action) { return state.runtime_action(ports, *action.action, token); },
          [&](const op::ConnectRemote& remote) { return state.connect_remote(ports, remote.request, token); },
          [&](const op::PromoteProfile& promote) {
            return state.promote_profile(ports, promote.request, token, promote.guard);
          },
          [&](const op::RetryRemote&) { return state.retry_remote(ports, token); },
          [&](const op::RecoverRemote& recover) {
            return state.recover_remote(ports, token, recover.route_generation);
          },
      },
      operation);
}

void report_unawaited(const DesktopState& state, const PortsRef& ports, const GatewayOperation& operation,
                      const std::string& error) {
  if (std::holds_alternative<op::RunRuntimeAction>(operation)) {
    if (ports->show_runtime_error) {
      ports->show_runtime_error(error);
    } else {
      std::fprintf(stderr, "Bundled runtime action failed: %s\n", error.c_str());
    }
    return;
  }
  // show_error takes no message, so for these operations the error text is not passed on.
  state.show_error(ports);
}

}  // namespace desktop

/*
 * Finds the command-line program, installs it when discovery reports it missing, and leads the
 * window on to the local Gateway dashboard or to a recovery page. install_cli works under the
 * operation lock and stores its handle in the cache that resolve_cli reads, so later lookups can
 * skip discovery. On the install path the first failure ends the work and its text is returned.
 * show_cli_recovery turns a discovery error into a page, a tray state and a snapshot.
 */
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "shell/desktop_state.hpp"
#include "shell/local_connection.hpp"
#include "shell/navigation_state.hpp"
#include "shell/shell_ports.hpp"

namespace desktop {

namespace {

constexpr std::string_view launcher_unavailable_text =
    "The existing CLI launcher is unavailable. Repair it before installing a Gateway.";
constexpr std::string_view installed_connect_failed_text = "Tarnwick is installed, but connecting to the Gateway failed: ";
constexpr std::string_view installed_open_failed_text =
    "Tarnwick is installed, but opening the Gateway dashboard failed: ";

// A program that is not found is installed; a launcher that exists but does not work is the user's to repair, and
// one named by the environment is never replaced behind the user's back.
Result<cli::TarnwickCli> install_missing(const ShellPorts& ports, InstallChannel channel,
                                         const runtime_action::BundledRuntime& runtime) {
  // Presence alone counts, so a variable set to an empty value also stops the install.
  if (std::getenv("TARNWICK_DESKTOP_CLI") != nullptr) return std::unexpected(std::string(launcher_unavailable_text));
  auto home = ports.tarnwick_home();
  if (!home) return std::unexpected(home.error().to_string());
  auto absent = ports.managed_launcher_absent(*home);
  if (!absent) return std::unexpected(std::move(absent.error()));
  if (!*absent) return std::unexpected(std::string(launcher_unavailable_text));
  auto installed = ports.install(channel);
  if (!installed) return std::unexpected(std::move(installed.error()));
  // Discovery runs a second time to get a handle for what was just installed, and that handle is
  // bound to the bundled runtime before it is returned.
  auto found = ports.discover_cli();
  if (!found) return std::unexpected(found.error().to_string());
  auto bound = ports.bind_runtime(*found, runtime);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return std::move(*found);
}

}  // namespace

std::expected<cli::TarnwickCli, cli::CliError> DesktopState::resolve_cli(const PortsRef& ports) const {
  // Discovery runs under the cache lock, so at most one runs at a time.
  auto cache = cli_cache();
  // A cached handle that is no longer available is looked up afresh. A failed discovery leaves the
  // old entry in place, so the next call tests it again.
  if (*cache && (*cache)->available()) return **cache;
  auto found = ports->discover_cli();
  if (found) *cache = *found;
  return found;
}

OperationOutcome DesktopState::install_cli(const PortsRef& ports, InstallChannel channel, SelectionToken token) const {
  std::unique_lock operation(operation_lock());
  // Seeded before discovery, so a runtime failure ends the call before anything is installed.
  auto runtime = ports->seed_runtime();
  if (!runtime) return std::unexpected(std::move(runtime.error()));

  auto handle = ports->discover_cli();
  if (!handle) {
    if (handle.error().kind() != cli::CliError::Kind::NotFound) return std::unexpected(handle.error().to_string());
    auto installed = install_missing(*ports, channel, *runtime);
    if (!installed) return std::unexpected(std::move(installed.error()));
    handle = std::move(*installed);
  }

  // Holds copies of the state, the ports and the token, so it does not depend on this frame. It
  // turns false once the program is quitting or the token's selection is no longer current.
  runtime_action::IsCurrent is_current = [state = *this, ports, token] {
    return !state.quitting() && ports->queue.selection_is_current(token);
  };
  auto switched = ports->fresh_runtime(*handle, *runtime, is_current);
  if (!switched) return std::unexpected(std::move(switched.error()));

  *cli_cache() = *handle;
  ports->request_chrome_setup(*handle);
  navigation()->first_run_pending = true;

  // The program is in place from here on, so later errors get a prefix that says so. The handle
  // stays cached when the status or dashboard step fails.
  auto status = ports->service_status(*handle);
  if (!status) return std::unexpected(std::string(installed_connect_failed_text) + status.error());
  auto ready = ports->dashboard(*handle, std::move(*status));
  if (!ready) return std::unexpected(std::string(installed_connect_failed_text) + ready.error());
  auto finished = finish_local_connection(ports, *handle, std::move(*ready));
  if (!finished) return std::unexpected(std::string(installed_open_failed_text) + finished.error());
  return finished;
}

OperationOutcome DesktopState::show_cli_recovery(const PortsRef& ports, const cli::CliError& error, bool take_over,
                                                 std::optional<std::uint64_t> expected_generation) const {
  GatewaySnapshot snapshot = missing_cli_snapshot();
  std::string_view mode = local_mode::missing_cli;
  if (error.kind() != cli::CliError::Kind::NotFound) {
    snapshot.status = "CLI unavailable";
    snapshot.detail = error.to_string();
    mode = local_mode::error;
  }
  auto shown = navigate_local(ports, local_url(mode), take_over, expected_generation, false);
  // The window belongs to someone else now: leave their operator connection and tray alone.
  if (shown && !*shown) return snapshot;
  // Reached on success and on a navigation error alike: the operator configuration is cleared and
  // the tray updated first, and only then is the error returned.
  ports->set_operator_configuration(std::nullopt);
  ports->update_tray(snapshot);
  if (!shown) return std::unexpected(std::move(shown.error()));
  return snapshot;
}

}  // namespace desktop

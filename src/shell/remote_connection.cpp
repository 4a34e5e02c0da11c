// The remote road: connecting a remote gateway directly or through an SSH tunnel, showing its failures, and the
// one automatic repair of a lost tunnel. The worker does everything that can take long (the tunnel start, the
// configuration file); the main-thread step checks that the connect is still wanted and only then saves,
// publishes and installs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "remote/config_file.hpp"
#include "remote/remote_gateway.hpp"
#include "remote/saved_credentials.hpp"
#include "remote/tunnel_manager.hpp"
#include "shell/desktop_state.hpp"
#include "shell/native_auth.hpp"
#include "shell/navigation_state.hpp"
#include "shell/shell_ports.hpp"

namespace desktop {

namespace {

constexpr std::string_view nothing_saved_text = "No remote Gateway is saved. Edit the connection settings.";
constexpr std::string_view promotion_cancelled_text = "The Primary Gateway change was cancelled.";
constexpr std::string_view url_missing_text = "Enter the URL of your remote Gateway.";
constexpr std::string_view tunnel_superseded_text = "The SSH connection was superseded.";
constexpr std::string_view second_exit_text =
    "The SSH connection closed again. Open Connection Settings to retry or edit it.";

// A tunnel on its way from the worker to the tunnel manager, and whatever the manager hands back. What is left in it
// when the operation ends is destroyed on the worker, which kills and reaps its ssh child there rather than on the
// main thread.
struct TunnelSlot {
  // Guards `tunnel`, which the worker and the main-thread step both reach through the shared slot.
  std::mutex mutex;
  remote_gateway::OwnedTunnel tunnel;

  void drop() {
    // Declared outside the locked block, so the tunnel is destroyed after the mutex is released;
    // ending the ssh child may take time and should not hold up the other thread.
    remote_gateway::OwnedTunnel left;
    {
      std::lock_guard lock(mutex);
      left = std::move(tunnel);
    }
  }
};

std::string tunnel_url(const remote_gateway::SshTunnel& tunnel) {
  return fmt::format("ws://127.0.0.1:{}/", tunnel.local_port());
}

bool is_ssh(const RemoteGatewayRequest& request) { return request.transport == "ssh"; }

// A connect without a guard, or ports without a promotion check, counts as current.
bool guard_current(const ShellPorts& ports, const std::shared_ptr<const PromotionGuard>& guard) {
  return !guard || !ports.promotion_current || ports.promotion_current(*guard);
}

}  // namespace

OperationOutcome DesktopState::connect_remote(const PortsRef& ports, RemoteGatewayRequest request,
                                              SelectionToken token) const {
  // Held for the whole connect, including the wait for the main thread, so two operations that
  // take this lock never overlap.
  std::lock_guard lock(operation_lock());
  auto connected = connect_remote_guarded(ports, std::move(request), true, token, nullptr);
  // The failure is shown in the window's status, but the caller still receives the original error,
  // unlike in retry_remote.
  if (!connected) (void)remote_failure(ports, connected.error(), token, std::nullopt);
  return connected;
}

OperationOutcome DesktopState::retry_remote(const PortsRef& ports, SelectionToken token) const {
  std::lock_guard lock(operation_lock());
  // The lambda brings a failed load, an empty store and a failed connect to one result, so that
  // they are reported in the same way.
  auto connected = [&]() -> OperationOutcome {
    auto saved = ports->load_saved_remote();
    if (!saved) return std::unexpected(std::move(saved.error()));
    if (!*saved) return std::unexpected(std::string(nothing_saved_text));
    // The request comes from the saved settings, so it is neither written back nor completed with
    // saved credentials.
    return connect_remote_guarded(ports, std::move(**saved), false, token, nullptr);
  }();
  if (connected) return connected;
  // The answer here is the failure snapshot, so a failed retry normally reaches the caller as a
  // value in the remote-error phase rather than as an error.
  return remote_failure(ports, std::move(connected.error()), token, std::nullopt);
}

OperationOutcome DesktopState::promote_profile(const PortsRef& ports, RemoteGatewayRequest request,
                                               SelectionToken token,
                                               const std::shared_ptr<const PromotionGuard>& guard) const {
  std::lock_guard lock(operation_lock());
  // The error goes back to the caller alone; this road does not pass it to remote_failure.
  return connect_remote_guarded(ports, std::move(request), true, token, guard);
}

// Expects the operation lock to be held. The slow part runs on the calling worker and ends with an
// address, a dashboard address and a script; one main-thread step then rechecks ownership and
// saves, publishes the tunnel, sets the operator configuration and installs the dashboard, in that
// order. A refusal before that step leaves the saved settings and the window as they were.
OperationOutcome DesktopState::connect_remote_guarded(const PortsRef& ports, RemoteGatewayRequest request, bool save,
                                                      SelectionToken token,
                                                      const std::shared_ptr<const PromotionGuard>& guard) const {
  if (quitting()) return std::unexpected(std::string(quitting_text));
  if (!guard_current(*ports, guard)) return std::unexpected(std::string(promotion_cancelled_text));
  std::uint64_t base_generation = 0;
  {
    auto navigation = this->navigation();
    if (navigation->settings_selection == token) return std::unexpected(std::string(superseded_by_navigation_text));
    // The generation is read and the lock released before the slow work. The main-thread step
    // compares against this number, so any take-over in between ends the connect.
    base_generation = navigation->generation;
  }
  if (auto valid = remote_gateway::validate_request(request); !valid) return std::unexpected(std::move(valid.error()));

  auto& tunnels = this->tunnels();
  std::optional<remote_gateway::TunnelWork> work;
  // A direct connect needs this too when a tunnel route exists, because it retires that route
  // below. `work` stays alive until the function returns, after the main-thread step has answered.
  if (is_ssh(request) || tunnels.has_route()) {
    auto begun = tunnels.begin();
    if (!begun) return std::unexpected(std::move(begun.error()));
    work.emplace(std::move(*begun));
  }

  auto slot = std::make_shared<TunnelSlot>();
  // Whatever way this ends, a tunnel the manager did not take over is killed here, on the worker.
  struct DropSlot {
    std::shared_ptr<TunnelSlot> slot;
    ~DropSlot() { slot->drop(); }
  } drop_slot{slot};

  std::string address_text;
  std::optional<std::uint64_t> reused_generation;
  if (is_ssh(request)) {
    if (auto reused = tunnels.reusable(request)) {
      // With a reusable tunnel nothing is started and the slot stays empty; the route's generation
      // goes along so that publishing can refer to the existing route.
      address_text = reused->url;
      reused_generation = reused->generation;
    } else {
      std::optional<base::Url> address;
      // Over SSH the gateway address is optional; without one, the tunnel start receives no
      // address.
      if (request.url) {
        auto normalized = remote_gateway::normalize_gateway_url(*request.url);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        address = std::move(*normalized);
      }
      // Lets the tunnel start learn that its result is no longer wanted: on quitting, a withdrawn
      // promotion, a moved generation, or this selection having entered the settings. It takes the
      // navigation lock, so it must not be called with that lock held.
      auto superseded = [this, ports, guard, base_generation, token] {
        if (quitting()) return true;
        if (!guard_current(*ports, guard)) return true;
        auto navigation = this->navigation();
        return navigation->generation != base_generation || navigation->settings_selection == token;
      };
      if (!ports->start_tunnel) return std::unexpected(std::string(tunnel_superseded_text));
      auto started = ports->start_tunnel(request, address, superseded);
      if (!started) return std::unexpected(std::move(started.error()));
      // From here on the address is the tunnel's local end, not the one in the request. It has to
      // be read before the tunnel is moved into the slot.
      address_text = tunnel_url(**started);
      std::lock_guard lock(slot->mutex);
      slot->tunnel = std::move(*started);
    }
  } else {
    // A direct connection has no other source for its address, so here the URL is required.
    if (!request.url) return std::unexpected(std::string(url_missing_text));
    auto normalized = remote_gateway::normalize_gateway_url(*request.url);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    address_text = normalized->href();
  }
  auto address = base::Url::parse(address_text);
  if (!address) return std::unexpected(std::string(invalid_dashboard_url_text));

  // Only a failure matters here; the value is not used. It is checked before credentials are
  // resolved and before anything is saved.
  if (auto checked = remote_gateway::resolve_remote_tls_fingerprint(request, address->href()); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // What the user submitted is what gets saved; the connection itself may use saved secrets.
  const RemoteGatewayRequest submitted = request;
  RemoteGatewayRequest working = request;
  std::optional<std::filesystem::path> config_path;
  if (save) {
    auto path = remote_gateway::config_path();
    if (!path) return std::unexpected(std::move(path.error()));
    // Works on the submitted copy and yields a separate request, so secrets filled in from the
    // saved file reach the connection through `working` and never get into `submitted`.
    auto resolved = remote_gateway::resolve_submitted_credentials_at(*path, submitted);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    working = std::move(*resolved);
    config_path = std::move(*path);
  }
  auto dashboard = remote_gateway::dashboard_url(*address);
  if (!dashboard) return std::unexpected(std::move(dashboard.error()));
  // Passing true selects the script without credentials, so the page gets neither the token nor
  // the password from it.
  auto script = native_auth_initialization_script(*dashboard, address->href(), working, true);
  if (!script) return std::unexpected(std::move(script.error()));

  // What the main-thread step needs, held by value apart from the shared slot, ports and guard.
  struct Connect {
    PortsRef ports;
    std::shared_ptr<TunnelSlot> slot;
    std::shared_ptr<const PromotionGuard> guard;
    RemoteGatewayRequest submitted;
    RemoteGatewayRequest working;
    base::Url address;
    base::Url dashboard;
    std::string script;
    std::optional<std::uint64_t> reused_generation;
    std::uint64_t base_generation;
    SelectionToken token;
    bool save;
  };
  Connect connect{ports,   slot,        guard,      submitted,         std::move(working), *address, *dashboard,
                  *script, reused_generation, base_generation, token, save};
  auto answer = on_main(*ports->main, std::move(connect), [](DesktopState& state, Connect& c) -> OperationOutcome {
    if (state.quitting()) return std::unexpected(std::string(quitting_text));
    // Stays empty when the queue finds that the token is no longer current. Otherwise it holds the
    // step's own outcome, which may itself be an error.
    std::optional<OperationOutcome> stepped;
    std::optional<GatewaySnapshot> fell_back;
    {
      // The navigation lock is held through the whole step, so no take-over can fall between the
      // generation check and the installation. The slot's mutex is taken inside it; code that
      // needs both must keep this order.
      auto navigation = state.navigation();
      GatewayOperationQueue queue = c.ports->queue;
      stepped = queue.while_current(c.token, [&]() -> OperationOutcome {
        return navigation->while_preparing(
            c.base_generation, c.token, [&](NavigationState::PreparingSteps& steps) -> OperationOutcome {
              // The guard is asked again immediately before the first lasting change, since the
              // promotion may have been withdrawn during the tunnel start.
              if (!guard_current(*c.ports, c.guard)) return std::unexpected(std::string(promotion_cancelled_text));
              if (c.save) {
                auto path = remote_gateway::config_path();
                if (!path) return std::unexpected(std::move(path.error()));
                // Saving comes before the tunnel and operator changes, so a failed write leaves
                // the running connection in place.
                auto saved = remote_gateway::save_config_at(*path, c.submitted, c.address.href(), true);
                if (!saved) return std::unexpected(std::move(saved.error()));
              }
              auto& tunnels = state.tunnels();
              if (is_ssh(c.working)) {
                std::lock_guard slot_lock(c.slot->mutex);
                remote_gateway::TunnelRoute route{c.working, c.address.href(), 0};
                // For a reused tunnel the slot is empty, and the flag and generation name the
                // existing route instead; for a new one they are false and 0.
                auto published = tunnels.publish(c.slot->tunnel, std::move(route), c.reused_generation.has_value(),
                                                 c.reused_generation.value_or(0), true);
                if (!published) return std::unexpected(std::move(published.error()));
              } else {
                // A direct connect has no use for the old tunnel. It is moved into the slot rather
                // than destroyed here, so that its ssh child ends on the worker.
                auto retired = tunnels.take();
                std::lock_guard slot_lock(c.slot->mutex);
                c.slot->tunnel = std::move(retired);
              }

              gateway_ws::GatewayWsConfig config(
                  c.address.href(), c.working.token, c.working.password,
                  c.address.scheme() == "wss" ? c.working.tls_fingerprint : std::nullopt, true);
              // The fingerprint is given to the configuration for "wss" alone, as a plain "ws"
              // connection has no certificate to compare.
              auto scope = remote_gateway::desktop_node_identity_scope(c.working, c.address);
              if (!scope) return std::unexpected(std::move(scope.error()));
              config.device_identity_scope = std::move(*scope);
              c.ports->set_operator_configuration(std::move(config));

              // Must be read before install_remote, which drops the return record.
              const bool had_return = navigation->settings_return.has_value();
              GatewaySnapshot snapshot = remote_opening_snapshot();
              // From here the connect owns a new generation, so it has to come before the
              // dashboard is installed: page loads are matched against that number.
              steps.install_remote();

              // The fall-back of a failed install: the window goes to the connection settings and this connect
              // lets go of the document it was preparing.
              bool abandoned = false;
              // Works through the navigation handle this step already holds, so the port can call
              // it without locking again. The advance makes page loads of the connect's own
              // generation stale.
              auto abandon = [&navigation, &abandoned] {
                navigation->advance();
                navigation->settings_return.reset();
                abandoned = true;
              };
              // There are three outcomes: an error, true when the document is in the main window,
              // and false when the connect stands but the window was not given the document.
              auto installed = c.ports->install_remote_dashboard(c.dashboard, c.script, abandon);
              if (!installed) {
                // The settings page it fell back to may ask for its hand-off before this connect's failure is
                // reported, which then counts as overtaken by the page: the page finds the failure here already.
                if (abandoned) {
                  fell_back = remote_error_snapshot(installed.error());
                  navigation->remote_snapshot = fell_back;
                }
                return std::unexpected(std::move(installed.error()));
              }
              if (*installed) {
                steps.installed_document(state.quitting());
                if (c.ports->show_main_window) c.ports->show_main_window();
                if (c.ports->restore_window_selections) c.ports->restore_window_selections();
              } else if (had_return && c.ports->main_webview_url) {
                // The user came from the settings page and the window did not take the dashboard.
                // If it still shows those settings, the selected gateway is put back; an
                // unreadable address leaves the window alone.
                std::optional<base::Url> parsed;
                if (auto current = c.ports->main_webview_url()) {
                  if (auto url = base::Url::parse(*current)) parsed = std::move(*url);
                }
                if (parsed && state.main_window_has_connection_settings_url(*parsed) &&
                    c.ports->restore_selected_main) {
                  if (auto restored = c.ports->restore_selected_main(); !restored) {
                    return std::unexpected(std::move(restored.error()));
                  }
                }
              }
              return snapshot;
            });
      });
    }
    if (!stepped) return std::unexpected(std::string(another_connection_owns_text));
    // The tray is updated after the navigation lock has been released. A fall-back snapshot exists
    // only together with an error, so at most one of these two updates runs.
    if (*stepped) c.ports->update_tray(**stepped);
    if (fell_back) c.ports->update_tray(*fell_back);
    return std::move(*stepped);
  });
  return answer;
}

// True means the caller has nothing further to present: the program is quitting, the dashboard was
// shown, or a remote connect is preparing.
std::expected<bool, std::string> DesktopState::present_remote_dashboard(const PortsRef& ports) const {
  if (quitting()) return true;
  if (ports->present_main_dashboard) {
    auto presented = ports->present_main_dashboard();
    if (!presented) return std::unexpected(std::move(presented.error()));
    if (*presented) return true;
  }
  return navigation()->preparing;
}

// Works in two ways. With a route generation, the failure concerns a tunnel and counts while that
// route is current; without one, it concerns a connect and gives way to the settings page and to a
// dashboard already on screen.
OperationOutcome DesktopState::remote_failure(const PortsRef& ports, std::string failure, SelectionToken token,
                                              std::optional<std::uint64_t> route_generation) const {
  struct Failure {
    PortsRef ports;
    std::string failure;
    SelectionToken token;
    std::optional<std::uint64_t> route_generation;
  };
  return on_main(*ports->main, Failure{ports, std::move(failure), token, route_generation},
                 [](DesktopState& state, Failure& f) -> OperationOutcome {
                   GatewaySnapshot snapshot = remote_error_snapshot(f.failure);
                   bool show = false;
                   {
                     auto navigation = state.navigation();
                     const bool skipped =
                         state.quitting() ||
                         (f.route_generation && !state.tunnels().route_is_current(*f.route_generation)) ||
                         (!f.route_generation && navigation->settings_selection == f.token);
                     if (!skipped) {
                       GatewayOperationQueue queue = f.ports->queue;
                       queue.while_current(f.token, [&] {
                         if (f.route_generation) {
                           // A lost tunnel also breaks a dashboard that is already loaded, so this
                           // status is stored without the two tests below.
                           navigation->remote_snapshot = snapshot;
                           show = true;
                           return;
                         }
                         if (navigation->settings_return &&
                             navigation->settings_return->generation == navigation->generation) {
                           // Kept for the open settings page; neither the window's status nor the
                           // tray changes now.
                           navigation->settings_return->deferred_snapshot = snapshot;
                           return;
                         }
                         // The remote dashboard of the current connect on screen reports its own failures.
                         if (navigation->preparing && navigation->remote_load_generation == navigation->generation) {
                           return;
                         }
                         navigation->remote_snapshot = snapshot;
                         show = true;
                       });
                     }
                   }
                   if (show) f.ports->update_tray(snapshot);
                   // The snapshot is answered even if it was skipped or deferred, so a value here
                   // does not mean that the failure was shown.
                   return snapshot;
                 });
}

// Starts the lost tunnel again under the same request and replaces its route without reinstalling
// the dashboard. A repair no longer wanted answers the opening snapshot instead of an error, so
// nothing is reported for it.
OperationOutcome DesktopState::recover_remote(const PortsRef& ports, SelectionToken token,
                                              std::uint64_t route_generation) const {
  std::lock_guard lock(operation_lock());
  auto& tunnels = this->tunnels();
  auto route = tunnels.route(route_generation);
  if (!route) return remote_opening_snapshot();
  // Waiting for the operation lock may have taken a while, so the selection and the route are
  // checked again before a child is started.
  if (quitting() || !ports->queue.selection_is_current(token) || !tunnels.route_is_current(route_generation)) {
    return remote_opening_snapshot();
  }
  auto begun = tunnels.begin();
  if (!begun) return std::unexpected(std::move(begun.error()));
  remote_gateway::TunnelWork work = std::move(*begun);

  // The new child listens where the old one did: the operator configuration and the dashboard keep that address.
  std::optional<base::Url> address;
  if (auto parsed = base::Url::parse(route->url)) address = std::move(*parsed);
  // The navigation generation is left out on purpose of this test: moving the window does not end
  // the need for the tunnel, while a replaced route or selection does.
  auto superseded = [this, ports, token, route_generation] {
    return quitting() || !ports->queue.selection_is_current(token) ||
           !this->tunnels().route_is_current(route_generation);
  };
  if (!ports->start_tunnel) return remote_failure(ports, std::string(tunnel_superseded_text), token, route_generation);
  auto started = ports->start_tunnel(route->request, address, superseded);
  if (!started) return remote_failure(ports, std::move(started.error()), token, route_generation);

  auto slot = std::make_shared<TunnelSlot>();
  // Read before the tunnel is moved into the slot, which leaves `started` without it.
  const std::string url = tunnel_url(**started);
  // No lock is needed yet, as the slot has not been shared with another thread.
  slot->tunnel = std::move(*started);

  struct Recovery {
    PortsRef ports;
    std::shared_ptr<TunnelSlot> slot;
    remote_gateway::TunnelRoute route;
    std::string url;
    SelectionToken token;
  };
  auto stepped = on_main(
      *ports->main, Recovery{ports, slot, *route, url, token}, [](DesktopState& state, Recovery& r) -> OperationOutcome {
        GatewayOperationQueue queue = r.ports->queue;
        // The result is nested: the outer level is empty when the selection is no longer current,
        // the inner one holds the publishing error.
        auto published = queue.while_current(r.token, [&]() -> Result<remote_gateway::TunnelRoute> {
          std::lock_guard slot_lock(r.slot->mutex);
          remote_gateway::TunnelRoute again{r.route.request, r.url, 0};
          // Names the lost route's generation as the one to continue, and passes false last where
          // a regular connect passes true.
          return state.tunnels().publish(r.slot->tunnel, std::move(again), true, r.route.generation, false);
        });
        if (!published) return remote_opening_snapshot();
        if (!*published) return std::unexpected(std::move(published->error()));
        if (r.ports->resume_operator_reconnect) r.ports->resume_operator_reconnect();
        GatewaySnapshot snapshot = remote_repair_snapshot();
        // The navigation lock is held for this assignment alone and is free again before the tray
        // is updated.
        state.navigation()->remote_snapshot = snapshot;
        r.ports->update_tray(snapshot);
        return snapshot;
      });
  // Ends here, on the worker, whatever publishing refused or handed back, before a failure is
  // reported.
  slot->drop();
  if (!stepped) return remote_failure(ports, std::move(stepped.error()), token, route_generation);
  return stepped;
}

std::expected<void, std::string> DesktopState::remote_child_closed(const PortsRef& ports,
                                                                   std::uint64_t route_generation) const {
  return on_main(*ports->main, ports,
                 [route_generation](DesktopState& state, PortsRef& p) -> std::expected<void, std::string> {
                   GatewaySnapshot snapshot = remote_error_snapshot(std::string(second_exit_text));
                   {
                     auto navigation = state.navigation();
                     // Checked under the navigation lock on the main thread: a route replaced
                     // since the exit was noticed must not mark the new connection as failed.
                     if (state.quitting() || !state.tunnels().route_is_current(route_generation)) return {};
                     navigation->remote_snapshot = snapshot;
                   }
                   p->update_tray(snapshot);
                   return {};
                 });
}

void DesktopState::start_tunnel_monitor(const PortsRef& ports) const {
  try {
    // The thread holds its own copies of the state and the ports, because it is detached and can
    // outlive this call. It sees quitting between two sleeps, so it may linger for one interval.
    std::thread([state = *this, ports] {
      while (!state.quitting()) {
        if (auto exited = state.tunnels().exited()) {
          if (exited->recover_on_exit) {
            // The repair is queued, not run here, so the monitor keeps polling while a tunnel
            // starts. An exit not marked for recovery is reported as the final failure instead.
            GatewayOperationQueue queue = ports->queue;
            (void)queue.submit(op::RecoverRemote{exited->route.generation});
          } else {
            (void)state.remote_child_closed(ports, exited->route.generation);
          }
        }
        std::this_thread::sleep_for(ports->tunnel_monitor_interval);
      }
    }).detach();
  } catch (const std::system_error&) {
    // Failing to create the thread ends the program, since lost tunnels would otherwise go
    // unnoticed by this monitor.
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace desktop

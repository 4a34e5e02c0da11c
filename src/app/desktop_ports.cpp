/*
 * Connects the controller and the browser set-up worker to the running program through small
 * lambdas that forward to the command-line service, the installer, the saved remote settings, the
 * window router and the tray. The operation queue, the operator client and the router are fetched
 * while the ports are built, so they must be managed beforehand, whereas DesktopState is looked up
 * when a port is called. Lambdas that need the application hold it by reference and must not
 * outlive it. Once filled, the table is moved into a shared const object and no port can be
 * replaced through it.
 */
#include "app/desktop_ports.hpp"

#include <cstdio>


#include "app/desktop_app.hpp"
#include "app/tray_app.hpp"
#include "connection/app_host.hpp"
#include "gateways/authorization.hpp"
#include "gateways/device_settings_requests.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/selection.hpp"
#include "remote/config_file.hpp"
#include "remote/saved_credentials.hpp"
#include "remote/ssh_tunnel.hpp"
#include "remote/tunnel_manager.hpp"
#include "runtime/bundled_runtime.hpp"
#include "runtime/chrome_setup.hpp"
#include "runtime/launcher.hpp"
#include "runtime/switch_over.hpp"
#include "runtime/tarnwick_home.hpp"
#include "shell/desktop_state.hpp"
#include "shell/notify.hpp"
#include "windows/main_window.hpp"

namespace desktop {

namespace {

// Translates the controller's action into the service's own enum. Restart leaves the switch for
// the final return, so an enumerator added without a case would restart the service.
gateway::GatewayAction service_word(GatewayAction action) {
  switch (action) {
    case GatewayAction::Start:
      return gateway::GatewayAction::Start;
    case GatewayAction::Stop:
      return gateway::GatewayAction::Stop;
    case GatewayAction::Restart:
      break;
  }
  return gateway::GatewayAction::Restart;
}

// Same shape as service_word, with Dev as the fall-out value: a channel added without a case would
// install from Dev.
installer::InstallChannel release_channel(InstallChannel channel) {
  switch (channel) {
    case InstallChannel::Stable:
      return installer::InstallChannel::Stable;
    case InstallChannel::Beta:
      return installer::InstallChannel::Beta;
    case InstallChannel::Dev:
      break;
  }
  return installer::InstallChannel::Dev;
}

}  // namespace

installer::PayloadLauncher payload_launcher(app_framework::App& app) {
  return [&app](const std::filesystem::path& prefix) -> std::expected<bool, std::string> {
    // The result has two layers. The outer one carries an error; the inner one is empty when there
    // is no package, which is an answer (false) and not a failure.
    auto package = bundled_runtime::seed_package(app);
    if (!package) return std::unexpected(std::move(package.error()));
    if (!*package) return false;
    const auto& [runtime, entry] = **package;
    // True is returned only after the launcher has been published. A failed publication comes back
    // as an error, because false would tell the caller to fall back to the script.
    auto published = runtime_action::install_launcher(prefix, runtime, entry, runtime_action::Purpose::Gateway);
    if (!published) return std::unexpected(std::move(published.error()));
    return true;
  };
}

std::shared_ptr<chrome_setup::ChromeSetup> make_chrome_setup(app_framework::App& app, std::string app_version) {
  chrome_setup::Environment env = chrome_setup::app_environment(app, std::move(app_version), payload_launcher(app));
  // Reads the flag anew on each call, so a quit that begins during a run is seen at the run's next
  // check.
  env.quitting = [&app] { return app.state<DesktopState>().quitting().load(); };
  native_device_settings::bind_dashboard_checks(app, env);
  env.notify = [&app](std::string_view title, std::string_view body) {
    notify::notify(app, std::string(title), std::string(body));
  };
  // The runtime is seeded when a binding is asked for, not while the environment is built, so a
  // seeding error reaches the caller of this binding and does not stop start-up. The purpose is
  // Browser here and Gateway in the bind_runtime port.
  env.bind_browser_runtime = [&app](const cli::TarnwickCli& handle) -> std::expected<void, std::string> {
    auto runtime = bundled_runtime::seed(app);
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    return runtime_action::bind_runtime(handle, *runtime, runtime_action::Purpose::Browser);
  };
  // The environment becomes const and shared at this point, so every callback has to be set above.
  return std::make_shared<chrome_setup::ChromeSetup>(std::make_shared<const chrome_setup::Environment>(std::move(env)));
}

PortsRef make_desktop_ports(app_framework::App& app, std::string app_version,
                            std::shared_ptr<chrome_setup::ChromeSetup> chrome_setup) {
  // The version is copied, not moved, because the install port below captures it too.
  ShellPorts ports(&app.main_thread(), app.state<GatewayOperationQueue>(), app_version);

  ports.discover_cli = [] { return cli::TarnwickCli::discover(); };
  ports.service_status = [](const cli::TarnwickCli& handle) { return gateway::status(handle); };
  ports.dashboard = [](const cli::TarnwickCli& handle, GatewaySnapshot snapshot) {
    return gateway::dashboard(handle, std::move(snapshot));
  };
  ports.service_action = [](const cli::TarnwickCli& handle, GatewayAction action) {
    return gateway::act(handle, service_word(action));
  };
  ports.tarnwick_home = [] { return cli::tarnwick_home(); };
  ports.managed_launcher_absent = [](const std::filesystem::path& home) {
    return installer::managed_launcher_absent(home);
  };
  // Captures the version by value, since the parameter is gone by the time an install runs. A new
  // payload launcher is made for each install.
  ports.install = [&app, app_version](InstallChannel channel) {
    return installer::install(app, release_channel(channel), app_version, payload_launcher(app));
  };
  ports.seed_runtime = [&app] { return bundled_runtime::seed(app); };
  ports.bind_runtime = [](const cli::TarnwickCli& handle, const runtime_action::BundledRuntime& runtime) {
    return runtime_action::bind_runtime(handle, runtime, runtime_action::Purpose::Gateway);
  };
  ports.fresh_runtime = [](const cli::TarnwickCli& handle, const runtime_action::BundledRuntime& runtime,
                            const runtime_action::IsCurrent& is_current) {
    return runtime_action::fresh(handle, runtime, is_current);
  };
  ports.perform_runtime = [](const cli::TarnwickCli& handle, const runtime_action::BundledRuntime& runtime,
                              const runtime_action::Observation& before, const runtime_action::IsCurrent& is_current) {
    return runtime_action::perform(handle, runtime, before, false, is_current);
  };
  // Nothing is returned, so the caller gets no outcome to check, unlike with the fresh and perform
  // ports.
  ports.collect_runtimes = [](const cli::TarnwickCli& handle, const runtime_action::BundledRuntime& runtime,
                               const runtime_action::Observation& before, const runtime_action::Observation& after,
                               const runtime_action::IsCurrent& is_current) {
    runtime_action::collect_after_healthy(handle, runtime, before, after, is_current);
  };
  ports.fetch_approvals = [](const cli::TarnwickCli& handle) { return pending_approvals::fetch(handle); };
  // The lambda shares ownership of the worker. With a null worker the request does nothing.
  ports.request_chrome_setup = [chrome_setup](const cli::TarnwickCli& handle) {
    if (chrome_setup) chrome_setup->request(handle, false);
  };

  ports.has_saved_config = [] { return remote_gateway::has_saved_config(); };
  ports.has_configured_gateway = [] { return remote_gateway::has_configured_gateway(); };
  ports.load_saved_remote = [] { return remote_gateway::load_saved_remote(); };
  ports.saved_settings = [] { return remote_gateway::saved_settings(); };
  // The shared pointer is captured by value in the lambdas below, so they keep the router alive
  // and need no lookup per call.
  auto router = app.state<std::shared_ptr<gateway_windows::GatewayWindows>>();
  ports.has_saved_profiles = [router] { return router->has_saved_profiles(); };

  auto client = app.state<gateway_ws::GatewayClient>();
  // An empty configuration is passed on like any other, so the client is told when there is none.
  ports.set_operator_configuration = [client](std::optional<gateway_ws::GatewayWsConfig> configuration) {
    client.set_configuration(std::move(configuration));
  };

  // The tray shows these once it exists; until then there is nothing to update.
  ports.update_tray = [&app](const GatewaySnapshot& snapshot) {
    // The snapshot is captured by reference, which relies on with_tray running the callback before
    // it returns. The count in the next port is captured by value.
    app.state<DesktopState>().with_tray([&](tray::TrayHandles& tray) { tray.update(snapshot); });
  };
  ports.set_pending_count = [&app](std::size_t count) {
    app.state<DesktopState>().with_tray([count](tray::TrayHandles& tray) { tray.update_pending_count(count); });
  };
  ports.show_runtime_error = [&app](const std::string& error) { tray::show_runtime_error(app, error); };
  ports.notify = [&app](const std::string& title, const std::string& body) { notify::notify(app, title, body); };

  ports.show_main_window = [&app] { show_main_window(app); };
  ports.main_window_focused = [&app] {
    // A missing window counts as focused.
    if (!app.window_exists(main_label)) return true;
    auto focused = app.is_focused(main_label);
    // A failed query also counts as focused, so false means that the window exists and the query
    // said it has no focus. For example, an error gives true, while a successful answer of false
    // gives false.
    return !focused || *focused;
  };
  ports.main_webview_url = [&app] { return main_webview_url(app); };
  ports.navigate_local_document = [&app](NavigationState& navigation, const std::string& url, bool show_window,
                                          bool dashboard) {
    return app.state<DesktopState>().navigate_local_document(app, navigation, url, show_window, dashboard);
  };
  ports.show_local_page = [&app](const base::Url& url) { return show_local_page(app, url); };

  // The remote road: the controller's own operations, reached through the ports the program manages.
  ports.connect_saved_remote = [&app](const RemoteGatewayRequest& request, SelectionToken token) -> OperationResult {
    // The ports are looked up at call time because the finished table does not exist while this
    // lambda is made. It has to be managed before this port or remote_failure is called.
    return app.state<DesktopState>().connect_remote_guarded(app.state<PortsRef>(), request, false, token, nullptr);
  };
  ports.remote_failure = [&app](std::string failure, SelectionToken token) -> OperationResult {
    return app.state<DesktopState>().remote_failure(app.state<PortsRef>(), std::move(failure), token, std::nullopt);
  };
  ports.start_tunnel = [](const RemoteGatewayRequest& request, const std::optional<base::Url>& address,
                          const std::function<bool()>& superseded) -> Result<remote_gateway::OwnedTunnel> {
    auto started = remote_gateway::start_tunnel(request, address, superseded);
    if (!started) return std::unexpected(std::move(started.error()));
    // Only the tunnel is moved out to the caller; anything else in the result ends with this call.
    return std::move(started->tunnel);
  };
  ports.promotion_current = [&app, router](const PromotionGuard& guard) {
    // The guard is checked against the web views as they are at the call, not as they were when
    // the ports were built.
    return guard.current(*router, app.webviews());
  };
  ports.resume_operator_reconnect = [client] { client.resume_reconnect(); };
  ports.install_remote_dashboard = [&app](const base::Url& dashboard, const std::string& script,
                                          const std::function<void()>& abandon) {
    return install_remote_dashboard(app, dashboard, script, abandon);
  };
  ports.restore_window_selections = [&app] { gateway_windows::startup(app); };
  ports.admit_bootstrap = [&app] { gateway_windows::bootstrap_admitted(app); };
  ports.restore_selected_main = [&app] { return gateway_windows::restore_selected_main(app); };
  ports.present_main_dashboard = [&app, router] { return router->present_main_dashboard(app); };
  // Only a route published for a remote gateway (with its native sign-in) is withdrawn: the local gateway's own
  // documents keep their page, their load and the selections they asked for.
  ports.withdraw_remote_primary = [router] {
    // One lock covers both the test and the withdrawal, so the route cannot be replaced between
    // them by another holder of the lock. With a poisoned lock nothing is read or withdrawn.
    auto lock = router->lock();
    if (!lock.poisoned() && lock->primary && lock->primary_native == true) lock->withdraw_primary();
  };
  // Copies the withdraw port as it stands now, so that port must be assigned first. Capturing
  // `ports` by reference would dangle, since it is a local that is moved from at the end.
  ports.clear_tunnel = [&app, withdraw = ports.withdraw_remote_primary] {
    auto& tunnels = app.state<DesktopState>().tunnels();
    // The Primary Gateway came through the tunnel. What it shows goes stale before ssh goes: a load that fails
    // with the tunnel would otherwise run the Primary recovery and hand the main window to the connection settings
    // over the gateway the desktop turns to. A local take-over has withdrawn it already; one overtaken by a newer
    // operation has not.
    if (tunnels.has_route()) withdraw();
    // Runs with or without a route; lacking one skips only the withdrawal.
    tunnels.clear();
  };
  // The application's end waits for its blocking pool after the main loop has gone, so a watchdog in the middle of
  // a main-thread step is let go rather than waited for, and none outlives the application it reaches.
  ports.start_worker = [&app](std::move_only_function<void()> loop) {
    return app.runtime().spawn_blocking_detached(std::move(loop));
  };
  return std::make_shared<const ShellPorts>(std::move(ports));
}

}  // namespace desktop

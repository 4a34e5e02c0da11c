// What the desktop controller's gateway operations reach outside themselves: the GTK main thread, the operation
// queue, the family's command-line program and the service it runs, the saved configuration, the operator
// connection, the tray, notifications and the main window. The program fills these from the application at start-up
// (`desktop_ports`); tests fill them with fakes, so the controller's generations, tokens and locks are checked
// without GTK, child processes or sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <app_framework/main_thread.hpp>
#include <base/url.hpp>

#include "connection/gateway_client.hpp"
#include "remote/ssh_tunnel.hpp"
#include "runtime/bundled_runtime.hpp"
#include "runtime/cli_error.hpp"
#include "runtime/deep_status.hpp"
#include "runtime/gateway_service.hpp"
#include "runtime/pending_approvals.hpp"
#include "runtime/switch_over.hpp"
#include "runtime/tarnwick_cli.hpp"
#include "shell/gateway_operation_queue.hpp"
#include "shell/shell_records.hpp"

namespace desktop {

struct NavigationState;

// What the tray's runtime confirmation hands to the queue: the program and the deep status the user was shown.
struct RuntimeAction {
  cli::TarnwickCli cli;
  runtime_action::Observation observation;
};

template <typename T>
using Result = std::expected<T, std::string>;

struct ShellPorts {
  // The three that every program has; every other port starts empty and is filled by whoever builds these.
  ShellPorts(app_framework::MainThread* main_thread, GatewayOperationQueue operations, std::string version)
      : main(main_thread), queue(std::move(operations)), app_version(std::move(version)) {}

  // The GTK main thread, for `DesktopState::on_main`.
  app_framework::MainThread* main = nullptr;
  GatewayOperationQueue queue;
  // The application's own version ("0.1.0" for a development build).
  std::string app_version;

  // ---- the command-line program and its service (worker threads) ----
  std::function<std::expected<cli::TarnwickCli, cli::CliError>()> discover_cli;
  std::function<Result<GatewaySnapshot>(const cli::TarnwickCli&)> service_status;
  std::function<Result<gateway::ReadyGateway>(const cli::TarnwickCli&, GatewaySnapshot)> dashboard;
  std::function<Result<GatewaySnapshot>(const cli::TarnwickCli&, GatewayAction)> service_action;
  std::function<std::expected<std::filesystem::path, cli::CliError>()> tarnwick_home;
  std::function<Result<bool>(const std::filesystem::path& home)> managed_launcher_absent;
  // Runs the installation script; its output lines go to pages as "install-progress".
  std::function<Result<void>(InstallChannel)> install;
  std::function<Result<runtime_action::BundledRuntime>()> seed_runtime;
  std::function<Result<void>(const cli::TarnwickCli&, const runtime_action::BundledRuntime&)> bind_runtime;
  std::function<Result<void>(const cli::TarnwickCli&, const runtime_action::BundledRuntime&,
                             const runtime_action::IsCurrent&)>
      fresh_runtime;
  // The switch of a confirmed runtime action: the healthy observation, or a sentence.
  std::function<Result<runtime_action::Observation>(const cli::TarnwickCli&, const runtime_action::BundledRuntime&,
                                                    const runtime_action::Observation& before,
                                                    const runtime_action::IsCurrent&)>
      perform_runtime;
  std::function<void(const cli::TarnwickCli&, const runtime_action::BundledRuntime&,
                     const runtime_action::Observation& before, const runtime_action::Observation& after,
                     const runtime_action::IsCurrent&)>
      collect_runtimes;
  std::function<Result<std::vector<pending_approvals::PendingApproval>>(const cli::TarnwickCli&)> fetch_approvals;
  // Queues the silent browser-extension setup run for a freshly installed program.
  std::function<void(const cli::TarnwickCli&)> request_chrome_setup;

  // ---- saved configuration (any thread but the main thread) ----
  std::function<Result<bool>()> has_saved_config;
  std::function<Result<bool>()> has_configured_gateway;
  std::function<Result<std::optional<RemoteGatewayRequest>>()> load_saved_remote;
  std::function<Result<std::optional<RemoteSettings>>()> saved_settings;
  std::function<Result<bool>()> has_saved_profiles;

  // ---- the operator connection ----
  std::function<void(std::optional<gateway_ws::GatewayWsConfig>)> set_operator_configuration;

  // ---- tray and notifications (any thread) ----
  std::function<void(const GatewaySnapshot&)> update_tray;
  std::function<void(std::size_t)> set_pending_count;
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The tray's error dialog for a failed runtime action nobody awaited; unset, the sentence goes to standard error.
  std::function<void(const std::string& error)> show_runtime_error;

  // ---- the main window (GTK main thread only) ----
  // Shows, unminimizes and focuses the main window.
  std::function<void()> show_main_window;
  // Whether the main window exists and has the focus (a failure to ask counts as focused).
  std::function<bool()> main_window_focused;
  // The main web view's address; `main_window_unavailable_text` when there is none, or the read failure.
  std::function<Result<std::string>()> main_webview_url;
  // Puts a local page or a dashboard into the main window with the navigation lock held (the document switch of
  // the main window's navigation).
  std::function<Result<void>(NavigationState& navigation, const std::string& url, bool show_window, bool dashboard)>
      navigate_local_document;
  // Forgets the page bridge's dashboard document and gives the main window a fresh web view on the local page.
  std::function<Result<void>(const base::Url& url)> show_local_page;

  // ---- the remote road (worker thread) ----
  // The guarded remote connect of a saved request, without saving (under the caller's operation lock).
  std::function<OperationResult(const RemoteGatewayRequest& request, SelectionToken token)> connect_saved_remote;
  // The remote-failure handling of a failed start-up connect while a remote gateway is saved.
  std::function<OperationResult(std::string failure, SelectionToken token)> remote_failure;
  // Drops the SSH tunnel route and its tunnel; the Primary Gateway documents shown through it turn stale first.
  std::function<void()> clear_tunnel;
  // The desktop leaves a remote Primary Gateway (direct or through the tunnel): the documents shown from its route
  // turn stale, their loads and their pages count no more, and the next publication brings the windows to the new
  // route. Nothing when the Primary Gateway is the local one or none was published, so that what the main window
  // already shows of the local gateway stays as it is. Called on the main thread with the navigation lock held
  // (the router's lock comes after it), or on the worker.
  std::function<void()> withdraw_remote_primary;
  // Starts the ssh port forward of `request` (to `address` when the request names one) and waits until it carries
  // connections, giving up with "The SSH connection was superseded." once `superseded` answers true.
  std::function<Result<remote_gateway::OwnedTunnel>(const RemoteGatewayRequest& request,
                                                    const std::optional<base::Url>& address,
                                                    const std::function<bool()>& superseded)>
      start_tunnel;
  // Whether the request to make a saved gateway the Primary Gateway still applies.
  std::function<bool(const PromotionGuard& guard)> promotion_current;
  // The operator connection reconnects at once.
  std::function<void()> resume_operator_reconnect;

  // ---- the remote road (GTK main thread) ----
  // Publishes `dashboard` as the Primary Gateway's dashboard and puts it into the main window when the window
  // follows the Primary Gateway: whether it shows there. When the document cannot be shown, `abandon` runs, the
  // main window goes to the connection settings and the failure is the answer.
  std::function<Result<bool>(const base::Url& dashboard, const std::string& script, const std::function<void()>& abandon)>
      install_remote_dashboard;
  // Starts the restore of the saved gateway windows' selections.
  std::function<void()> restore_window_selections;
  // The desktop's first connect is admitted: the remembered saved gateway may now be restored into the main window
  // (any thread).
  std::function<void()> admit_bootstrap;
  // Puts the gateway selected in the main window back after the connection settings.
  std::function<Result<void>()> restore_selected_main;
  // Whether the main window already shows, or now presents, the Primary Gateway's remote dashboard.
  std::function<Result<bool>()> present_main_dashboard;
  // The interval of the tunnel monitor.
  std::chrono::milliseconds tunnel_monitor_interval{200};

  // ---- the local watchdog ----
  // Starts the watchdog's loop on a thread the program's end waits for, so that it never outlives what the other
  // ports reach; false when the program is already ending. Unset, the loop runs on a detached thread of its own.
  std::function<bool(std::move_only_function<void()>)> start_worker;
  std::chrono::milliseconds healthy_interval{15'000};
  std::chrono::milliseconds recovery_interval{3'000};
};

using PortsRef = std::shared_ptr<const ShellPorts>;

}  // namespace desktop

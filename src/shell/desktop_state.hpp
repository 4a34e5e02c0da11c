// The desktop controller: one shared record through which the shell reaches the main window's local page
// address, the gateway-operation lock, the tray and the quit flags; and the helper that runs a controller step
// on the GTK main thread and waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <app_framework/main_thread.hpp>
#include <base/async.hpp>
#include <base/url.hpp>
#include <nlohmann/json.hpp>

#include "shell/gateway_operation_queue.hpp"
#include "shell/navigation_state.hpp"
#include "shell/shell_records.hpp"

namespace cli {
class TarnwickCli;
class CliError;
}  // namespace cli
namespace gateway {
struct ReadyGateway;
}  // namespace gateway
namespace pending_approvals {
class PendingApprovalState;
}  // namespace pending_approvals
namespace app_framework {
class App;
}  // namespace app_framework
namespace remote_gateway {
class TunnelManager;
}  // namespace remote_gateway

namespace desktop {

// Built by the tray; held here once set.
struct TrayHandles;
struct ShellPorts;
struct RuntimeAction;
using PortsRef = std::shared_ptr<const ShellPorts>;

// A value reached only under its mutex: the lock is held while this lives.
template <typename T>
class Locked {
 public:
  Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }
  std::unique_lock<std::mutex>& lock() noexcept { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
};

using OperationOutcome = std::expected<GatewaySnapshot, std::string>;

inline constexpr std::string_view event_loop_unavailable_text = "The desktop event loop is unavailable.";
inline constexpr std::string_view operation_interrupted_text = "The desktop operation was interrupted.";
// A desktop panel's session view.
inline constexpr std::string_view dashboard_no_longer_available_text = "The dashboard is no longer available.";
inline constexpr std::string_view select_gateway_first_text = "Select a Gateway in the desktop app first.";
inline constexpr std::string_view retain_connection_view_text = "Could not retain the connection view. Try again.";

// Local page modes carried in the query pair "mode".
namespace local_mode {
inline constexpr std::string_view reconnecting = "reconnecting";
inline constexpr std::string_view connection_settings = "connectionSettings";
inline constexpr std::string_view error = "error";
inline constexpr std::string_view missing_cli = "missingCli";
inline constexpr std::string_view stopped = "stopped";
inline constexpr std::string_view remote_error = "remoteError";
}  // namespace local_mode

// `base` with its query replaced by the one form-encoded pair "mode" = `mode` (fragment kept as it is).
base::Url local_page_url(const base::Url& base, std::string_view mode);

class DesktopState {
 public:
  // The record around the local page base address (the root of the local page origin).
  explicit DesktopState(base::Url local_base_url);

  const base::Url& local_base_url() const noexcept;
  base::Url local_url(std::string_view mode) const;
  // Whether `url` is the main window's local page, in any mode (query and fragment aside).
  bool main_window_has_local_url(const base::Url& url) const;
  // Whether `url` is the local page in connection-settings mode ("mode" = "connectionSettings").
  bool main_window_has_connection_settings_url(const base::Url& url) const;

  // Held by a gateway operation body for the whole of its work; main-thread code never takes it.
  std::mutex& operation_lock() const noexcept;

  // The quit sequence has started / its cleanup has finished. Each goes from false to true once.
  std::atomic<bool>& quitting() const noexcept;
  std::atomic<bool>& exit_ready() const noexcept;
  // Swaps `quitting` to true; true for the one caller that changed it (and so starts the quit).
  bool begin_quit() const noexcept;

  // The main window's navigation bookkeeping, under the navigation lock (after the operation lock, before the
  // queue's selection lock).
  Locked<NavigationState> navigation() const;
  // The handle on the family's command-line program found last, under its own lock.
  Locked<std::optional<cli::TarnwickCli>> cli_cache() const;
  // The pairing requests already announced.
  Locked<pending_approvals::PendingApprovalState> announced_approvals() const;
  // The main window's SSH tunnel to a remote gateway, with its route.
  remote_gateway::TunnelManager& tunnels() const noexcept;

  // ---- the local gateway road (gateway operation worker; never the main thread) ----
  // Start-up connect: the saved remote gateway, else the local one, with the first-run continuation.
  OperationOutcome connect(const PortsRef& ports, SelectionToken token) const;
  // The local gateway on request (and the first-run completion for an unconfigured gateway).
  OperationOutcome connect_explicit_local(const PortsRef& ports, SelectionToken token) const;
  OperationOutcome connect_selected(const PortsRef& ports, bool local_only, SelectionToken token) const;
  // Shows the dashboard, installs the operator configuration and starts the watchdog.
  OperationOutcome finish_local_connection(const PortsRef& ports, const cli::TarnwickCli& cli,
                                           gateway::ReadyGateway ready) const;
  std::expected<cli::TarnwickCli, cli::CliError> resolve_cli(const PortsRef& ports) const;
  OperationOutcome install_cli(const PortsRef& ports, InstallChannel channel, SelectionToken token) const;
  OperationOutcome show_cli_recovery(const PortsRef& ports, const cli::CliError& error, bool take_over,
                                     std::optional<std::uint64_t> expected_generation) const;
  OperationOutcome gateway_action(const PortsRef& ports, GatewayAction action) const;
  OperationOutcome runtime_action(const PortsRef& ports, const RuntimeAction& action, SelectionToken token) const;
  // A failed operation that nobody waits for: the local page in mode "error", the tray, the main window forward.
  void show_error(const PortsRef& ports) const;
  void poll_pending_approvals(const PortsRef& ports, const cli::TarnwickCli& cli, std::uint64_t generation) const;

  // ---- the local watchdog ----
  void watch_local(const PortsRef& ports, cli::TarnwickCli cli, std::uint64_t generation) const;
  bool watchdog_is_current(std::uint64_t generation) const;
  // Waits up to `interval` and answers whether the watchdog of `generation` is still current; a cancel ends the
  // wait at once.
  bool watchdog_wait(std::uint64_t generation, std::chrono::milliseconds interval) const;
  void cancel_watchdog() const;
  void resume_local_watchdog(const PortsRef& ports, std::optional<std::uint64_t> generation) const;
  std::expected<void, std::string> restore_healthy_local_dashboard(const PortsRef& ports, const cli::TarnwickCli& cli,
                                                                   const GatewaySnapshot& snapshot,
                                                                   std::uint64_t generation) const;

  // ---- the remote road (gateway operation worker unless said otherwise) ----
  OperationOutcome connect_remote(const PortsRef& ports, RemoteGatewayRequest request, SelectionToken token) const;
  // Reconnects the saved remote gateway; a failure is answered as the "remoteError" snapshot.
  OperationOutcome retry_remote(const PortsRef& ports, SelectionToken token) const;
  OperationOutcome promote_profile(const PortsRef& ports, RemoteGatewayRequest request, SelectionToken token,
                                   const std::shared_ptr<const PromotionGuard>& guard) const;
  // The caller holds the operation lock. `save` writes the submitted request to the configuration file.
  OperationOutcome connect_remote_guarded(const PortsRef& ports, RemoteGatewayRequest request, bool save,
                                          SelectionToken token,
                                          const std::shared_ptr<const PromotionGuard>& guard) const;
  // Main thread: true when the remote dashboard is being shown and only the window needs showing.
  std::expected<bool, std::string> present_remote_dashboard(const PortsRef& ports) const;
  // Shows `failure` as the remote error status unless something newer owns the main window; answers the snapshot.
  OperationOutcome remote_failure(const PortsRef& ports, std::string failure, SelectionToken token,
                                  std::optional<std::uint64_t> route_generation) const;
  // Starts the lost ssh child of a route again, once.
  OperationOutcome recover_remote(const PortsRef& ports, SelectionToken token, std::uint64_t route_generation) const;
  // The repaired route's child ended too: the second-exit status.
  std::expected<void, std::string> remote_child_closed(const PortsRef& ports, std::uint64_t route_generation) const;
  // Starts the thread that watches the published SSH route until the program quits.
  void start_tunnel_monitor(const PortsRef& ports) const;

  // ---- the main window's navigation ----
  // Worker side: shows a local page or dashboard unless the window belongs to someone else; whether it navigated.
  std::expected<bool, std::string> navigate_local(const PortsRef& ports, const base::Url& url, bool take_over,
                                                  std::optional<std::uint64_t> expected_generation,
                                                  bool dashboard) const;
  // Main thread, navigation lock held: the document switch of the main window.
  std::expected<void, std::string> navigate_local_document(app_framework::App& app, NavigationState& navigation,
                                                           const std::string& url, bool show_window,
                                                           bool dashboard) const;
  // Main thread: navigates the main web view (through the window router's current document when it has one).
  std::expected<void, std::string> navigate_locked(app_framework::App& app, const base::Url& url,
                                                   bool show_window) const;
  bool main_window_has_local_content(app_framework::App& app, std::string_view webview) const;
  // Main thread: the connection-settings hand-off. `navigate` false is the settings page asking for itself; when the
  // main window has already begun to leave that page (a close or a connect started its return) it is too late, and
  // succeeds without recording or cancelling anything.
  std::expected<void, std::string> enter_connection_settings(app_framework::App& app, bool navigate) const;
  std::expected<bool, std::string> return_from_connection_settings(app_framework::App& app) const;
  // Main thread: a desktop panel's chat session in the main window, while the operator connection still has
  // `route_generation`; shows the window.
  std::expected<void, std::string> show_desktop_session(app_framework::App& app, const std::string& session_key,
                                                        const std::string& agent_id,
                                                        std::uint64_t route_generation) const;

  void set_tray(std::shared_ptr<TrayHandles> handles) const;
  // Runs `step` with the tray handles, outside the tray lock; nothing when no tray is stored.
  void with_tray(const std::function<void(TrayHandles&)>& step) const;
  // The tray handles; none before the tray is built.
  std::shared_ptr<TrayHandles> tray() const;

  // Runs `step(DesktopState&, Handle&)` on the main thread and blocks until it ran. `step` returns a
  // std::expected<T, std::string>; the answer is its result, `event_loop_unavailable_text` when posting is
  // refused, or `operation_interrupted_text` when the step was dropped unrun or ended by throwing. Never call
  // this on the main thread (it would wait for itself).
  template <typename Handle, typename Step>
  auto on_main(app_framework::MainThread& main, Handle handle, Step step) const
      -> std::invoke_result_t<Step&, DesktopState&, Handle&> {
    using Result = std::invoke_result_t<Step&, DesktopState&, Handle&>;
    if (main.is_main_thread()) fail_on_main_thread();
    auto [tx, rx] = base::make_oneshot<Result>();
    bool posted = main.post([self = *this, handle = std::move(handle), step = std::move(step),
                             tx = std::move(tx)]() mutable {
      DesktopState state = self;
      tx.send(step(state, handle));
    });
    if (!posted) return std::unexpected(std::string(event_loop_unavailable_text));
    auto got = rx.wait_blocking();
    if (!got) return std::unexpected(std::string(operation_interrupted_text));
    return std::move(*got);
  }
 private:
  struct Inner;
  [[noreturn]] static void fail_on_main_thread();
  std::shared_ptr<Inner> inner_;
};

// Reply of the page command `build_info`.
struct BuildInfo {
  std::string version;
  bool release_build = false;
  std::string platform = "linux";
  // version, releaseBuild, platform
  nlohmann::ordered_json to_json() const;
};
// The build information for an application version text: a release build is any version but "0.1.0".
BuildInfo build_info_for(std::string version);

// Reply of the page command `bootstrap`: the gateway state, or the connection-settings hand-off.
struct ConnectionSettingsReply {
  std::optional<RemoteSettings> remote;
  std::optional<std::string> detail;
};
using BootstrapReply = std::variant<GatewaySnapshot, ConnectionSettingsReply>;
// The snapshot as it is, or {"remote": ..., "detail": ...} with both keys always present.
nlohmann::ordered_json bootstrap_reply_json(const BootstrapReply& reply);

}  // namespace desktop

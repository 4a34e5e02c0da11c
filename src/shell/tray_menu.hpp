// The tray: the icon and its menu, built once at start-up, with the status line, the service items, the update
// item, the keep-awake item and the Quick Chat shortcut item kept in step with the rest of the program; every menu
// choice dispatched to its action; the two tray error dialogs.
//
// Every menu, icon and dialog call runs on the GTK main thread: calls from other threads post one closure there.
// The tray reaches the program only through `TrayServices`, which the program fills from the application and tests
// fill with fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <app_framework/autostart.hpp>
#include <app_framework/desktop_entry.hpp>
#include <app_framework/dialogs.hpp>
#include <app_framework/main_thread.hpp>
#include <app_framework/menus.hpp>
#include <app_framework/shortcut.hpp>
#include <app_framework/tray.hpp>

#include "runtime/cli_error.hpp"
#include "runtime/deep_status.hpp"
#include "runtime/tarnwick_cli.hpp"
#include "shell/gateway_operation_queue.hpp"
#include "shell/shell_records.hpp"
#include "shell/updater.hpp"

namespace desktop {

class DesktopState;

namespace tray {

inline constexpr std::string_view icon_id = "tarnwick-main";

// Menu ids.
namespace item {
inline constexpr std::string_view status = "gateway-status";
inline constexpr std::string_view quickchat = "quickchat";
inline constexpr std::string_view open_dashboard = "open-dashboard";
inline constexpr std::string_view connection_settings = "connection-settings";
inline constexpr std::string_view setup_chrome_extension = "setup-chrome-extension";
inline constexpr std::string_view check_for_updates = "check-for-updates";
inline constexpr std::string_view update_action = "update-action";
inline constexpr std::string_view start_at_login = "start-at-login";
inline constexpr std::string_view keep_computer_awake = "keep-computer-awake";
inline constexpr std::string_view quickchat_shortcut = "quickchat-shortcut";
inline constexpr std::string_view start_gateway = "start-gateway";
inline constexpr std::string_view stop_gateway = "stop-gateway";
inline constexpr std::string_view restart_gateway = "restart-gateway";
inline constexpr std::string_view adopt_bundled_runtime = "adopt-bundled-runtime";
inline constexpr std::string_view quit = "quit";
}  // namespace item

inline constexpr std::string_view keep_awake_label = "Keep computer awake";
inline constexpr std::string_view keep_awake_inactive_label = "Keep computer awake (inactive)";
inline constexpr std::string_view runtime_dialog_title = "Use bundled runtime";
inline constexpr std::string_view dashboard_notification_title = "Ormel Desktop";

// Whether global shortcuts are possible in this session: XDG_SESSION_TYPE is "x11" in any ASCII case, or else
// WAYLAND_DISPLAY is not set and DISPLAY is set.
bool global_shortcuts_supported(const app_framework::EnvLookup& env = app_framework::process_env());

// The status item's record, behind its own lock.
struct StatusLine {
  std::string label = "Checking…";
  std::uint64_t pending = 0;
  bool installed = false;
  bool running = false;
  bool stopped = false;
};
// "Gateway: {}", with " · 1 approval pending" or " · {} approvals pending" when requests wait.
std::string status_text(const StatusLine& line);

// What keep-awake publishes: an optional error sentence, the stored preference and whether the inhibition holds.
struct KeepAwakeUpdate {
  std::optional<std::string> error;
  bool preference = false;
  bool active = false;
};

template <typename T>
using Result = std::expected<T, std::string>;

// The Quick Chat shortcut as the tray reaches it: the global-shortcut plug-in and the Quick Chat state's shortcut.
struct ShortcutServices {
  std::shared_ptr<app_framework::Shortcut> plugin;
  // The stored accelerator, or the default one.
  std::function<std::string()> load_preference;
  // The application's configuration folder, or why it cannot be named.
  std::function<Result<std::filesystem::path>()> config_dir;
  // Quick Chat state, under its shortcut lock: the active accelerator (an error when the lock is unusable), a new
  // active accelerator, and whether it is registered.
  std::function<Result<std::string>()> active_shortcut;
  std::function<void(std::string accelerator)> set_active_shortcut;
  std::function<void(bool registered)> set_registered;
};

// Everything the tray reaches outside itself.
struct TrayServices {
  app_framework::MainThread* main = nullptr;
  // The managed desktop controller; null is a programming error wherever the tray needs it.
  std::function<const DesktopState*()> controller;
  std::optional<GatewayOperationQueue> queue;
  std::shared_ptr<app_framework::Dialogs> dialogs;
  std::shared_ptr<app_framework::Autostart> autostart;
  std::function<std::shared_ptr<app_framework::Menu>(app_framework::MenuHandler)> make_menu;
  std::function<std::shared_ptr<app_framework::Tray>(app_framework::TrayOptions)> make_tray;
  std::vector<std::uint8_t> icon;  // 32×32 PNG
  // Appends the window router's Gateways submenu to the tray menu, and takes the clicks on its items (true).
  std::function<app_framework::PlatformResult<void>(app_framework::Menu& parent)> gateways_menu;
  std::function<bool(std::string_view id)> gateways_choice;

  // ---- main thread ----
  // Shows, unminimizes and focuses the main window; nothing when there is none.
  std::function<void()> show_window;
  // The orderly quit with exit code 0, run once by whoever set the quitting flag.
  std::function<void()> quit;
  std::function<void()> toggle_quickchat;
  std::function<Result<void>()> enter_connection_settings;
  // True when the main window left the connection settings / shows the remote dashboard (or needs only showing).
  std::function<Result<bool>()> return_from_connection_settings;
  std::function<Result<bool>()> present_remote_dashboard;
  // An interactive browser-extension setup without a dashboard document.
  std::function<void()> setup_chrome_extension;
  std::function<void()> check_for_updates;
  std::function<void()> activate_update;
  std::function<updater::UpdateAction()> update_action;
  // Asks keep-awake to flip its preference; unset until keep-awake runs.
  std::function<Result<void>()> keep_awake_toggle;

  // ---- any thread ----
  std::function<void(std::string title, std::string body)> notify;
  // The bundled runtime's executable, when this build carries one.
  std::function<Result<std::filesystem::path>()> expected_bun_path;

  // ---- the bundled-runtime confirmation (its own thread) ----
  std::function<Result<std::optional<RemoteSettings>>()> saved_settings;
  std::function<std::expected<cli::TarnwickCli, cli::CliError>()> resolve_cli;
  std::function<Result<runtime_action::Observation>(const cli::TarnwickCli&)> capture;
  // Starts a thread of its own for `job`; unset: a detached std::thread.
  std::function<void(std::function<void()> job)> spawn;

  // Present wherever Quick Chat has a shortcut (its plug-in only where global shortcuts are possible): the stored
  // shortcut is loaded at start in every session.
  std::optional<ShortcutServices> shortcut;
};

}  // namespace tray

// Built once by `build`, then held by the desktop controller.
struct TrayHandles : std::enable_shared_from_this<TrayHandles> {
 public:
  TrayHandles(std::shared_ptr<const tray::TrayServices> services, std::shared_ptr<app_framework::Menu> menu,
              std::shared_ptr<app_framework::Tray> icon, bool shortcut_item);

  const tray::TrayServices& services() const noexcept { return *services_; }
  app_framework::Menu& menu() const noexcept { return *menu_; }
  bool has_shortcut_item() const noexcept { return shortcut_item_; }
  // Whether an icon was made and the indicator library behind it was found.
  bool has_icon() const noexcept { return icon_ && icon_->available(); }

  // Any thread: stores the snapshot in the status line, refreshes the status and the bundled-runtime item.
  void update(const GatewaySnapshot& snapshot);
  // Any thread: stores the pending approval count and refreshes the status.
  void update_pending_count(std::uint64_t count);
  // Any thread: posts the status item's and the service items' refresh.
  void refresh_status();
  // Any thread: posts the update item's refresh.
  void refresh_update_action();
  // Shows or hides the icon; a failure keeps the recorded state.
  void set_visible(bool visible);
  // The application is going away: from now on nothing is posted to its main thread. Threads that outlive it (the
  // updater's check) may still ask for refreshes.
  void close();

  tray::StatusLine status_line() const;
  // The keep-awake preference last published.
  std::atomic<bool>& keep_awake_preference() noexcept { return keep_awake_preference_; }

 private:
  bool post(std::function<void(TrayHandles&)> step);

  // Recursive: a post made on the main thread may run its step at once, and the step may post again.
  std::recursive_mutex post_mutex_;
  bool closed_ = false;
  std::shared_ptr<const tray::TrayServices> services_;
  std::shared_ptr<app_framework::Menu> menu_;
  std::shared_ptr<app_framework::Tray> icon_;
  bool shortcut_item_;
  mutable std::mutex status_mutex_;
  tray::StatusLine status_;
  std::mutex visibility_mutex_;
  bool visible_ = true;
  std::atomic<bool> keep_awake_preference_{false};
};

namespace tray {

using desktop::TrayHandles;

// Main thread, during setup: builds the menu and the icon, reads launch at login, and loads and registers the
// Quick Chat shortcut when the session can have one. Fails when the menu cannot be built.
app_framework::PlatformResult<std::shared_ptr<TrayHandles>> build(std::shared_ptr<const TrayServices> services,
                                                                  bool shortcuts_supported);

// Main thread: one menu choice. Unknown ids do nothing.
void handle_menu(const std::shared_ptr<TrayHandles>& tray, std::string_view id);

// Any thread: the open-dashboard step, posted to the main thread.
void open_dashboard(const std::shared_ptr<TrayHandles>& tray);

// Any thread: posts keep-awake's state into its item (and its error into a dialog).
void publish_keep_awake(const std::shared_ptr<TrayHandles>& tray, KeepAwakeUpdate update);

// Any thread: the error dialog of the bundled-runtime action, posted to the main thread; nothing while quitting.
void show_runtime_error(const std::shared_ptr<TrayHandles>& tray, std::string error);
// The keep-awake error dialog (with its line on standard error).
void show_keep_awake_error(const TrayHandles& tray, const std::string& error);

// The check mark of the Quick Chat shortcut item, when the tray and the item exist.
void set_quickchat_shortcut_checked(const DesktopState& controller, bool checked);
void set_quickchat_shortcut_checked(TrayHandles& tray, bool checked);

}  // namespace tray
}  // namespace desktop

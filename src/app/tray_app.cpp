/*
 * Connects the tray menu to the running application and puts the finished tray in place. The
 * application is wrapped in a table of callbacks, from which the tray is built; the resulting
 * handles then go to the controller, while the updater gets only a weak link to them. Most
 * callbacks look up managed state when they run, so they act on the state of that moment. Runtime
 * errors take the same route back, through the controller to the tray, with standard error as the
 * fallback.
 */
#include "app/tray_app.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <utility>

#include <app_framework/autostart.hpp>
#include <app_framework/dialogs.hpp>
#include <app_framework/menus.hpp>
#include <app_framework/tray.hpp>

#include "app/desktop_app.hpp"
#include "app/quickchat_app.hpp"
#include "app/session_setup.hpp"
#include "gateways/gateway_windows.hpp"
#include "quickchat/window/quickchat_window.hpp"
#include "remote/config_file.hpp"
#include "runtime/bundled_runtime.hpp"
#include "runtime/chrome_setup.hpp"
#include "runtime/deep_status.hpp"
#include "shell/desktop_state.hpp"
#include "shell/notify.hpp"
#include "shell/shell_ports.hpp"
#include "shell/updater.hpp"

namespace desktop::tray {

namespace {

inline constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

}  // namespace

// The callbacks hold `app` by reference, so the application must outlive the returned services and
// every copy of these callbacks.
std::shared_ptr<TrayServices> app_services(app_framework::App& app, const app_context::AppContext& context,
                                           std::function<void()> quit,
                                           std::shared_ptr<chrome_setup::ChromeSetup> chrome) {
  auto services = std::make_shared<TrayServices>();
  services->main = &app.main_thread();
  // Looked up on each call with `try_state`, so a missing controller comes back as null, unlike
  // the queue below, which is fetched once here.
  services->controller = [&app] { return app.try_state<DesktopState>(); };
  services->queue = app.state<GatewayOperationQueue>();
  services->dialogs = app_framework::make_gtk_dialogs(app.main_thread());
  services->autostart =
      std::make_shared<app_framework::DesktopAutostart>(context.config.identity.product_name, app.paths());
  services->make_menu = [&app](app_framework::MenuHandler handler) {
    return app_framework::make_gtk_menu(app.main_thread(), std::move(handler));
  };
  services->make_tray = [&app](app_framework::TrayOptions options) {
    return app_framework::make_indicator_tray(app.main_thread(), app.paths(), std::move(options));
  };
  // Without assets the icon keeps its default value; with assets but no such file it becomes an
  // empty byte vector. Neither case stops the setup.
  if (context.assets) services->icon = context.assets->get("/ormel-icon-32.png").value_or(std::vector<std::uint8_t>());
  // The submenu itself is dropped and only success or the error is passed on, since the service's
  // result type carries no value.
  services->gateways_menu = [&app](app_framework::Menu& parent) -> app_framework::PlatformResult<void> {
    auto submenu = gateway_windows::menu(app, parent);
    if (!submenu) return std::unexpected(submenu.error());
    return {};
  };
  services->gateways_choice = [&app](std::string_view id) { return gateway_windows::handle_menu(app, id); };
  services->show_window = [&app] { show_main_window(app); };
  services->quit = std::move(quit);
  services->toggle_quickchat = [&app] { quickchat::toggle_quickchat(app); };
  services->enter_connection_settings = [&app] {
    return app.state<DesktopState>().enter_connection_settings(app, true);
  };
  services->return_from_connection_settings = [&app] {
    return app.state<DesktopState>().return_from_connection_settings(app);
  };
  services->present_remote_dashboard = [&app] {
    return app.state<DesktopState>().present_remote_dashboard(app.state<PortsRef>());
  };
  // Holds shared ownership of `chrome`, so the object lives as long as this callback; with a null
  // pointer the menu entry does nothing.
  services->setup_chrome_extension = [chrome] {
    if (chrome) chrome->request(std::nullopt, true);
  };
  services->keep_awake_toggle = [&app] { return session::toggle_keep_awake(app); };
  services->check_for_updates = [&app] { updater::spawn_check(app); };
  services->activate_update = [&app] { updater::activate(app, false); };
  services->update_action = [&app] { return updater::current_action(app); };
  services->notify = [&app](std::string title, std::string body) {
    notify::notify(app, std::move(title), std::move(body));
  };
  services->expected_bun_path = [] { return bundled_runtime::expected_bun_path(); };
  services->saved_settings = [] { return remote_gateway::saved_settings(); };
  services->resolve_cli = [&app] { return app.state<DesktopState>().resolve_cli(app.state<PortsRef>()); };
  services->capture = [](const cli::TarnwickCli& handle) { return runtime_action::capture(handle, false); };
  services->shortcut = quickchat::tray_shortcut_services(app);
  return services;
}

// Asks the bus daemon synchronously, blocking the caller for up to 1000 ms once connected. No
// session bus, a failed call and a timeout all count as no host.
bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  // The reply is an object of its own, so the connection reference can be released before the
  // reply is read, which covers both return paths.
  g_object_unref(bus);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned == TRUE;
}

std::expected<void, std::string> install(app_framework::App& app, std::shared_ptr<TrayServices> services,
                                         bool shortcuts_supported) {
  auto built = build(std::move(services), shortcuts_supported);
  if (!built) return std::unexpected(std::move(built.error().message));
  std::shared_ptr<TrayHandles> handles = *built;
  app.state<DesktopState>().set_tray(handles);
  // The weak pointer keeps the updater from prolonging the tray's life: once the handles are gone,
  // the refresh does nothing.
  updater::set_refresh_action(app, [weak = std::weak_ptr<TrayHandles>(handles)] {
    if (auto tray = weak.lock()) tray->refresh_update_action();
  });
  // Brings the entry up to date once now, as the action just registered runs only when the updater
  // calls it.
  handles->refresh_update_action();
  // A main window restored as hidden is reached again through the tray; with no tray on the desktop it is shown.
  if (app.window_exists(main_label)) {
    auto visible = app.is_visible(main_label);
    // A failed visibility query leaves the window alone. The icon is tested first, so the blocking
    // bus call is made only for a hidden window with an icon: hidden, icon present and no host
    // gives true, and the window is shown.
    if (visible && !*visible && (!handles->has_icon() || !tray_host_present())) show_main_window(app);
  }
  return {};
}

void show_runtime_error(app_framework::App& app, const std::string& error) {
  bool shown = false;
  if (const auto* controller = app.try_state<DesktopState>()) {
    // `shown` is set inside the callback, so it stays false when there is no controller or the
    // callback is not run, and the message then goes to standard error.
    controller->with_tray([&](TrayHandles& tray) {
      // The qualified name reaches the namespace's overload although the parameter is also called
      // `tray`; `shared_from_this` passes it an owning pointer instead of the bare reference.
      tray::show_runtime_error(tray.shared_from_this(), error);
      shown = true;
    });
  }
  if (!shown) std::fprintf(stderr, "Bundled runtime action failed: %s\n", error.c_str());
}

}  // namespace desktop::tray

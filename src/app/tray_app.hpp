// The tray of the running program: its services filled from the application, its build during setup, and the
// question whether anything on the desktop shows it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <app_context/context.hpp>
#include <app_framework/app.hpp>

#include "shell/tray_menu.hpp"

namespace chrome_setup {
class ChromeSetup;
}

namespace desktop::tray {

// The tray's services over the application. Needs the controller, the operation queue, the ports, the window
// router and the updater managed.
std::shared_ptr<TrayServices> app_services(app_framework::App& app, const app_context::AppContext& context,
                                           std::function<void()> quit,
                                           std::shared_ptr<chrome_setup::ChromeSetup> chrome);

// Main thread, during setup: builds the tray, hands it to the controller and the updater, and shows a main window
// restored as hidden when nothing on the desktop can show the tray (the user would have no way back to it).
std::expected<void, std::string> install(app_framework::App& app, std::shared_ptr<TrayServices> services,
                                         bool shortcuts_supported);

// Whether a StatusNotifier watcher (the desktop's tray host) owns its name on the session bus.
bool tray_host_present();

// The tray's entry for the controller's ports: the runtime-action error dialog, or standard error without a tray.
void show_runtime_error(app_framework::App& app, const std::string& error);

}  // namespace desktop::tray

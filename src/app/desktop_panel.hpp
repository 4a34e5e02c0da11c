// The desktop panel service as the program runs it: its actions reach the main window, Quick Chat, the updater,
// the quit and the tray of this application.
#pragma once

#include <functional>

#include "session/desktop_bridge.hpp"

namespace app_framework {
class App;
}  // namespace app_framework

namespace desktop {

// The panel service's view of the application; `finish_quit` runs the orderly quit once the flag is set.
desktop_bridge::PanelHost panel_host(app_framework::App& app, std::function<void()> finish_quit);
// Starts the service on the application's runtime and returns at once.
void start_desktop_panel(app_framework::App& app, std::function<void()> finish_quit);

}  // namespace desktop

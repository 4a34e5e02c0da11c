// The desktop controller's ports over the running application: the family's command-line program and its
// service, the saved configuration, the operator connection, notifications and the main window.
#pragma once

#include <memory>
#include <string>

#include <app_framework/app.hpp>

#include "runtime/installer.hpp"
#include "shell/shell_ports.hpp"

namespace chrome_setup {
class ChromeSetup;
}

namespace desktop {

// Publishes the bundled command-line package as the home's launcher when this build carries one (true), or leaves
// the installation to the script (false).
installer::PayloadLauncher payload_launcher(app_framework::App& app);

// The browser-extension setup worker as the program runs it: a dashboard's run is current only while the main
// web view shows its ready document, and starts its children under the inline browser bridge's lock; every run
// ends early once the controller is quitting; a tray run's outcome is a desktop notification; a browser runtime
// that had to be installed is bound to the build's seeded runtime payload. Built once by the setup step, after
// the controller and the inline browser's bridge are managed; its worker and the child of its run end at quit.
std::shared_ptr<chrome_setup::ChromeSetup> make_chrome_setup(app_framework::App& app, std::string app_version);

// Built once by the setup step, after the operation queue, the operator connection and the window router are
// managed.
PortsRef make_desktop_ports(app_framework::App& app, std::string app_version,
                            std::shared_ptr<chrome_setup::ChromeSetup> chrome_setup);

}  // namespace desktop

// The desktop controller's ports over the running application: the family's command-line program and its
// service, the saved configuration, the operator connection, notifications and the main window.
#pragma once

#include <memory>
#include <string>

#include <app_framework/app.hpp>

#include "installer.hpp"
#include "shell_ports.hpp"

namespace chrome_setup {
class ChromeSetup;
}

namespace desktop {

// Publishes the bundled command-line package as the home's launcher when this build carries one (true), or leaves
// the installation to the script (false).
installer::PayloadLauncher payload_launcher(app_framework::App& app);

// Built once by the setup step, after the operation queue, the operator connection and the window router are
// managed.
PortsRef make_desktop_ports(app_framework::App& app, std::string app_version,
                            std::shared_ptr<chrome_setup::ChromeSetup> chrome_setup);

}  // namespace desktop

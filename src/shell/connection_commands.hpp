// The page commands that drive the desktop controller's connection: `bootstrap`, `connect_remote_gateway`,
// `install_cli`, `gateway_action` and `close_connection_settings`. Each turns its arguments into one queued gateway
// operation or one main-thread step, waits for it and hands the result back to the page.
#pragma once

#include <optional>
#include <string>

#include "shell/commands.hpp"
#include "shell/gateway_operation_queue.hpp"
#include "shell/navigation_state.hpp"

namespace app_framework {
class App;
}

namespace desktop {

struct BootstrapFlags {
  bool explicit_local = false;
  bool connection_settings = false;
  bool remote_retry = false;
};
// The operation a `bootstrap` call queues; none for the connection-settings entry, which queues nothing.
std::optional<GatewayOperation> bootstrap_operation(const BootstrapFlags& flags);
// The remote failure the settings page is told about: the return record's deferred status when there is one, else
// the latest remote status; its detail when that is a remote error.
std::optional<std::string> connection_settings_detail(const NavigationState& navigation);

// The request a page submits: texts as given, never a TLS fingerprint (pages cannot pin one).
RemoteGatewayRequest page_remote_request(const commands::BoundArgs& args);

// Gives the five commands their bodies.
void register_connection_commands(commands::CommandSurface& surface, app_framework::App& app);

}  // namespace desktop

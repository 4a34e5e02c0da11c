// The desktop controller's road to the local gateway, as run by the gateway operation worker: the dispatch of each
// queued operation to its body, the report of a failure nobody waits for, the setup snapshots the controller makes
// itself and the first-run continuation of the start-up connect.
#pragma once

#include <string>

#include "shell/desktop_state.hpp"
#include "shell/gateway_operation_queue.hpp"
#include "shell/shell_ports.hpp"

namespace desktop {


// The program exists but the family's configuration has no gateway.
GatewaySnapshot unconfigured_snapshot();
// The program is not found.
GatewaySnapshot missing_cli_snapshot();

namespace first_run {
// Whether this is a first run: no family configuration file and no saved gateway; the error of either question.
Result<bool> verdict(const ShellPorts& ports);

// The first-run continuation of the start-up connect: a missing program is installed and an unconfigured gateway
// set up locally, when this is a first run. A failure never fails the connect: `snapshot` comes back with the
// failure in `setup_error`.
OperationOutcome complete(GatewaySnapshot snapshot, const Result<bool>& verdict, const DesktopState& state,
                          const PortsRef& ports, SelectionToken token);
}  // namespace first_run

// The queue's executor: runs one operation's body on the worker thread.
OperationOutcome run_operation(const DesktopState& state, const PortsRef& ports, const GatewayOperation& operation,
                               SelectionToken token);

// The queue's reporter for an operation that failed with nobody waiting: a failed runtime action goes to the tray's
// error dialog; anything else shows the generic failure state.
void report_unawaited(const DesktopState& state, const PortsRef& ports, const GatewayOperation& operation,
                      const std::string& error);

}  // namespace desktop

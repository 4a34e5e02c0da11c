// Controller ports around a real operation queue whose worker runs the controller's operations with these same
// ports. The queue has no empty state, so the ports are built around it; the caller fills every other port before
// submitting anything.
#pragma once

#include <memory>
#include <string>

#include <app_framework/main_thread.hpp>

#include "shell/desktop_state.hpp"
#include "shell/local_connection.hpp"
#include "shell/shell_ports.hpp"

namespace desktop_test {

inline std::shared_ptr<desktop::ShellPorts> queued_ports(app_framework::MainThread& main, desktop::DesktopState state) {
  using namespace desktop;
  auto slot = std::make_shared<std::weak_ptr<const ShellPorts>>();
  GatewayOperationQueue queue(
      [slot, state](const GatewayOperation& operation, SelectionToken token) {
        return run_operation(state, slot->lock(), operation, token);
      },
      [slot, state](const GatewayOperation& operation, const std::string& error) {
        report_unawaited(state, slot->lock(), operation, error);
      });
  auto ports = std::make_shared<ShellPorts>(&main, std::move(queue), "0.1.0");
  *slot = ports;
  return ports;
}

}  // namespace desktop_test

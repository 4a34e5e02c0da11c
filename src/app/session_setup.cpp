/*
 * Starts and stops the session services around the app's managed state. install links the
 * keep-awake worker to the stored preference and the tray, then starts the sleep bridge on the
 * gateway client. The toggle and the exit step look the handles up again and accept that they may
 * be absent.
 */
#include "app/session_setup.hpp"

#include <utility>

#include "connection/gateway_client.hpp"
#include "gateways/profiles.hpp"
#include "session/keep_awake_platform.hpp"
#include "shell/desktop_state.hpp"
#include "shell/tray_menu.hpp"

namespace session {

std::expected<void, std::string> install(app_framework::App& app) {
  // Held weakly so that the worker's status callback does not keep the tray alive. If no tray is
  // handed over, it stays empty and publishing does nothing.
  std::weak_ptr<desktop::TrayHandles> tray;
  app.state<desktop::DesktopState>().with_tray([&](desktop::TrayHandles& handles) { tray = handles.shared_from_this(); });
  // Copies the shared pointer, so the callbacks below own the profiles jointly.
  auto profiles = app.state<std::shared_ptr<gateway_windows::GatewayProfiles>>();
  auto started = keep_awake::KeepAwake::start(
      [profiles] { return profiles->keep_computer_awake(); },
      [profiles](bool on) { return profiles->set_keep_computer_awake(on); },
      []() -> std::expected<std::unique_ptr<keep_awake::Inhibitor>, std::string> {
        auto held = keep_awake_platform::platform::Inhibitor::acquire();
        if (!held) return std::unexpected(std::move(held.error()));
        return std::unique_ptr<keep_awake::Inhibitor>(std::move(*held));
      },
      [tray](keep_awake::KeepAwakeStatus status) {
        if (auto handles = tray.lock()) {
          desktop::tray::publish_keep_awake(handles, {std::move(status.error), status.enabled, status.active});
        }
      });
  // Returns before either handle is managed, so a failed start leaves no sleep bridge either.
  if (!started) return std::unexpected(std::move(started.error()));
  app.manage(KeepAwakeHandle(std::move(*started)));

  const auto& client = app.state<gateway_ws::GatewayClient>();
  app.manage(SleepBridgeHandle(gateway_sleep_logind::SleepBridge::start_for(app.runtime().executor(), client)));
  return {};
}

std::expected<void, std::string> toggle_keep_awake(app_framework::App& app) {
  auto* keep = app.try_state<KeepAwakeHandle>();
  if (keep == nullptr || !*keep) return std::unexpected(std::string(keep_awake::kStopped));
  return (*keep)->toggle();
}

void on_exit(app_framework::App& app) {
  // Each handle is tested for both absence and null, so this also works when install failed or
  // never ran.
  if (auto* bridge = app.try_state<SleepBridgeHandle>(); bridge && *bridge) (*bridge)->shutdown();
  if (auto* keep = app.try_state<KeepAwakeHandle>(); keep && *keep) (*keep)->wait_stopped();
}

}  // namespace session

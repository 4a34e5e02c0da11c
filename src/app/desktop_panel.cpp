/*
 * Fills in the callbacks through which the panel service reaches the application and passes them
 * to the service's start. Most of them hold the application by reference, so it has to outlive the
 * host and whatever copies of the callbacks the service keeps.
 */
#include "app/desktop_panel.hpp"

#include <utility>

#include <app_framework/app.hpp>

#include "app/desktop_app.hpp"
#include "quickchat/window/quickchat_window.hpp"
#include "shell/desktop_state.hpp"
#include "shell/tray_menu.hpp"
#include "shell/updater.hpp"

namespace desktop {

desktop_bridge::PanelHost panel_host(app_framework::App& app, std::function<void()> finish_quit) {
  // The gateway client is looked up here, while the host is built, so it has to be managed first.
  // DesktopState is looked up later, on each call.
  desktop_bridge::PanelHost host(app.state<gateway_ws::GatewayClient>(), app.runtime().executor());
  host.post_main = [&app](std::move_only_function<void()> job) { return app.post_main(std::move(job)); };
  host.show_session = [&app](const std::string& session_key, const std::string& agent_id,
                             gateway_ws::GatewayGeneration generation) {
    return app.state<DesktopState>().show_desktop_session(app, session_key, agent_id, generation);
  };
  host.show_window = [&app] { show_main_window(app); };
  host.toggle_quickchat = [&app] { quickchat::toggle_quickchat(app); };
  host.check_updates = [&app] { updater::spawn_check(app); };
  host.begin_quit = [&app] { return app.state<DesktopState>().begin_quit(); };
  host.finish_quit = std::move(finish_quit);
  host.set_tray_visible = [&app](bool visible) {
    // With no DesktopState managed, the request is dropped and nothing is reported.
    if (const auto* state = app.try_state<DesktopState>()) {
      state->with_tray([visible](TrayHandles& tray) { tray.set_visible(visible); });
    }
  };
  return host;
}

void start_desktop_panel(app_framework::App& app, std::function<void()> finish_quit) {
  desktop_bridge::start(panel_host(app, std::move(finish_quit)));
}

}  // namespace desktop

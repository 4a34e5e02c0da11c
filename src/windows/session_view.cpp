// A desktop panel's request to see one chat session: the main window brings the session's dashboard address in,
// as long as the operator connection still points at the gateway the panel was talking about.
#include <app_framework/app.hpp>
#include <fmt/core.h>

#include "connection/gateway_client.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "gateways/page_bridge.hpp"
#include "gateways/routing.hpp"
#include "gateways/selection.hpp"
#include "remote/remote_gateway.hpp"
#include "shell/app_events.hpp"
#include "shell/desktop_state.hpp"
#include "shell/session_url.hpp"
#include "shell/shell_ports.hpp"
#include "windows/main_webview.hpp"
#include "windows/main_window.hpp"

namespace desktop {

namespace {

using Handed = std::expected<std::optional<std::uint64_t>, std::string>;

// The local page the main window falls back to when the dashboard cannot be brought in: what it shows now, so the
// user lands where they were.
std::expected<std::string_view, std::string> fallback_mode(app_framework::App& app, const DesktopState& state,
                                                            const NavigationState& navigation) {
  // A settings return decides first, so in that case the result doesn't depend on the web view
  // having a readable address.
  if (navigation.settings_return) return local_mode::connection_settings;
  auto current = main_webview_url(app);
  if (!current) return std::unexpected(std::move(current.error()));
  auto parsed = base::Url::parse(*current);
  // An address that doesn't parse is an error rather than a reason to pick reconnecting, so the
  // caller stops before it touches the bridge or the web view.
  if (!parsed) return std::unexpected(std::string(retain_connection_view_text));
  // Anything that isn't a local page, such as a dashboard, can't be named as a local mode, so its
  // fallback is reconnecting.
  if (!state.main_window_has_local_url(*parsed)) return local_mode::reconnecting;
  auto mode = first_mode(*parsed);
  // Only these modes survive as they are. A local page with another mode, or with none, falls
  // through to reconnecting. The constant is returned instead of the parsed mode, so the returned
  // view doesn't hang on the local `parsed`.
  for (std::string_view kept : {local_mode::error, local_mode::stopped, local_mode::missing_cli,
                                local_mode::remote_error, local_mode::reconnecting}) {
    if (mode && *mode == kept) return kept;
  }
  return local_mode::reconnecting;
}

// The local Primary dashboard takes the session: its document is kept (or made) and navigated.
Handed show_in_primary_dashboard(app_framework::App& app, const DesktopState& state, NavigationState& navigation,
                                 const std::string& gateway_address, const base::Url& session) {
  auto parsed = base::Url::parse(gateway_address);
  if (!parsed) return std::unexpected(std::string(parsed.error().message()));
  auto dashboard = remote_gateway::dashboard_url(*parsed);
  if (!dashboard) return std::unexpected(std::move(dashboard.error()));
  // Worked out before the bridge or the web view changes, because it reads the page showing now.
  // After a replacement the same read would describe the new document.
  auto mode = fallback_mode(app, state, navigation);
  if (!mode) return std::unexpected(std::move(mode.error()));
  const base::Url local_page = state.local_url(*mode);
  const std::string& local = local_page.href();
  // The fallback is the local address cut at its fragment: "page?mode=x#y" becomes "page?mode=x".
  // Without a '#', find gives npos and substr keeps the whole text.
  auto fallback = base::Url::parse(local.substr(0, local.find('#'))).value();

  auto bridge = bridge_of(app);
  // There are three outcomes: an error, an empty value when the present document can stay, or a
  // value that the replacement web view has to be given.
  auto selected = bridge->select(app, *dashboard, false);
  if (!selected) return std::unexpected(std::move(selected.error()));
  if (!*selected) {
    // Nothing was selected anew, so the existing web view is only navigated to the session.
    if (auto navigated = state.navigate_locked(app, session, false); !navigated) {
      return std::unexpected(std::move(navigated.error()));
    }
  } else {
    // The new web view opens on the dashboard address and takes over the selected value. The
    // session address follows as a separate navigation once the replacement has succeeded.
    auto replaced = replace_main_webview_for_target(app, *dashboard, std::move(**selected), std::nullopt,
                                                    std::string(gateway_windows::primary_target));
    if (!replaced) {
      // Never leave the window on a half-built document.
      bridge->clear(app);
      // The fallback page gets none of the dashboard's extras: all three optional arguments are
      // empty.
      auto restored = replace_main_webview_for_target(app, fallback, std::nullopt, std::nullopt, std::nullopt);
      if (!restored) {
        // Both errors are joined, so the first cause isn't hidden by the failed restore. When the
        // restore works, the caller still gets the replacement's error.
        return std::unexpected(
            fmt::format("{}; could not restore the connection view: {}", replaced.error(), restored.error()));
      }
      return std::unexpected(std::move(replaced.error()));
    }
    if (auto navigated = state.navigate_locked(app, session, false); !navigated) {
      return std::unexpected(std::move(navigated.error()));
    }
  }
  // The value goes back through the route callback to show_desktop_session, which hands it to the
  // watchdog.
  return navigation.finish_settings_handoff();
}

}  // namespace

// Runs the whole choice of window and address inside the client's route callback, then shows the
// main window and resumes the watchdog only if that succeeded.
std::expected<void, std::string> DesktopState::show_desktop_session(app_framework::App& app,
                                                                    const std::string& session_key,
                                                                    const std::string& agent_id,
                                                                    std::uint64_t route_generation) const {
  const auto& client = app.state<gateway_ws::GatewayClient>();
  Handed handed;
  {
    // The navigation handle lives until the end of this block, so the callback works on one held
    // state, while the ports further down run after it has been released.
    auto navigation = this->navigation();
    handed = client.with_desktop_route(
        route_generation, [&](const std::optional<gateway_ws::GatewayWsConfig>& configuration) -> Handed {
          // A settings return counts only for the generation it was made in: one stored with
          // generation 3 is refused once navigation is at 4.
          if (quitting().load() ||
              (navigation->settings_return && navigation->settings_return->generation != navigation->generation)) {
            return std::unexpected(std::string(dashboard_no_longer_available_text));
          }
          // The callback can be run without a configuration, and the session address can't be
          // built without its url.
          if (!configuration) return std::unexpected(std::string(select_gateway_first_text));
          auto session = desktop_bridge::session_url(configuration->url, session_key, agent_id);
          if (!session) return std::unexpected(std::move(session.error()));
          // The same rule as every dashboard address the windows load: a web address, without credentials.
          if (!app_events::external_browser_url_allowed(*session)) {
            return std::unexpected(std::string(gateway_windows::invalid_dashboard_sentence));
          }
          // When the main window doesn't follow the Primary Gateway, the router shows the route
          // instead. There is no settings handoff to finish then, so the success value is empty.
          if (!gateway_windows::windows_of(app)->main_is_primary()) {
            auto shown = gateway_windows::show_primary_route(app, *session);
            if (!shown) return std::unexpected(std::move(shown.error()));
            return std::nullopt;
          }
          // While a document is being prepared, the session is only navigated to; the bridge
          // selection and the web view replacement are left out.
          if (navigation->preparing) {
            if (auto navigated = navigate_locked(app, *session, false); !navigated) {
              return std::unexpected(std::move(navigated.error()));
            }
            return navigation->finish_settings_handoff();
          }
          return show_in_primary_dashboard(app, *this, *navigation, configuration->url, *session);
        });
  }
  // Every refusal leaves here, before the window is shown or the watchdog is resumed.
  if (!handed) return std::unexpected(std::move(handed.error()));
  const ShellPorts* ports = ports_of(app);
  // The ports may be absent, and a present one may hold an empty function; both are checked before
  // the call.
  if (ports != nullptr && ports->show_main_window) ports->show_main_window();
  // Two null checks: the state may not be registered, and the registered reference may itself be
  // null. `*handed` may be an empty optional, which is passed on as it is.
  if (const auto* held = app.try_state<PortsRef>(); held != nullptr && *held != nullptr) {
    resume_local_watchdog(*held, *handed);
  }
  return {};
}

}  // namespace desktop

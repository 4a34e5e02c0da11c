// What the gateway windows ask of the rest of the program: the SSH tunnels of remote gateways, and the main window's
// primary recovery and dashboard action of the application shell.
// The desktop fills these at start-up; each one left empty answers with a sentence saying the feature is missing,
// so a selection ends with a notice instead of acting on nothing.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <app_framework/dialogs.hpp>
#include <app_framework/window_state.hpp>
#include <base/async.hpp>
#include <base/url.hpp>

#include "remote/remote_gateway.hpp"
#include "remote/ssh_tunnel.hpp"

namespace app_framework {
class App;
}

namespace chrome_setup {
enum class Action;
}

namespace gateway_windows {

struct Intent;
struct PromotionGuard;

// Called on the main thread once a dashboard document of the window is ready, with the web view's label.
using ReadyCallback = std::function<void(const std::string& webview)>;

struct WindowServices {
    // Starts the ssh port forward of a request (on the blocking pool) and waits until it is ready, giving up when
    // `superseded` answers true.
    std::function<std::expected<remote_gateway::OwnedTunnel, std::string>(
        const remote_gateway::RemoteGatewayRequest& request, const std::function<bool()>& superseded)>
        start_tunnel;
    // Main thread: a window whose Primary Gateway document failed returns to what it can show.
    std::function<std::expected<void, std::string>(app_framework::App& app, std::string_view label,
                                                   std::string_view message, bool present)>
        recover_primary_navigation;
    // Main thread: the main window's content becomes a fresh web view on `url`, registered as a document of
    // `target`, with `script` ahead of the registration's page script; answers the web view's label.
    std::function<std::expected<std::string, std::string>(app_framework::App& app, const base::Url& url,
                                                          std::optional<std::string> script, std::string target)>
        replace_main_webview;
    // Main thread: the main window's content becomes a fresh web view on the local page at `url`, the document of
    // no gateway.
    std::function<std::expected<void, std::string>(app_framework::App& app, const base::Url& url)> show_local_page;
    // Main thread: the same with the inline browser bridge's dashboard document selected first and its script
    // after `extra_script`.
    std::function<std::expected<std::string, std::string>(app_framework::App& app, const base::Url& url,
                                                          std::optional<std::string> extra_script,
                                                          std::string target)>
        replace_dashboard_webview;
    // Main thread: returns to, or presents, the dashboard of the main window (the tray's dashboard action).
    std::function<void(app_framework::App& app)> open_dashboard;
    // Runtime: makes a saved gateway's connection the Primary Gateway through the desktop's gateway operations, in
    // turn with every other gateway operation; the operation checks the guard again while it connects.
    std::function<base::Awaitable<std::expected<void, std::string>>(
        app_framework::App& app, remote_gateway::RemoteGatewayRequest request,
        std::shared_ptr<const PromotionGuard> guard)>
        promote_profile;
    // The message dialogs questions are asked with; none: the desktop's GTK dialogs.
    std::shared_ptr<app_framework::Dialogs> dialogs;
    // Where the size and place of the settings and gateway windows are remembered; none: they open at their
    // defaults.
    std::shared_ptr<app_framework::WindowStateStore> window_state;
    // The product name in window titles.
    std::string product_name = "Ormel Desktop";
    // Blocking pool: one Chrome setup run for the main dashboard document of `generation`, queued on the desktop
    // controller's Chrome setup worker (`ChromeSetup::run_for_document`); the run's JSON result or its sentence.
    std::function<std::expected<nlohmann::json, std::string>(chrome_setup::Action action, std::uint64_t generation)>
        run_chrome_setup;
};

// The services the desktop registered, or empty ones.
const WindowServices& window_services(app_framework::App& app);

}  // namespace gateway_windows

// What the gateway windows ask of the rest of the program: the SSH tunnels of remote gateways, and the main window's
// dashboard replacement, primary recovery and dashboard action of the application shell.
// The desktop fills these at start-up; each one left empty answers with a sentence saying the feature is missing,
// so a selection ends with a notice instead of acting on nothing.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <base/url.hpp>

#include "remote_gateway.hpp"
#include "ssh_tunnel.hpp"

namespace app_framework {
class App;
}

namespace gateway_windows {

struct Intent;

// Called on the main thread once a dashboard document of the window is ready, with the web view's label.
using ReadyCallback = std::function<void(const std::string& webview)>;

struct WindowServices {
    // Starts the ssh port forward of a request (on the blocking pool) and waits until it is ready, giving up when
    // `superseded` answers true.
    std::function<std::expected<remote_gateway::OwnedTunnel, std::string>(
        const remote_gateway::RemoteGatewayRequest& request, const std::function<bool()>& superseded)>
        start_tunnel;
    // Main thread: the main window's content becomes a dashboard at `url` with the initialisation script, for the
    // target; answers the new web view's label.
    std::function<std::expected<std::string, std::string>(app_framework::App& app, const base::Url& url,
                                                          std::optional<std::string> script,
                                                          std::optional<std::string> target)>
        replace_main_webview;
    // Main thread: a window whose Primary Gateway document failed returns to what it can show.
    std::function<std::expected<void, std::string>(app_framework::App& app, std::string_view label,
                                                   std::string_view message, bool present)>
        recover_primary_navigation;
    // Main thread: returns to, or presents, the dashboard of the main window (the tray's dashboard action).
    std::function<void(app_framework::App& app)> open_dashboard;
    // The product name in window titles.
    std::string product_name = "Ormel Desktop";
};

// The services the desktop registered, or empty ones.
const WindowServices& window_services(app_framework::App& app);

}  // namespace gateway_windows

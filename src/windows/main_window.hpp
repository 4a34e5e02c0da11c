// The main window's two steps the controller's ports name: where its web view is, and the local page put into it.
// GTK main thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <base/url.hpp>

namespace app_framework {
class App;
}  // namespace app_framework
namespace native_browser_bridge {
class NativeBrowserBridgeState;
}  // namespace native_browser_bridge

namespace desktop {

struct ShellPorts;

// The inline browser's document bridge of the main window.
std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState> bridge_of(app_framework::App& app);
// The controller's ports, when the program has them: the window router's own tests run without them, and then
// nobody waits for the tray, notifications or the watchdog.
const ShellPorts* ports_of(app_framework::App& app);

// The main web view's current address; "Main window is unavailable." when there is none.
std::expected<std::string, std::string> main_webview_url(app_framework::App& app);

// Forgets the inline browser bridge's dashboard document and gives the main window a fresh web view on `url`, a
// local page (no document token, no route).
std::expected<void, std::string> show_local_page(app_framework::App& app, const base::Url& url);

// Publishes a remote gateway's dashboard as the Primary Gateway's and installs it in the main window when the window
// follows the Primary Gateway: whether it shows there. A failed install runs `abandon` and leaves the main window on
// the connection settings.
std::expected<bool, std::string> install_remote_dashboard(app_framework::App& app, const base::Url& dashboard,
                                                          const std::string& script,
                                                          const std::function<void()>& abandon);

}  // namespace desktop

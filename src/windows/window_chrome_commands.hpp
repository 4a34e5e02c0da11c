// The page commands of the window chrome, "window_chrome_request" and "window_chrome_drag": who may use them, and
// their bodies on the page command surface. Every window call they make runs on the GTK main thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <base/async.hpp>

#include "shell/commands.hpp"
#include "shell/window_chrome.hpp"

namespace app_framework {
class App;
}

namespace window_chrome {

// Whether the web view's current document may use the window controls now: a document the gateway window router
// answers for, or the local companion page in the main window. Otherwise `unavailable_text`.
std::expected<void, std::string> authorize(app_framework::App& app, std::string_view webview);

// Body of "window_chrome_request" for the calling web view: the action, then the window's state; "state" also
// carries the web view's history.
base::Awaitable<std::expected<WindowState, std::string>> window_chrome_request(app_framework::App& app,
                                                                               std::string webview,
                                                                               WindowAction action);

// Body of "window_chrome_drag": a native move of the calling web view's window.
base::Awaitable<std::expected<void, std::string>> window_chrome_drag(app_framework::App& app, std::string webview);

// Gives both commands their bodies; each call runs as a task of the application's runtime.
void register_window_chrome(app_framework::App& app, desktop::commands::CommandSurface& surface);

}  // namespace window_chrome

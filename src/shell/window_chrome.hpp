// The native half of the page-drawn window chrome that dashboard documents need: the run-time grant of the two
// window-control commands to one dashboard origin in one web view, the native frame that a loading document gets
// back, and the page script a dashboard web view runs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <base/url.hpp>

namespace app_framework {
class App;
}

namespace window_chrome {

// Grants "window_chrome_request" and "window_chrome_drag" to the web view `label` on the origin of `dashboard`.
std::expected<void, std::string> grant(app_framework::App& app, std::string_view label, const base::Url& dashboard);

// The script a web view runs at document start for its window chrome; empty while the page draws no chrome of its
// own, so the window keeps its native frame.
std::string initialization_script(const std::optional<base::Url>& dashboard, bool wait_for_dashboard);

// Turns the native frame of the web view's window back on while a new document loads. Failures are dropped.
void loading(app_framework::App& app, std::string_view webview);

// Starts reporting the web view's back and forward history to its page.
void observe_history(app_framework::App& app, std::string_view webview);

}  // namespace window_chrome

namespace window_chrome_linux {

// Gives an undecorated window its edge-resize border.
std::expected<void, std::string> install(app_framework::App& app, std::string_view label);

}  // namespace window_chrome_linux

// The main window's two steps the controller's ports name: where its web view is, and the local page put into it.
// GTK main thread.
#pragma once

#include <expected>
#include <string>

#include <base/url.hpp>

namespace app_framework {
class App;
}  // namespace app_framework

namespace desktop {

// The main web view's current address; "Main window is unavailable." when there is none.
std::expected<std::string, std::string> main_webview_url(app_framework::App& app);

// Forgets the inline browser bridge's dashboard document and gives the main window a fresh web view on `url`, a
// local page (no document token, no route).
std::expected<void, std::string> show_local_page(app_framework::App& app, const base::Url& url);

}  // namespace desktop

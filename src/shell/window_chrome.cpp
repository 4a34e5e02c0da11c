#include "window_chrome.hpp"

#include <app_framework/app.hpp>
#include <base/text.hpp>
#include <fmt/core.h>

namespace window_chrome {

std::expected<void, std::string> grant(app_framework::App& app, std::string_view label, const base::Url& dashboard) {
  app_framework::RuntimeCapability capability;
  capability.identifier = "window-chrome-" + base::uuid_v4();
  capability.webview = std::string(label);
  capability.local = false;
  capability.remote = {app_framework::web_origin(dashboard) + "/*"};
  capability.permissions = {"allow-window-chrome-request", "allow-window-chrome-drag"};
  if (auto added = app.add_capability(capability); !added) {
    return std::unexpected(fmt::format("Could not enable window controls: {}", added.error().message));
  }
  return {};
}

std::string initialization_script(const std::optional<base::Url>&, bool) { return {}; }

void loading(app_framework::App& app, std::string_view webview) {
  auto info = app.webviews().find(webview);
  if (!info) return;
  (void)app.set_decorations(info->window, true);
}

void observe_history(app_framework::App&, std::string_view) {}

}  // namespace window_chrome

namespace window_chrome_linux {

// Windows keep their native frame while no page draws its own chrome, and the frame resizes them.
std::expected<void, std::string> install(app_framework::App&, std::string_view) { return {}; }

}  // namespace window_chrome_linux

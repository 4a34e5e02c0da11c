// The desktop settings document: what this desktop tells the main dashboard's settings area about itself, and
// the dashboard addresses of the settings panels the dashboard can ask the desktop to open.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/url.hpp"

namespace app_framework {
class App;
}

namespace native_device_settings {

// A fresh document; every call takes the next revision of the process (the first is 1), so concurrent callers get
// distinct ones. Keys go out sorted.
nlohmann::json snapshot(std::string_view app_version);

// The page bridge's token-guarded script that hands a payload to the main dashboard; none while the main window has
// no current, ready dashboard document.
using PublicationScript = std::function<std::optional<std::string>(std::string_view payload)>;

// Pushes a fresh document into the main dashboard. Nothing to push to, or a failed evaluation, is not an error:
// the next page load or status request publishes again.
void publish(app_framework::App& app, std::string_view app_version, const PublicationScript& publication_script);

// The dashboard address of a settings panel; none for "gateways", which the desktop shows in a window of its own.
std::expected<std::optional<base::Url>, std::string> panel_url(const base::Url& dashboard, std::string_view panel);

}  // namespace native_device_settings

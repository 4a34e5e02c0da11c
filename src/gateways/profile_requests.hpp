// The page command of the saved-gateways page: list, save, remove and open saved gateways, and bring the windows
// that show a changed gateway back in line.
#pragma once

#include <expected>
#include <string>

#include <app_framework/app.hpp>
#include <base/async.hpp>
#include <nlohmann/json.hpp>

namespace gateway_windows {

// `webview` is the calling web view's label; admitted only from the gateway settings window and recovery pages.
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> gateway_profile_request(app_framework::App& app,
                                                                                           std::string webview,
                                                                                           nlohmann::json message);

}  // namespace gateway_windows

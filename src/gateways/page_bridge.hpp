// The dashboard page bridge: the scripts the program injects into a gateway dashboard and later evaluates in it
// (the ready event, gateway-list updates, in-page notices), and how an error meant for a window reaches its page.
//
// Everything put into a script is JSON-encoded, so names and messages that come from a gateway or a saved entry
// stay text; every script evaluated in a dashboard is wrapped by `scoped_script`, so it acts only in the top frame
// of the document's own origin and path. The `GatewayWindows` members that prepare documents and publish gateway
// lists (declared in routing.hpp) are defined alongside.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <base/url.hpp>
#include <nlohmann/json.hpp>

#include "gateways/documents.hpp"

namespace app_framework {
class App;
}

namespace gateway_windows {

inline constexpr std::string_view invalid_dashboard_sentence = "Invalid Gateway dashboard address.";
inline constexpr std::string_view capability_failed_sentence = "Could not enable Gateway selection in this window.";
// The one permission a dashboard origin is granted in its window.
inline constexpr std::string_view gateway_request_permission = "allow-gateway-request";

// The notice installer and the bridge function, byte for byte the page assets "/gateway-notice.js" and
// "/gateway-switch.js" (generated into the library from those files; never fetched at run time).
std::string_view notice_installer_text() noexcept;
std::string_view bridge_function_text() noexcept;

// Compact JSON text; text that is not valid UTF-8 is replaced rather than refused, so a bad byte from a gateway
// can never abort a script's construction.
std::string json_text(const nlohmann::json& value);

// The address path with every trailing "/" removed ("" for "/").
std::string document_base(const base::Url& address);

// Runs `script` only in the top frame, on the document's origin, and at or below its base path.
std::string scoped_script(const Document& document, std::string_view script);
// Raises the page's notice with `message`.
std::string notice_script(std::string_view message);
// Hands the page a new gateway list.
std::string gateway_list_update_script(const nlohmann::json& snapshot);
// The ready event with the window's gateway list and the document's load id, followed by the pending notice if
// any; to be wrapped by `scoped_script` before it is evaluated.
std::string ready_script(const nlohmann::json& snapshot, const std::optional<std::string>& load_id,
                         const std::optional<std::string>& notice);

// {"base", "origin", "snapshot"} for a dashboard at `address`.
nlohmann::json bridge_configuration(const base::Url& address, nlohmann::json snapshot);
// The notice installer and the bridge function called with the configuration: what a dashboard web view runs at
// the start of every load.
std::string bridge_script(const nlohmann::json& configuration);

// Shows `message` in the window's page: at once in a ready dashboard or on the main window's local pages, else
// kept until the window's next document is ready. Main thread; evaluation errors are dropped.
void show_error(app_framework::App& app, std::string_view label, std::string_view message);
// From any thread: shows the sentence it is called with in the window, by way of the main thread.
std::move_only_function<void(std::string)> error_shown_in(app_framework::App& app, std::string label);

}  // namespace gateway_windows

// The windows of the window router: gateway windows and the gateway settings window, choosing a window for a
// target, the Gateways submenus and their clicks, the saved-gateway catalog events, and the recovery page that
// replaces a saved gateway's dashboard that could not load. Main thread unless said otherwise.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <app_framework/app.hpp>
#include <app_framework/menus.hpp>
#include <base/async.hpp>
#include <base/url.hpp>
#include <nlohmann/json.hpp>

#include "gateways/routing.hpp"

namespace gateway_windows {

inline constexpr std::string_view settings_label = "gateway-settings";
inline constexpr std::string_view primary_display_name = "Primary Gateway";
inline constexpr std::string_view gateway_unavailable_sentence = "That Gateway is no longer available.";
inline constexpr std::string_view session_elsewhere_sentence =
    "This session no longer belongs to the Primary Gateway.";

// Which window a selection goes to.
struct NamedWindow {
    std::string label;
    // Show and focus it once its document loads, and remember the choice.
    bool present = true;
};
struct NewWindow {};
struct ShowOrOpen {};
using WindowPlacement = std::variant<NamedWindow, NewWindow, ShowOrOpen>;

// Any thread: brings the target into the window the placement names.
base::Awaitable<std::expected<void, std::string>> select_window(app_framework::App& app, std::string target,
                                                                std::optional<DocumentAuthority> authority,
                                                                WindowPlacement placement);

// Whether `label` is one a gateway window was given for itself alone ("gateway-" and a random UUID): no later
// window has it again.
bool is_fresh_window_label(std::string_view label);

// A click on a Gateways submenu item; true when the id is one of them.
bool handle_menu(app_framework::App& app, std::string_view id);
std::expected<void, std::string> open_settings(app_framework::App& app);
std::expected<void, std::string> create_gateway_window(app_framework::App& app, std::string_view label,
                                                       std::string_view display_name);
std::expected<void, std::string> present_window(app_framework::App& app, std::string_view label,
                                                std::string_view display_name);
void close_window(app_framework::App& app, std::string_view label);
std::expected<void, std::string> show_primary(app_framework::App& app);
std::expected<void, std::string> show_primary_route(app_framework::App& app, std::optional<base::Url> address);

// A new Gateways submenu appended to `parent`, filled from the main window's gateway list and refilled with every
// publication.
app_framework::PlatformResult<std::shared_ptr<app_framework::Menu>> menu(app_framework::App& app,
                                                                         app_framework::Menu& parent);
app_framework::PlatformResult<void> fill_menu(app_framework::Menu& submenu, const nlohmann::json& snapshot);

// Tells one saved-gateways page that the saved gateways changed.
void notify_profile_view(app_framework::App& app, std::string_view webview, const nlohmann::json& detail);
// Tells every saved-gateways page but the sender's.
void publish_profile_catalog(app_framework::App& app, std::string_view sender, std::optional<std::string> previous_id,
                             std::optional<std::string> id);

// The saved-gateway recovery page replaces the window's failed document.
std::expected<void, std::string> open_profile_recovery(app_framework::App& app, const Intent& intent,
                                                       std::string_view message);
void publish_recovery(app_framework::App& app, std::string_view label);

}  // namespace gateway_windows

// The page command of the main dashboard's settings area: the desktop settings document, the refusal of every
// change, the settings panels, and Chrome extension setup runs. Every request speaks for the main window's current
// dashboard document, proven by its page token, and an answer that comes after that document changed is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <app_framework/app.hpp>
#include <base/async.hpp>
#include <base/url.hpp>
#include <nlohmann/json.hpp>

namespace chrome_setup {
enum class Action;
struct Environment;
}  // namespace chrome_setup

namespace native_device_settings {

inline constexpr std::string_view not_current_sentence = "This desktop settings document is no longer current.";
inline constexpr std::string_view changed_sentence = "The desktop settings document changed.";
inline constexpr std::string_view unsupported_setting_sentence = "This setting is not supported by Tarnwick-Brannic.";
inline constexpr std::string_view sharing_unavailable_sentence = "Desktop sharing is not available in Ormel Desktop.";
inline constexpr std::string_view missing_panel_sentence = "Missing panel.";
inline constexpr std::string_view event_loop_unavailable_sentence = "The desktop event loop is unavailable.";
inline constexpr std::string_view open_interrupted_sentence = "Opening the panel was interrupted.";
inline constexpr std::string_view dashboard_unavailable_sentence = "Dashboard unavailable.";
inline constexpr std::string_view main_window_unavailable_sentence = "Main window is unavailable.";
inline constexpr std::string_view setup_incomplete_sentence = "Chrome setup could not complete. Try again.";
inline constexpr std::string_view setup_unavailable_sentence = "Chrome setup is not available in this build.";

enum class RequestType { Status, Set, Open, ChromeExtensionSetup };

// The message's "type", compared exactly; any other value is the unsupported-setting sentence.
std::expected<RequestType, std::string> request_type(const nlohmann::json& message);
// Why a "set" request is refused: nothing can be changed from the dashboard.
std::string set_refusal(const nlohmann::json& message);

// `webview` is the calling web view's label and `token` the page token the page sent along.
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> native_device_settings_request(
    app_framework::App& app, std::string webview, nlohmann::json message, std::string token);

// Opens a settings panel for the main dashboard document of `token`: null, or the sentence why not.
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> open_panel(app_framework::App& app,
                                                                              std::string token,
                                                                              std::string panel);

// Main thread: sends the main web view to `address` (through the window router when its dashboard document
// covers it) and, with `show`, brings the main window forward.
std::expected<void, std::string> navigate_main(app_framework::App& app, const base::Url& address, bool show);

// Blocking pool: one setup run for the main dashboard document of `generation`, through the desktop's setup
// queue; its result or sentence as it came.
std::expected<nlohmann::json, std::string> run_chrome_setup(app_framework::App& app, chrome_setup::Action action,
                                                            std::uint64_t generation);

// Ties the setup runs of dashboard documents to the main window's page bridge: a run is current only while the
// main web view shows the ready document of its generation, and its children start under the bridge's lock.
void bind_dashboard_checks(app_framework::App& app, chrome_setup::Environment& env);

}  // namespace native_device_settings

// The page command of gateway dashboards: a dashboard asks the desktop to select, reopen or promote gateways, to
// open the gateway settings, to drop its window's pending selection, or to sign its connect challenge. Only the
// current load of a window's dashboard document may ask, and every step that acts on a window asks again on the
// main thread, since the window may have moved on while the request waited.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <app_framework/app.hpp>
#include <app_framework/dialogs.hpp>
#include <base/async.hpp>
#include <nlohmann/json.hpp>

#include "remote/remote_gateway.hpp"

namespace gateway_windows {

inline constexpr std::string_view missing_action_sentence = "Missing Gateway action.";
inline constexpr std::string_view unknown_action_sentence = "Unknown Gateway action.";
inline constexpr std::string_view no_saved_token_sentence = "Only a Gateway with a saved token can be made Primary.";
inline constexpr std::string_view confirmation_closed_sentence = "Primary Gateway confirmation was closed.";
inline constexpr std::string_view missing_challenge_sentence = "Missing native authentication challenge.";
inline constexpr std::string_view invalid_challenge_sentence = "Invalid native authentication challenge.";
inline constexpr std::string_view control_auth_not_ready_sentence =
    "The native Gateway connection is not ready. Retry after the app connects.";
inline constexpr std::string_view promotion_unavailable_sentence =
    "Making a saved Gateway the Primary Gateway is not available in this build.";

// `webview` is the calling web view's label and `token` the page token its document was given when it became
// ready. Answers null, or {"id", "result"} for a signed connect challenge.
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> gateway_request(app_framework::App& app,
                                                                                   std::string webview,
                                                                                   nlohmann::json message,
                                                                                   std::string token);

// What a dashboard message asks for: the action name as sent, or none when it carries no text.
std::optional<std::string> request_action(const nlohmann::json& message);
// The gateway target of a message: its "id" text as sent, the Primary Gateway otherwise.
std::string request_target(const nlohmann::json& message);
// Whether a saved connection holds a token that a Primary Gateway connection can present.
bool has_saved_token(const remote_gateway::RemoteGatewayRequest& request);

// The question asked before a saved gateway becomes the Primary Gateway.
app_framework::MessageDialog primary_confirmation(std::string_view name);
// Asks it; true when the user chose to go ahead, the closed sentence when the dialog ended without an answer.
base::Awaitable<std::expected<bool, std::string>> confirm_gateway_primary(app_framework::App& app, std::string name);

}  // namespace gateway_windows

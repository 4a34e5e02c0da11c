// The page command `native_browser_request`: every message of the dashboard page's browser adapters arrives here
// with the document's token. Calls from anything but the selected, ready dashboard document are refused; external
// links go to the desktop's default handler; every other message goes to the inline browser's request handling;
// and a result produced while the document changed is never delivered as a success.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <base/async.hpp>
#include <nlohmann/json.hpp>

namespace app_framework {
class App;
}
namespace desktop::commands {
class CommandSurface;
}

namespace native_browser_bridge {

inline constexpr std::string_view browser_unavailable_text = "The native browser is no longer available.";
inline constexpr std::string_view invalid_link_text = "Invalid external browser link.";
inline constexpr std::string_view open_link_failed_text = "Could not open the external link: {}";

// What one call needs of the application, so that its rules are tested without one.
struct RequestContext {
  // The generation of the document the call comes from (calling web view and token); none when it is refused.
  std::function<std::optional<std::uint64_t>()> authorize;
  std::function<bool(std::uint64_t generation)> request_is_current;
  std::function<base::Awaitable<std::expected<nlohmann::json, std::string>>(nlohmann::json message,
                                                                            std::uint64_t generation)>
      handle;
  // Hands an address to the desktop's default handler for its scheme; the error is the handler's text.
  std::function<std::expected<void, std::string>(const std::string& address)> open_url;
};

base::Awaitable<std::expected<nlohmann::json, std::string>> run_request(RequestContext context,
                                                                        nlohmann::json message);

// The command's body for a call from `webview` carrying `token`.
base::Awaitable<std::expected<nlohmann::json, std::string>> native_browser_request(app_framework::App& app,
                                                                                   std::string webview,
                                                                                   nlohmann::json message,
                                                                                   std::string token);

}  // namespace native_browser_bridge

namespace native_browser {

// Gives the command surface the body of `native_browser_request`, run as a task on the runtime per call.
void install_request_command(app_framework::App& app, desktop::commands::CommandSurface& surface);

}  // namespace native_browser

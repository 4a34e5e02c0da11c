// The Quick Chat window: created hidden on first use, toggled by the shortcut, the tray and the desktop panel,
// placed on the monitor under the pointer, resized when the page expands, and the page-lifecycle commands.
//
// Lock order: the widget lock (asynchronous, held only by tasks) comes before the gateway configuration lock. The
// GTK main thread never takes the widget lock, and no task waits for the main thread while it holds any lock the
// main thread takes: the one lock the main thread does take here, the gateway configuration lock inside
// `with_canvas_surface`, is only ever taken by a task for its own short step, never across a wait.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <app_framework/app.hpp>
#include <base/async.hpp>
#include <nlohmann/json.hpp>

#include "quickchat/quickchat.hpp"

namespace quickchat {

inline constexpr std::string_view kQuickChatLabel = "quickchat";
inline constexpr std::string_view kQuickChatPage = "quickchat.html";
inline constexpr std::string_view kShownEvent = "quickchat:shown";
inline constexpr double kWidth = 640;
inline constexpr double kCollapsedHeight = 152;
inline constexpr double kExpandedHeight = 520;
inline constexpr double kWidgetHeight = 560;

// The window's settings (hidden, borderless, transparent, above the others, out of the taskbar).
app_framework::WindowOptions quickchat_window_options();
app_framework::WebViewOptions quickchat_webview_options();

// Main thread. Shows, places and focuses the window, creating it the first time; asks a visible one to hide.
// Failures go to standard error as one line.
void toggle_quickchat(app_framework::App& app);
// The same, answering the failed step's sentence instead of writing it.
std::expected<void, std::string> toggle_steps(app_framework::App& app);

// Main thread: places the window on the monitor under the pointer.
std::expected<void, std::string> position_quickchat(app_framework::WindowHost& windows);
// Any other thread: the same, carried out on the main thread.
base::Awaitable<std::expected<void, std::string>> position_quickchat_async(app_framework::App& app);

// Sets the hide-requested flag and asks the page to hide; a failed emit is ignored.
void request_hide(app_framework::App& app);
// Main thread, on the window's focus loss: asks the window in an idle step after the event whether it is focused,
// and requests the hide unless it is (a failed question counts as unfocused).
void request_hide_unless_focused(app_framework::App& app);

// ---- page command bodies (the caller check comes first in each) ----
// A plain thread (the synchronous command lane), never the main thread.
std::expected<nlohmann::ordered_json, std::string> quickchat_set_expanded(app_framework::App& app,
                                                                          const Caller& caller, bool expanded);
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> quickchat_ready(app_framework::App& app,
                                                                                    Caller caller,
                                                                                    std::string session_id,
                                                                                    std::uint64_t epoch);
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> quickchat_set_visible(
    app_framework::App& app, Caller caller, std::string session_id, std::uint64_t epoch, std::uint64_t generation,
    bool visible);
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> quickchat_show_dashboard(
    app_framework::App& app, Caller caller);

}  // namespace quickchat

// Widget views of the Quick Chat window: the renderer session that owns them (one page load), the widget layer
// they lie on, and the widget update that brings them in line with the page's layout list.
//
// Widget views are real web views of the gateway's Canvas documents. Each gets an ephemeral web context of its
// own (nothing shared with the local pages or the dashboards), no page bridge, no injected script and no program
// events; navigation is held to its own document and new windows are refused.
//
// Lock order: every operation here takes the widget lock (asynchronous) first and keeps it across its waits on the
// main thread; the gateway configuration lock is taken after it, on the main thread, for one step at a time. The
// main thread never takes the widget lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <app_framework/app.hpp>
#include <base/async.hpp>

#include "connection/gateway_client.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_widgets.hpp"

namespace quickchat {

inline constexpr std::string_view kSessionInvalid = "Quick Chat renderer session is invalid.";
inline constexpr std::string_view kEpochInvalid = "Quick Chat renderer epoch is invalid.";

// At most 128 bytes and not blank.
bool valid_session_id(std::string_view id);

// True when admitted or already current, false when a newer page load owns the state.
base::Awaitable<std::expected<bool, std::string>> start_session(app_framework::App& app,
                                                                const QuickChatWidgetState& widgets,
                                                                std::string webview, std::string session_id,
                                                                std::uint64_t epoch);
// True when applied, false when stale.
base::Awaitable<std::expected<bool, std::string>> set_visible(app_framework::App& app, const QuickChatState& state,
                                                              std::string session_id, std::uint64_t epoch,
                                                              std::uint64_t generation, bool visible,
                                                              std::string window);
// With the widget lock held: hides and closes every view; labels that would not close stay.
base::Awaitable<std::expected<void, std::string>> close_views(app_framework::App& app, WidgetState& state,
                                                              bool ignore_errors);

struct SyncRequest {
  std::string webview;
  std::vector<quickchat_widgets::QuickChatWidgetLayout> widgets;
  bool has_widgets = false;
  bool expanded = false;
  std::string session_id;
  std::uint64_t renderer_epoch = 0;
  std::uint64_t generation = 0;
  std::uint64_t gateway_generation = 0;
  std::optional<std::string> surface_url;
};
base::Awaitable<std::expected<void, std::string>> sync(app_framework::App& app, const QuickChatWidgetState& widgets,
                                                       const gateway_ws::GatewayClient& gateway, SyncRequest request);

// ---- the widget layer (GTK side; each runs its step on the main thread) ----
base::Awaitable<std::expected<void, std::string>> prepare_widget_surface(app_framework::App& app,
                                                                         std::string webview);
// The same, on the main thread, for the page view of a window made just now.
std::expected<void, std::string> prepare_widget_surface_now(app_framework::App& app, std::string_view webview);
base::Awaitable<std::expected<void, std::string>> set_widget_bounds(app_framework::App& app, std::string webview,
                                                                    double x, double y, double width, double height);
// Main thread: whether the view `label` lies on the widget layer at exactly this rectangle (tests).
bool widget_allocation_for_test(app_framework::App& app, std::string_view label, int* x, int* y, int* width,
                                int* height);

// Main thread: true when the window asked for a new height (a request, not a wait), false when none was needed.
std::expected<bool, std::string> resize_window_if_needed(app_framework::WindowHost& windows, double target_height);

// The settings of a widget view.
app_framework::WebViewOptions widget_view_options(const std::string& label, const base::Url& address,
                                                  const quickchat_widgets::QuickChatWidgetLayout& layout);

}  // namespace quickchat

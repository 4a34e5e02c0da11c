/*
 * Shows, hides, sizes and places the one window labelled kQuickChatLabel and answers the commands
 * its page sends. A toggle either asks the visible window to hide or creates what is missing and
 * then sizes, places, shows, focuses and announces it, in that order. The hide-requested flag in
 * QuickChatState links the two sides: request_hide sets it, a toggle clears it just before
 * showing, and quickchat_ready reports it to the page. Window calls belong to the main thread, so
 * page commands check their caller first and then hand such work over. Failures travel as finished
 * sentences.
 */
#include "quickchat/window/quickchat_window.hpp"

#include <cmath>
#include <cstdio>

#include <fmt/core.h>

#include "connection/gateway_client.hpp"
#include "gateways/gateway_windows.hpp"
#include "quickchat/placement.hpp"
#include "quickchat/window/widget_views.hpp"

namespace quickchat {

namespace {

using app_framework::App;
using app_framework::LogicalSize;
using nlohmann::ordered_json;

std::string main_error_text(app_framework::MainError error) { return std::string(app_framework::to_string(error)); }

}  // namespace

// Starts invisible so that toggle_steps can add the page view and the widget surface, then size
// and place the window, before anything is seen. Resizing is closed to the user, while the code
// still changes the height through set_inner_size.
app_framework::WindowOptions quickchat_window_options() {
  app_framework::WindowOptions options;
  options.label = std::string(kQuickChatLabel);
  options.title = "Quick Chat";
  options.inner_size = LogicalSize{kWidth, kCollapsedHeight};
  options.resizable = false;
  options.visible = false;
  options.decorations = false;
  options.transparent = true;
  options.always_on_top = true;
  options.skip_taskbar = true;
  return options;
}

// The view carries the same label as its window, so one label serves window calls, events and the
// lookup of the native view. It is transparent like the window, because an opaque view would cover
// the window's transparency.
app_framework::WebViewOptions quickchat_webview_options() {
  app_framework::WebViewOptions view;
  view.label = std::string(kQuickChatLabel);
  view.url = std::string(app_framework::app_origin) + "/" + std::string(kQuickChatPage);
  view.storage = app_framework::LocalPageStorage{};
  view.bridge = true;
  view.transparent = true;
  return view;
}

// Picks a monitor, computes a position from the window's present size and scale, and moves the
// window there. A caller that also resizes must do so first.
std::expected<void, std::string> position_quickchat(app_framework::WindowHost& windows) {
  std::optional<app_framework::MonitorInfo> under_pointer;
  // If the pointer cannot be located, the monitor stays empty and the choice falls to the others.
  if (auto pointer = windows.pointer_position()) under_pointer = windows.monitor_at(*pointer);
  std::optional<app_framework::MonitorInfo> current;
  // The window's own monitor is a last resort, looked up when there is neither a monitor under the
  // pointer nor a primary one. A failed lookup leaves it empty, and the position then fails with
  // kNoMonitor.
  if (!under_pointer && !windows.primary_monitor()) {
    if (auto found = windows.current_monitor(kQuickChatLabel)) current = *found;
  }
  auto monitor = choose_monitor(std::move(under_pointer), windows.primary_monitor(), std::move(current));
  if (!monitor) return std::unexpected(std::string(kNoMonitor));
  auto size = windows.inner_size(kQuickChatLabel);
  if (!size) return std::unexpected(fmt::format("Could not read Quick Chat size: {}", size.error().message));
  auto scale = windows.scale_factor(kQuickChatLabel);
  if (!scale) return std::unexpected(fmt::format("Could not read Quick Chat scale: {}", scale.error().message));
  auto target = place_in_work_area(*monitor, *size, *scale);
  // The framework moves windows in logical units of the window's own scale.
  double divisor = (*scale > 0 && std::isfinite(*scale)) ? *scale : 1.0;
  // With a scale of 2, a target x of 1280 becomes 640 logical units. A scale that is zero,
  // negative or not finite is replaced by 1, which avoids a division by zero.
  auto moved = windows.set_position(kQuickChatLabel, app_framework::LogicalPosition{target.x / divisor,
                                                                                    target.y / divisor});
  if (!moved) return std::unexpected(fmt::format("Could not position Quick Chat: {}", moved.error().message));
  return {};
}

base::Awaitable<std::expected<void, std::string>> position_quickchat_async(App& app) {
  auto pending0 = app.on_main([&app] { return position_quickchat(app.windows_host()); });
  auto placed = co_await std::move(pending0);
  // Two failures can occur: the main thread did not carry out the step, reported here, or the step
  // ran and failed, in which case its own sentence is passed on below.
  if (!placed) co_return std::unexpected(fmt::format("Could not position Quick Chat: {}", main_error_text(placed.error())));
  co_return std::move(*placed);
}

// The flag is set before the event goes out. A page that is not listening yet misses the event but
// still learns of the hide from the answer of quickchat_ready.
void request_hide(App& app) {
  (void)app.state<QuickChatState>().exchange_hide_requested(true);
  (void)app.emit_to(kQuickChatLabel, kHideRequestedEvent, ordered_json(nullptr));
}

void request_hide_unless_focused(App& app) {
  // The focus-out reaches us before GTK's own handler has cleared the window's active flag: asked now, the window
  // would still answer that it is focused.
  (void)app.idle_main([&app] {
    auto focused = app.windows_host().is_focused(kQuickChatLabel);
    if (focused && *focused) return;
    request_hide(app);
  });
}

std::expected<void, std::string> toggle_steps(App& app) {
  const QuickChatState& state = app.state<QuickChatState>();
  const gateway_ws::GatewayClient& gateway = app.state<gateway_ws::GatewayClient>();
  auto& windows = app.windows_host();
  if (windows.exists(kQuickChatLabel)) {
    // If visibility cannot be read, the window counts as hidden and the toggle goes on to show it.
    auto visible = windows.is_visible(kQuickChatLabel);
    if (visible && *visible) {
      // This is a request to the page; the window is not hidden at this point.
      request_hide(app);
      return {};
    }
    gateway.activate();
  } else {
    if (auto created = app.create_window(quickchat_window_options()); !created) {
      return std::unexpected(fmt::format("Could not create Quick Chat window: {}", created.error().message));
    }
    // A window without its view is destroyed again. Otherwise the next toggle would find that it
    // exists, skip the creation and show it empty.
    if (auto view = app.create_webview(std::string(kQuickChatLabel), quickchat_webview_options()); !view) {
      (void)windows.destroy(kQuickChatLabel);
      return std::unexpected(fmt::format("Could not create Quick Chat window: {}", view.error().message));
    }
    // GTK makes a window 200 pixels high when its content asks for no height, as the page view alone does; the
    // content box of the widget surface asks exactly 640 by 152, so the window is compact from its first frame.
    // The page's ready later finds the surface in place.
    if (auto prepared = prepare_widget_surface_now(app, kQuickChatLabel); !prepared) {
      (void)windows.destroy(kQuickChatLabel);
      return std::unexpected(fmt::format("Could not create Quick Chat window: {}", prepared.error()));
    }
    // The window's existence is what gives the connection its demand.
    gateway.activate();
  }
  if (gateway.paused()) gateway.resume_reconnect();
  // A window last used expanded returns to 640 by 152. This has to come before the placing, which
  // reads the current size.
  if (auto sized = windows.set_inner_size(kQuickChatLabel, LogicalSize{kWidth, kCollapsedHeight}); !sized) {
    return std::unexpected(fmt::format("Could not reset Quick Chat size: {}", sized.error().message));
  }
  // A failure from here up to the show leaves the window in place but hidden, so the next toggle
  // takes the branch for an existing window and tries again.
  if (auto placed = position_quickchat(windows); !placed) return placed;
  (void)state.exchange_hide_requested(false);
  // The flag is already cleared at this point, so a hide requested while the window is coming up
  // sets it again and is not lost.
  if (auto shown = windows.show(kQuickChatLabel); !shown) {
    return std::unexpected(fmt::format("Could not show Quick Chat: {}", shown.error().message));
  }
  // A window that never gained focus would not lose it either, so the hide on focus loss could not
  // be relied on. The show is undone: the flag is set again and the window hidden, or destroyed if
  // hiding fails.
  if (auto focused = windows.focus(kQuickChatLabel); !focused) {
    (void)state.exchange_hide_requested(true);
    if (!windows.hide(kQuickChatLabel)) (void)windows.destroy(kQuickChatLabel);
    return std::unexpected(fmt::format("Could not focus Quick Chat: {}", focused.error().message));
  }
  // If this fails, the toggle reports an error although the window is already visible and focused.
  if (auto emitted = app.emit(kShownEvent, ordered_json(nullptr)); !emitted) {
    return std::unexpected(fmt::format("Could not activate Quick Chat: {}", emitted.error().message));
  }
  return {};
}

void toggle_quickchat(App& app) {
  if (auto toggled = toggle_steps(app); !toggled) {
    std::fprintf(stderr, "Quick Chat unavailable: %s\n", toggled.error().c_str());
  }
}

std::expected<ordered_json, std::string> quickchat_set_expanded(App& app, const Caller& caller, bool expanded) {
  if (auto checked = require_quickchat_webview(caller); !checked) return std::unexpected(checked.error());
  // Resizing and placing run as one step on the main thread. The position depends on the height,
  // so going from 152 to 520 needs a new placement as well.
  auto done = app.on_main_blocking([&app, expanded]() -> std::expected<void, std::string> {
    auto& windows = app.windows_host();
    LogicalSize size{kWidth, expanded ? kExpandedHeight : kCollapsedHeight};
    if (auto sized = windows.set_inner_size(kQuickChatLabel, size); !sized) {
      return std::unexpected(fmt::format("Could not resize Quick Chat: {}", sized.error().message));
    }
    return position_quickchat(windows);
  });
  if (!done) return std::unexpected(fmt::format("Could not resize Quick Chat: {}", main_error_text(done.error())));
  // The step ran but failed; its sentence already names the cause and is passed on unchanged.
  if (!*done) return std::unexpected(std::move(done->error()));
  return ordered_json(nullptr);
}

// Answers false when the session is not admitted, and otherwise whether the window should stay
// shown. The caller and the session id are taken by value because the coroutine still needs them
// after it has been suspended.
base::Awaitable<std::expected<ordered_json, std::string>> quickchat_ready(App& app, Caller caller,
                                                                          std::string session_id,
                                                                          std::uint64_t epoch) {
  if (auto checked = require_quickchat_webview(caller); !checked) co_return std::unexpected(checked.error());
  const QuickChatState& state = app.state<QuickChatState>();
  auto pending1 = start_session(app, state.widgets(), caller.webview, std::move(session_id), epoch);
  auto admitted = co_await std::move(pending1);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  // Not being admitted is an answer and not an error, and in that case no gateway state is sent.
  if (!*admitted) co_return ordered_json(false);
  const auto& gateway = app.state<gateway_ws::GatewayClient>();
  auto emitted = gateway.emit_current_state(
      [&app](std::string_view event, const ordered_json& payload) -> std::expected<void, std::string> {
        auto sent = app.emit(event, payload);
        if (!sent) return std::unexpected(sent.error().message);
        return {};
      });
  if (!emitted) co_return std::unexpected(std::move(emitted.error()));
  // Read after the wait and the emits, so a hide requested in the meantime is included.
  co_return ordered_json(!state.hide_requested());
}

base::Awaitable<std::expected<ordered_json, std::string>> quickchat_set_visible(App& app, Caller caller,
                                                                                std::string session_id,
                                                                                std::uint64_t epoch,
                                                                                std::uint64_t generation,
                                                                                bool visible) {
  if (auto checked = require_quickchat_webview(caller); !checked) co_return std::unexpected(checked.error());
  const QuickChatState& state = app.state<QuickChatState>();
  // Passes the caller's window, where quickchat_ready passes its webview. The resulting boolean
  // goes back to the page as it is.
  auto pending2 = set_visible(app, state, std::move(session_id), epoch, generation, visible, caller.window);
  auto applied = co_await std::move(pending2);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return ordered_json(*applied);
}

base::Awaitable<std::expected<ordered_json, std::string>> quickchat_show_dashboard(App& app, Caller caller) {
  if (auto checked = require_quickchat_webview(caller); !checked) co_return std::unexpected(checked.error());
  auto pending3 = app.on_main([&app] { return gateway_windows::show_primary(app); });
  auto shown = co_await std::move(pending3);
  if (!shown) {
    // A dropped step gets a sentence about the window closing; other main-thread errors keep the
    // framework's text.
    if (shown.error() == app_framework::MainError::Dropped) {
      co_return std::unexpected(std::string("The Primary Gateway window closed."));
    }
    co_return std::unexpected(main_error_text(shown.error()));
  }
  if (!*shown) co_return std::unexpected(std::move(shown->error()));
  co_return ordered_json(nullptr);
}

}  // namespace quickchat

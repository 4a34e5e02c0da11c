// The native half of the page-drawn window chrome: the configured page script every document web view runs, the
// window actions pages ask for and the window state they get back, the state and history events sent to pages,
// the native frame a loading document gets back, and the run-time grant of the two window-control commands to one
// dashboard origin in one web view.
//
// Threads. `grant`, `loading`, `publish` and `observe_history` may be called from any thread and never wait for the
// main thread. `read_state`, `apply` and `publish_current` run on the main thread (they take the window host, which
// only the main thread may use).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <app_framework/capabilities.hpp>
#include <app_framework/windows.hpp>
#include <base/url.hpp>
#include <nlohmann/json.hpp>

#include "shell/window_chrome_linux.hpp"

namespace app_framework {
class App;
}

namespace window_chrome {

// What a page asks of its window, by the names pages send.
enum class WindowAction { Ready, NativeFrame, Minimize, ToggleMaximize, Close, State };
std::optional<WindowAction> window_action(std::string_view name);

// Whether the calling web view can go back or forward in its own history.
struct HistoryState {
  bool can_go_back = false;
  bool can_go_forward = false;
  friend bool operator==(const HistoryState&, const HistoryState&) = default;
};

struct WindowState {
  bool maximized = false;
  bool fullscreen = false;
  bool focused = false;
  std::optional<HistoryState> history;  // only a "state" request carries it
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// {"maximized", "fullscreen", "focused"[, "history": {"canGoBack", "canGoForward"}]} in that order; without a
// history the key is left out, not null.
nlohmann::ordered_json to_json(const WindowState& state);

inline constexpr std::string_view unavailable_text = "Window controls are no longer available for this page.";
inline constexpr std::string_view document_changed_text = "The window document changed.";

// ---- page script ----

// The configuration the page function is called with: platform, the dashboard's origin and base path (null for
// local pages), whether the chrome waits for the inline browser's ready event, and the style sheet. Compact JSON,
// keys in alphabetical order.
std::string script_configuration(const std::optional<base::Url>& dashboard, bool wait_for_dashboard);

// The script a document web view runs at document start: the page function called with its configuration.
std::string initialization_script(const std::optional<base::Url>& dashboard, bool wait_for_dashboard);

// ---- grants ----

// The run-time capability that lets the web view `label` call "window_chrome_request" and "window_chrome_drag"
// from the origin of `dashboard`; a fresh identifier each time.
app_framework::RuntimeCapability window_control_capability(std::string_view label, const base::Url& dashboard);

// Adds `window_control_capability` to the running application; a refusal is "Could not enable window controls: {}".
std::expected<void, std::string> grant(app_framework::App& app, std::string_view label, const base::Url& dashboard);

// ---- window work, on the main thread ----

// Is-maximized, is-fullscreen and is-focused, in that order; the first failure is the whole answer. No history.
app_framework::WindowResult<WindowState> read_state(const app_framework::WindowHost& windows, std::string_view label);

// Carries out every action but "state" on the window and answers the window state: after the action, except for
// "close", which answers the state read before the window was asked to close.
std::expected<WindowState, std::string> apply(app_framework::WindowHost& windows, std::string_view label,
                                              WindowAction action);

// ---- events to pages ----

// The page event that carries `state` as its detail.
std::string state_event_script(const WindowState& state);
inline constexpr std::string_view history_event_script =
    "window.dispatchEvent(new Event('tarnwick:window-history-changed'));";

// Whether a window event of `label` makes its page learn the window's new state: resizes and focus changes of the
// main window and of the gateway windows.
bool publishes_state(std::string_view label, const app_framework::WindowEventKind& kind);

// Main thread, from the window-event handler: schedules `publish` when `publishes_state` holds.
void window_event(app_framework::App& app, const app_framework::WindowEvent& event);

// Reads the window's state once the window system has finished its change (an idle callback of the main loop) and
// sends it to the page of the web view bearing the window's label. A window gone by then gets nothing.
void publish(app_framework::App& app, std::string_view window);
// Main thread: the same, now.
void publish_current(app_framework::App& app, std::string_view window);

// Turns the native frame of the web view's window back on while a new document loads. Failures are dropped.
void loading(app_framework::App& app, std::string_view webview);

// Tells the web view's page each time its address, title, loading flag or back-forward list changes, so the page
// asks for its new history state. A view that cannot be observed gets one line on standard error and no events.
void observe_history(app_framework::App& app, std::string_view webview);

}  // namespace window_chrome

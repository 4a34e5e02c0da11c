/*
 * Carries out the window actions that pages request by name and sends window state back to pages
 * as JSON or as script-dispatched events. A request name is looked up, applied through the window
 * host and answered with the state read afterwards. Window events take the other direction: they
 * are filtered, deferred to an idle callback, then read and dispatched to the page. Deferred
 * callbacks own a copy of the label but hold the application by reference, so it must outlive
 * them.
 */
#include "shell/window_chrome.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include <app_framework/app.hpp>
#include <base/text.hpp>
#include <fmt/core.h>

#include "window_chrome_assets.hpp"

namespace window_chrome {

namespace {

// The texts are the protocol with the pages and must match what they send. Keep the array size
// equal to the number of entries: a spare slot would hold an empty name paired with Ready, the
// enum's zero value.
constexpr std::array<std::pair<std::string_view, WindowAction>, 6> k_actions = {{
    {"ready", WindowAction::Ready},
    {"native-frame", WindowAction::NativeFrame},
    {"minimize", WindowAction::Minimize},
    {"toggle-maximize", WindowAction::ToggleMaximize},
    {"close", WindowAction::Close},
    {"state", WindowAction::State},
}};

// Drops all trailing slashes, so "/app/" and "/app" give the same base and the root "/" gives an
// empty text.
std::string base_path(const base::Url& url) {
  std::string path = url.pathname();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// The match is exact and case-sensitive; an unknown name gives none, leaving the answer to the
// caller.
std::optional<WindowAction> window_action(std::string_view name) {
  for (const auto& [text, action] : k_actions) {
    if (text == name) return action;
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const WindowState& state) {
  nlohmann::ordered_json out;
  out["maximized"] = state.maximized;
  out["fullscreen"] = state.fullscreen;
  out["focused"] = state.focused;
  // States from read_state have no history, so this key appears only when a caller has filled it
  // in.
  if (state.history) {
    nlohmann::ordered_json history;
    history["canGoBack"] = state.history->can_go_back;
    history["canGoForward"] = state.history->can_go_forward;
    out["history"] = std::move(history);
  }
  return out;
}

std::string script_configuration(const std::optional<base::Url>& dashboard, bool wait_for_dashboard) {
  // A sorted-key object, so the configuration text of one document is always the same.
  nlohmann::json config;
  config["platform"] = "linux";
  config["origin"] = dashboard ? nlohmann::json(app_framework::web_origin(*dashboard)) : nlohmann::json(nullptr);
  config["base"] = dashboard ? nlohmann::json(base_path(*dashboard)) : nlohmann::json(nullptr);
  // Without a dashboard there is nothing to wait for, so the flag is false whatever the caller
  // passed.
  config["waitForDashboard"] = dashboard.has_value() && wait_for_dashboard;
  config["css"] = std::string(assets::style);
  return config.dump();
}

std::string initialization_script(const std::optional<base::Url>& dashboard, bool wait_for_dashboard) {
  // The parentheses make the asset a callable function expression, so it must be a single function
  // with nothing after it. The JSON text serves directly as the argument, with quotes and line
  // breaks in the style sheet already escaped.
  return "(" + std::string(assets::function) + ")(" + script_configuration(dashboard, wait_for_dashboard) + ");";
}

app_framework::RuntimeCapability window_control_capability(std::string_view label, const base::Url& dashboard) {
  app_framework::RuntimeCapability capability;
  capability.identifier = fmt::format("window-chrome-{}", base::uuid_v4());
  capability.webview = std::string(label);
  capability.local = false;
  // Only the origin goes into the pattern; the dashboard's base path is dropped, so the grant is
  // not narrowed to pages below that path.
  capability.remote = {fmt::format("{}/*", app_framework::web_origin(dashboard))};
  capability.permissions = {"allow-window-chrome-request", "allow-window-chrome-drag"};
  return capability;
}

std::expected<void, std::string> grant(app_framework::App& app, std::string_view label, const base::Url& dashboard) {
  if (auto added = app.add_capability(window_control_capability(label, dashboard)); !added) {
    return std::unexpected(fmt::format("Could not enable window controls: {}", added.error().message));
  }
  return {};
}

// The fields are filled only after all three queries succeed, so a caller never receives a partly
// read state.
app_framework::WindowResult<WindowState> read_state(const app_framework::WindowHost& windows,
                                                    std::string_view label) {
  WindowState state;
  auto maximized = windows.is_maximized(label);
  if (!maximized) return std::unexpected(maximized.error());
  auto fullscreen = windows.is_fullscreen(label);
  if (!fullscreen) return std::unexpected(fullscreen.error());
  auto focused = windows.is_focused(label);
  if (!focused) return std::unexpected(focused.error());
  state.maximized = *maximized;
  state.fullscreen = *fullscreen;
  state.focused = *focused;
  return state;
}

// All actions but Close share the exit at the bottom, which turns a failed step into its message
// or reads the state afresh. Close returns from inside the switch because that later read could
// find no window.
std::expected<WindowState, std::string> apply(app_framework::WindowHost& windows, std::string_view label,
                                              WindowAction action) {
  auto done = [](const app_framework::WindowResult<void>& step) -> std::expected<void, std::string> {
    if (!step) return std::unexpected(step.error().message);
    return {};
  };
  std::expected<void, std::string> step;
  switch (action) {
    case WindowAction::Ready:
    case WindowAction::NativeFrame:
      // Ready passes false and removes the native frame; NativeFrame passes true and restores it.
      step = done(windows.set_decorations(label, action == WindowAction::NativeFrame));
      break;
    case WindowAction::Minimize:
      step = done(windows.minimize(label));
      break;
    case WindowAction::ToggleMaximize: {
      // The window is asked for its current state instead of relying on the page's last known one,
      // which may be out of date.
      auto maximized = windows.is_maximized(label);
      if (!maximized) return std::unexpected(maximized.error().message);
      step = done(*maximized ? windows.unmaximize(label) : windows.maximize(label));
      break;
    }
    case WindowAction::Close: {
      // The window may be gone once closed, so its last state is read first.
      auto before = read_state(windows, label);
      if (!before) return std::unexpected(before.error().message);
      if (auto closed = windows.close(label); !closed) return std::unexpected(closed.error().message);
      return *before;
    }
    // The step keeps its default value, which is success, so this action goes straight to the read
    // below.
    case WindowAction::State:
      break;
  }
  if (!step) return std::unexpected(step.error());
  auto state = read_state(windows, label);
  if (!state) return std::unexpected(state.error().message);
  return *state;
}

std::string state_event_script(const WindowState& state) {
  // Doubled braces are format escapes for single ones, so the result reads
  // detail:{"maximized":true,...} inside an object literal.
  return fmt::format("window.dispatchEvent(new CustomEvent('tarnwick:window-state', {{detail:{}}}));",
                     to_json(state).dump());
}

// The main window is matched by its whole label and gateway windows by prefix: "gateway-1" passes,
// "main-2" does not. Maximizing has no case of its own here and is noticed through the resize it
// causes.
bool publishes_state(std::string_view label, const app_framework::WindowEventKind& kind) {
  bool change = std::holds_alternative<app_framework::Resized>(kind) ||
                std::holds_alternative<app_framework::Focused>(kind);
  return change && (label == "main" || label.starts_with("gateway-"));
}

void window_event(app_framework::App& app, const app_framework::WindowEvent& event) {
  if (publishes_state(event.label(), event.kind())) publish(app, event.label());
}

void publish(app_framework::App& app, std::string_view window) {
  // Idle priority: the state is read after the window system has finished the change that raised the event.
  (void)app.idle_main([&app, label = std::string(window)] {
    if (!app.windows_host().exists(label)) return;
    publish_current(app, label);
  });
}

void publish_current(app_framework::App& app, std::string_view window) {
  // Windows and web views are looked up in separate hosts, so a window being present does not
  // prove that a view with its label is.
  if (!app.webviews_host().exists(window)) return;
  auto state = read_state(app.windows_host(), window);
  if (!state) return;
  (void)app.webviews_host().evaluate(window, state_event_script(*state));
}

// The view's label may differ from its window's, so the window is looked up first. The frame stays
// until a page asks for "ready", which makes apply remove it again; a page that never asks keeps a
// usable native frame.
void loading(app_framework::App& app, std::string_view webview) {
  auto info = app.webviews().find(webview);
  if (!info) return;
  (void)app.set_decorations(info->window, true);
}

void observe_history(app_framework::App& app, std::string_view webview) {
  // Registration and every evaluation happen on the main thread; the observer lives as long as the view.
  (void)app.post_main([&app, label = std::string(webview)] {
    // The load callback evaluates nothing itself but posts another task. The view can disappear
    // before that task runs, so its existence is checked again there.
    auto observed = app.webviews_host().observe_loads(label, [&app](const std::string& view,
                                                                    const app_framework::LoadEvent&) {
      (void)app.post_main([&app, view] {
        if (app.webviews_host().exists(view)) (void)app.webviews_host().evaluate(view, history_event_script);
      });
    });
    if (!observed) std::fprintf(stderr, "Could not observe window history: %s\n", observed.error().message.c_str());
  });
}

}  // namespace window_chrome

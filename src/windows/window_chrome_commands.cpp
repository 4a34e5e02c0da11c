/*
 * Serves the page commands that read, change or drag the window a web view sits in. A call comes
 * in through the command surface, becomes a runtime task, and is authorized against the web view's
 * current address before its window is looked up. Window work is then posted to the main thread
 * and awaited, and the outcome is sent back as the reply. A state read also awaits the web view's
 * history, so it authorizes a second time before it reads the window.
 */
#include "windows/window_chrome_commands.hpp"

#include <memory>
#include <utility>

#include <app_framework/app.hpp>
#include <base/url.hpp>

#include "browser/native_browser_platform.hpp"
#include "gateways/routing.hpp"
#include "shell/desktop_state.hpp"

namespace window_chrome {

namespace {

// A lost event loop has its own sentence; every other main thread error is told as an interrupted
// operation.
std::string main_error_text(app_framework::MainError error) {
  if (error == app_framework::MainError::LoopGone) return std::string(desktop::event_loop_unavailable_text);
  return std::string(desktop::operation_interrupted_text);
}

// Maps the calling web view to the label of its window, since the window calls take labels and a
// command knows only its caller.
std::expected<std::string, std::string> window_of(app_framework::App& app, std::string_view webview) {
  auto info = app.webviews().find(webview);
  if (!info) return std::unexpected(app_framework::webview_not_found(webview).message);
  return info->window;
}

}  // namespace

// Judges the address the web view has at this moment, so the answer holds only until the next
// navigation and has to be asked again after a wait. An unknown web view and an unreadable address
// get the same refusal as a foreign document.
std::expected<void, std::string> authorize(app_framework::App& app, std::string_view webview) {
  auto refused = std::unexpected(std::string(unavailable_text));
  auto text = app.webview_url(webview);
  if (!text) return refused;
  auto url = base::Url::parse(*text);
  if (!url) return refused;
  // The router is optional state, and its pointer may be null. If it doesn't accept the source,
  // the local page check below still gets its turn.
  if (auto* windows = app.try_state<std::shared_ptr<gateway_windows::GatewayWindows>>(); windows && *windows) {
    if ((*windows)->authorized_source(webview, *url)) return {};
  }
  // The label is compared as well as the address: a local page in another web view isn't accepted
  // by this rule.
  if (webview == "main" && app.state<desktop::DesktopState>().main_window_has_local_url(*url)) return {};
  return refused;
}

base::Awaitable<std::expected<WindowState, std::string>> window_chrome_request(app_framework::App& app,
                                                                               std::string webview,
                                                                               WindowAction action) {
  if (auto allowed = authorize(app, webview); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto window = window_of(app, webview);
  if (!window) co_return std::unexpected(std::move(window.error()));

  if (action != WindowAction::State) {
    // The label is copied into the job because the job runs later on the main thread; only the
    // application is held by reference.
    auto step = app.on_main([&app, label = *window, action] { return apply(app.windows_host(), label, action); });
    auto applied = co_await std::move(step);
    // Two layers of failure: the outer one says the job didn't complete on the main thread, the
    // inner one is what `apply` itself returned and is passed through unchanged.
    if (!applied) co_return std::unexpected(main_error_text(applied.error()));
    co_return std::move(*applied);
  }

  // The inline browser's read: it waits for the main thread at most its own limit and answers with its sentences.
  auto read_history = native_browser_platform::navigation_state(app, webview);
  // History is read before the window state, so a failed history read ends the request without
  // posting the window job.
  auto navigation = co_await std::move(read_history);
  if (!navigation) co_return std::unexpected(std::move(navigation.error()));
  // The read waited for the main thread, which may have replaced the document meanwhile.
  if (!authorize(app, webview)) co_return std::unexpected(std::string(document_changed_text));

  auto read_window = app.on_main([&app, label = *window]() -> std::expected<WindowState, std::string> {
    auto state = read_state(app.windows_host(), label);
    if (!state) return std::unexpected(state.error().message);
    return *state;
  });
  auto state = co_await std::move(read_window);
  if (!state) co_return std::unexpected(main_error_text(state.error()));
  // The outer result was checked above; this is the error of read_state, carried as text.
  if (!*state) co_return std::unexpected(std::move(state->error()));
  WindowState answer = **state;
  // The window read knows nothing of the web view's history, so the two answers are joined here.
  answer.history = HistoryState{navigation->can_go_back, navigation->can_go_forward};
  co_return answer;
}

base::Awaitable<std::expected<void, std::string>> window_chrome_drag(app_framework::App& app, std::string webview) {
  // Checked before the window lookup, so a refused caller learns nothing about whether its window
  // exists.
  if (auto allowed = authorize(app, webview); !allowed) co_return std::unexpected(std::move(allowed.error()));
  auto window = window_of(app, webview);
  if (!window) co_return std::unexpected(std::move(window.error()));
  // The native drag has to start on the main thread. The platform's error is turned into its
  // message inside the job, so the awaited value carries plain text.
  auto step = app.on_main([&app, label = *window]() -> std::expected<void, std::string> {
    auto started = app.windows_host().start_move_drag(label);
    if (!started) return std::unexpected(started.error().message);
    return {};
  });
  auto dragged = co_await std::move(step);
  if (!dragged) co_return std::unexpected(main_error_text(dragged.error()));
  co_return std::move(*dragged);
}

void register_window_chrome(app_framework::App& app, desktop::commands::CommandSurface& surface) {
  surface.set_body("window_chrome_request", [&app](desktop::commands::BoundCall bound) {
    // The call is moved into the task, which outlives this handler, and the lambda is mutable so
    // that parts of the call can be used as non-const.
    app.runtime().spawn([&app, bound = std::move(bound)]() mutable -> base::Awaitable<void> {
      // A missing argument or one that isn't a string gives null, which is treated like an unknown
      // action name.
      const auto* name = bound.args.get<std::string>("action");
      auto action = name != nullptr ? window_action(*name) : std::nullopt;
      if (!action) {
        // The surface binds only the six names; anything else is a fault of the table, not of the page.
        desktop::commands::reply_with(bound.call, std::unexpected(std::string(unavailable_text)));
        co_return;
      }
      // The web view comes from the call's own caller record, not from an argument, so a page
      // can't name another web view.
      auto request = window_chrome_request(app, bound.call.caller().webview, *action);
      auto state = co_await std::move(request);
      if (!state) {
        desktop::commands::reply_with(bound.call, std::unexpected(std::move(state.error())));
      } else {
        desktop::commands::reply_with(bound.call, to_json(*state));
      }
    });
  });
  surface.set_body("window_chrome_drag", [&app](desktop::commands::BoundCall bound) {
    app.runtime().spawn([&app, bound = std::move(bound)]() mutable -> base::Awaitable<void> {
      auto request = window_chrome_drag(app, bound.call.caller().webview);
      auto dragged = co_await std::move(request);
      if (!dragged) {
        desktop::commands::reply_with(bound.call, std::unexpected(std::move(dragged.error())));
      } else {
        // A successful drag has no data, so the reply is JSON null.
        desktop::commands::reply_with(bound.call, nlohmann::ordered_json(nullptr));
      }
    });
  });
}

}  // namespace window_chrome

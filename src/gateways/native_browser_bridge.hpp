// The main window's dashboard document bridge: which gateway dashboard the main web view shows (address, page
// token, generation, ready flag), the run-time grant of the dashboard page commands to its origin, the scripts that
// give a dashboard page its page contract and reach it later, and the checks that tie every page request, and every
// piece of work that outlives one, to the document that is on screen.
//
// Every operation may be called from any thread. The state lives behind one short mutex that is never held across
// a wait; the follow-ups of page loads and of `clear` run on the runtime, one at a time in arrival order.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <app_framework/capabilities.hpp>
#include <app_framework/webviews.hpp>
#include <base/async.hpp>
#include <base/url.hpp>

namespace app_framework {
class App;
}

namespace native_browser_bridge {

// The label of the main window's web view: the only view a dashboard document is served in.
inline constexpr std::string_view main_webview = "main";
// The DOM event that releases the page's adapters once the document is ready.
inline constexpr std::string_view ready_event = "tarnwick:native-browser-ready";

// The dashboard document the main web view is to show.
struct DashboardDocument {
  base::Url url;
  // A fresh random UUID per selection; the page proves with it that a request comes from this document.
  std::string token;
  // The counter value of the selection or of the latest accepted page-load start of the document.
  std::uint64_t generation = 0;
  // Only a document whose latest load finished at a matching address may act.
  bool ready = false;
};

struct BridgeState {
  std::optional<DashboardDocument> document;
  // Origin texts that hold the run-time capability already; it is never withdrawn.
  std::set<std::string, std::less<>> granted_origins;
  // Moves forward at every selection, clear and accepted page-load start; work noted under an older value is stale.
  std::uint64_t generation = 0;
  // The tabs of the previous document still have to be closed at the next accepted finished load.
  bool reset_pending = false;
};

// What the follow-up of a page-load event needs to know of the event.
struct PageLoadNote {
  std::uint64_t counter = 0;
  bool reset_pending = false;
};

// The part of the inline browser the bridge drives. It is found as managed state
// (`std::shared_ptr<InlineBrowser>`); while none is managed, the bridge acts as if the browser had no tabs.
class InlineBrowser {
 public:
  virtual ~InlineBrowser() = default;
  // Under the browser's lock: forget every presentation and lay the tabs out again (hiding them all); a layout
  // failure is ignored.
  virtual base::Awaitable<void> hide_tabs() = 0;
  // Closes every tab; completes when they are closed.
  virtual base::Awaitable<void> reset() = 0;
  // Under the browser's lock: publishes the browser state into the main dashboard.
  virtual base::Awaitable<void> publish() = 0;
};

class NativeBrowserBridgeState {
 public:
  // `app_version` is what the desktop-settings document published after a page load reports.
  explicit NativeBrowserBridgeState(std::string app_version);
  NativeBrowserBridgeState(const NativeBrowserBridgeState&) = delete;
  NativeBrowserBridgeState& operator=(const NativeBrowserBridgeState&) = delete;

  // Makes `url` the main window's dashboard document. None: it is the selected document already (same origin,
  // same path up to trailing "/", and `force` off), so the caller navigates the existing web view. A text: the
  // script the caller installs, at document start, in a new main web view for `url`. Fails with
  // "Could not enable the native browser: {}" when the origin's capability is refused; nothing changes then.
  std::expected<std::optional<std::string>, std::string> select(app_framework::App& app, const base::Url& url,
                                                                bool force);
  // The same against a command gate of one's own.
  std::expected<std::optional<std::string>, std::string> select(app_framework::Authority& authority,
                                                                const base::Url& url, bool force);

  // Forgets the document (every token is refused from now on) and closes the tabs in a task. Never fails.
  void clear(app_framework::App& app);
  // The state change of `clear`, without its follow-up.
  void clear_document();

  // The selected document's token, ready or not.
  std::optional<std::string> document_token() const;

  // A copy of the document when the request comes from the web view "main", whose current address matches the
  // selected, ready document, and carries its token (byte for byte).
  std::optional<DashboardDocument> authorize(const app_framework::App& app, std::string_view webview,
                                             std::string_view token) const;
  std::optional<DashboardDocument> authorize(const app_framework::WebViewRegistry& webviews,
                                             std::string_view webview, std::string_view token) const;

  // Runs `operation` under the bridge's lock when the selected document is ready and of `generation`; otherwise
  // "The desktop settings document changed.". The operation must not call back into the bridge. It returns
  // `std::expected<T, std::string>`, which is passed on.
  template <typename F>
  std::invoke_result_t<F&> with_document_authority(std::uint64_t generation, F operation) {
    using R = std::invoke_result_t<F&>;
    static_assert(std::is_same_v<typename R::error_type, std::string>, "the operation gives an error sentence");
    std::lock_guard lock(mutex_);
    if (!current_generation_locked(generation)) return R(std::unexpect, "The desktop settings document changed.");
    return operation();
  }

  // The currency checks (see the free functions below), against a web-view registry.
  bool request_is_current(const app_framework::WebViewRegistry& webviews, std::uint64_t generation) const;
  bool dashboard_is_current(const app_framework::WebViewRegistry& webviews, std::string_view webview) const;
  bool generation_is_current(std::uint64_t generation) const;

  // The publication script for a payload (the browser state, or with `device_settings` the desktop-settings
  // document); none while no document is ready.
  std::optional<std::string> publication_script(std::string_view payload, bool device_settings) const;

  // The state change of a page-load event of the main web view: none when the event is not the selected
  // document's (another token, or a token while none is selected), otherwise what its follow-up has to know.
  std::optional<PageLoadNote> note_page_load(bool started, const std::optional<std::string>& token);
  // Whether no selection, clear or page load came after the event that noted `counter`.
  bool still_current(std::uint64_t counter) const;
  // The end of a finished load's follow-up: when nothing came after the event and the web view's address `url`
  // matches the selected document, marks it ready and gives the ready script.
  std::optional<std::string> finish_load(std::uint64_t counter, const base::Url& url);
  // Whether a document is selected (the clear follow-up leaves the tabs to a new document's first load).
  bool has_document() const;

  // Taken by the follow-up tasks for their whole run.
  const base::AsyncMutex& task_lock() const noexcept { return task_lock_; }
  const std::string& app_version() const noexcept { return app_version_; }

 private:
  bool current_generation_locked(std::uint64_t generation) const;

  mutable std::mutex mutex_;
  BridgeState state_;
  base::AsyncMutex task_lock_;
  std::string app_version_;
};

// ---- scripts ----

// Wraps `script` so that it runs only in a top-level document of the origin of `url` and, unless its base path
// (the path without trailing "/") is empty, at that path or below it.
std::string scoped_script(const base::Url& url, std::string_view script);
// The bridge template filled with `token`, unscoped.
std::string bridge_template(std::string_view token);
// The publication templates filled with `token` and a JSON `payload` of our own, unscoped.
std::string browser_state_template(std::string_view token, std::string_view payload);
std::string device_settings_template(std::string_view token, std::string_view payload);
// The scoped script that dispatches the ready event.
std::string ready_script(const base::Url& url);
// The run-time capability that lets the web view "main" on the origin `origin` call the dashboard page commands.
app_framework::RuntimeCapability capability_for(std::string_view origin);

// ---- the application's bridge (managed as `std::shared_ptr<NativeBrowserBridgeState>`) ----

// The managed bridge state, or null.
std::shared_ptr<NativeBrowserBridgeState> managed(const app_framework::App& app);

std::optional<std::string> publication_script(const app_framework::App& app, std::string_view payload,
                                              bool device_settings);
// The main web view still shows the ready document of `generation`.
bool request_is_current(const app_framework::App& app, std::uint64_t generation);
// `webview` is the main one and shows the selected, ready document, whatever its generation.
bool dashboard_is_current(const app_framework::App& app, std::string_view webview);
// The selected document is ready and of `generation`, whatever the web view shows.
bool generation_is_current(const app_framework::App& app, std::uint64_t generation);

// A page-load event of the main web view: no token for a local page, the document's token for a dashboard. Updates
// the document and starts the follow-up that hides or closes the tabs and, after a finished load at a matching
// address, makes the document ready, releases the page's adapters and publishes into the page.
void page_load(app_framework::App& app, std::string_view webview, bool started, std::optional<std::string> token);

}  // namespace native_browser_bridge

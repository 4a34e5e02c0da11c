// The inline browser's hand-off to the GTK main thread: a task posts a job for one web view (named by its label)
// and waits at most 30 seconds for its answer on a single-use reply channel. On top of it: script evaluation,
// back/forward/stop, the browser surface (an overlay over the main web view whose pass-through layer holds the tab
// web views), tab placement, and the navigation observers that tabs, the window chrome and the gateway windows use.
//
// Every function here is called from runtime tasks, never from the main thread, except `set_gtk_child_bounds`,
// which runs inside a main-thread job. Callbacks handed to the observers run on the main thread and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <base/async.hpp>
#include <base/url.hpp>
#include <nlohmann/json.hpp>

#include "browser/native_browser.hpp"

namespace app_framework {
class App;
struct WebViewOptions;
}  // namespace app_framework

// GTK's widget type, without pulling GTK into every user of this header.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace native_browser_platform {

template <typename T>
using Result = std::expected<T, std::string>;

inline constexpr std::string_view closed_text = "The browser tab closed before the operation completed.";
inline constexpr std::string_view no_response_text = "The browser did not respond. Try again after the page loads.";
inline constexpr std::string_view detach_failed_text = "Could not detach the native browser surface: {}";
inline constexpr std::string_view overlay_name = "tarnwick-dashboard-browser-overlay";
inline constexpr std::chrono::seconds reply_limit{30};

// The sending end of a job's reply; dropping it unsent closes the channel.
template <typename T>
using ReplySender = base::OneShotSender<Result<T>>;
template <typename T>
using ReplyReceiver = base::OneShotReceiver<Result<T>>;

// A job on the main thread: the web view's platform widget and the sending end, which it may keep and answer
// through later (from a WebKit callback on the main thread).
template <typename T>
using NativeJob = std::move_only_function<void(WebKitWebView*, ReplySender<T>)>;

namespace detail {
// Posts `job` for the view `label` behind all earlier main-thread work; a view gone by then drops the job unrun.
// False once the loop has ended.
bool post_view_job(app_framework::App& app, std::string label, std::move_only_function<void(WebKitWebView*)> job);
}  // namespace detail

// Posts the job and gives the receiving end, or the framework's sentence when the job cannot be posted.
template <typename T>
Result<ReplyReceiver<T>> native_reply(app_framework::App& app, std::string label, NativeJob<T> job) {
  auto [tx, rx] = base::make_oneshot<Result<T>>();
  bool posted = detail::post_view_job(app, std::move(label),
                                      [job = std::move(job), tx = std::move(tx)](WebKitWebView* view) mutable {
                                        job(view, std::move(tx));
                                      });
  if (!posted) return std::unexpected(std::string("the event loop has ended"));
  return std::move(rx);
}

// Waits at most 30 seconds: the job's result; `closed_text` when it ended without answering; `no_response_text`
// when the time ran out (a late answer is discarded).
template <typename T>
base::Awaitable<Result<T>> response(ReplyReceiver<T> rx) {
  auto receiving = rx.receive(base::Clock::now() + reply_limit);
  auto got = co_await std::move(receiving);
  if (got) co_return std::move(*got);
  if (got.error() == base::OneShotError::TimedOut) co_return std::unexpected(std::string(no_response_text));
  co_return std::unexpected(std::string(closed_text));
}

// Runs `operation` synchronously on the main thread with the view's widget and waits for its result.
template <typename T>
base::Awaitable<Result<T>> native(app_framework::App& app, std::string label,
                                  std::move_only_function<Result<T>(WebKitWebView*)> operation) {
  auto rx = native_reply<T>(app, std::move(label),
                            [operation = std::move(operation)](WebKitWebView* view, ReplySender<T> tx) mutable {
                              tx.send(operation(view));
                            });
  if (!rx) co_return std::unexpected(std::move(rx.error()));
  auto waiting = response<T>(std::move(*rx));
  auto result = co_await std::move(waiting);
  co_return result;
}

// Runs a script in the view and gives its completion value as JSON; a script that throws or whose value has no
// JSON form fails with the JSON reader's message for empty input.
base::Awaitable<Result<nlohmann::json>> evaluate(app_framework::App& app, std::string label, std::string script);

enum class NavigationAction : std::uint8_t { Back = 0, Forward = 1, Stop = 2 };
// Back, forward, or (for any other value) stop loading; the history is not checked first.
base::Awaitable<Result<void>> navigate(app_framework::App& app, std::string label, NavigationAction action);

// ---- the browser surface ----

// The four sentences of a failed placement, one per way it can fail.
struct ChildBoundsMessages {
  std::string_view no_container;
  std::string_view container_unavailable;
  std::string_view surface_unavailable;
  std::string_view layout_unavailable;
};
inline constexpr ChildBoundsMessages browser_bounds_messages{
    "The browser has no layout container.", "The browser layout is unavailable.",
    "The browser surface is unavailable.", "The browser layout is unavailable."};

// Main thread. Places `widget` in the placement layer at the rounded rectangle, moving it there from the window's
// box first when it still sits in the box.
Result<void> set_gtk_child_bounds(GtkWidget* widget, const ChildBoundsMessages& messages, double x, double y,
                                  double width, double height);
// Rounds to the nearest integer, halves away from zero, saturating at the limits of int32 (not-a-number: 0).
std::int32_t round_bound(double value) noexcept;

base::Awaitable<Result<void>> set_bounds(app_framework::App& app, std::string label, native_browser::Rect rect);
// Wraps the main web view into the surface overlay (once; a second call finds it) and makes its layer the place
// where the window's child web views are created.
base::Awaitable<Result<void>> prepare_surface(app_framework::App& app, std::string main_label);
// A job that does nothing: once it answered, every job posted before it has run.
base::Awaitable<Result<void>> release(app_framework::App& app, std::string label);
// Undoes the surface before the main web view is closed: the tab web views go back into the window's box, hidden.
// Posted, not waited for, so it runs before a close posted after it; on the main thread it runs at once, before
// the caller's close there. An unprepared surface is left alone.
Result<void> detach_surface(app_framework::App& app, std::string main_label);

// Makes a new tab web view share the web process and context of the existing tab web view `existing`.
base::Awaitable<Result<app_framework::WebViewOptions>> configure_browser(app_framework::App& app,
                                                                        std::string existing,
                                                                        app_framework::WebViewOptions builder);

// ---- snapshots and downloads ----

inline constexpr std::string_view viewport_empty_text = "The browser viewport is empty.";
inline constexpr std::string_view not_http_page_text = "Open an HTTP or HTTPS page before downloading an asset.";
inline constexpr std::string_view download_not_started_text = "Could not start the download.";
inline constexpr std::string_view not_downloadable_text = "The server did not return a downloadable asset.";
inline constexpr std::string_view download_failed_text = "Could not download this asset: {}";
inline constexpr std::string_view no_destination_text = "The browser did not select a download destination.";
inline constexpr std::string_view save_failed_text = "Could not save this asset: {}";
inline constexpr std::string_view download_closed_text = "The browser closed before saving completed.";
inline constexpr std::string_view save_dialog_title = "Save browser asset";

// The page's viewport in CSS pixels from the value of "({width:innerWidth,height:innerHeight})": both members
// numbers above 0, else `viewport_empty_text`.
Result<std::pair<double, double>> viewport_size(const nlohmann::json& value);
// {"cssHeight", "cssWidth", "dataUrl", "ok"} for a PNG given in base64.
nlohmann::json snapshot_answer(double css_width, double css_height, std::string_view png_base64);
// A picture of what the tab shows and the viewport's size in CSS pixels; 30 seconds at most.
base::Awaitable<Result<nlohmann::json>> snapshot(app_framework::App& app, std::string label);
// Posts the capture of the visible area; the receiving end gets the PNG in base64.
Result<ReplyReceiver<std::string>> snapshot_png(app_framework::App& app, std::string label);

// The tab's current address when it is an http or https page.
Result<base::Url> download_url(const app_framework::App& app, std::string_view label);

// Where a download is being written and where it is to end up.
struct DownloadDestination {
  std::filesystem::path temporary;
  std::filesystem::path chosen;
};
// The hidden file beside `chosen` that a transfer is written into: ".tarnwick-download-" and a new UUID.
std::filesystem::path temporary_download_path(const std::filesystem::path& chosen);
// The name a server suggested, cut down to a plain file name: no folder part, no control characters, never "."
// or ".." (then "download").
std::string safe_file_name(std::string_view suggested);
// Moves a finished transfer to its chosen name while the requesting document is still current.
Result<nlohmann::json> save_download(std::optional<DownloadDestination> destination, std::string_view missing,
                                     bool remove_on_failure, bool document_current);

// The right to save a download: the dashboard document that asked for it.
struct DownloadAuthority {
  app_framework::App* app = nullptr;
  std::uint64_t generation = 0;
  bool current() const;
  // Main thread.
  Result<nlohmann::json> save(std::optional<DownloadDestination> destination, std::string_view missing,
                              bool remove_on_failure) const;
};

// Downloads `address` in the tab: asks the user where to save it, transfers it into a hidden file beside the
// chosen one and renames it when complete. Waits for the dialog and the transfer without a limit; answers
// {"cancelled", "ok"} or a sentence.
base::Awaitable<Result<nlohmann::json>> download(app_framework::App& app, std::string label,
                                                 DownloadAuthority authority, base::Url address);

// ---- navigation observers ----

struct NavigationState {
  std::string address;
  std::string title;
  bool can_go_back = false;
  bool can_go_forward = false;
  friend bool operator==(const NavigationState&, const NavigationState&) = default;
};

enum class NavigationEvent { Started, Finished, Failed };

base::Awaitable<Result<NavigationState>> navigation_state(app_framework::App& app, std::string label);
// Calls `callback` on the main thread whenever the view's address, title, loading state or history changes.
base::Awaitable<Result<void>> observe_navigation(app_framework::App& app, std::string label,
                                                 std::function<void()> callback);
// Reports the starts (again on redirects), successful ends and failures of the view's page loads; cancelled loads
// and loads interrupted by a policy change are not failures.
base::Awaitable<Result<void>> observe_navigation_events(app_framework::App& app, std::string label,
                                                        std::function<void(NavigationEvent)> callback);

// The load-event rules of `observe_navigation_events`, apart from WebKit: what each event reports.
class LoadTracker {
 public:
  enum class Load { Started, Redirected, Committed, Finished };
  std::optional<NavigationEvent> on_load(Load event);
  // Whether a failure with this GError domain and code is one for the user.
  std::optional<NavigationEvent> on_failed(std::string_view domain, int code);

 private:
  enum class State { Idle, Loading, Failed };
  State state_ = State::Idle;
};

}  // namespace native_browser_platform

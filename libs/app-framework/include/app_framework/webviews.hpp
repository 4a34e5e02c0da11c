// Web views: options, load events, the thread-safe registry of labels and current URLs, and the host port the
// GTK adapter implements on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_framework/windows.hpp"

namespace app_framework {

struct WebViewError {
  std::string message;
  friend bool operator==(const WebViewError&, const WebViewError&) = default;
};
template <typename T>
using WebViewResult = std::expected<T, WebViewError>;

// "webview not found: {label}"
WebViewError webview_not_found(std::string_view label);

// Where a view keeps cookies, storage and caches. Under a WebDriver (AppConfig::automation) every storage but
// LocalPageStorage is a private, in-memory store of the view's own.
struct DefaultStorage {};             // the application's shared remote-page context
struct FolderStorage {                // a context of its own, persisted under this folder
  std::filesystem::path folder;
};
struct EphemeralStorage {};           // nothing persists; a fresh context
struct LocalPageStorage {};           // the context of the application's own pages, shared by no remote page
using Storage = std::variant<DefaultStorage, FolderStorage, EphemeralStorage, LocalPageStorage>;

enum class PageLoadEvent { Started, Finished };

// Load progress of the main frame, as observers see it.
struct LoadStarted {
  std::string uri;
};
struct LoadRedirected {
  std::string uri;
};
struct LoadCommitted {
  std::string uri;
};
struct LoadFinished {
  std::string uri;
};
struct LoadFailed {
  std::string uri;
  std::string domain;  // GError domain, e.g. "WebKitNetworkError"
  int code = 0;        // e.g. 302 for a cancelled load, 102 for an interruption by a policy change
  std::string message;
};
struct TitleChanged {
  std::string title;
};
struct HistoryChanged {
  bool can_go_back = false;
  bool can_go_forward = false;
};
struct LoadingChanged {
  bool loading = false;
};
using LoadEvent = std::variant<LoadStarted, LoadRedirected, LoadCommitted, LoadFinished, LoadFailed, TitleChanged,
                               HistoryChanged, LoadingChanged>;

// Hooks run on the main thread.
// Navigation of any frame (top page, iframes, link clicks inside frames): true allows it.
using NavigationHook = std::function<bool(const std::string& url)>;
// A page asked for a new window (link target or window.open); the window is always denied.
using NewWindowHook = std::function<void(const std::string& url)>;
// Main-frame load started or finished.
using PageLoadHook = std::function<void(const std::string& webview, const std::string& url, PageLoadEvent event)>;
// Every load event of the main frame.
using LoadObserver = std::function<void(const std::string& webview, const LoadEvent& event)>;

struct LogicalRect {
  LogicalPosition position;
  LogicalSize size;
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

// The window's page view: fills the window's box.
struct PagePlacement {};
// A child view above the page view, at a logical rectangle of the window's content.
struct ChildPlacement {
  LogicalRect bounds;
};
using Placement = std::variant<PagePlacement, ChildPlacement>;

struct WebViewOptions {
  std::string label;
  std::string url = "about:blank";
  Placement placement = PagePlacement{};
  Storage storage = DefaultStorage{};
  // An existing view whose web process and context the new view shares (WebKit's related view); `storage` is then
  // ignored. A label without a view is refused.
  std::optional<std::string> related_view;
  std::optional<std::string> user_agent;
  bool javascript = true;
  bool transparent = false;
  // The page bridge (invoke, listen, events). Only for the application's pages and trusted dashboards.
  bool bridge = false;
  // Scripts injected at document start into the top frame only.
  std::vector<std::string> user_scripts;
  NavigationHook on_navigation;
  NewWindowHook on_new_window;
  PageLoadHook on_page_load;
};

// What other threads may know about a view without asking the main thread.
struct WebViewInfo {
  std::string label;
  std::string window;
  std::string url;  // the current URL, updated on the main thread as it changes
  bool bridge = false;
  std::uint64_t generation = 0;  // bumped whenever a view under this label is replaced
};

// Labels, windows and current URLs of the views, written on the main thread and read anywhere. Thread-safe.
class WebViewRegistry {
 public:
  // Registers a new view (or the replacement of one under the same label); returns its generation.
  std::uint64_t add(const std::string& label, const std::string& window, const std::string& url, bool bridge);
  void remove(const std::string& label);
  void set_url(const std::string& label, const std::string& url);
  std::optional<WebViewInfo> find(std::string_view label) const;
  bool exists(std::string_view label) const;
  // Views of one window, sorted by label.
  std::vector<WebViewInfo> in_window(std::string_view window) const;
  std::vector<WebViewInfo> all() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, WebViewInfo, std::less<>> views_;
  std::uint64_t next_generation_ = 1;
};

using EvaluateCallback = std::move_only_function<void(WebViewResult<std::string>)>;
using SnapshotCallback = std::move_only_function<void(WebViewResult<std::vector<std::uint8_t>>)>;

// Web-view operations by label. Main thread only.
class WebViewHost {
 public:
  virtual ~WebViewHost() = default;
  // Creates a view in the window `window`; a label in use is refused.
  virtual WebViewResult<void> create(std::string_view window, WebViewOptions options) = 0;
  // Unregisters and destroys the view.
  virtual WebViewResult<void> close(std::string_view label) = 0;
  virtual bool exists(std::string_view label) const = 0;
  virtual WebViewResult<std::string> url(std::string_view label) const = 0;
  // Whether the view can go back or forward in its own history now.
  virtual WebViewResult<HistoryChanged> history(std::string_view label) const = 0;
  virtual WebViewResult<void> navigate(std::string_view label, std::string_view url) = 0;
  virtual WebViewResult<void> reload(std::string_view label) = 0;
  virtual WebViewResult<void> set_bounds(std::string_view label, LogicalRect bounds) = 0;
  virtual WebViewResult<void> set_visible(std::string_view label, bool visible) = 0;
  // Runs a script in the top frame; failures are ignored.
  virtual WebViewResult<void> evaluate(std::string_view label, std::string_view script) = 0;
  // Runs a script and calls back with its result as JSON text (undefined or a throw give an empty text).
  virtual void evaluate_with_result(std::string_view label, std::string_view script, EvaluateCallback done) = 0;
  // A PNG of the visible area.
  virtual void snapshot(std::string_view label, SnapshotCallback done) = 0;
  // Registers an observer for the view's load events; observers live as long as the view.
  virtual WebViewResult<void> observe_loads(std::string_view label, LoadObserver observer) = 0;
};

}  // namespace app_framework

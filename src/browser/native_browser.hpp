// The inline browser: browser tabs that the dashboard page in the main window opens, drawn as native web views
// over the dashboard. This header holds the records every part shares (requests, rectangles, tabs, presentations,
// the host behind its one asynchronous lock), the identifier and address rules, and the managed state that creates
// tabs and follows what their web views do.
//
// Tabs load arbitrary web content: they get no page bridge, no injected script and no program events, and they
// keep their cookies and storage in a context of their own, apart from the local pages and the dashboards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <base/async.hpp>
#include <base/url.hpp>
#include <nlohmann/json.hpp>

#include "gateways/native_browser_bridge.hpp"

namespace app_framework {
class App;
}

namespace native_browser {

inline constexpr std::string_view invalid_request_text = "Invalid native browser request.";
inline constexpr std::string_view invalid_identifier_text = "Invalid browser identifier.";
inline constexpr std::string_view invalid_url_text = "Enter a valid browser URL.";
inline constexpr std::string_view unsupported_url_text = "The inline browser supports HTTP and HTTPS pages.";
inline constexpr std::string_view tab_closed_text = "This browser tab has closed.";
inline constexpr std::string_view tab_unavailable_text = "This browser tab is unavailable.";
inline constexpr std::string_view tab_exists_text = "This browser tab already exists.";
inline constexpr std::string_view window_unavailable_text = "The dashboard window is unavailable.";
inline constexpr std::string_view dashboard_unavailable_text = "The dashboard is unavailable.";
inline constexpr std::string_view document_changed_text = "The native browser document changed.";
inline constexpr std::string_view open_failed_text = "Could not open the browser tab: {}";
inline constexpr std::string_view prepare_failed_text = "Could not prepare the browser tab: {}";
inline constexpr std::string_view load_failed_text = "Could not load the browser page: {}";
inline constexpr std::string_view about_blank = "about:blank";
inline constexpr std::size_t max_identifier_bytes = 4096;

// ---- requests ----

// A rectangle in CSS pixels of the dashboard page (the main window's logical pixels).
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

namespace request {
struct Open {
  std::string tab_id, url, session_key;
  friend bool operator==(const Open&, const Open&) = default;
};
struct Navigate {
  std::string tab_id, url;
  friend bool operator==(const Navigate&, const Navigate&) = default;
};
struct Back {
  std::string tab_id;
  friend bool operator==(const Back&, const Back&) = default;
};
struct Forward {
  std::string tab_id;
  friend bool operator==(const Forward&, const Forward&) = default;
};
struct Reload {
  std::string tab_id;
  friend bool operator==(const Reload&, const Reload&) = default;
};
struct Stop {
  std::string tab_id;
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Close {
  std::string tab_id;
  friend bool operator==(const Close&, const Close&) = default;
};
struct Snapshot {
  std::string tab_id;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct Inspect {
  std::string tab_id;
  double x = 0, y = 0;
  friend bool operator==(const Inspect&, const Inspect&) = default;
};
struct Download {
  std::string tab_id;
  friend bool operator==(const Download&, const Download&) = default;
};
struct Present {
  std::string scope;
  std::optional<std::string> tab_id;
  std::optional<Rect> rect;
  bool visible = false;
  friend bool operator==(const Present&, const Present&) = default;
};
struct ReleaseScope {
  std::string scope;
  friend bool operator==(const ReleaseScope&, const ReleaseScope&) = default;
};
}  // namespace request

using Request = std::variant<request::Open, request::Navigate, request::Back, request::Forward, request::Reload,
                             request::Stop, request::Close, request::Snapshot, request::Inspect, request::Download,
                             request::Present, request::ReleaseScope>;

// Decodes the JSON shape of a request: an object with "type", or an array of the type and every member's value in
// order. Value rules are the request handling's. The error is a reason for logs; the page only ever gets
// `invalid_request_text`.
std::expected<Request, std::string> decode_request(const nlohmann::json& message);

// ---- rules ----

// Not empty, no surrounding Unicode white space, at most 4096 bytes; else `invalid_identifier_text`.
std::expected<void, std::string> identifier(std::string_view text);
// "about:blank", or an http or https address with a host.
std::expected<base::Url, std::string> browser_url(std::string_view text);

// ---- records ----

struct Tab {
  std::string id;
  std::string session_key;
  std::string url;
  std::string title;
  bool loading = false;
  bool can_go_back = false;
  bool can_go_forward = false;
  std::string opened_by;  // "web" or "native"
  std::optional<std::string> opener_tab_id;
  // Never published.
  std::string label;
  std::optional<std::string> requested_url;
  bool settled = false;
  bool load_failed = false;
};

// The published form of a tab; without an opener the "openerTabId" member is left out.
nlohmann::json tab_json(const Tab& tab);

struct Presentation {
  std::string tab_id;
  Rect rect;
  std::uint64_t sequence = 0;
};

struct BrowserHost {
  std::vector<Tab> tabs;
  std::map<std::string, Presentation, std::less<>> presentations;
  std::set<std::string, std::less<>> downloads;
  std::uint64_t revision = 0;
  std::uint64_t sequence_counter = 0;

  // The tab with this identifier (after the identifier rule), or `tab_closed_text`.
  std::expected<Tab*, std::string> tab(std::string_view id);
  // The label of the tab's web view when the framework still has it, or `tab_unavailable_text`.
  std::expected<std::string, std::string> view(const app_framework::App& app, std::string_view id);
  // The presentation of the tab stored last, among all scopes.
  std::optional<Presentation> presentation(std::string_view id) const;
  // A tab an "open" request may reuse: same session and address (or requested address), latest load not failed;
  // never for "about:blank".
  Tab* existing(std::string_view session_key, std::string_view address);
  Tab* by_label(std::string_view label);
  // Raises `revision` and gives the state object's compact JSON text.
  std::string next_state();
  // Raises `revision` and evaluates the browser-state script in the main web view when a dashboard document is
  // ready; the revision is used up either way.
  void publish(app_framework::App& app);
  // Places, shows or hides every tab web view according to its latest presentation. The caller holds the lock.
  base::Awaitable<std::expected<void, std::string>> layout(app_framework::App& app);
};

// A rectangle clipped to a window of logical extent `width` × `height`: none when nothing of it is left.
std::optional<Rect> clip_to_window(const Rect& rect, double width, double height);

// ---- the managed state ----

class NativeBrowserState : public native_browser_bridge::InlineBrowser,
                           public std::enable_shared_from_this<NativeBrowserState> {
 public:
  // Creates the state and manages it in `app` (as itself and as the bridge's inline browser).
  static std::shared_ptr<NativeBrowserState> manage(app_framework::App& app);
  explicit NativeBrowserState(app_framework::App& app);

  // The BrowserHost lock: every reader and writer of the host holds it, possibly across main-thread waits.
  const base::AsyncMutex& lock() const noexcept { return lock_; }
  // Only with `lock()` held.
  BrowserHost& host() noexcept { return host_; }

  // Creates a tab web view for `address` and enters the tab; the caller holds the lock. With a document generation
  // the dashboard document must stay current throughout.
  base::Awaitable<std::expected<std::string, std::string>> create(std::string tab_id, base::Url address,
                                                                  std::string session_key,
                                                                  std::optional<std::string> opener_tab_id,
                                                                  std::optional<std::uint64_t> generation);
  // A page inside the tab `opener_label` asked for a new window on `address`: it opens as a further tab.
  base::Awaitable<void> open_popup(std::string opener_label, std::string address);
  // Re-reads the tab's address, title and history when its refresh counter still holds `sequence`.
  base::Awaitable<void> refresh(std::string label, std::shared_ptr<std::atomic<std::uint64_t>> refresh_counter,
                                std::uint64_t sequence);
  // Lays the tabs out again after the main window changed size.
  base::Awaitable<void> resize();
  // Runs one request of the dashboard page for the document of `generation`: the reply object, or one sentence
  // (native_browser_requests.hpp).
  base::Awaitable<std::expected<nlohmann::json, std::string>> handle(nlohmann::json message, std::uint64_t generation);
  // Closes every tab and forgets every presentation and download mark, then publishes.
  base::Awaitable<void> reset() override;
  base::Awaitable<void> hide_tabs() override;
  base::Awaitable<void> publish() override;

  // How long a new tab waits for its set-up load of about:blank before it loads its own address anyway (10 s; tests
  // shorten it). Each new tab reads it as it starts to wait.
  void set_set_up_limit(base::Clock::duration limit) noexcept { set_up_limit_ = limit; }
  base::Clock::duration set_up_limit() const noexcept { return set_up_limit_; }
  // How many tabs went on to their own address because the wait for their set-up load ran out.
  std::uint64_t set_up_waits_run_out() const noexcept { return set_up_waits_run_out_.load(); }

 private:
  // Tab events reach the lock in the order the main thread saw them.
  void queue_event(std::function<base::Awaitable<void>()> task);
  base::Awaitable<void> drain_events();

  app_framework::App& app_;
  base::AsyncMutex lock_;
  BrowserHost host_;
  std::mutex events_mutex_;
  std::deque<std::function<base::Awaitable<void>()>> events_;
  bool draining_ = false;
  base::Clock::duration set_up_limit_ = std::chrono::seconds(10);
  std::atomic<std::uint64_t> set_up_waits_run_out_{0};
};

}  // namespace native_browser

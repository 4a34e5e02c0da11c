/*
 * Carries out decoded browser requests on the tabs, presentations and download marks of a
 * `BrowserHost`. `handle_request` decodes the message, takes the async lock, checks the generation
 * and lets `std::visit` pick the `Handler` overload for the request's type. The handler touches
 * the host under that lock; long operations give it up while they run and look the tab up again
 * afterwards. Effects on web views go through a `RequestPort`, which `AppPort` implements with the
 * application and the platform functions. `NativeBrowserState::handle` and `reset` supply the
 * port, the lock and the host.
 */
#include "browser/native_browser_requests.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include <app_framework/app.hpp>
#include <fmt/core.h>

namespace native_browser {

namespace {

using nlohmann::json;
using Reply = std::expected<json, std::string>;

Reply fail(std::string_view text) { return Reply(std::unexpect, std::string(text)); }
Reply ok() { return json{{"ok", true}}; }

bool finite(double value) { return std::isfinite(value); }

// The tab's web view label, after the identifier rule, the tab lookup and the framework's lookup.
std::expected<std::string, std::string> view_of(RequestPort& port, BrowserHost& host, std::string_view id) {
  auto tab = host.tab(id);
  if (!tab) return std::unexpected(tab.error());
  // A tab can still be listed when its web view has gone, so the entry alone does not prove there
  // is a view to act on. The label is returned as a copy and stays usable after the tab's entry is
  // removed.
  if (!port.view_exists((*tab)->label)) return std::unexpected(std::string(tab_unavailable_text));
  return (*tab)->label;
}

// Presentations are keyed by scope and several scopes may name the same tab, so the whole map is
// searched.
void forget_presentations_of(BrowserHost& host, std::string_view id) {
  std::erase_if(host.presentations, [&](const auto& entry) { return entry.second.tab_id == id; });
}

// Callers change the host first and then come here; when the layout fails, its error becomes the
// reply but the change to the host stays.
base::Awaitable<Reply> laid_out(RequestPort& port) {
  auto op = port.layout();
  auto done = co_await std::move(op);
  if (!done) co_return fail(done.error());
  co_return ok();
}

// The steps that run while the lock is held; "snapshot", "inspect" and "download" give it up in between.
class Handler {
 public:
  // Keeps references only. They stay valid because `handle_request` awaits the handler's coroutine
  // to its end; the guard is that caller's own, so that `long_operation` can release it and fill
  // it again.
  Handler(RequestPort& port, const base::AsyncMutex& lock, BrowserHost& host, base::AsyncMutex::Guard& guard,
          std::uint64_t generation)
      : port_(port), lock_(lock), host_(host), guard_(guard), generation_(generation) {}

  base::Awaitable<Reply> operator()(const request::Open& r) {
    if (auto valid = identifier(r.tab_id); !valid) co_return fail(valid.error());
    auto url = browser_url(r.url);
    if (!url) co_return fail(url.error());
    // A tab the host already has for this session and address is reused under its own id, so the
    // `tabId` in the answer can differ from the one requested.
    if (Tab* reused = host_.existing(r.session_key, url->href())) co_return json{{"ok", true}, {"tabId", reused->id}};
    // The lock stays held during the creation, so no other request can pass the reuse check above
    // in the meantime.
    auto op = port_.create(r.tab_id, std::move(*url), r.session_key, generation_);
    auto created = co_await std::move(op);
    if (!created) co_return fail(created.error());
    co_return json{{"ok", true}, {"tabId", *created}};
  }

  base::Awaitable<Reply> operator()(const request::Navigate& r) {
    auto url = browser_url(r.url);
    if (!url) co_return fail(url.error());
    auto label = view_of(port_, host_, r.tab_id);
    if (!label) co_return fail(label.error());
    if (auto loading = port_.load(*label, url->href()); !loading) co_return fail(loading.error());
    // Reached only when the load was accepted; after a refusal `requested_url` keeps its value.
    if (auto tab = host_.tab(r.tab_id)) (*tab)->requested_url.reset();
    co_return ok();
  }

  base::Awaitable<Reply> operator()(const request::Back& r) {
    auto op = history(r.tab_id, native_browser_platform::NavigationAction::Back);
    auto out = co_await std::move(op);
    co_return out;
  }
  base::Awaitable<Reply> operator()(const request::Forward& r) {
    auto op = history(r.tab_id, native_browser_platform::NavigationAction::Forward);
    auto out = co_await std::move(op);
    co_return out;
  }

  base::Awaitable<Reply> operator()(const request::Stop& r) {
    auto op = history(r.tab_id, native_browser_platform::NavigationAction::Stop);
    auto out = co_await std::move(op);
    // Unlike back and forward, a stop also changes the tab's entry. It does so only after the view
    // has carried out the stop, and publishes afterwards, so a failed stop leaves the entry as it
    // was.
    if (!out) co_return out;
    if (auto tab = host_.tab(r.tab_id)) {
      (*tab)->loading = false;
      (*tab)->requested_url.reset();
    }
    port_.publish();
    co_return ok();
  }

  base::Awaitable<Reply> operator()(const request::Reload& r) {
    auto label = view_of(port_, host_, r.tab_id);
    if (!label) co_return fail(label.error());
    if (auto reloaded = port_.reload(*label); !reloaded) co_return fail(reloaded.error());
    co_return ok();
  }

  base::Awaitable<Reply> operator()(const request::Close& r) {
    auto label = view_of(port_, host_, r.tab_id);
    if (!label) co_return fail(label.error());
    // The release answers once the main-thread work posted before it has run, so the close below
    // comes after any placement still queued for this view.
    auto op = port_.release(*label);
    auto released = co_await std::move(op);
    if (!released) co_return fail(released.error());
    if (auto closed = port_.close(*label); !closed) co_return fail(closed.error());
    // The host forgets the tab only after the close was accepted; an error above leaves the entry,
    // its presentations and its download mark in place. The presentations must go before the
    // layout, which would otherwise still find the closed tab among them.
    host_.downloads.erase(*label);
    std::erase_if(host_.tabs, [&](const Tab& tab) { return tab.id == r.tab_id; });
    forget_presentations_of(host_, r.tab_id);
    auto op2 = laid_out(port_);
    auto placed = co_await std::move(op2);
    // A failed layout does not bring the tab back: the reply is the layout's error, and this
    // request publishes nothing.
    if (!placed) co_return placed;
    port_.publish();
    co_return ok();
  }

  base::Awaitable<Reply> operator()(const request::Snapshot& r) {
    auto op = long_operation(r.tab_id, false, [this](std::string label) { return port_.snapshot(std::move(label)); });
    auto out = co_await std::move(op);
    co_return out;
  }

  base::Awaitable<Reply> operator()(const request::Inspect& r) {
    auto op = long_operation(r.tab_id, false, [this, x = r.x, y = r.y](std::string label) {
      return inspect(std::move(label), x, y);
    });
    auto out = co_await std::move(op);
    co_return out;
  }

  base::Awaitable<Reply> operator()(const request::Download& r) {
    auto op = long_operation(r.tab_id, true, [this](std::string label) { return download(std::move(label)); });
    auto out = co_await std::move(op);
    co_return out;
  }

  base::Awaitable<Reply> operator()(const request::Present& r) {
    if (auto valid = identifier(r.scope); !valid) co_return fail(valid.error());
    if (r.rect) {
      const Rect& rect = *r.rect;
      // Finiteness needs its own test because a comparison such as NaN < 0 is false and would let
      // the value pass. An x of -20 or a width of 0 is accepted, a width of -1 is not.
      if (!finite(rect.x) || !finite(rect.y) || !finite(rect.width) || !finite(rect.height) || rect.width < 0 ||
          rect.height < 0) {
        co_return fail(invalid_bounds_text);
      }
    }
    // Only a request with a rectangle, a tab and visibility presents something; if one of them is
    // lacking, the scope's presentation is withdrawn instead, and withdrawing an absent one is no
    // error.
    if (r.rect && r.tab_id && r.visible) {
      auto tab = host_.tab(*r.tab_id);
      if (!tab) co_return fail(tab.error());
      // Each scope holds one presentation, and a new one replaces it with a higher sequence
      // number. Starting from a counter of 0, presenting in scopes A, B and A again leaves A with
      // 3 and B with 2.
      host_.presentations.insert_or_assign(r.scope, Presentation{*r.tab_id, *r.rect, ++host_.sequence_counter});
    } else if (auto found = host_.presentations.find(r.scope); found != host_.presentations.end()) {
      host_.presentations.erase(found);
    }
    auto op = laid_out(port_);
    auto out = co_await std::move(op);
    co_return out;
  }

  base::Awaitable<Reply> operator()(const request::ReleaseScope& r) {
    if (auto valid = identifier(r.scope); !valid) co_return fail(valid.error());
    // An unknown scope is no error, and the layout below runs in that case too.
    if (auto found = host_.presentations.find(r.scope); found != host_.presentations.end()) {
      host_.presentations.erase(found);
    }
    auto op = laid_out(port_);
    auto out = co_await std::move(op);
    co_return out;
  }

 private:
  // `id` refers into the request that `handle_request` keeps until the reply is there; a temporary
  // string must not be passed, since the coroutine may read it after the caller's expression has
  // ended.
  base::Awaitable<Reply> history(const std::string& id, native_browser_platform::NavigationAction action) {
    auto label = view_of(port_, host_, id);
    if (!label) co_return fail(label.error());
    auto op = port_.navigate(*label, action);
    auto moved = co_await std::move(op);
    if (!moved) co_return fail(moved.error());
    co_return ok();
  }

  // Finds the tab, gives the lock up for the operation, and takes it again to see whether the tab outlived it.
  template <typename Operation>
  base::Awaitable<Reply> long_operation(const std::string& id, bool marks_download, Operation operation) {
    auto label = view_of(port_, host_, id);
    if (!label) co_return fail(label.error());
    // The mark is set while the lock is still held. `insert` reports false for a label already
    // present, so a second download in the same view fails at once and leaves the first one's mark
    // alone.
    if (marks_download && !host_.downloads.insert(*label).second) co_return fail(download_in_progress_text);
    // From here until the lock is back, other requests may change or close this tab, so the
    // operation works with the copied label and not with a pointer into the host.
    guard_.unlock();
    auto op = operation(*label);
    Reply outcome = co_await std::move(op);
    auto relock = lock_.lock();
    // The new guard goes into the caller's variable, so `handle_request` releases the lock at its
    // end just as after a short operation.
    guard_ = co_await std::move(relock);
    // Removed before the tab checks, for a failed outcome as well; otherwise an early return would
    // leave this label blocked for later downloads.
    if (marks_download) host_.downloads.erase(*label);
    auto tab = host_.tab(id);
    if (!tab) co_return fail(tab.error());
    // The same id with another label now stands for a different web view, so the outcome of the
    // old one is discarded.
    if ((*tab)->label != *label) co_return fail(tab_changed_text);
    co_return outcome;
  }

  // A point with no element under it is a success: the page function returns null, and the answer
  // is {"node": null, "ok": true}.
  base::Awaitable<Reply> inspect(std::string label, double x, double y) {
    auto call = inspection_call(inspection_text, x, y);
    if (!call) co_return fail(call.error());
    auto op = port_.evaluate(std::move(label), std::move(*call));
    auto node = co_await std::move(op);
    if (!node) co_return fail(node.error());
    co_return json{{"node", std::move(*node)}, {"ok", true}};
  }

  base::Awaitable<Reply> download(std::string label) {
    // This runs after the lock was given up, so the check made in `handle_request` may be out of
    // date by now.
    if (!port_.generation_is_current(generation_)) co_return fail(document_changed_text);
    auto address = port_.download_url(label);
    if (!address) co_return fail(address.error());
    auto op = port_.download(std::move(label), generation_, std::move(*address));
    auto out = co_await std::move(op);
    co_return out;
  }

  RequestPort& port_;
  const base::AsyncMutex& lock_;
  BrowserHost& host_;
  base::AsyncMutex::Guard& guard_;
  std::uint64_t generation_;
};

}  // namespace

base::Awaitable<std::expected<json, std::string>> handle_request(RequestPort& port, const base::AsyncMutex& lock,
                                                                 BrowserHost& host, json message,
                                                                 std::uint64_t generation) {
  // Decoding needs nothing from the host, so a malformed message is refused without waiting for
  // the lock.
  auto decoded = decode_request(message);
  if (!decoded) co_return fail(invalid_request_text);
  auto locking = lock.lock();
  base::AsyncMutex::Guard guard = co_await std::move(locking);
  // Must stay behind the lock: the wait can be long, and the document may change during it.
  if (!port.request_is_current(generation)) co_return fail(document_changed_text);
  Handler handler(port, lock, host, guard, generation);
  // The chosen coroutine holds references to `handler` and to the request inside `decoded`; both
  // must remain in this frame until `op` has been awaited.
  auto op = std::visit([&handler](const auto& request) { return handler(request); }, *decoded);
  Reply reply = co_await std::move(op);
  co_return reply;
}

// Closes every listed tab under the same lock as the requests, so it runs between them or while a
// long operation has given the lock up.
base::Awaitable<void> reset_tabs(RequestPort& port, const base::AsyncMutex& lock, BrowserHost& host) {
  auto locking = lock.lock();
  auto guard = co_await std::move(locking);
  host.presentations.clear();
  // The list is taken out before the loop suspends, so the host shows none of these tabs while
  // their views are being closed.
  std::vector<Tab> tabs = std::move(host.tabs);
  host.tabs.clear();
  for (const auto& tab : tabs) {
    // Views already gone are skipped, and the results of release and close are ignored, so one
    // failing tab does not keep the rest open.
    if (!port.view_exists(tab.label)) continue;
    auto op = port.release(tab.label);
    (void)co_await std::move(op);
    (void)port.close(tab.label);
  }
  // A download still running finds its mark gone when it takes the lock again; erasing it then
  // does nothing, and the tab lookup fails unless the id has been opened anew.
  host.downloads.clear();
  port.publish();
}

// ---- inspection ----

const std::string_view inspection_text = R"JS(// Shared page function for Gateway Chromium and native WebKit inspection.
export const browserInspectScript = String.raw`function tarnwickInspectBrowserElement(x, y) {
  const element = document.elementFromPoint(x, y);
  if (!element) return null;
  const box = element.getBoundingClientRect();
  const attribute = (name) => {
    const value = element.getAttribute(name);
    return typeof value === "string" ? value : "";
  };
  const label = attribute("aria-label") || attribute("alt") || attribute("title");
  const text = (element.textContent || "").replace(/\s+/g, " ").trim();
  const source = label || text;
  let end = Math.min(source.length, 120);
  if (source.length > 119 && source.codePointAt(119) > 0xffff) end = 119;
  return {
    tag: element.tagName.toLowerCase(),
    id: element.id || "",
    classes: Array.from(element.classList).slice(0, 6),
    role: attribute("role"),
    name: source.slice(0, end),
    rect: {x: box.x, y: box.y, width: box.width, height: box.height},
    focusable: typeof element.tabIndex === "number" && element.tabIndex >= 0,
  };
}`;
)JS";

// Takes the text between the first opening and the last backtick after it, so a backtick inside
// the function would not cut it short: "a = String.raw`f`;" gives "f". The result points into
// `text` and must not outlive it.
std::optional<std::string_view> inspection_function(std::string_view text) {
  constexpr std::string_view opening = "String.raw`";
  auto start = text.find(opening);
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(start + opening.size());
  auto end = rest.rfind('`');
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

std::string plain_decimal(double value) {
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

// Wraps the function in parentheses, which makes it an expression, and calls it on the spot: x =
// 12.5 and y = 40 give a script ending in ")(12.5,40)". The range check comes first, so only
// finite numbers reach the script text.
std::expected<std::string, std::string> inspection_call(std::string_view text, double x, double y) {
  if (!finite(x) || !finite(y) || x < 0 || y < 0) return std::unexpected(std::string(invalid_coordinates_text));
  auto function = inspection_function(text);
  if (!function) return std::unexpected(std::string(inspection_unavailable_text));
  return fmt::format("({})({},{})", *function, plain_decimal(x), plain_decimal(y));
}

// ---- the application's port ----

namespace {

// Holds references only and is built anew in the frame of `handle` or `reset`, which outlasts the
// calls made through it.
class AppPort final : public RequestPort {
 public:
  AppPort(app_framework::App& app, NativeBrowserState& state) : app_(app), state_(state) {}

  bool request_is_current(std::uint64_t generation) override {
    return native_browser_bridge::request_is_current(app_, generation);
  }
  bool generation_is_current(std::uint64_t generation) override {
    return native_browser_bridge::generation_is_current(app_, generation);
  }
  bool view_exists(std::string_view label) override { return app_.webviews().exists(label); }
  base::Awaitable<Result<std::string>> create(std::string tab_id, base::Url address, std::string session_key,
                                              std::uint64_t generation) override {
    return state_.create(std::move(tab_id), std::move(address), std::move(session_key), std::nullopt, generation);
  }
  Result<void> load(std::string_view label, std::string address) override {
    auto done = app_.navigate(label, std::move(address));
    if (!done) return std::unexpected(done.error().message);
    return {};
  }
  Result<void> reload(std::string_view label) override {
    // Posted behind the main-thread work already queued, as the framework's own loading of an address is.
    if (!app_.webviews().exists(label)) return std::unexpected(std::string(tab_unavailable_text));
    // The label is copied because the job may run after the caller's text has gone. Success here
    // means only that the job was posted; a reload failing later is written to stderr and does not
    // reach the page.
    bool posted = app_.post_main([&app = app_, view = std::string(label)] {
      if (auto reloaded = app.webviews_host().reload(view); !reloaded) {
        std::fprintf(stderr, "Could not reload the browser tab: %s\n", reloaded.error().message.c_str());
      }
    });
    if (!posted) return std::unexpected(std::string("the event loop has ended"));
    return {};
  }
  Result<void> close(std::string_view label) override {
    auto done = app_.close_webview(label);
    if (!done) return std::unexpected(done.error().message);
    return {};
  }
  base::Awaitable<Result<void>> navigate(std::string label, native_browser_platform::NavigationAction action) override {
    return native_browser_platform::navigate(app_, std::move(label), action);
  }
  base::Awaitable<Result<void>> release(std::string label) override {
    return native_browser_platform::release(app_, std::move(label));
  }
  base::Awaitable<Result<void>> layout() override { return state_.host().layout(app_); }
  void publish() override { state_.host().publish(app_); }
  base::Awaitable<Result<nlohmann::json>> evaluate(std::string label, std::string script) override {
    return native_browser_platform::evaluate(app_, std::move(label), std::move(script));
  }
  base::Awaitable<Result<nlohmann::json>> snapshot(std::string label) override {
    return native_browser_platform::snapshot(app_, std::move(label));
  }
  Result<base::Url> download_url(std::string_view label) override {
    return native_browser_platform::download_url(app_, label);
  }
  base::Awaitable<Result<nlohmann::json>> download(std::string label, std::uint64_t generation,
                                                   base::Url address) override {
    return native_browser_platform::download(app_, std::move(label),
                                             native_browser_platform::DownloadAuthority{&app_, generation},
                                             std::move(address));
  }

 private:
  app_framework::App& app_;
  NativeBrowserState& state_;
};

}  // namespace

base::Awaitable<std::expected<json, std::string>> NativeBrowserState::handle(json message, std::uint64_t generation) {
  // Keeps this object, and with it `lock_` and `host_`, alive across the suspensions even if its
  // last outside owner lets go. The object must already be owned by a shared pointer, or
  // `shared_from_this` throws.
  auto self = shared_from_this();
  AppPort port(app_, *this);
  auto op = handle_request(port, lock_, host_, std::move(message), generation);
  auto reply = co_await std::move(op);
  co_return reply;
}

base::Awaitable<void> NativeBrowserState::reset() {
  auto self = shared_from_this();
  AppPort port(app_, *this);
  auto op = reset_tabs(port, lock_, host_);
  co_await std::move(op);
}

}  // namespace native_browser

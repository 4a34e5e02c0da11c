/*
 * Decodes the dashboard's JSON requests, keeps the tab records, and creates and follows the native
 * web view behind each tab. decode_request() turns a message into a typed Request by way of the
 * shapes() table. create() builds a view on about:blank, attaches its handlers, waits for that
 * first load, then opens a gate and navigates to the real address. The handlers number what they
 * see and queue tasks; drain_events() runs these one at a time, and each takes the host lock,
 * drops out if a newer event has overtaken it, and otherwise updates the Tab and publishes.
 * BrowserHost takes no lock itself, so its callers must hold it.
 */
#include "browser/native_browser.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <app_framework/app.hpp>
#include <base/text.hpp>
#include <fmt/core.h>

#include "browser/native_browser_platform.hpp"

namespace native_browser {

namespace {

using nlohmann::json;
using Error = std::string;
template <typename T>
using Result = std::expected<T, std::string>;

// ---- request decoding ----

enum class Kind { Text, Number, Bool, Rect };
// One expected field of a request. An optional field may be absent or null, and then decodes to an
// empty Value.
struct Member {
  std::string_view name;
  Kind kind;
  bool optional = false;
};
// The order of `members` matters twice: it is the order of values in the array form of a request,
// and the index order build() reads.
struct Shape {
  std::string_view type;
  std::vector<Member> members;
};

// The table of known requests, built once on first use. Adding or reordering a member here needs
// the matching change in build(), which picks values by position; a new type also needs its own
// branch there, or it would come out as ReleaseScope.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> table = {
      {"open", {{"tabId", Kind::Text}, {"url", Kind::Text}, {"sessionKey", Kind::Text}}},
      {"navigate", {{"tabId", Kind::Text}, {"url", Kind::Text}}},
      {"back", {{"tabId", Kind::Text}}},
      {"forward", {{"tabId", Kind::Text}}},
      {"reload", {{"tabId", Kind::Text}}},
      {"stop", {{"tabId", Kind::Text}}},
      {"close", {{"tabId", Kind::Text}}},
      {"snapshot", {{"tabId", Kind::Text}}},
      {"inspect", {{"tabId", Kind::Text}, {"x", Kind::Number}, {"y", Kind::Number}}},
      {"download", {{"tabId", Kind::Text}}},
      {"present",
       {{"scope", Kind::Text}, {"tabId", Kind::Text, true}, {"rect", Kind::Rect, true}, {"visible", Kind::Bool}}},
      {"release-scope", {{"scope", Kind::Text}}},
  };
  return table;
}

// Accepts {"x":1,"y":2,"width":3,"height":4} or [1,2,3,4], both giving the same Rect. Only the
// number type is checked: negative or huge extents pass here and are dealt with by
// clip_to_window().
Result<Rect> decode_rect(const json& value) {
  static constexpr std::string_view names[] = {"x", "y", "width", "height"};
  double out[4] = {};
  if (value.is_object()) {
    for (std::size_t i = 0; i < 4; ++i) {
      // Object members are found by name, so their order is free and extra ones are ignored.
      auto it = value.find(names[i]);
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", names[i]));
      if (!it->is_number()) return std::unexpected(fmt::format("`{}` is not a number", names[i]));
      out[i] = it->get<double>();
    }
  } else if (value.is_array()) {
    // The array form has no names, so the length must be exact; the loop below relies on it when
    // indexing.
    if (value.size() != 4) return std::unexpected(std::string("a rectangle has four members"));
    for (std::size_t i = 0; i < 4; ++i) {
      if (!value[i].is_number()) return std::unexpected(fmt::format("`{}` is not a number", names[i]));
      out[i] = value[i].get<double>();
    }
  } else {
    return std::unexpected(std::string("a rectangle is an object"));
  }
  return Rect{out[0], out[1], out[2], out[3]};
}

using Value = std::variant<std::monostate, std::string, double, bool, Rect>;

// Checks one value against its declared kind without converting between kinds: the string "5" is
// not accepted for a Number. A null pointer means the field was absent and is treated just like a
// JSON null.
Result<Value> decode_member(const Member& member, const json* value) {
  if (value == nullptr || value->is_null()) {
    // The empty Value holds std::monostate, which lets build() tell "not given" from an empty
    // string.
    if (member.optional) return Value{};
    return std::unexpected(fmt::format("missing field `{}`", member.name));
  }
  switch (member.kind) {
    case Kind::Text:
      if (!value->is_string()) return std::unexpected(fmt::format("`{}` is not a string", member.name));
      return Value{value->get<std::string>()};
    case Kind::Number:
      if (!value->is_number()) return std::unexpected(fmt::format("`{}` is not a number", member.name));
      return Value{value->get<double>()};
    case Kind::Bool:
      if (!value->is_boolean()) return std::unexpected(fmt::format("`{}` is not a boolean", member.name));
      return Value{value->get<bool>()};
    case Kind::Rect: {
      auto rect = decode_rect(*value);
      if (!rect) return std::unexpected(rect.error());
      return Value{*rect};
    }
  }
  return std::unexpected(std::string("unknown member"));
}

// Gives an empty string for a Value of another kind. build() uses it only for required text
// members, which decode_member() has already checked.
std::string text(const Value& v) { return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : ""; }
// Keeps the difference that text() drops: an absent member stays nullopt, while a given empty
// string stays an empty string.
std::optional<std::string> optional_text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

// Expects a type found in shapes() and one value per member, already checked by decode_member().
// The std::get calls rely on that and would throw on a value of another kind.
Request build(std::string_view type, const std::vector<Value>& v) {
  if (type == "open") return request::Open{text(v[0]), text(v[1]), text(v[2])};
  if (type == "navigate") return request::Navigate{text(v[0]), text(v[1])};
  if (type == "back") return request::Back{text(v[0])};
  if (type == "forward") return request::Forward{text(v[0])};
  if (type == "reload") return request::Reload{text(v[0])};
  if (type == "stop") return request::Stop{text(v[0])};
  if (type == "close") return request::Close{text(v[0])};
  if (type == "snapshot") return request::Snapshot{text(v[0])};
  if (type == "inspect") return request::Inspect{text(v[0]), std::get<double>(v[1]), std::get<double>(v[2])};
  if (type == "download") return request::Download{text(v[0])};
  if (type == "present") {
    std::optional<Rect> rect;
    // The rectangle is optional, so this slot may hold std::monostate; get_if leaves `rect` empty
    // in that case.
    if (auto* r = std::get_if<Rect>(&v[2])) rect = *r;
    return request::Present{text(v[0]), optional_text(v[1]), rect, std::get<bool>(v[3])};
  }
  // The one remaining type in the table, "release-scope", is reached by elimination.
  return request::ReleaseScope{text(v[0])};
}

// ---- tabs ----

bool same_text(std::string_view a, std::string_view b) { return a == b; }

}  // namespace

// Finds the type first, then its shape, then decodes the members in table order, stopping at the
// first error. Both message forms end in the same list of values, so build() need not know which
// one arrived.
std::expected<Request, std::string> decode_request(const json& message) {
  const json* type = nullptr;
  if (message.is_object()) {
    auto it = message.find("type");
    if (it != message.end()) type = &*it;
  } else if (message.is_array() && !message.empty()) {
    type = &message[0];
  } else {
    return std::unexpected(std::string("a request is an object or an array"));
  }
  if (type == nullptr) return std::unexpected(std::string("missing field `type`"));
  if (!type->is_string()) return std::unexpected(std::string("`type` is not a string"));
  // A reference into `message`, not a copy, so it is valid only as long as the message is.
  const std::string& name = type->get_ref<const std::string&>();
  auto shape = std::find_if(shapes().begin(), shapes().end(), [&](const Shape& s) { return s.type == name; });
  if (shape == shapes().end()) return std::unexpected(fmt::format("unknown request type `{}`", name));
  // Optional members still take their place in the array form. "present" has four members, so it
  // needs five elements, for example ["present","side",null,null,false]; leaving the nulls out is
  // an error.
  if (message.is_array() && message.size() != shape->members.size() + 1) {
    return std::unexpected(fmt::format("request `{}` has {} members", name, shape->members.size()));
  }
  std::vector<Value> values;
  for (std::size_t i = 0; i < shape->members.size(); ++i) {
    const Member& member = shape->members[i];
    const json* value = nullptr;
    if (message.is_array()) {
      // In range because of the length check above; element 0 is the type, so member i sits at i +
      // 1.
      value = &message[i + 1];
    } else if (auto it = message.find(member.name); it != message.end()) {
      value = &*it;
    }
    auto decoded = decode_member(member, value);
    if (!decoded) return std::unexpected(decoded.error());
    values.push_back(std::move(*decoded));
  }
  return build(name, values);
}

// Trimming serves only as a test: if it would shorten the text, the text is refused rather than
// corrected. The limit counts bytes, not characters, so non-ASCII identifiers reach it sooner.
std::expected<void, std::string> identifier(std::string_view text) {
  if (text.empty() || base::trim_white_space(text).size() != text.size() || text.size() > max_identifier_bytes) {
    return std::unexpected(std::string(invalid_identifier_text));
  }
  return {};
}

std::expected<base::Url, std::string> browser_url(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return std::unexpected(std::string(invalid_url_text));
  // Compares the parsed address, not the raw input. The blank page has no host, so it must be let
  // through before the host check below.
  if (url->href() == about_blank) return *url;
  auto host = url->host();
  if ((url->scheme() == "http" || url->scheme() == "https") && host && !host->empty()) return *url;
  return std::unexpected(std::string(unsupported_url_text));
}

// Leaves out the label, the requested address and the two load-state flags, which are internal
// bookkeeping.
json tab_json(const Tab& tab) {
  json out = json::object();
  out["id"] = tab.id;
  out["sessionKey"] = tab.session_key;
  out["url"] = tab.url;
  out["title"] = tab.title;
  out["loading"] = tab.loading;
  out["canGoBack"] = tab.can_go_back;
  out["canGoForward"] = tab.can_go_forward;
  out["openedBy"] = tab.opened_by;
  if (tab.opener_tab_id) out["openerTabId"] = *tab.opener_tab_id;
  return out;
}

// ---- the host ----

std::expected<Tab*, std::string> BrowserHost::tab(std::string_view id) {
  if (auto valid = identifier(id); !valid) return std::unexpected(valid.error());
  for (auto& tab : tabs) {
    if (same_text(tab.id, id)) return &tab;
  }
  return std::unexpected(std::string(tab_closed_text));
}

// Separates two failures: no such record, and a record whose web view is gone from the framework.
std::expected<std::string, std::string> BrowserHost::view(const app_framework::App& app, std::string_view id) {
  auto found = tab(id);
  if (!found) return std::unexpected(found.error());
  if (!app.webviews().exists((*found)->label)) return std::unexpected(std::string(tab_unavailable_text));
  return (*found)->label;
}

// Several scopes may present the same tab at once. The highest sequence wins: with scopes at 3 and
// 7, the rectangle stored at 7 is used, and once that scope is removed the one at 3 applies again.
std::optional<Presentation> BrowserHost::presentation(std::string_view id) const {
  std::optional<Presentation> best;
  for (const auto& [scope, shown] : presentations) {
    if (shown.tab_id != id) continue;
    if (!best || shown.sequence > best->sequence) best = shown;
  }
  return best;
}

// Looks through the current addresses of all tabs before trying requested ones, so a tab really
// showing the address beats one that merely started from it. The second pass finds a tab that
// asked for /a and was redirected to /b when /a is opened again.
Tab* BrowserHost::existing(std::string_view session_key, std::string_view address) {
  if (address == about_blank) return nullptr;
  for (auto& tab : tabs) {
    if (!tab.load_failed && tab.session_key == session_key && tab.url == address) return &tab;
  }
  for (auto& tab : tabs) {
    if (!tab.load_failed && tab.session_key == session_key && tab.requested_url == address) return &tab;
  }
  return nullptr;
}

Tab* BrowserHost::by_label(std::string_view label) {
  for (auto& tab : tabs) {
    if (tab.label == label) return &tab;
  }
  return nullptr;
}

// Each call uses up one revision, so two state texts from the same host never carry the same
// number, even when the tabs are unchanged.
std::string BrowserHost::next_state() {
  ++revision;
  json list = json::array();
  for (const auto& tab : tabs) list.push_back(tab_json(tab));
  json state = json::object();
  state["revision"] = revision;
  state["tabs"] = std::move(list);
  // Titles and addresses come from web pages; the replace handler swaps invalid UTF-8 for a
  // replacement character, where the default handler would throw. An indent of -1 gives the
  // compact form.
  return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

void BrowserHost::publish(app_framework::App& app) {
  // Taken before the checks below, so the revision rises even if nothing can be sent.
  std::string state = next_state();
  bool has_main = app.webviews().exists(native_browser_bridge::main_webview);
  auto script = native_browser_bridge::publication_script(app, state, false);
  if (has_main && script) (void)app.evaluate(native_browser_bridge::main_webview, std::move(*script));
}

// Clips the four edges rather than the size, so a part cut off at the left or top also shortens
// the result. In an 80 × 60 window, x -10, y 20, width 100, height 50 has edges 0, 20, 80 and 60
// after clipping, giving x 0, y 20, width 80, height 40.
std::optional<Rect> clip_to_window(const Rect& rect, double width, double height) {
  auto limit = [](double value, double high) {
    // NaN becomes 0 here, so the comparisons below work on ordinary numbers. A NaN window extent
    // skips the upper limit instead.
    if (std::isnan(value) || value < 0) value = 0;
    if (!std::isnan(high) && value > high) value = high;
    return value;
  };
  double left = limit(rect.x, width);
  double top = limit(rect.y, height);
  double right = limit(rect.x + rect.width, width);
  double bottom = limit(rect.y + rect.height, height);
  // An empty or inverted rectangle gives no result, which layout() takes as a reason to hide the
  // tab.
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  return Rect{left, top, right - left, bottom - top};
}

// Measures the window once, then goes through the tabs one after another. The first error ends the
// pass, leaving later tabs as they were.
base::Awaitable<std::expected<void, std::string>> BrowserHost::layout(app_framework::App& app) {
  const std::string window(native_browser_bridge::main_webview);
  if (!app.window_exists(window)) co_return std::unexpected(std::string(window_unavailable_text));
  struct Extent {
    double scale = 1;
    app_framework::PhysicalSize size;
  };
  auto op1 = app.on_main(
      [&app, window]() -> Result<Extent> {
        auto scale = app.windows_host().scale_factor(window);
        if (!scale) return std::unexpected(scale.error().message);
        auto size = app.windows_host().inner_size(window);
        if (!size) return std::unexpected(size.error().message);
        return Extent{*scale, *size};
      },
      native_browser_platform::reply_limit);
  // The result is nested: the outer error means the main thread gave no reply, the inner one that
  // the window query itself failed. The two are checked in that order here and in the other
  // on_main calls.
  auto measured = co_await std::move(op1);
  if (!measured) co_return std::unexpected(std::string(app_framework::to_string(measured.error())));
  if (!*measured) co_return std::unexpected(measured->error());
  // Presentations are in logical pixels while the window reports physical ones: 1600 physical
  // pixels at scale 2 make a logical width of 800.
  const double width = (*measured)->size.width / (*measured)->scale;
  const double height = (*measured)->size.height / (*measured)->scale;

  auto set_visible = [&app](std::string label, bool visible) -> base::Awaitable<Result<void>> {
    auto op2 = app.on_main(
        [&app, label, visible]() -> Result<void> {
          auto shown = app.webviews_host().set_visible(label, visible);
          if (!shown) return std::unexpected(shown.error().message);
          return {};
        },
        native_browser_platform::reply_limit);
    auto done = co_await std::move(op2);
    if (!done) co_return std::unexpected(std::string(app_framework::to_string(done.error())));
    co_return *done;
  };

  // The loop holds references into `tabs` across several waits. Without the caller's lock, a tab
  // added or removed meanwhile could invalidate them.
  for (const auto& tab : tabs) {
    if (!app.webviews().exists(tab.label)) continue;
    // Hidden is the default: a tab without a presentation, or with one clipped to nothing, falls
    // through to set_visible with false.
    bool visible = false;
    if (auto shown = presentation(tab.id)) {
      if (auto clipped = clip_to_window(shown->rect, width, height)) {
        // Bounds are set before visibility, so a tab that becomes visible does so in its new
        // place.
        auto op3 = native_browser_platform::set_bounds(app, tab.label, *clipped);
        auto placed = co_await std::move(op3);
        if (!placed) co_return std::unexpected(placed.error());
        // The tab is shown only while the dashboard it is laid over is present and current;
        // otherwise it is placed but kept hidden.
        visible = app.webviews().exists(native_browser_bridge::main_webview) &&
                  native_browser_bridge::dashboard_is_current(app, native_browser_bridge::main_webview);
      }
    }
    auto op4 = set_visible(tab.label, visible);
    auto changed = co_await std::move(op4);
    if (!changed) co_return std::unexpected(changed.error());
  }
  co_return std::expected<void, std::string>{};
}

// ---- the managed state ----

namespace {

// Whether an address the web view shows may become the tab's: only a navigation takes a tab to the blank page.
// When a tab's first load fails, WebKit shows the blank page the tab was set up on again until its error page is
// in, and that page is not the tab's.
bool shown_address_fits(const Tab& tab, std::string_view address) {
  return browser_url(address) && (address != about_blank || tab.url == about_blank);
}

// The cells one tab web view's handlers and tasks share.
struct Cells {
  // While true, only about:blank may load and the handlers leave the tab's record alone. create()
  // clears it just before the first real navigation.
  std::atomic<bool> blank_gate{true};
  // The gate opened because the wait for the set-up load ran out, on the way to an address other than the blank
  // page: until the tab's own load starts (or the set-up load is seen to finish), a load of the blank page that
  // WebKit starts is the set-up load, late, and no navigation of the tab's.
  std::atomic<bool> set_up_late{false};
  // Number of the latest main-frame navigation. A queued task carries the number it was made with
  // and gives up if this has moved on.
  std::atomic<std::uint64_t> navigation_counter{0};
  // The navigation number that last failed. The initial maximum value matches no real navigation,
  // so it stands for "none".
  std::atomic<std::uint64_t> failed_navigation{UINT64_MAX};
  // Counts load starts and finishes together, so a finish makes the task of its own start stale if
  // that has not run yet.
  std::atomic<std::uint64_t> page_load_counter{0};
  // Held by its own shared pointer because refresh() is handed this counter alone, without the
  // rest of the cells.
  std::shared_ptr<std::atomic<std::uint64_t>> refresh_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Main thread only, once the view exists.
  // The address of the latest admitted navigation decision that no load start has taken up yet. Iframes decide
  // here too, but a main-frame load starts right after its own decision.
  std::optional<std::string> decided;
  // A load failed: the next load start is WebKit's error page for it.
  bool error_page = false;
  // Told when the set-up load of about:blank has finished.
  std::optional<base::OneShotSender<bool>> set_up;
};

}  // namespace

std::shared_ptr<NativeBrowserState> NativeBrowserState::manage(app_framework::App& app) {
  // Must be owned by a shared pointer: queue_event() and create() call shared_from_this() and
  // weak_from_this(), which need one.
  auto state = std::make_shared<NativeBrowserState>(app);
  app.manage(state);
  app.manage(std::shared_ptr<native_browser_bridge::InlineBrowser>(state));
  return state;
}

NativeBrowserState::NativeBrowserState(app_framework::App& app) : app_(app) {}

// Callable from a handler without waiting for the host lock: it only appends under a short mutex.
// `draining_` ensures that at most one drain_events() loop runs, which is what keeps the tasks in
// order.
void NativeBrowserState::queue_event(std::function<base::Awaitable<void>()> task) {
  bool start = false;
  {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(task));
    if (!draining_) draining_ = start = true;
  }
  if (start) app_.runtime().spawn([self = shared_from_this()]() { return self->drain_events(); });
}

base::Awaitable<void> NativeBrowserState::drain_events() {
  for (;;) {
    std::function<base::Awaitable<void>()> task;
    {
      std::lock_guard lock(events_mutex_);
      // The empty check and the clearing of `draining_` share one mutex hold. An event added
      // before it is seen by this loop, and one added after it starts a new loop, so none is left
      // waiting.
      if (events_.empty()) {
        draining_ = false;
        co_return;
      }
      task = std::move(events_.front());
      events_.pop_front();
    }
    // Runs outside the mutex, so handlers can keep queueing meanwhile. `task` must outlive this
    // wait, because the queued coroutine lambdas read their captures from it.
    co_await task();
  }
}

// Checks first, then builds the view, enters the record, attaches the observers and finally loads
// the address. The caller's lock is held across every wait, so nobody else sees a half-made tab; a
// failure after the record is entered goes through undo().
base::Awaitable<std::expected<std::string, std::string>> NativeBrowserState::create(
    std::string tab_id, base::Url address, std::string session_key, std::optional<std::string> opener_tab_id,
    std::optional<std::uint64_t> generation) {
  using Out = std::expected<std::string, std::string>;
  auto fail = [](std::string_view text) { return Out(std::unexpect, std::string(text)); };
  // Without a generation, as for popups, this is always true. With one, it is asked again after
  // waits, since the dashboard document may have been replaced in the meantime.
  auto current = [this, generation] {
    return !generation || native_browser_bridge::request_is_current(app_, *generation);
  };
  const std::string main(native_browser_bridge::main_webview);

  if (!identifier(tab_id)) co_return fail(invalid_identifier_text);
  // An empty session key is allowed here; only a non-empty one must follow the identifier rule.
  if (!session_key.empty() && !identifier(session_key)) co_return fail(invalid_identifier_text);
  if (std::any_of(host_.tabs.begin(), host_.tabs.end(), [&](const Tab& t) { return t.id == tab_id; })) {
    co_return fail(tab_exists_text);
  }
  if (!app_.window_exists(main)) co_return fail(window_unavailable_text);
  if (!app_.webviews().exists(main)) co_return fail(dashboard_unavailable_text);
  auto op5 = native_browser_platform::prepare_surface(app_, main);
  auto surface = co_await std::move(op5);
  if (!surface) co_return fail(surface.error());
  if (!current()) co_return fail(document_changed_text);

  // The view gets a fresh name of its own, so a late event from a closed view cannot match a new
  // tab that reuses the old tab identifier.
  const std::string label = fmt::format("inline-browser-{}", base::uuid_v4());
  auto cells = std::make_shared<Cells>();
  auto set_up = base::make_oneshot<bool>();
  cells->set_up = std::move(set_up.first);
  // The handlers keep only a weak pointer, so a web view does not keep the state alive; each of
  // them gives up if the state has gone.
  std::weak_ptr<NativeBrowserState> weak = weak_from_this();

  app_framework::WebViewOptions builder;
  builder.label = label;
  // Starts on the blank page so that the observers can be attached before any content of the tab's
  // own loads.
  builder.url = std::string(about_blank);
  // One pixel, far outside the window, so nothing shows before the view is hidden and later placed
  // by layout().
  builder.placement = app_framework::ChildPlacement{{{-10000, -10000}, {1, 1}}};
  // Tabs keep their cookies and storage apart from the local pages and the dashboards.
  auto data = app_.paths().data_dir();
  if (!data) co_return fail(fmt::format(fmt::runtime(open_failed_text), data.error().message));
  builder.storage = app_framework::FolderStorage{*data / "inline-browser"};
  builder.bridge = false;
  builder.on_navigation = [cells](const std::string& url) {
    if (cells->blank_gate.load()) return url == about_blank;
    // Applies to every frame: the policy decision cannot tell the main frame from an iframe.
    if (!browser_url(url)) return false;
    cells->decided = url;
    return true;
  };
  // One event can queue two tasks. A start that counts as a navigation queues the first, which
  // sets the new address; every event past the gate queues the second, which settles the loading
  // state and address from what the view shows.
  builder.on_page_load = [weak, cells](const std::string& view, const std::string& url,
                                       app_framework::PageLoadEvent event) {
    bool started = event == app_framework::PageLoadEvent::Started;
    if (cells->blank_gate.load()) {
      // The first finish behind the gate wakes the wait in create(). The sender is good for one
      // message, so it is dropped after use.
      if (!started && cells->set_up) {
        cells->set_up->send(true);
        cells->set_up.reset();
      }
      return;
    }
    auto self = weak.lock();
    if (!self) return;
    std::optional<std::string> address;
    if (started && std::exchange(cells->error_page, false)) {
      // WebKit shows a failed load's error page with a load of its own, asked for by no decision: no navigation,
      // and the failure stays.
    } else if (started) {
      // The address WebKit reports when a load starts can still be the previous page's; the decision has the
      // one asked for.
      address = cells->decided ? *cells->decided : url;
      // Consumed, so that a later start without a decision of its own falls back to the reported
      // address.
      cells->decided.reset();
      if (!browser_url(*address)) {
        address.reset();
      } else if (cells->set_up_late.load()) {
        // With the set-up load overdue, a blank start is ignored, while a start on any other
        // admitted address shows that the tab's own load has begun and ends the special case.
        if (*address == about_blank) {
          address.reset();
        } else {
          cells->set_up_late.store(false);
        }
      }
    } else if (url == about_blank) {
      // The late set-up load is over.
      cells->set_up_late.store(false);
    }
    if (address) {
      // Load starts are reported for the main frame only: this is the navigation that changes the tab's record,
      // while iframes navigate without touching it.
      std::uint64_t sequence = ++cells->navigation_counter;
      self->queue_event([self, cells, view, url = *address, sequence]() -> base::Awaitable<void> {
        auto guard = co_await self->lock_.lock();
        // A newer navigation has begun and has its own task, so this one must not put the older
        // address back.
        if (cells->navigation_counter.load() != sequence) co_return;
        Tab* tab = self->host_.by_label(view);
        if (tab == nullptr) co_return;
        // Until the first load settles, the requested address is kept even if the address changes,
        // so existing() still finds a redirected tab by what was asked for.
        if (tab->settled && url != tab->url) tab->requested_url.reset();
        tab->loading = url != about_blank;
        tab->load_failed = false;
        tab->url = url;
        // The failure may be recorded before this queued task runs. Applying it here keeps the
        // task from publishing the failed navigation as loading.
        if (cells->failed_navigation.load() == sequence) {
          tab->requested_url.reset();
          tab->settled = true;
          tab->load_failed = true;
          tab->loading = false;
        }
        self->host_.publish(self->app_);
      });
    }
    std::uint64_t sequence = ++cells->page_load_counter;
    self->queue_event([self, cells, view, url, started, sequence]() -> base::Awaitable<void> {
      auto guard = co_await self->lock_.lock();
      // Only the newest load event counts: if a start and its finish are both queued before the
      // first runs, the start's task drops out.
      if (cells->page_load_counter.load() != sequence) co_return;
      Tab* tab = self->host_.by_label(view);
      if (tab == nullptr) co_return;
      // A blank page reported for a tab with another address is not that tab's content, so the
      // record stays as it is.
      if (url == about_blank && tab->url != about_blank) co_return;
      if (started && tab->settled) tab->requested_url.reset();
      // The view may have moved on since the event, so its present address is preferred and the
      // event's own is the fallback.
      auto current_url = self->app_.webview_url(view);
      if (std::string shown = current_url ? *current_url : url; shown_address_fits(*tab, shown)) tab->url = shown;
      tab->loading = started && tab->url != about_blank;
      // From here on the first load is over, and a later start drops the requested address.
      if (!started) tab->settled = true;
      self->host_.publish(self->app_);
    });
  };
  // The opener is passed by label, not by pointer, since the tab may be gone by the time
  // open_popup() gets the lock.
  builder.on_new_window = [weak, label](const std::string& url) {
    auto self = weak.lock();
    if (!self) return;
    self->app_.runtime().spawn([self, label, url]() { return self->open_popup(label, url); });
  };

  // Needs a live view of an existing tab, so the first tab ever opened skips this. The options are
  // moved in and handed back, so `builder` must be assigned again before use.
  if (!host_.tabs.empty() && app_.webviews().exists(host_.tabs.front().label)) {
    auto op6 = native_browser_platform::configure_browser(app_, host_.tabs.front().label,
                                                                          std::move(builder));
    auto configured = co_await std::move(op6);
    if (!configured) co_return fail(configured.error());
    builder = std::move(*configured);
  }
  if (!current()) co_return fail(document_changed_text);

  auto op7 = app_.on_main(
      [this, main, builder = std::move(builder)]() mutable -> Result<void> {
        auto made = app_.webviews_host().create(main, std::move(builder));
        if (!made) return std::unexpected(made.error().message);
        return {};
      },
      native_browser_platform::reply_limit);
  auto built = co_await std::move(op7);
  if (!built || !*built) {
    std::string why = !built ? std::string(app_framework::to_string(built.error())) : built->error();
    co_return fail(fmt::format(fmt::runtime(open_failed_text), why));
  }
  // No record exists yet at this point, so closing the view is the whole clean-up; undo() is
  // needed only later.
  if (!current()) {
    (void)app_.close_webview(label);
    co_return fail(document_changed_text);
  }
  // Hidden until a layout() pass finds a presentation for the tab.
  auto op8 = app_.on_main(
      [this, label]() -> Result<void> {
        auto done = app_.webviews_host().set_visible(label, false);
        if (!done) return std::unexpected(done.error().message);
        return {};
      },
      native_browser_platform::reply_limit);
  auto hidden = co_await std::move(op8);
  if (!hidden || !*hidden) {
    (void)app_.close_webview(label);
    std::string why = !hidden ? std::string(app_framework::to_string(hidden.error())) : hidden->error();
    co_return fail(fmt::format(fmt::runtime(prepare_failed_text), why));
  }

  const bool blank = address.href() == about_blank;
  Tab tab;
  tab.id = tab_id;
  tab.session_key = session_key;
  tab.url = address.href();
  // An opener means the tab came from open_popup(); without one it was asked for from the
  // dashboard side.
  tab.opened_by = opener_tab_id ? "native" : "web";
  tab.opener_tab_id = opener_tab_id;
  tab.label = label;
  tab.requested_url = address.href();
  tab.loading = !blank;
  // A blank tab has no load to wait for, so it starts out settled and not loading.
  tab.settled = blank;
  // Entered before the observers are attached, so that their tasks can find the tab by label. This
  // may move the vector's storage and invalidate earlier Tab pointers.
  host_.tabs.push_back(std::move(tab));

  // Removes the record first, then releases and closes the view. Tasks already queued for this
  // label then find no tab and stop. Nothing needs publishing, as the tab was never announced
  // under this lock.
  auto undo = [this, &tab_id, &label](std::string why) -> base::Awaitable<Out> {
    std::erase_if(host_.tabs, [&](const Tab& t) { return t.id == tab_id; });
    auto op9 = native_browser_platform::release(app_, label);
    (void)co_await std::move(op9);
    (void)app_.close_webview(label);
    co_return Out(std::unexpect, std::move(why));
  };

  auto op10 = native_browser_platform::observe_navigation(app_, label, [weak, cells, label] {
    // What the set-up page shows is not the tab's.
    if (cells->blank_gate.load()) return;
    auto self = weak.lock();
    if (!self) return;
    // Each observed change raises the counter, so in a burst of five only the refresh numbered 5
    // is still current at the end.
    std::uint64_t sequence = ++*cells->refresh_counter;
    self->queue_event([self, cells, label, sequence]() { return self->refresh(label, cells->refresh_counter, sequence); });
  });
  auto observed = co_await std::move(op10);
  if (!observed) {
    auto op11 = undo(observed.error());
    auto out = co_await std::move(op11);
    co_return out;
  }
  auto op12 = native_browser_platform::observe_navigation_events(
      app_, label, [weak, cells, label](native_browser_platform::NavigationEvent event) {
        if (event != native_browser_platform::NavigationEvent::Failed) return;
        // Set at once rather than in the task, because the error page's load start can arrive
        // before the queued task runs.
        cells->error_page = true;
        auto self = weak.lock();
        if (!self) return;
        // Read without raising it: the failure belongs to the navigation already under way, and a
        // newer one makes the task below stale.
        std::uint64_t sequence = cells->navigation_counter.load();
        cells->failed_navigation.store(sequence);
        self->queue_event([self, cells, label, sequence]() -> base::Awaitable<void> {
          auto guard = co_await self->lock_.lock();
          if (cells->navigation_counter.load() != sequence) co_return;
          Tab* tab = self->host_.by_label(label);
          if (tab == nullptr) co_return;
          tab->requested_url.reset();
          tab->settled = true;
          tab->load_failed = true;
          tab->loading = false;
          self->host_.publish(self->app_);
        });
      });
  auto events = co_await std::move(op12);
  if (!events) {
    auto op13 = undo(events.error());
    auto out = co_await std::move(op13);
    co_return out;
  }
  // WebKit starts the set-up load only once the tab's web process is up, which can be later than this: the gate
  // stays until it has finished, so that nothing of it is taken for the tab's own load; a set-up load that never
  // finishes holds the tab (and the browser's lock) only up to the set-up limit.
  auto op19 = set_up.second.receive(base::Clock::now() + set_up_limit_);
  auto set_up_done = co_await std::move(op19);
  if (!set_up_done && set_up_done.error() == base::OneShotError::TimedOut) ++set_up_waits_run_out_;
  // Marks any unsuccessful wait, not just a timeout. A tab meant for about:blank needs no mark,
  // since a late blank load is what it shows anyway.
  if (!set_up_done && address.href() != about_blank) cells->set_up_late.store(true);
  if (!current()) {
    auto op14 = undo(std::string(document_changed_text));
    auto out = co_await std::move(op14);
    co_return out;
  }
  // Must come before navigate(): with the gate still closed, on_navigation would refuse any
  // address but the blank page.
  cells->blank_gate.store(false);
  if (auto loading = app_.navigate(label, address.href()); !loading) {
    auto op15 = undo(fmt::format(fmt::runtime(load_failed_text), loading.error().message));
    auto out = co_await std::move(op15);
    co_return out;
  }
  host_.publish(app_);
  co_return Out(tab_id);
}

// Checks the address before waiting for the lock, so an unsupported one costs nothing. A popup
// that cannot be opened is dropped silently, as there is no request to answer.
base::Awaitable<void> NativeBrowserState::open_popup(std::string opener_label, std::string address) {
  auto url = browser_url(address);
  if (!url) co_return;
  auto guard = co_await lock_.lock();
  Tab* opener = host_.by_label(opener_label);
  // "The opening browser tab has closed." has nobody to reach.
  if (opener == nullptr) co_return;
  // Copied out of the opener because create() adds to `tabs`, which may move the record `opener`
  // points to.
  std::string session_key = opener->session_key;
  std::string opener_id = opener->id;
  // No generation is passed: the popup was asked for by a tab's page, so a change of the dashboard
  // document does not cancel it.
  auto op16 = create(fmt::format("brannic-{}", base::uuid_v4()), std::move(*url), std::move(session_key),
                                 std::move(opener_id), std::nullopt);
  auto created = co_await std::move(op16);
  (void)created;
}

// Asks the view for its state before taking the lock, so the lock is not held during that wait.
base::Awaitable<void> NativeBrowserState::refresh(std::string label,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> refresh_counter,
                                                  std::uint64_t sequence) {
  if (!app_.webviews().exists(label)) co_return;
  auto op17 = native_browser_platform::navigation_state(app_, label);
  auto observed = co_await std::move(op17);
  if (!observed) co_return;
  // Checked on both sides of the lock: here to avoid waiting for nothing, and again below because
  // a newer change may arrive during the wait.
  if (refresh_counter->load() != sequence) co_return;
  auto guard = co_await lock_.lock();
  if (refresh_counter->load() != sequence) co_return;
  Tab* tab = host_.by_label(label);
  if (tab == nullptr) co_return;
  // Only the address is filtered. The title and history flags are taken over even when the address
  // shown is not accepted as the tab's.
  if (shown_address_fits(*tab, observed->address)) {
    if (tab->settled && observed->address != tab->url) tab->requested_url.reset();
    tab->url = observed->address;
  }
  tab->title = observed->title;
  tab->can_go_back = observed->can_go_back;
  tab->can_go_forward = observed->can_go_forward;
  host_.publish(app_);
}

base::Awaitable<void> NativeBrowserState::resize() {
  auto guard = co_await lock_.lock();
  // A layout error is dropped: there is no caller to report it to, and the next layout() pass
  // works everything out afresh.
  auto op18 = host_.layout(app_);
  (void)co_await std::move(op18);
}

base::Awaitable<void> NativeBrowserState::hide_tabs() {
  auto guard = co_await lock_.lock();
  // With no presentations left, layout() finds none for any tab and hides them all. The tabs stay
  // open and show again once they are presented.
  host_.presentations.clear();
  auto op20 = host_.layout(app_);
  (void)co_await std::move(op20);
}

base::Awaitable<void> NativeBrowserState::publish() {
  auto guard = co_await lock_.lock();
  host_.publish(app_);
}

}  // namespace native_browser

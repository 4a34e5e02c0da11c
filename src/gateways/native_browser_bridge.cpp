/*
 * Keeps the record of which dashboard document the main webview may use the native browser bridge
 * from, and builds the scripts that connect that document to native code. Selecting a URL grants
 * its origin, makes a fresh token and returns the bridge script; page load events carrying that
 * token then drive a coroutine that marks the document ready and releases the requests its page
 * has been holding. Selecting, clearing and each accepted load start advance a shared generation,
 * so work begun under an older number drops out. The mutex covers short reads and changes of this
 * record, while a separate task lock keeps the slower tab work in sequence.
 */
#include "gateways/native_browser_bridge.hpp"

#include <utility>

#include <app_framework/app.hpp>
#include <base/text.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "gateways/device_settings.hpp"
#include "gateways/documents.hpp"
#include "gateways/page_bridge.hpp"
#include "shell/window_chrome.hpp"

namespace native_browser_bridge {

namespace {

// Tokens, origins and paths reach a page only as JSON string literals, so no text of theirs can end the literal.
std::string js_string(std::string_view text) { return gateway_windows::json_text(std::string(text)); }

// Query and fragment do not make another document; an opaque origin is never the same as anything.
bool same_document(const base::Url& a, const base::Url& b) {
  if (!a.has_tuple_origin() || !b.has_tuple_origin()) return false;
  if (a.origin() != b.origin()) return false;
  return gateway_windows::document_base(a) == gateway_windows::document_base(b);
}

// Empty both for an unregistered webview and for an address that does not parse; callers treat
// either as no match.
std::optional<base::Url> current_url(const app_framework::WebViewRegistry& webviews, std::string_view webview) {
  auto info = webviews.find(webview);
  if (!info) return std::nullopt;
  auto url = base::Url::parse(info->url);
  if (!url) return std::nullopt;
  return std::move(*url);
}

// Body of the function that scoped_script wraps. Requests wait on the ready promise, so a page may
// post before its load finishes and nothing is invoked until the ready event. Device settings
// requests also run one after another through the queue, whose catch lets the next one go ahead
// after a failure. The first snapshot is accepted as it comes, later ones only with a higher
// revision: with revision 5 held, a reply of 4 or 5 returns the held snapshot and 6 replaces it.
constexpr std::string_view bridge_body = R"JS(
  const token = __TOKEN__;
  const ready = new Promise((resolve) => {
    window.addEventListener("tarnwick:native-browser-ready", () => resolve(), {once: true});
  });
  const internals = window.__ORMEL_DESKTOP_INTERNALS__;
  const invoke = async (command, args) => internals.invoke(command, args);
  const hidden = (value) => ({value, configurable: true, enumerable: false, writable: false});
  const browser = {
    postMessage(message) {
      return ready
        .then(() => invoke("native_browser_request", {message, token}))
        .catch((error) => ({ok: false, error: String(error)}));
    },
  };
  if (!window.webkit) window.webkit = {};
  if (!window.webkit.messageHandlers) window.webkit.messageHandlers = {};
  const handlers = window.webkit.messageHandlers;
  Object.defineProperty(window, "__TARNWICK_NATIVE_BROWSER_HANDLERS__", hidden(handlers));
  Object.defineProperty(handlers, "tarnwickBrowser", hidden(browser));
  Object.defineProperty(handlers, "tarnwickLink", hidden(browser));
  let accepted;
  let acceptedAny = false;
  const revisionOf = (snapshot) => (snapshot === null || snapshot === undefined ? undefined : snapshot.revision);
  const accept = (snapshot) => {
    if (acceptedAny && !(revisionOf(snapshot) > revisionOf(accepted))) return accepted;
    acceptedAny = true;
    accepted = snapshot;
    window.__TARNWICK_NATIVE_DEVICE_SETTINGS__ = snapshot;
    window.dispatchEvent(new CustomEvent("tarnwick:native-device-settings-changed", {detail: snapshot}));
    return snapshot;
  };
  Object.defineProperty(window, "__TARNWICK_ACCEPT_NATIVE_DEVICE_SETTINGS__", hidden(accept));
  let queue = Promise.resolve();
  const deviceSettings = {
    postMessage(message) {
      const request = queue
        .then(() => ready)
        .then(() => invoke("native_device_settings_request", {message, token}))
        .then((reply) => {
          const type = message === null || message === undefined ? undefined : message.type;
          if (type === "chrome-extension-setup" || type === "open") return reply;
          return accept(reply);
        });
      queue = request.catch(() => undefined);
      return request;
    },
  };
  Object.defineProperty(handlers, "tarnwickDeviceSettings", hidden(deviceSettings));
  const open = (panel) => deviceSettings.postMessage({type: "open", panel}).catch((error) => {
    window.dispatchEvent(new CustomEvent("tarnwick:gateway-notice", {
      detail: {message: "Desktop setup action failed: " + String(error)},
    }));
  });
  const setup = {
    get currentGateway() {
      const published = window.__TARNWICK_NATIVE_GATEWAYS__;
      if (!published || !Array.isArray(published.gateways)) return undefined;
      const entry = published.gateways.find((gateway) => gateway && gateway.id === published.currentId);
      if (!entry) return undefined;
      return {kind: entry.kind, name: entry.kind === "local" ? "This computer" : entry.name};
    },
    openAiSetup: () => open("ai-setup"),
    openGateways: () => open("gateways"),
    reviewPermissions: () => open("permissions"),
  };
  Object.defineProperty(window, "__TARNWICK_NATIVE_SETUP__", hidden(setup));
  Object.defineProperty(window, "__TARNWICK_NATIVE_BROWSER_TOKEN__", hidden(token));)JS";

// Null when the app manages no inline browser; the load follow-up then skips the tab work but
// still makes the document ready.
std::shared_ptr<InlineBrowser> inline_browser(const app_framework::App& app) {
  auto* found = app.try_state<std::shared_ptr<InlineBrowser>>();
  return found ? *found : nullptr;
}

base::Awaitable<void> page_load_followup(app_framework::App& app, std::shared_ptr<NativeBrowserBridgeState> bridge,
                                         std::string webview, PageLoadNote note, bool started) {
  // Held until the coroutine ends, across every co_await below, so the tab work of one load event
  // completes before that of the next begins.
  auto held = co_await bridge->task_lock().lock();
  // Tested only after the wait for the lock, because a selection, clear or newer load start may
  // have advanced the generation meanwhile.
  if (!bridge->still_current(note.counter)) co_return;
  auto browser = inline_browser(app);
  if (started) {
    // A starting load only hides the tabs; the reset is left to the finished load.
    if (browser) co_await browser->hide_tabs();
    co_return;
  }
  // Comes before finish_load, which drops the pending mark and lets the page's held requests
  // through; the other way round, a new request could have its work reset away.
  if (note.reset_pending && browser) co_await browser->reset();
  auto url = current_url(app.webviews(), webview);
  if (!url) co_return;
  // Checks the generation once more, since another document may have been selected while the reset
  // was awaited.
  auto ready = bridge->finish_load(note.counter, *url);
  if (!ready) co_return;
  (void)app.evaluate(webview, std::move(*ready));
  if (browser) co_await browser->publish();
  // Has to follow finish_load: publication_script gives nothing until the document is ready.
  native_device_settings::publish(app, bridge->app_version(), [&app](std::string_view payload) {
    return publication_script(app, payload, true);
  });
}

// Runs after the document has been dropped. It waits its turn behind any load follow-up holding
// the task lock, then looks at the state afresh.
base::Awaitable<void> clear_followup(app_framework::App& app) {
  auto bridge = managed(app);
  if (!bridge) co_return;
  auto held = co_await bridge->task_lock().lock();
  // A document selected meanwhile has its tabs closed at its own first finished load.
  if (bridge->has_document()) co_return;
  if (auto browser = inline_browser(app)) co_await browser->reset();
}

}  // namespace

// ---- scripts ----

std::string scoped_script(const base::Url& url, std::string_view script) {
  // Doubled braces are fmt escapes for single ones; the inserted script is an argument, so its own
  // braces need no escaping. An empty base admits the whole origin. A base of "/app" admits "/app"
  // and "/app/x" but not "/apple", because the prefix test includes the slash.
  return fmt::format(
      "(() => {{\n"
      "  if (window !== window.top || location.origin !== {}) return;\n"
      "  const base = {};\n"
      "  if (base && location.pathname !== base && !location.pathname.startsWith(base + \"/\")) return;\n"
      "  {}\n"
      "}})();",
      js_string(app_framework::web_origin(url)), js_string(gateway_windows::document_base(url)), script);
}

// The placeholder must stay in bridge_body, since the result of find is used unchecked and replace
// throws on npos. Only the first occurrence is replaced, quotes included, as js_string supplies
// them.
std::string bridge_template(std::string_view token) {
  std::string script(bridge_body);
  constexpr std::string_view placeholder = "__TOKEN__";
  script.replace(script.find(placeholder), placeholder.size(), js_string(token));
  return script;
}

// The token test stops a script meant for an earlier document from acting on a later one at the
// same origin and path. The payload goes in unquoted, so it must already be a JavaScript
// expression such as JSON text.
std::string browser_state_template(std::string_view token, std::string_view payload) {
  return fmt::format(
      "\n  if (window.__TARNWICK_NATIVE_BROWSER_TOKEN__ !== {}) return;"
      "\n  window.__TARNWICK_NATIVE_BROWSER__ = {};"
      "\n  window.dispatchEvent(new CustomEvent(\"tarnwick:native-browser-state\", "
      "{{detail: window.__TARNWICK_NATIVE_BROWSER__}}));",
      js_string(token), payload);
}

// Hands the payload to the page's accept function rather than assigning it, so a publication that
// arrives behind a newer reply is ignored by its revision.
std::string device_settings_template(std::string_view token, std::string_view payload) {
  return fmt::format(
      "\n  if (window.__TARNWICK_NATIVE_BROWSER_TOKEN__ !== {}) return;"
      "\n  window.__TARNWICK_ACCEPT_NATIVE_DEVICE_SETTINGS__({});",
      js_string(token), payload);
}

// The page listens for this event once; it resolves the promise that its held requests wait on.
std::string ready_script(const base::Url& url) {
  return scoped_script(url, "window.dispatchEvent(new Event(\"tarnwick:native-browser-ready\"));");
}

app_framework::RuntimeCapability capability_for(std::string_view origin) {
  app_framework::RuntimeCapability capability;
  capability.identifier = "native-browser-" + base::uuid_v4();
  capability.webview = std::string(main_webview);
  capability.local = false;
  capability.remote = {fmt::format("{}/*", origin)};
  capability.permissions = {"allow-native-browser-request", "allow-native-device-settings-request",
                            "allow-window-chrome-request", "allow-window-chrome-drag"};
  return capability;
}

// ---- the state ----

NativeBrowserBridgeState::NativeBrowserBridgeState(std::string app_version) : app_version_(std::move(app_version)) {}

std::expected<std::optional<std::string>, std::string> NativeBrowserBridgeState::select(app_framework::App& app,
                                                                                        const base::Url& url,
                                                                                        bool force) {
  return select(app.authority(), url, force);
}

// An empty optional means the same document is already selected and keeps its token, generation
// and readiness; force replaces it even so. An error leaves the previous document in place,
// because the grant is attempted before anything else changes.
std::expected<std::optional<std::string>, std::string> NativeBrowserBridgeState::select(
    app_framework::Authority& authority, const base::Url& url, bool force) {
  std::lock_guard lock(mutex_);
  if (!force && state_.document && same_document(state_.document->url, url)) return std::optional<std::string>{};

  std::string origin = app_framework::web_origin(url);
  // Each origin is granted once. Clearing the document leaves this set alone, so coming back to an
  // origin adds no second capability.
  if (!state_.granted_origins.contains(origin)) {
    if (auto added = authority.add_capability(capability_for(origin)); !added) {
      return std::unexpected(fmt::format("Could not enable the native browser: {}", added.error().message));
    }
    state_.granted_origins.insert(origin);
  }

  // From here, follow-ups noted under the old number stop: with 4 becoming 5, a waiting note of 4
  // fails still_current.
  ++state_.generation;
  DashboardDocument document{url, base::uuid_v4(), state_.generation, false};
  // Built before the document is moved into the state, as it reads the token from it.
  std::string script = scoped_script(url, bridge_template(document.token));
  script += '\n';
  script += window_chrome::initialization_script(url, true);
  state_.document = std::move(document);
  // Makes the document's first finished load reset the inline browser, so tabs of the previous
  // document do not carry over.
  state_.reset_pending = true;
  return std::optional<std::string>(std::move(script));
}

// The document goes at once, so authorize refuses its token before this returns; the tabs are
// reset later on the runtime. The task keeps a plain pointer, so the app must outlive it.
void NativeBrowserBridgeState::clear(app_framework::App& app) {
  clear_document();
  app.runtime().spawn([app = &app]() -> base::Awaitable<void> { co_await clear_followup(*app); });
}

// The generation advances even when no document was selected, which also cancels follow-ups of
// loads noted without one.
void NativeBrowserBridgeState::clear_document() {
  std::lock_guard lock(mutex_);
  ++state_.generation;
  state_.document.reset();
  state_.reset_pending = true;
}

std::optional<std::string> NativeBrowserBridgeState::document_token() const {
  std::lock_guard lock(mutex_);
  if (!state_.document) return std::nullopt;
  return state_.document->token;
}

std::optional<DashboardDocument> NativeBrowserBridgeState::authorize(const app_framework::App& app,
                                                                     std::string_view webview,
                                                                     std::string_view token) const {
  return authorize(app.webviews(), webview, token);
}

// A request passes only from the main webview, with the ready document's token, while the
// webview's address still matches the document's route. The address is looked up before the mutex
// is taken. The result is a copy, so the caller can keep its generation and test later whether the
// request is still current.
std::optional<DashboardDocument> NativeBrowserBridgeState::authorize(const app_framework::WebViewRegistry& webviews,
                                                                     std::string_view webview,
                                                                     std::string_view token) const {
  if (webview != main_webview) return std::nullopt;
  auto url = current_url(webviews, webview);
  if (!url) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto& document = state_.document;
  if (!document || !document->ready) return std::nullopt;
  if (document->token != token) return std::nullopt;
  if (!gateway_windows::matches_route(*url, document->url)) return std::nullopt;
  return document;
}

// The caller must hold mutex_; no lock is taken here.
bool NativeBrowserBridgeState::current_generation_locked(std::uint64_t generation) const {
  return state_.document && state_.document->ready && state_.document->generation == generation;
}

// For work that outlives its authorization: a reload changes the generation, and the address is
// read again in case the webview has moved elsewhere. The generation test comes first because it
// also proves that a document exists to compare with.
bool NativeBrowserBridgeState::request_is_current(const app_framework::WebViewRegistry& webviews,
                                                  std::uint64_t generation) const {
  auto url = current_url(webviews, main_webview);
  if (!url) return false;
  std::lock_guard lock(mutex_);
  return current_generation_locked(generation) && gateway_windows::matches_route(*url, state_.document->url);
}

// Asks about whichever document is selected now, with no token or generation from the caller.
bool NativeBrowserBridgeState::dashboard_is_current(const app_framework::WebViewRegistry& webviews,
                                                    std::string_view webview) const {
  if (webview != main_webview) return false;
  auto url = current_url(webviews, webview);
  if (!url) return false;
  std::lock_guard lock(mutex_);
  return state_.document && state_.document->ready && gateway_windows::matches_route(*url, state_.document->url);
}

// Leaves the webview's address out, so it needs no registry, unlike request_is_current.
bool NativeBrowserBridgeState::generation_is_current(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return current_generation_locked(generation);
}

// Token and address are read under one lock, so the script cannot pair the token of one document
// with the scope of another. Before readiness there is no script, and the caller has nothing to
// evaluate.
std::optional<std::string> NativeBrowserBridgeState::publication_script(std::string_view payload,
                                                                        bool device_settings) const {
  std::lock_guard lock(mutex_);
  const auto& document = state_.document;
  if (!document || !document->ready) return std::nullopt;
  std::string body = device_settings ? device_settings_template(document->token, payload)
                                     : browser_state_template(document->token, payload);
  return scoped_script(document->url, body);
}

// Events of other pages are dropped: with a document selected the token must be its own, and with
// none selected a page that still carries a token is a leftover. A start at generation 5 moves to
// 6 and the matching finish reports 6 unchanged, so both follow-ups pass still_current unless
// something newer happens.
std::optional<PageLoadNote> NativeBrowserBridgeState::note_page_load(bool started,
                                                                     const std::optional<std::string>& token) {
  std::lock_guard lock(mutex_);
  if (state_.document) {
    if (!token || *token != state_.document->token) return std::nullopt;
    if (started) {
      ++state_.generation;
      // The document takes the new number too, so requests authorized before a reload no longer
      // count as current.
      state_.document->generation = state_.generation;
      state_.document->ready = false;
    }
  } else {
    if (token) return std::nullopt;
    if (started) ++state_.generation;
  }
  return PageLoadNote{state_.generation, state_.reset_pending};
}

bool NativeBrowserBridgeState::still_current(std::uint64_t counter) const {
  std::lock_guard lock(mutex_);
  return state_.generation == counter;
}

// A stale counter changes nothing, so a pending reset stays for the later load. Otherwise the mark
// is dropped even without a matching document, because the caller has already done the reset by
// then.
std::optional<std::string> NativeBrowserBridgeState::finish_load(std::uint64_t counter, const base::Url& url) {
  std::lock_guard lock(mutex_);
  if (state_.generation != counter) return std::nullopt;
  state_.reset_pending = false;
  if (!state_.document) return std::nullopt;
  // A load that ended on another route leaves the document not ready, and its requests stay held.
  if (!gateway_windows::matches_route(url, state_.document->url)) return std::nullopt;
  state_.document->ready = true;
  return ready_script(state_.document->url);
}

bool NativeBrowserBridgeState::has_document() const {
  std::lock_guard lock(mutex_);
  return state_.document.has_value();
}

// ---- the application's bridge ----

std::shared_ptr<NativeBrowserBridgeState> managed(const app_framework::App& app) {
  // Returns a shared owner, so a coroutine keeps the state alive while it waits; null when the app
  // manages none, which the functions below answer with false, nothing or no action.
  auto* found = app.try_state<std::shared_ptr<NativeBrowserBridgeState>>();
  return found ? *found : nullptr;
}

std::optional<std::string> publication_script(const app_framework::App& app, std::string_view payload,
                                              bool device_settings) {
  auto bridge = managed(app);
  if (!bridge) return std::nullopt;
  return bridge->publication_script(payload, device_settings);
}

bool request_is_current(const app_framework::App& app, std::uint64_t generation) {
  auto bridge = managed(app);
  return bridge && bridge->request_is_current(app.webviews(), generation);
}

bool dashboard_is_current(const app_framework::App& app, std::string_view webview) {
  auto bridge = managed(app);
  return bridge && bridge->dashboard_is_current(app.webviews(), webview);
}

bool generation_is_current(const app_framework::App& app, std::uint64_t generation) {
  auto bridge = managed(app);
  return bridge && bridge->generation_is_current(generation);
}

void page_load(app_framework::App& app, std::string_view webview, bool started, std::optional<std::string> token) {
  auto bridge = managed(app);
  if (!bridge) return;
  // Noted before the coroutine is spawned, so the counter and the reset mark are those at the time
  // of the event, not of whenever the task gets to run.
  auto note = bridge->note_page_load(started, token);
  if (!note) return;
  if (started) window_chrome::loading(app, webview);
  // The webview label is copied into a string, because the view may not last until the task runs.
  app.runtime().spawn([app = &app, bridge = std::move(bridge), webview = std::string(webview), note = *note,
                       started]() -> base::Awaitable<void> {
    co_await page_load_followup(*app, bridge, webview, note, started);
  });
}

}  // namespace native_browser_bridge

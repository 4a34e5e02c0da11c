/*
 * Builds, swaps, navigates and closes the web views that show dashboards, and turns their load
 * events into router changes. A document is prepared in the router, built on about:blank and then
 * started, which attaches the load observer before requesting the address. A finished load leads
 * to finish_document, which issues a load id and tells the page it is ready; a failed one leads to
 * recover_document. Router state is read and changed in short lock scopes that end before calls
 * into the app, so later steps look the document up again by label and token.
 */
#include "gateways/dashboard_documents.hpp"

#include <chrono>
#include <memory>
#include <variant>

#include <app_framework/opener.hpp>
#include <base/text.hpp>
#include <fmt/core.h>

#include "gateways/gateway_windows.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "gateways/page_bridge.hpp"
#include "gateways/profiles.hpp"
#include "gateways/selection.hpp"
#include "shell/app_events.hpp"
#include "shell/desktop_state.hpp"
#include "shell/window_chrome.hpp"

namespace gateway_windows {

namespace {

using namespace std::chrono_literals;

// A page's request for a new window goes to the system browser when its address is one a browser may be given;
// the web view itself never opens one.
void open_in_browser(const std::string& text) {
    // An address that does not parse is dropped without a message. The opener is made on first use
    // and shared by later calls.
    auto url = base::Url::parse(text);
    if (!url) return;
    static const std::shared_ptr<app_framework::Opener> opener = app_framework::make_system_opener();
    desktop::app_events::open_external_browser(*opener, *url);
}

LoadPhase phase_of(NavigationEvent event) {
    switch (event) {
        case NavigationEvent::Started:
            return LoadPhase::Started;
        case NavigationEvent::Finished:
            return LoadPhase::Finished;
        case NavigationEvent::Failed:
            // Failed leaves the switch for the return below, which also gives a value outside the
            // enum a defined result.
            break;
    }
    return LoadPhase::Failed;
}

// Main thread, for every load event of a live document.
void on_load_event(app_framework::App& app, const std::string& label, const std::string& token,
                   const ReadyCallback& on_ready, NavigationEvent event, const std::string& url) {
    auto windows = windows_of(app);
    std::optional<DocumentEvent> outcome;
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return;
        std::optional<base::Url> address;
        // An address that does not parse is passed on as absent, so the router still learns of the
        // event.
        if (auto parsed = base::Url::parse(url)) address = std::move(*parsed);
        outcome = lock->native_document_event(label, token, phase_of(event), std::move(address));
    }
    // The router gives no outcome when nothing is to follow. A Started event has no follow-up here
    // either way; its effect is whatever the router recorded above.
    if (!outcome) return;
    if (event == NavigationEvent::Finished) {
        schedule_document_success(app, std::move(*outcome), on_ready);
    } else if (event == NavigationEvent::Failed) {
        schedule_document_failure(app, std::move(*outcome));
    }
}

// Main thread, for every navigation a dashboard web view attempts.
bool admit_navigation(app_framework::App& app, const std::string& label, const std::string& token,
                      const std::string& text) {
    auto url = base::Url::parse(text);
    if (!url) return false;
    auto windows = windows_of(app);
    // The answer is kept in a local so that the lock is free while the credentials are refreshed.
    bool native = false;
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return false;
        native = lock->native_document(label, token, *url);
    }
    if (native) {
        // The native-auth page must carry the connection's current credentials before it moves on.
        NativeControlBootstrap* connection = native_control(app);
        if (connection == nullptr) return false;
        if (!windows->refresh_primary_native_auth(app, *connection, connection->generation())) return false;
    }
    // The router is asked again under a new lock, because the route may have changed during the
    // refresh. That is why this decision, and not the earlier answer, settles whether the
    // navigation goes ahead.
    NavigationDecision decision;
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return false;
        decision = lock->admit_document_navigation(label, token, *url);
    }
    // Scheduled whether or not the navigation is admitted: the two parts of the decision are
    // independent.
    if (decision.refresh) schedule_selection(app, std::move(*decision.refresh));
    return decision.admit;
}

// Builds a dashboard web view on "about:blank" in `window`, as the page view that fills it.
std::expected<void, std::string> build_webview(app_framework::App& app, const std::string& window,
                                               const DocumentRegistration& registration, std::string script) {
    app_framework::WebViewOptions options;
    options.label = registration.label;
    options.url = DocumentRegistration::initial_url().href();
    options.placement = app_framework::PagePlacement{};
    options.storage = app_framework::EphemeralStorage{};
    options.bridge = true;
    options.user_scripts = {std::move(script)};
    // Has to follow the storage default above: configure replaces it with a folder when the
    // registration names one, and setting the default afterwards would lose the saved browser
    // data.
    registration.configure(options);
    options.on_new_window = [](const std::string& url) { open_in_browser(url); };
    // The registration is captured by value, since the callback outlives this call.
    options.on_page_load = [registration](const std::string&, const std::string& url, app_framework::PageLoadEvent event) {
        registration.page_load(url, event == app_framework::PageLoadEvent::Started);
    };
    if (auto created = app.create_webview(window, std::move(options)); !created) {
        return std::unexpected(std::string(open_failed_sentence));
    }
    return {};
}

// The Primary Gateway document just built in the window was given the route's script, which may be newer than the
// published one: that is the one whose credentials it holds.
void loaded_with(app_framework::App& app, std::string_view label, const Route& route) {
    auto windows = windows_of(app);
    auto lock = windows->lock();
    if (!lock.poisoned()) lock->primary_document_loaded(label, route.bootstrap);
}

}  // namespace

// Without registered services the result is an empty set, never a null, so callers test the single
// function they need before calling it.
const WindowServices& window_services(app_framework::App& app) {
    static const WindowServices none;
    auto* services = app.try_state<std::shared_ptr<WindowServices>>();
    return services == nullptr || *services == nullptr ? none : **services;
}

base::Url DocumentRegistration::initial_url() {
    static const base::Url blank = base::Url::parse("about:blank").value();
    return blank;
}

// Label and token are copied into the callback, which therefore keeps naming this document. Once
// the window holds another document, a late navigation arrives with the old token and the router
// can tell it apart.
void DocumentRegistration::configure(app_framework::WebViewOptions& options) const {
    options.on_navigation = [app = app, label = label, token = token](const std::string& url) {
        return admit_navigation(*app, label, token, url);
    };
    if (storage) options.storage = app_framework::FolderStorage{*storage};
}

void DocumentRegistration::page_load(std::string_view url, bool started) const {
    const DocumentRegistration& registration = *this;
    // The blank page a view is built on is no dashboard load, and finishes are handled by the
    // observer attached in start.
    if (!started || url == "about:blank") return;
    auto windows = windows_of(*registration.app);
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return;
        // The token check keeps a late event of a replaced document from touching its successor.
        // Once the load id is cleared, authorize refuses the page until finish_document issues a
        // new one.
        WindowRoute* route = lock->route(registration.label);
        if (route == nullptr || !route->document || route->document->token != registration.token ||
            route->document->load_state != LoadState::Live) {
            return;
        }
        // The page that was told it is ready is going away: its load id dies with it.
        route->document->load_id.reset();
    }
    window_chrome::loading(*registration.app, registration.label);
}

void DocumentRegistration::start(ReadyCallback on_ready) const {
    app_framework::App& app = *this->app;
    // One main-thread step: the observer is attached before the dashboard's address is requested, so its first
    // load is always seen. A loop that has ended takes the step with it.
    (void)app.post_main([&app, label = label, token = token, on_ready = std::move(on_ready)] {
        auto attached = observe_navigation_events(
            app, label, [&app, label, token, on_ready](NavigationEvent event, const std::string& url) {
                on_load_event(app, label, token, on_ready, event, url);
            });
        auto windows = windows_of(app);
        std::optional<base::Url> address;
        {
            auto lock = windows->lock();
            if (lock.poisoned()) return;
            // Only a Blank document with this token goes on, so a second start, or one whose
            // document has since been replaced, does nothing.
            WindowRoute* route = lock->route(label);
            if (route == nullptr || !route->document || route->document->token != token ||
                route->document->load_state != LoadState::Blank) {
                return;
            }
            // Without an observer the load could not be followed, so the address stays empty and
            // the step falls through to the failure below. The same happens when no address is
            // pending.
            if (attached) {
                route->document->load_state = LoadState::Live;
                address = std::exchange(route->document->pending_address, std::nullopt);
            }
        }
        // Success ends the step here; from now on the observer reports what becomes of the load.
        if (address && app.navigate(label, address->href())) return;
        std::optional<DocumentEvent> failed;
        {
            auto lock = windows->lock();
            if (lock.poisoned()) return;
            failed = lock->document_failed(label, token);
        }
        if (failed) schedule_document_failure(app, std::move(*failed));
    });
}

std::expected<std::string, std::string> replace_document(app_framework::App& app, std::string_view label,
                                                         std::string_view target, const Route& route) {
    // The main window's view is replaced through a registered service instead of being built here.
    if (label == main_label) return replace_dashboard_webview(app, target, route);
    if (!app.window_exists(label)) return cancelled();
    // The old view is closed before the new one is prepared, so an error in a later step leaves
    // the window without a dashboard view. The caller has to deal with that when it gets an error.
    if (auto retired = retire_document(app, label, replace_failed_sentence); !retired) {
        return std::unexpected(std::move(retired.error()));
    }
    if (auto granted = window_chrome::grant(app, label, route.url); !granted) {
        return std::unexpected(std::move(granted.error()));
    }
    auto windows = windows_of(app);
    auto registration = windows->prepare_document(app, label, target, route.url);
    if (!registration) return std::unexpected(std::move(registration.error()));
    // One user script in a fixed order: the route's bootstrap, then the window chrome, then the
    // registration's own script. A route without a bootstrap contributes an empty first line.
    std::string script = fmt::format("{}\n{}\n{}", route.bootstrap.value_or(""),
                                     window_chrome::initialization_script(route.url, false), registration->script);
    if (auto built = build_webview(app, std::string(label), *registration, std::move(script)); !built) {
        return std::unexpected(std::move(built.error()));
    }
    window_chrome::observe_history(app, label);
    // Nobody waits for this page, so the ready callback does nothing. start only posts its step;
    // success here means that the view was built, not that the dashboard has loaded.
    registration->start([](const std::string&) {});
    loaded_with(app, label, route);
    return std::string(label);
}

std::expected<std::string, std::string> replace_dashboard_webview(app_framework::App& app, std::string_view target,
                                                                  const Route& route) {
    const auto& replace = window_services(app).replace_dashboard_webview;
    if (!replace) return std::unexpected(std::string(main_replacement_missing_sentence));
    auto replaced = replace(app, route.url, route.bootstrap, std::string(target));
    // Recorded only for a replacement that succeeded and shows the Primary Gateway; for another
    // target the route's script says nothing about the primary credentials.
    if (replaced && target == primary_target) loaded_with(app, main_label, route);
    return replaced;
}

std::expected<void, std::string> retire_document(app_framework::App& app, std::string_view label,
                                                 std::string_view fallback_message) {
    // A view that does not exist counts as retired, so this can be called for a window that has
    // none yet.
    if (!app.webviews().exists(label)) return {};
    window_chrome::loading(app, label);
    if (!app.close_webview(label)) return std::unexpected(std::string(fallback_message));
    return {};
}

// The result has three meanings: false when the window has no document, true when the address was
// taken, and an error when the router or the web view refused. True does not mean loaded, as the
// address may only have been stored.
std::expected<bool, std::string> GatewayWindows::navigate_document(app_framework::App& app, std::string_view webview,
                                                                   const base::Url& address) {
    {
        auto lock = this->lock();
        if (lock.poisoned()) return cancelled();
        WindowRoute* route = lock->route(webview);
        if (route == nullptr || !route->document) return false;
        // While the document is Blank, the last address wins: with /a and then /b asked for before
        // start has run, only /b is requested.
        if (route->document->load_state == LoadState::Blank) {
            // Not live yet: the observer sends the web view there once it can see the load.
            route->document->pending_address = address;
            return true;
        }
    }
    // Called without the lock, because the view's navigation callback, admit_navigation, takes the
    // same lock.
    if (!app.navigate(webview, address.href())) return std::unexpected(std::string(navigate_failed_sentence));
    return true;
}

// Runs in a later main-thread step than the load event, so the document may be gone by now. A
// closing router or a replaced document is therefore a quiet success, not an error.
std::expected<void, std::string> finish_document(app_framework::App& app, const DocumentEvent& event,
                                                 const ReadyCallback& on_ready) {
    auto windows = windows_of(app);
    std::string target;
    std::optional<std::string> storage_id;
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        if (lock->closing) return {};
        const Document* document = lock->current_document(event);
        if (document == nullptr) return {};
        // Copied along with the storage id, because the profile look-up below runs without the
        // lock and the route may change meanwhile.
        target = lock->route(event.label)->target;
        storage_id = document->storage_id;
    }
    if (storage_id) {
        // The saved gateway was removed or its browser data replaced while the page loaded: this load may not
        // become ready with the old data.
        auto saved = app.state<std::shared_ptr<GatewayProfiles>>()->get(target);
        // Both a missing profile and a different storage id count: a page loaded with storage A
        // must not become ready once the profile names B.
        if (!saved || saved->browser_storage != storage_id) {
            std::optional<DocumentEvent> failed;
            {
                auto lock = windows->lock();
                if (lock.poisoned()) return cancelled();
                failed = lock->document_failed(event.label, event.token);
            }
            if (failed) schedule_document_failure(app, std::move(*failed));
            return {};
        }
    }
    // The address the view shows now is used, since it may have moved on after the event was
    // raised.
    auto info = app.webviews().find(event.label);
    if (!info) return cancelled();
    auto address = base::Url::parse(info->url);
    if (!address) return cancelled();

    SelectionMark mark;
    std::optional<std::string> notice;
    std::optional<Document> ready;
    std::uint64_t serial = 0;
    std::optional<Intent> catch_up;
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        if (lock->closing) return {};
        // Looked up and checked again because the lock was free during the profile and web view
        // look-ups. A page that has left its route's scope is dropped here without a load id.
        Document* current = lock->current_document(event);
        if (current == nullptr || current->load_state != LoadState::Live || !matches_route(*address, current->address)) {
            return {};
        }
        // Each finished load gets a new id, so authority granted to an earlier load no longer
        // matches in authorize.
        current->load_id = base::uuid_v4();
        mark = current->selection_mark.value_or(SelectionMark::plain());
        // Taken out of the route, so the notice goes into a single ready script and does not
        // appear again on the next load.
        notice = std::exchange(lock->route(event.label)->notice, std::nullopt);
        // A copy taken together with the selection serial, so the steps after the lock work on one
        // consistent view of the router.
        ready = *current;
        serial = lock->selection_serial;
        // The connection may have come up with its credentials while this page was still on its way in: the page
        // is ready as it is, and loaded once more for them.
        catch_up = lock->catch_up_primary(event, *address);
    }
    const Document& document = *ready;
    bool chosen = mark.chosen_with(serial);
    if (chosen) {
        std::optional<std::string> remembered;
        // A document without a storage id leaves this empty, so remember is called without a
        // gateway id rather than skipped.
        if (document.storage_id) remembered = target;
        windows->remember(app.runtime(), std::move(remembered), error_shown_in(app, event.label));
    }
    // Built only after the load id was stored in the router: the page can use the id as soon as
    // the script runs, and authorize must know it by then.
    std::string script = ready_script(windows->snapshot(event.label), document.load_id, notice);
    (void)app.evaluate(event.label, scoped_script(document, script));
    // Only an explicit choice that is still the chosen one brings the window forward; other pages
    // become ready without taking the focus.
    if (chosen && mark.kind == SelectionMark::Kind::Explicit) {
        auto window = info->window;
        (void)app.show(window);
        (void)app.focus(window);
    }
    if (on_ready) on_ready(event.label);
    windows->publish(app);
    // Scheduled after the page was told it is ready and the state was published, so the extra load
    // starts from a finished document.
    if (catch_up) schedule_selection(app, std::move(*catch_up));
    if (event.label == main_label) startup(app);
    return {};
}

// The work is posted so that it does not run inside the web view's own load callback. Its error is
// dropped, as no caller is left to receive it.
void schedule_document_success(app_framework::App& app, DocumentEvent event, ReadyCallback on_ready) {
    (void)app.post_main([&app, event = std::move(event), on_ready = std::move(on_ready)] {
        (void)finish_document(app, event, on_ready);
    });
}

namespace {

// Main thread: a failed document goes to its recovery page, or the main window's primary recovery.
std::expected<void, std::string> recover_document(app_framework::App& app, const DocumentEvent& event) {
    auto windows = windows_of(app);
    std::optional<RecoveryStart> recovery;
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        // An empty result means there is nothing to recover for this event, and the step ends
        // quietly.
        recovery = lock->begin_document_recovery(event);
    }
    if (!recovery) return {};
    if (app.webviews().exists(event.label)) window_chrome::loading(app, event.label);
    const WindowServices& services = window_services(app);
    const Intent& intent = recovery->intent;
    // A failure of the recovery itself is not reported: its notice would wait in the failed window and greet the
    // next document with a sentence about a load long past. The window stays as the recovery left it.
    if (intent.target != primary_target) {
        // A saved gateway has its own recovery page. The window comes forward afterwards only if
        // the failed load was the latest explicit choice and the window still exists.
        auto opened = open_profile_recovery(app, intent, load_failed_sentence);
        if (!opened) return opened;
        if (recovery->latest_explicit && app.window_exists(intent.label)) {
            (void)app.show(intent.label);
            (void)app.focus(intent.label);
        }
        return {};
    }
    // The tunnel is committed as none for this window before primary recovery starts, and an error
    // here stops the recovery.
    if (auto committed = windows->commit_tunnel(app.runtime(), intent.label, nullptr); !committed) {
        return committed;
    }
    // Starts out as success, so an application without a primary recovery service is not reported
    // as a failed recovery.
    std::expected<void, std::string> recovered;
    if (services.recover_primary_navigation) {
        recovered = services.recover_primary_navigation(app, intent.label, load_failed_sentence,
                                                        recovery->latest_explicit);
    }
    {
        // The intent is cancelled whether or not the recovery succeeded, so it cannot stay current
        // after this attempt.
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        lock->cancel_intent(intent);
    }
    return recovered;
}

}  // namespace

void schedule_document_failure(app_framework::App& app, DocumentEvent event) {
    (void)app.post_main([&app, event = std::move(event)] { (void)recover_document(app, event); });
}

// Clears what the window's route holds, in one lock scope, without closing the web view. The
// generation goes up by one, say from 4 to 5, so work begun under 4 can be recognised as old.
// Calling it for a window without a route is harmless.
void GatewayWindows::suspend_document(app_framework::App& app, std::string_view label) {
    {
        auto lock = this->lock();
        if (!lock.poisoned()) {
            if (label == main_label) lock->explicit_selection();
            if (WindowRoute* route = lock->route(label)) {
                route->generation += 1;
                route->pending.reset();
                route->document.reset();
                route->recovery_mark.reset();
                route->notice.reset();
            }
        }
    }
    // The browser bridge is cleared for the main window alone, after the lock is released and even
    // if the router was poisoned.
    if (label != main_label) return;
    if (auto* bridge = app.try_state<std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState>>(); bridge != nullptr && *bridge) {
        (*bridge)->clear(app);
    }
}

void local_page_load(app_framework::App& app, std::string_view webview, std::string_view url, bool started) {
    auto windows = windows_of(app);
    {
        auto lock = windows->lock();
        if (!lock.poisoned()) {
            const WindowRoute* route = lock->route(webview);
            // A window with a dashboard document gets its load events through the observer, so
            // this path must not treat them as a local page.
            if (route != nullptr && route->document) return;
        }
    }
    if (webview != main_label) return;
    auto address = base::Url::parse(url);
    const auto* desktop = app.try_state<desktop::DesktopState>();
    if (!address || desktop == nullptr || !desktop->main_window_has_local_url(*address)) return;
    // Tested before the general local page handling, because the settings page must neither cancel
    // a selection nor run startup; the router just notes its start or finish.
    if (desktop->main_window_has_connection_settings_url(*address)) {
        auto lock = windows->lock();
        if (!lock.poisoned()) lock->settings_page_load(started);
        return;
    }
    // A local page that begins to load takes the main window over: its initial document is retired
    // and the running selection cancelled. Startup waits for the finish.
    if (started) {
        auto lock = windows->lock();
        if (!lock.poisoned()) {
            lock->retire_initial_document(main_label);
            lock->cancel();
        }
        return;
    }
    std::optional<std::string> notice;
    {
        auto lock = windows->lock();
        if (!lock.poisoned()) {
            // Copied, not taken: unlike in finish_document, the notice stays in the route after it
            // is shown.
            if (const WindowRoute* route = lock->route(main_label)) notice = route->notice;
        }
    }
    if (notice) show_error(app, main_label, *notice);
    startup(app);
}

// The bare replacement: it forwards to the registered service and leaves the router alone, and a
// missing service is an error rather than a silent success.
std::expected<std::string, std::string> replace_main_document(app_framework::App& app, const base::Url& url,
                                                               std::optional<std::string> script,
                                                               std::string_view target) {
    const auto& replace = window_services(app).replace_main_webview;
    if (!replace) return std::unexpected(std::string(main_replacement_missing_sentence));
    return replace(app, url, std::move(script), std::string(target));
}

app_framework::WebViewResult<void> observe_navigation_events(app_framework::App& app, std::string_view webview,
                                                             std::function<void(NavigationEvent, const std::string& url)> callback) {
    // A finish after a failure of the same load is not a success, whatever the failure was.
    auto failed_since_start = std::make_shared<bool>(false);
    return app.webviews_host().observe_loads(
        webview, [failed_since_start, callback = std::move(callback)](const std::string&,
                                                                      const app_framework::LoadEvent& event) {
            // A start clears the flag, so each load is judged on its own. The sequence started,
            // failed, finished reports Started and Failed but no Finished; a new start after it is
            // reported normally.
            if (const auto* started = std::get_if<app_framework::LoadStarted>(&event)) {
                *failed_since_start = false;
                callback(NavigationEvent::Started, started->uri);
            } else if (const auto* redirected = std::get_if<app_framework::LoadRedirected>(&event)) {
                // A redirect is reported as another Started with the new address, so the router
                // sees where the load is heading.
                if (!*failed_since_start) callback(NavigationEvent::Started, redirected->uri);
            } else if (const auto* finished = std::get_if<app_framework::LoadFinished>(&event)) {
                if (!*failed_since_start) callback(NavigationEvent::Finished, finished->uri);
            } else if (const auto* failure = std::get_if<app_framework::LoadFailed>(&event)) {
                *failed_since_start = true;
                // A cancelled request and a load interrupted by a policy change are not reported
                // as failures, so they do not open a recovery page. The flag is set for them all
                // the same, which also keeps a finish that follows from counting as success.
                bool cancelled_request = failure->domain == "WebKitNetworkError" && failure->code == 302;
                bool policy_change = failure->domain == "WebKitPolicyError" && failure->code == 102;
                if (!cancelled_request && !policy_change) callback(NavigationEvent::Failed, failure->uri);
            }
        });
}

}  // namespace gateway_windows

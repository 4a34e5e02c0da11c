/*
 * Carries a gateway choice for a window from intent to shown document. select_intent runs prepare
 * on a blocking thread to work out a route and perhaps a tunnel, then runs install on the main
 * thread, which replaces the document and commits the tunnel. The router lock taken through
 * GatewayWindows guards the shared state. It is released around slow work, so each stage asks
 * again whether the intent is still current. A failed choice goes through fail_selection and
 * cancel_intent, and reconcile_primary brings a primary window up to the latest primary
 * generation. At start-up, bootstrap_admitted must set the phase to Ready before startup can
 * reserve the main window and restore the remembered gateway.
 */
#include "gateways/selection.hpp"

#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "gateways/authorization.hpp"
#include "gateways/dashboard_documents.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "gateways/page_bridge.hpp"
#include "gateways/profiles.hpp"
#include "gateways/window_services.hpp"
#include "remote/remote_gateway.hpp"
#include "shell/desktop_state.hpp"
#include "shell/native_auth.hpp"

namespace gateway_windows {

namespace {

std::shared_ptr<GatewayProfiles> profiles_of(app_framework::App& app) {
    return app.state<std::shared_ptr<GatewayProfiles>>();
}

// The saved gateway's request, its tunnel when it goes over SSH, its dashboard and the page script.
std::expected<Prepared, std::string> prepare_saved(app_framework::App& app, GatewayWindows& windows,
                                                   const Intent& intent) {
    // The revision read here travels out in Prepared, so install can tell whether the profile was
    // edited or removed while the tunnel was starting.
    auto saved = profiles_of(app)->get(intent.target);
    if (!saved) return std::unexpected(std::move(saved.error()));
    const remote_gateway::RemoteGatewayRequest& request = saved->request;
    if (auto valid = remote_gateway::validate_request(request); !valid) return std::unexpected(valid.error());

    remote_gateway::OwnedTunnel tunnel;
    std::optional<base::Url> gateway;
    if (request.transport == "ssh") {
        // Lets the tunnel start ask whether its selection still counts. A poisoned lock answers
        // yes, as if a newer choice had been made. Both captures are references, so the callback
        // must not be kept beyond this call.
        auto superseded = [&windows, &intent] {
            auto lock = windows.lock();
            return lock.poisoned() || !lock->current(intent);
        };
        const auto& start = window_services(app).start_tunnel;
        if (!start) return std::unexpected(std::string("SSH tunnels are not available in this build."));
        auto started = start(request, superseded);
        if (!started) return std::unexpected(std::move(started.error()));
        tunnel = std::move(*started);
        auto local = base::Url::parse(fmt::format("ws://127.0.0.1:{}", tunnel->local_port()));
        if (local) gateway = std::move(*local);
        if (!gateway) return std::unexpected(std::string("The SSH tunnel gave no usable Gateway address."));
    } else {
        // A missing URL gets the sentence asking for one; a URL that is present but cannot be
        // normalized is reported with the normalizer's own error.
        auto text = remote_gateway::normalize_optional(request.url);
        if (!text) return std::unexpected(std::string(enter_url_sentence));
        auto normalized = remote_gateway::normalize_gateway_url(*text);
        if (!normalized) return std::unexpected(std::move(normalized.error()));
        gateway = std::move(*normalized);
    }
    auto dashboard = remote_gateway::dashboard_url(*gateway);
    if (!dashboard) return std::unexpected(std::move(dashboard.error()));
    auto script = desktop::native_auth_initialization_script(*dashboard, gateway->href(), request, false);
    if (!script) return std::unexpected(std::move(script.error()));
    // A saved gateway carries a revision and no primary generation, so install runs the revision
    // check and skips the generation check. For the primary gateway it is the other way round.
    return Prepared{.primary_generation = std::nullopt,
                    .route = Route{.url = std::move(*dashboard), .bootstrap = std::move(*script)},
                    .revision = saved->revision,
                    .tunnel = std::move(tunnel)};
}

// Hands the prepared tunnel from the preparation to the window; whatever the installation does not take is retired.
struct TunnelSlot {
    // Guards tunnel, which both the main-thread installation and the coroutine waiting for it move
    // from. The slot is held through a shared_ptr, so it lasts as long as either side needs it.
    std::mutex mutex;
    remote_gateway::OwnedTunnel tunnel;
};

// Main thread: installs a prepared intent's document in its window.
std::expected<void, std::string> install(app_framework::App& app, Prepared& prepared, const Intent& intent,
                                         TunnelSlot& slot) {
    auto windows = windows_of(app);
    {
        // The intent was current when preparation began, but a newer choice may have come in
        // since, so it is asked again here before anything in the window changes.
        auto lock = windows->lock();
        if (lock.poisoned() || !lock->current(intent)) return cancelled();
        // If the route was prepared under generation 4 and the primary has since moved to
        // generation 5, the prepared route is stale and the selection ends as cancelled.
        if (prepared.primary_generation && *prepared.primary_generation != lock->primary_generation) {
            return cancelled();
        }
    }
    if (!source_current(app.webviews(), *windows, intent)) return cancelled();
    if (prepared.revision) {
        // An edit or removal while the selection prepared leaves its document to the newer choice.
        auto saved = profiles_of(app)->get(intent.target);
        if (!saved || saved->revision != *prepared.revision) return cancelled();
    }
    if (!app.window_exists(intent.label)) return cancelled();
    Route route = prepared.route;
    // For the primary, the route made on the worker thread is dropped and built again from the
    // present state, so the document gets the current URL and script. Saved and discovered
    // gateways use the prepared route as it is.
    if (intent.target == primary_target) {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        auto fresh = lock->primary_route(native_control(app));
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        route = std::move(*fresh);
    }
    // An intent that wants a particular page kept is good only while that page belongs to the
    // route. Otherwise it is cancelled here, with the old document still in place.
    if (intent.address && !matches_route(*intent.address, route.url)) return cancelled();
    // The currency, revision and address checks stand before this call, so a stale selection
    // returns without touching the document. A failure after this point leaves the window with its
    // document already replaced.
    auto webview = replace_document(app, intent.label, intent.target, route);
    if (!webview) return std::unexpected(std::move(webview.error()));
    // The document is first created for the route, with its script, and only then sent to the
    // address the intent asked to keep.
    if (intent.address) {
        auto navigated = windows->navigate_document(app, *webview, *intent.address);
        if (!navigated) return std::unexpected(std::move(navigated.error()));
    }
    {
        // Primary and discovered gateways arrive with an empty slot and still commit, so the
        // window's tunnel is settled along with its new document. The slot stays locked while the
        // tunnel is moved out.
        std::lock_guard guard(slot.mutex);
        auto committed = windows->commit_tunnel(app.runtime(), intent.label, std::move(slot.tunnel));
        if (!committed) return std::unexpected(std::move(committed.error()));
    }
    windows->publish(app);
    return {};
}

bool shows_local_page(app_framework::App& app, const base::Url& url) {
    const auto* desktop = app.try_state<desktop::DesktopState>();
    return desktop != nullptr && desktop->main_window_has_local_url(url);
}

// Callers ask this next to shows_local_page because the two lead to different actions: a local
// page may be replaced by a gateway, while the connection settings count as the user's own choice
// and are left alone.
bool shows_connection_settings(app_framework::App& app, const base::Url& url) {
    const auto* desktop = app.try_state<desktop::DesktopState>();
    return desktop != nullptr && desktop->main_window_has_connection_settings_url(url);
}


}  // namespace

std::shared_ptr<GatewayWindows> windows_of(app_framework::App& app) {
    return app.state<std::shared_ptr<GatewayWindows>>();
}

// Answers null both when no connection is registered and when the registered pointer is empty. The
// result is borrowed from the shared_ptr in the app state, so the caller must not delete it.
NativeControlBootstrap* native_control(app_framework::App& app) {
    auto* connection = app.try_state<std::shared_ptr<NativeControlBootstrap>>();
    return connection == nullptr ? nullptr : connection->get();
}

// Does nothing until both the windows and the connection are registered. The generation is handed
// on to with_bootstrap, and an error from the refresh is dropped here.
void connection_state_recorded(app_framework::App& app, std::uint64_t generation) {
    auto* windows = app.try_state<std::shared_ptr<GatewayWindows>>();
    NativeControlBootstrap* connection = native_control(app);
    if (windows == nullptr || *windows == nullptr || connection == nullptr) return;
    (void)(*windows)->refresh_primary_native_auth(app, *connection, generation);
}

// Picks the source of the route by target: the primary first, then the discovered gateways, and
// last the saved profiles. An id that is neither primary nor discovered therefore ends in the
// profile lookup, whose error is returned if it fails.
std::expected<Prepared, std::string> prepare(app_framework::App& app, const Intent& intent) {
    auto windows = windows_of(app);
    {
        auto lock = windows->lock();
        if (lock.poisoned() || !lock->current(intent)) return cancelled();
        if (intent.target == primary_target) {
            auto route = lock->primary_route(native_control(app));
            if (!route) return std::unexpected(std::move(route.error()));
            // The generation is copied under the same lock that produced the route, so the two
            // belong together when install compares generations later.
            return Prepared{.primary_generation = lock->primary_generation,
                            .route = std::move(*route),
                            .revision = std::nullopt,
                            .tunnel = nullptr};
        }
        // Entries come from open_discovered and win over a saved profile with the same id. They
        // carry only a dashboard URL, with no page script, no revision and no tunnel.
        if (auto found = lock->discovered.find(intent.target); found != lock->discovered.end()) {
            return Prepared{.primary_generation = std::nullopt,
                            .route = Route{.url = found->second.dashboard, .bootstrap = std::nullopt},
                            .revision = std::nullopt,
                            .tunnel = nullptr};
        }
    }
    // The registry and the tunnel can take long: never under the router lock.
    return prepare_saved(app, *windows, intent);
}

// Must be called without the router lock, since the steps it waits for take that lock themselves.
// The intent is taken by value so that it lives in the coroutine frame across every suspension.
base::Awaitable<std::expected<void, std::string>> select_intent(app_framework::App& app, Intent intent) {
    auto windows = windows_of(app);
    // Stays in the coroutine frame until the end, so it spans preparation, installation, tunnel
    // clean-up and the failure report.
    auto work = WindowWork::begin(windows);
    if (!work) co_return std::unexpected(std::move(work.error()));

    auto preparation = [&app, intent] { return prepare(app, intent); };
    auto preparing = app.runtime().spawn_blocking(std::move(preparation));
    auto job = co_await std::move(preparing);
    std::optional<std::string> failure;
    // Two layers can fail. An empty job means the blocking task itself gave no result and gets a
    // fixed sentence; otherwise the error is the one prepare returned.
    if (!job) {
        failure = std::string(prepare_failed_sentence);
    } else if (!*job) {
        failure = std::move(job->error());
    }
    if (failure) {
        auto reporting = fail_selection(app, intent, *failure);
        co_await std::move(reporting);
        co_return std::unexpected(std::move(*failure));
    }

    Prepared prepared = std::move(**job);
    auto slot = std::make_shared<TunnelSlot>();
    // The tunnel leaves prepared before prepared moves into the closure. If the closure is
    // cancelled early or never runs, the tunnel can still be reached through the slot.
    slot->tunnel = std::move(prepared.tunnel);
    auto installation = [&app, prepared = std::move(prepared), intent,
                         slot]() mutable -> std::expected<void, std::string> {
        return install(app, prepared, intent, *slot);
    };
    auto installing = on_main(app, std::move(installation));
    std::expected<void, std::string> installed = co_await std::move(installing);

    // When install returns before commit_tunnel, for example because a newer choice came in, the
    // tunnel is still in the slot and is taken out here. The mutex is released before it is
    // retired.
    remote_gateway::OwnedTunnel left;
    {
        std::lock_guard guard(slot->mutex);
        left = std::move(slot->tunnel);
    }
    if (left) retire_tunnel(windows, app.runtime(), std::move(left));

    if (!installed) {
        auto reporting = fail_selection(app, intent, installed.error());
        co_await std::move(reporting);
        co_return installed;
    }
    co_return std::expected<void, std::string>{};
}

// Reports on the main thread and only for an intent that is still current. Once a newer selection
// has taken over the window, the old failure changes nothing and is not an error.
base::Awaitable<void> fail_selection(app_framework::App& app, Intent intent, std::string message) {
    auto step = [&app, intent, message]() -> std::expected<void, std::string> {
        auto windows = windows_of(app);
        {
            auto lock = windows->lock();
            if (lock.poisoned()) return cancelled();
            if (!lock->current(intent)) return {};
            WindowRoute* route = lock->route(intent.label);
            if (route == nullptr) return cancelled();
            // A window on its recovery page shows the message there as a notice. Other windows get
            // nothing from this step; their message comes from the caller holding the error.
            if (route->recovery_mark) {
                route->notice = message;
                // The notice is written under the lock and the lock is dropped before publishing.
                // The route pointer is valid only under the lock, so it must not be used after
                // this line.
                lock.unlock();
                publish_recovery(app, intent.label);
            }
        }
        // The failed intent is withdrawn, not left pending: a pending intent of the same target counts as a
        // selection under way, so the user's retry of that target would start nothing.
        cancel_intent(app, intent);
        return {};
    };
    auto pending = on_main(app, std::move(step));
    (void)co_await std::move(pending);
}

// Starts the selection and returns at once. The caller learns nothing of the outcome; an error
// goes to the window through show_error.
void schedule_selection(app_framework::App& app, Intent intent) {
    app.runtime().spawn([&app, intent = std::move(intent)]() -> base::Awaitable<void> {
        std::string label = intent.label;
        auto selecting = select_intent(app, intent);
        auto selected = co_await std::move(selecting);
        if (!selected) show_error(app, label, selected.error());
    });
}

// Takes the router lock twice and releases it in between, so callers must not hold it.
void cancel_intent(app_framework::App& app, const Intent& intent) {
    auto windows = windows_of(app);
    {
        auto lock = windows->lock();
        if (!lock.poisoned()) lock->cancel_intent(intent);
    }
    // Has to follow the withdrawal above: reconcile_primary leaves a window alone while its route
    // has a pending intent.
    schedule_primary_refresh(app, intent.label);
    std::optional<DocumentEvent> event;
    {
        auto lock = windows->lock();
        if (!lock.poisoned()) {
            const WindowRoute* route = lock->route(intent.label);
            if (route != nullptr && route->document && route->document->load_state == LoadState::Failed) {
                // The event is built under the lock with the token of the document that failed,
                // then sent after the lock is gone. The token ties the event to that document and
                // not to a later one in the same window.
                event = lock->document_event(intent.label, route->document->token);
            }
        }
    }
    // A failed saved-gateway document still reaches its recovery page once its selection is gone.
    if (event) schedule_document_failure(app, std::move(*event));
}

void GatewayWindows::cancel_pending(app_framework::App& app, std::string_view label) {
    {
        auto lock = this->lock();
        if (!lock.poisoned()) {
            // For the main window, dropping the selection also counts as an explicit choice, the
            // same mark reserve_main sets when the user is already at the connection settings.
            if (label == main_label) lock->explicit_selection();
            lock->drop_selection(label);
        }
    }
    schedule_primary_refresh(app, std::string(label));
}

// Publishes a new primary URL to the router, then starts the refreshes this calls for. It does not
// replace the main document itself; main_idle tells PrimarySelection::install whether it may.
std::expected<PrimarySelection, std::string> GatewayWindows::primary_selected(app_framework::App& app,
                                                                              const base::Url& url,
                                                                              std::optional<std::string> bootstrap,
                                                                              bool native) {
    PrimaryPublication publication;
    {
        auto lock = this->lock();
        if (lock.poisoned()) return cancelled();
        NativeControlBootstrap* connection = native_control(app);
        bool credentials = false;
        if (native && connection != nullptr) {
            std::optional<std::string> computed;
            bool up = false;
            // Runs while the router lock is held, as it does in refresh_primary_native_auth, so
            // the callback must not take that lock again. Its arguments are copied out because
            // they are references lent for the call.
            auto done = connection->with_bootstrap(
                connection->generation(),
                [&url, &computed, &up](const base::Url& dashboard, const std::string& script, bool built_up)
                    -> std::expected<void, std::string> {
                    // A connection built for another dashboard must not lend its script to this
                    // URL. Refusing leaves computed empty, so the caller's bootstrap stays and
                    // credentials stays false.
                    if (dashboard.href() != url.href()) return cancelled();
                    computed = script;
                    up = built_up;
                    return {};
                });
            // Without a fresh script the route still goes out, with what the caller had (no credentials of the
            // connection).
            if (done && computed) {
                bootstrap = std::move(computed);
                credentials = up;
            }
        }
        publication = lock->publish_primary(url, bootstrap, native, false, credentials);
    }
    // The refreshes are started once the lock is released, because each one takes it again.
    for (auto& intent : publication.refreshes) schedule_selection(app, std::move(intent));
    publish(app);
    return PrimarySelection{.bootstrap = std::move(bootstrap), .main_idle = publication.main_idle};
}

std::expected<bool, std::string> PrimarySelection::install(app_framework::App& app, const base::Url& url,
                                                           const MainHandOff& hand_off) const {
    // False means that the main window was busy and nothing was installed, while the publication
    // made earlier still stands. True means the document was replaced; an error means the attempt
    // failed.
    if (!main_idle) return false;
    auto* bridge = app.try_state<std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState>>();
    if (bridge == nullptr) return std::unexpected(std::string(native_browser_unprepared_sentence));
    auto selected = (*bridge)->select(app, url, true);
    if (!selected) return std::unexpected(std::move(selected.error()));
    // The bridge can fail outright or succeed without giving a script. Both end here, before the
    // main document is touched.
    if (!*selected) return std::unexpected(std::string(native_browser_unprepared_sentence));
    // The page bootstrap runs before the bridge script. The newline keeps a line comment at the
    // end of the first from swallowing the start of the second; with no bootstrap the text just
    // begins with an empty line.
    std::string script = fmt::format("{}\n{}", bootstrap.value_or(""), **selected);
    auto replaced = replace_main_document(app, url, std::move(script), primary_target);
    if (replaced) {
        auto windows = windows_of(app);
        auto lock = windows->lock();
        // Records the bootstrap alone, without the bridge script that was joined to it for
        // loading.
        if (!lock.poisoned()) lock->primary_document_loaded(main_label, bootstrap);
        return true;
    }

    // The replacement failed, so the hand-off is abandoned and the bridge selection cleared before
    // a local page is shown. Both hand-off callbacks are optional.
    if (hand_off.abandon) hand_off.abandon();
    (*bridge)->clear(app);
    if (hand_off.show_local_page) {
        // The failure itself is what the user is told; the settings page is where they can act on it.
        (void)hand_off.show_local_page(
            desktop::local_page_url(hand_off.local_page, desktop::local_mode::connection_settings));
    }
    return std::unexpected(std::string(remote_dashboard_failed_sentence));
}

std::expected<void, std::string> GatewayWindows::refresh_primary_native_auth(app_framework::App& app,
                                                                             NativeControlBootstrap& connection,
                                                                             std::uint64_t generation) {
    std::vector<Intent> refreshes;
    {
        auto lock = this->lock();
        if (lock.poisoned()) return cancelled();
        // A refresh keeps each page where the user is.
        for (auto& [label, route] : lock->windows) {
            // Windows without a document have no page to keep. This pass comes before
            // renew_primary_script, so the current addresses are recorded by the time the refresh
            // intents are made; an address that cannot be read leaves the earlier one standing.
            if (!route.document) continue;
            if (auto address = current_address(app.webviews(), label)) route.document->loaded_address = std::move(*address);
        }
        auto done = connection.with_bootstrap(
            generation, [&lock, &refreshes](const base::Url& dashboard, const std::string& script,
                                            bool up) -> std::expected<void, std::string> {
                // The script may be renewed only while the primary is still the native one at the
                // same dashboard URL. If the primary has moved elsewhere, the refresh ends as
                // cancelled and no page is touched.
                if (lock->primary_native != true || !lock->primary || lock->primary->url.href() != dashboard.href()) {
                    return cancelled();
                }
                refreshes = lock->renew_primary_script(dashboard, script, up);
                return {};
            });
        if (!done) return std::unexpected(std::move(done.error()));
    }
    for (auto& intent : refreshes) schedule_selection(app, std::move(intent));
    publish(app);
    return {};
}

// Moves the work to the main thread, where documents are replaced, and returns at once. By the
// time it runs the window may have changed, so reconcile_primary decides from the state it finds
// then.
void schedule_primary_refresh(app_framework::App& app, std::string label) {
    (void)app.post_main([&app, label = std::move(label)] {
        if (auto reconciled = reconcile_primary(app, label); !reconciled) show_error(app, label, reconciled.error());
    });
}

// Reloads a window that belongs to the primary but was built for an older generation, for example
// a window at 3 while the primary is at 4. Most mismatches are not errors: a closing app, another
// target, a recovery page, a pending selection or an equal generation returns success with nothing
// done.
std::expected<void, std::string> reconcile_primary(app_framework::App& app, std::string_view label) {
    auto windows = windows_of(app);
    std::optional<Route> found;
    std::optional<base::Url> old_target;
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        if (lock->closing || !lock->primary) return {};
        const WindowRoute* route = lock->route(label);
        if (route == nullptr || route->target != primary_target || route->recovery_mark || route->pending ||
            route->primary_generation == lock->primary_generation) {
            return {};
        }
        auto primary = lock->primary_route(native_control(app));
        if (!primary) return std::unexpected(std::move(primary.error()));
        found = std::move(*primary);
        if (route->document) old_target = route->document->address;
    }
    const Route& fresh = *found;
    auto current = current_address(app.webviews(), label);
    if (!current) return {};
    std::optional<base::Url> reopen;
    if (old_target) {
        // A page that left the primary route (another origin, say) is the user's business.
        if (!matches_route(*current, *old_target)) return {};
        // The user's page is reopened only when the dashboard URL is unchanged. If the primary
        // moved to another URL, reopen stays empty and the window starts at the new dashboard.
        if (old_target->href() == fresh.url.href() && matches_route(*current, fresh.url)) reopen = *current;
    } else if (label != main_label || !shows_local_page(app, *current) || shows_connection_settings(app, *current)) {
        // Without an earlier document, just one case goes on: the main window showing a local page
        // other than the connection settings. Anything else is left as it is.
        return {};
    }
    auto webview = replace_document(app, label, primary_target, fresh);
    if (!webview) return std::unexpected(std::move(webview.error()));
    if (reopen) {
        auto navigated = windows->navigate_document(app, *webview, *reopen);
        if (!navigated) return std::unexpected(std::move(navigated.error()));
    }
    // The primary route needs no tunnel, so none is committed in place of whatever the window had
    // from an earlier gateway.
    return windows->commit_tunnel(app.runtime(), label, nullptr);
}

// Moves the phase from Waiting to Ready and leaves any other phase untouched. startup is called
// either way, and the phase check in reserve_main decides whether it does anything.
void bootstrap_admitted(app_framework::App& app) {
    auto windows = windows_of(app);
    {
        auto lock = windows->lock();
        if (!lock.poisoned() && lock->initial.phase == InitialSelection::Phase::Waiting) {
            lock->initial.phase = InitialSelection::Phase::Ready;
        }
    }
    startup(app);
}

// Brings the main window back from the connection settings to the gateway it had selected. When
// that is the primary there is nothing to restore here, and it returns success without starting a
// selection.
std::expected<void, std::string> restore_selected_main(app_framework::App& app) {
    auto current = current_address(app.webviews(), main_label);
    if (!current) return cancelled();
    if (!shows_connection_settings(app, *current)) {
        return std::unexpected(std::string(settings_document_changed_sentence));
    }
    auto windows = windows_of(app);
    std::optional<Intent> intent;
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        const WindowRoute* route = lock->route(main_label);
        if (!lock->closing && route != nullptr && route->target != primary_target) {
            // Copied because begin works on the very route that owns this string.
            std::string target = route->target;
            intent = lock->begin(main_label, target, std::nullopt).intent;
            intent->return_address = *current;
            // The return address is set both on the copy that goes to select_intent and on the
            // intent pending in the route, so the two agree. The route is looked up again because
            // begin may have changed it.
            lock->route(main_label)->pending->intent.return_address = intent->return_address;
        }
    }
    if (!intent) return {};
    app.runtime().spawn([&app, intent = std::move(*intent), page = current->href()]() -> base::Awaitable<void> {
        auto selecting = select_intent(app, intent);
        auto selected = co_await std::move(selecting);
        // A cancelled restore stays silent, since a newer choice has replaced it; other failures
        // are shown as a notice in the page.
        if (selected || selected.error() == cancelled_sentence) co_return;
        // Only while the main window still shows the page the restore started from.
        std::string script = "if (window === window.top && location.href === " + json_text(page) +
                             ") {" + notice_script(selected.error()) + "}";
        if (app.webviews().exists(main_label)) (void)app.evaluate(std::string(main_label), std::move(script));
    });
    return {};
}

namespace {

// Reserves the main window's first selection for the remembered gateway, when nothing else claimed it.
std::optional<Intent> reserve_main(app_framework::App& app, GatewayWindows& windows) {
    {
        auto lock = windows.lock();
        if (lock.poisoned() || lock->closing || lock->initial.phase != InitialSelection::Phase::Ready) {
            return std::nullopt;
        }
        const WindowRoute* main = lock->route(main_label);
        // A main window that already has a gateway document has no local page to remember, so the
        // router is asked without an address.
        if (main != nullptr && main->document) return lock->reserve_initial_selection(std::nullopt);
    }
    auto current = current_address(app.webviews(), main_label);
    std::optional<base::Url> address;
    if (current && shows_local_page(app, *current)) {
        if (shows_connection_settings(app, *current)) {
            // The user went to the connection settings first: that is the first choice.
            auto lock = windows.lock();
            if (!lock.poisoned()) lock->explicit_selection();
            return std::nullopt;
        }
        // The local page's address goes into the reservation, which lets resolve_main notice later
        // that the user has moved on from it.
        address = std::move(*current);
    }
    // The lock was released while the webview was read, so the router gets the final say on the
    // reservation under a fresh lock. An empty answer ends startup.
    auto lock = windows.lock();
    if (lock.poisoned()) return std::nullopt;
    return lock->reserve_initial_selection(std::move(address));
}

// Main thread, once the start-up selection no longer holds the main window: the local page the desktop asked for
// meanwhile, when the window stayed with the Primary Gateway. Answers whether one was shown (or failed to show).
bool show_waiting_local_page(app_framework::App& app, GatewayWindows& windows) {
    std::optional<base::Url> page;
    {
        auto lock = windows.lock();
        if (lock.poisoned()) return false;
        // Taking the page removes it from the router, so the later call in startup does not show
        // again what settle_on_primary has already shown.
        page = lock->take_waiting_local_page();
    }
    if (!page) return false;
    const auto& show = window_services(app).show_local_page;
    if (!show) return false;
    if (auto shown = show(app, *page); !shown) show_error(app, main_label, shown.error());
    return true;
}

// Main thread: the start-up selection ended with the Primary Gateway in the main window: it shows the local page
// asked for meanwhile, or else the Primary Gateway's route.
std::expected<void, std::string> settle_on_primary(app_framework::App& app, GatewayWindows& windows) {
    if (show_waiting_local_page(app, windows)) return {};
    return reconcile_primary(app, main_label);
}

// Main thread: turns the reserved intent into the restore intent, or settles on the Primary Gateway.
std::expected<std::optional<Intent>, std::string> resolve_main(
    app_framework::App& app, GatewayWindows& windows, const Intent& reserved,
    const std::expected<std::optional<std::string>, std::string>& remembered) {
    bool still_current = false;
    {
        auto lock = windows.lock();
        if (lock.poisoned()) return cancelled();
        still_current = lock->current(reserved);
    }
    // The router's view is checked first, then the page actually in the webview. The second check
    // runs with the lock released.
    if (still_current) still_current = source_current(app.webviews(), windows, reserved);
    if (!still_current) {
        {
            auto lock = windows.lock();
            if (lock.poisoned()) return cancelled();
            // The reservation is finished before settling, so that it no longer holds the main
            // window when a local page or the primary route is put there.
            lock->finish_initial_selection(reserved);
        }
        auto settled = settle_on_primary(app, windows);
        if (!settled) return std::unexpected(std::move(settled.error()));
        return std::nullopt;
    }
    std::optional<std::string> id;
    if (remembered) {
        // May itself be empty, when no gateway is remembered. A failed read also leaves id empty,
        // and both cases still go through resolve_initial_selection so that the reservation is
        // resolved.
        id = *remembered;
    } else {
        // The registry's own sentence says what keeps the saved gateways unreadable (a locked keyring, a record
        // of another version); the fixed restore sentence is only for a read that could not run at all.
        show_error(app, main_label, remembered.error());
    }
    std::optional<Intent> restore;
    {
        auto lock = windows.lock();
        if (lock.poisoned()) return cancelled();
        restore = lock->resolve_initial_selection(reserved, std::move(id));
    }
    if (restore) return restore;
    auto settled = settle_on_primary(app, windows);
    if (!settled) return std::unexpected(std::move(settled.error()));
    return std::nullopt;
}

}  // namespace

// Alternates between threads: reserve on the main thread, read the remembered id on a blocking
// one, resolve on the main thread again, then run the selection. The reservation made first lets a
// choice the user makes during the read win over the restore.
void startup(app_framework::App& app) {
    app.runtime().spawn([&app]() -> base::Awaitable<void> {
        auto windows = windows_of(app);
        auto reservation = [&app, windows]() -> std::expected<std::optional<Intent>, std::string> {
            return reserve_main(app, *windows);
        };
        auto reserving = on_main(app, std::move(reservation));
        auto reserved = co_await std::move(reserving);
        if (!reserved || !*reserved) co_return;
        Intent intent = std::move(**reserved);

        auto profiles = profiles_of(app);
        auto lookup = [profiles] { return profiles->selected(); };
        auto reading = app.runtime().spawn_blocking(std::move(lookup));
        auto read = co_await std::move(reading);
        // Folds the two failure layers into one: the registry's own error passes through
        // unchanged, and the fixed sentence stands in when the blocking task gave no result.
        std::expected<std::optional<std::string>, std::string> remembered =
            read ? std::move(*read)
                 : std::expected<std::optional<std::string>, std::string>(
                       std::unexpect, std::string("Could not restore the saved Gateway selection."));

        auto resolution = [&app, windows, intent, remembered]() -> std::expected<std::optional<Intent>, std::string> {
            return resolve_main(app, *windows, intent, remembered);
        };
        auto resolving = on_main(app, std::move(resolution));
        auto resolved = co_await std::move(resolving);
        // Success without an intent means resolve_main has already settled the window on the
        // primary, so there is no selection to run or finish.
        if (resolved && !*resolved) co_return;

        std::expected<void, std::string> outcome;
        // Points at the intent that must be finished below: the reservation if resolving failed,
        // or the restore intent that took its place. Both live in the coroutine frame, so the
        // pointer stays valid across the wait.
        const Intent* settled = &intent;
        std::optional<Intent> restore;
        if (resolved) {
            restore = std::move(**resolved);
            settled = &*restore;
            auto selecting = select_intent(app, *restore);
            outcome = co_await std::move(selecting);
        } else {
            outcome = std::unexpected(std::move(resolved.error()));
        }
        {
            auto lock = windows->lock();
            // Done whether the restore succeeded or failed, and before the waiting local page is
            // shown, so the start-up selection has let go of the main window by then.
            if (!lock.poisoned()) lock->finish_initial_selection(*settled);
        }
        // A restore that did not keep the main window leaves it with the Primary Gateway.
        auto settling = on_main(app, [&app, windows]() -> std::expected<void, std::string> {
            (void)show_waiting_local_page(app, *windows);
            return {};
        });
        (void)co_await std::move(settling);
        if (!outcome && outcome.error() != cancelled_sentence) show_error(app, main_label, outcome.error());
    });
}

// Only records the gateway, on the main thread; no window opens here. A later prepare finds it by
// id and uses its dashboard as the route.
base::Awaitable<std::expected<void, std::string>> open_discovered(app_framework::App& app, std::string id,
                                                                  std::string name, base::Url dashboard) {
    auto step = [&app, id, name, dashboard]() -> std::expected<void, std::string> {
        auto windows = windows_of(app);
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        // Recording the same id again replaces the name and dashboard, so a later selection uses
        // the newest address. Documents already open are not changed by this.
        lock->discovered.insert_or_assign(id, DiscoveredGateway{.name = name, .dashboard = dashboard});
        return {};
    };
    auto pending = on_main(app, std::move(step));
    auto recorded = co_await std::move(pending);
    co_return recorded;
}

}  // namespace gateway_windows

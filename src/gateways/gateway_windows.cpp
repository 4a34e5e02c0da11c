/*
 * Opens, fills, presents and closes gateway windows, and runs the Gateways menu and the
 * saved-gateways page, which also serves as the recovery page of a failed connection. A selection
 * enters through select_window: window_step finds or makes the window on the main thread and
 * begins an intent if something must load, and select_intent carries that intent out. Routes, with
 * their document, pending choice, tunnel and recovery mark, are shared router state behind one
 * lock. The lock is held for short blocks, so code that returns to it looks the route up again and
 * compares generations or intents before it goes on.
 */
#include "gateways/gateway_windows.hpp"

#include <algorithm>
#include <vector>

#include <base/text.hpp>
#include <fmt/core.h>

#include "gateways/authorization.hpp"
#include "gateways/dashboard_documents.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "gateways/page_bridge.hpp"
#include "gateways/profiles.hpp"
#include "gateways/selection.hpp"
#include "gateways/window_services.hpp"
#include "shell/window_chrome.hpp"

namespace gateway_windows {

namespace {

std::string product_name(app_framework::App& app) { return window_services(app).product_name; }


// Shared by new_window_label and is_fresh_window_label, which must agree on how such a label
// begins.
constexpr std::string_view fresh_label_prefix = "gateway-";

std::string new_window_label() { return std::string(fresh_label_prefix) + base::uuid_v4(); }

// What the window step of a selection decided.
struct WindowStep {
    std::string label;
    // Empty when nothing has to be loaded, because the target is shown already or on its way.
    std::optional<Intent> intent;
    // True when this step made the window, which lets select_window take it away again if the
    // selection fails.
    bool created = false;
};

// The display name of a target a new window is opened for; none when the target is not known any more.
std::expected<std::string, std::string> display_name(app_framework::App& app, GatewayWindows& windows,
                                                     std::string_view target) {
    // The order gives precedence: the fixed Primary name, then the saved gateway, then the
    // discovered one, so a saved name hides a discovered one for the same target. The lock is
    // needed for the last source alone.
    if (target == primary_target) return std::string(primary_display_name);
    if (auto saved = app.state<std::shared_ptr<GatewayProfiles>>()->get(target)) return saved->name;
    auto lock = windows.lock();
    if (lock.poisoned()) return cancelled();
    if (auto found = lock->discovered.find(target); found != lock->discovered.end()) return found->second.name;
    return std::unexpected(std::string(gateway_unavailable_sentence));
}

// Main thread: finds or creates the window and decides whether a selection starts.
std::expected<WindowStep, std::string> window_step(app_framework::App& app, const std::string& target,
                                                   const std::optional<DocumentAuthority>& authority,
                                                   const WindowPlacement& placement) {
    auto windows = windows_of(app);
    // A NamedWindow alone can turn this off; the other two placements keep it true.
    bool present = true;
    if (const auto* named = std::get_if<NamedWindow>(&placement)) {
        // The label was picked before the hop to the main thread, and the window may have been
        // closed since.
        if (!app.window_exists(named->label)) return cancelled();
        present = named->present;
    }
    // A selection made by a page must still come from the same load of the same document. One from
    // the menu carries no authority and skips this.
    if (authority) {
        if (!app.webviews().exists(authority->label)) return cancelled();
        auto authorized = windows->authorize(app.webviews(), authority->label, authority->load_id);
        if (!authorized) return std::unexpected(std::move(authorized.error()));
        if (authorized->token != authority->token) return cancelled();
    }
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        // Comes after the refusals above, so a stale request does not count as the user's latest
        // choice.
        lock->explicit_selection();
    }

    std::string label;
    Admission admission = Admission::Start;
    bool created = false;
    std::optional<std::string> kept;
    if (const auto* named = std::get_if<NamedWindow>(&placement)) {
        label = named->label;
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        // The flags mirror each other here: a page's "select" passes false and true, its
        // "reconnect" true and false. In the ShowOrOpen branch the first of them is true when the
        // document found is not ready.
        admission = lock->admit_selection(label, target, !present, present);
    } else {
        if (std::holds_alternative<ShowOrOpen>(placement)) {
            std::optional<std::string> found;
            {
                auto lock = windows->lock();
                if (lock.poisoned()) return cancelled();
                found = lock->window_for_target(target);
            }
            // The router may still name a window that the desktop no longer has; such a window is
            // not reused.
            if (found && app.window_exists(*found)) {
                kept = *found;
                bool live = windows->ready_document(app.webviews(), *found);
                // Locked a second time, since readiness was asked with the lock released. The
                // admission is thus decided on the state as it is now.
                auto lock = windows->lock();
                if (lock.poisoned()) return cancelled();
                admission = lock->admit_selection(*found, target, !live, true);
                label = *found;
            }
        }
        // Reached with nothing kept for NewWindow, and for ShowOrOpen when no open window has the
        // target.
        if (!kept) {
            label = new_window_label();
            // The name is settled before the window is made, so an unknown target leaves no empty
            // window behind.
            auto name = display_name(app, *windows, target);
            if (!name) return std::unexpected(std::move(name.error()));
            if (auto made = create_gateway_window(app, label, *name); !made) {
                return std::unexpected(std::move(made.error()));
            }
            created = true;
            admission = Admission::Start;
        }
    }

    // The same choice is already loading, so no second intent is begun and the caller sees
    // success.
    if (admission == Admission::UnderWay) return WindowStep{.label = label, .intent = std::nullopt, .created = false};
    if (admission == Admission::Shown) {
        // Set in the ShowOrOpen branch alone, so a window named by its own page is not presented
        // here.
        if (kept) {
            if (auto shown = present_window(app, label, "Gateway"); !shown) {
                return std::unexpected(std::move(shown.error()));
            }
        }
        std::optional<std::string> id;
        // A target such as "manual-7" is remembered by its id; for other targets the id stays
        // empty.
        if (target.starts_with("manual-")) id = target;
        if (auto remembered = windows->remember_now(app.runtime(), id, error_shown_in(app, label)); !remembered) {
            // The window already shows the target, so a choice that could not be remembered is
            // reported without failing the selection.
            show_error(app, label, remembered.error());
        }
        return WindowStep{.label = label, .intent = std::nullopt, .created = false};
    }
    auto lock = windows->lock();
    if (lock.poisoned()) return cancelled();
    Intent intent = lock->begin(label, target, authority).intent;
    // Applied under the lock that began the intent, so no other choice can have replaced it in
    // between.
    lock->upgrade_selection(intent, present);
    return WindowStep{.label = label, .intent = std::move(intent), .created = created};
}

// Options shared by the settings window and the recovery page. The bridge is on because the page
// sends requests to the desktop, and the script is what sets the two uses apart.
app_framework::WebViewOptions local_page_options(std::string label, std::string url, std::string script) {
    app_framework::WebViewOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    options.placement = app_framework::PagePlacement{};
    options.storage = app_framework::LocalPageStorage{};
    options.bridge = true;
    options.user_scripts = {std::move(script)};
    // The saved-gateways page stays on itself: nothing it shows may take it elsewhere.
    options.on_navigation = [](const std::string& text) {
        auto url = base::Url::parse(text);
        // Text that is no address is refused as well. Origin and path decide, so a changed
        // fragment on the same page passes.
        return url && local_settings_url(*url);
    };
    return options;
}

// Must keep the path that local_settings_url compares with; otherwise the navigation handler and
// profile_source would not recognise the page.
std::string gateways_page_url() { return std::string(app_framework::app_origin) + "/gateways.html"; }

}  // namespace

// Makes the window decision on the main thread, then lets select_intent do the loading. The caller
// gets the error of the loading step even when the window is closed afterwards.
base::Awaitable<std::expected<void, std::string>> select_window(app_framework::App& app, std::string target,
                                                                std::optional<DocumentAuthority> authority,
                                                                WindowPlacement placement) {
    auto deciding = [&app, target, authority, placement]() {
        return window_step(app, target, authority, placement);
    };
    auto pending = on_main(app, std::move(deciding));
    auto step = co_await std::move(pending);
    if (!step) co_return std::unexpected(std::move(step.error()));
    // Success without an intent: the window already shows the target or is busy loading it.
    if (!step->intent) co_return std::expected<void, std::string>{};
    auto selecting = select_intent(app, *step->intent);
    auto selected = co_await std::move(selecting);
    if (!selected && step->created) {
        // A window opened for this selection alone goes again when the selection fails and nothing else filled it.
        auto closing = [&app, label = step->label]() -> std::expected<void, std::string> {
            bool empty = false;
            {
                auto lock = windows_of(app)->lock();
                if (lock.poisoned()) return cancelled();
                const WindowRoute* route = lock->route(label);
                // Empty means that the route exists but has no document, pending choice or
                // recovery mark. A newer choice made in the window leaves a pending entry, for
                // instance, and so keeps it open.
                empty = route != nullptr && !route->document && !route->pending && !route->recovery_mark;
            }
            // Called after the lock above is released, because close_window takes the router lock
            // itself.
            if (empty) close_window(app, label);
            return {};
        };
        auto pending_close = on_main(app, std::move(closing));
        (void)co_await std::move(pending_close);
    }
    co_return selected;
}

// Tests the shape of a label: the prefix, then 36 characters in groups of 8, 4, 4, 4 and 12 joined
// by dashes. Upper-case hex digits are refused, and so is anything after the last group.
bool is_fresh_window_label(std::string_view label) {
    if (!label.starts_with(fresh_label_prefix)) return false;
    std::string_view uuid = label.substr(fresh_label_prefix.size());
    if (uuid.size() != 36) return false;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        // The dashes follow from the group lengths: 8, then 8+1+4 = 13, then 18, then 23.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Returns whether the id belongs to the Gateways menu. A selection is only spawned here, so its
// failure shows up later as an error in the main window and not in the result.
bool handle_menu(app_framework::App& app, std::string_view id) {
    if (id == "gateway-manage") {
        if (auto opened = open_settings(app); !opened) show_error(app, main_label, opened.error());
        return true;
    }
    std::optional<WindowPlacement> placement;
    std::string target;
    if (id.starts_with("gateway-focus:")) {
        placement = ShowOrOpen{};
        // The rest of the id is the target: "gateway-focus:manual-7" gives "manual-7". The
        // prefixes must match those that fill_menu writes.
        target = std::string(id.substr(std::string_view("gateway-focus:").size()));
    } else if (id.starts_with("gateway-new:")) {
        placement = NewWindow{};
        target = std::string(id.substr(std::string_view("gateway-new:").size()));
    }
    if (!placement) return false;
    // The closure owns target and placement, since the id is a view that need not outlive this
    // call.
    app.runtime().spawn([&app, target = std::move(target), placement = *placement]() -> base::Awaitable<void> {
        // No authority is given: the choice comes from the native menu, and there is no page to
        // check.
        auto selecting = select_window(app, target, std::nullopt, placement);
        auto selected = co_await std::move(selecting);
        if (!selected) show_error(app, main_label, selected.error());
    });
    return true;
}

// Creates the window where the user last left one of its label, as the main window is.
static bool create_remembered_window(app_framework::App& app, app_framework::WindowOptions& options) {
    const auto& store = window_services(app).window_state;
    // Restoring alters the options and so must precede the creation, while after_create needs the
    // finished window. Without a store the window opens with the size it was given.
    if (store) store->restore(options, app.windows_host());
    if (!app.create_window(options)) return false;
    if (store) store->after_create(app.windows_host(), options.label);
    return true;
}

std::expected<void, std::string> create_gateway_window(app_framework::App& app, std::string_view label,
                                                       std::string_view display_name) {
    app_framework::WindowOptions options;
    options.label = std::string(label);
    options.title = fmt::format("{} — {}", display_name, product_name(app));
    options.inner_size = {1100, 780};
    options.min_inner_size = app_framework::LogicalSize{720, 520};
    // Made hidden and not shown here; show_primary_route, for one, presents the window only once
    // its document is in place.
    options.visible = false;
    if (!create_remembered_window(app, options)) {
        return std::unexpected(std::string("Could not create the Gateway window."));
    }
    if (!window_chrome_linux::install(app, label)) {
        return std::unexpected(std::string("Could not prepare Gateway window controls."));
    }
    return {};
}

// Shows, restores and focuses in that order. The result of unminimizing is ignored, so the outcome
// rests on showing and focusing.
std::expected<void, std::string> present_window(app_framework::App& app, std::string_view label,
                                                std::string_view display_name) {
    if (!app.show(label)) return std::unexpected(fmt::format("Could not show the {} window.", display_name));
    (void)app.unminimize(label);
    if (!app.focus(label)) return std::unexpected(fmt::format("Could not focus the {} window.", display_name));
    return {};
}

// The router lets go of the window first, so its route and tunnel are released even when the
// desktop window has already gone.
void close_window(app_framework::App& app, std::string_view label) {
    windows_of(app)->closed(app, label);
    if (app.window_exists(label)) (void)app.close(label);
}

void GatewayWindows::closed(app_framework::App& app, std::string_view label) {
    std::optional<WindowRoute> removed;
    {
        auto lock = this->lock();
        if (lock.poisoned()) return;
        lock->retire_initial_document(label);
        // What the main window shows now was asked for after the page that waited.
        if (label == main_label) lock->waiting_local_page.reset();
        // The route is moved out before it is erased, so its tunnel outlives the entry and can be
        // retired after the lock is released. A second call for the same label finds no entry and
        // retires nothing.
        if (auto found = lock->windows.find(label); found != lock->windows.end()) {
            removed = std::move(found->second);
            lock->windows.erase(found);
        }
    }
    if (removed && removed->tunnel) retire_tunnel(shared_from_this(), app.runtime(), std::move(removed->tunnel));
}

// Ends routing for good: the flag makes show_primary and show_primary_route answer as cancelled,
// and present_main_dashboard leave the window alone.
void GatewayWindows::shutdown(app_framework::App& app) {
    std::vector<remote_gateway::OwnedTunnel> tunnels;
    {
        auto lock = this->lock();
        if (lock.poisoned()) return;
        // Set under the same lock that empties the map, so nobody can see the windows gone without
        // also seeing the reason.
        lock->closing = true;
        auto routes = std::exchange(lock->windows, {});
        for (auto& [label, route] : routes) {
            if (route.tunnel) tunnels.push_back(std::move(route.tunnel));
        }
    }
    // Retired after the lock is released, as in closed; routes without a tunnel were left out
    // above.
    for (auto& tunnel : tunnels) retire_tunnel(shared_from_this(), app.runtime(), std::move(tunnel));
}

std::expected<void, std::string> open_settings(app_framework::App& app) {
    auto windows = windows_of(app);
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        // Opening the settings counts as a choice of the user, just as a selection does.
        lock->explicit_selection();
    }
    schedule_primary_refresh(app, std::string(main_label));
    if (app.window_exists(settings_label)) {
        // A page that is already open is told of a change before it comes forward. The empty
        // detail names no particular gateway.
        if (app.webviews().exists(settings_label)) notify_profile_view(app, settings_label, nlohmann::json::object());
        if (!app.show(settings_label)) return std::unexpected(std::string("Could not show Gateway settings."));
        if (!app.focus(settings_label)) return std::unexpected(std::string("Could not focus Gateway settings."));
        return {};
    }
    app_framework::WindowOptions options;
    options.label = std::string(settings_label);
    options.title = fmt::format("Gateways — {}", product_name(app));
    options.inner_size = {800, 680};
    options.min_inner_size = app_framework::LogicalSize{560, 480};
    if (!create_remembered_window(app, options)) return std::unexpected(std::string("Could not open Gateway settings."));
    auto view = local_page_options(std::string(settings_label), gateways_page_url(),
                                   window_chrome::initialization_script(std::nullopt, false));
    if (!app.create_webview(std::string(settings_label), std::move(view))) {
        (void)app.destroy(settings_label);
        return std::unexpected(std::string("Could not open Gateway settings."));
    }
    if (!window_chrome_linux::install(app, settings_label)) {
        return std::unexpected(std::string("Could not prepare Gateway settings controls."));
    }
    return {};
}

std::expected<void, std::string> show_primary(app_framework::App& app) {
    bool has_route = false;
    {
        auto lock = windows_of(app)->lock();
        if (lock.poisoned() || lock->closing) return cancelled();
        has_route = lock->primary.has_value();
    }
    // With no primary route to show, the start of the dashboard is left to the open_dashboard
    // service where there is one.
    if (!has_route) {
        if (const auto& open = window_services(app).open_dashboard) open(app);
        return {};
    }
    return show_primary_route(app, std::nullopt);
}

// Shows the primary dashboard, optionally at an address within it. The facts are gathered under
// one lock, the window and document are made without it, and the generation is compared again
// before anything is presented.
std::expected<void, std::string> show_primary_route(app_framework::App& app, std::optional<base::Url> address) {
    auto windows = windows_of(app);
    std::optional<Route> route;
    std::uint64_t generation = 0;
    std::optional<std::string> label;
    bool current_document = false;
    {
        auto lock = windows->lock();
        if (lock.poisoned() || lock->closing) return cancelled();
        auto primary = lock->primary_route(native_control(app));
        if (!primary) return std::unexpected(std::move(primary.error()));
        route = std::move(*primary);
        // An address outside the primary route is refused before the request counts as a choice or
        // a window is touched.
        if (address && !matches_route(*address, route->url)) {
            return std::unexpected(std::string(session_elsewhere_sentence));
        }
        lock->explicit_selection();
        // Kept to notice a primary route that changes while the document is being replaced.
        generation = lock->primary_generation;
        label = lock->window_for_target(primary_target);
        if (label) {
            const WindowRoute* own = lock->route(*label);
            // The document is kept only if all of this holds: the window is on the primary target
            // and not in recovery, the page has received its load id, and it was made for this
            // generation. One made for generation 3 is replaced when the route is at 4.
            current_document = own != nullptr && own->target == primary_target && !own->recovery_mark &&
                               own->document && own->document->load_id && own->primary_generation == generation;
        }
    }
    bool created = false;
    bool fresh_document = true;
    if (label && app.window_exists(*label)) {
        // The router's record alone is not enough; the web view must confirm that the document is
        // ready.
        fresh_document = !(current_document && windows->ready_document(app.webviews(), *label));
    } else {
        label = new_window_label();
        if (auto made = create_gateway_window(app, *label, primary_display_name); !made) return made;
        created = true;
    }
    // Drops a choice still pending in this window, which could otherwise finish later and take the
    // primary dashboard's place.
    windows->cancel_pending(app, *label);
    // For a fresh document without a bootstrap, the route's fragment is added to an address that
    // has none: "/chat" with the route hash "#a" becomes "/chat#a". An address with its own
    // fragment stays as it is, as does one whose joined text cannot be parsed.
    if (fresh_document && !route->bootstrap && address && !address->fragment()) {
        if (auto with_fragment = base::Url::parse(address->href() + route->url.hash())) address = *with_fragment;
    }

    auto fail = [&](std::string sentence) -> std::expected<void, std::string> {
        // A window that was open before this call is left standing. The error goes to the main
        // window, since a window made here is gone by then.
        if (created) close_window(app, *label);
        show_error(app, main_label, sentence);
        return std::unexpected(std::move(sentence));
    };
    std::string webview = *label;
    if (fresh_document || !app.webviews().exists(*label)) {
        auto replaced = replace_document(app, *label, primary_target, *route);
        if (!replaced) return fail(std::move(replaced.error()));
        // The web view is known by the label that replace_document returns and the window by its
        // own, so navigation uses the first and presenting the second.
        webview = *replaced;
    }
    if (auto committed = windows->commit_tunnel(app.runtime(), *label, nullptr); !committed) {
        return fail(std::move(committed.error()));
    }
    {
        // The lock was free during the replacement, so another choice, a new primary route or the
        // shutdown may have come first. A poisoned lock is treated as a missing route and ends the
        // same way.
        auto lock = windows->lock();
        const WindowRoute* own = lock.poisoned() ? nullptr : lock->route(*label);
        if (own == nullptr || lock->closing || lock->primary_generation != generation ||
            own->target != primary_target || !own->document || own->primary_generation != generation) {
            // Released before fail, which may close the window and would then ask for the router
            // lock again.
            lock.unlock();
            return fail(std::string(cancelled_sentence));
        }
    }
    if (address) {
        auto info = app.webviews().find(webview);
        // A view that is already at the address is not navigated, so an open session is not loaded
        // a second time.
        if (!info || info->url != address->href()) {
            if (auto navigated = windows->navigate_document(app, webview, *address); !navigated) {
                return fail(std::move(navigated.error()));
            }
        }
    }
    if (auto shown = present_window(app, *label, primary_display_name); !shown) return fail(std::move(shown.error()));
    windows->publish(app);
    return {};
}

// True means that nothing is left to do: the dashboard was reloaded, or the main window holds
// something that must stay, or the application is closing. False means that there is no ready
// native primary document to reuse.
std::expected<bool, std::string> GatewayWindows::present_main_dashboard(app_framework::App& app) {
    {
        auto lock = this->lock();
        if (lock.poisoned()) return cancelled();
        if (lock->closing) return true;
        const WindowRoute* main = lock->route(main_label);
        // Another gateway, a recovery page or a pending choice in the main window takes precedence
        // over the primary dashboard and is not disturbed.
        if (main != nullptr && (main->target != primary_target || main->recovery_mark || main->pending)) return true;
        if (lock->primary_native != true) return false;
        // The page must have its load id and come from the present primary generation; an older
        // document is not worth reloading.
        if (main == nullptr || !main->document || !main->document->load_id ||
            main->primary_generation != lock->primary_generation) {
            return false;
        }
    }
    if (!ready_document(app.webviews(), main_label)) return false;
    auto info = app.webviews().find(main_label);
    if (!info) return std::unexpected(std::string("The dashboard is no longer available."));
    auto address = base::Url::parse(info->url);
    if (!address) return std::unexpected(std::string("Could not read the current dashboard address."));
    // Navigates to the address the view is on now, which reloads the dashboard without losing the
    // user's place in it.
    if (!app.navigate(main_label, address->href())) {
        return std::unexpected(std::string("Could not reload the current dashboard. Open Connection Settings to retry."));
    }
    return true;
}

// Rebuilds the submenu from scratch and stops at the first platform error, so on failure it may
// hold a part of its entries. A snapshot without a gateway list still gives the separator and the
// manage entry.
app_framework::PlatformResult<void> fill_menu(app_framework::Menu& submenu, const nlohmann::json& snapshot) {
    if (auto cleared = submenu.clear(); !cleared) return cleared;
    const auto gateways = snapshot.find("gateways");
    if (gateways != snapshot.end() && gateways->is_array()) {
        std::size_t index = 0;
        for (const auto& entry : *gateways) {
            std::size_t i = index++;
            // An entry the menu cannot name still takes its number, so the numbers follow the list.
            if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string() || !entry.contains("name") ||
                !entry["name"].is_string()) {
                continue;
            }
            const std::string id = entry["id"].get<std::string>();
            const std::string name = entry["name"].get<std::string>();
            app_framework::MenuItem focus{.id = "gateway-focus:" + id, .text = name, .enabled = true, .accelerator = {}};
            app_framework::MenuItem fresh{.id = "gateway-new:" + id,
                                          .text = fmt::format("Open {} in New Window", name),
                                          .enabled = true,
                                          .accelerator = {}};
            // The first nine places get a digit key: index 0 has CmdOrCtrl+1 to focus and
            // CmdOrCtrl+Alt+1 for a new window, index 8 has the 9. The tenth would need two digits
            // and gets none.
            if (i < 9) {
                focus.accelerator = fmt::format("CmdOrCtrl+{}{}", "", i + 1);
                fresh.accelerator = fmt::format("CmdOrCtrl+{}{}", "Alt+", i + 1);
            }
            if (auto added = submenu.append(focus); !added) return added;
            if (auto added = submenu.append(fresh); !added) return added;
        }
    }
    if (auto added = submenu.append_separator(); !added) return added;
    return submenu.append(
        app_framework::MenuItem{.id = "gateway-manage", .text = "Manage Gateways…", .enabled = true, .accelerator = {}});
}

app_framework::PlatformResult<std::shared_ptr<app_framework::Menu>> menu(app_framework::App& app,
                                                                         app_framework::Menu& parent) {
    auto windows = windows_of(app);
    // A new UUID in the id keeps submenus apart when more than one parent menu gets a Gateways
    // entry.
    auto submenu = parent.append_submenu(
        app_framework::Submenu{.id = "gateway-menu-" + base::uuid_v4(), .text = "Gateways", .enabled = true});
    if (!submenu) return submenu;
    if (auto filled = fill_menu(**submenu, windows->snapshot(main_label)); !filled) {
        return std::unexpected(filled.error());
    }
    // Registered after it has been filled without error, so a submenu that failed is not among
    // those refilled later.
    windows->register_menu(*submenu);
    return submenu;
}

void GatewayWindows::register_menu(std::shared_ptr<app_framework::Menu> menu) {
    // The list has a mutex of its own, apart from the router lock, because refill_menus holds it
    // while it takes snapshots.
    std::lock_guard guard(menus_mutex_);
    menus_.push_back(std::move(menu));
}

void GatewayWindows::refill_menus() {
    // Under the menu lock, so that menus are filled one publication at a time and in registration order; the
    // snapshots lock the router inside it, never the other way round.
    std::lock_guard guard(menus_mutex_);
    // A menu that cannot be filled does not keep the rest from being refreshed.
    for (const auto& submenu : menus_) (void)fill_menu(*submenu, snapshot(main_label));
}

// Whether a web view counts as the saved-gateways page right now. The address must be that page,
// and the view must be the settings window or belong to a window in recovery; an address match in
// another gateway window is not enough.
bool GatewayWindows::profile_source(app_framework::App& app, std::string_view webview) {
    auto address = current_address(app.webviews(), webview);
    if (!address || !local_settings_url(*address)) return false;
    if (webview == settings_label) return true;
    auto lock = this->lock();
    if (lock.poisoned()) return false;
    const WindowRoute* route = lock->route(webview);
    return route != nullptr && route->recovery_mark.has_value();
}

void notify_profile_view(app_framework::App& app, std::string_view webview, const nlohmann::json& detail) {
    if (!windows_of(app)->profile_source(app, webview)) return;
    // The address goes into the script, which compares it with its own location. If the view moves
    // on before the script runs, the event is not raised on the wrong page.
    auto address = current_address(app.webviews(), webview);
    if (!address) return;
    (void)app.evaluate(std::string(webview),
                       fmt::format("if(window===window.top && location.href==={}) window.dispatchEvent(new "
                                   "CustomEvent('tarnwick:gateway-profiles-changed',{{detail:{}}}));",
                                   json_text(address->href()), json_text(detail)));
}

// Tells the open saved-gateways pages that the list has changed. An id that is not given is left
// out of the detail altogether, so the page can tell it from one that is.
void publish_profile_catalog(app_framework::App& app, std::string_view sender, std::optional<std::string> previous_id,
                             std::optional<std::string> id) {
    nlohmann::json detail = nlohmann::json::object();
    if (previous_id) detail["previousId"] = *previous_id;
    if (id) detail["id"] = *id;
    std::vector<std::string> labels{std::string(settings_label)};
    {
        // Labels are gathered under the lock and notified after it, because notify_profile_view
        // may lock the router again. With a poisoned lock the settings window is still told.
        auto lock = windows_of(app)->lock();
        if (!lock.poisoned()) {
            for (const auto& [label, route] : lock->windows) {
                if (route.recovery_mark) labels.push_back(label);
            }
        }
    }
    for (const auto& label : labels) {
        // The view that made the change is passed over, as are windows whose page is not open.
        if (label == sender || !app.webviews().exists(label)) continue;
        notify_profile_view(app, label, detail);
    }
}

// Puts the recovery page into the window of an intent that could not be carried out. The route is
// changed first, under the lock and only while the intent is current; then the old web view makes
// way for the local page, or a recovery page already there is simply told the new message.
std::expected<void, std::string> open_profile_recovery(app_framework::App& app, const Intent& intent,
                                                       std::string_view message) {
    std::optional<std::string> saved_id;
    // Runs on the main thread: the registry's last known list answers without the credential store, and without
    // waiting behind a write the blocking pool is making.
    if (auto listed = app.state<std::shared_ptr<GatewayProfiles>>()->list_known()) {
        for (const auto& profile : *listed) {
            if (profile.id == intent.target) saved_id = profile.id;
        }
    }
    if (!app.window_exists(intent.label)) return cancelled();
    auto windows = windows_of(app);
    bool already_shown = false;
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        const WindowRoute* route = lock->route(intent.label);
        already_shown = route != nullptr && route->recovery_mark.has_value();
    }
    if (already_shown) {
        auto address = current_address(app.webviews(), intent.label);
        // The mark in the router and the address in the view must agree. A marked window whose
        // view is elsewhere gets a new page.
        already_shown = address && local_settings_url(*address);
    }
    remote_gateway::OwnedTunnel tunnel;
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        WindowRoute* route = lock->route(intent.label);
        // A newer choice in the window ends the recovery here, before the route or the view has
        // been altered.
        if (!lock->current(intent) || route == nullptr) return cancelled();
        // A target that is not saved, such as a discovered gateway, has no entry on the page, so
        // the route falls back to the Primary Gateway and the detail carries a null id.
        route->target = saved_id.value_or(std::string(primary_target));
        // Raised so that work begun for the former document can be told from what the route holds
        // now.
        route->generation += 1;
        route->document.reset();
        SelectionMark mark = SelectionMark::plain();
        if (route->pending && route->pending->mark.kind != SelectionMark::Kind::Plain) {
            // An explicit choice with serial 12 lives on as carried with serial 12, so
            // chosen_with(12) still holds after recovery. This must be read before the pending
            // entry is reset below.
            mark = SelectionMark::carried(route->pending->mark.serial);
        }
        route->pending.reset();
        route->recovery_mark = mark;
        tunnel = std::move(route->tunnel);
    }
    if (tunnel) retire_tunnel(windows, app.runtime(), std::move(tunnel));
    {
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        // Looked up again, since the lock was released to retire the tunnel and the route may have
        // gone in the meantime.
        if (WindowRoute* route = lock->route(intent.label)) route->notice = std::string(message);
    }
    if (already_shown) {
        publish_recovery(app, intent.label);
        return {};
    }
    if (intent.label == main_label) {
        if (auto* bridge = app.try_state<std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState>>();
            bridge != nullptr && *bridge) {
            (*bridge)->clear(app);
        }
    }
    // The old web view has to go before a new one is created under the same label.
    if (auto retired = retire_document(app, intent.label, "Could not close the retired Gateway document."); !retired) {
        return retired;
    }
    // Limited to this web view and to local pages, with the permissions the recovery controls
    // need. It is added before the page is created, so that the page can send requests from its
    // start.
    app_framework::RuntimeCapability capability;
    capability.identifier = "gateway-recovery-" + base::uuid_v4();
    capability.webview = intent.label;
    capability.local = true;
    capability.permissions = {"allow-gateway-profile-request", "allow-window-chrome-request",
                              "allow-window-chrome-drag"};
    if (!app.add_capability(capability)) {
        return std::unexpected(std::string("Could not enable Gateway recovery controls."));
    }
    // The detail is built into the start script, so the page has the message before its own code
    // runs.
    nlohmann::json detail = {{"error", std::string(message)},
                             {"id", saved_id ? nlohmann::json(*saved_id) : nlohmann::json(nullptr)}};
    std::string script = fmt::format("{}\nif(window===window.top) window.__TARNWICK_GATEWAY_RECOVERY__={};",
                                     window_chrome::initialization_script(std::nullopt, false), json_text(detail));
    auto options = local_page_options(intent.label, gateways_page_url(), std::move(script));
    options.on_page_load = [&app](const std::string& webview, const std::string&, app_framework::PageLoadEvent event) {
        // Sent again after each finished load: the script keeps the detail of its creation, while
        // the route may hold a newer notice by the time the page is reloaded.
        if (event == app_framework::PageLoadEvent::Finished) publish_recovery(app, webview);
    };
    if (!app.create_webview(intent.label, std::move(options))) {
        return std::unexpected(std::string(
            "Could not open Gateway recovery. Use Manage Gateways from the native menu to fix this connection."));
    }
    window_chrome::observe_history(app, intent.label);
    return {};
}

// Sends the recovery page what the route holds now. It does nothing once the window has left
// recovery or its view shows another page, so a late call is harmless to the page that came after.
void publish_recovery(app_framework::App& app, std::string_view label) {
    nlohmann::json detail;
    {
        auto lock = windows_of(app)->lock();
        if (lock.poisoned()) return;
        const WindowRoute* route = lock->route(label);
        if (route == nullptr || !route->recovery_mark) return;
        // The primary target becomes a null id, the same form that open_profile_recovery puts into
        // the start script. The values are copied under the lock and sent after it.
        detail = {{"error", route->notice.value_or("")},
                  {"id", route->target == primary_target ? nlohmann::json(nullptr) : nlohmann::json(route->target)}};
    }
    auto address = current_address(app.webviews(), label);
    if (!address || !local_settings_url(*address)) return;
    // The text is used twice: stored on the window for page code that reads it later, and sent as
    // an event to code that is already listening.
    const std::string detail_text = json_text(detail);
    (void)app.evaluate(std::string(label),
                       fmt::format("if(window===window.top && location.href==={}) "
                                   "{{window.__TARNWICK_GATEWAY_RECOVERY__={};window.dispatchEvent(new "
                                   "CustomEvent('tarnwick:gateway-recovery',{{detail:{}}}));}}",
                                   json_text(address->href()), detail_text, detail_text));
}

}  // namespace gateway_windows

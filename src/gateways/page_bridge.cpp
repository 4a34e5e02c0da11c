/*
 * Gives each gateway window its dashboard document and builds the JavaScript that later speaks to
 * the page. Preparing a document checks the address, grants the origin its command, finds browsing
 * storage for a saved gateway, then records the document in the window's route and returns the
 * bridge script and token. Later messages travel as DOM events: gateway lists go to documents that
 * have a load id, while an error for one still loading waits in its route. Routes and grants are
 * shared state behind the router lock, which is released before scripts are evaluated or menus
 * refilled.
 */
#include "gateways/page_bridge.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include <app_framework/app.hpp>
#include <app_framework/capabilities.hpp>
#include <base/text.hpp>

#include "gateway_page_scripts.hpp"
#include "gateways/profiles.hpp"
#include "gateways/routing.hpp"
#include "shell/app_events.hpp"
#include "shell/desktop_state.hpp"

namespace gateway_windows {

namespace {

// The event name is placed between quotes unescaped, so it has to be a plain constant; variable
// data belongs in the detail, which is written as JSON. The closing semicolon lets scripts be
// joined end to end.
std::string dispatch_script(std::string_view event, const nlohmann::json& detail) {
    return "window.dispatchEvent(new CustomEvent('" + std::string(event) + "',{detail:" + json_text(detail) + "}));";
}

// An address's text without its query and fragment.
std::string without_query(const base::Url& url) {
    std::string text = url.href();
    text.erase(std::min(text.find('#'), text.size()));
    text.erase(std::min(text.find('?'), text.size()));
    return text;
}

nlohmann::json gateway_entry(std::string id, std::string name, std::string_view kind, bool primary,
                             bool can_promote) {
    nlohmann::json entry = nlohmann::json::object();
    entry["canPromote"] = can_promote;
    entry["health"] = "unknown";
    entry["id"] = std::move(id);
    entry["isPrimary"] = primary;
    entry["kind"] = kind;
    entry["name"] = std::move(name);
    return entry;
}

// The new document goes into the window's route; how the selection that led here was made travels with it.
void install_document(Routing& routing, std::string_view label, std::string_view target, const base::Url& address,
                      std::string token, std::optional<std::string> storage_id) {
    WindowRoute& own = routing.windows.try_emplace(std::string(label)).first->second;
    // The mark is read before the pending selection, target and document are overwritten below. A
    // pending selection of this target wins unless the page began it; otherwise a reload of the
    // same target keeps its document's mark. With "a" shown and "b" pending from outside the page,
    // preparing "b" takes the pending mark and preparing "a" the one "a" already had.
    SelectionMark mark = SelectionMark::plain();
    if (own.pending && own.pending->intent.target == target && !own.pending->page_initiated) {
        mark = own.pending->mark;
    } else if (own.target == target && own.document) {
        mark = own.document->selection_mark.value_or(SelectionMark::plain());
    }
    // Moves on with each installed document, so a value noted for an earlier one no longer
    // matches.
    own.generation += 1;
    own.pending.reset();

    own.target = std::string(target);
    if (target == primary_target) {
        own.primary_generation = routing.primary_generation;
        // The published script, unless the caller tells which one the document was given.
        own.primary_script = primary_script_digest(routing.primary ? routing.primary->bootstrap : std::nullopt);
    } else {
        own.primary_generation.reset();
    }
    own.recovery_mark.reset();

    // Only the primary gateway can be native here, and an undecided state counts as not native.
    const bool native = target == primary_target && routing.primary_native.value_or(false);
    Document document = Document::prepared(address, native, std::move(storage_id));
    document.token = std::move(token);
    document.selection_mark = mark;
    own.document = std::move(document);
}

}  // namespace

std::string_view notice_installer_text() noexcept { return page_scripts::notice_installer; }

std::string_view bridge_function_text() noexcept { return page_scripts::bridge_function; }

// Compact text on one line. Invalid UTF-8, for example in a gateway's name or an error message,
// becomes the replacement character; the library's default handler would throw.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both "/ui/" and "/ui" give "/ui", and "/" gives an empty base, which the scripts take as no path
// limit.
std::string document_base(const base::Url& address) {
    std::string base = address.pathname();
    while (base.ends_with('/')) base.pop_back();
    return base;
}

// The checks run in the page at evaluation time, so a script queued for one document does nothing
// once another origin or path is shown. With base "/ui", the paths "/ui" and "/ui/x" pass but
// "/uix" does not. The script becomes a function body: its declarations stay local, and it must
// not end in a line comment, which would swallow the closing brackets.
std::string scoped_script(const Document& document, std::string_view script) {
    std::string out = "(() => { if (window !== window.top || location.origin !== ";
    out += json_text(document.address.origin());
    out += ") return; const base=";
    out += json_text(document_base(document.address));
    out += "; if (base && location.pathname !== base && !location.pathname.startsWith(base+'/')) return; ";
    out += script;
    out += " })();";
    return out;
}

// Unscoped: the caller limits it to the right page, by scoped_script or by a check of its own.
std::string notice_script(std::string_view message) {
    nlohmann::json detail = nlohmann::json::object();
    detail["message"] = std::string(message);
    return dispatch_script("tarnwick:gateway-notice", detail);
}

std::string gateway_list_update_script(const nlohmann::json& snapshot) {
    return dispatch_script("tarnwick:native-gateways-changed", snapshot);
}

// The token is null when there is no load id. Event dispatch is synchronous, so the page's ready
// listeners have already run when the notice follows.
std::string ready_script(const nlohmann::json& snapshot, const std::optional<std::string>& load_id,
                         const std::optional<std::string>& notice) {
    nlohmann::json detail = nlohmann::json::object();
    detail["snapshot"] = snapshot;
    detail["token"] = load_id ? nlohmann::json(*load_id) : nlohmann::json(nullptr);
    std::string script = dispatch_script("tarnwick:gateway-ready", detail);
    if (notice) script += notice_script(*notice);
    return script;
}

// The base and origin are derived just as in scoped_script, so the bridge is given the same limits
// that later scripts check.
nlohmann::json bridge_configuration(const base::Url& address, nlohmann::json snapshot) {
    nlohmann::json configuration = nlohmann::json::object();
    configuration["base"] = document_base(address);
    configuration["origin"] = address.origin();
    configuration["snapshot"] = std::move(snapshot);
    return configuration;
}

// The installer runs before the bridge function is called. A line break followed by a bracket does
// not end a JavaScript statement, so the installer text has to finish its last statement itself.
std::string bridge_script(const nlohmann::json& configuration) {
    std::string script(notice_installer_text());
    script += "\n(";
    script += bridge_function_text();
    script += ")(";
    script += json_text(configuration);
    script += ");";
    return script;
}

// A loaded document gets the notice at once, a loading one later, and a window without a document
// only on a known local page. The document is copied under the lock so that the script is
// evaluated after its release.
void show_error(app_framework::App& app, std::string_view label, std::string_view message) {
    std::optional<Document> ready;
    bool has_document = false;
    if (auto* held = app.try_state<std::shared_ptr<GatewayWindows>>(); held != nullptr && *held) {
        GatewayWindows::Lock locked = (*held)->lock();
        if (!locked.poisoned()) {
            if (WindowRoute* own = locked->route(label)) {
                has_document = own->document.has_value();
                if (has_document && own->document->load_id) {
                    ready = *own->document;
                } else {
                    // Shown with the window's next ready document (or the local page's next load).
                    own->notice = std::string(message);
                }
            }
        }
    }
    // Comes after the notice was stored, so a window whose web view does not exist yet keeps the
    // message in its route.
    if (!app.webviews().exists(label)) return;
    const std::string notice = notice_script(message);
    if (ready) {
        (void)app.evaluate(label, scoped_script(*ready, notice));
        return;
    }
    // A document still loading shows the notice with its ready event.
    if (has_document) return;

    // The window shows a local page: only the start page or the saved-gateways page of the main window's local
    // origin may show it, never a dashboard that has replaced it since.
    const auto* desktop = app.try_state<desktop::DesktopState>();
    if (desktop == nullptr) return;
    const std::string start = without_query(desktop->local_base_url());
    auto start_url = base::Url::parse(start);
    if (!start_url) return;
    auto settings = base::Url::parse("/gateways.html", *start_url);
    if (!settings) return;
    // These texts carry no query or fragment, and the script strips both from the page's address
    // before comparing, so a start page opened with a query still matches.
    nlohmann::json pages = nlohmann::json::array({start, settings->href()});
    (void)app.evaluate(label,
                       "if(window===window.top){const current=new URL(location.href);current.search='';current.hash='';"
                       "if(" + json_text(pages) + ".includes(current.href)){" + notice + "}}");
}

// The callback may be called from another thread and more than once, as the label is copied into
// every posted task. It holds the application by reference, so the application has to outlive it.
std::move_only_function<void(std::string)> error_shown_in(app_framework::App& app, std::string label) {
    return [&app, label = std::move(label)](std::string message) {
        (void)app.post_main([&app, label, message = std::move(message)] { show_error(app, label, message); });
    };
}

// Every step that can fail comes before install_document, so a failed call leaves the window's
// route and current document as they were. A capability granted on the way stays granted and is
// reused by the next attempt.
std::expected<DocumentRegistration, std::string> GatewayWindows::prepare_document(app_framework::App& app,
                                                                                  std::string_view label,
                                                                                  std::string_view target,
                                                                                  const base::Url& address) {
    if (!desktop::app_events::external_browser_url_allowed(address)) {
        return std::unexpected(std::string(invalid_dashboard_sentence));
    }
    const std::string origin = address.origin();
    // Grants are remembered per window and origin: a second window showing the same dashboard
    // needs its own.
    std::pair<std::string, std::string> grant{std::string(label), origin};

    bool granted = false;
    {
        Lock locked = lock();
        if (locked.poisoned()) return cancelled();
        granted = locked->granted.contains(grant);
    }
    if (!granted) {
        // The dashboard's origin may call the gateway command from this window only; every other page and
        // window stays denied.
        app_framework::RuntimeCapability capability{
            .identifier = "gateways-" + base::uuid_v4(),
            .webview = std::string(label),
            .local = false,
            .remote = {origin + "/*"},
            .permissions = {std::string(gateway_request_permission)},
        };
        // Called without the lock. The grant is recorded only after success, so a refused one is
        // tried again next time.
        if (!app.add_capability(capability)) return std::unexpected(std::string(capability_failed_sentence));
        Lock locked = lock();
        if (locked.poisoned()) return cancelled();
        locked->granted.insert(std::move(grant));
    }

    std::string token = base::uuid_v4();

    std::optional<std::filesystem::path> storage;
    std::optional<std::string> storage_id;
    // Only a saved gateway can have a storage folder; for the primary and discovered ones both
    // storage values stay empty.
    if (target != primary_target) {
        bool discovered = false;
        {
            Lock locked = lock();
            if (locked.poisoned()) return cancelled();
            discovered = locked->discovered.contains(target);
        }
        if (!discovered) {
            // A saved gateway: its browsing data lives in a private folder of its own, when it keeps any.
            auto browser_storage = profiles_->browser_storage(target);
            if (!browser_storage) return std::unexpected(std::move(browser_storage.error()));
            // Two layers: the outer result tells whether the lookup worked, the inner value
            // whether this gateway keeps browsing data. An empty inner value is no error and
            // leaves the storage unset.
            if (*browser_storage) {
                auto root = profile_browser_root(app);
                if (!root) return std::unexpected(std::move(root.error()));
                auto folder = profiles_->browser_data_dir(*root, target);
                if (!folder) return std::unexpected(std::move(folder.error()));
                auto created = private_profile_dir(*folder);
                if (!created) return std::unexpected(std::move(created.error()));
                storage = std::move(*created);
                storage_id = std::move(**browser_storage);
            }
        }
    }

    {
        Lock locked = lock();
        if (locked.poisoned()) return cancelled();
        // The token is copied into the route and moved into the registration below, so both hold
        // the same text.
        install_document(locked.routing(), label, target, address, token, std::move(storage_id));
    }

    // Taken after the document is installed, so currentId already names the new target, and
    // outside the block above because snapshot takes the lock itself.
    nlohmann::json configuration = bridge_configuration(address, snapshot(label));
    return DocumentRegistration{
        .app = &app,
        .label = std::string(label),
        .script = bridge_script(configuration),
        .token = std::move(token),
        .storage = std::move(storage),
    };
}

nlohmann::json GatewayWindows::snapshot(std::string_view label) {
    // What the registry already knows, before the router lock: the lists are made on the main thread, which never
    // waits on the credential store (an unlock prompt would freeze every window). Until the first read has been
    // made elsewhere no saved gateway is listed; that read publishes again.
    std::vector<GatewayProfileSummary> saved;
    // A failed listing is not reported; the result then simply holds no saved gateways.
    if (auto listed = profiles_->list_known()) saved = std::move(*listed);

    nlohmann::json result = nlohmann::json::object();
    nlohmann::json gateways = nlohmann::json::array();
    Lock locked = lock();
    // Still a well-formed answer for the page: an empty list with the primary gateway as current.
    if (locked.poisoned()) {
        result["currentId"] = primary_target;
        result["gateways"] = std::move(gateways);
        return result;
    }
    const Routing& routing = locked.routing();
    gateways.push_back(gateway_entry(std::string(primary_target), "Primary Gateway",
                                     routing.primary_native.value_or(false) ? "remote" : "local", true, false));
    // A saved gateway can be promoted only when it has a token; discovered ones never can.
    for (GatewayProfileSummary& entry : saved) {
        gateways.push_back(gateway_entry(std::move(entry.id), std::move(entry.name), "remote", false, entry.has_token));
    }
    for (const auto& [id, gateway] : routing.discovered) {
        gateways.push_back(gateway_entry(id, gateway.name, "remote", false, false));
    }
    const WindowRoute* own = routing.route(label);
    // A window without a route, or with an empty target, counts as showing the primary gateway.
    result["currentId"] = own != nullptr && !own->target.empty() ? own->target : std::string(primary_target);
    result["gateways"] = std::move(gateways);
    return result;
}

// Ready documents are copied out first because snapshot takes the router lock again for each
// window. The list is built per window, since currentId differs between them.
void GatewayWindows::publish_current(app_framework::App& app) {
    std::vector<std::pair<std::string, Document>> ready;
    {
        Lock locked = lock();
        if (!locked.poisoned()) {
            for (const auto& [label, route] : locked->windows) {
                if (route.document && route.document->load_id) ready.emplace_back(label, *route.document);
            }
        }
    }
    for (const auto& [label, document] : ready) {
        // The web view may have closed since the copy was made.
        if (!app.webviews().exists(label)) continue;
        (void)app.evaluate(label, scoped_script(document, gateway_list_update_script(snapshot(label))));
    }
    // The menu lock is taken only now that the router lock is released.
    refill_menus();
}

// Callable off the main thread. The posted task holds only a weak reference, so it does not keep
// this object alive and does nothing once it is gone. The state is read when the task runs, so
// changes made in between are included.
void GatewayWindows::publish(app_framework::App& app) {
    std::weak_ptr<GatewayWindows> weak = weak_from_this();
    (void)app.post_main([weak = std::move(weak), &app] {
        if (auto self = weak.lock()) self->publish_current(app);
    });
}

}  // namespace gateway_windows

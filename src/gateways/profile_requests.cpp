/*
 * Answers requests from the saved-gateways page with JSON or with a sentence the page can show.
 * Control enters at `gateway_profile_request`, which admits the caller and picks a coroutine by
 * the action text. Registry calls run on a blocking worker because they may reach the credential
 * store, while window state is handled on the main thread through `on_main`. A save or removal
 * carries its outcome in a `Change` from the registry step to `bring_in_line`, whose intents are
 * scheduled last. Opening and listing do not take the changes lock.
 */
#include "gateways/profile_requests.hpp"

#include <vector>

#include <base/async.hpp>

#include "gateways/gateway_windows.hpp"
#include "gateways/page_bridge.hpp"
#include "gateways/profiles.hpp"
#include "gateways/selection.hpp"

namespace gateway_windows {

namespace {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// A message that is not an object, a missing key and a value that is not a string all give
// nothing, so callers need one test. An "id" of 7 therefore counts as no id.
std::optional<std::string> text_member(const nlohmann::json& message, std::string_view key) {
    if (!message.is_object()) return std::nullopt;
    auto found = message.find(key);
    if (found == message.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Saves and removals, with the windows they bring in line, happen one at a time in call order, as if all ran on
// one thread; the credential store is never waited on by the main thread.
const base::AsyncMutex& changes_lock() {
    // Built on the first call and shared by every later one, so all `change` coroutines queue on
    // the same mutex.
    static const base::AsyncMutex lock;
    return lock;
}

// Main thread: the page that asked must still be a saved-gateways page.
std::expected<void, std::string> still_source(app_framework::App& app, const std::string& webview) {
    // A window can close or move to another page while a coroutine waits, so the label is looked
    // up again here and the request ends as cancelled when it no longer fits.
    if (!app.webviews().exists(webview) || !windows_of(app)->profile_source(app, webview)) return cancelled();
    return {};
}

// Carries the result of a save or removal to the main thread. An edit that moves a gateway from id
// A to id B has `invalidated` and `previous_id` A and `target` B; a removal of A has no `target`.
struct Change {
    nlohmann::ordered_json reply;
    // The gateway whose windows are brought in line, and what they show next (none: removed).
    std::string invalidated;
    std::optional<std::string> target;
    // The id the page sent, empty when a new entry was saved.
    std::optional<std::string> previous_id;
    bool remembered = false;
};

// Main thread: windows that showed the changed gateway reload it, or leave it when it was removed.
std::expected<std::vector<Intent>, std::string> bring_in_line(app_framework::App& app, const std::string& caller,
                                                              const Change& change) {
    auto windows = windows_of(app);
    std::vector<std::string> shown;
    {
        // The lock ends with this block, because the loop below opens pages and closes windows and
        // takes the lock again for each step that needs it.
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        lock->explicit_selection();
        shown = lock->invalidate_profile(change.invalidated);
    }
    std::vector<Intent> intents;
    for (const auto& label : shown) {
        std::string target;
        if (change.target) {
            // An edited gateway's windows go to its current id. After a removal the main window
            // falls back to the primary target, while other windows have nothing left to show and
            // are closed.
            target = *change.target;
        } else if (label == main_label) {
            target = std::string(primary_target);
        } else {
            close_window(app, label);
            continue;
        }
        // Each window is begun twice: this first intent serves the recovery page, and the one
        // begun after that page is open is what the caller schedules.
        Intent placeholder;
        {
            auto lock = windows->lock();
            if (lock.poisoned()) return cancelled();
            placeholder = lock->begin(label, target, std::nullopt).intent;
            if (change.remembered && !lock->closing) {
                // Reloaded on the edited gateway, it stays the remembered one once its dashboard loads.
                lock->route(label)->pending->mark = SelectionMark::carried(lock->selection_serial);
            }
        }
        auto recovered = open_profile_recovery(app, placeholder, "");
        // One window that cannot show its recovery page is reported on the asking page and left
        // out of the intents; the remaining windows are still handled.
        if (!recovered) {
            show_error(app, caller, recovered.error());
            continue;
        }
        auto lock = windows->lock();
        if (lock.poisoned()) return cancelled();
        intents.push_back(lock->begin(label, target, std::nullopt).intent);
    }
    // Published after the loop, when every affected window has been given its new target or
    // closed.
    publish_profile_catalog(app, caller, change.previous_id, change.target);
    windows->publish(app);
    return intents;
}

// `message` is a reference into the frame of `gateway_profile_request`, which waits for this
// coroutine. The id is copied into each lambda, so nothing run elsewhere depends on that
// reference.
base::Awaitable<Reply> open(app_framework::App& app, std::string caller, const nlohmann::json& message) {
    auto id = text_member(message, "id");
    if (!id) co_return refuse("Choose a saved Gateway.");
    auto profiles = app.state<std::shared_ptr<GatewayProfiles>>();
    auto lookup = [profiles, id = *id] { return profiles->get(id); };
    auto reading = app.runtime().spawn_blocking(std::move(lookup));
    auto saved = co_await std::move(reading);
    // Two layers can fail: the outer result is the worker run itself, the inner one is the
    // registry's answer, such as a gateway that no longer exists.
    if (!saved) co_return refuse(saved.error().message);
    if (!*saved) co_return std::unexpected(std::move(saved->error()));
    // The settings window stays as it is and the gateway is opened with `NewWindow`. Any other
    // admitted page is replaced by the gateway in its own window, which takes the path below.
    if (caller == settings_label) {
        auto selecting = select_window(app, *id, std::nullopt, NewWindow{});
        auto selected = co_await std::move(selecting);
        if (!selected) co_return std::unexpected(std::move(selected.error()));
        co_return nlohmann::ordered_json(nullptr);
    }
    // The source check, the reading of the address and the start of the intent form one
    // main-thread step, so no other main-thread work can change the page between them.
    auto beginning = [&app, caller, id = *id]() -> std::expected<Intent, std::string> {
        if (auto source = still_source(app, caller); !source) return std::unexpected(std::move(source.error()));
        auto info = app.webviews().find(caller);
        if (!info) return cancelled();
        auto address = base::Url::parse(info->url);
        if (!address) return cancelled();
        auto lock = windows_of(app)->lock();
        if (lock.poisoned()) return cancelled();
        lock->explicit_selection();
        Intent intent = lock->begin(caller, id, std::nullopt).intent;
        // Only while the window still shows this page.
        intent.return_address = *address;
        lock->upgrade_selection(intent, true);
        return intent;
    };
    auto begun = on_main(app, std::move(beginning));
    auto intent = co_await std::move(begun);
    if (!intent) co_return std::unexpected(std::move(intent.error()));
    auto selecting = select_intent(app, std::move(*intent));
    auto selected = co_await std::move(selecting);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    co_return nlohmann::ordered_json(nullptr);
}

// The source is checked before the registry is read, so a page that has gone costs no store
// access.
base::Awaitable<Reply> list(app_framework::App& app, std::string caller) {
    auto checking = on_main(app, [&app, caller] { return still_source(app, caller); });
    auto source = co_await std::move(checking);
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto profiles = app.state<std::shared_ptr<GatewayProfiles>>();
    auto listing = [profiles]() -> Reply {
        auto listed = profiles->list();
        if (!listed) return std::unexpected(std::move(listed.error()));
        auto selected = profiles->selected();
        if (!selected) return std::unexpected(std::move(selected.error()));
        nlohmann::ordered_json reply = nlohmann::ordered_json::object();
        reply["profiles"] = nlohmann::ordered_json::array();
        for (const auto& summary : *listed) reply["profiles"].push_back(summary.to_json());
        // No selection is sent as an explicit null, so the key is present in every successful
        // reply.
        reply["selectedId"] = *selected ? nlohmann::ordered_json(**selected) : nlohmann::ordered_json(nullptr);
        return reply;
    };
    auto reading = app.runtime().spawn_blocking(std::move(listing));
    auto read = co_await std::move(reading);
    if (!read) co_return refuse(read.error().message);
    // Windows are told of the list only after both registry reads succeeded.
    if (*read) windows_of(app)->publish(app);
    co_return std::move(*read);
}

// Arguments are taken by value because the coroutine may wait a long time for its turn. The guard
// lives until the coroutine ends, so the next change starts only after this one has scheduled its
// windows.
base::Awaitable<Reply> change(app_framework::App& app, std::string caller, std::string action,
                              nlohmann::json message) {
    auto locking = changes_lock().lock();
    auto guard = co_await std::move(locking);
    // Checked after the lock is held, not before: the page may have closed while earlier changes
    // were running.
    auto checking = on_main(app, [&app, caller] { return still_source(app, caller); });
    auto source = co_await std::move(checking);
    if (!source) co_return std::unexpected(std::move(source.error()));
    std::optional<std::string> id = text_member(message, "id");
    auto windows = windows_of(app);
    auto profiles = app.state<std::shared_ptr<GatewayProfiles>>();
    Change made;
    if (action == "save") {
        // An empty name is accepted here, since `save` in the registry then uses the target's key
        // as the name; only a missing or non-text name is refused.
        auto name = text_member(message, "name");
        if (!name) co_return refuse("Enter a Gateway name.");
        if (!message.contains("connection")) co_return refuse("Enter a Gateway connection.");
        auto request = remote_gateway::RemoteGatewayRequest::from_json(message["connection"]);
        if (!request) co_return refuse("Invalid Gateway connection.");
        auto saving = [profiles, windows, id, name = *name, request = std::move(*request)]() mutable
            -> std::expected<std::pair<GatewayProfileSummary, bool>, std::string> {
                auto selected = profiles->selected();
                if (!selected) return std::unexpected(std::move(selected.error()));
                bool remembered = false;
                // Worked out before the save, because an edit that changes the id also clears the
                // registry's selection and the old id could no longer be matched. The window lock
                // is released before the credential store is written.
                if (id) {
                    auto lock = windows->lock();
                    if (lock.poisoned()) return cancelled();
                    remembered = lock->remembers_edited_target(*id) ||
                                 (*selected == id && (!lock->explicit_target || lock->explicit_target == id));
                }
                auto summary = profiles->save(name, id, std::move(request));
                if (!summary) return std::unexpected(std::move(summary.error()));
                // The explicit target moves to the new id only once the save has succeeded, so a
                // failed save leaves it on the old one.
                if (remembered) {
                    auto lock = windows->lock();
                    if (lock.poisoned()) return cancelled();
                    lock->explicit_target = summary->id;
                }
                return std::pair{std::move(*summary), remembered};
        };
        auto storing = app.runtime().spawn_blocking(std::move(saving));
        auto stored = co_await std::move(storing);
        if (!stored) co_return refuse(stored.error().message);
        if (!*stored) co_return std::unexpected(std::move(stored->error()));
        const auto& [summary, remembered] = **stored;
        made.reply = summary.to_json();
        // Windows still know an edited gateway by its old id. Without an id the entry's own id is
        // used, which matters when the save replaced an existing entry for the same target.
        made.invalidated = id.value_or(summary.id);
        made.target = summary.id;
        made.previous_id = id;
        made.remembered = remembered;
    } else {
        if (!id) co_return refuse("Choose a saved Gateway.");
        auto removal = [profiles, id = *id] { return profiles->remove(id); };
        auto removing = app.runtime().spawn_blocking(std::move(removal));
        auto removed = co_await std::move(removing);
        if (!removed) co_return refuse(removed.error().message);
        if (!*removed) co_return std::unexpected(std::move(removed->error()));
        made.reply = nullptr;
        made.invalidated = *id;
        made.previous_id = id;
    }
    // `made` is copied into the lambda because its reply is still needed after the windows are in
    // line.
    auto aligning = on_main(app, [&app, caller, made] { return bring_in_line(app, caller, made); });
    auto intents = co_await std::move(aligning);
    if (!intents) co_return std::unexpected(std::move(intents.error()));
    // The selections are started but not awaited, so the page gets its reply without waiting for
    // dashboards to load.
    for (auto& intent : *intents) schedule_selection(app, std::move(intent));
    co_return std::move(made.reply);
}

}  // namespace

// Each request passes the caller check before its content is looked at. A message that is not an
// object has no action text and is refused as missing one.
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> gateway_profile_request(app_framework::App& app,
                                                                                           std::string webview,
                                                                                           nlohmann::json message) {
    if (!windows_of(app)->profile_source(app, webview)) {
        co_return refuse("Saved Gateways can only be managed from Gateway settings.");
    }
    auto action = text_member(message, "action");
    if (!action) co_return refuse("Missing saved Gateway action.");
    if (*action == "open") {
        auto opening = open(app, std::move(webview), message);
        auto opened = co_await std::move(opening);
        co_return opened;
    }
    if (*action == "list") {
        auto listing = list(app, std::move(webview));
        auto listed = co_await std::move(listing);
        co_return listed;
    }
    if (*action == "save" || *action == "remove") {
        auto changing = change(app, std::move(webview), std::move(*action), std::move(message));
        auto changed = co_await std::move(changing);
        co_return changed;
    }
    co_return refuse("Unknown saved Gateway action.");
}

}  // namespace gateway_windows

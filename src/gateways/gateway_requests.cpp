/*
 * Answers what a gateway dashboard page asks of the desktop. A request is first checked against
 * its window's current document, which yields an authority (label, document token, load id) that
 * goes to the handler of the named action. Steps that act on a window run on the main thread and
 * check that authority again there, because dialogs, registry reads and connection waits leave
 * time for the page to be replaced. Failures come back as the sentence of the reply's error;
 * success is JSON null, or an object for a signed challenge.
 */
#include "gateways/gateway_requests.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <base/text.hpp>
#include <fmt/format.h>

#include "connection/gateway_client.hpp"
#include "connection/gateway_control_auth.hpp"

#include "gateways/authorization.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/profiles.hpp"
#include "gateways/selection.hpp"
#include "gateways/window_services.hpp"

namespace gateway_windows {

namespace {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

// How long a dashboard's challenge waits for the desktop's connection to come up.
constexpr std::chrono::seconds control_auth_wait{15};

// Copies the sentence, because the constants are views while a reply owns its error text.
std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// Main thread: the calling web view is still there and its window's current document still trusts the page.
std::expected<DocumentAuthority, std::string> still_authorized(app_framework::App& app, const std::string& label,
                                                               const DocumentAuthority& authority) {
    if (!app.webviews().exists(label)) return cancelled();
    // Looks up by load id what the window trusts at this moment, so a page that has been reloaded
    // since the request began is turned down.
    auto granted = windows_of(app)->authorize(app.webviews(), label, authority.load_id);
    if (!granted) return std::unexpected(std::move(granted.error()));
    // The token names one preparation of the document; a document prepared anew in the same window
    // has another one and ends the request.
    if (granted->token != authority.token) return cancelled();
    return granted;
}

// Turns the outcome of select_window into a page reply. The authority goes along because
// window_step checks the page once more on the main thread before it touches the window.
base::Awaitable<Reply> select(app_framework::App& app, std::string target, DocumentAuthority authority,
                              WindowPlacement placement) {
    auto selecting = select_window(app, std::move(target), std::move(authority), std::move(placement));
    auto selected = co_await std::move(selecting);
    if (!selected) co_return std::unexpected(std::move(selected.error()));
    co_return nlohmann::ordered_json(nullptr);
}

// "open-settings" and "reconnect-cancel": one step on the main thread, for a page that is still trusted.
base::Awaitable<Reply> window_action(app_framework::App& app, std::string label, DocumentAuthority authority,
                                     bool settings) {
    auto acting = [&app, label, authority, settings]() -> Reply {
        // The check sits inside the main-thread step, directly before the action, so it speaks for
        // the page as it is when the action runs and not as it was when the request arrived.
        auto still = still_authorized(app, label, authority);
        if (!still) return std::unexpected(std::move(still.error()));
        if (settings) {
            auto opened = open_settings(app);
            if (!opened) return std::unexpected(std::move(opened.error()));
        } else {
            // The label is that of the calling web view and not something read from the message,
            // so a page can drop the pending selection of its own window but not that of another.
            windows_of(app)->cancel_pending(app, label);
        }
        return nlohmann::ordered_json(nullptr);
    };
    auto pending = on_main(app, std::move(acting));
    auto acted = co_await std::move(pending);
    co_return acted;
}

// The user's answer, then the promotion itself; a "Cancel" is a success that changes nothing.
base::Awaitable<std::expected<void, std::string>> confirm_and_promote(app_framework::App& app, std::string name,
                                                                      remote_gateway::RemoteGatewayRequest request,
                                                                      std::shared_ptr<const PromotionGuard> guard) {
    auto asking = confirm_gateway_primary(app, std::move(name));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A "Cancel" leaves here as success: the page gets null, and set_primary still withdraws the
    // intent it began.
    if (!*answer) co_return std::expected<void, std::string>{};
    // The guard reads the saved gateways, which may wait on the credential store: never on the main thread.
    auto windows = windows_of(app);
    // The closure holds its own references to the router and the guard, so both stay alive while
    // the blocking pool works.
    auto checking = [&app, windows, guard] { return guard->current(*windows, app.webviews()); };
    auto check = app.runtime().spawn_blocking(std::move(checking));
    auto current = co_await std::move(check);
    // Two failures share this answer: the blocking task did not complete (outer result), or the
    // guard found that the choice no longer stands (inner value).
    if (!current || !*current) co_return cancelled();
    // The service may be unset, so it is tested before the call. The guard is handed on with the
    // request, as the promotion takes further time in which the choice can go stale.
    auto promote = window_services(app).promote_profile;
    if (!promote) co_return refuse(promotion_unavailable_sentence);
    auto promoting = promote(app, std::move(request), guard);
    auto promoted = co_await std::move(promoting);
    co_return promoted;
}

// Reads the saved gateway, marks the window as waiting, asks the user and promotes, then withdraws
// the mark. The token check comes before the mark and the question, so a gateway that cannot be
// promoted changes no window state. Name, request and revision all stem from the one read at the
// start.
base::Awaitable<Reply> set_primary(app_framework::App& app, std::string label, std::string target,
                                   DocumentAuthority authority) {
    auto profiles = app.state<std::shared_ptr<GatewayProfiles>>();
    auto lookup = [profiles, target] { return profiles->get(target); };
    auto reading = app.runtime().spawn_blocking(std::move(lookup));
    auto saved = co_await std::move(reading);
    // The outer result tells whether the blocking task ran, the inner one whether the registry
    // returned the gateway. The inner one may be looked at only after the outer one has proved to
    // hold a value.
    if (!saved) co_return refuse(saved.error().message);
    if (!*saved) co_return std::unexpected(std::move(saved->error()));
    SavedGateway gateway = std::move(**saved);
    if (!has_saved_token(gateway.request)) co_return refuse(no_saved_token_sentence);

    // The window waits for the user's answer with a pending intent that any other choice in it replaces, and that
    // no refresh or document of the same gateway takes over meanwhile.
    auto beginning = [&app, label, target, authority]() -> std::expected<Intent, std::string> {
        auto still = still_authorized(app, label, authority);
        if (!still) return std::unexpected(std::move(still.error()));
        auto lock = windows_of(app)->lock();
        if (lock.poisoned()) return cancelled();
        // Counting the choice and beginning its intent happen under one lock, so no other
        // selection can come between the two.
        lock->explicit_selection();
        Intent intent = lock->begin(label, target, authority).intent;
        // Relies on begin having left a route with a pending entry under this label; the lock held
        // since then keeps both in place.
        lock->route(label)->pending->page_initiated = true;
        return intent;
    };
    auto begun = on_main(app, std::move(beginning));
    auto intent = co_await std::move(begun);
    if (!intent) co_return std::unexpected(std::move(intent.error()));

    // Ties the promotion to this intent and to the revision that was read. If the gateway was read
    // at revision 4 and saved again as 5 while the question was open, the difference can be seen.
    auto guard = std::make_shared<const PromotionGuard>(
        PromotionGuard{.intent = *intent, .id = gateway.id, .revision = gateway.revision});
    auto promoting = confirm_and_promote(app, std::move(gateway.name), std::move(gateway.request), guard);
    auto promoted = co_await std::move(promoting);
    // Whatever happened, the window stops waiting; a newer choice made meanwhile is left alone.
    cancel_intent(app, *intent);
    if (!promoted) co_return std::unexpected(std::move(promoted.error()));
    co_return nlohmann::ordered_json(nullptr);
}

// Whether the page may have its challenge signed: the current load of the native Primary Gateway dashboard, still
// within its route.
std::expected<base::Url, std::string> control_auth_source(app_framework::App& app,
                                                          const DocumentAuthority& authority) {
    // The address comes from the web view itself, so the message has no say in where the page
    // claims to be.
    auto address = current_address(app.webviews(), authority.label);
    if (!address) return cancelled();
    auto lock = windows_of(app)->lock();
    if (lock.poisoned()) return cancelled();
    // The routing state is read under the lock, so the document and the route it is compared with
    // belong to the same moment.
    auto allowed = authorize_control_auth(lock.routing(), authority, *address);
    if (!allowed) return std::unexpected(std::move(allowed.error()));
    return std::move(*address);
}

base::Awaitable<Reply> connect_auth(app_framework::App& app, DocumentAuthority authority, nlohmann::json message) {
    // The message is an object here, since request_action has already found a text "type" in it;
    // looking up a member is therefore valid.
    if (!message.contains("challenge")) co_return refuse(missing_challenge_sentence);
    auto challenge = gateway_control_auth::Challenge::from_json(message["challenge"]);
    if (!challenge) co_return refuse(invalid_challenge_sentence);
    // Reading and validating are separate steps: a challenge that cannot be read gets the fixed
    // sentence, one that breaks a rule gets the validator's own.
    if (auto valid = gateway_control_auth::Challenge::validate(*challenge); !valid) {
        co_return std::unexpected(std::move(valid.error()));
    }
    // Signing is tied to the configuration seen now: a newer one makes the wait or the signing fail.
    gateway_ws::GatewayClient client = app.state<gateway_ws::GatewayClient>();
    const gateway_ws::GatewayGeneration generation = client.generation();
    if (auto source = control_auth_source(app, authority); !source) {
        co_return std::unexpected(std::move(source.error()));
    }

    // The connection is activated only after the page has passed its first check, so a page
    // without the right to a signature does not set it going.
    client.activate();
    auto waiting = client.wait_for_native_control_auth(generation);
    auto bounded = base::before_deadline(std::move(waiting), base::Clock::now() + control_auth_wait);
    auto waited = co_await std::move(bounded);
    // The outer result is empty when the 15 seconds run out, which asks the user to retry; the
    // inner one carries the client's own reason for failing.
    if (!waited) co_return refuse(control_auth_not_ready_sentence);
    if (!*waited) co_return std::unexpected(std::move(waited->error()));

    // The page may have changed during the wait; it is checked again and signed for under one router lock.
    auto signing = [&app, authority, client, generation, challenge = std::move(*challenge)]() -> Reply {
        if (!app.webviews().exists(authority.label)) return cancelled();
        // Read anew, because the address seen before the wait may belong to a page that has since
        // been left.
        auto address = current_address(app.webviews(), authority.label);
        if (!address) return cancelled();
        auto lock = windows_of(app)->lock();
        if (lock.poisoned()) return cancelled();
        auto allowed = authorize_control_auth(lock.routing(), authority, *address);
        if (!allowed) return std::unexpected(std::move(allowed.error()));
        auto answer = client.native_control_auth(generation, *address, challenge);
        if (!answer) return std::unexpected(std::move(answer.error()));
        nlohmann::ordered_json reply = nlohmann::ordered_json::object();
        reply["id"] = challenge.id;
        // Goes through text to bring the client's answer into the ordered JSON type that replies
        // use.
        reply["result"] = nlohmann::ordered_json::parse(answer->dump());
        return reply;
    };
    auto pending = on_main(app, std::move(signing));
    auto signed_answer = co_await std::move(pending);
    co_return signed_answer;
}

}  // namespace

// A message that is no object, one without "type" and one whose "type" is not text all give none:
// {"type": 5} ends in the missing-action sentence, {"type": "close"} in the unknown-action one.
std::optional<std::string> request_action(const nlohmann::json& message) {
    if (!message.is_object()) return std::nullopt;
    auto found = message.find("type");
    if (found == message.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// An "id" that is absent or not text falls back silently: {"id": 7} means the Primary Gateway,
// {"id": "manual-7"} means "manual-7".
std::string request_target(const nlohmann::json& message) {
    if (message.is_object()) {
        auto found = message.find("id");
        if (found != message.end() && found->is_string()) return found->get<std::string>();
    }
    return std::string(primary_target);
}

// A token made of white space alone counts as none, since nothing is left after trimming.
bool has_saved_token(const remote_gateway::RemoteGatewayRequest& request) {
    return request.token && !base::trim_white_space(*request.token).empty();
}

app_framework::MessageDialog primary_confirmation(std::string_view name) {
    app_framework::MessageDialog dialog;
    dialog.title = "Change Primary Gateway";
    // The name is a format argument and not part of the pattern, so braces in it are printed as
    // they stand.
    dialog.message = fmt::format(
        "Set {} as Primary? Quick Chat and the desktop connection will use this Gateway. Other saved Gateway windows "
        "stay open.",
        name);
    dialog.buttons = app_framework::DialogButtons::OkCancel;
    dialog.ok_label = "Set as Primary";
    dialog.cancel_label = "Cancel";
    return dialog;
}

// Bridges the dialog's callback to the coroutine with a one-shot channel: the callback owns the
// sender, and the coroutine waits on the receiver.
base::Awaitable<std::expected<bool, std::string>> confirm_gateway_primary(app_framework::App& app, std::string name) {
    auto [answered, answer] = base::make_oneshot<bool>();
    // A dialog service that has been supplied wins over the GTK one. The local pointer lives in
    // the coroutine frame and keeps the dialogs alive until the answer is in.
    std::shared_ptr<app_framework::Dialogs> dialogs = window_services(app).dialogs;
    if (!dialogs) dialogs = app_framework::make_gtk_dialogs(app.main_thread());
    dialogs->show_message(primary_confirmation(name),
                          [answered = std::move(answered)](app_framework::DialogAnswer chosen) mutable {
                              // A dialog that ended without a button drops the sender: no answer was given.
                              if (chosen == app_framework::DialogAnswer::ClosedWithoutAnswer) return;
                              answered.send(chosen == app_framework::DialogAnswer::Accepted);
                          });
    auto receiving = answer.receive();
    auto received = co_await std::move(receiving);
    // Nothing was received because the sender was destroyed unused, which is how a dialog closed
    // without a button shows up here.
    if (!received) co_return refuse(confirmation_closed_sentence);
    co_return *received;
}

base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> gateway_request(app_framework::App& app,
                                                                                   std::string webview,
                                                                                   nlohmann::json message,
                                                                                   std::string token) {
    // Nothing the page sent is read before the page is known to be its window's current dashboard document.
    auto authority = windows_of(app)->authorize(app.webviews(), webview, token);
    if (!authority) co_return std::unexpected(std::move(authority.error()));
    const std::string label = webview;
    auto action = request_action(message);
    if (!action) co_return refuse(missing_action_sentence);
    // Read ahead for all actions, though only the selecting ones and "set-primary" use it.
    std::string target = request_target(message);

    if (*action == "select" || *action == "reconnect" || *action == "open-window") {
        WindowPlacement placement = NewWindow{};
        // "select" stays in the calling window and brings it forward, "reconnect" stays in it
        // without doing so, and "open-window" keeps the NewWindow placement from the line above.
        if (*action != "open-window") placement = NamedWindow{.label = label, .present = *action == "select"};
        auto selecting = select(app, std::move(target), std::move(*authority), std::move(placement));
        auto selected = co_await std::move(selecting);
        co_return selected;
    }
    if (*action == "open-settings" || *action == "reconnect-cancel") {
        auto acting = window_action(app, label, std::move(*authority), *action == "open-settings");
        auto acted = co_await std::move(acting);
        co_return acted;
    }
    if (*action == "set-primary") {
        auto promoting = set_primary(app, label, std::move(target), std::move(*authority));
        auto promoted = co_await std::move(promoting);
        co_return promoted;
    }
    if (*action == "connectAuth") {
        // The message is passed whole, since the challenge is still inside it and has not been
        // looked at yet.
        auto signing = connect_auth(app, std::move(*authority), std::move(message));
        auto signed_answer = co_await std::move(signing);
        co_return signed_answer;
    }
    co_return refuse(unknown_action_sentence);
}

}  // namespace gateway_windows

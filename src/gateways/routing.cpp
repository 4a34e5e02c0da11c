/*
 * Keeps, per window label, the gateway a window shows, the selection pending for it and its
 * document, and decides what a selection, page load or navigation may change. A selection raises
 * the window's generation and hands out an Intent with that stamp; work done in between brings the
 * Intent back to `current`, which refuses it once the window has moved on. Documents carry a
 * second stamp, token and generation, checked through DocumentEvent. The Primary Gateway's route
 * has its own generation, used to find windows that need its page loaded again. The GatewayWindows
 * functions at the end lock this state, count background jobs so that closing can wait for them,
 * and leave store writes and tunnel teardown to the pool, outside that lock.
 */
#include "gateways/routing.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <app_framework/runtime.hpp>
#include <base/text.hpp>

namespace gateway_windows {

// An absent script and an empty one give the same digest, so a page loaded without a script
// matches a route whose script is empty.
base::Sha256Digest primary_script_digest(const std::optional<std::string>& script) {
    // The conditional makes a temporary string; the view into it stays valid because the temporary
    // lives until the return expression has been evaluated.
    return base::sha256(std::string_view(script ? *script : std::string()));
}

// A window created again under an old label gets a new instance, so intents and document events
// made for the earlier window no longer match.
WindowRoute::WindowRoute() : instance(base::uuid_v4()) {}

// Looks up without creating: an unknown label gives null, and callers have to handle that. `begin`
// is the way to create the entry.
const WindowRoute* Routing::route(std::string_view label) const {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : &found->second;
}

WindowRoute* Routing::route(std::string_view label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : &found->second;
}

// Raising the generation voids the intents handed out before, even if the same target is chosen
// again. The document's mark goes too, so an abandoned choice no longer counts in
// `remembers_edited_target`. The window's target, document and recovery mark stay.
void Routing::reset_selection(WindowRoute& route) {
    route.generation += 1;
    route.pending.reset();
    if (route.document) route.document->selection_mark.reset();
}

// The test that late results must pass before they touch a window. Instance and generation tie the
// intent to one selection: an intent stamped 4 is refused once another `begin` has moved the
// window to 5. The target is compared as well, since the pending selection must be for the same
// gateway.
bool Routing::current(const Intent& intent) const {
    if (closing) return false;
    const WindowRoute* own = route(intent.label);
    if (own == nullptr || own->instance != intent.instance || own->generation != intent.generation) return false;
    if (!own->pending || own->pending->intent.target != intent.target) return false;
    // A selection that no page asked for has no authority and depends on the window's stamp alone.
    if (!intent.authority) return true;
    // The asking page must still be the current load of its document: a reload or a new document voids the request.
    const WindowRoute* source = route(intent.authority->label);
    if (source == nullptr || !source->document) return false;
    const Document& document = *source->document;
    // A document without a load id is still loading, has failed or was invalidated, so it cannot
    // vouch for a request.
    return document.token == intent.authority->token && document.load_id &&
           *document.load_id == intent.authority->load_id;
}

// Starts a selection, replacing a pending one, and creates the window entry if the label is new.
// The result is a copy: a caller that fills in more of the intent must also write it to the stored
// pending selection, as `refresh_primary` and `reserve_initial_selection` do.
PendingSelection Routing::begin(std::string_view label, std::string_view target,
                                std::optional<DocumentAuthority> authority) {
    WindowRoute& own = windows.try_emplace(std::string(label)).first->second;
    own.generation += 1;
    Intent intent{
        .label = std::string(label),
        .instance = own.instance,
        .target = std::string(target),
        .authority = std::move(authority),
        .return_address = std::nullopt,
        .address = std::nullopt,
        .generation = own.generation,
    };
    // Choosing the same gateway again during a recovery keeps the recovery mark, so an explicit
    // choice is not downgraded to a plain one by the retry.
    SelectionMark mark = own.target == target && own.recovery_mark ? *own.recovery_mark : SelectionMark::plain();
    own.pending = PendingSelection{.mark = mark, .intent = std::move(intent), .page_initiated = false};
    // The new selection now carries the mark. Callers that want to keep the document's old mark
    // have to take it before calling `begin`.
    if (own.document) own.document->selection_mark.reset();
    return *own.pending;
}

// Unlike `current`, this ignores the asking page and the closing flag, so a selection can still be
// withdrawn after its page was reloaded or while the program closes. A newer selection is left
// alone because its generation differs.
void Routing::cancel_intent(const Intent& intent) {
    WindowRoute* own = route(intent.label);
    if (own == nullptr || own->instance != intent.instance || own->generation != intent.generation) return;
    if (!own->pending || own->pending->intent.target != intent.target) return;
    reset_selection(*own);
}

void Routing::cancel() { drop_selection(main_label); }

void Routing::drop_selection(std::string_view label) {
    if (WindowRoute* own = route(label)) reset_selection(*own);
}

// Replaces the stored intent with the caller's, addresses included, and optionally makes the
// selection the latest explicit choice. A stale intent changes nothing, not even the serial.
void Routing::upgrade_selection(const Intent& intent, bool explicit_choice) {
    if (!current(intent)) return;
    if (explicit_choice) {
        // The serial orders explicit choices across all windows: after it goes from 4 to 5, a mark
        // made with 4 is no longer the latest choice, as `begin_document_recovery` shows.
        selection_serial += 1;
        explicit_target = intent.target;
    }
    PendingSelection& pending = *route(intent.label)->pending;
    pending.intent = intent;
    if (explicit_choice) pending.mark = SelectionMark::explicit_choice(selection_serial);
}

// Tells the caller whether to start a selection, join one under way or leave the page as it is.
// The order matters: work under way is joined before `force` is looked at, so forcing does not
// restart a selection that is already running. It starts nothing itself; on Start the caller still
// has to call `begin`.
Admission Routing::admit_selection(std::string_view label, std::string_view target, bool force,
                                   bool explicit_choice) {
    WindowRoute* own = route(label);
    if (own == nullptr) return Admission::Start;

    if (own->pending && own->pending->intent.target == target && !own->pending->page_initiated &&
        current(own->pending->intent)) {
        // A copy, because `upgrade_selection` assigns its argument to the very pending intent this
        // one comes from.
        Intent intent = own->pending->intent;
        upgrade_selection(intent, explicit_choice);
        return Admission::UnderWay;
    }

    // The document of this target is still loading for an earlier selection: an explicit choice takes it over.
    if (own->target == target && own->document && own->document->selection_mark && !own->document->load_id &&
        own->document->load_state != LoadState::Failed) {
        // A selection that is not explicit joins the load without touching the mark, so it cannot
        // weaken an earlier explicit choice.
        if (explicit_choice) {
            selection_serial += 1;
            explicit_target = std::string(target);
            own->document->selection_mark = SelectionMark::explicit_choice(selection_serial);
        }
        return Admission::UnderWay;
    }

    // Forced: the gateway is opened again even if its page is already shown.
    if (force) {
        reset_selection(*own);
        return Admission::Start;
    }

    // The page counts as shown once its load has an id and no recovery is going on. For the
    // Primary Gateway it must also belong to the present route: a window at primary generation 3
    // while the route is at 4 has to start again.
    bool shown = own->target == target && !own->recovery_mark && own->document && own->document->load_id;
    if (shown && target == primary_target) {
        shown = own->primary_generation && *own->primary_generation == primary_generation;
    }
    // Done even when the page is shown: choosing the gateway already on screen thereby cancels a
    // pending move to another one.
    reset_selection(*own);
    return shown ? Admission::Shown : Admission::Start;
}

// An explicit choice ends the start-up selection for good: `reserve_initial_selection` needs phase
// Ready, and nothing leads from Finished back to it here. A placeholder still pending on the main
// window is cancelled, but a later selection with another stamp is kept.
void Routing::explicit_selection() {
    waiting_local_page.reset();
    if (initial.phase == InitialSelection::Phase::Reserved) {
        const WindowRoute* main = route(main_label);
        if (main != nullptr && initial.reserved(main->instance, main->generation)) cancel();
    }
    initial.phase = InitialSelection::Phase::Finished;
}

// Windows that already have the target come first, and those merely on their way to it second, so
// an existing page is preferred to one still being opened. None means that no window can be
// reused.
std::optional<std::string> Routing::window_for_target(std::string_view target) const {
    for (const auto& [label, own] : windows) {
        if (own.target != target) continue;
        // A primary window that is leaving for another gateway and shows no primary document is not one to reuse.
        if (target == primary_target && !own.primary_generation && own.pending &&
            own.pending->intent.target != primary_target) {
            continue;
        }
        return label;
    }
    // Second pass, reached when no window has the target yet; without it a second window could be
    // opened while the first is still connecting.
    for (const auto& [label, own] : windows) {
        if (own.pending && own.pending->intent.target == target) return label;
    }
    return std::nullopt;
}

// Asks `with_bootstrap` for the script of the current generation and copies it out of the
// callback, ignoring the URL and the flag. When `with_bootstrap` fails, its error is handed on and
// no partial script is returned.
std::expected<std::string, std::string> NativeControlBootstrap::bootstrap_script() {
    std::string script;
    auto done = with_bootstrap(generation(), [&script](const base::Url&, const std::string& built, bool) {
        script = built;
        return std::expected<void, std::string>{};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return script;
}

// Works on a copy, so a freshly built script reaches the caller without changing the published
// route or its generation.
std::expected<Route, std::string> Routing::primary_route(NativeControlBootstrap* connection) const {
    if (!primary) return std::unexpected(std::string("The Primary Gateway is not ready yet."));
    Route copy = *primary;
    // The flag is optional: when it is unset the comparison is false and the stored script is
    // used. For a native gateway the script comes from the connection instead, and the call fails
    // without one.
    if (primary_native == true) {
        if (connection == nullptr) return std::unexpected(std::string("Native Gateway connection is unavailable."));
        auto script = connection->bootstrap_script();
        if (!script) return std::unexpected(std::move(script.error()));
        copy.bootstrap = std::move(*script);
    }
    return copy;
}

// Publishes the route and starts a refresh for the windows that should move to it. Publishing the
// same URL, script and credentials flag again keeps the generation and refreshes nothing, though
// the native flag and the waiting local page are still updated.
PrimaryPublication Routing::publish_primary(const base::Url& url, std::optional<std::string> bootstrap,
                                            bool native, bool include_main, bool credentials) {
    bool changed = !primary || primary->url.href() != url.href() || primary->bootstrap != bootstrap ||
                   primary_credentials != credentials;
    // Windows record the route generation they were opened with, so going from 3 to 4 marks those
    // at 3 as behind without visiting them.
    if (changed) primary_generation += 1;
    // The Primary Gateway's dashboard is the newer request: the main window comes to it once it idles on it.
    waiting_local_page.reset();
    primary = Route{.url = url, .bootstrap = std::move(bootstrap)};
    primary_native = native;
    primary_credentials = credentials;

    // A main window that does not exist yet counts as idle.
    auto main_idle = [this] {
        const WindowRoute* main = route(main_label);
        return main == nullptr || (!main->recovery_mark && main->target == primary_target && !main->pending);
    };
    // Evaluated before the refreshes below, since refreshing the main window gives it a pending
    // selection and would make it look busy.
    PrimaryPublication publication{.main_idle = main_idle(), .refreshes = {}};
    if (!changed) return publication;

    // Labels are gathered first and refreshed afterwards, because `refresh_primary` goes through
    // `begin`, which writes to the map being walked.
    std::vector<std::string> labels;
    for (const auto& [label, own] : windows) {
        if (own.pending) {
            // A selection of the Primary Gateway under way was prepared for the old route and has
            // to restart. One that a page initiated, or that heads for another gateway, is left as
            // it is.
            if (!own.pending->page_initiated && own.pending->intent.target == primary_target &&
                current(own.pending->intent)) {
                labels.push_back(label);
            }
        } else if (label != main_label && own.target == primary_target && own.primary_generation &&
                   !own.recovery_mark) {
            labels.push_back(label);
        }
    }
    // The main window is skipped by the loop while idle and joins on request, provided that the
    // address it has loaded belongs to its dashboard document. The search keeps it from being
    // listed twice.
    if (include_main && std::ranges::find(labels, main_label) == labels.end()) {
        const WindowRoute* main = route(main_label);
        if (main != nullptr && main->target == primary_target && !main->pending && !main->recovery_mark &&
            main->document && matches_route(main->document->loaded_address, main->document->address)) {
            labels.emplace_back(main_label);
        }
    }
    for (const std::string& label : labels) publication.refreshes.push_back(refresh_primary(label).intent);
    return publication;
}

// Takes a new script, with `up` telling whether it carries credentials, and returns the refreshes
// to carry out. Unlike `publish_primary` it looks at what each page was loaded with: a page that
// lacks nothing is moved to the new generation without a reload.
std::vector<Intent> Routing::renew_primary_script(const base::Url& url, const std::string& script, bool up) {
    // A script without credentials may read the same as one built up with none of its own (a device token): which
    // of the two the route carries is part of the route.
    const bool changed = !primary || primary->url.href() != url.href() || primary->bootstrap != script ||
                         primary_credentials != up;
    // Kept from before the increment to recognise pages that were up to date until now. With 3
    // becoming 4, a page at 3 that lacks nothing moves to 4, while one at 2 moves only if its
    // document has the new URL.
    const std::uint64_t previous = primary_generation;
    if (changed) primary_generation += 1;
    primary = Route{.url = url, .bootstrap = script};
    primary_native = true;
    primary_credentials = up;

    std::vector<std::string> labels;
    for (auto& [label, own] : windows) {
        // A selection of the Primary Gateway prepared for the old route starts again on the new one.
        if (own.pending && changed && !own.pending->page_initiated && own.pending->intent.target == primary_target &&
            current(own.pending->intent)) {
            labels.push_back(label);
            continue;
        }
        // Windows of other gateways, those in recovery and those that have not been given a
        // primary document yet have nothing to compare with the new script.
        if (own.target != primary_target || !own.primary_generation || own.recovery_mark) continue;
        if (!primary_document_lacks(own)) {
            // Nothing the new script brings is missing from the page: it answers to the new route as it is. A page
            // of another dashboard address that was already behind stays behind.
            const bool own_address = own.document && own.document->address.href() == url.href();
            if (*own.primary_generation == previous || own_address) own.primary_generation = primary_generation;
            continue;
        }
        // The same route again brings nothing new: a page still lacking it was left for a reason that still holds,
        // or for its own load to ask.
        if (!changed) continue;
        // The document of a window whose selection is under way is that selection's business.
        if (own.pending) continue;
        // The main window is refreshed only while it shows the dashboard it was given; a page that has not come in
        // yet (still "about:blank") asks for the credentials once its load finishes.
        if (label == main_label &&
            (!own.document || !matches_route(own.document->loaded_address, own.document->address))) {
            continue;
        }
        labels.push_back(label);
    }
    std::vector<Intent> refreshes;
    for (const std::string& label : labels) refreshes.push_back(refresh_primary(label).intent);
    return refreshes;
}

// Compares the digest of the script the page was loaded with to that of the route's script. While
// the route carries no credentials no page lacks anything, even if the scripts differ.
bool Routing::primary_document_lacks(const WindowRoute& own) const {
    return primary && primary_credentials && own.primary_script != primary_script_digest(primary->bootstrap);
}

// Missing credentials make a page stale whatever its generation. Otherwise an equal generation
// settles it, and a page that is behind is stale only if its address differs: at 3 against 4 with
// the same URL and nothing lacking, it may stay.
bool Routing::primary_document_stale(const WindowRoute& own) const {
    if (primary_document_lacks(own)) return true;
    if (own.primary_generation && *own.primary_generation == primary_generation) return false;
    return !primary || !own.document || own.document->address.href() != primary->url.href();
}

// Called for a load that has finished: if the page came in without the credentials its route now
// carries, starts one more load and returns its intent. A window that is being moved or recovered
// is left to that work, and so is a page whose address has left the dashboard's route.
std::optional<Intent> Routing::catch_up_primary(const DocumentEvent& event, const base::Url& address) {
    const Document* document = current_document(event);
    if (document == nullptr || document->load_state != LoadState::Live || !document->native) return std::nullopt;
    WindowRoute& own = *route(event.label);
    if (own.target != primary_target || own.pending || own.recovery_mark || !own.primary_generation) {
        return std::nullopt;
    }
    if (!primary || primary_native != true || document->address.href() != primary->url.href() ||
        !matches_route(address, primary->url) || !primary_document_lacks(own)) {
        return std::nullopt;
    }
    // One attempt per route generation, otherwise a page that still lacks the script after its
    // reload would be loaded without end. After a catch-up at generation 4 the next one needs
    // generation 5.
    if (own.primary_catch_up == primary_generation) return std::nullopt;
    own.primary_catch_up = primary_generation;
    refresh_primary(event.label);
    PendingSelection& pending = *route(event.label)->pending;
    // The finished load took the selection mark (the choice is remembered once); the refresh reopens its page.
    pending.mark = SelectionMark::plain();
    // Reopens the page at the address where the load ended, in place of the one `refresh_primary`
    // picked.
    pending.intent.address = address;
    return pending.intent;
}

// Records what the page was given, which is what `primary_document_lacks` compares later. A window
// that has meanwhile turned to another gateway is not touched.
void Routing::primary_document_loaded(std::string_view label, const std::optional<std::string>& script) {
    WindowRoute* own = route(label);
    if (own != nullptr && own->target == primary_target) own->primary_script = primary_script_digest(script);
}

// Starts a new selection of the Primary Gateway that continues the old one: the mark, the asking
// page, the return address and, where it still fits, the address within the dashboard are carried
// over.
PendingSelection Routing::refresh_primary(std::string_view label) {
    std::optional<SelectionMark> mark;
    std::optional<DocumentAuthority> authority;
    std::optional<base::Url> return_address;
    std::optional<base::Url> address;

    // Everything is copied out before `begin`, which replaces the pending selection and clears the
    // document's mark.
    if (const WindowRoute* own = route(label)) {
        std::optional<base::Url> candidate;
        if (own->pending) {
            mark = own->pending->mark;
            authority = own->pending->intent.authority;
            return_address = own->pending->intent.return_address;
            candidate = own->pending->intent.address;
        } else if (own->document) {
            mark = own->document->selection_mark;
            return_address = own->document->loaded_address;
        }
        // A pending selection without an address of its own falls back to where the document now
        // stands.
        if (!candidate && own->document) candidate = own->document->loaded_address;
        // The address is kept only if the document has the same dashboard URL as the route and the
        // address lies within that route; a place in the old dashboard means nothing at a new URL.
        if (own->target == primary_target && own->document && primary &&
            own->document->address.href() == primary->url.href() && candidate &&
            matches_route(*candidate, primary->url)) {
            address = std::move(candidate);
        }
    }

    PendingSelection started = begin(label, primary_target, std::move(authority));
    PendingSelection& pending = *route(label)->pending;
    pending.intent.return_address = std::move(return_address);
    pending.intent.address = std::move(address);
    if (mark) pending.mark = *mark;
    // The copy from `begin` was made before the fields above were filled in, so it is taken again.
    started = pending;
    return started;
}

// Voids what windows hold of a saved gateway whose settings no longer apply, and returns the
// labels of those that show it. A window merely on its way to it loses its pending selection but
// is not reported.
std::vector<std::string> Routing::invalidate_profile(std::string_view id) {
    std::vector<std::string> shown;
    for (auto& [label, own] : windows) {
        bool advanced = false;
        if (own.pending && own.pending->intent.target == id) {
            own.generation += 1;
            own.pending.reset();
            advanced = true;
        }
        if (own.target != id) continue;
        // Raises the generation once per window: one that both shows the gateway and has it
        // pending goes from 7 to 8, not to 9.
        if (!advanced) own.generation += 1;
        // A move to another gateway is dropped as well, since its intent was voided by the new
        // generation.
        own.pending.reset();
        if (own.document) {
            // A new page token voids every registration and authority of the page that showed the old settings.
            own.document->load_id.reset();
            own.document->token = base::uuid_v4();
        }
        shown.push_back(label);
    }
    return shown;
}

// Works in two passes because a page in one window may have asked for a selection in another: all
// old tokens are collected first, then the selections that rest on them are dropped.
void Routing::withdraw_primary() {
    primary.reset();
    primary_credentials = false;
    std::set<std::string, std::less<>> stale_pages;
    for (auto& entry : windows) {
        WindowRoute& own = entry.second;
        if (own.target != primary_target || !own.document) continue;
        // A new page token voids the page's load events, registrations and authorities.
        stale_pages.insert(std::exchange(own.document->token, base::uuid_v4()));
        own.document->load_id.reset();
        own.document->load_started.reset();
    }
    // A selection those pages asked for can never be current again; left pending, it would hold its window. The
    // main window's first selection, when it stood on such a page, is reserved again by the next document.
    for (auto& [label, own] : windows) {
        if (!own.pending || !own.pending->intent.authority) continue;
        if (!stale_pages.contains(own.pending->intent.authority->token)) continue;
        // Must come before `reset_selection`: the reservation is recognised by the window's
        // generation, which the reset raises.
        retire_initial_document(label);
        reset_selection(own);
    }
}

// Tells whether the latest explicit choice was this gateway. Its mark may sit in any of three
// places, depending on how far the window has come: on the recovery, on the document being loaded
// or on the pending selection, which must still be current.
bool Routing::remembers_edited_target(std::string_view id) const {
    for (const auto& [label, own] : windows) {
        if (own.target == id) {
            if (own.recovery_mark && own.recovery_mark->chosen_with(selection_serial)) return true;
            if (own.document && own.document->selection_mark &&
                own.document->selection_mark->chosen_with(selection_serial)) {
                return true;
            }
        }
        if (own.pending && own.pending->intent.target == id && own.pending->mark.chosen_with(selection_serial) &&
            current(own.pending->intent)) {
            return true;
        }
    }
    return false;
}

// Puts a placeholder selection on the main window to hold it while the remembered gateway is
// looked up. This works once per Ready phase and only while the window is idle on the Primary
// Gateway. The placeholder stands either on a local page to return to or on the document's current
// load.
std::optional<Intent> Routing::reserve_initial_selection(std::optional<base::Url> return_address) {
    if (closing || initial.phase != InitialSelection::Phase::Ready) return std::nullopt;
    WindowRoute& main = windows.try_emplace(std::string(main_label)).first->second;
    if (main.target != primary_target || main.pending) return std::nullopt;

    std::optional<DocumentAuthority> authority;
    if (!return_address) {
        // Without a local page to return to, the placeholder stands on the main document's current load.
        if (!main.document || !main.document->load_id) return std::nullopt;
        authority = DocumentAuthority{
            .label = std::string(main_label), .token = main.document->token, .load_id = *main.document->load_id};
    }
    Intent intent = begin(main_label, initial_selection_target, std::move(authority)).intent;
    initial = InitialSelection{.phase = InitialSelection::Phase::Reserved,
                               .instance = intent.instance,
                               .generation = intent.generation};
    intent.return_address = std::move(return_address);
    // `begin` returned a copy, so the return address goes into the stored selection too;
    // `main_leaves` reads it from there.
    main.pending->intent.return_address = intent.return_address;
    return intent;
}

// Turns the placeholder into a selection of the remembered gateway, keeping the asking page and
// the return address. A stale intent leaves the state alone; nothing remembered ends the start-up
// selection.
std::optional<Intent> Routing::resolve_initial_selection(const Intent& intent,
                                                         std::optional<std::string> remembered) {
    if (!initial.reserved(intent.instance, intent.generation) || !current(intent)) return std::nullopt;
    if (!remembered) {
        cancel();
        initial.phase = InitialSelection::Phase::Finished;
        return std::nullopt;
    }
    Intent resolved = begin(main_label, *remembered, intent.authority).intent;
    resolved.return_address = intent.return_address;
    route(main_label)->pending->intent.return_address = resolved.return_address;
    // The second `begin` raised the generation, so the reservation is stamped anew. If the
    // placeholder was 5 and the resolved intent is 6, `finish_initial_selection` would otherwise
    // not recognise 6.
    initial = InitialSelection{.phase = InitialSelection::Phase::Reserved,
                               .instance = resolved.instance,
                               .generation = resolved.generation};
    return resolved;
}

// Ends the start-up selection whether or not its intent is still current; the window is reset only
// if it is. An intent that does not hold the reservation is ignored.
void Routing::finish_initial_selection(const Intent& intent) {
    if (!initial.reserved(intent.instance, intent.generation)) return;
    if (current(intent)) cancel();
    initial.phase = InitialSelection::Phase::Finished;
}

// Gives the reservation back, so that the main window's next document can reserve again. Call it
// before raising the window's generation, because the reservation is matched by it.
void Routing::retire_initial_document(std::string_view label) {
    if (label != main_label) return;
    const WindowRoute* main = route(main_label);
    if (main != nullptr && initial.reserved(main->instance, main->generation)) {
        initial.phase = InitialSelection::Phase::Ready;
    }
}

// Holds back a local page while the start-up selection is undecided. True means the page is kept
// for `take_waiting_local_page`, replacing one kept earlier; false leaves it to the caller.
bool Routing::wait_local_page(const base::Url& page) {
    const WindowRoute* main = route(main_label);
    if (closing || main == nullptr || initial.phase != InitialSelection::Phase::Reserved ||
        !initial.reserved(main->instance, main->generation)) {
        return false;
    }
    waiting_local_page = page;
    return true;
}

// While the reservation lasts the page stays stored. After that it is taken out in any case, and
// dropped rather than returned if the main window has turned to something else.
std::optional<base::Url> Routing::take_waiting_local_page() {
    if (initial.phase == InitialSelection::Phase::Reserved) return std::nullopt;
    auto page = std::exchange(waiting_local_page, std::nullopt);
    const WindowRoute* main = route(main_label);
    if (closing || (main != nullptr && (main->recovery_mark || main->target != primary_target || main->pending))) {
        return std::nullopt;
    }
    return page;
}

// Loading the settings page also ends the start-up selection; the pending selection of the main
// window is dropped only on request.
void Routing::settings_page_load(bool cancel_main) {
    waiting_local_page.reset();
    initial.phase = InitialSelection::Phase::Finished;
    if (cancel_main) cancel();
}

// Decides whether a page may go to `url`, and whether it is to be loaded again instead. The token
// ties the question to the window's present document, so a replaced page gets no admission.
NavigationDecision Routing::admit_document_navigation(std::string_view label, std::string_view token,
                                                      const base::Url& url) {
    if (closing) return {};
    WindowRoute* own = route(label);
    Document* document = own != nullptr && own->document ? &*own->document : nullptr;
    if (document != nullptr && document->token == token) {
        switch (document->load_state) {
            case LoadState::Failed:
                break;
            case LoadState::Blank:
                // Byte for byte: "about:blank#x", "about:blank?x" and "about:srcdoc" are other documents.
                if (url.href() == "about:blank") return {.admit = true, .refresh = std::nullopt};
                break;
            case LoadState::Live: {
                // A page that lacks the credentials its route carries is loaded again with them instead of going on;
                // while the route carries none, the page's own moves (a hash, a history entry, a load) keep it.
                bool stale_native = own->target == primary_target && document->native &&
                                    matches_route(url, document->address) && primary_document_stale(*own);
                // Leaves the switch without admitting, so that the block below can start the
                // refresh.
                if (stale_native) break;
                // Frames of the page and in-page moves ask here too; only a load of the page itself, once it
                // starts, makes a new load of the document (native_document_event).
                return {.admit = true, .refresh = std::nullopt};
            }
        }
    }

    if (document != nullptr && own->target == primary_target && document->native && document->token == token &&
        matches_route(url, document->address) && document->load_state == LoadState::Live) {
        bool up_to_date = !primary_document_stale(*own);
        // A window on its way to another gateway is not refreshed, since that would replace the
        // user's pending selection with the Primary Gateway.
        bool leaving = own->pending && own->pending->intent.target != primary_target;
        if (up_to_date || leaving) return {};
        PendingSelection refresh = refresh_primary(label);
        // The refresh is to open where the navigation was going. The address is written twice
        // because `refresh` is a copy of the stored selection.
        route(label)->pending->intent.address = url;
        refresh.intent.address = url;
        return {.admit = false, .refresh = std::move(refresh.intent)};
    }
    return {};
}

// The token must match as well as the address: another document at the same address, or one whose
// token was replaced by `withdraw_primary`, is not accepted.
bool Routing::native_document(std::string_view label, std::string_view token, const base::Url& url) const {
    const WindowRoute* own = route(label);
    if (own == nullptr || own->target != primary_target || !own->document) return false;
    const Document& document = *own->document;
    return document.native && document.token == token && matches_route(url, document.address);
}

// Makes the stamp that later checks compare. Its generation is the document's own, counted per
// load, not the window's selection generation.
std::optional<DocumentEvent> Routing::document_event(std::string_view label, std::string_view token) const {
    const WindowRoute* own = route(label);
    if (own == nullptr || !own->document || own->document->token != token) return std::nullopt;
    return DocumentEvent{.label = std::string(label),
                         .instance = own->instance,
                         .token = own->document->token,
                         .generation = own->document->generation};
}

// The counterpart of `document_event`. The token changes when a document is voided and the
// generation when a new load starts, so both are needed to recognise a report of an older load.
const Document* Routing::current_document(const DocumentEvent& event) const {
    if (closing) return nullptr;
    const WindowRoute* own = route(event.label);
    if (own == nullptr || !own->document || own->instance != event.instance) return nullptr;
    const Document& document = *own->document;
    if (document.token != event.token || document.generation != event.generation) return nullptr;
    return &document;
}

Document* Routing::current_document(const DocumentEvent& event) {
    // The cast is sound because this overload runs on a non-const object; the checks are thus
    // written once.
    return const_cast<Document*>(std::as_const(*this).current_document(event));
}

// Pairs the start of a load with its end. Starting at document generation 2 moves it to 3 and
// notes 3; the matching finish returns an event stamped 3. A start returns none, and so does an
// end without a noted start.
std::optional<DocumentEvent> Routing::native_document_event(std::string_view label, std::string_view token,
                                                            LoadPhase phase, std::optional<base::Url> address) {
    if (closing) return std::nullopt;
    WindowRoute* own = route(label);
    if (own == nullptr || !own->document) return std::nullopt;
    Document& document = *own->document;
    if (document.token != token || document.load_state != LoadState::Live) return std::nullopt;
    if (phase == LoadPhase::Started) {
        // A new load of the page: the old page's load id, the window's pending selection and a reservation that
        // relied on the old load are gone, and whatever the older load still reports is stale.
        retire_initial_document(label);
        own->generation += 1;
        own->pending.reset();
        document.generation += 1;
        if (address) document.loaded_address = std::move(*address);
        document.load_id.reset();
        document.load_started = document.generation;
        return std::nullopt;
    }
    // Taking the value out makes a second finish report for the same load count for nothing.
    std::optional<std::uint64_t> started = std::exchange(document.load_started, std::nullopt);
    if (!started) return std::nullopt;
    // The load counts only if no navigation was admitted since it started.
    std::optional<DocumentEvent> event = document_event(label, token);
    event->generation = *started;
    if (current_document(*event) == nullptr) return std::nullopt;
    if (phase == LoadPhase::Finished) return event;
    return document_failed(label, token);
}

// Reports a failure once: the state becomes Failed and further calls return none, so one failure
// does not set off two recoveries. Clearing the load id also voids selections that the page had
// asked for.
std::optional<DocumentEvent> Routing::document_failed(std::string_view label, std::string_view token) {
    std::optional<DocumentEvent> event = document_event(label, token);
    if (!event || closing) return std::nullopt;
    Document& document = *route(label)->document;
    if (document.load_state == LoadState::Failed) return std::nullopt;
    document.load_state = LoadState::Failed;
    document.load_id.reset();
    return event;
}

// Starts loading the failed document's gateway again. It requires the event of that very failure
// and no pending selection, because a newer choice takes precedence over repairing the old page.
std::optional<RecoveryStart> Routing::begin_document_recovery(const DocumentEvent& event) {
    if (closing) return std::nullopt;
    WindowRoute* own = route(event.label);
    if (own == nullptr || own->instance != event.instance || !own->document || own->pending) return std::nullopt;
    Document& document = *own->document;
    if (document.token != event.token || document.generation != event.generation ||
        document.load_state != LoadState::Failed) {
        return std::nullopt;
    }
    std::string target = own->target;
    // Taken before `begin`, which clears it, and put on the new selection below so that an
    // explicit choice survives the failure.
    std::optional<SelectionMark> mark = std::exchange(document.selection_mark, std::nullopt);
    // With the serial at 6, a mark made with 6 is the latest choice, while one made with 5 has
    // been overtaken by a choice elsewhere.
    bool latest_explicit = mark && mark->kind == SelectionMark::Kind::Explicit && mark->serial == selection_serial;
    begin(event.label, target, std::nullopt);
    PendingSelection& pending = *own->pending;
    pending.mark = mark.value_or(SelectionMark::plain());
    return RecoveryStart{.intent = pending.intent, .latest_explicit = latest_explicit};
}

// ---- background work ----

std::expected<WindowWork, std::string> WindowWork::begin(std::shared_ptr<GatewayWindows> windows) {
    {
        // Closing is checked and the job counted under one lock, so no job can slip in between the
        // two.
        GatewayWindows::Lock locked = windows->lock();
        if (locked.poisoned() || locked->closing) return std::unexpected(std::string(cancelled_sentence));
        locked->work += 1;
    }
    return WindowWork(std::move(windows));
}

WindowWork& WindowWork::operator=(WindowWork&& other) noexcept {
    if (this != &other) {
        // Gives back the count this object holds before taking over the other's. The
        // self-assignment check is needed because `release` would empty the very pointer to be
        // moved.
        release();
        windows_ = std::move(other.windows_);
    }
    return *this;
}

WindowWork::~WindowWork() { release(); }

void WindowWork::release() noexcept {
    // Emptying the pointer first makes a second release, or that of a moved-from object, do
    // nothing, so a job is counted down once.
    if (auto windows = std::exchange(windows_, nullptr)) windows->work_ended();
}

// Counts without looking at the closing flag, unlike `WindowWork::begin`: tunnels still have to be
// retired while the program closes. Each call must be paired with a WindowWork, which gives the
// count back.
void GatewayWindows::count_work() {
    Lock locked = lock();
    if (!locked.poisoned()) locked->work += 1;
}

void GatewayWindows::work_ended() noexcept {
    {
        Lock locked = lock();
        if (locked.poisoned()) return;
        locked->work -= 1;
    }
    // Notified after the lock is released, so that the waiter can take it at once.
    work_done_.notify_all();
}

// Destroys the tunnel on the pool, so the caller does not wait for its teardown. It takes the
// windows' lock to count the job, so it must not be called with that lock held.
void retire_tunnel(const std::shared_ptr<GatewayWindows>& windows, const app_framework::Runtime& runtime,
                   remote_gateway::OwnedTunnel tunnel) {
    if (!tunnel) return;
    windows->count_work();
    WindowWork work(windows);
    // Should the pool refuse the job, the job is destroyed here and the tunnel with it: late, but never leaked.
    runtime.spawn_blocking_detached([tunnel = std::move(tunnel), work = std::move(work)]() mutable {
        // The tunnel goes before the count: once `wait_closed` sees zero, this tunnel is gone.
        // Moving `work` into a local gives the count back when the job ends, not when the job
        // object is destroyed.
        tunnel.reset();
        WindowWork done = std::move(work);
    });
}

// Blocks until no counted job is left. A poisoned lock ends the wait too, since the count is no
// longer kept up then.
void GatewayWindows::wait_closed() {
    Lock locked = lock();
    work_done_.wait(locked, [&] { return locked.poisoned() || locked->work == 0; });
}

// ---- router helpers ----

std::expected<void, std::string> GatewayWindows::remember_now(const app_framework::Runtime& runtime,
                                                              std::optional<std::string> id,
                                                              RememberFailure on_failure) {
    {
        // The choice is recorded under the lock, but the write is queued after it is released,
        // because the registry must not be called with the router lock held. No id stands for the
        // Primary Gateway.
        Lock locked = lock();
        if (locked.poisoned()) return std::unexpected(std::string(cancelled_sentence));
        locked->selection_serial += 1;
        locked->explicit_target = id.value_or(std::string(primary_target));
    }
    remember(runtime, std::move(id), std::move(on_failure));
    return {};
}

// Queues the write and makes sure that one job is draining the queue. A single job keeps the
// writes in order: after quick choices of A and then B, B is stored last.
void GatewayWindows::remember(const app_framework::Runtime& runtime, std::optional<std::string> id,
                              RememberFailure on_failure) {
    {
        std::lock_guard queued(remember_mutex_);
        remember_queue_.push_back(RememberWrite{std::move(id), std::move(on_failure)});
        // The job on the pool takes this write too, after those before it.
        if (std::exchange(remembering_, true)) return;
    }
    count_work();
    WindowWork work(shared_from_this());
    bool started = runtime.spawn_blocking_detached([self = shared_from_this(), work = std::move(work)]() mutable {
        self->write_remembered();
        WindowWork done = std::move(work);
    });
    // The refused job gives its count back when it is destroyed. Queued writes are dropped without
    // calling their failure handlers.
    if (!started) {
        // The pool has shut down with the program: nothing more is written.
        std::lock_guard queued(remember_mutex_);
        remember_queue_.clear();
        remembering_ = false;
    }
}

void GatewayWindows::write_remembered() {
    for (;;) {
        RememberWrite next;
        {
            std::lock_guard queued(remember_mutex_);
            if (remember_queue_.empty()) {
                // Cleared under the same mutex that found the queue empty: a write queued just
                // afterwards sees false and starts a new job, so none is left lying in the queue.
                remembering_ = false;
                return;
            }
            next = std::move(remember_queue_.front());
            remember_queue_.pop_front();
        }
        // Outside the queue's mutex, as the store may block; meanwhile `remember` can go on
        // queueing.
        auto stored = profiles_->remember(std::move(next.id));
        if (!stored && next.on_failure) next.on_failure(std::move(stored.error()));
    }
}

// Hands the tunnel to the window and retires the one it replaces. If the window is gone or the
// lock is poisoned, the new tunnel is retired instead, so it does not outlive a failed call.
std::expected<void, std::string> GatewayWindows::commit_tunnel(const app_framework::Runtime& runtime,
                                                               std::string_view label,
                                                               remote_gateway::OwnedTunnel tunnel) {
    std::shared_ptr<GatewayWindows> self = shared_from_this();
    remote_gateway::OwnedTunnel retired;
    bool committed = false;
    {
        Lock locked = lock();
        if (!locked.poisoned()) {
            if (WindowRoute* own = locked->route(label)) {
                retired = std::exchange(own->tunnel, std::move(tunnel));
                committed = true;
            } else {
                retired = std::move(tunnel);
            }
        } else {
            retired = std::move(tunnel);
        }
    }
    // After the lock's scope, because `retire_tunnel` takes the same lock to count its job.
    retire_tunnel(self, runtime, std::move(retired));
    if (!committed) return std::unexpected(std::string(cancelled_sentence));
    return {};
}

bool GatewayWindows::main_is_primary() {
    Lock locked = lock();
    if (locked.poisoned()) return false;
    const WindowRoute* main = locked->route(main_label);
    // A main window not opened yet counts as being on the Primary Gateway, as it does in
    // `publish_primary`.
    if (main == nullptr) return true;
    return !main->recovery_mark && main->target == primary_target && !main->pending;
}

// Looks at the gateway the window has now, not at a pending one, and a missing window answers
// false. It is therefore not the opposite of `main_is_primary`: an idle primary window and one
// just leaving it both give false here.
bool GatewayWindows::main_has_selected_gateway() {
    Lock locked = lock();
    if (locked.poisoned()) return false;
    const WindowRoute* main = locked->route(main_label);
    return main != nullptr && main->target != primary_target;
}

// True while a still current selection of the main window was started from this very page. The
// whole address is compared, so a different fragment is a different page.
bool GatewayWindows::main_leaves(const base::Url& page) {
    Lock locked = lock();
    if (locked.poisoned()) return false;
    const WindowRoute* main = locked->route(main_label);
    if (main == nullptr || !main->pending || !locked->current(main->pending->intent)) return false;
    const std::optional<base::Url>& origin = main->pending->intent.return_address;
    return origin && origin->href() == page.href();
}

// Asks the registry without taking the windows' lock, since its first read may block on the
// credential store. A read failure is passed on rather than taken for an empty list.
std::expected<bool, std::string> GatewayWindows::has_saved_profiles() {
    auto empty = profiles_->list_empty();
    if (!empty) return std::unexpected(std::move(empty.error()));
    return !*empty;
}

}  // namespace gateway_windows

#include "gateways/routing.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <app_framework/runtime.hpp>
#include <base/text.hpp>
#include <gtest/gtest.h>

namespace gateway_windows {
namespace {

const std::string kSaved = "manual-" + std::string(64, 'a');
const std::string kOtherSaved = "manual-" + std::string(64, 'b');
const std::string kDiscovered = "gateway-0f3a";
const std::string kPrimaryUrl = "https://primary.example/ui/";

base::Url url(std::string_view text) {
    auto parsed = base::Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

// Leaves the window as a finished selection does: a live document of the target, loaded and told it is ready.
Document& show(Routing& routing, std::string_view label, std::string_view target, std::string_view address,
               bool native = false) {
    WindowRoute& route = routing.windows[std::string(label)];
    route.target = std::string(target);
    route.pending.reset();
    route.primary_generation.reset();
    if (target == primary_target) {
        route.primary_generation = routing.primary_generation;
        route.primary_script = primary_script_digest(routing.primary ? routing.primary->bootstrap : std::nullopt);
    }
    route.document = Document::prepared(url(address), native, std::nullopt);
    route.document->load_state = LoadState::Live;
    route.document->loaded_address = url(address);
    route.document->pending_address.reset();
    route.document->load_id = base::uuid_v4();
    return *route.document;
}

DocumentAuthority authority_of(const Routing& routing, std::string_view label) {
    const Document& document = *routing.route(label)->document;
    return {std::string(label), document.token, *document.load_id};
}

TEST(RoutingTest, IntentsGoStaleWhenTheirWindowOrAskingPageMovesOn) {
    Routing routing;

    // A later begin makes the earlier intent stale even for the same target.
    Intent first = routing.begin("gateway-1", kSaved, std::nullopt).intent;
    EXPECT_TRUE(routing.current(first));
    Intent second = routing.begin("gateway-1", kSaved, std::nullopt).intent;
    EXPECT_FALSE(routing.current(first));
    EXPECT_TRUE(routing.current(second));
    EXPECT_EQ(second.generation, first.generation + 1);
    EXPECT_EQ(second.instance, first.instance);

    // A window closed and opened again under the same label is a new route: same generation, other instance.
    routing.windows.erase("gateway-1");
    Intent reopened = routing.begin("gateway-1", kSaved, std::nullopt).intent;
    EXPECT_NE(reopened.instance, second.instance);
    Intent old_copy = reopened;
    old_copy.instance = second.instance;
    old_copy.generation = reopened.generation;
    EXPECT_FALSE(routing.current(old_copy));
    EXPECT_TRUE(routing.current(reopened));

    // An intent raised by a page is current only while that page is the current load of its document.
    show(routing, "main", primary_target, kPrimaryUrl);
    auto asked = [&] { return routing.begin("gateway-2", kSaved, authority_of(routing, "main")).intent; };
    Intent intent = asked();
    EXPECT_TRUE(routing.current(intent));
    routing.windows["main"].document->load_id = base::uuid_v4();  // the page reloaded
    EXPECT_FALSE(routing.current(intent));
    intent = asked();
    routing.windows["main"].document->load_id.reset();  // a load started
    EXPECT_FALSE(routing.current(intent));
    show(routing, "main", primary_target, kPrimaryUrl);
    intent = asked();
    routing.windows["main"].document->token = base::uuid_v4();  // a new document
    EXPECT_FALSE(routing.current(intent));
    intent = asked();
    routing.windows.erase("main");
    EXPECT_FALSE(routing.current(intent));

    // A pending selection of another target, or none, or a closing router: stale.
    Intent pending = routing.begin("gateway-3", kSaved, std::nullopt).intent;
    Intent other_target = pending;
    other_target.target = kOtherSaved;
    EXPECT_FALSE(routing.current(other_target));
    routing.closing = true;
    EXPECT_FALSE(routing.current(pending));
    routing.closing = false;
    routing.windows["gateway-3"].pending.reset();
    EXPECT_FALSE(routing.current(pending));
}

TEST(RoutingTest, BeginAndCancelKeepMarksAndGenerationsStraight) {
    Routing routing;
    Document& document = show(routing, "gateway-1", kSaved, "https://saved.example/");
    document.selection_mark = SelectionMark::explicit_choice(4);
    routing.windows["gateway-1"].recovery_mark = SelectionMark::carried(3);

    // The same target inherits the recovery mark; another target starts plain. Both clear the document's mark.
    PendingSelection same = routing.begin("gateway-1", kSaved, std::nullopt);
    EXPECT_EQ(same.mark, SelectionMark::carried(3));
    EXPECT_FALSE(routing.route("gateway-1")->document->selection_mark);
    PendingSelection other = routing.begin("gateway-1", kOtherSaved, std::nullopt);
    EXPECT_EQ(other.mark, SelectionMark::plain());
    EXPECT_FALSE(other.page_initiated);
    EXPECT_TRUE(routing.route("gateway-1")->recovery_mark);  // only a new document clears it

    // cancel_intent ignores stale intents and intents of another target.
    std::uint64_t generation = routing.route("gateway-1")->generation;
    routing.cancel_intent(same.intent);
    Intent wrong_target = other.intent;
    wrong_target.target = kSaved;
    routing.cancel_intent(wrong_target);
    EXPECT_EQ(routing.route("gateway-1")->generation, generation);
    EXPECT_TRUE(routing.route("gateway-1")->pending);

    routing.windows["gateway-1"].document->selection_mark = SelectionMark::plain();
    routing.cancel_intent(other.intent);
    EXPECT_EQ(routing.route("gateway-1")->generation, generation + 1);
    EXPECT_FALSE(routing.route("gateway-1")->pending);
    EXPECT_FALSE(routing.route("gateway-1")->document->selection_mark);

    // cancel acts on "main" without any test, and never creates it.
    routing.cancel();
    EXPECT_FALSE(routing.route("main"));
    Intent main = routing.begin("main", kSaved, std::nullopt).intent;
    routing.cancel();
    EXPECT_FALSE(routing.current(main));
    EXPECT_EQ(routing.route("main")->generation, main.generation + 1);
    routing.cancel();
    EXPECT_EQ(routing.route("main")->generation, main.generation + 2);
}

TEST(RoutingTest, AdmitSelectionAnswersUnderWayShownOrStart) {
    struct Case {
        std::string name;
        std::function<void(Routing&)> setup;
        std::string target;
        bool force;
        Admission expected;
    };
    const std::vector<Case> cases = {
        {"no route", [](Routing&) {}, kSaved, false, Admission::Start},
        {"pending selection of the target",
         [](Routing& r) { r.begin("w", kSaved, std::nullopt); }, kSaved, false, Admission::UnderWay},
        {"pending selection of the target, forced",
         [](Routing& r) { r.begin("w", kSaved, std::nullopt); }, kSaved, true, Admission::UnderWay},
        {"page-initiated selection is not taken over",
         [](Routing& r) { r.begin("w", kSaved, std::nullopt); r.windows["w"].pending->page_initiated = true; },
         kSaved, false, Admission::Start},
        {"pending selection of another target",
         [](Routing& r) { r.begin("w", kOtherSaved, std::nullopt); }, kSaved, false, Admission::Start},
        {"shows the loaded saved gateway",
         [](Routing& r) { show(r, "w", kSaved, "https://saved.example/"); }, kSaved, false, Admission::Shown},
        {"shows it, with a stale selection pending",
         [](Routing& r) {
             show(r, "w", kSaved, "https://saved.example/");
             r.begin("w", kOtherSaved, std::nullopt);
         },
         kSaved, false, Admission::Shown},
        {"shows it, forced",
         [](Routing& r) { show(r, "w", kSaved, "https://saved.example/"); }, kSaved, true, Admission::Start},
        {"shows it after a failed load, on the recovery page",
         [](Routing& r) {
             show(r, "w", kSaved, "https://saved.example/");
             r.windows["w"].recovery_mark = SelectionMark::plain();
         },
         kSaved, false, Admission::Start},
        {"its document is still loading",
         [](Routing& r) {
             Document& d = show(r, "w", kSaved, "https://saved.example/");
             d.load_id.reset();
             d.selection_mark = SelectionMark::plain();
         },
         kSaved, false, Admission::UnderWay},
        {"its document failed to load",
         [](Routing& r) {
             Document& d = show(r, "w", kSaved, "https://saved.example/");
             d.load_id.reset();
             d.selection_mark = SelectionMark::plain();
             d.load_state = LoadState::Failed;
         },
         kSaved, false, Admission::Start},
        {"primary shown under the current primary route",
         [](Routing& r) { show(r, "w", primary_target, kPrimaryUrl); }, "primary", false, Admission::Shown},
        {"primary shown under an older primary route",
         [](Routing& r) {
             show(r, "w", primary_target, kPrimaryUrl);
             r.primary_generation += 1;
         },
         "primary", false, Admission::Start},
        {"primary without a recorded primary generation",
         [](Routing& r) {
             show(r, "w", primary_target, kPrimaryUrl);
             r.windows["w"].primary_generation.reset();
         },
         "primary", false, Admission::Start},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routing routing;
        c.setup(routing);
        const WindowRoute* before = routing.route("w");
        std::optional<Intent> pending;
        if (before != nullptr && before->pending) pending = before->pending->intent;
        EXPECT_EQ(routing.admit_selection("w", c.target, c.force, false), c.expected);
        const WindowRoute* after = routing.route("w");
        if (c.expected == Admission::UnderWay) {
            if (pending) {
                EXPECT_TRUE(routing.current(*pending));
            }
        } else if (after != nullptr) {
            // Starting or showing ends whatever the window was waiting for.
            EXPECT_FALSE(after->pending);
            if (pending) {
                EXPECT_FALSE(routing.current(*pending));
            }
            if (after->document) {
                EXPECT_FALSE(after->document->selection_mark);
            }
        }
    }
}

TEST(RoutingTest, ExplicitAdmissionNumbersTheChoiceWhereItIsUnderWay) {
    Routing routing;
    Intent intent = routing.begin("w", kSaved, std::nullopt).intent;
    EXPECT_EQ(routing.admit_selection("w", kSaved, false, true), Admission::UnderWay);
    EXPECT_EQ(routing.selection_serial, 1u);
    EXPECT_EQ(routing.explicit_target, kSaved);
    EXPECT_EQ(routing.route("w")->pending->mark, SelectionMark::explicit_choice(1));
    EXPECT_TRUE(routing.current(intent));

    // A document of the target still loading takes the explicit mark itself.
    Document& document = show(routing, "v", kOtherSaved, "https://other.example/");
    document.load_id.reset();
    document.selection_mark = SelectionMark::plain();
    EXPECT_EQ(routing.admit_selection("v", kOtherSaved, false, true), Admission::UnderWay);
    EXPECT_EQ(routing.selection_serial, 2u);
    EXPECT_EQ(routing.explicit_target, kOtherSaved);
    EXPECT_EQ(routing.route("v")->document->selection_mark, SelectionMark::explicit_choice(2));

    // upgrade_selection leaves stale intents alone.
    Intent stale = intent;
    stale.generation -= 1;
    routing.upgrade_selection(stale, true);
    EXPECT_EQ(routing.selection_serial, 2u);
}

TEST(RoutingTest, WindowForTargetScansInLabelOrder) {
    Routing routing;
    EXPECT_FALSE(routing.window_for_target(kSaved));
    routing.begin("gateway-b", kSaved, std::nullopt);
    EXPECT_EQ(routing.window_for_target(kSaved), "gateway-b");  // only pending
    show(routing, "gateway-c", kSaved, "https://saved.example/");
    EXPECT_EQ(routing.window_for_target(kSaved), "gateway-c");  // a window showing it wins over a pending one
    show(routing, "gateway-a", kSaved, "https://saved.example/");
    EXPECT_EQ(routing.window_for_target(kSaved), "gateway-a");

    // A fresh window (target "primary" by default) already on its way to another gateway is no primary window.
    routing.begin("gateway-a2", kOtherSaved, std::nullopt);
    EXPECT_FALSE(routing.window_for_target(primary_target));
    show(routing, "main", primary_target, kPrimaryUrl);
    EXPECT_EQ(routing.window_for_target(primary_target), "main");
    // One that shows a primary document while it leaves still counts.
    show(routing, "gateway-0", primary_target, kPrimaryUrl);
    routing.begin("gateway-0", kOtherSaved, std::nullopt);
    EXPECT_EQ(routing.window_for_target(primary_target), "gateway-0");
}

class ScriptSource final : public NativeControlBootstrap {
 public:
    explicit ScriptSource(std::expected<std::string, std::string> answer) : answer_(std::move(answer)) {}
    std::uint64_t generation() override { return 7; }
    std::expected<void, std::string> with_bootstrap(std::uint64_t generation,
                                                    const Continuation& continuation) override {
        ++calls;
        if (generation != 7) return std::unexpected(std::string("Native Gateway connection changed."));
        if (!answer_) return std::unexpected(answer_.error());
        return continuation(*base::Url::parse("https://gw.example/"), *answer_, false);
    }
    int calls = 0;

 private:
    std::expected<std::string, std::string> answer_;
};

TEST(RoutingTest, PrimaryRouteNeedsAPublicationAndForNativeAuthTheConnection) {
    Routing routing;
    ScriptSource script(std::string("fresh()"));
    EXPECT_EQ(routing.primary_route(&script).error(), "The Primary Gateway is not ready yet.");

    routing.publish_primary(url(kPrimaryUrl), std::string("published()"), false, false);
    auto plain = routing.primary_route(nullptr);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->bootstrap, "published()");
    EXPECT_EQ(plain->url.href(), kPrimaryUrl);

    routing.publish_primary(url(kPrimaryUrl), std::nullopt, true, false);
    EXPECT_EQ(routing.primary_route(nullptr).error(), "Native Gateway connection is unavailable.");
    auto native = routing.primary_route(&script);
    ASSERT_TRUE(native);
    EXPECT_EQ(native->bootstrap, "fresh()");
    EXPECT_FALSE(routing.primary->bootstrap);  // the published route is not changed by computing a script
    ScriptSource changed(std::unexpected(std::string("Native Gateway connection changed.")));
    EXPECT_EQ(routing.primary_route(&changed).error(), "Native Gateway connection changed.");
}

TEST(RoutingTest, PublishingAChangedPrimaryRouteRefreshesThePrimaryWindows) {
    Routing routing;
    PrimaryPublication first = routing.publish_primary(url(kPrimaryUrl), std::nullopt, false, true);
    EXPECT_EQ(routing.primary_generation, 1u);
    EXPECT_TRUE(first.main_idle);
    EXPECT_TRUE(first.refreshes.empty());

    show(routing, "main", primary_target, kPrimaryUrl + "chat?x=1");
    routing.windows["main"].document->address = url(kPrimaryUrl);
    show(routing, "gateway-a", primary_target, kPrimaryUrl);                          // refreshed
    show(routing, "gateway-b", primary_target, kPrimaryUrl).selection_mark.reset();  // refreshed
    routing.windows["gateway-b"].recovery_mark = SelectionMark::plain();            // ... except in recovery
    show(routing, "gateway-c", kSaved, "https://saved.example/");                    // another gateway
    routing.begin("gateway-d", primary_target, std::nullopt);                        // pending primary: refreshed
    routing.begin("gateway-e", primary_target, std::nullopt);
    routing.windows["gateway-e"].pending->page_initiated = true;                     // page-initiated: left alone
    routing.windows["gateway-f"];                                                    // never showed primary

    // The same route again changes nothing.
    PrimaryPublication same = routing.publish_primary(url(kPrimaryUrl), std::nullopt, false, true);
    EXPECT_EQ(routing.primary_generation, 1u);
    EXPECT_TRUE(same.refreshes.empty());
    EXPECT_TRUE(same.main_idle);

    // Another bootstrap is another route.
    Intent d_before = routing.route("gateway-d")->pending->intent;
    PrimaryPublication changed = routing.publish_primary(url(kPrimaryUrl), std::string("boot()"), true, false);
    EXPECT_EQ(routing.primary_generation, 2u);
    EXPECT_EQ(routing.primary_native, true);
    EXPECT_TRUE(changed.main_idle);
    std::vector<std::string> labels;
    for (const Intent& intent : changed.refreshes) {
        labels.push_back(intent.label);
        EXPECT_EQ(intent.target, primary_target);
        EXPECT_TRUE(routing.current(intent));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"gateway-a", "gateway-d"}));
    EXPECT_FALSE(routing.current(d_before));

    // With include-main, the main window follows when its page lies within its document.
    PrimaryPublication with_main = routing.publish_primary(url("https://primary.example/v2/"), std::nullopt, false,
                                                           true);
    labels.clear();
    for (const Intent& intent : with_main.refreshes) labels.push_back(intent.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"gateway-a", "gateway-d", "main"}));
    EXPECT_TRUE(with_main.main_idle);  // as the main window was when the route was published
    EXPECT_FALSE(routing.publish_primary(url(kPrimaryUrl), std::nullopt, false, false).main_idle);

    // A main window that navigated off its document's scope is not refreshed.
    Routing away;
    away.publish_primary(url(kPrimaryUrl), std::nullopt, false, true);
    show(away, "main", primary_target, "https://elsewhere.example/");
    away.windows["main"].document->address = url(kPrimaryUrl);
    EXPECT_TRUE(away.publish_primary(url("https://primary.example/v2/"), std::nullopt, false, true).refreshes.empty());
}

TEST(RoutingTest, ARenewedNativeScriptRefreshesOnlyPagesWithoutTheCredentialsTheConnectionCameUpWith) {
    const std::string page = kPrimaryUrl + "chat";
    struct Row {
        const char* name;
        std::string_view label;
        const char* published;  // the route's script before
        bool published_up;      // ... built while the connection was up
        const char* loaded;     // the page's script
        bool behind;            // the page was made for an older route
        bool leaving;           // the page is selecting another gateway in its window
        std::string document;   // the document's dashboard address
        std::string at;         // where its page is
        const char* renewed;
        bool up;
        bool refreshed;
        bool moved;  // not refreshed: the page answers to the new route
    };
    const Row rows[] = {
        {"a drop keeps the page", "main", "tok()", true, "tok()", false, false, kPrimaryUrl, page, "down()", false,
         false, true},
        {"a drop keeps another window's page", "gateway-a", "tok()", true, "tok()", false, false, kPrimaryUrl, page,
         "down()", false, false, true},
        {"a drop keeps a page that is leaving", "gateway-a", "tok()", true, "tok()", false, true, kPrimaryUrl, page,
         "down()", false, false, true},
        {"the same credentials again keep it", "main", "down()", false, "tok()", false, false, kPrimaryUrl, page,
         "tok()", true, false, true},
        {"other credentials reload it", "main", "down()", false, "tok()", false, false, kPrimaryUrl, page, "other()",
         true, true, false},
        {"a page loaded while down gets them", "main", "down()", false, "down()", false, false, kPrimaryUrl, page,
         "tok()", true, true, false},
        {"up with none of its own, it drops the page's", "gateway-a", "tok()", true, "tok()", false, false,
         kPrimaryUrl, page, "down()", true, true, false},
        {"up again with none, reading as the script it dropped to", "main", "down()", false, "tok()", false, false,
         kPrimaryUrl, page, "down()", true, true, false},
        {"a page behind the route moves onto it with a drop", "gateway-a", "tok()", true, "tok()", true, false,
         kPrimaryUrl, page, "down()", false, false, true},
        {"a page of another address behind the route stays behind", "gateway-a", "tok()", true, "tok()", true,
         false, "https://old.example/ui/", "https://old.example/ui/chat", "down()", false, false, false},
        {"a page behind the route follows it up", "gateway-a", "down()", false, "down()", true, false, kPrimaryUrl,
         page, "tok()", true, true, false},
        {"a main page not in yet waits for its own load", "main", "down()", false, "down()", false, false,
         kPrimaryUrl, "about:blank", "tok()", true, false, false},
        {"a main page that left its dashboard is left alone", "main", "down()", false, "down()", false, false,
         kPrimaryUrl, "https://elsewhere.example/", "tok()", true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Routing routing;
        routing.publish_primary(url(kPrimaryUrl), std::string(row.published), true, false, row.published_up);
        show(routing, row.label, primary_target, row.at, true).address = url(row.document);
        WindowRoute& own = routing.windows[std::string(row.label)];
        own.primary_script = primary_script_digest(std::string(row.loaded));
        if (row.behind) *own.primary_generation -= 1;
        if (row.leaving) {
            routing.begin(row.label, kSaved, authority_of(routing, row.label));
            own.pending->page_initiated = true;
        }
        const std::uint64_t page_generation = *own.primary_generation;

        std::vector<Intent> refreshes = routing.renew_primary_script(url(kPrimaryUrl), row.renewed, row.up);
        EXPECT_EQ(routing.primary->bootstrap, row.renewed);
        EXPECT_EQ(routing.primary_credentials, row.up);
        EXPECT_EQ(routing.primary_generation, 2u);
        if (row.refreshed) {
            ASSERT_EQ(refreshes.size(), 1u);
            EXPECT_EQ(refreshes.front().label, row.label);
            EXPECT_EQ(refreshes.front().address->href(), page);
            EXPECT_TRUE(routing.current(refreshes.front()));
            continue;
        }
        EXPECT_TRUE(refreshes.empty());
        EXPECT_EQ(own.pending.has_value(), row.leaving);
        EXPECT_EQ(*own.primary_generation, row.moved ? routing.primary_generation : page_generation);
        // The same route once more refreshes nothing, whatever the page still lacks.
        EXPECT_TRUE(routing.renew_primary_script(url(kPrimaryUrl), row.renewed, row.up).empty());
        EXPECT_EQ(routing.primary_generation, 2u);
    }
}

TEST(RoutingTest, WhileTheRouteCarriesNoCredentialsThePagesOwnMovesKeepIt) {
    Routing routing;
    routing.publish_primary(url(kPrimaryUrl), std::string("tok()"), true, false, true);
    const std::string token = show(routing, "main", primary_target, kPrimaryUrl, true).token;
    EXPECT_TRUE(routing.admit_document_navigation("main", token, url(kPrimaryUrl + "a")).admit);

    // Dropped: the page holds more than the route carries, and loses nothing by going on.
    EXPECT_TRUE(routing.renew_primary_script(url(kPrimaryUrl), "down()", false).empty());
    EXPECT_FALSE(routing.primary_document_stale(routing.windows["main"]));
    for (const char* move : {"#view", "?session=2", "b"}) {
        SCOPED_TRACE(move);
        NavigationDecision kept = routing.admit_document_navigation("main", token, url(kPrimaryUrl + move));
        EXPECT_TRUE(kept.admit);
        EXPECT_FALSE(kept.refresh);
        EXPECT_FALSE(routing.route("main")->pending);
    }

    // Back with the credentials the page has: still nothing to do.
    EXPECT_TRUE(routing.renew_primary_script(url(kPrimaryUrl), "tok()", true).empty());
    EXPECT_TRUE(routing.admit_document_navigation("main", token, url(kPrimaryUrl + "c")).admit);

    // Down again, then up with credentials the page lacks: its next move is refused and loads it again with them,
    // at the address it asked for.
    routing.renew_primary_script(url(kPrimaryUrl), "down()", false);
    routing.windows["main"].document->loaded_address = url("https://elsewhere.example/");  // left: not refreshed
    EXPECT_TRUE(routing.renew_primary_script(url(kPrimaryUrl), "other()", true).empty());
    EXPECT_TRUE(routing.primary_document_stale(routing.windows["main"]));
    NavigationDecision reload = routing.admit_document_navigation("main", token, url(kPrimaryUrl + "#d"));
    EXPECT_FALSE(reload.admit);
    ASSERT_TRUE(reload.refresh);
    EXPECT_EQ(reload.refresh->address->href(), kPrimaryUrl + "#d");
    EXPECT_TRUE(routing.current(*reload.refresh));
    // Loaded with the route's script, the page is current again.
    routing.primary_document_loaded("main", std::string("other()"));
    routing.windows["main"].pending.reset();
    EXPECT_FALSE(routing.primary_document_stale(routing.windows["main"]));
}

TEST(RoutingTest, APrimaryPageThatCameInWithoutTheRoutesCredentialsIsRefreshedOncePerRoute) {
    // The page was prepared while the connection was down; it came up before the page's first commit, so the
    // renewal found the main window still on "about:blank" and left it to its own load.
    auto prepared = [](Routing& routing, std::string_view label) {
        routing.publish_primary(url(kPrimaryUrl), std::string("down()"), true, false, false);
        Document& document = show(routing, label, primary_target, kPrimaryUrl, true);
        document.loaded_address = url("about:blank");
        document.load_id.reset();
        EXPECT_TRUE(routing.renew_primary_script(url(kPrimaryUrl), "tok()", true).empty());
        return *routing.document_event(label, document.token);
    };
    const base::Url at = url(kPrimaryUrl + "chat?s=1");

    Routing routing;
    DocumentEvent event = prepared(routing, "main");
    routing.windows["main"].document->selection_mark = SelectionMark::explicit_choice(3);
    std::optional<Intent> refresh = routing.catch_up_primary(event, at);
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->label, "main");
    EXPECT_EQ(refresh->target, primary_target);
    EXPECT_EQ(refresh->address->href(), at.href());
    EXPECT_TRUE(routing.current(*refresh));
    EXPECT_EQ(routing.route("main")->pending->mark, SelectionMark::plain());  // taken by the finished load

    // The refreshed page that again comes in without them (the connection moved meanwhile) is left as it is ...
    const std::string again = show(routing, "main", primary_target, kPrimaryUrl, true).token;
    routing.windows["main"].primary_script = primary_script_digest(std::string("down()"));
    routing.windows["main"].document->loaded_address = url("about:blank");
    EXPECT_FALSE(routing.catch_up_primary(*routing.document_event("main", again), at));
    // ... until the route changes once more.
    routing.renew_primary_script(url(kPrimaryUrl), "down()", false);
    routing.renew_primary_script(url(kPrimaryUrl), "tok2()", true);
    EXPECT_TRUE(routing.catch_up_primary(*routing.document_event("main", again), at));

    struct Case {
        const char* name;
        std::function<void(Routing&, std::string_view)> change;
        std::string address;
    };
    const std::vector<Case> untouched = {
        {"it has them", [](Routing& r, std::string_view l) { r.primary_document_loaded(l, std::string("tok()")); },
         at.href()},
        {"the route carries none", [](Routing& r, std::string_view) {
             r.renew_primary_script(url(kPrimaryUrl), "down()", false);
         }, at.href()},
        {"its page left the route", [](Routing&, std::string_view) {}, "https://elsewhere.example/"},
        {"its window is selecting", [](Routing& r, std::string_view l) { r.begin(l, kSaved, std::nullopt); },
         at.href()},
        {"its window is in recovery",
         [](Routing& r, std::string_view l) { r.windows[std::string(l)].recovery_mark = SelectionMark::plain(); },
         at.href()},
        {"it was made for another address",
         [](Routing& r, std::string_view l) {
             r.windows[std::string(l)].document->address = url("https://old.example/ui/");
         },
         "https://old.example/ui/chat"},
        {"it is no native page",
         [](Routing& r, std::string_view l) { r.windows[std::string(l)].document->native = false; }, at.href()},
        {"its load was overtaken", [](Routing& r, std::string_view l) { r.windows[std::string(l)].document->generation += 1; },
         at.href()},
    };
    for (const Case& c : untouched) {
        SCOPED_TRACE(c.name);
        Routing other;
        DocumentEvent finished = prepared(other, "main");
        c.change(other, "main");
        const std::uint64_t generation = other.route("main")->generation;
        EXPECT_FALSE(other.catch_up_primary(finished, url(c.address)));
        EXPECT_EQ(other.route("main")->generation, generation);
    }
}

TEST(RoutingTest, PrimaryRefreshKeepsThePlaceOnlyWithinTheNewRoute) {
    struct Case {
        std::string name;
        std::string document_address;
        std::string loaded;
        std::string published;
        std::optional<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"within the route", kPrimaryUrl, kPrimaryUrl + "chat?s=1", kPrimaryUrl, kPrimaryUrl + "chat?s=1"},
        {"outside the route", kPrimaryUrl, "https://primary.example/admin", kPrimaryUrl, std::nullopt},
        {"document of an older route", "https://old.example/ui/", kPrimaryUrl + "chat", kPrimaryUrl, std::nullopt},
        {"still blank", kPrimaryUrl, "about:blank", kPrimaryUrl, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routing routing;
        routing.publish_primary(url(c.published), std::nullopt, false, false);
        Document& document = show(routing, "gateway-a", primary_target, c.document_address);
        document.loaded_address = url(c.loaded);
        document.selection_mark = SelectionMark::explicit_choice(7);
        PendingSelection refresh = routing.refresh_primary("gateway-a");
        EXPECT_TRUE(routing.current(refresh.intent));
        EXPECT_EQ(refresh.mark, SelectionMark::explicit_choice(7));
        EXPECT_EQ(refresh.intent.return_address, url(c.loaded));
        EXPECT_EQ(refresh.intent.address.has_value(), c.kept.has_value());
        if (c.kept) {
            EXPECT_EQ(refresh.intent.address->href(), *c.kept);
        }
        EXPECT_EQ(routing.route("gateway-a")->pending->intent, refresh.intent);
    }

    // A pending selection hands on its own mark, source, return address and address.
    Routing routing;
    routing.publish_primary(url(kPrimaryUrl), std::nullopt, false, false);
    show(routing, "main", primary_target, kPrimaryUrl);
    show(routing, "gateway-a", primary_target, kPrimaryUrl);
    PendingSelection asked = routing.begin("gateway-a", primary_target, authority_of(routing, "main"));
    routing.windows["gateway-a"].pending->mark = SelectionMark::carried(2);
    routing.windows["gateway-a"].pending->intent.return_address = url("ormel-app://localhost/index.html");
    routing.windows["gateway-a"].pending->intent.address = url(kPrimaryUrl + "logs");
    PendingSelection refresh = routing.refresh_primary("gateway-a");
    EXPECT_EQ(refresh.mark, SelectionMark::carried(2));
    EXPECT_EQ(refresh.intent.authority, asked.intent.authority);
    EXPECT_EQ(refresh.intent.return_address->href(), "ormel-app://localhost/index.html");
    EXPECT_EQ(refresh.intent.address->href(), kPrimaryUrl + "logs");
}

TEST(RoutingTest, EditedSavedGatewayLosesItsSelectionsAndItsPagesTrust) {
    Routing routing;
    Document& shown = show(routing, "gateway-a", kSaved, "https://saved.example/");
    const std::string old_token = shown.token;
    DocumentAuthority old_page = authority_of(routing, "gateway-a");
    routing.begin("gateway-b", kSaved, std::nullopt);
    show(routing, "gateway-c", kOtherSaved, "https://other.example/");
    Intent raised = routing.begin("gateway-c", kOtherSaved, old_page).intent;  // raised by the old page
    std::uint64_t a_generation = routing.route("gateway-a")->generation;
    routing.begin("gateway-a", kSaved, std::nullopt);  // pending of the same target in the window showing it

    EXPECT_EQ(routing.invalidate_profile(kSaved), std::vector<std::string>{"gateway-a"});
    const WindowRoute& a = *routing.route("gateway-a");
    EXPECT_EQ(a.generation, a_generation + 2);  // one for the begin above, one for the edit
    EXPECT_FALSE(a.pending);
    EXPECT_NE(a.document->token, old_token);
    EXPECT_FALSE(a.document->load_id);
    EXPECT_FALSE(routing.route("gateway-b")->pending);
    EXPECT_FALSE(routing.current(raised));  // the old page's requests no longer count
    EXPECT_TRUE(routing.route("gateway-c")->pending);

    // Whether the latest explicit choice concerns the gateway: a document's, recovery or pending mark.
    Routing marks;
    marks.selection_serial = 5;
    show(marks, "gateway-a", kSaved, "https://saved.example/").selection_mark = SelectionMark::explicit_choice(4);
    EXPECT_FALSE(marks.remembers_edited_target(kSaved));
    marks.windows["gateway-a"].document->selection_mark = SelectionMark::carried(5);
    EXPECT_TRUE(marks.remembers_edited_target(kSaved));
    EXPECT_FALSE(marks.remembers_edited_target(kOtherSaved));
    marks.windows["gateway-a"].document->selection_mark.reset();
    marks.windows["gateway-a"].recovery_mark = SelectionMark::explicit_choice(5);
    EXPECT_TRUE(marks.remembers_edited_target(kSaved));
    marks.windows["gateway-a"].recovery_mark = SelectionMark::plain();
    EXPECT_FALSE(marks.remembers_edited_target(kSaved));
    marks.begin("gateway-b", kSaved, std::nullopt);
    marks.windows["gateway-b"].pending->mark = SelectionMark::explicit_choice(5);
    EXPECT_TRUE(marks.remembers_edited_target(kSaved));
    marks.closing = true;  // a pending selection counts only while current
    EXPECT_FALSE(marks.remembers_edited_target(kSaved));
}

TEST(RoutingTest, WithdrawnPrimaryRouteLeavesItsPagesStaleUntilTheNextOne) {
    Routing routing;
    routing.publish_primary(url(kPrimaryUrl), std::string("boot()"), true, true);
    const std::string main_token = show(routing, "main", primary_target, kPrimaryUrl, true).token;
    DocumentAuthority main_page = authority_of(routing, "main");
    routing.initial.phase = InitialSelection::Phase::Ready;
    std::optional<Intent> reserved = routing.reserve_initial_selection(std::nullopt);  // stands on the main page
    ASSERT_TRUE(reserved);
    const std::string a_token = show(routing, "gateway-a", primary_target, kPrimaryUrl, true).token;
    routing.native_document_event("gateway-a", a_token, LoadPhase::Started);  // still loading
    const std::string b_token = show(routing, "gateway-b", kSaved, "https://saved.example/").token;
    Intent asked = routing.begin("gateway-b", kOtherSaved, main_page).intent;  // asked by the primary page
    show(routing, "gateway-c", kSaved, "https://saved.example/");
    Intent chosen = routing.begin("gateway-c", kOtherSaved, std::nullopt).intent;

    routing.withdraw_primary();
    EXPECT_FALSE(routing.primary_route(nullptr));

    // The load under way fails with the route: that counts for nothing, and neither does the old main page.
    EXPECT_FALSE(routing.native_document_event("gateway-a", a_token, LoadPhase::Failed));
    EXPECT_FALSE(routing.document_failed("gateway-a", a_token));
    EXPECT_EQ(routing.route("gateway-a")->document->load_state, LoadState::Live);
    EXPECT_NE(routing.route("main")->document->token, main_token);
    EXPECT_FALSE(routing.route("main")->document->load_id);

    // What the primary pages asked for ends, the first selection waits for the next main document; the rest goes on.
    EXPECT_FALSE(routing.current(*reserved));
    EXPECT_FALSE(routing.route("main")->pending);
    EXPECT_EQ(routing.initial.phase, InitialSelection::Phase::Ready);
    EXPECT_FALSE(routing.current(asked));
    EXPECT_FALSE(routing.route("gateway-b")->pending);
    EXPECT_EQ(routing.route("gateway-b")->document->token, b_token);
    EXPECT_TRUE(routing.current(chosen));

    // The next route brings the primary windows to it, with the main window idle for its own document.
    PrimaryPublication next = routing.publish_primary(url("http://127.0.0.1:18789/"), std::nullopt, false, false);
    EXPECT_TRUE(next.main_idle);
    std::vector<std::string> labels;
    for (const Intent& intent : next.refreshes) labels.push_back(intent.label);
    EXPECT_EQ(labels, std::vector<std::string>{"gateway-a"});
}

TEST(RoutingTest, InitialSelectionIsRestoredOnceAndOnlyUntilTheUserChooses) {
    using Phase = InitialSelection::Phase;
    const base::Url local = url("ormel-app://localhost/index.html");

    // Not before the bootstrap was admitted; never after an explicit choice.
    Routing routing;
    EXPECT_FALSE(routing.reserve_initial_selection(local));
    routing.explicit_selection();
    EXPECT_EQ(routing.initial.phase, Phase::Finished);
    EXPECT_FALSE(routing.reserve_initial_selection(local));

    // Reserve from the local page, then resolve to the remembered gateway.
    routing = Routing{};
    routing.initial.phase = Phase::Ready;
    std::optional<Intent> placeholder = routing.reserve_initial_selection(local);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->target, initial_selection_target);
    EXPECT_EQ(placeholder->return_address, local);
    EXPECT_FALSE(placeholder->authority);
    EXPECT_TRUE(routing.current(*placeholder));
    EXPECT_EQ(routing.initial.phase, Phase::Reserved);
    EXPECT_FALSE(routing.reserve_initial_selection(local));  // already reserved
    std::optional<Intent> resolved = routing.resolve_initial_selection(*placeholder, kSaved);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->target, kSaved);
    EXPECT_EQ(resolved->return_address, local);
    EXPECT_FALSE(routing.current(*placeholder));
    EXPECT_TRUE(routing.initial.reserved(resolved->instance, resolved->generation));
    EXPECT_FALSE(routing.resolve_initial_selection(*placeholder, kSaved));  // a stale placeholder resolves nothing
    routing.finish_initial_selection(*resolved);
    EXPECT_EQ(routing.initial.phase, Phase::Finished);
    EXPECT_FALSE(routing.current(*resolved));

    // Without a local page the main document's current load is the source; no remembered id ends it.
    routing = Routing{};
    routing.initial.phase = Phase::Ready;
    show(routing, "main", primary_target, kPrimaryUrl).load_id.reset();
    EXPECT_FALSE(routing.reserve_initial_selection(std::nullopt));  // not ready yet
    show(routing, "main", primary_target, kPrimaryUrl);
    placeholder = routing.reserve_initial_selection(std::nullopt);
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->authority, authority_of(routing, "main"));
    EXPECT_FALSE(placeholder->return_address);
    EXPECT_FALSE(routing.resolve_initial_selection(*placeholder, std::nullopt));
    EXPECT_EQ(routing.initial.phase, Phase::Finished);
    EXPECT_FALSE(routing.route("main")->pending);

    // A main window showing a saved gateway is not restored.
    routing = Routing{};
    routing.initial.phase = Phase::Ready;
    show(routing, "main", kSaved, "https://saved.example/");
    EXPECT_FALSE(routing.reserve_initial_selection(local));

    // The reserved main document going away makes the reservation wait for another pass.
    routing = Routing{};
    routing.initial.phase = Phase::Ready;
    placeholder = routing.reserve_initial_selection(local);
    routing.retire_initial_document("gateway-x");
    EXPECT_EQ(routing.initial.phase, Phase::Reserved);
    routing.retire_initial_document(main_label);
    EXPECT_EQ(routing.initial.phase, Phase::Ready);
    routing.finish_initial_selection(*placeholder);  // no longer reserved for it: nothing happens
    EXPECT_EQ(routing.initial.phase, Phase::Ready);

    // An explicit choice while reserved cancels the placeholder; a finished one after it is ignored.
    routing = Routing{};
    routing.initial.phase = Phase::Ready;
    placeholder = routing.reserve_initial_selection(local);
    routing.explicit_selection();
    EXPECT_EQ(routing.initial.phase, Phase::Finished);
    EXPECT_FALSE(routing.current(*placeholder));

    // A placeholder overtaken by another selection still finishes the reservation, but cancels nothing.
    routing = Routing{};
    routing.initial.phase = Phase::Ready;
    placeholder = routing.reserve_initial_selection(local);
    Intent user = routing.begin("main", kSaved, std::nullopt).intent;
    routing.finish_initial_selection(*placeholder);
    EXPECT_EQ(routing.initial.phase, Phase::Finished);
    EXPECT_TRUE(routing.current(user));

    // The settings page ends it too, and may cancel what the main window waits for.
    routing = Routing{};
    Intent waiting = routing.begin("main", kSaved, std::nullopt).intent;
    routing.settings_page_load(false);
    EXPECT_EQ(routing.initial.phase, Phase::Finished);
    EXPECT_TRUE(routing.current(waiting));
    routing.settings_page_load(true);
    EXPECT_FALSE(routing.current(waiting));
}

TEST(RoutingTest, DashboardNavigationPolicy) {
    struct Case {
        std::string name;
        LoadState state;
        std::string address;
        bool admit;
    };
    const std::vector<Case> cases = {
        {"blank loads about:blank", LoadState::Blank, "about:blank", true},
        {"blank refuses a fragment", LoadState::Blank, "about:blank#x", false},
        {"blank refuses a query", LoadState::Blank, "about:blank?x", false},
        {"blank refuses other about pages", LoadState::Blank, "about:srcdoc", false},
        {"blank refuses the dashboard itself", LoadState::Blank, "https://saved.example/", false},
        {"live loads its dashboard", LoadState::Live, "https://saved.example/chat", true},
        {"failed loads nothing", LoadState::Failed, "https://saved.example/", false},
        {"failed refuses about:blank", LoadState::Failed, "about:blank", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routing routing;
        Document& document = show(routing, "gateway-a", kSaved, "https://saved.example/");
        document.load_state = c.state;
        Intent pending = routing.begin("gateway-a", kSaved, std::nullopt).intent;
        const std::string token = document.token;
        NavigationDecision decision = routing.admit_document_navigation("gateway-a", token, url(c.address));
        EXPECT_EQ(decision.admit, c.admit);
        EXPECT_FALSE(decision.refresh);
        // Admitting changes nothing yet: frames and in-page moves ask too.
        EXPECT_EQ(routing.route("gateway-a")->document->generation, 0u);
        EXPECT_TRUE(routing.current(pending));
        if (c.admit && c.state == LoadState::Live) {
            // Once the page's own load starts: the old page's load id and the window's pending selection go.
            routing.native_document_event("gateway-a", token, LoadPhase::Started, url(c.address));
            const Document& after = *routing.route("gateway-a")->document;
            EXPECT_EQ(after.generation, 1u);
            EXPECT_EQ(after.loaded_address.href(), c.address);
            EXPECT_FALSE(after.load_id);
            EXPECT_FALSE(routing.current(pending));
        }
        // Another page token, or a closing router, admits nothing.
        EXPECT_FALSE(routing.admit_document_navigation("gateway-a", base::uuid_v4(), url(c.address)).admit);
        routing.closing = true;
        EXPECT_FALSE(routing.admit_document_navigation("gateway-a", token, url(c.address)).admit);
    }
    Routing routing;
    EXPECT_FALSE(routing.admit_document_navigation("gateway-a", "token", url("about:blank")).admit);
}

TEST(RoutingTest, NativePrimaryDocumentUnderAnOlderRouteIsRefreshedInsteadOfLoaded) {
    Routing routing;
    routing.publish_primary(url(kPrimaryUrl), std::string("boot()"), true, false);
    const std::string token = show(routing, "main", primary_target, kPrimaryUrl, true).token;
    EXPECT_TRUE(routing.native_document("main", token, url(kPrimaryUrl + "chat")));
    EXPECT_FALSE(routing.native_document("main", token, url("https://primary.example/other")));
    EXPECT_FALSE(routing.native_document("main", base::uuid_v4(), url(kPrimaryUrl)));

    // Under the current route: an ordinary load, which also drops a reservation that relied on the old load.
    routing.initial = InitialSelection{InitialSelection::Phase::Reserved, routing.route("main")->instance,
                                       routing.route("main")->generation};
    EXPECT_TRUE(routing.admit_document_navigation("main", token, url(kPrimaryUrl + "a")).admit);
    routing.native_document_event("main", token, LoadPhase::Started, url(kPrimaryUrl + "a"));
    EXPECT_EQ(routing.initial.phase, InitialSelection::Phase::Ready);

    // Under a newer route on the same address that carries nothing the page lacks: a load as before.
    routing.publish_primary(url(kPrimaryUrl), std::string("boot1()"), true, false);
    EXPECT_TRUE(routing.admit_document_navigation("main", token, url(kPrimaryUrl + "a")).admit);

    // Under a route with credentials the page lacks: refused, with a refresh that opens the asked address.
    routing.publish_primary(url(kPrimaryUrl), std::string("boot2()"), true, false, true);
    routing.windows["main"].document->load_id = "ready";
    NavigationDecision decision = routing.admit_document_navigation("main", token, url(kPrimaryUrl + "b"));
    EXPECT_FALSE(decision.admit);
    ASSERT_TRUE(decision.refresh);
    EXPECT_EQ(decision.refresh->target, primary_target);
    EXPECT_EQ(decision.refresh->address->href(), kPrimaryUrl + "b");
    EXPECT_EQ(decision.refresh->return_address->href(), kPrimaryUrl + "a");
    EXPECT_TRUE(routing.current(*decision.refresh));
    EXPECT_EQ(routing.route("main")->pending->intent, *decision.refresh);

    // A window leaving for another gateway is not refreshed; an address outside the document loads as usual.
    routing.begin("main", kSaved, std::nullopt);
    decision = routing.admit_document_navigation("main", token, url(kPrimaryUrl + "c"));
    EXPECT_FALSE(decision.admit);
    EXPECT_FALSE(decision.refresh);
    EXPECT_TRUE(routing.admit_document_navigation("main", token, url("https://login.example/")).admit);
}

TEST(RoutingTest, LoadEventsCountOnlyForTheLoadTheyStarted) {
    Routing routing;
    Document& document = show(routing, "gateway-a", kSaved, "https://saved.example/");
    const std::string token = document.token;
    document.load_id.reset();

    // Finished without a start, or of a blank document or another token: nothing.
    EXPECT_FALSE(routing.native_document_event("gateway-a", token, LoadPhase::Finished));
    EXPECT_FALSE(routing.native_document_event("gateway-a", base::uuid_v4(), LoadPhase::Started));
    EXPECT_FALSE(routing.route("gateway-a")->document->load_started);

    EXPECT_FALSE(routing.native_document_event("gateway-a", token, LoadPhase::Started));
    EXPECT_EQ(routing.route("gateway-a")->document->load_started, 1u);
    std::optional<DocumentEvent> finished = routing.native_document_event("gateway-a", token, LoadPhase::Finished);
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, (DocumentEvent{"gateway-a", routing.route("gateway-a")->instance, token, 1}));
    EXPECT_NE(routing.current_document(*finished), nullptr);
    EXPECT_FALSE(routing.native_document_event("gateway-a", token, LoadPhase::Finished));  // taken

    // A later load started before the first finished: the finish counts for the later one only, once.
    routing.native_document_event("gateway-a", token, LoadPhase::Started);
    const std::uint64_t first = routing.route("gateway-a")->document->generation;
    routing.native_document_event("gateway-a", token, LoadPhase::Started, url("https://saved.example/next"));
    std::optional<DocumentEvent> later = routing.native_document_event("gateway-a", token, LoadPhase::Finished);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->generation, first + 1);
    EXPECT_FALSE(routing.native_document_event("gateway-a", token, LoadPhase::Finished));

    // A failed load fails the document once; then recovery begins for its target.
    routing.windows["gateway-a"].document->selection_mark = SelectionMark::explicit_choice(0);
    routing.native_document_event("gateway-a", token, LoadPhase::Started);
    std::optional<DocumentEvent> failed = routing.native_document_event("gateway-a", token, LoadPhase::Failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->generation, 4u);
    EXPECT_EQ(routing.route("gateway-a")->document->load_state, LoadState::Failed);
    EXPECT_FALSE(routing.document_failed("gateway-a", token));
    EXPECT_FALSE(routing.native_document_event("gateway-a", token, LoadPhase::Started));

    routing.begin("gateway-a", kSaved, std::nullopt);  // something pending: no recovery
    EXPECT_FALSE(routing.begin_document_recovery(*failed));
    routing.windows["gateway-a"].pending.reset();
    routing.windows["gateway-a"].document->selection_mark = SelectionMark::explicit_choice(0);
    DocumentEvent wrong = *failed;
    wrong.generation += 1;
    EXPECT_FALSE(routing.begin_document_recovery(wrong));
    std::optional<RecoveryStart> recovery = routing.begin_document_recovery(*failed);
    ASSERT_TRUE(recovery);
    EXPECT_TRUE(recovery->latest_explicit);
    EXPECT_EQ(recovery->intent.target, kSaved);
    EXPECT_FALSE(recovery->intent.authority);
    EXPECT_TRUE(routing.current(recovery->intent));
    EXPECT_EQ(routing.route("gateway-a")->pending->mark, SelectionMark::explicit_choice(0));
    EXPECT_FALSE(routing.route("gateway-a")->document->selection_mark);

    // An older explicit choice, a carried one or none is not the latest explicit choice.
    for (std::optional<SelectionMark> mark : {std::optional<SelectionMark>(SelectionMark::explicit_choice(0)),
                                              std::optional<SelectionMark>(SelectionMark::carried(1)),
                                              std::optional<SelectionMark>()}) {
        Routing other;
        other.selection_serial = 1;
        Document& d = show(other, "w", kSaved, "https://saved.example/");
        d.selection_mark = mark;
        std::optional<DocumentEvent> event = other.document_failed("w", d.token);
        ASSERT_TRUE(event);
        std::optional<RecoveryStart> start = other.begin_document_recovery(*event);
        ASSERT_TRUE(start);
        EXPECT_FALSE(start->latest_explicit);
        EXPECT_EQ(other.route("w")->pending->mark, mark.value_or(SelectionMark::plain()));
    }

    // Closing ends all of it.
    Routing closing;
    Document& d = show(closing, "w", kSaved, "https://saved.example/");
    std::optional<DocumentEvent> event = closing.document_event("w", d.token);
    closing.closing = true;
    EXPECT_EQ(closing.current_document(*event), nullptr);
    EXPECT_FALSE(closing.document_failed("w", d.token));
    EXPECT_FALSE(closing.native_document_event("w", d.token, LoadPhase::Started));
}

// ---- the router object: its lock, background work and the registry ----

class FakeRegistry final : public RegistryAccess {
 public:
    std::expected<bool, std::string> list_empty() override {
        if (fail) return std::unexpected(*fail);
        return empty;
    }
    std::expected<Revision, std::string> revision_of(std::string_view id) override {
        if (fail) return std::unexpected(*fail);
        if (id != saved_id) return std::unexpected(std::string("That saved Gateway no longer exists."));
        return Revision{saved_id, revision};
    }
    std::expected<void, std::string> remember(std::optional<std::string> id) override {
        remembered.push_back(id);
        remembered_on.push_back(std::this_thread::get_id());
        if (fail) return std::unexpected(*fail);
        return {};
    }

    bool empty = true;
    std::optional<std::string> fail;
    std::string saved_id = kSaved;
    std::string revision = "r1";
    std::vector<std::optional<std::string>> remembered;
    std::vector<std::thread::id> remembered_on;
};

// A tunnel whose destruction blocks until the test lets it go, as killing and reaping ssh can.
struct TunnelGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    int destroyed = 0;
    std::vector<std::thread::id> threads;
};

class GatedTunnel final : public remote_gateway::SshTunnel {
 public:
    explicit GatedTunnel(std::shared_ptr<TunnelGate> gate) : gate_(std::move(gate)) {}
    ~GatedTunnel() override {
        std::unique_lock lock(gate_->mutex);
        gate_->entered += 1;
        gate_->threads.push_back(std::this_thread::get_id());
        gate_->changed.notify_all();
        gate_->changed.wait(lock, [&] { return gate_->open; });
        gate_->destroyed += 1;
    }
    std::uint16_t local_port() const override { return 40000; }

 private:
    std::shared_ptr<TunnelGate> gate_;
};

void poison(GatewayWindows& windows) {
    try {
        auto locked = windows.lock();
        throw std::runtime_error("a holder fails halfway");
    } catch (const std::runtime_error&) {
    }
}

TEST(GatewayWindowsTest, QuitWaitsForSelectionsAndTunnelRetirements) {
    auto registry = std::make_shared<FakeRegistry>();
    auto windows = GatewayWindows::create(registry);
    app_framework::Runtime runtime(1);

    windows->wait_closed();  // nothing in flight: returns at once

    auto work = WindowWork::begin(windows);
    ASSERT_TRUE(work);
    EXPECT_EQ(windows->lock()->work, 1u);

    // A window takes a tunnel, then a second one: the first is retired on the blocking pool.
    auto gate = std::make_shared<TunnelGate>();
    {
        auto locked = windows->lock();
        locked->begin("gateway-a", kSaved, std::nullopt);
    }
    ASSERT_TRUE(windows->commit_tunnel(runtime, "gateway-a", std::make_unique<GatedTunnel>(gate)));
    ASSERT_TRUE(windows->commit_tunnel(runtime, "gateway-a", std::make_unique<GatedTunnel>(gate)));
    {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->entered == 1; });
        EXPECT_NE(gate->threads.front(), std::this_thread::get_id());
    }
    EXPECT_EQ(windows->lock()->work, 2u);

    // The router shuts down: no new work, the windows' tunnels are retired, and the quit thread waits for what
    // is in flight.
    remote_gateway::OwnedTunnel owned;
    {
        auto locked = windows->lock();
        locked->closing = true;
        owned = std::move(locked->windows["gateway-a"].tunnel);
        locked->windows.clear();
    }
    retire_tunnel(windows, runtime, std::move(owned));
    EXPECT_EQ(windows->lock()->work, 3u);
    EXPECT_EQ(WindowWork::begin(windows).error(), std::string(cancelled_sentence));

    std::atomic<bool> returned = false;
    std::thread quit([&] {
        windows->wait_closed();
        returned = true;
    });
    work = std::unexpected(std::string("dropped"));  // the selection ends
    // Give a wrongly woken waiter the chance to return; the check itself holds whatever the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    {
        std::lock_guard lock(gate->mutex);
        EXPECT_FALSE(returned.load());  // the ssh child is still being reaped
        gate->open = true;
    }
    gate->changed.notify_all();
    quit.join();
    EXPECT_TRUE(returned.load());
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->destroyed, 2);
    EXPECT_EQ(windows->lock()->work, 0u);
}

TEST(GatewayWindowsTest, TunnelsForGoneWindowsAreRetiredAndPoisonedLocksRefuse) {
    auto registry = std::make_shared<FakeRegistry>();
    auto windows = GatewayWindows::create(registry);
    app_framework::Runtime runtime(1);
    auto gate = std::make_shared<TunnelGate>();
    gate->open = true;

    EXPECT_EQ(windows->commit_tunnel(runtime, "gateway-gone", std::make_unique<GatedTunnel>(gate)).error(),
              std::string(cancelled_sentence));
    EXPECT_TRUE(windows->commit_tunnel(runtime, "gateway-gone", nullptr).error() == std::string(cancelled_sentence));
    windows->wait_closed();
    {
        std::lock_guard lock(gate->mutex);
        EXPECT_EQ(gate->destroyed, 1);
    }

    // The main window's state as the tray and menus ask for it.
    EXPECT_TRUE(windows->main_is_primary());
    EXPECT_FALSE(windows->main_has_selected_gateway());
    {
        auto locked = windows->lock();
        locked->begin("main", kSaved, std::nullopt);
    }
    EXPECT_FALSE(windows->main_is_primary());
    EXPECT_FALSE(windows->main_has_selected_gateway());
    {
        auto locked = windows->lock();
        show(locked.routing(), "main", kSaved, "https://saved.example/");
    }
    EXPECT_TRUE(windows->main_has_selected_gateway());
    {
        auto locked = windows->lock();
        show(locked.routing(), "main", primary_target, kPrimaryUrl);
        locked->windows["main"].recovery_mark = SelectionMark::plain();
    }
    EXPECT_FALSE(windows->main_is_primary());

    // remember_now numbers the choice and queues its write; none stands for the Primary Gateway. The writes run
    // on the blocking pool, in the order they were queued, and quitting waits for them; a failed one is reported.
    std::mutex failed_mutex;
    std::vector<std::string> failed;
    const auto report = [&] {
        return [&](std::string sentence) {
            std::lock_guard lock(failed_mutex);
            failed.push_back(std::move(sentence));
        };
    };
    ASSERT_TRUE(windows->remember_now(runtime, kSaved, report()));
    ASSERT_TRUE(windows->remember_now(runtime, std::nullopt, report()));
    windows->remember(runtime, kOtherSaved, report());
    windows->remember(runtime, kSaved, report());
    EXPECT_EQ(windows->lock()->explicit_target, "primary");
    EXPECT_EQ(windows->lock()->selection_serial, 2u);
    windows->wait_closed();
    EXPECT_EQ(registry->remembered,
              (std::vector<std::optional<std::string>>{kSaved, std::nullopt, kOtherSaved, kSaved}));
    for (const auto& thread : registry->remembered_on) EXPECT_NE(thread, std::this_thread::get_id());
    registry->fail = "Could not save the Gateway selection.";
    ASSERT_TRUE(windows->remember_now(runtime, kSaved, report()));
    windows->wait_closed();
    {
        std::lock_guard lock(failed_mutex);
        EXPECT_EQ(failed, (std::vector<std::string>{"Could not save the Gateway selection."}));
    }
    EXPECT_EQ(windows->has_saved_profiles().error(), "Could not save the Gateway selection.");
    registry->fail.reset();
    EXPECT_EQ(windows->has_saved_profiles(), false);
    registry->empty = false;
    EXPECT_EQ(windows->has_saved_profiles(), true);

    // A holder that threw leaves the lock poisoned for good.
    poison(*windows);
    EXPECT_FALSE(windows->main_is_primary());
    EXPECT_FALSE(windows->main_has_selected_gateway());
    EXPECT_EQ(WindowWork::begin(windows).error(), std::string(cancelled_sentence));
    EXPECT_EQ(windows->remember_now(runtime, kSaved, report()).error(), std::string(cancelled_sentence));
    windows->wait_closed();
    EXPECT_EQ(registry->remembered.size(), 5u);  // the refused one never reached the registry
    EXPECT_EQ(windows->commit_tunnel(runtime, "main", std::make_unique<GatedTunnel>(gate)).error(),
              std::string(cancelled_sentence));
    windows->wait_closed();  // a poisoned lock ends the wait at once
    runtime.shutdown();
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->destroyed, 2);  // refused tunnels are still dropped, never leaked
}

}  // namespace
}  // namespace gateway_windows

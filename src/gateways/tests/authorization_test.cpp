/*
 * Exercises the authority checks of the gateway router: page requests, page sources, connect
 * credentials, and the guards on raised intents and promotions. A test builds a router over a fake
 * registry, writes a live document into it with show, and mirrors the window in a web view
 * registry where the check needs one. It then changes router state, web view address or caller
 * input and expects the answer to flip. The setup must be granted unchanged, since otherwise a
 * refusal would prove nothing about the change.
 */
#include "gateways/authorization.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <base/text.hpp>
#include <gtest/gtest.h>

namespace gateway_windows {
namespace {

// Seven characters of prefix plus 64 of filler, 71 in all.
const std::string kSaved = "manual-" + std::string(64, 'c');
const std::string kDashboard = "https://gw.example/ui/";
const std::string kCancelled(cancelled_sentence);

// For addresses that must parse; the text is added to the failure message so a bad literal can be
// identified.
base::Url url(std::string_view text) {
    auto parsed = base::Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

// In-memory registry whose revision and failure a test changes between two checks. It returns
// whatever id it is asked for, so only the revision or a failure can make a saved gateway look
// changed.
class Registry final : public RegistryAccess {
 public:
    std::expected<bool, std::string> list_empty() override { return true; }
    std::expected<Revision, std::string> revision_of(std::string_view id) override {
        // Counted before the failure check, so a failed read counts too.
        ++reads;
        if (fail) return std::unexpected(*fail);
        return Revision{std::string(id), revision};
    }
    std::expected<void, std::string> remember(std::optional<std::string>) override { return {}; }

    std::string revision = "r1";
    std::optional<std::string> fail;
    int reads = 0;
};

// A window showing a live dashboard document whose page was told it is ready.
struct Shown {
    // Token and load id are checked separately: changing either one alone is enough for a refusal.
    std::string token;
    std::string load_id;
};

// Writes the route straight into the router, without an intent or an installation. The lock is
// held until the return value is built, because route refers into the guarded map.
Shown show(GatewayWindows& windows, std::string_view label, std::string_view target, std::string_view address) {
    auto locked = windows.lock();
    WindowRoute& route = locked->windows[std::string(label)];
    route.target = std::string(target);
    // Only a primary route records a generation, and it takes the one in force now, so a primary
    // route must be published before this call.
    if (target == primary_target) route.primary_generation = locked->primary_generation;
    route.document = Document::prepared(url(address), target == primary_target, std::nullopt);
    // These three fields put the document into the state of a finished load, the granted starting
    // point from which the tests depart.
    route.document->load_state = LoadState::Live;
    route.document->loaded_address = url(address);
    route.document->load_id = base::uuid_v4();
    // Copies, so a test can overwrite the router's load id and later put the old one back.
    return {route.document->token, *route.document->load_id};
}

// The throw must happen while locked is in scope: the lock is then released by unwinding, which
// marks the router as poisoned. The exception is swallowed here so the test can go on.
void poison(GatewayWindows& windows) {
    try {
        auto locked = windows.lock();
        throw std::runtime_error("a holder fails halfway");
    } catch (const std::runtime_error&) {
    }
}

// Each row changes one thing after the page was told its load id, then authorizes with that
// remembered id.
TEST(AuthorizationTest, PageRequestsComeOnlyFromTheCurrentLoadWithinTheDocument) {
    struct Case {
        std::string name;
        std::function<void(GatewayWindows&, app_framework::WebViewRegistry&, Shown&)> change;
        bool granted;
        // Whether the window's document counts as ready, when that differs: readiness asks with the current id.
        std::optional<bool> ready = std::nullopt;
    };
    // The web view starts at /ui/chat and the base path is /ui/. So /ui/x/y is inside, while /uix
    // is outside although it begins with the same three characters.
    const std::vector<Case> cases = {
        {"the current load", [](auto&, auto&, auto&) {}, true},
        {"deeper in the dashboard", [](auto&, auto& views, auto&) { views.set_url("gateway-a", kDashboard + "x/y"); },
         true},
        {"navigated to another origin",
         [](auto&, auto& views, auto&) { views.set_url("gateway-a", "https://evil.example/ui/"); }, false},
        {"navigated outside the base path",
         [](auto&, auto& views, auto&) { views.set_url("gateway-a", "https://gw.example/admin"); }, false},
        {"navigated to a look-alike path",
         [](auto&, auto& views, auto&) { views.set_url("gateway-a", "https://gw.example/uix"); }, false},
        {"an earlier load's id",
         [](auto& windows, auto&, auto& shown) {
             auto locked = windows.lock();
             // The router now holds a new id while shown keeps the old one. The request is
             // refused, but readiness asks with the router's own id and still succeeds, hence
             // false and true in this row.
             locked->windows["gateway-a"].document->load_id = base::uuid_v4();
             (void)shown;
         },
         false, true},
        {"a reload started and the page is not ready yet",
         [](auto& windows, auto&, auto&) { windows.lock()->windows["gateway-a"].document->load_id.reset(); }, false},
        {"the web view is gone", [](auto&, auto& views, auto&) { views.remove("gateway-a"); }, false},
        {"an unreadable address", [](auto&, auto& views, auto&) { views.set_url("gateway-a", "not a url"); }, false},
        {"the window's route is gone", [](auto& windows, auto&, auto&) { windows.lock()->windows.clear(); }, false},
        {"the route has no document",
         [](auto& windows, auto&, auto&) { windows.lock()->windows["gateway-a"].document.reset(); }, false},
        {"a poisoned router", [](auto& windows, auto&, auto&) { poison(windows); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new router per row keeps poisoning or cleared routes from leaking into the next one.
        auto windows = GatewayWindows::create(std::make_shared<Registry>());
        app_framework::WebViewRegistry views;
        Shown shown = show(*windows, "gateway-a", kSaved, kDashboard);
        views.add("gateway-a", "gateway-a", kDashboard + "chat", true);
        // No lock is held here, because the changes take the router's lock themselves.
        c.change(*windows, views, shown);
        auto authority = windows->authorize(views, "gateway-a", shown.load_id);
        EXPECT_EQ(authority.has_value(), c.granted);
        if (authority) {
            // The caller passed only label and load id; the token must come from the router's
            // document.
            EXPECT_EQ(*authority, (DocumentAuthority{"gateway-a", shown.token, shown.load_id}));
        } else {
            // Every refused row expects the same sentence, from a foreign origin to a poisoned
            // router.
            EXPECT_EQ(authority.error(), kCancelled);
        }
        // Without an override, readiness must agree with the authorization result.
        EXPECT_EQ(windows->ready_document(views, "gateway-a"), c.ready.value_or(c.granted));
    }
}

// The steps share one router and build on each other, so their order matters.
TEST(AuthorizationTest, SourcesAreTheSettingsPageOrTheirOwnUnfailedDocument) {
    auto windows = GatewayWindows::create(std::make_shared<Registry>());
    const base::Url settings = url("ormel-app://localhost/gateways.html?mode=recovery");
    show(*windows, "gateway-a", kSaved, kDashboard);

    // No route was made for this label: it is admitted by its address alone, which is why it still
    // passes once the router is poisoned.
    EXPECT_TRUE(windows->authorized_source("gateway-settings", settings));
    EXPECT_FALSE(windows->authorized_source("gateway-settings", url("https://gw.example/gateways.html")));
    EXPECT_FALSE(windows->authorized_source("gateway-settings", url(kDashboard)));

    EXPECT_TRUE(windows->authorized_source("gateway-a", url(kDashboard + "chat")));
    EXPECT_FALSE(windows->authorized_source("gateway-a", url("https://gw.example/other")));
    // The address is fine, but this window has no route, and another window's document does not
    // count for it.
    EXPECT_FALSE(windows->authorized_source("gateway-b", url(kDashboard)));
    // The saved-gateways page in a dashboard window only while that window is in recovery.
    EXPECT_FALSE(windows->authorized_source("gateway-a", settings));
    // Recovery admits the local page only; the same path on the gateway's origin stays refused
    // below.
    windows->lock()->windows["gateway-a"].recovery_mark = SelectionMark::plain();
    EXPECT_TRUE(windows->authorized_source("gateway-a", settings));
    EXPECT_FALSE(windows->authorized_source("gateway-a", url("https://gw.example/gateways.html")));

    // A failed document admits nothing, even on its own origin.
    windows->lock()->windows["gateway-a"].document->load_state = LoadState::Failed;
    EXPECT_FALSE(windows->authorized_source("gateway-a", url(kDashboard + "chat")));

    poison(*windows);
    EXPECT_TRUE(windows->authorized_source("gateway-settings", settings));
    EXPECT_FALSE(windows->authorized_source("gateway-a", settings));
    // Undoes the failed state, so the refusal that follows can only come from the poisoning. The
    // lock can still be taken after poisoning.
    windows->lock()->windows["gateway-a"].document->load_state = LoadState::Live;
    EXPECT_FALSE(windows->authorized_source("gateway-a", url(kDashboard)));
}

// The check works on routing that is already locked, so each row may alter the router, the
// authority or the asking address before one decision.
TEST(AuthorizationTest, ConnectAuthOnlyForTheCurrentNativePrimaryDocument) {
    struct Case {
        std::string name;
        std::function<void(Routing&, DocumentAuthority&, std::string&)> change;
        bool granted;
    };
    // The native flag has three states, and both unset and false must refuse. For the generation
    // row, a route recorded under n is refused once the router is at n + 1.
    const std::vector<Case> cases = {
        {"the current native primary document", [](auto&, auto&, auto&) {}, true},
        {"deeper in its scope", [](auto&, auto&, auto& address) { address = kDashboard + "settings"; }, true},
        {"a saved gateway's document", [](auto& r, auto&, auto&) { r.windows["main"].target = kSaved; }, false},
        {"a discovered gateway's document",
         [](auto& r, auto&, auto&) { r.windows["main"].target = "gateway-0a1b"; }, false},
        {"prepared under an older primary route", [](auto& r, auto&, auto&) { r.primary_generation += 1; }, false},
        {"no recorded primary generation",
         [](auto& r, auto&, auto&) { r.windows["main"].primary_generation.reset(); }, false},
        {"the primary route needs no native auth", [](auto& r, auto&, auto&) { r.primary_native = false; }, false},
        {"nothing published yet", [](auto& r, auto&, auto&) { r.primary_native.reset(); }, false},
        {"the router is closing", [](auto& r, auto&, auto&) { r.closing = true; }, false},
        {"a blank document",
         [](auto& r, auto&, auto&) { r.windows["main"].document->load_state = LoadState::Blank; }, false},
        {"a failed document",
         [](auto& r, auto&, auto&) { r.windows["main"].document->load_state = LoadState::Failed; }, false},
        {"another page token", [](auto&, auto& a, auto&) { a.token = base::uuid_v4(); }, false},
        {"an earlier load", [](auto&, auto& a, auto&) { a.load_id = base::uuid_v4(); }, false},
        {"a reload in progress", [](auto& r, auto&, auto&) { r.windows["main"].document->load_id.reset(); }, false},
        {"asked from outside the scope",
         [](auto&, auto&, auto& address) { address = "https://gw.example/admin"; }, false},
        {"asked from another origin",
         [](auto&, auto&, auto& address) { address = "https://evil.example/ui/"; }, false},
        {"another window's authority", [](auto&, auto& a, auto&) { a.label = "gateway-x"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto windows = GatewayWindows::create(std::make_shared<Registry>());
        {
            auto locked = windows->lock();
            // Comes before show, which copies the current generation into the route.
            locked->publish_primary(url(kDashboard), std::nullopt, true, false);
        }
        Shown shown = show(*windows, "main", primary_target, kDashboard);
        DocumentAuthority authority{"main", shown.token, shown.load_id};
        std::string address = kDashboard + "chat";
        // Taken only after show has released its own lock, then held across both the change and
        // the decision.
        auto locked = windows->lock();
        c.change(locked.routing(), authority, address);
        auto admitted = authorize_control_auth(locked.routing(), authority, url(address));
        EXPECT_EQ(admitted.has_value(), c.granted);
        if (!admitted) {
            EXPECT_EQ(admitted.error(), kCancelled);
        }
    }
}

// Here the main window's dashboard asks for a selection in gateway-a, so the intent depends on two
// windows: the asking page and the window to be replaced.
TEST(AuthorizationTest, RaisedIntentsAndPromotionsNeedTheirSourceUnchanged) {
    auto registry = std::make_shared<Registry>();
    auto windows = GatewayWindows::create(registry);
    app_framework::WebViewRegistry views;
    Shown main = show(*windows, "main", primary_target, kDashboard);
    views.add("main", "main", kDashboard + "chat", true);
    views.add("gateway-a", "gateway-a", "ormel-app://localhost/index.html", true);

    Intent intent;
    {
        auto locked = windows->lock();
        intent = locked->begin("gateway-a", kSaved, DocumentAuthority{"main", main.token, main.load_id}).intent;
    }
    // The target window must still be at this exact address; adding only a query already counts as
    // having moved on.
    intent.return_address = url("ormel-app://localhost/index.html");
    // Pins the saved gateway at revision r1, next to the intent itself.
    PromotionGuard guard{intent, kSaved, "r1"};
    EXPECT_TRUE(source_current(views, *windows, intent));
    EXPECT_TRUE(guard.current(*windows, views));

    // The window that asked moved on.
    views.set_url("gateway-a", "ormel-app://localhost/index.html?mode=connectionSettings");
    EXPECT_FALSE(source_current(views, *windows, intent));
    EXPECT_FALSE(guard.current(*windows, views));
    views.set_url("gateway-a", "ormel-app://localhost/index.html");
    views.remove("gateway-a");
    EXPECT_FALSE(source_current(views, *windows, intent));
    views.add("gateway-a", "gateway-a", "ormel-app://localhost/index.html", true);
    EXPECT_TRUE(source_current(views, *windows, intent));

    // The asking page left its document or reloaded.
    views.set_url("main", "https://gw.example/elsewhere");
    EXPECT_FALSE(source_current(views, *windows, intent));
    // Not the chat page it started on, but any address within the document's scope will do.
    views.set_url("main", kDashboard);
    windows->lock()->windows["main"].document->load_id = base::uuid_v4();
    EXPECT_FALSE(source_current(views, *windows, intent));
    windows->lock()->windows["main"].document->load_id = main.load_id;
    EXPECT_TRUE(source_current(views, *windows, intent));
    // With neither an asking page nor a return address, there is no source left that could have
    // changed.
    Intent plain = intent;
    plain.authority.reset();
    plain.return_address.reset();
    EXPECT_TRUE(source_current(views, *windows, plain));

    // The promotion: the saved gateway must be unchanged and the intent still current.
    registry->revision = "r2";
    EXPECT_FALSE(guard.current(*windows, views));
    registry->revision = "r1";
    // A registry that cannot answer counts as a changed gateway, not as an unchanged one.
    registry->fail = "That saved Gateway no longer exists.";
    EXPECT_FALSE(guard.current(*windows, views));
    registry->fail.reset();
    EXPECT_TRUE(guard.current(*windows, views));
    {
        auto locked = windows->lock();
        // Same window and same gateway, yet the newer intent still replaces the older one.
        locked->begin("gateway-a", kSaved, std::nullopt);
    }
    EXPECT_FALSE(guard.current(*windows, views));

    // Keeps the gateway id and revision r1, so only the intent differs from the guard just
    // refused.
    PromotionGuard fresh_guard = guard;
    {
        auto locked = windows->lock();
        fresh_guard.intent = locked->begin("gateway-a", kSaved, std::nullopt).intent;
    }
    EXPECT_TRUE(fresh_guard.current(*windows, views));
    // Noted before poisoning, since the refused call must still add exactly one read.
    int reads = registry->reads;
    poison(*windows);
    EXPECT_FALSE(fresh_guard.current(*windows, views));
    EXPECT_EQ(registry->reads, reads + 1);  // the registry is read before the router lock
}

}  // namespace
}  // namespace gateway_windows

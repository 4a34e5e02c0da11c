// Selecting gateways into windows against the whole desktop on real GTK and WebKitGTK: a dashboard served on a
// loopback origin is prepared, built blank, sent to its address once observed, and told it is ready; a failed
// load goes to its recovery; a newer choice wins over an older one still on its way; the Primary Gateway takes the
// main window with the inline browser's bridge.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <test_support/loopback_server.hpp>

#include "app/tests/gtk/desktop_under_test.hpp"
#include "gateways/dashboard_documents.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "gateways/profiles.hpp"
#include "gateways/selection.hpp"
#include "gateways/tests/gtk/dashboard_desktop.hpp"
#include "gateways/window_services.hpp"

namespace {

using namespace gateway_windows;
using test_support::LoopbackServer;

class Selection : public gateway_test::DashboardTest {
 protected:
    Selection() : DashboardTest("selection") {}
    void SetUp() override {
        if (!desktop_.started()) GTEST_SKIP() << "no display";
        first_.add("/app/", "text/html", std::string(gateway_test::ready_recording_page));
        second_.add("/", "text/html", std::string(gateway_test::ready_recording_page));
    }

    LoopbackServer first_;
    LoopbackServer second_;
};

TEST_F(Selection, ADiscoveredGatewayLoadsIntoItsWindowAndANewerChoiceWins) {
    ASSERT_TRUE(open_window("gateway-one"));
    discover("gateway-aa", first_.url("/app/"));
    discover("gateway-bb", second_.url("/"));

    // Two choices in a row: only the later one installs a document; the earlier ends as cancelled.
    Intent older = begin("gateway-one", "gateway-aa");
    Intent newer = begin("gateway-one", "gateway-bb");
    std::optional<std::expected<void, std::string>> older_result;
    app().runtime().spawn([this, older, &older_result]() -> base::Awaitable<void> {
        auto selecting = select_intent(app(), older);
        older_result = co_await std::move(selecting);
    });
    schedule_selection(app(), newer);

    std::string token = ready_token("gateway-one");
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(desktop_.spin_until([&] { return older_result.has_value(); }));
    ASSERT_FALSE(*older_result);
    EXPECT_EQ(older_result->error(), cancelled_sentence);

    auto document = document_of("gateway-one");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->address.href(), second_.url("/"));
    EXPECT_EQ(document->load_state, LoadState::Live);
    EXPECT_EQ(document->load_id, token);
    EXPECT_EQ(app().webviews().find("gateway-one")->url, second_.url("/"));
    EXPECT_EQ(windows()->snapshot("gateway-one")["currentId"], "gateway-bb");

    // The page's token lets it act for the window; an older or made-up one does not.
    EXPECT_TRUE(windows()->authorize(app().webviews(), "gateway-one", token));
    EXPECT_FALSE(windows()->authorize(app().webviews(), "gateway-one", "made-up"));

    // A reload of the page ends its token until the load is ready again, with a fresh one.
    ASSERT_TRUE(app().navigate("gateway-one", second_.url("/?again")));
    ASSERT_TRUE(desktop_.spin_until([&] {
        auto now = document_of("gateway-one");
        return now && now->load_id && *now->load_id != token;
    }));
    EXPECT_FALSE(windows()->authorize(app().webviews(), "gateway-one", token));

    // A page that navigated away to another origin has no authority left, whatever load id it shows.
    auto reloaded = document_of("gateway-one")->load_id;
    ASSERT_TRUE(app().navigate("gateway-one", first_.url("/app/")));
    ASSERT_TRUE(desktop_.spin_until([&] { return app().webviews().find("gateway-one")->url == first_.url("/app/"); }));
    desktop_.spin_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(windows()->authorize(app().webviews(), "gateway-one", *reloaded));
}

TEST_F(Selection, FramesAndInPageNavigationLeaveTheReadyDocumentAlone) {
    ASSERT_TRUE(open_window("gateway-four"));
    discover("gateway-dd", first_.url("/app/"));
    schedule_selection(app(), begin("gateway-four", "gateway-dd"));
    std::string token = ready_token("gateway-four");
    ASSERT_FALSE(token.empty());
    auto before = document_of("gateway-four");

    // A frame of another origin, a frame of its own and a new fragment are the page's own business.
    eval("gateway-four", "(function () { var f = document.createElement('iframe'); f.src = " +
                             nlohmann::json(second_.url("/")).dump() +
                             "; document.body.appendChild(f); var g = document.createElement('iframe'); g.src = "
                             "'/app/'; document.body.appendChild(g); location.hash = 'settings'; "
                             "history.pushState({}, '', '/app/chat'); return 1; })()");
    desktop_.spin_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(eval("gateway-four", "document.querySelectorAll('iframe').length"), "2");
    auto after = document_of("gateway-four");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->load_id, token);
    EXPECT_EQ(after->generation, before->generation);
    EXPECT_TRUE(windows()->authorize(app().webviews(), "gateway-four", token));
}

TEST_F(Selection, ASavedGatewayThatFailsIsMendedOnItsRecoveryPageAndLoadsAgain) {
    auto profiles = app().state<std::shared_ptr<GatewayProfiles>>();
    remote_gateway::RemoteGatewayRequest broken;
    broken.transport = "direct";
    broken.url = "ws://127.0.0.1:" + std::to_string(test_support::closed_port());
    auto saved = profiles->save("Workshop", std::nullopt, broken);
    ASSERT_TRUE(saved) << saved.error();

    ASSERT_TRUE(open_window("gateway-three"));
    schedule_selection(app(), begin("gateway-three", saved->id));
    const std::string page = "ormel-app://localhost/gateways.html";
    ASSERT_TRUE(desktop_.spin_until([&] {
        auto info = app().webviews().find("gateway-three");
        return info && info->url == page && eval("gateway-three", "typeof window.__ORMEL_DESKTOP__") == "\"object\"";
    }));
    {
        auto lock = windows()->lock();
        EXPECT_EQ(lock->route("gateway-three")->target, saved->id);
        EXPECT_EQ(lock->route("gateway-three")->notice, std::string(load_failed_sentence));
    }

    // The page's own command mends the address; the window goes back to a dashboard of the mended gateway.
    nlohmann::json connection = {{"transport", "direct"}, {"url", "ws://127.0.0.1:" + std::to_string(second_.port())}};
    nlohmann::json message = {{"action", "save"}, {"id", saved->id}, {"name", "Workshop"}, {"connection", connection}};
    eval("gateway-three", "window.__ORMEL_DESKTOP__.invoke('gateway_profile_request', {message: " + message.dump() +
                              "}).then(function (r) { window.saveReply = r; }, function (e) { window.saveError = e; })");
    std::string token = ready_token("gateway-three");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(app().webviews().find("gateway-three")->url, second_.url("/"));
    auto lock = windows()->lock();
    const WindowRoute* route = lock->route("gateway-three");
    ASSERT_NE(route, nullptr);
    EXPECT_FALSE(route->recovery_mark);
    EXPECT_NE(route->target, saved->id) << "a new address is a new saved gateway id";
    EXPECT_EQ(route->target, profiles->list()->front().id);
}

TEST_F(Selection, AFailedLoadPutsTheWindowIntoRecoveryOnTheSavedGatewaysPage) {
    ASSERT_TRUE(open_window("gateway-two"));
    discover("gateway-cc", "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/");
    schedule_selection(app(), begin("gateway-two", "gateway-cc"));

    // The dashboard's web view gives way to the local saved-gateways page, told why.
    const std::string page = "ormel-app://localhost/gateways.html";
    ASSERT_TRUE(desktop_.spin_until([&] {
        auto info = app().webviews().find("gateway-two");
        return info && info->url == page;
    }));
    {
        auto lock = windows()->lock();
        const WindowRoute* route = lock->route("gateway-two");
        ASSERT_NE(route, nullptr);
        EXPECT_TRUE(route->recovery_mark);
        EXPECT_FALSE(route->document);
        // A discovered gateway is no saved one: the page gets no id and the window falls back to the primary.
        EXPECT_EQ(route->target, primary_target);
        EXPECT_EQ(route->notice, std::string(load_failed_sentence));
    }
    EXPECT_TRUE(windows()->profile_source(app(), "gateway-two"));
    EXPECT_TRUE(windows()->authorized_source("gateway-two", *base::Url::parse(page)));
}

TEST_F(Selection, APrimaryRecoveryThatFailsIsNotShownInTheFailedWindow) {
    // The Primary Gateway's dashboard cannot be reached, and its recovery then fails as well.
    auto unreachable = *base::Url::parse("http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/");
    ASSERT_TRUE(windows()->primary_selected(app(), unreachable, std::nullopt, false));
    auto recovered_with = std::make_shared<std::optional<std::string>>();
    app().state<std::shared_ptr<WindowServices>>()->recover_primary_navigation =
        [recovered_with](app_framework::App&, std::string_view label, std::string_view message,
                         bool) -> std::expected<void, std::string> {
        *recovered_with = std::string(label) + ": " + std::string(message);
        return std::unexpected(std::string("Could not open the connection settings."));
    };

    ASSERT_TRUE(open_window("gateway-five"));
    schedule_selection(app(), begin("gateway-five", std::string(primary_target)));
    ASSERT_TRUE(desktop_.spin_until([&] { return recovered_with->has_value(); }));
    EXPECT_EQ(**recovered_with, "gateway-five: " + std::string(load_failed_sentence));
    desktop_.spin_for(std::chrono::milliseconds(300));

    // The recovery's own failure goes nowhere: no notice waits for the window's next document.
    auto lock = windows()->lock();
    const WindowRoute* route = lock->route("gateway-five");
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->notice, std::nullopt);
    // The recovery intent is withdrawn whatever the recovery answered.
    EXPECT_FALSE(route->pending);
}

TEST_F(Selection, ThePrimaryGatewayTakesTheIdleMainWindowWithTheInlineBrowsersBridge) {
    auto url = *base::Url::parse(first_.url("/app/"));
    auto selected = windows()->primary_selected(app(), url, std::string("window.bootstrapRan = true;"), false);
    ASSERT_TRUE(selected);
    EXPECT_TRUE(selected->main_idle);
    EXPECT_EQ(selected->bootstrap, "window.bootstrapRan = true;");

    MainHandOff hand_off{.local_page = *base::Url::parse("ormel-app://localhost/"), .abandon = {}, .show_local_page = {}};
    auto installed = selected->install(app(), url, hand_off);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(*installed);

    std::string token = ready_token(std::string(main_label));
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(eval(std::string(main_label), "window.bootstrapRan === true"), "true");
    ASSERT_TRUE(desktop_.spin_until([&] { return eval(std::string(main_label), "window.browserReady === true") == "true"; }));
    auto bridge = app().state<std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState>>();
    auto bridge_token = bridge->document_token();
    ASSERT_TRUE(bridge_token);
    EXPECT_TRUE(bridge->authorize(app(), main_label, *bridge_token));

    // Publishing the same route again changes nothing and still answers that the main window idles on it.
    auto again = windows()->primary_selected(app(), url, std::string("window.bootstrapRan = true;"), false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->main_idle);
}

}  // namespace

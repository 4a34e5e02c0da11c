// Gateway windows against the whole desktop on real GTK and WebKitGTK: a Gateways menu click opens a window on a
// gateway and a second click focuses it, closing the window forgets its route, the settings window opens once,
// and a session of another gateway never becomes a Primary Gateway window.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <app_framework_fakes/fake_menu.hpp>
#include <test_support/loopback_server.hpp>

#include "gateways/gateway_windows.hpp"
#include "gateways/selection.hpp"
#include "gateways/tests/gtk/dashboard_desktop.hpp"

namespace {

using namespace gateway_windows;
using test_support::LoopbackServer;

class Windows : public gateway_test::DashboardTest {
 protected:
    Windows() : DashboardTest("windows") {}
    void SetUp() override {
        if (!desktop_.started()) GTEST_SKIP() << "no display";
        server_.add("/", "text/html", std::string(gateway_test::ready_recording_page));
    }

    // The labels of the windows whose routes show `target` with a ready page.
    std::vector<std::string> ready_windows(const std::string& target) {
        std::vector<std::string> labels;
        auto lock = windows()->lock();
        for (const auto& [label, route] : lock->windows) {
            if (route.target == target && route.document && route.document->load_id) labels.push_back(label);
        }
        return labels;
    }

    LoopbackServer server_;
};

TEST_F(Windows, TheMenuOpensOneWindowPerGatewayAndClosingItForgetsTheRoute) {
    {
        auto lock = windows()->lock();
        lock->discovered.insert_or_assign(
            "gateway-0a", DiscoveredGateway{.name = "Studio", .dashboard = *base::Url::parse(server_.url("/"))});
    }
    // The menu lists it, with the Primary Gateway first.
    app_framework_fakes::FakeMenu tray;
    auto submenu = menu(app(), tray);
    ASSERT_TRUE(submenu);
    auto entries = std::static_pointer_cast<app_framework_fakes::FakeMenu>(*submenu)->entries();
    ASSERT_GE(entries.size(), 6u);
    EXPECT_EQ(entries[2].id, "gateway-focus:gateway-0a");
    EXPECT_EQ(entries[2].text, "Studio");

    EXPECT_FALSE(handle_menu(app(), "something-else"));
    ASSERT_TRUE(handle_menu(app(), "gateway-focus:gateway-0a"));
    ASSERT_TRUE(desktop_.spin_until([&] { return ready_windows("gateway-0a").size() == 1; }));
    const std::string label = ready_windows("gateway-0a")[0];
    EXPECT_TRUE(label.starts_with("gateway-"));
    EXPECT_NE(label, "gateway-0a");
    auto shown = app().is_visible(label);
    EXPECT_TRUE(shown && *shown);

    // A second click focuses the same window; a "new window" click opens another.
    ASSERT_TRUE(handle_menu(app(), "gateway-focus:gateway-0a"));
    desktop_.spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(ready_windows("gateway-0a").size(), 1u);
    ASSERT_TRUE(handle_menu(app(), "gateway-new:gateway-0a"));
    ASSERT_TRUE(desktop_.spin_until([&] { return ready_windows("gateway-0a").size() == 2; }));

    // Closing a gateway window destroys it and forgets its route.
    ASSERT_TRUE(app().close(label));
    ASSERT_TRUE(desktop_.spin_until([&] { return !app().window_exists(label); }));
    ASSERT_TRUE(desktop_.spin_until([&] {
        auto lock = windows()->lock();
        return lock->route(label) == nullptr;
    }));
    EXPECT_EQ(ready_windows("gateway-0a").size(), 1u);

    // A target nobody knows opens nothing and says so in the main window.
    auto unknown = std::make_shared<std::optional<std::expected<void, std::string>>>();
    app().runtime().spawn([this, unknown]() -> base::Awaitable<void> {
        auto selecting = select_window(app(), "gateway-ff", std::nullopt, NewWindow{});
        *unknown = co_await std::move(selecting);
    });
    ASSERT_TRUE(desktop_.spin_until([&] { return unknown->has_value(); }));
    ASSERT_FALSE(**unknown);
    EXPECT_EQ((*unknown)->error(), gateway_unavailable_sentence);
}

TEST_F(Windows, SettingsOpenOnceAndAForeignSessionIsNoPrimaryWindow) {
    ASSERT_TRUE(open_settings(app()));
    ASSERT_TRUE(desktop_.spin_until([&] {
        auto info = app().webviews().find(settings_label);
        return info && info->url == "ormel-app://localhost/gateways.html";
    }));
    EXPECT_TRUE(windows()->profile_source(app(), settings_label));
    ASSERT_TRUE(open_settings(app()));
    EXPECT_TRUE(app().window_exists(settings_label));

    auto url = *base::Url::parse(server_.url("/"));
    ASSERT_TRUE(windows()->primary_selected(app(), url, std::nullopt, false));
    auto foreign = show_primary_route(app(), *base::Url::parse("http://127.0.0.1:9/elsewhere"));
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), session_elsewhere_sentence);
    {
        auto lock = windows()->lock();
        for (const auto& [label, route] : lock->windows) EXPECT_EQ(label, "main") << "no window was made";
    }
    // Its own session opens a Primary Gateway window.
    ASSERT_TRUE(show_primary_route(app(), std::nullopt));
    ASSERT_TRUE(desktop_.spin_until([&] { return ready_windows(std::string(primary_target)).size() == 1; }));

    // Quitting: the router closes and no selection starts any more.
    windows()->shutdown(app());
    {
        auto lock = windows()->lock();
        EXPECT_TRUE(lock->closing);
        EXPECT_TRUE(lock->windows.empty());
    }
    windows()->wait_closed();
    EXPECT_FALSE(show_primary(app()));
}

}  // namespace

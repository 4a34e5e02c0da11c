// The main window's first selection: once the native bootstrap is admitted, the saved gateway the user chose last
// comes back into the main window; a restore that fails leaves the main window on its page with a notice, and no
// later restore runs.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>
#include <test_support/loopback_server.hpp>

#include "gateways/profiles.hpp"
#include "gateways/selection.hpp"
#include "gateways/tests/gtk/dashboard_desktop.hpp"
#include "gateways/window_services.hpp"

namespace {

using namespace gateway_windows;
using test_support::LoopbackServer;

class Startup : public gateway_test::DashboardTest {
 protected:
    Startup() : DashboardTest("startup") {}
    void SetUp() override {
        // Without a display the skip returns from here, so no page is added, no window is opened
        // and the test body does not run.
        if (!desktop_.started()) GTEST_SKIP() << "no display";
        server_.add("/", "text/html", std::string(gateway_test::ready_recording_page));
        // Each test starts from this local address, and a main window that still shows it later
        // has not been taken to a gateway.
        ASSERT_TRUE(desktop_.open("ormel-app://localhost/"));
    }
    std::shared_ptr<GatewayProfiles> profiles() { return app().state<std::shared_ptr<GatewayProfiles>>(); }
    InitialSelection::Phase phase() {
        // The lock is held only while the phase is copied out, so a wait can poll this between
        // turns of the event loop without keeping the windows locked.
        auto lock = windows_of(app())->lock();
        return lock->initial.phase;
    }
    std::string save(const std::string& url) {
        remote_gateway::RemoteGatewayRequest request;
        request.transport = "direct";
        request.url = url;
        auto saved = profiles()->save("Studio", std::nullopt, request);
        EXPECT_TRUE(saved) << (saved ? "" : saved.error());
        // An empty id stands for a failed save. The failure is only recorded above, because a
        // fatal gtest assertion cannot be used in a function that returns a value.
        return saved ? saved->id : "";
    }

    LoopbackServer server_;
};

TEST_F(Startup, TheRememberedSavedGatewayComesBackIntoTheMainWindowOnce) {
    const std::string id = save("ws://127.0.0.1:" + std::to_string(server_.port()));
    ASSERT_TRUE(profiles()->remember(id));

    // Nothing happens before the native bootstrap is admitted.
    startup(app());
    desktop_.spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(phase(), InitialSelection::Phase::Waiting);
    EXPECT_EQ(app().webviews().find("main")->url, "ormel-app://localhost/");

    bootstrap_admitted(app());
    // The route is read through a pointer, so target, document and load id are all checked under
    // one lock. A matching target alone would not do, because the page must also have a load id
    // before it is asked for its tokens.
    ASSERT_TRUE(desktop_.spin_until([&] {
        auto lock = windows_of(app())->lock();
        const WindowRoute* main = lock->route(main_label);
        return main != nullptr && main->target == id && main->document && main->document->load_id;
    }));
    EXPECT_EQ(app().webviews().find("main")->url, server_.url("/"));
    // The recording page has seen one ready token. Results of eval are JSON text, so the number is
    // compared as a string.
    EXPECT_EQ(desktop_.eval_until("window.readyTokens.length", "1"), "1");
    EXPECT_EQ(phase(), InitialSelection::Phase::Finished);

    // A later pass restores nothing again.
    bootstrap_admitted(app());
    desktop_.spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(desktop_.eval("window.readyTokens.length"), "1");
}

TEST_F(Startup, ARestoreThatFailsLeavesTheMainWindowOnItsPageWithANoticeAndIsNotTriedAgain) {
    // A gateway behind SSH whose tunnel cannot start.
    app().state<std::shared_ptr<WindowServices>>()->start_tunnel =
        [](const remote_gateway::RemoteGatewayRequest&,
           const std::function<bool()>&) -> std::expected<remote_gateway::OwnedTunnel, std::string> {
        // The failure comes back at once without any process being started, and its text is what
        // the notice on the page must show word for word.
        return std::unexpected(std::string("SSH connection failed: Connection refused."));
    };
    remote_gateway::RemoteGatewayRequest request;
    request.transport = "ssh";
    request.ssh_target = "studio@127.0.0.1";
    auto saved = profiles()->save("Studio", std::nullopt, request);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_TRUE(profiles()->remember(saved->id));

    bootstrap_admitted(app());
    ASSERT_TRUE(desktop_.spin_until([&] { return phase() == InitialSelection::Phase::Finished; }));
    // The fallback object makes the expression yield an empty string while the notice is not there
    // yet, so polling can go on. The expected text has inner quotes because a string result
    // arrives as JSON.
    EXPECT_EQ(desktop_.eval_until("(document.querySelector('.tarnwick-gateway-notice') || {}).textContent || ''",
                                  "\"SSH connection failed: Connection refused.\""),
              "\"SSH connection failed: Connection refused.\"");
    EXPECT_EQ(app().webviews().find("main")->url, "ormel-app://localhost/");
    {
        // The inner block gives the lock back before the page is opened again and before phase()
        // takes it.
        auto lock = windows_of(app())->lock();
        const WindowRoute* main = lock->route(main_label);
        ASSERT_NE(main, nullptr);
        EXPECT_FALSE(main->pending);
        EXPECT_FALSE(main->document);
    }
    // The next page load of the main window tries nothing again.
    ASSERT_TRUE(desktop_.open("ormel-app://localhost/"));
    desktop_.spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(phase(), InitialSelection::Phase::Finished);
}

}  // namespace

// Discovered gateways in the whole desktop on real GTK and WebKitGTK, browsed through a real avahi-daemon in a
// private network namespace: the Connection Settings list shows what is advertised, as plain text; the local page's
// `connect_discovered_gateway` opens the gateway's dashboard in a gateway window on its resolved address, a second
// call shows the same window, and the refusals come back as the page's rejection.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <app_framework_fakes/fake_menu.hpp>
#include <nlohmann/json.hpp>
#include <test_support/avahi.hpp>
#include <test_support/env.hpp>
#include <test_support/loopback_server.hpp>

#include "gateways/gateway_windows.hpp"
#include "gateways/tests/gtk/dashboard_desktop.hpp"
#include "remote/discovery.hpp"

namespace {

using namespace std::chrono_literals;
using namespace gateway_windows;

// The daemon and the bus address come before the desktop, so that the desktop's first poll already browses it.
struct PrivateMdns {
    test_support::AvahiNamespace avahi;
    test_support::ScopedEnv env;
    PrivateMdns() {
        if (avahi.unavailable().empty()) env.set("DBUS_SYSTEM_BUS_ADDRESS", avahi.bus_address());
    }
};

class DiscoveredGateways : protected PrivateMdns, public gateway_test::DashboardTest {
 protected:
    DiscoveredGateways() : DashboardTest("discovered") {}
    void SetUp() override {
        if (!avahi.unavailable().empty()) GTEST_SKIP() << avahi.unavailable();
        if (!desktop_.started()) GTEST_SKIP() << "no display";
        server_.add("/", "text/html", std::string(gateway_test::ready_recording_page));
    }

    // The command as the local page calls it: the reply as JSON text, or "error: <sentence>".
    std::string invoke(const std::string& command, const nlohmann::json& args) {
        desktop_.eval("window.reply = undefined; window.__ORMEL_DESKTOP__.invoke('" + command + "', " + args.dump() +
                      ").then(function (r) { window.reply = JSON.stringify(r); },"
                      " function (e) { window.reply = 'error: ' + e; }); true");
        std::string answer;
        desktop_.spin_until([&] {
            answer = desktop_.eval("window.reply === undefined ? '' : window.reply");
            return answer != "\"\"";
        });
        auto parsed = nlohmann::json::parse(answer, nullptr, false);
        return parsed.is_string() ? parsed.get<std::string>() : "<no answer>";
    }

    std::vector<std::string> ready_windows(const std::string& target) {
        std::vector<std::string> labels;
        auto lock = windows()->lock();
        for (const auto& [label, route] : lock->windows) {
            if (route.target == target && route.document && route.document->load_id) labels.push_back(label);
        }
        return labels;
    }

    test_support::LoopbackServer server_;
};

TEST_F(DiscoveredGateways, AnAdvertisedGatewayOpensInAGatewayWindow) {
    const std::string type = "_tarnwick-gw._tcp";
    // Its dashboard is the loopback server, reached on the address the namespace's host resolves to.
    auto studio = avahi.publish("<i>Studio</i>", type, server_.port(), {"gatewayDirectReachable=1"});
    ASSERT_TRUE(studio) << avahi.log();
    auto attic = avahi.publish("Attic", type, 9, {});
    ASSERT_TRUE(attic) << avahi.log();

    ASSERT_TRUE(desktop_.open("ormel-app://localhost/?mode=connectionSettings"));
    ASSERT_EQ(desktop_.eval_until("document.getElementById('discovery-status').textContent", "\"2 FOUND\""),
              "\"2 FOUND\"")
        << avahi.log();
    // Names are text, never markup; the gateway without a direct connection cannot be picked.
    EXPECT_EQ(desktop_.eval("[...document.querySelectorAll('#gateway-list .gateway-card')].map(b => "
                            "[b.querySelector('.gateway-name').textContent, "
                            "b.querySelector('.gateway-endpoint').textContent, b.disabled])"),
              nlohmann::json::array({nlohmann::json::array({"<i>Studio</i>",
                                                            "testhost.local:" + std::to_string(server_.port()), false}),
                                     nlohmann::json::array({"Attic", "testhost.local:9", true})})
                  .dump());
    EXPECT_EQ(desktop_.eval("document.querySelector('#gateway-list i') === null"), "true");
    desktop_.eval("document.getElementById('discovery').scrollIntoView(); true");
    desktop_.spin_for(300ms);
    desktop_.screenshot("connection-settings-discovered-gateways");

    const nlohmann::json pick = {{"host", "testhost.local"}, {"port", server_.port()}, {"tls", false}};
    ASSERT_EQ(invoke("connect_discovered_gateway", pick), "null");
    const std::string id = discovery::gateway_window_label(*base::Url::parse(server_.url("/")));
    ASSERT_TRUE(desktop_.spin_until([&] { return ready_windows(id).size() == 1; }));
    const std::string label = ready_windows(id)[0];
    auto page = app().webviews().find(label);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->url, server_.url("/"));
    {
        auto lock = windows()->lock();
        ASSERT_TRUE(lock->discovered.contains(id));
        EXPECT_EQ(lock->discovered.at(id).name, "<i>Studio</i>");
        EXPECT_EQ(lock->discovered.at(id).dashboard.href(), server_.url("/"));
    }
    // The Gateways menu names it as it was advertised.
    app_framework_fakes::FakeMenu tray;
    auto submenu = menu(app(), tray);
    ASSERT_TRUE(submenu);
    bool listed = false;
    for (const auto& entry : std::static_pointer_cast<app_framework_fakes::FakeMenu>(*submenu)->entries()) {
        if (entry.id == "gateway-focus:" + id) listed = entry.text == "<i>Studio</i>";
    }
    EXPECT_TRUE(listed);

    // The same gateway again: the window that shows it.
    ASSERT_EQ(invoke("connect_discovered_gateway", pick), "null");
    desktop_.spin_for(500ms);
    EXPECT_EQ(ready_windows(id), std::vector<std::string>{label});

    struct Refusal {
        nlohmann::json args;
        std::string answer;
    };
    const std::vector<Refusal> refusals = {
        {{{"host", "TESTHOST.local"}, {"port", server_.port()}, {"tls", false}},
         "error: " + std::string(discovery::gone_sentence)},
        {{{"host", "testhost.local"}, {"port", server_.port()}, {"tls", true}},
         "error: " + std::string(discovery::gone_sentence)},
        {{{"host", "testhost.local"}, {"port", 9}, {"tls", false}},
         "error: " + std::string(discovery::no_direct_sentence)},
        {{{"host", "test_host.local"}, {"port", 9}, {"tls", false}},
         "error: " + std::string(discovery::invalid_host_sentence)},
    };
    for (const auto& r : refusals) EXPECT_EQ(invoke("connect_discovered_gateway", r.args), r.answer) << r.args.dump();
    EXPECT_TRUE(invoke("connect_discovered_gateway", {{"host", "testhost.local"}, {"port", 70000}, {"tls", false}})
                    .starts_with("error: invalid args"));

    // Once the service is withdrawn it cannot be opened again; the window it opened stays.
    studio.reset();
    ASSERT_EQ(desktop_.eval_until("document.getElementById('discovery-status').textContent", "\"1 FOUND\""),
              "\"1 FOUND\"");
    EXPECT_EQ(invoke("connect_discovered_gateway", pick), "error: " + std::string(discovery::gone_sentence));
    EXPECT_EQ(ready_windows(id), std::vector<std::string>{label});
}

}  // namespace

// A remote Primary Gateway's dashboard, served by the loopback test gateway on its own port, has its connect
// challenge signed by the desktop through the script injected into it; a dashboard of another origin cannot.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>
#include <test_gateway/test_gateway.hpp>
#include <test_support/loopback_server.hpp>

#include "connection/gateway_client.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/selection.hpp"
#include "gateways/tests/gtk/dashboard_desktop.hpp"

namespace {

using namespace gateway_windows;

constexpr std::string_view challenge_script =
    "TarnwickNativeGatewayAuth.postMessage(JSON.stringify({id: 'c-1', nonce: 'nonce-1', signedAt: 1700000000000}))"
    ".then(function (answer) { window.answer = answer; })";

test_gateway::Options serving_its_dashboard() {
    test_gateway::Options options;
    options.pages["/"] = std::string(gateway_test::ready_recording_page);
    return options;
}

class ControlAuth : public gateway_test::DashboardTest {
 protected:
    ControlAuth() : DashboardTest("control-auth") {}
    void SetUp() override {
        if (!desktop_.started()) GTEST_SKIP() << "no display";
        other_.add("/", "text/html", std::string(gateway_test::ready_recording_page));
    }

    // The label of the window that shows the Primary Gateway, once there is one.
    std::string primary_window() {
        auto lock = windows()->lock();
        return lock->window_for_target(primary_target).value_or("");
    }

    test_gateway::TestGateway gateway_{serving_its_dashboard()};
    test_support::LoopbackServer other_;
};

TEST_F(ControlAuth, ThePrimaryDashboardHasItsChallengeSignedAndAnotherOriginCannot) {
    auto client = app().state<gateway_ws::GatewayClient>();
    client.set_configuration(gateway_ws::GatewayWsConfig(gateway_.url(), std::string("secret-token"), std::nullopt,
                                                         std::nullopt, true));
    client.activate();
    ASSERT_TRUE(desktop_.spin_until([&] { return client.native_control_session().has_value(); }));

    // The connection's gateway becomes the Primary Gateway, authenticated by the desktop.
    const std::string dashboard = "http://127.0.0.1:" + std::to_string(gateway_.port()) + "/";
    auto selected = windows()->primary_selected(app(), *base::Url::parse(dashboard), std::nullopt, true);
    ASSERT_TRUE(selected) << selected.error();
    ASSERT_TRUE(selected->bootstrap);
    ASSERT_TRUE(show_primary_route(app(), std::nullopt));
    const std::string label = primary_window();
    ASSERT_FALSE(label.empty());
    ASSERT_FALSE(ready_token(label).empty());
    EXPECT_EQ(eval(label, "window.__TARNWICK_NATIVE_CONTROL_AUTH__.nativeConnectAuth"), "true");

    eval(label, std::string(challenge_script));
    ASSERT_TRUE(desktop_.spin_until([&] { return eval(label, "window.answer !== undefined") == "true"; }));
    auto answer = nlohmann::json::parse(eval(label, "JSON.stringify(window.answer)"));
    auto reply = nlohmann::json::parse(answer.get<std::string>());
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(reply["id"], "c-1");
    EXPECT_EQ(reply["result"]["auth"], (nlohmann::json{{"token", "secret-token"}}));
    EXPECT_EQ(reply["result"]["client"]["id"], "tarnwick-linux");
    EXPECT_TRUE(reply["result"]["device"].contains("signature")) << reply.dump();

    // A dashboard of another gateway gets no signing script, and its own token does not make the command sign.
    discover("gateway-0b", other_.url("/"));
    ASSERT_TRUE(open_window("gateway-two"));
    schedule_selection(app(), begin("gateway-two", "gateway-0b"));
    const std::string token = ready_token("gateway-two");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(eval("gateway-two", "typeof window.TarnwickNativeGatewayAuth"), "\"undefined\"");
    eval("gateway-two",
         "window.__ORMEL_DESKTOP_INTERNALS__.invoke('gateway_request', {message: {type: 'connectAuth', challenge: "
         "{id: 'c-2', nonce: 'nonce-2', signedAt: 1700000000000}}, token: " +
             nlohmann::json(token).dump() +
             "}).then(function (r) { window.refused = 'signed'; }, function (e) { window.refused = String(e); })");
    ASSERT_TRUE(desktop_.spin_until([&] { return eval("gateway-two", "window.refused !== undefined") == "true"; }));
    EXPECT_EQ(eval("gateway-two", "window.refused"), nlohmann::json(std::string(cancelled_sentence)).dump());
}

}  // namespace

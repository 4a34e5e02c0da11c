// The router's native control bootstrap over the desktop's operator connection.
#include "gateways/native_control.hpp"

#include <optional>

#include <app_framework/runtime.hpp>
#include <gtest/gtest.h>

namespace gateway_windows {
namespace {

// The connection never starts its driver here: nothing is emitted, posted or stored.
class QuietHost final : public gateway_ws::ConnectionHost {
 public:
    explicit QuietHost(base::Executor executor) : executor_(std::move(executor)) {}
    // With no window reported and no configuration folder below, the client has nowhere to emit to
    // and nowhere to store.
    bool window_exists(std::string_view) const override { return false; }
    std::expected<void, std::string> emit_to(std::string_view, std::string_view,
                                             const nlohmann::ordered_json&) override {
        return {};
    }
    std::expected<std::filesystem::path, std::string> config_dir() const override {
        return std::unexpected(std::string("no configuration folder"));
    }
    bool post_main(std::move_only_function<void()> job) override {
        // The job runs at once on the calling thread, since the test has no main loop that could
        // take it later. Returning true reports it as accepted.
        job();
        return true;
    }
    base::Executor executor() const override { return executor_; }

 private:
    base::Executor executor_;
};

TEST(NativeControlBootstrapTest, FollowsTheClientsConfigurationAndGeneration) {
    // Declared before the client, so it is destroyed after it; the client's host holds this
    // runtime's executor.
    app_framework::Runtime runtime{1};
    gateway_ws::GatewayClient client(std::make_shared<QuietHost>(runtime.executor()));
    auto bootstrap = native_control_bootstrap(client);

    // Asking before any configuration is an error, not an empty script.
    EXPECT_EQ(bootstrap->bootstrap_script().error(), "Gateway configuration unavailable.");
    client.set_configuration(gateway_ws::GatewayWsConfig("wss://gw.example/ui/", "secret", std::nullopt, std::nullopt,
                                                         true));
    // Both numbers must be the same, because with_bootstrap() compares the caller's generation to
    // notice a changed client.
    EXPECT_EQ(bootstrap->generation(), client.generation());

    std::string dashboard;
    std::string script;
    // Empty until the callback has run, so a call that never happened cannot pass for "not
    // connected".
    std::optional<bool> up;
    auto build = [&] {
        // The generation is read anew at each call, so these builds are never refused as stale.
        return bootstrap->with_bootstrap(bootstrap->generation(),
                                         [&](const base::Url& at, const std::string& text, bool connected) {
                                             dashboard = at.href();
                                             script = text;
                                             up = connected;
                                             return std::expected<void, std::string>{};
                                         });
    };
    auto ran = build();
    ASSERT_TRUE(ran) << ran.error();
    // The dashboard address comes from the socket address: "wss" becomes "https", and host and
    // path stay.
    EXPECT_EQ(dashboard, "https://gw.example/ui/");
    // Not up: the script carries no credential.
    EXPECT_TRUE(script.ends_with(
        R"(({"base":"/ui","gatewayUrl":"wss://gw.example/ui/","legacyAuth":{},"origin":"https://gw.example"});)"));
    EXPECT_EQ(up, false);
    // The state the script was built in comes with it.
    client.set_connection_state_for_generation(gateway_ws::ConnectionState::Up, std::nullopt, client.generation());
    ASSERT_TRUE(build());
    EXPECT_EQ(up, true);
    client.set_connection_state_for_generation(gateway_ws::ConnectionState::Down, std::nullopt, client.generation());
    ASSERT_TRUE(build());
    // This last build was made while down, so the script now held is again one without a
    // credential. The route below is compared with it.
    EXPECT_EQ(up, false);

    // The router's primary route asks for a fresh script through the same bootstrap.
    Routing routing;
    // No script is published with the route, so the one that primary_route() returns must come
    // from the bootstrap passed to it.
    routing.publish_primary(*base::Url::parse("https://gw.example/ui/"), std::nullopt, true, false);
    auto route = routing.primary_route(bootstrap.get());
    ASSERT_TRUE(route) << route.error();
    EXPECT_EQ(route->bootstrap, script);

    // Taken before the configuration changes, to stand for a caller that began its work under the
    // old one.
    const auto stale = bootstrap->generation();
    client.set_configuration(gateway_ws::GatewayWsConfig("ws://127.0.0.1:18789", std::nullopt, std::nullopt,
                                                         std::nullopt, false));
    // The callback would succeed, so the error can only come from the check made before it.
    EXPECT_EQ(bootstrap->with_bootstrap(stale, [](const base::Url&, const std::string&, bool) {
                  return std::expected<void, std::string>{};
              }).error(),
              "Native Gateway connection changed.");
    // A call that names no generation is refused as well, with another message than before the
    // first configuration, so the two situations can be told apart.
    EXPECT_EQ(bootstrap->bootstrap_script().error(), "Native Gateway connection changed.");
    // The client is shut down first, while the runtime behind its executor is still running.
    client.shutdown();
    runtime.shutdown();
}

}  // namespace
}  // namespace gateway_windows

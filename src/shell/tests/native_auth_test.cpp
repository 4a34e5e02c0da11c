#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "native_auth.hpp"

namespace desktop {
namespace {

remote_gateway::RemoteGatewayRequest request(std::string transport, std::optional<std::string> token,
                                             std::optional<std::string> password,
                                             std::optional<std::string> fingerprint) {
  remote_gateway::RemoteGatewayRequest r;
  r.transport = std::move(transport);
  r.token = std::move(token);
  r.password = std::move(password);
  r.tls_fingerprint = std::move(fingerprint);
  return r;
}

TEST(NativeAuthScript, APinnedDirectGatewayIsRefusedAndAnSshOneIsNot) {
  const auto dashboard = base::Url::parse("https://gw.example:8443/ui/").value();
  const std::string pin(64, 'a');
  auto refused = native_auth_initialization_script(dashboard, "wss://gw.example:8443", request("direct", "t", {}, pin));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The desktop dashboard cannot securely verify a pinned Gateway TLS certificate. Connect using Remote "
            "over SSH instead.");
  EXPECT_TRUE(native_auth_initialization_script(dashboard, "ws://127.0.0.1:41000", request("ssh", "t", {}, pin)));
}

TEST(NativeAuthScript, ScopedToTheDashboardsTopFrameWithTheCredentialsAsJson) {
  struct Case {
    const char* dashboard;
    const char* origin;
    const char* base;
  };
  for (const auto& c : {Case{"https://gw.example/", "\"https://gw.example\"", "\"/\""},
                        Case{"https://gw.example:8443/ui//", "\"https://gw.example:8443\"", "\"/ui\""},
                        Case{"http://127.0.0.1:18789/app", "\"http://127.0.0.1:18789\"", "\"/app\""}}) {
    auto script = native_auth_initialization_script(base::Url::parse(c.dashboard).value(), "wss://gw.example/ws",
                                                    request("direct", std::nullopt, "p\"</script>", std::nullopt));
    ASSERT_TRUE(script) << c.dashboard;
    EXPECT_NE(script->find(std::string("location.origin !== ") + c.origin + ")"), std::string::npos) << *script;
    EXPECT_NE(script->find(std::string("const base = ") + c.base + ";"), std::string::npos) << *script;
    EXPECT_NE(script->find("window !== window.top"), std::string::npos);
    // The credential travels as JSON text, so a quote in a password cannot end the script's string.
    nlohmann::json value = {{"gatewayUrl", "wss://gw.example/ws"}, {"password", "p\"</script>"}, {"token", nullptr}};
    EXPECT_NE(script->find(value.dump()), std::string::npos) << *script;
  }
}

}  // namespace
}  // namespace desktop

/*
 * Feeds dashboard addresses, gateway addresses and connection requests to the builder of the
 * dashboard's start-up script, then checks the refusal text or fragments of the JavaScript that
 * comes back. The request's transport and certificate pin decide whether a script is built at all.
 * The signing flag then decides whether the script carries the credentials or an empty object in
 * their place. Script contents are compared as text and the JavaScript is not run, so a change of
 * spacing or quoting in the generated script fails these tests too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "connection/gateway_control_auth.hpp"
#include "shell/native_auth.hpp"

namespace desktop {
namespace {

// An absent optional differs from an empty string: a missing token comes out as JSON null in the
// unsigned script, as the last test here expects.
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

TEST(NativeAuthScript, APinnedDirectGatewayIsRefusedAndAnSshOneIsNotWhateverTheSigning) {
  const auto dashboard = base::Url::parse("https://gw.example:8443/ui/").value();
  const std::string pin(64, 'a');
  // Both signing modes run with the same 64-character pin, so the refusal is shown to depend on
  // the transport and not on how the page would authenticate.
  for (bool native_signing : {false, true}) {
    auto refused = native_auth_initialization_script(dashboard, "wss://gw.example:8443",
                                                     request("direct", "t", {}, pin), native_signing);
    ASSERT_FALSE(refused) << native_signing;
    EXPECT_EQ(refused.error(),
              "The desktop dashboard cannot securely verify a pinned Gateway TLS certificate. Connect using Remote "
              "over SSH instead.");
    EXPECT_TRUE(native_auth_initialization_script(dashboard, "ws://127.0.0.1:41000", request("ssh", "t", {}, pin),
                                                  native_signing))
        << native_signing;
  }
}

// With native signing the page asks the desktop to sign its connect: it gets the connection's own dashboard script
// with no credential in it, whatever token or password the request carries.
TEST(NativeAuthScript, NativeSigningGivesTheConnectionsScriptWithoutTheCredential) {
  struct Case {
    const char* dashboard;
    const char* gateway;
    const char* transport;
    std::optional<std::string> token;
    std::optional<std::string> password;
  };
  // The rows carry a token only, a password only and both, so neither field can slip into the
  // script unnoticed.
  for (const auto& c : {Case{"https://gw.example:8443/ui/", "wss://gw.example:8443/ui", "direct", "tok-secret", {}},
                        Case{"http://127.0.0.1:41000/", "ws://127.0.0.1:41000/", "ssh", {}, "pass-secret"},
                        Case{"https://gw.example/", "wss://gw.example/", "direct", "tok-secret", "pass-secret"}}) {
    const auto dashboard = base::Url::parse(c.dashboard).value();
    auto script = native_auth_initialization_script(dashboard, c.gateway,
                                                    request(c.transport, c.token, c.password, std::nullopt), true);
    ASSERT_TRUE(script) << c.dashboard << ": " << script.error();
    // The expected script is built from an empty object and has not seen the request, so equality
    // over the whole text rules out additions as well as leaks.
    EXPECT_EQ(*script, gateway_control_auth::initialization_script_with_legacy_auth(dashboard, c.gateway,
                                                                                    nlohmann::json::object()));
    EXPECT_EQ(script->find("tok-secret"), std::string::npos) << *script;
    EXPECT_EQ(script->find("pass-secret"), std::string::npos) << *script;
    EXPECT_NE(script->find("\"legacyAuth\":{}"), std::string::npos) << *script;
  }
}

TEST(NativeAuthScript, ScopedToTheDashboardsTopFrameWithTheCredentialsAsJson) {
  struct Case {
    const char* dashboard;
    const char* origin;
    const char* base;
  };
  // The port stays part of the origin, while trailing slashes leave the base path: /ui// becomes
  // /ui. A bare root keeps its single slash instead of becoming an empty string.
  for (const auto& c : {Case{"https://gw.example/", "\"https://gw.example\"", "\"/\""},
                        Case{"https://gw.example:8443/ui//", "\"https://gw.example:8443\"", "\"/ui\""},
                        Case{"http://127.0.0.1:18789/app", "\"http://127.0.0.1:18789\"", "\"/app\""}}) {
    auto script = native_auth_initialization_script(base::Url::parse(c.dashboard).value(), "wss://gw.example/ws",
                                                    request("direct", std::nullopt, "p\"</script>", std::nullopt),
                                                    false);
    ASSERT_TRUE(script) << c.dashboard;
    EXPECT_NE(script->find(std::string("location.origin !== ") + c.origin + ")"), std::string::npos) << *script;
    EXPECT_NE(script->find(std::string("const base = ") + c.base + ";"), std::string::npos) << *script;
    EXPECT_NE(script->find("window !== window.top"), std::string::npos);
    // The credential travels as JSON text, so a quote in a password cannot end the script's string.
    nlohmann::json value = {{"gatewayUrl", "wss://gw.example/ws"}, {"password", "p\"</script>"}, {"token", nullptr}};
    // nlohmann::json sorts object keys, so the order written above doesn't matter: the dump runs
    // gatewayUrl, password, token. The script must hold that same compact text, including the
    // explicit null for the token.
    EXPECT_NE(script->find(value.dump()), std::string::npos) << *script;
  }
}

}  // namespace
}  // namespace desktop

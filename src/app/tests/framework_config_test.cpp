/*
 * Tests which page commands the desktop's gate admits, using the generated application context
 * instead of invented permissions. The Gate fixture loads the program's configuration into an
 * authority, and its tests ask about combinations of command, window, webview and page address.
 * The other tests build their own authority: one adds a denial to the static grants, the other
 * starts without static grants so that a single run-time grant can be judged alone.
 */
#include <gtest/gtest.h>

#include <regex>

#include <app_context/context.hpp>

#include "app/framework_config.hpp"
#include "shell/window_chrome.hpp"

namespace desktop {
namespace {

// The running program's gate: the framework's authority fed with the generated context.
class Gate : public testing::Test {
 protected:
  // Follows the order the authority needs: permission definitions first, then the static
  // capabilities that refer to them. An ASSERT failure here keeps the test body from running on a
  // half-filled gate.
  void SetUp() override {
    auto context = app_context::generate_context();
    ASSERT_TRUE(context) << context.error();
    auto config = framework_config(*context, "example.ormel.desktop");
    ASSERT_TRUE(config) << config.error();
    authority = std::make_unique<app_framework::Authority>(config->permissions);
    for (const auto& capability : config->capabilities) {
      auto added = authority->add_static(capability);
      ASSERT_TRUE(added) << capability.identifier << ": " << added.error().message;
    }
    EXPECT_EQ(config->application_name, "Tarnwick");
    EXPECT_FALSE(config->content_security_policy.empty());
    // Raw RGBA takes four bytes per pixel, so a 32 by 32 icon is 4096 bytes.
    EXPECT_EQ(config->default_icon_rgba.size(), 32u * 32u * 4u);
  }
  // Leaving `webview` empty means a webview labelled like its window. Pass it only to test a
  // webview whose label differs.
  bool admits(std::string_view command, std::string_view window, std::string_view page,
              std::string_view webview = {}) {
    // Kept in a local because the request holds its address and the URL must live until admits
    // returns.
    auto url = base::Url::parse(page).value();
    return authority->admits({command, window, webview.empty() ? window : webview, &url});
  }
  std::unique_ptr<app_framework::Authority> authority;
};

// Each row is one question to the gate. The same command appears under several windows and pages,
// so a grant that leaks from one window to another, or to a web page, shows up as a wrong row.
TEST_F(Gate, StaticCapabilitiesAdmitEachWindowItsOwnCommands) {
  struct Case {
    const char* command;
    const char* window;
    const char* page;
    bool admitted;
  };
  // The application's own scheme counts as local. The rows with http and https addresses use
  // commands that main does have locally, so their refusal comes from the page alone.
  const char* local = "ormel-app://localhost/index.html";
  for (const auto& c : {
           Case{"install_cli", "main", local, true},
           Case{"native_node_status", "main", local, true},
           Case{"native_consent_accept", "main", local, true},
           Case{"window_chrome_drag", "main", local, true},
           Case{"plugin:event|listen", "main", local, true},
           Case{"plugin:process|restart", "main", local, true},
           Case{"plugin:updater|check", "main", local, true},
           Case{"gateway_profile_request", "main", local, false},
           Case{"quickchat_send", "main", local, false},
           Case{"gateway_request", "main", local, false},
           Case{"gateway_profile_request", "gateway-settings", local, true},
           Case{"window_chrome_request", "gateway-settings", local, true},
           Case{"install_cli", "gateway-settings", local, false},
           Case{"plugin:event|listen", "gateway-settings", local, false},
           Case{"quickchat_send", "quickchat", local, true},
           Case{"quickchat_sync_widgets", "quickchat", local, true},
           Case{"bootstrap", "quickchat", local, false},
           Case{"install_cli", "main", "https://gateway.example/", false},
           Case{"install_cli", "main", "http://localhost/", false},
           Case{"Install_cli", "main", local, false},
           Case{"no_such_command", "main", local, false},
       }) {
    EXPECT_EQ(admits(c.command, c.window, c.page), c.admitted) << c.command << " from " << c.window << " at "
                                                               << c.page;
  }
}

// A run-time capability names permissions by manifest identifier, so these grants work only if the
// gate tables contain every definition and not just those used statically.
TEST_F(Gate, RunTimeCapabilitiesNameTheManifestPermissions) {
  app_framework::RuntimeCapability capability{
      "gateways-00000000-0000-4000-8000-000000000000", "main", false, {"https://gateway.example/*"},
      {"allow-gateway-request"}};
  ASSERT_TRUE(authority->add_capability(capability));
  // The static table refuses gateway_request to main, so this admission comes from the capability
  // just added.
  EXPECT_TRUE(admits("gateway_request", "main", "https://gateway.example/chat"));
  EXPECT_FALSE(admits("gateway_request", "main", "https://other.example/chat"));
  // The window is still main but the webview is tab-1, which shows that the grant is tied to the
  // webview's label and not to its window.
  EXPECT_FALSE(admits("gateway_request", "main", "https://gateway.example/chat", "tab-1"));
  app_framework::RuntimeCapability chrome{"window-chrome-x", "main", false, {"https://gateway.example/*"},
                                          {"allow-window-chrome-request", "allow-window-chrome-drag",
                                           "allow-quickchat"}};
  EXPECT_TRUE(authority->add_capability(chrome));
  // Comes from allow-quickchat in the second capability, which adds to the first one for the same
  // webview.
  EXPECT_TRUE(admits("quickchat_agents", "main", "https://gateway.example/"));
  app_framework::RuntimeCapability unknown{"x", "main", false, {"https://gateway.example/*"}, {"allow-nothing"}};
  // A permission that no manifest defines makes the whole capability fail, instead of being
  // skipped.
  EXPECT_FALSE(authority->add_capability(unknown));
}

TEST(GateTables, DenialsBeatGrants) {
  std::vector<app_context::Manifest> manifests = app_context::permission_manifests();
  std::vector<app_context::Capability> capabilities = app_context::static_capabilities();
  // Added beside the shipped capabilities, so main holds both a grant and a denial for
  // install_cli.
  capabilities.push_back(app_context::Capability{.identifier = "deny-install",
                                                 .local = true,
                                                 .windows = {"main"},
                                                 .permissions = {"deny-install-cli"}});
  auto grants = app_context::resolve(capabilities, manifests);
  ASSERT_TRUE(grants);
  auto tables = gate_tables(manifests, *grants);
  ASSERT_TRUE(tables) << tables.error();
  app_framework::Authority authority(tables->permissions);
  for (const auto& capability : tables->capabilities) ASSERT_TRUE(authority.add_static(capability));
  auto url = base::Url::parse("ormel-app://localhost/").value();
  EXPECT_FALSE(authority.admits({"install_cli", "main", "main", &url}));
  // The denial is narrow: another command of the same window is still admitted.
  EXPECT_TRUE(authority.admits({"bootstrap", "main", "main", &url}));
}

base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

TEST(WindowChromeGrant, AdmitsBothCommandsForTheDashboardsOriginInOneWebViewOnly) {
  // Two grants with identical inputs, needed to show further down that their identifiers still
  // differ.
  auto first = window_chrome::window_control_capability("gateway-1", url("https://gw.example:8443/app/"));
  auto second = window_chrome::window_control_capability("gateway-1", url("https://gw.example:8443/app/"));
  // The pattern is that of a random UUID: the third group starts with the version digit 4, and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(first.identifier,
                               std::regex("window-chrome-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")))
      << first.identifier;
  EXPECT_NE(first.identifier, second.identifier) << "every grant is a capability of its own";
  EXPECT_FALSE(first.local);
  EXPECT_EQ(first.webview, "gateway-1");
  EXPECT_EQ(first.remote, std::vector<std::string>{"https://gw.example:8443/*"});
  EXPECT_EQ(first.permissions,
            (std::vector<std::string>{"allow-window-chrome-request", "allow-window-chrome-drag"}));

  auto context = app_context::generate_context();
  ASSERT_TRUE(context) << context.error();
  auto config = framework_config(*context, "example.ormel.desktop");
  ASSERT_TRUE(config) << config.error();
  // Only the permission definitions are loaded and no static capability is added, so any admission
  // below must come from `first`.
  app_framework::Authority authority(config->permissions);
  ASSERT_TRUE(authority.add_capability(first));
  struct Case {
    const char* command;
    const char* webview;
    const char* page;
    bool admitted;
  };
  // The first two rows show that any path of the origin will do. Each later row changes one thing:
  // the webview, the port (443 when omitted), the scheme, or a command outside the grant.
  const Case cases[] = {
      {"window_chrome_request", "gateway-1", "https://gw.example:8443/app/chat", true},
      {"window_chrome_drag", "gateway-1", "https://gw.example:8443/", true},
      {"window_chrome_request", "gateway-2", "https://gw.example:8443/app/", false},
      {"window_chrome_request", "gateway-1", "https://gw.example/app/", false},
      {"window_chrome_request", "gateway-1", "http://gw.example:8443/app/", false},
      {"gateway_request", "gateway-1", "https://gw.example:8443/app/", false},
  };
  for (const auto& c : cases) {
    auto page = url(c.page);
    EXPECT_EQ(authority.admits({c.command, c.webview, c.webview, &page}), c.admitted)
        << c.command << " " << c.webview << " " << c.page;
  }
}

}  // namespace
}  // namespace desktop

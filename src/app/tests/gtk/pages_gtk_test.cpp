// The local companion page in the real program, on WebKitGTK under Xvfb: the start screen chosen by the address's
// mode, the first-run consent stored through the page, a setup code imported on the pairing screen that starts
// the node against a TLS test gateway, and the Connection Settings editor's checks, requests and error lines.
// Each screen is photographed into the build folder.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <base/encoding.hpp>
#include <node_core/consent.hpp>
#include <nlohmann/json.hpp>
#include <test_gateway/test_gateway.hpp>

#include "app/tests/gtk/desktop_under_test.hpp"
#include "shell/commands.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::DesktopUnderTest;
using Json = nlohmann::json;

const std::string kPage = "ormel-app://localhost/";

std::string visible_js(const std::string& id) {
  return "(e => !!e && !e.classList.contains('hidden') && !e.hidden)(document.getElementById('" + id + "'))";
}
std::string text_js(const std::string& id) { return "document.getElementById('" + id + "').textContent"; }
std::string quoted_json(const std::string& text) { return Json(text).dump(); }

// The arguments pages sent to one command, as the native side received them.
class Recorder {
 public:
  void add(const app_framework::Invocation& call) {
    std::lock_guard lock(mutex_);
    const auto* args = std::get_if<app_framework::Json>(&call.payload());
    calls_.push_back(args ? *args : Json());
  }
  std::vector<Json> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> calls_;
};

TEST(CompanionPage, ChoosesItsScreenByModeAndKeepsPollingDiscovery) {
  DesktopUnderTest t("pagemode");
  ASSERT_TRUE(node_core::consent_accept());
  if (!t.started()) GTEST_SKIP() << "no display";
  Recorder discovery;
  t.surface().set_body("discover_gateways", [&](desktop::commands::BoundCall bound) {
    discovery.add(bound.call);
    bound.call.resolve(Json::array(
        {Json{{"name", "Studio"}, {"host", " studio.local. "}, {"port", 18789}, {"tls", true}, {"directReachable", false}},
         Json{{"name", "Lab"}, {"host", "fe80::1"}, {"port", 18790}, {"tls", false}, {"directReachable", true}},
         Json{{"name", "Attic"}, {"host", "attic.lan"}, {"port", 18791}, {"tls", false}, {"directReachable", false}}}));
  });

  struct Case {
    std::string query;
    bool editor;
  };
  const std::vector<Case> cases = {{"", false}, {"?mode=remoteError", false}, {"?mode=reconnecting", false},
                                   {"?mode=connectionSettings", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ASSERT_TRUE(t.open(kPage + c.query));
    EXPECT_EQ(t.eval_until(visible_js("main-panel"), c.editor ? "true" : "false"), c.editor ? "true" : "false");
    EXPECT_EQ(t.eval(visible_js("pair-screen")), c.editor ? "false" : "true");
    EXPECT_EQ(t.eval(visible_js("consent-screen")), "false");
    // The discovery list is drawn whichever screen shows.
    EXPECT_EQ(t.eval_until(text_js("discovery-status"), "\"3 FOUND\""), "\"3 FOUND\"");
    EXPECT_EQ(t.eval("[...document.querySelectorAll('#gateway-list .gateway-card')]"
                     ".map(b => [b.querySelector('.gateway-endpoint').textContent, b.disabled])"),
              R"([["studio.local:18789",false],["fe80::1:18790",false],["attic.lan:18791",true]])");
  }
  EXPECT_EQ(t.eval(text_js("title")), "\"Connection Settings\"");
  EXPECT_EQ(t.eval(text_js("eyebrow")), "\"REMOTE GATEWAY\"");
  EXPECT_EQ(t.eval("document.querySelector('#gateway-list .gateway-card[disabled]').title"),
            "\"This gateway does not advertise a direct connection.\"");
  // Polling goes on every two seconds.
  const auto before = discovery.calls().size();
  EXPECT_TRUE(t.spin_until([&] { return discovery.calls().size() >= before + 1; }));
  t.screenshot("discovery");
}

TEST(ConsentScreen, StoresTheConsentTheUserGives) {
  DesktopUnderTest t("pageconsent");
  if (!t.started()) GTEST_SKIP() << "no display";
  // Without consent the pairing script hands the window to the consent screen. The start-screen script shows
  // the pairing screen once its subscriptions are in and boots pairing again, which hands back once more; its
  // first discovery answer ("UNAVAILABLE" in this build) comes after that decision.
  ASSERT_EQ(t.eval_until(text_js("discovery-status") + " === 'UNAVAILABLE' && " + visible_js("consent-screen") +
                             " && !" + visible_js("pair-screen") +
                             " && document.querySelectorAll('#consent-list li').length > 0",
                         "true"),
            "true");
  EXPECT_EQ(t.eval(text_js("consent-granted-text")), "\"No capabilities enabled\"");
  t.screenshot("consent");

  const auto shell = std::string(node_core::capability_id(node_core::Capability::Shell));
  const auto files = std::string(node_core::capability_id(node_core::Capability::Files));
  t.eval("document.getElementById('consent-" + shell + "').click();");
  EXPECT_EQ(t.eval_until(text_js("consent-granted-text"), "\"1 capability enabled\""), "\"1 capability enabled\"");
  t.eval("document.getElementById('consent-" + files + "').click();");
  EXPECT_EQ(t.eval_until(text_js("consent-granted-text"), "\"2 capabilities enabled\""), "\"2 capabilities enabled\"");
  // Switched off again before Continue: not granted.
  t.eval("document.getElementById('consent-" + files + "').click();");
  EXPECT_EQ(t.eval_until(text_js("consent-granted-text"), "\"1 capability enabled\""), "\"1 capability enabled\"");
  ASSERT_EQ(t.eval_until("!document.getElementById('consent-" + files + "').disabled", "true"), "true");
  t.eval("document.getElementById('consent-continue').click();");

  // Accepting hands the window back to pairing, which now boots.
  EXPECT_EQ(t.eval_until(visible_js("pair-screen"), "true"), "true");
  EXPECT_EQ(t.eval(visible_js("consent-screen")), "false");
  EXPECT_EQ(t.eval_until(text_js("pair-status-text"), "\"Enter your setup code to connect this device.\""),
            "\"Enter your setup code to connect this device.\"");
  const auto stored = node_core::load_consent();
  EXPECT_TRUE(stored.accepted);
  EXPECT_EQ(node_core::granted_capability_ids(stored), std::vector<std::string>{shell});

  // A later load reads the stored grants back into the switches.
  ASSERT_TRUE(t.open(kPage));
  t.eval("window.__ORMEL_SHOW_CONSENT__();");
  EXPECT_EQ(t.eval_until("['" + shell + "', '" + files + "'].map(id => document.getElementById('consent-' + id).checked)",
                         "[true,false]"),
            "[true,false]");
}

TEST(PairingScreen, ImportsASetupCodeAndStartsTheNode) {
  DesktopUnderTest t("pagepair");
  ASSERT_TRUE(node_core::consent_accept());
  test_gateway::TestGateway gateway({.tls = true});
  if (!t.started()) GTEST_SKIP() << "no display";

  // The device's own pairing code and its QR image are drawn at load.
  ASSERT_EQ(t.eval_until(text_js("pair-status-text"), "\"Enter your setup code to connect this device.\""),
            "\"Enter your setup code to connect this device.\"");
  EXPECT_EQ(t.eval_until(text_js("pair-code") + " !== 'ORMEL-————-————'", "true"), "true");
  EXPECT_EQ(t.eval("document.getElementById('qr-frame').getAttribute('aria-busy')"), "\"false\"");
  t.screenshot("pairing");

  // A code that cannot be used is refused on the screen with its sentence, and nothing is stored.
  t.eval("document.getElementById('setup-code-input').value = 'wss:///tarnwick';"
         "document.getElementById('setup-submit').click();");
  EXPECT_EQ(t.eval_until(text_js("pair-status-text"), "\"The setup code was not accepted.\""),
            "\"The setup code was not accepted.\"");
  EXPECT_EQ(t.eval(visible_js("setup-feedback") + " && " + text_js("setup-feedback")),
            "\"The pairing payload is missing a host.\"");
  EXPECT_FALSE(std::filesystem::exists(t.node_state().node() / "endpoint.json"));
  t.screenshot("pairing-refused");

  const Json payload = {{"url", "wss://127.0.0.1:" + gateway.url().substr(gateway.url().rfind(':') + 1)},
                        {"bootstrapToken", "boot-7"},
                        {"tlsFingerprint", gateway.certificate_sha256_hex()}};
  const std::string code = base::base64_encode(payload.dump());
  t.eval("document.getElementById('setup-code-input').value = " + quoted_json("  " + code + "\n") + ";"
         "document.getElementById('setup-submit').click();");
  // The gateway's waits block; the page needs the main loop turning meanwhile.
  ASSERT_TRUE(t.spin_until([&] { return !gateway.connect_attempts().empty(); }))
      << t.eval(text_js("pair-status-text") + " + ' / ' + " + text_js("setup-feedback"));
  const auto attempt = gateway.connect_attempts().front();
  EXPECT_EQ(attempt.params["auth"], (Json{{"bootstrapToken", "boot-7"}}));
  EXPECT_EQ(t.eval_until(visible_js("connected-state"), "true"), "true");
  EXPECT_EQ(t.eval_until(text_js("connected-status"), "\"Ready\""), "\"Ready\"");
  EXPECT_EQ(t.eval(text_js("pair-status-text")), "\"Connected to Ormel.\"");
  EXPECT_EQ(t.eval("document.getElementById('setup-code-input').value"), "\"\"");
  EXPECT_EQ(t.eval(visible_js("setup-feedback")), "false");
  t.screenshot("connected");

  // Stop from the connected state.
  t.eval("document.getElementById('node-stop').click();");
  EXPECT_EQ(t.eval_until(text_js("connected-status"), "\"Stopped\""), "\"Stopped\"");
  EXPECT_TRUE(gateway.wait_for_closed(attempt.connection, 20000ms));
}

TEST(ConnectionSettings, ValidatesSubmitsAndShowsErrors) {
  DesktopUnderTest t("pagesettings");
  ASSERT_TRUE(node_core::consent_accept());
  if (!t.started()) GTEST_SKIP() << "no display";
  Recorder bootstrap;
  Recorder connect;
  t.surface().set_body("bootstrap", [&](desktop::commands::BoundCall bound) {
    bootstrap.add(bound.call);
    const auto* args = std::get_if<app_framework::Json>(&bound.call.payload());
    if (args != nullptr && args->value("remoteRetry", false)) {
      bound.call.resolve(Json{{"phase", "remoteError"}, {"detail", "The gateway refused the saved token."}});
      return;
    }
    bound.call.resolve(Json{{"remote", {{"transport", "ssh"}, {"url", nullptr}, {"sshTarget", "op@gw.test"},
                                        {"remotePort", 2222}}},
                            {"detail", "The SSH tunnel closed."}});
  });
  t.surface().set_body("connect_remote_gateway", [&](desktop::commands::BoundCall bound) {
    connect.add(bound.call);
    bound.call.reject("The gateway at gw.test did not answer.");
  });

  ASSERT_TRUE(t.open(kPage + "?mode=connectionSettings"));
  // The saved settings fill the form; their sentence shows as an error; Retry is offered.
  ASSERT_EQ(t.eval_until("document.getElementById('remote-ssh-target').value", "\"op@gw.test\""), "\"op@gw.test\"");
  EXPECT_EQ(bootstrap.calls().at(0), (Json{{"connectionSettings", true}}));
  EXPECT_EQ(t.eval("document.getElementById('remote-port').value"), "\"2222\"");
  EXPECT_EQ(t.eval(visible_js("remote-ssh-field") + " && !" + visible_js("remote-url-field")), "true");
  EXPECT_EQ(t.eval(text_js("remote-feedback")), "\"The SSH tunnel closed.\"");
  EXPECT_EQ(t.eval("document.getElementById('remote-feedback').classList.contains('error')"), "true");
  EXPECT_EQ(t.eval(visible_js("action-controls") + " && " + text_js("primary-action")), "\"Retry\"");
  t.screenshot("connection-settings");

  const auto submit = [&](const std::string& setup) {
    t.eval(setup + "document.getElementById('remote-details').requestSubmit();");
  };
  // Validation stays on the page, marks the field and sends nothing.
  struct Invalid {
    std::string setup;
    std::string field;
    std::string message;
  };
  const std::vector<Invalid> invalid = {
      {"document.getElementById('remote-ssh-target').value = '   ';", "remote-ssh-target",
       "Enter an SSH target to continue."},
      {"document.getElementById('remote-ssh-target').value = 'op@gw.test';"
       "document.getElementById('remote-port').value = '0';",
       "remote-port", "Enter a Gateway port between 1 and 65535."},
      {"document.getElementById('remote-port').value = '65536';", "remote-port",
       "Enter a Gateway port between 1 and 65535."},
      {"document.getElementById('remote-port').value = '1.5';", "remote-port",
       "Enter a Gateway port between 1 and 65535."},
      {"document.getElementById('remote-port').value = '';", "remote-port",
       "Enter a Gateway port between 1 and 65535."},
      {"document.getElementById('remote-transport-direct').click();"
       "document.getElementById('remote-url').value = '';",
       "remote-url", "Enter a Gateway URL to continue."},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.message + " " + c.setup);
    submit(c.setup);
    EXPECT_EQ(t.eval_until(text_js("remote-feedback"), quoted_json(c.message)), quoted_json(c.message));
    EXPECT_EQ(t.eval("document.getElementById('" + c.field + "').getAttribute('aria-invalid')"), "\"true\"");
    EXPECT_EQ(t.eval("document.activeElement.id"), quoted_json(c.field));
  }
  EXPECT_TRUE(connect.calls().empty());
  t.screenshot("connection-settings-invalid");
  // Typing removes the mark and hides the line.
  t.eval("const url = document.getElementById('remote-url'); url.value = 'https://gw.test:8443';"
         "url.dispatchEvent(new Event('input'));");
  EXPECT_EQ(t.eval("document.getElementById('remote-url').getAttribute('aria-invalid')"), "null");
  EXPECT_EQ(t.eval(visible_js("remote-feedback")), "false");

  // A direct connection: the port is ignored, the token goes as typed; the shell's sentence shows as an error.
  submit("document.getElementById('remote-port').value = '0';"
         "document.getElementById('remote-token').value = '  tok en  ';");
  EXPECT_EQ(t.eval_until(text_js("remote-feedback"), "\"The gateway at gw.test did not answer.\""),
            "\"The gateway at gw.test did not answer.\"");
  EXPECT_EQ(t.eval("document.getElementById('remote-feedback').classList.contains('error')"), "true");
  EXPECT_EQ(t.eval("document.getElementById('remote-connect').disabled"), "false");
  ASSERT_EQ(connect.calls().size(), 1u);
  EXPECT_EQ(connect.calls()[0], (Json{{"transport", "direct"}, {"url", "https://gw.test:8443"}, {"sshTarget", nullptr},
                                      {"token", "  tok en  "}, {"password", nullptr}, {"remotePort", nullptr}}));
  t.screenshot("connection-settings-error");

  // An SSH connection with a password; the token field was emptied by the change of method.
  submit("document.getElementById('remote-transport-ssh').click();"
         "const method = document.getElementById('remote-auth-method'); method.value = 'password';"
         "method.dispatchEvent(new Event('change'));"
         "document.getElementById('remote-ssh-target').value = ' op@gw.test ';"
         "document.getElementById('remote-password').value = ' pw ';"
         "document.getElementById('remote-port').value = '2222';");
  ASSERT_TRUE(t.spin_until([&] { return connect.calls().size() == 2; }));
  EXPECT_EQ(connect.calls()[1], (Json{{"transport", "ssh"}, {"url", nullptr}, {"sshTarget", "op@gw.test"},
                                      {"token", nullptr}, {"password", " pw "}, {"remotePort", 2222}}));

  // Back without a document to return to: the shell's sentence, as an error.
  t.eval("document.getElementById('setup-back').click();");
  EXPECT_EQ(t.eval_until(text_js("remote-feedback"),
                         "\"The previous dashboard is unavailable. Retry or edit the connection.\""),
            "\"The previous dashboard is unavailable. Retry or edit the connection.\"");

  // Retry answered with a remote error: the retry screen with the shell's sentence.
  t.eval("document.getElementById('primary-action').click();");
  EXPECT_EQ(t.eval_until(text_js("title"), "\"Connection needs attention\""), "\"Connection needs attention\"");
  EXPECT_EQ(t.eval(text_js("description")), "\"The gateway refused the saved token.\"");
  EXPECT_EQ(t.eval(visible_js("edit-connection") + " && !" + visible_js("discovery") + " && !" +
                   visible_js("connection-choices")),
            "true");
  EXPECT_EQ(bootstrap.calls().back(), (Json{{"remoteRetry", true}}));
  t.screenshot("connection-retry");

  // Edit connection opens the editor again and reads the saved settings anew.
  t.eval("document.getElementById('edit-connection').click();");
  EXPECT_EQ(t.eval_until(text_js("title"), "\"Connection Settings\""), "\"Connection Settings\"");
  EXPECT_TRUE(t.spin_until([&] { return bootstrap.calls().size() == 3; }));
}

TEST(CompanionPage, NarrowWindowsGetTallButtonsAndLongGatewayListsScroll) {
  DesktopUnderTest t("pagelayout");
  ASSERT_TRUE(node_core::consent_accept());
  if (!t.started()) GTEST_SKIP() << "no display";
  t.surface().set_body("discover_gateways", [](desktop::commands::BoundCall bound) {
    Json list = Json::array();
    for (int i = 0; i < 20; ++i) {
      list.push_back(Json{{"name", "Gateway " + std::to_string(i)}, {"host", "gw" + std::to_string(i) + ".lan"},
                          {"port", 18789}, {"tls", true}, {"directReachable", true}});
    }
    bound.call.resolve(std::move(list));
  });
  ASSERT_TRUE(t.open(kPage + "?mode=connectionSettings"));
  ASSERT_EQ(t.eval_until(text_js("discovery-status"), "\"20 FOUND\""), "\"20 FOUND\"");
  // More cards than fit: the list stops at 190 and scrolls inside.
  EXPECT_EQ(t.eval("(l => [l.getBoundingClientRect().height <= 190, l.scrollHeight > l.clientHeight])"
                   "(document.getElementById('gateway-list'))"),
            "[true,true]");

  const std::string primary_height = "document.getElementById('remote-connect').getBoundingClientRect().height";
  ASSERT_TRUE(t.app().set_inner_size(desktop::main_label, {600, 700}));
  ASSERT_EQ(t.eval_until("window.innerWidth < 768", "true"), "true");
  EXPECT_EQ(t.eval(primary_height + " >= 44"), "true");
  t.screenshot("connection-settings-narrow");
  ASSERT_TRUE(t.app().set_inner_size(desktop::main_label, {1000, 700}));
  ASSERT_EQ(t.eval_until("window.innerWidth >= 768", "true"), "true");
  EXPECT_EQ(t.eval(primary_height + " < 44"), "true");
}

}  // namespace

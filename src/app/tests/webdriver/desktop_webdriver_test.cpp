// The real ormel-desktop driven through WebKitWebDriver, as a person would use it: on a first run the start screen
// asks for consent, and reading it and pressing Continue stores the consent and leads on to pairing; from the
// connection settings page a remote gateway (the test gateway on loopback) is connected, and its dashboard, which
// takes the main window's place, is a window the driver can switch to and read. The program runs with folders of
// its own (node state without the credential store, home and XDG folders), and neither it nor anything it started
// may outlive the session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <test_gateway/test_gateway.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "webdriver_client.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The page's own view of the credential it was given: its token once it holds one.
constexpr const char* page_token =
    "var auth = window.__TARNWICK_NATIVE_CONTROL_AUTH__; if (!auth || auth.nativeConnectAuth !== true || "
    "document.readyState !== 'complete') return 'none'; return 'token' in auth ? auth.token : 'no token';";

class DesktopWebDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = webdriver::Driver::unavailable()) GTEST_SKIP() << *why;
    char pattern[] = "/tmp/ormel-desktop-webdriver.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The driver hands its environment on to the program.
    for (const char* folder : {"home", "config", "data", "cache", "node", "tarnwick"}) {
      std::filesystem::create_directories(dir_ / folder);
    }
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("ORMEL_NODE_STATE_DIR", (dir_ / "node").c_str(), 1);
    setenv("ORMEL_NODE_NO_KEYCHAIN", "1", 1);
    setenv("TARNWICK_STATE_DIR", (dir_ / "tarnwick").c_str(), 1);
  }

  void TearDown() override {
    auto left = driver_.stop();
    EXPECT_TRUE(left.empty()) << "left running: " << left.front();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    unsetenv("TARNWICK_DESKTOP_CLI");
  }

  // Starts the driver (which hands this process's environment on to the program) and a session on the program;
  // keeps the session's path and answers its capabilities.
  json open_session() {
    std::string error;
    EXPECT_TRUE(driver_.start(error)) << error;
    if (!error.empty()) return nullptr;
    json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", ORMEL_DESKTOP_PROGRAM}, {"args", {"--automation"}}}}}}}}};
    // Starting the program may take long on a busy machine.
    auto created = driver_.call("POST", "/session", capabilities, 120s);
    EXPECT_TRUE(created) << "the session was not answered";
    if (!created) return nullptr;
    EXPECT_EQ(created->status, 200) << created->body.dump();
    if (created->status != 200) return nullptr;
    const json& value = created->body.at("value");
    session_ = "/session/" + value.at("sessionId").get<std::string>();
    return value.at("capabilities");
  }

  std::string text(const std::string& element) {
    return webdriver::element_text(driver_, session_, element).value_or("<request failed>");
  }

  // Types `value` into a form field, replacing what it held, as the keyboard does.
  void type_into(const std::string& css, const std::string& value) {
    std::string field = webdriver::find_element(driver_, session_, css);
    ASSERT_FALSE(field.empty()) << css;
    auto cleared = driver_.call("POST", session_ + "/element/" + field + "/clear", json::object());
    ASSERT_TRUE(cleared);
    ASSERT_EQ(cleared->status, 200) << cleared->body.dump();
    auto typed = driver_.call("POST", session_ + "/element/" + field + "/value", json{{"text", value}});
    ASSERT_TRUE(typed);
    ASSERT_EQ(typed->status, 200) << typed->body.dump();
  }

  // The driver's window handles; empty when the request failed, with its answer in `failure`.
  std::vector<std::string> window_handles(std::string& failure) {
    auto handles = driver_.call("GET", session_ + "/window/handles");
    if (!handles || handles->status != 200 || !handles->body.at("value").is_array()) {
      failure = handles ? handles->body.dump() : "no answer";
      return {};
    }
    return handles->body.at("value").get<std::vector<std::string>>();
  }

  // Runs `script` in the current window's page; its value, or the error as a string.
  json run(const std::string& script) {
    auto ran = driver_.call("POST", session_ + "/execute/sync", json{{"script", script}, {"args", json::array()}});
    if (!ran || ran->status != 200) return "<" + webdriver::error_of(ran) + ">";
    return ran->body.at("value");
  }

  // Shows the dashboard of the gateway at `prefix` that holds the operator credential and reads its heading, or ""
  // while there is none. The program first shows the dashboard without the credential when the page is there
  // before the operator connection, and then replaces the whole web view with a new one that loads it once more
  // with it: the first window's handle goes, and the driver may sit on it until the page-load limit. So each try
  // lists the windows afresh, and a window gone or a request timed out means only "look again". `seen` tells what
  // the driver listed last.
  std::string credentialed_dashboard_heading(const std::string& prefix, std::string& seen) {
    seen.clear();
    for (const auto& handle : window_handles(seen)) {
      auto switched = driver_.call("POST", session_ + "/window", json{{"handle", handle}});
      if (!switched || switched->status != 200) {
        seen += handle + " " + webdriver::error_of(switched) + "; ";
        continue;
      }
      auto url = driver_.call("GET", session_ + "/url");
      if (!url || url->status != 200 || !url->body.at("value").is_string()) {
        seen += handle + " " + webdriver::error_of(url) + "; ";
        continue;
      }
      const auto address = url->body.at("value").get<std::string>();
      const json token = run(page_token);
      seen += handle + " at " + address + " holding " + token.dump() + "; ";
      if (!address.starts_with(prefix) || token != "remote-operator-token") continue;
      std::string heading = webdriver::find_element(driver_, session_, "h1");
      if (heading.empty()) return "";
      return webdriver::element_text(driver_, session_, heading).value_or("");
    }
    return "";
  }

  // Ends the session the way its user would: from a window that is still there. Should the product take that
  // window away at the last moment, the driver answers "no such window"; the test then picks a live window and asks
  // again, unless the driver ended the session all the same.
  void end_session() {
    std::string last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto current = driver_.call("GET", session_ + "/window");
      if (webdriver::error_of(current) == "no such window") {
        std::string failure;
        for (const auto& handle : window_handles(failure)) {
          auto switched = driver_.call("POST", session_ + "/window", json{{"handle", handle}});
          if (switched && switched->status == 200) break;
        }
      }
      // Closing the program's windows may take long on a busy machine.
      auto deleted = driver_.call("DELETE", session_, std::nullopt, 60s);
      last = webdriver::error_of(deleted);
      if (last.empty()) return;
      if (last != "no such window") break;
      auto still = driver_.call("GET", session_ + "/window/handles");
      if (webdriver::error_of(still) == "invalid session id") return;
    }
    ADD_FAILURE() << "the session did not end: " << last;
  }

  webdriver::Driver driver_;
  std::filesystem::path dir_;
  std::string session_;
};

TEST_F(DesktopWebDriver, FirstRunStartScreenLeadsThroughConsentToPairing) {
  json capabilities = open_session();
  ASSERT_TRUE(capabilities.is_object());
  EXPECT_EQ(capabilities.value("browserName", ""), "ormel-desktop");
  // WebKit leaves a zero micro version out.
  EXPECT_EQ(capabilities.value("browserVersion", ""), "0.1");

  auto url = driver_.call("GET", session_ + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->body.at("value"), "ormel-app://localhost/");

  // First run: the consent screen covers the start screen.
  std::string heading = webdriver::find_element(driver_, session_, "#consent-screen h1");
  std::string status = webdriver::find_element(driver_, session_, "#pair-status-text");
  std::string proceed = webdriver::find_element(driver_, session_, "#consent-continue");
  ASSERT_FALSE(heading.empty());
  ASSERT_FALSE(status.empty());
  ASSERT_FALSE(proceed.empty());
  EXPECT_EQ(webdriver::poll_until([&] { return text(heading); }, "Choose what Ormel can do on this Mac"),
            "Choose what Ormel can do on this Mac");
  EXPECT_EQ(text(status), "") << "the pairing screen shows before consent";

  auto click = driver_.call("POST", session_ + "/element/" + proceed + "/click", json::object());
  ASSERT_TRUE(click);
  ASSERT_EQ(click->status, 200) << click->body.dump();

  // Consent given: the consent screen goes, the pairing screen asks for the setup code, and the consent is stored.
  EXPECT_EQ(webdriver::poll_until([&] { return text(status); }, "Enter your setup code to connect this device."),
            "Enter your setup code to connect this device.");
  EXPECT_EQ(text(heading), "");
  std::ifstream consent(dir_ / "node" / "consent.json");
  ASSERT_TRUE(consent) << "no consent file";
  auto stored = json::parse(std::string(std::istreambuf_iterator<char>(consent), {}), nullptr, false);
  EXPECT_EQ(stored.value("accepted", false), true) << stored.dump();

  // Ending the session ends the program (checked with the rest in TearDown).
  end_session();
}

TEST_F(DesktopWebDriver, ARemoteGatewayConnectedFromConnectionSettingsIsAWindowTheDriverReads) {
  test_gateway::Options options;
  options.pages["/"] =
      "<!doctype html><html><head><title>Gateway</title></head><body><h1>Remote Gateway dashboard</h1></body></html>";
  test_gateway::TestGateway gateway(options);
  // No command-line program: nothing local answers, the remote gateway is the only one.
  setenv("TARNWICK_DESKTOP_CLI", (dir_ / "no-such-program").c_str(), 1);
  ASSERT_TRUE(open_session().is_object());

  // The connection settings page in the main window; the page itself asks for the settings hand-off.
  auto navigated =
      driver_.call("POST", session_ + "/url", json{{"url", "ormel-app://localhost/?mode=connectionSettings"}});
  ASSERT_TRUE(navigated);
  ASSERT_EQ(navigated->status, 200) << navigated->body.dump();
  std::string title = webdriver::find_element(driver_, session_, "#title");
  ASSERT_FALSE(title.empty());
  // The page renders its title only after the program has answered its update subscriptions: up to a minute on a
  // busy machine.
  ASSERT_EQ(webdriver::poll_until([&] { return text(title); }, "Connection Settings", 60s), "Connection Settings");
  // The editor fills the address field once the page's bootstrap has answered; typing waits for that.
  std::string url_field = webdriver::find_element(driver_, session_, "#remote-url");
  ASSERT_FALSE(url_field.empty());
  auto field_value = [&] {
    auto value = driver_.call("GET", session_ + "/element/" + url_field + "/property/value");
    if (!value || value->status != 200 || !value->body.at("value").is_string()) return std::string("<request failed>");
    return value->body.at("value").get<std::string>();
  };
  ASSERT_EQ(webdriver::poll_until(field_value, "", 60s), "");

  const std::string gateway_url = "ws://127.0.0.1:" + std::to_string(gateway.port());
  type_into("#remote-url", gateway_url);
  type_into("#remote-token", "remote-operator-token");
  std::string connect = webdriver::find_element(driver_, session_, "#remote-connect");
  ASSERT_FALSE(connect.empty());
  // From here on the program replaces web views under the driver. The driver holds a command until the window's
  // page has loaded, five minutes by default, and a page whose web view went away may never do so: the driver now
  // answers "timeout" after a while instead, and the client gives up a little after that, so every call ends well
  // inside a poll. (Not before: on a busy machine the start page alone may take longer than this to load, and a
  // navigation that times out waiting for it never starts.)
  auto limited = driver_.call("POST", session_ + "/timeouts", json{{"pageLoad", 15000}, {"script", 15000}});
  ASSERT_EQ(webdriver::error_of(limited), "");
  driver_.set_call_timeout(25s);
  auto clicked = driver_.call("POST", session_ + "/element/" + connect + "/click", json::object());
  // The press takes the settings page away: the driver, waiting for the page after it, may find that window
  // already gone, or give up waiting on it.
  const std::string pressed = webdriver::error_of(clicked);
  ASSERT_TRUE(pressed.empty() || pressed == "no such window" || pressed == "timeout" || pressed == "no answer")
      << pressed;

  // The dashboard takes the main window's place in a web view of its own, which the driver lists as a window.
  const std::string dashboard = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";
  std::string seen;
  EXPECT_EQ(webdriver::poll_until([&] { return credentialed_dashboard_heading(dashboard, seen); },
                                  "Remote Gateway dashboard", 90s),
            "Remote Gateway dashboard")
      << "windows: " << seen;
  EXPECT_GE(gateway.counts().operators, 1u) << "the program never connected as an operator";

  end_session();
}

}  // namespace

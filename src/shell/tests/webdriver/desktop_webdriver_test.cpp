// The real ormel-desktop driven through WebKitWebDriver, as a person would use it on a first run: the start screen
// asks for consent; reading it and pressing Continue stores the consent and leads on to pairing. The program runs
// with folders of its own (node state without the credential store, home and XDG folders), and neither it nor
// anything it started may outlive the session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "webdriver_client.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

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
    std::string error;
    ASSERT_TRUE(driver_.start(error)) << error;
  }

  void TearDown() override {
    auto left = driver_.stop();
    EXPECT_TRUE(left.empty()) << "left running: " << left.front();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string text(const std::string& element) {
    return webdriver::element_text(driver_, session_, element).value_or("<request failed>");
  }

  webdriver::Driver driver_;
  std::filesystem::path dir_;
  std::string session_;
};

TEST_F(DesktopWebDriver, FirstRunStartScreenLeadsThroughConsentToPairing) {
  json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", ORMEL_DESKTOP_PROGRAM}, {"args", {"--automation"}}}}}}}}};
  auto created = driver_.call("POST", "/session", capabilities);
  ASSERT_TRUE(created) << "the session was not answered";
  ASSERT_EQ(created->status, 200) << created->body.dump();
  const json& value = created->body.at("value");
  session_ = "/session/" + value.at("sessionId").get<std::string>();
  EXPECT_EQ(value.at("capabilities").value("browserName", ""), "ormel-desktop");
  // WebKit leaves a zero micro version out.
  EXPECT_EQ(value.at("capabilities").value("browserVersion", ""), "0.1");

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
  auto deleted = driver_.call("DELETE", session_);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body.dump();
}

}  // namespace

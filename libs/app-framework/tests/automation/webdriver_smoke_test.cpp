// A WebDriver session against the real driver: WebKitWebDriver starts the automation page program with
// "--automation", and the test speaks W3C WebDriver to the driver over loopback HTTP.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "webdriver_client.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using webdriver::element_key;

class WebDriverSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = webdriver::Driver::unavailable()) GTEST_SKIP() << *why;
    char pattern[] = "/tmp/ormel-webdriver.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    trace_file_ = dir_ / "trace";
    // The driver hands its environment on to the program it starts.
    setenv("ORMEL_AUTOMATION_TRACE_FILE", trace_file_.c_str(), 1);
    if (every_storage_) setenv("ORMEL_AUTOMATION_FOLDER_STORAGE", (dir_ / "folder").c_str(), 1);
    std::string error;
    ASSERT_TRUE(driver_.start(error)) << error;
    port_ = driver_.port();
  }

  void TearDown() override {
    // The driver and everything it started end with the test.
    auto left = driver_.stop();
    EXPECT_TRUE(left.empty()) << "left running: " << left.front();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    unsetenv("ORMEL_AUTOMATION_TRACE_FILE");
    unsetenv("ORMEL_AUTOMATION_FOLDER_STORAGE");
  }

  std::vector<std::string> trace() const {
    std::vector<std::string> lines;
    std::ifstream in(trace_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  pid_t program_pid() const {
    for (const auto& line : trace()) {
      if (line.starts_with("pid ")) return static_cast<pid_t>(std::atoi(line.c_str() + 4));
    }
    return -1;
  }

  webdriver::Driver driver_;
  std::filesystem::path dir_;
  std::filesystem::path trace_file_;
  std::uint16_t port_ = 0;
  bool every_storage_ = false;  // the program also opens a window for each other kind of storage
};

class WebDriverStorages : public WebDriverSmoke {
 protected:
  WebDriverStorages() { every_storage_ = true; }
};

TEST_F(WebDriverSmoke, ClicksAButtonOnTheLocalPageAndTheSessionEndEndsTheProgram) {
  json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", ORMEL_AUTOMATION_PAGE_PROGRAM}, {"args", {"--automation"}}}}}}}}};
  auto session = webdriver::request(port_, "POST", "/session", capabilities);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200) << session->body.dump();
  const json& value = session->body.at("value");
  std::string id = value.at("sessionId");
  // The application info set when the session started.
  EXPECT_EQ(value.at("capabilities").value("browserName", ""), "ormel-desktop");
  EXPECT_EQ(value.at("capabilities").value("browserVersion", ""), "1.2.3");
  std::string base = "/session/" + id;

  auto url = webdriver::request(port_, "GET", base + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->body.at("value"), "ormel-app://localhost/");

  auto find = [&](const std::string& css) -> std::string {
    auto found = webdriver::request(port_, "POST", base + "/element", json{{"using", "css selector"}, {"value", css}});
    if (!found || found->status != 200) return "";
    return found->body.at("value").value(std::string(element_key), "");
  };
  std::string button = find("#go");
  std::string status = find("#status");
  ASSERT_FALSE(button.empty());
  ASSERT_FALSE(status.empty());

  auto before = webdriver::request(port_, "GET", base + "/element/" + status + "/text");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body.at("value"), "waiting");

  auto click = webdriver::request(port_, "POST", base + "/element/" + button + "/click", json::object());
  ASSERT_TRUE(click);
  ASSERT_EQ(click->status, 200) << click->body.dump();

  auto after = webdriver::request(port_, "GET", base + "/element/" + status + "/text");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body.at("value"), "clicked");

  pid_t program = program_pid();
  ASSERT_GT(program, 0);
  auto deleted = webdriver::request(port_, "DELETE", base);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body.dump();
  // Closing the session closes the view, which takes its window with it; the program then ends (the driver does
  // not wait for the session's will-close to reach it before ending the process).
  auto lines = trace();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "destroyed main"), lines.end());
  auto gone = [program] {
    std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    auto close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'Z';
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gone()) << "the program outlived its session";
}

// WebKit lists only the views of the one context it automates, so under a driver the views of every storage live
// there; each must still keep its own store, apart from the local pages' and from each other's.
TEST_F(WebDriverStorages, AViewOfEveryStorageIsAWindowWithAStoreOfItsOwn) {
  json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", ORMEL_AUTOMATION_PAGE_PROGRAM}, {"args", {"--automation"}}}}}}}}};
  auto session = webdriver::request(port_, "POST", "/session", capabilities);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200) << session->body.dump();
  std::string base = "/session/" + session->body.at("value").at("sessionId").get<std::string>();

  // Each window's page: its address names its storage ("" for the local page's).
  auto run = [&](const std::string& script) -> json {
    auto ran =
        webdriver::request(port_, "POST", base + "/execute/sync", json{{"script", script}, {"args", json::array()}});
    return ran && ran->status == 200 ? ran->body.at("value") : json("<request failed>");
  };
  std::vector<std::string> handles;
  const std::string listed = webdriver::poll_until(
      [&] {
        auto answer = webdriver::request(port_, "GET", base + "/window/handles");
        handles = answer && answer->status == 200 ? answer->body.at("value").get<std::vector<std::string>>()
                                                  : std::vector<std::string>{};
        return std::to_string(handles.size());
      },
      "4");
  ASSERT_EQ(listed, "4") << "one window for each storage";

  // Every window keeps what its own page stores, and sees nothing another stored.
  std::vector<std::string> kinds;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& handle : handles) {
      auto switched = webdriver::request(port_, "POST", base + "/window", json{{"handle", handle}});
      ASSERT_TRUE(switched);
      ASSERT_EQ(switched->status, 200) << switched->body.dump();
      // Its page may still be loading after the switch.
      ASSERT_EQ(webdriver::poll_until([&] { return run("return document.readyState").dump(); }, "\"complete\""),
                "\"complete\"");
      const json where = run("return location.search.slice(1)");
      ASSERT_TRUE(where.is_string()) << where.dump();
      const std::string kind = where.get<std::string>();
      json kept = run("return localStorage.getItem('kind')");
      if (pass == 0) {
        kinds.push_back(kind);
        EXPECT_EQ(kept, nullptr) << "the window " << kind << " sees what another stored";
        run("localStorage.setItem('kind', location.search.slice(1) || 'local'); return true");
      } else {
        EXPECT_EQ(kept, kind.empty() ? "local" : kind) << "the window " << kind;
      }
    }
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"", "default", "ephemeral", "folder"}));

  auto deleted = webdriver::request(port_, "DELETE", base);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body.dump();
}

}  // namespace

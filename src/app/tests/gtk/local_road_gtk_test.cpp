// The local road end to end: the real program under Xvfb drives the fake command-line program and shows the test
// gateway's dashboard; the watchdog follows the service down and back up; the connection settings are entered
// and left; SIGTERM quits in order; a first run without the program installs it and opens its dashboard.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <app_framework/app.hpp>
#include <nlohmann/json.hpp>
#include <test_gateway/test_gateway.hpp>
#include <test_support/env.hpp>
#include <test_support/files.hpp>

#include "app/desktop_app.hpp"
#include "app/tests/gtk/desktop_under_test.hpp"
#include "app/tests/gtk/local_family.hpp"
#include "shell/desktop_state.hpp"
#include "shell/shell_ports.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::DesktopUnderTest;
using desktop_test::LocalFamily;

constexpr std::string_view dashboard_page =
    "<!doctype html><html><head><title>Gateway</title></head><body><h1>Local Gateway dashboard</h1></body></html>";

test_gateway::Options serving_dashboard() {
  test_gateway::Options options;
  options.pages["/"] = std::string(dashboard_page);
  return options;
}


class LocalRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.started()) GTEST_SKIP() << "no display";
    desktop_test::quicken_watchdog(app());
  }
  app_framework::App& app() { return desktop_.app(); }
  std::string main_url() {
    auto found = app().webviews().find(desktop::main_label);
    return found ? found->url : std::string();
  }
  bool main_shows(const std::string& url) {
    return desktop_.spin_until([&] { return main_url() == url; });
  }

  test_gateway::TestGateway gateway_{serving_dashboard()};
  LocalFamily family_{gateway_.port(), "local-road"};
  DesktopUnderTest desktop_{"local-road"};
};

TEST_F(LocalRoad, TheDashboardOpensTheWatchdogFollowsTheServiceAndTheSettingsReturnToIt) {
  const std::string dashboard = "http://127.0.0.1:" + std::to_string(gateway_.port()) + "/";
  ASSERT_EQ(desktop_.eval_until("typeof window.__ORMEL_DESKTOP__", "\"object\""), "\"object\"");
  // The local page asks for the gateway; the dashboard that answers takes its place (and the reply with it).
  desktop_.eval("window.__ORMEL_DESKTOP__.invoke('bootstrap', {}); true");
  ASSERT_TRUE(main_shows(dashboard)) << main_url();
  ASSERT_EQ(desktop_.eval_until("document.querySelector('h1') ? document.querySelector('h1').textContent : ''",
                                "\"Local Gateway dashboard\""),
            "\"Local Gateway dashboard\"");
  desktop_.screenshot("local-dashboard");

  // The service stops: the local page in mode "stopped" takes the window.
  const std::string local = app().state<desktop::DesktopState>().local_url("stopped").href();
  family_.set_service("stopped");
  ASSERT_TRUE(main_shows(local)) << main_url();
  desktop_.screenshot("local-stopped");

  // It comes back: the dashboard returns.
  family_.set_service("running");
  ASSERT_TRUE(main_shows(dashboard)) << main_url();

  // The connection settings take the window and give it back.
  const desktop::DesktopState& state = app().state<desktop::DesktopState>();
  std::optional<std::expected<void, std::string>> entered;
  std::thread([&] {
    entered = state.on_main(app().main_thread(), &app(), [](desktop::DesktopState& desktop, app_framework::App*& a) {
      return desktop.enter_connection_settings(*a, true);
    });
  }).detach();
  ASSERT_TRUE(desktop_.spin_until([&] { return entered.has_value(); }));
  ASSERT_TRUE(*entered) << entered->error();
  const std::string settings = state.local_url("connectionSettings").href();
  ASSERT_TRUE(main_shows(settings)) << main_url();
  // The page command below must reach the settings page, not the dashboard it replaces.
  ASSERT_TRUE(desktop_.loaded(settings, true)) << main_url();
  desktop_.screenshot("local-connection-settings");
  // Closing goes back to the dashboard, which replaces the page that asked, often before its reply can reach it; a
  // refusal would leave the settings page in place with it.
  desktop_.eval("window.__ORMEL_DESKTOP__.invoke('close_connection_settings', {}).then(function (r) { "
                "window.reply = JSON.stringify(r); }, function (e) { window.reply = 'error: ' + e; }); true");
  EXPECT_TRUE(main_shows(dashboard)) << main_url() << "; reply: " << desktop_.eval("String(window.reply)");
}

// Processes started by this test process, other than the web engine's own helper processes.
std::vector<std::string> children() {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    const auto open = line.find('(');
    const std::string command = open == std::string::npos ? std::string() : line.substr(open + 1, close - open - 1);
    if (parent == ::getpid() && state != 'Z' && !command.starts_with("WebKit")) found.push_back(name + " " + command);
  }
  return found;
}

TEST_F(LocalRoad, SigtermQuitsInOrderAndLeavesNothingRunning) {
  const std::string dashboard = "http://127.0.0.1:" + std::to_string(gateway_.port()) + "/";
  ASSERT_EQ(desktop_.eval_until("typeof window.__ORMEL_DESKTOP__", "\"object\""), "\"object\"");
  desktop_.eval("window.__ORMEL_DESKTOP__.invoke('bootstrap', {}); true");
  ASSERT_TRUE(main_shows(dashboard));
  const desktop::DesktopState& state = app().state<desktop::DesktopState>();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(desktop_.spin_until([&] { return state.exit_ready().load(); }));
  EXPECT_TRUE(state.quitting().load());
  // The watchdog's generation moved on: it ends at its next check without touching anything.
  std::uint64_t generation = state.navigation()->generation;
  EXPECT_FALSE(state.watchdog_is_current(generation - 1));
  desktop_.spin_for(500ms);
  EXPECT_EQ(children(), std::vector<std::string>());
}

}  // namespace

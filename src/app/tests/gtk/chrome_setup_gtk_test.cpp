// The browser-extension setup as the program itself wires it: a request of the local gateway's dashboard reaches
// the fake command-line program and its result comes back to the page; a run still going when the program quits
// ends with it, its child, its capture file and the setup worker's thread included; a run of the tray's item that
// fails is announced through the session's notification service, where the start-up's silent run is not.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <app_framework/app.hpp>
#include <nlohmann/json.hpp>
#include <test_gateway/test_gateway.hpp>
#include <test_support/child.hpp>
#include <test_support/env.hpp>
#include <test_support/files.hpp>

#include "app/desktop_app.hpp"
#include "app/tests/gtk/desktop_under_test.hpp"
#include "app/tests/gtk/local_family.hpp"
#include "app/tests/gtk/private_session_bus.hpp"
#include "shell/desktop_state.hpp"
#include "shell/tray_menu.hpp"
// The framework's native menu access and its fake D-Bus service.
#include "../../../../libs/app-framework/src/gtk/gtk_menu.hpp"
#include "../../../../libs/app-framework/tests/gtk/fake_notifications.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop_test::DesktopUnderTest;
using desktop_test::LocalFamily;
using nlohmann::json;

// The dashboard asks through the page adapter the inline browser's bridge gives it, as the gateway's own does.
constexpr std::string_view dashboard_page = R"HTML(<!doctype html><html><head><title>Gateway</title><script>
window.results = {};
window.setup = function (name, action) {
  webkit.messageHandlers.tarnwickDeviceSettings.postMessage({type: 'chrome-extension-setup', action: action})
    .then(function (r) { results[name] = {ok: r}; }, function (e) { results[name] = {error: String(e)}; });
};
</script></head><body><h1>Local Gateway dashboard</h1></body></html>)HTML";

constexpr std::string_view setup_result =
    R"({"action":"verify","target":{"kind":"local-host"},"installation":{"nativeHostRegistered":false},"seen":"fake"})";

test_gateway::Options serving_dashboard() {
  test_gateway::Options options;
  options.pages["/"] = std::string(dashboard_page);
  return options;
}

// The fake as the program's command-line program, behind a switch file: once "hang" exists in the folder, its
// setup command hangs with a sleeping child. Capture files go to a temporary folder of the test's own.
struct HangSwitch {
  fs::path folder;
  test_support::ScopedEnv env;
  explicit HangSwitch(const fs::path& where) : folder(where) {
    const fs::path wrapper = folder / "tarnwick";
    test_support::write_file(wrapper, "#!/bin/sh\nif [ -e '" + (folder / "hang").string() +
                                          "' ]; then FAKE_TARNWICK_CHROME_FAIL=hang; export FAKE_TARNWICK_CHROME_FAIL; "
                                          "fi\nexec '" ORMEL_FAKE_TARNWICK "' \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    fs::create_directories(temp());
    env.set("TARNWICK_DESKTOP_CLI", wrapper.string());
    env.set("FAKE_TARNWICK_HANG_PID_FILE", pid_file().string());
    env.set("FAKE_TARNWICK_CHROME_JSON", std::string(setup_result));
    env.set("TMPDIR", temp().string());
  }
  fs::path pid_file() const { return folder / "sleep.pid"; }
  fs::path temp() const { return folder / "tmp"; }
  void hang() const { test_support::write_file(folder / "hang", ""); }
};

class ChromeSetupWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.started()) GTEST_SKIP() << "no display";
  }
  app_framework::App& app() { return desktop_.app(); }

  std::vector<json> runs() {
    std::vector<json> found;
    std::ifstream in(family_.folder.path() / "runs.log");
    for (std::string line; std::getline(in, line);) found.push_back(json::parse(line));
    return found;
  }
  // The page's answer filed under `name`, once it is there.
  json page_result(const std::string& name) {
    const std::string there = "'" + name + "' in results";
    EXPECT_EQ(desktop_.eval_until(there, "true"), "true") << name;
    return json::parse(json::parse(desktop_.eval("JSON.stringify(results['" + name + "'])")).get<std::string>());
  }

  test_gateway::TestGateway gateway_{serving_dashboard()};
  LocalFamily family_{gateway_.port(), "chrome-setup-wiring"};
  HangSwitch switch_{family_.folder.path()};
  DesktopUnderTest desktop_{"chrome-setup-wiring"};
};

// The threads of this process named as the setup worker.
std::size_t setup_workers() {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "tarnwick-chrome";
  }
  return count;
}

// The setup command's capture files in a temporary folder.
std::vector<std::string> capture_files(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tarnwick-chrome-")) found.push_back(name);
  }
  return found;
}

TEST_F(ChromeSetupWiring, TheDashboardsSetupReachesTheProgramAndARunEndsWithTheQuit) {
  const std::string dashboard = "http://127.0.0.1:" + std::to_string(gateway_.port()) + "/";
  ASSERT_EQ(desktop_.eval_until("typeof window.__ORMEL_DESKTOP__", "\"object\""), "\"object\"");
  desktop_.eval("window.__ORMEL_DESKTOP__.invoke('bootstrap', {}); true");
  ASSERT_TRUE(desktop_.loaded(dashboard)) << app().webviews().find(desktop::main_label)->url;
  ASSERT_EQ(desktop_.eval_until("typeof webkit.messageHandlers.tarnwickDeviceSettings", "\"object\""), "\"object\"");

  // The dashboard's request runs the program's setup command; its result comes back as the program printed it.
  desktop_.eval("setup('verify', 'verify'); 0");
  EXPECT_EQ(page_result("verify"), json({{"ok", json::parse(setup_result)}}));
  std::vector<json> setups;
  for (const auto& run : runs()) {
    if (run["argv"][0] == "browser") setups.push_back(run["argv"]);
  }
  // The silent run of the start-up, then the dashboard's.
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[0][4], "install");
  EXPECT_EQ(setups[1], json({"browser", "extension", "setup", "--action", "verify", "--json", "--wait-ms", "1000"}));

  // A run whose command hangs is going when the program quits: nothing of it outlives the quit.
  switch_.hang();
  desktop_.eval("setup('hung', 'install'); 0");
  std::optional<pid_t> sleeper;
  ASSERT_TRUE(desktop_.spin_until([&] {
    const std::string text = fs::exists(switch_.pid_file()) ? test_support::read_file(switch_.pid_file()) : "";
    if (!text.empty() && text.back() == '\n') sleeper = std::stoi(text);
    return sleeper.has_value();
  }));
  std::optional<pid_t> fake;
  for (const auto& run : runs()) {
    if (run["argv"][0] == "browser") fake = run["pid"].get<pid_t>();
  }
  ASSERT_TRUE(fake.has_value());
  EXPECT_EQ(setup_workers(), 1u);
  EXPECT_EQ(capture_files(switch_.temp()).size(), 1u);

  const desktop::DesktopState& state = app().state<desktop::DesktopState>();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_TRUE(desktop_.spin_until([&] { return state.exit_ready().load(); }));
  EXPECT_EQ(setup_workers(), 0u);
  EXPECT_TRUE(test_support::process_gone(*fake));
  EXPECT_TRUE(desktop_.spin_until([&] { return test_support::process_gone(*sleeper); }));
  EXPECT_EQ(capture_files(switch_.temp()), std::vector<std::string>());
}

TEST(ChromeSetupTray, AFailedRunOfTheTraysItemIsAnnouncedAndTheStartUpsIsNot) {
  desktop_test::PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon missing";
  // A server that shows plain bodies.
  platform_test::FakeNotificationServer notifications({"body"});
  ASSERT_TRUE(notifications.ok());
  test_gateway::TestGateway gateway{serving_dashboard()};
  LocalFamily family{gateway.port(), "chrome-setup-tray"};
  // Every setup command of this run fails, the start-up's included.
  family.env.set("FAKE_TARNWICK_CHROME_FAIL", "stderr");
  DesktopUnderTest desktop{"chrome-setup-tray"};
  if (!desktop.started()) GTEST_SKIP() << "no display";
  auto& app = desktop.app();
  const auto setups = [&] {
    std::vector<json> found;
    std::ifstream in(family.folder.path() / "runs.log");
    for (std::string line; std::getline(in, line);) {
      json run = json::parse(line);
      if (run["argv"][0] == "browser") found.push_back(run["argv"]);
    }
    return found;
  };
  ASSERT_TRUE(desktop.spin_until([&] { return setups().size() == 1; }));

  std::shared_ptr<desktop::TrayHandles> tray;
  app.state<desktop::DesktopState>().with_tray([&](desktop::TrayHandles& handles) { tray = handles.shared_from_this(); });
  ASSERT_NE(tray, nullptr);
  GtkWidget* item = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(app_framework::gtk_menu_widget(tray->menu())));
  for (GList* it = children; it != nullptr; it = it->next) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
    if (text != nullptr && std::string(text) == "Set Up Chrome Extension…") item = GTK_WIDGET(it->data);
  }
  g_list_free(children);
  ASSERT_NE(item, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(item));

  // The setup runs after the start-up's, whose failure told nobody; the tray's failure is shown once.
  ASSERT_TRUE(desktop.spin_until([&] { return !notifications.shown().empty(); }));
  EXPECT_EQ(notifications.shown(),
            (std::vector<std::vector<std::string>>{
                {"Ormel Desktop", "Chrome setup needs attention",
                 "Chrome setup failed on this computer. Check the local CLI installation and try again."}}));
  const json install = {"browser", "extension", "setup", "--action", "install", "--json", "--wait-ms", "1000"};
  EXPECT_EQ(setups(), (std::vector<json>{install, install}));
}

}  // namespace

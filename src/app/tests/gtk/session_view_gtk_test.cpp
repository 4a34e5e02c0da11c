// A desktop panel's session view in the real program under Xvfb: the local road brings the test gateway's
// dashboard into the main window, and the session view then opens a chat session of it, from the dashboard itself
// and from the local page that replaced it, while a view asked for under an older gateway touches nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <app_framework/app.hpp>
#include <test_gateway/test_gateway.hpp>
#include <test_support/env.hpp>
#include <test_support/files.hpp>

#include "app/desktop_app.hpp"
#include "app/tests/gtk/desktop_under_test.hpp"
#include "app/tests/gtk/local_family.hpp"
#include "connection/gateway_client.hpp"
#include "shell/desktop_state.hpp"
#include "shell/shell_ports.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::DesktopUnderTest;
using desktop_test::LocalFamily;

test_gateway::Options serving_dashboard() {
  test_gateway::Options options;
  options.pages["/"] = "<!doctype html><html><body><h1>Local Gateway dashboard</h1></body></html>";
  options.pages["/chat"] = "<!doctype html><html><body><h1>Chat</h1></body></html>";
  return options;
}


class SessionView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.started()) GTEST_SKIP() << "no display";
    desktop_test::quicken_watchdog(app());
    ASSERT_EQ(desktop_.eval_until("typeof window.__ORMEL_DESKTOP__", "\"object\""), "\"object\"");
    desktop_.eval("window.__ORMEL_DESKTOP__.invoke('bootstrap', {}); true");
    ASSERT_TRUE(main_shows(dashboard())) << main_url();
    // The dashboard's document comes in through a blank one: a configuration changed before then would leave that
    // blank document in place, not the dashboard.
    ASSERT_TRUE(desktop_.loaded(dashboard())) << main_url();
  }
  app_framework::App& app() { return desktop_.app(); }
  std::string dashboard() const { return "http://127.0.0.1:" + std::to_string(gateway_.port()) + "/"; }
  std::string main_url() {
    auto found = app().webviews().find(desktop::main_label);
    return found ? found->url : std::string();
  }
  bool main_shows(const std::string& url) {
    return desktop_.spin_until([&] { return main_url() == url; });
  }
  const gateway_ws::GatewayClient& client() { return app().state<gateway_ws::GatewayClient>(); }
  // The panel's request as the service makes it: on the main thread, for a route generation.
  std::expected<void, std::string> show(const std::string& key, const std::string& agent,
                                        std::uint64_t generation) {
    std::optional<std::expected<void, std::string>> done;
    app().main_thread().post([&] {
      done = app().state<desktop::DesktopState>().show_desktop_session(app(), key, agent, generation);
    });
    EXPECT_TRUE(desktop_.spin_until([&] { return done.has_value(); }));
    return done.value_or(std::unexpected(std::string("no answer")));
  }

  test_gateway::TestGateway gateway_{serving_dashboard()};
  LocalFamily family_{gateway_.port(), "session-view"};
  DesktopUnderTest desktop_{"session-view"};
};

TEST_F(SessionView, TheLocalDashboardOpensTheSessionAndAStaleRouteTouchesNothing) {
  const std::uint64_t generation = client().desktop_state().first;
  const std::string base = "http://127.0.0.1:" + std::to_string(gateway_.port());

  auto stale = show("agent:main:abc", "", generation + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Desktop Gateway changed; refresh before trying again.");
  desktop_.spin_for(300ms);
  EXPECT_EQ(main_url(), dashboard());

  (void)app().hide(desktop::main_label);
  auto shown = show("agent:main:abc", "", generation);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(main_shows(base + "/chat?session=agent%3Amain%3Aabc")) << main_url();
  EXPECT_TRUE(desktop_.spin_until([&] { return desktop_.visible(); }));
  desktop_.screenshot("session-view-dashboard");

  ASSERT_TRUE(show("global", "main", generation));
  EXPECT_TRUE(main_shows(base + "/chat/main")) << main_url();
  auto refused = show("global", " ", generation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose the global session's agent.");
  EXPECT_EQ(main_url(), base + "/chat/main");
}

TEST_F(SessionView, TheLocalPageThatReplacedTheDashboardGivesWayToTheSession) {
  // The service stops: the local page takes the window, the operator connection keeps its gateway.
  const std::string stopped = app().state<desktop::DesktopState>().local_url("stopped").href();
  family_.set_service("stopped");
  ASSERT_TRUE(main_shows(stopped)) << main_url();
  const std::uint64_t generation = client().desktop_state().first;
  auto shown = show("agent:main:abc", "", generation);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_TRUE(main_shows("http://127.0.0.1:" + std::to_string(gateway_.port()) + "/chat?session=agent%3Amain%3Aabc"))
      << main_url();
}

TEST_F(SessionView, AGatewayAddressWithCredentialsIsNotShown) {
  // A configuration whose address carries a user name and password: the dashboard rules refuse it.
  client().set_configuration(gateway_ws::GatewayWsConfig(
      "ws://user:secret@127.0.0.1:" + std::to_string(gateway_.port()), std::nullopt, std::nullopt, std::nullopt, false));
  const std::uint64_t generation = client().desktop_state().first;
  auto refused = show("agent:main:abc", "", generation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid Gateway dashboard address.");
  desktop_.spin_for(300ms);
  EXPECT_EQ(main_url(), dashboard());
}

}  // namespace

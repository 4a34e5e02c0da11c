// The main window's documents on real GTK and WebKitGTK: the connection settings entered from the local page and
// left again, a local gateway dashboard shown at its first-run page and the settings over it, the selected saved
// gateway kept aside by the settings page but dropped by any other local page, a return from the settings that the
// settings page's late hand-off does not undo, a dashboard that cannot be shown falling back to the plain local
// page, the main window's recovery from a Primary Gateway that failed, and the inline browser's surface taken apart
// when the main web view is replaced.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <app_framework/app.hpp>
#include <app_framework/gtk_access.hpp>
#include <base/url.hpp>
#include <test_support/env.hpp>
#include <test_support/files.hpp>
#include <test_support/loopback_server.hpp>

#include "app/tests/gtk/desktop_under_test.hpp"
#include "browser/native_browser_platform.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "gateways/profiles.hpp"
#include "gateways/routing.hpp"
#include "gateways/selection.hpp"
#include "shell/desktop_state.hpp"
#include "shell/shell_ports.hpp"
#include "windows/main_webview.hpp"
#include "windows/main_window.hpp"

namespace {

using namespace std::chrono_literals;
using namespace desktop;
using desktop_test::DesktopUnderTest;

constexpr std::string_view dashboard_page = R"HTML(<!doctype html><html><head><script>
window.addEventListener('tarnwick:native-browser-ready', function () { window.browserReady = true; });
</script></head><body style="background:#dfe">dashboard</body></html>)HTML";

// What the controller told the tray, the notifications and the main window.
struct Recorded {
  std::mutex mutex;
  std::vector<GatewaySnapshot> tray;
  std::vector<std::pair<std::string, std::string>> notifications;
  int shown = 0;
};

class MainWindowDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.started()) GTEST_SKIP() << "no display";
    server_.add("/", "text/html", std::string(dashboard_page));
    // The program's ports, with the tray, notifications and window presentation recorded instead.
    auto ports = std::make_shared<ShellPorts>(*app().state<PortsRef>());
    ports->update_tray = [record = record_](const GatewaySnapshot& snapshot) {
      std::lock_guard lock(record->mutex);
      record->tray.push_back(snapshot);
    };
    ports->notify = [record = record_](const std::string& title, const std::string& body) {
      std::lock_guard lock(record->mutex);
      record->notifications.emplace_back(title, body);
    };
    ports->show_main_window = [record = record_] {
      std::lock_guard lock(record->mutex);
      record->shown += 1;
    };
    app().state<PortsRef>() = std::move(ports);
  }

  app_framework::App& app() { return desktop_.app(); }
  const DesktopState& state() { return app().state<DesktopState>(); }
  std::shared_ptr<gateway_windows::GatewayWindows> windows() { return gateway_windows::windows_of(app()); }
  std::string main_url() { return app().webviews().find("main").value().url; }
  std::string local(std::string_view mode) { return state().local_url(mode).href(); }

  // Waits until the main web view's page at `url` has loaded.
  bool loaded(const std::string& url) {
    return desktop_.eval_until("location.href === " + DesktopUnderTest::quoted(url) +
                                   " && document.readyState === 'complete'",
                               "true") == "true";
  }
  // Waits until the settings page has loaded and its own request for the hand-off has been answered (a request
  // of ours, sent after the page's, comes back), so that closing the settings is not overtaken by it.
  bool settings_settled() {
    if (!loaded(local("connectionSettings"))) return false;
    desktop_.eval("window.__settled = false; window.__ORMEL_DESKTOP__.invoke('bootstrap', {connectionSettings: true})"
                  ".finally(() => { window.__settled = true; }); true");
    return desktop_.eval_until("window.__settled", "true") == "true";
  }
  std::optional<SettingsReturn> settings_return() { return state().navigation()->settings_return; }

  // Lets a saved gateway "Studio", whose dashboard the test's server serves, into the main window; answers its id.
  std::string select_studio() {
    auto profiles = app().state<std::shared_ptr<gateway_windows::GatewayProfiles>>();
    remote_gateway::RemoteGatewayRequest request;
    request.transport = "direct";
    request.url = "ws://127.0.0.1:" + std::to_string(server_.port());
    auto saved = profiles->save("Studio", std::nullopt, request);
    if (!saved) {
      ADD_FAILURE() << saved.error();
      return {};
    }
    gateway_windows::Intent intent;
    {
      auto lock = windows()->lock();
      intent = lock->begin("main", saved->id, std::nullopt).intent;
    }
    gateway_windows::schedule_selection(app(), intent);
    if (!desktop_.spin_until([&] { return main_shows(saved->id); })) ADD_FAILURE() << "Studio never came";
    return saved->id;
  }
  // Whether the main window follows the saved gateway `id` with its dashboard loaded, and nothing else under way.
  bool main_shows(const std::string& id) {
    {
      auto lock = windows()->lock();
      const auto* route = lock->route("main");
      if (route == nullptr || route->target != id || !route->document || !route->document->load_id ||
          route->pending) {
        return false;
      }
    }
    return main_url().starts_with(server_.url("/"));
  }
  // Closes the settings with the settings page's own hand-off right behind, in the same turn of the main loop: the
  // order a busy machine gives when the page's request is answered late.
  void close_with_late_hand_off() {
    auto back = state().return_from_connection_settings(app());
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(*back);
    auto late = state().enter_connection_settings(app(), false);
    ASSERT_TRUE(late) << late.error();
    EXPECT_FALSE(settings_return());
  }
  std::uint64_t generation() { return state().navigation()->generation; }

  // The saved gateways of this test live under a gateway configuration of its own.
  struct OwnConfiguration {
    test_support::TempDir folder{"main-window-gtk"};
    test_support::ScopedEnv env;
    OwnConfiguration() { env.set("TARNWICK_CONFIG_PATH", (folder.path() / "tarnwick.json").string()); }
  } configuration_;
  DesktopUnderTest desktop_{"mainwindow"};
  test_support::LoopbackServer server_;
  std::shared_ptr<Recorded> record_ = std::make_shared<Recorded>();
};

// Every check of the hand-off's record is made right after the step on the main thread: once the loop spins again,
// the local page asks for a connection of its own and the settings page for its hand-off.
TEST_F(MainWindowDocuments, ConnectionSettingsFromTheLocalPageReturnThere) {
  auto none = state().return_from_connection_settings(app());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(show_local_page(app(), state().local_url("stopped")));
  ASSERT_TRUE(loaded(local("stopped")));

  ASSERT_TRUE(state().enter_connection_settings(app(), true));
  auto record = settings_return();
  ASSERT_TRUE(record);
  ASSERT_TRUE(std::holds_alternative<settings_target::Document>(record->target));
  EXPECT_EQ(std::get<settings_target::Document>(record->target).url.href(), local("stopped"));
  const std::uint64_t entered = generation();
  EXPECT_EQ(record->generation, entered);
  EXPECT_EQ(record_->shown, 1);
  // The settings page asking again keeps the first origin.
  ASSERT_TRUE(state().enter_connection_settings(app(), false));
  EXPECT_EQ(std::get<settings_target::Document>(settings_return()->target).url.href(), local("stopped"));
  ASSERT_TRUE(settings_settled());
  desktop_.screenshot("main-window-connection-settings");

  auto back = state().return_from_connection_settings(app());
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back);
  EXPECT_FALSE(settings_return());
  EXPECT_EQ(generation(), entered + 1);
  ASSERT_TRUE(loaded(local("stopped")));
}

TEST_F(MainWindowDocuments, ConnectionSettingsOverARemoteErrorReturnToItWithoutANewGeneration) {
  ASSERT_TRUE(show_local_page(app(), state().local_url("reconnecting")));
  ASSERT_TRUE(loaded(local("reconnecting")));

  state().navigation()->remote_snapshot = remote_error_snapshot("ssh exited");
  ASSERT_TRUE(state().enter_connection_settings(app(), true));
  ASSERT_TRUE(settings_return());
  EXPECT_EQ(std::get<settings_target::Document>(settings_return()->target).url.href(), local("remoteError"));
  const std::uint64_t entered = generation();
  ASSERT_TRUE(settings_settled());

  ASSERT_TRUE(state().return_from_connection_settings(app()));
  EXPECT_EQ(generation(), entered);
  EXPECT_FALSE(settings_return());
  EXPECT_EQ(state().navigation()->remote_snapshot, remote_error_snapshot("ssh exited"));
  ASSERT_TRUE(loaded(local("remoteError")));
  desktop_.screenshot("main-window-remote-error");
}

TEST_F(MainWindowDocuments, ALocalDashboardOpensAtItsFirstRunPageAndTheSettingsReturnToIt) {
  const std::string dashboard = server_.url("/");
  const std::string first_run = server_.url("/settings/model-setup?firstRun=explicit");
  server_.add("/settings/model-setup", "text/html", std::string(dashboard_page));
  {
    auto navigation = state().navigation();
    navigation->first_run_pending = true;
    navigation->remote_load_generation = 4;
    ASSERT_TRUE(state().navigate_local_document(app(), *navigation, dashboard, false, true));
    EXPECT_FALSE(navigation->first_run_pending);
    EXPECT_FALSE(navigation->remote_load_generation);
  }
  ASSERT_TRUE(loaded(first_run));
  EXPECT_EQ(desktop_.eval_until("window.browserReady === true", "true"), "true");
  desktop_.screenshot("main-window-first-run-dashboard");
  auto bridge = native_browser_bridge::managed(app());
  ASSERT_TRUE(bridge->document_token());
  EXPECT_TRUE(windows()->main_is_primary());

  ASSERT_TRUE(state().enter_connection_settings(app(), true));
  ASSERT_TRUE(loaded(local("connectionSettings")));
  EXPECT_EQ(std::get<settings_target::Document>(settings_return()->target).url.href(), first_run);

  ASSERT_TRUE(state().return_from_connection_settings(app()));
  ASSERT_TRUE(loaded(first_run));
  EXPECT_FALSE(settings_return());
}

TEST_F(MainWindowDocuments, TheSettingsPageKeepsASelectedGatewayAsideAndAnyOtherLocalPageDropsIt) {
  const std::string studio = select_studio();
  if (HasFailure()) return;
  ASSERT_TRUE(windows()->main_has_selected_gateway());

  ASSERT_TRUE(state().enter_connection_settings(app(), true));
  ASSERT_TRUE(loaded(local("connectionSettings")));
  EXPECT_TRUE(std::holds_alternative<settings_target::SelectedGateway>(settings_return()->target));
  {
    auto lock = windows()->lock();
    const auto* route = lock->route("main");
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->target, studio);
    EXPECT_FALSE(route->document);
  }

  ASSERT_TRUE(replace_main_webview_for_target(app(), state().local_url("stopped"), std::nullopt, std::nullopt,
                                              std::nullopt));
  ASSERT_TRUE(loaded(local("stopped")));
  EXPECT_FALSE(windows()->main_has_selected_gateway());
}

// The settings page asks for its hand-off once its script has started, which a busy machine can answer after the
// user has closed the settings: the return that has begun goes on, whether it navigates back to a page or selects
// the saved gateway again (which takes a step on the pool and another on the main thread).
TEST_F(MainWindowDocuments, ALateHandOffOfTheSettingsPageLeavesTheReturnToAPage) {
  ASSERT_TRUE(show_local_page(app(), state().local_url("stopped")));
  ASSERT_TRUE(loaded(local("stopped")));
  ASSERT_TRUE(state().enter_connection_settings(app(), true));
  ASSERT_TRUE(settings_settled());
  const std::uint64_t entered = generation();
  close_with_late_hand_off();
  if (HasFatalFailure()) return;
  EXPECT_EQ(generation(), entered + 1);
  ASSERT_TRUE(loaded(local("stopped")));
}

TEST_F(MainWindowDocuments, ALateHandOffOfTheSettingsPageLeavesTheReturnToASavedGateway) {
  const std::string studio = select_studio();
  if (HasFailure()) return;
  ASSERT_TRUE(state().enter_connection_settings(app(), true));
  ASSERT_TRUE(settings_settled());
  ASSERT_TRUE(std::holds_alternative<settings_target::SelectedGateway>(settings_return()->target));
  close_with_late_hand_off();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(desktop_.spin_until([&] { return main_shows(studio); })) << main_url();
  EXPECT_FALSE(settings_return());
}

TEST_F(MainWindowDocuments, ADashboardThatCannotBeShownFallsBackToThePlainLocalPageAndKeepsTheFirstRun) {
  const std::string dashboard = "http://user:secret@127.0.0.1:" + std::to_string(server_.port()) + "/";
  std::expected<void, std::string> shown;
  {
    auto navigation = state().navigation();
    navigation->first_run_pending = true;
    navigation->first_run_onboarding = true;
    shown = state().navigate_local_document(app(), *navigation, dashboard, true, true);
    EXPECT_TRUE(navigation->first_run_pending);
    EXPECT_TRUE(navigation->first_run_onboarding);
  }
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "Invalid Gateway dashboard address.");
  ASSERT_TRUE(loaded(state().local_base_url().href()));
  EXPECT_FALSE(native_browser_bridge::managed(app())->document_token());
  EXPECT_EQ(record_->shown, 0);
  desktop_.screenshot("main-window-dashboard-fallback");
}

TEST_F(MainWindowDocuments, APrimaryGatewayThatFailedInTheMainWindowOpensTheSettingsOverItsError) {
  ASSERT_TRUE(show_local_page(app(), state().local_url("reconnecting")));
  ASSERT_TRUE(loaded(local("reconnecting")));

  ASSERT_TRUE(recover_primary_navigation(app(), "main", "Could not load this Gateway.", false));
  ASSERT_TRUE(loaded(local("connectionSettings")));
  desktop_.screenshot("main-window-primary-recovery");
  const GatewaySnapshot failure = remote_error_snapshot("Could not load this Gateway.");
  auto record = settings_return();
  ASSERT_TRUE(record);
  EXPECT_EQ(std::get<settings_target::Document>(record->target).url.href(), local("remoteError"));
  EXPECT_EQ(record->deferred_snapshot, failure);
  EXPECT_EQ(state().navigation()->remote_snapshot, failure);
  {
    std::lock_guard lock(record_->mutex);
    EXPECT_EQ(record_->tray, std::vector<GatewaySnapshot>{failure});
    EXPECT_TRUE(record_->notifications.empty());
    EXPECT_EQ(record_->shown, 0);
  }

  // Closing the settings shows the failure page.
  ASSERT_TRUE(state().return_from_connection_settings(app()));
  ASSERT_TRUE(loaded(local("remoteError")));
}

// The inline browser wraps the main web view into its overlay; a replacement must unwrap it first, or the overlay
// (with the tabs in it) would stay in the window's box beside the new main web view.
TEST_F(MainWindowDocuments, ReplacingTheMainWebViewTakesTheInlineBrowserSurfaceApartFirst) {
  ASSERT_TRUE(show_local_page(app(), state().local_url("stopped")));
  ASSERT_TRUE(loaded(local("stopped")));
  auto prepared = std::make_shared<std::optional<native_browser_platform::Result<void>>>();
  app().runtime().spawn([&app = app(), prepared]() -> base::Awaitable<void> {
    auto preparing = native_browser_platform::prepare_surface(app, "main");
    *prepared = co_await std::move(preparing);
  });
  ASSERT_TRUE(desktop_.spin_until([&] { return prepared->has_value(); }));
  ASSERT_TRUE(**prepared) << (*prepared)->error();
  GtkWidget* overlay = gtk_widget_get_parent(GTK_WIDGET(app_framework::native_webview(app(), "main")));
  ASSERT_TRUE(GTK_IS_OVERLAY(overlay));
  GtkWidget* box = gtk_widget_get_parent(overlay);

  ASSERT_TRUE(replace_main_webview_for_target(app(), state().local_url("stopped"), std::nullopt, std::nullopt,
                                              std::nullopt));
  ASSERT_TRUE(loaded(local("stopped")));
  EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(app_framework::native_webview(app(), "main"))), box);
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* item = children; item != nullptr; item = item->next) EXPECT_FALSE(GTK_IS_OVERLAY(item->data));
  g_list_free(children);
}

}  // namespace

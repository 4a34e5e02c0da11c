// The tray of the real program on a session bus of its own: it registers with a StatusNotifier watcher, a main
// window saved as hidden stays hidden while a tray host is there and is shown when none is, check marks set by code
// run no handler while a click does, and the dashboard item connects the local gateway and shows the window; as the
// first connect of a run, it also lets the remembered saved gateway back into the main window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <app_framework/window_state.hpp>
#include <test_gateway/test_gateway.hpp>
#include <test_support/env.hpp>
#include <test_support/files.hpp>
#include <test_support/loopback_server.hpp>

#include "desktop_app.hpp"
#include "desktop_state.hpp"
#include "desktop_under_test.hpp"
#include "local_family.hpp"
#include "profiles.hpp"
#include "routing.hpp"
#include "selection.hpp"
#include "tray.hpp"
// The framework's native menu access and its fake D-Bus service.
#include "../../../../libs/app-framework/src/gtk/gtk_menu.hpp"
#include "../../../../libs/app-framework/tests/gtk/fake_bus.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::DesktopUnderTest;
using desktop_test::LocalFamily;

// A dbus-daemon of this test alone, so that a watcher name owned here is seen by no other test, and the absence
// of one is not spoiled by another test's. It starts no services: activating the Secret Service here would find
// the keyring daemon of the outer test bus running, exit, and leave every credential read waiting for a name that
// never appears.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string address = "unix:path=" + (dir_.path() / "bus").string();
    std::ofstream(dir_.path() / "bus.conf")
        << "<busconfig><type>session</type><listen>" << address
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    const std::string start = "dbus-daemon --config-file='" + (dir_.path() / "bus.conf").string() +
                              "' --fork --print-pid=3 3>'" + (dir_.path() / "bus.pid").string() + "' 2>/dev/null";
    started_ = std::system(start.c_str()) == 0;
    if (started_) env_.set("DBUS_SESSION_BUS_ADDRESS", address);
  }
  ~PrivateBus() {
    if (started_) (void)std::system(("kill $(cat '" + (dir_.path() / "bus.pid").string() + "')").c_str());
  }
  bool started() const { return started_; }

 private:
  test_support::TempDir dir_{"tray-bus"};
  test_support::ScopedEnv env_;
  bool started_ = false;
};

constexpr const char* watcher_xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

// A tray host: owns the watcher's name and records the items that register.
class Watcher {
 public:
  Watcher()
      : service_("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", watcher_xml,
                 [this](const std::string&, const std::string& method, GVariant* parameters, std::string&) -> GVariant* {
                   if (method == "RegisterStatusNotifierItem") {
                     const gchar* item = nullptr;
                     g_variant_get(parameters, "(&s)", &item);
                     std::lock_guard lock(mutex_);
                     items_ += item;
                   }
                   return nullptr;
                 },
                 [](const std::string& property) -> GVariant* {
                   if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
                   if (property == "ProtocolVersion") return g_variant_new_int32(0);
                   if (property == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
                   return nullptr;
                 }) {}
  bool ok() const { return service_.ok(); }
  std::string items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::string items_;
  platform_test::FakeBusService service_;
};

// The configuration folder of this test, with the main window saved as hidden.
struct HiddenMainWindow {
  test_support::TempDir config{"tray-config"};
  test_support::ScopedEnv env;
  explicit HiddenMainWindow(const char* name) {
    env.set("XDG_CONFIG_HOME", config.path().string());
    app_framework::SavedWindow main;
    main.width = 900;
    main.height = 640;
    main.visible = false;
    std::map<std::string, app_framework::SavedWindow, std::less<>> windows{{"main", main}};
    test_support::write_file(config.path() / desktop_test::unique_app_id(name) / app_framework::window_state::file_name,
                             app_framework::WindowStateStore::to_json(windows));
  }
};


std::shared_ptr<desktop::TrayHandles> tray_of(app_framework::App& app) {
  std::shared_ptr<desktop::TrayHandles> found;
  app.state<desktop::DesktopState>().with_tray([&](desktop::TrayHandles& tray) { found = tray.shared_from_this(); });
  return found;
}

GtkWidget* item_labelled(GtkWidget* menu, const std::string& label) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* it = children; it != nullptr; it = it->next) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
    if (text != nullptr && label == text) found = GTK_WIDGET(it->data);
  }
  g_list_free(children);
  return found;
}

TEST(TrayGtk, WithATrayHostAHiddenStartStaysHiddenAndTheMenuDrivesTheProgram) {
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon missing";
  Watcher watcher;
  ASSERT_TRUE(watcher.ok());
  HiddenMainWindow saved("tray-host");
  test_gateway::Options options;
  options.pages["/"] = "<!doctype html><html><body><h1>Local Gateway dashboard</h1></body></html>";
  test_gateway::TestGateway gateway(options);
  LocalFamily family(gateway.port(), "tray-family");
  DesktopUnderTest desktop("tray-host");
  if (!desktop.started()) GTEST_SKIP() << "no display";
  auto& app = desktop.app();

  // The indicator registers with the host, and the window stays where the user left it.
  ASSERT_TRUE(desktop.spin_until([&] { return !watcher.items().empty(); }, 20s));
  EXPECT_FALSE(desktop.visible());
  auto tray = tray_of(app);
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(tray->has_icon());
  GtkWidget* menu = app_framework::gtk_menu_widget(tray->menu());
  ASSERT_NE(menu, nullptr);
  GtkWidget* status = item_labelled(menu, "Gateway: Checking…");
  ASSERT_NE(status, nullptr);
  EXPECT_FALSE(gtk_widget_get_sensitive(status));

  // A check mark set by code runs no handler (on this main thread a handler would run inside the call): launch at
  // login stays off. A click turns it on.
  const auto entry = saved.config.path() / "autostart" / "ormel-desktop.desktop";
  GtkWidget* login = item_labelled(menu, "Start at Login");
  ASSERT_NE(login, nullptr);
  ASSERT_TRUE(tray->menu().set_checked(desktop::tray::item::start_at_login, true));
  ASSERT_TRUE(tray->menu().set_checked(desktop::tray::item::start_at_login, false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  gtk_menu_item_activate(GTK_MENU_ITEM(login));
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(login)));
  gtk_menu_item_activate(GTK_MENU_ITEM(login));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(login)));

  // The dashboard item connects the local gateway: its dashboard fills the window, which comes forward, and the
  // status line follows the service.
  const std::string dashboard = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";
  GtkWidget* open = item_labelled(menu, "Open Dashboard");
  ASSERT_NE(open, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(open));
  ASSERT_TRUE(desktop.spin_until([&] {
    auto found = app.webviews().find(desktop::main_label);
    return found && found->url == dashboard;
  }, 30s));
  EXPECT_TRUE(desktop.spin_until([&] { return desktop.visible(); }, 10s));
  ASSERT_TRUE(desktop.spin_until([&] {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(status));
    return text != nullptr && std::string(text) != "Gateway: Checking…";
  }, 10s));
  EXPECT_TRUE(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(status))).starts_with("Gateway: "));
  EXPECT_TRUE(gtk_widget_get_sensitive(item_labelled(menu, "Stop Gateway")));
  EXPECT_TRUE(gtk_widget_get_sensitive(item_labelled(menu, "Restart Gateway")));
  EXPECT_FALSE(gtk_widget_get_sensitive(item_labelled(menu, "Start Gateway")));
}

TEST(TrayGtk, WithoutATrayHostAHiddenStartShowsTheMainWindow) {
  PrivateBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon missing";
  HiddenMainWindow saved("tray-none");
  DesktopUnderTest desktop("tray-none");
  if (!desktop.started()) GTEST_SKIP() << "no display";
  // Nothing on the desktop could show the tray, so the window is the way in.
  EXPECT_TRUE(desktop.visible());
  ASSERT_NE(tray_of(desktop.app()), nullptr);
}

TEST(TrayGtk, TheDashboardItemAsFirstConnectRestoresTheRememberedSavedGateway) {
  // A gateway configuration of the test's own (none written yet) and no family program; the session's own bus, whose
  // Secret Service keeps the saved gateways.
  test_support::TempDir folder{"tray-restore"};
  test_support::ScopedEnv env;
  env.set("TARNWICK_CONFIG_PATH", (folder.path() / "tarnwick.json").string());
  env.set("TARNWICK_DESKTOP_CLI", (folder.path() / "no-such-program").string());
  test_support::LoopbackServer server;
  server.add("/", "text/html", "<!doctype html><html><body><h1>Studio dashboard</h1></body></html>");
  DesktopUnderTest desktop("tray-restore");
  if (!desktop.started()) GTEST_SKIP() << "no display";
  auto& app = desktop.app();
  ASSERT_TRUE(desktop.loaded(app.state<desktop::DesktopState>().local_base_url().href(), true));

  // The user chose a saved gateway for the main window in an earlier run.
  auto profiles = app.state<std::shared_ptr<gateway_windows::GatewayProfiles>>();
  remote_gateway::RemoteGatewayRequest request;
  request.transport = "direct";
  request.url = "ws://127.0.0.1:" + std::to_string(server.port());
  auto saved = profiles->save("Studio", std::nullopt, request);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_TRUE(profiles->remember(saved->id));
  auto windows = gateway_windows::windows_of(app);
  // The local page has loaded, but nothing has connected yet: no restore may start.
  desktop.spin_for(300ms);
  {
    auto lock = windows->lock();
    ASSERT_EQ(lock->initial.phase, gateway_windows::InitialSelection::Phase::Waiting);
  }

  auto tray = tray_of(app);
  ASSERT_NE(tray, nullptr);
  GtkWidget* open = item_labelled(app_framework::gtk_menu_widget(tray->menu()), "Open Dashboard");
  ASSERT_NE(open, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(open));
  // The saved gateway's dashboard comes back into the main window.
  ASSERT_TRUE(desktop.spin_until([&] {
    auto lock = windows->lock();
    const auto* route = lock->route(desktop::main_label);
    return route != nullptr && route->target == saved->id && route->document && route->document->load_id;
  }, 30s));
  EXPECT_TRUE(desktop.spin_until([&] {
    auto found = app.webviews().find(desktop::main_label);
    return found && found->url == server.url("/");
  }, 10s));
  EXPECT_EQ(desktop.eval_until("document.querySelector('h1') ? document.querySelector('h1').textContent : ''",
                               "\"Studio dashboard\""),
            "\"Studio dashboard\"");
}

}  // namespace

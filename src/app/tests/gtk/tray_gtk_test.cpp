// The tray of the real program on a session bus of its own: it registers with a StatusNotifier watcher, a main
// window saved as hidden stays hidden while a tray host is there and is shown when none is, check marks set by code
// run no handler while a click does, and the dashboard item connects the local gateway and shows the window; as the
// first connect of a run, it also lets the remembered saved gateway back into the main window. Its Gateways submenu
// follows the saved gateways, is built without waiting on the credential store, and the stored Quick Chat shortcut
// is loaded also where the session has no global shortcut. Its Quit releases the idle inhibition of "Keep computer
// awake". The gateway a window's choice makes the remembered one is written without the main thread waiting on
// the credential store, and only windows whose label comes back keep a saved size and place. A local page that the
// first connect asks for while the start-up selection still waits on the credential store shows once it settles.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <app_framework/window_state.hpp>
#include <nlohmann/json.hpp>
#include <node_core/secret_store.hpp>
#include <test_gateway/test_gateway.hpp>
#include <test_support/env.hpp>
#include <test_support/files.hpp>
#include <test_support/loopback_server.hpp>

#include "app/desktop_app.hpp"
#include "app/tests/gtk/desktop_under_test.hpp"
#include "app/tests/gtk/local_family.hpp"
#include "app/tests/gtk/private_session_bus.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/profiles.hpp"
#include "gateways/routing.hpp"
#include "gateways/selection.hpp"
#include "quickchat/window/quickchat_window.hpp"
#include "remote/config_file.hpp"
#include "shell/desktop_state.hpp"
#include "shell/shell_ports.hpp"
#include "shell/tray_menu.hpp"
// The framework's native menu access and its fake D-Bus service.
#include "../../../../libs/app-framework/src/gtk/gtk_menu.hpp"
#include "../../../../libs/app-framework/tests/gtk/fake_bus.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::DesktopUnderTest;
using desktop_test::LocalFamily;
using desktop_test::PrivateSessionBus;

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

// The configuration folder of this test, with the main window saved as hidden beside the other `windows` given.
struct HiddenMainWindow {
  test_support::TempDir config{"tray-config"};
  test_support::ScopedEnv env;
  explicit HiddenMainWindow(const char* name,
                            std::map<std::string, app_framework::SavedWindow, std::less<>> windows = {}) {
    env.set("XDG_CONFIG_HOME", config.path().string());
    app_framework::SavedWindow main;
    main.width = 900;
    main.height = 640;
    main.visible = false;
    windows["main"] = main;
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

// The texts of a menu's items in order, a separator as "".
std::vector<std::string> labels(GtkWidget* menu) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* it = children; it != nullptr; it = it->next) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
    out.emplace_back(text != nullptr ? text : "");
  }
  g_list_free(children);
  return out;
}

GtkWidget* gateways_submenu(desktop::TrayHandles& tray) {
  GtkWidget* item = item_labelled(app_framework::gtk_menu_widget(tray.menu()), "Gateways");
  return item != nullptr ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) : nullptr;
}

// What a submenu shows for these gateways, the Primary Gateway first.
std::vector<std::string> gateway_items(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names) {
    out.push_back(name);
    out.push_back("Open " + name + " in New Window");
  }
  out.emplace_back("");
  out.emplace_back("Manage Gateways…");
  return out;
}

// Evaluates `script` in a web view of the program and returns its JSON answer.
std::string eval_in(DesktopUnderTest& desktop, const std::string& webview, const std::string& script) {
  std::optional<std::string> result;
  desktop.app().webviews_host().evaluate_with_result(webview, script, [&](app_framework::WebViewResult<std::string> r) {
    result = r ? *r : "<error: " + r.error().message + ">";
  });
  EXPECT_TRUE(desktop.spin_until([&] { return result.has_value(); })) << script;
  return result.value_or("<no answer>");
}

// Calls a page command from the page in `webview` and returns its answer as JSON text ("rejected: …" on failure).
std::string invoke_in(DesktopUnderTest& desktop, const std::string& webview, const std::string& command,
                      const std::string& args) {
  EXPECT_EQ(eval_in(desktop, webview,
                    "window.__answered = false; window.__ORMEL_DESKTOP__.invoke('" + command + "', " + args +
                        ").then(v => { window.__answer = v; }, e => { window.__answer = 'rejected: ' + e; })"
                        ".finally(() => { window.__answered = true; }); true"),
            "true");
  EXPECT_TRUE(desktop.spin_until([&] { return eval_in(desktop, webview, "window.__answered") == "true"; })) << command;
  return eval_in(desktop, webview, "window.__answer");
}

// Waits until the page in `webview` has loaded with its bridge.
bool page_ready(DesktopUnderTest& desktop, const std::string& webview) {
  return desktop.spin_until([&] {
    if (!desktop.app().webviews().exists(webview)) return false;
    return eval_in(desktop, webview,
                   "document.readyState === 'complete' && typeof window.__ORMEL_DESKTOP__ === 'object'") == "true";
  });
}

TEST(TrayGtk, WithATrayHostAHiddenStartStaysHiddenAndTheMenuDrivesTheProgram) {
  PrivateSessionBus bus;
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
  ASSERT_TRUE(desktop.spin_until([&] { return !watcher.items().empty(); }));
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
  }));
  EXPECT_TRUE(desktop.spin_until([&] { return desktop.visible(); }));
  ASSERT_TRUE(desktop.spin_until([&] {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(status));
    return text != nullptr && std::string(text) != "Gateway: Checking…";
  }));
  EXPECT_TRUE(std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(status))).starts_with("Gateway: "));
  EXPECT_TRUE(gtk_widget_get_sensitive(item_labelled(menu, "Stop Gateway")));
  EXPECT_TRUE(gtk_widget_get_sensitive(item_labelled(menu, "Restart Gateway")));
  EXPECT_FALSE(gtk_widget_get_sensitive(item_labelled(menu, "Start Gateway")));
}

TEST(TrayGtk, WithoutATrayHostAHiddenStartShowsTheMainWindow) {
  PrivateSessionBus bus;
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
  }));
  EXPECT_TRUE(desktop.spin_until([&] {
    auto found = app.webviews().find(desktop::main_label);
    return found && found->url == server.url("/");
  }));
  EXPECT_EQ(desktop.eval_until("document.querySelector('h1') ? document.querySelector('h1').textContent : ''",
                               "\"Studio dashboard\""),
            "\"Studio dashboard\"");
}

// The saved gateways in the session's keyring (testing/headless-env unlocks one): one saved by an earlier run is
// listed once the program has read them, and what the settings window saves, renames and removes shows in the
// tray's Gateways submenu at once, not after a restart.
TEST(TrayGtk, TheGatewaysSubmenuFollowsTheSavedGateways) {
  DesktopUnderTest desktop("tray-gateways");
  auto config = remote_gateway::config_path();
  ASSERT_TRUE(config);
  auto earlier_run = gateway_windows::GatewayProfiles::create(config->string());
  remote_gateway::RemoteGatewayRequest request;
  request.transport = "direct";
  request.url = "wss://earlier.example";
  auto earlier = earlier_run->save("Earlier", std::nullopt, request);
  if (!earlier) GTEST_SKIP() << "no usable credential store: " << earlier.error();
  struct Forget {
    std::string service;
    ~Forget() { (void)node_core::clear_secret(node_core::SecretEntry{service, "username", "registry-v1"}); }
  } forget{earlier_run->service()};
  if (!desktop.started()) GTEST_SKIP() << "no display";
  auto tray = tray_of(desktop.app());
  ASSERT_NE(tray, nullptr);
  GtkWidget* gateways = gateways_submenu(*tray);
  ASSERT_NE(gateways, nullptr);
  EXPECT_TRUE(desktop.spin_until([&] { return labels(gateways) == gateway_items({"Primary Gateway", "Earlier"}); }))
      << testing::PrintToString(labels(gateways));

  // The submenu's own item opens the settings window.
  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(gateways, "Manage Gateways…")));
  const std::string settings(gateway_windows::settings_label);
  ASSERT_TRUE(page_ready(desktop, settings));
  const auto save = [&](const std::string& id, const std::string& name) {
    return invoke_in(desktop, settings, "gateway_profile_request",
                     "{message: {action: 'save', " + id + "name: '" + name +
                         "', connection: {transport: 'direct', url: 'wss://studio.example', sshTarget: null, "
                         "token: 'studio-token', password: null, remotePort: null, tlsFingerprint: null}}}");
  };
  const std::string saved = save("", "Studio");
  ASSERT_NE(saved.find("\"id\":\"manual-"), std::string::npos) << saved;
  const std::string studio = nlohmann::json::parse(saved).at("id").get<std::string>();
  EXPECT_TRUE(desktop.spin_until(
      [&] { return labels(gateways) == gateway_items({"Primary Gateway", "Earlier", "Studio"}); }))
      << testing::PrintToString(labels(gateways));

  ASSERT_NE(save("id: '" + studio + "', ", "Atelier").find(studio), std::string::npos);
  EXPECT_TRUE(desktop.spin_until(
      [&] { return labels(gateways) == gateway_items({"Primary Gateway", "Atelier", "Earlier"}); }))
      << testing::PrintToString(labels(gateways));

  EXPECT_EQ(invoke_in(desktop, settings, "gateway_profile_request",
                      "{message: {action: 'remove', id: '" + earlier->id + "'}}"),
            "null");
  EXPECT_TRUE(desktop.spin_until([&] { return labels(gateways) == gateway_items({"Primary Gateway", "Atelier"}); }))
      << testing::PrintToString(labels(gateways));
}

constexpr const char* secret_service_xml = R"(<node><interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
    <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
  <method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/>
    <arg type="ao" direction="out"/></method>
  <method name="Unlock"><arg type="ao" direction="in"/><arg type="ao" direction="out"/>
    <arg type="o" direction="out"/></method>
  <method name="GetSecrets"><arg type="ao" direction="in"/><arg type="o" direction="in"/>
    <arg type="a{o(oayays)}" direction="out"/></method>
  <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
</interface></node>)";

// Tells, from a thread that holds a D-Bus call, whether the program's main thread is held with it: a small source on
// the default main context (the main thread's loop here) that the holder sends out again each time the last one
// has run. A main thread that waits for the held call itself runs none of them.
class MainLoopProbe {
 public:
  MainLoopProbe() = default;
  MainLoopProbe(const MainLoopProbe&) = delete;
  MainLoopProbe& operator=(const MainLoopProbe&) = delete;
  ~MainLoopProbe() { drop(); }
  // How long the main loop has now left the current probe unrun; a new probe goes out once the last one has run.
  std::chrono::steady_clock::duration unrun() {
    const auto now = std::chrono::steady_clock::now();
    if (source_ == nullptr || ran_->load()) {
      drop();
      ran_ = std::make_shared<std::atomic<bool>>(false);
      source_ = g_idle_source_new();
      g_source_set_priority(source_, G_PRIORITY_HIGH);
      g_source_set_callback(
          source_,
          [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->store(true);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<std::atomic<bool>>(ran_),
          [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
      g_source_attach(source_, nullptr);
      sent_ = now;
    }
    return now - sent_;
  }

 private:
  void drop() {
    if (source_ == nullptr) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
  GSource* source_ = nullptr;
  std::shared_ptr<std::atomic<bool>> ran_;
  std::chrono::steady_clock::time_point sent_;
};

// How long a fake holding a call lets the main thread go without turning its loop before it takes that for the main
// thread waiting on the call, and lets go so that the test sees it. It must stay below GDBus's own 25 s limit on
// the program's call: past that the caller gives up quietly and goes on as if it had never waited.
constexpr auto kMainThreadHeld = 20s;

// Holds the caller of a D-Bus call under `lock` until `released` says so, or until the main thread has been seen
// held with the call, or until `limit` (only a test that has failed otherwise gets that far). Answers whether it
// was let go by the test.
bool hold_call(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, std::chrono::seconds limit,
               const std::function<bool()>& released) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MainLoopProbe main_loop;
  while (!released()) {
    if (main_loop.unrun() >= kMainThreadHeld || std::chrono::steady_clock::now() >= deadline) return false;
    changed.wait_for(lock, 50ms);
  }
  return true;
}

// A credential store that keeps everyone who asks waiting, as a keyring does while its unlock prompt is up, until
// the test lets go; then it refuses every call. So that a program that does wait on it still ends its start, and
// the test sees that it waited, it lets go by itself once the main thread has not turned its loop for a while
// during a call.
class HeldCredentialStore {
 public:
  explicit HeldCredentialStore(std::chrono::seconds limit = 120s)
      : service_("org.freedesktop.secrets", "/org/freedesktop/secrets", secret_service_xml,
                 [this, limit](const std::string&, const std::string&, GVariant*, std::string& error) -> GVariant* {
                   std::unique_lock lock(mutex_);
                   ++asked_;
                   if (!hold_call(lock, released_cv_, limit, [this] { return released_; })) released_ = true;
                   answered_ = true;
                   error = "The keyring is locked.";
                   return nullptr;
                 }) {}
  ~HeldCredentialStore() { release(); }
  bool ok() const { return service_.ok(); }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_cv_;
  int asked_ = 0;
  bool released_ = false;
  bool answered_ = false;
  platform_test::FakeBusService service_;
};

// The session's keyring, reached through this test's own bus: every call to the Secret Service is passed on to the
// real one, one at a time in the order it came. While held, a call that stores an item waits, as behind a keyring's
// unlock prompt, until the test lets go (or by itself once the main thread has not turned its loop for a while, so
// that a program whose main thread waits on it still goes on, and the test sees it); the calls behind it wait too.
class HeldKeyringWrites {
 public:
  explicit HeldKeyringWrites(const std::string& outer_address) {
    outer_ = connect(outer_address);
    const char* inner = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (inner != nullptr) inner_ = connect(inner);
    if (outer_ == nullptr || inner_ == nullptr) return;
    filter_ = g_dbus_connection_add_filter(inner_, &HeldKeyringWrites::incoming, this, nullptr);
    worker_ = std::thread([this] { relay(); });
    GVariant* reply = g_dbus_connection_call_sync(inner_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned_ = result == 1;
      g_variant_unref(reply);
    }
  }
  ~HeldKeyringWrites() {
    if (inner_ != nullptr && filter_ != 0) g_dbus_connection_remove_filter(inner_, filter_);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      holding_ = false;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    for (GDBusMessage* left : calls_) g_object_unref(left);
    for (GDBusConnection* connection : {inner_, outer_}) {
      if (connection == nullptr) continue;
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
  }
  bool ok() const { return owned_; }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    changed_.notify_all();
  }
  // Stores waiting now; stores passed on; whether a held store had to go on by itself.
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  int stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  bool went_on_by_itself() {
    std::lock_guard lock(mutex_);
    return by_itself_;
  }

 private:
  static GDBusConnection* connect(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  // On GDBus's own thread: calls go to the relay's queue, everything else on as usual.
  static GDBusMessage* incoming(GDBusConnection*, GDBusMessage* message, gboolean is_incoming, gpointer data) {
    if (!is_incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    auto* self = static_cast<HeldKeyringWrites*>(data);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(message);
    }
    self->changed_.notify_all();
    return nullptr;
  }

  void relay() {
    for (;;) {
      GDBusMessage* call = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
        if (stopping_) return;
        call = calls_.front();
        calls_.pop_front();
        if (g_strcmp0(g_dbus_message_get_member(call), "CreateItem") == 0) {
          ++waiting_;
          if (!hold_call(lock, changed_, 120s, [this] { return !holding_; })) {
            by_itself_ = true;
            holding_ = false;
          }
          --waiting_;
          ++stored_;
        }
      }
      pass_on(call);
      g_object_unref(call);
    }
  }

  void pass_on(GDBusMessage* call) {
    GDBusMessage* forward = g_dbus_message_new_method_call("org.freedesktop.secrets", g_dbus_message_get_path(call),
                                                           g_dbus_message_get_interface(call),
                                                           g_dbus_message_get_member(call));
    if (GVariant* body = g_dbus_message_get_body(call)) g_dbus_message_set_body(forward, body);
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(outer_, forward, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                                         20000, nullptr, nullptr, nullptr);
    g_object_unref(forward);
    GDBusMessage* answer = nullptr;
    if (reply == nullptr) {
      answer = g_dbus_message_new_method_error_literal(call, "org.freedesktop.DBus.Error.Failed", "no answer");
    } else if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
      std::string text;
      GVariant* body = g_dbus_message_get_body(reply);
      if (body != nullptr && g_variant_n_children(body) > 0) {
        GVariant* first = g_variant_get_child_value(body, 0);
        if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(first, nullptr);
        g_variant_unref(first);
      }
      answer = g_dbus_message_new_method_error_literal(call, g_dbus_message_get_error_name(reply), text.c_str());
    } else {
      answer = g_dbus_message_new_method_reply(call);
      if (GVariant* body = g_dbus_message_get_body(reply)) g_dbus_message_set_body(answer, body);
    }
    if (reply != nullptr) g_object_unref(reply);
    if ((g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
      g_dbus_connection_send_message(inner_, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    }
    g_object_unref(answer);
  }

  GDBusConnection* outer_ = nullptr;
  GDBusConnection* inner_ = nullptr;
  guint filter_ = 0;
  bool owned_ = false;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<GDBusMessage*> calls_;
  bool stopping_ = false;
  bool holding_ = false;
  bool by_itself_ = false;
  int waiting_ = 0;
  int stored_ = 0;
};

// The saved gateways are read off the main thread: the start, with the tray and its first Gateways submenu, is done
// while the credential store has not answered anyone.
TEST(TrayGtk, TheStartDoesNotWaitForTheCredentialStore) {
  PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon missing";
  HeldCredentialStore store;
  ASSERT_TRUE(store.ok());
  DesktopUnderTest desktop("tray-held-store");
  if (!desktop.started()) GTEST_SKIP() << "no display";
  EXPECT_FALSE(store.answered()) << "the start waited for the credential store";
  auto tray = tray_of(desktop.app());
  ASSERT_NE(tray, nullptr);
  GtkWidget* gateways = gateways_submenu(*tray);
  ASSERT_NE(gateways, nullptr);
  EXPECT_EQ(labels(gateways), gateway_items({"Primary Gateway"}));
  // The read is on its way meanwhile, and the windows stay responsive while it waits.
  EXPECT_TRUE(desktop.spin_until([&] { return store.asked() > 0; }));
  EXPECT_EQ(desktop.eval("1 + 1"), "2");
  EXPECT_FALSE(store.answered());
  store.release();
}

// A page that the first connect (the tray's Open Dashboard) asks for while the start-up selection still waits for the
// credential store to say which gateway the main window follows: the tray says what the connect found at once, and
// the page follows as soon as the selection settles on the Primary Gateway. Without the family's program the page is the program's recovery
// ("missingCli"); with a stopped service it is "stopped"; with a running one, its dashboard.
struct HeldStartCase {
  const char* name;
  const char* service;  // the family's service; none: the family's program is missing
  std::string_view mode;  // the local page's mode; empty: the dashboard
  const char* tray;
};

void PrintTo(const HeldStartCase& c, std::ostream* out) { *out << c.name; }

class HeldStartSelection : public ::testing::TestWithParam<HeldStartCase> {};

TEST_P(HeldStartSelection, ThePageTheFirstConnectAsksForShowsOnceTheSelectionSettles) {
  const HeldStartCase& c = GetParam();
  PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon missing";
  // Held for as long as a slow start may take to reach its first connect.
  HeldCredentialStore store(120s);
  ASSERT_TRUE(store.ok());
  test_gateway::Options options;
  options.pages["/"] = "<!doctype html><html><body><h1>Local Gateway dashboard</h1></body></html>";
  test_gateway::TestGateway gateway(options);
  // A configured local gateway; the family's program missing, or there with its service in the case's state.
  test_support::TempDir folder{"held-start"};
  test_support::ScopedEnv env;
  std::optional<LocalFamily> family;
  if (c.service != nullptr) {
    family.emplace(gateway.port(), "held-start-family");
    family->set_service(c.service);
  } else {
    std::ofstream(folder.path() / "tarnwick.json") << R"({"gateway": {"mode": "local"}})";
    env.set("TARNWICK_CONFIG_PATH", (folder.path() / "tarnwick.json").string());
    // Nothing named: the program is looked for where the family installs it, and is not there.
    env.unset("TARNWICK_DESKTOP_CLI");
    env.set("PATH", "/usr/bin:/bin");
  }
  DesktopUnderTest desktop("held-start");
  if (!desktop.started()) GTEST_SKIP() << "no display";
  auto& app = desktop.app();
  // The watchdog stays out of it: its own later look would show the page again and hide a lost one.
  {
    auto& ports = app.state<desktop::PortsRef>();
    auto slow = std::make_shared<desktop::ShellPorts>(*ports);
    slow->healthy_interval = 10min;
    slow->recovery_interval = 10min;
    ports = slow;
  }
  const auto& state = app.state<desktop::DesktopState>();
  auto tray = tray_of(app);
  ASSERT_NE(tray, nullptr);
  GtkWidget* menu = app_framework::gtk_menu_widget(tray->menu());
  auto tray_says = [&] {
    for (const auto& label : labels(menu)) {
      if (label.starts_with("Gateway: ")) return label;
    }
    return std::string();
  };
  auto main_url = [&] {
    auto found = app.webviews().find(desktop::main_label);
    return found ? found->url : std::string();
  };

  // The user opens the dashboard from the tray: the first connect, which is done while the selection it lets start
  // still waits on the store.
  ASSERT_TRUE(desktop.loaded(state.local_base_url().href(), true)) << main_url();
  GtkWidget* open = item_labelled(menu, "Open Dashboard");
  ASSERT_NE(open, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(open));
  ASSERT_TRUE(desktop.spin_until([&] { return tray_says() == c.tray; })) << tray_says();
  auto windows = gateway_windows::windows_of(app);
  {
    auto lock = windows->lock();
    ASSERT_EQ(lock->initial.phase, gateway_windows::InitialSelection::Phase::Reserved)
        << "the selection did not wait for the store";
  }
  EXPECT_FALSE(store.answered());

  // The store refuses: no remembered gateway, so the main window stays with the Primary Gateway, and shows its page.
  store.release();
  const std::string page = c.mode.empty() ? "http://127.0.0.1:" + std::to_string(gateway.port()) + "/"
                                          : state.local_url(c.mode).href();
  EXPECT_TRUE(desktop.spin_until([&] { return main_url() == page; })) << main_url();
  EXPECT_TRUE(desktop.loaded(page)) << main_url();
  {
    auto lock = windows->lock();
    EXPECT_EQ(lock->initial.phase, gateway_windows::InitialSelection::Phase::Finished);
  }
  desktop.spin_for(500ms);
  EXPECT_EQ(main_url(), page);
  EXPECT_EQ(tray_says(), c.tray);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HeldStartSelection,
    ::testing::Values(
        HeldStartCase{"MissingCli", nullptr, desktop::local_mode::missing_cli, "Gateway: CLI required"},
        HeldStartCase{"Stopped", "stopped", desktop::local_mode::stopped, "Gateway: Stopped"},
        HeldStartCase{"Dashboard", "running", "", "Gateway: Connected"}),
    [](const ::testing::TestParamInfo<HeldStartCase>& info) { return std::string(info.param.name); });

// A gateway choice that has loaded is recorded as the remembered one in the credential store off the main thread:
// while the store holds the write, the windows stay responsive and a later choice waits behind it, and the writes
// land in the order the choices were made.
TEST(TrayGtk, TheRememberedGatewayIsWrittenOffTheMainThreadInOrder) {
  const char* outer = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (outer == nullptr) GTEST_SKIP() << "no session bus";
  const std::string outer_address = outer;
  PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon missing";
  HeldKeyringWrites keyring(outer_address);
  ASSERT_TRUE(keyring.ok());
  test_support::TempDir folder{"tray-remember"};
  test_support::ScopedEnv env;
  const std::string config = (folder.path() / "tarnwick.json").string();
  env.set("TARNWICK_CONFIG_PATH", config);
  env.set("TARNWICK_DESKTOP_CLI", (folder.path() / "no-such-program").string());
  test_support::LoopbackServer server;
  server.add("/", "text/html", "<!doctype html><html><body><h1>Studio dashboard</h1></body></html>");
  server.add("/found/", "text/html", "<!doctype html><html><body><h1>Found dashboard</h1></body></html>");
  DesktopUnderTest desktop("tray-remember");
  if (!desktop.started()) GTEST_SKIP() << "no display";
  auto& app = desktop.app();
  auto profiles = app.state<std::shared_ptr<gateway_windows::GatewayProfiles>>();
  remote_gateway::RemoteGatewayRequest request;
  request.transport = "direct";
  request.url = "ws://127.0.0.1:" + std::to_string(server.port());
  auto studio = profiles->save("Studio", std::nullopt, request);
  if (!studio) GTEST_SKIP() << "no usable credential store: " << studio.error();
  struct Forget {
    std::string service;
    ~Forget() { (void)node_core::clear_secret(node_core::SecretEntry{service, "username", "registry-v1"}); }
  } forget{profiles->service()};
  auto windows = gateway_windows::windows_of(app);
  const auto ready = [&](const std::string& target) {
    auto lock = windows->lock();
    auto found = lock->window_for_target(target);
    const auto* route = found ? lock->route(*found) : nullptr;
    return route != nullptr && route->document && route->document->load_id.has_value();
  };
  const auto remembered = [&] {
    auto selected = profiles->selected();
    return selected ? *selected : std::optional<std::string>("<unreadable>");
  };

  // The saved gateway, opened in a window of its own, becomes the remembered one once it has loaded.
  ASSERT_TRUE(gateway_windows::handle_menu(app, "gateway-new:" + studio->id));
  ASSERT_TRUE(desktop.spin_until([&] { return ready(studio->id); }));
  ASSERT_TRUE(desktop.spin_until([&] { return remembered() == studio->id; }));

  // While the store holds its writes: a discovered gateway chosen in a new window (remembered as no saved gateway)
  // loads, then the saved one is brought forward from the menu (remembered again).
  {
    auto lock = windows->lock();
    lock->discovered.insert_or_assign("gateway-aa", gateway_windows::DiscoveredGateway{
                                                        .name = "Found", .dashboard = *base::Url::parse(server.url("/found/"))});
  }
  keyring.hold();
  const int before = keyring.stored();
  ASSERT_TRUE(gateway_windows::handle_menu(app, "gateway-new:gateway-aa"));
  EXPECT_TRUE(desktop.spin_until([&] { return keyring.waiting() == 1; }));
  EXPECT_TRUE(desktop.spin_until([&] { return ready("gateway-aa"); }));
  EXPECT_EQ(desktop.eval("1 + 1"), "2");
  ASSERT_TRUE(gateway_windows::handle_menu(app, "gateway-focus:" + studio->id));
  desktop.spin_for(300ms);
  EXPECT_EQ(desktop.eval("2 + 2"), "4");
  EXPECT_EQ(keyring.waiting(), 1);
  EXPECT_EQ(keyring.stored(), before);
  EXPECT_FALSE(keyring.went_on_by_itself()) << "the main thread waited for the credential store";

  // Let go: both writes land, the later last, as a fresh read of the store shows.
  keyring.release();
  EXPECT_TRUE(desktop.spin_until([&] { return keyring.stored() == before + 2; }));
  EXPECT_TRUE(desktop.spin_until([&] { return remembered() == studio->id; }));
  std::optional<std::string> stored;
  EXPECT_TRUE(desktop.spin_until([&] {
    auto fresh = gateway_windows::GatewayProfiles::create(config)->selected();
    stored = fresh ? *fresh : std::optional<std::string>("<unreadable>");
    return stored == studio->id;
  }));
  EXPECT_EQ(stored, studio->id);
}

// A session without a global shortcut (Wayland) has no shortcut item and grabs nothing, yet Quick Chat answers
// with the shortcut the user stored, not the default one.
TEST(TrayGtk, WithoutAGlobalShortcutQuickChatAnswersTheStoredShortcut) {
  test_support::TempDir config{"tray-shortcut"};
  test_support::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", config.path().string());
  env.set("XDG_SESSION_TYPE", "wayland");
  env.set("WAYLAND_DISPLAY", "wayland-ormel-none");
  env.set("GDK_BACKEND", "x11");
  ASSERT_FALSE(desktop::tray::global_shortcuts_supported());
  test_support::write_file(config.path() / desktop_test::unique_app_id("tray-shortcut") / "quickchat-shortcut",
                           "CmdOrCtrl+Alt+K");
  DesktopUnderTest desktop("tray-shortcut");
  if (!desktop.started()) GTEST_SKIP() << "no display";
  auto tray = tray_of(desktop.app());
  ASSERT_NE(tray, nullptr);
  GtkWidget* menu = app_framework::gtk_menu_widget(tray->menu());
  EXPECT_EQ(item_labelled(menu, "Quick Chat shortcut"), nullptr);

  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(menu, "Quick Chat")));
  const std::string quickchat(quickchat::kQuickChatLabel);
  ASSERT_TRUE(page_ready(desktop, quickchat));
  EXPECT_EQ(nlohmann::json::parse(invoke_in(desktop, quickchat, "quickchat_shortcut", "{}")),
            (nlohmann::json{{"supported", false}, {"enabled", false}, {"accelerator", "CmdOrCtrl+Alt+K"}}));
}

// Before any dashboard was shown, Quick Chat's "Open dashboard" does what the tray's dashboard item does: the local
// gateway's dashboard fills the main window, which comes forward. The settings window opens at the size the user
// left it at, as the main window does.
TEST(TrayGtk, QuickChatsDashboardButtonBeforeAnyDashboardAndTheSettingsWindowsSavedSize) {
  PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon missing";
  Watcher watcher;
  ASSERT_TRUE(watcher.ok());
  app_framework::SavedWindow settings_window;
  settings_window.width = 640;
  settings_window.height = 520;
  HiddenMainWindow saved("tray-quickchat-dashboard", {{"gateway-settings", settings_window}});
  test_gateway::Options options;
  options.pages["/"] = "<!doctype html><html><body><h1>Local Gateway dashboard</h1></body></html>";
  test_gateway::TestGateway gateway(options);
  LocalFamily family(gateway.port(), "tray-quickchat-family");
  DesktopUnderTest desktop("tray-quickchat-dashboard");
  if (!desktop.started()) GTEST_SKIP() << "no display";
  auto& app = desktop.app();
  ASSERT_TRUE(desktop.spin_until([&] { return !watcher.items().empty(); }));
  EXPECT_FALSE(desktop.visible());
  auto tray = tray_of(app);
  ASSERT_NE(tray, nullptr);
  GtkWidget* menu = app_framework::gtk_menu_widget(tray->menu());

  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(menu, "Quick Chat")));
  const std::string quickchat(quickchat::kQuickChatLabel);
  ASSERT_TRUE(page_ready(desktop, quickchat));
  EXPECT_EQ(invoke_in(desktop, quickchat, "quickchat_show_dashboard", "{}"), "null");
  const std::string dashboard = "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";
  EXPECT_TRUE(desktop.spin_until([&] {
    auto found = app.webviews().find(desktop::main_label);
    return found && found->url == dashboard;
  }));
  EXPECT_TRUE(desktop.spin_until([&] { return desktop.visible(); }));

  const std::string settings(gateway_windows::settings_label);
  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(gateways_submenu(*tray), "Manage Gateways…")));
  ASSERT_TRUE(desktop.spin_until([&] { return app.window_exists(settings); }));
  auto scale = app.scale_factor(settings);
  ASSERT_TRUE(scale);
  app_framework::PhysicalSize expected{static_cast<std::uint32_t>(640 * *scale),
                                       static_cast<std::uint32_t>(520 * *scale)};
  std::optional<app_framework::PhysicalSize> size;
  EXPECT_TRUE(desktop.spin_until([&] {
    auto now = app.inner_size(settings);
    if (now) size = *now;
    return size && size->width == expected.width && size->height == expected.height;
  }));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, expected.width);
  EXPECT_EQ(size->height, expected.height);
}


constexpr const char* session_manager_xml = R"(<node><interface name="org.gnome.SessionManager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="u" direction="in"/><arg type="u" direction="out"/></method>
  <method name="Uninhibit"><arg type="u" direction="in"/></method></interface></node>)";

// The GNOME session manager's idle inhibition on the session bus: it hands out one cookie and notes every call
// with its arguments, and the bus name of the first caller.
class SessionManager {
 public:
  SessionManager()
      : service_("org.gnome.SessionManager", "/org/gnome/SessionManager", session_manager_xml,
                 [this](const std::string& sender, const std::string& method, GVariant* parameters,
                        std::string&) -> GVariant* {
                   gchar* printed = g_variant_print(parameters, FALSE);
                   std::lock_guard lock(mutex_);
                   calls_.push_back(method + " " + printed);
                   g_free(printed);
                   if (caller_.empty()) caller_ = sender;
                   return method == "Inhibit" ? g_variant_new("(u)", 4242u) : nullptr;
                 }) {}
  bool ok() const { return service_.ok(); }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string caller() {
    std::lock_guard lock(mutex_);
    return caller_;
  }
  // Whether `name` is still on the bus.
  bool on_bus(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        service_.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (reply == nullptr) return true;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string caller_;
  platform_test::FakeBusService service_;
};

// An earlier run turned "Keep computer awake" on: the start takes the idle inhibition again, and the tray's Quit
// releases it, and lets its bus connection go, before the program is ready to exit. The session's own bus
// (testing/headless-env's, whose keyring keeps the preference) has no session manager of its own: the fake takes
// the name there.
TEST(TrayGtk, QuitReleasesTheKeepAwakeInhibition) {
  test_support::TempDir folder{"tray-keep-awake"};
  test_support::ScopedEnv env;
  const std::string config = (folder.path() / "tarnwick.json").string();
  env.set("TARNWICK_CONFIG_PATH", config);
  env.set("TARNWICK_DESKTOP_CLI", (folder.path() / "no-such-program").string());
  auto earlier_run = gateway_windows::GatewayProfiles::create(config);
  auto stored = earlier_run->set_keep_computer_awake(true);
  if (!stored) GTEST_SKIP() << "no usable credential store: " << stored.error();
  struct Forget {
    std::string service;
    ~Forget() { (void)node_core::clear_secret(node_core::SecretEntry{service, "username", "registry-v1"}); }
  } forget{earlier_run->service()};
  SessionManager manager;
  ASSERT_TRUE(manager.ok()) << "another session manager owns the name on this bus";
  DesktopUnderTest desktop("tray-keep-awake");
  if (!desktop.started()) GTEST_SKIP() << "no display";
  auto& app = desktop.app();

  const std::string inhibit = "Inhibit ('Tarnwick', 0, 'Tarnwick: Keep computer awake', 8)";
  ASSERT_TRUE(desktop.spin_until([&] { return !manager.calls().empty(); }));
  EXPECT_EQ(manager.calls(), std::vector<std::string>{inhibit});
  auto tray = tray_of(app);
  ASSERT_NE(tray, nullptr);
  GtkWidget* menu = app_framework::gtk_menu_widget(tray->menu());
  GtkWidget* awake = item_labelled(menu, "Keep computer awake");
  ASSERT_NE(awake, nullptr);
  EXPECT_TRUE(desktop.spin_until([&] { return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(awake)) != FALSE; }));
  const std::string holder = manager.caller();
  ASSERT_TRUE(manager.on_bus(holder));

  GtkWidget* quit = item_labelled(menu, "Quit Ormel Desktop");
  ASSERT_NE(quit, nullptr);
  gtk_menu_item_activate(GTK_MENU_ITEM(quit));
  const desktop::DesktopState& state = app.state<desktop::DesktopState>();
  ASSERT_TRUE(desktop.spin_until([&] { return state.exit_ready().load(); }));
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{inhibit, "Uninhibit (4242,)"}));
  // The inhibition's own connection is closed with it.
  EXPECT_TRUE(desktop.spin_until([&] { return !manager.on_bus(holder); }));
}

// The saved state of the windows keeps only labels that can come back: a gateway window, labelled afresh each time
// it opens, leaves nothing when it closes, and entries such windows left in the file go the next time it is written.
// The settings window, whose label stays, keeps its own.
TEST(TrayGtk, GatewayWindowsLeaveNoSavedStateAndTheSettingsWindowKeepsItsOwn) {
  PrivateSessionBus bus;
  if (!bus.started()) GTEST_SKIP() << "dbus-daemon missing";
  app_framework::SavedWindow earlier;
  earlier.width = 640;
  earlier.height = 520;
  const std::string stale = "gateway-0b0c6a8e-4f5e-4d6c-9a1b-2c3d4e5f6a7b";
  HiddenMainWindow saved("tray-fresh-labels", {{"gateway-settings", earlier}, {stale, earlier}});
  const auto file = saved.config.path() / desktop_test::unique_app_id("tray-fresh-labels") /
                    app_framework::window_state::file_name;
  test_support::LoopbackServer server;
  server.add("/", "text/html", "<!doctype html><html><body><h1>Studio dashboard</h1></body></html>");
  DesktopUnderTest desktop("tray-fresh-labels");
  if (!desktop.started()) GTEST_SKIP() << "no display";
  auto& app = desktop.app();
  auto windows = gateway_windows::windows_of(app);
  {
    auto lock = windows->lock();
    lock->discovered.insert_or_assign(
        "gateway-aa", gateway_windows::DiscoveredGateway{.name = "Studio", .dashboard = *base::Url::parse(server.url("/"))});
  }
  const auto saved_labels = [&] {
    std::vector<std::string> labels;
    for (const auto& [label, window] : app_framework::WindowStateStore::from_json(test_support::read_file(file))) {
      labels.push_back(label);
    }
    return labels;
  };

  // A gateway window opened from the Gateways menu, then closed.
  ASSERT_TRUE(gateway_windows::handle_menu(app, "gateway-new:gateway-aa"));
  std::string label;
  ASSERT_TRUE(desktop.spin_until([&] {
    auto lock = windows->lock();
    auto found = lock->window_for_target("gateway-aa");
    if (!found) return false;
    const auto* route = lock->route(*found);
    if (route == nullptr || !route->document || !route->document->load_id) return false;
    label = *found;
    return true;
  }));
  ASSERT_TRUE(label.starts_with("gateway-")) << label;
  ASSERT_TRUE(app.close(label));
  ASSERT_TRUE(desktop.spin_until([&] { return !app.window_exists(label); }));
  EXPECT_EQ(test_support::read_file(file).find(label), std::string::npos);

  // The settings window, closed in turn, writes the file: its entry stays, the stale gateway window's is gone.
  const std::string settings(gateway_windows::settings_label);
  ASSERT_TRUE(gateway_windows::open_settings(app));
  ASSERT_TRUE(desktop.spin_until([&] { return app.window_exists(settings); }));
  ASSERT_TRUE(app.close(settings));
  EXPECT_EQ(saved_labels(), (std::vector<std::string>{"gateway-settings", "main"}));
}

}  // namespace

/*
 * Checks the GTK menu and the indicator tray through the real widgets and a real bus. The menu
 * tests change items through the Menu interface, then read the GTK widgets behind it and activate
 * them as a user would, collecting the delivered ids in `chosen_`. The tray test plays the watcher
 * on a private bus, learns from the registration where the tray item lives, and then queries and
 * clicks it over D-Bus. Changes made from other threads take effect on the widgets once the test
 * runs the default main context.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>

#include <app_framework/menus.hpp>
#include <app_framework/tray.hpp>

#include "../../src/gtk/gtk_menu.hpp"
#include "fake_bus.hpp"
#include "platform_support.hpp"

namespace {

using namespace app_framework;
using namespace platform_test;

// Compares the whole label and returns the last match, or null. The widget is borrowed from the
// menu; g_list_free releases just the list.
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

// Counts separators as well as items, and leaves out children that are hidden.
int visible_children(GtkWidget* menu) {
  int count = 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* it = children; it != nullptr; it = it->next) count += gtk_widget_get_visible(GTK_WIDGET(it->data)) ? 1 : 0;
  g_list_free(children);
  return count;
}

// Builds a fresh menu for each test, with a handler that records the chosen ids in order.
class Menus : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    menu_ = make_gtk_menu(main_, [this](const std::string& id) { chosen_.push_back(id); });
  }
  // Declared before `menu_` so that it is destroyed after it: the menu is built on this main
  // thread object, and its handler writes to `chosen_`.
  GlibMainThread main_;
  std::vector<std::string> chosen_;
  std::shared_ptr<Menu> menu_;
};

TEST_F(Menus, ProgrammaticCheckChangesFireNoHandlerButClicksDo) {
  ASSERT_TRUE(menu_->append_check({"start-at-login", "Start at Login", true, false}).has_value());
  GtkWidget* item = item_labelled(gtk_menu_widget(*menu_), "Start at Login");
  ASSERT_NE(item, nullptr);

  // Called on the main thread, so the widget is expected to show the mark at once, with no loop
  // iteration in between.
  ASSERT_TRUE(menu_->set_checked("start-at-login", true).has_value());
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
  // From another thread the change is posted, and still silent.
  std::thread([&] { ASSERT_TRUE(menu_->set_checked("start-at-login", false).has_value()); }).join();
  // The menu has to answer with the new value already, although the widget changes only when the
  // loop runs the posted job.
  EXPECT_FALSE(menu_->is_checked("start-at-login").value());
  ASSERT_TRUE(iterate_until([&] { return !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)); }));
  EXPECT_TRUE(chosen_.empty());

  // A user's choice flips the mark itself and delivers the id once.
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  // The mark was off before this click, so one activation has to leave it on. A second id here
  // would mean that updating the mark had triggered the handler again.
  EXPECT_EQ(chosen_, std::vector<std::string>{"start-at-login"});
  EXPECT_TRUE(menu_->is_checked("start-at-login").value());
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
}

// The first label holds an underscore and tags, which GTK could take for a mnemonic and markup;
// both must reach the user as plain characters.
TEST_F(Menus, ItemsShowTheirTextAsItIsAndReportTheirIds) {
  ASSERT_TRUE(menu_->append({"status", "Gateway: _Checking <b>…</b>", false, std::nullopt}).has_value());
  ASSERT_TRUE(menu_->append({"quickchat", "Quick Chat", true, "CmdOrCtrl+Shift+Space"}).has_value());
  ASSERT_TRUE(menu_->append_separator().has_value());
  ASSERT_TRUE(menu_->append({"quit", "Quit Ormel Desktop", true, std::nullopt}).has_value());
  GtkWidget* native = gtk_menu_widget(*menu_);
  // Three items and one separator.
  EXPECT_EQ(visible_children(native), 4);

  GtkWidget* status = item_labelled(native, "Gateway: _Checking <b>…</b>");
  ASSERT_NE(status, nullptr);
  EXPECT_FALSE(gtk_widget_get_sensitive(status));
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(status));
  EXPECT_FALSE(gtk_label_get_use_underline(GTK_LABEL(label)));
  EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(label)));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Gateway: _Checking <b>…</b>");

  // `status` is the widget found earlier, so these checks also prove that the text and state
  // change in place, without the item being replaced.
  ASSERT_TRUE(menu_->set_text("status", "Gateway: Running · 1 approval pending").has_value());
  ASSERT_TRUE(menu_->set_enabled("status", true).has_value());
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(status)), "Gateway: Running · 1 approval pending");
  EXPECT_TRUE(gtk_widget_get_sensitive(status));

  guint key = 0;
  GdkModifierType mods{};
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item_labelled(native, "Quick Chat")))), &key,
                            &mods);
  // "CmdOrCtrl+Shift+Space" has to arrive as the space key with exactly Control and Shift, so
  // CmdOrCtrl means Control here.
  EXPECT_EQ(key, static_cast<guint>(GDK_KEY_space));
  EXPECT_EQ(mods, GDK_CONTROL_MASK | GDK_SHIFT_MASK);

  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(native, "Quit Ormel Desktop")));
  EXPECT_EQ(chosen_, std::vector<std::string>{"quit"});
}

// Each refusal is checked by its exact message. Duplicate and unknown ids, check calls on a plain
// item and an unreadable shortcut all come back as errors.
TEST_F(Menus, RefusedCalls) {
  ASSERT_TRUE(menu_->append({"quit", "Quit", true, std::nullopt}).has_value());
  EXPECT_EQ(menu_->append({"quit", "Again", true, std::nullopt}).error().message, "a menu item with id quit exists");
  EXPECT_EQ(menu_->set_text("missing", "x").error().message, "menu item not found: missing");
  EXPECT_EQ(menu_->is_checked("missing").error().message, "menu item not found: missing");
  EXPECT_EQ(menu_->set_checked("quit", true).error().message, "menu item quit is not a check item");
  EXPECT_EQ(menu_->is_checked("quit").error().message, "menu item quit is not a check item");
  EXPECT_EQ(menu_->append({"x", "X", true, "Ctrl+Nope"}).error().message, "unknown key \"Nope\"");
  // Closes the job queue, so a change from another thread can no longer be posted and must report
  // that instead of waiting for a loop that will not run.
  main_.end_loop();
  std::thread([&] { EXPECT_EQ(menu_->set_text("quit", "Late").error().message, "the main loop has ended"); }).join();
}

TEST_F(Menus, SubmenusAreRefilledAndShareTheIds) {
  auto gateways = menu_->append_submenu({"gateway-menu-1", "Gateways", true});
  ASSERT_TRUE(gateways.has_value());
  ASSERT_TRUE((*gateways)->append({"gateway-open-a", "Primary", true, "CmdOrCtrl+1"}).has_value());
  ASSERT_TRUE((*gateways)->append_check({"gateway-pin-a", "Pinned", true, true}).has_value());
  // The id was added to the submenu, yet the parent refuses it: ids are unique across the whole
  // menu tree.
  EXPECT_EQ(menu_->append({"gateway-open-a", "Clash", true, std::nullopt}).error().message,
            "a menu item with id gateway-open-a exists");
  GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item_labelled(gtk_menu_widget(*menu_), "Gateways")));
  ASSERT_NE(submenu, nullptr);
  EXPECT_EQ(visible_children(submenu), 2);

  // Clearing has to empty the same submenu widget and forget its ids. The pinned item is then
  // unknown to the parent, and "gateway-open-a", refused above, can be added again.
  ASSERT_TRUE((*gateways)->clear().has_value());
  EXPECT_EQ(visible_children(submenu), 0);
  EXPECT_FALSE(menu_->is_checked("gateway-pin-a").has_value());
  ASSERT_TRUE((*gateways)->append({"gateway-open-a", "Primary again", true, std::nullopt}).has_value());
  gtk_menu_item_activate(GTK_MENU_ITEM(item_labelled(submenu, "Primary again")));
  // The handler given to the top menu also receives choices made in the submenu.
  EXPECT_EQ(chosen_, std::vector<std::string>{"gateway-open-a"});
}

constexpr const char* watcher_xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
</interface></node>)";

// A tray against a fake StatusNotifierWatcher on the private bus: the indicator registers, shows its state and
// icon, and a middle click (secondary activation) reaches the program.
TEST(Tray, RegistersWithTheWatcherAndForwardsMiddleClicks) {
  // The outer run stops here with the result of the inner one, which has a bus where the watcher's
  // name is free.
  if (rerun_in_private_bus()) return;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GlibMainThread main;
  // Guards the two strings below, which the watcher's thread writes while this thread waits for
  // them. They are declared before the watcher so that they outlive its thread.
  std::mutex mutex;
  std::string item_bus;
  std::string item_path;
  FakeBusService watcher(
      "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", watcher_xml,
      [&](const std::string& sender, const std::string& method, GVariant* parameters, std::string&) -> GVariant* {
        if (method == "RegisterStatusNotifierItem") {
          const gchar* service = nullptr;
          g_variant_get(parameters, "(&s)", &service);
          std::lock_guard lock(mutex);
          // The caller's bus name and the path it passed are together the address of the tray
          // item, which `property` and the click use later.
          item_bus = sender;
          item_path = service;
        }
        return nullptr;
      },
      [](const std::string& property) -> GVariant* {
        if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (property == "ProtocolVersion") return g_variant_new_int32(0);
        if (property == "RegisteredStatusNotifierItems") return g_variant_new_strv(nullptr, 0);
        // Null makes the service answer with an unknown-property error.
        return nullptr;
      });
  ASSERT_TRUE(watcher.ok());

  Paths paths("example.ormel.test.tray");
  std::atomic<int> activated{0};
  auto menu = make_gtk_menu(main, {});
  ASSERT_TRUE(menu->append({"quit", "Quit", true, std::nullopt}).has_value());
  // Just a file signature with no image behind it, which is enough because the test looks at the
  // icon's file name and existence, not its pixels.
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto tray = make_indicator_tray(main, paths, {"tarnwick-main", png, menu, [&] { ++activated; }});
  ASSERT_TRUE(tray->available());
  // Registration arrives over the bus after the tray is made, so the loop has to run until the
  // watcher has recorded a path.
  ASSERT_TRUE(iterate_until([&] {
    std::lock_guard lock(mutex);
    return !item_path.empty();
  }));

  // Reads one string property of the tray item. The item lives in this process and needs the main
  // loop to answer, so a blocking call on this thread would wait for itself; the call runs on a
  // thread of its own while the loop turns here. A failed call gives an empty string.
  auto property = [&](const char* name) {
    auto reply = watcher.call(item_bus, item_path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    EXPECT_TRUE(iterate_until([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    GVariant* result = reply.get();
    std::string text;
    if (result != nullptr) {
      GVariant* value = nullptr;
      // Get wraps its answer in a variant, so the string is one level down. Both the inner value
      // and the reply are owned here.
      g_variant_get(result, "(v)", &value);
      text = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
      g_variant_unref(result);
    }
    return text;
  };
  EXPECT_EQ(property("Status"), "Active");
  std::string first_icon = property("IconName");
  EXPECT_NE(first_icon.find("tray-icon-"), std::string::npos) << first_icon;
  EXPECT_TRUE(std::filesystem::exists(first_icon));

  // Changes may come from any thread.
  std::thread([&] {
    ASSERT_TRUE(tray->set_visible(false).has_value());
    ASSERT_TRUE(tray->set_icon(png).has_value());
  }).join();
  // The change is posted from the other thread, so the property is asked again until it shows.
  // Each try runs the loop itself inside `property`.
  ASSERT_TRUE(iterate_until([&] { return property("Status") == "Passive"; }));
  std::string second_icon = property("IconName");
  // The same bytes were set again, yet the icon must get a new file name, and the file it replaces
  // must be gone.
  EXPECT_NE(second_icon, first_icon);
  EXPECT_FALSE(std::filesystem::exists(first_icon));

  auto clicked = watcher.call(item_bus, item_path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                              g_variant_new("(ii)", 0, 0));
  ASSERT_TRUE(iterate_until([&] { return activated.load() == 1; }));
  // The worker uses the watcher's connection, so the call is left to finish while the watcher
  // still exists.
  clicked.wait();
}

}  // namespace

// Menus (for the tray; there is no menu bar): items, check items, separators and submenus addressed by id.
//
// Every call is accepted from any thread. The menu's state (texts, enabled and checked flags) is kept here under a
// lock, so calls answer at once; the widgets follow on the main thread in call order. Ids are unique across a
// menu and its submenus, and one handler receives the id of every item the user chooses, on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_framework/desktop_entry.hpp"
#include "app_framework/main_thread.hpp"

namespace app_framework {

struct MenuItem {
  std::string id;
  std::string text;  // shown as it is: no mnemonics, no markup
  bool enabled = true;
  std::optional<std::string> accelerator;  // displayed only (shortcut grammar), never grabbed
};
struct CheckMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
};
struct Submenu {
  std::string id;
  std::string text;
  bool enabled = true;
};

// Receives the id of the chosen item. A check item has already flipped its own mark when this runs.
using MenuHandler = std::function<void(const std::string& id)>;

class Menu {
 public:
  virtual ~Menu() = default;
  virtual PlatformResult<void> append(const MenuItem& item) = 0;
  virtual PlatformResult<void> append_check(const CheckMenuItem& item) = 0;
  virtual PlatformResult<void> append_separator() = 0;
  virtual PlatformResult<std::shared_ptr<Menu>> append_submenu(const Submenu& submenu) = 0;
  // Removes every item of this menu (and of its submenus), to fill it again.
  virtual PlatformResult<void> clear() = 0;

  virtual PlatformResult<void> set_text(std::string_view id, std::string text) = 0;
  virtual PlatformResult<void> set_enabled(std::string_view id, bool enabled) = 0;
  // Changes the mark without running the handler.
  virtual PlatformResult<void> set_checked(std::string_view id, bool checked) = 0;
  virtual PlatformResult<bool> is_checked(std::string_view id) const = 0;
};

// "menu item not found: {id}"
PlatformError menu_item_not_found(std::string_view id);

// A GTK menu (GtkMenu of GtkMenuItems made with plain labels).
std::shared_ptr<Menu> make_gtk_menu(MainThread& main, MenuHandler handler);

}  // namespace app_framework

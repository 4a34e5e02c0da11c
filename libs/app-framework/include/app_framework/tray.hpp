// The tray icon: a StatusNotifier indicator through libayatana-appindicator3 (or libappindicator3), loaded at
// run time. Without either library the tray does nothing (logged once), and every call succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_framework/desktop_entry.hpp"
#include "app_framework/main_thread.hpp"
#include "app_framework/menus.hpp"
#include "app_framework/paths.hpp"

namespace app_framework {

// Any thread; every call is carried out on the main thread in call order and fails only once the loop has ended.
class Tray {
 public:
  virtual ~Tray() = default;
  // A PNG image; written to the runtime folder under a new name each time, so hosts reload it.
  virtual PlatformResult<void> set_icon(std::vector<std::uint8_t> png) = 0;
  // Indicators open the menu on a click; there is no left-click event.
  virtual PlatformResult<void> set_menu(std::shared_ptr<Menu> menu) = 0;
  virtual PlatformResult<void> set_visible(bool visible) = 0;
  // Whether the indicator library was found (false: a tray that does nothing).
  virtual bool available() const = 0;
};

struct TrayOptions {
  std::string id;                  // the indicator's identifier
  std::vector<std::uint8_t> icon;  // PNG
  std::shared_ptr<Menu> menu;      // made by make_gtk_menu
  // Middle click on the icon (the indicator's secondary activation, or a host's plain activation): the program's
  // "left click" action. Runs on the main thread.
  std::function<void()> on_activated;
};

std::shared_ptr<Tray> make_indicator_tray(MainThread& main, const Paths& paths, TrayOptions options);

}  // namespace app_framework

// Native access to menus made by make_gtk_menu, for the tray. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include "app_framework/menus.hpp"

namespace app_framework {

// The GtkMenu behind `menu`, or null when it was not made by make_gtk_menu or its widget does not exist yet.
GtkWidget* gtk_menu_widget(Menu& menu);

// Text for posting failures of the platform adapters.
inline constexpr const char* loop_ended_text = "the main loop has ended";

}  // namespace app_framework

// Quick Chat in the running program: its managed state and the bodies of its page commands.
#pragma once

#include <app_framework/app.hpp>

#include "shell/commands.hpp"
#include "shell/tray_menu.hpp"

namespace quickchat {

// Manages the Quick Chat state and gives the Quick Chat commands their bodies. Needs the managed gateway
// connection. Call once, where the program is assembled.
// Where the session supports it, also grabs the Quick Chat shortcut's keys (main thread, after GTK started).
void install(app_framework::App& app, desktop::commands::CommandSurface& surface, bool shortcut_supported);

// The tray's reach into the Quick Chat shortcut. Without a global shortcut in the session it has no plug-in, but the
// stored shortcut is still loaded, so Quick Chat answers with the user's own.
desktop::tray::ShortcutServices tray_shortcut_services(app_framework::App& app);

}  // namespace quickchat

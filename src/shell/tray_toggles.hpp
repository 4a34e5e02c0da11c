// The flows behind the tray's three check items (launch at login, keep the computer awake, the Quick Chat
// shortcut) and its bundled-runtime item. A check item flips its own mark when chosen, so each flow sets the mark
// itself to the state that actually holds afterwards.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <app_framework/menus.hpp>

#include "shell/tray_menu.hpp"

namespace desktop::tray {

// Present in the application's configuration folder: the user turned the Quick Chat shortcut off.
inline constexpr std::string_view shortcut_disabled_marker_name = "quickchat-shortcut-disabled";
inline constexpr std::string_view remote_saved_runtime_text = "Select the local Gateway before changing its runtime.";
inline constexpr std::string_view runtime_confirm_label = "Use bundled runtime";
inline constexpr std::string_view runtime_cancel_label = "Cancel";
inline constexpr std::string_view keep_awake_gone_text = "Idle-sleep control has stopped.";

// "Current runtime: {}\n\nUse this app's bundled Bun runtime for the Gateway? ..." for the runtime now in use.
std::string runtime_confirmation_message(std::string_view current_runtime);

// The marker's path; when the configuration folder cannot be named, a line on standard error and none.
std::optional<std::filesystem::path> shortcut_disabled_marker(const ShortcutServices& shortcut);
// Whether the marker exists; a failed check is a line on standard error and counts as absent.
bool shortcut_marker_exists(const std::filesystem::path& marker);
// Disabled creates the marker empty (and its folder); enabled removes it, a missing file counting as done.
std::expected<void, std::string> persist_shortcut_preference(const std::filesystem::path& marker, bool disabled);
// Grabs the accelerator with the global-shortcut plug-in.
std::expected<void, std::string> register_shortcut(const ShortcutServices& shortcut, const std::string& accelerator);

// Main thread, in the menu event of "start-at-login".
void toggle_autostart(const TrayServices& services, app_framework::Menu& menu);
// Main thread, in the menu event of "keep-computer-awake".
void toggle_keep_awake(TrayHandles& tray);
// Main thread, in the menu event of "quickchat-shortcut".
void toggle_quickchat_shortcut(TrayHandles& tray);
// A thread of its own: asks the user whether the local service should move onto the bundled runtime, and queues
// the switch when they agree.
void confirm_runtime_action(const std::shared_ptr<TrayHandles>& tray);

}  // namespace desktop::tray

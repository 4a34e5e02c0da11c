// The Quick Chat global shortcut: the default and reserved accelerators, the validation rule, the preference file
// that remembers the user's choice, the marker that turns the shortcut off, and the change of the shortcut with
// its roll-back. No GTK: the grab facility is the framework's port.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <app_framework/shortcut.hpp>
#include <nlohmann/json.hpp>

#include "quickchat/quickchat.hpp"

namespace quickchat {

inline constexpr std::string_view kPreferenceFile = "quickchat-shortcut";
inline constexpr std::string_view kDisabledMarkerFile = "quickchat-shortcut-disabled";
inline constexpr std::string_view kShortcutUnavailable = "Quick Chat shortcut state is unavailable.";

struct ShortcutPreference {
  std::string accelerator;
  app_framework::Hotkey hotkey;
};

// The application configuration folder, or the framework's reason it cannot be named.
using ConfigDir = std::expected<std::filesystem::path, std::string>;

ShortcutPreference default_shortcut_preference();
// The saved preference, or the default; never fails.
ShortcutPreference load_shortcut_preference(const ConfigDir& config_dir);
std::expected<app_framework::Hotkey, std::string> validate_quickchat_shortcut(
    std::string_view accelerator, std::optional<app_framework::Hotkey> current);
// Writes the text (atomically, creating missing folders), or deletes the file for none; a missing file counts as
// deleted.
std::expected<void, std::string> persist_shortcut_preference(const std::filesystem::path& path,
                                                             std::optional<std::string_view> text);
std::optional<std::filesystem::path> quickchat_shortcut_disabled_marker(const ConfigDir& config_dir);
bool quickchat_shortcut_marker_exists(const std::filesystem::path& path);

// {"supported": true, "enabled": registered, "accelerator": text}.
std::expected<nlohmann::ordered_json, std::string> shortcut_status(const QuickChatState& state);
// The `quickchat_shortcut` command: "supported" as the session allows.
std::expected<nlohmann::ordered_json, std::string> quickchat_shortcut(const QuickChatState& state,
                                                                      const Caller& caller);

struct ShortcutHost {
  app_framework::Shortcut* plugin = nullptr;
  ConfigDir config_dir = std::unexpected(std::string("no configuration folder"));
  // Sets the tray's shortcut check item.
  std::function<void(bool checked)> set_tray_checked;
};
std::expected<nlohmann::ordered_json, std::string> quickchat_set_shortcut(const Caller& caller,
                                                                          const ShortcutHost& host,
                                                                          const QuickChatState& state,
                                                                          std::optional<std::string> accelerator);

}  // namespace quickchat

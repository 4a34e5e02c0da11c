/*
 * Loads, validates, changes and stores the Quick Chat shortcut, keeping the registered hotkey, the
 * preference file and the active shortcut in QuickChatState in step. Loading falls back to the
 * built-in accelerator when the stored text is missing, blank or refused. A change runs in a fixed
 * order: validate, register, save, then publish to the state and the tray. A failure before
 * publishing returns an error and leaves the state untouched. A separate marker file, whose
 * presence means disabled, decides whether the hotkey stays registered after a change.
 */
#include "quickchat/quickchat_shortcut.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <base/files.hpp>
#include <fmt/core.h>

namespace quickchat {

namespace {

using app_framework::Hotkey;
using nlohmann::ordered_json;

// Only for accelerators written into the code: text that does not parse ends the process, so user
// input must go through validate_quickchat_shortcut instead.
Hotkey fixed_hotkey(std::string_view text, const char* fatal) {
  auto parsed = app_framework::parse_accelerator(text);
  if (!parsed) {
    std::fprintf(stderr, "%s\n", fatal);
    std::abort();
  }
  return *parsed;
}

void line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

ordered_json status_json(bool supported, bool enabled, const std::string& accelerator) {
  ordered_json status = ordered_json::object();
  status["supported"] = supported;
  status["enabled"] = enabled;
  status["accelerator"] = accelerator;
  return status;
}

}  // namespace

ShortcutPreference default_shortcut_preference() {
  return ShortcutPreference{std::string(kDefaultAccelerator),
                            fixed_hotkey(kDefaultAccelerator, "the built-in Quick Chat shortcut must be valid")};
}

ShortcutPreference load_shortcut_preference(const ConfigDir& config_dir) {
  if (!config_dir) {
    line(fmt::format("Could not resolve Quick Chat preference path: {}", config_dir.error()));
    return default_shortcut_preference();
  }
  // The preference is one short line; anything large is not ours.
  auto text = base::read_file_at_most(*config_dir / kPreferenceFile, 64 * 1024);
  // A failed read, blank text and a refused shortcut all give the default without a log line; only
  // an unresolved directory is reported.
  if (!text) return default_shortcut_preference();
  auto trimmed = non_empty(std::string_view(*text));
  if (!trimmed) return default_shortcut_preference();
  // Passed as the current shortcut below, this lets a stored CmdOrCtrl+N through the validator's
  // early return, while a stored CmdOrCtrl+Shift+O is still refused and gives the default.
  Hotkey new_session = fixed_hotkey("CmdOrCtrl+N", "the built-in New Session shortcut must be valid");
  auto accepted = validate_quickchat_shortcut(*trimmed, new_session);
  if (!accepted) return default_shortcut_preference();
  return ShortcutPreference{std::move(*trimmed), *accepted};
}

// Compares parsed hotkeys rather than text, so another spelling of a reserved combination is
// refused too.
std::expected<Hotkey, std::string> validate_quickchat_shortcut(std::string_view accelerator,
                                                               std::optional<Hotkey> current) {
  auto parsed = app_framework::parse_accelerator(accelerator);
  if (!parsed) return std::unexpected(fmt::format("Invalid shortcut \"{}\": {}", accelerator, parsed.error().message));
  // Must come before the reserved check: it lets the shortcut already in use be set again even if
  // it is a reserved one.
  if (current && *current == *parsed) return *parsed;
  const char* fatal = "the built-in New Session shortcuts must be valid";
  if (*parsed == fixed_hotkey("CmdOrCtrl+N", fatal) || *parsed == fixed_hotkey("CmdOrCtrl+Shift+O", fatal)) {
    return std::unexpected(
        fmt::format("Shortcut \"{}\" is reserved for New Session in the focused dashboard.", accelerator));
  }
  return *parsed;
}

// No text means the default shortcut, stored as the absence of the file; removing a file that is
// not there counts as success.
std::expected<void, std::string> persist_shortcut_preference(const std::filesystem::path& path,
                                                             std::optional<std::string_view> text) {
  if (!text) {
    std::error_code error;
    std::filesystem::remove(path, error);
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(base::os_error_text(error));
    return {};
  }
  if (path.has_parent_path()) {
    if (auto made = base::create_dir_all(path.parent_path()); !made) return std::unexpected(made.error().message);
  }
  // Written through a temporary file, so a crash never leaves half a preference behind.
  if (auto written = base::write_file_atomic(path, *text, 0644); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

std::optional<std::filesystem::path> quickchat_shortcut_disabled_marker(const ConfigDir& config_dir) {
  if (!config_dir) {
    line(fmt::format("Could not resolve Quick Chat shortcut preference path: {}", config_dir.error()));
    return std::nullopt;
  }
  return *config_dir / kDisabledMarkerFile;
}

// An error while checking is logged and answers false, which the caller reads as the shortcut
// being enabled.
bool quickchat_shortcut_marker_exists(const std::filesystem::path& path) {
  std::error_code error;
  bool exists = std::filesystem::exists(path, error);
  if (error) {
    line(fmt::format("Could not read Quick Chat shortcut preference: {}", base::os_error_text(error)));
    return false;
  }
  return exists;
}

// Reports supported as true without asking the state; quickchat_set_shortcut calls it only after
// its own support check has passed.
std::expected<ordered_json, std::string> shortcut_status(const QuickChatState& state) {
  auto active = state.active_shortcut();
  if (!active) return std::unexpected(std::move(active.error()));
  return status_json(true, active->registered, active->accelerator);
}

std::expected<ordered_json, std::string> quickchat_shortcut(const QuickChatState& state, const Caller& caller) {
  if (auto checked = require_quickchat_webview(caller); !checked) return std::unexpected(checked.error());
  auto active = state.active_shortcut();
  if (!active) return std::unexpected(std::string(kShortcutUnavailable));
  return status_json(state.shortcut_supported(), active->registered, active->accelerator);
}

std::expected<ordered_json, std::string> quickchat_set_shortcut(const Caller& caller, const ShortcutHost& host,
                                                                const QuickChatState& state,
                                                                std::optional<std::string> accelerator) {
  if (auto checked = require_quickchat_webview(caller); !checked) return std::unexpected(checked.error());
  if (!state.shortcut_supported()) {
    auto active = state.active_shortcut();
    if (!active) return std::unexpected(std::string(kShortcutUnavailable));
    return status_json(false, active->registered, active->accelerator);
  }
  std::optional<std::string> requested = non_empty(accelerator ? std::optional<std::string_view>(*accelerator)
                                                               : std::nullopt);
  // Absent or blank input selects the default, but requested stays empty so that the save step
  // removes the file instead of writing the default into it.
  std::string next_text = requested.value_or(std::string(kDefaultAccelerator));
  auto active = state.active_shortcut();
  if (!active) return std::unexpected(std::string(kShortcutUnavailable));
  const Hotkey current = active->hotkey;
  const std::string current_text = active->accelerator;
  auto validated = validate_quickchat_shortcut(next_text, current);
  if (!validated) return std::unexpected(std::move(validated.error()));
  const Hotkey next = *validated;
  if (!host.config_dir) {
    return std::unexpected(fmt::format("Could not resolve Quick Chat preference path: {}", host.config_dir.error()));
  }
  const std::filesystem::path preference = *host.config_dir / kPreferenceFile;
  auto& plugin = *host.plugin;
  // Asks the plugin rather than trusting the state's registered flag, because the release and
  // rollback steps below depend on what is really held.
  const bool current_registered = plugin.is_registered(current);
  bool enabled = true;
  if (auto marker = quickchat_shortcut_disabled_marker(host.config_dir)) {
    enabled = !quickchat_shortcut_marker_exists(*marker);
  }
  const bool same = next == current;
  // Registering is skipped only when the same hotkey is already held; the same hotkey while
  // unregistered is registered again.
  if (!(same && current_registered)) {
    if (auto registered = plugin.register_hotkey(next); !registered) {
      return std::unexpected(
          fmt::format("Could not register shortcut \"{}\": {}", next_text, registered.error().message));
    }
  }
  // The old hotkey is released only after the new one is held, so a failed registration leaves the
  // old one working. If the release fails, the new one is given back.
  if (!same && current_registered) {
    if (auto released = plugin.unregister_hotkey(current); !released) {
      (void)plugin.unregister_hotkey(next);
      return std::unexpected(
          fmt::format("Could not replace shortcut \"{}\": {}", current_text, released.error().message));
    }
  }
  if (!enabled) {
    // The registration above only proved the shortcut can be taken.
    if (auto released = plugin.unregister_hotkey(next); !released) {
      if (!same && current_registered) (void)plugin.register_hotkey(current);
      return std::unexpected(
          fmt::format("Could not finish validating shortcut \"{}\": {}", next_text, released.error().message));
    }
  }
  std::optional<std::string_view> stored;
  // A view into requested, which must stay alive and unchanged until the save has returned.
  if (requested) stored = *requested;
  if (auto saved = persist_shortcut_preference(preference, stored); !saved) {
    // Rollback checks what is held first, since a disabled shortcut was already released above.
    // When next equals current, this line drops it and the following one takes it back. Failures
    // here are ignored and the save error is what the caller sees.
    if (plugin.is_registered(next)) (void)plugin.unregister_hotkey(next);
    if (current_registered && !plugin.is_registered(current)) (void)plugin.register_hotkey(current);
    return std::unexpected(fmt::format("Could not save the Quick Chat shortcut: {}", saved.error()));
  }
  const bool registered = enabled && plugin.is_registered(next);
  // Reached only once the preference is saved. With the marker present, the new accelerator is
  // published with registered false, and the tray is unchecked to match.
  state.set_active_shortcut(next_text, next, registered);
  if (host.set_tray_checked) host.set_tray_checked(registered);
  return shortcut_status(state);
}

}  // namespace quickchat

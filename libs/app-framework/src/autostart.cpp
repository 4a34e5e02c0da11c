/*
 * Turns starting at login on and off through one desktop entry in the autostart folder. The file
 * is the only record of the setting: each call works out its path anew and goes to the disk, so
 * changes made outside the program are seen. Enabling writes a whole new entry, which also clears
 * an earlier `Hidden=true`; disabling deletes it.
 */
#include "app_framework/autostart.hpp"


#include <base/files.hpp>

namespace app_framework {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whether the main group of a desktop entry says `Hidden=true`.
bool entry_hidden(std::string_view text) {
  bool main_group = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a newline consumes all that is left; npos + 1 would wrap to 0 and the
    // loop would never end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches this off again, so a `Hidden=true` under a later group
      // does not count.
      main_group = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!main_group || eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == "Hidden" && trim(line.substr(eq + 1)) == "true") return true;
  }
  return false;
}

}  // namespace

DesktopAutostart::DesktopAutostart(std::string display_name, const Paths& paths, EnvLookup env,
                                   std::filesystem::path self_exe, std::string file_name)
    : display_name_(std::move(display_name)),
      paths_(paths),
      env_(std::move(env)),
      self_exe_(std::move(self_exe)),
      file_name_(std::move(file_name)) {}

PlatformResult<std::filesystem::path> DesktopAutostart::entry_path() const {
  auto config = paths_.config_dir();
  if (!config) return std::unexpected(PlatformError{config.error().message});
  // The application's folder sits directly in the configuration base.
  return config->parent_path() / "autostart" / file_name_;
}

std::string DesktopAutostart::entry_text(std::string_view display_name, const std::filesystem::path& program) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + desktop_string(display_name) + "\n";
  text += "Exec=" + exec_line(program) + "\n";
  text += "StartupNotify=false\nTerminal=false\n";
  return text;
}

PlatformResult<bool> DesktopAutostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = base::read_file_at_most(*path, 1 << 20);
  if (!text) {
    // No entry simply means off; other read errors are passed on, so an unreadable entry is not
    // mistaken for a disabled one.
    if (text.error().not_found()) return false;
    return std::unexpected(PlatformError{text.error().describe()});
  }
  return !entry_hidden(*text);
}

PlatformResult<void> DesktopAutostart::enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto program = launch_executable(env_, self_exe_);
  if (!program) return std::unexpected(program.error());
  // The autostart folder may not exist yet, and the write below needs it.
  if (auto made = base::create_dir_all(path->parent_path()); !made) {
    return std::unexpected(PlatformError{made.error().describe()});
  }
  if (auto written = base::write_file_atomic(*path, entry_text(display_name_, *program), 0644); !written) {
    return std::unexpected(PlatformError{written.error().describe()});
  }
  return {};
}

PlatformResult<void> DesktopAutostart::disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  std::filesystem::remove(*path, error);
  // An entry already gone counts as success, so disabling twice is harmless.
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(PlatformError{base::os_error_text(error) + ": " + path->string()});
  }
  return {};
}

}  // namespace app_framework

// Errors of the platform features (single instance, deep links, launch at login, tray, menus, dialogs,
// notifications, opener, shortcut, relaunch), and the desktop-entry files that deep links and launch at login
// write.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app_framework/paths.hpp"

namespace app_framework {

// A failed platform operation, as one readable text.
struct PlatformError {
  std::string message;
};
template <typename T>
using PlatformResult = std::expected<T, PlatformError>;

// The program a desktop entry (and a relaunch) starts: $APPIMAGE when set and not empty, else the real path of
// the running executable (`self_exe` resolved through its links).
PlatformResult<std::filesystem::path> launch_executable(const EnvLookup& env,
                                                        const std::filesystem::path& self_exe = "/proc/self/exe");

// One argument of an Exec line, before string escaping: double-quoted when it holds a character the Exec rules
// reserve, with '"', '`', '$' and '\' escaped inside the quotes; '%' doubled, so it is never a field code.
std::string exec_argument(std::string_view argument);

// A string value of a desktop entry: '\' as "\\", and newline, tab and carriage return as "\n", "\t", "\r",
// so a value can never start another key.
std::string desktop_string(std::string_view value);

// The Exec value for `program` followed by `trailing` (e.g. "%u"), already string-escaped.
std::string exec_line(const std::filesystem::path& program, std::string_view trailing = {});

}  // namespace app_framework

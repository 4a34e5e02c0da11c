/*
 * Decides which executable a desktop entry should start and writes the Exec value for it. Two
 * layers of escaping apply in a fixed order: quoting of the single argument first, then string
 * escaping over the whole line, because a reader undoes them in reverse.
 */
#include "app_framework/desktop_entry.hpp"

#include <system_error>

#include <base/files.hpp>

namespace app_framework {

PlatformResult<std::filesystem::path> launch_executable(const EnvLookup& env, const std::filesystem::path& self_exe) {
  // Inside an AppImage the running binary sits on a mount that goes away at exit, so the image's
  // own path is used.
  if (auto appimage = env("APPIMAGE"); appimage && !appimage->empty()) return std::filesystem::path(*appimage);
  std::error_code error;
  auto real = std::filesystem::canonical(self_exe, error);
  if (error) {
    return std::unexpected(
        PlatformError{"could not resolve the running executable: " + base::os_error_text(error)});
  }
  return real;
}

std::string exec_argument(std::string_view argument) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = argument.empty() || argument.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    // A bare percent sign would start a field code such as %u.
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

std::string desktop_string(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string exec_line(const std::filesystem::path& program, std::string_view trailing) {
  std::string line = exec_argument(program.string());
  if (!trailing.empty()) {
    line += ' ';
    line += trailing;
  }
  // For example, /a$b becomes "/a\$b" after quoting and "/a\\$b" here.
  return desktop_string(line);
}

}  // namespace app_framework

/*
 * Picks out of a process's arguments the URLs whose scheme the application handles, packs URL
 * lists as JSON, and makes the application the desktop's handler for its schemes. Registration
 * writes a .desktop entry and then points each scheme at that entry by file name through xdg-mime,
 * so the entry has to be on disk before those commands run. Quoting and escaping of the entry's
 * values are left to exec_line and desktop_string.
 */
#include "app_framework/deep_links.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include <base/files.hpp>
#include <base/url.hpp>

namespace app_framework {

std::vector<std::string> scheme_urls(const std::vector<std::string>& arguments,
                                     const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  // Starts at 1 because argument 0 is the program. Arguments that do not parse as URLs, or have
  // another scheme, are skipped without an error.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    auto url = base::Url::parse(arguments[i]);
    if (!url) continue;
    if (std::find(schemes.begin(), schemes.end(), url->scheme()) == schemes.end()) continue;
    urls.push_back(url->href());
  }
  return urls;
}

std::string open_url_payload(const std::vector<std::string>& urls) {
  // An empty list gives "[]", so the payload is an array in every case.
  return nlohmann::json(urls).dump();
}

std::string handler_entry_name(std::string_view app_id) {
  return std::string(app_id) + "-handler.desktop";
}

std::string handler_entry_text(std::string_view display_name, const std::filesystem::path& program,
                               const std::vector<std::string>& schemes) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + desktop_string(display_name) + "\n";
  text += "Exec=" + exec_line(program, "%u") + "\n";
  text += "Terminal=false\nNoDisplay=true\nMimeType=";
  // Each scheme ends with its own semicolon: schemes a and b give
  // "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& scheme : schemes) text += "x-scheme-handler/" + desktop_string(scheme) + ";";
  text += "\n";
  return text;
}

PlatformResult<void> register_scheme_handler(std::string_view display_name, const Paths& paths, const EnvLookup& env,
                                             const std::vector<std::string>& schemes, const RunProgram& run,
                                             const std::filesystem::path& self_exe) {
  auto data = paths.data_dir();
  if (!data) return std::unexpected(PlatformError{data.error().message});
  auto program = launch_executable(env, self_exe);
  if (!program) return std::unexpected(program.error());
  // The application's data folder sits directly in the data base, next to "applications".
  std::filesystem::path folder = data->parent_path() / "applications";
  std::string name = handler_entry_name(paths.app_id());
  if (auto made = base::create_dir_all(folder); !made) return std::unexpected(PlatformError{made.error().describe()});
  if (auto written = base::write_file_atomic(folder / name, handler_entry_text(display_name, *program, schemes), 0644);
      !written) {
    return std::unexpected(PlatformError{written.error().describe()});
  }
  // Stops at the first failure; the entry and the schemes already set stay in place.
  for (const auto& scheme : schemes) {
    auto status = run({"xdg-mime", "default", name, "x-scheme-handler/" + scheme});
    if (!status) return std::unexpected(status.error());
    if (*status != 0) {
      return std::unexpected(PlatformError{"xdg-mime default failed with exit status " + std::to_string(*status)});
    }
  }
  // Optional: desktops that read the cache see the new entry sooner; without the program nothing is lost.
  if (auto status = run({"update-desktop-database", folder.string()}); status && *status != 0) {
    return std::unexpected(
        PlatformError{"update-desktop-database failed with exit status " + std::to_string(*status)});
  }
  return {};
}

}  // namespace app_framework

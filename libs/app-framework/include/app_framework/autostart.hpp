// Launch at login: a desktop entry in the user's autostart folder starts the program when the session begins.
#pragma once

#include <filesystem>
#include <string>

#include "app_framework/desktop_entry.hpp"
#include "app_framework/paths.hpp"

namespace app_framework {

// The port controller code uses. Any thread; every call blocks briefly on the file system.
class Autostart {
 public:
  virtual ~Autostart() = default;
  // Whether the entry exists and is not marked `Hidden=true`.
  virtual PlatformResult<bool> is_enabled() const = 0;
  // Writes the entry (atomically), starting the same program as the deep-link entry, with no extra arguments.
  virtual PlatformResult<void> enable() = 0;
  // Deletes the entry; a missing one counts as done.
  virtual PlatformResult<void> disable() = 0;
};

// `$XDG_CONFIG_HOME/autostart/<file_name>` (or ~/.config/autostart).
class DesktopAutostart final : public Autostart {
 public:
  DesktopAutostart(std::string display_name, const Paths& paths, EnvLookup env = process_env(),
                   std::filesystem::path self_exe = "/proc/self/exe",
                   std::string file_name = "ormel-desktop.desktop");

  PlatformResult<bool> is_enabled() const override;
  PlatformResult<void> enable() override;
  PlatformResult<void> disable() override;

  // Where the entry lives.
  PlatformResult<std::filesystem::path> entry_path() const;
  // The entry's text for this program.
  static std::string entry_text(std::string_view display_name, const std::filesystem::path& program);

 private:
  std::string display_name_;
  Paths paths_;
  EnvLookup env_;
  std::filesystem::path self_exe_;
  std::string file_name_;
};

}  // namespace app_framework

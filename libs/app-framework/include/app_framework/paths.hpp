// The application's folders, named after its identifier under the XDG base folders.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app_framework {

struct PathError {
  std::string message;
};

// Reads one environment variable; absent when unset. Injected so tests can use a made-up environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvLookup process_env();
// The user's home folder from the password database, used when HOME is unusable; injected for tests.
using HomeLookup = std::function<std::optional<std::string>()>;
HomeLookup passwd_home();

class Paths {
 public:
  // `exe` is the running program's path (for the resource folder); empty means /proc/self/exe.
  Paths(std::string app_id, EnvLookup env = process_env(), std::filesystem::path exe = {},
        HomeLookup fallback_home = passwd_home());

  const std::string& app_id() const noexcept { return app_id_; }
  // $XDG_CONFIG_HOME/<id>, else ~/.config/<id>. Only absolute XDG values count. Not created here.
  std::expected<std::filesystem::path, PathError> config_dir() const;
  // $XDG_DATA_HOME/<id>, else ~/.local/share/<id>. Not created here.
  std::expected<std::filesystem::path, PathError> data_dir() const;
  // <folder of the executable>/../lib/ormel-desktop
  std::expected<std::filesystem::path, PathError> resource_dir() const;
  // $XDG_RUNTIME_DIR/<id>, created with mode 0700 when missing. Blocking (creates a folder).
  std::expected<std::filesystem::path, PathError> runtime_dir() const;
  // The home folder: $HOME when absolute, else the password database.
  std::expected<std::filesystem::path, PathError> home_dir() const;

 private:
  std::expected<std::filesystem::path, PathError> xdg_dir(std::string_view variable,
                                                          std::string_view fallback) const;
  std::string app_id_;
  EnvLookup env_;
  std::filesystem::path exe_;
  HomeLookup fallback_home_;
};

}  // namespace app_framework

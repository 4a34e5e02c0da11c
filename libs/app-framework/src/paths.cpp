/*
 * Works out the app's per-user folders and its resource folder. The environment and the fallback
 * home come in as functions, so the path rules do not depend on where the values come from. Config
 * and data folders share xdg_dir, which falls back to the home folder. Only runtime_dir creates
 * its folder; the others just return a path.
 */
#include "app_framework/paths.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <base/files.hpp>

namespace app_framework {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

HomeLookup passwd_home() {
  return []() -> std::optional<std::string> {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    // A missing user entry is reported as success with found left null, so both are tested. The
    // strings of entry lie in buffer, which is why pw_dir is copied before returning.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
      return std::nullopt;
    }
    return std::string(found->pw_dir);
  };
}

Paths::Paths(std::string app_id, EnvLookup env, std::filesystem::path exe, HomeLookup fallback_home)
    : app_id_(std::move(app_id)), env_(std::move(env)), exe_(std::move(exe)), fallback_home_(std::move(fallback_home)) {}

std::expected<std::filesystem::path, PathError> Paths::home_dir() const {
  // An unset, empty or relative HOME falls through to the second lookup.
  if (auto home = env_("HOME"); home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home);
  }
  if (fallback_home_) {
    if (auto home = fallback_home_(); home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
      return std::filesystem::path(*home);
    }
  }
  return std::unexpected(PathError{"could not determine the home folder"});
}

std::expected<std::filesystem::path, PathError> Paths::xdg_dir(std::string_view variable,
                                                               std::string_view fallback) const {
  // Relative XDG values are invalid by the base-directory rules and are ignored.
  if (auto value = env_(variable); value && std::filesystem::path(*value).is_absolute()) {
    return std::filesystem::path(*value) / app_id_;
  }
  // With app id "app" and home "/home/u", an unset XDG_CONFIG_HOME gives "/home/u/.config/app",
  // while "/cfg" gives "/cfg/app". An empty value is not absolute and lands here too.
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback / app_id_;
}

std::expected<std::filesystem::path, PathError> Paths::config_dir() const {
  return xdg_dir("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, PathError> Paths::data_dir() const {
  return xdg_dir("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, PathError> Paths::resource_dir() const {
  std::error_code ec;
  std::filesystem::path exe = exe_.empty() ? std::filesystem::read_symlink("/proc/self/exe", ec) : exe_;
  if (ec || exe.empty()) return std::unexpected(PathError{"could not determine the program's path"});
  // "/usr/bin/app" leads to "/usr/lib/ormel-desktop". The ".." is folded as text without touching
  // the disk, so the result need not exist.
  return (exe.parent_path() / ".." / "lib" / "ormel-desktop").lexically_normal();
}

std::expected<std::filesystem::path, PathError> Paths::runtime_dir() const {
  auto value = env_("XDG_RUNTIME_DIR");
  // There is no fallback to the home folder here: an unset or relative value is an error.
  if (!value || !std::filesystem::path(*value).is_absolute()) {
    return std::unexpected(PathError{"XDG_RUNTIME_DIR is not set"});
  }
  auto dir = std::filesystem::path(*value) / app_id_;
  if (auto made = base::create_private_dir(dir); !made) {
    return std::unexpected(PathError{made.error().describe()});
  }
  return dir;
}

}  // namespace app_framework

// Opening URLs and files with the desktop's default handler.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "app_framework/desktop_entry.hpp"

namespace app_framework {

// Any thread. Blocks while the handler is looked up and started, not until it ends.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual PlatformResult<void> open_url(std::string_view url) = 0;
  virtual PlatformResult<void> open_path(const std::filesystem::path& path) = 0;
};

std::shared_ptr<Opener> make_system_opener();

}  // namespace app_framework

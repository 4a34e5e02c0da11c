/*
 * Opens URLs and file paths with the desktop's default application through GIO; a path is turned
 * into a file URI first and then takes the URL route, so both report failures alike.
 */
#include <gio/gio.h>

#include <string>

#include "app_framework/opener.hpp"

namespace app_framework {

namespace {

class SystemOpener final : public Opener {
 public:
  PlatformResult<void> open_url(std::string_view url) override {
    std::string text(url);
    // c_str() ends at the first NUL, so without this check only the part before it would be
    // launched.
    if (text.find('\0') != std::string::npos) return std::unexpected(PlatformError{"the URL holds a NUL byte"});
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
      PlatformError failure{error->message};
      g_error_free(error);
      return std::unexpected(failure);
    }
    return {};
  }

  PlatformResult<void> open_path(const std::filesystem::path& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    auto opened = open_url(uri);
    g_free(uri);
    return opened;
  }
};

}  // namespace

std::shared_ptr<Opener> make_system_opener() { return std::make_shared<SystemOpener>(); }

}  // namespace app_framework

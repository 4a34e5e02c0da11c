// Desktop notifications through the session's freedesktop notification service (org.freedesktop.Notifications).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app_framework/desktop_entry.hpp"

namespace app_framework {

struct Notification {
  std::string title;  // plain text
  std::string body;   // plain text; escaped when the service reads markup in bodies
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows the notification and answers the service's id for it. Blocking (a bus round trip or two): call it on
  // the blocking pool.
  virtual PlatformResult<std::uint32_t> show(const Notification& notification) = 0;
};

// Text for a markup reader: '&', '<', '>', '\'' and '"' as entities.
std::string escape_markup(std::string_view text);

// Sends `app_name` with every notification, no icon, no actions, no hints and the server's default time-out.
std::shared_ptr<Notifier> make_dbus_notifier(std::string app_name);

}  // namespace app_framework

// The text of a GLib error as the session pieces report it; the error is freed.
#pragma once

#include <glib.h>

#include <string>

namespace session_dbus {

inline std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown D-Bus error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace session_dbus

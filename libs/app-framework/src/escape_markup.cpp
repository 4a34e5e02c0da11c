/*
 * Replaces the five characters special to markup in a single pass, so the ampersands it writes are
 * not escaped a second time.
 */
#include "app_framework/notifications.hpp"

namespace app_framework {

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace app_framework

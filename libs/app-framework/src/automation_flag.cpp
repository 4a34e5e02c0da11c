/*
 * Reports automation only when the flag stands among the arguments after the program name and
 * WEBKIT_INSPECTOR_SERVER is set and not empty.
 */
#include "app_framework/automation.hpp"

#include <algorithm>

namespace app_framework {

bool automation_requested(const std::vector<std::string>& arguments, const EnvLookup& env) {
  if (arguments.size() < 2) return false;
  if (std::find(arguments.begin() + 1, arguments.end(), automation_flag) == arguments.end()) return false;
  auto server = env("WEBKIT_INSPECTOR_SERVER");
  return server && !server->empty();
}

}  // namespace app_framework

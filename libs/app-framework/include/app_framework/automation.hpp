// WebDriver automation mode: a driver (WebKitWebDriver) starts the program with "--automation" and sets
// WEBKIT_INSPECTOR_SERVER; only then is the program automated.
#pragma once

#include <string>
#include <vector>

#include "app_framework/paths.hpp"

namespace app_framework {

inline constexpr const char* automation_flag = "--automation";

// Whether this start is automated: `--automation` among the arguments (after the program name) and a non-empty
// WEBKIT_INSPECTOR_SERVER. Single-instance forwarding is skipped then (SingleInstanceConfig::unique = false).
bool automation_requested(const std::vector<std::string>& arguments, const EnvLookup& env);

struct AutomationInfo {
  std::string name = "ormel-desktop";  // the browser name the driver sees
  unsigned major = 0;
  unsigned minor = 1;
  unsigned micro = 0;
  std::string main_view = "main";  // the view handed to the driver's new session
};

}  // namespace app_framework

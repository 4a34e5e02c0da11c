// Automation of the local-page context. Main thread; adapters only (pulls in WebKit).
#pragma once

#include <webkit2/webkit2.h>

#include "app_framework/app.hpp"
#include "app_framework/automation.hpp"

namespace app_framework {

// Allows automation on `context` (WebKit automates one context: the local-page one) and serves the driver's
// session: application info on `automation-started`, the main page view for `create-web-view` (it must have been
// created with "is-controlled-by-automation"), and `exit(0)` when the session ends.
void allow_automation(App& app, WebKitWebContext* context, AutomationInfo info);

// The driver closing `view` (a window's page view) destroys its window.
void close_window_with_view(WebKitWebView* view);

}  // namespace app_framework

// The checks that decide whether a dashboard page may be acted for: the request must come from the window's current
// document, on that document's origin and below its base path, and, where a load id is involved, from the current
// load. They read the router and change nothing. The `GatewayWindows` members (`authorize`, `ready_document`,
// `authorized_source`) are declared with the router and defined beside these.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <app_framework/webviews.hpp>
#include <base/url.hpp>

#include "gateways/documents.hpp"
#include "gateways/routing.hpp"

namespace gateway_windows {

// The address the view shows now, from the framework's cache (any thread may read it; GTK only on the main one).
std::optional<base::Url> current_address(const app_framework::WebViewRegistry& webviews, std::string_view label);

// Whether a dashboard page's connect-auth request may be answered: only the current load of a native-auth Primary
// Gateway document prepared under the current primary route, asking from within its scope. Runs inside the
// caller's router lock.
std::expected<void, std::string> authorize_control_auth(const Routing& routing, const DocumentAuthority& authority,
                                                        const base::Url& url);

// Whether the window and the page that raised an intent still show what they showed when it was raised.
bool source_current(const app_framework::WebViewRegistry& webviews, GatewayWindows& windows, const Intent& intent);

// Proof that a request to make a saved gateway the Primary Gateway still applies.
struct PromotionGuard {
    Intent intent;
    std::string id;
    std::string revision;

    // The saved gateway is unchanged, the intent current and the asking page still there. Reads the registry
    // before taking the router lock and the web views after releasing it.
    [[nodiscard]] bool current(GatewayWindows& windows, const app_framework::WebViewRegistry& webviews) const;
};

}  // namespace gateway_windows

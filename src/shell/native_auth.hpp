// The page script a saved or remote gateway's dashboard document gets so that the page can authenticate with the
// connection's own token or password.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <base/url.hpp>

#include "remote_gateway.hpp"

namespace desktop {

inline constexpr std::string_view pinned_certificate_refusal =
    "The desktop dashboard cannot securely verify a pinned Gateway TLS certificate. Connect using Remote over SSH "
    "instead.";

// Defines `__TARNWICK_NATIVE_CONTROL_AUTH__` in the dashboard's top-level document (its origin, at its base path or
// below) with the gateway address and the request's token and password. A direct gateway with a pinned certificate
// is refused: the web view cannot pin, so the page would reach a gateway the desktop never verified.
std::expected<std::string, std::string> native_auth_initialization_script(
    const base::Url& dashboard, std::string_view gateway_url, const remote_gateway::RemoteGatewayRequest& request);

}  // namespace desktop

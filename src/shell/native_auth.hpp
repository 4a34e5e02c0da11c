// The page script a saved or remote gateway's dashboard document gets so that the page can authenticate against its
// gateway.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <base/url.hpp>

#include "remote/remote_gateway.hpp"

namespace desktop {

inline constexpr std::string_view pinned_certificate_refusal =
    "The desktop dashboard cannot securely verify a pinned Gateway TLS certificate. Connect using Remote over SSH "
    "instead.";

// With `native_signing` (the desktop's own remote connection), the operator connection's dashboard script without
// any credential: the page asks the desktop to sign its connect, and never holds the token or password itself.
// Without it (a saved gateway's own window), defines `__TARNWICK_NATIVE_CONTROL_AUTH__` in the dashboard's top-level
// document (its origin, at its base path or below) with the gateway address and the request's token and password.
// Either way a direct gateway with a pinned certificate is refused: the web view cannot pin, so the page would reach
// a gateway the desktop never verified.
std::expected<std::string, std::string> native_auth_initialization_script(
    const base::Url& dashboard, std::string_view gateway_url, const remote_gateway::RemoteGatewayRequest& request,
    bool native_signing);

}  // namespace desktop

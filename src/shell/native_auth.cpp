/*
 * Writes a dashboard page script as text, after first refusing a direct connection with a pinned
 * fingerprint. One branch hands over to the operator connection's script with an empty object; the
 * other assembles a self-invoking function around JSON-dumped values.
 */
#include "shell/native_auth.hpp"

#include <app_framework/capabilities.hpp>
#include <nlohmann/json.hpp>

#include "connection/gateway_control_auth.hpp"

namespace desktop {

std::expected<std::string, std::string> native_auth_initialization_script(
    const base::Url& dashboard, std::string_view gateway_url, const remote_gateway::RemoteGatewayRequest& request,
    bool native_signing) {
  if (request.transport == "direct" && request.tls_fingerprint) {
    return std::unexpected(std::string(pinned_certificate_refusal));
  }
  if (native_signing) {
    return gateway_control_auth::initialization_script_with_legacy_auth(dashboard, gateway_url,
                                                                        nlohmann::json::object());
  }
  // A base of "/app/" becomes "/app", so the script's path test accepts "/app" and "/app/x" but
  // not "/apple". A bare "/" strips to nothing and is put back, which turns the path test off.
  std::string base(dashboard.pathname());
  while (base.ends_with('/')) base.pop_back();
  if (base.empty()) base = "/";
  nlohmann::json value = nlohmann::json::object();
  value["gatewayUrl"] = gateway_url;
  // A missing password or token is written as null, so the page finds the key either way.
  value["password"] = request.password ? nlohmann::json(*request.password) : nlohmann::json(nullptr);
  value["token"] = request.token ? nlohmann::json(*request.token) : nlohmann::json(nullptr);
  // Top frame only: a frame of the same origin has no business holding the gateway's credential.
  return "(() => { try { if (window !== window.top || location.origin !== " +
         nlohmann::json(app_framework::web_origin(dashboard)).dump() + ") return; const base = " +
         nlohmann::json(base).dump() +
         "; if (base !== \"/\" && location.pathname !== base && !location.pathname.startsWith(base + \"/\")) return; "
         "Object.defineProperty(window, \"__TARNWICK_NATIVE_CONTROL_AUTH__\", {value: " +
         value.dump() + ", configurable: true}); } catch (_) {} })();";
}

}  // namespace desktop

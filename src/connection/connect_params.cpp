/*
 * Builds the params with which the operator connection introduces itself to the gateway. The
 * client block, capabilities, scopes and credential are collected first, and the device proof is
 * signed last over the same scopes, credential, nonce and time.
 */
#include "connection/connect_params.hpp"

#include <array>
#include <utility>

namespace gateway_ws {

std::span<const std::string> operator_scopes() {
  static const std::array<std::string, 5> scopes{"operator.admin", "operator.read", "operator.write",
                                                 "operator.approvals", "operator.pairing"};
  // The returned span points into the static array, so it stays valid after the call.
  return scopes;
}

nlohmann::json client_block() {
  nlohmann::json client = nlohmann::json::object();
  client["deviceFamily"] = kClientDeviceFamily;
  client["id"] = kClientId;
  client["mode"] = kClientMode;
  client["platform"] = kClientPlatform;
  client["version"] = kClientVersion;
  return client;
}

std::expected<nlohmann::json, std::string> connect_params(const GatewayDeviceIdentity& identity,
                                                          const GatewayAuth& auth, std::string_view nonce,
                                                          std::uint64_t ts, bool inline_widgets) {
  nlohmann::json params = nlohmann::json::object();
  params["minProtocol"] = kOperatorProtocol;
  params["maxProtocol"] = kOperatorProtocol;
  params["client"] = client_block();
  nlohmann::json caps = nlohmann::json::array({"agent-kind", "health-summary"});
  if (inline_widgets) caps.push_back("inline-widgets");
  params["caps"] = std::move(caps);
  params["commands"] = nlohmann::json::array();
  params["permissions"] = nlohmann::json::object();
  params["role"] = kOperatorRole;
  const auto scopes = operator_scopes();
  params["scopes"] = nlohmann::json(std::vector<std::string>(scopes.begin(), scopes.end()));
  // Without a credential the auth key is left out altogether.
  if (auto credential = auth.json()) params["auth"] = std::move(*credential);
  // The proof covers the scopes and the role sent above. Changing a list in one place only would
  // make the signature disagree with the request.
  auto device = identity.signed_device_with_scopes(auth, nonce, ts, scopes);
  if (!device) return std::unexpected(std::move(device.error()));
  params["device"] = std::move(*device);
  return params;
}

}  // namespace gateway_ws

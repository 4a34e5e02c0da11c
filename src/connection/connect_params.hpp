// The params of the operator's "connect" request: who the desktop is, what it may do, its credential and the
// device proof over the gateway's challenge.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "connection/device_identity.hpp"

namespace gateway_ws {

// The desktop's client version in the connect's client block, fixed at build time.
inline constexpr std::string_view kClientVersion = "0.1.0";
// The operator connection speaks protocol 4 only; there is no fallback to an older one.
inline constexpr std::uint32_t kOperatorProtocol = 4;

// "operator.admin", "operator.read", "operator.write", "operator.approvals", "operator.pairing", in that order:
// the order is part of the signed payload.
std::span<const std::string> operator_scopes();

// {deviceFamily, id, mode, platform, version}.
nlohmann::json client_block();

// The "connect" params, keys sorted. `inline_widgets` adds the "inline-widgets" capability. The only error is the
// device proof's.
std::expected<nlohmann::json, std::string> connect_params(const GatewayDeviceIdentity& identity,
                                                          const GatewayAuth& auth, std::string_view nonce,
                                                          std::uint64_t ts, bool inline_widgets);

}  // namespace gateway_ws

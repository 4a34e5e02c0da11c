// Records the shell passes between the page commands, the gateway operation queue and the gateway
// management code: the gateway state sent to pages, the remote gateway request, and the small enumerations
// that page commands name by text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway_service.hpp"
#include "remote_gateway.hpp"

namespace desktop {

// State of the local gateway service or of the remote connection, as pages see it; and the remote gateway
// connection as a page or a saved gateway describes it.
using GatewaySnapshot = gateway::GatewaySnapshot;
using RemoteGatewayRequest = remote_gateway::RemoteGatewayRequest;

// The secret-free saved remote settings.
struct RemoteSettings {
  std::string transport;
  std::optional<std::string> url;
  std::optional<std::string> ssh_target;
  std::optional<std::uint16_t> remote_port;

  // transport, url, sshTarget, remotePort (absent values as null).
  nlohmann::ordered_json to_json() const;
};

// Which release of the command-line program an installation fetches.
enum class InstallChannel { Stable, Beta, Dev };
inline constexpr std::array<std::string_view, 3> install_channel_names = {"stable", "beta", "dev"};

// A gateway service action.
enum class GatewayAction { Start, Stop, Restart };
inline constexpr std::array<std::string_view, 3> gateway_action_names = {"start", "stop", "restart"};

}  // namespace desktop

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

#include "remote/config_file.hpp"
#include "remote/remote_gateway.hpp"
#include "runtime/gateway_service.hpp"

namespace desktop {

// State of the local gateway service or of the remote connection, as pages see it; and the remote gateway
// connection as a page or a saved gateway describes it.
using GatewaySnapshot = gateway::GatewaySnapshot;
using RemoteGatewayRequest = remote_gateway::RemoteGatewayRequest;

// The secret-free saved remote settings (transport, url, sshTarget, remotePort; absent values as null).
using RemoteSettings = remote_gateway::RemoteSettings;

// Which release of the command-line program an installation fetches.
enum class InstallChannel { Stable, Beta, Dev };
inline constexpr std::array<std::string_view, 3> install_channel_names = {"stable", "beta", "dev"};

// A gateway service action.
enum class GatewayAction { Start, Stop, Restart };
inline constexpr std::array<std::string_view, 3> gateway_action_names = {"start", "stop", "restart"};

}  // namespace desktop

// The discovery page commands: `discover_gateways` answers the gateways seen on the local network, and
// `connect_discovered_gateway` opens one of them in a gateway window through the window router, like any other
// gateway: its dashboard gets the bridge and capabilities only once its document is registered and authorised.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <app_framework/app.hpp>
#include <base/async.hpp>

#include "remote/discovery.hpp"
#include "shell/commands.hpp"

namespace discovery {

// Looks the listed gateway up, records it with the router under its window id and shows it in the window that
// already shows it, else in a new gateway window. Any thread; the window work runs on the main thread.
base::Awaitable<std::expected<void, std::string>> connect_discovered_gateway(
    app_framework::App& app, std::shared_ptr<GatewayDiscovery> discovery, std::string host, std::uint16_t port,
    bool tls);

// Manages the discovery state (nothing is browsed before the first `discover_gateways`) and gives both commands
// their bodies. After the window router is managed.
void register_discovery(app_framework::App& app, desktop::commands::CommandSurface& surface);

}  // namespace discovery

/*
 * Connects to a gateway found by discovery and gives two page commands their bodies over one
 * shared discovery state. Connecting has a fixed order: look the gateway up, record it under a
 * label derived from its dashboard URL, then select the window with that label. The first step
 * that fails ends the sequence with its own sentence, and the command body turns the outcome into
 * the page's reply.
 */
#include "gateways/discovery_commands.hpp"

#include "gateways/gateway_windows.hpp"
#include "gateways/selection.hpp"

namespace discovery {

base::Awaitable<std::expected<void, std::string>> connect_discovered_gateway(
    app_framework::App& app, std::shared_ptr<GatewayDiscovery> discovery, std::string host, std::uint16_t port,
    bool tls) {
    // Two lookups, each under the table lock alone: the entry may go between them, and then the second one says so.
    auto dashboard = discovery->dashboard_url(host, port, tls);
    if (!dashboard) co_return std::unexpected(std::move(dashboard.error()));
    auto name = discovery->with_gateway(host, port, tls, [](const DiscoveredGateway& gateway) { return gateway.name; });
    if (!name) co_return std::unexpected(std::move(name.error()));
    std::string id = gateway_window_label(*dashboard);

    // The id is copied here because the selection needs it again. Recording is awaited first, so
    // that the selection asks for an id that has been recorded.
    auto recording = gateway_windows::open_discovered(app, id, std::move(*name), *dashboard);
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    auto selecting = gateway_windows::select_window(app, std::move(id), std::nullopt, gateway_windows::ShowOrOpen{});
    auto selected = co_await std::move(selecting);
    co_return selected;
}

void register_discovery(app_framework::App& app, desktop::commands::CommandSurface& surface) {
    // The app and both command bodies share ownership, so a connect looks in the same table that
    // discovery uses.
    auto discovery = std::make_shared<GatewayDiscovery>();
    app.manage(discovery);
    surface.set_body("discover_gateways", [discovery](desktop::commands::BoundCall bound) {
        desktop::commands::reply_with(bound.call, discovery->discover());
    });
    surface.set_body("connect_discovered_gateway", [&app, discovery](desktop::commands::BoundCall bound) {
        // Connecting has to wait for window work, so it runs as its own task. The call moves into
        // that task, which replies after the body has returned.
        app.runtime().spawn([&app, discovery, bound = std::move(bound)]() mutable -> base::Awaitable<void> {
            const auto* host = bound.args.get<std::string>("host");
            const auto* port = bound.args.get<std::uint64_t>("port");
            const auto* tls = bound.args.get<bool>("tls");
            // A missing argument becomes an empty host, port 0 or no TLS and goes on to the lookup
            // like any other value.
            auto connecting = connect_discovered_gateway(app, discovery, host != nullptr ? *host : std::string(),
                                                         static_cast<std::uint16_t>(port != nullptr ? *port : 0),
                                                         tls != nullptr && *tls);
            auto connected = co_await std::move(connecting);
            if (!connected) {
                desktop::commands::reply_with(bound.call, std::unexpected(std::move(connected.error())));
            } else {
                desktop::commands::reply_with(bound.call, nlohmann::ordered_json(nullptr));
            }
        });
    });
}

}  // namespace discovery

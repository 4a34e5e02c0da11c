// The desktop's operator connection as the window router's source of native dashboard authentication.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "connection/gateway_client.hpp"

#include "gateways/routing.hpp"

namespace gateway_windows {

class GatewayClientBootstrap final : public NativeControlBootstrap {
 public:
    explicit GatewayClientBootstrap(gateway_ws::GatewayClient client) : client_(std::move(client)) {}

    std::uint64_t generation() override;
    std::expected<void, std::string> with_bootstrap(std::uint64_t generation,
                                                    const Continuation& continuation) override;

 private:
    gateway_ws::GatewayClient client_;
};

// What the desktop manages so the router finds the connection: a handle sharing `client`'s state.
std::shared_ptr<NativeControlBootstrap> native_control_bootstrap(gateway_ws::GatewayClient client);

}  // namespace gateway_windows

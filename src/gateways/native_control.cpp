#include "gateways/native_control.hpp"

namespace gateway_windows {

std::uint64_t GatewayClientBootstrap::generation() { return client_.generation(); }

std::expected<void, std::string> GatewayClientBootstrap::with_bootstrap(std::uint64_t generation,
                                                                        const Continuation& continuation) {
    return client_.with_native_control_bootstrap(
        generation, [this, &continuation](const base::Url& dashboard, const std::string& script) {
            // Still under the configuration lock, which every state change takes: the state read here is the one
            // the script was built for.
            return continuation(dashboard, script,
                                client_.connection_state() == gateway_ws::ConnectionState::Up);
        });
}

std::shared_ptr<NativeControlBootstrap> native_control_bootstrap(gateway_ws::GatewayClient client) {
    return std::make_shared<GatewayClientBootstrap>(std::move(client));
}

}  // namespace gateway_windows

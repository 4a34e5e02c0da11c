/*
 * Pure translations from page input and navigation state to the values gateway operations work
 * with. Nothing here takes a lock, so a caller that reads the shared NavigationState must hold the
 * navigation lock during the call.
 */
#include "shell/connection_commands.hpp"

#include <utility>

#include "shell/desktop_state.hpp"

namespace desktop {

std::optional<GatewayOperation> bootstrap_operation(const BootstrapFlags& flags) {
  // The tests run in order of precedence: with remote_retry and explicit_local both set,
  // RetryRemote is chosen.
  if (flags.connection_settings) return std::nullopt;
  if (flags.remote_retry) return GatewayOperation(op::RetryRemote{});
  if (flags.explicit_local) return GatewayOperation(op::ConnectExplicitLocal{});
  return GatewayOperation(op::Connect{});
}

std::optional<std::string> connection_settings_detail(const NavigationState& navigation) {
  const GatewaySnapshot* chosen = nullptr;
  // A deferred snapshot wins even when it is not a remote error; the answer is then none, without
  // falling back to remote_snapshot.
  if (navigation.settings_return && navigation.settings_return->deferred_snapshot) {
    chosen = &*navigation.settings_return->deferred_snapshot;
  } else if (navigation.remote_snapshot) {
    chosen = &*navigation.remote_snapshot;
  }
  if (chosen == nullptr || !is_remote_error(*chosen)) return std::nullopt;
  return chosen->detail;
}

RemoteGatewayRequest page_remote_request(const commands::BoundArgs& args) {
  auto text = [&args](std::string_view key) -> std::optional<std::string> {
    const auto* value = args.get<std::string>(key);
    return value != nullptr ? std::optional<std::string>(*value) : std::nullopt;
  };
  RemoteGatewayRequest request;
  // A missing transport becomes empty text, while the other missing fields stay none and so remain
  // distinct from "".
  request.transport = text("transport").value_or("");
  request.url = text("url");
  request.ssh_target = text("sshTarget");
  request.token = text("token");
  request.password = text("password");
  if (const auto* port = args.get<std::uint64_t>("remotePort")) request.remote_port = static_cast<std::uint16_t>(*port);
  return request;
}

}  // namespace desktop

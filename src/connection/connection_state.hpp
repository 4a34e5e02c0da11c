// The operator connection's published state, the notice shown beside it, and the payloads that tell the Quick Chat
// page about the connection and about the canvas surface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gateway_client/tls.hpp>
#include <nlohmann/json.hpp>

namespace gateway_ws {

// Stored in one atomic byte, so the values are fixed.
enum class ConnectionState : std::uint8_t { Down = 0, Up, PairingRequired, CredentialRequired, TlsFailure };

// "down", "up", "pairing-required", "credential-required", "tls-failure".
std::string_view to_text(ConnectionState state);

// The text shown beside a state after a failed session, or none. `paused` is whether the driver now waits for the
// user instead of retrying by itself.
std::optional<std::string> connection_notice(ConnectionState state,
                                             const gateway_client::ConnectErrorDetails& details, bool paused);

// Payload of "quickchat:gateway-state".
struct GatewayStateEvent {
  ConnectionState state = ConnectionState::Down;
  std::uint64_t gateway_generation = 0;
  std::optional<std::string> notice;
  std::optional<std::string> canvas_surface_url;
  std::optional<std::string> accent;

  // Keys state, gatewayGeneration, notice, canvasSurfaceUrl, accent; the absent optional ones are left out.
  [[nodiscard]] nlohmann::ordered_json json() const;

  friend bool operator==(const GatewayStateEvent&, const GatewayStateEvent&) = default;
};

// The canvas surface address together with the generation it belongs to.
struct CanvasSurfaceState {
  std::uint64_t gateway_generation = 0;
  std::optional<std::string> canvas_surface_url;

  // Keys gatewayGeneration, canvasSurfaceUrl; an absent address is null, so the page always sees both keys.
  [[nodiscard]] nlohmann::ordered_json json() const;

  friend bool operator==(const CanvasSurfaceState&, const CanvasSurfaceState&) = default;
};

}  // namespace gateway_ws

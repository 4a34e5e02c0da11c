/*
 * Turns the connection's state into what the user and the page get to see: a state name, a notice
 * and two JSON payloads. A notice prefers the gateway's own hint and otherwise uses a built-in
 * sentence.
 */
#include "connection/connection_state.hpp"

#include <cstddef>

namespace gateway_ws {
namespace {

constexpr std::string_view kPairingDefault = "Approve this device in the dashboard (Nodes)";
constexpr std::string_view kCredentialDefault =
    "Gateway requires a credential — open the dashboard on the gateway host";
constexpr std::string_view kPausedDefault = "Gateway connection paused — reopen Quick Chat to retry";
constexpr std::size_t kDeviceSuffixLength = 8;

// Plain comparisons, since std::isalnum depends on the locale and is undefined for negative char
// values.
bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Enough of the device id for the user to find the device in the dashboard's list, without the separators that
// differ between how the gateway stores it and how the dashboard shows it.
std::string device_label(std::string_view device_id) {
  std::string label;
  for (char c : device_id) {
    // Counts kept characters, not characters read: ab-cd-12-34-56 gives abcd1234. A shorter id
    // gives a shorter label.
    if (label.size() == kDeviceSuffixLength) break;
    if (is_ascii_alphanumeric(c)) label.push_back(c);
  }
  return label;
}

std::string hint_or(const gateway_client::ConnectErrorDetails& details, std::string_view fallback) {
  return details.remediation_hint ? *details.remediation_hint : std::string(fallback);
}

}  // namespace

std::string_view to_text(ConnectionState state) {
  switch (state) {
    case ConnectionState::Down: return "down";
    case ConnectionState::Up: return "up";
    case ConnectionState::PairingRequired: return "pairing-required";
    case ConnectionState::CredentialRequired: return "credential-required";
    case ConnectionState::TlsFailure: return "tls-failure";
  }
  // Reached only by a byte that matches no enumerator; such a value reads as down.
  return "down";
}

std::optional<std::string> connection_notice(ConnectionState state,
                                             const gateway_client::ConnectErrorDetails& details, bool paused) {
  switch (state) {
    case ConnectionState::PairingRequired: {
      std::string notice = hint_or(details, kPairingDefault);
      if (details.device_id) {
        const std::string label = device_label(*details.device_id);
        // An id made up of separators alone gives an empty label, and then the device part is
        // dropped.
        if (!label.empty()) notice += " · Device " + label;
      }
      return notice;
    }
    case ConnectionState::CredentialRequired: return hint_or(details, kCredentialDefault);
    default:
      // A failure the driver retries by itself needs no words; a pause needs the user to act.
      if (!paused) return std::nullopt;
      // Down, Up and TlsFailure share this text. The two states above give their notice whether or
      // not the driver is paused.
      return hint_or(details, kPausedDefault);
  }
}

nlohmann::ordered_json GatewayStateEvent::json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["state"] = std::string(to_text(state));
  out["gatewayGeneration"] = gateway_generation;
  if (notice) out["notice"] = *notice;
  if (canvas_surface_url) out["canvasSurfaceUrl"] = *canvas_surface_url;
  if (accent) out["accent"] = *accent;
  return out;
}

nlohmann::ordered_json CanvasSurfaceState::json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["gatewayGeneration"] = gateway_generation;
  // Written in either case, unlike the optional keys of GatewayStateEvent.
  out["canvasSurfaceUrl"] = canvas_surface_url ? nlohmann::ordered_json(*canvas_surface_url) : nullptr;
  return out;
}

}  // namespace gateway_ws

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

namespace desktop {

// State of the local gateway service or of the remote connection, as pages see it.
struct GatewaySnapshot {
  std::string phase;
  bool installed = false;
  bool running = false;
  bool reachable = false;
  std::string status;
  std::optional<std::string> detail;
  std::optional<std::string> setup_error;
  // Not sent to pages: the program the gateway service currently runs on (the tray reads it).
  std::optional<std::string> runtime_executable;

  // phase, installed, running, reachable, status, detail (text or null), setupError only when present.
  nlohmann::ordered_json to_json() const;

  // A snapshot with these texts, nothing installed, running or reachable, and no setup error.
  static GatewaySnapshot unavailable(std::string phase, std::string status, std::optional<std::string> detail);

  friend bool operator==(const GatewaySnapshot&, const GatewaySnapshot&) = default;
};

// A remote gateway connection as a page or a saved gateway describes it; validated by the connect operation.
struct RemoteGatewayRequest {
  std::string transport;  // "direct" or "ssh"
  std::optional<std::string> url;
  std::optional<std::string> ssh_target;
  std::optional<std::string> token;
  std::optional<std::string> password;
  std::optional<std::uint16_t> remote_port;
  std::optional<std::string> tls_fingerprint;

  friend bool operator==(const RemoteGatewayRequest&, const RemoteGatewayRequest&) = default;
};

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

// Client configuration, the plain-text URL policy and the sorting of connect failures.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <base/url.hpp>

#include "gateway_client/error.hpp"

namespace gateway_client {
class TlsCertificatePolicy;
}

namespace gateway_client::session {

// Devices of the mesh VPN are named under this suffix; such names are as private as ".local" ones.
inline constexpr std::string_view kMeshVpnDnsSuffix = ".ts.net";

// The WebSocket opening-handshake request: GET of the gateway URL plus our extra headers. The WebSocket
// layer adds Host (from the URL unless set here), Connection, Upgrade, Sec-WebSocket-Version 13 and a
// fresh random Sec-WebSocket-Key when it sends the request.
class UpgradeRequest {
 public:
  explicit UpgradeRequest(base::Url url) : url_(std::move(url)) {}

  [[nodiscard]] const base::Url& url() const noexcept { return url_; }
  [[nodiscard]] const std::string& scheme() const noexcept { return url_.scheme(); }
  [[nodiscard]] bool is_tls() const noexcept { return url_.scheme() == "wss"; }
  // Host as written in the URL, IPv6 literals with their brackets; empty when the URL has none.
  [[nodiscard]] std::string host() const;
  // The URL's port, else 80 for ws and 443 for wss.
  [[nodiscard]] std::uint16_t port() const;
  // Host header value: host, plus ":port" when the URL names a port.
  [[nodiscard]] std::string host_header() const;
  // Request target: path and query.
  [[nodiscard]] std::string target() const;

  // Extra headers in insertion order, names lower-cased, one entry per name.
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& headers() const noexcept {
    return headers_;
  }
  [[nodiscard]] const std::string* header(std::string_view lower_name) const noexcept;

 private:
  friend struct GatewayClientConfig;
  base::Url url_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

using Sha256Pin = std::array<std::uint8_t, 32>;

// Every field is public; callers adjust them after `create`.
struct GatewayClientConfig {
  UpgradeRequest upgrade_request;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds challenge_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  std::size_t max_message_size = 64u << 20;
  std::size_t max_frame_size = 16u << 20;
  std::size_t event_retention_bytes = 64u << 20;
  std::size_t event_retention_events = 256;
  std::size_t command_queue_capacity = 64;
  std::shared_ptr<TlsCertificatePolicy> certificate_policy;
  std::optional<Sha256Pin> tls_fingerprint;

  // Validates the URL (`validate_gateway_url`) and builds the upgrade request with the defaults above.
  static std::expected<GatewayClientConfig, ClientError> create(std::string_view url);

  // Sets one upgrade header, replacing every earlier value of the name. On error the configuration is gone.
  std::expected<GatewayClientConfig, ClientError> header(std::string_view name, std::string_view value) &&;

 private:
  explicit GatewayClientConfig(UpgradeRequest request) : upgrade_request(std::move(request)) {}
};

// ws:// only to trusted local or private hosts; wss:// to anything.
std::expected<void, ClientError> validate_gateway_url(std::string_view url);

// Private, loopback, link-local and shared-space addresses that may be reached without TLS.
bool is_trusted_plaintext_address(std::uint32_t address) noexcept;  // host byte order
bool is_trusted_plaintext_address(const base::Ipv6Address& address) noexcept;

// A failure of the WebSocket connect step, as the I/O layer reports it.
struct TransportError {
  enum class Kind : std::uint8_t {
    Tls,          // the TLS layer failed (handshake, certificate, alert)
    InvalidData,  // the peer sent data the layer could not accept
    Other,        // refused, unreachable, resolution, bad upgrade status, protocol errors
  };
  Kind kind = Kind::Other;
  std::string message;
};

// Tls or Connect, each carrying the transport's own message.
ClientError classify_connect_error(TransportError error, bool uses_tls);

// Shared by the config and the pure tests: the texts the header check puts inside InvalidHeader.
inline constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";
inline constexpr std::string_view kPinMismatch = "Gateway TLS certificate fingerprint mismatch";

}  // namespace gateway_client::session

namespace gateway_client {
using session::GatewayClientConfig;
}

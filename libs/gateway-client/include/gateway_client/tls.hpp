// TLS trust (pin parsing, the pinned and capture verifiers, the certificate policy), the reading of
// connect-rejection details and the reconnect back-off rule.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "gateway_client/config.hpp"

namespace gateway_client {

using Der = std::vector<std::uint8_t>;

inline constexpr std::size_t kCapturedEvidenceLimit = 65536;
inline constexpr std::string_view kFingerprintFormatError = "Gateway TLS fingerprint must be 64 hexadecimal characters.";
inline constexpr std::string_view kChainExceedsLimit = "Gateway TLS certificate chain exceeds limit";
inline constexpr std::string_view kCertificateUnavailable = "Gateway TLS certificate unavailable";

// Parses a pin: 64 hexadecimal digits after trimming white space. No text gives no pin.
std::expected<std::optional<session::Sha256Pin>, std::string> tls_trust(std::optional<std::string_view> fingerprint);

// What the capture verifier saw during one handshake.
struct CapturedTlsCertificate {
  std::vector<Der> chain;  // end-entity first, then intermediates as sent
  Der ocsp_response;       // empty when none was stapled
};

// Shared between the verifier and the connect code for one attempt.
struct CaptureCell {
  std::mutex mutex;
  CapturedTlsCertificate value;

  // Takes the value out, leaving the cell empty.
  CapturedTlsCertificate take();
};

// What a certificate policy is shown.
struct TlsEvidence {
  std::string host;  // URL host, IPv6 brackets removed
  std::uint16_t port = 0;
  boost::asio::ip::address peer_address;
  std::uint16_t peer_port = 0;
  std::vector<Der> chain;
  Der ocsp_response;
};

// An embedder's decision on a gateway's certificate, made after the TLS handshake. Shared and usable from
// any thread; several connect attempts may call it at once.
class TlsCertificatePolicy {
 public:
  virtual ~TlsCertificatePolicy() = default;
  // Acceptance, or a refusal text that reaches the user inside "Gateway TLS connection failed: {}".
  virtual boost::asio::awaitable<std::expected<void, std::string>> evaluate(TlsEvidence evidence) = 0;
};

// The verifier's decisions, independent of the TLS library.
//
// Pinned: SHA-256 of the end-entity DER equals the pin (constant-time); nothing else is checked.
std::expected<void, std::string> verify_pinned(const session::Sha256Pin& pin, std::span<const std::uint8_t> end_entity);
// Capture: refuses more than 65,536 bytes in total, else replaces the cell's content and accepts.
std::expected<void, std::string> verify_capture(CaptureCell& cell, std::span<const std::uint8_t> end_entity,
                                                const std::vector<std::span<const std::uint8_t>>& intermediates,
                                                std::span<const std::uint8_t> ocsp_response);

// Normalised reading of a connect rejection's details.
struct ConnectErrorDetails {
  std::optional<std::string> code;              // "code", at most 80 characters
  std::optional<std::string> device_id;         // "deviceId", at most 128
  std::optional<std::string> remediation_hint;  // "remediationHint", at most 240
  std::optional<bool> retryable;                // "retryable", only a JSON boolean
  std::optional<bool> pause_reconnect;          // "pauseReconnect", only a JSON boolean

  static ConnectErrorDetails from_value(const std::optional<nlohmann::json>& details);
  static ConnectErrorDetails from_value(const nlohmann::json* details);

  friend bool operator==(const ConnectErrorDetails&, const ConnectErrorDetails&) = default;
};

// A JSON string with white-space runs collapsed to single spaces, cut to `limit` characters (Unicode
// scalar values); none for other values and for texts that end up empty.
std::optional<std::string> connect_detail_text(const nlohmann::json* value, std::size_t limit);

// 2^(attempt-1) seconds, at least 1 s, at most the cap's whole seconds.
std::chrono::seconds reconnect_backoff(std::uint32_t attempt, std::chrono::nanoseconds cap);

}  // namespace gateway_client

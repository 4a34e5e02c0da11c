// Signing a remote dashboard's own connect challenge with the desktop's operator credential and device identity.
//
// The dashboard page never holds the credential or the device key. The script injected into its document hands
// each challenge to the desktop through the "gateway_request" page command ("connectAuth"); the desktop answers
// with a signed connect answer built from what the gateway accepted for the operator connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <base/url.hpp>
#include <nlohmann/json.hpp>

#include "connection/device_identity.hpp"
#include "connection/hello.hpp"

namespace gateway_control_auth {

using gateway_ws::GatewayAuth;
using gateway_ws::GatewayDeviceIdentity;
using gateway_ws::GatewayDeviceIdentityStore;

inline constexpr std::string_view kInvalidChallenge = "Invalid native authentication challenge.";
inline constexpr std::string_view kNotAccepted =
    "The native Gateway has not accepted dashboard authentication. Reconnect the app.";
inline constexpr std::string_view kGrantChanged = "The native Gateway device grant changed. Reconnect the app.";

inline constexpr std::size_t kMaxChallengeId = 128;
inline constexpr std::size_t kMaxChallengeNonce = 512;
inline constexpr std::uint64_t kMaxSignedAt = 9007199254740991ULL;  // the largest integer a page's number holds

// The connect challenge a dashboard received from its gateway and forwards for signing.
struct Challenge {
  std::string id;
  std::string nonce;
  std::uint64_t signed_at = 0;

  // Exactly the keys "id", "nonce" and "signedAt", of the right types; anything else is
  // "Invalid native authentication challenge.".
  static std::expected<Challenge, std::string> from_json(const nlohmann::json& value);
  // The bounds: id 1..128 bytes, nonce not blank, at most 512 bytes and without "|" (the signed payload's
  // separator), signedAt 1..2^53-1.
  static std::expected<void, std::string> validate(const Challenge& challenge);

  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// What the operator session learnt from its hello about dashboard authentication. The credential is never of kind
// none; its secret is wiped with the value.
struct NativeControlSession {
  GatewayAuth credential;
  std::vector<std::string> scopes;

  // `credential` is the one the connect presented; the rest comes from the validated hello. `scopes` is present
  // only when the hello granted the operator role.
  static std::optional<NativeControlSession> from_hello(const GatewayAuth& credential,
                                                        const std::optional<std::string>& auth_method,
                                                        const std::optional<std::vector<std::string>>& scopes,
                                                        const std::optional<std::string>& issued_device_token);
  static std::optional<NativeControlSession> from_hello(const GatewayAuth& credential,
                                                        const gateway_ws::ValidatedHello& hello);

  // {"token": …} or {"password": …}; an empty object for a device token.
  [[nodiscard]] nlohmann::json legacy_auth() const;

  // The credential to sign with now: a copy of a token or password; for a device token, the one the store holds
  // for `gateway_url` at this moment (it may be newer than the captured one).
  [[nodiscard]] std::expected<GatewayAuth, std::string> current_auth(const GatewayDeviceIdentityStore& store,
                                                                     std::string_view gateway_url) const;
};

// {auth, client, device, scopes}: the credential's object, the desktop's client block, the device proof over the
// challenge and the scopes.
std::expected<nlohmann::json, std::string> connect_auth(const GatewayDeviceIdentity& identity,
                                                        const GatewayAuth& credential,
                                                        std::span<const std::string> scopes,
                                                        const Challenge& challenge);

// The dashboard address derived from a gateway address: wss gives https, any other scheme http.
std::expected<base::Url, std::string> dashboard_address(const base::Url& gateway);

// Whether a document address lies at the dashboard: http(s) with a host and no credentials, the same origin, and
// the dashboard's path without its trailing "/" empty, equal to the document's path, or followed there by "/".
bool document_at_dashboard(const base::Url& document, const base::Url& dashboard);

// The configuration the script receives: {base, gatewayUrl, legacyAuth, origin}.
nlohmann::json script_configuration(const base::Url& dashboard, std::string_view gateway_url,
                                    const nlohmann::json& legacy_auth);

// The document-start script of a dashboard: acts only in the top frame at the dashboard's origin and base path,
// defines `__TARNWICK_NATIVE_CONTROL_AUTH__` and `TarnwickNativeGatewayAuth`.
std::string initialization_script_with_legacy_auth(const base::Url& dashboard, std::string_view gateway_url,
                                                   const nlohmann::json& legacy_auth);

}  // namespace gateway_control_auth

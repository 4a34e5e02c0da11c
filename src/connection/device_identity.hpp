// The desktop's own device identity towards gateways: an Ed25519 key pair kept in a small JSON file in the
// application's configuration folder, at most one device token bound to the gateway URL that issued it, the
// credential chosen for each operator connect, and the signed device proof of a connect.
//
// The native node keeps a separate identity; nothing here is shared with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "connection/credential_kind.hpp"
#include "connection/poison_lock.hpp"

namespace gateway_ws {

// What the desktop says about itself in the signed payload and in the client block of a connect. The same for
// every caller, the dashboard connect answers included.
inline constexpr std::string_view kClientId = "tarnwick-linux";
inline constexpr std::string_view kClientMode = "ui";
inline constexpr std::string_view kOperatorRole = "operator";
inline constexpr std::string_view kClientPlatform = "linux";
inline constexpr std::string_view kClientDeviceFamily = "desktop";

inline constexpr std::string_view kIdentityFileName = "quickchat-gateway-device.json";
inline constexpr std::uint8_t kIdentityVersion = 1;
// Larger files are not read but set aside; one byte more is read to notice a file that grew after its size
// was taken.
inline constexpr std::size_t kIdentityFileLimit = 65536;

inline constexpr std::string_view kIdentityUnavailable = "Gateway device identity is unavailable.";

// Zeros the whole buffer of the string, spare capacity included, and empties it.
void wipe(std::string& text) noexcept;

// Text that is overwritten with zeros when released, also when moved from or replaced.
class SecretText {
 public:
  SecretText() = default;
  // A string moved in is wiped at its source too: a short one leaves its bytes in its inline buffer.
  SecretText(std::string&& text) noexcept : value_(std::move(text)) { wipe(text); }  // NOLINT
  SecretText(const std::string& text) : value_(text) {}                            // NOLINT
  SecretText(std::string_view text) : value_(text) {}        // NOLINT(google-explicit-constructor)
  SecretText(const char* text) : value_(text) {}             // NOLINT(google-explicit-constructor)
  SecretText(const SecretText& other) : value_(other.value_) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(const SecretText& other);
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText();

  [[nodiscard]] const std::string& str() const noexcept { return value_; }
  [[nodiscard]] std::string_view view() const noexcept { return value_; }
  [[nodiscard]] bool empty() const noexcept { return value_.empty(); }
  friend bool operator==(const SecretText& a, const SecretText& b) noexcept { return a.value_ == b.value_; }

 private:
  std::string value_;
};

// A 32-byte key (an Ed25519 seed or public key) that is overwritten with zeros when released.
class KeyBytes {
 public:
  KeyBytes() noexcept = default;
  KeyBytes(const KeyBytes& other) noexcept = default;
  KeyBytes& operator=(const KeyBytes& other) noexcept = default;
  ~KeyBytes();

  std::array<std::uint8_t, 32> bytes{};
};

// The credential of one operator connect.
class GatewayAuth {
 public:
  struct DeviceToken {
    SecretText text;
  };
  struct Token {
    SecretText text;
  };
  struct Password {
    SecretText text;
  };
  struct None {};
  using Value = std::variant<DeviceToken, Token, Password, None>;

  GatewayAuth() = default;
  GatewayAuth(DeviceToken value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  GatewayAuth(Token value) : value_(std::move(value)) {}        // NOLINT(google-explicit-constructor)
  GatewayAuth(Password value) : value_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
  GatewayAuth(None value) : value_(value) {}                    // NOLINT(google-explicit-constructor)

  [[nodiscard]] CredentialKind kind() const noexcept;
  // The carried text; empty for None.
  [[nodiscard]] std::string_view text() const noexcept;
  // {"deviceToken": ...}, {"token": ...} or {"password": ...}; nothing for None.
  [[nodiscard]] std::optional<nlohmann::json> json() const;
  [[nodiscard]] const Value& value() const noexcept { return value_; }

 private:
  Value value_{None{}};
};

// The identity record, in the key order of its file.
struct GatewayDeviceIdentity {
  std::uint8_t version = kIdentityVersion;
  std::string device_id;
  std::string public_key;  // standard base64, padded
  SecretText private_key;  // the Ed25519 seed, standard base64, padded
  std::uint64_t created_at_ms = 0;
  std::optional<SecretText> device_token;
  std::optional<std::string> device_token_gateway;

  // The device proof for a connect challenge: {id, nonce, publicKey, signature, signedAt}, signed over the
  // version 3 payload with the given credential and scopes.
  [[nodiscard]] std::expected<nlohmann::json, std::string> signed_device_with_scopes(
      const GatewayAuth& auth, std::string_view nonce, std::uint64_t signed_at,
      std::span<const std::string> scopes) const;

  friend bool operator==(const GatewayDeviceIdentity&, const GatewayDeviceIdentity&) = default;
};

// The text that is signed for a device proof: eleven fields joined with "|".
std::string device_payload_v3(std::string_view device_id, std::span<const std::string> scopes, std::uint64_t signed_at,
                              const GatewayAuth& auth, std::string_view nonce);

struct GatewayDeviceIdentityStore {
  std::filesystem::path path;
  GatewayDeviceIdentity identity;

  // The device token bound to exactly this URL, else the password, else the token, else none; blank values
  // count as absent and the chosen text is trimmed.
  [[nodiscard]] GatewayAuth select_auth(std::string_view url, const std::optional<std::string>& token,
                                        const std::optional<std::string>& password) const;
};

namespace gateway_device_identity {

// Why a file could not be taken as this build's identity.
struct DecodeError {
  enum class Kind {
    Invalid,             // damaged: to be set aside
    UnsupportedVersion,  // written by another version: to be kept and refused
  };
  Kind kind = Kind::Invalid;
  std::string message;       // the reason (Invalid) or the sentence for the caller (UnsupportedVersion)
  std::uint8_t version = 0;  // the stored version (UnsupportedVersion)
};

std::expected<GatewayDeviceIdentity, std::string> generate_identity();
std::expected<GatewayDeviceIdentity, DecodeError> decode_identity(std::string_view bytes);
// Replaces the file as a whole: a fresh ".gateway-device-{uuid}.tmp" beside it, written, synced and renamed over
// it, mode 0600.
std::expected<void, std::string> write_identity(const std::filesystem::path& path,
                                                const GatewayDeviceIdentity& identity);
// Moves a damaged file aside to "{name}.corrupt-{ms}-{uuid}", says so on standard error, and writes a new
// identity in its place.
std::expected<GatewayDeviceIdentity, std::string> quarantine_and_regenerate(const std::filesystem::path& path,
                                                                            std::string_view reason);
// Standard padded base64 of exactly 32 bytes; `label` is "private" or "public".
std::expected<KeyBytes, std::string> decode_key(std::string_view text, std::string_view label);
// 64 lower-case hexadecimal digits of SHA-256 over the public key.
std::string device_id(std::span<const std::uint8_t, 32> public_key);
// The identity at `path`: read and checked, created when missing, replaced when damaged, refused when written
// by another version. Exposed for callers that hold their own lock.
std::expected<GatewayDeviceIdentity, std::string> load_or_create(const std::filesystem::path& path);

}  // namespace gateway_device_identity

struct ChosenIdentity {
  GatewayDeviceIdentity identity;
  GatewayAuth auth;
};

struct RememberDeviceToken {
  std::string token;
};
struct ForgetDeviceToken {};
using IdentityChange = std::variant<RememberDeviceToken, ForgetDeviceToken>;

// The identity lock and the store it guards, owned by the operator client. The store is loaded by the first
// successful `identity_and_auth` and then kept for the life of the program.
class DeviceIdentityCell {
 public:
  // `config_dir` is the application's configuration folder, or the framework's reason for not having one.
  std::expected<ChosenIdentity, std::string> identity_and_auth(
      const std::expected<std::filesystem::path, std::string>& config_dir, std::string_view url,
      const std::optional<std::string>& token, const std::optional<std::string>& password);

  std::expected<void, std::string> update_identity(std::string_view url, const IdentityChange& change);

  // The credential the stored identity alone gives for `url` (a device token or none); nothing when the lock is
  // poisoned or no identity is loaded yet.
  std::optional<GatewayAuth> stored_auth_for(std::string_view url);

  // Runs `step(const GatewayDeviceIdentityStore&)` under the identity lock; nothing when the lock is poisoned or no
  // identity is loaded yet.
  template <class F>
  auto with_store(F&& step) -> std::optional<std::invoke_result_t<F&, const GatewayDeviceIdentityStore&>> {
    auto guard = mutex_.lock();
    if (guard.poisoned() || !store_) return std::nullopt;
    return step(static_cast<const GatewayDeviceIdentityStore&>(*store_));
  }

  // Tests only: what a holder that threw leaves behind.
  void poison_for_test() noexcept { mutex_.poison_for_test(); }

 private:
  PoisonMutex mutex_;
  std::optional<GatewayDeviceIdentityStore> store_;
};

}  // namespace gateway_ws

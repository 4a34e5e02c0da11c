// The node's device identity: an Ed25519 key pair whose public key names the device, and the signed
// "v3" connect payload that proves the node holds the private key.
//
// Identities, signing requests and proofs are plain values; any number of threads may read one identity
// or sign with it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace node_host::identity {

inline constexpr std::size_t kSecretSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using SecretBytes = std::array<std::uint8_t, kSecretSize>;
using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

// The fixed fields of the canonical connect payload. They do not follow what the connect options send.
inline constexpr std::string_view kPayloadVersion = "v3";
inline constexpr std::string_view kPayloadClientId = "node-host";
inline constexpr std::string_view kPayloadClientMode = "node";
inline constexpr std::string_view kPayloadRole = "node";

class IdentityError {
public:
    enum class Kind { InvalidPublicKey, SignatureMismatch, Randomness };

    static IdentityError invalid_public_key() { return IdentityError(Kind::InvalidPublicKey, {}); }
    static IdentityError signature_mismatch() { return IdentityError(Kind::SignatureMismatch, {}); }
    static IdentityError randomness(std::string os_text) { return IdentityError(Kind::Randomness, std::move(os_text)); }

    Kind kind() const noexcept { return kind_; }
    // The operating system's text of a randomness failure; empty for the other kinds.
    const std::string& os_text() const noexcept { return os_text_; }
    // "external Ed25519 public key is invalid", ...
    std::string message() const;

    friend bool operator==(const IdentityError&, const IdentityError&) = default;

private:
    IdentityError(Kind kind, std::string os_text) : kind_(kind), os_text_(std::move(os_text)) {}
    Kind kind_;
    std::string os_text_;
};

// The signed device block of the connect parameters.
struct DeviceProof {
    std::string id;          // device id
    std::string public_key;  // unpadded base64url, 43 characters
    std::string signature;   // unpadded base64url, 86 characters
    std::uint64_t signed_at = 0;
    std::string nonce;

    // {"id", "nonce", "publicKey", "signature", "signedAt"}: a sorted object, as everything sent to the gateway.
    nlohmann::json to_json() const;

    friend bool operator==(const DeviceProof&, const DeviceProof&) = default;
};

// A prepared signing step, so that the payload can also be signed by an outside signer.
struct DeviceSigningRequest {
    std::string device_id;
    std::string nonce;
    std::string payload;  // the canonical connect payload, signed as its UTF-8 bytes
    PublicKey public_key{};
    std::uint64_t signed_at = 0;

    // Fails with InvalidPublicKey when the bytes are not a valid compressed Edwards point.
    static std::expected<DeviceSigningRequest, IdentityError> create(
        const PublicKey& public_key, std::string_view nonce, std::uint64_t signed_at, std::string_view platform,
        std::optional<std::string_view> device_family, std::optional<std::string_view> token);

    // Verifies the signature over the payload (plain RFC 8032) and builds the proof. Consumes the request.
    std::expected<DeviceProof, IdentityError> finish(const Signature& signature) &&;
};

class NodeIdentity {
public:
    // 32 bytes from the operating system's secure random source.
    static std::expected<NodeIdentity, IdentityError> generate();
    // The same secret always yields the same identity.
    static NodeIdentity from_secret_bytes(const SecretBytes& secret);

    NodeIdentity(const NodeIdentity& other);
    NodeIdentity& operator=(const NodeIdentity& other);
    NodeIdentity(NodeIdentity&& other) noexcept;
    NodeIdentity& operator=(NodeIdentity&& other) noexcept;
    ~NodeIdentity();  // wipes the key material

    // Exactly the bytes that from_secret_bytes takes.
    const SecretBytes& secret_bytes() const noexcept { return seed_; }
    const PublicKey& public_key() const noexcept { return public_key_; }
    std::string public_key_base64url() const;
    std::string device_id() const;

    // The device proof for one connect challenge. Deterministic: same identity and inputs, same proof.
    std::expected<DeviceProof, IdentityError> sign_connect_at(std::string_view nonce, std::string_view platform,
                                                              std::optional<std::string_view> device_family,
                                                              std::optional<std::string_view> token,
                                                              std::uint64_t signed_at) const;

    // Pure Ed25519 signature over arbitrary bytes.
    Signature sign(std::span<const std::uint8_t> message) const;

private:
    NodeIdentity() = default;
    SecretBytes seed_{};
    std::array<std::uint8_t, 64> signing_key_{};  // libsodium's form: seed followed by the public key
    PublicKey public_key_{};
};

// Hex SHA-256 of the 32 raw key bytes: 64 lower-case characters. Does not check that the bytes form a key.
std::string device_id_from_public_key(const PublicKey& public_key);

// Whether the bytes decode as a compressed Edwards point (any valid y, small order included).
bool is_valid_public_key_point(const PublicKey& public_key);

// Trim (Unicode White_Space) and lower-case the ASCII letters, as the payload carries platform and family.
std::string normalize_payload_metadata(std::string_view text);

// "v3|<device id>|node-host|node|node||<signed at>|<token>|<nonce>|<platform>|<device family>", with platform
// and device family normalised and absent values as empty fields. No field is escaped.
std::string canonical_connect_payload(std::string_view device_id, std::uint64_t signed_at,
                                      std::optional<std::string_view> token, std::string_view nonce,
                                      std::string_view platform, std::optional<std::string_view> device_family);

// Plain RFC 8032 verification of a signature over the bytes.
bool verify_signature(const PublicKey& public_key, std::span<const std::uint8_t> message,
                      const Signature& signature);

}  // namespace node_host::identity

// Displaying an error gives its text.
template <>
struct fmt::formatter<node_host::identity::IdentityError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const node_host::identity::IdentityError& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};

// The node's device identity secret, the device token the gateway issues at pairing, and the pairing code
// shown while the device waits for approval.
//
// Both secrets live in the system credential store (service "ormel-desktop", accounts
// "node-identity-secret" and "node-device-token") and, when the store is switched off with
// ORMEL_NODE_NO_KEYCHAIN or fails, in files of the same names in the node state directory (mode 0600,
// written atomically, folder 0700). Every call reads afresh and blocks on D-Bus or the disk: call from the
// blocking pool, never from the GTK main thread.
//
// Device token binding: the token text itself is stored exactly as issued (entry or file), and beside it
// the file "node-device-token.gateway" in the state directory records which gateway issued it:
// {"gateway": "<url>", "tokenSha256": "<hex digest of the token>"}. The record counts only while its digest
// matches the stored token, so a token written without a matching record (by an older version, or by a
// write interrupted between the two steps) reads as issued for an unknown gateway.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node_host/identity.hpp"

namespace node_core {

inline constexpr std::string_view kIdentitySecretAccount = "node-identity-secret";
inline constexpr std::string_view kDeviceTokenAccount = "node-device-token";
inline constexpr std::string_view kIdentitySecretFileName = "node-identity-secret";
inline constexpr std::string_view kDeviceTokenFileName = "node-device-token";
inline constexpr std::string_view kDeviceTokenBindingFileName = "node-device-token.gateway";
inline constexpr std::string_view kNoKeychainVar = "ORMEL_NODE_NO_KEYCHAIN";

inline constexpr std::string_view kStorageKeychain = "keychain";
inline constexpr std::string_view kStorageFile = "file";

struct LoadedIdentity {
    node_host::identity::NodeIdentity identity;
    std::string storage;  // "keychain" or "file"
};

struct IdentityInfo {
    std::string device_id;
    std::string public_key_base64url;
    std::string storage;
    std::string pairing_code;

    // {"deviceId", "publicKeyBase64url", "storage", "pairingCode"}
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const IdentityInfo&, const IdentityInfo&) = default;
};

// The stored identity (store first, then the file), or a new one when neither place holds one.
//
// A new identity is made only when the store positively reports no entry (or is switched off) and the
// file is absent or unusable; an unusable file is first set aside ("node-identity-secret.corrupt-<ms>").
// When the store cannot be read (no Secret Service, locked, refused) and no usable file exists, this fails
// and nothing is created: a temporarily unreachable keyring must never re-key the device. Creation is
// serialised within the process.
std::expected<LoadedIdentity, std::string> load_or_create_identity();

// load_or_create_identity summarised for pages; its first call creates and stores the identity.
std::expected<IdentityInfo, std::string> identity_info();

// "ORMEL-XXXX-XXXX" from the first eight base32 characters of SHA-256 of the raw public key.
std::string pairing_code_from_public_key(std::span<const std::uint8_t> public_key);
// The pairing code of the identity's public key text (none only if that text does not decode).
std::optional<std::string> identity_pairing_code(const node_host::identity::NodeIdentity& identity);

// The identity secret text: unpadded base64url of the 32 secret bytes. The decoder trims white space at
// both ends and refuses padding, other alphabets, non-canonical trailing bits and other lengths.
std::string encode_identity_secret(const node_host::identity::SecretBytes& secret);
std::optional<node_host::identity::SecretBytes> decode_identity_secret(std::string_view text);

struct DeviceCredential {
    std::string token;                   // from the store untrimmed; from the file trimmed
    std::optional<std::string> gateway;  // the gateway it was issued for; none when unknown
    std::string storage;                 // "keychain" or "file"

    friend bool operator==(const DeviceCredential&, const DeviceCredential&) = default;
};

// The stored device token: the store entry when it holds a non-blank text, else the trimmed file text when
// not blank, else none. Store failures fall back to the file silently. One exception keeps a stale entry
// from shadowing a newer token: when only the file's token matches the gateway record (it was written while
// the store was unreachable), the file's token is returned.
std::optional<DeviceCredential> load_device_credential();

// Stores the token as issued (store first, the file when the store is switched off or fails) and records
// the gateway it was issued for. Errors are the operating system's text; a failure to record the gateway
// after the token was stored is reported too (the token then reads as issued for an unknown gateway).
std::expected<void, std::string> persist_device_credential(std::string_view token, std::string_view gateway);

// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace node_core

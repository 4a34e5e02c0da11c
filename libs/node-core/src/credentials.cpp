/*
 * Keeps the node's identity secret and device token in the system credential store, or in state
 * directory files when the store is disabled or a write to it fails, and derives the pairing code
 * from the public key. An identity is looked for in the store, then in the file, and a new one is
 * made only if neither yields a usable secret and the store reported no error. Beside the token a
 * binding file records its gateway and SHA-256 digest, which loading uses to choose between store
 * and file. Loading an identity and storing a token share the credentials mutex.
 */
#include "node_core/credentials.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "node_core/config.hpp"
#include "node_files.hpp"
#include "secret_store.hpp"

namespace node_core {

namespace identity = node_host::identity;

namespace {

constexpr std::string_view kIdentityLabel = "Ormel Desktop node identity";
constexpr std::string_view kDeviceTokenLabel = "Ormel Desktop node device token";

// Wipes a text that held a secret when it goes out of scope.
struct WipeOnExit {
    // Held by reference, so the guard must be declared after the string it wipes and be destroyed
    // before it.
    std::string& text;
    ~WipeOnExit() {
        // A plain fill of memory that is not read again may be optimised away; sodium_memzero is
        // not.
        if (!text.empty()) sodium_memzero(text.data(), text.size());
    }
};

std::string store_unavailable_message(const std::string& detail) {
    return fmt::format(
        "The device identity could not be read from the system credential store ({}). Unlock the keyring and try "
        "again, or set ORMEL_NODE_NO_KEYCHAIN to keep the identity in a file.",
        detail);
}

// Gives the recorded gateway only if the stored digest is that of this token. A binding left over
// from an earlier token thus gives none, as does a missing or malformed file.
std::optional<std::string> binding_gateway(std::string_view token) {
    auto text = detail::read_node_text(state_dir() / kDeviceTokenBindingFileName);
    if (!text) return std::nullopt;
    auto value = base::json::parse(*text);
    if (!value || !value->is_object()) return std::nullopt;
    const auto gateway = value->find("gateway");
    const auto digest = value->find("tokenSha256");
    if (gateway == value->end() || digest == value->end() || !gateway->is_string() || !digest->is_string())
        return std::nullopt;
    if (!base::constant_time_equal(digest->get_ref<const std::string&>(), sha256_hex(token))) return std::nullopt;
    return gateway->get<std::string>();
}

// Only the digest is written, so the binding file does not reveal the token.
std::expected<void, std::string> write_binding(std::string_view token, std::string_view gateway) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["gateway"] = std::string(gateway);
    record["tokenSha256"] = sha256_hex(token);
    auto written = detail::write_node_file(state_dir() / kDeviceTokenBindingFileName,
                                           record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    // The token is already stored at this point and is not taken back, which is why the message
    // says so.
    if (!written) {
        return std::unexpected(fmt::format(
            "The device token was stored, but the gateway it belongs to could not be recorded: {}", written.error()));
    }
    return {};
}

}  // namespace

nlohmann::ordered_json IdentityInfo::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["deviceId"] = device_id;
    out["publicKeyBase64url"] = public_key_base64url;
    out["storage"] = storage;
    out["pairingCode"] = pairing_code;
    return out;
}

std::string encode_identity_secret(const identity::SecretBytes& secret) {
    return base::base64url_unpadded(base::ByteView(secret));
}

std::optional<identity::SecretBytes> decode_identity_secret(std::string_view text) {
    auto bytes = base::base64url_decode_unpadded(base::trim_white_space(text));
    if (!bytes) return std::nullopt;
    std::optional<identity::SecretBytes> out;
    // Only a secret of exactly the expected size is accepted, so a cut-off text gives none instead
    // of a wrong key.
    if (bytes->size() == identity::kSecretSize) {
        out.emplace();
        std::copy(bytes->begin(), bytes->end(), out->begin());
    }
    // Reached for a wrong size too, so the decoded bytes are wiped on either path.
    sodium_memzero(bytes->data(), bytes->size());
    return out;
}

std::expected<LoadedIdentity, std::string> load_or_create_identity() {
    // Two threads starting without an identity would otherwise each generate one, and the later
    // write would replace an identity already handed out.
    std::lock_guard lock(detail::credentials_mutex());

    std::optional<std::string> store_failure;
    const bool use_store = !detail::keychain_disabled();
    if (use_store) {
        auto stored = detail::secret_store_read(kIdentitySecretAccount);
        if (!stored) {
            // Remembered and not returned at once, because the file may still hold a usable
            // identity.
            store_failure = stored.error().message;
        } else if (*stored) {
            WipeOnExit wipe{**stored};
            if (auto secret = decode_identity_secret(**stored)) {
                LoadedIdentity loaded{identity::NodeIdentity::from_secret_bytes(*secret), std::string(kStorageKeychain)};
                sodium_memzero(secret->data(), secret->size());
                return loaded;
            }
        }
    }

    const std::filesystem::path file = state_dir() / kIdentitySecretFileName;
    auto file_text = detail::read_node_text(file);
    if (file_text) {
        WipeOnExit wipe{*file_text};
        if (auto secret = decode_identity_secret(*file_text)) {
            LoadedIdentity loaded{identity::NodeIdentity::from_secret_bytes(*secret), std::string(kStorageFile)};
            sodium_memzero(secret->data(), secret->size());
            return loaded;
        }
    }

    // A store that failed, perhaps only because it is locked, may still hold the identity.
    // Generating one now would give this device a second id, so the caller gets an error instead.
    if (store_failure) return std::unexpected(store_unavailable_message(*store_failure));

    auto generated = identity::NodeIdentity::generate();
    if (!generated) return std::unexpected(generated.error().message());
    std::string secret_text = encode_identity_secret(generated->secret_bytes());
    WipeOnExit wipe{secret_text};

    // If the store refuses the write, the new identity goes to the file below.
    if (use_store && detail::secret_store_write(kIdentitySecretAccount, kIdentityLabel, secret_text)) {
        return LoadedIdentity{std::move(*generated), std::string(kStorageKeychain)};
    }

    // An unusable file is kept aside rather than overwritten.
    const bool file_missing = !file_text && file_text.error() == detail::ReadFailure::Missing;
    // Covers text that did not decode as well as a file that could not be read for a reason other
    // than being absent. If it cannot be moved, the function returns before writing and the new
    // identity is dropped.
    if (!file_missing) {
        if (auto aside = base::move_aside(file, "corrupt"); !aside) return std::unexpected(aside.error().message);
    }
    if (auto written = detail::write_node_file(file, secret_text); !written) return std::unexpected(written.error());
    return LoadedIdentity{std::move(*generated), std::string(kStorageFile)};
}

// Can create and store a new identity as a side effect, since it goes through
// load_or_create_identity.
std::expected<IdentityInfo, std::string> identity_info() {
    auto loaded = load_or_create_identity();
    if (!loaded) return std::unexpected(loaded.error());
    const std::string public_key = loaded->identity.public_key_base64url();
    auto bytes = base::base64url_decode_unpadded(public_key);
    if (!bytes) return std::unexpected("device public key is not valid base64url: " + bytes.error().message());
    return IdentityInfo{loaded->identity.device_id(), public_key, loaded->storage,
                        pairing_code_from_public_key(*bytes)};
}

// The 32-byte digest becomes 52 base32 characters, of which the first 8 are used, that is 40 bits.
// A text starting with "ABCDEFGH" gives "ORMEL-ABCD-EFGH".
std::string pairing_code_from_public_key(std::span<const std::uint8_t> public_key) {
    const auto digest = base::sha256(public_key);
    const std::string encoded = base::base32_encode(base::ByteView(digest), base::Base32Padding::Unpadded);
    return "ORMEL-" + encoded.substr(0, 4) + "-" + encoded.substr(4, 4);
}

std::optional<std::string> identity_pairing_code(const identity::NodeIdentity& id) {
    auto bytes = base::base64url_decode_unpadded(base::trim_white_space(id.public_key_base64url()));
    if (!bytes) return std::nullopt;
    return pairing_code_from_public_key(*bytes);
}

// A store error counts as no entry here. A store token that matches the binding is returned at
// once, without a look at the file.
std::optional<DeviceCredential> load_device_credential() {
    std::optional<DeviceCredential> from_store;
    if (!detail::keychain_disabled()) {
        auto stored = detail::secret_store_read(kDeviceTokenAccount);
        if (stored && *stored && !base::trim_white_space(**stored).empty()) {
            from_store = DeviceCredential{std::move(**stored), std::nullopt, std::string(kStorageKeychain)};
            // Looked up by the token's new place, because the string it came from has just been
            // moved out.
            from_store->gateway = binding_gateway(from_store->token);
            if (from_store->gateway) return from_store;
        }
    }

    std::optional<DeviceCredential> from_file;
    if (auto text = detail::read_node_text(state_dir() / kDeviceTokenFileName)) {
        WipeOnExit wipe{*text};
        const std::string_view trimmed = base::trim_white_space(*text);
        if (!trimmed.empty()) {
            from_file = DeviceCredential{std::string(trimmed), std::nullopt, std::string(kStorageFile)};
            // The digest was made from the token exactly as it was passed in, so the raw text is
            // tried first. If a file holding "abc" later gained a line break, only the trimmed
            // form matches.
            from_file->gateway = binding_gateway(*text);
            if (!from_file->gateway) from_file->gateway = binding_gateway(trimmed);
        }
    }

    // The store's entry comes first, unless only the file holds the token recorded as the latest issued:
    // a token written to the file while the store was unreachable must not be shadowed by the older entry.
    if (from_store && !(from_file && from_file->gateway)) return from_store;
    // Either the file's token, bound or the only one found, or none.
    return from_file;
}

// The token is stored before the binding. If the second step fails, the old digest does not match
// a new token, so the token loads without a gateway instead of with the wrong one.
std::expected<void, std::string> persist_device_credential(std::string_view token, std::string_view gateway) {
    std::lock_guard lock(detail::credentials_mutex());
    if (!detail::keychain_disabled() && detail::secret_store_write(kDeviceTokenAccount, kDeviceTokenLabel, token)) {
        return write_binding(token, gateway);
    }
    // An older token may remain in the store when its write failed; the binding written next lets
    // load_device_credential prefer this file.
    if (auto written = detail::write_node_file(state_dir() / kDeviceTokenFileName, token); !written) {
        return std::unexpected(written.error());
    }
    return write_binding(token, gateway);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return base::sha256_hex(bytes); }
std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

}  // namespace node_core

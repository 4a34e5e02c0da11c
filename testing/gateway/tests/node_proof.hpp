// Node connect frames signed the way a node signs them, written out in the tests on their own so that the
// gateway's checks are compared against an independent reading of the rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <sodium.h>

namespace node_proof {

using Json = nlohmann::json;

// Encodes with the URL-safe alphabet and without "=" padding, so 32 bytes become 43 characters and
// 64 bytes become 86.
inline std::string base64url(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The computed length includes the terminating NUL that libsodium writes, so the string is cut
    // there. Otherwise the NUL would travel inside the JSON text.
    out.resize(out.find('\0'));
    return out;
}

// An Ed25519 key pair derived from a single byte. The same byte gives the same keys and device id
// on each run, and tests use different bytes where they need different devices.
struct Key {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};

    explicit Key(unsigned char seed_byte) {
        // A negative result is the failure; repeated calls return 1, so building several keys is
        // fine.
        if (sodium_init() < 0) throw std::runtime_error("sodium_init");
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(seed_byte);
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    }

    // Hashes the 32 raw key bytes, not their base64 text, and gives 64 hex digits.
    std::string device_id() const {
        std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
        crypto_hash_sha256(digest.data(), public_key.data(), public_key.size());
        static constexpr char hex[] = "0123456789abcdef";
        std::string out;
        for (unsigned char b : digest) {
            // High half first: a byte 0xA7 becomes "a7".
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
        return out;
    }

    std::string public_key_text() const { return base64url(public_key.data(), public_key.size()); }

    std::string sign(const std::string& payload) const {
        std::array<unsigned char, crypto_sign_BYTES> signature{};
        // The length output is not needed because a detached signature has the fixed size
        // crypto_sign_BYTES.
        crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                             payload.size(), secret_key.data());
        return base64url(signature.data(), signature.size());
    }
};

struct NodeConnect {
    // Sent as both minProtocol and maxProtocol, so the node offers a single version.
    std::uint32_t protocol = 4;
    std::string platform = "linux";
    std::optional<std::string> device_family{};
    std::optional<std::string> token{};         // sent as auth.token and signed
    std::optional<std::string> password{};      // sent as auth.password, never signed
    std::optional<std::string> signed_nonce{};  // sign this instead of the challenge nonce
};

// The node's signed payload: fixed client id, mode, role and empty scopes.
inline std::string node_payload(const Key& key, std::uint64_t ts, const std::string& token, const std::string& nonce,
                                const std::string& platform, const std::string& family) {
    // Platform and family must arrive already normalised, since they are joined in unchanged.
    return "v3|" + key.device_id() + "|node-host|node|node||" + std::to_string(ts) + "|" + token + "|" + nonce + "|" +
           platform + "|" + family;
}

// A complete "connect" request frame as a node writes it (sorted keys).
inline Json node_connect_frame(const Key& key, const std::string& nonce, std::uint64_t ts, const NodeConnect& how = {}) {
    // The platform is sent as given, while the payload below signs its normalised form.
    Json client{{"id", "node-host"}, {"mode", "node"}, {"platform", how.platform}, {"version", "1.2.3"}};
    if (how.device_family) client["deviceFamily"] = *how.device_family;
    Json params{{"client", client},
                {"maxProtocol", how.protocol},
                {"minProtocol", how.protocol},
                {"role", "node"},
                {"scopes", Json::array()}};
    Json auth = Json::object();
    if (how.token) auth["token"] = *how.token;
    if (how.password) auth["password"] = *how.password;
    // With no credential the "auth" key is left out instead of being sent as an empty object.
    if (!auth.empty()) params["auth"] = auth;
    // For " Linux ", one character is erased in front, then everything after the "x", and "linux"
    // remains. With blanks only, the first erase empties the string and the second starts at npos
    // + 1, which is 0, so it does nothing.
    auto lower = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t") + 1);
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const std::string payload = node_payload(key, ts, how.token.value_or(""), how.signed_nonce.value_or(nonce),
                                             lower(how.platform), lower(how.device_family.value_or("")));
    // Carries the challenge nonce even when signed_nonce replaced it in the payload, which yields
    // a frame whose signature alone is wrong.
    params["device"] = Json{{"id", key.device_id()},
                            {"nonce", nonce},
                            {"publicKey", key.public_key_text()},
                            {"signature", key.sign(payload)},
                            {"signedAt", ts}};
    return Json{{"id", "t-connect-1"}, {"method", "connect"}, {"params", params}, {"type", "req"}};
}

}  // namespace node_proof

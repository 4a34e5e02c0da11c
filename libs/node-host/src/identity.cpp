/*
 * Holds an Ed25519 key pair and produces the signed proof of a device's identity for a connect.
 * sign_connect_at runs the whole path: create checks the key and builds the payload text, sign
 * signs its bytes, and finish verifies the signature before filling in the proof. A signer that
 * keeps its key elsewhere can call create and finish around its own signature. Signer and verifier
 * must build the payload byte for byte alike, so the order of fields and their normalization are
 * part of the contract. Secret key bytes are wiped when an identity is moved from or destroyed.
 */
#include "node_host/identity.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <openssl/bn.h>
#include <sodium.h>
#include <sys/random.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace node_host::identity {

namespace {

// These deleters let the early returns in decompresses free the OpenSSL objects without cleanup
// code.
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const noexcept { BN_CTX_free(ctx); }
};
struct BnFree {
    void operator()(BIGNUM* bn) const noexcept { BN_free(bn); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_new() { return Bn(BN_new()); }

// The point test of a compressed Edwards point: y (255 bits, reduced mod p) must give x^2 = (y^2 - 1) /
// (d y^2 + 1) that is a square. libsodium's own check also refuses small-order points, which still decode.
bool decompresses(const PublicKey& key) {
    BnCtx ctx(BN_CTX_new());
    Bn p = bn_new(), d = bn_new(), y = bn_new(), y2 = bn_new(), u = bn_new(), v = bn_new(), w = bn_new(),
       tmp = bn_new(), exp = bn_new(), one = bn_new();
    // A failed allocation makes the key count as invalid, as there is no separate error for it.
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !tmp || !exp || !one) return false;

    // p = 2^255 - 19
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_one(one.get());

    // d = -121665 / 121666 mod p
    BN_set_word(tmp.get(), 121666);
    // p is prime and 121666 is not a multiple of it, so an inverse exists; null here means that
    // OpenSSL itself failed.
    if (!BN_mod_inverse(d.get(), tmp.get(), p.get(), ctx.get())) return false;
    BN_set_word(tmp.get(), 121665);
    BN_mod_mul(d.get(), d.get(), tmp.get(), p.get(), ctx.get());
    // Supplies the minus sign: p minus the quotient is its negative mod p.
    BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

    std::array<std::uint8_t, 32> le = key;
    // The top bit of the last byte holds the sign of x and is not part of y. It is cleared in a
    // copy, so the key itself stays unchanged.
    le[31] &= 0x7f;
    BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get());
    // 255 bits can hold values up to 18 above p, so y is reduced and not refused: p + 1 becomes 1.
    BN_nnmod(y.get(), y.get(), p.get(), ctx.get());

    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());

    // Here y is 1 or -1 and x is 0, which is a valid root. Euler's criterion would yield 0 and not
    // 1 for it, so this case must be settled first.
    if (BN_is_zero(u.get())) return true;
    // Zero has no inverse, so the division below can't be done.
    if (BN_is_zero(v.get())) return false;

    // w = u / v; a square exactly when w^((p-1)/2) == 1 (Euler's criterion).
    if (!BN_mod_inverse(tmp.get(), v.get(), p.get(), ctx.get())) return false;
    BN_mod_mul(w.get(), u.get(), tmp.get(), p.get(), ctx.get());
    BN_sub(exp.get(), p.get(), one.get());
    // p - 1 is even, so the shift halves it without a remainder.
    BN_rshift1(exp.get(), exp.get());
    BN_mod_exp(tmp.get(), w.get(), exp.get(), p.get(), ctx.get());
    return BN_is_one(tmp.get());
}

// Joins the signed fields with bars. Any change to their order, number or spelling changes the
// signed bytes, and signatures over the former text no longer verify.
std::string build_payload(std::string_view device_id, std::uint64_t signed_at,
                          std::optional<std::string_view> token, std::string_view nonce,
                          std::string_view platform, std::optional<std::string_view> device_family) {
    std::string out;
    const auto field = [&out](std::string_view value) {
        // Once out holds text, an empty value still adds its bar, so later fields keep their
        // position.
        if (!out.empty()) out.push_back('|');
        out.append(value);
    };
    field(kPayloadVersion);
    field(device_id);
    field(kPayloadClientId);
    field(kPayloadClientMode);
    field(kPayloadRole);
    // This bar opens the empty scopes field and the next call adds its own, so a role and the time
    // 1700 are joined as role||1700.
    out.push_back('|');  // scopes: a node asks for none
    field(std::to_string(signed_at));
    // A missing token and an empty one give the same payload.
    field(token.value_or(std::string_view{}));
    field(nonce);
    field(normalize_payload_metadata(platform));
    field(device_family ? normalize_payload_metadata(*device_family) : std::string{});
    return out;
}

}  // namespace

std::string IdentityError::message() const {
    switch (kind_) {
    case Kind::InvalidPublicKey:
        return "external Ed25519 public key is invalid";
    case Kind::SignatureMismatch:
        return "external Ed25519 signature does not match the canonical connect payload";
    case Kind::Randomness:
        return fmt::format("operating-system randomness failed: {}", os_text_);
    }
    return {};
}

nlohmann::json DeviceProof::to_json() const {
    nlohmann::json out = nlohmann::json::object();
    // id, signedAt and nonce are also part of the signed payload, so altering one of them here
    // would make it disagree with the signature.
    out["id"] = id;
    out["publicKey"] = public_key;
    out["signature"] = signature;
    out["signedAt"] = signed_at;
    out["nonce"] = nonce;
    return out;
}

std::expected<DeviceSigningRequest, IdentityError> DeviceSigningRequest::create(
    const PublicKey& public_key, std::string_view nonce, std::uint64_t signed_at, std::string_view platform,
    std::optional<std::string_view> device_family, std::optional<std::string_view> token) {
    // Checked first, so no id or payload is ever derived from bytes that don't decode to a point.
    if (!is_valid_public_key_point(public_key)) return std::unexpected(IdentityError::invalid_public_key());
    DeviceSigningRequest request;
    request.device_id = device_id_from_public_key(public_key);
    // Needs device_id to be set already, since the id is one of the signed fields.
    request.payload = build_payload(request.device_id, signed_at, token, nonce, platform, device_family);
    request.nonce = std::string(nonce);
    request.public_key = public_key;
    request.signed_at = signed_at;
    return request;
}

// Uses up the request: device_id and nonce are moved into the proof, hence the && qualifier.
std::expected<DeviceProof, IdentityError> DeviceSigningRequest::finish(const Signature& signature) && {
    // Lets a bad key report its own error and not a signature mismatch.
    if (!is_valid_public_key_point(public_key)) return std::unexpected(IdentityError::invalid_public_key());
    // Catches an external signer that used another key or signed other bytes before a proof is
    // handed out.
    if (!verify_signature(public_key, base::as_bytes(payload), signature))
        return std::unexpected(IdentityError::signature_mismatch());
    DeviceProof proof;
    proof.id = std::move(device_id);
    proof.public_key = base::base64url_unpadded(base::ByteView(public_key));
    proof.signature = base::base64url_unpadded(base::ByteView(signature));
    proof.signed_at = signed_at;
    proof.nonce = std::move(nonce);
    return proof;
}

std::expected<NodeIdentity, IdentityError> NodeIdentity::generate() {
    SecretBytes secret{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal. If it gives 20 of
    // 32 bytes, the next round asks for the last 12.
    while (filled < secret.size()) {
        const ssize_t n = getrandom(secret.data() + filled, secret.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once, since later calls may overwrite errno.
            const int err = errno;
            sodium_memzero(secret.data(), secret.size());
            return std::unexpected(IdentityError::randomness(base::os_error_text(err)));
        }
        filled += static_cast<std::size_t>(n);
    }
    NodeIdentity identity = from_secret_bytes(secret);
    // The identity has its own copy of the seed, so this one is no longer needed.
    sodium_memzero(secret.data(), secret.size());
    return identity;
}

NodeIdentity NodeIdentity::from_secret_bytes(const SecretBytes& secret) {
    // libsodium has to be initialized before its other functions are used.
    base::ensure_sodium();
    NodeIdentity identity;
    identity.seed_ = secret;
    // Derivation is deterministic: the same seed gives the same key pair and therefore the same
    // device id.
    crypto_sign_seed_keypair(identity.public_key_.data(), identity.signing_key_.data(), secret.data());
    return identity;
}

// A copy holds the secrets a second time, and each object wipes its own in its destructor.
NodeIdentity::NodeIdentity(const NodeIdentity& other) = default;
NodeIdentity& NodeIdentity::operator=(const NodeIdentity& other) = default;

// The keys are copied here, so the source must be wiped by hand. It keeps its public key but can't
// sign for it any more.
NodeIdentity::NodeIdentity(NodeIdentity&& other) noexcept
    : seed_(other.seed_), signing_key_(other.signing_key_), public_key_(other.public_key_) {
    sodium_memzero(other.seed_.data(), other.seed_.size());
    sodium_memzero(other.signing_key_.data(), other.signing_key_.size());
}

NodeIdentity& NodeIdentity::operator=(NodeIdentity&& other) noexcept {
    // Without this test, a self-move would wipe the object's own keys.
    if (this != &other) {
        seed_ = other.seed_;
        signing_key_ = other.signing_key_;
        public_key_ = other.public_key_;
        sodium_memzero(other.seed_.data(), other.seed_.size());
        sodium_memzero(other.signing_key_.data(), other.signing_key_.size());
    }
    return *this;
}

NodeIdentity::~NodeIdentity() {
    // Unlike a plain memset on memory about to die, sodium_memzero is not optimized away.
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(signing_key_.data(), signing_key_.size());
}

std::string NodeIdentity::public_key_base64url() const {
    return base::base64url_unpadded(base::ByteView(public_key_));
}

std::string NodeIdentity::device_id() const { return device_id_from_public_key(public_key_); }

Signature NodeIdentity::sign(std::span<const std::uint8_t> message) const {
    Signature signature{};
    // The length output can be null because a detached Ed25519 signature has a fixed size.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), signing_key_.data());
    return signature;
}

std::expected<DeviceProof, IdentityError> NodeIdentity::sign_connect_at(
    std::string_view nonce, std::string_view platform, std::optional<std::string_view> device_family,
    std::optional<std::string_view> token, std::uint64_t signed_at) const {
    auto request = DeviceSigningRequest::create(public_key_, nonce, signed_at, platform, device_family, token);
    if (!request) return std::unexpected(request.error());
    const Signature signature = sign(base::as_bytes(request->payload));
    // Even our own signature goes through the check in finish, at the cost of one verification per
    // connect.
    return std::move(*request).finish(signature);
}

std::string device_id_from_public_key(const PublicKey& public_key) {
    // Hashes the raw key bytes, not their base64 text, and gives 64 hex digits.
    return base::sha256_hex(base::ByteView(public_key));
}

bool is_valid_public_key_point(const PublicKey& public_key) { return decompresses(public_key); }

std::string normalize_payload_metadata(std::string_view text) {
    // Makes " Linux " and "linux" sign alike. Only ASCII letters are folded.
    return base::ascii_lowercase(base::trim_white_space(text));
}

std::string canonical_connect_payload(std::string_view device_id, std::uint64_t signed_at,
                                      std::optional<std::string_view> token, std::string_view nonce,
                                      std::string_view platform, std::optional<std::string_view> device_family) {
    // Gives callers the same text as create, but without checking a key or deriving the id.
    return build_payload(device_id, signed_at, token, nonce, platform, device_family);
}

bool verify_signature(const PublicKey& public_key, std::span<const std::uint8_t> message,
                      const Signature& signature) {
    base::ensure_sodium();
    // libsodium returns 0 for a valid signature and -1 otherwise.
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace node_host::identity

/*
 * Checks Ed25519 node identities, the text they sign when connecting, and the route by which a key
 * held elsewhere supplies the signature. An identity derives its public key and device id from a
 * secret and signs the canonical payload itself. A DeviceSigningRequest instead builds that
 * payload for a given public key, lets the caller sign it, and verifies the signature in finish()
 * before handing out a proof. Fixed RFC 8032 keys make results exactly comparable, while generated
 * keys cover shapes and mismatches.
 */
#include "node_host/identity.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace node_host::identity {
namespace {

// A wrong length is reported but does not end the test, so min(N, size) keeps the copy inside both
// buffers and any rest of the array stays zero.
template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
    auto bytes = base::hex_decode(hex);
    EXPECT_TRUE(bytes.has_value());
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(bytes->size(), N);
    std::copy_n(bytes->begin(), std::min(N, bytes->size()), out.begin());
    return out;
}

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kRfcSecret = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The signature of the empty message under the secret above: 64 bytes, written as 128 hex digits.
constexpr std::string_view kRfcEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
    "be24655141438e7a100b";

// Upper-case digits fail on purpose, since ids are compared as text.
bool is_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts '-' and '_' in place of '+' and '/', and rejects '=', so padded text fails as well.
bool is_base64url(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

TEST(NodeIdentity, MatchesRfc8032Vector) {
    const auto identity = NodeIdentity::from_secret_bytes(from_hex<32>(kRfcSecret));
    EXPECT_EQ(base::hex_encode(base::ByteView(identity.public_key())), kRfcPublic);
    EXPECT_EQ(base::hex_encode(base::ByteView(identity.sign({}))), kRfcEmptySignature);
    // The device id is the SHA-256 of the 32 raw key bytes, not of their hex or base64 text.
    EXPECT_EQ(identity.device_id(), base::sha256_hex(base::ByteView(from_hex<32>(kRfcPublic))));
    EXPECT_EQ(identity.public_key_base64url(), base::base64url_unpadded(base::ByteView(identity.public_key())));
}

TEST(NodeIdentity, GeneratedIdentityRoundTripsThroughItsSecret) {
    auto generated = NodeIdentity::generate();
    ASSERT_TRUE(generated.has_value());
    const auto rebuilt = NodeIdentity::from_secret_bytes(generated->secret_bytes());
    EXPECT_EQ(rebuilt.secret_bytes(), generated->secret_bytes());
    EXPECT_EQ(rebuilt.device_id(), generated->device_id());
    EXPECT_EQ(rebuilt.public_key_base64url(), generated->public_key_base64url());
    // Ed25519 signatures are deterministic, so the same secret, fields and time must give equal
    // proofs. The time is passed in as 7 because a clock reading could differ between the two
    // calls.
    const auto a = generated->sign_connect_at("n", "linux", std::nullopt, std::nullopt, 7);
    const auto b = rebuilt.sign_connect_at("n", "linux", std::nullopt, std::nullopt, 7);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);

    const auto other = NodeIdentity::generate();
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->device_id(), generated->device_id());
}

TEST(NodeIdentity, TextFormsHaveFixedShapes) {
    // Several random keys are tried because the characters that appear depend on the key bytes; a
    // single one might happen to contain no '-' or '_'.
    for (int i = 0; i < 20; ++i) {
        const auto identity = NodeIdentity::generate();
        ASSERT_TRUE(identity.has_value());
        const auto proof = identity->sign_connect_at("nonce", "linux", "Linux", "tok", 1);
        ASSERT_TRUE(proof.has_value());
        // The sizes follow from the encodings. A 32-byte digest gives 64 hex digits. Unpadded
        // base64 carries 6 bits per character, so a 32-byte key takes 43 (256 / 6, rounded up) and
        // a 64-byte signature takes 86 (512 / 6, rounded up).
        EXPECT_EQ(proof->id.size(), 64u);
        EXPECT_TRUE(is_lower_hex(proof->id));
        EXPECT_EQ(proof->public_key.size(), 43u);
        EXPECT_TRUE(is_base64url(proof->public_key));
        EXPECT_EQ(proof->signature.size(), 86u);
        EXPECT_TRUE(is_base64url(proof->signature));
        EXPECT_EQ(proof->id, identity->device_id());
    }
}

// The id is computed without checking that the bytes form a valid key. The second value gets an id
// of the usual 64 digits here, although DeviceSigningRequest::create() refuses the same bytes as a
// key.
TEST(NodeIdentity, DeviceIdIsDigestOfAnyKeyBytes) {
    PublicKey zero{};
    EXPECT_EQ(device_id_from_public_key(zero), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
    PublicKey not_a_point{};
    not_a_point[0] = 2;
    EXPECT_EQ(device_id_from_public_key(not_a_point).size(), 64u);
}

// The payload is signed as text, so every byte counts. After the fixed parts and the device id
// come an empty slot, the time, token, nonce, platform and family, joined by bars. Changing the
// order or the normalisation changes the signed text and invalidates signatures made over the old
// form.
TEST(CanonicalPayload, FieldsAndNormalisation) {
    struct Case {
        const char* name;
        std::uint64_t signed_at;
        std::optional<std::string_view> token;
        std::string_view nonce;
        std::string_view platform;
        std::optional<std::string_view> family;
        std::string_view expected;
    };
    // A missing value keeps its place. Without a token, time 5 and nonce n give "5||n", and
    // without a family the text ends in a bar. Platform and family are trimmed and lowered, so "
    // DeskTop\t" becomes "desktop", while token and nonce are copied as they are. Lowering touches
    // ASCII letters only: the accented capital in the last row survives while the L after it
    // becomes l.
    const Case cases[] = {
        {"all fields", 1700000000000, "tok", "abc", "linux", "Linux",
         "v3|DEV|node-host|node|node||1700000000000|tok|abc|linux|linux"},
        {"platform trimmed and lowered", 5, "t", "n", " Linux ", " DeskTop\t", "v3|DEV|node-host|node|node||5|t|n|linux|desktop"},
        {"no family ends with bar", 5, "t", "n", "linux", std::nullopt, "v3|DEV|node-host|node|node||5|t|n|linux|"},
        {"no token gives double bar", 5, std::nullopt, "n", "linux", "x", "v3|DEV|node-host|node|node||5||n|linux|x"},
        {"bars copied unchanged", 5, "a|b", "c|d", "linux", std::nullopt,
         "v3|DEV|node-host|node|node||5|a|b|c|d|linux|"},
        {"zero time", 0, std::nullopt, "n", "linux", std::nullopt, "v3|DEV|node-host|node|node||0||n|linux|"},
        {"max time", std::numeric_limits<std::uint64_t>::max(), std::nullopt, "n", "linux", std::nullopt,
         "v3|DEV|node-host|node|node||18446744073709551615||n|linux|"},
        {"non-ascii kept, unicode space trimmed", 1, std::nullopt, "n", "\u00a0\u00c9Linux\u3000", std::nullopt,
         "v3|DEV|node-host|node|node||1||n|\u00c9linux|"},
    };
    for (const auto& c : cases) {
        // The row name is printed on failure, because all rows share this one check.
        EXPECT_EQ(canonical_connect_payload("DEV", c.signed_at, c.token, c.nonce, c.platform, c.family), c.expected)
            << c.name;
    }
}

TEST(DeviceSigningRequest, BuildsPayloadForTheKey) {
    const auto identity = NodeIdentity::from_secret_bytes(from_hex<32>(kRfcSecret));
    // The platform goes in as " Linux " and must appear as "linux" in the payload: create()
    // normalises it, so the caller signs the finished text and need not know the rules. The
    // missing token and family leave their empty slots.
    auto request = DeviceSigningRequest::create(identity.public_key(), "nonce-1", 42, " Linux ", std::nullopt,
                                                std::nullopt);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->device_id, identity.device_id());
    EXPECT_EQ(request->payload, "v3|" + identity.device_id() + "|node-host|node|node||42||nonce-1|linux|");
    EXPECT_EQ(request->nonce, "nonce-1");
    EXPECT_EQ(request->signed_at, 42u);

    // Signs exactly the bytes of request->payload, standing in for an external signer. finish()
    // checks the signature against this text.
    const auto signature = identity.sign(base::as_bytes(request->payload));
    // finish() is called on an rvalue and uses the request up, so the payload and other fields are
    // read before this point.
    auto proof = std::move(*request).finish(signature);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->signature, base::base64url_unpadded(base::ByteView(signature)));
    EXPECT_EQ(proof->nonce, "nonce-1");
    EXPECT_EQ(proof->signed_at, 42u);
}

// A bad key can be caught at two moments: create() refuses bytes that do not decode to a curve
// point, and finish() looks again because public_key is an open field that may have changed in
// between.
TEST(DeviceSigningRequest, RefusesKeysThatAreNotPoints) {
    PublicKey bad{};
    bad[0] = 2;  // y = 2 gives no x on the curve
    auto request = DeviceSigningRequest::create(bad, "n", 1, "linux", std::nullopt, std::nullopt);
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().message(), "external Ed25519 public key is invalid");

    // y = 0 decodes (a small-order point), so it is a key; any signature for it fails verification.
    PublicKey zero{};
    auto zero_request = DeviceSigningRequest::create(zero, "n", 1, "linux", std::nullopt, std::nullopt);
    ASSERT_TRUE(zero_request.has_value());
    auto proof = std::move(*zero_request).finish(Signature{});
    ASSERT_FALSE(proof.has_value());
    EXPECT_EQ(proof.error().kind(), IdentityError::Kind::SignatureMismatch);

    // A point of the key changed after creation is checked again at finish.
    auto ok = DeviceSigningRequest::create(from_hex<32>(kRfcPublic), "n", 1, "linux", std::nullopt, std::nullopt);
    ASSERT_TRUE(ok.has_value());
    // Neither the key nor the signature is right now. The error names the key, which shows that
    // finish() checks it before it compares signatures.
    ok->public_key = bad;
    auto after = std::move(*ok).finish(Signature{});
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().kind(), IdentityError::Kind::InvalidPublicKey);
}

TEST(DeviceSigningRequest, RefusesForeignSignatures) {
    const auto identity = NodeIdentity::from_secret_bytes(from_hex<32>(kRfcSecret));
    auto other = NodeIdentity::generate();
    ASSERT_TRUE(other.has_value());
    // Builds a new request for each block, since finish() consumes the one it is called on.
    const auto make = [&] {
        auto request =
            DeviceSigningRequest::create(identity.public_key(), "n", 9, "linux", "Linux", std::string_view("tok"));
        EXPECT_TRUE(request.has_value());
        return std::move(*request);
    };
    {
        auto request = make();
        // Right key, wrong text: the signature itself is valid, but not for this payload.
        const auto wrong_text = identity.sign(base::as_bytes(std::string_view("something else")));
        auto proof = std::move(request).finish(wrong_text);
        ASSERT_FALSE(proof.has_value());
        EXPECT_EQ(proof.error().message(), "external Ed25519 signature does not match the canonical connect payload");
    }
    {
        auto request = make();
        // Right text, wrong key: the payload is signed by another identity, while the request
        // still holds the first one's public key.
        const auto wrong_key = other->sign(base::as_bytes(request.payload));
        auto proof = std::move(request).finish(wrong_key);
        ASSERT_FALSE(proof.has_value());
        EXPECT_EQ(proof.error().kind(), IdentityError::Kind::SignatureMismatch);
    }
}

TEST(DeviceProof, JsonIsSortedAndComplete) {
    const auto identity = NodeIdentity::from_secret_bytes(from_hex<32>(kRfcSecret));
    // The nonce comes first and the time last here, whereas canonical_connect_payload() below
    // takes the time, then token, nonce, platform and family. Keep the two orders apart when
    // adding cases.
    const auto proof = identity.sign_connect_at("abc", "linux", std::nullopt, std::nullopt, 0);
    ASSERT_TRUE(proof.has_value());
    const auto json = proof->to_json();
    // The JSON library keeps object keys sorted, so the dumped text is stable and can be compared
    // whole. Only the id, key and signature are spliced in, and the time must appear as a number,
    // not a string.
    EXPECT_EQ(json.dump(), R"({"id":")" + identity.device_id() + R"(","nonce":"abc","publicKey":")" +
                               identity.public_key_base64url() + R"(","signature":")" + proof->signature +
                               R"(","signedAt":0})");
    // The proof is deterministic and verifies against the exact payload.
    const auto payload = canonical_connect_payload(identity.device_id(), 0, std::nullopt, "abc", "linux", std::nullopt);
    // Goes back from text to raw bytes: 86 characters decode to 64, the size of Signature, so the
    // copy fills raw exactly. Verifying against a payload built separately shows which text was
    // really signed.
    auto sig = base::base64url_decode_unpadded(proof->signature);
    ASSERT_TRUE(sig.has_value());
    Signature raw{};
    std::copy(sig->begin(), sig->end(), raw.begin());
    EXPECT_TRUE(verify_signature(identity.public_key(), base::as_bytes(payload), raw));
    EXPECT_EQ(*identity.sign_connect_at("abc", "linux", std::nullopt, std::nullopt, 0), *proof);
}

TEST(IdentityError, Texts) {
    EXPECT_EQ(fmt::format("{}", IdentityError::invalid_public_key()), "external Ed25519 public key is invalid");
    // The detail passed in is appended to a fixed prefix, so the system's own message stays
    // readable at the end.
    EXPECT_EQ(fmt::format("{}", IdentityError::randomness("No such device (os error 19)")),
              "operating-system randomness failed: No such device (os error 19)");
    // Binding to a const reference works whether the factory returns a value or a reference; a
    // temporary would live as long as ref does.
    const IdentityError& ref = IdentityError::signature_mismatch();
    EXPECT_EQ(fmt::format("{}", ref), "external Ed25519 signature does not match the canonical connect payload");
}

}  // namespace
}  // namespace node_host::identity

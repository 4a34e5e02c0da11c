/*
 * Tests the parameters of a connect request and the signed device proof inside them. Each test
 * generates its own identity, so expected texts are built from that identity's device id instead
 * of being written out whole. The nonce and time are passed in, which lets a test rebuild the
 * signed text exactly and hand it to expect_signed_over together with the proof.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sodium.h>

#include "base/encoding.hpp"
#include "connection/connect_params.hpp"
#include "connection/tests/signed_proof.hpp"

namespace gateway_ws {
namespace {

constexpr std::string_view kNonce = "nonce-7f3a";
// Larger than 32 bits can hold, so a narrowed timestamp would change both the signed text and
// signedAt.
constexpr std::uint64_t kTs = 1700000000123;

GatewayDeviceIdentity identity() {
  auto generated = gateway_device_identity::generate_identity();
  EXPECT_TRUE(generated.has_value()) << generated.error();
  return *generated;
}

// A nlohmann::json object keeps its keys sorted, so the result is alphabetical however the object
// was built, and the expected lists must be alphabetical too.
std::vector<std::string> keys_of(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}


TEST(ConnectParams, KeysCapsAndClientBlock) {
  const GatewayDeviceIdentity device_identity = identity();
  struct Case {
    GatewayAuth auth;
    bool inline_widgets;
    std::vector<std::string> keys;
    nlohmann::json caps;
  };
  const std::vector<std::string> with_auth{"auth",        "caps",        "client",      "commands", "device",
                                           "maxProtocol", "minProtocol", "permissions", "role",     "scopes"};
  // Drops the first entry, which is "auth" because it sorts first. A new key that sorts before it
  // would make this drop the wrong one.
  const std::vector<std::string> without_auth(with_auth.begin() + 1, with_auth.end());
  // The cases cover each auth form with a differing key set or caps list: only None leaves out
  // "auth", and only the flag adds "inline-widgets", at the end.
  const std::vector<Case> cases{
      {GatewayAuth::Token{"shared"}, true, with_auth, {"agent-kind", "health-summary", "inline-widgets"}},
      {GatewayAuth::Password{"pw"}, false, with_auth, {"agent-kind", "health-summary"}},
      {GatewayAuth::None{}, true, without_auth, {"agent-kind", "health-summary", "inline-widgets"}},
  };
  for (const auto& c : cases) {
    auto params = connect_params(device_identity, c.auth, kNonce, kTs, c.inline_widgets);
    ASSERT_TRUE(params.has_value()) << params.error();
    EXPECT_EQ(keys_of(*params), c.keys);
    EXPECT_EQ(params->at("caps"), c.caps);
    EXPECT_EQ(params->at("minProtocol"), 4);
    EXPECT_EQ(params->at("maxProtocol"), 4);
    EXPECT_EQ(params->at("commands"), nlohmann::json::array());
    EXPECT_EQ(params->at("permissions"), nlohmann::json::object());
    EXPECT_EQ(params->at("role"), "operator");
    // Arrays compare in order, so this pins the sequence of the scopes as well as their names; the
    // signed text joins them in the same sequence.
    EXPECT_EQ(params->at("scopes"), nlohmann::json({"operator.admin", "operator.read", "operator.write",
                                                    "operator.approvals", "operator.pairing"}));
    // None gives no JSON, and the key list above has already shown that "auth" is absent for it.
    if (c.auth.json()) {
      EXPECT_EQ(params->at("auth"), *c.auth.json());
    }
    EXPECT_EQ(params->at("device").at("id"), device_identity.device_id);
  }

  auto params = connect_params(device_identity, GatewayAuth::None{}, kNonce, kTs, false);
  ASSERT_TRUE(params.has_value());
  // Comparing the dumped text pins the whole client block: an added, missing or changed member
  // fails. Keys are in sorted order and there is no spacing.
  EXPECT_EQ(params->at("client").dump(),
            R"({"deviceFamily":"desktop","id":"tarnwick-linux","mode":"ui","platform":"linux","version":"0.1.0"})");
}

TEST(ConnectParams, DeviceProofIsSignedOverTheV3Payload) {
  const GatewayDeviceIdentity device_identity = identity();
  const std::string scopes = "operator.admin,operator.read,operator.write,operator.approvals,operator.pairing";
  // The signed text is joined with bars, and the credential sits between head and tail. An empty
  // credential keeps its place, so for None the text runs
  // "|1700000000123||nonce-7f3a|linux|desktop" after the scopes.
  const std::string head =
      "v3|" + device_identity.device_id + "|tarnwick-linux|ui|operator|" + scopes + "|" + std::to_string(kTs) + "|";
  const std::string tail = "|" + std::string(kNonce) + "|linux|desktop";
  struct Case {
    GatewayAuth auth;
    std::string credential_field;
  };
  const std::vector<Case> cases{
      {GatewayAuth::DeviceToken{"dev-tok"}, "dev-tok"},
      {GatewayAuth::Token{"shared"}, "shared"},
      {GatewayAuth::Password{"pw"}, ""},  // a password is never part of the signed text
      {GatewayAuth::None{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential_field);
    const std::string payload = head + c.credential_field + tail;
    // Checks the text by itself before the signature, so a wrongly built payload can be told from
    // a wrong signing step.
    EXPECT_EQ(device_payload_v3(device_identity.device_id, operator_scopes(), kTs, c.auth, kNonce), payload);
    auto params = connect_params(device_identity, c.auth, kNonce, kTs, true);
    ASSERT_TRUE(params.has_value()) << params.error();
    const nlohmann::json& device = params->at("device");
    EXPECT_EQ(keys_of(device), (std::vector<std::string>{"id", "nonce", "publicKey", "signature", "signedAt"}));
    EXPECT_EQ(device.at("nonce"), kNonce);
    // Checks the stored type separately, since get would also convert a signed or floating-point
    // number.
    EXPECT_TRUE(device.at("signedAt").is_number_unsigned());
    EXPECT_EQ(device.at("signedAt").get<std::uint64_t>(), kTs);
    expect_signed_over(device, payload);
  }
}

TEST(ConnectParams, ProofWithOtherScopesAndABrokenKey) {
  GatewayDeviceIdentity device_identity = identity();
  const std::vector<std::string> granted{"operator.read", "operator.write"};
  // Signs with two scopes instead of the full operator list. With time 5, no credential and nonce
  // "n", the text must end in "operator.read,operator.write|5||n|linux|desktop".
  auto proof = device_identity.signed_device_with_scopes(GatewayAuth::None{}, "n", 5, granted);
  ASSERT_TRUE(proof.has_value()) << proof.error();
  expect_signed_over(*proof, "v3|" + device_identity.device_id +
                                 "|tarnwick-linux|ui|operator|operator.read,operator.write|5||n|linux|desktop");
  // The proof's key is derived from the secret key: the same key as the file's, in the other alphabet.
  auto file_key = base::base64_decode_standard_strict(device_identity.public_key);
  ASSERT_TRUE(file_key.has_value());
  // The stored key is decoded to bytes and encoded again, because the two base64 forms can differ
  // in characters and padding for the same key.
  EXPECT_EQ(proof->at("publicKey"), base::base64url_unpadded(*file_key));

  // Only the secret key is spoiled; the device id and public key stay intact. The whole call must
  // then fail with the key's error instead of returning parameters without a proof.
  device_identity.private_key = SecretText("broken");
  auto params = connect_params(device_identity, GatewayAuth::None{}, kNonce, kTs, true);
  ASSERT_FALSE(params.has_value());
  EXPECT_EQ(params.error(), "Gateway device private key is invalid.");
}

}  // namespace
}  // namespace gateway_ws

// The device proof a test received must verify under its own public key over exactly the payload the test expects.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/encoding.hpp"

namespace gateway_ws {

// Unpadded base64url key and signature of their exact sizes, and a signature that verifies.
inline void expect_signed_over(const nlohmann::json& device, const std::string& payload) {
  const std::string public_key = device.at("publicKey").get<std::string>();
  const std::string signature = device.at("signature").get<std::string>();
  EXPECT_EQ(public_key.size(), 43u);
  EXPECT_EQ(signature.size(), 86u);
  EXPECT_EQ(public_key.find_first_of("=+/"), std::string::npos) << public_key;
  EXPECT_EQ(signature.find_first_of("=+/"), std::string::npos) << signature;
  auto key = base::base64url_decode_unpadded(public_key);
  auto sig = base::base64url_decode_unpadded(signature);
  ASSERT_TRUE(key.has_value() && sig.has_value());
  ASSERT_EQ(key->size(), crypto_sign_PUBLICKEYBYTES);
  ASSERT_EQ(sig->size(), crypto_sign_BYTES);
  base::ensure_sodium();
  EXPECT_EQ(crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(payload.data()),
                                        payload.size(), key->data()),
            0)
      << payload;
}

}  // namespace gateway_ws

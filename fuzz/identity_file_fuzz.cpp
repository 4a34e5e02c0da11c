// Writes arbitrary bytes as the node's identity files ("node-identity-secret", "node-device-token" and its
// gateway record) and reads them as the node does with the credential store switched off. A secret that
// decodes must load as that identity from the file; a device token must come back trimmed and not blank, and
// name a gateway only when the record's digest matches the token.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "node_core/credentials.hpp"
#include "node_state_dir.hpp"
#include "fail.hpp"

namespace {

using fuzz::fail;

bool readable(std::string_view text) { return base::is_valid_utf8(text) && text.size() <= (std::size_t{1} << 20); }

void identity_secret(std::string_view secret_text) {
    auto secret = node_core::decode_identity_secret(secret_text);
    if (!secret) return;  // an unusable file makes a new identity; that path writes and is tested elsewhere
    if (node_core::decode_identity_secret(node_core::encode_identity_secret(*secret)) != secret) {
        fail("secret round trip", secret_text);
    }
    if (!readable(secret_text)) return;
    fuzz::write_state_file(node_core::kIdentitySecretFileName, secret_text);
    auto loaded = node_core::load_or_create_identity();
    if (!loaded || loaded->storage != node_core::kStorageFile) fail("identity not loaded from the file", secret_text);
    if (loaded->identity.secret_bytes() != *secret) fail("loaded another identity", secret_text);
}

void device_token(std::string_view token_text, std::string_view record_text) {
    fuzz::write_state_file(node_core::kDeviceTokenFileName, token_text);
    fuzz::write_state_file(node_core::kDeviceTokenBindingFileName, record_text);
    auto credential = node_core::load_device_credential();
    const std::string_view trimmed = base::trim_white_space(token_text);
    if (!readable(token_text) || trimmed.empty()) {
        if (credential) fail("device token from an unusable file", token_text);
        return;
    }
    if (!credential || credential->token != trimmed || credential->storage != node_core::kStorageFile) {
        fail("device token not read trimmed", token_text);
    }
    if (!credential->gateway) return;
    auto record = base::json::parse(record_text);
    if (!readable(record_text) || !record || !record->is_object()) fail("gateway from an unusable record", record_text);
    auto digest = record->find("tokenSha256");
    if (digest == record->end() || !digest->is_string()) fail("gateway without a digest", record_text);
    const auto& hex = digest->get_ref<const std::string&>();
    if (hex != node_core::sha256_hex(token_text) && hex != node_core::sha256_hex(trimmed)) {
        fail("gateway for another token", record_text);
    }
    if ((*record)["gateway"] != *credential->gateway) fail("another gateway", record_text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::node_state_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string secret_text = provider.ConsumeRandomLengthString(256);
    const std::string token_text = provider.ConsumeRandomLengthString(512);
    const std::string record_text = provider.ConsumeRemainingBytesAsString();
    identity_secret(secret_text);
    device_token(token_text, record_text);
    return 0;
}

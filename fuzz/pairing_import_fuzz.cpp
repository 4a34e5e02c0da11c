// Imports arbitrary bytes as a pairing payload and as a deep link. Whatever imports must give an endpoint
// whose file form reads back unchanged and whose URL is a secure WebSocket URL; deep-link codes are
// trimmed, non-empty, valid UTF-8 texts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "node_core/config.hpp"
#include "node_core/pairing.hpp"
#include "fail.hpp"

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

using fuzz::fail;

bool all_valid_utf8(const node_core::Endpoint& e) {
    return base::is_valid_utf8(e.host) && base::is_valid_utf8(e.context_path) &&
           (!e.tls_fingerprint || base::is_valid_utf8(*e.tls_fingerprint)) &&
           (!e.bootstrap_token || base::is_valid_utf8(*e.bootstrap_token));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto endpoint = node_core::import_endpoint_payload_at(input, kNow)) {
        if (!endpoint->ws_url().starts_with("wss://")) fail("ws_url is not wss", input);
        if (all_valid_utf8(*endpoint)) {
            auto again = node_core::parse_endpoint(node_core::endpoint_to_pretty_text(*endpoint));
            if (!again || *again != *endpoint) fail("endpoint does not read back", input);
        }
        if (endpoint->bootstrap_token && base::trim_white_space(*endpoint->bootstrap_token).empty())
            fail("blank bootstrap token kept", input);
    } else if (endpoint.error().empty()) {
        fail("empty message", input);
    }

    if (auto code = node_core::setup_code_from_deep_link(input)) {
        if (code->empty() || base::trim_white_space(*code).size() != code->size()) fail("untrimmed code", input);
        if (!base::is_valid_utf8(*code)) fail("code is not UTF-8", input);
    }
    if (!base::is_valid_utf8(node_core::percent_decode(input))) fail("percent_decode is not UTF-8", input);
    (void)node_core::import_pair_deep_link(input);
    return 0;
}

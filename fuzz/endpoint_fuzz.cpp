// Reads arbitrary bytes as the node's records (endpoint, node configuration, consent) and as a gateway
// URL. Whatever reads must write back to a text that reads to the same record; a URL split into an
// endpoint must have a trimmed, non-blank host.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "node_core/config.hpp"
#include "node_core/consent.hpp"
#include "fail.hpp"

namespace {

using fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto endpoint = node_core::parse_endpoint(input)) {
        auto pretty = node_core::parse_endpoint(node_core::endpoint_to_pretty_text(*endpoint));
        auto compact = node_core::parse_endpoint(node_core::endpoint_to_compact_text(*endpoint));
        if (!pretty || *pretty != *endpoint || !compact || *compact != *endpoint) fail("endpoint round trip", input);
        if (!endpoint->ws_url().starts_with("wss://")) fail("ws_url is not wss", input);
        (void)endpoint->to_node_config();
    }

    if (auto config = node_core::parse_node_config(input)) {
        auto again = node_core::parse_node_config(node_core::node_config_to_json(*config).dump());
        if (!again || *again != *config) fail("node config round trip", input);
    }

    if (auto consent = node_core::parse_consent_state(input)) {
        auto again = node_core::parse_consent_state(node_core::consent_state_to_pretty_text(*consent));
        if (!again || *again != *consent) fail("consent round trip", input);
    }

    if (auto endpoint = node_core::endpoint_from_ws_url(input)) {
        const std::string_view host = endpoint->host;
        if (host.empty() || base::trim_white_space(host).size() != host.size()) fail("host not trimmed", input);
        if (endpoint->context_path.empty() || endpoint->context_path.front() != '/') fail("context path", input);
    }
    return 0;
}

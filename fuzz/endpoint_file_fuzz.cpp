// Writes arbitrary bytes as "endpoint.json" and loads the node's endpoint from it. The file reader must give
// what the text reader gives, or the built-in default when the text is no endpoint; an endpoint that loaded
// must survive a save and a load, and always give a secure WebSocket URL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "node_core/config.hpp"
#include "node_state_dir.hpp"
#include "fail.hpp"

namespace {

using fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::node_state_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view file = node_core::kEndpointFileName;
    fuzz::write_state_file(file, input);

    const node_core::Endpoint loaded = node_core::load_endpoint();
    const auto parsed = node_core::parse_endpoint(input);
    const bool readable = base::is_valid_utf8(input) && input.size() <= (std::size_t{1} << 20);
    const node_core::Endpoint expected = (parsed && readable) ? *parsed : node_core::default_endpoint();
    if (loaded != expected) fail("file and text readers differ", input);
    if (!loaded.ws_url().starts_with("wss://")) fail("ws_url is not wss", input);

    fuzz::remove_state_file(file);
    auto saved = node_core::save_endpoint(loaded);
    if (base::trim_white_space(loaded.host).empty()) {
        if (saved || saved.error() != "Endpoint host is required.") fail("blank host saved", input);
        return 0;
    }
    if (!saved) fail("save failed", input);
    if (node_core::load_endpoint() != loaded) fail("save and load differ", input);
    return 0;
}

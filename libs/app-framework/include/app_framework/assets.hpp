#pragma once
// The embedded pages as the local page server sees them. The program's generated context provides an
// implementation over its compiled-in table; the framework only resolves paths and serves the bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_framework {

class AssetSource {
public:
    virtual ~AssetSource() = default;

    // The decompressed bytes of the entry with this key ("/index.html"), as a fresh buffer, or nothing when
    // the key is absent or its stored stream does not decode.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;

    // The content-security source expressions ("'sha256-…'") to add to script-src for a page key: the
    // global script hashes followed by the page's own.
    virtual std::vector<std::string> csp_hashes(std::string_view key) const = 0;
};

} // namespace app_framework

// The local pages compiled into the program: one raw Brotli stream per file, looked up by key in constant
// time, plus the script hashes that the pages' content-security policy needs.
//
// The build step (pages/tools/embed_assets.cpp) emits an `AssetTableData` over static arrays; `AssetTable`
// reads it without copying and decodes one entry per request into a fresh buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <app_context/phf.hpp>
#include <app_framework/assets.hpp>

namespace app_context {

// Key "/index.html" (path under the page folder, "/" separators, one leading "/") and the file as one
// complete Brotli stream with nothing around it.
struct AssetEntry {
    std::string_view key;
    std::string_view brotli;
};

// A page key and the extra source expressions of that page's inline scripts and styles.
struct PageHashEntry {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

// A perfect-hash map: `entries` are in slot order, so `phf::slot_of` gives the one slot a key can be in.
template <typename Entry>
struct PhfMap {
    std::uint64_t seed = 0;
    std::span<const phf::Displacement> displacements;
    std::span<const Entry> entries;

    const Entry* find(std::string_view key) const noexcept {
        const auto slot = phf::slot_of(key, seed, displacements, entries.size());
        if (!slot || entries[*slot].key != key) {
            return nullptr;
        }
        return &entries[*slot];
    }
};

struct AssetTableData {
    PhfMap<AssetEntry> assets;
    // "'sha256-<standard padded base64>'", one per script, for every page.
    std::span<const std::string_view> script_hashes;
    PhfMap<PageHashEntry> page_hashes;
};

// The table the build step generated from every file under pages/assets/.
const AssetTableData& embedded_asset_data() noexcept;

// Decodes one complete Brotli stream. Nothing when the stream is malformed, ends early or is followed by
// further bytes.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream);
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view stream);

class AssetTable final : public app_framework::AssetSource {
public:
    // Reads `data` in place; it must outlive the table (the generated data is static).
    explicit AssetTable(const AssetTableData& data = embedded_asset_data()) noexcept : data_(&data) {}

    // The decompressed bytes of `key`, or nothing when the key is absent or its stream does not decode.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;

    // The script hashes followed by the page hashes of `key` (none when `key` is no page).
    std::vector<std::string> csp_hashes(std::string_view key) const override;

    bool contains(std::string_view key) const noexcept { return data_->assets.find(key) != nullptr; }
    // The stored stream of `key`, unchanged.
    std::optional<std::string_view> compressed(std::string_view key) const noexcept;
    // Every key, in slot order.
    std::vector<std::string_view> keys() const;
    std::size_t size() const noexcept { return data_->assets.entries.size(); }
    std::span<const std::string_view> script_hashes() const noexcept { return data_->script_hashes; }

private:
    const AssetTableData* data_;
};

}  // namespace app_context

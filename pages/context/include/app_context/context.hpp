// The generated application context: the whole record start-up hands to the framework once, immutable
// afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <app_context/asset_table.hpp>
#include <app_context/capabilities.hpp>
#include <app_context/config.hpp>

namespace app_context {

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;  // 8 bits per channel, rows top to bottom
};

// The default icon of every window: 32×32 RGBA, 4096 bytes, compiled in.
RgbaImage default_window_icon() noexcept;

// The page-API scripts, in load order: the framework's core script, then one per plug-in with a page API.
std::span<const std::string_view> page_api_scripts() noexcept;

// What the command gate decides with: every manifest and the static grants resolved for this system.
struct RuntimeAuthority {
    std::vector<Manifest> manifests;
    ResolvedGrants grants;
};

struct AppContext {
    AppConfig config;
    std::shared_ptr<const AssetTable> assets;
    RgbaImage default_window_icon;
    std::optional<RgbaImage> app_icon;
    std::optional<RgbaImage> tray_icon;
    PackageInfo package;
    std::vector<std::string> page_api_scripts;
    RuntimeAuthority authority;
};

// Builds the record. It only fills data; it fails only when the compiled-in data does not parse (a version,
// a permission identifier or a label pattern), with a sentence naming what.
std::expected<AppContext, std::string> generate_context();

// The package information: name, parsed version, authors, description and package name.
std::expected<PackageInfo, std::string> package_info();

}  // namespace app_context

/*
 * Puts together everything the application starts with: configuration, package details, page
 * assets, icon, script names and command grants. generate_context runs the steps in order and
 * returns the error text of the first one that fails, so a caller gets a complete context or none.
 * The icon and the script names are constants built into the program.
 */
#include <app_context/context.hpp>

#include <array>

namespace app_context {

namespace {

constexpr std::uint32_t k_icon_size = 32;

// The window icon: a green disc with a pale ring inside, drawn with 4×4 samples per pixel for smooth edges.
// Computed at compile time so the program carries only the finished pixels.
constexpr std::array<std::uint8_t, k_icon_size * k_icon_size * 4> make_icon() {
    std::array<std::uint8_t, k_icon_size * k_icon_size * 4> px{};
    constexpr int samples = 4;
    constexpr int scale = k_icon_size * samples;  // sub-sample grid 128 × 128
    constexpr int centre = scale;                 // doubled coordinates: centre at 128
    // Lengths are in half sub-samples, 8 to a pixel, so the radii become 120, 80 and 56.
    constexpr int outer = 15 * 2 * samples;       // radius 15 px
    constexpr int ring_out = 10 * 2 * samples;
    constexpr int ring_in = 7 * 2 * samples;
    for (std::uint32_t y = 0; y < k_icon_size; ++y) {
        for (std::uint32_t x = 0; x < k_icon_size; ++x) {
            int disc = 0;
            int ring = 0;
            for (int sy = 0; sy < samples; ++sy) {
                for (int sx = 0; sx < samples; ++sx) {
                    // The +1 picks the middle of each sub-sample. Offsets run over odd values from
                    // -127 to 127, which keeps the icon symmetric and the arithmetic in whole
                    // numbers.
                    const int dx = (static_cast<int>(x) * samples + sx) * 2 + 1 - centre;
                    const int dy = (static_cast<int>(y) * samples + sy) * 2 + 1 - centre;
                    const int d2 = dx * dx + dy * dy;
                    if (d2 <= outer * outer) {
                        ++disc;
                        // Tested only inside the disc, so ring never exceeds disc and the blend
                        // below stays between the two colours.
                        if (d2 <= ring_out * ring_out && d2 >= ring_in * ring_in) {
                            ++ring;
                        }
                    }
                }
            }
            const int total = samples * samples;
            // Blend the ring colour over the disc colour by the ring's share of the covered samples.
            const auto mix = [&](int base, int top) {
                // Dividing by the covered samples keeps edge colours at full strength and leaves
                // fading to alpha. With disc 16 and ring 4, red is (31 * 12 + 232 * 4) / 16 = 81.
                // Pixels outside the disc would divide by zero, hence the test.
                return disc == 0 ? 0 : static_cast<std::uint8_t>((base * (disc - ring) + top * ring) / disc);
            };
            const std::size_t i = (y * k_icon_size + x) * 4;
            px[i + 0] = mix(0x1f, 0xe8);
            px[i + 1] = mix(0x6f, 0xf4);
            px[i + 2] = mix(0x5c, 0xee);
            // Full cover, 16 of 16, gives 255; half cover, 8 of 16, gives 127.
            px[i + 3] = static_cast<std::uint8_t>(disc * 255 / total);
        }
    }
    return px;
}

constexpr auto k_icon = make_icon();

// Adjust the count with the list: too small does not compile, too large leaves empty names at the
// end.
constexpr std::array<std::string_view, 9> k_page_api_scripts = {
    "core", "autostart", "deep-link", "dialog", "global-shortcut", "opener", "process", "updater", "window-state",
};

}  // namespace

RgbaImage default_window_icon() noexcept { return {k_icon_size, k_icon_size, k_icon}; }

// The span views a static array, so it stays valid for the whole run.
std::span<const std::string_view> page_api_scripts() noexcept { return k_page_api_scripts; }

std::expected<PackageInfo, std::string> package_info() {
    auto version = parse_version("0.1.0");
    if (!version) {
        return std::unexpected(version.error());
    }
    return PackageInfo{
        .name = "Ormel Desktop",
        .version = std::move(*version),
        .authors = {},
        .description = "Ormel Desktop companion",
        .package_name = "ormel-desktop",
    };
}

std::expected<AppContext, std::string> generate_context() {
    AppContext context;
    context.config = app_config();
    // Only a check: the parsed value is dropped, and the package details carry their own version.
    if (auto v = parse_version(context.config.identity.version); !v) {
        return std::unexpected(v.error());
    }
    auto package = package_info();
    if (!package) {
        return std::unexpected(package.error());
    }
    context.package = std::move(*package);
    context.assets = std::make_shared<const AssetTable>();
    context.default_window_icon = default_window_icon();
    context.page_api_scripts.assign(k_page_api_scripts.begin(), k_page_api_scripts.end());
    // Must be set before resolve, which looks up the capabilities' permission names in these
    // manifests.
    context.authority.manifests = permission_manifests();
    // A single capability that cannot be resolved fails the whole context, so the program never
    // gets a partial set of grants.
    auto grants = resolve(context.config.security.capabilities, context.authority.manifests, target_platform);
    if (!grants) {
        return std::unexpected(grants.error().message());
    }
    context.authority.grants = std::move(*grants);
    return context;
}

}  // namespace app_context

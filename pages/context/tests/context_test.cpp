/*
 * Pins the fixed values that the app_context functions return: the configuration, the window icon,
 * the package details and the generated context, and checks how version text is parsed. Each test
 * fetches what it needs anew, so the tests share no state and can run in any order. Several
 * expectations tie two sources together, such as the configured version text and the parsed
 * package version. A deliberate change to the configuration therefore needs a matching change
 * here.
 */
#include <app_context/context.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <base/encoding.hpp>

namespace {

using namespace app_context;

TEST(AppConfig, Identity) {
    const AppConfig config = app_config();
    EXPECT_EQ(config.identity.product_name, "Ormel Desktop");
    EXPECT_EQ(config.identity.version, "0.1.0");
    EXPECT_EQ(config.identity.identifier, "example.ormel.desktop");
    EXPECT_FALSE(config.use_identifier_as_application_id);
}

TEST(AppConfig, OnlyTheMainWindowIsConfigured) {
    const AppConfig config = app_config();
    ASSERT_EQ(config.windows.size(), 1U);
    const WindowConfig* main = config.window("main");
    // ASSERT ends the test here on a null pointer, because the lines below dereference it.
    ASSERT_NE(main, nullptr);
    EXPECT_FALSE(main->create_at_start);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->title, "Ormel Desktop");
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(main->inner_size, (LogicalSize{1080, 720}));
    EXPECT_EQ(main->min_inner_size, (LogicalSize{720, 520}));
    EXPECT_FALSE(main->max_inner_size.has_value());
    EXPECT_FALSE(main->position.has_value());
    EXPECT_TRUE(main->center);
    EXPECT_TRUE(main->resizable && main->maximizable && main->minimizable && main->closable);
    EXPECT_FALSE(main->fullscreen || main->maximized || main->transparent);
    EXPECT_TRUE(main->focus && main->focusable && main->visible);
    EXPECT_TRUE(main->decorations);
    EXPECT_TRUE(main->shadow);
    EXPECT_FALSE(main->always_on_top || main->always_on_bottom || main->visible_on_all_workspaces ||
                 main->skip_taskbar || main->content_protected);
    EXPECT_TRUE(main->drag_drop_enabled);
    EXPECT_FALSE(main->incognito || main->zoom_hotkeys_enabled || main->browser_extensions_enabled ||
                 main->javascript_disabled);
    EXPECT_FALSE(main->use_https_scheme);
    EXPECT_FALSE(main->user_agent || main->data_directory || main->devtools || main->background_color);
    // Lookup must match the name exactly: "Main" differs from the configured "main" in case alone
    // and still has to give null.
    for (std::string_view other : {"quickchat", "gateway-settings", "Main", ""}) {
        EXPECT_EQ(config.window(other), nullptr) << other;
    }
}

TEST(AppConfig, SecurityPolicy) {
    const AppConfig config = app_config();
    // The policy is compared as one string, so directive order and spacing count. Adjacent
    // literals join with nothing between them, hence the space that ends the first piece.
    EXPECT_EQ(config.security.csp,
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: http: https:; "
              "media-src 'self' data: blob: http: https:; connect-src ipc: http://ipc.localhost");
    EXPECT_EQ(content_security_policy(), config.security.csp);
    EXPECT_TRUE(config.security.csp_modification_excluded.empty());
    EXPECT_FALSE(config.security.freeze_prototype);
    EXPECT_FALSE(config.security.asset_protocol_enabled);
    EXPECT_TRUE(config.security.asset_protocol_scope.empty());
    EXPECT_EQ(config.security.capabilities, static_capabilities());
    EXPECT_TRUE(config.global_page_api);
}

TEST(AppConfig, PluginSettings) {
    const AppConfig config = app_config();
    EXPECT_EQ(config.plugins.deep_link.desktop_schemes, std::vector<std::string>{"ormel"});
    EXPECT_TRUE(config.plugins.updater.endpoints.empty());
    const auto json = config.plugins.as_json();
    ASSERT_EQ(json.size(), 2U);
    // at() throws on a missing key, which fails the test instead of adding an entry as operator[]
    // could. The explicit array() below also tells an empty list from a JSON null.
    EXPECT_EQ(json.at("deep-link").at("desktopSchemes"), nlohmann::json::array({"ormel"}));
    EXPECT_EQ(json.at("updater").at("endpoints"), nlohmann::json::array());
    EXPECT_EQ(json.at("updater").at("publicKey"), config.plugins.updater.public_key);
}

TEST(AppConfig, UpdaterKeyIsAMinisignPublicKey) {
    // Should app_config() return by value, binding a reference to this nested member keeps the
    // whole temporary alive until the test ends.
    const std::string& key = app_config().plugins.updater.public_key;
    EXPECT_EQ(key, updater_public_key());
    // Base64 writes 3 bytes as 4 characters, so 152 characters hold at most 114 bytes.
    EXPECT_EQ(key.size(), 152U);
    const auto decoded = base::base64_decode_standard_strict(key);
    ASSERT_TRUE(decoded.has_value());
    const std::string text(decoded->begin(), decoded->end());
    const auto newline = text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string comment = text.substr(0, newline);
    EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key"));
    ASSERT_TRUE(text.ends_with("\n"));
    // Takes what lies between the first newline and the final one. With 114 bytes and the first
    // newline at index 56, that is 114 - 56 - 2 = 56 characters, which decode to 42 bytes. If the
    // first newline were also the last, the length would wrap round, substr would give an empty
    // string, and the size check below would stop the test.
    const std::string key_line = text.substr(newline + 1, text.size() - newline - 2);
    const auto raw = base::base64_decode_standard_strict(key_line);
    ASSERT_TRUE(raw.has_value());
    // 2 algorithm bytes, 8 key id bytes and 32 key bytes make 42. The indexing and iterator
    // arithmetic below rely on this length.
    ASSERT_EQ(raw->size(), 42U) << "algorithm, key id, Ed25519 key";
    EXPECT_EQ((*raw)[0], 'E');
    EXPECT_EQ((*raw)[1], 'd');
    // The comment names the key id as a little-endian number in upper-case hex.
    std::vector<std::uint8_t> id(raw->begin() + 2, raw->begin() + 10);
    // Puts the most significant byte first, as a number is written: bytes 01 02 ... 08 become
    // 0807060504030201.
    std::reverse(id.begin(), id.end());
    std::string hex = base::hex_encode(id);
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF.
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_TRUE(comment.ends_with(hex)) << comment;
}

TEST(AppConfig, Bundle) {
    const AppConfig config = app_config();
    EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.png"}));
    EXPECT_EQ(config.bundle.frontend_dist, "../ui");
}

TEST(AppContext, DefaultWindowIcon) {
    const RgbaImage icon = default_window_icon();
    EXPECT_EQ(icon.width, 32U);
    EXPECT_EQ(icon.height, 32U);
    // 32 x 32 pixels of 4 bytes each. It must hold before alpha() indexes the buffer, as
    // operator[] checks no bounds.
    ASSERT_EQ(icon.rgba.size(), 4096U);
    // Pixels are stored row by row with alpha as the fourth byte: (16, 2) reads byte (2 * 32 + 16)
    // * 4 + 3 = 323, and (31, 31) reads 4095, the last one.
    const auto alpha = [&](std::size_t x, std::size_t y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    EXPECT_EQ(alpha(16, 2), 255);
}

TEST(AppContext, PackageInformation) {
    const auto package = package_info();
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->name, "Ormel Desktop");
    EXPECT_EQ(package->version, (Version{0, 1, 0, "", ""}));
    EXPECT_EQ(package->version.text(), "0.1.0");
    EXPECT_TRUE(package->authors.empty());
    EXPECT_EQ(package->description, "Ormel Desktop companion");
    EXPECT_EQ(package->package_name, "ormel-desktop");
}

TEST(AppContext, GeneratedRecord) {
    const auto context = generate_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->config.identity.identifier, "example.ormel.desktop");
    ASSERT_NE(context->assets, nullptr);
    // Asset keys start with a slash, unlike the window's url, "index.html".
    EXPECT_TRUE(context->assets->contains("/index.html"));
    EXPECT_EQ(context->default_window_icon.rgba.size(), 4096U);
    EXPECT_FALSE(context->app_icon.has_value());
    EXPECT_FALSE(context->tray_icon.has_value());
    // The version is held twice, as text in the configuration and as parsed numbers in the
    // package, and both must agree.
    EXPECT_EQ(context->package.version.text(), context->config.identity.version);
    EXPECT_EQ(context->page_api_scripts,
              (std::vector<std::string>{"core", "autostart", "deep-link", "dialog", "global-shortcut", "opener",
                                        "process", "updater", "window-state"}));
    // Exact totals, so adding or removing a grant or a manifest means updating these numbers.
    EXPECT_EQ(context->authority.grants.allowed.size(), 49U);
    EXPECT_TRUE(context->authority.grants.denied.empty());
    EXPECT_EQ(context->authority.manifests.size(), 20U);
}

TEST(Versions, Parsing) {
    struct Case {
        std::string_view text;
        std::optional<Version> parsed;
    };
    // An empty optional marks text that must be rejected. Leading zeros are refused in the numbers
    // and in a numeric pre-release part, but allowed in build metadata ("+001"). Just the first
    // hyphen separates, so "x-y" stays whole. The twenty nines exceed the largest 64-bit value and
    // must fail rather than wrap.
    const std::vector<Case> cases = {
        {"0.1.0", Version{0, 1, 0, "", ""}},
        {"10.20.30", Version{10, 20, 30, "", ""}},
        {"1.0.0-beta.2", Version{1, 0, 0, "beta.2", ""}},
        {"1.0.0-rc.1+build.5", Version{1, 0, 0, "rc.1", "build.5"}},
        {"1.0.0+001", Version{1, 0, 0, "", "001"}},
        {"1.0.0-x-y", Version{1, 0, 0, "x-y", ""}},
        {"", std::nullopt},
        {"1", std::nullopt},
        {"1.0", std::nullopt},
        {"1.0.0.0", std::nullopt},
        {"01.0.0", std::nullopt},
        {"1.0.0-", std::nullopt},
        {"1.0.0+", std::nullopt},
        {"1.0.0-01", std::nullopt},
        {"1.0.0-a..b", std::nullopt},
        {"v1.0.0", std::nullopt},
        {"1.0.0 ", std::nullopt},
        {"1.-1.0", std::nullopt},
        {"99999999999999999999.0.0", std::nullopt},
    };
    for (const Case& c : cases) {
        // Adds the case's text to failure messages. A failed ASSERT leaves the whole test, so
        // later cases then go unchecked.
        SCOPED_TRACE(c.text);
        const auto parsed = parse_version(c.text);
        if (c.parsed) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(*parsed, *c.parsed);
            // text() must rebuild the input character for character, including "+001" with its
            // zeros.
            EXPECT_EQ(parsed->text(), c.text);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error(), "invalid version `" + std::string(c.text) + "`");
        }
    }
}

}  // namespace

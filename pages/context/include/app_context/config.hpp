// The generated application configuration: identity, the one configured window, the security policy,
// plug-in settings and bundle settings, as typed data. Nothing here is read from a file or the environment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <app_context/capabilities.hpp>

namespace app_context {

// The framework's IPC host, which the policy lets pages connect to over plain HTTP.
inline constexpr std::string_view ipc_host = "ipc.localhost";

// A semantic version: numeric core, optional pre-release and build parts (dot-separated identifiers).
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre = {};
    std::string build = {};

    std::string text() const;
    friend bool operator==(const Version&, const Version&) = default;
};

// Strict: "MAJOR.MINOR.PATCH" without leading zeros, then "-pre" and "+build" with non-empty identifiers
// of ASCII letters, digits and "-" (numeric pre-release identifiers without leading zeros).
std::expected<Version, std::string> parse_version(std::string_view text);

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::vector<std::string> authors;
    std::string description;
    std::string package_name;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// One configured window. Unset optionals keep the framework's defaults.
struct WindowConfig {
    std::string label;
    bool create_at_start = false;
    std::string url;  // an application page, relative to the app origin
    std::string title;
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<LogicalSize> max_inner_size;
    std::optional<LogicalPosition> position;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool focus = true;      // takes focus when shown
    bool focusable = true;  // can take focus at all
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool drag_drop_enabled = true;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool javascript_disabled = false;
    bool use_https_scheme = false;
    std::optional<std::string> user_agent;
    std::optional<std::string> proxy_url;
    std::optional<std::string> data_directory;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> window_classname;
    std::optional<std::string> parent;
    std::optional<std::string> theme;
    std::optional<std::array<std::uint8_t, 4>> background_color;  // RGBA
    std::optional<bool> devtools;
    std::optional<std::string> background_throttling;
    std::optional<std::string> window_effects;
};

struct SecurityConfig {
    std::string csp;
    // Directives the page server must not extend with hashes or nonces; none, so script-src takes the hashes.
    std::vector<std::string> csp_modification_excluded;
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    std::vector<Capability> capabilities;
};

struct DeepLinkSettings {
    std::vector<std::string> desktop_schemes;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    // Standard base64 of a minisign public key in its two-line text form.
    std::string public_key;
};

struct PluginSettings {
    DeepLinkSettings deep_link;
    UpdaterSettings updater;

    // Plug-in name → its settings as JSON; plug-ins without settings are absent.
    std::map<std::string, nlohmann::json> as_json() const;
};

struct BundleConfig {
    std::vector<std::string> icons;
    std::string frontend_dist;  // page folder, relative to the configuration
};

struct AppConfig {
    Identity identity;
    // The identifier is not handed to GTK as the application id; start-up names the application itself.
    bool use_identifier_as_application_id = false;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool global_page_api = true;
    PluginSettings plugins;
    BundleConfig bundle;

    const WindowConfig* window(std::string_view label) const noexcept;
};

// The configuration with the values this program is built with.
AppConfig app_config();

// The content-security policy of every local page, before the page server adds script hashes.
std::string content_security_policy();

// Standard base64 of the updater's minisign public key text.
std::string_view updater_public_key() noexcept;

}  // namespace app_context

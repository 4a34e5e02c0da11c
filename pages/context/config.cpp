/*
 * Holds the program's fixed settings and the version parser that goes with them. parse_version
 * splits a text from the outside in: the build part comes off first, then the pre-release part,
 * and the three numbers are read from what is left. Version::text joins the same parts again.
 * app_config fills a fresh AppConfig from constants, the policy text and the static capabilities,
 * and keeps no state between calls.
 */
#include <app_context/config.hpp>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace app_context {

namespace {

// The updater checks downloads against this key. Its secret half is not kept with the project: a build that
// publishes updates configures endpoints and a key of its own.
constexpr std::string_view k_updater_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDMyNUQxQTZCRkE3NTFBN0EKUldSNkduWDZheHBkTXNzZm5sWXpxYnJxS3lHMHRW"
    "M3FDVVZqSVp5RGdtTmgvSjNRUGpVazZoY0oK";

// Accepts "0" and "10" but not "", "01" or "+1", so each number has one spelling.
std::optional<std::uint64_t> parse_number(std::string_view part) {
    if (part.empty() || (part.size() > 1 && part[0] == '0') ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    // The digits are already checked, so what can still fail here is range: 18446744073709551616
    // is one too large for 64 bits and gives nothing.
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || end != part.data() + part.size()) {
        return std::nullopt;
    }
    return value;
}

// Checks a dot-separated list. An empty part fails, so "", "a..b" and "a." are all refused.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            })) {
            return false;
        }
        const bool numeric = std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        // With the flag set, "rc.01" is refused while "rc.0" and "rc.0a" pass. Build parts are
        // checked without it, so "001" is fine there.
        if (numeric_without_leading_zero && numeric && part.size() > 1 && part[0] == '0') {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

}  // namespace

// Gives back exactly the text that parse_version accepted, since leading zeros and empty suffixes
// never get through it.
std::string Version::text() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) {
        out += "-" + pre;
    }
    if (!build.empty()) {
        out += "+" + build;
    }
    return out;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    // Made before any cutting, so each refusal quotes the whole input and not the remainder.
    const auto invalid = std::unexpected(fmt::format("invalid version `{}`", text));
    Version v;
    std::string_view rest = text;
    // The plus must be looked for before the dash, because a build part may contain dashes:
    // "1.0.0+a-b" has build "a-b" and no pre-release.
    if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
        if (!valid_identifiers(v.build, false)) {
            return invalid;
        }
    }
    // Cuts at the first dash only, so "1.0.0-x-y" has pre-release "x-y".
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        if (!valid_identifiers(v.pre, true)) {
            return invalid;
        }
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = rest.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return invalid;
        }
        const auto number = parse_number(rest.substr(0, dot));
        if (!number) {
            return invalid;
        }
        *fields[i] = *number;
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    return v;
}

// The JSON key names are set here, so a new plug-in setting shows up only once it is listed.
std::map<std::string, nlohmann::json> PluginSettings::as_json() const {
    return {
        {"deep-link", nlohmann::json{{"desktopSchemes", deep_link.desktop_schemes}}},
        {"updater", nlohmann::json{{"endpoints", updater.endpoints}, {"publicKey", updater.public_key}}},
    };
}

// Returns the first window with this label, or null. The pointer goes into the windows list, so it
// lasts only while that list is unchanged and the config is alive.
const WindowConfig* AppConfig::window(std::string_view label) const noexcept {
    const auto it =
        std::find_if(windows.begin(), windows.end(), [&](const WindowConfig& w) { return w.label == label; });
    return it == windows.end() ? nullptr : &*it;
}

// A given connect-src replaces default-src for connections, so 'self' does not apply to them.
// Inline scripts and styles need a hash or nonce added to this text.
std::string content_security_policy() {
    return fmt::format(
        "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: http: https:; "
        "media-src 'self' data: blob: http: https:; connect-src ipc: http://{}",
        ipc_host);
}

std::string_view updater_public_key() noexcept { return k_updater_public_key; }

AppConfig app_config() {
    AppConfig config;
    // generate_context refuses a version that does not parse. package_info has its own copy of the
    // name and version, so change both together.
    config.identity = {
        .product_name = "Ormel Desktop",
        .version = "0.1.0",
        .identifier = "example.ormel.desktop",
    };

    WindowConfig main;
    main.label = "main";
    main.create_at_start = false;  // the set-up step builds it, with its own scripts and hooks
    main.url = "index.html";
    main.title = "Ormel Desktop";
    main.inner_size = {1080, 720};
    main.min_inner_size = LogicalSize{720, 520};
    main.center = true;
    config.windows.push_back(std::move(main));

    config.security.csp = content_security_policy();
    config.security.freeze_prototype = false;
    config.security.asset_protocol_enabled = false;
    // generate_context resolves the command grants from this list, so it has to be filled in here.
    config.security.capabilities = static_capabilities();

    config.global_page_api = true;
    config.plugins.deep_link.desktop_schemes = {"ormel"};
    config.plugins.updater.endpoints = {};
    config.plugins.updater.public_key = std::string(k_updater_public_key);

    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png"};
    config.bundle.frontend_dist = "../ui";
    return config;
}

}  // namespace app_context

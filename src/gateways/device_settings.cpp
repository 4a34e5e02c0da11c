/*
 * Describes this desktop as a JSON document, pushes that document into the web view labelled
 * "main" as a script, and turns a panel name into an address below the dashboard's own. A push
 * builds its own document, and the revision comes from one process-wide counter, so a pushed
 * document and a directly requested one never carry the same number. Panel addresses touch neither
 * the counter nor the app: they are derived from the dashboard's URL alone.
 */
#include "gateways/device_settings.hpp"

#include <array>
#include <atomic>
#include <cstdlib>

#include "app_framework/app.hpp"
#include "base/text.hpp"

namespace native_device_settings {

namespace {

std::atomic<std::uint64_t> device_settings_revision{0};

nlohmann::json profile_name() {
    const char* value = std::getenv("TARNWICK_PROFILE");
    // Invalid UTF-8 becomes null here because dump() throws on such a string by default. A
    // variable set to nothing still gives an empty string, not null.
    if (value == nullptr || !base::is_valid_utf8(std::string_view(value))) return nullptr;
    return std::string(value);
}

}  // namespace

nlohmann::json snapshot(std::string_view app_version) {
    const std::uint64_t revision = device_settings_revision.fetch_add(1) + 1;
    const std::string version(app_version);
    return nlohmann::json{
        {"browser", {{"chromeSetupActions", {"inspect", "install", "verify"}}}},
        {"capabilities", nlohmann::json::object()},
        {"contract", 1},
        {"desktopSharing", {{"state", "off"}}},
        {"device",
         {{"appBuild", version},
          {"appVersion", version},
          {"formFactor", "desktop"},
          {"platform", "linux"},
          {"profileName", profile_name()}}},
        {"permissions", {{"entries", nlohmann::json::array()}}},
        {"revision", revision},
        {"voice", {{"supported", false}, {"wakeEnabled", false}}},
    };
}

void publish(app_framework::App& app, std::string_view app_version, const PublicationScript& publication_script) {
    // The revision is spent before it is known whether a page can take it, so a skipped push
    // leaves a gap: 4, then 6.
    const std::string payload = snapshot(app_version).dump();
    auto script = publication_script ? publication_script(payload) : std::nullopt;
    if (!script || !app.webviews().exists("main")) return;
    (void)app.evaluate("main", std::move(*script));
}

std::expected<std::optional<base::Url>, std::string> panel_url(const base::Url& dashboard, std::string_view panel) {
    std::string_view segments;
    if (panel == "gateways") return std::optional<base::Url>{};
    if (panel == "ai-setup") {
        segments = "settings/model-setup";
    } else if (panel == "permissions") {
        segments = "settings/device/permissions";
    } else {
        return std::unexpected(std::string("This panel is not supported by Tarnwick-Brannic."));
    }
    // A URL with an opaque path, such as "mailto:a", has no segments to append to.
    if (dashboard.has_opaque_path()) return std::unexpected(std::string("The Gateway dashboard URL is invalid."));
    // A serialised path holds no "?" or "#", so the first of them starts the query or the fragment.
    std::string_view href = dashboard.href();
    href = href.substr(0, href.find_first_of("?#"));
    // One final empty segment goes, so a trailing "/" does not leave an empty segment before the panel's.
    if (href.ends_with('/')) href.remove_suffix(1);
    auto url = base::Url::parse(std::string(href) + "/" + std::string(segments));
    if (!url) return std::unexpected(std::string("The Gateway dashboard URL is invalid."));
    return std::optional<base::Url>{std::move(*url)};
}

}  // namespace native_device_settings

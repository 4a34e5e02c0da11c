/*
 * Works out which commands a calling window or webview may run, and refuses the rest. Manifests
 * translate permission identifiers into command keys, while capabilities tie permissions to
 * window, webview and origin conditions. resolve() combines the two into tables of allowed and
 * denied grants, which admit() consults with a call's command, labels and URL. The path from
 * identifier to keys runs through parse_permission_id, expand and command_key, and a failure on it
 * comes back as an AclError. CommandAuthority holds such tables behind a mutex, so capabilities
 * can be added while calls are being checked.
 */
#include <app_context/capabilities.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include <base/url.hpp>
#include <fmt/format.h>

namespace app_context {

namespace {

// This list is the union of the two below, which share no name: 32 + 13 = 45. The sizes are
// written out, so an extra name fails to compile, while a removed one leaves an empty view at the
// end. Change the count together with the list.
constexpr std::array<std::string_view, 45> k_page_commands = {
    "bootstrap",
    "connect_remote_gateway",
    "install_cli",
    "gateway_action",
    "close_connection_settings",
    "gateway_request",
    "build_info",
    "native_node_start",
    "native_node_stop",
    "native_node_status",
    "native_node_connect",
    "native_node_endpoint_get",
    "native_node_endpoint_set",
    "native_node_has_credential",
    "native_node_identity",
    "native_node_pairing_code",
    "native_consent_status",
    "native_consent_set",
    "native_consent_accept",
    "native_consent_reset",
    "native_consent_admitted_commands",
    "quickchat_shortcut",
    "quickchat_set_shortcut",
    "quickchat_set_expanded",
    "quickchat_send",
    "quickchat_agents",
    "quickchat_select_agent",
    "quickchat_identity",
    "quickchat_ready",
    "quickchat_hide",
    "quickchat_activate",
    "quickchat_show_dashboard",
    "quickchat_sync_widgets",
    "quickchat_refresh_widget_surface",
    "discover_gateways",
    "connect_discovered_gateway",
    "gateway_profile_request",
    "native_device_settings_request",
    "native_browser_request",
    "window_chrome_request",
    "window_chrome_drag",
    "updater_ready",
    "check_for_updates",
    "relaunch",
    "open_release_page",
};

// app_manifest gives each of these names its own allow and deny permission, so a name added here
// also becomes two identifiers that a capability can use.
constexpr std::array<std::string_view, 32> k_permissioned_commands = {
    "bootstrap",
    "build_info",
    "check_for_updates",
    "close_connection_settings",
    "connect_discovered_gateway",
    "connect_remote_gateway",
    "discover_gateways",
    "gateway_action",
    "gateway_profile_request",
    "gateway_request",
    "install_cli",
    "native_browser_request",
    "native_consent_accept",
    "native_consent_admitted_commands",
    "native_consent_reset",
    "native_consent_set",
    "native_consent_status",
    "native_device_settings_request",
    "native_node_connect",
    "native_node_endpoint_get",
    "native_node_endpoint_set",
    "native_node_has_credential",
    "native_node_identity",
    "native_node_pairing_code",
    "native_node_start",
    "native_node_status",
    "native_node_stop",
    "open_release_page",
    "relaunch",
    "updater_ready",
    "window_chrome_drag",
    "window_chrome_request",
};

// These are granted as one block by allow-quickchat and get no separate allow or deny permission.
// A name added here therefore reaches whoever holds that one permission.
constexpr std::array<std::string_view, 13> k_quickchat_commands = {
    "quickchat_activate",
    "quickchat_agents",
    "quickchat_hide",
    "quickchat_identity",
    "quickchat_ready",
    "quickchat_select_agent",
    "quickchat_send",
    "quickchat_set_expanded",
    "quickchat_set_shortcut",
    "quickchat_shortcut",
    "quickchat_show_dashboard",
    "quickchat_refresh_widget_surface",
    "quickchat_sync_widgets",
};

// Permission identifiers use hyphens where commands use underscores: install_cli becomes
// install-cli, and so allow-install-cli. The command kept inside the permission stays in its
// underscore form, since that is what a call is looked up by.
std::string hyphenated(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// The range constructor builds each string explicitly; a brace list of views would not convert to
// strings on its own.
std::vector<std::string> strings(std::initializer_list<std::string_view> items) {
    return {items.begin(), items.end()};
}

Manifest app_manifest() {
    Manifest m;
    m.key = std::string(app_manifest_key);
    // The pairs make 64 permissions, and the quickchat group below brings the total to 65.
    for (std::string_view command : k_permissioned_commands) {
        m.permissions.push_back({"allow-" + hyphenated(command), {std::string(command)}, {}});
        m.permissions.push_back({"deny-" + hyphenated(command), {}, {std::string(command)}});
    }
    m.permissions.push_back(
        {"allow-quickchat", std::vector<std::string>(k_quickchat_commands.begin(), k_quickchat_commands.end()), {}});
    // Kept in identifier order, as a manifest keyed by identifier lists them.
    std::sort(m.permissions.begin(), m.permissions.end(),
              [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
    return m;
}

// A plug-in manifest of allow/deny pairs for `commands`, with a "default" set of the given allows.
Manifest plugin_manifest(std::string key, std::initializer_list<std::string_view> commands,
                         std::vector<std::string> defaults) {
    // The defaults must be written as hyphenated permission names, not as commands, because expand
    // looks them up among the identifiers made here. A default with no matching command surfaces
    // later as UnknownPermission, when the set is expanded.
    Manifest m;
    m.key = std::move(key);
    for (std::string_view command : commands) {
        m.permissions.push_back({"allow-" + hyphenated(command), {std::string(command)}, {}});
        m.permissions.push_back({"deny-" + hyphenated(command), {}, {std::string(command)}});
    }
    m.sets.push_back({"default", std::move(defaults)});
    return m;
}

constexpr std::array<std::string_view, 9> k_core_modules = {"app",  "event", "image",   "menu",  "path",
                                                            "resources", "tray", "webview", "window"};

// Accepts a nonempty run of lower-case ASCII letters, digits, hyphens and underscores. The colon
// is excluded because it separates the parts of an identifier.
bool valid_component(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// The first manifest with the key wins, so a later one with the same key would have no effect. The
// pointer refers into the caller's span and lasts no longer than its elements.
const Manifest* find_manifest(std::span<const Manifest> manifests, std::string_view key) {
    for (const Manifest& m : manifests) {
        if (m.key == key) {
            return &m;
        }
    }
    return nullptr;
}

// A linear search keeps the order in which commands were first seen, which a set would lose.
// Overlapping permission sets therefore add a command once.
void push_unique(std::vector<std::string>& list, std::string value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) {
        list.push_back(std::move(value));
    }
}

// Adds the commands behind one permission or set to `out`, calling itself for the members of a
// set. On failure `out` may hold part of the result and `stack` is not unwound, so the caller has
// to drop both, as permission_commands does.
std::expected<void, AclError> expand(const PermissionId& id, std::span<const Manifest> manifests,
                                     std::vector<PermissionId>& stack, PermissionCommands& out) {
    // The stack holds the sets that are still open, not those already finished. Meeting one again
    // means it contains itself, and the recursion would not end without this check.
    if (std::find(stack.begin(), stack.end(), id) != stack.end()) {
        return std::unexpected(AclError{AclError::Kind::SetCycle, id.manifest + ":" + id.name});
    }
    const Manifest* manifest = find_manifest(manifests, id.manifest);
    if (manifest == nullptr) {
        return std::unexpected(AclError{AclError::Kind::UnknownManifest, id.manifest});
    }
    // Permissions are searched before sets, so a permission hides a set of the same name in the
    // same manifest. A permission is a leaf and is not pushed on the stack.
    for (const Permission& p : manifest->permissions) {
        if (p.identifier == id.name) {
            for (const std::string& c : p.allow) {
                push_unique(out.allowed, command_key(manifest->key, c));
            }
            for (const std::string& c : p.deny) {
                push_unique(out.denied, command_key(manifest->key, c));
            }
            return {};
        }
    }
    for (const PermissionSet& set : manifest->sets) {
        if (set.identifier != id.name) {
            continue;
        }
        stack.push_back(id);
        for (const std::string& member : set.permissions) {
            // A member without a colon belongs to the manifest that holds the set. In the updater
            // default set, allow-check means updater plus allow-check, whereas core:event:default
            // in the core set names another manifest and goes through the full parser.
            PermissionId member_id{manifest->key, member};
            if (member.find(':') != std::string::npos) {
                auto parsed = parse_permission_id(member);
                if (!parsed) {
                    return std::unexpected(parsed.error());
                }
                member_id = std::move(*parsed);
            } else if (!valid_component(member)) {
                return std::unexpected(AclError{AclError::Kind::InvalidIdentifier, member});
            }
            if (auto r = expand(member_id, manifests, stack, out); !r) {
                return r;
            }
        }
        // Closing the set here lets two branches reach the same set without being taken for a
        // cycle.
        stack.pop_back();
        return {};
    }
    // Application permissions are shown as bare names, the form in which a capability writes them;
    // others keep their manifest prefix.
    const std::string shown = id.manifest == app_manifest_key ? id.name : id.manifest + ":" + id.name;
    return std::unexpected(AclError{AclError::Kind::UnknownPermission, shown});
}

// A remote URL pattern split into the origin it names and the glob its paths must match.
struct UrlPattern {
    base::Url origin;
    std::string path_glob;
};

std::optional<UrlPattern> parse_url_pattern(std::string_view pattern) {
    const auto scheme_end = pattern.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
        return std::nullopt;
    }
    const std::string_view rest = pattern.substr(scheme_end + 3);
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    // The path glob and any "?" or "#" stay out of the authority the URL parser sees.
    if (authority.empty() || authority.find_first_of("*?#@") != std::string_view::npos) {
        return std::nullopt;
    }
    // A fixed "/" takes the place of the glob, so the URL parser handles just the scheme and
    // authority. Wildcards in the host were already turned away above, which leaves the host to be
    // compared exactly.
    auto origin = base::Url::parse(std::string(pattern.substr(0, scheme_end + 3)) + std::string(authority) + "/");
    if (!origin || !origin->host() || origin->host()->empty()) {
        return std::nullopt;
    }
    return UrlPattern{std::move(*origin), std::string(path)};
}

}  // namespace

std::span<const std::string_view> page_commands() noexcept { return k_page_commands; }
std::span<const std::string_view> permissioned_commands() noexcept { return k_permissioned_commands; }
std::span<const std::string_view> quickchat_commands() noexcept { return k_quickchat_commands; }

// These capabilities are all local and select by window label, with no webview patterns.
// Permissions are given by identifier, so a misspelt one shows up when the capability is resolved,
// not here. None of them names allow-gateway-request, allow-native-browser-request or
// allow-native-device-settings-request, so those commands stay refused unless another capability
// grants them.
std::vector<Capability> static_capabilities() {
    // Platforms apply to a whole capability, not to a single permission. That is why the drag
    // permission sits in capabilities of its own beside those for the same windows.
    const std::vector<Platform> desktop_drag = {Platform::Linux, Platform::Windows};
    return {
        Capability{
            .identifier = "local-companion",
            .description = "Local setup screens can invoke app commands and receive installer progress.",
            .local = true,
            .remote = std::nullopt,
            .windows = strings({"main"}),
            .webviews = {},
            .permissions = strings({
                "allow-bootstrap",
                "allow-build-info",
                "allow-check-for-updates",
                "allow-close-connection-settings",
                "allow-connect-discovered-gateway",
                "allow-connect-remote-gateway",
                "allow-discover-gateways",
                "allow-gateway-action",
                "allow-install-cli",
                "allow-native-consent-accept",
                "allow-native-consent-admitted-commands",
                "allow-native-consent-reset",
                "allow-native-consent-set",
                "allow-native-consent-status",
                "allow-native-node-connect",
                "allow-native-node-endpoint-get",
                "allow-native-node-endpoint-set",
                "allow-native-node-has-credential",
                "allow-native-node-identity",
                "allow-native-node-pairing-code",
                "allow-native-node-start",
                "allow-native-node-status",
                "allow-native-node-stop",
                "allow-open-release-page",
                "allow-relaunch",
                "allow-updater-ready",
                "allow-window-chrome-request",
                "core:event:allow-listen",
                "core:event:allow-unlisten",
                "process:allow-restart",
                "updater:default",
            }),
            .platforms = std::nullopt,
        },
        Capability{
            .identifier = "local-companion-drag",
            .description = "Local setup screens use native window dragging on Linux and Windows.",
            .local = true,
            .remote = std::nullopt,
            .windows = strings({"main"}),
            .webviews = {},
            .permissions = strings({"allow-window-chrome-drag"}),
            .platforms = desktop_drag,
        },
        Capability{
            .identifier = "gateway-settings",
            .description = "The local Gateway editor manages saved desktop connections.",
            .local = true,
            .remote = std::nullopt,
            .windows = strings({"gateway-settings"}),
            .webviews = {},
            .permissions = strings({"allow-gateway-profile-request", "allow-window-chrome-request"}),
            .platforms = std::nullopt,
        },
        Capability{
            .identifier = "gateway-settings-drag",
            .description = "The local Gateway editor uses native window dragging.",
            .local = true,
            .remote = std::nullopt,
            .windows = strings({"gateway-settings"}),
            .webviews = {},
            .permissions = strings({"allow-window-chrome-drag"}),
            .platforms = desktop_drag,
        },
        Capability{
            .identifier = "quickchat",
            .description = "Quick Chat can select agents, configure its shortcut, send messages, render hosted "
                           "widgets, and receive window events.",
            .local = true,
            .remote = std::nullopt,
            .windows = strings({"quickchat"}),
            .webviews = {},
            .permissions = strings({"allow-quickchat", "core:event:allow-listen", "core:event:allow-unlisten"}),
            .platforms = std::nullopt,
        },
    };
}

std::vector<Manifest> permission_manifests() {
    std::vector<Manifest> out;
    out.push_back(app_manifest());
    // The plug-ins' own tables. Only the permissions the capabilities name carry commands; the others are
    // present so that their identifiers resolve, with empty default sets.
    out.push_back(plugin_manifest("autostart", {}, {}));
    {
        Manifest core;
        core.key = "core";
        std::vector<std::string> members;
        // Each member contains colons, so expand parses it as a full identifier. core:default thus
        // leads to core:event:default, then to allow-listen, and ends at the key
        // plugin:event|listen.
        for (std::string_view module : k_core_modules) {
            members.push_back(fmt::format("core:{}:default", module));
        }
        core.sets.push_back({"default", std::move(members)});
        out.push_back(std::move(core));
    }
    // These manifests must exist for each module listed in the core set above, or expanding
    // core:default would end in UnknownManifest. Using the same array for both keeps them in step.
    for (std::string_view module : k_core_modules) {
        if (module == "event") {
            out.push_back(plugin_manifest("core:event", {"listen", "unlisten"}, {"allow-listen", "allow-unlisten"}));
        } else {
            out.push_back(plugin_manifest(fmt::format("core:{}", module), {}, {}));
        }
    }
    out.push_back(plugin_manifest("deep-link", {}, {}));
    out.push_back(plugin_manifest("dialog", {}, {}));
    out.push_back(plugin_manifest("global-shortcut", {}, {}));
    out.push_back(plugin_manifest("notifications", {}, {}));
    out.push_back(plugin_manifest("opener", {}, {}));
    out.push_back(plugin_manifest("process", {"restart"}, {"allow-restart"}));
    out.push_back(plugin_manifest("updater", {"check", "download", "install", "download_and_install"},
                                  {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
    out.push_back(plugin_manifest("window-state", {}, {}));
    return out;
}

std::string AclError::message() const {
    switch (kind) {
    case Kind::InvalidIdentifier:
        return fmt::format("invalid permission identifier `{}`", subject);
    case Kind::UnknownManifest:
        return fmt::format("no permission manifest for `{}`", subject);
    case Kind::UnknownPermission:
        return fmt::format("unknown permission `{}`", subject);
    case Kind::SetCycle:
        return fmt::format("permission set `{}` contains itself", subject);
    case Kind::InvalidPattern:
        return fmt::format("invalid pattern `{}`", subject);
    }
    // Answers for a kind value that the switch does not list.
    return fmt::format("invalid capability data `{}`", subject);
}

// Splits an identifier into its manifest and its name without checking that either exists; that is
// left to expand. updater:default gives updater and default, while core:event:allow-listen gives
// core:event and allow-listen.
std::expected<PermissionId, AclError> parse_permission_id(std::string_view identifier) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto colon = identifier.find(':', start);
        // The piece after the last colon is added too, even when empty. An empty identifier, a
        // trailing colon or a doubled one therefore yields an empty part, which valid_component
        // rejects.
        parts.push_back(identifier.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                                  : colon - start));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    // Built up front so that each rejection below reports the whole identifier instead of the part
    // that failed.
    const auto invalid = std::unexpected(AclError{AclError::Kind::InvalidIdentifier, std::string(identifier)});
    if (!std::all_of(parts.begin(), parts.end(), valid_component)) {
        return invalid;
    }
    switch (parts.size()) {
    case 1:
        // Bare names belong to the application; its manifest key is not a name a page may write.
        if (parts[0] == app_manifest_key) {
            return invalid;
        }
        return PermissionId{std::string(app_manifest_key), std::string(parts[0])};
    case 2:
        return PermissionId{std::string(parts[0]), std::string(parts[1])};
    case 3:
        // Three parts are accepted for core modules alone, where the first two together form the
        // manifest key.
        if (parts[0] != "core") {
            return invalid;
        }
        return PermissionId{fmt::format("core:{}", parts[1]), std::string(parts[2])};
    default:
        return invalid;
    }
}

// Produces the exact string that admit() later looks up, so its format must agree with the command
// names callers pass. Application commands stay bare, updater with check becomes
// plugin:updater|check, and core:event with listen drops the core prefix to become
// plugin:event|listen.
std::string command_key(std::string_view manifest, std::string_view command) {
    if (manifest == app_manifest_key) {
        return std::string(command);
    }
    std::string_view plugin = manifest;
    if (plugin.starts_with("core:")) {
        plugin.remove_prefix(5);
    }
    return fmt::format("plugin:{}|{}", plugin, command);
}

// Starts with an empty stack, so cycle detection covers this one identifier. A command can end up
// in both the allowed and denied lists; the conflict is settled in admit(), not here.
std::expected<PermissionCommands, AclError> permission_commands(std::string_view identifier,
                                                                std::span<const Manifest> manifests) {
    auto id = parse_permission_id(identifier);
    if (!id) {
        return std::unexpected(id.error());
    }
    PermissionCommands out;
    std::vector<PermissionId> stack;
    if (auto r = expand(*id, manifests, stack, out); !r) {
        return std::unexpected(r.error());
    }
    return out;
}

std::expected<void, AclError> resolve_capability(ResolvedGrants& into, const Capability& capability,
                                                 std::span<const Manifest> manifests, Platform platform) {
    // A capability for another platform succeeds without adding grants, and its patterns and
    // permissions are not checked at all. An error in it shows up only when resolving for a
    // platform it lists. A missing list means no restriction, while a present but empty one
    // matches no platform.
    if (capability.platforms &&
        std::find(capability.platforms->begin(), capability.platforms->end(), platform) ==
            capability.platforms->end()) {
        return {};
    }
    for (const auto* patterns : {&capability.windows, &capability.webviews}) {
        for (const std::string& p : *patterns) {
            // An empty pattern could match nothing but an empty label, so it is reported as an
            // error. An empty list is accepted.
            if (p.empty()) {
                return std::unexpected(AclError{AclError::Kind::InvalidPattern, p});
            }
        }
    }
    // One entry per origin condition: nullopt stands for the application's own pages, a string for
    // a remote pattern. A local capability with two remote patterns gives three contexts, hence up
    // to three grants for each command key.
    std::vector<std::optional<std::string>> contexts;
    if (capability.local) {
        contexts.emplace_back(std::nullopt);
    }
    if (capability.remote) {
        for (const std::string& pattern : *capability.remote) {
            // The parsed result is thrown away and the text is stored, to be parsed again by
            // url_matches on each check. Testing it here makes a malformed pattern an error at
            // resolve time instead of a grant that silently matches nothing.
            if (!parse_url_pattern(pattern)) {
                return std::unexpected(AclError{AclError::Kind::InvalidPattern, pattern});
            }
            contexts.emplace_back(pattern);
        }
    }

    // Everything is resolved before anything is added, so a failure leaves `into` as it was.
    std::vector<std::pair<std::string, bool>> keys;  // command key, denied
    for (const std::string& permission : capability.permissions) {
        auto commands = permission_commands(permission, manifests);
        if (!commands) {
            return std::unexpected(commands.error());
        }
        for (std::string& key : commands->allowed) {
            keys.emplace_back(std::move(key), false);
        }
        for (std::string& key : commands->denied) {
            keys.emplace_back(std::move(key), true);
        }
    }
    for (const auto& [key, denied] : keys) {
        std::vector<Grant>& list = (denied ? into.denied : into.allowed)[key];
        for (const auto& context : contexts) {
            Grant grant{capability.windows, capability.webviews, context};
            // Two permissions can lead to the same key, as process:default and
            // process:allow-restart both do. The second then finds an equal grant and adds
            // nothing.
            if (std::find(list.begin(), list.end(), grant) == list.end()) {
                list.push_back(std::move(grant));
            }
        }
        // With neither local nor remote set there are no contexts, yet the subscript above has
        // already created an entry for the key. Removing it keeps empty lists out of the tables.
        // The reference `list` is dead after the erase.
        if (list.empty()) {
            (denied ? into.denied : into.allowed).erase(key);
        }
    }
    return {};
}

// Stops at the first capability that fails and returns no grants, even from those resolved before
// it. Order does not change what is admitted, because admit() looks at the denied table first.
std::expected<ResolvedGrants, AclError> resolve(std::span<const Capability> capabilities,
                                                std::span<const Manifest> manifests, Platform platform) {
    ResolvedGrants grants;
    for (const Capability& capability : capabilities) {
        if (auto r = resolve_capability(grants, capability, manifests, platform); !r) {
            return std::unexpected(r.error());
        }
    }
    return grants;
}

// A URL that does not parse is not the application's. An explicit port or credentials also
// disqualify it, even when scheme and host agree; the path plays no part.
bool is_app_origin(std::string_view url) {
    const auto parsed = base::Url::parse(url);
    return parsed && parsed->scheme() == app_scheme && parsed->host() == app_host && !parsed->port() &&
           !parsed->has_credentials();
}

// Matches the whole label, with ? for one character and * for a run of them, possibly empty. Only
// the latest star is remembered: on a mismatch it takes one more character and matching resumes
// after it. For a*b against acb, the star first takes nothing, b fails on c, the star then takes
// c, and b matches the end.
bool label_matches(std::string_view pattern, std::string_view label) {
    std::size_t p = 0;
    std::size_t l = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    // The label is used up, so what remains of the pattern may consist of stars alone. main*
    // therefore matches main, while main? does not.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

bool url_matches(std::string_view pattern, std::string_view url) {
    const auto parsed_pattern = parse_url_pattern(pattern);
    const auto page = base::Url::parse(url);
    if (!parsed_pattern || !page) {
        return false;
    }
    const base::Url& origin = parsed_pattern->origin;
    return origin.scheme() == page->scheme() && origin.host() == page->host() &&
           origin.port_or_known_default() == page->port_or_known_default() &&
           label_matches(parsed_pattern->path_glob, page->pathname());
}

bool grant_matches(const Grant& grant, const CallSite& site) {
    const auto matches_any = [](const std::vector<std::string>& patterns, std::string_view label) {
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return label_matches(p, label); });
    };
    // One matching label is enough, whether it is the window's or the webview's. An empty pattern
    // list matches nothing, so a grant with both lists empty applies nowhere.
    if (!matches_any(grant.windows, site.window) && !matches_any(grant.webviews, site.webview)) {
        return false;
    }
    // The two kinds of grant do not overlap. A remote grant is refused on the application's own
    // origin even if its pattern would cover that URL, and a local grant is refused everywhere
    // else.
    const bool local = is_app_origin(site.url);
    if (grant.is_local()) {
        return local;
    }
    // Dereferencing here relies on is_local() being true whenever `remote` is empty.
    return !local && url_matches(*grant.remote, site.url);
}

std::expected<void, std::string> admit(const ResolvedGrants& grants, std::string_view command, const CallSite& site) {
    const auto any_match = [&](const GrantTable& table) {
        const auto it = table.find(command);
        return it != table.end() && std::any_of(it->second.begin(), it->second.end(),
                                                [&](const Grant& g) { return grant_matches(g, site); });
    };
    // A matching denial wins over any number of matching allowances, and a command with no entry
    // is refused by default. A denial whose labels or origin do not fit the call has no effect on
    // it.
    if (any_match(grants.denied) || !any_match(grants.allowed)) {
        return std::unexpected(not_allowed_text(command));
    }
    return {};
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

CommandAuthority::CommandAuthority(ResolvedGrants static_grants, std::vector<Manifest> manifests)
    : grants_(std::move(static_grants)), manifests_(std::move(manifests)) {}

// Adding a capability equal to one added before succeeds without resolving it again. A failed one
// leaves the grants untouched and is not recorded, so it can be tried again.
std::expected<void, AclError> CommandAuthority::add_capability(const Capability& capability) {
    // Held from the search to the push_back, so two threads adding the same capability cannot both
    // find it missing, and no check sees the grants half changed.
    const std::lock_guard lock(mutex_);
    if (std::find(added_.begin(), added_.end(), capability) != added_.end()) {
        return {};
    }
    // No platform is passed, so the declaration's default applies. A capability meant for another
    // platform adds no grants but is still recorded and counted.
    if (auto r = resolve_capability(grants_, capability, manifests_); !r) {
        return r;
    }
    added_.push_back(capability);
    return {};
}

std::expected<void, std::string> CommandAuthority::admit(std::string_view command, const CallSite& site) const {
    const std::lock_guard lock(mutex_);
    // The qualified name is needed because an unqualified admit would find this member instead of
    // the free function. The lock covers the whole match, since the tables are read in place.
    return app_context::admit(grants_, command, site);
}

// Counts the distinct capabilities accepted by add_capability; the static grants passed to the
// constructor are not included.
std::size_t CommandAuthority::runtime_capability_count() const {
    const std::lock_guard lock(mutex_);
    return added_.size();
}

}  // namespace app_context

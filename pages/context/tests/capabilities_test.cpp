/*
 * Checks who may call which command, from the permission tables up to the final decision. The
 * tests follow the data: identifiers expand to command keys, capabilities bind those keys to
 * windows, webviews and origins, resolving them gives grants, and admission matches a caller
 * against the grants. Most admission tests share one set of static grants, while those that add
 * capabilities build their own grants or authority and so leave the shared set alone. Many
 * expectations are exact counts or orders, so a change to the tables has to be mirrored here.
 */
#include <app_context/capabilities.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace app_context;

// The usual caller address for a page of the application itself. Grants depend on the origin and
// not on the page, so tests use it for windows that would show another page.
constexpr std::string_view k_local = "ormel-app://localhost/index.html";

const ResolvedGrants& static_grants() {
    // Resolved once, on first use, then shared read-only. If resolving fails, the failed check is
    // recorded and the grants are empty, so tests that expect an admission fail as well instead of
    // reading a missing value.
    static const ResolvedGrants grants = [] {
        auto resolved = resolve(static_capabilities(), permission_manifests());
        EXPECT_TRUE(resolved.has_value());
        return resolved.value_or(ResolvedGrants{});
    }();
    return grants;
}

// Lists the window patterns of a command's grants in grant order, or nothing when the command has
// no grant. It also checks that each grant it passes is local and not tied to a webview, which
// holds for the static capabilities only; do not use it on grants added at run time.
std::vector<std::string> windows_of(const ResolvedGrants& grants, std::string_view command) {
    std::vector<std::string> out;
    const auto it = grants.allowed.find(command);
    if (it == grants.allowed.end()) {
        return out;
    }
    for (const Grant& g : it->second) {
        EXPECT_TRUE(g.is_local()) << command;
        EXPECT_TRUE(g.webviews.empty()) << command;
        out.insert(out.end(), g.windows.begin(), g.windows.end());
    }
    return out;
}

// ---- tables ----

TEST(PermissionTables, CommandListsAgree) {
    EXPECT_EQ(page_commands().size(), 45U);
    EXPECT_EQ(permissioned_commands().size(), 32U);
    EXPECT_EQ(quickchat_commands().size(), 13U);
    std::set<std::string_view> all(page_commands().begin(), page_commands().end());
    EXPECT_EQ(all.size(), 45U) << "no name twice";
    std::set<std::string_view> parts(permissioned_commands().begin(), permissioned_commands().end());
    parts.insert(quickchat_commands().begin(), quickchat_commands().end());
    // The union has 45 names and the two lists have 32 + 13 = 45 entries, so equality also proves
    // that no command is in both lists.
    EXPECT_EQ(parts, all);
}

TEST(PermissionTables, TheApplicationManifest) {
    const auto manifests = permission_manifests();
    ASSERT_FALSE(manifests.empty());
    // The application's own manifest has to come first; the plug-in manifests follow it.
    const Manifest& app = manifests.front();
    EXPECT_EQ(app.key, "__app-acl__");
    // Two permissions, allow and deny, for each of the 32 commands make 64; the single
    // allow-quickchat, which has no deny twin, makes 65.
    EXPECT_EQ(app.permissions.size(), 65U);
    EXPECT_TRUE(app.sets.empty());
    for (std::string_view command : permissioned_commands()) {
        std::string name(command);
        // Permission names use dashes where commands use underscores: install_cli is governed by
        // allow-install-cli and deny-install-cli.
        std::replace(name.begin(), name.end(), '_', '-');
        const auto find = [&](const std::string& id) {
            return std::find_if(app.permissions.begin(), app.permissions.end(),
                                [&](const Permission& p) { return p.identifier == id; });
        };
        const auto allow = find("allow-" + name);
        const auto deny = find("deny-" + name);
        ASSERT_NE(allow, app.permissions.end()) << command;
        ASSERT_NE(deny, app.permissions.end()) << command;
        EXPECT_EQ(allow->allow, std::vector<std::string>{std::string(command)});
        EXPECT_TRUE(allow->deny.empty());
        EXPECT_EQ(deny->deny, std::vector<std::string>{std::string(command)});
        EXPECT_TRUE(deny->allow.empty());
    }
    EXPECT_FALSE(std::any_of(app.permissions.begin(), app.permissions.end(),
                             [](const Permission& p) { return p.identifier == "deny-quickchat"; }));
}

TEST(PermissionTables, PluginManifestsByPrefix) {
    std::vector<std::string> keys;
    for (const Manifest& m : permission_manifests()) {
        keys.push_back(m.key);
    }
    const std::vector<std::string> expected = {
        "__app-acl__", "autostart",   "core",      "core:app",        "core:event",    "core:image", "core:menu",
        "core:path",   "core:resources", "core:tray", "core:webview",  "core:window",   "deep-link",  "dialog",
        "global-shortcut", "notifications", "opener", "process",       "updater",       "window-state"};
    // The comparison includes the order, which is ascending by byte value; the underscore sorts
    // before lower-case letters, so the application key leads here too.
    EXPECT_EQ(keys, expected);
}

TEST(PermissionTables, StaticCapabilities) {
    const auto caps = static_capabilities();
    ASSERT_EQ(caps.size(), 5U);
    // The order matters beyond this list: the checks below address capabilities by index, and
    // grants for a shared command come out in this order.
    const std::vector<std::string> ids = {"local-companion", "local-companion-drag", "gateway-settings",
                                          "gateway-settings-drag", "quickchat"};
    for (std::size_t i = 0; i < caps.size(); ++i) {
        EXPECT_EQ(caps[i].identifier, ids[i]);
        EXPECT_TRUE(caps[i].local);
        EXPECT_FALSE(caps[i].remote.has_value());
        // No static capability names a webview, so they all bind by window label.
        EXPECT_TRUE(caps[i].webviews.empty());
    }
    EXPECT_EQ(caps[0].description, "Local setup screens can invoke app commands and receive installer progress.");
    EXPECT_EQ(caps[4].description,
              "Quick Chat can select agents, configure its shortcut, send messages, render hosted widgets, and "
              "receive window events.");
    ASSERT_EQ(caps[0].permissions.size(), 31U);
    EXPECT_EQ(caps[0].permissions.front(), "allow-bootstrap");
    // Together with the first and last entries, this pins a position in the middle of the list, so
    // an insertion or a swap is noticed even if the total stays at 31.
    EXPECT_EQ(caps[0].permissions[26], "allow-window-chrome-request");
    EXPECT_EQ(caps[0].permissions.back(), "updater:default");
    EXPECT_EQ(caps[2].permissions, (std::vector<std::string>{"allow-gateway-profile-request",
                                                             "allow-window-chrome-request"}));
    // Without a platform list a capability applies everywhere; the drag capability next to it is
    // limited to two systems.
    EXPECT_FALSE(caps[0].platforms.has_value());
    EXPECT_EQ(caps[1].platforms, (std::vector<Platform>{Platform::Linux, Platform::Windows}));
    EXPECT_EQ(caps[3].windows, std::vector<std::string>{"gateway-settings"});
}

// ---- identifiers ----

TEST(PermissionIds, MapToCommandKeys) {
    struct Case {
        std::string_view id;
        std::vector<std::string> allowed;
        std::vector<std::string> denied;
    };
    // Covers single permissions, sets and a set that reaches into another manifest: core:default
    // yields the commands of core:event. The commands of a set keep the set's order. A known but
    // empty set such as dialog:default succeeds with no commands, unlike an unknown name, which is
    // an error.
    const std::vector<Case> cases = {
        {"allow-install-cli", {"install_cli"}, {}},
        {"deny-install-cli", {}, {"install_cli"}},
        {"allow-native-consent-admitted-commands", {"native_consent_admitted_commands"}, {}},
        {"core:event:allow-listen", {"plugin:event|listen"}, {}},
        {"core:event:allow-unlisten", {"plugin:event|unlisten"}, {}},
        {"process:allow-restart", {"plugin:process|restart"}, {}},
        {"updater:default",
         {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
          "plugin:updater|download_and_install"},
         {}},
        {"updater:allow-download-and-install", {"plugin:updater|download_and_install"}, {}},
        {"core:event:default", {"plugin:event|listen", "plugin:event|unlisten"}, {}},
        {"core:default", {"plugin:event|listen", "plugin:event|unlisten"}, {}},
        {"dialog:default", {}, {}},
    };
    const auto manifests = permission_manifests();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto commands = permission_commands(c.id, manifests);
        ASSERT_TRUE(commands.has_value()) << commands.error().message();
        EXPECT_EQ(commands->allowed, c.allowed);
        EXPECT_EQ(commands->denied, c.denied);
    }
    // One permission can stand for many commands: this one allows the whole Quick Chat list, in
    // list order.
    const auto quickchat = permission_commands("allow-quickchat", manifests);
    ASSERT_TRUE(quickchat.has_value());
    EXPECT_EQ(quickchat->allowed, std::vector<std::string>(quickchat_commands().begin(), quickchat_commands().end()));
}

TEST(PermissionIds, Parsing) {
    struct Case {
        std::string_view text;
        std::optional<PermissionId> parsed;
    };
    // The last colon separates manifest and permission, and a name without a colon belongs to the
    // application manifest. Only core may have a second level, so core:event:allow-listen parses
    // while window:event:allow-listen does not. Empty parts, capitals and spaces are refused, and
    // the application manifest's key is not itself a permission name.
    const std::vector<Case> cases = {
        {"allow-bootstrap", PermissionId{"__app-acl__", "allow-bootstrap"}},
        {"process:allow-restart", PermissionId{"process", "allow-restart"}},
        {"core:event:allow-listen", PermissionId{"core:event", "allow-listen"}},
        {"core:default", PermissionId{"core", "default"}},
        {"", std::nullopt},
        {":allow-x", std::nullopt},
        {"process:", std::nullopt},
        {"core:event:", std::nullopt},
        {"window:event:allow-listen", std::nullopt},
        {"core:a:b:c", std::nullopt},
        {"Allow-Bootstrap", std::nullopt},
        {"allow bootstrap", std::nullopt},
        {"__app-acl__", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_permission_id(c.text);
        if (c.parsed) {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(*parsed, *c.parsed);
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().kind, AclError::Kind::InvalidIdentifier);
        }
    }
}

TEST(PermissionIds, UnresolvableIdentifiers) {
    const auto manifests = permission_manifests();
    struct Case {
        std::string_view id;
        AclError::Kind kind;
        std::string_view message;
    };
    // The stage that fails decides the error. The shape is checked first, so a:b:c is invalid
    // rather than an unknown manifest; then the manifest is looked up, then the permission in it.
    // A missing manifest is reported by its key alone, the other two with the full identifier.
    const std::vector<Case> cases = {
        {"allow-nothing", AclError::Kind::UnknownPermission, "unknown permission `allow-nothing`"},
        {"deny-quickchat", AclError::Kind::UnknownPermission, "unknown permission `deny-quickchat`"},
        {"process:allow-fly", AclError::Kind::UnknownPermission, "unknown permission `process:allow-fly`"},
        {"nope:allow-x", AclError::Kind::UnknownManifest, "no permission manifest for `nope`"},
        {"core:nope:allow-x", AclError::Kind::UnknownManifest, "no permission manifest for `core:nope`"},
        {"a:b:c", AclError::Kind::InvalidIdentifier, "invalid permission identifier `a:b:c`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto r = permission_commands(c.id, manifests);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// Expansion has to stop with an error instead of recursing forever. In the first manifest a leads
// to b, and b leads back to a; one link is written bare and the other with the manifest prefix, so
// both spellings must be recognised as the same set. The second manifest is the shortest cycle, a
// set that names itself.
TEST(PermissionIds, SetsThatContainThemselvesAreRefused) {
    std::vector<Manifest> manifests = {
        {"loop", {}, {{"a", {"b"}}, {"b", {"loop:a"}}}},
        {"self", {}, {{"default", {"default"}}}},
    };
    for (std::string_view id : {"loop:a", "loop:b", "self:default"}) {
        const auto r = permission_commands(id, manifests);
        ASSERT_FALSE(r.has_value()) << id;
        EXPECT_EQ(r.error().kind, AclError::Kind::SetCycle) << id;
    }
}

// Reaching a set again is no cycle unless it is still being expanded. Here inner is finished
// before it is named the second time, so a check that refused any set already seen would fail. The
// command is reached three times and listed once.
TEST(PermissionIds, ASetMayNameAnotherTwice) {
    std::vector<Manifest> manifests = {
        {"p", {{"allow-x", {"x"}, {}}}, {{"inner", {"allow-x"}}, {"outer", {"inner", "inner", "allow-x"}}}},
    };
    const auto r = permission_commands("p:outer", manifests);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->allowed, std::vector<std::string>{"plugin:p|x"});
}

// Application commands keep their bare name, which is why they cannot clash with plug-in commands.
// A core manifest loses its core: prefix in the key, so core:event and listen give
// plugin:event|listen.
TEST(PermissionIds, CommandKeys) {
    EXPECT_EQ(command_key("__app-acl__", "install_cli"), "install_cli");
    EXPECT_EQ(command_key("core:event", "listen"), "plugin:event|listen");
    EXPECT_EQ(command_key("core:window", "set_title"), "plugin:window|set_title");
    EXPECT_EQ(command_key("deep-link", "get_current"), "plugin:deep-link|get_current");
}

// ---- resolved grants ----

TEST(ResolvedGrants, FortyNineCommandsAndNoDenial) {
    const ResolvedGrants& grants = static_grants();
    // This total holds on Linux and Windows; the other platforms lack the drag command and have
    // 48.
    EXPECT_EQ(grants.allowed.size(), 49U);
    EXPECT_TRUE(grants.denied.empty());

    EXPECT_EQ(windows_of(grants, "bootstrap"), std::vector<std::string>{"main"});
    EXPECT_EQ(windows_of(grants, "updater_ready"), std::vector<std::string>{"main"});
    EXPECT_EQ(windows_of(grants, "gateway_profile_request"), std::vector<std::string>{"gateway-settings"});
    // Two capabilities grant this command, and the windows appear in capability order, main before
    // gateway-settings.
    EXPECT_EQ(windows_of(grants, "window_chrome_request"), (std::vector<std::string>{"main", "gateway-settings"}));
    EXPECT_EQ(windows_of(grants, "window_chrome_drag"), (std::vector<std::string>{"main", "gateway-settings"}));
    EXPECT_EQ(windows_of(grants, "plugin:event|listen"), (std::vector<std::string>{"main", "quickchat"}));
    EXPECT_EQ(windows_of(grants, "plugin:updater|download_and_install"), std::vector<std::string>{"main"});
    EXPECT_EQ(windows_of(grants, "plugin:process|restart"), std::vector<std::string>{"main"});
    for (std::string_view command : quickchat_commands()) {
        EXPECT_EQ(windows_of(grants, command), std::vector<std::string>{"quickchat"}) << command;
    }
    // These commands have permissions, but no static capability includes them, so a page can call
    // them only after a capability is added at run time.
    for (std::string_view command : {"gateway_request", "native_browser_request", "native_device_settings_request"}) {
        EXPECT_FALSE(grants.allowed.contains(command)) << command;
    }
}

TEST(ResolvedGrants, DragIsGrantedOnlyOnLinuxAndWindows) {
    const auto manifests = permission_manifests();
    const auto caps = static_capabilities();
    // The platform is passed in, so a run on one system checks the result for all five. The drop
    // from 49 to 48 shows that dragging is the only command that depends on it.
    for (Platform p : {Platform::Linux, Platform::Windows, Platform::MacOs, Platform::Android, Platform::Ios}) {
        const auto grants = resolve(caps, manifests, p);
        ASSERT_TRUE(grants.has_value());
        const bool desktop = p == Platform::Linux || p == Platform::Windows;
        EXPECT_EQ(grants->allowed.contains("window_chrome_drag"), desktop);
        EXPECT_EQ(grants->allowed.size(), desktop ? 49U : 48U);
    }
}

TEST(ResolvedGrants, AFailingCapabilityAddsNothing) {
    ResolvedGrants grants;
    // The first permission is valid and the second unknown. The valid one must not be left behind,
    // so the whole capability has to be resolved before the grants are changed.
    Capability cap{.identifier = "broken",
                   .windows = {"main"},
                   .permissions = {"allow-install-cli", "allow-nothing"}};
    const auto r = resolve_capability(grants, cap, permission_manifests());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(grants.allowed.empty());
}

// ---- admission ----

TEST(Admission, StaticGrantsForLocalPages) {
    struct Case {
        std::string_view command;
        std::string_view window;
        std::string_view url;
        bool admitted;
    };
    // Each refusal differs from an admitted call in a small way: the window, the scheme, the host,
    // a port, the letter case or a trailing space. A grant for one window gives nothing to
    // another, and the page shown does not matter as long as its origin is the application's. A
    // command without any grant, such as plugin:window|close, is refused like the rest.
    const std::vector<Case> cases = {
        {"install_cli", "main", k_local, true},
        {"gateway_profile_request", "main", k_local, false},
        {"gateway_profile_request", "gateway-settings", "ormel-app://localhost/gateways.html", true},
        {"install_cli", "gateway-settings", k_local, false},
        {"window_chrome_request", "gateway-settings", k_local, true},
        {"window_chrome_drag", "main", k_local, true},
        {"window_chrome_drag", "quickchat", k_local, false},
        {"plugin:event|listen", "main", k_local, true},
        {"plugin:event|listen", "quickchat", "ormel-app://localhost/quickchat.html", true},
        {"plugin:event|listen", "gateway-settings", k_local, false},
        {"plugin:event|unlisten", "gateway-settings", k_local, false},
        {"quickchat_send", "quickchat", k_local, true},
        {"quickchat_send", "main", k_local, false},
        {"plugin:updater|check", "main", k_local, true},
        {"plugin:updater|check", "quickchat", k_local, false},
        // Commands that only run-time capabilities grant.
        {"gateway_request", "main", k_local, false},
        {"native_browser_request", "main", k_local, false},
        {"native_device_settings_request", "main", k_local, false},
        {"gateway_request", "gateway-settings", k_local, false},
        {"native_browser_request", "quickchat", k_local, false},
        // Other windows, other origins, other names.
        {"install_cli", "gateway-recovery-1b4e28ba", k_local, false},
        {"window_chrome_request", "gateway-recovery-1b4e28ba", k_local, false},
        {"install_cli", "main", "https://gateway.example/", false},
        {"install_cli", "main", "http://localhost/index.html", false},
        {"install_cli", "main", "ormel-app://localhost:8080/index.html", false},
        {"install_cli", "main", "ormel-app://other/index.html", false},
        // The scheme's host is opaque: only the exact text is the application's origin.
        {"install_cli", "main", "ormel-app://LOCALHOST/index.html", false},
        {"install_cli", "main", "ormel://localhost/index.html", false},
        {"install_cli", "main", "not a url", false},
        {"Install_cli", "main", k_local, false},
        {"install_cli ", "main", k_local, false},
        {"plugin:window|close", "main", k_local, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.window) + " at " + std::string(c.url));
        // The label serves as both window and webview, as for a window that holds a single view of
        // the same name.
        const auto r = admit(static_grants(), c.command, {c.window, c.window, c.url});
        EXPECT_EQ(r.has_value(), c.admitted);
        if (!r) {
            // The sentence is the same whether the command, the window or the origin did not fit,
            // so callers cannot tell the reasons apart.
            EXPECT_EQ(r.error(), "Command " + std::string(c.command) + " not allowed by ACL");
        }
    }
}

// The path and the query play no part, and an address without a path counts too. None of these is
// the plain index page, which the table above already covers.
TEST(Admission, LocalGrantsCoverAnyPageOfTheAppOrigin) {
    for (std::string_view url : {"ormel-app://localhost", "ormel-app://localhost/", "ormel-app://localhost/?mode=error",
                                 "ormel-app://localhost/pair"}) {
        EXPECT_TRUE(is_app_origin(url)) << url;
        EXPECT_TRUE(admit(static_grants(), "bootstrap", {"main", "main", url}).has_value()) << url;
    }
}

TEST(Admission, DenialsComeFirst) {
    ResolvedGrants grants;
    const auto manifests = permission_manifests();
    // The capability leaves its local flag unset, and the admission of a local page below shows
    // that this means local. The star pattern covers every window, side-1 included.
    ASSERT_TRUE(resolve_capability(grants, {.identifier = "a", .windows = {"*"}, .permissions = {"allow-install-cli"}},
                                   manifests));
    ASSERT_TRUE(resolve_capability(grants, {.identifier = "b", .windows = {"side-*"}, .permissions = {"deny-install-cli"}},
                                   manifests));
    EXPECT_TRUE(admit(grants, "install_cli", {"main", "main", k_local}).has_value());
    // Both patterns match side-1, and the denial wins over the wider permission. The window main
    // fits only the allowing pattern and stays admitted.
    EXPECT_FALSE(admit(grants, "install_cli", {"side-1", "side-1", k_local}).has_value());
}

// Two separate sentences: one for a command that was refused, the other for a command that does
// not exist.
TEST(Admission, Texts) {
    EXPECT_EQ(not_allowed_text("gateway_request"), "Command gateway_request not allowed by ACL");
    EXPECT_EQ(not_found_text("nope"), "Command nope not found");
}

TEST(Matching, LabelPatterns) {
    struct Case {
        std::string_view pattern;
        std::string_view label;
        bool matches;
    };
    // A star stands for any run of characters, even none, and a question mark for exactly one; the
    // pattern must cover the whole label. The last case needs a retry: with *ab against aab,
    // matching the first a leads to a mismatch on the second, so the star has to take one more
    // character before ab fits.
    const std::vector<Case> cases = {
        {"main", "main", true},          {"main", "main2", false},         {"main", "mai", false},
        {"main", "", false},             {"*", "", true},                  {"*", "anything", true},
        {"gateway-*", "gateway-", true}, {"gateway-*", "gateway-a1", true}, {"gateway-*", "gateway", false},
        {"*-drag", "main-drag", true},   {"a*b*c", "axxbyyc", true},       {"a*b*c", "axxbyy", false},
        {"?", "x", true},                {"?", "", false},                 {"m?in", "main", true},
        {"**", "x", true},               {"a*", "ba", false},              {"*ab", "aab", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(label_matches(c.pattern, c.label), c.matches) << c.pattern << " ~ " << c.label;
    }
}

TEST(Matching, RemoteUrlPatterns) {
    struct Case {
        std::string_view pattern;
        std::string_view url;
        bool matches;
    };
    // Scheme, host and port must agree in full, and the star works only in the path. Host case and
    // user information are ignored, and a missing port equals the scheme's default, so port 443
    // and no port match for https in both directions. A star in the host matches nothing, and
    // neither does a pattern without a scheme or a host.
    const std::vector<Case> cases = {
        {"https://gw.example:8443/*", "https://gw.example:8443/", true},
        {"https://gw.example:8443/*", "https://gw.example:8443/chat?session=1#x", true},
        {"https://gw.example:8443/*", "https://GW.example:8443/a/b", true},
        {"https://gw.example:8443/*", "https://gw.example/", false},
        {"https://gw.example:8443/*", "http://gw.example:8443/", false},
        {"https://gw.example:8443/*", "https://gw.example.evil:8443/", false},
        {"https://gw.example:8443/*", "https://user:pw@gw.example:8443/", true},
        {"https://gw.example/*", "https://gw.example:443/x", true},
        {"https://gw.example:443/*", "https://gw.example/x", true},
        {"http://127.0.0.1:18789/*", "http://127.0.0.1:18789/", true},
        {"http://127.0.0.1:18789/*", "http://127.0.0.1:18790/", false},
        {"http://[::1]:18789/*", "http://[::1]:18789/ui", true},
        {"https://gw.example/app/*", "https://gw.example/app/x", true},
        {"https://gw.example/app/*", "https://gw.example/other", false},
        {"https://gw.example/*", "not a url", false},
        {"gw.example/*", "https://gw.example/", false},
        {"https://*.example/*", "https://a.example/", false},
        {"https:///*", "https://gw.example/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(url_matches(c.pattern, c.url), c.matches) << c.pattern << " ~ " << c.url;
    }
}

// ---- run-time capabilities ----

Capability native_browser(std::string webview, std::string origin) {
    return {.identifier = "native-browser-0f8fad5b-d9cb-469f-a165-70867728950e",
            .description = "",
            .local = false,
            .remote = std::vector<std::string>{origin + "/*"},
            .windows = {},
            .webviews = {std::move(webview)},
            .permissions = {"allow-native-browser-request", "allow-native-device-settings-request",
                            "allow-window-chrome-request", "allow-window-chrome-drag"},
            .platforms = std::nullopt};
}

TEST(RuntimeCapabilities, BoundToOneViewAndOneOrigin) {
    // The authority starts with the static grants, so the cases below can show both what the new
    // capability adds and what it leaves as it was.
    CommandAuthority authority(static_grants(), permission_manifests());
    ASSERT_TRUE(authority.add_capability(native_browser("main", "https://gw.example:8443")).has_value());

    struct Case {
        std::string_view command;
        std::string_view window;
        std::string_view webview;
        std::string_view url;
        bool admitted;
    };
    // Webview, origin and command must all fit the capability. The same host on the default port
    // is another origin, the local page gains nothing because the capability is not local, and
    // gateway_request stays refused because its permission is not in the list.
    const std::vector<Case> cases = {
        {"native_browser_request", "main", "main", "https://gw.example:8443/chat", true},
        {"native_device_settings_request", "main", "main", "https://gw.example:8443/", true},
        {"window_chrome_drag", "main", "main", "https://gw.example:8443/", true},
        {"native_browser_request", "main", "main", "https://other.example/", false},
        {"native_browser_request", "main", "main", "https://gw.example/", false},
        {"native_browser_request", "main", "main", k_local, false},
        {"native_browser_request", "quickchat", "quickchat", "https://gw.example:8443/", false},
        {"native_browser_request", "gateway-a", "gateway-a", "https://gw.example:8443/", false},
        {"gateway_request", "main", "main", "https://gw.example:8443/", false},
        // The remote origin gains nothing of the local pages' grants.
        {"install_cli", "main", "main", "https://gw.example:8443/", false},
        // The local page keeps its own.
        {"install_cli", "main", "main", k_local, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " from " + std::string(c.webview) + " at " + std::string(c.url));
        EXPECT_EQ(authority.admit(c.command, {c.window, c.webview, c.url}).has_value(), c.admitted);
    }
}

TEST(RuntimeCapabilities, RepeatsAreSkippedAndBadOnesRefused) {
    CommandAuthority authority(static_grants(), permission_manifests());
    ASSERT_TRUE(authority.add_capability(native_browser("main", "https://gw.example")).has_value());
    // Adding an equal capability succeeds but stores nothing, so the count stays at 1. The next
    // one has the same identifier and another origin and does count, which shows that the
    // identifier alone does not make a repeat.
    ASSERT_TRUE(authority.add_capability(native_browser("main", "https://gw.example")).has_value());
    EXPECT_EQ(authority.runtime_capability_count(), 1U);
    ASSERT_TRUE(authority.add_capability(native_browser("main", "https://second.example")).has_value());
    EXPECT_EQ(authority.runtime_capability_count(), 2U);

    const auto bad_origin = authority.add_capability(native_browser("main", "gw.example"));
    ASSERT_FALSE(bad_origin.has_value());
    EXPECT_EQ(bad_origin.error().kind, AclError::Kind::InvalidPattern);
    Capability bad_permission = native_browser("main", "https://third.example");
    // The unknown name comes after four valid permissions. The admission check below uses one of
    // those four, so it would succeed if the capability had been added in part.
    bad_permission.permissions.push_back("allow-everything");
    ASSERT_FALSE(authority.add_capability(bad_permission).has_value());
    EXPECT_FALSE(authority.admit("native_browser_request", {"main", "main", "https://third.example/"}).has_value());
    EXPECT_EQ(authority.runtime_capability_count(), 2U);
}

TEST(RuntimeCapabilities, ALocalRecoveryCapabilityForOneView) {
    CommandAuthority authority(static_grants(), permission_manifests());
    const std::string label = "gateway-recovery-3f2504e0-4f89-41d3-9a0c-0305e82c3301";
    // The refusal has to be checked before the capability is added; it proves that the later
    // admission comes from the capability and not from the static grants, which do not know this
    // label.
    ASSERT_FALSE(authority.admit("gateway_profile_request", {label, label, k_local}).has_value());
    ASSERT_TRUE(authority
                    .add_capability({.identifier = "gateway-recovery-7c9e6679-7425-40de-944b-e07fc1f90ae7",
                                     .local = true,
                                     .webviews = {label},
                                     .permissions = {"allow-gateway-profile-request", "allow-window-chrome-request",
                                                     "allow-window-chrome-drag"}})
                    .has_value());
    EXPECT_TRUE(authority.admit("gateway_profile_request", {label, label, k_local}).has_value());
    EXPECT_TRUE(authority.admit("window_chrome_drag", {label, label, k_local}).has_value());
    // A local capability does not follow its view to another site: once the same webview shows a
    // remote page, the command is refused.
    EXPECT_FALSE(authority.admit("gateway_profile_request", {label, label, "https://gw.example/"}).has_value());
    // The new view gets just the three permissions listed, not what the main window may do.
    EXPECT_FALSE(authority.admit("install_cli", {label, label, k_local}).has_value());
}

}  // namespace

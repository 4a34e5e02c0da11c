// Which page may call which native command: the static capabilities of the local windows, the permission
// manifests they name, their resolution into per-command grants, and admission of one call.
//
// Resolution is a pure function of the tables; the same function resolves the capabilities that other modules
// add at run time for one web view and one remote origin, so both kinds share one vocabulary.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

enum class Platform { Linux, Windows, MacOs, Android, Ios };

// This program is built for Linux only.
inline constexpr Platform target_platform = Platform::Linux;

// The application's own origin: pages from here call as "local".
inline constexpr std::string_view app_scheme = "ormel-app";
inline constexpr std::string_view app_host = "localhost";

// Key of the application's own permission manifest among the plug-in manifests.
inline constexpr std::string_view app_manifest_key = "__app-acl__";

struct Capability {
    std::string identifier = {};
    std::string description = {};  // for people; no effect
    bool local = true;             // covers pages of the application's own origin
    std::optional<std::vector<std::string>> remote = {};  // URL patterns of other origins it covers
    std::vector<std::string> windows = {};                // window-label patterns
    std::vector<std::string> webviews = {};               // web-view-label patterns
    std::vector<std::string> permissions = {};            // permission identifiers, in order
    std::optional<std::vector<Platform>> platforms = {};  // absent: every system

    friend bool operator==(const Capability&, const Capability&) = default;
};

// One permission: the commands (by name within its manifest) it allows and those it denies.
struct Permission {
    std::string identifier;
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// A named list of permission identifiers: plain names of the same manifest, or prefixed identifiers of
// another ("core:event:default").
struct PermissionSet {
    std::string identifier;
    std::vector<std::string> permissions;
};

struct Manifest {
    std::string key;  // app_manifest_key, or the plug-in prefix ("updater", "core:event")
    std::vector<Permission> permissions;
    std::vector<PermissionSet> sets;
};

// ---- the program's tables ----

// The 45 page commands the program answers, in the order of its command surface.
std::span<const std::string_view> page_commands() noexcept;
// The 32 commands with an allow and a deny permission of their own, in name order.
std::span<const std::string_view> permissioned_commands() noexcept;
// The 13 Quick Chat commands that "allow-quickchat" allows, in the manifest's order.
std::span<const std::string_view> quickchat_commands() noexcept;

// The five capabilities of the local windows, written inline in the configuration.
std::vector<Capability> static_capabilities();
// The application's manifest followed by the plug-in manifests, by key.
std::vector<Manifest> permission_manifests();

// ---- identifiers ----

struct AclError {
    enum class Kind {
        InvalidIdentifier,   // not a permission identifier
        UnknownManifest,     // prefix names no manifest
        UnknownPermission,   // no permission or set of that name in its manifest
        SetCycle,            // a permission set contains itself
        InvalidPattern,      // an empty label pattern or an unusable remote URL pattern
    };
    Kind kind;
    std::string subject;

    std::string message() const;
    friend bool operator==(const AclError&, const AclError&) = default;
};

// "allow-bootstrap" → {app_manifest_key, "allow-bootstrap"}; "process:allow-restart" → {"process", ...};
// "core:event:allow-listen" → {"core:event", "allow-listen"}; "core:default" → {"core", "default"}.
struct PermissionId {
    std::string manifest;
    std::string name;
    friend bool operator==(const PermissionId&, const PermissionId&) = default;
};
std::expected<PermissionId, AclError> parse_permission_id(std::string_view identifier);

// The key a command is called by: the plain name for the application's commands, otherwise "plugin:",
// the plug-in's name (a built-in module without its "core:"), "|" and the command ("plugin:event|listen").
std::string command_key(std::string_view manifest, std::string_view command);

// The command keys a permission (or a permission set, expanded) allows and denies, in order, without repeats.
struct PermissionCommands {
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};
std::expected<PermissionCommands, AclError> permission_commands(std::string_view identifier,
                                                                std::span<const Manifest> manifests);

// ---- grants ----

// Where a grant applies: windows or web views by label pattern, and either the local origin or one remote
// URL pattern.
struct Grant {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::string> remote;  // absent: local

    bool is_local() const noexcept { return !remote.has_value(); }
    friend bool operator==(const Grant&, const Grant&) = default;
};

using GrantTable = std::map<std::string, std::vector<Grant>, std::less<>>;

struct ResolvedGrants {
    GrantTable allowed;
    GrantTable denied;
};

// Adds one capability's grants and denials, unless its platform list excludes `platform`. Nothing changes
// when it fails.
std::expected<void, AclError> resolve_capability(ResolvedGrants& into, const Capability& capability,
                                                 std::span<const Manifest> manifests,
                                                 Platform platform = target_platform);
// Every capability in force on `platform`, in order.
std::expected<ResolvedGrants, AclError> resolve(std::span<const Capability> capabilities,
                                                std::span<const Manifest> manifests,
                                                Platform platform = target_platform);

// ---- admission ----

// Where a call comes from: the window, the web view, and the address of the calling page.
struct CallSite {
    std::string_view window;
    std::string_view webview;
    std::string_view url;
};

// True for pages of "ormel-app://localhost" only.
bool is_app_origin(std::string_view url);

// Glob over labels: "*" any run of characters, "?" one character, everything else itself.
bool label_matches(std::string_view pattern, std::string_view label);
// A remote URL pattern "scheme://host[:port]/path-glob" against a page address: same scheme, host and
// (default-filled) port, and the path matching the glob; query and fragment play no part.
bool url_matches(std::string_view pattern, std::string_view url);

bool grant_matches(const Grant& grant, const CallSite& site);

// Denials first, then grants; no match refuses. The refusal is the page-facing text.
std::expected<void, std::string> admit(const ResolvedGrants& grants, std::string_view command, const CallSite& site);

// The texts a page receives for a refused or unknown command.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// The static grants plus the capabilities added while the program runs. Additions are never withdrawn,
// exact repeats are skipped, and each takes effect for the next call. Safe from any thread.
class CommandAuthority {
public:
    CommandAuthority(ResolvedGrants static_grants, std::vector<Manifest> manifests);

    std::expected<void, AclError> add_capability(const Capability& capability);
    std::expected<void, std::string> admit(std::string_view command, const CallSite& site) const;
    std::size_t runtime_capability_count() const;

private:
    mutable std::mutex mutex_;
    ResolvedGrants grants_;
    std::vector<Manifest> manifests_;
    std::vector<Capability> added_;
};

}  // namespace app_context

// The command gate: which page may call which command.
//
// A capability grants (or denies) the commands of its permissions to pages of some windows or web views, either
// on the application's own origin (`local`) or on remote origins matching URL patterns. Static capabilities are
// resolved once at start; run-time ones are bound to one web view label and added while the program runs. The
// default is deny, and a matching denial beats any grant.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <base/url.hpp>

namespace app_framework {

// The application's own origin: the scheme and host of the local page server.
inline constexpr std::string_view app_scheme = "ormel-app";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view app_origin = "ormel-app://localhost";

// Whether the URL lies on the application's own origin (exactly "ormel-app://localhost", no port, no user).
bool is_app_origin(const base::Url& url) noexcept;
// The origin a page at `url` has, as its scripts see `location.origin`: "scheme://host[:port]" for URLs with a
// host (the application's scheme included), "null" otherwise.
std::string web_origin(const base::Url& url);

// "*" matches any run of characters, "?" one character; everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

struct CapabilityError {
  std::string message;
};

// What one permission allows and denies, as command keys ("install_cli", "plugin:event|listen").
struct PermissionCommands {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The command key a plug-in command is called by: "plugin:" + name + "|" + command, where a built-in module's name
// drops its "core:" prefix ("core:event", "listen" gives "plugin:event|listen").
std::string plugin_command_key(std::string_view plugin, std::string_view command);

// Permission identifiers and what they resolve to. A bare name belongs to the application's manifest, a prefixed
// one ("process:allow-restart") to a plug-in's.
class PermissionTable {
 public:
  void add_permission(std::string id, PermissionCommands commands);
  // A named list of permissions (a plug-in's "default", say); members may be sets themselves.
  void add_set(std::string id, std::vector<std::string> members);
  // "allow-<command>" and "deny-<command>" with underscores turned into hyphens, for an application command.
  void add_app_command(std::string_view command);
  // "<plugin>:allow-<command>" and "<plugin>:deny-<command>" for a plug-in command (hyphens as above).
  void add_plugin_command(std::string_view plugin, std::string_view command);

  // The commands of a permission or set (recursively); "Permission {} not found" for an unknown identifier.
  std::expected<PermissionCommands, CapabilityError> resolve(std::string_view id) const;
  bool contains(std::string_view id) const;

 private:
  std::expected<void, CapabilityError> resolve_into(std::string_view id, PermissionCommands& out,
                                                    std::size_t depth) const;
  std::map<std::string, PermissionCommands, std::less<>> permissions_;
  std::map<std::string, std::vector<std::string>, std::less<>> sets_;
};

// A capability as configured (static: windows patterns) or added at run time (one web view).
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // window-label patterns
  std::vector<std::string> webviews;  // web-view-label patterns
  bool local = false;                 // covers pages of the application's own origin
  std::vector<std::string> remote;    // URL patterns such as "https://example.org/*"
  std::vector<std::string> permissions;
};

// A capability bound to one web view label (matched exactly); it survives the view's replacement under the same
// label and is never removed.
struct RuntimeCapability {
  std::string identifier;
  std::string webview;
  bool local = false;
  std::vector<std::string> remote;
  std::vector<std::string> permissions;
  friend bool operator==(const RuntimeCapability&, const RuntimeCapability&) = default;
};

// One page call as the gate sees it.
struct CallSite {
  std::string_view command;
  std::string_view window;   // label of the calling view's window
  std::string_view webview;  // label of the calling view
  const base::Url* url;      // the calling view's current URL; null when it has none
};

// A remote URL pattern: scheme, host (with "*" wildcards) and port must match, and the path its glob.
class UrlPattern {
 public:
  static std::expected<UrlPattern, CapabilityError> parse(std::string_view text);
  bool matches(const base::Url& url) const;
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
};

class Authority {
 public:
  explicit Authority(PermissionTable permissions = {});
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // Resolves a configured capability into grants and denials. Thread-safe.
  std::expected<void, CapabilityError> add_static(const Capability& capability);
  // Adds a run-time capability; effective for the next call. An exact duplicate of one already added is skipped.
  // Thread-safe.
  std::expected<void, CapabilityError> add_capability(const RuntimeCapability& capability);

  // Whether the call is admitted: no matching denial and at least one matching grant.
  bool admits(const CallSite& call) const;

  const PermissionTable& permissions() const noexcept { return permissions_; }

 private:
  struct Label {
    std::string text;
    bool exact = false;
    bool matches(std::string_view label) const;
  };
  struct Rule {
    std::vector<Label> windows;
    std::vector<Label> webviews;
    bool local = false;
    std::vector<UrlPattern> remote;
    bool matches(const CallSite& call, bool call_is_local) const;
  };
  struct Rules {
    std::vector<Rule> grants;
    std::vector<Rule> denials;
  };
  std::expected<void, CapabilityError> add_rules(const std::vector<std::string>& permissions, const Rule& rule);

  PermissionTable permissions_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Rules, std::less<>> commands_;
  std::vector<RuntimeCapability> runtime_;
};

}  // namespace app_framework

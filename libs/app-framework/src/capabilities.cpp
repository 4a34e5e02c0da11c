/*
 * Decides whether a call from a web view may run a command. A PermissionTable turns permission ids
 * into allowed and denied command keys; an Authority resolves a capability's ids through it and
 * files the capability's rule under each of those keys. A check then looks up the call's command,
 * where a matching denial beats every grant and no match means refusal. Ids are resolved when a
 * capability is added, so they must be in the table by then. Checks share the mutex, while
 * additions hold it alone.
 */
#include "app_framework/capabilities.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace app_framework {

// A port or credentials disqualify a URL even when scheme and host are right.
bool is_app_origin(const base::Url& url) noexcept {
  auto host = url.host();
  return url.scheme() == app_scheme && host && *host == app_host && !url.port() && !url.has_credentials();
}

std::string web_origin(const base::Url& url) {
  if (url.has_tuple_origin()) return url.origin();
  auto host = url.host();
  if (!host || host->empty() || url.has_opaque_path()) return "null";
  std::string origin = url.scheme() + "://" + std::string(*host);
  if (auto port = url.port()) origin += ":" + std::to_string(*port);
  return origin;
}

// The whole text has to match, so "main" does not match "main-2". A '*' may also stand for nothing
// and runs across '/' and '.' alike.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
  // Iterative matcher with one backtrack point for the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the last '*' swallow one more character and retries what follows it. For "a*c" on
      // "abcc" the '*' first takes nothing, then "b", then "bc", after which the final "c" ends
      // both.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Plugin "core:window" with command "set_title" gives "plugin:window|set_title", the form under
// which calls are looked up.
std::string plugin_command_key(std::string_view plugin, std::string_view command) {
  if (plugin.starts_with("core:")) plugin.remove_prefix(5);
  return fmt::format("plugin:{}|{}", plugin, command);
}

namespace {
std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}
// Stops a set that contains itself, directly or through other sets, from recursing without end.
constexpr std::size_t max_set_depth = 16;
}  // namespace

void PermissionTable::add_permission(std::string id, PermissionCommands commands) {
  permissions_.insert_or_assign(std::move(id), std::move(commands));
}

void PermissionTable::add_set(std::string id, std::vector<std::string> members) {
  sets_.insert_or_assign(std::move(id), std::move(members));
}

// "read_file" yields the ids "allow-read-file" and "deny-read-file", but the command inside keeps
// its underscore, since calls are matched by that exact name.
void PermissionTable::add_app_command(std::string_view command) {
  add_permission("allow-" + hyphenated(command), {{std::string(command)}, {}});
  add_permission("deny-" + hyphenated(command), {{}, {std::string(command)}});
}

void PermissionTable::add_plugin_command(std::string_view plugin, std::string_view command) {
  std::string key = plugin_command_key(plugin, command);
  // The id keeps the full plugin name while the key drops "core:", so
  // "core:window:allow-set-title" grants "plugin:window|set_title".
  add_permission(fmt::format("{}:allow-{}", plugin, hyphenated(command)), {{key}, {}});
  add_permission(fmt::format("{}:deny-{}", plugin, hyphenated(command)), {{}, {key}});
}

bool PermissionTable::contains(std::string_view id) const {
  return permissions_.contains(id) || sets_.contains(id);
}

std::expected<void, CapabilityError> PermissionTable::resolve_into(std::string_view id, PermissionCommands& out,
                                                                   std::size_t depth) const {
  if (depth > max_set_depth) return std::unexpected(CapabilityError{fmt::format("Permission {} nests too deeply", id)});
  // A permission hides a set of the same id.
  if (auto it = permissions_.find(id); it != permissions_.end()) {
    out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
    out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
    return {};
  }
  if (auto it = sets_.find(id); it != sets_.end()) {
    for (const auto& member : it->second) {
      // A failing member leaves the earlier ones in `out`; `resolve` returns only the error and
      // drops them.
      if (auto r = resolve_into(member, out, depth + 1); !r) return r;
    }
    return {};
  }
  return std::unexpected(CapabilityError{fmt::format("Permission {} not found", id)});
}

std::expected<PermissionCommands, CapabilityError> PermissionTable::resolve(std::string_view id) const {
  PermissionCommands out;
  if (auto r = resolve_into(id, out, 0); !r) return std::unexpected(r.error());
  return out;
}

std::expected<UrlPattern, CapabilityError> UrlPattern::parse(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) {
    return std::unexpected(CapabilityError{fmt::format("invalid URL pattern {}: {}", text, url.error().message())});
  }
  auto host = url->host();
  if (!host || host->empty()) {
    return std::unexpected(CapabilityError{fmt::format("invalid URL pattern {}: it names no host", text)});
  }
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  pattern.scheme_ = url->scheme();
  pattern.host_ = std::string(*host);
  // Stored with the scheme's default filled in, so https with no port and https with 443 compare
  // equal.
  pattern.port_ = url->port_or_known_default();
  pattern.path_ = url->pathname();
  return pattern;
}

// Scheme and port must be equal, while host and path are globs; query and fragment play no part.
bool UrlPattern::matches(const base::Url& url) const {
  auto host = url.host();
  return url.scheme() == scheme_ && host && glob_match(host_, *host) && url.port_or_known_default() == port_ &&
         !url.has_credentials() && glob_match(path_, url.pathname());
}

bool Authority::Label::matches(std::string_view label) const {
  // An exact label is compared literally, so a '*' in it does not widen the rule to other views.
  return exact ? label == text : glob_match(text, label);
}

bool Authority::Rule::matches(const CallSite& call, bool call_is_local) const {
  // Either list is enough, and a rule with both lists empty matches no call.
  bool who = std::any_of(windows.begin(), windows.end(), [&](const Label& l) { return l.matches(call.window); }) ||
             std::any_of(webviews.begin(), webviews.end(), [&](const Label& l) { return l.matches(call.webview); });
  if (!who) return false;
  // For the application's own pages only the `local` flag counts; the remote patterns are not
  // consulted.
  if (call_is_local) return local;
  if (call.url == nullptr) return false;
  return std::any_of(remote.begin(), remote.end(), [&](const UrlPattern& p) { return p.matches(*call.url); });
}

Authority::Authority(PermissionTable permissions) : permissions_(std::move(permissions)) {}

std::expected<void, CapabilityError> Authority::add_rules(const std::vector<std::string>& permissions,
                                                          const Rule& rule) {
  // Resolve everything first, so a bad capability adds nothing.
  std::vector<PermissionCommands> resolved;
  for (const auto& id : permissions) {
    auto commands = permissions_.resolve(id);
    if (!commands) return std::unexpected(commands.error());
    resolved.push_back(std::move(*commands));
  }
  std::unique_lock lock(mutex_);
  for (const auto& commands : resolved) {
    for (const auto& command : commands.allow) commands_[command].grants.push_back(rule);
    for (const auto& command : commands.deny) commands_[command].denials.push_back(rule);
  }
  return {};
}

std::expected<void, CapabilityError> Authority::add_static(const Capability& capability) {
  Rule rule;
  for (const auto& w : capability.windows) rule.windows.push_back({w, false});
  for (const auto& w : capability.webviews) rule.webviews.push_back({w, false});
  rule.local = capability.local;
  for (const auto& text : capability.remote) {
    auto pattern = UrlPattern::parse(text);
    if (!pattern) return std::unexpected(pattern.error());
    rule.remote.push_back(std::move(*pattern));
  }
  return add_rules(capability.permissions, rule);
}

std::expected<void, CapabilityError> Authority::add_capability(const RuntimeCapability& capability) {
  {
    // Adding an equal capability again succeeds without filing its rules a second time.
    std::shared_lock lock(mutex_);
    if (std::find(runtime_.begin(), runtime_.end(), capability) != runtime_.end()) return {};
  }
  Rule rule;
  rule.webviews.push_back({capability.webview, true});
  rule.local = capability.local;
  for (const auto& text : capability.remote) {
    auto pattern = UrlPattern::parse(text);
    if (!pattern) return std::unexpected(pattern.error());
    rule.remote.push_back(std::move(*pattern));
  }
  if (auto added = add_rules(capability.permissions, rule); !added) return added;
  std::unique_lock lock(mutex_);
  // Remembered only once its rules are in, so a capability that failed can be added again later.
  runtime_.push_back(capability);
  return {};
}

bool Authority::admits(const CallSite& call) const {
  // A call without a URL is not local, and as it matches no remote pattern either, it is refused.
  bool local = call.url != nullptr && is_app_origin(*call.url);
  std::shared_lock lock(mutex_);
  auto it = commands_.find(call.command);
  if (it == commands_.end()) return false;
  const Rules& rules = it->second;
  // Denials come first, so the order in which capabilities were added does not matter. A denial
  // applies only to the windows, views and origins of its own rule.
  for (const auto& denial : rules.denials) {
    if (denial.matches(call, local)) return false;
  }
  for (const auto& grant : rules.grants) {
    if (grant.matches(call, local)) return true;
  }
  return false;
}

}  // namespace app_framework

/*
 * Keeps the rules for who may change the main window, built on one counter: work remembers the
 * generation it started under and is refused or ignored once the counter has moved. A remote
 * connect goes through while_preparing, whose two callbacks set the marks that the page-load and
 * failure recorders test later. The settings hand-off stores its own generation in the return
 * record, so a record left behind by a later advance is recognised as stale. The free functions
 * build the remote status snapshots and read queries by decoded key.
 */
#include "shell/navigation_state.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "shell/desktop_state.hpp"

namespace desktop {

namespace {

constexpr std::string_view remote_detail = "Gateway authentication and readiness are shown in the dashboard.";

// One form-encoded query pair: its raw text and its decoded key and value.
struct QueryPair {
  std::string_view raw;
  std::string key;
  std::string value;
};

// Plus signs turn into spaces before percent decoding, so "a+b%2Bc" gives "a b+c"; in the other
// order the encoded plus would be lost as well.
std::string form_decode(std::string_view text) {
  std::string plus_free(text);
  std::replace(plus_free.begin(), plus_free.end(), '+', ' ');
  return base::percent_decode(plus_free);
}

// The query's pairs in order; empty pieces ("a=1&&b=2") are not pairs.
std::vector<QueryPair> query_pairs(const base::Url& url) {
  std::vector<QueryPair> pairs;
  std::string_view query = url.query().value_or("");
  while (!query.empty()) {
    std::string_view piece = query.substr(0, query.find('&'));
    // The last piece has no '&' after it, so the removal is capped at what is left.
    query.remove_prefix(std::min(query.size(), piece.size() + 1));
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    std::string_view key = piece.substr(0, equals);
    // A piece without '=' is a key with an empty value, and only the first '=' splits: "a=b=c"
    // gives "a" and "b=c".
    std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    pairs.push_back(QueryPair{piece, form_decode(key), form_decode(value)});
  }
  return pairs;
}

std::optional<std::string> first_value(const base::Url& url, std::string_view key) {
  for (auto& pair : query_pairs(url)) {
    if (pair.key == key) return std::move(pair.value);
  }
  return std::nullopt;
}

// Cuts at whichever of '?' and '#' comes first, so an address with a fragment but no query is
// shortened too.
std::string_view without_query(const base::Url& url) {
  std::string_view href = url.href();
  return href.substr(0, href.find_first_of("?#"));
}

GatewaySnapshot remote_snapshot_of(gateway::GatewayPhase phase, std::string status, std::string detail) {
  return GatewaySnapshot::unavailable(phase, std::move(status), std::move(detail));
}

}  // namespace

GatewaySnapshot remote_opening_snapshot() {
  return remote_snapshot_of(gateway::GatewayPhase::RemoteOpening, "Opening remote dashboard", std::string(remote_detail));
}

GatewaySnapshot remote_dashboard_snapshot() {
  return remote_snapshot_of(gateway::GatewayPhase::RemoteDashboard, "Remote dashboard", std::string(remote_detail));
}

GatewaySnapshot remote_error_snapshot(std::string detail) {
  return remote_snapshot_of(gateway::GatewayPhase::RemoteError, "Remote connection unavailable", std::move(detail));
}

// Pairs the opening phase with the dashboard's status text.
GatewaySnapshot remote_repair_snapshot() {
  return remote_snapshot_of(gateway::GatewayPhase::RemoteOpening, "Remote dashboard", std::string(remote_detail));
}

bool is_remote_error(const GatewaySnapshot& snapshot) { return snapshot.phase == gateway::GatewayPhase::RemoteError; }

bool has_mode_pair(const base::Url& url, std::string_view value) {
  auto pairs = query_pairs(url);
  return std::any_of(pairs.begin(), pairs.end(),
                     [value](const QueryPair& pair) { return pair.key == "mode" && pair.value == value; });
}

std::optional<std::string> first_mode(const base::Url& url) { return first_value(url, "mode"); }

base::Url with_mode_query(const base::Url& url, std::string_view mode) { return local_page_url(url, mode); }

std::uint64_t NavigationState::advance() { return ++generation; }

// `settings_selection` and the first-run flags are left as they are: a selection that entered the
// settings stays refused by while_preparing, and a pending first-run destination still applies to
// the next dashboard address.
std::uint64_t NavigationState::take_over() {
  settings_return.reset();
  preparing = false;
  // Nothing of a remote connect outlives the local gateway taking the window: its documents no longer count for the
  // remote status, and its last status (a failure above all) no longer describes what the window shows.
  remote_load_generation.reset();
  remote_connect_generation.reset();
  remote_snapshot.reset();
  return advance();
}

std::expected<void, std::string> NavigationState::begin_settings(std::uint64_t selection, SettingsReturnTarget target) {
  if (!settings_return) {
    // A remote connect keeps its generation while the settings page is shown over it, so that the return can
    // still find its dashboard.
    if (!preparing) advance();
    // This outlives the return record: finishing the hand-off does not clear it, so a connect
    // carrying the same selection is still turned away later.
    settings_selection = selection;
    // The record takes the generation after the advance. From generation 7 with no connect
    // preparing, both become 8; a later advance to 9 makes the record stale, and entering again is
    // then refused.
    settings_return = SettingsReturn{std::move(target), std::nullopt, generation};
    return {};
  }
  // Entering again from the settings page keeps where the user first came from.
  if (settings_return->generation == generation) return {};
  return std::unexpected(std::string(another_connection_owns_text));
}

// An empty answer has two meanings: there was no record, or a remote connect is preparing. In the
// second case the record is dropped all the same, but the remote status stays because it still
// describes that connect.
std::optional<std::uint64_t> NavigationState::finish_settings_handoff() {
  if (!settings_return) return std::nullopt;
  settings_return.reset();
  if (preparing) return std::nullopt;
  remote_snapshot.reset();
  return generation;
}

// Answers the snapshot it stored, or nothing when the load belongs to another generation, no
// connect is preparing, or the settings page is open; in those cases the state is untouched.
std::optional<GatewaySnapshot> NavigationState::record_remote_page_load(std::uint64_t load_generation, bool ready) {
  if (!preparing || generation != load_generation || settings_return) return std::nullopt;
  // A failure already shown stays until something replaces it on purpose.
  if (remote_snapshot && is_remote_error(*remote_snapshot)) return std::nullopt;
  GatewaySnapshot snapshot = ready ? remote_dashboard_snapshot() : remote_opening_snapshot();
  remote_snapshot = snapshot;
  return snapshot;
}

// Decides whether a finished local start may take the window. With the settings page open it
// depends on where the page would return to: a remote dashboard keeps the local gateway out, a
// selected gateway does not.
bool NavigationState::permits_local_completion(bool quitting) const {
  if (quitting || preparing) return false;
  if (!settings_return) return true;
  if (settings_return->generation != generation) return false;
  return std::visit(
      [](const auto& target) {
        using T = std::decay_t<decltype(target)>;
        if constexpr (std::is_same_v<T, settings_target::SelectedGateway>) {
          return true;
        } else if constexpr (std::is_same_v<T, settings_target::RemoteDashboard>) {
          return false;
        } else {
          // The local page in remote-error mode still belongs to a failed remote connect, so a
          // local completion must not replace it.
          return !has_mode_pair(target.url, local_mode::remote_error);
        }
      },
      settings_return->target);
}

bool NavigationState::watchdog_recovery_is_current(std::uint64_t watched, const base::Url& local_base,
                                                   const base::Url& expected, const base::Url& current) const {
  if (preparing || settings_return || generation != watched) return false;
  // The full address must be unchanged, query included, and it must also be the local page apart
  // from its query; a dashboard document that merely stayed put does not qualify.
  if (current.href() != expected.href() || without_query(current) != without_query(local_base)) return false;
  auto mode = first_mode(current);
  // A missing mode compares unequal to both names and so gives false.
  return mode == local_mode::reconnecting || mode == local_mode::stopped;
}

// The callbacks given to `step` refer to locals of this call, so they must not be kept after
// `step` returns. The state changes when `step` calls them, so a step that fails before
// install_remote leaves the navigation as it was.
std::expected<GatewaySnapshot, std::string> NavigationState::while_preparing(
    std::uint64_t read_generation, std::uint64_t selection,
    const std::function<std::expected<GatewaySnapshot, std::string>(PreparingSteps&)>& step) {
  if (generation != read_generation || settings_selection == selection) {
    return std::unexpected(std::string(superseded_by_navigation_text));
  }
  std::optional<std::uint64_t> installed;
  PreparingSteps steps;
  steps.install_remote = [this, &installed] {
    settings_return.reset();
    preparing = true;
    remote_snapshot = remote_opening_snapshot();
    // The connect owns the number after the advance: a connect begun at generation 4 installs as
    // 5, and results still carrying 4 no longer match.
    installed = advance();
    remote_connect_generation = installed;
    // The earlier connect's document mark goes with it: this connect marks its own once the document is in the
    // window, and until then a Primary document counts against this connect, not the one it replaced.
    remote_load_generation.reset();
    return *installed;
  };
  steps.installed_document = [this, &installed](bool quitting) {
    // The mark is set only if install_remote ran and nothing advanced since, so a connect
    // overtaken during its own installation does not claim the document.
    if (!quitting && preparing && installed && generation == *installed) remote_load_generation = generation;
  };
  return step(steps);
}

std::expected<base::Url, std::string> NavigationState::prepare_dashboard_url(const base::Url& url) {
  if (!first_run_pending) return url;
  if (url.has_opaque_path()) return std::unexpected(std::string(invalid_dashboard_url_text));
  std::vector<std::string_view> segments = url.path_segments();
  // A trailing slash yields an empty last segment, which would otherwise put a double slash before
  // the added path.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  std::string path;
  for (std::string_view segment : segments) {
    path += '/';
    path += segment;
  }
  // For example, "/base/?a=1&firstRun=1#x" without onboarding becomes
  // "/base/settings/model-setup?a=1&firstRun=explicit#x".
  path += first_run_onboarding ? "/custodian" : "/settings/model-setup";
  std::string query;
  for (const auto& pair : query_pairs(url)) {
    if (pair.key == "firstRun") continue;
    // The raw text is copied, not the decoded one, so kept pairs retain their encoding.
    query += pair.raw;
    query += '&';
  }
  query += first_run_onboarding ? "onboarding=1" : "firstRun=explicit";
  std::string relative = path + "?" + query;
  if (auto fragment = url.fragment()) relative += "#" + std::string(*fragment);
  auto rewritten = base::Url::parse(relative, url);
  if (!rewritten) return std::unexpected(std::string(invalid_dashboard_url_text));
  // The flags are cleared after the parse has succeeded, so the destination is used once and a
  // failed attempt can be repeated.
  first_run_pending = false;
  first_run_onboarding = false;
  return std::move(*rewritten);
}

void NavigationState::record_remote_failure(GatewaySnapshot snapshot) {
  // The open settings page comes first: even a failure that the next test would drop is kept for
  // it.
  if (settings_return && settings_return->generation == generation) {
    settings_return->deferred_snapshot = std::move(snapshot);
    return;
  }
  // The remote dashboard on screen reports its own failures.
  if (preparing && remote_load_generation == generation) return;
  remote_snapshot = std::move(snapshot);
}

bool is_active_onboarding_url(const base::Url& url) {
  std::string_view path = url.pathname();
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return false;
  std::string_view key;
  // The suffix is tested, so a dashboard served under a base path is recognised as well.
  if (path.ends_with("/settings/model-setup")) {
    key = "firstRun";
  } else if (path.ends_with("/custodian")) {
    key = "onboarding";
  } else {
    return false;
  }
  auto value = first_value(url, key);
  if (!value) return false;
  // This key is compared exactly, without the trimming and case folding that the onboarding value
  // gets below.
  if (key == "firstRun") return *value == "1" || *value == "explicit";
  std::string_view trimmed = *value;
  constexpr std::string_view space = " \t\n\r\f\v";
  // For a blank value both searches find nothing: the cap removes the whole text, and npos + 1
  // wraps to 0, leaving an empty string that is not truthy. " Yes " becomes "yes" and is.
  trimmed.remove_prefix(std::min(trimmed.size(), trimmed.find_first_not_of(space)));
  trimmed = trimmed.substr(0, trimmed.find_last_not_of(space) + 1);
  std::string folded(trimmed);
  std::transform(folded.begin(), folded.end(), folded.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return folded == "1" || folded == "on" || folded == "yes" || folded == "true";
}

}  // namespace desktop

/*
 * Parses version texts into comparable calendar keys and uses them to decide whether a release
 * should replace the running program. The parser is strict, and a rejected text is not an error:
 * when either side has no key, the comparison falls back to semantic-version precedence. The
 * builder function hands this rule to the framework as its comparator, running version first and
 * release second.
 */
#include "shell/updater_builder.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace desktop::updater::builder {

namespace {

// Above this a number no longer survives a trip through a JavaScript number on the release pages.
constexpr std::uint64_t numeric_limit = (std::uint64_t{1} << 53) - 1;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Refuses a leading zero and therefore "0" itself, so an accepted number is at least 1. That
// leaves stage number 0 to mean a plain stable version.
std::optional<std::uint64_t> numeric_part(std::string_view text) {
  if (text.empty() || text[0] == '0' || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > numeric_limit) return std::nullopt;
  return value;
}

}  // namespace

std::optional<CalendarReleaseKey> calendar_release_key(std::string_view text) {
  auto dash = text.find('-');
  std::string_view core = text.substr(0, dash);
  std::optional<std::string_view> suffix;
  if (dash != std::string_view::npos) suffix = text.substr(dash + 1);

  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    // The first two parts must end at a dot and the third must contain none: "2025.3" fails at i =
    // 1 and "2025.3.1.4" at i = 2.
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    parts[i] = core.substr(0, dot);
    core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
  }
  CalendarReleaseKey key;
  // Exactly four digits cannot overflow, so the conversion result below needs no check.
  if (parts[0].size() != 4 || !std::all_of(parts[0].begin(), parts[0].end(), is_digit)) return std::nullopt;
  std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), key.year);
  auto month = numeric_part(parts[1]);
  if (!month || *month > 12) return std::nullopt;
  key.month = *month;
  auto third = numeric_part(parts[2]);
  if (!third) return std::nullopt;
  key.third = *third;

  if (!suffix) return key;
  // A dot marks a named stage; without one the suffix must be a bare revision, so "2025.3.1-beta"
  // alone has no key.
  if (auto dot = suffix->find('.'); dot != std::string_view::npos) {
    std::string_view name = suffix->substr(0, dot);
    if (name == "beta") {
      key.stage = Stage::Beta;
    } else if (name == "alpha") {
      key.stage = Stage::Alpha;
    } else {
      return std::nullopt;
    }
    auto number = numeric_part(suffix->substr(dot + 1));
    if (!number) return std::nullopt;
    key.stage_number = *number;
    return key;
  }
  auto revision = numeric_part(*suffix);
  if (!revision) return std::nullopt;
  key.stage_number = *revision;
  return key;
}

bool release_is_newer(const app_framework::SemVer& current, const app_framework::SemVer& remote) {
  auto current_key = calendar_release_key(current.text());
  auto remote_key = calendar_release_key(remote.text());
  // Semantic versioning would rank 2025.3.1-1 below 2025.3.1 as a pre-release. The keys compare
  // stage numbers 1 and 0 here, so the revision counts as newer. Equal keys are not newer.
  if (current_key && remote_key) return *remote_key > *current_key;
  auto order = app_framework::precedence(remote, current);
  if (order != 0) return order > 0;
  // Builds differing only in metadata still need one fixed order, so the same pair always decides the same way.
  return remote.build > current.build;
}

app_framework::updater::UpdaterBuilder updater_builder(app_framework::updater::Settings settings,
                                                       app_framework::SemVer current) {
  app_framework::updater::UpdaterBuilder builder(std::move(settings), std::move(current));
  builder.version_comparator([](const app_framework::SemVer& running, const app_framework::updater::Release& release) {
    return release_is_newer(running, release.version);
  });
  return builder;
}

}  // namespace desktop::updater::builder

// The version rule the self-updater decides "newer" with. Releases are numbered by calendar (year, month, a third
// number, optionally an alpha or beta stage with its number, or a revision of the stable release); any other
// version, such as a development build's, is ordered as a semantic version.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include <app_framework/semver.hpp>
#include <app_framework/updater.hpp>

namespace desktop::updater::builder {

enum class Stage : std::uint8_t { Alpha = 0, Beta = 1, Stable = 2 };

// Compared field by field in this order.
struct CalendarReleaseKey {
  std::uint64_t year = 0;
  std::uint64_t month = 0;
  std::uint64_t third = 0;
  Stage stage = Stage::Stable;
  std::uint64_t stage_number = 0;  // 0 for a plain stable version

  friend auto operator<=>(const CalendarReleaseKey&, const CalendarReleaseKey&) = default;
};

// "YYYY.M.N", "YYYY.M.N-R", "YYYY.M.N-beta.K" or "YYYY.M.N-alpha.K"; none for any other text.
std::optional<CalendarReleaseKey> calendar_release_key(std::string_view text);

// Whether `remote` is strictly newer than `current`: by calendar key when both have one, else by semantic-version
// precedence with the build metadata as the last tie-break.
bool release_is_newer(const app_framework::SemVer& current, const app_framework::SemVer& remote);

// The framework updater's builder for the running version, deciding "newer" with `release_is_newer`.
app_framework::updater::UpdaterBuilder updater_builder(app_framework::updater::Settings settings,
                                                       app_framework::SemVer current);

}  // namespace desktop::updater::builder

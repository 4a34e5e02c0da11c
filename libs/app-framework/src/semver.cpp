/*
 * Parses, writes and orders semantic versions. parse cuts the build part off at the first plus,
 * then the pre-release part at the first dash, and requires three numbers in what remains.
 * precedence compares the numbers first and the pre-release identifiers next. It does not look at
 * the build part, so versions with different text can rank as equal.
 */
#include "app_framework/semver.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/core.h>

namespace app_framework {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_digit); }

// Refuses an empty text, a leading zero as in "01", and a value too large for 64 bits, which
// from_chars reports instead of wrapping.
std::optional<std::uint64_t> number(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gives at least one part, and a stray dot gives an empty one: "1." becomes "1" and "". Callers
// rely on this to refuse such text. The parts point into the given text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// The flag separates the two uses: "01" is refused in a pre-release but accepted in a build part.
// "0a" passes in both, as it is not a number.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  for (std::string_view part : split_dots(text)) {
    if (part.empty()) return false;
    bool allowed = std::all_of(part.begin(), part.end(), [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
    if (!allowed) return false;
    if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return false;
  }
  return true;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_numeric = all_digits(a);
  bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Equal-length digit runs without leading zeros compare as their text does, at any length.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters, so "1" comes before "alpha".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  auto invalid = std::unexpected(fmt::format("invalid version `{}`", text));
  SemVer version;
  std::string_view rest = text;
  // The plus has to be handled first, because a build part may contain dashes: "1.0.0+a-b" has the
  // build part "a-b" and no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    version.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
    // A bare plus at the end, as in "1.0.0+", fails here because the empty text splits into one
    // empty identifier.
    if (!valid_identifiers(version.build, false)) return invalid;
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(rest.substr(dash + 1));
    rest = rest.substr(0, dash);
    if (!valid_identifiers(version.pre, true)) return invalid;
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return invalid;
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = number(core[i]);
    if (!value) return invalid;
    *fields[i] = *value;
  }
  return version;
}

std::string SemVer::text() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering precedence(const SemVer& a, const SemVer& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release ranks above its own pre-releases: 1.0.0-rc comes before 1.0.0.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  auto left = split_dots(a.pre);
  auto right = split_dots(b.pre);
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    if (auto order = compare_identifier(left[i], right[i]); order != 0) return order;
  }
  // When all shared identifiers are equal the longer list ranks higher: "alpha" comes before
  // "alpha.1".
  return left.size() <=> right.size();
}

}  // namespace app_framework

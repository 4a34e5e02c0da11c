// Semantic versions (SemVer 2.0.0): parsing, the text form and the precedence order.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace app_framework {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated pre-release identifiers; empty for none
  std::string build;  // dot-separated build metadata; empty for none

  // Strict: "MAJOR.MINOR.PATCH" without leading zeros, then "-pre" and "+build" made of non-empty identifiers of
  // ASCII letters, digits and "-" (numeric pre-release identifiers without leading zeros).
  static std::expected<SemVer, std::string> parse(std::string_view text);
  // The three numbers joined by ".", then "-" and the pre-release, then "+" and the build metadata.
  std::string text() const;

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// SemVer precedence: the numbers, then the pre-release (a version without one ranks above the same version with
// one; identifiers compared one by one, numeric ones numerically and below alphanumeric ones, a longer list above
// its own prefix). Build metadata plays no part here.
std::strong_ordering precedence(const SemVer& a, const SemVer& b);

}  // namespace app_framework

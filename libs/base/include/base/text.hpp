// Text helpers: UUIDs, UTF-8 handling, white-space trimming, ASCII case, and the debug forms the system prints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

// A random version 4 UUID in lower-case hyphenated form, e.g. "1b4e28ba-2fa1-4d2e-883f-0016d3cca427".
std::string uuid_v4();

// ---- UTF-8 ----

bool is_valid_utf8(std::string_view bytes) noexcept;
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

// Decodes lossily: each maximal subpart of an ill-formed sequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

// The largest index <= n (clamped to the size) that does not fall inside a UTF-8 sequence.
std::size_t floor_char_boundary(std::string_view s, std::size_t n) noexcept;
// The longest prefix of at most max_bytes bytes that does not split a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) noexcept;

// Appends the UTF-8 form of a Unicode scalar value (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// Remove Unicode White_Space code points at the start, the end or both ends of UTF-8 text.
// Invalid bytes are never white space and stop the trimming.
std::string_view trim_white_space(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// ---- ASCII case ----

char ascii_lower(char c) noexcept;
std::string ascii_lowercase(std::string_view s);
std::string ascii_uppercase(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) noexcept;

// ---- debug forms ----

// The quoted debug form: "a\"b\\c\n"; control characters, separators other than the space, format characters,
// combining marks, private use and noncharacters as \u{1b}; ' is kept as is.
// Invalid UTF-8 is first decoded lossily.
std::string debug_quoted(std::string_view s);
// Some("…") or None.
std::string debug_optional_string(const std::optional<std::string>& s);
// Some(4) or None.
template <class T>
std::string debug_optional_number(const std::optional<T>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
// "1s", "1.5s", "250ms", "1.000000001s", "1.5ms", "10µs", "0ns".
std::string format_duration_debug(std::chrono::nanoseconds d);

}  // namespace base

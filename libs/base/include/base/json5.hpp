// JSON5 reading into plain JSON values, and the indented standard-JSON writing of such values.
//
// The reader accepts the JSON5 forms: comments, trailing commas, unquoted (identifier) keys, single-quoted
// strings with JSON5 escapes and line continuations, hexadecimal numbers, a leading "+", a leading or trailing
// decimal point, Infinity and NaN, and the wider JSON5 white space. A key given twice in one object keeps its last
// value, as JSON5 itself does. Identifier keys accept the ASCII identifier characters and any code point from
// U+0080 that is not white space; the Unicode letter classes are not checked.
//
// Values a save must not change are read so that the writer can refuse them instead of altering them:
//   - integers (decimal or hexadecimal) that fit 64 bits come out exact: number_unsigned when not negative,
//     number_integer when negative; "-0" stays a floating -0.0;
//   - a number whose value has no 64-bit form (an integer beyond 64 bits, a fraction that overflows or underflows
//     a double) comes out as an out-of-range marker that keeps its text (see `out_of_range_number`);
//   - NaN and ±Infinity come out as floating values;
//   - a lone surrogate escape is kept in the string in its generalised UTF-8 form (bytes ED A0..BF xx), which is
//     not valid UTF-8.
// `write` refuses all four, so a document read here and written back keeps every value or is not written at all.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.hpp"

namespace base::json5 {

struct ParseOptions {
    // Containers nested deeper than this are refused with "recursion limit exceeded".
    std::size_t max_depth = 128;
};

// One JSON5 value, surrounded by white space and comments only. The text must be UTF-8. Errors name their place:
// "unterminated string at line 3 column 9".
std::expected<json::Json, json::JsonError> parse(std::string_view text, const ParseOptions& options = {});

// The text of a number that was read as the out-of-range marker, e.g. "18446744073709551616" or "1e400".
std::optional<std::string_view> out_of_range_number(const json::Json& value);
// Whether the marker stands for a non-negative integer ("123…", "+0x…"), as opposed to a negative one or a fraction.
bool is_out_of_range_non_negative_integer(const json::Json& value);

// Standard JSON, two spaces of indentation per level, one member or element per line, ": " after a key, "{}" and
// "[]" for empty containers, members in ascending byte order of their keys, no final newline. Fails, with a
// sentence naming the value, on NaN, ±Infinity, an out-of-range marker, a string or key that is not UTF-8, any
// other binary value, and nesting deeper than 1024.
std::expected<std::string, std::string> write(const json::Json& value);

}  // namespace base::json5

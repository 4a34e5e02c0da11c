// The compact JSON text of a value, as the frames and results of the system carry it.
//
// The text is byte for byte what `value.dump(-1, ' ', false, Json::error_handler_t::replace)` writes: no white
// space, object keys in ascending byte order, text other than ASCII kept as it is, invalid UTF-8 replaced by
// U+FFFD. That writer looks at every byte of every string through its UTF-8 decoder; here ASCII text, most of
// what a frame holds, is copied in runs, and only the rest goes through it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json_record.hpp"

namespace base::json {

std::string write_compact(const Json& value);
void append_compact(std::string& out, const Json& value);
// A string as a JSON string value, quoted and escaped, as `append_compact` writes it.
void append_compact_string(std::string& out, std::string_view text);

// Appends the compact text of `value` as `append_compact` does, unless that text would pass `limit` bytes
// (TooLarge) or a string or key of `value` is not UTF-8 (NotUtf8: for a caller that mends such text its own way
// before writing it). After a refusal `out` holds a part of the text.
enum class CompactOutcome { Written, TooLarge, NotUtf8 };
CompactOutcome append_compact_within(std::string& out, const Json& value, std::size_t limit);

// Whether the compact text of `value` is at most `limit` bytes. Counting stops at the limit, so a large value
// costs no more than its first `limit` bytes would.
bool compact_size_at_most(const Json& value, std::size_t limit);

}  // namespace base::json

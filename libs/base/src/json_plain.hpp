// The scan that the compact JSON writer and the strict reader's quick path share: the run of string bytes that
// stand in JSON text as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ascii_scan.hpp"

namespace base::json::detail {

using base::detail::kHighs;
using base::detail::kOnes;
using base::detail::word_at;
using base::detail::zero_bytes;

constexpr bool is_plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The length of the leading run of bytes that stand in a JSON string as they are: printable ASCII, no quote or
// backslash. For most strings of a frame, that is the whole string. Eight bytes are looked at a time.
inline std::size_t plain_run(std::string_view text) {
  const char* data = text.data();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    const std::uint64_t x = word_at(data + i);
    const std::uint64_t below_space = (x - kOnes * 0x20) & ~x & kHighs;
    if ((x & kHighs) | below_space | zero_bytes(x ^ (kOnes * '"')) | zero_bytes(x ^ (kOnes * '\\'))) break;
  }
  while (i < text.size() && is_plain(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

}  // namespace base::json::detail

// The scan that the compact JSON writer and the strict reader's quick path share: the run of string bytes that
// stand in JSON text as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace base::json::detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is zero; never misses one (a borrow may flag a word that has none, which only
// sends it the slow way).
constexpr std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }

inline std::uint64_t word_at(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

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

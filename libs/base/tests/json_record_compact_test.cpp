/*
 * Compares the project's compact JSON writer byte for byte with the library's own dump(), on
 * hand-picked values and on random ones. library_text() gives the reference text, and
 * expect_as_library() sends a value through plain writing, appending, size measuring and the
 * checked writer, with the reference's length as the limit. all_utf8() decides which outcome the
 * checked writer has to report. The last test probes stopping at a limit on megabytes of text.
 */
#include "base/json_compact.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using base::json::Json;

// Indent -1 selects the compact form and false leaves non-ASCII text unescaped. The replace
// handler writes U+FFFD for invalid UTF-8; under the library's default handler dump() would throw
// on those values.
std::string library_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool all_utf8(const Json& value) {
  if (value.is_string()) return base::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) return std::ranges::all_of(value, all_utf8);
  if (!value.is_object()) return true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Keys are checked as well as values, because one bad key is enough for the checked writer to
    // refuse the whole value.
    if (!base::is_valid_utf8(it.key()) || !all_utf8(it.value())) return false;
  }
  return true;
}

// The checked writer: the library's text when every text is UTF-8 and it fits, else the refusal that applies.
void expect_checked_as_library(const Json& value, const std::string& expected) {
  using base::json::CompactOutcome;
  // The text already in the string shows that the writer appends, and that the limit counts just
  // the added bytes: it equals expected.size(), without the seven of the prefix.
  std::string out = "prefix ";
  const auto outcome = base::json::append_compact_within(out, value, expected.size());
  if (!all_utf8(value)) {
    EXPECT_EQ(outcome, CompactOutcome::NotUtf8) << expected;
    return;
  }
  EXPECT_EQ(outcome, CompactOutcome::Written) << expected;
  EXPECT_EQ(out, "prefix " + expected);
  // A fresh string is needed, since the first one now holds the full text. The subtraction cannot
  // wrap, as the shortest JSON text, such as 0, has one byte.
  std::string short_of_it = "prefix ";
  EXPECT_EQ(base::json::append_compact_within(short_of_it, value, expected.size() - 1), CompactOutcome::TooLarge)
      << expected;
}

// Each value's text, and its size as the limit, at and one below.
void expect_as_library(const Json& value) {
  const std::string expected = library_text(value);
  EXPECT_EQ(base::json::write_compact(value), expected);
  std::string appended = "prefix ";
  base::json::append_compact(appended, value);
  EXPECT_EQ(appended, "prefix " + expected);
  EXPECT_TRUE(base::json::compact_size_at_most(value, expected.size())) << expected;
  // The size measured is that of the repaired text: a string holding just \xff takes five bytes,
  // two quotes and three for U+FFFD.
  EXPECT_FALSE(base::json::compact_size_at_most(value, expected.size() - 1)) << expected;
  expect_checked_as_library(value, expected);
}

TEST(CompactText, IsTheLibrarysTextForEveryKindOfValue) {
  // An array rather than a pointer, so that sizeof sees past the embedded NUL; one is taken off
  // below for the terminator.
  constexpr char controls[] = "controls \x01\x1f\b\f\n\r\t and \x7f and a NUL \0 here";
  const std::vector<Json> values = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.5,
      -0.0,
      1e300,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      "",
      "plain text",
      "quote \" and back\\slash",
      std::string(controls, sizeof controls - 1),
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
      "invalid \xff\xfe bytes",
      "cut short \xc3",
      "\xed\xa0\x80 a surrogate",
      "tab\t then caf\xc3\xa9 then \xff",
      Json::binary({1, 2, 3}),
      Json::object(),
      Json::array(),
      Json::array({Json::object(), Json::array(), nullptr}),
      Json{{"b", Json::array({1, Json{{"a", nullptr}}})}, {"a", "x"}, {"c", 2.25}},
      Json{{"k\"ey", 1}, {"caf\xc3\xa9", 2}, {"\xff", 3}, {"line\nbreak", 4}, {"", 5}},
  };
  for (const auto& value : values) expect_as_library(value);
}

TEST(CompactText, AStringIsWrittenAsTheLibraryWritesItsValue) {
  const std::string texts[] = {"", "node.invoke.result", "a \"quoted\" \\ text\n", "caf\xc3\xa9", "bad \xc0\xaf"};
  for (const auto& text : texts) {
    std::string out;
    base::json::append_compact_string(out, text);
    EXPECT_EQ(out, library_text(Json(text)));
  }
}

// Values built from random bytes and shapes: every byte value, in keys and in strings, nested.
Json random_value(std::mt19937& random, int depth) {
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto text = [&] {
    // Up to five words of eight bytes, mostly ASCII letters and now and then any byte, at any place in a word, so
    // that every way of writing a string is taken.
    std::string s(static_cast<std::size_t>(pick(41)), '\0');
    for (auto& c : s) c = pick(12) == 0 ? static_cast<char>(pick(256)) : static_cast<char>('a' + pick(26));
    return s;
  };
  // Past depth 3 the two container cases drop out, which ends the recursion: at most four
  // containers enclose a scalar.
  switch (depth > 3 ? pick(5) : pick(7)) {
    case 0: return nullptr;
    case 1: return pick(2) == 0;
    case 2: return static_cast<std::int64_t>(random()) - (1ll << 31);
    case 3: return static_cast<double>(random()) / 7.0;
    case 4: return text();
    case 5: {
      Json array = Json::array();
      for (int i = pick(4); i > 0; --i) array.push_back(random_value(random, depth + 1));
      return array;
    }
    default: {
      Json object = Json::object();
      // A key drawn twice, most easily the empty one, replaces the earlier member, so the object
      // may end up smaller than the count drawn.
      for (int i = pick(4); i > 0; --i) object[text()] = random_value(random, depth + 1);
      return object;
    }
  }
}

TEST(CompactText, RandomValuesComeOutAsTheLibraryWritesThem) {
  std::mt19937 random(20261215);
  for (int i = 0; i < 5000; ++i) {
    const Json value = random_value(random, 0);
    ASSERT_EQ(base::json::write_compact(value), library_text(value)) << i;
    std::string checked;
    // With the largest possible limit, size can't be the reason for a refusal, so the outcome must
    // match all_utf8() in both directions.
    const auto outcome = base::json::append_compact_within(checked, value, std::numeric_limits<std::size_t>::max());
    ASSERT_EQ(outcome == base::json::CompactOutcome::Written, all_utf8(value)) << i;
    if (outcome == base::json::CompactOutcome::Written) {
      ASSERT_EQ(checked, library_text(value)) << i;
    }
  }
}

TEST(CompactText, ALargeValueIsMeasuredAgainstALimitWithoutBeingWritten) {
  Json value = Json::object();
  value["out"] = std::string(4 * 1024 * 1024, 'x') + "\n";
  value["plain"] = std::string(1024, 'y');
  const std::size_t size = library_text(value).size();
  EXPECT_TRUE(base::json::compact_size_at_most(value, size));
  EXPECT_FALSE(base::json::compact_size_at_most(value, size - 1));
  EXPECT_FALSE(base::json::compact_size_at_most(value, 100));
  EXPECT_FALSE(base::json::compact_size_at_most(value, 0));
  // The checked writer stops where the limit is passed; a text that is not UTF-8 is found behind megabytes of good.
  std::string out;
  EXPECT_EQ(base::json::append_compact_within(out, value, 100), base::json::CompactOutcome::TooLarge);
  EXPECT_LE(out.size(), 100u);
  // The new text is shorter than the 1024 bytes it replaces, so the old size still suffices as a
  // limit. Keys are sorted, so the writer passes the four megabytes under "out" before it meets
  // the cut-off sequence.
  value["plain"] = "caf\xc3";
  out.clear();
  EXPECT_EQ(base::json::append_compact_within(out, value, size), base::json::CompactOutcome::NotUtf8);
  // Text beyond ASCII, which the library's writer writes, stops at the limit as well.
  std::string wide;
  for (int i = 0; i < 1024 * 1024; ++i) wide += "\xc3\xa9";
  out.clear();
  EXPECT_EQ(base::json::append_compact_within(out, Json{{"wide", wide}}, 100), base::json::CompactOutcome::TooLarge);
  EXPECT_LE(out.size(), 100u);
}

}  // namespace

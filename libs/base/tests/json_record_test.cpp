/*
 * Tests the strict JSON parser, the wording of its errors, and the typed readers built on parsed
 * values. Text goes through parse() or parse_ordered(), then read_as() converts single values,
 * while RecordReader opens an object, or its array form, against a RecordShape and hands out
 * fields by name. Faults come back as error values whose messages are compared word for word, so a
 * change of wording breaks these tests. Further tests compare the parser with the library's and
 * look for repeated keys by path, without any parsing.
 */
#include "base/json_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using base::json::Json;
using base::json::JsonError;
using base::json::OrderedJson;
using base::json::parse;
using base::json::Positional;
using base::json::RecordReader;
using base::json::RecordShape;

// A failed parse is recorded without stopping the test, and null is returned, so the caller goes
// on and may report further failures that follow from it.
Json must_parse(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : Json();
}

std::string parse_failure(std::string_view text) {
  auto v = parse(text);
  if (v) return "<parsed>";
  return v.error().message;
}

// ---- parsing ----------------------------------------------------------------------------------------

TEST(JsonParse, KeepsNumberKindsApart) {
  // Integers keep their kind as long as 64 bits hold them. "over" is one more than the largest
  // unsigned value and "below" one less than the smallest signed one, so both turn into floating
  // point instead of failing. A fraction or an exponent makes a number floating even when its
  // value is whole, as in 1.0 and 1e3.
  const Json v = must_parse(R"({"u": 5, "i": -5, "f": 1.5, "e": 1e3, "z": 1.0, "big": 18446744073709551615,
                               "over": 18446744073709551616, "low": -9223372036854775808, "below": -9223372036854775809})");
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_TRUE(v["i"].is_number_integer() && !v["i"].is_number_unsigned());
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_TRUE(v["z"].is_number_float());
  EXPECT_EQ(v["big"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(v["big"].is_number_unsigned());
  EXPECT_TRUE(v["over"].is_number_float());
  EXPECT_EQ(v["low"].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(v["below"].is_number_float());
}

TEST(JsonParse, AcceptsSurroundingWhiteSpaceAndEveryValueKind) {
  const Json v = must_parse(" \t\r\n[null, true, false, \"a\\u00e9\\ud83d\\ude00\\n\", {}, [], {\"k\": [1, {\"n\": null}]}] \n");
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.size(), 7u);
  EXPECT_TRUE(v[0].is_null());
  EXPECT_EQ(v[1], true);
  EXPECT_EQ(v[3], "a\u00e9\U0001F600\n");
  EXPECT_TRUE(v[4].is_object() && v[4].empty());
  EXPECT_EQ(v[6]["k"][1]["n"], nullptr);
  EXPECT_EQ(must_parse("\"\""), "");
  EXPECT_EQ(must_parse("0"), 0u);
}

TEST(JsonParse, SyntaxErrorsNameTheFaultAndItsPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"[true false]", "expected `,` or `]` at line 1 column 7"},
      {"123abc", "trailing characters at line 1 column 4"},
      {"{\"a\":1}{\"b\":2}", "trailing characters at line 1 column 8"},
      {"{\"a\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[1 \"abc", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1 tru", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 x}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"[,1]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {std::string("[1,\0]", 5), "expected value at line 1 column 4"},
      {"/* c */ 1", "expected value at line 1 column 1"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"{\n\"a\": 1\n\"b\": 2}", "expected `,` or `}` at line 3 column 1"},
      {"'a'", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_failure(c.text), c.message) << "input: " << c.text;
  }
}

TEST(JsonParse, SyntaxErrorsCarryLineAndColumnFields) {
  // On the second line the word tru takes columns 8 to 10, so the space at column 11 is where the
  // missing letter is noticed.
  auto v = parse("{\n  \"a\": tru }");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_EQ(v.error().column, 11u);
  EXPECT_EQ(v.error().what(), "expected ident at line 2 column 11");
}

// The check covers objects at various depths, whatever the two values are, and the message names
// the key without a place.
TEST(JsonParse, RefusesRepeatedKeysAtAnyDepth) {
  EXPECT_EQ(parse_failure(R"({"a": 1, "a": 1})"), "duplicate field `a`");
  EXPECT_EQ(parse_failure(R"({"a": 1, "b": {"c": 1, "c": 2}})"), "duplicate field `c`");
  EXPECT_EQ(parse_failure(R"([{"x": 1}, {"y": [], "y": {}}])"), "duplicate field `y`");
  EXPECT_EQ(parse_failure(R"({"a": {"k": 1}, "a": null})"), "duplicate field `a`");
  // Keys are compared after unescaping, so a spelled-out escape is the same key.
  EXPECT_EQ(parse_failure(R"({"ab": 1, "a\u0062": 2})"), "duplicate field `ab`");
  // The same key in sibling objects is fine.
  EXPECT_TRUE(parse(R"([{"a": 1}, {"a": 2}, {"b": {"a": 3}, "a": 4}])"));

  auto ordered = base::json::parse_ordered(R"({"z": 1, "m": {"q": 1, "q": 2}})");
  ASSERT_FALSE(ordered);
  EXPECT_EQ(ordered.error().message, "duplicate field `q`");
  EXPECT_EQ(ordered.error().line, 0u);
}

TEST(JsonParse, RepeatedKeysCanBeLetThroughWhenAsked) {
  base::json::ParseOptions options;
  // With the check off, the later value replaces the earlier one, even when its type differs.
  options.refuse_duplicate_keys = false;
  auto v = parse(R"({"a": 1, "a": {"b": 2}})", options);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["a"]["b"], 2u);
  auto o = base::json::parse_ordered(R"({"a": 1, "b": 0, "a": 3})", options);
  ASSERT_TRUE(o);
  // In the ordered form the repeated key keeps its first position and takes its last value, so a
  // stays ahead of b but holds 3.
  EXPECT_EQ(o->dump(), R"({"a":3,"b":0})");
}

TEST(JsonParse, OrderedParseKeepsKeyOrder) {
  auto v = base::json::parse_ordered(R"({"z": 1, "a": {"y": true, "b": null}, "m": [3, 2]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"z":1,"a":{"y":true,"b":null},"m":[3,2]})");

  // Large objects keep every member in order and still catch a late repeat.
  std::string big = "{";
  // Members run from k19999 with value 0 down to k0 with value 19999, the reverse of counting
  // order, so a parser that sorted its keys would be noticed. The closing brace is left off so
  // that the same text can be extended with a repeated key further down.
  for (int i = 0; i < 20000; ++i) big += (i ? ",\"k" : "\"k") + std::to_string(19999 - i) + "\":" + std::to_string(i);
  auto large = base::json::parse_ordered(big + "}");
  ASSERT_TRUE(large);
  ASSERT_EQ(large->size(), 20000u);
  EXPECT_EQ(large->begin().key(), "k19999");
  EXPECT_EQ((*large)["k0"], 19999u);
  // k123 was read thousands of members earlier, so the check has to remember the keys of the whole
  // object and not just its neighbours.
  EXPECT_EQ(base::json::parse_ordered(big + ",\"k123\":0}").error().message, "duplicate field `k123`");
}

TEST(JsonParse, LimitsNesting) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(parse(nested(128, '[', ']')));
  // The default limit is 128 containers, and the error points at the bracket that opens the 129th.
  EXPECT_EQ(parse_failure(nested(129, '[', ']')), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"k\":";
  objects += "1" + std::string(129, '}');
  // Each level adds the five characters {"k": so the 129th brace stands at 128 * 5 + 1 = 641.
  EXPECT_EQ(parse_failure(objects), "recursion limit exceeded at line 1 column 641");
  // Hostile depth is refused without exhausting the stack.
  EXPECT_EQ(parse_failure(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");

  base::json::ParseOptions shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse("[{}]", shallow));
  auto v = parse("{\"a\": [[1]]}", shallow);
  ASSERT_FALSE(v);
  // The brace is level one and the bracket at column 7 level two, so the next bracket, at column
  // 8, is one too many.
  EXPECT_EQ(v.error().message, "recursion limit exceeded at line 1 column 8");
}

// The same value, kind for kind (an unsigned 1 and a signed 1 compare equal as values).
bool same(const Json& a, const Json& b) {
  // Comparing types first is what separates signed from unsigned numbers, which the library's ==
  // treats as equal when their values match.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // Equal sizes are required before the loop, which advances both iterators together but tests
    // just the first against its end.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), other = b.begin(); it != a.end(); ++it, ++other) {
      // Walking side by side works because Json keeps its keys sorted, so equal objects give their
      // members in the same order.
      if (it.key() != other.key() || !same(it.value(), other.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// What is read is what the library reads, with the same kinds; what it refuses is refused (a repeated key and too
// deep a nesting are refused here, and let through by the library).
void expect_library_reading(const std::string& text) {
  const auto read = parse(text);
  // The false argument turns exceptions off, so refused text comes back as a discarded value that
  // can be tested below.
  const Json library = Json::parse(text, nullptr, false);
  // When our parser refuses, the library's verdict is not consulted, because repeated keys and
  // deep nesting are refused here alone. The comparison therefore works in one direction: what is
  // read here must be read by the library too, and alike.
  if (!read) {
    EXPECT_FALSE(read.error().message.empty()) << text;
    return;
  }
  ASSERT_FALSE(library.is_discarded()) << "read what the library refuses: " << text;
  EXPECT_TRUE(same(*read, library)) << text;
}

TEST(JsonParse, ReadsWhatTheLibraryReadsWithTheSameKinds) {
  // The inputs mix good and bad forms: numbers at and just past the 64-bit limits, literals with a
  // letter missing or added, commas in the wrong place, repeated keys, a NUL after the value and a
  // leading byte order mark. The explicit length of 4 keeps that NUL in the string.
  const std::string texts[] = {
      "0", "-0", "7", "-7", "01", "-", "--1", "1.5", "-1.5e3", "1E2", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "true", "tru", "nulll", "false ", " null", "\"\"",
      "\"a\\/b\\\\c\\\"d\\b\\f\\n\\r\\t\"", "\"\\u0041\\u00e9\"", "\"\\x\"", "\"caf\xc3\xa9\"", "\"\xff\"",
      "\"tab\there\"", "\"unterminated", "[1,]", "[,1]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":1,\"a\":2}",
      "{\"a\":{\"a\":1},\"b\":[{\"a\":2}]}", "{1:2}", " \t\r\n[ ] \n", "[] []", "{\"k\":[1,-2,\"x\",null,true,{}]}",
      std::string("[1]\0", 4), "\xef\xbb\xbf[]", "",
  };
  for (const auto& text : texts) expect_library_reading(text);

  // Frames and their mutations: a byte changed, dropped or doubled anywhere.
  const std::string frames[] = {
      R"({"type":"event","event":"node.invoke.request","payload":{"id":"b-1","nodeId":"n","command":"fs.listDir",)"
      R"("paramsJSON":"{\"path\":\"/tmp/x\"}","timeoutMs":30000},"seq":12})",
      R"({"type":"res","id":"ormel-2","ok":false,"error":{"code":"E","message":"caf\u00e9 \n","retryAfterMs":-1}})",
  };
  // A fixed seed repeats the same mutations on each run, so a failing text can be reproduced.
  std::mt19937 random(20261215);
  for (const auto& frame : frames) {
    expect_library_reading(frame);
    for (int i = 0; i < 2000; ++i) {
      // Each round starts again from the whole frame, so a text differs from it by one edit at
      // most. Changes do not pile up, which keeps many of the texts close to valid JSON.
      std::string text = frame;
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        // The new byte stays below 128 and may be a control character, a quote or a bracket. It
        // can also equal the old one, which leaves the frame as it was.
        case 0: text[at] = static_cast<char>(random() % 128); break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, text[at]); break;
      }
      expect_library_reading(text);
    }
  }
}

// ---- describing values ------------------------------------------------------------------------------

TEST(JsonDescribe, NamesValuesTheWayErrorsShowThem) {
  struct Case {
    Json value;
    std::string text;
  };
  // Signed and unsigned numbers are described alike, and a floating one keeps a point or an
  // exponent so that it can't be mistaken for an integer. Plain notation holds up to 1e15 and down
  // to 1e-5; 1e16 and 1e-7 appear with an exponent. Strings are quoted, with control and invisible
  // characters escaped and invalid UTF-8 shown as U+FFFD. Arrays and objects are named without
  // their contents.
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {false, "boolean `false`"},
      {Json(5u), "integer `5`"},
      {Json(5), "integer `5`"},
      {Json(-1), "integer `-1`"},
      {Json(18446744073709551615ULL), "integer `18446744073709551615`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(1000.0), "floating point `1000.0`"},
      {Json(-0.0), "floating point `-0.0`"},
      {Json(0.1), "floating point `0.1`"},
      {Json(1e15), "floating point `1000000000000000.0`"},
      {Json(1e16), "floating point `1e16`"},
      {Json(1.25e17), "floating point `1.25e17`"},
      {Json(0.0001), "floating point `0.0001`"},
      {Json(1e-5), "floating point `0.00001`"},
      {Json(1e-7), "floating point `1e-7`"},
      {Json(-2.5e-9), "floating point `-2.5e-9`"},
      {Json(18446744073709551616.0), "floating point `1.8446744073709552e19`"},
      {Json("a"), "string \"a\""},
      {Json("say \"hi\"\\\n\t\r"), R"(string "say \"hi\"\\\n\t\r")"},
      {Json(std::string("nul\0", 4)), R"(string "nul\0")"},
      {Json("\x1b[0m\x7f"), R"(string "\u{1b}[0m\u{7f}")"},
      {Json("it's \u00e9\u200b"), R"(string "it's é\u{200b}")"},
      {Json("\xff"), "string \"\uFFFD\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json::describe_unexpected(c.value), c.text) << c.value.dump();
  }
  EXPECT_EQ(base::json::describe_unexpected(OrderedJson::array({1})), "sequence");
}

TEST(JsonDescribe, ListsAlternatives) {
  // C++ has no arrays of length zero, so this one holds a dummy element and first(0) below makes
  // an empty span from it.
  static constexpr std::string_view none[] = {""};
  static constexpr std::string_view three[] = {"a", "b", "c"};
  static constexpr std::string_view two[] = {"event", "res"};
  // The wording depends on the number of names: one stands alone, two are joined by "or", three
  // are listed after "one of", and an empty list has a sentence of its own.
  EXPECT_EQ(base::json::unknown_variant("req", two).message, "unknown variant `req`, expected `event` or `res`");
  EXPECT_EQ(base::json::unknown_variant("x", std::span(two).first(1)).message, "unknown variant `x`, expected `event`");
  EXPECT_EQ(base::json::unknown_variant("x", std::span(none).first(0)).message,
            "unknown variant `x`, there are no variants");
  EXPECT_EQ(base::json::unknown_field("d", three).message, "unknown field `d`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(base::json::unknown_field("d", std::span(none).first(0)).message, "unknown field `d`, there are no fields");
  EXPECT_EQ(base::json::invalid_length(3, "struct X with 7 elements").message,
            "invalid length 3, expected struct X with 7 elements");
}

// ---- typed values -----------------------------------------------------------------------------------

template <class T>
std::string read_failure(std::string_view text) {
  // Text that fails to parse reaches the reader as null, after must_parse() has already recorded
  // the failure.
  auto v = base::json::read_as<T>(must_parse(text));
  return v ? "<read>" : v.error().message;
}

TEST(JsonReadAs, WrongTypesAndRangesAreNamed) {
  // "Invalid value" means an integer that is out of range, "invalid type" a different kind of
  // value. So -1 is a bad value for u64, whereas 1000.0 is a bad type although it is whole.
  // 18446744073709551616 also counts as a bad type, because the parser has already turned it into
  // floating point.
  const std::vector<std::pair<std::string, std::string>> u64_cases = {
      {R"("a")", R"(invalid type: string "a", expected u64)"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.5", "invalid type: floating point `1.5`, expected u64"},
      {"1000.0", "invalid type: floating point `1000.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"true", "invalid type: boolean `true`, expected u64"},
      {"null", "invalid type: null, expected u64"},
      {"{}", "invalid type: map, expected u64"},
      {"[]", "invalid type: sequence, expected u64"},
  };
  for (const auto& [text, message] : u64_cases) {
    EXPECT_EQ(read_failure<std::uint64_t>(text), message) << text;
  }

  // The numbers here lie one step outside their type: 256 is one more than the 255 a u8 can hold.
  // Without the range check a narrowing conversion would wrap it to 0.
  EXPECT_EQ(read_failure<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_failure<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_failure<std::uint16_t>("-1"), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(read_failure<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_failure<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_failure<std::int64_t>("0.5"), "invalid type: floating point `0.5`, expected i64");
  EXPECT_EQ(read_failure<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32");
  EXPECT_EQ(read_failure<std::int8_t>("128"), "invalid value: integer `128`, expected i8");
  EXPECT_EQ(read_failure<double>(R"("1")"), R"(invalid type: string "1", expected f64)");
  EXPECT_EQ(read_failure<std::string>("true"), "invalid type: boolean `true`, expected a string");
  EXPECT_EQ(read_failure<std::string>("null"), "invalid type: null, expected a string");
  EXPECT_EQ(read_failure<std::string>("5"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_failure<bool>(R"("true")"), R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(read_failure<bool>("1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_failure<std::vector<std::string>>(R"("a")"), R"(invalid type: string "a", expected a sequence)");
  EXPECT_EQ(read_failure<std::vector<std::string>>("null"), "invalid type: null, expected a sequence");
  // The message is that of the element which failed, with no mention of its index or of the list
  // around it.
  EXPECT_EQ(read_failure<std::vector<std::string>>(R"(["a", 2])"), "invalid type: integer `2`, expected a string");
  using StringMap = std::map<std::string, std::string>;
  // The alias keeps the comma between the map's template arguments out of the macro call, where it
  // would split the argument in two.
  EXPECT_EQ(read_failure<StringMap>("[]"), "invalid type: sequence, expected a map");
  EXPECT_EQ(read_failure<StringMap>(R"({"a": "b", "c": null})"), "invalid type: null, expected a string");
}

TEST(JsonReadAs, ReadsEveryKindAtItsLimits) {
  EXPECT_EQ(base::json::read_as<std::uint64_t>(must_parse("18446744073709551615")).value(), UINT64_MAX);
  EXPECT_EQ(base::json::read_as<std::uint16_t>(must_parse("65535")).value(), 65535);
  EXPECT_EQ(base::json::read_as<std::uint8_t>(must_parse("0")).value(), 0);
  EXPECT_EQ(base::json::read_as<std::int64_t>(must_parse("-9223372036854775808")).value(), INT64_MIN);
  EXPECT_EQ(base::json::read_as<std::int64_t>(must_parse("9223372036854775807")).value(), INT64_MAX);
  // A double accepts integers of either sign, while the integer types above accept no floating
  // point, not even a whole one.
  EXPECT_EQ(base::json::read_as<double>(must_parse("7")).value(), 7.0);
  EXPECT_EQ(base::json::read_as<double>(must_parse("-7")).value(), -7.0);
  EXPECT_EQ(base::json::read_as<double>(must_parse("2.5e-3")).value(), 0.0025);
  // Values built in code hold non-negative integers as signed numbers; they read like parsed ones.
  EXPECT_EQ(base::json::read_as<std::uint32_t>(Json(42)).value(), 42u);
  // For an optional type null means no value, where the plain string type reports a type error.
  EXPECT_EQ(base::json::read_as<std::optional<std::string>>(Json(nullptr)).value(), std::nullopt);
  EXPECT_EQ(base::json::read_as<std::optional<std::string>>(Json("x")).value(), "x");
  // The extra parentheses protect the commas in the map type from the macro.
  EXPECT_EQ((base::json::read_as<std::map<std::string, std::string>>(must_parse(R"({"b": "2", "a": "1"})")).value()),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(base::json::read_as<std::vector<Json>>(must_parse(R"([1, "a", null])")).value().size(), 3u);
}

TEST(JsonReadAs, VariantsAndSequencesOfRecords) {
  static constexpr std::string_view channels[] = {"stable", "beta", "dev"};
  // The result is the position of the name in the list, so the order of the names is part of what
  // a caller relies on. Matching respects case, as the next check shows.
  EXPECT_EQ(base::json::read_variant(Json("beta"), channels).value(), 1u);
  EXPECT_EQ(base::json::read_variant(Json("Beta"), channels).error().message,
            "unknown variant `Beta`, expected one of `stable`, `beta`, `dev`");
  EXPECT_EQ(base::json::read_variant(Json(1), channels).error().message,
            "invalid type: integer `1`, expected string or map");

  // The callback turns one element into an expected value, and its value type becomes that of the
  // resulting vector. The return type is written out because the two return statements have
  // different types, which a lambda cannot deduce by itself.
  auto doubled = base::json::read_sequence(must_parse("[1, 2, 3]"), [](const Json& e) -> std::expected<int, JsonError> {
    auto v = base::json::read_as<std::uint8_t>(e);
    if (!v) return std::unexpected(v.error());
    return *v * 2;
  });
  EXPECT_EQ(doubled.value(), (std::vector<int>{2, 4, 6}));
  // The good first element does not survive: one failing element makes the whole call an error,
  // with the callback's own message.
  auto bad = base::json::read_sequence(must_parse("[1, 300]"), [](const Json& e) { return base::json::read_as<std::uint8_t>(e); });
  EXPECT_EQ(bad.error().message, "invalid value: integer `300`, expected u8");
  auto not_array = base::json::read_sequence(Json::object(), [](const Json& e) { return base::json::read_as<bool>(e); });
  EXPECT_EQ(not_array.error().message, "invalid type: map, expected a sequence");
}

// ---- records ----------------------------------------------------------------------------------------

constexpr std::string_view kEndpointFields[] = {"host", "port", "tlsFingerprint", "contextPath", "bootstrapToken"};
// The order of the field names is also the order of positions in the array form, so host is
// element 0 and port element 1. Inserting a name in the middle would shift the meaning of existing
// arrays. With up_to, trailing elements may be left out.
const RecordShape kEndpoint{.expecting = "struct Endpoint", .fields = kEndpointFields, .positional = Positional::up_to};

struct Endpoint {
  std::string host;
  std::uint16_t port = 443;
  std::optional<std::string> tls_fingerprint;
  std::string context_path = "/tarnwick";
  std::optional<std::string> bootstrap_token;
};

// Fields are read one after another, and the first fault ends the function, so a record with
// several faults reports the one that comes first in this order. The fallbacks for port and
// contextPath are given again here, and they overwrite the initial values in Endpoint, so the two
// places must agree.
std::expected<Endpoint, JsonError> read_endpoint(const Json& value) {
  auto r = RecordReader::open(value, kEndpoint);
  if (!r) return std::unexpected(r.error());
  Endpoint e;
  auto host = r->required<std::string>("host");
  if (!host) return std::unexpected(host.error());
  e.host = *host;
  auto port = r->or_default<std::uint16_t>("port", 443);
  if (!port) return std::unexpected(port.error());
  e.port = *port;
  auto fp = r->optional<std::string>("tlsFingerprint");
  if (!fp) return std::unexpected(fp.error());
  e.tls_fingerprint = *fp;
  auto path = r->or_default<std::string>("contextPath", "/tarnwick");
  if (!path) return std::unexpected(path.error());
  e.context_path = *path;
  auto token = r->optional<std::string>("bootstrapToken");
  if (!token) return std::unexpected(token.error());
  e.bootstrap_token = *token;
  return e;
}

// Runs the full path from text to record and returns whichever message arises first. A repeated
// key is therefore reported by the parser, before any field is looked at.
std::string endpoint_failure(std::string_view text) {
  auto v = parse(text);
  if (!v) return v.error().message;
  auto e = read_endpoint(*v);
  return e ? "<read>" : e.error().message;
}

TEST(RecordReader, ReadsEveryFieldOfAnObjectAndOfItsArrayForm) {
  // Both texts describe the same record and must give equal fields. The object carries an extra
  // member, which this shape ignores; the array has no room for one, since a sixth element would
  // be a length error.
  for (std::string_view text : {
           R"({"host": "gw.lan", "port": 8443, "tlsFingerprint": "AB", "contextPath": "/p", "bootstrapToken": "t", "extra": [1]})",
           R"(["gw.lan", 8443, "AB", "/p", "t"])",
       }) {
    const Json value = must_parse(text);
    auto e = read_endpoint(value);
    ASSERT_TRUE(e) << text << ": " << e.error().message;
    EXPECT_EQ(e->host, "gw.lan");
    EXPECT_EQ(e->port, 8443);
    EXPECT_EQ(e->tls_fingerprint, "AB");
    EXPECT_EQ(e->context_path, "/p");
    EXPECT_EQ(e->bootstrap_token, "t");
  }
  // A missing key, an explicit null for an optional field and an array that ends early lead to the
  // same result: defaults for port and path, and no value for the two optional strings.
  for (std::string_view text : {R"({"host": "h", "tlsFingerprint": null})", R"(["h"])", R"(["h", 443, null])"}) {
    const Json value = must_parse(text);
    auto e = read_endpoint(value);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(e->port, 443);
    EXPECT_EQ(e->tls_fingerprint, std::nullopt);
    EXPECT_EQ(e->context_path, "/tarnwick");
    EXPECT_EQ(e->bootstrap_token, std::nullopt);
  }
}

TEST(RecordReader, FaultsOfARecordReadWithTheReadersMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Names match by case, so Host does not supply host. A null is accepted for an optional field
  // but not for one with a default: "port": null is a type error, not 443. An empty array is
  // reported by its length instead of by the missing name, and that message gives the full number
  // of fields even though shorter arrays are allowed.
  const std::vector<Case> cases = {
      {R"({})", "missing field `host`"},
      {R"({"Host": "h"})", "missing field `host`"},
      {R"({"host": "h", "host": "i"})", "duplicate field `host`"},
      {R"({"host": null})", "invalid type: null, expected a string"},
      {R"({"host": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"host": "h", "port": null})", "invalid type: null, expected u16"},
      {R"({"host": "h", "port": "443"})", R"(invalid type: string "443", expected u16)"},
      {R"({"host": "h", "port": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"host": "h", "port": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"host": "h", "port": 443.0})", "invalid type: floating point `443.0`, expected u16"},
      {R"({"host": "h", "tlsFingerprint": false})", "invalid type: boolean `false`, expected a string"},
      {R"({"host": "h", "contextPath": null})", "invalid type: null, expected a string"},
      {R"("h")", R"(invalid type: string "h", expected struct Endpoint)"},
      {R"(null)", "invalid type: null, expected struct Endpoint"},
      {R"(7)", "invalid type: integer `7`, expected struct Endpoint"},
      {R"([])", "invalid length 0, expected struct Endpoint with 5 elements"},
      {R"(["h", 1, null, "/", null, 6])", "invalid length 6, expected struct Endpoint with 5 elements"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"(["h", "x"])", R"(invalid type: string "x", expected u16)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_failure(c.text), c.message) << c.text;
  }
}

// Tests opening alone, so it sees faults of the overall form, the array's length or unknown keys.
// Wrongly typed fields go unnoticed until an accessor asks for them.
std::string open_failure(std::string_view text, const RecordShape& shape) {
  const Json value = must_parse(text);
  auto r = RecordReader::open(value, shape);
  return r ? "<opened>" : r.error().message;
}

TEST(RecordReader, ExactArrayFormNeedsEveryPosition) {
  static constexpr std::string_view fields[] = {"a", "b", "c"};
  // With exact, a field without a value still needs its place in the array, filled with null. Two
  // elements are refused here, where up_to would accept them.
  const RecordShape shape{.expecting = "struct Page", .fields = fields, .positional = Positional::exact};
  EXPECT_EQ(open_failure("[1, 2]", shape),
            "invalid length 2, expected struct Page with 3 elements");
  EXPECT_EQ(open_failure("[1, 2, 3, 4]", shape),
            "invalid length 4, expected struct Page with 3 elements");
  const Json value = must_parse("[1, null, 3]");
  auto r = RecordReader::open(value, shape);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_positional());
  EXPECT_EQ(r->optional<std::uint64_t>("b").value(), std::nullopt);
  EXPECT_EQ(r->required<std::uint64_t>("c").value(), 3u);
  // A name outside the shape has no position in an array, so looking it up gives a null pointer
  // rather than an error.
  EXPECT_EQ(r->find("zzz"), nullptr);

  static constexpr std::string_view one[] = {"only"};
  // No positional rule is set here, and the empty array is still refused by its length. The
  // message uses the singular for a single field.
  const RecordShape single{.expecting = "struct One", .fields = one};
  EXPECT_EQ(open_failure("[]", single),
            "invalid length 0, expected struct One with 1 element");

  // The array has the right length, so it is the refused rule that turns it away, with a type
  // error in place of a length error.
  const RecordShape object_only{.expecting = "struct Obj", .fields = fields, .positional = Positional::refused};
  EXPECT_EQ(open_failure("[1, 2, 3]", object_only),
            "invalid type: sequence, expected struct Obj");
}

TEST(RecordReader, NullHandlingDiffersByAccessor) {
  // The three names cover the three states a field can be in: n is present but null, s has a
  // value, and gone is absent.
  auto v = must_parse(R"({"n": null, "s": "x"})");
  static constexpr std::string_view fields[] = {"n", "s", "gone"};
  auto r = RecordReader::open(v, {.expecting = "struct T", .fields = fields});
  ASSERT_TRUE(r);
  // optional: absent and null are both none.
  EXPECT_EQ(r->optional<std::string>("n").value(), std::nullopt);
  EXPECT_EQ(r->optional<std::string>("gone").value(), std::nullopt);
  // if_present: absent is none, null is a type error.
  EXPECT_EQ(r->if_present<std::string>("gone").value(), std::nullopt);
  EXPECT_EQ(r->if_present<std::string>("n").error().message, "invalid type: null, expected a string");
  EXPECT_EQ(r->if_present<std::string>("s").value(), "x");
  // or_default: absent gives the fallback, null is a type error.
  EXPECT_EQ(r->or_default<std::string>("gone", "d").value(), "d");
  EXPECT_EQ(r->or_default<std::string>("n", "d").error().message, "invalid type: null, expected a string");
  // Raw JSON accepts null wherever it is present.
  EXPECT_EQ(r->required<Json>("n").value(), nullptr);
  EXPECT_EQ(r->or_default<Json>("gone", Json(nullptr)).value(), nullptr);
  EXPECT_EQ(r->required<Json>("gone").error().message, "missing field `gone`");
  EXPECT_TRUE(r->has("s"));
  // has() is false for a null as well as for an absent key, so it can't be used to tell the two
  // apart; if_present() does that.
  EXPECT_FALSE(r->has("n"));
  EXPECT_FALSE(r->has("gone"));
}

TEST(RecordReader, UnknownFieldsAreIgnoredOrRefusedAsAsked) {
  static constexpr std::string_view fields[] = {"id", "nodeId", "seq", "payloadJSON"};
  const auto v = must_parse(R"({"id": "a", "nodeId": "n", "seq": 1, "payloadJSON": "{}", "extra": 1, "params": {}})");
  auto lenient = RecordReader::open(v, {.expecting = "struct Input", .fields = fields});
  ASSERT_TRUE(lenient);
  // A lenient reader opens the record and still lists the keys it did not expect, so a caller can
  // look at them.
  EXPECT_EQ(lenient->unknown_keys(), (std::vector<std::string>{"extra", "params"}));
  auto strict = RecordReader::open(v, {.expecting = "struct Input", .fields = fields, .deny_unknown_fields = true});
  ASSERT_FALSE(strict);
  // Two keys are unknown, but the error names just the first, together with the fields that would
  // have been accepted.
  EXPECT_EQ(strict.error().message, "unknown field `extra`, expected one of `id`, `nodeId`, `seq`, `payloadJSON`");
  // An array carries no names, so the strict setting has nothing to refuse in it and the record
  // opens.
  EXPECT_EQ(open_failure(R"(["a", "n", 1, "{}"])",
                         {.expecting = "struct Input", .fields = fields, .deny_unknown_fields = true}),
            "<opened>");
}

TEST(RecordReader, NestedRecordsAndVariants) {
  static constexpr std::string_view outer_fields[] = {"error", "kind"};
  static constexpr std::string_view error_fields[] = {"code", "message", "details", "retryable", "retryAfterMs"};
  static constexpr std::string_view kinds[] = {"a", "b"};
  const RecordShape outer{.expecting = "struct Outer", .fields = outer_fields};
  const RecordShape error{.expecting = "struct GatewayErrorShape", .fields = error_fields, .positional = Positional::up_to};

  // The nested record may use its array form while the outer one is an object, since each is
  // opened by its own shape. Four of the five error fields have a place here.
  auto v = must_parse(R"({"error": ["E", "m", null, true], "kind": "b"})");
  auto r = RecordReader::open(v, outer);
  ASSERT_TRUE(r);
  auto e = r->optional_record("error", error);
  // Two layers are checked: the outer one says whether reading succeeded, the inner one whether a
  // record was there at all.
  ASSERT_TRUE(e && e->has_value());
  EXPECT_EQ((*e)->or_default<std::string>("code", "").value(), "E");
  // Even for raw JSON, optional() treats null as no value, whereas required() would return the
  // null itself.
  EXPECT_EQ((*e)->optional<Json>("details").value(), std::nullopt);
  EXPECT_EQ((*e)->optional<bool>("retryable").value(), true);
  // The fifth field lies past the end of the four elements and counts as absent.
  EXPECT_EQ((*e)->optional<std::uint64_t>("retryAfterMs").value(), std::nullopt);
  EXPECT_EQ(r->required_variant("kind", kinds).value(), 1u);

  const auto bad = must_parse(R"({"error": "boom", "kind": "c"})");
  auto rb = RecordReader::open(bad, outer);
  // Opening succeeds although both fields are wrong, because their contents are not examined until
  // the accessors below ask for them.
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->optional_record("error", error).error().message,
            R"(invalid type: string "boom", expected struct GatewayErrorShape)");
  EXPECT_EQ(rb->required_variant("kind", kinds).error().message, "unknown variant `c`, expected `a` or `b`");

  const auto empty = must_parse(R"({"error": null})");
  auto re = RecordReader::open(empty, outer);
  ASSERT_TRUE(re);
  // The same null means no record to optional_record() and a type error to required_record().
  EXPECT_EQ(re->optional_record("error", error).value(), std::nullopt);
  EXPECT_EQ(re->required_record("error", error).error().message, "invalid type: null, expected struct GatewayErrorShape");
  EXPECT_EQ(re->required_variant("kind", kinds).error().message, "missing field `kind`");
  EXPECT_EQ(re->optional_variant("kind", kinds).value(), std::nullopt);
}

TEST(RecordReader, InternallyTaggedFrames) {
  static constexpr std::string_view variants[] = {"event", "res"};
  static constexpr std::string_view event_fields[] = {"event", "payload"};
  static constexpr std::string_view response_fields[] = {"id", "ok", "payload", "error"};
  // read_tag() looks up the value under this key, or the first element of an array, and returns
  // its index in variants. The caller then picks the matching shape and opens the same value
  // again.
  const base::json::TagShape tag{.key = "type", .expecting = "internally tagged enum IncomingFrame", .variants = variants};
  // Naming the tag in the shape has two effects: the key is not treated as unknown, even with
  // unknown fields denied, and in the array form the fields start after the tag.
  const RecordShape event{.expecting = "struct variant IncomingFrame::Event", .fields = event_fields,
                          .positional = Positional::up_to, .deny_unknown_fields = true, .tag = "type"};
  const RecordShape response{.expecting = "struct variant IncomingFrame::Response", .fields = response_fields,
                             .positional = Positional::up_to, .tag = "type"};

  struct Case {
    std::string text;
    std::string message;
  };
  // An empty array has no first element to serve as the tag, so it gives the same message as an
  // object without the key. Variant names match by case, and a tag that is not a string is a type
  // error, not an unknown variant.
  const std::vector<Case> tag_faults = {
      {R"({"event": "x"})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type": "req"})", "unknown variant `req`, expected `event` or `res`"},
      {R"(["Res"])", "unknown variant `Res`, expected `event` or `res`"},
      {R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type": null})", "invalid type: null, expected variant identifier"},
      {R"("res")", R"(invalid type: string "res", expected internally tagged enum IncomingFrame)"},
      {R"(null)", "invalid type: null, expected internally tagged enum IncomingFrame"},
  };
  for (const auto& c : tag_faults) {
    auto r = base::json::read_tag(must_parse(c.text), tag);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }

  const auto obj = must_parse(R"({"payload": {"a": 1}, "type": "event", "event": "tick"})");
  // Index 0 stands for event, the first entry in variants. The tag is found by name, although it
  // is not the first member of the object.
  ASSERT_EQ(base::json::read_tag(obj, tag).value(), 0u);
  auto ev = RecordReader::open(obj, event);  // the tag is not an unknown field
  ASSERT_TRUE(ev) << ev.error().message;
  EXPECT_EQ(ev->required<std::string>("event").value(), "tick");
  EXPECT_EQ(ev->unknown_keys(), std::vector<std::string>{});

  const auto arr = must_parse(R"(["res", "r1", true])");
  ASSERT_EQ(base::json::read_tag(arr, tag).value(), 1u);
  auto res = RecordReader::open(arr, response);
  ASSERT_TRUE(res);
  // Element 0 is the tag, so id, the first field of the shape, is taken from element 1 and ok from
  // element 2.
  EXPECT_EQ(res->required<std::string>("id").value(), "r1");
  EXPECT_EQ(res->required<bool>("ok").value(), true);
  EXPECT_EQ(res->or_default<Json>("payload", nullptr).value(), nullptr);

  const Json short_value = must_parse(R"(["res", "r1"])");
  auto short_res = RecordReader::open(short_value, response);
  ASSERT_TRUE(short_res);
  // The array is short but allowed by up_to, so it opens, and the fault appears when a required
  // field beyond its end is read. The length given is 1, not 2, because the tag is not counted.
  EXPECT_EQ(short_res->required<bool>("ok").error().message,
            "invalid length 1, expected struct variant IncomingFrame::Response with 4 elements");
  // Four elements less the tag leave three for two fields, and this excess is refused on opening.
  EXPECT_EQ(open_failure(R"(["event", "e", null, 3])", event),
            "invalid length 3, expected struct variant IncomingFrame::Event with 2 elements");
}

TEST(RecordReader, WorksOnOrderedValues) {
  auto v = base::json::parse_ordered(R"({"b": 1, "a": "x", "z": true})");
  ASSERT_TRUE(v);
  static constexpr std::string_view fields[] = {"a", "b"};
  auto r = base::json::OrderedRecordReader::open(*v, {.expecting = "struct O", .fields = fields});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->required<std::string>("a").value(), "x");
  EXPECT_EQ(r->required<std::uint8_t>("b").value(), 1);
  // A key that is not among the shape's fields can still be read by name from an object. Reading
  // it does not make it known: it is listed as unknown on the next line.
  EXPECT_EQ(r->required<OrderedJson>("z").value(), true);
  EXPECT_EQ(r->unknown_keys(), std::vector<std::string>{"z"});
  // Fields may be read more than once and as different types; the earlier successful read of b as
  // a number has no effect on this one.
  EXPECT_EQ(r->required<std::string>("b").error().message, "invalid type: integer `1`, expected a string");
}


// A repeat counts where a record reads the key: at the top, in a nested record, in each element of a sequence of
// records, in either form; not inside a value a record carries, nor under a key it does not read.
TEST(RepeatedRecordKey, FoundOnlyWhereARecordReadsTheKey) {
  using base::json::NestedRecordKeys;
  using base::json::PathStep;
  using base::json::RecordKeys;
  using base::json::RepeatedKey;
  static constexpr std::string_view identity_fields[] = {"name", "emoji"};
  static constexpr RecordKeys identity{identity_fields};
  static constexpr std::string_view agent_fields[] = {"id", "identity", "extra"};
  // Links a field name to the keys of the record stored under it. These tables are static because
  // they hold addresses of one another, and a constexpr object can't hold the address of an
  // automatic variable.
  static constexpr NestedRecordKeys agent_nested[] = {{"identity", &identity}};
  static constexpr RecordKeys agent{agent_fields, agent_nested};
  static constexpr std::string_view list_fields[] = {"scope", "agents", "raw"};
  // The final true says that agents holds a sequence of such records, so one path step for the
  // element's index comes between the field and the keys of the agent.
  static constexpr NestedRecordKeys list_nested[] = {{"agents", &agent, true}};
  static constexpr RecordKeys list{list_fields, list_nested};

  using Path = std::vector<PathStep>;
  struct Case {
    const char* name;
    // Each entry is the path to the object holding the repeat, followed by the repeated key. An
    // empty path means the top level.
    std::vector<RepeatedKey> repeats;
    std::optional<std::string> expected;
  };
  // A path is followed step by step through the key tables, by name or by position. {1, 0, 1} goes
  // to agents, its element 0 and then identity, where name is a field, so it counts. The path
  // agents, x fails because a sequence needs an index there, and position 3 lies past the three
  // fields of the list. In the last case the repeat under raw is passed over, and the one in
  // agents wins over scope because it comes earlier in the input.
  const std::vector<Case> cases{
      {"none", {}, std::nullopt},
      {"a key at the top", {{Path{}, "scope"}}, "duplicate field `scope`"},
      {"a key the record does not read", {{Path{}, "other"}}, std::nullopt},
      {"inside a raw field", {{Path{"raw"}, "scope"}, {Path{"raw", 0u}, "id"}}, std::nullopt},
      {"under a key the record does not read", {{Path{"other"}, "scope"}}, std::nullopt},
      {"in an element of the sequence", {{Path{"agents", 2u}, "id"}}, "duplicate field `id`"},
      {"the sequence given as an object", {{Path{"agents", "x"}, "id"}}, std::nullopt},
      {"at the sequence itself", {{Path{"agents"}, "id"}}, std::nullopt},
      {"in the nested record of an element", {{Path{"agents", 0u, "identity"}, "emoji"}}, "duplicate field `emoji`"},
      {"a key of the outer record in the inner one", {{Path{"agents", 0u, "identity"}, "id"}}, std::nullopt},
      {"inside a field the element carries", {{Path{"agents", 0u, "extra"}, "id"}}, std::nullopt},
      {"in the array form, by position", {{Path{1u, 0u, 1u}, "name"}}, "duplicate field `name`"},
      {"in the array form, a position past the fields", {{Path{3u, 0u}, "id"}}, std::nullopt},
      {"in the array form, a carried position", {{Path{2u}, "scope"}}, std::nullopt},
      {"the first that counts, in the order given",
       {{Path{"raw"}, "a"}, {Path{"agents", 1u}, "identity"}, {Path{}, "scope"}},
       "duplicate field `identity`"},
  };
  for (const auto& c : cases) {
    auto found = base::json::repeated_record_key(c.repeats, list);
    std::optional<std::string> message;
    // The error is reduced to an optional message, so that "nothing found" and a wrong message are
    // covered by the same comparison.
    if (found) message = found->message;
    EXPECT_EQ(message, c.expected) << c.name;
  }
}

}  // namespace

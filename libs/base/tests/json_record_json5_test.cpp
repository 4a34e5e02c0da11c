/*
 * Pins down the JSON5 reader and the standard JSON writer that takes its values. Reading is
 * checked through the compact dump of the result, through number kinds, and through exact error
 * messages with line and column. The reader keeps some things that JSON cannot express, such as
 * NaN, numbers beyond 64 bits and lone surrogates, and the writer then refuses them with the path
 * of the value. Tests of the writer therefore parse first and write second.
 */
#include "base/json5.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using base::json::Json;
namespace json5 = base::json5;

// Returns the error message, or the parsed value in angle brackets, so that an unexpected success
// shows up in the comparison as readable text.
std::string failure(std::string_view text, const json5::ParseOptions& options = {}) {
    auto v = json5::parse(text, options);
    return v ? "<parsed " + v->dump() + ">" : v.error().message;
}

TEST(Json5Read, EveryFormReadsAsItsPlainJsonValue) {
    struct Case {
        std::string_view text;
        std::string_view json;  // the value's compact standard JSON
    };
    // Expected texts have sorted keys, whatever the order in the input. A number with a point or
    // an exponent stays floating, so 5. gives 5.0 and 1e3 gives 1000.0, while hex gives an
    // integer. A backslash before a line break removes both from the string, and an unknown escape
    // such as \a stands for the letter itself. For a repeated key the last value wins entirely:
    // {x: 1} is replaced by [3], not merged.
    const Case cases[] = {
        {"null", "null"},
        {" true ", "true"},
        {"false", "false"},
        {"{}", "{}"},
        {"[]", "[]"},
        {"[1,2,]", "[1,2]"},
        {"{a:1,}", "{\"a\":1}"},
        {"{$_x9: 1, _: 2, \\u0061b: 3}", "{\"$_x9\":1,\"_\":2,\"ab\":3}"},
        {"{'single': 'it\\'s', \"double\": \"say \\\"hi\\\"\"}", "{\"double\":\"say \\\"hi\\\"\",\"single\":\"it's\"}"},
        {"{Δx: 2, ü: 1}", "{\"ü\":1,\"Δx\":2}"},
        {"{null: 1, true: 2, NaN: 3, Infinity: 4}", "{\"Infinity\":4,\"NaN\":3,\"null\":1,\"true\":2}"},
        {"'\\b\\f\\n\\r\\t\\v\\0\\/\\a'", "\"\\b\\f\\n\\r\\t\\u000b\\u0000/a\""},
        {"'\\x41\\u00e9\\uD83D\\uDE00'", "\"Aé😀\""},
        {"'line \\\ncontinued \\\r\nand \\\rdone\\\u2028!'", "\"line continued and done!\""},
        {"'raw \u2028 separator and\ttab'", "\"raw \u2028 separator and\\ttab\""},
        {"\"a 'quote' inside\"", "\"a 'quote' inside\""},
        {"0", "0"},
        {"+5", "5"},
        {"-5", "-5"},
        {"1.5", "1.5"},
        {".5", "0.5"},
        {"5.", "5.0"},
        {"-.25", "-0.25"},
        {"1e3", "1000.0"},
        {"2.5E-1", "0.25"},
        {"5.e1", "50.0"},
        {"0x1F", "31"},
        {"0XfF", "255"},
        {"-0x10", "-16"},
        {"+0x10", "16"},
        {"18446744073709551615", "18446744073709551615"},
        {"0xFFFFFFFFFFFFFFFF", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-0x8000000000000000", "-9223372036854775808"},
        {"9007199254740993", "9007199254740993"},
        {"// line comment\n{a /* inner */ : [1, /* x */ 2] // tail\n}", "{\"a\":[1,2]}"},
        {"/* only */ 7 /* comments */", "7"},
        {"\uFEFF\u00A0\u2003\v\f{}\u3000", "{}"},
        {"{a: 1, a: 2}", "{\"a\":2}"},
        {"{a: {x: 1}, 'a': [3]}", "{\"a\":[3]}"},
    };
    for (const auto& c : cases) {
        auto v = json5::parse(c.text);
        // A fatal assertion, because the next line dereferences the result.
        ASSERT_TRUE(v) << c.text << ": " << v.error().message;
        EXPECT_EQ(v->dump(), c.json) << c.text;
    }
}

TEST(Json5Read, NumbersKeepTheirKindOrBecomeMarkers) {
    auto big = json5::parse("[9223372036854775807, -1, 3, -0, Infinity, -Infinity, +NaN, 1e400, 1e-400,"
                            " 18446744073709551616, -9223372036854775809, 0x10000000000000000, -0x1, +99999999999999999999]");
    ASSERT_TRUE(big) << big.error().message;
    const Json& a = *big;
    // Non-negative integers are stored as unsigned even when they would fit a signed 64-bit
    // number, as this largest signed value does.
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[0].get<std::uint64_t>(), 9223372036854775807u);
    // is_number_integer() is also true for unsigned numbers, so the second test is what shows the
    // signed kind.
    EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
    EXPECT_TRUE(a[2].is_number_unsigned());
    // An integer has no negative zero, so -0 is read as floating point to keep its sign.
    EXPECT_TRUE(a[3].is_number_float());
    EXPECT_TRUE(std::signbit(a[3].get<double>()));
    EXPECT_EQ(a[4].get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(a[5].get<double>(), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(a[6].get<double>()));
    // A number that neither 64 bits nor a double can carry is kept as its source text, with sign
    // and hex prefix. 1e400 would become infinity and 1e-400 zero, while 18446744073709551616 is
    // one more than the largest unsigned value. Index 12 is left out because -0x1 fits.
    const std::pair<std::size_t, std::string_view> markers[] = {
        {7, "1e400"},
        {8, "1e-400"},
        {9, "18446744073709551616"},
        {10, "-9223372036854775809"},
        {11, "0x10000000000000000"},
        {13, "+99999999999999999999"},
    };
    for (const auto& [index, text] : markers) EXPECT_EQ(json5::out_of_range_number(a[index]), text) << index;
    EXPECT_EQ(a[12].get<std::int64_t>(), -1);
    EXPECT_FALSE(json5::out_of_range_number(a[2]));
    EXPECT_FALSE(json5::out_of_range_number(Json::binary({1, 2})));

    // Decimal, hex and explicitly positive integers count. 1e400 does not, being written with an
    // exponent, and neither does a negative number.
    EXPECT_TRUE(json5::is_out_of_range_non_negative_integer(a[9]));
    EXPECT_TRUE(json5::is_out_of_range_non_negative_integer(a[11]));
    EXPECT_TRUE(json5::is_out_of_range_non_negative_integer(a[13]));
    EXPECT_FALSE(json5::is_out_of_range_non_negative_integer(a[7]));
    EXPECT_FALSE(json5::is_out_of_range_non_negative_integer(a[10]));
}

TEST(Json5Read, MalformedTextFailsWithItsPlace) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Lines and columns start at 1. Input that ends too early is reported one past its last
    // character, so {a:1 fails at column 5, but an unterminated string or comment is reported
    // where it opens. A key ends at the first character that can't belong to it: in {a-b: 2} the
    // key is a, and the colon is missed at column 3.
    const Case cases[] = {
        {"", "expected value at line 1 column 1"},
        {"   // nothing", "expected value at line 1 column 14"},
        {"{a:1} x", "trailing characters at line 1 column 7"},
        {"{a:1", "unterminated object at line 1 column 5"},
        {"[1 2]", "expected ',' or ']' in an array at line 1 column 4"},
        {"[1,,2]", "expected value at line 1 column 4"},
        {"{,}", "expected an object key at line 1 column 2"},
        {"{a 1}", "expected ':' after an object key at line 1 column 4"},
        {"{1: 2}", "expected an object key at line 1 column 2"},
        {"{a-b: 2}", "expected ':' after an object key at line 1 column 3"},
        {"{\\u0020a: 1}", "invalid identifier character at line 1 column 2"},
        {"'open", "unterminated string at line 1 column 1"},
        {"'a\nb'", "line break in a string at line 1 column 3"},
        {"'\\1'", "invalid escape at line 1 column 2"},
        {"'\\01'", "invalid escape at line 1 column 2"},
        {"'\\xZ1'", "invalid escape at line 1 column 2"},
        {"'\\u12G4'", "invalid unicode escape at line 1 column 6"},
        {"\n\n  /* open", "unterminated comment at line 3 column 3"},
        {"01", "invalid number at line 1 column 1"},
        {"1x", "invalid number at line 1 column 2"},
        {"0x", "invalid number at line 1 column 3"},
        {"1e", "invalid number at line 1 column 3"},
        {".", "invalid number at line 1 column 1"},
        {"+-1", "invalid number at line 1 column 1"},
        {"Infinit", "invalid number at line 1 column 1"},
        {"NaNa", "invalid number at line 1 column 1"},
        {"nul", "expected value at line 1 column 1"},
        {"undefined", "expected value at line 1 column 1"},
        {"\xff", "invalid UTF-8 at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.error) << c.text;
}

TEST(Json5Read, NestingIsBoundedByTheDepthLimit) {
    const json5::ParseOptions shallow{.max_depth = 3};
    EXPECT_EQ(failure("[[[1]]]", shallow), "<parsed [[[1]]]>");
    // Arrays and objects count alike: the brackets at columns 1 and 2 and the brace at 3 use up
    // the limit, so the bracket at column 6 is refused.
    EXPECT_EQ(failure("[[{a:[1]}]]", shallow), "recursion limit exceeded at line 1 column 6");
    // The default limit refuses a hostile depth without exhausting the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_EQ(failure(deep), "recursion limit exceeded at line 1 column 129");
    const std::string ok = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(json5::parse(ok));
}

TEST(Json5Read, LoneSurrogatesAreKeptForTheWriterToRefuse) {
    auto v = json5::parse("{'\\uD800': '\\uDFFF', b: '\\uD83D\\u0041', c: '\\uDE00\\uD83D'}");
    ASSERT_TRUE(v) << v.error().message;
    // The literal is split because A is a hex digit and would otherwise be taken into the \xBD
    // escape. The high surrogate has no low one after it, so it is kept as its own three bytes.
    EXPECT_EQ((*v)["b"].get<std::string>(), "\xED\xA0\xBD" "A");
    // A low surrogate followed by a high one is not a pair, so the two stay separate.
    EXPECT_EQ((*v)["c"].get<std::string>(), "\xED\xB8\x80\xED\xA0\xBD");
    EXPECT_EQ((*v)["\xED\xA0\x80"].get<std::string>(), "\xED\xBF\xBF");
}

TEST(Json5Write, WritesSortedIndentedStandardJson) {
    auto v = json5::parse(R"({
        // the family program's comments do not survive
        zeta: [1, 'two', {}, [], null, true, -3, 0.5, 0x7FFFFFFFFFFFFFFF],
        'Alpha': {nested: {b: 1, a: 2}},
        alpha: {},
        "ä": 1,
        big: 18446744073709551615,
        neg: -9223372036854775808,
        text: "quote \" slash \\ tab \t é",
    })");
    ASSERT_TRUE(v) << v.error().message;
    auto text = json5::write(*v);
    ASSERT_TRUE(text) << text.error();
    // Keys are sorted by bytes: capitals come before small letters, and ä comes after the ASCII
    // names. Empty containers stay on one line, hex is written in decimal, and no line break
    // follows the last brace.
    EXPECT_EQ(*text, R"({
  "Alpha": {
    "nested": {
      "a": 2,
      "b": 1
    }
  },
  "alpha": {},
  "big": 18446744073709551615,
  "neg": -9223372036854775808,
  "text": "quote \" slash \\ tab \t é",
  "zeta": [
    1,
    "two",
    {},
    [],
    null,
    true,
    -3,
    0.5,
    9223372036854775807
  ],
  "ä": 1
})");
    // What was written reads back as the same value.
    auto again = json5::parse(*text);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
}

TEST(Json5Write, ValuesWithoutAnExactJsonFormAreRefused) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // Paths escape a slash in a key as ~1 and a tilde as ~0, so a/b~ appears as /a~1b~0. A key
    // that is not valid Unicode is shown with one replacement character for each of its three
    // bytes. For a bad string value the message gives the path and leaves out the content.
    const Case cases[] = {
        {"{a: {b: NaN}}", "NaN at /a/b has no JSON form"},
        {"[Infinity]", "Infinity at /0 has no JSON form"},
        {"{x: [1, -Infinity]}", "-Infinity at /x/1 has no JSON form"},
        {"{n: 18446744073709551616}", "the number 18446744073709551616 at /n has no exact 64-bit form"},
        {"{'a/b~': 0x1FFFFFFFFFFFFFFFF}", "the number 0x1FFFFFFFFFFFFFFFF at /a~1b~0 has no exact 64-bit form"},
        {"1e999", "the number 1e999 at the top level has no exact 64-bit form"},
        {"{token: 'secret\\uD800'}", "the string at /token is not valid Unicode text"},
        {"{'\\uDC00': 1}", "the key at /\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD is not valid Unicode text"},
    };
    for (const auto& c : cases) {
        auto v = json5::parse(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().message;
        auto written = json5::write(*v);
        EXPECT_EQ(written ? "<written>" : written.error(), c.error) << c.text;
    }
    EXPECT_EQ(json5::write(Json::binary({1})).error(), "binary data at the top level has no JSON form");
    Json deep = 1;
    // Json::array() is spelled out so that the braces can't be taken for a copy of the inner value
    // instead of a new array around it.
    for (int i = 0; i < 1100; ++i) deep = Json::array({std::move(deep)});
    std::string path;
    // The writer gives up at the value 1025 steps down, well before the number at the bottom of
    // 1100 arrays.
    for (int i = 0; i < 1025; ++i) path += "/0";
    EXPECT_EQ(json5::write(deep).error(), path + " is nested too deeply");
}

}  // namespace

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Uuid, VersionFourLowerCaseHyphenated) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const auto id = base::uuid_v4();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(id[k], '-') << id;
            } else {
                EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
            }
        }
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
    const std::vector<LossyCase> cases = {
        {"empty", "", ""},
        {"ascii", "plain text", "plain text"},
        {"valid multi-byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + R + "z"},
        {"two continuations", "\x80\xBF", R + R},
        {"overlong two-byte C0", "\xC0\xAF", R + R},
        {"overlong two-byte C1", "\xC1\xBF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong four-byte", "\xF0\x80\x80\xAF", R + R + R + R},
        {"surrogate high", "\xED\xA0\x80", R + R + R},
        {"surrogate low", "\xED\xBF\xBF", R + R + R},
        {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"U+10FFFF itself", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"F5 lead", "\xF5\x80\x80\x80", R + R + R + R},
        {"FF byte", "\xFF", R},
        {"FE byte", "a\xFE" "b", "a" + R + "b"},
        {"truncated two-byte at end", "a\xC3", "a" + R},
        {"truncated three-byte at end", "\xE2\x82", R},
        {"truncated four-byte at end", "\xF0\x9F\x98", R},
        {"truncated three-byte then ascii", "\xE2\x82" "A", R + "A"},
        {"truncated four-byte then valid", "\xF0\x9F\xC3\xA9", R + "\xC3\xA9"},
        {"lead then lead", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
        // The example sequence of the Unicode standard (table 3-8).
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + R + R + R + "b" + R + "c" + R + R + "d"},
        {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // Alone, and between runs of ASCII that end just before, at and just after an eight-byte step.
    for (const auto& c : cases) {
        for (std::size_t pad : {0, 7, 8, 9, 16}) {
            const std::string before(pad, 'x');
            const std::string after(pad, 'y');
            EXPECT_EQ(base::utf8_lossy(before + c.input + after), before + c.expected + after) << c.name << pad;
            EXPECT_EQ(base::is_valid_utf8(before + c.input + after), c.input == c.expected) << c.name << pad;
        }
    }
}

TEST(Utf8Lossy, ByteSpanOverload) {
    const std::vector<std::uint8_t> bytes = {'o', 'k', 0xFF};
    EXPECT_EQ(base::utf8_lossy(std::span<const std::uint8_t>(bytes)), "ok" + R);
    EXPECT_FALSE(base::is_valid_utf8(std::span<const std::uint8_t>(bytes)));
}

TEST(Utf8Encode, EachLengthAtItsBoundaries) {
    struct Case {
        char32_t cp;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{0x00, std::string(1, '\0')}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"},
                                           {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"},
                                           {0xFFFD, "\xEF\xBF\xBD"}, {0xFFFF, "\xEF\xBF\xBF"},
                                           {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}}) {
        std::string out = "a";
        base::append_utf8(out, c.cp);
        EXPECT_EQ(out, "a" + c.expected) << static_cast<std::uint32_t>(c.cp);
        EXPECT_TRUE(base::is_valid_utf8(out)) << static_cast<std::uint32_t>(c.cp);
    }
}

TEST(CharBoundary, NeverSplitsASequence) {
    const std::string s = "h\xC3\xA9llo \xF0\x9F\x98\x80!";  // h é l l o ␠ 😀 !
    struct Case {
        std::size_t n;
        std::size_t expected;
    };
    for (const auto& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 1}, {3, 3}, {6, 6}, {7, 7}, {8, 7}, {9, 7},
                                           {10, 7}, {11, 11}, {12, 12}, {13, 12}, {1000, 12}}) {
        EXPECT_EQ(base::floor_char_boundary(s, c.n), c.expected) << c.n;
        EXPECT_EQ(base::cut_at_char_boundary(s, c.n), s.substr(0, c.expected)) << c.n;
    }
}

TEST(CharBoundary, BrokenInputIsCutWhereAsked) {
    // Stray continuation bytes and truncated sequences are not characters to protect.
    EXPECT_EQ(base::floor_char_boundary("\x80\x80\x80\x80\x80", 3), 3u);
    EXPECT_EQ(base::floor_char_boundary("ab\xE2\x82", 3), 3u);
    EXPECT_EQ(base::floor_char_boundary("\xC0\xAF", 1), 1u);
    EXPECT_EQ(base::floor_char_boundary("", 5), 0u);
}

// Every code point with the White_Space property, as UTF-8.
const std::vector<std::string> white_space = {
    "\t", "\n", "\x0B", "\x0C", "\r", " ",
    "\xC2\x85",                                                  // U+0085
    "\xC2\xA0",                                                  // U+00A0
    "\xE1\x9A\x80",                                              // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",                              // U+2028, U+2029
    "\xE2\x80\xAF",                                              // U+202F
    "\xE2\x81\x9F",                                              // U+205F
    "\xE3\x80\x80",                                              // U+3000
};

TEST(TextTrim, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
    for (const auto& ws : white_space) {
        SCOPED_TRACE(testing::PrintToString(ws));
        const std::string text = ws + "a" + ws + "b" + ws;
        EXPECT_EQ(base::trim_white_space(text), "a" + ws + "b");
        EXPECT_EQ(base::trim_start(text), "a" + ws + "b" + ws);
        EXPECT_EQ(base::trim_end(text), ws + "a" + ws + "b");
        EXPECT_EQ(base::trim_white_space(ws + ws), "");
    }
    std::string all;
    for (const auto& ws : white_space) all += ws;
    EXPECT_EQ(base::trim_white_space(all + "x" + all), "x");
    EXPECT_EQ(base::trim_white_space(all), "");
}

TEST(TextTrim, KeepsWhatIsNotWhiteSpace) {
    const std::vector<std::string> kept = {
        "\xE2\x80\x8B",  // U+200B zero width space
        "\xE1\xA0\x8E",  // U+180E Mongolian vowel separator
        "\xEF\xBB\xBF",  // U+FEFF byte order mark
        "\xE2\x80\x8C",  // U+200C
        "\xC2\xAD",      // U+00AD soft hyphen
        std::string(1, '\0'),
        "\x1C", "\x1F",  // information separators are not White_Space
    };
    for (const auto& k : kept) {
        SCOPED_TRACE(testing::PrintToString(k));
        EXPECT_EQ(base::trim_white_space(" " + k + " "), k);
    }
    EXPECT_EQ(base::trim_white_space(""), "");
    EXPECT_EQ(base::trim_white_space("abc"), "abc");
}

TEST(TextTrim, InvalidBytesStopTrimming) {
    EXPECT_EQ(base::trim_white_space(" \xFF "), "\xFF");
    EXPECT_EQ(base::trim_end("a\xE2\x80"), "a\xE2\x80");          // truncated U+2000
    EXPECT_EQ(base::trim_end("\x80\xE2\x80\x80"), "\x80");         // stray byte then U+2000
    EXPECT_EQ(base::trim_start("\xE2\x80 x"), "\xE2\x80 x");
    EXPECT_EQ(base::trim_end("x\x85"), "x\x85");                   // a lone 0x85 byte is not U+0085
    EXPECT_EQ(base::trim_end("x\xA0"), "x\xA0");
}

TEST(AsciiCase, LowerUpperAndCompare) {
    EXPECT_EQ(base::ascii_lowercase("TW-Pair://AbC\xC3\x89"), "tw-pair://abc\xC3\x89");
    EXPECT_EQ(base::ascii_uppercase("abc-Z\xC3\xA9"), "ABC-Z\xC3\xA9");
    EXPECT_TRUE(base::equals_ignore_ascii_case("Hello", "hELLO"));
    EXPECT_FALSE(base::equals_ignore_ascii_case("Hello", "Hello!"));
    EXPECT_FALSE(base::equals_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));  // é and É differ outside ASCII
    EXPECT_TRUE(base::starts_with_ignore_ascii_case("TW-PAIR://x", "tw-pair://"));
    EXPECT_FALSE(base::starts_with_ignore_ascii_case("tw-pair:", "tw-pair://"));
    EXPECT_TRUE(base::starts_with_ignore_ascii_case("anything", ""));
}

struct DebugCase {
    std::string input;
    std::string expected;
};

TEST(DebugForm, QuotesAndEscapes) {
    const std::vector<DebugCase> cases = {
        {"", R"("")"},
        {"shutdown", R"("shutdown")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"it's", R"("it's")"},
        {"back\\slash", R"("back\\slash")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {std::string("nul\0", 4), R"("nul\0")"},
        {"\x1B[0m", R"("\u{1b}[0m")"},
        {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},
        {"\x0B\x0C", R"("\u{b}\u{c}")"},
        {"\xC2\x85", R"("\u{85}")"},                           // C1 control
        {"\xC2\xAD", R"("\u{ad}")"},                           // soft hyphen
        {"\xE2\x80\x8B", R"("\u{200b}")"},                     // zero width space
        {"\xE2\x80\xA8", R"("\u{2028}")"},                     // line separator
        {"\xE2\x80\xAE", R"("\u{202e}")"},                     // right-to-left override
        {"\xEF\xBB\xBF", R"("\u{feff}")"},                     // byte order mark
        {"e\xCC\x81", R"("e\u{301}")"},                        // combining acute accent
        {"\xEE\x80\x80", R"("\u{e000}")"},                     // private use
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
        {"\xC2\xA0|\xE3\x80\x80|\xE2\x80\x89", R"("\u{a0}|\u{3000}|\u{2009}")"},  // separators other than space
        {"\xEF\xB8\x8F\xF3\xA0\x80\x81", R"("\u{fe0f}\u{e0001}")"},       // variation selector, tag
        {"\xE2\x80\x8D", R"("\u{200d}")"},                                 // zero width joiner
        {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},                           // noncharacter
        {"bad\xFF", "\"bad" + R + "\""},                        // invalid bytes shown as U+FFFD
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::debug_quoted(c.input), c.expected) << testing::PrintToString(c.input);
    }
}

TEST(DebugForm, Optionals) {
    EXPECT_EQ(base::debug_optional_string(std::nullopt), "None");
    EXPECT_EQ(base::debug_optional_string(std::string("shutdown")), R"(Some("shutdown"))");
    EXPECT_EQ(base::debug_optional_string(std::string("")), R"(Some(""))");
    EXPECT_EQ(base::debug_optional_string(std::string("a\"b")), R"(Some("a\"b"))");
    EXPECT_EQ(base::debug_optional_number(std::optional<int>(4)), "Some(4)");
    EXPECT_EQ(base::debug_optional_number(std::optional<unsigned>()), "None");
}

TEST(DurationForm, FamiliarDebugForm) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {0ns, "0ns"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1us, "1\xC2\xB5s"},
        {1500ns, "1.5\xC2\xB5s"},
        {1001ns, "1.001\xC2\xB5s"},
        {10us, "10\xC2\xB5s"},
        {999999ns, "999.999\xC2\xB5s"},
        {1ms, "1ms"},
        {1500us, "1.5ms"},
        {1000001ns, "1.000001ms"},
        {250ms, "250ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {1000000001ns, "1.000000001s"},
        {1999999999ns, "1.999999999s"},
        {30s, "30s"},
        {3600s, "3600s"},
        {std::chrono::nanoseconds(123456789012), "123.456789012s"},
        {-1500ms, "-1.5s"},
        {std::chrono::nanoseconds::min(), "-9223372036.854775808s"},
        {std::chrono::nanoseconds::max(), "9223372036.854775807s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::format_duration_debug(c.d), c.expected) << c.d.count();
    }
}

}  // namespace

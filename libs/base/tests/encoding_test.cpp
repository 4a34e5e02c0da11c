/*
 * Runs the text codecs (Base64, Base32, hex, form encoding), SHA-256 and the equality check
 * against fixed answers, random round trips and texts that must be refused. One table of RFC
 * vectors feeds the Base64, Base32 and hex tests. For refusals, small builder functions make the
 * expected DecodeError, and expect_refusals calls the decoder through a function pointer and
 * compares the error it returns. The random tests use fixed seeds, so a failure repeats on the
 * next run. The tests share no changing state and can run in any order.
 */
#include "base/encoding.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using base::Base64Alphabet;
using base::Base64Padding;
using base::Bytes;
using base::DecodeError;
using Kind = base::DecodeError::Kind;

// Turns decoded bytes into text, so results can be compared with string literals and printed in
// failure messages.
std::string str(const Bytes& b) { return base::to_string(b); }

// RFC 4648 section 10.
struct Vector {
    std::string plain;
    std::string base64;
    std::string base32;
    std::string hex;
};
// Plain lengths 0 to 6 cover every remainder of a 3-byte Base64 group and a 5-byte Base32 group.
// For example "foob" is 32 bits: Base64 needs 6 symbols and two '=' to reach 8, Base32 needs 7
// symbols and one '='.
const std::vector<Vector> rfc_vectors = {
    {"", "", "", ""},
    {"f", "Zg==", "MY======", "66"},
    {"fo", "Zm8=", "MZXQ====", "666f"},
    {"foo", "Zm9v", "MZXW6===", "666f6f"},
    {"foob", "Zm9vYg==", "MZXW6YQ=", "666f6f62"},
    {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI======", "666f6f626172"},
};

// Derives the unpadded form from the padded one, so the table needs just one column per encoding:
// "Zg==" becomes "Zg". The empty check comes first because back() on an empty string is undefined.
std::string strip_padding(std::string s) {
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

TEST(Base64, RfcVectorsEncodeAndDecode) {
    for (const auto& v : rfc_vectors) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(base::base64_encode(v.plain), v.base64);
        EXPECT_EQ(base::base64_standard_padded(v.plain), v.base64);
        EXPECT_EQ(base::base64_encode(v.plain, Base64Alphabet::Standard, Base64Padding::Unpadded),
                  strip_padding(v.base64));
        EXPECT_EQ(base::base64url_unpadded(v.plain), strip_padding(v.base64));

        auto strict = base::base64_decode_standard_strict(v.base64);
        // ASSERT leaves the test here on failure, before the next line dereferences a result that
        // holds an error instead of bytes.
        ASSERT_TRUE(strict.has_value()) << strict.error().message();
        EXPECT_EQ(str(*strict), v.plain);

        auto url = base::base64url_decode_unpadded(strip_padding(v.base64));
        ASSERT_TRUE(url.has_value()) << url.error().message();
        EXPECT_EQ(str(*url), v.plain);

        // The decoder is not told which form it gets, so both must work. For plain texts of 0, 3
        // or 6 bytes the two forms are the same string.
        for (const auto& text : {v.base64, strip_padding(v.base64)}) {
            auto any = base::base64_decode_any(text);
            ASSERT_TRUE(any.has_value()) << text << ": " << any.error().message();
            EXPECT_EQ(str(*any), v.plain);
        }
    }
}

TEST(Base64, AlphabetsDifferOnlyInTwoCharacters) {
    // Chosen so that the 6-bit groups hit the two symbols that differ: fb ff bf splits into 62,
    // 63, 62, 63, which is "+/+/" or "-_-_". The last byte fe gives 63 and 32, so '/' or '_'
    // followed by 'g', then two '='.
    const Bytes bytes = {0xfb, 0xff, 0xbf, 0xfe};
    EXPECT_EQ(base::base64_encode(bytes), "+/+//g==");
    EXPECT_EQ(base::base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Padded), "-_-__g==");
    EXPECT_EQ(base::base64url_unpadded(bytes), "-_-__g");

    EXPECT_EQ(base::base64url_decode_unpadded("-_-__g").value(), bytes);
    EXPECT_EQ(base::base64_decode_any("-_-__g").value(), bytes);
    EXPECT_EQ(base::base64_decode_any("+/+//g==").value(), bytes);
    EXPECT_EQ(base::base64_decode_any("+/+//g").value(), bytes);
    EXPECT_EQ(base::base64_decode_optional_padding("-_-__g==", Base64Alphabet::UrlSafe).value(), bytes);
    // Optional padding does not loosen the alphabet: a decoder told to use one alphabet refuses
    // the special symbols of the other, whether the text is padded or not.
    EXPECT_FALSE(base::base64_decode_optional_padding("-_-__g==", Base64Alphabet::Standard).has_value());
    EXPECT_FALSE(base::base64_decode_optional_padding("+/+//g", Base64Alphabet::UrlSafe).has_value());
}

TEST(Base64, RoundTripsEveryLengthAndForm) {
    std::mt19937 rng(7);
    // Lengths 0 to 69 pass through each remainder modulo 3 many times, so texts with no, one and
    // two padding characters all occur.
    for (std::size_t len = 0; len < 70; ++len) {
        Bytes bytes(len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        SCOPED_TRACE(len);
        EXPECT_EQ(base::base64_decode_standard_strict(base::base64_standard_padded(bytes)).value(), bytes);
        EXPECT_EQ(base::base64url_decode_unpadded(base::base64url_unpadded(bytes)).value(), bytes);
        for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
            for (auto padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
                const auto text = base::base64_encode(bytes, alphabet, padding);
                // base64_decode_any has to find out both alphabet and padding from the text, while
                // the call below is told the alphabet and works out the padding alone.
                EXPECT_EQ(base::base64_decode_any(text).value(), bytes) << text;
                EXPECT_EQ(base::base64_decode_optional_padding(text, alphabet).value(), bytes) << text;
            }
        }
    }
}

// Refusals of each decoder, with the error each reports.
struct Refusal {
    // A C string ends at its first NUL when it becomes a string_view, so a text with an embedded
    // NUL cannot be listed in these tables and has a test of its own.
    const char* text;
    DecodeError expected;
};

// Takes a plain function pointer, so a decoder fits if it maps a string_view to expected bytes or
// a DecodeError. A text that decodes by mistake ends the helper and skips the remaining cases; a
// wrong error is recorded and the loop goes on.
void expect_refusals(const std::vector<Refusal>& cases,
                     std::expected<Bytes, DecodeError> (*decode)(std::string_view)) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = decode(c.text);
        // The message is built only when the assertion fails, which is exactly when r holds bytes,
        // so dereferencing it there is valid.
        ASSERT_FALSE(r.has_value()) << "decoded to " << str(*r);
        EXPECT_EQ(r.error(), c.expected) << r.error().message();
    }
}

// The cast matters for bytes above 127: where char is signed, '\xc3' is negative, and the error is
// expected to carry it as 195.
DecodeError symbol(std::size_t offset, char c) {
    return {Kind::InvalidSymbol, offset, static_cast<std::uint8_t>(c), 0};
}
// The offset is that of the last data symbol, not of the padding behind it: "Zh==" reports offset
// 1.
DecodeError last_symbol(std::size_t offset, char c) {
    return {Kind::InvalidLastSymbol, offset, static_cast<std::uint8_t>(c), 0};
}
// The count covers the whole text, padding included: "Z===" is reported as 4. Offset and symbol
// stay zero because no single character is to blame.
DecodeError length(std::size_t n) { return {Kind::InvalidLength, 0, 0, n}; }
DecodeError padding() { return {Kind::InvalidPadding, 0, 0, 0}; }

// Why "Zh" is refused: 'Z' is 25 and 'h' is 33, binary 011001 100001. The first 8 bits make the
// byte and the last four, 0001, are left over and must be zero, as they are in "Zg". Without this
// rule several texts would decode to the same bytes. A multi-byte character is reported by its
// first byte.
TEST(Base64, UnpaddedUrlSafeRefusals) {
    expect_refusals(
        {
            {"Zg==", symbol(2, '=')},       // padding is not allowed at all
            {"Zm8=", symbol(3, '=')},
            {"ab+c", symbol(2, '+')},       // standard alphabet
            {"ab/c", symbol(2, '/')},
            {"ab c", symbol(2, ' ')},       // white space
            {" abc", symbol(0, ' ')},
            {"abc\n", symbol(3, '\n')},
            {"Zm9vY", length(5)},           // 6 bits left over
            {"Zh", last_symbol(1, 'h')},    // unused bits set
            {"Zm9", last_symbol(2, '9')},
            {"Zm9vYmF", last_symbol(6, 'F')},
            {"abc\xc3\xa9", symbol(3, '\xc3')},
        },
        &base::base64url_decode_unpadded);
}

TEST(Base64, EmbeddedNulIsRefused) {
    // The explicit length keeps the NUL and the 'd' after it; without it the string would end at
    // "ab".
    const std::string text("ab\0d", 4);
    auto r = base::base64url_decode_unpadded(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), symbol(2, '\0'));
}

// Several rules can be broken at once, and the cases fix which error wins. "Zm9vY" and "Z==="
// report the length, because no padding could complete them, while "Zg" and "Zg===" report
// padding. A data symbol after '=' is reported as a symbol at its own offset, as in "Zg=a".
TEST(Base64, StrictStandardRefusals) {
    expect_refusals(
        {
            {"Zg", padding()},                // missing padding
            {"Zm8", padding()},
            {"Zm9vYg", padding()},
            {"Zg=", padding()},               // too little padding
            {"Zg===", padding()},             // too much
            {"Zm9v=", padding()},             // padding after a full group
            {"Zm9v====", padding()},
            {"Z===", length(4)},              // one symbol cannot make a byte
            {"Zm9vY", length(5)},
            {"Zh==", last_symbol(1, 'h')},    // non-zero unused bits
            {"Zm9=", last_symbol(2, '9')},
            {"Zg=a", symbol(3, 'a')},         // data after padding
            {"Zg==Zg==", symbol(4, 'Z')},     // concatenated blocks
            {"Zm9v\nYmFy", symbol(4, '\n')},  // line break
            {"Zm9v YmFy", symbol(4, ' ')},
            {"Zm9v\r\n", symbol(4, '\r')},
            {"Zm-v", symbol(2, '-')},         // URL-safe alphabet
            {"Zm_v", symbol(2, '_')},
            {"Zm9v!", symbol(4, '!')},
            {"=", padding()},
            {"====", padding()},
        },
        &base::base64_decode_standard_strict);
}

// Padding may be absent or complete but not partial: "Zg" and "Zg==" decode, "Zg=" does not.
// Accepting either form therefore does not relax the checks on unused bits, length or white space.
TEST(Base64, AnyFormRefusals) {
    expect_refusals(
        {
            {"ab+-", symbol(2, '+')},      // both alphabets at once: reported for the URL-safe attempt
            {"a_/b", symbol(2, '/')},
            {"Zh", last_symbol(1, 'h')},   // non-canonical trailing bits with and without padding
            {"Zh==", last_symbol(1, 'h')},
            {"Zg=", padding()},            // incomplete padding
            {"Zg===", padding()},
            {"Zm9vY", length(5)},
            {"Zm9v YmFy", symbol(4, ' ')},
            {"Zg==\n", symbol(4, '\n')},
        },
        &base::base64_decode_any);
}

// Symbols are printed as decimal byte values, so '=' shows as 61 and 'B' as 66, and offsets count
// from zero. This keeps control characters out of the message.
TEST(Base64, ErrorMessages) {
    EXPECT_EQ(symbol(3, '=').message(), "Invalid symbol 61, offset 3.");
    EXPECT_EQ(last_symbol(42, 'B').message(), "Invalid last symbol 66, offset 42.");
    EXPECT_EQ(length(5).message(), "Invalid input length: 5");
    EXPECT_EQ(padding().message(), "Invalid padding");
}

// Our own checks run before libsodium decodes; make sure libsodium, called the same way, agrees with them
// on random texts built from base64 characters, padding and a few strangers.
TEST(Base64, LibsodiumAgreesWithTheStrictChecks) {
    std::mt19937 rng(11);
    // 'A', 'Q', 'g' and 'w' stand for 0, 16, 32 and 48, whose low four bits are zero, so they can
    // validly end a two-symbol group. '=' is listed three times to make well-padded endings more
    // frequent among the random texts.
    const std::string pool = "AQgwZaz09+/-_=== \n.";
    for (int round = 0; round < 20000; ++round) {
        // Lengths run from 0 to 9: up to two full groups and one symbol more.
        std::string text(rng() % 10, 'A');
        for (auto& c : text) c = pool[rng() % pool.size()];
        struct Form {
            int variant;
            std::expected<Bytes, DecodeError> ours;
        };
        const Form forms[] = {
            {sodium_base64_VARIANT_ORIGINAL, base::base64_decode_standard_strict(text)},
            {sodium_base64_VARIANT_URLSAFE_NO_PADDING, base::base64url_decode_unpadded(text)},
        };
        for (const auto& form : forms) {
            // The extra bytes keep the buffer non-empty for an empty text; decoded bytes are
            // always fewer than the symbols they come from.
            std::vector<unsigned char> out(text.size() + 3);
            std::size_t out_len = 0;
            // The first nullptr means no characters are ignored, so white space is an error. The
            // second, in place of the end pointer, makes libsodium fail unless it consumes the
            // whole text.
            const int r = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &out_len,
                                            nullptr, form.variant);
            // libsodium reports just success or failure, so agreement is checked on acceptance
            // and, for accepted texts, on the bytes, but not on the kind of error.
            ASSERT_EQ(r == 0, form.ours.has_value()) << "'" << text << "' variant " << form.variant;
            if (r == 0) {
                out.resize(out_len);
                EXPECT_EQ(Bytes(out.begin(), out.end()), *form.ours);
            }
        }
    }
}

TEST(Base32, RfcVectors) {
    for (const auto& v : rfc_vectors) {
        SCOPED_TRACE(v.plain);
        EXPECT_EQ(base::base32_encode(v.plain), v.base32);
        EXPECT_EQ(base::base32_encode(v.plain, base::Base32Padding::Unpadded), strip_padding(v.base32));
        EXPECT_EQ(str(base::base32_decode(v.base32).value()), v.plain);
        // One decoder reads both forms, with no argument that says which one it gets.
        EXPECT_EQ(str(base::base32_decode(strip_padding(v.base32)).value()), v.plain);
    }
}

TEST(Base32, DecodeIsCaseInsensitive) {
    EXPECT_EQ(str(base::base32_decode("mzxw6ytboi").value()), "foobar");
    EXPECT_EQ(str(base::base32_decode("MzXw6YtBoI======").value()), "foobar");
}

TEST(Base32, DigestOfAllZeroKeyForPairingCodes) {
    // 32 bytes of SHA-256 encode to 52 characters without padding; the first eight come from the first five bytes.
    const auto digest = base::sha256(base::Bytes(32, 0));
    const auto text = base::base32_encode(base::ByteView(digest), base::Base32Padding::Unpadded);
    // 256 bits fill 51 symbols of 5 bits and leave one bit, which needs a 52nd symbol; padded, the
    // text would be 56 characters long.
    EXPECT_EQ(text.size(), 52u);
    EXPECT_EQ(text.find('='), std::string::npos);
    EXPECT_EQ(text.substr(0, 8), "MZUHVLPY");
}

TEST(Base32, RoundTripsEveryLength) {
    std::mt19937 rng(3);
    // Lengths 0 to 39 meet each remainder modulo 5 eight times, so all the padding sizes occur: 0,
    // 1, 3, 4 and 6.
    for (std::size_t len = 0; len < 40; ++len) {
        Bytes bytes(len);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        for (auto padding : {base::Base32Padding::Padded, base::Base32Padding::Unpadded}) {
            const auto text = base::base32_encode(bytes, padding);
            EXPECT_EQ(base::base32_decode(text).value(), bytes) << text;
        }
    }
}

// "MZ" carries 10 bits for one byte, and 'Z' (25, binary 11001) leaves 01 in the two unused bits;
// 'Y' (11000) would be accepted. Padding must be absent or fill the group of eight, so "MY" takes
// six '=' and neither one nor five.
TEST(Base32, Refusals) {
    expect_refusals(
        {
            {"M", length(1)},                   // 1, 3 and 6 symbols make no whole bytes
            {"MZX", length(3)},
            {"MZXW6Y", length(6)},
            {"MY=====", padding()},             // padding of the wrong size
            {"MY=", padding()},
            {"MZXW6YTB=", padding()},
            {"MZ", last_symbol(1, 'Z')},        // unused bits set
            {"MZXW6YTBOJ", last_symbol(9, 'J')},
            {"MZ1W", symbol(2, '1')},           // outside the alphabet
            {"MZ8W", symbol(2, '8')},
            {"MY======MY", symbol(8, 'M')},
            {"MZXW 6YTB", symbol(4, ' ')},
        },
        &base::base32_decode);
}

TEST(HexCodec, EncodeAndDecode) {
    for (const auto& v : rfc_vectors) {
        EXPECT_EQ(base::hex_encode(v.plain), v.hex);
        EXPECT_EQ(str(base::hex_decode(v.hex).value()), v.plain);
    }
    const Bytes all = [] {
        Bytes b(256);
        // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would
        // not end.
        for (int i = 0; i < 256; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
        return b;
    }();
    const auto text = base::hex_encode(all);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 4), "feff");
    EXPECT_EQ(base::hex_decode(text).value(), all);
    EXPECT_EQ(base::hex_decode("DEADbeef").value(), (Bytes{0xde, 0xad, 0xbe, 0xef}));
}

// Follows the HTML form rules rather than plain URL escaping: '*' stays and '~' becomes %7E. A
// literal '+' must be escaped to %2B, since a bare '+' stands for a space. Escaping works byte by
// byte, so a two-byte character gives two escapes.
TEST(FormEncoding, KeepsTheUnreservedFewSpacesBecomePlusTheRestIsEscaped) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"azAZ09*-._", "azAZ09*-._"},
        {"a b", "a+b"},
        {"a+b&c=d/e?f#g~h%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%7Eh%25"},
        {std::string("\0\n", 2), "%00%0A"},
        {"agent:main \xC3\xA9", "agent%3Amain+%C3%A9"},
    };
    for (const auto& [plain, encoded] : cases) EXPECT_EQ(base::form_urlencode(plain), encoded) << plain;
}

TEST(HexCodec, DigitValuesOfEveryByteAndTheEndMarker) {
    const std::string_view lower = "0123456789abcdef";
    const std::string_view upper = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        int expected = -1;
        // Decimal digits are found by both searches at the same index, letters by one of them, and
        // other bytes keep -1.
        if (auto at = lower.find(c); at != std::string_view::npos) expected = static_cast<int>(at);
        if (auto at = upper.find(c); at != std::string_view::npos) expected = static_cast<int>(at);
        // Where char is signed, bytes from 128 up arrive here as negative values and must still
        // give -1. The int call below gets the same bytes as 128 to 255.
        EXPECT_EQ(base::hex_digit_value(c), expected) << b;
        EXPECT_EQ(base::hex_digit_value(b), expected) << b;
    }
    EXPECT_EQ(base::hex_digit_value(-1), -1);
}

// A foreign symbol is reported ahead of an odd length: "12 " has three characters but names the
// space at offset 2, while "abc", all valid digits, reports the length.
TEST(HexCodec, Refusals) {
    expect_refusals(
        {
            {"abc", length(3)},
            {"0g", symbol(1, 'g')},
            {"0x12", symbol(1, 'x')},
            {" 12", symbol(0, ' ')},
            {"12 ", symbol(2, ' ')},
        },
        &base::hex_decode);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // At 56 bytes this text leaves too little room in the 64-byte block for the padding and the
    // 8-byte length, so the hash has to process a second block.
    EXPECT_EQ(base::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const auto digest = base::sha256(std::string_view("abc"));
    EXPECT_EQ(digest[0], 0xba);
    EXPECT_EQ(digest[31], 0xad);
    EXPECT_EQ(base::sha256_hex(base::as_bytes("abc")), base::sha256_hex("abc"));
}

// The unequal pairs differ in the last character, in length with a common start, and in one side
// being empty, so a comparison that stopped at the shorter input would be caught.
TEST(ConstantTimeEqual, ComparesContentAndLength) {
    EXPECT_TRUE(base::constant_time_equal("", ""));
    EXPECT_TRUE(base::constant_time_equal("secret", "secret"));
    EXPECT_FALSE(base::constant_time_equal("secret", "secreT"));
    EXPECT_FALSE(base::constant_time_equal("secret", "secret2"));
    EXPECT_FALSE(base::constant_time_equal("", "a"));
    const Bytes a = {1, 2, 3};
    EXPECT_TRUE(base::constant_time_equal(a, Bytes{1, 2, 3}));
    EXPECT_FALSE(base::constant_time_equal(a, Bytes{1, 2, 4}));
}

}  // namespace

/*
 * Reads JSON5 text into a Json value by recursive descent and writes a Json value back as strict,
 * indented JSON. The parser first checks that the whole text is valid UTF-8, then moves a single
 * byte position forward through its methods, and the first error ends the parse. A number that
 * fits neither a 64-bit integer nor a double is kept as its source text inside a specially tagged
 * binary value, which out_of_range_number recognises. Before dumping, the writer walks the tree
 * and refuses what JSON cannot express, naming the place by its JSON pointer and not by the
 * content of a string.
 */
#include "base/json5.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace base::json5 {

using json::Json;
using json::JsonError;

namespace {

// Distinguishes our out-of-range marker from any other binary value a caller might build.
constexpr std::uint64_t kOutOfRangeSubtype = 0x4a35;
// Bounds the recursion of check_writable, and so of the dump that follows it. It is separate from
// the parser's own max_depth because a value to be written need not come from the parser.
constexpr std::size_t kMaxWriteDepth = 1024;

bool is_json5_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0xA0: case 0xFEFF: case 0x2028: case 0x2029:
        case 0x1680: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_line_terminator(char32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex_digit accepts; anything else falls through to the last line and
// gives a meaningless number.
unsigned hex_value(char32_t c) {
    if (is_ascii_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool is_identifier_start(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
    // Beyond ASCII, whatever is not JSON5 white space is accepted, with no look-up of Unicode
    // letter classes. White space has to be excluded so that it still ends an unquoted key.
    return !is_json5_space(c);
}

bool is_identifier_part(char32_t c) { return is_identifier_start(c) || is_ascii_digit(c); }

// Any code point below U+110000, surrogates included, so that a lone surrogate escape can be kept in its
// generalised UTF-8 form and refused when written.
void append_wtf8(std::string& out, char32_t cp) {
    if (cp < 0xD800 || cp > 0xDFFF) return append_utf8(out, cp);
    // Spells out the usual three-byte form: U+D800 becomes ED A0 80. is_valid_utf8 refuses such
    // bytes, which is how check_writable later finds them.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Keeps the literal exactly as written, sign included, so that nothing is rounded and a message
// can quote the number.
Json out_of_range(std::string_view text) {
    return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kOutOfRangeSubtype);
}

class Parser {
 public:
    Parser(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

    std::expected<Json, JsonError> run() {
        // This must come first: decode reads continuation bytes without checking bounds or form,
        // which only holds for valid UTF-8.
        if (!is_valid_utf8(text_)) return fail_at(0, "invalid UTF-8");
        if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
        if (at_end()) return fail("expected value");
        auto value = parse_value();
        if (!value) return value;
        if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
        // One document holds one value; only white space and comments may follow it.
        if (!at_end()) return fail("trailing characters");
        return value;
    }

 private:
    std::string_view text_;
    // Held by reference, so the options must outlive the parser; parse() uses the parser within
    // one call.
    const ParseOptions& options_;
    std::size_t pos_ = 0;
    // Objects and arrays open at this point. It is not wound back after an error, because an error
    // abandons the whole parse.
    std::size_t depth_ = 0;

    bool at_end() const { return pos_ >= text_.size(); }

    // The code point at `at` and its length; the text is valid UTF-8.
    std::pair<char32_t, std::size_t> decode(std::size_t at) const {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
        const unsigned char lead = byte(at);
        if (lead < 0x80) return {lead, 1};
        // The lead byte gives the length, and its remaining bits start the value. For E2 82 AC the
        // length is 3 and the value grows from 0x2 to 0x82 to 0x20AC.
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        char32_t value = lead & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
        for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(at + i) & 0x3F);
        return {value, length};
    }

    // Returns 0 at the end of the text, but a NUL character in the text gives 0 as well, so loops
    // that must tell them apart also ask at_end().
    char32_t peek() const { return at_end() ? 0 : decode(pos_).first; }
    // Looks at a raw byte, not a code point, so it suits only comparisons with ASCII characters.
    // Past the end it gives 0.
    char32_t peek_at(std::size_t offset) const {
        return pos_ + offset < text_.size() ? static_cast<unsigned char>(text_[pos_ + offset]) : 0;
    }
    // Must not be called at the end of the text, since decode would read beyond it.
    char32_t next() {
        auto [c, length] = decode(pos_);
        pos_ += length;
        return c;
    }

    // Finds line and column by scanning from the start, which costs nothing until an error occurs.
    // Both count from 1, only "\n" starts a new line, and the column counts bytes: in "é x" the x
    // is in column 4.
    std::unexpected<JsonError> fail_at(std::size_t at, std::string_view what) const {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        const std::size_t column = at - line_start + 1;
        return std::unexpected(
            JsonError{fmt::format("{} at line {} column {}", what, line, column), line, column});
    }
    std::unexpected<JsonError> fail(std::string_view what) const { return fail_at(pos_, what); }

    std::expected<void, JsonError> skip_space() {
        while (!at_end()) {
            const char32_t c = peek();
            if (is_json5_space(c)) {
                next();
            } else if (c == '/' && peek_at(1) == '/') {
                while (!at_end() && !is_line_terminator(peek())) next();
            } else if (c == '/' && peek_at(1) == '*') {
                const std::size_t start = pos_;
                const auto end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return fail_at(start, "unterminated comment");
                pos_ = end + 2;
            } else {
                // A lone "/" also ends up here and is left for the caller to refuse.
                break;
            }
        }
        return {};
    }

    bool consume_word(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        const std::size_t after = pos_ + word.size();
        // The word must end here: "nullable" is not read as null followed by stray letters. On a
        // mismatch pos_ stays put, so the caller can try another word.
        if (after < text_.size() && is_identifier_part(decode(after).first)) return false;
        pos_ = after;
        return true;
    }

    std::expected<Json, JsonError> parse_value() {
        const char32_t c = peek();
        if (c == '{' || c == '[') {
            // The limit counts nested containers, so a max_depth of 2 accepts [[1]] and refuses
            // [[[1]]]. It keeps hostile or broken input from using up the stack.
            if (++depth_ > options_.max_depth) return fail("recursion limit exceeded");
            auto value = c == '{' ? parse_object() : parse_array();
            --depth_;
            return value;
        }
        if (c == '"' || c == '\'') {
            auto text = parse_string();
            if (!text) return std::unexpected(text.error());
            return Json(std::move(*text));
        }
        if (consume_word("null")) return Json(nullptr);
        if (consume_word("true")) return Json(true);
        if (consume_word("false")) return Json(false);
        // "I" and "N" are let through for Infinity and NaN, which parse_number reads together with
        // an optional sign.
        if (c == '+' || c == '-' || c == '.' || is_ascii_digit(c) || c == 'I' || c == 'N') return parse_number();
        return fail("expected value");
    }

    std::expected<Json, JsonError> parse_object() {
        next();
        Json object = Json::object();
        while (true) {
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            if (at_end()) return fail("unterminated object");
            // Checked at the top of each round, so both "{}" and a trailing comma as in "{a:1,}"
            // are accepted. "{,}" is refused, because parse_identifier finds no key at the comma.
            if (peek() == '}') {
                next();
                return object;
            }
            auto key = peek() == '"' || peek() == '\'' ? parse_string() : parse_identifier();
            if (!key) return std::unexpected(key.error());
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            if (peek() != ':' || at_end()) return fail("expected ':' after an object key");
            next();
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            if (at_end()) return fail("expected value");
            auto value = parse_value();
            if (!value) return value;
            // A repeated key overwrites the earlier value, so the last one wins.
            object[std::move(*key)] = std::move(*value);
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            if (at_end()) return fail("unterminated object");
            if (peek() == ',') {
                next();
            } else if (peek() != '}') {
                return fail("expected ',' or '}' in an object");
            }
        }
    }

    std::expected<Json, JsonError> parse_array() {
        next();
        Json array = Json::array();
        while (true) {
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            if (at_end()) return fail("unterminated array");
            // As with objects, this allows "[]" and "[1,]". In "[1,,2]" the second comma reaches
            // parse_value and is refused.
            if (peek() == ']') {
                next();
                return array;
            }
            auto value = parse_value();
            if (!value) return value;
            array.push_back(std::move(*value));
            if (auto skipped = skip_space(); !skipped) return std::unexpected(skipped.error());
            if (at_end()) return fail("unterminated array");
            if (peek() == ',') {
                next();
            } else if (peek() != ']') {
                return fail("expected ',' or ']' in an array");
            }
        }
    }

    // Four hexadecimal digits after "\u".
    std::expected<char32_t, JsonError> parse_u_escape() {
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            // The digits are checked one at a time, so the error position is that of the first
            // character that is not hexadecimal.
            if (at_end() || !is_hex_digit(peek())) return fail("invalid unicode escape");
            value = (value << 4) | hex_value(next());
        }
        return value;
    }

    // A "\u" escape, joined with a following low-surrogate escape when it is a high surrogate.
    std::expected<char32_t, JsonError> parse_unicode_escape() {
        auto first = parse_u_escape();
        if (!first) return first;
        if (*first >= 0xD800 && *first <= 0xDBFF && peek_at(0) == '\\' && peek_at(1) == 'u') {
            const std::size_t back = pos_;
            pos_ += 2;
            auto second = parse_u_escape();
            if (second && *second >= 0xDC00 && *second <= 0xDFFF)
                return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
            // Covers both a second escape that is no low surrogate and a malformed one; the
            // caller's loop then reads it afresh and reports any error there.
            pos_ = back;  // the next escape stands on its own
        }
        return first;
    }

    std::expected<std::string, JsonError> parse_identifier() {
        std::string out;
        bool first = true;
        while (!at_end()) {
            const std::size_t start = pos_;
            char32_t c = peek();
            if (c == '\\') {
                next();
                if (peek() != 'u') return fail("invalid escape in an identifier");
                next();
                auto escaped = parse_unicode_escape();
                if (!escaped) return std::unexpected(escaped.error());
                c = *escaped;
                // An escape cannot smuggle in a character that would be refused when written
                // plainly, such as a space or a leading digit.
                if (!(first ? is_identifier_start(c) : is_identifier_part(c)))
                    return fail_at(start, "invalid identifier character");
                append_wtf8(out, c);
            } else if (first ? is_identifier_start(c) : is_identifier_part(c)) {
                out.append(text_.substr(start, decode(start).second));
                next();
            } else {
                break;
            }
            first = false;
        }
        // Nothing was consumed, so the character here cannot start a key; a number or a stray
        // comma ends up at this error.
        if (out.empty()) return fail("expected an object key");
        return out;
    }

    std::expected<std::string, JsonError> parse_string() {
        const std::size_t start = pos_;
        const char32_t quote = next();
        std::string out;
        while (true) {
            // Reports the opening quote, since the end of the text says little about which string
            // was left open.
            if (at_end()) return fail_at(start, "unterminated string");
            const std::size_t here = pos_;
            const char32_t c = next();
            if (c == quote) return out;
            // Only these two are refused. U+2028 and U+2029 may stand unescaped in a JSON5 string.
            if (c == '\n' || c == '\r') return fail_at(here, "line break in a string");
            if (c != '\\') {
                // Copies the bytes as they are, which needs no re-encoding because the text is
                // already known to be valid UTF-8.
                out.append(text_.substr(here, pos_ - here));
                continue;
            }
            if (at_end()) return fail_at(start, "unterminated string");
            const char32_t e = next();
            switch (e) {
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't': out.push_back('\t'); break;
                case 'v': out.push_back('\v'); break;
                case '0':
                    // "\0" means NUL only when no digit follows, so "\01" cannot be mistaken for
                    // an octal escape.
                    if (is_ascii_digit(peek())) return fail_at(here, "invalid escape");
                    out.push_back('\0');
                    break;
                case 'x': {
                    // Both digits are checked before either is consumed. The result is a code
                    // point and not a raw byte: "\xE9" adds U+00E9, which takes two bytes in
                    // UTF-8.
                    if (!is_hex_digit(peek_at(0)) || !is_hex_digit(peek_at(1))) return fail_at(here, "invalid escape");
                    const char32_t high = hex_value(next());
                    append_utf8(out, (high << 4) | hex_value(next()));
                    break;
                }
                case 'u': {
                    auto cp = parse_unicode_escape();
                    if (!cp) return std::unexpected(cp.error());
                    append_wtf8(out, *cp);
                    break;
                }
                case '\r':
                    // CR LF counts as one line break, so a continued line drops both characters.
                    if (peek() == '\n') next();
                    break;
                case '\n': case 0x2028: case 0x2029:
                    break;  // a line continuation adds nothing
                default:
                    // The digits 1 to 9 are refused as escapes. Other characters stand for
                    // themselves, which also covers the quotes, the backslash and "\/".
                    if (is_ascii_digit(e)) return fail_at(here, "invalid escape");
                    append_utf8(out, e);
            }
        }
    }

    std::expected<Json, JsonError> parse_number() {
        const std::size_t start = pos_;
        bool negative = false;
        if (peek() == '+' || peek() == '-') negative = next() == '-';
        const auto finish = [&](Json value) -> std::expected<Json, JsonError> {
            // A number must not run into a name: "12px" fails here instead of yielding 12 and
            // leaving "px" behind.
            if (!at_end() && is_identifier_part(peek())) return fail("invalid number");
            return value;
        };
        if (consume_word("Infinity"))
            return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
        // The sign has no effect on NaN, so "-NaN" gives the same value.
        if (consume_word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());

        if (peek() == '0' && (peek_at(1) == 'x' || peek_at(1) == 'X')) {
            // from_chars in base 16 does not accept the "0x" prefix, so it is stepped over. The
            // sign was read earlier, which makes "-0x10" come out as -16.
            pos_ += 2;
            const std::size_t digits = pos_;
            while (!at_end() && is_hex_digit(peek())) next();
            if (pos_ == digits) return fail("invalid number");
            std::uint64_t magnitude = 0;
            auto [end, error] =
                std::from_chars(text_.data() + digits, text_.data() + pos_, magnitude, 16);
            (void)end;
            // The only error possible here is overflow, since at least one digit is present.
            // integer must run before finish because it takes the literal up to pos_.
            auto checked = integer(error == std::errc{}, magnitude, negative, start);
            return finish(std::move(checked));
        }

        const std::size_t int_start = pos_;
        while (!at_end() && is_ascii_digit(peek())) next();
        const std::size_t int_digits = pos_ - int_start;
        // "0" and "0.5" pass, while "012" is refused, so no reader can take it for octal.
        if (int_digits > 1 && text_[int_start] == '0') return fail_at(int_start, "invalid number");
        bool fraction = false;
        std::size_t frac_digits = 0;
        if (peek() == '.') {
            fraction = true;
            next();
            const std::size_t frac_start = pos_;
            while (!at_end() && is_ascii_digit(peek())) next();
            frac_digits = pos_ - frac_start;
        }
        // At least one digit is needed on either side of the point: "5." and ".5" pass, but "."
        // and a bare "+" do not.
        if (int_digits == 0 && frac_digits == 0) return fail_at(start, "invalid number");
        if (peek() == 'e' || peek() == 'E') {
            fraction = true;
            next();
            if (peek() == '+' || peek() == '-') next();
            const std::size_t exp_start = pos_;
            while (!at_end() && is_ascii_digit(peek())) next();
            if (pos_ == exp_start) return fail("invalid number");
        }
        // Without a point or exponent the number stays an integer and keeps all 64 bits, whereas
        // "1.0" and "1e2" become doubles.
        if (!fraction) {
            std::uint64_t magnitude = 0;
            auto [end, error] = std::from_chars(text_.data() + int_start, text_.data() + pos_, magnitude);
            (void)end;
            return finish(integer(error == std::errc{}, magnitude, negative, start));
        }
        // from_chars takes no "+" and, unlike strtod, is not swayed by the program's locale.
        std::string digits(text_.substr(int_start, pos_ - int_start));
        // ".5" is parsed as "0.5". The string is never empty here, since a digit or a point has
        // been read.
        if (digits.front() == '.') digits.insert(digits.begin(), '0');
        double value = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // A literal such as 1e400 is kept as text instead of turning into infinity, which would be
        // confused with a written Infinity.
        if (error != std::errc{} || end != digits.data() + digits.size())
            return finish(out_of_range(text_.substr(start, pos_ - start)));
        // The sign is applied afterwards because digits starts behind it; "-0.0" keeps its
        // negative zero.
        return finish(Json(negative ? -value : value));
    }

    Json integer(bool fits, std::uint64_t magnitude, bool negative, std::size_t start) const {
        const std::string_view literal = text_.substr(start, pos_ - start);
        if (!fits) return out_of_range(literal);
        // Stored unsigned, so the range reaches 18446744073709551615.
        if (!negative) return Json(magnitude);
        // A 64-bit integer has no negative zero, so "-0" becomes a double to keep its sign.
        if (magnitude == 0) return Json(-0.0);
        constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
        if (magnitude > kMostNegative) return out_of_range(literal);
        // The magnitude 9223372036854775808 does not fit a signed 64-bit integer, so it cannot be
        // cast and negated like smaller ones. One more, and the literal has already been kept as
        // text above.
        if (magnitude == kMostNegative) return Json(std::numeric_limits<std::int64_t>::min());
        return Json(-static_cast<std::int64_t>(magnitude));
    }
};

// The JSON pointer of a member, for naming a value without quoting it (a string may be a secret).
std::string pointer_to(std::string_view parent, std::string_view key) {
    std::string out(parent);
    out.push_back('/');
    for (const char c : key) {
        // Escapes as JSON pointers require, so that a "/" inside a key is not read as a separator:
        // parent "/a" with key "b/c~d" gives "/a/b~1c~0d".
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::expected<void, std::string> check_writable(const Json& value, const std::string& where, std::size_t depth) {
    // The pointer of the root is empty and would leave a gap in the message, so words take its
    // place.
    const std::string_view place = where.empty() ? std::string_view("the top level") : std::string_view(where);
    if (depth > kMaxWriteDepth) return std::unexpected(fmt::format("{} is nested too deeply", place));
    switch (value.type()) {
        case Json::value_t::object:
            for (auto member = value.begin(); member != value.end(); ++member) {
                const std::string inner = pointer_to(where, member.key());
                // The key is checked before going deeper, so the place named in messages further
                // down is valid text. Here the key itself is broken, hence utf8_lossy.
                if (!is_valid_utf8(member.key()))
                    return std::unexpected(fmt::format("the key at {} is not valid Unicode text", utf8_lossy(inner)));
                if (auto checked = check_writable(*member, inner, depth + 1); !checked) return checked;
            }
            return {};
        case Json::value_t::array:
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (auto checked = check_writable(value[i], fmt::format("{}/{}", where, i), depth + 1); !checked)
                    return checked;
            }
            return {};
        case Json::value_t::string:
            if (!is_valid_utf8(value.get_ref<const std::string&>()))
                return std::unexpected(fmt::format("the string at {} is not valid Unicode text", place));
            return {};
        case Json::value_t::number_float: {
            const double number = value.get<double>();
            // The library would write NaN and the infinities as null and so lose the value without
            // a word; they are refused here instead.
            if (std::isnan(number)) return std::unexpected(fmt::format("NaN at {} has no JSON form", place));
            if (std::isinf(number))
                return std::unexpected(
                    fmt::format("{}Infinity at {} has no JSON form", number < 0 ? "-" : "", place));
            return {};
        }
        case Json::value_t::binary:
            // A tagged number gets its own message with its literal; other binary data falls to
            // the general one below.
            if (auto text = out_of_range_number(value))
                return std::unexpected(fmt::format("the number {} at {} has no exact 64-bit form", *text, place));
            return std::unexpected(fmt::format("binary data at {} has no JSON form", place));
        default:
            return {};
    }
}

}  // namespace

std::expected<Json, JsonError> parse(std::string_view text, const ParseOptions& options) {
    return Parser(text, options).run();
}

// The view points into the value's own bytes, so it is valid only while that value lives
// unchanged.
std::optional<std::string_view> out_of_range_number(const Json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != kOutOfRangeSubtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_out_of_range_non_negative_integer(const Json& value) {
    auto text = out_of_range_number(value);
    if (!text || text->starts_with('-')) return false;
    if (text->starts_with('+')) text->remove_prefix(1);
    // Hexadecimal must be settled first, because its digits may include "e", which the next test
    // would take for an exponent.
    if (text->starts_with("0x") || text->starts_with("0X")) return true;
    // 99999999999999999999 is accepted, but 1e400 is not: a point or exponent marks it as no plain
    // integer.
    return text->find_first_of(".eE") == std::string_view::npos && text->find("Infinity") == std::string_view::npos;
}

std::expected<std::string, std::string> write(const Json& value) {
    // This has to precede the dump, which would accept some values that this check refuses, such
    // as NaN or binary data.
    if (auto checked = check_writable(value, std::string(), 0); !checked) return std::unexpected(std::move(checked.error()));
    try {
        // Indents by two spaces and leaves non-ASCII characters unescaped. The strict handler
        // throws on invalid UTF-8, and the catch turns that into an ordinary error.
        return value.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace base::json5

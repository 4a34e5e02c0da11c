#include "base/text.hpp"

#include "base/encoding.hpp"

#include "ascii_scan.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <iterator>

namespace base {

namespace {

using detail::ascii_run_end;

// One step of UTF-8 decoding. `length` is the number of bytes consumed: the whole sequence when valid,
// otherwise the maximal subpart of an ill-formed sequence (at least one byte).
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

Decoded decode_one(std::string_view s, std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t needed = 0;
    char32_t cp = 0;
    // Bounds of the second byte; later bytes are always 80..BF (Unicode table 3-7).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;       // overlong
        if (lead == 0xED) high = 0x9F;      // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;       // overlong
        if (lead == 0xF4) high = 0x8F;      // above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }

    std::size_t k = 1;
    for (; k <= needed; ++k) {
        if (i + k >= s.size()) return {0xFFFD, k, false};
        const unsigned char b = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) return {0xFFFD, k, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, needed + 1, true};
}

std::string_view view(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct Range {
    char32_t first;
    char32_t last;
};

// Code points the debug form shows as \u{..} although they are not control characters: space separators other
// than the plain space, line and paragraph separators, format characters, combining marks (which would
// otherwise join the quote or the character before), private use and noncharacters. Unassigned code points
// are shown as they are.
constexpr Range escaped_ranges[] = {
    // space, line and paragraph separators
    {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
    {0x205F, 0x205F}, {0x3000, 0x3000},
    // format characters
    {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064}, {0x2066, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
    // combining marks that extend the character before them
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957},
    {0x0962, 0x0963}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x180B, 0x180D},
    {0x180F, 0x180F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20F0},
    {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF},
    // surrogates, private use and noncharacters
    {0xD800, 0xDFFF}, {0xE000, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFFF0, 0xFFF8}, {0xFFFE, 0xFFFF},
    {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF}, {0x4FFFE, 0x4FFFF}, {0x5FFFE, 0x5FFFF},
    {0x6FFFE, 0x6FFFF}, {0x7FFFE, 0x7FFFF}, {0x8FFFE, 0x8FFFF}, {0x9FFFE, 0x9FFFF}, {0xAFFFE, 0xAFFFF},
    {0xBFFFE, 0xBFFFF}, {0xCFFFE, 0xCFFFF}, {0xDFFFE, 0xDFFFF}, {0xE0000, 0xE0000}, {0xE0002, 0xE001F},
    {0xE0080, 0xE00FF}, {0xE01F0, 0xE0FFF}, {0xEFFFE, 0xEFFFF}, {0xF0000, 0x10FFFF},
};

bool escaped_in_debug(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    return std::any_of(std::begin(escaped_ranges), std::end(escaped_ranges),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// Decimal fraction without rounding and without trailing zeros; `scale` is the unit of the whole part.
std::string decimal(std::uint64_t whole, std::uint64_t rest, std::uint64_t scale) {
    std::string out = std::to_string(whole);
    if (rest == 0) return out;
    std::string digits;
    for (std::uint64_t unit = scale / 10; unit > 0; unit /= 10) {
        digits.push_back(static_cast<char>('0' + rest / unit % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return out + "." + digits;
}

std::string format_nanoseconds(std::uint64_t ns) {
    if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000) + "s";
    if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000) + "ms";
    if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000) + "\xC2\xB5s";
    return std::to_string(ns) + "ns";
}

}  // namespace

std::string uuid_v4() {
    ensure_sodium();
    std::array<std::uint8_t, 16> b{};
    randombytes_buf(b.data(), b.size());
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = hex_encode(ByteView(b));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    for (std::size_t i = ascii_run_end(bytes, 0); i < bytes.size(); i = ascii_run_end(bytes, i)) {
        const auto d = decode_one(bytes, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept { return is_valid_utf8(view(bytes)); }

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (const std::size_t end = ascii_run_end(bytes, i); end > i) {
            out.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        const auto d = decode_one(bytes, i);
        if (d.valid) {
            out.append(bytes.substr(i, d.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        i += d.length;
    }
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) { return utf8_lossy(view(bytes)); }

std::size_t floor_char_boundary(std::string_view s, std::size_t n) noexcept {
    if (n >= s.size()) return s.size();
    // Only a valid sequence that starts before n and reaches past it is protected; stray continuation
    // bytes of broken input are no sequence and may be cut anywhere.
    const std::size_t lowest = n >= 3 ? n - 3 : 0;
    for (std::size_t p = n; p > lowest;) {
        --p;
        const auto b = static_cast<unsigned char>(s[p]);
        if ((b & 0xC0) == 0x80) continue;
        const auto d = decode_one(s, p);
        return d.valid && p + d.length > n ? p : n;
    }
    return n;
}

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) noexcept {
    return s.substr(0, floor_char_boundary(s, max_bytes));
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_unicode_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_start(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto d = decode_one(s, i);
        if (!d.valid || !is_unicode_white_space(d.code_point)) break;
        i += d.length;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
    std::size_t end = s.size();
    bool trimmed = true;
    while (trimmed && end > 0) {
        trimmed = false;
        // White space is at most three bytes long, and a lead byte fixes its sequence's length, so at most
        // one of these starts decodes to exactly the bytes before `end`.
        for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
            const auto d = decode_one(s.substr(0, end), end - len);
            if (d.valid && d.length == len && is_unicode_white_space(d.code_point)) {
                end -= len;
                trimmed = true;
                break;
            }
        }
    }
    return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) noexcept { return trim_end(trim_start(s)); }

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

std::string ascii_uppercase(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    for (std::size_t i = 0; i < s.size();) {
        const auto d = decode_one(s, i);
        const char32_t c = d.code_point;  // U+FFFD for invalid bytes, which is printable
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (escaped_in_debug(c)) {
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            } else if (d.valid) {
                out.append(s.substr(i, d.length));
            } else {
                append_utf8(out, c);
            }
        }
        i += d.length;
    }
    out.push_back('"');
    return out;
}

std::string debug_optional_string(const std::optional<std::string>& s) {
    return s ? "Some(" + debug_quoted(*s) + ")" : std::string("None");
}

std::string format_duration_debug(std::chrono::nanoseconds d) {
    const auto count = d.count();
    if (count >= 0) return format_nanoseconds(static_cast<std::uint64_t>(count));
    // The familiar form knows no negative durations; show the sign rather than a wrapped number.
    return "-" + format_nanoseconds(static_cast<std::uint64_t>(-(count + 1)) + 1);
}

}  // namespace base

/*
 * Converts bytes to and from base64, base32 and hex, writes form encoding, and wraps libsodium for
 * SHA-256 and constant-time comparison. The decoders check symbols, length and padding themselves
 * and return a DecodeError that says what is wrong; base64 text goes to libsodium only after that
 * check. Base64 and base32 also refuse text whose unused trailing bits are not zero, so two
 * different last symbols cannot decode to the same bytes. Text overloads forward to the byte
 * versions through as_bytes.
 */
#include "base/encoding.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

namespace base {

void ensure_sodium() {
    // A static local is initialised once, even with several threads calling. sodium_init returns a
    // negative value only on failure; without the library there is nothing to fall back on, so the
    // process ends.
    static const int ready = [] {
        const int r = sodium_init();
        if (r < 0) {
            std::fputs("libsodium could not be initialised\n", stderr);
            std::abort();
        }
        return r;
    }();
    (void)ready;
}

// The view borrows the text's memory, so the text must outlive it.
ByteView as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string to_string(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string DecodeError::message() const {
    switch (kind) {
    case Kind::InvalidSymbol:
        // The symbol is printed as its byte value: '!' at position 4 gives "Invalid symbol 33,
        // offset 4."
        return fmt::format("Invalid symbol {}, offset {}.", symbol, offset);
    case Kind::InvalidLastSymbol:
        return fmt::format("Invalid last symbol {}, offset {}.", symbol, offset);
    case Kind::InvalidLength:
        return fmt::format("Invalid input length: {}", length);
    case Kind::InvalidPadding:
        return "Invalid padding";
    }
    return "Invalid input";
}

namespace {

DecodeError invalid_symbol(std::size_t offset, char c) {
    return {DecodeError::Kind::InvalidSymbol, offset, static_cast<std::uint8_t>(c), 0};
}
DecodeError invalid_last_symbol(std::size_t offset, char c) {
    return {DecodeError::Kind::InvalidLastSymbol, offset, static_cast<std::uint8_t>(c), 0};
}
DecodeError invalid_length(std::size_t length) { return {DecodeError::Kind::InvalidLength, 0, 0, length}; }
DecodeError invalid_padding() { return {DecodeError::Kind::InvalidPadding, 0, 0, 0}; }

// ---- base64 ----

int sodium_variant(Base64Alphabet alphabet, bool padded) {
    if (alphabet == Base64Alphabet::Standard) {
        return padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    }
    return padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

// Returns the 6-bit value, or -1 for a character outside the chosen alphabet, '=' included.
int base64_value(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (alphabet == Base64Alphabet::Standard) {
        if (c == '+') return 62;
        if (c == '/') return 63;
    } else {
        if (c == '-') return 62;
        if (c == '_') return 63;
    }
    return -1;
}

// Required wants complete padding, Optional takes either none or the exact amount, and Forbidden
// treats '=' as an invalid symbol.
enum class PaddingRule { Required, Optional, Forbidden };

// Checks the text against the strict rules and tells where it breaks them; libsodium then does the decoding.
// Keeping our own check gives callers a precise message and does not rest the refusals on one library's
// reading of "strict".
std::expected<bool /*padded*/, DecodeError> check_base64(std::string_view text, Base64Alphabet alphabet,
                                                         PaddingRule rule) {
    std::size_t data_len = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Under Forbidden a '=' falls through to the alphabet test and is reported as an invalid
        // symbol.
        if (c == '=' && rule != PaddingRule::Forbidden) {
            data_len = i;
            break;
        }
        if (base64_value(c, alphabet) < 0) return std::unexpected(invalid_symbol(i, c));
    }
    // Once padding has begun, only more '=' may follow.
    for (std::size_t i = data_len; i < text.size(); ++i) {
        if (text[i] != '=') return std::unexpected(invalid_symbol(i, text[i]));
    }
    // Four symbols carry three bytes. A single symbol left over has 6 bits, too few for a byte, so
    // no padding could complete it.
    const std::size_t rest = data_len % 4;
    if (rest == 1) return std::unexpected(invalid_length(text.size()));
    const std::size_t pad_len = text.size() - data_len;
    // "QQ" leaves 2 symbols and needs two '='; "QUI" leaves 3 and needs one.
    const std::size_t pad_needed = rest == 0 ? 0 : 4 - rest;
    if (pad_len != 0 && pad_len != pad_needed) return std::unexpected(invalid_padding());
    if (pad_len == 0 && pad_needed != 0 && rule == PaddingRule::Required) {
        return std::unexpected(invalid_padding());
    }
    if (rest != 0) {
        const char last = text[data_len - 1];
        // Two symbols hold 12 bits for one byte, leaving 4 unused; three hold 18 bits for two
        // bytes, leaving 2. "QQ" passes because Q is 16 and its low four bits are zero; "QR" is
        // refused at offset 1 because R is 17.
        const int unused_mask = rest == 2 ? 0x0F : 0x03;
        if ((base64_value(last, alphabet) & unused_mask) != 0) {
            return std::unexpected(invalid_last_symbol(data_len - 1, last));
        }
    }
    // Tells the caller which libsodium variant fits. Text that needs no padding reports false, and
    // the unpadded variant decodes it just as well.
    return pad_len != 0;
}

std::expected<Bytes, DecodeError> decode_base64(std::string_view text, Base64Alphabet alphabet,
                                                PaddingRule rule) {
    auto checked = check_base64(text, alphabet, rule);
    if (!checked) return std::unexpected(checked.error());
    // Three bytes for each full group and three more for a partial one, so 7 symbols get 6 bytes
    // of room for 5. The buffer is cut to the real length afterwards.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t out_len = 0;
    // A null `ignore` makes libsodium refuse every character outside the alphabet, white space included.
    const int r = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &out_len,
                                    nullptr, sodium_variant(alphabet, *checked));
    if (r != 0) return std::unexpected(invalid_length(text.size()));
    out.resize(out_len);
    return out;
}

// ---- base32 ----

constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

}  // namespace

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet, Base64Padding padding) {
    const int variant = sodium_variant(alphabet, padding == Base64Padding::Padded);
    // The macro's length includes the terminating NUL that sodium_bin2base64 writes.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
    return base64_encode(as_bytes(bytes), alphabet, padding);
}

std::string base64_standard_padded(ByteView bytes) {
    return base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Padded);
}
std::string base64url_unpadded(ByteView bytes) {
    return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}
std::string base64_standard_padded(std::string_view bytes) { return base64_standard_padded(as_bytes(bytes)); }
std::string base64url_unpadded(std::string_view bytes) { return base64url_unpadded(as_bytes(bytes)); }

std::expected<Bytes, DecodeError> base64url_decode_unpadded(std::string_view text) {
    return decode_base64(text, Base64Alphabet::UrlSafe, PaddingRule::Forbidden);
}

std::expected<Bytes, DecodeError> base64_decode_optional_padding(std::string_view text,
                                                                 Base64Alphabet alphabet) {
    return decode_base64(text, alphabet, PaddingRule::Optional);
}

// Text without '+', '/', '-' or '_' already succeeds or fails the same way in the first attempt.
// When both alphabets fail, the URL-safe error is returned, so "a+b!" reports the '+' at offset 1.
// Mixing the two alphabets fails in both.
std::expected<Bytes, DecodeError> base64_decode_any(std::string_view text) {
    auto url = decode_base64(text, Base64Alphabet::UrlSafe, PaddingRule::Optional);
    if (url) return url;
    auto standard = decode_base64(text, Base64Alphabet::Standard, PaddingRule::Optional);
    if (standard) return standard;
    return url;
}

std::expected<Bytes, DecodeError> base64_decode_standard_strict(std::string_view text) {
    return decode_base64(text, Base64Alphabet::Standard, PaddingRule::Required);
}

std::string base32_encode(ByteView bytes, Base32Padding padding) {
    std::string out;
    // Every started group of 5 bytes takes 8 symbols.
    out.reserve((bytes.size() + 4) / 5 * 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const std::uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(base32_alphabet[(acc >> bits) & 0x1F]);
        }
        // Keeps only the bits not yet written, at most 4, so the accumulator never holds more than
        // 12 bits after the next byte.
        acc &= (1U << bits) - 1U;
    }
    // The last bits are filled up with zeros on the right. The byte 0x66 gives 01100, "M", and
    // leaves 110, which becomes 11000, "Y": "MY", or "MY======" when padded.
    if (bits > 0) out.push_back(base32_alphabet[(acc << (5 - bits)) & 0x1F]);
    if (padding == Base32Padding::Padded) {
        while (out.size() % 8 != 0) out.push_back('=');
    }
    return out;
}

std::string base32_encode(std::string_view bytes, Base32Padding padding) {
    return base32_encode(as_bytes(bytes), padding);
}

// Accepts either letter case and takes padding as optional, but if present it must be the exact
// amount.
std::expected<Bytes, DecodeError> base32_decode(std::string_view text) {
    std::size_t data_len = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            data_len = i;
            break;
        }
        if (base32_value(text[i]) < 0) return std::unexpected(invalid_symbol(i, text[i]));
    }
    for (std::size_t i = data_len; i < text.size(); ++i) {
        if (text[i] != '=') return std::unexpected(invalid_symbol(i, text[i]));
    }
    const std::size_t rest = data_len % 8;
    // Eight symbols carry five bytes, and 2, 4, 5 or 7 left over carry 1, 2, 3 or 4. With 1, 3 or
    // 6 the last symbol would add no byte, so no encoder produces them.
    if (rest == 1 || rest == 3 || rest == 6) return std::unexpected(invalid_length(text.size()));
    const std::size_t pad_len = text.size() - data_len;
    const std::size_t pad_needed = rest == 0 ? 0 : 8 - rest;
    if (pad_len != 0 && pad_len != pad_needed) return std::unexpected(invalid_padding());

    Bytes out;
    out.reserve(data_len * 5 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        acc = (acc << 5) | static_cast<std::uint32_t>(base32_value(text[i]));
        bits += 5;
        // One test is enough: at most 7 bits are pending and 5 are added, so no more than one byte
        // is complete.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
        acc &= (1U << bits) - 1U;
    }
    // What remains are the unused trailing bits, which must be zero. "MY" passes, while "MZ"
    // leaves 01 and is refused at offset 1. Empty text leaves zero here, so the index is never
    // computed from an empty length.
    if (acc != 0) return std::unexpected(invalid_last_symbol(data_len - 1, text[data_len - 1]));
    return out;
}

std::string hex_encode(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". A space turns into '+', and a real '+' is
// therefore written as "%2B".
std::string form_urlencode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that bytes from 0x80 up give a valid index into the digit table.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0f]);
        }
    }
    return out;
}

int hex_digit_value(int c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::expected<Bytes, DecodeError> hex_decode(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Symbols are checked before the length, so "abz" reports the 'z' at offset 2 and not the
        // odd length.
        if (hex_digit_value(text[i]) < 0) return std::unexpected(invalid_symbol(i, text[i]));
    }
    if (text.size() % 2 != 0) return std::unexpected(invalid_length(text.size()));
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The first digit of a pair is the high half: "2f" gives 2 * 16 + 15 = 47.
        out[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
    }
    return out;
}

Sha256Digest sha256(ByteView bytes) {
    ensure_sodium();
    Sha256Digest digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(as_bytes(bytes)); }

std::string sha256_hex(ByteView bytes) { return hex_encode(ByteView(sha256(bytes))); }
std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

// Different lengths return at once, so the timing may reveal the length. For equal lengths the
// time does not depend on where the bytes differ.
bool constant_time_equal(ByteView a, ByteView b) noexcept {
    if (a.size() != b.size()) return false;
    // Empty views may have null data pointers, so they are not passed on to libsodium.
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    return constant_time_equal(as_bytes(a), as_bytes(b));
}

}  // namespace base

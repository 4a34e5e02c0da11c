// Byte encodings (base64, base32, hex), SHA-256 and constant-time comparison.
//
// Convention: bytes come in as `ByteView` (std::span<const std::uint8_t>), decoded bytes come out as
// `Bytes` (std::vector<std::uint8_t>), encoded text comes out as std::string. Every function taking bytes
// also takes a std::string_view whose characters are read as raw bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The characters of a string as bytes (no copy).
ByteView as_bytes(std::string_view text) noexcept;
// Bytes as a string of the same bytes.
std::string to_string(ByteView bytes);

// Why a text did not decode. `message()` gives the readable form, e.g. "Invalid symbol 61, offset 3."
struct DecodeError {
    enum class Kind {
        InvalidSymbol,      // a character outside the alphabet (or padding where none may be)
        InvalidLastSymbol,  // the last symbol carries non-zero unused bits
        InvalidLength,      // a length no encoding produces
        InvalidPadding,     // padding missing, misplaced or of the wrong size
    };
    Kind kind;
    std::size_t offset = 0;    // position of the offending character (symbol kinds)
    std::uint8_t symbol = 0;   // the offending byte (symbol kinds)
    std::size_t length = 0;    // the input length (InvalidLength)

    std::string message() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// ---- base64 (RFC 4648) ----

enum class Base64Alphabet { Standard, UrlSafe };  // "+/" or "-_"
enum class Base64Padding { Padded, Unpadded };

std::string base64_encode(ByteView bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);

// Shorthands for the two forms used most.
std::string base64_standard_padded(ByteView bytes);   // "+/" with "="
std::string base64url_unpadded(ByteView bytes);       // "-_" without "="
std::string base64_standard_padded(std::string_view bytes);
std::string base64url_unpadded(std::string_view bytes);

// Unpadded URL-safe, strict: no "=", no "+" or "/", no white space, unused bits zero.
// Used for identity secrets, public keys and signatures.
std::expected<Bytes, DecodeError> base64url_decode_unpadded(std::string_view text);

// URL-safe alphabet first, then the standard alphabet; "=" padding optional but, when present, complete;
// unused bits must be zero; no white space. A text mixing both alphabets is refused.
// Used for setup codes. The error is that of the URL-safe attempt.
std::expected<Bytes, DecodeError> base64_decode_any(std::string_view text);

// One alphabet, padding optional but, when present, complete; unused bits zero; no white space.
std::expected<Bytes, DecodeError> base64_decode_optional_padding(std::string_view text,
                                                                 Base64Alphabet alphabet);

// Standard alphabet, padding required, strict: refuses missing padding, characters outside the alphabet
// (white space and line breaks included) and non-zero unused bits. The empty text decodes to no bytes.
// Used for uploads and stored keys.
std::expected<Bytes, DecodeError> base64_decode_standard_strict(std::string_view text);

// ---- base32 (RFC 4648 section 6, alphabet A-Z 2-7) ----

enum class Base32Padding { Padded, Unpadded };
std::string base32_encode(ByteView bytes, Base32Padding padding = Base32Padding::Padded);
std::string base32_encode(std::string_view bytes, Base32Padding padding = Base32Padding::Padded);
// Case-insensitive; "=" padding optional but, when present, complete; unused bits must be zero.
std::expected<Bytes, DecodeError> base32_decode(std::string_view text);

// ---- hex ----

// The value (0 to 15) of an ASCII hex digit of either case; -1 for anything else, end-of-input markers included.
int hex_digit_value(int c) noexcept;
std::string hex_encode(ByteView bytes);  // lower case
std::string hex_encode(std::string_view bytes);
// Case-insensitive; an odd length or a non-hex character is refused.
std::expected<Bytes, DecodeError> hex_decode(std::string_view text);

// ---- forms ----

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+", every other byte %XX
// (upper case).
std::string form_urlencode(std::string_view text);

// ---- hashing and comparison ----

using Sha256Digest = std::array<std::uint8_t, 32>;
Sha256Digest sha256(ByteView bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(ByteView bytes);  // 64 lower-case hex characters
std::string sha256_hex(std::string_view bytes);

// Time depends only on the length; inputs of different lengths are unequal.
bool constant_time_equal(ByteView a, ByteView b) noexcept;
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// Prepares libsodium once; every function here calls it. Safe from any thread.
void ensure_sodium();

}  // namespace base

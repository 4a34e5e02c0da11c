// The TLS trust rules and connect helpers that need no socket.
#include <algorithm>
#include <limits>

#include <base/encoding.hpp>
#include <base/text.hpp>

#include "gateway_client/tls.hpp"

namespace gateway_client {
namespace {

// Decodes one UTF-8 sequence at `pos` of valid UTF-8 text; returns the code point and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 1;
  char32_t cp = lead;
  // The lead byte gives the sequence length, and the mask keeps its payload bits. For E2 82 AC the
  // length is 3 and `cp` starts at 2; the loop below adds six bits per byte, giving 0x82 and then
  // 0x20AC.
  if (lead >= 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  }
  // Keeps the loop inside `text` if a sequence is cut off at the end.
  if (pos + length > text.size()) length = text.size() - pos;
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(pos + i) & 0x3F);
  pos += std::max<std::size_t>(length, 1);
  return cp;
}

}  // namespace

// Moves the captured certificate out and leaves an empty one, so a second call gets an empty value
// unless `verify_capture` has filled the cell again.
CapturedTlsCertificate CaptureCell::take() {
  std::lock_guard lock(mutex);
  return std::exchange(value, CapturedTlsCertificate{});
}

// No fingerprint is a success holding an empty optional; a blank or malformed one is an error, so
// a bad setting is never mistaken for "no pin".
std::expected<std::optional<session::Sha256Pin>, std::string> tls_trust(std::optional<std::string_view> fingerprint) {
  if (!fingerprint) return std::optional<session::Sha256Pin>{};
  const std::string_view digits = base::trim_white_space(*fingerprint);
  // This check must precede the loop below, which indexes 64 digits and relies on no digit value
  // being negative.
  if (digits.size() != 64 || !std::ranges::all_of(digits, [](char c) { return base::hex_digit_value(c) >= 0; })) {
    return std::unexpected(std::string(kFingerprintFormatError));
  }
  session::Sha256Pin pin{};
  for (std::size_t i = 0; i < pin.size(); ++i) {
    // Two digits make one byte, high half first: "a7" gives 10 * 16 + 7 = 167.
    pin[i] = static_cast<std::uint8_t>(base::hex_digit_value(digits[2 * i]) * 16 +
                                       base::hex_digit_value(digits[2 * i + 1]));
  }
  return std::optional<session::Sha256Pin>(pin);
}

// The digest covers all bytes of `end_entity`, not just its public key, so a reissued certificate
// needs a new pin even if the key stays the same.
std::expected<void, std::string> verify_pinned(const session::Sha256Pin& pin, std::span<const std::uint8_t> end_entity) {
  const base::Sha256Digest digest = base::sha256(base::ByteView(end_entity));
  if (!base::constant_time_equal(base::ByteView(digest), base::ByteView(pin))) {
    return std::unexpected(std::string(session::kPinMismatch));
  }
  return {};
}

std::expected<void, std::string> verify_capture(CaptureCell& cell, std::span<const std::uint8_t> end_entity,
                                                const std::vector<std::span<const std::uint8_t>>& intermediates,
                                                std::span<const std::uint8_t> ocsp_response) {
  // The total is checked before anything is copied, so an oversized chain returns an error and
  // leaves the cell as it was.
  std::size_t total = end_entity.size() + ocsp_response.size();
  for (const auto& der : intermediates) total += der.size();
  if (total > kCapturedEvidenceLimit) return std::unexpected(std::string(kChainExceedsLimit));
  CapturedTlsCertificate captured;
  // The end entity goes first, followed by the intermediates in the order given.
  captured.chain.emplace_back(end_entity.begin(), end_entity.end());
  for (const auto& der : intermediates) captured.chain.emplace_back(der.begin(), der.end());
  captured.ocsp_response.assign(ocsp_response.begin(), ocsp_response.end());
  // The copies are made before locking, so the mutex that `take` also uses is held only for the
  // move.
  std::lock_guard lock(cell.mutex);
  cell.value = std::move(captured);
  return {};
}

// Collapses each white space run to one space and drops it at the start and end: "  a \n b"
// becomes "a b". `limit` counts code points, not bytes, so a multi-byte character is never split.
std::optional<std::string> connect_detail_text(const nlohmann::json* value, std::size_t limit) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < text.size() && chars < limit) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (base::is_unicode_white_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      ++chars;
      pending_space = false;
      // The separator counts towards `limit` too, so the room must be checked again before the
      // character is added.
      if (chars >= limit) break;
    }
    out.append(text, start, pos - start);
    ++chars;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

ConnectErrorDetails ConnectErrorDetails::from_value(const nlohmann::json* details) {
  ConnectErrorDetails out;
  if (details == nullptr || !details->is_object()) return out;
  const auto member = [&](const char* key) -> const nlohmann::json* {
    const auto found = details->find(key);
    return found == details->end() ? nullptr : &*found;
  };
  const auto boolean = [&](const char* key) -> std::optional<bool> {
    const auto* value = member(key);
    // Strict on type: a string "true" or a number 1 counts as absent.
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
  };
  out.code = connect_detail_text(member("code"), 80);
  out.device_id = connect_detail_text(member("deviceId"), 128);
  out.remediation_hint = connect_detail_text(member("remediationHint"), 240);
  out.retryable = boolean("retryable");
  out.pause_reconnect = boolean("pauseReconnect");
  return out;
}

ConnectErrorDetails ConnectErrorDetails::from_value(const std::optional<nlohmann::json>& details) {
  return from_value(details ? &*details : nullptr);
}

// Doubles from one second: attempts 0 and 1 give 1 s, attempt 4 gives 8 s, and attempt 6 with a 30
// s cap gives 30 s instead of 32. The cap is cut to whole seconds, and a negative one counts as
// zero.
std::chrono::seconds reconnect_backoff(std::uint32_t attempt, std::chrono::nanoseconds cap) {
  const auto cap_seconds = std::chrono::duration_cast<std::chrono::seconds>(std::max(cap, std::chrono::nanoseconds(0)));
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  // A shift by 63 would turn negative in the signed cast, and one by 64 or more is undefined.
  if (exponent >= 63) return cap_seconds;
  const auto power = static_cast<std::int64_t>(std::uint64_t{1} << exponent);
  return std::min(std::chrono::seconds(power), cap_seconds);
}

}  // namespace gateway_client

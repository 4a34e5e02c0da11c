/*
 * Checks the rules that need no socket or runtime: fingerprint text becomes a 32-byte pin, a
 * certificate's SHA-256 is compared with it, a captured chain is bounded in size, connect error
 * details are normalised and reconnect delays are computed. The tests call the functions directly
 * with literal inputs and compare exact results, error texts included. They share only one
 * constant, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <base/encoding.hpp>

#include "gateway_client/tls.hpp"

namespace gateway_client {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The first 16 bytes are in lower case and the same 16 follow in upper case, so bytes 15 and 31
// are both 0xFF and one input covers both cases.
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

TEST(TlsTrust, ParsesSixtyFourHexDigits) {
  // An absent fingerprint is a success that holds no pin, which callers must tell apart from an
  // error.
  auto none = tls_trust(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Whitespace around the digits is dropped before they are counted.
  auto pin = tls_trust("  " + kHex + "\n");
  ASSERT_TRUE(pin && *pin);
  EXPECT_EQ((**pin)[0], 0x00);
  EXPECT_EQ((**pin)[1], 0x11);
  EXPECT_EQ((**pin)[15], 0xFF);
  EXPECT_EQ((**pin)[31], 0xFF);

  std::string lower = kHex;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string upper = kHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(**tls_trust(lower), **tls_trust(upper));

  // Gives "00:11:22..." with 31 separators; the colon form is refused, not stripped.
  std::string colons;
  for (std::size_t i = 0; i < kHex.size(); i += 2) colons += (i ? ":" : "") + kHex.substr(i, 2);
  // One digit short, one too many, separators, blank text, a prefix, and the right length with one
  // letter that is not hexadecimal.
  for (const std::string& bad : {kHex.substr(1), kHex + "0", colons, std::string("   "), std::string(""),
                                 "sha256:" + kHex, kHex.substr(0, 63) + "g"}) {
    auto result = tls_trust(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), "Gateway TLS fingerprint must be 64 hexadecimal characters.");
  }
}

TEST(PinnedVerifier, ComparesTheWholeDigest) {
  // The check hashes the bytes as they stand, so they need not form a complete certificate.
  const std::vector<std::uint8_t> der{0x30, 0x82, 0x01, 0x0a, 0x02};
  // SHA-256 of the five bytes above.
  auto digest = base::sha256(base::ByteView(der));
  session::Sha256Pin pin{};
  std::copy(digest.begin(), digest.end(), pin.begin());
  EXPECT_TRUE(verify_pinned(pin, der));
  // The two ends of the digest: a comparison that skipped the first byte or stopped before the
  // last would accept one of these pins.
  for (std::size_t byte : {std::size_t{0}, std::size_t{31}}) {
    auto other = pin;
    other[byte] ^= 0x01;
    auto refused = verify_pinned(other, der);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Gateway TLS certificate fingerprint mismatch");
  }
  auto changed = der;
  changed[4] = 0x03;
  EXPECT_FALSE(verify_pinned(pin, changed));
}

TEST(CaptureVerifier, KeepsAtMostTheLimitAndReplacesEarlierContent) {
  CaptureCell cell;
  const std::vector<std::uint8_t> leaf(40000, 1);
  const std::vector<std::uint8_t> intermediate(20000, 2);
  // The limit covers leaf, intermediates and OCSP response together: 40000 + 20000 + 5536 = 65536
  // still fits, one byte more does not.
  const std::vector<std::uint8_t> ocsp_exact(65536 - 60000, 3);
  const std::vector<std::uint8_t> ocsp_over(65537 - 60000, 3);
  std::vector<std::span<const std::uint8_t>> intermediates{intermediate};

  auto over = verify_capture(cell, leaf, intermediates, ocsp_over);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Gateway TLS certificate chain exceeds limit");
  // A refused capture leaves nothing behind in the cell.
  EXPECT_TRUE(cell.value.chain.empty());

  ASSERT_TRUE(verify_capture(cell, leaf, intermediates, ocsp_exact));
  // The second capture replaces the first: one certificate remains, not three, and the earlier
  // OCSP response is gone too.
  ASSERT_TRUE(verify_capture(cell, std::vector<std::uint8_t>{9}, {}, {}));
  auto captured = cell.take();
  ASSERT_EQ(captured.chain.size(), 1u);
  EXPECT_EQ(captured.chain[0], std::vector<std::uint8_t>{9});
  EXPECT_TRUE(captured.ocsp_response.empty());
  // The first take() emptied the cell.
  EXPECT_TRUE(cell.take().chain.empty());
}

TEST(ConnectErrorDetailsReading, NormalisesTextsAndTakesOnlyBooleans) {
  // Inner runs of whitespace shrink to one space and the ends are trimmed. The string "true" is
  // not a boolean, so that field stays unset.
  auto details = ConnectErrorDetails::from_value(
      json{{"code", "  PAIRING \n REQUIRED  now "}, {"retryable", true}, {"pauseReconnect", "true"}});
  EXPECT_EQ(details, (ConnectErrorDetails{"PAIRING REQUIRED now", std::nullopt, std::nullopt, true, std::nullopt}));

  // Each text has its own limit: 80, 128 and 240 characters. The number 1 does not count as true,
  // while an explicit false is kept and differs from an absent value.
  auto limited = ConnectErrorDetails::from_value(json{{"code", std::string(100, 'A')},
                                                      {"deviceId", std::string(130, 'd')},
                                                      {"remediationHint", std::string(250, 'h')},
                                                      {"retryable", 1},
                                                      {"pauseReconnect", false}});
  EXPECT_EQ(limited.code, std::string(80, 'A'));
  EXPECT_EQ(limited.device_id, std::string(128, 'd'));
  EXPECT_EQ(limited.remediation_hint, std::string(240, 'h'));
  EXPECT_EQ(limited.retryable, std::nullopt);
  EXPECT_EQ(limited.pause_reconnect, false);

  for (const auto& empty : {std::optional<json>{}, std::optional<json>{json(nullptr)}, std::optional<json>{json::array()},
                            std::optional<json>{json{{"code", " \t "}, {"deviceId", 5}}}}) {
    EXPECT_EQ(ConnectErrorDetails::from_value(empty), ConnectErrorDetails{});
  }
}

TEST(ConnectDetailText, CountsCharactersNotBytes) {
  // Four characters in nine bytes. A limit of 3 keeps both two-byte letters and the em space,
  // which becomes a plain space; counting bytes would cut the second letter in half. The cut comes
  // after trimming, so that space may end the result.
  const json text = "\xC3\xA9\xC3\xA9\xE2\x80\x83\xC3\xA9";  // "éé<em space>é"
  EXPECT_EQ(connect_detail_text(&text, 3), std::optional<std::string>("\xC3\xA9\xC3\xA9 "));
  EXPECT_EQ(connect_detail_text(&text, 4), std::optional<std::string>("\xC3\xA9\xC3\xA9 \xC3\xA9"));
  EXPECT_EQ(connect_detail_text(&text, 100), std::optional<std::string>("\xC3\xA9\xC3\xA9 \xC3\xA9"));
  const json number = 5;
  EXPECT_EQ(connect_detail_text(&number, 10), std::nullopt);
  EXPECT_EQ(connect_detail_text(nullptr, 10), std::nullopt);
}

TEST(ReconnectBackoff, DoublesUpToTheCapsWholeSeconds) {
  struct Case {
    std::uint32_t attempt;
    std::chrono::nanoseconds cap;
    std::chrono::seconds expected;
  };
  // Attempt n waits 2^(n-1) seconds up to the cap, and 0 counts as 1: attempt 5 gives 16 s,
  // attempt 6 would give 32 s and gets 30 s. A cap of 2500 ms is cut to 2 whole seconds. Attempts
  // from 64 upwards guard against a shift wider than the integer; attempt 20 under a huge cap
  // shows that the doubling itself goes on to 2^19.
  const std::vector<Case> table{
      {0, 30s, 1s},  {1, 30s, 1s},      {2, 30s, 2s},    {5, 30s, 16s},
      {6, 30s, 30s}, {7, 30s, 30s},     {64, 30s, 30s},  {65, 30s, 30s},
      {70, 30s, 30s}, {4'000'000'000u, 30s, 30s}, {3, 2500ms, 2s}, {1, 0s, 0s},
      {20, std::chrono::hours(1000000), std::chrono::seconds(std::int64_t{1} << 19)},
  };
  for (const auto& c : table) EXPECT_EQ(reconnect_backoff(c.attempt, c.cap), c.expected) << c.attempt;
}

}  // namespace
}  // namespace gateway_client

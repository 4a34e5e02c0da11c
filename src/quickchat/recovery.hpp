// Reading a completed Quick Chat reply back from the gateway's history: the rules that prove a page's transcript
// identity and order, and that find the exact user turn of a send and the finished reply after it. Anything these
// rules cannot prove ends the recovery with a fixed sentence; they never guess and never answer part of a reply.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/reply_records.hpp"

namespace quickchat {

inline constexpr std::size_t kHistoryPageLimit = 200;
inline constexpr std::size_t kHistoryByteLimit = 262144;
inline constexpr int kHistoryMaxPages = 2;

// Where one history record stands in its transcript; the texts view into the message.
struct RecoveryPosition {
  std::string_view id;
  std::string_view source;
  std::uint64_t seq = 0;
  std::uint64_t raw_seq = 0;
};

struct RecoveryPageBounds {
  std::string source;
  std::uint64_t total_messages = 0;
  // The page is the last one, or its "nextOffset" skips exactly the records already seen.
  bool exact_continuation = false;
};

std::expected<RecoveryPosition, std::string> recovery_position(const nlohmann::json& message);
std::expected<RecoveryPageBounds, std::string> recovery_page_bounds(const gateway_ws::ChatHistoryPage& page,
                                                                    std::optional<std::uint64_t> requested_offset);
// The reply messages, oldest first; nothing while the history seen holds no completed exchange.
std::expected<std::optional<std::vector<nlohmann::json>>, std::string> recovered_reply_messages(
    const std::vector<nlohmann::json>& history, std::string_view idempotency_key);
// Whether the present candidates name `expected`; a conflict among them is an error.
std::expected<bool, std::string> recovery_identity_matches(const nlohmann::json* first, const nlohmann::json* second,
                                                           const nlohmann::json* third, std::string_view expected);
std::expected<void, std::string> reject_incomplete_history_message(const nlohmann::json& message);
bool is_completed_history_reply(const nlohmann::json& message);

// The page-by-page part of one recovery, after each page has been checked against the send's generation,
// attempt, routing target and physical session: limits, bounds, continuity between pages and the search.
class RecoveryWindow {
 public:
  explicit RecoveryWindow(std::string idempotency_key) : key_(std::move(idempotency_key)) {}

  // The "offset" of the next request (none for the first page).
  [[nodiscard]] std::optional<std::uint64_t> next_offset() const { return offset_; }
  // The reply once found; nothing when the next page is to be fetched; the sentence that ends the recovery.
  std::expected<std::optional<std::vector<nlohmann::json>>, std::string> take_page(
      const gateway_ws::ChatHistoryPage& page);

 private:
  std::string key_;
  std::optional<std::uint64_t> offset_;
  std::vector<nlohmann::json> collected_;
  std::size_t bytes_ = 0;
  int pages_ = 0;
  std::optional<std::string> first_source_;
  std::uint64_t first_total_ = 0;
};

}  // namespace quickchat

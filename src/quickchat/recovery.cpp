/*
 * Recovers a finished assistant reply from the gateway's paged chat history, reading from the
 * newest page towards older ones. RecoveryWindow::take_page is the driver: it enforces the size
 * limits, has recovery_page_bounds check the page, puts its messages before those already
 * collected, and runs recovered_reply_messages over the whole collection. The outcome is the
 * reply, an error, or an empty optional that asks for the page at offset_. Pages must therefore be
 * handed over in that order, because the window's byte count, page count, source and total carry
 * over from one page to the next.
 */
#include "quickchat/recovery.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

namespace quickchat {
namespace {

using nlohmann::json;

constexpr std::string_view kNoStableIdentity = "Gateway history lacks stable transcript identity and order.";
// Used both when the history ends without the reply and when the page limit is reached first.
constexpr std::string_view kNotFound =
    "The exact user turn and completed reply were not found within the bounded history window.";
constexpr std::string_view kChangedDuringRecovery = "Gateway history changed during reply recovery.";
constexpr std::string_view kPaginationStuck = "Gateway history pagination did not advance.";

std::unexpected<std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// The pointer refers into the given object and is valid only while that object stays unchanged. A
// JSON null still yields a pointer here, unlike in present.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A present, non-null member; null counts as absent, as everywhere else in the gateway's records.
const json* present(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Looks inside the message's "__tarnwick" block; a missing block, a block that is not an object
// and a null value all read as absent.
const json* meta(const json& message, std::string_view key) {
  const json* block = member(message, "__tarnwick");
  return block == nullptr ? nullptr : present(*block, key);
}

// Only JSON integers that fit 64 unsigned bits: no sign, no fraction, no exponent.
std::optional<std::uint64_t> as_u64(const json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, but a value built in C++ from a signed
  // integer keeps the signed type, so it is accepted here when it is not negative.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

bool string_is(const json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool non_empty_string(const json* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Recognises the texts that stand in for left-out content: the first must match exactly, the
// second only by its beginning, since its ending varies.
bool is_marker(const json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return text == "[chat.history omitted: message too large]" || text.starts_with("[chat.history unavailable:");
}

bool has_role(const json& message, std::string_view role) { return string_is(member(message, "role"), role); }

// The messages' positions, or the sentence for the first that has none.
std::expected<std::vector<RecoveryPosition>, std::string> positions_of(const std::vector<json>& messages) {
  // Entry i belongs to message i; recovered_reply_messages relies on this to use one index for
  // both lists.
  std::vector<RecoveryPosition> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    auto position = recovery_position(message);
    if (!position) return std::unexpected(std::move(position.error()));
    out.push_back(*position);
  }
  return out;
}

}  // namespace

// A position needs a non-empty id, a source of 1 to 128 bytes, a seq of at least 1 and a rawSeq,
// which may be 0. If one of these is missing or mistyped the message cannot be ordered, and the
// caller gives up on the whole page.
std::expected<RecoveryPosition, std::string> recovery_position(const json& message) {
  const json* id = meta(message, "id");
  const json* transcript = meta(message, "transcriptPosition");
  const json* source = transcript == nullptr ? nullptr : present(*transcript, "source");
  const auto seq = as_u64(meta(message, "seq"));
  const auto raw_seq = as_u64(transcript == nullptr ? nullptr : present(*transcript, "rawSeq"));
  if (!non_empty_string(id) || source == nullptr || !source->is_string() || !seq || *seq < 1 || !raw_seq) {
    return fail(kNoStableIdentity);
  }
  const auto& source_text = source->get_ref<const std::string&>();
  if (source_text.empty() || source_text.size() > 128) return fail(kNoStableIdentity);
  return RecoveryPosition{id->get_ref<const std::string&>(), source_text, *seq, *raw_seq};
}

// Checks that a page is the one requested and agrees with itself, then reports its source, the
// total, and whether the next page starts exactly where this one ends. Offsets count back from the
// newest record, while seq counts up from the oldest.
std::expected<RecoveryPageBounds, std::string> recovery_page_bounds(const gateway_ws::ChatHistoryPage& page,
                                                                    std::optional<std::uint64_t> requested) {
  // A first request carries no offset, and the reply may then omit it or say 0. A later request
  // must get its own offset back; an omitted one is refused.
  const bool echo = page.offset ? (requested ? *page.offset == *requested : *page.offset == 0) : !requested;
  if (!echo) return fail("Gateway history returned a different page offset.");
  if (!page.total_messages || *page.total_messages == 0) {
    return fail("Gateway history lacks bounded pagination metadata.");
  }
  const std::uint64_t total = *page.total_messages;
  const std::uint64_t offset = requested.value_or(0);
  // Tested before the subtraction, which would wrap around on unsigned numbers.
  if (total < offset) return fail("Gateway history returned an invalid page offset.");
  // The highest seq the page may hold: with 100 messages and offset 40, records above 60 belong to
  // newer pages.
  const std::uint64_t window_end = total - offset;

  auto positions = positions_of(page.messages);
  if (!positions) return std::unexpected(std::move(positions.error()));
  if (positions->empty()) return fail("Gateway history contains no recoverable transcript records.");
  // After sorting, the front entry has the lowest seq, which the continuation check below needs.
  std::stable_sort(positions->begin(), positions->end(),
                   [](const RecoveryPosition& a, const RecoveryPosition& b) { return a.seq < b.seq; });
  const auto& first = positions->front();
  for (const auto& p : *positions) {
    if (p.source != first.source || p.seq > window_end) {
      return fail("Gateway history changed its transcript source or page window.");
    }
  }
  // Neighbours are either the same record, with seq, id and rawSeq all equal, or a later one with
  // both numbers higher and another id. Gaps are allowed: seq 5 to 6 with rawSeq 9 to 12 passes,
  // but the same step with rawSeq falling to 8 does not.
  for (std::size_t i = 1; i < positions->size(); ++i) {
    const auto& a = (*positions)[i - 1];
    const auto& b = (*positions)[i];
    const bool same_record = a.seq == b.seq && a.id == b.id && a.raw_seq == b.raw_seq;
    const bool later_record = a.seq < b.seq && a.raw_seq < b.raw_seq && a.id != b.id;
    if (!same_record && !later_record) return fail("Gateway history returned conflicting transcript order.");
  }

  RecoveryPageBounds bounds{std::string(first.source), total, false};
  if (!page.has_more) return fail(kPaginationStuck);
  // Without a next offset the page must also say that nothing follows. There is then no boundary
  // at which a record could be split.
  if (!page.next_offset) {
    if (*page.has_more) return fail(kPaginationStuck);
    bounds.exact_continuation = true;
    return bounds;
  }
  const std::uint64_t next = *page.next_offset;
  // The next offset must move forward and stay below the total, or paging would repeat itself or
  // run past the oldest record.
  if (!*page.has_more || !(offset < next && next < total)) return fail(kPaginationStuck);
  const std::uint64_t lowest = first.seq;
  // With a total of 100 and a lowest seq of 61, a next offset of 40 makes the next page end at 60,
  // an exact join. An offset of 39 makes it end at 61, so that record may be spread over both
  // pages; it is accepted here but not marked exact.
  if (next == total - lowest + 1) {
    bounds.exact_continuation = true;
  } else if (next != total - lowest) {
    return fail("Gateway history returned an inconsistent continuation offset.");
  }
  return bounds;
}

// Gives three answers. For "r1", the values "r1", null, "r1" give true, "r2" and "r3" give false,
// and "r1" with "r2" is an error, because the message names two identities at once. A non-string
// value counts as a disagreement.
std::expected<bool, std::string> recovery_identity_matches(const json* first, const json* second, const json* third,
                                                           std::string_view expected) {
  std::vector<const json*> candidates;
  for (const json* c : {first, second, third}) {
    if (c != nullptr && !c->is_null()) candidates.push_back(c);
  }
  const bool named = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const json* c) { return string_is(c, expected); });
  if (!named) return false;
  const bool all = std::all_of(candidates.begin(), candidates.end(),
                               [&](const json* c) { return string_is(c, expected); });
  if (!all) return fail("Gateway history returned conflicting reply identities.");
  return true;
}

// Looks for every sign of shortened content this code knows: the truncated flag, or a marker text
// in content, in text or in one of the content blocks.
std::expected<void, std::string> reject_incomplete_history_message(const json& message) {
  const json* truncated = meta(message, "truncated");
  bool cut = truncated != nullptr && truncated->is_boolean() && truncated->get<bool>();
  const json* content = member(message, "content");
  cut = cut || is_marker(content) || is_marker(member(message, "text"));
  if (content != nullptr && content->is_array()) {
    for (const auto& block : *content) cut = cut || is_marker(member(block, "text"));
  }
  if (cut) return fail("The completed reply was truncated in Gateway history.");
  return {};
}

// Judges whether a message ends a reply. A missing or different stop reason, a delivery copy, a
// stream fallback or abort entry, and a tool call all mean that it does not.
bool is_completed_history_reply(const json& message) {
  const json* stop = member(message, "stopReason");
  if (!string_is(stop, "stop") && !string_is(stop, "length")) return false;
  if (string_is(member(message, "provider"), "tarnwick") && string_is(member(message, "model"), "delivery-mirror")) {
    return false;
  }
  if (const json* mirror = member(message, "tarnwickDeliveryMirror")) {
    const json* kind = member(*mirror, "kind");
    for (const char* k : {"channel-final", "channel-final-suppressed", "message-tool-source-reply",
                          "cron-direct-delivery-context"}) {
      if (string_is(kind, k)) return false;
    }
  }
  // The mere presence of either key counts, even with a null value, since member does not filter
  // nulls.
  if (member(message, "tarnwickStreamFallback") != nullptr || member(message, "tarnwickAbort") != nullptr) {
    return false;
  }
  if (const json* content = member(message, "content"); content != nullptr && content->is_array()) {
    for (const auto& block : *content) {
      const json* type = member(block, "type");
      if (string_is(type, "toolUse") || string_is(type, "functionCall") || string_is(type, "toolCall")) return false;
    }
  }
  return true;
}

// Makes two passes in rawSeq order: the first finds the user turn, the second gathers the
// assistant messages after it. An empty optional means the reply is not complete in this history
// yet, so older pages may still supply it; an error means the records contradict each other or
// cannot be used.
std::expected<std::optional<std::vector<json>>, std::string> recovered_reply_messages(const std::vector<json>& history,
                                                                                      std::string_view key) {
  auto positions = positions_of(history);
  if (!positions) return std::unexpected(std::move(positions.error()));
  // Sorts indexes instead of messages so that history and positions stay aligned. The stable sort
  // keeps messages with equal rawSeq in the order they arrived.
  std::vector<std::size_t> order(history.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return (*positions)[a].raw_seq < (*positions)[b].raw_seq;
  });

  // The user turn carries the reply's key with a suffix: key "k1" is looked up as "k1:user".
  const std::string user_key = std::string(key) + ":user";
  std::optional<std::size_t> anchor;
  for (std::size_t index : order) {
    const json& message = history[index];
    if (!has_role(message, "user")) continue;
    auto named = recovery_identity_matches(present(message, "idempotencyKey"), meta(message, "idempotencyKey"),
                                           nullptr, user_key);
    if (!named) return std::unexpected(std::move(named.error()));
    if (!*named) continue;
    if (auto whole = reject_incomplete_history_message(message); !whole) return std::unexpected(whole.error());
    // The same turn may appear more than once, but only as an identical copy; otherwise it would
    // be unclear which turn the reply belongs to.
    if (anchor) {
      const auto& was = (*positions)[*anchor];
      const auto& now = (*positions)[index];
      if (was.id != now.id || was.raw_seq != now.raw_seq || history[*anchor] != message) {
        return fail("Gateway history returned conflicting user turn anchors.");
      }
    }
    anchor = index;
  }

  std::vector<json> kept;
  std::vector<std::pair<std::pair<std::string, std::optional<std::string>>, std::size_t>> seen;
  for (std::size_t index : order) {
    const json& message = history[index];
    if (!has_role(message, "assistant")) continue;
    auto named = recovery_identity_matches(meta(message, "runId"), meta(message, "idempotencyKey"),
                                           present(message, "idempotencyKey"), key);
    if (!named) return std::unexpected(std::move(named.error()));
    if (!*named) continue;
    if (auto whole = reject_incomplete_history_message(message); !whole) return std::unexpected(whole.error());
    // Without the user turn the message cannot be placed yet. It has still been through the
    // identity and truncation checks, so those errors appear before the turn itself is found.
    if (!anchor) continue;
    const auto& at = (*positions)[index];
    const auto& user = (*positions)[*anchor];
    if (at.source != user.source) return fail(kChangedDuringRecovery);
    // A message at or before the user turn cannot answer it, even if it carries the key.
    if (at.raw_seq <= user.raw_seq) continue;
    if (string_is(member(message, "stopReason"), "error")) return fail("Gateway history contains a failed reply.");

    std::optional<std::string> item;
    if (const json* fallback = member(message, "tarnwickStreamFallback")) {
      if (const json* id = member(*fallback, "itemId"); id != nullptr && id->is_string()) item = id->get<std::string>();
    }
    // A record is known by its id and, for a stream fallback, its item: id "m1" may appear with
    // items "a" and "b", but a second "m1" with "a" must equal the first and is then skipped.
    std::pair<std::string, std::optional<std::string>> record_key{std::string(at.id), std::move(item)};
    auto earlier = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == record_key; });
    if (earlier != seen.end()) {
      if (history[earlier->second] != message) return fail("Gateway history returned conflicting reply records.");
      continue;
    }
    seen.emplace_back(std::move(record_key), index);

    // A message with nothing to show is left out of the result, so it does not decide whether the
    // reply is complete. For block content the type is enough; the block's text is not examined.
    const json* content = member(message, "content");
    bool shown = non_empty_string(content) || non_empty_string(member(message, "text"));
    if (!shown && content != nullptr && content->is_array()) {
      shown = std::any_of(content->begin(), content->end(), [](const json& block) {
        const json* type = member(block, "type");
        return string_is(type, "text") || string_is(type, "canvas");
      });
    }
    if (shown) kept.push_back(message);
  }
  // Only the last kept message has to be final; earlier ones may hold tool calls made on the way
  // to the answer.
  if (kept.empty() || !is_completed_history_reply(kept.back())) return std::optional<std::vector<json>>{};
  return std::optional<std::vector<json>>{std::move(kept)};
}

std::expected<std::optional<std::vector<json>>, std::string> RecoveryWindow::take_page(
    const gateway_ws::ChatHistoryPage& page) {
  std::string serialised;
  // dump throws when a string is not valid UTF-8; the exception becomes an ordinary error here.
  try {
    serialised = json(page.messages).dump();
  } catch (const json::exception&) {
    return fail("Gateway history could not be read.");
  }
  // The sum runs over all pages, so the byte limit applies to the whole recovery, while the
  // message limit applies to each page.
  bytes_ += serialised.size();
  if (page.messages.size() > kHistoryPageLimit || bytes_ > kHistoryByteLimit) {
    return fail("Gateway history exceeded the Quick Chat recovery limit.");
  }
  auto bounds = recovery_page_bounds(page, offset_);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  // The first page fixes the source and the total. If a message were added between requests, every
  // offset would shift: offset 40 ends at seq 60 of 100, but at 61 of 101.
  if (pages_ == 0) {
    first_source_ = bounds->source;
    first_total_ = bounds->total_messages;
  } else if (bounds->source != *first_source_ || bounds->total_messages != first_total_) {
    return fail(kChangedDuringRecovery);
  }
  ++pages_;
  // Each new page is older than those before it, so it goes in front.
  collected_.insert(collected_.begin(), page.messages.begin(), page.messages.end());

  // The whole collection is searched again because the user turn may lie on an older page than its
  // reply.
  auto found = recovered_reply_messages(collected_, key_);
  if (!found) return std::unexpected(std::move(found.error()));
  // A complete reply is returned before the checks below, so an inexact boundary or the page limit
  // matters only if more history is needed.
  if (*found) return found;
  if (!page.has_more || !*page.has_more) return fail(kNotFound);
  if (!bounds->exact_continuation) return fail("Gateway history split a reply record at the page boundary.");
  if (pages_ >= kHistoryMaxPages) return fail(kNotFound);
  // The offset is present here: has_more is true, and recovery_page_bounds refuses such a page
  // without one.
  offset_ = page.next_offset;
  return std::optional<std::vector<json>>{};
}

}  // namespace quickchat

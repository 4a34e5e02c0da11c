// What the gateway answers to the desktop's requests, read into typed records, and the chat logic that Quick Chat
// and the desktop panel share: where a message is routed, how a chat.send acknowledgement is judged, and what a
// Quick Chat send gives back to its page.
//
// Every record reads from a JSON object or from the positional array of its field values in declared order.
// Object keys match exactly; other keys are skipped; an optional key holding null counts as absent. The errors are
// the JSON reader's ("missing field `runId`", "invalid type: string \"x\", expected struct GatewayAgentIdentity",
// "invalid length 6, expected struct ChatHistoryPage with 7 elements").
//
// A key given twice in one object is judged where a record is read: the payload holds the last of the repeated
// members, and the keys the gateway's text repeated come beside it (noted by the session's frame reader).
// `read_payload` refuses a repeat of a record's own keys, at the top or in a nested record ("duplicate field
// `status`"); the values a record carries ("messages", "error", the surface map) and a payload taken as it is keep
// their last member.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <base/json_record.hpp>
#include <nlohmann/json.hpp>

namespace gateway_ws {

struct GatewayAgentIdentity {
  std::optional<std::string> name;
  std::optional<std::string> emoji;
  std::optional<std::string> avatar_url;  // "avatarUrl"

  friend bool operator==(const GatewayAgentIdentity&, const GatewayAgentIdentity&) = default;
};

struct GatewayAgentSummary {
  std::string id;
  std::optional<std::string> kind;
  std::optional<std::string> name;
  std::optional<GatewayAgentIdentity> identity;

  friend bool operator==(const GatewayAgentSummary&, const GatewayAgentSummary&) = default;
};

// Reply of "agents.list".
struct AgentsListResult {
  std::string default_id;  // "defaultId"
  std::string main_key;    // "mainKey"
  std::string scope;
  std::vector<GatewayAgentSummary> agents;

  friend bool operator==(const AgentsListResult&, const AgentsListResult&) = default;
};

// Reply of "chat.send".
struct ChatSendAck {
  std::string run_id;  // "runId"
  std::string status;
  std::optional<nlohmann::json> error;  // any JSON value but null
  std::optional<std::string> message;

  friend bool operator==(const ChatSendAck&, const ChatSendAck&) = default;
};

// Reply of "chat.history".
struct ChatHistoryPage {
  std::string session_key;  // "sessionKey"
  std::string session_id;   // "sessionId"
  std::vector<nlohmann::json> messages;
  std::optional<bool> has_more;                  // "hasMore"
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> next_offset;      // "nextOffset"
  std::optional<std::uint64_t> total_messages;   // "totalMessages"

  friend bool operator==(const ChatHistoryPage&, const ChatHistoryPage&) = default;
};

// Reply of "plugin.surface.refresh".
struct PluginSurfaceRefreshResponse {
  std::optional<std::map<std::string, std::string>> plugin_surface_urls;  // "pluginSurfaceUrls"

  friend bool operator==(const PluginSurfaceRefreshResponse&, const PluginSurfaceRefreshResponse&) = default;
};

// Reply of "gateway.suspend.prepare".
struct SuspendPrepareResponse {
  std::optional<std::string> status;
  std::optional<std::string> suspension_id;  // "suspensionId"

  friend bool operator==(const SuspendPrepareResponse&, const SuspendPrepareResponse&) = default;
};

// Reply of "gateway.suspend.resume".
struct SuspendResumeResponse {
  bool resumed = false;

  friend bool operator==(const SuspendResumeResponse&, const SuspendResumeResponse&) = default;
};

// Where a chat message goes. Outside the global scope the agent is named inside the session key and no agent id
// travels beside it.
struct ChatRoutingTarget {
  std::string session_key;
  std::optional<std::string> agent_id;

  friend bool operator==(const ChatRoutingTarget&, const ChatRoutingTarget&) = default;
};

// The outcome of one Quick Chat send, as its page receives it.
struct ChatSendResult {
  ChatRoutingTarget target;
  std::string run_id;
  std::string status;
  std::optional<std::vector<nlohmann::json>> recovered_messages;
  std::uint64_t gateway_generation = 0;

  // Keys sessionKey, agentId (null when absent), runId, status, gatewayGeneration, then recoveredMessages only when
  // there are recovered messages.
  [[nodiscard]] nlohmann::ordered_json body() const;

  friend bool operator==(const ChatSendResult&, const ChatSendResult&) = default;
};

// The session key and agent id for a message to `agent_id`, given the scope and main key of the agent list.
ChatRoutingTarget routing_target(std::string_view scope, std::string_view agent_id, std::string_view main_key);

// Success for an accepted run ("ok", "started", "in_flight" in any case and spacing), else the sentence to show.
std::expected<void, std::string> classify_chat_ack(const ChatSendAck& ack);

// ---- readers ----------------------------------------------------------------------------------------------------

// Reads a reply payload as T: one of the records above, or nlohmann::json for a payload taken as it is.
template <class T>
std::expected<T, std::string> read_reply(const nlohmann::json& payload);

template <>
inline std::expected<nlohmann::json, std::string> read_reply<nlohmann::json>(const nlohmann::json& payload) {
  return payload;
}
template <>
std::expected<GatewayAgentIdentity, std::string> read_reply<GatewayAgentIdentity>(const nlohmann::json& payload);
template <>
std::expected<GatewayAgentSummary, std::string> read_reply<GatewayAgentSummary>(const nlohmann::json& payload);
template <>
std::expected<AgentsListResult, std::string> read_reply<AgentsListResult>(const nlohmann::json& payload);
template <>
std::expected<ChatSendAck, std::string> read_reply<ChatSendAck>(const nlohmann::json& payload);
template <>
std::expected<ChatHistoryPage, std::string> read_reply<ChatHistoryPage>(const nlohmann::json& payload);
template <>
std::expected<PluginSurfaceRefreshResponse, std::string> read_reply<PluginSurfaceRefreshResponse>(
    const nlohmann::json& payload);
template <>
std::expected<SuspendPrepareResponse, std::string> read_reply<SuspendPrepareResponse>(const nlohmann::json& payload);
template <>
std::expected<SuspendResumeResponse, std::string> read_reply<SuspendResumeResponse>(const nlohmann::json& payload);

// A payload taken as it is, with the keys its text repeated, for a caller that reads a record out of it later.
struct RawReply {
  nlohmann::json value;
  std::vector<base::json::RepeatedKey> repeats;
};

// The keys of a reply record and of the records nested in it.
template <class T>
const base::json::RecordKeys& reply_keys();
template <>
const base::json::RecordKeys& reply_keys<GatewayAgentIdentity>();
template <>
const base::json::RecordKeys& reply_keys<GatewayAgentSummary>();
template <>
const base::json::RecordKeys& reply_keys<AgentsListResult>();
template <>
const base::json::RecordKeys& reply_keys<ChatSendAck>();
template <>
const base::json::RecordKeys& reply_keys<ChatHistoryPage>();
template <>
const base::json::RecordKeys& reply_keys<PluginSurfaceRefreshResponse>();
template <>
const base::json::RecordKeys& reply_keys<SuspendPrepareResponse>();
template <>
const base::json::RecordKeys& reply_keys<SuspendResumeResponse>();

// Reads a payload as T given the keys its text repeated: a record refuses a repeat of one of its own keys with the
// strict reader's message before anything else; nlohmann::json and RawReply take the payload as it is.
template <class T>
std::expected<T, std::string> read_payload(const nlohmann::json& payload,
                                           std::span<const base::json::RepeatedKey> repeats) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return payload;
  } else if constexpr (std::is_same_v<T, RawReply>) {
    return RawReply{payload, {repeats.begin(), repeats.end()}};
  } else {
    if (auto repeated = base::json::repeated_record_key(repeats, reply_keys<T>())) {
      return std::unexpected(std::move(repeated->message));
    }
    return read_reply<T>(payload);
  }
}

// Collects a record's fields and judges them as the gateway's own reader does: a value of the wrong type is
// reported before a required key that is missing, wherever each stands in the record. Used by the readers above and
// by the hello check.
class RecordFields {
 public:
  explicit RecordFields(const base::json::RecordReader& reader) : reader_(reader) {}

  template <class T>
  void required(std::string_view key, T& out) {
    required_with(key, out, [](const nlohmann::json& v) { return plain<T>(v); });
  }
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    optional_with(key, out, [](const nlohmann::json& v) { return plain<T>(v); });
  }

  // `read`: const nlohmann::json& -> std::expected<T, std::string>.
  template <class T, class Read>
  void required_with(std::string_view key, T& out, Read read) {
    if (wrong_) return;
    const nlohmann::json* value = reader_.find(key);
    if (value == nullptr) {
      if (!missing_) missing_ = reader_.absent_error(key).message;
      return;
    }
    take(read(*value), out);
  }
  template <class T, class Read>
  void optional_with(std::string_view key, std::optional<T>& out, Read read) {
    if (wrong_) return;
    const nlohmann::json* value = reader_.find(key);
    if (value == nullptr || value->is_null()) return;
    std::expected<T, std::string> got = read(*value);
    if (!got) {
      wrong_ = std::move(got.error());
      return;
    }
    out = std::move(*got);
  }

  // The first fault found, or success once every field was read.
  [[nodiscard]] std::expected<void, std::string> finish() const {
    if (wrong_) return std::unexpected(*wrong_);
    if (missing_) return std::unexpected(*missing_);
    return {};
  }

 private:
  template <class T>
  static std::expected<T, std::string> plain(const nlohmann::json& value) {
    auto got = base::json::read_as<T>(value);
    if (!got) return std::unexpected(std::move(got.error().message));
    return std::move(*got);
  }
  template <class T>
  void take(std::expected<T, std::string> got, T& out) {
    if (!got) {
      wrong_ = std::move(got.error());
      return;
    }
    out = std::move(*got);
  }

  const base::json::RecordReader& reader_;
  std::optional<std::string> wrong_;
  std::optional<std::string> missing_;
};

// Opens `value` as the record `shape` describes, lets `fill` (RecordFields&, T&) read the fields into a fresh T, and
// gives T or the first fault.
template <class T, class Fill>
std::expected<T, std::string> read_record(const nlohmann::json& value, const base::json::RecordShape& shape,
                                          Fill fill) {
  auto reader = base::json::RecordReader::open(value, shape);
  if (!reader) return std::unexpected(std::move(reader.error().message));
  RecordFields fields(*reader);
  T record{};
  fill(fields, record);
  if (auto done = fields.finish(); !done) return std::unexpected(std::move(done.error()));
  return record;
}

}  // namespace gateway_ws

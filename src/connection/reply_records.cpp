#include "connection/reply_records.hpp"

#include <array>
#include <utility>

#include <base/text.hpp>
#include <fmt/format.h>

namespace gateway_ws {
namespace {

namespace bj = base::json;
using nlohmann::json;

constexpr std::array<std::string_view, 3> kIdentityFields{"name", "emoji", "avatarUrl"};
constexpr bj::RecordShape kIdentityShape{"struct GatewayAgentIdentity", kIdentityFields};

constexpr std::array<std::string_view, 4> kSummaryFields{"id", "kind", "name", "identity"};
constexpr bj::RecordShape kSummaryShape{"struct GatewayAgentSummary", kSummaryFields};

constexpr std::array<std::string_view, 4> kAgentsListFields{"defaultId", "mainKey", "scope", "agents"};
constexpr bj::RecordShape kAgentsListShape{"struct AgentsListResult", kAgentsListFields};

constexpr std::array<std::string_view, 4> kChatSendAckFields{"runId", "status", "error", "message"};
constexpr bj::RecordShape kChatSendAckShape{"struct ChatSendAck", kChatSendAckFields};

constexpr std::array<std::string_view, 7> kHistoryFields{"sessionKey", "sessionId",  "messages",     "hasMore",
                                                         "offset",     "nextOffset", "totalMessages"};
constexpr bj::RecordShape kHistoryShape{"struct ChatHistoryPage", kHistoryFields};

constexpr std::array<std::string_view, 1> kSurfaceRefreshFields{"pluginSurfaceUrls"};
constexpr bj::RecordShape kSurfaceRefreshShape{"struct PluginSurfaceRefreshResponse", kSurfaceRefreshFields};

constexpr std::array<std::string_view, 2> kSuspendPrepareFields{"status", "suspensionId"};
constexpr bj::RecordShape kSuspendPrepareShape{"struct SuspendPrepareResponse", kSuspendPrepareFields};

constexpr std::array<std::string_view, 1> kSuspendResumeFields{"resumed"};
constexpr bj::RecordShape kSuspendResumeShape{"struct SuspendResumeResponse", kSuspendResumeFields};

constexpr bj::RecordKeys kIdentityKeys{kIdentityFields};
constexpr bj::NestedRecordKeys kSummaryNested[] = {{"identity", &kIdentityKeys}};
constexpr bj::RecordKeys kSummaryKeys{kSummaryFields, kSummaryNested};
constexpr bj::NestedRecordKeys kAgentsListNested[] = {{"agents", &kSummaryKeys, true}};
constexpr bj::RecordKeys kAgentsListKeys{kAgentsListFields, kAgentsListNested};
constexpr bj::RecordKeys kChatSendAckKeys{kChatSendAckFields};
constexpr bj::RecordKeys kHistoryKeys{kHistoryFields};
constexpr bj::RecordKeys kSurfaceRefreshKeys{kSurfaceRefreshFields};
constexpr bj::RecordKeys kSuspendPrepareKeys{kSuspendPrepareFields};
constexpr bj::RecordKeys kSuspendResumeKeys{kSuspendResumeFields};

std::expected<std::vector<GatewayAgentSummary>, std::string> read_agents(const json& value) {
  auto agents = bj::read_sequence(value, [](const json& element) -> std::expected<GatewayAgentSummary, bj::JsonError> {
    auto agent = read_reply<GatewayAgentSummary>(element);
    if (!agent) return std::unexpected(bj::JsonError{std::move(agent.error())});
    return std::move(*agent);
  });
  if (!agents) return std::unexpected(std::move(agents.error().message));
  return std::move(*agents);
}

}  // namespace

template <>
const bj::RecordKeys& reply_keys<GatewayAgentIdentity>() {
  return kIdentityKeys;
}
template <>
const bj::RecordKeys& reply_keys<GatewayAgentSummary>() {
  return kSummaryKeys;
}
template <>
const bj::RecordKeys& reply_keys<AgentsListResult>() {
  return kAgentsListKeys;
}
template <>
const bj::RecordKeys& reply_keys<ChatSendAck>() {
  return kChatSendAckKeys;
}
template <>
const bj::RecordKeys& reply_keys<ChatHistoryPage>() {
  return kHistoryKeys;
}
template <>
const bj::RecordKeys& reply_keys<PluginSurfaceRefreshResponse>() {
  return kSurfaceRefreshKeys;
}
template <>
const bj::RecordKeys& reply_keys<SuspendPrepareResponse>() {
  return kSuspendPrepareKeys;
}
template <>
const bj::RecordKeys& reply_keys<SuspendResumeResponse>() {
  return kSuspendResumeKeys;
}

template <>
std::expected<GatewayAgentIdentity, std::string> read_reply<GatewayAgentIdentity>(const json& payload) {
  return read_record<GatewayAgentIdentity>(payload, kIdentityShape, [](RecordFields& f, GatewayAgentIdentity& r) {
    f.optional("name", r.name);
    f.optional("emoji", r.emoji);
    f.optional("avatarUrl", r.avatar_url);
  });
}

template <>
std::expected<GatewayAgentSummary, std::string> read_reply<GatewayAgentSummary>(const json& payload) {
  return read_record<GatewayAgentSummary>(payload, kSummaryShape, [](RecordFields& f, GatewayAgentSummary& r) {
    f.required("id", r.id);
    f.optional("kind", r.kind);
    f.optional("name", r.name);
    f.optional_with("identity", r.identity, read_reply<GatewayAgentIdentity>);
  });
}

template <>
std::expected<AgentsListResult, std::string> read_reply<AgentsListResult>(const json& payload) {
  return read_record<AgentsListResult>(payload, kAgentsListShape, [](RecordFields& f, AgentsListResult& r) {
    f.required("defaultId", r.default_id);
    f.required("mainKey", r.main_key);
    f.required("scope", r.scope);
    f.required_with("agents", r.agents, read_agents);
  });
}

template <>
std::expected<ChatSendAck, std::string> read_reply<ChatSendAck>(const json& payload) {
  return read_record<ChatSendAck>(payload, kChatSendAckShape, [](RecordFields& f, ChatSendAck& r) {
    f.required("runId", r.run_id);
    f.required("status", r.status);
    f.optional("error", r.error);
    f.optional("message", r.message);
  });
}

template <>
std::expected<ChatHistoryPage, std::string> read_reply<ChatHistoryPage>(const json& payload) {
  return read_record<ChatHistoryPage>(payload, kHistoryShape, [](RecordFields& f, ChatHistoryPage& r) {
    f.required("sessionKey", r.session_key);
    f.required("sessionId", r.session_id);
    f.required("messages", r.messages);
    f.optional("hasMore", r.has_more);
    f.optional("offset", r.offset);
    f.optional("nextOffset", r.next_offset);
    f.optional("totalMessages", r.total_messages);
  });
}

template <>
std::expected<PluginSurfaceRefreshResponse, std::string> read_reply<PluginSurfaceRefreshResponse>(
    const json& payload) {
  return read_record<PluginSurfaceRefreshResponse>(payload, kSurfaceRefreshShape,
                                                   [](RecordFields& f, PluginSurfaceRefreshResponse& r) {
                                                     f.optional("pluginSurfaceUrls", r.plugin_surface_urls);
                                                   });
}

template <>
std::expected<SuspendPrepareResponse, std::string> read_reply<SuspendPrepareResponse>(const json& payload) {
  return read_record<SuspendPrepareResponse>(payload, kSuspendPrepareShape,
                                             [](RecordFields& f, SuspendPrepareResponse& r) {
                                               f.optional("status", r.status);
                                               f.optional("suspensionId", r.suspension_id);
                                             });
}

template <>
std::expected<SuspendResumeResponse, std::string> read_reply<SuspendResumeResponse>(const json& payload) {
  return read_record<SuspendResumeResponse>(payload, kSuspendResumeShape,
                                            [](RecordFields& f, SuspendResumeResponse& r) {
                                              f.required("resumed", r.resumed);
                                            });
}

ChatRoutingTarget routing_target(std::string_view scope, std::string_view agent_id, std::string_view main_key) {
  if (base::equals_ignore_ascii_case(base::trim_white_space(scope), "global")) {
    return {"global", std::string(agent_id)};
  }
  return {fmt::format("agent:{}:{}", agent_id, main_key), std::nullopt};
}

std::expected<void, std::string> classify_chat_ack(const ChatSendAck& ack) {
  const std::string status = base::ascii_lowercase(base::trim_white_space(ack.status));
  if (status == "ok" || status == "started" || status == "in_flight") return {};
  if (status == "error" || status == "timeout") {
    if (ack.message) return std::unexpected(*ack.message);
    if (ack.error) {
      if (ack.error->is_string()) return std::unexpected(ack.error->get<std::string>());
      if (ack.error->is_object()) {
        const auto inner = ack.error->find("message");
        if (inner != ack.error->end() && inner->is_string()) return std::unexpected(inner->get<std::string>());
      }
    }
    return std::unexpected(fmt::format("Gateway chat.send {}.", ack.status));
  }
  // Quoted in the debug form so that a status carrying quotes or control characters cannot pass for the sentence.
  return std::unexpected(fmt::format("Gateway returned unexpected chat.send status {}.", base::debug_quoted(status)));
}

nlohmann::ordered_json ChatSendResult::body() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sessionKey"] = target.session_key;
  out["agentId"] = target.agent_id ? nlohmann::ordered_json(*target.agent_id) : nullptr;
  out["runId"] = run_id;
  out["status"] = status;
  out["gatewayGeneration"] = gateway_generation;
  if (recovered_messages) {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const json& message : *recovered_messages) messages.push_back(nlohmann::ordered_json(message));
    out["recoveredMessages"] = std::move(messages);
  }
  return out;
}

}  // namespace gateway_ws

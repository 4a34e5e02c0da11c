/*
 * Checks how gateway reply payloads are read into typed records, and then what is built on such
 * records: the chat routing target, the verdict on a chat ack and the body of a send result.
 * Payloads enter by two paths. Json built in memory goes through read_reply, while raw text is
 * parsed as a gateway frame and goes through read_payload together with its repeated keys, because
 * a json object in memory holds one value per key and cannot show a repeat. Both paths reduce a
 * read to a string, so tables can compare errors and successes alike. The tests share no state.
 */
#include "connection/reply_records.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <base/json_record.hpp>
#include <gateway_client/frames.hpp>
#include <gtest/gtest.h>

namespace gateway_ws {
namespace {

using nlohmann::json;

// Turns a read into a comparable string: the reader's error, or the marker "<read>" when the
// payload was accepted. A case that should fail but is accepted then shows up as a plain text
// mismatch, and error() is only called on a failed result.
template <class T>
std::string error_of(const json& payload) {
  const auto result = read_reply<T>(payload);
  if (result) return "<read>";
  return result.error();
}

// A record can arrive as an object keyed by field name or as an array in field order, and the two
// forms may be nested in each other. All four agents here go through one read to show that the
// form is chosen per record.
TEST(ReplyRecordsTest, AgentsListReadsObjectsAndArrays) {
  // The last agent is positional: id, kind, name, identity. Its identity is positional too, so
  // [null, "🙂", null] gives an emoji with no name and no avatar URL. The keys "extra" and "theme"
  // belong to no field and must be ignored, even though their values are not strings.
  const json payload = {
      {"defaultId", "main"},
      {"mainKey", "main"},
      {"scope", "per-agent"},
      {"extra", true},
      {"agents",
       {{{"id", "main"}, {"kind", "assistant"}, {"name", "Main"},
         {"identity", {{"name", "M"}, {"emoji", "🦊"}, {"avatarUrl", "http://127.0.0.1/a.png"}, {"theme", 1}}}},
        {{"id", "bare"}},
        {{"id", "nulls"}, {"kind", nullptr}, {"identity", nullptr}},
        json::array({"positional", nullptr, "Pos", json::array({nullptr, "🙂", nullptr})})}}};
  const auto result = read_reply<AgentsListResult>(payload);
  ASSERT_TRUE(result.has_value()) << result.error();
  // A missing key ("bare") and an explicit null ("nulls") must give the same empty optional. An
  // identity that is null is absent altogether, not an identity with three empty members.
  const AgentsListResult expected{
      "main",
      "main",
      "per-agent",
      {{"main", "assistant", "Main", GatewayAgentIdentity{"M", "🦊", "http://127.0.0.1/a.png"}},
       {"bare", std::nullopt, std::nullopt, std::nullopt},
       {"nulls", std::nullopt, std::nullopt, std::nullopt},
       {"positional", std::nullopt, "Pos", GatewayAgentIdentity{std::nullopt, "🙂", std::nullopt}}}};
  EXPECT_EQ(*result, expected);

  // The outer record also accepts the array form, in the order default id, main key, scope,
  // agents. An empty agents list is a valid value.
  const auto as_array = read_reply<AgentsListResult>(json::array({"d", "k", "global", json::array()}));
  ASSERT_TRUE(as_array.has_value()) << as_array.error();
  EXPECT_EQ(*as_array, (AgentsListResult{"d", "k", "global", {}}));
}

// One row of an error table. The error string is computed while the table is being built, so the
// loop that follows only compares text; name identifies the row when it differs.
struct ErrorCase {
  std::string name;
  std::string error;
  std::string expected;
};

// The exact wording is compared, so changing the reader's messages means changing these rows. Type
// errors quote the offending value and say what was expected; missing fields are named by their
// JSON key, not by the C++ member.
TEST(ReplyRecordsTest, ReaderErrorsNameFieldsAndRecords) {
  const json agents_list = {{"defaultId", "a"}, {"mainKey", "m"}, {"scope", "s"}, {"agents", json::array()}};
  // Puts one agent into an otherwise valid list, so that the agent is the only possible source of
  // the error.
  const auto agents_with = [&](json agent) {
    json out = agents_list;
    out["agents"] = json::array({std::move(agent)});
    return out;
  };
  const json history = {{"sessionKey", "k"}, {"sessionId", "i"}, {"messages", json::array()}};
  // Adds or replaces one key in a valid history page, which keeps the value under test the only
  // fault.
  const auto history_with = [&](const char* key, json value) {
    json out = history;
    out[key] = std::move(value);
    return out;
  };
  // Some rows fix which fault wins. {"status": 5} has both a wrong type and no runId, and the type
  // error is reported. The array form needs its exact length: an ack takes 4 elements, so 5 is
  // refused even when the surplus is null, and a history page of 6 is refused because it needs 7.
  // A required field set to null is a type error, not a missing field. A negative offset is an
  // invalid value, whereas 1.5 is an invalid type.
  const std::vector<ErrorCase> cases{
      {"agents.list without scope",
       error_of<AgentsListResult>({{"defaultId", "a"}, {"mainKey", "m"}, {"agents", json::array()}}),
       "missing field `scope`"},
      {"agents not a list", error_of<AgentsListResult>([&] {
         json out = agents_list;
         out["agents"] = "main";
         return out;
       }()),
       "invalid type: string \"main\", expected a sequence"},
      {"identity a string", error_of<AgentsListResult>(agents_with({{"id", "x"}, {"identity", "fox"}})),
       "invalid type: string \"fox\", expected struct GatewayAgentIdentity"},
      {"agent without id", error_of<AgentsListResult>(agents_with({{"name", "x"}})), "missing field `id`"},
      {"agent a number", error_of<AgentsListResult>(agents_with(7)),
       "invalid type: integer `7`, expected struct GatewayAgentSummary"},
      {"agent array too short", error_of<AgentsListResult>(agents_with(json::array({"x", nullptr, nullptr}))),
       "invalid length 3, expected struct GatewayAgentSummary with 4 elements"},
      {"ack not an object", error_of<ChatSendAck>("ok"), "invalid type: string \"ok\", expected struct ChatSendAck"},
      {"ack null", error_of<ChatSendAck>(nullptr), "invalid type: null, expected struct ChatSendAck"},
      {"ack without runId", error_of<ChatSendAck>({{"status", "ok"}}), "missing field `runId`"},
      {"ack runId null", error_of<ChatSendAck>({{"runId", nullptr}, {"status", "ok"}}),
       "invalid type: null, expected a string"},
      {"ack wrong type before missing key", error_of<ChatSendAck>({{"status", 5}}),
       "invalid type: integer `5`, expected a string"},
      {"ack message a number", error_of<ChatSendAck>({{"runId", "r"}, {"status", "ok"}, {"message", 1}}),
       "invalid type: integer `1`, expected a string"},
      {"ack array too long", error_of<ChatSendAck>(json::array({"r", "ok", nullptr, nullptr, nullptr})),
       "invalid length 5, expected struct ChatSendAck with 4 elements"},
      {"history array one short", error_of<ChatHistoryPage>(json::array({"k", "i", json::array(), nullptr, 0, 0})),
       "invalid length 6, expected struct ChatHistoryPage with 7 elements"},
      {"history without sessionId", error_of<ChatHistoryPage>({{"sessionKey", "k"}, {"messages", json::array()}}),
       "missing field `sessionId`"},
      {"history negative offset", error_of<ChatHistoryPage>(history_with("offset", -1)),
       "invalid value: integer `-1`, expected u64"},
      {"history fractional total", error_of<ChatHistoryPage>(history_with("totalMessages", 1.5)),
       "invalid type: floating point `1.5`, expected u64"},
      {"history messages an object", error_of<ChatHistoryPage>(history_with("messages", json::object())),
       "invalid type: map, expected a sequence"},
      {"history hasMore a string", error_of<ChatHistoryPage>(history_with("hasMore", "yes")),
       "invalid type: string \"yes\", expected a boolean"},
      {"surface url not text", error_of<PluginSurfaceRefreshResponse>({{"pluginSurfaceUrls", {{"canvas", 1}}}}),
       "invalid type: integer `1`, expected a string"},
      {"surface urls a list", error_of<PluginSurfaceRefreshResponse>({{"pluginSurfaceUrls", json::array()}}),
       "invalid type: sequence, expected a map"},
      {"surface empty array", error_of<PluginSurfaceRefreshResponse>(json::array()),
       "invalid length 0, expected struct PluginSurfaceRefreshResponse with 1 element"},
      {"resume without resumed", error_of<SuspendResumeResponse>(json::object()), "missing field `resumed`"},
      {"resume resumed null", error_of<SuspendResumeResponse>({{"resumed", nullptr}}),
       "invalid type: null, expected a boolean"},
      {"prepare a string", error_of<SuspendPrepareResponse>("ok"),
       "invalid type: string \"ok\", expected struct SuspendPrepareResponse"},
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run reports every row that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, c.expected) << c.name;
  }
}

TEST(ReplyRecordsTest, NullsAndUnknownKeysReadAsAbsent) {
  // Message entries are carried as raw json without checking their shape, which is why the bare
  // number 3 is kept beside an object. The null hasMore reads as absent, and the unknown "cursor"
  // is dropped.
  const auto history = read_reply<ChatHistoryPage>(
      {{"sessionKey", "k"}, {"sessionId", "i"}, {"messages", {{{"role", "user"}}, 3}}, {"hasMore", nullptr},
       {"nextOffset", 200}, {"cursor", "z"}});
  ASSERT_TRUE(history.has_value()) << history.error();
  EXPECT_EQ(*history, (ChatHistoryPage{"k", "i", {json{{"role", "user"}}, json(3)}, std::nullopt, std::nullopt, 200,
                                       std::nullopt}));

  // A null error becomes an empty optional and not a json null, so later code can tell from the
  // optional alone whether the gateway sent an error.
  const auto ack = read_reply<ChatSendAck>({{"runId", "r"}, {"status", "ok"}, {"error", nullptr}, {"seq", 1}});
  ASSERT_TRUE(ack.has_value()) << ack.error();
  EXPECT_EQ(*ack, (ChatSendAck{"r", "ok", std::nullopt, std::nullopt}));

  // In the array form the error comes third and the message fourth. The error may be any json
  // value and is kept whole.
  const auto ack_error = read_reply<ChatSendAck>(json::array({"r", "error", {{"code", 5}}, "boom"}));
  ASSERT_TRUE(ack_error.has_value()) << ack_error.error();
  EXPECT_EQ(*ack_error, (ChatSendAck{"r", "error", json{{"code", 5}}, "boom"}));

  // No field of this record is required, so an empty object reads as a default-constructed
  // response. Compare the resume response, where an empty object is refused for lack of "resumed".
  const auto prepare = read_reply<SuspendPrepareResponse>(json::object());
  ASSERT_TRUE(prepare.has_value());
  EXPECT_EQ(*prepare, SuspendPrepareResponse{});

  // URLs are kept exactly as sent, surrounding spaces included; the reader does no trimming.
  const auto surfaces = read_reply<PluginSurfaceRefreshResponse>(
      {{"pluginSurfaceUrls", {{"canvas", " http://127.0.0.1:1/c "}}}});
  ASSERT_TRUE(surfaces.has_value());
  EXPECT_EQ(surfaces->plugin_surface_urls->at("canvas"), " http://127.0.0.1:1/c ");

  const auto resumed = read_reply<SuspendResumeResponse>(json::array({true}));
  ASSERT_TRUE(resumed.has_value());
  EXPECT_TRUE(resumed->resumed);

  // Asking for plain json applies no record rules, so unknown keys and nested nulls come back
  // unchanged.
  const json raw = {{"anything", json::array({1, nullptr})}};
  EXPECT_EQ(read_reply<json>(raw), raw);
}

// A payload as the session hands it over from the gateway's text: the value, holding the last of each repeated
// member, and the keys the text repeated.
gateway_client::session::Payload payload_of(const std::string& text) {
  // The text is spliced into the frame unparsed. Building it as json first would collapse the
  // repeated keys before the parser could note them.
  auto frame =
      gateway_client::session::parse_incoming_frame(R"({"type":"res","id":"a","ok":true,"payload":)" + text + "}");
  // ASSERT macros need a function returning void, so a parse failure is recorded with EXPECT and
  // then left through the early return, before the frame is dereferenced.
  EXPECT_TRUE(frame) << text << ": " << (frame ? "" : frame.error());
  if (!frame) return {};
  auto payload = gateway_client::session::response_payload("x", std::get<gateway_client::session::ResponseFrame>(*frame));
  return payload ? std::move(*payload) : gateway_client::session::Payload{};
}

// The counterpart of error_of for raw text. It hands read_payload both the value and the repeats,
// since the value by itself no longer shows that a key came twice.
template <class T>
std::string read_text(const std::string& text) {
  const auto payload = payload_of(text);
  const auto result = read_payload<T>(payload.value, payload.repeats);
  if (result) return "<read>";
  return result.error();
}

// A record refuses a repeat of one of its own keys, at the top or in a nested record, in either form, before any other
// fault; a repeat inside what it carries or beside its fields passes with the last member.
TEST(ReplyRecordsTest, ARepeatedKeyIsRefusedWhereTheRecordReadsIt) {
  // These heads have no braces, so each case can append its own members, including a second copy
  // of a key already in the head, as the "scope" row does.
  const std::string agents_head = R"("defaultId":"m","mainKey":"m","scope":"s")";
  const std::string history_head = R"("sessionKey":"k","sessionId":"i")";
  // What matters is whether the repeated key names a field of the record being read. In the
  // surface map "canvas" is data, so the last value passes, while "pluginSurfaceUrls" is a field
  // and is refused. A positional agent has no keys of its own, but the identity object in its
  // fourth place still has, so its second "name" is refused. A repeat is also reported ahead of a
  // missing runId.
  const std::vector<ErrorCase> cases{
      {"ack status", read_text<ChatSendAck>(R"({"runId":"r","status":"ok","status":"error"})"),
       "duplicate field `status`"},
      {"ack repeat before a missing field", read_text<ChatSendAck>(R"({"status":"ok","status":"error"})"),
       "duplicate field `status`"},
      {"ack error's own members", read_text<ChatSendAck>(R"({"runId":"r","status":"ok","error":{"m":"a","m":"b"}})"),
       "<read>"},
      {"ack beside its fields", read_text<ChatSendAck>(R"({"runId":"r","status":"ok","seq":1,"seq":2})"), "<read>"},
      {"ack in the array form", read_text<ChatSendAck>(R"(["r","ok",{"m":1,"m":2},null])"), "<read>"},
      {"an agent's id", read_text<AgentsListResult>("{" + agents_head + R"(,"agents":[{"id":"a"},{"id":"b","id":"c"}]})"),
       "duplicate field `id`"},
      {"an agent's identity",
       read_text<AgentsListResult>("{" + agents_head + R"(,"agents":[{"id":"a","identity":{"emoji":"x","emoji":"y"}}]})"),
       "duplicate field `emoji`"},
      {"an agent in the array form",
       read_text<AgentsListResult>(R"(["m","m","s",[["a",null,null,{"name":"x","name":"y"}]]])"),
       "duplicate field `name`"},
      {"beside an agent's fields",
       read_text<AgentsListResult>("{" + agents_head + R"(,"agents":[{"id":"a","theme":1,"theme":2}]})"), "<read>"},
      {"the list's own scope", read_text<AgentsListResult>("{" + agents_head + R"(,"scope":"t","agents":[]})"),
       "duplicate field `scope`"},
      {"inside history messages",
       read_text<ChatHistoryPage>("{" + history_head + R"(,"messages":[{"a":1,"a":2},{"b":{"c":1,"c":2}}]})"),
       "<read>"},
      {"history hasMore",
       read_text<ChatHistoryPage>("{" + history_head + R"(,"messages":[],"hasMore":true,"hasMore":false})"),
       "duplicate field `hasMore`"},
      {"a surface in the map",
       read_text<PluginSurfaceRefreshResponse>(R"({"pluginSurfaceUrls":{"canvas":"a","canvas":"b"}})"), "<read>"},
      {"the surface map itself",
       read_text<PluginSurfaceRefreshResponse>(R"({"pluginSurfaceUrls":{},"pluginSurfaceUrls":{}})"),
       "duplicate field `pluginSurfaceUrls`"},
      {"suspension id",
       read_text<SuspendPrepareResponse>(R"({"status":"ready","suspensionId":"a","suspensionId":"b"})"),
       "duplicate field `suspensionId`"},
      {"resumed", read_text<SuspendResumeResponse>(R"({"resumed":true,"resumed":false})"), "duplicate field `resumed`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error, c.expected) << c.name;
  }

  // Taken as it is: the last member, and for a later reader the keys repeated.
  const auto payload = payload_of(R"({"runId":"r","status":"error","status":"ok"})");
  const auto raw = read_payload<json>(payload.value, payload.repeats);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, (json{{"runId", "r"}, {"status", "ok"}}));
  // RawReply keeps the repeats next to the value so that the typed read can happen later. The
  // value alone is {"runId":"r","status":"ok"}, which would read as a good ack; only the kept
  // repeats make the read below refuse it.
  const auto kept = read_payload<RawReply>(payload.value, payload.repeats);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->value, *raw);
  const auto ack = read_payload<ChatSendAck>(kept->value, kept->repeats);
  ASSERT_FALSE(ack.has_value());
  EXPECT_EQ(ack.error(), "duplicate field `status`");
}

// Scope is compared without regard to case or surrounding whitespace, and the whole word must
// match, so "global-ish" is not global. Anything else, the empty string included, falls back to
// the per-agent form.
TEST(ReplyRecordsTest, RoutingTargetByScope) {
  struct Case {
    std::string scope;
    ChatRoutingTarget expected;
  };
  // In global scope the session key is the fixed word "global", so the agent id has to travel
  // separately. Otherwise the agent is already part of the key, as in "agent:main:chat", and the
  // separate id stays empty.
  const std::vector<Case> cases{
      {"global", {"global", "main"}},
      {"  GLOBAL\t", {"global", "main"}},
      {"Global", {"global", "main"}},
      {"per-agent", {"agent:main:chat", std::nullopt}},
      {"", {"agent:main:chat", std::nullopt}},
      {"global-ish", {"agent:main:chat", std::nullopt}},
  };
  for (const auto& c : cases) {
    // The quotes make leading and trailing whitespace in the scope visible when a case fails.
    EXPECT_EQ(routing_target(c.scope, "main", "chat"), c.expected) << '"' << c.scope << '"';
  }
}

TEST(ReplyRecordsTest, ChatAckClassification) {
  // An empty error means the ack must be accepted; otherwise it holds the exact text of the
  // refusal.
  struct Case {
    ChatSendAck ack;
    std::optional<std::string> error;
  };
  // Status is matched after trimming and lowering case, but the texts differ in what they echo: "
  // Timeout " appears as sent, hence the doubled space, while "  Queued " appears as "queued". For
  // "error" the text is the ack's message, else the error if it is a string, else its "message"
  // member if that is a string, else a generic line. Accepted statuses ignore both error and
  // message, and an unexpected status ignores the message.
  const std::vector<Case> cases{
      {{"r", "ok", std::nullopt, std::nullopt}, std::nullopt},
      {{"r", "  OK \n", std::nullopt, std::nullopt}, std::nullopt},
      {{"r", "Started", std::nullopt, std::nullopt}, std::nullopt},
      {{"r", "in_flight", json("ignored"), "ignored"}, std::nullopt},
      {{"r", "timeout", std::nullopt, std::nullopt}, "Gateway chat.send timeout."},
      {{"r", " Timeout ", std::nullopt, std::nullopt}, "Gateway chat.send  Timeout ."},
      {{"r", "error", json("model failed"), "Agent is busy."}, "Agent is busy."},
      {{"r", "error", json("model failed"), std::nullopt}, "model failed"},
      {{"r", "error", json{{"message", "quota exceeded"}, {"code", 429}}, std::nullopt}, "quota exceeded"},
      {{"r", "error", json{{"message", 5}}, std::nullopt}, "Gateway chat.send error."},
      {{"r", "error", json(17), std::nullopt}, "Gateway chat.send error."},
      {{"r", "  Queued ", std::nullopt, "not used"}, "Gateway returned unexpected chat.send status \"queued\"."},
      {{"r", "", std::nullopt, std::nullopt}, "Gateway returned unexpected chat.send status \"\"."},
  };
  for (const auto& c : cases) {
    const auto result = classify_chat_ack(c.ack);
    if (!c.error) {
      EXPECT_TRUE(result.has_value()) << c.ack.status << ": " << result.error();
    } else {
      // error() may only be read from a failed result, so this has to be an ASSERT, which ends the
      // whole test at the first wrongly accepted case.
      ASSERT_FALSE(result.has_value()) << c.ack.status;
      EXPECT_EQ(result.error(), *c.error);
    }
  }
}

// Comparing dumped text rather than json values is what pins the key order, since two plain json
// objects compare equal however their keys were inserted.
TEST(ReplyRecordsTest, SendResultBodyKeyOrder) {
  const ChatSendResult global{{"global", "main"}, "run-1", "ok", std::nullopt, 9};
  EXPECT_EQ(global.body().dump(),
            R"({"sessionKey":"global","agentId":"main","runId":"run-1","status":"ok","gatewayGeneration":9})");

  // A missing agent id is still written, as null, whereas missing recovered messages leave their
  // key out entirely.
  const ChatSendResult agent{{"agent:main:chat", std::nullopt}, "run-2", "started", std::nullopt, 1};
  EXPECT_EQ(agent.body().dump(),
            R"({"sessionKey":"agent:main:chat","agentId":null,"runId":"run-2","status":"started",)"
            R"("gatewayGeneration":1})");

  ChatSendResult recovered = agent;
  // The message is built with "text" first but dumps with "role" first: plain json sorts its
  // object keys, and only the body around it keeps insertion order.
  recovered.recovered_messages = std::vector<json>{json{{"text", "hi"}, {"role", "assistant"}}};
  EXPECT_EQ(recovered.body().dump(),
            R"({"sessionKey":"agent:main:chat","agentId":null,"runId":"run-2","status":"started",)"
            R"("gatewayGeneration":1,"recoveredMessages":[{"role":"assistant","text":"hi"}]})");

  // An empty list is not the same as no list: the key is present with [], so a client can tell
  // that recovery ran and found nothing from no recovery at all.
  recovered.recovered_messages = std::vector<json>{};
  EXPECT_EQ(recovered.body().at("recoveredMessages"), nlohmann::ordered_json::array());
}

}  // namespace
}  // namespace gateway_ws

/*
 * Checks the pure text and frame rules of the session: writing request frames, reading incoming
 * ones, and turning them into events, payloads, challenges or errors. Each test passes literal
 * JSON or a built frame straight to the functions, with no socket or runtime involved. Reading
 * comes first and yields a response or an event; the challenge and response rules then decide
 * whether that frame is the awaited one. Those two rules answer in two layers: an empty outer
 * result means the frame is for someone else, and a filled one holds either the value or an error.
 */
#include <gtest/gtest.h>

#include "gateway_client/frames.hpp"

namespace gateway_client::session {
namespace {

using nlohmann::json;

// The exact text is compared, so key order and the absence of spaces are part of what is checked.
TEST(RequestFrame, IsCompactWithSortedKeys) {
  EXPECT_EQ(request_frame_text("7", "ping", json::object()), R"({"id":"7","method":"ping","params":{},"type":"req"})");
  // Sorting reaches nested objects too: "a" comes before "z", and inside it "b" before "y",
  // although both were given the other way round.
  EXPECT_EQ(request_frame_text(request_id(12), "chat.send", json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}),
            R"({"id":"ormel-12","method":"chat.send","params":{"a":{"b":3,"y":2},"z":1},"type":"req"})");
  EXPECT_EQ(connect_request_id(), "ormel-connect-1");
  // Parameters already written go in as they are, whichever way they are passed.
  const std::string written = R"({"z":1,"a":[true,"café"]})";
  // The written parameters keep "z" before "a" and the unescaped "é". Parsing and dumping them
  // again would sort the keys, so this comparison would fail.
  const std::string expected =
      R"({"id":"ormel-3","method":"node.invoke.result","params":)" + written + R"(,"type":"req"})";
  EXPECT_EQ(request_frame_text(request_id(3), "node.invoke.result", ParamsText{written}), expected);
  EXPECT_EQ(request_frame_text(request_id(3), "node.invoke.result", RequestParams(ParamsText{written})), expected);
  // The same wrapper can hold a JSON value instead, which is then written exactly as when passed
  // directly.
  EXPECT_EQ(request_frame_text("7", "ping", RequestParams(json::object())),
            R"({"id":"7","method":"ping","params":{},"type":"req"})");
}

// Both forms are the object with named fields and the array whose places give the fields their
// meaning.
TEST(IncomingFrameReader, ReadsResponsesAndEventsInBothForms) {
  // The type is not the first key here, so the reader cannot rely on it to know what follows. The
  // unknown keys "extra" and "more" are ignored, and an error object is kept even though ok is
  // true.
  auto response = parse_incoming_frame(
      R"({"payload":{"x":1},"ok":true,"type":"res","id":"a","extra":5,"error":{"code":"C","message":"M","details":{"k":1},"retryable":false,"retryAfterMs":250,"more":1}})");
  ASSERT_TRUE(response) << response.error();
  const auto& r = std::get<ResponseFrame>(*response);
  EXPECT_EQ(r.id, "a");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.payload, json({{"x", 1}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(*r.error, (GatewayErrorShape{"C", "M", json{{"k", 1}}, false, 250}));

  // A missing payload reads as null, and an error of null counts as no error at all.
  auto bare = parse_incoming_frame(R"({"type":"res","id":"b","ok":false,"error":null})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_TRUE(std::get<ResponseFrame>(*bare).payload.is_null());
  EXPECT_FALSE(std::get<ResponseFrame>(*bare).error);

  // An empty error object differs from a null one: the error is present, with all its fields at
  // their defaults.
  auto empty_error = parse_incoming_frame(R"({"type":"res","id":"b","ok":false,"error":{"details":null}})");
  ASSERT_TRUE(empty_error) << empty_error.error();
  EXPECT_EQ(*std::get<ResponseFrame>(*empty_error).error, GatewayErrorShape{});

  auto event = parse_incoming_frame(R"({"type":"event","event":"tick"})");
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(std::get<EventFrame>(*event).event, "tick");
  EXPECT_TRUE(std::get<EventFrame>(*event).payload.is_null());

  // The order is type, id, ok, payload, error. The error may be an array as well, in the order
  // code, message, details, retryable, retryAfterMs, so its null leaves details unset.
  auto positional = parse_incoming_frame(R"(["res","c",false,null,["E","bad",null,true,5]])");
  ASSERT_TRUE(positional) << positional.error();
  const auto& p = std::get<ResponseFrame>(*positional);
  EXPECT_EQ(p.id, "c");
  EXPECT_EQ(*p.error, (GatewayErrorShape{"E", "bad", std::nullopt, true, 5}));

  // An event array holds type, name and payload, and has no place for a seq.
  auto positional_event = parse_incoming_frame(R"(["event","chat",{"a":1}])");
  ASSERT_TRUE(positional_event) << positional_event.error();
  EXPECT_EQ(std::get<EventFrame>(*positional_event).payload, json({{"a", 1}}));
}

TEST(IncomingFrameReader, RefusesMalformedFramesWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* message_part;
  };
  // Values are not converted: 7 is no id, "true" is no boolean, and 1.5 or -1 is no retry delay. A
  // repeated type is reported as a duplicate even when its first value is an unknown variant. An
  // array may be neither too short to hold ok nor longer than its fields.
  const std::vector<Case> table{
      {R"({"type":"res","ok":true})", "missing field `id`"},
      {R"({"type":"res","id":"a"})", "missing field `ok`"},
      {R"({"type":"event"})", "missing field `event`"},
      {R"({"id":"a","ok":true})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type":"req","id":"a","method":"m"})", "unknown variant `req`, expected `event` or `res`"},
      {R"({"type":"res","id":"a","ok":true,"id":"b"})", "duplicate field `id`"},
      {R"({"type":"event","type":"event","event":"e"})", "duplicate field `type`"},
      {R"({"type":"req","type":"res","id":"a","ok":true})", "duplicate field `type`"},
      {R"({"type":"event","event":"e","payload":1,"payload":2})", "duplicate field `payload`"},
      {R"({"type":"res","id":"a","ok":false,"error":{"code":"A","code":"B"}})", "duplicate field `code`"},
      {R"(["res","a",false,null,{"message":"m","message":"n"}])", "duplicate field `message`"},
      {R"({"type":"res","id":"a","ok":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"res","id":7,"ok":true})", "invalid type: integer `7`, expected a string"},
      {R"({"type":"res","id":"a","ok":false,"error":{"retryable":"true"}})", "expected a boolean"},
      {R"({"type":"res","id":"a","ok":false,"error":{"retryAfterMs":1.5}})", "u64"},
      {R"({"type":"res","id":"a","ok":false,"error":{"retryAfterMs":-1}})", "u64"},
      {R"({"type":"res","id":"a","ok":false,"error":"boom"})", "struct GatewayErrorShape"},
      {R"("hello")", "internally tagged enum IncomingFrame"},
      {R"(["res","a"])", "IncomingFrame::Response"},
      {R"(["res","a",true,null,null,1])", "invalid length"},
      {R"(["event","e",null,1])", "invalid length"},
      {"not json", "expected"},
      {R"({"type":"event","event":"e"} x)", ""},
  };
  // Only part of the message is compared, so the wording around it may change without breaking a
  // row.
  for (const auto& c : table) {
    auto frame = parse_incoming_frame(c.text);
    ASSERT_FALSE(frame) << c.text;
    EXPECT_NE(frame.error().find(c.message_part), std::string::npos) << c.text << " -> " << frame.error();
  }
}

// A record's own keys must be unique, but the values it carries are any JSON the gateway sends: a key
// repeated inside them keeps its last value, and the frame is delivered rather than dropped. A response's payload is
// what its caller reads records out of, so the keys repeated inside it come along with their places, each object's
// repeat of a key once, in the order of the text.
TEST(IncomingFrameReader, KeysRepeatedInsideCarriedValuesKeepTheirLastValue) {
  using Path = std::vector<base::json::PathStep>;
  using Repeats = std::vector<base::json::RepeatedKey>;
  // A repeat is the path to the object that holds the key, with strings for object keys and
  // numbers for array places, followed by the key itself. An empty path means the payload itself.
  struct Case {
    const char* text;
    json payload;
    Repeats repeats;  // responses only
  };
  // In the third row "c" repeats inside m[0].x, "d" inside m[1] and "b" at the top, listed in that
  // order because the text has them so. Three uses of "k" in the first row still give one entry.
  // Repeats in an unknown field or in the error details are left out, as they are not part of the
  // payload.
  const std::vector<Case> table{
      {R"({"type":"res","id":"a","ok":true,"payload":{"k":1,"k":2,"k":3}})", json{{"k", 3}}, {{Path{}, "k"}}},
      {R"({"type":"res","id":"a","ok":true,"payload":{"runId":"r","status":"error","status":"ok"}})",
       json{{"runId", "r"}, {"status", "ok"}}, {{Path{}, "status"}}},
      {R"({"type":"res","id":"a","ok":true,"payload":{"m":[{"x":{"c":1,"c":2}},{"d":1,"d":2}],"b":1,"b":2}})",
       json{{"m", {{{"x", {{"c", 2}}}}, {{"d", 2}}}}, {"b", 2}},
       {{Path{"m", 0u, "x"}, "c"}, {Path{"m", 1u}, "d"}, {Path{}, "b"}}},
      {R"(["res","a",true,[{"id":"x","id":"y"}]])", json::array({{{"id", "y"}}}), {{Path{0u}, "id"}}},
      {R"({"type":"res","id":"a","ok":true,"x":{"k":1,"k":2},"payload":{"k":1}})", json{{"k", 1}}, {}},
      {R"(["res","a",true,{"k":1},{"details":{"k":1,"k":2}}])", json{{"k", 1}}, {}},
      {R"({"type":"event","event":"e","payload":{"a":{"b":1,"b":2}}})", json{{"a", {{"b", 2}}}}, {}},
      {R"({"type":"event","event":"e","x":1,"x":2,"payload":[{"id":1,"id":3}]})", json::array({{{"id", 3}}}), {}},
      {R"({"type":"event","event":"e","error":{"code":1,"code":2},"payload":0})", json(0), {}},
  };
  for (const auto& c : table) {
    auto frame = parse_incoming_frame(c.text);
    ASSERT_TRUE(frame) << c.text << " -> " << frame.error();
    // Both frame types have a payload, so one generic lambda serves; it returns a reference into
    // the frame, which must outlive it.
    const json& payload = std::visit([](const auto& f) -> const json& { return f.payload; }, *frame);
    EXPECT_EQ(payload, c.payload) << c.text;
    if (const auto* response = std::get_if<ResponseFrame>(&*frame)) {
      EXPECT_EQ(response->payload_repeats, c.repeats) << c.text;
      // The repeats must survive both ways a caller can get the payload: directly from the
      // response, and through the wait for a matching id. Every response row uses the id "a" for
      // that reason.
      auto handed = response_payload("chat.send", *response);
      ASSERT_TRUE(handed) << c.text;
      EXPECT_EQ(handed->value, c.payload) << c.text;
      EXPECT_EQ(handed->repeats, c.repeats) << c.text;
      auto waited = response_from_frame(*frame, "a", "connect");
      ASSERT_TRUE(waited && *waited) << c.text;
      EXPECT_EQ((*waited)->repeats, c.repeats) << c.text;
    }
  }
  // A record's own key repeated after a repeat inside the payload still makes the frame unreadable.
  auto both = parse_incoming_frame(R"({"type":"res","payload":{"k":1,"k":2},"id":"a","ok":true,"id":"b"})");
  // Tolerating the repeated "k" must not loosen the check on the frame's own keys that come after
  // the payload.
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "duplicate field `id`");

  auto details = parse_incoming_frame(
      R"({"type":"res","id":"a","ok":false,"error":{"code":"C","details":{"expectedProtocol":2,"expectedProtocol":3}}})");
  ASSERT_TRUE(details) << details.error();
  // The last value has to win here too, because the protocol mismatch rule reads expectedProtocol
  // out of these details.
  EXPECT_EQ(std::get<ResponseFrame>(*details).error->details, json({{"expectedProtocol", 3}}));

  auto retained = parse_retained_event(R"({"type":"event","event":"chat","payload":{"a":1,"a":2},"seq":4})");
  ASSERT_TRUE(retained) << retained.error();
  EXPECT_EQ(*retained, (Event{"chat", json{{"a", 2}}, 4}));
  // For a retained event seq is one of the record's own keys, so repeating it is an error, unlike
  // the repeated "a" inside the payload above.
  auto repeated_seq = parse_retained_event(R"({"type":"event","event":"chat","seq":1,"seq":2})");
  ASSERT_FALSE(repeated_seq);
  EXPECT_EQ(repeated_seq.error().to_string(), "Gateway frame was invalid: duplicate field `seq`");
}

TEST(RetainedEvent, ReadsSeqAndRefusesAStringSeq) {
  auto event = parse_retained_event(R"({"type":"event","event":"chat","payload":{"a":1},"seq":9})");
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(*event, (Event{"chat", json{{"a", 1}}, 9}));

  // A null seq is the same as none, and the missing payload becomes null.
  auto bare = parse_retained_event(R"({"type":"event","event":"chat","seq":null})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, (Event{"chat", nullptr, std::nullopt}));

  // In turn: a string seq, no event name, a negative seq and text that breaks off. All must give
  // the same error kind.
  for (const char* text : {R"({"type":"event","event":"chat","seq":"9"})", R"({"type":"event","seq":1})",
                           R"({"type":"event","event":"chat","seq":-1})", "{"}) {
    auto bad = parse_retained_event(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().kind(), ClientError::Kind::InvalidFrame) << text;
  }
}

// The session reads a frame once and takes the event from that reading: it must be the event the retained-event
// reader makes of the same text, the payload included, and refuse the same texts.
TEST(RetainedEvent, TheOneReadingOfAFrameGivesTheSameEvent) {
  // The fourth text has a string seq. The frame itself still reads, and only the event taken from
  // it is an error, which is why the two results are checked separately.
  for (const char* text : {R"({"type":"event","event":"chat","payload":{"a":[1,{"b":"c"}]},"seq":9})",
                           R"({"type":"event","event":"tick"})", R"({"type":"event","event":"chat","payload":null})",
                           R"({"type":"event","event":"chat","payload":{"a":1},"seq":"9"})",
                           R"(["event","chat",{"a":1}])"}) {
    auto read = read_incoming_frame(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    ASSERT_TRUE(read->event) << text;
    auto alone = parse_retained_event(text);
    // Both sides must agree on success before either is opened, since the branches below
    // dereference a value or an error.
    ASSERT_EQ(read->event->has_value(), alone.has_value()) << text;
    if (alone) {
      EXPECT_EQ(**read->event, *alone) << text;
    } else {
      EXPECT_EQ(read->event->error().text(), alone.error().text()) << text;
    }
  }
}

TEST(ResponseRule, FillsBlanksOfARejection) {
  // The ok flag decides alone: with true, the payload is returned even if an error came along.
  EXPECT_EQ(response_result("connect", true, json{{"a", 1}}, GatewayErrorShape{"X", "y", std::nullopt, std::nullopt, std::nullopt}).value(), json({{"a", 1}}));
  EXPECT_TRUE(response_result("connect", true, nullptr, std::nullopt).value().is_null());

  // No error and an error without content must look the same to the caller, with the code UNKNOWN
  // and a standard message filled in.
  for (const auto& shape : {std::optional<GatewayErrorShape>{}, std::optional<GatewayErrorShape>{GatewayErrorShape{}}}) {
    auto rejected = response_result("connect", false, nullptr, shape);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().to_string(), "Gateway rejected connect: UNKNOWN: Gateway rejected the request");
  }
  // Filling in touches blanks only. A code or message with text keeps its surrounding spaces, and
  // details, retryable and the delay of 1000 pass through unchanged.
  auto kept = response_result("chat.send", false, nullptr,
                              GatewayErrorShape{" CODE ", " spaced ", json{{"k", 1}}, true, 1000});
  ASSERT_FALSE(kept);
  const Rejection* rejection = kept.error().rejection();
  ASSERT_NE(rejection, nullptr);
  EXPECT_EQ(*rejection, (Rejection{"chat.send", " CODE ", " spaced ", json{{"k", 1}}, true, 1000}));
}

// A frame with no reason still gets the colon and the space after it; without a frame there is no
// code to show.
TEST(CloseText, WithAndWithoutAFrame) {
  EXPECT_EQ(format_close(CloseFrame{1008, "policy"}), "Gateway closed the WebSocket (1008): policy");
  EXPECT_EQ(format_close(CloseFrame{1000, ""}), "Gateway closed the WebSocket (1000): ");
  EXPECT_EQ(format_close(std::nullopt), "Gateway closed the WebSocket");
}

// The code is always "C", so the mismatch cases can differ only in method, message and details.
ClientError rejection(std::string method, std::string message, std::optional<json> details) {
  return ClientError::rejected(Rejection{std::move(method), "C", std::move(message), std::move(details), {}, {}});
}

// Three things must hold together: the rejected method is connect, the details name the fallback
// as an integer, and either the details' code or the message says it is a mismatch.
TEST(ProtocolMismatch, AsksForExactlyTheFallback) {
  struct Case {
    ClientError error;
    bool expected;
  };
  const json mismatch3{{"code", "PROTOCOL_MISMATCH"}, {"expectedProtocol", 3}};
  // For a fallback of 3, both 3.0 and "3" are refused. The details' code must match in exact case,
  // while the message may use any case: "Protocol MISMATCH: need 3" passes despite the code OTHER.
  // The message alone is not enough, because without an object holding expectedProtocol nothing
  // shows which version is wanted.
  const std::vector<Case> table{
      {rejection("connect", "x", mismatch3), true},
      {rejection("connect", "x", json{{"code", "PROTOCOL_MISMATCH"}, {"expectedProtocol", 2}}), false},
      {rejection("connect", "x", json{{"code", "PROTOCOL_MISMATCH"}, {"expectedProtocol", "3"}}), false},
      {rejection("connect", "x", json{{"code", "PROTOCOL_MISMATCH"}, {"expectedProtocol", 3.0}}), false},
      {rejection("connect", "x", json{{"code", "protocol_mismatch"}, {"expectedProtocol", 3}}), false},
      {rejection("connect", "  Protocol MISMATCH: need 3 ", json{{"code", "OTHER"}, {"expectedProtocol", 3}}), true},
      {rejection("connect", "protocol mismatch", json{{"expectedProtocol", 3}}), true},
      {rejection("connect", "protocol mismatch", std::nullopt), false},
      {rejection("connect", "protocol mismatch", json::array({3})), false},
      {rejection("chat.send", "x", mismatch3), false},
      {ClientError::closed("protocol mismatch"), false},
  };
  for (const auto& c : table) EXPECT_EQ(is_expected_protocol_mismatch(c.error, 3), c.expected) << c.error;
}

IncomingFrame challenge_event(json payload) { return EventFrame{"connect.challenge", std::move(payload)}; }

TEST(ChallengeRule, DropsOtherFramesAndChecksNonceAndTimestamp) {
  // An empty result lets the caller drop the frame and go on waiting. The event name is compared
  // in exact case, so "Connect.Challenge" is just another event.
  EXPECT_FALSE(challenge_from_frame(EventFrame{"tick", json::object()}));
  EXPECT_FALSE(challenge_from_frame(EventFrame{"Connect.Challenge", json{{"nonce", "n"}, {"ts", 1}}}));
  EXPECT_FALSE(challenge_from_frame(ResponseFrame{"x", true, nullptr, std::nullopt}));

  // Blanks and line ends around the nonce are trimmed, so "  abc \n" becomes "abc".
  auto ok = challenge_from_frame(challenge_event(json{{"nonce", "  abc \n"}, {"ts", 17}}));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, (ConnectChallenge{"abc", 17}));

  // The nonce is checked first, so a null payload, which lacks both fields, is reported as a
  // missing nonce. A nonce of blanks counts as missing, and a timestamp must be a non-negative
  // integer, which rules out -1, 1.5 and "1".
  const std::vector<std::pair<json, std::string>> bad{
      {json{{"ts", 1}}, "missing nonce"},
      {json{{"nonce", " \t "}, {"ts", 1}}, "missing nonce"},
      {json{{"nonce", 5}, {"ts", 1}}, "missing nonce"},
      {nullptr, "missing nonce"},
      {json{{"nonce", "n"}}, "missing timestamp"},
      {json{{"nonce", "n"}, {"ts", -1}}, "missing timestamp"},
      {json{{"nonce", "n"}, {"ts", 1.5}}, "missing timestamp"},
      {json{{"nonce", "n"}, {"ts", "1"}}, "missing timestamp"},
  };
  for (const auto& [payload, text] : bad) {
    auto result = challenge_from_frame(challenge_event(payload));
    // The outer result is filled even for a bad challenge: it was the awaited event, so it must
    // end in an error rather than be skipped like an unrelated frame.
    ASSERT_TRUE(result) << payload;
    ASSERT_FALSE(*result) << payload;
    EXPECT_EQ(result->error(), ClientError::invalid_challenge(text)) << payload;
  }
}

TEST(ResponseWaitRule, MatchesTheIdExactly) {
  // An event can never answer a request, and "ID" does not match "id"; both leave the result
  // empty, so the wait goes on.
  EXPECT_FALSE(response_from_frame(EventFrame{"e", nullptr}, "id", "connect"));
  EXPECT_FALSE(response_from_frame(ResponseFrame{"ID", true, 1, std::nullopt}, "id", "connect"));
  auto hit = response_from_frame(ResponseFrame{"id", true, 1, std::nullopt}, "id", "connect");
  ASSERT_TRUE(hit && *hit);
  EXPECT_EQ((*hit)->value, json(1));
  auto rejected = response_from_frame(ResponseFrame{"id", false, nullptr, GatewayErrorShape{"AUTH", "no", std::nullopt, std::nullopt, std::nullopt}}, "id", "connect");
  // A rejection with the right id ends the wait as well, with the error in the inner result. The
  // method passed in appears in the text, since the frame carries only the id.
  ASSERT_TRUE(rejected && !*rejected);
  EXPECT_EQ(rejected->error().to_string(), "Gateway rejected connect: AUTH: no");
}

}  // namespace
}  // namespace gateway_client::session

// Reply recovery over fixture history pages: every rule as a table of pages or messages and the exact sentence,
// or the reply, each row gives.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quickchat/recovery.hpp"

namespace quickchat {
namespace {

using nlohmann::json;
using gateway_ws::ChatHistoryPage;

// Exercises the rules that find the finished reply to one send in paged chat history. The builders
// make well-formed records whose id and raw order follow from the sequence number, and the table
// rows then alter a field or a page number to reach one verdict. The tests climb from a record's
// position and a page's bounds, through identity, completion and truncation of single messages, to
// the search for a turn in a list. RecoveryWindow comes last: it names the offset it wants, takes
// that page, and answers with a reply, a refusal or a wish for more.
const std::string kKey = "run-1";

// Callers in this file pass ten times seq as the raw order, so both orders agree unless a row
// changes one of them.
json position(const std::string& id, std::uint64_t seq, std::uint64_t raw_seq, const std::string& source = "s1") {
  return json{{"id", id}, {"seq", seq}, {"transcriptPosition", {{"source", source}, {"rawSeq", raw_seq}}}};
}

// The key with its ":user" ending is what marks the turn as belonging to a send, and it stands
// both on the message and in its metadata. Passing "run-0" therefore gives a well-formed turn of
// another send. For seq 3 the id is "u3" and the raw order 30.
json user(std::uint64_t seq, const std::string& key = kKey) {
  json meta = position("u" + std::to_string(seq), seq, seq * 10);
  meta["idempotencyKey"] = key + ":user";
  return json{{"role", "user"}, {"content", "hi"}, {"idempotencyKey", key + ":user"}, {"__tarnwick", meta}};
}

// The reply is tied to its send by runId alone, which leaves idempotencyKey free for a row that
// needs a contradiction. A null stop leaves stopReason out, as in a record that is still
// streaming. Ids begin with "a", so a reply and a user turn given the same seq would be two
// records competing for one place.
json reply(std::uint64_t seq, const std::string& text = "hello", const char* stop = "stop",
           const std::string& key = kKey) {
  json meta = position("a" + std::to_string(seq), seq, seq * 10);
  meta["runId"] = key;
  json message{{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}, {"__tarnwick", meta}};
  if (stop != nullptr) message["stopReason"] = stop;
  return message;
}

// The argument order is not the field order: total comes before next and offset here, while the
// struct takes offset, next, total. All three have the same type, so a swap would compile. For
// example, page(m, true, 5, 1, 1) means total 5, nextOffset 1 and offset 1.
ChatHistoryPage page(std::vector<json> messages, std::optional<bool> has_more, std::optional<std::uint64_t> total,
                     std::optional<std::uint64_t> next = std::nullopt, std::optional<std::uint64_t> offset = std::nullopt) {
  return ChatHistoryPage{"agent:main:main", "sess-1", std::move(messages), has_more, offset, next, total};
}

// Success and failure are folded into one string, so a failing row prints the sentence it got.
template <class T>
std::string error_or(const std::expected<T, std::string>& got, const std::string& fine) {
  return got ? fine : got.error();
}

TEST(RecoveryPosition, NeedsIdSequenceSourceAndRawOrder) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool ok;
  };
  // The rows pin the edges of each field: rawSeq may be 0 but seq may not, and a source holds 1 to
  // 128 bytes. "1e0" equals 1 in value, yet JSON parsing stores it as a floating-point number, so
  // it is refused like 1.5.
  const Case cases[] = {
      {"complete", [](json&) {}, true},
      {"rawSeq 0", [](json& m) { m["__tarnwick"]["transcriptPosition"]["rawSeq"] = 0; }, true},
      {"source of 128 bytes", [](json& m) { m["__tarnwick"]["transcriptPosition"]["source"] = std::string(128, 's'); }, true},
      {"source of 129 bytes", [](json& m) { m["__tarnwick"]["transcriptPosition"]["source"] = std::string(129, 's'); }, false},
      {"empty source", [](json& m) { m["__tarnwick"]["transcriptPosition"]["source"] = ""; }, false},
      {"seq 0", [](json& m) { m["__tarnwick"]["seq"] = 0; }, false},
      {"negative seq", [](json& m) { m["__tarnwick"]["seq"] = -1; }, false},
      {"fractional seq", [](json& m) { m["__tarnwick"]["seq"] = 1.5; }, false},
      {"seq written with an exponent", [](json& m) { m["__tarnwick"]["seq"] = json::parse("1e0"); }, false},
      {"seq as text", [](json& m) { m["__tarnwick"]["seq"] = "1"; }, false},
      {"negative rawSeq", [](json& m) { m["__tarnwick"]["transcriptPosition"]["rawSeq"] = -3; }, false},
      {"empty id", [](json& m) { m["__tarnwick"]["id"] = ""; }, false},
      {"no id", [](json& m) { m["__tarnwick"].erase("id"); }, false},
      {"no transcript position", [](json& m) { m["__tarnwick"].erase("transcriptPosition"); }, false},
      {"no metadata", [](json& m) { m.erase("__tarnwick"); }, false},
      {"not an object", [](json& m) { m = json::array(); }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because the change edits it in place.
    json message = user(3);
    c.change(message);
    auto got = recovery_position(message);
    // All refusals share one sentence, so only the row's name tells which field was at fault.
    EXPECT_EQ(error_or(got, "ok"), c.ok ? "ok" : "Gateway history lacks stable transcript identity and order.")
        << c.name;
  }
  const json message = user(3);  // the position views into it
  auto got = recovery_position(message);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "u3");
  EXPECT_EQ(got->seq, 3u);
  EXPECT_EQ(got->raw_seq, 30u);
  EXPECT_EQ(got->source, "s1");
}

TEST(RecoveryPageBounds, ChecksEchoWindowOrderAndContinuation) {
  struct Case {
    const char* name;
    ChatHistoryPage page;
    std::optional<std::uint64_t> requested;
    std::string expected;  // "exact", "overlap" or the sentence
  };
  // Valid by itself; it is wrong only beside a record from "s1".
  json other_source = reply(4);
  other_source["__tarnwick"]["transcriptPosition"]["source"] = "s2";
  // Takes seq 3 like reply(3), but under the id "zz" instead of "a3". The same seq with the same
  // id would count as a harmless repeat.
  json same_seq_other_id = reply(3);
  same_seq_other_id["__tarnwick"]["id"] = "zz";
  json raw_backwards = reply(4);
  // Seq 4 comes after user(3), whose raw order is 30, so a raw order of 5 makes the two orders
  // disagree.
  raw_backwards["__tarnwick"]["transcriptPosition"]["rawSeq"] = 5;
  // Offsets count back from the newest record, so a page at offset o can reach no higher than seq
  // total - o. With total 4 and offset 1 that is seq 3, and reply(4) lies outside. The same sum
  // checks the continuation: for records 3 and 4 of 5, nextOffset 3 resumes at seq 2 (exact), 2
  // resumes at seq 3 and repeats it (overlap), and 4 resumes at seq 1 and would lose record 2.
  const Case cases[] = {
      {"last page", page({user(1), reply(2)}, false, 2), std::nullopt, "exact"},
      {"offset echoed as 0", page({user(1), reply(2)}, false, 2, std::nullopt, 0), std::nullopt, "exact"},
      {"offset echoed when none asked", page({user(1)}, false, 2, std::nullopt, 1), std::nullopt,
       "Gateway history returned a different page offset."},
      {"offset not echoed", page({user(1)}, false, 3), 1, "Gateway history returned a different page offset."},
      {"offset echoed wrongly", page({user(1)}, false, 3, std::nullopt, 2), 1,
       "Gateway history returned a different page offset."},
      {"no total", page({user(1)}, false, std::nullopt), std::nullopt,
       "Gateway history lacks bounded pagination metadata."},
      {"total 0", page({user(1)}, false, 0), std::nullopt, "Gateway history lacks bounded pagination metadata."},
      {"offset beyond total", page({user(1)}, false, 2, std::nullopt, 3), 3,
       "Gateway history returned an invalid page offset."},
      {"no records", page({}, false, 2), std::nullopt, "Gateway history contains no recoverable transcript records."},
      {"record without position", page({json{{"role", "user"}}}, false, 2), std::nullopt,
       "Gateway history lacks stable transcript identity and order."},
      {"mixed sources", page({user(3), other_source}, false, 4), std::nullopt,
       "Gateway history changed its transcript source or page window."},
      {"record beyond the window", page({user(3), reply(4)}, false, 4, std::nullopt, 1), 1,
       "Gateway history changed its transcript source or page window."},
      {"one record twice", page({user(3), user(3)}, false, 3), std::nullopt, "exact"},
      {"one seq, two ids", page({reply(3), same_seq_other_id}, false, 3), std::nullopt,
       "Gateway history returned conflicting transcript order."},
      {"rawSeq going back", page({user(3), raw_backwards}, false, 4), std::nullopt,
       "Gateway history returned conflicting transcript order."},
      {"no hasMore", page({user(3)}, std::nullopt, 3), std::nullopt, "Gateway history pagination did not advance."},
      {"hasMore without nextOffset", page({user(3)}, true, 3), std::nullopt,
       "Gateway history pagination did not advance."},
      {"nextOffset without hasMore", page({user(3)}, false, 5, 3), std::nullopt,
       "Gateway history pagination did not advance."},
      {"nextOffset not past the offset", page({user(3)}, true, 5, 1, 1), 1,
       "Gateway history pagination did not advance."},
      {"nextOffset at the total", page({user(3)}, true, 5, 5), std::nullopt,
       "Gateway history pagination did not advance."},
      {"nextOffset right after the page", page({user(3), reply(4)}, true, 5, 3), std::nullopt, "exact"},
      {"nextOffset repeating the lowest record", page({user(3), reply(4)}, true, 5, 2), std::nullopt, "overlap"},
      {"nextOffset skipping records", page({user(3), reply(4)}, true, 5, 4), std::nullopt,
       "Gateway history returned an inconsistent continuation offset."},
  };
  for (const auto& c : cases) {
    auto got = recovery_page_bounds(c.page, c.requested);
    // An overlap is still a valid result at this level; RecoveryWindow is where it gets refused. A
    // last page, with no nextOffset, counts as exact.
    const std::string verdict = got ? (got->exact_continuation ? "exact" : "overlap") : got.error();
    EXPECT_EQ(verdict, c.expected) << c.name;
    if (got) {
      EXPECT_EQ(got->source, "s1") << c.name;
    }
  }
}

TEST(RecoveryIdentity, AbsentCandidatesAreIgnoredAndPresentOnesMustAgree) {
  const json k = "run-1";
  const json other = "run-2";
  const json number = 5;
  // A default-built json value is JSON null, which must be treated like a missing field.
  const json null;
  struct Case {
    const char* name;
    const json* a;
    const json* b;
    const json* c;
    std::string expected;
  };
  // A null pointer stands for a field that is not there. Another send's key alone is a plain "no",
  // since history holds other turns too; it becomes an error only beside a matching one, because a
  // record cannot belong to two sends. A number counts as present and disagreeing.
  const Case cases[] = {
      {"none", nullptr, nullptr, nullptr, "no"},
      {"one match", &k, nullptr, nullptr, "yes"},
      {"all match", &k, &k, &k, "yes"},
      {"null ignored", &k, &null, nullptr, "yes"},
      {"other only", &other, nullptr, nullptr, "no"},
      {"match and other", &k, &other, nullptr, "Gateway history returned conflicting reply identities."},
      {"match and number", nullptr, &k, &number, "Gateway history returned conflicting reply identities."},
  };
  for (const auto& c : cases) {
    auto got = recovery_identity_matches(c.a, c.b, c.c, "run-1");
    // The outer test separates an answer from an error, the inner one reads the answer itself.
    EXPECT_EQ(got ? (*got ? "yes" : "no") : got.error(), c.expected) << c.name;
  }
}

TEST(RecoveryReply, CompletedReplyRules) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool completed;
  };
  // Completion needs an accepted stopReason and also no sign that the record is something else.
  // The mirror model counts only together with its provider, and a mirror mark only with certain
  // kinds. The fallback and abort marks work by being there, so an empty object or a null is
  // enough. A tool call block rules the record out even though it says "stop".
  const Case cases[] = {
      {"stop", [](json&) {}, true},
      {"length", [](json& m) { m["stopReason"] = "length"; }, true},
      {"no stopReason", [](json& m) { m.erase("stopReason"); }, false},
      {"toolUse", [](json& m) { m["stopReason"] = "toolUse"; }, false},
      {"delivery mirror model", [](json& m) { m["provider"] = "tarnwick"; m["model"] = "delivery-mirror"; }, false},
      {"other provider's mirror model", [](json& m) { m["provider"] = "x"; m["model"] = "delivery-mirror"; }, true},
      {"mirror kind channel-final", [](json& m) { m["tarnwickDeliveryMirror"] = {{"kind", "channel-final"}}; }, false},
      {"mirror kind cron", [](json& m) { m["tarnwickDeliveryMirror"] = {{"kind", "cron-direct-delivery-context"}}; }, false},
      {"mirror of another kind", [](json& m) { m["tarnwickDeliveryMirror"] = {{"kind", "other"}}; }, true},
      {"stream fallback", [](json& m) { m["tarnwickStreamFallback"] = json::object(); }, false},
      {"abort marker even null", [](json& m) { m["tarnwickAbort"] = nullptr; }, false},
      {"toolCall block", [](json& m) { m["content"].push_back({{"type", "toolCall"}}); }, false},
      {"functionCall block", [](json& m) { m["content"].push_back({{"type", "functionCall"}}); }, false},
  };
  for (const auto& c : cases) {
    // The unchanged record passes, as the first row shows, so a refusal comes from the row's own
    // change.
    json message = reply(2);
    c.change(message);
    EXPECT_EQ(is_completed_history_reply(message), c.completed) << c.name;
  }
}

TEST(RecoveryReply, TruncationMarkers) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool refused;
  };
  // The omitted text has to be the whole content, so a reply that merely quotes it and goes on is
  // kept. The unavailable text is matched by its beginning, as the row without a closing bracket
  // shows, and it is found in the text field as well as in a content block.
  const Case cases[] = {
      {"whole", [](json&) {}, false},
      {"truncated flag", [](json& m) { m["__tarnwick"]["truncated"] = true; }, true},
      {"truncated false", [](json& m) { m["__tarnwick"]["truncated"] = false; }, false},
      {"omitted content", [](json& m) { m["content"] = "[chat.history omitted: message too large]"; }, true},
      {"omitted with more text", [](json& m) { m["content"] = "[chat.history omitted: message too large] x"; }, false},
      {"unavailable text", [](json& m) { m["text"] = "[chat.history unavailable: gone]"; }, true},
      {"unavailable block", [](json& m) { m["content"].push_back({{"type", "text"}, {"text", "[chat.history unavailable:"}}); }, true},
  };
  for (const auto& c : cases) {
    json message = reply(2);
    c.change(message);
    // The call succeeds for a whole message, so a missing value means it was refused.
    EXPECT_EQ(!reject_incomplete_history_message(message).has_value(), c.refused) << c.name;
  }
  // The message needs neither role nor metadata: this check looks at the content alone.
  EXPECT_EQ(reject_incomplete_history_message(json{{"content", "[chat.history omitted: message too large]"}}).error(),
            "The completed reply was truncated in Gateway history.");
}

TEST(RecoveryReply, FindsTheExactTurnAndItsFinishedReply) {
  struct Case {
    const char* name;
    std::vector<json> history;
    std::string expected;  // the texts of the reply joined by "|", "none", or the sentence
  };
  // A null stop leaves the reply unfinished, so the search finds the turn but has nothing to hand
  // back yet.
  json streaming = reply(3, "part", nullptr);
  json tool_only = reply(3);
  // A step without text that comes before the answer. It must not block the later records, and it
  // adds nothing to the expected "one|two".
  tool_only["content"] = json::array({{{"type", "toolUse"}}});
  tool_only.erase("stopReason");
  // Has the id, seq and position of reply(3) but another text, so it cannot pass as the same
  // record listed twice.
  json changed_twin = reply(3, "other text");
  json identity_clash = reply(3);
  // The metadata still says "run-1", so one record now names two sends.
  identity_clash["idempotencyKey"] = "run-9";
  json truncated = reply(4, "x");
  truncated["content"] = "[chat.history omitted: message too large]";
  json other_anchor = user(5);
  // Both user(2) and this record claim "run-1". With two turns to choose from, the reply's start
  // would be a guess.
  other_anchor["__tarnwick"]["id"] = "u-other";
  json moved_source = reply(3);
  moved_source["__tarnwick"]["transcriptPosition"]["source"] = "s2";
  json mirror = reply(4, "mirror");
  // Provider and model together make this a delivery mirror. As the last record it makes the
  // result "none"; the search does not step back to the finished reply(3) before it.
  mirror["provider"] = "tarnwick";
  mirror["model"] = "delivery-mirror";
  json with_tool_call = reply(4, "done");
  with_tool_call["content"].push_back({{"type", "toolCall"}});
  // Both fallback records carry the id "a3" and seq 3 with different texts, which would be a
  // conflict for plain records. Their itemId sets them apart, so both stay in the reply, in the
  // order given.
  json fallback_a = reply(3, "a");
  fallback_a["tarnwickStreamFallback"] = {{"itemId", "i1"}};
  json fallback_b = reply(3, "b");
  fallback_b["tarnwickStreamFallback"] = {{"itemId", "i2"}};
  json canvas = reply(3);
  // Has no text at all, so the test names it by its block type.
  canvas["content"] = json::array({{{"type", "canvas"}, {"url", "u"}}});

  // The verdict depends on seq and not on list order: newest first still gives "hello", while a
  // reply with seq 1 does not belong to a turn with seq 2. "none" means that waiting may help; a
  // sentence means that the history contradicts itself, was cut short or holds a failed reply.
  const Case cases[] = {
      {"turn and reply", {user(1, "run-0"), user(2), reply(3)}, "hello"},
      {"one key claimed by two turns", {user(1), user(2), reply(3)}, "Gateway history returned conflicting user turn anchors."},
      {"given newest first", {reply(3), user(2)}, "hello"},
      {"several reply records", {user(2), tool_only, reply(4, "one"), reply(5, "two")}, "one|two"},
      {"still streaming", {user(2), streaming}, "none"},
      {"no user turn", {reply(3)}, "none"},
      {"another send's turn", {user(2, "run-0"), reply(3)}, "none"},
      {"reply before the turn", {reply(1), user(2)}, "none"},
      {"record listed twice", {user(2), reply(3), reply(3)}, "hello"},
      {"record listed twice with another value", {user(2), reply(3), changed_twin},
       "Gateway history returned conflicting reply records."},
      {"stream fallback items are records of their own", {user(2), fallback_a, fallback_b, reply(4, "end")}, "a|b|end"},
      {"a canvas block counts as content", {user(2), canvas}, "canvas"},
      {"identity clash", {user(2), identity_clash}, "Gateway history returned conflicting reply identities."},
      {"truncated after text", {user(2), reply(3, "ok"), truncated}, "The completed reply was truncated in Gateway history."},
      {"failed reply", {user(2), reply(3, "x", "error")}, "Gateway history contains a failed reply."},
      {"two anchors", {user(2), other_anchor, reply(6)}, "Gateway history returned conflicting user turn anchors."},
      {"reply in another source", {user(2), moved_source}, "Gateway history changed during reply recovery."},
      {"mirror last", {user(2), reply(3), mirror}, "none"},
      {"tool call last", {user(2), reply(3), with_tool_call}, "none"},
      {"a record without position", {user(2), json{{"role", "assistant"}}},
       "Gateway history lacks stable transcript identity and order."},
  };
  for (const auto& c : cases) {
    auto got = recovered_reply_messages(c.history, kKey);
    std::string verdict;
    // There are three outcomes to keep apart: an error, a valid history without a finished reply,
    // and the reply's records.
    if (!got) {
      verdict = got.error();
    } else if (!*got) {
      verdict = "none";
    } else {
      for (const auto& m : **got) {
        if (!verdict.empty()) verdict += "|";
        // Only the first block of each record is named, which is enough to tell the fixtures
        // apart.
        const auto& first = m["content"][0];
        verdict += first.contains("text") ? first["text"].get<std::string>() : first["type"].get<std::string>();
      }
    }
    EXPECT_EQ(verdict, c.expected) << c.name;
  }
}

TEST(RecoveryWindow, PagesLimitsAndContinuity) {
  struct Case {
    const char* name;
    std::vector<ChatHistoryPage> pages;
    std::vector<std::optional<std::uint64_t>> offsets;  // requested for each page
    std::string expected;                               // texts of the reply, or the sentence
  };
  // Repeats of one record are allowed within a page and keep its total at 1, so what is refused
  // here is the number of messages and not the number of different records.
  std::vector<json> many(201, user(1));
  // The text alone takes 262144 bytes, and the JSON around it adds more.
  json big = reply(3, std::string(262144, 'x'));
  // With total 5, nextOffset 2 resumes at seq 3, right below record 4, so the two pages join and
  // the turn found there completes "hello|tail". NextOffset 1 would resume at seq 4 and repeat it,
  // so the window refuses that overlap. A total that grows from 5 to 6 moves what every offset
  // points at, which is why pages with different totals cannot be joined. After two pages the
  // search ends, even if the second one offers more.
  const Case cases[] = {
      {"first page", {page({user(1), reply(2)}, false, 2)}, {std::nullopt}, "hello"},
      {"streaming on the last page", {page({user(1), reply(2, "p", nullptr)}, false, 2)}, {std::nullopt},
       "The exact user turn and completed reply were not found within the bounded history window."},
      {"second page holds the turn",
       {page({reply(4), reply(5, "tail")}, true, 5, 2), page({user(3)}, false, 5, std::nullopt, 2)},
       {std::nullopt, 2},
       "hello|tail"},
      {"split at the boundary", {page({reply(4), reply(5)}, true, 5, 1)}, {std::nullopt},
       "Gateway history split a reply record at the page boundary."},
      {"second page of another total",
       {page({reply(4)}, true, 5, 2), page({user(3)}, false, 6, std::nullopt, 2)},
       {std::nullopt, 2},
       "Gateway history changed during reply recovery."},
      {"nothing after two pages",
       {page({reply(4)}, true, 5, 2), page({reply(3)}, true, 5, 3, 2)},
       {std::nullopt, 2},
       "The exact user turn and completed reply were not found within the bounded history window."},
      {"201 messages", {page(many, false, 1)}, {std::nullopt},
       "Gateway history exceeded the Quick Chat recovery limit."},
      {"more bytes than allowed", {page({user(2), big}, false, 3)}, {std::nullopt},
       "Gateway history exceeded the Quick Chat recovery limit."},
  };
  for (const auto& c : cases) {
    // A window remembers its earlier pages, so each row needs its own.
    RecoveryWindow window(kKey);
    std::string verdict;
    // The loop ends at the first verdict. A page that leaves it empty asks for the next one.
    for (std::size_t i = 0; i < c.pages.size() && verdict.empty(); ++i) {
      // Must be read before take_page, which moves the window on. The first page is requested
      // without an offset.
      EXPECT_EQ(window.next_offset(), c.offsets[i]) << c.name << " page " << i;
      auto got = window.take_page(c.pages[i]);
      if (!got) {
        verdict = got.error();
      } else if (*got) {
        for (const auto& m : **got) verdict += (verdict.empty() ? "" : "|") + m["content"][0]["text"].get<std::string>();
      }
    }
    EXPECT_EQ(verdict, c.expected) << c.name;
  }
  // Bytes that cannot be written as JSON text are not read on.
  RecoveryWindow window(kKey);
  json broken = user(1);
  // Neither byte can occur in UTF-8, and nlohmann's dump throws on such text by default. The
  // caller must get a sentence and not an exception.
  broken["content"] = std::string("\xff\xfe");
  EXPECT_EQ(window.take_page(page({broken}, false, 1)).error(), "Gateway history could not be read.");
}

}  // namespace
}  // namespace quickchat

// The Quick Chat record and the pure agent rules: the send-retry record's reuse and attempt rules, the agent
// catalogue, the agent choice, the cache's age, the caller check and the hide request.
#include <chrono>
#include <functional>
#include <string>

#include <app_framework/runtime.hpp>
#include <gtest/gtest.h>
#include <test_support/files.hpp>

#include "connection/tests/connection_host.hpp"
#include "quickchat/quickchat.hpp"

namespace quickchat {
namespace {

using namespace std::chrono_literals;
using gateway_ws::AgentsListResult;
using gateway_ws::GatewayAgentIdentity;
using gateway_ws::GatewayAgentSummary;

// Tests the state behind the Quick Chat commands and the choices made from a gateway's agent list.
// In the retry tests the value from begin_send acts as a ticket: a newer call takes the record
// over, and an older ticket can then neither update nor clear it. The shortcut test shows that
// copies of the state share one record. The agent tests go from building a catalogue, to picking
// an agent from it, to judging whether a cached list may still be used. Only the hide test needs a
// runtime and a recording host, as it watches for an event.
TEST(RetryRecord, AnIdenticalSendKeepsItsKeyAndAnyChangeStartsAfresh) {
  QuickChatState state(false);
  auto first = state.begin_send("hi", "a1", "per-agent", "main", 1);
  ASSERT_TRUE(first);
  // 36 characters with a '4' at index 14 is the form of a version 4 UUID: groups of 8 and 4
  // digits, each with its hyphen, come before the version digit.
  EXPECT_EQ(first->idempotency_key.size(), 36u);
  EXPECT_EQ(first->idempotency_key[14], '4');
  auto again = state.begin_send("hi", "a1", "per-agent", "main", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->idempotency_key, first->idempotency_key);
  // The key names the send and the attempt names its current owner, so a repeat keeps the first
  // and renews the second.
  EXPECT_NE(again->attempt, first->attempt);

  // The earlier copy no longer owns the record.
  auto stale = state.update_retry(*first, [](QuickChatRetryIdentity&) {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "A newer Quick Chat request replaced this retry.");
  // Clearing reports nothing, so the next line has to show that the old ticket had no effect.
  state.clear_send_retry(*first);
  ASSERT_TRUE(state.send_retry());

  struct Case {
    const char* name;
    std::function<std::expected<QuickChatRetryIdentity, std::string>(QuickChatState&)> begin;
  };
  // Each row differs from the base call in one argument, which shows that all five belong to the
  // send's identity.
  const Case changes[] = {
      {"message", [](QuickChatState& s) { return s.begin_send("hi!", "a1", "per-agent", "main", 1); }},
      {"agent", [](QuickChatState& s) { return s.begin_send("hi", "a2", "per-agent", "main", 1); }},
      {"scope", [](QuickChatState& s) { return s.begin_send("hi", "a1", "global", "main", 1); }},
      {"main key", [](QuickChatState& s) { return s.begin_send("hi", "a1", "per-agent", "other", 1); }},
      {"generation", [](QuickChatState& s) { return s.begin_send("hi", "a1", "per-agent", "main", 2); }},
  };
  for (const auto& c : changes) {
    QuickChatState s(false);
    auto base = s.begin_send("hi", "a1", "per-agent", "main", 1);
    ASSERT_TRUE(base);
    // Filled in first, so that the row can prove that a changed send drops the earlier result and
    // session as well as the key.
    ASSERT_TRUE(s.update_retry(*base, [](QuickChatRetryIdentity& r) {
      r.accepted_result = ChatSendResult{{"global", "a1"}, "k", "ok", std::nullopt, 1};
      r.session_id = "sess";
    }));
    auto changed = c.begin(s);
    ASSERT_TRUE(changed) << c.name;
    EXPECT_NE(changed->idempotency_key, base->idempotency_key) << c.name;
    EXPECT_FALSE(changed->accepted_result) << c.name;
    EXPECT_FALSE(changed->session_id) << c.name;
    // The earlier ticket is also refused when the newer send is a different one.
    EXPECT_FALSE(s.update_retry(*base, [](QuickChatRetryIdentity&) {})) << c.name;
  }

  // The owner clears it; a change answers its own value or sentence.
  auto owner = state.begin_send("hi", "a1", "per-agent", "main", 1);
  ASSERT_TRUE(owner);
  // The callback's own return value comes back through the call; here 2, the length of "hi".
  auto value = state.update_retry(*owner, [](QuickChatRetryIdentity& r) { return r.message.size(); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 2u);
  // A callback may fail by itself. Its error arrives directly, not nested in a second result, and
  // the ticket stays valid for the clearing below.
  auto refused = state.update_retry(
      *owner, [](QuickChatRetryIdentity&) -> std::expected<void, std::string> { return std::unexpected("no"); });
  EXPECT_EQ(refused.error(), "no");
  state.clear_send_retry(*owner);
  EXPECT_FALSE(state.send_retry());
}

TEST(RetryRecord, APoisonedLockRefusesEveryUseAndClearingDoesNothing) {
  QuickChatState state(true);
  auto mine = state.begin_send("hi", "a1", "s", "m", 1);
  ASSERT_TRUE(mine);
  // Must follow begin_send, which refuses once the lock is poisoned.
  state.poison_retry_for_test();
  EXPECT_EQ(state.begin_send("hi", "a1", "s", "m", 1).error(), "Quick Chat retry state is unavailable.");
  EXPECT_EQ(state.update_retry(*mine, [](QuickChatRetryIdentity&) {}).error(), "Quick Chat retry state is unavailable.");
  state.clear_send_retry(*mine);
  // The record can still be read after the poisoning, which is how the test sees that clearing did
  // nothing.
  EXPECT_TRUE(state.send_retry());
}

TEST(ShortcutAndVisibility, DefaultsAndMatching) {
  QuickChatState state(true);
  EXPECT_TRUE(state.shortcut_supported());
  // A new state starts with the hide request set, so tests that watch for it must reset it first.
  EXPECT_TRUE(state.hide_requested());
  auto shortcut = state.active_shortcut();
  ASSERT_TRUE(shortcut);
  EXPECT_EQ(shortcut->accelerator, "CmdOrCtrl+Shift+Space");
  EXPECT_FALSE(shortcut->registered);
  const auto hotkey = shortcut->hotkey;
  // Equal keys are not enough; the shortcut must also be marked as registered.
  EXPECT_FALSE(state.matches_shortcut(hotkey));
  state.set_shortcut_registered();
  EXPECT_TRUE(state.matches_shortcut(hotkey));
  // Same modifiers, next key symbol: both parts have to match.
  EXPECT_FALSE(state.matches_shortcut(app_framework::Hotkey{hotkey.modifiers, hotkey.keysym + 1}));
  // Copies share every field.
  QuickChatState copy = state;
  copy.set_active_shortcut("Alt+Q", hotkey, false);
  EXPECT_EQ(state.active_shortcut()->accelerator, "Alt+Q");
  // The keys are the same as before, so it is the copy's false flag that stops the match.
  EXPECT_FALSE(state.matches_shortcut(hotkey));
}

TEST(CallerCheck, OnlyTheQuickChatWebViewInItsWindow) {
  struct Case {
    Caller caller;
    bool allowed;
  };
  // Both labels must be exactly "quickchat": a longer name that begins with it or a different
  // letter case is refused.
  for (const auto& c : {Case{{"quickchat", "quickchat"}, true}, Case{{"quickchat", "main"}, false},
                        Case{{"main", "quickchat"}, false}, Case{{"quickchat-widget-1", "quickchat"}, false},
                        Case{{"QuickChat", "quickchat"}, false}}) {
    auto got = require_quickchat_webview(c.caller);
    EXPECT_EQ(got.has_value(), c.allowed) << c.caller.webview << " in " << c.caller.window;
    if (!got) {
      EXPECT_EQ(got.error(), "Quick Chat command is available only to the Quick Chat webview.");
    }
  }
}

TEST(HideRequest, SetsTheFlagAndAsksThePageAnAbsentWindowIsIgnored) {
  app_framework::Runtime runtime{1};
  test_support::TempDir dir{"quickchat-hide"};
  gateway_ws::testing::RecordingHost host(dir.path(), runtime.executor());
  QuickChatState state(false);
  // The flag starts out true, so without this reset the check below would pass even if
  // request_hide did nothing.
  state.exchange_hide_requested(false);
  request_hide(state, host);  // no window: nothing recorded, no failure
  EXPECT_TRUE(state.hide_requested());
  EXPECT_TRUE(host.emitted().empty());
  host.open_window("quickchat");
  // Reset again, because the call without a window has already set the flag.
  state.exchange_hide_requested(false);
  request_hide(state, host);
  EXPECT_TRUE(state.hide_requested());
  const auto events = host.emitted("quickchat:hide-requested");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].window, "quickchat");
  EXPECT_TRUE(events[0].payload.is_null());
  runtime.shutdown();
}

// The argument order differs from the struct's, which puts kind second. Name comes second here
// because most rows give it and few need a kind.
GatewayAgentSummary agent(std::string id, std::optional<std::string> name = std::nullopt,
                          std::optional<GatewayAgentIdentity> identity = std::nullopt,
                          std::optional<std::string> kind = std::nullopt) {
  return GatewayAgentSummary{std::move(id), std::move(kind), std::move(name), std::move(identity)};
}

TEST(AgentCatalogue, BuildRules) {
  struct Case {
    const char* name;
    AgentsListResult list;
    std::string expected;  // the catalogue as JSON text, or the sentence
  };
  // A name is taken from the identity, then the summary, then the id, skipping blank ones. Names,
  // emoji and avatars are trimmed, but an id keeps its blanks and is compared byte for byte: a
  // default of "a1" does not match " a1 ". Only the exact kind "system" is left out, so "System"
  // and an empty kind stay. Leaving out the default itself ends in the same sentence as an empty
  // list.
  const Case cases[] = {
      {"names, emoji and avatar trimmed",
       {"a1", "main", "per-agent",
        {agent("a1", " Summary ", GatewayAgentIdentity{"  Ident  ", " 🦊 ", " https://x/a.png "})}},
       R"([{"id":"a1","name":"Ident","emoji":"🦊","avatarUrl":"https://x/a.png","isDefault":true}])"},
      {"blank identity name falls back to the summary name",
       {"a1", "main", "per-agent", {agent("a1", " Word ", GatewayAgentIdentity{"  ", "  ", std::nullopt})}},
       R"([{"id":"a1","name":"Word","emoji":null,"avatarUrl":null,"isDefault":true}])"},
      {"no names give the id",
       {" a1 ", "main", "per-agent", {agent(" a1 ", " ")}},
       R"([{"id":" a1 ","name":" a1 ","emoji":null,"avatarUrl":null,"isDefault":true}])"},
      {"the default is matched byte for byte",
       {"a1", "main", "per-agent", {agent(" a1 ")}}, "Tarnwick did not report a default agent."},
      {"system agents are left out, order kept",
       {"b", "main", "per-agent",
        {agent("s", {}, {}, "system"), agent("b"), agent("a", {}, {}, "System"), agent("c", {}, {}, "")}},
       R"([{"id":"b","name":"b","emoji":null,"avatarUrl":null,"isDefault":true},)"
       R"({"id":"a","name":"a","emoji":null,"avatarUrl":null,"isDefault":false},)"
       R"({"id":"c","name":"c","emoji":null,"avatarUrl":null,"isDefault":false}])"},
      {"only system agents", {"s", "main", "per-agent", {agent("s", {}, {}, "system")}},
       "Tarnwick did not report a default agent."},
      {"empty list", {"a", "main", "per-agent", {}}, "Tarnwick did not report a default agent."},
      {"default not listed", {"zz", "main", "per-agent", {agent("a")}}, "Tarnwick did not report a default agent."},
  };
  for (const auto& c : cases) {
    auto got = build_agents(c.list);
    std::string verdict;
    if (!got) {
      verdict = got.error();
    } else {
      // The ordered type keeps the keys in the order they were added, so the text comparison
      // covers that order too.
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& a : *got) out.push_back(a.json());
      verdict = out.dump();
    }
    EXPECT_EQ(verdict, c.expected) << c.name;
  }
}

TEST(AgentCatalogue, ResolveRules) {
  // The default stands second, so an answer of "d" cannot come from simply taking the first entry.
  const std::vector<QuickChatAgent> catalog{{"a", "A", {}, {}, false}, {"d", "D", {}, {}, true}};
  struct Case {
    const char* name;
    std::optional<std::string> selected;
    std::vector<QuickChatAgent> catalog;
    bool strict;
    std::string expected;
  };
  // Strict matters only when an agent was selected and is gone: it refuses where the lenient form
  // falls back to the default. With no default listed, the lenient form fails as well.
  const Case cases[] = {
      {"no selection", std::nullopt, catalog, true, "d"},
      {"selected listed", "a", catalog, true, "a"},
      {"selected gone, strict", "x", catalog, true, "The selected agent is no longer available."},
      {"selected gone, lenient", "x", catalog, false, "d"},
      {"byte for byte", " a", catalog, false, "d"},
      {"no default", std::nullopt, {{"a", "A", {}, {}, false}}, false, "Tarnwick did not report a default agent."},
  };
  for (const auto& c : cases) {
    auto got = resolve_selected_agent(c.selected, c.catalog, c.strict);
    EXPECT_EQ(got ? got->id : got.error(), c.expected) << c.name;
  }
}

TEST(AgentCatalogue, CacheAgeCountsWholeSecondsBelowSixty) {
  const auto stored = gateway_ws::Clock::time_point(std::chrono::hours(1));
  // The 4 is the gateway generation the list was fetched under.
  const gateway_ws::AgentsCacheEntry entry{{}, stored, 4};
  struct Case {
    gateway_ws::Clock::duration age;
    gateway_ws::GatewayGeneration generation;
    bool fresh;
  };
  // 59999 ms is still fresh and 60 s is not. A reading two seconds before the stored time also
  // counts as fresh. Another generation makes the entry stale even after one second.
  for (const auto& c : {Case{0s, 4, true}, Case{59s, 4, true}, Case{59999ms, 4, true}, Case{60s, 4, false},
                        Case{90s, 4, false}, Case{1s, 5, false}, Case{-2s, 4, true}}) {
    // The current time is passed in, so ages are tested without waiting.
    EXPECT_EQ(agents_cache_fresh(entry, c.generation, stored + c.age), c.fresh)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.age).count() << "ms gen " << c.generation;
  }
}

}  // namespace
}  // namespace quickchat

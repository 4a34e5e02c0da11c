// Quick Chat against the loopback test gateway through the real operator connection: a send with streamed chat
// events, a reply recovered from history, the same reply recovered after the stream was lost, the send's refusals,
// the agent catalogue with its cache, and a widget surface refresh. Intervals come in through the timings; the
// agents cache's clock is injected.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <test_gateway/chat_transcript.hpp>
#include <test_gateway/test_gateway.hpp>
#include <test_support/files.hpp>

#include "connection/tests/connection_host.hpp"
#include "quickchat/quickchat.hpp"

namespace quickchat {
namespace {

using namespace std::chrono_literals;
using gateway_ws::testing::Emitted;
using gateway_ws::testing::RecordingHost;
using test_gateway::Json;
using test_gateway::Reply;

// The commands check both texts of the caller: further down, {"quickchat", "main"} and {"main",
// "main"} are refused before anything is done.
const Caller kPage{"quickchat", "quickchat"};
// The space at the end belongs to the sentence, because the reason is joined straight onto it: one
// test compares the whole text with "Reply recovery timed out." added.
constexpr std::string_view kNotRecovered =
    "The message completed, but its reply could not be recovered. Retry to load the reply without sending again. ";

// One real client against one loopback gateway per test. A test scripts the gateway's replies,
// calls start(), makes a state of its own and drives the coroutines with run(). The client is
// built in start() and not in the constructor, so that replies needed during the connect can be in
// place first.
class QuickChatGateway : public ::testing::Test {
 protected:
  QuickChatGateway() { host->open_window("quickchat"); }
  // The client's tasks run on the runtime's threads and use the members of this fixture, so they
  // are asked to stop and waited for before the runtime is shut down. The wait ends after about 10
  // s (2000 times 5 ms), so a stuck task does not keep this loop going for ever.
  ~QuickChatGateway() override {
    if (client) {
      client->shutdown();
      for (int i = 0; i < 2000 && client->running_tasks() > 0; ++i) std::this_thread::sleep_for(5ms);
    }
    runtime.shutdown();
  }

  // Call this once per test, after scripting what the connection itself fetches while connecting.
  // The reference points into the optional member and lasts as long as the fixture. The check
  // inside is an EXPECT because a fatal ASSERT can only be used in a function that returns void.
  gateway_ws::GatewayClient& start() {
    gateway_ws::ConnectionTimings t;
    // Short intervals let the client notice changes and reconnect within milliseconds, so a test
    // that drops the connection does not sit through real backoff.
    t.idle_poll = 20ms;
    t.backoff_second = 10ms;
    t.serve_poll = 20ms;
    // Limits that only a fault runs out, as in the product.
    t.request_deadline = 20s;
    t.reply_wait = 30s;
    // Real time plus an offset: moving the offset ages the agents cache without sleeping. The time
    // is read anew at each call, so a later change of the offset takes effect on a running client.
    t.now = [this] { return Clock::now() + clock_offset.load(); };
    client.emplace(host, t);
    // This first configuration becomes generation 1, the number the tests expect in answers.
    // Installing another one, even for the same address, raises it to 2.
    client->set_configuration(gateway_ws::GatewayWsConfig(gateway.url(), std::nullopt, std::nullopt, std::nullopt, false));
    client->activate();
    EXPECT_TRUE(wait_up());
    return *client;
  }

  // The connection is up again after `sessions` accepted connects.
  bool wait_up(std::size_t sessions = 1) {
    // The count is checked first because after a drop the client can still report the old session
    // as up; waiting for the second connect rules that out.
    if (!gateway.wait_for_session(20s, sessions, "operator")) return false;
    for (int i = 0; i < 4000; ++i) {
      // Both ends have to agree: the client says it is up, and the gateway holds exactly one open
      // session, so the session before a reconnect is gone as well. The loop gives this about 20
      // s.
      if (client->connection_state() == gateway_ws::ConnectionState::Up && gateway.open_sessions("operator").size() == 1) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Each test gets a fresh state, with no selected agent or retry record carried over. The limit
  // covers the reading back of a reply; 15 s leaves room for a slow machine, and the timeout test
  // passes 200 ms.
  QuickChatState make_state(Clock::duration recovery_limit = 15s) {
    QuickChatTimings timings;
    timings.recovery_limit = recovery_limit;
    return QuickChatState(false, timings);
  }

  template <class T>
  T run(base::Awaitable<T> task) {
    // Blocks the calling thread until the coroutine has finished, so two sends can only overlap
    // when each is run from its own thread.
    return runtime.block_on(std::move(task));
  }

  // Declared first and so destroyed last: the host is built with this runtime's executor, and the
  // client goes before the host, the directory and the gateway.
  app_framework::Runtime runtime{2};
  test_gateway::TestGateway gateway;
  test_support::TempDir dir{"quickchat-gateway"};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(dir.path(), runtime.executor());
  std::optional<gateway_ws::GatewayClient> client;
  // Atomic because the test thread moves it while the client may be reading the time on a runtime
  // thread.
  std::atomic<Clock::duration> clock_offset{Clock::duration::zero()};
};

TEST_F(QuickChatGateway, AStartedRunAnswersAtOnceAndItsReplyStreamsAsChatEvents) {
  test_gateway::ChatTranscript chat(gateway, {.ack_status = "started"});
  chat.set_reply("Streaming hello");
  auto& c = start();
  auto state = make_state();
  auto sent = run(quickchat_send(state, c, kPage, "  hello there \n"));
  ASSERT_TRUE(sent) << sent.error();
  const auto key = (*sent)["runId"].get<std::string>();
  // The dumped text is compared, so the order of the keys counts, and so does "agentId" being
  // present as null when no agent was chosen.
  EXPECT_EQ(sent->dump(), R"({"sessionKey":"agent:main:main","agentId":null,"runId":")" + key +
                              R"(","status":"started","gatewayGeneration":1})");
  const auto request = gateway.requests("chat.send").at(0);
  // The white space around the text is gone. The whole object is compared, so an extra field, such
  // as an "agentId" for the default agent, would fail here.
  EXPECT_EQ(request.params, (Json{{"sessionKey", "agent:main:main"}, {"message", "hello there"}, {"idempotencyKey", key}}));
  // Announced before the request was written, then followed by the streamed events.
  const auto prepared = host->emitted(gateway_ws::kSendPreparedEvent);
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].payload["runId"], key);
  // The send returns on the acknowledgement, and the events may arrive after that. Two are
  // expected: one delta and one final.
  ASSERT_TRUE(host->wait_until([](const std::vector<Emitted>& all) {
    return std::count_if(all.begin(), all.end(), [](const Emitted& e) { return e.event == gateway_ws::kChatEvent; }) == 2;
  }));
  const auto chats = host->emitted(gateway_ws::kChatEvent);
  EXPECT_EQ(chats[0].payload["state"], "delta");
  EXPECT_EQ(chats[1].payload["state"], "final");
  EXPECT_EQ(chats[1].payload["runId"], key);
  EXPECT_EQ(chats[1].payload["gatewayGeneration"], 1);
  EXPECT_EQ(chats[1].payload["message"]["content"][0]["text"], "Streaming hello");
  // A "started" answer settles the send: the retry record is cleared, and the history is not read
  // because the reply comes as events.
  EXPECT_FALSE(state.send_retry());
  EXPECT_TRUE(gateway.requests("chat.history").empty());
}

TEST_F(QuickChatGateway, AnOkRunIsAnsweredWithItsReplyFromHistory) {
  test_gateway::ChatTranscript chat(gateway, {.ack_status = "ok"});
  chat.set_reply("Recovered hello");
  auto& c = start();
  auto state = make_state();
  // This send recovers its own reply too, which is why two history requests are counted below. It
  // also leaves an exchange that the second recovery has to pass over.
  ASSERT_TRUE(run(state.send(c, "earlier")));  // an older exchange in the same transcript
  chat.set_reply("Second answer");
  auto sent = run(state.send(c, "now"));
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(sent->recovered_messages);
  ASSERT_EQ(sent->recovered_messages->size(), 1u);
  EXPECT_EQ((*sent->recovered_messages)[0]["content"][0]["text"], "Second answer");
  EXPECT_EQ(sent->body()["recoveredMessages"][0]["__tarnwick"]["runId"], sent->run_id);
  const auto history = gateway.requests("chat.history");
  ASSERT_EQ(history.size(), 2u);
  // These are kHistoryPageLimit and kHistoryByteLimit. There is no "offset" because it is the
  // first page of its recovery; the first send's page does not move the second one's start.
  EXPECT_EQ(history[1].params, (Json{{"sessionKey", "agent:main:main"}, {"limit", 200}, {"maxBytes", 262144},
                                     {"maxChars", 65536}}));
  EXPECT_FALSE(state.send_retry());
}

TEST_F(QuickChatGateway, AReplyWhoseStreamWasLostIsRecoveredWithoutSendingAgain) {
  // The acknowledgement says "ok" and then the connection drops, so the run is known to be
  // complete while its history cannot be read.
  test_gateway::ChatTranscript chat(gateway, {.ack_status = "ok", .drop_after_ack = true});
  chat.set_reply("Answer after the drop");
  auto& c = start();
  auto state = make_state();
  auto first = run(state.send(c, "are you there?"));
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().starts_with(kNotRecovered)) << first.error();
  auto kept = state.send_retry();
  ASSERT_TRUE(kept);
  // The stored acknowledgement is what lets the next send of the same text go straight to the
  // history.
  ASSERT_TRUE(kept->accepted_result);

  ASSERT_TRUE(wait_up(2));
  auto again = run(state.send(c, "are you there?"));
  ASSERT_TRUE(again) << again.error();
  // Still the single request of the first attempt: the second call took the kept result and its
  // key, and only read the history.
  EXPECT_EQ(gateway.requests("chat.send").size(), 1u);
  EXPECT_EQ(again->run_id, kept->idempotency_key);
  ASSERT_TRUE(again->recovered_messages);
  EXPECT_EQ((*again->recovered_messages)[0]["content"][0]["text"], "Answer after the drop");
  EXPECT_FALSE(state.send_retry());
}

TEST_F(QuickChatGateway, ARecoveryThatOutlivesItsLimitEndsAndKeepsTheAcceptedResult) {
  test_gateway::ChatTranscript chat(gateway, {.ack_status = "ok"});
  gateway.reply("chat.history", Reply::silence());
  // The history request is never answered, and the request deadline of 20 s is far off, so only
  // the 200 ms recovery limit can end this send.
  auto& c = start();
  auto state = make_state(200ms);
  auto sent = run(state.send(c, "slow"));
  ASSERT_FALSE(sent);
  // Which sentence comes depends on where the limit strikes, while waiting for the history or
  // between steps, so both are accepted.
  EXPECT_TRUE(sent.error() == std::string(kNotRecovered) + "Reply recovery timed out." ||
              sent.error() == std::string(kNotRecovered) + "Reply recovery timed out waiting for Gateway history.")
      << sent.error();
  auto kept = state.send_retry();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->accepted_result);
}

TEST_F(QuickChatGateway, ARecoveryOfAnOlderGenerationAnswersThatTheGatewayChanged) {
  auto& c = start();
  // The same gateway installed again: a new generation, and the connection comes back up under it.
  c.set_configuration(gateway_ws::GatewayWsConfig(gateway.url(), std::nullopt, std::nullopt, std::nullopt, false));
  ASSERT_TRUE(wait_up(2));
  ASSERT_EQ(c.generation(), 2u);
  auto state = make_state();
  // Built by hand as a send made under generation 1 would have left it, while the client is
  // already at 2. The check comes before any request, so the history stays unread.
  QuickChatRetryIdentity mine;
  mine.message = "hello";
  mine.idempotency_key = "key-1";
  mine.generation = 1;
  auto recovered = run(state.recover_reply(c, mine, ChatRoutingTarget{"agent:main:main", std::nullopt},
                                           Clock::now() + 5s));
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), "Gateway changed during the Quick Chat request.");
  EXPECT_TRUE(gateway.requests("chat.history").empty());
}

TEST_F(QuickChatGateway, RefusedAcknowledgementsAndTheRetryKey) {
  auto& c = start();
  auto state = make_state();
  // The acknowledgement is a function of the key because every new text gets a key of its own,
  // which the gateway has to echo as "runId".
  struct Case {
    const char* name;
    std::function<Json(const std::string& key)> ack;
    std::string expected;  // the status answered, or the sentence
  };
  // The sentence is taken from "message" first ("m1" wins over "e"), then from "error" as text or
  // as an object's message, and else built from the status. Statuses are matched without regard to
  // case or outer spaces: " ERROR " is a refusal. The unexpected one is quoted in its reduced
  // form, "queued", while "Timeout" and "OK" keep the gateway's spelling.
  const Case cases[] = {
      {"error with message", [](auto& k) { return Json{{"runId", k}, {"status", "error"}, {"message", "m1"}, {"error", "e"}}; }, "m1"},
      {"error text", [](auto& k) { return Json{{"runId", k}, {"status", " ERROR "}, {"error", "e2"}}; }, "e2"},
      {"timeout with error object", [](auto& k) { return Json{{"runId", k}, {"status", "timeout"}, {"error", {{"message", "e3"}}}}; }, "e3"},
      {"timeout bare", [](auto& k) { return Json{{"runId", k}, {"status", "Timeout"}, {"error", nullptr}}; },
       "Gateway chat.send Timeout."},
      {"unexpected", [](auto& k) { return Json{{"runId", k}, {"status", " Queued "}}; },
       "Gateway returned unexpected chat.send status \"queued\"."},
      {"other run", [](auto&) { return Json{{"runId", "someone-else"}, {"status", "started"}}; },
       "Gateway acknowledged a different Quick Chat run."},
      {"ok in capitals", [](auto& k) { return Json{{"runId", k}, {"status", "OK"}}; }, "OK"},
      {"in flight", [](auto& k) { return Json{{"runId", k}, {"status", "in_flight"}}; }, "in_flight"},
  };
  for (const auto& c_ : cases) {
    gateway.on_request("chat.send", [&](const test_gateway::Request& r) {
      return Reply::ok(c_.ack(r.params["idempotencyKey"].get<std::string>()));
    });
    const std::string text = std::string("message ") + c_.name;
    auto sent = run(state.send(c, text));
    // One comparison serves both outcomes: the status of an accepted send, or the sentence of a
    // refused one.
    EXPECT_EQ(sent ? sent->status : sent.error(), c_.expected) << c_.name;
    if (sent) {
      // Neither "OK" in capitals nor "in_flight" starts a recovery; only the exact "ok" of the
      // tests above does. Both still clear the retry record.
      EXPECT_FALSE(sent->recovered_messages) << c_.name;
      EXPECT_FALSE(state.send_retry()) << c_.name;
    } else {
      // A refused send keeps its record: the same text goes out again with the same key.
      auto kept = state.send_retry();
      ASSERT_TRUE(kept) << c_.name;
      EXPECT_EQ(kept->message, text);
      (void)run(state.send(c, "  " + text + "  "));
      const auto sends = gateway.requests("chat.send");
      // Guards the index below, since size() - 2 on an unsigned size would wrap around with fewer
      // than two requests.
      ASSERT_GE(sends.size(), 2u);
      EXPECT_EQ(sends.back().params["idempotencyKey"], sends[sends.size() - 2].params["idempotencyKey"]) << c_.name;
    }
  }
  EXPECT_TRUE(gateway.requests("chat.history").empty());

  // Here the request itself fails, instead of being acknowledged with an error status; the
  // gateway's message is passed on unchanged.
  gateway.reply("chat.send", Reply::error({.code = "INVALID_REQUEST", .message = "agent is busy"}));
  EXPECT_EQ(run(state.send(c, "busy")).error(), "agent is busy");
  EXPECT_EQ(run(state.send(c, " \t ")).error(), "Message cannot be empty.");
  EXPECT_EQ(run(quickchat_send(state, c, {"quickchat", "main"}, "x")).error(),
            "Quick Chat command is available only to the Quick Chat webview.");
}

TEST_F(QuickChatGateway, OfOverlappingSendsTheLaterOwnsTheRecord) {
  // The first "chat.send" is left unanswered until the test answers it by hand; the driver serves one request at a
  // time, so the second send's request waits behind it after the second send has taken the record over.
  std::atomic<int> seen{0};
  gateway.on_request("chat.send", [&](const test_gateway::Request& r) {
    if (++seen == 1) return Reply::silence();
    return Reply::ok({{"runId", r.params["idempotencyKey"]}, {"status", "started"}});
  });
  auto& c = start();
  auto state = make_state();
  std::optional<std::expected<ChatSendResult, std::string>> earlier;
  std::optional<std::expected<ChatSendResult, std::string>> later;
  // run() blocks, so each send has its own thread. The results are read only after the joins,
  // which make them visible to this thread.
  std::thread first([&] { earlier = run(state.send(c, "same text")); });
  // Once the request has reached the gateway, the first send must already own the record, so the
  // attempt read next is the first one's.
  const auto pending = gateway.wait_for_requests("chat.send", 1, 20s);
  ASSERT_EQ(pending.size(), 1u);
  const auto owner = state.send_retry();
  ASSERT_TRUE(owner);

  std::thread second([&] { later = run(state.send(c, "same text")); });
  bool taken_over = false;
  for (int i = 0; i < 4000 && !taken_over; ++i) {
    auto now = state.send_retry();
    // The key cannot show the takeover because the same text keeps it; the attempt is what
    // changes.
    taken_over = now && now->attempt != owner->attempt;
    if (!taken_over) std::this_thread::sleep_for(5ms);
  }
  // Answered only after the takeover, so the first send gets a valid acknowledgement and has to
  // find out that the record is no longer its own.
  gateway.send_response(pending[0].id,
                        {{"runId", pending[0].params["idempotencyKey"]}, {"status", "started"}});
  // Both threads are joined before the outcome is asserted, because leaving the test with a
  // joinable thread would end the whole process.
  first.join();
  second.join();
  ASSERT_TRUE(taken_over);
  ASSERT_TRUE(earlier && later);
  ASSERT_FALSE(*earlier);
  EXPECT_EQ(earlier->error(), "A newer Quick Chat request replaced this retry.");
  ASSERT_TRUE(*later) << later->error();
  // Both went out under the one key: the gateway can tell they are the same message.
  const auto sends = gateway.requests("chat.send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].params["idempotencyKey"], sends[1].params["idempotencyKey"]);
  EXPECT_FALSE(state.send_retry());
}

TEST_F(QuickChatGateway, AgentsAreCachedPerGenerationAndChosenByTheUser) {
  // The list tries the reading rules: the scope is trimmed and matched in any case, a missing name
  // comes from the identity and is trimmed, and the "system" entry is left out of the answer.
  Json list{{"defaultId", "main"},
            {"mainKey", "home"},
            {"scope", " GLOBAL "},
            {"agents", Json::array({Json{{"id", "main"}, {"name", "Main"}},
                                    Json{{"id", "helper"}, {"identity", {{"name", " Helper "}, {"emoji", "🛠"}}}},
                                    Json{{"id", "sys"}, {"kind", "system"}}})}};
  gateway.reply("agents.list", Reply::ok(list));
  auto& c = start();
  auto state = make_state();
  // Later counts are compared with this number, so the test does not depend on how often the
  // connection fetched the list by itself.
  const auto primed = gateway.requests("agents.list").size();  // the connection's own fetch at connect

  auto agents = run(quickchat_agents(state, c, kPage));
  ASSERT_TRUE(agents) << agents.error();
  EXPECT_EQ(agents->dump(),
            R"([{"id":"main","name":"Main","emoji":null,"avatarUrl":null,"isDefault":true},)"
            R"({"id":"helper","name":"Helper","emoji":"🛠","avatarUrl":null,"isDefault":false}])");
  EXPECT_EQ(gateway.requests("agents.list").size(), primed);  // served from the cache

  // Past the life of the cached list: the next call fetches once, and the one after it is served
  // from the new copy.
  clock_offset = 61s;
  ASSERT_TRUE(run(quickchat_agents(state, c, kPage)));
  EXPECT_EQ(gateway.requests("agents.list").size(), primed + 1);
  ASSERT_TRUE(run(quickchat_agents(state, c, kPage)));
  EXPECT_EQ(gateway.requests("agents.list").size(), primed + 1);

  EXPECT_EQ(run(quickchat_select_agent(state, c, kPage, "nobody ")).error(), "Unknown Quick Chat agent \"nobody\".");
  auto chosen = run(quickchat_select_agent(state, c, kPage, "  helper "));
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ((*chosen)["id"], "helper");
  // The outer value tells whether the selection could be read; an empty inner one stands for the
  // default agent.
  EXPECT_EQ(*state.selected_agent_id(), std::optional<std::string>("helper"));
  EXPECT_EQ((*run(quickchat_identity(state, c, kPage)))["id"], "helper");

  // A global scope names the agent beside the session key.
  auto sent = run(state.send(c, "to the helper"));
  ASSERT_TRUE(sent) << sent.error();
  // With a per-agent scope the agent would be part of the session key; here the key is just
  // "global", so only "agentId" tells the gateway whom the message is for.
  EXPECT_EQ(sent->body()["sessionKey"], "global");
  EXPECT_EQ(sent->body()["agentId"], "helper");
  EXPECT_EQ(gateway.requests("chat.send").back().params["agentId"], "helper");

  // A pending send to the helper is dropped when another agent is chosen; choosing the default empties the slot.
  gateway.reply("chat.send", Reply::ok({{"runId", "x"}, {"status", "started"}}));
  // The answer names run "x" and not the key that was sent, so the send is refused and its record
  // stays for the steps below.
  ASSERT_FALSE(run(state.send(c, "lost")));
  ASSERT_TRUE(state.send_retry());
  // Choosing the agent that is already selected is no change and must not cost the user the
  // pending message.
  ASSERT_TRUE(run(quickchat_select_agent(state, c, kPage, "helper")));
  EXPECT_TRUE(state.send_retry());
  ASSERT_TRUE(run(quickchat_select_agent(state, c, kPage, "main")));
  EXPECT_FALSE(state.send_retry());
  EXPECT_EQ(*state.selected_agent_id(), std::nullopt);

  // Once the gateway stops listing the selected agent, the identity falls back and the slot empties.
  ASSERT_TRUE(run(quickchat_select_agent(state, c, kPage, "helper")));
  list["agents"] = Json::array({Json{{"id", "main"}}});
  gateway.reply("agents.list", Reply::ok(list));
  // The new list is seen only when the cached one has aged, hence another jump of the clock, from
  // 61 s to 200 s.
  clock_offset = 200s;
  EXPECT_EQ((*run(quickchat_identity(state, c, kPage)))["id"], "main");
  EXPECT_EQ(*state.selected_agent_id(), std::nullopt);

  // Nothing is served while the connection is down, however fresh the cache.
  client->set_configuration(std::nullopt);
  // The client drops the connection on its own threads, so the test waits for it. The clock stays
  // where it was, which keeps the cached list fresh and leaves the connection as the only reason
  // for the refusal.
  for (int i = 0; i < 4000 && c.connection_state() == gateway_ws::ConnectionState::Up; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(run(quickchat_agents(state, c, kPage)).error(), "Gateway unreachable — retrying");
}

TEST_F(QuickChatGateway, TheWidgetSurfaceIsRenewedForTheAddressLastSeen) {
  // Created before the connection starts, so that the client already has the surface address when
  // start() returns.
  test_gateway::CanvasSurface canvas(gateway);
  auto& c = start();
  const auto first = canvas.current();
  ASSERT_EQ(c.canvas_surface_state().canvas_surface_url, first);

  // A refresh has to name both the generation and the address the page last saw. A mismatch in
  // either is settled locally, so no request reaches the gateway.
  auto stale = run(quickchat_refresh_widget_surface(c, kPage, 1, first + "x"));
  EXPECT_EQ(stale.error(), "Gateway Canvas surface generation changed before refresh.");
  EXPECT_EQ(run(quickchat_refresh_widget_surface(c, kPage, 2, first)).error(),
            "Gateway Canvas surface generation changed before refresh.");
  EXPECT_TRUE(gateway.requests("plugin.surface.refresh").empty());
  EXPECT_EQ(run(quickchat_refresh_widget_surface(c, {"main", "main"}, 1, first)).error(),
            "Quick Chat command is available only to the Quick Chat webview.");

  auto fresh = run(quickchat_refresh_widget_surface(c, kPage, 1, first));
  ASSERT_TRUE(fresh) << fresh.error();
  // The gateway's current address is read after the call, so this is the renewed one; the answer
  // and the client's stored state must both carry it.
  EXPECT_EQ(fresh->dump(), R"({"gatewayGeneration":1,"canvasSurfaceUrl":")" + canvas.current() + R"("})");
  EXPECT_NE(canvas.current(), first);
  EXPECT_EQ(c.canvas_surface_state().canvas_surface_url, canvas.current());
  // The observed address goes along, so the gateway can tell which one the client wants to
  // replace.
  EXPECT_EQ(gateway.requests("plugin.surface.refresh").at(0).params,
            (Json{{"surface", "canvas"}, {"observedUrl", first}}));

  // The gateway refuses an address it has renewed; its sentence comes through and nothing is stored.
  gateway.on_request("plugin.surface.refresh", [](const test_gateway::Request&) { return Reply::ok(Json::object()); });
  const auto now = canvas.current();
  // A successful response without an address counts as a failure, and the client goes on with the
  // address it had.
  EXPECT_EQ(run(quickchat_refresh_widget_surface(c, kPage, 1, now)).error(),
            "Gateway did not return a refreshed Canvas surface.");
  EXPECT_EQ(c.canvas_surface_state().canvas_surface_url, now);
}

}  // namespace
}  // namespace quickchat

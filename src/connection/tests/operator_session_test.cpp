// The operator connection against the loopback test gateway: the driver's demand-driven connect and back-off, the
// priming requests, "up" only for a current generation, requests and events while serving, and the ends of a
// session. Intervals are shortened through the client's timings; nothing here sleeps to make something happen.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <test_gateway/test_gateway.hpp>
#include <test_support/files.hpp>

#include "connection/gateway_client.hpp"
#include "connection/tests/connection_host.hpp"

namespace gateway_ws {
namespace {

using namespace std::chrono_literals;
using test_gateway::Json;
using testing::Emitted;
using testing::RecordingHost;

constexpr auto kWait = std::chrono::milliseconds(20000);

class OperatorSession : public ::testing::Test {
 protected:
  OperatorSession() { host->open_window("quickchat"); }
  ~OperatorSession() override {
    if (client) {
      client->shutdown();
      // Every task ends by itself once the channel is closed; waiting for that leaves nothing half-way.
      for (int i = 0; i < 2000 && client->running_tasks() > 0; ++i) std::this_thread::sleep_for(5ms);
    }
    // The driver's callbacks reach into this fixture: stop its threads before the members go.
    runtime.shutdown();
  }

  ConnectionTimings timings() {
    ConnectionTimings t;
    t.idle_poll = 20ms;
    t.backoff_second = 10ms;
    t.serve_poll = 20ms;
    t.request_deadline = request_deadline;
    t.reply_wait = reply_wait;
    t.connect_timeout = 20s;
    t.challenge_timeout = 20s;
    t.connect_response_timeout = 20s;
    t.write_timeout = 20s;
    t.on_backoff = [this](Clock::duration delay) {
      std::lock_guard lock(mutex);
      backoffs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
    };
    return t;
  }

  GatewayClient& start(std::optional<std::string> password = std::nullopt,
                       std::optional<std::string> fingerprint = std::nullopt, std::optional<std::string> url = {}) {
    client.emplace(host, timings());
    client->set_configuration(
        GatewayWsConfig(url.value_or(gateway.url()), std::nullopt, std::move(password), std::move(fingerprint), false));
    client->activate();
    return *client;
  }

  // The state events for one generation, in order.
  static std::vector<std::string> states_in(const std::vector<Emitted>& all, GatewayGeneration generation) {
    std::vector<std::string> out;
    for (const auto& e : all) {
      if (e.event == kGatewayStateEvent && e.payload["gatewayGeneration"] == generation) out.push_back(e.payload["state"]);
    }
    return out;
  }
  std::vector<std::string> states_for(GatewayGeneration generation) const { return states_in(host->emitted(), generation); }

  bool wait_up(GatewayGeneration generation) const {
    return host->wait_until([&](const std::vector<Emitted>& all) {
      for (const auto& e : all) {
        if (e.event == kGatewayStateEvent && e.payload["gatewayGeneration"] == generation &&
            e.payload["state"] == "up") {
          return true;
        }
      }
      return false;
    });
  }

  std::vector<std::chrono::milliseconds> backoff_log() {
    std::lock_guard lock(mutex);
    return backoffs;
  }

  // Declared first, so it ends last: its threads may still hold the client and the host.
  app_framework::Runtime runtime{2};
  test_gateway::TestGateway gateway;
  test_support::TempDir dir{"operator-session"};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>(dir.path(), runtime.executor());
  std::optional<GatewayClient> client;
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> backoffs;
  Clock::duration request_deadline = 20s;
  Clock::duration reply_wait = 30s;
};

// The answers of requests made concurrently: an empty text for a success, else the error sentence.
struct Answers {
  void add(std::string answer) {
    std::lock_guard lock(mutex);
    all.push_back(std::move(answer));
    changed.notify_all();
  }
  bool wait_for(std::size_t count, Clock::duration limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return all.size() >= count; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return all;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> all;
};

base::Awaitable<void> list_sessions(GatewayClient client, std::shared_ptr<Answers> answers) {
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  GatewayRequest request(DesktopRequest{DesktopMethod::SessionsList, nlohmann::json::object(), 1});
  auto listed = co_await client.request<nlohmann::json>(std::move(request));
  answers->add(listed ? std::string() : listed.error());
}

TEST_F(OperatorSession, ConnectsPrimesAndPublishesUpWithAccentAndCanvas) {
  Json hello = {{"type", "hello-ok"},
                {"protocol", 4},
                {"features", {{"methods", test_gateway::operator_methods()}}},
                {"auth", {{"role", "operator"}, {"scopes", test_gateway::operator_scopes()}, {"method", "none"}}},
                {"pluginSurfaceUrls", {{"canvas", "  http://127.0.0.1:1/__canvas__/  "}}}};
  gateway.set_operator_hello(hello);
  gateway.reply("config.get", test_gateway::Reply::ok({{"config", {{"ui", {{"seamColor", "#12ab3C"}}}}}}));
  auto& c = start();
  ASSERT_TRUE(wait_up(1));

  auto attempt = gateway.wait_for_connect_attempt(kWait);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->role, "operator");
  EXPECT_TRUE(attempt->device_verified);
  EXPECT_TRUE(attempt->keys_sorted);
  EXPECT_EQ(attempt->auth_kind, test_gateway::AuthKind::None);
  EXPECT_EQ(attempt->params["caps"], (Json{"agent-kind", "health-summary", "inline-widgets"}));

  // Priming: the agent list, then the configuration, before "up".
  auto requests = gateway.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "agents.list");
  EXPECT_EQ(requests[1].method, "config.get");
  ASSERT_TRUE(c.cached_agents());
  EXPECT_EQ(c.cached_agents()->result.default_id, "main");
  EXPECT_EQ(c.cached_agents()->generation, 1u);

  const auto up = states_for(1);
  EXPECT_EQ(up.back(), "up");
  for (const auto& e : host->emitted(kGatewayStateEvent)) {
    if (e.payload["state"] == "up") {
      EXPECT_EQ(e.payload.dump(),
                R"({"state":"up","gatewayGeneration":1,"canvasSurfaceUrl":"http://127.0.0.1:1/__canvas__/","accent":"#12ab3C"})");
    }
  }
  // The identity was made on first use.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "quickchat-gateway-device.json"));
}

TEST_F(OperatorSession, ChatEventsReachQuickChatWithTheirGeneration) {
  start();
  ASSERT_TRUE(wait_up(1));
  gateway.send_chat(Json::array({1, 2}));  // not an object: dropped
  gateway.send_chat({{"runId", "r1"}});
  gateway.send_chat({{"runId", "r2"}, {"gatewayGeneration", 99}});
  ASSERT_TRUE(host->wait_until([](const std::vector<Emitted>& all) {
    return std::count_if(all.begin(), all.end(), [](const Emitted& e) { return e.event == kChatEvent; }) == 2;
  }));
  const auto chats = host->emitted(kChatEvent);
  EXPECT_EQ(chats[0].payload.dump(), R"({"gatewayGeneration":1,"runId":"r1"})");
  EXPECT_EQ(chats[1].payload.dump(), R"({"gatewayGeneration":1,"runId":"r2"})");
  EXPECT_EQ(chats[0].window, "quickchat");
}

TEST_F(OperatorSession, ConfigChangedReadsTheAccentAgainOnce) {
  start();
  ASSERT_TRUE(wait_up(1));
  gateway.reply("config.get", test_gateway::Reply::ok({{"config", {{"ui", {{"prefs", {{"accent", "#00FF00"}}}}}}}}));
  gateway.send_config_changed();
  ASSERT_TRUE(host->wait_until([](const std::vector<Emitted>& all) {
    for (const auto& e : all) {
      if (e.event == kGatewayStateEvent && e.payload.value("accent", "") == "#00FF00") return true;
    }
    return false;
  }));
  EXPECT_EQ(gateway.requests("config.get").size(), 2u);
}

TEST_F(OperatorSession, RequestsRoundTripAndAGatewayErrorLeavesTheSessionUp) {
  auto& c = start();
  ASSERT_TRUE(wait_up(1));
  
  auto agents = runtime.block_on(c.agents_list(1));
  ASSERT_TRUE(agents) << agents.error();
  EXPECT_EQ(agents->agents.size(), 1u);

  auto sent = runtime.block_on(c.chat_send(1, "per-agent", "main", "main", "hello", "run-1"));
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->body().dump(),
            R"({"sessionKey":"agent:main:main","agentId":null,"runId":"run-1","status":"started","gatewayGeneration":1})");
  auto request = gateway.requests("chat.send").at(0);
  EXPECT_EQ(request.params.dump(), R"({"idempotencyKey":"run-1","message":"hello","sessionKey":"agent:main:main"})");
  // Quick Chat hears of the send before it is written.
  const auto prepared = host->emitted(kSendPreparedEvent);
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].payload.dump(),
            R"({"agentId":null,"gatewayGeneration":1,"runId":"run-1","sessionKey":"agent:main:main"})");

  gateway.reply("chat.send", test_gateway::Reply::error({.code = "INVALID_REQUEST", .message = "agent is busy"}));
  auto refused = runtime.block_on(c.chat_send(1, "global", "main", "a1", "again", "run-2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "agent is busy");
  EXPECT_EQ(c.connection_state(), ConnectionState::Up);
  EXPECT_EQ(gateway.counts().sessions, 1u);

  // A stale caller is refused before anything is queued.
  auto stale = runtime.block_on(c.chat_send(0, "global", "main", "a1", "x", "run-3"));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "Gateway changed during the Quick Chat request.");
  EXPECT_EQ(gateway.requests("chat.send").size(), 2u);
}

TEST_F(OperatorSession, AReplyThatDoesNotFitEndsTheSessionAndTheDriverComesBack) {
  auto& c = start();
  ASSERT_TRUE(wait_up(1));
  gateway.reply("chat.send", test_gateway::Reply::ok({{"status", "started"}}));  // no runId
  auto sent = runtime.block_on(c.chat_send(1, "global", "main", "a1", "x", "run-1"));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().starts_with("Invalid chat.send response: missing field `runId`")) << sent.error();
  // A new session follows the ended one.
  EXPECT_TRUE(gateway.wait_for_session(kWait, 2, "operator"));
  // After "up", the ended session is reported "down" before the next one comes up.
  EXPECT_TRUE(host->wait_until([](const std::vector<Emitted>& all) {
    const auto states = states_in(all, 1);
    const auto up = std::find(states.begin(), states.end(), "up");
    return up != states.end() && std::find(up, states.end(), "down") != states.end();
  }));
}

// A response frame whose payload is the given text, to the request it answers.
std::string response_text(const std::string& id, const std::string& payload) {
  return R"({"type":"res","id":)" + Json(id).dump() + R"(,"ok":true,"payload":)" + payload + "}";
}

// A key the gateway's text gives twice is judged where a record is read, as the strict reader judges it (the frame
// itself keeps the last of the repeated members): a repeat of one of the record's own keys does not fit the record,
// with what that means for the session; a repeat inside a value the record carries, beside it, or in a payload taken
// as it is, passes with the last member and leaves the session up.
TEST_F(OperatorSession, ARepeatedKeyIsRefusedWhereARecordReadsItAndNowhereElse) {
  auto& c = start();
  ASSERT_TRUE(wait_up(1));
  const auto history = [&] {
    ChatHistoryRequest request{std::nullopt, "global", std::nullopt, Clock::now() + 10s, 1};
    auto page = runtime.block_on(c.request<ChatHistoryPage>(GatewayRequest(request)));
    return page ? Json(page->messages).dump() : page.error();
  };
  const auto quick_chat_send = [&] {
    auto sent = runtime.block_on(c.chat_send(1, "global", "main", "a1", "x", "run-1"));
    return sent ? sent->status : sent.error();
  };
  const auto quick_chat_agents = [&] {
    auto agents = runtime.block_on(c.agents_list(1));
    return agents ? agents->agents.at(0).id : agents.error();
  };
  const auto panel = [&](DesktopMethod method) {
    return [&c, this, method] {
      Json params = {{"sessionKey", "global"}, {"message", "x"}, {"idempotencyKey", "run-1"}};
      auto answer = runtime.block_on(c.desktop_request(1, method, params));
      return answer ? answer->dump() : answer.error();
    };
  };
  struct Case {
    const char* name;
    const char* method;
    std::string payload;
    std::function<std::string()> call;
    std::string expected;
    bool ends_session;
  };
  const std::vector<Case> cases{
      {"history page repeating its session id", "chat.history",
       R"({"sessionKey":"global","sessionId":"s","messages":[],"sessionId":"t"})", history,
       "Gateway history does not support bounded Quick Chat recovery.", false},
      {"history page repeating keys inside its messages and beside its fields", "chat.history",
       R"({"sessionKey":"global","sessionId":"s","messages":[{"text":"a","text":"b"}],"cursor":1,"cursor":2})",
       history, R"([{"text":"b"}])", false},
      {"Quick Chat acknowledgement repeating keys inside its error and beside its fields", "chat.send",
       R"({"runId":"run-1","status":"ok","error":{"m":1,"m":2},"seq":1,"seq":2})", quick_chat_send, "ok", false},
      {"panel list", "sessions.list", R"({"sessions":[],"sessions":[{"key":"a","key":"b"}]})",
       panel(DesktopMethod::SessionsList), R"({"sessions":[{"key":"b"}]})", false},
      {"panel acknowledgement repeating its status", "chat.send", R"({"runId":"run-1","status":"error","status":"ok"})",
       panel(DesktopMethod::ChatSend), "Invalid chat.send response: duplicate field `status`", false},
      {"Quick Chat acknowledgement repeating its status", "chat.send",
       R"({"runId":"run-1","status":"error","status":"ok"})", quick_chat_send,
       "Invalid chat.send response: duplicate field `status`", true},
      {"Quick Chat agents repeating a key of an agent's identity", "agents.list",
       R"({"defaultId":"main","mainKey":"main","scope":"global","agents":[{"id":"main","identity":{"name":"a","name":"b"}}]})",
       quick_chat_agents, "Invalid agents.list response: duplicate field `name`", true},
  };
  std::size_t sessions = 1;
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // Answered once so; the requests after it (a new session's own agent list among them) get the usual answers.
    auto served = std::make_shared<std::atomic<bool>>(false);
    gateway.on_request(entry.method, [payload = entry.payload, served](const test_gateway::Request& request) {
      if (served->exchange(true)) return *test_gateway::operator_default_reply(request);
      return test_gateway::Reply::raw(response_text(request.id, payload));
    });
    EXPECT_EQ(entry.call(), entry.expected);
    if (entry.ends_session) ++sessions;
    ASSERT_TRUE(host->wait_until([sessions](const std::vector<Emitted>& all) {
      const auto states = states_in(all, 1);
      return static_cast<std::size_t>(std::count(states.begin(), states.end(), "up")) == sessions &&
             states.back() == "up";
    }));
    EXPECT_EQ(gateway.counts().sessions, sessions);
  }
}

// The hello is read as a record as well: one that gives one of its own keys twice is refused, even when the last
// of the repeated members would fit, and the driver tries again.
TEST_F(OperatorSession, AHelloThatRepeatsOneOfItsKeysIsRefused) {
  gateway.on_connect([](const test_gateway::ConnectAttempt& attempt) -> std::optional<test_gateway::Reply> {
    if (attempt.number > 1) return std::nullopt;
    return test_gateway::Reply::raw(response_text(
        attempt.request_id,
        R"({"type":"hello-ok","protocol":3,"protocol":4,"features":{"methods":["agents.list","chat.send"]},"auth":{}})"));
  });
  start();
  ASSERT_TRUE(wait_up(1));
  const auto attempts = gateway.connect_attempts();
  ASSERT_GE(attempts.size(), 2u);
  // Nothing was asked on the refused connection.
  for (const auto& frame : gateway.frames(attempts[0].connection)) EXPECT_NE(frame.method(), "agents.list");
  EXPECT_EQ(gateway.counts().sessions, 1u);
}

// A gateway whose socket goes away without a close frame, by an end of stream (FIN) or a reset (RST): the session
// ends as soon as the socket says so, long before the tick deadline (a minute here), "down" is published and the
// next session follows the one-second wait. The timings are the program's own; only the back-off is watched.
TEST_F(OperatorSession, ASocketEndedWithoutACloseFrameEndsTheSessionAtOnceAndConnectsAgainAfterOneSecond) {
  ConnectionTimings program;
  program.on_backoff = [this](Clock::duration delay) {
    std::lock_guard lock(mutex);
    backoffs.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(delay));
  };
  client.emplace(host, program);
  client->set_configuration(GatewayWsConfig(gateway.url(), std::nullopt, std::nullopt, std::nullopt, false));
  client->activate();

  struct Case {
    const char* name;
    bool reset;
  };
  const std::vector<Case> cases = {{"end of stream (FIN)", false}, {"reset (RST)", true}};
  std::size_t session = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto live = gateway.wait_for_session(kWait, session, "operator");
    ASSERT_TRUE(live);
    const auto ups = [](const std::vector<Emitted>& all) {
      const auto states = states_in(all, 1);
      return static_cast<std::size_t>(std::count(states.begin(), states.end(), "up"));
    };
    ASSERT_TRUE(host->wait_until([&](const std::vector<Emitted>& all) { return ups(all) == session; }));
    ASSERT_EQ(client->connection_state(), ConnectionState::Up);
    {
      std::lock_guard lock(mutex);
      backoffs.clear();
    }

    if (c.reset) {
      gateway.drop(*live);
    } else {
      gateway.end_stream(*live);
    }
    // The client lets its side of the socket go too, and the driver says the session is over.
    EXPECT_TRUE(gateway.wait_for_closed(*live, kWait));
    ASSERT_TRUE(host->wait_until([&](const std::vector<Emitted>& all) {
      const auto states = states_in(all, 1);
      return ups(all) == session && !states.empty() && states.back() == "down";
    }));

    // One new connection, after the wait that follows a session that was up.
    ASSERT_TRUE(gateway.wait_for_session(kWait, session + 1, "operator"));
    ASSERT_TRUE(host->wait_until([&](const std::vector<Emitted>& all) { return ups(all) == session + 1; }));
    EXPECT_EQ(backoff_log(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)});
    EXPECT_EQ(gateway.counts().attempts, session + 1);
    ++session;
  }
}

TEST_F(OperatorSession, ARequestWithoutAnswerTimesOutAndEndsTheSession) {
  auto& c = start();
  ASSERT_TRUE(wait_up(1));
  gateway.reply("chat.history", test_gateway::Reply::silence());
  ChatHistoryRequest history{std::nullopt, "global", std::nullopt, Clock::now() + 300ms, 1};
  auto page = runtime.block_on(c.request_with_budget<ChatHistoryPage>(GatewayRequest(history), 300ms));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "chat.history request timed out.");
  EXPECT_TRUE(gateway.wait_for_session(kWait, 2, "operator"));
}

TEST_F(OperatorSession, AStaleHistoryRequestIsRefusedAtDispatchAndNothingIsWritten) {
  auto& c = start();
  ASSERT_TRUE(wait_up(1));
  ChatHistoryRequest history{std::nullopt, "global", std::nullopt, Clock::now() - 1ms, 1};
  auto page = runtime.block_on(c.request<ChatHistoryPage>(GatewayRequest(history)));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "Gateway request owner changed or recovery deadline expired.");
  EXPECT_TRUE(gateway.requests("chat.history").empty());
  EXPECT_EQ(c.connection_state(), ConnectionState::Up);
}

TEST_F(OperatorSession, AMismatchedDeviceTokenIsForgottenAndThePasswordUsedNext) {
  gateway.issue_device_token("issued-1");
  auto& c = start("pw");
  ASSERT_TRUE(wait_up(1));
  // The issued token now belongs to this gateway's address; a fresh session presents it.
  gateway.reject_connects(1,
                          {.code = "INVALID_REQUEST",
                           .message = "device token mismatch",
                           .details = Json{{"code", "AUTH_DEVICE_TOKEN_MISMATCH"}}},
                          [](const test_gateway::ConnectAttempt& a) {
                            return a.auth_kind == test_gateway::AuthKind::DeviceToken;
                          });
  gateway.issue_device_token(std::nullopt);
  c.resume_reconnect();
  ASSERT_TRUE(gateway.wait_until([](const test_gateway::TestGateway& g) { return g.connect_attempts().size() >= 3; },
                                 kWait));
  const auto attempts = gateway.connect_attempts();
  EXPECT_EQ(attempts[0].auth_kind, test_gateway::AuthKind::Password);
  EXPECT_EQ(attempts[1].auth_kind, test_gateway::AuthKind::DeviceToken);
  EXPECT_EQ(attempts[2].auth_kind, test_gateway::AuthKind::Password);
  std::ifstream file(dir.path() / "quickchat-gateway-device.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text.find("deviceToken"), std::string::npos) << text;
}

TEST_F(OperatorSession, PairingRequiredPausesWithItsNoticeUntilResume) {
  gateway.reject_connects(test_gateway::TestGateway::kEvery,
                          {.code = "NOT_PAIRED",
                           .message = "pairing required",
                           .details = Json{{"code", "PAIRING_REQUIRED"},
                                           {"deviceId", "ab-cd_efgh12345"},
                                           {"pauseReconnect", true}}});
  auto& c = start();
  ASSERT_TRUE(host->wait_for_state("pairing-required"));
  for (const auto& e : host->emitted(kGatewayStateEvent)) {
    if (e.payload["state"] == "pairing-required") {
      EXPECT_EQ(e.payload.dump(),
                R"({"state":"pairing-required","gatewayGeneration":1,"notice":"Approve this device in the dashboard (Nodes) · Device abcdefgh"})");
    }
  }
  EXPECT_TRUE(c.paused());
  EXPECT_EQ(gateway.counts().attempts, 1u);
  c.resume_reconnect();
  ASSERT_TRUE(gateway.wait_until([](const test_gateway::TestGateway& g) { return g.counts().attempts >= 2; }, kWait));
}

TEST_F(OperatorSession, FailedConnectsBackOffOneTwoFourEight) {
  gateway.reject_connects(test_gateway::TestGateway::kEvery, {.code = "UNAVAILABLE", .message = "later"});
  start();
  ASSERT_TRUE(gateway.wait_until([](const test_gateway::TestGateway& g) { return g.counts().attempts >= 5; }, kWait));
  const auto log = backoff_log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], 10ms);
  EXPECT_EQ(log[1], 20ms);
  EXPECT_EQ(log[2], 40ms);
  EXPECT_EQ(log[3], 80ms);
  EXPECT_FALSE(client->paused());
}

TEST_F(OperatorSession, AQuietGatewayEndsTheSessionAtTheTickDeadline) {
  Json hello = {{"type", "hello-ok"},
                {"protocol", 4},
                {"features", {{"methods", test_gateway::operator_methods()}}},
                {"auth", Json::object()},
                {"policy", {{"tickIntervalMs", 100}}}};
  gateway.set_operator_hello(hello);
  start();
  ASSERT_TRUE(wait_up(1));
  // Nothing arrives for longer than twice the tick interval: the session is given up and a new one made.
  EXPECT_TRUE(gateway.wait_for_session(kWait, 2, "operator"));
  EXPECT_GE(gateway.counts().closed, 1u);
}

// A tick interval so large that its deadline lies beyond what the session's clock can measure never expires: the
// session stays up and serves requests instead of ending at once with "Gateway tick timeout.".
TEST_F(OperatorSession, ATickDeadlineBeyondTheClocksRangeNeverExpires) {
  Json hello = {{"type", "hello-ok"},
                {"protocol", 4},
                {"features", {{"methods", test_gateway::operator_methods()}}},
                {"auth", Json::object()},
                {"policy", {{"tickIntervalMs", 5000000000000ULL}}}};
  gateway.set_operator_hello(hello);
  auto& c = start();
  ASSERT_TRUE(wait_up(1));
  for (int i = 0; i < 3; ++i) {
    auto listed = runtime.block_on(
        c.request<nlohmann::json>(GatewayRequest(DesktopRequest{DesktopMethod::SessionsList, Json::object(), 1})));
    ASSERT_TRUE(listed) << listed.error();
  }
  EXPECT_EQ(gateway.counts().sessions, 1u);
  EXPECT_EQ(states_for(1).back(), "up");
}

// The reply budget counts from the moment the command is in the driver's channel, not from the call: a request that
// waited for room in a full channel for longer than the whole budget still gets its answer.
TEST_F(OperatorSession, TheReplyBudgetCountsFromTheMomentTheCommandIsQueued) {
  // Short, for the budgets that must run out while the driver is held; still long enough for a request sent after
  // the release to make its round trip on a loaded machine.
  reply_wait = 5s;
  request_deadline = 30s;  // the driver keeps waiting for the held answer
  std::mutex held_mutex;
  std::optional<std::string> held;  // the id of the one request the gateway holds until told
  gateway.on_request("sessions.list", [&](const test_gateway::Request& request) {
    std::lock_guard lock(held_mutex);
    if (held) return test_gateway::Reply::ok({{"sessions", Json::array()}});
    held = request.id;
    return test_gateway::Reply::silence();
  });
  auto& c = start();
  ASSERT_TRUE(wait_up(1));

  // One request holds the driver; the next ones fill its channel of 16, and at least one waits for room.
  auto first = std::make_shared<Answers>();
  runtime.spawn(list_sessions(c, first));
  ASSERT_EQ(gateway.wait_for_requests("sessions.list", 1, kWait).size(), 1u);
  constexpr std::size_t kQueued = 17;
  auto answers = std::make_shared<Answers>();
  for (std::size_t i = 0; i < kQueued; ++i) runtime.spawn(list_sessions(c, answers));

  // The commands in the channel run out of budget while the driver is held. The ones that waited for room have not
  // been sent yet, so their budget has not started: nothing more comes while the driver stays held.
  ASSERT_TRUE(answers->wait_for(kQueued - 2, kWait));
  EXPECT_FALSE(answers->wait_for(kQueued, 500ms));

  std::string held_id;
  {
    std::lock_guard lock(held_mutex);
    held_id = held.value();
  }
  gateway.send_response(held_id, {{"sessions", Json::array()}});
  ASSERT_TRUE(answers->wait_for(kQueued, kWait));
  std::size_t answered = 0;
  for (const auto& answer : answers->taken()) {
    if (answer.empty()) {
      ++answered;
    } else {
      EXPECT_EQ(answer, "Gateway request timed out.");
    }
  }
  EXPECT_GE(answered, 1u);
  EXPECT_EQ(c.connection_state(), ConnectionState::Up);
}

TEST_F(OperatorSession, AConfigurationChangeDuringPrimingNeverPublishesUp) {
  // The first session's "config.get" is answered only once the configuration has changed, however long that takes;
  // the sessions after it are answered at once.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  gateway.on_request("config.get", [answered](const test_gateway::Request&) {
    if (answered->exchange(true)) return test_gateway::Reply::ok({{"config", Json::object()}});
    return test_gateway::Reply::silence();
  });
  auto& c = start();
  const auto priming = gateway.wait_for_requests("config.get", 1, kWait);
  ASSERT_EQ(priming.size(), 1u);
  c.set_configuration(GatewayWsConfig(gateway.url(), std::nullopt, std::nullopt, std::nullopt, false));
  const test_gateway::Request& first = priming[0];
  gateway.send_response(first.id, {{"config", Json::object()}}, first.connection);
  ASSERT_TRUE(wait_up(2));
  for (const auto& state : states_for(1)) EXPECT_NE(state, "up");
}

// A configuration change queues its Resume, meant for the session it replaces, only after it has published the new
// generation. Here the change's own report to the page is held until the driver has read the new configuration and
// brought a session up with it: that session is the current one and stays (a request behind the Resume rides on it),
// and the page, told "down" by the held report after "up", hears "up" last.
TEST_F(OperatorSession, TheResumeOfAConfigurationChangeLeavesTheSessionAlreadyOpenedWithIt) {
  auto& c = client.emplace(host, timings());
  c.activate();
  const auto caller = std::this_thread::get_id();
  host->before_emit([&](std::string_view event) {
    if (std::this_thread::get_id() == caller && event == kGatewayStateEvent) {
      EXPECT_TRUE(wait_up(1));
    }
  });
  c.set_configuration(GatewayWsConfig(gateway.url(), std::nullopt, std::nullopt, std::nullopt, false));
  host->before_emit({});
  ASSERT_EQ(gateway.counts().sessions, 1u);

  auto agents = runtime.block_on(c.agents_list(1));
  ASSERT_TRUE(agents) << agents.error();
  EXPECT_EQ(c.connection_state(), ConnectionState::Up);
  EXPECT_EQ(gateway.counts().sessions, 1u);
  EXPECT_EQ(gateway.counts().closed, 0u);
  const auto states = states_for(1);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "up") << ::testing::PrintToString(states);
}

TEST_F(OperatorSession, WithoutDemandTheSessionEndsAndDownIsPublished) {
  auto& c = start();
  ASSERT_TRUE(wait_up(1));
  host->close_window("quickchat");
  ASSERT_TRUE(gateway.wait_for_closes(1, kWait));
  ASSERT_TRUE(gateway.wait_until([&](const test_gateway::TestGateway&) {
    return c.connection_state() == ConnectionState::Down;
  }, kWait));
  EXPECT_EQ(gateway.counts().attempts, 1u);
}

TEST_F(OperatorSession, APinnedFingerprintNeedsWssAndNeverDials) {
  start(std::nullopt, std::string(64, 'a'));
  ASSERT_TRUE(host->wait_for_state("tls-failure"));
  EXPECT_EQ(gateway.counts().connections, 0u);
}

TEST_F(OperatorSession, AnIdentityOfAnotherVersionStopsEveryAttemptAndIsKept) {
  const auto path = dir.path() / "quickchat-gateway-device.json";
  { std::ofstream(path) << R"({"version":2})"; }
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  start();
  ASSERT_TRUE(host->wait_until([&](const std::vector<Emitted>&) { return backoff_log().size() >= 2; }));
  EXPECT_EQ(gateway.counts().connections, 0u);
  std::ifstream file(path);
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, R"({"version":2})");
}

}  // namespace
}  // namespace gateway_ws

// The session task and handle against the loopback test gateway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "support.hpp"

namespace gateway_client::testing {
namespace {

using session::DispatchContext;
using session::DispatchRejection;
using session::SessionCloseCause;
using test_gateway::ErrorShape;
using test_gateway::Reply;
using test_gateway::TestGateway;

// Session requests are numbered from ormel-1, apart from the handshake's own ormel-connect-1, and
// answers find their callers by these ids.
TEST(SessionRequests, CarryCountedIdsAndMatchResponses) {
  Runtime runtime;
  TestGateway gateway;
  gateway.reply("echo", Reply::ok(json{{"x", 1}}));
  gateway.reply("fail", Reply::error(ErrorShape{"NOPE", "not here", json{{"k", "v"}}, true, 1500}));
  auto session = open_session(runtime, gateway);

  // An empty method is refused on the client's side. It sends no frame and uses up no number: the
  // next request still goes out as ormel-1.
  auto empty = runtime.run(session.request("", json::object()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Gateway frame was invalid: request method must not be empty");

  // The keys are given as b, a but leave as a, b, because the JSON object keeps its keys sorted;
  // the frame text below depends on it.
  auto first = runtime.run(session.request("echo", json{{"b", 2}, {"a", 1}}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, json({{"x", 1}}));
  auto second = runtime.run(session.request("fail", json::object()));
  ASSERT_FALSE(second);
  const auto* rejection = second.error().rejection();
  // rejection() gives a pointer, and the test stops here if it is null, before the dereference.
  ASSERT_NE(rejection, nullptr);
  // The rejection holds the method from the request and the gateway's code, message, details,
  // retry flag and delay, all unchanged.
  EXPECT_EQ(*rejection, (session::Rejection{"fail", "NOPE", "not here", json{{"k", "v"}}, true, 1500}));

  const auto frames = request_frames(gateway);
  // Three calls, two frames: the refused empty method left nothing on the wire.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].text, R"({"id":"ormel-1","method":"echo","params":{"a":1,"b":2},"type":"req"})");
  EXPECT_EQ(frames[1].json["id"], "ormel-2");
}

TEST(SessionRequests, ParametersGivenAsTextGoOutAsTheyAre) {
  Runtime runtime;
  TestGateway gateway;
  gateway.reply("echo", Reply::ok(json{{"x", 1}}));
  auto session = open_session(runtime, gateway);

  auto answer = runtime.run(session.request_text("echo", R"({"b":2,"a":[1,"\u00e9"]})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, json({{"x", 1}}));
  auto empty = runtime.run(session.request_text("", "{}"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "Gateway frame was invalid: request method must not be empty");

  const auto frames = request_frames(gateway);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].text, R"({"id":"ormel-1","method":"echo","params":{"b":2,"a":[1,"\u00e9"]},"type":"req"})");
}

// Three requests run out of time, one of them is answered too late, and the session must still
// serve the next request.
TEST(SessionRequests, DeadlinesEndRequestsWithoutEndingTheSession) {
  Runtime runtime;
  TestGateway gateway;
  gateway.reply("slow", Reply::silence());
  // Answered by the test once its deadline has passed, so that a busy machine cannot let the answer overtake it.
  gateway.reply("late", Reply::silence());
  gateway.reply("echo", Reply::ok());
  auto session = open_session(runtime, gateway);
  // Neither "slow" nor "late" is answered by the gateway itself, so the late answer sent below is
  // the message that lifts this count by one.
  const auto received = session.activity().get();

  // Two requests for the same method wait side by side, so the deadline of the first must not end
  // the second.
  auto short_wait = runtime.start(session.request_with_deadline("slow", json::object(), in(100ms)));
  auto long_wait = runtime.start(session.request_with_deadline("slow", json::object(), in(400ms)));
  // Long enough to be written on a loaded machine: only a written request gets the late answer.
  auto late = runtime.run(session.request_with_deadline("late", json::object(), in(2s)));
  // By now the 2 s deadline has passed, and with it the 100 ms and 400 ms ones, so the two get()
  // calls below find their results ready or nearly so.
  EXPECT_EQ(late.error(), ClientError::request_timeout("late"));
  EXPECT_EQ(short_wait.get()->error().to_string(), "Gateway request timed out: slow");
  EXPECT_EQ(long_wait.get()->error().to_string(), "Gateway request timed out: slow");

  // The late answer arrives now and is dropped; the session goes on.
  const auto late_request = gateway.wait_for_requests("late", 1, kWait);
  ASSERT_EQ(late_request.size(), 1u);
  // The answer carries the id of the expired request, which no longer has a caller waiting.
  gateway.send_response(late_request[0].id, json::object());
  // Waits until the session has read the late answer. Otherwise the echo could succeed before the
  // stray answer had been handled, and the test would show nothing.
  ASSERT_TRUE(wait_for_value(runtime, session.activity(), [&](std::uint64_t n) { return n >= received + 1; }, kWait));
  auto after = runtime.run(session.request("echo", json::object()));
  EXPECT_TRUE(after) << after.error();
  EXPECT_FALSE(session.is_retired());
}

// A request can expire before it starts or while it waits for a permit. In both cases the caller
// gets the usual time-out and the gateway must see no frame.
TEST(SessionRequests, AnExpiredRequestIsNeverWritten) {
  Runtime runtime;
  TestGateway gateway;
  gateway.reply("echo", Reply::ok());
  // Answered by the test once the queued request's deadline has passed.
  gateway.reply("hold", Reply::silence());
  auto session = open_session(runtime, gateway, [](GatewayClientConfig& c) { c.command_queue_capacity = 1; });

  // The deadline is already a second in the past when the request is made.
  auto past = runtime.run(session.request_with_deadline("never", json::object(), in(-1000ms)));
  EXPECT_EQ(past.error(), ClientError::request_timeout("never"));

  // With one permit, the second request waits for the first; its deadline passes first.
  auto hold = runtime.start(session.request("hold", json::object()));
  const auto held = gateway.wait_for_requests("hold", 1, kWait);
  // "hold" has arrived at the gateway, so it owns the single permit before "queued" is started.
  ASSERT_EQ(held.size(), 1u);
  auto queued = runtime.run(session.request_with_deadline("queued", json::object(), in(100ms)));
  EXPECT_EQ(queued.error(), ClientError::request_timeout("queued"));
  // Answering "hold" frees the permit after "queued" has expired. If the expired request were
  // still in line, it would be written now and show up in the list below.
  gateway.send_response(held[0].id, json::object());
  // The future yields an optional around the result, so the star opens the optional and the check
  // looks at the result itself.
  EXPECT_TRUE(*hold.get());
  EXPECT_TRUE(runtime.run(session.request("echo", json::object())));

  // The exact list in order of arrival proves more than a count would: neither "never" nor
  // "queued" is in it.
  std::vector<std::string> methods;
  for (const auto& frame : request_frames(gateway)) methods.push_back(frame.method());
  EXPECT_EQ(methods, (std::vector<std::string>{"hold", "echo"}));
}

// Until the gateway has received a request of `method`.
base::Awaitable<bool> received_by(const TestGateway& gateway, std::string method) {
  while (gateway.requests(method).empty()) co_await base::sleep_for(10ms);
  // The loop polls with an awaited sleep, not a blocking wait, so the request it races against can
  // make progress on the runtime meanwhile. It has no time limit of its own.
  co_return true;
}

// Dropping a request that is already written has to free its permit at once and must leave the
// session able to ignore the answer when it comes.
TEST(SessionRequests, ACallerThatStopsWaitingGivesItsPermitBack) {
  Runtime runtime;
  TestGateway gateway;
  // "slow" is answered only when the test says so, after "echo": a request still waiting for the permit would
  // wait for that answer, which never comes before its own deadline.
  gateway.reply("slow", Reply::silence());
  gateway.reply("echo", Reply::ok(json{{"fine", true}}));
  auto session = open_session(runtime, gateway, [](GatewayClientConfig& c) { c.command_queue_capacity = 1; });
  // Two messages are counted from here on: the answer to "echo" and then the late answer to
  // "slow".
  const auto received = session.activity().get();

  // The caller stops waiting once "slow" is on the gateway's side, holding the permit.
  auto abandoned = runtime.run(base::race(session.request("slow", json::object()), received_by(gateway, "slow")));
  // The race ended through the second side, so the request's side is empty: it was dropped without
  // a result.
  EXPECT_FALSE(abandoned.first);
  ASSERT_TRUE(abandoned.second);
  // The only permit is free again although "slow" was never answered.
  auto next = runtime.run(session.request_with_deadline("echo", json::object(), in(kWait)));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, json({{"fine", true}}));
  // The late answer to the abandoned request is ignored.
  const auto slow = gateway.requests("slow").at(0);
  gateway.send_response(slow.id, json::object());
  // Both answers have been read at received + 2, so the echo below really comes after the stray
  // answer was handled.
  ASSERT_TRUE(wait_for_value(runtime, session.activity(), [&](std::uint64_t n) { return n >= received + 2; }, kWait));
  EXPECT_TRUE(runtime.run(session.request("echo", json::object())));
}

// The guard runs when the request is about to be sent and has two ways to speak: calling enqueue()
// and returning success or a rejection. The cases go through the combinations of the two.
TEST(SessionRequests, DispatchGuardsDecideAtTheLastMoment) {
  Runtime runtime;
  TestGateway gateway;
  gateway.reply("echo", Reply::ok());
  auto session = open_session(runtime, gateway);
  const auto guarded = [&](std::string method, session::DispatchGuard guard) {
    return runtime.run(session.request_with_dispatch_deadline(std::move(method), json::object(), in(kWait), std::move(guard)));
  };

  // Returning success is not enough. Without a call to enqueue() the request is rejected and the
  // session stays open.
  auto forgot = guarded("echo", [](DispatchContext&) -> std::expected<void, DispatchRejection> { return {}; });
  EXPECT_EQ(forgot.error().to_string(), "Gateway request dispatch rejected: dispatch guard did not enqueue the request");
  // A refusal before enqueue() costs nothing but this request, and its reason is passed on to the
  // caller.
  auto refused = guarded("echo", [](DispatchContext&) -> std::expected<void, DispatchRejection> {
    return std::unexpected(DispatchRejection{"route changed"});
  });
  EXPECT_EQ(refused.error().to_string(), "Gateway request dispatch rejected: route changed");
  // The second enqueue() has no effect; the frame count below would show a duplicate.
  auto twice = guarded("echo", [](DispatchContext& context) -> std::expected<void, DispatchRejection> {
    context.enqueue();
    context.enqueue();
    return {};
  });
  EXPECT_TRUE(twice) << twice.error();
  EXPECT_TRUE(runtime.run(session.request_with_deadline("echo", json::object(), in(kWait))));
  // One frame from "twice" and one from the plain request. The first two guards sent nothing.
  EXPECT_EQ(request_frames(gateway).size(), 2u);

  // Here the guard enqueues and then refuses. The frame cannot be called back, so the gateway
  // might act on a request the caller believes refused, and the session is ended.
  auto late = guarded("echo", [](DispatchContext& context) -> std::expected<void, DispatchRejection> {
    context.enqueue();
    return std::unexpected(DispatchRejection{"late"});
  });
  EXPECT_EQ(late.error().to_string(), "Gateway session is closed: dispatch guard rejected after enqueue: late");
  ASSERT_TRUE(wait_for_end(runtime, session));
  // The close cause holds the bare reason; the prefix "Gateway session is closed: " is added when
  // it is turned into an error.
  EXPECT_EQ(*session.close_cause().get(), SessionCloseCause::closed("dispatch guard rejected after enqueue: late"));
}

// The first enqueue hands the frame to the socket while the guard still runs, so a guard that refuses afterwards
// has refused a frame that is already on its way.
TEST(SessionRequests, AGuardsEnqueueSendsTheFrameAtOnce) {
  Runtime runtime;
  // The first round shows that the early send is harmless when the guard agrees; the second shows
  // what a late refusal costs.
  for (const bool refuse_after : {false, true}) {
    SCOPED_TRACE(refuse_after);
    TestGateway gateway;
    gateway.reply("echo", Reply::ok());
    auto session = open_session(runtime, gateway);
    bool arrived_inside_guard = false;
    auto guard = [&](DispatchContext& context) -> std::expected<void, DispatchRejection> {
      context.enqueue();
      // Blocks inside the guard until the gateway has the request. If the frame were sent only
      // after the guard returned, this wait would run out and leave the flag false.
      arrived_inside_guard = gateway.wait_for_request("echo", kWait).has_value();
      if (refuse_after) return std::unexpected(DispatchRejection{"route changed"});
      return {};
    };
    auto result = runtime.run(session.request_with_dispatch_deadline("echo", json::object(), in(20s), guard));
    EXPECT_TRUE(arrived_inside_guard);
    if (refuse_after) {
      // The gateway does answer "echo", so that answer may come in, but it must not turn the
      // refusal into a success.
      ASSERT_FALSE(result) << "a refused request answered by the gateway";
      EXPECT_EQ(result.error().to_string(), "Gateway session is closed: dispatch guard rejected after enqueue: route changed");
      EXPECT_EQ(*session.close_cause().get(), SessionCloseCause::closed("dispatch guard rejected after enqueue: route changed"));
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
}

// Both waiting callers learn why the session ended, each with its own method named at the end of
// the text.
TEST(SessionEnd, GatewayCloseFailsEveryPendingRequest) {
  Runtime runtime;
  TestGateway gateway;
  gateway.reply("a", Reply::silence());
  gateway.reply("b", Reply::silence());
  auto session = open_session(runtime, gateway);
  auto a = runtime.start(session.request("a", json::object()));
  auto b = runtime.start(session.request("b", json::object()));
  // Both requests have to be with the gateway before it closes. One started after the close would
  // get the plain text without "did not complete", as the last request of this test does.
  ASSERT_TRUE(gateway.wait_for_request("a", kWait) && gateway.wait_for_request("b", kWait));
  gateway.close(1000, "bye");
  EXPECT_EQ(a.get()->error(),
            ClientError::closed("Gateway closed the WebSocket (1000): bye; request a did not complete"));
  EXPECT_EQ(b.get()->error().to_string(),
            "Gateway session is closed: Gateway closed the WebSocket (1000): bye; request b did not complete");
  // The shared cause has no request suffix; that is added for each waiting caller.
  EXPECT_EQ(*session.close_cause().get(), SessionCloseCause::closed("Gateway closed the WebSocket (1000): bye"));
  EXPECT_TRUE(session.is_retired());
  // A request on an ended session fails with the stored cause.
  auto after = runtime.run(session.request("a", json::object()));
  EXPECT_EQ(after.error().to_string(), "Gateway session is closed: Gateway closed the WebSocket (1000): bye");
}

// Retiring is a close from the client's side: pending requests fail, the gateway gets a close
// frame, and later calls report the same cause.
TEST(SessionEnd, RetireClosesTheWebSocketAndFailsPendingRequests) {
  Runtime runtime;
  TestGateway gateway;
  gateway.reply("p", Reply::silence());
  auto session = open_session(runtime, gateway);
  EXPECT_FALSE(session.is_retired());
  // While the session is open there is no cause yet, so closed_error() falls back to a general
  // text.
  EXPECT_EQ(session.closed_error().to_string(), "Gateway session is closed: session task ended");

  auto pending = runtime.start(session.request("p", json::object()));
  ASSERT_TRUE(gateway.wait_for_request("p", kWait));
  session.retire();
  // The flag is set as soon as retire() returns, without waiting for the session to finish
  // closing.
  EXPECT_TRUE(session.is_retired());
  EXPECT_EQ(pending.get()->error().to_string(),
            "Gateway session is closed: closed by client; request p did not complete");
  EXPECT_EQ(*session.close_cause().get(), SessionCloseCause::closed("closed by client"));
  const auto id = gateway.connections().front().id;
  // A recorded close code means that a close frame arrived, not merely that the connection
  // dropped.
  EXPECT_TRUE(gateway.wait_until([id](const TestGateway& g) { return g.connection(id)->close_code.has_value(); }, kWait));
  auto next = runtime.run(session.next_event());
  EXPECT_EQ(next.error().to_string(), "Gateway session is closed: closed by client");
}

// A gateway gone quiet never answers the close: the session ends once its close frame is out, without waiting.
TEST(SessionEnd, EndingTheSessionDoesNotWaitForTheGatewaysAnswerToTheClose) {
  Runtime runtime;
  // Dropping the handle and calling retire() must lead to the same end, with the same cause and
  // the same error for the pending request.
  for (const bool drop_handle : {false, true}) {
    SCOPED_TRACE(drop_handle);
    TestGateway gateway({.answer_close = false});
    gateway.reply("p", Reply::silence());
    // Limits far beyond the wait below: a client that waited for the answer would still be waiting.
    std::optional<GatewaySession> session = open_session(runtime, gateway, [](GatewayClientConfig& c) {
      // Both limits are an hour, so neither can be what ends the session within the 20 s allowed
      // below.
      c.write_timeout = 3600s;
      c.request_timeout = 3600s;
    });
    auto pending = runtime.start(session->request("p", json::object()));
    ASSERT_TRUE(gateway.wait_for_request("p", kWait));
    // Taken before the handle goes away: in the first case the session object is gone by the time
    // the cause is read.
    auto cause = session->close_cause();
    if (drop_handle) {
      session.reset();
    } else {
      session->retire();
    }
    // A bounded wait, so a session that does wait for the gateway's answer fails this check before
    // get() could block.
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pending.get()->error().to_string(), "Gateway session is closed: closed by client; request p did not complete");
    EXPECT_EQ(*cause.get(), SessionCloseCause::closed("closed by client"));
    const auto id = gateway.connections().front().id;
    ASSERT_TRUE(gateway.wait_until([id](const TestGateway& g) { return g.connection(id)->close_code.has_value(); }, kWait));
    // The code 0 stands for a close frame that came without a status.
    EXPECT_EQ(*gateway.connection(id)->close_code, 0) << "a close frame without status code";
  }
}

// The session is opened and leaves its scope at once, with no call to retire().
TEST(SessionEnd, DroppingTheHandleRetiresTheSession) {
  Runtime runtime;
  TestGateway gateway;
  {
    auto session = open_session(runtime, gateway);
  }
  const auto id = gateway.connections().front().id;
  EXPECT_TRUE(gateway.wait_for_closed(id, kWait));
  // The gateway saw a close frame, so dropping the handle closes the WebSocket properly instead of
  // just cutting the connection.
  EXPECT_TRUE(gateway.connection(id)->close_code.has_value());
}

// A frame whose event part cannot be read takes its place in the queue as an error. The events
// before and after it are delivered as usual.
TEST(SessionEvents, ArriveInOrderAndAnUnreadableOneIsReportedAlone) {
  Runtime runtime;
  TestGateway gateway;
  auto session = open_session(runtime, gateway);
  gateway.send_event("tick", json{{"n", 1}}, 5);
  // The sequence number is a string here, which makes this single event unreadable without ending
  // the session.
  gateway.send_raw(R"({"type":"event","event":"bad","seq":"x"})");
  gateway.send_event("tick", json{{"n", 2}});
  auto first = runtime.run(session.next_event());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (session::Event{"tick", json{{"n", 1}}, 5}));
  auto bad = runtime.run(session.next_event());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ClientError::Kind::InvalidFrame);
  auto second = runtime.run(session.next_event());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->payload, json({{"n", 2}}));
  // An event sent without a sequence number has none on arrival; it is not counted on from the 5
  // before it.
  EXPECT_EQ(second->seq, std::nullopt);
}

// The session keeps the newest 256 events. Of 300 sent with no one reading, the oldest 44 are
// lost, and the reader is told so once before it goes on.
TEST(SessionEvents, AReaderThatFellBehindLearnsHowFar) {
  Runtime runtime;
  TestGateway gateway;
  auto session = open_session(runtime, gateway);
  for (int n = 0; n < 300; ++n) gateway.send_event("tick", json{{"n", n}});
  // All 300 must have been read by the session before the first next_event(). With fewer in, the
  // reported lag would be smaller and vary from run to run.
  ASSERT_TRUE(wait_for_events(runtime, session, 300));
  auto lagged = runtime.run(session.next_event());
  ASSERT_FALSE(lagged);
  EXPECT_EQ(lagged.error(), ClientError::lagged(44));
  // After the error the reader goes on at the oldest event kept, n = 44, and finds the remaining
  // 256 without a gap.
  for (int n = 44; n < 300; ++n) {
    auto event = runtime.run(session.next_event());
    ASSERT_TRUE(event) << event.error();
    ASSERT_EQ(event->payload["n"], n);
  }
}

// The limit here is on bytes, not on the number of events. An event too large to keep must still
// wake a waiting reader, or that reader would hang although something had arrived.
TEST(SessionEvents, AnEventAboveTheByteBudgetWakesTheReaderWithALag) {
  Runtime runtime;
  TestGateway gateway;
  auto session = open_session(runtime, gateway, [](GatewayClientConfig& c) { c.event_retention_bytes = 100; });
  auto waiting = runtime.start(session.next_event());
  // Gives the reader time to start waiting, so that the oversize event finds it asleep.
  std::this_thread::sleep_for(50ms);
  gateway.send_event("big", json{{"text", std::string(200, 'x')}});
  // The 200 characters of text alone exceed the 100 bytes, so the event itself is dropped and
  // counted as a lag of 1.
  EXPECT_EQ(waiting.get()->error(), ClientError::lagged(1));
  // An event within the budget follows, to show that the reader's position is sound after the lag.
  gateway.send_event("small", nullptr);
  auto small = runtime.run(session.next_event());
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->event, "small");
}

// Events already received stay readable after the connection is gone; the reader sees the end only
// when it has used them up.
TEST(SessionEvents, RetainedEventsOutliveTheStream) {
  Runtime runtime;
  TestGateway gateway;
  auto session = open_session(runtime, gateway);
  gateway.send_event("one", nullptr);
  gateway.send_event("two", nullptr);
  // Both events must be in before the stream ends, so that the test reads what was kept and not
  // what was still on its way.
  ASSERT_TRUE(wait_for_events(runtime, session, 2));
  gateway.end_stream();
  ASSERT_TRUE(wait_for_end(runtime, session));
  EXPECT_EQ(runtime.run(session.next_event())->event, "one");
  EXPECT_EQ(runtime.run(session.next_event())->event, "two");
  // Asked twice, because the end is lasting: a further read gives the same error instead of
  // waiting.
  for (int i = 0; i < 2; ++i) {
    auto end = runtime.run(session.next_event());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().to_string(), "Gateway session is closed: Gateway ended the WebSocket stream");
  }
}

// Readers on one session split the events between them; an event goes to one reader and is not
// copied to all.
TEST(SessionEvents, ConcurrentReadersShareOnePosition) {
  Runtime runtime;
  TestGateway gateway;
  auto session = open_session(runtime, gateway);
  // The outer optional belongs to the runtime's start, the inner expected to next_event(), hence
  // the double unwrapping below.
  std::vector<std::future<std::optional<std::expected<session::Event, ClientError>>>> readers;
  for (int i = 0; i < 3; ++i) readers.push_back(runtime.start(session.next_event()));
  for (int n = 0; n < 3; ++n) gateway.send_event("tick", json{{"n", n}});
  // Which reader gets which event is not fixed, so the numbers are compared without order. A
  // multiset also shows a duplicate: a set would turn 0, 1, 2, 2 into a clean result.
  std::multiset<int> seen;
  for (auto& reader : readers) {
    auto event = reader.get();
    ASSERT_TRUE(*event) << event->error();
    seen.insert((*event)->payload["n"].get<int>());
  }
  EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2}));
}

// Answers each of `count` events with a request carrying its number, then retires the session: everything the
// session hands over (an event, an answer) goes on with the session from inside the step that read it.
base::Awaitable<int> answer_events(const session::GatewaySession& session, int count) {
  int answered = 0;
  for (int n = 0; n < count; ++n) {
    auto event = co_await session.next_event();
    // -1 cannot be mistaken for a number of answers, so a failed read differs from missing replies
    // in the final check.
    if (!event) co_return -1;
    // Named arguments: g++ 12 mishandles temporaries built inside a co_await expression.
    std::string method = "echo";
    json params = {{"n", event->payload["n"]}};
    // The reply is awaited before the next event is read, so the requests leave in the order of
    // the events.
    auto reply = co_await session.request(std::move(method), std::move(params));
    if (reply && (*reply)["x"] == 1) ++answered;
  }
  // The session is retired from the coroutine that has just been woken by its last answer, the
  // case most likely to upset a session still in the middle of that step.
  session.retire();
  co_return answered;
}

// A woken reader sends a request, and in the end retires the session, straight from its own
// continuation. The test fails by time-out if the session blocks on itself, and by count if a
// reply is lost.
TEST(SessionHandOver, ReadersAndCallersGoOnWithTheSessionFromTheStepThatWokeThem) {
  Runtime runtime;
  TestGateway gateway;
  gateway.reply("echo", Reply::ok(json{{"x", 1}}));
  auto session = open_session(runtime, gateway);
  constexpr int kEvents = 40;
  // Started before the events are sent, so the reader can be waiting when they come in.
  auto answering = runtime.start(answer_events(session, kEvents));
  for (int n = 0; n < kEvents; ++n) gateway.send_event("tick", json{{"n", n}});
  ASSERT_EQ(answering.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answering.get(), kEvents);
  const auto frames = request_frames(gateway);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kEvents));
  // The request for event n is the nth frame, so nothing was reordered or sent twice.
  for (int n = 0; n < kEvents; ++n) EXPECT_EQ(frames[n].json["params"]["n"], n);
  const auto id = gateway.connections().front().id;
  EXPECT_TRUE(gateway.wait_for_closed(id, kWait));
  ASSERT_TRUE(wait_for_end(runtime, session));
  EXPECT_EQ(session.close_cause().get(), SessionCloseCause::closed("closed by client"));
}

// Activity counts messages received, whether or not they can be used. Unreadable ones leave an
// open session running, while the handshake fails on the same kinds of frame.
TEST(SessionActivity, CountsEveryMessageAndIgnoresUnreadableOnes) {
  Runtime runtime;
  TestGateway gateway;
  gateway.reply("echo", Reply::ok());
  auto session = open_session(runtime, gateway);
  const auto before = session.activity().get();
  gateway.ping("are you there");
  gateway.send_raw("not json");
  gateway.send_raw(R"({"type":"req","id":"x","method":"m"})");
  // The last argument makes this a binary message.
  gateway.send_raw("binary", std::nullopt, true);
  gateway.send_event("tick", nullptr);
  // Five messages so far: the ping, the text that is not JSON, the request frame, the binary
  // message and the event.
  ASSERT_TRUE(wait_for_value(runtime, session.activity(), [&](std::uint64_t n) { return n >= before + 5; }));
  EXPECT_TRUE(gateway.wait_until([](const TestGateway& g) { return g.connections().front().pongs == 1; }, kWait));
  auto echo = runtime.run(session.request("echo", json::object()));
  EXPECT_TRUE(echo) << echo.error();
  // The answer to "echo" is the sixth. The exact number also shows that nothing was counted twice.
  EXPECT_EQ(session.activity().get(), before + 6);
  // The tick is the first thing in the event queue: the unusable messages before it left no entry
  // there.
  EXPECT_EQ(runtime.run(session.next_event())->event, "tick");
}

// A message over the size limit is a fault of the connection as a whole, so the session ends and
// takes its pending requests with it.
TEST(SessionLimits, AnOversizeMessageEndsTheSession) {
  Runtime runtime;
  TestGateway gateway;
  gateway.reply("r", Reply::silence());
  auto session = open_session(runtime, gateway, [](GatewayClientConfig& c) { c.max_message_size = 1024; });
  auto pending = runtime.start(session.request("r", json::object()));
  ASSERT_TRUE(gateway.wait_for_request("r", kWait));
  // The text alone is 4096 bytes, four times the limit of 1024.
  gateway.send_event("big", json{{"text", std::string(4096, 'x')}});
  auto failed = pending.get();
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind(), ClientError::Kind::Connect);
  // Only the end of the text is pinned; what comes before it is the transport's own wording.
  EXPECT_TRUE(failed->error().to_string().ends_with("; request r did not complete")) << failed->error();
  ASSERT_TRUE(session.close_cause().get());
  EXPECT_EQ(session.close_cause().get()->kind, SessionCloseCause::Kind::Transport);
}

// Two cases of a write stuck on a gateway that has stopped reading: first the write limit comes
// first, then the request's deadline.
TEST(SessionLimits, AWriteThatCannotCompleteEndsTheSession) {
  Runtime runtime;
  // More than the client's largest send buffer (4 MiB) and the gateway's small receive buffer together.
  const json big = json{{"blob", std::string(8u << 20, 'b')}};
  {
    TestGateway gateway({.receive_buffer = 4096});
    gateway.reply("p", Reply::silence());
    auto session = open_session(runtime, gateway, [](GatewayClientConfig& c) {
      c.write_timeout = 300ms;
      c.request_timeout = 60s;  // framing 8 MiB can take seconds on a loaded machine; the write limit must come first
    });
    auto pending = runtime.start(session.request("p", json::object()));
    ASSERT_TRUE(gateway.wait_for_request("p", kWait));
    // The gateway stops reading after "p" has arrived, so from here on the bytes pile up in the
    // socket buffers.
    gateway.go_silent();
    auto stuck = runtime.run(session.request("big", big));
    // The request being written gets the time-out as it is, while the one waiting for an answer
    // gets it with its own suffix.
    EXPECT_EQ(stuck.error().to_string(), "Gateway write timed out: big");
    EXPECT_EQ(pending.get()->error().to_string(), "Gateway write timed out: big; request p did not complete");
    EXPECT_EQ(*session.close_cause().get(), SessionCloseCause::write_timeout("big"));
  }
  {
    // When the request's own deadline comes before the write time-out, the caller sees its deadline. The deadline
    // leaves room for the write to begin on a loaded machine; a request that never reached the socket would leave
    // the session open.
    TestGateway gateway({.receive_buffer = 4096});
    // The write limit of 6 s lies well behind the 2 s deadline of the request below.
    auto session = open_session(runtime, gateway, [](GatewayClientConfig& c) { c.write_timeout = 6s; });
    gateway.go_silent();
    auto stuck = runtime.run(session.request_with_deadline("big", big, in(2s)));
    EXPECT_EQ(stuck.error(), ClientError::request_timeout("big"));
    // The caller is gone after 2 s, but a frame written in part cannot be taken back. The write
    // goes on until its own limit at 6 s, and that is what ends the session, hence the longer
    // wait.
    ASSERT_TRUE(wait_for_end(runtime, session, 20s));
    EXPECT_EQ(*session.close_cause().get(), SessionCloseCause::write_timeout("big"));
  }
}

}  // namespace
}  // namespace gateway_client::testing

namespace gateway_client::testing {
namespace {

// A TCP relay between the client and the test gateway that can stop taking the client's bytes while still
// passing on the gateway's: a gateway that pings but no longer reads, which the test gateway cannot play.
class StallingRelay {
 public:
  // The address has port 0, so the system picks a free one and getsockname reads it back for
  // url(). The thread starts last, when the socket is listening and the port is known; a client
  // may connect before accept is reached.
  explicit StallingRelay(std::uint16_t gateway_port) : gateway_port_(gateway_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before listen, because accepted sockets take their receive buffer size from the
    // listener. A small buffer makes a stalled client fill up sooner.
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }
  // Sets the stop flag, wakes the threads, joins them, and closes the descriptors last. Closing
  // earlier could let the system give a number to another socket while a thread still used it.
  ~StallingRelay() {
    {
      // Set under the mutex, so a stalled pump cannot miss the change between testing its
      // condition and going to sleep.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopped_changed_.notify_all();
    // Shutting the sockets down ends accept, recv and send calls that are still blocking. A
    // descriptor of -1 was never opened and is passed over.
    for (int fd : {listener_, client_.load(), upstream_.load()}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    // The acceptor has to be joined first: it is the thread that fills pumps_, so the list is
    // settled only after it has ended.
    acceptor_.join();
    for (auto& thread : pumps_) thread.join();
    for (int fd : {listener_, client_.load(), upstream_.load()}) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  // Sets a flag that the pump reads before each recv. A pump already blocked in recv still passes
  // on one more chunk before it stops.
  void stall_client() { stalled_ = true; }

 private:
  // Takes a single client, connects to the gateway on its behalf and starts one pump for each
  // direction.
  void serve() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(gateway_port_);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    // Stored before the pumps start, so the destructor can reach both sockets and wake a pump
    // blocked on either.
    client_ = client;
    upstream_ = upstream;
    // The gateway's bytes can never be stalled, so pings keep reaching the client. The pump below,
    // from client to gateway, is the one that stall_client() stops.
    pumps_.emplace_back([this, client, upstream] { relay(upstream, client, false); });
    pumps_.emplace_back([this, client, upstream] { relay(client, upstream, true); });
  }

  // Copies bytes one way until the sender ends, a call fails or the stall sets in. It knows
  // nothing of WebSocket frames.
  void relay(int from, int to, bool stallable) {
    char buffer[16384];
    for (;;) {
      if (stallable && stalled_) {
        // Takes nothing more from the client until the relay goes away.
        std::unique_lock lock(mutex_);
        // Keeps the sockets open while reading nothing, so the client sees a full connection and
        // not a closed one.
        stopped_changed_.wait(lock, [this] { return stopping_; });
        return;
      }
      const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
      // 0 means that the sender has finished and a negative value that the call failed; both end
      // this direction.
      if (got <= 0) return;
      // send may take less than it is given. With 1000 bytes read and 600 taken, the next round
      // sends the other 400 from offset 600.
      for (ssize_t sent = 0; sent < got;) {
        // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the
        // whole test program.
        const ssize_t n = ::send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += n;
      }
    }
  }

  std::uint16_t gateway_port_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  // Written by the acceptor thread and read by the destructor, hence atomic; -1 means not
  // connected yet.
  std::atomic<int> client_{-1};
  std::atomic<int> upstream_{-1};
  // Set by the test's thread and read by the pump without taking the mutex.
  std::atomic<bool> stalled_{false};
  std::mutex mutex_;
  std::condition_variable stopped_changed_;
  // Guarded by mutex_, since the condition variable's waiter tests it.
  bool stopping_ = false;
  std::thread acceptor_;
  // Filled by the acceptor thread alone and read by the destructor after that thread has been
  // joined.
  std::vector<std::thread> pumps_;
};

// The client owes a pong for each ping but cannot get rid of them. A pong stuck in the socket must
// end the session by the write limit, just as a stuck request does.
TEST(SessionLimits, APongThatCannotBeWrittenEndsTheSession) {
  Runtime runtime;
  test_gateway::TestGateway gateway;
  gateway.reply("p", test_gateway::Reply::silence());
  StallingRelay relay(gateway.port());
  auto config = fast_config(relay.url());
  config.write_timeout = 300ms;
  config.request_timeout = 60s;  // the pending request must outlive the ping flood
  auto connected = runtime.run(connect(std::move(config)));
  ASSERT_TRUE(connected) << connected.error();
  auto& session = *connected;
  auto pending = runtime.start(session.request("p", json::object()));
  // "p" has to be through before the stall, since the relay then takes nothing more from the
  // client.
  ASSERT_TRUE(gateway.wait_for_request("p", kWait));
  relay.stall_client();
  // Pongs pile up unread until the client's socket takes no more.
  const std::string payload(125, 'p');
  // The flood goes on until the session ends, within a generous limit: a loaded machine moves it slowly.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) {
      // A pong repeats the ping's payload, and 125 bytes is the most a control frame may carry.
      // One round of 500 pings therefore calls for 62,500 bytes of pong payload.
      for (int i = 0; i < 500; ++i) gateway.ping(payload);
      std::this_thread::sleep_for(10ms);  // pacing, so that the gateway's queue stays bounded
    }
  });
  // Up to 100 s: ctest ends a case at 120 s, and two suites side by side took this one past a minute.
  const bool ended = wait_for_end(runtime, session, 100s);
  // The flood is stopped and joined before the assertion. A failed ASSERT returns from the test,
  // and destroying a thread that is still joinable would end the program.
  flooding = false;
  flood.join();
  ASSERT_TRUE(ended);
  // The cause names "pong" where a stuck request would have its method.
  EXPECT_EQ(*session.close_cause().get(), session::SessionCloseCause::write_timeout("pong"));
  EXPECT_EQ(pending.get()->error().to_string(), "Gateway write timed out: pong; request p did not complete");
}

// The closing text depends on what the gateway's close frame held.
TEST(SessionEnd, CloseFramesWithAndWithoutStatus) {
  Runtime runtime;
  struct Case {
    std::uint16_t code;
    std::string reason;
    std::string expected;
  };
  // With a status the code stands in brackets, and the colon and blank stay even when the reason
  // is empty. The code 1005 is reserved for "no status received" and is not sent on the wire, so
  // that row expects the text without code or reason.
  for (const auto& c : std::vector<Case>{{1008, "policy", "Gateway closed the WebSocket (1008): policy"},
                                         {4000, "", "Gateway closed the WebSocket (4000): "},
                                         {1005, "", "Gateway closed the WebSocket"}}) {
    SCOPED_TRACE(c.code);
    test_gateway::TestGateway gateway;
    auto session = open_session(runtime, gateway);
    gateway.close(c.code, c.reason);
    ASSERT_TRUE(wait_for_end(runtime, session));
    EXPECT_EQ(*session.close_cause().get(), session::SessionCloseCause::closed(c.expected));
  }
}

}  // namespace
}  // namespace gateway_client::testing

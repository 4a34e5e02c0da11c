// The event store's retention rules and the mapping between close causes and errors.
#include "gateway_client/event_hub.hpp"
#include "support.hpp"

namespace gateway_client::testing {
namespace {

using session::EventHub;
using session::SessionCloseCause;

// The retention cases look at length alone, so a run of one character will do; the text is never
// read back as an event.
std::shared_ptr<const std::string> text_of(std::size_t length, char fill = 'x') {
  return std::make_shared<const std::string>(length, fill);
}

// Carries no payload and no seq, so readers tell these events apart by name.
std::shared_ptr<const std::string> event_text(const std::string& name) {
  return std::make_shared<const std::string>(json{{"type", "event"}, {"event", name}}.dump());
}

// Sequence numbers start at 0 and are used up even by a text too large to keep, so next_seq equals
// the number of publishes in every row.
TEST(EventHubRetention, EvictsOldestFirstWithinBothBudgets) {
  struct Case {
    const char* name;
    std::size_t max_events;
    std::size_t max_bytes;
    std::vector<std::size_t> lengths;
    std::deque<std::uint64_t> retained;
    std::size_t bytes;
  };
  // With 100 bytes allowed, 60 then 50 makes 110, so event 0 goes and 50 bytes stay, while 40 plus
  // 60 fits exactly. A text of 101 could never fit, so it is skipped without evicting the 60
  // already held. Limits of 0 act as 1: the second one-byte text replaces the first, and the
  // two-byte text is skipped.
  const std::vector<Case> table{
      {"count_budget", 2, 1000, {10, 10, 10}, {1, 2}, 20},
      {"byte_budget", 10, 100, {60, 50}, {1}, 50},
      {"too_large_keeps_the_rest", 10, 100, {60, 101}, {0}, 60},
      {"exact_byte_budget", 10, 100, {40, 60}, {0, 1}, 100},
      {"zero_limits_keep_one_byte", 0, 0, {1, 1, 2}, {1}, 1},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    EventHub hub(c.max_events, c.max_bytes);
    for (auto length : c.lengths) hub.publish(text_of(length));
    const auto snapshot = hub.snapshot();
    EXPECT_EQ(snapshot.retained_seqs, c.retained);
    EXPECT_EQ(snapshot.retained_bytes, c.bytes);
    EXPECT_EQ(snapshot.next_seq, c.lengths.size());
  }
}

// The cursor belongs to the reader and recv moves it on, so each read depends on the ones before
// it and their order matters.
TEST(EventHubReading, ReportsLagThenContinuesAndEndsWithTheCloseError) {
  Runtime runtime;
  EventHub hub(2, 1 << 20);
  session::CloseCauseCell cause{std::nullopt};
  for (const char* name : {"a", "b", "c", "d"}) hub.publish(event_text(name));
  std::uint64_t cursor = 0;
  auto read = [&] { return runtime.run(hub.recv(cursor, cause)); };

  // Four events in a store of two leave 2 and 3. A cursor at 0 has missed two, which is reported
  // once; the cursor then stands at 2, where "c" is.
  EXPECT_EQ(read().error(), session::ClientError::lagged(2));
  EXPECT_EQ(read()->event, "c");
  EXPECT_EQ(read()->event, "d");
  EXPECT_EQ(cursor, 4u);

  // A waiting reader is woken by the publish.
  auto waiting = runtime.start(hub.recv(cursor, cause));
  // Publishing accepts text that is not JSON; the error reaches the reader instead, and the cursor
  // still moves past it, since the next read returns "e".
  hub.publish(std::make_shared<const std::string>("not json"));
  EXPECT_EQ(waiting.get()->error().kind(), session::ClientError::Kind::InvalidFrame);

  // The cause is set before the close, so a reader that finds the store closed can name it. An
  // event still retained is delivered first, and the close error then repeats on every further
  // read.
  cause.set(SessionCloseCause::transport("Connection reset by peer"));
  hub.publish(event_text("e"));
  hub.close();
  EXPECT_EQ(read()->event, "e");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read().error().to_string(), "Gateway connection failed: Connection reset by peer");
}

// An event published with its reading gives every reader the same event as one published as text alone, whether
// a reader takes it first, reads it after another did, or finds it past the newest few that keep their reading.
TEST(EventHubReading, AnEventPublishedReadGivesEveryReaderWhatItsTextGives) {
  Runtime runtime;
  // Room for 256 events keeps all 101 texts, so neither reader can lag and every comparison is
  // between readings.
  EventHub hub(256, 1 << 20);
  session::CloseCauseCell cause{std::nullopt};
  std::vector<std::shared_ptr<const std::string>> texts;
  for (int i = 0; i < 100; ++i) {
    texts.push_back(std::make_shared<const std::string>(
        json{{"type", "event"}, {"event", "e" + std::to_string(i)}, {"payload", {{"n", i}}}, {"seq", i}}.dump()));
  }
  // A string seq makes the reading an error, which both readers must also receive unchanged.
  texts.push_back(std::make_shared<const std::string>(R"({"type":"event","event":"bad","seq":"1"})"));
  for (const auto& text : texts) hub.publish(text, session::parse_retained_event(*text));
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  // Everything was published before the first read, so the early events are already old. The first
  // cursor takes each event just before the second does.
  for (const auto& text : texts) {
    const auto expected = session::parse_retained_event(*text);
    EXPECT_EQ(runtime.run(hub.recv(first, cause)), expected) << *text;
    EXPECT_EQ(runtime.run(hub.recv(second, cause)), expected) << *text;
  }
}

TEST(EventHubReading, AClosedStoreWithoutACauseSaysTheTaskEnded) {
  Runtime runtime;
  EventHub hub(4, 1024);
  session::CloseCauseCell cause{std::nullopt};
  std::uint64_t cursor = 0;
  // The reader is started before the close, so closing must complete a pending recv as well as
  // later ones.
  auto waiting = runtime.start(hub.recv(cursor, cause));
  hub.close();
  EXPECT_EQ(waiting.get()->error().to_string(), "Gateway session is closed: session task ended");
}

TEST(SessionCloseCauses, MapToTheErrorsCallersSee) {
  using session::ClientError;
  // A connect failure and a request time-out both become a transport cause holding the full error
  // text, whereas a write time-out and a close keep their own kind and bare text.
  const std::vector<std::pair<ClientError, SessionCloseCause>> causes{
      {ClientError::write_timeout("pong"), SessionCloseCause::write_timeout("pong")},
      {ClientError::closed("Gateway ended the WebSocket stream"), SessionCloseCause::closed("Gateway ended the WebSocket stream")},
      {ClientError::connect("broken pipe"), SessionCloseCause::transport("Gateway connection failed: broken pipe")},
      {ClientError::request_timeout("m"), SessionCloseCause::transport("Gateway request timed out: m")},
  };
  for (const auto& [error, cause] : causes) EXPECT_EQ(session::session_close_cause(error), cause);

  // A request cut off by the close gets the cause's own error kind, with the method that did not
  // complete added to the text.
  EXPECT_EQ(SessionCloseCause::closed("Gateway ended the WebSocket stream").pending_request_error("chat.send").to_string(),
            "Gateway session is closed: Gateway ended the WebSocket stream; request chat.send did not complete");
  EXPECT_EQ(SessionCloseCause::transport("X").pending_request_error("m").to_string(),
            "Gateway connection failed: X; request m did not complete");
  EXPECT_EQ(SessionCloseCause::write_timeout("pong").pending_request_error("m").to_string(),
            "Gateway write timed out: pong; request m did not complete");

  session::CloseCauseCell cell{std::nullopt};
  // An empty cell falls back to a plain closed error; once a cause is set, its kind and text come
  // through.
  EXPECT_EQ(session::closed_event_error(cell), ClientError::closed("session task ended"));
  cell.set(SessionCloseCause::write_timeout("big"));
  EXPECT_EQ(session::closed_event_error(cell), ClientError::write_timeout("big"));
}

}  // namespace
}  // namespace gateway_client::testing

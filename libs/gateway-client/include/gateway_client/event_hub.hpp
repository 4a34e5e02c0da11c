// A session's bounded event store and the reason a session ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <base/async.hpp>

#include "gateway_client/error.hpp"
#include "gateway_client/frames.hpp"

namespace gateway_client::session {

// Why a session task ended.
struct SessionCloseCause {
  enum class Kind : std::uint8_t { Closed, Transport, WriteTimeout };
  Kind kind = Kind::Closed;
  std::string text;

  static SessionCloseCause closed(std::string text) { return {Kind::Closed, std::move(text)}; }
  static SessionCloseCause transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static SessionCloseCause write_timeout(std::string text) { return {Kind::WriteTimeout, std::move(text)}; }

  // Closed, Connect or WriteTimeout carrying the text.
  [[nodiscard]] ClientError error() const;
  // The error of a request still outstanding at the end: "<text>; request <method> did not complete".
  [[nodiscard]] ClientError pending_request_error(std::string_view method) const;

  friend bool operator==(const SessionCloseCause&, const SessionCloseCause&) = default;
};

using CloseCauseCell = base::WatchCell<std::optional<SessionCloseCause>>;

// The cause for an error that ends a session: WriteTimeout and Closed keep their text, anything else
// becomes Transport carrying the error's full display text.
SessionCloseCause session_close_cause(const ClientError& error);

// The error describing a finished session; Closed "session task ended" while no cause is recorded.
ClientError closed_event_error(const CloseCauseCell& cell);

// One event as received, shared and immutable, with the store's own sequence number. `read` is the event as the
// session task already read it: the first reader to take the event gets it without reading the text again (later
// readers read the text). Only the newest few events not yet taken keep one, so that what the store holds for
// long is the text alone.
struct RetainedEvent {
  std::shared_ptr<const std::string> text;
  std::uint64_t seq = 0;
  mutable std::optional<std::expected<Event, ClientError>> read;
};

// Keeps at most `max_events` events and `max_bytes` bytes of event text, evicting oldest first. One
// publisher (the session task), any number of readers with their own cursors.
class EventHub {
 public:
  // Limits of 0 are raised to 1.
  EventHub(std::size_t max_events, std::size_t max_bytes);

  void publish(std::shared_ptr<const std::string> text);
  // The text with the event already read from it: the session task reads each frame once, for its kind and for
  // its event together.
  void publish(std::shared_ptr<const std::string> text, std::optional<std::expected<Event, ClientError>> read);
  // As `publish`, but without waking the readers: the publisher wakes them with `wake_readers_here` once it is in
  // a state that a reader going on inside that call may find.
  void publish_unwoken(std::shared_ptr<const std::string> text, std::optional<std::expected<Event, ClientError>> read);
  // Wakes the readers; one whose executor may run here and now goes on inside this call
  // (see `base::Notify::notify_all_here`).
  void wake_readers_here() const;
  void close();

  // The next event at or after `cursor` (moving the cursor past it), Lagged when events were evicted,
  // the close error once closed and read to the end; waits while there is nothing new.
  base::Awaitable<std::expected<Event, ClientError>> recv(std::uint64_t& cursor, const CloseCauseCell& cause) const;

  // A look at the store, for tests and diagnostics.
  struct Snapshot {
    std::deque<std::uint64_t> retained_seqs;
    std::uint64_t next_seq = 0;
    std::size_t retained_bytes = 0;
    bool closed = false;
  };
  [[nodiscard]] Snapshot snapshot() const;
  // Waits until `count` events have been published (retained or not) or the store is closed; for tests.
  base::Awaitable<void> published(std::uint64_t count) const;

 private:
  // The outcome of one look under the mutex; none means wait.
  std::optional<std::expected<Event, ClientError>> look(std::uint64_t& cursor, const CloseCauseCell& cause) const;

  mutable std::mutex mutex_;
  std::deque<RetainedEvent> events_;
  std::uint64_t next_seq_ = 0;
  std::size_t retained_bytes_ = 0;
  // Retained events that still keep the event as read; at most kReadKept.
  static constexpr std::size_t kReadKept = 64;
  mutable std::size_t read_kept_ = 0;
  bool closed_ = false;
  base::Notify wake_;
  std::size_t max_events_;
  std::size_t max_bytes_;
};

}  // namespace gateway_client::session

/*
 * Keeps a bounded, numbered store of event texts that readers follow with their own cursors.
 * Publishing numbers a text, evicts the oldest ones to make room and wakes the waiting readers,
 * which look again and sleep if nothing is there. A reader whose next event is gone gets a lag
 * error with the number skipped, then carries on from there. After closing, readers first drain
 * what is left and then receive the close cause. One mutex guards the store, its counters and the
 * closed flag.
 */
#include "gateway_client/event_hub.hpp"

#include <algorithm>
#include <limits>

namespace gateway_client::session {

ClientError SessionCloseCause::error() const {
  switch (kind) {
    case Kind::Closed:
      return ClientError::closed(text);
    case Kind::Transport:
      return ClientError::connect(text);
    case Kind::WriteTimeout:
      return ClientError::write_timeout(text);
  }
  return ClientError::closed(text);
}

// Keeps the kind and extends only the text, so a request cut off by a write timeout still reports
// a write timeout.
ClientError SessionCloseCause::pending_request_error(std::string_view method) const {
  SessionCloseCause extended{kind, fmt::format("{}; request {} did not complete", text, method)};
  return extended.error();
}

// The two kinds with a counterpart pass on their bare text, since error() leads back to the same
// prefix. Others lose their kind here, so their full wording is kept instead.
SessionCloseCause session_close_cause(const ClientError& error) {
  switch (error.kind()) {
    case ClientError::Kind::WriteTimeout:
      return SessionCloseCause::write_timeout(error.text());
    case ClientError::Kind::Closed:
      return SessionCloseCause::closed(error.text());
    default:
      return SessionCloseCause::transport(error.to_string());
  }
}

ClientError closed_event_error(const CloseCauseCell& cell) {
  const auto cause = cell.get();
  if (!cause) return ClientError::closed("session task ended");
  return cause->error();
}

EventHub::EventHub(std::size_t max_events, std::size_t max_bytes)
    : max_events_(std::max<std::size_t>(max_events, 1)), max_bytes_(std::max<std::size_t>(max_bytes, 1)) {}

void EventHub::publish(std::shared_ptr<const std::string> text) { publish(std::move(text), std::nullopt); }

void EventHub::publish(std::shared_ptr<const std::string> text, std::optional<std::expected<Event, ClientError>> read) {
  publish_unwoken(std::move(text), std::move(read));
  wake_.notify_all();
}

void EventHub::wake_readers_here() const { wake_.notify_all_here(); }

// Stores without waking anyone: the caller must wake the readers afterwards, or those already
// waiting sleep on.
void EventHub::publish_unwoken(std::shared_ptr<const std::string> text,
                               std::optional<std::expected<Event, ClientError>> read) {
  {
    std::lock_guard lock(mutex_);
    // Numbered before the size test, so a text too large to store still uses up a number and
    // readers see it as a lag of one instead of missing it silently.
    const std::uint64_t seq = next_seq_++;
    const std::size_t length = text->size();
    if (length <= max_bytes_) {
      const auto exceeds = [&] {
        // The sum stops at the largest size_t, so an overflow counts as too large instead of
        // wrapping to a small total.
        const std::size_t total =
            retained_bytes_ > std::numeric_limits<std::size_t>::max() - length ? std::numeric_limits<std::size_t>::max()
                                                                               : retained_bytes_ + length;
        return events_.size() >= max_events_ || total > max_bytes_;
      };
      // Ends at the latest with an empty store, where the new text fits because its length was
      // checked above.
      while (!events_.empty() && exceeds()) {
        retained_bytes_ -= std::min(retained_bytes_, events_.front().text->size());
        if (events_.front().read) --read_kept_;
        events_.pop_front();
      }
      // Only kReadKept entries may hold a parsed result. Beyond that the text alone is stored and
      // look() parses it on demand.
      if (read && read_kept_ >= kReadKept) read.reset();
      if (read) ++read_kept_;
      events_.push_back(RetainedEvent{std::move(text), seq, std::move(read)});
      retained_bytes_ += length;
    }
  }
}

void EventHub::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

// Returns nothing when the reader must wait. An event or a lag moves the cursor on; the close
// error leaves it, so asking again gives that error again.
std::optional<std::expected<Event, ClientError>> EventHub::look(std::uint64_t& cursor, const CloseCauseCell& cause) const {
  std::lock_guard lock(mutex_);
  // Sequence numbers rise along the store, and a reader that keeps up looks for the newest: a search, not a walk.
  const auto found = std::ranges::lower_bound(events_, cursor, {}, &RetainedEvent::seq);
  if (found != events_.end()) {
    if (found->seq == cursor) {
      ++cursor;
      // The first reader to arrive takes the parsed result; later readers of the same event parse
      // its text. read_kept_ must fall with it, or the allowance would run out.
      if (found->read) {
        std::expected<Event, ClientError> taken = std::move(*found->read);
        found->read.reset();
        --read_kept_;
        return taken;
      }
      return parse_retained_event(*found->text);
    }
    // With the cursor at 3 and 7 the next number stored, this reports 4 skipped and moves to 7, so
    // the next look returns that event.
    const std::uint64_t skipped = found->seq - cursor;
    cursor = found->seq;
    return std::unexpected(ClientError::lagged(skipped));
  }
  // Numbers were given out but nothing from the cursor on is stored, as after an oversized text.
  if (next_seq_ > cursor) {
    const std::uint64_t skipped = next_seq_ - cursor;
    cursor = next_seq_;
    return std::unexpected(ClientError::lagged(skipped));
  }
  if (closed_) return std::unexpected(closed_event_error(cause));
  return std::nullopt;
}

base::Awaitable<std::expected<Event, ClientError>> EventHub::recv(std::uint64_t& cursor, const CloseCauseCell& cause) const {
  for (;;) {
    // Registered before looking, so a publish between the look and the wait is not missed.
    auto waiter = wake_.prepare();
    if (auto outcome = look(cursor, cause)) co_return std::move(*outcome);
    co_await waiter.wait();
  }
}

// Waits until next_seq_ reaches the given value. Closing also ends the wait, so returning does not
// prove the value was reached.
base::Awaitable<void> EventHub::published(std::uint64_t count) const {
  for (;;) {
    auto waiter = wake_.prepare();
    {
      std::lock_guard lock(mutex_);
      if (next_seq_ >= count || closed_) co_return;
    }
    co_await waiter.wait();
  }
}

EventHub::Snapshot EventHub::snapshot() const {
  std::lock_guard lock(mutex_);
  Snapshot out;
  for (const auto& event : events_) out.retained_seqs.push_back(event.seq);
  out.next_seq = next_seq_;
  out.retained_bytes = retained_bytes_;
  out.closed = closed_;
  return out;
}

}  // namespace gateway_client::session

// What the session handle and the session task share, and the frame reader and writers that the handshake
// and the task both use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <base/async.hpp>
#include <nlohmann/json.hpp>

#include "gateway_client/session.hpp"
#include "transport.hpp"

namespace gateway_client::session::detail {

using Reply = std::expected<Payload, ClientError>;
using CancelledFlag = std::shared_ptr<std::atomic<bool>>;

struct RequestCommand {
  std::string id;
  std::string method;
  RequestParams params;
  std::optional<Deadline> deadline;
  base::Permit permit;
  CancelledFlag cancelled;
  base::OneShotSender<Reply> reply;
  std::optional<DispatchGuard> guard;
};

struct CancelCommand {
  std::string id;
};

using SessionCommand = std::variant<RequestCommand, CancelCommand>;

struct SessionShared {
  SessionShared(Payload hello_payload, std::size_t queue_capacity, std::size_t event_count, std::size_t event_bytes,
                std::chrono::nanoseconds timeout)
      : hello(std::move(hello_payload.value)),
        hello_repeats(std::move(hello_payload.repeats)),
        commands(queue_capacity + 1),
        hub(event_count, event_bytes),
        permits(queue_capacity),
        request_timeout(timeout) {}

  static GatewaySession make_handle(std::shared_ptr<SessionShared> shared) { return GatewaySession(std::move(shared)); }

  nlohmann::json hello;
  std::vector<base::json::RepeatedKey> hello_repeats;
  base::WatchCell<std::uint64_t> activity{0};
  CloseCauseCell close_cause{std::nullopt};
  base::Queue<SessionCommand> commands;
  EventHub hub;
  base::AsyncMutex subscription;
  std::uint64_t cursor = 0;  // guarded by `subscription`
  // true once retired; closed when the handle is dropped.
  base::WatchCell<bool> retirement{false};
  std::atomic<std::uint64_t> request_counter{1};
  base::Semaphore permits;
  std::chrono::nanoseconds request_timeout;

  // Set by retire() and by dropping the handle; the task reads it whenever it is woken.
  std::atomic<bool> stop_requested{false};
  // Bumped by every caller that gives up a request, so that the task sweeps its pending table only then.
  std::atomic<std::uint64_t> cancellations{0};
  // Asks the session task to look at its commands and the stop request; one wake-up is in flight at a time.
  // `at_once` lets the task run inside the call when its strand is free on this thread, for a caller that is in
  // no state the task could disturb (a request that has just queued its command, not a destructor).
  void wake_task(bool at_once = false) {
    if (!woken.exchange(true)) wake(at_once);
  }
  std::atomic<bool> woken{false};
  std::function<void(bool)> wake;  // set before the handle is handed out
};

// The guard's view of one frame write: the first `enqueue` hands the frame to the socket; the outcome goes to
// `on_written`, or into `failure` when the connection is already gone.
struct DispatchState {
  Transport* transport = nullptr;
  std::string message;
  std::chrono::nanoseconds limit{};
  base::Clock::time_point started{};
  Transport::WriteHandler on_written;
  bool ran = false;
  std::optional<ClientError> failure;

  DispatchContext context() { return DispatchContext(*this); }
  void enqueue();
};

// A guarded write's result from the guard's verdict, whether the frame was enqueued, and how its write ended.
std::expected<void, ClientError> guarded_result(const std::expected<void, DispatchRejection>& verdict, bool ran,
                                                std::optional<ClientError> failure);

// Calls the guard, turning an exception into a refusal with its text.
std::expected<void, DispatchRejection> call_guard(DispatchGuard& guard, DispatchState& state);

// The outcome of one write as the error the caller sees.
std::expected<void, ClientError> write_result(const WriteOutcome& outcome, std::string_view operation);

// The next response or event frame; answers pings on the way (through the WebSocket layer).
base::Awaitable<std::expected<IncomingFrame, ClientError>> next_frame(Transport& transport);

// One message under the time limit, through the dispatch guard when there is one.
base::Awaitable<std::expected<void, ClientError>> send_message_guarded(Transport& transport, std::string message,
                                                                       std::optional<DispatchGuard> guard,
                                                                       std::chrono::nanoseconds limit,
                                                                       std::string_view operation);

base::Awaitable<std::expected<void, ClientError>> send_request(Transport& transport, std::string_view id,
                                                               std::string_view method, const nlohmann::json& params,
                                                               std::chrono::nanoseconds limit,
                                                               std::optional<DispatchGuard> guard);

base::Awaitable<std::expected<ConnectChallenge, ClientError>> wait_for_challenge(Transport& transport);
base::Awaitable<std::expected<Payload, ClientError>> wait_for_response(Transport& transport, std::string id,
                                                                       std::string method);

// Starts the session task on the connection's strand (the caller runs there); it ends by itself with the session.
void run_session(std::shared_ptr<Transport> transport, std::shared_ptr<SessionShared> shared,
                 std::chrono::nanoseconds write_timeout, base::Executor strand);

}  // namespace gateway_client::session::detail

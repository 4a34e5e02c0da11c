// What the session handle and the session task share, and the frame reader and writers that the handshake
// and the task both use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <base/async.hpp>
#include <nlohmann/json.hpp>

#include "gateway_client/session.hpp"
#include "transport.hpp"

namespace gateway_client::session::detail {

using Reply = std::expected<nlohmann::json, ClientError>;
using CancelledFlag = std::shared_ptr<std::atomic<bool>>;

struct RequestCommand {
  std::string id;
  std::string method;
  nlohmann::json params;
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
  SessionShared(nlohmann::json hello_payload, std::size_t queue_capacity, std::size_t event_count, std::size_t event_bytes,
                std::chrono::nanoseconds timeout)
      : hello(std::move(hello_payload)),
        commands(queue_capacity + 1),
        hub(event_count, event_bytes),
        permits(queue_capacity),
        request_timeout(timeout) {}

  static GatewaySession make_handle(std::shared_ptr<SessionShared> shared) { return GatewaySession(std::move(shared)); }

  nlohmann::json hello;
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
  // Wakes the session task: new command, retirement, socket item.
  base::Notify wake;
};

// The guard's view of one frame write.
struct DispatchState {
  Transport* transport = nullptr;
  bool ran = false;
  std::optional<ClientError> failure;

  DispatchContext context() { return DispatchContext(*this); }
  void enqueue();
};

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
base::Awaitable<std::expected<nlohmann::json, ClientError>> wait_for_response(Transport& transport, std::string id,
                                                                              std::string method);

// The body of the session task; returns when the session has ended.
base::Awaitable<void> run_session(std::shared_ptr<Transport> transport, std::shared_ptr<SessionShared> shared,
                                  std::chrono::nanoseconds write_timeout);

}  // namespace gateway_client::session::detail

// Connecting to a gateway and the handle on a live gateway session.
//
// A connect runs the challenge-and-connect handshake and then hands the socket to one session task, which
// alone reads and writes it. Callers talk to that task through `GatewaySession`: requests with deadlines,
// the session's events in order, and its close state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <base/async.hpp>
#include <nlohmann/json.hpp>

#include "gateway_client/config.hpp"
#include "gateway_client/error.hpp"
#include "gateway_client/event_hub.hpp"
#include "gateway_client/frames.hpp"

namespace gateway_client::session {

namespace detail {
struct DispatchState;
struct SessionShared;
}  // namespace detail

// A dispatch guard's refusal.
struct DispatchRejection {
  std::string reason;
};

// What a dispatch guard receives: `enqueue` hands this one request frame to the socket (only the first
// call counts).
class DispatchContext {
 public:
  void enqueue();

 private:
  friend struct detail::DispatchState;
  explicit DispatchContext(detail::DispatchState& state) : state_(&state) {}
  detail::DispatchState* state_;
};

// Decides at the last moment, on the session task and inside the write time limit, whether a request frame
// goes out: call `enqueue` and return success to send it, or return a rejection without enqueueing.
using DispatchGuard = std::move_only_function<std::expected<void, DispatchRejection>(DispatchContext&)>;

using Deadline = base::Deadline;

// The handle on one live gateway session. Not copyable; share it by reference. Dropping it retires the
// session.
class GatewaySession {
 public:
  GatewaySession(GatewaySession&&) noexcept = default;
  GatewaySession& operator=(GatewaySession&& other) noexcept;
  GatewaySession(const GatewaySession&) = delete;
  GatewaySession& operator=(const GatewaySession&) = delete;
  ~GatewaySession();

  // The payload of the gateway's answer to the connect request, unexamined.
  [[nodiscard]] const nlohmann::json& hello() const;
  // The keys that payload gives twice in one of its objects (see ResponseFrame::payload_repeats), for a caller that
  // reads it as a record.
  [[nodiscard]] const std::vector<base::json::RepeatedKey>& hello_repeats() const;
  // Incremented for every message the session receives; wait on it with `changed`.
  [[nodiscard]] const base::WatchCell<std::uint64_t>& activity() const;
  // Empty while the session runs.
  [[nodiscard]] const CloseCauseCell& close_cause() const;
  [[nodiscard]] std::chrono::nanoseconds request_timeout() const;

  // A request with the configured request time-out.
  base::Awaitable<std::expected<nlohmann::json, ClientError>> request(std::string method, nlohmann::json params) const;
  // The same with the parameters given as their compact JSON text, which goes into the frame as it is: for a
  // caller that has written it already. The text must be one JSON value.
  base::Awaitable<std::expected<nlohmann::json, ClientError>> request_text(std::string method,
                                                                           std::string params_text) const;
  base::Awaitable<std::expected<nlohmann::json, ClientError>> request_with_deadline(std::string method,
                                                                                    nlohmann::json params,
                                                                                    Deadline deadline) const;
  base::Awaitable<std::expected<nlohmann::json, ClientError>> request_with_dispatch_deadline(
      std::string method, nlohmann::json params, Deadline deadline, DispatchGuard guard) const;
  // The one request operation behind the four above.
  base::Awaitable<std::expected<nlohmann::json, ClientError>> request_inner(std::string method,
                                                                            std::optional<Deadline> deadline,
                                                                            RequestParams params,
                                                                            std::optional<DispatchGuard> guard) const;
  // request_with_dispatch_deadline, or request_with_deadline without a guard, answering with the payload together
  // with the keys it repeats: for a caller that reads records out of the payload and refuses a repeat of a record's
  // own keys, as the strict reader does.
  base::Awaitable<std::expected<Payload, ClientError>> request_payload(std::string method, nlohmann::json params,
                                                                       Deadline deadline,
                                                                       std::optional<DispatchGuard> guard) const;

  // The next event of the session, Lagged when events were missed, InvalidFrame for an unreadable one, and
  // the close error once the session has ended and every retained event was read. Concurrent readers share
  // one position and are served first come, first served.
  base::Awaitable<std::expected<Event, ClientError>> next_event() const;

  // Asks the session task to close the WebSocket; returns at once.
  void retire() const;
  [[nodiscard]] bool is_retired() const;
  [[nodiscard]] ClientError closed_error() const;

  // The event store, for diagnostics and tests.
  [[nodiscard]] const EventHub& event_hub() const;

 private:
  friend struct detail::SessionShared;
  explicit GatewaySession(std::shared_ptr<detail::SessionShared> shared) : shared_(std::move(shared)) {}
  void release() noexcept;
  base::Awaitable<std::expected<Payload, ClientError>> request_reply(std::string method,
                                                                     std::optional<Deadline> deadline,
                                                                     RequestParams params,
                                                                     std::optional<DispatchGuard> guard) const;

  std::shared_ptr<detail::SessionShared> shared_;
};

// The connect-parameter callback: the parameters of the connect request for this challenge, or an error
// text (reported as ConnectParams).
using ConnectParamsCallback =
    std::function<base::Awaitable<std::expected<nlohmann::json, std::string>>(ConnectChallenge)>;
// The same, told the protocol to ask for on the fallback attempt (none on the first attempt).
using FallbackParamsCallback = std::function<base::Awaitable<std::expected<nlohmann::json, std::string>>(
    ConnectChallenge, std::optional<std::uint32_t>)>;

// One connect attempt: TLS choice, transport, challenge, connect request, hello, session start. The session
// task runs on a strand of the calling coroutine's executor.
base::Awaitable<std::expected<GatewaySession, ClientError>> connect_once(GatewayClientConfig config,
                                                                         ConnectParamsCallback callback);

struct GatewayClient {
  static base::Awaitable<std::expected<GatewaySession, ClientError>> connect(GatewayClientConfig config,
                                                                             ConnectParamsCallback callback);
  // Retries once with `fallback_protocol` when the gateway rejects the first attempt asking for exactly it.
  static base::Awaitable<std::expected<GatewaySession, ClientError>> connect_with_protocol_fallback(
      GatewayClientConfig config, std::uint32_t fallback_protocol, FallbackParamsCallback callback);
};

}  // namespace gateway_client::session

namespace gateway_client {
using session::GatewaySession;
}

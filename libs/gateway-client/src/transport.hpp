// The WebSocket connection as the session code sees it. The one implementation (transport_beast.cpp) keeps
// Beast, Asio SSL and OpenSSL out of every other file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <base/async.hpp>

#include "gateway_client/config.hpp"
#include "gateway_client/error.hpp"
#include "gateway_client/frames.hpp"

namespace gateway_client::session::detail {

// One item read from the socket. Pings, pongs and close frames are also reported to the control observer
// while they are read; pings are answered by the WebSocket layer itself.
struct ReadItem {
  enum class Kind : std::uint8_t { Text, Binary, Close, End, Failure };
  Kind kind = Kind::Failure;
  std::string data;                 // Text and Binary payload, Failure message
  std::optional<CloseFrame> close;  // Close: none for a close frame without payload
};

enum class ControlFrame : std::uint8_t { Ping, Pong, Close };

struct WriteOutcome {
  enum class Kind : std::uint8_t { Written, TimedOut, Failed };
  Kind kind = Kind::Written;
  std::string message;  // Failed: the transport's message
};

class Transport {
 public:
  using ReadHandler = std::move_only_function<void(ReadItem)>;
  using WriteHandler = std::move_only_function<void(WriteOutcome)>;
  using CloseHandler = std::move_only_function<void()>;

  virtual ~Transport() = default;

  // The next data message, close, end of stream or failure. One read at a time.
  virtual base::Awaitable<ReadItem> read() = 0;
  // Writes one text message; past `limit` the connection is aborted and the outcome is TimedOut.
  virtual base::Awaitable<WriteOutcome> write_text(std::string text, std::chrono::nanoseconds limit) = 0;

  // The same for the session task, without a coroutine per message: the handlers run on the connection's
  // strand, never inside the call that starts the operation.
  virtual void start_read(ReadHandler done) = 0;
  // Hands the message to the socket now (one write at a time); `done` gets the outcome once it is flushed,
  // failed or out of time.
  virtual void start_write(std::string text, std::chrono::nanoseconds limit, WriteHandler done) = 0;
  // Sends a close frame without status code; `done` runs once the frame is flushed, the write failed or `limit`
  // passed. It does not wait for the peer's answer.
  virtual void start_close(std::chrono::nanoseconds limit, CloseHandler done) = 0;
  // Closes the TCP connection now; pending operations fail.
  virtual void abort() = 0;
  [[nodiscard]] virtual bool is_open() const = 0;

  // Called on the connection's strand for every control frame received.
  virtual void set_control_observer(std::function<void(ControlFrame)> observer) = 0;
  // Writes that the WebSocket layer makes on its own (pongs) are limited to `limit` from now on; past it the
  // connection is aborted and `internal_write_timed_out` becomes true.
  virtual void limit_internal_writes(std::chrono::nanoseconds limit) = 0;
  [[nodiscard]] virtual bool internal_write_timed_out() const = 0;
};

// Resolves, connects TCP, runs TLS (system roots, pin or certificate policy) and the WebSocket upgrade,
// all before `deadline` (ConnectTimeout after it). `strand` is the executor every later operation of the
// connection runs on.
base::Awaitable<std::expected<std::shared_ptr<Transport>, ClientError>> open_transport(const GatewayClientConfig& config,
                                                                                       base::Executor strand,
                                                                                       base::Deadline deadline);

}  // namespace gateway_client::session::detail

// The gateway's wire frames (request, response, event), the connect challenge and the pure rules of the
// connect handshake.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <base/json_record.hpp>
#include <nlohmann/json.hpp>

#include "gateway_client/error.hpp"

namespace gateway_client::session {

// Every request id of this client starts with this prefix.
inline constexpr std::string_view kRequestIdPrefix = "ormel-";

// The connect request's id: the prefix followed by "connect-1".
std::string connect_request_id();
// A session request's id: the prefix followed by the counter in decimal.
std::string request_id(std::uint64_t counter);

// The error object of a response; every key optional.
struct GatewayErrorShape {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;
  std::optional<bool> retryable;
  std::optional<std::uint64_t> retry_after_ms;

  friend bool operator==(const GatewayErrorShape&, const GatewayErrorShape&) = default;
};

struct ResponseFrame {
  std::string id;
  bool ok = false;
  nlohmann::json payload;  // null when absent
  std::optional<GatewayErrorShape> error;
  // The keys the payload gives twice in one of its objects, each object's first repeat of a key once, in the order
  // of the text, with their places from the top of the payload. Such a frame is still read, its payload holding the
  // last of the repeated members; a caller that reads a record out of the payload refuses a repeat of the record's
  // own keys (base::json::repeated_record_key).
  std::vector<base::json::RepeatedKey> payload_repeats{};
};

// A response's payload as a caller that reads records out of it receives it: the value, and the keys it repeats
// (see ResponseFrame::payload_repeats).
struct Payload {
  nlohmann::json value;  // null when absent
  std::vector<base::json::RepeatedKey> repeats{};
};

struct EventFrame {
  std::string event;
  nlohmann::json payload;  // null when absent
};

using IncomingFrame = std::variant<ResponseFrame, EventFrame>;

// Reads one text message as a response or event frame (object or positional array form). The error is
// the JSON reader's message ("missing field `id`", "duplicate field `ok`", "unknown variant `req`, ...").
std::expected<IncomingFrame, std::string> parse_incoming_frame(std::string_view text);

// An event as consumers read it.
struct Event {
  std::string event;
  nlohmann::json payload;  // null when absent
  std::optional<std::uint64_t> seq;

  friend bool operator==(const Event&, const Event&) = default;
};

// Reads a retained event text; unreadable text gives InvalidFrame with the JSON reader's message.
std::expected<Event, ClientError> parse_retained_event(std::string_view text);

// A text message read once: its frame as `parse_incoming_frame` gives it and, for an event frame, the event as
// `parse_retained_event` gives it, both from the same parse of the text.
struct ReadFrame {
  IncomingFrame frame;
  std::optional<std::expected<Event, ClientError>> event;
};
std::expected<ReadFrame, std::string> read_incoming_frame(std::string_view text);

// Request parameters given as their compact JSON text, written by the caller and sent as they are.
struct ParamsText {
  std::string text;
};
using RequestParams = std::variant<nlohmann::json, ParamsText>;

// The request frame: compact JSON, keys id, method, params, type ("req").
std::string request_frame_text(std::string_view id, std::string_view method, const nlohmann::json& params);
std::string request_frame_text(std::string_view id, std::string_view method, const ParamsText& params);
std::string request_frame_text(std::string_view id, std::string_view method, const RequestParams& params);

// The payload for ok true, else Rejected with UNKNOWN / "Gateway rejected the request" filling blanks.
std::expected<nlohmann::json, ClientError> response_result(std::string_view method, bool ok, nlohmann::json payload,
                                                           const std::optional<GatewayErrorShape>& error);
// The same for a whole response, its payload together with the keys it repeats.
std::expected<Payload, ClientError> response_payload(std::string_view method, ResponseFrame response);

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// "Gateway closed the WebSocket (code): reason", or "Gateway closed the WebSocket" without a frame.
std::string format_close(const std::optional<CloseFrame>& frame);

inline constexpr std::string_view kStreamEnded = "Gateway ended the WebSocket stream";

// Whether a connect rejection asks for exactly `protocol` instead.
bool is_expected_protocol_mismatch(const ClientError& error, std::uint32_t protocol);

// What the connect-parameter callback receives.
struct ConnectChallenge {
  std::string nonce;  // trimmed, never empty
  std::uint64_t ts = 0;

  friend bool operator==(const ConnectChallenge&, const ConnectChallenge&) = default;
};

// The handshake's frame rules. Each returns nothing for a frame that is dropped while waiting.
//
// While waiting for the challenge: the first "connect.challenge" event decides.
std::optional<std::expected<ConnectChallenge, ClientError>> challenge_from_frame(const IncomingFrame& frame);
// While waiting for the answer to request `id`: the first response with that id decides.
std::optional<std::expected<Payload, ClientError>> response_from_frame(IncomingFrame frame, std::string_view id,
                                                                       std::string_view method);

}  // namespace gateway_client::session

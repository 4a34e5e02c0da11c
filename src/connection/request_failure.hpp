// A failed gateway request or connect attempt as the operator connection's driver handles it: the sentence for the
// caller, what the gateway said about it, whether the session is still usable, and the state to publish.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <gateway_client/error.hpp>
#include <gateway_client/tls.hpp>
#include <nlohmann/json.hpp>

#include "connection/connection_state.hpp"
#include "connection/credential_kind.hpp"
#include "connection/reply_records.hpp"

namespace gateway_ws {

struct RequestFailure {
  std::string message;
  gateway_client::ConnectErrorDetails details;
  bool ends_session = false;
  // Set only for failures that say why a connect cannot succeed as it is (pairing, credential, TLS).
  std::optional<ConnectionState> state;

  // The session's connection broke: it ends, with no state of its own.
  static RequestFailure transport(std::string message);
  // The TLS layer refused the gateway: the session ends and "tls-failure" is published.
  static RequestFailure tls(std::string message);
  // The gateway refused one request; `details` (may be null) are its error details. The session stays up.
  static RequestFailure method_with_details(std::string message, const nlohmann::json* details);
  // The failure a gateway client error stands for.
  static RequestFailure from_shared(const gateway_client::session::ClientError& error);
  // A payload that does not fit the reply record of `method`; `reader_error` is the JSON reader's text.
  static RequestFailure undecodable(std::string_view method, std::string_view reader_error);

  // For a failed connect: the state its details' code asks for, given the kind of credential that was presented.
  // Only the state may change.
  RequestFailure classify_connect(CredentialKind presented) &&;

  // What a completion hands back to the driver after answering its caller with this failure: a copy of the
  // sentence that ends the session, or nothing when the session stays usable.
  [[nodiscard]] std::optional<RequestFailure> session_ending() const;

  friend bool operator==(const RequestFailure&, const RequestFailure&) = default;
};

// Decodes a reply payload as T (a reply record, or a payload taken as it is) given the keys its text repeated. A
// chat.history reply that does not fit leaves the session up, since bounded recovery is optional for a gateway; any
// other misfit ends it.
template <class T>
std::expected<T, RequestFailure> decode_response(std::string_view method, const nlohmann::json& payload,
                                                 std::span<const base::json::RepeatedKey> repeats = {}) {
  auto decoded = read_payload<T>(payload, repeats);
  if (!decoded) return std::unexpected(RequestFailure::undecodable(method, decoded.error()));
  return std::move(*decoded);
}

}  // namespace gateway_ws

/*
 * Turns client errors, refused requests and unreadable replies into one failure value, deciding
 * for each case whether the session ends and which state is published. A failed connect can then
 * pass through classify_connect, which may set a state from the gateway's error code. After a
 * caller has been answered, session_ending reduces the failure to what the driver still needs.
 */
#include "connection/request_failure.hpp"

#include <fmt/format.h>

namespace gateway_ws {

using gateway_client::ConnectErrorDetails;
using gateway_client::session::ClientError;

RequestFailure RequestFailure::transport(std::string message) {
  return RequestFailure{std::move(message), {}, true, std::nullopt};
}

RequestFailure RequestFailure::tls(std::string message) {
  return RequestFailure{std::move(message), {}, true, ConnectionState::TlsFailure};
}

RequestFailure RequestFailure::method_with_details(std::string message, const nlohmann::json* details) {
  return RequestFailure{std::move(message), ConnectErrorDetails::from_value(details), false, std::nullopt};
}

RequestFailure RequestFailure::from_shared(const ClientError& error) {
  switch (error.kind()) {
    case ClientError::Kind::Tls: return tls(error.text());
    // The error's text goes in front, so a text of "chat.send" gives "chat.send request timed
    // out." A timeout ends the session, unlike a rejection.
    case ClientError::Kind::RequestTimeout: return transport(fmt::format("{} request timed out.", error.text()));
    case ClientError::Kind::Rejected: {
      const auto* rejection = error.rejection();
      // A rejection without a body still counts as a refused request, so the session stays up.
      if (rejection == nullptr) return method_with_details(error.text(), nullptr);
      return RequestFailure{rejection->message, ConnectErrorDetails::from_value(rejection->details), false,
                            std::nullopt};
    }
    // The guard's own sentence already says why nothing was sent.
    case ClientError::Kind::DispatchRejected: return RequestFailure{error.text(), {}, false, std::nullopt};
    // Kinds without a case above end the session; one that leaves the connection usable needs its
    // own case.
    default: return transport(error.to_string());
  }
}

RequestFailure RequestFailure::undecodable(std::string_view method, std::string_view reader_error) {
  // The reader's text is dropped here; the caller gets this fixed sentence instead.
  if (method == "chat.history") {
    return RequestFailure{"Gateway history does not support bounded Quick Chat recovery.", {}, false, std::nullopt};
  }
  return transport(fmt::format("Invalid {} response: {}", method, reader_error));
}

RequestFailure RequestFailure::classify_connect(CredentialKind presented) && {
  // Without a code, a state set earlier, such as the TLS one, is kept; an unlisted code leaves it
  // alone too.
  if (!details.code) return std::move(*this);
  // This refers into details, so it must not be used after the final move.
  const std::string& code = *details.code;
  if (code == "AUTH_TOKEN_MISSING" || code == "AUTH_PASSWORD_MISSING") {
    state = ConnectionState::CredentialRequired;
  } else if (code == "PAIRING_REQUIRED") {
    state = ConnectionState::PairingRequired;
  } else if (presented == CredentialKind::None && code.starts_with("AUTH_") && code.ends_with("_MISMATCH")) {
    // A mismatch asks the user for a credential only when none was sent.
    state = ConnectionState::CredentialRequired;
  }
  return std::move(*this);
}

std::optional<RequestFailure> RequestFailure::session_ending() const {
  if (!ends_session) return std::nullopt;
  // Details and state are left out, so a TLS failure passed on this way no longer carries its
  // state.
  return RequestFailure{message, {}, true, std::nullopt};
}

}  // namespace gateway_ws

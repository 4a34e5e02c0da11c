/*
 * Builds the client errors that carry more than a text and puts errors into words. The factories
 * here attach a rejection or a count to the error's kind, and to_string() later reads them back
 * when it picks the wording for that kind. Streaming an error joins its bare kind name with that
 * wording.
 */
#include "gateway_client/error.hpp"

#include <ostream>

namespace gateway_client::session {

ClientError ClientError::rejected(Rejection rejection) {
  // The message is copied into the error before the rejection is moved below; the other order
  // would read a moved-from string.
  ClientError error(Kind::Rejected, rejection.message);
  error.rejection_ = std::move(rejection);
  return error;
}

ClientError ClientError::lagged(std::uint64_t count) {
  ClientError error(Kind::Lagged, {});
  error.count_ = count;
  return error;
}

// Adds the prefix that belongs to the kind, so the stored text should be the bare cause. Passing
// an already formatted text in would repeat the prefix.
std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::InvalidUrl:
      return fmt::format("invalid Gateway URL: {}", text_);
    case Kind::InvalidHeader:
      return fmt::format("invalid WebSocket request header: {}", text_);
    case Kind::InsecurePlaintext:
      return "plaintext WebSocket is allowed only for trusted local or private Gateways";
    case Kind::Connect:
      return fmt::format("Gateway connection failed: {}", text_);
    case Kind::Tls:
      return fmt::format("Gateway TLS connection failed: {}", text_);
    case Kind::ConnectTimeout:
      return "Gateway connection timed out";
    case Kind::ChallengeTimeout:
      return "Gateway connect challenge timed out";
    case Kind::InvalidChallenge:
      return fmt::format("Gateway connect challenge was invalid: {}", text_);
    case Kind::ConnectParams:
      return fmt::format("connect parameter callback failed: {}", text_);
    case Kind::Rejected:
      // Relies on rejection_ being set, as rejected() does. Method "connect", code "UNKNOWN" and
      // message "no" give "Gateway rejected connect: UNKNOWN: no".
      return fmt::format("Gateway rejected {}: {}: {}", rejection_->method, rejection_->code, rejection_->message);
    case Kind::RequestTimeout:
      return fmt::format("Gateway request timed out: {}", text_);
    case Kind::DispatchRejected:
      return fmt::format("Gateway request dispatch rejected: {}", text_);
    case Kind::WriteTimeout:
      return fmt::format("Gateway write timed out: {}", text_);
    case Kind::Closed:
      return fmt::format("Gateway session is closed: {}", text_);
    case Kind::InvalidFrame:
      return fmt::format("Gateway frame was invalid: {}", text_);
    case Kind::Lagged:
      return fmt::format("event consumer fell behind by {} events", count_);
  }
  // Reached only by a value outside the listed kinds. Without a default label, compilers can warn
  // when a new kind has no case.
  return {};
}

std::string_view kind_name(ClientError::Kind kind) noexcept {
  using K = ClientError::Kind;
  switch (kind) {
    case K::InvalidUrl: return "InvalidUrl";
    case K::InvalidHeader: return "InvalidHeader";
    case K::InsecurePlaintext: return "InsecurePlaintext";
    case K::Connect: return "Connect";
    case K::Tls: return "Tls";
    case K::ConnectTimeout: return "ConnectTimeout";
    case K::ChallengeTimeout: return "ChallengeTimeout";
    case K::InvalidChallenge: return "InvalidChallenge";
    case K::ConnectParams: return "ConnectParams";
    case K::Rejected: return "Rejected";
    case K::RequestTimeout: return "RequestTimeout";
    case K::DispatchRejected: return "DispatchRejected";
    case K::WriteTimeout: return "WriteTimeout";
    case K::Closed: return "Closed";
    case K::InvalidFrame: return "InvalidFrame";
    case K::Lagged: return "Lagged";
  }
  return "?";
}

// A connect timeout prints as "ConnectTimeout(Gateway connection timed out)".
std::ostream& operator<<(std::ostream& out, const ClientError& error) {
  return out << kind_name(error.kind()) << "(" << error.to_string() << ")";
}

}  // namespace gateway_client::session

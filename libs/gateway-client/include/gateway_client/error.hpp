// The one error type of the gateway client library, with its fixed English texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace gateway_client::session {

// What a gateway answered with ok false.
struct Rejection {
  std::string method;
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;
  std::optional<bool> retryable;
  std::optional<std::uint64_t> retry_after_ms;

  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// A plain value: cheap to move between tasks, displayed with `to_string()` or fmt.
class ClientError {
 public:
  enum class Kind : std::uint8_t {
    InvalidUrl,
    InvalidHeader,
    InsecurePlaintext,
    Connect,
    Tls,
    ConnectTimeout,
    ChallengeTimeout,
    InvalidChallenge,
    ConnectParams,
    Rejected,
    RequestTimeout,
    DispatchRejected,
    WriteTimeout,
    Closed,
    InvalidFrame,
    Lagged,
  };

  static ClientError invalid_url(std::string text) { return {Kind::InvalidUrl, std::move(text)}; }
  static ClientError invalid_header(std::string text) { return {Kind::InvalidHeader, std::move(text)}; }
  static ClientError insecure_plaintext() { return {Kind::InsecurePlaintext, {}}; }
  static ClientError connect(std::string text) { return {Kind::Connect, std::move(text)}; }
  static ClientError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static ClientError connect_timeout() { return {Kind::ConnectTimeout, {}}; }
  static ClientError challenge_timeout() { return {Kind::ChallengeTimeout, {}}; }
  static ClientError invalid_challenge(std::string text) { return {Kind::InvalidChallenge, std::move(text)}; }
  static ClientError connect_params(std::string text) { return {Kind::ConnectParams, std::move(text)}; }
  static ClientError rejected(Rejection rejection);
  static ClientError request_timeout(std::string method) { return {Kind::RequestTimeout, std::move(method)}; }
  static ClientError dispatch_rejected(std::string text) { return {Kind::DispatchRejected, std::move(text)}; }
  static ClientError write_timeout(std::string operation) { return {Kind::WriteTimeout, std::move(operation)}; }
  static ClientError closed(std::string text) { return {Kind::Closed, std::move(text)}; }
  static ClientError invalid_frame(std::string text) { return {Kind::InvalidFrame, std::move(text)}; }
  static ClientError lagged(std::uint64_t count);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The carried text: the method for RequestTimeout, the operation for WriteTimeout, the message for
  // Rejected; empty for the kinds that carry nothing and for Lagged.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // Present exactly for Rejected.
  [[nodiscard]] const Rejection* rejection() const noexcept { return rejection_ ? &*rejection_ : nullptr; }
  // The number of skipped events for Lagged, else 0.
  [[nodiscard]] std::uint64_t lagged_count() const noexcept { return count_; }

  // The display text.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<Rejection> rejection_;
  std::uint64_t count_ = 0;
};

// The variant's name ("InvalidUrl", ...), for test output and logs.
[[nodiscard]] std::string_view kind_name(ClientError::Kind kind) noexcept;

// For GoogleTest and other stream users.
std::ostream& operator<<(std::ostream& out, const ClientError& error);

}  // namespace gateway_client::session

template <>
struct fmt::formatter<gateway_client::session::ClientError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const gateway_client::session::ClientError& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};

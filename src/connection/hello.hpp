// The check of the gateway's answer to "connect" (its hello) and what the session keeps from it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <base/json_record.hpp>
#include <nlohmann/json.hpp>

namespace gateway_ws {

struct ValidatedHello {
  // Exactly as received; it may be blank, which the identity store refuses when storing it.
  std::optional<std::string> device_token;
  std::optional<std::string> auth_method;
  // Present only when the gateway granted them to the role "operator".
  std::optional<std::vector<std::string>> granted_scopes;
  // Trimmed, never blank.
  std::optional<std::string> canvas_surface_url;
  // Twice the gateway's tick interval: a connection silent for that long is taken as lost. At most the session
  // clock's largest duration, which never passes.
  std::chrono::steady_clock::duration tick_deadline{0};

  friend bool operator==(const ValidatedHello&, const ValidatedHello&) = default;
};

// Checks the payload of a successful "connect" response, given the keys its text repeated (a repeat of one of the
// hello's own keys does not fit it); the error is the one sentence that ends the attempt.
std::expected<ValidatedHello, std::string> validate_hello(const nlohmann::json& payload,
                                                          std::span<const base::json::RepeatedKey> repeats = {});

}  // namespace gateway_ws

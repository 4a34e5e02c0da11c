// The credentials of the saved remote connection: the secret references that `token` and `password` may hold in
// the gateway configuration file, the saved connection as a request, the reuse of saved credentials for a blank
// re-submission, and the saved TLS fingerprint. Nothing is remembered: the environment, the configuration file and
// the secret files are read at the moment of each call, and no call writes anything or logs a secret.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote/remote_gateway.hpp"

namespace remote_gateway {

// One credential of `/gateway/remote` (`value` null when the member is missing): a literal, a "$NAME" or "${NAME}"
// environment reference, or a reference object resolved through `/secrets` of `document`. `credential` is "token"
// or "password" and names the credential in the error sentence.
std::expected<std::optional<std::string>, std::string> configured_secret(const nlohmann::json& value,
                                                                         std::string_view credential,
                                                                         const nlohmann::json& document);

// The value of a file-backed reference, read from a private regular file of this user; none on any failure,
// without a reason.
std::optional<std::string> file_secret(const nlohmann::json& reference, const nlohmann::json& provider);

// 1 to 128 characters: an upper-case ASCII letter, then upper-case letters, digits and underscores.
bool valid_secret_name(std::string_view text);

// The saved connection when `/gateway/mode` is "remote", with its credentials resolved; none otherwise.
std::expected<std::optional<RemoteGatewayRequest>, std::string> load_saved_remote();
std::expected<std::optional<RemoteGatewayRequest>, std::string> load_saved_remote_at(const std::filesystem::path& path);

// The section's normalised `tlsFingerprint`, none when it is missing or null.
std::expected<std::optional<std::string>, std::string> configured_tls_fingerprint(const nlohmann::json& section);

// Normalises the request's fingerprint, or, when it has none, applies the saved one if the saved section is the
// connection being made (same address text, transport and SSH target). A saved address that the address rules
// refuse fails the call with their sentence.
std::expected<void, std::string> resolve_remote_tls_fingerprint(RemoteGatewayRequest& request,
                                                                std::string_view connection_url);

// The request to connect with: the submitted token or password, else the saved credentials when the saved section
// names the same endpoint, else none.
std::expected<RemoteGatewayRequest, std::string> resolve_submitted_credentials_at(const std::filesystem::path& path,
                                                                                  const RemoteGatewayRequest& request);

}  // namespace remote_gateway

// How the desktop accepts a remote gateway: the connection record and the pure rules that judge what the user
// typed (gateway address, SSH target, TLS fingerprint, the combination of fields). Every rule answers its result or
// one sentence that callers show unchanged; none keeps state, logs or blocks, so any thread may call them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/url.hpp"

namespace remote_gateway {

inline constexpr std::uint16_t kDefaultSshPort = 22;
inline constexpr std::uint16_t kDefaultGatewayPort = 18789;

// One remote gateway connection as submitted; the text is kept as given, the rules below normalise it where needed.
struct RemoteGatewayRequest {
    std::string transport;  // "direct" or "ssh"
    std::optional<std::string> url;
    std::optional<std::string> ssh_target;
    std::optional<std::string> token;
    std::optional<std::string> password;
    std::optional<std::uint16_t> remote_port;
    std::optional<std::string> tls_fingerprint;

    // An object (unknown members ignored, null meaning absent, "transport" required) or the positional array of
    // seven elements. Fails with "missing field `transport`", "duplicate field `…`" or the reader's own sentence.
    static std::expected<RemoteGatewayRequest, std::string> from_json(const base::json::Json& value);
    // Parses the text strictly first, so that a member named twice is refused.
    static std::expected<RemoteGatewayRequest, std::string> from_json_text(std::string_view text);
    // All seven members in order, null for an absent value.
    nlohmann::ordered_json to_json() const;

    friend bool operator==(const RemoteGatewayRequest&, const RemoteGatewayRequest&) = default;
};

struct SshTarget {
    std::string destination;  // "user@host" or "host"; never the port
    std::optional<std::uint16_t> port;
    friend bool operator==(const SshTarget&, const SshTarget&) = default;
};

// Trimmed of Unicode white space; blank or absent gives none.
std::optional<std::string> normalize_optional(std::optional<std::string> value);
// The WebSocket address to connect to: http becomes ws, https wss; no credentials, query or fragment; plain text
// only to private and local hosts.
std::expected<base::Url, std::string> normalize_gateway_url(std::string_view text);
// Hosts that plain-text WebSocket may reach: localhost, .local, the mesh VPN's names, private and local addresses.
bool is_private_host(std::string_view host);
// A destination that ssh cannot read as an option or a second argument, and the optional ":port".
std::expected<SshTarget, std::string> validate_ssh_target(std::string_view text);
// Exactly 64 hexadecimal digits after trimming, letter case kept.
std::expected<std::string, std::string> normalize_tls_fingerprint(std::string_view text);
// Transport, the token/password pair and the remote port.
std::expected<void, std::string> validate_request(const RemoteGatewayRequest& request);
// The browser address of the gateway's dashboard: wss gives https, anything else http.
std::expected<base::Url, std::string> dashboard_url(const base::Url& url);
// The text naming a gateway endpoint for the desktop's node identity.
std::expected<std::string, std::string> desktop_node_identity_scope(const RemoteGatewayRequest& request,
                                                                    const base::Url& url);

}  // namespace remote_gateway

// The settings of one node run (`NodeConfig`, `McpServerConfig`), the one stored gateway endpoint
// (`Endpoint`, "endpoint.json"), and the two directories the node keeps its state in.
//
// Errors of this module are the user-facing text itself (std::string), ending in a full stop where the
// text is a sentence of ours; JSON reading errors carry the reader's wording.
//
// load_endpoint and save_endpoint block on file access: call them from the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace node_core {

// The built-in endpoint used when nothing usable is stored. It deliberately names this machine and a
// placeholder pin that no real certificate has, so an unpaired node never reaches an outside address.
inline constexpr std::string_view kDefaultGatewayHost = "127.0.0.1";
inline constexpr std::string_view kDefaultTlsFingerprint =
    "0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::uint16_t kDefaultGatewayPort = 443;

inline constexpr std::string_view kEndpointFileName = "endpoint.json";
inline constexpr std::string_view kStateDirVar = "ORMEL_NODE_STATE_DIR";
inline constexpr std::string_view kConfigDirVar = "TARNWICK_STATE_DIR";

std::string default_context_path();  // "/tarnwick"
std::string default_display_name();  // "Ormel Desktop"

struct McpServerConfig {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // ascending byte order of the keys

    friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

struct NodeConfig {
    std::string url;
    std::optional<std::string> bootstrap_token;
    std::optional<std::string> legacy_master_token;
    std::optional<std::string> tls_fingerprint;
    std::string display_name = default_display_name();
    std::optional<std::string> instance_id;
    std::optional<std::string> platform;
    std::optional<std::string> device_family;
    std::vector<McpServerConfig> mcp_servers;
    std::optional<std::string> skills_dir;

    friend bool operator==(const NodeConfig&, const NodeConfig&) = default;
};

struct Endpoint {
    std::string host;  // may carry a leading scheme and trailing "/", which ws_url removes
    std::uint16_t port = kDefaultGatewayPort;
    std::optional<std::string> tls_fingerprint;
    std::string context_path = default_context_path();
    std::optional<std::string> bootstrap_token;

    // "wss://" + host (scheme and trailing "/" removed) + ":port" unless 443 + normalised context path.
    std::string ws_url() const;
    // url = ws_url(); bootstrap token and fingerprint when not blank; display name "Ormel Desktop".
    NodeConfig to_node_config() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The built-in default endpoint.
Endpoint default_endpoint();

// ---- JSON reading ----
// Objects or positional arrays; unknown keys ignored; duplicate keys, missing required fields and wrong
// types refused with the reader's messages ("missing field `url`", "duplicate field `host`",
// "invalid type: null, expected a string", "... expected struct Endpoint").

std::expected<NodeConfig, std::string> parse_node_config(std::string_view json_text);
std::expected<McpServerConfig, std::string> parse_mcp_server_config(std::string_view json_text);
std::expected<Endpoint, std::string> parse_endpoint(std::string_view json_text);

// The same rules on an already parsed value (the caller's parser decides about duplicate keys).
std::expected<NodeConfig, std::string> node_config_from_json(const nlohmann::json& value);
std::expected<McpServerConfig, std::string> mcp_server_config_from_json(const nlohmann::json& value);
std::expected<Endpoint, std::string> endpoint_from_json(const nlohmann::json& value);

// ---- JSON writing ----

// {"host", "port", "tlsFingerprint" (string or null), "contextPath", "bootstrapToken" only when present}.
nlohmann::ordered_json endpoint_to_json(const Endpoint& endpoint);
// The compact form (page replies).
std::string endpoint_to_compact_text(const Endpoint& endpoint);
// The file form: two-space indentation, no newline after the closing brace.
std::string endpoint_to_pretty_text(const Endpoint& endpoint);

// Every field in declaration order, absent optionals as null (for the node controller and logs of tests).
nlohmann::ordered_json node_config_to_json(const NodeConfig& config);

// ---- directories ----
// Computed from the environment at every call; nothing is created. A variable whose value is not valid
// UTF-8 counts as unset.

// ORMEL_NODE_STATE_DIR when set (the empty value included, used as it stands); otherwise
// "$HOME/Library/Application Support/Ormel Desktop/native-node" ("." for an unset HOME).
std::filesystem::path state_dir();
// TARNWICK_STATE_DIR when it holds a non-white-space character (used untrimmed); otherwise "$HOME/.tarnwick"
// ("." for an unset HOME).
std::filesystem::path config_dir();

// The value of an environment variable when set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// ---- the stored endpoint ----

// The stored endpoint, else the built-in default. Never fails.
Endpoint load_endpoint();
// "Endpoint host is required." for a blank host (nothing touched), else the operating system's text of a
// failed folder creation or write. The file is replaced atomically with mode 0600 in a 0700 folder; a
// stored file that cannot be parsed is first moved aside ("endpoint.json.corrupt-<ms>").
std::expected<void, std::string> save_endpoint(const Endpoint& endpoint);

// Splits a gateway URL into an endpoint. The built-in pin is used only for a TLS URL naming the built-in
// default host; any other TLS host is left to standard certificate verification. Fails only with
// "The pairing payload is missing a host.".
std::expected<Endpoint, std::string> endpoint_from_ws_url(std::string_view url);

}  // namespace node_core

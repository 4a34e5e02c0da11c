// hopline's command line: the three gateway variables read first, then the options from left to right, giving
// the node configuration of the run, a request for the usage line, or a usage error with its message.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "node_core/config.hpp"

namespace hopline {

inline constexpr std::string_view kUrlVar = "ORMEL_GATEWAY_URL";
inline constexpr std::string_view kBootstrapTokenVar = "ORMEL_GATEWAY_BOOTSTRAP_TOKEN";
inline constexpr std::string_view kTokenVar = "ORMEL_GATEWAY_TOKEN";

inline constexpr std::string_view kUsageLine =
    "hopline --url <ws-url> [--bootstrap-token <bootstrap> | --token <master>] [--display-name <name>] "
    "[--tls-fingerprint <hex>]";

inline constexpr std::string_view kMissingUrl = "missing --url (or ORMEL_GATEWAY_URL)";
inline constexpr std::string_view kMissingMcpValue = "missing value for --mcp-server";
inline constexpr std::string_view kMcpExpects = "--mcp-server expects <name>=<command> [args...]";
inline constexpr std::string_view kMcpCommandEmpty = "--mcp-server command is empty";

// The first values of url, bootstrapToken and legacyMasterToken. A variable that is unset or not valid UTF-8
// counts as not given; an empty one gives the empty text.
struct Environment {
    std::optional<std::string> url;
    std::optional<std::string> bootstrap_token;
    std::optional<std::string> token;

    static Environment from_process();
};

struct ShowUsage {
    friend bool operator==(const ShowUsage&, const ShowUsage&) = default;
};

struct UsageError {
    std::string message;
    friend bool operator==(const UsageError&, const UsageError&) = default;
};

using ParseResult = std::variant<node_core::NodeConfig, ShowUsage, UsageError>;

// `argv` holds the program's name first. Values are kept exactly as given: no trimming, no check of their form.
// An argument that is not valid UTF-8 is a usage error when it is reached.
[[nodiscard]] ParseResult parse_command_line(std::span<const std::string> argv, const Environment& env);

// Words of the text separated by runs of Unicode white space; empty words do not count. The text must be
// valid UTF-8.
[[nodiscard]] std::vector<std::string> split_words(std::string_view text);

// "<name>=<command> [args...]" as one MCP server entry (no environment), or the usage error's message.
[[nodiscard]] std::variant<node_core::McpServerConfig, UsageError> parse_mcp_server(std::string_view value);

}  // namespace hopline

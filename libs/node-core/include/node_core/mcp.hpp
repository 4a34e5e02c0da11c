// MCP tool calls: every call starts the configured server as a child, speaks JSON-RPC 2.0 to it one message per
// line over its standard input and output (initialize, initialized, tools/call), answers the tool's result and
// kills the child. Nothing of a server survives a call. The same exchange lists a server's tools for
// publication.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "base/process.hpp"
#include "node_core/command_result.hpp"
#include "node_core/config.hpp"

namespace node_core::mcp {

using Json = nlohmann::json;
// One read-only copy of the configured servers, shared by every call of one runtime.
using ServerList = std::shared_ptr<const std::vector<McpServerConfig>>;

inline constexpr const char* kServerUnavailable = "MCP_SERVER_UNAVAILABLE";
inline constexpr const char* kToolError = "MCP_TOOL_ERROR";
inline constexpr const char* kToolTimeout = "MCP_TOOL_TIMEOUT";

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kClientName = "ormel-desktop";
inline constexpr std::string_view kClientVersion = "0.1.0";

inline constexpr std::chrono::seconds kCallLimit{120};

struct McpLimits {
    // From the start of the child to the last response; the child is killed when it passes.
    std::chrono::nanoseconds exchange = kCallLimit;
    // A longer line of server output fails the exchange as a read failure.
    std::size_t max_line_bytes = base::default_max_line_bytes;
};

// The messages of an exchange, as sent (members in ascending order).
Json initialize_request();
Json initialized_notification();
Json tool_call_request(std::string_view tool, Json arguments);
Json tools_list_request();

// One running server: the child (killed when the exchange is dropped before it has exited), its standard input
// and a line reader over its standard output. Standard error goes to the null device.
class McpExchange {
public:
    // "failed to start MCP server \"{}\": {}" and the two "unavailable" failures.
    static std::expected<McpExchange, CommandError> start(const base::Executor& executor, const McpServerConfig& server,
                                                          std::size_t max_line_bytes = base::default_max_line_bytes);

    // One message as one line of compact JSON; "MCP write failed: {}".
    base::Awaitable<std::expected<void, CommandError>> write_mcp_frame(const Json& message);
    // The next object whose numeric "id" equals `expected_id`; blank lines, other text and other messages are
    // skipped. "MCP server closed its output" at the end, "MCP read failed: {}" on a read failure, invalid
    // UTF-8 or a line over the limit.
    base::Awaitable<std::expected<Json, CommandError>> read_mcp_response(double expected_id);
    // Closes the server's input and kills it; a failure to signal is ignored.
    void finish() noexcept;

    pid_t pid() const noexcept { return child_.pid(); }

private:
    McpExchange(base::Child child, base::Child::Pipe input, base::Child::Pipe output, std::size_t max_line_bytes)
        : child_(std::move(child)), input_(std::move(input)), output_(std::move(output)), max_line_(max_line_bytes) {}

    base::Child child_;
    base::Child::Pipe input_;
    base::Child::Pipe output_;
    std::string buffer_;
    std::size_t max_line_;
};

// The exchange with one child: initialize, initialized, tools/call; the "result" of the answer.
base::Awaitable<CommandResult> mcp_stdio_call(const McpServerConfig& server, std::string tool, Json arguments,
                                              std::size_t max_line_bytes = base::default_max_line_bytes);

// The `mcp.tools.call.v1` answer for {"server", "tool", "arguments"}: the tool's result unchanged, or a failure.
base::Awaitable<CommandResult> mcp_call_payload(ServerList servers, Json params, McpLimits limits = {});

// The server's tools ("tools" of the tools/list result; empty when the answer has none), or the failure's
// message. The server is killed afterwards, and when the limit passes ("MCP tool listing timed out").
base::Awaitable<std::expected<Json, std::string>> mcp_list_tools(McpServerConfig server, McpLimits limits = {});

}  // namespace node_core::mcp

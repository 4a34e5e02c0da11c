// MCP tool calls and tool listing over a child's standard input and output.
#include "node_core/mcp.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "command_params.hpp"

namespace node_core::mcp {
namespace {

using base::Clock;

CommandError failure(const char* code, std::string message) { return CommandError{code, std::move(message)}; }

// Now plus the limit, or the far future when that cannot be represented.
Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
    auto now = Clock::now();
    if (limit > Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// Initialize and the initialized notification, as both a call and a listing begin.
base::Awaitable<std::expected<void, CommandError>> initialize(McpExchange& exchange) {
    if (auto sent = co_await exchange.write_mcp_frame(initialize_request()); !sent) co_return std::unexpected(sent.error());
    auto response = co_await exchange.read_mcp_response(1);
    if (!response) co_return std::unexpected(response.error());
    if (auto error = response->find("error"); error != response->end()) {
        co_return std::unexpected(failure(kServerUnavailable, fmt::format("MCP initialize failed: {}", error->dump())));
    }
    co_return co_await exchange.write_mcp_frame(initialized_notification());
}

base::Awaitable<std::expected<Json, std::string>> list_tools(McpServerConfig server, std::size_t max_line_bytes) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto exchange = McpExchange::start(executor, server, max_line_bytes);
    if (!exchange) co_return std::unexpected(exchange.error().message);
    if (auto ready = co_await initialize(*exchange); !ready) co_return std::unexpected(ready.error().message);
    if (auto sent = co_await exchange->write_mcp_frame(tools_list_request()); !sent) {
        co_return std::unexpected(sent.error().message);
    }
    auto response = co_await exchange->read_mcp_response(2);
    if (!response) co_return std::unexpected(response.error().message);
    exchange->finish();
    if (auto result = response->find("result"); result != response->end() && result->is_object()) {
        if (auto tools = result->find("tools"); tools != result->end() && tools->is_array()) co_return *tools;
    }
    co_return Json::array();
}

}  // namespace

Json initialize_request() {
    return Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "initialize"},
                {"params",
                 {{"protocolVersion", kProtocolVersion},
                  {"capabilities", Json::object()},
                  {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}}}}};
}

Json initialized_notification() { return Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}; }

Json tool_call_request(std::string_view tool, Json arguments) {
    return Json{{"jsonrpc", "2.0"},
                {"id", 2},
                {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", std::move(arguments)}}}};
}

Json tools_list_request() {
    return Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", Json::object()}};
}

std::expected<McpExchange, CommandError> McpExchange::start(const base::Executor& executor,
                                                             const McpServerConfig& server,
                                                             std::size_t max_line_bytes) {
    base::Command command(server.command, server.args);
    for (const auto& [key, value] : server.env) command.env(key, value);
    command.stdin_to(base::Stdio::Pipe).stdout_to(base::Stdio::Pipe).stderr_to(base::Stdio::Null);
    auto child = base::spawn(executor, command);
    if (!child) {
        return std::unexpected(failure(
            kServerUnavailable, fmt::format("failed to start MCP server \"{}\": {}", server.name, child.error().message)));
    }
    auto input = child->take_stdin();
    if (!input) return std::unexpected(failure(kServerUnavailable, "MCP server stdin unavailable"));
    auto output = child->take_stdout();
    if (!output) return std::unexpected(failure(kServerUnavailable, "MCP server stdout unavailable"));
    return McpExchange(std::move(*child), std::move(*input), std::move(*output), max_line_bytes);
}

base::Awaitable<std::expected<void, CommandError>> McpExchange::write_mcp_frame(const Json& message) {
    std::string line = message.dump();
    line += '\n';
    auto written = co_await base::write_all(input_, line);
    if (!written) co_return std::unexpected(failure(kToolError, fmt::format("MCP write failed: {}", written.error().message)));
    co_return std::expected<void, CommandError>{};
}

base::Awaitable<std::expected<Json, CommandError>> McpExchange::read_mcp_response(double expected_id) {
    for (;;) {
        auto line = co_await base::read_line(output_, buffer_, max_line_);
        if (!line) {
            if (line.error().kind == base::LineError::Kind::Eof) {
                co_return std::unexpected(failure(kServerUnavailable, "MCP server closed its output"));
            }
            co_return std::unexpected(failure(kToolError, fmt::format("MCP read failed: {}", line.error().message)));
        }
        if (!base::is_valid_utf8(*line)) {
            co_return std::unexpected(failure(kToolError, "MCP read failed: stream did not contain valid UTF-8"));
        }
        auto text = base::trim_white_space(*line);
        if (text.empty()) continue;
        // Servers may log on their output: what does not parse is skipped. The depth limit keeps a hostile
        // line from exhausting the stack when an error member is written back out.
        auto value = base::json::parse(text, {.refuse_duplicate_keys = false});
        if (!value || !value->is_object()) continue;
        auto id = value->find("id");
        if (id == value->end() || !id->is_number()) continue;
        if (std::fabs(id->get<double>() - expected_id) < DBL_EPSILON) co_return std::move(*value);
    }
}

void McpExchange::finish() noexcept {
    boost::system::error_code ignored;
    input_.close(ignored);
    (void)child_.kill();
}

base::Awaitable<CommandResult> mcp_stdio_call(const McpServerConfig& server, std::string tool, Json arguments,
                                              std::size_t max_line_bytes) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto exchange = McpExchange::start(executor, server, max_line_bytes);
    if (!exchange) co_return std::unexpected(exchange.error());
    if (auto ready = co_await initialize(*exchange); !ready) co_return std::unexpected(ready.error());
    if (auto sent = co_await exchange->write_mcp_frame(tool_call_request(tool, std::move(arguments))); !sent) {
        co_return std::unexpected(sent.error());
    }
    auto response = co_await exchange->read_mcp_response(2);
    if (!response) co_return std::unexpected(response.error());
    if (auto error = response->find("error"); error != response->end()) {
        co_return std::unexpected(failure(kToolError, fmt::format("MCP tool error: {}", error->dump())));
    }
    auto result = response->find("result");
    if (result == response->end()) co_return std::unexpected(failure(kToolError, "MCP tool call returned no result"));
    Json answer = std::move(*result);
    exchange->finish();
    co_return answer;
}

base::Awaitable<CommandResult> mcp_call_payload(ServerList servers, Json params, McpLimits limits) {
    auto server_name = detail::trimmed_text(params, "server");
    auto tool = detail::trimmed_text(params, "tool");
    if (!server_name || !tool) co_return command_error(kInvalidRequest, "server and tool required");
    Json arguments = Json::object();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
        if (!it->is_object()) co_return command_error(kInvalidRequest, "arguments must be an object");
        arguments = *it;
    }

    const McpServerConfig* server = nullptr;
    if (servers) {
        for (const auto& candidate : *servers) {
            if (candidate.name == *server_name) {
                server = &candidate;
                break;
            }
        }
    }
    if (!server) {
        co_return command_error(kServerUnavailable,
                                fmt::format("node host MCP server \"{}\" is not configured", *server_name));
    }

    // Dropping the unfinished exchange when the limit passes kills the child. A read or write cut short by
    // that is a time-out too, not a failure of the server.
    auto deadline = deadline_after(limits.exchange);
    auto done = co_await base::before_deadline(
        mcp_stdio_call(*server, std::move(*tool), std::move(arguments), limits.max_line_bytes), deadline);
    if (!done || (!*done && Clock::now() >= deadline)) co_return command_error(kToolTimeout, "MCP tool call timed out");
    co_return std::move(*done);
}

base::Awaitable<std::expected<Json, std::string>> mcp_list_tools(McpServerConfig server, McpLimits limits) {
    auto deadline = deadline_after(limits.exchange);
    auto done = co_await base::before_deadline(list_tools(std::move(server), limits.max_line_bytes), deadline);
    if (!done || (!*done && Clock::now() >= deadline)) co_return std::unexpected(std::string("MCP tool listing timed out"));
    co_return std::move(*done);
}

}  // namespace node_core::mcp

// The node command registry: builds the command runtime of one node start with the node's limits, its two
// capability names, admission by consent and the handlers of the commands whose capability is granted now.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "node_core/config.hpp"
#include "node_core/consent.hpp"
#include "node_core/mcp.hpp"
#include "node_host/runtime.hpp"

namespace node_core::registry {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxConcurrency = 4;
inline constexpr std::chrono::seconds kDefaultTimeout{30};
inline constexpr std::chrono::seconds kMaxTimeout{120};

struct RegistryOptions {
    // Where the commands' file work that can block for long (approvals and upload writes) runs; the commands'
    // shared pool when empty. Consent reads, lookups and listings run on the invocation's own task.
    std::optional<base::Executor> blocking;
    // The limits of each MCP tool call.
    mcp::McpLimits mcp;
    // How often a running invocation reports progress; the runtime's 5 s when empty (shorter only in tests).
    std::optional<std::chrono::nanoseconds> progress_interval;
};

// The runtime for one node start: 4 permits, 30 s default and 120 s maximum deadline, capabilities "mcp" and
// "system", admission by consent for every invocation, and, when consent is accepted, the granted commands in
// their fixed order. Reads the consent file once (blocks). The error is the builder's display text.
std::expected<node_host::runtime::CommandRuntime, std::string> build_runtime(const NodeConfig& config,
                                                                             RegistryOptions options = {});

// The same from an already loaded consent state.
std::expected<node_host::runtime::CommandRuntime, std::string> build_runtime_with(const NodeConfig& config,
                                                                                  const ConsentState& consent,
                                                                                  RegistryOptions options = {});

// The handler bodies over the invocation's parameters, with the registry's own parameter checks. They do their
// few file-system calls on the calling task.
base::Awaitable<node_host::runtime::HandlerOutcome> which_command(Json params);
base::Awaitable<node_host::runtime::HandlerOutcome> list_dir_command(Json params);

}  // namespace node_core::registry

// The node command registry: limits, capabilities, consent admission and the eight command handlers.
#include "node_core/registry.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "node_core/approvals.hpp"
#include "node_core/blocking.hpp"
#include "node_core/exec.hpp"
#include "node_core/files_cmds.hpp"

namespace node_core::registry {
namespace {

namespace rt = node_host::runtime;
using rt::AdmissionOutcome;
using rt::HandlerError;
using rt::HandlerOutcome;

HandlerOutcome to_outcome(CommandResult result) {
    if (result) return std::move(*result);
    return std::unexpected(HandlerError(std::move(result.error().code), std::move(result.error().message)));
}

// The consent file is read afresh for every invocation, so a withdrawn grant takes effect at once. It is a small
// file in the node's own state folder: reading it here costs a few microseconds, where a trip to the blocking pool
// and back costs two cross-thread wake-ups.
base::Awaitable<AdmissionOutcome> admit(std::string command) {
    auto admitted = admit_by_consent(command);
    if (admitted) co_return AdmissionOutcome{};
    co_return std::unexpected(HandlerError(std::move(admitted.error().code), std::move(admitted.error().message)));
}

rt::AdmissionFunction consent_admission() {
    return [](rt::InvocationAdmissionContext context) { return admit(std::move(context.invocation.command)); };
}

// A handler whose whole work is one blocking payload function of the parameters.
template <class F>
rt::Handler blocking_handler(base::Executor pool, F payload) {
    return [pool, payload](rt::InvocationContext context) -> base::Awaitable<HandlerOutcome> {
        return [](base::Executor pool, F payload, Json params) -> base::Awaitable<HandlerOutcome> {
            auto work = [&payload, &params] { return payload(params); };
            co_return to_outcome(co_await run_blocking(pool, std::move(work)));
        }(pool, payload, std::move(context.invocation.params));
    };
}

base::Awaitable<HandlerOutcome> run_command(Json params) { co_return to_outcome(co_await exec::run_exec_payload(std::move(params))); }

base::Awaitable<HandlerOutcome> mcp_command(mcp::ServerList servers, Json params, mcp::McpLimits limits) {
    co_return to_outcome(co_await mcp::mcp_call_payload(std::move(servers), std::move(params), limits));
}

}  // namespace

// The lookups and the listing are a handful of stat and getdents calls: they run where the invocation runs, since
// a trip to the blocking pool and back would cost more than the work.
base::Awaitable<HandlerOutcome> which_command(Json params) {
    if (!params.is_object() || !params.contains("bins") || !params.at("bins").is_array()) {
        co_return std::unexpected(HandlerError(kInvalidRequest, "bins required"));
    }
    co_return exec::which_payload(params.at("bins"));
}

base::Awaitable<HandlerOutcome> list_dir_command(Json params) {
    std::optional<std::string> path;
    if (params.is_object()) {
        if (auto it = params.find("path"); it != params.end()) {
            if (!it->is_string()) co_return std::unexpected(HandlerError(kInvalidRequest, "path must be a string"));
            path = it->get<std::string>();
        }
    }
    co_return to_outcome(files::list_dir_payload(path));
}

std::expected<rt::CommandRuntime, std::string> build_runtime(const NodeConfig& config, RegistryOptions options) {
    return build_runtime_with(config, load_consent(), std::move(options));
}

std::expected<rt::CommandRuntime, std::string> build_runtime_with(const NodeConfig& config,
                                                                  const ConsentState& consent,
                                                                  RegistryOptions options) {
    base::Executor pool = options.blocking ? *options.blocking : command_blocking_executor();
    auto builder = rt::CommandRuntimeBuilder()
                       .max_concurrency(kMaxConcurrency)
                       .default_timeout(kDefaultTimeout)
                       .max_timeout(kMaxTimeout)
                       .capability("mcp")
                       .capability("system")
                       .admission_policy(consent_admission());
    if (options.progress_interval) builder = std::move(builder).progress_interval(*options.progress_interval);

    auto granted = [&](Capability capability) {
        if (!consent.accepted) return false;
        auto it = consent.granted.find(std::string(capability_id(capability)));
        return it != consent.granted.end() && it->second;
    };
    auto system = [&](const char* name, rt::Handler handler) {
        builder = std::move(builder).system_duplex_command(name, consent_admission(), std::move(handler));
    };

    if (granted(Capability::Shell)) {
        system("system.which",
               [](rt::InvocationContext context) { return which_command(std::move(context.invocation.params)); });
    }
    if (granted(Capability::Exec)) {
        system("system.run.prepare", [](rt::InvocationContext context) -> base::Awaitable<HandlerOutcome> {
            co_return to_outcome(exec::prepare_payload(context.invocation.params));
        });
        system("system.run", [](rt::InvocationContext context) { return run_command(std::move(context.invocation.params)); });
    }
    if (granted(Capability::Shell)) {
        system("system.execApprovals.get",
               blocking_handler(pool, [](const Json& params) { return approvals::exec_approvals_get_payload(params); }));
        system("system.execApprovals.set",
               blocking_handler(pool, [](const Json& params) { return approvals::exec_approvals_set_payload(params); }));
    }
    if (granted(Capability::Files)) {
        builder = std::move(builder).register_command(
            "terminal.upload",
            blocking_handler(pool, [](const Json& params) { return files::terminal_upload_payload(params); }), true);
        builder = std::move(builder).register_command(
            "fs.listDir",
            [](rt::InvocationContext context) { return list_dir_command(std::move(context.invocation.params)); },
            true);
    }
    if (granted(Capability::Mcp)) {
        // One copy of the server list for every call of this runtime; a changed configuration waits for the next build.
        auto servers = std::make_shared<const std::vector<McpServerConfig>>(config.mcp_servers);
        auto limits = options.mcp;
        builder = std::move(builder).register_command(
            "mcp.tools.call.v1",
            [servers, limits](rt::InvocationContext context) {
                return mcp_command(servers, std::move(context.invocation.params), limits);
            },
            true);
    }

    auto runtime = std::move(builder).build();
    if (!runtime) return std::unexpected(runtime.error().to_string());
    return std::move(*runtime);
}

}  // namespace node_core::registry

// The node command registry: limits, capabilities, consent admission and the eight command handlers.
#include "node_core/registry.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

// The consent file is asked afresh for every invocation, so a withdrawn grant takes effect at once. It is a small
// file in the node's own state folder, looked at once and read only when it has changed: that costs a few
// microseconds here, where a trip to the blocking pool and back costs two cross-thread wake-ups.
//
// A system command has two admissions that both ask the file, the node-wide one and its own, and the own one runs
// right after the node-wide one for the same invocation. The node-wide one leaves its grant here and the own one
// takes it, so that the file is asked once per invocation. An invocation is known by its id and the instant it was
// read: two invocations with the same id cannot be admitted at once, and a grant is always left afresh before it
// is taken. A grant left by an invocation that stopped between its two admissions is dropped with the oldest.
class ConsentGrants {
public:
    // Called while the runtime is built, before any invocation.
    void expect_own_admission(std::string command) { own_.insert(std::move(command)); }

    void leave(const node_host::node::NodeInvocation& invocation) {
        if (!own_.contains(invocation.command)) return;
        std::lock_guard lock(mutex_);
        std::erase_if(left_, [&](const Key& key) { return matches(key, invocation); });
        if (left_.size() >= kKept) left_.erase(left_.begin());
        left_.push_back(Key{invocation.id, invocation.received_at});
    }
    bool take(const node_host::node::NodeInvocation& invocation) {
        std::lock_guard lock(mutex_);
        return std::erase_if(left_, [&](const Key& key) { return matches(key, invocation); }) > 0;
    }

private:
    struct Key {
        std::string id;
        std::optional<node_host::node::Clock::time_point> received_at;
    };
    static constexpr std::size_t kKept = 16;
    static bool matches(const Key& key, const node_host::node::NodeInvocation& invocation) {
        return key.id == invocation.id && key.received_at == invocation.received_at;
    }
    std::set<std::string, std::less<>> own_;
    std::mutex mutex_;
    std::vector<Key> left_;
};

AdmissionOutcome admit(std::string_view command) {
    auto admitted = admit_by_consent(command);
    if (admitted) return AdmissionOutcome{};
    return std::unexpected(HandlerError(std::move(admitted.error().code), std::move(admitted.error().message)));
}

base::Awaitable<AdmissionOutcome> admit_node_wide(std::shared_ptr<ConsentGrants> grants,
                                                  rt::InvocationAdmissionContext context) {
    auto outcome = admit(context.invocation.command);
    if (outcome) grants->leave(context.invocation);
    co_return outcome;
}

base::Awaitable<AdmissionOutcome> admit_own(std::shared_ptr<ConsentGrants> grants,
                                            rt::InvocationAdmissionContext context) {
    if (grants->take(context.invocation)) co_return AdmissionOutcome{};
    co_return admit(context.invocation.command);
}

rt::AdmissionFunction consent_admission(std::shared_ptr<ConsentGrants> grants) {
    return [grants](rt::InvocationAdmissionContext context) { return admit_node_wide(grants, std::move(context)); };
}

// A system command's own admission.
rt::AdmissionFunction own_consent_admission(std::shared_ptr<ConsentGrants> grants) {
    return [grants](rt::InvocationAdmissionContext context) { return admit_own(grants, std::move(context)); };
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
    auto grants = std::make_shared<ConsentGrants>();
    auto builder = rt::CommandRuntimeBuilder()
                       .max_concurrency(kMaxConcurrency)
                       .default_timeout(kDefaultTimeout)
                       .max_timeout(kMaxTimeout)
                       .capability("mcp")
                       .capability("system")
                       .admission_policy(consent_admission(grants));
    if (options.progress_interval) builder = std::move(builder).progress_interval(*options.progress_interval);

    auto granted = [&](Capability capability) {
        if (!consent.accepted) return false;
        auto it = consent.granted.find(std::string(capability_id(capability)));
        return it != consent.granted.end() && it->second;
    };
    auto system = [&](const char* name, rt::Handler handler) {
        grants->expect_own_admission(name);
        builder = std::move(builder).system_duplex_command(name, own_consent_admission(grants), std::move(handler));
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

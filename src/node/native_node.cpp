#include "node/native_node.hpp"

#include <cstdio>

#include <base/text.hpp>
#include <fmt/core.h>
#include <node_core/credentials.hpp>
#include <node_core/pairing.hpp>

namespace native_node {

namespace {

// Blank as the pages see it: nothing but Unicode white space (a pasted no-break space counts).
bool blank(std::string_view text) { return base::trim_white_space(text).empty(); }

// Everything one run needs, behind one pointer, so the coroutine frame holds no small strings of its own.
// The run writes into a status cell of its own; its reports reach the shared status only while it is the
// recorded run, so a stopped or replaced run that winds down late never overwrites its successor's status.
struct RunArgs {
  node_core::NodeConfig config;
  node_core::SharedNodeStatus own_status;
  base::CancellationToken shutdown;
  NodeHost host;
  std::function<void(const node_core::NodeStatus&)> accept;
  std::function<void(const std::string&)> pause;
};

base::Awaitable<void> run_task(std::shared_ptr<const RunArgs> args) {
  auto accept = args->accept;
  node_core::StatusSink sink = [accept](const node_core::NodeStatus& status) { accept(status); };
  auto paused = co_await node_core::run_node(args->config, args->own_status,
                                             node_core::ShutdownSignal::from_token(args->shutdown), sink,
                                             args->host.options);
  // A run that was stopped or replaced meanwhile ends silently, even when its last step came back with a pause.
  if (paused) args->pause(*paused);
}

}  // namespace

NativeNodeState::NativeNodeState(node_core::NodeStatus initial) : inner_(std::make_shared<Inner>(std::move(initial))) {}

node_core::NodeStatus NativeNodeState::snapshot() const { return inner_->status.get(); }

const node_core::SharedNodeStatus& NativeNodeState::status() const noexcept { return inner_->status; }

bool NativeNodeState::running() const {
  std::lock_guard lock(inner_->running_mutex);
  return inner_->running.has_value();
}

bool NativeNodeState::accept_report(const std::shared_ptr<Inner>& inner, std::uint64_t generation,
                                    const node_core::NodeStatus& status, const NodeHost& host) {
  std::lock_guard lock(inner->running_mutex);
  if (!inner->running || inner->running->generation != generation) return false;
  inner->status.set(status);
  // Emitting only posts to the main thread, so it may happen under the lock; that keeps a stop from slipping
  // in between the check and the report.
  if (host.report) host.report(status);
  return true;
}

bool NativeNodeState::accept_pause(const std::shared_ptr<Inner>& inner, std::uint64_t generation,
                                   const std::string& message, const NodeHost& host) {
  std::lock_guard lock(inner->running_mutex);
  if (!inner->running || inner->running->generation != generation) return false;
  if (host.paused) {
    host.paused(message);
  } else {
    std::fprintf(stderr, "[native-node] connection paused: %s\n", message.c_str());
  }
  return true;
}

void stop_inner(const NativeNodeState& state) {
  std::optional<NativeNodeState::Running> running;
  {
    std::lock_guard lock(state.inner_->running_mutex);
    running.swap(state.inner_->running);
  }
  // Told to stop, then cut off at its next wait: a stopped node must not linger on the gateway through the
  // supervisor's shutdown steps. Its late reports are no longer accepted, so the status reads "stopped" from here on.
  if (running) {
    running->shutdown.cancel();
    running->task.abort();
  }
  state.inner_->status.update([](node_core::NodeStatus& status) { status.state = node_core::kStateStopped; });
}

std::expected<std::optional<node_core::NodeStatus>, std::string> NativeNodeState::start_run(
    const NativeNodeState& state, const NodeHost& host, node_core::NodeConfig config, bool unless_running) {
  if (blank(config.url)) return std::unexpected(std::string(url_required_text));
  if (!node_core::consent_accepted()) return std::unexpected(std::string(consent_required_text));
  if (unless_running) {
    if (state.running()) return std::nullopt;
  } else {
    stop_inner(state);
  }
  if (auto identity = node_core::identity_info(); !identity) return std::unexpected(identity.error());

  auto reset = node_core::NodeStatus::initial();
  reset.endpoint = config.url;

  std::uint64_t generation;
  {
    std::lock_guard lock(state.inner_->running_mutex);
    generation = ++state.inner_->generation;
  }
  auto inner = state.inner_;
  auto args = std::make_shared<RunArgs>(RunArgs{std::move(config), node_core::SharedNodeStatus(reset), {},
                                                host, {}, {}});
  args->accept = [inner, generation, host](const node_core::NodeStatus& status) {
    NativeNodeState::accept_report(inner, generation, status, host);
  };
  args->pause = [inner, generation, host](const std::string& message) {
    NativeNodeState::accept_pause(inner, generation, message, host);
  };
  base::CancellationToken shutdown = args->shutdown;

  // Recorded before the run starts, so its first report already counts.
  std::lock_guard lock(state.inner_->running_mutex);
  // A start that got in between wins over a start that only fills a gap.
  if (unless_running && state.inner_->running) return std::nullopt;
  state.inner_->status.set(reset);
  // Another start got in between: its run is told to shut down through the supervisor, not aborted.
  if (state.inner_->running) state.inner_->running->shutdown.cancel();
  auto task = base::spawn_detached(host.executor, run_task(std::move(args)));
  state.inner_->running = NativeNodeState::Running{shutdown, generation, std::move(task)};
  return state.inner_->status.get();
}

std::expected<node_core::NodeStatus, std::string> start(const NativeNodeState& state, const NodeHost& host,
                                                        node_core::NodeConfig config) {
  auto started = NativeNodeState::start_run(state, host, std::move(config), false);
  if (!started) return std::unexpected(started.error());
  return std::move(**started);
}

std::expected<bool, std::string> auto_connect(const NativeNodeState& state, const NodeHost& host) {
  if (state.running()) return false;
  auto config = node_core::auto_connect_config();
  if (!config) return false;
  auto started = NativeNodeState::start_run(state, host, std::move(*config), true);
  if (!started) return std::unexpected(started.error());
  return started->has_value();
}

std::expected<node_core::NodeStatus, std::string> native_node_connect(const NativeNodeState& state,
                                                                      const NodeHost& host,
                                                                      std::optional<node_core::Endpoint> endpoint) {
  node_core::Endpoint chosen;
  if (endpoint) {
    if (auto saved = node_core::save_endpoint(*endpoint); !saved) return std::unexpected(saved.error());
    chosen = std::move(*endpoint);
  } else {
    chosen = node_core::load_endpoint();
  }
  return start(state, host, chosen.to_node_config());
}

std::expected<node_core::Endpoint, std::string> native_node_endpoint_set(std::optional<node_core::Endpoint> endpoint,
                                                                         std::optional<std::string> payload) {
  node_core::Endpoint chosen;
  if (payload && !blank(*payload)) {
    auto imported = node_core::import_endpoint_payload(base::trim_white_space(*payload));
    if (!imported) return std::unexpected(imported.error());
    chosen = std::move(*imported);
  } else if (endpoint) {
    chosen = std::move(*endpoint);
  } else {
    return std::unexpected(std::string(endpoint_or_payload_required_text));
  }
  if (auto saved = node_core::save_endpoint(chosen); !saved) return std::unexpected(saved.error());
  return chosen;
}

node_core::ConsentView native_consent_status() { return node_core::consent_view(); }

std::expected<node_core::ConsentView, std::string> native_consent_set(std::string_view capability, bool granted) {
  auto parsed = node_core::parse_capability(capability);
  if (!parsed) return std::unexpected(fmt::format("Unknown capability: {}", capability));
  return node_core::consent_set_capability(*parsed, granted);
}

std::expected<node_core::ConsentView, std::string> native_consent_accept() { return node_core::consent_accept(); }

std::expected<node_core::ConsentView, std::string> native_consent_reset() { return node_core::consent_reset(); }

std::vector<std::string> native_consent_admitted_commands() { return node_core::admitted_commands(); }

}  // namespace native_node

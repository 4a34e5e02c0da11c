// The desktop's native node controller: at most one node run at a time, its shared status, starting and
// stopping it, and the operations behind the node, consent and endpoint page commands.
//
// Starting checks the settings and the user's consent, stops a running node, makes sure the device identity
// exists, resets the status and spawns the node run with a shutdown token. Stopping raises the token and marks the
// status "stopped" at once; the run ends at its next wait, and nothing it reports after the stop is taken, not
// even the pause it may end with. Every operation here may block on files or the credential store: call them
// from the command lane or the blocking pool, never from the GTK main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <base/async.hpp>
#include <node_core/config.hpp>
#include <node_core/consent.hpp>
#include <node_core/run_loop.hpp>

namespace native_node {

inline constexpr std::string_view status_event = "native-node-status";
inline constexpr std::string_view url_required_text = "Gateway URL is required.";
inline constexpr std::string_view consent_required_text =
    "Review and accept the capability consent screen before Ormel can connect to this Mac.";
inline constexpr std::string_view endpoint_or_payload_required_text = "An endpoint or pairing payload is required.";

// Where a node run goes and what it reports to: the application's runtime and its windows.
struct NodeHost {
  base::Executor executor;
  // Receives every status the run reports (the program emits "native-node-status" to every window).
  std::function<void(const node_core::NodeStatus&)> report;
  // A paused run's message or a run that could not start ("[native-node] connection paused: {}" by default).
  std::function<void(const std::string&)> paused;
  node_core::RunOptions options{};
};

// The application-managed controller; copies share one record.
class NativeNodeState {
 public:
  explicit NativeNodeState(node_core::NodeStatus initial);

  // A copy of the whole status.
  node_core::NodeStatus snapshot() const;
  const node_core::SharedNodeStatus& status() const noexcept;
  // Whether a node run is recorded as running.
  bool running() const;

 private:
  friend void stop_inner(const NativeNodeState& state);
  friend std::expected<node_core::NodeStatus, std::string> start(const NativeNodeState& state, const NodeHost& host,
                                                                 node_core::NodeConfig config);
  friend std::expected<bool, std::string> auto_connect(const NativeNodeState& state, const NodeHost& host);
  // `start`; with `unless_running` a running node is neither stopped nor replaced and nothing starts (none).
  static std::expected<std::optional<node_core::NodeStatus>, std::string> start_run(const NativeNodeState& state,
                                                                                   const NodeHost& host,
                                                                                   node_core::NodeConfig config,
                                                                                   bool unless_running);
  struct Running {
    base::CancellationToken shutdown;
    std::uint64_t generation = 0;
    base::TaskHandle task;
  };
  struct Inner {
    explicit Inner(node_core::NodeStatus initial) : status(std::move(initial)) {}
    node_core::SharedNodeStatus status;
    mutable std::mutex running_mutex;
    std::optional<Running> running;
    std::uint64_t generation = 0;
  };
  // Takes a run's report into the shared status, and passes it on, while that run is the recorded one.
  static bool accept_report(const std::shared_ptr<Inner>& inner, std::uint64_t generation,
                            const node_core::NodeStatus& status, const NodeHost& host);
  // Passes on the pause message a run ended with, while that run is the recorded one.
  static bool accept_pause(const std::shared_ptr<Inner>& inner, std::uint64_t generation, const std::string& message,
                           const NodeHost& host);
  std::shared_ptr<Inner> inner_;
};

// Takes the running node out, raises its shutdown token and aborts its task, then marks the status "stopped"
// (also when nothing ran). Returns at once; never fails.
void stop_inner(const NativeNodeState& state);

// `start_with_app` without the application: refuses a blank address and missing consent (a running node stays
// untouched), stops a running node, makes sure the identity exists, resets the status with the configured
// address and spawns the run. Answers the reset status without waiting for the connection.
std::expected<node_core::NodeStatus, std::string> start(const NativeNodeState& state, const NodeHost& host,
                                                        node_core::NodeConfig config);

// The start-up connect: with a stored device credential, starts the node with the stored settings, unless a node
// runs already (a pairing link given at start, or the page, got there first, and its run is the one wanted; the
// check and the start are one step under the controller's lock). Answers whether it started one; refusals as
// `start`.
std::expected<bool, std::string> auto_connect(const NativeNodeState& state, const NodeHost& host);

// With an endpoint: saves it (its error starts nothing); without: the stored one or the built-in default. Then
// starts the node with the endpoint's settings.
std::expected<node_core::NodeStatus, std::string> native_node_connect(const NativeNodeState& state,
                                                                      const NodeHost& host,
                                                                      std::optional<node_core::Endpoint> endpoint);

// A payload that is not blank is imported (the endpoint argument is then ignored); else the endpoint argument;
// else `endpoint_or_payload_required_text`. The result is saved and answered. Starts and stops nothing.
std::expected<node_core::Endpoint, std::string> native_node_endpoint_set(std::optional<node_core::Endpoint> endpoint,
                                                                         std::optional<std::string> payload);

node_core::ConsentView native_consent_status();
// "Unknown capability: {}" with the text as received when it names no capability.
std::expected<node_core::ConsentView, std::string> native_consent_set(std::string_view capability, bool granted);
std::expected<node_core::ConsentView, std::string> native_consent_accept();
std::expected<node_core::ConsentView, std::string> native_consent_reset();
std::vector<std::string> native_consent_admitted_commands();

}  // namespace native_node

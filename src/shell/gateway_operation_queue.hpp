// The serial queue of gateway operations: everything that changes which gateway the desktop uses, or what the
// local gateway service does, runs here one operation at a time, in submission order, on one worker thread.
//
// A selection counter lets overtaken work notice that it is stale: every submission except a remote recovery
// advances it, and a recovery that was overtaken before the worker reached it is dropped unrun.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include <base/async.hpp>

#include "shell/shell_records.hpp"

namespace gateway_windows {
struct PromotionGuard;
}  // namespace gateway_windows

namespace desktop {

// Owned by the window router: whether a promotion still applies to the document that asked for it.
using PromotionGuard = gateway_windows::PromotionGuard;
// Owned by the runtime actions: the bundled-runtime switch to perform.
struct RuntimeAction;

namespace op {
struct Connect {};
struct ConnectExplicitLocal {};
struct ConnectRemote {
  RemoteGatewayRequest request;
};
struct PromoteProfile {
  RemoteGatewayRequest request;
  std::shared_ptr<const PromotionGuard> guard;
};
struct RetryRemote {};
struct InstallCli {
  InstallChannel channel;
};
struct RunRuntimeAction {
  std::shared_ptr<const RuntimeAction> action;
};
struct RunGatewayAction {
  GatewayAction action;
};
struct RecoverRemote {
  std::uint64_t route_generation;
};
}  // namespace op

using GatewayOperation = std::variant<op::Connect, op::ConnectExplicitLocal, op::ConnectRemote, op::PromoteProfile,
                                      op::RetryRemote, op::InstallCli, op::RunRuntimeAction, op::RunGatewayAction,
                                      op::RecoverRemote>;

// "Connect", "ConnectExplicitLocal", ... (for logs).
std::string_view operation_name(const GatewayOperation& operation) noexcept;

using SelectionToken = std::uint64_t;
using OperationResult = std::expected<GatewaySnapshot, std::string>;
using OperationReply = base::OneShotSender<OperationResult>;

// Runs one operation's body on the worker thread.
using OperationExecutor = std::function<OperationResult(const GatewayOperation& operation, SelectionToken token)>;
// Receives the error of an operation that nobody awaits.
using OperationErrorReporter = std::function<void(const GatewayOperation& operation, const std::string& error)>;

inline constexpr std::string_view queue_unavailable_text = "Gateway operation queue is unavailable.";
inline constexpr std::string_view worker_stopped_text = "Gateway operation worker stopped unexpectedly.";

// A cheap handle: copies share the one queue and worker. The worker ends once every handle is gone (after the
// operations already queued), which in the program is at process end.
class GatewayOperationQueue {
 public:
  // Starts the worker thread ("tarnwick-gateway-operations", cut to the 15 bytes a thread name may hold).
  GatewayOperationQueue(OperationExecutor executor, OperationErrorReporter reporter);

  // Queues the operation. Without a reply, a failure goes to the reporter.
  std::expected<void, std::string> submit(GatewayOperation operation, std::optional<OperationReply> reply = {});

  // Submits at once (at call time) with a reply channel; the awaitable yields the submission's error, the
  // worker's result, or `worker_stopped_text` when the operation was dropped without a result.
  base::Awaitable<OperationResult> execute(GatewayOperation operation);
  // The same for a plain thread (never a runtime thread): blocks until the result.
  OperationResult execute_blocking(GatewayOperation operation);

  SelectionToken current_selection() const;
  // Makes every queued recovery and every older token stale.
  void invalidate_recovery();
  bool selection_is_current(SelectionToken token) const;

  // Runs `step` under the selection lock when `token` is current: its value (true for a void step), or none
  // (false) without running it when the token is stale. The step must not touch the queue.
  template <typename F>
  auto while_current(SelectionToken token, F step) {
    using R = std::invoke_result_t<F&>;
    std::lock_guard lock(core_->selection_mutex);
    if constexpr (std::is_void_v<R>) {
      if (core_->selection != token) return false;
      step();
      return true;
    } else {
      if (core_->selection != token) return std::optional<R>{};
      return std::optional<R>{step()};
    }
  }

 private:
  struct Element {
    std::optional<OperationReply> reply;
    GatewayOperation operation;
    SelectionToken token;
  };
  struct Core {
    OperationExecutor executor;
    OperationErrorReporter reporter;
    mutable std::mutex selection_mutex;
    SelectionToken selection = 0;
    std::mutex channel_mutex;
    std::condition_variable channel_ready;
    std::deque<Element> channel;
    bool senders_gone = false;
    bool receiver_gone = false;
    std::thread worker;
    ~Core();
    void run();
  };
  // A receiver that yields the result, or the submission's error at once.
  base::OneShotReceiver<OperationResult> submit_with_reply(GatewayOperation operation);
  static base::Awaitable<OperationResult> await_result(base::OneShotReceiver<OperationResult> rx);

  std::shared_ptr<Core> core_;
};

}  // namespace desktop

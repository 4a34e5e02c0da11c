/*
 * Feeds submitted operations through a mutex-guarded deque to one worker thread. A submission
 * receives a selection token and is pushed; the worker pops it, skips it if it is an overtaken
 * RecoverRemote, and otherwise runs the executor with neither queue mutex held. The outcome goes
 * to the reply sender if there is one, else a failure goes to the reporter. Where both mutexes are
 * held, selection_mutex comes before channel_mutex, and new code has to keep that order.
 */
#include "shell/gateway_operation_queue.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/core.h>

namespace desktop {

namespace {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// Linux thread names hold 15 bytes.
void set_thread_name(std::thread& thread, std::string_view name) {
  // The copy supplies the null terminator that the view may lack. An overlong name would be
  // rejected, not shortened, by pthread_setname_np: "tarnwick-gateway-operations" goes in as
  // "tarnwick-gatewa".
  std::string cut(name.substr(0, 15));
  pthread_setname_np(thread.native_handle(), cut.c_str());
}

}  // namespace

std::string_view operation_name(const GatewayOperation& operation) noexcept {
  // There is no catch-all lambda, so a new alternative does not compile until it is named here.
  return std::visit(Overloaded{
                        [](const op::Connect&) { return std::string_view("Connect"); },
                        [](const op::ConnectExplicitLocal&) { return std::string_view("ConnectExplicitLocal"); },
                        [](const op::ConnectRemote&) { return std::string_view("ConnectRemote"); },
                        [](const op::PromoteProfile&) { return std::string_view("PromoteProfile"); },
                        [](const op::RetryRemote&) { return std::string_view("RetryRemote"); },
                        [](const op::InstallCli&) { return std::string_view("InstallCli"); },
                        [](const op::RunRuntimeAction&) { return std::string_view("RunRuntimeAction"); },
                        [](const op::RunGatewayAction&) { return std::string_view("RunGatewayAction"); },
                        [](const op::RecoverRemote&) { return std::string_view("RecoverRemote"); },
                    },
                    operation);
}

GatewayOperationQueue::GatewayOperationQueue(OperationExecutor executor, OperationErrorReporter reporter)
    : core_(std::make_shared<Core>()) {
  // Both callbacks are set before the thread starts, because run() reads them without a lock.
  core_->executor = std::move(executor);
  core_->reporter = std::move(reporter);
  try {
    // The worker gets a raw pointer: a shared_ptr held by it would keep Core alive, and ~Core,
    // which tells it to stop, would never run.
    core_->worker = std::thread([core = core_.get()] { core->run(); });
  } catch (const std::exception&) {
    std::fputs("gateway operation worker should start\n", stderr);
    std::abort();
  }
  set_thread_name(core_->worker, "tarnwick-gateway-operations");
}

GatewayOperationQueue::Core::~Core() {
  {
    // Set under the mutex so that the worker cannot miss the wake-up between testing its condition
    // and going to sleep.
    std::lock_guard lock(channel_mutex);
    senders_gone = true;
  }
  channel_ready.notify_all();
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
  } else {
    worker.join();
  }
}

void GatewayOperationQueue::Core::run() {
  for (;;) {
    Element element;
    {
      std::unique_lock lock(channel_mutex);
      channel_ready.wait(lock, [this] { return !channel.empty() || senders_gone; });
      // Elements left in the channel are still run after senders_gone is set; only an empty
      // channel ends the loop.
      if (channel.empty()) {
        receiver_gone = true;
        return;
      }
      element = std::move(channel.front());
      channel.pop_front();
    }
    if (std::holds_alternative<op::RecoverRemote>(element.operation)) {
      bool current;
      {
        std::lock_guard lock(selection_mutex);
        // A recovery queued with token 4 is dropped once a later Connect has raised the selection
        // to 5.
        current = selection == element.token;
      }
      // Overtaken: dropping the reply unanswered tells a waiting caller the worker gave no result.
      if (!current) continue;
    }
    OperationResult result;
    // After a throw the element is destroyed with its reply unsent, so a waiting caller gets
    // worker_stopped_text; the reporter is not called.
    try {
      result = executor(element.operation, element.token);
    } catch (const std::exception& fault) {
      std::fprintf(stderr, "Gateway operation %s failed unexpectedly: %s\n",
                   std::string(operation_name(element.operation)).c_str(), fault.what());
      continue;
    }
    if (element.reply) {
      element.reply->send(std::move(result));
      continue;
    }
    if (!result && reporter) reporter(element.operation, result.error());
  }
}

std::expected<void, std::string> GatewayOperationQueue::submit(GatewayOperation operation,
                                                               std::optional<OperationReply> reply) {
  std::lock_guard selection_lock(core_->selection_mutex);
  // With the selection at 3, a Connect gets token 4 and a RecoverRemote after it also gets 4,
  // staying current until the next advance.
  if (!std::holds_alternative<op::RecoverRemote>(operation)) ++core_->selection;
  SelectionToken token = core_->selection;
  {
    // Sent under the selection lock, so tokens reach the worker in the order they were given.
    std::lock_guard lock(core_->channel_mutex);
    if (core_->receiver_gone) return std::unexpected(std::string(queue_unavailable_text));
    core_->channel.push_back(Element{std::move(reply), std::move(operation), token});
  }
  core_->channel_ready.notify_one();
  return {};
}

base::OneShotReceiver<OperationResult> GatewayOperationQueue::submit_with_reply(GatewayOperation operation) {
  auto [tx, rx] = base::make_oneshot<OperationResult>();
  // A refused submit() has already consumed the first sender, so the error travels through a
  // second channel that is answered before it is returned.
  auto [error_tx, error_rx] = base::make_oneshot<OperationResult>();
  if (auto submitted = submit(std::move(operation), std::move(tx)); !submitted) {
    error_tx.send(std::unexpected(submitted.error()));
    return std::move(error_rx);
  }
  return std::move(rx);
}

base::Awaitable<OperationResult> GatewayOperationQueue::await_result(base::OneShotReceiver<OperationResult> rx) {
  auto got = co_await rx.receive();
  if (!got) co_return std::unexpected(std::string(worker_stopped_text));
  co_return std::move(*got);
}

base::Awaitable<OperationResult> GatewayOperationQueue::execute(GatewayOperation operation) {
  return await_result(submit_with_reply(std::move(operation)));
}

OperationResult GatewayOperationQueue::execute_blocking(GatewayOperation operation) {
  auto rx = submit_with_reply(std::move(operation));
  // Must not be reached from inside an operation: the worker would wait for an element only it can
  // run.
  auto got = rx.wait_blocking();
  if (!got) return std::unexpected(std::string(worker_stopped_text));
  return std::move(*got);
}

SelectionToken GatewayOperationQueue::current_selection() const {
  std::lock_guard lock(core_->selection_mutex);
  return core_->selection;
}

void GatewayOperationQueue::invalidate_recovery() {
  std::lock_guard lock(core_->selection_mutex);
  ++core_->selection;
}

bool GatewayOperationQueue::selection_is_current(SelectionToken token) const {
  std::lock_guard lock(core_->selection_mutex);
  // The answer can be outdated as soon as the lock is released; work that depends on it belongs in
  // while_current.
  return core_->selection == token;
}

}  // namespace desktop

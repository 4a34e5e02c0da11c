/*
 * Checks a queue that runs gateway operations one after another on its worker and gives each a
 * selection token. A Recorder serves as executor and error reporter: its gate holds the running
 * operation, so that a test can queue more behind it, and its lists tell what ran and what was
 * reported. The central rule is that a queued recovery takes the counter as it stands and is
 * dropped once the counter has moved on, through a later submission or an invalidation. Tests that
 * need a fixed order close the gate first and must open it again before they wait for results.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "shell/gateway_operation_queue.hpp"

namespace desktop {
namespace {

// An executor that records what ran, can be held at a gate, and fails the operations it is told to.
struct Recorder {
  std::mutex mutex;
  // One condition variable serves the gate and the waits of the tests alike, so each change under
  // the mutex wakes them all and every waiter checks its own condition again.
  std::condition_variable changed;
  std::vector<std::string> ran;
  std::vector<std::pair<std::string, std::string>> reported;
  bool gate_open = true;
  bool started = false;
  // Read under the mutex but filled by a test without it, so it has to be set before the first
  // submission.
  std::vector<std::string> failing;

  // Raises `started` before it waits at the gate. The wait releases the mutex, which is what lets
  // a test submit, look at the lists and call open_gate while the operation is held.
  OperationResult run(const GatewayOperation& operation, SelectionToken token) {
    std::unique_lock lock(mutex);
    started = true;
    changed.notify_all();
    changed.wait(lock, [this] { return gate_open; });
    std::string name(operation_name(operation));
    // An entry joins name and token, such as "Connect#1". It is written before the result is
    // returned, so wait_ran can come back before the caller has its answer.
    ran.push_back(name + "#" + std::to_string(token));
    changed.notify_all();
    if (std::find(failing.begin(), failing.end(), name) != failing.end()) {
      return std::unexpected(name + " failed.");
    }
    return GatewaySnapshot::unavailable(gateway::GatewayPhase::Reconnecting, name, "ok");
  }
  void report(const GatewayOperation& operation, const std::string& error) {
    std::lock_guard lock(mutex);
    reported.emplace_back(std::string(operation_name(operation)), error);
    changed.notify_all();
  }
  // Clearing `started` too makes the next wait_started wait for a new operation instead of
  // returning because of an earlier one.
  void close_gate() {
    std::lock_guard lock(mutex);
    gate_open = false;
    started = false;
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
  void wait_started() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return started; });
  }
  // Counts from the start of the test, since `ran` is never cleared: a test with several rounds
  // has to add up its numbers.
  void wait_ran(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ran.size() >= count; });
  }
  void wait_reported(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return reported.size() >= count; });
  }
};

class QueueTest : public testing::Test {
 protected:
  // Declared before the queue because the queue's callbacks use it; members go in reverse order,
  // so the recorder is still there when the queue member is destroyed.
  Recorder recorder;
  GatewayOperationQueue queue{[this](const GatewayOperation& o, SelectionToken t) { return recorder.run(o, t); },
                              [this](const GatewayOperation& o, const std::string& e) { recorder.report(o, e); }};
};

TEST_F(QueueTest, TokensCountNonRecoverySubmissionsFromOne) {
  recorder.close_gate();
  // A recovery before anything else takes the counter as it is: 0.
  ASSERT_TRUE(queue.submit(op::RecoverRemote{7}));
  ASSERT_TRUE(queue.submit(op::Connect{}));
  ASSERT_TRUE(queue.submit(op::RetryRemote{}));
  // The recovery left the counter at 0, and the two other submissions raised it to 2.
  EXPECT_EQ(queue.current_selection(), 2u);
  recorder.open_gate();
  // The recovery was overtaken before the worker took it, so only the two others run.
  recorder.wait_ran(2);
  // Being last in the queue, this blocking call returns after the two before it have run; it takes
  // token 3.
  auto got = queue.execute_blocking(op::InstallCli{InstallChannel::Beta});
  ASSERT_TRUE(got);
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.ran, (std::vector<std::string>{"Connect#1", "RetryRemote#2", "InstallCli#3"}));
}

TEST_F(QueueTest, OperationsRunOneAtATimeInSubmissionOrderEachAnsweringItsOwnResult) {
  recorder.close_gate();
  auto first = std::async(std::launch::async, [this] { return queue.execute_blocking(op::Connect{}); });
  // Waiting here makes sure that Connect is submitted first and gets token 1 before the second
  // thread starts.
  recorder.wait_started();
  auto second = std::async(std::launch::async,
                           [this] { return queue.execute_blocking(op::RunGatewayAction{GatewayAction::Restart}); });
  // The second waits behind the first, which is held at the gate.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  recorder.open_gate();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  // The recorder puts the operation's name into the status, which shows that each caller got its
  // own result and not its neighbour's.
  EXPECT_EQ(a->status, "Connect");
  EXPECT_EQ(b->status, "RunGatewayAction");
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.ran, (std::vector<std::string>{"Connect#1", "RunGatewayAction#2"}));
}

TEST_F(QueueTest, RecoveryWithNothingSubmittedAfterItRunsAfterTheCurrentOperation) {
  recorder.close_gate();
  ASSERT_TRUE(queue.submit(op::Connect{}));
  recorder.wait_started();
  auto recovery = std::async(std::launch::async, [this] { return queue.execute_blocking(op::RecoverRemote{3}); });
  recorder.open_gate();
  auto got = recovery.get();
  ASSERT_TRUE(got) << got.error();
  std::lock_guard lock(recorder.mutex);
  // Both carry token 1, because the recovery takes the counter as it is. Nothing raised it in
  // between, so the recovery was still current when its turn came.
  EXPECT_EQ(recorder.ran, (std::vector<std::string>{"Connect#1", "RecoverRemote#1"}));
}

TEST_F(QueueTest, OvertakenRecoveryIsDroppedAndItsWaiterToldTheWorkerStopped) {
  struct Case {
    const char* name;
    std::function<void(GatewayOperationQueue&)> overtake;
    std::size_t runs;  // operations that run in this case
  };
  // A later submission runs itself, so two operations run in that case; invalidating moves the
  // counter without adding one, which leaves just the Connect.
  std::vector<Case> cases = {
      {"a later submission", [](GatewayOperationQueue& q) { ASSERT_TRUE(q.submit(op::ConnectExplicitLocal{})); }, 2},
      {"invalidate_recovery", [](GatewayOperationQueue& q) { q.invalidate_recovery(); }, 1},
  };
  std::size_t expected_runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.close_gate();
    ASSERT_TRUE(queue.submit(op::Connect{}));
    recorder.wait_started();
    // Passing the sender by hand shows the bare outcome, a sender dropped without an answer,
    // before `execute` turns it into a sentence.
    auto [tx, rx] = base::make_oneshot<OperationResult>();
    ASSERT_TRUE(queue.submit(op::RecoverRemote{1}, std::move(tx)));
    c.overtake(queue);
    recorder.open_gate();
    auto got = rx.wait_blocking();
    // Dropped unanswered: `execute` turns this into "Gateway operation worker stopped unexpectedly.".
    EXPECT_FALSE(got);
    // The total goes from 2 to 3 over the two cases. Waiting for it keeps an operation of the
    // first case from running into the gate of the second.
    expected_runs += c.runs;
    recorder.wait_ran(expected_runs);
  }
  std::lock_guard lock(recorder.mutex);
  for (const auto& ran : recorder.ran) EXPECT_EQ(ran.find("RecoverRemote"), std::string::npos) << ran;
}

TEST_F(QueueTest, AwaitedOvertakenRecoveryAnswersTheWorkerStoppedSentence) {
  recorder.close_gate();
  ASSERT_TRUE(queue.submit(op::Connect{}));
  recorder.wait_started();
  // `execute` submits when called, so the recovery is queued before the counter moves on.
  auto pending = queue.execute(op::RecoverRemote{9});
  // The counter moves while Connect is still held, so the recovery is out of date by the time the
  // worker reaches it.
  queue.invalidate_recovery();
  recorder.open_gate();
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(pending), boost::asio::use_future);
  io.run();
  auto got = future.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Gateway operation worker stopped unexpectedly.");
}

TEST_F(QueueTest, UnawaitedErrorsGoToTheReporterAwaitedOnesOnlyToTheCaller) {
  recorder.failing = {"InstallCli", "RunRuntimeAction"};
  ASSERT_TRUE(queue.submit(op::InstallCli{InstallChannel::Stable}));
  ASSERT_TRUE(queue.submit(op::RunRuntimeAction{}));
  recorder.wait_reported(2);
  auto awaited = queue.execute_blocking(op::InstallCli{InstallChannel::Dev});
  ASSERT_FALSE(awaited);
  EXPECT_EQ(awaited.error(), "InstallCli failed.");
  // A success without a waiter is dropped quietly.
  ASSERT_TRUE(queue.submit(op::Connect{}));
  // Four runs: the two unawaited failures, the awaited one and this Connect. By then the list
  // below must still hold the two unawaited errors alone.
  recorder.wait_ran(4);
  std::lock_guard lock(recorder.mutex);
  EXPECT_EQ(recorder.reported, (std::vector<std::pair<std::string, std::string>>{
                                   {"InstallCli", "InstallCli failed."},
                                   {"RunRuntimeAction", "RunRuntimeAction failed."}}));
}

TEST_F(QueueTest, ExecuteAsACoroutineSubmitsAtCallTime) {
  recorder.close_gate();
  boost::asio::io_context io;
  auto pending = queue.execute(op::Connect{});
  // Submitted before anything awaits it: the token is taken already.
  EXPECT_EQ(queue.current_selection(), 1u);
  recorder.open_gate();
  auto future = boost::asio::co_spawn(io, std::move(pending), boost::asio::use_future);
  io.run();
  auto got = future.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "Connect");
}

TEST_F(QueueTest, WhileCurrentRunsOnlyForTheCurrentToken) {
  ASSERT_TRUE(queue.submit(op::Connect{}));
  SelectionToken token = queue.current_selection();
  EXPECT_TRUE(queue.selection_is_current(token));
  // A step with a result gives an optional, empty when the token is out of date; a step without
  // one, as further down, gives a bool that tells whether it ran.
  EXPECT_EQ(queue.while_current(token, [] { return 42; }), std::optional<int>(42));
  queue.invalidate_recovery();
  EXPECT_FALSE(queue.selection_is_current(token));
  bool ran = false;
  EXPECT_EQ(queue.while_current(token, [&] { ran = true; return 1; }), std::nullopt);
  EXPECT_FALSE(queue.while_current(token, [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(queue.while_current(queue.current_selection(), [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(GatewayOperationQueueWorker, AnExecutorFaultDropsTheReplyAndTheWorkerGoesOn) {
  int calls = 0;
  GatewayOperationQueue queue(
      [&](const GatewayOperation&, SelectionToken) -> OperationResult {
        if (++calls == 1) throw std::runtime_error("boom");
        return GatewaySnapshot::unavailable(gateway::GatewayPhase::Reconnecting, "after", "ok");
      },
      {});
  auto first = queue.execute_blocking(op::Connect{});
  ASSERT_FALSE(first);
  // The caller reads that the worker stopped, yet only its own reply was lost: the next call is
  // answered by the same queue.
  EXPECT_EQ(first.error(), "Gateway operation worker stopped unexpectedly.");
  auto second = queue.execute_blocking(op::Connect{});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "after");
}

}  // namespace
}  // namespace desktop

// The keep-awake worker with stand-ins for the preference store, the inhibition and the tray: what each flip
// publishes, what it saves, and that no inhibition outlives the worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/keep_awake.hpp"

namespace keep_awake {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<void, std::string>;

// Bounds each wait on the worker, so a status that never comes fails the test and does not hang
// it.
constexpr auto kWait = 20s;

// The callbacks, the fake inhibitors and the test share this state through a shared_ptr, so it
// lasts as long as its last user. One mutex guards it once the worker runs; before start, a test
// may fill it in without locking.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<KeepAwakeStatus> published;
  std::vector<bool> saves;
  int acquires = 0;
  int releases = 0;
  int live = 0;  // inhibitors that exist right now
  // Each call takes one result from the front, and an empty queue means success, so a case lists
  // results only up to its last failure.
  std::deque<Result> release_results;
  std::deque<Result> save_results;
  std::deque<std::optional<std::string>> acquire_results;  // nullopt: success
  // When set, acquire blocks until `gate_open`.
  bool gate = false;
  bool gate_open = false;
  bool acquire_waiting = false;

  // `count` is the total since the start, not the number of new statuses. The start-up status is
  // the first, so one toggle later the total to wait for is 2. Returns false when the time runs
  // out.
  bool wait_published(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return published.size() >= count; });
  }
};

class FakeInhibitor final : public Inhibitor {
 public:
  explicit FakeInhibitor(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // Takes the script's mutex, which is not recursive, so an inhibitor must not be destroyed by a
  // thread that already holds it.
  ~FakeInhibitor() override {
    std::lock_guard lock(script_->mutex);
    --script_->live;
    script_->changed.notify_all();
  }
  // Leaves `live` alone, whether it succeeds or fails. Only destruction lowers that count, so a
  // test that sees 0 knows the object is gone and not merely released.
  Result release() override {
    std::lock_guard lock(script_->mutex);
    ++script_->releases;
    if (script_->release_results.empty()) return {};
    Result r = script_->release_results.front();
    script_->release_results.pop_front();
    return r;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Hands the worker its four callbacks in order: load the preference, save it, acquire an
// inhibition and publish a status. `stored` is what loading returns, so an error there plays an
// unreadable preference.
std::expected<std::unique_ptr<KeepAwake>, std::string> start_with(const std::shared_ptr<Script>& script,
                                                                    std::expected<bool, std::string> stored) {
  return KeepAwake::start(
      [stored] { return stored; },
      [script](bool on) -> Result {
        std::lock_guard lock(script->mutex);
        // Records the attempt before its result is known, so failed saves count as well. In the
        // "disk full" case both tries to save off are listed.
        script->saves.push_back(on);
        if (script->save_results.empty()) return {};
        Result r = script->save_results.front();
        script->save_results.pop_front();
        return r;
      },
      [script]() -> std::expected<std::unique_ptr<Inhibitor>, std::string> {
        std::unique_lock lock(script->mutex);
        ++script->acquires;
        if (script->gate) {
          script->acquire_waiting = true;
          script->changed.notify_all();
          // Waiting gives up the mutex, so the test can see acquire_waiting and open the gate
          // while the worker stands here.
          script->changed.wait(lock, [&] { return script->gate_open; });
        }
        std::optional<std::string> failure;
        if (!script->acquire_results.empty()) {
          failure = script->acquire_results.front();
          script->acquire_results.pop_front();
        }
        // A nullopt entry and an empty queue both succeed. With {"portal gone", nullopt}, the
        // first acquire fails and the second gets an inhibitor.
        if (failure) return std::unexpected(*failure);
        // Counted under the same lock that creates the object, and balanced by the fake's
        // destructor.
        ++script->live;
        return std::make_unique<FakeInhibitor>(script);
      },
      [script](KeepAwakeStatus status) {
        std::lock_guard lock(script->mutex);
        script->published.push_back(std::move(status));
        script->changed.notify_all();
      });
}

// Expected only when the inhibition was released but saving off failed. The store's own error is
// appended, hence the space at the end.
const std::string kSaveFailedPrefix =
    "Idle sleep is allowed now, but the preference could not be saved. It may turn on again after restarting "
    "Tarnwick. ";

struct FlipCase {
  const char* name;
  std::expected<bool, std::string> stored;
  std::deque<std::optional<std::string>> acquire_results;
  std::deque<Result> release_results;
  std::deque<Result> save_results;
  int toggles;
  std::vector<KeepAwakeStatus> expected;  // start-up status, then one per toggle
  // Lists the attempted saves, including those that were scripted to fail.
  std::vector<bool> expected_saves;
  int expected_acquires;
};

TEST(KeepAwakeWorker, EachFlipPublishesWhatHoldsAndSavesOnlyOnSuccess) {
  // In each expected status the first value is the choice and the second whether an inhibition is
  // in place. With "disk full", the start gives {true, true}; the first toggle releases but cannot
  // save, giving {true, false} with the error; the second saves off again and gives {false,
  // false}. The inhibition was acquired just once, at the start.
  const std::vector<FlipCase> cases = {
      {"stored off, two toggles flip on then off", false, {}, {}, {}, 2,
       {{false, false, std::nullopt}, {true, true, std::nullopt}, {false, false, std::nullopt}}, {true, false}, 1},
      {"stored on takes the inhibition at start", true, {}, {}, {}, 0, {{true, true, std::nullopt}}, {}, 1},
      {"unreadable preference starts off with its error", std::unexpected(std::string("record unreadable")), {}, {}, {},
       0, {{false, false, "record unreadable"}}, {}, 0},
      {"stored on without a session: inactive, then the toggle saves off without acquiring", true,
       {"no session"}, {}, {}, 1, {{true, false, "no session"}, {false, false, std::nullopt}}, {false}, 1},
      {"save of off fails after the release: still on, inactive; the next toggle saves off again", true, {}, {},
       {std::unexpected(std::string("disk full"))}, 2,
       {{true, true, std::nullopt}, {true, false, kSaveFailedPrefix + "disk full"}, {false, false, std::nullopt}},
       {false, false}, 1},
      {"failed release leaves everything as it was", true, {}, {std::unexpected(std::string("release refused"))}, {}, 1,
       {{true, true, std::nullopt}, {true, true, "release refused"}}, {}, 1},
      {"turn-on whose save fails lets the new inhibition go", false, {}, {},
       {std::unexpected(std::string("store locked"))}, 1, {{false, false, std::nullopt}, {false, false, "store locked"}},
       {true}, 1},
      {"failed turn-on stays off, the next toggle tries again", false, {"portal gone", std::nullopt}, {}, {}, 2,
       {{false, false, std::nullopt}, {false, false, "portal gone"}, {true, true, std::nullopt}}, {true}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    // The queues are filled before the worker starts, because a stored "on" makes it acquire
    // straight away.
    script->acquire_results = c.acquire_results;
    script->release_results = c.release_results;
    script->save_results = c.save_results;
    auto keep = start_with(script, c.stored);
    ASSERT_TRUE(keep.has_value());
    ASSERT_TRUE(script->wait_published(1));
    for (int i = 0; i < c.toggles; ++i) {
      ASSERT_TRUE((*keep)->toggle().has_value());
      // Waiting for each status before the next toggle keeps the steps apart. Toggle 0 waits for
      // two statuses and toggle 1 for three, counting the one from start-up.
      ASSERT_TRUE(script->wait_published(static_cast<std::size_t>(i) + 2));
    }
    (*keep)->wait_stopped();
    // Locked only after wait_stopped, since an inhibitor dropped by the worker needs this same
    // mutex in its destructor.
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->published, c.expected);
    EXPECT_EQ(script->saves, c.expected_saves);
    EXPECT_EQ(script->acquires, c.expected_acquires);
    EXPECT_EQ(script->live, 0) << "an inhibition outlived the worker";
  }
}

TEST(KeepAwakeWorker, TogglesQueuedTogetherFlipOnceEachInOrder) {
  auto script = std::make_shared<Script>();
  auto keep = start_with(script, false);
  ASSERT_TRUE(keep.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*keep)->toggle().has_value());
  // One start-up status plus three flips. Waiting for all four before stopping keeps the result
  // independent of what stopping does with toggles still in the queue.
  ASSERT_TRUE(script->wait_published(4));
  (*keep)->wait_stopped();
  std::lock_guard lock(script->mutex);
  // From off, the three flips go on, off, on, which leaves an inhibition in place for wait_stopped
  // to let go.
  EXPECT_EQ(script->saves, (std::vector<bool>{true, false, true}));
  ASSERT_EQ(script->published.size(), 4u);
  EXPECT_EQ(script->published.back(), (KeepAwakeStatus{true, true, std::nullopt}));
  EXPECT_EQ(script->live, 0);
}

TEST(KeepAwakeWorker, StopRefusesLaterTogglesAndLetsARunningTurnOnGo) {
  auto script = std::make_shared<Script>();
  // The stored value is off, so start-up does not acquire and the gate holds up only the toggle
  // below.
  script->gate = true;
  auto keep = start_with(script, false);
  ASSERT_TRUE(keep.has_value());
  ASSERT_TRUE(script->wait_published(1));
  ASSERT_TRUE((*keep)->toggle().has_value());
  {
    std::unique_lock lock(script->mutex);
    // Makes sure the worker is inside acquire, so that stop arrives in the middle of a turn-on and
    // not before it.
    ASSERT_TRUE(script->changed.wait_for(lock, kWait, [&] { return script->acquire_waiting; }));
  }
  (*keep)->stop();
  EXPECT_EQ((*keep)->toggle(), Result(std::unexpected(std::string("Tarnwick is quitting."))));
  {
    std::lock_guard lock(script->mutex);
    // Opened only after stop and the refused toggle, so the acquire succeeds when quitting has
    // already begun.
    script->gate_open = true;
    script->changed.notify_all();
  }
  (*keep)->wait_stopped();
  (*keep)->wait_stopped();  // a second wait finds nothing to join
  std::lock_guard lock(script->mutex);
  EXPECT_EQ(script->live, 0) << "the inhibition taken while quitting is let go";
  EXPECT_TRUE(script->saves.empty());
  EXPECT_EQ(script->published.size(), 1u) << "nothing is published once quitting";
}

TEST(KeepAwakeWorker, AWorkerThatDiedRefusesTogglesAndIsReported) {
  // The exception is thrown while the preference is loaded on the worker, so start itself still
  // succeeds and the failure shows only in later calls.
  auto keep = KeepAwake::start([]() -> std::expected<bool, std::string> { throw std::runtime_error("boom"); },
                               [](bool) { return Result(); },
                               []() -> std::expected<std::unique_ptr<Inhibitor>, std::string> {
                                 return std::unexpected(std::string("unused"));
                               },
                               [](KeepAwakeStatus) {});
  ASSERT_TRUE(keep.has_value());
  Result toggled;
  // The worker ends on its own; the first toggle after that is refused with the restart sentence.
  for (int i = 0; i < 4000; ++i) {
    // Toggles may still be accepted while the worker is ending, so this repeats for up to 4000
    // waits of 5 ms, about 20 s, and keeps the last result for the check below.
    toggled = (*keep)->toggle();
    if (!toggled) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(toggled, Result(std::unexpected(std::string(
                         "Idle-sleep control has stopped. Restart Tarnwick and try again."))));
  ::testing::internal::CaptureStderr();
  (*keep)->wait_stopped();
  // Capturing began after the refusal was seen, so this line comes from wait_stopped and not from
  // the moment the worker ended.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Idle-sleep control stopped unexpectedly.\n");
}

}  // namespace
}  // namespace keep_awake

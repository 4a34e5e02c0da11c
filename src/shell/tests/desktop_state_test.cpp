/*
 * Checks the state that the parts of the desktop shell share: the addresses of the local page, the
 * quit flags, the tray holder and the step a worker runs on the main thread. Copies of a
 * DesktopState stand for one state, so a change made through one copy is read back through
 * another. Where a step has to run, the call is made on a second thread while the test thread
 * plays the main one and drains the posted work until the call answers. The last tests pin the
 * exact JSON text of the build and bootstrap replies.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>

#include <app_framework_fakes/fake_main_thread.hpp>

#include "shell/desktop_state.hpp"
#include "shell/tray_menu.hpp"

namespace desktop {
namespace {

base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

TEST(LocalUrl, ReplacesTheQueryWithTheOneModePair) {
  struct Case {
    const char* base;
    const char* mode;
    const char* expected;
  };
  // The whole old query goes, not just its mode: "?mode=error&x=1" becomes "?mode=reconnecting". A
  // fragment moves behind the new query, and the mode is form-encoded, so a space turns into "+",
  // "&" into "%26" and "é" into its two UTF-8 bytes "%C3%A9".
  for (const auto& c : {
           Case{"ormel-app://localhost/", "connectionSettings", "ormel-app://localhost/?mode=connectionSettings"},
           Case{"ormel-app://localhost/?mode=error&x=1", "reconnecting", "ormel-app://localhost/?mode=reconnecting"},
           Case{"ormel-app://localhost/", "", "ormel-app://localhost/?mode="},
           Case{"ormel-app://localhost/", "a b&c=d/é", "ormel-app://localhost/?mode=a+b%26c%3Dd%2F%C3%A9"},
           Case{"ormel-app://localhost/index.html#top", "stopped", "ormel-app://localhost/index.html?mode=stopped#top"},
       }) {
    DesktopState state(url(c.base));
    EXPECT_EQ(state.local_url(c.mode).href(), c.expected) << c.base << " " << c.mode;
    // Building an address must leave the base as it was, or the next call would start from the
    // last mode.
    EXPECT_EQ(state.local_base_url().href(), url(c.base).href());
  }
}

TEST(LocalUrl, TheMainWindowsLocalPageInAnyModeAndItsConnectionSettings) {
  DesktopState state(url("ormel-app://localhost/"));
  struct Case {
    const char* address;
    bool local;
    bool settings;
  };
  // Scheme, host and path decide whether an address is local; query and fragment do not matter.
  // The settings test compares the decoded value with its case: "connection%53ettings" passes
  // because %53 is "S", while "connectionsettings" does not.
  for (const auto& c : {
           Case{"ormel-app://localhost/", true, false},
           Case{"ormel-app://localhost/?mode=connectionSettings", true, true},
           Case{"ormel-app://localhost/?x=1&mode=connectionSettings#top", true, true},
           Case{"ormel-app://localhost/?mode=connection%53ettings", true, true},
           // The first "mode" decides, as the page reads it.
           Case{"ormel-app://localhost/?mode=error&mode=connectionSettings", true, false},
           Case{"ormel-app://localhost/?mode=connectionsettings", true, false},
           Case{"ormel-app://localhost/gateways.html?mode=connectionSettings", false, false},
           Case{"https://ormel-app.example/?mode=connectionSettings", false, false},
           Case{"http://localhost/", false, false},
       }) {
    EXPECT_EQ(state.main_window_has_local_url(url(c.address)), c.local) << c.address;
    EXPECT_EQ(state.main_window_has_connection_settings_url(url(c.address)), c.settings) << c.address;
  }
}

TEST(DesktopStateFlags, QuitStartsOnceAcrossClones) {
  DesktopState state(url("ormel-app://localhost/"));
  DesktopState clone = state;
  EXPECT_FALSE(state.quitting().load());
  // The first begin_quit wins, whichever copy it is called on; the second call, on the other copy,
  // gets false and so knows that a quit is already under way.
  EXPECT_TRUE(clone.begin_quit());
  EXPECT_FALSE(state.begin_quit());
  EXPECT_TRUE(state.quitting().load());
  // Starting to quit does not yet allow the exit: exit_ready is a flag of its own and stays down
  // until it is stored.
  EXPECT_FALSE(state.exit_ready().load());
  clone.exit_ready().store(true);
  EXPECT_TRUE(state.exit_ready().load());
  // The lock must be one object for both copies, otherwise operations started through different
  // copies would not exclude each other.
  EXPECT_EQ(&state.operation_lock(), &clone.operation_lock());
}

}  // namespace

namespace {

// A tray with nothing behind it: only its identity matters here.
std::shared_ptr<TrayHandles> bare_tray() {
  return std::make_shared<TrayHandles>(std::make_shared<tray::TrayServices>(), nullptr, nullptr, false);
}

TEST(DesktopStateTray, WithTrayRunsOnlyOnceATrayIsSetAndOutsideItsLock) {
  DesktopState state(url("ormel-app://localhost/"));
  int runs = 0;
  state.with_tray([&](TrayHandles&) { ++runs; });
  EXPECT_EQ(runs, 0);
  auto first = bare_tray();
  state.set_tray(first);
  state.with_tray([&](TrayHandles& tray) {
    EXPECT_EQ(&tray, first.get());
    // The step may read the tray again: the lock is not held.
    state.with_tray([&](TrayHandles&) { ++runs; });
    ++runs;
  });
  // The nested step and the outer one add one each. Had the tray lock been held during the step,
  // the nested call could have blocked.
  EXPECT_EQ(runs, 2);
  auto second = bare_tray();
  state.set_tray(second);
  state.with_tray([&](TrayHandles& tray) { EXPECT_EQ(&tray, second.get()); });
}

struct Handle {
  int value = 0;
};

class OnMain : public testing::Test {
 protected:
  app_framework_fakes::FakeMainThread main;
  DesktopState state{url("ormel-app://localhost/")};

  // Runs `call` on another thread while this (main) thread drains posted work until it finishes.
  template <typename F>
  auto from_worker(F call) {
    // The launch policy matters: a deferred call would make wait_for answer "deferred" and never
    // "ready", and the loop below would not end.
    auto future = std::async(std::launch::async, call);
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) main.drain();
    return future.get();
  }
};

TEST_F(OnMain, RunsTheStepOnTheMainThreadWithStateAndHandle) {
  auto main_id = std::this_thread::get_id();
  auto got = from_worker([&] {
    return state.on_main(main, Handle{41}, [&](DesktopState& s, Handle& h) -> std::expected<int, std::string> {
      EXPECT_TRUE(std::this_thread::get_id() == main_id);
      EXPECT_EQ(s.local_base_url().href(), "ormel-app://localhost/");
      return h.value + 1;
    });
  });
  ASSERT_TRUE(got);
  // The 41 travelled in the handle to the main thread, and the sum came back to the worker as the
  // result.
  EXPECT_EQ(*got, 42);
  auto failed = from_worker([&] {
    return state.on_main(main, Handle{}, [](DesktopState&, Handle&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("Gateway changed."));
    });
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Gateway changed.");
}

TEST_F(OnMain, AnEndedLoopAnswersAtOnce) {
  main.end_loop();
  // Nobody drains here, so get() returns only because on_main sees the ended loop and does not
  // wait for its step.
  auto got = std::async(std::launch::async, [&] {
               return state.on_main(main, Handle{}, [](DesktopState&, Handle&) -> std::expected<int, std::string> {
                 return 1;
               });
             }).get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The desktop event loop is unavailable.");
}

TEST_F(OnMain, AStepDroppedUnrunOrEndingByThrowingIsInterrupted) {
  // The step has to be queued before the loop ends; ended sooner, the call would give the
  // "unavailable" answer of the test above. Hence the wait for a pending step.
  auto pending = std::async(std::launch::async, [&] {
    return state.on_main(main, Handle{}, [](DesktopState&, Handle&) -> std::expected<int, std::string> { return 1; });
  });
  while (main.pending() == 0) std::this_thread::yield();
  main.end_loop();  // discards the queued step
  auto dropped = pending.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), "The desktop operation was interrupted.");

  // A second main thread is needed, as the loop of the fixture's own has ended by now.
  app_framework_fakes::FakeMainThread other;
  auto thrown = std::async(std::launch::async, [&] {
    return state.on_main(other, Handle{}, [](DesktopState&, Handle&) -> std::expected<int, std::string> {
      // The exception must not travel to the worker: get() below would rethrow it, while the test
      // expects an ordinary error value.
      throw std::runtime_error("unwound");
    });
  });
  while (thrown.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) other.drain();
  auto got = thrown.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The desktop operation was interrupted.");
}

TEST(BuildInfoReply, ReleaseBuildIsAnyVersionButTheDevelopmentOne) {
  struct Case {
    const char* version;
    bool release;
  };
  // The whole version string is compared: "0.1.0-beta.1" begins like the development version and
  // is a release build all the same.
  for (const auto& c : {Case{"0.1.0", false}, Case{"0.1.1", true}, Case{"0.1.0-beta.1", true}, Case{"1.0.0", true}}) {
    auto info = build_info_for(c.version);
    EXPECT_EQ(info.release_build, c.release) << c.version;
    EXPECT_EQ(info.to_json().dump(), std::string(R"({"version":")") + c.version + R"(","releaseBuild":)" +
                                         (c.release ? "true" : "false") + R"(,"platform":"linux"})");
  }
}

TEST(BootstrapReplyJson, BothShapesWithoutTag) {
  // Absent values are written as null rather than left out, so both keys are there even in an
  // empty reply.
  EXPECT_EQ(bootstrap_reply_json(ConnectionSettingsReply{}).dump(), R"({"remote":null,"detail":null})");
  RemoteSettings remote{"ssh", std::nullopt, "me@host", 18789};
  EXPECT_EQ(bootstrap_reply_json(ConnectionSettingsReply{remote, "Could not connect."}).dump(),
            R"({"remote":{"transport":"ssh","url":null,"sshTarget":"me@host","remotePort":18789},)"
            R"("detail":"Could not connect."})");
  auto snapshot = GatewaySnapshot::unavailable(gateway::GatewayPhase::Stopped, "Gateway stopped", "");
  snapshot.detail.reset();
  // A snapshot reply is the snapshot's own JSON, without a wrapper that names its kind.
  EXPECT_EQ(bootstrap_reply_json(snapshot), snapshot.to_json());
}

}  // namespace
}  // namespace desktop

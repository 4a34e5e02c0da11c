#include <gtest/gtest.h>

#include <atomic>

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "session/keep_awake.hpp"
#include "shell/app_events.hpp"

namespace desktop::app_events {
namespace {

base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

class RecordingOpener : public app_framework::Opener {
 public:
  app_framework::PlatformResult<void> open_url(std::string_view text) override {
    opened.emplace_back(text);
    if (fail) return std::unexpected(app_framework::PlatformError{"no handler"});
    return {};
  }
  app_framework::PlatformResult<void> open_path(const std::filesystem::path&) override { return {}; }
  std::vector<std::string> opened;
  bool fail = false;
};

TEST(ExternalBrowser, OnlyPlainHttpAddressesWithAHost) {
  struct Case {
    const char* address;
    bool allowed;
  };
  for (const auto& c : {
           Case{"https://example.org/sign-in?x=1", true},
           Case{"http://example.org", true},
           Case{"https://user@example.org/", false},
           Case{"https://user:secret@example.org/", false},
           Case{"https://:secret@example.org/", false},
           Case{"file:///etc/passwd", false},
           Case{"javascript:alert(1)", false},
           Case{"ormel://pair?code=x", false},
           Case{"ftp://example.org/", false},
           Case{"mailto:a@example.org", false},
           Case{"ormel-app://localhost/index.html", false},
       }) {
    RecordingOpener opener;
    open_external_browser(opener, url(c.address));
    EXPECT_EQ(external_browser_url_allowed(url(c.address)), c.allowed) << c.address;
    EXPECT_EQ(opener.opened.size(), c.allowed ? 1u : 0u) << c.address;
  }
  RecordingOpener failing;
  failing.fail = true;
  open_external_browser(failing, url("https://example.org/"));
  EXPECT_EQ(failing.opened, (std::vector<std::string>{"https://example.org/"}));
}

TEST(CloseRequests, MainAndOtherWindowsHideUnlessQuitting) {
  struct Case {
    const char* label;
    bool quitting;
    CloseAction action;
  };
  for (const auto& c : {
           Case{"main", false, CloseAction::Hide},
           Case{"main", true, CloseAction::Proceed},
           Case{"settings", false, CloseAction::Hide},
           Case{"gateway-settings", false, CloseAction::Proceed},
           Case{"gateway-1", false, CloseAction::Proceed},
           Case{"quickchat", false, CloseAction::Proceed},
           Case{"gateway", false, CloseAction::Hide},
       }) {
    EXPECT_EQ(close_action(c.label, c.quitting), c.action) << c.label << " " << c.quitting;
  }
}

TEST(ExitRequests, TheFirstStartsTheQuitAndAllAreHeldUntilItHasFinished) {
  EXPECT_FALSE(on_exit_requested(nullptr).hold);
  DesktopState state(url("ormel-app://localhost/"));
  auto first = on_exit_requested(&state);
  EXPECT_TRUE(first.hold);
  EXPECT_TRUE(first.start_quit);
  auto second = on_exit_requested(&state);
  EXPECT_TRUE(second.hold);
  EXPECT_FALSE(second.start_quit);
  state.exit_ready().store(true);
  auto last = on_exit_requested(&state);
  EXPECT_FALSE(last.hold);
  EXPECT_FALSE(last.start_quit);
}

// The idle inhibition that the keep-awake worker holds: whether it is still held, and what the quit thread saw.
class HeldInhibition final : public keep_awake::Inhibitor {
 public:
  explicit HeldInhibition(std::shared_ptr<std::atomic<bool>> held) : held_(std::move(held)) { held_->store(true); }
  ~HeldInhibition() override { held_->store(false); }
  std::expected<void, std::string> release() override {
    held_->store(false);
    return {};
  }

 private:
  std::shared_ptr<std::atomic<bool>> held_;
};

TEST(OrderlyQuit, StopsFirstThenExitsFromTheQuitThreadOnceReady) {
  DesktopState state(url("ormel-app://localhost/"));
  // A real keep-awake worker, switched on, holding its inhibition.
  auto held = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable done;
  std::optional<keep_awake::KeepAwakeStatus> published;
  auto started = keep_awake::KeepAwake::start(
      [] { return std::expected<bool, std::string>(true); },
      [](bool) { return std::expected<void, std::string>(); },
      [held]() -> std::expected<std::unique_ptr<keep_awake::Inhibitor>, std::string> {
        return std::make_unique<HeldInhibition>(held);
      },
      [&](keep_awake::KeepAwakeStatus status) {
        std::lock_guard lock(mutex);
        published = std::move(status);
        done.notify_all();
      });
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<keep_awake::KeepAwake> keep = std::move(*started);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return published.has_value(); }));
    ASSERT_TRUE(published->active);
  }
  ASSERT_TRUE(held->load());

  std::vector<std::string> steps;
  // What the quit thread did, in its order.
  std::vector<std::string> waits;
  bool ready_when_exiting = false;
  bool held_when_exiting = true;
  std::optional<int> exit_code;
  finish_quit(state,
              QuitSteps{.stop_node = [&] { steps.push_back("stop node"); },
                        .cancel_watchdog = [&] { steps.push_back("cancel watchdog"); },
                        .invalidate_recovery = [&] { steps.push_back("invalidate"); },
                        .close_tunnels = [&] { steps.push_back("close tunnels"); },
                        .request_exit =
                            [&](int code) {
                              std::lock_guard lock(mutex);
                              ready_when_exiting = state.exit_ready().load();
                              held_when_exiting = held->load();
                              exit_code = code;
                              done.notify_all();
                            },
                        .shutdown_windows = [&] { steps.push_back("shut windows"); },
                        .wait_tunnels =
                            [&] {
                              std::lock_guard lock(mutex);
                              waits.push_back("tunnels");
                            },
                        .wait_windows =
                            [&] {
                              std::lock_guard lock(mutex);
                              waits.push_back("windows");
                            },
                        .stop_keep_awake =
                            [&, keep] {
                              steps.push_back("stop keep-awake");
                              keep->stop();
                            },
                        .wait_keep_awake =
                            [&, keep] {
                              keep->wait_stopped();
                              std::lock_guard lock(mutex);
                              waits.push_back(held->load() ? "keep-awake (still held)" : "keep-awake");
                            },
                        .stop_chrome_setup =
                            [&] {
                              std::lock_guard lock(mutex);
                              waits.push_back("chrome setup");
                            }},
              7);
  EXPECT_EQ(steps, (std::vector<std::string>{"stop node", "stop keep-awake", "cancel watchdog", "invalidate",
                                             "close tunnels", "shut windows"}));
  // The toggle channel is closed at once: no later flip is carried out.
  auto refused = keep->toggle();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), keep_awake::kQuitting);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return exit_code.has_value(); }));
  EXPECT_EQ(waits, (std::vector<std::string>{"keep-awake", "tunnels", "windows", "chrome setup"}));
  EXPECT_FALSE(held_when_exiting);
  EXPECT_EQ(*exit_code, 7);
  EXPECT_TRUE(ready_when_exiting);
  // The exit request that follows passes.
  EXPECT_FALSE(on_exit_requested(&state).hold);
}

}  // namespace
}  // namespace desktop::app_events

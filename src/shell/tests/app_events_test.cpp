#include <gtest/gtest.h>

#include <atomic>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app_events.hpp"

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

TEST(OrderlyQuit, StopsFirstThenExitsFromTheQuitThreadOnceReady) {
  DesktopState state(url("ormel-app://localhost/"));
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> steps;
  bool ready_when_exiting = false;
  std::optional<int> exit_code;
  std::atomic<bool> windows_waited{false};
  std::atomic<bool> tunnels_waited{false};
  std::atomic<bool> setup_stopped{false};
  bool waited_before_exit = false;
  finish_quit(state,
              QuitSteps{.stop_node = [&] { steps.push_back("stop node"); },
                        .cancel_watchdog = [&] { steps.push_back("cancel watchdog"); },
                        .invalidate_recovery = [&] { steps.push_back("invalidate"); },
                        .close_tunnels = [&] { steps.push_back("close tunnels"); },
                        .request_exit =
                            [&](int code) {
                              std::lock_guard lock(mutex);
                              ready_when_exiting = state.exit_ready().load();
                              waited_before_exit =
                                  windows_waited.load() && tunnels_waited.load() && setup_stopped.load();
                              exit_code = code;
                              done.notify_all();
                            },
                        .shutdown_windows = [&] { steps.push_back("shut windows"); },
                        .wait_tunnels = [&] { tunnels_waited = true; },
                        .wait_windows = [&] { windows_waited = tunnels_waited.load(); },
                        .stop_keep_awake = {},
                        .wait_keep_awake = {},
                        .stop_chrome_setup = [&] { setup_stopped = true; }},
              7);
  EXPECT_EQ(steps, (std::vector<std::string>{"stop node", "cancel watchdog", "invalidate", "close tunnels", "shut windows"}));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(10), [&] { return exit_code.has_value(); }));
  EXPECT_TRUE(waited_before_exit);
  EXPECT_EQ(*exit_code, 7);
  EXPECT_TRUE(ready_when_exiting);
  // The exit request that follows passes.
  EXPECT_FALSE(on_exit_requested(&state).hold);
}

}  // namespace
}  // namespace desktop::app_events

// The window chrome on the local companion page, on WebKitGTK under Xvfb: the page takes the frame off once its
// controls are drawn, a loading document and an open modal bring it back, the window's state and the web view's
// history reach the page, and a document that is not the companion page is refused. The chrome is photographed
// into the build folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <app_framework/app.hpp>

#include "app/tests/gtk/desktop_under_test.hpp"
#include "browser/native_browser_platform.hpp"
#include "shell/window_chrome.hpp"
#include "windows/window_chrome_commands.hpp"

namespace {

using namespace std::chrono_literals;
using desktop_test::DesktopUnderTest;

// The display is shared with the other tests' windows, which may take the focus at any moment: the state is
// compared with the focus left out.
std::string any_focus(std::string state) {
  for (const char* focus : {R"(\"focused\":true)", R"(\"focused\":false)"}) {
    for (auto at = state.find(focus); at != std::string::npos; at = state.find(focus)) {
      state.replace(at, std::string(focus).size(), R"(\"focused\":?)");
    }
  }
  return state;
}

const std::string kPage = "ormel-app://localhost/";

// The main window's companion page with the chrome script, in a main window that has no content web view.
bool companion_page(DesktopUnderTest& t) {
  app_framework::WebViewOptions view;
  view.label = std::string(desktop::main_label);
  view.url = kPage;
  view.storage = app_framework::LocalPageStorage{};
  view.bridge = true;
  view.user_scripts = {window_chrome::initialization_script(std::nullopt, false)};
  if (!t.app().webviews_host().create(desktop::main_label, std::move(view))) return false;
  window_chrome::observe_history(t.app(), desktop::main_label);
  return true;
}

// The main window's content, made again with the chrome script, as the start-up and every replacement make it.
bool chrome_page(DesktopUnderTest& t) {
  window_chrome::register_window_chrome(t.app(), t.surface());
  if (!t.app().webviews_host().close(desktop::main_label)) return false;
  return companion_page(t);
}

bool decorated(DesktopUnderTest& t) {
  auto on = t.app().windows_host().is_decorated(desktop::main_label);
  return on && *on;
}

// Calls a window command from the page and waits for its answer (JSON, or the rejection text as a JSON string).
std::string ask(DesktopUnderTest& t, const std::string& command, const std::string& args) {
  t.eval("window.__answer = undefined; window.__ORMEL_DESKTOP__.invoke('" + command + "', " + args +
         ").then(v => { window.__answer = JSON.stringify(v); }, e => { window.__answer = 'rejected: ' + e; });");
  std::string answer;
  t.spin_until([&] {
    answer = t.eval("window.__answer === undefined ? null : window.__answer");
    return answer != "null";
  });
  return answer;
}

TEST(WindowChrome, TheCompanionPageDrawsItsControlsAndTheFrameFollowsThePage) {
  DesktopUnderTest t("chrome");
  if (!t.started()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(chrome_page(t));
  const std::string drawn =
      "document.documentElement.classList.contains('tarnwick-companion-chrome') && "
      "!document.querySelector('.tarnwick-window-controls').hidden && !!window.__TARNWICK_NATIVE_HISTORY__";
  ASSERT_EQ(t.eval_until(drawn, "true"), "true");
  // "ready": the page's own controls replace the frame.
  EXPECT_TRUE(t.spin_until([&] { return !decorated(t); }));
  EXPECT_EQ(t.eval("JSON.stringify(window.__TARNWICK_NATIVE_HISTORY__)"),
            R"("{\"canGoBack\":false,\"canGoForward\":false}")");
  t.screenshot("window-chrome-companion-page");

  // A loading document gets the frame back at once; the page's next "ready" takes it off again.
  window_chrome::loading(t.app(), desktop::main_label);
  EXPECT_TRUE(t.spin_until([&] { return decorated(t); }));
  t.eval("window.dispatchEvent(new CustomEvent('tarnwick:native-modal-state', {detail: {open: false}}));");
  EXPECT_TRUE(t.spin_until([&] { return !decorated(t); }));
  // An open modal makes the page's buttons inert, so the frame returns until it closes.
  t.eval("window.dispatchEvent(new CustomEvent('tarnwick:native-modal-state', {detail: {open: true}}));");
  EXPECT_TRUE(t.spin_until([&] { return decorated(t); }));
  EXPECT_EQ(t.eval_until("document.querySelector('.tarnwick-window-controls').hidden", "true"), "true");
  t.eval("window.dispatchEvent(new CustomEvent('tarnwick:native-modal-state', {detail: {open: false}}));");
  EXPECT_TRUE(t.spin_until([&] { return !decorated(t); }));

  // The state reply carries the history; the published state event does not.
  EXPECT_EQ(any_focus(ask(t, "window_chrome_request", "{action: 'state'}")),
            any_focus(R"("{\"maximized\":false,\"fullscreen\":false,\"focused\":true,\"history\":{\"canGoBack\":false,)"
                      R"(\"canGoForward\":false}}")"));
  t.eval("window.__published = null; window.addEventListener('tarnwick:window-state',"
         " e => { window.__published = JSON.stringify(e.detail); }, {once: true});");
  window_chrome::publish(t.app(), desktop::main_label);
  EXPECT_EQ(any_focus(t.eval_until("window.__published", R"("{\"maximized\":false,\"fullscreen\":false,\"focused\":true}")")),
            any_focus(R"("{\"maximized\":false,\"fullscreen\":false,\"focused\":true}")"));

  // A new history entry reaches the page, which asks for the state that now can go back.
  t.eval("history.pushState({}, '', '?mode=stopped');");
  EXPECT_EQ(t.eval_until("JSON.stringify(window.__TARNWICK_NATIVE_HISTORY__)",
                         R"("{\"canGoBack\":true,\"canGoForward\":false}")"),
            R"("{\"canGoBack\":true,\"canGoForward\":false}")");

  // "close" answers the state from before the close; the main window only hides.
  EXPECT_EQ(any_focus(ask(t, "window_chrome_request", "{action: 'close'}")),
            any_focus(R"("{\"maximized\":false,\"fullscreen\":false,\"focused\":true}")"));
  EXPECT_TRUE(t.spin_until([&] { return !t.visible(); }));
  EXPECT_TRUE(t.app().window_exists(desktop::main_label));

  // Another local page in the main window is not the companion page: the gate admits the call, the chrome refuses.
  ASSERT_TRUE(t.open(kPage + "pair.html"));
  for (const auto& [command, args] : {std::pair{"window_chrome_request", "{action: 'ready'}"},
                                      std::pair{"window_chrome_drag", "{}"}}) {
    EXPECT_EQ(ask(t, command, args), "\"rejected: Window controls are no longer available for this page.\"")
        << command;
  }
}

// "state" reads the history through the inline browser's navigation read, and answers with its sentences.
TEST(WindowChrome, AStateReadWhoseWebViewClosesMeanwhileAnswersTheBrowsersSentence) {
  DesktopUnderTest t("chrome-gone");
  if (!t.started()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(chrome_page(t));
  ASSERT_TRUE(t.loaded(kPage));

  struct Answer {
    std::mutex mutex;
    std::optional<std::expected<window_chrome::WindowState, std::string>> value;
  };
  std::optional<std::string> refusal;
  // The request is authorized off the main thread and then waits there for the read; the loop is not turned
  // meanwhile, so the view can go first. A request that came only after the view had gone is refused instead, and
  // tried again with a head start twice as long, up to seconds for a busy machine: far below the 30 s the read
  // waits for the main thread.
  for (int attempt = 1; attempt <= 12 && !refusal; ++attempt) {
    auto answer = std::make_shared<Answer>();
    t.app().runtime().spawn([&t, answer]() -> base::Awaitable<void> {
      auto request = window_chrome::window_chrome_request(t.app(), std::string(desktop::main_label),
                                                          window_chrome::WindowAction::State);
      auto state = co_await std::move(request);
      std::lock_guard guard(answer->mutex);
      answer->value = std::move(state);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(25 << (attempt - 1), 5000)));
    ASSERT_TRUE(t.app().webviews_host().close(desktop::main_label));
    ASSERT_TRUE(t.spin_until([&] {
      std::lock_guard guard(answer->mutex);
      return answer->value.has_value();
    }));
    std::lock_guard guard(answer->mutex);
    ASSERT_FALSE(*answer->value);
    if (answer->value->error() != window_chrome::unavailable_text) refusal = answer->value->error();
    ASSERT_TRUE(companion_page(t));
  }
  ASSERT_TRUE(refusal.has_value()) << "the view never outlived the authorization";
  EXPECT_EQ(*refusal, native_browser_platform::closed_text);
}

}  // namespace

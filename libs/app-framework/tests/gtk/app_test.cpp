// The application core against real GTK and WebKitGTK: the local scheme, load failures, main-thread calls, window
// close requests and the process exit code.
#include "harness.hpp"

#include <app_framework/gtk_access.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace appfw_test;
using app_framework::Json;

// Each script path leaves its result in a window global that the test polls: the static import
// sets moduleValue, the fetch sets fetched and the dynamic import sets dynamicValue. All three
// must go through the same local scheme, so a missing value points at the kind of load that broke.
TEST(LocalScheme, ModuleScriptsLoadUnderThePolicyAndInlineScriptsAreBlocked) {
  TestApp t;
  t.assets->files = {
      {"/index.html",
       "<!doctype html><script>window.inlineRan = true;</script><script type=module src=/app.js></script>"},
      {"/app.js",
       "import { value } from './lib.js'; window.moduleValue = value;"
       "fetch('/data.json').then(r => r.json()).then(d => { window.fetched = d; });"
       "import('./lib.js').then(m => { window.dynamicValue = m.value; });"},
      {"/lib.js", "export const value = 'from lib';"},
      {"/data.json", "{\"n\":1}"},
  };
  app_framework::AppConfig config;
  // The program's policy connects only to the IPC host; fetch needs 'self' here.
  config.content_security_policy = "default-src 'self'; script-src 'self'; connect-src 'self'";
  if (!t.start({}, std::move(config))) GTEST_SKIP() << "no display";
  t.open("main", "main", "ormel-app://localhost/");
  ASSERT_TRUE(t.wait_loaded("main"));
  // Results come back as JSON text, so a string keeps its quotes. The expression gives null until
  // the script has stored its value, which is what the polling waits out.
  EXPECT_EQ(t.eval_until("main", "window.moduleValue || null"), "\"from lib\"");
  EXPECT_EQ(t.eval_until("main", "window.dynamicValue || null"), "\"from lib\"");
  EXPECT_EQ(t.eval_until("main", "window.fetched || null"), R"({"n":1})");
  EXPECT_EQ(t.eval("main", "location.origin"), "\"ormel-app://localhost\"");
  EXPECT_EQ(t.eval("main", "window.isSecureContext"), "true");
  // The inline script stands before the module, and module scripts run only after parsing. Since
  // moduleValue has already been seen, the inline script has had its turn and was held back by
  // script-src 'self'.
  EXPECT_EQ(t.eval("main", "window.inlineRan === undefined"), "true");
}

// The remote page tries two ways in, a fetch and an iframe. The local page loads a script that
// posts a message to the top window, so a framed copy that ran would show up as outcome.message.
TEST(LocalScheme, RemotePagesCanNeitherFrameNorFetchLocalPages) {
  TestApp t;
  t.assets->files = {{"/index.html", "<!doctype html><title>secret</title><script src=/s.js></script>"},
                     {"/s.js", "window.top.postMessage('local page ran', '*');"}};
  LoopbackServer remote;
  remote.add("/evil.html", "text/html", R"(<!doctype html><script>
    window.outcome = {};
    window.addEventListener('message', function (e) { window.outcome.message = e.data; });
    fetch('ormel-app://localhost/index.html').then(function (r) { return r.text(); })
      .then(function (t) { window.outcome.fetch = t; }, function () { window.outcome.fetch = 'failed'; });
    var f = document.createElement('iframe');
    f.src = 'ormel-app://localhost/index.html';
    document.documentElement.appendChild(f);
  </script>)");
  if (!t.start({})) GTEST_SKIP() << "no display";
  // The remote page shares the local pages' context on purpose: the scheme itself must keep it out.
  t.open("main", "evil", remote.url("/evil.html"), false, app_framework::LocalPageStorage{});
  ASSERT_TRUE(t.wait_loaded("evil"));
  // Both handlers of the fetch store something: the page text on success, 'failed' on rejection.
  // Comparing with 'failed' therefore tells a refusal from a leaked page, and from a fetch that is
  // still pending.
  EXPECT_EQ(t.eval_until("evil", "window.outcome.fetch || null"), "\"failed\"");
  // Give a framed page time to run, then check that it never did.
  t.app->iterate_until([] { return false; }, std::chrono::milliseconds(1500));
  EXPECT_EQ(t.eval("evil", "window.outcome.message === undefined"), "true");
  // The counter covers the fetch and the frame together. Zero means the scheme turned both away
  // before it asked the asset source for anything.
  EXPECT_EQ(t.assets->requests.load(), 0);
}

TEST(WebViews, LoadFailureCarriesItsCode) {
  TestApp t;
  if (!t.start({})) GTEST_SKIP() << "no display";
  std::optional<app_framework::LoadFailed> failed;
  t.open("main", "main", "about:blank", false, app_framework::EphemeralStorage{});
  ASSERT_TRUE(t.wait_loaded("main"));
  // Registered after about:blank has finished, so the next navigation is the one observed. Other
  // load events pass through here too, and only the LoadFailed alternative is kept.
  ASSERT_TRUE(t.app->webviews_host().observe_loads("main", [&](const std::string&, const app_framework::LoadEvent& e) {
    if (auto* f = std::get_if<app_framework::LoadFailed>(&e)) failed = *f;
  }));
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  // Success here means only that the navigation was accepted. The refused connection is reported
  // later through the observer, so the loop has to turn before failed is set.
  ASSERT_TRUE(t.app->navigate("main", url));
  ASSERT_TRUE(t.spin_until([&] { return failed.has_value(); }));
  EXPECT_EQ(failed->uri, url);
  // WebKitGTK 2.50 reports a refused connection with GIO's own error, not a WebKitNetworkError.
  EXPECT_EQ(failed->domain, g_quark_to_string(G_IO_ERROR));
  // A GLib error code has meaning only within its domain, so the two are checked as a pair.
  EXPECT_EQ(failed->code, G_IO_ERROR_CONNECTION_REFUSED);
  EXPECT_FALSE(failed->message.empty());
}

// A related view shares the context of the view it relates to, whatever storage it names; an unknown related
// view is refused and creates nothing.
TEST(WebViews, ARelatedViewSharesTheContextOfItsRelative) {
  TestApp t;
  if (!t.start({})) GTEST_SKIP() << "no display";
  t.open("main", "first", "about:blank", false, app_framework::EphemeralStorage{});
  ASSERT_TRUE(t.wait_loaded("first"));
  app_framework::WebViewOptions related;
  related.label = "second";
  // Deliberately at odds with the ephemeral storage of "first". If the named storage won over the
  // relation, the two contexts compared at the end would differ.
  related.storage = app_framework::LocalPageStorage{};
  related.related_view = "first";
  ASSERT_TRUE(t.app->create_webview("main", related));
  app_framework::WebViewOptions orphan;
  orphan.label = "third";
  orphan.related_view = "missing";
  auto refused = t.app->create_webview("main", orphan);
  ASSERT_FALSE(refused);
  // The error names the missing relative, not the label "third" that was being created.
  EXPECT_EQ(refused.error().message, app_framework::webview_not_found("missing").message);
  EXPECT_FALSE(t.app->webviews().exists("third"));
  WebKitWebView* first = app_framework::native_webview(*t.app, "first");
  WebKitWebView* second = app_framework::native_webview(*t.app, "second");
  ASSERT_NE(second, nullptr);
  // The pointers are compared because sharing means the very same WebKitWebContext object, not two
  // contexts set up alike.
  EXPECT_EQ(webkit_web_view_get_context(second), webkit_web_view_get_context(first));
}

// A worker thread makes calls that block until the main thread has served them, while the main
// thread turns the loop. The answers go into locals that are read after the join.
TEST(MainThread, RunOnMainFromAnotherThreadAndWebViewJobs) {
  TestApp t;
  if (!t.start({})) GTEST_SKIP() << "no display";
  t.open("main", "main", "about:blank", false, app_framework::EphemeralStorage{});
  ASSERT_TRUE(t.wait_loaded("main"));
  auto* app = t.app.get();
  std::atomic<bool> done{false};
  // The starting values differ from the expected results, so a call that never ran cannot pass.
  // LoopGone also differs from the Dropped error expected for the missing view.
  app_framework::MainResult<bool> on_main_answer = std::unexpected(app_framework::MainError::LoopGone);
  app_framework::MainResult<std::string> view_answer = std::unexpected(app_framework::MainError::LoopGone);
  app_framework::MainResult<std::string> missing_answer = std::unexpected(app_framework::MainError::LoopGone);
  app_framework::WindowResult<bool> visible = false;
  std::thread worker([&] {
    on_main_answer = app->on_main_blocking([app] { return app->is_main_thread(); });
    view_answer = app->with_webview_blocking("main", [](app_framework::WebViewRef& view) {
      // The "!" is added only if the native pointer is not a WebKitWebView. The expected
      // "main/main" thus checks the window, the label and the native handle in one string.
      return view.window + "/" + view.label + (WEBKIT_IS_WEB_VIEW(view.native.view) ? "" : "!");
    });
    // No view is called "gone", so the job is discarded without running and the blocked caller
    // gets Dropped instead of waiting forever.
    missing_answer = app->with_webview_blocking("gone", [](app_framework::WebViewRef& view) { return view.label; });
    visible = app->is_visible("main");
    done = true;
  });
  // The loop must turn before the join. Joining first would block the main thread while the worker
  // waits for that same thread to run its jobs.
  EXPECT_TRUE(t.spin_until([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(on_main_answer, app_framework::MainResult<bool>(true));
  EXPECT_EQ(view_answer, app_framework::MainResult<std::string>("main/main"));
  ASSERT_FALSE(missing_answer);
  EXPECT_EQ(missing_answer.error(), app_framework::MainError::Dropped);
  EXPECT_EQ(visible, app_framework::WindowResult<bool>(true));
}

// One window is closed twice, and the handler vetoes the first request. With prevent at 1, the
// first request tests 1 > 0 and is stopped, leaving 0; the second tests 0 > 0 and goes through.
TEST(Windows, CloseRequestsCanBePrevented) {
  TestApp t;
  std::vector<std::string> events;
  int prevent = 1;
  app_framework::App::Builder builder;
  builder.window_events([&](app_framework::App&, app_framework::WindowEvent& e) {
    if (std::holds_alternative<app_framework::CloseRequested>(e.kind())) {
      events.push_back("close-requested " + e.label());
      if (prevent-- > 0) e.prevent_close();
    } else if (std::holds_alternative<app_framework::Destroyed>(e.kind())) {
      events.push_back("destroyed " + e.label());
    }
  });
  if (!t.start(std::move(builder))) GTEST_SKIP() << "no display";
  t.open("w", "w", "about:blank", false, app_framework::EphemeralStorage{});
  ASSERT_TRUE(t.app->close("w"));
  // The earlier close call returned success although the handler vetoed it, so its result says
  // that the request was delivered, not that the window is gone.
  EXPECT_TRUE(t.app->window_exists("w"));
  ASSERT_TRUE(t.app->close("w"));
  EXPECT_FALSE(t.app->window_exists("w"));
  EXPECT_FALSE(t.app->webviews().exists("w"));
  // Two requests but one destruction, in this order: the vetoed attempt must not produce a
  // Destroyed event.
  EXPECT_EQ(events, (std::vector<std::string>{"close-requested w", "close-requested w", "destroyed w"}));
  auto missing = t.app->close("w");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "window not found: w");
}

// Runs an application in a child process and returns its exit status.
int child_status(const std::function<void(app_framework::App&)>& setup, const std::function<void(pid_t)>& parent = {}) {
  // The pipe tells the parent that setup has run. The child writes one byte after setup, and the
  // parent waits for it before calling its hook.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    app_framework::App::Builder builder;
    int fd = ready[1];
    builder.setup([&setup, fd](app_framework::App& app) -> std::expected<void, std::string> {
      setup(app);
      (void)!write(fd, "r", 1);
      return {};
    });
    // Holds back exit code 3 only; any other code ends the application as requested.
    builder.run_events([](app_framework::App&, app_framework::RunEvent& e) {
      if (auto* exit = std::get_if<app_framework::ExitRequested>(&e); exit && exit->code() == 3) exit->prevent();
    });
    app_framework::AppConfig config;
    config.runtime_threads = 1;
    auto app = builder.build(std::move(config));
    // _exit leaves at once, without running the exit handlers and stdio buffers copied from the
    // test process. The value 90 marks a failed build and 91 a run that returned, so neither is
    // mistaken for a code under test.
    if (!app) _exit(90);
    (void)(*app)->run();
    _exit(91);  // run ends the process itself
  }
  // The parent drops its copy of the write end so that the read sees end of file if the child dies
  // before writing. With the copy open, that read would never return.
  close(ready[1]);
  char c = 0;
  (void)!read(ready[0], &c, 1);
  close(ready[0]);
  if (parent) parent(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is mapped as shells do it: SIGTERM, number 15, gives 143. A killed child
  // thus differs from one that exited normally with a small code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Exit, TheParentSeesTheExitCodeAndAPreventedRequestHoldsBack) {
  // Checked in the parent because the child cannot skip the test: without a display its build
  // could only come back as a wrong exit status.
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  // The request with code 3 is prevented; the later one with 7 passes, from another thread.
  EXPECT_EQ(child_status([](app_framework::App& app) {
              app.exit(3);
              std::thread([&app] { app.exit(7); }).detach();
            }),
            7);
}

// An unhandled SIGTERM would be reported as 128 + 15 = 143, so 0 shows that the signal became an
// ordinary exit. The hook sends it only after the child has reported that setup ran.
TEST(Exit, SigtermEndsTheLoopWithCodeZero) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  EXPECT_EQ(child_status([](app_framework::App&) {}, [](pid_t pid) { kill(pid, SIGTERM); }), 0);
}

}  // namespace

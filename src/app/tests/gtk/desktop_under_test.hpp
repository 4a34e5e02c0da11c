// One desktop program inside the test process, on real GTK and WebKitGTK: its own application id and node state
// folder, page evaluation, navigation of the main window and screenshots written to the build folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <app_framework/app.hpp>

#include "app/desktop_app.hpp"
#include "shell/shell_ports.hpp"
#include "shell/tests/test_support.hpp"

namespace desktop_test {

inline std::string unique_app_id(const char* what) {
  return "example.ormel.desktoptest." + std::string(what) + std::to_string(::getpid());
}

class DesktopUnderTest {
 public:
  explicit DesktopUnderTest(const char* name, std::vector<std::string> arguments = {"ormel-desktop"})
      : app_id_(unique_app_id(name)) {
    env_.set("ORMEL_TEST_APP_ID", app_id_);
    desktop::StartOptions options;
    options.app_id = app_id_;
    options.arguments = std::move(arguments);
    options.exit_process = false;
    auto built = desktop::build_desktop(std::move(options));
    if (built) desktop_ = std::move(*built);
  }
  bool started() {
    if (!desktop_) return false;
    auto started = app().start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return started.has_value();
  }
  app_framework::App& app() { return *desktop_->app; }
  desktop::commands::CommandSurface& surface() { return *desktop_->surface; }
  const std::string& app_id() const { return app_id_; }
  const NodeStateDir& node_state() const { return node_; }

  // The default limit only ends a wait that failed; a slow, busy machine can take tens of seconds to start the
  // program's web processes or to answer its first connect.
  bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return app().iterate_until(done, limit);
  }
  void spin_for(std::chrono::milliseconds span) {
    app().iterate_until([] { return false; }, span);
  }
  std::string eval(const std::string& script) {
    auto answer = try_eval(script, std::chrono::seconds(30));
    EXPECT_TRUE(answer) << script;
    return answer.value_or("<no answer>");
  }
  // Re-evaluates until the answer is `expected`; returns the last answer. An evaluation that gets no answer is asked
  // again: one sent while the page changes process (a new document of another origin) can be lost.
  std::string eval_until(const std::string& script, const std::string& expected) {
    std::string last;
    spin_until([&] {
      last = try_eval(script, std::chrono::seconds(5)).value_or("<no answer>");
      if (last == expected) return true;
      spin_for(std::chrono::milliseconds(50));
      return false;
    });
    return last;
  }
  // The answer of one evaluation in the main web view, if it comes within `limit`.
  std::optional<std::string> try_eval(const std::string& script, std::chrono::milliseconds limit) {
    // Shared with the callback, which may still come after this has given up.
    auto result = std::make_shared<std::optional<std::string>>();
    app().webviews_host().evaluate_with_result(desktop::main_label, script,
                                               [result](app_framework::WebViewResult<std::string> r) {
                                                 *result = r ? *r : "<error: " + r.error().message + ">";
                                               });
    spin_until([&] { return result->has_value(); }, limit);
    return *result;
  }
  bool visible() {
    auto shown = app().is_visible(desktop::main_label);
    return shown && *shown;
  }
  // Points the main window at `url` and waits until that document has loaded and its bridge is there.
  bool open(const std::string& url) {
    auto navigated = app().navigate(desktop::main_label, url);
    EXPECT_TRUE(navigated) << url;
    if (!navigated) return false;
    return loaded(url, true);
  }
  // Waits until the main window's document is `url` itself, loaded (with its bridge when `bridge`). The window's
  // address reads `url` as soon as its load is asked for, while the document before it is still in place.
  bool loaded(const std::string& url, bool bridge = false) {
    const std::string ready =
        eval_until("location.href === " + quoted(url) + " && document.readyState === 'complete'" +
                       (bridge ? " && typeof window.__ORMEL_DESKTOP__ === 'object'" : ""),
                   "true");
    return ready == "true";
  }
  // A PNG of a web view's page (the main window's by default), written as `name`.png to the build folder's
  // screenshot folder.
  void screenshot(const std::string& name, const std::string& webview = std::string(desktop::main_label)) {
    std::optional<app_framework::WebViewResult<std::vector<std::uint8_t>>> png;
    app().webviews_host().snapshot(webview,
                                   [&](app_framework::WebViewResult<std::vector<std::uint8_t>> r) { png = std::move(r); });
    ASSERT_TRUE(spin_until([&] { return png.has_value(); })) << name;
    ASSERT_TRUE(*png) << name << ": " << png->error().message;
    std::filesystem::path folder = ORMEL_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / (name + ".png"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>((*png)->data()), static_cast<std::streamsize>((*png)->size()));
    EXPECT_TRUE(out.good()) << name;
  }

  // A JavaScript string literal of `text` (enough for the URLs and codes the tests use).
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }

 private:
  std::string app_id_;
  NodeStateDir node_;
  ScopedEnv env_;
  std::unique_ptr<desktop::Desktop> desktop_;
};

// The local watchdog looks every few hundred milliseconds instead of every 15 and 3 seconds.
inline void quicken_watchdog(app_framework::App& app) {
  auto& ports = app.state<desktop::PortsRef>();
  auto quick = std::make_shared<desktop::ShellPorts>(*ports);
  quick->healthy_interval = std::chrono::milliseconds(300);
  quick->recovery_interval = std::chrono::milliseconds(100);
  ports = quick;
}

}  // namespace desktop_test

/*
 * Drives a real application from a test and serves its pages from a table in memory. `open` and
 * `navigate` set how many finished loads a view should reach, an observer counts them, and
 * `wait_loaded` runs the loop until the count gets there. `eval` turns the callback-style script
 * call into a blocking one in the same way. `start` has to succeed first, because the other
 * methods use `app` unchecked.
 */
#include "harness.hpp"

#include <base/encoding.hpp>
#include <gtest/gtest.h>

namespace appfw_test {

std::optional<std::vector<std::uint8_t>> MemoryAssets::get(std::string_view key) const {
  // Misses are counted too, as the counter goes up before the lookup.
  ++requests;
  auto it = files.find(key);
  if (it == files.end()) return std::nullopt;
  return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
}

std::vector<std::string> MemoryAssets::csp_hashes(std::string_view) const {
  std::vector<std::string> out;
  // The key is ignored: the hash of every .js file in the table is returned, whichever page asks.
  for (const auto& [key, body] : files) {
    if (key.ends_with(".js")) out.push_back("'sha256-" + base::base64_standard_padded(base::sha256(body)) + "'");
  }
  return out;
}

bool TestApp::start(app_framework::App::Builder builder, app_framework::AppConfig config) {
  // A missing display gives false with no test failure, unlike a failed build or start, which
  // records one.
  if (std::getenv("DISPLAY") == nullptr) return false;
  config.exit_process = false;
  config.assets = assets;
  if (config.content_security_policy.empty()) config.content_security_policy = std::string(test_policy);
  config.runtime_threads = 2;
  auto built = builder.build(std::move(config));
  if (!built) {
    ADD_FAILURE() << built.error();
    return false;
  }
  app = std::move(*built);
  auto started = app->start();
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return started.has_value();
}

void TestApp::open(const std::string& window, const std::string& view, const std::string& url, bool bridge,
                   app_framework::Storage storage) {
  if (!app->window_exists(window)) {
    app_framework::WindowOptions options;
    options.label = window;
    options.title = window;
    ASSERT_TRUE(app->create_window(options));
  }
  app_framework::WebViewOptions options;
  options.label = view;
  options.url = url;
  options.bridge = bridge;
  options.storage = std::move(storage);
  auto created = app->create_webview(window, std::move(options));
  ASSERT_TRUE(created) << created.error().message;
  // The target is one more than the loads seen so far: after 2 finished loads it becomes 3.
  expected_[view] = finished_[view] + 1;
  ASSERT_TRUE(app->webviews_host().observe_loads(view, [this](const std::string& label, const app_framework::LoadEvent& e) {
    if (std::holds_alternative<app_framework::LoadFinished>(e)) ++finished_[label];
  }));
}

void TestApp::navigate(const std::string& view, const std::string& url) {
  // Set before navigating, so a load that finishes during the call still counts. The view's
  // previous load should have finished by now, or its end would meet this target.
  expected_[view] = finished_[view] + 1;
  ASSERT_TRUE(app->navigate(view, url));
}

bool TestApp::wait_loaded(const std::string& view) {
  return spin_until([&] { return finished_[view] >= expected_[view]; });
}

std::string TestApp::eval(const std::string& view, const std::string& script) {
  std::optional<std::string> result;
  app->webviews_host().evaluate_with_result(view, script, [&](app_framework::WebViewResult<std::string> r) {
    result = r ? *r : std::string("<error: " + r.error().message + ">");
  });
  EXPECT_TRUE(spin_until([&] { return result.has_value(); })) << script;
  return result.value_or("<no answer>");
}

std::string TestApp::eval_until(const std::string& view, const std::string& script) {
  std::string last;
  spin_until([&] {
    last = eval(view, script);
    if (!last.empty() && last != "null") return true;
    // The condition never holds, so this just runs the loop for 50 ms, giving the page time to
    // progress before the next try.
    app->iterate_until([] { return false; }, 50ms);
    return false;
  });
  // After a timeout this is the last answer received, which may still be empty or "null".
  return last;
}

}  // namespace appfw_test

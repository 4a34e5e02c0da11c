// Shared pieces of the GTK tests: an application over an in-memory page table, page evaluation that spins the
// loop while it waits, and a loopback HTTP server (one per origin).
#pragma once

#include <app_framework/app.hpp>
#include <test_support/loopback_server.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace appfw_test {

using namespace std::chrono_literals;
// Only a wait that fails runs this long; a slow, busy machine can take tens of seconds to start a web process.
constexpr auto page_wait = std::chrono::milliseconds(60000);

class MemoryAssets : public app_framework::AssetSource {
 public:
  std::map<std::string, std::string, std::less<>> files;
  mutable std::atomic<int> requests{0};
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  std::vector<std::string> csp_hashes(std::string_view key) const override;
};

using test_support::LoopbackServer;
using test_support::closed_port;

inline constexpr std::string_view test_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src ipc: http://ipc.localhost";

struct TestApp {
  std::shared_ptr<MemoryAssets> assets = std::make_shared<MemoryAssets>();
  std::unique_ptr<app_framework::App> app;

  // Builds and starts the application; false (with a skip) without a display.
  bool start(app_framework::App::Builder builder, app_framework::AppConfig config = {});
  // A window with a bridge-enabled page view.
  void open(const std::string& window, const std::string& view, const std::string& url, bool bridge = true,
            app_framework::Storage storage = app_framework::LocalPageStorage{});
  // Navigates the view; `wait_loaded` then waits for that load.
  void navigate(const std::string& view, const std::string& url);
  // Waits until the load started by the last `open` or `navigate` of the view has finished.
  bool wait_loaded(const std::string& view);
  // Evaluates and returns the JSON text of the result, spinning the loop meanwhile.
  std::string eval(const std::string& view, const std::string& script);
  // Re-evaluates until the result is neither empty nor "null".
  std::string eval_until(const std::string& view, const std::string& script);
  bool spin_until(const std::function<bool()>& done) { return app->iterate_until(done, page_wait); }

 private:
  std::map<std::string, int> finished_;
  std::map<std::string, int> expected_;
};

}  // namespace appfw_test

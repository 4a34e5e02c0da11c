// A host for the operator connection in tests: the test's asynchronous runtime, a temporary configuration folder, and
// a record of every event sent to a window, which a test can wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <app_framework/runtime.hpp>

#include "connection/gateway_client.hpp"

namespace gateway_ws::testing {

struct Emitted {
  std::string window;
  std::string event;
  nlohmann::ordered_json payload;
};

class RecordingHost final : public ConnectionHost {
 public:
  // The runtime belongs to the test, not to the host: the host may be released on one of its threads.
  RecordingHost(std::filesystem::path config_dir, base::Executor executor)
      : config_dir_(std::move(config_dir)), executor_(std::move(executor)) {}

  bool window_exists(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           const nlohmann::ordered_json& payload) override {
    EmitHook hook;
    {
      std::lock_guard lock(mutex_);
      if (!windows_.contains(std::string(window))) return std::unexpected(std::string("no such window"));
      hook = before_emit_;
    }
    if (hook) hook(event);
    std::lock_guard lock(mutex_);
    emitted_.push_back({std::string(window), std::string(event), payload});
    changed_.notify_all();
    return {};
  }
  std::expected<std::filesystem::path, std::string> config_dir() const override { return config_dir_; }
  bool post_main(std::move_only_function<void()> job) override {
    job();
    std::lock_guard lock(mutex_);
    ++posts_;
    changed_.notify_all();
    return true;
  }
  base::Executor executor() const override { return executor_; }
  void state_recorded(GatewayGeneration) override {}

  // Called on the emitting thread, outside the host's lock, before an event is recorded: a test holds an emit
  // there to widen a window between two steps of the code under test.
  using EmitHook = std::function<void(std::string_view event)>;
  void before_emit(EmitHook hook) {
    std::lock_guard lock(mutex_);
    before_emit_ = std::move(hook);
  }
  void open_window(std::string label) {
    std::lock_guard lock(mutex_);
    windows_.insert(std::move(label));
  }
  void close_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  std::vector<Emitted> emitted(std::string_view event = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Emitted> out;
    for (const auto& e : emitted_) {
      if (event.empty() || e.event == event) out.push_back(e);
    }
    return out;
  }
  std::size_t posts() const {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  // Waits (with a generous limit, never as a timing check) until `done` holds over the events sent so far.
  bool wait_until(const std::function<bool(const std::vector<Emitted>&)>& done,
                  std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(emitted_); });
  }
  bool wait_for_state(std::string_view state, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    return wait_until(
        [&](const std::vector<Emitted>& all) {
          for (const auto& e : all) {
            if (e.event == kGatewayStateEvent && e.payload.value("state", "") == state) return true;
          }
          return false;
        },
        limit);
  }
 private:
  std::filesystem::path config_dir_;
  base::Executor executor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<std::string> windows_;
  std::vector<Emitted> emitted_;
  std::size_t posts_ = 0;
  EmitHook before_emit_;
};

}  // namespace gateway_ws::testing

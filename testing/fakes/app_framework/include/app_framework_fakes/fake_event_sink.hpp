// Records what controller code emits to pages.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <app_framework/events.hpp>

namespace app_framework_fakes {

// Keeps every successful emit in order, whether broadcast or sent to one window, so a test can
// compare the list afterwards. Both emit methods go through `record`, which holds the mutex, so
// emits and reads may come from different threads.
class FakeEventSink : public app_framework::EventSink {
 public:
  struct Emitted {
    std::optional<std::string> window;  // none for a broadcast
    std::string event;
    nlohmann::ordered_json payload;
  };

  std::expected<void, app_framework::EmitError> emit(std::string_view event,
                                                     const nlohmann::ordered_json& payload) override {
    return record({std::nullopt, std::string(event), payload});
  }
  std::expected<void, app_framework::EmitError> emit_to(std::string_view window, std::string_view event,
                                                        const nlohmann::ordered_json& payload) override {
    return record({std::string(window), std::string(event), payload});
  }
  // Returns a copy taken under the lock, so later emits don't change what the caller is looking
  // at.
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // Makes later emits fail with this text (as an ended loop would).
  void fail_with(std::string message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }

 private:
  std::expected<void, app_framework::EmitError> record(Emitted e) {
    std::lock_guard lock(mutex_);
    // A failed emit isn't recorded. Once set, the failure stays for all later emits, while those
    // recorded earlier remain readable.
    if (failure_) return std::unexpected(app_framework::EmitError{*failure_});
    emitted_.push_back(std::move(e));
    return {};
  }
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::optional<std::string> failure_;
};

}  // namespace app_framework_fakes

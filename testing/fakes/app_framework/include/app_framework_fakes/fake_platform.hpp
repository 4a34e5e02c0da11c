// Launch at login, deep links and the global shortcut in memory.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <app_framework/autostart.hpp>
#include <app_framework/deep_links.hpp>
#include <app_framework/shortcut.hpp>

namespace app_framework_fakes {

class FakeAutostart : public app_framework::Autostart {
 public:
  app_framework::PlatformResult<bool> is_enabled() const override {
    std::lock_guard lock(mutex_);
    if (read_failure) return std::unexpected(app_framework::PlatformError{*read_failure});
    return enabled;
  }
  app_framework::PlatformResult<void> enable() override { return set(true); }
  app_framework::PlatformResult<void> disable() override { return set(false); }

  mutable std::mutex mutex_;
  bool enabled = false;
  std::optional<std::string> read_failure;   // is_enabled fails with this text
  std::optional<std::string> write_failure;  // enable/disable fail with this text

 private:
  app_framework::PlatformResult<void> set(bool on) {
    std::lock_guard lock(mutex_);
    if (write_failure) return std::unexpected(app_framework::PlatformError{*write_failure});
    enabled = on;
    return {};
  }
};

class FakeDeepLinks : public app_framework::DeepLinks {
 public:
  void on_open_url(app_framework::OpenUrlListener listener) override {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
  }
  app_framework::PlatformResult<std::vector<std::string>> get_current() const override { return current; }
  app_framework::PlatformResult<void> register_all() override {
    ++registrations;
    if (register_failure) return std::unexpected(app_framework::PlatformError{*register_failure});
    return {};
  }
  // Delivers an open-URL event to the listeners, on the calling thread.
  void open(const std::vector<std::string>& urls) {
    std::vector<app_framework::OpenUrlListener> listeners;
    {
      std::lock_guard lock(mutex_);
      listeners = listeners_;
    }
    for (auto& listener : listeners) listener(app_framework::open_url_payload(urls));
  }

  std::vector<std::string> current;
  std::optional<std::string> register_failure;
  int registrations = 0;

 private:
  std::mutex mutex_;
  std::vector<app_framework::OpenUrlListener> listeners_;
};

class FakeShortcut : public app_framework::Shortcut {
 public:
  app_framework::PlatformResult<void> register_hotkey(const app_framework::Hotkey& hotkey) override {
    std::lock_guard lock(mutex_);
    calls.push_back("register");
    if (taken(hotkey)) return std::unexpected(app_framework::PlatformError{"the shortcut is held by another program"});
    if (!holds(hotkey)) registered.push_back(hotkey);
    return {};
  }
  app_framework::PlatformResult<void> unregister_hotkey(const app_framework::Hotkey& hotkey) override {
    std::lock_guard lock(mutex_);
    calls.push_back("unregister");
    std::erase(registered, hotkey);
    return {};
  }
  bool is_registered(const app_framework::Hotkey& hotkey) const override {
    std::lock_guard lock(mutex_);
    return holds(hotkey);
  }

  mutable std::mutex mutex_;
  std::vector<app_framework::Hotkey> registered;
  std::vector<app_framework::Hotkey> held_elsewhere;  // register fails for these
  std::vector<std::string> calls;

 private:
  bool holds(const app_framework::Hotkey& h) const { return std::find(registered.begin(), registered.end(), h) != registered.end(); }
  bool taken(const app_framework::Hotkey& h) const {
    return std::find(held_elsewhere.begin(), held_elsewhere.end(), h) != held_elsewhere.end();
  }
};

}  // namespace app_framework_fakes

// Launch at login, deep links, the global shortcut, notifications, the opener and dialogs in memory.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <app_framework/autostart.hpp>
#include <app_framework/deep_links.hpp>
#include <app_framework/dialogs.hpp>
#include <app_framework/notifications.hpp>
#include <app_framework/opener.hpp>
#include <app_framework/shortcut.hpp>

namespace app_framework_fakes {

// Answers the platform interfaces from plain members that a test fills in and reads back, so no
// desktop is touched. Calls from the code under test change a flag or are recorded, and a filled
// optional failure text turns the matching call into an error. Listeners and dialog callbacks are
// stored until the test calls open or answer, which run them on the calling thread after the lock
// is released.
class FakeAutostart : public app_framework::Autostart {
 public:
  app_framework::PlatformResult<bool> is_enabled() const override {
    std::lock_guard lock(mutex_);
    if (read_failure) return std::unexpected(app_framework::PlatformError{*read_failure});
    return enabled;
  }
  app_framework::PlatformResult<void> enable() override { return set(true); }
  app_framework::PlatformResult<void> disable() override { return set(false); }

  // Public because the methods lock it but direct access to the fields below does not: a test that
  // touches them while another thread may call in has to hold it itself.
  mutable std::mutex mutex_;
  bool enabled = false;
  std::optional<std::string> read_failure;   // is_enabled fails with this text
  std::optional<std::string> write_failure;  // enable/disable fail with this text

 private:
  app_framework::PlatformResult<void> set(bool on) {
    std::lock_guard lock(mutex_);
    // A failed write returns before the assignment, so enabled keeps its earlier value.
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
    // Counted before the failure check, so failed attempts show up in the total too.
    ++registrations;
    if (register_failure) return std::unexpected(app_framework::PlatformError{*register_failure});
    return {};
  }
  // Delivers an open-URL event to the listeners, on the calling thread.
  void open(const std::vector<std::string>& urls) {
    std::vector<app_framework::OpenUrlListener> listeners;
    {
      std::lock_guard lock(mutex_);
      // Listeners run from this copy, outside the lock, because on_open_url takes the same
      // non-recursive mutex: a listener may add another one without deadlock, and the new one
      // first hears the next open.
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
    // Logged ahead of the checks, so calls also holds refused attempts, while registered holds
    // only hotkeys that were accepted.
    calls.push_back("register");
    if (taken(hotkey)) return std::unexpected(app_framework::PlatformError{"the shortcut is held by another program"});
    // Registering a hotkey twice succeeds and keeps one entry: two calls leave calls with 2 items
    // and registered with 1, so a single unregister releases it.
    if (!holds(hotkey)) registered.push_back(hotkey);
    return {};
  }
  app_framework::PlatformResult<void> unregister_hotkey(const app_framework::Hotkey& hotkey) override {
    std::lock_guard lock(mutex_);
    calls.push_back("unregister");
    // Erasing a hotkey that was not registered removes nothing and still counts as success.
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
  // This and taken do not lock; the public methods call them with mutex_ already held, and locking
  // again here would deadlock.
  bool holds(const app_framework::Hotkey& h) const { return std::find(registered.begin(), registered.end(), h) != registered.end(); }
  bool taken(const app_framework::Hotkey& h) const {
    return std::find(held_elsewhere.begin(), held_elsewhere.end(), h) != held_elsewhere.end();
  }
};

class FakeNotifier : public app_framework::Notifier {
 public:
  app_framework::PlatformResult<std::uint32_t> show(const app_framework::Notification& n) override {
    std::lock_guard lock(mutex_);
    if (failure) return std::unexpected(app_framework::PlatformError{*failure});
    shown.push_back(n);
    // The id is the list size after the append: 1 for the first notification, 2 for the second. A
    // failed show adds nothing and so uses up no id.
    return static_cast<std::uint32_t>(shown.size());
  }
  std::vector<app_framework::Notification> all() const {
    std::lock_guard lock(mutex_);
    return shown;
  }
  mutable std::mutex mutex_;
  std::vector<app_framework::Notification> shown;
  std::optional<std::string> failure;
};

class FakeOpener : public app_framework::Opener {
 public:
  app_framework::PlatformResult<void> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    if (failure) return std::unexpected(app_framework::PlatformError{*failure});
    opened.emplace_back(url);
    return {};
  }
  app_framework::PlatformResult<void> open_path(const std::filesystem::path& path) override {
    return open_url("file://" + path.string());
  }
  std::mutex mutex_;
  std::vector<std::string> opened;
  std::optional<std::string> failure;
};

// Dialogs wait in a list until the test answers them.
class FakeDialogs : public app_framework::Dialogs {
 public:
  void show_message(app_framework::MessageDialog dialog, app_framework::DialogCallback done) override {
    std::lock_guard lock(mutex_);
    pending_.push_back({std::move(dialog), std::move(done)});
  }
  std::vector<app_framework::MessageDialog> shown() const {
    std::lock_guard lock(mutex_);
    std::vector<app_framework::MessageDialog> out;
    // Answered dialogs have left pending_, so the result holds just the open ones, oldest first.
    for (const auto& p : pending_) out.push_back(p.dialog);
    return out;
  }
  // Answers the oldest open dialog; false when none is open.
  bool answer(app_framework::DialogAnswer answer) {
    app_framework::DialogCallback done;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return false;
      // The callback is moved out and the entry erased before the lock is released, so the
      // callback can open a follow-up dialog through show_message; that one joins the end of the
      // list.
      done = std::move(pending_.front().done);
      pending_.erase(pending_.begin());
    }
    // A dialog shown with an empty callback is still removed and counts as answered.
    if (done) done(answer);
    return true;
  }

 private:
  struct Pending {
    app_framework::MessageDialog dialog;
    app_framework::DialogCallback done;
  };
  mutable std::mutex mutex_;
  std::vector<Pending> pending_;
};

}  // namespace app_framework_fakes

// Menus and the tray in memory: tests read what the controller built and choose items as a user would.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <app_framework/menus.hpp>
#include <app_framework/tray.hpp>

namespace app_framework_fakes {

// A menu tree whose root and submenus share one lock, one handler and one index of ids. Appending
// registers an id in the index, and lookups, edits and choices go through it, so any menu of the
// tree can reach an item in any other. Clearing a menu takes its ids, and those of its submenus,
// out of the index so they can be used again.
class FakeMenu : public app_framework::Menu, public std::enable_shared_from_this<FakeMenu> {
 public:
  struct Entry {
    enum class Kind { Item, Check, Separator, Submenu } kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    // Set only for a submenu entry; this reference keeps the child alive while the parent lists
    // it.
    std::shared_ptr<FakeMenu> submenu;
  };
  using R = app_framework::PlatformResult<void>;

  explicit FakeMenu(app_framework::MenuHandler handler = {})
      : shared_(std::make_shared<Shared>()) {
    shared_->handler = std::move(handler);
  }

  R append(const app_framework::MenuItem& item) override {
    return add({Entry::Kind::Item, item.id, item.text, item.enabled, false, item.accelerator, nullptr});
  }
  R append_check(const app_framework::CheckMenuItem& item) override {
    return add({Entry::Kind::Check, item.id, item.text, item.enabled, item.checked, std::nullopt, nullptr});
  }
  R append_separator() override { return add({Entry::Kind::Separator, "", "", true, false, std::nullopt, nullptr}); }
  app_framework::PlatformResult<std::shared_ptr<app_framework::Menu>> append_submenu(
      const app_framework::Submenu& sub) override {
    // The child takes over the parent's shared block, so its items report to the same handler.
    // Plain `new` is used because that constructor is private, out of reach for make_shared.
    auto child = std::shared_ptr<FakeMenu>(new FakeMenu(shared_));
    if (auto added = add({Entry::Kind::Submenu, sub.id, sub.text, sub.enabled, false, std::nullopt, child}); !added) {
      return std::unexpected(added.error());
    }
    return child;
  }
  R clear() override {
    std::lock_guard lock(shared_->mutex);
    // Has to come before the entries are cleared, because the ids to drop from the index are read
    // from them.
    forget(entries_);
    entries_.clear();
    return {};
  }
  R set_text(std::string_view id, std::string text) override {
    return edit(id, [&](Entry& e) { e.text = std::move(text); return true; });
  }
  R set_enabled(std::string_view id, bool enabled) override {
    return edit(id, [&](Entry& e) { e.enabled = enabled; return true; });
  }
  R set_checked(std::string_view id, bool checked) override {
    return edit(id, [&](Entry& e) {
      // Returning false tells `edit` to answer "not a check item"; the entry is left as it was.
      if (e.kind != Entry::Kind::Check) return false;
      e.checked = checked;
      return true;
    });
  }
  app_framework::PlatformResult<bool> is_checked(std::string_view id) const override {
    std::lock_guard lock(shared_->mutex);
    auto* e = find(id);
    if (e == nullptr) return std::unexpected(app_framework::menu_item_not_found(id));
    if (e->kind != Entry::Kind::Check) return std::unexpected(app_framework::PlatformError{"not a check item"});
    return e->checked;
  }

  // A user's choice: a check item flips its mark, then the handler gets the id. False for an unknown or disabled
  // item.
  bool choose(std::string_view id) {
    // The handler is copied out under the lock and called after its release, so it may change the
    // menu or wait for another thread that needs the lock.
    app_framework::MenuHandler handler;
    {
      std::lock_guard lock(shared_->mutex);
      auto* e = find(id);
      if (e == nullptr || !e->enabled || e->kind == Entry::Kind::Separator) return false;
      // Flipped before the handler runs, so a handler that asks is_checked sees the new mark.
      if (e->kind == Entry::Kind::Check) e->checked = !e->checked;
      handler = shared_->handler;
    }
    if (handler) handler(std::string(id));
    return true;
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(shared_->mutex);
    // A copy of this menu's own list only. Submenu pointers in it still lead to the live child
    // menus.
    return entries_;
  }
  std::optional<Entry> entry(std::string_view id) const {
    std::lock_guard lock(shared_->mutex);
    auto* e = find(id);
    if (e == nullptr) return std::nullopt;
    return *e;
  }

 private:
  // One block for the whole tree, created by the public constructor and passed on to each submenu.
  struct Shared {
    std::recursive_mutex mutex;
    app_framework::MenuHandler handler;
    // The pointers don't own their menus; a submenu stays alive through its parent's entry.
    std::map<std::string, FakeMenu*, std::less<>> owners;  // id -> menu holding it
  };
  explicit FakeMenu(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  R add(Entry e) {
    std::lock_guard lock(shared_->mutex);
    // Ids must be unique across the tree, not just in this menu: an "open" in a submenu blocks a
    // second "open" in the root. Empty ids are exempt, which lets separators repeat.
    if (!e.id.empty() && shared_->owners.contains(e.id)) {
      return std::unexpected(app_framework::PlatformError{"a menu item with id " + e.id + " exists"});
    }
    if (!e.id.empty()) shared_->owners[e.id] = this;
    entries_.push_back(std::move(e));
    return {};
  }
  // Walks down through submenus. Clearing a root with submenu "more" holding "a" and "b" frees all
  // three ids. An empty id was never registered, so erasing it does nothing.
  void forget(const std::vector<Entry>& entries) {
    for (const auto& e : entries) {
      shared_->owners.erase(e.id);
      if (e.submenu) forget(e.submenu->entries_);
    }
  }
  // The caller must hold the shared mutex and go on holding it while it uses the pointer, since an
  // append or clear on the owning menu can invalidate it.
  Entry* find(std::string_view id) const {
    auto it = shared_->owners.find(id);
    if (it == shared_->owners.end()) return nullptr;
    for (auto& e : it->second->entries_) {
      if (e.id == id) return &e;
    }
    return nullptr;
  }
  template <typename F>
  R edit(std::string_view id, F&& change) {
    std::lock_guard lock(shared_->mutex);
    auto* e = find(id);
    if (e == nullptr) return std::unexpected(app_framework::menu_item_not_found(id));
    if (!change(*e)) return std::unexpected(app_framework::PlatformError{"not a check item"});
    return {};
  }

  std::shared_ptr<Shared> shared_;
  mutable std::vector<Entry> entries_;
};

// Stores what the controller last set on the tray, in public fields that tests read directly. The
// setters lock the mutex; a test reading while another thread may still write has to lock it too.
class FakeTray : public app_framework::Tray {
 public:
  app_framework::PlatformResult<void> set_icon(std::vector<std::uint8_t> png) override {
    std::lock_guard lock(mutex_);
    icon = std::move(png);
    // Counts every call, even when the same image is set again.
    ++icon_changes;
    return {};
  }
  app_framework::PlatformResult<void> set_menu(std::shared_ptr<app_framework::Menu> next) override {
    std::lock_guard lock(mutex_);
    menu = std::move(next);
    return {};
  }
  app_framework::PlatformResult<void> set_visible(bool on) override {
    std::lock_guard lock(mutex_);
    // A set failure leaves `visible` at its earlier value; icon and menu changes don't look at it.
    if (failure) return std::unexpected(app_framework::PlatformError{*failure});
    visible = on;
    return {};
  }
  bool available() const override { return true; }

  std::mutex mutex_;
  std::vector<std::uint8_t> icon;
  int icon_changes = 0;
  std::shared_ptr<app_framework::Menu> menu;
  bool visible = true;
  std::optional<std::string> failure;  // set_visible fails with this text
};

}  // namespace app_framework_fakes

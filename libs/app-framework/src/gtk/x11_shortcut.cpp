// Global shortcuts as key grabs on the X root window, read through a GDK event filter on the main thread.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "app_framework/shortcut.hpp"

namespace app_framework {

namespace {

// The state bits that tell hotkeys apart. Lock keys and mouse buttons are left out, so Control
// with Caps Lock on still compares equal to plain Control.
constexpr unsigned relevant_masks = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Yields bits from relevant_masks only, so the result can be compared directly with a masked event
// state. Alt is taken to be Mod1 and super Mod4, the usual X layout.
unsigned x_modifiers(std::uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & modifier::shift) mask |= ShiftMask;
  if (modifiers & modifier::control) mask |= ControlMask;
  if (modifiers & modifier::alt) mask |= Mod1Mask;
  if (modifiers & modifier::super) mask |= Mod4Mask;
  return mask;
}

// The modifier bit a lock key sets (NumLock, ScrollLock), or 0 when it sets none.
unsigned lock_mask(Display* display, KeySym lock) {
  KeyCode code = XKeysymToKeycode(display, lock);
  // Unused slots in the modifier map hold 0, so a missing key would otherwise match one of them
  // and report a wrong bit.
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  // The map has eight rows of max_keypermod keycodes, one row per modifier bit. A key found in row
  // 4 gives 1 << 4 = 16, which is Mod2Mask.
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      if (map->modifiermap[modifier * map->max_keypermod + i] == code) {
        mask = 1u << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// X calls for registering run on the main thread, where the filter also runs; the mutex guards
// grabs_ so that is_registered() can be called from other threads.
class X11Shortcut final : public Shortcut {
 public:
  X11Shortcut(MainThread& main, ShortcutHandler handler) : main_(main), handler_(std::move(handler)) {
    GdkDisplay* display = gdk_display_get_default();
    // Leaves display_ null, which makes later registrations fail with an error and the destructor
    // do nothing.
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    gdk_display_ = display;
    display_ = GDK_DISPLAY_XDISPLAY(display);
    root_ = DefaultRootWindow(display_);
    // Holding a key then sends repeated presses only, without the releases in between.
    XkbSetDetectableAutoRepeat(display_, True, nullptr);
    unsigned locks[] = {LockMask, lock_mask(display_, XK_Num_Lock), lock_mask(display_, XK_Scroll_Lock)};
    // A key grab matches the modifier state exactly, so each hotkey must be grabbed once for every
    // combination of active locks. Each lock doubles the list: with Caps Lock as 2, Num Lock as 16
    // and no Scroll Lock bit, it grows from {0} to {0, 2} to {0, 2, 16, 18}.
    variants_ = {0};
    for (unsigned lock : locks) {
      if (lock == 0) continue;
      // Fixed before the loop, which appends to the same vector and would otherwise never end.
      std::size_t count = variants_.size();
      for (std::size_t i = 0; i < count; ++i) variants_.push_back(variants_[i] | lock);
    }
    // A null window makes the filter see events for all windows, including the root, which GTK has
    // no widget for.
    gdk_window_add_filter(nullptr, &X11Shortcut::filter, this);
  }

  ~X11Shortcut() override {
    if (display_ == nullptr) return;
    gdk_window_remove_filter(nullptr, &X11Shortcut::filter, this);
    for (const auto& grab : grabs_) ungrab(grab.keycode, grab.mask);
  }

  PlatformResult<void> register_hotkey(const Hotkey& hotkey) override {
    return on_main([this, hotkey] { return grab(hotkey); });
  }

  PlatformResult<void> unregister_hotkey(const Hotkey& hotkey) override {
    return on_main([this, hotkey]() -> PlatformResult<void> {
      std::lock_guard lock(mutex_);
      auto found = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.hotkey == hotkey; });
      // Removing a hotkey that is not registered counts as success.
      if (found == grabs_.end()) return {};
      ungrab(found->keycode, found->mask);
      grabs_.erase(found);
      return {};
    });
  }

  bool is_registered(const Hotkey& hotkey) const override {
    std::lock_guard lock(mutex_);
    return std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& g) { return g.hotkey == hotkey; });
  }

 private:
  // mask holds the hotkey's own modifiers without lock bits; down is true from the first press
  // until the release.
  struct Grab {
    Hotkey hotkey;
    KeyCode keycode = 0;
    unsigned mask = 0;
    bool down = false;
  };

  template <typename F>
  PlatformResult<void> on_main(F fn) {
    // Already on the main thread, fn runs at once, since blocking there for main-loop work would
    // hold up the very loop that has to do it.
    if (main_.is_main_thread()) return fn();
    auto result = on_main_blocking(main_, std::move(fn));
    if (!result) return std::unexpected(PlatformError{"the main loop has ended"});
    return *result;
  }

  PlatformResult<void> grab(const Hotkey& hotkey) {
    if (display_ == nullptr) return std::unexpected(PlatformError{"global shortcuts need an X11 display"});
    // Registering twice succeeds without a second entry. The check takes and releases the mutex
    // itself, so it must not be called with the lock held.
    if (is_registered(hotkey)) return {};
    KeyCode keycode = XKeysymToKeycode(display_, hotkey.keysym);
    if (keycode == 0) return std::unexpected(PlatformError{"the shortcut's key is not on this keyboard"});
    unsigned mask = x_modifiers(hotkey.modifiers);
    // Grab failures arrive later as X errors, which GDK treats as fatal unless trapped. Popping
    // the trap waits for the server and returns the error code.
    gdk_x11_display_error_trap_push(gdk_display_);
    for (unsigned variant : variants_) {
      XGrabKey(display_, keycode, mask | variant, root_, False, GrabModeAsync, GrabModeAsync);
    }
    int error = gdk_x11_display_error_trap_pop(gdk_display_);
    if (error != 0) {
      // Some variants may have been granted before another failed, so all are released and no
      // half-working shortcut remains.
      ungrab(keycode, mask);
      if (error == BadAccess) return std::unexpected(PlatformError{"the shortcut is held by another program"});
      return std::unexpected(PlatformError{"could not grab the shortcut (X error " + std::to_string(error) + ")"});
    }
    std::lock_guard lock(mutex_);
    grabs_.push_back({hotkey, keycode, mask, false});
    return {};
  }

  // Releases the variants this program holds; those held by others are left alone.
  void ungrab(KeyCode keycode, unsigned mask) {
    gdk_x11_display_error_trap_push(gdk_display_);
    for (unsigned variant : variants_) XUngrabKey(display_, keycode, mask | variant, root_);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcut*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // The grabs are made on the root window without owner events, so their key events name the
    // root; others are ordinary typing.
    if (event->xkey.window != self->root_) return GDK_FILTER_CONTINUE;
    bool press = event->type == KeyPress;
    std::optional<Hotkey> fired;
    bool consumed = false;
    {
      std::lock_guard lock(self->mutex_);
      for (auto& grab : self->grabs_) {
        if (grab.keycode != event->xkey.keycode) continue;
        if (press) {
          if ((event->xkey.state & relevant_masks) != grab.mask) continue;
          // A repeated press of a held key is not a new press.
          if (!grab.down) fired = grab.hotkey;
          grab.down = true;
        } else {
          // Modifiers may be let go first; the grabbed key's release still ends the press.
          if (!grab.down) continue;
          grab.down = false;
          fired = grab.hotkey;
        }
        // Set for repeated presses too, so they are swallowed although they fire nothing.
        consumed = true;
        break;
      }
    }
    if (!consumed) return GDK_FILTER_CONTINUE;
    // Called after the lock is released, so the handler can register or unregister hotkeys without
    // deadlock; fired is a copy and outlives its entry.
    if (fired && self->handler_) self->handler_(*fired, press ? ShortcutState::Pressed : ShortcutState::Released);
    return GDK_FILTER_REMOVE;
  }

  MainThread& main_;
  ShortcutHandler handler_;
  GdkDisplay* gdk_display_ = nullptr;
  Display* display_ = nullptr;
  ::Window root_ = 0;
  std::vector<unsigned> variants_;
  mutable std::mutex mutex_;
  std::vector<Grab> grabs_;
};

}  // namespace

// Returns an object even without an X11 display; the failure shows up at register_hotkey().
std::shared_ptr<Shortcut> make_x11_shortcut(MainThread& main, ShortcutHandler handler) {
  return std::make_shared<X11Shortcut>(main, std::move(handler));
}

}  // namespace app_framework

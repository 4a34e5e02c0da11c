// The global shortcut: accelerator texts, their parsed form, and the port that grabs them (X11 sessions only).
//
// Grammar: "+"-separated parts, compared without regard to ASCII case; every part but the last is a modifier
// (Shift; Ctrl or Control; Alt or Option; Super, Meta, Cmd or Command; CmdOrCtrl or CommandOrControl, which mean
// Ctrl), the last is one key: A-Z or KeyA-KeyZ, 0-9 or Digit0-Digit9, F1-F24, Space, or a named key (Enter,
// Escape, Tab, arrows, punctuation, numpad and media keys). Accelerators are compared only in parsed form.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app_framework/desktop_entry.hpp"
#include "app_framework/main_thread.hpp"
#include "app_framework/paths.hpp"

namespace app_framework {

namespace modifier {
inline constexpr std::uint8_t shift = 1;
inline constexpr std::uint8_t control = 2;
inline constexpr std::uint8_t alt = 4;
inline constexpr std::uint8_t super = 8;
}  // namespace modifier

// A parsed accelerator: a set of modifiers and one key, as an X keysym (letters as their lower-case keysym).
struct Hotkey {
  std::uint8_t modifiers = 0;
  std::uint32_t keysym = 0;
  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

// The hot key of an accelerator text, or the reason it is not one.
PlatformResult<Hotkey> parse_accelerator(std::string_view text);

// Whether this session can have a global shortcut: XDG_SESSION_TYPE is "x11" (any ASCII case), or else
// WAYLAND_DISPLAY is unset (or not UTF-8) and DISPLAY is set.
bool shortcuts_supported(const EnvLookup& env);

enum class ShortcutState { Pressed, Released };
// Runs on the main thread for every press and release of a registered hot key. Auto-repeat delivers no extra
// events: one Pressed, then one Released when the key goes up.
using ShortcutHandler = std::function<void(const Hotkey& hotkey, ShortcutState state)>;

// The port controller code uses. Any thread: on the main thread the call runs inline, elsewhere it waits for the
// main thread (so never call it from a thread the main thread may be waiting for).
class Shortcut {
 public:
  virtual ~Shortcut() = default;
  // Grabs the hot key for the whole desktop. Fails with a text when another program holds it.
  virtual PlatformResult<void> register_hotkey(const Hotkey& hotkey) = 0;
  virtual PlatformResult<void> unregister_hotkey(const Hotkey& hotkey) = 0;
  // Whether this program holds the hot key. Thread-safe, never waits.
  virtual bool is_registered(const Hotkey& hotkey) const = 0;
};

// Grabs on the root window of GDK's X display, with events read through a GDK event filter. Create it on the
// main thread after GTK has started.
std::shared_ptr<Shortcut> make_x11_shortcut(MainThread& main, ShortcutHandler handler);

}  // namespace app_framework

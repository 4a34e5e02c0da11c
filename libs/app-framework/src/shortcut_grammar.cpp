/*
 * Reads accelerator text into modifier bits and one X keysym, and tells whether the session
 * supports shortcuts. parse_accelerator splits the text at each plus, takes every part but the
 * last as a modifier and the last as the key, so "Ctrl+Shift+K" gives control and shift with
 * keysym 0x6b. The name tables are in lower case, so a part goes through lower before it is looked
 * up. Errors quote the part with the case it was given in.
 */
#include <optional>
#include <string>
#include <utility>

#include <base/text.hpp>

#include "app_framework/shortcut.hpp"

namespace app_framework {

namespace {

// Changes ASCII letters only and does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::uint8_t> modifier_of(const std::string& part) {
  // Several spellings share a bit. "cmdorctrl" means control, while plain "cmd" means super.
  static constexpr std::pair<std::string_view, std::uint8_t> names[] = {
      {"shift", modifier::shift},
      {"ctrl", modifier::control},
      {"control", modifier::control},
      {"cmdorctrl", modifier::control},
      {"commandorcontrol", modifier::control},
      {"alt", modifier::alt},
      {"option", modifier::alt},
      {"super", modifier::super},
      {"meta", modifier::super},
      {"cmd", modifier::super},
      {"command", modifier::super},
  };
  for (const auto& [name, bit] : names) {
    if (part == name) return bit;
  }
  return std::nullopt;
}

// X keysyms of the named keys.
std::optional<std::uint32_t> named_key(const std::string& part) {
  // The plus key has to be spelled "plus", because the character itself separates the parts. Plain
  // letters, digits and function keys are handled in key_of.
  static constexpr std::pair<std::string_view, std::uint32_t> names[] = {
      {"space", 0x0020},          {"enter", 0xff0d},          {"return", 0xff0d},
      {"tab", 0xff09},            {"escape", 0xff1b},         {"esc", 0xff1b},
      {"backspace", 0xff08},      {"delete", 0xffff},         {"del", 0xffff},
      {"insert", 0xff63},         {"home", 0xff50},           {"end", 0xff57},
      {"pageup", 0xff55},         {"pagedown", 0xff56},       {"up", 0xff52},
      {"arrowup", 0xff52},        {"down", 0xff54},           {"arrowdown", 0xff54},
      {"left", 0xff51},           {"arrowleft", 0xff51},      {"right", 0xff53},
      {"arrowright", 0xff53},     {"plus", 0x002b},           {"minus", 0x002d},
      {"equal", 0x003d},          {"comma", 0x002c},          {"period", 0x002e},
      {"slash", 0x002f},          {"backslash", 0x005c},      {"semicolon", 0x003b},
      {"quote", 0x0027},          {"backquote", 0x0060},      {"bracketleft", 0x005b},
      {"bracketright", 0x005d},   {"printscreen", 0xff61},    {"pause", 0xff13},
      {"numpad0", 0xffb0},        {"numpad1", 0xffb1},        {"numpad2", 0xffb2},
      {"numpad3", 0xffb3},        {"numpad4", 0xffb4},        {"numpad5", 0xffb5},
      {"numpad6", 0xffb6},        {"numpad7", 0xffb7},        {"numpad8", 0xffb8},
      {"numpad9", 0xffb9},        {"numpadadd", 0xffab},      {"numpadsubtract", 0xffad},
      {"numpadmultiply", 0xffaa}, {"numpaddivide", 0xffaf},   {"numpaddecimal", 0xffae},
      {"numpadenter", 0xff8d},    {"audiovolumeup", 0x1008ff13}, {"audiovolumedown", 0x1008ff11},
      {"audiovolumemute", 0x1008ff12}, {"mediaplaypause", 0x1008ff14}, {"mediastop", 0x1008ff15},
      {"mediatracknext", 0x1008ff17}, {"mediatrackprevious", 0x1008ff16}, {"-", 0x002d},
      {"=", 0x003d},              {",", 0x002c},
  };
  for (const auto& [name, keysym] : names) {
    if (part == name) return keysym;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> key_of(const std::string& part) {
  std::string_view name = part;
  // "keya" is cut to "a" and "digit5" to "5". Only name is cut; the table lookups use the full
  // part, so "key-" is not taken for "-".
  if (name.size() == 4 && name.starts_with("key")) name.remove_prefix(3);
  if (name.size() == 6 && name.starts_with("digit")) name.remove_prefix(5);
  // For these characters the X keysym equals the ASCII code: "a" is 0x61.
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return static_cast<std::uint32_t>(name[0]);
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return static_cast<std::uint32_t>(name[0]);
  // A lone "f" has already returned as a letter, so this branch sees at least one more character.
  if (part.size() >= 2 && part.size() <= 3 && part[0] == 'f') {
    int number = 0;
    for (std::size_t i = 1; i < part.size(); ++i) {
      if (part[i] < '0' || part[i] > '9') return named_key(part);
      number = number * 10 + (part[i] - '0');
    }
    // Function keys have consecutive keysyms: f12 gives 0xffbe + 11 = 0xffc9. "f0", "f05" and
    // "f25" are refused.
    if (number >= 1 && number <= 24 && part[1] != '0') return 0xffbeu + static_cast<std::uint32_t>(number - 1);
    return std::nullopt;
  }
  return named_key(part);
}

}  // namespace

PlatformResult<Hotkey> parse_accelerator(std::string_view text) {
  if (trim(text).empty()) return std::unexpected(PlatformError{"the accelerator is empty"});
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto plus = text.find('+', start);
    // The parts are views into text and keep their case for the error messages.
    parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Hotkey hotkey;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string part = lower(parts[i]);
    // "Ctrl++" ends up here, as it splits into "Ctrl" and two empty parts.
    if (part.empty()) return std::unexpected(PlatformError{"the accelerator has an empty part"});
    bool last = i + 1 == parts.size();
    if (!last) {
      if (auto bit = modifier_of(part)) {
        // Naming a modifier twice, as in "ctrl+control+a", just sets the same bit again.
        hotkey.modifiers |= *bit;
        continue;
      }
      // The key is looked up here only to choose the better message: "A+B" is told that one key is
      // allowed, "Foo+B" that the modifier is unknown.
      if (key_of(part)) {
        return std::unexpected(PlatformError{"only one key is allowed, but \"" + std::string(parts[i]) +
                                             "\" comes before \"" + std::string(parts.back()) + "\""});
      }
      return std::unexpected(PlatformError{"unknown modifier \"" + std::string(parts[i]) + "\""});
    }
    // A key alone, such as "F5", is accepted. "Ctrl+Shift" fails in the next branch, since its
    // last part is a modifier.
    if (auto key = key_of(part)) {
      hotkey.keysym = *key;
    } else if (modifier_of(part)) {
      return std::unexpected(PlatformError{"the accelerator has no key after its modifiers"});
    } else {
      return std::unexpected(PlatformError{"unknown key \"" + std::string(parts[i]) + "\""});
    }
  }
  return hotkey;
}

bool shortcuts_supported(const EnvLookup& env) {
  // An x11 session type settles the answer, even if WAYLAND_DISPLAY is set.
  if (auto session = env("XDG_SESSION_TYPE"); session && lower(*session) == "x11") return true;
  auto wayland = env("WAYLAND_DISPLAY");
  bool wayland_set = wayland && base::is_valid_utf8(*wayland);
  // DISPLAY alone is not enough, since a Wayland session often sets it for XWayland. A
  // WAYLAND_DISPLAY that is not valid UTF-8 counts as unset.
  return !wayland_set && env("DISPLAY").has_value();
}

}  // namespace app_framework

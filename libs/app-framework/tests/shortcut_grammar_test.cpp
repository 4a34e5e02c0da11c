/*
 * Pins down how accelerator text turns into a hotkey, which message a refused one gives, and in
 * which desktop sessions shortcuts are supported. Parsing yields a set of modifier bits and a
 * keysym, and accelerators are compared in that form, so different spellings of one shortcut are
 * equal. The session check takes its environment through a lookup, which the test builds from one
 * map per case.
 */
#include <gtest/gtest.h>

#include <map>

#include <app_framework/shortcut.hpp>

namespace {

using namespace app_framework;

constexpr std::uint8_t shift = modifier::shift;
constexpr std::uint8_t ctrl = modifier::control;
constexpr std::uint8_t alt = modifier::alt;
constexpr std::uint8_t super = modifier::super;

struct Accepted {
  const char* text;
  Hotkey hotkey;
};

TEST(ShortcutGrammar, AcceptedAccelerators) {
  // Modifiers are bits joined with or, so a repeated one changes nothing: Cmd and Command both set
  // super. CmdOrCtrl sets control, while Cmd alone sets super. Function keys count up from F1 at
  // 0xffbe, so F12 is 0xffbe + 11 = 0xffc9 and F24 is 0xffbe + 23 = 0xffd5.
  const Accepted cases[] = {
      {"CmdOrCtrl+Shift+Space", {ctrl | shift, 0x20}},
      {"ctrl+shift+space", {ctrl | shift, 0x20}},
      {"CommandOrControl+N", {ctrl, 'n'}},
      {"Control+KeyN", {ctrl, 'n'}},
      {"Ctrl+Alt+1", {ctrl | alt, '1'}},
      {"Ctrl+Digit1", {ctrl, '1'}},
      {"Option+F1", {alt, 0xffbe}},
      {"Super+F12", {super, 0xffc9}},
      {"Meta+F24", {super, 0xffd5}},
      {"Cmd+Command+Q", {super, 'q'}},
      {"Shift+Ctrl+Alt+Super+Z", {shift | ctrl | alt | super, 'z'}},
      {"Ctrl+Control+A", {ctrl, 'a'}},
      {"A", {0, 'a'}},
      {"F5", {0, 0xffc2}},
      {"Alt+Enter", {alt, 0xff0d}},
      {"Alt+Return", {alt, 0xff0d}},
      {"Ctrl+Escape", {ctrl, 0xff1b}},
      {"Ctrl+ArrowUp", {ctrl, 0xff52}},
      {"Ctrl+Plus", {ctrl, '+'}},
      {"Ctrl+Minus", {ctrl, '-'}},
      {"Ctrl+Numpad5", {ctrl, 0xffb5}},
      {"MediaPlayPause", {0, 0x1008ff14}},
      {" Ctrl + Shift + O ", {ctrl | shift, 'o'}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message;
    EXPECT_EQ(parsed->modifiers, c.hotkey.modifiers) << c.text;
    EXPECT_EQ(parsed->keysym, c.hotkey.keysym) << c.text;
  }
}

TEST(ShortcutGrammar, RefusedAcceleratorsSayWhy) {
  // A plus sign only separates parts, so the key itself has to be written as Plus, and "Ctrl++A"
  // has an empty part. An unknown word is called a modifier when more parts follow and a key when
  // it is last. Nothing may come after a key, not even a modifier, as "Ctrl+Space+Shift" shows.
  const std::map<std::string, std::string> cases{
      {"", "the accelerator is empty"},
      {"   ", "the accelerator is empty"},
      {"Ctrl+", "the accelerator has an empty part"},
      {"Ctrl++A", "the accelerator has an empty part"},
      {"+A", "the accelerator has an empty part"},
      {"Ctrl+Shift", "the accelerator has no key after its modifiers"},
      {"Ctrl", "the accelerator has no key after its modifiers"},
      {"Ctrl+Nope", "unknown key \"Nope\""},
      {"Ctrl+F25", "unknown key \"F25\""},
      {"Ctrl+F0", "unknown key \"F0\""},
      {"Ctrl+F01", "unknown key \"F01\""},
      {"Ctrl+KeyAB", "unknown key \"KeyAB\""},
      {"Ctrl+Digit10", "unknown key \"Digit10\""},
      {"Ctrl+é", "unknown key \"é\""},
      {"Hyper+A", "unknown modifier \"Hyper\""},
      {"A+B", "only one key is allowed, but \"A\" comes before \"B\""},
      {"Ctrl+Space+Shift", "only one key is allowed, but \"Space\" comes before \"Shift\""},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message, message) << text;
  }
}

TEST(ShortcutGrammar, ComparedInParsedFormOnly) {
  EXPECT_EQ(parse_accelerator("CmdOrCtrl+Shift+Space").value(), parse_accelerator("shift+control+SPACE").value());
  EXPECT_EQ(parse_accelerator("CmdOrCtrl+N").value(), parse_accelerator("Ctrl+KeyN").value());
  EXPECT_NE(parse_accelerator("CmdOrCtrl+N").value(), parse_accelerator("CmdOrCtrl+Shift+N").value());
  EXPECT_NE(parse_accelerator("Super+N").value(), parse_accelerator("Ctrl+N").value());
}

TEST(ShortcutGrammar, SupportedSessions) {
  struct Case {
    std::map<std::string, std::string> env;
    bool supported;
  };
  // Session type x11 is enough by itself, in upper or lower case, even next to a WAYLAND_DISPLAY.
  // Otherwise DISPLAY has to be set, if only to an empty string, and WAYLAND_DISPLAY must not be;
  // a value that is not valid UTF-8 is treated as absent.
  const Case cases[] = {
      {{{"XDG_SESSION_TYPE", "x11"}}, true},
      {{{"XDG_SESSION_TYPE", "X11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, false},
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}}, true},
      {{{"DISPLAY", ":0"}}, true},
      {{{"DISPLAY", ""}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, false},
      {{{"WAYLAND_DISPLAY", "\xff\xfe"}, {"DISPLAY", ":0"}}, true},
      {{{"XDG_SESSION_TYPE", "tty"}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::string described;
    for (const auto& [k, v] : c.env) described += k + "=" + v + " ";
    EXPECT_EQ(shortcuts_supported(env), c.supported) << described;
  }
}

}  // namespace

// The Quick Chat shortcut: the stored preference at start-up, the validation rule, and a change with its
// registrations, its roll-back on each failing step, the marker that keeps it off and the saved file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <app_framework_fakes/fake_platform.hpp>
#include <test_support/files.hpp>

#include "quickchat/quickchat_shortcut.hpp"

namespace quickchat {
namespace {

using app_framework::Hotkey;
using nlohmann::ordered_json;

// Checks how the Quick Chat shortcut is loaded, validated and changed, using a fake shortcut
// facility and real files in a temporary folder. The loader and the validator are called directly.
// The ShortcutChange fixture starts from a registered default, and its tests then compare what a
// change leaves behind: the returned JSON, the fake's registrations, the preference file, the tray
// mark and the state. These have to agree after a success, and after a failure the old shortcut
// must still stand.
const Caller kPage{"quickchat", "quickchat"};

// The parse result is dereferenced unchecked, so pass only text that parses.
Hotkey hot(std::string_view text) { return *app_framework::parse_accelerator(text); }

TEST(QuickChatShortcut, LoadsTheStoredPreferenceOrFallsBackToTheDefault) {
  test_support::TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::string accelerator;
  };
  // The loader is more lenient than the validator: a stored CmdOrCtrl+N is kept once its blanks
  // are trimmed, though the validator refuses it as a fresh choice. CmdOrCtrl+Shift+O gets no such
  // exception and falls back.
  const Case cases[] = {
      {"no file", std::nullopt, "CmdOrCtrl+Shift+Space"},
      {"a chosen accelerator", "Alt+KeyQ", "Alt+KeyQ"},
      {"blanks and a line end around the reserved New Session key", "  CmdOrCtrl+N \n", "CmdOrCtrl+N"},
      {"the other reserved key", "CmdOrCtrl+Shift+O", "CmdOrCtrl+Shift+Space"},
      {"unparsable", "Ctrl+Nope+", "CmdOrCtrl+Shift+Space"},
      {"only blanks", "   \n", "CmdOrCtrl+Shift+Space"},
  };
  for (const auto& c : cases) {
    // The rows share one folder, so the last row's file must go or a row without a file would read
    // it.
    std::filesystem::remove(dir.path() / "quickchat-shortcut");
    if (c.file) test_support::write_file(dir.path() / "quickchat-shortcut", *c.file);
    auto loaded = load_shortcut_preference(dir.path());
    EXPECT_EQ(loaded.accelerator, c.accelerator) << c.what;
    // Text and parsed keys must fall back together; otherwise the page would show one shortcut
    // while another is registered.
    EXPECT_EQ(loaded.hotkey, hot(c.accelerator)) << c.what;
  }
  EXPECT_EQ(load_shortcut_preference(std::unexpected(std::string("no home"))).accelerator, "CmdOrCtrl+Shift+Space");
}

TEST(QuickChatShortcut, ValidatesReservedAndInvalidAccelerators) {
  EXPECT_EQ(validate_quickchat_shortcut("CmdOrCtrl+N", std::nullopt).error(),
            "Shortcut \"CmdOrCtrl+N\" is reserved for New Session in the focused dashboard.");
  // The reserved check works on the keys and not on the spelling, while the sentence quotes the
  // text as typed.
  EXPECT_EQ(validate_quickchat_shortcut("ctrl+shift+o", std::nullopt).error(),
            "Shortcut \"ctrl+shift+o\" is reserved for New Session in the focused dashboard.");
  // The second argument is the shortcut in use. Ctrl+N parses to the same keys as CmdOrCtrl+N
  // here, so the reserved key passes because it is already current.
  EXPECT_EQ(validate_quickchat_shortcut("Ctrl+N", hot("CmdOrCtrl+N")).value(), hot("CmdOrCtrl+N"));
  auto invalid = validate_quickchat_shortcut("Ctrl+Bogus", std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("Invalid shortcut \"Ctrl+Bogus\": ")) << invalid.error();
}

class ShortcutChange : public ::testing::Test {
 protected:
  ShortcutChange() {
    state.set_active_shortcut("CmdOrCtrl+Shift+Space", hot("CmdOrCtrl+Shift+Space"), true);
    // The fake must hold the keys that the state calls registered, since the tests compare this
    // whole list after a change.
    plugin.registered.push_back(hot("CmdOrCtrl+Shift+Space"));
    host.plugin = &plugin;
    host.config_dir = dir.path() / "config";
    // The mark stays empty until the callback runs, so a test can tell "never told" from "told
    // false".
    host.set_tray_checked = [this](bool checked) { tray_checked = checked; };
  }
  std::expected<ordered_json, std::string> set(std::optional<std::string> accelerator) {
    return quickchat_set_shortcut(kPage, host, state, std::move(accelerator));
  }
  std::filesystem::path preference() const { return dir.path() / "config" / "quickchat-shortcut"; }

  test_support::TempDir dir;
  QuickChatState state{true};
  // Declared before the host, which keeps a pointer to it, so it is destroyed after the host.
  app_framework_fakes::FakeShortcut plugin;
  ShortcutHost host;
  std::optional<bool> tray_checked;
};

TEST_F(ShortcutChange, ReplacesTheRegistrationAndSavesTheText) {
  auto answer = set("  Alt+KeyQ  ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"supported":true,"enabled":true,"accelerator":"Alt+KeyQ"})");
  // Comparing the whole list also proves that the default was released. KeyQ and Q parse to the
  // same keys.
  EXPECT_EQ(plugin.registered, std::vector<Hotkey>{hot("Alt+Q")});
  EXPECT_EQ(test_support::read_file(preference()), "Alt+KeyQ");
  EXPECT_EQ(tray_checked, true);
  EXPECT_TRUE(state.matches_shortcut(hot("Alt+Q")));

  // The active one again: no facility call, the file rewritten, the same answer.
  plugin.calls.clear();
  // With the file gone, its return proves that an unchanged shortcut is still written.
  std::filesystem::remove(preference());
  ASSERT_TRUE(set("Alt+KeyQ"));
  EXPECT_TRUE(plugin.calls.empty());
  EXPECT_EQ(test_support::read_file(preference()), "Alt+KeyQ");

  // A reset: the default again and no file; a missing file is no error.
  for (std::optional<std::string> reset : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    // The first pass deletes a saved file; the second finds the default already active and no file
    // to delete.
    auto back = set(reset);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)["accelerator"], "CmdOrCtrl+Shift+Space");
    EXPECT_FALSE(std::filesystem::exists(preference()));
  }
}

TEST_F(ShortcutChange, FailingStepsAnswerTheirSentenceAndLeaveTheShortcutAsItWas) {
  // Another program holds the new keys: nothing changes.
  plugin.held_elsewhere.push_back(hot("Alt+W"));
  auto held = set("Alt+W");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Could not register shortcut \"Alt+W\": the shortcut is held by another program");
  // Reserved, unless it is the current one.
  EXPECT_EQ(set("CmdOrCtrl+N").error(),
            "Shortcut \"CmdOrCtrl+N\" is reserved for New Session in the focused dashboard.");
  // The folder cannot be written (a file stands where it should be): the new keys are released, the old kept.
  test_support::write_file(dir.path() / "config", "not a folder");
  // The write above can put a plain file at this path only because the refused changes did not
  // create the folder.
  auto unsaved = set("Alt+E");
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(unsaved.error().starts_with("Could not save the Quick Chat shortcut: ")) << unsaved.error();
  // Alt+E was registered before the save failed, so its absence here shows the roll-back.
  EXPECT_EQ(plugin.registered, std::vector<Hotkey>{hot("CmdOrCtrl+Shift+Space")});
  auto active = state.active_shortcut();
  EXPECT_EQ(active->accelerator, "CmdOrCtrl+Shift+Space");
  EXPECT_TRUE(active->registered);
  EXPECT_FALSE(tray_checked.has_value());
  // Another web view is refused before anything else.
  EXPECT_EQ(quickchat_set_shortcut(Caller{"main", "main"}, host, state, "Alt+E").error(),
            "Quick Chat command is available only to the Quick Chat webview.");
}

TEST_F(ShortcutChange, WithTheMarkerTheNewShortcutIsSavedButNotKept) {
  // The shortcut is off: nothing registered, and the marker in place.
  plugin.registered.clear();
  // The false flag has to match the emptied list, or the state would claim keys that the fake does
  // not hold.
  state.set_active_shortcut("CmdOrCtrl+Shift+Space", hot("CmdOrCtrl+Shift+Space"), false);
  test_support::write_file(dir.path() / "config" / "quickchat-shortcut-disabled", "");
  auto answer = set("Alt+KeyR");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"supported":true,"enabled":false,"accelerator":"Alt+KeyR"})");
  EXPECT_TRUE(plugin.registered.empty());
  // The new keys are tried and then released. The old ones get no unregister call, as they were
  // not registered.
  EXPECT_EQ(plugin.calls, (std::vector<std::string>{"register", "unregister"}));
  EXPECT_EQ(test_support::read_file(preference()), "Alt+KeyR");
  EXPECT_EQ(tray_checked, false);
}

TEST(QuickChatShortcut, UnsupportedSessionsAnswerWithoutChecking) {
  QuickChatState state(false);
  app_framework_fakes::FakeShortcut plugin;
  ShortcutHost host;
  host.plugin = &plugin;
  // Text that cannot be parsed still gets a normal answer, so support is decided before the
  // accelerator is looked at.
  auto answer = quickchat_set_shortcut(kPage, host, state, "not an accelerator");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"supported":false,"enabled":false,"accelerator":"CmdOrCtrl+Shift+Space"})");
  EXPECT_TRUE(plugin.calls.empty());
  EXPECT_EQ(quickchat_shortcut(state, kPage)->dump(),
            R"({"supported":false,"enabled":false,"accelerator":"CmdOrCtrl+Shift+Space"})");
}

}  // namespace
}  // namespace quickchat

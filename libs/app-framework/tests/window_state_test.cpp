/*
 * Checks that window size, position and flags are saved to a JSON file and brought back on the
 * next start. Saving reads the windows from a fake host on a close request, in save_all or in a
 * direct save. Restoring has a fixed order: restore edits the options before the window exists,
 * the host creates it, and after_create then applies a maximized or fullscreen state. A second
 * store on the same file, mostly with a new host, stands for the next start.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

#include <app_framework/window_state.hpp>
#include <app_framework_fakes/fake_window_host.hpp>

namespace {

using namespace app_framework;
using app_framework_fakes::FakeWindowHost;

class WindowState : public testing::Test {
 protected:
  WindowState() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ormel-window-state-XXXXXX").string();
    folder_ = mkdtemp(pattern.data());
    // The config folder does not exist yet, so a store has to create it before its first write;
    // tests that write the file themselves create it first.
    file_ = folder_ / "config" / window_state::file_name;
  }
  ~WindowState() override { std::filesystem::remove_all(folder_); }

  // Options as they are without saved state: centred, with no position of their own.
  static WindowOptions main_options() {
    WindowOptions options;
    options.label = "main";
    options.title = "Ormel Desktop";
    options.inner_size = {1080, 720};
    options.min_inner_size = LogicalSize{720, 520};
    options.centered = true;
    return options;
  }
  std::string file_text() const {
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path folder_;
  std::filesystem::path file_;
};

TEST_F(WindowState, RoundTripThroughTheFile) {
  FakeWindowHost host;
  ASSERT_TRUE(host.create(main_options()).has_value());
  ASSERT_TRUE(host.set_inner_size("main", {1000, 700}).has_value());
  ASSERT_TRUE(host.set_position("main", {40, 50}).has_value());
  ASSERT_TRUE(host.set_decorations("main", false).has_value());
  {
    // The inner block ends the first store before the file is read, so the text and the later
    // reload depend on what reached the disk.
    WindowStateStore store(file_);
    store.on_window_event(host, WindowEvent("main", CloseRequested{}));
    store.on_window_event(host, WindowEvent("main", Focused{true}));  // not a save point
  }
  EXPECT_EQ(file_text(), R"({
  "main": {
    "width": 1000,
    "height": 700,
    "x": 40,
    "y": 50,
    "maximized": false,
    "visible": true,
    "decorations": false,
    "fullscreen": false
  }
}
)");
  // Only the owner may read and write the file, mode 0600; the mask limits the comparison to the
  // ordinary permission bits.
  EXPECT_EQ(std::filesystem::status(file_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  WindowStateStore reloaded(file_);
  FakeWindowHost next;
  auto options = main_options();
  ASSERT_TRUE(reloaded.restore(options, next));
  EXPECT_EQ(options.inner_size, (LogicalSize{1000, 700}));
  EXPECT_EQ(options.position, (LogicalPosition{40, 50}));
  EXPECT_FALSE(options.centered);
  EXPECT_FALSE(options.decorations);
  EXPECT_TRUE(options.visible);
  EXPECT_EQ(options.min_inner_size, (LogicalSize{720, 520}));
  EXPECT_EQ(options.title, "Ormel Desktop");
}

TEST_F(WindowState, APositionOnNoMonitorIsDroppedAndTheWindowCentred) {
  {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << R"({"main": {"width": 900, "height": 600, "x": 5000, "y": -3000}})";
  }
  WindowStateStore store(file_);
  FakeWindowHost host;
  auto options = main_options();
  // The caller's own position is set to show that it is dropped as well: the saved point lies on
  // none of the fake's monitors, and restore falls back to centring rather than to 10, 10. The
  // saved size is still used.
  options.centered = false;
  options.position = LogicalPosition{10, 10};
  ASSERT_TRUE(store.restore(options, host));
  EXPECT_TRUE(options.centered);
  EXPECT_FALSE(options.position.has_value());
  EXPECT_EQ(options.inner_size, (LogicalSize{900, 600}));
}

TEST_F(WindowState, SizesAreConvertedWithTheMonitorsScale) {
  {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << R"({"main": {"width": 2000, "height": 1400, "x": 200, "y": 100}})";
  }
  WindowStateStore store(file_);
  FakeWindowHost host;
  // The file holds physical pixels and the options logical ones, so restore divides by the
  // monitor's scale: 2000 x 1400 at 200, 100 becomes 1000 x 700 at 100, 50 with a scale of 2.0.
  host.monitors_ = {MonitorInfo{"hidpi", {{0, 0}, {2560, 1600}}, {{0, 0}, {2560, 1600}}, 2.0}};
  auto options = main_options();
  ASSERT_TRUE(store.restore(options, host));
  EXPECT_EQ(options.inner_size, (LogicalSize{1000, 700}));
  EXPECT_EQ(options.position, (LogicalPosition{100, 50}));
}

TEST_F(WindowState, MaximizedWindowsKeepTheirEarlierGeometryAndComeBackMaximized) {
  FakeWindowHost host;
  ASSERT_TRUE(host.create(main_options()).has_value());
  ASSERT_TRUE(host.set_inner_size("main", {900, 600}).has_value());
  ASSERT_TRUE(host.set_position("main", {30, 20}).has_value());
  WindowStateStore store(file_);
  // This save, made before maximizing, is where the 900 x 600 comes from. The later save_all
  // updates the flags but leaves size and position alone, since the maximized size is of no use as
  // the size to return to.
  ASSERT_TRUE(store.save(host, "main").has_value());
  ASSERT_TRUE(host.maximize("main").has_value());
  ASSERT_TRUE(host.set_inner_size("main", {1280, 800}).has_value());  // what maximizing does to the size
  store.save_all(host);
  EXPECT_EQ(store.saved("main"), (SavedWindow{900, 600, 30, 20, true, true, true, false}));

  WindowStateStore reloaded(file_);
  FakeWindowHost next;
  auto options = main_options();
  ASSERT_TRUE(reloaded.restore(options, next));
  EXPECT_FALSE(options.visible);  // shown once maximized
  ASSERT_TRUE(next.create(options).has_value());
  reloaded.after_create(next, "main");
  // The window is created hidden, maximized and only then shown, so it does not appear at its
  // smaller size first. after_create has to follow create, or the window would stay hidden.
  EXPECT_EQ(next.log, (std::vector<std::string>{"create main", "maximize main", "show main"}));
}

TEST_F(WindowState, FullscreenWindowsKeepTheirEarlierGeometryAndComeBackFullscreen) {
  FakeWindowHost host;
  ASSERT_TRUE(host.create(main_options()).has_value());
  ASSERT_TRUE(host.set_inner_size("main", {900, 600}).has_value());
  ASSERT_TRUE(host.set_position("main", {30, 20}).has_value());
  WindowStateStore store(file_);
  ASSERT_TRUE(store.save(host, "main").has_value());
  ASSERT_TRUE(host.set_fullscreen("main", true).has_value());
  ASSERT_TRUE(host.set_inner_size("main", {1280, 800}).has_value());  // what fullscreen does to the size
  store.save_all(host);
  EXPECT_EQ(store.saved("main"), (SavedWindow{900, 600, 30, 20, false, true, true, true}));

  WindowStateStore reloaded(file_);
  FakeWindowHost next;
  auto options = main_options();
  ASSERT_TRUE(reloaded.restore(options, next));
  EXPECT_FALSE(options.visible);  // shown once fullscreen
  EXPECT_EQ(options.inner_size, (LogicalSize{900, 600}));
  ASSERT_TRUE(next.create(options).has_value());
  reloaded.after_create(next, "main");
  EXPECT_EQ(next.log, (std::vector<std::string>{"create main", "fullscreen main", "show main"}));
  EXPECT_TRUE(next.is_fullscreen("main").value());

  // Without the fullscreen flag the window comes back as an ordinary one.
  WindowStateRules without_fullscreen;
  // Clearing one bit leaves the other properties restored. The file still says fullscreen, but
  // with the flag off the window is created visible and after_create has nothing left to do.
  without_fullscreen.flags = window_state::all & ~window_state::fullscreen;
  WindowStateStore plain(file_, without_fullscreen);
  FakeWindowHost third;
  auto plain_options = main_options();
  ASSERT_TRUE(plain.restore(plain_options, third));
  EXPECT_TRUE(plain_options.visible);
  ASSERT_TRUE(third.create(plain_options).has_value());
  plain.after_create(third, "main");
  EXPECT_EQ(third.log, (std::vector<std::string>{"create main"}));
}

TEST_F(WindowState, HiddenWindowsStayHiddenAndExcludedOnesAreNeverSaved) {
  FakeWindowHost host;
  ASSERT_TRUE(host.create(main_options()).has_value());
  WindowOptions quickchat;
  quickchat.label = "quickchat";
  ASSERT_TRUE(host.create(quickchat).has_value());
  ASSERT_TRUE(host.hide("main").has_value());
  // The store is given no rules, so quickchat is excluded by default: neither save_all nor its own
  // close request records it, and restore returns false without touching its size.
  WindowStateStore store(file_);
  store.save_all(host);
  store.on_window_event(host, WindowEvent("quickchat", CloseRequested{}));
  EXPECT_FALSE(store.saved("quickchat").has_value());
  EXPECT_EQ(file_text().find("quickchat"), std::string::npos);

  WindowStateStore reloaded(file_);
  auto options = main_options();
  ASSERT_TRUE(reloaded.restore(options, host));
  EXPECT_FALSE(options.visible);
  quickchat.inner_size = {480, 320};
  EXPECT_FALSE(reloaded.restore(quickchat, host));
  EXPECT_EQ(quickchat.inner_size, (LogicalSize{480, 320}));
}

// A label made fresh for each window never comes back: such a window is saved neither on its close request nor at
// exit, entries under such labels that an earlier run left in the file are dropped when it is read (and so gone from
// the next write), and windows with lasting labels keep theirs.
TEST_F(WindowState, LabelsMadeFreshForEachWindowAreNeverSavedAndDroppedWhenRead) {
  const std::string stale = "window-0b0c6a8e-4f5e-4d6c-9a1b-2c3d4e5f6a7b";
  const std::string fresh = "window-9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";
  {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << R"({"main": {"width": 900, "height": 600}, "settings": {"width": 640, "height": 520},
                                ")" << stale << R"(": {"width": 500, "height": 400}})";
  }
  WindowStateRules rules;
  rules.made_fresh = [](std::string_view label) { return label.starts_with("window-"); };
  WindowStateStore store(file_, rules);
  EXPECT_FALSE(store.saved(stale).has_value());
  // Keys missing from the file take defaults: position 0, 0, not maximized, visible, decorated and
  // not fullscreen.
  EXPECT_EQ(store.saved("settings"), (SavedWindow{640, 520, 0, 0, false, true, true, false}));

  FakeWindowHost host;
  ASSERT_TRUE(host.create(main_options()).has_value());
  for (const std::string& label : {std::string("settings"), fresh, stale}) {
    WindowOptions options;
    options.label = label;
    options.inner_size = {480, 320};
    // Restoring puts the saved 640 x 520 over the 480 x 320 before the settings window is created,
    // which is why the width written later is 640. For the two window- labels there is nothing to
    // restore.
    EXPECT_EQ(store.restore(options, host), label == "settings") << label;
    ASSERT_TRUE(host.create(options).has_value()) << label;
  }
  store.on_window_event(host, WindowEvent(fresh, CloseRequested{}));
  EXPECT_FALSE(store.saved(fresh).has_value());

  store.on_window_event(host, WindowEvent("settings", CloseRequested{}));
  // The host still holds all four windows here, so the two labels absent from the file were
  // skipped by the rule and not for lack of a window.
  store.save_all(host);
  auto written = WindowStateStore::from_json(file_text());
  std::vector<std::string> labels;
  for (const auto& [label, window] : written) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "settings"}));
  EXPECT_EQ(written.at("settings").width, 640u);
}

TEST_F(WindowState, OnlyTheChosenPropertiesAreRestored) {
  {
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_) << R"({"main": {"width": 900, "height": 600, "x": 30, "y": 20, "decorations": false,
                                "visible": false}})";
  }
  WindowStateRules size_only;
  // The file also holds a position and says hidden and undecorated; with only the size flag set
  // these are ignored, and the options keep their own values.
  size_only.flags = window_state::size;
  WindowStateStore store(file_, size_only);
  FakeWindowHost host;
  auto options = main_options();
  ASSERT_TRUE(store.restore(options, host));
  EXPECT_EQ(options.inner_size, (LogicalSize{900, 600}));
  EXPECT_TRUE(options.centered);
  EXPECT_FALSE(options.position.has_value());
  EXPECT_TRUE(options.decorations);
  EXPECT_TRUE(options.visible);
}

TEST_F(WindowState, UnreadableFilesMeanNoSavedState) {
  struct Case {
    std::string text;
    bool main_saved;
  };
  // One bad value discards its whole entry, not just the key, but not the entries beside it:
  // "other": 3 leaves main in place. An empty object is a valid entry, unknown keys are skipped,
  // and text that is no JSON object gives a result without main instead of an exception.
  const Case cases[] = {
      {"", false},
      {"not json", false},
      {"[1, 2]", false},
      {R"({"main": "big"})", false},
      {R"({"main": {"width": -5}})", false},
      {R"({"main": {"width": 1.5}})", false},
      {R"({"main": {"x": 99999999999}})", false},
      {R"({"main": {"maximized": "yes"}})", false},
      {R"({"main": {}, "other": 3})", true},
      {R"({"main": {"width": 800, "unknown": true}})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowStateStore::from_json(c.text).contains("main"), c.main_saved) << c.text;
  }
}

TEST_F(WindowState, AFailedWriteIsReportedAndLogged) {
  std::filesystem::create_directories(folder_);
  std::ofstream(folder_ / "config") << "a file where the folder should be";
  FakeWindowHost host;
  ASSERT_TRUE(host.create(main_options()).has_value());
  WindowStateStore store(file_);
  EXPECT_FALSE(store.save(host, "main").has_value());
  testing::internal::CaptureStderr();
  store.on_window_event(host, WindowEvent("main", CloseRequested{}));
  std::string logged = testing::internal::GetCapturedStderr();
  // rfind with position 0 can match only at the start, so this is a prefix test, and the rest of
  // the message is free to vary.
  EXPECT_EQ(logged.rfind("Could not save window state: ", 0), 0u) << logged;
}

}  // namespace

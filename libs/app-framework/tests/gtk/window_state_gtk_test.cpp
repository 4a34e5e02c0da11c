// Saved window state against real GTK windows: saved on the close request, restored before the window shows.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <app_framework/window_state.hpp>

#include "harness.hpp"
#include "platform_support.hpp"

namespace {

using namespace app_framework;

// Takes one window through a whole cycle: create, change, save on close, then restore from disk
// with a second store. The values set differ from those in the options, so a match cannot come
// from the defaults.
TEST(WindowStateGtk, RoundTripThroughARealWindow) {
  platform_test::TempDir folder;
  auto file = folder.path() / window_state::file_name;
  WindowStateStore store(file);
  appfw_test::TestApp t;
  App::Builder builder;
  builder.window_events([&store](App& app, WindowEvent& event) {
    // The store sees the event before the close is refused, so refusing it does not stop the save.
    store.on_window_event(app.windows_host(), event);
    if (std::holds_alternative<CloseRequested>(event.kind())) event.prevent_close();
  });
  if (!t.start(std::move(builder))) GTEST_SKIP() << "no display";
  WindowHost& host = t.app->windows_host();

  WindowOptions options;
  options.label = "main";
  options.title = "Ormel Desktop";
  options.inner_size = {640, 480};
  options.centered = true;
  // No file exists yet, so there is nothing to restore.
  EXPECT_FALSE(store.restore(options, host));
  ASSERT_TRUE(host.create(options).has_value());
  ASSERT_TRUE(host.set_inner_size("main", {700, 500}).has_value());
  ASSERT_TRUE(host.set_position("main", {120, 90}).has_value());
  ASSERT_TRUE(host.set_decorations("main", false).has_value());
  // The window system applies size and position asynchronously; closing before they have settled
  // would save older values.
  ASSERT_TRUE(t.spin_until([&] {
    auto size = host.inner_size("main");
    auto at = host.outer_position("main");
    return size && size->width == 700 && size->height == 500 && at && at->x == 120 && at->y == 90;
  }));
  ASSERT_TRUE(host.close("main").has_value());  // the close request saves; the handler keeps the window
  // The handler refused the close, so the window still exists and its label has to be freed before
  // it can be created again.
  ASSERT_TRUE(host.destroy("main").has_value());
  EXPECT_EQ(store.saved("main"), (SavedWindow{700, 500, 120, 90, false, true, false, false}));

  // A fresh store has only the file to go by, which proves that the state was written out.
  WindowStateStore reloaded(file);
  WindowOptions again;
  again.label = "main";
  // The old size and centering are asked for again on purpose: restore must override them with
  // 700x500 at 120,90.
  again.inner_size = {640, 480};
  again.centered = true;
  ASSERT_TRUE(reloaded.restore(again, host));
  ASSERT_TRUE(host.create(again).has_value());
  // Needs the window to exist, so it follows create.
  reloaded.after_create(host, "main");
  ASSERT_TRUE(t.spin_until([&] {
    auto size = host.inner_size("main");
    auto at = host.outer_position("main");
    return size && size->width == 700 && size->height == 500 && at && at->x == 120 && at->y == 90;
  }));
  EXPECT_FALSE(host.is_decorated("main").value());
  EXPECT_TRUE(host.is_visible("main").value());
}

TEST(WindowStateGtk, ASavedFullscreenWindowComesBackFullscreen) {
  platform_test::TempDir folder;
  auto file = folder.path() / window_state::file_name;
  {
    std::map<std::string, SavedWindow, std::less<>> windows{{"main", SavedWindow{640, 480, 40, 30, false, true, true, true}}};
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // store opens it.
    std::ofstream(file) << WindowStateStore::to_json(windows);
  }
  WindowStateStore store(file);
  appfw_test::TestApp t;
  if (!t.start({})) GTEST_SKIP() << "no display";
  WindowHost& host = t.app->windows_host();

  WindowOptions options;
  options.label = "main";
  options.inner_size = {800, 600};
  ASSERT_TRUE(store.restore(options, host));
  // The window is created hidden and shown by after_create, once its saved state has been applied.
  EXPECT_FALSE(options.visible);
  ASSERT_TRUE(host.create(options).has_value());
  store.after_create(host, "main");
  // Xvfb runs no window manager: the state set before mapping is what the window starts in.
  ASSERT_TRUE(t.spin_until([&] { return host.is_visible("main").value_or(false) && host.is_fullscreen("main").value_or(false); }));

  // Saving a fullscreen window keeps the geometry it had before.
  ASSERT_TRUE(store.save(host, "main").has_value());
  // Still 640x480 at 40,30, not the size of the screen the window now fills.
  EXPECT_EQ(store.saved("main"), (SavedWindow{640, 480, 40, 30, false, true, true, true}));
  // An unknown label yields an error value that names it.
  EXPECT_EQ(host.set_fullscreen("nowhere", true).error(), window_not_found("nowhere"));
}

}  // namespace

/*
 * Checks what the native side promises the page script: the JSON configuration and script text,
 * the window state JSON and its event, the named window actions, which window events publish
 * state, and which edge a press resizes from. State JSON and event text are compared byte for
 * byte, so key order and spacing count. The configuration, publishing and edge tests run tables of
 * independent cases. The action test instead drives one fake host through a sequence, each step
 * starting from the window the step before left, so moving a step changes the expected results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <app_framework_fakes/fake_window_host.hpp>

#include "shell/window_chrome.hpp"

namespace window_chrome {
namespace {

using app_framework::ResizeEdge;

// Only for addresses known to parse, since the result is unwrapped without a check here.
base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

// Without a dashboard, origin and base are null and waitForDashboard is false even when waiting
// was asked for, because there is nothing to wait for.
TEST(WindowChromeScript, ConfigurationNamesTheDashboardsOriginAndBase) {
  struct Case {
    std::optional<std::string> dashboard;
    bool wait;
    nlohmann::json origin;
    nlohmann::json base;
    // Differs from wait only in the second case, where no dashboard is given.
    bool wait_for_dashboard;
  };
  // In the fifth case the default port 443 drops out of the origin, while the base loses its
  // trailing slashes, query and fragment: /app//?x=1#y becomes /app. A bare root path gives an
  // empty base, not a slash.
  const Case cases[] = {
      {std::nullopt, false, nullptr, nullptr, false},
      {std::nullopt, true, nullptr, nullptr, false},
      {"http://127.0.0.1:18789/", true, "http://127.0.0.1:18789", "", true},
      {"https://gw.example/app/", false, "https://gw.example", "/app", false},
      {"https://gw.example:443/app//?x=1#y", true, "https://gw.example", "/app", true},
      {"http://[::1]:8080/a/b", false, "http://[::1]:8080", "/a/b", false},
  };
  for (const auto& c : cases) {
    std::optional<base::Url> dashboard;
    if (c.dashboard) dashboard = url(*c.dashboard);
    std::string text = script_configuration(dashboard, c.wait);
    auto config = nlohmann::json::parse(text);
    // Cut to 120 characters because the text carries the whole style sheet.
    SCOPED_TRACE(text.substr(0, 120));
    EXPECT_EQ(config["platform"], "linux");
    EXPECT_EQ(config["origin"], c.origin);
    EXPECT_EQ(config["base"], c.base);
    EXPECT_EQ(config["waitForDashboard"], c.wait_for_dashboard);
    // The five keys are base, css, origin, platform and waitForDashboard; the count catches a key
    // added without a check here.
    EXPECT_EQ(config.size(), 5u);
    // Compact, with the keys in alphabetical order.
    EXPECT_TRUE(text.starts_with(R"({"base":)")) << text.substr(0, 40);
    // Searching the raw text works although the style sheet sits inside it: quotes within a JSON
    // string are escaped, so a quoted key name matches only a real key.
    EXPECT_LT(text.find(R"("css":)"), text.find(R"("origin":)"));
    EXPECT_LT(text.find(R"("origin":)"), text.find(R"("platform":)"));
    EXPECT_LT(text.find(R"("platform":)"), text.find(R"("waitForDashboard":)"));
  }
}

TEST(WindowChromeScript, WrapsThePageFunctionAroundItsConfiguration) {
  auto dashboard = url("https://gw.example/app/");
  std::string script = initialization_script(dashboard, true);
  std::string config = script_configuration(dashboard, true);
  EXPECT_TRUE(script.starts_with("(function ormelWindowChrome(config) {")) << script.substr(0, 60);
  // The function is closed and called at once with exactly the text script_configuration gives for
  // the same arguments, so the JSON serves as a JavaScript literal.
  EXPECT_TRUE(script.ends_with("}\n)(" + config + ");")) << script.substr(script.size() - 80);
  // The style sheet rides inside the configuration, whole.
  std::string css = nlohmann::json::parse(config)["css"];
  EXPECT_NE(css.find(".tarnwick-window-controls"), std::string::npos);
  EXPECT_NE(css.find("--tarnwick-native-titlebar-height: 52px"), std::string::npos);
  EXPECT_NE(css.find("#c42b1c"), std::string::npos);
}

TEST(WindowChromeState, SerialisesInItsFixedOrderAndLeavesOutAMissingHistory) {
  WindowState state{true, false, true, std::nullopt};
  // An absent history leaves its key out altogether; it is not written as null.
  EXPECT_EQ(to_json(state).dump(), R"({"maximized":true,"fullscreen":false,"focused":true})");
  state.history = HistoryState{false, true};
  EXPECT_EQ(to_json(state).dump(),
            R"({"maximized":true,"fullscreen":false,"focused":true,"history":{"canGoBack":false,"canGoForward":true}})");
  EXPECT_EQ(state_event_script(WindowState{false, true, false, std::nullopt}),
            "window.dispatchEvent(new CustomEvent('tarnwick:window-state', "
            "{detail:{\"maximized\":false,\"fullscreen\":true,\"focused\":false}}));");
}

TEST(WindowChromeState, ActionsByNameAndTheWindowsTheyChange) {
  EXPECT_EQ(window_action("ready"), WindowAction::Ready);
  EXPECT_EQ(window_action("native-frame"), WindowAction::NativeFrame);
  EXPECT_EQ(window_action("minimize"), WindowAction::Minimize);
  EXPECT_EQ(window_action("toggle-maximize"), WindowAction::ToggleMaximize);
  EXPECT_EQ(window_action("close"), WindowAction::Close);
  EXPECT_EQ(window_action("state"), WindowAction::State);
  // Names must match whole and in case: only toggle-maximize exists, and Ready with a capital is
  // no action.
  EXPECT_EQ(window_action("maximize"), std::nullopt);
  EXPECT_EQ(window_action("Ready"), std::nullopt);

  app_framework_fakes::FakeWindowHost windows;
  app_framework::WindowOptions options;
  options.label = "main";
  ASSERT_TRUE(windows.create(options));
  // Focused first, because every state expected below has focused set to true.
  ASSERT_TRUE(windows.focus("main"));

  struct Step {
    WindowAction action;
    // The newest entry expected in the fake host's log once the action has run.
    const char* logged;
    bool decorated;
    bool maximized;
  };
  // Ready takes the decorations off, two toggles maximize and restore, NativeFrame puts the
  // decorations back, and Minimize leaves both flags as they were.
  const Step steps[] = {
      {WindowAction::Ready, "decorations main", false, false},
      {WindowAction::ToggleMaximize, "maximize main", false, true},
      {WindowAction::ToggleMaximize, "unmaximize main", false, false},
      {WindowAction::NativeFrame, "decorations main", true, false},
      {WindowAction::Minimize, "minimize main", true, false},
  };
  for (const auto& step : steps) {
    auto state = apply(windows, "main", step.action);
    ASSERT_TRUE(state) << step.logged << ": " << state.error();
    EXPECT_EQ(windows.log.back(), step.logged);
    EXPECT_EQ(windows.window("main")->decorated, step.decorated) << step.logged;
    // The answer is the state after the action.
    EXPECT_EQ(*state, (WindowState{step.maximized, false, true, std::nullopt})) << step.logged;
  }

  // A close answers the state the window had before it went.
  ASSERT_TRUE(windows.maximize("main"));
  // Maximized just before, so the answer differs from that of the last step and must have been
  // read from this window before it closed.
  auto closed = apply(windows, "main", WindowAction::Close);
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(*closed, (WindowState{true, false, true, std::nullopt}));
  EXPECT_FALSE(windows.exists("main"));

  // With the window gone, actions that change it and the one that only reads it fail with the same
  // text.
  for (auto action : {WindowAction::Ready, WindowAction::ToggleMaximize, WindowAction::Close, WindowAction::State}) {
    auto gone = apply(windows, "main", action);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "window not found: main");
  }
  EXPECT_EQ(read_state(windows, "main").error().message, "window not found: main");
}

// The label must be main or start with gateway- including the hyphen: gateway-settings qualifies,
// plain gateway does not. Moves and close requests publish nothing even for main.
TEST(WindowChromeState, OnlyTheMainAndGatewayWindowsLearnOfResizesAndFocusChanges) {
  struct Case {
    const char* label;
    app_framework::WindowEventKind kind;
    bool publishes;
  };
  const Case cases[] = {
      {"main", app_framework::Resized{{800, 600}}, true},
      {"main", app_framework::Focused{false}, true},
      {"gateway-1b4e28ba", app_framework::Focused{true}, true},
      {"gateway-settings", app_framework::Resized{{400, 300}}, true},
      {"quickchat", app_framework::Resized{{400, 300}}, false},
      {"quickchat", app_framework::Focused{true}, false},
      {"gateway", app_framework::Focused{true}, false},
      {"main", app_framework::Moved{{10, 10}}, false},
      {"main", app_framework::CloseRequested{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publishes_state(c.label, c.kind), c.publishes) << c.label << " " << c.kind.index();
  }
}

TEST(WindowChromeLinux, PressesWithinFivePixelsOfAnEdgeResizeFromThatEdge) {
  using E = std::optional<ResizeEdge>;
  struct Case {
    double x, y;
    int width, height;
    E edge;
  };
  // At a width of 800 the left band ends before 5 and the right one starts at 795, so 4.9 is West
  // while 5 and 794.9 are neither. At a width of 8 the bands overlap from 3 up to 5: 4 lies in
  // both and gives West, 7 only in the right one and gives East.
  const Case cases[] = {
      {0, 0, 800, 600, ResizeEdge::NorthWest},
      {4.9, 300, 800, 600, ResizeEdge::West},
      {2, 595, 800, 600, ResizeEdge::SouthWest},
      {795, 4, 800, 600, ResizeEdge::NorthEast},
      {799, 300, 800, 600, ResizeEdge::East},
      {795, 599, 800, 600, ResizeEdge::SouthEast},
      {400, 0, 800, 600, ResizeEdge::North},
      {400, 595, 800, 600, ResizeEdge::South},
      {5, 5, 800, 600, std::nullopt},
      {794.9, 594.9, 800, 600, std::nullopt},
      {400, 300, 800, 600, std::nullopt},
      // Narrower than two bands: the left column wins, and within it the top.
      {7, 300, 8, 600, ResizeEdge::East},
      {4, 300, 8, 600, ResizeEdge::West},
      {4, 2, 8, 8, ResizeEdge::NorthWest},
      {6, 4, 8, 8, ResizeEdge::NorthEast},
      {6, 6, 8, 8, ResizeEdge::SouthEast},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_chrome_linux::edge_at(c.x, c.y, c.width, c.height), c.edge)
        << c.x << "," << c.y << " in " << c.width << "x" << c.height;
  }
  // Fractions are cut toward zero, so -3.5 gives -3 and not -4.
  EXPECT_EQ(window_chrome_linux::root_coordinate(12.75), 12);
  EXPECT_EQ(window_chrome_linux::root_coordinate(-3.5), -3);
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so NaN must become
  // 0 and large values must stop at the 32-bit limits.
  EXPECT_EQ(window_chrome_linux::root_coordinate(std::nan("")), 0);
  EXPECT_EQ(window_chrome_linux::root_coordinate(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(window_chrome_linux::root_coordinate(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(window_chrome_linux::root_coordinate(-std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::int32_t>::min());
}

}  // namespace
}  // namespace window_chrome

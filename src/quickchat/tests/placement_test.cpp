// Where the Quick Chat window goes, over monitors, work areas and scale factors.
#include <gtest/gtest.h>

#include <limits>

#include "quickchat/placement.hpp"

namespace quickchat {
namespace {

using app_framework::MonitorInfo;
using app_framework::PhysicalPosition;
using app_framework::PhysicalRect;
using app_framework::PhysicalSize;

// Builds a monitor at scale 1 unless told otherwise; x and y may be negative for one left of or
// above the primary.
MonitorInfo monitor(int x, int y, unsigned w, unsigned h, double scale = 1.0, std::string name = "m") {
  MonitorInfo info;
  info.name = std::move(name);
  info.geometry = PhysicalRect{{x, y}, {w, h}};
  // The work area starts as the whole monitor, so a case with a panel must shrink it afterwards.
  info.work_area = info.geometry;
  info.scale = scale;
  return info;
}

TEST(QuickChatPlacement, PlacesCentredTwentyTwoPercentDownAndInsideTheWorkArea) {
  struct Case {
    const char* what;
    MonitorInfo monitor;
    PhysicalSize size;
    double window_scale;
    PhysicalPosition expected;
  };
  MonitorInfo panel = monitor(0, 0, 1920, 1080);
  panel.work_area = PhysicalRect{{0, 32}, {1920, 1048}};  // a top panel takes 32 pixels
  // The expected top is 22 % of the work area's height, not of the room left over: 1080 * 0.22 =
  // 237.6, so 238. Left is half the spare width, (1920 - 640) / 2 = 640. In the clamped case 132
  // would push 520 pixels past 600, so the top becomes 600 - 520 = 80. Sizes are first multiplied
  // by monitor scale over window scale, which a window scale of 0 skips.
  const Case cases[] = {
      {"fits: centred, 22 % down", monitor(0, 0, 1920, 1080), {640, 152}, 1.0, {640, 238}},
      {"work area below a panel", panel, {640, 152}, 1.0, {640, 32 + 231}},
      {"second monitor to the right", monitor(1920, 0, 1280, 1024), {640, 152}, 1.0, {1920 + 320, 225}},
      {"monitor left of the primary", monitor(-1280, 0, 1280, 1024), {640, 152}, 1.0, {-1280 + 320, 225}},
      {"would pass the bottom: clamped up", monitor(0, 0, 1000, 600), {640, 520}, 1.0, {180, 80}},
      {"wider and taller than the work area: top left", monitor(100, 50, 600, 400), {640, 520}, 1.0, {100, 50}},
      {"monitor scale 2, window laid out at 1: doubled", monitor(0, 0, 3840, 2160, 2.0), {640, 152}, 1.0,
       {1280, 475}},
      {"monitor scale 1, window at 2: halved", monitor(0, 0, 1920, 1080, 1.0), {1280, 304}, 2.0, {640, 238}},
      {"window scale 0: size as read", monitor(0, 0, 1920, 1080, 2.0), {640, 152}, 0.0, {640, 238}},
      {"odd room rounds half away from zero", monitor(0, 0, 641, 1000), {640, 152}, 1.0, {1, 220}},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the label tells which one failed.
    EXPECT_EQ(place_in_work_area(c.monitor, c.size, c.window_scale), c.expected) << c.what;
  }
}

TEST(QuickChatPlacement, ChoosesPointerThenPrimaryThenCurrentAndRoundsSaturating) {
  // Geometry is identical in all three, so only the name shows which was chosen.
  auto a = monitor(0, 0, 10, 10, 1.0, "pointer");
  auto b = monitor(0, 0, 10, 10, 1.0, "primary");
  auto c = monitor(0, 0, 10, 10, 1.0, "current");
  EXPECT_EQ(choose_monitor(a, b, c)->name, "pointer");
  EXPECT_EQ(choose_monitor(std::nullopt, b, c)->name, "primary");
  EXPECT_EQ(choose_monitor(std::nullopt, std::nullopt, c)->name, "current");
  EXPECT_FALSE(choose_monitor(std::nullopt, std::nullopt, std::nullopt));

  EXPECT_EQ(to_pixel(2.5), 3);
  EXPECT_EQ(to_pixel(-2.5), -3);
  EXPECT_EQ(to_pixel(2.4999), 2);
  // Converting an out-of-range double to an integer is undefined in C++, so the limits must be
  // applied before the cast.
  EXPECT_EQ(to_pixel(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_pixel(-1e12), std::numeric_limits<std::int32_t>::min());
  // NaN compares false against both limits, so clamping alone would not catch it.
  EXPECT_EQ(to_pixel(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace quickchat

/*
 * Picks a monitor and turns a window size into a top-left pixel position inside that monitor's
 * work area. The arithmetic runs in double, and only the finished coordinates go through to_pixel.
 */
#include "quickchat/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quickchat {

using app_framework::MonitorInfo;
using app_framework::PhysicalPosition;
using app_framework::PhysicalSize;

std::optional<MonitorInfo> choose_monitor(std::optional<MonitorInfo> under_pointer, std::optional<MonitorInfo> primary,
                                          std::optional<MonitorInfo> current) {
  if (under_pointer) return under_pointer;
  if (primary) return primary;
  return current;
}

std::int32_t to_pixel(double value) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);  // halves away from zero
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  // The limits are tested before the cast, because converting a double outside the range of
  // int32_t is undefined behaviour.
  if (rounded <= lo) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= hi) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

PhysicalPosition place_in_work_area(const MonitorInfo& monitor, PhysicalSize size, double window_scale) {
  const auto& area = monitor.work_area;
  const double x0 = area.position.x;
  const double y0 = area.position.y;
  const double W = area.size.width;
  const double H = area.size.height;
  double w = size.width;
  double h = size.height;
  // The window was laid out at its own scale; on a monitor of another scale it will take that monitor's.
  if (std::isfinite(window_scale) && window_scale > 0 && std::isfinite(monitor.scale) && monitor.scale > 0) {
    w *= monitor.scale / window_scale;
    h *= monitor.scale / window_scale;
  }
  const double rx = std::max(W - w, 0.0);
  const double ry = std::max(H - h, 0.0);
  double x = std::clamp(x0 + 0.5 * rx, x0, x0 + rx);
  // A 600x400 window at scale 1 on a 1920x1080 area at 0,0 with scale 2 counts as 1200x800: x is
  // 360, and y is 237.6, within the 280 to spare, so 238. With a scaled height of 1000, y stops at
  // 80.
  double y = std::clamp(y0 + 0.22 * H, y0, y0 + ry);
  return PhysicalPosition{to_pixel(x), to_pixel(y)};
}

}  // namespace quickchat

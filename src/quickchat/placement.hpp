// Where the Quick Chat window goes: a pure rule over monitors, work areas and scale factors, so it can be checked
// without a display.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <app_framework/windows.hpp>

namespace quickchat {

inline constexpr std::string_view kNoMonitor = "Could not determine a monitor for Quick Chat.";

// The monitor under the pointer, else the primary one, else the window's current one.
std::optional<app_framework::MonitorInfo> choose_monitor(std::optional<app_framework::MonitorInfo> under_pointer,
                                                         std::optional<app_framework::MonitorInfo> primary,
                                                         std::optional<app_framework::MonitorInfo> current);

// Rounds halves away from zero and saturates at the limits of a signed 32-bit number; a non-number is 0.
std::int32_t to_pixel(double value);

// Centred horizontally, its top 22 % down the work area, never past the work area's right or bottom edge (and at
// its left or top edge when larger). `size` is in the window's physical pixels at `window_scale`.
app_framework::PhysicalPosition place_in_work_area(const app_framework::MonitorInfo& monitor,
                                                   app_framework::PhysicalSize size, double window_scale);

}  // namespace quickchat

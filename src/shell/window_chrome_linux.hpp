// The invisible resize border of undecorated windows: a window whose page draws its own chrome has no native frame
// to grab, so presses within five pixels of its edges start a native resize instead of reaching the page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <app_framework/windows.hpp>

namespace app_framework {
class App;
}

namespace window_chrome_linux {

inline constexpr int edge_band = 5;

// The edge a press at (x, y) in a window of `width` × `height` resizes from, or none when the press is not on the
// border. The left column is tested first, and within a column the top wins, so a window narrower than two bands
// resizes from its west side.
std::optional<app_framework::ResizeEdge> edge_at(double x, double y, int width, int height);

// A root coordinate as the window system's drag takes it: clamped to 32 bits, NaN as 0.
std::int32_t root_coordinate(double value);

// Posts the installation of the border gesture on the window `label` to the main thread; fails only when the post
// is refused (the loop has ended). A window that is gone by then is skipped.
std::expected<void, std::string> install(app_framework::App& app, std::string_view label);

}  // namespace window_chrome_linux

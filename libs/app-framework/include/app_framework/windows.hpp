// Windows: options, events, geometry, and the host port the GTK adapter implements on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app_framework {

struct WindowError {
  std::string message;
  friend bool operator==(const WindowError&, const WindowError&) = default;
};
template <typename T>
using WindowResult = std::expected<T, WindowError>;

// "window not found: {label}"
WindowError window_not_found(std::string_view label);

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

struct MonitorInfo {
  std::optional<std::string> name;
  PhysicalRect geometry;
  PhysicalRect work_area;
  double scale = 1.0;
};

struct WindowOptions {
  std::string label;
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  bool centered = false;
  std::optional<LogicalPosition> position;  // ignored when centred
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;  // also hides it from pagers
};

enum class ResizeEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

// What happens to a window, delivered to the application's window-event handler on the main thread.
struct CloseRequested {};  // preventable; otherwise the window is destroyed
struct Destroyed {};
struct Resized {
  PhysicalSize size;
};
struct Moved {
  PhysicalPosition position;
};
struct Focused {
  bool focused = false;
};
using WindowEventKind = std::variant<CloseRequested, Destroyed, Resized, Moved, Focused>;

class WindowEvent {
 public:
  WindowEvent(std::string label, WindowEventKind kind) : label_(std::move(label)), kind_(std::move(kind)) {}
  const std::string& label() const noexcept { return label_; }
  const WindowEventKind& kind() const noexcept { return kind_; }
  // For CloseRequested: keep the window.
  void prevent_close() noexcept { prevented_ = true; }
  bool close_prevented() const noexcept { return prevented_; }

 private:
  std::string label_;
  WindowEventKind kind_;
  bool prevented_ = false;
};

using WindowEventHandler = std::function<void(WindowEvent&)>;

// Window operations by label. Main thread only; the application's facade posts to it from other threads.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual WindowResult<void> create(const WindowOptions& options) = 0;
  virtual bool exists(std::string_view label) const = 0;
  virtual std::vector<std::string> labels() const = 0;

  virtual WindowResult<void> show(std::string_view label) = 0;
  virtual WindowResult<void> hide(std::string_view label) = 0;
  // Raises and focuses with the X server's current time.
  virtual WindowResult<void> focus(std::string_view label) = 0;
  virtual WindowResult<void> minimize(std::string_view label) = 0;
  virtual WindowResult<void> unminimize(std::string_view label) = 0;
  virtual WindowResult<void> maximize(std::string_view label) = 0;
  virtual WindowResult<void> unmaximize(std::string_view label) = 0;
  // Before the window is shown this sets its initial state, which is how a saved fullscreen comes back.
  virtual WindowResult<void> set_fullscreen(std::string_view label, bool on) = 0;
  // Asks to close: raises CloseRequested, which may keep the window.
  virtual WindowResult<void> close(std::string_view label) = 0;
  // Destroys at once, without CloseRequested.
  virtual WindowResult<void> destroy(std::string_view label) = 0;
  virtual WindowResult<void> set_decorations(std::string_view label, bool on) = 0;
  virtual WindowResult<void> set_title(std::string_view label, std::string_view title) = 0;
  virtual WindowResult<void> set_inner_size(std::string_view label, LogicalSize size) = 0;
  virtual WindowResult<void> set_position(std::string_view label, LogicalPosition position) = 0;
  virtual WindowResult<void> set_always_on_top(std::string_view label, bool on) = 0;
  virtual WindowResult<void> start_move_drag(std::string_view label) = 0;
  virtual WindowResult<void> start_resize_drag(std::string_view label, ResizeEdge edge) = 0;

  virtual WindowResult<bool> is_visible(std::string_view label) const = 0;
  virtual WindowResult<bool> is_focused(std::string_view label) const = 0;
  virtual WindowResult<bool> is_maximized(std::string_view label) const = 0;
  virtual WindowResult<bool> is_minimized(std::string_view label) const = 0;
  virtual WindowResult<bool> is_fullscreen(std::string_view label) const = 0;
  virtual WindowResult<bool> is_decorated(std::string_view label) const = 0;
  virtual WindowResult<std::string> title(std::string_view label) const = 0;
  virtual WindowResult<PhysicalSize> inner_size(std::string_view label) const = 0;
  virtual WindowResult<PhysicalPosition> outer_position(std::string_view label) const = 0;
  virtual WindowResult<double> scale_factor(std::string_view label) const = 0;
  virtual WindowResult<std::optional<MonitorInfo>> current_monitor(std::string_view label) const = 0;

  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  virtual std::optional<MonitorInfo> monitor_at(PhysicalPosition point) const = 0;
  virtual std::vector<MonitorInfo> monitors() const = 0;
  virtual std::optional<PhysicalPosition> pointer_position() const = 0;
};

}  // namespace app_framework

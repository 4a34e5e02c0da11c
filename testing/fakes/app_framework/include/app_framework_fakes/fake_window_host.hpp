// Windows in memory: each operation changes a record and is logged, so controller tests can check what was done.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <app_framework/windows.hpp>

namespace app_framework_fakes {

// Keeps windows in a map by label and applies each operation to the record at once. Simple changes
// go through op, which finds the window, changes it and logs the call; most queries go through get
// or window. An unknown label gives the window-not-found error and leaves the log as it was. Only
// close and destroy raise events, and they do so synchronously from inside the call. There is no
// lock, so calls must not overlap between threads.
class FakeWindowHost : public app_framework::WindowHost {
 public:
  struct Window {
    app_framework::WindowOptions options;
    bool visible = false;
    bool focused = false;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool always_on_top = false;
    app_framework::PhysicalPosition position;
    app_framework::PhysicalSize size;
  };
  using R = app_framework::WindowResult<void>;

  // What happened, in order: "create main", "show main", "close main", ...
  std::vector<std::string> log;
  // Handler for close requests; without one a close destroys the window.
  app_framework::WindowEventHandler on_event;
  // Turns logical units into physical ones at the moment of create, set_inner_size or
  // set_position. Changing it later alters what scale_factor reports but leaves stored sizes,
  // positions and monitors_ as they are.
  double scale = 1.0;

  R create(const app_framework::WindowOptions& options) override {
    // A duplicate label is refused before anything changes, so the existing window and the log
    // stay intact.
    if (windows_.contains(options.label)) {
      return std::unexpected(app_framework::WindowError{"a window with label " + options.label + " exists"});
    }
    Window w;
    // The options are kept whole, and the parts that can change later are copied into their own
    // fields. Later calls update those fields, so options.visible or options.inner_size still show
    // what was asked at creation; the title is the exception and is updated in options.
    w.options = options;
    w.visible = options.visible;
    w.decorated = options.decorations;
    w.always_on_top = options.always_on_top;
    // The casts drop the fraction: a logical width of 333 at scale 1.25 is 416.25 and is stored as
    // 416.
    w.size = {static_cast<std::uint32_t>(options.inner_size.width * scale),
              static_cast<std::uint32_t>(options.inner_size.height * scale)};
    windows_.emplace(options.label, w);
    log.push_back("create " + options.label);
    return {};
  }
  bool exists(std::string_view label) const override { return windows_.contains(std::string(label)); }
  std::vector<std::string> labels() const override {
    std::vector<std::string> out;
    // The map is sorted, so labels come in ascending order, not in order of creation.
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  const Window* window(std::string_view label) const {
    auto it = windows_.find(std::string(label));
    // The pointer refers to the live record: it shows later changes and survives adding or
    // removing other windows, but dangles once this window is destroyed.
    return it == windows_.end() ? nullptr : &it->second;
  }

  R show(std::string_view l) override { return op("show", l, [](Window& w) { w.visible = true; }); }
  // Hiding also drops focus, and focus below also shows the window, so neither call leaves a
  // window hidden and focused. Showing alone does not focus.
  R hide(std::string_view l) override { return op("hide", l, [](Window& w) { w.visible = false; w.focused = false; }); }
  R focus(std::string_view l) override {
    return op("focus", l, [](Window& w) { w.visible = true; w.focused = true; });
  }
  R minimize(std::string_view l) override { return op("minimize", l, [](Window& w) { w.minimized = true; }); }
  R unminimize(std::string_view l) override { return op("unminimize", l, [](Window& w) { w.minimized = false; }); }
  // Only the flag changes; size and position keep their values, so unmaximize has nothing to
  // restore.
  R maximize(std::string_view l) override { return op("maximize", l, [](Window& w) { w.maximized = true; }); }
  R unmaximize(std::string_view l) override { return op("unmaximize", l, [](Window& w) { w.maximized = false; }); }
  R set_fullscreen(std::string_view l, bool on) override {
    return op(on ? "fullscreen" : "unfullscreen", l, [on](Window& w) { w.fullscreen = on; });
  }
  R close(std::string_view l) override {
    if (!exists(l)) return std::unexpected(app_framework::window_not_found(l));
    // Logged before the handler runs, so a prevented close still leaves "close main" in the log,
    // while one that goes through leaves "close main" and then "destroy main".
    log.push_back("close " + std::string(l));
    app_framework::WindowEvent event{std::string(l), app_framework::CloseRequested{}};
    if (on_event) on_event(event);
    // The handler decides by marking this same event object, so the check has to come after the
    // call. A prevented close returns success with the window still there.
    if (!event.close_prevented()) return destroy(l);
    return {};
  }
  R destroy(std::string_view l) override {
    if (!exists(l)) return std::unexpected(app_framework::window_not_found(l));
    // Removed before the Destroyed event goes out, so a handler that asks exists or labels no
    // longer finds the window and may create one with the same label.
    windows_.erase(std::string(l));
    log.push_back("destroy " + std::string(l));
    app_framework::WindowEvent event{std::string(l), app_framework::Destroyed{}};
    if (on_event) on_event(event);
    return {};
  }
  R set_decorations(std::string_view l, bool on) override {
    return op("decorations", l, [on](Window& w) { w.decorated = on; });
  }
  R set_title(std::string_view l, std::string_view title) override {
    return op("title", l, [&](Window& w) { w.options.title = std::string(title); });
  }
  R set_inner_size(std::string_view l, app_framework::LogicalSize s) override {
    return op("resize", l, [&](Window& w) {
      w.size = {static_cast<std::uint32_t>(s.width * scale), static_cast<std::uint32_t>(s.height * scale)};
    });
  }
  R set_position(std::string_view l, app_framework::LogicalPosition p) override {
    return op("move", l, [&](Window& w) {
      // Truncation goes towards zero on both sides: at scale 1.5, x = 7 gives 10 and x = -7 gives
      // -10.
      w.position = {static_cast<std::int32_t>(p.x * scale), static_cast<std::int32_t>(p.y * scale)};
    });
  }
  R set_always_on_top(std::string_view l, bool on) override {
    return op("always-on-top", l, [on](Window& w) { w.always_on_top = on; });
  }
  // Drags change no state; the empty change still makes op check the label and write the log
  // entry.
  R start_move_drag(std::string_view l) override { return op("move-drag", l, [](Window&) {}); }
  R start_resize_drag(std::string_view l, app_framework::ResizeEdge) override {
    return op("resize-drag", l, [](Window&) {});
  }

  app_framework::WindowResult<bool> is_visible(std::string_view l) const override { return get(l, &Window::visible); }
  app_framework::WindowResult<bool> is_focused(std::string_view l) const override { return get(l, &Window::focused); }
  app_framework::WindowResult<bool> is_maximized(std::string_view l) const override {
    return get(l, &Window::maximized);
  }
  app_framework::WindowResult<bool> is_minimized(std::string_view l) const override {
    return get(l, &Window::minimized);
  }
  app_framework::WindowResult<bool> is_fullscreen(std::string_view l) const override {
    return get(l, &Window::fullscreen);
  }
  app_framework::WindowResult<bool> is_decorated(std::string_view l) const override {
    return get(l, &Window::decorated);
  }
  app_framework::WindowResult<std::string> title(std::string_view l) const override {
    if (auto* w = window(l)) return w->options.title;
    return std::unexpected(app_framework::window_not_found(l));
  }
  app_framework::WindowResult<app_framework::PhysicalSize> inner_size(std::string_view l) const override {
    return get(l, &Window::size);
  }
  app_framework::WindowResult<app_framework::PhysicalPosition> outer_position(std::string_view l) const override {
    return get(l, &Window::position);
  }
  app_framework::WindowResult<double> scale_factor(std::string_view l) const override {
    if (!exists(l)) return std::unexpected(app_framework::window_not_found(l));
    return scale;
  }
  app_framework::WindowResult<std::optional<app_framework::MonitorInfo>> current_monitor(
      std::string_view l) const override {
    if (!exists(l)) return std::unexpected(app_framework::window_not_found(l));
    // The window's position plays no part: any existing window is reported on the first monitor,
    // or on none when the list is empty.
    return primary_monitor();
  }
  std::optional<app_framework::MonitorInfo> primary_monitor() const override {
    if (monitors_.empty()) return std::nullopt;
    return monitors_.front();
  }
  std::optional<app_framework::MonitorInfo> monitor_at(app_framework::PhysicalPosition p) const override {
    for (const auto& m : monitors_) {
      const auto& g = m.geometry;
      // Left and top edges belong to the monitor, right and bottom edges do not: with the default
      // 1280 by 800 at the origin, x = 1279 is inside and x = 1280 outside, so side-by-side
      // monitors never both claim a point. The casts keep the sums signed; a monitor at x = -1920
      // with width 1920 ends at 0 and contains x = -1. If monitors overlap, the first in the list
      // wins.
      if (p.x >= g.position.x && p.y >= g.position.y && p.x < g.position.x + static_cast<std::int32_t>(g.size.width) &&
          p.y < g.position.y + static_cast<std::int32_t>(g.size.height)) {
        return m;
      }
    }
    return std::nullopt;
  }
  std::vector<app_framework::MonitorInfo> monitors() const override { return monitors_; }
  std::optional<app_framework::PhysicalPosition> pointer_position() const override { return pointer; }

  // Open for tests to replace; order matters, as the front entry is the primary monitor.
  std::vector<app_framework::MonitorInfo> monitors_{
      app_framework::MonitorInfo{"fake", {{0, 0}, {1280, 800}}, {{0, 0}, {1280, 800}}, 1.0}};
  std::optional<app_framework::PhysicalPosition> pointer;

 private:
  template <typename F>
  R op(const char* name, std::string_view l, F change) {
    auto it = windows_.find(std::string(l));
    // The lookup comes first, so for an unknown label neither change nor the log is reached.
    if (it == windows_.end()) return std::unexpected(app_framework::window_not_found(l));
    change(it->second);
    log.push_back(std::string(name) + " " + std::string(l));
    return {};
  }
  template <typename T>
  app_framework::WindowResult<T> get(std::string_view l, T Window::*member) const {
    // The member pointer picks the field and its type gives T, so one lookup serves the bool, size
    // and position queries; the value is returned as a copy.
    if (auto* w = window(l)) return w->*member;
    return std::unexpected(app_framework::window_not_found(l));
  }
  std::map<std::string, Window> windows_;
};

}  // namespace app_framework_fakes

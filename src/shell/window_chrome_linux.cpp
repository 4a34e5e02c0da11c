/*
 * Lets the user resize a frameless GTK window by pressing near its border. Installation posts a
 * task to the main thread that attaches a primary-button gesture to the window. A press is tested
 * against the window's state and then against the border band; a hit is claimed and handed to the
 * window system as a resize drag, while other presses continue to the web view. The gesture lives
 * in the window's object data until the window is destroyed.
 */
#include "shell/window_chrome_linux.hpp"

#include <cmath>
#include <limits>

#include <app_framework/gtk_access.hpp>

namespace window_chrome_linux {

namespace {

using app_framework::ResizeEdge;

// Installation and destruction must use the same key. Storing under it again releases the previous
// gesture, so a repeated install replaces the gesture instead of adding a second.
constexpr const char* k_gesture_key = "ormel-window-chrome-resize-border";

GdkWindowEdge gdk_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::North:
      return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::South:
      return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::East:
      return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::West:
      return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::NorthEast:
      return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::NorthWest:
      return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::SouthEast:
      return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::SouthWest:
      return GDK_WINDOW_EDGE_SOUTH_WEST;
  }
  // Reached only by a value outside the enumeration.
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

void on_pressed(GtkGestureMultiPress* gesture, gint, gdouble x, gdouble y, gpointer) {
  GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(gesture));
  if (widget == nullptr || !GTK_IS_WINDOW(widget)) return;
  GtkWindow* window = GTK_WINDOW(widget);
  GdkWindow* surface = gtk_widget_get_window(widget);
  if (surface == nullptr) return;
  // A frame, a fixed size or a window filling its screen leaves the press to the page.
  if (gtk_window_get_decorated(window) || !gtk_window_get_resizable(window) || gtk_window_is_maximized(window) ||
      (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    return;
  }
  // These coordinates are relative to the widget and serve only to find the edge; the drag needs
  // root coordinates, which come from the event below.
  auto edge = edge_at(x, y, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  if (!edge) return;
  // GTK returns a copy that the caller owns, so each path from here must free it, and the time has
  // to be read before that.
  GdkEvent* event = gtk_get_current_event();
  if (event == nullptr) return;
  gdouble root_x = 0;
  gdouble root_y = 0;
  if (!gdk_event_get_root_coords(event, &root_x, &root_y)) {
    gdk_event_free(event);
    return;
  }
  guint32 time = gdk_event_get_time(event);
  gdk_event_free(event);
  // Claimed, the press never reaches the web view underneath.
  GtkGesture* as_gesture = GTK_GESTURE(gesture);
  gtk_gesture_set_sequence_state(as_gesture, gtk_gesture_single_get_current_sequence(GTK_GESTURE_SINGLE(gesture)),
                                 GTK_EVENT_SEQUENCE_CLAIMED);
  // Button 1 matches the button the gesture listens to, so the drag ends when that button is
  // released.
  gtk_window_begin_resize_drag(window, gdk_edge(*edge), 1, root_coordinate(root_x), root_coordinate(root_y), time);
}

// Clearing the entry releases the gesture while its widget still exists. A repeated destroy signal
// finds no entry and does nothing.
void on_destroy(GtkWidget* widget, gpointer) { g_object_set_data(G_OBJECT(widget), k_gesture_key, nullptr); }

}  // namespace

// Corners win over sides because each side column checks top and bottom first. The near limit is
// exclusive and the far one inclusive: with a band of 6 and a width of 800, x = 5.9 is on the
// left, 6 and 793.9 are inside, and 794 is on the right. In a window narrower than two bands, left
// wins over right.
std::optional<ResizeEdge> edge_at(double x, double y, int width, int height) {
  const double right = static_cast<double>(width) - edge_band;
  const double bottom = static_cast<double>(height) - edge_band;
  const bool top = y < edge_band;
  const bool low = y >= bottom;
  if (x < edge_band) return top ? ResizeEdge::NorthWest : low ? ResizeEdge::SouthWest : ResizeEdge::West;
  if (x >= right) return top ? ResizeEdge::NorthEast : low ? ResizeEdge::SouthEast : ResizeEdge::East;
  if (top) return ResizeEdge::North;
  if (low) return ResizeEdge::South;
  return std::nullopt;
}

// Converting a double outside the integer's range is undefined, so such values are clamped first.
// NaN would pass both comparisons and needs its own test. Other values lose their fraction toward
// zero: 250.9 gives 250 and -3.7 gives -3.
std::int32_t root_coordinate(double value) {
  if (std::isnan(value)) return 0;
  constexpr double low = std::numeric_limits<std::int32_t>::min();
  constexpr double high = std::numeric_limits<std::int32_t>::max();
  if (value <= low) return std::numeric_limits<std::int32_t>::min();
  if (value >= high) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// Success means only that the task was queued. If the window is gone when it runs, nothing is
// installed and the caller is not told.
std::expected<void, std::string> install(app_framework::App& app, std::string_view label) {
  bool posted = app.post_main([&app, label = std::string(label)] {
    GtkWindow* window = app_framework::native_window(app, label);
    if (window == nullptr) return;
    GtkGesture* gesture = gtk_gesture_multi_press_new(GTK_WIDGET(window));
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture), 1);
    // Capture phase: the window sees the press before the web view does.
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_CAPTURE);
    g_signal_connect(gesture, "pressed", G_CALLBACK(on_pressed), nullptr);
    // The window holds the gesture's only reference, released when the window goes.
    g_object_set_data_full(G_OBJECT(window), k_gesture_key, gesture, g_object_unref);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  });
  if (!posted) return std::unexpected(std::string("The desktop event loop is unavailable."));
  return {};
}

}  // namespace window_chrome_linux

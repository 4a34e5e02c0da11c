/*
 * Keeps top-level GTK windows under string labels and turns their signals into WindowEvents for
 * the app. create() pairs each window with a Record, whose raw pointer the signal handlers receive
 * as data; later calls look that Record up by label and return an error when the label is unknown.
 * A window ends through its "destroy" signal, where forget() drops the Record and reports
 * Destroyed. The records map is used without a lock, while the separate set of labels has its own
 * mutex for exists() and labels(). Sizes and positions go in as logical pixels and come out, also
 * in events and monitor data, as physical ones.
 */
#include <cmath>

#include "internal.hpp"

#include <gdk/gdkx.h>

namespace app_framework::gtk {

namespace {

// Scales each of the four values on its own and rounds to the nearest integer. At scale 2, a
// rectangle at (1920, 0) of 1280x720 becomes (3840, 0) of 2560x1440.
PhysicalRect to_physical(const GdkRectangle& r, double scale) {
  return {{static_cast<std::int32_t>(std::lround(r.x * scale)), static_cast<std::int32_t>(std::lround(r.y * scale))},
          {static_cast<std::uint32_t>(std::lround(r.width * scale)),
           static_cast<std::uint32_t>(std::lround(r.height * scale))}};
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  MonitorInfo info;
  // GDK may not know the model, and a std::string must not be assigned from null, so the name then
  // keeps its default.
  if (const char* model = gdk_monitor_get_model(monitor)) info.name = model;
  info.scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry, work_area;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work_area);
  // GDK reports both rectangles in logical pixels, so both are scaled by this monitor's own
  // factor, not by one shared across the display.
  info.geometry = to_physical(geometry, info.scale);
  info.work_area = to_physical(work_area, info.scale);
  return info;
}

// Window managers compare this timestamp with the last user activity before they let a window take
// focus, so on X11 a fresh one is fetched from the server. That needs a realized window; before
// realization, or on another backend, GDK_CURRENT_TIME stands in.
std::uint32_t event_time(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) return gdk_x11_get_server_time(gdk_window);
  return GDK_CURRENT_TIME;
}

using Record = GtkWindowHost::Record;

// Sends the user's click on the close button through close(), so that it raises the same
// CloseRequested event as a close from code. Returning TRUE stops GTK's default handler, which
// would destroy the window even when the app had prevented the close.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<Record*>(data);
  (void)record->host->close(record->label);
  return TRUE;  // close() destroyed the window itself unless the close was prevented
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<Record*>(data);
  record->host->forget(record);
}

// Declared ahead of their bodies, which need app() and WindowSignals from further down.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data);
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);

}  // namespace

GtkWindowHost::~GtkWindowHost() {
  // Takes begin() afresh each round because every destroy erases its entry from the map, which
  // would invalidate an iterator held across the call.
  while (!records_.empty()) {
    // Destroying fires "destroy", which forgets the record.
    gtk_widget_destroy(records_.begin()->second->window);
  }
}

GtkWindowHost::Record* GtkWindowHost::find(std::string_view label) const {
  auto it = records_.find(label);
  // Null means an unknown label. The map keeps ownership, so the pointer is good only until
  // forget() erases the entry.
  return it == records_.end() ? nullptr : it->second.get();
}

bool GtkWindowHost::exists(std::string_view label) const {
  // Reads the mirrored set of labels instead of records_, which has no lock of its own.
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

std::vector<std::string> GtkWindowHost::labels() const {
  std::lock_guard lock(labels_mutex_);
  return {labels_.begin(), labels_.end()};
}

void GtkWindowHost::forget(Record* record) {
  // Copied first because erasing the record below frees the string, while the label is still
  // needed for the event.
  std::string label = record->label;
  // All five handlers carry this record as their data. They must be gone before it is freed, or a
  // later signal from the dying window would reach a dangling pointer.
  g_signal_handlers_disconnect_by_data(record->window, record);
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
  }
  records_.erase(label);
  // Sent last, with the mutex released and the label out of both containers, so a handler can
  // query the host or create a new window under the same label.
  WindowEvent event{label, Destroyed{}};
  app_.deliver_window_event(event);
}

// One configure signal covers both moves and resizes, so each one yields a Resized followed by a
// Moved, even if only one of the two changed.
struct WindowSignals {
  static gboolean configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* record = static_cast<Record*>(data);
    double scale = gtk_widget_get_scale_factor(widget);
    int width = 0, height = 0;
    // Asks the window for its size instead of using the event's, so that the figures agree with
    // those of inner_size(). At scale 2, 800x600 is reported as 1600x1200.
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    WindowEvent resized{record->label, Resized{{static_cast<std::uint32_t>(width * scale),
                                                static_cast<std::uint32_t>(height * scale)}}};
    record->host->app().deliver_window_event(resized);
    WindowEvent moved{record->label, Moved{{static_cast<std::int32_t>(event->x * scale),
                                            static_cast<std::int32_t>(event->y * scale)}}};
    record->host->app().deliver_window_event(moved);
    // FALSE lets GTK's own configure handling run afterwards, which the window needs to take up
    // its new size.
    return FALSE;
  }
};

App::Impl& GtkWindowHost::app() { return app_; }

namespace {
gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  return WindowSignals::configure(widget, event, data);
}
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<Record*>(data);
  // The focus handlers also return FALSE, so GTK still updates its own focus state after the app
  // has heard of the change.
  WindowEvent event{record->label, Focused{true}};
  record->host->app().deliver_window_event(event);
  return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* record = static_cast<Record*>(data);
  WindowEvent event{record->label, Focused{false}};
  record->host->app().deliver_window_event(event);
  return FALSE;
}
}  // namespace

// Sets the window up completely while it is still hidden, then connects signals, registers the
// record and shows it last. An empty or taken label is refused before any GTK object exists, so a
// failed call leaves nothing to undo.
WindowResult<void> GtkWindowHost::create(const WindowOptions& options) {
  if (options.label.empty()) return std::unexpected(WindowError{"a window needs a label"});
  if (records_.contains(options.label)) {
    return std::unexpected(WindowError{"a window with the label " + options.label + " already exists"});
  }
  auto record = std::make_unique<Record>();
  record->host = this;
  record->label = options.label;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = window;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, options.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(options.inner_size.width),
                              static_cast<int>(options.inner_size.height));
  // Without a minimum in the options no hint is set, and GTK's own minimum applies.
  if (options.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_inner_size->width);
    hints.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Centering wins when both are given; the position is then ignored.
  if (options.centered) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  } else if (options.position) {
    gtk_window_move(w, static_cast<int>(options.position->x), static_cast<int>(options.position->y));
  }
  gtk_window_set_resizable(w, options.resizable);
  gtk_window_set_decorated(w, options.decorations);
  gtk_window_set_keep_above(w, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, options.skip_taskbar);
  // Real transparency needs a visual with an alpha channel, and the visual has to be set before
  // the window is realized. Where the screen has none, the window keeps its default visual but is
  // still marked app-paintable, which stops GTK from drawing the theme background.
  if (options.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
  }
  record->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), record->box);
  // Showing a window does not show its children, so the box is shown here, even for a window that
  // starts hidden.
  gtk_widget_show(record->box);

  // Moving the unique_ptr into the map below leaves the Record at the same address, so the pointer
  // given to the handlers stays valid until forget() erases the entry.
  Record* raw = record.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), raw);
  records_.emplace(options.label, std::move(record));
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(options.label);
  }
  // Shown only once handlers and both containers are in place, so the first configure and focus
  // events find a registered window.
  if (options.visible) gtk_widget_show(window);
  return {};
}

// Declares record and w in the calling method and returns from it with an error when the label is
// unknown, so it fits only methods that return a WindowResult. The cast to void quiets the unused
// warning where w is not needed.
#define APPFW_FIND(label)                                                   \
  Record* record = find(label);                                             \
  if (record == nullptr) return std::unexpected(window_not_found(label));   \
  GtkWindow* w = GTK_WINDOW(record->window);                                \
  (void)w;

WindowResult<void> GtkWindowHost::show(std::string_view label) {
  APPFW_FIND(label)
  gtk_widget_show(record->window);
  return {};
}

WindowResult<void> GtkWindowHost::hide(std::string_view label) {
  // Hiding keeps the record and the label; only destruction gives them up.
  APPFW_FIND(label)
  gtk_widget_hide(record->window);
  return {};
}

WindowResult<void> GtkWindowHost::focus(std::string_view label) {
  APPFW_FIND(label)
  gtk_widget_show(record->window);
  // The show above realizes a window that was created hidden, so event_time() then has a GdkWindow
  // to ask for the server time.
  gtk_window_present_with_time(w, event_time(record->window));
  return {};
}

WindowResult<void> GtkWindowHost::minimize(std::string_view label) {
  APPFW_FIND(label)
  gtk_window_iconify(w);
  return {};
}

WindowResult<void> GtkWindowHost::unminimize(std::string_view label) {
  APPFW_FIND(label)
  gtk_window_deiconify(w);
  return {};
}

// This, like minimizing and fullscreen, is a request to the window manager. The matching is_ query
// may still give the old state right after the call returns.
WindowResult<void> GtkWindowHost::maximize(std::string_view label) {
  APPFW_FIND(label)
  gtk_window_maximize(w);
  return {};
}

WindowResult<void> GtkWindowHost::unmaximize(std::string_view label) {
  APPFW_FIND(label)
  gtk_window_unmaximize(w);
  return {};
}

WindowResult<void> GtkWindowHost::set_fullscreen(std::string_view label, bool on) {
  APPFW_FIND(label)
  if (on) {
    gtk_window_fullscreen(w);
  } else {
    gtk_window_unfullscreen(w);
  }
  return {};
}

// Asks the app first by delivering CloseRequested, and destroys the window only if no handler
// prevented it. Success is returned in both cases, so a caller who must know the outcome has to
// check exists().
WindowResult<void> GtkWindowHost::close(std::string_view label) {
  APPFW_FIND(label)
  WindowEvent event{record->label, CloseRequested{}};
  app_.deliver_window_event(event);
  // The handler may have destroyed the window itself: look it up again.
  if (!event.close_prevented() && find(label) != nullptr) gtk_widget_destroy(record->window);
  return {};
}

// Skips CloseRequested, so no handler can prevent it; the app hears only Destroyed, through
// forget().
WindowResult<void> GtkWindowHost::destroy(std::string_view label) {
  APPFW_FIND(label)
  gtk_widget_destroy(record->window);
  return {};
}

WindowResult<void> GtkWindowHost::set_decorations(std::string_view label, bool on) {
  APPFW_FIND(label)
  gtk_window_set_decorated(w, on);
  return {};
}

WindowResult<void> GtkWindowHost::set_title(std::string_view label, std::string_view title) {
  // A string_view need not end in a null character, so a temporary string supplies one; it lives
  // until the call is over and GTK keeps its own copy.
  APPFW_FIND(label)
  gtk_window_set_title(w, std::string(title).c_str());
  return {};
}

// Takes logical pixels, unlike inner_size(), which returns physical ones: at scale 2, setting
// 400x300 reads back as 800x600 once applied.
WindowResult<void> GtkWindowHost::set_inner_size(std::string_view label, LogicalSize size) {
  APPFW_FIND(label)
  gtk_window_resize(w, static_cast<int>(size.width), static_cast<int>(size.height));
  return {};
}

WindowResult<void> GtkWindowHost::set_position(std::string_view label, LogicalPosition position) {
  APPFW_FIND(label)
  gtk_window_move(w, static_cast<int>(position.x), static_cast<int>(position.y));
  return {};
}

WindowResult<void> GtkWindowHost::set_always_on_top(std::string_view label, bool on) {
  APPFW_FIND(label)
  gtk_window_set_keep_above(w, on);
  return {};
}

namespace {
// Gives the pointer's position in logical root coordinates, as the drag calls expect. On false, x
// and y are left untouched.
bool pointer_root(GtkWidget* widget, int& x, int& y) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (seat == nullptr) return false;
  GdkDevice* pointer = gdk_seat_get_pointer(seat);
  if (pointer == nullptr) return false;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  return true;
}

// Without a default case the compiler can warn when an edge is added but not mapped; the return
// after the switch covers values outside the enum.
GdkWindowEdge to_gdk(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::West: return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}
}  // namespace

WindowResult<void> GtkWindowHost::start_move_drag(std::string_view label) {
  APPFW_FIND(label)
  int x = 0, y = 0;
  if (!pointer_root(record->window, x, y)) return std::unexpected(WindowError{"no pointer to drag with"});
  // The window manager takes over the pointer from here and ends the drag when button 1, the
  // primary one, is released.
  gtk_window_begin_move_drag(w, 1, x, y, event_time(record->window));
  return {};
}

WindowResult<void> GtkWindowHost::start_resize_drag(std::string_view label, ResizeEdge edge) {
  APPFW_FIND(label)
  int x = 0, y = 0;
  if (!pointer_root(record->window, x, y)) return std::unexpected(WindowError{"no pointer to drag with"});
  gtk_window_begin_resize_drag(w, to_gdk(edge), 1, x, y, event_time(record->window));
  return {};
}

namespace {
// A window that is not yet realized has no GdkWindow and yields no state bits, so it counts as
// neither minimized nor fullscreen.
GdkWindowState window_state(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  return gdk_window ? gdk_window_get_state(gdk_window) : static_cast<GdkWindowState>(0);
}
}  // namespace

WindowResult<bool> GtkWindowHost::is_visible(std::string_view label) const {
  APPFW_FIND(label)
  return gtk_widget_is_visible(record->window) != FALSE;
}
WindowResult<bool> GtkWindowHost::is_focused(std::string_view label) const {
  APPFW_FIND(label)
  return gtk_window_is_active(w) != FALSE;
}
WindowResult<bool> GtkWindowHost::is_maximized(std::string_view label) const {
  APPFW_FIND(label)
  return gtk_window_is_maximized(w) != FALSE;
}
WindowResult<bool> GtkWindowHost::is_minimized(std::string_view label) const {
  APPFW_FIND(label)
  return (window_state(record->window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}
WindowResult<bool> GtkWindowHost::is_fullscreen(std::string_view label) const {
  APPFW_FIND(label)
  return (window_state(record->window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}
WindowResult<bool> GtkWindowHost::is_decorated(std::string_view label) const {
  APPFW_FIND(label)
  return gtk_window_get_decorated(w) != FALSE;
}
WindowResult<std::string> GtkWindowHost::title(std::string_view label) const {
  APPFW_FIND(label)
  const char* title = gtk_window_get_title(w);
  // GTK returns null when no title is set, which must not reach the string constructor.
  return std::string(title ? title : "");
}
WindowResult<PhysicalSize> GtkWindowHost::inner_size(std::string_view label) const {
  APPFW_FIND(label)
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  int scale = gtk_widget_get_scale_factor(record->window);
  return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}
WindowResult<PhysicalPosition> GtkWindowHost::outer_position(std::string_view label) const {
  APPFW_FIND(label)
  int x = 0, y = 0;
  gtk_window_get_position(w, &x, &y);
  int scale = gtk_widget_get_scale_factor(record->window);
  return PhysicalPosition{x * scale, y * scale};
}
WindowResult<double> GtkWindowHost::scale_factor(std::string_view label) const {
  APPFW_FIND(label)
  return static_cast<double>(gtk_widget_get_scale_factor(record->window));
}
// An empty optional is a success meaning that no monitor was found; the error is kept for an
// unknown label.
WindowResult<std::optional<MonitorInfo>> GtkWindowHost::current_monitor(std::string_view label) const {
  APPFW_FIND(label)
  GdkWindow* gdk_window = gtk_widget_get_window(record->window);
  // An unrealized window is on no monitor yet, so the primary one is given instead.
  if (gdk_window == nullptr) return primary_monitor();
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk_window), gdk_window);
  if (monitor == nullptr) return std::optional<MonitorInfo>{};
  return std::optional<MonitorInfo>{monitor_info(monitor)};
}
#undef APPFW_FIND

std::optional<MonitorInfo> GtkWindowHost::primary_monitor() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some setups, Wayland among them, name no primary monitor; the first one listed then takes its
  // place.
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  return monitor_info(monitor);
}

// Left and top edges count as inside, right and bottom ones do not, so neighbours do not both
// claim a border. For a monitor at x 0 with width 1920, 1919 is inside and 1920 is not. The first
// match in GDK's order wins.
std::optional<MonitorInfo> GtkWindowHost::monitor_at(PhysicalPosition point) const {
  for (const auto& monitor : monitors()) {
    const auto& g = monitor.geometry;
    if (point.x >= g.position.x && point.y >= g.position.y &&
        point.x < g.position.x + static_cast<std::int32_t>(g.size.width) &&
        point.y < g.position.y + static_cast<std::int32_t>(g.size.height)) {
      return monitor;
    }
  }
  return std::nullopt;
}

std::vector<MonitorInfo> GtkWindowHost::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  return out;
}

std::optional<PhysicalPosition> GtkWindowHost::pointer_position() const {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (seat == nullptr || gdk_seat_get_pointer(seat) == nullptr) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // Uses the factor of the monitor under the pointer: (500, 300) at scale 2 gives (1000, 600).
  // With no monitor the logical position is returned as it is.
  int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

}  // namespace app_framework::gtk

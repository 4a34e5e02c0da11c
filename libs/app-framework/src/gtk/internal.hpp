// Shared internals of the GTK adapter.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_framework/app.hpp"
#include "app_framework/gtk_access.hpp"

namespace app_framework::gtk {

// The main thread on the GLib default context: two GSources drain the posted-work queues, one at the default
// priority and one at idle priority.
class GtkMainThread : public MainThread {
 public:
  GtkMainThread();
  ~GtkMainThread() override;
  bool post(Job job) override;
  bool post_idle(Job job) override;
  // Compares thread ids and takes no lock, so it is cheap enough to ask before each piece of
  // main-thread work.
  bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }
  // Looks at `queue_` alone. The idle queue is not consulted, so both must be closed together for
  // this answer to hold for post_idle as well.
  bool loop_ended() const override { return queue_.closed(); }
  // The loop has ended: later posts fail and queued work is discarded.
  void end();

  // Only declared here; as a nested type its definition can reach the private queues.
  struct Source;

 private:
  std::thread::id owner_;
  MainQueue queue_;
  MainQueue idle_queue_;
  GSource* source_ = nullptr;
  GSource* idle_source_ = nullptr;
};

// Declared ahead because App::Impl and the hosts refer to each other. App::Impl only holds unique
// pointers to them, but code that destroys it must see the complete host classes.
class GtkWindowHost;
class GtkWebViewHost;

}  // namespace app_framework::gtk

namespace app_framework {

// The state behind an App, shared by the hosts through a reference. Members are destroyed in
// reverse order of declaration, so moving one changes the order of shutdown.
struct App::Impl {
  App* app = nullptr;
  AppConfig config;
  SetupHook setup;
  CommandHandler commands;
  AppWindowEventHandler window_events;
  RunEventHandler run_events;

  // Declared before the runtime, the hosts and the event sink, so it is destroyed after them and
  // they can still refer to it while they shut down.
  std::unique_ptr<gtk::GtkMainThread> main;
  std::unique_ptr<Runtime> runtime;
  StateRegistry states;
  std::unique_ptr<Paths> paths;
  std::unique_ptr<Authority> authority;
  ListenerRegistry listeners;
  WebViewRegistry registry;
  std::unique_ptr<gtk::GtkWindowHost> windows;
  // Declared after `windows`, so the web view host is destroyed first, while the window host and
  // its records still exist.
  std::unique_ptr<gtk::GtkWebViewHost> webviews;
  std::unique_ptr<EventSink> events;

  // A plain pointer: destroying this struct does not release the loop, so its reference has to be
  // dropped explicitly.
  GMainLoop* loop = nullptr;
  bool started = false;
  bool ending = false;
  int exit_code = 0;
  std::vector<guint> signal_sources;

  void request_exit(std::optional<int> code);
  // Takes the event by non-const reference, so a change made during delivery can reach the caller.
  void deliver_window_event(WindowEvent& event);
};

}  // namespace app_framework

namespace app_framework::gtk {

// Windows by label. Labels are also kept under a mutex so `exists` works from any thread.
class GtkWindowHost : public WindowHost {
 public:
  // Keeps a reference to the App::Impl that owns this host, so the host must not be used beyond
  // that object's life.
  explicit GtkWindowHost(App::Impl& app) : app_(app) {}
  ~GtkWindowHost() override;

  WindowResult<void> create(const WindowOptions& options) override;
  bool exists(std::string_view label) const override;
  std::vector<std::string> labels() const override;
  WindowResult<void> show(std::string_view label) override;
  WindowResult<void> hide(std::string_view label) override;
  WindowResult<void> focus(std::string_view label) override;
  WindowResult<void> minimize(std::string_view label) override;
  WindowResult<void> unminimize(std::string_view label) override;
  WindowResult<void> maximize(std::string_view label) override;
  WindowResult<void> unmaximize(std::string_view label) override;
  WindowResult<void> set_fullscreen(std::string_view label, bool on) override;
  WindowResult<void> close(std::string_view label) override;
  WindowResult<void> destroy(std::string_view label) override;
  WindowResult<void> set_decorations(std::string_view label, bool on) override;
  WindowResult<void> set_title(std::string_view label, std::string_view title) override;
  WindowResult<void> set_inner_size(std::string_view label, LogicalSize size) override;
  WindowResult<void> set_position(std::string_view label, LogicalPosition position) override;
  WindowResult<void> set_always_on_top(std::string_view label, bool on) override;
  WindowResult<void> start_move_drag(std::string_view label) override;
  WindowResult<void> start_resize_drag(std::string_view label, ResizeEdge edge) override;
  WindowResult<bool> is_visible(std::string_view label) const override;
  WindowResult<bool> is_focused(std::string_view label) const override;
  WindowResult<bool> is_maximized(std::string_view label) const override;
  WindowResult<bool> is_minimized(std::string_view label) const override;
  WindowResult<bool> is_fullscreen(std::string_view label) const override;
  WindowResult<bool> is_decorated(std::string_view label) const override;
  WindowResult<std::string> title(std::string_view label) const override;
  // Sizes are read in physical pixels but set in logical ones. At a scale factor of 2, a logical
  // size of 800 by 600 corresponds to 1600 by 1200 here, so a value read must be divided by the
  // factor before it is passed to set_inner_size.
  WindowResult<PhysicalSize> inner_size(std::string_view label) const override;
  WindowResult<PhysicalPosition> outer_position(std::string_view label) const override;
  WindowResult<double> scale_factor(std::string_view label) const override;
  // Has two kinds of absence: an error when the question could not be answered, and an empty
  // optional when the call succeeded without a monitor to report.
  WindowResult<std::optional<MonitorInfo>> current_monitor(std::string_view label) const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  std::optional<MonitorInfo> monitor_at(PhysicalPosition point) const override;
  std::vector<MonitorInfo> monitors() const override;
  std::optional<PhysicalPosition> pointer_position() const override;

  // Held through a unique pointer, so its address stays the same while other windows come and go.
  // Callbacks can therefore carry a Record pointer and get back to the host through `host`, as
  // long as the record has not been erased.
  struct Record {
    GtkWindowHost* host = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    GtkFixed* child_container = nullptr;
  };
  // The result is borrowed from `records_`, so it must not be kept past the removal of that
  // window.
  Record* find(std::string_view label) const;
  // Called when GTK destroys the toplevel.
  void forget(Record* record);
  App::Impl& app();

 private:
  App::Impl& app_;
  // Not covered by `labels_mutex_`, so it belongs to the main thread. `labels_` is the copy for
  // other threads; a window added or removed here must be added or removed there too.
  std::map<std::string, std::unique_ptr<Record>, std::less<>> records_;
  // Mutable because the const queries have to lock it.
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
};

class GtkWebViewHost : public WebViewHost {
 public:
  explicit GtkWebViewHost(App::Impl& app);
  ~GtkWebViewHost() override;

  WebViewResult<void> create(std::string_view window, WebViewOptions options) override;
  WebViewResult<void> close(std::string_view label) override;
  bool exists(std::string_view label) const override;
  WebViewResult<std::string> url(std::string_view label) const override;
  WebViewResult<HistoryChanged> history(std::string_view label) const override;
  WebViewResult<void> navigate(std::string_view label, std::string_view url) override;
  WebViewResult<void> reload(std::string_view label) override;
  WebViewResult<void> set_bounds(std::string_view label, LogicalRect bounds) override;
  WebViewResult<void> set_visible(std::string_view label, bool visible) override;
  WebViewResult<void> evaluate(std::string_view label, std::string_view script) override;
  // Nothing is returned, so the result and a failure alike can only be reported through `done`.
  void evaluate_with_result(std::string_view label, std::string_view script, EvaluateCallback done) override;
  void snapshot(std::string_view label, SnapshotCallback done) override;
  WebViewResult<void> observe_loads(std::string_view label, LoadObserver observer) override;

  // Like a window's record, it keeps a stable address while the map changes. `window` names the
  // window by label instead of pointing to its record, so it cannot dangle but has to be looked
  // up.
  struct Record {
    GtkWebViewHost* host = nullptr;
    std::string label;
    std::string window;
    WebViewOptions options;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::string key;
    // A list, so a further observer can be added without displacing an earlier one.
    std::vector<LoadObserver> observers;
    NativeView native;
  };
  Record* find(std::string_view label) const;
  App::Impl& app() { return app_; }
  void forget(Record* record);
  // The reply object belongs to the signal that delivers the message. To answer after that handler
  // has returned, the code must take its own reference first.
  void handle_message(Record* record, JSCValue* value, WebKitScriptMessageReply* reply);

 private:
  WebViewResult<WebKitWebContext*> context_for(const Storage& storage);
  void prepare_context(WebKitWebContext* context);

  App::Impl& app_;
  // There is no locked copy of the labels in this class, unlike in GtkWindowHost, so the map needs
  // the main thread.
  std::map<std::string, std::unique_ptr<Record>, std::less<>> records_;
  WebKitWebContext* default_context_ = nullptr;
  WebKitWebContext* local_context_ = nullptr;
  // Keyed by string, so views that name the same folder can share one context. These are plain
  // pointers, as are the two above, so destroying the map releases no context.
  std::map<std::string, WebKitWebContext*> folder_contexts_;
};

}  // namespace app_framework::gtk

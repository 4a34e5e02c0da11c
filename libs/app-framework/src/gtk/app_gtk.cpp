/*
 * Runs the application on the GTK main loop and lets other threads reach its windows and web
 * views. Window operations act at once on the main thread; from elsewhere they are either queued,
 * returning before the work is done, or block until the main thread answers. A Builder makes the
 * App, run() calls start() and then loops, and request_exit ends the loop. Hosts, listener
 * registry, queues and exit state all sit in the shared Impl.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <fmt/core.h>
#include <glib-unix.h>

#include "internal.hpp"

// From Xlib; its header is not included because its macros (None, Bool, ...) clash with our names.
extern "C" int XInitThreads(void);

namespace app_framework::gtk {

namespace {
// A few items per dispatch, so posted work never starves input and redraws.
constexpr std::size_t jobs_per_dispatch = 8;
// GLib serves lower numbers first, so idle jobs wait until the main queue, at priority 0, and
// GTK's redraws have nothing ready.
constexpr int idle_priority = 200;
}  // namespace

// GLib allocates this struct as raw memory and passes it back as a GSource, so base must stay
// first and the other fields must need no constructor.
struct GtkMainThread::Source {
  GSource base;
  MainQueue* queue;
};

namespace {
// A timeout of -1 sets no limit on the poll, so the loop sleeps until some source is ready or the
// context is woken.
gboolean source_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<GtkMainThread::Source*>(source)->queue->size() > 0;
}
// Asked after the poll, since a job may have arrived while the loop slept.
gboolean source_check(GSource* source) { return reinterpret_cast<GtkMainThread::Source*>(source)->queue->size() > 0; }
// With 20 jobs waiting, three dispatches run 8, 8 and 4. The leftovers need no wakeup because
// prepare still finds the queue non-empty.
gboolean source_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<GtkMainThread::Source*>(source)->queue->run_some(jobs_per_dispatch);
  return G_SOURCE_CONTINUE;
}
GSourceFuncs source_funcs = {source_prepare, source_check, source_dispatch, nullptr, nullptr, nullptr};

// The caller owns the reference from g_source_new, and the context takes its own on attach. That
// is why the destructor both destroys and unrefs each source.
GSource* attach_queue_source(MainQueue* queue, int priority, const char* name) {
  GSource* source = g_source_new(&source_funcs, sizeof(GtkMainThread::Source));
  reinterpret_cast<GtkMainThread::Source*>(source)->queue = queue;
  g_source_set_priority(source, priority);
  g_source_set_name(source, name);
  g_source_attach(source, nullptr);
  return source;
}
}  // namespace

// The constructing thread is recorded as the owner, so this must run on the GTK thread. The
// callbacks wake the default context, where both sources are attached; otherwise a sleeping loop
// would not notice a job from another thread.
GtkMainThread::GtkMainThread()
    : owner_(std::this_thread::get_id()),
      queue_([] { g_main_context_wakeup(nullptr); }),
      idle_queue_([] { g_main_context_wakeup(nullptr); }) {
  source_ = attach_queue_source(&queue_, G_PRIORITY_DEFAULT, "ormel main-thread queue");
  idle_source_ = attach_queue_source(&idle_queue_, idle_priority, "ormel idle queue");
}

// The sources hold raw pointers to the queue members, so they have to be detached before those
// members are destroyed.
GtkMainThread::~GtkMainThread() {
  end();
  g_source_destroy(source_);
  g_source_unref(source_);
  g_source_destroy(idle_source_);
  g_source_unref(idle_source_);
}

bool GtkMainThread::post(Job job) { return queue_.push(std::move(job)); }
bool GtkMainThread::post_idle(Job job) { return idle_queue_.push(std::move(job)); }

// Reached from run(), from ~App and from the destructor, so closing a closed queue must stay
// harmless.
void GtkMainThread::end() {
  queue_.close();
  idle_queue_.close();
}

// Emits by evaluating the dispatch script in each listening bridge-enabled view, on the main thread.
class AppEventSink : public EventSink {
 public:
  explicit AppEventSink(App::Impl& app) : app_(app) {}
  std::expected<void, EmitError> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    return send(event, payload, std::nullopt);
  }
  std::expected<void, EmitError> emit_to(std::string_view window, std::string_view event,
                                         const nlohmann::ordered_json& payload) override {
    return send(event, payload, std::string(window));
  }

 private:
  std::expected<void, EmitError> send(std::string_view event, const nlohmann::ordered_json& payload,
                                      std::optional<std::string> window) {
    // Serialised once, here, on the emitting thread; the main thread only evaluates the script.
    App::Impl* app = &app_;
    // The event and window names are copied because the caller's views may be gone by the time the
    // job runs.
    bool posted = app_.main->post([app, event = std::string(event), window = std::move(window),
                                   script = dispatch_script(event, payload)] {
      // Targets are chosen when the job runs, so views that stopped listening meanwhile are skipped.
      for (const auto& target : app->listeners.targets(event, window)) {
        // The view may have been closed since it was listed, and one without the bridge has
        // nothing to receive the event.
        auto info = app->registry.find(target.webview);
        if (!info || !info->bridge) continue;
        (void)app->webviews->evaluate(target.webview, script);
      }
    });
    // Success means only that the job was queued, not that a page received the event.
    if (!posted) return std::unexpected(EmitError{std::string(to_string(MainError::LoopGone))});
    return {};
  }
  App::Impl& app_;
};

}  // namespace app_framework::gtk

namespace app_framework {

using gtk::GtkMainThread;

// Asks the run-event handler first, and a prevented request leaves no trace, so the next one asks
// again. A request without a code, as from a signal, exits with 0.
void App::Impl::request_exit(std::optional<int> code) {
  // Once an exit is accepted, later requests are ignored and the first code stands.
  if (ending) return;
  RunEvent event{ExitRequested(code)};
  if (run_events) run_events(*app, event);
  if (std::get<ExitRequested>(event).prevented()) return;
  ending = true;
  exit_code = code.value_or(0);
  // Before run() there is no loop to quit; the ending flag then keeps run() from entering it.
  if (loop != nullptr) g_main_loop_quit(loop);
}

void App::Impl::deliver_window_event(WindowEvent& event) {
  if (window_events) window_events(*app, event);
}

App::Builder& App::Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
App::Builder& App::Builder::commands(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}
App::Builder& App::Builder::window_events(AppWindowEventHandler handler) {
  window_events_ = std::move(handler);
  return *this;
}
App::Builder& App::Builder::run_events(RunEventHandler handler) {
  run_events_ = std::move(handler);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> App::Builder::build(AppConfig config) {
  // A static initialiser runs once per process. XInitThreads has to come before any other Xlib
  // call, and gtk_init_check below opens the display.
  static bool x11_ready = [] {
    if (XInitThreads() == 0) {
      fmt::print(stderr, "Could not initialize X11 thread safety.\n");
      std::fflush(stderr);
      std::abort();
    }
    return true;
  }();
  (void)x11_ready;
  if (!config.application_name.empty()) g_set_application_name(config.application_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("could not open the display"));

  auto impl = std::make_unique<Impl>();
  // The hooks are moved out of the builder, so one builder serves one build().
  impl->setup = std::move(setup_);
  impl->commands = std::move(commands_);
  impl->window_events = std::move(window_events_);
  impl->run_events = std::move(run_events_);
  impl->main = std::make_unique<GtkMainThread>();
  impl->runtime = std::make_unique<Runtime>(config.runtime_threads);
  impl->paths = std::make_unique<Paths>(config.app_id, config.env);
  impl->authority = std::make_unique<Authority>(config.permissions);
  // One rejected capability fails the whole build, and the message names it.
  for (const auto& capability : config.capabilities) {
    if (auto added = impl->authority->add_static(capability); !added) {
      return std::unexpected(fmt::format("capability {}: {}", capability.identifier, added.error().message));
    }
  }
  // 32 x 32 pixels of 4 bytes make 4096 bytes; data of another size is ignored and no default icon
  // is set. The pixbuf keeps its own reference to the bytes, so both local references are dropped
  // here.
  if (config.default_icon_rgba.size() == 32u * 32u * 4u) {
    GBytes* bytes = g_bytes_new(config.default_icon_rgba.data(), config.default_icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
  }
  // Moved only now because the steps above still read the configuration.
  impl->config = std::move(config);
  impl->windows = std::make_unique<gtk::GtkWindowHost>(*impl);
  impl->webviews = std::make_unique<gtk::GtkWebViewHost>(*impl);
  impl->events = std::make_unique<gtk::AppEventSink>(*impl);
  auto app = std::unique_ptr<App>(new App(std::move(impl)));
  // Handlers receive the App through this pointer. It can be set only once the App exists, and it
  // stays valid when the unique_ptr is moved.
  app->impl_->app = app.get();
  return app;
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
  // Cleared first, so that windows destroyed below cannot call the application's handler during
  // teardown.
  impl_->window_events = nullptr;
  for (guint id : impl_->signal_sources) g_source_remove(id);
  // From here the order matters: the queues refuse new jobs, then the runtime stops, and only then
  // do the hosts that jobs and tasks use go away, web views before windows.
  impl_->main->end();
  impl_->runtime->shutdown();
  impl_->webviews.reset();
  impl_->windows.reset();
  if (impl_->loop != nullptr) g_main_loop_unref(impl_->loop);
}

// A second call does nothing, so run() may follow an explicit start().
std::expected<void, std::string> App::start() {
  if (impl_->started) return {};
  impl_->started = true;
  Impl* impl = impl_.get();
  // GLib calls these handlers from the main loop, not in signal context, so they may run ordinary
  // code. They stay installed, so a signal after a prevented exit asks again.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    impl_->signal_sources.push_back(g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->request_exit(std::nullopt);
          return G_SOURCE_CONTINUE;
        },
        impl));
  }
  // Setup completes before Ready is sent; if it fails, Ready is not sent and run() returns the
  // error without looping.
  if (impl_->setup) {
    if (auto done = impl_->setup(*this); !done) return std::unexpected(done.error());
  }
  RunEvent ready{Ready{}};
  if (impl_->run_events) impl_->run_events(*this, ready);
  return {};
}

std::expected<int, std::string> App::run() {
  if (auto started = start(); !started) return std::unexpected(started.error());
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  // Setup or the Ready handler may already have asked to exit, when there was no loop to quit.
  // Entering the loop now would leave nothing to stop it.
  if (!impl_->ending) g_main_loop_run(impl_->loop);
  // The queues close before the Exit handler runs, so work posted from that handler is refused.
  impl_->main->end();
  RunEvent exit_event{Exit{impl_->exit_code}};
  if (impl_->run_events) impl_->run_events(*this, exit_event);
  // _exit does not flush stdio buffers, so it is done by hand.
  std::fflush(stdout);
  std::fflush(stderr);
  // Messages still queued on the session bus would be lost with the process. Without a bus this
  // step is skipped.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // Workers are not joined: their owners have finished what must finish in the Exit handler.
  if (impl_->config.exit_process) _exit(impl_->exit_code);
  // Reached only when exit_process is off; ~App then does the teardown.
  return impl_->exit_code;
}

// Drives the default context itself, so it belongs on the main thread. With a limit of 120 ms and
// nothing happening, it wakes at about 50, 100 and 150 ms and returns at the last, so it can
// overrun by up to one timer period, or longer if a handler is slow.
bool App::iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition gets one last look at the deadline.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Wake at least every 50 ms to re-check the deadline, even with nothing to do.
    guint timer = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    // If something else ended the wait, the timer is still attached and would pile up with the
    // next ones. If it fired, it has already been removed and the lookup finds nothing.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, timer)) g_source_destroy(source);
  }
  return true;
}

MainThread& App::main_thread() noexcept { return *impl_->main; }
bool App::is_main_thread() const noexcept { return impl_->main->is_main_thread(); }
bool App::post_main(Job job) { return impl_->main->post(std::move(job)); }
bool App::idle_main(Job job) { return impl_->main->post_idle(std::move(job)); }
Runtime& App::runtime() noexcept { return *impl_->runtime; }

void App::exit(int code) {
  if (is_main_thread()) {
    impl_->request_exit(code);
    return;
  }
  Impl* impl = impl_.get();
  // A refused post is ignored, because the queue closes only when the application is already
  // ending.
  impl_->main->post([impl, code] { impl->request_exit(code); });
}

StateRegistry& App::states() noexcept { return impl_->states; }
const Paths& App::paths() const noexcept { return *impl_->paths; }
const AppConfig& App::config() const noexcept { return impl_->config; }
Authority& App::authority() noexcept { return *impl_->authority; }

std::expected<void, CapabilityError> App::add_capability(const RuntimeCapability& capability) {
  return impl_->authority->add_capability(capability);
}

EventSink& App::events() noexcept { return *impl_->events; }
std::expected<void, EmitError> App::emit(std::string_view event, const OrderedJson& payload) {
  return impl_->events->emit(event, payload);
}
std::expected<void, EmitError> App::emit_to(std::string_view window, std::string_view event,
                                            const OrderedJson& payload) {
  return impl_->events->emit_to(window, event, payload);
}

const ListenerRegistry& App::listeners() const noexcept { return impl_->listeners; }

WindowHost& App::windows_host() noexcept { return *impl_->windows; }
WebViewHost& App::webviews_host() noexcept { return *impl_->webviews; }
bool App::window_exists(std::string_view label) const { return impl_->windows->exists(label); }
const WebViewRegistry& App::webviews() const noexcept { return impl_->registry; }

NativeView* App::find_native(std::string_view label) noexcept {
  auto* record = impl_->webviews->find(label);
  return record ? &record->native : nullptr;
}

namespace {
WindowError loop_gone() { return {std::string(to_string(MainError::LoopGone))}; }

// Folds two layers of failure into one: a job that could not be completed becomes an E holding the
// queue error's text, otherwise the job's own result passes through. E must be constructible from
// a single string.
template <typename T, typename E>
std::expected<T, E> flatten(MainResult<std::expected<T, E>> got) {
  if (!got) return std::unexpected(E{std::string(to_string(got.error()))});
  return std::move(*got);
}
}  // namespace

template <typename F>
WindowResult<void> App::post_window_op(std::string_view label, F op) {
  if (is_main_thread()) return op(*impl_->windows, label);
  // Gives an off-thread caller an early error for an unknown label. Once the job is queued, the
  // operation's own result is discarded.
  if (!window_exists(label)) return std::unexpected(window_not_found(label));
  Impl* impl = impl_.get();
  // The label is looked up again when the job runs; a window gone by then makes the job a no-op.
  bool posted = impl_->main->post([impl, label = std::string(label), op = std::move(op)]() mutable {
    (void)op(*impl->windows, label);
  });
  if (!posted) return std::unexpected(loop_gone());
  return {};
}

WindowResult<void> App::create_window(WindowOptions options) {
  // The main thread creates the window directly instead of waiting for itself. Other threads
  // block, because they need to know whether creation worked.
  if (is_main_thread()) return impl_->windows->create(options);
  Impl* impl = impl_.get();
  return flatten(on_main_blocking([impl, options = std::move(options)] { return impl->windows->create(options); }));
}

WebViewResult<void> App::create_webview(std::string window, WebViewOptions options) {
  if (is_main_thread()) return impl_->webviews->create(window, std::move(options));
  Impl* impl = impl_.get();
  return flatten(on_main_blocking([impl, window = std::move(window), options = std::move(options)]() mutable {
    return impl->webviews->create(window, std::move(options));
  }));
}

// For operations whose outcome an off-thread caller can do without: the generated method queues
// the call and returns.
#define APPFW_POSTED(name, call)                                                          \
  WindowResult<void> App::name(std::string_view label) {                                  \
    return post_window_op(label, [](WindowHost& host, std::string_view l) { return host.call(l); }); \
  }
APPFW_POSTED(show, show)
APPFW_POSTED(hide, hide)
APPFW_POSTED(minimize, minimize)
APPFW_POSTED(unminimize, unminimize)
APPFW_POSTED(maximize, maximize)
APPFW_POSTED(unmaximize, unmaximize)
APPFW_POSTED(close, close)
APPFW_POSTED(destroy, destroy)
APPFW_POSTED(start_move_drag, start_move_drag)
#undef APPFW_POSTED

WindowResult<void> App::set_decorations(std::string_view label, bool on) {
  return post_window_op(label, [on](WindowHost& host, std::string_view l) { return host.set_decorations(l, on); });
}
WindowResult<void> App::set_fullscreen(std::string_view label, bool on) {
  return post_window_op(label, [on](WindowHost& host, std::string_view l) { return host.set_fullscreen(l, on); });
}
WindowResult<void> App::set_title(std::string_view label, std::string title) {
  return post_window_op(label, [title = std::move(title)](WindowHost& host, std::string_view l) {
    return host.set_title(l, title);
  });
}
WindowResult<void> App::set_inner_size(std::string_view label, LogicalSize size) {
  return post_window_op(label, [size](WindowHost& host, std::string_view l) { return host.set_inner_size(l, size); });
}
WindowResult<void> App::set_position(std::string_view label, LogicalPosition position) {
  return post_window_op(label,
                        [position](WindowHost& host, std::string_view l) { return host.set_position(l, position); });
}

// For calls that need an answer, so an off-thread caller blocks until the main thread has run
// them. Focus is included although it returns no value, which lets its failure reach the caller.
#define APPFW_QUERY(type, name)                                                                           \
  WindowResult<type> App::name(std::string_view label) {                                                 \
    if (is_main_thread()) return impl_->windows->name(label);                                              \
    Impl* impl = impl_.get();                                                                              \
    return flatten(on_main_blocking([impl, label = std::string(label)] { return impl->windows->name(label); })); \
  }
APPFW_QUERY(void, focus)
APPFW_QUERY(bool, is_visible)
APPFW_QUERY(bool, is_focused)
APPFW_QUERY(bool, is_maximized)
APPFW_QUERY(bool, is_fullscreen)
APPFW_QUERY(PhysicalSize, inner_size)
APPFW_QUERY(double, scale_factor)
#undef APPFW_QUERY

WebViewResult<void> App::close_webview(std::string_view label) {
  if (is_main_thread()) return impl_->webviews->close(label);
  if (!impl_->registry.exists(label)) return std::unexpected(webview_not_found(label));
  Impl* impl = impl_.get();
  if (!impl_->main->post([impl, label = std::string(label)] { (void)impl->webviews->close(label); })) {
    return std::unexpected(WebViewError{loop_gone().message});
  }
  return {};
}

WebViewResult<void> App::navigate(std::string_view label, std::string url) {
  if (is_main_thread()) return impl_->webviews->navigate(label, url);
  if (!impl_->registry.exists(label)) return std::unexpected(webview_not_found(label));
  Impl* impl = impl_.get();
  if (!impl_->main->post([impl, label = std::string(label), url = std::move(url)] {
        (void)impl->webviews->navigate(label, url);
      })) {
    return std::unexpected(WebViewError{loop_gone().message});
  }
  return {};
}

// Answers from the registry's record without asking the view, so no hop to the main thread is
// needed.
WebViewResult<std::string> App::webview_url(std::string_view label) const {
  auto info = impl_->registry.find(label);
  if (!info) return std::unexpected(webview_not_found(label));
  return info->url;
}

// Fire and forget from other threads: an error in the queued evaluation is dropped. Use
// evaluate_with_result when the outcome matters.
WebViewResult<void> App::evaluate(std::string_view label, std::string script) {
  if (is_main_thread()) return impl_->webviews->evaluate(label, script);
  if (!impl_->registry.exists(label)) return std::unexpected(webview_not_found(label));
  Impl* impl = impl_.get();
  if (!impl_->main->post([impl, label = std::string(label), script = std::move(script)] {
        (void)impl->webviews->evaluate(label, script);
      })) {
    return std::unexpected(WebViewError{loop_gone().message});
  }
  return {};
}

// Takes its strings by value because a coroutine can outlive the caller's arguments. It posts even
// from the main thread, then suspends instead of blocking, so the loop stays free to run the job.
base::Awaitable<WebViewResult<std::string>> App::evaluate_with_result(std::string label, std::string script,
                                                                       std::optional<base::Clock::duration> limit) {
  auto [tx, rx] = base::make_oneshot<WebViewResult<std::string>>();
  Impl* impl = impl_.get();
  bool posted = impl_->main->post([impl, label, script = std::move(script), tx = std::move(tx)]() mutable {
    // The callback owns the sender. If it is destroyed without being called, the receive below
    // fails and the caller gets the Dropped error.
    impl->webviews->evaluate_with_result(label, script, [tx = std::move(tx)](WebViewResult<std::string> r) mutable {
      tx.send(std::move(r));
    });
  });
  if (!posted) co_return std::unexpected(WebViewError{loop_gone().message});
  std::optional<base::Deadline> deadline;
  // The limit counts from the moment of posting, so time spent waiting in the queue uses it up.
  // Without a limit the wait is open-ended.
  if (limit) deadline = base::Clock::now() + *limit;
  auto got = co_await rx.receive(deadline);
  if (!got) {
    co_return std::unexpected(WebViewError{got.error() == base::OneShotError::TimedOut
                                               ? std::string(to_string(MainError::TimedOut))
                                               : std::string(to_string(MainError::Dropped))});
  }
  co_return std::move(*got);
}

// The result is borrowed from the host's record and is null for an unknown label. As with any GTK
// object, use it on the main thread. The cast holds because build() creates no other kind of host.
GtkWindow* native_window(App& app, std::string_view label) {
  auto* record = static_cast<gtk::GtkWindowHost&>(app.windows_host()).find(label);
  return record ? GTK_WINDOW(record->window) : nullptr;
}

GtkBox* native_box(App& app, std::string_view label) {
  auto* record = static_cast<gtk::GtkWindowHost&>(app.windows_host()).find(label);
  return record ? GTK_BOX(record->box) : nullptr;
}

WebKitWebView* native_webview(App& app, std::string_view label) {
  auto* record = static_cast<gtk::GtkWebViewHost&>(app.webviews_host()).find(label);
  return record ? record->view : nullptr;
}

void set_child_container(App& app, std::string_view window, GtkFixed* container) {
  // An unknown window is ignored without an error.
  if (auto* record = static_cast<gtk::GtkWindowHost&>(app.windows_host()).find(window)) {
    record->child_container = container;
  }
}

}  // namespace app_framework

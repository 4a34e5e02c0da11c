// The application: GTK main loop, runtime, managed state, windows, web views, page bridge, capabilities and
// events. This header carries no GTK type; adapters that need the widgets include "app_framework/gtk_access.hpp".
//
// Threads. Everything here may be called from any thread unless it says "main thread". Calls made on the main
// thread run inline; from other threads, setters are posted in order and return at once (failing only once the
// loop has ended), while getters and creation wait for the main thread (`on_main_blocking` underneath: never call
// them from a runtime thread that the main thread might be waiting for; in coroutines use `on_main` with a
// closure over `windows_host()` / `webviews_host()` instead).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_framework/assets.hpp"
#include "app_framework/automation.hpp"
#include "app_framework/capabilities.hpp"
#include "app_framework/events.hpp"
#include "app_framework/invoke.hpp"
#include "app_framework/main_thread.hpp"
#include "app_framework/paths.hpp"
#include "app_framework/runtime.hpp"
#include "app_framework/state.hpp"
#include "app_framework/webviews.hpp"
#include "app_framework/windows.hpp"

namespace app_framework {

inline constexpr std::string_view default_app_id = "example.ormel.desktop";
// The name pages post their calls to.
inline constexpr std::string_view ipc_handler_name = "ormelDesktopIpc";

// Run events, delivered to the run-event handler on the main thread.
struct Ready {};  // the loop is about to run; setup has run
class ExitRequested {
 public:
  explicit ExitRequested(std::optional<int> code) : code_(code) {}
  // The code `exit` was asked for; none for a signal.
  std::optional<int> code() const noexcept { return code_; }
  // Keeps the application running; whoever prevents calls `exit` again when ready.
  void prevent() noexcept { prevented_ = true; }
  bool prevented() const noexcept { return prevented_; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};
struct Exit {
  int code = 0;
};
using RunEvent = std::variant<Ready, ExitRequested, Exit>;

class App;
using SetupHook = std::function<std::expected<void, std::string>(App&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using AppWindowEventHandler = std::function<void(App&, WindowEvent&)>;

struct AppConfig {
  std::string app_id = std::string(default_app_id);
  std::string application_name;           // g_set_application_name; empty leaves it unset
  std::string content_security_policy;    // for local pages; empty sends none
  std::shared_ptr<const AssetSource> assets;
  std::vector<std::uint8_t> default_icon_rgba;  // 32×32 RGBA, rows top to bottom; empty for none
  PermissionTable permissions;
  std::vector<Capability> capabilities;   // static ones
  std::size_t runtime_threads = 0;        // 0: max(4, cores)
  // Whether the end of the loop ends the process (`_exit`). Off in tests: `run` then returns the code.
  bool exit_process = true;
  // Driven by a WebDriver (see automation_requested): the local-page context allows automation, and every view is
  // created in it as controlled by it, so that the driver sees each as a window. WebKit drives one context only, so
  // a view of any other storage then gets a private store of its own there: nothing on disk, nothing shared.
  bool automation = false;
  AutomationInfo automation_info;
  EnvLookup env = process_env();
};

// Opaque access to a view's native objects (see gtk_access.hpp).
struct NativeView;

// What a `with_webview` job gets: the view's labels, the host, and its native objects.
struct WebViewRef {
  const std::string& label;
  const std::string& window;
  WebViewHost& host;
  NativeView& native;
};

class App {
 public:
  class Builder {
   public:
    Builder& setup(SetupHook hook);
    Builder& commands(CommandHandler handler);
    Builder& window_events(AppWindowEventHandler handler);
    Builder& run_events(RunEventHandler handler);
    // On the thread that becomes the main thread: X11 thread safety (aborts with "Could not initialize X11
    // thread safety." when refused), the application name, GTK, the default icon, the runtime.
    std::expected<std::unique_ptr<App>, std::string> build(AppConfig config);

   private:
    SetupHook setup_;
    CommandHandler commands_;
    AppWindowEventHandler window_events_;
    RunEventHandler run_events_;
  };

  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Main thread: runs setup (an error ends `run` with it), raises Ready, and runs the loop until an unprevented
  // exit. Then raises Exit, flushes stdio and, with `exit_process`, ends the process with the code.
  std::expected<int, std::string> run();
  // Main thread, for tests: runs setup and raises Ready without entering the loop; drive it with
  // `iterate_until`.
  std::expected<void, std::string> start();
  // Main thread, for tests: iterates the GLib loop until `done` holds or `limit` passes; returns `done()`.
  bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // ---- main thread and runtime ----
  MainThread& main_thread() noexcept;
  bool is_main_thread() const noexcept;
  bool post_main(Job job);
  bool idle_main(Job job);
  template <typename F>
  base::Awaitable<MainResult<detail::MainValue<F>>> on_main(F fn, std::optional<base::Clock::duration> limit = {}) {
    return app_framework::on_main(main_thread(), std::move(fn), limit);
  }
  template <typename F>
  MainResult<detail::MainValue<F>> on_main_blocking(F fn, std::optional<base::Clock::duration> limit = {}) {
    return app_framework::on_main_blocking(main_thread(), std::move(fn), limit);
  }
  // Runs `fn(WebViewRef&)` on the main thread after the work queued before it. The view is looked up when the job
  // runs; when it is gone the job is dropped (Dropped). A job doing nothing is a barrier.
  template <typename F>
  base::Awaitable<MainResult<std::invoke_result_t<F&, WebViewRef&>>> with_webview(
      std::string label, F fn, std::optional<base::Clock::duration> limit = {}) {
    using R = std::invoke_result_t<F&, WebViewRef&>;
    return on_main(
        [this, label = std::move(label), fn = std::move(fn)]() mutable -> MainResult<R> {
          return visit_webview<R>(label, fn);
        },
        limit);
  }
  template <typename F>
  MainResult<std::invoke_result_t<F&, WebViewRef&>> with_webview_blocking(
      std::string label, F fn, std::optional<base::Clock::duration> limit = {}) {
    using R = std::invoke_result_t<F&, WebViewRef&>;
    return on_main_blocking(
        [this, label = std::move(label), fn = std::move(fn)]() mutable -> MainResult<R> {
          return visit_webview<R>(label, fn);
        },
        limit);
  }
  Runtime& runtime() noexcept;

  // Raises ExitRequested{code} on the main thread (posted from other threads).
  void exit(int code);

  // ---- state, paths, configuration ----
  StateRegistry& states() noexcept;
  template <typename T>
  bool manage(T value) {
    return states().manage(std::move(value));
  }
  template <typename T>
  T& state() const {
    return const_cast<App*>(this)->states().template state<T>();
  }
  template <typename T>
  T* try_state() const {
    return const_cast<App*>(this)->states().template try_state<T>();
  }
  const Paths& paths() const noexcept;
  const AppConfig& config() const noexcept;

  // ---- capabilities and events ----
  Authority& authority() noexcept;
  std::expected<void, CapabilityError> add_capability(const RuntimeCapability& capability);
  EventSink& events() noexcept;
  // Payload keys keep their order (see EventSink); a `Json` payload converts.
  std::expected<void, EmitError> emit(std::string_view event, const OrderedJson& payload);
  std::expected<void, EmitError> emit_to(std::string_view window, std::string_view event, const OrderedJson& payload);
  // Which views listen for which events, as pages registered them (thread-safe).
  const ListenerRegistry& listeners() const noexcept;

  // ---- windows ----
  // Main thread only.
  WindowHost& windows_host() noexcept;
  WebViewHost& webviews_host() noexcept;
  // Thread-safe.
  bool window_exists(std::string_view label) const;
  const WebViewRegistry& webviews() const noexcept;

  WindowResult<void> create_window(WindowOptions options);
  WebViewResult<void> create_webview(std::string window, WebViewOptions options);
  // Posted setters.
  WindowResult<void> show(std::string_view label);
  WindowResult<void> hide(std::string_view label);
  WindowResult<void> minimize(std::string_view label);
  WindowResult<void> unminimize(std::string_view label);
  WindowResult<void> maximize(std::string_view label);
  WindowResult<void> unmaximize(std::string_view label);
  WindowResult<void> close(std::string_view label);
  WindowResult<void> destroy(std::string_view label);
  WindowResult<void> set_decorations(std::string_view label, bool on);
  WindowResult<void> set_fullscreen(std::string_view label, bool on);
  WindowResult<void> set_title(std::string_view label, std::string title);
  WindowResult<void> set_inner_size(std::string_view label, LogicalSize size);
  WindowResult<void> set_position(std::string_view label, LogicalPosition position);
  WindowResult<void> start_move_drag(std::string_view label);
  // Waits for the main thread.
  WindowResult<void> focus(std::string_view label);
  WindowResult<bool> is_visible(std::string_view label);
  WindowResult<bool> is_focused(std::string_view label);
  WindowResult<bool> is_maximized(std::string_view label);
  WindowResult<bool> is_fullscreen(std::string_view label);
  WindowResult<PhysicalSize> inner_size(std::string_view label);
  WindowResult<double> scale_factor(std::string_view label);

  // ---- web views ----
  WebViewResult<void> close_webview(std::string_view label);
  WebViewResult<void> navigate(std::string_view label, std::string url);
  // The cached current URL (thread-safe, no main-thread round trip).
  WebViewResult<std::string> webview_url(std::string_view label) const;
  // Runs a script in the view's top frame; failures are ignored.
  WebViewResult<void> evaluate(std::string_view label, std::string script);
  // Runs a script and completes with its result as JSON text (empty for undefined or a throw).
  base::Awaitable<WebViewResult<std::string>> evaluate_with_result(std::string label, std::string script,
                                                                   std::optional<base::Clock::duration> limit = {});

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  template <typename R, typename F>
  MainResult<R> visit_webview(const std::string& label, F& fn) {
    NativeView* native = find_native(label);
    auto info = webviews().find(label);
    if (native == nullptr || !info) return std::unexpected(MainError::Dropped);
    WebViewRef ref{info->label, info->window, webviews_host(), *native};
    if constexpr (std::is_void_v<R>) {
      fn(ref);
      return {};
    } else {
      return fn(ref);
    }
  }
  NativeView* find_native(std::string_view label) noexcept;
  template <typename F>
  WindowResult<void> post_window_op(std::string_view label, F op);

  std::unique_ptr<Impl> impl_;
};

}  // namespace app_framework

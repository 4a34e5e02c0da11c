// The inline browser in a real application under Xvfb: the web view "main" shows a dashboard served from loopback
// with the document bridge, tabs open over it, and the page command `native_browser_request` is served by the
// program's command surface with the inline browser's own body. Shared by the GTK tests of the inline browser.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <app_framework/app.hpp>
#include <app_framework/gtk_access.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "browser/native_browser.hpp"
#include "browser/native_browser_platform.hpp"
#include "browser/native_browser_request_command.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "shell/commands.hpp"

// Last: Xlib's macros (None, True, ...) would break the headers above.
#include <gdk/gdkx.h>

namespace native_browser::testing_harness {

using namespace std::chrono_literals;
using nlohmann::json;

class NoAssets : public app_framework::AssetSource {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

class BrowserUnderTest {
 public:
  // How long a new tab waits for its set-up load here: a busy machine can take longer than the program's own wait
  // to start a tab's web process, and a tab that went on without its set-up is another case, with tests of its own
  // that cut the wait short.
  static constexpr std::chrono::seconds kSetUpLimit{120};

  bool start() {
    if (std::getenv("DISPLAY") == nullptr) return false;
    app_framework::PermissionTable permissions;
    for (auto command : {"native_browser_request", "native_device_settings_request", "window_chrome_request",
                         "window_chrome_drag"}) {
      permissions.add_app_command(command);
    }
    app_framework::AppConfig config;
    config.app_id = "example.ormel.browsertest" + std::to_string(::getpid());
    config.exit_process = false;
    config.runtime_threads = 2;
    config.assets = std::make_shared<NoAssets>();
    config.permissions = std::move(permissions);
    // The inline browser's page command goes through the program's command surface to its own body; the window
    // chrome the dashboard also carries only asks for its frame.
    surface_ = std::make_shared<desktop::commands::CommandSurface>(
        [](std::move_only_function<void()> job) { job(); },
        [this](std::move_only_function<void()> job) { boost::asio::post(app_->runtime().executor(), std::move(job)); });
    app_framework::App::Builder builder;
    builder.commands([this](app_framework::Invocation& call) {
      // Every page call is noted; a tab page must never get here.
      {
        std::lock_guard lock(mutex_);
        calls.push_back(call.caller().webview + " " + call.command());
      }
      if (call.command() == "native_browser_request") return surface_->handle(call);
      call.resolve(nlohmann::ordered_json{{"maximized", false}, {"fullscreen", false}, {"focused", true}});
      return true;
    });
    auto built = builder.build(std::move(config));
    if (!built) {
      ADD_FAILURE() << built.error();
      return false;
    }
    app_ = std::move(*built);
    bridge_ = std::make_shared<native_browser_bridge::NativeBrowserBridgeState>("1.2.3");
    app_->manage(bridge_);
    browser_ = NativeBrowserState::manage(*app_);
    browser_->set_set_up_limit(kSetUpLimit);
    install_request_command(*app_, *surface_);
    auto started = app_->start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return started.has_value();
  }

  // The dashboard in the main window, as the shell builds it, reported ready once loaded. Without a new selection
  // the document stays the one selected last (a new one would close the tabs at its first load).
  void open_dashboard(const std::string& address, bool select = true) {
    if (select) {
      auto selected = bridge_->select(*app_, *base::Url::parse(address), true);
      ASSERT_TRUE(selected && *selected);
      script_ = **selected;
    }
    if (!app_->window_exists("main")) {
      app_framework::WindowOptions window;
      window.label = "main";
      window.title = "main";
      window.inner_size = {800, 600};
      ASSERT_TRUE(app_->create_window(window));
    }
    app_framework::WebViewOptions view;
    view.label = "main";
    view.url = address;
    view.bridge = true;
    view.user_scripts = {script_};
    view.on_page_load = [this](const std::string& label, const std::string&, app_framework::PageLoadEvent event) {
      native_browser_bridge::page_load(*app_, label, event == app_framework::PageLoadEvent::Started,
                                       bridge_->document_token());
    };
    ASSERT_TRUE(app_->create_webview("main", std::move(view)));
    ASSERT_TRUE(spin_until([&] {
      auto document = bridge_->authorize(*app_, "main", bridge_->document_token().value_or(""));
      return document.has_value();
    }));
  }

  std::uint64_t generation() {
    return bridge_->authorize(*app_, "main", bridge_->document_token().value_or(""))->generation;
  }

  // Runs `body` on the runtime under the browser's lock and spins the loop until it ends.
  template <typename T>
  T locked(std::function<base::Awaitable<T>(NativeBrowserState&, BrowserHost&)> body) {
    auto result = std::make_shared<std::optional<T>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto browser = browser_;
    app_->runtime().spawn([browser, body, result, done]() -> base::Awaitable<void> {
      auto guard = co_await browser->lock().lock();
      auto work = body(*browser, browser->host());
      *result = co_await std::move(work);
      done->store(true);
    });
    EXPECT_TRUE(spin_until([&] { return done->load(); }));
    return std::move(result->value());
  }

  std::expected<std::string, std::string> open_tab(const std::string& id, const std::string& url,
                                                   std::optional<std::uint64_t> generation) {
    return locked<std::expected<std::string, std::string>>(
        [id, url, generation](NativeBrowserState& state, BrowserHost&) {
          return state.create(id, *browser_url(url), "session-1", std::nullopt, generation);
        });
  }

  void present(const std::string& scope, const std::string& id, Rect rect) {
    auto laid_out = locked<std::expected<void, std::string>>([&, scope, id, rect](NativeBrowserState&, BrowserHost& host) {
      host.presentations[scope] = {id, rect, ++host.sequence_counter};
      return host.layout(*app_);
    });
    ASSERT_TRUE(laid_out) << laid_out.error();
  }

  Tab tab(const std::string& id) {
    return locked<Tab>([id](NativeBrowserState&, BrowserHost& host) -> base::Awaitable<Tab> {
      auto found = host.tab(id);
      co_return found ? **found : Tab{};
    });
  }
  std::vector<Tab> tabs() {
    return locked<std::vector<Tab>>([](NativeBrowserState&, BrowserHost& host) -> base::Awaitable<std::vector<Tab>> {
      co_return host.tabs;
    });
  }

  // The tab list as the dashboard page last received it.
  json published() {
    std::string text = eval("main", "JSON.stringify(window.__TARNWICK_NATIVE_BROWSER__ || null)");
    auto outer = json::parse(text, nullptr, false);
    if (!outer.is_string()) return json();
    return json::parse(outer.get<std::string>(), nullptr, false);
  }
  // Waits until the published tab `id` satisfies `check`.
  json published_tab_until(const std::string& id, const std::function<bool(const json&)>& check) {
    json last;
    spin_until([&] {
      json state = published();
      if (state.is_object()) {
        for (const auto& t : state["tabs"]) {
          if (t["id"] == id) last = t;
        }
      }
      if (!last.is_null() && check(last)) return true;
      spin_for(30ms);
      return false;
    });
    return last;
  }

  std::string eval(const std::string& view, const std::string& script) {
    std::optional<std::string> result;
    app_->webviews_host().evaluate_with_result(view, script, [&](app_framework::WebViewResult<std::string> r) {
      result = r ? *r : "<error: " + r.error().message + ">";
    });
    EXPECT_TRUE(spin_until([&] { return result.has_value(); })) << script;
    return result.value_or("<no answer>");
  }
  std::string eval_until(const std::string& view, const std::string& script, const std::string& expected) {
    std::string last;
    spin_until([&] {
      last = eval(view, script);
      if (last == expected) return true;
      spin_for(30ms);
      return false;
    });
    return last;
  }

  // Generous: on a heavily loaded machine the first load of the dashboard alone, which starts a web process and a
  // network process, was seen to take more than 20 s. Only a wait that fails runs this long.
  bool spin_until(const std::function<bool()>& done) { return app_->iterate_until(done, 60s); }
  void spin_for(std::chrono::milliseconds span) {
    app_->iterate_until([] { return false; }, span);
  }

  // The whole main window as a person sees it, dashboard and tabs together.
  void screenshot(const std::string& name) {
    spin_for(200ms);  // let the last layout paint; nothing is asserted on it
    GtkWindow* window = app_framework::native_window(*app_, "main");
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
    ASSERT_NE(pixbuf, nullptr) << name;
    std::filesystem::path folder = ORMEL_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, (folder / ("browser-" + name + ".png")).c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
  }

  // Where the tab web view sits: its parent container's kind and its allocation.
  struct Placement {
    bool in_layer = false;
    bool in_box = false;
    bool visible = false;
    GtkAllocation allocation{};
  };
  // The placement once GTK's own allocation pass agrees with `expected` (or the last one seen).
  Placement settled(const std::string& label, std::tuple<int, int, int, int> expected) {
    Placement last;
    spin_until([&] {
      last = placement(label);
      auto& a = last.allocation;
      if (std::tuple(a.x, a.y, a.width, a.height) == expected) return true;
      spin_for(20ms);
      return false;
    });
    return last;
  }
  Placement placement(const std::string& label) {
    GtkWidget* widget = GTK_WIDGET(app_framework::native_webview(*app_, label));
    Placement out;
    GtkWidget* parent = gtk_widget_get_parent(widget);
    GtkWidget* overlay = parent ? gtk_widget_get_parent(parent) : nullptr;
    out.in_layer = parent && GTK_IS_FIXED(parent) && overlay && GTK_IS_OVERLAY(overlay) &&
                   std::string_view(gtk_widget_get_name(overlay)) == native_browser_platform::overlay_name;
    out.in_box = parent && GTK_IS_BOX(parent);
    out.visible = gtk_widget_get_visible(widget);
    gtk_widget_get_allocation(widget, &out.allocation);
    return out;
  }

  // A real click through the X server at the centre of the tab web view. Tests in parallel share the display, so
  // the window is raised first and the button pressed only once the pointer is over this very view.
  bool click(const std::string& label) {
    using Motion = int (*)(Display*, int, int, int, unsigned long);
    using Button = int (*)(Display*, unsigned int, int, unsigned long);
    void* xtest = dlopen("libXtst.so.6", RTLD_NOW);
    if (xtest == nullptr) return false;
    auto motion = reinterpret_cast<Motion>(dlsym(xtest, "XTestFakeMotionEvent"));
    auto button = reinterpret_cast<Button>(dlsym(xtest, "XTestFakeButtonEvent"));
    GtkWidget* widget = GTK_WIDGET(app_framework::native_webview(*app_, label));
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    gdk_window_raise(gtk_widget_get_window(toplevel));
    GdkDisplay* gdk_display = gdk_display_get_default();
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display));
    bool over = spin_until([&] {
      GtkAllocation allocation;
      gtk_widget_get_allocation(widget, &allocation);
      int cx = 0, cy = 0, x = 0, y = 0;
      gtk_widget_translate_coordinates(widget, toplevel, allocation.width / 2, allocation.height / 2, &cx, &cy);
      gdk_window_get_origin(gtk_widget_get_window(toplevel), &x, &y);
      motion(display, -1, x + cx, y + cy, 0);
      gdk_display_flush(gdk_display);
      spin_for(20ms);
      GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
      if (under != nullptr && gdk_window_get_toplevel(under) == gtk_widget_get_window(toplevel)) return true;
      gdk_window_raise(gtk_widget_get_window(toplevel));
      return false;
    });
    if (!over) return false;
    button(display, 1, 1, 0);
    button(display, 1, 0, 0);
    gdk_display_flush(gdk_display);
    return true;
  }

  // Sends `message` the way a dashboard page's own script does, through the bridge's `tarnwickBrowser` adapter,
  // and gives what the page's promise resolved with (the adapter turns a rejection into {"ok": false, "error"}).
  json page_request(const json& message) {
    std::string sent = eval("main", "window.ask(" + message.dump() + ")");
    std::string reply = eval_until_not("main", "JSON.stringify(window.replies[" + sent + "] ?? null)", "\"null\"");
    auto outer = json::parse(reply, nullptr, false);
    if (!outer.is_string()) return json("<no reply: " + reply + ">");
    return json::parse(outer.get<std::string>(), nullptr, false);
  }
  std::string eval_until_not(const std::string& view, const std::string& script, const std::string& unwanted) {
    std::string last;
    spin_until([&] {
      last = eval(view, script);
      if (last != unwanted) return true;
      spin_for(20ms);
      return false;
    });
    return last;
  }
  // Closes the main web view as the shell does before it shows another dashboard.
  void close_dashboard() {
    ASSERT_TRUE(native_browser_platform::detach_surface(*app_, "main"));
    ASSERT_TRUE(app_->close_webview("main"));
  }

  app_framework::App& app() { return *app_; }
  native_browser_bridge::NativeBrowserBridgeState& bridge() { return *bridge_; }
  std::vector<std::string> noted_calls() {
    std::lock_guard lock(mutex_);
    return calls;
  }

 private:
  std::unique_ptr<app_framework::App> app_;
  std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState> bridge_;
  std::shared_ptr<NativeBrowserState> browser_;
  std::shared_ptr<desktop::commands::CommandSurface> surface_;
  std::string script_;
  std::mutex mutex_;
  std::vector<std::string> calls;
};

}  // namespace native_browser::testing_harness

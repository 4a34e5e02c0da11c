// Inline browser tabs in real WebKitGTK web views: a dashboard served from one loopback origin in the web view
// "main" with the document bridge, and tab pages served from another. Requests are made through the browser state
// itself, as the request handling does; what the page sees is read from the dashboard's published state.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <app_framework/app.hpp>
#include <app_framework/gtk_access.hpp>
#include <nlohmann/json.hpp>
#include <test_support/loopback_server.hpp>

#include "native_browser.hpp"
#include "native_browser_bridge.hpp"
#include "native_browser_platform.hpp"

// Last: Xlib's macros (None, True, ...) would break the headers above.
#include <gdk/gdkx.h>

namespace native_browser {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class NoAssets : public app_framework::AssetSource {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

class BrowserUnderTest {
 public:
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
    app_framework::App::Builder builder;
    builder.commands([this](app_framework::Invocation& call) {
      // Every page call is noted; a tab page must never get here.
      std::lock_guard lock(mutex_);
      calls.push_back(call.caller().webview + " " + call.command());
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

  bool spin_until(const std::function<bool()>& done) { return app_->iterate_until(done, 20s); }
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

  app_framework::App& app() { return *app_; }
  std::vector<std::string> noted_calls() {
    std::lock_guard lock(mutex_);
    return calls;
  }

 private:
  std::unique_ptr<app_framework::App> app_;
  std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState> bridge_;
  std::shared_ptr<NativeBrowserState> browser_;
  std::string script_;
  std::mutex mutex_;
  std::vector<std::string> calls;
};

constexpr const char* dashboard_page = R"(<!doctype html><title>Dashboard</title>
<body style="margin:0;background:#dfe7f1;font:16px sans-serif"><h1 style="margin:300px 0 0 420px">Dashboard</h1>)";

// Serves the dashboard on one origin and the tab pages on another.
struct Pages {
  test_support::LoopbackServer dashboard;
  test_support::LoopbackServer web;
  Pages() {
    dashboard.add("/dash", "text/html", dashboard_page);
    web.add("/page.html", "text/html", R"(<!doctype html><title>Framed</title>
<body style="background:#fbe3c4;margin:0"><h2>Tab page</h2>
<iframe id=f src="/frame.html" onload="window.frameLoads = (window.frameLoads || 0) + 1"></iframe>
<iframe src="/frame.html"></iframe></body>)");
    web.add("/frame.html", "text/html", "<!doctype html><title>Inner</title><p>frame one</p>");
    web.add("/frame2.html", "text/html", "<!doctype html><title>Inner two</title><p>frame two</p>");
    web.add("/second.html", "text/html", "<!doctype html><title>Second</title><body style='background:#c9f0d3'>2</body>");
    web.add("/popup.html", "text/html", R"html(<!doctype html><title>Popups</title>
<body style="margin:0"><button id=b style="width:100vw;height:100vh"
  onclick="window.open('/clicked.html')">open</button>
<script>setTimeout(function () { window.timerResult = window.open('/timer.html'); window.timerTried = true; }, 0);
</script></body>)html");
    web.add("/clicked.html", "text/html", "<!doctype html><title>Clicked</title><p>from a click</p>");
    web.add("/timer.html", "text/html", "<!doctype html><title>Timer</title><p>from a timer</p>");
    web.add("/probe.html", "text/html", R"(<!doctype html><title>Probe</title><script>
window.probe = {
  handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ormelDesktopIpc),
  internals: typeof window.__ORMEL_DESKTOP_INTERNALS__,
  desktop: typeof window.__ORMEL_DESKTOP__,
  state: typeof window.__TARNWICK_NATIVE_BROWSER__,
  gateways: typeof window.__TARNWICK_NATIVE_GATEWAYS__,
  browser: typeof window.tarnwickBrowser
};
window.addEventListener('tarnwick:native-browser-state', function () { window.probe.event = true; });
</script>)");
  }
};

TEST(InlineBrowser, TabsOpenOverTheDashboardFollowTheWindowAndOnlyTheirMainFrame) {
  Pages pages;
  BrowserUnderTest t;
  if (!t.start()) GTEST_SKIP() << "no display";
  t.open_dashboard(pages.dashboard.url("/dash"));

  // A request of an older document opens nothing.
  auto stale = t.open_tab("stale", pages.web.url("/page.html"), t.generation() + 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "The native browser document changed.");
  EXPECT_TRUE(t.tabs().empty());

  auto opened = t.open_tab("t1", pages.web.url("/page.html"), t.generation());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, "t1");
  EXPECT_EQ(t.open_tab("t1", pages.web.url("/second.html"), t.generation()).error(),
            "This browser tab already exists.");
  Tab tab = t.tab("t1");
  EXPECT_TRUE(tab.label.starts_with("inline-browser-")) << tab.label;
  EXPECT_EQ(tab.label.size(), std::string("inline-browser-").size() + 36);

  json loaded = t.published_tab_until("t1", [](const json& j) { return j["title"] == "Framed" && !j["loading"]; });
  // The tab's history begins with the blank page it was set up on.
  EXPECT_EQ(loaded, json::parse(R"({"canGoBack":true,"canGoForward":false,"id":"t1","loading":false,)"
                                R"("openedBy":"web","sessionKey":"session-1","title":"Framed","url":")" +
                                pages.web.url("/page.html") + "\"}"));

  // An iframe navigating leaves the record alone; a title change afterwards shows that the tab's events got through.
  EXPECT_EQ(t.eval_until(tab.label, "window.frameLoads || 0", "1"), "1");
  t.eval(tab.label, "document.getElementById('f').src = '/frame2.html'; 0");
  EXPECT_EQ(t.eval_until(tab.label, "window.frameLoads || 0", "2"), "2");
  t.eval(tab.label, "document.title = 'After the frame'; 0");
  json after = t.published_tab_until("t1", [](const json& j) { return j["title"] == "After the frame"; });
  EXPECT_EQ(after["url"], pages.web.url("/page.html"));
  EXPECT_EQ(after["loading"], false);
  Tab record = t.tab("t1");
  EXPECT_TRUE(record.settled);
  EXPECT_FALSE(record.load_failed);

  // Presented partly outside the window: clipped into the placement layer over the dashboard, and shown.
  t.present("side", "t1", Rect{-50, -20, 300, 200});
  auto placed = t.settled(tab.label, {0, 0, 250, 180});
  EXPECT_TRUE(placed.in_layer);
  EXPECT_TRUE(placed.visible);
  EXPECT_EQ(std::tuple(placed.allocation.x, placed.allocation.y, placed.allocation.width, placed.allocation.height),
            std::tuple(0, 0, 250, 180));
  t.present("main", "t1", Rect{400.5, 100, 300, 250.5});
  placed = t.settled(tab.label, {401, 100, 300, 251});
  EXPECT_EQ(std::tuple(placed.allocation.x, placed.allocation.y, placed.allocation.width, placed.allocation.height),
            std::tuple(401, 100, 300, 251));
  t.screenshot("tab-over-dashboard");

  // The window shrinks: the next layout clips the tab to the new extent; entirely outside, it is hidden in place.
  ASSERT_TRUE(t.app().set_inner_size("main", {600, 300}));
  ASSERT_TRUE(t.spin_until([&] {
    auto size = t.app().windows_host().inner_size("main");
    return size && size->width == 600 && size->height == 300;
  }));
  auto browser = t.app().state<std::shared_ptr<NativeBrowserState>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  t.app().runtime().spawn([browser, done]() -> base::Awaitable<void> {
    auto work = browser->resize();
    co_await std::move(work);
    done->store(true);
  });
  ASSERT_TRUE(t.spin_until([&] { return done->load(); }));
  placed = t.settled(tab.label, {401, 100, 200, 200});
  EXPECT_TRUE(placed.visible);
  EXPECT_EQ(std::tuple(placed.allocation.x, placed.allocation.y, placed.allocation.width, placed.allocation.height),
            std::tuple(401, 100, 200, 200));
  t.screenshot("tab-after-resize");
  t.present("main", "t1", Rect{700, 10, 50, 50});
  placed = t.placement(tab.label);
  EXPECT_FALSE(placed.visible);
  EXPECT_EQ(placed.allocation.x, 401);

  // Navigated: the record follows the main frame to the new page and its history.
  ASSERT_TRUE(t.app().navigate(tab.label, pages.web.url("/second.html")));
  json second = t.published_tab_until(
      "t1", [](const json& j) { return j["title"] == "Second" && !j["loading"] && j["canGoBack"] == true; });
  EXPECT_EQ(second["url"], pages.web.url("/second.html"));
  EXPECT_FALSE(t.tab("t1").requested_url.has_value());

  // A load that fails ends with the tab not loading and marked failed, so it is never reused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/";
  ASSERT_TRUE(t.app().navigate(tab.label, refused));
  ASSERT_TRUE(t.spin_until([&] {
    Tab now = t.tab("t1");
    if (now.load_failed && !now.loading) return true;
    t.spin_for(30ms);
    return false;
  }));
  EXPECT_EQ(t.published_tab_until("t1", [](const json& j) { return !j["loading"]; })["loading"], false);

  // A second tab shares the first one's web process and context.
  ASSERT_TRUE(t.open_tab("t2", "about:blank", t.generation()));
  Tab blank = t.tab("t2");
  EXPECT_FALSE(blank.loading);
  EXPECT_TRUE(blank.settled);
  EXPECT_EQ(webkit_web_view_get_context(app_framework::native_webview(t.app(), blank.label)),
            webkit_web_view_get_context(app_framework::native_webview(t.app(), tab.label)));
  EXPECT_NE(webkit_web_view_get_context(app_framework::native_webview(t.app(), blank.label)),
            webkit_web_view_get_context(app_framework::native_webview(t.app(), "main")));

  // The dashboard is replaced as the shell does it, the surface taken apart and the view closed on this (the main)
  // thread at once: the tabs outlive it, hidden in the window's box beside the dashboard.
  t.present("main", "t1", Rect{10, 10, 300, 200});
  ASSERT_TRUE(t.settled(tab.label, {10, 10, 300, 200}).in_layer);
  ASSERT_TRUE(native_browser_platform::detach_surface(t.app(), "main"));
  ASSERT_TRUE(t.app().close_webview("main"));
  for (const auto& label : {tab.label, blank.label}) {
    auto kept = t.placement(label);
    EXPECT_TRUE(kept.in_box) << label;
    EXPECT_FALSE(kept.in_layer) << label;
    EXPECT_FALSE(kept.visible) << label;
  }
  // A detach without a prepared surface, or without the view, changes nothing and succeeds.
  EXPECT_TRUE(native_browser_platform::detach_surface(t.app(), "main"));
  t.open_dashboard(pages.dashboard.url("/dash"), false);
  GtkWidget* dashboard = GTK_WIDGET(app_framework::native_webview(t.app(), "main"));
  EXPECT_TRUE(GTK_IS_BOX(gtk_widget_get_parent(dashboard)));
  EXPECT_TRUE(native_browser_platform::detach_surface(t.app(), "main"));
  EXPECT_TRUE(GTK_IS_BOX(gtk_widget_get_parent(dashboard)));
  // The next tab prepares the new dashboard's surface, and the next layout brings the surviving tab into its layer.
  ASSERT_TRUE(t.open_tab("t3", "about:blank", t.generation()));
  t.present("main", "t1", Rect{20, 30, 320, 240});
  placed = t.settled(tab.label, {20, 30, 320, 240});
  EXPECT_TRUE(placed.in_layer);
  EXPECT_TRUE(placed.visible);
  EXPECT_EQ(std::tuple(placed.allocation.x, placed.allocation.y, placed.allocation.width, placed.allocation.height),
            std::tuple(20, 30, 320, 240));
  EXPECT_EQ(gtk_widget_get_parent(gtk_widget_get_parent(GTK_WIDGET(app_framework::native_webview(t.app(), tab.label)))),
            gtk_widget_get_parent(dashboard));
  t.screenshot("tab-over-new-dashboard");
}

TEST(InlineBrowser, PopupsOpenAsTabsOnlyFromAClickAndTabPagesGetNoBridge) {
  Pages pages;
  BrowserUnderTest t;
  if (!t.start()) GTEST_SKIP() << "no display";
  t.open_dashboard(pages.dashboard.url("/dash"));

  // A tab page finds none of the desktop's page contract, and nothing it does reaches a command.
  ASSERT_TRUE(t.open_tab("probe", pages.web.url("/probe.html"), t.generation()));
  Tab probe = t.tab("probe");
  t.published_tab_until("probe", [](const json& j) { return j["title"] == "Probe"; });
  EXPECT_EQ(t.eval(probe.label, "JSON.stringify(window.probe)"),
            json(R"({"handler":"undefined","internals":"undefined","desktop":"undefined","state":"undefined",)"
                 R"("gateways":"undefined","browser":"undefined"})")
                .dump());
  t.eval(probe.label,
         "try { window.webkit.messageHandlers.ormelDesktopIpc.postMessage('{}'); } catch (e) { window.refused = "
         "String(e); } 0");

  ASSERT_TRUE(t.open_tab("t1", pages.web.url("/popup.html"), t.generation()));
  Tab opener = t.tab("t1");
  t.published_tab_until("t1", [](const json& j) { return j["title"] == "Popups" && !j["loading"]; });
  EXPECT_EQ(t.eval_until(opener.label, "window.timerTried === true", "true"), "true");
  EXPECT_EQ(t.eval(opener.label, "window.timerResult === null"), "true");

  t.present("side", "t1", Rect{20, 20, 400, 300});
  // The click is aimed at where GTK has laid the tab out, so the layout must have happened.
  auto placed = t.settled(opener.label, {20, 20, 400, 300});
  ASSERT_EQ(std::tuple(placed.allocation.x, placed.allocation.y, placed.allocation.width, placed.allocation.height),
            std::tuple(20, 20, 400, 300));
  t.screenshot("popup-opener");
  ASSERT_TRUE(t.click(opener.label)) << "libXtst is missing, or the pointer never reached the tab";
  ASSERT_TRUE(t.spin_until([&] {
    if (t.tabs().size() == 3) return true;
    t.spin_for(30ms);
    return false;
  }));
  auto tabs = t.tabs();
  const Tab& popup = tabs.back();
  EXPECT_TRUE(popup.id.starts_with("brannic-")) << popup.id;
  EXPECT_EQ(popup.id.size(), std::string("brannic-").size() + 36);
  json published = t.published_tab_until(popup.id, [](const json& j) { return j["title"] == "Clicked"; });
  EXPECT_EQ(published["openedBy"], "native");
  EXPECT_EQ(published["openerTabId"], "t1");
  EXPECT_EQ(published["sessionKey"], "session-1");
  EXPECT_EQ(published["url"], pages.web.url("/clicked.html"));
  // Only the click opened a tab: the timer's attempt never reached the program.
  for (const auto& each : t.tabs()) EXPECT_NE(each.url, pages.web.url("/timer.html"));

  // A new window for a non-HTTP address does nothing.
  auto before = t.tabs().size();
  auto browser = t.app().state<std::shared_ptr<NativeBrowserState>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  t.app().runtime().spawn([browser, done, label = opener.label]() -> base::Awaitable<void> {
    auto work = browser->open_popup(label, "file:///etc/passwd");
    co_await std::move(work);
    done->store(true);
  });
  ASSERT_TRUE(t.spin_until([&] { return done->load(); }));
  EXPECT_EQ(t.tabs().size(), before);

  // Only the dashboard's own window chrome ever called a command.
  for (const auto& call : t.noted_calls()) EXPECT_TRUE(call.starts_with("main ")) << call;
}

}  // namespace
}  // namespace native_browser

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

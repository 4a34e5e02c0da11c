// Inline browser tabs in real WebKitGTK web views: a dashboard served from one loopback origin in the web view
// "main" with the document bridge, and tab pages served from another. Requests are made through the browser state
// itself, as the request handling does; what the page sees is read from the dashboard's published state.
#include <test_support/loopback_server.hpp>

#include "browser/tests/gtk/browser_under_test.hpp"

namespace native_browser {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_harness::BrowserUnderTest;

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

// A new tab whose set-up load of about:blank is never seen to finish (the web view's page-load reports are held back
// from before that load is asked for until the tab is made) does not keep the browser waiting: once the wait for the
// set-up runs out (cut short here) the tab is entered and published, and it loads its own page.
TEST(InlineBrowser, ATabWhoseSetUpLoadNeverFinishesLoadsItsPageOnceTheWaitRunsOut) {
  Pages pages;
  BrowserUnderTest t;
  if (!t.start()) GTEST_SKIP() << "no display";
  auto browser = t.app().state<std::shared_ptr<NativeBrowserState>>();
  browser->set_set_up_limit(200ms);
  t.open_dashboard(pages.dashboard.url("/dash"));

  // The framework connects a new view's handlers, puts it into the window and only then asks for its first load:
  // the first web view other than the dashboard that gets a parent has its page-load reports held at once.
  struct Hold {
    GObject* dashboard = nullptr;
    WebKitWebView* view = nullptr;
    std::vector<gulong> blocked;
  };
  Hold hold;
  hold.dashboard = G_OBJECT(app_framework::native_webview(t.app(), "main"));
  const guint parent_set = g_signal_lookup("parent-set", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(
      parent_set, 0,
      [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
        auto* hold = static_cast<Hold*>(data);
        GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
        if (hold->view != nullptr || widget == hold->dashboard || !WEBKIT_IS_WEB_VIEW(widget)) return TRUE;
        hold->view = WEBKIT_WEB_VIEW(widget);
        const guint load_changed = g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW);
        const auto unblocked = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
        while (gulong handler = g_signal_handler_find(widget, unblocked, load_changed, 0, nullptr, nullptr, nullptr)) {
          g_signal_handler_block(widget, handler);
          hold->blocked.push_back(handler);
        }
        return TRUE;
      },
      &hold, nullptr);

  const std::string address = pages.web.url("/second.html");
  const std::uint64_t generation = t.generation();
  auto created = std::make_shared<std::optional<std::expected<std::string, std::string>>>();
  t.app().runtime().spawn([browser, address, generation, created]() -> base::Awaitable<void> {
    auto guard = co_await browser->lock().lock();
    auto creating = browser->create("t1", *browser_url(address), "session-1", std::nullopt, generation);
    *created = co_await std::move(creating);
  });
  ASSERT_TRUE(t.spin_until([&] { return created->has_value(); }));
  g_signal_remove_emission_hook(parent_set, hook);
  ASSERT_NE(hold.view, nullptr);
  ASSERT_FALSE(hold.blocked.empty());
  for (gulong handler : hold.blocked) g_signal_handler_unblock(hold.view, handler);
  ASSERT_TRUE(**created) << (*created)->error();
  EXPECT_EQ(***created, "t1");
  // The tab went on because its wait ran out, not because its set-up load was seen to finish.
  EXPECT_EQ(browser->set_up_waits_run_out(), 1u);

  // The tab came up on its way to its address, and gets there.
  json loaded = t.published_tab_until("t1", [](const json& j) { return j["title"] == "Second" && !j["loading"]; });
  EXPECT_EQ(loaded["url"], address);
  EXPECT_EQ(loaded["loading"], false);
  const Tab record = t.tab("t1");
  EXPECT_EQ(app_framework::native_webview(t.app(), record.label), hold.view);
  EXPECT_EQ(t.eval(record.label, "location.href"), json(address).dump());
  EXPECT_EQ(record.url, address);
  EXPECT_TRUE(record.settled);
  EXPECT_FALSE(record.load_failed);

  // A tab whose set-up load is seen to finish goes on before its wait runs out.
  browser->set_set_up_limit(BrowserUnderTest::kSetUpLimit);
  ASSERT_TRUE(t.open_tab("t2", pages.web.url("/page.html"), t.generation()));
  EXPECT_EQ(browser->set_up_waits_run_out(), 1u);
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

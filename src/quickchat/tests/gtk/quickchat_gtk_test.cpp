// The Quick Chat window on real GTK and WebKitGTK (Xvfb): toggled by the tray's path and by the global shortcut
// (keys pressed with xdotool), shown and hidden through its page, the renderer session's rules, and widget views of
// Canvas documents served from a loopback origin beside the test gateway: laid out, resized, retired, kept away
// from the page bridge, and Escape inside one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <app_context/asset_table.hpp>
#include <app_framework/app.hpp>
#include <base/url.hpp>
#include <boost/asio/post.hpp>
#include <app_framework/gtk_access.hpp>
#include <nlohmann/json.hpp>
#include <test_gateway/chat_transcript.hpp>
#include <test_gateway/test_gateway.hpp>
#include <test_support/loopback_server.hpp>

#include "app/quickchat_app.hpp"
#include "connection/app_host.hpp"
#include "quickchat/placement.hpp"
#include "quickchat/window/quickchat_window.hpp"
#include "quickchat/window/widget_views.hpp"
#include "shell/commands.hpp"

// Last: the X headers define short macros that clash with names in the headers above.
#include <gdk/gdkx.h>

namespace quickchat {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The page under test: it records the events it hears and the answers of the calls it is asked to make.
constexpr std::string_view kPageScript = R"JS(
window.heard = [];
window.answers = {};
window.call = (id, cmd, args) => window.__ORMEL_DESKTOP__.invoke(cmd, args).then(
  (v) => { window.answers[id] = {ok: v}; }, (e) => { window.answers[id] = {err: String(e)}; });
for (const name of ["quickchat:shown", "quickchat:hide-requested", "quickchat:gateway-state"]) {
  window.__ORMEL_DESKTOP__.listen(name, () => window.heard.push(name)).then(() => window.heard.push("listening:" + name));
}
document.body.style.background = "rgba(30, 30, 40, 0.92)";
)JS";
constexpr std::string_view kPageHtml =
    "<!doctype html><html><body style='margin:0;color:#eee;font:16px sans-serif'>"
    "<p style='padding:12px'>Quick Chat under test</p><script src='quickchat.js'></script></body></html>";

class Assets : public app_framework::AssetSource {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    std::string_view body;
    if (key == "/quickchat.html") body = kPageHtml;
    else if (key == "/quickchat.js") body = kPageScript;
    else return std::nullopt;
    return std::vector<std::uint8_t>(body.begin(), body.end());
  }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

// Widget documents: one that tries every road to the native side, one that swallows Escape.
constexpr std::string_view kProbeWidget = R"HTML(<!doctype html><html><body style="margin:0;background:#2a6">
<script>
window.probe = {
  handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ormelDesktopIpc),
  desktop: typeof window.__ORMEL_DESKTOP__,
  internals: typeof window.__ORMEL_DESKTOP_INTERNALS__,
};
</script><p style="font:20px sans-serif;color:white;padding:8px">Canvas widget</p></body></html>)HTML";
constexpr std::string_view kEscapeWidget = R"HTML(<!doctype html><html><body style="margin:0;background:#a62">
<input id="i" autofocus><script>
document.addEventListener("keydown", (e) => { if (e.key === "Escape") { e.preventDefault(); window.swallowed = (window.swallowed||0) + 1; } });
</script></body></html>)HTML";

class QuickChatWindow : public ::testing::Test {
 protected:
  // `real_pages`: the embedded Quick Chat page itself instead of the recording page above.
  bool start(bool real_pages = false) {
    if (std::getenv("DISPLAY") == nullptr) {
      ADD_FAILURE() << "no display";
      return false;
    }
    app_framework::PermissionTable permissions;
    app_framework::Capability capability{"quickchat", {"quickchat"}, {}, true, {}, {}};
    for (const auto& command : desktop::commands::command_table()) {
      if (!command.name.starts_with("quickchat_")) continue;
      permissions.add_app_command(command.name);
      std::string id = "allow-" + std::string(command.name);
      std::replace(id.begin(), id.end(), '_', '-');
      capability.permissions.push_back(id);
    }
    permissions.add_plugin_command("core:event", "listen");
    capability.permissions.push_back("core:event:allow-listen");
    app_framework::AppConfig config;
    config.app_id = "example.ormel.quickchattest" + std::to_string(::getpid());
    config.exit_process = false;
    config.runtime_threads = 2;
    if (real_pages) config.assets = std::make_shared<app_context::AssetTable>();
    else config.assets = std::make_shared<Assets>();
    config.permissions = std::move(permissions);
    config.capabilities = {capability};
    lane = std::make_shared<desktop::commands::SerialLane>("qc-commands");
    surface = std::make_shared<desktop::commands::CommandSurface>(
        [lane = lane](std::move_only_function<void()> job) { lane->post(std::move(job)); },
        [this](std::move_only_function<void()> job) { boost::asio::post(app->runtime().executor(), std::move(job)); });
    app_framework::App::Builder builder;
    builder.commands([this](app_framework::Invocation& call) { return surface->handle(call); });
    auto built = builder.build(std::move(config));
    if (!built) {
      ADD_FAILURE() << built.error();
      return false;
    }
    app = std::move(*built);
    gateway_ws::ConnectionTimings timings;
    timings.idle_poll = 20ms;
    timings.serve_poll = 20ms;
    timings.backoff_second = 10ms;
    app->manage(gateway_ws::GatewayClient(std::make_shared<gateway_ws::AppConnectionHost>(*app), timings));
    install(*app, *surface, true);
    auto started = app->start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return started.has_value();
  }

  ~QuickChatWindow() override {
    if (!app) return;
    if (const auto* client = app->try_state<gateway_ws::GatewayClient>()) client->shutdown();
  }

  const QuickChatState& state() { return app->state<QuickChatState>(); }
  const gateway_ws::GatewayClient& gateway() { return app->state<gateway_ws::GatewayClient>(); }
  // The limit only ends a wait that failed; a busy machine can take tens of seconds to start a web process.
  bool spin_until(const std::function<bool()>& done) { return app->iterate_until(done, 60s); }

  std::string eval(const std::string& view, const std::string& script) {
    std::optional<std::string> result;
    app->webviews_host().evaluate_with_result(view, script, [&](app_framework::WebViewResult<std::string> r) {
      result = r ? *r : "<error: " + r.error().message + ">";
    });
    EXPECT_TRUE(spin_until([&] { return result.has_value(); })) << script;
    return result.value_or("<no answer>");
  }
  // Waits until the script gives something other than nothing.
  std::string eval_until(const std::string& view, const std::string& script) {
    std::string last;
    spin_until([&] {
      last = eval(view, script);
      return !last.empty() && last != "null";
    });
    return last;
  }
  // Makes the page call a command and gives its answer: {"ok": value} or {"err": text}.
  json invoke(const std::string& cmd, const json& args) {
    std::string id = "c" + std::to_string(++calls_);
    eval("quickchat", "window.call(" + json(id).dump() + "," + json(cmd).dump() + "," + args.dump() + "); 0");
    std::string answer = eval_until("quickchat", "window.answers[" + json(id).dump() + "] || null");
    return json::parse(answer.empty() ? "null" : answer);
  }
  bool heard(const std::string& event) {
    return eval("quickchat", "window.heard.includes(" + json(event).dump() + ")") == "true";
  }
  int count_heard(const std::string& event) {
    return std::stoi(eval("quickchat", "window.heard.filter(e => e === " + json(event).dump() + ").length"));
  }
  // The first toggle creates the window; the page is ready once it listens.
  void open_window() {
    toggle_quickchat(*app);
    ASSERT_TRUE(app->window_exists("quickchat"));
    ASSERT_EQ(eval_until("quickchat", "window.heard && window.heard.includes('listening:quickchat:shown') || null"),
              "true");
  }
  bool position_quickchat_on_main() {
    auto placed = position_quickchat(app->windows_host());
    EXPECT_TRUE(placed) << (placed ? "" : placed.error());
    return placed.has_value();
  }
  bool visible() { return app->windows_host().is_visible("quickchat").value_or(false); }
  app_framework::PhysicalSize size() {
    return app->windows_host().inner_size("quickchat").value_or(app_framework::PhysicalSize{});
  }
  ::testing::AssertionResult wait_size(unsigned height) {
    if (spin_until([&] { return size().height == height; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the window is " << size().width << " by " << size().height;
  }

  std::shared_ptr<desktop::commands::SerialLane> lane;
  std::shared_ptr<desktop::commands::CommandSurface> surface;
  std::unique_ptr<app_framework::App> app;
  int calls_ = 0;
};

TEST_F(QuickChatWindow, ToggleShowsPlacesAndOnlyAsksAVisibleWindowToHide) {
  ASSERT_TRUE(start());
  EXPECT_FALSE(app->window_exists("quickchat"));
  // The first toggle makes, places and shows the window at once: 640 by 152 from its first frame, placed by the rule
  // for that size on the one Xvfb monitor, whose work area is the whole screen.
  toggle_quickchat(*app);
  ASSERT_TRUE(app->window_exists("quickchat"));
  GtkWidget* native = GTK_WIDGET(app_framework::native_window(*app, "quickchat"));
  EXPECT_EQ((std::array{size().width, size().height}), (std::array{640u, 152u}));
  EXPECT_EQ(gtk_widget_get_allocated_height(native), 152);
  auto monitor = app->windows_host().primary_monitor();
  ASSERT_TRUE(monitor);
  auto compact = place_in_work_area(*monitor, app_framework::PhysicalSize{640, 152},
                                    app->windows_host().scale_factor("quickchat").value_or(1));
  EXPECT_EQ(app->windows_host().outer_position("quickchat").value_or(app_framework::PhysicalPosition{}), compact);
  // Every size the window is given afterwards, until its page is ready, is the compact one too.
  std::vector<int> heights;
  const gulong watch = g_signal_connect(native, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle* area, gpointer data) {
    static_cast<std::vector<int>*>(data)->push_back(area->height);
  }), &heights);
  ASSERT_EQ(eval_until("quickchat", "window.heard && window.heard.includes('listening:quickchat:shown') || null"),
            "true");
  ASSERT_TRUE(spin_until([&] { return visible(); }));
  EXPECT_FALSE(state().hide_requested());
  EXPECT_TRUE(gateway().driver_has_demand());
  auto session = json{{"sessionId", "load-1"}, {"rendererEpoch", 10}};
  EXPECT_EQ(invoke("quickchat_ready", session), (json{{"ok", true}}));
  EXPECT_TRUE(heard("quickchat:gateway-state"));
  app->iterate_until([] { return false; }, 200ms);
  g_signal_handler_disconnect(native, watch);
  EXPECT_TRUE(std::all_of(heights.begin(), heights.end(), [](int h) { return h == 152; }))
      << ::testing::PrintToString(heights);
  EXPECT_EQ((std::array{size().width, size().height}), (std::array{640u, 152u}));
  EXPECT_EQ(invoke("quickchat_set_expanded", json{{"expanded", false}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(wait_size(152));
  EXPECT_EQ(size().width, 640u);
  ASSERT_TRUE(position_quickchat_on_main());
  auto expected = place_in_work_area(*monitor, size(), app->windows_host().scale_factor("quickchat").value_or(1));
  ASSERT_TRUE(spin_until([&] {
    return app->windows_host().outer_position("quickchat").value_or(app_framework::PhysicalPosition{}) == expected;
  })) << expected.x << "," << expected.y;

  // A second toggle only asks the page to hide, and the window stays.
  toggle_quickchat(*app);
  EXPECT_TRUE(state().hide_requested());
  ASSERT_TRUE(spin_until([&] { return heard("quickchat:hide-requested"); }));
  EXPECT_TRUE(visible());
  // The page finishes the hide; an older generation afterwards changes nothing.
  auto hide = session;
  hide["generation"] = 2;
  EXPECT_EQ(invoke("quickchat_hide", hide), (json{{"ok", true}}));
  ASSERT_TRUE(spin_until([&] { return !visible(); }));
  hide["generation"] = 1;
  EXPECT_EQ(invoke("quickchat_activate", hide), (json{{"ok", false}}));
  EXPECT_FALSE(visible());
  // A ready while hidden tells the page to stay hidden.
  EXPECT_EQ(invoke("quickchat_ready", session), (json{{"ok", false}}));

  // Expanded, then toggled again: back at the compact size, shown, and told so.
  EXPECT_EQ(invoke("quickchat_set_expanded", json{{"expanded", true}}), (json{{"ok", nullptr}}));
  ASSERT_TRUE(wait_size(520));
  const int shown_before = count_heard("quickchat:shown");
  toggle_quickchat(*app);
  ASSERT_TRUE(spin_until([&] { return visible() && size().height == 152; }));
  ASSERT_TRUE(spin_until([&] { return count_heard("quickchat:shown") == shown_before + 1; }));
  EXPECT_FALSE(state().hide_requested());
}

TEST_F(QuickChatWindow, RendererSessionsRefuseOlderLoadsAndBadIdentities) {
  ASSERT_TRUE(start());
  open_window();
  struct Case {
    const char* what;
    std::string command;
    json args;
    json answer;
  };
  const std::string long_id(129, 'a');
  const Case cases[] = {
      {"first load admitted", "quickchat_ready", {{"sessionId", "b"}, {"rendererEpoch", 20}}, {{"ok", true}}},
      {"same load again", "quickchat_ready", {{"sessionId", "b"}, {"rendererEpoch", 20}}, {{"ok", true}}},
      {"older load", "quickchat_ready", {{"sessionId", "a"}, {"rendererEpoch", 19}}, {{"ok", false}}},
      {"same epoch, other id", "quickchat_ready", {{"sessionId", "c"}, {"rendererEpoch", 20}}, {{"ok", false}}},
      {"epoch 0", "quickchat_ready", {{"sessionId", "d"}, {"rendererEpoch", 0}},
       {{"err", "Quick Chat renderer epoch is invalid."}}},
      {"blank id", "quickchat_ready", {{"sessionId", "   "}, {"rendererEpoch", 30}},
       {{"err", "Quick Chat renderer session is invalid."}}},
      {"id of no-break and ideographic spaces", "quickchat_ready",
       {{"sessionId", "\u00a0\u3000"}, {"rendererEpoch", 30}}, {{"err", "Quick Chat renderer session is invalid."}}},
      {"129-byte id", "quickchat_activate", {{"sessionId", long_id}, {"rendererEpoch", 20}, {"generation", 1}},
       {{"err", "Quick Chat renderer session is invalid."}}},
      {"show of the current load", "quickchat_activate",
       {{"sessionId", "b"}, {"rendererEpoch", 20}, {"generation", 3}}, {{"ok", true}}},
      {"equal generation accepted", "quickchat_activate",
       {{"sessionId", "b"}, {"rendererEpoch", 20}, {"generation", 3}}, {{"ok", true}}},
      {"smaller generation stale", "quickchat_hide", {{"sessionId", "b"}, {"rendererEpoch", 20}, {"generation", 2}},
       {{"ok", false}}},
      {"another load's hide", "quickchat_hide", {{"sessionId", "a"}, {"rendererEpoch", 19}, {"generation", 9}},
       {{"ok", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke(c.command, c.args), c.answer) << c.what;
  EXPECT_TRUE(visible());
}

TEST_F(QuickChatWindow, ShortcutPressedWithXdotoolTogglesTheWindow) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_TRUE(start());
  // What the tray does at start-up: the active accelerator, registered with the grab.
  auto services = tray_shortcut_services(*app);
  ASSERT_TRUE(services.plugin);
  services.set_active_shortcut(services.load_preference());
  auto hotkey = app_framework::parse_accelerator("CmdOrCtrl+Shift+Space");
  ASSERT_TRUE(hotkey);
  ASSERT_TRUE(services.plugin->register_hotkey(*hotkey));
  services.set_registered(true);

  std::thread press([] { (void)std::system("xdotool key ctrl+shift+space"); });
  ASSERT_TRUE(spin_until([&] { return app->window_exists("quickchat") && visible(); }));
  press.join();
  // Pressed again while shown: only the page is asked to hide.
  std::thread again([] { (void)std::system("xdotool key ctrl+shift+space"); });
  ASSERT_TRUE(spin_until([&] { return state().hide_requested(); }));
  again.join();
  EXPECT_TRUE(visible());
}

// Widget views need the connection up with a Canvas surface: the test gateway publishes one on the loopback origin
// that serves the widget documents.
class QuickChatWidgets : public QuickChatWindow {
 protected:
  bool connect() {
    if (!start()) return false;
    canvas = std::make_unique<test_gateway::CanvasSurface>(gateway_server, documents.origin());
    open_window();
    gateway().set_configuration(
        gateway_ws::GatewayWsConfig(gateway_server.url(), std::nullopt, std::nullopt, std::nullopt, false));
    // The address is the one seen together with "up": read again later, it could be gone with the session.
    bool up = spin_until([&] {
      auto surface = gateway().canvas_surface_state();
      if (gateway().connection_state() != gateway_ws::ConnectionState::Up || !surface.canvas_surface_url) return false;
      surface_url = *surface.canvas_surface_url;
      return true;
    });
    EXPECT_TRUE(up);
    if (!up) return false;
    documents.add(widget_path("probe.html"), "text/html", std::string(kProbeWidget));
    documents.add(widget_path("escape.html"), "text/html", std::string(kEscapeWidget));
    EXPECT_EQ(invoke("quickchat_ready", json{{"sessionId", "w"}, {"rendererEpoch", 5}}), (json{{"ok", true}}));
    EXPECT_EQ(invoke("quickchat_activate", json{{"sessionId", "w"}, {"rendererEpoch", 5}, {"generation", 1}}),
              (json{{"ok", true}}));
    return up;
  }
  std::string widget_path(const std::string& name) {
    auto url = base::Url::parse(surface_url);
    std::string path = url->pathname();
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path + "/__tarnwick__/canvas/documents/w/" + name;
  }
  json layout(const std::string& key, const std::string& name, double x, double y, double w, double h,
              bool shown = true, const std::string& sandbox = "scripts") {
    return json{{"key", key},   {"url", documents.origin() + widget_path(name)}, {"sandbox", sandbox}, {"x", x},
                {"y", y},       {"width", w},
                {"height", h}, {"visible", shown}};
  }
  json sync_args(json widgets, bool expanded = true, std::uint64_t generation = 2) {
    return json{{"widgets", std::move(widgets)}, {"hasWidgets", true}, {"expanded", expanded},
                {"sessionId", "w"},              {"rendererEpoch", 5}, {"generation", generation},
                {"gatewayGeneration", gateway().generation()}, {"surfaceUrl", surface_url}};
  }
  // Places a widget view through the widget layer, as the widget update does, and gives its answer.
  std::expected<void, std::string> place_widget(const std::string& label, double x, double y, double w, double h) {
    auto answer = std::make_shared<std::optional<std::expected<void, std::string>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    app->runtime().spawn([this, label, x, y, w, h, answer, done]() -> base::Awaitable<void> {
      *answer = co_await set_widget_bounds(*app, label, x, y, w, h);
      done->store(true);
    });
    EXPECT_TRUE(spin_until([&] { return done->load(); }));
    if (!done->load()) return std::unexpected(std::string("no answer"));
    return std::move(**answer);
  }
  std::vector<std::string> widget_views() {
    std::vector<std::string> labels;
    for (const auto& info : app->webviews().in_window("quickchat")) {
      if (info.label.starts_with("quickchat-widget-")) labels.push_back(info.label);
    }
    return labels;
  }

  test_gateway::TestGateway gateway_server;
  test_support::LoopbackServer documents;
  std::unique_ptr<test_gateway::CanvasSurface> canvas;
  std::string surface_url;
};

TEST_F(QuickChatWidgets, WidgetViewIsLaidOutResizedRetiredAndKeptFromTheBridge) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(invoke("quickchat_sync_widgets", sync_args(json::array({layout("a", "probe.html", 10.5, 20, 300.4, 160)}))),
            (json{{"ok", nullptr}}));
  auto views = widget_views();
  ASSERT_EQ(views.size(), 1u);
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(widget_allocation_for_test(*app, views[0], &x, &y, &w, &h));
  EXPECT_EQ((std::array{x, y, w, h}), (std::array{11, 20, 300, 160}));
  ASSERT_TRUE(wait_size(560));
  // The placing rule's rounding: halves away from zero, and a coordinate that is not a number becomes 0.
  struct Placement {
    std::array<double, 4> asked;
    std::array<int, 4> placed;
  };
  const Placement placements[] = {
      {{-2.5, 20.5, 300.5, 159.5}, {-3, 21, 301, 160}},
      {{std::nan(""), 20, 300.4, 160}, {0, 20, 300, 160}},
  };
  for (const auto& p : placements) {
    auto placed = place_widget(views[0], p.asked[0], p.asked[1], p.asked[2], p.asked[3]);
    ASSERT_TRUE(placed) << placed.error();
    ASSERT_TRUE(widget_allocation_for_test(*app, views[0], &x, &y, &w, &h));
    EXPECT_EQ((std::array{x, y, w, h}), p.placed) << p.asked[0] << "," << p.asked[1];
  }
  // The page view sits in the content box, beside no widget surface: refused in the widget layer's words.
  auto refused = place_widget("quickchat", 0, 0, 10, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Quick Chat widget surface is unavailable.");
  // The widget's page reaches nothing native.
  EXPECT_EQ(eval_until(views[0], "window.probe ? JSON.stringify(window.probe) : null"),
            json(R"({"handler":false,"desktop":"undefined","internals":"undefined"})").dump());

  // The same widget moved and resized keeps its view; the screenshot shows it over the page.
  EXPECT_EQ(invoke("quickchat_sync_widgets", sync_args(json::array({layout("a", "probe.html", 40, 30, 400, 160)}))),
            (json{{"ok", nullptr}}));
  ASSERT_EQ(widget_views(), views);
  ASSERT_TRUE(widget_allocation_for_test(*app, views[0], &x, &y, &w, &h));
  EXPECT_EQ((std::array{x, y, w, h}), (std::array{40, 30, 400, 160}));
#ifdef ORMEL_SCREENSHOT_DIR
  app->iterate_until([] { return false; }, 300ms);
  std::string file = std::string(ORMEL_SCREENSHOT_DIR) + "/quickchat-widget.png";
  std::string command = "mkdir -p " ORMEL_SCREENSHOT_DIR " && import -window root " + file + " >/dev/null 2>&1";
  std::thread shot([command] { (void)std::system(command.c_str()); });
  app->iterate_until([] { return false; }, 1500ms);
  shot.join();
#endif

  // Refusals change nothing.
  struct Case {
    const char* what;
    json args;
    std::string error;
  };
  json too_many = json::array();
  for (int i = 0; i < 33; ++i) too_many.push_back(layout("k" + std::to_string(i), "probe.html", 0, 0, 10, 160, false));
  json unflagged = sync_args(json::array({layout("a", "probe.html", 0, 0, 10, 160)}));
  unflagged["hasWidgets"] = false;
  json no_surface = sync_args(json::array({layout("a", "probe.html", 0, 0, 10, 160)}));
  no_surface["surfaceUrl"] = nullptr;
  const Case cases[] = {
      {"33 layouts", sync_args(too_many), "Quick Chat received too many widgets."},
      {"layouts without widget content", unflagged, "Quick Chat received widget layouts without widget content."},
      {"repeated key", sync_args(json::array({layout("a", "probe.html", 0, 0, 10, 160), layout("a", "x", 0, 0, 0, 160)})),
       "Quick Chat widget keys must be unique."},
      {"two visible", sync_args(json::array({layout("a", "probe.html", 0, 0, 10, 160), layout("b", "escape.html", 0, 0, 10, 160)})),
       "Quick Chat can show only one widget at a time."},
      {"no surface", no_surface, "Quick Chat widget has no current Canvas capability."},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("quickchat_sync_widgets", c.args), (json{{"err", c.error}})) << c.what;
  EXPECT_EQ(widget_views(), views);
  // A stale generation (not above the last hide) is ignored, even with an invalid list.
  EXPECT_EQ(invoke("quickchat_sync_widgets", sync_args(too_many, true, 0)), (json{{"ok", nullptr}}));

  // A sandbox change is a new view; the old one goes.
  EXPECT_EQ(invoke("quickchat_sync_widgets",
                   sync_args(json::array({layout("a", "probe.html", 40, 30, 400, 160, true, "strict")}))),
            (json{{"ok", nullptr}}));
  auto replaced = widget_views();
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced, views);
  // The window compacts to 640 by 152 with the widget still on the layer.
  EXPECT_EQ(invoke("quickchat_sync_widgets", sync_args(json::array({layout("a", "probe.html", 40, 30, 400, 160, true, "strict")}), false)),
            (json{{"ok", nullptr}}));
  ASSERT_TRUE(wait_size(152));
  // An accepted hide closes every view.
  EXPECT_EQ(invoke("quickchat_hide", json{{"sessionId", "w"}, {"rendererEpoch", 5}, {"generation", 3}}),
            (json{{"ok", true}}));
  EXPECT_TRUE(widget_views().empty());
}

TEST_F(QuickChatWidgets, EscapeInAWidgetHidesUnlessTheWidgetTakesIt) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_TRUE(connect());
  EXPECT_EQ(invoke("quickchat_sync_widgets", sync_args(json::array({layout("e", "escape.html", 0, 0, 300, 160)}))),
            (json{{"ok", nullptr}}));
  auto views = widget_views();
  ASSERT_EQ(views.size(), 1u);
  ASSERT_EQ(eval_until(views[0], "document.readyState === 'complete' || null"), "true");
  // Keyboard focus into the widget view, as a click would give it.
  gtk_widget_grab_focus(GTK_WIDGET(app_framework::native_webview(*app, views[0])));
  ASSERT_TRUE(spin_until([&] {
    GtkWidget* focus = gtk_window_get_focus(app_framework::native_window(*app, "quickchat"));
    return focus == GTK_WIDGET(app_framework::native_webview(*app, views[0]));
  }));
  // With no window manager nothing gives the window the X input focus: xdotool sets it on the window itself, then
  // presses the key, which the X server delivers to the focused window. WebKit tells a page that it has the focus
  // only after its window has it, and a key that reaches a page before then goes back unhandled (for a widget, as
  // an Escape it did not take): the key waits until the page in `view` knows it has the focus.
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(app_framework::native_window(*app, "quickchat"))));
  auto run_xdotool = [&](const std::string& arguments) {
    std::thread tool([command = "xdotool " + arguments] { (void)std::system(command.c_str()); });
    app->iterate_until([] { return false; }, 50ms);
    tool.join();
    app->iterate_until([] { return false; }, 50ms);
  };
  auto press_escape_in = [&](const std::string& view) {
    run_xdotool("windowfocus --sync " + std::to_string(xid));
    EXPECT_TRUE(spin_until([&] { return eval(view, "document.hasFocus() || null") == "true"; }))
        << view << " never had the focus";
    run_xdotool("key Escape");
  };
  std::string view_in_focus = views[0];
  auto press_escape = [&] { press_escape_in(view_in_focus); };
  // A key can still be lost on its way (another test's window on the same display taking the X input focus between
  // the focus and the key): one that has not arrived after a long while is pressed once more. A busy machine can
  // take many seconds to deliver a key, and a second key that arrives behind the first is one too many.
  auto press_escape_until = [&](const std::function<bool()>& arrived) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      press_escape();
      if (app->iterate_until(arrived, 60s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(press_escape_until([&] { return eval(views[0], "window.swallowed || null") != "null"; }));
  EXPECT_EQ(eval(views[0], "window.swallowed"), "1");
  // The key went to the widget's page and back; whatever else it did, Quick Chat kept still.
  app->iterate_until([] { return false; }, 300ms);
  EXPECT_FALSE(state().hide_requested()) << "the widget took the key";

  // A widget without a key handler: its unconsumed Escape asks the page to hide.
  EXPECT_EQ(invoke("quickchat_sync_widgets", sync_args(json::array({layout("p", "probe.html", 0, 0, 300, 160)}))),
            (json{{"ok", nullptr}}));
  views = widget_views();
  ASSERT_EQ(views.size(), 1u);
  ASSERT_EQ(eval_until(views[0], "document.readyState === 'complete' || null"), "true");
  gtk_widget_grab_focus(GTK_WIDGET(app_framework::native_webview(*app, views[0])));
  view_in_focus = views[0];
  ASSERT_TRUE(press_escape_until([&] { return state().hide_requested(); }));
  ASSERT_TRUE(spin_until([&] { return heard("quickchat:hide-requested"); }));

  // Escape while the page itself has the focus is the page's own business.
  (void)invoke("quickchat_activate", json{{"sessionId", "w"}, {"rendererEpoch", 5}, {"generation", 4}});
  ASSERT_FALSE(state().hide_requested());
  gtk_widget_grab_focus(GTK_WIDGET(app_framework::native_webview(*app, "quickchat")));
  view_in_focus = "quickchat";
  press_escape();
  app->iterate_until([] { return false; }, 300ms);
  EXPECT_FALSE(state().hide_requested());
}

// The embedded Quick Chat page end to end against the test gateway: the agent menu, a streamed reply, a reply
// recovered after the connection dropped behind the acknowledgement, and a Canvas widget card with its view.
class QuickChatPage : public QuickChatWidgets {
 protected:
  bool open_page() {
    if (!start(true)) return false;
    canvas = std::make_unique<test_gateway::CanvasSurface>(gateway_server, documents.origin());
    toggle_quickchat(*app);
    EXPECT_TRUE(app->window_exists("quickchat"));
    EXPECT_EQ(wait_page("document.readyState === 'complete' && !!document.getElementById('composer')"), "true");
    gateway().set_configuration(
        gateway_ws::GatewayWsConfig(gateway_server.url(), std::nullopt, std::nullopt, std::nullopt, false));
    bool up = spin_until([&] { return gateway().connection_state() == gateway_ws::ConnectionState::Up; });
    EXPECT_TRUE(up);
    surface_url = gateway().canvas_surface_state().canvas_surface_url.value_or("");
    // Ready once the page knows the connection is up and has its agents.
    EXPECT_EQ(wait_page("document.getElementById('message').placeholder === 'Message Main'"), "true");
    return up;
  }
  std::string page(const std::string& script) { return eval("quickchat", script); }
  // Waits until the expression is true in the page.
  std::string wait_page(const std::string& expression) { return eval_until("quickchat", "(" + expression + ") || null"); }
  std::string text_of(const std::string& id) {
    return json::parse(page("document.getElementById(" + json(id).dump() + ").textContent")).get<std::string>();
  }
  void click(const std::string& id) { page("document.getElementById(" + json(id).dump() + ").click(); 0"); }
  void type(const std::string& text) {
    page("{ const m = document.getElementById('message'); m.value = " + json(text).dump() +
         "; m.dispatchEvent(new Event('input')); } 0");
  }
  void send(const std::string& text) {
    ASSERT_EQ(wait_page("!document.getElementById('agent-chip').disabled"), "true");
    type(text);
    ASSERT_EQ(wait_page("!document.getElementById('send').disabled"), "true");
    click("send");
  }
  void screenshot(const std::string& name) {
#ifdef ORMEL_SCREENSHOT_DIR
    app->iterate_until([] { return false; }, 300ms);
    std::string file = std::string(ORMEL_SCREENSHOT_DIR) + "/" + name + ".png";
    std::string command = "mkdir -p " ORMEL_SCREENSHOT_DIR " && import -window root " + file + " >/dev/null 2>&1";
    std::thread shot([command] { (void)std::system(command.c_str()); });
    app->iterate_until([] { return false; }, 1500ms);
    shot.join();
#else
    (void)name;
#endif
  }
};

TEST_F(QuickChatPage, PicksAnAgentStreamsAReplyAndOpensAWidgetCard) {
  // Two agents; replies streamed in three events, the second reply with a Canvas widget.
  gateway_server.on_request("agents.list", [](const test_gateway::Request&) {
    return test_gateway::Reply::ok(json{
        {"defaultId", "main"},
        {"mainKey", "main"},
        {"scope", "per-agent"},
        {"agents", json::array({json{{"id", "main"}, {"name", "Main"}},
                                json{{"id", "nova"}, {"name", "Nova"}, {"identity", {{"emoji", "N"}}}}})}});
  });
  std::mutex sent_mutex;
  std::vector<json> sent;
  gateway_server.on_request("chat.send", [&](const test_gateway::Request& request) {
    const json& params = request.params;
    const std::string key = params.value("idempotencyKey", "");
    const std::string message = params.value("message", "");
    {
      std::lock_guard lock(sent_mutex);
      sent.push_back(params);
    }
    json run{{"runId", key}, {"sessionKey", params.value("sessionKey", "")}};
    if (params.contains("agentId")) run["agentId"] = params["agentId"];
    json content = json::array({json{{"type", "text"}, {"text", "Hello from Nova.\n  <b>kept</b> as *text*"}}});
    if (message.find("widget") != std::string::npos) {
      content = json::array(
          {json{{"type", "text"}, {"text", "Here is your card."}},
           json{{"type", "canvas"},
                {"preview",
                 {{"kind", "canvas"}, {"surface", "assistant_message"}, {"render", "url"}, {"sandbox", "scripts"},
                  {"url", "/__tarnwick__/canvas/documents/w/probe.html"}, {"viewId", "card"}, {"title", "Card"}}}}});
    }
    json first = run;
    first["state"] = "delta";
    first["message"] = {{"role", "assistant"}, {"content", json::array({json{{"type", "text"}, {"text", "Hello"}}})}};
    json second = run;
    second["state"] = "delta";
    second["deltaText"] = " from";
    json last = run;
    last["state"] = "final";
    last["message"] = {{"role", "assistant"}, {"content", content}};
    gateway_server.send_chat(first, std::nullopt, request.connection);
    gateway_server.send_chat(second, std::nullopt, request.connection);
    gateway_server.send_chat(last, std::nullopt, request.connection);
    return test_gateway::Reply::ok(json{{"runId", key}, {"status", "started"}});
  });
  ASSERT_TRUE(open_page());
  documents.add(widget_path("probe.html"), "text/html", std::string(kProbeWidget));
  ASSERT_TRUE(spin_until([&] { return visible(); }));
  // Shown at the compact size with nothing expanded.
  ASSERT_TRUE(wait_size(152));
  EXPECT_EQ(text_of("status"), "");
  screenshot("quickchat-page-open");

  // The agent menu opens the window to its expanded height and lists both agents.
  click("agent-chip");
  ASSERT_EQ(wait_page("document.querySelectorAll('#agent-list .agent-item').length === 2"), "true");
  ASSERT_EQ(wait_page("!document.getElementById('agent-menu').hidden"), "true");
  ASSERT_TRUE(wait_size(520));
  screenshot("quickchat-page-agents");
  page("document.querySelectorAll('#agent-list .agent-item')[1].click(); 0");
  ASSERT_EQ(wait_page("document.getElementById('message').placeholder === 'Message Nova'"), "true");
  EXPECT_EQ(wait_page("document.getElementById('agent-menu').hidden"), "true");
  EXPECT_EQ(text_of("agent-avatar"), "N");
  ASSERT_TRUE(wait_size(152));

  // A streamed reply, shown as plain text with its white space.
  send("Hello there");
  ASSERT_EQ(wait_page("document.getElementById('reply-text').textContent === 'Hello from Nova.\\n  <b>kept</b> as *text*'"),
            "true");
  EXPECT_EQ(page("document.getElementById('reply-text').children.length"), "0");
  EXPECT_EQ(text_of("reply-prompt"), "Hello there");
  EXPECT_EQ(text_of("reply-agent-name"), "Nova");
  EXPECT_EQ(text_of("reply-state"), "");
  EXPECT_EQ(page("document.getElementById('reply-thinking').hidden"), "true");
  ASSERT_TRUE(wait_size(520));
  {
    std::lock_guard lock(sent_mutex);
    ASSERT_EQ(sent.size(), 1u);
    // Per-agent scope: the session key names the chosen agent.
    EXPECT_EQ(sent[0].value("sessionKey", ""), "agent:nova:main") << sent[0].dump();
    EXPECT_EQ(sent[0].value("message", ""), "Hello there");
  }
  screenshot("quickchat-page-reply");

  // A reply with a widget: its card holds the host box, and the native view is laid over it.
  send("Show me the widget");
  ASSERT_EQ(wait_page("!!document.querySelector('#reply-widgets .widget-host')"), "true");
  EXPECT_EQ(page("document.querySelector('#reply-widgets .widget-title').textContent"), "\"Card\"");
  ASSERT_TRUE(spin_until([&] { return widget_views().size() == 1; }));
  auto views = widget_views();
  auto rect = json::parse(json::parse(page(
      "JSON.stringify(document.querySelector('#reply-widgets .widget-host').getBoundingClientRect())")).get<std::string>());
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_TRUE(spin_until([&] {
    return widget_allocation_for_test(*app, views[0], &x, &y, &w, &h) && w > 0 &&
           x == static_cast<int>(std::lround(rect["x"].get<double>())) &&
           y == static_cast<int>(std::lround(rect["y"].get<double>()));
  })) << rect.dump() << " against " << x << "," << y;
  EXPECT_EQ(w, static_cast<int>(std::lround(rect["width"].get<double>())));
  EXPECT_EQ(h, 160);
  ASSERT_TRUE(wait_size(560));
  EXPECT_EQ(eval_until(views[0], "window.probe ? JSON.stringify(window.probe) : null"),
            json(R"({"handler":false,"desktop":"undefined","internals":"undefined"})").dump());
  screenshot("quickchat-page-widget");

  // Collapsing the reply hides the view and brings the window back to its compact size.
  click("toggle-reply");
  ASSERT_TRUE(wait_size(152));
  EXPECT_EQ(page("document.getElementById('reply').hidden"), "true");
}

TEST_F(QuickChatPage, ReplyIsRecoveredAfterTheConnectionDroppedBehindTheAcknowledgement) {
  test_gateway::ChatTranscript chat(gateway_server, {.ack_status = "ok", .drop_after_ack = true});
  chat.set_reply("Recovered after the connection dropped.\n  Spaces kept.");
  ASSERT_TRUE(open_page());
  send("Hello");
  // The run completed, but its reply could not be read on the dropped connection: the page says so and keeps the
  // message for a retry.
  ASSERT_EQ(wait_page("document.getElementById('status').textContent.startsWith('The message completed, but its "
                      "reply could not be recovered.')"),
            "true");
  EXPECT_EQ(page("document.getElementById('message').value"), "\"Hello\"");
  EXPECT_EQ(page("document.getElementById('reply').hidden"), "true");
  screenshot("quickchat-page-interrupted");
  // Sent again once the connection is back: the same run is recovered from the history, nothing is sent twice.
  ASSERT_TRUE(spin_until([&] { return gateway().connection_state() == gateway_ws::ConnectionState::Up; }));
  ASSERT_EQ(wait_page("!document.getElementById('send').disabled"), "true");
  click("send");
  ASSERT_EQ(wait_page("document.getElementById('reply-text').textContent === "
                      "'Recovered after the connection dropped.\\n  Spaces kept.'"),
            "true")
      << "status: " << text_of("status") << "; reply: " << text_of("reply-text") << " / " << text_of("reply-state")
      << " / " << text_of("reply-error");
  EXPECT_EQ(text_of("reply-state"), "");
  EXPECT_EQ(text_of("reply-error"), "");
  EXPECT_EQ(text_of("status"), "");
  EXPECT_EQ(text_of("reply-prompt"), "Hello");
  EXPECT_EQ(chat.records().size(), 2u);
  screenshot("quickchat-page-recovered");
}

}  // namespace
}  // namespace quickchat

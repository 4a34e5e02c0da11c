// The dashboard document bridge in a real page: a bare application whose command gate knows the dashboard
// commands but grants them to nobody, so only the bridge's run-time capability lets the page through, and a
// dashboard served from a loopback origin into the web view "main".
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <app_framework/app.hpp>
#include <nlohmann/json.hpp>
#include <test_support/loopback_server.hpp>

#include "gateways/native_browser_bridge.hpp"

namespace native_browser_bridge {
namespace {

using namespace std::chrono_literals;
using app_framework::Invocation;
using nlohmann::json;

class NoAssets : public app_framework::AssetSource {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

// Records what the bridge asks of the inline browser; publishing pushes a browser state as the real one does.
class RecordingBrowser : public InlineBrowser {
 public:
  explicit RecordingBrowser(app_framework::App& app) : app_(app) {}
  base::Awaitable<void> hide_tabs() override {
    note("hide");
    co_return;
  }
  base::Awaitable<void> reset() override {
    note("reset");
    co_return;
  }
  base::Awaitable<void> publish() override {
    note("publish");
    if (auto script = publication_script(app_, R"({"revision":7,"tabs":[]})", false)) {
      (void)app_.evaluate("main", std::move(*script));
    }
    co_return;
  }
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(what));
  }
  app_framework::App& app_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
};

class BridgeUnderTest {
 public:
  bool start() {
    if (std::getenv("DISPLAY") == nullptr) return false;
    app_framework::PermissionTable permissions;
    for (auto command : {"native_browser_request", "native_device_settings_request", "window_chrome_request",
                         "window_chrome_drag"}) {
      permissions.add_app_command(command);
    }
    app_framework::AppConfig config;
    config.app_id = "example.ormel.bridgetest" + std::to_string(::getpid());
    config.exit_process = false;
    config.runtime_threads = 2;
    config.assets = std::make_shared<NoAssets>();
    config.permissions = std::move(permissions);
    app_framework::App::Builder builder;
    builder.commands([this](Invocation& call) { return handle(call); });
    auto built = builder.build(std::move(config));
    if (!built) {
      ADD_FAILURE() << built.error();
      return false;
    }
    app_ = std::move(*built);
    bridge_ = std::make_shared<NativeBrowserBridgeState>("1.2.3");
    app_->manage(bridge_);
    browser_ = std::make_shared<RecordingBrowser>(*app_);
    app_->manage(std::shared_ptr<InlineBrowser>(browser_));
    auto started = app_->start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return started.has_value();
  }

  // Selects `address` and builds the main web view for it, as the shell does for a new dashboard. Load starts are
  // reported to the bridge at once; finishes only when the test says so (`finish`).
  void open(const std::string& address, std::optional<std::string> load = std::nullopt) {
    auto selected = bridge_->select(*app_, *base::Url::parse(address), true);
    ASSERT_TRUE(selected && *selected);
    if (!app_->window_exists("main")) {
      app_framework::WindowOptions window;
      window.label = "main";
      window.title = "main";
      ASSERT_TRUE(app_->create_window(window));
    }
    if (app_->webviews().exists("main")) {
      ASSERT_TRUE(app_->close_webview("main"));
    }
    app_framework::WebViewOptions view;
    view.label = "main";
    view.url = load.value_or(address);
    view.bridge = true;
    view.user_scripts = {**selected};
    view.on_page_load = [this](const std::string& label, const std::string&, app_framework::PageLoadEvent event) {
      if (event == app_framework::PageLoadEvent::Started) {
        page_load(*app_, label, true, bridge_->document_token());
      } else {
        ++finished_;
      }
    };
    int before = finished_;
    ASSERT_TRUE(app_->create_webview("main", std::move(view)));
    ASSERT_TRUE(spin_until([&] { return finished_ > before; }));
  }
  // The shell's report that the dashboard document finished loading.
  void finish() { page_load(*app_, "main", false, bridge_->document_token()); }

  bool spin_until(const std::function<bool()>& done) { return app_->iterate_until(done, 20s); }
  void spin_for(std::chrono::milliseconds span) {
    app_->iterate_until([] { return false; }, span);
  }
  std::string eval(const std::string& script) {
    std::optional<std::string> result;
    app_->webviews_host().evaluate_with_result("main", script, [&](app_framework::WebViewResult<std::string> r) {
      result = r ? *r : "<error: " + r.error().message + ">";
    });
    EXPECT_TRUE(spin_until([&] { return result.has_value(); })) << script;
    return result.value_or("<no answer>");
  }
  std::string eval_until(const std::string& script, const std::string& expected) {
    std::string last;
    spin_until([&] {
      last = eval(script);
      if (last == expected) return true;
      spin_for(50ms);
      return false;
    });
    return last;
  }

  app_framework::App& app() { return *app_; }
  NativeBrowserBridgeState& bridge() { return *bridge_; }
  RecordingBrowser& browser() { return *browser_; }
  // Commands the page got through with, in order: name and arguments.
  std::vector<std::pair<std::string, json>> calls;
  // Answers to the next device-settings requests; an empty queue answers with a snapshot of the next revision.
  std::deque<std::function<void(Invocation&)>> settings_answers;

 private:
  bool handle(Invocation& call) {
    const json args = std::get<json>(call.payload());
    // The window chrome the document also carries asks for its frame; that is not the bridge's traffic.
    if (call.command().starts_with("window_chrome")) {
      call.resolve(nlohmann::ordered_json{{"maximized", false}, {"fullscreen", false}, {"focused", true}});
      return true;
    }
    calls.emplace_back(call.command(), args);
    if (call.command() == "native_browser_request") {
      auto document = bridge_->authorize(*app_, call.caller().webview, args.value("token", ""));
      if (!document) {
        call.reject("The native browser document changed.");
      } else {
        call.resolve(nlohmann::ordered_json{{"ok", true}, {"echo", args["message"]}});
      }
      return true;
    }
    if (call.command() == "native_device_settings_request") {
      if (settings_answers.empty()) {
        // Never newer than the document the desktop publishes itself.
        call.resolve(nlohmann::ordered_json{{"revision", 0}});
      } else {
        auto answer = std::move(settings_answers.front());
        settings_answers.pop_front();
        answer(call);
      }
      return true;
    }
    return false;
  }

  std::unique_ptr<app_framework::App> app_;
  std::shared_ptr<NativeBrowserBridgeState> bridge_;
  std::shared_ptr<RecordingBrowser> browser_;
  int finished_ = 0;
};

constexpr std::string_view dashboard_page = R"HTML(<!doctype html><html><body><p>dashboard</p><script>
  window.log = [];
  window.addEventListener("tarnwick:native-browser-ready", () => log.push("ready"));
  window.addEventListener("tarnwick:native-device-settings-changed", (e) => log.push("settings " + e.detail.revision));
  window.addEventListener("tarnwick:native-browser-state", (e) => log.push("state " + e.detail.revision));
  window.addEventListener("tarnwick:gateway-notice", (e) => log.push("notice " + e.detail.message));
  // A ready event of the page's own, before the bridge is released by the desktop, changes nothing.
  const h = window.webkit.messageHandlers;
  window.early = [];
  h.tarnwickBrowser.postMessage({type: "early"}).then((r) => early.push(r));
  h.tarnwickDeviceSettings.postMessage({type: "status"}).then((r) => early.push(r));
</script></body></html>)HTML";

TEST(NativeBrowserBridgeGtk, AdaptersWaitForTheReadyDocumentAndSpeakForItOnly) {
  test_support::LoopbackServer server;
  server.add("/app/", "text/html", std::string(dashboard_page));
  BridgeUnderTest t;
  if (!t.start()) GTEST_SKIP() << "no display";
  t.open(server.url("/app/"));
  const std::string token = *t.bridge().document_token();

  // Loaded, but not reported ready: the adapters hold the page's messages back.
  EXPECT_EQ(t.eval("typeof window.webkit.messageHandlers.tarnwickBrowser.postMessage"), R"("function")");
  EXPECT_EQ(t.eval("window.webkit.messageHandlers.tarnwickLink === window.webkit.messageHandlers.tarnwickBrowser"),
            "true");
  EXPECT_EQ(t.eval("window.__TARNWICK_NATIVE_BROWSER_TOKEN__"), json(token).dump());
  EXPECT_EQ(t.eval("Object.keys(window).filter((k) => k.startsWith('__TARNWICK')).length"), "0");
  t.spin_for(300ms);
  EXPECT_TRUE(t.calls.empty());
  EXPECT_EQ(t.eval("JSON.stringify(log)"), R"("[]")");

  // The finish: the tabs of the old document are closed, the page released, and both states published.
  t.finish();
  EXPECT_EQ(t.eval_until("early.length", "2"), "2");
  EXPECT_EQ(t.eval("JSON.stringify(early.find((r) => r.ok))"),
            json(R"({"ok":true,"echo":{"type":"early"}})").dump());
  ASSERT_GE(t.calls.size(), 2u);
  for (const auto& [command, args] : t.calls) EXPECT_EQ(args["token"], token) << command;
  // The settings document published after the page load carries this desktop's version.
  EXPECT_EQ(t.eval_until("window.__TARNWICK_NATIVE_DEVICE_SETTINGS__.device.appVersion", R"("1.2.3")"),
            R"("1.2.3")");
  EXPECT_EQ(t.browser().log(), (std::vector<std::string>{"hide", "reset", "publish"}));
  EXPECT_EQ(t.eval("window.__TARNWICK_NATIVE_BROWSER__.revision"), "7");
  EXPECT_EQ(t.eval("log[0]"), R"("ready")");
  EXPECT_EQ(t.eval("log.includes('state 7')"), "true");

  // A rejected browser request resolves with ok false; a rejected settings request rejects, and the queue goes
  // on in call order; a snapshot that is not newer than the accepted one leaves it in place.
  t.settings_answers.push_back([](Invocation& call) { call.reject("settings refused"); });
  t.settings_answers.push_back([](Invocation& call) { call.resolve(nlohmann::ordered_json{{"revision", 5000}}); });
  t.settings_answers.push_back([](Invocation& call) { call.resolve(nlohmann::ordered_json{{"revision", 4000}}); });
  t.settings_answers.push_back([](Invocation& call) { call.resolve(nlohmann::ordered_json{{"panel", "opened"}}); });
  t.settings_answers.push_back([](Invocation& call) { call.reject("no such panel"); });
  t.calls.clear();
  t.eval(R"(
    window.out = {};
    {
      const s = window.webkit.messageHandlers.tarnwickDeviceSettings;
      s.postMessage({type: "one"}).then((r) => out.one = r, (e) => out.one = "rejected: " + e);
      s.postMessage({type: "two"}).then((r) => out.two = r.revision);
      s.postMessage({type: "three"}).then((r) => out.three = r.revision);
      s.postMessage({type: "open", panel: "gateways"}).then((r) => out.open = r);
      __TARNWICK_NATIVE_SETUP__.openAiSetup();
    }
    0)");
  EXPECT_EQ(t.eval_until("log.some((l) => l.startsWith('notice'))", "true"), "true");
  EXPECT_EQ(t.eval("JSON.stringify(out)"),
            json(R"({"one":"rejected: settings refused","two":5000,"three":5000,"open":{"panel":"opened"}})").dump());
  EXPECT_EQ(t.eval("__TARNWICK_NATIVE_DEVICE_SETTINGS__.revision"), "5000");
  EXPECT_EQ(t.eval("JSON.stringify(log.filter((l) => l === 'settings 5000' || l === 'settings 4000' || "
                   "l.startsWith('notice')))"),
            json(R"(["settings 5000","notice Desktop setup action failed: no such panel"])").dump());
  ASSERT_EQ(t.calls.size(), 5u);
  EXPECT_EQ(t.calls[0].second["message"]["type"], "one");
  EXPECT_EQ(t.calls[3].second["message"], json({{"type", "open"}, {"panel", "gateways"}}));
  EXPECT_EQ(t.calls[4].second["message"], json({{"type", "open"}, {"panel", "ai-setup"}}));

  // The gateway shortcut reads the gateway windows' page global.
  EXPECT_EQ(t.eval("String(__TARNWICK_NATIVE_SETUP__.currentGateway)"), R"("undefined")");
  t.eval(R"(window.__TARNWICK_NATIVE_GATEWAYS__ = {currentId: "l", gateways: [
    {id: "r", kind: "remote", name: "Office"}, {id: "l", kind: "local", name: "localhost"}]}; 0)");
  EXPECT_EQ(t.eval("JSON.stringify(__TARNWICK_NATIVE_SETUP__.currentGateway)"),
            json(R"({"kind":"local","name":"This computer"})").dump());
  t.eval("window.__TARNWICK_NATIVE_GATEWAYS__.currentId = 'r'; 0");
  EXPECT_EQ(t.eval("JSON.stringify(__TARNWICK_NATIVE_SETUP__.currentGateway)"),
            json(R"({"kind":"remote","name":"Office"})").dump());
  t.eval("window.__TARNWICK_NATIVE_GATEWAYS__.currentId = 'gone'; 0");
  EXPECT_EQ(t.eval("String(__TARNWICK_NATIVE_SETUP__.currentGateway)"), R"("undefined")");

  // A publication under another token changes nothing; under the page's token it lands.
  const auto address = *base::Url::parse(server.url("/app/"));
  (void)t.app().evaluate("main", scoped_script(address, browser_state_template("another", R"({"revision":99})")));
  (void)t.app().evaluate("main", scoped_script(address, device_settings_template("another", R"({"revision":9999})")));
  EXPECT_EQ(t.eval("__TARNWICK_NATIVE_BROWSER__.revision + ' ' + __TARNWICK_NATIVE_DEVICE_SETTINGS__.revision"),
            R"("7 5000")");
  (void)t.app().evaluate("main", *publication_script(t.app(), R"({"revision":8,"tabs":[]})", false));
  EXPECT_EQ(t.eval_until("__TARNWICK_NATIVE_BROWSER__.revision", "8"), "8");

  // After a clear the tabs are closed and the page's token no longer counts.
  t.bridge().clear(t.app());
  ASSERT_TRUE(t.spin_until([&] { return t.browser().log().size() == 4; }));
  EXPECT_EQ(t.browser().log().back(), "reset");
  t.eval(R"(window.webkit.messageHandlers.tarnwickBrowser.postMessage({type: "late"}).then((r) => window.late = r); 0)");
  EXPECT_EQ(t.eval_until("JSON.stringify(window.late)", json(R"({"ok":false,"error":"The native browser document changed."})").dump()),
            json(R"({"ok":false,"error":"The native browser document changed."})").dump());
  EXPECT_FALSE(publication_script(t.app(), "{}", false));
}

constexpr std::string_view marker = "window.__ran = (window.__ran || 0) + 1;";

TEST(NativeBrowserBridgeGtk, ScriptsActOnlyInTheTopFrameOfTheDashboardsOriginAndBasePath) {
  test_support::LoopbackServer a;
  test_support::LoopbackServer b;
  const auto base_address = *base::Url::parse(a.url("/app/"));
  const std::string scoped = scoped_script(base_address, marker);
  a.add("/application", "text/html", "<!doctype html><p>beside</p>");
  a.add("/app/inner", "text/html", "<!doctype html><p>inner</p>");
  // A frame of another origin runs the dashboard's scoped script itself and reports whether it ran.
  b.add("/frame", "text/html",
        "<!doctype html><script>" + scoped + "\nparent.postMessage('other origin ran: ' + Boolean(window.__ran), '*');"
        "</script>");
  a.add("/app/frames", "text/html",
        "<!doctype html><script>window.reports = []; addEventListener('message', (e) => reports.push(e.data));"
        "</script><iframe src=\"/app/inner\"></iframe><iframe src=\"" + b.url("/frame") + "\"></iframe>");
  BridgeUnderTest t;
  if (!t.start()) GTEST_SKIP() << "no display";

  // Beside the base path: no bridge, and neither the ready script nor a publication acts.
  t.open(a.url("/app/"), a.url("/application"));
  t.finish();
  EXPECT_EQ(t.eval("typeof window.__TARNWICK_NATIVE_BROWSER_TOKEN__ + typeof window.webkit.messageHandlers.tarnwickBrowser"),
            R"("undefinedundefined")");
  EXPECT_EQ(t.eval(scoped + "\nString(window.__ran)"), R"("undefined")");
  t.spin_for(200ms);
  EXPECT_FALSE(t.bridge().authorize(t.app(), "main", *t.bridge().document_token()));
  // The old tabs are closed all the same; nothing is published.
  EXPECT_TRUE(t.spin_until([&] { return t.browser().log().size() == 2; }));
  EXPECT_EQ(t.browser().log(), (std::vector<std::string>{"hide", "reset"}));

  // Below the base path, in the top frame: the bridge is there; a same-origin frame and a frame of another
  // origin get nothing from it and do not run its scripts.
  t.open(a.url("/app/"), a.url("/app/frames"));
  t.finish();
  EXPECT_EQ(t.eval_until("JSON.stringify(reports)", json(R"(["other origin ran: false"])").dump()),
            json(R"(["other origin ran: false"])").dump());
  EXPECT_EQ(t.eval("typeof window.__TARNWICK_NATIVE_BROWSER_TOKEN__"), R"("string")");
  EXPECT_EQ(t.eval("typeof frames[0].__TARNWICK_NATIVE_BROWSER_TOKEN__"), R"("undefined")");
  EXPECT_EQ(t.eval("frames[0].eval(" + json(scoped).dump() + "); String(frames[0].__ran)"), R"("undefined")");
  EXPECT_EQ(t.eval(scoped + "\nwindow.__ran"), "1");
  EXPECT_TRUE(t.spin_until([&] { return t.bridge().authorize(t.app(), "main", *t.bridge().document_token()).has_value(); }));
}

}  // namespace
}  // namespace native_browser_bridge

// The invoke bridge, capabilities and events against real WebKitGTK pages.
#include "harness.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>

namespace {

using namespace appfw_test;
using app_framework::Invocation;
using app_framework::Json;
using app_framework::OrderedJson;

// Page script helpers: each call stores its outcome under a name, as {ok, value} or {err}.
constexpr std::string_view page_helpers = R"JS(
window.results = {};
window.record = function (name, promise) {
  promise.then(function (v) { window.results[name] = { ok: v === undefined ? null : v }; },
               function (e) { window.results[name] = { err: e }; });
};
)JS";

// Declares which commands exist, which grants nothing yet. The names here give the permissions
// used in config(): install_cli is granted as allow-install-cli, and listen of core:event as
// core:event:allow-listen.
app_framework::PermissionTable permissions() {
  app_framework::PermissionTable table;
  for (auto c : {"echo", "fail", "later", "nope", "install_cli", "gateway_request", "secret", "ordered"}) {
    table.add_app_command(c);
  }
  table.add_plugin_command("core:event", "listen");
  table.add_plugin_command("core:event", "unlisten");
  return table;
}

// Grants per window, chosen so that each kind of refusal can be provoked. "nope" is granted but
// has no body, "secret" is known but never granted, and gateway_request gets its grant only at run
// time. The settings window may call echo but may not listen.
app_framework::AppConfig config() {
  app_framework::AppConfig c;
  c.permissions = permissions();
  c.capabilities = {
      {"local", {"main"}, {}, true, {}, {"allow-echo", "allow-fail", "allow-later", "allow-nope", "allow-install-cli",
                                         "allow-ordered", "core:event:allow-listen", "core:event:allow-unlisten"}},
      {"settings", {"gateway-settings"}, {}, true, {}, {"allow-echo"}},
  };
  return c;
}

// The command bodies behind the bridge. Returning true means that the call has been or will be
// answered; false means that no such command exists, which the page sees as "Command nope not
// found".
struct Handler {
  // A pointer to the fixture's pointer, because the handler is built into the App::Builder before
  // the App exists. It is followed only when a command runs, after SetUp has filled it in.
  app_framework::App** app;
  // Counts entries into the gateway_request body, so the tests can show that a refused call never
  // reached it, not just that the page got an error.
  std::atomic<int> gateway_calls{0};
  OrderedJson ordered;  // the answer of "ordered"; set and read on the main thread
  bool operator()(Invocation& call) {
    const auto& name = call.command();
    if (name == "ordered") {
      call.resolve(ordered);
      return true;
    }
    if (name == "echo") {
      // Sends back what the bridge says about the caller. The page supplies only args, so webview,
      // origin and local show what the native side worked out.
      call.resolve(Json{{"args", std::get<Json>(call.payload())}, {"webview", call.caller().webview},
                        {"origin", call.caller().origin}, {"local", call.caller().local}});
      return true;
    }
    if (name == "fail") {
      call.reject("the body said no");
      return true;
    }
    if (name == "install_cli") {
      static constexpr std::array<std::string_view, 3> channels{"stable", "beta", "dev"};
      // Gives the position of the name in the list, not the name: 'dev' answers 2. A missing or
      // unknown value yields the complete error text, which is passed on unchanged.
      auto channel = call.variant_arg("channel", channels);
      if (!channel) {
        call.reject(channel.error());
      } else {
        call.resolve(*channel);
      }
      return true;
    }
    if (name == "gateway_request") {
      ++gateway_calls;
      call.resolve(call.caller().origin);
      return true;
    }
    // The call is moved into the coroutine, so true is returned here before any answer exists.
    // From then on the coroutine holds the duty to resolve it.
    if (name == "later") {
      // Answered from a runtime thread: the reply still reaches the page on the main thread.
      (*app)->runtime().spawn([call = std::move(call)]() mutable -> base::Awaitable<void> {
        call.resolve(std::string("from the runtime"));
        co_return;
      });
      return true;
    }
    return false;
  }
};

class Bridge : public ::testing::Test {
 protected:
  // Handler and fixture share one instance, so tests can set its answers and read its counter
  // while the builder's closure keeps it alive. A skip in SetUp also keeps the test body from
  // running.
  void SetUp() override {
    t.assets->files = {
        {"/index.html", "<!doctype html><title>start</title><p>start</p>"},
        {"/gateways.html", "<!doctype html><title>settings</title>"},
    };
    handler = std::make_shared<Handler>();
    handler->app = &raw;
    auto h = handler;
    app_framework::App::Builder builder;
    builder.commands([h](Invocation& call) { return (*h)(call); });
    if (!t.start(std::move(builder), config())) GTEST_SKIP() << "no display";
    raw = t.app.get();
  }

  // Starts the promise in one evaluation and polls for its outcome in later ones, since the reply
  // needs the main loop to turn. The page must have had prepare(), and each name should be used
  // once per document: a repeated name would return the earlier outcome at once. Dumping the name
  // as JSON quotes it for use in script.
  std::string call(const std::string& view, const std::string& name, const std::string& js) {
    t.eval(view, "window.record(" + nlohmann::json(name).dump() + ", " + js +
                     "); true");
    return t.eval_until(view, "window.results[" + nlohmann::json(name).dump() + "] || null");
  }

  // The helpers live on window and vanish with the document, so this is needed again after every
  // navigation.
  void prepare(const std::string& view) { t.eval(view, std::string(page_helpers) + "; true"); }

  TestApp t;
  std::shared_ptr<Handler> handler;
  // Null until SetUp has started the application; the handler reads it through its pointer.
  app_framework::App* raw = nullptr;
};

TEST_F(Bridge, InvokeRoundTripAndRefusals) {
  t.open("main", "main", "ormel-app://localhost/");
  ASSERT_TRUE(t.wait_loaded("main"));
  prepare("main");
  EXPECT_EQ(t.eval("main", "location.origin"), "\"ormel-app://localhost\"");
  EXPECT_EQ(t.eval("main", "typeof window.__ORMEL_DESKTOP__.invoke"), "\"function\"");
  // Object.keys lists enumerable properties only, so this checks that a page walking over window
  // does not come across the internals object.
  EXPECT_EQ(t.eval("main", "Object.keys(window).includes('__ORMEL_DESKTOP_INTERNALS__')"), "false");

  struct Case {
    const char* name;
    const char* js;
    std::string expected;
  };
  // The refusals come from different stages. "nope" passes the access check and fails for lack of
  // a body. "secret" is declared but not granted and "what_is_this" is not declared at all, yet
  // both get the same wording. A message that is not a string yields no command name, hence the
  // two spaces in the last expected text.
  const Case cases[] = {
      {"echo", "__ORMEL_DESKTOP__.invoke('echo', {a: 1, nested: {b: [true, null]}})",
       R"({"ok":{"args":{"a":1,"nested":{"b":[true,null]}},"local":true,"origin":"ormel-app://localhost","webview":"main"}})"},
      {"default-args", "__ORMEL_DESKTOP__.invoke('echo')",
       R"({"ok":{"args":{},"local":true,"origin":"ormel-app://localhost","webview":"main"}})"},
      {"body-error", "__ORMEL_DESKTOP__.invoke('fail')", R"({"err":"the body said no"})"},
      {"runtime", "__ORMEL_DESKTOP__.invoke('later')", R"({"ok":"from the runtime"})"},
      {"not-found", "__ORMEL_DESKTOP__.invoke('nope')", R"({"err":"Command nope not found"})"},
      {"not-allowed", "__ORMEL_DESKTOP__.invoke('secret')", R"({"err":"Command secret not allowed by ACL"})"},
      {"unknown", "__ORMEL_DESKTOP__.invoke('what_is_this')", R"({"err":"Command what_is_this not allowed by ACL"})"},
      {"bad-variant", "__ORMEL_DESKTOP__.invoke('install_cli', {channel: 'nightly'})",
       R"({"err":"invalid args `channel` for command `install_cli`: unknown variant `nightly`, expected one of `stable`, `beta`, `dev`"})"},
      {"missing", "__ORMEL_DESKTOP__.invoke('install_cli', {})",
       R"({"err":"invalid args `channel` for command `install_cli`: command install_cli missing required key channel"})"},
      {"good-variant", "__ORMEL_DESKTOP__.invoke('install_cli', {channel: 'dev'})", R"({"ok":2})"},
      // Raw posts without the view's key, or not as a JSON string, are refused with the ACL text.
      {"no-key",
       "window.webkit.messageHandlers.ormelDesktopIpc.postMessage(JSON.stringify({cmd: 'echo', args: {}, key: 'x', "
       "origin: location.origin})).then(function (t) { var r = JSON.parse(t); if (r.ok) return r.value; throw r.error; })",
       R"({"err":"Command echo not allowed by ACL"})"},
      {"object-message",
       "window.webkit.messageHandlers.ormelDesktopIpc.postMessage({cmd: 'echo', args: {}}).then(function (t) { var r = "
       "JSON.parse(t); if (r.ok) return r.value; throw r.error; })",
       R"({"err":"Command  not allowed by ACL"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are parsed first, so key order does not matter here; the test of key order covers
    // that separately.
    EXPECT_EQ(Json::parse(call("main", c.name, c.js)), Json::parse(c.expected));
  }
}

// One origin is granted one command in the view "dash" alone. The same command is then tried from
// a subframe of another origin, from the same origin in another view, and from another origin in
// the granted view; each attempt must fail without reaching the body.
TEST_F(Bridge, RunTimeCapabilityAdmitsOneOriginInOneViewOnly) {
  // Two servers listen on two ports, and a differing port is enough to make a different origin.
  LoopbackServer a, b;
  // The frame posts straight to the message handler with an empty key and reports the reply to its
  // parent. It reports in every branch, even without a handler, so the test does not wait in vain.
  b.add("/frame.html", "text/html", R"(<!doctype html><script>
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ormelDesktopIpc;
    var internals = typeof window.__ORMEL_DESKTOP_INTERNALS__;
    function report(v) { parent.postMessage({frame: v, internals: internals}, '*'); }
    if (!h) { report('no handler'); } else {
      h.postMessage(JSON.stringify({cmd: 'gateway_request', args: {}, key: '', origin: location.origin}))
        .then(function (t) { var r = JSON.parse(t); report(r.ok ? 'admitted' : r.error); },
              function (e) { report('rejected ' + e); });
    }
  </script>)");
  a.add("/dash/index.html", "text/html",
        "<!doctype html><script>window.frameResult = null; window.addEventListener('message', function (e) { "
        "window.frameResult = e.data; });</script><iframe src='" + b.url("/frame.html") + "'></iframe>");
  b.add("/dash/index.html", "text/html", "<!doctype html><p>other origin</p>");

  t.open("main", "dash", a.url("/dash/index.html"), true, app_framework::DefaultStorage{});
  // Same URL and same options as "dash", so the label is the only thing that can explain a
  // different answer.
  t.open("main", "other", a.url("/dash/index.html"), true, app_framework::DefaultStorage{});
  ASSERT_TRUE(t.wait_loaded("dash"));
  ASSERT_TRUE(t.app->add_capability({"gateways-test", "dash", false, {a.origin() + "/*"}, {"allow-gateway-request"}}));

  prepare("dash");
  // The public object is missing on this remote page, so the calls below go through the internals
  // object.
  EXPECT_EQ(t.eval("dash", "typeof window.__ORMEL_DESKTOP__"), "\"undefined\"");
  EXPECT_EQ(call("dash", "top", "__ORMEL_DESKTOP_INTERNALS__.invoke('gateway_request', {})"),
            R"({"ok":")" + a.origin() + R"("})");
  // The cross-origin subframe cannot know the key: refused, and it never reached the command.
  auto frame = t.eval_until("dash", "window.frameResult");
  // Compared as values: the order of keys after structured cloning is not ours to fix.
  EXPECT_EQ(nlohmann::json::parse(frame),
            nlohmann::json::parse(R"({"frame":"Command gateway_request not allowed by ACL","internals":"undefined"})"));
  // Only the call from the top page got through. The frame's attempt is already finished, as its
  // result has been read.
  EXPECT_EQ(handler->gateway_calls.load(), 1);

  // The same origin in another view has no grant.
  ASSERT_TRUE(t.wait_loaded("other"));
  prepare("other");
  EXPECT_EQ(call("other", "x", "__ORMEL_DESKTOP_INTERNALS__.invoke('gateway_request', {})"),
            R"({"err":"Command gateway_request not allowed by ACL"})");
  // Another origin in the granted view has none either.
  t.navigate("dash", b.url("/dash/index.html"));
  ASSERT_TRUE(t.wait_loaded("dash"));
  // The navigation replaced the document, and the recording helpers went with it.
  prepare("dash");
  EXPECT_EQ(call("dash", "moved", "__ORMEL_DESKTOP_INTERNALS__.invoke('gateway_request', {})"),
            R"({"err":"Command gateway_request not allowed by ACL"})");
  EXPECT_EQ(handler->gateway_calls.load(), 1);
}

// Three views cover the cases: "main" may listen, "tab" is a remote page without a bridge, and
// "gateway-settings" has a bridge but no permission to listen.
TEST_F(Bridge, EventsReachOnlyListeningBridgePages) {
  LoopbackServer remote;
  remote.add("/tab.html", "text/html", "<!doctype html><p>tab</p>");
  t.open("main", "main", "ormel-app://localhost/");
  t.open("main", "tab", remote.url("/tab.html"), false, app_framework::DefaultStorage{});
  t.open("gateway-settings", "gateway-settings", "ormel-app://localhost/gateways.html");
  ASSERT_TRUE(t.wait_loaded("main"));
  ASSERT_TRUE(t.wait_loaded("tab"));
  ASSERT_TRUE(t.wait_loaded("gateway-settings"));
  prepare("main");
  prepare("gateway-settings");

  EXPECT_EQ(t.eval("tab", "typeof window.__ORMEL_DESKTOP_INTERNALS__ + typeof window.webkit"), "\"undefinedundefined\"");
  // The promise of listen yields a function, which cannot come back as JSON. The page keeps it in
  // window.unlisten for later and records a plain string instead.
  t.eval("main", R"(window.got = []; window.record('listen',
      __ORMEL_DESKTOP__.listen('ping', function (e) { window.got.push(e); }).then(function (u) { window.unlisten = u; return 'listening'; })); true)");
  EXPECT_EQ(t.eval_until("main", "window.results.listen || null"), R"({"ok":"listening"})");
  EXPECT_EQ(call("gateway-settings", "listen", "__ORMEL_DESKTOP__.listen('ping', function () {})"),
            R"({"err":"Command plugin:event|listen not allowed by ACL"})");

  // The quote inside the text checks that the payload is escaped on its way into the page.
  ASSERT_TRUE(t.app->emit("ping", Json{{"n", 1}, {"text", "a\"b"}}));
  EXPECT_EQ(Json::parse(t.eval_until("main", "window.got.length ? window.got : null")),
            Json::parse(R"([{"event":"ping","id":1,"payload":{"n":1,"text":"a\"b"}}])"));
  // emit_to another window does not reach "main".
  ASSERT_TRUE(t.app->emit_to("gateway-settings", "ping", Json{{"n", 2}}));
  ASSERT_TRUE(t.app->emit_to("main", "ping", Json{{"n", 3}}));
  // The event for the other window was sent first. Had it leaked, 2 would have arrived ahead of 3
  // and the list could not be [1,3].
  EXPECT_EQ(t.eval_until("main", "window.got.length == 2 ? window.got.map(function (e) { return e.payload.n; }) : null"),
            "[1,3]");

  t.eval("main", "window.record('unlisten', window.unlisten()); true");
  EXPECT_EQ(t.eval_until("main", "window.results.unlisten || null"), R"({"ok":null})");
  ASSERT_TRUE(t.app->emit("ping", Json{{"n", 4}}));
  ASSERT_TRUE(t.app->emit("ping", Json{{"n", 5}}));
  // A barrier: once a later evaluation has run, the emits have been handled.
  t.eval("main", "true");
  // Still the two events from before: the emits of 4 and 5 came after unlisten had been confirmed.
  EXPECT_EQ(t.eval("main", "window.got.length"), "2");

  // A new document clears the view's listeners natively.
  EXPECT_EQ(call("main", "relisten", "__ORMEL_DESKTOP__.listen('ping', function () {}).then(function () { return 1; })"),
            R"({"ok":1})");
  // Asks the native record of listeners, not the page. The same question after the navigation
  // shows that a new document drops the entry without the page calling unlisten.
  EXPECT_TRUE(t.app->listeners().listening("main", "ping"));
  t.navigate("main", "ormel-app://localhost/?again");
  ASSERT_TRUE(t.wait_loaded("main"));
  EXPECT_FALSE(t.app->listeners().listening("main", "ping"));
  // Having no listener is not an error: the emit succeeds and nothing is delivered.
  EXPECT_TRUE(t.app->emit("nobody-listens", Json(1)).has_value());
  // Invalid UTF-8 is replaced on the way, not refused.
  EXPECT_TRUE(t.app->emit("ping", Json("\xff")).has_value());
}

TEST_F(Bridge, RepliesAndEventsReachThePageInTheirKeyOrder) {
  t.open("main", "main", "ormel-app://localhost/");
  ASSERT_TRUE(t.wait_loaded("main"));
  prepare("main");
  t.eval("main", R"(window.got = []; window.record('listen',
      __ORMEL_DESKTOP__.listen('ordered', function (e) { window.got.push(e.payload); }).then(function () { return 'listening'; })); true)");
  ASSERT_EQ(t.eval_until("main", "window.results.listen || null"), R"({"ok":"listening"})");

  // The keys are deliberately out of alphabetical order. A detour through the sorting Json type
  // would put "attempt" before "state" and fail the text comparison.
  OrderedJson status = OrderedJson::object();
  status["state"] = "ready";
  status["attempt"] = 3;
  status["deviceId"] = nullptr;
  status["endpoint"] = "wss://gw.example:443/tarnwick";
  status["commands"] = OrderedJson::array({"system.run", "fs.listDir"});
  OrderedJson settings = OrderedJson::object();
  settings["remote"] = OrderedJson{{"transport", "ssh"}, {"url", nullptr}, {"sshTarget", "me@host"}};
  settings["detail"] = nullptr;
  struct Case {
    const char* name;
    OrderedJson value;
    std::string text;  // as the page holds it
  };
  // "sorted-json" starts as the sorting type, so its keys are already reordered to endpoint,
  // error, ok before the bridge sees them. In "invalid-utf8" the stray byte FF must arrive as
  // U+FFFD, whose UTF-8 bytes are EF BF BD.
  const Case cases[] = {
      {"record", status,
       R"({"state":"ready","attempt":3,"deviceId":null,"endpoint":"wss://gw.example:443/tarnwick","commands":["system.run","fs.listDir"]})"},
      {"nested", settings, R"({"remote":{"transport":"ssh","url":null,"sshTarget":"me@host"},"detail":null})"},
      {"written-order", {{"version", "0.2.0"}, {"releaseBuild", true}, {"platform", "linux"}},
       R"({"version":"0.2.0","releaseBuild":true,"platform":"linux"})"},
      {"sorted-json", Json{{"ok", false}, {"error", "x"}, {"endpoint", "y"}}, R"({"endpoint":"y","error":"x","ok":false})"},
      {"invalid-utf8", {{"z", "a\xff" "b"}, {"a", 1}}, "{\"z\":\"a\xEF\xBF\xBD" "b\",\"a\":1}"},
  };
  // The page writes out what it holds: values coming back from an evaluation are not ours to order.
  auto page_text = [&](const std::string& expression) {
    // The page makes the text itself and the evaluation returns it encoded once more as a JSON
    // string. Parsing takes off that outer layer only, leaving the page's key order untouched.
    auto text = t.eval_until("main", expression + " ? JSON.stringify(" + expression + ") : null");
    return Json::parse(text).get<std::string>();
  };
  std::size_t emitted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handler->ordered = c.value;
    // Called to run the command and wait for its reply. The returned value is ignored because it
    // passed through an evaluation, which does not promise key order.
    call("main", c.name, "__ORMEL_DESKTOP__.invoke('ordered')");
    EXPECT_EQ(page_text("window.results[" + Json(c.name).dump() + "]"), R"({"ok":)" + c.text + "}");
    ASSERT_TRUE(t.app->emit("ordered", c.value));
    ++emitted;
    // Each case emits once, so case number n is found at index n - 1 of window.got; the first one
    // is got[0].
    EXPECT_EQ(page_text("window.got[" + std::to_string(emitted - 1) + "]"), c.text);
  }
}

}  // namespace

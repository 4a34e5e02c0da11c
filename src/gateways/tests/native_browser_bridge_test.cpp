/*
 * Drives the state that ties one dashboard page to the native side and checks who may speak
 * through it. A selection yields a token and a script, a noted page start moves a counter, and a
 * finish with the current counter at a matching address makes the document ready. Only a ready
 * document is authorized, published to or allowed to run operations. The Bridge fixture joins that
 * state to a command gate and a registry of web views, so a case can change one of them and see
 * which checks notice. Scripts are compared as text and are not run.
 */
#include "gateways/native_browser_bridge.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace native_browser_bridge {
namespace {

// For addresses that must parse: the failure is recorded with its text, but the result is
// dereferenced all the same. A case that needs an unreadable address hands the raw text to show()
// instead.
base::Url url(std::string_view text) {
  auto parsed = base::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// A selection asks the gate for permissions by name, and these commands are what makes the names
// known. A gate built without this table refuses the selection with a "not found" error.
app_framework::PermissionTable dashboard_permissions() {
  app_framework::PermissionTable table;
  for (auto command : {"native_browser_request", "native_device_settings_request", "window_chrome_request",
                       "window_chrome_drag"}) {
    table.add_app_command(command);
  }
  return table;
}

// A bridge with a real command gate and a registry of web views, as the application holds them.
struct Bridge {
  NativeBrowserBridgeState state{"1.2.3"};
  app_framework::Authority authority{dashboard_permissions()};
  app_framework::WebViewRegistry views;

  // An empty result means that the selected document was kept and no new script is needed. A
  // refused selection also returns empty but fails the test, so tests that expect a refusal call
  // state.select() directly.
  std::optional<std::string> select(std::string_view address, bool force = false) {
    auto script = state.select(authority, url(address), force);
    EXPECT_TRUE(script) << address << ": " << (script ? "" : script.error());
    return script ? *script : std::nullopt;
  }
  // Changes only the address in the registry and tells the state nothing about a load. Tests use
  // this to let the page and the selected document disagree.
  void show(std::string_view address) {
    if (views.exists("main")) {
      views.set_url("main", std::string(address));
    } else {
      views.add("main", "main", std::string(address), true);
    }
  }
  // A dashboard selected, loaded and finished at its address: ready.
  DashboardDocument ready(std::string_view address) {
    // Force gives a new document even where the same address is already selected, so the steps
    // below always start from one that is not ready.
    select(address, true);
    show(address);
    // The token is read back from the state because the selection has just replaced it, and an
    // event with an older token would be ignored.
    auto started = state.note_page_load(true, state.document_token());
    EXPECT_TRUE(started);
    auto finished = state.note_page_load(false, state.document_token());
    EXPECT_TRUE(finished);
    // The finish is accepted only with the counter noted for it, and only a document made ready
    // here passes authorize() below.
    EXPECT_TRUE(state.finish_load(finished->counter, url(address)));
    auto document = state.authorize(views, "main", *state.document_token());
    EXPECT_TRUE(document);
    return *document;
  }
  // The one name fills both name fields of the call site. The parsed address is a local because
  // the call site takes a pointer to it, which must stay valid during the call.
  bool admits(std::string_view command, std::string_view webview, std::string_view address) const {
    auto at = url(address);
    return authority.admits(app_framework::CallSite{command, webview, webview, &at});
  }
};

TEST(NativeBrowserBridgeScripts, ScopingWrapsEveryScriptForTheTopFrameOfTheOriginAndBasePath) {
  struct Case {
    std::string_view address;
    std::string_view origin;  // as written into the script
    std::string_view base;
  };
  // The base is the path without query, fragment and trailing slashes, so "/app//" becomes "/app"
  // and "/" becomes empty. A default port is dropped from the origin, an escaped quote stays
  // escaped, and an address without a tuple origin is written as "null".
  const Case cases[] = {
      {"http://127.0.0.1:18789/", R"("http://127.0.0.1:18789")", R"("")"},
      {"https://gw.example/app/?token=x#chat", R"("https://gw.example")", R"("/app")"},
      {"https://gw.example:443/app//", R"("https://gw.example")", R"("/app")"},
      {"http://[::1]:8080/a/b", R"("http://[::1]:8080")", R"("/a/b")"},
      {"https://gw.example/we%22ird/", R"("https://gw.example")", R"("/we%22ird")"},
      {"data:text/html,<p>x</p>", R"("null")", R"("text/html,<p>x</p>")"},
  };
  for (const auto& c : cases) {
    // An empty base lets the whole origin through. With "/app" the script runs at "/app" and
    // "/app/chat" but returns at "/application", because the prefix test adds a slash.
    EXPECT_EQ(scoped_script(url(c.address), "run();"),
              std::string("(() => {\n") + "  if (window !== window.top || location.origin !== " +
                  std::string(c.origin) + ") return;\n" + "  const base = " + std::string(c.base) + ";\n" +
                  "  if (base && location.pathname !== base && !location.pathname.startsWith(base + \"/\")) "
                  "return;\n" +
                  "  run();\n" + "})();")
        << c.address;
  }

  EXPECT_EQ(ready_script(url("https://gw.example/app/")),
            "(() => {\n"
            "  if (window !== window.top || location.origin !== \"https://gw.example\") return;\n"
            "  const base = \"/app\";\n"
            "  if (base && location.pathname !== base && !location.pathname.startsWith(base + \"/\")) return;\n"
            "  window.dispatchEvent(new Event(\"tarnwick:native-browser-ready\"));\n"
            "})();");
}

TEST(NativeBrowserBridgeScripts, TemplatesWriteTheTokenAsAStringAndThePayloadAsItIs) {
  // The quote in this token would end the script's string if it were written as it is, so the
  // expected text shows it escaped.
  const std::string hostile = R"(x"; alert(1); ")";
  EXPECT_EQ(browser_state_template(hostile, R"({"revision":3,"tabs":[]})"),
            "\n  if (window.__TARNWICK_NATIVE_BROWSER_TOKEN__ !== \"x\\\"; alert(1); \\\"\") return;"
            "\n  window.__TARNWICK_NATIVE_BROWSER__ = {\"revision\":3,\"tabs\":[]};"
            "\n  window.dispatchEvent(new CustomEvent(\"tarnwick:native-browser-state\", "
            "{detail: window.__TARNWICK_NATIVE_BROWSER__}));");
  // The payload is passed as an object literal, not as a quoted string, so it has to be valid JSON
  // before it gets here.
  EXPECT_EQ(device_settings_template("tok", R"({"revision":1})"),
            "\n  if (window.__TARNWICK_NATIVE_BROWSER_TOKEN__ !== \"tok\") return;"
            "\n  window.__TARNWICK_ACCEPT_NATIVE_DEVICE_SETTINGS__({\"revision\":1});");

  const std::string bridge = bridge_template(hostile);
  ASSERT_TRUE(bridge.starts_with("\n  const token = \"x\\\"; alert(1); \\\"\";\n")) << bridge;
  // The first line was checked above; this shows that the unescaped token does not turn up further
  // down either.
  EXPECT_EQ(bridge.find(hostile), std::string::npos);
  // Every line of the template is indented, so that it reads as the body of the scoping wrapper.
  std::size_t at = 0;
  while ((at = bridge.find('\n', at)) != std::string::npos) {
    ++at;
    EXPECT_EQ(bridge.compare(at, 2, "  "), 0) << bridge.substr(at, 40);
  }
  for (std::string_view name :
       {"native_browser_request", "native_device_settings_request", "tarnwickBrowser", "tarnwickLink",
        "tarnwickDeviceSettings", "__TARNWICK_NATIVE_BROWSER_HANDLERS__", "__TARNWICK_ACCEPT_NATIVE_DEVICE_SETTINGS__",
        "__TARNWICK_NATIVE_SETUP__", "__TARNWICK_NATIVE_BROWSER_TOKEN__", "\"tarnwick:native-browser-ready\"",
        "\"tarnwick:native-device-settings-changed\"", "\"tarnwick:gateway-notice\"",
        "\"Desktop setup action failed: \"", "\"This computer\""}) {
    // These names are shared with code outside the template, so a renamed one would break the link
    // without any error here but this one. Only their presence is checked, not what the script
    // does with them.
    EXPECT_NE(bridge.find(name), std::string::npos) << name;
  }
}

TEST(NativeBrowserBridgeSelect, TheSameDocumentKeepsItsTokenAndAnotherOneGetsANewSelection) {
  struct Case {
    std::string_view again;
    bool force;
    bool same;
  };
  // Query, fragment, trailing slashes and a default port do not make another document, while
  // scheme, host, another port and a deeper or shorter path do. Force makes a new one even for an
  // equal address.
  const Case cases[] = {
      {"https://gw.example/app/", false, true},
      {"https://gw.example/app", false, true},
      {"https://gw.example/app///", false, true},
      {"https://gw.example/app?session=main#top", false, true},
      {"https://gw.example:443/app/", false, true},
      {"https://gw.example/app/", true, false},
      {"https://gw.example:8443/app/", false, false},
      {"http://gw.example/app/", false, false},
      {"https://other.example/app/", false, false},
      {"https://gw.example/app/chat", false, false},
      {"https://gw.example/", false, false},
  };
  for (const auto& c : cases) {
    Bridge bridge;
    auto first = bridge.select("https://gw.example/app/");
    ASSERT_TRUE(first);
    const auto token = *bridge.state.document_token();
    // A finish reads the counter without moving it, so this is a way to learn the value that the
    // second selection must keep or leave behind.
    auto note = bridge.state.note_page_load(false, token);
    ASSERT_TRUE(note);
    const auto counter = note->counter;

    auto again = bridge.select(c.again, c.force);
    const auto token_after = *bridge.state.document_token();
    if (c.same) {
      // No script comes back for the same document, since the page already holds the one with this
      // token.
      EXPECT_FALSE(again) << c.again;
      EXPECT_EQ(token_after, token) << c.again;
      EXPECT_TRUE(bridge.state.still_current(counter)) << c.again;
    } else {
      // This must be fatal, because the script is dereferenced below.
      ASSERT_TRUE(again) << c.again;
      EXPECT_NE(token_after, token) << c.again;
      EXPECT_FALSE(bridge.state.still_current(counter)) << c.again;
      EXPECT_NE(*again, *first) << c.again;
      // The bridge script for the new address, then the window chrome's script after one newline.
      const std::string scoped = scoped_script(url(c.again), bridge_template(token_after));
      // Only the bridge part and the newline are compared, so the text of the window chrome script
      // can change without breaking this test.
      EXPECT_EQ(again->substr(0, scoped.size() + 1), scoped + "\n") << c.again;
    }
  }

  // A document without a tuple origin is never the selected one again.
  Bridge opaque;
  auto refused = opaque.state.select(opaque.authority, url("data:text/html,x"), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Could not enable the native browser: ")) << refused.error();
  // The refused selection leaves no token behind, so no page event can match it.
  EXPECT_FALSE(opaque.state.document_token());
}

// Grants go by origin: "/elsewhere" is admitted though "/ui/" was selected, while another port,
// another scheme or another web view is refused.
TEST(NativeBrowserBridgeSelect, EachOriginIsGrantedOnceToTheMainWebViewOnly) {
  Bridge bridge;
  const std::string script = *bridge.select("http://127.0.0.1:18789/ui/");
  EXPECT_TRUE(bridge.admits("native_browser_request", "main", "http://127.0.0.1:18789/ui/chat"));
  EXPECT_TRUE(bridge.admits("native_device_settings_request", "main", "http://127.0.0.1:18789/elsewhere"));
  EXPECT_TRUE(bridge.admits("window_chrome_request", "main", "http://127.0.0.1:18789/"));
  EXPECT_TRUE(bridge.admits("window_chrome_drag", "main", "http://127.0.0.1:18789/"));
  EXPECT_FALSE(bridge.admits("native_browser_request", "gateway-settings", "http://127.0.0.1:18789/ui/"));
  EXPECT_FALSE(bridge.admits("native_browser_request", "main", "http://127.0.0.1:18790/ui/"));
  EXPECT_FALSE(bridge.admits("native_browser_request", "main", "https://127.0.0.1:18789/ui/"));

  // A gate that would refuse every capability: a second document on a granted origin asks for none, a new origin
  // is refused and the document that was selected stays selected and ready.
  const auto document = bridge.ready("http://127.0.0.1:18789/ui/");
  // This gate has no permission table, so any capability it is asked for fails. A selection that
  // succeeds against it shows that nothing was asked.
  app_framework::Authority refusing;
  auto second = bridge.state.select(refusing, url("http://127.0.0.1:18789/other/"), false);
  // Two layers are checked: the selection did not fail, and it produced a script, which means a
  // new document.
  ASSERT_TRUE(second && *second);
  const auto second_token = *bridge.state.document_token();
  EXPECT_NE(second_token, document.token);

  auto third = bridge.state.select(refusing, url("http://127.0.0.1:18790/"), true);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(),
            "Could not enable the native browser: Permission allow-native-browser-request not found");
  // The grant is settled before the document is replaced, so a failed one leaves the earlier token
  // in place even though force was given.
  EXPECT_EQ(bridge.state.document_token(), second_token);

  // Refused once, tried again the next time.
  auto fourth = bridge.state.select(bridge.authority, url("http://127.0.0.1:18790/"), true);
  ASSERT_TRUE(fourth && *fourth);
  // The refused origin was not remembered as granted. Otherwise the fourth selection would have
  // skipped the gate and this command would not be admitted.
  EXPECT_TRUE(bridge.admits("native_browser_request", "main", "http://127.0.0.1:18790/x"));
}

TEST(NativeBrowserBridgePageLoad, OnlyTheSelectedDocumentsEventsCountAndAStartTakesReadinessAway) {
  Bridge bridge;
  // Without a document: a token ends the handling, a local page's start moves the counter.
  EXPECT_FALSE(bridge.state.note_page_load(true, std::string("stale")));
  auto local = bridge.state.note_page_load(true, std::nullopt);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->counter, 1u);
  // No dashboard was ever selected, so there are no tabs of an old document to close.
  EXPECT_FALSE(local->reset_pending);
  auto local_finish = bridge.state.note_page_load(false, std::nullopt);
  ASSERT_TRUE(local_finish);
  EXPECT_EQ(local_finish->counter, 1u);

  const auto document = bridge.ready("https://gw.example/app/");
  EXPECT_EQ(bridge.state.publication_script("{}", false).has_value(), true);

  // Another token, or none, while a dashboard is selected: nothing changes.
  EXPECT_FALSE(bridge.state.note_page_load(true, std::string("another")));
  EXPECT_FALSE(bridge.state.note_page_load(true, std::nullopt));
  EXPECT_FALSE(bridge.state.note_page_load(false, std::nullopt));
  EXPECT_TRUE(bridge.state.authorize(bridge.views, "main", document.token));
  // An ignored start must not move the counter, or a late event of another page would make the
  // live dashboard's generation stale.
  EXPECT_TRUE(bridge.state.generation_is_current(document.generation));

  // A start of the document: a new generation, not ready until the matching finish.
  auto started = bridge.state.note_page_load(true, document.token);
  ASSERT_TRUE(started);
  // The generation of a document is the counter's value, so one more start puts it exactly one
  // ahead and every request made before it is out of date.
  EXPECT_EQ(started->counter, document.generation + 1);
  EXPECT_FALSE(started->reset_pending);
  EXPECT_FALSE(bridge.state.authorize(bridge.views, "main", document.token));
  EXPECT_FALSE(bridge.state.request_is_current(bridge.views, started->counter));
  EXPECT_FALSE(bridge.state.publication_script("{}", true));

  // A finish noted before a later start is stale.
  auto finished = bridge.state.note_page_load(false, document.token);
  ASSERT_TRUE(finished);
  // The finish takes the number of the start before it, which is how the two are matched.
  EXPECT_EQ(finished->counter, started->counter);
  auto restarted = bridge.state.note_page_load(true, document.token);
  ASSERT_TRUE(restarted);
  EXPECT_FALSE(bridge.state.still_current(finished->counter));
  EXPECT_FALSE(bridge.state.finish_load(finished->counter, url("https://gw.example/app/")));

  // A finish where the page went elsewhere leaves it not ready; the right one makes it ready.
  auto away = bridge.state.note_page_load(false, document.token);
  // "/application" begins with the text "/app" but does not lie below it, so a plain prefix test
  // would wrongly accept this page.
  bridge.show("https://gw.example/application");
  EXPECT_FALSE(bridge.state.finish_load(away->counter, url("https://gw.example/application")));
  EXPECT_FALSE(bridge.state.authorize(bridge.views, "main", document.token));
  bridge.show("https://gw.example/app/chat?session=main");
  // The refused attempt did not use up the noted finish, so the same counter works once the
  // address fits. The script is scoped to the selected "/app/", not to the deeper page that
  // finished.
  EXPECT_EQ(bridge.state.finish_load(away->counter, url("https://gw.example/app/chat?session=main")),
            ready_script(url("https://gw.example/app/")));
  auto again = bridge.state.authorize(bridge.views, "main", document.token);
  ASSERT_TRUE(again);
  // The ready document has the number of the second start, the last one to move the counter.
  EXPECT_EQ(again->generation, restarted->counter);
  EXPECT_TRUE(again->ready);
  EXPECT_EQ(again->url, url("https://gw.example/app/"));
}

TEST(NativeBrowserBridgePageLoad, TheTabsOfTheOldDocumentAreClosedByTheFirstAcceptedFinish) {
  Bridge bridge;
  // The pending reset comes from the selection: it is reported by the start and by the finish
  // until finish_load() takes it away.
  bridge.select("https://gw.example/", true);
  const auto token = *bridge.state.document_token();
  auto started = bridge.state.note_page_load(true, token);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->reset_pending);
  auto finished = bridge.state.note_page_load(false, token);
  EXPECT_TRUE(finished->reset_pending);
  // A finish at an address that does not match still counts as the one that closed the tabs.
  EXPECT_FALSE(bridge.state.finish_load(finished->counter, url("https://other.example/")));
  auto next = bridge.state.note_page_load(false, token);
  // The counter was still current, and that was enough to settle the reset although the address
  // did not match and the document is not ready.
  EXPECT_FALSE(next->reset_pending);

  // Clear, then a new selection before the clear's follow-up: the new document's first finish closes the tabs.
  bridge.state.clear_document();
  EXPECT_FALSE(bridge.state.has_document());
  // Force is not needed, because after a clear there is no document left to compare the address
  // with.
  bridge.select("https://gw.example/", false);
  EXPECT_TRUE(bridge.state.has_document());
  auto after = bridge.state.note_page_load(false, bridge.state.document_token());
  EXPECT_TRUE(after->reset_pending);
}

// Each case starts from a ready document and changes one thing: the registry, the state, or the
// web view name or token presented. A refusal can then be put down to that one change.
TEST(NativeBrowserBridgeAuthorize, EachConditionRefusesInItsTurn) {
  struct Case {
    const char* what;
    std::function<void(Bridge&, std::string& webview, std::string& token)> change;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"all hold", [](Bridge&, std::string&, std::string&) {}, true},
      {"below the base path", [](Bridge& b, std::string&, std::string&) { b.show("https://gw.example/app/x/y"); },
       true},
      {"another web view",
       [](Bridge& b, std::string& webview, std::string&) {
         // The second web view shows the same dashboard address, so only its name can be the
         // reason for the refusal.
         b.views.add("gateway-settings", "gateway-settings", "https://gw.example/app/", true);
         webview = "gateway-settings";
       },
       false},
      {"no main web view", [](Bridge& b, std::string&, std::string&) { b.views.remove("main"); }, false},
      {"unreadable address", [](Bridge& b, std::string&, std::string&) { b.show("not a url"); }, false},
      {"no document", [](Bridge& b, std::string&, std::string&) { b.state.clear_document(); }, false},
      {"not ready",
       [](Bridge& b, std::string&, std::string& token) { (void)b.state.note_page_load(true, token); }, false},
      {"token differs in one byte",
       [](Bridge&, std::string&, std::string& token) { token.back() = token.back() == 'a' ? 'b' : 'a'; }, false},
      {"token in capitals",
       [](Bridge&, std::string&, std::string& token) {
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF, which a plain char may hold.
         for (auto& ch : token) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       false},
      {"token prefix", [](Bridge&, std::string&, std::string& token) { token.pop_back(); }, false},
      {"empty token", [](Bridge&, std::string&, std::string& token) { token.clear(); }, false},
      {"beside the base path", [](Bridge& b, std::string&, std::string&) { b.show("https://gw.example/application"); },
       false},
      {"another port", [](Bridge& b, std::string&, std::string&) { b.show("https://gw.example:444/app/"); }, false},
      {"credentials", [](Bridge& b, std::string&, std::string&) { b.show("https://u:p@gw.example/app/"); }, false},
  };
  for (const auto& c : cases) {
    // A fresh bridge for each case, since the changes to its views and its document would
    // otherwise carry over.
    Bridge bridge;
    const auto document = bridge.ready("https://gw.example/app/");
    std::string webview = "main";
    // The presented token is a copy, so a case can spoil it and the document still has the
    // original to compare with below.
    std::string token = document.token;
    c.change(bridge, webview, token);
    auto got = bridge.state.authorize(bridge.views, webview, token);
    EXPECT_EQ(got.has_value(), c.admitted) << c.what;
    if (got) {
      EXPECT_EQ(got->token, document.token);
      EXPECT_EQ(got->generation, document.generation);
    }
  }
}

// The request check needs both the generation and the page in the main web view. The dashboard
// check takes no generation but needs a ready document and a matching page. The generation check
// ignores the web views, so it still holds when the main one has moved away or is gone.
TEST(NativeBrowserBridgeCurrency, EachCheckLooksAtWhatItNames) {
  struct Case {
    const char* what;
    std::function<void(Bridge&)> change;
    bool request, dashboard, generation;  // for the ready document's generation and the web view "main"
  };
  const std::vector<Case> cases = {
      {"unchanged", [](Bridge&) {}, true, true, true},
      {"main went elsewhere", [](Bridge& b) { b.show("https://elsewhere.example/"); }, false, false, true},
      {"main is gone", [](Bridge& b) { b.views.remove("main"); }, false, false, true},
      {"a new load started", [](Bridge& b) { (void)b.state.note_page_load(true, b.state.document_token()); },
       false, false, false},
      {"the same document reselected with force", [](Bridge& b) { b.select("https://gw.example/app/", true); },
       false, false, false},
      {"cleared", [](Bridge& b) { b.state.clear_document(); }, false, false, false},
  };
  for (const auto& c : cases) {
    Bridge bridge;
    const auto document = bridge.ready("https://gw.example/app/");
    c.change(bridge);
    EXPECT_EQ(bridge.state.request_is_current(bridge.views, document.generation), c.request) << c.what;
    EXPECT_EQ(bridge.state.dashboard_is_current(bridge.views, "main"), c.dashboard) << c.what;
    EXPECT_EQ(bridge.state.generation_is_current(document.generation), c.generation) << c.what;
    // Another generation is never current; another web view never shows the dashboard.
    EXPECT_FALSE(bridge.state.request_is_current(bridge.views, document.generation - 1)) << c.what;
    // The number must match exactly: a later generation is refused just as an earlier one is.
    EXPECT_FALSE(bridge.state.generation_is_current(document.generation + 1)) << c.what;
    // Added only after the checks above, so that they see the registry as the case left it. It
    // shows the dashboard's address, so the refusal rests on its name.
    bridge.views.add("gateway-settings", "gateway-settings", "https://gw.example/app/", true);
    EXPECT_FALSE(bridge.state.dashboard_is_current(bridge.views, "gateway-settings")) << c.what;
  }
}

TEST(NativeBrowserBridgeAuthority, OperationsRunOnlyForTheReadyDocumentOfTheirGeneration) {
  Bridge bridge;
  // Counts the calls that really ran, to show that a refused operation is not started rather than
  // having its result thrown away.
  int runs = 0;
  auto operation = [&]() -> std::expected<int, std::string> { return ++runs; };
  // The counter of a new bridge is still 0, so the number matches here and the refusal comes from
  // having no ready document.
  EXPECT_EQ(bridge.state.with_document_authority(0, operation).error(), "The desktop settings document changed.");

  const auto document = bridge.ready("https://gw.example/");
  // The operation's own result is handed through: the first run returns 1.
  EXPECT_EQ(bridge.state.with_document_authority(document.generation, operation), 1);
  EXPECT_EQ(bridge.state.with_document_authority(document.generation + 1, operation).error(),
            "The desktop settings document changed.");
  // An error of the operation comes back unchanged, so a caller can tell it from the refusal for a
  // changed document.
  auto failing = [&]() -> std::expected<int, std::string> { return std::unexpected("Tarnwick is quitting."); };
  EXPECT_EQ(bridge.state.with_document_authority(document.generation, failing).error(), "Tarnwick is quitting.");

  (void)bridge.state.note_page_load(true, document.token);
  EXPECT_EQ(bridge.state.with_document_authority(document.generation, operation).error(),
            "The desktop settings document changed.");
  // Four calls used the counting operation and three were refused before it ran.
  EXPECT_EQ(runs, 1);
}

TEST(NativeBrowserBridgeClear, EveryTokenIsRefusedAndNothingIsPublishedAfterwards) {
  Bridge bridge;
  const auto document = bridge.ready("https://gw.example/app/");
  // The flag picks the template: false publishes the browser state, true the device settings. The
  // state adds the document's token and scope itself, so the caller passes only the payload.
  auto published = bridge.state.publication_script(R"({"revision":1,"tabs":[]})", false);
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, scoped_script(url("https://gw.example/app/"),
                                      browser_state_template(document.token, R"({"revision":1,"tabs":[]})")));
  const std::string settings = scoped_script(url("https://gw.example/app/"),
                                             device_settings_template(document.token, R"({"revision":2})"));
  EXPECT_EQ(bridge.state.publication_script(R"({"revision":2})", true), settings);

  bridge.state.clear_document();
  EXPECT_FALSE(bridge.state.document_token());
  EXPECT_FALSE(bridge.state.authorize(bridge.views, "main", document.token));
  EXPECT_FALSE(bridge.state.publication_script("{}", false));
  EXPECT_FALSE(bridge.state.dashboard_is_current(bridge.views, "main"));
  // Clearing also moves the counter on, so a finish noted before the clear can no longer complete.
  EXPECT_FALSE(bridge.state.still_current(document.generation));

  // Selecting the same address again after a clear is a new document.
  EXPECT_TRUE(bridge.select("https://gw.example/app/"));
  // A token from before the clear must not work for the new document, even though the address is
  // the same.
  EXPECT_NE(bridge.state.document_token(), document.token);
}

}  // namespace
}  // namespace native_browser_bridge

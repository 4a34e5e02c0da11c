// The inline browser driven end to end from a dashboard page's own script: each request goes through the bridge's
// adapter, the page command, the command surface and the request handling to real WebKitGTK tab web views, with
// tab pages and downloads served from loopback. The save dialog is answered the way a person would, from inside
// its own loop.
#include <stdlib.h>

#include <fstream>
#include <set>

#include <test_support/loopback_server.hpp>

#include "browser/tests/gtk/browser_under_test.hpp"

namespace native_browser {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_harness::BrowserUnderTest;

constexpr const char* dashboard_page = R"(<!doctype html><title>Dashboard</title>
<body style="margin:0;background:#e8eef5"><h1>Dashboard</h1><script>
  // The dashboard's own code: every request through the adapter, every reply kept in order.
  window.replies = [];
  window.ask = (message) => {
    const n = window.replies.length;
    window.replies.push(null);
    window.webkit.messageHandlers.tarnwickBrowser.postMessage(message).then((reply) => { window.replies[n] = reply; });
    return n;
  };
  // Every state the page was given, in order.
  window.states = [];
  window.addEventListener('tarnwick:native-browser-state', (e) => window.states.push(e.detail));
</script>)";

struct Pages {
  test_support::LoopbackServer dashboard;
  test_support::LoopbackServer web;
  Pages() {
    dashboard.add("/dash", "text/html", dashboard_page);
    web.add("/page.html", "text/html", R"(<!doctype html><title>One</title>
<body style="margin:0;background:#fbe3c4"><button id=go class="primary wide" aria-label="Go now"
  style="position:absolute;left:0;top:0;width:100px;height:50px">Go</button></body>)");
    web.add("/second.html", "text/html", "<!doctype html><title>Second</title><p>two</p>");
    web.add("/asset.txt", "text/plain", "asset body\n");
  }
};

// Answers every save dialog that shows up: into `folder` under `name`, or cancelled without a folder.
class SaveDialogs {
 public:
  SaveDialogs() { source_ = g_timeout_add(20, &SaveDialogs::poll, this); }
  ~SaveDialogs() { g_source_remove(source_); }

  std::optional<std::filesystem::path> folder;
  std::string name;
  int seen = 0;
  std::string title;
  std::string suggested;
  bool modal = false;

 private:
  static gboolean poll(gpointer data) {
    auto* self = static_cast<SaveDialogs*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
      GtkWidget* widget = GTK_WIDGET(item->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
      auto polls = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), "polls"));
      g_object_set_data(G_OBJECT(widget), "polls", GINT_TO_POINTER(polls + 1));
      if (polls == 0) {
        ++self->seen;
        self->title = gtk_window_get_title(GTK_WINDOW(widget));
        gchar* current = gtk_file_chooser_get_current_name(chooser);
        self->suggested = current != nullptr ? current : "";
        g_free(current);
        self->modal = gtk_window_get_modal(GTK_WINDOW(widget));
        if (self->folder) {
          gtk_file_chooser_set_current_folder(chooser, self->folder->c_str());
          gtk_file_chooser_set_current_name(chooser, self->name.c_str());
        }
        continue;
      }
      // The chooser checks the chosen name in the background before it lets an answer through, and a second
      // answer cancels that check: answer once, and again only if the first one got lost.
      if (polls % 50 == 1) {
        gtk_dialog_response(GTK_DIALOG(widget), self->folder ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      }
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }

  guint source_ = 0;
};

std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

TEST(PageRequests, ADashboardScriptOpensDrivesCapturesDownloadsAndClosesTabs) {
  Pages pages;
  BrowserUnderTest t;
  if (!t.start()) GTEST_SKIP() << "no display";
  t.open_dashboard(pages.dashboard.url("/dash"));
  const json ok = {{"ok", true}};

  // Open, and open again: the same page of the same session is the same tab.
  const json open = {{"type", "open"}, {"tabId", "t1"}, {"url", pages.web.url("/page.html")}, {"sessionKey", "s"}};
  EXPECT_EQ(t.page_request(open), (json{{"ok", true}, {"tabId", "t1"}}));
  json again = open;
  again["tabId"] = "t9";
  EXPECT_EQ(t.page_request(again), (json{{"ok", true}, {"tabId", "t1"}}));
  EXPECT_EQ(t.tabs().size(), 1u);
  EXPECT_EQ(t.page_request({{"type", "open"}, {"tabId", "x"}, {"url", "ftp://a/"}, {"sessionKey", "s"}}),
            (json{{"error", "The inline browser supports HTTP and HTTPS pages."}, {"ok", false}}));
  EXPECT_EQ(t.page_request({{"type", "back"}}), (json{{"error", "Invalid native browser request."}, {"ok", false}}));
  const std::string label = t.tab("t1").label;
  t.published_tab_until("t1", [](const json& j) { return j["title"] == "One" && !j["loading"]; });

  // Shown in a panel of the dashboard, then captured at the size the page has there.
  EXPECT_EQ(t.page_request({{"type", "present"},
                            {"scope", "side"},
                            {"tabId", "t1"},
                            {"rect", {{"x", 20}, {"y", 60}, {"width", 300}, {"height", 200}}},
                            {"visible", true}}),
            ok);
  ASSERT_EQ(t.eval_until(label, "innerWidth + 'x' + innerHeight", "\"300x200\""), "\"300x200\"");
  json snapshot = t.page_request({{"type", "snapshot"}, {"tabId", "t1"}});
  EXPECT_EQ(snapshot["ok"], true) << snapshot;
  EXPECT_EQ(snapshot["cssWidth"], 300) << snapshot;
  EXPECT_EQ(snapshot["cssHeight"], 200) << snapshot;
  EXPECT_TRUE(snapshot.value("dataUrl", "").starts_with("data:image/png;base64,iVBORw0KGgo")) << snapshot;
  t.screenshot("page-request-snapshot");

  // What lies at a point of the tab, and nothing outside it.
  EXPECT_EQ(t.page_request({{"type", "inspect"}, {"tabId", "t1"}, {"x", 10}, {"y", 10}}),
            json::parse(R"({"node":{"classes":["primary","wide"],"focusable":true,"id":"go","name":"Go now",)"
                        R"("rect":{"height":50,"width":100,"x":0,"y":0},"role":"","tag":"button"},"ok":true})"));
  EXPECT_EQ(t.page_request({{"type", "inspect"}, {"tabId", "t1"}, {"x", 5000}, {"y", 10}}),
            (json{{"node", nullptr}, {"ok", true}}));

  // Navigated: the page learns the new address and title from the published state.
  EXPECT_EQ(t.page_request({{"type", "navigate"}, {"tabId", "t1"}, {"url", pages.web.url("/second.html")}}), ok);
  json second = t.published_tab_until("t1", [](const json& j) { return j["title"] == "Second" && !j["loading"]; });
  EXPECT_EQ(second["url"], pages.web.url("/second.html"));
  EXPECT_EQ(second["canGoBack"], true);
  EXPECT_EQ(t.page_request({{"type", "back"}, {"tabId", "t1"}}), ok);
  t.published_tab_until("t1", [](const json& j) { return j["title"] == "One" && !j["loading"]; });

  // Downloads: the user picks the place; the server's 404 never reaches a dialog.
  char pattern[] = "/tmp/browser-saved-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  SaveDialogs dialogs;
  EXPECT_EQ(t.page_request({{"type", "navigate"}, {"tabId", "t1"}, {"url", pages.web.url("/asset.txt")}}), ok);
  t.published_tab_until("t1", [&](const json& j) { return j["url"] == pages.web.url("/asset.txt") && !j["loading"]; });
  dialogs.folder = folder;
  dialogs.name = "kept.txt";
  EXPECT_EQ(t.page_request({{"type", "download"}, {"tabId", "t1"}}), (json{{"cancelled", false}, {"ok", true}}));
  EXPECT_EQ(dialogs.seen, 1);
  EXPECT_EQ(dialogs.title, "Save browser asset");
  EXPECT_EQ(dialogs.suggested, "asset.txt");
  EXPECT_TRUE(dialogs.modal);
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"kept.txt"}));
  std::ifstream saved(folder / "kept.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "asset body\n");

  dialogs.folder.reset();
  EXPECT_EQ(t.page_request({{"type", "download"}, {"tabId", "t1"}}), (json{{"cancelled", true}, {"ok", true}}));
  EXPECT_EQ(dialogs.seen, 2);
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"kept.txt"}));

  EXPECT_EQ(t.page_request({{"type", "navigate"}, {"tabId", "t1"}, {"url", pages.web.url("/missing.bin")}}), ok);
  t.published_tab_until("t1", [&](const json& j) { return j["url"] == pages.web.url("/missing.bin") && !j["loading"]; });
  dialogs.folder = folder;
  EXPECT_EQ(t.page_request({{"type", "download"}, {"tabId", "t1"}}),
            (json{{"error", "The server did not return a downloadable asset."}, {"ok", false}}));
  EXPECT_EQ(dialogs.seen, 2);
  EXPECT_EQ(files_in(folder), (std::set<std::string>{"kept.txt"}));

  // Closed: gone from the page's list and from the window.
  EXPECT_EQ(t.page_request({{"type", "close"}, {"tabId", "t1"}}), ok);
  EXPECT_FALSE(t.app().webviews().exists(label));
  EXPECT_EQ(t.page_request({{"type", "snapshot"}, {"tabId", "t1"}}),
            (json{{"error", "This browser tab has closed."}, {"ok", false}}));
  ASSERT_TRUE(t.spin_until([&] {
    json state = t.published();
    return state.is_object() && state["tabs"] == json::array();
  }));
  std::filesystem::remove_all(folder);
}

TEST(PageRequests, AnotherDashboardDocumentClosesEveryTab) {
  Pages pages;
  BrowserUnderTest t;
  if (!t.start()) GTEST_SKIP() << "no display";
  t.open_dashboard(pages.dashboard.url("/dash"));
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(t.page_request({{"type", "open"}, {"tabId", id}, {"url", pages.web.url("/page.html")}, {"sessionKey", id}}),
              (json{{"ok", true}, {"tabId", id}}));
  }
  // A tab on a blank page has nothing to download.
  EXPECT_EQ(t.page_request({{"type", "open"}, {"tabId", "blank"}, {"url", "about:blank"}, {"sessionKey", ""}}),
            (json{{"ok", true}, {"tabId", "blank"}}));
  EXPECT_EQ(t.page_request({{"type", "download"}, {"tabId", "blank"}}),
            (json{{"error", "Open an HTTP or HTTPS page before downloading an asset."}, {"ok", false}}));
  std::vector<std::string> labels;
  for (const auto& tab : t.tabs()) labels.push_back(tab.label);
  ASSERT_EQ(labels.size(), 3u);

  // The shell shows the dashboard again as a new document: its first finished load closes the old tabs.
  t.close_dashboard();
  t.open_dashboard(pages.dashboard.url("/dash"));
  ASSERT_TRUE(t.spin_until([&] {
    if (!t.tabs().empty()) return false;
    for (const auto& label : labels) {
      if (t.app().webviews().exists(label)) return false;
    }
    json state = t.published();
    return state.is_object() && state["tabs"] == json::array();
  }));
  // The new document drives tabs of its own.
  EXPECT_EQ(t.page_request({{"type", "open"}, {"tabId", "a"}, {"url", pages.web.url("/page.html")}, {"sessionKey", "a"}}),
            (json{{"ok", true}, {"tabId", "a"}}));
  EXPECT_EQ(t.tabs().size(), 1u);
}

// Every tab in every state the dashboard page was given was at one of `allowed`.
void expect_only_addresses(BrowserUnderTest& t, const std::set<std::string>& allowed) {
  json text = json::parse(t.eval("main", "JSON.stringify(window.states)"), nullptr, false);
  ASSERT_TRUE(text.is_string()) << text;
  json states = json::parse(text.get<std::string>(), nullptr, false);
  ASSERT_TRUE(states.is_array()) << states;
  ASSERT_FALSE(states.empty());
  for (const auto& state : states) {
    for (const auto& tab : state["tabs"]) EXPECT_TRUE(allowed.contains(tab["url"].get<std::string>())) << state;
  }
}

// On a machine too slow to start a tab's web process within the wait for its set-up load (cut to nothing here), the
// tab goes on to its own address while WebKit still has the blank set-up page to start and report: that late load
// is not the tab's, and the page sees the tab only on its way to its own address and there.
TEST(PageRequests, ATabWhoseSetUpWaitRunsOutIsPublishedOnlyAtItsOwnAddress) {
  Pages pages;
  BrowserUnderTest t;
  if (!t.start()) GTEST_SKIP() << "no display";
  auto browser = t.app().state<std::shared_ptr<NativeBrowserState>>();
  browser->set_set_up_limit(0ms);
  t.open_dashboard(pages.dashboard.url("/dash"));
  const std::string page = pages.web.url("/page.html");
  ASSERT_EQ(t.page_request({{"type", "open"}, {"tabId", "t1"}, {"url", page}, {"sessionKey", "s"}}),
            (json{{"ok", true}, {"tabId", "t1"}}));
  EXPECT_EQ(browser->set_up_waits_run_out(), 1u);
  json loaded = t.published_tab_until("t1", [](const json& j) { return j["title"] == "One" && !j["loading"]; });
  EXPECT_EQ(loaded["url"], page);
  const Tab record = t.tab("t1");
  EXPECT_EQ(record.url, page);
  EXPECT_TRUE(record.settled);
  EXPECT_FALSE(record.load_failed);
  EXPECT_EQ(t.eval(record.label, "location.href"), json(page).dump());
  expect_only_addresses(t, {page});
}

// A tab's load is refused by its server, either its first load or a reload of a page it had loaded; then, with the
// server back, the tab may be reloaded or navigated again.
enum class Recovery { Nothing, Reload, SameAddress, OtherAddress };
struct FailedLoad {
  const char* name;
  bool first_load;
  Recovery recovery;
};

void PrintTo(const FailedLoad& c, std::ostream* out) { *out << c.name; }

class FailedLoads : public ::testing::TestWithParam<FailedLoad> {};

// The tab that `existing` offers an "open" of session "s" for `address`.
std::optional<std::string> reusable(BrowserUnderTest& t, const std::string& address) {
  return t.locked<std::optional<std::string>>(
      [address](NativeBrowserState&, BrowserHost& host) -> base::Awaitable<std::optional<std::string>> {
        Tab* tab = host.existing("s", address);
        co_return tab ? std::optional(tab->id) : std::nullopt;
      });
}

TEST_P(FailedLoads, MarkTheTabUntilItsNextNavigationAndPublishOnlyItsOwnAddresses) {
  const FailedLoad& c = GetParam();
  Pages pages;
  BrowserUnderTest t;
  if (!t.start()) GTEST_SKIP() << "no display";
  t.open_dashboard(pages.dashboard.url("/dash"));
  const json ok = {{"ok", true}};
  const std::string page = pages.web.url("/page.html");
  const json open = {{"type", "open"}, {"tabId", "t1"}, {"url", page}, {"sessionKey", "s"}};

  if (c.first_load) pages.web.refuse();
  ASSERT_EQ(t.page_request(open), (json{{"ok", true}, {"tabId", "t1"}}));
  const std::string label = t.tab("t1").label;
  if (!c.first_load) {
    t.published_tab_until("t1", [](const json& j) { return j["title"] == "One" && !j["loading"]; });
    pages.web.refuse();
    ASSERT_EQ(t.page_request({{"type", "reload"}, {"tabId", "t1"}}), ok);
  }

  // WebKit shows its error page for the refused load: a document of the message alone, without a title. Once it
  // has loaded, a title set on it reaches the page only after everything the tab did before.
  ASSERT_TRUE(t.spin_until([&] {
    bool shown = t.eval(label, "document.title === '' && !!document.body && document.body.textContent !== ''") == "true";
    if (shown && !webkit_web_view_is_loading(app_framework::native_webview(t.app(), label))) return true;
    t.spin_for(20ms);
    return false;
  }));
  t.eval(label, "document.title = 'Error page'; 0");
  json failed = t.published_tab_until("t1", [](const json& j) { return j["title"] == "Error page"; });
  EXPECT_EQ(failed["loading"], false);
  EXPECT_EQ(failed["url"], page);
  Tab record = t.tab("t1");
  EXPECT_TRUE(record.load_failed);
  EXPECT_FALSE(record.loading);
  EXPECT_TRUE(record.settled);
  // A tab that shows an error page is never handed out again; its id stays taken.
  EXPECT_EQ(reusable(t, page), std::nullopt);
  EXPECT_EQ(t.page_request(open), (json{{"error", "This browser tab already exists."}, {"ok", false}}));

  if (c.recovery != Recovery::Nothing) {
    pages.web.resume();
    const std::string address = c.recovery == Recovery::OtherAddress ? pages.web.url("/second.html") : page;
    const std::string title = c.recovery == Recovery::OtherAddress ? "Second" : "One";
    json request = {{"type", "navigate"}, {"tabId", "t1"}, {"url", address}};
    if (c.recovery == Recovery::Reload) request = {{"type", "reload"}, {"tabId", "t1"}};
    ASSERT_EQ(t.page_request(request), ok);
    json loaded = t.published_tab_until("t1", [&](const json& j) { return j["title"] == title && !j["loading"]; });
    EXPECT_EQ(loaded["url"], address);
    record = t.tab("t1");
    EXPECT_FALSE(record.load_failed);
    EXPECT_FALSE(record.loading);
    // Good again: "open" finds the tab, whatever id the page asks for.
    EXPECT_EQ(reusable(t, address), std::optional<std::string>("t1"));
    json again = {{"type", "open"}, {"tabId", "t1"}, {"url", address}, {"sessionKey", "s"}};
    EXPECT_EQ(t.page_request(again), (json{{"ok", true}, {"tabId", "t1"}}));
    again["tabId"] = "t2";
    EXPECT_EQ(t.page_request(again), (json{{"ok", true}, {"tabId", "t1"}}));
    EXPECT_EQ(t.tabs().size(), 1u);
  }

  // The page never saw the tab anywhere but at the addresses it was asked to show: not at the blank page it was set
  // up on, and never without an address.
  expect_only_addresses(t, {page, pages.web.url("/second.html")});
}

INSTANTIATE_TEST_SUITE_P(InlineBrowser, FailedLoads,
                         ::testing::Values(FailedLoad{"FirstLoad", true, Recovery::Nothing},
                                           FailedLoad{"ThenReload", false, Recovery::Reload},
                                           FailedLoad{"ThenSameAddress", false, Recovery::SameAddress},
                                           FailedLoad{"ThenOtherAddress", false, Recovery::OtherAddress}),
                         [](const ::testing::TestParamInfo<FailedLoad>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace native_browser

// The inline browser's records without a display: request decoding, the identifier and address rules, tab lookup
// and reuse, presentations, the published state, the clipping of presented rectangles, the rounding of placements
// and what the load observer reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "browser/native_browser.hpp"
#include "browser/native_browser_platform.hpp"

namespace native_browser {
namespace {

using nlohmann::json;

// Each message is parsed, decoded and compared whole with the expected request, so a wrong
// alternative fails just as a wrong member does. The rows pin three rules besides the plain
// shapes: an unknown member such as extra is ignored, an optional member that is absent decodes
// like one written as null, and the array form gives the members by position after the type.
TEST(Requests, DecodeObjectsAndArraysOfEveryType) {
  struct Case {
    const char* message;
    Request expected;
  };
  const Case cases[] = {
      {R"({"type":"open","tabId":"t1","url":"https://a.test/","sessionKey":""})",
       request::Open{"t1", "https://a.test/", ""}},
      {R"({"type":"navigate","tabId":"t1","url":"x","extra":5})", request::Navigate{"t1", "x"}},
      {R"({"type":"back","tabId":"a"})", request::Back{"a"}},
      {R"({"type":"forward","tabId":"a"})", request::Forward{"a"}},
      {R"({"type":"reload","tabId":"a"})", request::Reload{"a"}},
      {R"({"type":"stop","tabId":"a"})", request::Stop{"a"}},
      {R"({"type":"close","tabId":"a"})", request::Close{"a"}},
      {R"({"type":"snapshot","tabId":"a"})", request::Snapshot{"a"}},
      {R"({"type":"inspect","tabId":"a","x":10,"y":20})", request::Inspect{"a", 10.0, 20.0}},
      {R"({"type":"inspect","tabId":"a","x":-1.5,"y":1e3})", request::Inspect{"a", -1.5, 1000.0}},
      {R"({"type":"download","tabId":"a"})", request::Download{"a"}},
      {R"({"type":"present","scope":"side","visible":false})", request::Present{"side", {}, {}, false}},
      {R"({"type":"present","scope":"side","tabId":null,"rect":null,"visible":true})",
       request::Present{"side", {}, {}, true}},
      {R"({"type":"present","scope":"s","tabId":"t","rect":{"x":-5,"y":2.5,"width":3,"height":4},"visible":true})",
       request::Present{"s", "t", Rect{-5, 2.5, 3, 4}, true}},
      {R"({"type":"release-scope","scope":"side"})", request::ReleaseScope{"side"}},
      {R"(["open","t","https://a.test/","s"])", request::Open{"t", "https://a.test/", "s"}},
      {R"(["present","side",null,null,false])", request::Present{"side", {}, {}, false}},
      {R"(["inspect","a",1,2])", request::Inspect{"a", 1, 2}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_request(json::parse(c.message));
    // ASSERT rather than EXPECT, because the next check dereferences the result, and that is
    // undefined when decoding failed. The streamed error is evaluated only on failure, when there
    // is an error to read.
    ASSERT_TRUE(decoded) << c.message << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.message;
  }
}

// Every text here is well-formed JSON, so json::parse accepts it and the refusal has to come from
// decode_request itself. The last rows are top-level values that are neither an object nor a
// filled array.
TEST(Requests, RefuseWrongShapes) {
  const char* refused[] = {
      R"({"type":"back"})",                                        // required member missing
      R"({"type":"Open","tabId":"a","url":"u","sessionKey":""})",  // letter case
      R"({"type":"release_scope","scope":"side"})",                // underscore
      R"({"tabId":"a"})",                                          // no type
      R"({"type":7,"tabId":"a"})",
      R"({"type":"back","tabId":5})",                              // wrong JSON type
      R"({"type":"back","tabId":null})",
      R"({"type":"inspect","tabId":"a","x":"1","y":2})",
      R"({"type":"present","scope":"s","visible":"yes"})",
      R"({"type":"present","scope":"s","rect":{"x":1,"y":2,"width":3},"visible":true})",  // rect without height
      R"({"type":"present","scope":"s","tabId":3,"visible":true})",
      R"(["back"])",                                               // array member missing
      R"(["back","a","b"])",                                       // array member too many
      R"(["present","side",false])",                               // optional members must be written as null
      R"([])",
      R"("back")",
      R"(null)",
      R"(42)",
  };
  for (const char* message : refused) {
    EXPECT_FALSE(decode_request(json::parse(message))) << message;
  }
}

TEST(Rules, IdentifiersAndAddresses) {
  struct IdCase {
    std::string text;
    bool ok;
  };
  // The limit is tested from both sides, 4096 accepted and 4097 refused. White space is refused at
  // either end but allowed in the middle, and letters outside ASCII are allowed.
  const IdCase ids[] = {
      {"a", true},          {std::string(4096, 'x'), true}, {std::string(4097, 'x'), false},
      {"", false},          {" a", false},                  {"a\n", false},
      {"\ta", false},       {"a b", true},                  {"a\u00a0", false},  // no-break space is white space
      {"\u00e9t\u00e9", true},
  };
  for (const auto& c : ids) {
    auto result = identifier(c.text);
    // The text is cut to 20 characters in the failure message, since two of the cases are
    // thousands of characters long.
    EXPECT_EQ(result.has_value(), c.ok) << "[" << c.text.substr(0, 20) << "]";
    if (!result) {
      EXPECT_EQ(result.error(), "Invalid browser identifier.");
    }
  }

  struct UrlCase {
    const char* text;
    const char* expected;  // the serialisation, or the sentence
    bool ok;
  };
  // The two sentences separate two refusals: an address that parses but is of an unsupported kind,
  // and one that does not parse at all, such as example.test, which has no scheme. The blank page
  // is accepted only in its exact form, so adding a fragment to it is enough for a refusal.
  // Accepted addresses come back serialised: the host in lower case, the space as %20, a slash for
  // an empty path.
  const UrlCase urls[] = {
      {"about:blank", "about:blank", true},
      {"https://Example.test/a b", "https://example.test/a%20b", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"about:blank#x", "The inline browser supports HTTP and HTTPS pages.", false},
      {"file:///etc/passwd", "The inline browser supports HTTP and HTTPS pages.", false},
      {"ftp://example.test/", "The inline browser supports HTTP and HTTPS pages.", false},
      {"mailto:a@example.test", "The inline browser supports HTTP and HTTPS pages.", false},
      {"javascript:alert(1)", "The inline browser supports HTTP and HTTPS pages.", false},
      {"data:text/html,x", "The inline browser supports HTTP and HTTPS pages.", false},
      {"example.test", "Enter a valid browser URL.", false},
      {"", "Enter a valid browser URL.", false},
      {"http://", "Enter a valid browser URL.", false},
  };
  for (const auto& c : urls) {
    auto result = browser_url(c.text);
    // The outcome must match before the next line picks between value and error; otherwise an
    // address would be compared with a sentence, and the failure would be harder to read.
    ASSERT_EQ(result.has_value(), c.ok) << c.text;
    EXPECT_EQ(result ? result->href() : result.error(), c.expected) << c.text;
  }
}

// Fills in what the host tests vary and leaves the other fields at the defaults of Tab. The opener
// is set to web, so a test that needs a native tab changes it afterwards.
Tab make_tab(std::string id, std::string session, std::string url, std::string label) {
  Tab tab;
  tab.id = std::move(id);
  tab.session_key = std::move(session);
  tab.url = std::move(url);
  tab.label = std::move(label);
  tab.opened_by = "web";
  return tab;
}

TEST(Host, LookupReuseAndPresentations) {
  // Four tabs of one session, each standing for one reuse rule: a plain one, a blank one, one
  // whose load failed, and one whose requested address differs from its current one. The changes
  // through back() must directly follow the push they belong to.
  BrowserHost host;
  host.tabs.push_back(make_tab("a", "s", "https://a.test/", "inline-browser-1"));
  host.tabs.push_back(make_tab("blank", "s", "about:blank", "inline-browser-2"));
  host.tabs.push_back(make_tab("failed", "s", "https://f.test/", "inline-browser-3"));
  host.tabs.back().load_failed = true;
  host.tabs.push_back(make_tab("pending", "s", "https://start.test/", "inline-browser-4"));
  host.tabs.back().requested_url = "https://wanted.test/";

  EXPECT_EQ((*host.tab("a"))->label, "inline-browser-1");
  // The form of the identifier is judged before the lookup. A malformed one gets the rule's
  // sentence, while a well-formed one without a tab is reported as closed. The pair of 4097 and
  // 4096 characters shows the switch from one sentence to the other.
  EXPECT_EQ(host.tab(" a").error(), "Invalid browser identifier.");
  EXPECT_EQ(host.tab("a\n").error(), "Invalid browser identifier.");
  EXPECT_EQ(host.tab("b").error(), "This browser tab has closed.");
  EXPECT_EQ(host.tab(std::string(4097, 'a')).error(), "Invalid browser identifier.");
  EXPECT_EQ(host.tab(std::string(4096, 'a')).error(), "This browser tab has closed.");

  struct ReuseCase {
    const char* session;
    const char* address;
    const char* expected;  // tab id, or "" for none
  };
  const ReuseCase reuse[] = {
      {"s", "https://a.test/", "a"},
      {"other", "https://a.test/", ""},          // another session
      {"s", "about:blank", ""},                  // a blank tab is never reused
      {"s", "https://f.test/", ""},              // the latest load failed
      {"s", "https://wanted.test/", "pending"},  // still on its way to the requested address
      {"s", "https://A.test/", ""},              // byte for byte
  };
  for (const auto& c : reuse) {
    // A null pointer means that no tab can be reused. It is mapped to the empty text, which no tab
    // in this host has as its identifier, so one comparison covers both outcomes.
    Tab* found = host.existing(c.session, c.address);
    EXPECT_EQ(found ? found->id : "", c.expected) << c.session << " " << c.address;
  }

  // A tab that no scope shows has no presentation.
  EXPECT_FALSE(host.presentation("a"));
  // Tab a is shown in two scopes, with 1 and 3 as the last member. The lookup gives the rectangle
  // of main, which has the 3, and falls back to that of side once main is erased. The entry with 2
  // belongs to another tab and must not interfere.
  host.presentations["side"] = {"a", Rect{1, 2, 3, 4}, 1};
  host.presentations["main"] = {"a", Rect{5, 6, 7, 8}, 3};
  host.presentations["other"] = {"pending", Rect{0, 0, 1, 1}, 2};
  EXPECT_EQ(host.presentation("a")->rect, (Rect{5, 6, 7, 8}));
  host.presentations.erase("main");
  EXPECT_EQ(host.presentation("a")->rect, (Rect{1, 2, 3, 4}));
  EXPECT_EQ(host.by_label("inline-browser-4")->id, "pending");
  EXPECT_EQ(host.by_label("inline-browser-9"), nullptr);
}

TEST(Host, PublishedStateKeepsOrderAndLeavesOutMissingOpeners) {
  BrowserHost host;
  // Asking for the state advances the revision, so the first call gives 1 and the later one gives
  // 2. An extra call in between would break the text expected below.
  EXPECT_EQ(host.next_state(), R"({"revision":1,"tabs":[]})");
  Tab web = make_tab("b", "s", "https://b.test/", "inline-browser-1");
  web.loading = true;
  web.title = "B \"page\"";
  // The requested address and the label are set on the tabs but do not appear in the published
  // text. Page code therefore sees only url.
  web.requested_url = "https://b.test/";
  Tab native = make_tab("brannic-1", "s", "https://c.test/", "inline-browser-2");
  native.opened_by = "native";
  native.opener_tab_id = "b";
  native.can_go_back = true;
  host.tabs = {web, native};
  // The comparison is on the exact text, so it also pins the alphabetical order of the keys, the
  // order of the tabs in the host, the escaped quotes in the title, and that openerTabId is left
  // out for a tab without an opener rather than written as null.
  EXPECT_EQ(host.next_state(),
            R"({"revision":2,"tabs":[)"
            R"({"canGoBack":false,"canGoForward":false,"id":"b","loading":true,"openedBy":"web",)"
            R"("sessionKey":"s","title":"B \"page\"","url":"https://b.test/"},)"
            R"({"canGoBack":true,"canGoForward":false,"id":"brannic-1","loading":false,"openedBy":"native",)"
            R"("openerTabId":"b","sessionKey":"s","title":"","url":"https://c.test/"}]})");
}

TEST(Layout, PresentedRectanglesAreClippedToTheWindow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Rect rect;
    double width, height;
    std::optional<Rect> expected;
  };
  // In the first row the right edge is -50 + 300 = 250 and the bottom edge is -20 + 200 = 180;
  // with the left and top edges moved to 0, a rectangle of 250 by 180 is left. In the third row
  // the right edge of 1200 is cut to 1000, which leaves 100 of the width. A rectangle that starts
  // exactly on the right border has nothing left and gives no value.
  const Case cases[] = {
      {{-50, -20, 300, 200}, 1000, 800, Rect{0, 0, 250, 180}},
      {{10, 20, 100, 50}, 1000, 800, Rect{10, 20, 100, 50}},
      {{900, 700, 300, 200}, 1000, 800, Rect{900, 700, 100, 100}},  // partly outside: clipped, not hidden
      {{1000, 0, 100, 100}, 1000, 800, std::nullopt},                // entirely to the right
      {{1200, 0, 100, 100}, 1000, 800, std::nullopt},
      {{10, 10, 0, 100}, 1000, 800, std::nullopt},                   // zero width
      {{-200, 10, 100, 100}, 1000, 800, std::nullopt},               // entirely to the left
      {{nan, 10, 100, 100}, 1000, 800, std::nullopt},                // right is not a number: nothing left
      {{10, 10, 100, 100}, nan, 800, Rect{10, 10, 100, 100}},        // only the lower limit applies
  };
  for (const auto& c : cases) {
    // No expected rectangle holds NaN. As NaN is unequal even to itself, a result that let one
    // through would fail here.
    EXPECT_EQ(clip_to_window(c.rect, c.width, c.height), c.expected)
        << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
  }
}

TEST(Layout, BoundsRoundHalvesAwayFromZeroAndSaturate) {
  using native_browser_platform::round_bound;
  // The halves tell rounding rules apart: rounding to even would turn 10.5 into 10 and 20.5 into
  // 20, and adding a half and flooring would turn -0.5 into 0. The value 1e12 is beyond the 32-bit
  // maximum of 2147483647, where a plain cast would be undefined, so the nearest limit is
  // expected. NaN has no nearest limit and gives 0.
  const std::pair<double, std::int32_t> cases[] = {
      {10.5, 11},
      {20.5, 21},
      {-0.5, -1},
      {10.4, 10},
      {-10.6, -11},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e12, std::numeric_limits<std::int32_t>::max()},
      {-1e12, std::numeric_limits<std::int32_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::max()},
  };
  for (auto [value, expected] : cases) EXPECT_EQ(round_bound(value), expected) << value;
}

TEST(Observers, LoadEventsReportStartsEndsAndRealFailures) {
  using native_browser_platform::LoadTracker;
  using native_browser_platform::NavigationEvent;
  using Load = LoadTracker::Load;
  using Step = std::variant<Load, std::pair<const char*, int>>;
  // A step is either a load event or a failure given as error domain and code. The expected list
  // holds only what the tracker reports, so steps that stay silent do not show up in it.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<NavigationEvent> expected;
  };
  // A redirect during a load reports a start again, and a commit reports nothing. After a failure
  // the closing Finished is silent, whether the failure was reported or, as with a cancelled load,
  // swallowed. The two policy rows differ only in their code, 102 against 101, so the domain alone
  // does not decide. Without a start before them, neither Finished nor Redirected is reported.
  const Case cases[] = {
      {"success", {Load::Started, Load::Committed, Load::Finished}, {NavigationEvent::Started, NavigationEvent::Finished}},
      {"redirect",
       {Load::Started, Load::Redirected, Load::Committed, Load::Finished},
       {NavigationEvent::Started, NavigationEvent::Started, NavigationEvent::Finished}},
      {"refused connection",
       {Load::Started, std::pair{"GIOErrorEnum", 39}, Load::Finished},
       {NavigationEvent::Started, NavigationEvent::Failed}},
      {"cancelled, then a new load",
       {Load::Started, std::pair{"WebKitNetworkError", 302}, Load::Finished, Load::Started},
       {NavigationEvent::Started, NavigationEvent::Started}},
      {"interrupted by a policy change",
       {Load::Started, std::pair{"WebKitPolicyError", 102}, Load::Finished},
       {NavigationEvent::Started}},
      {"other policy error", {Load::Started, std::pair{"WebKitPolicyError", 101}}, {NavigationEvent::Started, NavigationEvent::Failed}},
      {"finish without a start", {Load::Finished, Load::Redirected}, {}},
  };
  for (const auto& c : cases) {
    // A new tracker for each case, because its answers depend on the events it has already seen.
    LoadTracker tracker;
    std::vector<NavigationEvent> got;
    for (const auto& step : c.steps) {
      std::optional<NavigationEvent> report;
      if (auto* load = std::get_if<Load>(&step)) {
        report = tracker.on_load(*load);
      } else {
        // A step that is not a load event must be the pair, so this get cannot throw.
        auto [domain, code] = std::get<1>(step);
        report = tracker.on_failed(domain, code);
      }
      if (report) got.push_back(*report);
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace native_browser

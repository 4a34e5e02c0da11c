// The widget rules, one table per rule: each row names its input and the exact sentence (or verdict) expected.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quickchat/quickchat_widgets.hpp"

namespace quickchat_widgets {
namespace {

// Ends with a slash, so a document path such as "d1/index.html" is appended directly. The host is
// not a loopback name, which is why these addresses have to be https.
const std::string kBase = "https://gw.test/__tarnwick__/cap/tok/__tarnwick__/canvas/documents/";
const std::string kDoc = kBase + "d1/index.html";

// A layout that passes every check: the bounds are x 0, y 0, width 320, height 160. A case changes
// what it is about and leaves the rest valid, so the sentence it gets back can only come from that
// change.
QuickChatWidgetLayout layout() { return {"w1", kDoc, "strict", 0, 0, 320, 160, true}; }

// Flattens a validation result to one string, "ok" or the error sentence, so that a single
// comparison covers both acceptance and the exact wording. The parsed address of a success is
// dropped.
std::string outcome(const std::expected<base::Url, std::string>& got) { return got ? "ok" : got.error(); }

// The checks run in a fixed order: key, sandbox, bounds, address. The rows with two faults pin
// that order, since the sentence that comes back has to be that of the earlier check.
TEST(WidgetLayout, KeySandboxAndBoundsAreCheckedBeforeTheAddress) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    void (*change)(QuickChatWidgetLayout&);
    std::string expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Lambdas without captures cannot read the local constants above, but they can read variables of
  // static storage, so the two values are copied here for the NaN and infinity rows.
  static double s_nan, s_inf;
  s_nan = nan;
  s_inf = inf;
  // The bounds rows sit right on the limits. Height may differ from 160 by 0.5 but not by 0.51.
  // The right edge may reach 641: x 0 with width 641 passes, x 1 with width 641 makes 642 and
  // fails. The bottom edge may reach 561: 401 + 160 passes, 401.5 + 160 = 561.5 fails. A width of
  // 0.9 is already too small.
  const Case cases[] = {
      {"plain", [](auto&) {}, "ok"},
      {"key of 256 bytes", [](auto& l) { l.key = std::string(256, 'k'); }, "ok"},
      {"key of 257 bytes", [](auto& l) { l.key = std::string(257, 'k'); }, "Quick Chat widget key is invalid."},
      {"key of 86 three-byte characters", [](auto& l) {
         // The euro sign takes three bytes in UTF-8, so 86 of them make 258 bytes. The refusal
         // shows that the limit of 256 counts bytes and not characters.
         l.key.clear();
         for (int i = 0; i < 86; ++i) l.key += "\u20ac";
       }, "Quick Chat widget key is invalid."},
      {"key of spaces", [](auto& l) { l.key = " \u3000 "; }, "Quick Chat widget key is invalid."},
      {"sandbox scripts", [](auto& l) { l.sandbox = "scripts"; }, "ok"},
      {"sandbox capitalised", [](auto& l) { l.sandbox = "Strict"; }, "Quick Chat widget sandbox is invalid."},
      {"bad key wins over bad sandbox", [](auto& l) { l.key = ""; l.sandbox = "x"; }, "Quick Chat widget key is invalid."},
      {"height 160.5", [](auto& l) { l.height = 160.5; }, "ok"},
      {"height 159.5", [](auto& l) { l.height = 159.5; }, "ok"},
      {"height 160.51", [](auto& l) { l.height = 160.51; }, "Quick Chat widget bounds are invalid."},
      {"x 0 width 641", [](auto& l) { l.width = 641; }, "ok"},
      {"x 1 width 641", [](auto& l) { l.x = 1; l.width = 641; }, "Quick Chat widget bounds are invalid."},
      {"width 0.9", [](auto& l) { l.width = 0.9; }, "Quick Chat widget bounds are invalid."},
      {"negative x", [](auto& l) { l.x = -0.1; }, "Quick Chat widget bounds are invalid."},
      {"negative y", [](auto& l) { l.y = -1; }, "Quick Chat widget bounds are invalid."},
      {"y + height 561", [](auto& l) { l.y = 401; }, "ok"},
      {"y + height 561.5", [](auto& l) { l.y = 401.5; }, "Quick Chat widget bounds are invalid."},
      {"NaN x", [](auto& l) { l.x = s_nan; }, "Quick Chat widget bounds are invalid."},
      {"infinite width", [](auto& l) { l.width = s_inf; }, "Quick Chat widget bounds are invalid."},
      {"NaN height", [](auto& l) { l.height = s_nan; }, "Quick Chat widget bounds are invalid."},
      {"bad bounds win over a bad address", [](auto& l) { l.width = 0; l.url = "ftp://x"; },
       "Quick Chat widget bounds are invalid."},
      {"address checked last", [](auto& l) { l.url = "ftp://x"; },
       "Quick Chat widget URL is not a secure HTTP capability URL."},
  };
  for (const auto& c : cases) {
    // A fresh layout for every row, so no change carries over into the next one.
    auto l = layout();
    c.change(l);
    EXPECT_EQ(outcome(validate_widget_layout(l)), c.expected) << c.name;
  }
}

TEST(WidgetLayout, ReadsTheObjectAndTheArrayFormStrictly) {
  // The object form tolerates an unknown member ("extra") and accepts whole numbers where the
  // layout holds fractions.
  auto object = read_widget_layout(nlohmann::json{{"key", "k"}, {"url", "u"}, {"sandbox", "strict"}, {"x", 1},
                                                  {"y", 2.5}, {"width", 3}, {"height", 160}, {"visible", true},
                                                  {"extra", 1}});
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, (QuickChatWidgetLayout{"k", "u", "strict", 1, 2.5, 3, 160, true}));
  // The array form is positional, in the order of the layout's fields, with visible as the eighth
  // element.
  auto array = read_widget_layout(nlohmann::json::array({"k", "u", "strict", 1, 2, 3, 160, false}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_FALSE(array->visible);

  // No member has a default here: an object with just a key is refused, and so is the array below,
  // which stops at seven elements and lacks visible.
  EXPECT_FALSE(read_widget_layout(nlohmann::json{{"key", "k"}}));
  EXPECT_FALSE(read_widget_layout(nlohmann::json::array({"k", "u", "strict", 1, 2, 3, 160})));
  // Numbers are not read out of strings: x given as "1" fails although the other members are
  // right.
  auto mistyped = read_widget_layout(nlohmann::json{{"key", "k"}, {"url", "u"}, {"sandbox", "strict"}, {"x", "1"},
                                                    {"y", 2}, {"width", 3}, {"height", 160}, {"visible", true}});
  EXPECT_FALSE(mistyped);
}

TEST(WidgetUrl, TransportPathEncodingAndScope) {
  struct Case {
    std::string url;
    std::string expected;
  };
  // "x" percent-encoded n times over: "%78", then every "%" encoded again as "%25".
  const auto encoded = [](int times) {
    std::string text = "%78";
    // The first round is the literal itself, so the loop starts at 1. Each further round turns the
    // one "%" into "%25" and adds two characters: encoded(2) is "%2578", encoded(3) is "%252578".
    for (int i = 1; i < times; ++i) {
      std::string next;
      for (char c : text) next += (c == '%') ? std::string("%25") : std::string(1, c);
      text = next;
    }
    return text;
  };
  // Seven layers of encoding are accepted and eight are refused as invalid encoding. The pair pins
  // how deep the validator decodes, so a change to that depth in either direction fails one of the
  // two rows.
  const std::string seven = encoded(7);
  const std::string eight = encoded(8);
  // Ends inside document folder d1, so a row adds a host in front and the last path segment
  // behind.
  const std::string cap = "/__tarnwick__/cap/tok/__tarnwick__/canvas/documents/d1/";
  // Plain http passes for localhost, names under it, addresses in 127.x.x.x and [::1], but not for
  // the IPv4-mapped form of 127.0.0.1. In the dot rows, "%2e%2e" is resolved by the parser and
  // leaves a path ending in "/documents/", whose trailing slash is invalid. "%2e%2e/x" leaves
  // "/documents/x", which has no document folder and so is out of scope. "%252e%252e" gets past
  // the parser and turns into dots in later decoding, hence unsafe.
  const Case cases[] = {
      {kDoc, "ok"},
      {"  " + kDoc + "  ", "ok"},
      {"http://localhost:8080" + cap + "a", "ok"},
      {"http://widgets.localhost" + cap + "a", "ok"},
      {"http://127.0.0.1" + cap + "a", "ok"},
      {"http://127.4.5.6" + cap + "a", "ok"},
      {"http://[::1]:9" + cap + "a", "ok"},
      {"http://LOCALHOST" + cap + "a", "ok"},
      {"http://10.0.0.1" + cap + "a", "Quick Chat widget URL is not a secure HTTP capability URL."},
      {"http://[::ffff:127.0.0.1]" + cap + "a", "Quick Chat widget URL is not a secure HTTP capability URL."},
      {"http://gw.test" + cap + "a", "Quick Chat widget URL is not a secure HTTP capability URL."},
      {"ws://127.0.0.1" + cap + "a", "Quick Chat widget URL is not a secure HTTP capability URL."},
      {"file:///__tarnwick__/cap/t", "Quick Chat widget URL is not a secure HTTP capability URL."},
      {"https://user@gw.test" + cap + "a", "Quick Chat widget URL is not a secure HTTP capability URL."},
      {"https://user:pw@gw.test" + cap + "a", "Quick Chat widget URL is not a secure HTTP capability URL."},
      {"https://:pw@gw.test" + cap + "a", "Quick Chat widget URL is not a secure HTTP capability URL."},
      {"not a url", "Quick Chat widget URL is invalid."},
      {"https://gw.test/", "Quick Chat widget URL has an invalid path."},
      {"https://gw.test" + cap + "a/", "Quick Chat widget URL has an invalid path."},
      {"https://gw.test/__tarnwick__//cap/tok/__tarnwick__/canvas/documents/d1/a",
       "Quick Chat widget URL has an invalid path."},
      // The URL parser itself resolves dots encoded once; what is left is then judged as a path.
      {"https://gw.test" + cap + "%2e%2e", "Quick Chat widget URL has an invalid path."},
      {"https://gw.test" + cap + "%2e%2e/x", "Quick Chat widget URL is outside the Canvas document scope."},
      {"https://gw.test" + cap + "%252e%252e", "Quick Chat widget URL has an unsafe path."},
      {"https://gw.test" + cap + "a%2Fb", "Quick Chat widget URL has an unsafe path."},
      {"https://gw.test" + cap + "a%5Cb", "Quick Chat widget URL has an unsafe path."},
      {"https://gw.test" + cap + "a%zzb", "Quick Chat widget URL has invalid encoding."},
      {"https://gw.test" + cap + "a%", "Quick Chat widget URL has invalid encoding."},
      {"https://gw.test" + cap + "a%ff", "Quick Chat widget URL has invalid encoding."},
      {"https://gw.test" + cap + seven, "ok"},
      {"https://gw.test" + cap + eight, "Quick Chat widget URL has invalid encoding."},
      {"https://gw.test/a/b/c", "Quick Chat widget URL is missing its capability scope."},
      {"https://gw.test/__tarnwick__/cap", "Quick Chat widget URL is outside the Canvas document scope."},
      {"https://gw.test/__tarnwick__/cap/tok/__tarnwick__/canvas/documents/d1",
       "Quick Chat widget URL is outside the Canvas document scope."},
      {"https://gw.test/__tarnwick__/cap/tok/__tarnwick__/Canvas/documents/d1/a",
       "Quick Chat widget URL is outside the Canvas document scope."},
      // The later capability pair decides.
      {"https://gw.test/__tarnwick__/cap/x/__tarnwick__/cap/tok/__tarnwick__/canvas/documents/d1/a", "ok"},
      {"https://gw.test/__tarnwick__/cap/tok/__tarnwick__/canvas/documents/d1/a/__tarnwick__/cap/z",
       "Quick Chat widget URL is outside the Canvas document scope."},
      {"https://gw.test" + cap + "a?q=1#f", "ok"},
  };
  // The rows have no name, so the address itself identifies a failing one.
  for (const auto& c : cases) EXPECT_EQ(outcome(validate_widget_url(c.url)), c.expected) << c.url;
}

TEST(WidgetUrl, TheLengthLimitCountsSurroundingWhiteSpace) {
  std::string at_limit = kBase + "d1/";
  // Fills the address up to exactly 4096 characters. The prefix is far shorter than that, so the
  // unsigned subtraction cannot wrap.
  at_limit += std::string(4096 - at_limit.size(), 'a');
  EXPECT_EQ(outcome(validate_widget_url(at_limit)), "ok");
  // One space makes 4097 and is refused, although surrounding spaces are otherwise accepted and
  // the trimmed text would fit. The length is therefore judged on the text as given.
  EXPECT_EQ(outcome(validate_widget_url(at_limit + " ")), "Quick Chat widget URL is too long.");
}

// The function works on raw text. An "@" counts when it follows "://" and comes before the first
// "/", "?" or "#". An empty user name before ":p@" counts too, and text without a scheme has no
// authority to search.
TEST(WidgetUrl, UserInformationIsFoundOnlyInTheAuthority) {
  struct Case {
    const char* text;
    bool expected;
  };
  for (const auto& c : {Case{"https://a@b/c", true}, Case{"https://:p@b", true}, Case{"https://b/c@d", false},
                        Case{"https://b?x=@", false}, Case{"https://b#@", false}, Case{"no-scheme@x", false}}) {
    EXPECT_EQ(has_url_userinfo(c.text), c.expected) << c.text;
  }
}

TEST(WidgetSurface, MembershipNeedsTheOriginAndTheDocumentFolder) {
  struct Case {
    std::string widget;
    std::string surface;
    bool expected;
  };
  // The widget address is parsed before the call while the surface stays raw text, so the function
  // itself has to answer false for a surface that does not parse.
  const std::string doc = "https://gw.test/__tarnwick__/cap/tok/__tarnwick__/canvas/documents/d1/a";
  const std::string surface = "https://gw.test/__tarnwick__/cap/tok";
  // Trailing slashes on the surface do not matter, and an explicit port 443 equals the default of
  // https. A different port, scheme or capability token separates the two, and a surface that
  // carries a query, a fragment or user information matches nothing.
  const Case cases[] = {
      {doc, surface, true},
      {doc, surface + "/", true},
      {doc, surface + "//", true},
      {doc, "https://gw.test:443/__tarnwick__/cap/tok", true},
      {doc, "https://gw.test:8443/__tarnwick__/cap/tok", false},
      {"http://127.0.0.1:5/__tarnwick__/cap/tok/__tarnwick__/canvas/documents/d1/a",
       "http://127.0.0.1:6/__tarnwick__/cap/tok", false},
      {"http://localhost/__tarnwick__/cap/tok/__tarnwick__/canvas/documents/d1/a", "https://localhost/__tarnwick__/cap/tok",
       false},
      {doc, "https://gw.test/__tarnwick__/cap/other", false},
      {doc, surface + "?x=1", false},
      {doc, surface + "#f", false},
      {doc, "https://u@gw.test/__tarnwick__/cap/tok", false},
      {doc, "not a url", false},
  };
  for (const auto& c : cases) {
    auto widget = base::Url::parse(c.widget);
    // An unparsable widget address would be a mistake in the table, so the test stops here instead
    // of dereferencing an empty result.
    ASSERT_TRUE(widget) << c.widget;
    EXPECT_EQ(widget_belongs_to_surface(*widget, c.surface), c.expected) << c.widget << " under " << c.surface;
  }
}

TEST(WidgetSurface, SameDocumentIgnoresOnlyTheFragment) {
  // Has a query and no port, so the rows can change the query, drop it, or spell out port 80,
  // which is the http default and still means the same document.
  const std::string own = "http://127.0.0.1/__tarnwick__/cap/t/__tarnwick__/canvas/documents/d/a?q=1";
  struct Case {
    std::string candidate;
    bool expected;
  };
  const Case cases[] = {
      {own, true},
      {own + "#part", true},
      {"http://127.0.0.1:80/__tarnwick__/cap/t/__tarnwick__/canvas/documents/d/a?q=1", true},
      {"http://127.0.0.1/__tarnwick__/cap/t/__tarnwick__/canvas/documents/d/a?q=2", false},
      {"http://127.0.0.1/__tarnwick__/cap/t/__tarnwick__/canvas/documents/d/a", false},
      {"http://127.0.0.1/__tarnwick__/cap/t/__tarnwick__/canvas/documents/d/b?q=1", false},
      {"http://127.0.0.2/__tarnwick__/cap/t/__tarnwick__/canvas/documents/d/a?q=1", false},
      {"http://127.0.0.1:81/__tarnwick__/cap/t/__tarnwick__/canvas/documents/d/a?q=1", false},
      {"https://127.0.0.1/__tarnwick__/cap/t/__tarnwick__/canvas/documents/d/a?q=1", false},
      {"http://me@127.0.0.1/__tarnwick__/cap/t/__tarnwick__/canvas/documents/d/a?q=1", false},
  };
  auto widget = base::Url::parse(own);
  ASSERT_TRUE(widget);
  for (const auto& c : cases) {
    auto candidate = base::Url::parse(c.candidate);
    ASSERT_TRUE(candidate) << c.candidate;
    EXPECT_EQ(same_widget_document(*candidate, *widget), c.expected) << c.candidate;
  }
}

TEST(WidgetLabel, IsADigestOfGenerationKeyAddressAndSandbox) {
  const auto l = layout();
  const auto label = widget_view_label(l, 7);
  // The prefix "quickchat-widget-" has 17 characters and eight digest bytes give 16 hexadecimal
  // digits, together 33.
  EXPECT_EQ(label.size(), 33u);
  EXPECT_TRUE(label.starts_with("quickchat-widget-"));
  EXPECT_EQ(label, widget_view_label(l, 7));
  // SHA-256 of "7", 0, "k", 0, "u", 0, "strict": its first eight bytes. Place and visibility do not count.
  EXPECT_EQ(widget_view_label({"k", "u", "strict", 0, 0, 1, 160, true}, 7), "quickchat-widget-f45ea05ea003d4d6");
  // Differs in x, y, width and visible, yet the label is the same, so moving or hiding a widget
  // does not change which view it names.
  EXPECT_EQ(widget_view_label({"k", "u", "strict", 0, 0, 1, 160, true}, 7),
            widget_view_label({"k", "u", "strict", 5, 5, 9, 160, false}, 7));
  auto other_key = l;
  other_key.key = "w2";
  auto other_sandbox = l;
  other_sandbox.sandbox = "scripts";
  // Validation accepts an address with a space in front, but the label is taken from the text as
  // given, so the padded address gets a different label.
  auto padded = l;
  padded.url = " " + l.url;
  // Every entry differs from the base label in exactly one input: key, generation, sandbox or
  // address.
  for (const auto& changed : {widget_view_label(other_key, 7), widget_view_label(l, 8),
                              widget_view_label(other_sandbox, 7), widget_view_label(padded, 7)}) {
    EXPECT_NE(changed, label);
  }
}

}  // namespace
}  // namespace quickchat_widgets

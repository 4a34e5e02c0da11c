#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/deep_links.hpp"

namespace desktop::deep_links {
namespace {

using nlohmann::json;

base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

TEST(DeepLinkForms, ByExactSchemeAndHost) {
  struct Case {
    const char* link;
    LinkKind kind;
  };
  for (const auto& c : {
           Case{"tarnwick://dashboard", LinkKind::Dashboard},
           Case{"tarnwick://dashboard/chat?session=x#y", LinkKind::Dashboard},
           Case{"TARNWICK://dashboard", LinkKind::Dashboard},
           // Hosts of these schemes are kept as written, so the comparison is exact.
           Case{"tarnwick://DASHBOARD", LinkKind::Other},
           Case{"ormel://pair?code=x", LinkKind::Pair},
           Case{"ormel://pair", LinkKind::Pair},
           Case{"ormel://dashboard", LinkKind::Other},
           Case{"tarnwick://pair?code=x", LinkKind::Other},
           Case{"https://pair/?code=x", LinkKind::Other},
           Case{"ormel:pair?code=x", LinkKind::Other},
       }) {
    EXPECT_EQ(classify(url(c.link)), c.kind) << c.link;
  }
}

TEST(OpenUrlPayload, ReadsOnlyAListOfUrlTexts) {
  auto urls = parse_open_url_payload(R"(["ormel://pair?code=a","https://example.org/"])");
  ASSERT_TRUE(urls);
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ((*urls)[0].href(), "ormel://pair?code=a");
  EXPECT_EQ(parse_open_url_payload("[]")->size(), 0u);
  for (const char* bad : {"", "{}", R"("ormel://pair")", R"(["ormel://pair", 5])", R"(["not a url"])", "[", "null"}) {
    EXPECT_FALSE(parse_open_url_payload(bad)) << bad;
  }
}

TEST(PairEvent, PayloadShapesWithSortedKeys) {
  EXPECT_EQ(pair_success("wss://gw.example:8443/tarnwick").dump(),
            R"({"endpoint":"wss://gw.example:8443/tarnwick","ok":true})");
  EXPECT_EQ(pair_start_failed("wss://gw", "Gateway URL is required.").dump(),
            R"({"endpoint":"wss://gw","error":"Gateway URL is required.","ok":false})");
  EXPECT_EQ(pair_failed("bad").dump(), R"({"error":"bad","ok":false})");
  EXPECT_EQ(pair_cancelled("wss://x").dump(),
            R"({"cancelled":true,"error":"Pairing with wss://x was cancelled.","ok":false})");
}

TEST(Confirmation, AskedOnlyForAnotherGateway) {
  node_core::Endpoint stored{"gw.example", 8443, std::nullopt, "/tarnwick", std::nullopt};
  node_core::Endpoint same = stored;
  same.bootstrap_token = "new-token";
  same.tls_fingerprint = "ab";
  EXPECT_FALSE(needs_confirmation(stored, same));
  node_core::Endpoint other_host = stored;
  other_host.host = "evil.example";
  EXPECT_TRUE(needs_confirmation(stored, other_host));
  node_core::Endpoint other_port = stored;
  other_port.port = 443;
  EXPECT_TRUE(needs_confirmation(stored, other_port));
  node_core::Endpoint other_path = stored;
  other_path.context_path = "/other";
  EXPECT_TRUE(needs_confirmation(stored, other_path));
  // Nothing stored yet reads as the built-in default, which no real gateway is.
  EXPECT_TRUE(needs_confirmation(node_core::default_endpoint(), stored));
  auto question = confirmation_for("wss://evil.example:8443/tarnwick");
  EXPECT_NE(question.message.find("wss://evil.example:8443/tarnwick"), std::string::npos);
  EXPECT_EQ(cancelled_text("wss://x"), "Pairing with wss://x was cancelled.");
}

// Ports that record every call.
struct Fake {
  std::vector<std::string> calls;
  std::vector<json> events;
  node_core::Endpoint stored = node_core::default_endpoint();
  bool answer = true;
  std::optional<std::string> save_error;
  std::optional<std::string> start_error;
  bool with_dashboard = true;

  Ports ports() {
    Ports p;
    p.show_main_window = [this] { calls.push_back("show"); };
    if (with_dashboard) p.open_dashboard = [this] { calls.push_back("dashboard"); };
    p.stored_endpoint = [this] { return stored; };
    p.confirm = [this](const Confirmation& question) {
      calls.push_back("confirm " + question.title);
      return answer;
    };
    p.save_endpoint = [this](const node_core::Endpoint& e) -> std::expected<void, std::string> {
      calls.push_back("save " + e.ws_url());
      if (save_error) return std::unexpected(*save_error);
      stored = e;
      return {};
    };
    p.start_node = [this](const node_core::NodeConfig& c) -> std::expected<void, std::string> {
      calls.push_back("start " + c.url);
      if (start_error) return std::unexpected(*start_error);
      return {};
    };
    p.emit = [this](const json& payload) { events.push_back(payload); };
    return p;
  }
};

constexpr const char* pair_gw = "ormel://pair?code=wss%3A%2F%2Fgw.example%3A8443%2Ftarnwick";
constexpr const char* gw = "wss://gw.example:8443/tarnwick";

TEST(HandleDeepLinks, PairingLinkImportsSavesStartsAndReports) {
  Fake fake;
  fake.stored = {"gw.example", 8443, std::nullopt, "/tarnwick", std::nullopt};
  Handler(fake.ports()).handle({url(pair_gw)});
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"show", std::string("save ") + gw, std::string("start ") + gw}));
  EXPECT_EQ(fake.events, (std::vector<json>{pair_success(gw)}));
}

TEST(HandleDeepLinks, AnotherGatewayIsConfirmedFirstAndCancelLeavesEverythingAlone) {
  Fake fake;
  fake.answer = false;
  Handler handler(fake.ports());
  handler.handle({url(pair_gw)});
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"show", "confirm Pair with a new gateway?"}));
  EXPECT_EQ(fake.events, (std::vector<json>{pair_cancelled(gw)}));
  fake.answer = true;
  fake.calls.clear();
  handler.handle({url(pair_gw)});
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"show", "confirm Pair with a new gateway?", std::string("save ") + gw,
                                                  std::string("start ") + gw}));
  // Now stored: the same link needs no question.
  fake.calls.clear();
  handler.handle({url(pair_gw)});
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"show", std::string("save ") + gw, std::string("start ") + gw}));
}

TEST(HandleDeepLinks, Failures) {
  {
    SCOPED_TRACE("no setup code: only the window");
    Fake fake;
    Handler(fake.ports()).handle({url("ormel://pair"), url("ormel://pair?code=%20%20")});
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"show", "show"}));
    EXPECT_TRUE(fake.events.empty());
  }
  {
    SCOPED_TRACE("a code that cannot be imported");
    Fake fake;
    Handler(fake.ports()).handle({url("ormel://pair?code=%7B%7D")});
    ASSERT_EQ(fake.events.size(), 1u);
    EXPECT_EQ(fake.events[0]["ok"], false);
    EXPECT_FALSE(fake.events[0]["error"].get<std::string>().empty());
    EXPECT_FALSE(fake.events[0].contains("endpoint"));
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"show"}));
  }
  {
    SCOPED_TRACE("the endpoint cannot be saved");
    Fake fake;
    fake.stored = {"gw.example", 8443, std::nullopt, "/tarnwick", std::nullopt};
    fake.save_error = "Permission denied";
    Handler(fake.ports()).handle({url(pair_gw)});
    EXPECT_EQ(fake.events, (std::vector<json>{pair_failed("Permission denied")}));
    EXPECT_EQ(fake.calls.back(), std::string("save ") + gw);
  }
  {
    SCOPED_TRACE("the node does not start: the endpoint stays saved");
    Fake fake;
    fake.stored = {"gw.example", 8443, std::nullopt, "/tarnwick", std::nullopt};
    fake.start_error = "Review and accept the capability consent screen before Ormel can connect to this Mac.";
    Handler(fake.ports()).handle({url(pair_gw)});
    EXPECT_EQ(fake.events, (std::vector<json>{pair_start_failed(gw, *fake.start_error)}));
  }
}

TEST(HandleDeepLinks, EachLinkInOrder) {
  Fake fake;
  fake.stored = {"gw.example", 8443, std::nullopt, "/tarnwick", std::nullopt};
  Handler(fake.ports())
      .handle({url("tarnwick://dashboard/chat?x=1"), url(pair_gw), url("https://example.org/"), url(pair_gw),
               url("ormel://settings")});
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"dashboard", "show", std::string("save ") + gw,
                                                  std::string("start ") + gw, "show", "show",
                                                  std::string("save ") + gw, std::string("start ") + gw, "show"}));
  EXPECT_EQ(fake.events.size(), 2u);
}

TEST(HandleDeepLinks, DashboardLinkWithoutADashboardOpenerIsOnlyLogged) {
  Fake fake;
  fake.with_dashboard = false;
  Handler(fake.ports()).handle({url("tarnwick://dashboard")});
  EXPECT_TRUE(fake.calls.empty());
}

}  // namespace
}  // namespace desktop::deep_links

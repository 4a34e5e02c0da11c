/*
 * Follows a permission from its name to a decision. A PermissionTable turns names into command
 * keys, an Authority is built on the finished table and collects static and run-time capabilities,
 * and admits() answers for a command, window, webview and page address. The tests share one table.
 * The first admission test also loads the static capabilities, while the others start with an
 * Authority that holds no grants, so each admission there comes from what the test itself adds.
 * The origin and glob helpers are checked on their own at the end.
 */
#include <app_framework/capabilities.hpp>

#include <gtest/gtest.h>

namespace {

using namespace app_framework;

// A permission table and static capabilities shaped like the program's: application commands with allow/deny
// permissions, a set, and the event plug-in.
PermissionTable program_permissions() {
  PermissionTable table;
  for (auto c : {"install_cli", "bootstrap", "gateway_profile_request", "gateway_request", "window_chrome_request",
                 "native_browser_request"}) {
    // Registering the command is enough to create both of its permissions, with underscores turned
    // into hyphens: install_cli gives allow-install-cli and deny-install-cli.
    table.add_app_command(c);
  }
  // One permission can cover several commands. The two names need no add_app_command call, and
  // quickchat_send is still admitted through this permission.
  table.add_permission("allow-quickchat", {{"quickchat_send", "quickchat_agents"}, {}});
  // The table knows the plug-in as core:event, but the command key drops the prefix:
  // core:event:allow-listen resolves to plugin:event|listen.
  table.add_plugin_command("core:event", "listen");
  table.add_plugin_command("core:event", "unlisten");
  // A set names other permissions, not commands. Resolving it gives the commands of its members,
  // here listen and then unlisten.
  table.add_set("core:event:default", {"core:event:allow-listen", "core:event:allow-unlisten"});
  return table;
}

// Returns void because ASSERT_TRUE requires it. A failed assertion leaves only this helper, and
// the calling test goes on with whatever was added before it.
void add_program_capabilities(Authority& authority) {
  ASSERT_TRUE(authority.add_static({"local-companion", {"main"}, {}, true, {},
                                    {"allow-bootstrap", "allow-install-cli", "allow-window-chrome-request",
                                     "core:event:allow-listen", "core:event:allow-unlisten"}}));
  // No event permission is listed here, which is why the listen request from gateway-settings is
  // refused in the case table.
  ASSERT_TRUE(authority.add_static({"gateway-settings", {"gateway-settings"}, {}, true, {},
                                    {"allow-gateway-profile-request", "allow-window-chrome-request"}}));
  ASSERT_TRUE(authority.add_static({"quickchat", {"quickchat"}, {}, true, {}, {"allow-quickchat", "core:event:default"}}));
}

// Dereferences the parse result directly, so the text must be an address that parses.
base::Url url(std::string_view text) { return *base::Url::parse(text); }

TEST(PermissionNames, MapToCommandKeys) {
  auto table = program_permissions();
  EXPECT_EQ(table.resolve("allow-install-cli")->allow, std::vector<std::string>{"install_cli"});
  EXPECT_EQ(table.resolve("deny-install-cli")->deny, std::vector<std::string>{"install_cli"});
  EXPECT_EQ(table.resolve("core:event:allow-listen")->allow, std::vector<std::string>{"plugin:event|listen"});
  EXPECT_EQ(table.resolve("core:event:default")->allow,
            (std::vector<std::string>{"plugin:event|listen", "plugin:event|unlisten"}));
  EXPECT_EQ(plugin_command_key("process", "restart"), "plugin:process|restart");
  // An unknown name gives an error that repeats the name, not an empty permission that would
  // silently grant nothing.
  auto unknown = table.resolve("allow-everything");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Permission allow-everything not found");
}

TEST(Admission, StaticAndRunTimeGrants) {
  Authority authority(program_permissions());
  add_program_capabilities(authority);
  const auto local = url("ormel-app://localhost/index.html");
  const auto local_with_port = url("ormel-app://localhost:8080/index.html");
  const auto http_localhost = url("http://localhost/index.html");
  const auto origin_a = url("http://127.0.0.1:4001/dash/index.html");
  const auto origin_b = url("http://127.0.0.1:4002/dash/index.html");

  // The second field is matched against the webview, not just the window: a request from tab-1
  // inside the window main is refused. With false in the third field local pages get nothing, so
  // the pattern, including its port 4001, is the only way in.
  ASSERT_TRUE(authority.add_capability(
      {"gateways-1", "main", false, {"http://127.0.0.1:4001/*"}, {"allow-gateway-request"}}));

  struct Case {
    const char* command;
    const char* window;
    const char* webview;
    // A pointer, so that a case can also describe a request without a page address.
    const base::Url* at;
    bool admitted;
  };
  const Case cases[] = {
      {"install_cli", "main", "main", &local, true},
      {"gateway_profile_request", "main", "main", &local, false},
      {"gateway_profile_request", "gateway-settings", "gateway-settings", &local, true},
      {"install_cli", "gateway-settings", "gateway-settings", &local, false},
      {"plugin:event|listen", "main", "main", &local, true},
      {"plugin:event|listen", "quickchat", "quickchat", &local, true},
      {"plugin:event|listen", "gateway-settings", "gateway-settings", &local, false},
      {"quickchat_send", "quickchat", "quickchat", &local, true},
      {"quickchat_send", "main", "main", &local, false},
      // Local grants hold only on the application's own origin, not on look-alikes.
      {"install_cli", "main", "main", &local_with_port, false},
      {"install_cli", "main", "main", &http_localhost, false},
      {"install_cli", "main", "main", &origin_a, false},
      {"install_cli", "main", "main", nullptr, false},
      // Run-time-only commands are refused from local pages ...
      {"gateway_request", "main", "main", &local, false},
      {"native_browser_request", "main", "main", &local, false},
      // ... and admitted only for the granted origin in the granted view.
      {"gateway_request", "main", "main", &origin_a, true},
      {"gateway_request", "main", "main", &origin_b, false},
      {"gateway_request", "gateway-x", "gateway-x", &origin_a, false},
      {"gateway_request", "main", "tab-1", &origin_a, false},
      // Unknown commands are never admitted.
      {"install_cli ", "main", "main", &local, false},
      {"Install_cli", "main", "main", &local, false},
  };
  for (const auto& c : cases) {
    // The null address is spelled out here, since href() can't be called on it.
    SCOPED_TRACE(std::string(c.command) + " from " + c.webview + " at " + (c.at ? c.at->href() : "nothing"));
    EXPECT_EQ(authority.admits({c.command, c.window, c.webview, c.at}), c.admitted);
  }
}

TEST(Admission, RemotePatternsMatchPathAndPortAndDenialsWin) {
  Authority authority(program_permissions());
  // No static capabilities are loaded, so this pattern alone decides the admissions that follow.
  ASSERT_TRUE(authority.add_capability(
      {"chrome-1", "main", false, {"https://example.org/app/*"}, {"allow-window-chrome-request"}}));
  auto admits = [&](std::string_view at) {
    // The request holds a pointer to the address, so the address needs a name that lives until
    // admits() returns.
    auto u = url(at);
    return authority.admits({"window_chrome_request", "main", "main", &u});
  };
  // The closing star also matches an empty rest of the path.
  EXPECT_TRUE(admits("https://example.org/app/"));
  // 443 is the default port of https, so writing it out changes nothing, and the query doesn't get
  // in the way of the path match.
  EXPECT_TRUE(admits("https://example.org:443/app/x/y?q=1"));
  EXPECT_FALSE(admits("https://example.org/other"));
  EXPECT_FALSE(admits("https://example.org:8443/app/"));
  EXPECT_FALSE(admits("http://example.org/app/"));
  // User information in the address prevents the match even though scheme, host and path agree.
  EXPECT_FALSE(admits("https://user@example.org/app/"));
  // The host is compared whole; beginning with the granted name is not enough.
  EXPECT_FALSE(admits("https://example.org.evil.test/app/"));

  // The two patterns overlap. /app/locked/x matches both and the denial wins, while /app/open
  // matches only the earlier grant and stays admitted.
  ASSERT_TRUE(authority.add_capability(
      {"deny-1", "main", false, {"https://example.org/app/locked/*"}, {"deny-window-chrome-request"}}));
  EXPECT_FALSE(admits("https://example.org/app/locked/x"));
  EXPECT_TRUE(admits("https://example.org/app/open"));
}

TEST(Admission, RunTimeCapabilitiesAreCheckedWhole) {
  Authority authority(program_permissions());
  // The true grants to local pages, so no address pattern is needed. The first permission exists
  // and the second doesn't, which shows whether names are checked before anything is stored.
  auto bad_permission = authority.add_capability({"x", "main", true, {}, {"allow-bootstrap", "allow-nothing"}});
  ASSERT_FALSE(bad_permission);
  EXPECT_EQ(bad_permission.error().message, "Permission allow-nothing not found");
  auto local = url("ormel-app://localhost/");
  // The valid half of a refused capability was not added either.
  EXPECT_FALSE(authority.admits({"bootstrap", "main", "main", &local}));
  // A pattern that can't be read as an address refuses the capability at the time it is added,
  // although its permission is valid.
  EXPECT_FALSE(authority.add_capability({"y", "main", false, {"not a url"}, {"allow-bootstrap"}}));
  // Adding the same capability twice is harmless.
  RuntimeCapability cap{"z", "main", true, {}, {"allow-bootstrap"}};
  ASSERT_TRUE(authority.add_capability(cap));
  ASSERT_TRUE(authority.add_capability(cap));
  EXPECT_TRUE(authority.admits({"bootstrap", "main", "main", &local}));
}

TEST(Origins, WebOriginAndAppOrigin) {
  EXPECT_EQ(web_origin(url("ormel-app://localhost/index.html?x#y")), "ormel-app://localhost");
  EXPECT_EQ(web_origin(url("http://127.0.0.1:4001/a")), "http://127.0.0.1:4001");
  // The default port is left out of the origin, so both spellings of the address compare equal.
  EXPECT_EQ(web_origin(url("https://example.org:443/a")), "https://example.org");
  // Addresses without a host have an opaque origin, written as the text null.
  EXPECT_EQ(web_origin(url("about:blank")), "null");
  EXPECT_EQ(web_origin(url("data:text/html,hi")), "null");
  EXPECT_TRUE(is_app_origin(url("ormel-app://localhost/")));
  // Scheme and host both have to match: this line changes only the host, the next one only the
  // scheme.
  EXPECT_FALSE(is_app_origin(url("ormel-app://other/")));
  EXPECT_FALSE(is_app_origin(url("ormel://localhost/")));
}

TEST(Glob, Patterns) {
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("gateway-*", "gateway-settings"));
  EXPECT_FALSE(glob_match("gateway-*", "main"));
  // A star crosses slashes: here it takes "b/x".
  EXPECT_TRUE(glob_match("/a/*/c", "/a/b/x/c"));
  EXPECT_TRUE(glob_match("ma?n", "main"));
  // The pattern has to cover the whole text, so the leftover 2 fails the match.
  EXPECT_FALSE(glob_match("main", "main2"));
  // Each of the three stars takes one "xx".
  EXPECT_TRUE(glob_match("*a*b*", "xxaxxbxx"));
}

}  // namespace

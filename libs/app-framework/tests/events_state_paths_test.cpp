/*
 * Checks the bookkeeping around web views and the program's folders: which views listen for an
 * event, the script that delivers it, the table of open views, typed shared state, and the paths
 * derived from the environment. Each test builds its own objects, so none depends on another's
 * order or leftovers. Environment lookups are passed in as functions, which keeps the path tests
 * independent of the real environment; only the runtime folder test touches the disk.
 */
#include <app_framework/events.hpp>
#include <app_framework/paths.hpp>
#include <app_framework/state.hpp>
#include <app_framework/webviews.hpp>

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

namespace {

using namespace app_framework;

TEST(Listeners, TargetSelection) {
  ListenerRegistry listeners;
  listeners.listen("main", "main", "install-progress", 1);
  listeners.listen("quickchat", "quickchat", "quickchat:gateway-state", 1);
  // The same view and event under a second id. Id 1 is also in use by main for another event, so
  // an id means something only together with its view.
  listeners.listen("quickchat", "quickchat", "quickchat:gateway-state", 2);
  // Webview and window labels differ here, which shows that targets() reports the webview: the
  // result below is dash-2, not gateway-2.
  listeners.listen("dash-2", "gateway-2", "install-progress", 5);

  auto labels = [](const std::vector<ListeningView>& views) {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v.webview);
    return out;
  };
  using V = std::vector<std::string>;
  // The views come back in label order here, although main was registered first.
  EXPECT_EQ(labels(listeners.targets("install-progress")), (V{"dash-2", "main"}));
  // The second argument narrows the result to one target, and a target that doesn't listen for the
  // event gives an empty list.
  EXPECT_EQ(labels(listeners.targets("install-progress", "main")), V{"main"});
  EXPECT_EQ(labels(listeners.targets("install-progress", "quickchat")), V{});
  EXPECT_EQ(labels(listeners.targets("unknown")), V{});

  // One of two listeners going leaves the view listening; the last one going stops it.
  listeners.unlisten("quickchat", "quickchat:gateway-state", 1);
  EXPECT_TRUE(listeners.listening("quickchat", "quickchat:gateway-state"));
  listeners.unlisten("quickchat", "quickchat:gateway-state", 2);
  EXPECT_FALSE(listeners.listening("quickchat", "quickchat:gateway-state"));
  listeners.unlisten("nobody", "x", 9);  // unknown listeners are ignored

  // A new document clears the view's listeners.
  listeners.clear("main");
  EXPECT_EQ(labels(listeners.targets("install-progress")), V{"dash-2"});
}

TEST(Listeners, DispatchScriptCarriesJsonLiteralsInTheirKeyOrder) {
  // An ordered_json keeps the order of insertion, so ok must come out before endpoint. A plain
  // json sorts its keys before it is converted, so the same two keys come out the other way round
  // in the third case.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["ok"] = true;
  record["endpoint"] = "wss://gw:1/x";
  struct Case {
    const char* name;
    std::string event;
    nlohmann::ordered_json payload;
    std::string call;
  };
  const Case cases[] = {
      {"quotes and line separators", "a\"b</script>", nlohmann::json{{"x", "\u2028"}},
       "dispatch(\"a\\\"b</script>\",{\"x\":\"\u2028\"})"},
      {"an ordered record", "e", record, R"(dispatch("e",{"ok":true,"endpoint":"wss://gw:1/x"}))"},
      {"a sorted Json", "e", nlohmann::json{{"ok", true}, {"endpoint", "a"}}, R"(dispatch("e",{"endpoint":"a","ok":true}))"},
      {"invalid UTF-8 replaced, not refused", "\xff", nlohmann::json("\xfe"),
       "dispatch(\"\xEF\xBF\xBD\",\"\xEF\xBF\xBD\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = dispatch_script(c.event, c.payload);
    // Looks only for the call itself, so the script around it may change without breaking the
    // test.
    EXPECT_NE(script.find(c.call), std::string::npos) << script;
  }
}

TEST(WebViewRegistry, TracksWindowsUrlsAndGenerations) {
  WebViewRegistry registry;
  auto first = registry.add("main", "main", "ormel-app://localhost/", true);
  registry.add("tab-1", "main", "about:blank", false);
  registry.set_url("main", "http://127.0.0.1:4001/");
  EXPECT_EQ(registry.find("main")->url, "http://127.0.0.1:4001/");
  EXPECT_EQ(registry.in_window("main").size(), 2u);
  // Adding a label that is already present replaces the entry and gives it a higher generation,
  // which tells the new view from the old one under the same label.
  auto second = registry.add("main", "main", "ormel-app://localhost/", true);  // a replacement
  EXPECT_GT(second, first);
  registry.remove("tab-1");
  EXPECT_FALSE(registry.exists("tab-1"));
  registry.set_url("tab-1", "x");  // a late update for a closed view is ignored
  EXPECT_FALSE(registry.exists("tab-1"));
}

// The death test below expects this name and the anonymous namespace in its message, so renaming
// or moving the type breaks that test.
struct Desktop {
  int value;
};

TEST(ManagedState, FirstValueWinsAndTakeRemoves) {
  StateRegistry state;
  EXPECT_EQ(state.try_state<Desktop>(), nullptr);
  EXPECT_TRUE(state.manage(Desktop{1}));
  // The refused value is dropped and the first one stays, as the next line shows.
  EXPECT_FALSE(state.manage(Desktop{2}));
  EXPECT_EQ(state.state<Desktop>().value, 1);
  // Hands the value over to the caller. The registry is empty for this type afterwards, so a
  // second take gives null.
  auto taken = state.take<Desktop>();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->value, 1);
  EXPECT_EQ(state.try_state<Desktop>(), nullptr);
  EXPECT_EQ(state.take<Desktop>(), nullptr);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so keep the suffix.
TEST(ManagedStateDeathTest, MissingStateAbortsWithTheTypeName) {
  StateRegistry state;
  // The message is matched as a regular expression, hence the escaped parentheses. Where
  // try_state() returns null for a missing value, state() ends the process.
  EXPECT_DEATH((void)state.state<Desktop>(), "state\\(\\) called before manage\\(\\) for \\(anonymous namespace\\)::Desktop");
}

TEST(Paths, XdgFoldersAndFallbacks) {
  // Builds a Paths over a map in place of the environment, with passwd as the home folder to fall
  // back on. The lambdas capture copies because they are called after this function has returned.
  auto with = [](std::map<std::string, std::string> vars, std::optional<std::string> passwd = std::nullopt) {
    return Paths(
        "example.ormel.desktop",
        [vars](std::string_view name) -> std::optional<std::string> {
          auto it = vars.find(std::string(name));
          if (it == vars.end()) return std::nullopt;
          return it->second;
        },
        "/opt/ormel/bin/ormel-desktop", [passwd] { return passwd; });
  };
  auto xdg = with({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/data"}});
  EXPECT_EQ(*xdg.config_dir(), "/cfg/example.ormel.desktop");
  EXPECT_EQ(*xdg.data_dir(), "/data/example.ormel.desktop");
  // Derived from the program's own path: bin/ormel-desktop becomes lib/ormel-desktop under the
  // same prefix.
  EXPECT_EQ(*xdg.resource_dir(), "/opt/ormel/lib/ormel-desktop");

  // Relative XDG values do not count.
  auto relative = with({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", ""}});
  EXPECT_EQ(*relative.config_dir(), "/home/u/.config/example.ormel.desktop");
  EXPECT_EQ(*relative.data_dir(), "/home/u/.local/share/example.ormel.desktop");

  // Without HOME the home folder comes from the fallback lookup.
  EXPECT_EQ(*with({}, "/var/lib/u").config_dir(), "/var/lib/u/.config/example.ormel.desktop");
  // A relative HOME doesn't count either, and the fallback has nothing to offer, so the result is
  // an error and not a relative path.
  auto homeless = with({{"HOME", "relative"}});
  ASSERT_FALSE(homeless.data_dir());
  EXPECT_EQ(homeless.data_dir().error().message, "could not determine the home folder");
}

TEST(Paths, RuntimeFolderIsPrivate) {
  // An array, not a pointer to a literal, because mkdtemp writes the generated name over the X
  // characters.
  char tmpl[] = "/tmp/appfw-runtime-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  Paths paths("example.ormel.desktop", [root](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_RUNTIME_DIR") return root;
    return std::nullopt;
  });
  auto dir = paths.runtime_dir();
  ASSERT_TRUE(dir) << dir.error().message;
  struct stat st {};
  // The folder must already exist when runtime_dir() returns.
  ASSERT_EQ(stat(dir->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: full access for the owner, none
  // for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::remove_all(root);
}

}  // namespace

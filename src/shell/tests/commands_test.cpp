#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <app_context/capabilities.hpp>

#include "shell/commands.hpp"

namespace desktop::commands {
namespace {

using app_framework::Caller;
using app_framework::Invocation;
using app_framework::Reply;
using nlohmann::json;

// A call whose reply lands in `reply`.
struct Call {
  std::shared_ptr<std::optional<Reply>> reply = std::make_shared<std::optional<Reply>>();
  Invocation make(std::string command, app_framework::Payload payload = json::object(),
                  std::string webview = "main", std::string window = "main") {
    Caller caller{webview, window, "ormel-app://localhost/", "ormel-app://localhost", true};
    return Invocation(std::move(command), std::move(payload), std::move(caller),
                      [reply = reply](Reply r) { *reply = std::move(r); });
  }
  std::string error() const { return reply->has_value() && !**reply ? (**reply).error() : std::string("<none>"); }
};

// Runs both kinds inline and remembers which runner took each job.
struct Surface {
  std::vector<std::string> runners;
  CommandSurface surface{[this](auto job) {
                           runners.push_back("lane");
                           job();
                         },
                         [this](auto job) {
                           runners.push_back("runtime");
                           job();
                         }};
};

TEST(CommandTable, NamesTheFortyFiveCommandsOfTheManifestInOrderWithTheirKinds) {
  auto table = command_table();
  auto names = app_context::page_commands();
  ASSERT_EQ(table.size(), 45u);
  ASSERT_EQ(names.size(), table.size());
  std::size_t sync = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, names[i]);
    if (table[i].kind == Kind::Sync) ++sync;
  }
  EXPECT_EQ(sync, 22u);
  const std::vector<std::string_view> sync_names = {
      "build_info", "native_node_start", "native_node_stop", "native_node_status", "native_node_connect",
      "native_node_endpoint_get", "native_node_endpoint_set", "native_node_has_credential", "native_node_identity",
      "native_node_pairing_code", "native_consent_status", "native_consent_set", "native_consent_accept",
      "native_consent_reset", "native_consent_admitted_commands", "quickchat_shortcut", "quickchat_set_shortcut",
      "quickchat_set_expanded", "discover_gateways", "updater_ready", "relaunch", "open_release_page"};
  for (auto name : sync_names) EXPECT_EQ(find_command(name)->kind, Kind::Sync) << name;
  std::size_t quickchat = 0;
  for (const auto& entry : table) quickchat += entry.caller_check == CallerCheck::QuickChat;
  EXPECT_EQ(quickchat, app_context::quickchat_commands().size());
}

TEST(CommandTable, MatchesNamesExactly) {
  for (std::string_view name : {"Bootstrap", "bootstrap ", " bootstrap", "bootstrp", "", "plugin:event|listen"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
    Surface s;
    Call call;
    auto invocation = call.make(std::string(name));
    EXPECT_FALSE(s.surface.handle(invocation)) << name;
    EXPECT_FALSE(invocation.replied());
  }
}

struct BindCase {
  const char* name;
  const char* command;
  json args;
  std::string error;  // empty: binds
};

class Binding : public testing::TestWithParam<BindCase> {};

TEST_P(Binding, UsesTheFrameworkTexts) {
  const auto& c = GetParam();
  Call call;
  auto invocation = call.make(c.command, c.args);
  auto bound = bind_args(*find_command(c.command), invocation);
  if (c.error.empty()) {
    EXPECT_TRUE(bound) << bound.error();
  } else {
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Binding,
    testing::Values(
        BindCase{"EmptyBootstrap", "bootstrap", json::object(), ""},
        BindCase{"NullIsAbsent", "bootstrap", {{"explicitLocal", nullptr}}, ""},
        BindCase{"WrongTypeFlag", "bootstrap", {{"remoteRetry", "yes"}},
                 "invalid args `remoteRetry` for command `bootstrap`: invalid type: string \"yes\", expected a boolean"},
        BindCase{"MissingTransport", "connect_remote_gateway", json::object(),
                 "invalid args `transport` for command `connect_remote_gateway`: command connect_remote_gateway "
                 "missing required key transport"},
        BindCase{"PortOutOfRange", "connect_remote_gateway", {{"transport", "direct"}, {"remotePort", 70000}},
                 "invalid args `remotePort` for command `connect_remote_gateway`: invalid value: integer `70000`, "
                 "expected u16"},
        BindCase{"NegativeU64", "quickchat_ready", {{"sessionId", "s"}, {"rendererEpoch", -1}},
                 "invalid args `rendererEpoch` for command `quickchat_ready`: invalid value: integer `-1`, "
                 "expected u64"},
        BindCase{"UnknownChannel", "install_cli", {{"channel", "nightly"}},
                 "invalid args `channel` for command `install_cli`: unknown variant `nightly`, expected one of "
                 "`stable`, `beta`, `dev`"},
        BindCase{"KnownAction", "gateway_action", {{"action", "restart"}}, ""},
        BindCase{"UnknownWindowAction", "window_chrome_request", {{"action", "maximize"}},
                 "invalid args `action` for command `window_chrome_request`: unknown variant `maximize`, expected "
                 "one of `ready`, `native-frame`, `minimize`, `toggle-maximize`, `close`, `state`"},
        BindCase{"ExtraKeysIgnored", "native_node_status", {{"anything", 1}}, ""},
        BindCase{"AnyJsonMessageMayBeNull", "gateway_profile_request", {{"message", nullptr}}, ""},
        BindCase{"MissingMessage", "gateway_request", {{"token", "t"}},
                 "invalid args `message` for command `gateway_request`: command gateway_request missing required "
                 "key message"},
        BindCase{"NodeConfigReaderMessage", "native_node_start", {{"config", {{"url", 5}}}},
                 "invalid args `config` for command `native_node_start`: invalid type: integer `5`, expected a "
                 "string"},
        BindCase{"EndpointNullIsAbsent", "native_node_connect", {{"endpoint", nullptr}}, ""},
        BindCase{"EndpointWrongType", "native_node_endpoint_set", {{"endpoint", "host"}},
                 "invalid args `endpoint` for command `native_node_endpoint_set`: invalid type: string \"host\", "
                 "expected struct Endpoint"},
        BindCase{"WidgetsMustBeAList", "quickchat_sync_widgets",
                 {{"widgets", json::object()}, {"hasWidgets", false}, {"expanded", false}, {"sessionId", "s"},
                  {"rendererEpoch", 1}, {"generation", 1}, {"gatewayGeneration", 1}},
                 "invalid args `widgets` for command `quickchat_sync_widgets`: invalid type: map, expected a "
                 "sequence"},
        BindCase{"FirstFailureWins", "native_consent_set", {{"granted", "no"}},
                 "invalid args `capability` for command `native_consent_set`: command native_consent_set missing "
                 "required key capability"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Binding, BytesPayloadFailsAtTheFirstPageArgument) {
  Call call;
  auto invocation = call.make("install_cli", app_framework::Bytes{1, 2, 3});
  auto bound = bind_args(*find_command("install_cli"), invocation);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(),
            "invalid args `channel` for command `install_cli`: command install_cli expected a value for key channel "
            "but the IPC call used a bytes payload");
  // A command without page arguments has nothing to refuse.
  auto status = call.make("native_node_status", app_framework::Bytes{1});
  EXPECT_TRUE(bind_args(*find_command("native_node_status"), status));
}

TEST(Binding, KeepsTypedValues) {
  Call call;
  auto invocation = call.make("connect_remote_gateway",
                              json{{"transport", "ssh"}, {"remotePort", 18789}, {"url", nullptr}});
  auto bound = bind_args(*find_command("connect_remote_gateway"), invocation);
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound->get<std::string>("transport"), "ssh");
  EXPECT_EQ(*bound->get<std::uint64_t>("remotePort"), 18789u);
  EXPECT_FALSE(bound->has("url"));
  auto node = call.make("native_node_start", json{{"config", {{"url", "wss://gw.example/tarnwick"}}}});
  auto config = bind_args(*find_command("native_node_start"), node);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->get<node_core::NodeConfig>("config")->url, "wss://gw.example/tarnwick");
}

TEST(Dispatch, SyncCommandsGoToTheLaneAsyncOnesToTheRuntime) {
  Surface s;
  s.surface.set_body("build_info", [](BoundCall bound) { bound.call.resolve(json{{"v", 1}}); });
  s.surface.set_body("bootstrap", [](BoundCall bound) { bound.call.resolve(nullptr); });
  Call a;
  auto sync = a.make("build_info");
  EXPECT_TRUE(s.surface.handle(sync));
  Call b;
  auto async = b.make("bootstrap");
  EXPECT_TRUE(s.surface.handle(async));
  EXPECT_EQ(s.runners, (std::vector<std::string>{"lane", "runtime"}));
  ASSERT_TRUE(a.reply->has_value() && **a.reply);
  EXPECT_EQ((***a.reply).dump(), R"({"v":1})");
  ASSERT_TRUE(b.reply->has_value() && **b.reply);
}

TEST(Dispatch, BindingFailureRejectsWithoutRunningTheBody) {
  for (const char* command : {"install_cli", "native_consent_set"}) {
    Surface s;
    bool ran = false;
    s.surface.set_body(command, [&](BoundCall) { ran = true; });
    Call call;
    auto invocation = call.make(command, json{{"channel", "x"}});
    EXPECT_TRUE(s.surface.handle(invocation));
    EXPECT_FALSE(ran);
    EXPECT_EQ(call.error().rfind("invalid args `", 0), 0u) << call.error();
  }
}

TEST(Dispatch, CommandsWithoutAnOwnerAnswerTheUnavailableSentence) {
  Surface s;
  Call call;
  auto invocation = call.make("discover_gateways");
  EXPECT_TRUE(s.surface.handle(invocation));
  EXPECT_EQ(call.error(), "discover_gateways is not available in this build.");
  Call install;
  auto bad = install.make("install_cli", json{{"channel", "nightly"}});
  EXPECT_TRUE(s.surface.handle(bad));
  EXPECT_NE(install.error().find("unknown variant `nightly`"), std::string::npos) << install.error();
}

TEST(Dispatch, QuickChatCommandsAnswerOnlyTheQuickChatWebView) {
  struct Case {
    const char* webview;
    const char* window;
    bool admitted;
  };
  for (const auto& c : {Case{"main", "main", false}, Case{"quickchat", "main", false},
                        Case{"main", "quickchat", false}, Case{"quickchat", "quickchat", true}}) {
    for (const auto* command : {"quickchat_shortcut", "quickchat_agents", "quickchat_set_expanded"}) {
      Surface s;
      bool ran = false;
      s.surface.set_body(command, [&](BoundCall bound) {
        ran = true;
        bound.call.resolve(nullptr);
      });
      Call call;
      auto invocation = call.make(command, json{{"expanded", true}}, c.webview, c.window);
      EXPECT_TRUE(s.surface.handle(invocation));
      EXPECT_EQ(ran, c.admitted) << command << " " << c.webview << "/" << c.window;
      if (!c.admitted) {
        EXPECT_EQ(call.error(), "Quick Chat command is available only to the Quick Chat webview.");
      }
    }
  }
}

TEST(Dispatch, ReplyWithPassesValuesAndSentencesThrough) {
  Call ok;
  auto a = ok.make("build_info");
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["x"] = 1;
  record["a"] = 2;
  reply_with(a, record);
  EXPECT_EQ((***ok.reply).dump(), R"({"x":1,"a":2})");
  Call failed;
  auto b = failed.make("build_info");
  reply_with(b, std::unexpected(std::string("Gateway URL is required.")));
  EXPECT_EQ(failed.error(), "Gateway URL is required.");
}

TEST(SerialLaneTest, RunsJobsInOrderOnItsOwnThread) {
  std::vector<int> order;
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  {
    SerialLane lane("test-lane");
    for (int i = 0; i < 20; ++i) lane.post([&, i] {
      order.push_back(i);
      ran_on = std::this_thread::get_id();
    });
  }
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(ran_on != caller);
}

}  // namespace
}  // namespace desktop::commands

// The records the desktop sends to pages, as the exact JSON text a page receives: command replies through the
// command surface, event payloads through the framework's dispatch script. Key order is part of the contract.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <app_framework/events.hpp>
#include <app_framework/invoke.hpp>
#include <app_framework/state.hpp>
#include <nlohmann/json.hpp>
#include <node_core/run_loop.hpp>

#include "app/node_commands.hpp"
#include "node/native_node.hpp"
#include "shell/commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/tests/test_support.hpp"

namespace desktop {
namespace {

using app_framework::Invocation;
using app_framework::Reply;
using nlohmann::json;
using nlohmann::ordered_json;

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

class PageRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry.manage(native_node::NativeNodeState(node_core::NodeStatus::initial())));
    // No case here starts a node, so no run ever needs a host.
    register_node_commands(surface, [] { return native_node::NodeHost{}; }, "0.1.0");
  }

  // The reply text a page receives for `command`, or the rejection marked as such.
  std::string reply_text(const std::string& command, json args = json::object()) {
    std::optional<Reply> reply;
    app_framework::Caller caller{"main", "main", "ormel-app://localhost/", "ormel-app://localhost", true};
    Invocation invocation(command, std::move(args), std::move(caller), [&](Reply r) { reply = std::move(r); },
                          &registry);
    EXPECT_TRUE(surface.handle(invocation));
    if (!reply) return "<no reply>";
    if (!*reply) return "<rejected> " + reply->error();
    return (*reply)->dump();
  }

  desktop_test::NodeStateDir dir;
  app_framework::StateRegistry registry;
  commands::CommandSurface surface{[](auto job) { job(); }, [](auto job) { job(); }};
};

TEST_F(PageRecords, CommandRepliesKeepTheirRecordsKeyOrder) {
  struct Case {
    const char* command;
    json args;
    std::string text;
  };
  // Arguments are given with sorted keys, so only the writers decide the order of what comes back.
  const json endpoint = {{"bootstrapToken", "tok"}, {"contextPath", "/x"}, {"host", "gw.example"}, {"port", 8443},
                         {"tlsFingerprint", nullptr}};
  const std::string endpoint_text =
      R"({"host":"gw.example","port":8443,"tlsFingerprint":null,"contextPath":"/x","bootstrapToken":"tok"})";
  const Case cases[] = {
      {"build_info", json::object(), R"({"version":"0.1.0","releaseBuild":false,"platform":"linux"})"},
      {"native_node_status", json::object(),
       R"({"state":"stopped","attempt":0,"deviceId":null,"endpoint":null,"commands":[],"detail":null,)"
       R"("pairingRequestId":null,"deviceTokenIssued":false,"consentAccepted":false,"grantedCapabilities":[]})"},
      {"native_node_stop", json::object(),
       R"({"state":"stopped","attempt":0,"deviceId":null,"endpoint":null,"commands":[],"detail":null,)"
       R"("pairingRequestId":null,"deviceTokenIssued":false,"consentAccepted":false,"grantedCapabilities":[]})"},
      {"native_node_endpoint_set", {{"endpoint", endpoint}}, endpoint_text},
      {"native_node_endpoint_get", json::object(), endpoint_text},
      {"native_node_has_credential", json::object(), "false"},
      {"native_consent_admitted_commands", json::object(), "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_text(c.command, c.args), c.text) << c.command;
  }
}

TEST_F(PageRecords, IdentityAndConsentRepliesKeepTheirRecordsKeyOrder) {
  // Their values are generated (keys) or long (labels): the key order is checked on the text the page gets.
  for (const char* command : {"native_node_identity", "native_node_pairing_code"}) {
    auto text = reply_text(command);
    auto identity = ordered_json::parse(text);
    EXPECT_EQ(keys_of(identity), (std::vector<std::string>{"deviceId", "publicKeyBase64url", "storage", "pairingCode"}))
        << text;
    EXPECT_EQ(identity["storage"], "file");
  }
  for (const char* command : {"native_consent_status", "native_consent_accept", "native_consent_reset"}) {
    auto text = reply_text(command);
    auto view = ordered_json::parse(text);
    EXPECT_EQ(keys_of(view), (std::vector<std::string>{"accepted", "capabilities"})) << command << ": " << text;
    ASSERT_EQ(view["capabilities"].size(), 6u) << command;
    for (const auto& row : view["capabilities"]) {
      EXPECT_EQ(keys_of(row), (std::vector<std::string>{"id", "label", "detail", "implemented", "granted"})) << command;
    }
  }
}

TEST(PageEvents, PayloadsReachTheDispatchScriptInTheirKeyOrder) {
  node_core::NodeStatus status;
  status.state = "ready";
  status.attempt = 2;
  status.device_id = "d1";
  status.endpoint = "wss://gw.example:8443/tarnwick";
  status.commands = {"system.run"};
  status.device_token_issued = true;
  status.consent_accepted = true;
  status.granted_capabilities = {"shell"};
  struct Case {
    std::string_view event;
    ordered_json payload;
    std::string text;
  };
  const Case cases[] = {
      {native_node::status_event, status.to_json(),
       R"({"state":"ready","attempt":2,"deviceId":"d1","endpoint":"wss://gw.example:8443/tarnwick",)"
       R"("commands":["system.run"],"detail":null,"pairingRequestId":null,"deviceTokenIssued":true,)"
       R"("consentAccepted":true,"grantedCapabilities":["shell"]})"},
      // The pairing result's keys are alphabetical in each of its three shapes.
      {deep_links::pair_event, deep_links::pair_success("wss://gw.example:8443/tarnwick"),
       R"({"endpoint":"wss://gw.example:8443/tarnwick","ok":true})"},
      {deep_links::pair_event, deep_links::pair_start_failed("wss://gw", "Gateway URL is required."),
       R"({"endpoint":"wss://gw","error":"Gateway URL is required.","ok":false})"},
      {deep_links::pair_event, deep_links::pair_failed("bad"), R"({"error":"bad","ok":false})"},
  };
  for (const auto& c : cases) {
    auto script = app_framework::dispatch_script(c.event, c.payload);
    auto call = "dispatch(" + json(std::string(c.event)).dump() + "," + c.text + ");";
    EXPECT_NE(script.find(call), std::string::npos) << script;
  }
}

}  // namespace
}  // namespace desktop

/*
 * Drives the native node through its command surface and checks the replies, the stored settings
 * and what the runs report. A test sends a command through the fixture, which runs the body inline
 * and hands back the reply; a started node then goes on by itself on the shared runtime and tells
 * its progress through the callbacks in Reports. Tests that need a connection start a loopback
 * gateway and wait for a reported state before they look at the gateway's side. Consent has to be
 * accepted before a start, and the fixture stops the node before its members go away.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <app_framework/runtime.hpp>
#include <boost/asio/io_context.hpp>
#include <app_framework/state.hpp>
#include <node_core/consent.hpp>
#include <node_core/credentials.hpp>
#include <test_gateway/test_gateway.hpp>

#include "app/node_commands.hpp"
#include "node/native_node.hpp"
#include "shell/tests/test_support.hpp"

namespace desktop {
namespace {

using app_framework::Invocation;
using app_framework::Reply;
using nlohmann::json;
using native_node::NativeNodeState;
using namespace std::chrono_literals;

// Collects what the node runs report.
struct Reports {
  // Guards both vectors: the callbacks may come from the runtime's threads while the test thread
  // reads. Code that reads the vectors directly has to hold it too.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<node_core::NodeStatus> statuses;
  std::vector<std::string> paused;

  // The callbacks keep a pointer to this object, so it must stay in place and outlive the runs
  // that were given the host.
  native_node::NodeHost host(const app_framework::Runtime& runtime) {
    native_node::NodeHost host;
    host.executor = runtime.executor();
    host.report = [this](const node_core::NodeStatus& status) {
      std::lock_guard lock(mutex);
      statuses.push_back(status);
      changed.notify_all();
    };
    host.paused = [this](const std::string& text) {
      std::lock_guard lock(mutex);
      paused.push_back(text);
      changed.notify_all();
    };
    return host;
  }
  // Searches the statuses from index `from` on, so a state reported before the call counts as
  // well. Pass an earlier count() to accept only newer ones: with from = 3, the first three
  // entries are passed over. Gives false after 20 seconds without a match.
  bool wait_for_state(std::string_view state, std::size_t from = 0) {
    std::unique_lock lock(mutex);
    // The wait gives up the lock while it sleeps, so the callbacks can add entries; the condition
    // is checked before the first sleep, so a notification that has already gone by is not missed.
    return changed.wait_for(lock, 20s, [&] {
      for (std::size_t i = from; i < statuses.size(); ++i) {
        if (statuses[i].state == state) return true;
      }
      return false;
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return statuses.size();
  }
};

// The command surface with the node bodies, both kinds run inline, and the controller as managed state.
class NodeCommands : public testing::Test {
 protected:
  // The host factory reads the fixture's reports and runtime when it is called, so the hosts made
  // for different starts in one test report into the same vectors.
  void SetUp() override {
    ASSERT_TRUE(registry.manage(NativeNodeState(node_core::NodeStatus::initial())));
    register_node_commands(surface, [this] { return reports.host(runtime); }, "0.1.0");
  }
  // Ends a node that a test left running, while reports, which its callbacks point to, still
  // exists. A gateway local to the test body is already gone by then.
  void TearDown() override {
    native_node::stop_inner(state());
  }

  NativeNodeState& state() { return registry.state<NativeNodeState>(); }

  // The reply callback writes to a local variable, which works because the surface runs its jobs
  // inline: the answer is there when handle() returns. With jobs on another thread the callback
  // could write after this method has returned. An unanswered command fails the test and yields an
  // error reply, so the callers can go on.
  Reply call(const std::string& command, json args = json::object()) {
    std::optional<Reply> reply;
    Invocation invocation(command, std::move(args), {"main", "main", "ormel-app://localhost/", "", true},
                          [&](Reply r) { reply = std::move(r); }, &registry);
    EXPECT_TRUE(surface.handle(invocation));
    EXPECT_TRUE(reply.has_value()) << command;
    return reply.value_or(std::unexpected(std::string("<no reply>")));
  }
  // For commands expected to fail. A success comes back as "<resolved> " and its JSON, which
  // matches no expected error text and shows in the failure message what was answered.
  std::string error(const std::string& command, json args = json::object()) {
    auto reply = call(command, std::move(args));
    return reply ? std::string("<resolved> ") + reply->dump() : reply.error();
  }
  // For commands expected to succeed. error() is read only when the expectation fails, since the
  // message is not evaluated otherwise; a failed command yields a null JSON value.
  json value(const std::string& command, json args = json::object()) {
    auto reply = call(command, std::move(args));
    EXPECT_TRUE(reply) << command << ": " << reply.error();
    return reply ? *reply : json();
  }

  // Declared first, so it is set up before the other members and removed after them.
  desktop_test::NodeStateDir dir;
  Reports reports;
  app_framework::StateRegistry registry;
  // Both runners call the job on the caller's thread before they return; call() depends on that.
  commands::CommandSurface surface{[](auto job) { job(); }, [](auto job) { job(); }};
  // The node's blocking pool lives until the process ends and resumes runs on this runtime, so the runtime
  // lives as long (as the program's own does).
  static app_framework::Runtime& shared_runtime() {
    static auto* runtime = new app_framework::Runtime(2);
    return *runtime;
  }
  app_framework::Runtime& runtime = shared_runtime();
};

// An argument the command does not know is passed over, and stopping with no node running is no
// error: it answers the same record as the status.
TEST_F(NodeCommands, StatusAndStopAnswerBeforeAnyStart) {
  auto status = value("native_node_status", {{"ignored", true}});
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["attempt"], 0);
  EXPECT_EQ(status["consentAccepted"], false);
  auto stopped = value("native_node_stop");
  EXPECT_EQ(stopped, status);
  // Every key of the status record is there.
  for (const char* key : {"state", "attempt", "deviceId", "endpoint", "commands", "detail", "pairingRequestId",
                          "deviceTokenIssued", "consentAccepted", "grantedCapabilities"}) {
    EXPECT_TRUE(status.contains(key)) << key;
  }
}

// The commands are registered as usual, but this invocation carries an empty registry, so the
// lookup of the state fails and the failure arrives as an ordinary error reply.
TEST_F(NodeCommands, MissingStateIsTheFrameworkText) {
  app_framework::StateRegistry empty;
  std::optional<Reply> reply;
  Invocation invocation("native_node_status", json::object(), {"main", "main", "", "", true},
                        [&](Reply r) { reply = std::move(r); }, &empty);
  surface.handle(invocation);
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error(),
            "state not managed for field `state` on command `native_node_status`. You must call `.manage()` before "
            "using this command");
}

TEST_F(NodeCommands, ConsentCommands) {
  EXPECT_EQ(error("native_consent_set", {{"capability", "camera"}, {"granted", true}}),
            "Unknown capability: camera");
  // The refusal quotes the name as it was given, spaces included.
  EXPECT_EQ(error("native_consent_set", {{"capability", " camera "}, {"granted", true}}),
            "Unknown capability:  camera ");
  // Here the lookup ignores case and outer spaces: " Exec " sets the row whose id is "exec".
  auto granted = value("native_consent_set", {{"capability", " Exec "}, {"granted", true}});
  EXPECT_EQ(granted["accepted"], false);
  // Not accepted yet: nothing counts as granted or admitted.
  EXPECT_EQ(value("native_consent_admitted_commands"), json::array());
  auto accepted = value("native_consent_accept");
  EXPECT_EQ(accepted["accepted"], true);
  // Stays false when no row has the id "exec", so a missing row fails the test as well.
  bool exec_granted = false;
  for (const auto& row : accepted["capabilities"]) {
    if (row["id"] == "exec") exec_granted = row["granted"];
  }
  EXPECT_TRUE(exec_granted) << "accepting keeps the granted map";
  EXPECT_EQ(value("native_consent_status"), accepted);
  auto admitted = value("native_consent_admitted_commands");
  // Without this check an empty list would pass the loop below without testing anything.
  EXPECT_FALSE(admitted.empty());
  for (const auto& command : admitted) EXPECT_EQ(node_core::capability_for_command(command.get<std::string>()),
                                                 node_core::Capability::Exec);
  auto reset = value("native_consent_reset");
  EXPECT_EQ(reset["accepted"], false);
  EXPECT_EQ(value("native_consent_admitted_commands"), json::array());
}

TEST_F(NodeCommands, EndpointCommands) {
  // Nothing stored: the built-in default.
  auto stored = value("native_node_endpoint_get");
  EXPECT_EQ(stored["host"], "127.0.0.1");
  EXPECT_EQ(error("native_node_endpoint_set"), "An endpoint or pairing payload is required.");
  EXPECT_EQ(error("native_node_endpoint_set", {{"payload", "   "}}), "An endpoint or pairing payload is required.");
  // A no-break space, an em space and a line feed: blank means Unicode white space here, not just
  // ASCII.
  EXPECT_EQ(error("native_node_endpoint_set", {{"payload", "\u00a0\u2003\n"}}),
            "An endpoint or pairing payload is required.");
  json endpoint = {{"host", "gw.example"}, {"port", 8443}, {"tlsFingerprint", nullptr}, {"contextPath", "/tarnwick"}};
  // A blank payload counts as none, so the endpoint argument is used instead of being refused.
  auto saved = value("native_node_endpoint_set", {{"payload", " "}, {"endpoint", endpoint}});
  EXPECT_EQ(saved["host"], "gw.example");
  EXPECT_EQ(value("native_node_endpoint_get"), saved);
  // A payload wins over the endpoint argument.
  auto imported =
      value("native_node_endpoint_set", {{"payload", "\u00a0wss://other.example:9443/ "}, {"endpoint", endpoint}});
  // The payload is trimmed before it is parsed: the host and port 9443 come from the address in
  // it, and gw.example with 8443 from the argument is ignored.
  EXPECT_EQ(imported["host"], "other.example");
  EXPECT_EQ(imported["port"], 9443);
  EXPECT_EQ(value("native_node_endpoint_get")["host"], "other.example");
  json blank_host = endpoint;
  blank_host["host"] = "  ";
  EXPECT_EQ(error("native_node_endpoint_set", {{"endpoint", blank_host}}), "Endpoint host is required.");
}

TEST_F(NodeCommands, IdentityAndPairingCodeAnswerTheSameRecordAndNoCredentialIsFalse) {
  EXPECT_EQ(value("native_node_has_credential"), false);
  auto code = value("native_node_pairing_code");
  EXPECT_EQ(code["storage"], "file");
  // rfind with position 0 can match only at the start, so this is a prefix test; any other text
  // gives npos.
  EXPECT_EQ(code["pairingCode"].get<std::string>().rfind("ORMEL-", 0), 0u);
  EXPECT_EQ(value("native_node_identity"), code);
  EXPECT_EQ(value("build_info"), (json{{"version", "0.1.0"}, {"releaseBuild", false}, {"platform", "linux"}}));
}

TEST_F(NodeCommands, StartRefusalsLeaveARunningNodeAlone) {
  // The address is checked before consent; any Unicode white space counts as blank.
  for (const char* url : {"", "   ", "\t\n", "\u00a0\u3000 "}) {
    EXPECT_EQ(error("native_node_start", {{"config", {{"url", url}}}}), "Gateway URL is required.") << url;
  }
  // This address is not blank, so it passes the first check and meets the consent refusal.
  EXPECT_EQ(error("native_node_start", {{"config", {{"url", "ws://127.0.0.1:9"}}}}),
            "Review and accept the capability consent screen before Ormel can connect to this Mac.");
  value("native_consent_accept");
  test_gateway::TestGateway gateway;
  auto started = value("native_node_start", {{"config", {{"url", gateway.url()}}}});
  EXPECT_EQ(started["endpoint"], gateway.url());
  // A node counts as running as soon as the start has answered; no connection is awaited here.
  EXPECT_TRUE(state().running());
  EXPECT_EQ(error("native_node_start", {{"config", {{"url", "   "}}}}), "Gateway URL is required.");
  EXPECT_TRUE(state().running());
  // An endpoint that cannot be saved starts nothing either.
  EXPECT_EQ(error("native_node_connect",
                  {{"endpoint", {{"host", " "}, {"port", 1}, {"tlsFingerprint", nullptr}, {"contextPath", ""}}}}),
            "Endpoint host is required.");
  EXPECT_TRUE(state().running());
}

// The reply is taken from the status as the start resets it, before the run has reported anything,
// hence "stopped" and attempt 0. The address keeps its outer spaces.
TEST_F(NodeCommands, StartAnswersTheResetStatusWithTheAddressAsGiven) {
  value("native_consent_accept");
  auto started = value("native_node_start", {{"config", {{"url", " ws://127.0.0.1:9 "}}}});
  EXPECT_EQ(started["endpoint"], " ws://127.0.0.1:9 ");
  EXPECT_EQ(started["state"], "stopped");
  EXPECT_EQ(started["consentAccepted"], true);
  EXPECT_EQ(started["attempt"], 0);
}

TEST_F(NodeCommands, ConnectWithoutAnEndpointUsesTheBuiltInDefault) {
  value("native_consent_accept");
  // A null endpoint and a missing one, as in the second call, are treated alike.
  auto started = value("native_node_connect", {{"endpoint", nullptr}});
  EXPECT_EQ(started["endpoint"], node_core::default_endpoint().ws_url());
  auto again = value("native_node_connect");
  EXPECT_EQ(again["endpoint"], node_core::default_endpoint().ws_url());
}

// The controller against a real gateway on loopback.
TEST_F(NodeCommands, StartsServesAndStopsANodeAgainstTheTestGateway) {
  value("native_consent_accept");
  test_gateway::TestGateway gateway;
  value("native_node_start", {{"config", {{"url", gateway.url()}, {"displayName", "Test Node"}}}});
  ASSERT_TRUE(reports.wait_for_state("ready"));
  auto attempt = gateway.wait_for_connect_attempt(5000ms);
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->role, "node");
  auto status = value("native_node_status");
  EXPECT_EQ(status["state"], "ready");
  EXPECT_EQ(status["endpoint"], gateway.url());
  EXPECT_EQ(status["deviceId"], attempt->device_id);

  auto stopped = value("native_node_stop");
  EXPECT_EQ(stopped["state"], "stopped");
  // Stopping resets the state but keeps the device id the run had learned.
  EXPECT_EQ(stopped["deviceId"], attempt->device_id);
  EXPECT_FALSE(state().running());
  EXPECT_TRUE(gateway.wait_for_closed(attempt->connection, 5000ms));
}

TEST_F(NodeCommands, AStoppedRunReportsNothingMore) {
  value("native_consent_accept");
  test_gateway::TestGateway gateway;
  value("native_node_start", {{"config", {{"url", gateway.url()}}}});
  ASSERT_TRUE(reports.wait_for_state("ready"));
  value("native_node_stop");
  // Taken once the stop has answered. Waiting for the gateway to see the connection close gives
  // the old run time to wind down, so a late report would show as a higher count.
  std::size_t after_stop = reports.count();
  auto attempt = gateway.wait_for_connect_attempt(1000ms);
  ASSERT_TRUE(attempt);
  EXPECT_TRUE(gateway.wait_for_closed(attempt->connection, 5000ms));
  EXPECT_EQ(reports.count(), after_stop);
  EXPECT_EQ(value("native_node_status")["state"], "stopped");
}

TEST_F(NodeCommands, ASecondStartReplacesTheFirstNode) {
  value("native_consent_accept");
  test_gateway::TestGateway gateway;
  value("native_node_start", {{"config", {{"url", gateway.url()}}}});
  ASSERT_TRUE(reports.wait_for_state("ready"));
  auto first = gateway.wait_for_connect_attempt(10000ms, 1);
  ASSERT_TRUE(first);
  // The first run's "ready" lies below this index, so the later wait can be met only by a report
  // that came after it.
  std::size_t before = reports.count();
  value("native_node_start", {{"config", {{"url", gateway.url()}}}});
  EXPECT_TRUE(gateway.wait_for_closed(first->connection, 5000ms));
  auto second = gateway.wait_for_connect_attempt(10000ms, 2);
  ASSERT_TRUE(second);
  EXPECT_NE(second->connection, first->connection);
  EXPECT_TRUE(reports.wait_for_state("ready", before));
  // Only one connection stays open.
  EXPECT_TRUE(gateway.wait_until(
      [](const test_gateway::TestGateway& g) {
        std::size_t open = 0;
        for (const auto& c : g.connections()) open += c.open;
        return open == 1;
      },
      5000ms));
}

TEST_F(NodeCommands, APausedRunIsReportedOnce) {
  value("native_consent_accept");
  test_gateway::TestGateway gateway;
  gateway.on_connect([](const test_gateway::ConnectAttempt&) -> std::optional<test_gateway::Reply> {
    return test_gateway::Reply::error(test_gateway::ErrorShape::pairing_required("req-1"));
  });
  value("native_node_start", {{"config", {{"url", gateway.url()}}}});
  ASSERT_TRUE(reports.wait_for_state("paused"));
  // The pause text may arrive after the "paused" status, so it needs a wait of its own. The lock
  // is then kept, so neither vector can change while it is compared.
  std::unique_lock lock(reports.mutex);
  ASSERT_TRUE(reports.changed.wait_for(lock, 10s, [&] { return !reports.paused.empty(); }));
  EXPECT_EQ(reports.paused, (std::vector<std::string>{"Waiting for device pairing approval on the gateway"}));
  EXPECT_EQ(reports.statuses.back().pairing_request_id, std::optional<std::string>("req-1"));
}

// The start-up connect only fills a gap: without a stored device credential, or with a node already running (a
// pairing link given at start got there first), it starts nothing and the running node keeps its connection.
TEST_F(NodeCommands, AutoConnectStartsTheStoredSettingsOnlyWhenNoNodeRuns) {
  value("native_consent_accept");
  auto host = reports.host(runtime);
  // Differs from the gateway's address, so the endpoint in the snapshot tells which settings a
  // node was started with.
  const node_core::Endpoint stored{"127.0.0.1", 9, std::nullopt, "/tarnwick", std::nullopt};
  ASSERT_TRUE(node_core::save_endpoint(stored));
  // The result holds either a bool or an error, and comparing it with false requires the bool: a
  // refusal would not pass as "nothing started".
  EXPECT_EQ(native_node::auto_connect(state(), host), false) << "no device credential";
  EXPECT_FALSE(state().running());

  ASSERT_TRUE(node_core::persist_device_credential("device-token", stored.ws_url()));
  test_gateway::TestGateway gateway;
  value("native_node_start", {{"config", {{"url", gateway.url()}, {"bootstrapToken", "paired"}}}});
  ASSERT_TRUE(reports.wait_for_state("ready"));
  auto paired = gateway.wait_for_connect_attempt(5000ms);
  ASSERT_TRUE(paired);
  EXPECT_EQ(native_node::auto_connect(state(), host), false) << "a node runs";
  EXPECT_EQ(state().snapshot().endpoint, gateway.url());
  EXPECT_EQ(state().snapshot().state, "ready");
  ASSERT_TRUE(gateway.connection(paired->connection));
  EXPECT_TRUE(gateway.connection(paired->connection)->open);

  // Stopped, the gap is filled with the stored settings.
  value("native_node_stop");
  EXPECT_EQ(native_node::auto_connect(state(), host), true);
  EXPECT_TRUE(state().running());
  // The start with the gateway's address did not overwrite the stored endpoint.
  EXPECT_EQ(state().snapshot().endpoint, stored.ws_url());
  // Refusals are those of a start.
  native_node::stop_inner(state());
  // The node is stopped first, because with one running the answer would be false and consent
  // would not be looked at.
  ASSERT_TRUE(node_core::consent_reset());
  auto refused = native_node::auto_connect(state(), host);
  // Tests that there is an error, not that the bool is false.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), native_node::consent_required_text);
}

// A run stopped while one of its blocking steps is under way gets that step's outcome when it ends (a blocking
// call cannot be cut off). When the step failed, the run ends with that failure as its pause; the stopped run
// must not report it. Both executors are driven by hand, so every step happens in a known order.
TEST_F(NodeCommands, ARunStoppedDuringABlockingStepDoesNotReportHowItEnded) {
  value("native_consent_accept");
  // No thread runs these two contexts; work on them moves only in the poll and run calls below.
  boost::asio::io_context runtime_io;
  boost::asio::io_context blocking_io;
  native_node::NodeHost host = reports.host(runtime);
  host.executor = runtime_io.get_executor();
  host.options.blocking = blocking_io.get_executor();
  node_core::NodeConfig config;
  config.url = "ws://127.0.0.1:9";
  ASSERT_TRUE(native_node::start(state(), host, config));
  runtime_io.poll();  // the run starts and hands the identity load to the blocking executor
  native_node::stop_inner(state());
  // The identity load now fails: its folder lies under a plain file.
  std::ofstream(dir.dir.path() / "blocker") << "not a folder";
  // Set while the identity load is still queued, so the load meets the bad folder when it runs.
  // Running the blocking context earlier would let it succeed.
  dir.env.set("ORMEL_NODE_STATE_DIR", (dir.dir.path() / "blocker" / "node").string());
  blocking_io.run();
  // A context that ran out of work in the poll is stopped, and its run() would return at once
  // without this. The run() that follows returns when no work is left, so nothing can be reported
  // after it.
  runtime_io.restart();
  runtime_io.run();
  std::lock_guard lock(reports.mutex);
  EXPECT_TRUE(reports.paused.empty()) << reports.paused.front();
  EXPECT_TRUE(reports.statuses.empty());
  EXPECT_EQ(state().snapshot().state, "stopped");
}

}  // namespace
}  // namespace desktop

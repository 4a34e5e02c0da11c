// The node run loop: status texts and how lifecycle events fold into the status, the connect settings chosen from
// what is stored, and whole runs against the test gateway on loopback with short supervisor timings.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "node_core/config.hpp"
#include "node_core/consent.hpp"
#include "node_core/credentials.hpp"
#include "node_core/run_loop.hpp"
#include "test_gateway/test_gateway.hpp"
#include "test_support.hpp"

namespace node_core {
namespace {

namespace asio = boost::asio;
namespace lc = node_host::lifecycle;
namespace rc = node_host::reconnect;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using lc::ClientErrorClass;
using lc::DisconnectReason;
using lc::LifecycleEvent;
using lc::RuntimeErrorClass;
using rc::ReconnectPause;

// ---------------------------------------------------------------------------------------------------------------
// Texts.

TEST(ReasonSummary, NamesEveryReason) {
    // Client and runtime reasons name their origin and then the class, while the two reasons
    // without a class are plain words.
    const std::vector<std::pair<DisconnectReason, std::string>> cases = {
        {DisconnectReason::client(ClientErrorClass::Transport), "client: Transport"},
        {DisconnectReason::client(ClientErrorClass::Configuration), "client: Configuration"},
        {DisconnectReason::client(ClientErrorClass::Gateway), "client: Gateway"},
        {DisconnectReason::client(ClientErrorClass::RequestTimeout), "client: RequestTimeout"},
        {DisconnectReason::client(ClientErrorClass::EventLagged), "client: EventLagged"},
        {DisconnectReason::client(ClientErrorClass::Activation), "client: Activation"},
        {DisconnectReason::runtime(RuntimeErrorClass::DeliverySaturated), "runtime: DeliverySaturated"},
        {DisconnectReason::runtime(RuntimeErrorClass::ResultTask), "runtime: ResultTask"},
        {DisconnectReason::runtime_ended(), "runtime ended"},
        {DisconnectReason::shutdown(), "shutdown"},
    };
    for (const auto& [reason, text] : cases) EXPECT_EQ(reason_summary(reason), text);
}

TEST(PauseSummary, DetailAndPairingRequest) {
    rc::DevicePairingRequest with_id;
    with_id.requestId = "req-7";
    // A code or detail goes into parentheses, which disappear along with the space before them
    // when there is none. Of these pauses only the pairing one can carry a request id, and its
    // text is the same with or without it.
    const std::vector<std::pair<ReconnectPause, PauseSummary>> cases = {
        {ReconnectPause::awaiting_pairing(with_id), {"req-7", "Waiting for device pairing approval on the gateway"}},
        {ReconnectPause::awaiting_pairing({}), {std::nullopt, "Waiting for device pairing approval on the gateway"}},
        {ReconnectPause::auth_rejected("AUTH_TOKEN_MISMATCH"),
         {std::nullopt, "Gateway rejected authentication (AUTH_TOKEN_MISMATCH)"}},
        {ReconnectPause::protocol_mismatch("expected 3"), {std::nullopt, "Protocol mismatch (expected 3)"}},
        {ReconnectPause::protocol_mismatch(std::nullopt), {std::nullopt, "Protocol mismatch"}},
        {ReconnectPause::configuration(), {std::nullopt, "Invalid gateway configuration"}},
        {ReconnectPause::identity(), {std::nullopt, "Local device identity error"}},
    };
    for (const auto& [pause, summary] : cases) EXPECT_EQ(pause_summary(pause), summary) << summary.detail;
}

// ---------------------------------------------------------------------------------------------------------------
// Events folded into the status.

struct Expected {
    // The part of a status that events change step by step. Device id, endpoint, commands and the
    // consent fields are not compared here, so tests that care about them check them separately.
    std::string state;
    std::uint64_t attempt;
    std::optional<std::string> detail;
    std::optional<std::string> pairing_request_id;
};

void expect_status(const NodeStatus& status, const Expected& expected, const std::string& step) {
    // These are expectations and not assertions, so one wrong step shows all of its differing
    // fields at once, labelled with the step.
    EXPECT_EQ(status.state, expected.state) << step;
    EXPECT_EQ(status.attempt, expected.attempt) << step;
    EXPECT_EQ(status.detail, expected.detail) << step;
    EXPECT_EQ(status.pairing_request_id, expected.pairing_request_id) << step;
}

TEST(ApplyEvent, ARunThroughEveryEvent) {
    rc::DevicePairingRequest pairing;
    pairing.requestId = "req-1";
    const auto transport = DisconnectReason::client(ClientErrorClass::Transport);
    // A single status is carried through all the steps, so each row also depends on what the rows
    // before it left behind. A new attempt clears the detail, becoming ready keeps it but clears
    // the pairing request, and a stop keeps the detail of the disconnect.
    const std::vector<std::pair<LifecycleEvent, Expected>> steps = {
        {LifecycleEvent::connecting(1), {"connecting", 1, std::nullopt, std::nullopt}},
        {LifecycleEvent::disconnected(1, DisconnectReason::client(ClientErrorClass::Gateway)),
         {"backingOff", 1, "client: Gateway", std::nullopt}},
        {LifecycleEvent::paused(ReconnectPause::awaiting_pairing(pairing)),
         {"paused", 1, "Waiting for device pairing approval on the gateway", "req-1"}},
        // A later attempt keeps the pairing request until the node is ready.
        {LifecycleEvent::connecting(2), {"connecting", 2, std::nullopt, "req-1"}},
        {LifecycleEvent::connected(4, "1.2.3", 2), {"connected", 2, "protocol Some(4)", "req-1"}},
        {LifecycleEvent::ready(2), {"ready", 2, "protocol Some(4)", std::nullopt}},
        {LifecycleEvent::disconnected(2, transport), {"backingOff", 2, "client: Transport", std::nullopt}},
        {LifecycleEvent::backing_off(1s, 2, transport), {"backingOff", 2, "client: Transport (retry in 1s)", std::nullopt}},
        {LifecycleEvent::connecting(3), {"connecting", 3, std::nullopt, std::nullopt}},
        {LifecycleEvent::connected(std::nullopt, std::nullopt, 3), {"connected", 3, "protocol None", std::nullopt}},
        {LifecycleEvent::disconnected(3, DisconnectReason::shutdown()), {"backingOff", 3, "shutdown", std::nullopt}},
        {LifecycleEvent::stopped(3, true), {"stopped", 3, "shutdown", std::nullopt}},
    };
    NodeStatus status;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        apply_event(status, steps[i].first);
        expect_status(status, steps[i].second, "step " + std::to_string(i));
    }
}

// Whole seconds are written without a fraction, 1500 ms becomes "1.5s", and anything under a
// second is given in milliseconds, so half a second reads "500ms" and not "0.5s".
TEST(ApplyEvent, BackOffDelaysAsDurationTexts) {
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {1s, "client: Transport (retry in 1s)"},     {2s, "client: Transport (retry in 2s)"},
        {30s, "client: Transport (retry in 30s)"},   {1500ms, "client: Transport (retry in 1.5s)"},
        {250ms, "client: Transport (retry in 250ms)"}, {500ms, "client: Transport (retry in 500ms)"},
    };
    for (const auto& [delay, text] : cases) {
        // A new status for each case, so that the text comes from this one event alone.
        NodeStatus status;
        apply_event(status, LifecycleEvent::backing_off(delay, 1, DisconnectReason::client(ClientErrorClass::Transport)));
        EXPECT_EQ(status.detail, text);
    }
}

TEST(ApplyEnd, PausedTakesThePauseStoppedDropsTheDetail) {
    // Starts with values left over from a run, to show which of them the end of a run removes: a
    // plain stop drops the detail but leaves the old pairing request in place.
    NodeStatus status;
    status.state = "backingOff";
    status.detail = "shutdown";
    status.pairing_request_id = "req-old";
    apply_end(status, std::nullopt);
    expect_status(status, {"stopped", 0, std::nullopt, "req-old"}, "stopped");

    rc::DevicePairingRequest pairing;
    pairing.requestId = "req-9";
    apply_end(status, ReconnectPause::awaiting_pairing(pairing));
    expect_status(status, {"paused", 0, "Waiting for device pairing approval on the gateway", "req-9"}, "paused");
    // A pause overwrites the pairing request even when it has none itself, so "req-9" from the
    // pause before must be gone.
    apply_end(status, ReconnectPause::configuration());
    expect_status(status, {"paused", 0, "Invalid gateway configuration", std::nullopt}, "configuration");
}

TEST(NodeStatusJson, KeysInOrderAbsentAsNull) {
    NodeStatus status;
    // Comparing the dumped text pins the order of the keys, which is not alphabetical, and shows
    // that absent values are written as null and not left out.
    EXPECT_EQ(status.to_json().dump(),
              R"({"state":"stopped","attempt":0,"deviceId":null,"endpoint":null,"commands":[],"detail":null,)"
              R"("pairingRequestId":null,"deviceTokenIssued":false,"consentAccepted":false,"grantedCapabilities":[]})");
    status.state = "ready";
    status.attempt = 3;
    status.device_id = "dev";
    status.endpoint = "ws://127.0.0.1:1";
    status.commands = {"fs.listDir"};
    status.detail = "protocol Some(4)";
    status.pairing_request_id = "r";
    status.device_token_issued = true;
    status.consent_accepted = true;
    status.granted_capabilities = {"files"};
    // The literal needs its own delimiter because the detail contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    EXPECT_EQ(status.to_json().dump(),
              R"j({"state":"ready","attempt":3,"deviceId":"dev","endpoint":"ws://127.0.0.1:1","commands":["fs.listDir"],)j"
              R"j("detail":"protocol Some(4)","pairingRequestId":"r","deviceTokenIssued":true,"consentAccepted":true,)j"
              R"j("grantedCapabilities":["files"]})j");
}

TEST(NodeStatusDefault, FromTheConsentRecord) {
    ConsentState consent;
    // Two capabilities are granted and one is recorded as refused. Until the consent as a whole is
    // accepted, none of them counts and no command is listed.
    consent.granted = {{"files", true}, {"exec", true}, {"mcp", false}};
    NodeStatus not_accepted = NodeStatus::from_consent(consent);
    EXPECT_EQ(not_accepted.state, "stopped");
    EXPECT_TRUE(not_accepted.commands.empty());
    EXPECT_FALSE(not_accepted.consent_accepted);
    EXPECT_TRUE(not_accepted.granted_capabilities.empty());

    consent.accepted = true;
    NodeStatus accepted = NodeStatus::from_consent(consent);
    EXPECT_TRUE(accepted.consent_accepted);
    // The refused "mcp" is left out, and "files" comes before "exec", so the list is not in
    // alphabetical order.
    EXPECT_EQ(accepted.granted_capabilities, (std::vector<std::string>{"files", "exec"}));
    // The commands must equal what the consent module itself admits for this record; the check
    // after it keeps two empty lists from passing as equal.
    EXPECT_EQ(accepted.commands, admitted_commands_with(consent));
    EXPECT_FALSE(accepted.commands.empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Connect settings.

node_host::identity::NodeIdentity fixed_identity() {
    node_host::identity::SecretBytes secret{};
    // A secret of one repeated byte gives the same identity on each call, so its pairing code can
    // be worked out separately and compared, with no key file involved.
    secret.fill(5);
    return node_host::identity::NodeIdentity::from_secret_bytes(secret);
}

TEST(ConnectSettings, CredentialAndDisplayNameByWhatIsStored) {
    struct Case {
        std::string name;
        std::optional<std::string> device_token;
        std::optional<std::string> bootstrap;
        std::optional<std::string> legacy;
        Json auth;  // null: no authentication
        // True where the configured name is sent. Where it is false the pairing code takes its
        // place.
        bool configured_name;
    };
    // The order is device token, then bootstrap token, then legacy token. Each is trimmed first,
    // and one that is only spaces counts as absent, so the next in line is tried.
    const std::vector<Case> cases = {
        {"device token wins over bootstrap", " dev ", "boot", "legacy", Json{{"deviceToken", "dev"}}, true},
        {"blank device token falls to bootstrap", "  ", " boot ", std::nullopt, Json{{"bootstrapToken", "boot"}},
         false},
        {"blank bootstrap falls to trimmed legacy", std::nullopt, "   ", "  master  ", Json{{"token", "master"}},
         false},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, nullptr, false},
        {"blank legacy counts as none", std::nullopt, std::nullopt, " ", nullptr, false},
    };
    const auto identity = fixed_identity();
    const auto code = identity_pairing_code(identity);
    // The code has to exist, because the cases without a device token dereference it below.
    ASSERT_TRUE(code.has_value());
    for (const auto& c : cases) {
        NodeConfig config;
        config.url = "ws://127.0.0.1:9";
        config.display_name = "Desk";
        config.bootstrap_token = c.bootstrap;
        config.legacy_master_token = c.legacy;
        auto options = connect_options_for(config, identity, c.device_token, code);
        if (c.auth.is_null()) {
            EXPECT_FALSE(options.connect_auth.has_value()) << c.name;
        } else {
            ASSERT_TRUE(options.connect_auth.has_value()) << c.name;
            EXPECT_EQ(options.connect_auth->to_json(), c.auth) << c.name;
        }
        // Only a device token brings out "Desk". With a bootstrap token, a legacy token or nothing
        // at all, the node shows its pairing code instead.
        EXPECT_EQ(options.client.display_name, c.configured_name ? "Desk" : *code) << c.name;
        EXPECT_EQ(options.client.platform, "linux") << c.name;
        EXPECT_EQ(options.client.device_family, "Linux") << c.name;
        EXPECT_EQ(options.client.version, "0.1.0") << c.name;
    }
}

TEST(ConnectSettings, ConfiguredFamilyAndInstanceAndPathEnvironment) {
    testing::ScopedEnv env;
    NodeConfig config;
    config.url = "ws://127.0.0.1:9";
    config.device_family = "Workstation";
    config.instance_id = "inst-1";
    // Set to show that the configured platform has no effect: the options still say "linux", while
    // the configured device family and instance are taken over.
    config.platform = "ignored";
    env.set("PATH", "/usr/bin:/bin");
    auto options = connect_options_for(config, fixed_identity(), std::nullopt, std::nullopt);
    EXPECT_EQ(options.client.device_family, "Workstation");
    EXPECT_EQ(options.client.instance_id, "inst-1");
    EXPECT_EQ(options.client.platform, "linux");
    EXPECT_EQ(options.path_env, "/usr/bin:/bin");
    // Without a pairing code the configured name is all there is.
    EXPECT_EQ(options.client.display_name, "Ormel Desktop");

    // A missing PATH is passed on as an empty string, so path_env needs no separate absent state.
    env.unset("PATH");
    EXPECT_EQ(connect_options_for(config, fixed_identity(), std::nullopt, std::nullopt).path_env, "");
}

TEST(ConnectSettings, SelectConnectAuthAndDisplayName) {
    EXPECT_FALSE(select_connect_auth(std::nullopt, std::nullopt).has_value());
    // Both tokens are offered here and the device token wins, trimmed to "d". An empty device
    // token, on the next line, gives way to the bootstrap token.
    EXPECT_EQ(select_connect_auth(" d ", "b")->device_token, "d");
    EXPECT_EQ(select_connect_auth("", " b ")->bootstrap_token, "b");
    // With the flag false the pairing code is used, trimmed, and a blank code falls back to the
    // name. With the flag true the name is kept exactly as written, spaces included.
    EXPECT_EQ(display_name_for_connect("Name", false, " ORMEL-AAAA-BBBB "), "ORMEL-AAAA-BBBB");
    EXPECT_EQ(display_name_for_connect("Name", false, "   "), "Name");
    EXPECT_EQ(display_name_for_connect(" Name ", true, "ORMEL-AAAA-BBBB"), " Name ");
    EXPECT_EQ(platform_identity().platform, "linux");
    EXPECT_EQ(platform_identity().device_family, "Linux");
}

// A device token is handed out only when the gateway recorded with it matches the one being
// connected to. The comparison looks at what the address means and not at its spelling.
TEST(DeviceTokenBinding, PresentedOnlyToTheIssuingGateway) {
    const auto credential = [](std::string token, std::optional<std::string> gateway) {
        return std::optional<DeviceCredential>(DeviceCredential{std::move(token), std::move(gateway), "file"});
    };
    EXPECT_EQ(device_token_for(credential("tok", "ws://127.0.0.1:4000"), "ws://127.0.0.1:4000"), "tok");
    // The same gateway written another way.
    EXPECT_EQ(device_token_for(credential(" tok ", "WS://127.0.0.1:4000"), "ws://127.0.0.1:4000/"), "tok");
    // Port 443 is the default for wss, so writing it out or leaving it off names the same gateway.
    EXPECT_EQ(device_token_for(credential("tok", "wss://gw.example:443/x"), "wss://gw.example/x"), "tok");
    EXPECT_EQ(device_token_for(credential("tok", "ws://127.0.0.1:4000"), "ws://127.0.0.1:4001"), std::nullopt);
    // A token with no recorded gateway cannot be matched to one, so it is withheld even though the
    // token itself is usable.
    EXPECT_EQ(device_token_for(credential("tok", std::nullopt), "ws://127.0.0.1:4000"), std::nullopt);
    EXPECT_EQ(device_token_for(credential("  ", "ws://127.0.0.1:4000"), "ws://127.0.0.1:4000"), std::nullopt);
    EXPECT_EQ(device_token_for(std::nullopt, "ws://127.0.0.1:4000"), std::nullopt);
    // Text that does not parse as an address still equals itself, but it never matches a real
    // address.
    EXPECT_TRUE(same_gateway("not a url", "not a url"));
    EXPECT_FALSE(same_gateway("not a url", "ws://127.0.0.1"));
}

// ---------------------------------------------------------------------------------------------------------------
// Stored state.

class NodeStateTest : public ::testing::Test {
protected:
    // The environment is set in the constructor, before any test body or derived constructor runs,
    // so that all stored state lands in the temporary folder.
    NodeStateTest() {
        env.set("HOME", (tmp.path() / "home").string());
        env.set(std::string(kStateDirVar), state().string());
        env.set(std::string(kConfigDirVar), (tmp.path() / "config").string());
        // With this set, the tests below can expect the device token in a file in the state
        // folder.
        env.set(std::string(kNoKeychainVar), "1");
        // A value inherited from the shell that starts the tests would otherwise point outside the
        // temporary folder.
        env.unset("ORMEL_EXEC_APPROVALS_PATH");
    }
    std::filesystem::path state() const { return tmp.path() / "state"; }
    void write_endpoint_with_bootstrap(const std::string& token) {
        Endpoint endpoint = default_endpoint();
        endpoint.host = "gw.example";
        endpoint.bootstrap_token = token;
        ASSERT_TRUE(save_endpoint(endpoint).has_value());
    }
    // Takes raw text, so a test can write a record without going through the code that saves one.
    // The path must agree with the state folder set in the constructor.
    void write_consent(const std::string& text) { testing::write_file(state() / "consent.json", text); }

    // Declared before env, so it is ready when the constructor asks for paths and is destroyed
    // after env.
    testing::TempDir tmp;
    testing::ScopedEnv env;
};

TEST_F(NodeStateTest, AutoConnectOnlyWithAStoredDeviceToken) {
    write_endpoint_with_bootstrap("boot");
    // A bootstrap token alone is not enough to connect without being asked.
    EXPECT_FALSE(auto_connect_config().has_value());

    ASSERT_TRUE(persist_device_credential("dev-tok", "wss://gw.example/tarnwick").has_value());
    auto config = auto_connect_config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->url, load_endpoint().to_node_config().url);
    // The stored endpoint still holds "boot", yet the configuration leaves it out: an automatic
    // connect relies on the device token only.
    EXPECT_FALSE(config->bootstrap_token.has_value());
    EXPECT_EQ(config->display_name, "Ormel Desktop");
}

TEST_F(NodeStateTest, ClearingTheBootstrapTokenKeepsTheRest) {
    // With no endpoint file there is nothing to clear, and the call must not create a file of
    // defaults as a side effect.
    clear_endpoint_bootstrap_token();
    EXPECT_FALSE(std::filesystem::exists(state() / "endpoint.json"));

    write_endpoint_with_bootstrap("boot");
    clear_endpoint_bootstrap_token();
    Endpoint stored = load_endpoint();
    EXPECT_FALSE(stored.bootstrap_token.has_value());
    EXPECT_EQ(stored.host, "gw.example");
}

// ---------------------------------------------------------------------------------------------------------------
// Whole runs against the test gateway.

class RunLoopTest : public NodeStateTest {
protected:
    // The work guard keeps io.run() from returning while no run is active, so the three threads
    // started below are ready for each start(). They start in the constructor body, after all
    // members exist.
    RunLoopTest() : work(asio::make_work_guard(io)) {
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
        // Delays of a few milliseconds keep reconnects from slowing the tests. A test that wants
        // other timings must change options before it calls start().
        options.lifecycle.policy = rc::ReconnectPolicy(10ms, 40ms);
        options.lifecycle.shutdown_grace = 2s;
        options.lifecycle.runtime_failure_delay = 10ms;
        options.lifecycle.reconnect_delay = 10ms;
        options.publish = false;
        options.log = [this](std::string_view line) {
            // Log lines and status reports come from the io threads while the test thread reads
            // them, so both lists are guarded by the same mutex.
            std::lock_guard lock(mutex);
            logs.emplace_back(line);
        };
    }
    ~RunLoopTest() override {
        // The order matters. The run is told to stop and given up to ten seconds to end, because
        // its callbacks write to members of this fixture. Then the loop is stopped and the threads
        // are joined, so that none is still running when the members go away.
        stop.cancel();
        // After finish() the future is no longer valid, and waiting on it would be undefined.
        if (run.valid()) run.wait_for(10s);
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
    }

    NodeConfig config_for(const test_gateway::TestGateway& gateway) {
        NodeConfig config;
        config.url = gateway.url();
        return config;
    }

    // Runs the node on the io threads and returns at once. The stop token and the options are
    // taken as they are at this moment, so both must be set up beforehand.
    void start(NodeConfig config) {
        StatusSink sink = [this](const NodeStatus& copy) {
            std::lock_guard lock(mutex);
            // Every report is kept, not just the latest, so tests can check the whole sequence.
            reports.push_back(copy);
            changed.notify_all();
        };
        run = asio::co_spawn(io, run_node(std::move(config), status, ShutdownSignal::from_token(stop), sink, options),
                             asio::use_future);
    }
    std::optional<std::string> finish() {
        // A run that takes too long is recorded as a failure here, but get() then still waits for
        // it. The value is the text of the pause that ended the run, or nothing after a plain
        // stop, and it can be fetched once per start().
        EXPECT_EQ(run.wait_for(20s), std::future_status::ready);
        return run.get();
    }
    bool wait_for_report(const std::function<bool(const NodeStatus&)>& predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] {
            // Searches all reports so far, so a state the run has already left is still found. For
            // the same reason reports must be cleared before waiting on a second run. The
            // predicate is called with the mutex held and must not call all_reports().
            return std::any_of(reports.begin(), reports.end(), predicate);
        });
    }
    std::vector<NodeStatus> all_reports() {
        std::lock_guard lock(mutex);
        return reports;
    }

    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
    RunOptions options;
    SharedNodeStatus status{NodeStatus::initial()};
    base::CancellationToken stop;
    std::future<std::optional<std::string>> run;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NodeStatus> reports;
    std::vector<std::string> logs;
};

void expect_reports(const std::vector<NodeStatus>& reports, const std::vector<Expected>& expected) {
    // Has to be an assertion, since the loop indexes both lists by the same number. The sequence
    // must match exactly, with no report missing or repeated.
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) expect_status(reports[i], expected[i], "report " + std::to_string(i));
}

TEST_F(RunLoopTest, PairingPauseReportsAndReturnsItsDetail) {
    test_gateway::TestGateway gateway;
    gateway.on_connect([](const test_gateway::ConnectAttempt&) -> std::optional<test_gateway::Reply> {
        // Each connect is answered with a pairing error, so the run pauses and ends by itself and
        // the test needs no stop.
        return test_gateway::Reply::error(test_gateway::ErrorShape::pairing_required("req-42"));
    });
    start(config_for(gateway));
    EXPECT_EQ(finish(), "Waiting for device pairing approval on the gateway");
    const std::string pause = "Waiting for device pairing approval on the gateway";
    // The pause shows up twice: once as the lifecycle event and once more when the end of the run
    // is folded into the status, which changes nothing in these fields.
    expect_reports(all_reports(), {{"connecting", 1, std::nullopt, std::nullopt},
                                   {"backingOff", 1, "client: Gateway", std::nullopt},
                                   {"paused", 1, pause, "req-42"},
                                   {"paused", 1, pause, "req-42"}});
    const NodeStatus last = status.get();
    EXPECT_EQ(last.state, "paused");
    EXPECT_EQ(last.endpoint, gateway.url());
    ASSERT_TRUE(last.device_id.has_value());
    // The id shown to the user must be the one the gateway saw, as the approval is made over
    // there.
    EXPECT_EQ(*last.device_id, gateway.connect_attempts().at(0).device_id);
}

TEST_F(RunLoopTest, ServesUntilShutdownThenStops) {
    // Written before start(), since consent is read when the run begins.
    write_consent(R"({"accepted": true, "granted": {"files": true}})");
    test_gateway::TestGateway gateway;
    start(config_for(gateway));
    ASSERT_TRUE(wait_for_report([](const NodeStatus& s) { return s.state == "ready"; }));
    NodeStatus ready = status.get();
    EXPECT_EQ(ready.commands, (std::vector<std::string>{"fs.listDir", "terminal.upload"}));
    EXPECT_TRUE(ready.consent_accepted);
    EXPECT_EQ(ready.granted_capabilities, (std::vector<std::string>{"files"}));
    EXPECT_FALSE(ready.device_token_issued);

    stop.cancel();
    EXPECT_EQ(finish(), std::nullopt);
    // A requested stop passes through "backingOff" with the detail "shutdown" before "stopped".
    // The last two reports differ only in the detail, which the end of the run drops.
    expect_reports(all_reports(), {{"connecting", 1, std::nullopt, std::nullopt},
                                   {"connected", 1, "protocol Some(4)", std::nullopt},
                                   {"ready", 1, "protocol Some(4)", std::nullopt},
                                   {"backingOff", 1, "shutdown", std::nullopt},
                                   {"stopped", 1, "shutdown", std::nullopt},
                                   {"stopped", 1, std::nullopt, std::nullopt}});
    // What was advertised is what consent granted when the run started.
    auto attempt = gateway.connect_attempts().at(0);
    EXPECT_EQ(attempt.params["commands"], (Json{"fs.listDir", "terminal.upload"}));
    // Both capabilities are sent although only "files" was granted; the commands are what consent
    // narrows.
    EXPECT_EQ(attempt.params["caps"], (Json{"mcp", "system"}));
}

TEST_F(RunLoopTest, TransportFailuresBackOffAndDouble) {
    // A port that nothing listens on: take one from a gateway that is gone.
    std::string url;
    {
        test_gateway::TestGateway gone;
        url = gone.url();
    }
    // Back-offs long enough that the stop, made once the second one is reported, lands inside it on a loaded machine.
    options.lifecycle.policy = rc::ReconnectPolicy(2s, 60s);
    NodeConfig config;
    config.url = url;
    start(config);
    // Stopped while it waits, so that the wait is what the stop ends.
    ASSERT_TRUE(wait_for_report([](const NodeStatus& s) { return s.detail == "client: Transport (retry in 4s)"; }));
    stop.cancel();
    EXPECT_EQ(finish(), std::nullopt);
    // Each failed attempt gives two reports, first the reason alone and then the reason with the
    // delay. The delay doubles from 2s to 4s, so the test takes at least the two seconds of the
    // first wait. "stopped" keeps the text of the wait that was cut short.
    expect_reports(all_reports(), {{"connecting", 1, std::nullopt, std::nullopt},
                                   {"backingOff", 1, "client: Transport", std::nullopt},
                                   {"backingOff", 1, "client: Transport (retry in 2s)", std::nullopt},
                                   {"connecting", 2, std::nullopt, std::nullopt},
                                   {"backingOff", 2, "client: Transport", std::nullopt},
                                   {"backingOff", 2, "client: Transport (retry in 4s)", std::nullopt},
                                   {"stopped", 2, "client: Transport (retry in 4s)", std::nullopt},
                                   {"stopped", 2, std::nullopt, std::nullopt}});
}

TEST_F(RunLoopTest, IssuedDeviceTokenIsStoredAndReplacesTheBootstrapToken) {
    write_endpoint_with_bootstrap("boot");
    test_gateway::TestGateway gateway;
    gateway.issue_device_token("dev-tok-1");
    NodeConfig config = config_for(gateway);
    // The run uses the configuration it is given, so the token is set here as well as in the
    // endpoint file. The file copy is there to see it removed.
    config.bootstrap_token = "boot";
    start(config);
    ASSERT_TRUE(wait_for_report([](const NodeStatus& s) { return s.state == "ready"; }));
    stop.cancel();
    finish();

    auto reports = all_reports();
    // Guards the fixed indices below: connecting is 0, connected is 1 and ready is 2.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_FALSE(reports[1].device_token_issued);  // connected
    EXPECT_EQ(reports[2].state, "ready");
    // The flag is set by the time "ready" is reported, and it stays set through the stop.
    EXPECT_TRUE(reports[2].device_token_issued);
    EXPECT_TRUE(reports.back().device_token_issued);

    EXPECT_EQ(gateway.connect_attempts().at(0).params["auth"], (Json{{"bootstrapToken", "boot"}}));
    auto stored = load_device_credential();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->token, "dev-tok-1");
    // The issuing gateway is stored along with the token, which is what later limits the token to
    // that gateway.
    EXPECT_EQ(stored->gateway, gateway.url());
    EXPECT_EQ(testing::file_mode(state() / "node-device-token"), 0600u);
    // Once the device token is stored the bootstrap token has done its work and is removed from
    // the endpoint file.
    EXPECT_FALSE(load_endpoint().bootstrap_token.has_value());
    EXPECT_TRUE(logs.empty());
}

TEST_F(RunLoopTest, ATokenThatCannotBeStoredKeepsTheBootstrapToken) {
    write_endpoint_with_bootstrap("boot");
    // A folder where the token file belongs makes every write of it fail.
    std::filesystem::create_directories(state() / "node-device-token");
    test_gateway::TestGateway gateway;
    gateway.issue_device_token("dev-tok-1");
    NodeConfig config = config_for(gateway);
    config.bootstrap_token = "boot";
    start(config);
    ASSERT_TRUE(wait_for_report([](const NodeStatus& s) { return s.state == "ready"; }));
    stop.cancel();
    finish();

    // The flag tells that the gateway issued a token, not that it was saved, so it is true here as
    // well.
    EXPECT_TRUE(status.get().device_token_issued);
    // The bootstrap token must survive a failed save, or the next start would have no credential
    // left to connect with.
    EXPECT_EQ(load_endpoint().bootstrap_token, "boot");
    std::lock_guard lock(mutex);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("[native-node] Could not store the device token: ")) << logs[0];
    EXPECT_EQ(logs[0].find("dev-tok-1"), std::string::npos) << "the token itself is never logged";
}

TEST_F(RunLoopTest, StoredTokenGoesOnlyToItsOwnGateway) {
    test_gateway::TestGateway issuer;
    test_gateway::TestGateway other;
    // The token is stored before either run and bound to the first gateway, so both runs start
    // from the same stored credential.
    ASSERT_TRUE(persist_device_credential("dev-tok-1", issuer.url()).has_value());
    const auto code = identity_info()->pairing_code;

    NodeConfig to_other = config_for(other);
    to_other.bootstrap_token = "boot-2";
    to_other.display_name = "Desk";
    start(to_other);
    ASSERT_TRUE(wait_for_report([](const NodeStatus& s) { return s.state == "ready"; }));
    stop.cancel();
    finish();
    auto attempt = other.connect_attempts().at(0);
    // The stored token is withheld from the other gateway, so the bootstrap token is sent, and
    // with it the pairing code replaces "Desk" as the name.
    EXPECT_EQ(attempt.params["auth"], (Json{{"bootstrapToken", "boot-2"}}));
    EXPECT_EQ(attempt.params["client"]["displayName"], code);

    // The old token is already cancelled and would end the next run at once, so a fresh one is
    // needed before start().
    stop = base::CancellationToken();
    {
        std::lock_guard lock(mutex);
        // Without this the "ready" of the first run would satisfy the next wait before the second
        // run has connected.
        reports.clear();
    }
    NodeConfig to_issuer = config_for(issuer);
    to_issuer.bootstrap_token = "boot-1";
    to_issuer.display_name = "Desk";
    start(to_issuer);
    ASSERT_TRUE(wait_for_report([](const NodeStatus& s) { return s.state == "ready"; }));
    stop.cancel();
    finish();
    auto own = issuer.connect_attempts().at(0);
    // The device token is preferred although a bootstrap token is configured too, and the
    // configured name comes back with it.
    EXPECT_EQ(own.params["auth"], (Json{{"deviceToken", "dev-tok-1"}}));
    EXPECT_EQ(own.params["client"]["displayName"], "Desk");
    EXPECT_TRUE(own.device_verified);
}

TEST_F(RunLoopTest, NoIdentityMeansNoReportAtAll) {
    // A regular file in place of the parent folder makes it impossible to create the state folder,
    // so the run cannot store or load an identity.
    testing::write_file(tmp.path() / "blocker", "a file where the state folder's parent should be");
    env.set(std::string(kStateDirVar), (tmp.path() / "blocker" / "state").string());
    const NodeStatus before = status.get();
    NodeConfig config;
    config.url = "ws://127.0.0.1:9";
    start(config);
    auto message = finish();
    // The failure is returned as text, though neither the shared status nor the sink hears of it.
    // The wording is left open and only has to be non-empty.
    ASSERT_TRUE(message.has_value());
    EXPECT_FALSE(message->empty());
    EXPECT_TRUE(all_reports().empty());
    EXPECT_EQ(status.get(), before);
}

// A stop that lands while the connect attempt waits on the gateway cuts the attempt: the run ends stopped and the
// socket is let go of. Each stage is hit a few times, since what is cut differs from moment to moment.
TEST_F(RunLoopTest, AStopDuringTheConnectAttemptEndsTheRun) {
    // A point at which the connect attempt hangs: script makes the gateway stall there, and
    // reached waits until the nth connection has got that far.
    struct Stage {
        std::string name;
        std::function<void(test_gateway::TestGateway&)> script;
        std::function<bool(test_gateway::TestGateway&, std::size_t n)> reached;
    };
    const std::vector<Stage> stages = {
        {"no challenge",
         [](test_gateway::TestGateway& gateway) { gateway.set_challenge(test_gateway::Challenge{.send = false}); },
         [](test_gateway::TestGateway& gateway, std::size_t n) {
             return gateway.wait_until(
                 [n](const test_gateway::TestGateway& g) {
                     auto all = g.connections();
                     // The gateway lists its connections over its whole life, so the nth attempt
                     // is at n - 1. Waiting for the upgrade puts the stop after the WebSocket
                     // handshake, while the node is waiting for a challenge that is not sent.
                     return all.size() >= n && all[n - 1].upgraded;
                 },
                 5000ms);
         }},
        {"no answer to connect",
         [](test_gateway::TestGateway& gateway) {
             gateway.on_connect([](const test_gateway::ConnectAttempt&) -> std::optional<test_gateway::Reply> {
                 return test_gateway::Reply::silence();
             });
         },
         [](test_gateway::TestGateway& gateway, std::size_t n) {
             // Here the connect request has arrived but gets no reply, so the stop lands while the
             // node waits for the answer.
             return gateway.wait_for_connect_attempt(5000ms, n).has_value();
         }},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        test_gateway::TestGateway gateway;
        stage.script(gateway);
        for (std::size_t n = 1; n <= 3; ++n) {
            // One gateway serves all three rounds, but each round needs a new token because the
            // last one is cancelled. The reports may pile up, since progress is read from the
            // gateway and not from them.
            stop = base::CancellationToken();
            start(config_for(gateway));
            ASSERT_TRUE(stage.reached(gateway, n));
            stop.cancel();
            EXPECT_EQ(finish(), std::nullopt);
            EXPECT_EQ(status.get().state, "stopped");
            auto connections = gateway.connections();
            ASSERT_GE(connections.size(), n);
            // The closing is checked on the gateway's side, where it can arrive a little after the
            // run has ended, hence the wait.
            EXPECT_TRUE(gateway.wait_for_closed(connections[n - 1].id, 5000ms));
        }
    }
}

}  // namespace
}  // namespace node_core

// The built hopline program against the test gateway on loopback, with fresh home, state and configuration
// folders and the secrets kept in files: what it prints, what it sends, what it stores, and how it ends.
#include <signal.h>
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hopline/tests/hopline_child.hpp"
#include "test_gateway/test_gateway.hpp"

namespace hopline {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::EnvChanges;
using testing::HoplineChild;
using test_gateway::TestGateway;

// The limit for a single wait, not for a whole test: a test that waits several times, or runs
// several children in turn, can take a multiple of this before it fails.
constexpr testing::Duration kWait = 20s;

// Compared as exact text with the tail of the device line, so order, quotes and the space after
// each comma count. The two literals are joined by the compiler, and the first one ends in a comma
// and a space for that reason. The program prints this list whatever consent is stored; what it
// offers the gateway is checked apart from it.
const std::string kCommandList =
    R"(["fs.listDir", "mcp.tools.call.v1", "system.execApprovals.get", "system.execApprovals.set", "system.run", )"
    R"("system.run.prepare", "system.which", "terminal.upload"])";
const std::string kPairingText = "Waiting for device pairing approval on the gateway";

// The optional form of a text without characters to escape.
std::string some(std::string_view text) { return "Some(\"" + std::string(text) + "\")"; }

// Builds a complete status line for exact comparison. `detail` and `pairing` go in as they stand,
// so callers pass either None or a text wrapped by some(). For example, ("ready", 1,
// some("protocol Some(4)"), "None", false) gives: [probe] state=ready attempt=1
// detail=Some("protocol Some(4)") pairingRequestId=None tokenIssued=false
std::string status(std::string_view state, int attempt, std::string_view detail, std::string_view pairing,
                   bool token_issued) {
    return "[probe] state=" + std::string(state) + " attempt=" + std::to_string(attempt) +
           " detail=" + std::string(detail) + " pairingRequestId=" + std::string(pairing) +
           " tokenIssued=" + (token_issued ? "true" : "false");
}

// Zero stands for a file that cannot be examined, so a missing file fails a comparison with an
// expected mode such as 0600 without a check of its own.
unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
    // file's 0100600 becomes 0600.
    return st.st_mode & 07777;
}

// GoogleTest makes a new fixture object for each test, so tests share no folders. Children started
// one after another inside one test do share them, and the tests of the stored device token and of
// changed consent depend on that.
class HoplineE2E : public ::testing::Test {
protected:
    // These three folders must carry the same names that isolated_environment() puts into the
    // child's variables; otherwise a test would prepare or inspect files the program does not use.
    std::filesystem::path home() const { return tmp.path() / "home"; }
    std::filesystem::path state() const { return tmp.path() / "state"; }
    std::filesystem::path config() const { return tmp.path() / "config"; }

    // The extra changes go after the isolated ones because tests set names that are already in
    // that list: ORMEL_GATEWAY_URL is removed there and given again here. The tests count on the
    // later entry winning.
    EnvChanges environment(const EnvChanges& extra = {}) const {
        EnvChanges env = testing::isolated_environment(tmp.path());
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Creates only the home folder. The state folder is left to the program or to the test, since
    // UsageAndUsageErrorsLoadNothing checks that it does not exist afterwards.
    std::unique_ptr<HoplineChild> start(const std::vector<std::string>& args, const EnvChanges& extra = {}) {
        std::filesystem::create_directories(home());
        auto child = std::make_unique<HoplineChild>(HOPLINE_BINARY, args, environment(extra));
        // ASSERT_EQ cannot be used in a function that returns a value, so a failed start is
        // recorded here and the child is returned all the same; the waits that follow in the test
        // then fail as well.
        EXPECT_EQ(child->spawn_error(), "");
        return child;
    }

    // `granted_json` is spliced in unquoted and must be a complete JSON object: {"exec": true}
    // yields {"accepted": true, "granted": {"exec": true}}. Each call writes the whole consent, so
    // grants from an earlier call do not add up. It may also be called while a child is running.
    void grant(const std::string& granted_json) {
        testing::write_file(state() / "consent.json", R"({"accepted": true, "granted": )" + granted_json + "}");
    }

    // The device id and pairing code of the device line, checked for its form.
    struct DeviceLine {
        std::string device_id;
        std::string pairing_code;
    };
    // Reads the first line of standard output without waiting for it, so call it once a ready line
    // has been seen or the program has ended. When the line is missing or malformed, the failure
    // is recorded and empty strings come back, and the calling test goes on.
    DeviceLine device_line_of(HoplineChild& child) {
        const auto out = child.out_lines();
        EXPECT_FALSE(out.empty());
        // EXPECT_FALSE does not leave the function, so this return is what keeps out[0] below from
        // reading an empty vector.
        if (out.empty()) return {};
        std::smatch match;
        // Groups 1 and 2 are the device id and the pairing code that the caller gets; group 3
        // takes the rest of the line and is compared separately, so that a changed command list
        // shows up as its own failure.
        static const std::regex form(R"(^\[probe\] device_id=([0-9a-f]{64}) storage=file )"
                                     R"(pairing_code=(ORMEL-[A-Z2-7]{4}-[A-Z2-7]{4}) commands=(.*)$)");
        EXPECT_TRUE(std::regex_match(out[0], match, form)) << out[0];
        if (match.empty()) return {};
        EXPECT_EQ(match[3].str(), kCommandList);
        return {match[1].str(), match[2].str()};
    }

    // Interrupts a connected program and checks that it winds down as a stop.
    void interrupt_connected(HoplineChild& child, int attempt, bool token_issued) {
        // `attempt` and `token_issued` have to match the last ready line, because the closing
        // reports repeat both. The expected end is the connection backing off with the detail
        // "shutdown", then stopped with that detail, then stopped with the detail cleared.
        child.interrupt();
        EXPECT_EQ(child.wait_exit(kWait), 0) << ::testing::PrintToString(child.err_lines());
        auto lines = child.probe_err_lines();
        // Keeps lines.end() - 3 from pointing before the first line. An ASSERT leaves only this
        // helper, not the test that called it, so the rest of the test still runs.
        ASSERT_GE(lines.size(), 3u);
        const std::vector<std::string> tail(lines.end() - 3, lines.end());
        EXPECT_EQ(tail, (std::vector<std::string>{
                            status("backingOff", attempt, some("shutdown"), "None", token_issued),
                            status("stopped", attempt, some("shutdown"), "None", token_issued),
                            status("stopped", attempt, "None", "None", token_issued)}));
        EXPECT_EQ(child.out_lines().back(), "[probe] node connection stopped");
    }

    // Results are looked up by `id`, so a test that talks to one gateway several times gives each
    // invocation an id of its own, as with run-1 and run-2.
    Json invoke(TestGateway& gateway, const std::string& node_id, const std::string& id, const std::string& command,
                const Json& params) {
        gateway.send_invoke_request({.id = id, .node_id = node_id, .command = command, .params_json = params.dump()});
        auto result = gateway.wait_for_result(id, kWait);
        EXPECT_TRUE(result.has_value()) << id;
        // Without a result the caller gets a null value. Looking up a key in a non-const null
        // value yields null again, so the caller's comparisons fail one by one instead of
        // throwing.
        return result.value_or(Json());
    }

    // Belongs to the fixture and so outlives the children and gateways, which are locals of the
    // test bodies: a child is gone before its folders are.
    testing::TempDir tmp;
};

// ---------------------------------------------------------------------------------------------------------------
// Before any run.

TEST_F(HoplineE2E, UsageAndUsageErrorsLoadNothing) {
    const std::string usage =
        "hopline --url <ws-url> [--bootstrap-token <bootstrap> | --token <master>] [--display-name <name>] "
        "[--tls-fingerprint <hex>]";
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        int code;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    // Arguments are judged from left to right: "bogus -h" is an error, while "-h bogus" prints the
    // usage and never gets to the second word. A --url without its value is an error even with
    // ORMEL_GATEWAY_URL set, so the variable does not fill in for it. The cases with the URL "x"
    // still get the --mcp-server error, so options are reported on before the address. The stray
    // byte 0xFF comes back as the replacement character.
    const std::vector<Case> cases = {
        {{}, {}, 2, {}, {"error: missing --url (or ORMEL_GATEWAY_URL)"}},
        {{"--url"}, {{"ORMEL_GATEWAY_URL", "ws://127.0.0.1:9"}}, 2, {}, {"error: missing --url (or ORMEL_GATEWAY_URL)"}},
        {{"--url=ws://127.0.0.1:9"}, {}, 2, {}, {"error: unexpected argument: --url=ws://127.0.0.1:9"}},
        {{"bogus", "-h"}, {}, 2, {}, {"error: unexpected argument: bogus"}},
        {{"-h", "bogus"}, {}, 0, {usage}, {}},
        {{"--url", "ws://127.0.0.1:9", "--help"}, {}, 0, {usage}, {}},
        {{"--url", "ws://127.0.0.1:9", "--mcp-server"}, {}, 2, {}, {"error: missing value for --mcp-server"}},
        {{"--url", "x", "--mcp-server", "fs"}, {}, 2, {}, {"error: --mcp-server expects <name>=<command> [args...]"}},
        {{"--url", "x", "--mcp-server", "fs=  "}, {}, 2, {}, {"error: --mcp-server command is empty"}},
        {{"--url", "ws://\xff"}, {}, 2, {}, {"error: argument is not valid UTF-8: \"ws://\uFFFD\""}},
    };
    for (const auto& c : cases) {
        auto child = start(c.args, c.env);
        EXPECT_EQ(child->wait_exit(kWait), c.code) << ::testing::PrintToString(c.args);
        EXPECT_EQ(child->out_lines(), c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(child->err_lines(), c.err) << ::testing::PrintToString(c.args);
    }
    // All the cases ran on the same folders, so this one check after the loop covers each of them.
    EXPECT_FALSE(std::filesystem::exists(state())) << "no identity is made before the options are good";
}

TEST_F(HoplineE2E, IdentityThatCannotBeMadeEndsWithOne) {
    // A path that leads through a regular file cannot be created by any user, root included,
    // whereas a folder without write permission would not stop root.
    testing::write_file(tmp.path() / "blocker", "a file where a folder should be");
    auto child = start({"--url", "ws://127.0.0.1:9"},
                       {{"ORMEL_NODE_STATE_DIR", (tmp.path() / "blocker" / "state").string()}});
    EXPECT_EQ(child->wait_exit(kWait), 1);
    EXPECT_TRUE(child->out_lines().empty());
    const auto err = child->err_lines();
    ASSERT_EQ(err.size(), 1u);
    EXPECT_TRUE(err[0].starts_with("identity error: ")) << err[0];
    EXPECT_GT(err[0].size(), std::string("identity error: ").size());
}

TEST_F(HoplineE2E, RefusedUrlPausesAsConfiguration) {
    // The blanks around "skills" and the repeated server name are deliberate: the line checked
    // below shows the folder untrimmed and both servers called "a", so neither value is tidied nor
    // are duplicates merged.
    auto child = start({"--url", "not a gateway url", "--skills-dir", " skills ", "--mcp-server", "a=cmd -x",
                        "--mcp-server", "a=other"});
    // A pause counts as an orderly end: the exit code is 0, and only the last output line and the
    // status reports tell it from a stop.
    EXPECT_EQ(child->wait_exit(kWait), 0);
    const auto out = child->out_lines();
    ASSERT_EQ(out.size(), 3u);
    device_line_of(*child);
    EXPECT_EQ(out[1], R"([probe] skills_dir=Some(" skills ") mcp_servers=["a", "a"])");
    EXPECT_EQ(out[2], "[probe] node connection paused: Invalid gateway configuration");
    EXPECT_EQ(child->probe_err_lines(),
              (std::vector<std::string>{
                  status("connecting", 1, "None", "None", false),
                  status("backingOff", 1, some("client: Configuration"), "None", false),
                  status("paused", 1, some("Invalid gateway configuration"), "None", false),
                  status("paused", 1, some("Invalid gateway configuration"), "None", false)}));
}

// ---------------------------------------------------------------------------------------------------------------
// Connecting.

TEST_F(HoplineE2E, ConnectsWithItsProofAndStopsOnInterrupt) {
    TestGateway gateway;
    gateway.policy([](test_gateway::ConnectPolicy& p) {
        p.require_device = true;
        p.require_sorted_keys = true;
    });
    // PATH is set to a fixed value so that the pathEnv sent in the hello can be compared exactly,
    // whatever the caller's own PATH is.
    auto child = start({"--url", gateway.url(), "--display-name", "Probe Desk"}, {{"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(child->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));

    const auto device = device_line_of(*child);
    EXPECT_EQ(child->out_lines().at(1), "[probe] skills_dir=None mcp_servers=[]");
    auto attempt = gateway.wait_for_connect_attempt(kWait);
    ASSERT_TRUE(attempt.has_value());
    EXPECT_TRUE(attempt->problems.empty()) << ::testing::PrintToString(attempt->problems);
    EXPECT_TRUE(attempt->device_verified);
    EXPECT_TRUE(attempt->keys_sorted);
    EXPECT_EQ(attempt->device_id, device.device_id);
    EXPECT_EQ(attempt->role, "node");
    EXPECT_EQ(attempt->client_id, "node-host");
    EXPECT_EQ(attempt->client_mode, "node");
    EXPECT_EQ(attempt->platform, "linux");
    EXPECT_EQ(attempt->device_family, "Linux");
    EXPECT_EQ(attempt->max_protocol, 4u);
    EXPECT_EQ(attempt->signed_token, "");
    const Json& params = attempt->params;
    // Until a device token is stored, the gateway knows the node by its pairing code.
    EXPECT_EQ(params.value("/client/displayName"_json_pointer, ""), device.pairing_code);
    EXPECT_EQ(params.value("/client/version"_json_pointer, ""), "0.1.0");
    EXPECT_EQ(params.value("pathEnv", ""), "/usr/bin:/bin");
    // Both a missing and an empty auth pass. The contains() check has to come first, because
    // operator[] on a const JSON object must not be given a key that is not there.
    EXPECT_FALSE(params.contains("auth") && !params["auth"].empty()) << params.dump();
    // No consent stored: capabilities only, no command.
    EXPECT_EQ(params.value("caps", Json()), (Json{"mcp", "system"}));
    EXPECT_EQ(params.value("commands", Json::array()), Json::array()) << params.dump();

    interrupt_connected(*child, 1, false);
    // interrupt_connected() looked only at the last three reports; this compares the full list, so
    // an extra or repeated report before them fails the test too.
    EXPECT_EQ(child->probe_err_lines(),
              (std::vector<std::string>{
                  status("connecting", 1, "None", "None", false),
                  status("connected", 1, some("protocol Some(4)"), "None", false),
                  status("ready", 1, some("protocol Some(4)"), "None", false),
                  status("backingOff", 1, some("shutdown"), "None", false),
                  status("stopped", 1, some("shutdown"), "None", false),
                  status("stopped", 1, "None", "None", false)}));
    EXPECT_EQ(child->out_lines().size(), 3u);
}

TEST_F(HoplineE2E, SettingsFromTheEnvironment) {
    TestGateway gateway;
    // The variables replace the options entirely: no argument is given, so the address and both
    // tokens can only come from here.
    auto child = start({}, {{"ORMEL_GATEWAY_URL", gateway.url()}, {"ORMEL_GATEWAY_BOOTSTRAP_TOKEN", "  "},
                            {"ORMEL_GATEWAY_TOKEN", " legacy "}});
    ASSERT_TRUE(child->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));
    interrupt_connected(*child, 1, false);
    auto attempt = gateway.connect_attempts().at(0);
    // A blank bootstrap token does not count; the legacy token goes out trimmed.
    EXPECT_EQ(attempt.params["auth"], (Json{{"token", "legacy"}}));
    EXPECT_EQ(attempt.signed_token, "legacy");
    EXPECT_TRUE(attempt.device_verified);
}

TEST_F(HoplineE2E, FallsBackToProtocol3) {
    TestGateway gateway;
    gateway.accept_only_protocol(3);
    auto child = start({"--url", gateway.url()});
    // Still attempt 1, although the gateway counts two hellos below: the second try with the older
    // protocol belongs to the same attempt and passes through no back-off.
    ASSERT_TRUE(child->wait_for_err_line(status("ready", 1, some("protocol Some(3)"), "None", false), kWait));
    auto attempts = gateway.connect_attempts();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].max_protocol, 4u);
    EXPECT_TRUE(attempts[0].rejection.has_value());
    EXPECT_EQ(attempts[1].max_protocol, 3u);
    // The second hello offers exactly protocol 3 as both minimum and maximum, where the first went
    // up to 4. It also leaves out the device family, as checked below.
    EXPECT_EQ(attempts[1].min_protocol, 3u);
    EXPECT_TRUE(attempts[1].device_verified);
    EXPECT_FALSE(attempts[1].rejection.has_value());
    EXPECT_EQ(attempts[1].platform, "linux");
    EXPECT_FALSE(attempts[1].device_family.has_value());
    interrupt_connected(*child, 1, false);
}

TEST_F(HoplineE2E, PinnedTlsGateway) {
    TestGateway gateway({.tls = true});
    {
        auto child = start({"--url", gateway.url(), "--tls-fingerprint", gateway.certificate_sha256_hex()});
        ASSERT_TRUE(child->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));
        interrupt_connected(*child, 1, false);
    }
    {
        // A certificate that does not match the pin is a configuration to fix, not a failure to retry.
        auto child = start({"--url", gateway.url(), "--tls-fingerprint", std::string(64, 'a')});
        // The pin given here has 64 hex digits, the length of a SHA-256, so its form is right and
        // only its value is wrong. The program ends by itself, so no interrupt is sent.
        EXPECT_EQ(child->wait_exit(kWait), 0);
        EXPECT_EQ(child->probe_err_lines(),
                  (std::vector<std::string>{
                      status("connecting", 1, "None", "None", false),
                      status("backingOff", 1, some("client: Configuration"), "None", false),
                      status("paused", 1, some("Invalid gateway configuration"), "None", false),
                      status("paused", 1, some("Invalid gateway configuration"), "None", false)}));
        EXPECT_EQ(child->out_lines().back(), "[probe] node connection paused: Invalid gateway configuration");
    }
}

TEST_F(HoplineE2E, PausesForPairingAndEnds) {
    TestGateway gateway;
    // Refuses every hello the same way. The request id shows up only in the paused reports below;
    // the back-off report before them still has None.
    gateway.on_connect([](const test_gateway::ConnectAttempt&) -> std::optional<test_gateway::Reply> {
        return test_gateway::Reply::error(test_gateway::ErrorShape::pairing_required("req-42"));
    });
    auto child = start({"--url", gateway.url()});
    EXPECT_EQ(child->wait_exit(kWait), 0);
    const std::string detail = "Some(\"" + kPairingText + "\")";
    EXPECT_EQ(child->probe_err_lines(),
              (std::vector<std::string>{status("connecting", 1, "None", "None", false),
                                        status("backingOff", 1, some("client: Gateway"), "None", false),
                                        status("paused", 1, detail, some("req-42"), false),
                                        status("paused", 1, detail, some("req-42"), false)}));
    const auto out = child->out_lines();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], "[probe] node connection paused: " + kPairingText);
}

TEST_F(HoplineE2E, DeviceTokenIsStoredAndUsedOnlyWithItsGateway) {
    TestGateway gateway;
    gateway.issue_device_token("dev-tok-1");
    // Puts a bootstrap token on disk before the first run, to show that once a device token is
    // stored the bootstrap token is removed from this file while other fields, such as the host,
    // stay.
    testing::write_file(state() / "endpoint.json",
                        R"({"host": "127.0.0.1", "port": 443, "tlsFingerprint": null, "contextPath": "/tarnwick", )"
                        R"("bootstrapToken": "boot-1"})");
    {
        auto first = start({"--url", gateway.url(), "--bootstrap-token", "boot-1", "--display-name", "Desk"});
        ASSERT_TRUE(first->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", true), kWait));
        // The connected report still says that no token was issued and the ready report says that
        // one was, so the flag changes between these two.
        EXPECT_EQ(first->probe_err_lines().at(1), status("connected", 1, some("protocol Some(4)"), "None", false));
        interrupt_connected(*first, 1, true);
        auto attempt = gateway.connect_attempts().at(0);
        EXPECT_EQ(attempt.params["auth"], (Json{{"bootstrapToken", "boot-1"}}));
        EXPECT_EQ(attempt.signed_token, "boot-1");
    }
    EXPECT_EQ(testing::read_file(state() / "node-device-token"), "dev-tok-1");
    EXPECT_EQ(file_mode(state() / "node-device-token"), 0600u);
    Json endpoint = Json::parse(testing::read_file(state() / "endpoint.json"));
    EXPECT_FALSE(endpoint.contains("bootstrapToken")) << endpoint.dump();
    EXPECT_EQ(endpoint["host"], "127.0.0.1");

    // The next run presents the device token and its configured name; the gateway issues nothing new.
    gateway.issue_device_token(std::nullopt);
    {
        auto second = start({"--url", gateway.url(), "--display-name", "Desk"});
        // No token is reported as issued although one is stored and used: the flag follows what
        // the gateway handed out in this run, not what is on disk.
        ASSERT_TRUE(second->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));
        interrupt_connected(*second, 1, false);
        // Index 1, because the gateway keeps the attempts of both runs and the first run's hello
        // is at index 0.
        auto attempt = gateway.connect_attempts().at(1);
        EXPECT_EQ(attempt.params["auth"], (Json{{"deviceToken", "dev-tok-1"}}));
        EXPECT_EQ(attempt.params["client"]["displayName"], "Desk");
        EXPECT_TRUE(attempt.device_verified);
    }

    // Another gateway never sees it: the node introduces itself with the bootstrap token and its pairing code.
    TestGateway other;
    {
        auto third = start({"--url", other.url(), "--bootstrap-token", "boot-2", "--display-name", "Desk"});
        ASSERT_TRUE(third->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));
        const auto device = device_line_of(*third);
        interrupt_connected(*third, 1, false);
        auto attempt = other.connect_attempts().at(0);
        // The comparison is with the whole auth object, so the stored dev-tok-1, still in the
        // state folder from the first run, would fail it if it were sent alongside the bootstrap
        // token.
        EXPECT_EQ(attempt.params["auth"], (Json{{"bootstrapToken", "boot-2"}}));
        EXPECT_EQ(attempt.params["client"]["displayName"], device.pairing_code);
    }
}

TEST_F(HoplineE2E, ReconnectsAfterTheGatewayDropsTheConnection) {
    TestGateway gateway;
    auto child = start({"--url", gateway.url()});
    ASSERT_TRUE(child->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));
    gateway.drop();
    ASSERT_TRUE(child->wait_for_err_line(status("ready", 2, some("protocol Some(4)"), "None", false), kWait));
    // A lost connection is reported twice under the old attempt number, first with the cause alone
    // and then with the delay added. The number goes up only with the next connecting report.
    EXPECT_EQ(child->probe_err_lines(),
              (std::vector<std::string>{
                  status("connecting", 1, "None", "None", false),
                  status("connected", 1, some("protocol Some(4)"), "None", false),
                  status("ready", 1, some("protocol Some(4)"), "None", false),
                  status("backingOff", 1, some("client: Transport"), "None", false),
                  status("backingOff", 1, some("client: Transport (retry in 1s)"), "None", false),
                  status("connecting", 2, "None", "None", false),
                  status("connected", 2, some("protocol Some(4)"), "None", false),
                  status("ready", 2, some("protocol Some(4)"), "None", false)}));
    EXPECT_EQ(gateway.connect_attempts().size(), 2u);
    interrupt_connected(*child, 2, false);
}

TEST_F(HoplineE2E, InterruptDuringBackOffStops) {
    std::string url;
    {
        // The gateway lives just long enough to give an address with a real port; after this block
        // nothing listens there, and each attempt fails as a transport error.
        TestGateway gone;
        url = gone.url();
    }
    auto child = start({"--url", url});
    // The back-off doubles from 1 s: the third one, of 4 s, leaves the interrupt room to land inside it on a loaded
    // machine, where the first one's single second does not.
    ASSERT_TRUE(child->wait_for_err_line(
        status("backingOff", 3, some("client: Transport (retry in 4s)"), "None", false), kWait));
    child->interrupt();
    EXPECT_EQ(child->wait_exit(kWait), 0);
    auto lines = child->probe_err_lines();
    ASSERT_GE(lines.size(), 2u);
    // The stopped report keeps the detail of the back-off it interrupted. It does not say
    // "shutdown", as it does when a live connection is interrupted.
    EXPECT_EQ(lines[lines.size() - 2], status("stopped", 3, some("client: Transport (retry in 4s)"), "None", false));
    EXPECT_EQ(lines.back(), status("stopped", 3, "None", "None", false));
    EXPECT_EQ(child->out_lines().back(), "[probe] node connection stopped");
}

TEST_F(HoplineE2E, SecondInterruptDuringShutdownChangesNothing) {
    grant(R"({"exec": true})");
    TestGateway gateway;
    auto child = start({"--url", gateway.url()});
    ASSERT_TRUE(child->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));
    auto attempt = gateway.wait_for_connect_attempt(kWait);
    ASSERT_TRUE(attempt.has_value());
    // A running command keeps the runtime busy through the whole shutdown grace.
    const auto pid_file = tmp.path() / "pid";
    // `exec` lets sleep take over the shell's process, so the id written by $$ is that of the
    // long-running command itself and can be probed after the program has ended.
    gateway.send_invoke_request(
        {.id = "slow", .node_id = attempt->device_id, .command = "system.run",
         .params_json = Json{{"command", {"/bin/sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"}}}
                            .dump()});
    // Polls for up to 400 x 25 ms, which is 10 seconds. The interrupt must not be sent before the
    // command runs, or the shutdown would have nothing to wait for.
    for (int i = 0; i < 400 && testing::read_file(pid_file).empty(); ++i) std::this_thread::sleep_for(25ms);
    const std::string pid_text = testing::read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    const pid_t command_pid = std::stoi(pid_text);

    child->interrupt();
    // Waiting for this report makes sure the first interrupt has taken effect, so the second one
    // arrives during the shutdown rather than together with the first.
    ASSERT_TRUE(child->wait_for_err_line(status("backingOff", 1, some("shutdown"), "None", false), kWait));
    child->interrupt();
    EXPECT_EQ(child->wait_exit(kWait), 0);
    const auto lines = child->probe_err_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], status("stopped", 1, some("shutdown"), "None", false));
    EXPECT_EQ(lines.back(), status("stopped", 1, "None", "None", false));
    EXPECT_EQ(child->out_lines().back(), "[probe] node connection stopped");
    // The command's process went with the program.
    bool gone = false;
    // Signal 0 sends nothing and only tests whether the process exists. A killed process still
    // exists until its parent or init has reaped it, so the check is repeated for up to 10
    // seconds.
    for (int i = 0; i < 400 && !gone; ++i) {
        gone = ::kill(command_pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(gone) << "process " << command_pid << " outlived the program";
}

// ---------------------------------------------------------------------------------------------------------------
// Commands.

TEST_F(HoplineE2E, RunsCommandsThatConsentGrants) {
    grant(R"({"exec": true, "files": true})");
    const auto listing = tmp.path() / "listing";
    std::filesystem::create_directories(listing / "b");
    std::filesystem::create_directories(listing / "a");
    std::filesystem::create_directories(listing / ".hidden");
    testing::write_file(listing / "file.txt", "not a folder");

    TestGateway gateway;
    auto child = start({"--url", gateway.url()});
    ASSERT_TRUE(child->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));
    auto attempt = gateway.wait_for_connect_attempt(kWait);
    ASSERT_TRUE(attempt.has_value());
    // Only four of the eight commands in the device line are offered: what goes to the gateway
    // depends on the consent in force when the program connects.
    EXPECT_EQ(attempt->params["commands"],
              (Json{"fs.listDir", "system.run", "system.run.prepare", "terminal.upload"}));
    const std::string node = attempt->device_id;

    // A command that exits with 3 is still a successful invocation: `ok` is true because it ran
    // and was reported, while `success` and `exitCode` in the payload carry the command's own
    // outcome.
    Json ran = invoke(gateway, node, "run-1", "system.run", {{"command", {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}}});
    EXPECT_EQ(ran["ok"], true) << ran.dump();
    EXPECT_EQ(ran["nodeId"], node);
    EXPECT_EQ(ran["payload"], (Json{{"exitCode", 3}, {"timedOut", false}, {"success", false}, {"stdout", "out\n"},
                                    {"stderr", "err\n"}, {"error", nullptr}}));

    Json listed = invoke(gateway, node, "list-1", "fs.listDir", {{"path", listing.string()}});
    EXPECT_EQ(listed["ok"], true) << listed.dump();
    const std::string base = listing.string();
    // Folders only, so file.txt is missing. Visible names come first in order, although "b" was
    // created before "a", and .hidden comes last, where plain byte order would put it first. The
    // `hidden` key appears only on entries that are hidden.
    EXPECT_EQ(listed["payload"]["entries"],
              (Json{{{"name", "a"}, {"path", base + "/a"}},
                    {{"name", "b"}, {"path", base + "/b"}},
                    {{"name", ".hidden"}, {"path", base + "/.hidden"}, {"hidden", true}}}));
    EXPECT_EQ(listed["payload"]["path"], base);
    EXPECT_EQ(listed["payload"]["home"], home().string());
    interrupt_connected(*child, 1, false);
}

TEST_F(HoplineE2E, RefusesCommandsWithoutConsent) {
    TestGateway gateway;
    {
        // Nothing accepted: nothing offered, and the runtime refuses what was not offered.
        auto child = start({"--url", gateway.url()});
        ASSERT_TRUE(child->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));
        const std::string node = gateway.connect_attempts().at(0).device_id;
        Json refused = invoke(gateway, node, "run-1", "system.run", {{"command", {"/bin/true"}}});
        EXPECT_EQ(refused["ok"], false) << refused.dump();
        EXPECT_EQ(refused["error"]["code"], "COMMAND_NOT_ADVERTISED");
        interrupt_connected(*child, 1, false);
    }
    {
        // Granted at the start, withdrawn while running: refused at admission.
        grant(R"({"exec": true})");
        auto child = start({"--url", gateway.url()});
        ASSERT_TRUE(child->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));
        // Index 1 is the second child's hello, since the same gateway served the first child too.
        const std::string node = gateway.connect_attempts().at(1).device_id;
        // Consent is withdrawn only after the ready line, when system.run has already been
        // offered. The different error code below shows that consent is looked at again for the
        // invocation and not just at connect time.
        grant(R"({"exec": false})");
        // The command would create this file, so its absence proves that nothing was run, which
        // the error reply alone would not.
        const auto marker = tmp.path() / "ran";
        Json refused = invoke(gateway, node, "run-2", "system.run",
                              {{"command", {"/bin/sh", "-c", "touch " + marker.string()}}});
        EXPECT_EQ(refused["ok"], false) << refused.dump();
        EXPECT_EQ(refused["error"]["code"], "CONSENT_REQUIRED");
        EXPECT_FALSE(std::filesystem::exists(marker));
        interrupt_connected(*child, 1, false);
    }
}

TEST_F(HoplineE2E, FifthConcurrentInvocationIsOverloaded) {
    grant(R"({"exec": true})");
    TestGateway gateway;
    auto child = start({"--url", gateway.url()});
    ASSERT_TRUE(child->wait_for_err_line(status("ready", 1, some("protocol Some(4)"), "None", false), kWait));
    const std::string node = gateway.connect_attempts().at(0).device_id;
    const auto gate = tmp.path() / "gate";
    // Each command holds its place until the gate file appears, looking every 50 ms. The test thus
    // decides when they end, and no fixed running time has to be guessed for a slow machine.
    const Json wait_for_gate = {
        {"command", {"/bin/sh", "-c", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done; echo done"}}};
    // All five go over one connection in order, so the first four take the places and inv-5 is the
    // one to be refused.
    for (int i = 1; i <= 5; ++i) {
        gateway.send_invoke_request({.id = "inv-" + std::to_string(i), .node_id = node, .command = "system.run",
                                     .params_json = wait_for_gate.dump()});
    }
    auto overloaded = gateway.wait_for_result("inv-5", kWait);
    ASSERT_TRUE(overloaded.has_value());
    EXPECT_EQ((*overloaded)["ok"], false);
    EXPECT_EQ((*overloaded)["error"]["code"], "OVERLOADED");
    // A wait of zero only looks at what has already arrived. The refusal of inv-5 is in by now, so
    // it did not have to wait for one of the running four to finish.
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(gateway.wait_for_result("inv-" + std::to_string(i), 0ms).has_value());

    // Opening the gate lets the four accepted commands finish; their output shows that the refusal
    // of the fifth did not disturb them.
    testing::write_file(gate, "");
    for (int i = 1; i <= 4; ++i) {
        auto result = gateway.wait_for_result("inv-" + std::to_string(i), kWait);
        ASSERT_TRUE(result.has_value()) << i;
        EXPECT_EQ((*result)["ok"], true);
        EXPECT_EQ((*result)["payload"]["stdout"], "done\n");
    }
    interrupt_connected(*child, 1, false);
}

}  // namespace
}  // namespace hopline

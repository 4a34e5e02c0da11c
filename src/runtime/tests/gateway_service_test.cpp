/*
 * Checks the path from raw CLI output to the Gateway state that is shown to the user. The first
 * half works on JSON literals: strict readers turn an answer into a record, snapshot_from_status
 * condenses a status record into a snapshot, and ready_from_dashboard joins a dashboard record
 * with a snapshot into connection settings. The second half runs status, act and dashboard against
 * the fake program, steered by environment variables, and compares its argument log with the
 * commands expected. That log is how the tests see order and repetition: an action is one command
 * followed by one or more status checks.
 */
#include "runtime/gateway_service.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace {

using gateway::GatewayAction;
using gateway::GatewayPhase;
using gateway::GatewaySnapshot;
using nlohmann::json;

// Ends the error given when the service state cannot be determined. The tests compare it as its
// own line after the two causes.
constexpr std::string_view kTail =
    "Run `tarnwick gateway status` in a terminal to inspect service access and Gateway credentials, then retry.";
// Added below the RPC error when that error speaks of missing authorization, because the bare text
// would not tell the user that another Gateway may hold the port.
constexpr std::string_view kUnauthorized =
    "The Gateway on the configured port rejected this profile's credentials. This may indicate another user's "
    "Gateway is using the port, or that this profile's stored token is stale. Run `tarnwick gateway status` in a "
    "terminal to inspect it, then retry.";

// ---- records ----

TEST(GatewayRecords, ReadStrictlyAndIgnoreUnlistedKeys) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to a plain function pointer, so one table can cover
        // three record types that have no common base.
        std::string (*read)(const json&);
        const char* input;
        const char* error;  // empty: reads
    };
    // The record itself is dropped and only the message kept, so an empty string means that
    // reading succeeded.
    auto daemon = [](const json& v) -> std::string {
        auto r = gateway::DaemonStatus::read(v);
        return r ? "" : r.error().message;
    };
    auto command = [](const json& v) -> std::string {
        auto r = gateway::CommandResponse::read(v);
        return r ? "" : r.error().message;
    };
    auto dash = [](const json& v) -> std::string {
        auto r = gateway::DashboardResponse::read(v);
        return r ? "" : r.error().message;
    };
    // Strict about the listed keys: a required one must be there, and a wrong type is refused
    // rather than converted, so 1 is no boolean and "true" is no boolean either. An optional key
    // set to null counts as missing. The service command may be any JSON value, as in the row with
    // [1,2], because its shape is looked at later, when the snapshot is built. The messages name
    // the value found and the type wanted, and the program tests further down show them reaching
    // the user behind a prefix.
    const Case cases[] = {
        {"status without service", daemon, R"({"rpc":{"ok":true}})", "missing field `service`"},
        {"status service not an object", daemon, R"({"service":"up"})",
         "invalid type: string \"up\", expected struct ServiceStatus"},
        {"status not an object", daemon, R"("up")", "invalid type: string \"up\", expected struct DaemonStatus"},
        {"rpc without ok", daemon, R"({"service":{},"rpc":{"error":"x"}})", "missing field `ok`"},
        {"rpc ok as text", daemon, R"({"service":{},"rpc":{"ok":"true"}})",
         "invalid type: string \"true\", expected a boolean"},
        {"loaded as number", daemon, R"({"service":{"loaded":1}})", "invalid type: integer `1`, expected a boolean"},
        {"runtime status as number", daemon, R"({"service":{"runtime":{"status":3}}})",
         "invalid type: integer `3`, expected a string"},
        {"loadState detail as object", daemon, R"({"service":{"loadState":{"detail":{}}}})",
         "invalid type: map, expected a string"},
        {"nulls are absent, command any value", daemon,
         R"({"service":{"loaded":null,"loadState":null,"command":[1,2],"runtime":null,"extra":1},"rpc":null})", ""},
        {"command without ok", command, R"({"message":"done"})", "missing field `ok`"},
        {"command message as number", command, R"({"ok":false,"message":5})",
         "invalid type: integer `5`, expected a string"},
        {"command minimal", command, R"({"ok":true,"other":[]})", ""},
        {"dashboard without ok", dash, R"({"url":"http://127.0.0.1/"})", "missing field `ok`"},
        {"dashboard url as number", dash, R"({"ok":true,"url":7})", "invalid type: integer `7`, expected a string"},
        {"dashboard tlsFingerprint as bool", dash, R"({"ok":true,"tlsFingerprint":true})",
         "invalid type: boolean `true`, expected a string"},
        {"dashboard nulls", dash, R"({"ok":true,"url":null,"wsUrl":null,"reason":null})", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.read(json::parse(c.input)), c.error) << c.name;
    }

    // Every text field gets a different letter, so two fields swapped in the reader would show.
    // The aggregate below lists them in declaration order, with ok first.
    auto full = gateway::DashboardResponse::read(json::parse(
        R"({"ok":true,"url":"u","browserUrl":"b","wsUrl":"w","gatewayPassword":"p","tlsFingerprint":"f","reason":"r"})"));
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, (gateway::DashboardResponse{true, "u", "b", "w", "p", "f", "r"}));
}

// ---- snapshot ----

struct StatusCase {
    const char* name;
    const char* answer;
    // The JSON form of the snapshot, or empty when the answer is an error.
    const char* snapshot;
    // When this is filled in, the row stops at the error, and the snapshot and program columns are
    // not looked at.
    std::string error;
    // Checked apart from the JSON form, because to_json leaves the program out. An empty optional
    // means that no program is known, while "" is a program text that was really reported.
    std::optional<std::string> program;
};

// The three flags are worked out separately, and the phase follows from them. Installed means
// loaded is true or a command is present, running means the status is exactly "running", and
// reachable means the RPC check succeeded.
TEST(GatewaySnapshot, CondensesTheStatusAnswer) {
    // The text used when the answer explains nothing: one fallback line for the service, one for
    // the RPC check, then the hint. A loadState detail takes the place of the first line and an
    // RPC error the place of the second, as the next row but one shows.
    const std::string default_error = std::string("The CLI could not determine the Gateway service state.\n") +
                                      "The Gateway RPC check did not report a healthy connection.\n" +
                                      std::string(kTail);
    // The phase is the first that fits: connected if reachable, notInstalled if not installed,
    // stopped if the status is exactly "stopped", otherwise reconnecting. So a stopped service
    // that answers is still connected, and "Stopped" with a capital is reconnecting. The detail is
    // the RPC error if there is one, otherwise the runtime status in a sentence, with "unknown"
    // for a missing one and null for a running service. A missing loaded flag is an error unless
    // the Gateway is reachable; a command does not make up for it.
    const StatusCase cases[] = {
        {"empty service, no rpc", R"({"service":{}})", "", default_error, std::nullopt},
        {"no loaded, unreachable: load detail and rpc error",
         R"({"service":{"loadState":{"detail":"systemctl is unavailable"}},"rpc":{"ok":false,"error":"refused"}})",
         "", std::string("systemctl is unavailable\nrefused\n") + std::string(kTail), std::nullopt},
        {"no loaded but command, unreachable: still an error",
         R"({"service":{"command":{"programArguments":["/bin/node"]}},"rpc":{"ok":false}})", "", default_error,
         std::nullopt},
        {"loaded false only",
         R"({"service":{"loaded":false}})",
         R"({"phase":"notInstalled","installed":false,"running":false,"reachable":false,"status":"Not installed","detail":"Gateway service is unknown."})",
         "", std::nullopt},
        {"stopped",
         R"({"service":{"loaded":true,"runtime":{"status":"stopped"}},"rpc":{"ok":false}})",
         R"({"phase":"stopped","installed":true,"running":false,"reachable":false,"status":"Stopped","detail":"Gateway service is stopped."})",
         "", std::nullopt},
        {"running but unreachable",
         R"({"service":{"loaded":true,"runtime":{"status":"running"}},"rpc":{"ok":false}})",
         R"({"phase":"reconnecting","installed":true,"running":true,"reachable":false,"status":"Unavailable","detail":null})",
         "", std::nullopt},
        {"installed through command only, other runtime status",
         R"({"service":{"loaded":false,"command":{},"runtime":{"status":"activating"}}})",
         R"({"phase":"reconnecting","installed":true,"running":false,"reachable":false,"status":"Unavailable","detail":"Gateway service is activating."})",
         "", std::nullopt},
        {"status words are exact",
         R"({"service":{"loaded":true,"runtime":{"status":"Stopped"}}})",
         R"({"phase":"reconnecting","installed":true,"running":false,"reachable":false,"status":"Unavailable","detail":"Gateway service is Stopped."})",
         "", std::nullopt},
        {"not installed, stopped runtime",
         R"({"service":{"loaded":false,"runtime":{"status":"stopped"}}})",
         R"({"phase":"notInstalled","installed":false,"running":false,"reachable":false,"status":"Not installed","detail":"Gateway service is stopped."})",
         "", std::nullopt},
        {"rpc error is the detail even when running",
         R"({"service":{"loaded":true,"runtime":{"status":"running"}},"rpc":{"ok":false,"error":"connect ECONNREFUSED"}})",
         R"({"phase":"reconnecting","installed":true,"running":true,"reachable":false,"status":"Unavailable","detail":"connect ECONNREFUSED"})",
         "", std::nullopt},
        {"reachable without loaded, no command",
         R"({"service":{},"rpc":{"ok":true}})",
         R"({"phase":"connected","installed":false,"running":false,"reachable":true,"status":"Connected","detail":"Gateway service is unknown."})",
         "", std::nullopt},
        {"reachable wins over a stopped service, program from command",
         R"({"service":{"loaded":false,"command":{"programArguments":["/opt/rt/bin/node","gateway"]},"runtime":{"status":"stopped"}},"rpc":{"ok":true}})",
         R"({"phase":"connected","installed":true,"running":false,"reachable":true,"status":"Connected","detail":"Gateway service is stopped."})",
         "", "/opt/rt/bin/node"},
        {"empty program text is kept",
         R"({"service":{"loaded":true,"command":{"programArguments":[""]},"runtime":{"status":"running"}},"rpc":{"ok":true}})",
         R"({"phase":"connected","installed":true,"running":true,"reachable":true,"status":"Connected","detail":null})",
         "", ""},
        {"first argument a number: no program",
         R"({"service":{"loaded":true,"command":{"programArguments":[5,"/bin/node"]},"runtime":{"status":"running"}},"rpc":{"ok":true}})",
         R"({"phase":"connected","installed":true,"running":true,"reachable":true,"status":"Connected","detail":null})",
         "", std::nullopt},
        {"no programArguments: no program",
         R"({"service":{"loaded":true,"command":"node gateway","runtime":{"status":"running"}},"rpc":{"ok":true}})",
         R"({"phase":"connected","installed":true,"running":true,"reachable":true,"status":"Connected","detail":null})",
         "", std::nullopt},
        {"null command is absent",
         R"({"service":{"loaded":false,"command":null}})",
         R"({"phase":"notInstalled","installed":false,"running":false,"reachable":false,"status":"Not installed","detail":"Gateway service is unknown."})",
         "", std::nullopt},
    };
    for (const StatusCase& c : cases) {
        auto answer = gateway::DaemonStatus::read(json::parse(c.answer));
        // Stops here if the literal cannot be read, since the next line dereferences the result
        // and that is undefined for an expected that holds an error.
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().message;
        auto snapshot = gateway::snapshot_from_status(*answer);
        if (!c.error.empty()) {
            ASSERT_FALSE(snapshot) << c.name;
            EXPECT_EQ(snapshot.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(snapshot) << c.name << ": " << snapshot.error();
        // Comparing the dumped text fixes the order of the keys too, and shows that an absent
        // detail is written as null.
        EXPECT_EQ(snapshot->to_json().dump(), c.snapshot) << c.name;
        EXPECT_EQ(snapshot->service_program, c.program) << c.name;
        EXPECT_FALSE(snapshot->setup_error) << c.name;
    }

    // The literal is known to be readable, so the result is dereferenced without a check. Its
    // mixed-case "UnAuthorized" shows that the match ignores case, while the detail keeps the
    // spelling it was given and puts the explanation on the next line.
    auto unauthorized = gateway::snapshot_from_status(*gateway::DaemonStatus::read(json::parse(
        R"({"service":{"loaded":true,"runtime":{"status":"running"}},"rpc":{"ok":false,"error":"gateway said UnAuthorized code 1008"}})")));
    ASSERT_TRUE(unauthorized);
    EXPECT_EQ(unauthorized->detail, "gateway said UnAuthorized code 1008\n" + std::string(kUnauthorized));
    // Rejected credentials do not get a phase of their own: the service runs but cannot be
    // reached, which is reconnecting.
    EXPECT_EQ(unauthorized->phase, GatewayPhase::Reconnecting);
}

TEST(GatewaySnapshot, JsonFormAndUnavailable) {
    // unavailable fills in the phase, the status and the detail and leaves the three flags false,
    // so callers that know better have to set them, as the dashboard tests do with reachable.
    auto missing = GatewaySnapshot::unavailable(GatewayPhase::MissingCli, "CLI required",
                                                "Install the Tarnwick CLI to continue.");
    EXPECT_EQ(missing.to_json().dump(),
              R"({"phase":"missingCli","installed":false,"running":false,"reachable":false,"status":"CLI required","detail":"Install the Tarnwick CLI to continue."})");
    EXPECT_FALSE(missing.service_program);

    // The program the service runs stays in memory; a setup error goes last.
    GatewaySnapshot carried = missing;
    // The two optional texts behave differently once empty: detail stays in the JSON as null,
    // while setupError is left out, as the first dump above shows. Setting the program as well
    // proves that it does not leak into the JSON.
    carried.phase = GatewayPhase::Unconfigured;
    carried.status = "Setup required";
    carried.detail.reset();
    carried.setup_error = "Installation failed.";
    carried.service_program = "/usr/bin/node";
    EXPECT_EQ(carried.to_json().dump(),
              R"({"phase":"unconfigured","installed":false,"running":false,"reachable":false,"status":"Setup required","detail":null,"setupError":"Installation failed."})");

    // The names are part of the JSON form, so renaming one changes what readers of that JSON see.
    // A new phase needs its own row, since nothing here notices a missing one.
    const std::pair<GatewayPhase, const char*> names[] = {
        {GatewayPhase::Connected, "connected"},       {GatewayPhase::Reconnecting, "reconnecting"},
        {GatewayPhase::Stopped, "stopped"},           {GatewayPhase::NotInstalled, "notInstalled"},
        {GatewayPhase::RemoteOpening, "remoteOpening"}, {GatewayPhase::RemoteError, "remoteError"},
        {GatewayPhase::Unconfigured, "unconfigured"}, {GatewayPhase::MissingCli, "missingCli"},
    };
    for (const auto& [phase, name] : names) EXPECT_EQ(gateway::phase_name(phase), name);
}

TEST(GatewayAction, ParsesPageArguments) {
    struct Case {
        const char* input;
        std::optional<GatewayAction> action;
        // Compared only when no action is expected; the rows that parse leave it empty.
        const char* error;
    };
    // An action comes either as a bare string or as an object with one key whose value is null, so
    // "stop" and {"stop":null} mean the same. The checks run from the outside in: the kind of
    // value, then the number of keys, then the name, then the payload. That is why
    // {"start":null,"stop":null} complains about the map although both names are valid, and
    // {"start":true} complains about the boolean. Names are case sensitive.
    const Case cases[] = {
        {R"("start")", GatewayAction::Start, ""},
        {R"("stop")", GatewayAction::Stop, ""},
        {R"("restart")", GatewayAction::Restart, ""},
        {R"({"restart":null})", GatewayAction::Restart, ""},
        {R"({"stop":null})", GatewayAction::Stop, ""},
        {R"("Start")", std::nullopt, "unknown variant `Start`, expected one of `start`, `stop`, `restart`"},
        {R"("install")", std::nullopt, "unknown variant `install`, expected one of `start`, `stop`, `restart`"},
        {R"({"kill":null})", std::nullopt, "unknown variant `kill`, expected one of `start`, `stop`, `restart`"},
        {R"({"start":true})", std::nullopt, "invalid type: boolean `true`, expected unit"},
        {R"({"start":null,"stop":null})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
        {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
        {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
    };
    for (const Case& c : cases) {
        auto action = gateway::parse_action(json::parse(c.input));
        if (c.action) {
            ASSERT_TRUE(action) << c.input << ": " << action.error().message;
            EXPECT_EQ(*action, *c.action) << c.input;
        } else {
            ASSERT_FALSE(action) << c.input;
            EXPECT_EQ(action.error().message, c.error) << c.input;
        }
    }
    // The way back has to give the same lower-case words, which also appear in the CLI commands
    // and in failures such as "Gateway start failed." further down.
    EXPECT_EQ(gateway::action_name(GatewayAction::Start), "start");
    EXPECT_EQ(gateway::action_name(GatewayAction::Stop), "stop");
    EXPECT_EQ(gateway::action_name(GatewayAction::Restart), "restart");
}

TEST(GatewayDashboard, AnswerBecomesReadyGateway) {
    // The sentence is checked once in full here; later rows compare with the function's result, so
    // a new wording needs one change in this test.
    const std::string unsupported = gateway::unsupported_dashboard_integration();
    EXPECT_EQ(unsupported,
              "The installed Tarnwick CLI does not support the desktop dashboard integration. Choose the Beta or "
              "Development release channel and install again, or wait for the next stable release.");

    struct Case {
        const char* name;
        const char* answer;
        std::string error;  // empty: ready
        // Stays empty both when the fragment has no token and when its token is empty, so callers
        // see a single form of "no token".
        std::optional<std::string> token;
    };
    // The checks run in a fixed order: ok, url present, wsUrl present, url valid, browserUrl
    // present. Only url is parsed, so "w" and "b" pass as they are, while port 99999 fails for
    // exceeding 65535. The token comes from the fragment, read as form data: split at "&", with
    // keys and values decoded. From "#a=1&token=a%20b&token=second" the first token pair gives "a
    // b", and "%74oken" counts as "token". The first pair decides even when empty, so
    // "#token=&token=later" gives none.
    const Case cases[] = {
        {"not ready without reason", R"({"ok":false,"url":"http://127.0.0.1/"})", "Dashboard is not ready.", {}},
        {"not ready with reason", R"({"ok":false,"reason":"Gateway is starting."})", "Gateway is starting.", {}},
        {"no url", R"({"ok":true,"wsUrl":"ws://127.0.0.1:1","browserUrl":"http://127.0.0.1:1/"})",
         "Dashboard response did not include a URL.", {}},
        {"no wsUrl", R"({"ok":true,"url":"http://127.0.0.1:1/","browserUrl":"http://127.0.0.1:1/"})",
         "Dashboard response did not include a WebSocket URL.", {}},
        {"relative url", R"({"ok":true,"url":"/dashboard#token=a","wsUrl":"ws://127.0.0.1:1","browserUrl":"b"})",
         "Dashboard returned an invalid URL.", {}},
        {"bad port", R"({"ok":true,"url":"http://127.0.0.1:99999/","wsUrl":"ws://127.0.0.1:1","browserUrl":"b"})",
         "Dashboard returned an invalid URL.", {}},
        {"url is checked before browserUrl", R"({"ok":true,"url":"nope","wsUrl":"ws://127.0.0.1:1"})",
         "Dashboard returned an invalid URL.", {}},
        {"no browserUrl", R"({"ok":true,"url":"http://127.0.0.1:1/#token=t","wsUrl":"ws://127.0.0.1:1"})",
         unsupported, {}},
        {"first token pair wins, percent and plus decoded",
         R"({"ok":true,"url":"http://127.0.0.1:1/#a=1&token=a%20b&token=second","wsUrl":"ws://127.0.0.1:1","browserUrl":"http://127.0.0.1:1/"})",
         "", "a b"},
        {"plus is a space", R"({"ok":true,"url":"http://127.0.0.1:1/#token=x+y","wsUrl":"w","browserUrl":"b"})", "",
         "x y"},
        {"empty token is none",
         R"({"ok":true,"url":"http://127.0.0.1:1/#token=&token=later","wsUrl":"w","browserUrl":"b"})", "", {}},
        {"key without = is an empty value", R"({"ok":true,"url":"http://127.0.0.1:1/#token","wsUrl":"w","browserUrl":"b"})",
         "", {}},
        {"key is exact", R"({"ok":true,"url":"http://127.0.0.1:1/#Token=a&tokens=b","wsUrl":"w","browserUrl":"b"})", "",
         {}},
        {"encoded key", R"({"ok":true,"url":"http://127.0.0.1:1/#%74oken=enc","wsUrl":"w","browserUrl":"b"})", "",
         "enc"},
        {"token in the query is not read",
         R"({"ok":true,"url":"http://127.0.0.1:1/?token=q","wsUrl":"w","browserUrl":"b"})", "", {}},
        {"empty fragment", R"({"ok":true,"url":"http://127.0.0.1:1/#","wsUrl":"w","browserUrl":"b"})", "", {}},
        {"raw space in fragment", R"({"ok":true,"url":"http://127.0.0.1:1/#token=a b","wsUrl":"w","browserUrl":"b"})",
         "", "a b"},
    };
    // The detail is an arbitrary text that no dashboard answer contains, so a snapshot rebuilt
    // from the answer instead of passed along would not compare equal.
    GatewaySnapshot snapshot =
        GatewaySnapshot::unavailable(GatewayPhase::Connected, "Connected", "kept as given");
    snapshot.reachable = true;
    for (const Case& c : cases) {
        auto answer = gateway::DashboardResponse::read(json::parse(c.answer));
        ASSERT_TRUE(answer) << c.name;
        auto ready = gateway::ready_from_dashboard(*answer, snapshot);
        if (!c.error.empty()) {
            ASSERT_FALSE(ready) << c.name;
            EXPECT_EQ(ready.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(ready) << c.name << ": " << ready.error();
        EXPECT_EQ(ready->config.token, c.token) << c.name;
        EXPECT_EQ(ready->snapshot, snapshot) << c.name;
        // A dashboard answer comes from the CLI on this machine, so the resulting settings must
        // not be marked as remote.
        EXPECT_FALSE(ready->config.remote) << c.name;
    }

    // The spaces around the password have to survive, since trimming would change the secret that
    // is sent. The browser address has no fragment here, so the token reaches the caller through
    // the settings alone.
    auto full = gateway::DashboardResponse::read(json::parse(
        R"({"ok":true,"url":"http://127.0.0.1:18789/ui#token=abc","browserUrl":"http://127.0.0.1:18789/ui/","wsUrl":"ws://127.0.0.1:18789","gatewayPassword":" pw ","tlsFingerprint":"AB:CD"})"));
    ASSERT_TRUE(full);
    auto ready = gateway::ready_from_dashboard(*full, snapshot);
    ASSERT_TRUE(ready) << ready.error();
    EXPECT_EQ(ready->browser_url, "http://127.0.0.1:18789/ui/");
    EXPECT_EQ(ready->config.url, "ws://127.0.0.1:18789");
    EXPECT_EQ(ready->config.token, "abc");
    EXPECT_EQ(ready->config.password, " pw ");
    EXPECT_EQ(ready->config.tls_fingerprint, "AB:CD");
    EXPECT_FALSE(ready->config.remote);

    // "u:x" has a scheme and therefore counts as an absolute URL, which is all that is asked of
    // it. The optional password and fingerprint must stay unset and not become empty strings.
    auto bare = gateway::ready_from_dashboard(
        *gateway::DashboardResponse::read(json::parse(R"({"ok":true,"url":"u:x","wsUrl":"w","browserUrl":"b"})")),
        snapshot);
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->config.password);
    EXPECT_FALSE(bare->config.tls_fingerprint);
}

// ---- against the fake program ----

// The fake program, its argument log and a private state folder; the variables go when the test ends.
class FakeTarnwick {
 public:
    // The member declarations stand at the end of the class but are constructed before this body
    // runs, so dir and env are ready to use. The loop clears settings inherited from outside that
    // would change the answers.
    FakeTarnwick() {
        env.set("FAKE_TARNWICK_LOG", (dir.path() / "log").string());
        for (const char* name : {"FAKE_TARNWICK_FAIL", "FAKE_TARNWICK_STATE_DIR", "FAKE_TARNWICK_STATUS_JSON"}) {
            env.unset(name);
        }
    }
    cli::TarnwickCli cli() const { return cli::TarnwickCli(ORMEL_FAKE_TARNWICK, dir.path() / "home", true); }
    // Each CLI call is a process of its own, so a stop can show in the next status only if the
    // state is kept outside the process. Call this before the first command; without it the fake
    // answers from its other variables or its defaults.
    void use_state(const std::string& initial) {
        env.set("FAKE_TARNWICK_STATE_DIR", (dir.path() / "state").string());
        env.set("FAKE_TARNWICK_INITIAL_STATE", initial);
    }
    // The arguments of every run so far, joined by spaces.
    std::vector<std::string> runs() const {
        std::vector<std::string> out;
        std::string text = test_support::read_file(dir.path() / "log");
        std::size_t start = 0;
        // Takes one line per round. If the last line has no newline, end becomes the size of the
        // text and start moves one past it, which ends the loop. With the text "A\nB", start goes
        // 0, 2, 4 and two runs are returned.
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string joined;
            const json run = json::parse(text.substr(start, end - start));
            for (const auto& arg : run["argv"]) {
                // Puts a space between arguments but not before the first. An argument that
                // contains a space would look like two, which does no harm with the plain words
                // expected here.
                if (!joined.empty()) joined += ' ';
                joined += arg.get<std::string>();
            }
            out.push_back(joined);
            start = end + 1;
        }
        return out;
    }

    // Declared before env, so it is destroyed after it: the variables that point into this folder
    // are gone before the folder is.
    test_support::TempDir dir{"gateway-service"};
    test_support::ScopedEnv env;
};

// The one-millisecond pause keeps the tests fast. The 19 counts the checks made after the first
// one, so a full wait reads the status 20 times.
constexpr gateway::ReachabilityWait kQuick{std::chrono::milliseconds(1), 19};

std::vector<std::string> repeated(const std::string& run, std::size_t n) { return std::vector<std::string>(n, run); }

// Reading the status takes a single run, and its failures come in three groups: the program did
// not start, it ended unsuccessfully, or its answer could not be read. The start of the message
// tells which.
TEST(GatewayServiceProgram, StatusReadsThroughTheProgram) {
    FakeTarnwick fake;
    fake.env.set("FAKE_TARNWICK_SERVICE_PROGRAM", "/opt/tarnwick/runtime/node");
    auto snapshot = gateway::status(fake.cli());
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->phase, GatewayPhase::Connected);
    EXPECT_TRUE(snapshot->installed && snapshot->running && snapshot->reachable);
    EXPECT_EQ(snapshot->service_program, "/opt/tarnwick/runtime/node");
    EXPECT_EQ(fake.runs(), std::vector<std::string>{"gateway status --json"});

    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        std::string error;
    };
    // An empty error here does not mean success, unlike in the tables above: it means that only
    // the prefix is compared, because the rest is the JSON parser's own wording. A failed run is
    // reported by its output if it has any, and otherwise by its exit status.
    const Case failures[] = {
        {"status without service", "FAKE_TARNWICK_STATUS_JSON", R"({"rpc":{"ok":true}})",
         "Tarnwick CLI returned invalid JSON: missing field `service`"},
        {"a key given twice", "FAKE_TARNWICK_STATUS_FAIL", "duplicate", ""},
        {"plain text", "FAKE_TARNWICK_STATUS_FAIL", "text", ""},
        {"unsuccessful exit with output", "FAKE_TARNWICK_STATUS_FAIL", "stderr",
         "fake tarnwick: failure line 1\nfake tarnwick: failure line 2\nfake tarnwick: failure line 3"},
        {"unsuccessful exit without output", "FAKE_TARNWICK_STATUS_FAIL", "exit1", "Tarnwick CLI exited with exit status: 1"},
    };
    for (const Case& c : failures) {
        // Laid over the fake's own settings for one round and undone at its end, so a row does not
        // inherit the variable of the row before it.
        test_support::ScopedEnv local;
        local.set(c.variable, c.value);
        auto failed = gateway::status(fake.cli());
        ASSERT_FALSE(failed) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(failed.error().starts_with("Tarnwick CLI returned invalid JSON: ")) << c.name << ": "
                                                                                           << failed.error();
        } else {
            EXPECT_EQ(failed.error(), c.error) << c.name;
        }
    }

    auto missing = gateway::status(cli::TarnwickCli(fake.dir.path() / "no-such-program", fake.dir.path(), false));
    ASSERT_FALSE(missing);
    // The text after the prefix comes from the operating system, so it is left open.
    EXPECT_TRUE(missing.error().starts_with("Failed to run Tarnwick CLI: ")) << missing.error();
}

// Covers the three outcomes of an action: the command is refused and no status is read, the first
// status settles it, or start and restart keep checking until the Gateway answers.
TEST(GatewayServiceProgram, ActionsRunTheCommandThenWatchTheStatus) {
    {
        // Stop forces, then reads the status once, whatever it shows.
        FakeTarnwick fake;
        fake.use_state("running");
        // Stop does not wait, even though the Gateway is unreachable afterwards, because that is
        // the result wanted. The connection error in the detail is therefore not treated as a
        // failure.
        auto stopped = gateway::act(fake.cli(), GatewayAction::Stop, kQuick);
        ASSERT_TRUE(stopped) << stopped.error();
        EXPECT_EQ(stopped->phase, GatewayPhase::Stopped);
        EXPECT_EQ(stopped->detail, "connect ECONNREFUSED 127.0.0.1:18789");
        EXPECT_EQ(fake.runs(), (std::vector<std::string>{"gateway stop --json --force", "gateway status --json"}));
    }
    {
        // Start of a stopped service that answers at the fourth status check.
        FakeTarnwick fake;
        fake.use_state("stopped");
        // The first three status checks report no connection and the fourth does, which makes one
        // check right after the command and three during the wait.
        fake.env.set("FAKE_TARNWICK_REACHABLE_AFTER", "3");
        auto started = gateway::act(fake.cli(), GatewayAction::Start, kQuick);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(started->phase, GatewayPhase::Connected);
        // The log must hold one start and then four checks; a second start command during the wait
        // would show up here.
        auto expected = repeated("gateway status --json", 4);
        expected.insert(expected.begin(), "gateway start --json");
        EXPECT_EQ(fake.runs(), expected);
    }
    {
        // Restart of a service already answering: one status check, no waiting.
        FakeTarnwick fake;
        fake.use_state("running");
        auto restarted = gateway::act(fake.cli(), GatewayAction::Restart, kQuick);
        ASSERT_TRUE(restarted) << restarted.error();
        EXPECT_EQ(fake.runs(), (std::vector<std::string>{"gateway restart --json", "gateway status --json"}));
    }

    struct Refused {
        const char* name;
        GatewayAction action;
        const char* variable;
        const char* value;
        std::string error;
    };
    // The CLI can refuse in two ways. A readable answer with ok false gives its message, then its
    // error, then a sentence with the action's name, so {"error":"E","message":"M"} yields "M". A
    // failed run or an unreadable answer gives the same texts as a status call would.
    const Refused refused[] = {
        {"ok false alone", GatewayAction::Start, "FAKE_TARNWICK_START_JSON", R"({"ok":false})", "Gateway start failed."},
        {"message before error", GatewayAction::Restart, "FAKE_TARNWICK_RESTART_JSON",
         R"({"ok":false,"error":"E","message":"M"})", "M"},
        {"error alone", GatewayAction::Stop, "FAKE_TARNWICK_STOP_JSON", R"({"ok":false,"error":"E"})", "E"},
        {"stop name", GatewayAction::Stop, "FAKE_TARNWICK_STOP_JSON", R"({"ok":false})", "Gateway stop failed."},
        {"answer without ok", GatewayAction::Start, "FAKE_TARNWICK_START_JSON", R"({"message":"M"})",
         "Tarnwick CLI returned invalid JSON: missing field `ok`"},
        {"command fails", GatewayAction::Start, "FAKE_TARNWICK_START_FAIL", "stderr",
         "fake tarnwick: failure line 1\nfake tarnwick: failure line 2\nfake tarnwick: failure line 3"},
    };
    for (const Refused& c : refused) {
        // A new fake for each row starts a new log, so a size of 1 means the action command and
        // nothing after it.
        FakeTarnwick fake;
        fake.env.set(c.variable, c.value);
        auto result = gateway::act(fake.cli(), c.action, kQuick);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_EQ(fake.runs().size(), 1u) << c.name << ": no status after a refused command";
    }

    {
        // A status failure right after the command is returned at once.
        FakeTarnwick fake;
        // The command succeeds, but a service without a loaded flag and without an RPC result
        // cannot be condensed. The wait is for a Gateway that is not reachable yet, not for a
        // status that cannot be determined, so the log stops at two runs.
        fake.env.set("FAKE_TARNWICK_START_JSON", R"({"ok":true})");
        fake.env.set("FAKE_TARNWICK_STATUS_JSON", R"({"service":{}})");
        auto result = gateway::act(fake.cli(), GatewayAction::Start, kQuick);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("The CLI could not determine the Gateway service state.\n"))
            << result.error();
        EXPECT_EQ(fake.runs().size(), 2u);
    }
}

// Running out of attempts is an error and not a snapshot, even though each single status check
// succeeded.
TEST(GatewayServiceProgram, StartThatNeverAnswersEndsWithTheLastDetail) {
    // A running service that is not reachable has no detail, so the wait has nothing of its own to
    // report and falls back to a fixed sentence.
    const char* const unreachable = R"({"service":{"loaded":true,"runtime":{"status":"running"}},"rpc":{"ok":false}})";
    {
        // The full wait: twenty status checks after the command.
        FakeTarnwick fake;
        // The status "failed" is neither running nor stopped, so the snapshot carries "Gateway
        // service is failed." as its detail, and that becomes the error when the wait ends.
        fake.env.set("FAKE_TARNWICK_STATUS_JSON",
                     R"({"service":{"loaded":true,"runtime":{"status":"failed"}},"rpc":{"ok":false}})");
        auto result = gateway::act(fake.cli(), GatewayAction::Restart, kQuick);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Gateway service is failed.");
        // One check right after the command plus the 19 allowed by kQuick.
        auto expected = repeated("gateway status --json", 20);
        expected.insert(expected.begin(), "gateway restart --json");
        EXPECT_EQ(fake.runs(), expected);
    }
    {
        // No detail in the last snapshot; the wait honours the attempts it is given.
        FakeTarnwick fake;
        fake.env.set("FAKE_TARNWICK_STATUS_JSON", unreachable);
        // Two attempts give three status runs in the log, by the same count as above: the first
        // check is not one of the attempts.
        auto result = gateway::act(fake.cli(), GatewayAction::Start, {std::chrono::milliseconds(1), 2});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Gateway did not become reachable.");
        EXPECT_EQ(fake.runs(), (std::vector<std::string>{"gateway start --json", "gateway status --json",
                                                         "gateway status --json", "gateway status --json"}));
    }
    {
        // A status failure while waiting ends the wait with that failure: a wrapper makes the fourth run's status
        // answer unreadable.
        FakeTarnwick fake;
        const auto wrapper = fake.dir.path() / "tarnwick";
        // The wrapper counts the log lines before it hands over to the fake program. On the fourth
        // run the log holds three lines, the restart and two checks, so that run gets the
        // unreadable answer. The fallback to 0 covers the first run, when there may be no log yet.
        // The exec passes the arguments on unchanged, so each call still logs one line.
        test_support::write_file(wrapper, std::string("#!/bin/bash\n") +
                                              "if [ \"$(wc -l < \"$FAKE_TARNWICK_LOG\" 2>/dev/null || echo 0)\" -ge 3 ]; "
                                              "then export FAKE_TARNWICK_STATUS_JSON='{\"service\":\"gone\"}'; fi\n"
                                              "exec " ORMEL_FAKE_TARNWICK " \"$@\"\n");
        // A newly written file is not normally executable, and without this the wrapper could not
        // be started at all.
        std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
        fake.env.set("FAKE_TARNWICK_STATUS_JSON", unreachable);
        auto result = gateway::act(cli::TarnwickCli(wrapper, fake.dir.path() / "home", true), GatewayAction::Restart,
                                   kQuick);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(),
                  "Tarnwick CLI returned invalid JSON: invalid type: string \"gone\", expected struct ServiceStatus");
        // Four runs out of a possible 21: once the status could not be read, the attempts that
        // remained were not used.
        EXPECT_EQ(fake.runs().size(), 4u);
    }
}

// The lookup takes the snapshot from its caller and does not read the status again, which the
// single logged run confirms.
TEST(GatewayServiceProgram, DashboardLookup) {
    GatewaySnapshot connected = GatewaySnapshot::unavailable(GatewayPhase::Connected, "Connected", "");
    // Cleared because unavailable had set it to an empty string, while a running and reachable
    // service has no detail at all.
    connected.detail.reset();
    connected.reachable = true;
    {
        FakeTarnwick fake;
        auto ready = gateway::dashboard(fake.cli(), connected);
        ASSERT_TRUE(ready) << ready.error();
        EXPECT_EQ(ready->browser_url, "http://127.0.0.1:18789/");
        EXPECT_EQ(ready->config.url, "ws://127.0.0.1:18789");
        EXPECT_EQ(ready->config.token, "fake-token");
        EXPECT_FALSE(ready->config.remote);
        EXPECT_EQ(ready->snapshot, connected);
        // The answer alone is wanted, so --no-open goes along to keep the CLI from opening a
        // browser itself.
        EXPECT_EQ(fake.runs(), std::vector<std::string>{"dashboard --json --no-open"});
    }

    const std::string unsupported = gateway::unsupported_dashboard_integration();
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        std::string error;
    };
    // An answer that cannot be read, whether plain text, nothing, a repeated key or a missing ok,
    // is taken as a CLI without this integration, and the user gets the advice to change it
    // instead of a parser message. A usage error naming the option is treated alike, but it has to
    // match closely: "unknown option --json" without quotes stays an ordinary failure, shown
    // trimmed. A readable answer with ok false means that the integration works but is not ready,
    // so it keeps its own sentence.
    const Case cases[] = {
        {"usage error naming the option", "FAKE_TARNWICK_DASHBOARD_FAIL", "usage", unsupported},
        {"plain text", "FAKE_TARNWICK_DASHBOARD_FAIL", "text", unsupported},
        {"nothing at all", "FAKE_TARNWICK_DASHBOARD_FAIL", "empty", unsupported},
        {"a key given twice", "FAKE_TARNWICK_DASHBOARD_FAIL", "duplicate", unsupported},
        {"answer without ok", "FAKE_TARNWICK_DASHBOARD_JSON", R"({"url":"http://127.0.0.1/"})", unsupported},
        {"other failure keeps its text", "FAKE_TARNWICK_DASHBOARD_FAIL", "stderr",
         "fake tarnwick: failure line 1\nfake tarnwick: failure line 2\nfake tarnwick: failure line 3"},
        {"unquoted option is not a usage error", "FAKE_TARNWICK_DASHBOARD_STDERR", "unknown option --json\n",
         "unknown option --json"},
        {"not ready", "FAKE_TARNWICK_DASHBOARD_JSON", R"({"ok":false})", "Dashboard is not ready."},
    };
    for (const Case& c : cases) {
        FakeTarnwick fake;
        fake.env.set(c.variable, c.value);
        // This row writes its own stderr text, so the unsuccessful exit has to be asked for
        // separately; the rows with a FAIL variable get both from one setting.
        if (std::string_view(c.variable) == "FAKE_TARNWICK_DASHBOARD_STDERR") {
            fake.env.set("FAKE_TARNWICK_DASHBOARD_EXIT", "2");
        }
        auto ready = gateway::dashboard(fake.cli(), connected);
        ASSERT_FALSE(ready) << c.name;
        EXPECT_EQ(ready.error(), c.error) << c.name;
    }

    // A program that cannot be started is reported as such and not as a missing integration, since
    // changing the release channel would be the wrong advice.
    auto missing = gateway::dashboard(cli::TarnwickCli("/nonexistent/tarnwick", "/nonexistent", false), connected);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to run Tarnwick CLI: ")) << missing.error();
}

}  // namespace

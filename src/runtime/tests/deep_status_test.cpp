/*
 * Checks how a deep Gateway status report is fetched and then judged. The capture tests run the
 * fake CLI through a TarnwickCli handle and get back an Observation around the parsed JSON, or a
 * sentence telling why there is none. The other tests start no process: they build Observations
 * from two hand-made reports, altered by JSON patches, and check the pin, the simple queries, the
 * admission decision and the health verdict. World carries the state for the capture tests:
 * settings reach the fake program through environment variables, and what it was run with comes
 * back through a log file.
 */
#include "runtime/deep_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using runtime_action::ExpectedPin;
using runtime_action::Observation;

// These sentences are compared in full, so a change of wording in the runtime code has to be
// repeated here. This one answers a report without a usable service object as well as a report
// without a usable pin.
const std::string update =
    "Update the installed Tarnwick CLI before selecting the bundled runtime; this CLI cannot verify the current "
    "runtime pin and service definition.";
const std::string paused = "The Gateway is paused. Start it before choosing Use bundled runtime.";
const std::string definition =
    "The Gateway service definition cannot be safely replaced. Inspect Gateway status before retrying.";
// Two sentences close the last stage of admission: this one refuses a replacement whose starting
// state is not fully known, and the next one refuses a fresh install that finds something already
// there.
const std::string unknown = "The Gateway runtime state is unknown. Check Gateway status before retrying.";
const std::string changed =
    "The Gateway runtime or service definition changed. Its current selection was preserved; inspect it before "
    "retrying.";

// The path comes from a macro set outside the source, so the tests do not search PATH for the
// program.
fs::path fake_tarnwick() { return ORMEL_FAKE_TARNWICK; }

// Cleared before each capture case, because a value inherited from the calling shell would change
// what the fake program answers.
const char* const fake_variables[] = {
    "FAKE_TARNWICK_STATUS_STDOUT", "FAKE_TARNWICK_STATUS_STDERR", "FAKE_TARNWICK_STATUS_EXIT",
    "FAKE_TARNWICK_STATUS_JSON",   "FAKE_TARNWICK_STATUS_FAIL",   "FAKE_TARNWICK_FAIL",
    "FAKE_TARNWICK_SIGNAL",        "FAKE_TARNWICK_STATE_DIR",
};

// Member order matters: family and log are computed from dir.path(), so dir has to be constructed
// before them. A World made inside a loop gives that round an empty log, which lets a test count
// the runs of one case exactly.
struct World {
    test_support::TempDir dir{"deep-status-test"};
    test_support::ScopedEnv env;
    fs::path family = dir.path() / "family";
    fs::path log = dir.path() / "runs.log";

    World() {
        env.set("FAKE_TARNWICK_LOG", log.string());
        for (const char* name : fake_variables) env.unset(name);
    }

    // Reads one JSON object per log line. If no program has run there is no log, the stream fails
    // to open, the first getline stops the loop and the result is empty; the tests for failures
    // before the start rely on that.
    std::vector<json> runs() const {
        std::vector<json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
};

// A probing report of a service running healthy on `bun`, replaceable, with pid 4242 listening on 18789.
json healthy_report(const std::string& bun) {
    // Two values are repeated on purpose: pid 4242 stands under both the runtime and the
    // listeners, and port 18789 under both gateway and port. Health depends on these pairs
    // agreeing, so a patch to one side is enough to break it. The tripled braces around the
    // listener make an array that holds one object, to which patches can append with
    // "/port/listeners/-".
    return json{
        {"service",
         {{"loaded", true},
          {"command", {{"programArguments", {bun, "gateway", "run"}}}},
          {"runtime", {{"status", "running"}, {"pid", 4242}}},
          {"targetRole", "target"},
          {"runtimeIntent",
           {{"status", "known"},
            {"revision", "rev-1"},
            {"definition", "def-1"},
            {"pin", {{"runtime", "bun"}, {"path", bun}}}}},
          {"revision", "svc-7"},
          {"definitionMutation", "writable"},
          {"launcherOverridden", false}}},
        {"config", {{"mismatch", false}, {"daemon", {{"path", "/home/u/.tarnwick/daemon.json"}}}}},
        {"gateway", {{"port", 18789}}},
        {"port", {{"status", "busy"}, {"port", 18789}, {"listeners", {{{"pid", 4242}}}}}},
        {"rpc", {{"ok", true}}},
    };
}

// A report of no installed service, with a known pin that has no definition.
json absent_report() {
    // The revision and the absolute daemon path stay in, since admission demands them of a fresh
    // install too. The command, the runtime and definitionMutation are left out, so patches have
    // to use "add" for them, as "replace" needs an existing target.
    return json{
        {"service",
         {{"loaded", false},
          {"runtimeIntent", {{"status", "known"}, {"revision", "rev-1"}}},
          {"revision", "svc-7"}}},
        {"config", {{"daemon", {{"path", "/home/u/.tarnwick/daemon.json"}}}}},
    };
}

// The report is taken by value and patch() returns a new document, so a base shared by a whole
// table stays unchanged. A "remove" or "replace" whose path does not exist throws, so a mistyped
// path fails the test instead of quietly checking the unpatched report.
json patched(json value, const json& patch) { return value.patch(patch); }

// Folds both outcomes into one string, so that a table needs a single expected column and a
// mismatch prints the sentence that came back.
std::string verdict(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

// Each case runs twice, with and without probing, because the answer must be read the same way in
// both modes and the command line alone may differ.
TEST(DeepStatus, CaptureRunsTheStatusCommandAndReadsItsAnswer) {
    const json report = healthy_report("/opt/bun");
    struct Case {
        const char* name;
        // An empty optional leaves the variable unset, which is not the same as setting it to "":
        // the "empty" case needs a program that really prints nothing.
        std::optional<std::string> out, err, exit, fail;
        std::string expected;  // "ok" or the failure sentence
    };
    // The rows follow the order of the checks. A failed run is reported first, even if stdout
    // holds valid JSON such as "{}". Its text is stderr with outer whitespace trimmed and inner
    // line breaks kept, so "\nfirst\nboom\n\n" becomes "first\nboom"; blank stderr falls back to
    // stdout, and blank output to the exit status. After a successful run the text must be one
    // JSON document without repeated keys, which a plain parse would accept. Last, service must be
    // an object, so "[1,2]" parses but gets the update sentence.
    const Case cases[] = {
        {"report", report.dump(), {}, {}, {}, "ok"},
        {"report with noise on stderr", report.dump() + "\n", "warning: slow\n", {}, {}, "ok"},
        {"service null", R"({"service":null,"gateway":{"port":1}})", {}, {}, {}, update},
        {"service a string", R"({"service":"running"})", {}, {}, {}, update},
        {"not an object", "[1,2]", {}, {}, {}, update},
        {"no service", "{}", {}, {}, {}, update},
        {"not json", "Gateway is running.\n", {}, {}, {}, "Gateway status returned invalid JSON."},
        {"two documents", "{} {}", {}, {}, {}, "Gateway status returned invalid JSON."},
        {"a key twice", R"({"service":{},"service":{}})", {}, {}, {}, "Gateway status returned invalid JSON."},
        {"empty", "", {}, {}, {}, "Gateway status returned invalid JSON."},
        {"failure tells on stderr", "{}", "\nfirst\nboom\n\n", "3", {},
         "Gateway runtime inspection failed: first\nboom"},
        {"failure tells on stdout only", "partial answer\n", "  \n", "4", {},
         "Gateway runtime inspection failed: partial answer"},
        {"failure says nothing", "", "", "5", {}, "Gateway runtime inspection failed: exit status: 5"},
        {"killed by a signal", {}, {}, {}, "signal", "Gateway runtime inspection failed: signal: 9 (SIGKILL)"},
    };
    for (const bool probe : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (probe ? " (probing)" : " (no probe)"));
            World w;
            if (c.out) w.env.set("FAKE_TARNWICK_STATUS_STDOUT", *c.out);
            if (c.err) w.env.set("FAKE_TARNWICK_STATUS_STDERR", *c.err);
            if (c.exit) w.env.set("FAKE_TARNWICK_STATUS_EXIT", *c.exit);
            // Death by signal takes two variables, one to choose the kind of failure and one to
            // name the signal. KILL is signal 9, hence the "9 (SIGKILL)" in the expected text.
            if (c.fail) {
                w.env.set("FAKE_TARNWICK_STATUS_FAIL", *c.fail);
                w.env.set("FAKE_TARNWICK_SIGNAL", "KILL");
            }
            const cli::TarnwickCli handle(fake_tarnwick(), w.family, true);
            auto observation = runtime_action::capture(handle, probe);
            if (c.expected == "ok") {
                ASSERT_TRUE(observation.has_value()) << observation.error();
                // Every row that expects "ok" prints this same report, so one comparison serves
                // them all. It also shows that the stderr warning did not get mixed into the JSON.
                EXPECT_EQ(observation->value(), report);
            } else {
                ASSERT_FALSE(observation.has_value());
                EXPECT_EQ(observation.error(), c.expected);
            }
            const auto runs = w.runs();
            // One run in the failing cases as well: capture neither retries nor falls back to
            // another command.
            ASSERT_EQ(runs.size(), 1u);
            // The order of the arguments is part of the check, with --no-probe last and present
            // only when probing is off.
            std::vector<std::string> argv{"gateway", "status", "--deep", "--json"};
            if (!probe) argv.push_back("--no-probe");
            EXPECT_EQ(runs[0]["argv"], json(argv));
            // With /dev/null as its input, a program that asks a question reads end of file at
            // once instead of waiting for an answer.
            EXPECT_EQ(runs[0]["stdin"], "/dev/null");
            const std::string path = runs[0]["env"]["PATH"];
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // family's own folders must come before the rest of PATH, or a program of the same
            // name elsewhere would be found first. The closing colon shows that the second folder
            // name ends there.
            EXPECT_EQ(path.rfind((w.family / "bin").string() + ":" + (w.family / "tools/node/bin").string() + ":", 0),
                      0u)
                << path;
        }
    }
}

// Both failures arise before the program runs, and each has its own wording, so a user can tell a
// missing program from an unusable folder name.
TEST(DeepStatus, CaptureFailsBeforeRunningWhenTheProgramOrItsSearchPathIsUnusable) {
    World w;
    auto missing = runtime_action::capture(cli::TarnwickCli(w.dir.path() / "no-such-program", w.family, true), false);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Gateway runtime inspection could not start: No such file or directory (os error 2)");

    // A colon separates entries in PATH, so a folder named "a:b" would be read as two folders.
    // Capture therefore refuses to build the variable instead of handing the program a wrong
    // search path.
    auto bad_path = runtime_action::capture(cli::TarnwickCli(fake_tarnwick(), w.dir.path() / "a:b", true), false);
    ASSERT_FALSE(bad_path.has_value());
    EXPECT_EQ(bad_path.error(), "Could not construct PATH: path segment contains separator `:`");
    // One log serves both attempts, so this single check covers the missing program and the
    // refused PATH.
    EXPECT_TRUE(w.runs().empty());
}

// The two tables differ in strictness. ExpectedPin::read looks at the revision and definition
// alone and ignores the status, while Observation::expected_pin first demands an object whose
// status is "known".
TEST(DeepStatus, ExpectedPinReadsWritesAndCompares) {
    struct Case {
        const char* name;
        json intent;
        std::optional<ExpectedPin> expected;
    };
    // The revision must be a string, while the definition may be a string, null or missing, the
    // last two giving the same pin. The array form is positional and must have exactly two
    // elements, so its null has to be written out: ["r"] is refused although {"revision":"r"} is
    // accepted. Braced key-value pairs build an object here, and json::array keeps a plain list an
    // array.
    const Case cases[] = {
        {"revision and definition", {{"revision", "r"}, {"definition", "d"}, {"status", "x"}}, ExpectedPin{"r", "d"}},
        {"no definition", {{"revision", "r"}}, ExpectedPin{"r", std::nullopt}},
        {"null definition", {{"revision", "r"}, {"definition", nullptr}}, ExpectedPin{"r", std::nullopt}},
        {"array form", json::array({"r", "d"}), ExpectedPin{"r", "d"}},
        {"array form, null definition", json::array({"r", nullptr}), ExpectedPin{"r", std::nullopt}},
        {"no revision", {{"definition", "d"}}, std::nullopt},
        {"null revision", {{"revision", nullptr}}, std::nullopt},
        {"numeric revision", {{"revision", 7}}, std::nullopt},
        {"numeric definition", {{"revision", "r"}, {"definition", 1}}, std::nullopt},
        {"short array", json::array({"r"}), std::nullopt},
        {"long array", json::array({"r", "d", "x"}), std::nullopt},
        {"a string", "r", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pin = ExpectedPin::read(c.intent);
        if (c.expected) {
            ASSERT_TRUE(pin.has_value()) << pin.error();
            EXPECT_EQ(*pin, *c.expected);
        } else {
            EXPECT_FALSE(pin.has_value());
        }
    }

    // The JSON text is compared literally, so the revision comes first, a quote is escaped, a
    // slash is not, and a pin without a definition writes null instead of dropping the key.
    EXPECT_EQ((ExpectedPin{"r\"1", "d/2"}.to_json()), R"({"revision":"r\"1","definition":"d/2"})");
    EXPECT_EQ((ExpectedPin{"r", std::nullopt}.to_json()), R"({"revision":"r","definition":null})");
    // No definition and an empty definition are different pins. If they compared equal, a
    // definition that had appeared as an empty string would go unnoticed.
    EXPECT_NE((ExpectedPin{"r", std::nullopt}), (ExpectedPin{"r", ""}));
    EXPECT_NE((ExpectedPin{"r", "d"}), (ExpectedPin{"r", "e"}));
    EXPECT_NE((ExpectedPin{"r", "d"}), (ExpectedPin{"s", "d"}));
    EXPECT_EQ((ExpectedPin{"r", "d"}), (ExpectedPin{"r", "d"}));

    // The observation's pin needs the status "known" on an object.
    const json base = healthy_report("/opt/bun");
    struct PinCase {
        const char* name;
        json patch;
        std::optional<ExpectedPin> expected;
    };
    // The array ["r","d"], which read accepts above, is refused here because it has no status to
    // check. Whatever the cause, the error is the update sentence and not the parser's own
    // message, so the last row hides the missing revision behind it.
    const PinCase pin_cases[] = {
        {"known", json::array(), ExpectedPin{"rev-1", "def-1"}},
        {"status unknown", R"([{"op":"replace","path":"/service/runtimeIntent/status","value":"unknown"}])"_json,
         std::nullopt},
        {"status missing", R"([{"op":"remove","path":"/service/runtimeIntent/status"}])"_json, std::nullopt},
        {"no intent", R"([{"op":"remove","path":"/service/runtimeIntent"}])"_json, std::nullopt},
        {"intent an array", R"([{"op":"replace","path":"/service/runtimeIntent","value":["r","d"]}])"_json,
         std::nullopt},
        {"revision missing", R"([{"op":"remove","path":"/service/runtimeIntent/revision"}])"_json, std::nullopt},
    };
    for (const auto& c : pin_cases) {
        SCOPED_TRACE(c.name);
        auto pin = Observation(patched(base, c.patch)).expected_pin();
        if (c.expected) {
            ASSERT_TRUE(pin.has_value()) << pin.error();
            EXPECT_EQ(*pin, *c.expected);
        } else {
            ASSERT_FALSE(pin.has_value());
            EXPECT_EQ(pin.error(), update);
        }
    }
}

// A value of the wrong kind counts as missing: the queries neither convert it nor throw.
TEST(DeepStatus, QueriesReadOnlyMembersOfTheRightKind) {
    struct Case {
        const char* name;
        json report;
        bool paused, absent;
        std::string current;
        std::optional<std::uint64_t> port;
    };
    // Absent needs loaded to be the boolean false and the command missing or null; even an empty
    // command object rules it out. Paused holds for a loaded service that is stopped, and for one
    // not loaded whose programArguments is an array, even an empty one. The current runtime is the
    // pin's runtime name, or "runtime" without one, followed by the first argument, so
    // ["/usr/bin/node"] without a pin gives "runtime: /usr/bin/node". The port must be a whole
    // number of zero or more: 18789.5, -1 and "18789" give nothing, but 0 is returned as 0.
    const Case cases[] = {
        {"healthy", healthy_report("/opt/bun"), false, false, "bun: /opt/bun", 18789},
        {"absent", absent_report(), false, true, "No installed Gateway service", std::nullopt},
        {"absent, command null", patched(absent_report(), R"([{"op":"add","path":"/service/command","value":null}])"_json),
         false, true, "No installed Gateway service", std::nullopt},
        {"not loaded, command without arguments",
         patched(absent_report(), R"([{"op":"add","path":"/service/command","value":{}}])"_json), false, false,
         "No installed Gateway service", std::nullopt},
        {"loaded missing", R"({"service":{}})"_json, false, false, "No installed Gateway service", std::nullopt},
        {"loaded as a string", R"({"service":{"loaded":"false"}})"_json, false, false, "No installed Gateway service",
         std::nullopt},
        {"loaded but stopped",
         R"({"service":{"loaded":true,"command":{"programArguments":["/usr/bin/node"]},"runtime":{"status":"stopped"}}})"_json,
         true, false, "runtime: /usr/bin/node", std::nullopt},
        {"not loaded with a command",
         R"({"service":{"loaded":false,"command":{"programArguments":[]},"runtimeIntent":{"pin":{"runtime":"node"}}}})"_json,
         true, false, "No installed Gateway service", std::nullopt},
        {"arguments not an array",
         R"({"service":{"loaded":false,"command":{"programArguments":{"0":"/x"}}}})"_json, false, false,
         "No installed Gateway service", std::nullopt},
        {"first argument not a string",
         R"({"service":{"command":{"programArguments":[7,"/x"]},"runtimeIntent":{"pin":{"runtime":"bun"}}}})"_json,
         false, false, "No installed Gateway service", std::nullopt},
        {"pin runtime named",
         R"({"service":{"command":{"programArguments":["/usr/bin/node"]},"runtimeIntent":{"pin":{"runtime":"node"}}}})"_json,
         false, false, "node: /usr/bin/node", std::nullopt},
        {"pin runtime not a string",
         R"({"service":{"command":{"programArguments":["/b"]},"runtimeIntent":{"pin":{"runtime":1}}}})"_json, false,
         false, "runtime: /b", std::nullopt},
        {"fractional port", R"({"service":{},"gateway":{"port":18789.5}})"_json, false, false,
         "No installed Gateway service", std::nullopt},
        {"negative port", R"({"service":{},"gateway":{"port":-1}})"_json, false, false,
         "No installed Gateway service", std::nullopt},
        {"port as text", R"({"service":{},"gateway":{"port":"18789"}})"_json, false, false,
         "No installed Gateway service", std::nullopt},
        {"port zero", R"({"service":{},"gateway":{"port":0}})"_json, false, false, "No installed Gateway service", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Observation o(c.report);
        EXPECT_EQ(o.paused(), c.paused);
        EXPECT_EQ(o.absent(), c.absent);
        EXPECT_EQ(o.current_runtime(), c.current);
        EXPECT_EQ(o.number(), c.port);
    }

    const Observation o(healthy_report("/opt/bun"));
    EXPECT_EQ(o.text("/service/revision"), "svc-7");
    EXPECT_EQ(o.text("/service/loaded"), std::nullopt);
    EXPECT_EQ(o.text("/service/nothing"), std::nullopt);
    // A JSON pointer must start with a slash, and an array index must be a number. The JSON
    // library throws on both mistakes, so text has to turn them into an empty result as it does
    // for a path that leads nowhere.
    EXPECT_EQ(o.text("no leading slash"), std::nullopt);
    EXPECT_EQ(o.text("/service/command/programArguments/x"), std::nullopt);
    EXPECT_EQ(o.text("/service/command/programArguments/0"), "/opt/bun");
}

// Admission has four stages, and the first that fails supplies the sentence: the pin, then paused,
// then whether the definition may be replaced, then whether the state suits the request. Rows with
// several faults pin this order down.
TEST(DeepStatus, AdmissionRefusesInOrderWithTheFirstSentence) {
    const json replace = healthy_report("/opt/bun");
    const json fresh = absent_report();
    struct Case {
        const char* name;
        // A reference to one of the two reports above, which outlive the table. Each row picks its
        // base apart from the fresh flag, so a fresh install can also be tried against an existing
        // service.
        const json& base;
        const char* patch;
        bool fresh;
        std::string expected;
    };
    // The modes treat definitionMutation differently: a replacement needs exactly "writable",
    // while an install accepts a missing or unfamiliar word and refuses "sealed". For
    // launcherOverridden only the boolean true refuses, so the string "true" passes. In the last
    // stage a replacement wants a command list, a pin with a definition, a known loaded flag and
    // runtime status, and the role "target". An install wants none of the service there. The row
    // "a service exists" removes the pin's definition first, so the refusal must come from the
    // service itself.
    const Case cases[] = {
        {"replace a running service", replace, "[]", false, "ok"},
        {"install where none is", fresh, "[]", true, "ok"},
        {"install: another mutation word passes", fresh,
         R"([{"op":"add","path":"/service/definitionMutation","value":"whatever"}])", true, "ok"},
        {"install: writable passes", fresh,
         R"([{"op":"add","path":"/service/definitionMutation","value":"writable"}])", true, "ok"},
        {"replace: no pin", replace, R"([{"op":"remove","path":"/service/runtimeIntent"}])", false, update},
        {"install: pin not known", fresh, R"([{"op":"replace","path":"/service/runtimeIntent/status","value":"x"}])",
         true, update},
        {"paused wins over everything but the pin", replace,
         R"([{"op":"replace","path":"/service/runtime/status","value":"stopped"},
             {"op":"replace","path":"/service/definitionMutation","value":"sealed"},
             {"op":"replace","path":"/config/mismatch","value":true},
             {"op":"remove","path":"/service/revision"}])",
         false, paused},
        {"paused: not loaded, command list present", replace,
         R"([{"op":"replace","path":"/service/loaded","value":false}])", false, paused},
        {"paused refused for a fresh install too", replace,
         R"([{"op":"replace","path":"/service/loaded","value":false}])", true, paused},
        {"paused but no pin", replace,
         R"([{"op":"replace","path":"/service/loaded","value":false},
             {"op":"remove","path":"/service/runtimeIntent/status"}])",
         false, update},
        {"replace: mutation missing", replace, R"([{"op":"remove","path":"/service/definitionMutation"}])", false,
         definition},
        {"replace: mutation sealed", replace,
         R"([{"op":"replace","path":"/service/definitionMutation","value":"sealed"}])", false, definition},
        {"replace: mutation not a string", replace,
         R"([{"op":"replace","path":"/service/definitionMutation","value":true}])", false, definition},
        {"install: mutation sealed", fresh,
         R"([{"op":"add","path":"/service/definitionMutation","value":"sealed"}])", true, definition},
        {"launcher overridden", replace, R"([{"op":"replace","path":"/service/launcherOverridden","value":true}])",
         false, definition},
        {"launcher overridden as a string passes", replace,
         R"([{"op":"replace","path":"/service/launcherOverridden","value":"true"}])", false, "ok"},
        {"configuration mismatch", fresh, R"([{"op":"add","path":"/config/mismatch","value":true}])", true,
         definition},
        {"revision missing", replace, R"([{"op":"remove","path":"/service/revision"}])", false, definition},
        {"revision a number", fresh, R"([{"op":"replace","path":"/service/revision","value":7}])", true, definition},
        {"daemon path relative", replace, R"([{"op":"replace","path":"/config/daemon/path","value":"daemon.json"}])",
         false, definition},
        {"daemon path missing", fresh, R"([{"op":"remove","path":"/config/daemon"}])", true, definition},
        {"replace: no command list", replace, R"([{"op":"remove","path":"/service/command"}])", false, unknown},
        {"replace: pin without definition", replace,
         R"([{"op":"remove","path":"/service/runtimeIntent/definition"}])", false, unknown},
        {"replace: loaded missing", replace, R"([{"op":"remove","path":"/service/loaded"}])", false, unknown},
        {"replace: runtime status missing", replace, R"([{"op":"remove","path":"/service/runtime/status"}])", false,
         unknown},
        {"replace: another role", replace, R"([{"op":"replace","path":"/service/targetRole","value":"legacy"}])",
         false, unknown},
        {"install: a service exists", replace,
         R"([{"op":"remove","path":"/service/runtimeIntent/definition"}])", true, changed},
        {"install: pin with a definition", fresh,
         R"([{"op":"add","path":"/service/runtimeIntent/definition","value":"d"}])", true, changed},
        {"install: loaded missing", fresh, R"([{"op":"remove","path":"/service/loaded"}])", true, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(Observation(patched(c.base, json::parse(c.patch))).admit(c.fresh)), c.expected);
    }
}

// Starts from one healthy report and spoils a single mark per row, apart from a few rows that keep
// it healthy by another spelling or another process. A mark that healthy_for stopped checking
// would turn its row true.
TEST(DeepStatus, HealthNeedsEveryMarkOfTheServiceOnThatBun) {
    test_support::TempDir dir("deep-status-health");
    // An empty file is enough, since the program path is resolved on disk but the program is not
    // run.
    test_support::write_file(dir.path() / "runtime" / "bin" / "bun", "");
    // Canonical from the start, so that only the link made here tells the spellings apart.
    const fs::path root = fs::canonical(dir.path());
    const fs::path bun = root / "runtime" / "bin" / "bun";
    // Now current/bin/bun and runtime/bin/bun lead to the same file under two spellings, which is
    // what separates the program rule from the pin rule below.
    fs::create_directory_symlink(root / "runtime", root / "current");
    const std::string via_link = (root / "current" / "bin" / "bun").string();
    const json base = healthy_report(bun.string());

    struct Case {
        const char* name;
        json patch;
        bool healthy;
    };
    const json program_path = "/service/command/programArguments/0";
    // The program path is compared as a file: doubled slashes or a link still match, but it must
    // exist. The pin path is compared by spelling, so the link fails there. Every listener must
    // belong to the service by pid or parent pid: 5000 with parent 4242 passes, but one stranger
    // with parent 1 spoils the list, and an empty list proves nothing. Ports must agree, be whole
    // numbers and not be zero, so 18789.0 fails although it equals 18789 in value, and two
    // matching zeros fail too.
    const Case cases[] = {
        {"healthy", json::array(), true},
        {"program spelt with doubled and trailing separators",
         {{{"op", "replace"}, {"path", program_path}, {"value", root.string() + "//runtime/bin/bun/"}}}, true},
        {"program through a link", {{{"op", "replace"}, {"path", program_path}, {"value", via_link}}}, true},
        {"program elsewhere", {{{"op", "replace"}, {"path", program_path}, {"value", "/usr/bin/bun"}}}, false},
        {"program missing on disk",
         {{{"op", "replace"}, {"path", program_path}, {"value", root.string() + "/gone/bun"}}}, false},
        {"pin path through a link is not the same",
         {{{"op", "replace"}, {"path", "/service/runtimeIntent/pin/path"}, {"value", via_link}}}, false},
        {"pin runtime node", R"([{"op":"replace","path":"/service/runtimeIntent/pin/runtime","value":"node"}])"_json,
         false},
        {"pin path missing", R"([{"op":"remove","path":"/service/runtimeIntent/pin/path"}])"_json, false},
        {"pid zero", R"([{"op":"replace","path":"/service/runtime/pid","value":0}])"_json, false},
        {"pid negative", R"([{"op":"replace","path":"/service/runtime/pid","value":-4242}])"_json, false},
        {"probed port zero", R"([{"op":"replace","path":"/port/port","value":0},
                                 {"op":"replace","path":"/gateway/port","value":0}])"_json,
         false},
        {"not loaded", R"([{"op":"replace","path":"/service/loaded","value":false}])"_json, false},
        {"another role", R"([{"op":"remove","path":"/service/targetRole"}])"_json, false},
        {"stopped", R"([{"op":"replace","path":"/service/runtime/status","value":"stopped"}])"_json, false},
        {"port free", R"([{"op":"replace","path":"/port/status","value":"free"}])"_json, false},
        {"other port configured", R"([{"op":"replace","path":"/gateway/port","value":18790}])"_json, false},
        {"configured port fractional", R"([{"op":"replace","path":"/gateway/port","value":18789.0}])"_json, false},
        {"no listeners", R"([{"op":"replace","path":"/port/listeners","value":[]}])"_json, false},
        {"listeners missing", R"([{"op":"remove","path":"/port/listeners"}])"_json, false},
        {"a child listening", R"([{"op":"replace","path":"/port/listeners","value":[{"pid":5000,"ppid":4242}]}])"_json,
         true},
        {"a stranger listening too",
         R"([{"op":"add","path":"/port/listeners/-","value":{"pid":5000,"ppid":1}}])"_json, false},
        {"a listener without ids", R"([{"op":"add","path":"/port/listeners/-","value":{}}])"_json, false},
        {"a listener not an object", R"([{"op":"add","path":"/port/listeners/-","value":4242}])"_json, false},
        {"pid as text", R"([{"op":"replace","path":"/port/listeners","value":[{"pid":"4242"}]}])"_json, false},
        {"rpc failing", R"([{"op":"replace","path":"/rpc/ok","value":false}])"_json, false},
        {"rpc missing", R"([{"op":"remove","path":"/rpc"}])"_json, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Observation(patched(base, c.patch)).healthy_for(bun), c.healthy);
    }
    // The same rule seen from the caller's side: the report is healthy, but the path asked about
    // goes through the link and no longer has the pin's spelling. Callers have to pass the path as
    // the pin spells it.
    EXPECT_FALSE(Observation(base).healthy_for(root / "current" / "bin" / "bun"));
}

}  // namespace

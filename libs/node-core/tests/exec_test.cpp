/*
 * Exercises the path from a JSON exec request to a JSON answer, first through its separate steps
 * and then with real child processes. Argument checking, display text, time limit, output cutting
 * and PATH lookup are called directly with tables of inputs. The prepare tests save a consent
 * state in a temporary folder and read back the plan and policy that follow from it. The run tests
 * go through run() and sh(), which treat a CommandError as a test failure, because a failed start,
 * a signal or a timeout is expected inside the answer. Environment changes are process-wide, so
 * these tests must not share a process in parallel.
 */
#include "node_core/exec.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "command_test_support.hpp"
#include "node_core/consent.hpp"
#include "test_support.hpp"

namespace node_core::exec {
namespace {

using node_core::testing::read_file;
using node_core::testing::ScopedEnv;
using node_core::testing::TempDir;
using node_core::testing::write_file;
namespace fs = std::filesystem;

// Drives the coroutine to its end and unwraps the answer. A CommandError is recorded as a failure
// but does not stop the calling test, which goes on with a null Json.
Json run(Json params) {
    auto result = node_core::testing::run_coro(run_exec_payload(std::move(params)));
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
    return result ? *result : Json();
}

// Sets "command" last, so a "command" in extra would be overwritten; the other parameters pass
// through unchanged. The script is one argv element, so the quoting inside it is read by sh alone.
Json sh(const std::string& script, Json extra = Json::object()) {
    extra["command"] = {"sh", "-c", script};
    return run(std::move(extra));
}

// A missing command and an empty array share one message, while a present null counts as a wrong
// type. Empty strings and surrounding spaces are legal elements, since trimming would change what
// the program receives.
TEST(ExecArgv, ShapesOfTheCommandParameter) {
    struct Case {
        const char* params;
        const char* message;  // empty: accepted
    };
    const Case cases[] = {
        {R"([])", "command required"},
        {R"({})", "command required"},
        {R"({"command": "ls"})", "command must be an array of strings"},
        {R"({"command": null})", "command must be an array of strings"},
        {R"({"command": []})", "command required"},
        {R"({"command": ["ls", 1, null]})", "command must be strings"},
        {R"({"command": [""]})", ""},
        {R"({"command": [" ls ", "", "a b"]})", ""},
    };
    for (const auto& c : cases) {
        auto argv = argv_from_params(Json::parse(c.params));
        // The ASSERT in each branch ends the test before error() or the value is read from a
        // result that does not hold it.
        if (*c.message) {
            ASSERT_FALSE(argv.has_value()) << c.params;
            EXPECT_EQ(argv.error(), (CommandError{"INVALID_REQUEST", c.message})) << c.params;
        } else {
            ASSERT_TRUE(argv.has_value()) << c.params;
            EXPECT_EQ(Json(*argv), Json::parse(c.params)["command"]) << "elements are taken exactly as given";
        }
    }
}

// A word is put in single quotes when it is empty or holds white space or a quote of either kind.
// Other shell characters stay bare, so $HOME;|*&> is shown as given: the text is for reading and
// need not mean the same to a shell. An inner single quote closes the quoting, adds an escaped
// quote and opens it again, so a lone ' becomes ''\'''.
TEST(ExecFormat, DisplayWords) {
    struct Case {
        std::vector<std::string> argv;
        std::string text;
    };
    // The literal is split after \xa0 because the b of "break" is a hexadecimal digit and would
    // otherwise be taken into the escape.
    const Case cases[] = {
        {{"echo", "a b", "it's"}, "echo 'a b' 'it'\\''s'"},
        {{""}, "''"},
        {{"ls", "", "x"}, "ls '' x"},
        {{"echo", "$HOME;|*&>"}, "echo $HOME;|*&>"},
        {{"say", "\"hi\""}, "say '\"hi\"'"},
        {{"a\tb", "c\nd", "e\rf"}, "'a\tb' 'c\nd' 'e\rf'"},
        {{"no\xc2\xa0" "break"}, "'no\xc2\xa0" "break'"},       // U+00A0 is white space
        {{"zero\xe2\x80\x8bwidth"}, "zero\xe2\x80\x8bwidth"},  // U+200B is not
        {{"'"}, "''\\'''"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_exec_command(c.argv), c.text);
}

// Only a positive JSON integer sets the limit, and 120000 ms caps it. Zero, negatives, strings and
// any floating-point number, even 500.0, fall back to 30000 ms. The largest row is 2^64-1: it must
// be compared as unsigned, since as a signed 64-bit value it would be -1 and give 30000 instead of
// the cap.
TEST(ExecLimit, RunLimitFromTimeoutMs) {
    using std::chrono::milliseconds;
    struct Case {
        const char* params;
        milliseconds limit;
    };
    const Case cases[] = {
        {R"({"timeoutMs": 500})", milliseconds(500)},   {R"({"timeoutMs": 0})", milliseconds(30000)},
        {R"({"timeoutMs": -1})", milliseconds(30000)},  {R"({"timeoutMs": 1.5})", milliseconds(30000)},
        {R"({"timeoutMs": 500.0})", milliseconds(30000)}, {R"({"timeoutMs": "500"})", milliseconds(30000)},
        {R"({"timeoutMs": 600000})", milliseconds(120000)}, {R"({"timeoutMs": 18446744073709551615})", milliseconds(120000)},
        {R"({})", milliseconds(30000)},
    };
    for (const auto& c : cases) EXPECT_EQ(run_limit_from_params(Json::parse(c.params)), c.limit) << c.params;
}

// The limit counts bytes of the text after repair, and the 12-byte marker comes on top of it.
// Exactly kOutputLimit bytes pass unmarked; one more byte brings the cut and the marker.
TEST(ExecCut, OutputIsCutOnCharacterBoundaries) {
    EXPECT_EQ(cut_output("hello"), "hello");
    EXPECT_EQ(cut_output(std::string(kOutputLimit, 'a')), std::string(kOutputLimit, 'a'));
    EXPECT_EQ(cut_output(std::string(kOutputLimit + 1, 'a')), std::string(kOutputLimit, 'a') + "\n[truncated]");
    EXPECT_EQ(cut_output("a\xff" "b"), "a\xef\xbf\xbd" "b");

    // Each euro sign takes three bytes. 200000 / 3 leaves a remainder of 2, so the cut backs up to
    // 66666 whole characters, which is 199998 bytes.
    std::string euros;
    for (int i = 0; i < 100000; ++i) euros += "\xe2\x82\xac";
    auto cut = cut_output(euros);
    EXPECT_EQ(cut, euros.substr(0, 199998) + "\n[truncated]") << "no character is split";

    // Invalid bytes grow to three bytes each, so output under the limit as bytes can exceed it as text.
    std::string invalid(70000, '\xff');
    // 70000 bytes become 210000 once each is replaced by U+FFFD, so the repair has to come before
    // the length check. The cut again lands on 199998.
    auto grown = cut_output(invalid);
    EXPECT_EQ(grown.size(), 199998u + 12u);
    EXPECT_TRUE(grown.ends_with("\n[truncated]"));
}

// The first PATH folder holding a regular file of that name wins, so "tool" comes from a. Names
// that find nothing are left out of the answer instead of being reported as null.
TEST(ExecWhich, FindsRegularFilesAlongPath) {
    TempDir dir;
    auto a = dir.path() / "a";
    auto b = dir.path() / "b";
    write_file(a / "tool", "#!/bin/sh\n");
    write_file(b / "tool", "#!/bin/sh\n");
    fs::create_directories(a / "dironly");  // a folder of the name is not a program
    write_file(b / "dironly", "");
    write_file(b / "plain", "not executable");
    // A link to a regular file counts, and the answer gives the path of the link, not of its
    // target.
    fs::create_symlink(b / "plain", a / "linked");
    write_file(b / "a\\b", "");

    ScopedEnv env;
    // Holds an empty entry, a trailing slash and a folder that does not exist. The slash must not
    // be doubled when a name is joined to b.
    env.set("PATH", a.string() + "::" + b.string() + "/:/nonexistent");
    // "./tool" and the name with a backslash are skipped although such files exist, because only
    // bare names are looked up. Elements that are not strings are ignored, and the repeated "tool"
    // gives a single key.
    Json bins = Json::parse(R"(["tool", "./tool", 7, "", "nowhere", "dironly", "plain", "linked", "tool", "a\\b", null])");
    // "plain" is expected although the test gives it no execute permission, so being found here
    // does not promise that a start will succeed.
    Json expected = {{"bins",
                      {{"tool", (a / "tool").string()},
                       {"dironly", b.string() + "/dironly"},
                       {"plain", b.string() + "/plain"},
                       {"linked", (a / "linked").string()}}}};
    EXPECT_EQ(which_payload(bins), expected);
    EXPECT_EQ(which_payload(Json::parse(R"({"x": 1})")), Json::parse(R"({"bins": {}})"));
    // A C interface would read these names only up to the NUL and find "tool" or "plain".
    Json nul_names = {std::string("tool\0", 5), std::string("plain\0x", 7), std::string("\0", 1)};
    EXPECT_EQ(which_payload(nul_names), Json::parse(R"({"bins": {}})"));

    // Without PATH nothing is found, not even sh: no default search path steps in.
    env.unset("PATH");
    EXPECT_EQ(which_payload(Json::parse(R"(["sh", "ls"])")), Json::parse(R"({"bins": {}})"));
}

// Gives each test its own consent store. Members are destroyed in reverse order, so env goes
// before the folder its variable points at.
class ExecPrepare : public ::testing::Test {
protected:
    void SetUp() override { env.set("ORMEL_NODE_STATE_DIR", state.path().string()); }
    // A failing ASSERT here returns from this helper only; the calling test would carry on.
    void grant_exec(bool granted) {
        ASSERT_TRUE(save_consent(ConsentState{true, {{"exec", granted}}}).has_value());
    }
    TempDir state;
    ScopedEnv env;
};

// Agent id and preview are trimmed, an empty session key becomes null, and unknown keys are
// ignored. The folder keeps its spaces in the plan. Comparing dumps is stricter than comparing
// Json values, which treat 1 and 1.0 as equal.
TEST_F(ExecPrepare, PlanAndPolicyWhileExecIsGranted) {
    grant_exec(true);
    auto answer = prepare_payload(Json::parse(
        R"({"command": ["echo", "a b", "it's"], "rawCommand": "  echo hi  ", "cwd": " /tmp ", "agentId": " main ",
            "sessionKey": "", "extra": 1})"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->dump(), Json::parse(R"({
        "allowAlwaysCoverage": {"complete": true, "patterns": []},
        "execPolicy": {"ask": "off", "security": "full"},
        "plan": {"agentId": "main", "argv": ["echo", "a b", "it's"], "commandPreview": "echo hi",
                 "commandText": "echo 'a b' 'it'\\''s'", "cwd": " /tmp ", "sessionKey": null}})").dump());
}

TEST_F(ExecPrepare, PreviewOnlyWhenTheRawCommandDiffers) {
    grant_exec(true);
    // The raw command is trimmed before the comparison: " ls -l " becomes "ls -l", equals the
    // display text and so adds nothing to preview.
    auto same = prepare_payload(Json::parse(R"({"command": ["ls", "-l"], "rawCommand": " ls -l "})"));
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(same->at("plan").at("commandPreview").is_null());

    // A raw command that is not a string counts as absent, and a folder of spaces only becomes
    // null, unlike " /tmp " above.
    auto other = prepare_payload(Json::parse(R"({"command": [""], "rawCommand": 5, "cwd": "   "})"));
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->at("plan").at("commandText"), "''");
    EXPECT_TRUE(other->at("plan").at("commandPreview").is_null());
    EXPECT_TRUE(other->at("plan").at("cwd").is_null());
    EXPECT_TRUE(other->at("plan").at("agentId").is_null());
}

// Preparing still succeeds without the grant; the refusal is carried by the policy. The command is
// checked in this state too, so a malformed one gets its usual error.
TEST_F(ExecPrepare, WithdrawnGrantGivesTheDenyingPolicy) {
    grant_exec(false);
    auto answer = prepare_payload(Json::parse(R"({"command": ["ls"]})"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->at("execPolicy"), Json::parse(R"({"ask": "required", "security": "deny"})"));
    EXPECT_EQ(answer->at("allowAlwaysCoverage"), Json::parse(R"({"complete": false, "patterns": []})"));

    EXPECT_EQ(prepare_payload(Json::parse(R"({"command": "ls"})")).error().message,
              "command must be an array of strings");
}

TEST(ExecRun, ExitCodesAndOutput) {
    auto ok = sh("printf out; printf err >&2");
    EXPECT_EQ(ok.dump(), Json::parse(R"({"error": null, "exitCode": 0, "stderr": "err", "stdout": "out",
                                         "success": true, "timedOut": false})").dump());

    // A non-zero exit is a finished run: success is false, but error stays null, so callers must
    // look at both.
    auto three = sh("echo partial; exit 3");
    EXPECT_EQ(three["exitCode"], 3);
    EXPECT_EQ(three["success"], false);
    EXPECT_TRUE(three["error"].is_null());
    EXPECT_EQ(three["stdout"], "partial\n");

    // The shell kills itself through $$. There is no exit code to report then, yet what it printed
    // before is kept.
    auto signalled = sh("echo before; kill -KILL $$");
    EXPECT_TRUE(signalled["exitCode"].is_null());
    EXPECT_EQ(signalled["success"], false);
    EXPECT_EQ(signalled["timedOut"], false);
    EXPECT_EQ(signalled["error"], "Command terminated by signal");
    EXPECT_EQ(signalled["stdout"], "before\n");

    auto invalid = sh("printf 'a\\377b'");
    EXPECT_EQ(invalid["stdout"], "a\xef\xbf\xbd" "b");

    // cat ends at once because it reads end of file. With an inherited terminal or an open pipe it
    // would wait until the time limit.
    auto no_stdin = sh("cat; echo done");
    EXPECT_EQ(no_stdin["stdout"], "done\n") << "standard input is the null device";
}

TEST(ExecRun, StartFailuresAreReportedInTheAnswer) {
    TempDir dir;
    struct Case {
        Json params;
        std::string error;
    };
    // The message names the program even when the missing thing is the working folder, as in the
    // third row. The last row tries to execute a folder, which the system refuses with error 13
    // instead of 2.
    const Case cases[] = {
        {{{"command", {""}}}, "failed to spawn : No such file or directory (os error 2)"},
        {{{"command", {"/definitely/missing/program"}}},
         "failed to spawn /definitely/missing/program: No such file or directory (os error 2)"},
        {{{"command", {"sh", "-c", "true"}}, {"cwd", (dir.path() / "missing").string()}},
         "failed to spawn sh: No such file or directory (os error 2)"},
        {{{"command", {(dir.path()).string()}}},
         "failed to spawn " + dir.path().string() + ": Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        auto answer = run(c.params);
        EXPECT_EQ(answer.dump(), (Json{{"error", c.error}, {"exitCode", nullptr}, {"stderr", ""}, {"stdout", ""},
                                       {"success", false}, {"timedOut", false}})
                                     .dump());
    }
}

TEST(ExecRun, NulInAnyPartRefusesTheStart) {
    // The C interfaces would cut each of these texts at the NUL and run something else than was asked.
    TempDir dir;
    // Any shell that did start would create this file, so its absence shows that nothing ran, not
    // merely that an error was reported.
    const std::string marker = (dir.path() / "ran").string();
    const std::string nul(1, '\0');
    const std::string touch = "touch " + marker;
    // One row each for program, argument, folder, variable name and variable value. Cut at its
    // NUL, each row would still be a command that works and creates the marker.
    const Json cases[] = {
        {{"command", {"sh" + nul + "x", "-c", touch}}},
        {{"command", {"sh", "-c", touch + nul + "; false"}}},
        {{"command", {"sh", "-c", touch}}, {"cwd", dir.path().string() + nul + "/missing"}},
        {{"command", {"sh", "-c", touch}}, {"env", {{"A" + nul + "B", "v"}}}},
        {{"command", {"sh", "-c", touch}}, {"env", {{"A", "v" + nul + "w"}}}},
    };
    for (const auto& params : cases) {
        auto answer = run(params);
        // Copied as a std::string, so the NUL stays in the expected message and shows up in the
        // dump.
        const std::string program = params["command"][0];
        EXPECT_EQ(answer.dump(), (Json{{"error", "failed to spawn " + program + ": nul byte found in provided data"},
                                       {"exitCode", nullptr}, {"stderr", ""}, {"stdout", ""},
                                       {"success", false}, {"timedOut", false}})
                                     .dump());
        EXPECT_FALSE(fs::exists(marker)) << params.dump();
    }
}

TEST(ExecRun, WorkingFolderAndEnvironment) {
    TempDir dir;
    // The folder is trimmed before use. EXTRA is added and HOME replaced, while NUM is dropped
    // because its value is a number, which leaves the middle field empty.
    auto answer = sh("pwd; printf '%s|%s|%s' \"$EXTRA\" \"$NUM\" \"$HOME\"",
                     {{"cwd", "  " + dir.path().string() + "  "},
                      {"env", {{"EXTRA", "x y"}, {"NUM", 5}, {"HOME", "/elsewhere"}}}});
    // The temporary path may lead through links, while pwd in the child reports the resolved
    // folder, hence canonical().
    EXPECT_EQ(answer["stdout"], fs::canonical(dir.path()).string() + "\nx y||/elsewhere");

    ScopedEnv env;
    env.set("ORMEL_EXEC_TEST_INHERITED", "yes");
    // A blank folder and an "env" that is not an object both count as absent: the child inherits
    // the folder and the variables of this process.
    auto blank = sh("pwd; printf %s \"$ORMEL_EXEC_TEST_INHERITED\"", {{"cwd", "   "}, {"env", "ignored"}});
    EXPECT_EQ(blank["stdout"], fs::current_path().string() + "\nyes");
}

// Reading must go on after the limit is reached, and on both pipes at once. sh keeps stdout open
// while head fills stderr, so a reader waiting for the end of stdout first would leave head
// blocked and exit code 4 would not arrive. The zero bytes are valid text and stay one byte each,
// so both streams end at 200000 + 12.
TEST(ExecRun, LongOutputIsCutAndTheRestDrained) {
    auto answer = sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 5000000 /dev/zero >&2; exit 4");
    ASSERT_EQ(answer["stdout"].get<std::string>().size(), 200012u);
    EXPECT_EQ(answer["stdout"], std::string(200000, 'a') + "\n[truncated]");
    EXPECT_EQ(answer["stderr"].get<std::string>().size(), 200012u);
    EXPECT_EQ(answer["exitCode"], 4) << "the child was not stopped by a full pipe";
}

TEST(ExecRun, TimeLimitKillsTheWholeGroup) {
    TempDir dir;
    auto pid_file = dir.path() / "pid";
    // The limit leaves sh the time to start its child and write the pid file on a loaded machine.
    auto answer = sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo started; wait",
                     {{"timeoutMs", 5000}});
    // "started" was printed, but stdout is empty: a timed-out run gives no partial output, unlike
    // one ended by a signal.
    EXPECT_EQ(answer.dump(), Json::parse(R"({"error": "Command timed out.", "exitCode": null, "stderr": "",
                                             "stdout": "", "success": false, "timedOut": true})").dump());
    auto grandchild = node_core::testing::read_pid_file(pid_file);
    ASSERT_TRUE(grandchild.has_value());
    EXPECT_TRUE(node_core::testing::wait_gone(*grandchild));
}

// Polls every 10 ms and has no limit of its own. The size check matters because the redirection
// creates the file empty before echo writes the pid. The path is taken by value so that the
// coroutine frame owns it across suspensions.
base::Awaitable<bool> wait_for_file(fs::path path) {
    while (!fs::exists(path) || fs::file_size(path) == 0) co_await base::sleep_for(std::chrono::milliseconds(10));
    co_return true;
}

TEST(ExecRun, DroppingTheRunKillsTheChild) {
    TempDir dir;
    auto pid_file = dir.path() / "pid";
    // exec puts sleep in the place of the shell under the same pid, so the pid written through $$
    // is that of the process to be killed.
    Json params{{"command", {"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"}}};
    // The file wait finishes long before the 30-second sleep and wins the race, so the run is
    // abandoned halfway. A value in second confirms that this side won.
    auto raced = node_core::testing::run_coro(base::race(run_exec_payload(params), wait_for_file(pid_file)));
    EXPECT_TRUE(raced.second.has_value());
    auto child = node_core::testing::read_pid_file(pid_file);
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(node_core::testing::wait_gone(*child));
}

// Here the result itself is the error and no answer exists, in contrast to a program that cannot
// be started.
TEST(ExecRun, MalformedCommandIsTheOnlyError) {
    auto refused = node_core::testing::run_coro(run_exec_payload(Json::parse(R"({"command": [1]})")));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (CommandError{"INVALID_REQUEST", "command must be strings"}));
}

}  // namespace
}  // namespace node_core::exec

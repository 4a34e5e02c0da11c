#include "runtime/tarnwick_cli.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_record.hpp"
#include "test_support/child.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using cli::CliError;
using cli::TarnwickCli;
using Kind = CliError::Kind;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path fake_tarnwick() {
#if defined(ORMEL_FAKE_TARNWICK)
    return ORMEL_FAKE_TARNWICK;
#elif defined(ORMEL_REPO_ROOT)
    return fs::path(ORMEL_REPO_ROOT) / "testing" / "fake-tarnwick" / "tarnwick";
#else
    // tests/ -> runtime/ -> src/ -> the repository
    return fs::absolute(fs::path(__FILE__)).parent_path().parent_path().parent_path().parent_path() / "testing" /
           "fake-tarnwick" / "tarnwick";
#endif
}

// Every FAKE_TARNWICK_* variable a test may set, so that none leaks from one case into the next.
const char* const fake_variables[] = {
    "FAKE_TARNWICK_VERSION", "FAKE_TARNWICK_VERSION_EXIT", "FAKE_TARNWICK_VERSION_STDOUT",
    "FAKE_TARNWICK_VERSION_FAIL", "FAKE_TARNWICK_STATUS_STDOUT", "FAKE_TARNWICK_STATUS_STDERR",
    "FAKE_TARNWICK_STATUS_EXIT", "FAKE_TARNWICK_STATUS_JSON", "FAKE_TARNWICK_FAIL", "FAKE_TARNWICK_FAIL_LINES",
    "FAKE_TARNWICK_CHROME_JSON", "FAKE_TARNWICK_HANG_PID_FILE",
};

// One test's world: a private HOME (whose family home is HOME/.tarnwick), a run log of the fake program, a
// private temporary folder, and no program named by the environment.
struct World {
    test_support::TempDir dir{"tarnwick-cli-test"};
    test_support::ScopedEnv env;
    fs::path home = dir.path() / "home";
    fs::path family = home / ".tarnwick";
    fs::path log = dir.path() / "runs.log";
    fs::path tmp = dir.path() / "tmp";

    World() {
        fs::create_directories(home);
        fs::create_directories(tmp);
        env.set("HOME", home.string());
        env.set("FAKE_TARNWICK_LOG", log.string());
        env.set("TMPDIR", tmp.string());
        env.unset("TARNWICK_DESKTOP_CLI");
        for (const char* name : fake_variables) env.unset(name);
    }

    TarnwickCli handle(fs::path program = fake_tarnwick()) const { return TarnwickCli(std::move(program), family, true); }

    // The runs the fake program recorded, oldest first.
    std::vector<json> runs() const {
        std::vector<json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }

    // A folder holding a program named "tarnwick" (a link to the fake).
    fs::path folder_with_tarnwick(const std::string& name) const {
        auto folder = dir.path() / name;
        fs::create_directories(folder);
        fs::create_symlink(fake_tarnwick(), folder / "tarnwick");
        return folder;
    }
};

std::string describe(const std::expected<TarnwickCli, CliError>& found) {
    if (found) return "found " + found->program().string() + (found->managed() ? " managed" : " named");
    return "error " + std::to_string(static_cast<int>(found.error().kind())) + " " + found.error().to_string();
}

std::string error_text(Kind kind, const std::string& text) {
    return "error " + std::to_string(static_cast<int>(kind)) + " " + text;
}

}  // namespace

TEST(TarnwickCliDiscover, SearchOrderAndItsFailures) {
    const std::string enoent = "Failed to run Tarnwick CLI: No such file or directory (os error 2)";
    struct Case {
        std::string name;
        std::function<void(World&)> setup;
        std::function<std::string(const World&)> expected;
    };
    const std::vector<Case> cases = {
        {"the named program wins over the home launcher",
         [](World& w) {
             fs::create_directories(w.family / "bin");
             fs::copy_file(fake_tarnwick(), w.family / "bin" / "tarnwick");
             w.env.set("TARNWICK_DESKTOP_CLI", fake_tarnwick().string());
         },
         [](const World&) { return "found " + fake_tarnwick().string() + " named"; }},
        {"the home launcher, a link to a regular file",
         [](World& w) {
             fs::create_directories(w.family / "bin");
             fs::create_symlink(fake_tarnwick(), w.family / "bin" / "tarnwick");
             w.env.set("PATH", w.folder_with_tarnwick("on-path").string() + ":/usr/bin:/bin");
         },
         [](const World& w) { return "found " + (w.family / "bin" / "tarnwick").string() + " managed"; }},
        {"a home launcher that is a folder is passed over for the search path",
         [](World& w) {
             fs::create_directories(w.family / "bin" / "tarnwick");
             w.env.set("PATH", w.folder_with_tarnwick("on-path").string() + ":/usr/bin:/bin");
         },
         [](const World&) { return std::string("found tarnwick managed"); }},
        {"the bare name is found in the home's node tools",
         [](World& w) {
             fs::create_directories(w.family / "tools" / "node" / "bin");
             fs::create_symlink(fake_tarnwick(), w.family / "tools" / "node" / "bin" / "tarnwick");
             w.env.set("PATH", "/usr/bin:/bin");
         },
         [](const World&) { return std::string("found tarnwick managed"); }},
        {"nothing anywhere",
         [](World& w) { w.env.set("PATH", "/usr/bin:/bin"); },
         [](const World&) { return error_text(Kind::NotFound, "Tarnwick CLI not found"); }},
        {"a tarnwick on the search path whose version check fails",
         [](World& w) {
             w.env.set("PATH", w.folder_with_tarnwick("on-path").string() + ":/usr/bin:/bin");
             w.env.set("FAKE_TARNWICK_VERSION_EXIT", "3");
         },
         [](const World&) { return error_text(Kind::NotFound, "Tarnwick CLI not found"); }},
        {"the bare name given by the environment and not found",
         [](World& w) {
             w.env.set("PATH", "/usr/bin:/bin");
             w.env.set("TARNWICK_DESKTOP_CLI", "tarnwick");
         },
         [](const World&) { return error_text(Kind::NotFound, "Tarnwick CLI not found"); }},
        {"an empty named program is an empty path that cannot start",
         [](World& w) { w.env.set("TARNWICK_DESKTOP_CLI", ""); },
         [enoent](const World&) { return error_text(Kind::Io, enoent); }},
        {"a named program whose version check exits with 3",
         [](World& w) {
             w.env.set("TARNWICK_DESKTOP_CLI", fake_tarnwick().string());
             w.env.set("FAKE_TARNWICK_VERSION_EXIT", "3");
         },
         [](const World&) { return error_text(Kind::Io, "Tarnwick CLI exited with exit status: 3"); }},
        {"a named program killed by a signal during its version check",
         [](World& w) {
             w.env.set("TARNWICK_DESKTOP_CLI", fake_tarnwick().string());
             w.env.set("FAKE_TARNWICK_VERSION_FAIL", "signal");
         },
         [](const World&) { return error_text(Kind::Io, "Tarnwick CLI exited with signal: 11 (SIGSEGV)"); }},
        {"HOME unset, even with a named program",
         [](World& w) {
             w.env.unset("HOME");
             w.env.set("TARNWICK_DESKTOP_CLI", fake_tarnwick().string());
         },
         [](const World&) { return error_text(Kind::Environment, "HOME is not set"); }},
        {"HOME empty, even with a named program",
         [](World& w) {
             w.env.set("HOME", "");
             w.env.set("TARNWICK_DESKTOP_CLI", fake_tarnwick().string());
         },
         [](const World&) { return error_text(Kind::Environment, "HOME is not set"); }},
        {"a home with a colon cannot form the search path of the named program",
         [](World& w) {
             fs::create_directories(w.dir.path() / "a:b");
             w.env.set("HOME", (w.dir.path() / "a:b").string());
             w.env.set("TARNWICK_DESKTOP_CLI", fake_tarnwick().string());
         },
         [](const World&) {
             return error_text(Kind::Environment, "Could not construct PATH: path segment contains separator `:`");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        c.setup(w);
        auto found = TarnwickCli::discover();
        EXPECT_EQ(describe(found), c.expected(w));
        if (found) {
            EXPECT_TRUE(found->available());
            EXPECT_EQ(found->home(), w.family);
            // Verification ran the program once, with "--version" alone.
            auto runs = w.runs();
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0]["argv"], json::array({"--version"}));
        }
    }
}

TEST(TarnwickCliDiscover, BrowserRuntimeIsTheHomeLauncherAndKeepsItsVerificationError) {
    World w;
    auto runtime_home = w.dir.path() / "browser-runtime" / "1.4.2";
    EXPECT_EQ(TarnwickCli::browser_runtime(runtime_home).error(),
              CliError::io("Failed to run Tarnwick CLI: No such file or directory (os error 2)"));

    fs::create_directories(runtime_home / "bin");
    fs::create_symlink(fake_tarnwick(), runtime_home / "bin" / "tarnwick");
    auto found = TarnwickCli::browser_runtime(runtime_home);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_EQ(found->program(), runtime_home / "bin" / "tarnwick");
    EXPECT_EQ(found->home(), runtime_home);
    EXPECT_TRUE(found->managed());

    w.env.set("FAKE_TARNWICK_VERSION_EXIT", "3");
    EXPECT_EQ(TarnwickCli::browser_runtime(runtime_home).error(),
              CliError::io("Tarnwick CLI exited with exit status: 3"));
}

TEST(TarnwickCliRun, ChildGetsTheHomeSearchPathNullInputAndOurEnvironment) {
    struct Case {
        std::string name;
        std::optional<std::string> own_path;
        std::string expected_tail;  // after the two home folders
    };
    const std::vector<Case> cases = {
        {"our search path follows", "/usr/bin:/bin", ":/usr/bin:/bin"},
        {"empty entries stay", "/usr/bin::/bin:", ":/usr/bin::/bin:"},
        {"an empty search path is one empty entry", "", ":"},
        {"no search path of ours: only the two home folders", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.own_path) w.env.set("PATH", *c.own_path);
        else w.env.unset("PATH");
        w.env.set("LD_LIBRARY_PATH", (w.dir.path() / "lib").string());

        const std::string expected_path =
            (w.family / "bin").string() + ":" + (w.family / "tools/node/bin").string() + c.expected_tail;
        EXPECT_EQ(TarnwickCli::command_path(w.family), expected_path);

        auto run = w.handle().output({"gateway", "status", "a b", "\"quoted\"", "$HOME"});
        ASSERT_TRUE(run.has_value()) << run.error().to_string();
        auto runs = w.runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]["argv"], json::array({"gateway", "status", "a b", "\"quoted\"", "$HOME"}));
        EXPECT_EQ(runs[0]["env"]["PATH"], expected_path);
        EXPECT_EQ(runs[0]["env"]["LD_LIBRARY_PATH"], (w.dir.path() / "lib").string());
        EXPECT_EQ(runs[0]["env"]["HOME"], w.home.string());
        EXPECT_EQ(runs[0]["env"]["TARNWICK_NO_RESPAWN"], nullptr);
        EXPECT_EQ(runs[0]["stdin"], "/dev/null");
        EXPECT_EQ(runs[0]["cwd"], fs::current_path().string());
    }
}

TEST(TarnwickCliRun, RawOutputFailuresAndTheSharedAvailabilityFlag) {
    World w;
    w.env.set("FAKE_TARNWICK_STATUS_STDOUT", "out\n");
    w.env.set("FAKE_TARNWICK_STATUS_STDERR", "err\n");
    w.env.set("FAKE_TARNWICK_STATUS_EXIT", "4");
    auto raw = w.handle().output({"gateway", "status", "--json"});
    ASSERT_TRUE(raw.has_value()) << raw.error().to_string();
    EXPECT_EQ(raw->status.to_string(), "exit status: 4");
    EXPECT_EQ(raw->stdout_bytes, "out\n");
    EXPECT_EQ(raw->stderr_bytes, "err\n");

    // A run that cannot form its search path starts nothing and leaves the flag alone.
    fs::create_directories(w.dir.path() / "x:y");
    TarnwickCli colon(fake_tarnwick(), w.dir.path() / "x:y", true);
    EXPECT_EQ(colon.output({"--version"}).error(),
              CliError::environment("Could not construct PATH: path segment contains separator `:`"));
    EXPECT_EQ(colon.json({"gateway", "status", "--json"}).error().kind(), Kind::Environment);
    EXPECT_FALSE(colon.matches_version("2026.1.0"));
    EXPECT_TRUE(colon.available());
    EXPECT_EQ(w.runs().size(), 1u);

    // A failed start through one copy is seen by every copy, also through a JSON call.
    auto missing = w.handle(w.dir.path() / "no-such-program");
    const TarnwickCli copy = missing;
    EXPECT_EQ(missing.json({"gateway", "status", "--json"}).error(),
              CliError::io("Failed to run Tarnwick CLI: No such file or directory (os error 2)"));
    EXPECT_FALSE(missing.available());
    EXPECT_FALSE(copy.available());
    EXPECT_FALSE(TarnwickCli(copy).available());

    // A file that is not executable.
    test_support::write_file(w.dir.path() / "not-executable", "#!/bin/sh\n");
    auto refused = w.handle(w.dir.path() / "not-executable");
    EXPECT_EQ(refused.output({"--version"}).error(),
              CliError::io("Failed to run Tarnwick CLI: Permission denied (os error 13)"));
    EXPECT_FALSE(refused.available());

    // A separate handle on the same program has a flag of its own.
    EXPECT_TRUE(w.handle(w.dir.path() / "no-such-program").available());
}

TEST(TarnwickCliVersion, VerificationAndVersionMatch) {
    struct Case {
        std::string name;
        std::optional<std::string> stdout_text;  // none: the fake's own answer "Tarnwick 2026.1.0 (fake build)"
        std::string exit_code;
        std::string expected_version;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"the fake's own answer", std::nullopt, "0", "2026.1.0", true},
        {"another version", std::nullopt, "0", "2026.1.1", false},
        {"a leading letter does not match", "Tarnwick v2026.1.0 (fake build)\n", "0", "2026.1.0", false},
        {"a suffix does not match", "Tarnwick 2026.1.0-beta.1\n", "0", "2026.1.0", false},
        {"the prefix is case-sensitive", "tarnwick 2026.1.0 (fake build)\n", "0", "2026.1.0", false},
        {"the lower-case name is then the first word", "tarnwick 2026.1.0\n", "0", "tarnwick", true},
        {"a bare version", "2026.1.0\n", "0", "2026.1.0", true},
        {"white space around and inside", " \n\tTarnwick \t 2026.1.0 \n\n", "0", "2026.1.0", true},
        {"the prefix needs its space", "Tarnwick\t2026.1.0\n", "0", "2026.1.0", false},
        // Trimmed first, the name alone is too short to be the prefix and is itself the first word.
        {"the name alone", "Tarnwick \n", "0", "Tarnwick", true},
        {"empty output", "", "0", "", false},
        {"an unsuccessful exit never matches", "Tarnwick 2026.1.0\n", "1", "2026.1.0", false},
        {"invalid UTF-8 becomes a replacement character", "Tarnwick 2026.1.0\xff\n", "0", "2026.1.0", false},
        {"words end at any white space", "Tarnwick 2026.1.0\u00a0build\n", "0", "2026.1.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.stdout_text) w.env.set("FAKE_TARNWICK_VERSION_STDOUT", *c.stdout_text);
        w.env.set("FAKE_TARNWICK_VERSION_EXIT", c.exit_code);
        EXPECT_EQ(w.handle().matches_version(c.expected_version), c.matches);
        // Verification looks only at the exit status.
        EXPECT_EQ(w.handle().verify().has_value(), c.exit_code == "0");
    }

    World w;
    EXPECT_FALSE(w.handle(w.dir.path() / "missing").matches_version("2026.1.0"));
    w.env.set("FAKE_TARNWICK_VERSION_EXIT", "3");
    EXPECT_EQ(w.handle().verify().error(), CliError::io("Tarnwick CLI exited with exit status: 3"));
}

TEST(TarnwickCliJson, ReadsExactlyOneDocumentAndReportsFailures) {
    // 30 lines of standard error: 23 distinct, one repeated right after itself, then five blank ones.
    std::string thirty;
    for (int i = 1; i <= 23; ++i) thirty += "err " + std::to_string(i) + "\n";
    thirty += "err 23\n";
    thirty += "\n  \n\t\n\r\n\n";
    std::string last_twelve;
    for (int i = 12; i <= 23; ++i) last_twelve += (i == 12 ? "" : "\n") + std::string("err ") + std::to_string(i);

    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> env;
        std::string expected;  // "ok <compact JSON>" or "error <kind> <text>"
    };
    const std::string invalid = "error 4 Tarnwick CLI returned invalid JSON: ";
    const std::vector<Case> cases = {
        {"JSON and a newline, noise on standard error",
         {{"FAKE_TARNWICK_STATUS_STDOUT", "{\"a\":1}\n"}, {"FAKE_TARNWICK_STATUS_STDERR", "warning\nmore\n"}},
         "ok {\"a\":1}"},
        {"white space around the document", {{"FAKE_TARNWICK_STATUS_STDOUT", " \n\t[1,2] \r\n\n"}}, "ok [1,2]"},
        {"the fake's status record", {}, "ok service"},
        {"the fake's noise form", {{"FAKE_TARNWICK_FAIL", "noise"}}, "ok service"},
        {"plain text before the JSON",
         {{"FAKE_TARNWICK_FAIL", "text-then-json"}},
         invalid + "expected value at line 1 column 1"},
        {"a second document after the first",
         {{"FAKE_TARNWICK_STATUS_STDOUT", "{}\n{}\n"}},
         invalid + "trailing characters at line 2 column 1"},
        {"a key named twice", {{"FAKE_TARNWICK_FAIL", "duplicate"}}, invalid + "duplicate field `service`"},
        {"no output at a successful exit",
         {{"FAKE_TARNWICK_FAIL", "empty"}},
         invalid + "EOF while parsing a value at line 1 column 0"},
        {"exit 1 without a word", {{"FAKE_TARNWICK_FAIL", "exit1"}}, "error 3 Tarnwick CLI exited with exit status: 1"},
        {"exit 1 with 30 lines on standard error",
         {{"FAKE_TARNWICK_STATUS_STDERR", thirty}, {"FAKE_TARNWICK_STATUS_STDOUT", "ignored\n"},
          {"FAKE_TARNWICK_STATUS_EXIT", "1"}},
         "error 3 " + last_twelve},
        {"standard output only when standard error is blank",
         {{"FAKE_TARNWICK_STATUS_STDERR", " \n\n"}, {"FAKE_TARNWICK_STATUS_STDOUT", "usage: one\nusage: two\n"},
          {"FAKE_TARNWICK_STATUS_EXIT", "2"}},
         "error 3 usage: one\nusage: two"},
        {"the fake's failure lines",
         {{"FAKE_TARNWICK_FAIL", "stderr"}},
         "error 3 fake tarnwick: failure line 1\nfake tarnwick: failure line 2\nfake tarnwick: failure line 3"},
        {"blank output of both streams shows the status",
         {{"FAKE_TARNWICK_STATUS_STDERR", "\n"}, {"FAKE_TARNWICK_STATUS_STDOUT", "  "},
          {"FAKE_TARNWICK_STATUS_EXIT", "5"}},
         "error 3 Tarnwick CLI exited with exit status: 5"},
        {"death by a signal", {{"FAKE_TARNWICK_FAIL", "signal"}},
         "error 3 Tarnwick CLI exited with signal: 11 (SIGSEGV)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        for (const auto& [name, value] : c.env) w.env.set(name, value);
        auto value = w.handle().json({"gateway", "status", "--json"});
        std::string got;
        if (!value) got = "error " + std::to_string(static_cast<int>(value.error().kind())) + " " +
                          value.error().to_string();
        else if (value->contains("service")) got = "ok service";
        else got = "ok " + value->dump();
        EXPECT_EQ(got, c.expected);
    }
}

TEST(TarnwickCliJson, RecordThatDoesNotReadIsInvalidOutput) {
    World w;
    const auto read_rpc_ok = [](const json& value) -> std::expected<bool, base::json::JsonError> {
        if (!value.contains("rpc")) return std::unexpected(base::json::missing_field("rpc"));
        return value["rpc"]["ok"].get<bool>();
    };
    auto ok = w.handle().json_record({"gateway", "status", "--json"}, read_rpc_ok);
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_TRUE(*ok);

    w.env.set("FAKE_TARNWICK_STATUS_JSON", R"({"service":{}})");
    EXPECT_EQ(w.handle().json_record({"gateway", "status", "--json"}, read_rpc_ok).error(),
              CliError::invalid_output("Tarnwick CLI returned invalid JSON: missing field `rpc`"));

    // A failure of the call itself is passed on as it is, the reader never asked.
    w.env.set("FAKE_TARNWICK_FAIL", "exit1");
    EXPECT_EQ(w.handle().json_record({"gateway", "status", "--json"}, read_rpc_ok).error(),
              CliError::command_failed("Tarnwick CLI exited with exit status: 1"));
}

TEST(OutputTail, KeepsTheLastTwelveNonBlankLinesWithRepeatsCollapsed) {
    std::string fourteen;
    for (int i = 1; i <= 14; ++i) fourteen += "l" + std::to_string(i) + "\n";
    std::string last_twelve;
    for (int i = 3; i <= 14; ++i) last_twelve += (i == 3 ? "" : "\n") + std::string("l") + std::to_string(i);

    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> tail;
    };
    const std::vector<Case> cases = {
        {"carriage returns, blank lines, a repeat, no final line break", "a\r\n\n  \nb\nb\nc", "a\nb\nc"},
        {"nothing", "", std::nullopt},
        {"only blank lines", "\n \n\t\r\n\n", std::nullopt},
        {"the last twelve of fourteen", fourteen, last_twelve},
        {"repeats separated by blank lines still collapse", "x\n\n  \nx\ny\n", "x\ny"},
        {"a line that comes back later stays", "a\nb\na\n", "a\nb\na"},
        {"lines are kept whole", "  indented  \n", "  indented  "},
        {"a carriage return inside a line stays", "a\rb\n", "a\rb"},
        {"invalid UTF-8 is replaced", "bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
        {"repeats counted before the last twelve are taken", fourteen + "l14\nl14\n", last_twelve},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cli::output_tail(c.bytes), c.tail);
    }
}

TEST(TarnwickCliBounded, CapturesIntoAPrivateFileWithinItsLimits) {
    const std::string exceeded = "error 4 Chrome setup output exceeded its limit.";
    const std::string no_result = "error 4 Chrome setup returned no valid result.";
    const std::string failed = "error 3 Chrome setup process failed.";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> env;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the setup result", {}, "ok action=install"},
        {"exactly 1 MiB of JSON", {{"FAKE_TARNWICK_FAIL", "mib"}}, "ok pad"},
        {"one byte more", {{"FAKE_TARNWICK_FAIL", "mib+1"}}, exceeded},
        {"output without end", {{"FAKE_TARNWICK_FAIL", "flood"}}, exceeded},
        {"nothing at a successful exit", {{"FAKE_TARNWICK_FAIL", "empty"}}, no_result},
        {"plain text", {{"FAKE_TARNWICK_FAIL", "text"}}, no_result},
        {"text before the JSON", {{"FAKE_TARNWICK_FAIL", "text-then-json"}}, no_result},
        {"an unsuccessful exit", {{"FAKE_TARNWICK_FAIL", "stderr"}}, failed},
        {"death by a signal", {{"FAKE_TARNWICK_FAIL", "signal"}}, failed},
        // The result is passed on as the program wrote it: only its syntax is judged.
        {"any shape", {{"FAKE_TARNWICK_CHROME_JSON", "\"just a string\""}}, "ok \"just a string\""},
    };
    boost::asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        for (const auto& [name, value] : c.env) w.env.set(name, value);
        std::vector<std::string> seen_files;
        unsigned seen_mode = 0;
        auto spawner = [&](const base::Command& command) -> std::expected<base::Child, std::string> {
            seen_files = test_support::names_starting_with(w.tmp, "tarnwick-chrome-");
            if (seen_files.size() == 1) seen_mode = test_support::file_mode(w.tmp / seen_files[0]);
            auto child = base::spawn(io.get_executor(), command);
            if (!child) return std::unexpected(child.error().message);
            return std::move(*child);
        };
        auto value = w.handle().bounded_json(
            {"browser", "extension", "setup", "--action", "install", "--json", "--wait-ms", "1000"}, spawner);
        std::string got;
        if (!value) got = "error " + std::to_string(static_cast<int>(value.error().kind())) + " " +
                          value.error().to_string();
        else if (value->is_object() && value->contains("pad")) got = "ok pad";
        else if (value->is_object()) got = "ok action=" + value->value("action", "");
        else got = "ok " + value->dump();
        EXPECT_EQ(got, c.expected);

        // The capture file existed privately while the child ran and is gone afterwards.
        ASSERT_EQ(seen_files.size(), 1u);
        EXPECT_TRUE(seen_files[0].ends_with(".log"));
        EXPECT_EQ(seen_files[0].size(), std::string("tarnwick-chrome-").size() + 36 + 4);
        EXPECT_EQ(seen_mode, 0600u);
        EXPECT_TRUE(test_support::names_starting_with(w.tmp, "tarnwick-chrome-").empty());

        auto runs = w.runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0]["env"]["TARNWICK_NO_RESPAWN"], "1");
        EXPECT_EQ(runs[0]["stdin"], "/dev/null");
        EXPECT_EQ(runs[0]["argv"][4], "install");
    }
}

TEST(TarnwickCliBounded, HangIsKilledWithItsGroupAndFailuresBeforeTheChildLeaveNothing) {
    boost::asio::io_context io;
    const auto spawner = [&](const base::Command& command) -> std::expected<base::Child, std::string> {
        auto child = base::spawn(io.get_executor(), command);
        if (!child) return std::unexpected(child.error().message);
        return std::move(*child);
    };
    const std::vector<std::string> args{"browser", "extension", "setup", "--action", "inspect", "--json"};
    {
        SCOPED_TRACE("a child that never ends");
        World w;
        auto sleeper = w.dir.path() / "sleeper.pid";
        w.env.set("FAKE_TARNWICK_FAIL", "hang");
        w.env.set("FAKE_TARNWICK_HANG_PID_FILE", sleeper.string());
        // The limit leaves the fake the time to log itself (a python3 run) and start its sleeper on a loaded
        // machine.
        auto value = w.handle().bounded_json(args, spawner, cli::BoundedLimits{.time_limit = 10s,
                                                                                .poll_interval = 10ms});
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error(),
                  CliError::command_failed("Chrome setup timed out; retry with tarnwick browser extension install."));
        auto runs = w.runs();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_TRUE(test_support::wait_gone(runs[0]["pid"].get<pid_t>()));
        auto sleeper_pid = test_support::read_file(sleeper);
        ASSERT_FALSE(sleeper_pid.empty());
        EXPECT_TRUE(test_support::wait_gone(std::stoi(sleeper_pid)));
        EXPECT_TRUE(test_support::names_starting_with(w.tmp, "tarnwick-chrome-").empty());
    }
    {
        SCOPED_TRACE("the spawner refuses");
        World w;
        auto handle = w.handle();
        auto value = handle.bounded_json(
            args, [](const base::Command&) -> std::expected<base::Child, std::string> {
                return std::unexpected(std::string("The document changed."));
            });
        EXPECT_EQ(value.error(), CliError::io("The document changed."));
        EXPECT_TRUE(handle.available());
        EXPECT_TRUE(test_support::names_starting_with(w.tmp, "tarnwick-chrome-").empty());
    }
    {
        SCOPED_TRACE("a program that cannot start, through the spawner");
        World w;
        auto handle = w.handle(w.dir.path() / "missing");
        EXPECT_EQ(handle.bounded_json(args, spawner).error(),
                  CliError::io("No such file or directory (os error 2)"));
        EXPECT_TRUE(handle.available());
        EXPECT_TRUE(test_support::names_starting_with(w.tmp, "tarnwick-chrome-").empty());
    }
    {
        SCOPED_TRACE("no search path: nothing is created, the spawner is not asked");
        World w;
        fs::create_directories(w.dir.path() / "c:d");
        bool asked = false;
        TarnwickCli colon(fake_tarnwick(), w.dir.path() / "c:d", true);
        auto value = colon.bounded_json(args, [&](const base::Command&) -> std::expected<base::Child, std::string> {
            asked = true;
            return std::unexpected(std::string("unused"));
        });
        EXPECT_EQ(value.error().kind(), Kind::Environment);
        EXPECT_FALSE(asked);
        EXPECT_TRUE(fs::is_empty(w.tmp));
    }
    {
        SCOPED_TRACE("no temporary folder for the capture");
        World w;
        w.env.set("TMPDIR", (w.dir.path() / "no-such-folder").string());
        EXPECT_EQ(w.handle().bounded_json(args, spawner).error(),
                  CliError::io("Could not prepare Chrome setup output: No such file or directory (os error 2)"));
        EXPECT_TRUE(w.runs().empty());
    }
}

// Other tests lean on the fake program's service state; a change to it must not go unnoticed.
TEST(FakeTarnwick, ServiceStateFollowsTheActions) {
    World w;
    w.env.set("FAKE_TARNWICK_STATE_DIR", (w.dir.path() / "state").string());
    w.env.set("FAKE_TARNWICK_REACHABLE_AFTER", "2");
    const auto cli = w.handle();
    const auto status = [&] {
        auto value = cli.json({"gateway", "status", "--json"});
        if (!value) return "error: " + value.error().to_string();
        return (*value)["service"]["runtime"].value("status", "none") + " rpc " +
               ((*value)["rpc"]["ok"].get<bool>() ? "ok" : "down");
    };
    const auto act = [&](std::vector<std::string> args) {
        auto value = cli.json(args);
        return value ? value->value("ok", false) : false;
    };
    const auto dashboard_ok = [&] {
        auto value = cli.json({"dashboard", "--json", "--no-open"});
        return value && value->value("ok", false);
    };

    EXPECT_EQ(status(), "running rpc ok");
    EXPECT_TRUE(act({"gateway", "stop", "--json", "--force"}));
    EXPECT_EQ(status(), "stopped rpc down");
    EXPECT_FALSE(dashboard_ok());
    EXPECT_TRUE(act({"gateway", "start", "--json"}));
    EXPECT_FALSE(dashboard_ok());
    EXPECT_EQ(status(), "running rpc down");
    EXPECT_EQ(status(), "running rpc down");
    EXPECT_EQ(status(), "running rpc ok");
    EXPECT_TRUE(dashboard_ok());
    EXPECT_TRUE(act({"gateway", "restart", "--json"}));
    EXPECT_EQ(status(), "running rpc down");

    auto pending = cli.json({"nodes", "pending", "--json"});
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(*pending, json::array());
    auto devices = cli.json({"devices", "list", "--json"});
    ASSERT_TRUE(devices.has_value());
    EXPECT_EQ((*devices)["pending"], json::array());
}

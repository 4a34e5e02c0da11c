/*
 * Runs Chrome setup against a fake command-line program in real child processes and checks the
 * answers, the fake's log of its runs, and what is left behind. A fixture holds the shared
 * environment, whose hooks (discovery, installation, quitting, document checks, notices) the tests
 * replace to steer one path at a time. Some tests call the single run directly, others go through
 * the queue object and its worker thread. Hooks can run on that worker, so a test reads what they
 * collected only after a future, a marker job or a stop has shown that the work is over.
 */
#include "runtime/chrome_setup.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/child.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using chrome_setup::Action;
using chrome_setup::SetupOrigin;

// Started as a real child process, so arguments, environment, signals and process groups are
// exercised for real. The path comes from the ORMEL_REPO_ROOT macro, which the build has to
// define.
const fs::path fake_program = fs::path(ORMEL_REPO_ROOT) / "testing/fake-tarnwick/tarnwick";

// The three sentences are compared in full with what a run answers. A change of wording in the
// setup code has to be made here too.
const std::string cli_unusable = "Could not run Tarnwick CLI on this computer. Check the local CLI installation.";
const std::string setup_failed = "Chrome setup failed on this computer. Check the local CLI installation and try again.";
const std::string invalid_result =
    "Tarnwick CLI returned an invalid Chrome setup result. Update the local CLI and try again.";

// Accepts an object with exactly the keys type and action, in either order, with exact lower-case
// action words. An unknown key is refused even when its value is null, and wrong value types give
// the error instead of an exception.
TEST(ChromeSetupRequest, ParseTable) {
    struct Row {
        std::string request;
        std::optional<Action> action;
    };
    const std::vector<Row> rows = {
        {R"({"type":"chrome-extension-setup","action":"inspect"})", Action::Inspect},
        {R"({"action":"install","type":"chrome-extension-setup"})", Action::Install},
        {R"({"type":"chrome-extension-setup","action":"verify"})", Action::Verify},
        {R"({"type":"chrome-extension-setup","action":"repair"})", std::nullopt},
        {R"({"type":"chrome-extension-setup","action":"Verify"})", std::nullopt},
        {R"({"type":"chrome-extension-setup","action":"verify","extra":1})", std::nullopt},
        {R"({"type":"chrome-extension-setup","action":"verify","token":null})", std::nullopt},
        {R"({"type":"chrome-extension-setup"})", std::nullopt},
        {R"({"action":"verify"})", std::nullopt},
        {R"({"type":"chrome-setup","action":"verify"})", std::nullopt},
        {R"({"type":"chrome-extension-setup","action":1})", std::nullopt},
        {R"({"type":"chrome-extension-setup","action":null})", std::nullopt},
        {R"({"type":"chrome-extension-setup","action":["verify"]})", std::nullopt},
        {R"({"type":true,"action":"verify"})", std::nullopt},
        {R"(["chrome-extension-setup","verify"])", std::nullopt},
        {R"("verify")", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.request);
        // The text is parsed here, so the function under test gets a JSON value; broken JSON would
        // throw in this line and is not part of the table.
        auto parsed = chrome_setup::parse_request(nlohmann::json::parse(row.request));
        if (row.action) {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(*parsed, *row.action);
        } else {
            ASSERT_FALSE(parsed.has_value());
            // One sentence answers every kind of bad request, so the caller does not learn which
            // key was wrong.
            EXPECT_EQ(parsed.error(), "Invalid Chrome setup action. Choose inspect, install, or verify.");
        }
    }
}

// Reads one JSON object per line, one for each logged run of the fake. A log that does not exist
// yet reads as an empty list, which is how a test sees that nothing has run.
std::vector<nlohmann::json> read_log(const fs::path& log) {
    std::vector<nlohmann::json> runs;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) runs.push_back(nlohmann::json::parse(line));
    return runs;
}

// A fake program, its log, an environment that steers it, and a setup environment around it.
struct Fixture {
    // Members are built in this order and the log path is taken from the folder, so the folder has
    // to stay ahead of it.
    test_support::TempDir dir;
    test_support::ScopedEnv vars;
    fs::path log = dir.path() / "runs.log";
    // Shared with the queue objects built from it, so a hook that a test replaces later also
    // counts for a queue that already exists. The version given here, 1.4.2, is the one that a
    // discovered program has to match.
    std::shared_ptr<chrome_setup::Environment> env =
        std::make_shared<chrome_setup::Environment>(chrome_setup::default_environment("1.4.2"));
    // Filled by the log hook, possibly on the worker thread and without a lock. Read it only once
    // the worker has finished the job in question.
    std::vector<std::string> logged;

    // The fake reports 9.9.9 while the environment expects 1.4.2, so by default a discovered
    // program does not match. Tests that pass their own handle, or set the environment's version
    // to 0.1.0, are not held up by this. The hooks capture this fixture's address, so a fixture
    // must stay where it was built.
    Fixture() {
        vars.set("FAKE_TARNWICK_LOG", log.string());
        vars.set("FAKE_TARNWICK_VERSION", "9.9.9");
        env->log = [this](std::string_view line) { logged.emplace_back(line); };
        env->discover = [this]() -> std::expected<cli::TarnwickCli, cli::CliError> { return handle(); };
    }
    cli::TarnwickCli handle() const { return cli::TarnwickCli(fake_program, dir.path() / "home", true); }
    std::vector<nlohmann::json> runs() const { return read_log(log); }
    // The fake's setup command hangs in a child that writes its process id to the returned file.
    fs::path hang() {
        // Only the path is chosen here. The file appears once the fake has started its child, so a
        // reader has to cope with a missing or empty file.
        const fs::path pid_file = dir.path() / "sleep.pid";
        vars.set("FAKE_TARNWICK_CHROME_FAIL", "hang");
        vars.set("FAKE_TARNWICK_HANG_PID_FILE", pid_file.string());
        return pid_file;
    }
    // Temporary files (the setup command's captures) go to the returned folder of this fixture.
    fs::path temporary_folder() {
        const fs::path temp = dir.path() / "tmp";
        // The folder has to exist before the run, and also for the later listing, because a
        // directory iterator throws on a missing folder.
        fs::create_directories(temp);
        vars.set("TMPDIR", temp.string());
        return temp;
    }
};

// Runs the setup command once per row with a handle given by the test, so neither discovery nor
// installation takes part. Failures fall into two groups: the program could not be started (CLI
// unusable), or it started and ended badly or printed something unusable.
TEST(ChromeSetupPerform, SetupCommandAndOneRunPerErrorKind) {
    struct Row {
        std::string name;
        std::vector<std::pair<std::string, std::string>> vars;
        std::optional<std::string> error;  // none: the fake's result is passed on
        // The two defaults let most rows stop after the error; only the last two rows replace the
        // program or the home folder.
        fs::path program = fake_program;
        std::string home_name = "home";
    };
    // In the last row the home folder's name holds a colon. A colon separates the entries of PATH,
    // so such a folder cannot be written as one entry, and the run has to fail as an unusable CLI.
    const std::vector<Row> rows = {
        {"a result", {}, std::nullopt},
        {"unsuccessful exit", {{"FAKE_TARNWICK_CHROME_FAIL", "stderr"}}, setup_failed},
        {"killed by a signal", {{"FAKE_TARNWICK_CHROME_FAIL", "signal"}}, setup_failed},
        {"text instead of JSON", {{"FAKE_TARNWICK_CHROME_FAIL", "text"}}, invalid_result},
        {"nothing printed", {{"FAKE_TARNWICK_CHROME_FAIL", "empty"}}, invalid_result},
        {"more than the limit", {{"FAKE_TARNWICK_CHROME_FAIL", "mib+1"}}, invalid_result},
        {"program missing", {}, cli_unusable, fs::path("/nonexistent/tarnwick")},
        {"no search path", {}, cli_unusable, fake_program, "home:with-colon"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fixture per row gives an empty log, so the count of one run below belongs to this
        // row alone.
        Fixture f;
        for (const auto& [name, value] : row.vars) f.vars.set(name, value);
        const cli::TarnwickCli handle(row.program, f.dir.path() / row.home_name, true);
        auto result = chrome_setup::perform(*f.env, handle, Action::Verify, SetupOrigin::background());
        if (row.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), *row.error);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ((*result)["action"], "verify");
        auto runs = f.runs();
        ASSERT_EQ(runs.size(), 1u);
        // The whole argument list is compared, so an added, dropped or reordered option fails the
        // test. The wait of 1000 goes with the background origin used in this call.
        EXPECT_EQ(runs[0]["argv"], nlohmann::json({"browser", "extension", "setup", "--action", "verify", "--json",
                                                   "--wait-ms", "1000"}));
        EXPECT_EQ(runs[0]["env"]["TARNWICK_NO_RESPAWN"], "1");
    }

    // The wrapper never reports a missing program from a bounded run; the sentence still has its kind.
    EXPECT_EQ(chrome_setup::error_sentence(cli::CliError::not_found()), "Tarnwick CLI is not installed on this computer.");
    // Four different internal errors shrink to three sentences: environment and I/O errors share
    // one, and the detail text such as "HOME is not set" does not reach the user.
    EXPECT_EQ(chrome_setup::error_sentence(cli::CliError::environment("HOME is not set")), cli_unusable);
    EXPECT_EQ(chrome_setup::error_sentence(cli::CliError::io("x")), cli_unusable);
    EXPECT_EQ(chrome_setup::error_sentence(cli::CliError::command_failed("x")), setup_failed);
    EXPECT_EQ(chrome_setup::error_sentence(cli::CliError::invalid_output("x")), invalid_result);
}


// Nothing but the time limit can end this run, since the fake and its child both hang. The fake's
// child must disappear as well, which needs the whole process group to be killed and not just the
// direct child.
TEST(ChromeSetupPerform, HungChildIsKilledWithItsGroupAtTheTimeLimit) {
    Fixture f;
    const fs::path pid_file = f.hang();
    // Long enough for the fake to have started and logged itself on a loaded machine.
    f.env->setup_limits.time_limit = std::chrono::seconds(10);
    // The poll interval bounds how late the limit is noticed, so a short one keeps the test near
    // ten seconds.
    f.env->setup_limits.poll_interval = std::chrono::milliseconds(10);

    auto result = chrome_setup::perform(*f.env, f.handle(), Action::Install, SetupOrigin::background());
    ASSERT_FALSE(result.has_value());
    // A run that exceeds its limit counts as a failed setup, whereas one ended by a quit is
    // answered with the CLI sentence.
    EXPECT_EQ(result.error(), setup_failed);

    auto runs = f.runs();
    ASSERT_EQ(runs.size(), 1u);
    // The fake logs its own process id before it hangs, so the entry is there although the run
    // never completed.
    const pid_t fake = runs[0]["pid"].get<pid_t>();
    // On a loaded machine the limit can come before the fake has written its child's pid; then only the fake ran.
    const std::string sleeper_text = fs::exists(pid_file) ? test_support::read_file(pid_file) : std::string();
    // The empty text is sorted out first because stoi throws when there are no digits; the line
    // break after the number does no harm, as stoi stops there.
    const std::optional<pid_t> sleeper =
        sleeper_text.empty() ? std::nullopt : std::optional<pid_t>(std::stoi(sleeper_text));
    bool gone = false;
    // Looks up to 500 times with pauses of 10 ms, about 5 seconds. The fake's child is not a child
    // of this process and cannot be waited for, so its end can only be polled.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = test_support::process_gone(fake) && (!sleeper || test_support::process_gone(*sleeper));
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

// Until the hung fake has written its sleeping child's pid.
std::optional<pid_t> hung_child(const fs::path& pid_file) {
    // At most 3000 pauses of 10 ms, about 30 seconds; after that the result is empty and the
    // caller fails its assertion instead of hanging.
    for (int i = 0; i < 3000; ++i) {
        const std::string text = fs::exists(pid_file) ? test_support::read_file(pid_file) : std::string();
        // The closing line break marks a complete write. Without this check a half-written 1234
        // could be read as 12 and the test would watch the wrong process.
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

// Gives a killed process about 5 seconds to disappear, since its end can show a little after the
// run has returned. False means that it was still there after the last look.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (test_support::process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The setup command's capture files left in a temporary folder.
std::vector<std::string> capture_files(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("tarnwick-chrome-")) found.push_back(name);
    }
    return found;
}

// Starts the run on a second thread, waits until the command really hangs, then raises the quit
// flag and expects the run to return with both processes and the capture files gone.
TEST(ChromeSetupPerform, AQuitEndsTheSetupCommandAtOnce) {
    Fixture f;
    const fs::path pid_file = f.hang();
    const fs::path temp = f.temporary_folder();
    // Written by the test thread and read by the running setup, so it has to be atomic. It is
    // declared before the future, whose destructor waits for the run, so the flag outlives its
    // reader even when an assertion leaves the test early.
    std::atomic<bool> quitting{false};
    f.env->quitting = [&] { return quitting.load(); };

    auto running = std::async(std::launch::async, [&] {
        return chrome_setup::perform(*f.env, f.handle(), Action::Install, SetupOrigin::background());
    });
    // Waiting for the child's process id makes sure that the quit meets a command in progress. A
    // flag raised earlier could stop the run before anything started, and there would be nothing
    // to clean up.
    const auto sleeper = hung_child(pid_file);
    ASSERT_TRUE(sleeper.has_value());
    quitting = true;
    // Well before the 60-second limit, which would say that the setup failed.
    auto result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), cli_unusable);
    EXPECT_TRUE(gone_soon(f.runs().at(0)["pid"].get<pid_t>()));
    EXPECT_TRUE(gone_soon(*sleeper));
    EXPECT_EQ(capture_files(temp), std::vector<std::string>());
}

// A launcher script in a folder that runs the fake as a program of the given version.
void write_launcher(const fs::path& home, const std::string& version) {
    // The script sets the version for the fake alone, so it wins over the version in the test's
    // own environment. The exec replaces the shell, so the fake keeps the launcher's process id,
    // and "$@" passes the arguments on unchanged.
    test_support::write_file(home / "bin/tarnwick", "#!/bin/sh\nFAKE_TARNWICK_VERSION=" + version + " exec '" +
                                                        fake_program.string() + "' \"$@\"\n");
    fs::permissions(home / "bin/tarnwick", fs::perms::owner_all);
}

// Walks through program resolution in stages that share one fixture: own version found, other
// version found, installation, reuse, failures, links in the way, no data folder, development
// version. The counters are never reset, so each expected number includes the stages before it,
// and a stage added in the middle shifts the later ones.
TEST(ChromeSetupPerform, ResolvesTheProgramAndTheBrowserRuntime) {
    Fixture f;
    const fs::path data = f.dir.path() / "data";
    const fs::path folder = data / "browser-runtime/1.4.2";
    EXPECT_EQ(chrome_setup::browser_runtime_folder(data, "1.4.2"), folder);
    f.env->data_dir = [&]() -> std::expected<fs::path, std::string> { return data; };

    // The installation runs our installer with a script that writes the launcher, through the run's own launcher.
    const fs::path resources = f.dir.path() / "resources";
    // The script finds its target as the fourth argument: --json, --no-onboard, --prefix, then the
    // folder. It logs its arguments and writes a launcher that always reports 1.4.2. The single
    // quotes around the printf format keep "$@" unexpanded until the launcher itself runs.
    test_support::write_file(resources / "install-cli.sh",
                             "echo \"$*\" >> \"" + (f.dir.path() / "installs.log").string() + "\"\n"
                             "mkdir -p \"$4/bin\"\n"
                             "printf '#!/bin/sh\\nFAKE_TARNWICK_VERSION=1.4.2 exec \"%s\" \"$@\"\\n' '" +
                                 fake_program.string() + "' > \"$4/bin/tarnwick\"\n"
                                                         "chmod 755 \"$4/bin/tarnwick\"\n");
    int installs = 0;
    int launches = 0;
    std::vector<fs::path> bound;
    installer::InstallContext context;
    context.resource_dir = [&]() -> std::expected<fs::path, std::string> { return resources; };
    // An installation that is given a launcher must stay quiet about progress, so a single call
    // fails the test.
    context.progress = [](const nlohmann::ordered_json&) { ADD_FAILURE() << "progress reported with a launcher"; };
    // Passes the installation on to the real installer but wraps the launcher it was given. The
    // count then proves that the script was started through the run's own launcher and not by some
    // other route.
    f.env->install = [&](const fs::path& prefix, std::string_view word, const installer::ChildLauncher& launcher,
                         const std::function<bool()>&) {
        ++installs;
        EXPECT_EQ(prefix, folder);
        EXPECT_EQ(word, "1.4.2");
        installer::ChildLauncher counted = [&](const base::Command& command) {
            ++launches;
            return launcher(command);
        };
        return installer::install_at(context, installer::InstallChannel::Stable, prefix, word, counted);
    };
    // Records which program was bound, to show below that it is the installed one and not the
    // discovered one.
    f.env->bind_browser_runtime = [&](const cli::TarnwickCli& handle) -> std::expected<void, std::string> {
        bound.push_back(handle.program());
        return {};
    };
    // Counts only log entries whose first argument is browser, which is the setup command; other
    // calls of the fake do not disturb the numbers.
    auto setup_runs = [&] {
        std::size_t n = 0;
        for (const auto& run : f.runs()) n += run["argv"][0] == "browser";
        return n;
    };
    const std::string unavailable(chrome_setup::runtime_unavailable);

    // The program of our own version is used as found.
    f.vars.set("FAKE_TARNWICK_VERSION", "1.4.2");
    // No handle is passed from here on, so the run has to call the discovery hook and choose a
    // program by itself.
    EXPECT_TRUE(chrome_setup::perform(*f.env, std::nullopt, Action::Inspect, SetupOrigin::background()).has_value());
    EXPECT_EQ(setup_runs(), 1u);
    EXPECT_EQ(installs, 0);

    // Another version: inspecting installs nothing and fails; installing fills the browser runtime folder.
    f.vars.set("FAKE_TARNWICK_VERSION", "9.9.9");
    // The discovered 9.9.9 does not match 1.4.2 and the runtime folder is still missing.
    // Inspecting is meant to change nothing, so it fails without creating the folder or starting
    // the setup command.
    auto inspected = chrome_setup::perform(*f.env, std::nullopt, Action::Inspect, SetupOrigin::background());
    EXPECT_EQ(inspected.error(), unavailable);
    EXPECT_EQ(installs, 0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(setup_runs(), 1u);

    // Discovery still yields 9.9.9. The run succeeds only because the freshly written launcher
    // reports 1.4.2, is bound, and then carries out the setup command.
    auto installed = chrome_setup::perform(*f.env, std::nullopt, Action::Install, SetupOrigin::background());
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ((*installed)["action"], "install");
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(launches, 1);
    EXPECT_EQ(bound, std::vector<fs::path>{folder / "bin/tarnwick"});
    EXPECT_EQ(setup_runs(), 2u);
    EXPECT_EQ(test_support::read_file(f.dir.path() / "installs.log"),
              "--json --no-onboard --prefix " + folder.string() + " --version 1.4.2 --runtime-only --npm\n");

    // The next run reuses the folder.
    EXPECT_TRUE(chrome_setup::perform(*f.env, std::nullopt, Action::Verify, SetupOrigin::background()).has_value());
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(setup_runs(), 3u);

    // A failed installation or binding is the runtime sentence.
    fs::remove_all(data);
    f.env->bind_browser_runtime = [](const cli::TarnwickCli&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("payload damaged"));
    };
    EXPECT_EQ(chrome_setup::perform(*f.env, std::nullopt, Action::Install, SetupOrigin::background()).error(),
              unavailable);
    fs::remove_all(data);
    // This script fails by itself, which makes the third installation attempt. The setup count
    // stays at 3 through both failures.
    test_support::write_file(resources / "install-cli.sh", "echo broken >&2\nexit 1\n");
    EXPECT_EQ(chrome_setup::perform(*f.env, std::nullopt, Action::Install, SetupOrigin::background()).error(),
              unavailable);
    EXPECT_EQ(installs, 3);
    EXPECT_EQ(setup_runs(), 3u);

    // A folder on the way that is a link or a file is never used or written.
    struct Trap {
        // For the two links, the place they lead to holds a working launcher of the right version.
        // The refusal is therefore due to the link itself and not to a missing or unsuitable
        // program.
        std::string name;
        std::function<void()> make;
    };
    const fs::path elsewhere = f.dir.path() / "elsewhere";
    const std::vector<Trap> traps = {
        {"version folder is a link",
         [&] {
             fs::create_directories(data / "browser-runtime");
             write_launcher(elsewhere, "1.4.2");
             fs::create_directory_symlink(elsewhere, folder);
         }},
        {"browser-runtime is a link",
         [&] {
             fs::create_directories(data);
             fs::create_directories(elsewhere / "1.4.2");
             write_launcher(elsewhere / "1.4.2", "1.4.2");
             fs::create_directory_symlink(elsewhere, data / "browser-runtime");
         }},
        {"version folder is a file", [&] { test_support::write_file(folder, ""); }},
    };
    for (const auto& trap : traps) {
        SCOPED_TRACE(trap.name);
        // Removing a tree deletes a link and not what it points to, so the target folder has to be
        // cleared separately before the next trap is built.
        fs::remove_all(data);
        fs::remove_all(elsewhere);
        trap.make();
        // Compared after the run to show that the obstacle is noticed before the installer is
        // called, so nothing is written through a link.
        const int before = installs;
        EXPECT_EQ(chrome_setup::perform(*f.env, std::nullopt, Action::Install, SetupOrigin::background()).error(),
                  unavailable);
        EXPECT_EQ(installs, before);
    }
    EXPECT_EQ(setup_runs(), 3u);

    // No local data folder.
    f.env->data_dir = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("no HOME")); };
    EXPECT_EQ(chrome_setup::perform(*f.env, std::nullopt, Action::Install, SetupOrigin::background()).error(),
              unavailable);

    // A development build takes any version and never installs; without a program it fails.
    f.env->version = "0.1.0";
    // Version 0.1.0 accepts the discovered 9.9.9 as it is. The data folder hook still fails at
    // this point, which shows that this path does not need the folder.
    EXPECT_TRUE(chrome_setup::perform(*f.env, std::nullopt, Action::Install, SetupOrigin::background()).has_value());
    EXPECT_EQ(setup_runs(), 4u);
    f.env->discover = []() -> std::expected<cli::TarnwickCli, cli::CliError> {
        return std::unexpected(cli::CliError::not_found());
    };
    EXPECT_EQ(chrome_setup::perform(*f.env, std::nullopt, Action::Install, SetupOrigin::background()).error(),
              unavailable);
    EXPECT_EQ(installs, 3);
}

// A run asked for by a settings document carries that document's generation number and must have
// no effect once another document is current. The test changes the document at three moments:
// before the request, just before the child starts, and while the run waits in the queue.
TEST(ChromeSetupDocumentRuns, RunsOnlyForTheCurrentDocument) {
    Fixture f;
    f.env->version = "0.1.0";
    // Read by hooks on other threads while the test changes it, hence atomic, like the flag below
    // it.
    std::atomic<std::uint64_t> current{7};
    std::atomic<bool> refuse_at_start{false};
    f.env->document_is_current = [&](std::uint64_t generation) { return generation == current.load(); };
    // The start of the child is the body passed in here. When the hook refuses, the body is not
    // called, so no process starts for an outdated document.
    f.env->with_document_authority = [&](std::uint64_t generation,
                                         const std::function<void()>& body) -> std::expected<void, std::string> {
        if (refuse_at_start || generation != current.load()) {
            return std::unexpected(std::string("The desktop settings document changed."));
        }
        body();
        return {};
    };
    chrome_setup::ChromeSetup setup(f.env);

    auto ran = setup.run_for_document(Action::Verify, 7);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ((*ran)["action"], "verify");
    const auto children = f.runs().size();  // the version check and the setup command

    // Generation 6 is not the current 7, so the request ends before any child runs; the log keeps
    // its length.
    EXPECT_EQ(setup.run_for_document(Action::Verify, 6).error(), "The native browser document changed.");
    EXPECT_EQ(f.runs().size(), children);

    // The document changes after the last check, before the child starts: the launcher refuses.
    refuse_at_start = true;
    EXPECT_EQ(setup.run_for_document(Action::Verify, 7).error(), cli_unusable);
    refuse_at_start = false;
    std::size_t setups = 0;
    for (const auto& run : f.runs()) setups += run["argv"][0] == "browser";
    EXPECT_EQ(setups, 1u);

    // The document changes while the run waits behind another job.
    std::promise<void> release;
    auto hold = release.get_future().share();
    // Occupies the single worker until the promise is set, so the next run cannot begin before the
    // document has changed.
    ASSERT_TRUE(setup.enqueue([hold] { hold.wait(); }).has_value());
    auto waiting = std::async(std::launch::async, [&] { return setup.run_for_document(Action::Install, 7); });
    // The change comes before the release. Whether the other thread has queued its run by then or
    // not, its job can only start with generation 8 current, so the result does not depend on
    // timing.
    current = 8;
    release.set_value();
    EXPECT_EQ(waiting.get().error(), "The native browser document changed.");
    setups = 0;
    for (const auto& run : f.runs()) setups += run["argv"][0] == "browser";
    EXPECT_EQ(setups, 1u);

    // Quitting ends a run before anything starts.
    f.env->quitting = [] { return true; };
    // Generation 8 is the current one, so the quit alone causes this answer, although the sentence
    // is that of a changed document.
    EXPECT_EQ(setup.run_for_document(Action::Verify, 8).error(), "The native browser document changed.");
}

std::string thread_name_of_this_thread() {
    // The kernel ends this file with a line break, so callers compare with the name plus that
    // break.
    return test_support::read_file("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
}

// Checks first that jobs run one at a time, in order and on one thread other than the caller's,
// then what happens to the queue when a job throws.
TEST(ChromeSetupQueue, OneWorkerRunsJobsInOrderAndARestartedWorkerAfterAFailure) {
    Fixture f;
    chrome_setup::ChromeSetup setup(f.env);
    std::mutex mutex;
    std::vector<std::string> trace;
    std::set<std::thread::id> threads;
    std::string name;
    constexpr int jobs = 5;
    std::promise<void> all_done;
    for (int i = 0; i < jobs; ++i) {
        ASSERT_TRUE(setup.enqueue([&, i] {
                             {
                                 // The lock is dropped before the pause, so a second worker, if
                                 // there were one, could write its begin between this job's begin
                                 // and end and upset the expected order.
                                 std::lock_guard lock(mutex);
                                 trace.push_back("begin " + std::to_string(i));
                                 threads.insert(std::this_thread::get_id());
                                 name = thread_name_of_this_thread();
                             }
                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                             std::lock_guard lock(mutex);
                             trace.push_back("end " + std::to_string(i));
                             // The last job signals only after its final entry, so the test thread
                             // can read the trace without the lock once the wait is over.
                             if (i == jobs - 1) all_done.set_value();
                         })
                        .has_value());
    }
    all_done.get_future().wait();
    std::vector<std::string> expected;
    for (int i = 0; i < jobs; ++i) {
        expected.push_back("begin " + std::to_string(i));
        expected.push_back("end " + std::to_string(i));
    }
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(name, "tarnwick-chrome\n");  // the thread name, cut to the 15 bytes Linux keeps

    // A job that fails outside its own handling ends the worker: the job behind it is dropped, the next one is
    // refused, and the one after starts a new worker.
    std::promise<void> go;
    auto go_future = go.get_future().share();
    ASSERT_TRUE(setup.enqueue([go_future] {
                         go_future.wait();
                         throw std::runtime_error("job fault");
                     })
                    .has_value());
    std::promise<int> dropped;
    auto dropped_future = dropped.get_future();
    // The job owns the promise. When the queue throws the job away, the promise is destroyed
    // without a value, and the waiting future reports that as an error, which proves both that the
    // job never ran and that it was not kept.
    ASSERT_TRUE(setup.enqueue([p = std::move(dropped)]() mutable { p.set_value(1); }).has_value());
    go.set_value();
    EXPECT_THROW(dropped_future.get(), std::future_error);
    // The refusal is given once, and the call after it finds a queue that starts a new worker. A
    // caller who follows the advice to try again therefore succeeds.
    EXPECT_EQ(setup.enqueue([] {}).error(), "Chrome setup worker stopped. Try again.");
    std::promise<std::string> fresh;
    auto fresh_future = fresh.get_future();
    ASSERT_TRUE(setup.enqueue([&fresh] { fresh.set_value(thread_name_of_this_thread()); }).has_value());
    EXPECT_EQ(fresh_future.get(), "tarnwick-chrome\n");
}

// The threads of this process named as the setup worker.
std::size_t setup_workers() {
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "tarnwick-chrome";
    }
    return count;
}

// Stops the queue while one command hangs and another request waits, then checks that the worker,
// the processes and the capture files are gone and that later calls are refused.
TEST(ChromeSetupQueue, StopEndsTheRunItsChildAndTheWorker) {
    Fixture f;
    f.env->version = "0.1.0";
    f.env->document_is_current = [](std::uint64_t) { return true; };
    f.env->with_document_authority = [](std::uint64_t,
                                        const std::function<void()>& body) -> std::expected<void, std::string> {
        body();
        return {};
    };
    const fs::path pid_file = f.hang();
    const fs::path temp = f.temporary_folder();

    // Workers of other queue objects may exist in this process, so the later counts are taken
    // relative to this number.
    const std::size_t before = setup_workers();
    chrome_setup::ChromeSetup setup(f.env);
    // A dashboard run whose command hangs, and a silent run queued behind it.
    auto running = std::async(std::launch::async, [&] { return setup.run_for_document(Action::Verify, 7); });
    const auto sleeper = hung_child(pid_file);
    ASSERT_TRUE(sleeper.has_value());
    setup.request(f.handle(), false);
    EXPECT_EQ(setup_workers(), before + 1);

    setup.stop();
    // Checked without polling: stop has to return only after the worker thread has ended.
    EXPECT_EQ(setup_workers(), before);
    auto answered = running.get();
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), cli_unusable);
    EXPECT_TRUE(gone_soon(f.runs().at(0)["pid"].get<pid_t>()));
    EXPECT_TRUE(gone_soon(*sleeper));
    EXPECT_EQ(capture_files(temp), std::vector<std::string>());
    // The queued run never started, and said nothing.
    EXPECT_EQ(f.runs().size(), 1u);
    EXPECT_TRUE(f.logged.empty());

    // Nothing is taken any more, and no worker comes back.
    EXPECT_EQ(setup.enqueue([] {}).error(), "Chrome setup worker stopped. Try again.");
    // The second refusal in a row shows the difference from a worker lost to a failing job, where
    // the call after the first refusal was accepted again.
    EXPECT_EQ(setup.run_for_document(Action::Verify, 7).error(), "Chrome setup worker stopped. Try again.");
    // A request returns nothing to its caller, so its refusal can only be seen in the log, here
    // without the retry prefix.
    setup.request(std::nullopt, false);
    EXPECT_EQ(f.logged, std::vector<std::string>{"Chrome setup worker stopped. Try again."});
    EXPECT_EQ(setup_workers(), before);
    // Stopping again, with no worker left, has to return as well.
    setup.stop();
}

// Follows one automatic request per row to its outcome in three places: the log, the notices and
// the opened addresses. Without the notify flag only the log may be written; with it, a good
// result opens the store and anything else produces one notice.
TEST(ChromeSetupQueue, RequestLogsNotifiesAndOpensTheStore) {
    struct Row {
        std::string name;
        std::vector<std::pair<std::string, std::string>> vars;
        bool notify;
        bool open_fails = false;
        bool no_program = false;
        std::vector<std::string> logged;
        std::vector<std::string> notes;
        std::vector<std::string> opened;
    };
    // The prefix goes to the log only; the notice carries the bare sentence.
    const std::string retry = "Automatic Chrome setup needs retry: ";
    const std::string attention = "Chrome registration needs attention. Check local setup before opening the Store.";
    const std::string store = "https://chromewebstore.google.com/search/Tarnwick";
    // Here the target is the local host but one flag is false; in the next result both flags are
    // true but the target is remote. Each breaks just one condition, which shows that the store
    // needs all of them.
    const std::string not_allowed =
        R"({"action":"install","target":{"kind":"local-host"},"installation":{"nativeHostRegistered":true,"automaticBootstrapSupported":false}})";
    const std::string remote =
        R"({"action":"install","target":{"kind":"remote"},"installation":{"nativeHostRegistered":true,"automaticBootstrapSupported":true}})";
    // In the row where the store cannot open, the address is still expected, because the hook
    // records it before it fails; that failure leads to a notice and not to a log line.
    const std::vector<Row> rows = {
        {"silent success", {}, false, false, false, {}, {}, {}},
        {"silent failure", {{"FAKE_TARNWICK_CHROME_FAIL", "exit1"}}, false, false, false, {retry + setup_failed}, {}, {}},
        {"silent start-up without a program", {}, false, false, true,
         {retry + std::string(chrome_setup::runtime_unavailable)}, {}, {}},
        {"announced failure", {{"FAKE_TARNWICK_CHROME_FAIL", "exit1"}}, true, false, false, {retry + setup_failed},
         {setup_failed}, {}},
        {"store opened", {}, true, false, false, {}, {}, {store}},
        {"store cannot open", {}, true, true, false, {}, {"Could not open the Chrome Web Store."}, {store}},
        {"a flag is false", {{"FAKE_TARNWICK_CHROME_JSON", not_allowed}}, true, false, false, {}, {attention}, {}},
        {"not this computer", {{"FAKE_TARNWICK_CHROME_JSON", remote}}, true, false, false, {}, {attention}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        for (const auto& [name, value] : row.vars) f.vars.set(name, value);
        f.env->version = "0.1.0";
        if (row.no_program) {
            f.env->discover = []() -> std::expected<cli::TarnwickCli, cli::CliError> {
                return std::unexpected(cli::CliError::not_found());
            };
        }
        std::vector<std::string> notes;
        std::vector<std::string> opened;
        f.env->notify = [&](std::string_view title, std::string_view body) {
            EXPECT_EQ(title, "Chrome setup needs attention");
            notes.emplace_back(body);
        };
        f.env->open_url = [&](std::string_view url) -> std::expected<void, std::string> {
            opened.emplace_back(url);
            if (row.open_fails) return std::unexpected(std::string("no browser"));
            return {};
        };
        chrome_setup::ChromeSetup setup(f.env);
        // An absent handle makes the run look for a program itself, which fails through the hook
        // set above.
        setup.request(row.no_program ? std::nullopt : std::optional(f.handle()), row.notify);
        std::promise<void> done;
        // Jobs run in order, so this marker runs only after the request is finished. Waiting for
        // it makes the collected lists complete and keeps the local variables alive while the
        // hooks use them.
        ASSERT_TRUE(setup.enqueue([&] { done.set_value(); }).has_value());
        done.get_future().wait();
        EXPECT_EQ(f.logged, row.logged);
        EXPECT_EQ(notes, row.notes);
        EXPECT_EQ(opened, row.opened);
        for (const auto& run : f.runs()) {
            if (run["argv"][0] == "browser") {
                // Index 4 holds the action: browser, extension, setup, --action, then the word. A
                // request always installs, whether it announces its outcome or not.
                EXPECT_EQ(run["argv"][4], "install");
            }
        }
    }

    // A quit that begins while the run is in progress drops its outcome silently.
    Fixture f;
    f.vars.set("FAKE_TARNWICK_CHROME_FAIL", "exit1");
    // Becomes true as soon as the fake has logged itself, so the run is allowed to start and the
    // quit then falls in the middle of it.
    f.env->quitting = [&] { return !f.runs().empty(); };
    int notes = 0;
    f.env->notify = [&](std::string_view, std::string_view) { ++notes; };
    chrome_setup::ChromeSetup setup(f.env);
    setup.request(f.handle(), true);
    std::promise<void> done;
    // The marker is still accepted although a quit is under way, so the end of the request can be
    // awaited as before.
    ASSERT_TRUE(setup.enqueue([&] { done.set_value(); }).has_value());
    done.get_future().wait();
    // Shows that the command did run, so the silence checked next comes from dropping the outcome
    // and not from skipping the run.
    EXPECT_EQ(f.runs().size(), 1u);
    EXPECT_TRUE(f.logged.empty());
    EXPECT_EQ(notes, 0);
}

}  // namespace

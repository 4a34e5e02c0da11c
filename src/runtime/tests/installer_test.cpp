/*
 * Covers the installer from argument building to real runs: first the mapping from channel and
 * version to script arguments, then bash runs through install_at, and last the launcher probe
 * managed_launcher_absent. The runs share a pattern: an InstallContext whose resource_dir names
 * the folder holding install-cli.sh is handed to install_at, which blocks until it has an outcome.
 * Output is checked on two routes, the live progress events and the error text in the returned
 * expected. Most tests write a small stub script into a temporary directory; the InstallCliScript
 * tests run the repository's own script, with npm set offline.
 */
#include "runtime/installer.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "test_support/child.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace {

using installer::InstallChannel;
namespace fs = std::filesystem;

// Stable passes the app version through, except that exactly 0.1.0 becomes "latest"; Beta and Dev
// ignore the version and give "beta" and "main". The 0.1.0-rc1 row shows that the exception
// compares the whole string, since a prefix match would turn it into "latest" as well.
TEST(InstallChannelTest, VersionWordsMethodsAndJsonNames) {
    struct Row {
        InstallChannel channel;
        std::string app_version;
        std::string word;
        std::vector<std::string> method;
    };
    // Matters to the Dev row alone, where the checkout directory is derived from it:
    // /home/u/.tarnwick plus dev/tarnwick. The --npm rows must come out the same for any prefix.
    const fs::path prefix = "/home/u/.tarnwick";
    const std::vector<Row> rows = {
        {InstallChannel::Stable, "1.4.2", "1.4.2", {"--npm"}},
        {InstallChannel::Stable, "2.0.0", "2.0.0", {"--npm"}},
        {InstallChannel::Stable, "0.1.0", "latest", {"--npm"}},
        {InstallChannel::Stable, "0.1.0-rc1", "0.1.0-rc1", {"--npm"}},
        {InstallChannel::Beta, "1.4.2", "beta", {"--npm"}},
        {InstallChannel::Beta, "0.1.0", "beta", {"--npm"}},
        {InstallChannel::Dev, "1.4.2", "main", {"--install-method", "git", "--git-dir", "/home/u/.tarnwick/dev/tarnwick"}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows carry no name, so the index is what tells a failing row apart.
        SCOPED_TRACE(i);
        EXPECT_EQ(installer::version_word(rows[i].channel, rows[i].app_version), rows[i].word);
        EXPECT_EQ(installer::method_args(rows[i].channel, prefix), rows[i].method);
    }

    // Round trip: the name written for a channel must read back as that same channel, so changing
    // a name on one side only breaks here.
    for (auto channel : {InstallChannel::Stable, InstallChannel::Beta, InstallChannel::Dev}) {
        auto read = installer::channel_from_json(nlohmann::json(installer::channel_name(channel)));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, channel);
    }
    // Reading is strict: case counts ("Stable" is refused), and a value that is not a string gives
    // no channel, even an array that holds a valid name.
    for (const auto& bad : {nlohmann::json("Stable"), nlohmann::json("nightly"), nlohmann::json(""),
                            nlohmann::json(1), nlohmann::json(nullptr), nlohmann::json::array({"beta"})}) {
        EXPECT_FALSE(installer::channel_from_json(bad).has_value()) << bad.dump();
    }
}

TEST(InstallerScriptCommand, CommandLineAndEnvironment) {
    // The order of the arguments is part of the contract: a stub script further down picks the
    // prefix out by its position. The channel's method arguments come last, after --runtime-only.
    const auto dev = installer::script_command("/res/install-cli.sh", InstallChannel::Dev, "/p", "main");
    EXPECT_EQ(dev.program, "bash");
    EXPECT_EQ(dev.args, (std::vector<std::string>{"/res/install-cli.sh", "--json", "--no-onboard", "--prefix", "/p",
                                                  "--version", "main", "--runtime-only", "--install-method", "git",
                                                  "--git-dir", "/p/dev/tarnwick"}));
    // A null stdin keeps the script from waiting for an answer nobody can give, and both outputs
    // must be pipes because progress and error text are read from them.
    EXPECT_EQ(dev.stdin_mode, base::Stdio::Null);
    EXPECT_EQ(dev.stdout_mode, base::Stdio::Pipe);
    EXPECT_EQ(dev.stderr_mode, base::Stdio::Pipe);
    // The environment is inherited rather than built anew, which lets the variables set by the
    // tests below reach the script.
    EXPECT_FALSE(dev.env_clear);
    EXPECT_FALSE(dev.cwd.has_value());
    const auto stable = installer::script_command("/res/install-cli.sh", InstallChannel::Stable, "/p", "latest");
    EXPECT_EQ(stable.args, (std::vector<std::string>{"/res/install-cli.sh", "--json", "--no-onboard", "--prefix", "/p",
                                                     "--version", "latest", "--runtime-only", "--npm"}));

    // What the script really gets: only LD_LIBRARY_PATH is gone; PATH is our own, not the program's search path.
    test_support::TempDir dir;
    // printf repeats its format for each argument, so one line comes out per argument and a split
    // argument would show as two. ${NAME-unset} prints "unset" only for a variable that does not
    // exist; one set to an empty string would print nothing after the equals sign. The final read
    // fails at once on a null stdin, which is what prints stdin-empty.
    test_support::write_file(dir.path() / "install-cli.sh",
                             "printf 'arg=%s\\n' \"$@\"\n"
                             "echo \"ld=${LD_LIBRARY_PATH-unset}\"\n"
                             "echo \"keep=${INSTALLER_TEST_KEEP-unset}\"\n"
                             "echo \"path=$PATH\"\n"
                             "echo \"cwd=$PWD\"\n"
                             "read -r line || echo stdin-empty\n");
    test_support::ScopedEnv env;
    // Set in the test's own process so that the script would inherit it if it were not removed;
    // the second variable proves that the rest of the environment survives.
    env.set("LD_LIBRARY_PATH", "/nowhere/lib");
    env.set("INSTALLER_TEST_KEEP", "kept value");
    std::vector<std::string> lines;
    installer::InstallContext context;
    context.resource_dir = [&]() -> std::expected<fs::path, std::string> { return dir.path(); };
    context.progress = [&](const nlohmann::ordered_json& payload) {
        EXPECT_EQ(payload["stream"], "stdout");
        lines.push_back(payload["line"].get<std::string>());
    };
    // The space in the prefix checks that it arrives as a single argument. The stub only prints,
    // so the directory need not exist.
    ASSERT_TRUE(installer::install_at(context, InstallChannel::Beta, "/some prefix", "beta", std::nullopt));
    const std::vector<std::string> expected = {
        "arg=--json", "arg=--no-onboard", "arg=--prefix", "arg=/some prefix", "arg=--version", "arg=beta",
        "arg=--runtime-only", "arg=--npm", "ld=unset", "keep=kept value",
        "path=" + std::string(::getenv("PATH")), "cwd=" + fs::current_path().string(), "stdin-empty"};
    EXPECT_EQ(lines, expected);
}

// Holds copies of the texts, so it stays valid after run_script has dropped its temporary
// directory. A default outcome counts as success, until the result of install_at replaces it.
struct RunResult {
    std::expected<void, std::string> outcome;
    std::vector<std::pair<std::string, std::string>> events;  // stream, line
};

// Runs a script body as the bundled installer on the Stable channel and gathers what came back.
// The flag chooses between install_at starting the process itself and starting it through a
// ChildLauncher; callers use it to check that the error text is the same on both routes while
// progress events arrive on the first only.
RunResult run_script(const std::string& script, bool with_launcher) {
    test_support::TempDir dir;
    test_support::write_file(dir.path() / "install-cli.sh", script);
    RunResult result;
    installer::InstallContext context;
    context.resource_dir = [&]() -> std::expected<fs::path, std::string> { return dir.path(); };
    context.progress = [&](const nlohmann::ordered_json& payload) {
        // Rebuilds the payload from its two fields and compares the serialized text. As
        // ordered_json keeps insertion order, this catches an extra or renamed field and also a
        // changed key order.
        EXPECT_EQ(payload.dump(), nlohmann::ordered_json(installer::progress_payload(
                                      payload["stream"].get<std::string>(), payload["line"].get<std::string>()))
                                      .dump());
        result.events.emplace_back(payload["stream"].get<std::string>(), payload["line"].get<std::string>());
    };
    // Lends its executor to spawn and is never run here, since install_at does the waiting itself.
    // It is declared before the launcher that refers to it, so it is destroyed after it.
    boost::asio::io_context io;
    std::optional<installer::ChildLauncher> launcher;
    if (with_launcher) {
        launcher = [&io](const base::Command& command) -> std::expected<base::Child, std::string> {
            auto child = base::spawn(io.get_executor(), command);
            if (!child) return std::unexpected(child.error().message);
            return std::move(*child);
        };
    }
    result.outcome = installer::install_at(context, InstallChannel::Stable, dir.path() / "prefix", "1.0.0", launcher);
    return result;
}

std::string numbered(int from, int to, std::string_view prefix) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        if (!out.empty()) out += '\n';
        out += std::string(prefix) + std::to_string(i);
    }
    return out;
}

TEST(InstallerRun, ProgressTailAndExitMessages) {
    struct Row {
        std::string name;
        std::string script;
        bool launcher;
        std::optional<std::string> error;  // none: success
        std::size_t events;                // how many progress events (0 with a launcher)
    };
    const std::string thirty_lines = "for i in $(seq 1 30); do echo \"line $i\"; done\nexit 1\n";
    // A line counts as an event when it is a JSON object with an "event" key, even if the value is
    // null, the key is not first or spaces surround the object. Such lines stay out of the tail,
    // on stderr too, and with nothing left the message ends right after the exit status, without a
    // line break.
    const std::string only_events =
        "echo '{\"event\":\"start\",\"message\":\"a\"}'\n"
        "echo '{\"event\":null}' >&2\n"
        "echo '  {\"message\":\"x\", \"event\":\"step\"}  '\n"
        "exit 2\n";
    // The near misses in the JSON row, an array, a key called "events" and a bare string, must
    // remain in the tail. A missing error text means success, apart from the row with both pipes,
    // which fails with a text that cannot be fixed in advance and is handled by name in the loop.
    const std::vector<Row> rows = {
        {"thirty plain lines", thirty_lines, false, "Installer exited with exit status: 1\n" + numbered(7, 30, "line "), 30},
        {"thirty plain lines, launcher", thirty_lines, true,
         "Installer exited with exit status: 1\n" + numbered(7, 30, "line "), 0},
        {"only event lines", only_events, false, "Installer exited with exit status: 2", 3},
        {"only event lines, launcher", only_events, true, "Installer exited with exit status: 2", 0},
        {"other JSON stays in the tail", "echo '[1,2]'\necho '{\"events\":1}'\necho '\"event\"'\nexit 3\n", false,
         "Installer exited with exit status: 3\n[1,2]\n{\"events\":1}\n\"event\"", 3},
        {"both pipes interleave into one tail", "echo out1\necho err1 >&2\necho out2\nexit 4\n", false,
         std::nullopt, 3},
        {"blank lines are kept", "echo a\necho\necho b\nexit 5\n", false, "Installer exited with exit status: 5\na\n\nb", 3},
        {"carriage returns and a last line without a break", "printf 'a\\r\\nb\\nc'\nexit 6\n", false,
         "Installer exited with exit status: 6\na\nb\nc", 3},
        {"killed by a signal", "echo before\nkill -9 $$\n", false, "Installer exited with signal: 9 (SIGKILL)\nbefore", 1},
        {"success", "echo fine\necho '{\"event\":\"done\"}'\n", false, std::nullopt, 2},
        {"success, launcher", "echo fine\n", true, std::nullopt, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = run_script(row.script, row.launcher);
        EXPECT_EQ(result.events.size(), row.events);
        // Must come before the check of row.error: this row has none, so falling through would
        // demand success from a script that exits with 4. Renaming the row means changing this
        // string as well.
        if (row.name == "both pipes interleave into one tail") {
            // No order between the pipes is promised, only within each.
            ASSERT_FALSE(result.outcome.has_value());
            const auto& text = result.outcome.error();
            EXPECT_THAT(text, testing::StartsWith("Installer exited with exit status: 4\n"));
            EXPECT_THAT(text, testing::HasSubstr("err1"));
            EXPECT_LT(text.find("out1"), text.find("out2"));
            continue;
        }
        if (row.error) {
            ASSERT_FALSE(result.outcome.has_value());
            EXPECT_EQ(result.outcome.error(), *row.error);
        } else {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on an outcome that holds a value.
            EXPECT_TRUE(result.outcome.has_value()) << result.outcome.error();
        }
    }

    // Every line reaches the page with its stream, events included, in the order of its pipe.
    auto run = run_script("echo '{\"event\":\"start\"}'\necho warn >&2\necho plain\nexit 1\n", false);
    // Only the stdout events are compared in order, because "warn" travels through the other pipe
    // and may land anywhere among them. The total of 3 then accounts for it.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& event : run.events)
        if (event.first == "stdout") out.push_back(event);
    EXPECT_EQ(out, (std::vector<std::pair<std::string, std::string>>{{"stdout", "{\"event\":\"start\"}"},
                                                                     {"stdout", "plain"}}));
    EXPECT_EQ(run.events.size(), 3u);
}

TEST(InstallerRun, InvalidUtf8IsDecodedLossilyAndBothPipesAreDrained) {
    // A stray byte on each pipe, then far more output than a pipe holds on both: the installation still ends well
    // and every line arrives.
    const std::string script =
        "printf 'bad \\377 byte\\n'\n"
        "printf 'half \\303\\n' >&2\n"
        "for i in $(seq 1 5000); do echo \"out line $i with some padding to fill the pipe\"; done\n"
        "for i in $(seq 1 5000); do echo \"err line $i with some padding to fill the pipe\" >&2; done\n"
        "echo last\n";
    auto result = run_script(script, false);
    EXPECT_TRUE(result.outcome.has_value()) << result.outcome.error();
    // stdout carries the bad line, 5000 numbered ones and "last", 5002 in all; stderr carries the
    // half line and 5000 numbered ones, 5001. Together that is 10003.
    ASSERT_EQ(result.events.size(), 10003u);
    std::vector<std::string> out;
    std::vector<std::string> err;
    for (const auto& [stream, line] : result.events) (stream == "stdout" ? out : err).push_back(line);
    ASSERT_EQ(out.size(), 5002u);
    ASSERT_EQ(err.size(), 5001u);
    // Octal 377 is the byte 0xFF, which UTF-8 never uses, and 303 is 0xC3, the first half of a
    // two-byte sequence cut off by the line break. Each turns into one U+FFFD, the bytes EF BF BD.
    // The space after \xBD matters: a hex escape takes in following hex digits, and the b of
    // "byte" is one.
    EXPECT_EQ(out.front(), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(err.front(), "half \xEF\xBF\xBD");
    EXPECT_EQ(out.back(), "last");
    EXPECT_EQ(err.back(), "err line 5000 with some padding to fill the pipe");

    // The tail of a failed run shows the replaced text too.
    auto failed = run_script("printf 'caf\\351\\n' >&2\nexit 1\n", false);
    ASSERT_FALSE(failed.outcome.has_value());
    EXPECT_EQ(failed.outcome.error(), "Installer exited with exit status: 1\ncaf\xEF\xBF\xBD");
}

TEST(InstallerRun, FailuresBeforeTheScriptAndThePayloadLauncher) {
    test_support::TempDir dir;
    // $4 is the prefix: bash counts --json, --no-onboard and --prefix as $1 to $3. The file it
    // touches is the proof that the script ran, and the prefix directory has to exist for touch to
    // succeed.
    test_support::write_file(dir.path() / "install-cli.sh", "touch \"$4/ran\"\necho ran\n");
    fs::create_directories(dir.path() / "prefix");
    const fs::path marker = dir.path() / "prefix/ran";

    installer::InstallContext context;
    context.resource_dir = [&]() -> std::expected<fs::path, std::string> { return dir.path(); };
    boost::asio::io_context io;
    // Captures the context by reference, so each callback assigned below takes effect at the next
    // call. The cases therefore build on one another, and a callback stays in force until it is
    // replaced.
    auto install = [&](const std::optional<installer::ChildLauncher>& launcher = std::nullopt) {
        return installer::install_at(context, InstallChannel::Stable, dir.path() / "prefix", "1.0.0", launcher);
    };

    // The payload's package: the launcher is published and nothing is started.
    std::vector<fs::path> published;
    context.payload_launcher = [&](const fs::path& prefix) -> std::expected<bool, std::string> {
        published.push_back(prefix);
        return true;
    };
    EXPECT_TRUE(install().has_value());
    EXPECT_EQ(published, std::vector<fs::path>{dir.path() / "prefix"});
    // The checks that the marker is absent have to precede the first run that really starts the
    // script, because nothing removes the marker afterwards.
    EXPECT_FALSE(fs::exists(marker));

    // An error here ends the installation with its text unchanged; it does not fall back to the
    // script.
    context.payload_launcher = [](const fs::path&) -> std::expected<bool, std::string> {
        return std::unexpected(std::string("The runtime payload is damaged."));
    };
    EXPECT_EQ(install().error(), "The runtime payload is damaged.");
    EXPECT_FALSE(fs::exists(marker));

    // No package in the payload: the script runs.
    context.payload_launcher = [](const fs::path&) -> std::expected<bool, std::string> { return false; };
    EXPECT_TRUE(install().has_value());
    EXPECT_TRUE(fs::exists(marker));

    context.resource_dir = []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("no executable path"));
    };
    EXPECT_EQ(install().error(), "Bundled installer is unavailable: no executable path");

    // A missing script still starts bash, whose complaint ends up in the message.
    context.resource_dir = [&]() -> std::expected<fs::path, std::string> { return dir.path() / "missing"; };
    auto missing = install();
    ASSERT_FALSE(missing.has_value());
    // bash exits with 127 when it cannot find the script file it was given, so this surfaces as a
    // failed run and not as a failure to start.
    EXPECT_THAT(missing.error(), testing::StartsWith("Installer exited with exit status: 127\n"));
    EXPECT_THAT(missing.error(), testing::HasSubstr("install-cli.sh"));

    context.resource_dir = [&]() -> std::expected<fs::path, std::string> { return dir.path(); };
    EXPECT_EQ(install([](const base::Command&) -> std::expected<base::Child, std::string> {
                  return std::unexpected(std::string("Tarnwick is quitting."));
              }).error(),
              "Could not start bundled installer: Tarnwick is quitting.");
    // Takes the command by value in order to change it before spawning. With stdout sent to null
    // the child has no such pipe, and install_at must report that rather than treat the output as
    // empty. The next case does the same for stderr.
    EXPECT_EQ(install([&](base::Command command) -> std::expected<base::Child, std::string> {
                  command.stdout_to(base::Stdio::Null);
                  return std::move(*base::spawn(io.get_executor(), command));
              }).error(),
              "Could not read installer output");
    EXPECT_EQ(install([&](base::Command command) -> std::expected<base::Child, std::string> {
                  command.stderr_to(base::Stdio::Null);
                  return std::move(*base::spawn(io.get_executor(), command));
              }).error(),
              "Could not read installer errors");
}

TEST(InstallerRun, AStopKillsTheScriptWithEverythingItStarted) {
    // The script leaves a child of its own holding both pipes, then waits for it.
    test_support::TempDir dir;
    const fs::path pid_file = dir.path() / "sleep.pid";
    test_support::write_file(dir.path() / "install-cli.sh",
                             "sleep 60 &\necho \"$!\" > \"" + pid_file.string() + "\"\necho started\nwait\n");
    installer::InstallContext context;
    context.resource_dir = [&]() -> std::expected<fs::path, std::string> { return dir.path(); };
    // Written by the test while the installation runs on another thread, hence atomic.
    std::atomic<bool> stopping{false};
    context.stop = [&] { return stopping.load(); };
    boost::asio::io_context io;
    const installer::ChildLauncher launcher = [&io](const base::Command& command)
        -> std::expected<base::Child, std::string> {
        auto child = base::spawn(io.get_executor(), command);
        if (!child) return std::unexpected(child.error().message);
        return std::move(*child);
    };
    // install_at blocks, so it needs its own thread for the test to stop it midway. The explicit
    // async policy matters: a deferred call would not begin before get(), and the pid file awaited
    // below would never appear.
    auto running = std::async(std::launch::async, [&] {
        return installer::install_at(context, InstallChannel::Stable, dir.path() / "prefix", "1.0.0", launcher);
    });
    std::string sleeper;
    // Waits up to 30 seconds (3000 times 10 ms) for the line break and not just for the file: the
    // shell creates the file before echo writes to it, so an early read may find it empty.
    for (int i = 0; i < 3000 && (sleeper.empty() || sleeper.back() != '\n'); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fs::exists(pid_file)) sleeper = test_support::read_file(pid_file);
    }
    ASSERT_FALSE(sleeper.empty());
    stopping = true;
    // Well before the sleep's minute, after which the script would end well.
    auto outcome = running.get();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "The installation was stopped.");
    bool gone = false;
    // The sleep may take a moment to disappear after install_at has returned, so this polls for up
    // to 5 seconds. stoi stops at the line break that follows the number.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = test_support::process_gone(std::stoi(sleeper));
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

// Our installation script, for real, against a package tarball the test builds: npm stays offline and its
// registry points at a closed loopback port, so nothing leaves this machine.
TEST(InstallCliScript, InstallsALocalPackageWithAWorkingLauncher) {
    test_support::TempDir dir;
    const fs::path package = dir.path() / "src/package";
    test_support::write_file(package / "package.json",
                             R"({"name":"tarnwick","version":"3.2.1","bin":{"tarnwick":"dist/entry.js"}})");
    test_support::write_file(package / "dist/entry.js",
                             "#!/usr/bin/env node\n"
                             "if (process.argv[2] === '--version') console.log('Tarnwick 3.2.1 (test)');\n"
                             "else console.log(JSON.stringify(process.argv.slice(2)));\n");
    const fs::path tarball = dir.path() / "tarnwick-3.2.1.tgz";
    // The -C option makes package/ the top folder of the archive, the layout npm gives its own
    // tarballs.
    ASSERT_EQ(std::system(("tar -czf '" + tarball.string() + "' -C '" + (dir.path() / "src").string() + "' package")
                              .c_str()),
              0);

    const fs::path home = dir.path() / "home/.tarnwick";
    test_support::ScopedEnv env;
    // Moves the home directory and npm's cache into the temporary directory, so the run neither
    // reads nor changes the files of whoever starts the test.
    env.set("HOME", (dir.path() / "home").string());
    env.set("npm_config_offline", "true");
    env.set("npm_config_registry", "http://127.0.0.1:9/");
    env.set("npm_config_cache", (dir.path() / "npm-cache").string());
    env.set("npm_config_update_notifier", "false");
    env.set("TARNWICK_INSTALL_PACKAGE", tarball.string());

    std::vector<std::pair<std::string, std::string>> events;
    installer::InstallContext context;
    context.resource_dir = []() -> std::expected<fs::path, std::string> { return fs::path(ORMEL_REPO_ROOT) / "scripts"; };
    context.progress = [&](const nlohmann::ordered_json& payload) {
        events.emplace_back(payload["stream"].get<std::string>(), payload["line"].get<std::string>());
    };
    auto outcome = installer::install_at(context, InstallChannel::Stable, home,
                                         installer::version_word(InstallChannel::Stable, "3.2.1"), std::nullopt);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();

    // The launcher has the installer's form the managed launcher code recognises.
    const fs::path entry = fs::canonical(home / "lib/node_modules/tarnwick/dist/entry.js");
    EXPECT_EQ(test_support::read_file(home / "bin/tarnwick"),
              "#!/usr/bin/env bash\nset -euo pipefail\nexec \"" + home.string() + "/tools/node/bin/node\" \"" +
                  entry.string() + "\" \"$@\"\n");
    // 0111 covers the execute bits of owner, group and others; all three must be set.
    EXPECT_EQ(test_support::file_mode(home / "bin/tarnwick") & 0111, 0111u);
    EXPECT_FALSE(installer::managed_launcher_absent(home).value());

    boost::asio::io_context io;
    // The argument with a space shows that the launcher's quoted "$@" passes arguments on unsplit.
    // As the first one is not --version, the entry script prints them as a JSON array.
    base::Command run((home / "bin/tarnwick").string(), {"a b", "--json"});
    run.stdout_to(base::Stdio::Pipe);
    auto child = base::spawn(io.get_executor(), run);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    std::string buffer;
    std::string line;
    // The coroutine writes to locals by reference, which is fine because io.run() returns only
    // after it has finished. If the read fails, line stays empty and the comparison below reports
    // it.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto read = co_await base::read_line(*child->stdout_pipe(), buffer, 4096);
            if (read) line = *read;
        },
        boost::asio::detached);
    io.run();
    EXPECT_EQ(line, R"(["a b","--json"])");
    EXPECT_TRUE(child->wait_blocking()->success());

    bool saw_event = false;
    bool saw_plain = false;
    for (const auto& [stream, text] : events) {
        // With exceptions switched off, parse returns a discarded value for plain text, so
        // ordinary output lines pass through this loop without throwing.
        auto value = nlohmann::json::parse(text, nullptr, false);
        if (!value.is_discarded() && value.is_object() && value.contains("event")) saw_event = true;
        if (text == "Installed: Tarnwick 3.2.1 (test)") saw_plain = true;
    }
    EXPECT_TRUE(saw_event);
    EXPECT_TRUE(saw_plain);

    // A package source that is not there fails with a plain sentence in the message.
    env.set("TARNWICK_INSTALL_PACKAGE", (dir.path() / "missing.tgz").string());
    auto missing = installer::install_at(context, InstallChannel::Stable, dir.path() / "other", "3.2.1", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), testing::StartsWith("Installer exited with exit status: 1\n"));
    EXPECT_THAT(missing.error(), testing::HasSubstr("error: package source not found: " +
                                                    (dir.path() / "missing.tgz").string()));
}

// The dev channel: a git checkout of a local repository, built with npm inside the prefix, then updated in place.
TEST(InstallCliScript, DevChannelBuildsAGitCheckoutInsideThePrefix) {
    test_support::TempDir dir;
    const fs::path repo = dir.path() / "repo";
    // The build step only copies one file and the package names no dependencies, so npm can build
    // it offline. Comparing dist/entry.js with src/entry.js later shows whether a build took
    // place.
    test_support::write_file(repo / "package.json",
                             R"({"name":"tarnwick","version":"0.0.0-dev","scripts":{"build":"mkdir -p dist && cp src/entry.js dist/entry.js"}})");
    test_support::write_file(repo / "src/entry.js", "console.log('Tarnwick 0.0.0-dev');\n");
    test_support::ScopedEnv env;
    env.set("HOME", (dir.path() / "home").string());
    env.set("GIT_CONFIG_NOSYSTEM", "1");
    env.set("npm_config_offline", "true");
    env.set("npm_config_registry", "http://127.0.0.1:9/");
    env.set("npm_config_cache", (dir.path() / "npm-cache").string());
    env.set("npm_config_update_notifier", "false");
    env.set("TARNWICK_INSTALL_GIT_URL", repo.string());
    // Ends in a space so that a subcommand can be appended. The identity is given on the command
    // line because HOME points into the temporary directory and the system configuration is
    // switched off, which leaves git without a name to commit under.
    const std::string git = "git -C '" + repo.string() + "' -c user.name=test -c user.email=test@example.invalid ";
    // The branch is named explicitly, as the installations below ask for "main" and git's default
    // branch name depends on its configuration.
    ASSERT_EQ(std::system(("git init -q -b main '" + repo.string() + "' && " + git + "add -A && " + git +
                           "commit -q -m one")
                              .c_str()),
              0);

    const fs::path home = dir.path() / "home/.tarnwick";
    installer::InstallContext context;
    context.resource_dir = []() -> std::expected<fs::path, std::string> { return fs::path(ORMEL_REPO_ROOT) / "scripts"; };
    auto first = installer::install_at(context, InstallChannel::Dev, home, "main", std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error();
    const fs::path entry = fs::canonical(home / "dev/tarnwick/dist/entry.js");
    EXPECT_EQ(test_support::read_file(home / "bin/tarnwick"),
              "#!/usr/bin/env bash\nset -euo pipefail\nexec \"" + home.string() + "/tools/node/bin/node\" \"" +
                  entry.string() + "\" \"$@\"\n");

    // A second run updates the existing checkout to the branch's new state.
    test_support::write_file(repo / "src/entry.js", "console.log('Tarnwick 0.0.1-dev');\n");
    // -a is enough, since the changed file is already tracked. Without the commit the checkout
    // would have nothing new to fetch.
    ASSERT_EQ(std::system((git + "commit -q -am two").c_str()), 0);
    auto second = installer::install_at(context, InstallChannel::Dev, home, "main", std::nullopt);
    ASSERT_TRUE(second.has_value()) << second.error();
    // Reads the built file inside the prefix, not the source, so it fails if the checkout was
    // updated but not built again.
    EXPECT_EQ(test_support::read_file(entry), "console.log('Tarnwick 0.0.1-dev');\n");

    // Without a repository to clone the script says so.
    env.unset("TARNWICK_INSTALL_GIT_URL");
    auto missing = installer::install_at(context, InstallChannel::Dev, dir.path() / "other", "main", std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(),
                testing::HasSubstr("error: no git source: set TARNWICK_INSTALL_GIT_URL to the repository"));
}

// The result has three outcomes: true when nothing is there, false when something is, and an error
// when that cannot be told. Comparing the expected directly with a bool also fails on an error, so
// no separate has_value check is needed.
TEST(ManagedLauncherAbsent, LooksAtTheLauncherWithoutFollowingIt) {
    test_support::TempDir dir;
    auto home = [&](const std::string& name) { return dir.path() / name; };

    fs::create_directories(home("empty"));
    EXPECT_EQ(installer::managed_launcher_absent(home("empty")), true);
    EXPECT_EQ(installer::managed_launcher_absent(home("no-such-home")), true);

    test_support::write_file(home("file") / "bin/tarnwick", "#!/bin/sh\n");
    EXPECT_EQ(installer::managed_launcher_absent(home("file")), false);

    fs::create_directories(home("dangling") / "bin");
    // The link's target does not exist, so a check that follows links would call the launcher
    // absent. The link itself occupies the path and has to count as present.
    fs::create_symlink(home("dangling") / "nowhere", home("dangling") / "bin/tarnwick");
    EXPECT_EQ(installer::managed_launcher_absent(home("dangling")), false);

    fs::create_directories(home("folder") / "bin/tarnwick");
    EXPECT_EQ(installer::managed_launcher_absent(home("folder")), false);

    // A regular file where the bin directory should be makes the lookup fail with ENOTDIR, number
    // 20 on Linux. Unlike a missing home, this is reported as an error and not as an absent
    // launcher.
    test_support::write_file(home("bin-is-file") / "bin", "");
    auto broken = installer::managed_launcher_absent(home("bin-is-file"));
    ASSERT_FALSE(broken.has_value());
    EXPECT_THAT(broken.error(), testing::StartsWith("Could not inspect the existing CLI launcher: "));
    EXPECT_THAT(broken.error(), testing::HasSubstr("(os error 20)"));
}

}  // namespace

/*
 * Checks the test helpers against the real system: environment variables, folders, child processes
 * and sockets. The scoped helpers are used in an inner block, and the state they must put back or
 * remove is checked after it ends. The child process tests run small shell scripts whose output
 * and way of ending are known. The server test speaks HTTP over a plain socket, which lets it
 * choose when the request is sent.
 */
#include "test_support/child.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"
#include "test_support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <system_error>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper bound for waits that should end much sooner, generous so that a busy machine does not
// fail them.
constexpr Duration kWait = 20s;

// Keeps an unset variable apart from one set to the empty string, which `getenv` tells by a null
// pointer.
std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(ScopedEnv, RestoresEveryVariableAsItWasEvenWhenChangedTwice) {
    ::setenv("TS_KEEP", "old", 1);
    ::setenv("TS_GONE", "there", 1);
    ::unsetenv("TS_NEW");
    {
        ScopedEnv env;
        env.set("TS_KEEP", "first");
        // The second change must not replace the remembered value: the block has to end with "old"
        // restored, not "first".
        env.set("TS_KEEP", "second");
        env.unset("TS_GONE");
        env.set("TS_NEW", "");
        EXPECT_EQ(env_value("TS_KEEP"), "second");
        EXPECT_EQ(env_value("TS_GONE"), std::nullopt);
        EXPECT_EQ(env_value("TS_NEW"), "");
    }
    EXPECT_EQ(env_value("TS_KEEP"), "old");
    EXPECT_EQ(env_value("TS_GONE"), "there");
    // A variable that did not exist before must be removed again, not left empty.
    EXPECT_EQ(env_value("TS_NEW"), std::nullopt);
    ::unsetenv("TS_KEEP");
    ::unsetenv("TS_GONE");
}

TEST(ScopedCwd, ReturnsToTheEarlierFolder) {
    const auto before = fs::current_path();
    // Declared outside the block so that the folder is removed only after the working directory
    // has moved out of it.
    TempDir dir;
    {
        ScopedCwd cwd(dir.path());
        // The temporary path may lead through a symbolic link, while the current directory is
        // reported resolved.
        EXPECT_EQ(fs::current_path(), fs::canonical(dir.path()));
    }
    EXPECT_EQ(fs::current_path(), before);
}

TEST(TempDir, PrivateFreshFolderUnderTmpdirRemovedWithReadOnlyFoldersInside) {
    TempDir outer;
    // Declared after `outer`, so TMPDIR is restored before the folder it points to is removed.
    ScopedEnv env;
    env.set("TMPDIR", outer.path().string());
    fs::path made;
    {
        TempDir dir("support-test");
        made = dir.path();
        EXPECT_EQ(made.parent_path(), outer.path());
        EXPECT_TRUE(made.filename().string().starts_with("support-test."));
        EXPECT_EQ(file_mode(made), 0700u);
        EXPECT_TRUE(fs::is_empty(made));
        write_file(made / "locked" / "inner" / "file", "x");
        // Mode 0500 on both folders stops an ordinary user from deleting their entries, so the
        // removal has to give write permission back first.
        fs::permissions(made / "locked" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(made / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    }
    EXPECT_FALSE(fs::exists(made));
}

TEST(TempDir, LeavesTheModeOfFoldersBehindLinksAlone) {
    TempDir outside;
    write_file(outside.path() / "kept", "x");
    fs::permissions(outside.path(), fs::perms::owner_read | fs::perms::owner_exec);
    {
        TempDir dir;
        // If the removal followed this link while opening up folders, the mode of `outside` would
        // no longer be 0500, and its file could be lost.
        fs::create_directory_symlink(outside.path(), dir.path() / "link");
    }
    EXPECT_EQ(file_mode(outside.path()), 0500u);
    EXPECT_EQ(read_file(outside.path() / "kept"), "x");
    fs::permissions(outside.path(), fs::perms::owner_all);
}

TEST(TempDir, RefusesToGoOnWithoutAFolder) {
    TempDir outer;
    ScopedEnv env;
    // A TMPDIR that does not exist makes the creation fail with ENOENT, which must reach the
    // caller as an exception.
    env.set("TMPDIR", (outer.path() / "missing").string());
    try {
        TempDir dir;
        ADD_FAILURE() << "made " << dir.path();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::error_code(ENOENT, std::system_category()));
    }
}

TEST(Files, WriteReadModeAndNames) {
    TempDir dir;
    const auto file = dir.path() / "a" / "b" / "note.txt";
    // The explicit length of 8 keeps the zero byte and what follows it; a plain literal would end
    // at "one".
    write_file(file, std::string("one\0two\n", 8));
    EXPECT_EQ(read_file(file), std::string("one\0two\n", 8));
    // Five bytes over eight: without truncation the old ending "wo\n" would remain after "short".
    write_file(file, "short");
    EXPECT_EQ(read_file(file), "short");
    EXPECT_EQ(read_file(dir.path() / "missing"), "");

    ::chmod(file.c_str(), 0640);
    EXPECT_EQ(file_mode(file), 0640u);
    EXPECT_EQ(file_mode(dir.path() / "missing"), 0u);

    write_file(dir.path() / "state.json.bad-1", "");
    write_file(dir.path() / "state.json.bad-2", "");
    write_file(dir.path() / "state.json", "");
    auto names = names_starting_with(dir.path(), "state.json.bad-");
    // Directory entries come in no particular order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"state.json.bad-1", "state.json.bad-2"}));
    // An empty prefix fits any name, so the empty result here comes from the missing folder alone.
    EXPECT_TRUE(names_starting_with(dir.path() / "missing", "").empty());
}

TEST(ChildRunner, CollectsBothStreamsLineByLineAndTheExitCode) {
    ScopedEnv env;
    env.set("TS_REMOVED", "still here");
    ChildRunner child("/bin/sh",
                      {"-c", "echo \"out $TS_ADDED\"; echo err1 >&2; printf 'tail' >&2; echo \"[${TS_REMOVED-}]\"; "
                             "exit 3"},
                      {{"TS_ADDED", "value"}, {"TS_REMOVED", std::nullopt}});
    ASSERT_EQ(child.spawn_error(), "");
    EXPECT_EQ(child.wait_exit(kWait), 3);
    EXPECT_TRUE(child.has_exited());
    EXPECT_EQ(child.out_lines(), (std::vector<std::string>{"out value", "[]"}));
    EXPECT_EQ(child.err_lines(), (std::vector<std::string>{"err1", "tail"}));
    EXPECT_EQ(child.err_lines_starting_with("err"), (std::vector<std::string>{"err1"}));
}

TEST(ChildRunner, AMissingProgramIsReportedAndNeverWaitedFor) {
    ChildRunner child("/nonexistent/program", {}, {});
    EXPECT_EQ(child.spawn_error(), "No such file or directory (os error 2)");
    // A program that never started counts as exited, yet has neither an exit code nor a status.
    EXPECT_TRUE(child.has_exited());
    EXPECT_EQ(child.wait_exit(kWait), std::nullopt);
    EXPECT_EQ(child.exit_status(), std::nullopt);
}

TEST(ChildRunner, InterruptReachesTheProgramWhichEndsItsOwnWay) {
    ChildRunner child("/bin/sh", {"-c", "trap 'echo caught >&2; exit 7' INT; echo ready >&2; "
                                        "while :; do sleep 0.05; done"},
                      {});
    // The script prints "ready" after setting its trap; an interrupt sent earlier would kill the
    // shell instead of giving exit code 7. The shell runs the trap once the current sleep ends,
    // hence the short sleeps.
    ASSERT_TRUE(child.wait_for_err_line("ready", kWait));
    child.interrupt();
    EXPECT_EQ(child.wait_exit(kWait), 7);
    EXPECT_TRUE(child.wait_for_err([](const std::string& line) { return line == "caught"; }, kWait));
}

TEST(ChildRunner, AProgramKilledBySignalHasNoExitCode) {
    ChildRunner child("/bin/sh", {"-c", "kill -TERM $$"}, {});
    EXPECT_EQ(child.wait_exit(kWait), std::nullopt);
    // The exit code is missing here just as for a program that never started; the status tells the
    // two apart.
    const auto status = child.exit_status();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, SIGTERM);
}

TEST(ChildRunner, WaitsForSeveralMatchingLines) {
    ChildRunner child("/bin/sh", {"-c", "for i in 1 2 3; do echo line$i >&2; done; sleep 30"}, {});
    EXPECT_TRUE(child.wait_for_err([](const std::string& line) { return line.starts_with("line"); }, kWait, 3));
    // Only three lines are ever printed, so a wait for four must run out. The long sleep keeps the
    // program alive meanwhile, so the wait cannot end because of its exit.
    EXPECT_FALSE(child.wait_for_err([](const std::string& line) { return line.starts_with("line"); }, 10ms, 4));
}

TEST(ChildRunner, AProgramStillRunningIsKilledAndReapedWithTheRunner) {
    pid_t pid = 0;
    {
        // `exec` keeps the shell's pid, so the printed number is that of the running sleep.
        ChildRunner child("/bin/sh", {"-c", "echo $$ >&2; exec sleep 30"}, {});
        ASSERT_TRUE(child.wait_for_err([](const std::string&) { return true; }, kWait));
        pid = static_cast<pid_t>(std::stol(child.err_lines().front()));
        EXPECT_FALSE(child.has_exited());
    }
    // Signal 0 only asks whether the process exists. A killed but unreaped child would still be
    // found, so ESRCH shows that it was reaped too.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A browser opens connections before it knows what it will ask on them; on a loaded machine the request can come
// seconds later, and it must get its page, not an answer that was sent before it was asked.
TEST(LoopbackServer, AConnectionOpenedAheadOfItsRequestGetsThePageWhenItAsks) {
    LoopbackServer server;
    server.add("/page", "text/html", "<p>page</p>");
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The server polls in steps of 50 ms, so about fifty polls pass with no request before one
    // arrives.
    std::this_thread::sleep_for(2500ms);
    const std::string request = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(s, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string response;
    char buffer[4096];
    // The server closes the connection after its answer, so reading to the end yields the whole
    // response.
    for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<std::size_t>(n));
    ::close(s);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\n<p>page</p>")) << response;

    // One that closes, or is still silent when the server stops, gets nothing and holds nothing up.
    const int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Returns only after the serving thread and its client threads are joined; they notice the
    // stop within a poll of 50 ms, even though `idle` is still open.
    server.refuse();
    // Zero is an orderly close after the server accepted the connection; -1 is possible if it was
    // still queued when the listener closed.
    EXPECT_LE(::recv(idle, buffer, sizeof buffer, 0), 0);
    ::close(idle);
}

}  // namespace
}  // namespace test_support

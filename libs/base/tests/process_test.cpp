/*
 * Runs real programs such as sh, cat, head and sleep to check how child processes are spawned,
 * waited for, killed, captured and read line by line. Coroutine tests go through run_async, which
 * serves an io_context from several threads and hands back the coroutine's result, while others
 * spawn on a local io_context and use the blocking wait or run the context on the test's own
 * thread. Small wrappers turn a spawn, a wait or a captured run into text or error values that can
 * be compared. Tests about killing make this process a subreaper, then poll until the group leader
 * has been reaped and its group is empty. Several tests change process-wide state, such as signal
 * handling, descriptor 2 or the pidfd switch, and restore it so that later tests start from the
 * same ground.
 */
#include "base/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sched.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Child;
using base::Command;
using base::ExitStatus;
using base::Stdio;

// Runs a coroutine on an io_context served by several threads, as the program's runtime is.
template <class F>
auto run_async(F make, int threads = 3) {
    // `make` stays in this frame until the threads are joined. That matters because a coroutine
    // lambda reaches its captures through the closure object, which must therefore outlive the
    // coroutine.
    asio::io_context io;
    // Queued before any thread calls run(), because run() returns at once on a context that has no
    // work.
    auto fut = asio::co_spawn(io, make(), asio::use_future);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    // run() returns only when the context has no work left, so the join also waits for handlers
    // that outlive the coroutine. After that get() cannot block, and it rethrows an exception the
    // coroutine ended with.
    for (auto& t : pool) t.join();
    return fut.get();
}

// Expected values for comparisons: one has a code and no signal, the other a signal and no code,
// both with the last field false.
ExitStatus exited(int code) { return ExitStatus{code, std::nullopt, false}; }
ExitStatus killed_by(int sig) { return ExitStatus{std::nullopt, sig, false}; }

// A fresh folder for one test, removed afterwards.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // string rather than a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path write(const std::string& name, const std::string& content, mode_t mode) const {
        auto p = path / name;
        // The temporary stream is closed at the end of this statement, so the content is complete
        // before the mode changes and before the file is executed; Linux refuses to execute a file
        // that is still open for writing. The chmod that follows sets the mode exactly, whatever
        // the umask is.
        std::ofstream(p) << content;
        ::chmod(p.c_str(), mode);
        return p;
    }
};

// The spawned child's exit status, or the spawn error text.
std::string run_status(const Command& command) {
    // Capturing by reference is fine here because run_async returns only after the coroutine has
    // finished. The "spawn: " and "wait: " prefixes let a test tell which of the two steps failed.
    return run_async([&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto child = base::spawn(ex, command);
        if (!child) co_return "spawn: " + child.error().message;
        auto status = co_await child->wait();
        if (!status) co_return "wait: " + status.error().message;
        co_return status->to_string();
    });
}

// Holds plain strings for easy comparison. When the run fails, both outputs are empty and the
// status starts with "error: ".
struct Captured {
    std::string out;
    std::string err;
    std::string status;
};

// Runs the command with both outputs captured (limits of 1 MiB), or reports why it could not.
Captured run_capture(Command command) {
    return run_async([&]() -> asio::awaitable<Captured> {
        auto ex = co_await asio::this_coro::executor;
        auto r = co_await base::run_captured(ex, command, base::CaptureLimits{});
        // A run error wraps a process error and adds the stage it came from, hence the two steps
        // to the text.
        if (!r) co_return Captured{"", "", "error: " + r.error().error.message};
        co_return Captured{r->out.bytes, r->err.bytes, r->status.to_string()};
    });
}

// run_captured on the multi-threaded runtime.
std::expected<base::RunOutput, base::RunError> run_limited(Command command, base::CaptureLimits limits,
                                                           std::optional<std::chrono::steady_clock::duration> timeout =
                                                               std::nullopt) {
    // Returns the full result, so a test can look at totals, truncation, the time-out flag and the
    // failing stage, which run_capture drops.
    return run_async([&]() -> asio::awaitable<std::expected<base::RunOutput, base::RunError>> {
        auto ex = co_await asio::this_coro::executor;
        co_return co_await base::run_captured(ex, command, limits, timeout);
    });
}

// Polls, a bounded number of rounds, until `pid` is no longer a child of ours (reaped by someone else), without
// reaping it here.
bool reaped_eventually(pid_t pid) {
    // 3000 rounds with 10 ms of sleep give about 30 seconds, enough for a loaded machine and still
    // an end for a failing test.
    for (int round = 0; round < 3000; ++round) {
        siginfo_t info{};
        // WNOWAIT leaves an exited child in its waitable state, so this probe never takes the
        // status away from the code under test. While the child runs or is a zombie the call
        // returns 0 and polling goes on; ECHILD appears once someone else has reaped it.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Makes orphans of a killed group come back to this process, so that a test can reap them and then see that no
// process of the group is left.
struct Subreaper {
    // A descendant whose parent dies is now reparented to this process instead of to init. Without
    // that, waitpid here could not collect it. The setting is process-wide, so the destructor has
    // to clear it.
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Collects whatever part of the group has become a child of ours, then asks whether the group
// still exists. It would reap the leader too, so a test that wants to know whether the leader was
// reaped by its owner has to call reaped_eventually first.
bool group_gone_eventually(pid_t pgid) {
    for (int round = 0; round < 3000; ++round) {
        // A zombie still counts as a member of its group, so the orphans must be collected before
        // the check below can succeed. The loop stops at 0, when no member has exited yet, or at
        // -1, when none is our child.
        while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
        }
        // Signal 0 delivers nothing and only tests for existence; ESRCH means that the group has
        // no member left.
        if (::kill(-pgid, 0) == -1 && errno == ESRCH) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(ProcessExitStatus, ReportsCodesAndSignalsOfRealChildren) {
    struct Case {
        Command command;
        ExitStatus expected;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Command("true"), exited(0), "exit status: 0"},
        {Command("false"), exited(1), "exit status: 1"},
        {Command("sh", {"-c", "exit 3"}), exited(3), "exit status: 3"},
        {Command("sh", {"-c", "exit 255"}), exited(255), "exit status: 255"},
        {Command("sh", {"-c", "kill -9 $$"}), killed_by(SIGKILL), "signal: 9 (SIGKILL)"},
        {Command("sh", {"-c", "kill -TERM $$"}), killed_by(SIGTERM), "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The coroutine passes both a spawn error and a wait error on through the same expected,
        // so the assertion below can print the text of either.
        auto status = run_async([&]() -> asio::awaitable<std::expected<ExitStatus, base::ProcessError>> {
            auto ex = co_await asio::this_coro::executor;
            auto child = base::spawn(ex, c.command);
            if (!child) co_return std::unexpected(child.error());
            co_return co_await child->wait();
        });
        ASSERT_TRUE(status.has_value()) << status.error().message;
        EXPECT_EQ(*status, c.expected);
        EXPECT_EQ(status->to_string(), c.text);
        // A killed child has no code, and an empty optional compared with 0 is false, so success()
        // must be false for signals as well as for non-zero codes.
        EXPECT_EQ(status->success(), c.expected.code == 0);
    }
}

// On Linux a wait status word keeps the exit code in bits 8 to 15, the signal in the low seven
// bits and the core dump flag in 0x80. So 7 << 8 means exit code 7, and SIGABRT | 0x80 is 6 + 128
// = 134, signal 6 with a core dump.
TEST(ProcessExitStatus, DecodesWaitStatusWords) {
    EXPECT_EQ(ExitStatus::from_wait_status(0), exited(0));
    EXPECT_EQ(ExitStatus::from_wait_status(7 << 8), exited(7));
    EXPECT_EQ(ExitStatus::from_wait_status(SIGKILL), killed_by(SIGKILL));
    auto dumped = ExitStatus::from_wait_status(SIGABRT | 0x80);
    EXPECT_EQ(dumped.to_string(), "signal: 6 (SIGABRT) (core dumped)");
    EXPECT_FALSE(dumped.success());
}

TEST(ProcessSpawn, StartFailuresAreErrorsWithTheSystemText) {
    TempDir dir;
    // Mode 0644 has no execute bit, which is what makes the start fail with "Permission denied".
    auto plain = dir.write("plain.txt", "not a program\n", 0644);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape. The file may be executed and starts with the ELF magic, but what follows is no
    // valid header, so the kernel answers "Exec format error".
    auto no_shebang = dir.write("garbage", "\x7f" "ELF-but-not-really", 0755);
    struct Case {
        std::string name;
        Command command;
        std::string expected;
    };
    // Strings with a NUL inside are built with an explicit length, since the constructor taking
    // only a pointer would stop at the NUL and the case would test nothing.
    const std::vector<Case> cases = {
        {"missing program", Command("definitely-not-a-program-4711"), "No such file or directory (os error 2)"},
        {"empty program", Command(""), "No such file or directory (os error 2)"},
        {"missing path", Command("/nonexistent/bin/tool"), "No such file or directory (os error 2)"},
        {"not executable", Command(plain.string()), "Permission denied (os error 13)"},
        {"a folder", Command(dir.path.string()), "Permission denied (os error 13)"},
        {"not a program", Command(no_shebang.string()), "Exec format error (os error 8)"},
        {"missing working folder", Command("true").current_dir(dir.path / "nope"),
         "No such file or directory (os error 2)"},
        {"working folder is a file", Command("true").current_dir(plain), "Not a directory (os error 20)"},
        {"NUL in an argument", Command("echo", {std::string("a\0b", 3)}), "nul byte found in provided data"},
        {"NUL in the program", Command(std::string("tr\0ue", 5)), "nul byte found in provided data"},
        {"NUL in a value", Command("true").env("X", std::string("a\0b", 3)), "nul byte found in provided data"},
        {"= in a name", Command("true").env("A=B", "1"), "invalid environment variable name \"A=B\""},
        {"empty name", Command("true").env("", "1"), "invalid environment variable name \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The prefix shows that spawn itself returned the failure. A child that started and then
        // exited because its exec failed would give an exit status here instead.
        EXPECT_EQ(run_status(c.command), "spawn: " + c.expected);
    }
}

TEST(ProcessSpawn, ErrorCarriesTheErrorCode) {
    // The context is never run: a failed start has to come back from the spawn call itself,
    // without any handler being served.
    asio::io_context io;
    auto r = base::spawn(io.get_executor(), Command("definitely-not-a-program-4711"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::error_code(ENOENT, std::system_category()));
    EXPECT_EQ(base::ProcessError::from_errno(EACCES).message, "Permission denied (os error 13)");
}

TEST(ProcessSpawn, SearchesThePathTheChildWillHave) {
    TempDir first;
    TempDir second;
    // An unusable candidate earlier on the path is passed over, as execvp does.
    first.write("ormel-tool", "#!/bin/sh\necho wrong\n", 0644);
    // Both folders hold a file of the same name. Only the second one is executable, and the texts
    // differ, so the output tells which was started.
    second.write("ormel-tool", "#!/bin/sh\necho \"found $1\"\n", 0755);
    auto path = first.path.string() + ":" + second.path.string();
    // The two folders are not on this process's own path, so the tool is found only if the search
    // uses the PATH given to the child. That PATH is enough for the script, whose interpreter is
    // named absolutely and whose echo is built into the shell.
    auto r = run_capture(Command("ormel-tool", {"it"}).env("PATH", path));
    EXPECT_EQ(r.status, "exit status: 0");
    EXPECT_EQ(r.out, "found it\n");

    // Only unusable candidates: the search reports them rather than "not found".
    EXPECT_EQ(run_status(Command("ormel-tool").env("PATH", first.path.string())),
              "spawn: Permission denied (os error 13)");
}

TEST(ProcessSpawn, ArgumentsAreNeverSeenByAShell) {
    // printf reuses its format until the arguments run out, so each argument comes back followed
    // by a bar. A shell would have expanded $HOME and *, removed the quotes and dropped the empty
    // argument; here five arguments give five bars, the last one after nothing.
    auto r = run_capture(Command("printf", {"%s|", "a b", "$HOME", "*", "'q'", ""}));
    EXPECT_EQ(r.out, "a b|$HOME|*|'q'||");
}

TEST(ProcessSpawn, EnvironmentChangesApplyInOrderOnTopOfOurs) {
    ::setenv("ORMEL_PROCESS_INHERITED", "from-parent", 1);
    ::setenv("ORMEL_PROCESS_REMOVED", "present", 1);
    // ${NAME-unset} gives "unset" only when the variable is absent, not when it is empty, so a
    // real removal is told apart from setting an empty value.
    auto script = "printf '%s|%s|%s|%s' \"$ORMEL_PROCESS_INHERITED\" \"$ORMEL_PROCESS_ADDED\" "
                  "\"${ORMEL_PROCESS_REMOVED-unset}\" \"$ORMEL_PROCESS_TWICE\"";
    auto r = run_capture(Command("sh", {"-c", script})
                             .env("ORMEL_PROCESS_ADDED", "added value")
                             .remove_env("ORMEL_PROCESS_REMOVED")
                             .env("ORMEL_PROCESS_TWICE", "first")
                             .env("ORMEL_PROCESS_TWICE", "second"));
    EXPECT_EQ(r.out, "from-parent|added value|unset|second");

    // Overriding an inherited variable replaces it (only one entry reaches the child).
    auto over = run_capture(Command("env").env("ORMEL_PROCESS_INHERITED", "child"));
    // env prints every entry it received, so a second entry with the old value would show up in
    // the check that follows.
    EXPECT_THAT(over.out, testing::HasSubstr("ORMEL_PROCESS_INHERITED=child\n"));
    EXPECT_THAT(over.out, testing::Not(testing::HasSubstr("from-parent")));

    // clear_env comes first, and the variable set after it must survive. The program itself must
    // still be found although the child is given no PATH.
    auto cleared = run_capture(Command("env").clear_env().env("ONLY", "1"));
    EXPECT_EQ(cleared.out, "ONLY=1\n");
    ::unsetenv("ORMEL_PROCESS_INHERITED");
    ::unsetenv("ORMEL_PROCESS_REMOVED");
}

TEST(ProcessSpawn, RunsInTheGivenWorkingFolder) {
    TempDir dir;
    auto r = run_capture(Command("pwd").current_dir(dir.path));
    // The temporary folder may be reached through a symbolic link, while pwd prints the resolved
    // path, so the expectation is resolved too.
    EXPECT_EQ(r.out, std::filesystem::canonical(dir.path).string() + "\n");
    // A program named with a slash is found relative to that folder.
    dir.write("local.sh", "#!/bin/sh\necho local\n", 0755);
    EXPECT_EQ(run_capture(Command("./local.sh").current_dir(dir.path)).out, "local\n");
}

TEST(ProcessSpawn, ChildLeadsItsOwnProcessGroup) {
    auto r = run_async([]() -> asio::awaitable<std::pair<pid_t, pid_t>> {
        auto ex = co_await asio::this_coro::executor;
        auto child = base::spawn(ex, Command("sleep", {"100"}));
        if (!child) co_return std::pair<pid_t, pid_t>{-1, -1};
        // The group is read before the kill and the wait, because the pid stops naming this child
        // once it has been reaped.
        std::pair<pid_t, pid_t> ids{child->pid(), ::getpgid(child->pid())};
        (void)child->kill();
        (void)co_await child->wait();
        co_return ids;
    });
    ASSERT_GT(r.first, 0);
    // A group's id is the pid of its leader, so equal numbers mean that the child leads. Being
    // apart from our own group is what allows a signal to the whole group without hitting the test
    // process.
    EXPECT_EQ(r.second, r.first);
    EXPECT_NE(r.second, ::getpgrp());
}

// What a child spawned with its stdout to a pipe writes there (up to 4 KiB), read on `io` until the pipe ends.
std::string stdout_text(asio::io_context& io, Child& child) {
    // This moves the pipe out of the child, so the helper works once per child and needs one
    // spawned with its stdout to a pipe; otherwise there is nothing to dereference.
    auto out = child.take_stdout();
    auto fut = asio::co_spawn(io, base::capture_bounded(*out, 4096), asio::use_future);
    // Runs on the calling thread until the capture has finished. The context is stopped after that
    // and would need a restart before another run, so callers use a new one for each child.
    io.run();
    auto capture = fut.get();
    return capture ? capture->bytes : "error: " + capture.error().message;
}

TEST(ProcessSpawn, ChildStartsWithNoBlockedOrIgnoredSignals) {
    // Ignore one signal and block another here; the child must see neither.
    struct sigaction ign {};
    struct sigaction old_int {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ign, &old_int);
    // A real-time one too, whose bit lies in the upper half of the mask.
    const int realtime = SIGRTMIN + 5;
    struct sigaction old_rt {};
    ::sigaction(realtime, &ign, &old_rt);
    sigset_t usr1;
    sigset_t old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    asio::io_context io;
    // Both the blocked mask and ignored signals survive an exec, so they reach the child unless
    // the spawn resets them. grep reads its own status file and thereby reports the state it was
    // started with.
    auto child = base::spawn(io.get_executor(),
                             Command("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}).stdout_to(Stdio::Pipe));
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(realtime, &old_rt, nullptr);
    // Our own signal state is already restored at this point, so a failing assertion cannot carry
    // the changes into later tests.
    ASSERT_TRUE(child.has_value()) << child.error().message;
    std::istringstream lines(stdout_text(io, *child));
    std::string blk_label, blk_hex, ign_label, ign_hex;
    // The kernel lists SigBlk before SigIgn, each as a label, white space and a hex mask, so four
    // extractions read both lines.
    lines >> blk_label >> blk_hex >> ign_label >> ign_hex;
    EXPECT_EQ(blk_label, "SigBlk:");
    EXPECT_EQ(std::stoull(blk_hex, nullptr, 16), 0u);
    ASSERT_EQ(ign_label, "SigIgn:");
    // The C library keeps its own two internal real-time signals ignored in a spawned child; every standard
    // signal must be back at its default.
    auto standard_signals = (1ull << 31) - 1;
    EXPECT_EQ(std::stoull(ign_hex, nullptr, 16) & standard_signals, 0u) << ign_hex;
    EXPECT_EQ(std::stoull(ign_hex, nullptr, 16) & (1ull << (realtime - 1)), 0u) << ign_hex;
}

// The "Cpus_allowed_list:" line of a status file in /proc.
std::string allowed_list(const std::string& status_file) {
    std::ifstream in(status_file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Cpus_allowed_list:")) return line;
    // Also the result when the file cannot be opened.
    return "";
}

TEST(ProcessSpawn, ChildMayUseTheProcessorsItsParentMayUseAndTheParentKeepsThem) {
    // Affinity belongs to a thread, and 0 names the calling one. The original mask is kept to be
    // put back at the end.
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> ours;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &original)) ours.push_back(cpu);
    // All of them, two, and one (where the child cannot be started elsewhere anyway).
    std::vector<std::vector<int>> masks{ours};
    // With one or two processors this mask would equal the full one, so it is added only above
    // two. Processors 0 to 7, for example, give the masks 0-7, then 0 and 7, then 7 alone.
    if (ours.size() > 2) masks.push_back({ours[0], ours.back()});
    masks.push_back({ours.back()});
    for (const auto& cpus : masks) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : cpus) CPU_SET(cpu, &set);
        ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
        // thread-self is the thread whose mask was just set, while /proc/self would show the main
        // thread. The line is read before the spawn and is the expectation for both the parent and
        // the child.
        const std::string expected = allowed_list("/proc/thread-self/status");
        asio::io_context io;
        auto child = base::spawn(io.get_executor(), Command("grep", {"^Cpus_allowed_list:", "/proc/self/status"})
                                                        .stdout_to(Stdio::Pipe));
        // Read again after the spawn: if starting the child changes this thread's affinity for a
        // moment, it has to be back by the time spawn returns.
        cpu_set_t after;
        ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
        EXPECT_TRUE(CPU_EQUAL(&after, &set)) << expected;
        EXPECT_EQ(allowed_list("/proc/thread-self/status"), expected);
        ASSERT_TRUE(child.has_value()) << child.error().message;
        EXPECT_EQ(stdout_text(io, *child), expected + "\n");
    }
    // Without this, the rest of the tests would stay on the single processor of the last mask.
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
}

TEST(ProcessSpawn, OurOtherDescriptorsDoNotReachTheChild) {
    // Opened without close-on-exec, as a careless library might.
    int leaky = ::open("/dev/null", O_RDONLY);
    // A number below 3 would be a standard stream, which the child has open in any case, and the
    // check would prove nothing.
    ASSERT_GE(leaky, 3);
    // $$ is the shell's own pid, so the script looks into the child's descriptor table, at the
    // number the parent has open.
    auto script = "if [ -e /proc/$$/fd/" + std::to_string(leaky) + " ]; then echo leaked; else echo closed; fi";
    auto r = run_capture(Command("sh", {"-c", script}));
    ::close(leaky);
    EXPECT_EQ(r.out, "closed\n");
}

TEST(ProcessSpawn, NullAndPipeStreamsAreWhatWasAskedFor) {
    asio::io_context io;
    // No stream was asked for as a pipe, so all three accessors must give null.
    auto none = base::spawn(io.get_executor(), Command("true"));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->stdin_pipe(), nullptr);
    EXPECT_EQ(none->stdout_pipe(), nullptr);
    EXPECT_EQ(none->stderr_pipe(), nullptr);

    auto piped = base::spawn(io.get_executor(),
                             Command("true").stdin_to(Stdio::Pipe).stdout_to(Stdio::Pipe).stderr_to(Stdio::Pipe));
    ASSERT_TRUE(piped.has_value());
    EXPECT_NE(piped->stdin_pipe(), nullptr);
    EXPECT_NE(piped->stdout_pipe(), nullptr);
    EXPECT_NE(piped->stderr_pipe(), nullptr);
    // Taking a pipe moves it out: the accessor then gives null and a second take is empty, so a
    // pipe has one owner at a time.
    auto taken = piped->take_stdout();
    EXPECT_TRUE(taken.has_value());
    EXPECT_EQ(piped->stdout_pipe(), nullptr);
    EXPECT_FALSE(piped->take_stdout().has_value());

    // A null stdin reads end of file at once.
    auto r = run_capture(Command("cat"));
    EXPECT_EQ(r.status, "exit status: 0");
    EXPECT_EQ(r.out, "");
}

TEST(ProcessSpawn, InheritedStderrIsOurs) {
    // Both ends are close-on-exec, but the copy that dup2 places on descriptor 2 is not, since
    // dup2 clears that flag on the new descriptor.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    int saved = ::dup(2);
    ::dup2(fds[1], 2);
    asio::io_context io;
    // stdout is left at its default, so "to-null" must not turn up in the pipe. Descriptor 2 is
    // the pipe only around this call and is restored before anything is asserted.
    auto child = base::spawn(io.get_executor(),
                             Command("sh", {"-c", "echo to-inherited >&2; echo to-null"}).stderr_to(Stdio::Inherit));
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fds[1]);
    ASSERT_TRUE(child.has_value());
    ASSERT_TRUE(child->wait_blocking().has_value());
    char buf[64] = {};
    // The child has exited and our write ends are closed, so this read cannot block: it returns
    // the bytes if there are any, otherwise 0 for end of file.
    auto n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "to-inherited\n");
}

TEST(ProcessSpawn, StdoutToAGivenDescriptorLandsInItsFile) {
    TempDir dir;
    auto path = dir.path / "capture";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    asio::io_context io;
    // stderr goes to a pipe that nobody reads. The few bytes fit into it, so the child does not
    // block, and they must not appear in the file.
    auto child = base::spawn(io.get_executor(), Command("sh", {"-c", "echo into-file; echo not-here >&2"})
                                                    .stdout_to_fd(fd)
                                                    .stderr_to(Stdio::Pipe));
    // Ours may go at once: the child holds its own copy.
    ::close(fd);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(child->stdout_pipe(), nullptr);
    // Reading the file only after the exit makes sure that the child has written everything.
    ASSERT_TRUE(child->wait_blocking().has_value());
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "into-file\n");

    // A descriptor that was never given is refused before anything starts.
    auto refused = base::spawn(io.get_executor(), Command("true").stdout_to(Stdio::Fd));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, std::error_code(EBADF, std::system_category()));
}

TEST(ProcessSpawn, DescriptorsAtTheirOwnNumberOrClosedReachTheChildAsAsked) {
    TempDir dir;
    auto path = dir.path / "capture";
    int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // Our standard error becomes the file for a moment, marked close-on-exec: given as the child's standard error,
    // it is already in place and must reach the child all the same.
    int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ::dup2(file, 2);
    ::fcntl(2, F_SETFD, FD_CLOEXEC);
    Command command("sh", {"-c", "echo onto-two >&2"});
    // The fields are set directly so that source and target are both 2. dup2 with equal numbers
    // does nothing and leaves close-on-exec set, so copying alone would lose the stream at the
    // exec.
    command.stderr_mode = Stdio::Fd;
    command.stdio_fds[2] = 2;
    asio::io_context io;
    auto child = base::spawn(io.get_executor(), command);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    ASSERT_TRUE(child->wait_blocking().has_value());
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "onto-two\n");

    // A descriptor number that is not open fails in the child and is reported as the spawn's failure.
    Command closed("true");
    closed.stdout_mode = Stdio::Fd;
    closed.stdio_fds[1] = 1000;
    auto refused = base::spawn(io.get_executor(), closed);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, std::error_code(EBADF, std::system_category()));
}

TEST(ProcessSpawn, ThreadsSpawningAtOnceEachGetTheirOwnChild) {
    // Each spawning thread starts its children on a stack of its own; none may see another's plan.
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    // Sized before the threads start: each thread appends only to the inner vector at its own
    // index, so no lock is needed.
    std::vector<std::vector<std::string>> outputs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &outputs] {
            for (int n = 0; n < kEach; ++n) {
                // A word such as "2-7" is unique among the 4 * 15 = 60 runs, so output that
                // reached the wrong caller is noticed.
                auto word = std::to_string(t) + "-" + std::to_string(n);
                auto r = base::run_captured_blocking(Command("echo", {word}).env("ORMEL_WORD", word),
                                                     base::CaptureLimits{});
                outputs[t].push_back(r ? r->out.bytes : "error: " + r.error().error.message);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(outputs[t].size(), static_cast<std::size_t>(kEach));
        for (int n = 0; n < kEach; ++n) {
            EXPECT_EQ(outputs[t][n], std::to_string(t) + "-" + std::to_string(n) + "\n");
        }
    }
}

TEST(ProcessChild, StdinPipeEchoesThroughCat) {
    auto out = run_async([]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto child = base::spawn(ex,
                                 Command("cat").stdin_to(Stdio::Pipe).stdout_to(Stdio::Pipe));
        if (!child) co_return "spawn failed";
        // Taken out of the child so that the writer below can destroy it and thereby close the
        // input.
        auto in = child->take_stdin();
        // More than a pipe holds, so the write must interleave with the child's reading.
        std::string payload;
        // The lines add up to 208890 bytes: more than the usual 64 KiB of a Linux pipe, and less
        // than the 1 MiB capture limit below, so nothing is cut off.
        for (int i = 0; i < 20000; ++i) payload += "line " + std::to_string(i) + "\n";
        auto out_pipe = child->take_stdout();
        using namespace asio::experimental::awaitable_operators;
        auto writer = [&]() -> asio::awaitable<bool> {
            auto w = co_await base::write_all(*in, payload);
            // cat stops only at the end of its input, and the capture ends only when cat closes
            // its output. With this end left open, the joint wait below would never complete.
            in.reset();
            co_return w.has_value();
        };
        // && runs both sides at once. Writing everything first would get stuck: cat blocks on its
        // full output pipe, stops reading, and then the writer blocks as well.
        auto [wrote, captured] = co_await (writer() && base::capture_bounded(*out_pipe, 1 << 20));
        auto status = co_await child->wait();
        if (!wrote || !captured || !status || !status->success()) co_return "failed";
        co_return captured->bytes == payload ? std::string("same") : "differs";
    });
    EXPECT_EQ(out, "same");
}

TEST(ProcessChild, WritingToAChildThatClosedItsInputFailsWithBrokenPipe) {
    auto text = run_async([]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        auto child = base::spawn(ex, Command("true").stdin_to(Stdio::Pipe));
        if (!child) co_return "spawn failed";
        (void)co_await child->wait();
        // The child has been reaped, so the pipe has no reader left. The failure must come back as
        // an error value, not as a SIGPIPE that ends the test process.
        auto w = co_await base::write_all(*child->stdin_pipe(), std::string(1 << 20, 'x'));
        co_return w ? std::string("written") : w.error().message;
    });
    EXPECT_EQ(text, "Broken pipe (os error 32)");
}

TEST(ProcessChild, KillEndsTheChildAndTryWaitFollowsIt) {
    auto r = run_async([]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto ex = co_await asio::this_coro::executor;
        auto child = base::spawn(ex, Command("sleep", {"100"}));
        if (!child) co_return seen;
        // try_wait has three outcomes: an error, success with an empty optional while the child
        // runs, and success with a status. "running" therefore needs a good outer value and an
        // empty inner one.
        auto before = child->try_wait();
        seen.push_back(before && !*before ? "running" : "not running");
        seen.push_back(child->kill() ? "killed" : "kill failed");
        auto status = co_await child->wait();
        seen.push_back(status ? status->to_string() : status.error().message);
        // The wait has already reaped the child, so the kernel has no status left to give; the
        // answer has to be the one the handle remembers.
        auto after = child->try_wait();
        seen.push_back(after && *after ? (*after)->to_string() : "no status");
        // Killing again after the exit is not an error.
        seen.push_back(child->kill() ? "killed again" : "kill failed");
        co_return seen;
    });
    EXPECT_THAT(r, testing::ElementsAre("running", "killed", "signal: 9 (SIGKILL)", "signal: 9 (SIGKILL)",
                                        "killed again"));
}

TEST(ProcessChild, BlockingWaitForCallersOffTheRuntime) {
    asio::io_context io;
    // No thread ever runs this context, so the blocking wait has to work without any handler being
    // served.
    auto child = base::spawn(io.get_executor(), Command("sleep", {"100"}));
    ASSERT_TRUE(child.has_value());
    // Another thread ends the child while this one blocks in the wait.
    std::thread killer([&] { (void)child->kill(); });
    auto status = child->wait_blocking();
    killer.join();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, killed_by(SIGKILL));
    // Asking again must return the same status, although the child can be reaped only once.
    EXPECT_EQ(child->wait_blocking().value(), killed_by(SIGKILL));
    auto seen = child->try_wait();
    ASSERT_TRUE(seen.has_value() && seen->has_value());
    // The first dereference opens the expected, the second the optional inside it.
    EXPECT_EQ(**seen, killed_by(SIGKILL));
}

TEST(ProcessChild, WaitingWithoutAPidfdStillCompletesAndCanBeAbandoned) {
    // This switch holds for later spawns and waits too, so it is turned back before the first
    // check, where a failing assertion could leave the test early.
    base::process_detail::set_pidfd_disabled(true);
    auto text = run_status(Command("sh", {"-c", "sleep 0.1; exit 7"}));
    // This child ends at once, so its exit may come before the wait has begun; the one above ends
    // while the wait is under way.
    auto fast = run_status(Command("false"));
    // The time limit has to be able to abandon the wait, or the run would last as long as the child.
    auto limited = run_limited(Command("sleep", {"100"}), base::CaptureLimits{}, 100ms);
    base::process_detail::set_pidfd_disabled(false);
    EXPECT_EQ(text, "exit status: 7");
    EXPECT_EQ(fast, "exit status: 1");
    ASSERT_TRUE(limited.has_value());
    EXPECT_TRUE(limited->timed_out);
    EXPECT_EQ(limited->status, killed_by(SIGKILL));
}

TEST(ProcessChild, ManyChildrenWaitedAtOnceAllComplete) {
    // Children that end at once race the registration of the wait; none may be missed.
    auto codes = run_async([]() -> asio::awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<Child> children;
        for (int i = 0; i < 40; ++i) {
            // Each child exits with its own index, so a lost or swapped status shows up in the
            // comparison at the end.
            auto c = base::spawn(ex, Command("sh", {"-c", "exit " + std::to_string(i)}));
            if (c) children.push_back(std::move(*c));
        }
        std::vector<std::future<std::expected<ExitStatus, base::ProcessError>>> waits;
        // Waits start only after the vector has stopped growing, because each one is a member call
        // on an element and another push_back could move the elements.
        for (auto& c : children) waits.push_back(asio::co_spawn(ex, c.wait(), asio::use_future));
        // Let the waits finish on the pool before collecting them.
        asio::steady_timer t(ex);
        std::vector<int> out;
        for (auto& w : waits) {
            // Polls with a timer instead of calling get() straight away: a blocking get() would
            // hold one of the pool threads that the waits themselves need.
            while (w.wait_for(0s) != std::future_status::ready) {
                t.expires_after(5ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            auto s = w.get();
            // -1 stands for a failed wait or a child ended by a signal; neither matches an
            // expected code from 0 to 39.
            out.push_back(s && s->code ? *s->code : -1);
        }
        co_return out;
    });
    ASSERT_EQ(codes.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(codes[i], i);
}

TEST(ProcessChild, CancelledWaitCanBeRetried) {
    auto r = run_async([]() -> asio::awaitable<std::pair<std::string, std::string>> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        auto child = base::spawn(ex, Command("sleep", {"100"}));
        if (!child) co_return std::pair<std::string, std::string>{"spawn failed", ""};
        asio::steady_timer timer(ex, 50ms);
        // || takes the first side to succeed and cancels the other. The child sleeps 100 seconds
        // and the timer 50 ms, so index 1, the timer, is expected and the pending wait is
        // cancelled. as_tuple hands the timer's error code back as a value instead of throwing it.
        auto raced = co_await (child->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        std::string first = raced.index() == 1 ? "timer won" : "wait won";
        (void)child->kill();
        // The cancelled wait must not have used up or lost the child's exit: a second wait on the
        // same handle still has to report it.
        auto status = co_await child->wait();
        co_return std::pair{first, status ? status->to_string() : status.error().message};
    });
    EXPECT_EQ(r.first, "timer won");
    EXPECT_EQ(r.second, "signal: 9 (SIGKILL)");
}

TEST(ProcessChild, MovedHandleKeepsTheChild) {
    auto r = run_async([]() -> asio::awaitable<std::pair<pid_t, std::string>> {
        auto ex = co_await asio::this_coro::executor;
        auto spawned = base::spawn(ex, Command("sh", {"-c", "exit 4"}));
        if (!spawned) co_return std::pair<pid_t, std::string>{0, "spawn failed"};
        Child moved = std::move(*spawned);
        // Reads the moved-from handle on purpose: it must answer -1 for "no child". The exit
        // status of 4 below then shows that the move neither killed nor lost the child.
        pid_t old_pid = spawned->pid();
        auto status = co_await moved.wait();
        co_return std::pair{old_pid, status ? status->to_string() : status.error().message};
    });
    EXPECT_EQ(r.first, -1);
    EXPECT_EQ(r.second, "exit status: 4");
}

TEST(ProcessChild, DroppingAnUnreapedChildKillsItsGroupAndLeavesNoZombie) {
    // Declared outside the inner block, so it is still in force when the child handle is destroyed
    // and the orphans come back to us.
    Subreaper subreaper;
    pid_t leader = -1;
    pid_t grandchild = -1;
    {
        asio::io_context io;
        // sh starts one sleep in the background, prints its pid and stays alive in the second. At
        // the drop the group therefore has both a living leader and another member.
        auto child = base::spawn(io.get_executor(),
                                 Command("sh", {"-c", "sleep 100 & echo $!; sleep 100"}).stdout_to(Stdio::Pipe));
        ASSERT_TRUE(child.has_value()) << child.error().message;
        leader = child->pid();
        std::string buffer;
        // Once this line has arrived the grandchild exists, so dropping the handle cannot come too
        // early to prove anything.
        auto fut = asio::co_spawn(io, base::read_line(*child->stdout_pipe(), buffer, 64), asio::use_future);
        io.run();
        auto line = fut.get();
        ASSERT_TRUE(line.has_value());
        grandchild = std::stoi(*line);
        ASSERT_EQ(::kill(grandchild, 0), 0);
    }
    // The handle was destroyed without a wait. The leader is checked first, because
    // group_gone_eventually would reap it itself and hide that its owner had not.
    EXPECT_TRUE(reaped_eventually(leader));
    EXPECT_TRUE(group_gone_eventually(leader));
}

TEST(ProcessChild, DroppingAChildWhoseExitWasSeenLeavesTheRestOfItsGroup) {
    // After the owner has seen the exit, what the child left running is the owner's decision.
    Subreaper subreaper;
    pid_t leader = -1;
    pid_t grandchild = -1;
    {
        asio::io_context io;
        // The background sleep has its output redirected, so it does not hold the pipe open after
        // sh has exited.
        auto child = base::spawn(io.get_executor(),
                                 Command("sh", {"-c", "sleep 100 >/dev/null & echo $!"}).stdout_to(Stdio::Pipe));
        ASSERT_TRUE(child.has_value());
        leader = child->pid();
        std::string buffer;
        auto line_fut = asio::co_spawn(io, base::read_line(*child->stdout_pipe(), buffer, 64), asio::use_future);
        auto wait_fut = asio::co_spawn(io, child->wait(), asio::use_future);
        // Both the line read and the wait are queued before this single run, which returns when
        // both are done.
        io.run();
        auto line = line_fut.get();
        ASSERT_TRUE(line.has_value());
        grandchild = std::stoi(*line);
        ASSERT_TRUE(wait_fut.get().has_value());
    }
    EXPECT_TRUE(reaped_eventually(leader));
    // The opposite of the test before: the wait had already reported the exit, so dropping the
    // handle must leave the background sleep alive.
    EXPECT_EQ(::kill(grandchild, 0), 0);
    ::kill(-leader, SIGKILL);
    // The test has just killed the sleep itself. A group id stays valid while any member lives, so
    // the signal reached the group although its leader was long gone.
    EXPECT_TRUE(group_gone_eventually(leader));
}

TEST(ProcessCapture, KeepsTheFirstBytesAndCountsTheRest) {
    auto vm_rss_kib = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            // The prefix is six characters long; stol then skips the white space and stops before
            // the unit, which gives KiB.
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0L;
    };
    long before = vm_rss_kib();
    auto r = run_async([]() -> asio::awaitable<std::expected<base::Capture, base::ProcessError>> {
        auto ex = co_await asio::this_coro::executor;
        auto child = base::spawn(ex,
                                 Command("head", {"-c", "200000000", "/dev/zero"}).stdout_to(Stdio::Pipe));
        if (!child) co_return std::unexpected(child.error());
        // Reads on to the end of the output although only 1000 bytes are kept. Stopping earlier
        // would leave head blocked on a full pipe and the total unknown.
        auto capture = co_await base::capture_bounded(*child->stdout_pipe(), 1000);
        (void)co_await child->wait();
        co_return capture;
    });
    long after = vm_rss_kib();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->bytes, std::string(1000, '\0'));
    EXPECT_EQ(r->total, 200000000u);
    EXPECT_TRUE(r->truncated);
    // A sanity bound far below the output's size.
    EXPECT_LT(after - before, 64 * 1024);
}

TEST(ProcessCapture, LimitEdges) {
    struct Case {
        std::size_t produced;
        std::size_t limit;
    };
    // The pairs sit on the boundaries: 10 of 10 is complete and not truncated, 11 with limit 10
    // keeps 10 and counts 11, and limit 0 keeps nothing but still counts 10. The last two go past
    // 64 KiB.
    for (auto c : std::vector<Case>{{0, 10}, {10, 10}, {11, 10}, {10, 0}, {100000, 65536}, {65537, 65536}}) {
        SCOPED_TRACE(std::to_string(c.produced) + " bytes, limit " + std::to_string(c.limit));
        auto r = run_async([&]() -> asio::awaitable<std::expected<base::Capture, base::ProcessError>> {
            auto ex = co_await asio::this_coro::executor;
            auto child = base::spawn(ex,
                                     Command("head", {"-c", std::to_string(c.produced), "/dev/urandom"})
                                         .stdout_to(Stdio::Pipe));
            if (!child) co_return std::unexpected(child.error());
            co_return co_await base::capture_bounded(*child->stdout_pipe(), c.limit);
        });
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->bytes.size(), std::min(c.produced, c.limit));
        EXPECT_EQ(r->total, c.produced);
        EXPECT_EQ(r->truncated, c.produced > c.limit);
    }
}

TEST(ProcessRun, CapturesBothStreamsConcurrently) {
    // Each stream carries more than a pipe holds, and stderr comes first: reading one stream after the other
    // would leave the child blocked on a full pipe forever.
    auto script = "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; exit 5";
    // tr turns the zero bytes into "e" or "o", so bytes on the wrong stream would be seen. The
    // limits are 200000 for stdout and 1000 for stderr, showing that each stream is cut by its own
    // limit while both totals reach 300000.
    auto r = run_limited(Command("sh", {"-c", script}),
            base::CaptureLimits{200000, 1000});
    ASSERT_TRUE(r.has_value()) << r.error().error.message;
    EXPECT_EQ(r->status, exited(5));
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out.bytes, std::string(200000, 'o'));
    EXPECT_EQ(r->out.total, 300000u);
    EXPECT_TRUE(r->out.truncated);
    EXPECT_EQ(r->err.bytes, std::string(1000, 'e'));
    EXPECT_EQ(r->err.total, 300000u);

    auto small = run_capture(Command("sh", {"-c", "printf out; printf err >&2"}));
    EXPECT_EQ(small.out, "out");
    EXPECT_EQ(small.err, "err");
    EXPECT_EQ(small.status, "exit status: 0");
}

TEST(ProcessRun, ARunLeavesNoChildAndNoDescriptorBehind) {
    // The pipes and the exited child are let go after the result is handed back: once the executor has run on,
    // every run has been reaped and every descriptor it opened is closed.
    auto open_descriptors = [] {
        // The iterator has the folder itself open while it counts. That adds one descriptor to
        // both counts, so the comparison still holds.
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = open_descriptors();
    auto outputs = run_async([]() -> asio::awaitable<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::string> seen;
        for (int i = 0; i < 5; ++i) {
            // Named first: GCC 12 mishandles literals among the arguments of a co_await call.
            Command command("sh", {"-c", "printf run$0", std::to_string(i)});
            // sh takes the argument after the script text as $0, so the round with i = 1 prints
            // "run1".
            auto r = co_await base::run_captured(ex, std::move(command), base::CaptureLimits{});
            seen.push_back(r ? r->out.bytes : r.error().error.message);
        }
        co_return seen;
    });
    EXPECT_EQ(outputs, (std::vector<std::string>{"run0", "run1", "run2", "run3", "run4"}));
    EXPECT_EQ(open_descriptors(), before);
    siginfo_t info{};
    // With WNOHANG a child that is still running would give 0, so -1 with ECHILD means no child at
    // all, running or exited. This looks at the whole process: a child left by an earlier test
    // would count too.
    EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRun, SpawnFailureIsReportedAsSuch) {
    auto r = run_limited(Command("definitely-not-a-program-4711"), base::CaptureLimits{});
    ASSERT_FALSE(r.has_value());
    // The stage separates a program that never started from a failure later in the run.
    EXPECT_EQ(r.error().stage, base::RunError::Stage::Spawn);
    EXPECT_EQ(r.error().error.message, "No such file or directory (os error 2)");
}

TEST(ProcessRun, TimeLimitKillsTheWholeGroup) {
    Subreaper subreaper;
    // The limit must leave sh the time to start and print its pid on a loaded machine.
    auto r = run_limited(Command("sh", {"-c", "echo $$; sleep 100 & sleep 100"}),
                                              base::CaptureLimits{}, 5s);
    ASSERT_TRUE(r.has_value()) << r.error().error.message;
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status, killed_by(SIGKILL));
    ASSERT_FALSE(r->out.bytes.empty());
    // $$ is the pid of sh, which leads the group, and stoi stops at the line feed. The background
    // sleep is there to outlive a kill aimed at the leader alone.
    pid_t leader = std::stoi(r->out.bytes);
    EXPECT_TRUE(reaped_eventually(leader));
    EXPECT_TRUE(group_gone_eventually(leader));
}

TEST(ProcessRun, OutputHeldOpenByAnExitedChildsHelperEndsAtTheTimeLimit) {
    // The child itself ends, but what it started keeps the pipes open: the run ends at the limit, not never.
    Subreaper subreaper;
    // Long enough for sh to print its pid and exit on a loaded machine, so that only its helper is left.
    auto r = run_limited(Command("sh", {"-c", "echo $$; sleep 100 &"}), base::CaptureLimits{},
                                              5s);
    ASSERT_TRUE(r.has_value()) << r.error().error.message;
    EXPECT_TRUE(r->timed_out);
    // Both results hold together: the leader ended normally and keeps its own status, while the
    // time-out flag tells that its output had to be cut off.
    EXPECT_EQ(r->status, exited(0));
    ASSERT_FALSE(r->out.bytes.empty());
    pid_t leader = std::stoi(r->out.bytes);
    EXPECT_TRUE(group_gone_eventually(leader));
}

TEST(ProcessRun, AChildThatClosedItsOutputIsStillWaitedFor) {
    // The output ends long before the child does: its exit is still waited for, or the time limit still ends it,
    // with a pidfd and by polling alike.
    struct Case {
        const char* script;
        std::chrono::milliseconds limit;
        bool timed_out;
        ExitStatus status;
    };
    // The first script exits 0.2 seconds after closing its output, far below its 60 second limit,
    // so its own code 4 is reported. The second would sleep 100 seconds and must be killed at 300
    // ms.
    const Case cases[] = {
        {"exec >/dev/null 2>&1; sleep 0.2; exit 4", 60000ms, false, exited(4)},
        {"printf early; exec >/dev/null 2>&1; sleep 100", 300ms, true, killed_by(SIGKILL)},
    };
    for (bool polling : {false, true}) {
        for (const auto& c : cases) {
            base::process_detail::set_pidfd_disabled(polling);
            auto r = run_limited(Command("sh", {"-c", c.script}), base::CaptureLimits{}, c.limit);
            // Switched back before the assertions, so that a failure cannot leave polling on for
            // later tests.
            base::process_detail::set_pidfd_disabled(false);
            ASSERT_TRUE(r.has_value()) << c.script << ": " << r.error().error.message;
            EXPECT_EQ(r->timed_out, c.timed_out) << c.script << (polling ? " (polling)" : "");
            EXPECT_EQ(r->status, c.status) << c.script << (polling ? " (polling)" : "");
        }
    }
}

TEST(ProcessRun, FinishingBeforeTheLimitIsNotATimeOut) {
    // The limit is far beyond what echo needs, so the run has to end by itself with the flag
    // unset.
    auto r = run_limited(Command("echo", {"quick"}),
                                              base::CaptureLimits{}, 60s);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->out.bytes, "quick\n");
    EXPECT_EQ(r->status, exited(0));
}

TEST(ProcessRun, AbandonedRunKillsTheGroup) {
    Subreaper subreaper;
    TempDir dir;
    auto pid_file = dir.path / "pid";
    auto outcome = run_async([&]() -> asio::awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto ex = co_await asio::this_coro::executor;
        // The run is abandoned by a race, as a caller's own deadline would abandon it, once its group is up.
        auto group_started = [&]() -> asio::awaitable<void> {
            asio::steady_timer t(ex);
            for (;;) {
                std::error_code ec;
                // The shell creates the file before echo writes into it, so existence is not
                // enough and the size must be above zero. A file that is missing so far only sets
                // the error code.
                auto size = std::filesystem::file_size(pid_file, ec);
                if (!ec && size > 0) co_return;
                t.expires_after(10ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        };
        // The background sleep is started before the pid is written, so a filled file means that
        // the group has more than its leader.
        auto script = "sleep 100 & echo $$ > '" + pid_file.string() + "'; sleep 100";
        Command command("sh", {"-c", script});
        // When group_started finishes first, || cancels the run that is still going on. The
        // cancelled run has to clean up after itself, as no handle to the child is left here.
        auto raced = co_await (base::run_captured(ex, command, base::CaptureLimits{}) ||
                               group_started());
        co_return raced.index() == 1 ? "abandoned" : "run ended";
    });
    ASSERT_EQ(outcome, "abandoned");
    std::ifstream in(pid_file);
    pid_t leader = -1;
    in >> leader;
    ASSERT_GT(leader, 0);
    // As in the other kill tests, the leader must be seen reaped before the group check, which
    // collects children itself.
    EXPECT_TRUE(reaped_eventually(leader));
    EXPECT_TRUE(group_gone_eventually(leader));
}

namespace {

// Every line a child printing `content` yields, ending with "<eof>" or "<too long>" (or the error text).
std::vector<std::string> lines_of(const std::string& content, std::size_t max_line_bytes) {
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> lines;
        auto ex = co_await asio::this_coro::executor;
        // The content travels as an argument and is printed with %s, so percent signs and
        // backslashes in it stay as they are. The extra "sh" fills $0 and makes the content $1.
        auto child = base::spawn(ex, Command("sh", {"-c", "printf '%s' \"$1\"", "sh", content}).stdout_to(Stdio::Pipe));
        if (!child) co_return lines;
        // Carried from call to call, because a read may bring in more than one line.
        std::string buffer;
        // The bound ends the test even if the reader never reported an end.
        for (int i = 0; i < 1000; ++i) {
            auto line = co_await base::read_line(*child->stdout_pipe(), buffer, max_line_bytes);
            if (line) {
                lines.push_back(*line);
                continue;
            }
            switch (line.error().kind) {
            case base::LineError::Kind::Eof:
                lines.push_back("<eof>");
                break;
            case base::LineError::Kind::TooLong:
                lines.push_back("<too long>");
                break;
            case base::LineError::Kind::Io:
                lines.push_back(line.error().message);
                break;
            }
            // Leaves the loop after any error; the breaks inside the switch leave only the switch.
            break;
        }
        co_return lines;
    });
}

}  // namespace

TEST(ProcessReadLine, SplitsLinesAndReportsTheEnd) {
    using V = std::vector<std::string>;
    struct Case {
        std::string name;
        std::string content;
        std::size_t max;
        V expected;
    };
    const std::string long_line(20000, 'y');
    // The maximum counts the line without its ending: "12345\r\n" passes a limit of 5, "123456"
    // does not. Only one carriage return directly before the line feed is removed, so "a\r\r\n"
    // gives "a\r" and one in mid-line stays. Output that ends in a line feed adds no empty last
    // line.
    const std::vector<Case> cases = {
        {"plain and CRLF endings", "a\nb\r\nc\n", 100, V{"a", "b", "c", "<eof>"}},
        {"last line without line feed", "a\nbc", 100, V{"a", "bc", "<eof>"}},
        {"nothing at all", "", 100, V{"<eof>"}},
        {"empty lines", "\n\n", 100, V{"", "", "<eof>"}},
        {"lone carriage returns stay", "a\r\r\nb\rc\n", 100, V{"a\r", "b\rc", "<eof>"}},
        {"exactly the maximum", "12345\n", 5, V{"12345", "<eof>"}},
        {"the maximum and CRLF", "12345\r\nok\n", 5, V{"12345", "ok", "<eof>"}},
        {"one byte over", "ok\n123456\n", 5, V{"ok", "<too long>"}},
        {"over at the end of output", "123456", 5, V{"<too long>"}},
        {"line longer than one read", long_line + "\nz", 1 << 20, V{long_line, "z", "<eof>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines_of(c.content, c.max), c.expected);
    }
}

TEST(ProcessReadLine, RefusesAnEndlessLineWithoutHoldingIt) {
    auto r = run_async([]() -> asio::awaitable<std::pair<std::string, std::size_t>> {
        auto ex = co_await asio::this_coro::executor;
        // 40000000 zero bytes without a single line feed, more than twice the default maximum.
        auto child = base::spawn(ex, Command("head", {"-c", "40000000", "/dev/zero"}).stdout_to(Stdio::Pipe));
        if (!child) co_return std::pair<std::string, std::size_t>{"spawn failed", 0};
        std::string buffer;
        auto line = co_await base::read_line(*child->stdout_pipe(), buffer, base::default_max_line_bytes);
        co_return std::pair{line ? std::string("a line") : line.error().message, buffer.size()};
    });
    EXPECT_EQ(r.first, "line exceeds 16777216 bytes");
    // Allows the maximum, one more byte and 8192 bytes beyond: 16777216 + 1 + 8192 = 16785409, far
    // below what the child produces.
    EXPECT_LE(r.second, base::default_max_line_bytes + 1 + 8192);
}

TEST(ProcessReadLine, KeepsBytesAfterTheLineForTheNextCall) {
    auto r = run_async([]() -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> seen;
        auto ex = co_await asio::this_coro::executor;
        auto child = base::spawn(ex, Command("cat").stdin_to(Stdio::Pipe).stdout_to(Stdio::Pipe));
        if (!child) co_return seen;
        // Two lines arrive in one write; the second must come from the buffer, not from another read.
        (void)co_await base::write_all(*child->stdin_pipe(), "first\nsecond\n");
        std::string buffer;
        auto a = co_await base::read_line(*child->stdout_pipe(), buffer, 100);
        seen.push_back(a ? *a : "error");
        // The rest is kept raw, with its line feed, since the next call has yet to split it.
        seen.push_back(buffer);
        auto b = co_await base::read_line(*child->stdout_pipe(), buffer, 100);
        seen.push_back(b ? *b : "error");
        // cat ends when its input is closed, which lets the next read find the end of output
        // instead of waiting for more.
        child->close_stdin();
        auto end = co_await base::read_line(*child->stdout_pipe(), buffer, 100);
        seen.push_back(end ? *end : end.error().message);
        co_return seen;
    });
    EXPECT_THAT(r, testing::ElementsAre("first", "second\n", "second", "end of output"));
}

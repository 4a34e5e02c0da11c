// Child processes: spawning without a shell, pipes as Asio stream descriptors, asynchronous waiting, killing the
// child's whole process group, reaping on destruction, bounded output capture and line-framed I/O over pipes.
//
// Every child is the leader of its own process group, starts with an empty signal mask and default signal
// dispositions, and inherits none of our descriptors except the three standard ones chosen by the `Command`.
// Writing to a child's pipe after it has gone must fail with EPIPE rather than end this program, so the first
// spawn that asks for a stdin pipe makes this process ignore SIGPIPE (children get the default back).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <vector>

namespace base {

// Where one of the child's standard streams goes.
enum class Stdio {
    Null,     // the null device
    Pipe,     // a pipe whose other end the `Child` hands out
    Inherit,  // our own descriptor of the same number (a child reading an inherited terminal is stopped: it is
              // not in the terminal's foreground process group)
    Fd,       // a descriptor of ours named in the command (a file to capture into, say); the caller keeps it
              // open until `spawn` has returned, and may close it then: the child has its own copy
};

// What to start. The program is resolved through PATH when it contains no slash (as execvp does, using the
// child's PATH when the command changes it); a name with a slash is taken as a path, relative to the child's
// working folder. Arguments are passed as they are: there is never a shell in between.
struct Command {
    std::string program;
    std::vector<std::string> args;              // argv[1..]; argv[0] is `program`
    std::optional<std::filesystem::path> cwd;   // absent: our own working folder
    bool env_clear = false;                     // start from an empty environment instead of ours
    // Applied in order on top of the inherited (or cleared) environment: a value sets the variable, none
    // removes it. A later entry for the same name wins.
    std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Null;
    Stdio stderr_mode = Stdio::Null;
    // The descriptors given for the streams whose mode is `Stdio::Fd` (stdin, stdout, stderr); borrowed, not owned.
    int stdio_fds[3] = {-1, -1, -1};

    Command() = default;
    explicit Command(std::string program_, std::vector<std::string> args_ = {})
        : program(std::move(program_)), args(std::move(args_)) {}

    Command& arg(std::string a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& env(std::string key, std::string value) {
        env_changes.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    Command& remove_env(std::string key) {
        env_changes.emplace_back(std::move(key), std::nullopt);
        return *this;
    }
    Command& clear_env() {
        env_clear = true;
        env_changes.clear();
        return *this;
    }
    Command& current_dir(std::filesystem::path dir) {
        cwd = std::move(dir);
        return *this;
    }
    Command& stdin_to(Stdio s) {
        stdin_mode = s;
        return *this;
    }
    Command& stdout_to(Stdio s) {
        stdout_mode = s;
        return *this;
    }
    Command& stderr_to(Stdio s) {
        stderr_mode = s;
        return *this;
    }
    Command& stdout_to_fd(int fd) {
        stdout_mode = Stdio::Fd;
        stdio_fds[1] = fd;
        return *this;
    }
};
using ProcessOptions = Command;

// A failure to start, wait for, signal, read from or write to a child. `message` is the system's description
// followed by the number, e.g. "No such file or directory (os error 2)"; callers put it into their own sentence
// (such as "failed to spawn {}: {}").
struct ProcessError {
    std::error_code code;
    std::string message;

    static ProcessError from_errno(int errnum);
    static ProcessError from_code(const std::error_code& code);
    static ProcessError from_code(const boost::system::error_code& code);
    // A refusal that is not an OS error (a NUL byte in an argument, say): `code` is EINVAL.
    static ProcessError invalid_input(std::string message);
};
using SpawnError = ProcessError;

// How a child ended: by exiting with a code, or by a signal.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool core_dumped = false;

    bool success() const noexcept { return code.has_value() && *code == 0; }
    // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string to_string() const;

    // From a status word of waitpid.
    static ExitStatus from_wait_status(int status);
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child. Not copyable; movable. One coroutine at a time may await `wait()`; `kill()`, `signal()` and
// `try_wait()` may be called from any thread.
//
// The child stays un-reaped (a zombie once it has exited) until this handle is destroyed, so that its pid and
// process group id cannot be reused while we may still signal them. The destructor:
//  - when the child's exit has not been observed through `wait()` or `try_wait()`, kills the whole group;
//  - reaps the child, handing the rare slow case to a short-lived background thread, so it never blocks for long.
class Child {
public:
    using Pipe = boost::asio::posix::stream_descriptor;

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // The child's pid, which is also its process group id; -1 for a moved-from handle.
    pid_t pid() const noexcept;

    // The pipes asked for with `Stdio::Pipe`; null when not asked for or already taken.
    Pipe* stdin_pipe() noexcept;
    Pipe* stdout_pipe() noexcept;
    Pipe* stderr_pipe() noexcept;
    std::optional<Pipe> take_stdin() noexcept;
    std::optional<Pipe> take_stdout() noexcept;
    std::optional<Pipe> take_stderr() noexcept;
    // Closes our end of the child's standard input so that it reads end of file.
    void close_stdin() noexcept;

    // Completes when the child has exited. Cancellable (per-operation, terminal); cancellation yields an error
    // with `boost::asio::error::operation_aborted`.
    boost::asio::awaitable<std::expected<ExitStatus, ProcessError>> wait();
    // The same outcome as `wait()` handed to `done` instead, for an operation that waits for the child beside other
    // work without a coroutine for it. `done` runs on the child's executor, never inside this call, once; until
    // then the handle must stay alive. `stop_watching_exit` makes a pending watch end as a cancelled `wait()` does.
    void watch_exit(std::move_only_function<void(std::expected<ExitStatus, ProcessError>)> done);
    void stop_watching_exit() noexcept;
    // Blocks the calling thread until the child has exited: for the blocking pool, never the runtime's threads.
    std::expected<ExitStatus, ProcessError> wait_blocking();
    // The exit status when the child has exited, none while it runs.
    std::expected<std::optional<ExitStatus>, ProcessError> try_wait();

    // SIGKILL to the child and its whole process group. A group that is already gone is not an error.
    std::expected<void, ProcessError> kill();
    // Any signal to the child and its whole process group.
    std::expected<void, ProcessError> signal(int signo);

    struct Impl;

private:
    explicit Child(std::unique_ptr<Impl> impl) noexcept;
    friend std::expected<Child, ProcessError> spawn(const boost::asio::any_io_executor&, const Command&);
    void destroy() noexcept;

    std::unique_ptr<Impl> impl_;
};

// Starts the command. Failures to start (program missing or not executable, a working folder that does not exist,
// a NUL byte in an argument, ...) are errors, never exit codes of a child.
std::expected<Child, ProcessError> spawn(const boost::asio::any_io_executor& executor, const Command& command);

// Output kept from one stream: at most the limit's first bytes, and how many bytes the stream carried in all.
struct Capture {
    std::string bytes;
    std::uint64_t total = 0;
    bool truncated = false;  // total > bytes.size()
};

// Reads the stream until end of file, keeping its first `limit` bytes and discarding the rest, so that memory use
// stays bounded whatever the child writes.
boost::asio::awaitable<std::expected<Capture, ProcessError>> capture_bounded(Child::Pipe& stream,
                                                                              std::size_t limit);

struct CaptureLimits {
    std::size_t stdout_limit = 1 << 20;
    std::size_t stderr_limit = 1 << 20;
};

struct RunOutput {
    ExitStatus status;
    Capture out;  // standard output
    Capture err;  // standard error
    bool timed_out = false;  // the time limit passed and the group was killed; captures are what came before
};

struct RunError {
    enum class Stage {
        Spawn,  // the child could not be started
        Io,     // waiting for it or reading its output failed
    };
    Stage stage = Stage::Spawn;
    ProcessError error;
};

// Spawns the command with piped standard output and error (a stdin pipe, if asked for, is closed at once), captures
// both concurrently within the limits, and waits for the child. With a time limit, counted from the spawn, the
// child's group is killed when it passes and `timed_out` is set. If the caller abandons the run (cancellation or
// destruction of the coroutine) the group is killed too.
boost::asio::awaitable<std::expected<RunOutput, RunError>> run_captured(
    boost::asio::any_io_executor executor, Command command, CaptureLimits limits,
    std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

// `run_captured` for a caller that may block (a worker thread, the blocking pool, never the runtime's threads): the
// run gets a private event loop on the calling thread and the call returns when the child has ended.
std::expected<RunOutput, RunError> run_captured_blocking(
    Command command, CaptureLimits limits, std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);

inline constexpr std::size_t default_max_line_bytes = 16 * 1024 * 1024;

struct LineError {
    enum class Kind {
        Eof,      // the stream ended and no bytes of a further line were left
        TooLong,  // a line exceeded the maximum; the stream is left mid-line and should be given up
        Io,       // reading failed; see `code`
    };
    Kind kind = Kind::Io;
    std::error_code code;
    std::string message;  // "end of output", "line exceeds 16777216 bytes", or the OS error text
};

// Reads the next line. `buffer` carries bytes read past the line to the next call, so use one buffer per stream.
// The line is returned without its line feed (or carriage return and line feed); a last line without a line feed
// is returned as well, and the call after it reports end of file. A line longer than `max_line_bytes` (not counting
// its line ending) is refused without holding more than about that many bytes.
boost::asio::awaitable<std::expected<std::string, LineError>> read_line(Child::Pipe& stream, std::string& buffer,
                                                                        std::size_t max_line_bytes);

// Writes all the bytes, continuing after partial writes.
boost::asio::awaitable<std::expected<void, ProcessError>> write_all(Child::Pipe& stream, std::string_view bytes);

namespace process_detail {
// For tests: make children whose exit is waited for from now on be waited for by polling, as on kernels without
// pidfd_open.
void set_pidfd_disabled(bool disabled) noexcept;
}  // namespace process_detail

}  // namespace base

// Reading and writing children's pipes: bounded capture, a captured run with a time limit, lines and whole writes.
#include "base/process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <memory>
#include <cerrno>
#include <fcntl.h>
#include <tuple>
#include <vector>

namespace base {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// A captured stream is read in large pieces from a pipe made larger than the default 64 KiB, so that a child
// writing fast is switched with less often: reading costs about what `cat` pays for the same bytes.
constexpr std::size_t capture_first_chunk = 16 * 1024;
constexpr std::size_t capture_chunk = 256 * 1024;
constexpr int capture_pipe_size = 1024 * 1024;
constexpr std::size_t line_chunk = 8192;

using Captured = std::expected<void, ProcessError>;
using Waited = std::expected<ExitStatus, ProcessError>;

asio::awaitable<Captured> capture_into(Child::Pipe& stream, std::size_t limit, Capture& c) {
    // Small until a read fills it: most children write little, and a large buffer costs page faults.
    std::size_t size = capture_first_chunk;
    std::unique_ptr<char[]> chunk(new char[size]);
    for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk.get(), size), use_tuple);
        c.total += n;
        if (c.bytes.size() < limit) {
            std::size_t keep = std::min(n, limit - c.bytes.size());
            c.bytes.append(chunk.get(), keep);
        }
        if (n == size && size < capture_chunk) {
            size = capture_chunk;
            chunk.reset(new char[size]);
        }
        c.truncated = c.total > c.bytes.size();
        if (ec == asio::error::eof) co_return Captured{};
        if (ec) co_return std::unexpected(ProcessError::from_code(ec));
    }
}

asio::awaitable<std::tuple<Captured, Captured, Waited>> capture_and_wait(Child::Pipe& out, Child::Pipe& err,
                                                                         Child& child, CaptureLimits limits,
                                                                         RunOutput& result) {
    using namespace asio::experimental::awaitable_operators;
    co_return co_await (capture_into(out, limits.stdout_limit, result.out) &&
                        capture_into(err, limits.stderr_limit, result.err) && child.wait());
}

asio::awaitable<void> expire(asio::steady_timer& timer) { co_await timer.async_wait(use_tuple); }

// Kills the child's group when the run ends in any way but a complete one.
struct GroupGuard {
    Child& child;
    bool armed = true;
    ~GroupGuard() {
        if (armed) (void)child.kill();
    }
};

RunError io_error(ProcessError e) { return RunError{RunError::Stage::Io, std::move(e)}; }

}  // namespace

asio::awaitable<std::expected<Capture, ProcessError>> capture_bounded(Child::Pipe& stream, std::size_t limit) {
    Capture c;
    auto r = co_await capture_into(stream, limit, c);
    if (!r) co_return std::unexpected(r.error());
    co_return c;
}

asio::awaitable<std::expected<RunOutput, RunError>> run_captured(
    asio::any_io_executor executor, Command command, CaptureLimits limits,
    std::optional<std::chrono::steady_clock::duration> timeout) {
    using namespace asio::experimental::awaitable_operators;
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Pipe;
    auto spawned = spawn(executor, command);
    if (!spawned) co_return std::unexpected(RunError{RunError::Stage::Spawn, spawned.error()});
    Child child = std::move(*spawned);
    child.close_stdin();
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    // Best effort: the system may cap pipe sizes for unprivileged users.
    (void)::fcntl(out->native_handle(), F_SETPIPE_SZ, capture_pipe_size);
    (void)::fcntl(err->native_handle(), F_SETPIPE_SZ, capture_pipe_size);
    GroupGuard guard{child};

    RunOutput result;
    std::tuple<Captured, Captured, Waited> done;
    if (timeout) {
        asio::steady_timer timer(executor, *timeout);
        auto raced = co_await (capture_and_wait(*out, *err, child, limits, result) || expire(timer));
        auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none) {
            co_return std::unexpected(io_error(ProcessError::from_code(asio::error::operation_aborted)));
        }
        if (raced.index() == 1) {
            result.timed_out = true;
            if (auto k = child.kill(); !k) co_return std::unexpected(io_error(k.error()));
            auto status = co_await child.wait();
            if (!status) co_return std::unexpected(io_error(status.error()));
            result.status = *status;
            guard.armed = false;
            co_return result;
        }
        done = std::get<0>(std::move(raced));
    } else {
        done = co_await capture_and_wait(*out, *err, child, limits, result);
    }
    auto& [out_done, err_done, waited] = done;
    if (!out_done) co_return std::unexpected(io_error(out_done.error()));
    if (!err_done) co_return std::unexpected(io_error(err_done.error()));
    if (!waited) co_return std::unexpected(io_error(waited.error()));
    result.status = *waited;
    guard.armed = false;
    co_return result;
}

asio::awaitable<std::expected<std::string, LineError>> read_line(Child::Pipe& stream, std::string& buffer,
                                                                 std::size_t max_line_bytes) {
    auto too_long = [max_line_bytes] {
        return std::unexpected(LineError{LineError::Kind::TooLong, std::make_error_code(std::errc::message_size),
                                         fmt::format("line exceeds {} bytes", max_line_bytes)});
    };
    std::size_t scanned = 0;
    for (;;) {
        std::size_t nl = buffer.find('\n', scanned);
        if (nl != std::string::npos) {
            std::size_t end = (nl > 0 && buffer[nl - 1] == '\r') ? nl - 1 : nl;
            if (end > max_line_bytes) co_return too_long();
            std::string line = buffer.substr(0, end);
            buffer.erase(0, nl + 1);
            co_return line;
        }
        scanned = buffer.size();
        // One byte of slack: a carriage return may still be followed by the line feed.
        if (buffer.size() > max_line_bytes + 1) co_return too_long();

        std::size_t old = buffer.size();
        buffer.resize(old + line_chunk);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer.data() + old, line_chunk), use_tuple);
        buffer.resize(old + n);
        if (ec == asio::error::eof) {
            if (buffer.empty()) {
                co_return std::unexpected(
                    LineError{LineError::Kind::Eof, std::make_error_code(std::errc::no_message), "end of output"});
            }
            if (buffer.size() > max_line_bytes) co_return too_long();
            std::string line = std::move(buffer);
            buffer.clear();
            co_return line;
        }
        if (ec) {
            auto e = ProcessError::from_code(ec);
            co_return std::unexpected(LineError{LineError::Kind::Io, e.code, e.message});
        }
    }
}

asio::awaitable<std::expected<void, ProcessError>> write_all(Child::Pipe& stream, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    if (ec) co_return std::unexpected(ProcessError::from_code(ec));
    if (n != bytes.size()) co_return std::unexpected(ProcessError::from_errno(EIO));
    co_return std::expected<void, ProcessError>{};
}

std::expected<RunOutput, RunError> run_captured_blocking(Command command, CaptureLimits limits,
                                                         std::optional<std::chrono::steady_clock::duration> timeout) {
    asio::io_context io;
    std::optional<std::expected<RunOutput, RunError>> result;
    std::exception_ptr error;
    asio::co_spawn(io, run_captured(io.get_executor(), std::move(command), limits, timeout),
                   [&](std::exception_ptr e, std::expected<RunOutput, RunError> value) {
                       if (e) {
                           error = e;
                       } else {
                           result.emplace(std::move(value));
                       }
                   });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace base

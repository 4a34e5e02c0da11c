// Reading and writing children's pipes: bounded capture, a captured run with a time limit, lines and whole writes.
#include "base/process.hpp"
#include "base/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <cerrno>
#include <fcntl.h>
#include <sched.h>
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

// Both pipes read to their end and the child's exit, under an optional time limit, as one operation driven by the
// completions of its parts: no coroutine, strand or cancellation signal per part, and nothing to cancel (so
// nothing thrown) when the run ends the ordinary way. It completes only once every part it started has come back,
// since the parts use the caller's pipes and child; the time limit's timer belongs to the run and may outlive it.
//
// The exit is looked at once both pipes have ended, and watched only when the child still runs then: a child's
// pipes end as it exits, so most runs find it gone at that look and spare the watch's own descriptor and its
// registrations with the reactor.
struct CaptureRun : std::enable_shared_from_this<CaptureRun> {
    struct Stream {
        Child::Pipe* pipe = nullptr;
        Capture* capture = nullptr;
        std::size_t limit = 0;
        // Small until a read fills it, as in `capture_into`.
        std::size_t size = capture_first_chunk;
        std::unique_ptr<char[]> chunk;
        std::optional<Captured> done;
    };
    struct Outcome {
        Captured out;
        Captured err;
        std::optional<Waited> waited;
        bool timed_out = false;
        bool aborted = false;
    };

    // Every part completes here, one at a time, even on an executor run by several threads.
    asio::any_io_executor serial;
    Child* child = nullptr;
    Stream streams[2];
    std::optional<asio::steady_timer> timer;
    std::optional<Waited> waited;
    int pending = 0;  // reads and the exit watch under way
    bool watching = false;
    bool stopping = false;
    bool timed_out = false;
    bool aborted = false;
    std::move_only_function<void(Outcome)> complete;

    // Runs on `serial`.
    void start(std::optional<asio::steady_timer::time_point> deadline) {
        for (auto& stream : streams) read(stream);
        if (deadline) {
            // Not a part the run waits for: once everything else is in, `stopping` is set and a late firing (or
            // the cancellation) finds nothing to do, so the run need not wait for the timer to come back.
            timer.emplace(serial, *deadline);
            timer->async_wait([self = shared_from_this()](error_code ec) {
                if (ec || self->stopping) return;
                self->timed_out = true;
                self->stop();
            });
        }
    }

    // A child's pipes end as it exits, and the wake-up that brings an end here often takes this processor from
    // the child in the middle of its exit. Handing the processor back once lets the child close its other pipe and
    // finish, so what is left is found done rather than waited for: each wait costs a sleep, a wake-up and a switch
    // back to the child. A child that lives on, or runs on another processor, costs one system call.
    static void let_exiting_child_run() { ::sched_yield(); }

    // Both pipes have ended: the exit is taken as it is, or watched for while the child still runs.
    void look_at_exit() {
        auto seen = child->try_wait();
        if (seen && !*seen) {
            let_exiting_child_run();
            seen = child->try_wait();
        }
        if (!seen) {
            waited = std::unexpected(seen.error());
            return;
        }
        if (*seen) {
            waited = **seen;
            return;
        }
        watching = true;
        ++pending;
        child->watch_exit([self = shared_from_this()](Waited result) {
            // The child's executor need not be `serial`.
            asio::dispatch(self->serial, [self, result = std::move(result)]() mutable {
                self->waited = std::move(result);
                self->part_done();
            });
        });
    }

    void read(Stream& stream) {
        if (!stream.chunk) stream.chunk.reset(new char[stream.size]);
        ++pending;
        stream.pipe->async_read_some(asio::buffer(stream.chunk.get(), stream.size),
                                     asio::bind_executor(serial, [self = shared_from_this(), &stream](
                                                                     error_code ec, std::size_t n) {
                                         self->on_read(stream, ec, n);
                                     }));
    }

    void on_read(Stream& stream, error_code ec, std::size_t n) {
        Capture& c = *stream.capture;
        c.total += n;
        if (c.bytes.size() < stream.limit) {
            std::size_t keep = std::min(n, stream.limit - c.bytes.size());
            c.bytes.append(stream.chunk.get(), keep);
        }
        if (n == stream.size && stream.size < capture_chunk) {
            // A child that fills the first read writes much: from now on the pipe holds more between reads (best
            // effort, the system may cap pipe sizes). Most children never get here and spare the call.
            (void)::fcntl(stream.pipe->native_handle(), F_SETPIPE_SZ, capture_pipe_size);
            stream.size = capture_chunk;
            stream.chunk.reset(new char[stream.size]);
        }
        c.truncated = c.total > c.bytes.size();
        if (ec == asio::error::eof) {
            stream.done = Captured{};
            if (!stopping && !(streams[0].done && streams[1].done)) let_exiting_child_run();
        } else if (ec) {
            stream.done = std::unexpected(ProcessError::from_code(ec));
        } else if (stopping) {
            stream.done = std::unexpected(ProcessError::from_code(asio::error::operation_aborted));
        } else {
            read(stream);
        }
        part_done();
    }

    // Every part still under way comes back soon, as cancelled.
    void stop() {
        if (stopping) return;
        stopping = true;
        for (auto& stream : streams) {
            error_code ignored;
            if (!stream.done) stream.pipe->cancel(ignored);
        }
        if (watching && !waited) child->stop_watching_exit();
        if (timer) timer->cancel();
    }

    void part_done() {
        --pending;
        if (!stopping && !watching && !waited && streams[0].done && streams[1].done) look_at_exit();
        // The captures and the exit are all in: the time limit has nothing left to guard.
        if (!stopping && streams[0].done && streams[1].done && waited) {
            stopping = true;
            if (timer) timer->cancel();
        }
        if (pending > 0 || !complete) return;
        Outcome outcome;
        outcome.out = streams[0].done.value_or(Captured{});
        outcome.err = streams[1].done.value_or(Captured{});
        outcome.waited = std::move(waited);
        outcome.timed_out = timed_out;
        outcome.aborted = aborted;
        auto finish = std::move(complete);
        complete = nullptr;
        finish(std::move(outcome));
    }
};

// Cancellation of the caller's wait stops the run; the operation still completes once its parts are back.
struct CaptureRunCancel {
    std::weak_ptr<CaptureRun> run;
    void operator()(asio::cancellation_type type) const {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none) {
            return;
        }
        auto alive = run.lock();
        if (!alive) return;
        asio::dispatch(alive->serial, [alive] {
            if (!alive->complete) return;
            alive->aborted = true;
            alive->stop();
        });
    }
};

template <class Token>
auto async_capture_run(std::shared_ptr<CaptureRun> run, std::optional<asio::steady_timer::time_point> deadline,
                       asio::any_io_executor executor, Token&& token) {
    return asio::async_initiate<Token, void(CaptureRun::Outcome)>(
        [](auto handler, std::shared_ptr<CaptureRun> run, std::optional<asio::steady_timer::time_point> deadline,
           asio::any_io_executor executor) {
            // A caller on a strand (the runtime's tasks are) has its parts completed right there.
            run->serial = is_strand(executor) ? executor : new_strand(executor);
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.template emplace<CaptureRunCancel>(CaptureRunCancel{run});
            // Parts complete through the executor, never inside `start`; the last one resumes the caller on its own
            // executor, at once when that is where the part completed.
            auto caller = asio::get_associated_executor(handler, executor);
            run->complete = [handler = std::move(handler), slot, caller](CaptureRun::Outcome outcome) mutable {
                if (slot.is_connected()) slot.clear();
                asio::dispatch(caller, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                    std::move(handler)(std::move(outcome));
                });
            };
            asio::dispatch(run->serial, [run, deadline] { run->start(deadline); });
        },
        token, std::move(run), deadline, std::move(executor));
}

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
    command.stdout_mode = Stdio::Pipe;
    command.stderr_mode = Stdio::Pipe;
    auto spawned = spawn(executor, command);
    if (!spawned) co_return std::unexpected(RunError{RunError::Stage::Spawn, spawned.error()});
    Child child = std::move(*spawned);
    child.close_stdin();
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    GroupGuard guard{child};
    std::optional<asio::steady_timer::time_point> deadline;
    if (timeout) deadline = asio::steady_timer::clock_type::now() + *timeout;

    RunOutput result;
    auto run = std::make_shared<CaptureRun>();
    run->child = &child;
    run->streams[0].pipe = &*out;
    run->streams[0].capture = &result.out;
    run->streams[0].limit = limits.stdout_limit;
    run->streams[1].pipe = &*err;
    run->streams[1].capture = &result.err;
    run->streams[1].limit = limits.stderr_limit;
    auto op = async_capture_run(run, deadline, executor, asio::use_awaitable);
    CaptureRun::Outcome outcome = co_await std::move(op);
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (outcome.aborted || cancelled != asio::cancellation_type::none) {
        co_return std::unexpected(io_error(ProcessError::from_code(asio::error::operation_aborted)));
    }
    if (outcome.timed_out) {
        result.timed_out = true;
        if (auto k = child.kill(); !k) co_return std::unexpected(io_error(k.error()));
        auto status = co_await child.wait();
        if (!status) co_return std::unexpected(io_error(status.error()));
        result.status = *status;
        guard.armed = false;
        co_return result;
    }
    if (!outcome.out) co_return std::unexpected(io_error(outcome.out.error()));
    if (!outcome.err) co_return std::unexpected(io_error(outcome.err.error()));
    if (!outcome.waited) outcome.waited = co_await child.wait();
    if (!*outcome.waited) co_return std::unexpected(io_error(outcome.waited->error()));
    result.status = **outcome.waited;
    guard.armed = false;
    // The caller goes on with the result at once: letting go of the pipes (their reactor registrations and
    // descriptors) and reaping the exited child, none of which can fail or change the result, is the executor's
    // next step instead of five system calls between the child's end and the answer.
    asio::post(executor, [child = std::move(child), out = std::move(out), err = std::move(err)] {});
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

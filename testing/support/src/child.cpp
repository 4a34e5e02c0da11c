/*
 * Runs a child process and gathers its output on a background thread, where three coroutines share
 * one io_context: one reader for each stream and one that awaits the exit. They record lines and
 * the end state under a mutex and notify a condition variable. The test's thread waits on that
 * variable or copies what has been gathered. Exit and end of output are tracked apart, because
 * either can come first.
 */
#include "test_support/child.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace test_support {

namespace asio = boost::asio;

// The mutex guards the members declared after it. `io` stands first so that it is destroyed last,
// after the child and the pipes made on its executor.
struct ChildRunner::State {
    asio::io_context io;
    // Keeps io.run() from returning for lack of work until the destructor resets it.
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::optional<base::Child> child;
    std::optional<base::Child::Pipe> out;
    std::optional<base::Child::Pipe> err;
    std::thread thread;
    std::string spawn_error;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> out_lines;
    std::vector<std::string> err_lines;
    std::optional<base::ExitStatus> status;
    bool exited = false;
    int streams_done = 0;

    // `ready` is called with the lock held.
    template <class Ready>
    bool wait_until(Ready ready, Duration timeout) {
        std::unique_lock lock(mutex);
        // The condition is tested before the first sleep, so something that has already happened
        // returns at once, even with a zero timeout.
        return changed.wait_for(lock, timeout, ready);
    }

    asio::awaitable<void> read_lines(base::Child::Pipe* pipe, std::vector<std::string>* lines) {
        std::string buffer;
        for (;;) {
            auto line = co_await base::read_line(*pipe, buffer, base::default_max_line_bytes);
            // Taken only after the co_await, so the lock is never held while the coroutine is
            // suspended.
            std::lock_guard lock(mutex);
            if (!line) {
                ++streams_done;
                changed.notify_all();
                co_return;
            }
            lines->push_back(std::move(*line));
            changed.notify_all();
        }
    }

    asio::awaitable<void> wait_exit() {
        auto result = co_await child->wait();
        std::lock_guard lock(mutex);
        // A failed wait leaves the status empty but still sets `exited`, so that nobody waits for
        // an end that will not be reported.
        if (result) status = *result;
        exited = true;
        changed.notify_all();
    }
};

ChildRunner::ChildRunner(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env)
    : state_(std::make_unique<State>()) {
    auto& s = *state_;
    base::Command command(program, args);
    command.env_changes = env;
    command.stdout_to(base::Stdio::Pipe).stderr_to(base::Stdio::Pipe);
    auto spawned = base::spawn(s.io.get_executor(), command);
    if (!spawned) {
        s.spawn_error = spawned.error().message;
        // Marked as fully finished, so wait_exit returns none at once instead of running into its
        // timeout.
        s.exited = true;
        s.streams_done = 2;
        return;
    }
    s.child.emplace(std::move(*spawned));
    // The pipes move into the State first, because the readers keep pointers to them and to the
    // line vectors.
    s.out = s.child->take_stdout();
    s.err = s.child->take_stderr();
    asio::co_spawn(s.io, s.read_lines(&*s.out, &s.out_lines), asio::detached);
    asio::co_spawn(s.io, s.read_lines(&*s.err, &s.err_lines), asio::detached);
    asio::co_spawn(s.io, s.wait_exit(), asio::detached);
    // Started last, when all coroutines are queued. The State lives on the heap, so the captured
    // reference stays good until the destructor joins the thread.
    s.thread = std::thread([&s] { s.io.run(); });
}

ChildRunner::~ChildRunner() {
    auto& s = *state_;
    if (s.child && !has_exited()) {
        (void)s.child->kill();
        // The io thread must still be running here, as it is the one that sets `exited`.
        s.wait_until([&s] { return s.exited; }, Duration(10000));
    }
    s.work.reset();
    // Makes run() return even if a reader is still pending, for instance when a grandchild holds a
    // pipe open. The join must come before the State goes.
    s.io.stop();
    if (s.thread.joinable()) s.thread.join();
}

const std::string& ChildRunner::spawn_error() const { return state_->spawn_error; }

void ChildRunner::interrupt() {
    if (state_->child) (void)state_->child->signal(SIGINT);
}

std::optional<int> ChildRunner::wait_exit(Duration timeout) {
    auto& s = *state_;
    // Waiting for both streams as well means that after a success the line vectors are complete.
    if (!s.wait_until([&s] { return s.exited && s.streams_done == 2; }, timeout)) return std::nullopt;
    std::lock_guard lock(s.mutex);
    return s.status ? s.status->code : std::nullopt;
}

std::optional<base::ExitStatus> ChildRunner::exit_status() {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

bool ChildRunner::has_exited() {
    std::lock_guard lock(state_->mutex);
    return state_->exited;
}

std::vector<std::string> ChildRunner::out_lines() {
    std::lock_guard lock(state_->mutex);
    // A copy, since the io thread may append to the vector as soon as the lock is released.
    return state_->out_lines;
}

std::vector<std::string> ChildRunner::err_lines() {
    std::lock_guard lock(state_->mutex);
    return state_->err_lines;
}

std::vector<std::string> ChildRunner::err_lines_starting_with(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& line : err_lines()) {
        if (line.starts_with(prefix)) out.push_back(std::move(line));
    }
    return out;
}

bool ChildRunner::wait_for_err_line(const std::string& line, Duration timeout) {
    auto& s = *state_;
    return s.wait_until(
        [&] { return std::find(s.err_lines.begin(), s.err_lines.end(), line) != s.err_lines.end(); }, timeout);
}

bool ChildRunner::wait_for_err(const std::function<bool(const std::string&)>& predicate, Duration timeout,
                               std::size_t count) {
    auto& s = *state_;
    return s.wait_until(
        [&] {
            // Counts all lines since the start, not just new ones. The predicate runs with the
            // lock held, so it must not call this runner's own methods that take the lock.
            return static_cast<std::size_t>(std::count_if(s.err_lines.begin(), s.err_lines.end(), predicate)) >=
                   count;
        },
        timeout);
}

bool process_gone(pid_t pid) {
    // Signal 0 delivers nothing and only checks that the process can be signalled.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The process may vanish between the two checks.
    if (!std::getline(stat, line)) return true;
    // The program name in parentheses may itself hold spaces or ')', so the last ')' counts: in
    // "42 (a) b) Z 1" the state is two characters after it.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_gone(pid_t pid) {
    // 500 rounds of 10 ms, about 5 s.
    for (int i = 0; i < 500; ++i) {
        if (process_gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace test_support

// The built hopline program as a child process for end-to-end tests: its standard output and error read line by
// line as they come, interrupts sent to it, and its exit awaited. Whatever still runs when the handle goes is
// killed and reaped.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/process.hpp"

namespace hopline::testing {

using Duration = std::chrono::milliseconds;
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/hopline-test.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        const char* made = ::mkdtemp(buffer.data());
        path_ = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class HoplineChild {
public:
    HoplineChild(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env)
        : work_(boost::asio::make_work_guard(io_)) {
        base::Command command(program, args);
        command.env_changes = env;
        command.stdout_to(base::Stdio::Pipe).stderr_to(base::Stdio::Pipe);
        auto spawned = base::spawn(io_.get_executor(), command);
        if (!spawned) {
            spawn_error_ = spawned.error().message;
            exited_ = true;
            streams_done_ = 2;
            return;
        }
        child_.emplace(std::move(*spawned));
        out_ = child_->take_stdout();
        err_ = child_->take_stderr();
        boost::asio::co_spawn(io_, read_lines(&*out_, &out_lines_), boost::asio::detached);
        boost::asio::co_spawn(io_, read_lines(&*err_, &err_lines_), boost::asio::detached);
        boost::asio::co_spawn(io_, wait_exit_task(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    HoplineChild(const HoplineChild&) = delete;
    HoplineChild& operator=(const HoplineChild&) = delete;

    ~HoplineChild() {
        if (child_ && !has_exited()) {
            (void)child_->kill();
            wait_until([this] { return exited_; }, Duration(10000));
        }
        work_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }

    const std::string& spawn_error() const { return spawn_error_; }

    // SIGINT to the program (its group holds only the program: children of commands have groups of their own).
    void interrupt() {
        if (child_) (void)child_->signal(SIGINT);
    }

    // The exit code once the program has ended within the time; none while it runs or after a signal.
    std::optional<int> wait_exit(Duration timeout) {
        if (!wait_until([this] { return exited_ && streams_done_ == 2; }, timeout)) return std::nullopt;
        std::lock_guard lock(mutex_);
        return status_ ? status_->code : std::nullopt;
    }
    std::optional<base::ExitStatus> exit_status() {
        std::lock_guard lock(mutex_);
        return status_;
    }
    bool has_exited() {
        std::lock_guard lock(mutex_);
        return exited_;
    }

    std::vector<std::string> out_lines() {
        std::lock_guard lock(mutex_);
        return out_lines_;
    }
    std::vector<std::string> err_lines() {
        std::lock_guard lock(mutex_);
        return err_lines_;
    }
    // The standard error lines of this program's own status reports.
    std::vector<std::string> probe_err_lines() {
        std::vector<std::string> out;
        for (auto& line : err_lines()) {
            if (line.starts_with("[probe] ")) out.push_back(std::move(line));
        }
        return out;
    }

    // Until a standard error line equals `line` (true) or the time is up (false).
    bool wait_for_err_line(const std::string& line, Duration timeout) {
        return wait_until([&] { return std::find(err_lines_.begin(), err_lines_.end(), line) != err_lines_.end(); },
                          timeout);
    }
    // Until `count` standard error lines satisfy the predicate.
    bool wait_for_err(const std::function<bool(const std::string&)>& predicate, Duration timeout,
                      std::size_t count = 1) {
        return wait_until([&] { return std::count_if(err_lines_.begin(), err_lines_.end(), predicate) >= long(count); },
                          timeout);
    }

private:
    // Called with the lock held.
    template <class Ready>
    bool wait_until(Ready ready, Duration timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, ready);
    }

    boost::asio::awaitable<void> read_lines(base::Child::Pipe* pipe, std::vector<std::string>* lines) {
        std::string buffer;
        for (;;) {
            auto line = co_await base::read_line(*pipe, buffer, base::default_max_line_bytes);
            std::lock_guard lock(mutex_);
            if (!line) {
                ++streams_done_;
                changed_.notify_all();
                co_return;
            }
            lines->push_back(std::move(*line));
            changed_.notify_all();
        }
    }

    boost::asio::awaitable<void> wait_exit_task() {
        auto status = co_await child_->wait();
        std::lock_guard lock(mutex_);
        if (status) status_ = *status;
        exited_ = true;
        changed_.notify_all();
    }

    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::optional<base::Child> child_;
    std::optional<base::Child::Pipe> out_;
    std::optional<base::Child::Pipe> err_;
    std::thread thread_;
    std::string spawn_error_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> out_lines_;
    std::vector<std::string> err_lines_;
    std::optional<base::ExitStatus> status_;
    bool exited_ = false;
    int streams_done_ = 0;
};

}  // namespace hopline::testing

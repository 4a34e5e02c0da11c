// A built program run as a child for end-to-end tests: its standard output and error read line by line as they
// come, interrupts sent to it, and its exit awaited. Whatever still runs when the runner goes is killed and
// reaped. The child's I/O runs on a thread of the runner's own, so the test's thread only waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/process.hpp"

namespace test_support {

using Duration = std::chrono::milliseconds;
// Applied on top of our own environment: a value sets the variable, none removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class ChildRunner {
public:
    ChildRunner(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env);
    ChildRunner(const ChildRunner&) = delete;
    ChildRunner& operator=(const ChildRunner&) = delete;
    ~ChildRunner();

    // Why the program could not be started; empty when it was.
    const std::string& spawn_error() const;

    // SIGINT to the child's process group (the child leads a group of its own).
    void interrupt();

    // The exit code once the program has ended and both streams have closed within the time; none while it
    // runs, or after it ended by a signal.
    std::optional<int> wait_exit(Duration timeout);
    std::optional<base::ExitStatus> exit_status();
    bool has_exited();

    std::vector<std::string> out_lines();
    std::vector<std::string> err_lines();
    std::vector<std::string> err_lines_starting_with(std::string_view prefix);

    // Until a standard error line equals `line` (true) or the time is up (false).
    bool wait_for_err_line(const std::string& line, Duration timeout);
    // Until `count` standard error lines satisfy the predicate.
    bool wait_for_err(const std::function<bool(const std::string&)>& predicate, Duration timeout,
                      std::size_t count = 1);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether the process has gone: reaped, or a zombie that nobody will wait for any more.
bool process_gone(pid_t pid);
// Waits (a bounded while) for the process to go; true when it did.
bool wait_gone(pid_t pid);

}  // namespace test_support

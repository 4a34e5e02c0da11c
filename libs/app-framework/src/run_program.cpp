/*
 * Runs a program to its end and returns its exit code, blocking the calling thread. A non-zero
 * code is a normal result; errors are an empty argv, a failed start or wait, and an end without an
 * exit code.
 */
#include <boost/asio/io_context.hpp>

#include <base/process.hpp>

#include "app_framework/deep_links.hpp"

namespace app_framework {

RunProgram run_program() {
  return [](const std::vector<std::string>& argv) -> PlatformResult<int> {
    if (argv.empty()) return std::unexpected(PlatformError{"no program to run"});
    // Declared before the child so that it is destroyed after it.
    boost::asio::io_context context;
    base::Command command(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
    command.stdin_to(base::Stdio::Null);
    command.stdout_mode = base::Stdio::Inherit;
    command.stderr_mode = base::Stdio::Inherit;
    auto child = base::spawn(context.get_executor(), command);
    if (!child) return std::unexpected(PlatformError{"failed to run " + argv.front() + ": " + child.error().message});
    auto status = child->wait_blocking();
    if (!status) return std::unexpected(PlatformError{"failed to wait for " + argv.front() + ": " + status.error().message});
    if (!status->code) return std::unexpected(PlatformError{argv.front() + " ended by " + status->to_string()});
    return *status->code;
  };
}

}  // namespace app_framework

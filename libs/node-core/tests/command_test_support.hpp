// Running command coroutines to completion, finding the fake programs, and watching processes go away.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async.hpp"
#include "test_support/child.hpp"

namespace node_core::testing {

// Runs the coroutine on a fresh io_context until it has finished and hands back its value.
template <class T>
T run_coro(base::Awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) out.emplace(std::move(value));
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

inline void run_coro(base::Awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}

inline std::filesystem::path repo_root() {
#ifdef ORMEL_REPO_ROOT
    // Set by the build: __FILE__ is relative to the build folder when ccache rewrites paths.
    return ORMEL_REPO_ROOT;
#else
    // tests/ -> node-core/ -> libs/ -> the repository
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
#endif
}

inline std::filesystem::path fake_mcp_server() { return repo_root() / "testing" / "fake-mcp-server"; }

using test_support::process_gone;
using test_support::wait_gone;

// Reads a pid written by a child, waiting a bounded while for it to appear.
inline std::optional<pid_t> read_pid_file(const std::filesystem::path& path) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(path);
        long pid = 0;
        if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace node_core::testing

// Runs the commands' blocking file work off the asynchronous runtime's threads.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async.hpp"

namespace node_core {

// A small pool shared by the node's commands and publication, made on first use. It lives until the
// process ends, so that work still queued there never outlives its threads.
base::Executor command_blocking_executor();

// Runs `work` on `pool` and resumes the caller on its own executor with the result. An exception of `work`
// reaches the caller.
//
// Pass a named closure (std::move it in): g++ 12 relocates a capturing closure written as a temporary inside a
// co_await expression bytewise, which breaks the strings it captured.
template <class F>
base::Awaitable<std::invoke_result_t<F&>> run_blocking(base::Executor pool, F work) {
    using Result = std::invoke_result_t<F&>;
    return boost::asio::co_spawn(
        pool, [work = std::move(work)]() mutable -> base::Awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace node_core

// Runs the commands' blocking file work off the asynchronous runtime's threads.
#pragma once

#include <type_traits>
#include <utility>

#include "base/async.hpp"

namespace node_core {

// A small pool shared by the node's commands and publication, made on first use. It lives until the
// process ends, so that work still queued there never outlives its threads.
base::Executor command_blocking_executor();

namespace detail {
template <class F>
base::Awaitable<std::invoke_result_t<F&>> call_blocking(F work) {
    co_return work();
}
}  // namespace detail

// Runs `work` on `pool` and resumes the caller on its own executor with the result. An exception of `work`
// reaches the caller.
//
// A caller stopped meanwhile (its run aborted, the loser of a race) still waits until `work` has returned, so
// `work` may borrow from the caller; it then gets the result and is stopped at its next wait.
//
// Pass a named closure (std::move it in): g++ 12 relocates a capturing closure written as a temporary inside a
// co_await expression bytewise, which breaks the strings it captured.
template <class F>
base::Awaitable<std::invoke_result_t<F&>> run_blocking(base::Executor pool, F work) {
    return base::run_on(std::move(pool), detail::call_blocking(std::move(work)));
}

}  // namespace node_core

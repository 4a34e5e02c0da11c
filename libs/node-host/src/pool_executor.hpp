// The executor under the strands that tasks run on.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/async.hpp"

namespace node_host::detail {

// Tasks of one invocation or supervisor are spawned on this, so that they run in parallel on the pool rather than
// one after another on the strand of whoever spawned them.
inline base::Executor pool_executor(base::Executor executor) {
    for (;;) {
        if (auto* strand = executor.target<boost::asio::strand<base::Executor>>()) {
            executor = strand->get_inner_executor();
            continue;
        }
        if (auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
            executor = strand->get_inner_executor();
            continue;
        }
        return executor;
    }
}

}  // namespace node_host::detail

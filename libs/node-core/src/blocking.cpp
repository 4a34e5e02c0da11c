// The commands' blocking pool.
#include "node_core/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace node_core {

base::Executor command_blocking_executor() {
    // Never destroyed: a pool joined during static destruction could wait on work that outlives main.
    static auto* pool = new boost::asio::thread_pool(4);
    return pool->get_executor();
}

}  // namespace node_core

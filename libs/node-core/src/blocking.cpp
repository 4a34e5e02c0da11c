// The commands' blocking pool: threads made when work arrives and no thread is free, ended after a while idle, so
// that a node waiting for invocations keeps no thread for the rare blocking step.
#include "node_core/blocking.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace node_core {
namespace {

namespace asio = boost::asio;

class GrowingPool : public asio::execution_context {
public:
    GrowingPool(std::size_t max_threads, std::chrono::milliseconds idle_limit)
        : max_threads_(max_threads), idle_limit_(idle_limit) {}

    void submit(std::move_only_function<void()> work) {
        std::unique_lock lock(mutex_);
        queue_.push_back(std::move(work));
        if (idle_ > queue_.size() - 1) {
            lock.unlock();
            wake_.notify_one();
            return;
        }
        if (threads_ >= max_threads_) return;  // taken by the next thread that becomes free
        ++threads_;
        try {
            std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
            --threads_;
            // No new thread now: the work waits for a running one; with none at all it could never run.
            if (threads_ == 0) {
                std::fputs("node blocking pool: cannot start a thread\n", stderr);
                std::abort();
            }
        }
    }

    class executor_type {
    public:
        explicit executor_type(GrowingPool& pool) noexcept : pool_(&pool) {}

        GrowingPool& query(asio::execution::context_t) const noexcept { return *pool_; }
        static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
            return asio::execution::blocking.never;
        }
        executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

        template <class F>
        void execute(F&& f) const {
            pool_->submit(std::move_only_function<void()>(std::forward<F>(f)));
        }

        friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
        friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

    private:
        GrowingPool* pool_;
    };

    executor_type get_executor() noexcept { return executor_type(*this); }

private:
    void serve() {
        ::pthread_setname_np(::pthread_self(), "node-blocking");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                ++idle_;
                const bool woken = wake_.wait_for(lock, idle_limit_, [this] { return !queue_.empty(); });
                --idle_;
                if (!woken) {
                    --threads_;
                    return;
                }
            }
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            work = nullptr;  // whatever the work held goes before the lock is taken again
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> queue_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_limit_;
};

static_assert(asio::execution::is_executor<GrowingPool::executor_type>::value);

}  // namespace

base::Executor command_blocking_executor() {
    // Never destroyed: a pool torn down during static destruction could wait on work that outlives main. As many
    // threads as invocations may run at once (each may block in one step), plus one for the run's own steps.
    static auto* pool = new GrowingPool(5, std::chrono::seconds(2));
    return pool->get_executor();
}

}  // namespace node_core

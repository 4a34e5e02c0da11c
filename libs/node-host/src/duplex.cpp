/*
 * Buffers numbered input chunks for a reader and sends numbered progress text out through a node
 * session. On the input side, push queues a chunk under a mutex and wakes readers, while next
 * hands out chunks in order or waits for one; going over the byte limit closes the buffer. On the
 * output side, send makes one request at a time and moves its sequence number on only after a
 * successful answer. Both coroutines copy the shared pointer to their state, so the state outlives
 * the handle while they are suspended.
 */
#include "node_host/duplex.hpp"

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>

#include "base/text.hpp"

namespace node_host::duplex {

namespace detail {

// Invariant: pending_bytes is the summed size of the strings in chunks, so each push, pop and
// clear must change both under the mutex. limit is constant and is read without the lock.
struct InputState {
    explicit InputState(std::size_t buffer_limit) : limit(buffer_limit) {}

    const std::size_t limit;
    mutable std::mutex mutex;
    std::deque<std::string> chunks;
    // Lowest number that push still takes. Gaps are allowed: after 0, a push of 5 moves this to 6,
    // and 1 to 5 are then ignored.
    std::uint64_t next_seq = 0;
    std::size_t pending_bytes = 0;
    bool closed = false;
    base::Notify notifier;

    // With the mutex held.
    void close_locked() {
        // Queued chunks are dropped on close, so a reader gets the end of input next and not the
        // leftover data.
        closed = true;
        chunks.clear();
        pending_bytes = 0;
    }
};

struct ProgressInner {
    ProgressInner(node::NodeSession s, std::string id, std::string node, base::CancellationToken t)
        : session(std::move(s)), invoke_id(std::move(id)), node_id(std::move(node)), token(std::move(t)) {}

    node::NodeSession session;
    std::string invoke_id;
    std::string node_id;
    base::CancellationToken token;
    std::atomic<bool> closed{false};
    // Held from the second activity check until the answer has arrived, so two sends can't use the
    // same number at the same time.
    base::AsyncMutex send_mutex;
    std::atomic<std::uint64_t> next_seq{0};  // changed only under send_mutex

    bool inactive() const { return closed.load() || token.is_cancelled(); }
};

}  // namespace detail

InputBuffer::InputBuffer(std::size_t limit) : state_(std::make_shared<detail::InputState>(limit)) {}

PushOutcome InputBuffer::push(std::uint64_t seq, std::string chunk) const {
    PushOutcome outcome = PushOutcome::Accepted;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed || seq < state_->next_seq) return PushOutcome::Ignored;
        // The number is used up even if the chunk then overflows. At the maximum it stays put,
        // because wrapping to 0 would let old numbers in again.
        state_->next_seq = seq == std::numeric_limits<std::uint64_t>::max() ? seq : seq + 1;
        const std::size_t size = chunk.size();
        // The first test keeps the sum in the second from wrapping. With a limit of 10 and 8 bytes
        // pending, a chunk of 2 fits exactly, while one of 3 closes the buffer.
        if (size > std::numeric_limits<std::size_t>::max() - state_->pending_bytes ||
            state_->pending_bytes + size > state_->limit) {
            state_->close_locked();
            outcome = PushOutcome::Overflow;
        } else {
            state_->pending_bytes += size;
            state_->chunks.push_back(std::move(chunk));
        }
    }
    // Readers re-check the state after waking, so one notification serves both a chunk and a close.
    state_->notifier.notify_all();
    return outcome;
}

void InputBuffer::close() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->close_locked();
    }
    state_->notifier.notify_all();
}

std::optional<std::string> InputBuffer::try_next() const {
    std::lock_guard lock(state_->mutex);
    // An empty result means either "nothing yet" or "closed"; is_closed tells the two apart.
    if (state_->chunks.empty()) return std::nullopt;
    std::string chunk = std::move(state_->chunks.front());
    state_->chunks.pop_front();
    state_->pending_bytes -= chunk.size();
    return chunk;
}

base::Awaitable<std::optional<std::string>> InputBuffer::next() const {
    auto state = state_;
    for (;;) {
        // Prepared before the state is read. In the other order, a push or close between the check
        // and the wait could go unnoticed.
        auto waiter = state->notifier.prepare();
        {
            std::lock_guard lock(state->mutex);
            if (!state->chunks.empty()) {
                std::string chunk = std::move(state->chunks.front());
                state->chunks.pop_front();
                state->pending_bytes -= chunk.size();
                co_return chunk;
            }
            if (state->closed) co_return std::nullopt;
        }
        // The lock is released by now; holding a std::mutex across a suspension would block push,
        // the very call that ends the wait.
        co_await waiter.wait();
    }
}

bool InputBuffer::is_closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::size_t InputBuffer::pending_bytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending_bytes;
}

std::uint64_t InputBuffer::next_seq() const {
    std::lock_guard lock(state_->mutex);
    return state_->next_seq;
}

std::size_t InputBuffer::limit() const noexcept { return state_->limit; }

InvocationProgress::InvocationProgress(node::NodeSession session, const node::NodeInvocation& invocation,
                                       base::CancellationToken token)
    : inner_(std::make_shared<detail::ProgressInner>(std::move(session), invocation.id, invocation.node_id,
                                                     std::move(token))) {}

base::Awaitable<std::expected<void, node::ClientError>> InvocationProgress::send(std::string chunk) const {
    auto inner = inner_;
    auto inactive = [] { return node::ClientError::closed(std::string(kProgressInactive)); };
    if (inner->inactive()) co_return std::unexpected(inactive());
    auto guard = co_await inner->send_mutex.lock();
    // Checked again because the wait for the mutex may be long, and a close or cancellation can
    // happen during it.
    if (inner->inactive()) co_return std::unexpected(inactive());
    const std::uint64_t seq = inner->next_seq.load();
    // Progress text from a handler that is not UTF-8 could not be written as JSON; stray bytes become U+FFFD.
    if (!base::is_valid_utf8(chunk)) chunk = base::utf8_lossy(chunk);
    auto answer = co_await inner->session.request(
        std::string(node::kInvokeProgressMethod),
        node::invocation_progress_params(inner->invoke_id, inner->node_id, seq, chunk));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // After a failed request the number stays as it was, so the next send uses it again.
    inner->next_seq.store(seq + 1);
    co_return std::expected<void, node::ClientError>{};
}

// Stops later sends and those still waiting for the mutex; a request already under way is not
// interrupted.
void InvocationProgress::close() const { inner_->closed.store(true); }

bool InvocationProgress::is_closed() const { return inner_->closed.load(); }

std::uint64_t InvocationProgress::next_seq() const { return inner_->next_seq.load(); }

}  // namespace node_host::duplex

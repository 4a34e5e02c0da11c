// The two-way side of a running invocation: the input the gateway streams to it, kept in sequence order under a
// byte limit, and the progress reports the node sends back, numbered without gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/async.hpp"
#include "node_host/node.hpp"

namespace node_host::duplex {

// Pending input a running invocation may hold before it is cancelled.
inline constexpr std::size_t kInputBufferLimit = 65536;

enum class PushOutcome { Accepted, Ignored, Overflow };

namespace detail {
struct InputState;
struct ProgressInner;
}  // namespace detail

// Pending input chunks of one invocation. Copies share the buffer. A closed buffer stays closed and empty.
class InputBuffer {
public:
    explicit InputBuffer(std::size_t limit = kInputBufferLimit);

    // Queues the chunk when `seq` is at or above the next expected number (numbers may skip). Past the byte
    // limit the buffer closes, drops what it held and answers Overflow.
    PushOutcome push(std::uint64_t seq, std::string chunk) const;
    // Closes and empties the buffer, waking every reader; idempotent.
    void close() const;

    // The oldest chunk, which stops counting as pending; none when empty.
    [[nodiscard]] std::optional<std::string> try_next() const;
    // Waits for the oldest chunk; none once the buffer is closed.
    base::Awaitable<std::optional<std::string>> next() const;

    [[nodiscard]] bool is_closed() const;
    [[nodiscard]] std::size_t pending_bytes() const;
    [[nodiscard]] std::uint64_t next_seq() const;
    [[nodiscard]] std::size_t limit() const noexcept;

private:
    std::shared_ptr<detail::InputState> state_;
};

inline constexpr std::string_view kProgressInactive = "invocation is no longer active";

// Progress sender of one invocation. Reports never overlap; the gateway sees seq 0, 1, 2, ... in sending
// order, and a failed report does not use up a number. Copies share the sender.
class InvocationProgress {
public:
    InvocationProgress(node::NodeSession session, const node::NodeInvocation& invocation,
                       base::CancellationToken token);

    // One "node.invoke.progress"; Closed "invocation is no longer active" once the sender is closed or the
    // invocation's token is raised.
    base::Awaitable<std::expected<void, node::ClientError>> send(std::string chunk) const;
    // From now on `send` fails at once.
    void close() const;

    [[nodiscard]] bool is_closed() const;
    [[nodiscard]] std::uint64_t next_seq() const;

private:
    std::shared_ptr<detail::ProgressInner> inner_;
};

}  // namespace node_host::duplex

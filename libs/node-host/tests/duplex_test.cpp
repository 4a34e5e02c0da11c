/*
 * Exercises the input buffer, the cancellation token and the progress reporter of an invocation,
 * partly under several threads. Calls that wait are spawned on an IoRunner and turned into
 * futures, so the test thread can see whether a reader is still parked or has finished. Progress
 * reports pass through a NodeSession into a FakeTransport, which scripts the answers and records
 * the requests compared afterwards. Steps within a test build on each other: byte counts and
 * sequence numbers carry over from one block to the next.
 */
#include "node_host/duplex.hpp"

#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_session.hpp"
#include "node_host/runtime.hpp"

namespace node_host::duplex {
namespace {

namespace asio = boost::asio;
using testing::FakeTransport;
using testing::Json;
using testing::IoRunner;
using namespace std::chrono_literals;

TEST(InputBuffer, SequenceNumbersOnlyMoveForward) {
    InputBuffer buffer;
    // A chunk is accepted when its number is at least next_seq, which then becomes that number
    // plus one. After 0 and 1 it stands at 2, so the repeated 1 is ignored. 3 is accepted across
    // the gap and moves it to 4, which makes the late 2 too old.
    EXPECT_EQ(buffer.push(0, "a"), PushOutcome::Accepted);
    EXPECT_EQ(buffer.push(1, "b"), PushOutcome::Accepted);
    EXPECT_EQ(buffer.push(1, "again"), PushOutcome::Ignored);
    EXPECT_EQ(buffer.push(3, "d"), PushOutcome::Accepted);
    EXPECT_EQ(buffer.push(2, "late"), PushOutcome::Ignored);
    EXPECT_EQ(buffer.next_seq(), 4u);
    EXPECT_EQ(buffer.pending_bytes(), 3u);
    EXPECT_EQ(buffer.try_next(), "a");
    EXPECT_EQ(buffer.try_next(), "b");
    EXPECT_EQ(buffer.try_next(), "d");
    EXPECT_EQ(buffer.try_next(), std::nullopt);
    EXPECT_EQ(buffer.pending_bytes(), 0u);

    // One past the largest number would wrap to 0 and let old numbers in again. next_seq stays at
    // the maximum instead, so that one number is not yet behind it and can be accepted repeatedly.
    EXPECT_EQ(buffer.push(std::numeric_limits<std::uint64_t>::max(), "top"), PushOutcome::Accepted);
    EXPECT_EQ(buffer.next_seq(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(buffer.push(std::numeric_limits<std::uint64_t>::max(), "top again"), PushOutcome::Accepted);
}

TEST(InputBuffer, OverflowClosesAndEmpties) {
    InputBuffer buffer;
    // 40000 + 25536 = 65536 bytes, exactly the limit, and still accepted: only going beyond it
    // overflows.
    EXPECT_EQ(buffer.push(0, std::string(40000, 'a')), PushOutcome::Accepted);
    EXPECT_EQ(buffer.push(1, std::string(25536, 'b')), PushOutcome::Accepted);
    EXPECT_EQ(buffer.pending_bytes(), kInputBufferLimit);
    // A single byte too many closes the buffer and discards the 65536 bytes already waiting, not
    // just the new chunk. The later push of 3 is ignored because of the close, although its number
    // is new.
    EXPECT_EQ(buffer.push(2, "c"), PushOutcome::Overflow);
    EXPECT_TRUE(buffer.is_closed());
    EXPECT_EQ(buffer.pending_bytes(), 0u);
    EXPECT_EQ(buffer.try_next(), std::nullopt);
    EXPECT_EQ(buffer.push(3, "d"), PushOutcome::Ignored);

    // Reading frees room: what counts is input not yet taken.
    InputBuffer read(10);
    // With a limit of 10, two chunks of 10 bytes fit only because the first is taken before the
    // second arrives.
    EXPECT_EQ(read.push(0, std::string(10, 'x')), PushOutcome::Accepted);
    EXPECT_TRUE(read.try_next().has_value());
    EXPECT_EQ(read.push(1, std::string(10, 'y')), PushOutcome::Accepted);
}

TEST(InputBuffer, ReadersWakeForChunksAndForClose) {
    IoRunner io;
    InputBuffer buffer;
    auto first = asio::co_spawn(io.context, buffer.next(), asio::use_future);
    auto second = asio::co_spawn(io.context, buffer.next(), asio::use_future);
    EXPECT_EQ(first.wait_for(20ms), std::future_status::timeout);
    buffer.push(0, "one");
    // One reader takes the chunk; the other waits on until the close.
    ASSERT_TRUE(testing::eventually([&] {
        return first.wait_for(0s) == std::future_status::ready || second.wait_for(0s) == std::future_status::ready;
    }));
    // The wait above has to come before this. Closing drops chunks that nobody has taken, so an
    // earlier close could leave both readers with nullopt.
    buffer.close();
    // Either reader may have won the chunk, so the results are counted, not compared by position.
    std::vector<std::optional<std::string>> got = {first.get(), second.get()};
    EXPECT_EQ(std::count(got.begin(), got.end(), std::nullopt), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), std::optional<std::string>("one")), 1);

    // Chunks not read before the close are dropped with it.
    buffer.push(9, "ignored after close");
    InputBuffer unread;
    unread.push(0, "lost");
    unread.close();
    EXPECT_EQ(asio::co_spawn(io.context, unread.next(), asio::use_future).get(), std::nullopt);
}

TEST(CancellationToken, RaisedOnceForEveryCopy) {
    IoRunner io;
    runtime::CancellationToken token;
    // The copy shares its state with the original: cancelling token below must wake the waiter
    // parked on copy.
    auto copy = token;
    auto waiting = asio::co_spawn(io.context, copy.cancelled(), asio::use_future);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    token.cancel();
    token.cancel();
    waiting.get();
    EXPECT_TRUE(copy.is_cancelled());
    // Already raised: completes at once.
    asio::co_spawn(io.context, copy.cancelled(), asio::use_future).get();
}

TEST(InvocationProgress, NumbersReportsWithoutGaps) {
    IoRunner io;
    auto transport = std::make_shared<FakeTransport>();
    node::NodeSession session(transport, {}, true);
    node::NodeInvocation invocation;
    invocation.id = "inv-1";
    invocation.node_id = "node-1";
    runtime::CancellationToken token;
    InvocationProgress progress(session, invocation, token);

    // Atomic because the responder runs on the threads of the context while the test thread owns
    // the variable.
    std::atomic<int> calls{0};
    transport->respond_with([&](testing::RecordedRequest) -> base::Awaitable<std::expected<Json, node::ClientError>> {
        // The second report is refused: it must not use up a number.
        if (++calls == 2) co_return std::unexpected(node::ClientError::closed("flaky"));
        co_return Json::object();
    });

    auto send = [&](std::string chunk) {
        return asio::co_spawn(io.context, progress.send(std::move(chunk)), asio::use_future).get();
    };
    EXPECT_TRUE(send("a").has_value());
    EXPECT_FALSE(send("b").has_value());
    // The refused "b" went out as 1, so "c" carries 1 again. Three requests thus leave next_seq at
    // 2.
    EXPECT_TRUE(send("c").has_value());
    EXPECT_EQ(progress.next_seq(), 2u);
    const auto sent = transport->sent("node.invoke.progress");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].dump(), R"({"chunk":"a","invokeId":"inv-1","nodeId":"node-1","seq":0})");
    EXPECT_EQ(sent[1]["seq"], 1);
    EXPECT_EQ(sent[2].dump(), R"({"chunk":"c","invokeId":"inv-1","nodeId":"node-1","seq":1})");

    // Concurrent reports never overlap and still count up by one.
    transport->respond_with({});
    std::vector<std::future<std::expected<void, node::ClientError>>> many;
    for (int i = 0; i < 8; ++i) many.push_back(asio::co_spawn(io.context, progress.send("x"), asio::use_future));
    for (auto& f : many) EXPECT_TRUE(f.get().has_value());
    // Two numbers were used before and eight reports follow, so the last one carries 9 and the
    // next would be 10.
    EXPECT_EQ(progress.next_seq(), 10u);
    std::vector<std::uint64_t> seqs;
    for (const auto& params : transport->sent("node.invoke.progress")) seqs.push_back(params["seq"].get<std::uint64_t>());
    // The first three recorded requests belong to the sends above (0, 1, 1), hence the offset.
    EXPECT_TRUE(std::is_sorted(seqs.begin() + 3, seqs.end()));
    EXPECT_EQ(seqs.back(), 9u);

    // Bytes that are not UTF-8 cannot go out as JSON text; they arrive as U+FFFD.
    EXPECT_TRUE(send("bad \xff byte").has_value());
    EXPECT_EQ(transport->sent("node.invoke.progress").back()["chunk"], "bad \uFFFD byte");

    progress.close();
    auto closed = send("late");
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().to_string(), "Gateway session is closed: invocation is no longer active");

    // A fresh reporter, since the first is already closed: here only the raised token can cause
    // the refusal.
    InvocationProgress cancelled(session, invocation, token);
    token.cancel();
    EXPECT_FALSE(asio::co_spawn(io.context, cancelled.send("x"), asio::use_future).get().has_value());
    // 3 + 8 + 1 = 12 requests were recorded before the close. The sends after the close and after
    // the cancellation failed without reaching the transport.
    EXPECT_EQ(transport->sent("node.invoke.progress").size(), 12u);
}

}  // namespace
}  // namespace node_host::duplex

// The command runtime against a session without a socket.
#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_session.hpp"
#include "node_host/runtime.hpp"

namespace node_host::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::invoke_payload;
using testing::IoRunner;
using testing::RecordedRequest;
using Answer = std::expected<Json, node::ClientError>;

// Records every token a handler or admission function was given, by invocation id.
class Tokens {
public:
    // A later token for the same id replaces the earlier one. That happens when the admission
    // policy and the handler both record the same invocation.
    void record(const std::string& id, const CancellationToken& token) {
        std::lock_guard lock(mutex_);
        tokens_.insert_or_assign(id, token);
    }
    // Returns a copy, so the caller can use the token after the lock is gone. Copies share their
    // state: one taken early still shows a later cancellation.
    std::optional<CancellationToken> get(const std::string& id) const {
        std::lock_guard lock(mutex_);
        auto it = tokens_.find(id);
        if (it == tokens_.end()) return std::nullopt;
        return it->second;
    }
    // False means either that the token is not raised or that none was recorded. Where the
    // difference matters, tests wait for get() to return a value first.
    bool raised(const std::string& id) const {
        auto token = get(id);
        return token && token->is_cancelled();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, CancellationToken> tokens_;
};

// Each test builds a runtime, hands it to start(), feeds it events through the fake transport and
// reads the recorded requests. The run goes on in the io context while the test thread waits for
// its effects, which is why counters are atomic and many checks poll.
class RuntimeTest : public ::testing::Test {
protected:
    // The run refers to the runtime and the session in this fixture, so it has to end before the
    // members are destroyed. The body of the destructor still has them all alive.
    ~RuntimeTest() override {
        // The future is not valid if start() was never called or finished() has already taken the
        // result, and waiting on it would then be undefined.
        if (run_.valid() && run_.wait_for(0s) != std::future_status::ready) {
            // A run that is still going waits for events, so the transport is retired to end it.
            // The wait has a bound so that a stuck run does not hang the whole test program.
            transport->retire();
            run_.wait_for(10s);
        }
        io.settle();
        io.shutdown();
    }

    // Call it once per test: run() works on the stored runtime and session, and a second emplace
    // would destroy them under it. The advertised set is passed apart from the registered
    // commands, so tests can make the two differ.
    void start(CommandRuntime built, std::set<std::string> advertised, bool activated = true) {
        runtime.emplace(std::move(built));
        session.emplace(transport, std::move(advertised), activated);
        run_ = asio::co_spawn(io.context, runtime->run(*session), asio::use_future);
    }
    void invoke(const Json& payload) { transport->push_event("node.invoke.request", payload); }
    // A missing result is a non-fatal failure that yields null, so the checks after it still run
    // and report.
    Json result(const std::string& id) {
        auto found = transport->result_for(id);
        EXPECT_TRUE(found.has_value()) << "no result for " << id;
        return found.value_or(Json());
    }
    // Empty means the run is still going, and finished(0ms) is used to check just that. A returned
    // value has been taken out of the future, so do not call this again afterwards.
    std::optional<std::expected<void, RuntimeError>> finished(std::chrono::milliseconds timeout = 10s) {
        if (run_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return run_.get();
    }
    // The default for "ok" is true on purpose: a result without that field then fails the check
    // instead of passing as a failure.
    static void expect_failure(const Json& result, std::string_view code, std::string_view message) {
        EXPECT_EQ(result.value("ok", true), false) << result.dump();
        EXPECT_EQ(result["error"].value("code", ""), code) << result.dump();
        EXPECT_EQ(result["error"].value("message", ""), message) << result.dump();
    }
    // Holds back the answers to one method until the gate is cancelled, while other methods get an
    // empty object at once. The gate is captured by value, which is enough because copies share
    // their state.
    void hold_method(const std::string& method, CancellationToken gate) {
        transport->respond_with([method, gate](RecordedRequest request) -> base::Awaitable<Answer> {
            if (request.method == method) co_await gate.cancelled();
            co_return Json::object();
        });
    }

    // Declared first and therefore destroyed last, after the objects whose coroutines ran on it.
    IoRunner io;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    // Optional because runtime and session only exist once start() is called. run() borrows both,
    // so they must stay in place until it ends.
    std::optional<CommandRuntime> runtime;
    std::optional<node::NodeSession> session;
    Tokens tokens;
    CancellationToken gate;  // opened by tests to let blocked handlers finish
    std::atomic<int> started{0};

private:
    std::future<std::expected<void, RuntimeError>> run_;
};

// The pointers must outlive the handler; tests pass members of the fixture. The handler waits for
// the gate and not for its own token, so raising the token does not make it return. That lets
// tests see whether the runtime itself drops the work.
Handler blocking(Tokens* tokens, std::atomic<int>* started, CancellationToken gate) {
    return [tokens, started, gate](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
        // Recorded before the counter goes up, so a test that has seen the count can rely on the
        // token being there.
        tokens->record(ctx.invocation.id, ctx.cancellation);
        ++*started;
        co_await gate.cancelled();
        co_return Json("released");
    };
}

// ---------------------------------------------------------------------------------------------------------------

struct EvaluationCase {
    // Used for the trace only. The invocation id comes from the request and has to differ between
    // cases, because results and tokens are looked up by it.
    std::string name;
    Json request;
    std::optional<Json> payload;  // success payload, or:
    std::string code;
    std::string message;
    std::optional<bool> token_raised;  // checked when a function saw the token
};

// Each request is stopped at another stage, from the advertised list through lookup, parameter
// size, deadline and admission to the handler and the size of its result. One runtime serves the
// whole table, so a failure that damaged the run would break the cases after it.
TEST_F(RuntimeTest, EvaluationOrderAndFailureCodes) {
    std::atomic<int> policy_calls{0};
    auto record = [this](const node::NodeInvocation& invocation, const CancellationToken& token) {
        tokens.record(invocation.id, token);
    };
    // Builds an error from the request, so the table can choose its texts. Missing fields give
    // empty strings, which the runtime must replace with defaults. The repeat count makes a huge
    // message from small parameters: 131072 times "mm" is 262144 characters, over the limit once
    // the surrounding JSON is added.
    auto params_error = [](const Json& params) {
        std::string message;
        for (int i = 0; i < params.value("repeat", 1); ++i) message += params.value("message", "");
        return HandlerError(params.value("code", ""), message);
    };
    auto built =
        CommandRuntimeBuilder()
            .admission_policy([&policy_calls, record](InvocationAdmissionContext ctx) -> base::Awaitable<AdmissionOutcome> {
                // Reaches 16 for the 21 cases: c1, c2, c3, c5 and c6 fail before admission. It is
                // also called for the commands whose own admission refuses or throws.
                ++policy_calls;
                // Records the token for commands that do not do so themselves, such as
                // admission_slow, whose raised token the table checks.
                record(ctx.invocation, ctx.cancellation);
                co_return AdmissionOutcome{};
            })
            .register_command("echo",
                              [](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                  co_return ctx.invocation.params;
                              },
                              false)
            .register_command("not_advertised",
                              [](InvocationContext) -> base::Awaitable<HandlerOutcome> { co_return Json(1); }, false)
            .register_command("big",
                              [](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                  // The parameter is the length of the string, and the quotes add
                                  // two bytes: 262142 gives a result of 262144 bytes, just within
                                  // the limit.
                                  co_return Json(std::string(ctx.invocation.params.get<std::size_t>(), 'x'));
                              },
                              false)
            .register_command("fail",
                              [params_error](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                  co_return std::unexpected(params_error(ctx.invocation.params));
                              },
                              false)
            .register_command("throw_now",
                              [](InvocationContext) -> base::Awaitable<HandlerOutcome> {
                                  // Without co_await or co_return this lambda is no coroutine, so
                                  // the exception leaves the call itself before there is anything
                                  // to await. The runtime has to guard the call as well as the
                                  // await.
                                  throw std::runtime_error("at once");
                              },
                              false)
            .register_command("throw_later",
                              [](InvocationContext) -> base::Awaitable<HandlerOutcome> {
                                  // The co_await makes this a real coroutine that suspends first,
                                  // so the exception appears only when the runtime awaits the
                                  // result.
                                  co_await base::sleep_for(1ms);
                                  throw std::runtime_error("later");
                              },
                              false)
            .register_command("slow",
                              [record](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                  record(ctx.invocation, ctx.cancellation);
                                  // Does not watch its token, so in the 5000 ms case only the
                                  // runtime can end the wait.
                                  co_await base::sleep_for(std::chrono::milliseconds(ctx.invocation.params.get<int>()));
                                  co_return Json("done");
                              },
                              false)
            .system_duplex_command(
                "denied",
                [params_error](InvocationAdmissionContext ctx) -> base::Awaitable<AdmissionOutcome> {
                    co_return std::unexpected(params_error(ctx.invocation.params));
                },
                [](InvocationContext) -> base::Awaitable<HandlerOutcome> { co_return Json("ran"); })
            .system_duplex_command(
                "admission_throws",
                [](InvocationAdmissionContext) -> base::Awaitable<AdmissionOutcome> {
                    // Suspends before it throws, so the fault comes out of the await. The next
                    // command covers the other way, a plain function that throws when called.
                    co_await base::sleep_for(1ms);
                    throw std::runtime_error("policy fault");
                },
                [](InvocationContext) -> base::Awaitable<HandlerOutcome> { co_return Json("ran"); })
            .system_duplex_command(
                "admission_call_throws",
                [](InvocationAdmissionContext) -> base::Awaitable<AdmissionOutcome> {
                    throw std::runtime_error("policy fault");
                },
                [](InvocationContext) -> base::Awaitable<HandlerOutcome> { co_return Json("ran"); })
            .system_duplex_command(
                "admission_slow",
                [](InvocationAdmissionContext) -> base::Awaitable<AdmissionOutcome> {
                    // Longer than the 1000 ms its request allows, of which 900 ms remain after the
                    // reserve, so the time limit must cover admission too.
                    co_await base::sleep_for(5s);
                    co_return AdmissionOutcome{};
                },
                [](InvocationContext) -> base::Awaitable<HandlerOutcome> { co_return Json("ran"); })
            .build();
    ASSERT_TRUE(built.has_value());
    // The set differs from the registered names in both directions: not_advertised is left out
    // although it has a handler, and advertised_only is listed without one.
    start(*built, {"echo", "big", "fail", "throw_now", "throw_later", "slow", "denied", "admission_throws",
                   "admission_call_throws", "admission_slow", "advertised_only"});

    // The two quotes bring 262142 characters to exactly 262144 bytes. One leading space makes it
    // 262145 and must be refused, although the parsed value is the same: the raw text is what
    // counts.
    const std::string quoted_at_limit = "\"" + std::string(262142, 'p') + "\"";
    // The unknown command c2 is reported as not advertised and not as not found, so the advertised
    // list is consulted first. Expected tokens differ by outcome: a refusal or a fault in
    // admission leaves the token alone, while a time-out or a throwing handler raises it.
    const std::vector<EvaluationCase> cases = {
        {"registered but not advertised", invoke_payload("c1", "not_advertised"), std::nullopt,
         "COMMAND_NOT_ADVERTISED", "command is outside the active connection manifest", std::nullopt},
        {"unknown and not advertised", invoke_payload("c2", "nothing"), std::nullopt, "COMMAND_NOT_ADVERTISED",
         "command is outside the active connection manifest", std::nullopt},
        {"advertised without handler", invoke_payload("c3", "advertised_only"), std::nullopt, "COMMAND_NOT_FOUND",
         "no handler registered for command", std::nullopt},
        {"params at the limit", invoke_payload("c4", "echo", quoted_at_limit), Json(std::string(262142, 'p')), "", "",
         std::nullopt},
        {"raw params one byte over", invoke_payload("c5", "echo", " " + quoted_at_limit), std::nullopt,
         "INPUT_TOO_LARGE", "command parameters exceed the runtime limit", std::nullopt},
        {"deadline used up before admission", invoke_payload("c6", "echo", "1", 100), std::nullopt, "HANDLER_TIMEOUT",
         "command handler deadline already elapsed", std::nullopt},
        {"own refusal", invoke_payload("c7", "denied", R"({"code":"CONSENT_REQUIRED","message":"ask first"})"),
         std::nullopt, "CONSENT_REQUIRED", "ask first", false},
        {"refusal without code", invoke_payload("c8", "denied", R"({"message":"not now"})"), std::nullopt,
         "ADMISSION_DENIED", "not now", false},
        {"refusal without texts", invoke_payload("c9", "denied", "{}"), std::nullopt, "ADMISSION_DENIED",
         "command denied by admission policy", false},
        {"admission throws later", invoke_payload("c10", "admission_throws"), std::nullopt, "ADMISSION_PANIC",
         "command admission policy panicked", false},
        {"admission throws when called", invoke_payload("c11", "admission_call_throws"), std::nullopt,
         "ADMISSION_PANIC", "command admission policy panicked", false},
        {"admission outlasts the deadline", invoke_payload("c12", "admission_slow", std::nullopt, 1000), std::nullopt,
         "HANDLER_TIMEOUT", "command admission exceeded its deadline", true},
        {"handler throws when called", invoke_payload("c13", "throw_now"), std::nullopt, "HANDLER_PANIC",
         "command handler panicked", true},
        {"handler throws later", invoke_payload("c14", "throw_later"), std::nullopt, "HANDLER_PANIC",
         "command handler panicked", true},
        {"handler outlasts the deadline", invoke_payload("c15", "slow", "5000", 1000), std::nullopt, "HANDLER_TIMEOUT",
         "command handler exceeded its deadline", true},
        {"zero timeout means none", invoke_payload("c16", "slow", "50", 0), Json("done"), "", "", false},
        {"result at the limit", invoke_payload("c17", "big", "262142"), Json(std::string(262142, 'x')), "", "",
         std::nullopt},
        {"result one byte over", invoke_payload("c18", "big", "262143"), std::nullopt, "OUTPUT_TOO_LARGE",
         "command result exceeds the runtime limit", std::nullopt},
        {"handler error", invoke_payload("c19", "fail", R"({"code":"INVALID_REQUEST","message":"bins required"})"),
         std::nullopt, "INVALID_REQUEST", "bins required", std::nullopt},
        {"handler error without texts", invoke_payload("c20", "fail", "{}"), std::nullopt, "HANDLER_ERROR",
         "command handler failed", std::nullopt},
        {"handler error too large", invoke_payload("c21", "fail", R"({"code":"E","message":"mm","repeat":131072})"),
         std::nullopt, "OUTPUT_TOO_LARGE", "command error exceeds the runtime limit", std::nullopt},
    };
    // Waiting for each result before the next request keeps the eight permits from running out, so
    // no case can fail as overloaded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.request["id"];
        invoke(c.request);
        Json result = this->result(id);
        if (c.payload) {
            // The default is false here, so a result without "ok" does not pass as a success. The
            // printed text is cut because some results are about 262144 bytes long.
            EXPECT_EQ(result.value("ok", false), true) << result.dump().substr(0, 300);
            EXPECT_EQ(result["payload"], *c.payload);
        } else {
            expect_failure(result, c.code, c.message);
        }
        if (c.token_raised) {
            // Read straight after the result, so the token must already be raised when the result
            // goes out.
            EXPECT_EQ(tokens.raised(id), *c.token_raised);
        }
    }
    // The admission policy never ran for what failed before admission.
    EXPECT_EQ(policy_calls.load(), 16);
    // Panics, time-outs and refusals did not stop the run, and every permit came back.
    EXPECT_FALSE(finished(0ms).has_value());
    // Polled, because a permit may come back slightly after its result has been seen.
    EXPECT_TRUE(testing::eventually([&] { return runtime->available_permits() == 8; }));
    // Exactly one result per request.
    EXPECT_EQ(transport->sent("node.invoke.result").size(), cases.size());
}

// Handler strings can hold arbitrary bytes, but a result is sent as JSON text, which must be
// UTF-8. The bad bytes are replaced and the run goes on.
TEST_F(RuntimeTest, HandlerTextThatIsNotUtf8IsRepairedNotFatal) {
    auto built = CommandRuntimeBuilder()
                     .register_command("bytes",
                                       [](InvocationContext) -> base::Awaitable<HandlerOutcome> {
                                           // The literal is split because a hex escape takes in
                                           // the digits that follow, and "b" is one of them. The
                                           // broken key checks that object keys are repaired as
                                           // well as values.
                                           co_return Json{{"out", "a\xff" "b"}, {"k\xfe", 1}};
                                       },
                                       false)
                     .register_command("bad_error",
                                       [](InvocationContext) -> base::Awaitable<HandlerOutcome> {
                                           // Errors take another path than results, so both the
                                           // code and the message need the same repair.
                                           co_return std::unexpected(HandlerError("E\xff", "m\xff"));
                                       },
                                       false)
                     .build();
    start(*built, {"bytes", "bad_error"});
    invoke(invoke_payload("u-1", "bytes"));
    // Each bad byte becomes one U+FFFD, and the text around it stays.
    EXPECT_EQ(result("u-1")["payload"], (Json{{"out", "a\uFFFDb"}, {"k\uFFFD", 1}}));
    invoke(invoke_payload("u-2", "bad_error"));
    expect_failure(result("u-2"), "E\uFFFD", "m\uFFFD");
    EXPECT_FALSE(finished(0ms).has_value());
}

TEST_F(RuntimeTest, FifthConcurrentRequestIsOverloaded) {
    auto built = CommandRuntimeBuilder()
                     .max_concurrency(4)
                     .register_command("block", blocking(&tokens, &started, gate), false)
                     .build();
    start(*built, {"block"});
    // Sent without waiting for the handlers to start. Requests are taken in order, so the first
    // four get the permits and the fifth is refused at once instead of queued.
    for (int i = 1; i <= 5; ++i) invoke(invoke_payload("b" + std::to_string(i), "block"));
    // Can be read while the gate is still closed, which shows that the refusal does not wait for a
    // permit.
    expect_failure(result("b5"), "OVERLOADED", "command runtime is at its concurrency limit");
    EXPECT_TRUE(testing::eventually([&] { return started.load() == 4; }));
    EXPECT_EQ(runtime->available_permits(), 0u);
    // Input and cancellation for the overloaded id find nothing.
    transport->push_event("node.invoke.cancel", Json{{"invokeId", "b5"}, {"nodeId", "node-1"}});
    // Releases the four handlers together. Until here none of them could return.
    gate.cancel();
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(result("b" + std::to_string(i))["payload"], "released");
    EXPECT_TRUE(testing::eventually([&] { return runtime->available_permits() == 4; }));
    // Four results and one refusal: the cancel for b5 must not have caused another answer.
    EXPECT_EQ(transport->sent("node.invoke.result").size(), 5u);
    EXPECT_FALSE(finished(0ms).has_value());
}

TEST_F(RuntimeTest, DuplicateIdIsRefusedAndTheFirstGoesOn) {
    auto built = CommandRuntimeBuilder().register_command("block", blocking(&tokens, &started, gate), false).build();
    start(*built, {"block"});
    invoke(invoke_payload("dup", "block"));
    // Without this wait the second request might be sent before the first is known to be running.
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 1; }));
    invoke(invoke_payload("dup", "block"));
    // The first invocation is still blocked, so the only result with this id is the refusal of the
    // second.
    expect_failure(result("dup"), "DUPLICATE_INVOCATION", "invocation id is already executing");
    // The two requests share an id, so refusing the second could easily cancel the first by
    // mistake.
    EXPECT_FALSE(tokens.raised("dup"));
    gate.cancel();
    // Looking up a result by id cannot tell the two answers apart, so they are counted until the
    // second has arrived.
    ASSERT_TRUE(transport->wait_until([](const auto& requests) {
        int count = 0;
        for (const auto& r : requests) count += r.method == "node.invoke.result" && r.params["id"] == "dup";
        return count == 2;
    }));
    auto results = transport->sent("node.invoke.result");
    // Results are listed in the order they were sent: index 0 is the refusal and index 1 the first
    // invocation.
    EXPECT_EQ(results[1]["payload"], "released");
    // Once answered and released, the id may be used again.
    ASSERT_TRUE(testing::eventually([&] { return !runtime->session_scope(*session)->contains("dup"); }));
    // The gate stays open once cancelled, so this third invocation passes it at once and gives the
    // third result.
    invoke(invoke_payload("dup", "block"));
    ASSERT_TRUE(transport->wait_until([](const auto& requests) {
        int count = 0;
        for (const auto& r : requests) count += r.method == "node.invoke.result" && r.params["id"] == "dup";
        return count == 3;
    }));
    EXPECT_EQ(transport->sent("node.invoke.result")[2]["payload"], "released");
}

TEST_F(RuntimeTest, InputAndCancelReachTheirInvocation) {
    auto built =
        CommandRuntimeBuilder()
            .register_command("collect",
                              [](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                  Json chunks = Json::array();
                                  // Ends at the "end" chunk, or when next() gives nothing because
                                  // no more input will come.
                                  while (auto chunk = co_await ctx.io->input.next()) {
                                      chunks.push_back(*chunk);
                                      if (*chunk == "end") break;
                                  }
                                  co_return chunks;
                              },
                              true)
            .register_command("await_cancel",
                              [this](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                  tokens.record(ctx.invocation.id, ctx.cancellation);
                                  // A command registered without duplex gets no io, so its handler
                                  // must not touch ctx.io.
                                  EXPECT_FALSE(ctx.io.has_value());
                                  co_await ctx.cancellation.cancelled();
                                  co_return Json("saw cancel");
                              },
                              false)
            .build();
    start(*built, {"collect", "await_cancel"});

    // The input follows at once, without waiting for the handler, so chunks that arrive early must
    // be buffered and not lost.
    invoke(invoke_payload("in-1", "collect"));
    auto input = [&](std::string id, std::string node_id, std::uint64_t seq, std::string chunk) {
        transport->push_event("node.invoke.input",
                              Json{{"id", id}, {"nodeId", node_id}, {"seq", seq}, {"payloadJSON", chunk}});
    };
    // Three of the seven chunks get through. Dropped are a repeated number, another node, an
    // unknown id, and number 1 after number 2. Gaps are allowed, numbers must rise, and the chunk
    // from node-2 does not use up number 2, since "c" still gets in with it.
    input("in-1", "node-1", 0, "a");
    input("in-1", "node-1", 0, "again");
    input("in-1", "node-2", 2, "other node");
    input("unknown", "node-1", 0, "nobody");
    input("in-1", "node-1", 2, "c");
    input("in-1", "node-1", 1, "late");
    input("in-1", "node-1", 3, "end");
    EXPECT_EQ(result("in-1")["payload"], Json::array({"a", "c", "end"}));

    // A cancel is routed by id alone, and it does not stop the handler: its result goes out as usual.
    invoke(invoke_payload("can-1", "await_cancel"));
    // The cancel has to find the handler running. An earlier one could be answered as cancelled
    // during admission instead.
    ASSERT_TRUE(testing::eventually([&] { return tokens.get("can-1").has_value(); }));
    // Must have no effect: the command is not duplex and has no buffer to take the chunk.
    input("can-1", "node-1", 0, "not duplex");
    // Uses the array form of the event with a node that does not match. Input is checked against
    // the node, a cancel is not.
    transport->push_event("node.invoke.cancel", Json::array({"can-1", "some-other-node"}));
    EXPECT_EQ(result("can-1")["payload"], "saw cancel");
}

TEST_F(RuntimeTest, InputOverflowAnswersOverflow) {
    auto built = CommandRuntimeBuilder()
                     .register_command("hold",
                                       [this](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                           tokens.record(ctx.invocation.id, ctx.cancellation);
                                           // Reads no input, so the chunks stay pending, and
                                           // ignores its token. The failure must therefore come
                                           // from the runtime and not from the handler.
                                           co_await base::sleep_for(30s);
                                           co_return Json("too late");
                                       },
                                       true)
                     .build();
    start(*built, {"hold"});
    invoke(invoke_payload("ov-1", "hold"));
    ASSERT_TRUE(testing::eventually([&] { return tokens.get("ov-1").has_value(); }));
    std::uint64_t seq = 0;
    // Four full chunks fill the buffer exactly; one byte more overflows it.
    for (std::size_t size : {16384u, 16384u, 16384u, 16384u, 1u}) {
        // The numbers rise with each chunk, so none is dropped as a repeat. 4 * 16384 fills 65536
        // bytes, and the last chunk would make 65537.
        transport->push_event("node.invoke.input", Json::array({"ov-1", "node-1", seq++, std::string(size, 'i')}));
    }
    expect_failure(result("ov-1"), "INPUT_BUFFER_OVERFLOW", "duplex command input exceeded the pending-byte limit");
    // The handler is not asked for a result, but its token is raised so that it can stop its work.
    EXPECT_TRUE(tokens.raised("ov-1"));
}

TEST_F(RuntimeTest, CancelDuringAdmissionAndRetiredSession) {
    auto built =
        CommandRuntimeBuilder()
            .system_duplex_command(
                "adm_wait",
                [this](InvocationAdmissionContext ctx) -> base::Awaitable<AdmissionOutcome> {
                    tokens.record(ctx.invocation.id, ctx.cancellation);
                    // Ignores the token. A cancel during admission is answered by the runtime
                    // itself, unlike one during the handler, whose own result is still sent.
                    co_await base::sleep_for(30s);
                    co_return AdmissionOutcome{};
                },
                [](InvocationContext) -> base::Awaitable<HandlerOutcome> { co_return Json("ran"); })
            .system_duplex_command(
                "adm_retire",
                [this](InvocationAdmissionContext ctx) -> base::Awaitable<AdmissionOutcome> {
                    tokens.record(ctx.invocation.id, ctx.cancellation);
                    // Retires the session and then admits, so only a check made after admission
                    // can keep the handler from running and returning "ran".
                    transport->mark_retired();
                    co_return AdmissionOutcome{};
                },
                [](InvocationContext) -> base::Awaitable<HandlerOutcome> { co_return Json("ran"); })
            .build();
    start(*built, {"adm_wait", "adm_retire"});

    invoke(invoke_payload("a-1", "adm_wait"));
    ASSERT_TRUE(testing::eventually([&] { return tokens.get("a-1").has_value(); }));
    transport->push_event("node.invoke.cancel", Json{{"invokeId", "a-1"}, {"nodeId", "node-1"}});
    expect_failure(result("a-1"), "INVOCATION_CANCELLED", "command invocation was cancelled during admission");

    // Has to come last, since the session is retired from here on and could serve no further
    // request.
    invoke(invoke_payload("r-1", "adm_retire"));
    expect_failure(result("r-1"), "SESSION_RETIRED", "command invocation belongs to a retired session");
    EXPECT_TRUE(tokens.raised("r-1"));
}

// A duplex command reports progress at each interval while its handler runs, and a plain one does
// not. Both run side by side, so any progress that belongs to the plain one would show.
TEST_F(RuntimeTest, DuplexProgressStopsBeforeTheResult) {
    auto built = CommandRuntimeBuilder()
                     .progress_interval(30ms)
                     .register_command("work",
                                       [](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                           co_await base::sleep_for(std::chrono::milliseconds(ctx.invocation.params.get<int>()));
                                           co_return Json("worked");
                                       },
                                       true)
                     .register_command("plain",
                                       [](InvocationContext) -> base::Awaitable<HandlerOutcome> {
                                           // Five intervals long, enough for progress to appear if
                                           // the command were wrongly treated as duplex.
                                           co_await base::sleep_for(150ms);
                                           co_return Json("plain");
                                       },
                                       false)
                     .build();
    start(*built, {"work", "plain"});
    // Long enough for two ticks of 30 ms even when a loaded machine delays each one.
    invoke(invoke_payload("p-1", "work", "2000"));
    invoke(invoke_payload("p-2", "plain"));
    EXPECT_EQ(result("p-1")["payload"], "worked");
    EXPECT_EQ(result("p-2")["payload"], "plain");
    // Leaves five more intervals after the results, in which a timer that was not stopped would
    // give itself away.
    std::this_thread::sleep_for(150ms);

    std::vector<std::uint64_t> seqs;
    bool result_seen = false;
    for (const auto& request : transport->requests()) {
        // The requests are walked in the order they were sent, so the flag marks the point after
        // which no progress may follow.
        if (request.method == "node.invoke.result" && request.params["id"] == "p-1") result_seen = true;
        if (request.method != "node.invoke.progress") continue;
        EXPECT_FALSE(result_seen) << "progress after the result";
        // Also proves that p-2 sent none, as its id would appear here.
        EXPECT_EQ(request.params["invokeId"], "p-1");
        EXPECT_EQ(request.params["nodeId"], "node-1");
        EXPECT_EQ(request.params["chunk"], "");
        seqs.push_back(request.params["seq"].get<std::uint64_t>());
    }
    // Only a lower bound, because the number of ticks depends on how loaded the machine is. It
    // also keeps the loop below from passing on an empty list.
    ASSERT_GE(seqs.size(), 2u);
    // Numbers start at 0 and have no gaps, however many ticks there were.
    for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
}

TEST_F(RuntimeTest, RefusedProgressRaisesTheToken) {
    transport->respond_with([](RecordedRequest request) -> base::Awaitable<Answer> {
        // Only progress is refused; the result must still be accepted, because the test reads its
        // outcome from there.
        if (request.method == "node.invoke.progress") {
            node::Rejection rejection;
            rejection.method = request.method;
            rejection.code = "INVALID_REQUEST";
            rejection.message = "unknown invocation";
            co_return std::unexpected(node::ClientError::rejected(rejection));
        }
        co_return Json::object();
    });
    auto built = CommandRuntimeBuilder()
                     .progress_interval(20ms)
                     .register_command("watch",
                                       [](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                           // Returns when the token is raised, or after 5 s at the
                                           // latest, so a token that is never raised fails the
                                           // test instead of hanging it.
                                           co_await base::before_deadline(ctx.cancellation.cancelled(),
                                                                          Clock::now() + 5s);
                                           // Five intervals pass after the refusal, so further
                                           // progress would be counted by the last check.
                                           co_await base::sleep_for(100ms);
                                           co_return Json(ctx.cancellation.is_cancelled());
                                       },
                                       true)
                     .build();
    start(*built, {"watch"});
    invoke(invoke_payload("w-1", "watch"));
    // The refusal only raises the token. The handler keeps running, and what it returns is
    // delivered as usual.
    EXPECT_EQ(result("w-1")["payload"], true);
    // One refused report is enough: progress for this invocation stops there.
    EXPECT_EQ(transport->sent("node.invoke.progress").size(), 1u);
}

// A result that cannot be delivered is fatal for the whole run, not just for its own invocation,
// so unrelated work is cancelled too.
TEST_F(RuntimeTest, FailedResultDeliveryStopsTheRun) {
    transport->respond_with([](RecordedRequest request) -> base::Awaitable<Answer> {
        // Only the result for "bad" is refused, so the end of the run can have no other cause.
        if (request.method == "node.invoke.result" && request.params["id"] == "bad") {
            node::Rejection rejection;
            rejection.method = request.method;
            rejection.code = "INVALID_REQUEST";
            rejection.message = "no such invocation";
            co_return std::unexpected(node::ClientError::rejected(rejection));
        }
        co_return Json::object();
    });
    auto built = CommandRuntimeBuilder()
                     .register_command("block", blocking(&tokens, &started, gate), false)
                     .register_command("quick",
                                       [](InvocationContext) -> base::Awaitable<HandlerOutcome> { co_return Json(1); },
                                       false)
                     .build();
    start(*built, {"block", "quick"});
    invoke(invoke_payload("other", "block"));
    // The other handler must be running first, or there would be no work for the failed delivery
    // to cancel.
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 1; }));
    invoke(invoke_payload("bad", "quick"));

    auto ended = finished();
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    ASSERT_EQ(ended->error().kind(), RuntimeError::Kind::Client);
    EXPECT_EQ(ended->error().to_string(), "Gateway rejected node.invoke.result: INVALID_REQUEST: no such invocation");
    // Its handler is blocked on the gate, which this test never opens, so the raised token comes
    // from the end of the run.
    EXPECT_TRUE(tokens.raised("other"));
    EXPECT_TRUE(transport->is_retired());
    // Gives a late result for "other" time to show up before the list is checked.
    std::this_thread::sleep_for(20ms);
    for (const auto& params : transport->sent("node.invoke.result")) EXPECT_NE(params["id"], "other");
    // The blocked handler never returned, yet its permit is free again: the run dropped it before
    // ending.
    EXPECT_EQ(runtime->available_permits(), 8u);
}

// run() itself checks for the activation, before any event. The refusal is an error result and
// also retires the connection, so it cannot stay open without a runtime serving it.
TEST_F(RuntimeTest, SessionThatWasNeverActivatedIsRefused) {
    auto built = CommandRuntimeBuilder().build();
    start(*built, {}, false);
    auto ended = finished();
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().to_string(), "the embedding did not activate this node connection");
    EXPECT_TRUE(transport->is_retired());
}

TEST_F(RuntimeTest, OtherEventsAreSkippedAndAMalformedRequestEndsTheRun) {
    auto built = CommandRuntimeBuilder()
                     .register_command("echo",
                                       [](InvocationContext ctx) -> base::Awaitable<HandlerOutcome> {
                                           co_return ctx.invocation.params;
                                       },
                                       false)
                     .build();
    start(*built, {"echo"});
    // Two events the runtime has no use for, one of them with a null payload. The echo after them
    // shows that reading went on.
    transport->push_event("chat", Json{{"text", "hello"}});
    transport->push_event("tick", nullptr);
    invoke(invoke_payload("e-1", "echo", "[1,2]"));
    EXPECT_EQ(result("e-1")["payload"], Json::array({1, 2}));
    // Without an id there is no invocation to answer, so the error cannot go back as a result and
    // ends the run instead.
    transport->push_event("node.invoke.request", Json{{"nodeId", "node-1"}, {"command", "echo"}});
    auto ended = finished();
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    ASSERT_EQ(ended->error().kind(), RuntimeError::Kind::Client);
    // client_error() is read only after the kind check above has confirmed that the run error
    // wraps one.
    EXPECT_EQ(ended->error().client_error()->kind(), node::ClientError::Kind::InvalidFrame);
    EXPECT_EQ(ended->error().to_string(),
              "Gateway frame was invalid: invalid node.invoke.request: missing field `id`");
    EXPECT_TRUE(transport->is_retired());
}

TEST_F(RuntimeTest, FullDeliveryQueueEndsTheRun) {
    // Never opened, so no result is ever acknowledged and the results waiting for delivery can
    // only pile up.
    CancellationToken results_gate;
    hold_method("node.invoke.result", results_gate);
    auto built = CommandRuntimeBuilder()
                     .max_concurrency(1)
                     .register_command("block", blocking(&tokens, &started, gate), false)
                     .build();
    start(*built, {"block"});
    invoke(invoke_payload("s-1", "block"));
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 1; }));
    // The single permit is taken by s-1, so each of these four is refused, and each refusal is one
    // more result to deliver. They are too many for the queue at this concurrency, and the run
    // must end rather than wait or drop one.
    for (int i = 2; i <= 5; ++i) invoke(invoke_payload("s-" + std::to_string(i), "block"));
    auto ended = finished();
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    EXPECT_EQ(ended->error().kind(), RuntimeError::Kind::DeliverySaturated);
    // The invocation in progress is cancelled along with the run, although its own result was
    // never part of the problem.
    EXPECT_TRUE(tokens.raised("s-1"));
    EXPECT_TRUE(transport->is_retired());
}

TEST_F(RuntimeTest, FailedOverloadDeliveryEndsTheRunThroughTheWorker) {
    transport->respond_with([](RecordedRequest request) -> base::Awaitable<Answer> {
        // Fails each result with the same error, but in this test only the refusal of o-2 can be
        // sent, as o-1 waits at the gate.
        if (request.method == "node.invoke.result") co_return std::unexpected(node::ClientError::closed("gone"));
        co_return Json::object();
    });
    auto built = CommandRuntimeBuilder()
                     .max_concurrency(1)
                     .register_command("block", blocking(&tokens, &started, gate), false)
                     .build();
    start(*built, {"block"});
    invoke(invoke_payload("o-1", "block"));
    ASSERT_TRUE(testing::eventually([&] { return started.load() == 1; }));
    // The only permit is in use, so this request never reaches a handler and its refusal is the
    // result that fails.
    invoke(invoke_payload("o-2", "block"));
    auto ended = finished();
    ASSERT_TRUE(ended.has_value());
    ASSERT_FALSE(ended->has_value());
    // Compares the whole error, so the cause given by the transport must come out of the run
    // unchanged.
    EXPECT_EQ(ended->error(), RuntimeError::client(node::ClientError::closed("gone")));
    EXPECT_TRUE(tokens.raised("o-1"));
}

// ---------------------------------------------------------------------------------------------------------------

TEST(ActiveInvocations, TrackingRoutingAndRelease) {
    // Uses the table directly, without runtime or session. track() hands out a guard that owns the
    // entry: when the guard goes, the entry goes with it.
    auto table = ActiveInvocations::create();
    CancellationToken token;
    auto guard = table->track("i-1", "node-1", token, true);
    ASSERT_TRUE(guard.has_value());
    // The id is still held by the first guard, so tracking it again gives nothing and leaves that
    // entry as it was.
    EXPECT_FALSE(table->track("i-1", "node-1", CancellationToken(), true).has_value());
    ASSERT_TRUE(guard->input().has_value());

    // Another node's chunk must leave the buffer empty, and it must not use up number 0, which the
    // next chunk needs.
    route_invocation_control(*table, node::InvocationInput{"i-1", "node-2", "x", 0});
    EXPECT_EQ(guard->input()->pending_bytes(), 0u);
    route_invocation_control(*table, node::InvocationInput{"i-1", "node-1", "abc", 0});
    EXPECT_EQ(guard->input()->pending_bytes(), 3u);
    // With the 3 bytes already pending this makes 65537, one more than the buffer holds. An
    // overflow sets its own signal, raises the token of the invocation and closes the input.
    route_invocation_control(*table, node::InvocationInput{"i-1", "node-1", std::string(65534, 'z'), 1});
    EXPECT_TRUE(guard->overflow().is_cancelled());
    EXPECT_TRUE(token.is_cancelled());
    EXPECT_TRUE(guard->input()->is_closed());

    // A delivered result disarms the guard: releasing it leaves the token alone and frees the id.
    CancellationToken second;
    {
        // Tracked without duplex, so the guard has no input buffer.
        auto delivered = table->track("i-2", "node-1", second, false);
        ASSERT_TRUE(delivered.has_value());
        EXPECT_FALSE(delivered->input().has_value());
        delivered->disarm();
    }
    EXPECT_FALSE(second.is_cancelled());
    EXPECT_FALSE(table->contains("i-2"));

    // An armed guard (no result delivered) raises the token on release.
    CancellationToken third;
    { auto dropped = table->track("i-3", "node-1", third, false); }
    EXPECT_TRUE(third.is_cancelled());

    // cancel_all empties the table; a guard of a cancelled entry does not remove a newer entry of the same id.
    table->cancel_all();
    EXPECT_EQ(table->size(), 0u);
    // The id can be tracked again although the old guard still exists, because cancel_all has
    // removed its entry.
    auto newer = table->track("i-1", "node-1", CancellationToken(), false);
    ASSERT_TRUE(newer.has_value());
    // Releases the outdated guard. It must recognise that the entry now under its id is not its
    // own; removing by id alone would cut the newer invocation off from input and cancellation.
    guard.reset();
    EXPECT_TRUE(table->contains("i-1"));
}

}  // namespace
}  // namespace node_host::runtime

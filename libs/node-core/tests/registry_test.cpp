/*
 * Drives the command runtime end to end without a network: a consent record is saved in a
 * temporary state folder, build_runtime makes a runtime from it, and invoke() runs that runtime on
 * a NodeSession over a fake transport. Invocations go in as queued events, answers come back as
 * recorded requests, and the tests look them up by invocation id. Order matters, because the
 * grants on disk at build time decide which commands are advertised, while those on disk at call
 * time decide whether an advertised command is still admitted.
 */
#include "node_core/registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/encoding.hpp"
#include "command_test_support.hpp"
#include "test_support.hpp"

namespace node_core::registry {
namespace {

using node_core::testing::fake_mcp_server;
using node_core::testing::ScopedEnv;
using node_core::testing::TempDir;
namespace fs = std::filesystem;
namespace node = node_host::node;
namespace rt = node_host::runtime;

// A gateway connection stand-in: invocation events from a queue, every request recorded and answered.
class FakeTransport : public node::SessionTransport {
public:
    // Recording and counting share one lock, so whoever sees the count reach its target also finds
    // the parameters in requests_. The answer is an empty object and never an error, so a delivery
    // cannot fail here.
    base::Awaitable<std::expected<Json, node::ClientError>> request(std::string method, Json params) override {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(std::move(method), std::move(params));
        // The name is read back from the stored pair because method has just been moved from.
        if (requests_.back().first == "node.invoke.result") ++results_;
        changed_.notify_all();
        co_return Json::object();
    }
    base::Awaitable<std::expected<node::GatewayEvent, node::ClientError>> next_event() override {
        auto event = co_await events_.receive();
        // A closed and drained queue gives no event, and the resulting error is how the runtime
        // learns that the session is over.
        if (!event) co_return std::unexpected(node::ClientError::closed("test over"));
        co_return std::move(*event);
    }
    void retire() override {}
    bool is_retired() const override { return false; }
    const Json& hello() const override { return hello_; }

    void push(node::GatewayEvent event) { (void)events_.try_send(std::move(event)); }
    void close() { events_.close(); }

    // Waits for the results, then ends the event stream so that the run stops.
    base::Awaitable<void> close_after_results(std::size_t count) {
        // The waiter is made before the count is read, and made again before each new reading, so
        // that a result recorded between the check and the wait still wakes this coroutine.
        auto waiter = changed_.prepare();
        for (;;) {
            {
                // The lock must be released before the co_await below: request() takes the same
                // mutex on the same thread and would otherwise block for good.
                std::lock_guard lock(mutex_);
                if (results_ >= count) break;
            }
            co_await waiter.wait();
            waiter = changed_.prepare();
        }
        close();
    }

    std::map<std::string, Json> results() const {
        std::lock_guard lock(mutex_);
        std::map<std::string, Json> out;
        for (const auto& [method, params] : requests_) {
            // Every result must carry a string id, since the lookup on a const Json has no
            // fallback. If an id is answered twice, the later answer replaces the earlier one.
            if (method == "node.invoke.result") out[params["id"].get<std::string>()] = params;
        }
        return out;
    }

private:
    // Pushing ignores a failed send, so a test must queue fewer events than the capacity of 64;
    // the largest batch here is five.
    base::Queue<node::GatewayEvent> events_{64};
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> requests_;
    std::size_t results_ = 0;
    base::Notify changed_;
    Json hello_ = Json::object();
};

struct Invocation {
    std::string id;
    std::string command;
    Json params;
};

// Runs the invocations through the runtime on one session and answers their "node.invoke.result" parameters by id.
std::map<std::string, Json> invoke(const rt::CommandRuntime& runtime, const std::vector<Invocation>& invocations) {
    auto transport = std::make_shared<FakeTransport>();
    auto names = runtime.command_names();
    // The session knows the names the runtime offers at this moment, so a command without a grant
    // at build time is missing from the set and is refused as not advertised.
    node::NodeSession session(transport, std::set<std::string>(names.begin(), names.end()), true);
    for (const auto& inv : invocations) {
        // The parameters travel as a string of JSON inside the event, not as a nested object. All
        // events are queued before the loop starts, so the runtime finds the whole batch waiting.
        transport->push({"node.invoke.request",
                         Json{{"id", inv.id}, {"nodeId", "node-1"}, {"command", inv.command}, {"paramsJSON", inv.params.dump()}}});
    }
    boost::asio::io_context io;
    // One result is awaited for each invocation, refusals included. If one went unanswered the
    // stream would stay open and io.run() would not return.
    boost::asio::co_spawn(io, transport->close_after_results(invocations.size()), boost::asio::detached);
    boost::asio::co_spawn(
        io, [runtime, session]() -> base::Awaitable<void> { (void)co_await runtime.run(session); }, boost::asio::detached);
    io.run();
    return transport->results();
}

Json ok_payload(const Json& result) {
    // A result without "ok" fails in both helpers, because the fallback here is false and in
    // error_of it is true. An id that was never answered reads as null, on which value() throws.
    EXPECT_EQ(result.value("ok", false), true) << result.dump();
    return result.value("payload", Json());
}
Json error_of(const Json& result) {
    EXPECT_EQ(result.value("ok", true), false) << result.dump();
    return result.value("error", Json());
}

class Registry : public ::testing::Test {
protected:
    // Every path the node reads from the environment is pointed into the temporary folder, so
    // neither the user's own state nor an earlier test can affect a result.
    void SetUp() override {
        env.set("ORMEL_NODE_STATE_DIR", (dir.path() / "state").string());
        env.set("TARNWICK_STATE_DIR", (dir.path() / "family").string());
        env.set("ORMEL_EXEC_APPROVALS_PATH", (dir.path() / "approvals.json").string());
        env.set("HOME", (dir.path() / "home").string());
        env.set("TMPDIR", (dir.path() / "tmp").string());
        // This is the one entry in the home folder, which the listing without a path later expects
        // to find first.
        fs::create_directories(dir.path() / "home" / "projects");
    }
    void grant(std::map<std::string, bool> granted, bool accepted = true) {
        // The assertion leaves only this helper when saving fails; the calling test goes on.
        ASSERT_TRUE(save_consent(ConsentState{accepted, std::move(granted)}).has_value());
    }
    rt::CommandRuntime build() {
        auto runtime = build_runtime(config);
        EXPECT_TRUE(runtime.has_value()) << (runtime ? "" : runtime.error());
        return *runtime;
    }

    TempDir dir;
    ScopedEnv env;
    NodeConfig config;
};

// Each case saves a consent record and builds a new runtime from it. The names are compared as a
// list, so their alphabetical order is checked too.
TEST_F(Registry, WhatConsentGrantsAtBuildTime) {
    const std::vector<std::string> all{"fs.listDir",           "mcp.tools.call.v1",        "system.execApprovals.get",
                                       "system.execApprovals.set", "system.run",           "system.run.prepare",
                                       "system.which",         "terminal.upload"};
    struct Case {
        std::map<std::string, bool> granted;
        bool accepted;
        std::vector<std::string> commands;
    };
    // The first case grants everything but is not accepted, which yields no command at all. A
    // capability the node does not know, such as "calendar", adds nothing and causes no error.
    const Case cases[] = {
        {{{"files", true}, {"shell", true}, {"exec", true}, {"mcp", true}}, false, {}},
        {{{"exec", true}}, true, {"system.run", "system.run.prepare"}},
        {{{"shell", true}, {"exec", false}}, true, {"system.execApprovals.get", "system.execApprovals.set", "system.which"}},
        {{{"files", true}, {"calendar", true}}, true, {"fs.listDir", "terminal.upload"}},
        {{{"mcp", true}}, true, {"mcp.tools.call.v1"}},
        {{{"files", true}, {"shell", true}, {"exec", true}, {"mcp", true}}, true, all},
    };
    for (const auto& c : cases) {
        grant(c.granted, c.accepted);
        auto runtime = build();
        EXPECT_EQ(runtime.command_names(), c.commands);
        // Capabilities do not follow the grants: both are announced even in the case where no
        // command is.
        EXPECT_EQ(runtime.capabilities(), (std::set<std::string>{"mcp", "system"}));
        for (const auto& name : c.commands) EXPECT_TRUE(runtime.is_duplex(name)) << name;
    }
}

TEST_F(Registry, LimitsAndDeadlines) {
    auto runtime = build();
    EXPECT_EQ(runtime.max_concurrency(), 4u);
    EXPECT_EQ(runtime.effective_default_timeout(), std::chrono::seconds(30));
    EXPECT_EQ(runtime.max_timeout(), std::chrono::seconds(120));

    auto now = rt::Clock::now();
    node::NodeInvocation invocation;
    // With the receipt time equal to now, nothing has elapsed, so an invocation without a timeout
    // of its own gets the full default of 30 seconds.
    invocation.received_at = now;
    EXPECT_EQ(runtime.resolve_timeout(invocation, now),
              (rt::ResolvedTimeout{rt::ResolvedTimeout::Kind::Remaining, std::chrono::seconds(30)}));
    // Ten minutes is more than the maximum of 120 seconds, and what remains is 119900 ms, which is
    // 100 ms less than that maximum.
    invocation.timeout_ms = 600000;
    EXPECT_EQ(runtime.resolve_timeout(invocation, now),
              (rt::ResolvedTimeout{rt::ResolvedTimeout::Kind::Remaining, std::chrono::milliseconds(119900)}));
}

TEST_F(Registry, HandlersCheckTheirParametersAndRunTheCommands) {
    grant({{"files", true}, {"shell", true}, {"exec", true}, {"mcp", true}});
    // The server has to be in the configuration before build(), which hands the configuration to
    // the runtime.
    config.mcp_servers.push_back(McpServerConfig{"fake", fake_mcp_server().string(), {}, {}});
    auto runtime = build();
    // At most four at a time: a fifth would be answered "OVERLOADED".
    auto results = invoke(runtime, {
                                       {"which-string", "system.which", Json{{"bins", "ls"}}},
                                       {"which-missing", "system.which", Json::object()},
                                       {"which-empty", "system.which", Json{{"bins", Json::array()}}},
                                       {"list-null", "fs.listDir", Json{{"path", nullptr}}},
                                   });
    // merge() keeps an entry whose id is already there, so the ids of both batches must differ for
    // the count of eight below to hold.
    results.merge(invoke(runtime, {
                                      {"list-home", "fs.listDir", Json::object()},
                                      {"prepare", "system.run.prepare", Json{{"command", {"ls", "-l"}}}},
                                      {"run", "system.run", Json{{"command", {"sh", "-c", "printf hi"}}}},
                                      {"approvals", "system.execApprovals.get", Json::object()},
                                  }));
    ASSERT_EQ(results.size(), 8u);
    EXPECT_EQ(error_of(results["which-string"]), Json::parse(R"({"code": "INVALID_REQUEST", "message": "bins required"})"));
    EXPECT_EQ(error_of(results["which-missing"]), Json::parse(R"({"code": "INVALID_REQUEST", "message": "bins required"})"));
    // An empty list is a valid request with an empty answer, unlike a missing list or a plain
    // string. In the same way an absent path lists the home folder, while an explicit null is
    // refused.
    EXPECT_EQ(ok_payload(results["which-empty"]), Json::parse(R"({"bins": {}})"));
    EXPECT_EQ(error_of(results["list-null"]),
              Json::parse(R"({"code": "INVALID_REQUEST", "message": "path must be a string"})"));
    EXPECT_EQ(ok_payload(results["list-home"])["entries"][0]["name"], "projects");
    EXPECT_EQ(ok_payload(results["prepare"])["execPolicy"]["security"], "full");
    EXPECT_EQ(ok_payload(results["run"])["stdout"], "hi");
    EXPECT_EQ(ok_payload(results["approvals"])["exists"], false);

    auto more = invoke(runtime, {
                                    {"upload", "terminal.upload", Json{{"name", "a.txt"}, {"contentBase64", "aGk="}}},
                                    {"set", "system.execApprovals.set", Json{{"file", {{"version", 2}}}}},
                                    {"mcp", "mcp.tools.call.v1", Json{{"server", "fake"}, {"tool", "echo"}}},
                                    {"mcp-missing", "mcp.tools.call.v1", Json{{"server", "other"}, {"tool", "echo"}}},
                                });
    // The size counts decoded bytes: four Base64 characters with one padding sign stand for two
    // bytes.
    EXPECT_EQ(ok_payload(more["upload"])["size"], 2);
    EXPECT_EQ(error_of(more["set"]),
              Json::parse(R"({"code": "INVALID_REQUEST", "message": "exec approvals file version must be 1"})"));
    EXPECT_EQ(ok_payload(more["mcp"])["content"][0]["text"], "ok");
    EXPECT_EQ(error_of(more["mcp-missing"]),
              Json::parse(R"({"code": "MCP_SERVER_UNAVAILABLE", "message": "node host MCP server \"other\" is not configured"})"));
}

TEST_F(Registry, WithdrawnGrantIsRefusedAtOnceAndUngrantedCommandsAreNotAdvertised) {
    grant({{"shell", true}});
    auto runtime = build();
    // Saved after the build, so "system.which" stays advertised and is refused by the consent
    // check at call time. "system.run" had no grant at build time and is turned away earlier,
    // under another code.
    grant({{"shell", false}});
    auto results = invoke(runtime, {{"which", "system.which", Json{{"bins", Json::array()}}},
                                    {"run", "system.run", Json{{"command", {"true"}}}}});
    auto refusal = admit_by_consent("system.which");
    ASSERT_FALSE(refusal.has_value());
    EXPECT_EQ(error_of(results["which"]),
              (Json{{"code", "CONSENT_REQUIRED"}, {"message", refusal.error().message}}));
    EXPECT_EQ(error_of(results["run"])["code"], "COMMAND_NOT_ADVERTISED");
}

// A system command is admitted twice, node-wide and by its own admission, from one read of the file: a grant of
// one invocation must never admit a later one with the same id.
TEST_F(Registry, EachInvocationOfASystemCommandReadsTheGrantAfresh) {
    grant({{"shell", true}});
    // Built once, while the grant is there, so every later refusal comes from the consent check
    // and not from a missing advertisement.
    auto runtime = build();
    const struct {
        bool granted;
        bool admitted;
    } steps[] = {{true, true}, {false, false}, {true, true}, {false, false}};
    for (const auto& step : steps) {
        grant({{"shell", step.granted}});
        auto results = invoke(runtime, {{"which", "system.which", Json{{"bins", Json::array()}}},
                                        {"which-2", "system.which", Json{{"bins", Json::array()}}}});
        for (const char* id : {"which", "which-2"}) {
            if (step.admitted) {
                EXPECT_EQ(ok_payload(results[id]), Json::parse(R"({"bins": {}})")) << id;
            } else {
                EXPECT_EQ(error_of(results[id])["code"], "CONSENT_REQUIRED") << id;
            }
        }
    }
}

TEST_F(Registry, FifthConcurrentInvocationIsOverloaded) {
    grant({{"exec", true}});
    auto runtime = build();
    std::vector<Invocation> invocations;
    // Each command sleeps for a second, which keeps four slots taken while the fifth event is
    // read. Events are read in the order queued, so it is "run-5" that is refused.
    for (int n = 1; n <= 5; ++n) {
        invocations.push_back({"run-" + std::to_string(n), "system.run", Json{{"command", {"sleep", "1"}}}});
    }
    auto results = invoke(runtime, invocations);
    for (int n = 1; n <= 4; ++n) EXPECT_EQ(ok_payload(results["run-" + std::to_string(n)])["exitCode"], 0);
    EXPECT_EQ(error_of(results["run-5"]),
              Json::parse(R"({"code": "OVERLOADED", "message": "command runtime is at its concurrency limit"})"));
}

}  // namespace
}  // namespace node_core::registry

/*
 * Runs the MCP client against a fake server started as a real child process and checks what it
 * sends, returns and leaves behind. The fixture builds server configs whose environment names two
 * files in a temporary directory: one records the server's input, the other its process id. A call
 * goes through the payload coroutine to its end, and then the tests read those files to compare
 * the protocol lines and to see that the process is gone. An exchange is initialize, the
 * initialized notification, then one request for a call or a listing. Tests that reuse the pid
 * file remove it first where an old id could hide a failure.
 */
#include "node_core/mcp.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command_test_support.hpp"
#include "test_support.hpp"

namespace node_core::mcp {
namespace {

using node_core::testing::fake_mcp_server;
using node_core::testing::read_file;
using node_core::testing::read_pid_file;
using node_core::testing::run_coro;
using node_core::testing::TempDir;
using node_core::testing::wait_gone;
namespace fs = std::filesystem;

// getline drops the newline and adds no empty element after a final one, so three newline-ended
// messages give exactly three entries.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class Mcp : public ::testing::Test {
protected:
    McpServerConfig server(std::string name, std::vector<std::string> args = {}) {
        McpServerConfig config;
        config.name = std::move(name);
        config.command = fake_mcp_server().string();
        config.args = std::move(args);
        // Servers built by one fixture share both paths, so a later exchange in the same test uses
        // the same files as an earlier one.
        config.env = {{"FAKE_MCP_RECORD", record().string()}, {"FAKE_MCP_PIDFILE", pid_file().string()}};
        return config;
    }
    fs::path record() const { return dir.path() / "stdin.log"; }
    fs::path pid_file() const { return dir.path() / "pid"; }

    // params stays raw Json so that tests can hand in wrong shapes. run_coro returns when the
    // exchange has ended, which is why the files can be read right after a call.
    CommandResult call(std::vector<McpServerConfig> servers, Json params, McpLimits limits = {}) {
        auto list = std::make_shared<const std::vector<McpServerConfig>>(std::move(servers));
        return run_coro(mcp_call_payload(list, std::move(params), limits));
    }
    CommandResult call_one(std::vector<std::string> args, McpLimits limits = {}) {
        return call({server("fake", std::move(args))}, Json{{"server", "fake"}, {"tool", "echo"}}, limits);
    }
    // The server of the last exchange is gone once the exchange is over.
    void expect_server_gone() {
        auto pid = read_pid_file(pid_file());
        // ASSERT leaves just this helper when no pid was read; the calling test goes on with its
        // next line.
        ASSERT_TRUE(pid.has_value());
        EXPECT_TRUE(wait_gone(*pid));
    }

    TempDir dir;
};

TEST(McpMessages, WireForms) {
    // Keys come out in alphabetical order, so these texts pin the exact bytes. initialize has id 1
    // and the request after it id 2, whether call or listing; the notification has no id and so
    // gets no reply.
    EXPECT_EQ(initialize_request().dump(),
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"ormel-desktop","version":"0.1.0"},"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(initialized_notification().dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(tool_call_request("find", Json{{"q", 1}}).dump(),
              R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"q":1},"name":"find"}})");
    EXPECT_EQ(tools_list_request().dump(), R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

TEST_F(Mcp, ParameterRefusalsBeforeAnyServerStarts) {
    std::vector<McpServerConfig> servers{server(" files "), server("files")};
    struct Case {
        Json params;
        CommandError error;
    };
    const CommandError required{"INVALID_REQUEST", "server and tool required"};
    // Order matters where several things are wrong: server 1 together with arguments 1 reports the
    // missing server and tool, not the arguments. Names are trimmed before use, so " nothere "
    // appears as "nothere" in the message, but case counts and "Files" does not find "files".
    const Case cases[] = {
        {Json::object(), required},
        {Json::array(), required},
        {Json{{"server", "files"}}, required},
        {Json{{"server", "  "}, {"tool", "t"}}, required},
        {Json{{"server", 1}, {"tool", "t"}}, required},
        {Json{{"server", "files"}, {"tool", "\t"}}, required},
        {Json{{"server", 1}, {"tool", "t"}, {"arguments", 1}}, required},
        {Json{{"server", "files"}, {"tool", "t"}, {"arguments", Json::array()}},
         {"INVALID_REQUEST", "arguments must be an object"}},
        {Json{{"server", "Files"}, {"tool", "t"}},
         {"MCP_SERVER_UNAVAILABLE", "node host MCP server \"Files\" is not configured"}},
        {Json{{"server", " nothere "}, {"tool", "t"}},
         {"MCP_SERVER_UNAVAILABLE", "node host MCP server \"nothere\" is not configured"}},
    };
    for (const auto& c : cases) {
        auto answer = call(servers, c.params);
        ASSERT_FALSE(answer.has_value()) << c.params.dump();
        EXPECT_EQ(answer.error(), c.error) << c.params.dump();
    }
    // One check after the loop covers the whole table, because a server started by any row would
    // have left its pid here.
    EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(Mcp, CallSpeaksTheProtocolAndAnswersTheResult) {
    std::vector<McpServerConfig> servers{server(" files "), server("files", {"--banner", "2"})};
    // Null arguments become an empty object, the tool name is trimmed to "search" and the unknown
    // key x is ignored.
    auto answer = call(servers, Json{{"server", " files\n"}, {"tool", "  search  "}, {"arguments", nullptr}, {"x", 1}});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(*answer, Json::parse(R"({"content": [{"type": "text", "text": "ok"}],
                                       "echo": {"name": "search", "arguments": {}, "initialized": true}})"));
    auto sent = lines_of(read_file(record()));
    // Exactly three lines: a retry or an additional message from the client would change the
    // count.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], initialize_request().dump());
    EXPECT_EQ(sent[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(sent[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"search"}})");
    expect_server_gone();

    auto with_arguments = call(servers, Json{{"server", "files"}, {"tool", "t"}, {"arguments", {{"q", "x"}}}});
    ASSERT_TRUE(with_arguments.has_value());
    EXPECT_EQ((*with_arguments)["echo"]["arguments"], Json::parse(R"({"q": "x"})"));
}

TEST_F(Mcp, ServerEnvironmentIsAddedToOurs) {
    auto config = server("fake");
    // The fake server writes the value of the variable named here to the file named on the next
    // line. PATH is not in config.env, so the right value can reach it only by inheritance.
    config.env["FAKE_MCP_ENV"] = "PATH";
    config.env["FAKE_MCP_ENV_OUT"] = (dir.path() / "env").string();
    auto answer = call({config}, Json{{"server", "fake"}, {"tool", "t"}});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(read_file(dir.path() / "env"), std::getenv("PATH")) << "inherited variables stay";
}

TEST_F(Mcp, ServerAnswersThatAreNotResults) {
    struct Case {
        std::vector<std::string> args;
        CommandError error;
    };
    // A failure before the session stands, or a closed output, is reported as the server being
    // unavailable; a failure of the call itself is a tool error. The server's error object is put
    // into the message as compact JSON.
    const Case cases[] = {
        {{"--init-error"}, {"MCP_SERVER_UNAVAILABLE", R"(MCP initialize failed: {"code":-32600,"message":"no init"})"}},
        {{"--call-error"}, {"MCP_TOOL_ERROR", R"(MCP tool error: {"code":1,"message":"tool broke"})"}},
        {{"--no-result"}, {"MCP_TOOL_ERROR", "MCP tool call returned no result"}},
        {{"--exit"}, {"MCP_SERVER_UNAVAILABLE", "MCP server closed its output"}},
        {{"--invalid-utf8"}, {"MCP_TOOL_ERROR", "MCP read failed: stream did not contain valid UTF-8"}},
    };
    for (const auto& c : cases) {
        auto answer = call_one(c.args);
        ASSERT_FALSE(answer.has_value()) << c.args[0];
        EXPECT_EQ(answer.error(), c.error) << c.args[0];
        expect_server_gone();
        // Without this the next round could read the pid of the previous server and pass on a
        // process that was already gone.
        fs::remove(pid_file());
    }
}

TEST_F(Mcp, OnlyTheIdDecidesWhichLineIsTheResponse) {
    // A reply for id 2 before the initialize reply is skipped and not seen again.
    auto early = call_one({"--early-response"});
    ASSERT_TRUE(early.has_value());
    EXPECT_FALSE(early->contains("early"));

    // A request from the server that carries id 1 is taken as the initialize response.
    auto request = call_one({"--server-request"});
    ASSERT_TRUE(request.has_value());
    // The ordinary exchange reports true here. With false the call still ends in a result, not in
    // an error.
    EXPECT_EQ((*request)["echo"]["initialized"], false);

    auto failed_tool = call_one({"--tool-failure"});
    ASSERT_TRUE(failed_tool.has_value()) << "a tool reporting its own failure is still a result";
    // isError travels inside a successful answer, so callers have to look at it themselves; a
    // JSON-RPC error as in --call-error becomes MCP_TOOL_ERROR instead.
    EXPECT_EQ((*failed_tool)["isError"], true);
}

TEST_F(Mcp, StringIdsAreNeverMatched) {
    // Limits leave the interpreter of the fake server time to start even on a loaded machine.
    auto answer = call_one({"--string-ids"}, McpLimits{std::chrono::seconds(3)});
    // An id sent as text is not equal to the number the client waits for, so the reply is passed
    // over and the wait runs until the limit.
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), (CommandError{"MCP_TOOL_TIMEOUT", "MCP tool call timed out"}));
    expect_server_gone();
}

TEST_F(Mcp, HangingServerIsKilledAtTheLimit) {
    // One server is silent from the start, the other after initialize. Both end in the same
    // timeout, so the limit holds in either phase; the two rounds take about three seconds each.
    for (const char* mode : {"--hang", "--hang-after-init"}) {
        auto answer = call_one({mode}, McpLimits{std::chrono::seconds(3)});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), (CommandError{"MCP_TOOL_TIMEOUT", "MCP tool call timed out"})) << mode;
        expect_server_gone();
        fs::remove(pid_file());
    }
}

TEST_F(Mcp, OverlongLineIsAReadFailure) {
    McpLimits limits;
    // The bound is inclusive: 100000 bytes fail and 4096 pass. The small value keeps the test
    // lines short.
    limits.max_line_bytes = 4096;
    auto answer = call_one({"--long-line", "100000"}, limits);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), (CommandError{"MCP_TOOL_ERROR", "MCP read failed: line exceeds 4096 bytes"}));
    expect_server_gone();

    auto fits = call_one({"--long-line", "4096"}, limits);
    EXPECT_TRUE(fits.has_value()) << "a line of exactly the limit is read (and skipped as not JSON)";
}

TEST_F(Mcp, StartFailure) {
    // Nothing was created at this path, so the start fails with the system's error 2, whose text
    // ends the message.
    McpServerConfig missing{"ghost", (dir.path() / "no-such-server").string(), {}, {}};
    auto answer = call({missing}, Json{{"server", "ghost"}, {"tool", "t"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), (CommandError{"MCP_SERVER_UNAVAILABLE",
                                            "failed to start MCP server \"ghost\": No such file or directory (os error 2)"}));
}

TEST_F(Mcp, ToolListing) {
    // A listing uses the same handshake as a call, but its error is a plain text without a code.
    auto tools = run_coro(mcp_list_tools(server("fake")));
    ASSERT_TRUE(tools.has_value());
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0]["name"], "echo");
    auto sent = lines_of(read_file(record()));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], tools_list_request().dump());
    expect_server_gone();

    // A refused or empty tools/list counts as a server without tools and gives an empty array. A
    // refused initialize, further down, is an error.
    for (const char* silent : {"--list-error", "--list-no-result"}) {
        auto none = run_coro(mcp_list_tools(server("fake", {silent})));
        ASSERT_TRUE(none.has_value()) << silent;
        EXPECT_EQ(*none, Json::array()) << silent;
    }
    auto counted = run_coro(mcp_list_tools(server("fake", {"--tool-count", "3"})));
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->size(), 3u);

    auto refused = run_coro(mcp_list_tools(server("fake", {"--init-error"})));
    EXPECT_EQ(refused.error(), R"(MCP initialize failed: {"code":-32600,"message":"no init"})");

    // The listings above left a pid here; with it removed, the last check reads the id of the
    // hanging server.
    fs::remove(pid_file());
    auto hung = run_coro(mcp_list_tools(server("fake", {"--hang"}), McpLimits{std::chrono::seconds(3)}));
    EXPECT_EQ(hung.error(), "MCP tool listing timed out");
    expect_server_gone();
}

}  // namespace
}  // namespace node_core::mcp

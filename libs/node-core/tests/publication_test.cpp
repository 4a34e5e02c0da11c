/*
 * Checks what a node publishes to its gateway: skills read from a folder and tools listed by MCP
 * servers. The first tests cover the text rules for front matter, skill names and tool names; two
 * fixtures then build real folders and start fake servers to see which entries survive the limits.
 * The last fixture runs the whole publication against a scripted gateway that records requests.
 * There the skills request comes before the tools request, a failure of the first does not stop
 * the second, and the outcome shows in log lines. State directories are redirected into a
 * temporary directory before anything is read or saved.
 */
#include "node_core/publication.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "command_test_support.hpp"
#include "node_core/consent.hpp"
#include "test_support.hpp"

namespace node_core::publication {
namespace {

using node_core::testing::fake_mcp_server;
using node_core::testing::read_file;
using node_core::testing::run_coro;
using node_core::testing::ScopedEnv;
using node_core::testing::TempDir;
using node_core::testing::write_file;
namespace fs = std::filesystem;

// size is the length of the whole file in bytes, front matter included; the rest is filled with x.
// A size of 0, or one below the length of the text, adds nothing.
std::string skill_text(const std::string& name, const std::string& description = "does things",
                       std::size_t size = 0) {
    std::string text = "---\nname: " + name + "\ndescription: " + description + "\n---\n# " + name + "\n";
    if (size > text.size()) text += std::string(size - text.size(), 'x');
    return text;
}

TEST(SkillFrontMatter, FixedLineFormat) {
    struct Case {
        std::string text;
        FrontMatter front;
    };
    // The first line has to be --- once trimmed, so a blank line before it means no front matter.
    // A line splits at its first colon, which keeps the one inside 'quoted: with colon'. Keys are
    // case-sensitive, a repeated key takes the last value, and a missing end marker is accepted.
    // An empty description is an empty text, not an absent one. Lines after the closing marker do
    // not count.
    const Case cases[] = {
        {"---\nname: my-skill\ndescription: Does a thing\n---\nbody", {"my-skill", "Does a thing"}},
        {"  ---  \r\nname: \"my-skill\"\r\ndescription: 'quoted: with colon'\r\n---\r\n", {"my-skill", "quoted: with colon"}},
        {"---\nname: '\"my-skill\"'\nname: later\n", {"later", std::nullopt}},
        {"---\nno colon here\n Name: x\ndescription:\n---\nname: after-end\n", {std::nullopt, ""}},
        {"\n---\nname: x\n---\n", {}},
        {"# title\nname: x\n", {}},
        {"", {}},
        {"---\n  name  :  spaced  \n", {"spaced", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_front_matter(c.text), c.front) << c.text;
}

TEST(SkillName, Rules) {
    // Lower-case letters and digits, joined by single hyphens that stand neither first nor last.
    for (const char* good : {"my-skill", "a", "0", "a1-b2-c3", "9lives"}) EXPECT_TRUE(is_valid_skill_name(good)) << good;
    for (const char* bad : {"", "My-Skill", "my--skill", "-skill", "skill-", "my_skill", "my skill", "sk\xc3\xa9"}) {
        EXPECT_FALSE(is_valid_skill_name(bad)) << bad;
    }
}

TEST(DescriptorNames, FragmentsAndBaseNames) {
    struct Fragment {
        const char* text;
        const char* fallback;
        const char* out;
    };
    // Characters that are not allowed become underscores, and the two bytes of one accented letter
    // give a single one. Hyphens and underscores are cut from both ends. A result that starts with
    // a digit gets the fallback in front, so "-9a" becomes "tool_9a"; an empty result is replaced
    // by the fallback.
    const Fragment fragments[] = {
        {"Issue Tracker", "mcp", "Issue_Tracker"}, {"42", "mcp", "mcp_42"},  {"---", "tool", "tool"},
        {"  find.items ", "tool", "find_items"},   {"_-x-_", "tool", "x"},   {"h\xc3\xa9llo", "mcp", "h_llo"},
        {"-9a", "tool", "tool_9a"},                {"", "mcp", "mcp"},       {"\xe2\x9c\x93", "tool", "tool"},
    };
    for (const auto& f : fragments) EXPECT_EQ(sanitize_descriptor_fragment(f.text, f.fallback), f.out) << f.text;

    EXPECT_EQ(mcp_descriptor_base_name("Issue Tracker", "find.items"), "Issue_Tracker_find_items");
    EXPECT_EQ(mcp_descriptor_base_name("42", "x"), "mcp_42_x");
    EXPECT_EQ(mcp_descriptor_base_name("srv", "---"), "srv_tool");
    // 40 + 1 + 60 is 101 characters, over the limit of 64. Both parts are shortened, to 31 and 32
    // with the underscore between them, so neither the server nor the tool vanishes from the name.
    auto cut = mcp_descriptor_base_name(std::string(40, 's'), std::string(60, 't'));
    EXPECT_EQ(cut, std::string(31, 's') + "_" + std::string(32, 't'));
    EXPECT_EQ(cut.size(), 64u);
}

class Skills : public ::testing::Test {
protected:
    void SetUp() override {
        // The default skills folder lies under this directory, so a test with a blank setting does
        // not read the real one of the user.
        env.set("TARNWICK_STATE_DIR", (dir.path() / "family").string());
        // The blanks around the path make the tests that keep this setting also show that it is
        // trimmed.
        config.skills_dir = "  " + folder().string() + "  ";
    }
    fs::path folder() const { return dir.path() / "skills"; }
    void add(const std::string& folder_name, const std::string& text) {
        write_file(folder() / folder_name / "SKILL.md", text);
    }
    std::vector<std::string> names() {
        auto found = scan_skill_descriptors(config);
        std::vector<std::string> out;
        // The marker keeps a scan without a result apart from a scan that found no skills, which
        // would both look empty otherwise.
        if (!found) return {"<none>"};
        for (const auto& skill : *found) out.push_back(skill["name"]);
        return out;
    }

    TempDir dir;
    ScopedEnv env;
    NodeConfig config;
};

TEST_F(Skills, FolderPlaceAndReadability) {
    EXPECT_FALSE(scan_skill_descriptors(config).has_value()) << "a missing folder publishes nothing";
    fs::create_directories(folder());
    // An empty folder gives an empty list, unlike the missing folder above. The difference matters
    // to publishing, which sends an empty list but sends nothing when there is no result.
    EXPECT_EQ(scan_skill_descriptors(config), std::vector<Json>{});

    // A blank setting selects the default folder, which does not exist yet. The next step puts a
    // plain file at that path, and this too gives no result.
    config.skills_dir = "   ";
    EXPECT_EQ(skills_folder(config), dir.path() / "family" / "skills");
    EXPECT_FALSE(scan_skill_descriptors(config).has_value());
    write_file(dir.path() / "family" / "skills", "a file");
    EXPECT_FALSE(scan_skill_descriptors(config).has_value());

    // A NUL ends the path for the C interfaces, which would scan the readable folder before it.
    add("tool", skill_text("tool"));
    for (const std::string& nul_path : {folder().string() + std::string(1, '\0'),
                                        folder().string() + std::string("\0/elsewhere", 10)}) {
        // The length given to the second string keeps its NUL; built from the bare literal it
        // would be empty.
        config.skills_dir = nul_path;
        EXPECT_FALSE(scan_skill_descriptors(config).has_value());
    }
    config.skills_dir = folder().string();
    // The same folder without the NUL is scanned and has a skill, so the refusals above were due
    // to the NUL.
    EXPECT_EQ(names(), std::vector<std::string>{"tool"});
}

TEST_F(Skills, AcceptsOnlyMatchingValidNames) {
    add("bare", skill_text("bare"));
    add("double", "---\nname: \"double\"\n---\n");
    add("single", "---\nname: 'single'\ndescription: \"d\"\n---\n");
    // The front matter has to repeat the folder name exactly. Here it differs in case alone and
    // the skill is left out.
    add("my-skill", skill_text("My-Skill"));
    add("my--skill", skill_text("my--skill"));
    add("-skill", skill_text("-skill"));
    add("skill-", skill_text("skill-"));
    add("other", skill_text("different"));
    add("nameless", "---\ndescription: x\n---\n");
    add(".hidden", skill_text(".hidden"));
    // One character over the limit drops the whole skill instead of shortening the text; the next
    // one has exactly 1024 and is kept.
    add("long-description", skill_text("long-description", std::string(1025, 'd')));
    add("longest-description", skill_text("longest-description", std::string(1024, 'd')));
    // The byte ff is not valid UTF-8 and the text could not be sent as JSON, so the skill is left
    // out.
    add("not-utf8", skill_text("not-utf8", "\xff"));
    fs::create_directories(folder() / "no-file");
    // A directory named SKILL.md is not a skill file, and the loose file below has no folder of
    // its own.
    fs::create_directories(folder() / "dir-file" / "SKILL.md");
    write_file(folder() / "loose-file", skill_text("loose-file"));
    write_file(dir.path() / "elsewhere" / "linked" / "SKILL.md", skill_text("linked"));
    // Links are followed, both for the skill folder here and for the file inside a folder further
    // down. The name checked is that of the entry in the skills folder, not that of the target.
    fs::create_symlink(dir.path() / "elsewhere" / "linked", folder() / "linked");
    write_file(dir.path() / "elsewhere" / "target.md", skill_text("file-link"));
    fs::create_directories(folder() / "file-link");
    fs::create_symlink(dir.path() / "elsewhere" / "target.md", folder() / "file-link" / "SKILL.md");

    // Results come in name order, which the indexes used below rely on.
    EXPECT_EQ(names(), (std::vector<std::string>{"bare", "double", "file-link", "linked", "longest-description", "single"}));
    auto found = scan_skill_descriptors(config);
    ASSERT_TRUE(found.has_value());
    // content is the complete file with its front matter, not just the text after it.
    EXPECT_EQ((*found)[0].dump(),
              (Json{{"content", skill_text("bare")}, {"description", "does things"}, {"name", "bare"}}).dump());
    EXPECT_EQ((*found)[1]["description"], "") << "no description gives the empty text";
}

TEST_F(Skills, CountAndSizeLimits) {
    // Two digits make text order and number order agree, so the first 64 of the 70 are skill-00 to
    // skill-63.
    for (int n = 0; n < 70; ++n) add(fmt::format("skill-{:02}", n), skill_text(fmt::format("skill-{:02}", n)));
    auto many = names();
    ASSERT_EQ(many.size(), 64u);
    EXPECT_EQ(many.front(), "skill-00");
    EXPECT_EQ(many.back(), "skill-63");

    fs::remove_all(folder());
    // Eight files of 60000 bytes make 480000. s09 would raise that to 530000, over 524288, and is
    // skipped; s10 brings it to 520000. s11 is skipped as well, and the 4288 bytes of s12 fill the
    // total exactly.
    for (int n = 1; n <= 8; ++n) add(fmt::format("s0{}", n), skill_text(fmt::format("s0{}", n), "d", 60000));
    add("s09", skill_text("s09", "d", 50000));
    add("s10", skill_text("s10", "d", 40000));
    add("s11", skill_text("s11", "d", 65537));
    add("s12", skill_text("s12", "d", 4288));
    auto sized = names();
    EXPECT_EQ(sized, (std::vector<std::string>{"s01", "s02", "s03", "s04", "s05", "s06", "s07", "s08", "s10", "s12"}))
        << "a skill over a limit does not stop later, smaller ones; the total may reach 524288 exactly";
}

class PluginTools : public ::testing::Test {
protected:
    McpServerConfig server(std::string name, std::vector<std::string> args, std::string record = {}) {
        McpServerConfig config{std::move(name), fake_mcp_server().string(), std::move(args), {}};
        // The record file shows later whether a server ran at all, so a test that needs this gives
        // each server its own name.
        if (!record.empty()) config.env["FAKE_MCP_RECORD"] = (dir.path() / record).string();
        return config;
    }
    std::vector<Json> collect(std::vector<McpServerConfig> servers, bool granted = true) {
        NodeConfig config;
        config.mcp_servers = std::move(servers);
        PublicationOptions options;
        // The callback writes into the fixture. That holds because run_coro finishes the
        // collection before this function returns.
        options.log = [this](std::string_view line) { log.emplace_back(line); };
        options.listing.exchange = std::chrono::seconds(20);
        return run_coro(collect_plugin_tool_descriptors(config, granted, options));
    }
    static std::vector<std::string> names_of(const std::vector<Json>& descriptors) {
        std::vector<std::string> out;
        for (const auto& d : descriptors) out.push_back(d["name"]);
        return out;
    }

    TempDir dir;
    std::vector<std::string> log;
};

TEST_F(PluginTools, DescriptorsFromEveryListedServer) {
    std::string long_description;
    // 1100 characters of two bytes each, 2200 bytes in all. Cut to 1024 characters this leaves
    // 2048 bytes, which a limit counted in bytes would not give.
    for (int n = 0; n < 1100; ++n) long_description += "\xc3\xa9";
    // A blank description is replaced by the tool name, and a schema that is not an object by one
    // that accepts any properties. The last three entries have no usable name and are dropped.
    Json tracker_tools = Json::array({
        {{"name", " find.items "}, {"description", "  Finds items  "}, {"inputSchema", {{"type", "object"}, {"required", {"q"}}}}},
        {{"name", "blank-description"}, {"description", "   "}, {"inputSchema", "not an object"}},
        {{"name", "long"}, {"description", long_description}},
        {{"name", "   "}},
        {{"description", "no name"}},
        "not a tool",
    });
    auto descriptors = collect({server("a", {"--tools", R"([{"name": "x"}])"}),
                                server("Issue Tracker", {"--tools", tracker_tools.dump()}),
                                server("ghost", {}),
                                server("A", {"--tools", R"([{"name": "x"}, {"name": "X"}])"})});
    // Servers are taken in byte order of their names, capitals first: A, Issue Tracker, a, ghost.
    // Names that differ in case alone count as equal, so after A_x come A_X_2 and a_x_3.
    EXPECT_EQ(names_of(descriptors), (std::vector<std::string>{"A_x", "A_X_2", "Issue_Tracker_find_items",
                                                                "Issue_Tracker_blank-description", "Issue_Tracker_long",
                                                                "a_x_3", "ghost_echo"}));
    // The tool name sent back to the server is trimmed, while a description that is not blank
    // keeps its outer blanks.
    EXPECT_EQ(descriptors[2].dump(),
              Json::parse(R"({"command": "mcp.tools.call.v1", "description": "  Finds items  ",
                              "mcp": {"server": "Issue Tracker", "tool": "find.items"},
                              "name": "Issue_Tracker_find_items", "parameters": {"required": ["q"], "type": "object"},
                              "pluginId": "node-mcp"})").dump());
    EXPECT_EQ(descriptors[3]["description"], "blank-description");
    EXPECT_EQ(descriptors[3]["parameters"],
              Json::parse(R"({"additionalProperties": true, "properties": {}, "type": "object"})"));
    EXPECT_EQ(descriptors[4]["description"].get<std::string>().size(), 2048u) << "1024 characters, not bytes";
    // Dropping single tools leaves no log line; lines are for servers whose listing failed.
    EXPECT_TRUE(log.empty());
}

TEST_F(PluginTools, FailingServersAreSkippedWithALine) {
    McpServerConfig missing{"ghost", (dir.path() / "missing").string(), {}, {}};
    // "silent" refuses just the tools/list request. That counts as an empty listing, so it adds
    // neither a tool nor a line, unlike the two servers that fail earlier.
    auto descriptors = collect({missing, server("refuses", {"--init-error"}), server("ok", {}),
                                server("silent", {"--list-error"})});
    EXPECT_EQ(names_of(descriptors), std::vector<std::string>{"ok_echo"});
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[native-node] MCP tool listing skipped for \"ghost\": failed to start MCP server \"ghost\": "
                       "No such file or directory (os error 2)",
                       R"([native-node] MCP tool listing skipped for "refuses": MCP initialize failed: {"code":-32600,"message":"no init"})"}));
}

TEST_F(PluginTools, StopsAt128Tools) {
    // The first server fills the limit exactly. The limit is noticed when the next tool turns up,
    // so b is still started and listed, but c is not.
    auto descriptors = collect({server("a", {"--tool-count", "128"}), server("b", {"--tool-count", "5"}, "b.log"),
                                server("c", {"--tool-count", "5"}, "c.log")});
    ASSERT_EQ(descriptors.size(), 128u);
    EXPECT_EQ(descriptors.back()["name"], "a_t128");
    EXPECT_NE(read_file(dir.path() / "b.log").find("tools/list"), std::string::npos) << "the next server is listed";
    EXPECT_FALSE(fs::exists(dir.path() / "c.log")) << "the collection ended at the next server's first tool";
}

TEST_F(PluginTools, NoServerStartsWithoutTheMcpGrant) {
    auto descriptors = collect({server("a", {}, "a.log")}, false);
    EXPECT_TRUE(descriptors.empty());
    // An empty list alone could also come from a failed listing; the absent record shows that the
    // server did not run.
    EXPECT_FALSE(fs::exists(dir.path() / "a.log"));
}

// A gateway stand-in: records each request and answers from a script.
struct Gateway {
    std::mutex mutex;
    std::vector<std::pair<std::string, Json>> requests;
    // The default answers are empty objects without a list, so the log lines then have no gateway
    // count to show.
    std::expected<Json, std::string> skills_answer = Json::object();
    std::expected<Json, std::string> tools_answer = Json::object();

    RequestFn request_fn() {
        // The function holds a pointer to this object, so the gateway has to outlive the
        // publication that calls it.
        return [this](std::string method, Json params) -> base::Awaitable<std::expected<Json, std::string>> {
            // The lock is held up to co_return. There is no co_await in between, so it is not kept
            // while the coroutine is suspended.
            std::lock_guard lock(mutex);
            requests.emplace_back(method, params);
            co_return method == "node.skills.update" ? skills_answer : tools_answer;
        };
    }
};

class Publish : public ::testing::Test {
protected:
    void SetUp() override {
        // Both directories are set before the consent is saved, so that a save which looks them up
        // stays inside the temporary directory.
        env.set("ORMEL_NODE_STATE_DIR", (dir.path() / "state").string());
        env.set("TARNWICK_STATE_DIR", (dir.path() / "family").string());
        // Publishing takes no grant as an argument but goes by the saved consent, so a test
        // changes the grant by saving again.
        ASSERT_TRUE(save_consent(ConsentState{true, {{"mcp", true}}}).has_value());
    }
    void publish() {
        PublicationOptions options;
        options.log = [this](std::string_view line) { log.emplace_back(line); };
        run_coro(publish_inventory(config, gateway.request_fn(), options));
    }

    TempDir dir;
    ScopedEnv env;
    NodeConfig config;
    Gateway gateway;
    std::vector<std::string> log;
};

TEST_F(Publish, NoSkillsFolderSendsOnlyTools) {
    publish();
    // Without a folder there is no skills request at all, whereas the tools request is sent even
    // with an empty list.
    ASSERT_EQ(gateway.requests.size(), 1u);
    EXPECT_EQ(gateway.requests[0].first, "node.pluginTools.update");
    EXPECT_EQ(gateway.requests[0].second.dump(), R"({"tools":[]})");
    // The line has no "gateway stored" part, because the answer holds no tools array to count.
    EXPECT_EQ(log, std::vector<std::string>{"[native-node] published 0 MCP plugin tool(s)"});
}

TEST_F(Publish, SkillsThenToolsWithTheGatewaysCounts) {
    write_file(dir.path() / "family" / "skills" / "one" / "SKILL.md", skill_text("one"));
    config.mcp_servers.push_back(McpServerConfig{"srv", fake_mcp_server().string(), {}, {}});
    // Three entries for one skill sent: the line below says 3, so the gateway's count is reported.
    // For tools the node's own count comes first and the gateway's is added after it.
    gateway.skills_answer = Json{{"skills", {1, 2, 3}}};
    gateway.tools_answer = Json{{"tools", Json::array()}};
    publish();
    ASSERT_EQ(gateway.requests.size(), 2u);
    EXPECT_EQ(gateway.requests[0].first, "node.skills.update");
    EXPECT_EQ(gateway.requests[0].second["skills"][0]["name"], "one");
    EXPECT_EQ(gateway.requests[1].first, "node.pluginTools.update");
    EXPECT_EQ(gateway.requests[1].second["tools"][0]["name"], "srv_echo");
    EXPECT_EQ(log, (std::vector<std::string>{"[native-node] published 3 node skill(s)",
                                             "[native-node] published 1 MCP plugin tool(s); gateway stored 0"}));
}

TEST_F(Publish, FailedRequestsAreReportedAndDoNotStopTheTools) {
    // The folder has to exist, even empty, or the skills request would not be made and could not
    // fail.
    fs::create_directories(dir.path() / "family" / "skills");
    gateway.skills_answer = std::unexpected(std::string("gateway closed the connection"));
    gateway.tools_answer = std::unexpected(std::string("request timed out"));
    publish();
    ASSERT_EQ(gateway.requests.size(), 2u);
    EXPECT_EQ(gateway.requests[0].second.dump(), R"({"skills":[]})");
    EXPECT_EQ(log, (std::vector<std::string>{
                       "[native-node] skills publication skipped: gateway closed the connection",
                       "[native-node] plugin tool publication skipped: request timed out"}));

    // Just the log is cleared. The recorded requests go on growing, which is why the second run is
    // judged by its lines alone.
    log.clear();
    // Answers whose list is not an array are not failures: the lines show 0, and no gateway count
    // is added.
    gateway.skills_answer = Json{{"skills", "not an array"}};
    gateway.tools_answer = Json{{"tools", "not an array"}};
    publish();
    EXPECT_EQ(log, (std::vector<std::string>{"[native-node] published 0 node skill(s)",
                                             "[native-node] published 0 MCP plugin tool(s)"}));
}

TEST_F(Publish, WithdrawnMcpGrantPublishesNoTools) {
    ASSERT_TRUE(save_consent(ConsentState{true, {{"mcp", false}}}).has_value());
    // The server would offer a tool if it were started, so the empty list below comes from the
    // withdrawn grant and not from a lack of servers.
    config.mcp_servers.push_back(McpServerConfig{"srv", fake_mcp_server().string(), {}, {}});
    publish();
    ASSERT_EQ(gateway.requests.size(), 1u);
    EXPECT_EQ(gateway.requests[0].second.dump(), R"({"tools":[]})");
}

// The publication task over a node session: requests go through the session's transport.
class RecordingTransport : public node_host::node::SessionTransport {
public:
    base::Awaitable<std::expected<Json, node_host::node::ClientError>> request(std::string method, Json params) override {
        methods.push_back(method);
        (void)params;
        // Just the skills request fails, so one run shows both that the error is logged and that
        // the tools request still follows.
        if (method == "node.skills.update") co_return std::unexpected(node_host::node::ClientError::closed("gone"));
        co_return Json::object();
    }
    base::Awaitable<std::expected<node_host::node::GatewayEvent, node_host::node::ClientError>> next_event() override {
        // The event stream ends at once, so code that waits for an event gets an error and does
        // not hang.
        co_return std::unexpected(node_host::node::ClientError::closed("no events"));
    }
    void retire() override {}
    bool is_retired() const override { return false; }
    const Json& hello() const override { return hello_; }

    std::vector<std::string> methods;

private:
    // hello() returns a reference, so the value has to live as long as the transport.
    Json hello_ = Json::object();
};

TEST_F(Publish, OverANodeSession) {
    fs::create_directories(dir.path() / "family" / "skills");
    // The test keeps its own share of the transport to read the recorded methods after the session
    // has used it.
    auto transport = std::make_shared<RecordingTransport>();
    node_host::node::NodeSession session(transport, {}, true);
    PublicationOptions options;
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    run_coro(publish_node_inventory(config, session, options));
    EXPECT_EQ(transport->methods, (std::vector<std::string>{"node.skills.update", "node.pluginTools.update"}));
    ASSERT_EQ(log.size(), 2u);
    // The expected text is built from the same error value, so the test checks that the reason is
    // passed on without fixing how the session words it.
    EXPECT_EQ(log[0], "[native-node] skills publication skipped: " +
                          node_host::node::ClientError::closed("gone").to_string());
}

}  // namespace
}  // namespace node_core::publication

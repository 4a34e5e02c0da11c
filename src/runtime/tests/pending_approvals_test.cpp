/*
 * Exercises how the node and device answers of the Tarnwick CLI become one list of pending
 * approvals, and how repeated polls of that list are reduced to requests not announced before. The
 * first three tests work in memory on labels, parsed JSON and a state fed one batch after another.
 * The two program tests run a fake executable through `fetch`, steer it by environment variables
 * and read back its argument log, so the order and number of commands are checked along with the
 * result. A FakeTarnwick owns its folder and environment changes and must outlive the fetches made
 * with it.
 */
#include "runtime/pending_approvals.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace {

using nlohmann::json;
using pending_approvals::PendingApproval;
using pending_approvals::PendingApprovalKind;
using pending_approvals::PendingApprovalState;

constexpr PendingApprovalKind kNode = PendingApprovalKind::Node;
constexpr PendingApprovalKind kDevice = PendingApprovalKind::Device;

TEST(PendingApprovals, PreferredLabel) {
    struct Case {
        // The candidates in the order they are tried. The first that is not blank after trimming
        // wins, so {none, "client", "d1"} gives "client" and {none, none, "d1"} gives "d1".
        std::optional<std::string> a, b, c;
        const char* label;
    };
    const Case cases[] = {
        {"Kitchen Pi", "node-1", std::nullopt, "Kitchen Pi"},
        {"  Kitchen Pi \n", "node-1", std::nullopt, "Kitchen Pi"},
        {"", "node-1", std::nullopt, "node-1"},
        {" \t\n", " node-1 ", std::nullopt, "node-1"},
        {std::nullopt, std::nullopt, "d1", "d1"},
        {"   ", std::nullopt, "d1", "d1"},
        {std::nullopt, "client", "d1", "client"},
        {" ", " ", " ", "unknown"},
        {std::nullopt, std::nullopt, std::nullopt, "unknown"},
        // Unicode white space (no-break space, ideographic space) is trimmed as well; inner space stays.
        {"\u00a0\u3000", "\u00a0My  phone\u2003", std::nullopt, "My  phone"},
        // A label is plain text, passed on as it came.
        {"<b>&amp;</b>", std::nullopt, std::nullopt, "<b>&amp;</b>"},
    };
    for (const Case& c : cases) {
        // A failure prints the three inputs. An absent one shows as "-" and an empty one as
        // nothing, which keeps the two apart.
        EXPECT_EQ(pending_approvals::preferred_label(c.a, c.b, c.c), c.label)
            << c.a.value_or("-") << " | " << c.b.value_or("-") << " | " << c.c.value_or("-");
    }
}

TEST(PendingApprovals, AnswersBecomeOneList) {
    struct Case {
        const char* name;
        const char* nodes;
        const char* devices;
        std::vector<PendingApproval> list;
        const char* error;  // empty: reads
    };
    // Each failing row spoils just one of the two answers, so the expected message can come from
    // one reader only.
    const Case cases[] = {
        {"nothing pending", "[]", "{}", {}, ""},
        {"null pending, other keys ignored", "[]", R"({"pending":null,"paired":[{"deviceId":"x"}]})", {}, ""},
        {"nodes before devices, each in order",
         R"([{"requestId":"n2","nodeId":"node-b"},{"requestId":"n1","nodeId":"node-a","displayName":" Lab "}])",
         R"({"pending":[{"requestId":"d9","deviceId":"dev-9","clientId":"cli"},{"requestId":"d1","deviceId":"d1","displayName":"  "}]})",
         {{kNode, "n2", "node-b"}, {kNode, "n1", "Lab"}, {kDevice, "d9", "cli"}, {kDevice, "d1", "d1"}},
         ""},
        {"identifiers are kept untrimmed, blank names become unknown",
         R"([{"requestId":" r1 ","nodeId":" ","displayName":null}])", "{}", {{kNode, " r1 ", "unknown"}}, ""},
        {"node without nodeId", R"([{"requestId":"n1","nodeId":"a"},{"requestId":"n2"}])", "{}", {},
         "missing field `nodeId`"},
        {"node without requestId", R"([{"nodeId":"a"}])", "{}", {}, "missing field `requestId`"},
        {"node list not an array", R"({"pending":[]})", "{}", {}, "invalid type: map, expected a sequence"},
        {"node element not an object", R"(["n1"])", "{}", {}, "invalid type: string \"n1\", expected struct NodePendingRequest"},
        {"node displayName as number", R"([{"requestId":"n1","nodeId":"a","displayName":3}])", "{}", {},
         "invalid type: integer `3`, expected a string"},
        {"device without deviceId", "[]", R"({"pending":[{"requestId":"d1","clientId":"c"}]})", {},
         "missing field `deviceId`"},
        {"device list not an object", "[]", "[]", {}, "invalid length 0, expected struct DevicePairingList with 1 element"},
        {"device pending not an array", "[]", R"({"pending":{}})", {}, "invalid type: map, expected a sequence"},
        {"device element not an object", "[]", R"({"pending":[true]})", {},
         "invalid type: boolean `true`, expected struct DevicePendingRequest"},
        {"device clientId as object", "[]", R"({"pending":[{"requestId":"d1","deviceId":"d","clientId":{}}]})", {},
         "invalid type: map, expected a string"},
    };
    for (const Case& c : cases) {
        // json::parse throws on malformed text, so the rows hold well-formed JSON and only its
        // shape is judged here.
        auto nodes = pending_approvals::NodePendingRequest::read_list(json::parse(c.nodes));
        auto devices = pending_approvals::DevicePairingList::read(json::parse(c.devices));
        if (*c.error != '\0') {
            // A node error takes precedence over a device error. If both answers read after all,
            // the text stays empty and differs from the expected message, so the row fails instead
            // of passing unnoticed.
            std::string error = !nodes ? nodes.error().message : !devices ? devices.error().message : "";
            EXPECT_EQ(error, c.error) << c.name;
            continue;
        }
        // Both results are dereferenced below, so an unexpected error has to end the test here.
        ASSERT_TRUE(nodes) << c.name << ": " << nodes.error().message;
        ASSERT_TRUE(devices) << c.name << ": " << devices.error().message;
        EXPECT_EQ(pending_approvals::approvals_from(*nodes, *devices), c.list) << c.name;
    }
}

TEST(PendingApprovals, UpdateAnnouncesEachRequestOnce) {
    const PendingApproval n1{kNode, "r1", "Lab"};
    const PendingApproval d1{kDevice, "r1", "Phone"};  // same identifier as n1, other kind
    const PendingApproval d2{kDevice, "r2", "Tablet"};
    const PendingApproval n3{kNode, "r3", "Pi"};
    // One batch, the entries of it that should be announced, and the number of distinct
    // identifiers in it.
    struct Poll {
        std::vector<PendingApproval> list;
        std::vector<PendingApproval> fresh;
        std::size_t count;
    };
    // The rows build on each other and cannot be reordered. After the third one the state knows r2
    // and r3, so the fourth finds only r1 new while its count is 3 for r1, r2 and r3.
    const Poll polls[] = {
        {{n1, d1, d2, d2}, {n1, d2}, 2},  // repeats within a batch, also across kinds, count once
        {{n1, d2}, {}, 2},                // the same requests again: nothing new
        {{d2, n3}, {n3}, 2},              // r1 is gone from now on
        {{n1, d2, n3}, {n1}, 3},          // r1 came back: new again
        {{}, {}, 0},                      // nothing pending forgets everything
        {{d1, n1}, {d1}, 1},              // the first of a repeated identifier is the one announced
    };
    // One state lives through all polls; a new one per row would report every request as fresh
    // again.
    PendingApprovalState state;
    int index = 0;
    for (const Poll& poll : polls) {
        auto update = state.update(poll.list);
        EXPECT_EQ(update.fresh, poll.fresh) << "poll " << index;
        EXPECT_EQ(update.count, poll.count) << "poll " << index;
        ++index;
    }
}

// The fake program with its argument log.
class FakeTarnwick {
 public:
    // The log goes into this object's own folder, so runs of different tests never mix.
    // FAKE_TARNWICK_FAIL is removed because the test process could have inherited it.
    FakeTarnwick() {
        env.set("FAKE_TARNWICK_LOG", (dir.path() / "log").string());
        env.unset("FAKE_TARNWICK_FAIL");
    }
    // Each call builds a new handle on the same program and home. The log is chosen by the
    // environment, so runs of several handles end up in one file.
    cli::TarnwickCli cli() const { return cli::TarnwickCli(ORMEL_FAKE_TARNWICK, dir.path() / "home", true); }
    // Reads the log as one JSON object per line and returns their "argv" values in file order. An
    // empty log gives an empty list.
    std::vector<json> runs() const {
        std::vector<json> out;
        std::string text = test_support::read_file(dir.path() / "log");
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // A last line without a newline is still read: `end` becomes the text size, and
            // `start` then moves past it and ends the loop.
            if (end == std::string::npos) end = text.size();
            out.push_back(json::parse(text.substr(start, end - start))["argv"]);
            start = end + 1;
        }
        return out;
    }

    // Members are destroyed in reverse order, so `env` goes before the folder its log path points
    // into.
    test_support::TempDir dir{"pending-approvals"};
    test_support::ScopedEnv env;
};

// Runs are compared as whole argument lists, so an extra argument or an extra call also fails a
// test.
const json kNodesRun = json::array({"nodes", "pending", "--json"});
const json kDevicesRun = json::array({"devices", "list", "--json"});

TEST(PendingApprovalsProgram, FetchesNodesThenDevices) {
    FakeTarnwick fake;
    fake.env.set("FAKE_TARNWICK_NODES_JSON",
                 R"([{"requestId":"n1","nodeId":"node-1","displayName":"Workshop"},{"requestId":"shared","nodeId":"n"}])");
    fake.env.set("FAKE_TARNWICK_DEVICES_JSON",
                 R"({"pending":[{"requestId":"shared","deviceId":"dev"},{"requestId":"d1","deviceId":"d1","displayName":" "}],"paired":[]})");
    auto list = pending_approvals::fetch(fake.cli());
    ASSERT_TRUE(list) << list.error();
    // The identifier "shared" occurs under both kinds and stays in the list twice. `fetch` does
    // not merge repeats; that is left to the state's `update`.
    EXPECT_EQ(*list, (std::vector<PendingApproval>{{kNode, "n1", "Workshop"},
                                                   {kNode, "shared", "n"},
                                                   {kDevice, "shared", "dev"},
                                                   {kDevice, "d1", "d1"}}));
    EXPECT_EQ(fake.runs(), (std::vector<json>{kNodesRun, kDevicesRun}));

    PendingApprovalState state;
    auto first = state.update(*list);
    // Four entries but three identifiers: n1, shared and d1.
    EXPECT_EQ(first.count, 3u);
    EXPECT_EQ(first.fresh.size(), 3u);

    // A failed fetch gives the caller nothing to update with; the state still knows every request.
    {
        // The variable has to be gone again before the next fetch, hence the separate object in
        // its own block.
        test_support::ScopedEnv failing;
        failing.set("FAKE_TARNWICK_DEVICES_FAIL", "exit1");
        auto failed = pending_approvals::fetch(fake.cli());
        ASSERT_FALSE(failed);
        // Here the message names the exit status, whereas the "stderr" case of the next test
        // expects the lines the program wrote.
        EXPECT_EQ(failed.error(), "Tarnwick CLI exited with exit status: 1");
    }
    // The same four entries come back and none is fresh. An update with an empty list after the
    // failure would have made the state forget them and announce all three again.
    auto again = state.update(*pending_approvals::fetch(fake.cli()));
    EXPECT_TRUE(again.fresh.empty());
    EXPECT_EQ(again.count, 3u);
}

TEST(PendingApprovalsProgram, FailuresEndTheFetch) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> variables;
        std::string error;  // empty: an invalid-JSON error
        // The commands that ran, which shows how far the fetch got before it gave up.
        std::vector<json> runs;
    };
    const Case cases[] = {
        {"node command fails: devices never asked",
         {{"FAKE_TARNWICK_NODES_FAIL", "stderr"}},
         "fake tarnwick: failure line 1\nfake tarnwick: failure line 2\nfake tarnwick: failure line 3",
         {kNodesRun}},
        {"node answer without nodeId: nothing announced",
         {{"FAKE_TARNWICK_NODES_JSON", R"([{"requestId":"n1","nodeId":"a"},{"requestId":"n2"}])"}},
         "Tarnwick CLI returned invalid JSON: missing field `nodeId`",
         {kNodesRun}},
        {"node answer with a key twice", {{"FAKE_TARNWICK_NODES_JSON", R"([{"requestId":"n1","nodeId":"a"}])"},
                                          {"FAKE_TARNWICK_NODES_FAIL", "duplicate"}}, "", {kNodesRun}},
        {"device answer not JSON", {{"FAKE_TARNWICK_DEVICES_FAIL", "text-then-json"}}, "", {kNodesRun, kDevicesRun}},
        {"device answer without deviceId",
         {{"FAKE_TARNWICK_NODES_JSON", R"([{"requestId":"n1","nodeId":"a"}])"},
          {"FAKE_TARNWICK_DEVICES_JSON", R"({"pending":[{"requestId":"d1"}]})"}},
         "Tarnwick CLI returned invalid JSON: missing field `deviceId`",
         {kNodesRun, kDevicesRun}},
    };
    for (const Case& c : cases) {
        // A new fake per row brings an empty log and keeps one row's variables from steering the
        // next.
        FakeTarnwick fake;
        for (const auto& [name, value] : c.variables) fake.env.set(name, value);
        auto list = pending_approvals::fetch(fake.cli());
        ASSERT_FALSE(list) << c.name;
        // Only the prefix is compared, because the rest of such a message is the parser's own
        // wording.
        if (c.error.empty()) {
            EXPECT_TRUE(list.error().starts_with("Tarnwick CLI returned invalid JSON: ")) << c.name << ": "
                                                                                         << list.error();
        } else {
            EXPECT_EQ(list.error(), c.error) << c.name;
        }
        EXPECT_EQ(fake.runs(), c.runs) << c.name;
    }

    test_support::TempDir dir("pending-approvals");
    // The program path does not exist, so starting it fails, and that failure has a prefix of its
    // own, different from an unsuccessful exit or an unreadable answer.
    auto missing = pending_approvals::fetch(cli::TarnwickCli(dir.path() / "absent", dir.path(), false));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to run Tarnwick CLI: ")) << missing.error();
}

}  // namespace

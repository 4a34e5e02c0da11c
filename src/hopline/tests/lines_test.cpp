// The lines hopline prints, character for character.
#include <gtest/gtest.h>

#include "hopline/lines.hpp"
#include "hopline/options.hpp"

namespace hopline {
namespace {

TEST(Lines, UsageLine) {
    EXPECT_EQ(kUsageLine,
              "hopline --url <ws-url> [--bootstrap-token <bootstrap> | --token <master>] [--display-name <name>] "
              "[--tls-fingerprint <hex>]");
}

TEST(Lines, StatusLines) {
    // Fields left untouched show the absent forms: None for detail and the request id, false for
    // the token flag.
    node_core::NodeStatus status;
    status.state = "connecting";
    status.attempt = 1;
    EXPECT_EQ(status_line(status),
              "[probe] state=connecting attempt=1 detail=None pairingRequestId=None tokenIssued=false");

    status.state = "backingOff";
    // This is 2^64 - 1, the largest 64-bit unsigned value, so narrowing the counter or printing it
    // as signed would show.
    status.attempt = 18446744073709551615ull;
    status.detail = "shutdown";
    // Quotes inside a value must be escaped, or the end of the quoted field would be ambiguous.
    status.pairing_request_id = "req \"7\"";
    status.device_token_issued = true;
    EXPECT_EQ(status_line(status),
              "[probe] state=backingOff attempt=18446744073709551615 detail=Some(\"shutdown\") "
              "pairingRequestId=Some(\"req \\\"7\\\"\") tokenIssued=true");
}

TEST(Lines, QuotedForm) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
        {std::string("nul\0x", 5), "\"nul\\0x\""},
        {"esc\x1b", "\"esc\\u{1b}\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"it's", "\"it's\""},
        {"ünïcödé 日本", "\"ünïcödé 日本\""},
        {"nbsp\u00a0", "\"nbsp\\u{a0}\""},
        {"", "\"\""},
    };
    // An empty string still counts as present and gives Some(""), which keeps it distinct from the
    // None of an absent value.
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(optional_form(text), "Some(" + quoted + ")") << quoted;
    }
    EXPECT_EQ(optional_form(std::nullopt), "None");
}

TEST(Lines, DeviceLineListsEveryCommand) {
    // The second value, "key", must not appear in the line. The commands are not part of this
    // struct, and they are expected in alphabetical order.
    node_core::IdentityInfo info{"abc123", "key", "file", "ORMEL-AAAA-BBBB"};
    EXPECT_EQ(device_line(info),
              "[probe] device_id=abc123 storage=file pairing_code=ORMEL-AAAA-BBBB commands=[\"fs.listDir\", "
              "\"mcp.tools.call.v1\", \"system.execApprovals.get\", \"system.execApprovals.set\", \"system.run\", "
              "\"system.run.prepare\", \"system.which\", \"terminal.upload\"]");
}

TEST(Lines, SkillsLine) {
    node_core::NodeConfig config;
    EXPECT_EQ(skills_line(config), "[probe] skills_dir=None mcp_servers=[]");
    config.skills_dir = " my skills ";
    // Only server names are printed, in the given order, with repeats and an empty name kept.
    // Commands such as npx stay out of the line.
    config.mcp_servers = {{"fs", "npx", {}, {}}, {"fs", "other", {}, {}}, {"", "x", {}, {}}};
    EXPECT_EQ(skills_line(config), "[probe] skills_dir=Some(\" my skills \") mcp_servers=[\"fs\", \"fs\", \"\"]");
}

TEST(Lines, EndLines) {
    // No reason means stopped, while a reason means paused. The reason is printed bare, without
    // the quotes that status details get.
    EXPECT_EQ(end_line(std::nullopt), "[probe] node connection stopped");
    EXPECT_EQ(end_line("Waiting for device pairing approval on the gateway"),
              "[probe] node connection paused: Waiting for device pairing approval on the gateway");
}

}  // namespace
}  // namespace hopline

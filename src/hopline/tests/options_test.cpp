// hopline's command line: environment first, options left to right, values kept as given, usage errors with
// their messages.
#include <gtest/gtest.h>

#include "hopline/options.hpp"

namespace hopline {
namespace {

using node_core::McpServerConfig;
using node_core::NodeConfig;

// Element 0 is the program name, as in a real argv, so the options under test begin at index 1.
std::vector<std::string> argv_of(std::initializer_list<std::string> args) {
    std::vector<std::string> out{"hopline"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}

// The default environment supplies nothing, so such a call needs --url among its arguments to
// yield a config.
ParseResult parse(std::initializer_list<std::string> args, const Environment& env = {}) {
    return parse_command_line(argv_of(args), env);
}

// A wrong alternative is recorded as a failure and a default config is returned, so the calling
// test goes on. The fatal ASSERT macros cannot be used here because they need a function returning
// void.
NodeConfig config_of(const ParseResult& result) {
    EXPECT_TRUE(std::holds_alternative<NodeConfig>(result));
    if (auto* config = std::get_if<NodeConfig>(&result)) return *config;
    return {};
}

// It works like config_of. The empty string returned on a wrong alternative also fails the
// caller's comparison with a real message.
std::string error_of(const ParseResult& result) {
    EXPECT_TRUE(std::holds_alternative<UsageError>(result));
    if (auto* error = std::get_if<UsageError>(&result)) return error->message;
    return {};
}

TEST(CommandLine, UsageErrors) {
    // A URL from the environment rules out the missing --url error, so the cases using it show
    // that the argument itself is refused. The exception is a final --url without a value, which
    // discards even this URL.
    const Environment with_url{"ws://env", std::nullopt, std::nullopt};
    struct Case {
        std::vector<std::string> args;
        Environment env;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, {}, "missing --url (or ORMEL_GATEWAY_URL)"},
        {{"--url"}, with_url, "missing --url (or ORMEL_GATEWAY_URL)"},
        {{"--url=ws://x"}, {}, "unexpected argument: --url=ws://x"},
        {{"positional"}, with_url, "unexpected argument: positional"},
        {{""}, with_url, "unexpected argument: "},
        {{"-"}, with_url, "unexpected argument: -"},
        {{"--URL", "x"}, {}, "unexpected argument: --URL"},
        {{"-hv"}, {}, "unexpected argument: -hv"},
        {{"--hel"}, {}, "unexpected argument: --hel"},
        {{"bogus", "-h"}, {}, "unexpected argument: bogus"},
        {{"--mcp-server"}, with_url, "missing value for --mcp-server"},
        {{"--mcp-server", "nothing"}, with_url, "--mcp-server expects <name>=<command> [args...]"},
        {{"--mcp-server", "a="}, with_url, "--mcp-server command is empty"},
        {{"--mcp-server", "a=  \t "}, with_url, "--mcp-server command is empty"},
        {{"--url", "ws://x", "--mcp-server", "a=b", "extra"}, {}, "unexpected argument: extra"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"hopline"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(error_of(parse_command_line(argv, c.env)), c.message) << ::testing::PrintToString(c.args);
    }
}

// Help ends parsing as soon as it is reached. That is why "-h" alone needs no URL, and why neither
// a later unknown word nor a final --mcp-server without a value turns into an error.
TEST(CommandLine, HelpActsWhenReached) {
    EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse({"-h"})));
    EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse({"--help"})));
    EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse({"-h", "bogus"})));
    EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse({"--url", "ws://x", "--help", "--mcp-server"})));
    // As a value, -h is just text.
    EXPECT_EQ(config_of(parse({"--url", "-h"})).url, "-h");
    EXPECT_EQ(config_of(parse({"--url", "x", "--display-name", "--help"})).display_name, "--help");
}

TEST(CommandLine, EnvironmentThenOptions) {
    const Environment env{"ws://env", "boot-env", "token-env"};
    NodeConfig from_env = config_of(parse({}, env));
    EXPECT_EQ(from_env.url, "ws://env");
    EXPECT_EQ(from_env.bootstrap_token, "boot-env");
    EXPECT_EQ(from_env.legacy_master_token, "token-env");
    // The display name is the one setting here with a built-in default; the other settings missing
    // from the environment stay absent or empty.
    EXPECT_EQ(from_env.display_name, "Ormel Desktop");
    EXPECT_FALSE(from_env.tls_fingerprint.has_value());
    EXPECT_FALSE(from_env.skills_dir.has_value());
    EXPECT_TRUE(from_env.mcp_servers.empty());
    EXPECT_FALSE(from_env.instance_id.has_value());
    EXPECT_FALSE(from_env.platform.has_value());
    EXPECT_FALSE(from_env.device_family.has_value());

    NodeConfig overridden = config_of(parse({"--url", "ws://a", "--bootstrap-token", "b", "--token", "t",
                                             "--tls-fingerprint", "ff", "--display-name", "Desk", "--skills-dir",
                                             "/s", "--url", "ws://b"},
                                            env));
    EXPECT_EQ(overridden.url, "ws://b");
    EXPECT_EQ(overridden.bootstrap_token, "b");
    EXPECT_EQ(overridden.legacy_master_token, "t");
    EXPECT_EQ(overridden.tls_fingerprint, "ff");
    EXPECT_EQ(overridden.display_name, "Desk");
    EXPECT_EQ(overridden.skills_dir, "/s");

    // An empty environment URL is a value and passes.
    EXPECT_EQ(config_of(parse({}, Environment{"", std::nullopt, std::nullopt})).url, "");
}

TEST(CommandLine, ValueOptionStandingLast) {
    // With all three values set here, an absent token below proves that the option cleared it, and
    // the URL lets parsing succeed.
    const Environment env{"ws://env", "boot-env", "token-env"};
    EXPECT_FALSE(config_of(parse({"--token"}, env)).legacy_master_token.has_value());
    EXPECT_FALSE(config_of(parse({"--bootstrap-token"}, env)).bootstrap_token.has_value());
    // A final option without a value also clears what the same option set earlier, so "ff" is
    // gone.
    EXPECT_FALSE(config_of(parse({"--tls-fingerprint", "ff", "--tls-fingerprint"}, env)).tls_fingerprint.has_value());
    EXPECT_FALSE(config_of(parse({"--skills-dir", "/s", "--skills-dir"}, env)).skills_dir.has_value());
    // The display name differs: a final --display-name without a value leaves the current name
    // alone, be it the default or an earlier one.
    EXPECT_EQ(config_of(parse({"--display-name"}, env)).display_name, "Ormel Desktop");
    EXPECT_EQ(config_of(parse({"--display-name", "Earlier", "--display-name"}, env)).display_name, "Earlier");
}

TEST(CommandLine, ValuesAreKeptAsGiven) {
    // An option takes the next argument whatever it looks like. The first --token is therefore the
    // bootstrap token's value, and only the second one acts as an option, taking " t ". Spaces and
    // empty strings are neither trimmed nor replaced by defaults.
    NodeConfig config = config_of(parse({"--url", " ws://x ", "--display-name", "", "--skills-dir", "  ",
                                         "--bootstrap-token", "--token", "--token", " t "}));
    EXPECT_EQ(config.url, " ws://x ");
    EXPECT_EQ(config.display_name, "");
    EXPECT_EQ(config.skills_dir, "  ");
    EXPECT_EQ(config.bootstrap_token, "--token");
    EXPECT_EQ(config.legacy_master_token, " t ");
}

TEST(CommandLine, McpServersInOrderDuplicatesKept) {
    // The first equals sign ends the name, so "a=b=c d" gives name a, command b=c and one
    // argument, d. An empty name is accepted, unlike an empty command.
    NodeConfig config = config_of(parse({"--url", "x", "--mcp-server", "fs=npx -y server", "--mcp-server", "a=b=c d",
                                         "--mcp-server", "=cmd", "--mcp-server", "fs=other"}));
    // This check is fatal because the lines below index into the list.
    ASSERT_EQ(config.mcp_servers.size(), 4u);
    EXPECT_EQ(config.mcp_servers[0], (McpServerConfig{"fs", "npx", {"-y", "server"}, {}}));
    EXPECT_EQ(config.mcp_servers[1], (McpServerConfig{"a", "b=c", {"d"}, {}}));
    EXPECT_EQ(config.mcp_servers[2], (McpServerConfig{"", "cmd", {}, {}}));
    EXPECT_EQ(config.mcp_servers[3], (McpServerConfig{"fs", "other", {}, {}}));
}

TEST(CommandLine, McpServerWordsSplitAtUnicodeWhiteSpace) {
    // The name is everything before the equals sign, spaces included; only the rest is split into
    // words. The separators here include a no-break space, an em space and an ideographic space.
    // If parsing returned an error instead, std::get would throw and the test would fail.
    auto server = std::get<McpServerConfig>(parse_mcp_server(" n = cmd\u00a0x\u2003y\u3000\tz\n"));
    EXPECT_EQ(server.name, " n ");
    EXPECT_EQ(server.command, "cmd");
    EXPECT_EQ(server.args, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(split_words("\u0085a\u2028b\u2029\u000bc\u000c"), (std::vector<std::string>{"a", "b", "c"}));
    // Neither zero-width space nor other letters separate words.
    EXPECT_EQ(split_words("a\u200bb é"), (std::vector<std::string>{"a\u200bb", "é"}));
    EXPECT_TRUE(split_words("").empty());
}

TEST(CommandLine, TextThatIsNotUtf8IsAUsageError) {
    // The message quotes the argument with the bad byte replaced by U+FFFD, which keeps the
    // message itself valid UTF-8.
    EXPECT_EQ(error_of(parse({"--url", "ws://\xff"})), "argument is not valid UTF-8: \"ws://\uFFFD\"");
    EXPECT_EQ(error_of(parse({"\xc3"})), "argument is not valid UTF-8: \"\uFFFD\"");
    // The program name is checked too, and before any option is looked at, so even -h does not get
    // ahead of this error.
    EXPECT_EQ(error_of(parse_command_line(std::vector<std::string>{"hop\xffline", "-h"}, {})),
              "argument is not valid UTF-8: \"hop\uFFFDline\"");
    // An error before is reported first; help before stops earlier.
    EXPECT_TRUE(std::holds_alternative<ShowUsage>(parse({"-h", "\xff"})));
}

}  // namespace
}  // namespace hopline

namespace hopline {
namespace {

// Restores one variable when it goes.
class SavedVariable {
public:
    // The old value is copied because later setenv or unsetenv calls may invalidate the pointer
    // from getenv. An unset variable leaves old_ empty, which is different from holding an empty
    // string.
    explicit SavedVariable(const char* name) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
    }
    // A variable that was unset before is removed again, since setting it to "" would count as a
    // given value.
    ~SavedVariable() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the string literals used
    // below do.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Environment, UnsetOrNotUtf8CountsAsNotGiven) {
    // The guards come before the first change, so the process environment is put back when the
    // test ends, even after a failed check.
    SavedVariable url("ORMEL_GATEWAY_URL");
    SavedVariable boot("ORMEL_GATEWAY_BOOTSTRAP_TOKEN");
    SavedVariable token("ORMEL_GATEWAY_TOKEN");
    ::setenv("ORMEL_GATEWAY_URL", "", 1);
    ::setenv("ORMEL_GATEWAY_BOOTSTRAP_TOKEN", "b\xff", 1);
    ::unsetenv("ORMEL_GATEWAY_TOKEN");
    // An empty variable still counts as given, while one that is not UTF-8 is dropped silently. On
    // the command line the same kind of text is a usage error.
    Environment env = Environment::from_process();
    EXPECT_EQ(env.url, "");
    EXPECT_FALSE(env.bootstrap_token.has_value());
    EXPECT_FALSE(env.token.has_value());

    ::setenv("ORMEL_GATEWAY_TOKEN", " t ", 1);
    // Each call reads the process environment anew, so the value set just above is seen, with its
    // spaces kept.
    EXPECT_EQ(Environment::from_process().token, " t ");
}

}  // namespace
}  // namespace hopline

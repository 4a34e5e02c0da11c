/*
 * Checks how endpoints and node configurations are read from JSON, written back, converted to and
 * from gateway URLs and kept in a state folder. Most tests are tables of inputs with exact results
 * or error texts, so a change of wording or default shows up as a failed row. The stored-endpoint
 * tests redirect the state folder through an environment variable and follow saves and loads of
 * endpoint.json, including damaged files. An endpoint read from a file or a URL can also be turned
 * into a node configuration, where blank optional fields become absent.
 */
#include "node_core/config.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace node_core {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// ---- reading ----

TEST(EndpointJson, ReadingTable) {
    // A row is accepted if expected is set, and error is then null and not compared; otherwise the
    // error text must match exactly.
    struct Case {
        const char* json;
        std::optional<Endpoint> expected;
        const char* error;
    };
    const auto ep = [](std::string host, std::uint16_t port, std::optional<std::string> fp, std::string path,
                       std::optional<std::string> token) {
        return Endpoint{std::move(host), port, std::move(fp), std::move(path), std::move(token)};
    };
    // A missing port becomes 443 and a missing path "/tarnwick", while strings are kept untrimmed.
    // Null means absent only for the fingerprint and the token; for contextPath it is an error. An
    // array is read in the order host, port, fingerprint, path, token and may stop early. Ports
    // must be integers from 0 to 65535, so 70000, -1 and 1.5 are refused.
    const Case cases[] = {
        {R"({"host":"h"})", ep("h", 443, std::nullopt, "/tarnwick", std::nullopt), nullptr},
        {R"({"host":" h ","port":8443,"tlsFingerprint":"AB","contextPath":"x/","bootstrapToken":" t ","other":[1]})",
         ep(" h ", 8443, "AB", "x/", " t "), nullptr},
        {R"({"host":"h","tlsFingerprint":null,"bootstrapToken":null})",
         ep("h", 443, std::nullopt, "/tarnwick", std::nullopt), nullptr},
        {R"({"host":"h","port":0})", ep("h", 0, std::nullopt, "/tarnwick", std::nullopt), nullptr},
        {R"({"host":"h","port":65535})", ep("h", 65535, std::nullopt, "/tarnwick", std::nullopt), nullptr},
        {R"(["h",8443])", ep("h", 8443, std::nullopt, "/tarnwick", std::nullopt), nullptr},
        {R"(["h",1,"F","/c","tok"])", ep("h", 1, "F", "/c", "tok"), nullptr},
        {R"({"host":"h","port":70000})", std::nullopt, "invalid value: integer `70000`, expected u16"},
        {R"({"host":"h","port":-1})", std::nullopt, "invalid value: integer `-1`, expected u16"},
        {R"({"host":"h","port":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u16"},
        {R"({"host":"h","port":"443"})", std::nullopt, "invalid type: string \"443\", expected u16"},
        {R"({"port":1})", std::nullopt, "missing field `host`"},
        {R"({"host":null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"host":"h","contextPath":null})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"host":"h","tlsFingerprint":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"("h")", std::nullopt, "invalid type: string \"h\", expected struct Endpoint"},
        {R"(null)", std::nullopt, "invalid type: null, expected struct Endpoint"},
        {R"([])", std::nullopt, "invalid length 0, expected struct Endpoint with 5 elements"},
    };
    for (const auto& c : cases) {
        auto got = parse_endpoint(c.json);
        if (c.expected) {
            // The message after << is evaluated only when the assertion fails, so error() is not
            // called on a result that holds a value.
            ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
            EXPECT_EQ(*got, *c.expected) << c.json;
        } else {
            ASSERT_FALSE(got.has_value()) << c.json;
            EXPECT_EQ(got.error(), c.error) << c.json;
        }
    }
}

// Unlike the approvals document, where the last repeated key wins, an endpoint with a repeated key
// is refused. So are a sixth array element and text after the closing brace.
TEST(EndpointJson, RefusesRepeatedKeysAndExtraElements) {
    auto repeated = parse_endpoint(R"({"host":"a","host":"b"})");
    ASSERT_FALSE(repeated.has_value());
    // Only a part of the message is compared, leaving room for further text around it.
    EXPECT_NE(repeated.error().find("duplicate field `host`"), std::string::npos) << repeated.error();
    EXPECT_FALSE(parse_endpoint(R"(["h",1,null,"/c",null,"extra"])").has_value());
    EXPECT_FALSE(parse_endpoint(R"({"host":"h"} x)").has_value());
}

TEST(NodeConfigJson, ReadingTable) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: accepted
    };
    // Only url is required at the top level, and name and command in each server. Fields with a
    // default, such as displayName, mcpServers and env, may be left out but not set to null. A
    // fault inside a server is reported without saying which entry it was in.
    const Case cases[] = {
        {R"({"url":"wss://h"})", nullptr},
        {R"(["wss://h"])", nullptr},
        {R"({})", "missing field `url`"},
        {R"({"url":null})", "invalid type: null, expected a string"},
        {R"({"url":5})", "invalid type: integer `5`, expected a string"},
        {R"({"url":"u","displayName":null})", "invalid type: null, expected a string"},
        {R"({"url":"u","mcpServers":null})", "invalid type: null, expected a sequence"},
        {R"({"url":"u","mcpServers":{}})", "invalid type: map, expected a sequence"},
        {R"({"url":"u","mcpServers":[{"name":"a"}]})", "missing field `command`"},
        {R"({"url":"u","mcpServers":[{"command":"c"}]})", "missing field `name`"},
        {R"({"url":"u","mcpServers":[{"name":"a","command":"c","args":"x"}]})",
         "invalid type: string \"x\", expected a sequence"},
        {R"({"url":"u","mcpServers":[{"name":"a","command":"c","env":{"A":1}}]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"url":"u","mcpServers":[{"name":"a","command":"c","env":null}]})",
         "invalid type: null, expected a map"},
        {R"({"url":"u","mcpServers":[5]})", "invalid type: integer `5`, expected struct McpServerConfig"},
        {R"(true)", "invalid type: boolean `true`, expected struct NodeConfig"},
        {R"({"url":"u","skillsDir":3})", "invalid type: integer `3`, expected a string"},
    };
    for (const auto& c : cases) {
        auto got = parse_node_config(c.json);
        if (c.error == nullptr) {
            EXPECT_TRUE(got.has_value()) << c.json << ": " << got.error();
        } else {
            ASSERT_FALSE(got.has_value()) << c.json;
            EXPECT_EQ(got.error(), c.error) << c.json;
        }
    }
}

TEST(NodeConfigJson, FieldsAndDefaults) {
    // The unknown key is ignored, and every optional field that is missing stays unset instead of
    // becoming an empty string.
    auto plain = parse_node_config(R"({"url":"wss://h/x","unknown":1})");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->display_name, "Ormel Desktop");
    EXPECT_TRUE(plain->mcp_servers.empty());
    EXPECT_FALSE(plain->bootstrap_token || plain->legacy_master_token || plain->tls_fingerprint ||
                 plain->instance_id || plain->platform || plain->device_family || plain->skills_dir);

    // The second server is given as an array, ["m","c2"], read as name and command with the
    // remaining fields defaulted.
    auto full = parse_node_config(R"({"url":"u","bootstrapToken":"b","legacyMasterToken":"l","tlsFingerprint":"f",
        "displayName":" D ","instanceId":"i","platform":"p","deviceFamily":"d","skillsDir":"/s",
        "mcpServers":[{"name":"n","command":"c","args":["1","2"],"env":{"b":"2","a":"1"}}, ["m","c2"]]})");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->bootstrap_token, "b");
    EXPECT_EQ(full->legacy_master_token, "l");
    EXPECT_EQ(full->tls_fingerprint, "f");
    EXPECT_EQ(full->display_name, " D ");
    EXPECT_EQ(full->instance_id, "i");
    EXPECT_EQ(full->platform, "p");
    EXPECT_EQ(full->device_family, "d");
    EXPECT_EQ(full->skills_dir, "/s");
    ASSERT_EQ(full->mcp_servers.size(), 2u);
    EXPECT_EQ(full->mcp_servers[0].args, (std::vector<std::string>{"1", "2"}));
    // The text lists "b" before "a", so finding "a" first shows that the variables are kept sorted
    // by name, not in input order.
    EXPECT_EQ(full->mcp_servers[0].env.begin()->first, "a");
    EXPECT_EQ(full->mcp_servers[1].name, "m");
    EXPECT_EQ(full->mcp_servers[1].command, "c2");
    EXPECT_TRUE(full->mcp_servers[1].args.empty());

    // Written back in declaration order, then read again unchanged.
    const auto text = node_config_to_json(*full).dump();
    EXPECT_TRUE(text.starts_with(R"({"url":"u","bootstrapToken":"b","legacyMasterToken":"l")")) << text;
    auto again = parse_node_config(text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *full);
}

// ---- writing ----

TEST(EndpointJson, WritingForms) {
    Endpoint endpoint{" h ", 443, std::nullopt, "/tarnwick", std::nullopt};
    // An absent fingerprint is written as null, but an absent token is left out altogether.
    EXPECT_EQ(endpoint_to_pretty_text(endpoint),
              "{\n  \"host\": \" h \",\n  \"port\": 443,\n  \"tlsFingerprint\": null,\n  \"contextPath\": \"/tarnwick\"\n}");
    EXPECT_EQ(endpoint_to_compact_text(endpoint),
              R"({"host":" h ","port":443,"tlsFingerprint":null,"contextPath":"/tarnwick"})");
    endpoint.tls_fingerprint = "AB";
    // An empty token is still a token: it is written as "", and only an unset one disappears.
    endpoint.bootstrap_token = "";
    EXPECT_EQ(endpoint_to_compact_text(endpoint),
              R"({"host":" h ","port":443,"tlsFingerprint":"AB","contextPath":"/tarnwick","bootstrapToken":""})");
    // A non-ASCII letter, a quote and a line break have to survive escaping and parsing unchanged.
    endpoint.host = "h\u00e9\"\n";
    auto back = parse_endpoint(endpoint_to_pretty_text(endpoint));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, endpoint);
}

// ---- URLs ----

TEST(EndpointUrl, WsUrlTable) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string context;
        std::string expected;
    };
    const Case cases[] = {
        {" wss://192.0.2.10/ ", 8443, "node/", "wss://192.0.2.10:8443/node"},
        {" wss://192.0.2.10/ ", 443, "/", "wss://192.0.2.10"},
        {"h", 443, "/tarnwick", "wss://h/tarnwick"},
        {"http://h///", 80, "  ", "wss://h:80"},
        {"ws://h", 443, "//a//", "wss://h//a"},
        {"https://h", 443, "a/b", "wss://h/a/b"},
        {"WSS://h", 443, "", "wss://WSS://h"},  // prefixes are matched case-sensitively
        {"wss://ws://h", 443, "", "wss://ws://h"},  // one prefix only
        {"[::1]", 8443, "/x", "wss://[::1]:8443/x"},
        {"h", 0, "x", "wss://h:0/x"},
    };
    for (const auto& c : cases) {
        Endpoint endpoint{c.host, c.port, std::nullopt, c.context, std::nullopt};
        EXPECT_EQ(endpoint.ws_url(), c.expected) << c.host << " " << c.port << " " << c.context;
    }
}

TEST(EndpointUrl, FromWsUrlTable) {
    struct Case {
        std::string url;
        std::string host;
        std::uint16_t port;
        bool pinned;
        std::string context;
    };
    const Case cases[] = {
        {"gateway.example", "gateway.example", 443, false, "/tarnwick"},
        {"127.0.0.1", "127.0.0.1", 443, true, "/tarnwick"},
        {"wss://127.0.0.1:8443/gw", "127.0.0.1", 8443, true, "/gw"},
        {"ws://127.0.0.1", "127.0.0.1", 443, false, "/tarnwick"},
        {"ws://192.0.2.10:18789/", "192.0.2.10", 18789, false, "/"},
        {"HTTPS://[::1]:8443/x/", "[::1]", 8443, false, "/x"},
        {"wss://[::1]", "[::1]", 443, false, "/tarnwick"},
        {"wss://h:99999", "h:99999", 443, false, "/tarnwick"},
        {"wss://h:", "h:", 443, false, "/tarnwick"},
        {"wss://h:+80", "h", 80, false, "/tarnwick"},
        {"wss://h:8x", "h:8x", 443, false, "/tarnwick"},
        {"wss://h//a/b//", "h", 443, false, "/a/b"},
        {"wss://h/gw?x=1#f", "h", 443, false, "/gw?x=1#f"},
        {"foo://h:1", "h", 1, false, "/tarnwick"},
        {"wss:// h :7/", "h", 7, false, "/"},
    };
    for (const auto& c : cases) {
        auto got = endpoint_from_ws_url(c.url);
        ASSERT_TRUE(got.has_value()) << c.url;
        EXPECT_EQ(got->host, c.host) << c.url;
        EXPECT_EQ(got->port, c.port) << c.url;
        EXPECT_EQ(got->context_path, c.context) << c.url;
        EXPECT_EQ(got->tls_fingerprint.has_value(), c.pinned) << c.url;
        if (c.pinned) {
            EXPECT_EQ(*got->tls_fingerprint, kDefaultTlsFingerprint);
        }
        EXPECT_FALSE(got->bootstrap_token.has_value());
    }
    // Each of these leaves nothing in the host's place, even when a port or a path follows, and
    // all give the same error.
    for (const char* bad : {"wss:///path", "", "   ", "wss://", "ws://:8080/x"}) {
        auto got = endpoint_from_ws_url(bad);
        ASSERT_FALSE(got.has_value()) << bad;
        EXPECT_EQ(got.error(), "The pairing payload is missing a host.");
    }
    // Going through an endpoint turns ws into wss, keeps the explicit port and reduces the path
    // "/" to nothing.
    EXPECT_EQ(endpoint_from_ws_url("ws://192.0.2.10:18789/")->ws_url(), "wss://192.0.2.10:18789");
}

TEST(EndpointUrl, ToNodeConfig) {
    // The fingerprint and the token hold only white space, which counts as absent in the node
    // configuration. A value with other characters is passed on untrimmed, as " tok " shows below.
    Endpoint endpoint{"h", 8443, std::string("  "), "/gw", std::string(" \t")};
    const auto blank = endpoint.to_node_config();
    EXPECT_EQ(blank.url, "wss://h:8443/gw");
    EXPECT_FALSE(blank.bootstrap_token.has_value());
    EXPECT_FALSE(blank.tls_fingerprint.has_value());
    EXPECT_EQ(blank.display_name, "Ormel Desktop");
    endpoint.bootstrap_token = " tok ";
    endpoint.tls_fingerprint = "AB";
    const auto set = endpoint.to_node_config();
    EXPECT_EQ(set.bootstrap_token, " tok ");
    EXPECT_EQ(set.tls_fingerprint, "AB");
    // An endpoint has no source for these fields, so they must stay unset and not be filled with
    // empty text.
    EXPECT_FALSE(set.legacy_master_token || set.instance_id || set.platform || set.device_family || set.skills_dir);
    EXPECT_TRUE(set.mcp_servers.empty());
}

// ---- directories ----

TEST(Directories, FromEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> state_var, config_var, home;
        std::string state, config;
    };
    const std::string lib = "Library/Application Support/Ormel Desktop/native-node";
    // The two variables treat emptiness differently: an empty state folder is used as given, while
    // an empty or blank config folder is ignored. A config value with other characters keeps its
    // spaces, as in " /t ". Values that are not UTF-8 count as unset, and without a usable HOME
    // both paths start at ".".
    const Case cases[] = {
        {"state var wins", "/s", std::nullopt, "/home/u", "/s", "/home/u/.tarnwick"},
        {"empty state var is used", "", std::nullopt, "/home/u", "", "/home/u/.tarnwick"},
        {"home", std::nullopt, std::nullopt, "/home/u", "/home/u/" + lib, "/home/u/.tarnwick"},
        {"no home", std::nullopt, std::nullopt, std::nullopt, "./" + lib, "./.tarnwick"},
        {"config var untrimmed", std::nullopt, " /t ", "/h", "/h/" + lib, " /t "},
        {"blank config var ignored", std::nullopt, " \t ", "/h", "/h/" + lib, "/h/.tarnwick"},
        {"empty config var ignored", std::nullopt, "", std::nullopt, "./" + lib, "./.tarnwick"},
        {"invalid utf-8 counts as unset", "/s\xff", "/t\xfe", "/h", "/h/" + lib, "/h/.tarnwick"},
        {"invalid home", std::nullopt, std::nullopt, "/h\xff", "./" + lib, "./.tarnwick"},
    };
    for (const auto& c : cases) {
        // A new scope for each row, so that the settings of one row do not carry over into the
        // next.
        ScopedEnv env;
        // A missing value actively unsets the variable; otherwise one inherited from the
        // environment of the test run would decide the result.
        const auto apply = [&env](const char* name, const std::optional<std::string>& v) {
            if (v) env.set(name, *v);
            else env.unset(name);
        };
        apply("ORMEL_NODE_STATE_DIR", c.state_var);
        apply("TARNWICK_STATE_DIR", c.config_var);
        apply("HOME", c.home);
        EXPECT_EQ(state_dir().string(), c.state) << c.name;
        EXPECT_EQ(config_dir().string(), c.config) << c.name;
    }
}

// ---- the stored endpoint ----

class StoredEndpoint : public ::testing::Test {
protected:
    // The state folder is only named, not created, so a first save must make it and a first load
    // must cope without it.
    void SetUp() override { env.set("ORMEL_NODE_STATE_DIR", (tmp.path() / "state").string()); }
    std::filesystem::path file() const { return tmp.path() / "state" / "endpoint.json"; }
    // Declared before env and therefore destroyed after it: the variable is dealt with while the
    // folder still exists.
    TempDir tmp;
    ScopedEnv env;
};

TEST_F(StoredEndpoint, MissingOrBadFileLoadsTheDefault) {
    const Endpoint def = load_endpoint();
    EXPECT_EQ(def, default_endpoint());
    EXPECT_EQ(def.host, kDefaultGatewayHost);
    EXPECT_EQ(def.port, 443);
    EXPECT_EQ(def.tls_fingerprint, std::string(kDefaultTlsFingerprint));
    EXPECT_EQ(def.context_path, "/tarnwick");
    EXPECT_FALSE(def.bootstrap_token);

    // One sample for each kind of damage: a value out of range, text that is not JSON, an empty
    // file, a repeated key and a string that is not UTF-8. None is partly used; the whole default
    // endpoint is returned.
    for (const char* text : {R"({"host":"h","port":70000})", "not json", "", R"({"host":"a","host":"b"})",
                             "{\"host\":\"\xff\"}"}) {
        testing::write_file(file(), text);
        EXPECT_EQ(load_endpoint(), default_endpoint()) << text;
        EXPECT_EQ(testing::read_file(file()), text) << "loading leaves the file alone";
    }

    // A valid file that names only a host gets the field defaults, not the default endpoint. In
    // particular the fingerprint stays unset, since the default endpoint's pin belongs to another
    // host.
    testing::write_file(file(), R"({"host":" only "})");
    const Endpoint only = load_endpoint();
    EXPECT_EQ(only.host, " only ");
    EXPECT_EQ(only.port, 443);
    EXPECT_FALSE(only.tls_fingerprint);
    EXPECT_EQ(only.context_path, "/tarnwick");
}

TEST_F(StoredEndpoint, SaveWritesThePrettyFilePrivately) {
    Endpoint endpoint{"gw.local", 8443, std::nullopt, "/x", std::nullopt};
    ASSERT_TRUE(save_endpoint(endpoint).has_value());
    EXPECT_EQ(testing::read_file(file()),
              "{\n  \"host\": \"gw.local\",\n  \"port\": 8443,\n  \"tlsFingerprint\": null,\n  \"contextPath\": \"/x\"\n}");
    // The file can hold a bootstrap token, so only its owner may read it or enter its folder. The
    // save itself created both.
    EXPECT_EQ(testing::file_mode(file()), 0600u);
    EXPECT_EQ(testing::file_mode(file().parent_path()), 0700u);
    EXPECT_EQ(load_endpoint(), endpoint);

    endpoint.bootstrap_token = "tok";
    // This save goes over an existing file, where the first one had to create it.
    ASSERT_TRUE(save_endpoint(endpoint).has_value());
    EXPECT_EQ(load_endpoint(), endpoint);
    EXPECT_TRUE(testing::read_file(file()).ends_with("\"bootstrapToken\": \"tok\"\n}"));
}

TEST_F(StoredEndpoint, BlankHostIsRefusedAndTouchesNothing) {
    // This text is no valid endpoint, so a save that got past the host check would have moved it
    // aside.
    testing::write_file(file(), "keep");
    for (const char* host : {"", "   ", "\t\n"}) {
        auto saved = save_endpoint(Endpoint{host, 443, std::nullopt, "/tarnwick", std::nullopt});
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error(), "Endpoint host is required.");
    }
    EXPECT_EQ(testing::read_file(file()), "keep");
    // The prefix ends in a dot, so it matches copies set aside and leftovers named after the file,
    // but not endpoint.json itself.
    EXPECT_TRUE(testing::names_starting_with(file().parent_path(), "endpoint.json.").empty());
}

TEST_F(StoredEndpoint, UnparsableFileIsSetAsideNotLost) {
    testing::write_file(file(), "{broken");
    ASSERT_TRUE(save_endpoint(Endpoint{"h", 443, std::nullopt, "/tarnwick", std::nullopt}).has_value());
    // Only the prefix is checked, because the rest of the name is chosen at the time of the save.
    const auto aside = testing::names_starting_with(file().parent_path(), "endpoint.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(file().parent_path() / aside[0]), "{broken");
    EXPECT_EQ(load_endpoint().host, "h");

    // A readable endpoint is simply replaced.
    ASSERT_TRUE(save_endpoint(Endpoint{"h2", 443, std::nullopt, "/tarnwick", std::nullopt}).has_value());
    // Still the one copy from the first save: the file replaced this time was readable, so no
    // second copy was made.
    EXPECT_EQ(testing::names_starting_with(file().parent_path(), "endpoint.json.corrupt-").size(), 1u);
}

TEST_F(StoredEndpoint, FolderFailureReportsTheSystemText) {
    // A plain file takes the place of the state folder, so the folder can neither be created nor
    // entered. Saving reports the system's error, while loading quietly falls back to the default.
    testing::write_file(tmp.path() / "state", "a file, not a folder");
    auto saved = save_endpoint(Endpoint{"h", 443, std::nullopt, "/tarnwick", std::nullopt});
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().find("(os error"), std::string::npos) << saved.error();
    EXPECT_EQ(load_endpoint(), default_endpoint());
}

TEST(StoredEndpointCwd, EmptyStateDirMeansTheWorkingFolder) {
    TempDir tmp;
    ScopedEnv env;
    // With an empty state folder the file name stands alone as a relative path, so both save and
    // load depend on the current working folder.
    env.set("ORMEL_NODE_STATE_DIR", "");
    // Constructed last and so destroyed first, which ends the change of working folder before the
    // temporary folder goes away.
    testing::ScopedCwd cwd(tmp.path());
    ASSERT_TRUE(save_endpoint(Endpoint{"cwd-host", 443, std::nullopt, "/tarnwick", std::nullopt}).has_value());
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "endpoint.json"));
    EXPECT_EQ(load_endpoint().host, "cwd-host");
}

}  // namespace
}  // namespace node_core

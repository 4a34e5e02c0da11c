/*
 * Checks how the program finds, reads, rewrites and summarises its JSON5 configuration file, and
 * when stored credentials still belong to the gateway being asked for. Apart from the endpoint
 * comparison and the choice of path, the tests work on real files in a temporary folder: a
 * document is written, a call is made, then both the answer and the resulting file are examined.
 * Calls without a path argument find the file through environment variables, which the whole
 * process shares, so the folder helper must be alive before such a call. Errors are compared as
 * whole sentences wherever their full text is fixed.
 */
#include "remote/config_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json5.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"

// Case tables name only the fields of a request that the case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace remote_gateway {
namespace {

TEST(RemoteGatewayConfigPath, EnvironmentPicksTheFile) {
    struct Case {
        const char* config_path;
        const char* state_dir;
        const char* home;
        std::string expected;
    };
    // The rows descend the order of precedence: an explicit file path, then the state folder, then
    // the home folder. An empty variable counts as unset, so the second row passes over "" and
    // yields "/state/tarnwick.json". The explicit path comes back as given, still relative.
    const Case cases[] = {
        {"rel/cfg.json", "/state", "/home/a", "rel/cfg.json"},
        {"", "/state", "/home/a", "/state/tarnwick.json"},
        {nullptr, "", "/home/a", "/home/a/.tarnwick/tarnwick.json"},
        {nullptr, nullptr, "", "HOME is not set"},
        {nullptr, nullptr, nullptr, "HOME is not set"},
    };
    // A null pointer means the variable is absent and "" means present but empty; the table needs
    // both, and setenv cannot be given a null value.
    const auto set = [](const char* name, const char* value) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    };
    // The value is copied because the loop changes HOME, after which the text getenv pointed to
    // may no longer be valid. The pointer is later only tested for null, so that an originally
    // unset HOME is unset again and not left empty.
    const char* home_before = std::getenv("HOME");
    const std::string saved_home = home_before ? home_before : "";
    for (const auto& c : cases) {
        set("TARNWICK_CONFIG_PATH", c.config_path);
        set("TARNWICK_STATE_DIR", c.state_dir);
        set("HOME", c.home);
        auto got = config_path();
        EXPECT_EQ(got ? got->string() : got.error(), c.expected);
    }
    set("HOME", home_before ? saved_home.c_str() : nullptr);
    ::unsetenv("TARNWICK_CONFIG_PATH");
    ::unsetenv("TARNWICK_STATE_DIR");
}

using nlohmann::json;
using test_support::read_file;
using test_support::write_file;

// A directory standing where the file should be is answered with this same sentence, although no
// link is involved.
constexpr std::string_view kSymlinkSentence = "Tarnwick configuration must be a regular file, not a symlink.";
// An empty file gets this answer too, since empty text holds no JSON5 value; only a file that does
// not exist reads as absent.
constexpr std::string_view kNotJson5 =
    "Tarnwick configuration is not valid JSON5. Run `tarnwick doctor --fix`, then try again.";

// A private folder whose "tarnwick.json" is the configuration file of every call made while it lives.
class ConfigFolder {
 public:
    // The explicit file path has to go first: it outranks the state folder, so a value inherited
    // from the developer's shell would lead the calls to a different file.
    ConfigFolder() {
        env_.unset("TARNWICK_CONFIG_PATH");
        env_.set("TARNWICK_STATE_DIR", dir_.path().string());
    }
    std::filesystem::path file() const { return dir_.path() / "tarnwick.json"; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    void write(const std::string& text) const { write_file(file(), text); }
    std::string text() const { return read_file(file()); }
    // A parse failure is recorded together with the file's text and a null document is returned.
    // The fatal ASSERT macros cannot be used here, because they return without a value.
    json document() const {
        auto parsed = base::json5::parse(text());
        EXPECT_TRUE(parsed) << text();
        return parsed ? *parsed : json();
    }

 private:
    // Members are destroyed in reverse order, so this must stay above `env_`: the environment
    // guard then goes before the folder whose path it was given.
    test_support::TempDir dir_{"remote-config"};
    test_support::ScopedEnv env_;
};

RemoteGatewayRequest direct(std::string url) { return {.transport = "direct", .url = std::move(url)}; }
// Without a port the request leaves the choice to the code under test, which the cases below
// expect to settle on 18789.
RemoteGatewayRequest ssh(std::string target, std::optional<std::uint16_t> port = std::nullopt) {
    return {.transport = "ssh", .ssh_target = std::move(target), .remote_port = port};
}

// Folds success and failure into one string, so a single comparison covers both and a failing test
// prints the actual sentence. The value is never looked at, which lets it serve results of
// different types.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
    return result ? "<ok>" : result.error();
}

TEST(RemoteGatewayConfigFile, MissingFileReadsAsAbsentAndASaveCreatesIt) {
    ConfigFolder folder;
    // A second guard, declared after the folder and so destroyed before it, redirects the calls to
    // a state folder two levels deep that does not exist yet.
    test_support::ScopedEnv env;
    const auto nested = folder.dir() / "new" / "state";
    env.set("TARNWICK_STATE_DIR", nested.string());
    const auto path = nested / "tarnwick.json";

    // An expected equals a plain value only when it holds one, so these four lines also fail if a
    // missing file is reported as an error.
    EXPECT_EQ(read_config(path), std::nullopt);
    EXPECT_EQ(saved_settings(), std::nullopt);
    EXPECT_EQ(has_saved_config(), false);
    EXPECT_EQ(has_configured_gateway(), false);

    ASSERT_EQ(error_of(save_config_at(path, direct("wss://gw.example.com"), "wss://gw.example.com/", true)), "<ok>");
    // Both levels the save had to create are checked, not only the innermost, because a parent
    // open to others would be easy to miss. The file itself is limited to its owner, as it can
    // hold a token or password in plain text.
    EXPECT_EQ(test_support::file_mode(nested), 0700u);
    EXPECT_EQ(test_support::file_mode(folder.dir() / "new"), 0700u);
    EXPECT_EQ(test_support::file_mode(path), 0600u);
    // The comparison is byte for byte, including the two-space indent and the final newline. The
    // stored address is the connection URL argument with its trailing slash, not the address text
    // in the request.
    EXPECT_EQ(read_file(path), R"({
  "gateway": {
    "mode": "remote",
    "remote": {
      "transport": "direct",
      "url": "wss://gw.example.com/"
    }
  }
}
)");
    EXPECT_EQ(has_saved_config(), true);
    EXPECT_EQ(has_configured_gateway(), true);
    EXPECT_TRUE(test_support::names_starting_with(nested, ".tarnwick-config-").empty());
}

// With the flag off the call succeeds before doing any work: even the missing parent folder is not
// created.
TEST(RemoteGatewayConfigFile, AFalseSaveFlagTouchesNothing) {
    ConfigFolder folder;
    EXPECT_EQ(error_of(save_config_at(folder.dir() / "absent" / "x.json", direct("ws://127.0.0.1"), "x", false)),
              "<ok>");
    EXPECT_FALSE(std::filesystem::exists(folder.dir() / "absent"));
}

TEST(RemoteGatewayConfigFile, UnreadableFilesAreRefusedByEveryReadAndBySaves) {
    struct Case {
        std::string name;
        std::string content;  // empty: see `make`
        std::string_view error;
    };
    // In the "latin1" row the byte E9 would open a three-byte UTF-8 sequence, but a quote follows
    // it, so decoding fails before any parsing and gives a read error instead of the JSON5
    // sentence.
    const Case cases[] = {
        {"syntax", "{gateway: {mode: 'remote',}", kNotJson5},
        {"array", "[1, 2]", "Tarnwick configuration must contain a JSON object."},
        {"string", "'text'", "Tarnwick configuration must contain a JSON object."},
        {"latin1", "{a: '\xe9'}", "Could not read Tarnwick configuration: stream did not contain valid UTF-8"},
        {"empty", "", kNotJson5},
    };
    for (const auto& c : cases) {
        ConfigFolder folder;
        folder.write(c.content);
        EXPECT_EQ(error_of(read_config(folder.file())), c.error) << c.name;
        EXPECT_EQ(error_of(saved_settings()), c.error) << c.name;
        EXPECT_EQ(error_of(has_saved_config()), c.error) << c.name;
        EXPECT_EQ(error_of(has_configured_gateway()), c.error) << c.name;
        EXPECT_EQ(error_of(save_config_at(folder.file(), direct("wss://a.example"), "wss://a.example/", true)),
                  c.error)
            << c.name;
        // A refused save must leave the user's text exactly as it was, however broken, so that it
        // can still be repaired by hand.
        EXPECT_EQ(folder.text(), c.content) << c.name;
    }

    ConfigFolder linked;
    // The link's target is a valid remote configuration, so the refusals below can only come from
    // the link itself and not from the content behind it.
    write_file(linked.dir() / "real.json", "{gateway: {mode: 'remote', remote: {url: 'wss://x.example'}}}");
    std::filesystem::create_symlink(linked.dir() / "real.json", linked.file());
    EXPECT_EQ(error_of(read_config(linked.file())), kSymlinkSentence);
    EXPECT_EQ(error_of(saved_settings()), kSymlinkSentence);
    EXPECT_EQ(error_of(has_saved_config()), kSymlinkSentence);
    EXPECT_EQ(error_of(save_config_at(linked.file(), direct("wss://a.example"), "wss://a.example/", true)),
              kSymlinkSentence);
    // Replacing the file by renaming another over it would succeed and silently turn the link into
    // a regular file; this catches that.
    EXPECT_TRUE(std::filesystem::is_symlink(linked.file()));

    ConfigFolder folder_in_place;
    std::filesystem::create_directory(folder_in_place.file());
    EXPECT_EQ(error_of(read_config(folder_in_place.file())), kSymlinkSentence);
}

TEST(RemoteGatewayConfigFile, SaveFolderRulesComeFirst) {
    ConfigFolder folder;
    std::filesystem::create_directory(folder.dir() / "real");
    std::filesystem::create_directory_symlink(folder.dir() / "real", folder.dir() / "link");
    write_file(folder.dir() / "plain", "x");
    const auto request = direct("wss://a.example");
    // The link leads to a real, writable folder, so a save that followed it would succeed; the
    // last check before the bare-name case confirms that nothing arrived there.
    EXPECT_EQ(error_of(save_config_at(folder.dir() / "link" / "tarnwick.json", request, "wss://a.example/", true)),
              "Tarnwick configuration directory must not be a symlink.");
    // For "/" the standard parent_path gives "/" back, while for the bare name saved below it
    // gives an empty path. An empty parent therefore cannot be the sign of a path without a
    // folder.
    EXPECT_EQ(error_of(save_config_at("/", request, "wss://a.example/", true)),
              "Tarnwick configuration path has no parent directory.");
    // A regular file stands where a folder is needed, so creating "sub" must fail. Only the start
    // of the sentence is compared, leaving the reason after it open.
    EXPECT_TRUE(error_of(save_config_at(folder.dir() / "plain" / "sub" / "tarnwick.json", request, "u", true))
                    .starts_with("Could not create Tarnwick configuration directory: "));
    EXPECT_FALSE(std::filesystem::exists(folder.dir() / "real" / "tarnwick.json"));

    // A bare file name is saved in the working folder.
    test_support::ScopedCwd cwd(folder.dir());
    ASSERT_EQ(error_of(save_config_at("bare.json", request, "wss://a.example/", true)), "<ok>");
    EXPECT_EQ(test_support::file_mode(folder.dir() / "bare.json"), 0600u);
}

TEST(RemoteGatewayConfigFile, ASaveKeepsEveryOtherKeyAndWritesSortedPlainJson) {
    ConfigFolder folder;
    // The input mixes comments, unquoted keys, single quotes, trailing commas and hex numbers,
    // none of which plain JSON allows. 0xFFFFFFFFFFFFFFFF is the largest unsigned 64-bit value and
    // must survive exactly, where a double would round it.
    folder.write(R"(// written by the family's program
{
  agents: {list: [{id: 'main', weight: 0.5, big: 0xFFFFFFFFFFFFFFFF, neg: -0x10}], empty: {}, none: []},
  gateway: {
    port: 18789, /* kept */
    mode: 'local',
    auth: {token: "local-secret"},
  },
  "Zed": null, 'a b': true,
}
)");
    ASSERT_EQ(error_of(save_config_at(folder.file(), direct("https://gw.example.com/"), "wss://gw.example.com/", true)),
              "<ok>");
    // Keys are sorted by byte value at every level: "Zed" precedes the lower-case names, and "a b"
    // precedes "agents" because a space sorts before "g". Comments are lost, and inside "gateway"
    // only "mode" and "remote" change; the port and the local token stay.
    EXPECT_EQ(folder.text(), R"({
  "Zed": null,
  "a b": true,
  "agents": {
    "empty": {},
    "list": [
      {
        "big": 18446744073709551615,
        "id": "main",
        "neg": -16,
        "weight": 0.5
      }
    ],
    "none": []
  },
  "gateway": {
    "auth": {
      "token": "local-secret"
    },
    "mode": "remote",
    "port": 18789,
    "remote": {
      "transport": "direct",
      "url": "wss://gw.example.com/"
    }
  }
}
)");
}

TEST(RemoteGatewayConfigFile, ValuesJsonCannotHoldExactlyFailTheSaveAndKeepTheFile) {
    struct Case {
        std::string other;
        std::string_view error;
    };
    // The integers lie just outside what 64 bits hold: 18446744073709551616 is 2^64, one above the
    // unsigned maximum, 0x10000000000000000 is the same value in hex, and -9223372036854775809 is
    // one below the signed minimum. The message quotes the number as the file spells it. The last
    // row holds the first half of a surrogate pair without its second, which has no UTF-8 form.
    // Places are given as JSON pointers, so "/x/0" is the first element of x.
    const Case cases[] = {
        {"x: NaN", "NaN at /x has no JSON form"},
        {"x: {y: -Infinity}", "-Infinity at /x/y has no JSON form"},
        {"x: [18446744073709551616]", "the number 18446744073709551616 at /x/0 has no exact 64-bit form"},
        {"x: -9223372036854775809", "the number -9223372036854775809 at /x has no exact 64-bit form"},
        {"x: 0x10000000000000000", "the number 0x10000000000000000 at /x has no exact 64-bit form"},
        {"x: 'half \\uD83D'", "the string at /x is not valid Unicode text"},
    };
    for (const auto& c : cases) {
        ConfigFolder folder;
        // The gateway section is valid and the bad value sits outside it, which shows that a save
        // refuses the whole document over a key it would otherwise just carry along.
        const std::string original = "{" + c.other + ", gateway: {mode: 'local'}}";
        folder.write(original);
        EXPECT_EQ(error_of(save_config_at(folder.file(), direct("wss://a.example"), "wss://a.example/", true)),
                  "Could not serialize Tarnwick configuration: " + std::string(c.error));
        EXPECT_EQ(folder.text(), original);
        EXPECT_TRUE(test_support::names_starting_with(folder.dir(), ".tarnwick-config-").empty());
    }
}

TEST(RemoteGatewayConfigFile, GatewayThatIsNotAnObjectFailsTheSave) {
    // An explicit null is refused like any other non-object. Only a missing "gateway" key lets a
    // save create the section, as it does for the document "{}" elsewhere in these tests.
    for (const std::string gateway : {"null", "'local'", "[]", "3"}) {
        ConfigFolder folder;
        const std::string original = "{gateway: " + gateway + "}";
        folder.write(original);
        EXPECT_EQ(error_of(save_config_at(folder.file(), direct("wss://a.example"), "wss://a.example/", true)),
                  "Tarnwick Gateway configuration must contain a JSON object.")
            << gateway;
        EXPECT_EQ(folder.text(), original);
    }
}

TEST(RemoteGatewayConfigFile, TheRemoteSectionIsRebuiltForEachSave) {
    // A stored token can be an object that refers to a secret instead of the secret's text; the
    // save has to carry it over unchanged.
    const json ref = {{"source", "env"}, {"id", "GW_TOKEN"}};
    const json ssh_section = {{"url", "ws://127.0.0.1:40001/"},
                              {"transport", "ssh"},
                              {"sshTarget", "op@host"},
                              {"remotePort", 18789},
                              {"sshIdentity", "~/.ssh/id"},
                              {"sshHostKeyPolicy", "strict"},
                              {"token", ref},
                              {"tlsFingerprint", std::string(64, 'a')},
                              {"custom", 1}};
    // There is no "transport" key here, yet the section is treated as direct, and a save writes
    // the key out explicitly.
    const json direct_section = {{"url", "wss://gw.example.com/"}, {"password", "old-pw"}, {"custom", 2}};
    struct Case {
        std::string name;
        json existing;
        RemoteGatewayRequest request;
        std::string connection_url;
        json expected;
    };
    const std::string fp(64, 'B');
    // Two separate questions decide what survives. Token and password follow the endpoint, which
    // for ssh is target and gateway port: a new local port, 40001 to 40002, keeps the token, while
    // gateway port 19000 in place of 18789 drops it. The identity, host key policy, fingerprint
    // and unknown keys follow the connection address instead: they go in the first of those cases
    // and stay in the second. A submitted token or password displaces the other kind, so the two
    // are never expected side by side.
    const Case cases[] = {
        {"ssh again on the same address and target keeps the section",
         ssh_section, ssh("op@host"), "ws://127.0.0.1:40001/", ssh_section},
        {"ssh on another local port keeps only what belongs to the endpoint",
         ssh_section, ssh("op@host", 18789), "ws://127.0.0.1:40002/",
         {{"url", "ws://127.0.0.1:40002/"}, {"transport", "ssh"}, {"sshTarget", "op@host"}, {"remotePort", 18789},
          {"token", ref}}},
        {"ssh to another gateway port drops the credentials",
         ssh_section, ssh("op@host", 19000), "ws://127.0.0.1:40001/",
         {{"url", "ws://127.0.0.1:40001/"}, {"transport", "ssh"}, {"sshTarget", "op@host"}, {"remotePort", 19000},
          {"sshIdentity", "~/.ssh/id"}, {"sshHostKeyPolicy", "strict"}, {"tlsFingerprint", std::string(64, 'a')},
          {"custom", 1}}},
        {"direct after ssh removes the ssh keys",
         ssh_section, direct("wss://gw.example.com"), "wss://gw.example.com/",
         {{"url", "wss://gw.example.com/"}, {"transport", "direct"}}},
        {"direct at an address written differently keeps the credentials",
         direct_section, direct("https://GW.example.com:443"), "wss://gw.example.com/",
         {{"url", "wss://gw.example.com/"}, {"transport", "direct"}, {"password", "old-pw"}, {"custom", 2}}},
        {"a submitted token replaces the password, trimmed",
         direct_section, {.transport = "direct", .url = "wss://gw.example.com", .token = "  new-token \n"},
         "wss://gw.example.com/",
         {{"url", "wss://gw.example.com/"}, {"transport", "direct"}, {"token", "new-token"}, {"custom", 2}}},
        {"a submitted password replaces a token, blank token ignored",
         ssh_section, {.transport = "ssh", .ssh_target = "op@host", .token = " ", .password = "pw"},
         "ws://127.0.0.1:40001/",
         [&] {
             // Derived from the starting section, so the row states that the credential is the
             // only thing that differs.
             json j = ssh_section;
             j.erase("token");
             j["password"] = "pw";
             return j;
         }()},
        {"a fingerprint is set; ssh without target writes null",
         json::object(), {.transport = "ssh", .tls_fingerprint = fp}, "ws://127.0.0.1:4/",
         {{"url", "ws://127.0.0.1:4/"}, {"transport", "ssh"}, {"sshTarget", nullptr}, {"remotePort", 18789},
          {"tlsFingerprint", fp}}},
        {"a section that is not an object is replaced",
         "text", direct("wss://gw.example.com"), "wss://gw.example.com/",
         {{"url", "wss://gw.example.com/"}, {"transport", "direct"}}},
    };
    for (const auto& c : cases) {
        ConfigFolder folder;
        // The compact JSON written here is also valid JSON5, and the mode starts as "local" so
        // that the change to "remote" is visible in every case.
        folder.write(json{{"gateway", {{"mode", "local"}, {"remote", c.existing}}}}.dump());
        ASSERT_EQ(error_of(save_config_at(folder.file(), c.request, c.connection_url, true)), "<ok>") << c.name;
        const json saved = folder.document();
        EXPECT_EQ(saved["gateway"]["mode"], "remote") << c.name;
        EXPECT_EQ(saved["gateway"]["remote"], c.expected) << c.name << "\n" << saved.dump();
    }
}

TEST(RemoteGatewayConfigFile, AWriteByAnotherProgramBetweenReadAndReplaceIsKept) {
    ConfigFolder folder;
    folder.write("{gateway: {mode: 'local'}}");
    int calls = 0;
    // Runs inside the save, after it has read the file and before it replaces it. Only the first
    // call writes, so the save finds the file changed, starts again from the new content and meets
    // a quiet file the second time.
    const auto other_writer = [&] {
        if (++calls == 1) folder.write("{gateway: {mode: 'local', port: 19001}, agents: {added: true}}");
    };
    ASSERT_EQ(error_of(detail::save_config_between(folder.file(), direct("wss://a.example"), "wss://a.example/",
                                                   other_writer)),
              "<ok>");
    // One call for the abandoned attempt and one for the attempt that was written.
    EXPECT_EQ(calls, 2);
    const json saved = folder.document();
    EXPECT_EQ(saved["agents"]["added"], true);
    EXPECT_EQ(saved["gateway"]["port"], 19001);
    EXPECT_EQ(saved["gateway"]["remote"]["url"], "wss://a.example/");
    EXPECT_TRUE(test_support::names_starting_with(folder.dir(), ".tarnwick-config-").empty());

    // A writer that keeps changing the file is followed only once: without a lock, the second attempt is written
    // over whatever came after it.
    ConfigFolder busy;
    busy.write("{}");
    int writes = 0;
    // Each call leaves a different number, 1000 and then 2000, so the final file tells which
    // content the save was built on.
    const auto restless = [&] { busy.write("{n: " + std::to_string(++writes * 1000) + "}"); };
    ASSERT_EQ(error_of(detail::save_config_between(busy.file(), direct("wss://a.example"), "wss://a.example/",
                                                   restless)),
              "<ok>");
    EXPECT_EQ(writes, 2);
    // The second attempt read 1000; the 2000 written during it is overwritten. A result of 2000
    // would mean a third read had taken place.
    EXPECT_EQ(busy.document()["n"], 1000);
    EXPECT_EQ(busy.document()["gateway"]["mode"], "remote");
}

TEST(RemoteGatewayConfigFile, SavedSettingsShowTheSectionWithoutSecrets) {
    struct Case {
        std::string name;
        std::string document;
        std::optional<std::string> settings;  // the JSON of RemoteSettings, none for no settings
    };
    // No settings is a successful answer, given unless the mode is exactly "remote". Once it is,
    // unusable fields become null instead of errors: 70000 does not fit 16 bits, and -1, 1.5 and
    // quoted digits are no port numbers. Port 0 and the spaces around the target are passed on as
    // stored. The hex row gives 0x4965 = 18789. In the address, the host is put in lower case, the
    // default port 443 goes, and https stays https.
    const Case cases[] = {
        {"not remote", "{gateway: {mode: 'local', remote: {url: 'wss://a.example'}}}", std::nullopt},
        {"mode in other case", "{gateway: {mode: 'Remote', remote: {url: 'wss://a.example'}}}", std::nullopt},
        {"no gateway", "{}", std::nullopt},
        {"remote without section", "{gateway: {mode: 'remote'}}",
         R"({"transport":"direct","url":null,"sshTarget":null,"remotePort":null})"},
        {"full ssh", "{gateway: {mode: 'remote', remote: {transport: 'ssh', url: 'ws://127.0.0.1:4000', "
                     "sshTarget: ' op@host ', remotePort: 0, token: 'secret', tlsFingerprint: 'x'}}}",
         R"({"transport":"ssh","url":"ws://127.0.0.1:4000/","sshTarget":" op@host ","remotePort":0})"},
        {"credentials, query and fragment dropped",
         "{gateway: {mode: 'remote', remote: {url: 'HTTPS://user:pw@GW.example.com:443/p/?q=1#f'}}}",
         R"({"transport":"direct","url":"https://gw.example.com/p/","sshTarget":null,"remotePort":null})"},
        {"unparsable url and odd kinds",
         "{gateway: {mode: 'remote', remote: {url: 'not a url', transport: 5, sshTarget: 1, remotePort: 70000}}}",
         R"({"transport":"direct","url":null,"sshTarget":null,"remotePort":null})"},
        {"negative port", "{gateway: {mode: 'remote', remote: {remotePort: -1}}}",
         R"({"transport":"direct","url":null,"sshTarget":null,"remotePort":null})"},
        {"fractional port", "{gateway: {mode: 'remote', remote: {remotePort: 1.5}}}",
         R"({"transport":"direct","url":null,"sshTarget":null,"remotePort":null})"},
        {"text port", "{gateway: {mode: 'remote', remote: {remotePort: '18789'}}}",
         R"({"transport":"direct","url":null,"sshTarget":null,"remotePort":null})"},
        {"hex port", "{gateway: {mode: 'remote', remote: {remotePort: 0x4965}}}",
         R"({"transport":"direct","url":null,"sshTarget":null,"remotePort":18789})"},
    };
    for (const auto& c : cases) {
        ConfigFolder folder;
        folder.write(c.document);
        auto settings = saved_settings();
        ASSERT_TRUE(settings) << c.name << ": " << settings.error();
        // The settings are compared as text, so the order of the keys and the explicit nulls are
        // part of what is checked.
        EXPECT_EQ(*settings ? std::optional((*settings)->to_json().dump()) : std::nullopt, c.settings) << c.name;
        // The form that takes a path must agree with the one that finds the file through the
        // environment.
        auto at = saved_settings_at(folder.file());
        ASSERT_TRUE(at);
        EXPECT_EQ(*at, *settings);
    }
}

TEST(RemoteGatewayConfigFile, PresenceTests) {
    struct Case {
        std::string document;
        bool configured;
    };
    // A gateway counts as configured when it is an object with at least one key, whatever the
    // value: "{x: null}" is enough. Null or an array here means not configured and is no error,
    // unlike in a save. An existing file counts as saved even when it holds only "{}".
    const Case cases[] = {
        {"{}", false},
        {"{gateway: {}}", false},
        {"{gateway: null}", false},
        {"{gateway: [1]}", false},
        {"{gateway: {x: null}}", true},
        {"{gateway: {mode: 'local'}}", true},
    };
    for (const auto& c : cases) {
        ConfigFolder folder;
        folder.write(c.document);
        EXPECT_EQ(has_saved_config(), true) << c.document;
        EXPECT_EQ(has_configured_gateway(), c.configured) << c.document;
    }
}

TEST(RemoteGatewayConfigFile, EndpointMatchesCompareNormalisedEndpoints) {
    struct Case {
        // Any JSON value may stand here, not only an object; one row passes bare text and expects
        // a plain no.
        json section;
        RemoteGatewayRequest request;
        bool matches;
    };
    // Direct addresses match after normalising: https becomes wss, the host lower case, port 443
    // is dropped, but the path counts. A missing or null transport means direct; a number does
    // not. Equal ftp addresses still fail. Ssh targets are trimmed and then compared as text, so
    // "op@host" and "op@host:22" differ. An absent or null port stands for 18789, whereas the text
    // "18789" and 0 match nothing. Two missing targets do not match each other, nor do equal
    // targets starting with a dash, which ssh would read as an option.
    const Case cases[] = {
        {{{"url", "wss://gw.example.com/"}}, direct("https://GW.example.com:443"), true},
        {{{"url", "wss://gw.example.com/"}, {"transport", nullptr}}, direct("wss://gw.example.com"), true},
        {{{"url", "wss://gw.example.com/"}, {"transport", "direct"}}, direct("wss://gw.example.com/x"), false},
        {{{"url", "wss://gw.example.com/"}, {"transport", 1}}, direct("wss://gw.example.com"), false},
        {{{"url", "wss://gw.example.com/"}}, ssh("op@gw.example.com"), false},
        {{{"url", "ftp://gw.example.com/"}}, direct("ftp://gw.example.com/"), false},
        {{{"url", "wss://gw.example.com/"}}, {.transport = "direct"}, false},
        {json::object(), direct("wss://gw.example.com"), false},
        {"wss://gw.example.com/", direct("wss://gw.example.com"), false},
        {{{"transport", "ssh"}, {"sshTarget", "op@host"}}, ssh(" op@host:22 "), false},
        {{{"transport", "ssh"}, {"sshTarget", "op@host:22"}}, ssh(" op@host:22 "), true},
        {{{"transport", "ssh"}, {"sshTarget", "op@host"}}, ssh("op@host", 18789), true},
        {{{"transport", "ssh"}, {"sshTarget", "op@host"}, {"remotePort", nullptr}}, ssh("op@host"), true},
        {{{"transport", "ssh"}, {"sshTarget", "op@host"}, {"remotePort", 19000}}, ssh("op@host", 19000), true},
        {{{"transport", "ssh"}, {"sshTarget", "op@host"}, {"remotePort", 19000}}, ssh("op@host"), false},
        {{{"transport", "ssh"}, {"sshTarget", "op@host"}, {"remotePort", "18789"}}, ssh("op@host"), false},
        {{{"transport", "ssh"}, {"sshTarget", "op@host"}, {"remotePort", 0}}, ssh("op@host"), false},
        {{{"transport", "ssh"}, {"sshTarget", "op@host"}}, ssh("other@host"), false},
        {{{"transport", "ssh"}, {"sshTarget", "-oProxy=x"}}, ssh("-oProxy=x"), false},
        {{{"transport", "ssh"}}, {.transport = "ssh"}, false},
        {{{"transport", "SSH"}, {"sshTarget", "op@host"}}, ssh("op@host"), false},
    };
    // The section is handed over directly, so these cases need neither a file nor the environment.
    for (const auto& c : cases)
        EXPECT_EQ(credential_endpoint_matches(c.section, c.request), c.matches)
            << c.section.dump() << " " << c.request.to_json().dump();
}

}  // namespace
}  // namespace remote_gateway

/*
 * Checks how credentials and fingerprints saved in the configuration file reach a connection
 * request. A configured value is a literal, an environment reference or a file reference, and
 * resolves to a string, to nothing or to an error sentence. The later tests put such values into a
 * saved section and either load it as a request or lend its secrets to a submitted request for the
 * same endpoint. Each test with a Fixture works in its own temporary folder, with the environment
 * pointing there, and table loops rewrite one configuration file before each call.
 */
#include "remote/saved_credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "remote/config_file.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"

// Case tables name only the fields of a request that the case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace remote_gateway {
namespace {

using nlohmann::json;

// One sentence stands for many causes, such as an unset variable, a refused name or an unreadable
// file. The name of the row is what tells which cause is being tested.
const std::string kUnresolvedToken =
    "Gateway token secret reference could not be resolved. Check its provider, permissions, and configured value.";
const std::string kUnresolvedPassword =
    "Gateway password secret reference could not be resolved. Check its provider, permissions, and configured "
    "value.";

// Expected for the exec and store sources, which are recognised but not resolved here.
std::string runtime_sentence(std::string_view credential, std::string_view source) {
    return "Gateway " + std::string(credential) + " uses a " + std::string(source) +
           " secret provider that requires the Gateway secrets runtime. Configure an environment-backed or private "
           "file-backed secret for this desktop.";
}

// The credential, "<none>", or the error sentence.
std::string outcome(const std::expected<std::optional<std::string>, std::string>& result) {
    // Without the prefix, a row that expects an error would also pass if the same sentence came
    // back as a credential.
    if (!result) return "error: " + result.error();
    return *result ? **result : "<none>";
}

// A private folder that is the configuration folder while it lives, for file secrets and saved sections.
class Fixture {
 public:
    // load_saved_remote() takes no path and finds its file through the environment.
    // TARNWICK_CONFIG_PATH is cleared so that a value set outside the test cannot take part in
    // that choice.
    Fixture() {
        env.unset("TARNWICK_CONFIG_PATH");
        env.set("TARNWICK_STATE_DIR", dir.path().string());
    }
    // The name that load_saved_remote() has to find by itself in the state folder.
    std::filesystem::path config() const { return dir.path() / "tarnwick.json"; }
    // Writes strict JSON, which is also valid JSON5. Cases that need broken text or JSON5 syntax
    // write the file directly.
    void write_config(const json& document) const { test_support::write_file(config(), document.dump()); }
    // The mode is set by chmod after writing, so the umask of the test run does not decide the
    // result. The default 0600 meets the private-file rule, and a test passes a wider mode to be
    // refused.
    std::filesystem::path secret_file(const std::string& name, const std::string& text, mode_t mode = 0600) const {
        const auto path = dir.path() / name;
        test_support::write_file(path, text);
        ::chmod(path.c_str(), mode);
        return path;
    }

    // Declared before env because members are destroyed in reverse order: env goes first, and the
    // folder that TARNWICK_STATE_DIR names still exists at that moment.
    test_support::TempDir dir{"remote-secrets"};
    test_support::ScopedEnv env;
};

// The cases mark the edges of the rule: 1 to 128 characters, the first an upper-case letter, the
// rest upper-case letters, digits or underscores.
TEST(RemoteGatewaySecrets, SecretNamesFollowTheNameRule) {
    EXPECT_TRUE(valid_secret_name("A"));
    EXPECT_TRUE(valid_secret_name("GW_TOKEN_2"));
    EXPECT_TRUE(valid_secret_name(std::string(128, 'X')));
    EXPECT_FALSE(valid_secret_name(std::string(129, 'X')));
    EXPECT_FALSE(valid_secret_name(""));
    EXPECT_FALSE(valid_secret_name("_A"));
    EXPECT_FALSE(valid_secret_name("1A"));
    EXPECT_FALSE(valid_secret_name("gw_token"));
    EXPECT_FALSE(valid_secret_name("GW-TOKEN"));
}

TEST(RemoteGatewaySecrets, ConfiguredValuesResolveOrNameTheCredential) {
    Fixture f;
    // Four states of a variable: plain, padded with spaces, set but empty, and not set. The last
    // two must fail alike.
    f.env.set("ORMEL_T_SET", "from-env");
    f.env.set("ORMEL_T_SPACED", "  spaced  ");
    f.env.set("ORMEL_T_EMPTY", "");
    f.env.unset("ORMEL_T_MISSING");
    const json no_secrets = json::object();
    // The default env provider is renamed to vault, so "$ORMEL_T_SET" is checked against vault's
    // allowlist and passes, while "$ORMEL_T_SPACED" is refused. The 5 in that list shows that an
    // entry of another kind does not spoil the rest. An empty list admits nothing, a list of the
    // wrong kind admits nothing, and no list admits every valid name. In these braces, a list of
    // pairs that start with a string becomes an object, and other lists become arrays.
    const json secrets = {{"secrets",
                           {{"defaults", {{"env", "vault"}, {"file", "files"}}},
                            {"providers",
                             {{"vault", {{"source", "env"}, {"allowlist", {"ORMEL_T_SET", 5}}}},
                              {"closed", {{"source", "env"}, {"allowlist", json::array()}}},
                              {"broken", {{"source", "env"}, {"allowlist", "ORMEL_T_SET"}}},
                              {"open", {{"source", "env"}}},
                              {"files", {{"source", "file"}, {"path", "/nonexistent/secret.json"}}},
                              {"fileish", {{"source", "file"}}}}}}}};
    struct Case {
        std::string name;
        json value;
        // Rows refer to one of the two documents above without copying it, so both must stay alive
        // and unchanged while the table is in use.
        const json& document;
        std::string expected;
    };
    // A dollar form counts as a reference only if the name in it passes the name rule.
    // "$ormel_t_set" and "${ORMEL_T_SET" therefore stay literal credentials, but
    // "$ORMEL_T_MISSING" is a reference that fails and never falls back to its own text. Literals
    // are trimmed and blank ones mean no credential, while the value of a variable keeps its
    // spaces. Without a secrets section, the provider named "default" works unconfigured for env,
    // and another name does not.
    const Case cases[] = {
        {"missing", nullptr, no_secrets, "<none>"},
        {"literal trimmed", "  plain token \n", no_secrets, "plain token"},
        {"blank", "   ", no_secrets, "<none>"},
        {"dollar name", "$ORMEL_T_SET", no_secrets, "from-env"},
        {"braced name", " ${ORMEL_T_SET} ", no_secrets, "from-env"},
        {"spaces kept in the variable", "$ORMEL_T_SPACED", no_secrets, "  spaced  "},
        {"lower-case name is literal", "$ormel_t_set", no_secrets, "$ormel_t_set"},
        {"empty braces are literal", "${}", no_secrets, "${}"},
        {"bare dollar is literal", "$", no_secrets, "$"},
        {"unclosed brace is literal", "${ORMEL_T_SET", no_secrets, "${ORMEL_T_SET"},
        {"empty variable", "$ORMEL_T_EMPTY", no_secrets, "error: " + kUnresolvedToken},
        {"unset variable", "$ORMEL_T_MISSING", no_secrets, "error: " + kUnresolvedToken},
        {"number", 5, no_secrets, "error: " + kUnresolvedToken},
        {"array", json::array({"x"}), no_secrets, "error: " + kUnresolvedToken},
        {"object without provider uses default", {{"source", "env"}, {"id", "ORMEL_T_SET"}}, no_secrets, "from-env"},
        {"source not a string", {{"source", 1}, {"id", "ORMEL_T_SET"}}, no_secrets, "error: " + kUnresolvedToken},
        {"id missing", {{"source", "env"}}, no_secrets, "error: " + kUnresolvedToken},
        {"bad provider name", {{"source", "env"}, {"provider", "Vault"}, {"id", "ORMEL_T_SET"}}, no_secrets,
         "error: " + kUnresolvedToken},
        {"id not a name", {{"source", "env"}, {"id", "lower"}}, no_secrets, "error: " + kUnresolvedToken},
        {"unconfigured provider other than default",
         {{"source", "env"}, {"provider", "other"}, {"id", "ORMEL_T_SET"}}, no_secrets, "error: " + kUnresolvedToken},
        {"default env provider renamed: dollar form allowed", "$ORMEL_T_SET", secrets, "from-env"},
        {"allowlist refuses", "$ORMEL_T_SPACED", secrets, "error: " + kUnresolvedToken},
        {"empty allowlist", {{"source", "env"}, {"provider", "closed"}, {"id", "ORMEL_T_SET"}}, secrets,
         "error: " + kUnresolvedToken},
        {"allowlist not an array", {{"source", "env"}, {"provider", "broken"}, {"id", "ORMEL_T_SET"}}, secrets,
         "error: " + kUnresolvedToken},
        {"no allowlist admits all", {{"source", "env"}, {"provider", "open"}, {"id", "ORMEL_T_SPACED"}}, secrets,
         "  spaced  "},
        {"a file configuration does not apply to env",
         {{"source", "env"}, {"provider", "files"}, {"id", "ORMEL_T_SET"}}, secrets, "error: " + kUnresolvedToken},
        {"env with the renamed default unconfigured", {{"source", "env"}, {"provider", "default"}, {"id", "ORMEL_T_SET"}},
         secrets, "error: " + kUnresolvedToken},
        {"file without a configuration", {{"source", "file"}, {"provider", "nothing"}, {"id", "/a"}}, secrets,
         "error: " + kUnresolvedToken},
        {"file defaults provider from secrets", {{"source", "file"}, {"id", "/a"}}, secrets,
         "error: " + kUnresolvedToken},
        {"exec", {{"source", "exec"}, {"id", "x"}}, no_secrets, "error: " + runtime_sentence("token", "exec")},
        {"store", {{"source", "store"}, {"provider", "keys"}, {"id", "x"}}, no_secrets,
         "error: " + runtime_sentence("token", "store")},
        {"exec after the provider check", {{"source", "exec"}, {"provider", "-bad"}, {"id", "x"}}, no_secrets,
         "error: " + kUnresolvedToken},
        {"exec after the id check", {{"source", "exec"}}, no_secrets, "error: " + kUnresolvedToken},
        {"unknown source", {{"source", "vault"}, {"id", "x"}}, no_secrets, "error: " + kUnresolvedToken},
    };
    // The last rows depend on the order of the checks. An exec reference with the provider "-bad",
    // or without an id, gives the unresolved sentence, so both are checked before the runtime
    // sentence is chosen. The store row names a provider that is not configured and still gets the
    // runtime sentence.
    for (const auto& c : cases) EXPECT_EQ(outcome(configured_secret(c.value, "token", c.document)), c.expected) << c.name;
    // The same failures under the other name show that the argument selects the credential in the
    // sentence.
    EXPECT_EQ(outcome(configured_secret(5, "password", no_secrets)), "error: " + kUnresolvedPassword);
    EXPECT_EQ(outcome(configured_secret({{"source", "exec"}, {"id", "x"}}, "password", no_secrets)),
              "error: " + runtime_sentence("password", "exec"));
}

TEST(RemoteGatewaySecrets, FileSecretsComeOnlyFromPrivateRegularFiles) {
    Fixture f;
    // The text starts with a UTF-8 byte order mark, which must not stop it from being parsed. The
    // keys "a/b" and "t~" can be reached only with the JSON pointer escapes ~1 and ~0.
    const auto json_file = f.secret_file("secrets.json", "\xEF\xBB\xBF{\"gw\": {\"token\": \"tok\", \"a/b\": \"slash\", "
                                                         "\"t~\": \"tilde\", \"list\": [\"zero\", \"one\"]}, \"n\": 5}");
    // Two line ends, of which one must remain: the result is "line" with a single newline.
    const auto single = f.secret_file("single.txt", "line\n\n");
    const auto crlf = f.secret_file("crlf.txt", "value\r\n");
    // Readable by the group, which is enough for a refusal.
    const auto shared = f.secret_file("shared.txt", "value", 0640);
    // Ten bytes, so that the limits 10 and 9 fall on either side of the edge.
    const auto exact = f.secret_file("exact.txt", std::string(10, 'x'));
    // The link leads to a file that passes by itself, so a refusal can come only from the link.
    std::filesystem::create_symlink(single, f.dir.path() / "link.txt");
    const auto link = f.dir.path() / "link.txt";
    // Needed by the row whose path starts with "~/".
    f.env.set("HOME", f.dir.path().string());

    // Members of extra are added to the source and path, so that a row states just the mode or the
    // limit it is about.
    const auto provider = [](const std::filesystem::path& path, json extra = json::object()) {
        json p = {{"source", "file"}, {"path", path.string()}};
        p.update(extra);
        return p;
    };
    // Names no provider, because file_secret is handed the provider's configuration directly.
    // Choosing a provider by name belongs to configured_secret.
    const auto ref = [](std::string id) { return json{{"source", "file"}, {"id", std::move(id)}}; };
    struct Case {
        std::string name;
        json reference;
        json provider;
        std::optional<std::string> expected;
    };
    const json single_value = {{"mode", "singleValue"}};
    // The mode is json when it is absent or not a string, as the row with 7 shows, but an unknown
    // string such as "lines" is refused. In json mode the id is a pointer: "/gw/a~1b" leads to the
    // member "a/b" of gw. In singleValue mode the id must be the word value. The limit is
    // inclusive, so 10 admits the ten-byte file. A limit of 0, one above 20971520 or one given as
    // text fails the lookup and does not fall back to a default.
    const Case cases[] = {
        {"json pointer", ref("/gw/token"), provider(json_file), "tok"},
        {"escaped slash", ref("/gw/a~1b"), provider(json_file, {{"mode", "json"}}), "slash"},
        {"escaped tilde", ref("/gw/t~0"), provider(json_file, {{"mode", 7}}), "tilde"},
        {"array element", ref("/gw/list/1"), provider(json_file), "one"},
        {"array index with leading zero", ref("/gw/list/01"), provider(json_file), std::nullopt},
        {"not a string", ref("/n"), provider(json_file), std::nullopt},
        {"missing member", ref("/gw/none"), provider(json_file), std::nullopt},
        {"bad tilde escape", ref("/gw/t~2"), provider(json_file), std::nullopt},
        {"value in json mode", ref("value"), provider(json_file), std::nullopt},
        {"home relative path", ref("/gw/token"), provider("~/secrets.json"), "tok"},
        {"relative path", ref("/gw/token"), provider("secrets.json"), std::nullopt},
        {"path not a string", ref("/gw/token"), {{"source", "file"}, {"path", 1}}, std::nullopt},
        {"single value drops one newline", ref("value"), provider(single, single_value), "line\n"},
        {"single value drops one crlf", ref("value"), provider(crlf, single_value), "value"},
        {"single value needs the id value", ref("/x"), provider(single, single_value), std::nullopt},
        {"other mode", ref("value"), provider(single, {{"mode", "lines"}}), std::nullopt},
        {"group-readable file", ref("value"), provider(shared, single_value), std::nullopt},
        {"symbolic link", ref("value"), provider(link, single_value), std::nullopt},
        {"missing file", ref("value"), provider(f.dir.path() / "absent", single_value), std::nullopt},
        {"a folder", ref("value"), provider(f.dir.path(), single_value), std::nullopt},
        {"exactly the limit", ref("value"), provider(exact, {{"mode", "singleValue"}, {"maxBytes", 10}}),
         std::string(10, 'x')},
        {"one byte over the limit", ref("value"), provider(exact, {{"mode", "singleValue"}, {"maxBytes", 9}}),
         std::nullopt},
        {"limit zero", ref("value"), provider(exact, {{"mode", "singleValue"}, {"maxBytes", 0}}), std::nullopt},
        {"limit above 20 MiB", ref("value"), provider(exact, {{"mode", "singleValue"}, {"maxBytes", 20971521}}),
         std::nullopt},
        {"limit as text", ref("value"), provider(exact, {{"mode", "singleValue"}, {"maxBytes", "10"}}), std::nullopt},
        {"id not a string", json{{"source", "file"}, {"id", 1}}, provider(single, single_value), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(file_secret(c.reference, c.provider), c.expected) << c.name;

    // Must come after the loop, which still needs HOME. The file is still there, so the failure
    // comes from the "~" that can no longer be expanded.
    f.env.unset("HOME");
    EXPECT_EQ(file_secret(ref("/gw/token"), provider("~/secrets.json")), std::nullopt);

    // Through a configured value: the file's blank content is not a credential.
    const auto blank = f.secret_file("blank.txt", " \n");
    const json document = {{"secrets",
                            {{"providers",
                              {{"disk", provider(blank, single_value)}, {"keys", provider(json_file)}}}}}};
    // A blank literal in the configuration means no credential, but a reference that leads to
    // blank text is an error.
    EXPECT_EQ(outcome(configured_secret({{"source", "file"}, {"provider", "disk"}, {"id", "value"}}, "password",
                                        document)),
              "error: " + kUnresolvedPassword);
    // The counterpart: the same document resolves a good file, so the error above is not caused by
    // how the providers are written.
    EXPECT_EQ(outcome(configured_secret({{"source", "file"}, {"provider", "keys"}, {"id", "/gw/token"}}, "token",
                                        document)),
              "tok");
}

TEST(RemoteGatewaySecrets, TheSavedConnectionLoadsAsARequest) {
    Fixture f;
    f.env.set("ORMEL_T_SET", "from-env");
    const std::string fp(64, 'c');
    struct Case {
        std::string name;
        json document;
        std::string expected;  // the request's JSON, "<none>" or the error
    };
    // Sets the mode to remote, which load_saved_remote() requires. The two rows about the mode or
    // a missing section spell out their own document.
    const auto remote = [](json section) { return json{{"gateway", {{"mode", "remote"}, {"remote", section}}}}; };
    // The address is handed over as written, spaces included, so normalising it is left to the
    // caller. A transport of the wrong kind falls back to direct, and a port that is text or
    // negative is dropped. Port 0 is loaded as it stands, but 65536 is an error. The fingerprint
    // is trimmed and checked at once, and one of the wrong kind is an error, not an absent value.
    // The token is resolved before the password, so its sentence wins when both are bad.
    const Case cases[] = {
        {"not remote", {{"gateway", {{"mode", "local"}, {"remote", {{"url", "x"}}}}}}, "<none>"},
        {"no section", {{"gateway", {{"mode", "remote"}}}},
         "Remote Gateway configuration is missing its connection settings."},
        {"no url", remote({{"transport", "ssh"}}), "Remote Gateway configuration is missing its URL."},
        {"url not a string", remote({{"url", 5}}), "Remote Gateway configuration is missing its URL."},
        {"minimal", remote({{"url", " wss://as written "}}),
         R"({"transport":"direct","url":" wss://as written ","sshTarget":null,"token":null,"password":null,"remotePort":null,"tlsFingerprint":null})"},
        {"full ssh",
         remote({{"url", "ws://127.0.0.1:4000/"}, {"transport", "ssh"}, {"sshTarget", "op@host"},
                 {"remotePort", 0}, {"token", "$ORMEL_T_SET"}, {"tlsFingerprint", " " + fp + " "}}),
         R"({"transport":"ssh","url":"ws://127.0.0.1:4000/","sshTarget":"op@host","token":"from-env","password":null,"remotePort":0,"tlsFingerprint":")" +
             fp + R"("})"},
        {"port as text is ignored", remote({{"url", "u"}, {"remotePort", "18789"}, {"transport", 3}, {"sshTarget", 1}}),
         R"({"transport":"direct","url":"u","sshTarget":null,"token":null,"password":null,"remotePort":null,"tlsFingerprint":null})"},
        {"negative port is ignored", remote({{"url", "u"}, {"remotePort", -5}}),
         R"({"transport":"direct","url":"u","sshTarget":null,"token":null,"password":null,"remotePort":null,"tlsFingerprint":null})"},
        {"port too large", remote({{"url", "u"}, {"remotePort", 65536}}), "Remote Gateway port is invalid."},
        {"token error first", remote({{"url", "u"}, {"token", 1}, {"password", 2}}), kUnresolvedToken},
        {"password error", remote({{"url", "u"}, {"password", {{"source", "exec"}, {"id", "x"}}}}),
         runtime_sentence("password", "exec")},
        {"fingerprint of another kind", remote({{"url", "u"}, {"tlsFingerprint", 5}}),
         "Gateway TLS fingerprint must be 64 hexadecimal characters."},
        {"fingerprint too short", remote({{"url", "u"}, {"tlsFingerprint", "abc"}}),
         "Gateway TLS fingerprint must be 64 hexadecimal characters."},
    };
    for (const auto& c : cases) {
        // Overwrites the file of the previous row. The call below must therefore read it anew, and
        // a cached document would fail the table.
        f.write_config(c.document);
        auto loaded = load_saved_remote();
        // Three outcomes: an error, success without a saved connection, and success with a
        // request.
        const std::string got = !loaded ? loaded.error() : *loaded ? (*loaded)->to_json().dump() : "<none>";
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // A port beyond 64 bits is as invalid as any other port above 65535.
    test_support::write_file(f.config(), "{gateway: {mode: 'remote', remote: {url: 'u', remotePort: 99999999999999999999}}}");
    // The document is written as text because the integers of json have 64 bits and cannot hold
    // this number. The bare keys and single quotes also show that JSON5 is accepted.
    EXPECT_EQ(load_saved_remote_at(f.config()).error(), "Remote Gateway port is invalid.");
    std::filesystem::remove(f.config());
    // A missing file is not an error: it means that no connection was saved.
    EXPECT_EQ(load_saved_remote(), std::nullopt);
}

TEST(RemoteGatewaySecrets, TheSavedFingerprintAppliesOnlyToTheSavedConnection) {
    Fixture f;
    const std::string saved(64, 'a');
    // Differs from saved in every character and mixes both cases, so the result shows which of the
    // two was used and that its case was kept.
    const std::string given = std::string(32, 'B') + std::string(32, 'c');
    const json ssh_section = {{"url", "ws://127.0.0.1:4000/"}, {"transport", "ssh"}, {"sshTarget", "op@host"},
                              {"tlsFingerprint", saved}};
    const json direct_section = {{"url", "https://gw.example.com"}, {"tlsFingerprint", saved}};
    struct Case {
        std::string name;
        json section;
        RemoteGatewayRequest request;
        std::string connection_url;
        std::string expected;  // the fingerprint after the call, "<none>", or the error
    };
    // A given fingerprint is checked first and settles the call, whatever is saved. Otherwise the
    // saved one is taken if the transport, the address and, for ssh, the target all match. The
    // target " op@host" differs from "op@host" by one space and gets nothing, while two absent
    // targets count as equal. A mismatch is a success that leaves the fingerprint unset.
    const Case cases[] = {
        {"given fingerprint is normalised", direct_section,
         {.transport = "direct", .tls_fingerprint = "  " + given + "\n"}, "wss://other.example/", given},
        {"given fingerprint that is not one", direct_section, {.transport = "direct", .tls_fingerprint = "zz"},
         "wss://gw.example.com/", "Gateway TLS fingerprint must be 64 hexadecimal characters."},
        {"saved address normalised equals the connection", direct_section, {.transport = "direct"},
         "wss://gw.example.com/", saved},
        {"another address", direct_section, {.transport = "direct"}, "wss://other.example/", "<none>"},
        {"another transport", direct_section, {.transport = "ssh"}, "wss://gw.example.com/", "<none>"},
        {"ssh with the same target", ssh_section, {.transport = "ssh", .ssh_target = "op@host"},
         "ws://127.0.0.1:4000/", saved},
        {"ssh target compared byte for byte", ssh_section, {.transport = "ssh", .ssh_target = " op@host"},
         "ws://127.0.0.1:4000/", "<none>"},
        {"ssh without target on either side", {{"url", "ws://127.0.0.1:4000/"}, {"transport", "ssh"},
                                              {"tlsFingerprint", saved}},
         {.transport = "ssh"}, "ws://127.0.0.1:4000/", saved},
        {"saved fingerprint of another kind",
         {{"url", "wss://gw.example.com/"}, {"tlsFingerprint", 1}}, {.transport = "direct"}, "wss://gw.example.com/",
         "Gateway TLS fingerprint must be 64 hexadecimal characters."},
        // A saved address the rules now refuse could have been this very gateway: its pin is not silently lost.
        {"a saved address that fails the rules ends the call",
         {{"url", "ftp://gw.example.com/"}, {"tlsFingerprint", saved}}, {.transport = "direct"},
         "wss://gw.example.com/", "Gateway URL must use http://, https://, ws://, or wss://."},
        {"also when it names the same host",
         {{"url", "ws://gw.example.com/"}, {"tlsFingerprint", saved}}, {.transport = "direct"},
         "wss://gw.example.com/",
         "Public Gateway hosts require HTTPS or WSS. Plaintext is limited to trusted local and private networks."},
        {"a given fingerprint is not held up by it",
         {{"url", "ftp://gw.example.com/"}, {"tlsFingerprint", saved}},
         {.transport = "direct", .tls_fingerprint = given}, "wss://gw.example.com/", given},
        {"section not an object", "x", {.transport = "direct"}, "wss://gw.example.com/", "<none>"},
    };
    for (const auto& c : cases) {
        // The mode is local on purpose: unlike load_saved_remote(), this call uses the saved
        // section whatever the mode says.
        f.write_config({{"gateway", {{"mode", "local"}, {"remote", c.section}}}});
        // The call writes its result into the request, so each row works on a copy.
        RemoteGatewayRequest request = c.request;
        auto resolved = resolve_remote_tls_fingerprint(request, c.connection_url);
        // The returned value only tells success from failure. The fingerprint itself is read from
        // the request.
        const std::string got = !resolved ? resolved.error() : request.tls_fingerprint.value_or("<none>");
        EXPECT_EQ(got, c.expected) << c.name;
    }
    std::filesystem::remove(f.config());
    RemoteGatewayRequest request{.transport = "direct"};
    // Without a configuration file there is nothing to compare with, so the call succeeds and
    // changes nothing.
    EXPECT_TRUE(resolve_remote_tls_fingerprint(request, "wss://gw.example.com/"));
    EXPECT_FALSE(request.tls_fingerprint);
}

TEST(RemoteGatewaySecrets, ABlankSubmissionReusesTheSavedCredentialsOfTheSameEndpoint) {
    Fixture f;
    f.env.set("ORMEL_T_SET", "from-env");
    // The token is a reference, so a row that expects from-env shows that the saved value was
    // resolved and not copied as text.
    const json saved_direct = {{"url", "wss://gw.example.com/"}, {"token", "$ORMEL_T_SET"}};
    struct Case {
        std::string name;
        json section;
        RemoteGatewayRequest request;
        std::string expected;  // "token|password" of the result, or the error
    };
    const Case cases[] = {
        {"submitted token wins, as submitted", saved_direct,
         {.transport = "direct", .url = "wss://gw.example.com", .token = " typed ", .password = " "}, " typed |-"},
        {"submitted password wins", saved_direct,
         {.transport = "direct", .url = "wss://gw.example.com", .token = "", .password = "pw"}, "-|pw"},
        {"blank reuses the saved token at an equal address", saved_direct,
         {.transport = "direct", .url = "HTTPS://gw.example.com:443/", .token = "  "}, "from-env|-"},
        {"another address gets nothing", saved_direct, {.transport = "direct", .url = "wss://other.example"}, "-|-"},
        {"section not an object", "x", {.transport = "direct", .url = "wss://gw.example.com"}, "-|-"},
        {"both saved", {{"url", "wss://gw.example.com/"}, {"token", "t"}, {"password", "p"}},
         {.transport = "direct", .url = "wss://gw.example.com"},
         "Enter either a Gateway token or password, not both."},
        {"unresolvable saved token", {{"url", "wss://gw.example.com/"}, {"token", {{"source", "store"}, {"id", "x"}}}},
         {.transport = "direct", .url = "wss://gw.example.com"}, runtime_sentence("token", "store")},
        {"ssh endpoint", {{"url", "ws://127.0.0.1:1/"}, {"transport", "ssh"}, {"sshTarget", "op@host"},
                          {"password", "pw"}},
         {.transport = "ssh", .ssh_target = "op@host", .remote_port = 18789}, "-|pw"},
        {"invalid request", saved_direct, {.transport = "tcp"}, "Choose a direct connection or an SSH tunnel."},
    };
    for (const auto& c : cases) {
        f.write_config({{"gateway", {{"mode", "local"}, {"remote", c.section}}}});
        // The request goes in unchanged and a completed copy comes back, so the table can stay
        // constant. The path is passed directly, and the environment does not choose the file.
        auto resolved = resolve_submitted_credentials_at(f.config(), c.request);
        const std::string got = !resolved ? resolved.error()
                                          : resolved->token.value_or("-") + "|" + resolved->password.value_or("-");
        EXPECT_EQ(got, c.expected) << c.name;
    }
    // The blank token is cleared even when there is no file to take a saved one from.
    auto missing = resolve_submitted_credentials_at(f.dir.path() / "absent.json",
                                                    {.transport = "direct", .url = "wss://gw.example.com", .token = " "});
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->token);
    // An unfinished object cannot be parsed. This must end in an error, unlike the absent file
    // above, so that a damaged configuration is not taken for one without saved credentials.
    test_support::write_file(f.config(), "{");
    EXPECT_EQ(resolve_submitted_credentials_at(f.config(), {.transport = "direct"}).error(),
              "Tarnwick configuration is not valid JSON5. Run `tarnwick doctor --fix`, then try again.");
}

}  // namespace
}  // namespace remote_gateway

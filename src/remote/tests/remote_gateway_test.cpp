/*
 * Checks the rules that a remote connection request has to meet: address normalisation, private
 * hosts, SSH targets, fingerprints, dashboard addresses, identity scopes and the JSON form. Larger
 * groups of inputs sit in tables, and a loop compares the returned value or the exact error
 * sentence, so a changed wording fails here just as a changed rule does. The tests share nothing
 * but the constant sentences at the top and can run in any order.
 */
#include "remote/remote_gateway.hpp"

#include <gtest/gtest.h>

namespace remote_gateway {
namespace {

constexpr std::string_view kPlaintext =
    "Public Gateway hosts require HTTPS or WSS. Plaintext is limited to trusted local and private networks.";
constexpr std::string_view kExtras = "Gateway URL must not include credentials, query parameters, or fragments.";
constexpr std::string_view kScheme = "Gateway URL must use http://, https://, ws://, or wss://.";
// Used for the target table and again for the identity scope, which must pass the target's own
// error on unchanged.
const std::string kSshSentence =
    "Enter a valid SSH target such as operator@gateway.example.com or operator@host:2222.";

TEST(RemoteGatewayRules, GatewayAddressesNormaliseOrFailWithTheirSentence) {
    struct Case {
        std::string_view input;
        // The normalised address when ok is true, otherwise the error sentence.
        std::string_view href_or_error;
        bool ok;
    };
    const Case cases[] = {
        {"http://192.168.1.20:18789", "ws://192.168.1.20:18789/", true},
        {"https://gateway.example.com:443", "wss://gateway.example.com/", true},
        {"HTTPS://Gateway.Example.COM/gw/", "wss://gateway.example.com/gw/", true},
        {"  \n wss://host.example/ \t", "wss://host.example/", true},
        {"ws://localhost:18789", "ws://localhost:18789/", true},
        {"ws://printer.local", "ws://printer.local/", true},
        {"ws://box.tailnet-1.ts.net", "ws://box.tailnet-1.ts.net/", true},
        {"ws://127.0.0.1", "ws://127.0.0.1/", true},
        {"ws://10.1.2.3", "ws://10.1.2.3/", true},
        {"ws://172.31.255.255", "ws://172.31.255.255/", true},
        {"ws://192.168.0.1", "ws://192.168.0.1/", true},
        {"ws://169.254.10.10", "ws://169.254.10.10/", true},
        {"ws://100.64.0.1", "ws://100.64.0.1/", true},
        {"ws://100.127.255.254", "ws://100.127.255.254/", true},
        {"ws://[::1]", "ws://[::1]/", true},
        {"ws://[fd00::1]", "ws://[fd00::1]/", true},
        {"ws://[fe80::1]", "ws://[fe80::1]/", true},
        {"ws://172.32.0.1", kPlaintext, false},
        {"ws://100.128.0.1", kPlaintext, false},
        {"ws://8.8.8.8", kPlaintext, false},
        {"ws://[2001:db8::1]", kPlaintext, false},
        {"ws://[::ffff:192.168.0.1]", kPlaintext, false},
        {"http://gateway.example.com", kPlaintext, false},
        {"wss://8.8.8.8", "wss://8.8.8.8/", true},
        {"ftp://gateway.example.com", kScheme, false},
        {"file:///tmp/x", kScheme, false},
        {"https://user@host.example", kExtras, false},
        {"https://user:pw@host.example", kExtras, false},
        {"https://:pw@host.example", kExtras, false},
        {"https://host.example/?", kExtras, false},
        {"https://host.example/?x=1", kExtras, false},
        {"https://host.example/#", kExtras, false},
        {"https://host.example/#top", kExtras, false},
        {"gateway.example.com", "Enter a valid Gateway URL, such as https://gateway.example.com.", false},
        {"", "Enter a valid Gateway URL, such as https://gateway.example.com.", false},
    };
    for (const auto& c : cases) {
        auto got = normalize_gateway_url(c.input);
        // A mismatch here ends the whole test, since comparing an address with an error sentence
        // would tell nothing. The conditional keeps error() from being called on a success.
        ASSERT_EQ(got.has_value(), c.ok) << c.input << " -> " << (got ? got->href() : got.error());
        EXPECT_EQ(got ? got->href() : got.error(), c.href_or_error) << c.input;
    }
}

TEST(RemoteGatewayRules, PrivateHostsAreLocalNamesAndPrivateAddresses) {
    const std::pair<std::string_view, bool> cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"localhost.example", false},
        {".local", true},
        {"Printer.LOCAL", true},
        {"local", false},
        {".ts.net", true},
        {"ts.net", false},
        {"[[::1]]", true},
        {"]::1[", true},
        {"::", false},
        {"::ffff:10.0.0.1", false},
        {"fe80::1%eth0", false},
        {"febf::1", true},
        {"fec0::1", false},
        {"fdff::1", true},
        {"fbff::1", false},
        {"fe00::1", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"100.63.255.255", false},
        {"169.254.0.0", true},
        {"10.0.0.1:80", false},
        {"010.0.0.1", false},
        {"", false},
    };
    for (const auto& [host, expected] : cases) EXPECT_EQ(is_private_host(host), expected) << host;
}

TEST(RemoteGatewayRules, SshTargetsAndFingerprints) {
    struct Case {
        std::string_view input;
        // An empty value means that the target must be refused with kSshSentence.
        std::optional<SshTarget> expected;
    };
    // The user and the brackets stay in the destination, and the port is split off. Ports run from
    // 1 to 65535, and a plus sign is accepted. An IPv6 host needs both brackets and a port here. A
    // leading dash is refused for the whole target and after the @, because ssh reads an argument
    // that starts with a dash as an option. Outer white space is trimmed, but inner spaces and
    // control characters, Unicode ones included, are refused.
    const Case cases[] = {
        {"host", SshTarget{"host", std::nullopt}},
        {" user@host\n", SshTarget{"user@host", std::nullopt}},
        {"user@host:2222", SshTarget{"user@host", 2222}},
        {"user@[fd00::5]:22", SshTarget{"user@[fd00::5]", 22}},
        {"[fe80::1]:22", SshTarget{"[fe80::1]", 22}},
        {"host:+22", SshTarget{"host", 22}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-oProxyCommand=x", std::nullopt},
        {"user@-host", std::nullopt},
        {"@host", std::nullopt},
        {"user@", std::nullopt},
        {"a@b@c", std::nullopt},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:abc", std::nullopt},
        {":22", std::nullopt},
        {"user@:22", std::nullopt},
        {"fe80::1", std::nullopt},
        {"[fe80::1]", std::nullopt},
        {"user name@host", std::nullopt},
        {"user@host\tx", std::nullopt},
        {"user@ho\x7fst", std::nullopt},
        {"user@ho\xc2\x85st", std::nullopt},    // NEL, a C1 control
        {"user@ho\xe2\x80\x83st", std::nullopt},  // EM SPACE
    };
    for (const auto& c : cases) {
        auto got = validate_ssh_target(c.input);
        if (c.expected) {
            ASSERT_TRUE(got) << c.input << ": " << got.error();
            EXPECT_EQ(*got, *c.expected) << c.input;
        } else {
            ASSERT_FALSE(got) << c.input << " -> " << got->destination;
            EXPECT_EQ(got.error(), kSshSentence) << c.input;
        }
    }

    // Trimming is the sole change: upper case stays upper case, so callers that compare
    // fingerprints must allow for case.
    const std::string upper(64, 'A');
    EXPECT_EQ(normalize_tls_fingerprint("  " + upper + "\n"), upper);
    // 22 characters and 42 more make the required 64.
    const std::string mixed = "0123456789abcdefABCDEF" + std::string(42, 'e');
    EXPECT_EQ(normalize_tls_fingerprint(mixed), mixed);
    std::string colons;
    // 32 pairs with 31 colons between them make 95 characters, so the common colon form is refused
    // and not converted.
    for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("ab");
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), colons, std::string(64, 'g')}) {
        EXPECT_EQ(normalize_tls_fingerprint(bad).error(), "Gateway TLS fingerprint must be 64 hexadecimal characters.")
            << bad;
    }
}

TEST(RemoteGatewayRules, RequestChecksDashboardAddressAndIdentityScope) {
    const auto request = [](std::string transport) {
        RemoteGatewayRequest r;
        r.transport = std::move(transport);
        return r;
    };
    EXPECT_TRUE(validate_request(request("ssh")));
    EXPECT_TRUE(validate_request(request("direct")));
    // The transport is matched exactly, without trimming or case folding.
    EXPECT_EQ(validate_request(request("SSH")).error(), "Choose a direct connection or an SSH tunnel.");
    EXPECT_EQ(validate_request(request(" ssh")).error(), "Choose a direct connection or an SSH tunnel.");
    auto both = request("direct");
    both.token = "abc";
    // A blank password counts as absent, so it may stand beside a token.
    both.password = "   ";
    EXPECT_TRUE(validate_request(both));
    both.password = "pw";
    EXPECT_EQ(validate_request(both).error(), "Enter either a Gateway token or password, not both.");
    auto port = request("ssh");
    port.remote_port = 0;
    EXPECT_EQ(validate_request(port).error(), "Gateway port must be between 1 and 65535.");
    port.remote_port = 1;
    EXPECT_TRUE(validate_request(port));

    EXPECT_EQ(normalize_optional(std::nullopt), std::nullopt);
    EXPECT_EQ(normalize_optional(" \t\n"), std::nullopt);
    EXPECT_EQ(normalize_optional("  a b  "), "a b");

    // Dereferences the parse result unchecked, so pass it valid addresses.
    const auto url = [](std::string_view text) { return *base::Url::parse(text); };
    EXPECT_EQ(dashboard_url(url("wss://host.example:443/"))->href(), "https://host.example/");
    EXPECT_EQ(dashboard_url(url("ws://10.0.0.2:18789/gw/"))->href(), "http://10.0.0.2:18789/gw/");
    EXPECT_EQ(dashboard_url(url("ormel-app://localhost/x")).error(), "Could not construct Gateway dashboard URL.");

    // Trailing slashes are removed, so "/" and no path give the same scope.
    EXPECT_EQ(desktop_node_identity_scope(request("direct"), url("wss://host.example/")), "wss://host.example");
    EXPECT_EQ(desktop_node_identity_scope(request("direct"), url("ws://10.0.0.2:18789/a/b//")),
              "ws://10.0.0.2:18789/a/b");
    auto ssh = request("ssh");
    EXPECT_EQ(desktop_node_identity_scope(ssh, url("ws://127.0.0.1:4000/")).error(),
              "The SSH Gateway target is missing.");
    ssh.ssh_target = "operator@host";
    // The scope is built from the SSH target and the remote port, with 22 and 18789 as defaults.
    // The local tunnel port, 4000 here, must stay out of it, or the identity would change with
    // each new tunnel port. A path is still appended, as the next case shows.
    EXPECT_EQ(desktop_node_identity_scope(ssh, url("ws://127.0.0.1:4000/")), "ssh://operator@host:22/18789");
    ssh.ssh_target = "operator@host:2222";
    ssh.remote_port = 19000;
    EXPECT_EQ(desktop_node_identity_scope(ssh, url("ws://127.0.0.1:4001/gw/")), "ssh://operator@host:2222/19000/gw");
    ssh.ssh_target = "-bad";
    EXPECT_EQ(desktop_node_identity_scope(ssh, url("ws://127.0.0.1:4001/")).error(), kSshSentence);
}

TEST(RemoteGatewayRecord, ReadsObjectsAndArraysAndWritesAllSevenMembers) {
    // An unknown member is ignored, and null means the same as an absent member.
    auto minimal = RemoteGatewayRequest::from_json_text(R"({"transport":"direct","label":"ignored","url":null})");
    ASSERT_TRUE(minimal) << minimal.error();
    RemoteGatewayRequest direct;
    direct.transport = "direct";
    EXPECT_EQ(*minimal, direct);
    // Compares text, so the order of the members is checked too.
    EXPECT_EQ(minimal->to_json().dump(),
              R"({"transport":"direct","url":null,"sshTarget":null,"token":null,"password":null,)"
              R"("remotePort":null,"tlsFingerprint":null})");

    // Port 0 survives the round trip although validate_request refuses it: reading and validating
    // are separate steps.
    RemoteGatewayRequest full{"ssh", "wss://h.example/", "op@h", "t", std::nullopt, 0, std::string(64, 'a')};
    auto round = RemoteGatewayRequest::from_json(base::json::Json::parse(full.to_json().dump()));
    ASSERT_TRUE(round) << round.error();
    EXPECT_EQ(*round, full);
    // The array form needs all seven elements, in the order that to_json writes them.
    auto positional = RemoteGatewayRequest::from_json_text(R"(["ssh",null,"op@h",null,"pw",22,null])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->password, "pw");
    EXPECT_EQ(positional->remote_port, 22);

    struct Bad {
        std::string_view text;
        // Left empty where some message is required but its wording is not fixed.
        std::string_view error;
    };
    // Ports must not wrap around: cut to 16 bits, 65536 would become 0 and -1 would become 65535.
    const Bad bad[] = {
        {R"({"url":"wss://h.example"})", "missing field `transport`"},
        {R"({"transport":"ssh","token":"a","token":"b"})", "duplicate field `token`"},
        {R"({"transport":"ssh","remotePort":65536})", ""},
        {R"({"transport":"ssh","remotePort":-1})", ""},
        {R"({"transport":"ssh","url":5})", ""},
        {R"(["ssh",null])", ""},
        {R"("ssh")", ""},
    };
    for (const auto& b : bad) {
        auto got = RemoteGatewayRequest::from_json_text(b.text);
        ASSERT_FALSE(got) << b.text;
        if (!b.error.empty()) {
            EXPECT_EQ(got.error(), b.error) << b.text;
        }
        EXPECT_FALSE(got.error().empty());
    }
}

}  // namespace
}  // namespace remote_gateway

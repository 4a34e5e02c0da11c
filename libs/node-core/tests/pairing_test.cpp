/*
 * Feeds tables of pairing texts to the import functions and compares the resulting endpoint field
 * by field, or the exact refusal message. A text can be a JSON payload, a bare address, a base64
 * setup code or a link that carries such a code, and the outer forms lead back to the same payload
 * rules. Most checks pass a fixed time, so expiry does not depend on the day the tests run. The
 * helpers at the top encode JSON into codes and give an endpoint its default fields.
 */
#include "node_core/pairing.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace node_core {
namespace {

// Milliseconds. The tables repeat this number as text: expiresAtMs 1700000000001 is one
// millisecond ahead and accepted, 1700000000000 is now and refused. A change here has to be made
// there too.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Unpadded by default; the tables use both forms because the import accepts codes with and without
// the closing equals signs.
std::string url_code(const std::string& json, bool padded = false) {
    return base::base64_encode(json, base::Base64Alphabet::UrlSafe,
                               padded ? base::Base64Padding::Padded : base::Base64Padding::Unpadded);
}

// This alphabet has + and / where the URL-safe one has - and _, so the decoder has to accept two
// spellings.
std::string standard_code(const std::string& json) {
    return base::base64_encode(json, base::Base64Alphabet::Standard, base::Base64Padding::Padded);
}

// The defaults are what an import yields when a payload gives just a host: port 443, no
// fingerprint, context /tarnwick and no token. The constructor is not explicit, which lets a table
// row write {"gw.local"}.
struct Expect {
    Expect(std::string h, std::uint16_t p = 443, std::optional<std::string> fp = std::nullopt,
           std::string ctx = "/tarnwick", std::optional<std::string> tok = std::nullopt)
        : host(std::move(h)), port(p), fingerprint(std::move(fp)), context(std::move(ctx)), token(std::move(tok)) {}
    std::string host;
    std::uint16_t port;
    std::optional<std::string> fingerprint;
    std::string context;
    std::optional<std::string> token;
};

// The input text is printed with a failure, since the loop would not show which row broke. A
// failed ASSERT ends this helper alone, so later rows still run.
void expect_endpoint(const std::expected<Endpoint, std::string>& got, const Expect& want, const std::string& what) {
    ASSERT_TRUE(got.has_value()) << what << " -> " << got.error();
    EXPECT_EQ(got->host, want.host) << what;
    EXPECT_EQ(got->port, want.port) << what;
    EXPECT_EQ(got->tls_fingerprint, want.fingerprint) << what;
    EXPECT_EQ(got->context_path, want.context) << what;
    EXPECT_EQ(got->bootstrap_token, want.token) << what;
}

const std::string kPin(kDefaultTlsFingerprint);

// A text value in "host" selects the host form, even an empty one beside a url; a number there is
// passed over and the url is used. The two forms differ on fingerprints: the host form keeps " AB
// " as it is, the URL form trims " CD " to "CD" and turns a blank one into none.
TEST(PairingImport, AcceptedPayloads) {
    const std::string url_payload = R"({"url":"wss://gw.example:8443/gw","bootstrapToken":" tok "})";
    const std::string slashy = R"({"url":"wss://127.0.0.1/x","bootstrapToken":"~~~~"})";
    // Guards the test data. The tildes start at byte 45, a multiple of three, so the first three
    // encode as "fn5+". Without a + or / the code would read the same in both alphabets and its
    // row would prove nothing.
    ASSERT_NE(standard_code(slashy).find_first_of("+/"), std::string::npos);
    struct Case {
        std::string text;
        Expect want;
    };
    // The camelCase key hides the snake_case one as soon as it is present, even when it is null or
    // of the wrong type: contextPath 5 gives the default and not "/y". Ports that are not integers
    // from 0 to 65535, such as 70000, -1, "8443" or 8443.0, fall back to 443, while 0 is kept. A
    // URL ending in "/" keeps that as its context; one without a path gets the default.
    const Case cases[] = {
        // host form
        {R"({"host":"gw.local"})", {"gw.local"}},
        {R"(  {"host":" gw.local ","port":8443}  )", {"gw.local", 8443}},
        {R"({"host":"h","port":70000})", {"h"}},
        {R"({"host":"h","port":"8443"})", {"h"}},
        {R"({"host":"h","port":-1})", {"h"}},
        {R"({"host":"h","port":8443.0})", {"h"}},
        {R"({"host":"h","port":0})", {"h", 0}},
        {R"({"host":"h","tls_fingerprint":" AB ","context_path":"","bootstrap_token":" t "})",
         {"h", 443, " AB ", "", "t"}},
        {R"({"host":"h","tlsFingerprint":null,"tls_fingerprint":"AB","bootstrapToken":"  "})", {"h"}},
        {R"({"host":"h","contextPath":5,"context_path":"/y"})", {"h"}},
        {R"({"host":"h","tlsFingerprint":""})", {"h", 443, ""}},
        {R"({"host":"","url":"wss://other"})", {""}},
        {R"({"host":"h","expiresAtMs":null})", {"h"}},
        {R"({"host":"a","host":"b"})", {"b"}},  // a plain JSON value: the last repetition counts
        // URL form
        {url_payload, {"gw.example", 8443, std::nullopt, "/gw", "tok"}},
        {R"({"url":"wss://127.0.0.1:8443/gw","bootstrapToken":"t"})", {"127.0.0.1", 8443, kPin, "/gw", "t"}},
        {R"({"url":"127.0.0.1","bootstrap_token":"t"})", {"127.0.0.1", 443, kPin, "/tarnwick", "t"}},
        {R"({"url":"ws://127.0.0.1:1/","bootstrapToken":"t"})", {"127.0.0.1", 1, std::nullopt, "/", "t"}},
        {R"({"url":"wss://127.0.0.1","bootstrapToken":"t","tlsFingerprint":" CD "})", {"127.0.0.1", 443, "CD", "/tarnwick", "t"}},
        {R"({"url":"wss://gw","bootstrapToken":"t","tlsFingerprint":"  ","tls_fingerprint":"EF"})", {"gw", 443, std::nullopt, "/tarnwick", "t"}},
        {R"({"url":"wss://gw","bootstrapToken":"t","tls_fingerprint":"EF"})", {"gw", 443, "EF", "/tarnwick", "t"}},
        {R"({"urls":["wss://first","wss://second"],"bootstrapToken":"t"})", {"first", 443, std::nullopt, "/tarnwick", "t"}},
        {R"({"url":" ","urls":["wss://u"],"bootstrapToken":"t"})", {"u", 443, std::nullopt, "/tarnwick", "t"}},
        {R"({"host":5,"url":"wss://u","bootstrapToken":"t"})", {"u", 443, std::nullopt, "/tarnwick", "t"}},
        {R"({"url":"wss://u","bootstrapToken":"t","expiresAtMs":1700000000001})", {"u", 443, std::nullopt, "/tarnwick", "t"}},
        // addresses
        {"gw.local", {"gw.local"}},
        {"  ws://192.0.2.10:18789/ ", {"192.0.2.10", 18789, std::nullopt, "/"}},
        {"gateway.example.com:8443", {"gateway.example.com", 8443}},
        {"a gateway with spaces in it", {"a gateway with spaces in it"}},
        // setup codes
        {url_code(url_payload), {"gw.example", 8443, std::nullopt, "/gw", "tok"}},
        {url_code(url_payload, true), {"gw.example", 8443, std::nullopt, "/gw", "tok"}},
        {standard_code(slashy), {"127.0.0.1", 443, kPin, "/x", "~~~~"}},
        {"  " + url_code(R"({"host":"coded"})") + "\n", {"coded"}},
        {"tw-pair://" + url_code(url_payload), {"gw.example", 8443, std::nullopt, "/gw", "tok"}},
        {"TW-PAIR://" + url_code(url_payload), {"gw.example", 8443, std::nullopt, "/gw", "tok"}},
    };
    for (const auto& c : cases) expect_endpoint(import_endpoint_payload_at(c.text, kNow), c.want, c.text);
}

TEST(PairingImport, RefusedPayloads) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "The pairing payload is empty."},
        {"   \n\t", "The pairing payload is empty."},
        {R"({"urls":[],"bootstrapToken":"t"})", "The setup code is missing its \"url\"."},
        {R"({"urls":[" ","wss://second"],"bootstrapToken":"t"})", "The setup code is missing its \"url\"."},
        {R"({"url":5,"bootstrapToken":"t"})", "The setup code is missing its \"url\"."},
        {R"({})", "The setup code is missing its \"url\"."},
        {R"({"url":"wss://u"})", "The setup code is missing its \"bootstrapToken\"."},
        {R"({"url":"wss://u","bootstrapToken":null,"bootstrap_token":"t"})",
         "The setup code is missing its \"bootstrapToken\"."},
        {R"({"url":"wss://u","bootstrapToken":" "})", "The setup code is missing its \"bootstrapToken\"."},
        {R"({"url":"wss:///path","bootstrapToken":"t"})", "The pairing payload is missing a host."},
        {R"({"url":"wss://u","bootstrapToken":"t","expiresAtMs":1700000000000})",
         "This setup code has expired. Ask Ormel for a fresh one."},
        {R"({"host":"h","expiresAtMs":-1})", "This setup code has expired. Ask Ormel for a fresh one."},
        {R"({"host":"h","expiresAtMs":1.5})", "The setup code has an invalid \"expiresAtMs\"."},
        {R"({"host":"h","expiresAtMs":"1800000000000"})", "The setup code has an invalid \"expiresAtMs\"."},
        {R"({"host":"h","expiresAtMs":9223372036854775808})", "The setup code has an invalid \"expiresAtMs\"."},
        {R"({"host":"h","expiresAtMs":true})", "The setup code has an invalid \"expiresAtMs\"."},
        {R"({"host":"h","expiresAtMs":1e13})", "The setup code has an invalid \"expiresAtMs\"."},
        // Expiry is checked before the address is split.
        {R"({"url":"wss:///x","bootstrapToken":"t","expiresAtMs":1})",
         "This setup code has expired. Ask Ormel for a fresh one."},
        {"wss:///path", "The pairing payload is missing a host."},
        {"abcdefghijklmnopqrstuvwxyz", "That setup code could not be read. Check that you copied the whole code."},
        {url_code(R"({"name":"no address"})"),
         "That setup code could not be read. Check that you copied the whole code."},
        {url_code(R"(["host","a longer array"])"), "That setup code could not be read. Check that you copied the whole code."},
        {"tw-pair://not a code", "That tw-pair link is not a valid Ormel setup code."},
        {"TW-PAIR://abcdefghijklmnop", "That tw-pair link is not a valid Ormel setup code."},
        {"tw-pair://", "That tw-pair link is not a valid Ormel setup code."},
        {"tw-pair://" + url_code(R"({"url":"wss://u"})"), "The setup code is missing its \"bootstrapToken\"."},
        {url_code(R"({"host":"h","expiresAtMs":5})"), "This setup code has expired. Ask Ormel for a fresh one."},
    };
    for (const auto& c : cases) {
        auto got = import_endpoint_payload_at(c.text, kNow);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), c.message) << c.text;
    }

    auto bad_json = import_endpoint_payload_at("{garbage", kNow);
    ASSERT_FALSE(bad_json.has_value());
    // The rest of the message is the JSON parser's own text, so just the prefix and the presence
    // of something after it are pinned.
    EXPECT_TRUE(bad_json.error().starts_with("The pairing payload is not valid JSON: ")) << bad_json.error();
    EXPECT_GT(bad_json.error().size(), std::string("The pairing payload is not valid JSON: ").size());
}

TEST(PairingImport, ExpiryBoundary) {
    // kNow is stored as a signed integer here, whereas the parser stores non-negative numbers as
    // unsigned; the check has to take both kinds.
    const nlohmann::json payload = {{"host", "h"}, {"expiresAtMs", kNow}};
    // A value means that the payload may be used. The moment of expiry itself is already too late,
    // one millisecond earlier is in time, and a payload without the key does not expire.
    EXPECT_FALSE(check_setup_expiry(payload, kNow).has_value());
    EXPECT_TRUE(check_setup_expiry(payload, kNow - 1).has_value());
    EXPECT_TRUE(check_setup_expiry(nlohmann::json::object(), kNow).has_value());
    // A payload built in code with a signed integer behaves as a parsed one.
    EXPECT_TRUE(check_setup_expiry(nlohmann::json{{"expiresAtMs", std::int64_t{kNow + 1}}}, kNow).has_value());
    // The real clock is well past 2023.
    EXPECT_FALSE(import_endpoint_payload(R"({"host":"h","expiresAtMs":1700000000000})").has_value());
    // The largest signed 64-bit value is still accepted; one more is refused in the table above.
    EXPECT_TRUE(import_endpoint_payload(R"({"host":"h","expiresAtMs":9223372036854775807})").has_value());
}

// The result has two layers. The outer one says whether the text is a setup code at all, the inner
// one holds the endpoint or the reason for refusing it.
TEST(PairingImport, SetupCodeDecoding) {
    const std::string payload = R"({"host":"h"})";
    EXPECT_TRUE(decode_setup_code(url_code(payload), kNow).has_value());
    EXPECT_FALSE(decode_setup_code("", kNow).has_value());
    // White space around a code is trimmed by the import, but inside a code it makes the text no
    // code.
    EXPECT_FALSE(decode_setup_code("ab cd", kNow).has_value());
    EXPECT_FALSE(decode_setup_code(url_code(payload) + "!", kNow).has_value());
    EXPECT_FALSE(decode_setup_code(url_code("not json"), kNow).has_value());
    // The base64 is correct here, but the decoded bytes are not UTF-8 and so cannot be JSON.
    EXPECT_FALSE(decode_setup_code(url_code("\xff\xfe{}"), kNow).has_value());
    // A key that is present counts, whatever its value; its message then comes from the payload rules.
    auto with_null_url = decode_setup_code(url_code(R"({"url":null})"), kNow);
    ASSERT_TRUE(with_null_url.has_value());
    // The text was recognised as a code, and its payload was then refused.
    ASSERT_FALSE(with_null_url->has_value());
    EXPECT_EQ(with_null_url->error(), "The setup code is missing its \"url\".");
    // Mixed alphabets are no setup code.
    const std::string mixed = standard_code(R"({"url":"wss://127.0.0.1/x","bootstrapToken":"~~~~"})") + "-";
    EXPECT_FALSE(decode_setup_code(mixed, kNow).has_value());
}

TEST(DeepLink, CodeExtraction) {
    struct Case {
        std::string link;
        std::optional<std::string> code;
    };
    // Query keys ignore case but are not percent-decoded, so c%6Fde is not "code". Values are
    // decoded and then trimmed, and a plus stays a plus, which base64 needs: "%20X%2B+y%20" gives
    // "X++y". A blank code gives way to setup or to the path, and of two codes the first counts.
    // Slashes before a path code are dropped, those after it stay.
    const Case cases[] = {
        {"ormel://pair?code=X", "X"},
        {"ormel://pair?setup=X", "X"},
        {"ORMEL://PAIR?Code=X", "X"},
        {"ormel://pair?a=1&code=X#frag", "X"},
        {"ormel://pair/X", "X"},
        {"ormel://pair/X?foo=1", "X"},
        {"ormel://pair//X/", "X/"},
        {"  ormel://pair?code=%20X%2B+y%20  ", "X++y"},
        {"ormel://pair?code=&setup=Y", "Y"},
        {"ormel://pair?flag&code=Z", "Z"},
        {"ormel://pair?c%6Fde=X", std::nullopt},
        {"ormel://pair?code=X&code=Y", "X"},
        {"ormel://pair#?code=Q", "Q"},
        {"ormel://pair/P?code=%20", "P"},
        {"ormel://pair?code=#x", std::nullopt},
        {"ormel://pairing?code=X", std::nullopt},
        {"ormel://pair?code=", std::nullopt},
        {"ormel://pair", std::nullopt},
        {"ormel://pair/", std::nullopt},
        {"ormel://other?code=X", std::nullopt},
        {"https://pair?code=X", std::nullopt},
        {"ormel://pair/%E2%82%AC", "\u20ac"},
    };
    for (const auto& c : cases) EXPECT_EQ(setup_code_from_deep_link(c.link), c.code) << c.link;
}

TEST(DeepLink, ImportsTheCodeOrTheText) {
    // The payload has no expiresAtMs, because this import takes no time argument.
    const std::string code = url_code(R"({"url":"wss://gw.example/gw","bootstrapToken":"t"})");
    expect_endpoint(import_pair_deep_link("ormel://pair?code=" + code), {"gw.example", 443, std::nullopt, "/gw", "t"},
                    "code");
    expect_endpoint(import_pair_deep_link("ormel://pair/" + code), {"gw.example", 443, std::nullopt, "/gw", "t"},
                    "path");
    // Without a code the link text itself is imported (as an address here).
    auto plain = import_pair_deep_link(" ormel://pairing ");
    ASSERT_TRUE(plain.has_value());
    // "pair" has to be the whole name, so "pairing" is no pair link; the scheme is cut off and the
    // rest becomes the host.
    EXPECT_EQ(plain->host, "pairing");
    // A link that does carry a code is not retried as an address when the code is unreadable.
    auto bad = import_pair_deep_link("ormel://pair?code=abcdefghijklmnopqrstuvwxyz");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "That setup code could not be read. Check that you copied the whole code.");
}

TEST(PercentDecode, Table) {
    // Broken escapes stay as they are. In "%%41" the first percent sign has no two hex digits
    // after it and is kept, then %41 gives A. The bytes are read as UTF-8 after decoding: e2 82 ac
    // join to one character and a lone ff becomes the replacement character. The string with a NUL
    // needs its length, or it would end after x.
    const std::pair<std::string, std::string> cases[] = {
        {"%2B", "+"},        {"%2b", "+"},        {"+", "+"},         {"a%zzb", "a%zzb"},
        {"%4", "%4"},        {"a%", "a%"},        {"%%41", "%A"},     {"%e2%82%ac", "\u20ac"},
        {"%ff", "\ufffd"},   {"x%00y", std::string("x\0y", 3)},       {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

}  // namespace
}  // namespace node_core

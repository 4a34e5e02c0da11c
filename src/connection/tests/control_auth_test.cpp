// Dashboard control authentication without a gateway: the challenge's reader and bounds, the session taken from a
// hello, the credential signed with, the connect answer and the dashboard's script.
#include "connection/gateway_control_auth.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/encoding.hpp"
#include "connection/connect_params.hpp"
#include "connection/tests/signed_proof.hpp"

namespace gateway_control_auth {
namespace {

using nlohmann::json;
using gateway_ws::CredentialKind;

// The reader's shape errors and the validator's range errors share this one sentence, so a caller
// cannot tell them apart by text.
constexpr std::string_view kInvalid = "Invalid native authentication challenge.";

// Maps success to empty text, so a single EXPECT_EQ can check both accepted and refused rows.
std::string refusal(const std::expected<void, std::string>& result) { return result ? std::string() : result.error(); }

// value() throws when the text does not parse, so a mistyped literal fails the test at once.
base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

// nlohmann's default json keeps object keys sorted, so the list is alphabetical however the object
// was built.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(Challenge, ReaderTakesExactlyItsThreeKeys) {
  struct Case {
    const char* text;
    bool reads;
  };
  // An extra key, a missing key or a wrong type is refused, but empty strings and a zero time are
  // read. The signedAt value must be an unsigned integer: 18446744073709551616 is one more than 64
  // bits can hold, so the parser turns it into a floating-point number and it is refused just as
  // 1.5 is.
  const Case cases[] = {
      {R"({"id":"c1","nonce":"n","signedAt":1})", true},
      {R"({"signedAt":0,"nonce":"","id":""})", true},  // bounds are the validator's business
      {R"({"id":"c1","nonce":"n","signedAt":1,"extra":true})", false},
      {R"({"id":"c1","nonce":"n"})", false},
      {R"({"id":"c1","signedAt":1})", false},
      {R"({"nonce":"n","signedAt":1})", false},
      {R"({"id":1,"nonce":"n","signedAt":1})", false},
      {R"({"id":"c1","nonce":null,"signedAt":1})", false},
      {R"({"id":"c1","nonce":"n","signedAt":-1})", false},
      {R"({"id":"c1","nonce":"n","signedAt":1.5})", false},
      {R"({"id":"c1","nonce":"n","signedAt":"1"})", false},
      {R"({"id":"c1","nonce":"n","signedAt":18446744073709551616})", false},
      {R"(["c1","n",1])", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    // json::parse would throw on malformed text, so each row is valid JSON and a refusal comes
    // from from_json itself.
    auto read = Challenge::from_json(json::parse(c.text));
    EXPECT_EQ(read.has_value(), c.reads) << c.text;
    if (!read) {
      EXPECT_EQ(read.error(), kInvalid) << c.text;
    }
  }
  // The surrounding spaces must survive reading. The nonce is sent back and signed over later, so
  // a trimmed copy would no longer match the challenge that was issued.
  auto read = Challenge::from_json(json::parse(R"({"id":" c1 ","nonce":" n ","signedAt":9007199254740991})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Challenge{" c1 ", " n ", 9007199254740991ULL}));
}

// The id may have 1 to 128 bytes and the nonce up to 512, with something other than white space in
// it. The time runs from 1 to 9007199254740991, which is 2^53 - 1, the largest integer JavaScript
// treats as exact. A "|" is refused in the nonce because the signed payload uses that character
// between its fields.
TEST(Challenge, ValidateBounds) {
  struct Case {
    std::string id;
    std::string nonce;
    std::uint64_t signed_at;
    bool valid;
  };
  const std::string n512(512, 'n');
  const Case cases[] = {
      {"c", "n", 1, true},
      {"", "n", 1, false},
      {std::string(128, 'i'), n512, 1, true},
      {std::string(129, 'i'), "n", 1, false},
      {"c", std::string(513, 'n'), 1, false},
      {"c", "", 1, false},
      {"c", " \t\n ", 1, false},
      {"c", "a|b", 1, false},
      {"c", "|", 1, false},
      {"c", " n ", 1, true},
      {"c", "n", 0, false},
      {"c", "n", 9007199254740991ULL, true},
      {"c", "n", 9007199254740992ULL, false},
      {"c", "n", UINT64_MAX, false},
      {" ", "n", 1, true},  // the id is taken as it is
  };
  for (const auto& c : cases) {
    // Lengths stand in for the strings in the failure message, since some rows hold hundreds of
    // bytes.
    EXPECT_EQ(refusal(Challenge::validate({c.id, c.nonce, c.signed_at})), c.valid ? "" : kInvalid)
        << c.id.size() << " " << c.nonce.size() << " " << c.signed_at;
  }
}

// The credential in use is kept when the hello names no method or names that credential's own
// kind, compared exactly. Otherwise a non-blank issued device token takes its place, trimmed:
// Token "t" answered with "device-token" and "  fresh  " becomes DeviceToken "fresh". With neither
// there is no session, and missing scopes rule one out even when the method matches and a token
// was issued.
TEST(NativeControlSession, FromHelloTable) {
  using Auth = GatewayAuth;
  const std::vector<std::string> scopes{"operator.read", "operator.admin"};
  struct Case {
    const char* name;
    Auth credential;
    std::optional<std::string> method;
    std::optional<std::vector<std::string>> scopes;
    std::optional<std::string> issued;
    std::optional<CredentialKind> kind;  // none: no session
    std::string text;
  };
  const std::vector<Case> cases{
      {"token kept", Auth::Token{"t"}, "token", scopes, "d", CredentialKind::Token, "t"},
      {"no method named", Auth::Password{"pw"}, std::nullopt, scopes, std::nullopt, CredentialKind::Password, "pw"},
      {"device token kept", Auth::DeviceToken{"dt"}, "device-token", scopes, std::nullopt, CredentialKind::DeviceToken,
       "dt"},
      {"token accepted as device token", Auth::Token{"t"}, "device-token", scopes, "  fresh  ",
       CredentialKind::DeviceToken, "fresh"},
      {"other method, nothing issued", Auth::Token{"t"}, "device-token", scopes, std::nullopt, std::nullopt, ""},
      {"other method, blank issued", Auth::Password{"pw"}, "token", scopes, " \t ", std::nullopt, ""},
      {"method differs by case", Auth::Token{"t"}, "Token", scopes, "d", CredentialKind::DeviceToken, "d"},
      {"no credential", Auth::None{}, std::nullopt, scopes, "d", CredentialKind::DeviceToken, "d"},
      {"no credential, nothing issued", Auth::None{}, "none", scopes, std::nullopt, std::nullopt, ""},
      {"no scopes (not operator)", Auth::Token{"t"}, "token", std::nullopt, "d", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto session = NativeControlSession::from_hello(c.credential, c.method, c.scopes, c.issued);
    // ASSERT is needed here: past the continue, a session implies that c.kind holds a value, so it
    // can be dereferenced.
    ASSERT_EQ(session.has_value(), c.kind.has_value()) << c.name;
    if (!session) continue;
    EXPECT_EQ(session->credential.kind(), *c.kind) << c.name;
    EXPECT_EQ(session->credential.text(), c.text) << c.name;
    EXPECT_EQ(session->scopes, scopes) << c.name;
  }
  // The validated hello's fields are the same inputs.
  gateway_ws::ValidatedHello hello;
  hello.auth_method = "password";
  hello.granted_scopes = scopes;
  // The overload taking the whole hello must come to the same result as the one with separate
  // arguments.
  auto session = NativeControlSession::from_hello(Auth(Auth::Password{"pw"}), hello);
  ASSERT_TRUE(session);
  // Only a shared token or a password appears in this form. A device token is not written into it,
  // and the result is then an object without keys, not null.
  EXPECT_EQ(session->legacy_auth().dump(), R"({"password":"pw"})");
  EXPECT_EQ((NativeControlSession{Auth::Token{"t"}, {}}).legacy_auth().dump(), R"({"token":"t"})");
  EXPECT_EQ((NativeControlSession{Auth::DeviceToken{"d"}, {}}).legacy_auth().dump(), "{}");
}

// For a device-token session the captured credential only settles the kind; the text comes from
// the store at the time of the call. A token replaced after the session began is therefore picked
// up, and one that is gone or bound to another gateway ends in the reconnect message.
TEST(NativeControlSession, CurrentAuthReadsTheStoredDeviceTokenNow) {
  auto generated = gateway_ws::gateway_device_identity::generate_identity();
  ASSERT_TRUE(generated) << generated.error();
  // The identity lives in memory and the path does not exist, so no answer below can come from
  // disk.
  GatewayDeviceIdentityStore store{"/nonexistent/identity.json", *generated};
  const std::string gateway = "wss://gw.example/";

  // Token and password: the captured copy, whatever the store holds.
  for (const GatewayAuth& credential : {GatewayAuth(GatewayAuth::Token{"t"}), GatewayAuth(GatewayAuth::Password{"p"})}) {
    auto got = NativeControlSession{credential, {}}.current_auth(store, gateway);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind(), credential.kind());
    EXPECT_EQ(got->text(), credential.text());
  }

  const NativeControlSession device{GatewayAuth::DeviceToken{"captured"}, {"operator.read"}};
  // The store holds no token yet, and the session's own "captured" text must not be used as a
  // fallback.
  EXPECT_EQ(device.current_auth(store, gateway).error(), "The native Gateway device grant changed. Reconnect the app.");
  // A token bound to another gateway is not this one's.
  store.identity.device_token = gateway_ws::SecretText("newer");
  store.identity.device_token_gateway = "wss://other.example/";
  EXPECT_EQ(device.current_auth(store, gateway).error(), "The native Gateway device grant changed. Reconnect the app.");
  // Only the binding changes between the refusal above and the success below, so it is the URL
  // match that decides.
  store.identity.device_token_gateway = gateway;
  auto got = device.current_auth(store, gateway);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->kind(), CredentialKind::DeviceToken);
  // Returning "captured" here would mean the session's old copy was used.
  EXPECT_EQ(got->text(), "newer");
}

TEST(ConnectAuth, SortedAnswerSignedOverTheChallenge) {
  auto identity = gateway_ws::gateway_device_identity::generate_identity();
  ASSERT_TRUE(identity) << identity.error();
  const std::vector<std::string> scopes{"operator.read", "operator.write"};
  // A fixed challenge lets the echoed nonce and time be compared with literals.
  const Challenge challenge{"c-1", "nonce-42", 1700000000123};

  struct Case {
    GatewayAuth credential;
    const char* auth;
  };
  const std::vector<Case> cases{{GatewayAuth::Token{"tok"}, R"({"token":"tok"})"},
                                {GatewayAuth::Password{"pw"}, R"({"password":"pw"})"},
                                {GatewayAuth::DeviceToken{"dev"}, R"({"deviceToken":"dev"})"}};
  for (const auto& c : cases) {
    auto answer = connect_auth(*identity, c.credential, scopes, challenge);
    ASSERT_TRUE(answer) << answer.error();
    // Exact key lists make an added or dropped field fail, here and in the device object below.
    EXPECT_EQ(keys_of(*answer), (std::vector<std::string>{"auth", "client", "device", "scopes"}));
    EXPECT_EQ(answer->at("auth").dump(), c.auth);
    EXPECT_EQ(answer->at("client").dump(),
              R"({"deviceFamily":"desktop","id":"tarnwick-linux","mode":"ui","platform":"linux","version":"0.1.0"})");
    EXPECT_EQ(answer->at("scopes"), json(scopes));
    const json& device = answer->at("device");
    EXPECT_EQ(keys_of(device), (std::vector<std::string>{"id", "nonce", "publicKey", "signature", "signedAt"}));
    EXPECT_EQ(device.at("id"), identity->device_id);
    EXPECT_EQ(device.at("nonce"), "nonce-42");
    // The time sent back is the challenge's own, not the local clock, because the signature covers
    // that value.
    EXPECT_EQ(device.at("signedAt"), 1700000000123ULL);

    // The payload is rebuilt from the same inputs and the signature checked against it, so
    // connect_auth must sign exactly this text. The two find calls first make sure that the nonce
    // and the comma-joined scopes really are in it; otherwise a payload missing them on both sides
    // would still verify.
    const std::string payload =
        gateway_ws::device_payload_v3(identity->device_id, scopes, challenge.signed_at, c.credential, challenge.nonce);
    EXPECT_NE(payload.find("|nonce-42"), std::string::npos) << payload;
    EXPECT_NE(payload.find("|operator.read,operator.write|"), std::string::npos) << payload;
    gateway_ws::expect_signed_over(device, payload);
  }
  // Without a credential there is an error and no partial answer with an empty auth object.
  auto none = connect_auth(*identity, GatewayAuth(GatewayAuth::None{}), scopes, challenge);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "The native Gateway has not accepted dashboard authentication. Reconnect the app.");
}

// The address swaps wss for https and ws for http and keeps path and query. Port 443 disappears
// because it is the default for https, while 18789 stays. Any scheme other than these, such as the
// app's own, gives an error.
TEST(DashboardAddress, DerivedAndDocumentsMatchedAtItsBase) {
  EXPECT_EQ(dashboard_address(url("wss://gw.example:443/"))->href(), "https://gw.example/");
  EXPECT_EQ(dashboard_address(url("ws://10.0.0.2:18789/gw/?q=1"))->href(), "http://10.0.0.2:18789/gw/?q=1");
  EXPECT_EQ(dashboard_address(url("ormel-app://localhost/x")).error(), "Could not construct Gateway dashboard URL.");

  struct Case {
    const char* document;
    const char* dashboard;
    bool at;
  };
  // Scheme, host and port must agree, and a document URL with user information is refused. The
  // path must equal the base or go on with "/" after it, with the base's trailing slash ignored:
  // /gw/chat is under /gw, but /gwx is not. A root base takes any path on its origin.
  const Case cases[] = {
      {"https://gw.example/anything/at/all?x#y", "https://gw.example/", true},
      {"https://gw.example/gw", "https://gw.example/gw/", true},
      {"https://gw.example/gw/chat", "https://gw.example/gw", true},
      {"https://gw.example/gwx", "https://gw.example/gw/", false},
      {"https://gw.example/other", "https://gw.example/gw/", false},
      {"http://gw.example/gw", "https://gw.example/gw", false},
      {"https://gw.example:8443/gw", "https://gw.example/gw", false},
      {"https://evil.example/gw", "https://gw.example/gw", false},
      {"https://user:pw@gw.example/gw", "https://gw.example/gw", false},
      {"about:blank", "https://gw.example/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(document_at_dashboard(url(c.document), url(c.dashboard)), c.at) << c.document << " at " << c.dashboard;
  }
}

TEST(InitializationScript, ConfigurationIsOneJsonArgumentAndTheContractIsScoped) {
  // The quote and closing brackets would end the script's call early if the URL were pasted in
  // raw. As a JSON string the quote is escaped and the rest stays inside the literal.
  const std::string tricky = "wss://gw.example/\"});window.stolen=1;//\u2028</script>";
  const json legacy{{"password", "p\"w'});"}};
  // The path /base/ui// loses its trailing slashes in the configuration, and the origin keeps its
  // port because 8443 is not the default.
  const std::string script = initialization_script_with_legacy_auth(url("https://gw.example:8443/base/ui//"), tricky,
                                                                    legacy);
  // The fixed text ends with ")(", the configuration follows, and the script ends with ");".
  const std::string expected_config = R"({"base":"/base/ui","gatewayUrl":)" + json(tricky).dump() +
                                      R"(,"legacyAuth":{"password":"p\"w'});"},"origin":"https://gw.example:8443"})";
  ASSERT_TRUE(script.ends_with(")(" + expected_config + ");")) << script.substr(script.size() - 200);
  EXPECT_TRUE(script.starts_with("(function (config) {"));
  // Exactly one place where the configuration enters.
  EXPECT_EQ(script.find(")({"), script.rfind(")({"));

  // The contract's names and its scoping: top frame, origin, base path with a "/" boundary.
  for (const char* part : {"'__TARNWICK_NATIVE_CONTROL_AUTH__'", "'TarnwickNativeGatewayAuth'",
                           "'tarnwick:gateway-ready'", "'gateway_request'", "type: 'connectAuth'", "token: token",
                           "win.top !== win", "location.origin !== config.origin", "path === base",
                           "path.charAt(base.length) === '/'", "'The native dashboard document changed.'",
                           "shared.nativeConnectAuth = true", "if (typeof legacy.password === 'string') shared.token = null",
                           "configurable: true, enumerable: false, writable: false", "if (!documentMatches()) return;",
                           "token !== documentToken"}) {
    EXPECT_NE(script.find(part), std::string::npos) << part;
  }

  // A root dashboard has an empty base; a device-token session passes an empty object.
  const std::string root = initialization_script_with_legacy_auth(url("http://10.0.0.2:18789/"), "ws://10.0.0.2:18789",
                                                                  json::object());
  // The outermost brackets belong to the raw string literal, so the compared text starts with "({"
  // and ends with ");".
  EXPECT_TRUE(root.ends_with(
      R"(({"base":"","gatewayUrl":"ws://10.0.0.2:18789","legacyAuth":{},"origin":"http://10.0.0.2:18789"});)"));
}

}  // namespace
}  // namespace gateway_control_auth

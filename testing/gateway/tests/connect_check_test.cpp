/*
 * Feeds connect frames to check_connect as text and compares the attempt it returns: the
 * rejection, the recorded problems, the parsed fields and the signed payload. Frames for the node
 * role come from node_proof, which signs them with keys built from fixed seeds, so expected values
 * are repeatable. A test either sets options before signing or edits the finished frame
 * afterwards, and that choice decides which check answers. The last tests call the helpers
 * directly, for key order, field normalisation, payload text, device id and error shapes. The
 * tests share only two constants, the timestamp and the nonce.
 */
#include "test_gateway/connect_check.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "node_proof.hpp"

namespace {

using test_gateway::ConnectPolicy;
using test_gateway::Json;
using test_gateway::check_connect;

// The first test spells this number and the nonce out inside its expected payload, so a change
// here has to be made there too.
constexpr std::uint64_t kTs = 1700000000123;
const std::string kNonce = "4d1a7b2c-nonce";

TEST(ConnectCheck, ValidNodeConnectIsAcceptedAndItsProofVerified) {
    const node_proof::Key key(7);
    const Json frame = node_proof::node_connect_frame(key, kNonce, kTs);
    const auto attempt = check_connect(frame.dump(), kNonce, kTs, ConnectPolicy{});

    // The streamed message is evaluated only when the expectation fails, which is exactly when the
    // rejection holds a value, so an empty optional is not dereferenced.
    EXPECT_FALSE(attempt.rejection.has_value()) << attempt.rejection->message;
    EXPECT_TRUE(attempt.problems.empty());
    EXPECT_TRUE(attempt.keys_sorted);
    EXPECT_TRUE(attempt.device_present);
    EXPECT_TRUE(attempt.device_verified);
    EXPECT_EQ(attempt.device_id, key.device_id());
    EXPECT_EQ(attempt.protocol, 4u);
    EXPECT_EQ(attempt.request_id, "t-connect-1");
    EXPECT_EQ(attempt.role, "node");
    EXPECT_EQ(attempt.client_id, "node-host");
    // Empty fields keep their bars. The doubled bar after the last "node" is the empty scope list,
    // the one after the timestamp is the absent token, and the closing bar is followed by an empty
    // device family.
    EXPECT_EQ(attempt.signed_payload,
              "v3|" + key.device_id() + "|node-host|node|node||1700000000123||4d1a7b2c-nonce|linux|");
}

TEST(ConnectCheck, SignedTokenAndPlatformFollowTheParams) {
    const node_proof::Key key(9);
    struct Case {
        const char* name;
        node_proof::NodeConnect how;
        std::string signed_token;
        std::string payload_tail;  // platform and device family fields
    };
    // The last case sends " Linux " and "Desktop" as they stand but signs "linux" and "desktop".
    // The proof can therefore verify only if check_connect normalises both fields before it
    // rebuilds the payload.
    const std::vector<Case> cases{
        {"token is signed", {.token = "tok"}, "tok", "|linux|"},
        {"password is never signed", {.password = "pw"}, "", "|linux|"},
        {"platform and family normalised",
         {.platform = " Linux ", .device_family = "Desktop"},
         "",
         "|linux|desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto attempt =
            check_connect(node_proof::node_connect_frame(key, kNonce, kTs, c.how).dump(), kNonce, kTs, {});
        EXPECT_FALSE(attempt.rejection.has_value());
        EXPECT_TRUE(attempt.device_verified);
        EXPECT_EQ(attempt.signed_token, c.signed_token);
        // The tail starts with a bar, so it matches the whole platform field and not merely the
        // end of a longer value.
        EXPECT_TRUE(attempt.signed_payload.ends_with(c.payload_tail)) << attempt.signed_payload;
    }
}

// The cases pin the order token, then deviceToken, then bootstrapToken. A password loses to a
// token and puts nothing into the signed field even when it is the sole credential.
TEST(ConnectCheck, AuthTokenPrecedenceForTheSignedField) {
    const node_proof::Key key(3);
    Json frame = node_proof::node_connect_frame(key, kNonce, kTs);
    using test_gateway::AuthKind;
    struct Case {
        Json auth;
        std::string expected;
        AuthKind kind;
        std::string secret;
    };
    const std::vector<Case> cases{
        {{{"bootstrapToken", "b"}, {"deviceToken", "d"}, {"token", "t"}}, "t", AuthKind::Token, "t"},
        {{{"bootstrapToken", "b"}, {"deviceToken", "d"}}, "d", AuthKind::DeviceToken, "d"},
        {{{"bootstrapToken", "b"}}, "b", AuthKind::BootstrapToken, "b"},
        {{{"password", "p"}}, "", AuthKind::Password, "p"},
        {{{"password", "p"}, {"token", "t"}}, "t", AuthKind::Token, "t"},
        {Json::object(), "", AuthKind::None, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.auth.dump());
        // Replaces the whole auth object, so one frame can serve each case without credentials
        // left over from the case before.
        frame["params"]["auth"] = c.auth;
        // The proof no longer matches; only the chosen token is of interest here.
        const auto attempt = check_connect(frame.dump(), kNonce, kTs, {.verify_device = false});
        EXPECT_EQ(attempt.signed_token, c.expected);
        EXPECT_EQ(attempt.auth_kind, c.kind) << test_gateway::auth_kind_name(attempt.auth_kind);
        // The secret and the signed token differ in the password case: the secret is "p" while the
        // signed field stays empty.
        EXPECT_EQ(attempt.auth_secret, c.secret);
    }
}

// One row of the table below: an edit to a valid frame, the policy it is checked under and the
// answer expected.
struct RejectionCase {
    const char* name;
    // Runs after the frame has been signed. Editing a field that the payload covers therefore also
    // spoils the signature, unless the edit builds and signs a new frame.
    std::function<void(Json& frame, const node_proof::Key& key)> change;
    ConnectPolicy policy;
    std::string message;      // the rejection's message
    std::string detail_code;  // the "code" of its details, empty when none
};

TEST(ConnectCheck, FaultsGetTheRejectionAGatewayAnswers) {
    const node_proof::Key key(5);
    // Supplies an id and a signature that are well formed but belong to a different key pair. The
    // lambdas capture it by reference, so it has to outlive the loop that calls them.
    const node_proof::Key other(6);
    // Some rows leave more than one thing wrong and so fix the order of the checks too. A foreign
    // device id and a changed device nonce both disagree with the signed payload, yet the expected
    // answers name the id and the nonce, so those checks come before the signature. "AAAA" decodes
    // to 3 bytes where a key has 32. A correct 43-character key with "=" appended is refused as
    // well, because the encoding carries no padding.
    const std::vector<RejectionCase> cases{
        {"missing minProtocol", [](Json& f, auto&) { f["params"].erase("minProtocol"); }, {},
         "invalid connect params: missing field `minProtocol`", ""},
        {"missing scopes", [](Json& f, auto&) { f["params"].erase("scopes"); }, {},
         "invalid connect params: missing field `scopes`", ""},
        {"client platform not a string", [](Json& f, auto&) { f["params"]["client"]["platform"] = 3; }, {},
         "invalid connect params: field `client.platform` has the wrong type", ""},
        {"missing client id", [](Json& f, auto&) { f["params"]["client"].erase("id"); }, {},
         "invalid connect params: missing field `client.id`", ""},
        {"protocol as a string", [](Json& f, auto&) { f["params"]["maxProtocol"] = "4"; }, {},
         "invalid connect params: field `maxProtocol` has the wrong type", ""},
        {"unknown role", [](Json& f, auto&) { f["params"]["role"] = "admin"; }, {},
         "invalid connect params: unknown role `admin`", ""},
        {"params not an object", [](Json& f, auto&) { f["params"] = Json::array(); }, {},
         "invalid connect params: params must be an object", ""},
        {"protocol above the gateway's", [](Json& f, auto&) { f["params"]["minProtocol"] = 5; f["params"]["maxProtocol"] = 5; },
         {}, "protocol mismatch", "PROTOCOL_MISMATCH"},
        {"gateway accepts only 3", [](Json&, auto&) {}, {.min_protocol = 3, .max_protocol = 3}, "protocol mismatch",
         "PROTOCOL_MISMATCH"},
        {"device required", [](Json& f, auto&) { f["params"].erase("device"); }, {.require_device = true},
         "device identity required", "DEVICE_IDENTITY_REQUIRED"},
        {"device id of another key", [&](Json& f, auto&) { f["params"]["device"]["id"] = other.device_id(); }, {},
         "device identity mismatch", "DEVICE_AUTH_DEVICE_ID_MISMATCH"},
        {"public key too short", [](Json& f, auto&) { f["params"]["device"]["publicKey"] = "AAAA"; }, {},
         "device public key invalid", "DEVICE_AUTH_PUBLIC_KEY_INVALID"},
        {"padded public key", [](Json& f, const node_proof::Key& k) { f["params"]["device"]["publicKey"] = k.public_key_text() + "="; },
         {}, "device public key invalid", "DEVICE_AUTH_PUBLIC_KEY_INVALID"},
        {"nonce of another challenge", [](Json& f, auto&) { f["params"]["device"]["nonce"] = "other"; }, {},
         "device nonce mismatch", "DEVICE_AUTH_NONCE_MISMATCH"},
        {"signature over another nonce",
         [](Json& f, const node_proof::Key& k) {
             // The rebuilt frame still sends kNonce as device.nonce and only the signed text holds
             // "other". The nonce check passes and the signature check is the one that fails.
             f = node_proof::node_connect_frame(k, kNonce, kTs, {.signed_nonce = "other"});
         },
         {}, "device signature invalid", "DEVICE_AUTH_SIGNATURE_INVALID"},
        {"signature by another key",
         [&](Json& f, auto&) { f["params"]["device"]["signature"] = node_proof::node_connect_frame(other, kNonce, kTs)["params"]["device"]["signature"]; },
         {}, "device signature invalid", "DEVICE_AUTH_SIGNATURE_INVALID"},
        {"signedAt changed after signing", [](Json& f, auto&) { f["params"]["device"]["signedAt"] = kTs + 1; }, {},
         "device signature invalid", "DEVICE_AUTH_SIGNATURE_INVALID"},
        {"device block without signature", [](Json& f, auto&) { f["params"]["device"].erase("signature"); }, {},
         "device identity invalid", "DEVICE_AUTH_INVALID"},
        {"first request is not connect", [](Json& f, auto&) { f["method"] = "chat.send"; }, {},
         "invalid handshake: first request must be connect", ""},
        {"not a request", [](Json& f, auto&) { f["type"] = "event"; }, {}, "invalid request frame", ""},
        {"empty request id", [](Json& f, auto&) { f["id"] = ""; }, {}, "invalid request frame", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a newly signed frame, so one edit cannot reach the next case.
        Json frame = node_proof::node_connect_frame(key, kNonce, kTs);
        c.change(frame, key);
        const auto attempt = check_connect(frame.dump(), kNonce, kTs, c.policy);
        // Stops the test here when nothing was rejected, since the lines below dereference the
        // rejection.
        ASSERT_TRUE(attempt.rejection.has_value());
        EXPECT_FALSE(attempt.problems.empty());
        // The code is the same for each row. What tells the faults apart is the message and, for
        // protocol and device faults, the code inside the details.
        EXPECT_EQ(attempt.rejection->code, "INVALID_REQUEST");
        EXPECT_EQ(attempt.rejection->message, c.message);
        // An empty detail_code means that the details must be absent altogether, not present with
        // an empty code.
        if (c.detail_code.empty())
            EXPECT_FALSE(attempt.rejection->details.has_value());
        else
            EXPECT_EQ(attempt.rejection->details->value("code", ""), c.detail_code);
    }
}

TEST(ConnectCheck, ProtocolMismatchNamesTheExpectedProtocol) {
    const node_proof::Key key(1);
    const auto attempt = check_connect(node_proof::node_connect_frame(key, kNonce, kTs).dump(), kNonce, kTs,
                                       {.min_protocol = 3, .max_protocol = 3});
    ASSERT_TRUE(attempt.rejection.has_value());
    // The whole object is compared, so an added field fails the test. The node offers 4 to 4
    // against a policy of 3 to 3, and the details carry the 3 that the node should have offered.
    EXPECT_EQ(attempt.rejection->to_json(),
              Json::parse(R"({"code":"INVALID_REQUEST","message":"protocol mismatch","retryable":false,
                              "details":{"code":"PROTOCOL_MISMATCH","expectedProtocol":3}})"));

    // The protocol option sets both minProtocol and maxProtocol, so this node offers exactly the 3
    // that the policy accepts.
    const auto fallback = check_connect(node_proof::node_connect_frame(key, kNonce, kTs, {.protocol = 3}).dump(),
                                        kNonce, kTs, {.min_protocol = 3, .max_protocol = 3});
    EXPECT_FALSE(fallback.rejection.has_value());
    EXPECT_EQ(fallback.protocol, 3u);
}

TEST(ConnectCheck, OperatorProofCoversTheScopesInTheirOrder) {
    const node_proof::Key key(8);
    const std::vector<std::string> scopes{"operator.admin", "operator.read", "operator.write", "operator.approvals",
                                          "operator.pairing"};
    // Written out by hand because node_proof builds payloads for the node role only. Here the
    // scope field is filled with the names joined by commas, and the device token takes the token
    // field.
    const std::string payload = "v3|" + key.device_id() +
                                "|tarnwick-linux|ui|operator|operator.admin,operator.read,operator.write,"
                                "operator.approvals,operator.pairing|" +
                                std::to_string(kTs) + "|dev-token|" + kNonce + "|linux|desktop";
    const Json params{
        {"auth", {{"deviceToken", "dev-token"}}},
        {"caps", {"agent-kind", "health-summary"}},
        {"client",
         {{"deviceFamily", "desktop"}, {"id", "tarnwick-linux"}, {"mode", "ui"}, {"platform", "linux"}, {"version", "0.1.0"}}},
        {"commands", Json::array()},
        {"device",
         {{"id", key.device_id()},
          {"nonce", kNonce},
          {"publicKey", key.public_key_text()},
          {"signature", key.sign(payload)},
          {"signedAt", kTs}}},
        {"maxProtocol", 4},
        {"minProtocol", 4},
        {"permissions", Json::object()},
        {"role", "operator"},
        {"scopes", scopes},
    };
    const Json frame{{"id", "op-connect-1"}, {"method", "connect"}, {"params", params}, {"type", "req"}};
    const auto attempt = check_connect(frame.dump(), kNonce, kTs, {.require_device = true});
    // A rejected attempt also records a problem, as the table of faults checks, so front() has an
    // element whenever this message is evaluated.
    EXPECT_FALSE(attempt.rejection.has_value()) << attempt.problems.front();
    EXPECT_TRUE(attempt.device_verified);
    EXPECT_EQ(attempt.signed_payload, payload);
    EXPECT_EQ(attempt.scopes, scopes);
    EXPECT_EQ(attempt.protocol, 4u);

    // The same proof with the scopes in another order no longer holds.
    Json reordered = frame;
    // Only the sent list changes. The rebuilt payload then starts its scopes with
    // "operator.read,operator.admin" while the signature covers "operator.admin,operator.read".
    std::swap(reordered["params"]["scopes"][0], reordered["params"]["scopes"][1]);
    EXPECT_EQ(check_connect(reordered.dump(), kNonce, kTs, {}).rejection->details->value("code", ""),
              "DEVICE_AUTH_SIGNATURE_INVALID");

    // An operator without a device identity is refused unless the policy lets it in.
    Json anonymous = frame;
    anonymous["params"].erase("device");
    // The default policy is enough to refuse an operator without a device. The node case in the
    // table of faults sets require_device to get the same answer.
    EXPECT_EQ(check_connect(anonymous.dump(), kNonce, kTs, {}).rejection->details->value("code", ""),
              "DEVICE_IDENTITY_REQUIRED");
    EXPECT_FALSE(
        check_connect(anonymous.dump(), kNonce, kTs, {.operator_requires_device = false}).rejection.has_value());
}

TEST(ConnectCheck, NotJsonIsRefused) {
    // Text that does not parse gets the same message as a parsed frame of the wrong shape. The
    // null frame asserted below is what tells the two apart.
    const auto attempt = check_connect("{not json", kNonce, kTs, {});
    ASSERT_TRUE(attempt.rejection.has_value());
    EXPECT_EQ(attempt.rejection->message, "invalid request frame");
    EXPECT_TRUE(attempt.frame.is_null());
}

TEST(ConnectCheck, UnsortedKeysAreRecordedAndRefusedOnlyWhenRequired) {
    const node_proof::Key key(2);
    // The same frame with "type" first: a map that is not sorted.
    Json sorted = node_proof::node_connect_frame(key, kNonce, kTs);
    // Joined as text because dumping a Json object would put the keys back in order. Only the
    // outer object is out of order, with "type" ahead of "id"; the params keep their sorted form.
    const std::string unsorted = R"({"type":"req","id":"t-connect-1","method":"connect","params":)" +
                                 sorted["params"].dump() + "}";

    const auto lenient = check_connect(unsorted, kNonce, kTs, {});
    EXPECT_FALSE(lenient.keys_sorted);
    EXPECT_FALSE(lenient.rejection.has_value());
    // A recorded problem does not imply a rejection: the lenient policy notes the key order and
    // still accepts the frame.
    EXPECT_EQ(lenient.problems, std::vector<std::string>{"object keys are not sorted"});

    const auto strict = check_connect(unsorted, kNonce, kTs, {.require_sorted_keys = true});
    ASSERT_TRUE(strict.rejection.has_value());
    EXPECT_EQ(strict.rejection->message, "invalid request frame: object keys are not sorted");
}

// The result has three states: sorted, not sorted, and empty when the text is not complete JSON.
// Keys must strictly ascend, so a repeated "a" counts as unsorted. Each object is judged by
// itself: in the case with "x" nested under "a", the outer "b" follows the inner "x" and the text
// still counts as sorted.
TEST(ConnectCheck, KeysSortedLooksAtEveryObject) {
    struct Case {
        const char* text;
        std::optional<bool> expected;
    };
    const std::vector<Case> cases{
        {R"({"a":1,"b":2})", true},
        {R"({"b":1,"a":2})", false},
        {R"({"a":{"d":1,"c":2}})", false},
        {R"([{"a":1},{"z":1,"y":2}])", false},
        {R"({"a":1,"a":2})", false},
        {R"({"B":1,"a":2})", true},  // byte order: upper case first
        {R"({"a":[{"x":1}],"b":{"c":{}}})", true},
        {R"([])", true},
        {R"({"a":)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(test_gateway::keys_sorted(c.text), c.expected);
    }
}

TEST(ConnectCheck, CanonicalPayloadAndNormalisation) {
    // Space, tab and the no-break space are trimmed from the ends. The next check shows that only
    // ASCII letters are lowered, as "Ä" keeps its case.
    EXPECT_EQ(test_gateway::normalize_device_field(" \tMacOS\u00a0"), "macos");
    EXPECT_EQ(test_gateway::normalize_device_field("ÄPFEL"), "Äpfel");
    // The builder normalises the platform itself ("Linux" becomes "linux"), prints a zero
    // timestamp as "0", leaves an empty token as an empty field and copies the nonce as it is, bar
    // included.
    EXPECT_EQ(test_gateway::canonical_connect_payload({.device_id = "dev",
                                                       .client_id = "tarnwick-linux",
                                                       .client_mode = "ui",
                                                       .role = "operator",
                                                       .scopes = {"operator.admin", "operator.read"},
                                                       .signed_at = 0,
                                                       .token = "",
                                                       .nonce = "n|x",
                                                       .platform = "Linux",
                                                       .device_family = "desktop"}),
              "v3|dev|tarnwick-linux|ui|operator|operator.admin,operator.read|0||n|x|linux|desktop");
    const std::string key(32, '\0');
    // The id is the SHA-256 of the raw key bytes in lower-case hex, the same derivation that
    // node_proof::Key::device_id makes by its own means.
    EXPECT_EQ(test_gateway::device_id_for_public_key(key),
              "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

TEST(ConnectCheck, ErrorShapeHelpers) {
    // Optional fields are left out when unset: this shape has no "retryable" key, while the one
    // below gains "retryable" and "retryAfterMs" once they are assigned.
    EXPECT_EQ(test_gateway::ErrorShape::pairing_required("req-1").to_json(),
              Json::parse(R"({"code":"NOT_PAIRED","message":"pairing required",
                              "details":{"code":"PAIRING_REQUIRED","requestId":"req-1","reason":"not-paired",
                                         "pauseReconnect":true}})"));
    // The given code lands in the details; the outer code stays "INVALID_REQUEST".
    auto shape = test_gateway::ErrorShape::auth_failed("AUTH_TOKEN_MISMATCH", "bad token");
    shape.retryable = true;
    shape.retry_after_ms = 45000;
    EXPECT_EQ(shape.to_json(), Json::parse(R"({"code":"INVALID_REQUEST","message":"bad token","retryable":true,
                                               "retryAfterMs":45000,"details":{"code":"AUTH_TOKEN_MISMATCH"}})"));
}

}  // namespace

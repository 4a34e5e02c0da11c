/*
 * Checks a node's side of the gateway protocol: how inbound invocation payloads are read, what is
 * sent back for results and progress, and how connect options, hello replies and errors take
 * shape. The parsers are driven by tables of payloads, each paired with the text of its refusal or
 * with an empty string for acceptance. Connect options are built, finalized with a nonce and a
 * time, then written as JSON, and the device proof is verified again from that JSON alone plus the
 * expected token. A small transport stub supplies the hello for the session test.
 */
#include "node_host/node.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/json_compact.hpp"

namespace node_host::node {
namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------------------------
// "node.invoke.request"

struct RequestCase {
    // Goes into the failure trace, since the assertions sit in one shared loop and their line does
    // not tell which row failed.
    std::string name;
    Json payload;
    // In the invocation request test a text ending in ": " is matched as a prefix; the input and
    // cancel tests compare the whole text.
    std::string error;  // empty: accepted
};

// Several rows break more than one rule, so the expected text also fixes which check runs first.
// With id "" and paramsJSON "{" the paramsJSON refusal wins, because that text is parsed before
// the empty checks. With id, node id and command all empty, the id is reported, then the node id,
// then the command.
TEST(ParseInvocation, RefusalsInTheirOrder) {
    // Null is not treated alike everywhere: it passes for sessionKey and paramsJSON but is refused
    // for timeoutMs and idempotencyKey. A timeout must be an unsigned integer, so 1000.0 is
    // refused although it is whole, while 0 is accepted. The empty checks do not trim, so an id of
    // one space passes. A "params" member is refused even when null or when a valid paramsJSON
    // stands beside it.
    const std::vector<RequestCase> cases = {
        {"array payload", Json::array({"a", "b", "c"}),
         "invalid node.invoke.request: invalid type: sequence, expected struct Payload"},
        {"missing id", Json{{"nodeId", "n"}, {"command", "c"}},
         "invalid node.invoke.request: missing field `id`"},
        {"id of another type", Json{{"id", 5}, {"nodeId", "n"}, {"command", "c"}},
         "invalid node.invoke.request: invalid type: integer `5`, expected a string"},
        {"null timeout", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"timeoutMs", nullptr}},
         "invalid node.invoke.request: invalid type: null, expected u64"},
        {"negative timeout", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"timeoutMs", -1}},
         "invalid node.invoke.request: invalid value: integer `-1`, expected u64"},
        {"fractional timeout", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"timeoutMs", 1.5}},
         "invalid node.invoke.request: invalid type: floating point `1.5`, expected u64"},
        {"float timeout", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"timeoutMs", 1000.0}},
         "invalid node.invoke.request: invalid type: floating point `1000.0`, expected u64"},
        {"null idempotency key", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"idempotencyKey", nullptr}},
         "invalid node.invoke.request: invalid type: null, expected a string"},
        {"direct params object",
         Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"params", Json::object()}, {"paramsJSON", "{}"}},
         "invalid node.invoke.request: direct params are unsupported; use paramsJSON"},
        {"direct params null", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"params", nullptr}},
         "invalid node.invoke.request: direct params are unsupported; use paramsJSON"},
        {"params parsed before empty checks", Json{{"id", ""}, {"nodeId", "n"}, {"command", "c"}, {"paramsJSON", "{"}},
         "invalid invocation paramsJSON: "},
        {"trailing text after params", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"paramsJSON", "{} x"}},
         "invalid invocation paramsJSON: "},
        {"empty id", Json{{"id", ""}, {"nodeId", ""}, {"command", ""}}, "invocation id must not be empty"},
        {"empty node id", Json{{"id", "i"}, {"nodeId", ""}, {"command", ""}}, "invocation node id must not be empty"},
        {"empty command", Json{{"id", "i"}, {"nodeId", "n"}, {"command", ""}}, "invocation command must not be empty"},
        {"empty idempotency key", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"idempotencyKey", ""}},
         "invocation idempotency key must not be empty"},
        {"empty session key", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"sessionKey", ""}},
         "invocation session key must not be empty"},
        {"blank keys pass", Json{{"id", " "}, {"nodeId", "n"}, {"command", "c"}, {"idempotencyKey", " "}}, ""},
        {"zero timeout", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"timeoutMs", 0}}, ""},
        {"unknown members ignored", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"extra", {1, 2}}}, ""},
        {"null session key and params", Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}, {"sessionKey", nullptr},
                                             {"paramsJSON", nullptr}},
         ""},
    };
    // The same three steps serve every row: parse, stop early for an accepted payload, otherwise
    // compare kind and text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_invocation(c.payload, std::nullopt);
        if (c.error.empty()) {
            // The streamed operand is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
            continue;
        }
        // This has to be fatal, because reading error() from a result that holds a value is
        // undefined. It also ends the whole test, so later rows do not run after such a failure.
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind(), ClientError::Kind::InvalidFrame);
        // Used by the two malformed paramsJSON rows, "{" and "{} x". The detail after the colon is
        // left open, so a change in its wording does not break the test.
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(parsed.error().text().starts_with(c.error)) << parsed.error().text();
        } else {
            EXPECT_EQ(parsed.error().text(), c.error);
        }
    }
}

TEST(ParseInvocation, ReadsEveryField) {
    const auto now = Clock::now();
    // The leading spaces and the trailing newline are deliberate. They would vanish if the text
    // were written again from the parsed value, so they show that raw_params keeps the received
    // bytes.
    const std::string params_text = "  {\"path\": \"/tmp\", \"n\": [1, 2]}\n";
    auto parsed = parse_invocation(Json{{"id", "inv-1"},
                                        {"nodeId", "node-a"},
                                        {"command", "fs.listDir"},
                                        {"paramsJSON", params_text},
                                        {"timeoutMs", 5000},
                                        {"idempotencyKey", "k"},
                                        {"sessionKey", "s"}},
                                   now);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->id, "inv-1");
    EXPECT_EQ(parsed->node_id, "node-a");
    EXPECT_EQ(parsed->command, "fs.listDir");
    // Compared as JSON values, so spacing and member order do not count here; the next two checks
    // cover the exact text and its byte length.
    EXPECT_EQ(parsed->params, (Json{{"path", "/tmp"}, {"n", {1, 2}}}));
    EXPECT_EQ(parsed->raw_params, params_text);
    EXPECT_EQ(parsed->raw_params_size, params_text.size());
    EXPECT_EQ(parsed->timeout_ms, 5000u);
    EXPECT_EQ(parsed->idempotency_key, "k");
    EXPECT_EQ(parsed->session_key, "s");
    // The receipt time is handed in by the caller and stored as given, which lets the test compare
    // it exactly instead of allowing for clock drift.
    EXPECT_EQ(parsed->received_at, now);

    // With only the three required members present, each optional one must stay distinguishable
    // from an empty value: params is JSON null, raw_params is absent rather than "", and its size
    // is 0.
    auto bare = parse_invocation(Json{{"id", "i"}, {"nodeId", "n"}, {"command", "c"}}, std::nullopt);
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->params.is_null());
    EXPECT_EQ(bare->raw_params_size, 0u);
    EXPECT_FALSE(bare->raw_params.has_value());
    EXPECT_FALSE(bare->timeout_ms.has_value());
    EXPECT_EQ(bare->received_at, std::nullopt);
}

TEST(ParseInvocation, RefusalDisplaysAsInvalidFrame) {
    auto parsed = parse_invocation(Json{{"nodeId", "n"}, {"command", "c"}}, std::nullopt);
    ASSERT_FALSE(parsed.has_value());
    // to_string() puts the wording of the error kind in front, whereas text(), used in the tables
    // above, returns the detail without it.
    EXPECT_EQ(parsed.error().to_string(), "Gateway frame was invalid: invalid node.invoke.request: missing field `id`");
}

// ---------------------------------------------------------------------------------------------------------------
// "node.invoke.input" and "node.invoke.cancel"

TEST(ParseInvocationInput, ObjectAndArrayForms) {
    // The same input is written in both accepted forms. The array has no names, so its order
    // carries the meaning: id, nodeId, seq, payloadJSON.
    auto object = parse_invocation_input(Json{{"id", "i"}, {"nodeId", "n"}, {"seq", 3}, {"payloadJSON", "{\"a\":1}"}});
    auto array = parse_invocation_input(Json::array({"i", "n", 3, "{\"a\":1}"}));
    ASSERT_TRUE(object.has_value()) << object.error();
    ASSERT_TRUE(array.has_value()) << array.error();
    // Pointers to the two held values let one set of checks cover both forms. Dereferencing is
    // valid only because both results were asserted to hold a value just above.
    for (const auto* input : {&*object, &*array}) {
        EXPECT_EQ(input->id, "i");
        EXPECT_EQ(input->node_id, "n");
        EXPECT_EQ(input->seq, 3u);
        // The payload stays the text it arrived as; unlike paramsJSON of a request, it is not
        // turned into a JSON value here.
        EXPECT_EQ(input->payload, "{\"a\":1}");
    }
}

TEST(ParseInvocationInput, Refusals) {
    // 16 KiB is 16 * 1024 = 16384 bytes, and the limit is inclusive: this length passes and one
    // more "x", 16385, is refused. A run of "x" is not JSON, so its acceptance also shows that the
    // content is not parsed at this stage.
    const std::string at_limit(16384, 'x');
    // This payload is stricter than a request: an unknown member is refused instead of ignored.
    // The array form needs exactly four elements, and three or five give different texts. When
    // both ids are empty, the invocation id is reported first.
    const std::vector<RequestCase> cases = {
        {"unknown member", Json{{"id", "i"}, {"nodeId", "n"}, {"seq", 0}, {"payloadJSON", ""}, {"extra", 1}},
         "invalid node.invoke.input: unknown field `extra`, expected one of `id`, `nodeId`, `seq`, `payloadJSON`"},
        {"missing payload", Json{{"id", "i"}, {"nodeId", "n"}, {"seq", 0}},
         "invalid node.invoke.input: missing field `payloadJSON`"},
        {"negative seq", Json{{"id", "i"}, {"nodeId", "n"}, {"seq", -1}, {"payloadJSON", ""}},
         "invalid node.invoke.input: invalid value: integer `-1`, expected u64"},
        {"short array", Json::array({"i", "n", 0}),
         "invalid node.invoke.input: invalid length 3, expected struct Payload with 4 elements"},
        {"long array", Json::array({"i", "n", 0, "", 1}),
         "invalid node.invoke.input: invalid length 5, expected fewer elements in array"},
        {"string payload", Json("x"), "invalid node.invoke.input: invalid type: string \"x\", expected struct Payload"},
        {"payload at the limit", Json{{"id", "i"}, {"nodeId", "n"}, {"seq", 0}, {"payloadJSON", at_limit}}, ""},
        {"payload over the limit", Json{{"id", "i"}, {"nodeId", "n"}, {"seq", 0}, {"payloadJSON", at_limit + "x"}},
         "node.invoke.input payloadJSON exceeds 16 KiB"},
        {"empty id", Json{{"id", ""}, {"nodeId", ""}, {"seq", 0}, {"payloadJSON", ""}},
         "input invocation id must not be empty"},
        {"empty node id", Json{{"id", "i"}, {"nodeId", ""}, {"seq", 0}, {"payloadJSON", ""}},
         "input invocation node id must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_invocation_input(c.payload);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed.has_value()) << parsed.error();
            continue;
        }
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().kind(), ClientError::Kind::InvalidFrame);
        // Compared in full, since none of these refusals carries a variable tail.
        EXPECT_EQ(parsed.error().text(), c.error);
    }
}

TEST(ParseInvocationCancel, FormsAndRefusals) {
    // The object form tolerates extra members such as "reason", but the array form must have
    // exactly two elements, so the same extra value as a third element is refused.
    const std::vector<RequestCase> cases = {
        {"object with extra members", Json{{"invokeId", "i"}, {"nodeId", "n"}, {"reason", "user"}}, ""},
        {"array", Json::array({"i", "n"}), ""},
        {"array of three", Json::array({"i", "n", "x"}),
         "invalid node.invoke.cancel: invalid length 3, expected fewer elements in array"},
        {"array of one", Json::array({"i"}),
         "invalid node.invoke.cancel: invalid length 1, expected struct Payload with 2 elements"},
        {"missing node id", Json{{"invokeId", "i"}}, "invalid node.invoke.cancel: missing field `nodeId`"},
        {"empty invoke id", Json{{"invokeId", ""}, {"nodeId", "n"}}, "cancelled invocation id must not be empty"},
        {"empty node id", Json{{"invokeId", "i"}, {"nodeId", ""}}, "cancelled invocation node id must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_invocation_cancel(c.payload);
        if (c.error.empty()) {
            // Fatal, because the fields are read right after. Both accepted rows carry the same
            // two ids, so the expected values can be written once here.
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(parsed->invoke_id, "i");
            EXPECT_EQ(parsed->node_id, "n");
            continue;
        }
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().text(), c.error);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Result and progress parameters.

TEST(InvocationResultParams, SuccessAndFailureShapes) {
    // Only the two ids are set, because they are the only parts of the invocation that show up in
    // the written parameters.
    NodeInvocation invocation;
    invocation.id = "inv-1";
    invocation.node_id = "node-a";

    auto success = invocation_result_params(invocation, InvocationResult::success(nullptr));
    ASSERT_TRUE(success.has_value());
    // A null payload is still written as a member, so a success without data keeps the same shape
    // as one with data. Comparing the dumped text works because the library's default object type
    // sorts its keys.
    EXPECT_EQ(success->dump(), R"({"id":"inv-1","nodeId":"node-a","ok":true,"payload":null})");

    auto failed = invocation_result_params(invocation, InvocationResult::failure("E", "went wrong"));
    ASSERT_TRUE(failed.has_value());
    // A failure replaces "payload" with an "error" object and sets "ok" to false.
    EXPECT_EQ(failed->dump(),
              R"({"error":{"code":"E","message":"went wrong"},"id":"inv-1","nodeId":"node-a","ok":false})");

    // A failure needs both a code and a message. The pair below with both empty gets the text
    // about the code, which shows that the code is checked first.
    auto no_message = invocation_result_params(invocation, InvocationResult::failure("E", ""));
    ASSERT_FALSE(no_message.has_value());
    EXPECT_EQ(no_message.error().text(), "error message must not be empty");
    auto no_code = invocation_result_params(invocation, InvocationResult::failure("", ""));
    ASSERT_FALSE(no_code.has_value());
    EXPECT_EQ(no_code.error().text(), "error code must not be empty");

    // Progress names the invocation "invokeId" where a result uses "id". An empty chunk is allowed
    // and is written as "", not left out.
    EXPECT_EQ(invocation_progress_params("inv-1", "node-a", 7, "").dump(),
              R"({"chunk":"","invokeId":"inv-1","nodeId":"node-a","seq":7})");
}

// There are two ways to the same bytes: building the parameters as JSON and writing them, or
// placing an already written payload into the success text. They must agree exactly, including
// escapes and key order, or the receiver's view would depend on which way was taken.
TEST(InvocationResultParams, ASuccessWrittenAsTextIsTheTextOfItsParameters) {
    NodeInvocation invocation;
    // The quotes and the newline must be escaped in JSON, so inserting the id unescaped would
    // produce a different and broken text.
    invocation.id = "inv \"2\"\n";
    invocation.node_id = "n\xc3\xa9ud";
    // Covers null, an empty object and a nested value with non-ASCII text and a fraction. The keys
    // are given as "z" then "a" so that the writer's ordering takes part in the comparison.
    const std::vector<Json> payloads = {nullptr, Json::object(),
                                        Json{{"z", 1}, {"a", Json::array({"caf\xc3\xa9", 2.5})}}};
    for (const auto& payload : payloads) {
        const std::string payload_text = base::json::write_compact(payload);
        auto params = invocation_result_params(invocation, InvocationResult::success(payload));
        ASSERT_TRUE(params.has_value());
        EXPECT_EQ(invocation_success_text(invocation, payload_text), base::json::write_compact(*params));
    }
    // The written text travels with the result but does not tell it apart from the same result without it.
    EXPECT_EQ(InvocationResult::success(Json{{"a", 1}}, R"({"a":1})"), InvocationResult::success(Json{{"a", 1}}));
}

// ---------------------------------------------------------------------------------------------------------------
// Connect options.

identity::NodeIdentity test_identity() {
    // The secret is the fixed run 1, 2, 3 and so on, so each call yields the same identity and a
    // failure can be repeated.
    identity::SecretBytes secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
    return identity::NodeIdentity::from_secret_bytes(secret);
}

// Checks the proof of finished options against the payload the gateway rebuilds from what it received.
void expect_valid_proof(const Json& params, const std::string& expected_token) {
    // Must come before the lookup, because operator[] on a const JSON object requires the key to
    // exist. A fatal check in a helper returns only from the helper, so the calling test goes on
    // after it.
    ASSERT_TRUE(params.contains("device"));
    const Json& device = params["device"];
    const Json& client = params["client"];
    // The family stays absent when it was not sent, and is not turned into "", so that the payload
    // is rebuilt from just what the receiver was given.
    std::optional<std::string> family;
    if (client.contains("deviceFamily")) family = client["deviceFamily"].get<std::string>();
    // Everything except the token is taken from the sent JSON, so signing one platform or nonce
    // and sending another fails verification. The token comes from the caller because several may
    // be sent while just one of them is signed.
    const std::string payload = identity::canonical_connect_payload(
        device["id"].get<std::string>(), device["signedAt"].get<std::uint64_t>(), expected_token,
        device["nonce"].get<std::string>(), client["platform"].get<std::string>(), family);
    // Both values travel as base64url without padding, so a decoder that insists on "=" would not
    // fit here.
    auto key = base::base64url_decode_unpadded(device["publicKey"].get<std::string>());
    auto signature = base::base64url_decode_unpadded(device["signature"].get<std::string>());
    ASSERT_TRUE(key.has_value());
    ASSERT_TRUE(signature.has_value());
    // The lengths must be checked before the copies below, which write into fixed-size arrays and
    // do no bounds checking of their own.
    ASSERT_EQ(key->size(), 32u);
    ASSERT_EQ(signature->size(), 64u);
    identity::PublicKey public_key{};
    identity::Signature sig{};
    std::copy(key->begin(), key->end(), public_key.begin());
    std::copy(signature->begin(), signature->end(), sig.begin());
    // The view borrows the bytes of the local payload string, which outlives the call. The payload
    // is printed on failure so the signed fields can be compared by eye.
    EXPECT_TRUE(identity::verify_signature(
        public_key, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), sig))
        << payload;
}

TEST(NodeConnectOptions, DefaultParameters) {
    NodeConnectOptions options("0.1.0", "linux");
    auto params = options.to_params();
    ASSERT_TRUE(params.has_value());
    // By default the range spans protocols 3 to 4. The empty scopes list is still written, while
    // members that were not set, such as auth, caps and device, are left out entirely.
    EXPECT_EQ(params->dump(),
              R"({"client":{"id":"node-host","mode":"node","platform":"linux","version":"0.1.0"},)"
              R"("maxProtocol":4,"minProtocol":3,"role":"node","scopes":[]})");
}

// Finalizing succeeds with or without activation; the flag only decides whether capabilities,
// commands and permissions reach the parameters.
TEST(NodeConnectOptions, ActivationDecidesWhatIsAdvertised) {
    NodeConnectOptions options("0.1.0", "linux");
    options.capability("system").command("system.run");
    // A permission declared false is information too: once activated, it must be sent as false and
    // not dropped.
    options.declared_permissions["camera"] = false;

    // Finalizing returns a separate object and leaves the options usable, which is why the same
    // options can be finalized again after the flag changes.
    auto inactive = options.finalize_identity("nonce", 1);
    ASSERT_TRUE(inactive.has_value());
    auto inactive_params = inactive->to_params();
    EXPECT_FALSE(inactive_params->contains("caps"));
    EXPECT_FALSE(inactive_params->contains("commands"));
    EXPECT_FALSE(inactive_params->contains("permissions"));
    // No identity was given, so there is nothing to sign with and no device block appears, even
    // though a nonce was supplied.
    EXPECT_FALSE(inactive_params->contains("device"));

    options.activated = true;
    auto active = options.finalize_identity("nonce", 1);
    ASSERT_TRUE(active.has_value());
    auto params = active->to_params();
    EXPECT_EQ((*params)["caps"], Json::array({"system"}));
    EXPECT_EQ((*params)["commands"], Json::array({"system.run"}));
    EXPECT_EQ((*params)["permissions"], (Json{{"camera", false}}));
}

// The proof covers a single token, chosen in the order token, device token, bootstrap token, while
// all given credentials are still sent. A password does not take part, so with only a password the
// signed token is empty.
TEST(NodeConnectOptions, SignsTheFirstPresentToken) {
    struct Case {
        std::string name;
        ConnectAuth auth;
        std::string signed_token;
        Json sent;
    };
    // The initializers follow the field order token, bootstrap, device, password. That differs
    // from the signing order: with "b" and "d" both set, the later field "d" is the one signed.
    const std::vector<Case> cases = {
        {"token wins", ConnectAuth{"t", "b", "d", std::nullopt}, "t",
         Json{{"bootstrapToken", "b"}, {"deviceToken", "d"}, {"token", "t"}}},
        {"device token next", ConnectAuth{std::nullopt, "b", "d", std::nullopt}, "d",
         Json{{"bootstrapToken", "b"}, {"deviceToken", "d"}}},
        {"bootstrap token last", ConnectAuth{std::nullopt, "b", std::nullopt, std::nullopt}, "b",
         Json{{"bootstrapToken", "b"}}},
        {"password never signed", ConnectAuth{std::nullopt, std::nullopt, std::nullopt, "pw"}, "",
         Json{{"password", "pw"}}},
        {"empty auth block", ConnectAuth{}, "", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeConnectOptions options("0.1.0", "linux");
        // Set so that the proof is also checked with a device family present; the legacy test
        // covers its absence.
        options.client.device_family = "Linux";
        options.auth(c.auth).identity(test_identity());
        auto finished = options.finalize_identity("nonce-1", 1700000000000);
        ASSERT_TRUE(finished.has_value());
        auto params = finished->to_params();
        ASSERT_TRUE(params.has_value());
        // An auth block that was set but holds nothing is sent as {}, which differs from leaving
        // the member out.
        EXPECT_EQ((*params)["auth"], c.sent);
        EXPECT_EQ((*params)["device"]["nonce"], "nonce-1");
        EXPECT_EQ((*params)["device"]["signedAt"], 1700000000000u);
        // Checks the signature against the token expected for this row; signing another of the
        // sent tokens would fail here.
        expect_valid_proof(*params, c.signed_token);
    }
}

TEST(NodeConnectOptions, LegacyProtocolSignsLegacyPlatform) {
    struct Case {
        std::string platform;
        std::string sent;
    };
    // The renaming is an exact match: "macos" becomes "darwin" and "windows" becomes "win32", but
    // "MacOS" passes through unchanged, as "linux" does.
    for (const auto& c : {Case{"macos", "darwin"}, Case{"windows", "win32"}, Case{"linux", "linux"},
                          Case{"MacOS", "MacOS"}}) {
        SCOPED_TRACE(c.platform);
        NodeConnectOptions options("0.1.0", c.platform);
        options.client.device_family = "Mac";
        options.identity(test_identity());
        // Called before finalizing, so the proof is made over the legacy form. If the platform
        // were renamed only after signing, the receiver would rebuild a different payload and the
        // signature would not match.
        options.for_protocol(false);
        auto finished = options.finalize_identity("n", 5);
        ASSERT_TRUE(finished.has_value());
        auto params = finished->to_params();
        EXPECT_EQ((*params)["client"]["platform"], c.sent);
        // The family was set above but must not be sent in the legacy form, and the proof check
        // below therefore expects it to be unsigned as well.
        EXPECT_FALSE((*params)["client"].contains("deviceFamily"));
        EXPECT_EQ((*params)["minProtocol"], 3);
        EXPECT_EQ((*params)["maxProtocol"], 3);
        // No auth was set, so the proof is made over an empty token.
        expect_valid_proof(*params, "");
    }

    // The modern form narrows the range to 4 alone, keeps the platform name as given and sends the
    // device family.
    NodeConnectOptions modern("0.1.0", "macos");
    modern.client.device_family = "Mac";
    modern.for_protocol(true);
    auto params = modern.to_params();
    EXPECT_EQ((*params)["client"]["platform"], "macos");
    EXPECT_EQ((*params)["client"]["deviceFamily"], "Mac");
    EXPECT_EQ((*params)["minProtocol"], 4);
    EXPECT_EQ((*params)["maxProtocol"], 4);
}

// A proof belongs to the key that made it. Keeping it after the identity changes would send a
// signature from the earlier identity, so setting an identity clears it.
TEST(NodeConnectOptions, NewIdentityDropsAnEarlierProof) {
    NodeConnectOptions options("0.1.0", "linux");
    options.identity(test_identity());
    auto finished = options.finalize_identity("n", 1);
    ASSERT_TRUE(finished.has_value());
    ASSERT_TRUE(finished->device.has_value());
    // In the finalized options the proof has taken the place of the identity: the device block is
    // set and the identity is gone.
    EXPECT_FALSE(finished->node_identity.has_value());
    finished->identity(test_identity());
    EXPECT_FALSE(finished->device.has_value());
    EXPECT_FALSE(finished->to_params()->contains("device"));
}

TEST(NodeConnectOptions, OptionalClientFieldsAndWriterFailure) {
    NodeConnectOptions options("0.1.0", "linux");
    options.client.display_name = "Desk";
    options.client.instance_id = "inst";
    // Set but empty is not the same as unset: the check below expects "pathEnv" to be sent as "".
    options.path_env = "";
    auto params = options.to_params();
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ((*params)["client"].dump(),
              R"({"displayName":"Desk","id":"node-host","instanceId":"inst","mode":"node","platform":"linux","version":"0.1.0"})");
    EXPECT_EQ((*params)["pathEnv"], "");

    // The byte 0xff cannot occur in UTF-8, so this text cannot be written as JSON. The failure
    // must come back as an error value with a message, not as an exception.
    options.client.display_name = std::string("bad \xff text");
    auto refused = options.to_params();
    ASSERT_FALSE(refused.has_value());
    EXPECT_FALSE(refused.error().empty());
}

// ---------------------------------------------------------------------------------------------------------------
// Hello and errors.

TEST(Hello, ProtocolMustFitTheAttempt) {
    struct Case {
        Json hello;
        std::uint32_t attempted;
        bool fits;
    };
    // An attempt at 4 accepts only 4, so both 3 and 5 fail. An attempt at 3 accepts 3 and 4 but
    // not 2. The value must be a JSON integer: 4.0, "4" and a missing member do not fit.
    const std::vector<Case> cases = {
        {Json{{"protocol", 4}}, 4, true},   {Json{{"protocol", 3}}, 4, false},
        {Json{{"protocol", 5}}, 4, false},  {Json{{"protocol", -4}}, 4, false},
        {Json{{"protocol", 4.0}}, 4, false}, {Json::object(), 4, false},
        {Json{{"protocol", "4"}}, 4, false}, {Json{{"protocol", 3}}, 3, true},
        {Json{{"protocol", 4}}, 3, true},   {Json{{"protocol", 2}}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hello.dump() + " for " + std::to_string(c.attempted));
        EXPECT_EQ(hello_protocol_fits(c.hello, c.attempted), c.fits);
    }
}

// A transport whose only useful answer is its hello. Requests and events end at once with a closed
// error, so a session can be built on it without a connection.
class HelloOnly final : public SessionTransport {
public:
    explicit HelloOnly(Json hello) : hello_(std::move(hello)) {}
    Awaitable<std::expected<Json, ClientError>> request(std::string, Json) override {
        co_return std::unexpected(ClientError::closed("test"));
    }
    Awaitable<std::expected<GatewayEvent, ClientError>> next_event() override {
        co_return std::unexpected(ClientError::closed("test"));
    }
    void retire() override {}
    bool is_retired() const override { return false; }
    const Json& hello() const override { return hello_; }

private:
    // Owned here because hello() hands out a reference, which stays valid only as long as the
    // transport does.
    Json hello_;
};

TEST(NodeSession, IssuedDeviceTokenOnlyWhenANonEmptyString) {
    struct Case {
        Json hello;
        std::optional<std::string> token;
    };
    // A wrong type at either level, an "auth" that is a string or a token that is a number, reads
    // as no token, not as an error. An empty token is treated the same way.
    const std::vector<Case> cases = {
        {Json{{"auth", {{"deviceToken", "dt-1"}}}}, "dt-1"},
        {Json{{"auth", {{"deviceToken", ""}}}}, std::nullopt},
        {Json{{"auth", {{"deviceToken", 5}}}}, std::nullopt},
        {Json{{"auth", "dt"}}, std::nullopt},
        {Json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hello.dump());
        NodeSession session(std::make_shared<HelloOnly>(c.hello), {}, true);
        EXPECT_EQ(session.issued_device_token(), c.token);
    }
}

TEST(ClientError, TextsAndGatewayMapping) {
    namespace gs = gateway_client::session;
    gs::Rejection rejection;
    rejection.method = "connect";
    rejection.code = "NOT_PAIRED";
    rejection.message = "pairing required";
    // Does not appear in the expected text; it is set so that the rejection carries more than its
    // code and message when it is compared after mapping.
    rejection.retry_after_ms = 5;

    struct Case {
        gs::ClientError from;
        ClientError::Kind kind;
        std::string text;
    };
    // The mapping is not one to one: an invalid header becomes InvalidUrl, just as an invalid URL
    // does, and its own message follows the shared prefix.
    const std::vector<Case> cases = {
        {gs::ClientError::invalid_url("bad"), ClientError::Kind::InvalidUrl, "invalid Gateway URL: bad"},
        {gs::ClientError::invalid_header("invalid HTTP header name"), ClientError::Kind::InvalidUrl,
         "invalid Gateway URL: invalid HTTP header name"},
        {gs::ClientError::insecure_plaintext(), ClientError::Kind::InsecurePlaintext,
         "plaintext WebSocket is allowed only for trusted local or private Gateways"},
        {gs::ClientError::connect("refused"), ClientError::Kind::Connect, "Gateway connection failed: refused"},
        {gs::ClientError::tls("x"), ClientError::Kind::Tls, "Gateway TLS validation failed: x"},
        {gs::ClientError::connect_timeout(), ClientError::Kind::ConnectTimeout, "Gateway connection timed out"},
        {gs::ClientError::challenge_timeout(), ClientError::Kind::ChallengeTimeout,
         "Gateway connect challenge timed out"},
        {gs::ClientError::invalid_challenge("x"), ClientError::Kind::InvalidChallenge,
         "Gateway connect challenge was invalid: x"},
        {gs::ClientError::connect_params("x"), ClientError::Kind::ConnectParams,
         "connect parameter callback failed: x"},
        {gs::ClientError::rejected(rejection), ClientError::Kind::Rejected,
         "Gateway rejected connect: NOT_PAIRED: pairing required"},
        {gs::ClientError::request_timeout("chat.send"), ClientError::Kind::RequestTimeout,
         "Gateway request timed out: chat.send"},
        {gs::ClientError::write_timeout("request"), ClientError::Kind::WriteTimeout,
         "Gateway write timed out: request"},
        {gs::ClientError::closed("gone"), ClientError::Kind::Closed, "Gateway session is closed: gone"},
        {gs::ClientError::invalid_frame("x"), ClientError::Kind::InvalidFrame, "Gateway frame was invalid: x"},
        {gs::ClientError::lagged(7), ClientError::Kind::Lagged, "event consumer fell behind by 7 events"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto mapped = map_gateway_error(c.from);
        EXPECT_EQ(mapped.kind(), c.kind);
        EXPECT_EQ(mapped.to_string(), c.text);
    }
    auto mapped = map_gateway_error(gs::ClientError::rejected(rejection));
    // Fatal, since the pointer is dereferenced on the next line. The whole rejection must survive
    // the mapping, not just its text.
    ASSERT_NE(mapped.rejection(), nullptr);
    EXPECT_EQ(*mapped.rejection(), rejection);
    EXPECT_EQ(map_gateway_error(gs::ClientError::lagged(7)).lagged_count(), 7u);

    EXPECT_EQ(ClientError::not_activated().to_string(), "the embedding did not activate this node connection");
    // The expected text is put together from the identity error's own message, so only the prefix
    // is fixed here.
    EXPECT_EQ(ClientError::identity(identity::IdentityError::invalid_public_key()).to_string(),
              "node identity failed: " + identity::IdentityError::invalid_public_key().message());
}

}  // namespace
}  // namespace node_host::node

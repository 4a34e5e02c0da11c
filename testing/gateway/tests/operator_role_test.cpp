// The gateway's operator role, driven by a bare WebSocket client that signs its connect the way an operator does.
#include "test_gateway/test_gateway.hpp"
#include "test_gateway/chat_transcript.hpp"

#include <gtest/gtest.h>

#include "bare_client.hpp"
#include "node_proof.hpp"

namespace {

using namespace std::chrono_literals;
using test_gateway::AuthKind;
using test_gateway::ErrorShape;
using test_gateway::Json;
using test_gateway::Reply;
using test_gateway::TestGateway;

// How long a test waits for what the normal path brings; only a fault uses it up.
constexpr auto kWait = 20s;

// The order matters: the names are signed joined in this order and sent in the same order, and the
// expected hello lists them this way too.
const std::vector<std::string> kScopes{"operator.admin", "operator.read", "operator.write", "operator.approvals",
                                       "operator.pairing"};

// The default value describes a valid operator without a credential. Each optional field bends one
// part of the proof and leaves the rest correct.
struct OperatorConnect {
    Json auth = Json::object();             // sent as "auth" unless empty
    std::optional<std::string> signed_nonce{};  // signed and sent as device.nonce instead of the challenge's
    std::optional<std::string> device_id{};     // sent as device.id instead of the key's
    std::optional<std::string> signed_token{};  // signed instead of the credential's token
    // When false, the whole device block is left out, and with it the signature, so the other
    // proof options have no effect.
    bool with_device = true;
};

// An operator's "connect" frame, its proof written out here from the signed-payload rules on their own.
Json operator_connect_frame(const node_proof::Key& key, const std::string& nonce, std::uint64_t ts,
                            const OperatorConnect& how = {}) {
    std::string token;
    // A later match overwrites an earlier one, so "token" wins over "deviceToken". A password is
    // not looked at, which leaves the signed token field empty for it.
    for (const char* k : {"deviceToken", "token"})
        if (how.auth.contains(k)) token = how.auth[k].get<std::string>();
    std::string scopes;
    // The separator is empty only before the first name, giving "operator.admin,operator.read" and
    // so on without a leading comma.
    for (const auto& s : kScopes) scopes += (scopes.empty() ? "" : ",") + s;
    // The replacement goes into both the payload and device.nonce, so the signature matches what
    // is sent and the nonce check is what fails. NodeConnect's option of the same name changes the
    // signed text alone.
    const std::string used_nonce = how.signed_nonce.value_or(nonce);
    // Signs the key's own id even when device_id overrides the one sent. Platform and family are
    // written in normalised form already, so they match the params without any conversion.
    const std::string payload = "v3|" + key.device_id() + "|tarnwick-linux|ui|operator|" + scopes + "|" +
                                std::to_string(ts) + "|" + how.signed_token.value_or(token) + "|" + used_nonce +
                                "|linux|desktop";
    Json params{
        {"caps", {"agent-kind", "health-summary", "inline-widgets"}},
        {"client",
         {{"deviceFamily", "desktop"}, {"id", "tarnwick-linux"}, {"mode", "ui"}, {"platform", "linux"}, {"version", "0.1.0"}}},
        {"commands", Json::array()},
        {"maxProtocol", 4},
        {"minProtocol", 4},
        {"permissions", Json::object()},
        {"role", "operator"},
        {"scopes", kScopes},
    };
    // Without a credential the "auth" key is absent, as in the node's frame.
    if (!how.auth.empty()) params["auth"] = how.auth;
    if (how.with_device)
        params["device"] = Json{{"id", how.device_id.value_or(key.device_id())},
                                {"nonce", used_nonce},
                                {"publicKey", key.public_key_text()},
                                {"signature", key.sign(payload)},
                                {"signedAt", ts}};
    return Json{{"id", "op-1"}, {"method", "connect"}, {"params", params}, {"type", "req"}};
}

// Opens the connection only. The gateway's challenge is still unread, so a handshake has to be the
// first thing done with the client.
bare::Client connect_client(const TestGateway& gateway) { return bare::connect_or_throw({.port = gateway.port()}); }

using bare::read_json;

// Reads the challenge, sends the operator's connect and returns the gateway's answer.
Json operator_handshake(bare::Client& client, const node_proof::Key& key, const OperatorConnect& how = {}) {
    const Json challenge = read_json(client);
    // Throws because the fatal gtest assertions work only in functions returning void, and this
    // one returns the answer.
    if (challenge.value("event", "") != "connect.challenge")
        throw std::runtime_error("not a challenge: " + challenge.dump());
    const auto nonce = challenge["payload"]["nonce"].get<std::string>();
    // The gateway's own timestamp is signed and sent back as signedAt, so no clock of the test is
    // involved.
    const auto ts = challenge["payload"]["ts"].get<std::uint64_t>();
    client.write(operator_connect_frame(key, nonce, ts, how).dump());
    // Returns a single frame, either the hello or the error. After a refusal the close is still
    // waiting to be read by the caller.
    return read_json(client);
}

Json request(const std::string& id, const std::string& method, Json params = Json::object()) {
    return Json{{"id", id}, {"method", method}, {"params", std::move(params)}, {"type", "req"}};
}

TEST(OperatorRole, SignedConnectGetsTheOperatorHelloAndIsRecorded) {
    TestGateway gateway;
    const node_proof::Key key(41);
    auto client = connect_client(gateway);
    const Json answer = operator_handshake(client, key, {.auth = {{"deviceToken", "dt-1"}}});

    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["id"], "op-1");
    // Compares the complete payload, so a method added to the default hello has to be added here
    // as well.
    EXPECT_EQ(answer["payload"], Json::parse(R"({"type":"hello-ok","protocol":4,
        "features":{"methods":["agents.list","chat.send","config.get","chat.history","plugin.surface.refresh",
                               "gateway.suspend.prepare","gateway.suspend.resume","sessions.list","sessions.create"]},
        "auth":{"role":"operator","scopes":["operator.admin","operator.read","operator.write","operator.approvals",
                                            "operator.pairing"]},
        "policy":{"tickIntervalMs":30000}})"));

    const auto attempt = gateway.wait_for_connect_attempt(kWait);
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(attempt->number, 1u);
    EXPECT_EQ(attempt->role, "operator");
    EXPECT_TRUE(attempt->device_verified);
    EXPECT_EQ(attempt->device_id, key.device_id());
    // The device token appears twice in the record: as the credential that was presented and as
    // the token that the signature covers.
    EXPECT_EQ(attempt->auth_kind, AuthKind::DeviceToken);
    EXPECT_EQ(attempt->auth_secret, "dt-1");
    EXPECT_EQ(attempt->signed_token, "dt-1");
    EXPECT_EQ(attempt->scopes, kScopes);
    // The whole list is compared, so a key that goes missing from the frame or is added to it
    // fails the test.
    EXPECT_EQ(attempt->param_keys,
              (std::vector<std::string>{"auth", "caps", "client", "commands", "device", "maxProtocol", "minProtocol",
                                        "permissions", "role", "scopes"}));
    std::vector<std::string> client_keys;
    for (const auto& item : attempt->params_as_sent["client"].items()) client_keys.push_back(item.key());
    EXPECT_EQ(client_keys, (std::vector<std::string>{"deviceFamily", "id", "mode", "platform", "version"}));

    // Asks for the first session with the operator role. The id it returns is used below to look
    // up the connection and to compare the open sessions.
    const auto session = gateway.wait_for_session(kWait, 1, "operator");
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(gateway.connection(*session)->role, "operator");
    // The role filter is checked from both sides: the session is listed for "operator" and the
    // list for "node" is empty.
    EXPECT_EQ(gateway.open_sessions("operator"), std::vector<test_gateway::ConnectionId>{*session});
    EXPECT_TRUE(gateway.open_sessions("node").empty());
    const auto counts = gateway.counts();
    EXPECT_EQ(counts.attempts, 1u);
    EXPECT_EQ(counts.sessions, 1u);
    EXPECT_EQ(counts.operators, 1u);
    EXPECT_EQ(counts.closed, 0u);
}

TEST(OperatorRole, FaultyProofsAreRefused) {
    const node_proof::Key key(42);
    struct Case {
        const char* name;
        OperatorConnect how;
        const char* detail_code;
    };
    // The first two rows send a credential but sign a different token field. For the password the
    // gateway expects an empty field, so signing "pw" there breaks the proof. The stale nonce is
    // signed and sent alike, and the foreign id is sent beside the right key, so neither of these
    // is reported as a bad signature.
    const std::vector<Case> cases{
        {"signature over another token", {.auth = {{"token", "t"}}, .signed_token = "other"},
         "DEVICE_AUTH_SIGNATURE_INVALID"},
        {"password signed as a token", {.auth = {{"password", "pw"}}, .signed_token = "pw"},
         "DEVICE_AUTH_SIGNATURE_INVALID"},
        {"nonce of another challenge", {.signed_nonce = "stale-nonce"}, "DEVICE_AUTH_NONCE_MISMATCH"},
        {"device id of another key", {.device_id = node_proof::Key(43).device_id()}, "DEVICE_AUTH_DEVICE_ID_MISMATCH"},
        {"no device", {.with_device = false}, "DEVICE_IDENTITY_REQUIRED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new gateway for each case keeps the counts at zero before the handshake, so the waits
        // and counts below concern this connection only.
        TestGateway gateway;
        auto client = connect_client(gateway);
        const Json answer = operator_handshake(client, key, c.how);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["error"]["details"]["code"], c.detail_code) << answer.dump();
        // The error frame comes first and the close after it, with 1008, the WebSocket code for a
        // policy violation.
        EXPECT_EQ(client.read().close_code, 1008);
        EXPECT_TRUE(gateway.wait_for_closes(1, kWait));
        // A refused connect is recorded as an attempt but does not become a session.
        EXPECT_EQ(gateway.counts().sessions, 0u);
    }
}

TEST(OperatorRole, ScriptedRejectionOfOneCredentialKind) {
    TestGateway gateway;
    const Json details{{"code", "AUTH_DEVICE_TOKEN_MISMATCH"}, {"remediationHint", "sign in again"},
                       {"retryable", false}, {"pauseReconnect", true}};
    // The rejection has no limit on its count, but the predicate confines it to attempts that
    // present a device token. The password connect below gets through while this script is still
    // in force.
    gateway.reject_connects(TestGateway::kEvery, {.code = "INVALID_REQUEST", .message = "device token mismatch",
                                                  .details = details},
                            [](const auto& attempt) { return attempt.auth_kind == AuthKind::DeviceToken; });
    const node_proof::Key key(44);

    auto first = connect_client(gateway);
    const Json refused = operator_handshake(first, key, {.auth = {{"deviceToken", "forgotten"}}});
    // The details are passed on whole. "retryable" sits inside them here, and the error itself has
    // no such key because the shape did not set one.
    EXPECT_EQ(refused["error"], Json({{"code", "INVALID_REQUEST"}, {"message", "device token mismatch"},
                                      {"details", details}}));
    EXPECT_EQ(first.read().kind, bare::Message::Kind::Closed);

    auto second = connect_client(gateway);
    // The same key signs again on a new connection. Only the kind of credential has changed, which
    // shows that the refusal does not stick to the device.
    EXPECT_EQ(operator_handshake(second, key, {.auth = {{"password", "pw"}}})["ok"], true);
    // The refused attempt is in the list too, so the accepted one is at index 1.
    const auto attempts = gateway.connect_attempts();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[1].auth_kind, AuthKind::Password);
    EXPECT_EQ(attempts[1].auth_secret, "pw");
    EXPECT_TRUE(attempts[1].signed_token.empty());
    EXPECT_TRUE(gateway.wait_for_session(kWait, 1, "operator").has_value());

    // A count ends the script: only the first attempt is refused.
    gateway.reject_connects(1, {.code = "NOT_PAIRED", .message = "pairing required",
                                .details = Json{{"code", "PAIRING_REQUIRED"}}});
    auto third = connect_client(gateway);
    // This connect and the next present no credential, so the device-token predicate above does
    // not match them and the refusal can only come from the new script.
    EXPECT_EQ(operator_handshake(third, key)["error"]["details"]["code"], "PAIRING_REQUIRED");
    auto fourth = connect_client(gateway);
    EXPECT_EQ(operator_handshake(fourth, key)["ok"], true);
}

TEST(OperatorRole, ReplacedHelloIsSentAsGiven) {
    TestGateway gateway;
    const Json hello{{"type", "hello-ok"}, {"protocol", 3}, {"auth", {{"deviceToken", "issued"}}}};
    // The given object replaces the payload entirely: protocol 3 goes out although the client
    // asked for 4, and no default fields are mixed in.
    gateway.set_operator_hello(hello);
    const node_proof::Key key(45);
    auto client = connect_client(gateway);
    EXPECT_EQ(operator_handshake(client, key)["payload"], hello);

    // Clears the replacement so that the default hello is used again. The token and the extra
    // field set next are then merged into that default, which the tick interval checked at the end
    // shows is still there.
    gateway.set_operator_hello(std::nullopt);
    gateway.issue_device_token("tok");
    gateway.set_hello_fields({{"pluginSurfaceUrls", {{"canvas", "http://127.0.0.1:1/c"}}}});
    auto again = connect_client(gateway);
    const Json payload = operator_handshake(again, key)["payload"];
    EXPECT_EQ(payload["auth"]["deviceToken"], "tok");
    EXPECT_EQ(payload["pluginSurfaceUrls"]["canvas"], "http://127.0.0.1:1/c");
    EXPECT_EQ(payload["policy"]["tickIntervalMs"], 30000);
}

TEST(OperatorRole, RequestsGetDefaultsOrTheirScriptAndAreRecorded) {
    TestGateway gateway;
    // Scripts are set before the client connects, one for each method. Methods without a script
    // get the gateway's defaults, so the table below mixes both kinds.
    gateway.reply("config.get", Reply::ok({{"config", {{"ui", {{"seamColor", "#aabbcc"}}}}}}));
    gateway.reply("chat.history", Reply::error({.code = "UNAVAILABLE", .message = "history off",
                                                .details = Json{{"code", "HISTORY_OFF"}}}));
    gateway.reply("sessions.list", Reply::silence());
    const node_proof::Key key(46);
    auto client = connect_client(gateway);
    ASSERT_EQ(operator_handshake(client, key)["ok"], true);

    struct Case {
        const char* method;
        Json params;
        Json answer;  // the whole response frame but its id
    };
    // Some default answers are derived from the request: the run id repeats the idempotency key
    // "idem-1", and the request id "r9" becomes "suspension-r9". A method that the gateway does
    // not know for operators gets an error answer and the connection stays open.
    const std::vector<Case> cases{
        {"agents.list", Json::object(),
         Json::parse(R"({"type":"res","ok":true,"payload":{"defaultId":"main","mainKey":"main","scope":"per-agent",
                         "agents":[{"id":"main","name":"Main"}]}})")},
        {"chat.send", {{"idempotencyKey", "idem-1"}, {"message", "hi"}, {"sessionKey", "agent:main:main"}},
         Json::parse(R"({"type":"res","ok":true,"payload":{"runId":"idem-1","status":"started"}})")},
        {"config.get", Json::object(),
         Json::parse(R"({"type":"res","ok":true,"payload":{"config":{"ui":{"seamColor":"#aabbcc"}}}})")},
        {"chat.history", {{"sessionKey", "agent:main:main"}},
         Json::parse(R"({"type":"res","ok":false,"error":{"code":"UNAVAILABLE","message":"history off",
                         "details":{"code":"HISTORY_OFF"}}})")},
        {"gateway.suspend.prepare", {{"requestId", "r9"}},
         Json::parse(R"({"type":"res","ok":true,"payload":{"status":"ready","suspensionId":"suspension-r9"}})")},
        {"gateway.suspend.resume", {{"suspensionId", "s"}},
         Json::parse(R"({"type":"res","ok":true,"payload":{"resumed":true}})")},
        {"node.invoke.result", Json::object(),
         Json::parse(R"({"type":"res","ok":false,"error":{"code":"INVALID_REQUEST",
                         "message":"unknown method: node.invoke.result"}})")},
    };
    // The silent request goes first: every later answer still arrives, and it never does.
    ASSERT_TRUE(client.write(request("q0", "sessions.list").dump()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].method);
        // Ids start at "q1" because the silent request took "q0". A late answer to that one would
        // show up as a wrong id here.
        const std::string id = "q" + std::to_string(i + 1);
        ASSERT_TRUE(client.write(request(id, cases[i].method, cases[i].params).dump()));
        Json answer = read_json(client);
        EXPECT_EQ(answer["id"], id);
        // The id was checked just above and is taken out so that the rest can be compared with the
        // table as a whole.
        answer.erase("id");
        EXPECT_EQ(answer, cases[i].answer);
    }

    const auto recorded = gateway.requests();
    // One more than the table, because the silent request is recorded although it got no answer.
    // The connect is not counted among the requests.
    ASSERT_EQ(recorded.size(), cases.size() + 1);
    EXPECT_EQ(recorded[0].method, "sessions.list");
    // Entry i of the table is record i + 1, as the silent request holds position 0. The recorded
    // index counts from zero over the whole gateway.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(recorded[i + 1].method, cases[i].method);
        EXPECT_EQ(recorded[i + 1].params, cases[i].params);
        EXPECT_EQ(recorded[i + 1].role, "operator");
        EXPECT_EQ(recorded[i + 1].index, i + 1);
    }
    EXPECT_EQ(gateway.wait_for_requests("chat.send", 1, kWait).at(0).params["message"], "hi");
    EXPECT_TRUE(gateway.requests("sessions.create").empty());
}

TEST(OperatorRole, EventsReachOperatorsOnlyAndTheTestClosesThem) {
    TestGateway gateway;
    const node_proof::Key node_key(47);
    // The node connects first, so it holds the first session overall; the comparison of session
    // ids further down depends on this order.
    auto node = connect_client(gateway);
    const Json challenge = read_json(node);
    // Built from this connection's own challenge, because the nonce differs from the one that the
    // operator's connection will be given.
    node.write(node_proof::node_connect_frame(node_key, challenge["payload"]["nonce"].get<std::string>(),
                                              challenge["payload"]["ts"].get<std::uint64_t>())
                   .dump());
    ASSERT_EQ(read_json(node)["ok"], true);
    const node_proof::Key key(48);
    auto client = connect_client(gateway);
    ASSERT_EQ(operator_handshake(client, key)["ok"], true);
    const auto operator_id = gateway.wait_for_session(kWait, 1, "operator");
    ASSERT_TRUE(operator_id.has_value());
    // Without a role the wait counts sessions of both roles, and the first of those is the node's.
    EXPECT_EQ(gateway.wait_for_session(kWait, 1, "node"), gateway.wait_for_session(kWait, 1));

    // The number 7 goes out as "seq" beside the payload, not inside it. The config event that
    // follows has no sequence number, and its frame has no such key.
    gateway.send_chat({{"runId", "r1"}, {"state", "delta"}}, 7);
    EXPECT_EQ(read_json(client), Json::parse(R"({"type":"event","event":"chat","payload":{"runId":"r1",
                                                 "state":"delta"},"seq":7})"));
    gateway.send_config_changed();
    EXPECT_EQ(read_json(client), Json::parse(R"({"type":"event","event":"config.changed","payload":{}})"));
    gateway.send_tick();
    const Json tick = read_json(client);
    EXPECT_EQ(tick["event"], "tick");
    // The time varies from run to run, so only its type is checked.
    EXPECT_TRUE(tick["payload"]["ts"].is_number_unsigned());
    gateway.send_operator_event("presence", {{"n", 1}});
    EXPECT_EQ(read_json(client)["event"], "presence");

    // The node heard none of them: the first thing it reads is what went to every connection afterwards.
    gateway.send_event("everyone", Json::object());
    EXPECT_EQ(read_json(node)["event"], "everyone");
    EXPECT_EQ(read_json(client)["event"], "everyone");

    // Closes just the connection named by the id; the last line checks that the node's session is
    // still open. 4000 lies in the range that WebSocket leaves to applications.
    gateway.close(4000, "operator closed", *operator_id);
    const auto closed = client.read();
    EXPECT_EQ(closed.kind, bare::Message::Kind::Closed);
    EXPECT_EQ(closed.close_code, 4000);
    // Waits until the gateway has registered the close, so that the session lists read next are up
    // to date.
    EXPECT_TRUE(gateway.wait_for_closes(1, kWait));
    EXPECT_TRUE(gateway.open_sessions("operator").empty());
    EXPECT_EQ(gateway.open_sessions("node").size(), 1u);
}

TEST(OperatorRole, AChatTranscriptStreamsTheRunAndServesBoundedPagesNewestLast) {
    TestGateway gateway;
    // The acknowledgement says "ok" in place of the default "started", and a page holds at most 3
    // messages whatever limit is asked for. Being declared after the gateway, the transcript is
    // destroyed before it.
    test_gateway::ChatTranscript chat(gateway, {.ack_status = "ok", .page_limit = 3});
    chat.set_reply("Hi back");
    const node_proof::Key key(49);
    auto client = connect_client(gateway);
    ASSERT_EQ(operator_handshake(client, key)["ok"], true);

    // Each run adds two records, the user's message and the reply, so the two runs leave sequence
    // numbers 1 to 4 for the paging cases below.
    for (const char* run : {"r1", "r2"}) {
        SCOPED_TRACE(run);
        const Json params{{"idempotencyKey", run}, {"message", "hello"}, {"sessionKey", "agent:main:main"}};
        ASSERT_TRUE(client.write(request(std::string("s-") + run, "chat.send", params).dump()));
        // The acknowledgement first, then the run's delta and final events.
        const Json ack = read_json(client);
        // The run id is the idempotency key of the request, which is how the later events can be
        // matched to it.
        EXPECT_EQ(ack["payload"], (Json{{"runId", run}, {"status", "ok"}}));
        const Json delta = read_json(client);
        EXPECT_EQ(delta["event"], "chat");
        EXPECT_EQ(delta["payload"]["state"], "delta");
        const Json final_event = read_json(client);
        EXPECT_EQ(final_event["payload"]["state"], "final");
        EXPECT_EQ(final_event["payload"]["runId"], run);
        EXPECT_EQ(final_event["payload"]["message"]["content"][0]["text"], "Hi back");
    }
    const Json records = chat.records();
    ASSERT_EQ(records.size(), 4u);
    // Index 2 is the user message of the second run. Its key gains the suffix ":user", and seq
    // counts from 1, so it is one more than the index.
    EXPECT_EQ(records[2], Json::parse(R"({"role":"user","content":"hello","idempotencyKey":"r2:user",
        "__tarnwick":{"id":"rec-3","seq":3,"transcriptPosition":{"source":"transcript-1","rawSeq":6},
                      "idempotencyKey":"r2:user"}})"));
    EXPECT_EQ(records[3]["__tarnwick"]["runId"], "r2");
    EXPECT_EQ(records[3]["stopReason"], "stop");

    struct Case {
        Json params;
        std::vector<int> seqs;  // of the page's messages
        Json rest;              // the page without its messages
    };
    // An offset counts back from the newest record, while the messages in a page run from old to
    // new. With 4 records, a limit of 200 is cut to 3 and gives 2, 3, 4, with nextOffset 3. Offset
    // 3 then leaves only record 1, so hasMore is false and there is no nextOffset. Offset 1 with
    // limit 2 skips record 4 and gives 2, 3, and the next offset is 1 + 2 = 3. The offset is
    // repeated in the page only when the request had one.
    const std::vector<Case> cases{
        {{{"sessionKey", "k"}, {"limit", 200}},
         {2, 3, 4},
         {{"sessionKey", "k"}, {"sessionId", "test-session"}, {"hasMore", true}, {"totalMessages", 4}, {"nextOffset", 3}}},
        {{{"sessionKey", "k"}, {"limit", 200}, {"offset", 3}},
         {1},
         {{"sessionKey", "k"}, {"sessionId", "test-session"}, {"hasMore", false}, {"totalMessages", 4}, {"offset", 3}}},
        {{{"sessionKey", "k"}, {"limit", 2}, {"offset", 1}},
         {2, 3},
         {{"sessionKey", "k"}, {"sessionId", "test-session"}, {"hasMore", true}, {"totalMessages", 4}, {"offset", 1},
          {"nextOffset", 3}}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].params.dump());
        ASSERT_TRUE(client.write(request("h" + std::to_string(i), "chat.history", cases[i].params).dump()));
        Json page = read_json(client)["payload"];
        std::vector<int> seqs;
        for (const auto& m : page["messages"]) seqs.push_back(m["__tarnwick"]["seq"].get<int>());
        EXPECT_EQ(seqs, cases[i].seqs);
        // Removed after its sequence numbers were compared, so that the remaining fields can be
        // checked exactly, including keys that must be absent.
        page.erase("messages");
        EXPECT_EQ(page, cases[i].rest);
    }
    // An offset of 5 is beyond the 4 records and is answered with an error, not with an empty
    // page.
    ASSERT_TRUE(client.write(request("h9", "chat.history", {{"sessionKey", "k"}, {"offset", 5}}).dump()));
    EXPECT_EQ(read_json(client)["ok"], false);
}

TEST(OperatorRole, TheCanvasSurfaceIsInTheHelloAndRenewedOnlyForItsHolder) {
    TestGateway gateway;
    // Set up before the client connects, because the first capability URL is handed out in the
    // hello.
    test_gateway::CanvasSurface canvas(gateway, "http://127.0.0.1:7");
    const node_proof::Key key(50);
    auto client = connect_client(gateway);
    const Json hello = operator_handshake(client, key);
    ASSERT_EQ(hello["ok"], true);
    EXPECT_EQ(hello["payload"]["pluginSurfaceUrls"]["canvas"], "http://127.0.0.1:7/__tarnwick__/cap/token-1");

    struct Case {
        Json params;
        Json answer;  // the response frame but its id
    };
    // The rows share state and must run in this order. The two refusals leave token-1 valid, the
    // third row trades it for token-2, and the fourth repeats the third's request, which is now
    // stale because the token it names has been replaced.
    const std::vector<Case> cases{
        {{{"surface", "canvas"}, {"observedUrl", "http://127.0.0.1:7/__tarnwick__/cap/token-0"}},
         Json::parse(R"({"type":"res","ok":false,"error":{"code":"INVALID_REQUEST","message":"stale canvas capability"}})")},
        {{{"surface", "other"}, {"observedUrl", "http://127.0.0.1:7/__tarnwick__/cap/token-1"}},
         Json::parse(R"({"type":"res","ok":false,"error":{"code":"INVALID_REQUEST","message":"unknown plugin surface"}})")},
        {{{"surface", "canvas"}, {"observedUrl", "http://127.0.0.1:7/__tarnwick__/cap/token-1"}},
         Json::parse(R"({"type":"res","ok":true,"payload":{"pluginSurfaceUrls":{"canvas":"http://127.0.0.1:7/__tarnwick__/cap/token-2"}}})")},
        {{{"surface", "canvas"}, {"observedUrl", "http://127.0.0.1:7/__tarnwick__/cap/token-1"}},
         Json::parse(R"({"type":"res","ok":false,"error":{"code":"INVALID_REQUEST","message":"stale canvas capability"}})")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Traced by index because the last two rows have identical params.
        SCOPED_TRACE(i);
        ASSERT_TRUE(client.write(request("c" + std::to_string(i), "plugin.surface.refresh", cases[i].params).dump()));
        Json answer = read_json(client);
        answer.erase("id");
        EXPECT_EQ(answer, cases[i].answer);
    }
    // The failed request after the renewal did not issue another token, so the current URL is
    // still the one from the third row.
    EXPECT_EQ(canvas.current(), "http://127.0.0.1:7/__tarnwick__/cap/token-2");
}

}  // namespace

/*
 * Runs TestGateway against real clients on loopback and checks two sides of each exchange: what
 * the client reads from the wire, and what the gateway recorded about it. The usual path is
 * connect_client, then read_challenge for the nonce and timestamp, then a connect frame proved
 * with a node_proof::Key, then the hello or an error; connected_node packs this path for tests
 * about what follows it. No gateway is shared between tests, so the first connection has id 1 and
 * recordings start empty. Recordings are read through the wait_for_ and wait_until calls wherever
 * the gateway may still be working, so the tests need no fixed sleeps.
 */
#include "test_gateway/test_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <fmt/format.h>

#include "bare_client.hpp"
#include "node_proof.hpp"

namespace {

using namespace std::chrono_literals;
using test_gateway::Json;
using test_gateway::Reply;
using test_gateway::TestGateway;

// How long a test waits for what the normal path brings; only a fault uses it up.
constexpr auto kWait = 20s;

// The options are taken by value and the port is filled in last, so a port set by the caller is
// replaced by that of the gateway under test.
bare::Client connect_client(const TestGateway& gateway, bare::ClientOptions options = {}) {
    options.port = gateway.port();
    return bare::connect_or_throw(options);
}

using bare::read_json;

// The two challenge values that the connect frame has to be built from; they belong to one
// connection and are read anew for the next.
struct Challenge {
    std::string nonce;
    std::uint64_t ts = 0;
};

// Takes exactly one frame from the client, so it must be the first read on a connection unless the
// gateway was told to send other frames before the challenge. Any other event throws, which ends
// the test there instead of letting it go on with an empty nonce.
Challenge read_challenge(bare::Client& client) {
    const Json frame = read_json(client);
    if (frame.value("event", "") != "connect.challenge") throw std::runtime_error("not a challenge: " + frame.dump());
    return {frame["payload"]["nonce"].get<std::string>(), frame["payload"]["ts"].get<std::uint64_t>()};
}

// Challenge, signed connect, hello: the client ready for requests.
bare::Client connected_node(const TestGateway& gateway, const node_proof::Key& key,
                            const node_proof::NodeConnect& how = {}) {
    auto client = connect_client(gateway);
    const auto challenge = read_challenge(client);
    client.write(node_proof::node_connect_frame(key, challenge.nonce, challenge.ts, how).dump());
    const Json hello = read_json(client);
    // A reply without an "ok" field counts as a rejection too, because the default is false. The
    // dump puts the gateway's own error into the test output.
    if (hello.value("ok", false) != true) throw std::runtime_error("connect rejected: " + hello.dump());
    return client;
}

// Builds a request envelope as a node sends it after the handshake. The caller picks the id, which
// comes back in the answer and lets a test tell which request was answered.
Json request(const std::string& id, const std::string& method, Json params = Json::object()) {
    return Json{{"id", id}, {"method", method}, {"params", std::move(params)}, {"type", "req"}};
}

TEST(TestGateway, HandshakeWithValidDeviceProofGetsHello) {
    TestGateway gateway;
    gateway.policy([](auto& p) { p.require_device = true; });
    gateway.issue_device_token("issued-token");
    const node_proof::Key key(11);

    auto client = connect_client(gateway);
    // Read by hand and not through read_challenge, since the shape of the challenge frame is
    // itself under test here.
    const Json challenge = read_json(client);
    EXPECT_EQ(challenge["type"], "event");
    EXPECT_EQ(challenge["event"], "connect.challenge");
    // Must stop the test on failure: the get<std::string>() calls below throw on a value that is
    // not a string.
    ASSERT_TRUE(challenge["payload"]["nonce"].is_string());
    EXPECT_FALSE(challenge["payload"]["nonce"].get<std::string>().empty());
    EXPECT_TRUE(challenge["payload"]["ts"].is_number_unsigned());

    const auto nonce = challenge["payload"]["nonce"].get<std::string>();
    const auto ts = challenge["payload"]["ts"].get<std::uint64_t>();
    ASSERT_TRUE(client.write(node_proof::node_connect_frame(key, nonce, ts).dump()));
    const Json hello = read_json(client);
    EXPECT_EQ(hello["type"], "res");
    EXPECT_EQ(hello["id"], "t-connect-1");
    EXPECT_EQ(hello["ok"], true);
    const Json& payload = hello["payload"];
    EXPECT_EQ(payload["type"], "hello-ok");
    EXPECT_EQ(payload["protocol"], 4);
    // The token set with issue_device_token before the client connected comes back inside the
    // hello.
    EXPECT_EQ(payload["auth"]["deviceToken"], "issued-token");
    EXPECT_EQ(payload["auth"]["role"], "node");
    EXPECT_TRUE(payload["server"]["version"].is_string());
    EXPECT_TRUE(payload["features"]["methods"].is_array());
    EXPECT_EQ(payload["policy"]["tickIntervalMs"], 30000);

    // The checks so far covered the client's view. From here the gateway's record of the same
    // handshake has to agree, and the attempt's own connection id leads to the matching connection
    // entry.
    auto attempt = gateway.wait_for_connect_attempt(kWait);
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(attempt->challenge_nonce, nonce);
    EXPECT_TRUE(attempt->keys_sorted);
    EXPECT_TRUE(attempt->device_verified);
    EXPECT_EQ(attempt->device_id, key.device_id());
    EXPECT_FALSE(attempt->rejection.has_value());
    auto connection = gateway.connection(attempt->connection);
    ASSERT_TRUE(connection.has_value());
    EXPECT_TRUE(connection->upgraded);
    EXPECT_TRUE(connection->connected);
}

TEST(TestGateway, WrongSignatureIsRejectedAndTheConnectionClosed) {
    TestGateway gateway;
    const node_proof::Key key(12);
    auto client = connect_client(gateway);
    // The real nonce and timestamp still go into the frame below; only the nonce under the
    // signature is another one, so the signature is the single thing wrong with it.
    const auto challenge = read_challenge(client);
    client.write(
        node_proof::node_connect_frame(key, challenge.nonce, challenge.ts, {.signed_nonce = "stale"}).dump());

    const Json reply = read_json(client);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["id"], "t-connect-1");
    EXPECT_EQ(reply["error"]["code"], "INVALID_REQUEST");
    EXPECT_EQ(reply["error"]["message"], "device signature invalid");
    EXPECT_EQ(reply["error"]["details"]["code"], "DEVICE_AUTH_SIGNATURE_INVALID");
    // The order matters: the error reply is read first, and only then the close frame. Code 1008
    // is the WebSocket status for a policy violation.
    const auto closed = client.read();
    EXPECT_EQ(closed.kind, bare::Message::Kind::Closed);
    EXPECT_EQ(closed.close_code, 1008);

    const auto attempt = gateway.wait_for_connect_attempt(kWait);
    ASSERT_TRUE(attempt.has_value());
    EXPECT_FALSE(attempt->device_verified);
    // Comparing the whole list shows that the signature is the only problem noted, with no
    // follow-on entries.
    EXPECT_EQ(attempt->problems, std::vector<std::string>{"device signature does not verify"});
}

TEST(TestGateway, UnsortedKeysAreRecorded) {
    TestGateway gateway;
    const node_proof::Key key(13);
    auto client = connect_client(gateway);
    const auto challenge = read_challenge(client);
    const Json sorted = node_proof::node_connect_frame(key, challenge.nonce, challenge.ts);
    // The envelope is put together as text to fix its key order: type, method, id, params is not
    // alphabetical. Only the params come from the helper, so the device proof inside them stays
    // valid.
    client.write(R"({"type":"req","method":"connect","id":"c1","params":)" + sorted["params"].dump() + "}");
    // Unsorted keys are noted in the recordings but do not make the gateway refuse the connect.
    EXPECT_EQ(read_json(client)["ok"], true);

    const auto attempt = gateway.wait_for_connect_attempt(kWait);
    ASSERT_TRUE(attempt.has_value());
    EXPECT_FALSE(attempt->keys_sorted);
    EXPECT_TRUE(attempt->device_verified);
    const auto frames = gateway.frames();
    // The count covers frames from the client only: the challenge and the hello that the gateway
    // sent are not among them.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_FALSE(frames[0].keys_sorted);
    EXPECT_EQ(frames[0].method(), "connect");
}

TEST(TestGateway, AcceptOnlyProtocolThreeAsksForTheFallback) {
    TestGateway gateway;
    gateway.accept_only_protocol(3);
    const node_proof::Key key(14);

    auto first = connect_client(gateway);
    auto challenge = read_challenge(first);
    // No protocol is named here, so the helper's default goes out, which this gateway must turn
    // down. The reply tells the client which version to retry with.
    first.write(node_proof::node_connect_frame(key, challenge.nonce, challenge.ts).dump());
    const Json mismatch = read_json(first);
    EXPECT_EQ(mismatch["ok"], false);
    EXPECT_EQ(mismatch["error"]["details"]["code"], "PROTOCOL_MISMATCH");
    EXPECT_EQ(mismatch["error"]["details"]["expectedProtocol"], 3);

    // The retry uses a new connection, and the challenge must be read again because each
    // connection gets its own nonce; the check below compares it with the one kept from the first
    // attempt.
    auto second = connect_client(gateway);
    challenge = read_challenge(second);
    EXPECT_NE(challenge.nonce, gateway.connect_attempts().front().challenge_nonce);
    second.write(node_proof::node_connect_frame(key, challenge.nonce, challenge.ts, {.protocol = 3}).dump());
    const Json hello = read_json(second);
    EXPECT_EQ(hello["ok"], true);
    EXPECT_EQ(hello["payload"]["protocol"], 3);
    // The refused attempt and the accepted one both stay in the list.
    EXPECT_EQ(gateway.connect_attempts().size(), 2u);
}

TEST(TestGateway, ScriptedConnectAnswers) {
    const node_proof::Key key(15);
    // One scripted answer to a connect. The handler returns the reply to send, or nullopt to leave
    // the decision with the gateway; check then looks at the frame the client received.
    struct Case {
        const char* name;
        std::function<std::optional<Reply>(const test_gateway::ConnectAttempt&)> handler;
        std::function<void(const Json& reply)> check;
    };
    const std::vector<Case> cases{
        {"pairing required",
         [](const auto&) { return Reply::error(test_gateway::ErrorShape::pairing_required("pair-7")); },
         [](const Json& reply) {
             EXPECT_EQ(reply["ok"], false);
             EXPECT_EQ(reply["error"]["code"], "NOT_PAIRED");
             EXPECT_EQ(reply["error"]["details"]["requestId"], "pair-7");
         }},
        {"hello with chosen fields",
         [&](const test_gateway::ConnectAttempt&) -> std::optional<Reply> {
             return Reply::ok({{"type", "hello-ok"}, {"protocol", 5}});
         },
         [](const Json& reply) {
             EXPECT_EQ(reply["ok"], true);
             // The whole payload is compared, so a scripted hello goes out just as given, without
             // the auth, server, features or policy fields that the gateway's own hello has.
             EXPECT_EQ(reply["payload"], Json::parse(R"({"type":"hello-ok","protocol":5})"));
         }},
        {"own decision kept", [](const auto&) { return std::nullopt; },
         [](const Json& reply) { EXPECT_EQ(reply["ok"], true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that a handler from one case cannot answer the connect of
        // the next.
        TestGateway gateway;
        gateway.on_connect(c.handler);
        auto client = connect_client(gateway);
        const auto challenge = read_challenge(client);
        client.write(node_proof::node_connect_frame(key, challenge.nonce, challenge.ts).dump());
        c.check(read_json(client));
    }
}

TEST(TestGateway, HelloFieldsArePatched) {
    TestGateway gateway;
    // The fields are merged into the normal hello: tickIntervalMs changes from 30000 to 1500,
    // pluginSurfaceUrls is added, and a field that is not named, such as type, stays as it was.
    gateway.set_hello_fields({{"policy", {{"tickIntervalMs", 1500}}}, {"pluginSurfaceUrls", {{"canvas", "http://x"}}}});
    const node_proof::Key key(16);
    auto client = connect_client(gateway);
    const auto challenge = read_challenge(client);
    client.write(node_proof::node_connect_frame(key, challenge.nonce, challenge.ts).dump());
    const Json hello = read_json(client);
    EXPECT_EQ(hello["payload"]["policy"]["tickIntervalMs"], 1500);
    EXPECT_EQ(hello["payload"]["pluginSurfaceUrls"]["canvas"], "http://x");
    EXPECT_EQ(hello["payload"]["type"], "hello-ok");
}

TEST(TestGateway, ScriptedMethodReplies) {
    TestGateway gateway;
    gateway.reply("chat.send", Reply::ok({{"runId", "run-1"}}));
    // The delay only holds back this answer. The client's read further down simply waits through
    // the 50 ms.
    gateway.reply("slow", Reply::ok({{"late", true}}).after(50ms));
    gateway.reply("never", Reply::silence());
    // The values are given by position: code, message, details, retryable, and the retry delay in
    // milliseconds, as the expected JSON below shows.
    gateway.reply("failing", Reply::error({"UNAVAILABLE", "try later", Json{{"k", 1}}, true, 250}));
    gateway.reply("garbled", Reply::raw("{not json"));
    // Unlike the fixed replies above, a handler sees the request, so the answer can depend on its
    // params.
    gateway.on_request("echo", [](const test_gateway::Request& r) { return Reply::ok(r.params); });
    const node_proof::Key key(17);
    auto client = connected_node(gateway, key);

    client.write(request("1", "chat.send").dump());
    EXPECT_EQ(read_json(client), Json::parse(R"({"type":"res","id":"1","ok":true,"payload":{"runId":"run-1"}})"));

    client.write(request("2", "failing").dump());
    EXPECT_EQ(read_json(client)["error"],
              Json::parse(R"({"code":"UNAVAILABLE","message":"try later","details":{"k":1},"retryable":true,
                              "retryAfterMs":250})"));

    client.write(request("3", "nobody.knows").dump());
    // A method that was never scripted gets an error and not silence, so a test that forgot a
    // script fails quickly and with the method's name.
    const Json unknown = read_json(client);
    EXPECT_EQ(unknown["ok"], false);
    EXPECT_EQ(unknown["error"]["code"], "INVALID_REQUEST");
    EXPECT_EQ(unknown["error"]["message"], "unknown method: nobody.knows");

    // A silent method never answers: the next answer belongs to the request after it.
    client.write(request("4", "never").dump());
    client.write(request("5", "echo", {{"a", 1}}).dump());
    EXPECT_EQ(read_json(client), Json::parse(R"({"type":"res","id":"5","ok":true,"payload":{"a":1}})"));

    client.write(request("6", "slow").dump());
    EXPECT_EQ(read_json(client)["id"], "6");

    client.write(request("7", "garbled").dump());
    // Uses read() because the text is not valid JSON and has to be compared as it came.
    auto raw = client.read();
    EXPECT_EQ(raw.kind, bare::Message::Kind::Text);
    EXPECT_EQ(raw.text, "{not json");

    client.write(request("8", "node.invoke.progress").dump());
    // This method was not scripted above and still gets an ok, in contrast to "nobody.knows": the
    // gateway answers it by itself.
    EXPECT_EQ(read_json(client)["ok"], true);

    // Looks through what was recorded, so it finds the earlier request "5" even though three more
    // requests came after it.
    const auto frame = gateway.wait_for_request("echo", kWait);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->json["params"]["a"], 1);
}

TEST(TestGateway, ReplyThatClosesOrDrops) {
    // A reply that ends the connection, with what the client should see. A close sends a close
    // frame with code and reason; a drop sends none, so the client reports an error and the code
    // stays 0.
    struct Case {
        const char* name;
        Reply reply;
        bare::Message::Kind kind;
        std::uint16_t code;
    };
    const std::vector<Case> cases{
        {"close", Reply::close(4001, "bye"), bare::Message::Kind::Closed, 4001},
        {"drop", Reply::drop(), bare::Message::Kind::Error, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestGateway gateway;
        gateway.reply("m", c.reply);
        const node_proof::Key key(18);
        auto client = connected_node(gateway, key);
        client.write(request("1", "m").dump());
        const auto message = client.read();
        EXPECT_EQ(message.kind, c.kind) << message.text;
        EXPECT_EQ(message.close_code, c.code);
        if (c.kind == bare::Message::Kind::Closed) {
            EXPECT_EQ(message.close_reason, "bye");
        }
        // Both endings count as closed for the gateway. The id is 1 because each case has its own
        // gateway with a single client.
        EXPECT_TRUE(gateway.wait_for_closed(1, kWait));
    }
}

TEST(TestGateway, EventsAndActionsReachTheClient) {
    TestGateway gateway;
    const node_proof::Key key(19);
    auto client = connected_node(gateway, key);

    gateway.send_event("tick", {{"ts", 1}}, 42);
    EXPECT_EQ(read_json(client), Json::parse(R"({"type":"event","event":"tick","payload":{"ts":1},"seq":42})"));
    gateway.send_event("agent", {{"x", true}});
    // Without a sequence number the key is left out altogether, not sent as null.
    EXPECT_FALSE(read_json(client).contains("seq"));
    gateway.send_raw("plain text");
    EXPECT_EQ(client.read().text, "plain text");
    // The last argument turns the same call from a text message into a binary one.
    gateway.send_raw("bytes", std::nullopt, true);
    EXPECT_EQ(client.read().kind, bare::Message::Kind::Binary);
    // The last argument addresses connection 99, which does not exist, so this client must not get
    // the event. The close sent next proves it: had the event been delivered, the read below would
    // return it instead of the close.
    gateway.send_event("only-elsewhere", {}, std::nullopt, 99);
    gateway.close(1000, "bye");
    const auto closed = client.read();
    EXPECT_EQ(closed.kind, bare::Message::Kind::Closed);
    EXPECT_EQ(closed.close_code, 1000);
    EXPECT_EQ(closed.close_reason, "bye");
}

// Both ways end the connection without a WebSocket close frame, so the client must report an error
// and not a close.
TEST(TestGateway, EndStreamAndDropEndTheConnection) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "drop" : "end stream");
        TestGateway gateway;
        const node_proof::Key key(20);
        auto client = connected_node(gateway, key);
        if (reset)
            gateway.drop();
        else
            gateway.end_stream();
        const auto message = client.read();
        EXPECT_EQ(message.kind, bare::Message::Kind::Error);
        // A read that runs out of time gives the text "timeout". Ruling that out shows that the
        // client noticed the end and did not just stop waiting.
        EXPECT_NE(message.text, "timeout");
    }
}

TEST(TestGateway, ClientCloseIsRecorded) {
    TestGateway gateway;
    const node_proof::Key key(21);
    auto client = connected_node(gateway, key);
    client.close(1001);
    // The close reaches the gateway some time after the client's call, so the code may only be
    // looked up once the connection is known to be closed.
    ASSERT_TRUE(gateway.wait_for_closed(1, kWait));
    EXPECT_EQ(gateway.connection(1)->close_code, 1001);
}

TEST(TestGateway, NodeInvocationRoundTrip) {
    TestGateway gateway;
    const node_proof::Key key(22);
    auto client = connected_node(gateway, key);

    // Shows how the fields map to the wire: params_json travels as a string and not as nested
    // JSON, the empty session_key leaves no key behind, and the extra fields land at the top level
    // of the payload.
    gateway.send_invoke_request({.id = "inv-1",
                                 .node_id = "node-9",
                                 .command = "system.which",
                                 .params_json = R"({"bins":["ls"]})",
                                 .timeout_ms = 1000,
                                 .idempotency_key = "idem",
                                 .session_key = std::nullopt,
                                 .extra = {{"extraKey", 1}}});
    const Json invoke = read_json(client);
    EXPECT_EQ(invoke["event"], "node.invoke.request");
    EXPECT_EQ(invoke["payload"], Json::parse(R"({"id":"inv-1","nodeId":"node-9","command":"system.which",
        "paramsJSON":"{\"bins\":[\"ls\"]}","timeoutMs":1000,"idempotencyKey":"idem","extraKey":1})"));

    // The third argument is the sequence number of the input piece, and it is sent even when it is
    // 0.
    gateway.send_invoke_input("inv-1", "node-9", 0, "{}");
    EXPECT_EQ(read_json(client)["payload"],
              Json::parse(R"({"id":"inv-1","nodeId":"node-9","seq":0,"payloadJSON":"{}"})"));
    // The cancel names the invocation "invokeId", while the request and its input call the same
    // value "id".
    gateway.send_invoke_cancel("inv-1", "node-9");
    EXPECT_EQ(read_json(client)["payload"], Json::parse(R"({"invokeId":"inv-1","nodeId":"node-9"})"));

    // A progress message counts even when its chunk is empty, as the count of 1 further down
    // shows.
    client.write(request("p1", "node.invoke.progress", {{"chunk", ""}, {"invokeId", "inv-1"}, {"nodeId", "node-9"}, {"seq", 0}}).dump());
    EXPECT_EQ(read_json(client)["ok"], true);
    // A result for another invocation goes first on purpose: wait_for_result must pick by id, and
    // taking simply the first result would return this one with its null payload.
    client.write(request("r0", "node.invoke.result", {{"id", "other"}, {"nodeId", "node-9"}, {"ok", true}, {"payload", nullptr}}).dump());
    client.write(request("r1", "node.invoke.result", {{"id", "inv-1"}, {"nodeId", "node-9"}, {"ok", true}, {"payload", {{"found", 1}}}}).dump());
    const auto result = gateway.wait_for_result("inv-1", kWait);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ((*result)["payload"]["found"], 1);
    EXPECT_EQ(gateway.progress_for("inv-1").size(), 1u);
    // Waiting on the gateway's recordings takes nothing from the client's stream, so both answers
    // are still there to read, in the order of the requests.
    EXPECT_EQ(read_json(client)["id"], "r0");
    EXPECT_EQ(read_json(client)["id"], "r1");
}

TEST(TestGateway, ChallengeScript) {
    TestGateway gateway;
    // The two extra frames go out before the challenge, so the client has to read them off first;
    // read_challenge would throw on them.
    gateway.set_challenge({.send = true,
                           .delay = 20ms,
                           .nonce = "  chosen-nonce ",
                           .ts = 77,
                           .payload = std::nullopt,
                           .frames_before = {R"({"type":"event","event":"other","payload":{}})",
                                             R"({"type":"res","id":"foreign","ok":true})"}});
    auto client = connect_client(gateway);
    EXPECT_EQ(read_json(client)["event"], "other");
    EXPECT_EQ(read_json(client)["id"], "foreign");
    const auto challenge = read_challenge(client);
    // The spaces around the nonce arrive unchanged: neither the gateway nor read_challenge trims
    // it.
    EXPECT_EQ(challenge.nonce, "  chosen-nonce ");
    EXPECT_EQ(challenge.ts, 77u);

    // A node signs the trimmed nonce; the gateway accepts it.
    const node_proof::Key key(23);
    client.write(node_proof::node_connect_frame(key, "chosen-nonce", 77).dump());
    EXPECT_EQ(read_json(client)["ok"], true);

    // Applies to connections made from now on. A given payload replaces the whole usual one, so
    // there is no ts in it, which is why the frame is read with read_json and not with
    // read_challenge.
    gateway.set_challenge({.send = true, .payload = Json{{"nonce", "   "}}});
    auto second = connect_client(gateway);
    EXPECT_EQ(read_json(second)["payload"], Json::parse(R"({"nonce":"   "})"));
}

TEST(TestGateway, OmittedChallengeSendsNothing) {
    TestGateway gateway;
    gateway.set_challenge({.send = false});
    gateway.reply("ping", Reply::ok());
    auto client = connect_client(gateway);
    ASSERT_TRUE(gateway.wait_for_connections(1, kWait));
    // The first thing the client hears is the answer to its own frame, not a challenge.
    client.write(request("x", "ping").dump());
    const Json answer = read_json(client);
    EXPECT_EQ(answer["type"], "res");
    // "ping" has a scripted reply, yet the handshake rule comes first: until a connect has been
    // accepted, scripted methods are not reached.
    EXPECT_EQ(answer["error"]["message"], "invalid handshake: first request must be connect");
}

TEST(TestGateway, UpgradeHeadersAreRecorded) {
    TestGateway gateway;
    auto client = connect_client(gateway, {.headers = {{"x-ormel-test", "yes"}, {"Origin", "http://localhost"}}});
    // The connection entry is absent until the gateway has accepted the client, so its presence is
    // tested before the flag is read.
    ASSERT_TRUE(gateway.wait_until([](const TestGateway& g) { return g.connection(1) && g.connection(1)->upgraded; },
                                   kWait));
    const auto connection = *gateway.connection(1);
    EXPECT_EQ(connection.target, "/");
    // Searches the recorded name and value pairs with exact comparison, so it also checks that
    // names keep the letter case they were sent with.
    auto has = [&](const std::string& name, const std::string& value) {
        for (const auto& [n, v] : connection.headers)
            if (n == name && v == value) return true;
        return false;
    };
    EXPECT_TRUE(has("x-ormel-test", "yes"));
    EXPECT_TRUE(has("Origin", "http://localhost"));
}

TEST(TestGateway, PingsAreAnsweredWhileReadingAndNotWhenSilent) {
    TestGateway gateway;
    const node_proof::Key key(24);
    auto client = connected_node(gateway, key);
    gateway.ping("p");
    // The client's read answers the ping; the event that follows proves the ping went first.
    gateway.send_event("after-ping", {});
    EXPECT_EQ(read_json(client)["event"], "after-ping");
    // The pong travels back on its own, and having read the event does not mean that the gateway
    // has counted it yet, hence the wait.
    EXPECT_TRUE(gateway.wait_until([](const TestGateway& g) { return g.connection(1)->pongs == 1; }, kWait));

    gateway.go_silent();
    // Without this wait the gateway could still read the request sent next, and the checks below
    // would fail by chance.
    ASSERT_TRUE(gateway.wait_until([](const TestGateway& g) { return g.connection(1)->silent; }, kWait));
    client.write(request("q", "chat.send").dump());
    // Nothing is read any more: the request is never recorded, and no answer comes.
    EXPECT_EQ(client.read(200ms).text, "timeout");
    EXPECT_FALSE(gateway.wait_for_request("chat.send", 100ms).has_value());
    // Silent is not closed: the connection stays open, and the client can only notice by its own
    // time limit.
    EXPECT_TRUE(gateway.connection(1)->open);
}

TEST(TestGateway, SilentGatewayStallsAClientThatKeepsWriting) {
    // A small receive buffer keeps low the amount the kernel takes in for a gateway that no longer
    // reads, so the client's write of 16 MiB (16 << 20, or 16777216 characters of text) gets
    // stuck.
    TestGateway gateway({.receive_buffer = 4096});
    const node_proof::Key key(26);
    auto client = connected_node(gateway, key);
    gateway.go_silent();
    ASSERT_TRUE(gateway.wait_until([](const TestGateway& g) { return g.connection(1)->silent; }, kWait));
    // Far more than the socket buffers of both sides hold: the write cannot finish.
    const std::string big = R"({"id":"big","method":"chat.send","params":{"text":")" + std::string(16u << 20, 'x') +
                            R"("},"type":"req"})";
    // False means that the write did not finish within its 2 s. The limit is needed here because
    // nobody will ever empty the buffers.
    EXPECT_FALSE(client.write(big, 2s));
    EXPECT_FALSE(gateway.wait_for_request("chat.send", 100ms).has_value());
}

// Works out the certificate's fingerprint separately from the gateway, so the two can be compared:
// the PEM text is parsed, turned into DER, hashed with SHA-256 and written as lower-case hex. The
// 32 digest bytes give 64 characters. Text that holds no certificate gives an empty string.
std::string der_sha256_hex(const std::string& pem) {
    // The BIO reads straight from the string's memory without copying it, so the string must
    // outlive it; as a parameter it does.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    if (!cert) return {};
    // Must start as null: i2d_X509 then allocates the buffer itself, and the caller has to release
    // it with OPENSSL_free.
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert.get(), &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(size), digest);
    OPENSSL_free(der);
    std::string hex;
    // The width of 2 with a leading zero matters: byte 0x0a must become "0a", or the string would
    // be too short and never match.
    for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
    return hex;
}

TEST(TestGateway, TlsWithTheGeneratedCertificate) {
    struct Case {
        bool ipv6;
        const char* verify_host;
    };
    // The first two cases connect to the same address and differ only in the name that is
    // verified, so the certificate has to carry both names; the third does the same over IPv6.
    for (const auto& c : {Case{false, "127.0.0.1"}, Case{false, "localhost"}, Case{true, "::1"}}) {
        SCOPED_TRACE(c.verify_host);
        TestGateway gateway({.tls = true, .ipv6 = c.ipv6});
        // An IPv6 address needs brackets in a URL, so that its colons are not mixed up with the
        // one before the port.
        EXPECT_EQ(gateway.url(), std::string(c.ipv6 ? "wss://[::1]:" : "wss://127.0.0.1:") + std::to_string(gateway.port()));
        EXPECT_EQ(gateway.certificate_sha256_hex(), der_sha256_hex(gateway.certificate_pem()));
        // Backs up the comparison above, which would also hold if both strings were empty.
        EXPECT_EQ(gateway.certificate_sha256_hex().size(), 64u);

        auto client = bare::Client::connect({.host = c.ipv6 ? "::1" : "127.0.0.1",
                                             .port = gateway.port(),
                                             .tls = true,
                                             .trusted_pem = gateway.certificate_pem(),
                                             .verify_host = c.verify_host});
        ASSERT_TRUE(client.has_value()) << client.error();
        const auto challenge = read_challenge(*client);
        const node_proof::Key key(25);
        client->write(node_proof::node_connect_frame(key, challenge.nonce, challenge.ts).dump());
        EXPECT_EQ(read_json(*client)["ok"], true);
    }
}

TEST(TestGateway, TlsRefusedWithoutTrustOrWithAnotherName) {
    TestGateway gateway({.tls = true});
    TestGateway other({.tls = true});
    // Each gateway has a certificate of its own. If they were equal, the first case below would
    // trust the right certificate and connect.
    EXPECT_NE(gateway.certificate_sha256_hex(), other.certificate_sha256_hex());
    // Each case changes one thing from a setup that works: the trusted certificate or the name to
    // verify.
    struct Case {
        const char* name;
        std::string pem;
        const char* verify_host;
    };
    const std::vector<Case> cases{
        {"another gateway's certificate", other.certificate_pem(), "127.0.0.1"},
        {"a name the certificate does not carry", gateway.certificate_pem(), "example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = bare::Client::connect(
            {.port = gateway.port(), .tls = true, .trusted_pem = c.pem, .verify_host = c.verify_host});
        ASSERT_FALSE(client.has_value());
        // The prefix shows at which stage it failed: in TLS, not while reaching the port or during
        // the upgrade.
        EXPECT_TRUE(client.error().starts_with("tls: ")) << client.error();
    }
}

TEST(TestGateway, PlainUrlAndNoCertificate) {
    TestGateway gateway;
    EXPECT_EQ(gateway.url(), fmt::format("ws://127.0.0.1:{}", gateway.port()));
    EXPECT_TRUE(gateway.certificate_pem().empty());
    // No port was asked for, so this must be the one the gateway really listens on.
    EXPECT_NE(gateway.port(), 0);
}

TEST(TestGateway, RawModes) {
    {
        TestGateway gateway({.raw = test_gateway::RawMode::Garbage});
        auto client = bare::Client::connect({.port = gateway.port(), .timeout = kWait});
        EXPECT_FALSE(client.has_value());
        // The TCP connection itself was accepted; only what came back made the upgrade fail.
        EXPECT_TRUE(gateway.wait_for_connections(1, kWait));
    }
    {
        TestGateway gateway({.raw = test_gateway::RawMode::Close});
        auto client = bare::Client::connect({.port = gateway.port(), .timeout = kWait});
        EXPECT_FALSE(client.has_value());
        EXPECT_TRUE(gateway.wait_for_closed(1, kWait));
    }
    {
        // Silent: the upgrade never completes; the client gives up on its own time limit.
        TestGateway gateway({.raw = test_gateway::RawMode::Silent});
        auto client = bare::Client::connect({.port = gateway.port(), .timeout = 200ms});
        ASSERT_FALSE(client.has_value());
        // The "upgrade: " prefix tells that the TCP connection was made and the time ran out while
        // waiting for the HTTP answer.
        EXPECT_EQ(client.error(), "upgrade: Connection timed out");
        // It was the client that gave up. The gateway has not closed its side.
        EXPECT_TRUE(gateway.connection(1)->open);
    }
}

// A plain HTTP GET of `path` on loopback; the socket, or -1.
int get_page(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return -1;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection already closed by the peer into an error return; otherwise
    // SIGPIPE could end the whole test program. A send of fewer bytes than asked counts as a
    // failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    return fd;
}

// What arrives on the socket within `limit` (until the peer closes).
std::string answer_of(int fd, std::chrono::milliseconds limit) {
    std::string text;
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    char chunk[4096];
    while (::poll(&ready, 1, static_cast<int>(limit.count())) > 0) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(TestGateway, HeldPagesAreAnsweredWhenTheHoldEnds) {
    test_gateway::Options options;
    // Pages are found by path alone: the request below asks for "/?view=1" and gets the page of
    // "/", while the recorded target keeps the query.
    options.pages["/"] = "<p>dashboard</p>";
    TestGateway gateway(options);
    gateway.hold_pages(true);
    const int fd = get_page(gateway.port(), "/?view=1");
    ASSERT_GE(fd, 0);
    // The request must have reached the gateway before the silence is checked; otherwise an empty
    // answer could just mean that it had not been read yet.
    ASSERT_TRUE(gateway.wait_until(
        [](const TestGateway& g) {
            const auto recorded = g.connection(1);
            return recorded && recorded->target == "/?view=1";
        },
        kWait));
    EXPECT_EQ(answer_of(fd, 300ms), "");

    // Ending the hold answers the request that is already waiting. The client sends nothing new
    // and reads on from the same socket.
    gateway.hold_pages(false);
    const std::string answer = answer_of(fd, kWait);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("<p>dashboard</p>")) << answer;
}

}  // namespace

namespace {

TEST(TestGateway, ScriptedDropsCutEachStage) {
    using test_gateway::ConnectionId;
    using test_gateway::DropStage;
    // How far a connection gets when it is cut at a given stage. The flags steer the test body,
    // which only reads the frames that should arrive before the cut.
    struct Case {
        DropStage stage;
        const char* name;
        bool upgrades;    // the WebSocket upgrade completes
        bool challenged;  // a challenge arrives
        bool hello;       // a hello arrives before the reset
    };
    const std::vector<Case> cases{
        {DropStage::Accept, "accept", false, false, false},
        {DropStage::Upgrade, "upgrade", false, false, false},
        {DropStage::Challenge, "challenge", true, false, false},
        {DropStage::Hello, "hello", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestGateway gateway;
        // Only the first connection is dropped.
        gateway.drop_connections([&](ConnectionId id) { return id == 1 ? std::optional(c.stage) : std::nullopt; });
        // Calls connect directly and not through connect_client, because in the first two cases
        // failing to connect is the expected result.
        auto client = bare::Client::connect({.port = gateway.port(), .timeout = kWait});
        ASSERT_EQ(client.has_value(), c.upgrades) << (client ? "" : client.error());
        if (client) {
            if (c.challenged) {
                const auto challenge = read_challenge(*client);
                client->write(
                    node_proof::node_connect_frame(node_proof::Key(23), challenge.nonce, challenge.ts).dump());
                EXPECT_EQ(read_json(*client).value("ok", false), c.hello);
            }
            // With the frames that were due already read off, the next thing must be the cut
            // itself: an error, but not one caused by waiting too long.
            const auto end = client->read();
            EXPECT_EQ(end.kind, bare::Message::Kind::Error) << end.text;
            EXPECT_NE(end.text, "timeout");
        }
        EXPECT_TRUE(gateway.wait_for_closed(1, kWait));
        auto next = connect_client(gateway);
        EXPECT_NO_THROW(read_challenge(next));
        EXPECT_TRUE(gateway.connection(2)->open);
    }
}

TEST(TestGateway, ClearingForgetsEndedConnectionsAndKeepsCounting) {
    TestGateway gateway;
    const node_proof::Key key(24);
    auto first = connected_node(gateway, key);
    // The answers to these results are never read by the clients. The test only needs the gateway
    // to have recorded them, which the waits below confirm.
    ASSERT_TRUE(first.write(request("1", "node.invoke.result", {{"id", "a"}}).dump()));
    ASSERT_TRUE(gateway.wait_for_result("a", kWait).has_value());
    first.close(1000);
    ASSERT_TRUE(gateway.wait_for_closed(1, kWait));
    auto second = connected_node(gateway, key);
    ASSERT_TRUE(second.write(request("2", "node.invoke.result", {{"id", "b"}}).dump()));
    ASSERT_TRUE(gateway.wait_for_result("b", kWait).has_value());

    gateway.clear_recordings();
    // What the ended connection brought is gone; the open one keeps its own.
    ASSERT_EQ(gateway.connections().size(), 1u);
    EXPECT_EQ(gateway.connections()[0].id, 2u);
    // A wait of 0 ms only asks what is recorded at this moment, so it cannot be satisfied by
    // something that arrives later.
    EXPECT_FALSE(gateway.wait_for_result("a", 0ms).has_value());
    EXPECT_TRUE(gateway.wait_for_result("b", 0ms).has_value());
    ASSERT_EQ(gateway.connect_attempts().size(), 1u);
    EXPECT_EQ(gateway.connect_attempts()[0].connection, 2u);
    // Numbers are not handed out again after clearing: 1 is gone for good, and 2 still leads to
    // the second connection.
    EXPECT_FALSE(gateway.wait_for_connect_attempt(0ms, 1).has_value());
    EXPECT_EQ(gateway.wait_for_connect_attempt(0ms, 2).value().connection, 2u);
    // The totals outlive the clearing: two connections were accepted and the first is known to be
    // closed, although only one is still listed.
    EXPECT_TRUE(gateway.wait_for_connections(2, 0ms));
    EXPECT_TRUE(gateway.wait_for_closed(1, 0ms));
    EXPECT_FALSE(gateway.wait_for_closed(3, 0ms)) << "not yet accepted";

    ASSERT_TRUE(second.write(request("3", "node.invoke.result", {{"id", "c"}}).dump()));
    // Matches the id of the request envelope, "3", and not the id inside its params, which is "c".
    auto frame = gateway.wait_for_frame(
        [](const test_gateway::Frame& f) { return f.json.value("id", "") == "3"; }, kWait);
    ASSERT_TRUE(frame.has_value());
    // The index starts at 0 and runs across all connections: connect 0, result "a" 1, connect 2,
    // result "b" 3, so this frame is 4 even though the first two were cleared.
    EXPECT_EQ(frame->index, 4u) << "two connects and two results came before";
    auto third = connected_node(gateway, key);
    // value() throws when no attempt is found, so a missing third connection fails the test
    // instead of reading an empty optional.
    EXPECT_EQ(gateway.wait_for_connect_attempt(kWait, 3).value().connection, 3u);
}

}  // namespace

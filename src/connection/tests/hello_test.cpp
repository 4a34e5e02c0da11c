/*
 * Checks how a gateway's hello response is turned into a ValidatedHello or refused with an exact
 * sentence. Nearly every test starts from one minimal valid hello, changes a part of it and passes
 * it to validate_hello, so a result can be traced to that change. Shape errors come first, then
 * type and protocol, then the required methods. Accepted hellos yield a tick deadline, auth
 * details and a canvas address. The repeated key test starts from raw text instead, because a
 * parsed JSON object can't hold the same key twice.
 */
#include "connection/hello.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gateway_client/frames.hpp>
#include <gtest/gtest.h>

namespace gateway_ws {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Auth is required even when empty, while policy and the surface map may be missing. Tests that
// leave policy out therefore see the 60 second default deadline.
json good_hello() {
  return json{{"type", "hello-ok"},
              {"protocol", 4},
              {"features", {{"methods", {"chat.send", "agents.list", "sessions.list"}}}},
              {"auth", json::object()}};
}

// Each call changes a fresh hello, so no case in a table can affect another.
json with(std::function<void(json&)> change) {
  json hello = good_hello();
  change(hello);
  return hello;
}

struct FailureCase {
  std::string name;
  json payload;
  std::string error;
};

TEST(HelloTest, FailuresInOrderOfTheChecks) {
  // Protocol 4294967300 is 2^32 + 4: cut to 32 bits it would read as the supported 4, so the range
  // must be checked before narrowing. Method names are compared with case, so "Chat.Send" doesn't
  // count as chat.send. With neither method present, agents.list is the one named.
  const std::vector<FailureCase> cases{
      {"not an object", json("hello-ok"),
       "Invalid Gateway hello response: invalid type: string \"hello-ok\", expected struct HelloOk"},
      {"no auth", with([](json& h) { h.erase("auth"); }), "Invalid Gateway hello response: missing field `auth`"},
      {"auth null", with([](json& h) { h["auth"] = nullptr; }),
       "Invalid Gateway hello response: invalid type: null, expected struct HelloAuth"},
      {"auth a number", with([](json& h) { h["auth"] = 3; }),
       "Invalid Gateway hello response: invalid type: integer `3`, expected struct HelloAuth"},
      {"no type", with([](json& h) { h.erase("type"); }), "Invalid Gateway hello response: missing field `type`"},
      {"no protocol", with([](json& h) { h.erase("protocol"); }),
       "Invalid Gateway hello response: missing field `protocol`"},
      {"protocol a string", with([](json& h) { h["protocol"] = "4"; }),
       "Invalid Gateway hello response: invalid type: string \"4\", expected u32"},
      {"protocol beyond 32 bits", with([](json& h) { h["protocol"] = 4294967300ULL; }),
       "Invalid Gateway hello response: invalid value: integer `4294967300`, expected u32"},
      {"no features", with([](json& h) { h.erase("features"); }),
       "Invalid Gateway hello response: missing field `features`"},
      {"features without methods", with([](json& h) { h["features"] = json::object(); }),
       "Invalid Gateway hello response: missing field `methods`"},
      {"methods not strings", with([](json& h) { h["features"]["methods"] = {1}; }),
       "Invalid Gateway hello response: invalid type: integer `1`, expected a string"},
      {"a wrong type is told before a missing key", with([](json& h) {
         // Two faults at once: a missing type and scopes given as a string. The wrong type is
         // reported although the role is absent too, so scopes are type checked even where they
         // would then be dropped.
         h.erase("type");
         h["auth"]["scopes"] = "operator.read";
       }),
       "Invalid Gateway hello response: invalid type: string \"operator.read\", expected a sequence"},
      {"tick interval negative", with([](json& h) { h["policy"] = {{"tickIntervalMs", -1}}; }),
       "Invalid Gateway hello response: invalid value: integer `-1`, expected u64"},
      {"surface url not a string", with([](json& h) { h["pluginSurfaceUrls"] = {{"canvas", 5}}; }),
       "Invalid Gateway hello response: invalid type: integer `5`, expected a string"},
      {"wrong type", with([](json& h) { h["type"] = "hello"; }), "Gateway negotiated an unsupported protocol."},
      {"protocol 3", with([](json& h) { h["protocol"] = 3; }), "Gateway negotiated an unsupported protocol."},
      {"protocol checked before methods", with([](json& h) {
         // Protocol 5 is refused just as 3 is, so 4 is an exact match and not a minimum. The
         // emptied method list would be a fault of its own, but the protocol is told first.
         h["protocol"] = 5;
         h["features"]["methods"] = json::array();
       }),
       "Gateway negotiated an unsupported protocol."},
      {"no agents.list", with([](json& h) { h["features"]["methods"] = {"chat.send"}; }),
       "Gateway does not advertise required method agents.list."},
      {"neither method", with([](json& h) { h["features"]["methods"] = json::array(); }),
       "Gateway does not advertise required method agents.list."},
      {"no chat.send", with([](json& h) { h["features"]["methods"] = {"agents.list", "Chat.Send"}; }),
       "Gateway does not advertise required method chat.send."},
  };
  for (const auto& c : cases) {
    const auto result = validate_hello(c.payload);
    // This has to stop the test, because error() may only be read on an expected that holds no
    // value.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST(HelloTest, TickDeadlineIsTwiceTheInterval) {
  struct Case {
    std::optional<json> policy;
    std::chrono::steady_clock::duration deadline;
  };
  // A missing policy, an empty one and a null interval all give the default. Zero is treated as 1
  // ms, which gives 2 ms and not a deadline that has already passed. At the top end the size must
  // be tested before doubling: 4611686018427387904 is 2^62, and twice that is 2^63, one more than
  // a signed 64-bit number holds.
  const std::vector<Case> cases{
      {std::nullopt, 60s},
      {json::object(), 60s},
      {json{{"tickIntervalMs", nullptr}}, 60s},
      {json{{"tickIntervalMs", 0}}, 2ms},
      {json{{"tickIntervalMs", 1500}}, 3s},
      {json{{"tickIntervalMs", 20001}}, 40002ms},
      // The session measures the deadline with its clock, whose largest duration is a little over 9223372036854 ms:
      // the largest interval whose double still fits is kept exactly, and every larger one gives the clock's largest
      // duration, which never passes.
      {json{{"tickIntervalMs", 4611686018427ULL}}, std::chrono::milliseconds(9223372036854LL)},
      {json{{"tickIntervalMs", 4611686018428ULL}}, std::chrono::steady_clock::duration::max()},
      {json{{"tickIntervalMs", 5000000000000ULL}}, std::chrono::steady_clock::duration::max()},
      {json{{"tickIntervalMs", 4611686018427387904ULL}}, std::chrono::steady_clock::duration::max()},
      {json{{"tickIntervalMs", std::numeric_limits<std::uint64_t>::max()}}, std::chrono::steady_clock::duration::max()},
  };
  for (const auto& c : cases) {
    json hello = good_hello();
    // The optional keeps a hello with no policy key apart from one whose policy is an empty
    // object.
    if (c.policy) hello["policy"] = *c.policy;
    const auto result = validate_hello(hello);
    // The error is read only if the assertion fails, since the streamed message isn't evaluated
    // otherwise.
    ASSERT_TRUE(result.has_value()) << hello.dump() << ": " << result.error();
    EXPECT_EQ(result->tick_deadline, c.deadline) << hello.dump();
  }
}

TEST(HelloTest, AuthGivesTokenMethodAndOperatorScopes) {
  struct Case {
    std::string name;
    json auth;
    ValidatedHello expected;
  };
  const std::vector<std::string> scopes{"operator.read", "operator.write"};
  // The expected values are positional: device token, method, scopes, canvas address, deadline.
  // Scopes are kept only when the role is exactly "operator", and an empty list stays an empty
  // list, distinct from no scopes. A blank device token passes through untrimmed here;
  // NativeControlSession::from_hello trims the one it uses.
  const std::vector<Case> cases{
      {"empty auth", json::object(), {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 60s}},
      {"operator with scopes",
       {{"deviceToken", "tok"}, {"method", "device-token"}, {"role", "operator"}, {"scopes", scopes}},
       {"tok", "device-token", scopes, std::nullopt, 60s}},
      {"blank token kept as received", {{"deviceToken", "  "}}, {"  ", std::nullopt, std::nullopt, std::nullopt, 60s}},
      {"role differs in case", {{"role", "Operator"}, {"scopes", scopes}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 60s}},
      {"role missing", {{"scopes", scopes}}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 60s}},
      {"operator without scopes", {{"role", "operator"}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 60s}},
      {"operator with empty scopes", {{"role", "operator"}, {"scopes", json::array()}},
       {std::nullopt, std::nullopt, std::vector<std::string>{}, std::nullopt, 60s}},
      {"nulls are absent and unknown keys ignored",
       {{"deviceToken", nullptr}, {"method", nullptr}, {"issuedAtMs", 1}, {"extra", {{"x", 1}}}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 60s}},
  };
  for (const auto& c : cases) {
    json hello = good_hello();
    hello["auth"] = c.auth;
    const auto result = validate_hello(hello);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    // The whole record is compared, so a case also fails if a field it doesn't mention gets a
    // value.
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

TEST(HelloTest, CanvasAddressIsTrimmedAndBlankDropped) {
  struct Case {
    std::optional<json> urls;
    std::optional<std::string> canvas;
  };
  // Whitespace is trimmed at both ends, line breaks included, and an address with nothing left
  // counts as absent. A null map is accepted like a missing one, and only the canvas entry is read
  // from it.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt},
      {json(nullptr), std::nullopt},
      {json::object(), std::nullopt},
      {json{{"canvas", "  http://127.0.0.1:18789/canvas \n"}}, "http://127.0.0.1:18789/canvas"},
      {json{{"canvas", "   "}}, std::nullopt},
      {json{{"other", "http://127.0.0.1:1/x"}}, std::nullopt},
      {json{{"other", "http://127.0.0.1:1/x"}, {"canvas", "http://127.0.0.1:2/c"}}, "http://127.0.0.1:2/c"},
  };
  for (const auto& c : cases) {
    json hello = good_hello();
    if (c.urls) hello["pluginSurfaceUrls"] = *c.urls;
    const auto result = validate_hello(hello);
    ASSERT_TRUE(result.has_value()) << hello.dump() << ": " << result.error();
    EXPECT_EQ(result->canvas_surface_url, c.canvas) << hello.dump();
  }
}

TEST(HelloTest, UnknownKeysAnywhereAreIgnored) {
  json hello = good_hello();
  hello["server"] = {{"version", "9"}};
  hello["snapshot"] = json::array({1, 2});
  hello["features"]["events"] = {"chat"};
  // The known interval sits beside an unknown key and must still be read: 1000 ms doubled is 2 s,
  // which can't be confused with the 60 second default.
  hello["policy"] = {{"tickIntervalMs", 1000}, {"maxPayload", 5}};
  const auto result = validate_hello(hello);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->tick_deadline, 2s);
}

// A hello read from the gateway's text: a key given twice is refused where the hello reads it as one of its own or of
// its nested records, before anything else, and ignored inside what it carries (the surface map, unknown members).
TEST(HelloTest, ARepeatedKeyOfTheHelloIsRefused) {
  const std::string methods = R"("features":{"methods":["agents.list","chat.send"]})";
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> error;
  };
  // In the first case the last value, 4, would pass on its own, so only the repetition can cause
  // the refusal. The second also lacks auth, yet the duplicate is told first. In the last, server
  // is repeated at the top level and accepted, because the hello doesn't read that key.
  const std::vector<Case> cases{
      {"the protocol, the last one fitting",
       R"({"type":"hello-ok","protocol":3,"protocol":4,)" + methods + R"(,"auth":{}})",
       "Invalid Gateway hello response: duplicate field `protocol`"},
      {"the type, before a missing field", R"({"type":"x","type":"hello-ok","protocol":4,)" + methods + "}",
       "Invalid Gateway hello response: duplicate field `type`"},
      {"the methods", R"({"type":"hello-ok","protocol":4,"features":{"methods":[],"methods":["agents.list","chat.send"]},"auth":{}})",
       "Invalid Gateway hello response: duplicate field `methods`"},
      {"the role", R"({"type":"hello-ok","protocol":4,)" + methods + R"(,"auth":{"role":"x","role":"operator"}})",
       "Invalid Gateway hello response: duplicate field `role`"},
      {"the tick interval",
       R"({"type":"hello-ok","protocol":4,)" + methods + R"(,"auth":{},"policy":{"tickIntervalMs":1,"tickIntervalMs":2}})",
       "Invalid Gateway hello response: duplicate field `tickIntervalMs`"},
      {"a surface in the map",
       R"({"type":"hello-ok","protocol":4,)" + methods +
           R"(,"auth":{},"pluginSurfaceUrls":{"canvas":"http://127.0.0.1:1/a","canvas":"http://127.0.0.1:1/b"}})",
       std::nullopt},
      {"members the hello does not read",
       R"({"type":"hello-ok","protocol":4,)" + methods +
           R"(,"auth":{"x":1,"x":2},"server":{"v":1,"v":2},"server":0,"policy":{"y":1,"y":2}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The payload goes through the real frame parser, which reports repeated keys beside the
    // parsed value in payload_repeats. Validating the parsed payload alone would lose them.
    auto frame = gateway_client::session::parse_incoming_frame(R"({"type":"res","id":"c","ok":true,"payload":)" +
                                                               c.payload + "}");
    ASSERT_TRUE(frame) << c.name << ": " << frame.error();
    // The "res" type in the wrapper makes this a response frame; std::get would throw for any
    // other kind.
    const auto& response = std::get<gateway_client::session::ResponseFrame>(*frame);
    const auto result = validate_hello(response.payload, response.payload_repeats);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    }
  }
}

}  // namespace
}  // namespace gateway_ws

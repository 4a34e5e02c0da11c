/*
 * Checks the path of a command sent by a page: parsing the message, reading typed arguments,
 * looking up managed state and sending the reply. Most tests build an Invocation through call(),
 * whose callback stores the reply in a caller's optional, so that "no reply" and "an error reply"
 * can be told apart. Error texts are compared word for word, which makes any change of wording a
 * test failure. A call answers once, and one that is destroyed unanswered answers with an error.
 */
#include <app_framework/invoke.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace {

using namespace app_framework;

// `reply` and `state` are kept as plain pointers, so what they point to must outlive the returned
// call.
Invocation call(std::string command, Payload payload, std::optional<Reply>* reply = nullptr,
                const StateRegistry* state = nullptr) {
  return Invocation(std::move(command), std::move(payload), Caller{"main", "main", "ormel-app://localhost/", "ormel-app://localhost", true},
                    [reply](Reply r) {
                      // Tests that ignore the answer pass null, yet the callback still fires when
                      // their unanswered call is destroyed.
                      if (reply) *reply = std::move(r);
                    },
                    state);
}

TEST(PageMessage, ParsesStrictly) {
  auto ok = parse_page_message(R"({"cmd":"bootstrap","args":{"a":1},"key":"k","origin":"ormel-app://localhost"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->cmd, "bootstrap");
  EXPECT_EQ(std::get<Json>(ok->payload), Json({{"a", 1}}));

  auto no_args = parse_page_message(R"({"cmd":"c","key":"k","origin":"o","args":null})");
  ASSERT_TRUE(no_args);
  // A null `args` reads as an empty object, so later lookups need no special case.
  EXPECT_EQ(std::get<Json>(no_args->payload), Json::object());

  auto bytes = parse_page_message(R"({"cmd":"c","key":"k","origin":"o","bytes":"AAEC"})");
  ASSERT_TRUE(bytes);
  // "AAEC" is base64 for the bytes 0, 1, 2.
  EXPECT_EQ(std::get<Bytes>(bytes->payload), (Bytes{0, 1, 2}));

  // Each text breaks one rule: not an object, a required field missing or of the wrong type,
  // `args` that is no object, bad base64, bytes together with args, a repeated key, or text after
  // the object.
  for (const char* bad : {
           "", "[]", "\"text\"", "{\"cmd\":1,\"key\":\"k\",\"origin\":\"o\"}", "{\"key\":\"k\",\"origin\":\"o\"}",
           "{\"cmd\":\"c\",\"origin\":\"o\"}", "{\"cmd\":\"c\",\"key\":\"k\"}",
           "{\"cmd\":\"c\",\"key\":\"k\",\"origin\":\"o\",\"args\":[1]}",
           "{\"cmd\":\"c\",\"key\":\"k\",\"origin\":\"o\",\"args\":\"x\"}",
           "{\"cmd\":\"c\",\"key\":\"k\",\"origin\":\"o\",\"bytes\":\"not base64!\"}",
           "{\"cmd\":\"c\",\"key\":\"k\",\"origin\":\"o\",\"bytes\":\"AA==\",\"args\":{}}",
           "{\"cmd\":\"c\",\"cmd\":\"d\",\"key\":\"k\",\"origin\":\"o\"}",
           "{\"cmd\":\"c\",\"key\":\"k\",\"origin\":\"o\"} trailing",
       }) {
    EXPECT_FALSE(parse_page_message(bad)) << bad;
  }
}

TEST(Binding, ArgumentTable) {
  const Json args = {{"channel", "stable"}, {"port", 8080},      {"negative", -1},   {"fraction", 1.5},
                     {"text", "7"},         {"flag", true},      {"nothing", nullptr}, {"big", 70000},
                     {"extra", "ignored"}};
  auto inv = call("connect_remote_gateway", args);

  EXPECT_EQ(inv.arg<std::uint16_t>("port"), 8080);
  EXPECT_EQ(inv.arg<bool>("flag"), true);
  EXPECT_EQ(inv.optional_arg<std::string>("absent").value(), std::nullopt);
  // An optional argument treats an explicit null like an absent key, whereas the required form
  // below rejects null with a type error.
  EXPECT_EQ(inv.optional_arg<std::string>("nothing").value(), std::nullopt);
  EXPECT_EQ(inv.optional_arg<bool>("flag").value(), std::optional<bool>{true});
  EXPECT_EQ(inv.arg<Json>("extra"), Json("ignored"));

  // All failing reads ask for the same type, so that their results fit one table.
  struct Case {
    std::expected<std::uint64_t, std::string> got;
    const char* text;
  };
  // Nothing is coerced: the string "7" is no number, 1.5 is not rounded and -1 does not wrap
  // around.
  const Case failures[] = {
      {inv.arg<std::uint64_t>("transport"),
       "invalid args `transport` for command `connect_remote_gateway`: command connect_remote_gateway missing "
       "required key transport"},
      {inv.arg<std::uint64_t>("negative"),
       "invalid args `negative` for command `connect_remote_gateway`: invalid value: integer `-1`, expected u64"},
      {inv.arg<std::uint64_t>("fraction"),
       "invalid args `fraction` for command `connect_remote_gateway`: invalid type: floating point `1.5`, expected "
       "u64"},
      {inv.arg<std::uint64_t>("text"),
       "invalid args `text` for command `connect_remote_gateway`: invalid type: string \"7\", expected u64"},
      {inv.arg<std::uint64_t>("nothing"),
       "invalid args `nothing` for command `connect_remote_gateway`: invalid type: null, expected u64"},
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f.got);
    EXPECT_EQ(f.got.error(), f.text);
  }
  // Being optional excuses absence only. 70000 is above the 65535 a u16 can hold, so it is an
  // error and not an empty value.
  auto out_of_range = inv.optional_arg<std::uint16_t>("big");
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error(),
            "invalid args `big` for command `connect_remote_gateway`: invalid value: integer `70000`, expected u16");

  constexpr std::array<std::string_view, 3> channels{"stable", "beta", "dev"};
  // The result is the position in the list, here 0 for "stable".
  EXPECT_EQ(inv.variant_arg("channel", channels), 0u);
  auto wrong_variant = call("install_cli", Json{{"channel", "nightly"}}).variant_arg("channel", channels);
  ASSERT_FALSE(wrong_variant);
  EXPECT_EQ(wrong_variant.error(),
            "invalid args `channel` for command `install_cli`: unknown variant `nightly`, expected one of `stable`, "
            "`beta`, `dev`");
}

TEST(Binding, BytesPayloadAndManagedState) {
  auto inv = call("upload", Bytes{1, 2, 3});
  // A bytes payload has no named fields, so any lookup by name fails, while bytes_arg returns the
  // whole body.
  auto value = inv.arg<std::string>("name");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(),
            "invalid args `name` for command `upload`: command upload expected a value for key name but the IPC call "
            "used a bytes payload");
  EXPECT_EQ(inv.bytes_arg("body"), (Bytes{1, 2, 3}));

  StateRegistry state;
  state.manage(std::string("managed"));
  auto with_state = call("bootstrap", Json::object(), nullptr, &state);
  // The value is found by its type. The name given here serves the error text, as the failing
  // lookup for `queue` shows.
  auto found = with_state.managed<std::string>("desktop");
  ASSERT_TRUE(found);
  // One dereference opens the expected, the other reaches the managed value.
  EXPECT_EQ(**found, "managed");
  auto missing = with_state.managed<int>("queue");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `queue` on command `bootstrap`. You must call `.manage()` before using this "
            "command");
}

TEST(Replies, OnlyTheFirstCountsAndADroppedCallIsRejected) {
  std::optional<Reply> reply;
  {
    auto inv = call("build_info", Json::object(), &reply);
    inv.resolve(Json{{"version", "0.1.0"}});
    // Ignored, because the call has been answered; otherwise it would overwrite the stored reply
    // with an error.
    inv.reject("late");
  }
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->dump(), R"({"version":"0.1.0"})");

  reply.reset();
  {
    auto inv = call("bootstrap", Json::object(), &reply);
    // `moved` is destroyed first and sends the rejection. A second one from `inv` would come after
    // it and replace the stored text.
    auto moved = std::move(inv);  // the moved-from call must not reply
  }
  // The outer optional shows that a reply came, the inner one that it is an error.
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(reply->error(), "Command bootstrap was dropped without a reply");
}

// Compares the exact text of replies, since equality of JSON objects alone would not pin the order
// of their keys. Plain Json sorts keys, OrderedJson keeps them as inserted.
TEST(Replies, KeepTheKeyOrderTheyWereBuiltWith) {
  OrderedJson record = OrderedJson::object();
  record["state"] = "ready";
  record["attempt"] = 2;
  record["deviceId"] = nullptr;
  record["commands"] = OrderedJson::array({"system.run", "fs.listDir"});
  OrderedJson outer = OrderedJson::object();
  outer["remote"] = record;
  outer["detail"] = "x";
  struct Case {
    const char* name;
    OrderedJson value;
    std::string text;
  };
  const Case cases[] = {
      {"a record as its writer built it", record,
       R"({"state":"ready","attempt":2,"deviceId":null,"commands":["system.run","fs.listDir"]})"},
      {"nested records and arrays", OrderedJson::array({outer, 1}),
       R"([{"remote":{"state":"ready","attempt":2,"deviceId":null,"commands":["system.run","fs.listDir"]},"detail":"x"},1])"},
      {"a braced list in its written order", {{"version", "1.2.0"}, {"releaseBuild", true}, {"platform", "linux"}},
       R"({"version":"1.2.0","releaseBuild":true,"platform":"linux"})"},
      {"a sorted Json stays sorted", Json{{"zeta", 1}, {"alpha", Json{{"b", 2}, {"a", 3}}}},
       R"({"alpha":{"a":3,"b":2},"zeta":1})"},
      {"invalid UTF-8 is replaced", {{"z", "ok \xff"}, {"a", "\xc3"}}, "{\"z\":\"ok \xEF\xBF\xBD\",\"a\":\"\xEF\xBF\xBD\"}"},
      {"a scalar", "text", R"("text")"},
      {"null", nullptr, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Reply> reply;
    // The temporary call is destroyed at the end of this statement; having been resolved, it
    // leaves the stored reply alone.
    call("build_info", Json::object(), &reply).resolve(c.value);
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->dump(), c.text);
    // Read as a plain Json the value is the same, keys sorted.
    Json plain = **reply;
    // Plain dump throws on invalid UTF-8, so the replacing handler is needed for the "\xff" case.
    // The expected text already contains the replacement characters.
    EXPECT_EQ(plain.dump(-1, ' ', false, Json::error_handler_t::replace), Json::parse(c.text).dump());
  }
}

TEST(FixedTexts, AreExact) {
  EXPECT_EQ(not_allowed_text("gateway_request"), "Command gateway_request not allowed by ACL");
  EXPECT_EQ(not_found_text("nope"), "Command nope not found");
}

}  // namespace

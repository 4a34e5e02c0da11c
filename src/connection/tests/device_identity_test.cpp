/*
 * Exercises the stored device identity against real files in temporary folders, and the choice of
 * credential and the key helpers without files. A DeviceIdentityCell reads or creates the record
 * on the first identity_and_auth call and answers from memory afterwards; update_identity then
 * changes the device token both in memory and on disk. Several tests change or delete the file
 * behind the cell's back to tell the two copies apart. A file that cannot be used is either set
 * aside and replaced, or left alone with an error, and the tests fix which problem leads to which
 * outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/encoding.hpp"
#include "base/json_record.hpp"
#include "connection/device_identity.hpp"
#include "test_support/files.hpp"

namespace gateway_ws {
namespace {

namespace fs = std::filesystem;
namespace gdi = gateway_device_identity;

// A stored device token is bound to the exact URL text, so these two count as different gateways.
constexpr std::string_view kUrlA = "wss://gateway-a.example:18789";
constexpr std::string_view kUrlB = "wss://gateway-b.example:18789";

// Each call makes a new key pair, so the keys of two results do not belong together.
GatewayDeviceIdentity fresh_identity() {
  auto identity = gdi::generate_identity();
  EXPECT_TRUE(identity.has_value()) << identity.error();
  return *identity;
}

// The file form of a record, with one field replaced or removed (nullopt) when asked.
std::string record_text(const GatewayDeviceIdentity& identity, const nlohmann::ordered_json& overrides = {},
                        const std::vector<std::string>& removed = {}) {
  // An ordered object keeps the keys as listed here, which is the order the real file has.
  nlohmann::ordered_json record = {{"version", identity.version},
                                   {"deviceId", identity.device_id},
                                   {"publicKey", identity.public_key},
                                   {"privateKey", identity.private_key.str()},
                                   {"createdAtMs", identity.created_at_ms}};
  // Without overrides the argument is a JSON null, not an object, and the loop is skipped.
  if (overrides.is_object()) {
    // Replacing an existing key keeps its position, while a new key goes to the end.
    for (const auto& [key, value] : overrides.items()) record[key] = value;
  }
  for (const auto& key : removed) record.erase(key);
  return record.dump();
}

// Parsing into an ordered form keeps the file's own key order; the default sorted object would
// hide it.
std::vector<std::string> keys_of(const std::string& text) {
  auto parsed = base::json::parse_ordered(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  std::vector<std::string> keys;
  if (parsed) {
    for (const auto& item : parsed->items()) keys.push_back(item.key());
  }
  return keys;
}

// Each test gets its own folder and its own cell, so nothing loaded carries over. The config
// folder is not created here, which leaves that to the first load or to the test.
class DeviceIdentityFile : public ::testing::Test {
 protected:
  fs::path config() const { return dir_.path() / "config"; }
  fs::path file() const { return config() / kIdentityFileName; }
  // identity_and_auth takes the folder as a result that may already have failed, so the path is
  // wrapped as a success.
  std::expected<fs::path, std::string> config_dir() const { return config(); }

  std::expected<ChosenIdentity, std::string> load(std::string_view url = kUrlA,
                                                  const std::optional<std::string>& token = std::nullopt,
                                                  const std::optional<std::string>& password = std::nullopt) {
    return cell_.identity_and_auth(config_dir(), url, token, password);
  }

  // Files that were moved away because of damage; an empty list shows that none was judged
  // damaged.
  std::vector<std::string> set_aside() const {
    return test_support::names_starting_with(config(), std::string(kIdentityFileName) + ".corrupt-");
  }
  // Files with the prefix used while saving. An empty list after a save, good or failed, shows
  // that nothing was left behind.
  std::vector<std::string> temporaries() const {
    return test_support::names_starting_with(config(), ".gateway-device-");
  }

  test_support::TempDir dir_{"ormel-device-identity"};
  DeviceIdentityCell cell_;
};

TEST_F(DeviceIdentityFile, FirstStartWritesFiveKeysInOrderPrivately) {
  auto chosen = load(kUrlA, std::string("shared"), std::nullopt);
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->auth.kind(), CredentialKind::Token);

  const std::string text = test_support::read_file(file());
  // The two token keys are absent from a new record, not written as null.
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{"version", "deviceId", "publicKey", "privateKey", "createdAtMs"}));
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;
  // The file holds the private key, so only its owner may read or write it.
  EXPECT_EQ(test_support::file_mode(file()), 0600u);
  EXPECT_TRUE(temporaries().empty());

  const GatewayDeviceIdentity& identity = chosen->identity;
  EXPECT_EQ(identity.version, 1);
  EXPECT_TRUE(std::regex_match(identity.device_id, std::regex("[0-9a-f]{64}"))) << identity.device_id;
  // 32 bytes in padded base64 take 44 characters: ten groups of three bytes and one of two make
  // eleven blocks of four.
  EXPECT_EQ(identity.public_key.size(), 44u);
  EXPECT_EQ(identity.private_key.str().size(), 44u);
  EXPECT_FALSE(identity.device_token.has_value());
  auto decoded = gdi::decode_identity(text);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(*decoded, identity);
}

TEST_F(DeviceIdentityFile, LoadedOnceAndNotReadAgain) {
  auto first = load();
  ASSERT_TRUE(first.has_value()) << first.error();
  // A second read would find no file and create a different identity, so equal results prove that
  // memory was used.
  fs::remove(file());
  auto second = load();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->identity, first->identity);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DeviceIdentityFile, ExistingRecordIsReadAndSecured) {
  const GatewayDeviceIdentity stored = fresh_identity();
  // The largest size that is still read; readers skip unknown keys and accept null token fields.
  std::string text = record_text(stored, {{"deviceToken", nullptr}, {"deviceTokenGateway", nullptr}, {"extra", 1}});
  // Trailing spaces are valid JSON, so the padding brings the file to exactly the limit without
  // changing the record. The damaged-file table goes one byte further and is refused.
  text.append(kIdentityFileLimit - text.size(), ' ');
  test_support::write_file(file(), text);
  ::chmod(file().c_str(), 0644);

  auto chosen = load();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->identity, stored);
  EXPECT_EQ(test_support::file_mode(file()), 0600u);
  // Only the mode changes from 0644 to 0600; the padding and the extra key are still there, so
  // reading did not rewrite the file.
  EXPECT_EQ(test_support::read_file(file()), text);
  EXPECT_TRUE(set_aside().empty());
}

// Every row must end the same way: the load succeeds with a new identity, the old bytes stay under
// a new name, the reason goes to stderr, and the new record is on disk.
TEST_F(DeviceIdentityFile, DamagedFilesAreSetAsideAndReplaced) {
  const GatewayDeviceIdentity valid = fresh_identity();
  const GatewayDeviceIdentity other = fresh_identity();
  // Still the same hexadecimal number, so this row shows that the id is compared as text and must
  // be in lower case.
  std::string upper_id = valid.device_id;
  std::transform(upper_id.begin(), upper_id.end(), upper_id.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  // Valid base64 of 31 bytes, so decoding succeeds and the length check is what refuses it.
  const std::string short_key = base::base64_standard_padded(std::string(31, 'k'));
  std::string oversized = record_text(valid);
  oversized.append(kIdentityFileLimit + 1 - oversized.size(), ' ');

  struct Case {
    std::string name;
    std::string text;
    std::string reason;  // exact, or a prefix when it ends in ": "
  };
  // Each row breaks one rule and leaves the earlier ones intact, so the expected reason names the
  // intended check. The foreign public key comes with its own device id for that purpose: the
  // fingerprint then matches, and only the comparison with the private key can fail. Cutting the
  // public key to 43 characters removes just its "=" padding.
  const std::vector<Case> cases{
      {"truncated", record_text(valid).substr(0, 40), "Gateway device identity is invalid: "},
      {"not json", "identity", "Gateway device identity is invalid: "},
      {"version as text", record_text(valid, {{"version", "1"}}),
       "Gateway device identity is invalid: invalid type: string \"1\", expected u8"},
      {"no version", record_text(valid, {}, {"version"}),
       "Gateway device identity is invalid: missing field `version`"},
      {"no private key", record_text(valid, {}, {"privateKey"}),
       "Gateway device identity is invalid: missing field `privateKey`"},
      {"upper-case device id", record_text(valid, {{"deviceId", upper_id}}),
       "Gateway device identity fingerprint is invalid."},
      {"token without gateway", record_text(valid, {{"deviceToken", "tok"}}),
       "Gateway device token binding is invalid."},
      {"gateway without token", record_text(valid, {{"deviceTokenGateway", kUrlA}}),
       "Gateway device token binding is invalid."},
      {"short private key", record_text(valid, {{"privateKey", short_key}}),
       "Gateway device private key has the wrong length."},
      {"unpadded public key", record_text(valid, {{"publicKey", valid.public_key.substr(0, 43)}}),
       "Gateway device public key is invalid."},
      {"foreign public key", record_text(valid, {{"publicKey", other.public_key}, {"deviceId", other.device_id}}),
       "Gateway device identity keypair is invalid."},
      {"over the limit", oversized, "file exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("ormel-device-identity");
    const fs::path folder = dir.path();
    const fs::path path = folder / kIdentityFileName;
    test_support::write_file(path, c.text);
    // A cell keeps the first identity it loads, so each row needs a new one.
    DeviceIdentityCell cell;

    ::testing::internal::CaptureStderr();
    auto chosen = cell.identity_and_auth(folder, kUrlA, std::nullopt, std::nullopt);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(chosen.has_value()) << chosen.error();
    EXPECT_NE(chosen->identity.device_id, valid.device_id);

    const auto aside = test_support::names_starting_with(folder, std::string(kIdentityFileName) + ".corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    // The pattern of a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
    EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(quickchat-gateway-device\.json\.corrupt-[0-9]{13}-)" + uuid)))
        << aside[0];
    // Setting aside is a move and not a deletion, so the old key material can still be recovered
    // by hand.
    EXPECT_EQ(test_support::read_file(folder / aside[0]), c.text);

    const std::string prefix = "Gateway device identity was corrupt (";
    const std::string suffix = "); quarantined at " + (folder / aside[0]).string() + "\n";
    // ASSERT matters because the lengths of both ends are subtracted below to cut out the reason
    // between them.
    ASSERT_TRUE(printed.starts_with(prefix) && printed.ends_with(suffix)) << printed;
    const std::string reason = printed.substr(prefix.size(), printed.size() - prefix.size() - suffix.size());
    // Where the parser's own wording follows, only the fixed start is compared, plus the fact that
    // some detail comes after it.
    if (c.reason.ends_with(": ")) {
      EXPECT_TRUE(reason.starts_with(c.reason) && reason.size() > c.reason.size()) << reason;
    } else {
      EXPECT_EQ(reason, c.reason);
    }

    // The record on disk must equal the returned one, or the next start would present a different
    // device.
    auto rewritten = gdi::decode_identity(test_support::read_file(path));
    ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message;
    EXPECT_EQ(*rewritten, chosen->identity);
    EXPECT_EQ(test_support::file_mode(path), 0600u);
  }
}

// A record from another version may be valid for the program that wrote it, so it is neither set
// aside nor replaced. The load fails with a message until the file changes.
TEST_F(DeviceIdentityFile, AnotherVersionIsRefusedAndKept) {
  const std::string text = record_text(fresh_identity(), {{"version", 2}, {"shape", "unknown to this build"}});
  test_support::write_file(file(), text);
  const std::string sentence =
      "Gateway device identity was written by a different version of Tarnwick (identity version 2; this build "
      "supports 1); this build will not replace it.";
  // The second attempt must give the same answer, which shows that the first one neither altered
  // the file nor fell back to a new identity.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto chosen = load();
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error(), sentence);
  }
  EXPECT_EQ(test_support::read_file(file()), text);
  EXPECT_TRUE(set_aside().empty());

  // The version is judged before the other fields: this record lacks all of them and still reports
  // an unsupported version, not a missing field.
  auto decoded = gdi::decode_identity(R"({"version":7})");
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind, gdi::DecodeError::Kind::UnsupportedVersion);
  EXPECT_EQ(decoded.error().version, 7);

  // Nothing was kept from the failures: once the file is replaced, the next attempt reads it.
  const GatewayDeviceIdentity replacement = fresh_identity();
  test_support::write_file(file(), record_text(replacement));
  auto chosen = load();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->identity, replacement);
}

TEST_F(DeviceIdentityFile, LinkToRegularFileIsFollowedAndLaterReplaced) {
  const GatewayDeviceIdentity stored = fresh_identity();
  const fs::path target = dir_.path() / "elsewhere" / "identity.json";
  const std::string text = record_text(stored);
  test_support::write_file(target, text);
  ::chmod(target.c_str(), 0644);
  fs::create_directories(config());
  fs::create_symlink(target, file());

  auto chosen = load();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->identity, stored);
  // The mode is tightened on the file the link points to, since that is where the private key
  // lies.
  EXPECT_EQ(test_support::file_mode(target), 0600u);

  // Saving replaces the name in the config folder, so the link turns into a regular file. The
  // former target keeps its old content and does not get the new token.
  ASSERT_TRUE(cell_.update_identity(kUrlA, RememberDeviceToken{"issued"}).has_value());
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_TRUE(fs::is_regular_file(file()));
  EXPECT_EQ(test_support::read_file(target), text);
}

TEST_F(DeviceIdentityFile, UnusablePathsFailWithoutGenerating) {
  fs::create_directories(config());
  // A link whose target is missing is not the same as having no file. Treating it as a first start
  // would replace the link, so it is reported as an error instead.
  fs::create_symlink(dir_.path() / "missing" / "identity.json", file());
  auto dangling = load();
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(dangling.error().starts_with("Could not inspect Gateway device identity: ")) << dangling.error();
  // The failed load must not create the target's folder either.
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  EXPECT_TRUE(fs::is_symlink(file()));

  fs::remove(file());
  // A folder under the file's name is refused by its type and is not set aside as damaged.
  fs::create_directory(file());
  auto folder = load();
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Gateway device identity path is not a regular file.");

  // The caller's reason for having no folder is passed on behind a fixed prefix.
  auto unresolved =
      cell_.identity_and_auth(std::unexpected(std::string("no home folder")), kUrlA, std::nullopt, std::nullopt);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error(), "Could not resolve Gateway device identity path: no home folder");
  EXPECT_TRUE(set_aside().empty());
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(DeviceIdentityFile, PoisonedLockOrNoStoreIsUnavailable) {
  // Neither call loads the file on its own: before the first identity_and_auth there is nothing to
  // update or to choose from.
  EXPECT_EQ(cell_.update_identity(kUrlA, ForgetDeviceToken{}).error(), "Gateway device identity is unavailable.");
  EXPECT_FALSE(cell_.stored_auth_for(kUrlA).has_value());
  ASSERT_TRUE(load().has_value());
  ASSERT_TRUE(cell_.stored_auth_for(kUrlA).has_value());

  // After poisoning, even the identity already in memory is no longer handed out, and all three
  // entry points refuse.
  cell_.poison_for_test();
  EXPECT_EQ(load().error(), "Gateway device identity is unavailable.");
  EXPECT_EQ(cell_.update_identity(kUrlA, RememberDeviceToken{"t"}).error(), "Gateway device identity is unavailable.");
  EXPECT_FALSE(cell_.stored_auth_for(kUrlA).has_value());
}

// The stored device token wins when its gateway equals the requested URL, then the password, then
// the shared token. URLs are compared as plain text, so a trailing slash or a different letter
// case counts as another gateway. Values are trimmed, and one that is blank counts as absent:
// password "   " with token "\tshared " gives the token "shared".
TEST(GatewayAuthChoice, DeviceTokenOfThisUrlThenPasswordThenToken) {
  GatewayDeviceIdentityStore store{.path = "/unused", .identity = fresh_identity()};
  store.identity.device_token = SecretText("  device-secret \n");
  store.identity.device_token_gateway = std::string(kUrlA);

  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> token;
    std::optional<std::string> password;
    CredentialKind kind;
    std::string text;
  };
  const std::string a(kUrlA);
  const std::vector<Case> cases{
      {"device token beats password", a, std::nullopt, "pw", CredentialKind::DeviceToken, "device-secret"},
      {"device token beats token", a, "shared", std::nullopt, CredentialKind::DeviceToken, "device-secret"},
      {"other gateway uses password", std::string(kUrlB), std::nullopt, " pw ", CredentialKind::Password, "pw"},
      {"trailing slash is another gateway", a + "/", std::nullopt, "pw", CredentialKind::Password, "pw"},
      {"letter case is another gateway", "WSS://gateway-a.example:18789", "t", std::nullopt, CredentialKind::Token,
       "t"},
      {"password beats token", std::string(kUrlB), "shared", "pw", CredentialKind::Password, "pw"},
      {"blank password falls to token", std::string(kUrlB), "\tshared ", "   ", CredentialKind::Token, "shared"},
      {"blank token is none", std::string(kUrlB), "   ", std::nullopt, CredentialKind::None, ""},
      {"nothing is none", std::string(kUrlB), std::nullopt, std::nullopt, CredentialKind::None, ""},
  };
  for (const auto& c : cases) {
    const GatewayAuth auth = store.select_auth(c.url, c.token, c.password);
    EXPECT_EQ(auth.kind(), c.kind) << c.name;
    EXPECT_EQ(auth.text(), c.text) << c.name;
  }

  // A blank stored token is passed over even though its gateway still matches.
  store.identity.device_token = SecretText("   ");
  EXPECT_EQ(store.select_auth(kUrlA, std::nullopt, "pw").kind(), CredentialKind::Password);
  EXPECT_EQ(store.select_auth(kUrlA, std::nullopt, std::nullopt).kind(), CredentialKind::None);
}

TEST(GatewayAuthChoice, JsonHasTheSingleKeyOfItsKind) {
  EXPECT_EQ(GatewayAuth(GatewayAuth::DeviceToken{"d"}).json(), nlohmann::json({{"deviceToken", "d"}}));
  EXPECT_EQ(GatewayAuth(GatewayAuth::Token{"t"}).json(), nlohmann::json({{"token", "t"}}));
  EXPECT_EQ(GatewayAuth(GatewayAuth::Password{"p"}).json(), nlohmann::json({{"password", "p"}}));
  // Having no credential gives no value at all, not an empty object, and a default-constructed
  // GatewayAuth behaves the same way.
  EXPECT_FALSE(GatewayAuth(GatewayAuth::None{}).json().has_value());
  EXPECT_FALSE(GatewayAuth().json().has_value());

  GatewayAuth original(GatewayAuth::Password{"p"});
  const GatewayAuth copy = original;
  // The copy must hold its own text, so giving the original another kind leaves it unchanged.
  original = GatewayAuth::None{};
  EXPECT_EQ(copy.text(), "p");
  EXPECT_EQ(original.kind(), CredentialKind::None);
}

TEST_F(DeviceIdentityFile, RememberAndForgetWriteOnlyOnChange) {
  ASSERT_TRUE(load().has_value());
  // The token is trimmed before it is stored, which is why the same token without spaces counts as
  // no change further down.
  ASSERT_TRUE(cell_.update_identity(kUrlA, RememberDeviceToken{" tok-1 "}).has_value());
  const std::string written = test_support::read_file(file());
  EXPECT_EQ(keys_of(written), (std::vector<std::string>{"version", "deviceId", "publicKey", "privateKey", "createdAtMs",
                                                        "deviceToken", "deviceTokenGateway"}));
  auto decoded = gdi::decode_identity(written);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->device_token->str(), "tok-1");
  EXPECT_EQ(decoded->device_token_gateway, std::string(kUrlA));

  // A marker in the file shows whether a later change wrote it again.
  const std::string marker = "not rewritten";
  // The marker is not a valid record, but that does no harm because the cell works from memory.
  test_support::write_file(file(), marker);
  // Storing the same token for the same gateway changes nothing, and forgetting for another
  // gateway leaves this one's token alone. A blank token is an error. None of the three may touch
  // the file.
  ASSERT_TRUE(cell_.update_identity(kUrlA, RememberDeviceToken{"tok-1"}).has_value());
  ASSERT_TRUE(cell_.update_identity(kUrlB, ForgetDeviceToken{}).has_value());
  EXPECT_EQ(cell_.update_identity(kUrlA, RememberDeviceToken{" \t"}).error(), "Gateway issued an empty device token.");
  EXPECT_EQ(test_support::read_file(file()), marker);

  // The file still holds the marker, so this credential can only come from memory.
  auto chosen = load(kUrlA, std::nullopt, std::string("pw"));
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->auth.kind(), CredentialKind::DeviceToken);
  EXPECT_EQ(chosen->auth.text(), "tok-1");

  // Only one token is kept: one from another gateway replaces it.
  ASSERT_TRUE(cell_.update_identity(kUrlB, RememberDeviceToken{"tok-2"}).has_value());
  decoded = gdi::decode_identity(test_support::read_file(file()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->device_token->str(), "tok-2");
  EXPECT_EQ(decoded->device_token_gateway, std::string(kUrlB));
  // A loaded cell answers with kind None for a gateway without a token; an empty optional is kept
  // for a cell that cannot answer.
  EXPECT_EQ(cell_.stored_auth_for(kUrlA)->kind(), CredentialKind::None);
  EXPECT_EQ(cell_.stored_auth_for(kUrlB)->text(), "tok-2");

  ASSERT_TRUE(cell_.update_identity(kUrlB, ForgetDeviceToken{}).has_value());
  // Both token keys go together, because a record with only one of them is refused as an invalid
  // binding.
  EXPECT_EQ(keys_of(test_support::read_file(file())),
            (std::vector<std::string>{"version", "deviceId", "publicKey", "privateKey", "createdAtMs"}));
  EXPECT_EQ(cell_.stored_auth_for(kUrlB)->kind(), CredentialKind::None);
  EXPECT_EQ(test_support::file_mode(file()), 0600u);
}

TEST_F(DeviceIdentityFile, FailedWriteKeepsTheStoredIdentity) {
  ASSERT_TRUE(load().has_value());
  // A non-empty folder where the file was cannot be renamed over.
  fs::remove(file());
  // The identity is already in memory, so only the save meets the obstacle and the load above is
  // not affected.
  test_support::write_file(file() / "occupied", "x");

  auto failed = cell_.update_identity(kUrlA, RememberDeviceToken{"tok"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Could not persist Gateway device identity: ")) << failed.error();
  EXPECT_TRUE(temporaries().empty());
  // The new token must not show up in memory after a failed save, or the running program and the
  // file would disagree.
  EXPECT_EQ(cell_.stored_auth_for(kUrlA)->kind(), CredentialKind::None);
}

// The second argument only fills the wording of the message, as in "public key" or "private key".
// The text must be standard padded base64 of exactly 32 bytes. The byte 0xfb is chosen because its
// URL-safe form contains "-" and "_", which the standard alphabet does not have.
TEST(GatewayDeviceKeys, DecodeKeyAndDeviceId) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases{
      {base::base64_standard_padded(std::string(32, '\x01')), ""},
      {base::base64url_unpadded(std::string(32, '\xfb')), "Gateway device public key is invalid."},
      {base::base64_standard_padded(std::string(33, 'a')), "Gateway device public key has the wrong length."},
      {"", "Gateway device public key has the wrong length."},
      {"not base64!", "Gateway device public key is invalid."},
  };
  for (const auto& c : cases) {
    auto key = gdi::decode_key(c.text, "public");
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << c.text;
      EXPECT_TRUE(std::ranges::all_of(key->bytes, [](std::uint8_t b) { return b == 1; }));
    } else {
      ASSERT_FALSE(key.has_value()) << c.text;
      EXPECT_EQ(key.error(), c.error);
    }
  }
  // This text decodes to a single byte, so it is the length that is refused, here with the private
  // key's wording.
  EXPECT_EQ(gdi::decode_key("AA==", "private").error(), "Gateway device private key has the wrong length.");

  const std::array<std::uint8_t, 32> zeros{};
  // The id is computed from the raw key bytes, not their base64 text. A literal value keeps the
  // method fixed: if it changed, records already on disk would fail the fingerprint check and be
  // replaced.
  EXPECT_EQ(gdi::device_id(zeros), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

}  // namespace
}  // namespace gateway_ws

/*
 * Checks how the node's identity secret and the gateway's device token are encoded, stored and
 * found again. Each can live in the secret store, reported as "keychain", or in a file of the
 * state folder, and the environment decides whether the store is used. Encoding is tested first,
 * then three fixtures cover files alone, a working store and a store that cannot be reached.
 * Loading generally prefers a usable store entry and falls back to the file; for tokens, a record
 * of the gateway also helps decide which text is current. Each test must set the environment
 * before its first call.
 */
#include "node_core/credentials.hpp"

#include <cstdlib>

#include <unistd.h>

#include <gtest/gtest.h>

#include "../src/secret_store.hpp"
#include "base/encoding.hpp"
#include "node_core/config.hpp"
#include "test_support.hpp"

namespace node_core {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Every byte of the secret is the fill value, so a test can recognise a loaded secret by its first
// byte alone.
std::string valid_secret_text(std::uint8_t fill) {
    node_host::identity::SecretBytes secret{};
    secret.fill(fill);
    return encode_identity_secret(secret);
}

TEST(PairingCode, FromPublicKey) {
    const std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(pairing_code_from_public_key(zero), "ORMEL-MZUH-VLPY");

    auto identity = node_host::identity::NodeIdentity::generate();
    ASSERT_TRUE(identity.has_value());
    const auto code = identity_pairing_code(*identity);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, pairing_code_from_public_key(identity->public_key()));
    // Six characters of "ORMEL-", four of code, a hyphen and four more make 15.
    ASSERT_EQ(code->size(), 15u);
    EXPECT_TRUE(code->starts_with("ORMEL-"));
    EXPECT_EQ((*code)[10], '-');
    // The eight code places, leaving out the hyphen at 10. Each must come from the base32
    // alphabet, A to Z and 2 to 7.
    for (std::size_t i : {6u, 7u, 8u, 9u, 11u, 12u, 13u, 14u}) {
        const char c = (*code)[i];
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << *code;
    }
}

TEST(IdentitySecretText, DecodingTable) {
    // 32 bytes are 256 bits. 42 characters carry 252 of them, so a 43rd carries the last 4 and has
    // 2 spare bits, which must be zero.
    const std::string good = valid_secret_text(7);
    ASSERT_EQ(good.size(), 43u);
    struct Case {
        std::string text;
        bool usable;
    };
    // White space around the text is trimmed, everything else is strict. 42 characters give 252
    // bits, which is 31 bytes and 4 bits. Bytes of 0xfb start with the six-bit values 62 and 63,
    // "+" and "/" in the standard alphabet, which the URL form does not have. "B" is the value 1,
    // so it sets a spare bit.
    const Case cases[] = {
        {good, true},
        {good + "\n", true},
        {"  " + good + "\t\r\n", true},
        {good + "=", false},
        {good.substr(0, 42), false},                                         // 31 bytes and a bit
        {base::base64url_unpadded(std::string(31, 'a')), false},             // 31 bytes
        {base::base64url_unpadded(std::string(33, 'a')), false},             // 33 bytes
        {base::base64_encode(std::string(32, '\xfb'), base::Base64Alphabet::Standard, base::Base64Padding::Unpadded),
         false},                                                             // "+" and "/"
        {good.substr(0, 42) + "B", false},                                   // non-zero trailing bits
        {"", false},
        {good.substr(0, 20) + " " + good.substr(20), false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_identity_secret(c.text).has_value(), c.usable) << c.text;
    EXPECT_EQ(decode_identity_secret(good + "\n")->at(0), 7);
}

// ---- files only ----

class FileCredentials : public ::testing::Test {
protected:
    // The store is switched off before the first call, so secrets are looked up and written as
    // files, and the expected storage is "file".
    void SetUp() override {
        env.set("ORMEL_NODE_STATE_DIR", dir().string());
        env.set("ORMEL_NODE_NO_KEYCHAIN", "");
    }
    std::filesystem::path dir() const { return tmp.path() / "state"; }
    TempDir tmp;
    ScopedEnv env;
};

TEST_F(FileCredentials, FirstCallCreatesTheFileAndLaterCallsReuseIt) {
    // Asking for the information is enough to create an identity; no separate setup call is
    // needed.
    auto first = identity_info();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->storage, "file");
    const auto file = dir() / "node-identity-secret";
    const std::string text = testing::read_file(file);
    // 43 characters means the secret is written bare, without a line end, though one would be
    // accepted on reading.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(testing::file_mode(file), 0600u);
    EXPECT_EQ(testing::file_mode(dir()), 0700u);

    auto second = identity_info();
    ASSERT_TRUE(second.has_value());
    // Had the second call made a new secret, the device id and public key would differ.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(first->device_id.size(), 64u);
    EXPECT_EQ(first->public_key_base64url.size(), 43u);
    // The dumped text also fixes the key order: deviceId, publicKeyBase64url, storage,
    // pairingCode.
    EXPECT_EQ(first->to_json().dump(),
              R"({"deviceId":")" + first->device_id + R"(","publicKeyBase64url":")" + first->public_key_base64url +
                  R"(","storage":"file","pairingCode":")" + first->pairing_code + R"("})");

    auto loaded = load_or_create_identity();
    ASSERT_TRUE(loaded.has_value());
    // Both entry points must work from the same stored secret, so encoding the loaded one again
    // gives back the file's text.
    EXPECT_EQ(encode_identity_secret(loaded->identity.secret_bytes()), text);
}

TEST_F(FileCredentials, StoredSecretWithLineEndIsUsed) {
    testing::write_file(dir() / "node-identity-secret", valid_secret_text(9) + "\n");
    auto loaded = load_or_create_identity();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->storage, "file");
    EXPECT_EQ(loaded->identity.secret_bytes()[0], 9);
    // A usable file is read and not tidied up: the line end is still there afterwards.
    EXPECT_EQ(testing::read_file(dir() / "node-identity-secret"), valid_secret_text(9) + "\n");
}

TEST_F(FileCredentials, UnusableSecretIsSetAsideAndReplaced) {
    // The added "=" makes the text unusable although the 43 characters before it are a valid
    // secret. It must not be repaired, so the secret loaded below has to differ.
    const std::string bad = valid_secret_text(9) + "=";
    testing::write_file(dir() / "node-identity-secret", bad);
    auto loaded = load_or_create_identity();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->storage, "file");
    EXPECT_NE(encode_identity_secret(loaded->identity.secret_bytes()), valid_secret_text(9));  // a fresh secret
    // The refused text is kept under another name, byte for byte, while the usual name gets the
    // new secret.
    const auto aside = testing::names_starting_with(dir(), "node-identity-secret.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(dir() / aside[0]), bad);
    EXPECT_EQ(decode_identity_secret(testing::read_file(dir() / "node-identity-secret")),
              loaded->identity.secret_bytes());
}

TEST_F(FileCredentials, UnwritableStateDirReportsTheSystemText) {
    // A regular file in place of the folder makes creating it fail, for the identity and the token
    // alike.
    testing::write_file(tmp.path() / "state", "not a folder");
    auto info = identity_info();
    ASSERT_FALSE(info.has_value());
    EXPECT_NE(info.error().find("(os error"), std::string::npos) << info.error();
    auto persisted = persist_device_credential("tok", "wss://gw");
    ASSERT_FALSE(persisted.has_value());
    EXPECT_NE(persisted.error().find("(os error"), std::string::npos);
}

TEST_F(FileCredentials, DeviceTokenFile) {
    // Having no token is an empty result.
    EXPECT_FALSE(load_device_credential().has_value());

    ASSERT_TRUE(persist_device_credential(" tok-1 ", "wss://gw.example/tarnwick").has_value());
    const auto file = dir() / "node-device-token";
    // The text is written with its spaces; trimming happens on loading.
    EXPECT_EQ(testing::read_file(file), " tok-1 ");
    EXPECT_EQ(testing::file_mode(file), 0600u);
    auto loaded = load_device_credential();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->token, "tok-1");  // the file form is trimmed
    EXPECT_EQ(loaded->storage, "file");
    // The record is matched against the file's text as written.
    EXPECT_EQ(loaded->gateway, "wss://gw.example/tarnwick");

    // Storing again must renew the record together with the token. With the record of tok-1 left
    // in place, tok-2 would load without a gateway.
    ASSERT_TRUE(persist_device_credential("tok-2", "wss://gw.example/tarnwick").has_value());
    loaded = load_device_credential();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->token, "tok-2");
    EXPECT_EQ(loaded->gateway, "wss://gw.example/tarnwick");

    // A token written without a matching record is issued for an unknown gateway.
    testing::write_file(file, "legacy\n");
    // Writing the file directly goes past persist_device_credential, so the record still belongs
    // to tok-2. The token is used, but its gateway must not be borrowed from that record.
    loaded = load_device_credential();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->token, "legacy");
    EXPECT_FALSE(loaded->gateway.has_value());

    // A blank file counts as no token, so an empty credential is never handed out here.
    for (const char* blank : {"", "   ", "\n\t"}) {
        testing::write_file(file, blank);
        EXPECT_FALSE(load_device_credential().has_value()) << '"' << blank << '"';
    }
}

// ---- the Secret Service ----

bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

class KeyringCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_session_bus()) GTEST_SKIP() << "no session bus (run under testing/headless-env)";
        // Entries of this process only, so that test programs running at the same time do not meet.
        detail::set_secret_service_name_for_tests("ormel-desktop-test-" + std::to_string(::getpid()));
        env.set("ORMEL_NODE_STATE_DIR", dir().string());
        env.unset("ORMEL_NODE_NO_KEYCHAIN");
        // This must come after the service name is set; before that it would delete entries kept
        // under the usual name.
        clear();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after SetUp has skipped the test, so the check is needed
        // again to keep clear() away from a missing bus.
        if (!have_session_bus()) return;
        // Remove the entries while the test name is still in force, then set the name back.
        clear();
        detail::set_secret_service_name_for_tests("");
    }
    // Clearing an account without an entry must count as success, since SetUp normally meets an
    // empty store. The function returns void because ASSERT needs that.
    static void clear() {
        ASSERT_TRUE(detail::secret_store_clear(kIdentitySecretAccount).has_value());
        ASSERT_TRUE(detail::secret_store_clear(kDeviceTokenAccount).has_value());
    }
    std::filesystem::path dir() const { return tmp.path() / "state"; }
    TempDir tmp;
    ScopedEnv env;
};

TEST_F(KeyringCredentials, FirstIdentityGoesToTheStoreOnly) {
    auto first = identity_info();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->storage, "keychain");
    // The secret must exist in one place, so a successful store write leaves no copy in a file.
    EXPECT_FALSE(std::filesystem::exists(dir() / "node-identity-secret"));

    auto stored = detail::secret_store_read(kIdentitySecretAccount);
    // Two levels: the outer value says the read worked, the inner one that there is an entry.
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(stored->value().size(), 43u);

    auto second = identity_info();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
}

TEST_F(KeyringCredentials, SwitchedOffStoreIsIgnored) {
    // Planted straight in the store, with fill 3 as its mark, so that using it by mistake would
    // show.
    ASSERT_TRUE(detail::secret_store_write(kIdentitySecretAccount, "test", valid_secret_text(3)).has_value());
    env.set("ORMEL_NODE_NO_KEYCHAIN", "");
    auto loaded = load_or_create_identity();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->storage, "file");
    EXPECT_NE(encode_identity_secret(loaded->identity.secret_bytes()), valid_secret_text(3));
    // With the store off its entry is neither used nor overwritten by the new file identity.
    EXPECT_EQ(detail::secret_store_read(kIdentitySecretAccount)->value(), valid_secret_text(3));

    // Now both places hold a usable secret, 3 in the store and a fresh one in the file. The store
    // wins.
    env.unset("ORMEL_NODE_NO_KEYCHAIN");
    auto from_store = load_or_create_identity();
    ASSERT_TRUE(from_store.has_value());
    EXPECT_EQ(from_store->storage, "keychain");
    EXPECT_EQ(from_store->identity.secret_bytes()[0], 3);
}

TEST_F(KeyringCredentials, UnusableEntryIsReplacedWhenNoFileHelps) {
    // Well-formed base64url, but one byte short of 32, so decoding refuses it by length.
    const std::string short_secret = base::base64url_unpadded(std::string(31, 'x'));
    ASSERT_TRUE(detail::secret_store_write(kIdentitySecretAccount, "test", short_secret).has_value());
    auto loaded = load_or_create_identity();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->storage, "keychain");
    // The new secret must take the bad entry's place in the store; otherwise the next start would
    // meet the bad entry again and produce another identity.
    auto stored = detail::secret_store_read(kIdentitySecretAccount);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    EXPECT_EQ(decode_identity_secret(**stored), loaded->identity.secret_bytes());
    EXPECT_FALSE(std::filesystem::exists(dir() / "node-identity-secret"));
}

TEST_F(KeyringCredentials, EmptyStoreFallsBackToAUsableFile) {
    // The store answers but has no entry. The file's secret, marked 5, must be used before a new
    // one is considered, or the node would lose its identity.
    testing::write_file(dir() / "node-identity-secret", valid_secret_text(5));
    auto loaded = load_or_create_identity();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->storage, "file");
    EXPECT_EQ(loaded->identity.secret_bytes()[0], 5);
}

TEST_F(KeyringCredentials, DeviceTokenInTheStore) {
    EXPECT_FALSE(load_device_credential().has_value());
    ASSERT_TRUE(persist_device_credential(" tok ", "wss://gw/tarnwick").has_value());
    EXPECT_FALSE(std::filesystem::exists(dir() / "node-device-token"));
    auto loaded = load_device_credential();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->token, " tok ");  // the store's text is returned as stored
    EXPECT_EQ(loaded->storage, "keychain");
    EXPECT_EQ(loaded->gateway, "wss://gw/tarnwick");

    // A blank entry is passed over for the file.
    ASSERT_TRUE(detail::secret_store_write(kDeviceTokenAccount, "test", "  ").has_value());
    // The blank entry itself must not be returned, and there is no file yet, so the result is
    // empty.
    EXPECT_FALSE(load_device_credential().has_value());
    // Trimmed on loading because it comes from the file; the same spaces in a store entry would
    // stay.
    testing::write_file(dir() / "node-device-token", " file-tok\n");
    loaded = load_device_credential();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->token, "file-tok");
    EXPECT_EQ(loaded->storage, "file");
}

TEST_F(KeyringCredentials, NewerFileTokenIsNotShadowedByAnOlderEntry) {
    ASSERT_TRUE(persist_device_credential("old", "wss://gw").has_value());
    // The store was unreachable when the gateway issued a new token, so it went to the file.
    env.set("ORMEL_NODE_NO_KEYCHAIN", "1");
    // This writes "new" to the file and renews the record, while "old" stays in the store. On
    // loading, the record fits the file's text and not the entry, and that overrides the usual
    // preference for the store.
    ASSERT_TRUE(persist_device_credential("new", "wss://gw").has_value());
    env.unset("ORMEL_NODE_NO_KEYCHAIN");
    auto loaded = load_device_credential();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->token, "new");
    EXPECT_EQ(loaded->storage, "file");

    // Once the store holds the latest token again, it is preferred.
    ASSERT_TRUE(persist_device_credential("newest", "wss://gw2").has_value());
    // The record now fits the store's entry, so text, storage and gateway all come from the last
    // call.
    loaded = load_device_credential();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->token, "newest");
    EXPECT_EQ(loaded->storage, "keychain");
    EXPECT_EQ(loaded->gateway, "wss://gw2");

    // Neither text matches the record: the store's entry, issued for an unknown gateway.
    ASSERT_TRUE(detail::secret_store_write(kDeviceTokenAccount, "test", "hand-written").has_value());
    loaded = load_device_credential();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->token, "hand-written");
    EXPECT_FALSE(loaded->gateway.has_value());
}

// ---- a store that cannot be reached ----
// libsecret keeps one connection per process, so each case runs in a fresh child process.

void point_at_missing_bus(ScopedEnv& env, const TempDir& tmp) {
    // The path lies in a fresh temporary folder and nothing is there, so connecting fails.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus-here").string());
    // The store must stay switched on. If it were off it would not be tried, and the cases would
    // say nothing about a failed connection.
    env.unset("ORMEL_NODE_NO_KEYCHAIN");
    env.set("ORMEL_NODE_STATE_DIR", (tmp.path() / "state").string());
}

class UnreachableStore : public ::testing::Test {
protected:
    // In this style GoogleTest starts the test program anew for each child instead of just
    // forking, so no earlier libsecret connection is carried over.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// An unreachable store may already hold an identity, unlike an empty one, so no new one is made.
// The caller gets an error that names the variable for using files, and no secret file appears.
TEST_F(UnreachableStore, NoIdentityIsCreated) {
    // A failed check inside the child would not reach the parent as a test failure, so the results
    // are joined into one flag and passed on as the exit code.
    EXPECT_EXIT(
        {
            TempDir tmp;
            ScopedEnv env;
            point_at_missing_bus(env, tmp);
            auto loaded = load_or_create_identity();
            const bool ok = !loaded.has_value() &&
                            loaded.error().find("set ORMEL_NODE_NO_KEYCHAIN") != std::string::npos &&
                            !std::filesystem::exists(tmp.path() / "state" / "node-identity-secret");
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A usable file settles the question without the store, so the failed connection is not an error
// here.
TEST_F(UnreachableStore, UsableFileIsStillRead) {
    EXPECT_EXIT(
        {
            TempDir tmp;
            ScopedEnv env;
            point_at_missing_bus(env, tmp);
            testing::write_file(tmp.path() / "state" / "node-identity-secret", valid_secret_text(4));
            auto loaded = load_or_create_identity();
            const bool ok = loaded.has_value() && loaded->storage == "file" && loaded->identity.secret_bytes()[0] == 4;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Unlike a new identity, a token may go to the file when the store fails. Its gateway record is
// written too, so the gateway is known on loading.
TEST_F(UnreachableStore, DeviceTokenFallsBackToTheFile) {
    EXPECT_EXIT(
        {
            TempDir tmp;
            ScopedEnv env;
            point_at_missing_bus(env, tmp);
            const bool stored = persist_device_credential("tok", "wss://gw").has_value();
            const auto loaded = load_device_credential();
            const bool ok = stored && testing::read_file(tmp.path() / "state" / "node-device-token") == "tok" &&
                            loaded && loaded->token == "tok" && loaded->storage == "file" && loaded->gateway == "wss://gw";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace node_core

/*
 * Checks the registry of saved gateways, which is one JSON record in a credential store plus a
 * copy in memory. Most tests put the registry over a MemoryStore, whose read and write counters
 * and settable errors show when the store is touched. A request is brought to canonical form, its
 * key is hashed into the id, and the entry is then followed into the record and back out through
 * the reading calls. Other tests cover the browser folders that belong to saved gateways, and the
 * real keyring, which needs a session bus or daemons of its own. Steps within a test build on each
 * other, since counters and revisions carry over.
 */
#include "gateways/profiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app_framework/paths.hpp"
#include "base/encoding.hpp"
#include "gateways/tests/memory_credential.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace gateway_windows {
namespace {

namespace fs = std::filesystem;
using remote_gateway::RemoteGatewayRequest;
using testing::memory_profiles;
using testing::MemoryStore;

// Expected for a damaged record and for a poisoned lock alike. Tests compare whole sentences, so a
// change of wording has to be made here as well.
constexpr const char* kUnreadable =
    "Saved Gateway settings could not be read. The existing credential record has been preserved.";
constexpr const char* kNoLongerExists = "That saved Gateway no longer exists.";
// Expected when an edit would land on the target of another entry. Saving as new onto a saved
// target is no error: it updates that entry.
constexpr const char* kAlreadySaved = "That Gateway is already saved. Edit its existing entry.";

// A secret left out stays unset, which on a save means "nothing entered" and can keep the stored
// one. A secret passed as blanks is a different input that canonical form has to reduce to unset.
RemoteGatewayRequest direct(std::string url, std::optional<std::string> token = std::nullopt,
                            std::optional<std::string> password = std::nullopt) {
    RemoteGatewayRequest request;
    request.transport = "direct";
    request.url = std::move(url);
    request.token = std::move(token);
    request.password = std::move(password);
    return request;
}

RemoteGatewayRequest ssh(std::string target, std::optional<std::uint16_t> remote_port = std::nullopt) {
    RemoteGatewayRequest request;
    request.transport = "ssh";
    request.ssh_target = std::move(target);
    request.remote_port = remote_port;
    return request;
}

std::string id_of(std::string_view key) { return "manual-" + base::sha256_hex(key); }

// The sentence of a failed operation; empty when it succeeded.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
    return result ? std::string() : result.error();
}

// The ordered type keeps keys as they stand in the record, so a dump can be compared with the
// stored text. Throws if nothing was ever written.
nlohmann::ordered_json stored(const MemoryStore& store) { return nlohmann::ordered_json::parse(store.record.value()); }

// ---- the stored record ----

TEST(ProfilesRecord, NoRecordReadsEmptyAndNothingIsWrittenUntilAChange) {
    auto store = std::make_shared<MemoryStore>();
    auto profiles = memory_profiles(store);
    EXPECT_EQ(profiles->list().value().size(), 0u);
    EXPECT_EQ(profiles->selected().value(), std::nullopt);
    EXPECT_FALSE(profiles->keep_computer_awake().value());
    // Both calls ask for what already holds without a record, keep-awake off and nothing selected,
    // so neither may create one.
    ASSERT_TRUE(profiles->set_keep_computer_awake(false).has_value());
    ASSERT_TRUE(profiles->remember(std::nullopt).has_value());
    EXPECT_EQ(store->writes, 0);
    EXPECT_FALSE(store->record.has_value());

    ASSERT_TRUE(profiles->set_keep_computer_awake(true).has_value());
    EXPECT_EQ(store->writes, 1);
    // The first real change writes the complete record, with the empty list and the null selection
    // spelled out, not just the value that was set.
    EXPECT_EQ(*store->record, R"({"version":1,"profiles":[],"selected":null,"keep_computer_awake":true})");
    ASSERT_TRUE(profiles->set_keep_computer_awake(true).has_value());
    EXPECT_EQ(store->writes, 1);
    EXPECT_TRUE(profiles->keep_computer_awake().value());
    // The store is asked once; everything after that comes from the copy in memory.
    EXPECT_EQ(store->reads, 1);
}

TEST(ProfilesRecord, NamesOfTheStoreAndTheBrowserFolder) {
    auto store = std::make_shared<MemoryStore>();
    auto profiles = memory_profiles(store, "/home/u/.tarnwick/tarnwick.json");
    // The digest of the configuration path keeps registries of different configurations apart. The
    // browser folder's name is then a digest of this whole service name, not of the path, so a
    // change to the prefix would move both the credential entry and the folders.
    const std::string service =
        "example.tarnwick.brannic.gateway-profiles." + base::sha256_hex(std::string("/home/u/.tarnwick/tarnwick.json"));
    EXPECT_EQ(profiles->service(), service);
    EXPECT_EQ(profiles->browser_namespace(), base::sha256_hex(service));
    // A path that is not UTF-8 is named by its lossy text, as the text is what the digest is taken of.
    EXPECT_EQ(gateway_profiles::service_name("/a/\xff.json"),
              "example.tarnwick.brannic.gateway-profiles." + base::sha256_hex(std::string("/a/\xEF\xBF\xBD.json")));
}

// A record written by hand, with one valid saved gateway.
std::string valid_entry(std::string_view revision = "2b1e7c1a-5d7e-4a11-9c43-0c2f1e6b5a01",
                        std::string_view storage = "\"browserStorage\":\"7d3f0b6e-1c2a-4f5b-8e9d-3a4b5c6d7e8f\"") {
    // The id has to be the digest of the very URL in the request below, or the record counts as
    // unreadable.
    const std::string key = "wss://a.example/";
    std::string out = R"({"id":")" + id_of(key) + R"(","revision":")" + std::string(revision) +
                      R"(","name":"A","request":{"transport":"direct","url":"wss://a.example/","sshTarget":null,)"
                      R"("token":"t","password":null,"remotePort":null,"tlsFingerprint":null})";
    // An empty argument leaves out the key together with its comma, which gives an entry without
    // any browser storage field, as opposed to one set to null.
    if (!storage.empty()) out += "," + std::string(storage);
    return out + "}";
}

// Reading is lenient about what it does not know and about how a UUID is spelled: with braces, in
// upper case or without dashes. An unknown selection is no damage either; it reads as none and
// leaves the gateways usable.
TEST(ProfilesRecord, ReadableRecordsAreTakenAsStored) {
    struct Case {
        const char* what;
        std::string record;
        std::size_t profiles;
        std::optional<std::string> selected;
    };
    const std::string a = id_of("wss://a.example/");
    const std::vector<Case> cases = {
        {"minimal", R"({"version":1,"profiles":[]})", 0, std::nullopt},
        {"selection of a saved gateway", R"({"version":1,"profiles":[)" + valid_entry() + R"(],"selected":")" + a + "\"}",
         1, a},
        {"selection of an unknown gateway reads as none",
         R"({"version":1,"profiles":[)" + valid_entry() + R"(],"selected":"manual-00"})", 1, std::nullopt},
        {"unknown keys and other UUID forms",
         R"({"version":1,"later":[1],"profiles":[)" +
             valid_entry("{2B1E7C1A-5D7E-4A11-9C43-0C2F1E6B5A01}", "\"browserStorage\":null,\"x\":1") + "]}",
         1, std::nullopt},
        {"no browser storage", R"({"version":1,"profiles":[)" + valid_entry("2b1e7c1a5d7e4a119c430c2f1e6b5a01", "") + "]}",
         1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = std::make_shared<MemoryStore>();
        store->record = c.record;
        auto profiles = memory_profiles(store);
        auto list = profiles->list();
        ASSERT_TRUE(list.has_value()) << list.error();
        EXPECT_EQ(list->size(), c.profiles);
        EXPECT_EQ(profiles->selected().value(), c.selected);
        // Reading by itself never writes, not even where a stale selection was dropped. The record
        // is only brought up to date by the next real change.
        EXPECT_EQ(store->writes, 0);
    }
}

TEST(ProfilesRecord, WritesKeepTheSharingValueAndDropUnknownKeys) {
    auto store = std::make_shared<MemoryStore>();
    // Three things besides the gateway itself: a selection that matches no entry, a sharing value
    // that no call in this test sets, and an unknown key "x". The write must lose the first and
    // the last but carry the sharing value along.
    store->record = R"({"version":1,"profiles":[)" + valid_entry() +
                    R"(],"selected":"manual-00","keep_computer_awake":false,"desktop_sharing_enabled":true,"x":2})";
    auto profiles = memory_profiles(store);
    ASSERT_TRUE(profiles->set_keep_computer_awake(true).has_value());
    const auto written = stored(*store);
    // The unknown selection was dropped from the copy in memory, so the write drops it too.
    EXPECT_EQ(written.dump(), R"({"version":1,"profiles":[)" + valid_entry() +
                                  R"(],"selected":null,"keep_computer_awake":true,"desktop_sharing_enabled":true})");
}

// Each damaged record is put through reading and writing calls alike, and each must give the same
// sentence. If damage were taken for an empty list, the next save would replace whatever the
// record still holds, and pruning would delete the folders of gateways that are still saved.
TEST(ProfilesRecord, UnreadableRecordsFailEveryOperationAndAreNeverOverwritten) {
    const std::string a = id_of("wss://a.example/");
    const std::string entry = valid_entry();
    struct Case {
        const char* what;
        std::string record;
        std::string sentence;
    };
    // The version is judged before the shape: the second record of version 2 has no "profiles" key
    // and still gets this sentence, not the one for damage. The number in brackets is the one
    // found in the record.
    const std::string later =
        "Saved Gateways require a different Tarnwick-Brannic version (registry 2). The existing credential record has "
        "been preserved.";
    // Two cases are made by editing a copy of the valid entry. One swaps its id for that of
    // another target, so id and URL no longer agree. The other replaces the 11 characters of
    // "token":"t" with a token and a password, which a request may not have together. The rest are
    // short records with one thing wrong in each.
    const std::vector<Case> cases = {
        {"not JSON", "{", kUnreadable},
        {"text after the value", R"({"version":1,"profiles":[]} x)", kUnreadable},
        {"not an object", "[]", kUnreadable},
        {"a later version", R"({"version":2,"profiles":[]})", later},
        {"a later version of another shape", R"({"version":2,"gateways":{}})", later},
        {"no version", R"({"profiles":[]})", kUnreadable},
        {"no profiles", R"({"version":1})", kUnreadable},
        {"a key twice", R"({"version":1,"profiles":[],"profiles":[]})", kUnreadable},
        {"keep-awake not a boolean", R"({"version":1,"profiles":[],"keep_computer_awake":1})", kUnreadable},
        {"id of another target",
         R"({"version":1,"profiles":[)" + std::string(entry).replace(entry.find(a), a.size(), id_of("wss://b.example/")) +
             "]}",
         kUnreadable},
        {"revision not a UUID", R"({"version":1,"profiles":[)" + valid_entry("r1") + "]}", kUnreadable},
        {"browser storage not a UUID",
         R"({"version":1,"profiles":[)" + valid_entry("2b1e7c1a-5d7e-4a11-9c43-0c2f1e6b5a01", R"("browserStorage":"x")") +
             "]}",
         kUnreadable},
        {"an id twice", R"({"version":1,"profiles":[)" + entry + "," + entry + "]}", kUnreadable},
        {"a request the rules refuse",
         R"({"version":1,"profiles":[)" + std::string(entry).replace(entry.find("\"token\":\"t\""), 11, R"("token":"t","password":"p")") +
             "]}",
         kUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto store = std::make_shared<MemoryStore>();
        store->record = c.record;
        auto profiles = memory_profiles(store);
        const test_support::TempDir root;
        // A folder that belongs to no saved gateway. Pruning would remove it if the damaged record
        // were read as an empty list, so its survival is checked at the end.
        fs::create_directories(root.path() / profiles->browser_namespace() / "x");
        // The calls capture the registry and the folder by reference and are run within this same
        // round of the loop. Clearing the selection is among them because on a good record it may
        // have nothing to write; here it must fail all the same.
        const std::vector<std::pair<const char*, std::function<std::string()>>> operations = {
            {"list", [&] { return error_of(profiles->list()); }},
            {"get", [&] { return error_of(profiles->get(a)); }},
            {"selected", [&] { return error_of(profiles->selected()); }},
            {"save", [&] { return error_of(profiles->save("B", std::nullopt, direct("wss://b.example"))); }},
            {"remove", [&] { return error_of(profiles->remove(a)); }},
            {"remember", [&] { return error_of(profiles->remember(std::nullopt)); }},
            {"keep awake", [&] { return error_of(profiles->keep_computer_awake()); }},
            {"set keep awake", [&] { return error_of(profiles->set_keep_computer_awake(true)); }},
            {"browser folder", [&] { return error_of(profiles->browser_data_dir(root.path(), a)); }},
            {"prune", [&] { return error_of(profiles->prune_browser_data(root.path())); }},
        };
        for (const auto& [name, operation] : operations) EXPECT_EQ(operation(), c.sentence) << name;
        EXPECT_EQ(store->writes, 0);
        EXPECT_EQ(store->record, c.record);
        EXPECT_TRUE(fs::exists(root.path() / profiles->browser_namespace() / "x"));
    }
}

TEST(ProfilesRecord, FailedReadsAreRetriedAndFailedWritesChangeNothing) {
    auto store = std::make_shared<MemoryStore>();
    // While this is set each read fails, so no copy in memory can come about.
    store->read_error = "locked";
    auto profiles = memory_profiles(store);
    EXPECT_EQ(profiles->list().error(), "locked");
    // The request itself is valid, so the error must come from the store. A bad request would be
    // refused before any read.
    EXPECT_EQ(profiles->save("A", std::nullopt, direct("wss://a.example")).error(), "locked");
    EXPECT_EQ(profiles->set_keep_computer_awake(true).error(), "locked");
    EXPECT_EQ(store->writes, 0);
    // One read for each of the three calls: a failure is not remembered as an answer. Were it
    // kept, a keyring that was locked at the start would block the registry until a restart.
    EXPECT_EQ(store->reads, 3);
    // What the main thread lists never asks the store: nothing is known yet.
    EXPECT_EQ(profiles->list_known(), std::nullopt);
    EXPECT_EQ(store->reads, 3);

    // Once the store answers, the next operation reads it.
    store->read_error.reset();
    ASSERT_TRUE(profiles->save("A", std::nullopt, direct("wss://a.example")).has_value());
    // The save needed the fourth read to load the record. From then on the copy answers, which is
    // why the count is still 4 at the end of the test.
    EXPECT_EQ(store->reads, 4);
    EXPECT_EQ(profiles->list_known(), profiles->list().value());
    const std::string before = *store->record;

    // From here each change gets as far as the store and is turned down there. The four calls
    // cover adding, removing, selecting and the preference.
    store->write_error = "refused";
    EXPECT_EQ(profiles->save("B", std::nullopt, direct("wss://b.example")).error(), "refused");
    EXPECT_EQ(profiles->remove(id_of("wss://a.example/")).error(), "refused");
    EXPECT_EQ(profiles->remember(id_of("wss://a.example/")).error(), "refused");
    EXPECT_EQ(profiles->set_keep_computer_awake(true).error(), "refused");
    EXPECT_EQ(*store->record, before);
    // The read count shows that these answers come from memory, so they prove that the copy was
    // not changed ahead of the failed writes. Otherwise B would be listed here although it was
    // never stored, and would be gone after a restart.
    auto list = profiles->list().value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "A");
    EXPECT_EQ(profiles->list_known(), list);
    EXPECT_EQ(profiles->selected().value(), std::nullopt);
    EXPECT_FALSE(profiles->keep_computer_awake().value());
    EXPECT_EQ(store->reads, 4);
}

TEST(ProfilesRecord, StoreFailureSentences) {
    using node_core::StoreErrorKind;
    // bad_data shares its sentence with a record that does not parse, since for the user both mean
    // that the stored data cannot be used. The text that comes with the error must not appear in
    // any of the sentences.
    const std::vector<std::pair<StoreErrorKind, std::string>> cases = {
        {StoreErrorKind::bad_data, kUnreadable},
        {StoreErrorKind::too_long,
         "These saved Gateways exceed the system credential store's size limit. Shorten or remove an entry, then try "
         "again."},
        {StoreErrorKind::no_store,
         "The system credential store is unavailable. Check that your keychain or credential vault is configured, then "
         "restart Tarnwick-Brannic."},
        {StoreErrorKind::other,
         "Could not access saved Gateways in the system credential store. Check that your keychain or credential vault "
         "is available, then try again."},
    };
    for (const auto& [kind, sentence] : cases)
        EXPECT_EQ(gateway_profiles::credential_error({kind, "detail that pages never see"}), sentence);
}

TEST(ProfilesRecord, PoisonedLockRefusesEveryOperation) {
    auto store = std::make_shared<MemoryStore>();
    auto profiles = memory_profiles(store);
    // Stands for a holder of the lock that failed halfway, after which the copy in memory can no
    // longer be relied on. The refusal comes before the store is asked, so both counters stay at
    // 0.
    profiles->poison_for_test();
    EXPECT_EQ(profiles->list().error(), kUnreadable);
    EXPECT_EQ(profiles->selected().error(), kUnreadable);
    EXPECT_EQ(profiles->save("A", std::nullopt, direct("wss://a.example")).error(), kUnreadable);
    EXPECT_EQ(profiles->set_keep_computer_awake(true).error(), kUnreadable);
    // This call has no way to pass on a sentence, so it reports that nothing is known. That is not
    // the same as an empty list.
    EXPECT_EQ(profiles->list_known(), std::nullopt);
    EXPECT_EQ(store->reads, 0);
    EXPECT_EQ(store->writes, 0);
}

// ---- canonical form ----

TEST(ProfilesCanonical, TargetsAndTheirKeys) {
    // The key is the text that ids are hashed from; the last three fields are what the canonical
    // request must hold, with no value where a field has to be dropped.
    struct Case {
        const char* what;
        RemoteGatewayRequest request;
        std::string key;
        std::optional<std::string> url;
        std::optional<std::string> ssh_target;
        std::optional<std::uint16_t> remote_port;
    };
    // These requests have fields of the other transport filled in. A direct one loses its SSH
    // fields. An SSH one keeps its URL in canonical form but outside the key, so two SSH requests
    // that differ only in the URL share one id.
    RemoteGatewayRequest direct_with_ssh = direct("ws://127.0.0.1:18789");
    direct_with_ssh.ssh_target = "me@host";
    direct_with_ssh.remote_port = 1;
    RemoteGatewayRequest ssh_with_url = ssh("host");
    ssh_with_url.url = "http://localhost:18789";
    RemoteGatewayRequest ssh_with_blank_url = ssh("host");
    ssh_with_blank_url.url = "  ";
    const std::vector<Case> cases = {
        {"https, upper case, default port", direct("https://GATEWAY.Example.COM:443"), "wss://gateway.example.com/",
         "wss://gateway.example.com/", std::nullopt, std::nullopt},
        {"http becomes ws", direct(" http://10.0.0.5:18789 "), "ws://10.0.0.5:18789/", "ws://10.0.0.5:18789/",
         std::nullopt, std::nullopt},
        {"direct drops the SSH fields", direct_with_ssh, "ws://127.0.0.1:18789/", "ws://127.0.0.1:18789/",
         std::nullopt, std::nullopt},
        {"ssh default port dropped", ssh("me@host:22"), "ssh://me@host/18789", std::nullopt, "me@host", 18789},
        {"ssh other port kept", ssh("host:2222"), "ssh://host:2222/18789", std::nullopt, "host:2222", 18789},
        {"ssh remote port", ssh(" me@host ", 9000), "ssh://me@host/9000", std::nullopt, "me@host", 9000},
        {"ssh keeps a URL outside the key", ssh_with_url, "ssh://host/18789", "ws://localhost:18789/", "host", 18789},
        {"ssh with a blank URL", ssh_with_blank_url, "ssh://host/18789", std::nullopt, "host", 18789},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto canonical = gateway_profiles::canonical_request(c.request);
        ASSERT_TRUE(canonical.has_value()) << canonical.error();
        EXPECT_EQ(canonical->key, c.key);
        EXPECT_EQ(canonical->request.url, c.url);
        EXPECT_EQ(canonical->request.ssh_target, c.ssh_target);
        EXPECT_EQ(canonical->request.remote_port, c.remote_port);
        EXPECT_EQ(canonical->request.transport, c.request.transport);
    }

    // Secrets are trimmed and blank ones dropped; a fingerprint keeps its letter case.
    RemoteGatewayRequest secrets = direct("wss://a.example", " t ", "  ");
    // With its blanks this is 66 characters long and only 64 once trimmed, so the length may be
    // checked only after trimming.
    secrets.tls_fingerprint = " " + std::string(32, 'A') + std::string(32, 'b') + " ";
    auto canonical = gateway_profiles::canonical_request(secrets);
    ASSERT_TRUE(canonical.has_value()) << canonical.error();
    EXPECT_EQ(canonical->request.token, "t");
    EXPECT_EQ(canonical->request.password, std::nullopt);
    EXPECT_EQ(canonical->request.tls_fingerprint, std::string(32, 'A') + std::string(32, 'b'));
}

TEST(ProfilesCanonical, RefusedRequests) {
    // The helper always sets a target, so it is taken away again here.
    RemoteGatewayRequest no_target = ssh("x");
    no_target.ssh_target.reset();
    RemoteGatewayRequest other_transport = direct("wss://a.example");
    other_transport.transport = "udp";
    RemoteGatewayRequest bad_fingerprint = direct("wss://a.example");
    bad_fingerprint.tls_fingerprint = "abc";
    // Each request breaks one rule, so the sentence cannot depend on the order of the checks. The
    // port is a 16-bit number and cannot go above 65535, which leaves 0 as the one value outside
    // the range.
    const std::vector<std::pair<RemoteGatewayRequest, std::string>> cases = {
        {direct("   "), "Enter the Gateway URL."},
        {no_target, "Enter the SSH host running your Gateway."},
        {other_transport, "Choose a direct connection or an SSH tunnel."},
        {direct("wss://a.example", "t", "p"), "Enter either a Gateway token or password, not both."},
        {ssh("host", 0), "Gateway port must be between 1 and 65535."},
        {bad_fingerprint, "Gateway TLS fingerprint must be 64 hexadecimal characters."},
        {direct("ftp://a.example"), "Gateway URL must use http://, https://, ws://, or wss://."},
    };
    for (const auto& [request, sentence] : cases) {
        EXPECT_EQ(error_of(gateway_profiles::canonical_request(request)), sentence) << sentence;
        // The registry refuses the same way before it touches the store.
        auto store = std::make_shared<MemoryStore>();
        EXPECT_EQ(error_of(memory_profiles(store)->save("x", std::nullopt, request)), sentence);
        // No read at all: a typing mistake gets its own sentence even when the credential store is
        // locked or missing.
        EXPECT_EQ(store->reads, 0);
    }
    // The SSH target rule's own sentence comes through unchanged.
    EXPECT_EQ(gateway_profiles::canonical_request(ssh("-oProxyCommand=x")).error(),
              remote_gateway::validate_ssh_target("-oProxyCommand=x").error());
}

// ---- saving, editing, removing ----

TEST(ProfilesSave, StoredFormAndSummary) {
    auto store = std::make_shared<MemoryStore>();
    auto profiles = memory_profiles(store);
    RemoteGatewayRequest request = direct("https://A.example:443", "secret-token");
    auto summary = profiles->save("  ", std::nullopt, request);
    ASSERT_TRUE(summary.has_value()) << summary.error();
    const std::string key = "wss://a.example/";
    EXPECT_EQ(summary->id, id_of(key));
    EXPECT_EQ(summary->name, key);  // a blank name falls back to the target
    // The summary says only that a token exists, through hasToken. The token itself must not turn
    // up here, though the stored request further down contains it.
    EXPECT_EQ(summary->to_json().dump(),
              R"({"id":")" + id_of(key) + R"(","name":"wss://a.example/","transport":"direct","url":"wss://a.example/",)"
              R"("sshTarget":null,"tlsFingerprint":null,"remotePort":null,"hasToken":true,"hasPassword":false})");

    const auto record = stored(*store);
    const auto& entry = record["profiles"][0];
    std::vector<std::string> keys;
    for (const auto& [k, _] : entry.items()) keys.push_back(k);
    // The order counts as well as the names, because the comparison is between lists and the
    // record is parsed with its order kept.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "revision", "name", "request", "browserStorage"}));
    EXPECT_EQ(entry["request"].dump(),
              R"({"transport":"direct","url":"wss://a.example/","sshTarget":null,"token":"secret-token",)"
              R"("password":null,"remotePort":null,"tlsFingerprint":null})");
    // The text of a UUID is 36 characters, 32 digits and 4 dashes. The value is made afresh for a
    // new entry, so only its length can be fixed.
    EXPECT_EQ(entry["revision"].get<std::string>().size(), 36u);
    EXPECT_EQ(entry["browserStorage"].get<std::string>().size(), 36u);

    // What was written reads back the same in a fresh process.
    auto reread = memory_profiles(store);
    auto saved = reread->get(id_of(key));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Compares the entry read back from the record with the one the first registry holds in
    // memory, so a field lost in writing or parsing would show.
    EXPECT_EQ(*saved, profiles->get(id_of(key)).value());
    EXPECT_EQ(saved->name, key);
    EXPECT_EQ(reread->get("manual-00").error(), kNoLongerExists);
}

TEST(ProfilesSave, ResavingAndEditingKeepWhatBelongsToTheTarget) {
    auto store = std::make_shared<MemoryStore>();
    auto profiles = memory_profiles(store);
    const std::string a = id_of("wss://a.example/");
    const std::string b = id_of("ssh://me@b.example/18789");
    const std::string c = id_of("wss://c.example/");
    ASSERT_TRUE(profiles->save("A", std::nullopt, direct("wss://a.example", "t1")).has_value());
    // The starting point for the later comparisons: the storage value has to stay equal to this
    // one while the target is the same.
    const SavedGateway first = profiles->get(a).value();

    // The same target saved again as new: one entry, same folder, new revision and name, secrets kept.
    ASSERT_TRUE(profiles->save(" A2 ", std::nullopt, direct("https://a.example")).has_value());
    SavedGateway now = profiles->get(a).value();
    EXPECT_EQ(profiles->list().value().size(), 1u);
    EXPECT_EQ(now.name, "A2");
    // The revision changes with a save even when the target does not, so someone holding the old
    // revision can tell that the entry was saved again. The browser storage stays, and with it the
    // folder of the page's data.
    EXPECT_NE(now.revision, first.revision);
    EXPECT_EQ(now.browser_storage, first.browser_storage);
    EXPECT_EQ(now.request.token, "t1");

    // Only a password entered: the stored token goes. Nothing entered: the password stays.
    ASSERT_TRUE(profiles->save("A", a, direct("wss://a.example", std::nullopt, "p1")).has_value());
    now = profiles->get(a).value();
    // Token and password exclude each other, so keeping the old token beside the new password
    // would make an entry that the registry refuses to read.
    EXPECT_EQ(now.request.token, std::nullopt);
    EXPECT_EQ(now.request.password, "p1");
    ASSERT_TRUE(profiles->save("A", a, direct("wss://a.example")).has_value());
    EXPECT_EQ(profiles->get(a).value().request.password, "p1");
    EXPECT_EQ(profiles->get(a).value().browser_storage, first.browser_storage);

    ASSERT_TRUE(profiles->save("B", std::nullopt, ssh("me@b.example:22")).has_value());
    ASSERT_TRUE(profiles->remember(a).has_value());
    // Kept so that the refused edits below can be shown to leave both the counter and the text of
    // the record alone.
    const int writes = store->writes;
    const std::string before = *store->record;

    // Editing A onto B's target, or editing an entry that is gone, changes nothing.
    EXPECT_EQ(profiles->save("A", a, ssh("me@b.example")).error(), kAlreadySaved);
    // The target is A's own and is saved, but the id to be edited is not. The call must fail and
    // not be treated as saving A anew.
    EXPECT_EQ(profiles->save("A", "manual-00", direct("wss://a.example")).error(), kNoLongerExists);
    EXPECT_EQ(store->writes, writes);
    EXPECT_EQ(*store->record, before);

    // A new target: a new entry at the end with its own folder, no secrets carried, the selection forgotten.
    auto moved = profiles->save("C", a, direct("wss://c.example"));
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(moved->id, c);
    const SavedGateway edited = profiles->get(c).value();
    EXPECT_NE(edited.browser_storage, first.browser_storage);
    // Nothing was entered, which for the same target would have kept the stored password "p1".
    // Across targets it must not, or the password of one gateway would be sent to another host.
    EXPECT_EQ(edited.request.token, std::nullopt);
    EXPECT_EQ(edited.request.password, std::nullopt);
    EXPECT_EQ(profiles->get(a).error(), kNoLongerExists);
    EXPECT_EQ(profiles->selected().value(), std::nullopt);
    const auto record = stored(*store);
    // Still two: A left the first place, B moved up into it, and C was added behind. An edit that
    // changes the target does not keep its place in the record.
    ASSERT_EQ(record["profiles"].size(), 2u);
    EXPECT_EQ(record["profiles"][0]["id"], b);
    EXPECT_EQ(record["profiles"][1]["id"], c);
    EXPECT_EQ(record["selected"], nullptr);

    // Editing a gateway that is not the selected one leaves the selection alone.
    ASSERT_TRUE(profiles->remember(b).has_value());
    ASSERT_TRUE(profiles->save("C", c, direct("wss://c2.example")).has_value());
    EXPECT_EQ(profiles->selected().value(), b);
}

TEST(ProfilesSave, SelectionRemovalAndPreferenceWriteOnlyOnChange) {
    auto store = std::make_shared<MemoryStore>();
    auto profiles = memory_profiles(store);
    const std::string a = id_of("wss://a.example/");
    EXPECT_EQ(profiles->list_empty(), true);
    ASSERT_TRUE(profiles->save("A", std::nullopt, direct("wss://a.example")).has_value());
    ASSERT_TRUE(profiles->save("B", std::nullopt, direct("wss://b.example")).has_value());
    EXPECT_EQ(store->writes, 2);
    // What the window router reads of it.
    EXPECT_EQ(profiles->list_empty(), false);
    // The router compares revisions through this shorter call, so it has to give the same value as
    // the full entry.
    EXPECT_EQ(profiles->revision_of(a)->revision, profiles->get(a)->revision);
    EXPECT_EQ(profiles->revision_of("manual-00").error(), kNoLongerExists);

    EXPECT_EQ(profiles->remember(std::string("manual-00")).error(), kNoLongerExists);
    ASSERT_TRUE(profiles->remember(a).has_value());
    ASSERT_TRUE(profiles->remember(a).has_value());
    // Two saves and the first remember(a) make 3. The refused id and the repeated call add
    // nothing.
    EXPECT_EQ(store->writes, 3);
    EXPECT_EQ(stored(*store)["selected"], a);
    ASSERT_TRUE(profiles->remember(std::nullopt).has_value());
    ASSERT_TRUE(profiles->remember(std::nullopt).has_value());
    // Clearing the selection adds one write, and clearing it again adds none.
    EXPECT_EQ(store->writes, 4);

    ASSERT_TRUE(profiles->set_keep_computer_awake(true).has_value());
    ASSERT_TRUE(profiles->set_keep_computer_awake(true).has_value());
    // The preference follows the same rule: the first call writes, the second finds the value
    // already set.
    EXPECT_EQ(store->writes, 5);

    // Removing the selected gateway forgets the selection; the last removal stores an empty list.
    ASSERT_TRUE(profiles->remember(a).has_value());
    ASSERT_TRUE(profiles->remove(a).has_value());
    EXPECT_EQ(profiles->selected().value(), std::nullopt);
    // Removing twice is an error, unlike selecting twice, because the id is no longer known.
    EXPECT_EQ(profiles->remove(a).error(), kNoLongerExists);
    ASSERT_TRUE(profiles->remove(id_of("wss://b.example/")).has_value());
    // The record stays in place when its last gateway goes, since it still carries the keep-awake
    // preference.
    EXPECT_EQ(*store->record, R"({"version":1,"profiles":[],"selected":null,"keep_computer_awake":true})");
}

TEST(ProfilesSave, ListIsSortedByLowerCasedNameThenId) {
    auto store = std::make_shared<MemoryStore>();
    auto profiles = memory_profiles(store);
    // The names are saved out of order and in mixed case. Sorted by their raw bytes, "Beta" would
    // come before "alpha". "ÉCLAIR" has to be lower-cased as well, which takes more than ASCII
    // rules.
    for (const auto& [name, url] : std::vector<std::pair<std::string, std::string>>{
             {"gamma", "wss://g.example"},
             {"Beta", "wss://b.example"},
             {"twin", "wss://t1.example"},
             {"ÉCLAIR", "wss://e.example"},
             {"alpha", "wss://a.example"},
             {"twin", "wss://t2.example"},
         })
        ASSERT_TRUE(profiles->save(name, std::nullopt, direct(url)).has_value());
    std::vector<std::string> names;
    std::vector<std::string> twins;
    const auto list = profiles->list().value();
    for (const auto& summary : list) {
        names.push_back(summary.name);
        if (summary.name == "twin") twins.push_back(summary.id);
    }
    // "é" sorts after the ASCII letters as a byte string once lower-cased.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma", "twin", "twin", "ÉCLAIR"}));
    // Both must be there before they are indexed. The ids are digests of the two addresses, so the
    // test asks only for their order and does not spell them out.
    ASSERT_EQ(twins.size(), 2u);
    EXPECT_LT(twins[0], twins[1]);
}

// ---- browser data ----

TEST(ProfilesBrowserData, PruningKeepsOnlySavedGateways) {
    const test_support::TempDir root;
    auto store = std::make_shared<MemoryStore>();
    auto profiles = memory_profiles(store);
    // No folder: nothing to do, nothing created, and the store is not even asked.
    ASSERT_TRUE(profiles->prune_browser_data(root.path()).has_value());
    EXPECT_FALSE(fs::exists(root.path() / profiles->browser_namespace()));
    EXPECT_EQ(store->reads, 0);

    const std::string a = id_of("wss://a.example/");
    const std::string b = id_of("wss://b.example/");
    ASSERT_TRUE(profiles->save("A", std::nullopt, direct("wss://a.example")).has_value());
    ASSERT_TRUE(profiles->save("B", std::nullopt, direct("wss://b.example")).has_value());
    const fs::path a_dir = profiles->browser_data_dir(root.path(), a).value();
    const fs::path b_dir = profiles->browser_data_dir(root.path(), b).value();
    // The last part of the path comes from the entry's storage value and not from its id, so a
    // gateway that is removed and saved again need not meet its old data.
    EXPECT_EQ(a_dir, root.path() / profiles->browser_namespace() / profiles->get(a)->browser_storage_key());
    EXPECT_EQ(profiles->browser_data_dir(root.path(), "manual-00").error(), kNoLongerExists);

    const fs::path ns = root.path() / profiles->browser_namespace();
    // One of each kind that pruning has to handle: a folder in use, a folder whose gateway is
    // removed later, a loose file, a nested old folder, and a link that leads out of the
    // namespace.
    test_support::write_file(a_dir / "Local Storage" / "x", "a");
    test_support::write_file(b_dir / "x", "b");
    test_support::write_file(ns / "unrelated", "x");
    test_support::write_file(ns / "old" / "deep" / "x", "x");
    test_support::write_file(root.path() / "outside" / "keep", "x");
    // Pruning has to remove the link itself and not follow it. If it went through, outside/keep
    // would be deleted, which is checked at the end.
    fs::create_directory_symlink(root.path() / "outside", ns / "link");
    // Another registry's folder beside this one is not touched.
    test_support::write_file(root.path() / "other-namespace" / "x", "x");

    // With an unreadable record nothing is known to be unused, so nothing goes.
    auto broken_store = std::make_shared<MemoryStore>();
    broken_store->record = "{";
    EXPECT_EQ(memory_profiles(broken_store)->prune_browser_data(root.path()).error(), kUnreadable);
    auto locked_store = std::make_shared<MemoryStore>();
    // The second way of not knowing: here the record cannot even be fetched. The store's own error
    // comes through in place of the sentence for damage.
    locked_store->read_error = "locked";
    EXPECT_EQ(memory_profiles(locked_store)->prune_browser_data(root.path()).error(), "locked");
    EXPECT_TRUE(fs::exists(ns / "unrelated"));
    EXPECT_TRUE(fs::exists(b_dir / "x"));

    // From here on B's folder belongs to no saved gateway. The prune that follows has to take it
    // with the loose file, the old folder and the link, and leave A's as the one name in the
    // namespace.
    ASSERT_TRUE(profiles->remove(b).has_value());
    ASSERT_TRUE(profiles->prune_browser_data(root.path()).has_value());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(ns)) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{a_dir.filename().string()});
    EXPECT_EQ(test_support::read_file(a_dir / "Local Storage" / "x"), "a");
    EXPECT_TRUE(fs::exists(root.path() / "outside" / "keep"));
    EXPECT_TRUE(fs::exists(root.path() / "other-namespace" / "x"));
}

TEST(ProfilesBrowserData, AnEntryThatCannotBeListedIsSkippedAndTheListingGoesOn) {
    using Read = std::expected<std::optional<std::string>, std::error_code>;
    const Read broken = std::unexpected(std::make_error_code(std::errc::io_error));
    const Read end = std::nullopt;
    // A scripted listing: each read gives a name, an error, or no value for the end. "used" is the
    // number of reads expected, with the final one that reports the end included.
    struct Case {
        const char* what;
        std::vector<Read> reads;
        std::vector<std::string> names;
        std::size_t used;
    };
    // One failure is skipped and the next name clears it, so the case with bad entries apart uses
    // all 5 reads. With two failures in a row, "a" is taken, the first failure is passed over and
    // the second stops the listing: 3 reads, and "b" is never seen.
    const std::vector<Case> cases = {
        {"empty folder", {end}, {}, 1},
        {"every entry read", {"a", "b", end}, {"a", "b"}, 3},
        {"a bad entry between two", {"a", broken, "b", end}, {"a", "b"}, 4},
        {"a bad first entry", {broken, "a", end}, {"a"}, 3},
        {"bad entries apart", {broken, "a", broken, "b", end}, {"a", "b"}, 5},
        // A folder that fails again before giving another name could fail for ever.
        {"two failures in a row", {"a", broken, broken, "b", end}, {"a"}, 3},
    };
    for (const Case& c : cases) {
        std::size_t used = 0;
        auto names = detail::folder_names([&]() -> Read {
            EXPECT_LT(used, c.reads.size()) << c.what << ": read past the end";
            // Past the script the reader keeps answering "end", so a listing that reads too far
            // fails the check above it but does not loop for ever.
            return used < c.reads.size() ? c.reads[used++] : end;
        });
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(used, c.used) << c.what;
    }
}

TEST(ProfilesBrowserData, RootAndPrivateFolders) {
    const test_support::TempDir tmp;
    // Both variables are set here, and the data folder has to win over HOME. Anything else asked
    // for is reported as unset, so the real environment of the test run has no say.
    const auto env = [&](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return (tmp.path() / "data").string();
        if (name == "HOME") return tmp.path().string();
        return std::nullopt;
    };
    const app_framework::Paths paths("example.ormel.desktop", env, "/usr/bin/x", [] { return std::nullopt; });
    EXPECT_EQ(profile_browser_root(paths).value(), tmp.path() / "data" / "example.ormel.desktop" / "gateway-profiles");
    // No variable is set and the last callback gives nothing either, so there is no place to build
    // the path on. That must be an error and not a path relative to the current folder.
    const app_framework::Paths homeless("example.ormel.desktop", [](std::string_view) { return std::nullopt; },
                                        "/usr/bin/x", [] { return std::nullopt; });
    EXPECT_EQ(profile_browser_root(homeless).error(), "Could not locate saved Gateway browser storage.");

    // Three levels that do not exist yet. Each one created must be closed to other users, not just
    // the last, since 0700 is checked on the parents too.
    const fs::path folder = tmp.path() / "root" / "ns" / "key";
    EXPECT_EQ(private_profile_dir(folder).value(), folder);
    for (const fs::path& made : {tmp.path() / "root", tmp.path() / "root" / "ns", folder})
        EXPECT_EQ(test_support::file_mode(made), 0700u) << made;
    // The folder exists by now, and asking again must succeed with the same path, as happens each
    // time a gateway's window is opened again.
    EXPECT_EQ(private_profile_dir(folder).value(), folder);
    test_support::write_file(tmp.path() / "file", "x");
    // A plain file stands where a parent folder is needed, so creation fails whatever rights the
    // user running the test has.
    EXPECT_EQ(private_profile_dir(tmp.path() / "file" / "key").error(), "Could not create saved Gateway browser storage.");
}

// ---- the system credential store ----

constexpr const char* kStoreUnreachable =
    "Could not access saved Gateways in the system credential store. Check that your keychain or credential vault "
    "is available, then try again.";

// Looks only at whether the variable is set. With a bus address that nothing answers on, the test
// runs and fails instead of being skipped.
bool have_session_bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }

// Must name the same item that the registry uses. Otherwise clearing it would leave the registry's
// item behind, and the second item made with secret-tool further down would not collide with it.
node_core::SecretEntry registry_entry(const std::string& service) { return {service, "username", "registry-v1"}; }

TEST(ProfilesKeyring, RecordRoundTripThroughTheSecretService) {
    if (!have_session_bus()) GTEST_SKIP() << "no session bus (run under testing/headless-env)";
    // The service name follows from the configuration path, so a path of this process keeps its entry apart from
    // those of test programs running at the same time.
    const test_support::TempDir tmp;
    // Only the text of the path matters, as it is hashed into the service name; the test never
    // creates the file.
    const std::string config = (tmp.path() / std::to_string(::getpid()) / "tarnwick.json").string();
    const std::string service = gateway_profiles::service_name(config);
    // Clears the item when the test ends, also when an ASSERT returns early, so that nothing stays
    // in the keyring of whoever runs it. It is declared before the first write for that reason.
    struct Clear {
        std::string service;
        ~Clear() { (void)node_core::clear_secret(registry_entry(service)); }
    } clear{service};
    // Starts from an empty entry, and stops at once if the keyring cannot be used at all.
    ASSERT_TRUE(node_core::clear_secret(registry_entry(service)).has_value());

    SystemCredential credential(service);
    auto missing = credential.read();
    // An item that does not exist is a success without a value. The registry relies on this
    // difference: no item means an empty list, while a failure must block each change.
    ASSERT_TRUE(missing.has_value()) << missing.error();
    EXPECT_EQ(*missing, std::nullopt);

    auto profiles = GatewayProfiles::create(config);
    EXPECT_EQ(profiles->service(), service);
    EXPECT_EQ(profiles->list().value().size(), 0u);
    ASSERT_TRUE(profiles->save("A", std::nullopt, direct("wss://a.example", "tok")).has_value());
    ASSERT_TRUE(profiles->remember(id_of("wss://a.example/")).has_value());

    // Goes past the registry and its copy in memory, to see what really arrived in the keyring.
    // The result has two layers, whether the read worked and whether there was an item, and both
    // are checked before it is opened.
    auto record = credential.read();
    ASSERT_TRUE(record.has_value() && record->has_value());
    const auto parsed = nlohmann::ordered_json::parse(**record);
    EXPECT_EQ(parsed["selected"], id_of("wss://a.example/"));
    EXPECT_EQ(parsed["profiles"][0]["request"]["token"], "tok");

    // A later process finds the same gateways.
    auto later = GatewayProfiles::create(config);
    EXPECT_EQ(later->get(id_of("wss://a.example/")).value(), profiles->get(id_of("wss://a.example/")).value());
    EXPECT_EQ(later->selected().value(), id_of("wss://a.example/"));

    // A damaged record stays as it is.
    ASSERT_TRUE(credential.write("{").has_value());
    // A new registry is needed here: the two above already hold a copy in memory and would not
    // notice the damaged text.
    auto damaged = GatewayProfiles::create(config);
    EXPECT_EQ(damaged->save("B", std::nullopt, direct("wss://b.example")).error(), kUnreadable);
    EXPECT_EQ(credential.read().value(), std::optional<std::string>("{"));

    // A second item with the same two attributes (and one more), written by another tool: which one is meant cannot
    // be told.
    ASSERT_TRUE(credential.write(R"({"version":1,"profiles":[]})").has_value());
    // The additional attribute matters: with exactly the same ones, secret-tool would replace the
    // existing item and there would be no second one to confuse it with.
    const std::string command = "printf other | secret-tool store --label=other service '" + service +
                                "' username registry-v1 written-by test 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Two matches must be a failure and not a pick of either one, as the next save could otherwise
    // overwrite the wrong item. The registry passes the same sentence on.
    EXPECT_EQ(error_of(credential.read()), kStoreUnreachable);
    EXPECT_EQ(error_of(GatewayProfiles::create(config)->list()), kStoreUnreachable);
}

// A keyring of its own that starts unlocked and is then locked, on a private bus where no prompt can be shown, so
// the unlock that a read asks for is refused. libsecret keeps one connection per process, so this runs in a child.
TEST(ProfilesKeyring, LockedKeyringIsAFailureNotAnEmptyRegistry) {
    // Both daemons are started by the test itself, so it needs the programs but no session bus,
    // unlike the test before it.
    if (std::system("command -v gnome-keyring-daemon >/dev/null && command -v dbus-daemon >/dev/null") != 0)
        GTEST_SKIP() << "gnome-keyring-daemon or dbus-daemon missing";
    // In this style the child runs the test program afresh up to this point, so it does not
    // inherit a libsecret connection that an earlier test opened to another bus.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child writes a record while the keyring is open, locks it, and only then reads. The
    // registry is not asked for anything before the lock, or its copy in memory would answer and
    // hide the failure. The exit code tells how far it got: 3 the daemons did not start, 4 the
    // write failed, 5 the lock failed, 6 the direct read was not refused as expected, 7 the
    // registry did not pass the refusal on, and 0 when all of it held.
    EXPECT_EXIT(
        {
            const test_support::TempDir tmp;
            const fs::path dir = tmp.path();
            const std::string bus = "unix:path=" + (dir / "bus").string();
            const std::string start =
                "cd '" + dir.string() + "' && mkdir -p home && export HOME=\"$PWD/home\" && unset DISPLAY && "
                "dbus-daemon --session --fork --address=" + bus + " --print-pid=3 3>bus.pid 2>/dev/null && "
                "export DBUS_SESSION_BUS_ADDRESS=" + bus + " && "
                "(echo | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1) && "
                "gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1";
            if (std::system(start.c_str()) != 0) std::_Exit(3);
            const std::string stop = "kill $(cat '" + (dir / "bus.pid").string() + "')";
            test_support::ScopedEnv env;
            env.set("DBUS_SESSION_BUS_ADDRESS", bus);
            env.unset("DISPLAY");

            const std::string config = (dir / "tarnwick.json").string();
            auto profiles = GatewayProfiles::create(config);
            SystemCredential credential(profiles->service());
            const bool written = credential.write(R"({"version":1,"profiles":[]})").has_value();
            const std::string lock =
                "DBUS_SESSION_BUS_ADDRESS=" + bus +
                " dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                ">/dev/null 2>&1";
            const bool locked = std::system(lock.c_str()) == 0;
            const bool refused = error_of(credential.read()) == kStoreUnreachable;
            const bool registry_refused = error_of(profiles->list()) == kStoreUnreachable &&
                                          error_of(profiles->set_keep_computer_awake(true)) == kStoreUnreachable;
            (void)std::system(stop.c_str());
            std::_Exit(!written ? 4 : !locked ? 5 : !refused ? 6 : !registry_refused ? 7 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace gateway_windows

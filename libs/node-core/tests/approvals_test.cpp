/*
 * Exercises reading and storing the exec approvals document through the functions that answer get
 * and set requests. The fixture points an environment variable at a path in a temporary folder,
 * and its helpers wrap parameters and unwrap answers. Tests prepare the file directly or through a
 * set, then compare the answer with the bytes on disk. The SHA-256 of the stored text ties the two
 * calls together: a get hands it out, and a set may send it back as the base hash to prove that
 * nothing changed in between. Socket tokens stay out of the answers, so several tests check the
 * file and the answer separately.
 */
#include "node_core/approvals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "test_support.hpp"

namespace node_core::approvals {
namespace {

using node_core::testing::read_file;
using node_core::testing::ScopedEnv;
using node_core::testing::TempDir;
using node_core::testing::write_file;
namespace fs = std::filesystem;

// SHA-256 of zero bytes, the hash reported when there is no text to read.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Gives each test its own folder and approvals path. Members are destroyed in reverse order, so
// env goes before the folder its value points into.
class Approvals : public ::testing::Test {
protected:
    void SetUp() override {
        // The conf folder is not created here, so a test whose first step is a set also checks
        // that missing parent folders are made.
        path = dir.path() / "conf" / "approvals.json";
        env.set("ORMEL_EXEC_APPROVALS_PATH", path.string());
    }

    // For reads that must succeed. A refusal is recorded as a failure and a null document
    // returned, so later checks such as "does not contain" cannot hide it.
    Json get(Json params = Json::object()) {
        auto answer = exec_approvals_get_payload(params);
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message);
        return answer ? *answer : Json();
    }
    // Leaving base_hash out omits the key, while Json(nullptr) sends an explicit null. It is a
    // Json and not a string so that tests can send values of the wrong type. The result is
    // returned unchecked because many callers expect a refusal.
    CommandResult set(Json file, std::optional<Json> base_hash = std::nullopt) {
        Json params{{"file", std::move(file)}};
        if (base_hash) params["baseHash"] = *base_hash;
        return exec_approvals_set_payload(params);
    }

    TempDir dir;
    ScopedEnv env;
    fs::path path;
};

TEST_F(Approvals, LocationFromTheEnvironmentOrTheConfigFolder) {
    EXPECT_EQ(exec_approvals_path(), path);
    // The leading space makes this a different, relative path, so trimming anywhere would show up
    // as the old absolute one.
    env.set("ORMEL_EXEC_APPROVALS_PATH", " " + path.string());
    EXPECT_EQ(exec_approvals_path(), fs::path(" " + path.string())) << "used untrimmed";

    env.set("TARNWICK_STATE_DIR", (dir.path() / "family").string());
    // Empty, blank and non-UTF-8 values count as unset. The location then falls back to the state
    // folder, where the file is called exec-approvals.json and not approvals.json.
    for (const char* ignored : {"", "   ", "\xff\xfe"}) {
        env.set("ORMEL_EXEC_APPROVALS_PATH", ignored);
        EXPECT_EQ(exec_approvals_path(), dir.path() / "family" / "exec-approvals.json");
    }
}

TEST_F(Approvals, MissingFileIsTheDefaultDocument) {
    auto answer = get();
    // Comparing dumped text also pins the key order and the form of numbers: a version written as
    // 1.0 would fail here, though it may compare equal to 1 as a value.
    EXPECT_EQ(answer.dump(), (Json{{"exists", false},
                                   {"file", default_exec_approvals_file()},
                                   {"hash", kEmptyHash},
                                   {"path", path.string()}})
                                 .dump());
    EXPECT_EQ(default_exec_approvals_file().dump(),
              R"({"defaults":{"ask":"off","askFallback":"deny","autoAllowSkills":false,"security":"full"},"version":1})");

    write_file(path, "\xff\xfe{}");
    EXPECT_EQ(get()["exists"], false) << "a file that is not UTF-8 cannot be read as text";

    // A client that got the empty hash for an unreadable file can send it back and replace that
    // file, so such a file does not block later sets.
    auto stored = set(Json{{"version", 1}}, kEmptyHash);
    ASSERT_TRUE(stored.has_value()) << "the hash of unreadable text is that of the empty text";
}

TEST_F(Approvals, GetRefusals) {
    // A call that unexpectedly succeeds yields an empty CommandError, so the comparison fails
    // normally and error() is not read from a result that holds a value.
    auto refusal = [&](const Json& params) {
        auto answer = exec_approvals_get_payload(params);
        return answer ? CommandError{} : answer.error();
    };
    EXPECT_EQ(refusal(Json{{"includeResolvedDefaults", "true"}}),
              (CommandError{"INVALID_REQUEST", "includeResolvedDefaults must be boolean"}));
    // An explicit null is treated like a missing flag: no refusal and no resolved defaults. Only a
    // non-null value of another type, such as the string "true" above, is refused.
    EXPECT_FALSE(get(Json{{"includeResolvedDefaults", nullptr}}).contains("resolvedDefaults"));

    write_file(path, R"({"a": })");
    // Columns count from 1: in {"a": } the closing brace, where a value should start, is the
    // seventh character.
    EXPECT_EQ(refusal(Json::object()),
              (CommandError{"INVALID_REQUEST", "exec approvals file is not valid JSON: expected value at line 1 column 7"}));
    write_file(path, "[1]");
    EXPECT_EQ(refusal(Json::object()), (CommandError{"INVALID_REQUEST", "exec approvals file must be a JSON object"}));
    write_file(path, R"({"version": 1, "version": 2})");
    // The version 2 that comes back also shows that get does not apply the version check that set
    // applies.
    EXPECT_EQ(get()["file"]["version"], 2) << "a repeated key is read as its last occurrence";
}

TEST_F(Approvals, ResolvedDefaults) {
    struct Case {
        const char* file;
        const char* resolved;
    };
    // Fallback works field by field. In the third row "ask": 3 and "autoAllowSkills": "yes" have
    // the wrong type and become "off" and false, while the empty security string has the right
    // type and is kept. A defaults value that is no object, such as [1], gives the whole built-in
    // set.
    const Case cases[] = {
        {R"({"version": 1})", R"({"ask": "off", "askFallback": "deny", "autoAllowSkills": false, "security": "full"})"},
        {R"({"defaults": [1]})", R"({"ask": "off", "askFallback": "deny", "autoAllowSkills": false, "security": "full"})"},
        {R"({"defaults": {"security": "", "autoAllowSkills": "yes", "ask": 3}})",
         R"({"ask": "off", "askFallback": "deny", "autoAllowSkills": false, "security": ""})"},
        {R"({"defaults": {"security": "allowlist", "ask": "always", "askFallback": "full", "autoAllowSkills": true}})",
         R"({"ask": "always", "askFallback": "full", "autoAllowSkills": true, "security": "allowlist"})"},
    };
    for (const auto& c : cases) {
        write_file(path, c.file);
        auto answer = get(Json{{"includeResolvedDefaults", true}});
        EXPECT_EQ(answer["resolvedDefaults"], Json::parse(c.resolved)) << c.file;
        EXPECT_EQ(answer["exists"], true);
        // The hash covers the file's text exactly as stored, spacing included, not a re-serialized
        // document.
        EXPECT_EQ(answer["hash"], base::sha256_hex(std::string_view(c.file)));
    }
}

// The starting content is deliberately not JSON: a refused set must leave even that byte for byte,
// and the base hash is still compared against its raw text.
TEST_F(Approvals, SetRefusalsLeaveTheFileAlone) {
    write_file(path, "original");
    struct Case {
        Json params;
        const char* message;
    };
    // The version must be the integer 1, so 1.0 and "1" are refused as well as 2. The last two
    // rows carry the right digest in upper case and padded with spaces: the base hash is compared
    // exactly, with no case folding or trimming.
    const Case cases[] = {
        {Json::object(), "exec approvals file required"},
        {Json::array(), "exec approvals file required"},
        {Json{{"file", Json::array({1})}}, "exec approvals file required"},
        {Json{{"file", nullptr}}, "exec approvals file required"},
        {Json{{"file", Json::object()}}, "exec approvals file version must be 1"},
        {Json{{"file", {{"version", 2}}}}, "exec approvals file version must be 1"},
        {Json{{"file", {{"version", 1.0}}}}, "exec approvals file version must be 1"},
        {Json{{"file", {{"version", "1"}}}}, "exec approvals file version must be 1"},
        {Json{{"file", {{"version", 1}}}, {"baseHash", "0000"}}, "exec approvals changed; reload and retry"},
        {Json{{"file", {{"version", 1}}}, {"baseHash", base::ascii_uppercase(base::sha256_hex("original"))}},
         "exec approvals changed; reload and retry"},
        {Json{{"file", {{"version", 1}}}, {"baseHash", " " + base::sha256_hex("original") + " "}},
         "exec approvals changed; reload and retry"},
    };
    for (const auto& c : cases) {
        auto answer = exec_approvals_set_payload(c.params);
        ASSERT_FALSE(answer.has_value()) << c.params.dump();
        EXPECT_EQ(answer.error(), (CommandError{"INVALID_REQUEST", c.message})) << c.params.dump();
        EXPECT_EQ(read_file(path), "original");
    }

    // No usable base hash means no check.
    for (Json base_hash : {Json(""), Json(5), Json(nullptr)}) {
        // The first pass replaces the text "original", so without a base hash the old content need
        // not even parse.
        EXPECT_TRUE(set(Json{{"version", 1}}, base_hash).has_value()) << base_hash.dump();
    }
    // The file now holds what the loop stored, so its hash has to be read afresh; the hash of
    // "original" would be stale.
    ASSERT_TRUE(set(Json{{"version", 1}}, base::sha256_hex(read_file(path))).has_value());
}

TEST_F(Approvals, SetStoresPrettySortedDocumentAndGetAgrees) {
    Json file = Json::parse(R"({"version": 1, "zeta": [1, {"b": 2, "a": 1}], "agents": {}, "defaults": {"ask": "on"}})");
    auto answer = set(file);
    ASSERT_TRUE(answer.has_value());
    std::string stored = read_file(path);
    // Keys are sorted at every depth, the indent is two spaces, an empty object stays on one line
    // and no newline ends the file. A change to any of these alters the hash clients compare.
    EXPECT_EQ(stored,
              "{\n  \"agents\": {},\n  \"defaults\": {\n    \"ask\": \"on\"\n  },\n  \"version\": 1,\n"
              "  \"zeta\": [\n    1,\n    {\n      \"a\": 1,\n      \"b\": 2\n    }\n  ]\n}");
    // The answer's hash is that of the text just written, so a client can use it as the base hash
    // of its next set without another get.
    EXPECT_EQ(answer->dump(), (Json{{"exists", true}, {"file", file}, {"hash", base::sha256_hex(stored)},
                                    {"path", path.string()}})
                                  .dump());
    auto read = get();
    EXPECT_EQ(read["hash"], (*answer)["hash"]);
    EXPECT_EQ(read["file"], file);
}

TEST_F(Approvals, SocketTokenNeverTravels) {
    // No token is stored yet, so the one sent in is dropped and not adopted. The path is trimmed
    // only in answers; the file keeps its spaces.
    auto answer = set(Json::parse(R"({"version": 1, "socket": {"path": "  /run/a.sock ", "token": "from-gateway"}})"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["file"]["socket"], Json::parse(R"({"path": "/run/a.sock"})"));
    EXPECT_EQ(Json::parse(read_file(path))["socket"], Json::parse(R"({"path": "  /run/a.sock "})"));
    EXPECT_EQ(get()["file"]["socket"], Json::parse(R"({"path": "/run/a.sock"})"));

    // With a blank path, no path or a socket that is no object, answers leave the socket out
    // entirely. The file still has the key, but without the token that was sent.
    for (const char* socket : {R"({"path": "   ", "token": "t"})", R"({"token": "t"})", R"("text")"}) {
        auto blank = set(Json{{"version", 1}, {"socket", Json::parse(socket)}});
        ASSERT_TRUE(blank.has_value());
        EXPECT_FALSE((*blank)["file"].contains("socket")) << socket;
        EXPECT_FALSE(get()["file"].contains("socket")) << socket;
        EXPECT_TRUE(Json::parse(read_file(path)).contains("socket")) << "the stored file keeps the socket";
        EXPECT_EQ(read_file(path).find("\"token\""), std::string::npos);
    }
    // Input that is no object has nothing to redact and comes back unchanged.
    EXPECT_EQ(redact_exec_approvals_file(Json::array({1})), Json::array({1}));
}

TEST_F(Approvals, StoredTokenStaysForTheSameSocketPath) {
    write_file(path, R"({"version": 1, "socket": {"path": "/run/a.sock", "token": "local-secret"}})");
    // For an unchanged path the stored token wins: "gateway" is discarded and "local-secret" stays
    // in the file.
    auto same = set(Json::parse(R"({"version": 1, "socket": {"path": "/run/a.sock", "token": "gateway"}, "x": 1})"));
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(Json::parse(read_file(path))["socket"], Json::parse(R"({"path": "/run/a.sock", "token": "local-secret"})"));
    EXPECT_EQ((*same)["file"]["socket"], Json::parse(R"({"path": "/run/a.sock"})"));
    // The hash covers the file including its token, so it cannot be recomputed from the redacted
    // document in the answer.
    EXPECT_EQ((*same)["hash"], base::sha256_hex(read_file(path)));
    EXPECT_EQ(get()["file"].dump().find("local-secret"), std::string::npos);

    // A new path drops the old token, so a secret kept for /run/a.sock does not end up attached to
    // /run/b.sock.
    auto moved = set(Json::parse(R"({"version": 1, "socket": {"path": "/run/b.sock"}})"));
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(Json::parse(read_file(path))["socket"], Json::parse(R"({"path": "/run/b.sock"})"));
}

// A set never leaves a half-written policy behind: the stored document is replaced as a whole, so a reader
// that opened the old one still reads it complete, and the file keeps its mode and its place behind a link.
TEST_F(Approvals, SetReplacesTheStoredDocumentWhole) {
    const std::string old_text = R"({"version": 1, "old": true})";
    const fs::path target = dir.path() / "real" / "approvals.json";
    // The real file lives in another folder than the link, so replacing the link itself would
    // leave this text unchanged and fail the checks below.
    write_file(target, old_text);
    fs::permissions(target, fs::perms(0640));
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);

    // Opened before the set and read only after it. Truncating and rewriting the same file would
    // show this reader the new text; it sees the old one only if a new file took its place.
    std::ifstream reader(path, std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    auto answer = set(Json{{"version", 1}, {"new", true}});
    ASSERT_TRUE(answer.has_value()) << answer.error().message;

    std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, old_text);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read_file(target), "{\n  \"new\": true,\n  \"version\": 1\n}");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ((*answer)["hash"], base::sha256_hex(read_file(target)));
    EXPECT_EQ(get()["hash"], (*answer)["hash"]);
    // The target's folder is listed, not the link's, because a leftover beside the real file would
    // appear there.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"approvals.json"}) << "no temporary file is left behind";
}

TEST_F(Approvals, WriteFailuresAreUnavailable) {
    // A folder at the file's own path makes the write fail with error 21. Failures of the system
    // are reported as UNAVAILABLE, apart from the INVALID_REQUEST used for bad parameters.
    fs::create_directories(path);
    auto into_folder = set(Json{{"version", 1}});
    ASSERT_FALSE(into_folder.has_value());
    EXPECT_EQ(into_folder.error(), (CommandError{"UNAVAILABLE", "exec approvals write failed: Is a directory (os error 21)"}));

    write_file(dir.path() / "plain", "");
    // Here a plain file stands where a parent folder is needed, so the failure comes from a
    // different step, with error 20.
    env.set("ORMEL_EXEC_APPROVALS_PATH", (dir.path() / "plain" / "sub" / "a.json").string());
    auto under_file = set(Json{{"version", 1}});
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error(), (CommandError{"UNAVAILABLE", "exec approvals write failed: Not a directory (os error 20)"}));
}

// Comparing the hash and replacing the file must be one step across threads. If they were
// separate, two writers could both match the base hash and the later one would silently overwrite
// the earlier.
TEST_F(Approvals, ConcurrentSetsWithOneBaseHashLetOneWin) {
    ASSERT_TRUE(set(Json{{"version", 1}}).has_value());
    const std::string base_hash = base::sha256_hex(read_file(path));
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    for (int n = 0; n < 8; ++n) {
        // n is captured by value because the loop variable changes while the threads run. It also
        // makes each document different, so the first success changes the hash for the rest.
        writers.emplace_back([&, n] {
            auto answer = set(Json{{"version", 1}, {"writer", n}}, base_hash);
            // A refusal with another message is counted in neither total, so the 1 and 7 below
            // also rule out stray errors.
            if (answer) ++won;
            else if (answer.error().message == "exec approvals changed; reload and retry") ++refused;
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 7);
}

}  // namespace
}  // namespace node_core::approvals

/*
 * Checks the consent gate, in which a small JSON file decides the commands that may run. The
 * fixture tests mostly write consent.json, then ask through load_consent, command_admitted,
 * admit_by_consent or consent_view, so data goes from file text to a state, then from command name
 * to capability to answer. The writing tests go the other way: they call consent_reset,
 * consent_accept or consent_set_capability and read the file or the state back. A grant takes
 * effect only together with acceptance. The path comes from the environment, so the environment
 * must be set before the first question.
 */
#include "node_core/consent.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace node_core {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Members are destroyed in reverse order, so env goes before tmp and the folder outlives the
// setting that points into it.
class Consent : public ::testing::Test {
protected:
    // Only the path is set here. The state folder itself is not made, so a test starts without a
    // file, and ResetSetAndAccept can check the mode the folder gets when a write creates it.
    void SetUp() override { env.set("ORMEL_NODE_STATE_DIR", (tmp.path() / "state").string()); }
    std::filesystem::path file() const { return tmp.path() / "state" / "consent.json"; }
    void write(const std::string& text) const { testing::write_file(file(), text); }
    TempDir tmp;
    ScopedEnv env;
};

TEST(Capabilities, ParsingAndCommandMapping) {
    struct ParseCase {
        std::string_view text;
        std::optional<Capability> expected;
    };
    // Case and surrounding white space are ignored, but white space inside is not: "\tmcp\n" gives
    // Mcp while "ex ec" gives nothing.
    const ParseCase parses[] = {
        {"exec", Capability::Exec}, {" Exec ", Capability::Exec}, {"FILES", Capability::Files},
        {"\tmcp\n", Capability::Mcp}, {"calendar", Capability::Calendar}, {"email", Capability::Email},
        {"", std::nullopt},          {"camera", std::nullopt},      {"ex ec", std::nullopt},
        {"shell!", std::nullopt},
    };
    for (const auto& c : parses) EXPECT_EQ(parse_capability(c.text), c.expected) << c.text;

    struct CommandCase {
        std::string_view command;
        std::optional<Capability> expected;
    };
    // Unlike capability names, command names must match exactly: "System.run" and "system.run "
    // map to nothing. "calendar.list" maps to nothing either, although calendar is a known
    // capability.
    const CommandCase commands[] = {
        {"fs.listDir", Capability::Files},
        {"terminal.upload", Capability::Files},
        {"system.which", Capability::Shell},
        {"system.execApprovals.get", Capability::Shell},
        {"system.execApprovals.set", Capability::Shell},
        {"system.run.prepare", Capability::Exec},
        {"system.run", Capability::Exec},
        {"mcp.tools.call.v1", Capability::Mcp},
        {"System.run", std::nullopt},
        {"system.run ", std::nullopt},
        {"calendar.list", std::nullopt},
    };
    for (const auto& c : commands) EXPECT_EQ(capability_for_command(c.command), c.expected) << c.command;

    // The order counts as well as the content. Other tests index view rows by it, with 1 for
    // shell, 2 for exec and 4 for calendar.
    Strings ids;
    for (Capability capability : all_capabilities()) ids.emplace_back(capability_id(capability));
    EXPECT_EQ(ids, (Strings{"files", "shell", "exec", "mcp", "calendar", "email"}));
}

TEST_F(Consent, DefaultWithoutFileAndForBadFiles) {
    EXPECT_EQ(load_consent(), ConsentState{});
    // A file with any of these faults counts as a whole as no consent: wrong value type, repeated
    // key, text after the object, null, an array at the top, broken JSON or invalid UTF-8. The
    // first entry has a valid "accepted":true, yet it must not survive next to the bad grant.
    const char* bad[] = {
        R"({"accepted":true,"granted":{"exec":"yes"}})",
        R"({"accepted":true,"accepted":true,"granted":{"exec":true}})",
        R"({"accepted":true,"granted":{"exec":true}} trailing)",
        R"({"accepted":null,"granted":{"exec":true}})",
        R"({"accepted":true,"granted":null})",
        R"([true,{"exec":true},3])",
        R"([true,{"files":true}])",
        R"([true])",
        "[]",
        "not json",
        "\"text\"",
        "{\"accepted\":true,\"granted\":{\"exec\xff\":true}}",
    };
    for (const char* text : bad) {
        write(text);
        EXPECT_EQ(load_consent(), ConsentState{}) << text;
        EXPECT_TRUE(admitted_commands().empty()) << text;
        EXPECT_FALSE(consent_accepted()) << text;
    }
}

TEST_F(Consent, ReadingForms) {
    // A missing key is no fault, it takes its default. Without "accepted" the state is not
    // accepted but keeps the exec grant; without "granted" the map is empty, and the unknown
    // "extra" is passed over.
    write(R"({"granted":{"exec":true}})");
    EXPECT_EQ(load_consent(), (ConsentState{false, {{"exec", true}}}));
    write(R"({"accepted":true,"extra":1})");
    EXPECT_EQ(load_consent(), (ConsentState{true, {}}));
}

// The file is asked for every invocation: a rewrite in place of the same size, right after a read or long after,
// a replacement by rename and a removal all count at the next question.
TEST_F(Consent, EveryChangeOfTheFileCountsAtTheNextQuestion) {
    // The two texts swap one "true" and one "false", so they have equal length and the file size
    // cannot give the change away.
    const std::string files = R"({"accepted":true,"granted":{"files":true,"exec":false}})";
    const std::string exec = R"({"accepted":true,"granted":{"files":false,"exec":true}})";
    ASSERT_EQ(files.size(), exec.size());
    for (int round = 0; round < 3; ++round) {
        write(files);
        EXPECT_TRUE(command_admitted("fs.listDir"));
        // This write comes right after a read, so size is equal and the modification time may be
        // too close to tell apart. The answer must change all the same.
        write(exec);
        EXPECT_FALSE(command_admitted("fs.listDir"));
        EXPECT_TRUE(command_admitted("system.run"));
        // Long enough for the state read to be kept, then changed in place again.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        EXPECT_TRUE(command_admitted("system.run"));
        write(files);
        EXPECT_FALSE(command_admitted("system.run"));
        EXPECT_TRUE(command_admitted("fs.listDir"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_TRUE(command_admitted("fs.listDir"));
    // The replacement is built in the same temporary folder, since a rename does not work across
    // file systems. The new file again has the size of the old one.
    const auto replacement = tmp.path() / "replacement.json";
    testing::write_file(replacement, exec);
    std::filesystem::rename(replacement, file());
    EXPECT_FALSE(command_admitted("fs.listDir"));
    EXPECT_TRUE(command_admitted("system.run"));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    // Asked after the wait, so an accepted state may be kept when the file is removed. A missing
    // file must then win over it and read as not accepted.
    EXPECT_TRUE(consent_accepted());
    std::filesystem::remove(file());
    EXPECT_FALSE(consent_accepted());
    EXPECT_FALSE(command_admitted("system.run"));
}

TEST_F(Consent, TheFileFollowsTheStateFolderAndHomeAsTheyChange) {
    const std::string files = R"({"accepted":true,"granted":{"files":true}})";
    const std::string exec = R"({"accepted":true,"granted":{"exec":true}})";
    write(files);
    const auto other = tmp.path() / "other";
    testing::write_file(other / "consent.json", exec);
    const auto home = tmp.path() / "home";
    // With no ORMEL_NODE_STATE_DIR the file is looked for under HOME, down this chain of folders.
    // It is accepted without grants, so the checks for it use consent_accepted.
    testing::write_file(home / "Library" / "Application Support" / "Ormel Desktop" / "native-node" / "consent.json",
                        R"({"accepted":true})");
    // No file is written inside the loop, just the environment changes. The first round reads each
    // path once, and the second asks again when those reads are old enough to have been kept.
    for (int round = 0; round < 2; ++round) {
        env.set("ORMEL_NODE_STATE_DIR", (tmp.path() / "state").string());
        EXPECT_TRUE(command_admitted("fs.listDir"));
        EXPECT_FALSE(command_admitted("system.run"));
        env.set("ORMEL_NODE_STATE_DIR", other.string());
        EXPECT_FALSE(command_admitted("fs.listDir"));
        EXPECT_TRUE(command_admitted("system.run"));
        env.unset("ORMEL_NODE_STATE_DIR");
        env.set("HOME", home.string());
        EXPECT_TRUE(consent_accepted());
        // The folder "other" has an accepted consent.json at its top but no Library chain below
        // it. As HOME it therefore leads to no file, and the answer is no.
        env.set("HOME", other.string());
        EXPECT_FALSE(consent_accepted());
        // Long enough for each state read to be kept: the kept one must not answer for another file.
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
}

TEST_F(Consent, NotAcceptedAdmitsNothing) {
    write(R"({"accepted": false, "granted": {"exec": true}})");
    const auto state = load_consent();
    // These two calls judge the state passed in, while command_admitted below reads the file
    // itself. Both ways have to apply acceptance, because the exec grant is really present in the
    // state.
    EXPECT_TRUE(granted_capability_ids(state).empty());
    EXPECT_TRUE(admitted_commands_with(state).empty());
    EXPECT_FALSE(command_admitted("system.run"));
    const auto view = consent_view();
    EXPECT_FALSE(view.accepted);
    // The view has a row for each of the six capabilities even when nothing is granted; a refusal
    // shows as granted false, not as a missing row.
    ASSERT_EQ(view.capabilities.size(), 6u);
    for (const auto& row : view.capabilities) EXPECT_FALSE(row.granted) << row.id;
}

TEST_F(Consent, GrantsAndAdmissionLists) {
    // The two lists have different orders. Granted ids follow all_capabilities, so email, mcp,
    // shell in the file come out as shell, mcp, email; admitted commands are sorted by name.
    struct Case {
        std::string file;
        Strings granted_ids;
        Strings admitted;
    };
    // Grants unfold into commands: files gives fs.listDir and terminal.upload, exec gives
    // system.run and system.run.prepare. Calendar is granted but has no commands. Keys in the file
    // are matched by exact case, so "Exec" grants nothing, although parse_capability would accept
    // that spelling.
    const Case cases[] = {
        {R"({"accepted":true,"granted":{"files":true,"exec":true}})", {"files", "exec"},
         {"fs.listDir", "system.run", "system.run.prepare", "terminal.upload"}},
        {R"({"accepted":true,"granted":{"calendar":true}})", {"calendar"}, {}},
        {R"({"accepted":true,"granted":{"Exec":true,"shell":false}})", {}, {}},
        {R"({"accepted":true,"granted":{"email":true,"mcp":true,"shell":true}})", {"shell", "mcp", "email"},
         {"mcp.tools.call.v1", "system.execApprovals.get", "system.execApprovals.set", "system.which"}},
    };
    for (const auto& c : cases) {
        write(c.file);
        const auto state = load_consent();
        EXPECT_EQ(granted_capability_ids(state), c.granted_ids) << c.file;
        EXPECT_EQ(admitted_commands_with(state), c.admitted) << c.file;
        EXPECT_EQ(admitted_commands(), c.admitted) << c.file;
        // Walking the full command list also proves the refusals: a command absent from the
        // expected list must be turned down by both single-command checks.
        for (std::string_view command : consent_commands()) {
            const bool expected = std::find(c.admitted.begin(), c.admitted.end(), command) != c.admitted.end();
            EXPECT_EQ(command_admitted(command), expected) << c.file << " " << command;
            EXPECT_EQ(admit_by_consent(command).has_value(), expected) << c.file << " " << command;
        }
    }

    // Granted and implemented are independent: calendar, row 4, can be granted while there is
    // nothing behind it yet.
    write(R"({"accepted":true,"granted":{"calendar":true}})");
    const auto view = consent_view();
    EXPECT_TRUE(view.capabilities[4].granted);
    EXPECT_FALSE(view.capabilities[4].implemented);
}

TEST_F(Consent, RefusalMessages) {
    // No file exists yet, so the default state refuses. The message names the capability the
    // command maps to, here shell, and not the command.
    auto shell = admit_by_consent("system.which");
    ASSERT_FALSE(shell.has_value());
    EXPECT_EQ(shell.error().code, "CONSENT_REQUIRED");
    EXPECT_EQ(shell.error().message,
              "the \"shell\" capability has not been granted in Ormel Desktop; the user must consent before this "
              "command can run");

    write(R"({"accepted":true,"granted":{"files":true}})");
    // Consent is accepted here and just the exec grant is absent, yet code and wording stay those
    // of the case without any file.
    auto exec = admit_by_consent("system.run.prepare");
    ASSERT_FALSE(exec.has_value());
    EXPECT_EQ(exec.error().message,
              "the \"exec\" capability has not been granted in Ormel Desktop; the user must consent before this "
              "command can run");

    // A command that maps to no capability cannot name one, so the message quotes the command
    // itself. The code stays CONSENT_REQUIRED.
    auto unknown = admit_by_consent("camera.snap");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().code, "CONSENT_REQUIRED");
    EXPECT_EQ(unknown.error().message, "\"camera.snap\" is not covered by any granted capability");

    // Admission follows the file at every call.
    EXPECT_TRUE(admit_by_consent("fs.listDir").has_value());
    write(R"({"accepted":true,"granted":{"files":false}})");
    EXPECT_FALSE(admit_by_consent("fs.listDir").has_value());
}

TEST_F(Consent, ViewJson) {
    write(R"({"accepted":true,"granted":{"files":true}})");
    const auto json = consent_view().to_json();
    // Comparing dumped text pins the key order too. Rows run id, label, detail, implemented,
    // granted, which is not alphabetical, so a JSON type that sorts its keys would fail here.
    EXPECT_TRUE(json.dump().starts_with(R"({"accepted":true,"capabilities":[{"id":"files",)"));
    EXPECT_EQ(json["capabilities"][0].dump(),
              R"({"id":"files","label":"Files & folders","detail":"List directories and save files Ormel sends to )"
              R"(this Mac.","implemented":true,"granted":true})");
    ASSERT_EQ(json["capabilities"].size(), 6u);
    EXPECT_EQ(json["capabilities"][5].dump(),
              R"({"id":"email","label":"Email","detail":"Read and send email on your behalf (coming soon).",)"
              R"("implemented":false,"granted":false})");
    EXPECT_EQ(json["capabilities"][2]["detail"], "Run commands on this Mac on Ormel's behalf (full local shell).");
    EXPECT_EQ(json["capabilities"][1]["detail"], "Look up programs and read Ormel's local command-approval policy.");
    EXPECT_EQ(json["capabilities"][3]["detail"], "Call plugin tools hosted by this Mac's Ormel Desktop.");
    EXPECT_EQ(json["capabilities"][4]["detail"], "Read and manage your calendar (coming soon).");
}

TEST_F(Consent, WritesKeepUnknownGrantsAndDropExtraKeys) {
    // "zeta" and "Exec" are no known grants but sit inside "granted", so a write carries them
    // over. "extra" sits beside it and is lost.
    write(R"({"accepted":true,"extra":1,"granted":{"zeta":true,"Exec":true}})");
    auto view = consent_set_capability(Capability::Shell, true);
    ASSERT_TRUE(view.has_value()) << view.error();
    // The exact text is fixed: two-space indent, no line end after the last brace, and grants in
    // byte order, which puts the capital of "Exec" before "shell".
    EXPECT_EQ(testing::read_file(file()),
              "{\n  \"accepted\": true,\n  \"granted\": {\n    \"Exec\": true,\n    \"shell\": true,\n    \"zeta\": "
              "true\n  }\n}");
    // The owner-only mode must hold also when the file existed before the write.
    EXPECT_EQ(testing::file_mode(file()), 0600u);
    EXPECT_TRUE(view->capabilities[1].granted);
}

TEST_F(Consent, ResetSetAndAccept) {
    // Reset has to work with neither file nor folder present; it creates both.
    auto reset = consent_reset();
    ASSERT_TRUE(reset.has_value());
    EXPECT_EQ(testing::read_file(file()), "{\n  \"accepted\": false,\n  \"granted\": {}\n}");
    EXPECT_EQ(testing::file_mode(file().parent_path()), 0700u);
    EXPECT_FALSE(reset->accepted);
    ASSERT_EQ(reset->capabilities.size(), 6u);
    for (const auto& row : reset->capabilities) EXPECT_FALSE(row.granted);

    // Set works on a state that is not accepted; the view shows no grant until acceptance.
    auto set = consent_set_capability(Capability::Exec, true);
    ASSERT_TRUE(set.has_value());
    EXPECT_FALSE(set->capabilities[2].granted);
    // The grant is stored although the view above hides it. That is why consent_accept below makes
    // exec effective without setting it again.
    EXPECT_EQ(load_consent(), (ConsentState{false, {{"exec", true}}}));

    auto accepted = consent_accept();
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(accepted->accepted);
    EXPECT_TRUE(accepted->capabilities[2].granted);
    EXPECT_EQ(load_consent(), (ConsentState{true, {{"exec", true}}}));

    auto unset = consent_set_capability(Capability::Exec, false);
    ASSERT_TRUE(unset.has_value());
    // A withdrawn grant stays in the map as false and is not erased. Acceptance is left untouched.
    EXPECT_EQ(load_consent(), (ConsentState{true, {{"exec", false}}}));
    EXPECT_TRUE(consent_accepted());
}

TEST_F(Consent, BadFileIsSetAsideOnWrite) {
    // This JSON is cut off, so there is no state to change. The write starts from the default
    // instead: files is granted, and accepted stays false although the broken text began with
    // true.
    write("{\"accepted\": tru");
    ASSERT_TRUE(consent_set_capability(Capability::Files, true).has_value());
    // The rest of the name is not fixed, so the copy is found by its prefix. It must hold the
    // broken text unchanged.
    const auto aside = testing::names_starting_with(file().parent_path(), "consent.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(testing::read_file(file().parent_path() / aside[0]), "{\"accepted\": tru");
    EXPECT_EQ(load_consent(), (ConsentState{false, {{"files", true}}}));
}

TEST_F(Consent, WriteFailureIsReported) {
    // A regular file where the folder belongs makes the write fail even for root, which a test
    // based on permissions would not.
    testing::write_file(tmp.path() / "state", "not a folder");
    auto reset = consent_reset();
    ASSERT_FALSE(reset.has_value());
    EXPECT_NE(reset.error().find("(os error"), std::string::npos) << reset.error();
    EXPECT_FALSE(consent_set_capability(Capability::Files, true).has_value());
}

TEST_F(Consent, ConcurrentChangesAreNotLost) {
    std::vector<std::thread> threads;
    // Each change rewrites the whole file from the state it read. If two changes overlapped, the
    // later write would put back an older map and drop the other's grant. Six capability threads
    // and one accepting thread make 35 writes in competition.
    for (Capability capability : all_capabilities()) {
        threads.emplace_back([capability] {
            // A failed ASSERT returns from the lambda alone, so it ends this thread's loop while
            // the others and the final checks go on.
            for (int i = 0; i < 5; ++i) ASSERT_TRUE(consent_set_capability(capability, true).has_value());
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(consent_accept().has_value());
    });
    for (auto& t : threads) t.join();
    // Read after the joins, so no writer is left. One lost update that was not made good by a
    // later round shows as a missing id or as accepted false.
    const auto state = load_consent();
    EXPECT_TRUE(state.accepted);
    EXPECT_EQ(granted_capability_ids(state), (Strings{"files", "shell", "exec", "mcp", "calendar", "email"}));
}

}  // namespace
}  // namespace node_core

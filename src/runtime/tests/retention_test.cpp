#include "runtime/retention.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/bundled_runtime.hpp"
#include "test_support/files.hpp"

// POSIX leaves this declaration to the program. The child spawned in the last test receives our
// environment through it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using bundled_runtime::retention::collect_after_healthy;
using bundled_runtime::retention::ProcessTable;

// The Bun files written below do not have this digest, yet their folders are recognised and
// removed. The collection therefore does not hash the executable.
const std::string digest(64, 'a');

// Doubled braces are fmt's escape for a literal brace. The tag goes in unescaped, so a quotation
// mark or backslash in it would break the JSON.
std::string manifest_text(const std::string& tag, const std::string& platform = "linux") {
    return fmt::format(R"({{"tag":"{}","commit":"{}","revision":"r1","platform":"{}","arch":"x64",)"
                       R"("files":{{"bin/bun":"{}"}}}})",
                       tag, std::string(40, 'b'), platform, digest);
}

// The folder a manifest names as its runtime folder; for a manifest that does not validate, the name it would
// have if it did.
fs::path runtime_folder(const fs::path& home, const std::string& text) {
    // Reading accepts the "darwin" manifest too, so it is the collection that later passes over a
    // foreign platform. Different tags give different texts and thereby different folder names.
    auto manifest = bundled_runtime::read_manifest(text);
    EXPECT_TRUE(manifest.has_value());
    return bundled_runtime::runtime_directory(home, text, *manifest);
}

// Writes a runtime folder's manifest and Bun executable at `folder`.
void fill(const fs::path& folder, const std::string& text) {
    // The callers do not create `folder` first; `write_file` has to make the missing parents.
    test_support::write_file(folder / "manifest.json", text);
    test_support::write_file(folder / "bin" / "bun", "#!/bin/true\n");
}

struct Store {
    test_support::TempDir dir{"retention-test"};
    // Resolved, because the last test compares paths below it with a link target reported by the
    // kernel, which holds no symbolic links.
    fs::path home = fs::canonical(dir.path()) / "family";
    fs::path store = home / "tools" / "desktop-runtime";
    fs::path proc = fs::canonical(dir.path()) / "proc";

    Store() {
        fs::create_directories(store);
        // An empty process folder means that nothing runs, while a missing one is an error that
        // stops the collection.
        fs::create_directories(proc);
    }

    // A recognised runtime folder of the tag.
    fs::path runtime(const std::string& tag) {
        const auto text = manifest_text(tag);
        const fs::path folder = runtime_folder(home, text);
        fill(folder, text);
        return folder;
    }

    // Entries whose folder belongs to our effective user count as our own processes; `process` can
    // give an entry another owner.
    ProcessTable table() const { return ProcessTable{proc, ::geteuid()}; }

    // A fake process entry: its executable link (none: no link), its "stat" line (none: no file), its owner.
    void process(const std::string& pid, std::optional<fs::path> exe, std::optional<std::string> stat,
                 std::optional<uid_t> owner = std::nullopt) {
        const fs::path folder = proc / pid;
        fs::create_directories(folder);
        // A link's target need not exist, which lets the cases name a path ending in " (deleted)",
        // as the kernel does for a removed executable.
        if (exe) fs::create_symlink(*exe, folder / "exe");
        if (stat) test_support::write_file(folder / "stat", *stat);
        if (owner) {
            // Giving a folder to another user takes privileges, as a rule root. The group value -1
            // leaves the group unchanged.
            ASSERT_EQ(::chown(folder.c_str(), *owner, static_cast<gid_t>(-1)), 0);
        }
    }
};

// Makes success and failure comparable as one string: "ok" or the error text.
std::string verdict(const std::expected<void, std::string>& result) { return result ? "ok" : result.error(); }

TEST(Retention, RemovesOnlyRecognisedRuntimeFoldersThatNothingKeeps) {
    Store s;
    const fs::path kept_by_file = s.runtime("kept-file");
    const fs::path kept_by_folder = s.runtime("kept-folder");
    const fs::path kept_by_alias = s.runtime("kept-alias");
    const fs::path superseded = s.runtime("old");
    const fs::path superseded_too = s.runtime("older");
    // The link stands outside the store, so the third path to keep names its runtime folder only
    // after being resolved.
    fs::create_directory_symlink(kept_by_alias, s.dir.path() / "alias");

    // Never candidates, however unwanted.
    const fs::path renamed = s.store / "copied-by-hand";
    // The manifest is valid, but the folder's name is not the one derived from it, and that alone
    // takes it off the list.
    fill(renamed, manifest_text("copied"));
    const fs::path staging = s.store / ".stage-0b7c4a8e-9a5f-4d0e-8f4e-2a1b3c4d5e6f";
    fill(staging, manifest_text("staged"));
    const std::string darwin = manifest_text("mac", "darwin");
    const fs::path other_platform = runtime_folder(s.home, darwin);
    // Name and manifest agree here, so only the platform sets this folder apart from a removable
    // one.
    fill(other_platform, darwin);
    const fs::path invalid = s.store / "invalid";
    fill(invalid, "{not json");
    const fs::path unknown_key = s.store / "unknown-key";
    fill(unknown_key, R"({"tag":"x","extra":1})");
    const fs::path no_manifest = s.store / "no-manifest";
    fs::create_directories(no_manifest / "bin");
    // The byte E9 opens a three-byte sequence in UTF-8, but a quotation mark follows it, so the
    // text is not valid UTF-8. The folder gets a hand-picked name because `runtime_folder` expects
    // a readable manifest.
    const std::string latin1 = manifest_text("caf\xe9");
    const fs::path not_utf8 = s.store / "not-utf8";
    fill(not_utf8, latin1);
    test_support::write_file(s.store / "stray-file", "x");
    fs::create_directory_symlink(superseded_too, s.store / "link-to-older");

    // A path to keep protects the runtime folder that contains it, not folders below it. The last
    // entry is the parent of the whole world, and the superseded folders are still expected to go.
    const std::vector<fs::path> keep{kept_by_file / "bin" / "bun", kept_by_folder, s.dir.path() / "alias" / "bin",
                                     s.dir.path()};
    ASSERT_EQ(verdict(collect_after_healthy(s.home, keep, s.table())), "ok");

    struct Expect {
        const char* name;
        fs::path path;
        bool exists;
    };
    const Expect expected[] = {
        {"kept by a file inside", kept_by_file, true},
        {"kept by the folder itself", kept_by_folder, true},
        {"kept through a link", kept_by_alias, true},
        {"superseded", superseded, false},
        {"superseded, with a link to it", superseded_too, false},
        {"renamed by hand", renamed, true},
        {"staging folder", staging, true},
        {"other platform", other_platform, true},
        {"invalid manifest", invalid, true},
        {"manifest with an unknown key", unknown_key, true},
        {"no manifest", no_manifest, true},
        {"manifest not UTF-8", not_utf8, true},
        {"a file", s.store / "stray-file", true},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(fs::exists(e.path), e.exists);
    }
    // The link now dangles. `exists` follows links and would answer false, so the link itself is
    // asked for.
    EXPECT_TRUE(fs::is_symlink(s.store / "link-to-older"));

    // A store holding only kept folders loses nothing, however often collected.
    ASSERT_EQ(verdict(collect_after_healthy(s.home, keep, s.table())), "ok");
    EXPECT_TRUE(fs::exists(kept_by_file) && fs::exists(kept_by_folder) && fs::exists(kept_by_alias));
}

// An entry of our own user without an executable link is passed over only when it is a zombie or
// has vanished; otherwise the collection ends with the link's error and removes nothing. Entries
// of other users are ignored, even when their executable lies in the folder.
TEST(Retention, TheProcessListDecidesOrStopsEverything) {
    const std::string missing_text = "No such file or directory (os error 2)";
    struct Case {
        const char* name;
        std::function<void(Store&, const fs::path& folder)> prepare;
        std::string expected;  // "ok" or the failure
        bool kept;
    };
    // The zombie's line is "41 (a) b) Z 1 41". The name itself holds a closing parenthesis, so the
    // state is what follows the last one: Z, not b.
    const Case cases[] = {
        {"no processes", [](Store&, const fs::path&) {}, "ok", false},
        {"own process runs from it",
         [](Store& s, const fs::path& f) { s.process("41", f / "bin" / "bun", "41 (bun) S 1"); }, "ok", true},
        {"own process runs a deleted copy from it",
         [](Store& s, const fs::path& f) { s.process("41", f.string() + "/bin/bun (deleted)", {}); }, "ok", true},
        {"own process runs elsewhere", [](Store& s, const fs::path&) { s.process("41", "/usr/bin/bash", {}); }, "ok",
         false},
        {"another user's process runs from it",
         [](Store& s, const fs::path& f) { s.process("41", f / "bin" / "bun", {}, ::geteuid() + 4242); }, "ok",
         false},
        {"own zombie", [](Store& s, const fs::path&) { s.process("41", {}, "41 (a) b) Z 1 41"); }, "ok", false},
        {"own process ended while looked at", [](Store& s, const fs::path&) { s.process("41", {}, {}); }, "ok",
         false},
        {"a process folder that is gone",
         [](Store& s, const fs::path&) { fs::create_symlink(s.proc / "nowhere", s.proc / "42"); }, "ok", false},
        {"names that are no process numbers",
         [](Store& s, const fs::path&) {
             // Read as processes, these four would stop the collection, since they lack a link and
             // are in state S. 4294967296 is 2^32, one more than a 32-bit unsigned number holds.
             s.process("self", {}, "1 (x) S");
             s.process("4294967296", {}, "1 (x) S");
             s.process("-1", {}, "1 (x) S");
             s.process("12a", {}, "1 (x) S");
         },
         "ok", false},
        {"own process without a link, sleeping",
         [](Store& s, const fs::path&) { s.process("41", {}, "41 (kworker) I 2"); }, missing_text, true},
        {"own process without a link, state unreadable",
         [](Store& s, const fs::path&) { s.process("41", {}, "41 (odd"); }, missing_text, true},
        {"own process without a link, nothing after the name",
         [](Store& s, const fs::path&) { s.process("41", {}, "41 (odd) "); }, missing_text, true},
        {"own process whose link cannot be read",
         [](Store& s, const fs::path&) {
             s.process("41", {}, "41 (x) S");
             // Reading a regular file as a link fails with "Invalid argument" rather than "No such
             // file", so the sleeping state must not hide a different error.
             test_support::write_file(s.proc / "41" / "exe", "not a link");
         },
         "Invalid argument (os error 22)", true},
        {"own process whose state cannot be read",
         [](Store& s, const fs::path&) {
             s.process("41", {}, {});
             // A directory can be opened but not read as a file. With the link missing the state
             // has to be looked up, and that failure is the one reported.
             fs::create_directory(s.proc / "41" / "stat");
         },
         "Is a directory (os error 21)", true},
        {"another user's unreadable process is not ours to doubt",
         [](Store& s, const fs::path&) { s.process("41", {}, "41 (x) S", ::geteuid() + 4242); }, "ok", false},
        {"no process list", [](Store& s, const fs::path&) { fs::remove(s.proc); }, missing_text, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        const fs::path folder = s.runtime("old");
        // Runs after the folder exists, because several cases point a process at it.
        c.prepare(s, folder);
        // There are no paths to keep, so only the process list can save the folder.
        EXPECT_EQ(verdict(collect_after_healthy(s.home, {}, s.table())), c.expected);
        EXPECT_EQ(fs::exists(folder), c.kept);
    }
}

TEST(Retention, NothingIsRemovedWhenTheStoreOrAPathToKeepIsInDoubt) {
    struct Case {
        const char* name;
        std::function<std::vector<fs::path>(Store&)> prepare;  // gives the paths to keep
        std::function<std::string(const Store&)> expected;
    };
    // Wraps a fixed message as a function of the store. The text is captured by copy because the
    // inner function outlives this call.
    const auto text = [](std::string t) { return [t](const Store&) { return t; }; };
    const Case cases[] = {
        {"a path to keep that is gone",
         [](Store& s) { return std::vector<fs::path>{s.dir.path(), s.store / "gone"}; },
         text("No such file or directory (os error 2)")},
        {"the store is gone",
         [](Store& s) {
             // The store is moved and not deleted, so that the runtime folder survives for the
             // final check.
             fs::rename(s.store, s.home / "tools" / "elsewhere");
             return std::vector<fs::path>{};
         },
         text("No such file or directory (os error 2)")},
        {"the store is a link",
         [](Store& s) {
             fs::rename(s.store, s.home / "tools" / "elsewhere");
             // The link leads to the real, intact store, and the collection still refuses to work
             // through it.
             fs::create_directory_symlink(s.home / "tools" / "elsewhere", s.store);
             return std::vector<fs::path>{};
         },
         text("Runtime store is redirected.")},
        {"the store is a file",
         [](Store& s) {
             fs::rename(s.store, s.home / "tools" / "elsewhere");
             test_support::write_file(s.store, "");
             return std::vector<fs::path>{};
         },
         text("Runtime store is redirected.")},
        {"an ancestor of the store is a link",
         [](Store& s) {
             fs::rename(s.home / "tools", s.home / "real-tools");
             fs::create_directory_symlink(s.home / "real-tools", s.home / "tools");
             return std::vector<fs::path>{};
         },
         [](const Store& s) {
             // The message names the link that was met, "tools", and not the store below it.
             return "Runtime directory is unavailable or redirected: " + (s.home / "tools").string();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        const fs::path folder = s.runtime("old");
        const fs::path name = folder.filename();
        // Must follow `runtime`, because most cases move the store away. The expected text is
        // likewise asked for after the move.
        const auto keep = c.prepare(s);
        EXPECT_EQ(verdict(collect_after_healthy(s.home, keep, s.table())), c.expected(s));
        // Depending on the case the folder now lies in one of three places, so it is looked for by
        // name in each.
        EXPECT_TRUE(fs::exists(s.home / "tools" / "desktop-runtime" / name) ||
                    fs::exists(s.home / "tools" / "elsewhere" / name) ||
                    fs::exists(s.home / "real-tools" / "desktop-runtime" / name));
    }
}

// Sets or clears the immutable attribute of a file; false where the file system or our privileges refuse it.
bool set_immutable(const fs::path& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // The other attributes of the file are kept: the flags are read first and only the one bit
        // is changed.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

TEST(Retention, AFailedRemovalEndsTheCollectionWhereItStands) {
    Store s;
    for (const char* tag : {"one", "two", "three"}) s.runtime(tag);
    std::vector<fs::path> listing;
    // Iteration order is unspecified, and the expectations below rely on the collection meeting
    // the folders in this same order. Nothing may be added to the store between this listing and
    // the collection.
    for (const auto& entry : fs::directory_iterator(s.store)) listing.push_back(entry.path());
    ASSERT_EQ(listing.size(), 3u);
    // The middle folder is blocked, so that one lies before the failure and one after it.
    const fs::path blocker = listing[1] / "bin" / "bun";
    if (!set_immutable(blocker, true)) GTEST_SKIP() << "the immutable attribute is not available here";

    const auto result = collect_after_healthy(s.home, {}, s.table());
    const bool second_left = fs::exists(listing[1]);
    const bool third_left = fs::exists(listing[2]);
    // An immutable file cannot be deleted, so the attribute has to go before the temporary folder
    // is cleaned up. What was left is noted beforehand.
    set_immutable(blocker, false);

    EXPECT_EQ(verdict(result), "Operation not permitted (os error 1)");
    EXPECT_FALSE(fs::exists(listing[0]));
    EXPECT_TRUE(second_left);
    EXPECT_TRUE(third_left);
}

// The polling bound of the wait below; nothing is asserted about how long anything takes.
constexpr auto wait_step = std::chrono::milliseconds(10);
// 1000 steps of 10 ms bound the wait at about ten seconds.
constexpr int wait_steps = 1000;

TEST(Retention, ARunningExecutableKeepsItsFolderUntilItHasEnded) {
    Store s;
    const fs::path folder = s.runtime("running");
    const fs::path bun = folder / "bin" / "bun";
    // `copy_file` without options refuses an existing target, so the script goes first. A real
    // binary is needed because the executable link of a running script names its interpreter.
    fs::remove(bun);
    fs::copy_file("/bin/sleep", bun);
    fs::permissions(bun, fs::perms::owner_all);

    pid_t pid = -1;
    const std::string program = bun.string();
    // The child sleeps 600 seconds, far beyond the wait below, so it does not end by itself during
    // the checks.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Only our own child is listed, through its real entry, so that other processes of the machine cannot sway
    // the outcome.
    fs::create_directory_symlink(fs::path("/proc") / std::to_string(pid), s.proc / std::to_string(pid));

    // The child's executable link appears once it has executed the copy.
    const auto runs_bun = [&] {
        // Before the link is readable the call gives an empty path, which does not equal `bun`, so
        // the polling goes on without an exception.
        std::error_code ec;
        return fs::read_symlink(s.proc / std::to_string(pid) / "exe", ec) == bun;
    };
    for (int i = 0; i < wait_steps && !runs_bun(); ++i) std::this_thread::sleep_for(wait_step);
    // Not an ASSERT, because leaving the test here would skip the kill and leave the child
    // running.
    EXPECT_TRUE(runs_bun());
    EXPECT_EQ(verdict(collect_after_healthy(s.home, {}, s.table())), "ok");
    EXPECT_TRUE(fs::exists(folder));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    // Until it is reaped the child stays in /proc as a zombie. Afterwards our link to its entry
    // dangles, which the collection takes as a process that is gone.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(verdict(collect_after_healthy(s.home, {}, s.table())), "ok");
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace

/*
 * Checks how launcher scripts are rendered, recognised on disk and replaced, using real files in a
 * temporary home and a shell run of the installer's own script lines. Rendering is compared with
 * literal text first. Recognition then reads files back as a managed launcher, an installer
 * launcher, a foreign file or an error. The publishing tests drive changes between those states
 * and finally alter the file between a read and the write that relies on it. Each test builds its
 * own home, but inside a test the steps share one launcher path, so their order matters.
 */
#include "runtime/launcher.hpp"

#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace runtime_action;
using test_support::read_file;
using test_support::write_file;

const std::string changed(changed_sentence);
// Built with the base library's own helper, so the expected text follows the platform instead of
// being fixed here.
const std::string enoent = base::os_error_text(ENOENT);

// A family home in a fresh folder, with a seeded-looking runtime and the package's entry scripts.
struct Home {
    // The members are initialised in declaration order and build on one another: root needs dir,
    // home needs root, and launcher and entry need home. The root is made canonical because
    // recognised entries are compared as resolved paths; a temporary folder reached through a link
    // would otherwise make equal files look different.
    test_support::TempDir dir{"ormel-launcher"};
    fs::path root = fs::canonical(dir.path());
    fs::path home = root / ".tarnwick";
    fs::path launcher = home / "bin" / "tarnwick";
    BundledRuntime runtime;
    BundledRuntime other_runtime;
    fs::path entry = home / "lib" / "node_modules" / "tarnwick" / "dist" / "entry.js";

    // The bin folder is not made here, so a test can start with no launcher and check that
    // installing creates the folder.
    Home() {
        write_file(home / "tools" / "desktop-runtime" / "one" / "bin" / "bun", "bun one");
        write_file(home / "tools" / "desktop-runtime" / "two" / "bin" / "bun", "bun two");
        runtime.bun = home / "tools" / "desktop-runtime" / "one" / "bin" / "bun";
        other_runtime.bun = home / "tools" / "desktop-runtime" / "two" / "bin" / "bun";
        write_file(entry, "// entry");
    }

    // The form scripts/install-cli.sh writes, by running the lines of the script that write it.
    std::string installer_form(const std::string& entry_text) const {
        const auto script = read_file(fs::path(ORMEL_REPO_ROOT) / "scripts" / "install-cli.sh");
        // The search finds the line feed before the opening brace, so begin + 1 starts at the
        // brace itself. For "a\n{\nx\n} >..." begin is 1 and end is 6, and the four characters
        // taken are "{\nx\n"; the closing line is added back below. If the first search fails, the
        // second starts at npos and fails too.
        const auto begin = script.find("\n{\n");
        const auto end = script.find("} >\"$tmp\"", begin);
        if (begin == std::string::npos || end == std::string::npos) throw std::runtime_error("launcher block moved");
        const auto out = root / "installer-form";
        // The block reads prefix, entry and tmp as shell variables, so they are set from the
        // arguments ahead of it.
        write_file(root / "write-form.sh", "prefix=$1\nentry=$2\ntmp=$3\n" + script.substr(begin + 1, end - begin - 1) +
                                               "} >\"$tmp\"\n");
        // Single quotes keep the outer shell from expanding a dollar sign in the entry, which one
        // foreign case depends on. The paths passed in must therefore contain no single quote.
        const auto command = "bash '" + (root / "write-form.sh").native() + "' '" + home.native() + "' '" +
                             entry_text + "' '" + out.native() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("the launcher block failed");
        return read_file(out);
    }

    cli::TarnwickCli handle(bool managed = true) const { return cli::TarnwickCli(launcher, home, managed); }

    // Looks beside the launcher, where publishing puts its temporary file; a leftover there means
    // a write did not tidy up after itself.
    bool temporary_left() const {
        return !test_support::names_starting_with(launcher.parent_path(), std::string(temporary_prefix)).empty();
    }
};

// Takes its own copy to shorten. The text must not be empty, since pop_back on an empty string is
// undefined.
std::string without_last(std::string text) {
    text.pop_back();
    return text;
}

// The record a gateway install produces when no earlier launcher supplies a retention, so tests
// can compare it directly with what is on disk.
Launcher sample(const BundledRuntime& runtime, const fs::path& entry) {
    return Launcher{Purpose::Gateway, runtime, entry, std::nullopt};
}

TEST(LauncherRender, ExactScriptQuotingAndRecordForms) {
    const Launcher plain{Purpose::Gateway, {"/r/bin/bun", std::nullopt}, "/h/entry.mjs", std::nullopt};
    // An absent sqlite is written as null and drops the export line, yet the unset line stays. An
    // absent retention is left out of the JSON altogether.
    EXPECT_EQ(render(plain).value(),
              "#!/bin/sh\n"
              "# Tarnwick-Brannic runtime v1 "
              R"({"purpose":"gateway","runtime":{"bun":"/r/bin/bun","sqlite":null},"entry":"/h/entry.mjs"})"
              "\n"
              "unset TARNWICK_SQLITE_LIBRARY LD_LIBRARY_PATH\n"
              "exec '/r/bin/bun' --no-install '/h/entry.mjs' \"$@\"\n");

    const Launcher full{Purpose::Browser,
                        {"/opt/it's/bun", "/r/lib/libsqlite3.dylib"},
                        "/h/\"q\"/entry.mjs",
                        RuntimeRetention{"/r/bin/bun", std::nullopt}};
    // The two quoting rules meet here. The shell has no escape inside single quotes, so it's
    // becomes it'\''s: close, escaped quote, reopen. The double quotes in the entry are escaped
    // only in the JSON and stay bare in the exec line.
    EXPECT_EQ(render(full).value(),
              "#!/bin/sh\n"
              "# Tarnwick-Brannic runtime v1 "
              R"({"purpose":"browser","runtime":{"bun":"/opt/it's/bun","sqlite":"/r/lib/libsqlite3.dylib"},)"
              R"("entry":"/h/\"q\"/entry.mjs","retention":{"current":"/r/bin/bun","previous":null}})"
              "\n"
              "unset TARNWICK_SQLITE_LIBRARY LD_LIBRARY_PATH\n"
              "export TARNWICK_SQLITE_LIBRARY='/r/lib/libsqlite3.dylib'\n"
              "exec '/opt/it'\\''s/bun' --no-install '/h/\"q\"/entry.mjs' \"$@\"\n");

    // The record reads back as it was written, whatever its optional parts.
    for (const auto& record : {plain, full}) {
        auto json = record_json(record);
        ASSERT_TRUE(json) << json.error();
        EXPECT_EQ(parse_record(*json).value(), record);
    }
    // Missing optional values read as absent; unknown keys are ignored.
    EXPECT_EQ(parse_record(R"({"purpose":"gateway","runtime":{"bun":"/b"},"entry":"/e","extra":1})").value(),
              (Launcher{Purpose::Gateway, {"/b", std::nullopt}, "/e", std::nullopt}));

    struct Refused {
        const char* name;
        std::string path;
    };
    // The NUL row gives its length, 4, because a plain literal would end at the NUL and leave the
    // harmless "/a". The last literal is split because a hex escape takes every hex digit that
    // follows, and b is one.
    const Refused refused[] = {
        {"line feed", "/a\nb"},
        {"carriage return", "/a\rb"},
        {"NUL", std::string("/a\0b", 4)},
        {"not UTF-8", "/a\xff" "b"},
    };
    for (const auto& row : refused) {
        EXPECT_EQ(quote(row.path).error(), unquotable_sentence) << row.name;
        // The refusal must also reach the caller of render, not only that of quote.
        EXPECT_FALSE(render(Launcher{Purpose::Gateway, {row.path, std::nullopt}, "/e", std::nullopt})) << row.name;
    }
    // Blank, dollar, backtick, double quote and backslash have no meaning inside single quotes, so
    // they pass through unchanged.
    EXPECT_EQ(quote("/a b/$x`\"\\").value(), "'/a b/$x`\"\\'");
}

TEST(LauncherRecognition, StatesOnDisk) {
    Home h;
    fs::create_directories(h.launcher.parent_path());

    // Absent: the system's text for a missing file.
    EXPECT_EQ(read_launcher_path(h.launcher).error(), enoent);

    // Managed: recognised with its record; any byte changed makes it foreign.
    Launcher record{Purpose::Browser, h.runtime, h.entry, RuntimeRetention{h.runtime.bun, h.other_runtime.bun}};
    const auto managed = render(record).value();
    write_file(h.launcher, managed);
    {
        auto found = read_launcher_path(h.launcher);
        // The result has two layers: an error when the path could not be read as needed, and an
        // empty optional when the file was looked at but is not a launcher. Both must be ruled out
        // before the contents are used.
        ASSERT_TRUE(found && *found);
        EXPECT_EQ((*found)->launcher, record);
        EXPECT_EQ((*found)->entry, h.entry);
        EXPECT_EQ((*found)->content, managed);
    }
    struct Variant {
        const char* name;
        std::string content;
    };
    // The inner search finds the end of the first line, the outer one the end of the marker line.
    // Inserting at that offset puts the extra byte just before the line feed.
    auto marker_end = managed.find('\n', managed.find('\n') + 1);
    std::string swapped;
    {
        // Key order changed inside the JSON: entry before runtime.
        Launcher reordered = record;
        auto json = record_json(reordered).value();
        auto runtime_at = json.find(R"("runtime":)");
        auto entry_at = json.find(R"(,"entry":)");
        auto retention_at = json.find(R"(,"retention":)");
        // The pieces are cut so that the commas still fit: the runtime part stops before the comma
        // of entry, and the entry part skips that comma. The result runs purpose, entry, runtime,
        // retention. Its values are the same as before, so refusing it shows that recognition
        // depends on the exact bytes and not just on the parsed record.
        std::string runtime_part = json.substr(runtime_at, entry_at - runtime_at);
        std::string entry_part = json.substr(entry_at + 1, retention_at - entry_at - 1);
        std::string reordered_json =
            json.substr(0, runtime_at) + entry_part + "," + runtime_part + json.substr(retention_at);
        swapped = managed;
        swapped.replace(swapped.find(json), json.size(), reordered_json);
    }
    const Variant foreign[] = {
        {"trailing blank on the marker line", std::string(managed).insert(marker_end, " ")},
        {"key order changed", swapped},
        {"one byte appended", managed + "#"},
        {"CRLF line ends", std::string(managed).insert(marker_end, "\r")},
        {"marker with broken JSON", "#!/bin/sh\n# Tarnwick-Brannic runtime v1 {\"purpose\":\n"},
        {"empty second line", "#!/bin/sh\n\nexec x\n"},
        {"no line feed", "#!/bin/sh"},
        {"not UTF-8", "#!/bin/sh\n\xff\n"},
        {"installer form, entry not dist/entry.js", h.installer_form(h.home.native() + "/lib/x/dist/main.js")},
        {"installer form, dollar in entry", h.installer_form(h.home.native() + "/lib/$x/dist/entry.js")},
        {"installer form, entry outside home", h.installer_form(h.root.native() + "/dist/entry.js")},
        {"installer form, other home", "#!/usr/bin/env bash\nset -euo pipefail\nexec \"/elsewhere/tools/node/bin/"
                                       "node\" \"" + h.entry.native() + "\" \"$@\"\n"},
        {"installer form, no trailing line feed", without_last(h.installer_form(h.entry.native()))},
    };
    // The entry outside the home has to exist; otherwise a missing file could be what stops it,
    // instead of its location.
    write_file(h.root / "dist" / "entry.js", "// outside");
    for (const auto& row : foreign) {
        write_file(h.launcher, row.content);
        auto found = read_launcher_path(h.launcher);
        // A foreign file is a successful read with an empty result, not an error.
        ASSERT_TRUE(found) << row.name << ": " << found.error();
        EXPECT_FALSE(*found) << row.name;
    }

    // The installer's form, recognised with its canonical entry and no record; a link on the way is resolved.
    fs::create_symlink(h.entry.parent_path().parent_path(), h.home / "linked");
    // The link stands for the package folder, so linked/dist/entry.js resolves to the same script
    // as the direct path.
    for (const auto& entry_text : {h.entry.native(), (h.home / "linked" / "dist" / "entry.js").native()}) {
        write_file(h.launcher, h.installer_form(entry_text));
        auto found = read_launcher_path(h.launcher);
        ASSERT_TRUE(found && *found) << entry_text;
        EXPECT_EQ((*found)->entry, h.entry);
        EXPECT_FALSE((*found)->launcher);
    }
    // Its entry script gone: the system's text.
    write_file(h.launcher, h.installer_form(h.home.native() + "/gone/dist/entry.js"));
    // The form and location are acceptable here, so the failed lookup of the entry surfaces as an
    // error instead of the file being called foreign.
    EXPECT_EQ(read_launcher_path(h.launcher).error(), enoent);

    // A link to a valid launcher is never followed; a folder is not a launcher.
    write_file(h.root / "real", managed);
    // The link's target holds the bytes of a valid launcher, so only the link itself can be the
    // reason for refusing it.
    fs::remove(h.launcher);
    fs::create_symlink(h.root / "real", h.launcher);
    EXPECT_FALSE(read_launcher_path(h.launcher).value());
    // The lower-level read reports an error for what the path reader treats as merely foreign.
    EXPECT_EQ(read_regular(h.launcher).error(), changed);
    fs::remove(h.launcher);
    fs::create_directory(h.launcher);
    EXPECT_FALSE(read_launcher_path(h.launcher).value());
    fs::remove(h.launcher);

    // Size limit: 65536 bytes are read, one more is not.
    write_file(h.launcher, std::string(max_launcher_bytes, 'x'));
    // The limit is tested on read_regular because a run of x is foreign to read_launcher_path at
    // either size.
    EXPECT_EQ(read_regular(h.launcher).value().size(), max_launcher_bytes);
    write_file(h.launcher, std::string(max_launcher_bytes + 1, 'x'));
    EXPECT_EQ(read_regular(h.launcher).error(), changed);
    EXPECT_FALSE(read_launcher_path(h.launcher).value());

    // The handle is looked at only when it is managed and runs its home's launcher.
    write_file(h.launcher, managed);
    EXPECT_TRUE(read_launcher(h.handle()).value());
    // Compared component by component, not resolved.
    EXPECT_FALSE(read_launcher(cli::TarnwickCli(h.home / "bin" / ".." / "bin" / "tarnwick", h.home, true)).value());
    // The same valid launcher is still on disk, so the empty result comes from the handle alone.
    EXPECT_FALSE(read_launcher(h.handle(false)).value());
    EXPECT_FALSE(read_launcher(cli::TarnwickCli("/usr/bin/tarnwick", h.home, true)).value());
}

TEST(LauncherPublish, TransitionsBetweenStates) {
    Home h;
    // The umask can only be read by setting it, so it is put straight back. It belongs to the
    // whole process.
    const auto umask_now = ::umask(022);
    ::umask(umask_now);

    // Runtimes that are not immutable absolute files are refused before anything is touched.
    fs::create_symlink(h.runtime.bun, h.root / "bun-link");
    // One row for each reason to refuse: relative, missing, a link, a path with dot-dot, a folder,
    // and a good bun paired with a missing sqlite library.
    const BundledRuntime bad_runtimes[] = {
        {"relative/bun", std::nullopt},
        {h.root / "missing", std::nullopt},
        {h.root / "bun-link", std::nullopt},
        {h.home / "tools" / ".." / "tools" / "desktop-runtime" / "one" / "bin" / "bun", std::nullopt},
        {h.home / "tools" / "desktop-runtime" / "one" / "bin", std::nullopt},
        {h.runtime.bun, h.root / "missing.so"},
    };
    for (const auto& bad : bad_runtimes) {
        EXPECT_EQ(install_launcher(h.home, bad, h.entry, Purpose::Gateway).error(), runtime_paths_sentence)
            << bad.bun << " " << bad.sqlite.value_or("");
        // No launcher exists yet, but the error is about the runtime, so that check comes before
        // the launcher is read.
        EXPECT_EQ(bind_runtime(h.handle(), bad, Purpose::Gateway).error(), runtime_paths_sentence);
    }
    EXPECT_FALSE(fs::exists(h.launcher));

    // The entry must lie inside the home.
    write_file(h.root / "outside" / "dist" / "entry.js", "//");
    // This entry exists, so the refusal is about where it lies; the next check names a missing
    // file inside the home and gets the system's text.
    EXPECT_EQ(install_launcher(h.home, h.runtime, h.root / "outside" / "dist" / "entry.js", Purpose::Gateway).error(),
              foreign_entry_sentence);
    EXPECT_EQ(install_launcher(h.home, h.runtime, h.home / "missing.js", Purpose::Gateway).error(), enoent);

    // Nothing there to rebind.
    EXPECT_EQ(bind_runtime(h.handle(), h.runtime, Purpose::Gateway).error(), enoent);
    // The file is just as absent as in the line above, but an unmanaged handle is turned away
    // before the disk is consulted.
    EXPECT_EQ(bind_runtime(h.handle(false), h.runtime, Purpose::Gateway).error(), unrecognised_sentence);

    // Absent -> managed, the folder made on the way; the mode is 0700 under the umask.
    ASSERT_TRUE(install_launcher(h.home, h.runtime, h.entry, Purpose::Gateway));
    EXPECT_EQ(read_file(h.launcher), render(sample(h.runtime, h.entry)).value());
    // The umask can only take bits away: 022 leaves 0700, while 0200 would leave 0500.
    EXPECT_EQ(test_support::file_mode(h.launcher), 0700u & ~umask_now);
    EXPECT_FALSE(h.temporary_left());

    // Managed -> managed with the retention carried along (only the switch-over sets it).
    Launcher retained{Purpose::Gateway, h.runtime, h.entry, RuntimeRetention{h.runtime.bun, std::nullopt}};
    auto found = read_launcher_path(h.launcher).value().value();
    // Neither installing nor rebinding accepts a retention, so one is planted through the
    // lower-level write.
    ASSERT_TRUE(write_launcher(found, retained));
    // Rebinding changes runtime and purpose but leaves the retention as it was, even though its
    // current path still names the earlier bun.
    ASSERT_TRUE(bind_runtime(h.handle(), h.other_runtime, Purpose::Browser));
    EXPECT_EQ(read_launcher_path(h.launcher).value()->launcher,
              (Launcher{Purpose::Browser, h.other_runtime, h.entry, retained.retention}));
    ASSERT_TRUE(install_launcher(h.home, h.runtime, h.entry, Purpose::Gateway));
    EXPECT_EQ(read_launcher_path(h.launcher).value()->launcher,
              (Launcher{Purpose::Gateway, h.runtime, h.entry, retained.retention}));

    // Installer's form -> managed, by rebinding (its entry kept) and by taking over (the given entry).
    const auto second_entry = h.home / "dev" / "tarnwick" / "dist" / "entry.js";
    write_file(second_entry, "//");
    write_file(h.launcher, h.installer_form(h.entry.native()));
    ASSERT_TRUE(bind_runtime(h.handle(), h.runtime, Purpose::Browser));
    EXPECT_EQ(read_launcher_path(h.launcher).value()->launcher,
              (Launcher{Purpose::Browser, h.runtime, h.entry, std::nullopt}));
    // The rebind above turned the file into a managed one, so the installer's form is put back for
    // the second route.
    write_file(h.launcher, h.installer_form(h.entry.native()));
    ASSERT_TRUE(install_launcher(h.home, h.runtime, second_entry, Purpose::Gateway));
    EXPECT_EQ(read_launcher_path(h.launcher).value()->launcher, sample(h.runtime, second_entry));

    // Anything else is never overwritten.
    const std::string foreign = "#!/bin/sh\nexec somebody-else \"$@\"\n";
    write_file(h.launcher, foreign);
    // Installing and rebinding refuse the same file with different sentences.
    EXPECT_EQ(install_launcher(h.home, h.runtime, h.entry, Purpose::Gateway).error(), existing_unrecognised_sentence);
    EXPECT_EQ(bind_runtime(h.handle(), h.runtime, Purpose::Gateway).error(), unrecognised_sentence);
    EXPECT_EQ(read_file(h.launcher), foreign);
    EXPECT_FALSE(h.temporary_left());
}

TEST(LauncherPublish, ConcurrentWritersAreDetected) {
    Home h;
    fs::create_directories(h.launcher.parent_path());
    const auto original = render(sample(h.runtime, h.entry)).value();
    write_file(h.launcher, original);
    // This snapshot is deliberately reused after the file changes; every write below is judged
    // against it.
    const auto read = read_launcher_path(h.launcher).value().value();

    // The callback plays the other writer, acting between the read of the snapshot and the attempt
    // to write the record.
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        Launcher record;
    };
    const std::string other_content = render(sample(h.other_runtime, h.entry)).value();
    // The same-record row catches a shortcut that finds nothing to write without re-reading the
    // file. In the link row the target holds the original bytes, so comparing contents through the
    // link would miss the change.
    const Case cases[] = {
        {"changed, new record", [&] { write_file(h.launcher, other_content); }, sample(h.other_runtime, h.entry)},
        {"changed, same record (nothing to write)", [&] { write_file(h.launcher, other_content); },
         sample(h.runtime, h.entry)},
        {"replaced by a link", [&] {
             fs::remove(h.launcher);
             write_file(h.root / "target", original);
             fs::create_symlink(h.root / "target", h.launcher);
         },
         sample(h.other_runtime, h.entry)},
        {"grew beyond the limit", [&] { write_file(h.launcher, original + std::string(max_launcher_bytes, '#')); },
         sample(h.other_runtime, h.entry)},
    };
    for (const auto& row : cases) {
        // Removing first matters after the link row: writing through a leftover link would alter
        // its target and keep the link in place.
        fs::remove(h.launcher);
        write_file(h.launcher, original);
        row.meanwhile();
        // Taken after the interference, so the later comparison shows that the other writer's
        // bytes survive.
        const auto before = read_file(h.launcher);
        EXPECT_EQ(write_launcher(read, row.record).error(), changed) << row.name;
        EXPECT_EQ(read_file(h.launcher), before) << row.name;
        EXPECT_FALSE(h.temporary_left()) << row.name;
    }
    // Removed meanwhile: the re-read's own text.
    fs::remove(h.launcher);
    // A vanished launcher is told apart from a changed one, and the failed write must not bring it
    // back.
    EXPECT_EQ(write_launcher(read, sample(h.other_runtime, h.entry)).error(), enoent);
    EXPECT_FALSE(fs::exists(h.launcher));

    // Creating while another writer creates: theirs stays.
    const LauncherFile fresh{h.launcher, {}, h.entry, std::nullopt};
    write_file(h.launcher, "theirs");
    // The empty content in fresh stands for a launcher that was absent when read, so any file
    // found there now counts as a change.
    EXPECT_EQ(publish_launcher(fresh, h.runtime, Purpose::Gateway).error(), changed);
    EXPECT_EQ(read_file(h.launcher), "theirs");
    EXPECT_FALSE(h.temporary_left());

    // Unchanged since read: written; publishing the same record again writes nothing.
    fs::remove(h.launcher);
    ASSERT_TRUE(publish_launcher(fresh, h.runtime, Purpose::Gateway));
    EXPECT_EQ(read_file(h.launcher), original);
    struct stat before {};
    // Equal contents could not tell a skipped write from an identical rewrite. Replacing the file
    // by another would give the path a different inode, so the inode is compared.
    ASSERT_EQ(::stat(h.launcher.c_str(), &before), 0);
    ASSERT_TRUE(write_launcher(read_launcher_path(h.launcher).value().value(), sample(h.runtime, h.entry)));
    struct stat after {};
    ASSERT_EQ(::stat(h.launcher.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // A folder that cannot take the temporary file: the creation's text, the launcher unchanged.
    fs::permissions(h.launcher.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    // Root ignores the folder's missing write permission, so the failure can't be provoked when
    // running as root.
    if (::geteuid() != 0) {
        // The file again holds the bytes of the old snapshot, so the write gets past the change
        // check and fails only when it creates its temporary file.
        EXPECT_EQ(write_launcher(read, sample(h.other_runtime, h.entry)).error(), base::os_error_text(EACCES));
        EXPECT_EQ(read_file(h.launcher), original);
    }
    // Entries can't be removed from a folder without write permission, so it is restored for the
    // cleanup. The checks above use EXPECT, which lets a failing one still reach this line.
    fs::permissions(h.launcher.parent_path(), fs::perms::owner_all);
}

}  // namespace

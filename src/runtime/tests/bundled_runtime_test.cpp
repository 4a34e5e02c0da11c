/*
 * Checks how a payload of enveloped files is described by its manifest, copied into the user's
 * store and accepted or refused on later calls. Payload builds a resource copy and a matching
 * manifest in a temporary folder, and its source() hands both, with a private home, to the
 * functions under test. Tests damage one thing at a time, in the resources before seeding or in
 * the store after it, then compare the exact error sentence and look for leftovers. The folder
 * name depends on the manifest text, so target() has to be asked after the last build().
 */
#include "runtime/bundled_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bundled_runtime;
using test_support::read_file;
using test_support::write_file;

// What the fake program answers by default and what build() writes into the manifest; the two have
// to agree for a seeding to pass its revision check.
constexpr std::string_view revision = "1.2.3-fork+abc";
constexpr std::string_view commit = "0123456789abcdef0123456789abcdef01234567";

// A fake Bun: answers "--revision" and "-p Bun.revision" and fails when it sees any variable of ours, so that a
// revision check that passes proves the child ran with an empty environment.
std::string fake_bun(std::string_view answer_revision = revision, std::string_view answer_commit = commit) {
    // `${HOME+x}` yields x even for a variable set to the empty string, so an emptied variable
    // counts as leaked too. The case word joins the argument count and the first two arguments: a
    // lone "--revision" gives "1:--revision:", and other command lines end in exit 3. The revision
    // is echoed between blanks, so seeding succeeds only if the reader tolerates white space
    // around the answer.
    return "#!/bin/sh\n"
           "[ -z \"${HOME+x}\" ] && [ -z \"${ORMEL_LEAK_PROBE+x}\" ] || exit 9\n"
           "case \"$#:$1:$2\" in\n"
           "  1:--revision:) echo ' " + std::string(answer_revision) + " '; exit 0 ;;\n"
           "  2:-p:Bun.revision) echo '" + std::string(answer_commit) + "'; exit 0 ;;\n"
           "esac\n"
           "exit 3\n";
}

// A payload in a temporary folder: the resource copy (every listed file behind the envelope header), its manifest
// text, and a home folder to seed into.
struct Payload {
    // Members are initialised in this order and each path is built from the ones above it, so the
    // order has to stay.
    test_support::TempDir dir{"ormel-payload"};
    // Canonical, because a linked folder on the way to the home is refused: a temporary folder
    // that is itself reached through a link would otherwise fail each seeding for the wrong
    // reason.
    fs::path root = fs::canonical(dir.path());
    fs::path resources = root / "resources" / "desktop-runtime";
    fs::path home = root / "user" / ".tarnwick";
    fs::path store = home / "tools" / "desktop-runtime";
    // Keys are paths relative to the resource folder, values the bare content without the envelope
    // header. Changing an entry has no effect on disk or manifest until build() runs again.
    std::map<std::string, std::string> contents;
    std::string manifest_text;
    std::string tag = "v1.2.3";

    // Without the package the payload is "bin/bun" alone, which changes both the name of the
    // runtime folder and the answer of seed_package.
    explicit Payload(bool with_package = true, std::string bun = fake_bun()) {
        contents["bin/bun"] = std::move(bun);
        if (with_package) {
            // The entry has to be listed once any "package/" key is present, or the manifest does
            // not validate.
            contents[std::string(GATEWAY_ENTRY)] = "console.log('gateway')\n";
            contents["package/node_modules/tarnwick/package.json"] = "{}\n";
            // An empty file two folders down: its resource copy is the header and nothing more,
            // which has to seed as a file of zero bytes.
            contents["package/node_modules/dep/a/b.js"] = "";
        }
        // Runs last, since it turns the contents gathered above into files and digests.
        build();
    }

    // Writes the resource copy and a manifest that describes it.
    void build(const std::function<void(nlohmann::ordered_json&)>& edit = {}) {
        // Starts from nothing, because a file left from an earlier build would be missing from the
        // new manifest and be refused as a changed file set.
        fs::remove_all(resources);
        nlohmann::ordered_json manifest;
        manifest["tag"] = tag;
        manifest["commit"] = commit;
        manifest["revision"] = revision;
        manifest["platform"] = "linux";
        manifest["arch"] = "x64";
        nlohmann::ordered_json files = nlohmann::ordered_json::object();
        for (const auto& [key, content] : contents) {
            write_file(resources / key, std::string(ENVELOPE_HEADER) + content);
            // The digest covers the content only, while the file written above has the header in
            // front of it. A digest taken over the whole resource file would not match.
            files[key] = base::sha256_hex(content);
        }
        manifest["files"] = files;
        manifest["testOnly"] = true;
        // Edits come before the text is dumped, so manifest_text, the manifest.json on disk and
        // the folder name derived from the text all reflect them.
        if (edit) edit(manifest);
        manifest_text = manifest.dump(2) + "\n";
        // Written without the envelope header and byte for byte equal to manifest_text; one added
        // blank is enough for a refusal.
        write_file(resources / "manifest.json", manifest_text);
    }

    // Throws if the text does not read, which ends the test; meant for payloads whose manifest is
    // well formed.
    Manifest manifest() const { return read_manifest(manifest_text).value(); }
    // Computed anew from the current manifest_text: a path kept from before a rebuild would name
    // another folder.
    fs::path target() const { return runtime_directory(home, manifest_text, manifest()); }

    Source source() const {
        Source source = folder_source(resources, manifest_text);
        // The capture copies the path, so the home function does not refer back to this Payload.
        source.home = [home = home]() -> std::expected<fs::path, std::string> { return home; };
        return source;
    }

    // Names of staging folders still in the store; a missing store counts as none, since a refusal
    // can come before it is created.
    std::vector<std::string> staging_left() const {
        if (!fs::exists(store)) return {};
        return test_support::names_starting_with(store, ".stage-");
    }
    // Counts staging folders as well as runtime folders, so a result of 1 after a seeding means
    // the runtime folder stands alone.
    std::size_t store_entries() const {
        if (!fs::exists(store)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(store), fs::directory_iterator()));
    }
};

// Separates two stages: read_manifest judges the shape of the JSON (known keys, none twice, right
// types), validate_manifest the values. An empty tag, for example, reads but does not validate,
// while a numeric commit does not even read.
TEST(BundledRuntimeManifest, ReadingAndChecks) {
    const std::string digest(64, 'a');
    // Begins with a minimal manifest that passes both stages and applies one edit, so that a row's
    // outcome comes from that edit.
    auto text_with = [&](const std::function<void(nlohmann::ordered_json&)>& edit) {
        nlohmann::ordered_json manifest = {{"tag", "v1"},          {"commit", std::string(commit)},
                                           {"revision", "r"},      {"platform", "linux"},
                                           {"arch", "x64"},        {"files", {{"bin/bun", digest}}}};
        edit(manifest);
        return manifest.dump();
    };
    // `valid` is only looked at when `reads` is true; rows that do not read carry false there.
    struct Case {
        const char* name;
        std::string text;
        bool reads;
        bool valid;
    };
    // Builds a file table in which each key has the same well-formed digest, leaving the keys
    // themselves as the only thing that can be refused.
    auto files = [&](std::initializer_list<std::string> keys) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& key : keys) object[key] = digest;
        return object;
    };
    const std::string entry(GATEWAY_ENTRY);
    const Case cases[] = {
        {"no payload", "{}\n", false, false},
        {"minimal", text_with([](auto&) {}), true, true},
        {"optional flags null and set", text_with([](auto& m) {
             // Null counts as a flag not given, whereas a string in its place does not read.
             m["authenticodeSigned"] = nullptr;
             m["testOnly"] = false;
         }), true, true},
        {"unknown key", text_with([](auto& m) { m["extra"] = 1; }), false, false},
        {"key given twice", R"({"tag":"a","tag":"b"})", false, false},
        {"missing revision", text_with([](auto& m) { m.erase("revision"); }), false, false},
        {"commit not a string", text_with([](auto& m) { m["commit"] = 5; }), false, false},
        {"digest not a string", text_with([](auto& m) { m["files"]["bin/bun"] = 1; }), false, false},
        {"flag not a boolean", text_with([](auto& m) { m["testOnly"] = "yes"; }), false, false},
        {"tag empty", text_with([](auto& m) { m["tag"] = ""; }), true, false},
        {"tag ..", text_with([](auto& m) { m["tag"] = ".."; }), true, false},
        {"tag with slash", text_with([](auto& m) { m["tag"] = "a/b"; }), true, false},
        {"tag with dot, dash, underscore", text_with([](auto& m) { m["tag"] = "v1.2-rc_3"; }), true, true},
        {"platform darwin", text_with([](auto& m) { m["platform"] = "darwin"; }), true, false},
        {"arch arm64", text_with([](auto& m) { m["arch"] = "arm64"; }), true, false},
        {"commit of 39 digits", text_with([](auto& m) { m["commit"] = std::string(39, 'a'); }), true, false},
        {"commit not hex", text_with([](auto& m) { m["commit"] = std::string(40, 'g'); }), true, false},
        {"commit in capitals", text_with([](auto& m) { m["commit"] = std::string(40, 'A'); }), true, true},
        {"revision empty", text_with([](auto& m) { m["revision"] = ""; }), true, false},
        {"sqlite library", text_with([&](auto& m) { m["files"] = files({"bin/bun", "lib/libsqlite3.dylib"}); }), true,
         false},
        {"package without entry", text_with([&](auto& m) { m["files"] = files({"bin/bun", "package/a.js"}); }), true,
         false},
        {"package with entry", text_with([&](auto& m) { m["files"] = files({"bin/bun", entry, "package/a.js"}); }),
         true, true},
        {"package key with //", text_with([&](auto& m) { m["files"] = files({"bin/bun", entry, "package//a.js"}); }),
         true, false},
        {"package key with .", text_with([&](auto& m) { m["files"] = files({"bin/bun", entry, "package/./a.js"}); }),
         true, false},
        {"package key with ..", text_with([&](auto& m) { m["files"] = files({"bin/bun", entry, "package/../a"}); }),
         true, false},
        {"package key ending in /", text_with([&](auto& m) { m["files"] = files({"bin/bun", entry, "package/a/"}); }),
         true, false},
        {"package key with backslash",
         text_with([&](auto& m) { m["files"] = files({"bin/bun", entry, "package/a\\b"}); }), true, false},
        {"package key with colon", text_with([&](auto& m) { m["files"] = files({"bin/bun", entry, "package/c:d"}); }),
         true, false},
        {"no bun", text_with([&](auto& m) { m["files"] = files({"bin/node"}); }), true, false},
        {"no files", text_with([&](auto& m) { m["files"] = nlohmann::ordered_json::object(); }), true, false},
        {"digest of 63", text_with([](auto& m) { m["files"]["bin/bun"] = std::string(63, 'a'); }), true, false},
        {"digest in capitals", text_with([](auto& m) { m["files"]["bin/bun"] = std::string(64, 'A'); }), true, true},
    };
    for (const auto& row : cases) {
        auto manifest = read_manifest(row.text);
        EXPECT_EQ(manifest.has_value(), row.reads) << row.name;
        // There is no manifest to validate, and taking the value of a failed result would be
        // undefined.
        if (!manifest) continue;
        auto valid = validate_manifest(*manifest);
        EXPECT_EQ(valid.has_value(), row.valid) << row.name;
        if (!valid) {
            // Each refused value gives the same sentence; only the row name tells which rule was
            // broken.
            EXPECT_EQ(valid.error(), identity_sentence) << row.name;
        }
    }

    // One deep key is enough to ask for its whole chain of parents: "package/x/y/z/w.js" adds
    // "package/x", "package/x/y" and "package/x/y/z". The file itself is not in the set, and "bin"
    // comes from "bin/bun".
    auto with_package = read_manifest(text_with([&](auto& m) {
                            m["files"] = files({"bin/bun", entry, "package/x/y/z/w.js"});
                        })).value();
    EXPECT_EQ(payload_directories(with_package),
              (std::set<std::string>{"bin", "package", "package/node_modules", "package/node_modules/tarnwick",
                                     "package/x", "package/x/y", "package/x/y/z"}));
    // The folder name hashes the text handed in, not the parsed manifest, so any text will do
    // here. With a package the name is the bare digest; without one the tag and a dash precede it,
    // here "v1-" and the digest.
    const std::string text = "the manifest text";
    const auto sha = base::sha256_hex(text);
    EXPECT_EQ(runtime_directory("/h", text, with_package), fs::path("/h/tools/desktop-runtime") / sha);
    auto bare = read_manifest(text_with([](auto&) {})).value();
    EXPECT_EQ(runtime_directory("/h", text, bare), fs::path("/h/tools/desktop-runtime") / ("v1-" + sha));
}

// Follows both kinds of payload through a first seeding, a check of each copied file and its mode,
// and a second call that has to reuse the folder.
TEST(BundledRuntimeSeed, FreshSeedingThenVerifiedReuse) {
    test_support::ScopedEnv env;
    env.set("ORMEL_LEAK_PROBE", "1");  // the fake Bun refuses to answer if it sees this
    // The mask can only be read by setting it, so it is set and put back at once. It is needed
    // below to work out the expected mode of manifest.json.
    const auto mask = ::umask(022);
    ::umask(mask);

    for (bool with_package : {true, false}) {
        SCOPED_TRACE(with_package ? "with package" : "without package");
        Payload p(with_package);
        const auto target = p.target();
        EXPECT_EQ(target.filename(), with_package ? base::sha256_hex(p.manifest_text)
                                                  : p.tag + "-" + base::sha256_hex(p.manifest_text));
        // Asked before anything is seeded: the path follows from home and manifest alone and does
        // not need the file to exist.
        EXPECT_EQ(expected_bun_path(p.source()).value(), target / "bin" / "bun");

        // Comes before seed(), because the check that the home was not created is only meaningful
        // while nothing has been seeded.
        auto package = seed_package(p.source());
        ASSERT_TRUE(package) << package.error();
        if (!with_package) {
            // A payload without a package is a success with an empty optional, not an error; the
            // ASSERT above has already ruled out a failure.
            EXPECT_FALSE(*package);
            EXPECT_FALSE(fs::exists(p.home));  // nothing seeded for a payload without package
        } else {
            ASSERT_TRUE(*package);
            EXPECT_EQ((*package)->first.bun, target / "bin" / "bun");
            EXPECT_EQ((*package)->second, target / fs::path(GATEWAY_ENTRY));
        }

        // With a package this call finds the folder seed_package made; without one it does the
        // first copy. Both have to give the same kind of result.
        auto seeded = seed(p.source());
        ASSERT_TRUE(seeded) << seeded.error();
        EXPECT_EQ(*seeded, (BundledRuntime{target / "bin" / "bun", std::nullopt}));
        for (const auto& [key, content] : p.contents) {
            EXPECT_EQ(read_file(target / key), content) << key;  // the envelope header stripped
            // Read and execute for everyone and write for no one, whatever the mask is.
            EXPECT_EQ(test_support::file_mode(target / key), 0555u) << key;
        }
        EXPECT_EQ(read_file(target / "manifest.json"), p.manifest_text);
        // The manifest keeps the ordinary mode of a new file: with a mask of 022 that is 0644.
        EXPECT_EQ(test_support::file_mode(target / "manifest.json"), 0666u & ~mask);
        EXPECT_TRUE(p.staging_left().empty());
        EXPECT_EQ(p.store_entries(), 1u);

        // Seeded already: verified and reused, not copied again.
        struct stat before {};
        ASSERT_EQ(::stat((target / "bin" / "bun").c_str(), &before), 0);
        auto again = seed(p.source());
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, *seeded);
        struct stat after {};
        ASSERT_EQ(::stat((target / "bin" / "bun").c_str(), &after), 0);
        // An equal inode number shows that the file on disk is still the one from before, which
        // equal paths or contents would not.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(p.store_entries(), 1u);
    }
}

// Each refusal has its own sentence, and none may leave a runtime or staging folder behind.
TEST(BundledRuntimeSeed, RefusalsBeforeAndDuringSeeding) {
    // Checks in their order: resources, then home, then the manifest.
    {
        // All three inputs are broken at once and then mended one by one, so each sentence shows
        // which check comes first.
        Payload p;
        Source source = p.source();
        source.resource_copy = []() -> std::expected<fs::path, std::string> { return std::unexpected("no exe"); };
        source.home = []() -> std::expected<fs::path, std::string> { return std::unexpected("HOME is not set"); };
        source.manifest_text = "{}\n";
        EXPECT_EQ(seed(source).error(), "Embedded runtime resources are unavailable: no exe");
        source.resource_copy = p.source().resource_copy;
        EXPECT_EQ(seed(source).error(), "HOME is not set");
        // One path is relative, the other absolute but with a ".." in it; both are refused by
        // their form, though neither is looked up on disk by the test.
        for (const char* home : {"relative/.tarnwick", "/a/../b/.tarnwick"}) {
            source.home = [home]() -> std::expected<fs::path, std::string> { return fs::path(home); };
            EXPECT_EQ(seed(source).error(), home_path_sentence) << home;
        }
        source.home = p.source().home;
        EXPECT_EQ(seed(source).error(), no_runtime_long_sentence);
        EXPECT_TRUE(std::string_view(no_runtime_long_sentence).starts_with(no_runtime_sentence));
        // The two seeding calls give the long sentence, expected_bun_path the short one that it
        // starts with.
        EXPECT_EQ(seed_package(source).error(), no_runtime_long_sentence);
        EXPECT_EQ(expected_bun_path(source).error(), no_runtime_sentence);
        EXPECT_FALSE(fs::exists(p.home));
    }
    // The build without a payload says so.
    EXPECT_EQ(MANIFEST_TEXT, "{}\n");
    // Without an argument the build's own source is used, and its manifest is the empty object
    // checked above.
    EXPECT_EQ(expected_bun_path().error(), no_runtime_sentence);

    // `damage` gets a payload it may change, since some rows rebuild it and so move its target
    // folder.
    struct Case {
        const char* name;
        std::function<void(Payload&)> damage;
        std::string error;
    };
    // Shared by the rows in which the file set and envelope are right but the content of "bin/bun"
    // does not match its listed digest.
    const std::string checksum_of_bun = "Embedded runtime checksum changed: bin/bun; reinstall the app.";
    const Case cases[] = {
        {"extra file in the resources", [](Payload& p) { write_file(p.resources / "bin" / "extra", "x"); },
         std::string(file_set_sentence)},
        {"extra empty folder", [](Payload& p) { fs::create_directories(p.resources / "lib"); },
         std::string(file_set_sentence)},
        {"missing file", [](Payload& p) { fs::remove(p.resources / "package/node_modules/dep/a/b.js"); },
         std::string(file_set_sentence)},
        {"manifest.json differs", [](Payload& p) { write_file(p.resources / "manifest.json", p.manifest_text + " "); },
         std::string(file_set_sentence)},
        {"symbolic link inside", [](Payload& p) { fs::create_symlink("bun", p.resources / "bin" / "link"); },
         std::string(unexpected_files_sentence)},
        {"resource folder is a link", [](Payload& p) {
             // The files stay complete and correct behind the link, so the link alone is the
             // reason for the refusal.
             fs::rename(p.resources, p.root / "real");
             fs::create_symlink(p.root / "real", p.resources);
         },
         std::string(redirected_folder_sentence)},
        {"resource folder missing", [](Payload& p) { fs::remove_all(p.resources); }, base::os_error_text(ENOENT)},
        {"file shorter than the header", [](Payload& p) { write_file(p.resources / "bin" / "bun", "TARNWICK"); },
         std::string(envelope_sentence)},
        {"header missing", [](Payload& p) { write_file(p.resources / "bin" / "bun", p.contents["bin/bun"]); },
         std::string(envelope_sentence)},
        {"content changed", [](Payload& p) {
             // Keeps the header and appends one byte, to get past the envelope check and fail on
             // the digest.
             write_file(p.resources / "bin" / "bun", std::string(ENVELOPE_HEADER) + p.contents["bin/bun"] + "#");
         },
         checksum_of_bun},
        {"digests in capitals", [](Payload& p) {
             // Capital digests validate as a manifest, but the comparison with the computed digest
             // is exact, so the same value in other letters counts as changed.
             p.build([](auto& m) {
                 for (auto& [key, value] : m["files"].items()) value = base::ascii_uppercase(value.template get<std::string>());
             });
         },
         checksum_of_bun},
        {"runtime answers another revision", [](Payload& p) {
             // The rebuild writes the new script together with its new digest. File and manifest
             // agree again, which leaves the program's answer as the only thing wrong.
             p.contents["bin/bun"] = fake_bun("9.9.9");
             p.build();
         },
         std::string(revision_sentence)},
        {"runtime answers another commit", [](Payload& p) {
             // The revision is still right and the commit well formed, so this row fails only if
             // the second question is asked and compared too.
             p.contents["bin/bun"] = fake_bun(revision, std::string(40, 'f'));
             p.build();
         },
         std::string(revision_sentence)},
        {"runtime fails", [](Payload& p) {
             // Starts normally but exits with 1 and prints nothing; that counts as a wrong
             // revision, unlike a program that cannot be started.
             p.contents["bin/bun"] = "#!/bin/sh\nexit 1\n";
             p.build();
         },
         std::string(revision_sentence)},
        {"runtime sees our environment", [](Payload& p) {
             p.contents["bin/bun"] = "#!/bin/sh\n[ -n \"$ORMEL_LEAK_PROBE\" ] && echo '" + std::string(revision) +
                                     "' && exit 0\nexit 1\n";
             p.build();
         },
         std::string(revision_sentence)},
    };
    test_support::ScopedEnv env;
    // Puts a known variable into our own environment, so that a child given a copy of it would
    // meet the one the fake program looks for.
    env.set("ORMEL_LEAK_PROBE", "1");
    for (const auto& row : cases) {
        // A fresh payload for each row, in a temporary folder of its own, so that damage does not
        // carry over.
        Payload p;
        row.damage(p);
        EXPECT_EQ(seed(p.source()).error(), row.error) << row.name;
        // target() is evaluated after the damage, so for rebuilt rows it names the folder this
        // seeding would have made.
        EXPECT_FALSE(fs::exists(p.target())) << row.name;
        EXPECT_TRUE(p.staging_left().empty()) << row.name;
    }

    // A runtime that cannot be started at all.
    {
        // The digest matches, but the text has no "#!" line and is no binary, so starting it
        // fails. Only the start of the sentence is compared, as the system's reason follows it.
        Payload p(true, "not a script, not a program");
        auto seeded = seed(p.source());
        ASSERT_FALSE(seeded);
        EXPECT_TRUE(seeded.error().starts_with("Embedded Bun cannot run: ")) << seeded.error();
        EXPECT_TRUE(p.staging_left().empty());
    }

    // A home below a linked folder: the link is named.
    {
        // The root is canonical, so "linked" is the only link on the way. The error names that
        // component and not the ".tarnwick" below it, which does not exist yet.
        Payload p;
        fs::create_directories(p.root / "homes");
        fs::create_symlink(p.root / "homes", p.root / "linked");
        Source source = p.source();
        source.home = [&p]() -> std::expected<fs::path, std::string> { return p.root / "linked" / ".tarnwick"; };
        EXPECT_EQ(seed(source).error(),
                  "Runtime directory is unavailable or redirected: " + (p.root / "linked").native());
    }
}

// A store folder that no longer matches its manifest is refused with the same sentences as a bad
// resource copy, and is left as it was found.
TEST(BundledRuntimeSeed, DamagedOrPartialStoreIsReportedNeverRepaired) {
    struct Case {
        const char* name;
        std::function<void(const Payload&, const fs::path& target)> damage;
        std::string error;
    };
    const Case cases[] = {
        {"seeded file changed", [](const Payload& p, const fs::path& target) {
             // Seeded files have mode 0555, so an ordinary user cannot write to them until the
             // owner's write bit is added.
             fs::permissions(target / "bin" / "bun", fs::perms::owner_write, fs::perm_options::add);
             write_file(target / "bin" / "bun", p.contents.at("bin/bun") + "#");
         },
         "Embedded runtime checksum changed: bin/bun; reinstall the app."},
        {"seeded file removed (a partial folder)", [](const Payload&, const fs::path& target) {
             // Even though the resources still hold the missing file, it is not copied again.
             fs::remove(target / fs::path(GATEWAY_ENTRY));
         },
         std::string(file_set_sentence)},
        {"extra file", [](const Payload&, const fs::path& target) { write_file(target / "note", "x"); },
         std::string(file_set_sentence)},
        {"target is a link to a good copy", [](const Payload& p, const fs::path& target) {
             // The copy stays complete and is only moved, so it is the link at the expected place
             // that is refused.
             fs::rename(target, p.root / "moved");
             fs::create_symlink(p.root / "moved", target);
         },
         std::string(redirected_folder_sentence)},
        {"target is a file", [](const Payload&, const fs::path& target) {
             // The folder has to go first, because a file cannot be created under the name of a
             // directory.
             fs::remove_all(target);
             write_file(target, "x");
         },
         std::string(redirected_folder_sentence)},
    };
    for (const auto& row : cases) {
        Payload p;
        const auto target = p.target();
        // The damage needs a good folder to work on, so a failed first seeding ends the test here.
        ASSERT_TRUE(seed(p.source())) << row.name;
        row.damage(p, target);
        // Asked twice, since a first call that reported the damage but also mended or removed the
        // folder would let the second one succeed.
        for (int call = 0; call < 2; ++call) EXPECT_EQ(seed(p.source()).error(), row.error) << row.name;
        EXPECT_TRUE(p.staging_left().empty()) << row.name;
    }

    // A staging folder left by a crash is not taken for the runtime folder and does not disturb seeding.
    Payload p;
    // Made before the first seeding, so the store exists already but holds no runtime folder.
    fs::create_directories(p.store / ".stage-00000000-0000-4000-8000-000000000000" / "bin");
    auto seeded = seed(p.source());
    ASSERT_TRUE(seeded) << seeded.error();
    EXPECT_EQ(seeded->bun, p.target() / "bin" / "bun");
    // The one left is the old folder: the new seeding cleared its own staging and did not touch
    // what it had not made.
    EXPECT_EQ(p.staging_left().size(), 1u);

    // The store itself redirected.
    Payload q;
    // The link takes the place of the store before anything is seeded. The folder it leads to
    // exists and is usable, so the refusal is about the redirection, and the error names the
    // store's own path.
    fs::create_directories(q.home / "tools");
    fs::create_directories(q.root / "elsewhere");
    fs::create_symlink(q.root / "elsewhere", q.store);
    EXPECT_EQ(seed(q.source()).error(), "Runtime directory is unavailable or redirected: " + q.store.native());
}

// Several seedings of the same payload race for one target folder; whichever wins, the store has
// to end with a single complete copy.
TEST(BundledRuntimeSeed, ConcurrentSeedingsLeaveOneFolder) {
    Payload p;
    const auto source = p.source();
    // Sized in advance, so that each thread writes an element of its own and no element moves. The
    // starting failure keeps a result that was never assigned from counting as a success.
    std::vector<std::expected<BundledRuntime, std::string>> results(4, std::unexpected(std::string("not run")));
    {
        // The inner block ends the threads' lifetime: jthread joins when destroyed, so all results
        // are written before they are read below.
        std::vector<std::jthread> threads;
        for (auto& result : results) threads.emplace_back([&] { result = seed(source); });
    }
    std::size_t succeeded = 0;
    for (const auto& result : results) {
        if (result) {
            ++succeeded;
            EXPECT_EQ(result->bun, p.target() / "bin" / "bun");
        }
    }
    // At least one, not four: a seeding that loses the race may report an error, but those that
    // succeed have to name the same path.
    EXPECT_GE(succeeded, 1u);
    EXPECT_EQ(p.store_entries(), 1u);
    EXPECT_TRUE(p.staging_left().empty());
    // A later call checks the folder again, which shows that the race did not leave a mixed or
    // partial copy.
    EXPECT_TRUE(seed(source)) << "the folder that won verifies";
}

}  // namespace

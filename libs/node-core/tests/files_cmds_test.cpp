/*
 * Checks the folder listing and the terminal upload against real files in temporary folders, plus
 * the path and name helpers they rest on. Listing starts from the given path or HOME, keeps
 * folders only and returns them sorted with their parent; upload checks its parameters, cleans the
 * name and writes the bytes into a new folder under TMPDIR. Refusals come back as a CommandError
 * whose exact text is compared. The fixtures set HOME and TMPDIR for the whole process, so these
 * tests must not run in parallel within one process.
 */
#include "node_core/files_cmds.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/encoding.hpp"
#include "test_support.hpp"

namespace node_core::files {
namespace {

using node_core::testing::file_mode;
using node_core::testing::read_file;
using node_core::testing::ScopedEnv;
using node_core::testing::TempDir;
using node_core::testing::write_file;
namespace fs = std::filesystem;

// A success gives an empty CommandError, so a call that should have been refused shows up as a
// failed comparison instead of reading error() from a result that holds a value.
CommandError refusal(const CommandResult& result) { return result ? CommandError{} : result.error(); }

// The parent is worked out from the text alone, without touching the disk. Repeated slashes,
// trailing slashes and "." components do not count, but ".." is an ordinary component: the parent
// of /usr/.. is /usr. A single relative name has the empty text as parent, while the root and the
// empty path have none.
TEST(ParentPath, ByComponents) {
    struct Case {
        const char* path;
        std::optional<std::string> parent;
    };
    const Case cases[] = {
        {"/", std::nullopt},        {"//", std::nullopt},         {"/.", std::nullopt},
        {"/usr", "/"},              {"/usr/", "/"},               {"/usr/bin", "/usr"},
        {"/usr//bin/", "/usr"},     {"/usr/./bin/.", "/usr"},     {"/usr/..", "/usr"},
        {"/a b/c", "/a b"},         {"", std::nullopt},           {"rel", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parent_path_text(c.path), c.parent) << c.path;
}

// HOME points into the temporary folder, so the default place and the "home" field are known. env
// is declared last and therefore destroyed before the folder it refers to.
class ListDir : public ::testing::Test {
protected:
    void SetUp() override { env.set("HOME", home.path().string()); }
    TempDir home;
    ScopedEnv env;
};

// Entries are filtered by what they lead to: a link to a folder is listed under its own path,
// while links to files and dangling links are left out together with plain files.
TEST_F(ListDir, FoldersOnlyVisibleFirstInByteOrder) {
    auto root = home.path() / "tree";
    for (const char* folder : {".config", "Documents", "bin", ".cache", "empty"}) fs::create_directories(root / folder);
    write_file(root / "file.txt", "x");
    write_file(root / ".hidden-file", "x");
    fs::create_symlink(root / "bin", root / "link-to-folder");
    fs::create_symlink(root / "file.txt", root / "link-to-file");
    fs::create_symlink(root / "gone", root / "dangling");
    // The byte 0xff is not valid UTF-8 and could not be put into JSON as it is, so name and path
    // both carry U+FFFD in its place.
    fs::create_directories(root / "bad\xff" "name");

    auto answer = list_dir_payload(root.string());
    ASSERT_TRUE(answer.has_value());
    const std::string r = root.string();
    // Byte order puts "Documents" before "bad" because D is 0x44 and b is 0x62; sorting by locale
    // could turn them round. Dot folders follow as a second sorted group, and "hidden" is present
    // only on them. The order of keys written here does not matter, since the dump sorts them.
    Json expected{{"path", r},
                  {"parent", home.path().string()},
                  {"home", home.path().string()},
                  {"entries",
                   {{{"name", "Documents"}, {"path", r + "/Documents"}},
                    {{"name", "bad\xef\xbf\xbdname"}, {"path", r + "/bad\xef\xbf\xbdname"}},
                    {{"name", "bin"}, {"path", r + "/bin"}},
                    {{"name", "empty"}, {"path", r + "/empty"}},
                    {{"name", "link-to-folder"}, {"path", r + "/link-to-folder"}},
                    {{"hidden", true}, {"name", ".cache"}, {"path", r + "/.cache"}},
                    {{"hidden", true}, {"name", ".config"}, {"path", r + "/.config"}}}}};
    EXPECT_EQ(answer->dump(), expected.dump());

    // The path is echoed with its trailing slash, yet the parent is still the folder above. No
    // entries must give an empty array, not null.
    auto empty = list_dir_payload((root / "empty").string() + "/");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->dump(), (Json{{"entries", Json::array()}, {"home", home.path().string()},
                                   {"parent", r}, {"path", r + "/empty/"}})
                                 .dump());
}

// A folder whose entries do not fit in one read of the kernel's listing is listed whole.
TEST_F(ListDir, ALargeFolderIsListedWhole) {
    // The folder names alone take 700 * 48 = 33600 bytes. A file beside each folder makes the
    // listing longer still and has to be filtered out.
    auto root = home.path() / "large";
    std::vector<std::string> names;
    for (int i = 0; i < 700; ++i) {
        // Padding to four digits makes the order of creation equal to byte order, so names can be
        // compared with the listing without sorting.
        names.push_back(fmt::format("folder-with-a-long-name-to-fill-the-listing-{:04}", i));
        fs::create_directories(root / names.back());
        write_file(root / fmt::format("file-{:04}", i), "x");
    }
    auto answer = list_dir_payload(root.string());
    ASSERT_TRUE(answer.has_value());
    std::vector<std::string> listed;
    for (const auto& entry : answer->at("entries")) listed.push_back(entry.at("name").get<std::string>());
    EXPECT_EQ(listed, names);
}

TEST_F(ListDir, DefaultPlaceAndRefusals) {
    fs::create_directories(home.path() / "inside");
    // A missing, an empty and a blank path all mean the home folder, whose one entry is "inside".
    for (std::optional<std::string> path : {std::optional<std::string>(), std::optional<std::string>(""),
                                            std::optional<std::string>(" \t ")}) {
        auto answer = list_dir_payload(path);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ((*answer)["path"], home.path().string());
        EXPECT_EQ((*answer)["entries"].size(), 1u);
    }

    // Only a wholly blank path is treated as absent. Otherwise the text is not trimmed, so a
    // leading space makes the path relative.
    EXPECT_EQ(refusal(list_dir_payload(" " + home.path().string())),
              (CommandError{"INVALID_REQUEST", "fs.listDir path must be absolute"}));
    EXPECT_EQ(refusal(list_dir_payload("relative/dir")),
              (CommandError{"INVALID_REQUEST", "fs.listDir path must be absolute"}));
    auto missing = (home.path() / "missing").string();
    EXPECT_EQ(refusal(list_dir_payload(missing)),
              (CommandError{"INVALID_REQUEST",
                            "fs.listDir failed: " + missing + " (No such file or directory (os error 2))"}));
    write_file(home.path() / "plain", "");
    auto plain = (home.path() / "plain").string();
    EXPECT_EQ(refusal(list_dir_payload(plain)),
              (CommandError{"INVALID_REQUEST", "fs.listDir failed: " + plain + " (Not a directory (os error 20))"}));

    // Without HOME the default place is ".", which fails the same check as any relative path. An
    // absolute path still works, and the answer then reports "." as home.
    env.unset("HOME");
    EXPECT_EQ(refusal(list_dir_payload(std::nullopt)),
              (CommandError{"INVALID_REQUEST", "fs.listDir path must be absolute"}));
    auto with_dot_home = list_dir_payload(home.path().string());
    ASSERT_TRUE(with_dot_home.has_value());
    EXPECT_EQ((*with_dot_home)["home"], ".");
}

TEST_F(ListDir, PathWithNulNamesNoFolder) {
    // The C interfaces read a path only up to its first NUL; each of these would list an existing folder.
    fs::create_directories(home.path() / "inside");
    const std::string h = home.path().string();
    const std::string nul(1, '\0');
    // The error repeats the path with its NUL. The rows put it at the end, before a further
    // component, inside the last component and right after the root slash.
    for (const std::string& path : {h + nul, h + nul + "/inside", h + "/inside" + nul + "x", "/" + nul}) {
        EXPECT_EQ(refusal(list_dir_payload(path)),
                  (CommandError{"INVALID_REQUEST",
                                "fs.listDir failed: " + path + " (No such file or directory (os error 2))"}));
    }
    // With the NUL in front the first character is not a slash, so the absolute check refuses the
    // path before any lookup.
    EXPECT_EQ(refusal(list_dir_payload(nul + h)), (CommandError{"INVALID_REQUEST", "fs.listDir path must be absolute"}));
}

// The "parent" key is left out, not set to null. Entry paths must not start with two slashes,
// which plain joining with "/" would give here.
TEST_F(ListDir, RootHasNoParent) {
    auto answer = list_dir_payload("/");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["path"], "/");
    EXPECT_FALSE(answer->contains("parent"));
    // Checks whatever folders the machine has, so nothing depends on particular names.
    for (const auto& entry : (*answer)["entries"]) {
        EXPECT_EQ(entry["path"], "/" + entry["name"].get<std::string>());
    }
}

// Both kinds of slash separate components and only the last one is kept. Outer spaces go, and each
// character outside the allowed set becomes one underscore: per character, not per byte, so the
// two-byte \xc3\xa9 gives a single one. Dots at the ends are then removed, and if nothing is left
// the name is "upload".
TEST(UploadName, Sanitised) {
    struct Case {
        std::string name;
        std::string stored;
    };
    // The last row fixes the order of steps: cutting 179 letters plus "..x" at 180 leaves a final
    // dot, so dots must be trimmed after the cut. In the row with %2e the percent signs are
    // replaced and nothing is decoded, so no new dots can appear.
    const Case cases[] = {
        {"../../etc/passwd", "passwd"},
        {"report final.pdf", "report_final.pdf"},
        {"...", "upload"},
        {"/", "upload"},
        {".", "upload"},
        {"..", "upload"},
        {"dir\\..\\win.txt", "win.txt"},
        {"a/b\\c.txt", "c.txt"},
        {"  spaced out  ", "spaced_out"},
        {"h\xc3\xa9llo", "h_llo"},
        {"\xe6\x97\xa5\xe6\x9c\xac.txt", "__.txt"},
        {".hidden.", "hidden"},
        {"..\\../..%2e%2e", "_2e_2e"},
        {"tab\there", "tab_here"},
        {std::string("evil\0.sh", 8), "evil_.sh"},  // a NUL must not end the stored path early
        {std::string(200, 'a'), std::string(180, 'a')},
        {std::string(179, 'a') + "..x", std::string(179, 'a')},
    };
    for (const auto& c : cases) {
        std::string stored = sanitize_upload_name(c.name);
        EXPECT_EQ(stored, c.stored) << c.name;
        // Holds for each row whatever its expected text: the result must stay one component that
        // names neither the staging folder nor its parent.
        EXPECT_EQ(stored.find('/'), std::string::npos);
        EXPECT_NE(stored, ".");
        EXPECT_NE(stored, "..");
    }
}

// TMPDIR points at a fresh folder, so everything staged can be found and counted there.
class Upload : public ::testing::Test {
protected:
    void SetUp() override { env.set("TMPDIR", tmp.path().string()); }

    CommandResult upload(const std::string& name, const std::string& bytes) {
        return terminal_upload_payload(Json{{"name", name}, {"contentBase64", base::base64_standard_padded(bytes)}});
    }

    TempDir tmp;
    ScopedEnv env;
};

TEST_F(Upload, StoresInAFreshPrivateStagingFolder) {
    auto first = upload("../../notes.txt", "hello\n");
    ASSERT_TRUE(first.has_value()) << first.error().message;
    fs::path file = (*first)["path"].get<std::string>();
    EXPECT_EQ((*first)["size"], 6);
    EXPECT_EQ(file.filename(), "notes.txt");
    // The file lies exactly one folder below TMPDIR, so the "../../" in the name had no effect on
    // where it was stored.
    EXPECT_EQ(file.parent_path().parent_path(), tmp.path());
    EXPECT_TRUE(std::regex_match(file.parent_path().filename().string(),
                                 std::regex("tarnwick-terminal-upload-" + std::to_string(::getpid()) + "-[0-9]+")));
    EXPECT_EQ(read_file(file), "hello\n");
    // Folder and file are both closed to other users, so privacy does not rest on the folder mode
    // alone.
    EXPECT_EQ(file_mode(file.parent_path()), 0700u);
    EXPECT_EQ(file_mode(file), 0600u);
    EXPECT_FALSE(fs::exists(tmp.path() / "notes.txt"));

    // Empty content is accepted as long as the key is present. The same file name does not clash,
    // because each upload gets a folder of its own.
    auto second = upload("notes.txt", "");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ((*second)["size"], 0);
    EXPECT_NE(fs::path((*second)["path"].get<std::string>()).parent_path(), file.parent_path());
    EXPECT_EQ(fs::file_size((*second)["path"].get<std::string>()), 0u);
}

// Several rows have two faults and so fix the order: name before content, then length and padding,
// then the encoding itself.
TEST_F(Upload, ParameterRefusalsInOrder) {
    const std::string ok = "aGk=";
    struct Case {
        Json params;
        std::string message;
    };
    // The 256-character name has no content either, yet the length of the name is reported. "aGk"
    // and "aGk=a" fail because their lengths are not multiples of 4. The last three rows have a
    // good length but fail in decoding: a line break, non-zero bits left over after the final
    // byte, and characters of the URL-safe alphabet.
    const Case cases[] = {
        {Json::object(), "terminal upload name required"},
        {Json{{"name", 5}, {"contentBase64", 1}}, "terminal upload name required"},
        {Json{{"name", ""}, {"contentBase64", ok}}, "terminal upload name required"},
        {Json{{"name", std::string(256, 'n')}}, "terminal upload name too long"},
        {Json{{"name", "x"}}, "terminal upload content required"},
        {Json{{"name", "x"}, {"contentBase64", nullptr}}, "terminal upload content required"},
        {Json{{"name", "x"}, {"contentBase64", "aGk=a"}}, "terminal upload exceeds 16777216 bytes or is not padded base64"},
        {Json{{"name", "x"}, {"contentBase64", "aGk"}}, "terminal upload exceeds 16777216 bytes or is not padded base64"},
        {Json{{"name", "x"}, {"contentBase64", "aG\nk"}}, "invalid terminal upload encoding"},
        {Json{{"name", "x"}, {"contentBase64", "aGl="}}, "invalid terminal upload encoding"},
        {Json{{"name", "x"}, {"contentBase64", "aG-_"}}, "invalid terminal upload encoding"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(terminal_upload_payload(c.params)), (CommandError{"INVALID_REQUEST", c.message}))
            << c.params.dump().substr(0, 80);
    }
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing is staged for a refused upload";

    // Spaces pass the check for a required name, since only an empty one is refused, and are then
    // cleaned down to "upload".
    auto blank_name = terminal_upload_payload(Json{{"name", "   "}, {"contentBase64", ok}, {"other", 1}});
    ASSERT_TRUE(blank_name.has_value());
    EXPECT_EQ(fs::path((*blank_name)["path"].get<std::string>()).filename(), "upload");
    // 255 characters is the longest name accepted; it is stored cut to 180. The two limits are
    // separate.
    auto longest = terminal_upload_payload(Json{{"name", std::string(255, 'n')}, {"contentBase64", ok}});
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(fs::path((*longest)["path"].get<std::string>()).filename(), std::string(180, 'n'));
}

TEST_F(Upload, SizeLimitIsExact) {
    const std::string exceeds = "terminal upload exceeds 16777216 bytes or is not padded base64";
    // 16777217 bytes would need 22369624 characters with one "=": refused on the length alone.
    EXPECT_EQ(refusal(terminal_upload_payload(Json{{"name", "x"}, {"contentBase64", std::string(22369623, 'A') + "="}})),
              (CommandError{"INVALID_REQUEST", exceeds}));
    EXPECT_EQ(refusal(terminal_upload_payload(Json{{"name", "x"}, {"contentBase64", std::string(22369628, 'A')}})),
              (CommandError{"INVALID_REQUEST", exceeds}));

    // 16777216 is 3 * 5592405 + 1, so this also encodes to 22369624 characters, but with two "=".
    // The padding has to be counted to tell it from the refused input above.
    std::string max(16777216, '\x5a');
    auto stored = upload("big.bin", max);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["size"], 16777216);
    EXPECT_EQ(fs::file_size((*stored)["path"].get<std::string>()), 16777216u);
}

// A plain file in the place of the temporary folder makes creating anything below it fail,
// whichever user runs the test. The code differs from INVALID_REQUEST because the request itself
// was good.
TEST_F(Upload, StagingFailureIsUnavailable) {
    write_file(tmp.path() / "file", "");
    env.set("TMPDIR", (tmp.path() / "file").string());
    auto answer = upload("x", "data");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "UNAVAILABLE");
    EXPECT_TRUE(answer.error().message.starts_with("terminal upload staging failed: ")) << answer.error().message;

    env.set("TMPDIR", (tmp.path() / "new" / "nested").string());
    auto created = upload("x", "data");
    ASSERT_TRUE(created.has_value()) << "missing parents of the staging folder are created";
}

}  // namespace
}  // namespace node_core::files

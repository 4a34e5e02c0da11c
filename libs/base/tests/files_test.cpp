/*
 * Exercises the file helpers against a real file system: atomic and in-place writes, folder
 * creation, exclusive creation, bounded reads and renames that do not overwrite. Most tests use a
 * fixture that gives each one a fresh temporary folder and a known umask, and puts the umask back
 * afterwards. A test calls a helper, then looks at content, mode bits and the list of names in the
 * folder, or at the error code and path. Two tests fork a child process, one to fail a write
 * part-way and one to feed a pipe. The umask, TMPDIR and the signal setting belong to the whole
 * process, so they are restored or changed in a child.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Holds what the tests share: a folder of their own and helpers to inspect it. GoogleTest builds a
// new object per test, so nothing carries over from one to the next.
class BaseFiles : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer;
        // afterwards templ holds the real folder name.
        std::string templ = (fs::temp_directory_path() / "base-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        // umask returns the previous value while setting the new one, and that is the only way
        // this code learns it. 022 gives every test the same start, whatever the shell had set.
        old_umask_ = ::umask(022);
    }
    void TearDown() override {
        ::umask(old_umask_);
        std::error_code ec;
        // Gives the owner full access again, so a test that took permissions away from the folder
        // does not block its removal. Both calls report through ec instead of throwing, so a
        // failed clean-up does not fail the test.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    // Returns an empty string for a file that cannot be opened as well as for an empty one, so a
    // comparison with "" does not prove that the file exists.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // lstat looks at a link itself, not at its target. The mask drops the file type and keeps the
    // permission, set-id and sticky bits. If lstat fails, the zeroed struct makes the result 0.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // Sorted because folder order is unspecified. Names that start with a dot are listed too, so a
    // leftover hidden temporary file would show up.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
    mode_t old_umask_ = 0;
};

TEST(OsErrorText, FamiliarForm) {
    EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(base::os_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_EQ(base::os_error_text(std::error_code(EEXIST, std::system_category())), "File exists (os error 17)");
}

TEST_F(BaseFiles, AtomicWriteCreatesWithExactModeAndReplaces) {
    ::umask(077);  // the mode is applied exactly, whatever the umask
    // Under umask 077 a plain open with 0644 would give 0600, so finding 0644 shows that the mode
    // is set apart from the creation.
    const auto target = dir_ / "identity.json";
    ASSERT_TRUE(base::write_file_atomic(target, std::string_view("first"), 0644).has_value());
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(mode_of(target), 0644u);

    // The mode comes from this call and not from the file being replaced, so it drops from 0644 to
    // 0600.
    ASSERT_TRUE(base::write_file_atomic(target, std::string_view("second, longer"), 0600).has_value());
    EXPECT_EQ(slurp(target), "second, longer");
    EXPECT_EQ(mode_of(target), 0600u);

    ASSERT_TRUE(base::write_file_atomic(target, std::string_view("")).has_value());
    EXPECT_EQ(slurp(target), "");
    // Also proves that the target exists, which the empty result of slurp above cannot.
    EXPECT_EQ(names(), std::vector<std::string>{"identity.json"});  // no temporary file left
}

// A rename acts on the name in the folder, so the link itself is replaced and the file it pointed
// to keeps its content. Opening the target for writing would have followed the link.
TEST_F(BaseFiles, AtomicWriteReplacesASymlinkInsteadOfFollowingIt) {
    const auto elsewhere = dir_ / "elsewhere";
    base::write_file_in_place(elsewhere, std::string_view("untouched")).value();
    const auto target = dir_ / "secret";
    fs::create_symlink(elsewhere, target);
    ASSERT_TRUE(base::write_file_atomic(target, std::string_view("new")).has_value());
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(elsewhere), "untouched");
}

TEST_F(BaseFiles, AtomicWriteFailuresLeaveOldContentAndNoTemporary) {
    // The target is a folder: the rename fails after the temporary file was written.
    const auto folder_target = dir_ / "taken";
    fs::create_directory(folder_target);
    auto r = base::write_file_atomic(folder_target, std::string_view("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code.value(), EISDIR);
    // The error names the path the caller asked for, not the temporary file that was being
    // renamed.
    EXPECT_EQ(r.error().path, folder_target);
    EXPECT_TRUE(fs::is_directory(folder_target));
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});

    // The folder does not exist.
    auto missing = base::write_file_atomic(dir_ / "nope" / "file", std::string_view("x"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().not_found());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST_F(BaseFiles, AtomicWriteThatFailsMidWayKeepsTheOldFile) {
    const auto target = dir_ / "state.json";
    const std::string old_content = "old content";
    base::write_file_atomic(target, std::string_view(old_content)).value();

    // A child process limited to small files: its write fails part-way with EFBIG.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A lowered hard limit cannot be raised again by an ordinary process and would affect all
    // later tests, so the limit is set in a child. SIGXFSZ is ignored first; by default it would
    // kill the child before write could return EFBIG. The child leaves with _exit, so it does not
    // run TearDown and delete the folder its parent still needs.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // 1 MiB against a limit of 1024 bytes: the first part fits and a later write fails, so the
        // temporary file is already partly filled when the error comes.
        const std::string big(1 << 20, 'n');
        auto w = base::write_file_atomic(target, std::string_view(big));
        ::_exit(!w.has_value() && w.error().code.value() == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Not true if a signal killed the child, in which case the exit status below would mean
    // nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(target), old_content);
    EXPECT_EQ(names(), std::vector<std::string>{"state.json"});
}

// After a trailing slash the file name is empty, and "." and ".." name folders. None of them can
// be the target of a rename, and all three give the same EISDIR.
TEST_F(BaseFiles, AtomicWriteRefusesAPathWithoutFileName) {
    for (const auto& p : {fs::path(dir_.string() + "/"), dir_ / ".", dir_ / ".."}) {
        auto r = base::write_file_atomic(p, std::string_view("x"));
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error().code.value(), EISDIR) << p;
    }
}

TEST_F(BaseFiles, InPlaceWriteCreatesTruncatesAndKeepsMode) {
    ::umask(022);
    const auto target = dir_ / "consent.json";
    ASSERT_TRUE(base::write_file_in_place(target, std::string_view("a long first text")).has_value());
    EXPECT_EQ(slurp(target), "a long first text");
    EXPECT_EQ(mode_of(target), 0644u);  // default permissions less the umask

    ASSERT_TRUE(base::set_mode(target, 0600).has_value());
    // The new text is shorter than the old one on purpose: without truncation the file would read
    // "shortg first text". The 0600 set just before must survive, because the same file is written
    // again rather than replaced.
    ASSERT_TRUE(base::write_file_in_place(target, std::string_view("short")).has_value());
    EXPECT_EQ(slurp(target), "short");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names(), std::vector<std::string>{"consent.json"});

    const auto secret = dir_ / "secret";
    ASSERT_TRUE(base::write_file_in_place(secret, std::string_view("s"), 0600).has_value());
    EXPECT_EQ(mode_of(secret), 0600u);

    // Parent folders are not created on the way; a missing one is reported as not found.
    auto missing = base::write_file_in_place(dir_ / "no" / "file", std::string_view("x"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().not_found());
}

TEST_F(BaseFiles, SetModeReportsMissingFiles) {
    auto r = base::set_mode(dir_ / "absent", 0600);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().not_found());
    EXPECT_EQ(r.error().path, dir_ / "absent");
    // describe() joins the system message and the path, so a log line shows which file was meant.
    EXPECT_EQ(r.error().describe(), "No such file or directory (os error 2): " + (dir_ / "absent").string());
}

// With umask 0 nothing is masked, so the 0700 on the new folders must come from the function
// itself. The folder that was already there keeps 0755.
TEST_F(BaseFiles, PrivateDirGivesOnlyNewFolders0700) {
    ::umask(0);
    const auto existing = dir_ / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    const auto deep = existing / "a" / "b" / "c";
    ASSERT_TRUE(base::create_private_dir(deep).has_value());
    EXPECT_EQ(mode_of(existing), 0755u);
    EXPECT_EQ(mode_of(existing / "a"), 0700u);
    EXPECT_EQ(mode_of(existing / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);

    ::chmod(deep.c_str(), 0750);
    ASSERT_TRUE(base::create_private_dir(deep).has_value());  // existing: fine, left as it is
    EXPECT_EQ(mode_of(deep), 0750u);

    ::umask(0277);  // even a umask that would take the owner's write bit away
    // Masking 0700 with 0277 leaves 0500, and an ordinary user could not create "inner" inside
    // such a folder. The mode of "strict" therefore has to be corrected before the next level is
    // made. The trailing slash must not count as one more folder.
    ASSERT_TRUE(base::create_private_dir(dir_ / "strict" / "inner/").has_value());
    EXPECT_EQ(mode_of(dir_ / "strict"), 0700u);
    EXPECT_EQ(mode_of(dir_ / "strict" / "inner"), 0700u);
}

TEST_F(BaseFiles, CreateDirAllUsesModeLessUmask) {
    ::umask(022);
    // The default mode is cut by the umask here: 0777 less 022 is 0755. Unlike the private
    // variant, nothing restores the masked bits.
    ASSERT_TRUE(base::create_dir_all(dir_ / "x" / "y").has_value());
    EXPECT_EQ(mode_of(dir_ / "x"), 0755u);
    EXPECT_EQ(mode_of(dir_ / "x" / "y"), 0755u);
    // A second call on folders that exist succeeds, so callers need no check beforehand.
    ASSERT_TRUE(base::create_dir_all(dir_ / "x" / "y").has_value());

    // Relative paths must work too; this one climbs through ".." unless the working folder lies
    // above the temporary one.
    ASSERT_TRUE(base::create_dir_all(fs::relative(dir_ / "rel" / "dir", fs::current_path()), 0750).has_value());
    EXPECT_EQ(mode_of(dir_ / "rel" / "dir"), 0750u);
}

TEST_F(BaseFiles, CreateDirAllRefusesAFileOnThePath) {
    base::write_file_in_place(dir_ / "file", std::string_view("x")).value();
    for (const auto& p : {dir_ / "file", dir_ / "file" / "sub"}) {
        auto r = base::create_private_dir(p);
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_EQ(r.error().code.value(), ENOTDIR) << p;
        // For both paths the error names the file that blocks the way, not the deeper folder that
        // was asked for.
        EXPECT_EQ(r.error().path, dir_ / "file") << p;
    }
    EXPECT_FALSE(base::create_dir_all("").has_value());
}

// Unlike create_dir_all, an existing folder is an error here, so a caller that succeeds knows it
// made the folder itself. A missing parent is an error as well.
TEST_F(BaseFiles, CreateDirIsOneLevelAndExclusive) {
    ::umask(022);
    ASSERT_TRUE(base::create_dir(dir_ / "stage").has_value());
    EXPECT_EQ(mode_of(dir_ / "stage"), 0755u);
    auto again = base::create_dir(dir_ / "stage");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().code.value(), EEXIST);
    auto deep = base::create_dir(dir_ / "a" / "b");
    ASSERT_FALSE(deep.has_value());
    EXPECT_TRUE(deep.error().not_found());
}

TEST_F(BaseFiles, PrivateTempDir) {
    ::umask(0);
    auto a = base::create_private_temp_dir(dir_, "upload-");
    auto b = base::create_private_temp_dir(dir_, "upload-");
    // Both results are checked before they are dereferenced below; equal prefixes must still give
    // two different folders.
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->parent_path(), dir_);
    EXPECT_EQ(a->filename().string().rfind("upload-", 0), 0u);
    // Six characters are added to the prefix, so "upload-" gives names of 13 characters.
    EXPECT_EQ(a->filename().string().size(), std::string("upload-XXXXXX").size());
    EXPECT_EQ(mode_of(*a), 0700u);
    EXPECT_TRUE(base::create_private_temp_dir(dir_ / "missing", "x").error().not_found());
}

TEST(BaseTempDir, FollowsTmpdir) {
    const char* saved = std::getenv("TMPDIR");
    // Copied because the setenv calls below may invalidate the pointer that getenv returned.
    const std::string old = saved != nullptr ? saved : "";
    ::setenv("TMPDIR", "/var/tmp/custom", 1);
    EXPECT_EQ(base::system_temp_dir(), fs::path("/var/tmp/custom"));
    ::setenv("TMPDIR", "", 1);
    // An empty TMPDIR counts as unset; used as it stands, it would give an empty path.
    EXPECT_EQ(base::system_temp_dir(), fs::path("/tmp"));
    ::unsetenv("TMPDIR");
    EXPECT_EQ(base::system_temp_dir(), fs::path("/tmp"));
    // Nothing to do when the variable was unset at the start, since the line above has just
    // removed it again.
    if (saved != nullptr) ::setenv("TMPDIR", old.c_str(), 1);
}

TEST_F(BaseFiles, ExclusiveCreation) {
    ::umask(077);
    const auto p = dir_ / "upload.bin";
    {
        // The inner scope closes the descriptor before the file is read back. Mode 0640 must come
        // out in full although umask 077 would cut it to 0600.
        auto fd = base::create_exclusive(p, 0640);
        ASSERT_TRUE(fd.has_value()) << fd.error().describe();
        ASSERT_TRUE(fd->valid());
        EXPECT_EQ(::write(fd->get(), "data", 4), 4);
        // Close-on-exec keeps the descriptor from being inherited by programs started later.
        EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(slurp(p), "data");
    EXPECT_EQ(mode_of(p), 0640u);

    // An existing file, a symbolic link to a missing file and one to an existing file are all refused.
    fs::create_symlink(dir_ / "missing-target", dir_ / "dangling");
    fs::create_symlink(p, dir_ / "link");
    // Refusing the dangling link matters most: an open that followed it would create
    // "missing-target", and the check after the loop makes sure that did not happen.
    for (const auto& taken : {p, dir_ / "dangling", dir_ / "link"}) {
        auto r = base::create_exclusive(taken);
        ASSERT_FALSE(r.has_value()) << taken;
        EXPECT_EQ(r.error().code.value(), EEXIST) << taken;
        EXPECT_EQ(r.error().message, "File exists (os error 17)");
    }
    EXPECT_FALSE(fs::exists(dir_ / "missing-target"));
    EXPECT_EQ(slurp(p), "data");
}

// A pipe makes closing visible: read returns 0 only once every write descriptor is closed. If a
// move lost the descriptor, the read below would wait for ever.
TEST(BaseUniqueFd, ClosesAndMoves) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int read_end = fds[0];
    {
        base::UniqueFd a(fds[1]);
        base::UniqueFd b(std::move(a));
        // Reading a moved-from object is intended here: the source must give up the descriptor, or
        // two objects would close the same number.
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), fds[1]);
        base::UniqueFd c;
        c = std::move(b);
        EXPECT_EQ(c.get(), fds[1]);
    }
    // The write end is closed: reading sees end of file.
    char ch;
    EXPECT_EQ(::read(read_end, &ch, 1), 0);
    base::UniqueFd r(read_end);
    // release hands the descriptor back to the caller, so the destructor leaves it alone and the
    // test has to close it by hand.
    const int raw = r.release();
    EXPECT_EQ(raw, read_end);
    EXPECT_FALSE(r.valid());
    ::close(raw);
}

TEST_F(BaseFiles, ReadAtMost) {
    const auto p = dir_ / "f";
    base::write_file_in_place(p, std::string(100, 'x')).value();
    base::write_file_in_place(dir_ / "empty", std::string_view("")).value();

    // The reader that asks for the size first and the one for small files come to the same outcomes.
    using Reader = base::FileResult<std::string> (*)(const std::filesystem::path&, std::size_t);
    for (Reader read : {Reader(&base::read_file_at_most), Reader(&base::read_small_file)}) {
        struct Case {
            std::size_t max;
            bool ok;
        };
        // The limit is inclusive: 100 bytes pass with 100 and fail with 99. SIZE_MAX checks the
        // arithmetic at the top end, where adding one to the limit would wrap to 0.
        for (const auto& c : {Case{100, true}, Case{101, true}, Case{SIZE_MAX, true}, Case{99, false}, Case{0, false}}) {
            auto r = read(p, c.max);
            ASSERT_EQ(r.has_value(), c.ok) << c.max;
            if (c.ok) {
                EXPECT_EQ(*r, std::string(100, 'x'));
            } else {
                EXPECT_EQ(r.error().kind, base::FileError::Kind::TooLarge);
                EXPECT_EQ(r.error().message, "file exceeds " + std::to_string(c.max) + " bytes");
                EXPECT_EQ(r.error().path, p);
            }
        }

        // An empty file fits even a limit of 0, while the 100-byte file above is refused with it.
        EXPECT_EQ(read(dir_ / "empty", 0).value(), "");

        auto missing = read(dir_ / "missing", 10);
        ASSERT_FALSE(missing.has_value());
        EXPECT_TRUE(missing.error().not_found());
        EXPECT_EQ(missing.error().kind, base::FileError::Kind::NotFound);

        auto folder = read(dir_, 10);
        ASSERT_FALSE(folder.has_value());
        // A folder is told apart from a missing file: the kind is Other, and the code tells why.
        EXPECT_EQ(folder.error().kind, base::FileError::Kind::Other);
        EXPECT_EQ(folder.error().code.value(), EISDIR);
    }
}

TEST_F(BaseFiles, ReadAtMostBoundsFilesWithoutASize) {
    // A pipe-like file reports no size; the limit still holds.
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO waits until the other end is opened too, so reader and writer must be
    // separate processes. The child writes 5000 bytes against a limit of 4096.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        const std::string data(5000, 'p');
        const bool ok = fd >= 0 && ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        ::_exit(ok ? 0 : 1);
    }
    auto r = base::read_file_at_most(fifo, 4096);
    // waitpid collects the child so that no zombie remains. Its status is not compared, because
    // the reader may stop early and the outcome of the read is what counts.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, base::FileError::Kind::TooLarge);
}

TEST_F(BaseFiles, MoveAsideNeverOverwrites) {
    const auto p = dir_ / "identity.json";
    base::write_file_in_place(p, std::string_view("one")).value();
    auto first = base::move_aside(p, "corrupt");
    ASSERT_TRUE(first.has_value()) << first.error().describe();
    EXPECT_EQ(first->parent_path(), dir_);
    const std::string name = first->filename().string();
    ASSERT_EQ(name.rfind("identity.json.corrupt-", 0), 0u) << name;
    const std::string millis = name.substr(std::string("identity.json.corrupt-").size());
    ASSERT_FALSE(millis.empty());
    EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << name;
    // Shows that the suffix is in milliseconds: a count of seconds has ten digits today and would
    // stay far below this bound.
    EXPECT_GT(std::stoll(millis), 1'600'000'000'000LL);
    EXPECT_FALSE(fs::exists(p));
    EXPECT_EQ(slurp(*first), "one");

    // Files already holding the next names (as when two files go aside within one millisecond) stay.
    const std::string stamp = millis;
    std::vector<fs::path> seen = {*first};
    // These moves follow so quickly that several may fall within one millisecond. Each must still
    // get a name not seen before, and the first file must keep its content.
    for (int i = 0; i < 3; ++i) {
        base::write_file_in_place(p, "again " + std::to_string(i)).value();
        auto next = base::move_aside(p, "corrupt");
        ASSERT_TRUE(next.has_value());
        for (const auto& s : seen) EXPECT_NE(*next, s);
        EXPECT_EQ(slurp(*next), "again " + std::to_string(i));
        seen.push_back(*next);
    }
    EXPECT_EQ(slurp(*first), "one");

}

TEST_F(BaseFiles, MoveAsideTakesACounterWhenTheNameIsTaken) {
    const auto p = dir_ / "endpoint.json";
    base::write_file_in_place(p, std::string_view("bad")).value();
    // Occupy every name the next few seconds could give, so the counter must be used.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Takes 5005 names, from 5 ms before now to 5 seconds after, since move_aside reads the clock
    // itself. It must run within that span, or it would find a free name and add no counter.
    for (auto t = now - 5; t < now + 5000; ++t) {
        base::write_file_in_place(dir_ / ("endpoint.json.corrupt-" + std::to_string(t)), std::string_view("old"))
            .value();
    }
    auto r = base::move_aside(p, "corrupt");
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    const std::string name = r->filename().string();
    // The counter goes behind the time, as in "endpoint.json.corrupt-<time>-1". Cutting off these
    // two characters gives the occupied name, whose old content is checked below.
    EXPECT_EQ(name.substr(name.size() - 2), "-1") << name;
    EXPECT_EQ(slurp(*r), "bad");
    EXPECT_EQ(slurp(dir_ / name.substr(0, name.size() - 2)), "old");
}

TEST_F(BaseFiles, MoveAsideOfMissingFileFails) {
    auto r = base::move_aside(dir_ / "absent", "corrupt");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().not_found());
    // The error names the file to be moved, not the new name it would have had.
    EXPECT_EQ(r.error().path, dir_ / "absent");
}

TEST_F(BaseFiles, RenameNoReplace) {
    base::write_file_in_place(dir_ / "a", std::string_view("A")).value();
    base::write_file_in_place(dir_ / "b", std::string_view("B")).value();
    auto r = base::rename_no_replace(dir_ / "a", dir_ / "b");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code.value(), EEXIST);
    // The destination is named, since it is what stands in the way; both files must be left as
    // they were.
    EXPECT_EQ(r.error().path, dir_ / "b");
    EXPECT_EQ(slurp(dir_ / "a"), "A");
    EXPECT_EQ(slurp(dir_ / "b"), "B");

    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    // A dangling link still occupies its name. A check with fs::exists would follow it, find
    // nothing and take the name as free.
    EXPECT_FALSE(base::rename_no_replace(dir_ / "a", dir_ / "dangling").has_value());

    ASSERT_TRUE(base::rename_no_replace(dir_ / "a", dir_ / "c").has_value());
    EXPECT_EQ(slurp(dir_ / "c"), "A");
    EXPECT_FALSE(fs::exists(dir_ / "a"));
}

}  // namespace

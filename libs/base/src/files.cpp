/*
 * Wraps POSIX file calls so that the FileResult functions report a failure as a FileError holding
 * the errno, its text and the path concerned, while UniqueFd owns the open descriptors. The
 * whole-file writers send their bytes through write_fully, either into a temporary file that is
 * then renamed over the target or directly into the target. Both readers share one loop that stops
 * at most one byte past the caller's limit. move_aside builds on rename_no_replace and depends on
 * which path that function puts in its error. An errno must be saved before any clean-up call,
 * since that call can overwrite it.
 */
#include "base/files.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

namespace fs = std::filesystem;

std::string os_error_text(int errnum) {
    return fmt::format("{} (os error {})", std::system_category().message(errnum), errnum);
}

std::string os_error_text(const std::error_code& code) {
    // Only codes of these two categories are errno numbers, so only they get the "(os error N)"
    // ending; a code of another category keeps just its own message.
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return os_error_text(code.value());
    }
    return code.message();
}

FileError FileError::from_errno(int errnum, fs::path path) {
    FileError e;
    // ENOENT alone becomes NotFound. TooLarge is never chosen here; too_large_error sets it on the
    // finished error.
    e.kind = errnum == ENOENT ? Kind::NotFound : Kind::Other;
    e.code = std::error_code(errnum, std::system_category());
    e.path = std::move(path);
    e.message = os_error_text(errnum);
    return e;
}

std::string FileError::describe() const { return fmt::format("{}: {}", message, path.string()); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Ownership moves over: other is left with -1, and the descriptor held here before is closed
    // by reset.
    if (this != &other) reset(other.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// The old descriptor is closed first, so fd must not be the one already held. The result of close
// is dropped here; code that has written data goes through close_checked instead.
void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// The default argument is evaluated at each call, so a plain fail(path) must directly follow the
// failing system call. Where clean-up comes between, the caller saves errno and passes it in.
std::unexpected<FileError> fail(const fs::path& path, int errnum = errno) {
    return std::unexpected(FileError::from_errno(errnum, path));
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}


// Closing reports write-back errors on some file systems, so its result matters.
int close_checked(UniqueFd& fd) {
    // The descriptor is released before closing, so the destructor cannot close the same number
    // again after it may have been reused. Linux frees the descriptor even when close reports
    // EINTR, so that counts as success and must not be retried.
    const int r = ::close(fd.release());
    return r == 0 || errno == EINTR ? 0 : errno;
}

// A bare name such as "a.txt" has an empty parent, which open would refuse, so "." stands in for
// it.
fs::path folder_of(const fs::path& path) {
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

std::string random_suffix() {
    std::uint64_t value = 0;
    // The clock and process id are only a fallback that makes names differ. Uniqueness does not
    // rest on the suffix, because the caller opens with O_EXCL and tries again on a clash.
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                static_cast<std::uint64_t>(::getpid());
    }
    return fmt::format("{:016x}", value);
}

int sync_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return errno;
    // Some file systems cannot sync a folder; the rename has happened all the same.
    if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != EROFS) return errno;
    return 0;
}

std::int64_t unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

FileResult<void> write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    const std::string name = path.filename().string();
    // A path such as "dir/" or "a/.." names a folder and leaves no file name to rename onto.
    if (name.empty() || name == "." || name == "..") return fail(path, EISDIR);
    const fs::path folder = folder_of(path);

    // A hidden name in the same folder, so the rename stays on one file system; the name is cut so that
    // the temporary name stays within the file-name limit.
    UniqueFd fd;
    fs::path temp;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        // At most 1 + 200 + 5 + 16 = 222 bytes, below the usual limit of 255. The cut counts
        // bytes, so it may split a multi-byte character, but only in the temporary name.
        temp = folder / fmt::format(".{}.tmp-{}", name.substr(0, 200), random_suffix());
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        // Only a name clash is worth another random suffix; other errors, such as a missing
        // folder, end the loop at once.
        if (!fd && errno != EEXIST) return fail(path);
    }
    if (!fd) return fail(path, EEXIST);

    int err = 0;
    // open filters the mode through the umask, so it is set again on the descriptor to be exact.
    if (::fchmod(fd.get(), mode) != 0) err = errno;
    if (err == 0) err = write_fully(fd.get(), bytes);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at an empty or partial file.
    if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
    if (err == 0) err = close_checked(fd);
    // rename swaps the name in one step, so readers see either the old content or the new. If path
    // is a symbolic link, the link itself is replaced.
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        // Does nothing when close_checked has already taken the descriptor. The error is safe in
        // err, so the unlink that follows cannot disturb it.
        fd.reset();
        ::unlink(temp.c_str());
        return fail(path, err);
    }
    // An error naming the folder rather than path means the new content is already in place, but
    // the rename may not survive a crash.
    if (const int e = sync_folder(folder); e != 0) return fail(folder, e);
    return {};
}

FileResult<void> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
    return write_file_atomic(path, bytes_of(bytes), mode);
}

FileResult<void> write_file_in_place(const fs::path& path, std::span<const std::uint8_t> bytes, mode_t mode) {
    // An existing file is emptied at once and keeps its mode and its links; mode, less the umask,
    // matters only when the file is created. A later failure leaves the file empty or partly
    // written.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return fail(path);
    if (const int e = write_fully(fd.get(), bytes); e != 0) return fail(path, e);
    if (const int e = close_checked(fd); e != 0) return fail(path, e);
    return {};
}

FileResult<void> write_file_in_place(const fs::path& path, std::string_view bytes, mode_t mode) {
    return write_file_in_place(path, bytes_of(bytes), mode);
}

namespace {

FileResult<void> make_dirs(const fs::path& path, mode_t mode, bool exact_mode) {
    if (path.empty()) return fail(path, ENOENT);
    // Walk down from the root, creating what is missing; a folder made by someone else meanwhile is fine.
    fs::path current;
    for (const auto& part : path.lexically_normal()) {
        // A trailing slash yields an empty last part. The root "/" is a part too: mkdir fails on
        // it, and the stat below accepts it.
        if (part.empty()) continue;
        current /= part;
        if (::mkdir(current.c_str(), mode) == 0) {
            // Only folders created by this call get the exact mode; those that already existed are
            // left as they are.
            if (exact_mode && ::chmod(current.c_str(), mode) != 0) return fail(current);
            continue;
        }
        const int err = errno;
        struct stat st {};
        if (::stat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(current, ENOTDIR);
            continue;
        }
        // After EEXIST the name is there but stat failed, as with a dangling link, so stat's error
        // says more. Otherwise mkdir's own error is the cause.
        return fail(current, err == EEXIST ? errno : err);
    }
    return {};
}

}  // namespace

FileResult<void> create_dir_all(const fs::path& path, mode_t mode) { return make_dirs(path, mode, false); }

FileResult<void> create_private_dir(const fs::path& path) { return make_dirs(path, 0700, true); }

FileResult<void> create_dir(const fs::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) != 0) return fail(path);
    return {};
}

fs::path system_temp_dir() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path("/tmp");
}

FileResult<fs::path> create_private_temp_dir(const fs::path& parent, std::string_view prefix) {
    // mkdtemp creates the folder exclusively with mode 0700.
    std::string templ = (parent / fmt::format("{}XXXXXX", prefix)).string();
    // mkdtemp overwrites the six X characters in templ, so after success templ holds the real
    // name.
    if (::mkdtemp(templ.data()) == nullptr) return fail(templ);
    return fs::path(templ);
}

FileResult<UniqueFd> create_exclusive(const fs::path& path, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return fail(path);
    if (::fchmod(fd.get(), mode) != 0) {
        const int err = errno;
        // The file was created by this call, so it is removed again rather than left with the
        // wrong mode.
        fd.reset();
        ::unlink(path.c_str());
        return fail(path, err);
    }
    return fd;
}

namespace {

std::unexpected<FileError> too_large_error(const fs::path& path, std::size_t max_bytes) {
    FileError e = FileError::from_errno(EFBIG, path);
    e.kind = FileError::Kind::TooLarge;
    e.message = fmt::format("file exceeds {} bytes", max_bytes);
    return std::unexpected(std::move(e));
}

// The rest of an open file, up to one byte past the limit. The size may change under us and some files report
// none, so this reads until the end or one byte too many.
FileResult<std::string> read_to_end_at_most(int fd, const fs::path& path, std::size_t max_bytes) {
    const auto too_large = [&] { return too_large_error(path, max_bytes); };
    std::string out;
    // One extra byte tells a file of exactly max_bytes from a longer one: with a limit of 10,
    // reading 11 bytes proves it too large. SIZE_MAX is kept as it is because adding one would
    // wrap to 0.
    const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    char buffer[65536];
    while (out.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - out.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(path);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    if (out.size() > max_bytes) return too_large();
    return out;
}

}  // namespace

FileResult<std::string> read_file_at_most(const fs::path& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(path);
    // Refuses a large regular file before reading it. Other kinds have no dependable size, and a
    // file may still grow, so the read below enforces the limit again.
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large_error(path, max_bytes);
    return read_to_end_at_most(fd.get(), path, max_bytes);
}

FileResult<std::string> read_small_file(const fs::path& path, std::size_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(path);
    return read_to_end_at_most(fd.get(), path, max_bytes);
}

FileResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EEXIST blames the target and other errors blame the source; move_aside relies on this to
    // recognise a taken name.
    if (errno != EINVAL && errno != ENOSYS) return fail(errno == EEXIST ? to : from);
    // File systems without RENAME_NOREPLACE: a hard link also refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(errno == EEXIST ? to : from);
    // For a moment both names refer to the same file. If the old one cannot be removed, the new
    // one is taken away so that the call leaves things as they were.
    if (::unlink(from.c_str()) != 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return fail(from, err);
    }
    return {};
}

FileResult<fs::path> move_aside(const fs::path& path, std::string_view reason) {
    const std::string base_name = fmt::format("{}.{}-{}", path.filename().string(), reason, unix_millis());
    const fs::path folder = path.parent_path();
    for (int n = 0; n < 1000; ++n) {
        // Tries the plain name, then "-1" up to "-999". For "a.db" with reason "bad" at
        // 1700000000000 the first is "a.db.bad-1700000000000" and the second adds "-1".
        const fs::path target = folder / (n == 0 ? base_name : fmt::format("{}-{}", base_name, n));
        auto moved = rename_no_replace(path, target);
        if (moved) return target;
        // Only a taken target leads to another try; a different error would repeat for every name.
        if (moved.error().code.value() != EEXIST || moved.error().path != target) {
            return std::unexpected(moved.error());
        }
    }
    return fail(path, EEXIST);
}

FileResult<void> set_mode(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) return fail(path);
    return {};
}

int write_fully(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may accept fewer bytes than asked, so the loop goes on from done. Empty input
        // makes no call and returns 0. Errors are returned as the errno value.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int write_fully(int fd, std::string_view bytes) { return write_fully(fd, bytes_of(bytes)); }

std::vector<std::string> path_components(const std::filesystem::path& path) {
    std::vector<std::string> out;
    for (const auto& part : path) {
        const std::string& name = part.native();
        if (name.empty()) continue;
        // A leading "." is kept and later ones are dropped: "./a/./b/" gives ".", "a", "b". ".."
        // is kept, and an absolute path starts with "/".
        if (name == "." && !out.empty()) continue;
        out.push_back(name);
    }
    return out;
}

}  // namespace base

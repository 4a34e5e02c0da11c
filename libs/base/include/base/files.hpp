// File helpers: atomic writes, private folders, exclusive creation, bounded reads, setting bad files aside.
//
// Every function blocks; call them from the blocking pool, not from the runtime's threads or the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <vector>

namespace base {

// The system's description of an OS error followed by its number: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& code);

struct FileError {
    enum class Kind {
        NotFound,  // the path (or a folder on it) does not exist
        TooLarge,  // the file is bigger than the caller allows
        Other,     // any other failure; see `code`
    };
    Kind kind = Kind::Other;
    std::error_code code;           // the OS error (EFBIG for TooLarge)
    std::filesystem::path path;     // the path the failing operation was about
    std::string message;            // readable text, e.g. "No such file or directory (os error 2)"

    bool not_found() const noexcept { return kind == Kind::NotFound; }
    // "<message>: <path>" for logs and reports.
    std::string describe() const;

    static FileError from_errno(int errnum, std::filesystem::path path);
};

template <class T>
using FileResult = std::expected<T, FileError>;

// Owns a file descriptor and closes it on destruction.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    int release() noexcept;
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Writes everything to an open descriptor, retrying after signals and short writes: 0, or the errno that stopped it.
int write_fully(int fd, std::span<const std::uint8_t> bytes);
int write_fully(int fd, std::string_view bytes);

// The names along a path, so that paths compare as their parts do: repeated and trailing separators and inner "."
// say nothing (a leading "." stays). Links are not resolved.
std::vector<std::string> path_components(const std::filesystem::path& path);

// Writes the bytes to a temporary file in the same folder (created exclusively with `mode`), syncs it,
// renames it over `path` and syncs the folder. On any failure the temporary file is removed and the old
// content of `path` stays. The final file has exactly `mode` (the umask does not apply).
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                   mode_t mode = 0600);
FileResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Creates or truncates `path` and writes the bytes in place, without a temporary file: an interrupted write
// can leave a partial file. A new file gets `mode` less the umask (0666 gives the usual default permissions);
// an existing file keeps its mode.
FileResult<void> write_file_in_place(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                     mode_t mode = 0666);
FileResult<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes,
                                     mode_t mode = 0666);

// mkdir -p: the folders created here get `mode` less the umask (0777 gives the default permissions); folders
// that exist already are left as they are. A path component that exists but is not a folder fails (ENOTDIR).
FileResult<void> create_dir_all(const std::filesystem::path& path, mode_t mode = 0777);
// mkdir -p where every folder created here gets exactly 0700, whatever the umask; existing folders are left
// as they are.
FileResult<void> create_private_dir(const std::filesystem::path& path);

// Creates one folder that must not exist yet (EEXIST otherwise; parents are not created) with `mode` less the
// umask.
FileResult<void> create_dir(const std::filesystem::path& path, mode_t mode = 0777);

// The system's temporary folder: TMPDIR when it is set and not empty, otherwise "/tmp".
std::filesystem::path system_temp_dir();

// Creates a new folder "<prefix>XXXXXX" (random characters) inside `parent`, exclusively and with mode 0700.
FileResult<std::filesystem::path> create_private_temp_dir(const std::filesystem::path& parent,
                                                          std::string_view prefix);

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, opened for writing, with exactly `mode`.
// An existing file or symbolic link at `path` is refused (EEXIST).
FileResult<UniqueFd> create_exclusive(const std::filesystem::path& path, mode_t mode = 0600);

// Reads the whole file. A file bigger than max_bytes is refused, unread, with Kind::TooLarge and the message
// "file exceeds <max_bytes> bytes"; a missing file gives Kind::NotFound.
FileResult<std::string> read_file_at_most(const std::filesystem::path& path, std::size_t max_bytes);
// The same outcomes for a file that is expected to be small and is read often, without asking for its size first:
// a file bigger than max_bytes is refused only once max_bytes + 1 of its bytes have been read.
FileResult<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

// Renames `path` to "<name>.<reason>-<unix-ms>" in the same folder (e.g. "identity.json.corrupt-1700000000000")
// and returns the new path. An existing file is never overwritten: a taken name gets "-1", "-2", ... appended.
FileResult<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view reason);

// Renames `from` to `to` unless something exists at `to` (then EEXIST, and nothing changes).
FileResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// chmod, exactly `mode`.
FileResult<void> set_mode(const std::filesystem::path& path, mode_t mode);

}  // namespace base

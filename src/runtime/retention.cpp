/*
 * Lists the executables that one user's processes run and deletes runtime folders that nothing
 * needs. The collection has two stages: it first gathers candidate folders, paths to keep and live
 * executables, and only then removes the candidates that hold none of those paths. Paths are
 * compared as lists of components with links resolved, so both sides must have the same form. An
 * error in the first stage returns at once, before the first removal.
 */
#include "runtime/retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/text.hpp"
#include "runtime/bundled_runtime.hpp"

namespace bundled_runtime::retention {

namespace {

namespace fs = std::filesystem;

std::string error_text(int errnum) { return base::os_error_text(errnum); }
std::string error_text(const std::error_code& code) { return base::os_error_text(code); }


// Compares whole components, so /s/rt-10/bun does not lie in /s/rt-1, as a plain text prefix would
// claim. A folder lies inside itself. The size test must come first, because std::equal reads as
// many components of the path as the folder has.
bool lies_inside(const std::vector<std::string>& path, const std::vector<std::string>& folder) {
    return path.size() >= folder.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

// The whole file, or the errno of the first failure. Files under /proc report no size, so this reads to the end.
std::expected<std::string, int> read_whole(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    std::string out;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Digits alone are not enough: 4294967296 passes the loop but overflows 32 bits, so from_chars
// reports an error and the name is refused.
bool is_process_number(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (c < '0' || c > '9') return false;
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
    return ec == std::errc() && end == name.data() + name.size();
}

// Whether a store entry is a runtime folder by its own manifest; anything unreadable or foreign is not.
bool is_runtime_folder(const fs::path& home, const fs::path& entry) {
    auto text = read_whole(entry / "manifest.json");
    if (!text || !base::is_valid_utf8(*text)) return false;
    auto manifest = read_manifest(*text);
    if (!manifest || !validate_manifest(*manifest)) return false;
    // The folder derived from the manifest must be this very entry, so a renamed or copied runtime
    // folder does not count as one and is left alone.
    return base::path_components(runtime_directory(home, *text, *manifest)) == base::path_components(entry);
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> live_executables(const ProcessTable& processes) {
    std::error_code ec;
    fs::directory_iterator it(processes.root, ec);
    if (ec) return std::unexpected(error_text(ec));
    std::vector<fs::path> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(error_text(ec));
        const std::string name = base::utf8_lossy(it->path().filename().native());
        if (!is_process_number(name)) continue;
        const fs::path folder = processes.root / name;

        struct stat attributes {};
        if (::stat(folder.c_str(), &attributes) != 0) {
            if (errno == ENOENT) continue;  // the process ended
            return std::unexpected(error_text(errno));
        }
        // Comes before the link is read: the links of other users' processes are commonly
        // unreadable, and such a failure would end the whole listing.
        if (attributes.st_uid != processes.user) continue;

        std::error_code link_error;
        fs::path target = fs::read_symlink(folder / "exe", link_error);
        if (!link_error) {
            out.push_back(std::move(target));
            continue;
        }
        if (link_error != std::errc::no_such_file_or_directory) return std::unexpected(error_text(link_error));

        // Only a zombie has no executable for a harmless reason; anything else might run from any folder.
        auto stat_text = read_whole(folder / "stat");
        if (!stat_text) {
            if (stat_text.error() == ENOENT) continue;
            return std::unexpected(error_text(stat_text.error()));
        }
        // The program name in parentheses may itself hold a parenthesis and a space, so the last
        // match is taken. In 42 (a) b) Z 1 it is at index 8, and the state letter is at 10.
        const auto close = stat_text->rfind(") ");
        if (close != std::string::npos && close + 2 < stat_text->size() && (*stat_text)[close + 2] == 'Z') continue;
        return std::unexpected(error_text(link_error));
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop, so the
    // error has to be looked at here.
    if (ec) return std::unexpected(error_text(ec));
    return out;
}

std::expected<void, std::string> collect_after_healthy(const fs::path& home, const std::vector<fs::path>& keep,
                                                       const ProcessTable& processes) {
    const fs::path store = home / "tools" / "desktop-runtime";
    struct stat store_attributes {};
    // lstat does not follow a link, so a store that is a link to a folder is refused as
    // redirected.
    if (::lstat(store.c_str(), &store_attributes) != 0) return std::unexpected(error_text(errno));
    if (!S_ISDIR(store_attributes.st_mode)) return std::unexpected(std::string(redirected_store_sentence));
    if (auto assured = ensure_directory(store); !assured) return std::unexpected(std::move(assured.error()));

    std::vector<fs::path> candidates;
    std::error_code ec;
    fs::directory_iterator it(store, ec);
    if (ec) return std::unexpected(error_text(ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(error_text(ec));
        // The status is that of the entry itself, so a link to a folder never becomes a candidate.
        const fs::file_status kind = it->symlink_status(ec);
        if (ec) return std::unexpected(error_text(ec));
        if (!fs::is_directory(kind)) continue;
        const fs::path entry = it->path();
        if (!is_runtime_folder(home, entry)) continue;
        fs::path canonical = fs::canonical(entry, ec);
        if (ec) return std::unexpected(error_text(ec));
        candidates.push_back(std::move(canonical));
    }
    if (ec) return std::unexpected(error_text(ec));

    std::vector<std::vector<std::string>> kept;
    for (const auto& path : keep) {
        const fs::path canonical = fs::canonical(path, ec);
        if (ec) return std::unexpected(error_text(ec));
        kept.push_back(base::path_components(canonical));
    }
    auto live = live_executables(processes);
    if (!live) return std::unexpected(std::move(live.error()));
    // Taken as reported, since resolving could fail: once a running file has been deleted, Linux
    // adds a suffix to the link's text, as in /s/rt/bun (deleted), and that still lies inside
    // /s/rt.
    for (const auto& path : *live) kept.push_back(base::path_components(path));

    for (const auto& candidate : candidates) {
        const auto folder = base::path_components(candidate);
        bool wanted = false;
        for (const auto& path : kept) wanted = wanted || lies_inside(path, folder);
        if (wanted) continue;
        fs::remove_all(candidate, ec);
        if (ec) return std::unexpected(error_text(ec));
    }
    return {};
}

}  // namespace bundled_runtime::retention

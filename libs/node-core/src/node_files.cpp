/*
 * Narrows the base file helpers to what node code needs to tell apart: a failed read becomes a
 * ReadFailure, and folder, rename and write errors become plain message strings. The two mutexes
 * are only handed out here and no function locks them, so a caller doing a read-change-write cycle
 * has to hold one around the whole cycle. In such a cycle set_aside_if_unusable belongs before
 * write_node_file, which replaces whatever is at the path.
 */
#include "node_files.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

namespace node_core::detail {

std::mutex& node_files_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::mutex& credentials_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::expected<std::string, ReadFailure> read_node_text(const std::filesystem::path& path) {
    // Read often (the consent file, whenever it has changed): the read's own end stands in for a size check.
    auto text = base::read_small_file(path, kMaxNodeFileBytes);
    if (!text) return std::unexpected(text.error().not_found() ? ReadFailure::Missing : ReadFailure::Unreadable);
    if (!base::is_valid_utf8(*text)) return std::unexpected(ReadFailure::Unreadable);
    return std::move(*text);
}

std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    auto created = base::create_private_dir(dir);
    if (!created) return std::unexpected(created.error().message);
    return {};
}

std::expected<void, std::string> set_aside_if_unusable(const std::filesystem::path& path,
                                                       const std::function<bool(std::string_view)>& usable) {
    auto text = read_node_text(path);
    if (!text && text.error() == ReadFailure::Missing) return {};
    // An unreadable file skips this test and is moved like a refused one; `usable` only ever sees
    // valid UTF-8.
    if (text && usable(*text)) return {};
    auto moved = base::move_aside(path, "corrupt");
    if (!moved) return std::unexpected(moved.error().message);
    return {};
}

std::expected<void, std::string> write_node_file(const std::filesystem::path& path, std::string_view text) {
    // A bare file name has an empty parent, which ensure_dir accepts.
    if (auto dir = ensure_dir(path.parent_path()); !dir) return dir;
    auto written = base::write_file_atomic(path, text, 0600);
    if (!written) return std::unexpected(written.error().message);
    return {};
}

}  // namespace node_core::detail

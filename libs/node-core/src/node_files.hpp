// Reading and writing the node's small state files ("endpoint.json", "consent.json", the identity secret and
// device token files): bounded reads, 0700 folders, atomic 0600 replacement, and unusable files set aside
// instead of being overwritten.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace node_core::detail {

// Node files are a few hundred bytes; anything far larger is not one of ours.
inline constexpr std::size_t kMaxNodeFileBytes = 1 << 20;

// Serialises read-change-write cycles of the node's files (endpoint, consent) within the process.
std::mutex& node_files_mutex();
// Serialises loading or creating the identity and storing the device token within the process. Kept apart
// from the file lock because credential store calls can wait on the desktop's keyring for a long time.
std::mutex& credentials_mutex();

enum class ReadFailure { Missing, Unreadable };

// The whole file as UTF-8 text. Missing: no such file. Unreadable: any other failure, a file over the
// size limit or text that is not UTF-8.
std::expected<std::string, ReadFailure> read_node_text(const std::filesystem::path& path);

// Creates the folder and its missing parents with mode 0700. The empty path (the current folder) is left
// alone. The error is the operating system's text.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir);

// When the file exists and `usable` refuses its content (or it cannot be read at all), renames it to
// "<name>.corrupt-<ms>" so that the next write does not destroy it.
std::expected<void, std::string> set_aside_if_unusable(const std::filesystem::path& path,
                                                       const std::function<bool(std::string_view)>& usable);

// ensure_dir of the parent, then an atomic replacement with mode 0600.
std::expected<void, std::string> write_node_file(const std::filesystem::path& path, std::string_view text);

}  // namespace node_core::detail

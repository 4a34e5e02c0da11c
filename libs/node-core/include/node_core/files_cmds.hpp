// The file commands: `fs.listDir` lists the sub-folders of one absolute folder; `terminal.upload` stores one
// base64 file in a fresh private staging folder under the temporary folder.
//
// Both block on the file system: call them from the blocking pool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node_core/command_result.hpp"

namespace node_core::files {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxUploadNameBytes = 255;
inline constexpr std::size_t kMaxUploadBytes = 16777216;
inline constexpr std::size_t kMaxUploadBase64Chars = 22369625;  // refused from this length on
inline constexpr std::size_t kMaxStoredNameBytes = 180;
inline constexpr std::string_view kStagingPrefix = "tarnwick-terminal-upload-";

// {"path", "parent" (when there is one), "home", "entries": [{"name", "path", "hidden" when true}]}: the
// sub-folders (symbolic links to folders included), visible ones first, each group in byte order of names.
// No path or a blank one lists HOME.
CommandResult list_dir_payload(const std::optional<std::string>& path);

// The parent of an absolute or relative path by its components, as the text before the last component with
// trailing separators removed; none for the root folder or a path without components.
std::optional<std::string> parent_path_text(std::string_view path);

// The last "/"- or "\"-separated part, trimmed, with every character outside [A-Za-z0-9._-] as "_", cut to
// 180 bytes, outer dots removed; "upload" when nothing is left. Never names a folder or leaves one.
std::string sanitize_upload_name(std::string_view name);

// Stores "contentBase64" (standard, padded) as `sanitize_upload_name("name")` in a new staging folder
// "tarnwick-terminal-upload-<pid>-<ns>" (mode 0700, created exclusively) with O_EXCL|O_NOFOLLOW and mode
// 0600; answers {"path", "size"}.
CommandResult terminal_upload_payload(const Json& params);

}  // namespace node_core::files

// The file commands: listing sub-folders and storing uploads in private staging folders.
#include "node_core/files_cmds.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "node_core/config.hpp"

namespace node_core::files {
namespace {

std::string join(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());  // one allocation per path, not one for the folder and a second
    out += folder;
    if (!out.ends_with('/')) out += '/';
    out += name;
    return out;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct Entry {
    std::string name;
    std::string path;
    bool hidden = false;
};

std::uint64_t unix_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// A new staging folder that did not exist before: a name that is taken is never reused.
base::FileResult<std::filesystem::path> create_staging_folder() {
    auto temp = base::system_temp_dir();
    if (auto made = base::create_dir_all(temp); !made) return std::unexpected(made.error());
    std::uint64_t last = 0;
    base::FileError error;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t nanos = std::max(unix_nanos(), attempt == 0 ? 0 : last + 1);
        last = nanos;
        auto folder = temp / fmt::format("{}{}-{}", kStagingPrefix, ::getpid(), nanos);
        auto made = base::create_dir(folder, 0700);
        if (made) {
            (void)base::set_mode(folder, 0700);
            return folder;
        }
        error = made.error();
        if (error.code != std::errc::file_exists) break;
    }
    return std::unexpected(error);
}

base::FileResult<void> write_new_file(const std::filesystem::path& path, const base::Bytes& bytes) {
    auto fd = base::create_exclusive(path, 0600);
    if (!fd) return std::unexpected(fd.error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd->get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(base::FileError::from_errno(n < 0 ? errno : EIO, path));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool is_name_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'.' ||
           c == U'_' || c == U'-';
}

}  // namespace

std::optional<std::string> parent_path_text(std::string_view path) {
    // Component ends: the root counts as a component ending after its "/"; empty and "." parts are skipped.
    struct Component {
        std::size_t end;
        bool root;
    };
    std::vector<Component> components;
    std::size_t i = 0;
    if (path.starts_with('/')) {
        components.push_back({1, true});
        i = 1;
    }
    bool first = components.empty();
    while (i < path.size()) {
        std::size_t end = std::min(path.find('/', i), path.size());
        std::string_view part = path.substr(i, end - i);
        // A leading "." of a relative path is a component of its own; elsewhere it is skipped.
        if (!part.empty() && (part != "." || first)) components.push_back({end, false});
        first = false;
        i = end + 1;
    }
    if (components.empty() || components.back().root) return std::nullopt;
    if (components.size() == 1) return std::string();
    return std::string(path.substr(0, components[components.size() - 2].end));
}

CommandResult list_dir_payload(const std::optional<std::string>& path) {
    std::string home = env_text("HOME").value_or(".");
    std::string folder = (path && !base::trim_white_space(*path).empty()) ? *path : home;
    if (!folder.starts_with('/')) return command_error(kInvalidRequest, "fs.listDir path must be absolute");
    // opendir would read the path only up to its first NUL and list that prefix; no folder has such a name.
    if (folder.find('\0') != std::string::npos) {
        return command_error(kInvalidRequest,
                             fmt::format("fs.listDir failed: {} ({})", folder, base::os_error_text(ENOENT)));
    }

    // The folder's entries straight from the kernel into a buffer on the stack: opendir would add a status call
    // and a heap buffer of its own to every listing, which costs more than the listing of a small folder.
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!dir) {
        return command_error(kInvalidRequest,
                             fmt::format("fs.listDir failed: {} ({})", folder, base::os_error_text(errno)));
    }
    std::vector<Entry> entries;
    alignas(dirent64) char buffer[16384];
    for (;;) {
        const ssize_t filled = ::getdents64(dir.get(), buffer, sizeof buffer);
        if (filled < 0) {
            if (errno == EINTR) continue;
            return command_error(kInvalidRequest,
                                 fmt::format("fs.listDir failed: {} ({})", folder, base::os_error_text(errno)));
        }
        if (filled == 0) break;
        for (ssize_t at = 0; at < filled;) {
            const auto* item = reinterpret_cast<const dirent64*>(buffer + at);
            at += item->d_reclen;
            std::string_view raw(item->d_name);
            if (raw == "." || raw == "..") continue;
            // Anything but a folder counts only when it leads to a folder: a symbolic link, or an entry whose type
            // the file system does not tell, is looked up; any other type is known not to lead anywhere.
            if (item->d_type != DT_DIR) {
                if (item->d_type != DT_LNK && item->d_type != DT_UNKNOWN) continue;
                if (!is_folder(join(folder, raw))) continue;
            }
            std::string name = base::utf8_lossy(raw);
            std::string full = join(folder, name);
            entries.push_back(Entry{std::move(name), std::move(full), raw.starts_with('.')});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.hidden != b.hidden) return !a.hidden;
        return a.name < b.name;
    });

    // Built by assignment: a braced list would first be scanned for its shape and its values copied.
    Json list = Json::array();
    auto& items = list.get_ref<Json::array_t&>();
    items.reserve(entries.size());
    for (auto& entry : entries) {
        Json& item = items.emplace_back(Json::object());
        item["name"] = std::move(entry.name);
        item["path"] = std::move(entry.path);
        if (entry.hidden) item["hidden"] = true;
    }
    Json answer = Json::object();
    if (auto parent = parent_path_text(folder)) answer["parent"] = std::move(*parent);
    answer["path"] = std::move(folder);
    answer["home"] = std::move(home);
    answer["entries"] = std::move(list);
    return answer;
}

std::string sanitize_upload_name(std::string_view name) {
    if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
    name = base::trim_white_space(name);

    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        auto lead = static_cast<unsigned char>(name[i]);
        // One "_" per character: skip the continuation bytes of a multi-byte sequence.
        std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        len = std::min(len, name.size() - i);
        out += (len == 1 && is_name_char(lead)) ? static_cast<char>(lead) : '_';
        i += len;
    }
    if (out.size() > kMaxStoredNameBytes) out.resize(kMaxStoredNameBytes);
    std::size_t start = out.find_first_not_of('.');
    if (start == std::string::npos) return "upload";
    std::size_t end = out.find_last_not_of('.');
    return out.substr(start, end - start + 1);
}

CommandResult terminal_upload_payload(const Json& params) {
    const Json* name = nullptr;
    const Json* content = nullptr;
    if (params.is_object()) {
        if (auto it = params.find("name"); it != params.end()) name = &*it;
        if (auto it = params.find("contentBase64"); it != params.end()) content = &*it;
    }
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        return command_error(kInvalidRequest, "terminal upload name required");
    }
    const auto& name_text = name->get_ref<const std::string&>();
    if (name_text.size() > kMaxUploadNameBytes) return command_error(kInvalidRequest, "terminal upload name too long");
    if (!content || !content->is_string()) return command_error(kInvalidRequest, "terminal upload content required");

    // Decided on the text's length alone, so an oversized upload is refused before anything is decoded.
    const auto& text = content->get_ref<const std::string&>();
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    if (text.size() % 4 != 0 || text.size() >= kMaxUploadBase64Chars ||
        text.size() / 4 * 3 - padding > kMaxUploadBytes) {
        return command_error(kInvalidRequest,
                             fmt::format("terminal upload exceeds {} bytes or is not padded base64", kMaxUploadBytes));
    }
    auto bytes = base::base64_decode_standard_strict(text);
    if (!bytes) return command_error(kInvalidRequest, "invalid terminal upload encoding");

    auto folder = create_staging_folder();
    if (!folder) {
        return command_error(kUnavailable, fmt::format("terminal upload staging failed: {}", folder.error().message));
    }
    auto file = *folder / sanitize_upload_name(name_text);
    if (auto written = write_new_file(file, *bytes); !written) {
        return command_error(kUnavailable, fmt::format("terminal upload write failed: {}", written.error().message));
    }
    return Json{{"path", base::utf8_lossy(file.native())}, {"size", bytes->size()}};
}

}  // namespace node_core::files

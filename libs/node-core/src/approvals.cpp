// The exec approvals file: read with defaults, replaced under a hash check, socket token kept out of answers.
#include "node_core/approvals.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "node_core/config.hpp"

namespace node_core::approvals {
namespace {

// One set at a time, so that a hash check and its write are never interleaved with another set.
std::mutex& set_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The file's text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    auto bytes = base::read_file_at_most(path, std::numeric_limits<std::size_t>::max());
    if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

// The stored document as a value, or none when it is not a JSON object.
std::optional<Json> parse_object(std::string_view text) {
    auto parsed = base::json::parse(text, {.refuse_duplicate_keys = false});
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

bool is_version_one(const Json& version) {
    if (version.is_number_unsigned()) return version.get<std::uint64_t>() == 1;
    if (version.is_number_integer()) return version.get<std::int64_t>() == 1;
    return false;
}

const Json* socket_of(const Json& document) {
    auto it = document.find("socket");
    return (it != document.end() && it->is_object()) ? &*it : nullptr;
}

// Other local programs authenticate to the approvals socket with the stored token; a set that keeps the same
// socket path must not cut them off, while the token itself never travels through the gateway.
void keep_stored_token(Json& document, std::string_view current_text) {
    auto current = parse_object(current_text);
    if (!current) return;
    const Json* stored = socket_of(*current);
    auto incoming = document.find("socket");
    if (!stored || incoming == document.end() || !incoming->is_object()) return;
    auto stored_path = stored->find("path");
    auto stored_token = stored->find("token");
    auto incoming_path = incoming->find("path");
    if (stored_path == stored->end() || stored_token == stored->end() || incoming_path == incoming->end()) return;
    if (!stored_path->is_string() || !stored_token->is_string() || *stored_path != *incoming_path) return;
    (*incoming)["token"] = *stored_token;
}

// An existing policy is replaced as a whole (temporary file, then rename over it), so an interrupted set never
// leaves a half-written document that every later get refuses. The file behind a link is the one replaced, and
// it keeps its mode. A new file, or one owned by another user, is written in place: there is nothing to lose in
// the first case, and a rename would take the file away from its owner in the second.
base::FileResult<void> store_document(const std::filesystem::path& path, std::string_view bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        return base::write_file_in_place(path, bytes);
    }
    std::error_code error;
    std::filesystem::path target = std::filesystem::canonical(path, error);
    if (error) target = path;
    return base::write_file_atomic(target, bytes, st.st_mode & 07777);
}

Json resolved_defaults(const Json& document) {
    const Json* defaults = nullptr;
    if (auto it = document.find("defaults"); it != document.end() && it->is_object()) defaults = &*it;
    auto text = [&](const char* key, const char* fallback) -> Json {
        if (defaults) {
            if (auto it = defaults->find(key); it != defaults->end() && it->is_string()) return *it;
        }
        return fallback;
    };
    bool auto_allow = false;
    if (defaults) {
        if (auto it = defaults->find("autoAllowSkills"); it != defaults->end() && it->is_boolean()) {
            auto_allow = it->get<bool>();
        }
    }
    return Json{{"security", text("security", "full")},
                {"ask", text("ask", "off")},
                {"askFallback", text("askFallback", "deny")},
                {"autoAllowSkills", auto_allow}};
}

}  // namespace

std::filesystem::path exec_approvals_path() {
    if (auto value = env_text(kApprovalsPathVar.data()); value && !base::trim_white_space(*value).empty()) {
        return *value;
    }
    return config_dir() / kApprovalsFileName;
}

Json default_exec_approvals_file() {
    return Json{{"version", 1},
                {"defaults", {{"security", "full"}, {"ask", "off"}, {"askFallback", "deny"}, {"autoAllowSkills", false}}}};
}

Json redact_exec_approvals_file(const Json& file) {
    if (!file.is_object()) return file;
    Json out = file;
    auto socket = out.find("socket");
    if (socket == out.end()) return out;
    std::optional<std::string> path;
    if (socket->is_object()) {
        if (auto p = socket->find("path"); p != socket->end() && p->is_string()) {
            auto trimmed = base::trim_white_space(p->get_ref<const std::string&>());
            if (!trimmed.empty()) path = std::string(trimmed);
        }
    }
    if (path) *socket = Json{{"path", *path}};
    else out.erase(socket);
    return out;
}

std::string serialize_exec_approvals_file(const Json& file) { return file.dump(2); }

CommandResult exec_approvals_get_payload(const Json& params) {
    bool include_defaults = false;
    if (params.is_object()) {
        if (auto it = params.find("includeResolvedDefaults"); it != params.end() && !it->is_null()) {
            if (!it->is_boolean()) return command_error(kInvalidRequest, "includeResolvedDefaults must be boolean");
            include_defaults = it->get<bool>();
        }
    }

    auto path = exec_approvals_path();
    Json document;
    bool exists = false;
    std::string hash;
    if (auto text = read_text(path)) {
        auto parsed = base::json::parse(*text, {.refuse_duplicate_keys = false});
        if (!parsed) {
            return command_error(kInvalidRequest,
                                 fmt::format("exec approvals file is not valid JSON: {}", parsed.error().message));
        }
        if (!parsed->is_object()) return command_error(kInvalidRequest, "exec approvals file must be a JSON object");
        document = std::move(*parsed);
        exists = true;
        hash = base::sha256_hex(*text);
    } else {
        document = default_exec_approvals_file();
        hash = base::sha256_hex(std::string_view());
    }

    Json answer{{"path", path_text(path)},
                {"exists", exists},
                {"hash", std::move(hash)},
                {"file", redact_exec_approvals_file(document)}};
    if (include_defaults) answer["resolvedDefaults"] = resolved_defaults(document);
    return answer;
}

CommandResult exec_approvals_set_payload(const Json& params) {
    const Json* file = nullptr;
    if (params.is_object()) {
        if (auto it = params.find("file"); it != params.end() && it->is_object()) file = &*it;
    }
    if (!file) return command_error(kInvalidRequest, "exec approvals file required");
    auto version = file->find("version");
    if (version == file->end() || !is_version_one(*version)) {
        return command_error(kInvalidRequest, "exec approvals file version must be 1");
    }
    Json document = *file;
    if (auto socket = document.find("socket"); socket != document.end() && socket->is_object()) socket->erase("token");

    std::optional<std::string> base_hash;
    if (auto it = params.find("baseHash"); it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        base_hash = it->get<std::string>();
    }

    auto path = exec_approvals_path();
    std::lock_guard lock(set_mutex());
    std::string current = read_text(path).value_or("");
    if (base_hash && *base_hash != base::sha256_hex(current)) {
        return command_error(kInvalidRequest, "exec approvals changed; reload and retry");
    }
    keep_stored_token(document, current);

    if (auto parent = path.parent_path(); !parent.empty()) {
        if (auto made = base::create_dir_all(parent); !made) {
            return command_error(kUnavailable, fmt::format("exec approvals write failed: {}", made.error().message));
        }
    }
    std::string bytes;
    try {
        bytes = serialize_exec_approvals_file(document);
    } catch (const nlohmann::json::exception& e) {
        return command_error(kInvalidRequest, fmt::format("exec approvals serialize failed: {}", e.what()));
    }
    if (auto written = store_document(path, bytes); !written) {
        return command_error(kUnavailable, fmt::format("exec approvals write failed: {}", written.error().message));
    }
    return Json{{"path", path_text(path)},
                {"exists", true},
                {"hash", base::sha256_hex(bytes)},
                {"file", redact_exec_approvals_file(document)}};
}

}  // namespace node_core::approvals

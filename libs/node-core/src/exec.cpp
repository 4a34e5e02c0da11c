// The exec commands: program lookup on PATH, the run plan and a direct, time-limited run of a program.
#include "node_core/exec.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "command_params.hpp"
#include "node_core/config.hpp"
#include "node_core/consent.hpp"

namespace node_core::exec {
namespace {

// Decodes the code point at `i` of valid UTF-8 and advances `i`; an invalid byte counts as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
    i += len;
    return cp;
}

bool needs_quoting(std::string_view word) {
    for (std::size_t i = 0; i < word.size();) {
        char32_t c = next_code_point(word, i);
        if (c == U'"' || c == U'\'' || base::is_unicode_white_space(c)) return true;
    }
    return false;
}

using detail::trimmed_text;

Json text_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Built by assignment: a braced list is first scanned for its shape and then copied, strings and all, which costs
// more than the rest of a short run's answer.
Json run_answer(Json exit_code, bool timed_out, bool success, std::string out, std::string err, Json error) {
    Json answer = Json::object();
    answer["exitCode"] = std::move(exit_code);
    answer["timedOut"] = timed_out;
    answer["success"] = success;
    answer["stdout"] = std::move(out);
    answer["stderr"] = std::move(err);
    answer["error"] = std::move(error);
    return answer;
}

Json failed_run(std::string error, bool timed_out = false) {
    return run_answer(nullptr, timed_out, false, "", "", std::move(error));
}

}  // namespace

Json which_payload(const Json& bins) {
    std::vector<std::string> dirs;
    std::string path_var = env_text("PATH").value_or("");
    for (std::size_t start = 0; start <= path_var.size();) {
        std::size_t end = std::min(path_var.find(':', start), path_var.size());
        if (end > start) dirs.push_back(path_var.substr(start, end - start));
        start = end + 1;
    }

    Json found = Json::object();
    if (bins.is_array()) {
        for (const auto& bin : bins) {
            if (!bin.is_string()) continue;
            const auto& name = bin.get_ref<const std::string&>();
            if (name.empty() || name.find_first_of("/\\") != std::string::npos) continue;
            // stat would stop at a NUL and find the prefix; no program has such a name.
            if (name.find('\0') != std::string::npos) continue;
            for (const auto& dir : dirs) {
                std::string candidate = dir.ends_with('/') ? dir + name : dir + "/" + name;
                if (is_regular_file(candidate)) {
                    found[name] = base::utf8_lossy(candidate);
                    break;
                }
            }
        }
    }
    return Json{{"bins", std::move(found)}};
}

std::expected<std::vector<std::string>, CommandError> argv_from_params(const Json& params) {
    if (!params.is_object() || !params.contains("command")) {
        return command_error(kInvalidRequest, "command required");
    }
    const Json& command = params.at("command");
    if (!command.is_array()) return command_error(kInvalidRequest, "command must be an array of strings");
    if (command.empty()) return command_error(kInvalidRequest, "command required");
    std::vector<std::string> argv;
    argv.reserve(command.size());
    for (const auto& element : command) {
        if (!element.is_string()) return command_error(kInvalidRequest, "command must be strings");
        argv.push_back(element.get<std::string>());
    }
    return argv;
}

std::string format_exec_command(std::span<const std::string> argv) {
    std::string out;
    for (std::size_t n = 0; n < argv.size(); ++n) {
        if (n > 0) out += ' ';
        const std::string& word = argv[n];
        if (word.empty()) {
            out += "''";
        } else if (needs_quoting(word)) {
            out += '\'';
            for (char c : word) {
                if (c == '\'') out += "'\\''";
                else out += c;
            }
            out += '\'';
        } else {
            out += word;
        }
    }
    return out;
}

CommandResult prepare_payload(const Json& params) {
    auto argv = argv_from_params(params);
    if (!argv) return std::unexpected(argv.error());

    std::optional<std::string> raw = trimmed_text(params, "rawCommand");
    std::string text = format_exec_command(*argv);
    if (text.empty()) text = raw.value_or("");
    Json preview = (raw && *raw != text) ? Json(*raw) : Json(nullptr);

    Json cwd = nullptr;
    if (auto it = params.find("cwd"); it != params.end() && it->is_string() &&
                                      !base::trim_white_space(it->get_ref<const std::string&>()).empty()) {
        cwd = *it;
    }

    bool admitted = command_admitted("system.run");
    Json plan{{"argv", *argv},
              {"commandText", std::move(text)},
              {"commandPreview", std::move(preview)},
              {"cwd", std::move(cwd)},
              {"agentId", text_or_null(trimmed_text(params, "agentId"))},
              {"sessionKey", text_or_null(trimmed_text(params, "sessionKey"))}};
    return Json{{"plan", std::move(plan)},
                {"execPolicy", {{"security", admitted ? "full" : "deny"}, {"ask", admitted ? "off" : "required"}}},
                {"allowAlwaysCoverage", {{"complete", admitted}, {"patterns", Json::array()}}}};
}

std::chrono::milliseconds run_limit_from_params(const Json& params) {
    if (params.is_object()) {
        auto it = params.find("timeoutMs");
        if (it != params.end()) {
            if (it->is_number_unsigned()) {
                auto ms = it->get<std::uint64_t>();
                if (ms > 0) {
                    return std::chrono::milliseconds(
                        std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(kMaxRunLimit.count())));
                }
            } else if (it->is_number_integer()) {
                auto ms = it->get<std::int64_t>();
                if (ms > 0) return std::min(std::chrono::milliseconds(ms), kMaxRunLimit);
            }
        }
    }
    return kDefaultRunLimit;
}

std::string cut_output(std::string_view bytes) {
    std::string text = base::utf8_lossy(bytes);
    if (text.size() <= kOutputLimit) return text;
    std::string out(base::cut_at_char_boundary(text, kOutputLimit));
    out += "\n[truncated]";
    return out;
}

base::Awaitable<CommandResult> run_exec_payload(Json params) {
    auto argv = argv_from_params(params);
    if (!argv) co_return std::unexpected(argv.error());

    auto cwd = trimmed_text(params, "cwd");
    auto limit = run_limit_from_params(params);

    base::Command command(argv->front(), std::vector<std::string>(argv->begin() + 1, argv->end()));
    command.stdin_to(base::Stdio::Null);
    if (cwd) command.current_dir(*cwd);
    if (auto env = params.find("env"); env != params.end() && env->is_object()) {
        for (const auto& [key, value] : env->items()) {
            if (value.is_string()) command.env(key, value.get<std::string>());
        }
    }

    // Only what the cut can show is kept; the rest of a chatty child's output is read and dropped.
    const std::size_t keep = kOutputLimit + kCaptureSlack;
    auto executor = co_await boost::asio::this_coro::executor;
    auto ran = co_await base::run_captured(executor, std::move(command), base::CaptureLimits{keep, keep}, limit);
    if (!ran) {
        const auto& error = ran.error();
        if (error.stage == base::RunError::Stage::Spawn) {
            co_return failed_run(fmt::format("failed to spawn {}: {}", argv->front(), error.error.message));
        }
        co_return failed_run(fmt::format("exec failed: {}", error.error.message));
    }
    if (ran->timed_out) co_return failed_run("Command timed out.", true);

    std::string out = cut_output(ran->out.bytes);
    std::string err = cut_output(ran->err.bytes);
    if (ran->status.code) {
        int code = *ran->status.code;
        co_return run_answer(code, false, code == 0, std::move(out), std::move(err), nullptr);
    }
    co_return run_answer(nullptr, false, false, std::move(out), std::move(err), "Command terminated by signal");
}

}  // namespace node_core::exec

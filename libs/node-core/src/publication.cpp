// Publication of skills and MCP plug-in tools after each connect.
#include "node_core/publication.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "node_core/blocking.hpp"
#include "node_core/consent.hpp"

namespace node_core::publication {
namespace {

// unique_ptr calls its deleter only for a non-null pointer, so a failed opendir does not reach
// closedir.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// stat follows symbolic links, so a linked skill folder or SKILL.md counts like a real one. Any
// stat failure reads as "not that type".
bool stat_is(const std::filesystem::path& path, mode_t type) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads the sequence length from the lead byte's top bits: 0xC3 is 11000011, and shifted right by
// 5 it is 6, so 2 bytes. A byte that cannot lead a sequence counts as 1, which keeps the loops
// built on this moving forward.
std::size_t utf8_length(unsigned char lead) {
    return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

// The first `count` characters of valid UTF-8.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        // The length is capped at the bytes left, so a cut-off last sequence cannot push the index
        // past the end. For "héllo" and a count of 2 the index goes 0, 1, 3 and the result is
        // "hé".
        i += std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    }
    return std::string(text.substr(0, i));
}

// Strips whole runs of either quote mark from both ends without asking that they match. Inner
// quotes stay, so "it's" in double quotes becomes it's. The result is a view into the argument's
// storage.
std::string_view trim_quotes(std::string_view value) {
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
    return value;
}

void write_log(const PublicationOptions& options, const std::string& line) {
    if (options.log) {
        options.log(line);
        return;
    }
    // The newline is joined on first so that line and ending go out in one fwrite, which keeps
    // lines from several threads from mixing. A log callback gets the line without it.
    std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

base::Executor blocking_of(const PublicationOptions& options) {
    return options.blocking ? *options.blocking : command_blocking_executor();
}

// Stands in for a tool without a usable input schema and accepts an object with any members.
Json default_parameters() {
    return Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", true}};
}

}  // namespace

// Reads simple "key: value" lines, not full YAML. The very first line must be "---", so even a
// blank line before it means no front matter. A block that is not closed is read to the end of the
// text, and a repeated key keeps its last value.
FrontMatter parse_front_matter(std::string_view text) {
    FrontMatter out;
    bool first = true;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = base::trim_white_space(line);
        if (first) {
            if (line != "---") return out;
            first = false;
            continue;
        }
        if (line == "---") break;
        // Only the first colon splits the line, so "description: Use when: asked" keeps "Use when:
        // asked" as its value.
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = base::trim_white_space(line.substr(0, colon));
        std::string value(trim_quotes(base::trim_white_space(line.substr(colon + 1))));
        if (key == "name") out.name = std::move(value);
        else if (key == "description") out.description = std::move(value);
    }
    return out;
}

bool is_valid_skill_name(std::string_view name) {
    // The empty test must come first, since front() and back() below need at least one character.
    // "pdf-tools" and "a" pass; "-a", "a--b" and "Pdf" do not.
    if (name.empty() || name.find("--") != std::string_view::npos) return false;
    if (!is_lower_or_digit(name.front()) || !is_lower_or_digit(name.back())) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_lower_or_digit(c) || c == '-'; });
}

std::filesystem::path skills_folder(const NodeConfig& config) {
    if (config.skills_dir) {
        auto trimmed = base::trim_white_space(*config.skills_dir);
        if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
    }
    return config_dir() / "skills";
}

// No value and an empty list differ for publish_inventory: a folder that cannot be opened gives no
// value and no skills update is sent, while an opened folder without acceptable skills gives an
// empty list that is sent.
std::optional<std::vector<Json>> scan_skill_descriptors(const NodeConfig& config) {
    auto folder = skills_folder(config);
    // opendir would read the path only up to a NUL and scan that prefix; no folder has such a name.
    if (folder.native().find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) return std::nullopt;

    struct Candidate {
        std::string name;
        std::filesystem::path file;
    };
    std::vector<Candidate> candidates;
    while (const dirent* item = ::readdir(dir.get())) {
        // Copied at once because the next readdir call may overwrite the entry.
        std::string raw(item->d_name);
        // Drops "." and ".." together with hidden folders.
        if (raw.starts_with('.')) continue;
        auto sub = folder / raw;
        auto file = sub / "SKILL.md";
        if (!stat_is(sub, S_IFDIR) || !stat_is(file, S_IFREG)) continue;
        // The path keeps the folder's raw bytes so that the file can be opened, while the name is
        // made valid UTF-8 for comparison and JSON.
        candidates.push_back({base::utf8_lossy(raw), std::move(file)});
    }
    dir.reset();
    // readdir returns entries in no fixed order. Sorting makes the count and size limits below
    // pick the same skills on each scan of an unchanged folder.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.name < b.name; });

    std::vector<Json> accepted;
    std::size_t total = 0;
    for (const auto& candidate : candidates) {
        if (accepted.size() >= kMaxSkills) break;
        // A larger file could never be accepted, so it is not read whole.
        auto content = base::read_file_at_most(candidate.file, kMaxSkillFileBytes);
        if (!content || !base::is_valid_utf8(*content)) continue;
        auto front = parse_front_matter(*content);
        if (!front.name) continue;
        std::string description = front.description.value_or("");
        // The name in the front matter must equal the folder name. A skill that would exceed the
        // total size is skipped without ending the loop, so a smaller one later in the order can
        // still fit.
        if (*front.name != candidate.name || !is_valid_skill_name(*front.name) ||
            description.size() > kMaxSkillDescriptionBytes || total + content->size() > kMaxSkillBytesTotal) {
            continue;
        }
        // Has to be added before the content is moved into the descriptor.
        total += content->size();
        accepted.push_back(Json{{"name", candidate.name}, {"description", std::move(description)},
                                {"content", std::move(*content)}});
    }
    return accepted;
}

// Makes an ASCII fragment that starts with a letter, provided the fallback does. Each other
// character becomes one '_', however many bytes it takes. With the fallback "mcp", "1é.x-" becomes
// "1__x-", loses its trailing dash and ends as "mcp_1__x". Text with nothing left after trimming
// separators gives the fallback alone.
std::string sanitize_descriptor_fragment(std::string_view text, std::string_view fallback) {
    text = base::trim_white_space(text);
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t len = std::min(utf8_length(lead), text.size() - i);
        bool keep = len == 1 && (is_ascii_letter(static_cast<char>(lead)) || (lead >= '0' && lead <= '9') ||
                                 lead == '_' || lead == '-');
        out += keep ? static_cast<char>(lead) : '_';
        i += len;
    }
    std::size_t start = out.find_first_not_of("_-");
    if (start == std::string::npos) return std::string(fallback);
    out = out.substr(start, out.find_last_not_of("_-") - start + 1);
    if (!is_ascii_letter(out.front())) return fmt::format("{}_{}", fallback, out);
    return out;
}

// Cutting by bytes cannot split a character, because both fragments are pure ASCII by now. The
// server part is cut first and the tool part gets what remains after the joining '_'. The
// subtraction relies on kMaxServerPartBytes being smaller than kMaxBaseNameBytes, or it would wrap
// around.
std::string mcp_descriptor_base_name(std::string_view server, std::string_view tool) {
    std::string server_part = sanitize_descriptor_fragment(server, "mcp");
    if (server_part.size() > kMaxServerPartBytes) server_part.resize(kMaxServerPartBytes);
    std::string tool_part = sanitize_descriptor_fragment(tool, "tool");
    std::size_t room = kMaxBaseNameBytes - 1 - server_part.size();
    if (tool_part.size() > room) tool_part.resize(room);
    return server_part + "_" + tool_part;
}

// The arguments are taken by value because the coroutine suspends at each listing, and references
// could outlive what they point to.
base::Awaitable<std::vector<Json>> collect_plugin_tool_descriptors(NodeConfig config, bool mcp_granted,
                                                                   PublicationOptions options) {
    std::vector<Json> descriptors;
    if (!mcp_granted) co_return descriptors;

    auto servers = config.mcp_servers;
    // The order decides which tools fit under kMaxPluginTools and which of two equal names gets a
    // suffix, so it must not vary. Servers with the same name keep their configured order.
    std::stable_sort(servers.begin(), servers.end(),
                     [](const McpServerConfig& a, const McpServerConfig& b) { return a.name < b.name; });
    std::set<std::string> issued;
    for (const auto& server : servers) {
        auto tools = co_await mcp::mcp_list_tools(server, options.listing);
        if (!tools) {
            write_log(options, fmt::format("[native-node] MCP tool listing skipped for \"{}\": {}", server.name,
                                           tools.error()));
            // A server that cannot be listed costs only its own tools; the others are still
            // collected.
            continue;
        }
        for (const auto& tool : *tools) {
            if (descriptors.size() >= kMaxPluginTools) co_return descriptors;
            if (!tool.is_object()) continue;
            auto name_it = tool.find("name");
            if (name_it == tool.end() || !name_it->is_string()) continue;
            std::string tool_name(base::trim_white_space(name_it->get_ref<const std::string&>()));
            if (tool_name.empty()) continue;

            std::string base_name = mcp_descriptor_base_name(server.name, tool_name);
            std::string name = base_name;
            // Names are compared without regard to ASCII case. If server "fs" offers "Read" and
            // then "read", the first becomes "fs_Read" and the second "fs_read_2". The suffix is
            // added after the base name was cut to length.
            for (int n = 2; issued.contains(base::ascii_lowercase(name)); ++n) name = fmt::format("{}_{}", base_name, n);
            issued.insert(base::ascii_lowercase(name));

            std::string description = tool_name;
            if (auto d = tool.find("description"); d != tool.end() && d->is_string() &&
                                                   !base::trim_white_space(d->get_ref<const std::string&>()).empty()) {
                description = d->get<std::string>();
            }
            Json parameters = default_parameters();
            if (auto schema = tool.find("inputSchema"); schema != tool.end() && schema->is_object()) parameters = *schema;

            // "mcp" carries the configured server name and the trimmed tool name, because the
            // sanitised "name" cannot be turned back into them.
            descriptors.push_back(Json{{"command", kPluginCommand},
                                       {"description", first_chars(description, kMaxToolDescriptionChars)},
                                       {"mcp", {{"server", server.name}, {"tool", tool_name}}},
                                       {"name", std::move(name)},
                                       {"parameters", std::move(parameters)},
                                       {"pluginId", kPluginId}});
        }
    }
    co_return descriptors;
}

// Sends the skills first and the plug-in tools second. The two are independent: a failed scan or a
// refused skills update does not hold back the tools.
base::Awaitable<void> publish_inventory(NodeConfig config, RequestFn request, PublicationOptions options) {
    auto pool = blocking_of(options);
    auto scan = [config] { return scan_skill_descriptors(config); };
    auto skills = co_await run_blocking(pool, std::move(scan));
    if (skills) {
        // Counted now because the list is moved into the request below.
        std::size_t sent = skills->size();
        // Built first: g++ 12 cannot keep a string literal as a temporary across co_await.
        std::string method = "node.skills.update";
        Json params{{"skills", std::move(*skills)}};
        auto answer = co_await request(std::move(method), std::move(params));
        if (answer) {
            std::size_t count = sent;
            // The log prefers the number of skills in the answer and falls back to the number sent
            // when the answer has no such array.
            if (auto stored = answer->find("skills"); answer->is_object() && stored != answer->end() && stored->is_array()) {
                count = stored->size();
            }
            write_log(options, fmt::format("[native-node] published {} node skill(s)", count));
        } else {
            write_log(options, fmt::format("[native-node] skills publication skipped: {}", answer.error()));
        }
    }

    auto read_grant = [] { return command_admitted("mcp.tools.call.v1"); };
    bool mcp_granted = co_await run_blocking(pool, std::move(read_grant));
    // Without the grant this gives an empty list, which is still sent as the tools update.
    auto tools = co_await collect_plugin_tool_descriptors(config, mcp_granted, options);
    std::size_t sent = tools.size();
    std::string method = "node.pluginTools.update";
    Json params{{"tools", std::move(tools)}};
    auto answer = co_await request(std::move(method), std::move(params));
    if (!answer) {
        write_log(options, fmt::format("[native-node] plugin tool publication skipped: {}", answer.error()));
        co_return;
    }
    if (answer->is_object()) {
        // Both numbers are logged only when they differ, as with 5 sent and 3 stored.
        if (auto stored = answer->find("tools"); stored != answer->end() && stored->is_array() && stored->size() != sent) {
            write_log(options, fmt::format("[native-node] published {} MCP plugin tool(s); gateway stored {}", sent,
                                           stored->size()));
            co_return;
        }
    }
    write_log(options, fmt::format("[native-node] published {} MCP plugin tool(s)", sent));
}

base::Awaitable<void> publish_node_inventory(NodeConfig config, node_host::node::NodeSession session,
                                             PublicationOptions options) {
    // The lambda is a coroutine, so its captured session lives in the closure and not in the
    // coroutine frame. The closure is moved into publish_inventory's own parameter, which lasts
    // through each awaited request.
    RequestFn request = [session](std::string method,
                                  Json params) -> base::Awaitable<std::expected<Json, std::string>> {
        auto answer = co_await session.request(std::move(method), std::move(params));
        if (!answer) co_return std::unexpected(answer.error().to_string());
        co_return std::move(*answer);
    };
    co_await publish_inventory(std::move(config), std::move(request), std::move(options));
}

}  // namespace node_core::publication

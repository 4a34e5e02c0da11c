// Publication after each connect: the skills found in the skills folder ("node.skills.update") and the tools of
// the configured MCP servers as plug-in tools callable through `mcp.tools.call.v1` ("node.pluginTools.update").
// Outcomes are reported as "[native-node] ..." lines on standard error; nothing is stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "node_core/config.hpp"
#include "node_core/mcp.hpp"
#include "node_host/node.hpp"

namespace node_core::publication {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxSkills = 64;
inline constexpr std::size_t kMaxSkillFileBytes = 65536;
inline constexpr std::size_t kMaxSkillDescriptionBytes = 1024;
inline constexpr std::size_t kMaxSkillBytesTotal = 524288;
inline constexpr std::size_t kMaxPluginTools = 128;
inline constexpr std::size_t kMaxServerPartBytes = 31;
inline constexpr std::size_t kMaxBaseNameBytes = 64;
inline constexpr std::size_t kMaxToolDescriptionChars = 1024;
inline constexpr std::string_view kPluginId = "node-mcp";
inline constexpr std::string_view kPluginCommand = "mcp.tools.call.v1";

// ---- skills ----

struct FrontMatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    friend bool operator==(const FrontMatter&, const FrontMatter&) = default;
};

// The "---"-delimited "key: value" lines at the top of a SKILL.md; values lose surrounding quotes.
FrontMatter parse_front_matter(std::string_view text);

// Lower-case ASCII letters, digits and single dashes, starting and ending with a letter or digit.
bool is_valid_skill_name(std::string_view name);

// The configured skills folder (trimmed) or "skills" in the family configuration directory.
std::filesystem::path skills_folder(const NodeConfig& config);

// {"name", "description", "content"} per accepted skill, in folder-name order; none when the skills folder
// cannot be listed. Blocks on the file system.
std::optional<std::vector<Json>> scan_skill_descriptors(const NodeConfig& config);

// ---- plug-in tools ----

std::string sanitize_descriptor_fragment(std::string_view text, std::string_view fallback);
std::string mcp_descriptor_base_name(std::string_view server, std::string_view tool);

// One line of the publication's report, without its line feed.
using LogSink = std::function<void(std::string_view line)>;

struct PublicationOptions {
    // Standard error when empty.
    LogSink log;
    // Limits of one server's tool listing.
    mcp::McpLimits listing;
    // For the file work and the consent read; the commands' shared pool when empty.
    std::optional<base::Executor> blocking;
};

// The descriptors of every listed tool, servers in name order, at most 128. Servers are started only while
// the "mcp" capability is granted (read from the consent file by the caller: `mcp_granted`); without it the
// list is empty. A server that fails to list gives one "MCP tool listing skipped" line.
base::Awaitable<std::vector<Json>> collect_plugin_tool_descriptors(NodeConfig config, bool mcp_granted,
                                                                   PublicationOptions options = {});

// Sends a request to the gateway and answers its response, or the failure's display text.
using RequestFn = std::function<base::Awaitable<std::expected<Json, std::string>>(std::string, Json)>;

// The whole publication over any request function: skills (unless the folder cannot be read), then tools.
base::Awaitable<void> publish_inventory(NodeConfig config, RequestFn request, PublicationOptions options = {});

// The publication task started after each connect, over the connected session.
base::Awaitable<void> publish_node_inventory(NodeConfig config, node_host::node::NodeSession session,
                                             PublicationOptions options = {});

}  // namespace node_core::publication

/*
 * Formats the node's identity, configuration, status and outcome as one-line text records, and
 * writes such a record to a stdio stream. The record builders only build strings and share no
 * state, so output happens solely in write_line. Lists and optional texts go through list_form and
 * optional_form, which keeps their notation the same in the records that hold them.
 */
#include "hopline/lines.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"

namespace hopline {

namespace {

template <class Item>
std::string list_of(std::span<const Item> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += base::debug_quoted(items[i]);
    }
    out += "]";
    return out;
}

}  // namespace

std::string list_form(std::span<const std::string> items) { return list_of(items); }
std::string list_form(std::span<const std::string_view> items) { return list_of(items); }

// Keeps an absent value apart from an empty one: None against Some("").
std::string optional_form(const std::optional<std::string>& value) { return base::debug_optional_string(value); }

std::string device_line(const node_core::IdentityInfo& info) {
    return fmt::format("[probe] device_id={} storage={} pairing_code={} commands={}", info.device_id, info.storage,
                       info.pairing_code, list_form(std::span<const std::string_view>(kNodeCommands)));
}

std::string skills_line(const node_core::NodeConfig& config) {
    std::vector<std::string> names;
    names.reserve(config.mcp_servers.size());
    // Only the names reach the line; each server's command and arguments stay out of it.
    for (const auto& server : config.mcp_servers) names.push_back(server.name);
    return fmt::format("[probe] skills_dir={} mcp_servers={}", optional_form(config.skills_dir), list_form(names));
}

std::string status_line(const node_core::NodeStatus& status) {
    return fmt::format("[probe] state={} attempt={} detail={} pairingRequestId={} tokenIssued={}", status.state,
                       status.attempt, optional_form(status.detail), optional_form(status.pairing_request_id),
                       status.device_token_issued);
}

std::string end_line(const std::optional<std::string>& message) {
    // Presence decides, not content: an empty message still reports a pause.
    if (message) return fmt::format("[probe] node connection paused: {}", *message);
    return "[probe] node connection stopped";
}

void write_line(std::FILE* stream, std::string_view line) {
    // Joined first so that one fwrite covers both; with two calls another thread's output could
    // land between text and line feed.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    (void)std::fwrite(whole.data(), 1, whole.size(), stream);
    (void)std::fflush(stream);
}

}  // namespace hopline

// The lines hopline prints: the device and skills lines at start, one status line per reported status, and the
// end line of the run. Every function gives the line without its line feed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node_core/config.hpp"
#include "node_core/credentials.hpp"
#include "node_core/run_loop.hpp"

namespace hopline {

// The node's commands as the device line lists them, whatever consent grants.
inline constexpr std::string_view kNodeCommands[] = {
    "fs.listDir",   "mcp.tools.call.v1", "system.execApprovals.get", "system.execApprovals.set",
    "system.run",   "system.run.prepare", "system.which",            "terminal.upload",
};

// ["a", "b"] with each element quoted; [] when empty.
[[nodiscard]] std::string list_form(std::span<const std::string> items);
[[nodiscard]] std::string list_form(std::span<const std::string_view> items);
// Some("…") or None.
[[nodiscard]] std::string optional_form(const std::optional<std::string>& value);

// [probe] device_id=… storage=… pairing_code=… commands=[…]
[[nodiscard]] std::string device_line(const node_core::IdentityInfo& info);
// [probe] skills_dir=… mcp_servers=[…]
[[nodiscard]] std::string skills_line(const node_core::NodeConfig& config);
// [probe] state=… attempt=… detail=… pairingRequestId=… tokenIssued=…
[[nodiscard]] std::string status_line(const node_core::NodeStatus& status);
// [probe] node connection paused: … / [probe] node connection stopped
[[nodiscard]] std::string end_line(const std::optional<std::string>& message);

// Writes the line and a line feed in one piece and flushes, so that lines from several threads never mix and
// the two streams interleave in the order of events. Write failures are ignored: there is nobody to tell.
void write_line(std::FILE* stream, std::string_view line);

}  // namespace hopline

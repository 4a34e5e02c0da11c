// Pairing requests of nodes and devices that wait for the owner's approval, as the family's command-line program
// lists them, and the memory of which requests were seen at the previous poll so that each is announced once.
// Fetching blocks the calling thread (the local watchdog) while the program runs.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "runtime/tarnwick_cli.hpp"

namespace pending_approvals {

enum class PendingApprovalKind { Node, Device };

struct PendingApproval {
    PendingApprovalKind kind = PendingApprovalKind::Node;
    // The request identifier exactly as the program printed it.
    std::string id;
    // Trimmed, never empty: plain text, escaped by whoever shows it where markup is taken.
    std::string label;

    friend bool operator==(const PendingApproval&, const PendingApproval&) = default;
};

// ---- the program's answers ----

// One element of the array printed for "nodes pending --json".
struct NodePendingRequest {
    std::string request_id;
    std::string node_id;
    std::optional<std::string> display_name;

    static std::expected<std::vector<NodePendingRequest>, base::json::JsonError> read_list(
        const nlohmann::json& value);
};

struct DevicePendingRequest {
    std::string request_id;
    std::string device_id;
    std::optional<std::string> display_name;
    std::optional<std::string> client_id;
};

// The object printed for "devices list --json"; an absent or null "pending" is empty.
struct DevicePairingList {
    std::vector<DevicePendingRequest> pending;

    static std::expected<DevicePairingList, base::json::JsonError> read(const nlohmann::json& value);
};

// The first candidate that is present and not blank, trimmed of Unicode white space; "unknown" when none is.
std::string preferred_label(const std::optional<std::string>& first, const std::optional<std::string>& second,
                            const std::optional<std::string>& third = std::nullopt);

// Node requests first, then device requests, each in the program's order.
std::vector<PendingApproval> approvals_from(const std::vector<NodePendingRequest>& nodes,
                                            const DevicePairingList& devices);

// Asks for the node requests, then (only when that worked) the device requests. Any failure is the command-line
// error's text, and nothing of a partial answer is returned.
std::expected<std::vector<PendingApproval>, std::string> fetch(const cli::TarnwickCli& cli);

// The request identifiers seen at the previous poll; nodes and devices share one identifier space.
class PendingApprovalState {
 public:
    struct Update {
        // Approvals not pending at the previous poll, first occurrence of each identifier, in the list's order.
        std::vector<PendingApproval> fresh;
        // Distinct identifiers in the list.
        std::size_t count = 0;
    };

    // Remembers exactly the identifiers of `approvals`: one that disappears and comes back later is new again.
    Update update(const std::vector<PendingApproval>& approvals);

 private:
    std::unordered_set<std::string> seen_;
};

}  // namespace pending_approvals

/*
 * Turns the command-line program's two JSON answers into one list of approvals and tells which of
 * them are new. fetch asks for nodes and then devices, handing over the decoders that read each
 * record with read_node or read_device, and approvals_from joins the results and picks the labels.
 * PendingApprovalState::update takes such a list and compares it with the one before. The
 * identifiers it keeps are the only state here that lasts from one poll to the next.
 */
#include "runtime/pending_approvals.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace pending_approvals {

namespace bj = base::json;

namespace {

constexpr std::array<std::string_view, 3> kNodeFields{"requestId", "nodeId", "displayName"};
constexpr std::array<std::string_view, 1> kListFields{"pending"};
constexpr std::array<std::string_view, 4> kDeviceFields{"requestId", "deviceId", "displayName", "clientId"};

constexpr bj::RecordShape kNodeShape{"struct NodePendingRequest", kNodeFields};
constexpr bj::RecordShape kListShape{"struct DevicePairingList", kListFields};
constexpr bj::RecordShape kDeviceShape{"struct DevicePendingRequest", kDeviceFields};

// The result reads as a condition: a value means failure, none means the field was stored. On
// failure out is left untouched. T is deduced from both parameters, so an optional field needs an
// optional member or the call does not compile.
template <class T>
std::optional<bj::JsonError> take(std::expected<T, bj::JsonError> field, T& out) {
    if (!field) return std::move(field.error());
    out = std::move(*field);
    return std::nullopt;
}

// The first field that fails ends the reading, and its error replaces the half-filled request.
std::expected<NodePendingRequest, bj::JsonError> read_node(const nlohmann::json& value) {
    auto reader = bj::RecordReader::open(value, kNodeShape);
    if (!reader) return std::unexpected(std::move(reader.error()));
    NodePendingRequest out;
    if (auto e = take(reader->required<std::string>("requestId"), out.request_id)) return std::unexpected(*e);
    if (auto e = take(reader->required<std::string>("nodeId"), out.node_id)) return std::unexpected(*e);
    if (auto e = take(reader->optional<std::string>("displayName"), out.display_name)) return std::unexpected(*e);
    return out;
}

// A device without clientId can still be read; its label then falls back from the display name to
// the required deviceId.
std::expected<DevicePendingRequest, bj::JsonError> read_device(const nlohmann::json& value) {
    auto reader = bj::RecordReader::open(value, kDeviceShape);
    if (!reader) return std::unexpected(std::move(reader.error()));
    DevicePendingRequest out;
    if (auto e = take(reader->required<std::string>("requestId"), out.request_id)) return std::unexpected(*e);
    if (auto e = take(reader->required<std::string>("deviceId"), out.device_id)) return std::unexpected(*e);
    if (auto e = take(reader->optional<std::string>("displayName"), out.display_name)) return std::unexpected(*e);
    if (auto e = take(reader->optional<std::string>("clientId"), out.client_id)) return std::unexpected(*e);
    return out;
}

}  // namespace

std::expected<std::vector<NodePendingRequest>, bj::JsonError> NodePendingRequest::read_list(
    const nlohmann::json& value) {
    return bj::read_sequence(value, read_node);
}

std::expected<DevicePairingList, bj::JsonError> DevicePairingList::read(const nlohmann::json& value) {
    auto reader = bj::RecordReader::open(value, kListShape);
    if (!reader) return std::unexpected(std::move(reader.error()));
    DevicePairingList out;
    const nlohmann::json* pending = reader->find("pending");
    if (pending == nullptr || pending->is_null()) return out;
    auto requests = bj::read_sequence(*pending, read_device);
    if (!requests) return std::unexpected(std::move(requests.error()));
    out.pending = std::move(*requests);
    return out;
}

std::string preferred_label(const std::optional<std::string>& first, const std::optional<std::string>& second,
                            const std::optional<std::string>& third) {
    // With a display name of two spaces and a second candidate " web ", the first trims to nothing
    // and is passed over, and the result is "web". The loop holds pointers, so no string is copied
    // until one is chosen.
    for (const std::optional<std::string>* candidate : {&first, &second, &third}) {
        if (!*candidate) continue;
        std::string_view trimmed = base::trim_white_space(**candidate);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return "unknown";
}

// A request listed twice gives two entries here; update is what drops the second.
std::vector<PendingApproval> approvals_from(const std::vector<NodePendingRequest>& nodes,
                                            const DevicePairingList& devices) {
    std::vector<PendingApproval> out;
    out.reserve(nodes.size() + devices.pending.size());
    for (const NodePendingRequest& node : nodes) {
        out.push_back({PendingApprovalKind::Node, node.request_id, preferred_label(node.display_name, node.node_id)});
    }
    for (const DevicePendingRequest& device : devices.pending) {
        out.push_back({PendingApprovalKind::Device, device.request_id,
                       preferred_label(device.display_name, device.client_id, device.device_id)});
    }
    return out;
}

// The two lists come from separate requests, so they may reflect slightly different moments.
std::expected<std::vector<PendingApproval>, std::string> fetch(const cli::TarnwickCli& cli) {
    auto nodes = cli.json_record({"nodes", "pending", "--json"}, NodePendingRequest::read_list);
    if (!nodes) return std::unexpected(nodes.error().to_string());
    auto devices = cli.json_record({"devices", "list", "--json"}, DevicePairingList::read);
    if (!devices) return std::unexpected(devices.error().to_string());
    return approvals_from(*nodes, *devices);
}

// With a and b remembered, the list b, c, c gives c as fresh and a count of 2, and leaves b and c
// remembered. At the first call the memory is empty, so each distinct request is fresh; an empty
// list clears it again. Only identifiers are compared, so a changed label does not make a request
// new.
PendingApprovalState::Update PendingApprovalState::update(const std::vector<PendingApproval>& approvals) {
    std::unordered_set<std::string> current;
    current.reserve(approvals.size());
    Update out;
    for (const PendingApproval& approval : approvals) {
        // Repeats are dropped before seen_ is consulted; otherwise a new identifier listed twice
        // would be announced twice.
        if (!current.insert(approval.id).second) continue;
        if (!seen_.contains(approval.id)) out.fresh.push_back(approval);
    }
    out.count = current.size();
    // Replaced only after the loop, which needs the previous set, and not merged, so identifiers
    // that are gone do not pile up.
    seen_ = std::move(current);
    return out;
}

}  // namespace pending_approvals

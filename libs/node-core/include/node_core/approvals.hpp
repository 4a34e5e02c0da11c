// The exec approvals file: the local command-approval policy document that the gateway reads and replaces
// (`system.execApprovals.get` and `.set`). The node stores and serves it; it does not act on the policy.
// A set is guarded by the hash of the stored bytes. The socket token is a secret: it is never answered and
// never taken from the gateway.
//
// Every function blocks on file access: call them from the blocking pool.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "node_core/command_result.hpp"

namespace node_core::approvals {

using Json = nlohmann::json;

inline constexpr std::string_view kApprovalsPathVar = "ORMEL_EXEC_APPROVALS_PATH";
inline constexpr std::string_view kApprovalsFileName = "exec-approvals.json";

// ORMEL_EXEC_APPROVALS_PATH when it is valid UTF-8 and not blank (used untrimmed); otherwise
// "exec-approvals.json" in the family configuration directory. Worked out at every call.
std::filesystem::path exec_approvals_path();

// {"version": 1, "defaults": {"security": "full", "ask": "off", "askFallback": "deny", "autoAllowSkills": false}}
Json default_exec_approvals_file();

// A copy without the socket token: a socket with a non-blank "path" keeps only that path, trimmed; any other
// socket member is removed. A value that is not an object is returned unchanged.
Json redact_exec_approvals_file(const Json& file);

// The document as stored: two-space indentation, keys in ascending byte order, no final newline.
std::string serialize_exec_approvals_file(const Json& file);

// {"path", "exists", "hash", "file"} and, when asked for with "includeResolvedDefaults", "resolvedDefaults".
CommandResult exec_approvals_get_payload(const Json& params);

// Replaces the document with "file" unless "baseHash" names another version than the stored one; answers
// {"path", "exists": true, "hash", "file"}. Sets are serialised within the process, so a hash check and its
// write are never interleaved with another set. A token already stored for the same socket path is kept. An
// existing file is replaced whole and keeps its mode, so an interrupted set cannot leave half a document.
CommandResult exec_approvals_set_payload(const Json& params);

}  // namespace node_core::approvals

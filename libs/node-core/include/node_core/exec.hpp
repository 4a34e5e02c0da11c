// The exec commands: `system.which` (where programs lie on PATH), `system.run.prepare` (how a command line would
// be shown and run, and the execution policy that consent gives) and `system.run` (start a program without a
// shell under a time limit and answer its exit status and output).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "node_core/command_result.hpp"

namespace node_core::exec {

using Json = nlohmann::json;

// Kept per output stream; longer output is cut to this and "\n[truncated]" appended.
inline constexpr std::size_t kOutputLimit = 200000;
inline constexpr std::chrono::milliseconds kDefaultRunLimit{30000};
inline constexpr std::chrono::milliseconds kMaxRunLimit{120000};

// {"bins": {name: path}} for each usable name found on PATH. Blocks on file lookups.
Json which_payload(const Json& bins);

// The "command" parameter as an argument vector, or "INVALID_REQUEST".
std::expected<std::vector<std::string>, CommandError> argv_from_params(const Json& params);

// The display form: words joined by blanks; the empty word as '', words holding white space or quotes in
// single quotes (a quote inside as '\'').
std::string format_exec_command(std::span<const std::string> argv);

// The `system.run.prepare` answer. Reads the consent file.
CommandResult prepare_payload(const Json& params);

// The run's own time limit from "timeoutMs": a positive integer, at most 120 s; anything else gives 30 s.
std::chrono::milliseconds run_limit_from_params(const Json& params);

// Output as text (invalid UTF-8 replaced) cut to its longest prefix of at most kOutputLimit bytes on a
// character boundary, with "\n[truncated]" appended when it was longer. The answer depends only on the first
// kOutputLimit + kCaptureSlack bytes, so that is all a run keeps of a stream.
inline constexpr std::size_t kCaptureSlack = 8;
std::string cut_output(std::string_view bytes);

// The `system.run` answer. Only a malformed "command" is an error; every failure of the run is reported
// inside the answer. The child's process group is killed when the limit passes or the caller drops the run.
base::Awaitable<CommandResult> run_exec_payload(Json params);

}  // namespace node_core::exec

/*
 * Reads the gateway service's deep status report and answers the questions a runtime change
 * depends on. `capture` runs the command-line program through `checked_output`, parses what it
 * printed and wraps the value in an `Observation`. The queries reach into that value through
 * `find`, and the small helpers above them treat a missing member and one of the wrong type alike,
 * as no match. `admit` builds on `expected_pin`, `paused` and `absent` to allow or refuse a
 * change, while `healthy_for` checks process, port, pin and RPC together. Nothing is refreshed in
 * place, so a newer state needs another `capture`.
 */
#include "runtime/deep_status.hpp"


#include <exception>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json_record.hpp"

namespace runtime_action {

namespace {

using nlohmann::json;

constexpr std::string_view paused_sentence = "The Gateway is paused. Start it before choosing Use bundled runtime.";
// Shared by two refusals in `admit`: a definition that may not be changed, and a launcher,
// configuration, revision or daemon path that does not fit.
constexpr std::string_view definition_sentence =
    "The Gateway service definition cannot be safely replaced. Inspect Gateway status before retrying.";
// Given only for a replacement, when the report does not positively show a loaded and running
// service with a pinned definition.
constexpr std::string_view unknown_sentence =
    "The Gateway runtime state is unknown. Check Gateway status before retrying.";


// Compares the paths component by component, not as text. `healthy_for` tries again with the
// canonical path when this first comparison fails.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return base::path_components(a) == base::path_components(b);
}

// A value built in the program may hold a non-negative integer as a signed one; it still reads as unsigned.
std::optional<std::uint64_t> unsigned_of(const json* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    // The unsigned case must come first: 18446744073709551615 read as a signed 64-bit number would
    // turn into -1 and be dropped below. A number written with a fraction, such as 8080.0, has
    // already been refused above.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto signed_value = value->get<std::int64_t>();
    if (signed_value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
}

// A missing value matches neither true nor false, so asking for false is not the negation of
// asking for true. Callers rely on this to tell "not loaded" from "not reported".
bool is_bool(const json* value, bool expected) {
    return value != nullptr && value->is_boolean() && value->get<bool>() == expected;
}

bool is_string(const json* value, std::string_view expected) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The program the service runs: the first element of its command list, when that is an array starting with a
// string (a pointer alone would also step into an object with a key "0").
std::optional<std::string> first_program(const json* arguments) {
    if (arguments == nullptr || !arguments->is_array() || arguments->empty() || !arguments->front().is_string()) {
        return std::nullopt;
    }
    return arguments->front().get<std::string>();
}

}  // namespace

std::expected<ExpectedPin, std::string> ExpectedPin::read(const json& value) {
    static constexpr std::string_view fields[] = {"revision", "definition"};
    static const base::json::RecordShape shape{"struct ExpectedPin", fields, base::json::Positional::exact, false};
    auto reader = base::json::RecordReader::open(value, shape);
    if (!reader) return std::unexpected(reader.error().message);
    auto revision = reader->required<std::string>("revision");
    if (!revision) return std::unexpected(revision.error().message);
    auto definition = reader->optional<std::string>("definition");
    if (!definition) return std::unexpected(definition.error().message);
    return ExpectedPin{std::move(*revision), std::move(*definition)};
}

std::string ExpectedPin::to_json() const {
    // The ordered type keeps the keys as inserted; the plain JSON type would sort "definition"
    // before "revision".
    nlohmann::ordered_json out;
    out["revision"] = revision;
    out["definition"] = definition ? nlohmann::ordered_json(*definition) : nlohmann::ordered_json(nullptr);
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // handler would throw.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The result points into `value_`, so it must not be used after this observation is gone or has
// been assigned to.
const json* Observation::find(std::string_view pointer) const {
    // Building a pointer from text without a leading slash throws, as can an odd array index; both
    // end as "not there". An ordinary missing member is caught by `contains`, without an
    // exception.
    try {
        const json::json_pointer at{std::string(pointer)};
        if (!value_.contains(at)) return nullptr;
        return &value_.at(at);
    } catch (const json::exception&) {
        return nullptr;
    }
}

std::optional<std::string> Observation::text(std::string_view pointer) const {
    const json* value = find(pointer);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> Observation::number() const { return unsigned_of(find("/gateway/port")); }

// Without a command list the service is not paused, whatever its other members say; that case is
// left to `absent`. An empty list still counts as a list. If both "loaded" and the runtime status
// are missing, the answer is false too, so a false result does not prove that the service runs.
bool Observation::paused() const {
    const json* arguments = find("/service/command/programArguments");
    if (arguments == nullptr || !arguments->is_array()) return false;
    return is_bool(find("/service/loaded"), false) || is_string(find("/service/runtime/status"), "stopped");
}

bool Observation::absent() const {
    const json* command = find("/service/command");
    // "loaded" has to be an explicit false. A report that leaves it out is not proof that no
    // service exists.
    return is_bool(find("/service/loaded"), false) && (command == nullptr || command->is_null());
}

std::expected<ExpectedPin, std::string> Observation::expected_pin() const {
    const json* intent = find("/service/runtimeIntent");
    if (intent == nullptr || !intent->is_object()) return std::unexpected(std::string(update_sentence));
    const auto status = intent->find("status");
    if (status == intent->end() || !status->is_string() || status->get_ref<const std::string&>() != "known") {
        return std::unexpected(std::string(update_sentence));
    }
    // The pin's two values sit beside "status" in the same object, so the whole object goes to the
    // reader. The reader's own description is dropped: each failure here gives the same sentence.
    auto pin = ExpectedPin::read(*intent);
    if (!pin) return std::unexpected(std::string(update_sentence));
    return std::move(*pin);
}

// The order of the checks decides which sentence the user sees. A paused service whose definition
// is also sealed is reported as paused, and an unreadable pin comes before both.
std::expected<void, std::string> Observation::admit(bool fresh) const {
    auto pin = expected_pin();
    if (!pin) return std::unexpected(std::move(pin.error()));
    if (paused()) return std::unexpected(std::string(paused_sentence));

    const json* mutation = find("/service/definitionMutation");
    // A fresh installation is stopped only by an explicit "sealed", while a replacement needs an
    // explicit "writable". With the member missing, the first goes on and the second is refused.
    const bool mutation_ok =
        fresh ? !is_string(mutation, "sealed") : is_string(mutation, "writable");
    if (!mutation_ok) return std::unexpected(std::string(definition_sentence));

    const auto daemon_path = text("/config/daemon/path");
    // The two flags refuse only when they are explicitly true, so leaving them out passes. The
    // revision and the daemon path must be there, and a relative path such as "state/config.json"
    // is refused.
    if (is_bool(find("/service/launcherOverridden"), true) || is_bool(find("/config/mismatch"), true) ||
        !text("/service/revision") || !daemon_path || !std::filesystem::path(*daemon_path).is_absolute()) {
        return std::unexpected(std::string(definition_sentence));
    }

    // `paused` lets a report through that lacks "loaded" or the runtime status, so a replacement
    // asks for both values again, this time as positive facts.
    if (!fresh) {
        const json* arguments = find("/service/command/programArguments");
        const bool known = arguments != nullptr && arguments->is_array() && pin->definition.has_value() &&
                           is_bool(find("/service/loaded"), true) &&
                           is_string(find("/service/runtime/status"), "running") &&
                           is_string(find("/service/targetRole"), "target");
        if (!known) return std::unexpected(std::string(unknown_sentence));
    } else if (!absent() || pin->definition.has_value()) {
        // A pin that still holds a definition contradicts a fresh installation, even when the
        // service itself looks absent.
        return std::unexpected(std::string(changed_sentence));
    }
    return {};
}

bool Observation::healthy_for(const std::filesystem::path& bun) const {
    const auto pid = unsigned_of(find("/service/runtime/pid"));
    const auto probed_port = unsigned_of(find("/port/port"));
    // From here on both numbers are known and not zero. The later comparisons depend on it: two
    // empty optionals would compare equal, and a missing number would pass as a match.
    if (!pid || *pid == 0 || !probed_port || *probed_port == 0) return false;

    const auto program = first_program(find("/service/command/programArguments"));
    if (!program) return false;
    // The service may name the executable through a link, so its resolved path gets a second try.
    // Only the service's side is resolved, so `bun` should already be the real path. A program
    // that no longer exists cannot be resolved and counts as unhealthy.
    if (!same_path(*program, bun)) {
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(*program, ec);
        if (ec || !same_path(canonical, bun)) return false;
    }

    const auto pin_path = text("/service/runtimeIntent/pin/path");
    if (!is_string(find("/service/runtimeIntent/pin/runtime"), "bun") || !pin_path || !same_path(*pin_path, bun)) {
        return false;
    }

    if (!is_bool(find("/service/loaded"), true) || !is_string(find("/service/targetRole"), "target") ||
        !is_string(find("/service/runtime/status"), "running") || !is_string(find("/port/status"), "busy")) {
        return false;
    }

    // The configured port must be the one that was probed; a missing configured port differs from
    // it and fails.
    if (number() != probed_port) return false;

    const json* listeners = find("/port/listeners");
    if (listeners == nullptr || !listeners->is_array() || listeners->empty()) return false;
    // One foreign listener is enough to fail. With the service at pid 4100, a listener with pid
    // 4177 and ppid 4100 passes as its child, while pid 5000 with ppid 1 does not.
    for (const auto& listener : *listeners) {
        if (!listener.is_object()) return false;
        const auto own = [&](const char* key) {
            const auto it = listener.find(key);
            return it != listener.end() && unsigned_of(&*it) == pid;
        };
        if (!own("pid") && !own("ppid")) return false;
    }

    return is_bool(find("/rpc/ok"), true);
}

std::string Observation::current_runtime() const {
    const auto program = first_program(find("/service/command/programArguments"));
    if (!program) return "No installed Gateway service";
    const auto runtime = text("/service/runtimeIntent/pin/runtime");
    // The word "runtime" stands in when the pin names none, as in "runtime: /usr/bin/node".
    return fmt::format("{}: {}", runtime ? *runtime : std::string("runtime"), *program);
}

std::expected<cli::CliOutput, std::string> checked_output(base::Command command, std::string_view label) {
    // With the null device as input, a child that asks a question reads the end of input and does
    // not wait for an answer.
    command.stdin_to(base::Stdio::Null);
    const base::CaptureLimits limits{std::numeric_limits<std::size_t>::max(),
                                     std::numeric_limits<std::size_t>::max()};
    auto run = base::run_captured_blocking(std::move(command), limits);
    if (!run) {
        if (run.error().stage == base::RunError::Stage::Spawn) {
            return std::unexpected(fmt::format("{} could not start: {}", label, run.error().error.message));
        }
        // The child ran but could not be followed to its end: nothing it said can be trusted.
        return std::unexpected(fmt::format("{} failed: {}", label, run.error().error.message));
    }
    // Only the exit status decides. Text on standard error after a successful end is handed back
    // with the result and is no failure.
    if (!run->status.success()) {
        auto detail = cli::output_tail(run->err.bytes);
        if (!detail) detail = cli::output_tail(run->out.bytes);
        return std::unexpected(fmt::format("{} failed: {}", label, detail ? *detail : run->status.to_string()));
    }
    return cli::CliOutput{run->status, std::move(run->out.bytes), std::move(run->err.bytes)};
}

std::expected<Observation, std::string> capture(const cli::TarnwickCli& cli, bool probe) {
    auto path = cli::TarnwickCli::command_path(cli.home());
    if (!path) return std::unexpected(path.error().to_string());

    base::Command command(cli.program().native(), {"gateway", "status", "--deep", "--json"});
    if (!probe) command.arg("--no-probe");
    command.env("PATH", std::move(*path));

    auto output = checked_output(std::move(command), "Gateway runtime inspection");
    if (!output) return std::unexpected(std::move(output.error()));

    auto value = base::json::parse(output->stdout_bytes);
    if (!value) return std::unexpected(std::string("Gateway status returned invalid JSON."));
    // On a value that is not an object, `find` gives the end iterator, so the lookup can stand
    // before the type check. The iterator is followed only once both checks have passed.
    const auto service = value->find("service");
    if (!value->is_object() || service == value->end() || !service->is_object()) {
        return std::unexpected(std::string(update_sentence));
    }
    return Observation(std::move(*value));
}

}  // namespace runtime_action

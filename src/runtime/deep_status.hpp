// The command-line program's deep gateway status report, read before the desktop touches the local gateway
// service's runtime: whether a service is installed, paused or running, which runtime it runs on and under which
// pin, whether its definition may be replaced, and whether it runs healthy on a given Bun executable. Also the
// generic way the runtime switch-over runs the command-line program. Every call that runs a program blocks its
// thread until the child has ended; failures are one English sentence.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "runtime/launcher.hpp"
#include "runtime/tarnwick_cli.hpp"

namespace runtime_action {

// The program cannot report the runtime pin. Shared with the switch-over, which reports it when a pin is needed
// and cannot be read. (The "changed" sentence of a fresh admission is the launcher's `changed_sentence`.)
inline constexpr std::string_view update_sentence =
    "Update the installed Tarnwick CLI before selecting the bundled runtime; this CLI cannot verify the current "
    "runtime pin and service definition.";

// The service's runtime pin. Two pins are equal when their revisions are equal and their definitions are both
// absent or both present and equal.
struct ExpectedPin {
    std::string revision;
    std::optional<std::string> definition;

    // From an object with "revision" (a string) and "definition" (a string; null or missing is absent); other
    // members are ignored. The array of the two values in this order reads too. Failure: the reader's description.
    static std::expected<ExpectedPin, std::string> read(const nlohmann::json& value);
    // {"revision":"...","definition":null}: compact, keys in this order, an absent definition as null.
    std::string to_json() const;

    friend bool operator==(const ExpectedPin&, const ExpectedPin&) = default;
};

// The whole JSON value of "gateway status --deep --json". A snapshot: the queries only read it. A member that is
// missing or of another JSON type counts as not having the value asked for; an unsigned integer is a JSON number
// that is a non-negative integer (never a negative or fractional one).
class Observation {
 public:
    // Any JSON value; `capture` only hands out values with an object under "service".
    explicit Observation(nlohmann::json value) : value_(std::move(value)) {}

    const nlohmann::json& value() const noexcept { return value_; }
    // The member at a JSON pointer, or nullptr when there is none (a malformed pointer included).
    const nlohmann::json* find(std::string_view pointer) const;

    // The string at a JSON pointer, or none.
    std::optional<std::string> text(std::string_view pointer) const;
    // /gateway/port as an unsigned integer, or none.
    std::optional<std::uint64_t> number() const;

    // A command list exists, and the service is not loaded or its runtime is stopped.
    bool paused() const;
    // Not loaded, and no command (missing or null).
    bool absent() const;
    // The pin under /service/runtimeIntent when its status is "known"; otherwise the update sentence.
    std::expected<ExpectedPin, std::string> expected_pin() const;
    // Whether the service may be installed fresh (`fresh`) or replaced; the first refusal's sentence otherwise.
    std::expected<void, std::string> admit(bool fresh) const;
    // Whether this (probing) report shows the service running healthy on the Bun executable `bun`: its own
    // process listening on the configured port, answering RPC, pinned to and running `bun`.
    bool healthy_for(const std::filesystem::path& bun) const;
    // One line for the user: "bun: /path/to/bun", or "No installed Gateway service".
    std::string current_runtime() const;

 private:
    nlohmann::json value_;
};

// Runs a prepared command with the null device as standard input, captures both outputs whole and waits for the
// end, without limits of size or time. Failures: "{label} could not start: {system text}" and "{label} failed:
// {detail}", the detail being the tail of standard error, else of standard output, else the exit status.
std::expected<cli::CliOutput, std::string> checked_output(base::Command command, std::string_view label);

// Runs "gateway status --deep --json" (and "--no-probe" when not `probe`) with the handle's program and search
// path, and reads its answer as an `Observation`.
std::expected<Observation, std::string> capture(const cli::TarnwickCli& cli, bool probe);

}  // namespace runtime_action

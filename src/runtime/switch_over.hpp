// Moving the local gateway service onto the seeded Bun runtime: the decision is re-checked against a fresh status
// report, the service is reinstalled with its own runtime pin as a guard, and the switch counts only once the
// service runs healthy on that runtime. Nothing is rolled back: a failure after the reinstall names the command
// that restores the previous runtime by hand. Every call blocks its thread; failures are one sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/deep_status.hpp"
#include "runtime/launcher.hpp"
#include "runtime/tarnwick_cli.hpp"

namespace runtime_action {

// Answers no once the caller's work has been superseded (the program quits, another selection was made).
using IsCurrent = std::function<bool()>;

// Success while `is_current` answers yes, else the superseded sentence.
std::expected<void, std::string> check_current(const IsCurrent& is_current);

// The intervals of the health wait; tests shorten them.
struct HealthWait {
    // Counted from the moment the install command returned.
    std::chrono::milliseconds deadline{600'000};
    std::chrono::milliseconds pause{2'000};
};

// Reinstalls the service on `runtime`, guarded by the pin of `observation` and keeping its port and its
// "--allow-unconfigured"; LD_LIBRARY_PATH never reaches the command.
std::expected<void, std::string> install(const cli::TarnwickCli& cli, const BundledRuntime& runtime,
                                         const Observation& observation);

namespace switch_over {
// Removes the runtime folders of the home's store except those holding a path to keep; an empty one stands for
// the retention's own collection (tests watch the call instead).
using Collector = std::function<std::expected<void, std::string>(const std::filesystem::path& home,
                                                                  const std::vector<std::filesystem::path>& keep)>;
}  // namespace switch_over

// Replaces the service (`fresh` false) or installs it where none exists (`fresh` true) on `runtime`, after
// re-checking that the service still matches `before`, the observation the decision was made on. Returns the
// healthy observation. A failure of the install command or of the health wait names the manual way back.
std::expected<Observation, std::string> perform(const cli::TarnwickCli& cli, const BundledRuntime& runtime,
                                                const Observation& before, bool fresh, const IsCurrent& is_current,
                                                const HealthWait& waits = {});

// Installs the service on `runtime` where none exists yet, then records the runtime in a recognised launcher and
// cleans up old runtimes.
std::expected<void, std::string> fresh(const cli::TarnwickCli& cli, const BundledRuntime& runtime,
                                       const IsCurrent& is_current, const HealthWait& waits = {},
                                       const switch_over::Collector& collector = {});

// Records the switch in the managed launcher's retention and removes runtime folders nothing needs any more. Its
// failures never reach the caller: the switch has already happened, so they are written to standard error.
void collect_after_healthy(const cli::TarnwickCli& cli, const BundledRuntime& runtime, const Observation& before,
                           const Observation& after, const IsCurrent& is_current,
                           const switch_over::Collector& collector = {});

namespace switch_over {

inline constexpr std::string_view superseded_text =
    "Runtime setup was superseded; retry from the current Gateway selection.";
inline constexpr std::string_view unhealthy_text = "The Gateway did not become healthy on the bundled runtime.";
inline constexpr std::string_view install_label = "Gateway runtime installation";

// Whether two status reports agree on the service revision, the daemon configuration path and the gateway port:
// each both missing, or both present with equal JSON values.
bool same_settings(const nlohmann::json& before, const nlohmann::json& now);

// The arguments of the reinstall: the runtime, the pin guard, then "--port" when the report has a numeric gateway
// port and "--allow-unconfigured" when the service was started with it.
std::vector<std::string> install_arguments(const std::filesystem::path& bun, std::string_view pin_json,
                                           std::optional<std::uint64_t> port, const nlohmann::json& report);

// The runtime executable a report says the service runs: the pin's path, else the first program argument.
std::optional<std::string> service_runtime_path(const nlohmann::json& report);

// The manual restore command for a report taken before the switch; `quote` turns a path into shell text or
// refuses it, and a refused path is left out of the command.
std::string manual_command(const nlohmann::json& before,
                           const std::function<std::expected<std::string, std::string>(const std::string&)>& quote);

// The failure after the reinstall has run: what went wrong and how to go back by hand.
std::string activation_failure(std::string_view error, bool fresh, std::string_view command);

// The cleanup of `collect_after_healthy` with its failure returned instead of written out; a cleanup that has
// nothing to do (no launcher of ours, no previous runtime) succeeds.
std::expected<void, std::string> collect(const cli::TarnwickCli& cli, const BundledRuntime& runtime,
                                         const Observation& before, const Observation& after,
                                         const IsCurrent& is_current, const Collector& collector);

}  // namespace switch_over

}  // namespace runtime_action

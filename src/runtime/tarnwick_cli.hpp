// The family's command-line program `tarnwick`: the one place that knows how to find it, start it (with which
// environment), wait for it, read its answers and report its failures. Every call blocks its thread until the child
// has finished: callers run them on worker threads, never on the GTK main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "runtime/cli_error.hpp"
#include "runtime/tarnwick_home.hpp"

namespace cli {

// What `TarnwickCli::output` returns: how the child ended and everything it wrote.
struct CliOutput {
    base::ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// A started child of a bounded run, as the caller's spawner hands it back. The run waits for it by polling and
// drops it before returning, so the executor it was spawned on need only outlive the call.
using BoundedSpawner = std::function<std::expected<base::Child, std::string>(const base::Command& command)>;

// The limits of a bounded run. The defaults are the program's; tests shorten the time.
struct BoundedLimits {
    std::chrono::milliseconds time_limit{60'000};
    std::chrono::milliseconds poll_interval{50};
    std::size_t max_output_bytes = 1024 * 1024;
    // Asked at each poll when set: once it answers true the child's group is killed and the run fails as `Io`, so
    // that a quit need not wait for the time limit.
    std::function<bool()> stop{};
};

// The last non-blank lines of one output (at most 12, runs of identical lines collapsed), joined by "\n"; none when
// no line is left.
std::optional<std::string> output_tail(std::string_view bytes);

class TarnwickCli {
 public:
    // TARNWICK_DESKTOP_CLI when set, else the home launcher "bin/tarnwick", else "tarnwick" on the child's search
    // path; verified with "--version". A bare name that does not verify is `NotFound`.
    static std::expected<TarnwickCli, CliError> discover();
    // The launcher "bin/tarnwick" inside `home`, verified.
    static std::expected<TarnwickCli, CliError> browser_runtime(std::filesystem::path home);
    // "bin" and "tools/node/bin" of `home`, then the entries of our own PATH.
    static std::expected<std::string, CliError> command_path(const std::filesystem::path& home);

    std::expected<void, CliError> verify() const;
    // Whether "--version" names exactly this version; never fails.
    bool matches_version(std::string_view expected) const;

    // Runs the program with these arguments; the exit status is not judged.
    std::expected<CliOutput, CliError> output(const std::vector<std::string>& args) const;
    // Runs the program and reads its standard output as exactly one JSON document; an unsuccessful exit reports the
    // tail of what it wrote.
    // The document is read strictly (a key named twice is refused).
    std::expected<nlohmann::json, CliError> json(const std::vector<std::string>& args) const;
    // `json`, then the caller's record reader; a record that does not read is invalid output as well.
    template <class Read>
    auto json_record(const std::vector<std::string>& args, Read&& read) const
        -> std::expected<typename std::invoke_result_t<Read&, const nlohmann::json&>::value_type, CliError> {
        auto value = json(args);
        if (!value) return std::unexpected(std::move(value.error()));
        auto record = read(*value);
        if (!record) return std::unexpected(invalid_json(record.error().message));
        return std::move(*record);
    }
    // Runs the program through the caller's spawner with standard output in a private capture file, for at most
    // 60 seconds and 1 MiB of output (or until the limits' stop), and reads one JSON document of any shape from it.
    std::expected<nlohmann::json, CliError> bounded_json(const std::vector<std::string>& args,
                                                         const BoundedSpawner& spawner,
                                                         const BoundedLimits& limits = {}) const;

    const std::filesystem::path& program() const noexcept { return program_; }
    const std::filesystem::path& home() const noexcept { return home_; }
    // False, for every copy of this handle, once starting the program has failed.
    bool available() const noexcept { return available_->load(); }
    // Found by the normal search rather than named by TARNWICK_DESKTOP_CLI.
    bool managed() const noexcept { return managed_; }

    // "Tarnwick CLI returned invalid JSON: {description}".
    static CliError invalid_json(std::string_view description);

    // A handle on a given program, unverified (tests, and callers that verify themselves).
    TarnwickCli(std::filesystem::path program, std::filesystem::path home, bool managed);

 private:
    std::filesystem::path program_;
    std::filesystem::path home_;
    std::shared_ptr<std::atomic<bool>> available_;
    bool managed_ = true;
};

}  // namespace cli

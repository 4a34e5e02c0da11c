/*
 * Moves a gateway service onto a given runtime and tidies up afterwards. perform compares a fresh
 * status report with the one the decision rested on, runs the install command and polls until the
 * service is healthy; fresh wraps it for a first installation and records the runtime in the
 * launcher. Cleanup comes last, since it relies on the healthy report to know what must stay. The
 * caller's is_current is asked again between steps, because its answer can change while a command
 * runs.
 */
#include "runtime/switch_over.hpp"

#include <chrono>
#include <initializer_list>
#include <iostream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/json_record.hpp"
#include "base/process.hpp"
#include "runtime/retention.hpp"

namespace runtime_action {

namespace {

// Walks object members only: a step through anything but an object finds nothing.
const nlohmann::json* member(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
    // The result points into the value passed in, so it must not outlive it. A member that is
    // present but null is found, not missing.
    const nlohmann::json* at = &value;
    for (const auto key : keys) {
        if (!at->is_object()) return nullptr;
        const auto found = at->find(key);
        if (found == at->end()) return nullptr;
        at = &*found;
    }
    return at;
}

const std::string* string_at(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
    const auto* found = member(value, keys);
    return found && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
}

bool agree(const nlohmann::json& a, const nlohmann::json& b, std::initializer_list<std::string_view> keys) {
    const auto* left = member(a, keys);
    const auto* right = member(b, keys);
    // One side missing is a difference, and both missing is agreement. A null against a missing
    // member therefore disagrees, while null against null agrees.
    if (!left || !right) return !left && !right;
    return *left == *right;
}

}  // namespace

std::expected<void, std::string> check_current(const IsCurrent& is_current) {
    // An empty function counts as superseded, so a caller without such a check must pass one that
    // answers yes.
    if (is_current && is_current()) return {};
    return std::unexpected(std::string(switch_over::superseded_text));
}

namespace switch_over {

bool same_settings(const nlohmann::json& before, const nlohmann::json& now) {
    return agree(before, now, {"service", "revision"}) && agree(before, now, {"config", "daemon", "path"}) &&
           agree(before, now, {"gateway", "port"});
}

std::vector<std::string> install_arguments(const std::filesystem::path& bun, std::string_view pin_json,
                                           std::optional<std::uint64_t> port, const nlohmann::json& report) {
    std::vector<std::string> args{"gateway",        "install", "--force", "--json",
                                  "--runtime",      "bun",     "--runtime-path", bun.string(),
                                  "--expected-runtime-pin", std::string(pin_json)};
    if (port) {
        args.emplace_back("--port");
        args.push_back(std::to_string(*port));
    }
    // The flag is looked up in the command the report shows, so that the reinstall asks for it
    // again. Elements that are not strings are passed over, and the break keeps a repeated flag
    // from being added twice.
    const auto* program = member(report, {"service", "command", "programArguments"});
    if (program && program->is_array()) {
        for (const auto& argument : *program) {
            if (argument.is_string() && argument.get_ref<const std::string&>() == "--allow-unconfigured") {
                args.emplace_back("--allow-unconfigured");
                break;
            }
        }
    }
    return args;
}

std::optional<std::string> service_runtime_path(const nlohmann::json& report) {
    if (const auto* path = string_at(report, {"service", "runtimeIntent", "pin", "path"})) return *path;
    const auto* program = member(report, {"service", "command", "programArguments"});
    if (program && program->is_array() && !program->empty() && program->front().is_string()) {
        return program->front().get<std::string>();
    }
    return std::nullopt;
}

std::string manual_command(const nlohmann::json& before,
                           const std::function<std::expected<std::string, std::string>(const std::string&)>& quote) {
    const auto old_path = service_runtime_path(before);
    std::string word;
    if (const auto* runtime = string_at(before, {"service", "runtimeIntent", "pin", "runtime"})) {
        word = *runtime;
    } else {
        // Without a recorded kind the file name decides: /opt/x/bun gives bun, while /opt/x/node,
        // /opt/x/bun-1 or no path at all gives node.
        word = old_path && std::filesystem::path(*old_path).filename() == "bun" ? "bun" : "node";
    }
    std::string command = fmt::format("tarnwick gateway install --force --runtime {}", word);
    if (old_path) {
        if (auto quoted = quote(*old_path)) command += fmt::format(" --runtime-path {}", *quoted);
    }
    return command;
}

std::string activation_failure(std::string_view error, bool fresh, std::string_view command) {
    const std::string_view hint = fresh ? "To install with Node manually" : "To select the previous runtime manually";
    return fmt::format("Bundled runtime activation failed: {}\nNo automatic rollback was performed. {}, run:\n{}",
                       error, hint, command);
}

}  // namespace switch_over

namespace {

std::string quoted_manual_command(const Observation& before) {
    return switch_over::manual_command(before.value(), [](const std::string& path) { return quote(path); });
}

// Once the install command has run, every outcome ends with a healthy observation or this failure.
std::expected<Observation, std::string> wait_healthy(const cli::TarnwickCli& cli, const BundledRuntime& runtime,
                                                     bool fresh, const IsCurrent& is_current,
                                                     const HealthWait& waits) {
    // Set on entry, which perform reaches right after the install returned. The steady clock keeps
    // a change of the system time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + waits.deadline;
    if (auto current = check_current(is_current); !current) return std::unexpected(std::move(current.error()));
    for (;;) {
        auto report = capture(cli, true);
        if (!report) return std::unexpected(std::move(report.error()));
        // Health is judged before the deadline, so at least one report is asked for, and a healthy
        // one counts even when it arrives late. The deadline is looked at only between reports, so
        // a slow report can stretch the wait beyond it.
        if (report->healthy_for(runtime.bun)) return std::move(*report);
        // A replaced service that stopped will not come back by itself; a fresh one may still be starting.
        if ((!fresh && report->paused()) || std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(std::string(switch_over::unhealthy_text));
        }
        std::this_thread::sleep_for(waits.pause);
        if (auto current = check_current(is_current); !current) return std::unexpected(std::move(current.error()));
    }
}

// Q names the runtime R's Bun when equal as written or, failing that, once Q's links are resolved.
bool names_runtime(const std::filesystem::path& q, const std::filesystem::path& bun) {
    if (q == bun) return true;
    std::error_code error;
    const auto canonical = std::filesystem::canonical(q, error);
    // Only q is resolved, so bun must already be in resolved form for a link to match. A path that
    // cannot be resolved, such as one since deleted, counts as another runtime.
    return !error && canonical == bun;
}

}  // namespace

std::expected<void, std::string> install(const cli::TarnwickCli& cli, const BundledRuntime& runtime,
                                         const Observation& observation) {
    auto pin = observation.expected_pin();
    if (!pin) return std::unexpected(std::move(pin.error()));
    auto path = cli::TarnwickCli::command_path(cli.home());
    if (!path) return std::unexpected(path.error().to_string());

    base::Command command(cli.program().native(),
                          switch_over::install_arguments(runtime.bun, pin->to_json(), observation.number(),
                                                         observation.value()));
    command.env("PATH", std::move(*path));
    // Removed first and set only for a runtime that brings its own library, so a value inherited
    // from this process cannot reach the install.
    command.remove_env("TARNWICK_SQLITE_LIBRARY");
    command.remove_env("LD_LIBRARY_PATH");
    if (runtime.sqlite) command.env("TARNWICK_SQLITE_LIBRARY", runtime.sqlite->string());
    command.stdin_to(base::Stdio::Null);

    auto output = checked_output(std::move(command), switch_over::install_label);
    if (!output) return std::unexpected(std::move(output.error()));
    auto answer = base::json::parse(output->stdout_bytes);
    if (!answer) return std::unexpected(std::string("Gateway install returned invalid JSON."));
    // The end iterator stands for both a missing member and an answer that is not an object. The
    // type is tested before get, which would throw on a value such as the string true; only a
    // boolean true is success.
    const auto ok = answer->is_object() ? answer->find("ok") : answer->end();
    if (ok == answer->end() || !ok->is_boolean() || !ok->get<bool>()) {
        return std::unexpected(std::string("Gateway runtime installation did not succeed."));
    }
    return {};
}

// Failures before the install return as they are, because the service has not been touched yet;
// later ones are wrapped in text that names the manual command. The last check of is_current
// therefore sits directly before the install.
std::expected<Observation, std::string> perform(const cli::TarnwickCli& cli, const BundledRuntime& runtime,
                                                const Observation& before, bool fresh, const IsCurrent& is_current,
                                                const HealthWait& waits) {
    if (auto current = check_current(is_current); !current) return std::unexpected(std::move(current.error()));
    if (auto valid = validate_runtime(runtime); !valid) return std::unexpected(std::move(valid.error()));
    if (auto admitted = before.admit(fresh); !admitted) return std::unexpected(std::move(admitted.error()));

    // The user confirmed `before`; the service may have changed since, and only an unchanged one is replaced.
    auto now = capture(cli, false);
    if (!now) return std::unexpected(std::move(now.error()));
    if (auto admitted = now->admit(fresh); !admitted) return std::unexpected(std::move(admitted.error()));
    const auto pin_before = before.expected_pin();
    const auto pin_now = now->expected_pin();
    // Two missing pins do not count as equal: the install passes the pin as its guard and could
    // not run without one.
    if (!pin_before || !pin_now || *pin_before != *pin_now ||
        !switch_over::same_settings(before.value(), now->value())) {
        return std::unexpected(std::string(changed_sentence));
    }
    if (auto current = check_current(is_current); !current) return std::unexpected(std::move(current.error()));

    auto installed = install(cli, runtime, before);
    // An install error is put into the same shape as a failed wait, so both get the manual command
    // below. Being superseded during the wait is treated likewise, as the install command has
    // succeeded by then.
    auto after = installed ? wait_healthy(cli, runtime, fresh, is_current, waits)
                           : std::expected<Observation, std::string>(std::unexpect, std::move(installed.error()));
    if (!after) {
        return std::unexpected(switch_over::activation_failure(after.error(), fresh, quoted_manual_command(before)));
    }
    return after;
}

std::expected<void, std::string> fresh(const cli::TarnwickCli& cli, const BundledRuntime& runtime,
                                       const IsCurrent& is_current, const HealthWait& waits,
                                       const switch_over::Collector& collector) {
    // Read before the install, so that an unreadable launcher stops the work while nothing has
    // changed yet.
    auto file = read_launcher(cli);
    if (!file) return std::unexpected(std::move(file.error()));
    auto before = capture(cli, false);
    if (!before) return std::unexpected(std::move(before.error()));
    auto after = perform(cli, runtime, *before, true, is_current, waits);
    if (!after) return std::unexpected(std::move(after.error()));
    if (*file) {
        if (auto current = check_current(is_current); !current) return std::unexpected(std::move(current.error()));
        // The service is already healthy at this point, so the message says that the install
        // itself succeeded and only the record is lacking.
        if (auto published = publish_launcher(**file, runtime, Purpose::Gateway); !published) {
            return std::unexpected(fmt::format(
                "The Gateway was installed, but recording its launcher marker failed: {}", published.error()));
        }
    }
    collect_after_healthy(cli, runtime, *before, *after, is_current, collector);
    return {};
}

void collect_after_healthy(const cli::TarnwickCli& cli, const BundledRuntime& runtime, const Observation& before,
                           const Observation& after, const IsCurrent& is_current,
                           const switch_over::Collector& collector) {
    auto collected = switch_over::collect(cli, runtime, before, after, is_current, collector);
    if (!collected) std::cerr << fmt::format("Old bundled runtime cleanup skipped: {}\n", collected.error());
}

namespace switch_over {

std::expected<void, std::string> collect(const cli::TarnwickCli& cli, const BundledRuntime& runtime,
                                         const Observation& before, const Observation& after,
                                         const IsCurrent& is_current, const Collector& collector) {
    if (auto current = check_current(is_current); !current) return std::unexpected(std::move(current.error()));
    if (auto pin = after.expected_pin(); !pin) return std::unexpected(std::move(pin.error()));
    auto found = read_launcher(cli);
    if (!found) return std::unexpected(std::move(found.error()));
    // Without a record of ours (no launcher, or the installation script's) there is no retention to keep.
    if (!*found || !(*found)->launcher) return {};
    const LauncherFile& file = **found;
    const Launcher& record = *file.launcher;

    std::optional<std::filesystem::path> previous;
    const auto q = service_runtime_path(before.value());
    // The runtime left behind becomes the previous one. If the service already ran on this
    // runtime, the recorded previous one is carried over: after a switch from A to B the record is
    // B with A, and repeating the switch to B leaves it so instead of losing A. A record for some
    // other current runtime yields none.
    if (q && !names_runtime(*q, runtime.bun)) {
        previous = std::filesystem::path(*q);
    } else if (record.retention && record.retention->current == runtime.bun) {
        previous = record.retention->previous;
    }

    // A copy with only the retention changed, written before the first removal: if the cleanup
    // then fails, the record already names the runtimes to hold on to.
    Launcher rewritten = record;
    rewritten.retention = RuntimeRetention{runtime.bun, previous};
    if (auto written = write_launcher(file, rewritten); !written) return std::unexpected(std::move(written.error()));
    if (!previous) return {};

    // The launcher may refer to a runtime other than the service's, so its own runtime, entry and
    // library are kept along with the new and previous ones. The retention's collection resolves
    // each path, and one that does not exist ends it before any removal.
    std::vector<std::filesystem::path> keep{runtime.bun, *previous, record.runtime.bun, record.entry};
    if (record.runtime.sqlite) keep.push_back(*record.runtime.sqlite);
    const auto* program = after.find("/service/command/programArguments");
    if (program && program->is_array()) {
        for (const auto& argument : *program) {
            if (argument.is_string() && std::filesystem::path(argument.get<std::string>()).is_absolute()) {
                keep.emplace_back(argument.get<std::string>());
            }
        }
    }
    if (auto pinned = after.text("/service/runtimeIntent/pin/path")) keep.emplace_back(*pinned);

    // The home is two levels above the launcher: /h/bin/tarnwick gives /h. With bin/tarnwick the
    // folder bin has no parent, so no home can be named and the collection is refused.
    const auto folder = file.path.parent_path();
    if (!file.path.has_parent_path() || !folder.has_parent_path()) {
        return std::unexpected(std::string(changed_sentence));
    }
    if (!collector) return bundled_runtime::retention::collect_after_healthy(folder.parent_path(), keep);
    return collector(folder.parent_path(), keep);
}

}  // namespace switch_over

}  // namespace runtime_action

/*
 * Drives the switch of the Gateway service to a bundled Bun from the first check to the cleanup,
 * against a shell wrapper around a fake program. `perform` looks at the observed report, asks for
 * the status again without probing, reinstalls once and then polls probing reports until the
 * service is healthy; `fresh` goes on to rebind the managed launcher, and `collect` records which
 * runtimes to retain. Each case has its own World, whose answer files decide what each status run
 * reports and whose log shows what was run. CurrentFor withdraws permission after a chosen number
 * of questions, which places a supersession at an exact step.
 */
#include "runtime/switch_over.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runtime_action::BundledRuntime;
using runtime_action::HealthWait;
using runtime_action::Observation;
using runtime_action::changed_sentence;
using runtime_action::switch_over::superseded_text;
using runtime_action::switch_over::unhealthy_text;

fs::path fake_tarnwick() { return ORMEL_FAKE_TARNWICK; }

// The fake answers "gateway status" from a file per run: the runs without probing read "noprobe.<n>" and those
// with probing "probe.<n>" (n counting from 0 per kind), falling back to "noprobe.last" and "probe.last". A file
// holding "!fail" makes that run exit 3 with a line on standard error. The install command's view of
// TARNWICK_SQLITE_LIBRARY is written to "install-sqlite".
constexpr const char* wrapper_text = R"sh(#!/bin/bash
dir=$(dirname "$0")/answers
if [ "$1 $2" = "gateway status" ]; then
  kind=probe
  for a in "$@"; do [ "$a" = --no-probe ] && kind=noprobe; done
  n=$(cat "$dir/$kind.count" 2>/dev/null || echo 0)
  echo $((n + 1)) >"$dir/$kind.count"
  f="$dir/$kind.$n"
  [ -f "$f" ] || f="$dir/$kind.last"
  if [ "$(cat "$f")" = '!fail' ]; then echo "status broke" >&2; exit 3; fi
  export FAKE_TARNWICK_STATUS_FILE="$f"
fi
if [ "$1 $2" = "gateway install" ]; then
  printf '%s' "${TARNWICK_SQLITE_LIBRARY-<unset>}" >"$dir/install-sqlite"
fi
exec )sh";

// World removes these first, so that values inherited from the calling environment cannot steer
// the fake.
const std::vector<std::string> fake_variables = {
    "FAKE_TARNWICK_STATUS_JSON", "FAKE_TARNWICK_STATUS_FILE",     "FAKE_TARNWICK_STATUS_STDOUT",
    "FAKE_TARNWICK_STATUS_FAIL", "FAKE_TARNWICK_FAIL",            "FAKE_TARNWICK_STATE_DIR",
    "FAKE_TARNWICK_GATEWAY_INSTALL_STDOUT", "FAKE_TARNWICK_GATEWAY_INSTALL_STDERR",
    "FAKE_TARNWICK_GATEWAY_INSTALL_EXIT",
};

// A running, replaceable service on the family's Node, in a report with probing details.
json running_on(const std::string& program, const json& pin_runtime, const json& pin_path) {
    // A null argument leaves its key out of the pin, so two nulls give an empty object and not two
    // null members.
    json pin = json::object();
    if (!pin_runtime.is_null()) pin["runtime"] = pin_runtime;
    if (!pin_path.is_null()) pin["path"] = pin_path;
    // The parts agree with each other: the listener on port 18789 has the pid of the service's own
    // runtime, 4242, and that port is also the gateway's.
    return json{
        {"service",
         {{"loaded", true},
          {"command", {{"programArguments", {program, "/home/u/.tarnwick/lib/entry.js", "gateway", "run"}}}},
          {"runtime", {{"status", "running"}, {"pid", 4242}}},
          {"targetRole", "target"},
          {"runtimeIntent", {{"status", "known"}, {"revision", "r1"}, {"definition", "d1"}, {"pin", pin}}},
          {"revision", "svc-1"},
          {"definitionMutation", "writable"},
          {"launcherOverridden", false}}},
        {"config", {{"mismatch", false}, {"daemon", {{"path", "/home/u/.tarnwick/gateway.json"}}}}},
        {"gateway", {{"port", 18789}}},
        {"port", {{"status", "busy"}, {"port", 18789}, {"listeners", {{{"pid", 4242}}}}}},
        {"rpc", {{"ok", true}}},
    };
}

// The program and the pinned path are the same, and the manual way back is expected to name this
// path.
json node_service() { return running_on("/usr/bin/node", "node", "/usr/bin/node"); }

// The same service after the switch, healthy on `bun`.
json healthy_on(const fs::path& bun) {
    auto report = running_on(bun.string(), "bun", bun.string());
    // A reinstall leaves a new pin, hence "r2". The wait has to accept it, although the check
    // before the install refuses a changed revision.
    report["service"]["runtimeIntent"]["revision"] = "r2";
    return report;
}

// No service yet: what a fresh install starts from.
json no_service() {
    // The command is null and the runtime intent has neither a definition nor a pin, but the
    // gateway's port is known, so a fresh install can still pass it on.
    return json{
        {"service",
         {{"loaded", false},
          {"command", nullptr},
          {"runtimeIntent", {{"status", "known"}, {"revision", "r0"}}},
          {"revision", "svc-0"}}},
        {"config", {{"daemon", {{"path", "/home/u/.tarnwick/gateway.json"}}}}},
        {"gateway", {{"port", 18789}}},
    };
}

json paused(json report) {
    // Only the status changes; the service stays loaded if it was. For a report without a
    // "runtime" member, as `no_service` gives, the member is created here.
    report["service"]["runtime"]["status"] = "stopped";
    return report;
}

// A world of one test: the wrapped fake as the program, a seeded Bun that exists, a run log, and LD_LIBRARY_PATH
// and TARNWICK_SQLITE_LIBRARY set in our own environment so that their removal shows.
struct World {
    // The paths below are built from this folder, so it has to be the first member.
    test_support::TempDir dir{"switch-over-test"};
    test_support::ScopedEnv env;
    fs::path home = dir.path() / "family";
    fs::path answers = dir.path() / "answers";
    fs::path log = dir.path() / "runs.log";
    fs::path program = dir.path() / "tarnwick";
    BundledRuntime runtime;

    World() {
        fs::create_directories(home);
        fs::create_directories(answers);
        // The wrapper text ends in "exec ", and this adds the quoted path of the fake and "$@", so
        // each run ends in the fake with its arguments unchanged. The stream is a temporary and
        // closes with this statement; a file still open for writing cannot be executed.
        std::ofstream(program) << wrapper_text << '"' << fake_tarnwick().string() << "\" \"$@\"\n";
        ::chmod(program.c_str(), 0755);
        // The runtime lies outside the home, under a resolved path, so it equals what following a
        // link to it gives.
        const auto store = fs::canonical(dir.path()) / "store" / "bin";
        fs::create_directories(store);
        runtime.bun = store / "bun";
        write_bun(runtime.bun);
        // Has to come before the settings below: the install output is on this list and gets its
        // default again at the end.
        for (const auto& name : fake_variables) env.unset(name);
        env.set("FAKE_TARNWICK_LOG", log.string());
        env.set("LD_LIBRARY_PATH", "/poisoned/lib");
        env.set("TARNWICK_SQLITE_LIBRARY", "/poisoned/libsqlite3.so");
        // Installs succeed unless a test says otherwise.
        env.set("FAKE_TARNWICK_GATEWAY_INSTALL_STDOUT", R"({"ok":true})");
    }

    // Calls the wrapper directly. To `fresh` this is a program that is not the home's launcher.
    cli::TarnwickCli handle() const { return cli::TarnwickCli(program, home, false); }
    // The managed launcher's handle: its program is "bin/tarnwick" of the family home.
    cli::TarnwickCli managed() const { return cli::TarnwickCli(runtime_action::launcher_path(home), home, true); }

    // A Bun as the launcher runs it ("--no-install", the entry, then the launcher's arguments): it hands the
    // launcher's arguments on to the wrapped fake.
    void write_bun(const fs::path& path) const {
        // "shift 2" drops "--no-install" and the entry: "--no-install tarnwick.mjs gateway status"
        // reaches the wrapper as "gateway status".
        test_support::write_file(path, "#!/bin/bash\nshift 2\nexec \"" + program.string() + "\" \"$@\"\n");
        ::chmod(path.c_str(), 0755);
    }

    // A managed launcher bound to `bound` with this retention.
    runtime_action::Launcher install_launcher(const fs::path& bound,
                                              std::optional<runtime_action::RuntimeRetention> retention) const {
        const auto entry = fs::canonical(home) / "lib" / "tarnwick.mjs";
        // The entry can be empty because the fake Bun drops its path without running it.
        test_support::write_file(entry, "");
        // Bound for the browser, so that a later change of purpose to the gateway is visible.
        EXPECT_TRUE(runtime_action::install_launcher(home, BundledRuntime{bound, std::nullopt}, entry,
                                                     runtime_action::Purpose::Browser));
        auto file = runtime_action::read_launcher_path(runtime_action::launcher_path(home));
        // Three things are asked: the file could be read, it exists, and it is recognised as a
        // managed launcher.
        EXPECT_TRUE(file && *file && (*file)->launcher);
        runtime_action::Launcher record = *(*file)->launcher;
        // Without a retention the record stays as the installation wrote it.
        if (retention) {
            record.retention = retention;
            EXPECT_TRUE(runtime_action::write_launcher(**file, record));
        }
        // Equals what is on disk, so callers can compare it with `record()` later to see whether
        // anything was rewritten.
        return record;
    }

    // Gives nothing when the launcher cannot be read, does not exist or is not recognised; callers
    // cannot tell these apart.
    std::optional<runtime_action::Launcher> record() const {
        auto file = runtime_action::read_launcher_path(runtime_action::launcher_path(home));
        if (!file || !*file) return std::nullopt;
        return (*file)->launcher;
    }

    void answer(const std::string& name, const json& report) const {
        test_support::write_file(answers / name, report.dump());
    }
    // For answers that are not JSON, such as the wrapper's "!fail".
    void answer_text(const std::string& name, const std::string& text) const {
        test_support::write_file(answers / name, text);
    }

    // One JSON object per line, in the order of the runs. A log that was never written cannot be
    // opened and gives an empty list, which the tests read as "nothing ran".
    std::vector<json> runs() const {
        std::vector<json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
        return out;
    }
    // Picks runs by their first two arguments; the size check skips runs with fewer.
    std::vector<json> runs_of(const std::string& first, const std::string& second) const {
        std::vector<json> out;
        for (auto& run : runs()) {
            const auto& argv = run["argv"];
            if (argv.size() >= 2 && argv[0] == first && argv[1] == second) out.push_back(run);
        }
        return out;
    }
    // Counts the status runs that reached the fake without "--no-probe". A run answered by "!fail"
    // exits in the wrapper before the fake can log it, so it does not count.
    std::size_t probes() const {
        std::size_t count = 0;
        for (const auto& run : runs_of("gateway", "status")) {
            bool probing = true;
            for (const auto& argument : run["argv"]) probing = probing && argument != json("--no-probe");
            if (probing) ++count;
        }
        return count;
    }
};

// Counts its calls and answers yes for the first `yes` of them.
struct CurrentFor {
    // 2^20 yes answers, more than any test here asks for, so by default the work is never
    // superseded.
    int yes = 1 << 20;
    // Shared, so that copies of the predicate advance one common count.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    runtime_action::IsCurrent predicate() const {
        // Captures by copy, so the predicate may outlive a temporary CurrentFor. The count rises
        // before it is compared: with `yes` 1 the first call answers yes and the second no, and
        // with 0 even the first says no.
        return [yes = yes, calls = calls] { return ++*calls <= yes; };
    }
};

// Long enough never to pass in a test that expects health; the pause short.
const HealthWait quick{std::chrono::milliseconds(120'000), std::chrono::milliseconds(5)};
// Passed by the first report of the wait.
const HealthWait expired{std::chrono::milliseconds(0), std::chrono::milliseconds(5)};

// As the status command's answer is read: non-negative integers as unsigned numbers.
Observation observed(const json& report) { return Observation(json::parse(report.dump())); }

// What a failure after the reinstall ends with when the service before was `node_service`.
std::string restore_node =
    "\nNo automatic rollback was performed. To select the previous runtime manually, run:\n"
    "tarnwick gateway install --force --runtime node --runtime-path '/usr/bin/node'";

TEST(SwitchOverTest, ReplacesTheServiceAndWaitsUntilItRunsHealthyOnTheSeededBun) {
    struct Row {
        std::string name;
        std::function<void(json&)> shape;  // applied to the service before, now and after
        bool sqlite;
        std::vector<std::string> tail;  // install arguments after the pin
    };
    // A port is passed on only when it is a non-negative integer. 18789.5 and -1 are left out of
    // the arguments without failing the switch.
    const std::vector<Row> rows = {
        {"numeric port", [](json&) {}, false, {"--port", "18789"}},
        {"allow-unconfigured kept",
         [](json& r) { r["service"]["command"]["programArguments"].push_back("--allow-unconfigured"); }, true,
         {"--port", "18789", "--allow-unconfigured"}},
        {"no port", [](json& r) { r["gateway"].erase("port"); r["gateway"]["other"] = 1; }, false, {}},
        {"fractional port", [](json& r) { r["gateway"]["port"] = 18789.5; }, false, {}},
        {"negative port", [](json& r) { r["gateway"]["port"] = -1; }, false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The wrapper counts runs in files of this world, so a new one per row starts again at
        // "probe.0".
        World world;
        if (row.sqlite) {
            // With a library in the runtime the install has to see that path in place of the
            // poisoned one; without it the variable has to be gone.
            world.runtime.sqlite = world.runtime.bun.parent_path() / "libsqlite3.so";
            test_support::write_file(*world.runtime.sqlite, "lib");
        }
        auto before = node_service();
        row.shape(before);
        // The re-check right before the install sees the same service as the decision did, so it
        // lets the switch proceed.
        world.answer("noprobe.last", before);
        // The first probe still finds the old runtime; the second the new one.
        world.answer("probe.0", before);
        const auto healthy = healthy_on(world.runtime.bun);
        world.answer("probe.last", healthy);

        const auto after =
            runtime_action::perform(world.handle(), world.runtime, observed(before), false, CurrentFor{}.predicate(),
                                    quick);
        ASSERT_TRUE(after.has_value()) << after.error();
        // The result is the report that was judged healthy, with revision "r2", and not the one
        // the decision started from.
        EXPECT_EQ(after->value(), healthy);
        // One probe finds the old runtime through "probe.0", and the next falls back to
        // "probe.last" and ends the wait.
        EXPECT_EQ(world.probes(), 2u);

        const auto installs = world.runs_of("gateway", "install");
        ASSERT_EQ(installs.size(), 1u);
        // The expected pin carries the revision and definition of the report before the switch,
        // "r1" and "d1".
        std::vector<std::string> expected{"gateway",   "install", "--force",        "--json",
                                          "--runtime", "bun",     "--runtime-path", world.runtime.bun.string(),
                                          "--expected-runtime-pin", R"({"revision":"r1","definition":"d1"})"};
        expected.insert(expected.end(), row.tail.begin(), row.tail.end());
        EXPECT_EQ(installs[0]["argv"].get<std::vector<std::string>>(), expected);
        EXPECT_TRUE(installs[0]["env"]["LD_LIBRARY_PATH"].is_null());
        // With /dev/null as standard input the command cannot wait for an answer.
        EXPECT_EQ(installs[0]["stdin"], "/dev/null");
        // The home's "bin" comes first in the search path, ahead of whatever we inherited.
        EXPECT_THAT(installs[0]["env"]["PATH"].get<std::string>(),
                    ::testing::StartsWith((world.home / "bin").string()));
        // The wrapper writes "<unset>" when the variable is absent, which an empty value would not
        // produce.
        EXPECT_EQ(test_support::read_file(world.answers / "install-sqlite"),
                  row.sqlite ? world.runtime.sqlite->string() : "<unset>");
    }

    // A fresh service that is still stopped may yet start: the wait goes on.
    World world;
    auto stopped = paused(no_service());
    // The service now has a command but is not running, as if the install had only just registered
    // it.
    stopped["service"]["command"] = {{"programArguments", {"/usr/bin/node"}}};
    world.answer("noprobe.last", no_service());
    world.answer("probe.0", stopped);
    world.answer("probe.1", stopped);
    world.answer("probe.last", healthy_on(world.runtime.bun));
    const auto after = runtime_action::perform(world.handle(), world.runtime, observed(no_service()), true,
                                               CurrentFor{}.predicate(), quick);
    ASSERT_TRUE(after.has_value()) << after.error();
    // "probe.0" and "probe.1" report it stopped, and the third run falls back to the healthy
    // "probe.last". A replaced service found stopped would have ended the wait at the first probe.
    EXPECT_EQ(world.probes(), 3u);
}

TEST(SwitchOverTest, RefusesBeforeInstallingWhenTheServiceNoLongerMatchesOrTheWorkIsSuperseded) {
    struct Row {
        std::string name;
        std::function<void(json&)> change_now;  // the report seen right before the reinstall
        int current_calls;                      // how many times `is_current` answers yes
        std::string error;
        // When false the runtime's Bun is pointed at a file that does not exist.
        bool validated_runtime = true;
    };
    const std::string paused_text = "The Gateway is paused. Start it before choosing Use bundled runtime.";
    // 99 is more yes answers than a refused switch asks for. With 0 the work is dropped at the
    // first question; with 1 it passes that one and is dropped at the next, after the service was
    // asked again and before the install.
    const std::vector<Row> rows = {
        {"port changed", [](json& r) { r["gateway"]["port"] = 18790; }, 99, std::string(changed_sentence)},
        {"port appeared", [](json& r) { r["gateway"]["port"] = 18789; }, 99, std::string(changed_sentence)},
        {"daemon path changed", [](json& r) { r["config"]["daemon"]["path"] = "/home/u/other.json"; }, 99,
         std::string(changed_sentence)},
        {"service revision changed", [](json& r) { r["service"]["revision"] = "svc-2"; }, 99,
         std::string(changed_sentence)},
        {"pin revision changed", [](json& r) { r["service"]["runtimeIntent"]["revision"] = "r9"; }, 99,
         std::string(changed_sentence)},
        {"pin definition changed", [](json& r) { r["service"]["runtimeIntent"]["definition"] = "d9"; }, 99,
         std::string(changed_sentence)},
        {"paused since", [](json& r) { r = paused(r); }, 99, paused_text},
        {"status broke", [](json&) {}, 99, "Gateway runtime inspection failed: status broke"},
        {"superseded at once", [](json&) {}, 0, std::string(superseded_text)},
        {"superseded after the re-check", [](json&) {}, 1, std::string(superseded_text)},
        {"runtime not seeded", [](json&) {}, 99, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        auto before = node_service();
        // The port has to be missing from the observed report for it to appear later, so it is
        // erased before `now` is copied from `before`.
        if (row.name == "port appeared") before["gateway"].erase("port");
        auto now = before;
        row.change_now(now);
        if (row.name == "status broke") {
            // Makes the wrapper exit with 3 after writing "status broke", the text the error is
            // expected to carry.
            world.answer_text("noprobe.last", "!fail");
        } else {
            world.answer("noprobe.last", now);
        }
        // A healthy answer lies ready, so the zero probes below show that the switch stopped by
        // itself and not for lack of a report.
        world.answer("probe.last", healthy_on(world.runtime.bun));
        if (!row.validated_runtime) world.runtime.bun = world.runtime.bun.parent_path() / "missing-bun";

        CurrentFor current{row.current_calls};
        const auto after = runtime_action::perform(world.handle(), world.runtime, observed(before), false,
                                                   current.predicate(), quick);
        ASSERT_FALSE(after.has_value());
        // The row without a seeded runtime fixes no wording, only that the switch is refused.
        if (!row.error.empty()) {
            EXPECT_EQ(after.error(), row.error);
        }
        // Nothing was changed yet, so the message must not speak of going back.
        EXPECT_THAT(after.error(), ::testing::Not(::testing::HasSubstr("rollback")));
        EXPECT_TRUE(world.runs_of("gateway", "install").empty());
        EXPECT_EQ(world.probes(), 0u);
    }

    // The decision's own observation is judged before the service is asked again.
    World world;
    world.answer("noprobe.last", node_service());
    const auto refused = runtime_action::perform(world.handle(), world.runtime, observed(paused(node_service())),
                                                 false, CurrentFor{}.predicate(), quick);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), paused_text);
    // Not even the status without probing was asked for: the paused report handed in was enough to
    // refuse.
    EXPECT_TRUE(world.runs().empty());
}

TEST(SwitchOverTest, FailuresAfterTheReinstallNameTheManualWayBack) {
    struct Row {
        std::string name;
        // Passed to `perform`: whether a service is installed for the first time or an existing
        // one replaced.
        bool fresh;
        std::function<void(World&)> arrange;
        int current_calls;
        std::string error;       // the failure inside the message
        std::string restore;     // the message's tail
        std::size_t probes;  // probing reports the fake answered
        HealthWait waits = quick;
    };
    // The default success output has to go, so that the message comes from standard error. Its
    // final newline is not part of the expected text.
    const auto install_fails = [](World& w) {
        w.env.unset("FAKE_TARNWICK_GATEWAY_INSTALL_STDOUT");
        w.env.set("FAKE_TARNWICK_GATEWAY_INSTALL_STDERR", "warming up\nport 18789 is taken\n");
        w.env.set("FAKE_TARNWICK_GATEWAY_INSTALL_EXIT", "4");
    };
    // Nothing ran before a fresh install, so the way back names no runtime path.
    const std::string restore_fresh =
        "\nNo automatic rollback was performed. To install with Node manually, run:\n"
        "tarnwick gateway install --force --runtime node";
    const auto stopped_fresh = [](World& w) {
        auto stopped = paused(no_service());
        stopped["service"]["command"] = {{"programArguments", {"/usr/bin/node"}}};
        w.answer("probe.last", stopped);
    };
    // The questions to `is_current` fall at fixed steps: the first at the start, the second after
    // the re-check, the third before the first probe, the fourth before the next. Two yes answers
    // therefore give no probe and three give one. Of two "ok" keys a lenient parser would keep the
    // last, true; the answer has to be rejected as invalid instead. A replaced service found
    // paused ends the long wait at its first probe, while `expired` still allows one probe before
    // the deadline counts.
    const std::vector<Row> rows = {
        {"install exits unsuccessfully", false, install_fails, 99,
         "Gateway runtime installation failed: warming up\nport 18789 is taken", restore_node, 0},
        {"install answers no JSON", false,
         [](World& w) { w.env.set("FAKE_TARNWICK_GATEWAY_INSTALL_STDOUT", "Installed.\n"); }, 99,
         "Gateway install returned invalid JSON.", restore_node, 0},
        {"install answers ok false", false,
         [](World& w) { w.env.set("FAKE_TARNWICK_GATEWAY_INSTALL_STDOUT", R"({"ok":false,"error":"no"})"); }, 99,
         "Gateway runtime installation did not succeed.", restore_node, 0},
        {"install answers ok as text", false,
         [](World& w) { w.env.set("FAKE_TARNWICK_GATEWAY_INSTALL_STDOUT", R"({"ok":"true"})"); }, 99,
         "Gateway runtime installation did not succeed.", restore_node, 0},
        {"install answers two ok keys", false,
         [](World& w) { w.env.set("FAKE_TARNWICK_GATEWAY_INSTALL_STDOUT", R"({"ok":false,"ok":true})"); }, 99,
         "Gateway install returned invalid JSON.", restore_node, 0},
        {"replaced service paused while waiting", false,
         [](World& w) { w.answer("probe.last", paused(node_service())); }, 99, std::string(unhealthy_text),
         restore_node, 1},
        {"still on the old runtime at the deadline", false,
         [](World& w) { w.answer("probe.last", node_service()); }, 99, std::string(unhealthy_text), restore_node, 1,
         expired},
        {"fresh service still stopped at the deadline", true, stopped_fresh, 99, std::string(unhealthy_text),
         restore_fresh, 1, expired},
        {"superseded during the wait", false,
         [](World& w) { w.answer("probe.last", node_service()); }, 3, std::string(superseded_text), restore_node, 1},
        {"superseded before the first health check", false, [](World&) {}, 2, std::string(superseded_text),
         restore_node, 0},
        {"probing report broke", false, [](World& w) { w.answer_text("probe.last", "!fail"); }, 99,
         "Gateway runtime inspection failed: status broke", restore_node, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        const json before = row.fresh ? no_service() : node_service();
        world.answer("noprobe.last", before);
        world.answer("probe.last", healthy_on(world.runtime.bun));
        // Comes after the default answers, so that a row can overwrite them.
        row.arrange(world);

        CurrentFor current{row.current_calls};
        const auto after = runtime_action::perform(world.handle(), world.runtime, observed(before), row.fresh,
                                                   current.predicate(), row.waits);
        ASSERT_FALSE(after.has_value());
        // The message has three parts: the fixed lead, the failure itself and the command for
        // going back.
        EXPECT_EQ(after.error(), "Bundled runtime activation failed: " + row.error + row.restore);
        // The install is attempted once and not repeated, whether it failed or the wait after it
        // did.
        EXPECT_EQ(world.runs_of("gateway", "install").size(), 1u);
        EXPECT_EQ(world.probes(), row.probes);
    }
}

TEST(SwitchOverTest, ManualRestoreCommandAndSettingsComparison) {
    const auto quote = [](const std::string& path) { return runtime_action::quote(path); };
    struct Row {
        std::string name;
        json before;
        std::string command;
    };
    // Without a pin the runtime is told from the last part of the program's path, here "bun".
    auto bun_program = running_on("/home/u/.tarnwick/tools/desktop-runtime/abc/bin/bun", nullptr, nullptr);
    // The path ends in a slash, so its last part is empty and "bun" is merely a folder; the
    // runtime counts as node.
    auto bun_dir = running_on("/opt/bun/", nullptr, nullptr);
    // The pin has no path, so the program stands in for it. Its single quote has to be written as
    // '\'' to stay within a shell-quoted word.
    auto quoted = running_on("/opt/it's/node", "node", nullptr);
    // The pinned path contains a newline and cannot be quoted. The path option is left out
    // altogether; the program is not used in its place.
    auto unquotable = running_on("/usr/bin/node", "node", "/opt/node\nrm");
    auto nothing = no_service();
    const std::vector<Row> rows = {
        {"pinned node", node_service(),
         "tarnwick gateway install --force --runtime node --runtime-path '/usr/bin/node'"},
        {"program named bun without pin runtime", bun_program,
         "tarnwick gateway install --force --runtime bun --runtime-path "
         "'/home/u/.tarnwick/tools/desktop-runtime/abc/bin/bun'"},
        {"a folder named bun is not bun", bun_dir,
         "tarnwick gateway install --force --runtime node --runtime-path '/opt/bun/'"},
        {"single quote in the program", quoted,
         R"(tarnwick gateway install --force --runtime node --runtime-path '/opt/it'\''s/node')"},
        {"unquotable pin path left out", unquotable, "tarnwick gateway install --force --runtime node"},
        {"no service", nothing, "tarnwick gateway install --force --runtime node"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(runtime_action::switch_over::manual_command(row.before, quote), row.command);
    }

    using runtime_action::switch_over::same_settings;
    const auto base = node_service();
    auto no_port = base;
    no_port["gateway"].erase("port");
    auto string_port = base;
    // The same digits as text are a different port, because the type counts too.
    string_port["gateway"]["port"] = "18789";
    auto other_program = base;
    other_program["service"]["command"]["programArguments"][0] = "/usr/local/bin/node";
    EXPECT_TRUE(same_settings(base, base));
    // A port absent on both sides counts as equal, while one absent on a single side is a change.
    EXPECT_TRUE(same_settings(no_port, no_port));
    EXPECT_TRUE(same_settings(base, other_program)) << "only revision, daemon path and port are compared";
    EXPECT_FALSE(same_settings(base, no_port));
    EXPECT_FALSE(same_settings(no_port, base));
    EXPECT_FALSE(same_settings(base, string_port));
}

// Records what the cleanup would have been asked to do.
struct Collected {
    // Shared, so that calls made through copies of the collector show up here.
    std::shared_ptr<std::vector<std::pair<fs::path, std::vector<fs::path>>>> calls =
        std::make_shared<std::vector<std::pair<fs::path, std::vector<fs::path>>>>();
    // The error each call ends with; empty means success.
    std::string failure;
    runtime_action::switch_over::Collector collector() const {
        return [calls = calls, failure = failure](const fs::path& home, const std::vector<fs::path>& keep)
                   -> std::expected<void, std::string> {
            // Recorded before the failure is returned, so a failing call is counted as well.
            calls->emplace_back(home, keep);
            if (!failure.empty()) return std::unexpected(failure);
            return {};
        };
    }
};

TEST(SwitchOverTest, FreshInstallRebindsARecognisedLauncherAndCleansUp) {
    // Through the home's managed launcher, which was bound for the browser to another Bun.
    {
        World world;
        // A second Bun, "store/old/bun", next to the "bin" folder of the new one.
        const auto old_bun = world.runtime.bun.parent_path().parent_path() / "old" / "bun";
        // It has to be a working script: until the launcher is rebound, every command given to the
        // managed handle runs through this Bun.
        world.write_bun(old_bun);
        const auto bound = world.install_launcher(old_bun, std::nullopt);
        world.answer("noprobe.last", no_service());
        world.answer("probe.last", healthy_on(world.runtime.bun));
        Collected collected;
        const auto done = runtime_action::fresh(world.managed(), world.runtime, CurrentFor{}.predicate(),
                                                quick, collected.collector());
        ASSERT_TRUE(done.has_value()) << done.error();
        const auto record = world.record();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->purpose, runtime_action::Purpose::Gateway);
        EXPECT_EQ(record->runtime, world.runtime);
        // The entry is carried over; the purpose and the runtime are what the rebinding replaces.
        EXPECT_EQ(record->entry, bound.entry);
        // Nothing ran before the fresh service, so there is nothing to go back to and nothing is removed.
        EXPECT_EQ(record->retention, (runtime_action::RuntimeRetention{world.runtime.bun, std::nullopt}));
        EXPECT_TRUE(collected.calls->empty());
        ASSERT_EQ(world.runs_of("gateway", "install").size(), 1u);
        // The port is the last argument because `no_service` knows it and there is no old command
        // line to take "--allow-unconfigured" from.
        EXPECT_EQ(world.runs_of("gateway", "install")[0]["argv"].back(), "18789");
    }
    // Superseded once the service is healthy: the launcher stays as it was.
    {
        World world;
        const auto bound = world.install_launcher(world.runtime.bun, std::nullopt);
        world.answer("noprobe.last", no_service());
        world.answer("probe.last", healthy_on(world.runtime.bun));
        Collected collected;
        // Three yes answers last through the install and the healthy probe. The next question,
        // asked before the launcher is rewritten, gets a no.
        const auto done = runtime_action::fresh(world.managed(), world.runtime, CurrentFor{3}.predicate(),
                                                quick, collected.collector());
        ASSERT_FALSE(done.has_value());
        // The bare text, without the lead and the restore command of a failed activation, because
        // the service itself is healthy by then.
        EXPECT_EQ(done.error(), superseded_text);
        // The whole record is compared, so a changed purpose or a new retention would show too.
        EXPECT_EQ(world.record(), bound);
        EXPECT_EQ(world.runs_of("gateway", "install").size(), 1u);
    }
    // A program that is not the home's launcher: installed, and the cleanup ends silently.
    {
        World world;
        world.answer("noprobe.last", no_service());
        world.answer("probe.last", healthy_on(world.runtime.bun));
        Collected collected;
        ::testing::internal::CaptureStderr();
        const auto done = runtime_action::fresh(world.handle(), world.runtime, CurrentFor{}.predicate(),
                                                quick, collected.collector());
        // With no launcher to rebind the cleanup has nothing to do, and it does not print a
        // "skipped" line either.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_TRUE(collected.calls->empty());
        // `fresh` does not create a launcher where there was none.
        EXPECT_FALSE(fs::exists(runtime_action::launcher_path(world.home)));
    }
    // A service that already exists is not installed fresh.
    {
        World world;
        // The service is already loaded, so the situation is not the one a fresh install was
        // chosen for, and it is refused before anything is installed.
        world.answer("noprobe.last", node_service());
        const auto done = runtime_action::fresh(world.handle(), world.runtime, CurrentFor{}.predicate(),
                                                quick, Collected{}.collector());
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), changed_sentence);
        EXPECT_TRUE(world.runs_of("gateway", "install").empty());
    }
}

TEST(SwitchOverTest, RetentionRecordsThePreviousRuntimeAndKeepsWhatIsInUse) {
    struct Row {
        std::string name;
        std::function<json(const World&)> before;
        // The retention the launcher's record holds before the cleanup.
        std::function<std::optional<runtime_action::RuntimeRetention>(const World&)> retention;
        std::function<std::optional<fs::path>(const World&)> previous;  // none: nothing is removed
    };
    // Need not exist: the recording collector only notes the paths it is given.
    const fs::path old_bun = "/opt/old-runtime/bin/bun";
    // When the service already ran on this Bun there is no new previous runtime. The recorded one
    // is then kept if the retention belongs to this same Bun, as in the third row. A retention
    // recorded for /opt/other/bun says nothing about this Bun, so its previous runtime is dropped.
    const std::vector<Row> rows = {
        {"from the family's Node", [](const World&) { return node_service(); },
         [](const World&) { return std::nullopt; }, [](const World&) { return fs::path("/usr/bin/node"); }},
        {"from an older Bun named by the program only",
         [&](const World&) { return running_on(old_bun.string(), nullptr, nullptr); },
         [](const World&) { return std::nullopt; }, [&](const World&) { return old_bun; }},
        {"already on this Bun, retention for it kept",
         [](const World& w) { return healthy_on(w.runtime.bun); },
         [&](const World& w) { return runtime_action::RuntimeRetention{w.runtime.bun, old_bun}; },
         [&](const World&) { return old_bun; }},
        {"already on this Bun, retention for another dropped",
         [](const World& w) { return healthy_on(w.runtime.bun); },
         [&](const World&) { return runtime_action::RuntimeRetention{"/opt/other/bun", old_bun}; },
         [](const World&) { return std::nullopt; }},
        {"already on this Bun through a link",
         [](const World& w) {
             const auto link = w.dir.path() / "bun-link";
             // The program's path differs as text but leads to the same file, so it must not be
             // recorded as a previous runtime. This function is to be called once per world, since
             // a second call would find the link in place and throw.
             fs::create_symlink(w.runtime.bun, link);
             return running_on(link.string(), nullptr, nullptr);
         },
         [](const World&) { return std::nullopt; }, [](const World&) { return std::nullopt; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        World world;
        const auto bound = world.install_launcher(world.runtime.bun, row.retention(world));
        const auto before = observed(row.before(world));
        const auto after = observed(healthy_on(world.runtime.bun));
        Collected collected;
        const auto done = runtime_action::switch_over::collect(world.managed(), world.runtime, before, after,
                                                                CurrentFor{}.predicate(), collected.collector());
        ASSERT_TRUE(done.has_value()) << done.error();
        const auto previous = row.previous(world);
        auto expected = bound;
        // Only the retention may differ from the bound record. `collect` leaves purpose, runtime
        // and entry alone; changing those belongs to `fresh`.
        expected.retention = runtime_action::RuntimeRetention{world.runtime.bun, previous};
        EXPECT_EQ(world.record(), expected);
        if (!previous) {
            // With nothing known to go back to the collector is not called, though the retention
            // has still been written.
            EXPECT_TRUE(collected.calls->empty());
            continue;
        }
        ASSERT_EQ(collected.calls->size(), 1u);
        EXPECT_EQ(collected.calls->front().first, world.home);
        const auto& bun = world.runtime.bun;
        // The order is the current Bun, the previous runtime, the launcher's Bun and entry, and
        // then the program, entry script and pinned path of the healthy report. Repeats are passed
        // on as they are: this Bun appears four times.
        EXPECT_EQ(collected.calls->front().second,
                  (std::vector<fs::path>{bun, *previous, bound.runtime.bun, bound.entry, bun,
                                         "/home/u/.tarnwick/lib/entry.js", bun}));
    }

    // Failures end the cleanup; the public form reports them on standard error only.
    World world;
    const auto bound = world.install_launcher(world.runtime.bun, std::nullopt);
    const auto before = observed(node_service());
    auto unpinned = healthy_on(world.runtime.bun);
    // The report is healthy in all other respects, but its runtime intent is not known, which is
    // enough to refuse the cleanup.
    unpinned["service"]["runtimeIntent"]["status"] = "unknown";
    const auto healthy = observed(healthy_on(world.runtime.bun));
    // Only the failure is given; `calls` keeps its default and starts empty.
    Collected failing{.failure = "Runtime store is redirected."};
    ::testing::internal::CaptureStderr();
    // Superseded at the first question, so neither the record nor the collector is touched.
    runtime_action::collect_after_healthy(world.managed(), world.runtime, before, healthy,
                                          CurrentFor{0}.predicate(), failing.collector());
    runtime_action::collect_after_healthy(world.managed(), world.runtime, before, observed(unpinned),
                                          CurrentFor{}.predicate(), failing.collector());
    // Checked before the third call, which does get as far as the collector.
    EXPECT_EQ(world.record(), bound);
    runtime_action::collect_after_healthy(world.managed(), world.runtime, before, healthy,
                                          CurrentFor{}.predicate(), failing.collector());
    // One line per call, in the order of the calls, and none of the three failures reaches the
    // caller in another way.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Old bundled runtime cleanup skipped: " + std::string(superseded_text) + "\n" +
                  "Old bundled runtime cleanup skipped: " + std::string(runtime_action::update_sentence) + "\n" +
                  "Old bundled runtime cleanup skipped: Runtime store is redirected.\n");
    // Only the third call reached the collector; the first two ended before it.
    EXPECT_EQ(failing.calls->size(), 1u);

    // Without a collector of its own the retention collects, and finds no runtime store in this home.
    ::testing::internal::CaptureStderr();
    runtime_action::collect_after_healthy(world.managed(), world.runtime, before, healthy,
                                          CurrentFor{}.predicate());
    // Only the start, the system's reason and the closing newline are checked, which leaves the
    // wording between them open.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::AllOf(::testing::StartsWith("Old bundled runtime cleanup skipped: "),
                                 ::testing::HasSubstr("No such file or directory"), ::testing::EndsWith("\n")));
}

}  // namespace

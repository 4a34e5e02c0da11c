// Fault soak: the node connected to the test gateway and cut off over and over, at every stage of a connection:
// before the challenge (at accept, at the upgrade, after it), right after the hello, while a command's child runs,
// while a child pours out output, and while the node delivers a result. Each cycle is one connection; the gateway
// decides from the connection's number where it is cut, so the node's own reconnects drive the soak without races.
//
// Checked: every invocation is answered or abandoned (an abandoned one sends no result and leaves no process
// behind), nothing hangs, and the open descriptors, threads and memory of the process do not grow between an early
// cycle and the last one. Two forms: the node core in this process with short reconnect timings (the run loop
// hopline runs), and the hopline program itself, whose real back-off makes a cycle last about a second.
//
// Cycle counts: ORMEL_SOAK_CYCLES (in process, 400 by default) and ORMEL_SOAK_HOPLINE_CYCLES (the program, 10 by
// default) keep a test run near half a minute; bench/fault-soak.sh runs both for 1000 cycles.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hopline/tests/hopline_child.hpp"
#include "node_core/config.hpp"
#include "node_core/credentials.hpp"
#include "node_core/run_loop.hpp"
#include "test_gateway/test_gateway.hpp"
#include "test_support/env.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; g++ ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace hopline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test_gateway::ConnectionId;
using test_gateway::DropStage;
using test_gateway::TestGateway;

// Generous: under ctest -j 16 with sanitizers a step can take seconds; only a hang takes this long.
constexpr testing::Duration kWait = 30s;

std::size_t cycle_count(const char* variable, std::size_t fallback) {
    const char* text = std::getenv(variable);
    if (!text || !*text) return fallback;
    const auto value = std::strtoull(text, nullptr, 10);
    return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

// ---------------------------------------------------------------------------------------------------------------
// Resources of a process, from /proc.

struct Sample {
    std::size_t cycle = 0;
    long fds = 0;
    long threads = 0;
    long rss_kib = 0;
    std::optional<long> heap_bytes;  // live heap; only for this process
};

long status_field(pid_t pid, const std::string& name) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name + ":")) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

long open_fds(pid_t pid) {
    long count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// Live heap bytes: what the program holds, not what the allocator keeps for reuse (under AddressSanitizer freed
// memory sits in its quarantine, which makes resident memory grow for a long while without any leak). Without
// AddressSanitizer the figure is exact only when glibc's per-thread caches are off (GLIBC_TUNABLES
// glibc.malloc.tcache_count=0, as bench/fault-soak.sh runs it): chunks parked in them count as in use, and they
// fill slowly over hundreds of cycles.
std::optional<long> live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (!tunables || !std::string_view(tunables).contains("glibc.malloc.tcache_count=0")) return std::nullopt;
    const auto info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
#endif
}

Sample sample_once(pid_t pid, std::size_t cycle, bool self) {
    Sample s;
    s.cycle = cycle;
    s.fds = open_fds(pid);
    s.threads = status_field(pid, "Threads");
    s.rss_kib = status_field(pid, "VmRSS");
    if (self) s.heap_bytes = live_heap_bytes();
    return s;
}

// The least of each figure over a second: work still winding down from earlier cycles (an aborted command's output
// buffers, a closing socket, a reaping thread) is gone by then, while a leak stays.
Sample sample_of(pid_t pid, std::size_t cycle, bool self) {
    Sample least = sample_once(pid, cycle, self);
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        const Sample s = sample_once(pid, cycle, self);
        least.fds = std::min(least.fds, s.fds);
        least.threads = std::min(least.threads, s.threads);
        least.rss_kib = std::min(least.rss_kib, s.rss_kib);
        if (least.heap_bytes && s.heap_bytes) least.heap_bytes = std::min(*least.heap_bytes, *s.heap_bytes);
    }
    return least;
}

std::string describe(const Sample& s) {
    return fmt::format("cycle {}: {} fds, {} threads, {} KiB resident{}", s.cycle, s.fds, s.threads, s.rss_kib,
                       s.heap_bytes ? fmt::format(", {} KiB live heap", *s.heap_bytes / 1024) : "");
}

// Tolerances between the early sample and the last one. Over the 300 cycles between the samples of a test run
// (900 in a full run) they are exceeded by a leak of one descriptor or one thread per 75 cycles, or of 1 KiB of heap
// per cycle (a frame's text, a session's buffers or a child's handle is more); what they allow is what a quiet
// moment may still hold: a descriptor of a connection being closed, a short-lived reaping thread, buffers kept for
// reuse. The live heap is the memory measure that counts: it moved by less than 10 KiB in runs of 1000 cycles.
constexpr long kFdSlack = 4;
constexpr long kThreadSlack = 3;
constexpr long kHeapSlackBytes = 256 * 1024;
// Resident memory, checked only without AddressSanitizer (whose quarantine holds up to 256 MiB of freed memory) and
// only over long runs: the allocator keeps arenas per thread and returns freed pages late, so only a leak of some
// KiB per cycle shows through this.
constexpr long kRssSlackKib = 16 * 1024;

void expect_no_growth(const Sample& early, const Sample& late, bool check_rss) {
    SCOPED_TRACE(describe(early) + " / " + describe(late));
    EXPECT_LE(late.fds - early.fds, kFdSlack) << "open descriptors grew";
    EXPECT_LE(late.threads - early.threads, kThreadSlack) << "threads grew";
    if (early.heap_bytes && late.heap_bytes) {
        EXPECT_LE(*late.heap_bytes - *early.heap_bytes, kHeapSlackBytes) << "live heap grew";
    }
#if !defined(__SANITIZE_ADDRESS__)
    if (check_rss) EXPECT_LE(late.rss_kib - early.rss_kib, kRssSlackKib) << "resident memory grew";
#else
    (void)check_rss;
#endif
}

// One line of /proc/<pid>/stat, the fields used here.
struct ProcessEntry {
    pid_t pid = 0;
    char state = '?';
    pid_t parent = 0;
    pid_t group = 0;
};

std::vector<ProcessEntry> processes() {
    std::vector<ProcessEntry> out;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream in(it->path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (comm) state ppid pgrp ...": the command name may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        ProcessEntry entry;
        entry.pid = static_cast<pid_t>(std::stol(name));
        long parent = 0;
        long group = 0;
        if (!(rest >> entry.state >> parent >> group)) continue;
        entry.parent = static_cast<pid_t>(parent);
        entry.group = static_cast<pid_t>(group);
        out.push_back(entry);
    }
    return out;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& p : processes())
        if (p.parent == parent) out.push_back(p.pid);
    return out;
}

std::string process_name(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(in, name);
    return name;
}

// Nothing of the process group runs any more and `node` has reaped its own child. The child's children (a
// pipeline's commands) are orphans once it is killed; reaping them is the business of the system's init, which may
// take a second or two, so their zombies do not count.
bool group_gone(pid_t group, pid_t node, testing::Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (::kill(-group, 0) != 0) return true;
        const auto all = processes();
        const bool left = std::any_of(all.begin(), all.end(), [&](const ProcessEntry& p) {
            return p.group == group && (p.state != 'Z' || p.parent == node);
        });
        if (!left) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The cycles.

enum class Stage { BeforeChallenge, AfterConnect, MidInvocation, MidOutput, AtResult };
constexpr std::array kStages = {Stage::BeforeChallenge, Stage::AfterConnect, Stage::MidInvocation, Stage::MidOutput,
                                Stage::AtResult};

Stage stage_of(ConnectionId n) { return kStages[(n - 1) % kStages.size()]; }

// Where the gateway itself cuts connection `n`; the cycles with a command are cut by the test.
std::optional<DropStage> scripted_drop(ConnectionId n) {
    switch (stage_of(n)) {
    case Stage::BeforeChallenge: {
        constexpr std::array kBefore = {DropStage::Accept, DropStage::Upgrade, DropStage::Challenge};
        return kBefore[((n - 1) / kStages.size()) % kBefore.size()];
    }
    case Stage::AfterConnect: return DropStage::Hello;
    default: return std::nullopt;
    }
}

// The gateway side of a soak: the drop plan, the answers to results, and one cycle at a time.
class Soak {
public:
    // `node` is the process that runs the node, and so the parent of the commands' children.
    Soak(TestGateway& gateway, std::filesystem::path dir, pid_t node = 0)
        : gateway_(gateway), dir_(std::move(dir)), node_(node) {
        gateway_.drop_connections(scripted_drop);
        // Counted on the gateway's thread, which may outlive this object by a moment.
        gateway_.on_request("node.invoke.result", [tally = tally_](const test_gateway::Request& request) {
            const std::string id = request.params.value("id", "");
            // An abandoned invocation must never be answered, on its own connection or a later one.
            if (id.starts_with("abandon-")) ++tally->late;
            // A result that beat the cut is whole.
            if (id.starts_with("race-")) {
                const bool whole = request.params.value("ok", false) &&
                                   request.params.value("/payload/exitCode"_json_pointer, -1) == 0 &&
                                   request.params.value("/payload/stdout"_json_pointer, "").size() == kRaceOutput;
                ++(whole ? tally->raced_whole : tally->raced_broken);
            }
            if (id.starts_with("deliver-")) return test_gateway::Reply::drop();
            return test_gateway::Reply::ok(Json{{"ok", true}});
        });
    }

    void set_node_process(pid_t node) { node_ = node; }
    int late_results() const { return tally_->late; }
    int raced_broken() const { return tally_->raced_broken; }
    std::string summary() const {
        return fmt::format("{} commands cut while running, {} cut near their end ({} answered before the cut)",
                           abandoned_, raced_, tally_->raced_whole.load());
    }

    // Runs cycle `n`; `at_ready` is called while the connection is served and quiet.
    void cycle(ConnectionId n, const std::function<void()>& at_ready) {
        const Stage stage = stage_of(n);
        if (stage == Stage::BeforeChallenge || stage == Stage::AfterConnect) {
            ASSERT_TRUE(gateway_.wait_for_closed(n, kWait)) << "connection " << n << " was never made or never cut";
            gateway_.clear_recordings();
            return;
        }
        ASSERT_TRUE(gateway_.wait_until(
            [n](const TestGateway& g) {
                auto c = g.connection(n);
                return c && c->connected;
            },
            kWait))
            << "connection " << n << " never got its hello";
        if (node_id_.empty()) {
            for (const auto& attempt : gateway_.connect_attempts())
                if (attempt.connection == n) node_id_ = attempt.device_id;
            ASSERT_FALSE(node_id_.empty());
        }

        // A command on a served connection is answered.
        const std::string quick = fmt::format("quick-{}", n);
        gateway_.send_invoke_request({.id = quick,
                                      .node_id = node_id_,
                                      .command = "system.run.prepare",
                                      .params_json = Json{{"command", {"/bin/sh", "-c", "true"}}}.dump()},
                                     n);
        auto answered = gateway_.wait_for_result(quick, kWait);
        ASSERT_TRUE(answered.has_value()) << quick << " was not answered";
        EXPECT_EQ(answered->value("ok", false), true) << answered->dump();

        if (at_ready) {
            // Quiet: the publication that follows each connect has finished.
            ASSERT_TRUE(gateway_
                            .wait_for_frame(
                                [n](const test_gateway::Frame& f) {
                                    return f.connection == n && f.method() == "node.pluginTools.update";
                                },
                                kWait)
                            .has_value());
            at_ready();
        }

        if (stage == Stage::AtResult) {
            // The node runs the command to its end and sends the result; the gateway cuts the connection instead
            // of acknowledging it.
            const std::string id = fmt::format("deliver-{}", n);
            gateway_.send_invoke_request({.id = id,
                                          .node_id = node_id_,
                                          .command = "system.run",
                                          .params_json = Json{{"command", {"/bin/sh", "-c", "echo delivered"}}}.dump()},
                                         n);
            auto result = gateway_.wait_for_result(id, kWait);
            ASSERT_TRUE(result.has_value()) << id << " was not delivered";
            EXPECT_EQ(result->value("/payload/stdout"_json_pointer, ""), "delivered\n") << result->dump();
            ASSERT_TRUE(gateway_.wait_for_closed(n, kWait));
            gateway_.clear_recordings();
            return;
        }

        // A child that waits, or one that writes as fast as it can, is running when the connection goes. Every
        // other output cycle the child's output is finite, so that the cut races its end and the delivery of the
        // result: either may win.
        const auto pid_file = dir_ / "pid";
        std::filesystem::remove(pid_file);
        const bool racing = stage == Stage::MidOutput && ((n - 1) / kStages.size()) % 2 == 1;
        std::string script;
        if (stage == Stage::MidInvocation) {
            script = fmt::format("echo $$ > '{}'; exec sleep 60", pid_file.string());
        } else if (racing) {
            script = fmt::format("echo $$ > '{}'; yes 0123456789abcdef | head -c {}", pid_file.string(), kRaceOutput);
        } else {
            script = fmt::format("echo $$ > '{}'; while :; do echo 0123456789abcdef0123456789abcdef; done",
                                 pid_file.string());
        }
        const std::string id = fmt::format("{}-{}", racing ? "race" : "abandon", n);
        gateway_.send_invoke_request({.id = id,
                                      .node_id = node_id_,
                                      .command = "system.run",
                                      .params_json = Json{{"command", {"/bin/sh", "-c", script}}, {"timeoutMs", 120000}}
                                                         .dump(),
                                      .timeout_ms = 120000},
                                     n);
        pid_t pid = 0;
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
            const std::string text = testing::read_file(pid_file);
            if (!text.empty() && text.back() == '\n') pid = static_cast<pid_t>(std::stol(text));
            if (pid == 0) std::this_thread::sleep_for(1ms);
        }
        ASSERT_NE(pid, 0) << id << " never started its child";
        // The racing cut comes a little later each time, from at once to past the child's end.
        if (racing) std::this_thread::sleep_for(std::chrono::milliseconds(35 * ((n - 1) / (2 * kStages.size()) % 10)));
        gateway_.drop(n);
        ASSERT_TRUE(gateway_.wait_for_closed(n, kWait));
        ++(racing ? raced_ : abandoned_);
        // The run over the dropped session ends, and with it the command and its child's whole group.
        ASSERT_TRUE(group_gone(pid, node_, kWait)) << "the child " << pid << " of " << id << " outlived its connection";
        gateway_.clear_recordings();
    }

private:
    TestGateway& gateway_;
    std::filesystem::path dir_;
    pid_t node_;
    std::string node_id_;
    static constexpr std::size_t kRaceOutput = 150000;
    struct Tally {
        std::atomic<int> late{0};
        std::atomic<int> raced_whole{0};
        std::atomic<int> raced_broken{0};
    };
    std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
    std::size_t abandoned_ = 0;
    std::size_t raced_ = 0;
};

// The cycles at which resources are sampled: the first command cycle from `warm_up` on, and the last one.
struct SamplePoints {
    ConnectionId early = 0;
    ConnectionId late = 0;
};
SamplePoints sample_points(std::size_t cycles, std::size_t warm_up) {
    SamplePoints points;
    for (ConnectionId n = warm_up; n <= cycles; ++n) {
        if (stage_of(n) != Stage::MidInvocation) continue;
        if (points.early == 0) points.early = n;
        points.late = n;
    }
    return points;
}

void write_consent(const std::filesystem::path& state) {
    testing::write_file(state / "consent.json", R"({"accepted": true, "granted": {"exec": true}})");
}

// ---------------------------------------------------------------------------------------------------------------
// The node core in this process, with the supervisor's timings cut to milliseconds.

TEST(FaultSoak, NodeCoreThroughDropsAtEveryStage) {
    const std::size_t cycles = cycle_count("ORMEL_SOAK_CYCLES", 400);
    const SamplePoints points = sample_points(cycles, std::min<std::size_t>(100, cycles / 3));
    ASSERT_TRUE(points.early != 0 && points.late != points.early) << "too few cycles to sample twice";

    testing::TempDir tmp;
    test_support::ScopedEnv env;
    env.set("HOME", (tmp.path() / "home").string());
    env.set(std::string(node_core::kStateDirVar), (tmp.path() / "state").string());
    env.set(std::string(node_core::kConfigDirVar), (tmp.path() / "config").string());
    env.set(std::string(node_core::kNoKeychainVar), "1");
    env.unset("ORMEL_EXEC_APPROVALS_PATH");
    write_consent(tmp.path() / "state");

    TestGateway gateway;
    Soak soak(gateway, tmp.path(), ::getpid());

    // As hopline runs it: one runtime on as many threads as it would use.
    struct Runtime {
        asio::io_context io;
        asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
        std::vector<std::thread> threads;
        Runtime() {
            const unsigned count = std::max(2u, std::thread::hardware_concurrency());
            for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
        }
        ~Runtime() {
            work.reset();
            io.stop();
            for (auto& thread : threads) thread.join();
        }
    } runtime;
    auto& io = runtime.io;

    node_core::RunOptions options;
    options.lifecycle.policy = node_host::reconnect::ReconnectPolicy(1ms, 4ms);
    options.lifecycle.reconnect_delay = 1ms;
    options.lifecycle.runtime_failure_delay = 1ms;
    options.lifecycle.shutdown_grace = 5s;
    std::atomic<std::size_t> log_lines{0};
    options.log = [&log_lines](std::string_view) { ++log_lines; };
    std::atomic<std::size_t> reports{0};
    node_core::StatusSink sink = [&reports](const node_core::NodeStatus&) { ++reports; };
    base::CancellationToken stop;
    node_core::NodeConfig config;
    config.url = gateway.url();
    node_core::SharedNodeStatus status(node_core::NodeStatus::initial());
    auto run = asio::co_spawn(
        io, node_core::run_node(config, status, node_core::ShutdownSignal::from_token(stop), sink, options),
        asio::use_future);

    std::optional<Sample> early;
    std::optional<Sample> late;
    for (ConnectionId n = 1; n <= cycles && !::testing::Test::HasFatalFailure(); ++n) {
        std::function<void()> at_ready;
        if (n == points.early) at_ready = [&] { early = sample_of(::getpid(), n, true); };
        if (n == points.late) at_ready = [&] { late = sample_of(::getpid(), n, true); };
        soak.cycle(n, at_ready);
    }

    stop.cancel();
    ASSERT_EQ(run.wait_for(kWait), std::future_status::ready) << "the run did not stop";
    EXPECT_EQ(run.get(), std::nullopt);
    EXPECT_EQ(soak.late_results(), 0) << "an abandoned invocation was answered";
    EXPECT_EQ(soak.raced_broken(), 0) << "a result that beat the cut was not whole";
    EXPECT_EQ(status.get().state, "stopped");
    // Every child is gone, reaped included.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!children_of(::getpid()).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{});

    ASSERT_TRUE(early && late);
    expect_no_growth(*early, *late, true);
    std::printf("[soak] in process: %zu cycles, %s; %zu reports, %zu log lines\n[soak] %s\n[soak] %s\n", cycles,
                soak.summary().c_str(), reports.load(), log_lines.load(), describe(*early).c_str(),
                describe(*late).c_str());
}

// ---------------------------------------------------------------------------------------------------------------
// The hopline program, at its real timings.

TEST(FaultSoak, HoplineThroughDropsAtEveryStage) {
    const std::size_t cycles = cycle_count("ORMEL_SOAK_HOPLINE_CYCLES", 10);
    const SamplePoints points = sample_points(cycles, std::min<std::size_t>(100, cycles / 3));
    ASSERT_TRUE(points.early != 0 && points.late != points.early) << "too few cycles to sample twice";

    testing::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "home");
    write_consent(tmp.path() / "state");
    TestGateway gateway;
    Soak soak(gateway, tmp.path());

    const std::vector<pid_t> before = children_of(::getpid());
    testing::HoplineChild child(HOPLINE_BINARY, {"--url", gateway.url()}, testing::isolated_environment(tmp.path()));
    ASSERT_EQ(child.spawn_error(), "");
    pid_t hopline = 0;
    for (pid_t pid : children_of(::getpid()))
        if (std::find(before.begin(), before.end(), pid) == before.end() && process_name(pid) == "hopline") hopline = pid;
    ASSERT_NE(hopline, 0);
    soak.set_node_process(hopline);

    std::optional<Sample> early;
    std::optional<Sample> late;
    for (ConnectionId n = 1; n <= cycles && !::testing::Test::HasFatalFailure(); ++n) {
        std::function<void()> at_ready;
        if (n == points.early) at_ready = [&] { early = sample_of(hopline, n, false); };
        if (n == points.late) at_ready = [&] { late = sample_of(hopline, n, false); };
        soak.cycle(n, at_ready);
    }
    EXPECT_EQ(children_of(hopline), std::vector<pid_t>{}) << "a command's process is still running";

    child.interrupt();
    // A clean end: zero also means LeakSanitizer found nothing at exit.
    EXPECT_EQ(child.wait_exit(kWait), 0) << ::testing::PrintToString(child.err_lines());
    const auto out = child.out_lines();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "[probe] node connection stopped");
    EXPECT_EQ(soak.late_results(), 0) << "an abandoned invocation was answered";
    EXPECT_EQ(soak.raced_broken(), 0) << "a result that beat the cut was not whole";

    ASSERT_TRUE(early && late);
    expect_no_growth(*early, *late, cycles >= 100);
    std::printf("[soak] hopline: %zu cycles, %s\n[soak] %s\n[soak] %s\n", cycles, soak.summary().c_str(),
                describe(*early).c_str(), describe(*late).c_str());
}

}  // namespace
}  // namespace hopline

// The hopline program (path as the first argument) against the test gateway on loopback, measured beside bare
// baselines in the same run:
//  - `system.run` of /bin/true, from the gateway's request to the node's result (median), beside a bare
//    posix_spawn and waitpid of /bin/true (median);
//  - the program's resident memory and threads after 2 s connected and idle, beside the memory of /bin/sleep;
//  - 1 GiB of child output through `system.run` (read and dropped past the output cut), beside the same child
//    writing into `cat` to /dev/null, and the program's peak resident memory during it above its idle figure.
// Then `system.run` of /bin/true again, with a second hopline at a bench gateway that times each run inside its own
// thread, from the write of the request to the read of the result (as the Node.js bench gateway does), beside the
// same bare spawn and wait: the first figure also holds the test gateway's recordings and two hops between the
// bench's thread and the gateway's. Beside it, the same request with no child (`system.run.prepare`), each sent
// after a bare spawn and wait: the part of the difference that is the request's own way through both processes.
// Last, a minimal node in a process of its own (one byte in over loopback TCP, a spawn and wait of /bin/true, one
// byte back) beside the same bare spawn and wait: what any node pays for the two hops and the spawn, so that what
// lies above it in the figure of hopline is hopline's own work. For both, what the node's process spent per run: CPU
// time, switches off a processor and moves between processors.
// Prints the measurements and their ratios. Run it from a Release build: hopline_bench build/src/hopline/hopline
// With --gateway-thread-only after the path, only that second part runs (for a run kept on one processor, where the
// first part's 1 GiB pipeline would only crowd it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <test_gateway/test_gateway.hpp>

#include "bench_invoke_gateway.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 100;

pid_t spawn_quiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// One number field of /proc/PID/status ("VmRSS:", "VmHWM:", "Threads:"), 0 when missing.
long status_field(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == field) {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

long rss_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }

// Starts the peak resident figure (VmHWM) afresh from the current one.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

Clock::duration median(std::vector<Clock::duration> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// How the first thread of a process (all of hopline's serving, and the whole minimal node) has been scheduled so
// far: its CPU time, its switches off a processor (voluntary or not) and its moves between processors (-1 when the
// kernel does not report them). Beside the CPU time, these tell where a wall figure goes on a virtual machine, where
// each switch and each move to an idle processor costs dearly.
struct Scheduled {
    long long cpu_ns = 0;
    long switches = 0;
    long migrations = -1;
};

Scheduled scheduled(pid_t pid) {
    Scheduled out;
    std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> out.cpu_ns;
    out.switches = status_field(pid, "voluntary_ctxt_switches:") + status_field(pid, "nonvoluntary_ctxt_switches:");
    std::ifstream in("/proc/" + std::to_string(pid) + "/sched");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("se.nr_migrations")) continue;
        if (auto colon = line.find(':'); colon != std::string::npos) out.migrations = std::stol(line.substr(colon + 1));
        break;
    }
    return out;
}

// "CPU X us, Y switches, Z moves between processors" per run of what was scheduled between the two samples.
std::string per_run(const Scheduled& before, const Scheduled& after, int runs) {
    if (runs <= 0) return "no runs";
    char text[160];
    std::snprintf(text, sizeof text, "CPU %.1f us, %.2f switches", (after.cpu_ns - before.cpu_ns) / 1e3 / runs,
                  double(after.switches - before.switches) / runs);
    std::string out = text;
    if (before.migrations >= 0 && after.migrations >= 0) {
        std::snprintf(text, sizeof text, ", %.2f moves between processors",
                      double(after.migrations - before.migrations) / runs);
        out += text;
    }
    return out;
}

// Nanoseconds the calling thread has spent on a CPU so far.
long long thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// 127.0.0.1 at `port` (0: any free port).
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The least any node pays for a run: a process of its own that takes one byte over loopback TCP, spawns /bin/true
// (output to /dev/null, nothing captured), waits for it and answers with one byte. Started as
// `hopline_bench --minimal-node PORT`; ends when the connection does.
int minimal_node(std::uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(port);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char byte = 0;
    while (::recv(s, &byte, 1, 0) == 1) {
        reap(spawn_quiet({"/bin/true"}));
        if (::send(s, &byte, 1, MSG_NOSIGNAL) != 1) return 1;
    }
    return 0;
}

// Request->result at `minimal_node` beside a bare spawn and wait, taking turns as the node runs above do (medians of
// kRuns), and how the node was scheduled per run; false when the minimal node could not be started.
bool measure_minimal_node(const char* self, Clock::duration& node_time, Clock::duration& bare_time,
                          std::string& node_scheduled) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(0);
    socklen_t size = sizeof at;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        if (listener >= 0) ::close(listener);
        return false;
    }
    const pid_t node = spawn_quiet({self, "--minimal-node", std::to_string(ntohs(at.sin_port))});
    // A node that never connects fails the bench after 10 s rather than holding it.
    pollfd waiting{listener, POLLIN, 0};
    const int peer = node > 0 && ::poll(&waiting, 1, 10000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)
                                                                  : -1;
    ::close(listener);
    bool ok = peer >= 0;
    if (ok) {
        const int one = 1;
        ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<Clock::duration> node_times;
        std::vector<Clock::duration> bare_times;
        Scheduled before;
        for (int i = -10; i < kRuns && ok; ++i) {  // the first ten warm up
            if (i == 0) before = scheduled(node);
            char byte = 'r';
            auto start = Clock::now();
            ok = ::send(peer, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(peer, &byte, 1, 0) == 1;
            const auto node_run = Clock::now() - start;
            start = Clock::now();
            reap(spawn_quiet({"/bin/true"}));
            if (i >= 0) {
                node_times.push_back(node_run);
                bare_times.push_back(Clock::now() - start);
            }
        }
        node_scheduled = per_run(before, scheduled(node), static_cast<int>(node_times.size()));
        node_time = median(node_times);
        bare_time = median(bare_times);
        ::close(peer);
    }
    if (node > 0) {
        if (!ok) ::kill(node, SIGKILL);
        reap(node);
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--minimal-node") {
        return minimal_node(static_cast<std::uint16_t>(std::stoi(argv[2])));
    }
    const bool gateway_thread_only = argc == 3 && std::string_view(argv[2]) == "--gateway-thread-only";
    if (argc < 2 || (argc > 2 && !gateway_thread_only)) {
        std::fprintf(stderr, "usage: hopline_bench PATH_TO_HOPLINE [--gateway-thread-only]\n");
        return 2;
    }
    const std::string hopline = argv[1];

    char pattern[] = "/tmp/hopline-bench.XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    const auto state = dir / "state";
    std::filesystem::create_directories(state);
    std::ofstream(state / "consent.json") << R"({"accepted": true, "granted": {"exec": true}})";
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("ORMEL_NODE_STATE_DIR", state.c_str(), 1);
    ::setenv("TARNWICK_STATE_DIR", (dir / "config").c_str(), 1);
    ::setenv("ORMEL_NODE_NO_KEYCHAIN", "1", 1);

    int status = 0;
    if (!gateway_thread_only) {
        test_gateway::TestGateway gateway;
        const pid_t node = spawn_quiet({hopline, "--url", gateway.url()});
        auto attempt = gateway.wait_for_connect_attempt(30s);
        if (node < 0 || !attempt) {
            std::fprintf(stderr, "hopline did not connect\n");
            status = 1;
        } else {
            // Warm up: the first run pays for loading the program.
            const std::string params = R"({"command":["/bin/true"]})";
            gateway.send_invoke_request({.id = "warm", .node_id = attempt->device_id, .command = "system.run",
                                         .params_json = params});
            gateway.wait_for_result("warm", 30s);

            // One request at a time, each sent as soon as the previous result is in, and a bare spawn and wait
            // after each, so that both see the same load.
            std::vector<Clock::duration> node_times;
            std::vector<Clock::duration> bare_times;
            // CPU time beside the wall clock: the node's serving thread against the bare parent's own thread, so
            // that what other work on the machine adds to the wall figures does not hide what each side spends.
            const Scheduled node_before = scheduled(node);
            long long bare_cpu = 0;
            for (int i = 0; i < kRuns; ++i) {
                const std::string id = "run-" + std::to_string(i);
                auto start = Clock::now();
                gateway.send_invoke_request(
                    {.id = id, .node_id = attempt->device_id, .command = "system.run", .params_json = params});
                if (!gateway.wait_for_result(id, 30s)) {
                    std::fprintf(stderr, "no result for %s\n", id.c_str());
                    status = 1;
                    break;
                }
                node_times.push_back(Clock::now() - start);
                const long long bare_cpu_start = thread_cpu_ns();
                start = Clock::now();
                reap(spawn_quiet({"/bin/true"}));
                bare_times.push_back(Clock::now() - start);
                bare_cpu += thread_cpu_ns() - bare_cpu_start;
            }
            const Scheduled node_after = scheduled(node);
            const int runs = static_cast<int>(node_times.size());

            std::this_thread::sleep_for(2s);
            const long node_rss = rss_kib(node);
            const long node_threads = status_field(node, "Threads:");
            const pid_t sleeper = spawn_quiet({"/bin/sleep", "10"});
            std::this_thread::sleep_for(200ms);
            const long sleep_rss = rss_kib(sleeper);
            ::kill(sleeper, SIGKILL);
            reap(sleeper);

            const auto node_time = median(node_times);
            const auto bare_time = median(bare_times);
            // Timed in this thread, which the test gateway's own thread has to wake for every result: that hand-over
            // is in this figure and not in the one timed in the gateway's thread below.
            std::printf("system.run /bin/true at the test gateway, timed in the bench's thread (median of %d): %.1f us "
                        "request->result; bare spawn+wait: %.1f us; "
                        "difference %.1f us; ratio %.2f\n",
                        kRuns, micros(node_time), micros(bare_time), micros(node_time) - micros(bare_time),
                        micros(node_time) / std::max(1.0, micros(bare_time)));
            if (runs > 0) {
                std::printf("  per run: hopline %s; bare parent CPU %.1f us\n",
                            per_run(node_before, node_after, runs).c_str(), bare_cpu / 1e3 / runs);
            }
            std::printf("idle: hopline %ld KiB resident, %ld threads; /bin/sleep %ld KiB; ratio %.1f\n", node_rss,
                        node_threads, sleep_rss, sleep_rss > 0 ? double(node_rss) / double(sleep_rss) : 0.0);

            // 1 GiB of printable output (a stream of NULs would come back as escapes larger than a result may be).
            const std::string source = "head -c 1073741824 /dev/zero | tr '\\0' x";
            const nlohmann::json bulk = {{"command", {"/bin/sh", "-c", source}}, {"timeoutMs", 120000}};
            // The two take turns three times and each keeps its best time: a single second-long run swings by a
            // third with where the scheduler puts the pipeline's three processes and what else runs meanwhile.
            reset_peak(node);
            Clock::duration bulk_time = Clock::duration::max();
            Clock::duration cat_time = Clock::duration::max();
            for (int round = 0; round < 3 && status == 0; ++round) {
                const std::string id = "bulk-" + std::to_string(round);
                const auto bulk_start = Clock::now();
                gateway.send_invoke_request({.id = id, .node_id = attempt->device_id, .command = "system.run",
                                             .params_json = bulk.dump(), .timeout_ms = 120000});
                auto bulk_result = gateway.wait_for_result(id, 180s);
                bulk_time = std::min(bulk_time, Clock::now() - bulk_start);
                if (!bulk_result || !bulk_result->value("ok", false) ||
                    !(*bulk_result)["payload"].value("success", false)) {
                    std::fprintf(stderr, "the 1 GiB run failed: %s\n",
                                 bulk_result ? bulk_result->dump().substr(0, 400).c_str() : "no result");
                    status = 1;
                }
                const auto cat_start = Clock::now();
                reap(spawn_quiet({"/bin/sh", "-c", source + " | cat > /dev/null"}));
                cat_time = std::min(cat_time, Clock::now() - cat_start);
            }
            const long bulk_peak = status_field(node, "VmHWM:");
            std::printf("1 GiB through system.run (best of 3): %.2f s; the same child into cat > /dev/null: %.2f s; "
                        "ratio %.2f; peak resident %ld KiB, %ld KiB above idle\n",
                        std::chrono::duration<double>(bulk_time).count(),
                        std::chrono::duration<double>(cat_time).count(),
                        std::chrono::duration<double>(bulk_time) / std::chrono::duration<double>(cat_time),
                        bulk_peak, bulk_peak - node_rss);
        }
        if (node > 0) {
            ::kill(node, SIGINT);
            reap(node);
        }
    }
    if (status == 0) {
        bench::InvokeGateway gateway;
        const pid_t node = spawn_quiet({hopline, "--url", gateway.url()});
        if (node < 0 || !gateway.wait_for_node(30s)) {
            std::fprintf(stderr, "hopline did not connect to the bench gateway\n");
            status = 1;
        } else {
            const std::string params = R"({"command":["/bin/true"]})";
            // One request's time from its write to its result, or none (said, and the bench failed) without a result.
            auto timed_once = [&](const char* command) -> std::optional<Clock::duration> {
                auto times = gateway.one_at_a_time(command, params, 1);
                if (times.size() == 1) return times.front();
                std::fprintf(stderr, "no %s result at the bench gateway\n", command);
                status = 1;
                return std::nullopt;
            };
            gateway.one_at_a_time("system.run", params, 1);  // warm up
            std::vector<Clock::duration> node_times;
            std::vector<Clock::duration> bare_times;
            const Scheduled node_before = scheduled(node);
            long long bare_cpu = 0;
            for (int i = 0; i < kRuns; ++i) {
                auto time = timed_once("system.run");
                if (!time) break;
                node_times.push_back(*time);
                const long long bare_cpu_start = thread_cpu_ns();
                const auto start = Clock::now();
                reap(spawn_quiet({"/bin/true"}));
                bare_times.push_back(Clock::now() - start);
                bare_cpu += thread_cpu_ns() - bare_cpu_start;
            }
            const Scheduled node_after = scheduled(node);
            const int runs = static_cast<int>(node_times.size());
            const auto node_time = median(node_times);
            const auto bare_time = median(bare_times);
            std::printf("system.run /bin/true timed in the gateway's thread (median of %d): %.1f us request->result; "
                        "bare spawn+wait: %.1f us; difference %.1f us; ratio %.2f\n",
                        kRuns, micros(node_time), micros(bare_time), micros(node_time) - micros(bare_time),
                        micros(node_time) / std::max(1.0, micros(bare_time)));
            if (runs > 0) {
                std::printf("  per run: hopline %s; bare parent CPU %.1f us\n",
                            per_run(node_before, node_after, runs).c_str(), bare_cpu / 1e3 / runs);
            }
            // What the difference holds besides the spawn: the same request and result with no child
            // (system.run.prepare of the same command), each sent right after a bare spawn and wait, so that both
            // processes wake from the same pause as they do around a run.
            std::vector<Clock::duration> path_times;
            for (int i = 0; i < kRuns && status == 0; ++i) {
                reap(spawn_quiet({"/bin/true"}));
                auto time = timed_once("system.run.prepare");
                if (!time) break;
                path_times.push_back(*time);
            }
            if (!path_times.empty()) {
                std::printf("  the same request without the child (system.run.prepare), each after a bare spawn and "
                            "wait (median of %d): %.1f us\n",
                            kRuns, micros(median(path_times)));
            }
            // What any node pays at the least, whatever it is written in: the difference above less this one is
            // this node's own work.
            Clock::duration minimal_time{};
            Clock::duration minimal_bare{};
            std::string minimal_scheduled;
            if (status == 0 && measure_minimal_node("/proc/self/exe", minimal_time, minimal_bare, minimal_scheduled)) {
                std::printf("  a minimal node in its own process (one byte in over loopback TCP, posix_spawn and wait "
                            "of /bin/true, one byte back; median of %d): %.1f us; its bare spawn+wait: %.1f us; "
                            "difference %.1f us\n",
                            kRuns, micros(minimal_time), micros(minimal_bare),
                            micros(minimal_time) - micros(minimal_bare));
                std::printf("  the minimal node per run: %s\n", minimal_scheduled.c_str());
            } else if (status == 0) {
                std::fprintf(stderr, "the minimal node did not answer\n");
                status = 1;
            }
        }
        if (node > 0) {
            ::kill(node, SIGINT);
            reap(node);
        }
    }
    std::filesystem::remove_all(dir);
    return status;
}

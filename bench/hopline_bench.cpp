// The hopline program (path as the first argument) against the test gateway on loopback, measured beside bare
// baselines in the same run:
//  - `system.run` of /bin/true, from the gateway's request to the node's result, beside a bare posix_spawn and
//    waitpid of /bin/true;
//  - the program's resident memory after 2 s connected and idle, beside that of /bin/sleep.
// Prints the measurements and their ratios. Run it from a Release build: hopline_bench build/src/hopline/hopline
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <test_gateway/test_gateway.hpp>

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

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        in.ignore(4096, '\n');
    }
    return 0;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: hopline_bench PATH_TO_HOPLINE\n");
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
    {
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

            // Each request goes out on a quiet connection: the test gateway leaves Nagle's algorithm on, so a
            // request written right behind its answer to the previous result would wait for the node's delayed
            // acknowledgement (about 40 ms) and measure that instead.
            Clock::duration node_time{};
            for (int i = 0; i < kRuns; ++i) {
                std::this_thread::sleep_for(60ms);
                const std::string id = "run-" + std::to_string(i);
                const auto start = Clock::now();
                gateway.send_invoke_request(
                    {.id = id, .node_id = attempt->device_id, .command = "system.run", .params_json = params});
                if (!gateway.wait_for_result(id, 30s)) {
                    std::fprintf(stderr, "no result for %s\n", id.c_str());
                    status = 1;
                    break;
                }
                node_time += Clock::now() - start;
            }

            const auto bare_start = Clock::now();
            for (int i = 0; i < kRuns; ++i) reap(spawn_quiet({"/bin/true"}));
            const auto bare_time = Clock::now() - bare_start;

            std::this_thread::sleep_for(2s);
            const long node_rss = rss_kib(node);
            const pid_t sleeper = spawn_quiet({"/bin/sleep", "10"});
            std::this_thread::sleep_for(200ms);
            const long sleep_rss = rss_kib(sleeper);
            ::kill(sleeper, SIGKILL);
            reap(sleeper);

            std::printf("system.run /bin/true: %.1f us per request->result; bare spawn+wait: %.1f us; ratio %.2f\n",
                        micros(node_time) / kRuns, micros(bare_time) / kRuns,
                        micros(node_time) / std::max(1.0, micros(bare_time)));
            std::printf("idle RSS: hopline %ld KiB; /bin/sleep %ld KiB; ratio %.1f\n", node_rss, sleep_rss,
                        sleep_rss > 0 ? double(node_rss) / double(sleep_rss) : 0.0);
        }
        if (node > 0) {
            ::kill(node, SIGINT);
            reap(node);
        }
    }
    std::filesystem::remove_all(dir);
    return status;
}

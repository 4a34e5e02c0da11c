// The desktop's own node on the application runtime at several thread counts, beside the same node on hopline's
// single-thread runtime, all in this process and measured in turns, so that the ratios see the same machine load.
//
// Each node is started as its program starts it: the desktop's through the native node controller
// (`native_node::start` with the runtime's executor, as src/app does), hopline's as `node_core::run_node` on an
// io_context that one thread runs. Consent grants files and exec; every node has a bench gateway of its own on
// loopback, which times each invocation inside its own thread, from the write of the request to the read of the
// result. Cases:
//  - fs.listDir of a small folder, one invocation at a time;
//  - system.run of /bin/true, one at a time;
//  - four system.run of /bin/true written at once (the node runs up to four invocations at a time), the time to
//    the last result;
//  - fs.listDir of the small folder written right behind one of a folder of 10000 folders, the small one's time:
//    the listing runs where the invocation runs, so this says how long a neighbour that computes for a while
//    holds up the node's other work;
//  - a gateway client's request round trip on the node's runtime (as the operator connection shares the desktop's)
//    against a lean gateway, one request after the other while the node lists the 10000 folders: the longest of
//    them, beside the longest of as many requests with no listing going on. With one thread the listing holds up
//    every other task of the runtime for as long as it takes.
// Beside them, the bare spawn and wait of /bin/true (one, and four at once) in this thread, as the floor of the
// system.run cases. Every round starts fresh nodes; the measured blocks of the four nodes take turns, the first
// one changing from block to block. Prints each round and then, per case, the median and the spread over the rounds
// as a markdown table.
//
//   desktop_node_bench [--rounds 5] [--threads 1,2,4]
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <app_framework/runtime.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <node_core/credentials.hpp>
#include <node_core/run_loop.hpp>

#include "bench_gateway.hpp"
#include "bench_invoke_gateway.hpp"
#include "gateway_client/session.hpp"
#include "node/native_node.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kBlocks = 12;
constexpr int kListPerBlock = 25;
constexpr int kRunPerBlock = 10;
constexpr int kConcurrentPerBlock = 5;
constexpr int kConcurrent = 4;
constexpr int kBesidePerBlock = 3;
constexpr int kLargeFolder = 10000;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

template <class T>
T median(std::vector<T> values) {
    if (values.empty()) return T{};
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

pid_t spawn_true() {
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void reap(pid_t pid) {
    int status = 0;
    if (pid <= 0) return;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// `count` children of /bin/true spawned at once and all waited for.
Clock::duration bare_spawns(int count) {
    const auto start = Clock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) children.push_back(spawn_true());
    for (pid_t child : children) reap(child);
    return Clock::now() - start;
}

// A node under measurement with its own gateway.
class Node {
public:
    virtual ~Node() = default;
    virtual std::string name() const = 0;
    // Where the node runs.
    virtual base::Executor executor() = 0;
    bench::InvokeGateway gateway;
};

// hopline's way: the node run on an io_context that one thread runs until the run ends.
class HoplineNode final : public Node {
public:
    HoplineNode() {
        node_core::NodeConfig config;
        config.url = gateway.url();
        node_core::SharedNodeStatus status(node_core::NodeStatus::initial());
        boost::asio::co_spawn(io_,
                              node_core::run_node(std::move(config), status,
                                                  node_core::ShutdownSignal::from_token(stop_),
                                                  [](const node_core::NodeStatus&) {}),
                              [this](std::exception_ptr, std::optional<std::string>) { ended_ = true; });
        thread_ = std::thread([this] {
            while (!ended_ && !io_.stopped()) io_.run_one();
            io_.run_for(200ms);
            io_.stop();
        });
    }
    ~HoplineNode() override {
        stop_.cancel();
        thread_.join();
    }
    std::string name() const override { return "hopline runtime (1 thread)"; }
    base::Executor executor() override { return io_.get_executor(); }

private:
    boost::asio::io_context io_{1};
    base::CancellationToken stop_;
    bool ended_ = false;  // the io thread's only
    std::thread thread_;
};

// The desktop's way: the native node controller starts the run on the application runtime.
class DesktopNode final : public Node {
public:
    explicit DesktopNode(std::size_t threads) : threads_(threads), runtime_(threads) {
        native_node::NodeHost host;
        host.executor = runtime_.executor();
        host.report = [](const node_core::NodeStatus&) {};
        node_core::NodeConfig config;
        config.url = gateway.url();
        if (auto started = native_node::start(state_, host, std::move(config)); !started) {
            std::fprintf(stderr, "the desktop node did not start: %s\n", started.error().c_str());
        }
    }
    ~DesktopNode() override {
        native_node::stop_inner(state_);
        std::this_thread::sleep_for(200ms);
        runtime_.shutdown();
    }
    std::string name() const override { return "desktop runtime, " + std::to_string(threads_) + " thread(s)"; }
    base::Executor executor() override { return runtime_.executor(); }

private:
    std::size_t threads_;
    app_framework::Runtime runtime_;
    native_node::NativeNodeState state_{node_core::NodeStatus::initial()};
};

// One case's invocation times, by node.
struct Case {
    std::vector<std::vector<Clock::duration>> times;
};

struct RoundResult {
    // [case][node] medians in microseconds
    std::vector<std::vector<double>> medians;
    double bare_one = 0;
    double bare_four = 0;
    // [node]: the medians over the tries of the longest gateway client request beside the large listing, and of
    // the longest of as many with nothing beside them, in microseconds
    std::vector<double> held;
    std::vector<double> unheld;
};

namespace gs = gateway_client::session;

base::Awaitable<std::optional<gs::GatewaySession>> client_session(std::string url) {
    auto config = gateway_client::GatewayClientConfig::create(url);
    if (!config) co_return std::nullopt;
    gs::ConnectParamsCallback callback = [](gs::ConnectChallenge) -> base::Awaitable<std::expected<nlohmann::json, std::string>> {
        co_return nlohmann::json{{"minProtocol", 4}, {"maxProtocol", 4}, {"role", "operator"}};
    };
    auto session = co_await gs::GatewayClient::connect(std::move(*config), std::move(callback));
    if (!session) co_return std::nullopt;
    co_return std::move(*session);
}

// Requests one after the other until `stop` is raised (and at least `at_least` of them): the times of each.
base::Awaitable<std::vector<Clock::duration>> client_requests(const gs::GatewaySession* session,
                                                              const std::atomic<bool>* stop, std::size_t at_least) {
    std::vector<Clock::duration> times;
    while (!stop->load() || times.size() < at_least) {
        const auto start = Clock::now();
        // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
        auto request = session->request_with_deadline("agents.list", nlohmann::json::object(), Clock::now() + 15s);
        auto reply = co_await std::move(request);
        if (!reply) co_return std::vector<Clock::duration>{};
        times.push_back(Clock::now() - start);
    }
    co_return times;
}

// The longest request while the node lists the large folder, and the longest of as many requests with nothing
// beside them; none when a request or the listing failed.
std::optional<std::pair<Clock::duration, Clock::duration>> held_requests(Node& node, const gs::GatewaySession& session,
                                                                         const std::string& large_params) {
    std::atomic<bool> listed{false};
    auto listing = std::async(std::launch::async, [&] {
        auto times = node.gateway.together({{"fs.listDir", large_params}});
        listed = true;
        return times;
    });
    auto beside = boost::asio::co_spawn(node.executor(), client_requests(&session, &listed, 1), boost::asio::use_future)
                      .get();
    const auto times = listing.get();
    if (beside.empty() || times.size() != 1 || times[0] == Clock::duration::max()) return std::nullopt;
    const std::atomic<bool> alone{true};
    auto quiet = boost::asio::co_spawn(node.executor(), client_requests(&session, &alone, beside.size()),
                                       boost::asio::use_future)
                     .get();
    if (quiet.empty()) return std::nullopt;
    return std::pair{*std::max_element(beside.begin(), beside.end()), *std::max_element(quiet.begin(), quiet.end())};
}

const char* const kCaseNames[] = {"fs.listDir (one at a time)", "system.run /bin/true (one at a time)",
                                  "4 x system.run /bin/true at once", "fs.listDir behind a 10000-folder listing",
                                  "the 10000-folder listing in front of it"};

std::optional<RoundResult> round(const std::vector<std::size_t>& thread_counts, const std::string& list_params,
                                 const std::string& large_params) {
    const std::string run_params = R"({"command":["/bin/true"]})";
    std::vector<std::unique_ptr<Node>> nodes;
    nodes.push_back(std::make_unique<HoplineNode>());
    for (std::size_t threads : thread_counts) nodes.push_back(std::make_unique<DesktopNode>(threads));
    for (auto& node : nodes) {
        if (!node->gateway.wait_for_node(30s)) {
            std::fprintf(stderr, "%s did not connect\n", node->name().c_str());
            return std::nullopt;
        }
    }
    // Warm-up: the first runs of each path pay for first allocations, the blocking pool's threads and page faults.
    for (auto& node : nodes) {
        node->gateway.one_at_a_time("fs.listDir", list_params, 50);
        node->gateway.one_at_a_time("system.run", run_params, 10);
        for (int i = 0; i < 3; ++i) node->gateway.batch("system.run", run_params, kConcurrent);
        node->gateway.together({{"fs.listDir", large_params}, {"fs.listDir", list_params}});
    }
    const std::vector<std::pair<std::string, std::string>> beside{{"fs.listDir", large_params},
                                                                  {"fs.listDir", list_params}};
    // A gateway client on each node's runtime, with a lean gateway of its own.
    const nlohmann::json agents{{"agents", nlohmann::json::array()}};
    bench::BenchGateway client_gateway(nlohmann::json{{"type", "hello-ok"}, {"protocol", 4}}, {{"agents.list", agents}},
                                       nlohmann::json::object());
    std::vector<std::optional<gs::GatewaySession>> sessions;
    for (auto& node : nodes) {
        sessions.push_back(
            boost::asio::co_spawn(node->executor(), client_session(client_gateway.url()), boost::asio::use_future).get());
        if (!sessions.back()) {
            std::fprintf(stderr, "%s: the gateway client did not connect\n", node->name().c_str());
            return std::nullopt;
        }
        held_requests(*node, *sessions.back(), large_params);  // warm-up
    }
    std::vector<std::vector<Clock::duration>> held(nodes.size()), unheld(nodes.size());
    std::vector<Case> cases;
    for (std::size_t c = 0; c < std::size(kCaseNames); ++c) cases.push_back({std::vector<std::vector<Clock::duration>>(nodes.size())});
    std::vector<Clock::duration> bare_one, bare_four;
    for (int block = 0; block < kBlocks; ++block) {
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            const std::size_t n = (block + k) % nodes.size();
            auto& gateway = nodes[n]->gateway;
            auto listed = gateway.one_at_a_time("fs.listDir", list_params, kListPerBlock);
            auto ran = gateway.one_at_a_time("system.run", run_params, kRunPerBlock);
            if (listed.size() != kListPerBlock || ran.size() != kRunPerBlock) {
                std::fprintf(stderr, "%s: results missing\n", nodes[n]->name().c_str());
                return std::nullopt;
            }
            cases[0].times[n].insert(cases[0].times[n].end(), listed.begin(), listed.end());
            cases[1].times[n].insert(cases[1].times[n].end(), ran.begin(), ran.end());
            for (int i = 0; i < kConcurrentPerBlock; ++i) {
                const auto took = gateway.batch("system.run", run_params, kConcurrent);
                if (took == Clock::duration::max()) {
                    std::fprintf(stderr, "%s: not all concurrent results came\n", nodes[n]->name().c_str());
                    return std::nullopt;
                }
                cases[2].times[n].push_back(took);
            }
            for (int i = 0; i < kBesidePerBlock; ++i) {
                const auto times = gateway.together(beside);
                if (times.size() != 2 || times[0] == Clock::duration::max() || times[1] == Clock::duration::max()) {
                    std::fprintf(stderr, "%s: not both listings came\n", nodes[n]->name().c_str());
                    return std::nullopt;
                }
                cases[3].times[n].push_back(times[1]);
                cases[4].times[n].push_back(times[0]);
            }
        }
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            const std::size_t n = (block + k) % nodes.size();
            for (int i = 0; i < kBesidePerBlock; ++i) {
                auto longest = held_requests(*nodes[n], *sessions[n], large_params);
                if (!longest) {
                    std::fprintf(stderr, "%s: the requests beside the listing failed\n", nodes[n]->name().c_str());
                    return std::nullopt;
                }
                held[n].push_back(longest->first);
                unheld[n].push_back(longest->second);
            }
        }
        for (int i = 0; i < kRunPerBlock; ++i) bare_one.push_back(bare_spawns(1));
        for (int i = 0; i < kConcurrentPerBlock; ++i) bare_four.push_back(bare_spawns(kConcurrent));
    }
    RoundResult result;
    for (const auto& c : cases) {
        std::vector<double> medians;
        for (const auto& times : c.times) medians.push_back(micros(median(times)));
        result.medians.push_back(std::move(medians));
    }
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        result.held.push_back(micros(median(held[n])));
        result.unheld.push_back(micros(median(unheld[n])));
    }
    for (auto& session : sessions) session->retire();
    sessions.clear();
    result.bare_one = micros(median(bare_one));
    result.bare_four = micros(median(bare_four));
    nodes.clear();
    return result;
}

std::vector<std::size_t> parse_counts(std::string_view text) {
    std::vector<std::size_t> counts;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string part(text.substr(0, comma));
        if (const auto value = std::strtoul(part.c_str(), nullptr, 10); value > 0) counts.push_back(value);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return counts;
}

// The first three fields of /proc/loadavg.
std::string load_text() {
    std::string one, five, fifteen;
    std::ifstream("/proc/loadavg") >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

std::string spread(std::vector<double> values, const char* format) {
    std::sort(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, format, values[values.size() / 2], values.front(), values.back());
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    std::vector<std::size_t> thread_counts{1, 2, 4};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--threads") thread_counts = parse_counts(argv[i + 1]);
    }
    if (thread_counts.empty()) {
        std::fprintf(stderr, "usage: desktop_node_bench [--rounds N] [--threads 1,2,4]\n");
        return 2;
    }

    char pattern[] = "/tmp/desktop-node-bench.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) return 1;
    const std::filesystem::path dir(made);
    std::filesystem::create_directories(dir / "state");
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "large");
    for (const char* name : {"alpha", "beta", "gamma", ".hidden"}) std::filesystem::create_directories(dir / "small" / name);
    std::ofstream(dir / "small" / "file.txt") << "";
    std::ofstream(dir / "state" / "consent.json") << R"({"accepted": true, "granted": {"files": true, "exec": true}})";
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("ORMEL_NODE_STATE_DIR", (dir / "state").c_str(), 1);
    ::setenv("TARNWICK_STATE_DIR", (dir / "config").c_str(), 1);
    ::setenv("ORMEL_NODE_NO_KEYCHAIN", "1", 1);
    for (int i = 0; i < kLargeFolder; ++i) std::filesystem::create_directory(dir / "large" / ("folder-" + std::to_string(i)));
    const std::string list_params = nlohmann::json{{"path", (dir / "small").string()}}.dump();
    const std::string large_params = nlohmann::json{{"path", (dir / "large").string()}}.dump();

    int status = 0;
    if (auto identity = node_core::identity_info(); !identity) {
        std::fprintf(stderr, "identity: %s\n", identity.error().c_str());
        status = 1;
    }
    std::vector<std::string> names{"hopline runtime (1 thread)"};
    for (std::size_t threads : thread_counts) names.push_back("desktop " + std::to_string(threads) + "t");
    // [case][node] -> per-round medians; [case] -> per-round ratios by node
    std::vector<std::vector<std::vector<double>>> medians(std::size(kCaseNames),
                                                          std::vector<std::vector<double>>(names.size()));
    std::vector<double> bare_one, bare_four;
    std::vector<std::vector<double>> held(names.size()), unheld(names.size());
    for (int r = 0; r < rounds && status == 0; ++r) {
        auto result = round(thread_counts, list_params, large_params);
        if (!result) {
            status = 1;
            break;
        }
        std::printf("round %d (load %s):\n", r + 1, load_text().c_str());
        for (std::size_t c = 0; c < std::size(kCaseNames); ++c) {
            std::printf("  %-40s", kCaseNames[c]);
            const double base = result->medians[c][0];
            for (std::size_t n = 0; n < names.size(); ++n) {
                const double value = result->medians[c][n];
                medians[c][n].push_back(value);
                if (n == 0) std::printf(" %s %.1f us", names[n].c_str(), value);
                else std::printf(" | %s %.1f us (%.2f)", names[n].c_str(), value, value / base);
            }
            std::printf("\n");
        }
        std::printf("  %-40s", "longest client request beside / alone");
        for (std::size_t n = 0; n < names.size(); ++n) {
            std::printf("%s %s %.0f / %.0f us", n == 0 ? "" : " |", names[n].c_str(), result->held[n], result->unheld[n]);
            held[n].push_back(result->held[n]);
            unheld[n].push_back(result->unheld[n]);
        }
        std::printf("\n");
        std::printf("  bare spawn+wait of /bin/true: one %.1f us, four at once %.1f us\n", result->bare_one,
                    result->bare_four);
        bare_one.push_back(result->bare_one);
        bare_four.push_back(result->bare_four);
    }
    if (status == 0) {
        std::printf("\nmedian [min-max] over %d rounds; ratio = the desktop runtime's median / hopline runtime's in the "
                    "same round\n\n",
                    rounds);
        std::printf("| case | hopline runtime, 1 thread (us) |");
        for (std::size_t n = 1; n < names.size(); ++n) std::printf(" %s (us) | %s ratio |", names[n].c_str(), names[n].c_str());
        std::printf("\n|---|---|");
        for (std::size_t n = 1; n < names.size(); ++n) std::printf("---|---|");
        std::printf("\n");
        for (std::size_t c = 0; c < std::size(kCaseNames); ++c) {
            std::printf("| %s | %s |", kCaseNames[c], spread(medians[c][0], "%.0f [%.0f-%.0f]").c_str());
            for (std::size_t n = 1; n < names.size(); ++n) {
                std::vector<double> ratios;
                for (std::size_t r = 0; r < medians[c][n].size(); ++r) ratios.push_back(medians[c][n][r] / medians[c][0][r]);
                std::printf(" %s | %s |", spread(medians[c][n], "%.0f [%.0f-%.0f]").c_str(),
                            spread(ratios, "%.2f [%.2f-%.2f]").c_str());
            }
            std::printf("\n");
        }
        std::printf("\nA gateway client's request on the node's runtime, one after the other: the longest while the node "
                    "lists %d folders, beside the longest of as many with nothing beside them (median [min-max] over the "
                    "rounds of each round's median over its tries, us)\n\n",
                    kLargeFolder);
        std::printf("| runtime | longest beside the listing | longest alone |\n|---|---|---|\n");
        for (std::size_t n = 0; n < names.size(); ++n) {
            std::printf("| %s | %s | %s |\n", names[n].c_str(), spread(held[n], "%.0f [%.0f-%.0f]").c_str(),
                        spread(unheld[n], "%.0f [%.0f-%.0f]").c_str());
        }
        std::printf("\nbare spawn+wait of /bin/true: one %s us, four at once %s us\n",
                    spread(bare_one, "%.0f [%.0f-%.0f]").c_str(), spread(bare_four, "%.0f [%.0f-%.0f]").c_str());
    }
    std::filesystem::remove_all(dir);
    return status;
}

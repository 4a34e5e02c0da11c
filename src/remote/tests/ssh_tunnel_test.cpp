// The ssh port forward: port choice, the command line, readiness, the failure reports and the end of the child,
// against a fake ssh for the failures and a real sshd forwarding to the test gateway for the rest.
#include "remote/ssh_tunnel.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "remote/tunnel_manager.hpp"
#include "test_gateway/test_gateway.hpp"
#include "test_support/env.hpp"
#include "test_support/files.hpp"
#include "test_support/loopback_server.hpp"
#include "test_support/sshd.hpp"

namespace remote_gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kFakeSsh = ORMEL_FAKE_SSH;
const std::string kSuperseded = "The SSH connection was superseded.";

// Holds a listener on 127.0.0.1 at the port (or any port with 0) while it lives; `port()` is 0 when the bind failed.
class Listener {
 public:
    explicit Listener(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

 private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A connected socket to 127.0.0.1 at the port whose reads give up after a while, so a broken forward fails the test
// instead of hanging it; -1 when the connection was refused.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes the connection (or the read limit passes: then "<timed out>" ends it).
std::string read_to_end(int fd) {
    std::string received;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            received.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) received += "<timed out>";
        return received;
    }
}

bool read_exact(int fd, std::string& out, std::size_t count) {
    while (out.size() < count) {
        char chunk[4096];
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, count - out.size()));
        if (n <= 0) return false;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Opens a WebSocket at the port: the status line of the upgrade answer and the text of the first message.
std::pair<std::string, std::string> websocket_hello(std::uint16_t port) {
    const int fd = connect_to(port);
    if (fd < 0) return {"<refused>", ""};
    const std::string upgrade = fmt::format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        port);
    (void)!::write(fd, upgrade.data(), upgrade.size());
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        char c;
        if (::read(fd, &c, 1) != 1) break;
        head.push_back(c);
    }
    std::string status = head.substr(0, head.find("\r\n"));
    std::string frame;
    std::string message;
    if (read_exact(fd, frame, 2)) {
        std::size_t length = static_cast<unsigned char>(frame[1]) & 0x7f;
        std::size_t header = 2;
        if (length == 126 && read_exact(fd, frame, 4)) {
            length = (static_cast<std::size_t>(static_cast<unsigned char>(frame[2])) << 8) |
                     static_cast<unsigned char>(frame[3]);
            header = 4;
        }
        if (read_exact(fd, frame, header + length)) message = frame.substr(header);
    }
    ::close(fd);
    return {status, message};
}

// Whether the process has been reaped (a zombie still counts as there).
bool reaped(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

pid_t read_pid(const fs::path& file) {
    const std::string text = test_support::read_file(file);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

std::vector<std::string> read_lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::string text = test_support::read_file(file);
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Until the file holds a whole line (the fake writes its pid before anything else), within a bound.
bool wait_for_line(const fs::path& file) {
    for (int i = 0; i < 2000; ++i) {
        const std::string text = test_support::read_file(file);
        if (!text.empty() && text.back() == '\n') return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

RemoteGatewayRequest ssh_request(std::string target, std::optional<std::uint16_t> remote_port = std::nullopt) {
    RemoteGatewayRequest request;
    request.transport = "ssh";
    request.ssh_target = std::move(target);
    request.remote_port = remote_port;
    return request;
}

std::uint16_t hashed_candidate(std::string_view target, int i) {
    const auto digest = base::sha256(target);
    const auto first = static_cast<std::uint16_t>((digest[0] << 8) | digest[1]);
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(first + i) | 0xC000);
}

const std::vector<std::string> kOptions{
    "-o", "BatchMode=yes",           "-o", "StrictHostKeyChecking=yes",   "-o", "ExitOnForwardFailure=yes",
    "-o", "ConnectTimeout=5",        "-o", "ControlMaster=no",            "-o", "ControlPath=none",
    "-o", "ControlPersist=no",       "-o", "ForkAfterAuthentication=no",  "-o", "ServerAliveInterval=15",
    "-o", "ServerAliveCountMax=3"};

// The fake ssh steered through the environment, which the child inherits.
struct FakeSsh {
    test_support::TempDir dir{"ssh-tunnel"};
    // The gateway port, held here so that the local port is one of the target's hashed candidates: tests running
    // beside this one use other targets and so other ports, and none of them can answer this one's probes.
    Listener gateway;
    test_support::ScopedEnv env;
    fs::path args = dir.path() / "args";
    fs::path pid = dir.path() / "pid";
    // Long enough for a busy machine to start the fake and have it listen or end; the one case that is about the
    // wait running out sets its own.
    TunnelLaunch launch{.programs = {kFakeSsh}, .readiness_deadline = 60s};

    explicit FakeSsh(std::string mode) {
        env.set("FAKE_SSH_MODE", mode);
        env.set("FAKE_SSH_ARGS", args.string());
        env.set("FAKE_SSH_PID", pid.string());
        env.unset("FAKE_SSH_STDERR");
        env.unset("FAKE_SSH_FLOOD");
        env.unset("FAKE_SSH_EXIT");
    }

    RemoteGatewayRequest request(std::string target) const { return ssh_request(std::move(target), gateway.port()); }
};

TEST(SshTunnelPort, TheGatewayPortFirstThenTheTargetsHashedCandidates) {
    // A port nothing holds is taken as it is.
    const std::uint16_t free = test_support::closed_port();
    EXPECT_EQ(available_port(free, "operator@host"), free);

    Listener gateway;
    ASSERT_NE(gateway.port(), 0);
    for (const std::string target : {"operator@host", " operator@host", "gateway.example:2222"}) {
        SCOPED_TRACE(target);
        auto first = available_port(gateway.port(), target);
        ASSERT_TRUE(first) << first.error();
        EXPECT_GE(*first, 49152);
        // The same target always gives the same port; it is the first of its candidates that is free.
        EXPECT_EQ(available_port(gateway.port(), target), first);
        int index = 0;
        while (index < 32 && hashed_candidate(target, index) != *first) ++index;
        EXPECT_LT(index, 32);
        // With it taken the next free candidate follows.
        Listener taken(*first);
        if (taken.port() != 0) {
            auto next = available_port(gateway.port(), target);
            ASSERT_TRUE(next) << next.error();
            EXPECT_NE(*next, *first);
            int next_index = 0;
            while (next_index < 32 && hashed_candidate(target, next_index) != *next) ++next_index;
            EXPECT_GT(next_index, index);
            EXPECT_LT(next_index, 32);
        }
    }
    // Surrounding spaces make another target with other candidates.
    EXPECT_NE(hashed_candidate("operator@host", 0), hashed_candidate(" operator@host", 0));

    // Every candidate taken: no port at all.
    std::vector<std::unique_ptr<Listener>> held;
    for (int i = 0; i < 32; ++i) held.push_back(std::make_unique<Listener>(hashed_candidate("crowded@host", i)));
    bool all_held = true;
    for (const auto& listener : held) all_held = all_held && listener->port() != 0;
    if (all_held) {
        EXPECT_EQ(available_port(gateway.port(), "crowded@host"),
                  std::unexpected(std::string("No local loopback port is available for the SSH tunnel.")));
    }
}

TEST(SshTunnelStart, RefusalsBeforeAnyChildStarts) {
    FakeSsh fake("listen");
    Listener held;
    ASSERT_NE(held.port(), 0);
    const auto saved_taken = base::Url::parse(fmt::format("ws://127.0.0.1:{}", held.port()));
    ASSERT_TRUE(saved_taken);
    RemoteGatewayRequest without_target;
    without_target.transport = "ssh";
    const std::string bad_target = "-oProxyCommand=touch";
    const auto bad_target_sentence = validate_ssh_target(bad_target);
    ASSERT_FALSE(bad_target_sentence);

    struct Case {
        std::string name;
        RemoteGatewayRequest request;
        std::optional<base::Url> saved;
        int superseded_from_call;  // 0: never
        std::vector<fs::path> programs;
        std::string error;
    };
    const std::vector<Case> cases{
        {"superseded at once", ssh_request("operator@host"), std::nullopt, 1, {kFakeSsh}, kSuperseded},
        {"superseded before the child", ssh_request("operator@host"), std::nullopt, 2, {kFakeSsh}, kSuperseded},
        {"no target", without_target, std::nullopt, 0, {kFakeSsh},
         "Enter the SSH host running your Gateway."},
        {"target read as an option", ssh_request(bad_target), std::nullopt, 0, {kFakeSsh},
         bad_target_sentence.error()},
        {"saved port held by another program", ssh_request("operator@host"), *saved_taken, 0, {kFakeSsh},
         fmt::format("The saved SSH Gateway port {} is already in use. Close its other listener before "
                     "reconnecting so your existing device and onboarding session remain intact.",
                     held.port())},
        // A folder and a missing file are not programs; the search path is never asked.
        {"no ssh program", ssh_request("operator@host"), std::nullopt, 0,
         {fake.dir.path(), fake.dir.path() / "ssh"}, "OpenSSH is not installed. Install your system's OpenSSH client."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        auto superseded = [&] { return c.superseded_from_call != 0 && ++calls >= c.superseded_from_call; };
        TunnelLaunch launch{.programs = c.programs};
        auto started = start_tunnel(c.request, c.saved, superseded, launch);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        EXPECT_FALSE(fs::exists(fake.args)) << "a child was started";
    }
}

TEST(SshTunnelStart, TheCommandLineAndTheLocalAddress) {
    Listener held;
    ASSERT_NE(held.port(), 0);
    const std::uint16_t saved_port = test_support::closed_port();
    struct Case {
        std::string name;
        RemoteGatewayRequest request;
        std::optional<std::string> saved;
        std::optional<std::uint16_t> expected_local;  // none: whatever `available_port` chose
        std::vector<std::string> head;                // the arguments before the ten options
        std::string destination;
    };
    const auto forward = [](std::string_view local, std::uint16_t remote) {
        return fmt::format("127.0.0.1:{}:127.0.0.1:{}", local, remote);
    };
    const std::vector<Case> cases{
        {"target with a port, default gateway port", ssh_request("operator@host:2222"), std::nullopt, std::nullopt,
         {"-N", "-L", forward("{L}", 18789), "-p", "2222"}, "operator@host"},
        {"plain host, gateway port taken here", ssh_request("gateway-host", held.port()), std::nullopt, std::nullopt,
         {"-N", "-L", forward("{L}", held.port())}, "gateway-host"},
        {"saved address keeps its port", ssh_request("operator@host", 19001),
         fmt::format("ws://127.0.0.1:{}", saved_port), saved_port, {"-N", "-L", forward("{L}", 19001)},
         "operator@host"},
        {"saved address on the scheme's default port counts as none", ssh_request("default-port@host", held.port()),
         "ws://127.0.0.1:80", std::nullopt, {"-N", "-L", forward("{L}", held.port())}, "default-port@host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSsh fake("listen");
        std::optional<base::Url> saved;
        if (c.saved) saved = *base::Url::parse(*c.saved);
        auto started = start_tunnel(c.request, saved, [] { return false; }, fake.launch);
        ASSERT_TRUE(started) << started.error();
        const std::uint16_t local = started->tunnel->local_port();
        if (c.expected_local) {
            EXPECT_EQ(local, *c.expected_local);
        }
        if (c.request.remote_port == held.port()) {
            EXPECT_GE(local, 49152);
        }
        EXPECT_EQ(started->url.href(), fmt::format("ws://127.0.0.1:{}/", local));

        std::vector<std::string> expected;
        for (const auto& arg : c.head) {
            std::string filled = arg;
            if (auto at = filled.find("{L}"); at != std::string::npos) filled.replace(at, 3, std::to_string(local));
            expected.push_back(filled);
        }
        expected.insert(expected.end(), kOptions.begin(), kOptions.end());
        expected.push_back("--");
        expected.push_back(c.destination);
        EXPECT_EQ(read_lines(fake.args), expected);
        EXPECT_EQ(started->tunnel->poll_child(), ChildStatus::Running);

        const pid_t pid = read_pid(fake.pid);
        ASSERT_GT(pid, 0);
        started->tunnel.reset();
        EXPECT_TRUE(reaped(pid)) << "the child outlived its tunnel";
    }
}

TEST(SshTunnelStart, AChildThatEndsEarlyIsReportedWithTheLastLinesOfItsErrors) {
    std::string flood_tail;  // the last twelve of twenty thousand lines
    for (int i = 20000 - 11; i <= 20000; ++i)
        flood_tail += fmt::format("{}channel {}: open failed: connect failed: Connection refused",
                                  flood_tail.empty() ? "" : "\n", i);
    struct Case {
        std::string name;
        std::string mode;
        std::string stderr_text;
        std::string flood;
        std::string exit_code;
        std::string detail;
    };
    const std::vector<Case> cases{
        {"host key refused", "exit", "Host key verification failed.\r\n", "", "255", "Host key verification failed."},
        {"blank lines dropped, repeats collapsed, the last twelve kept", "exit",
         "one\n\n  \ntwo\ntwo\ntwo\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\neleven\ntwelve\n  thirteen", "",
         "1", "two\nthree\nfour\nfive\nsix\nseven\neight\nnine\nten\neleven\ntwelve\n  thirteen"},
        {"no error output: the exit status", "exit", "", "", "255", "SSH exited with exit status: 255."},
        {"killed by a signal", "signal", "", "", "", "SSH exited with signal: 15 (SIGTERM)."},
        // Far more than a pipe holds: the child is never stalled by it, and the report still has the last lines.
        {"a flood of errors before the end", "exit", "", "20000", "255", flood_tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSsh fake(c.mode);
        fake.env.set("FAKE_SSH_STDERR", c.stderr_text);
        if (!c.flood.empty()) fake.env.set("FAKE_SSH_FLOOD", c.flood);
        if (!c.exit_code.empty()) fake.env.set("FAKE_SSH_EXIT", c.exit_code);
        auto started = start_tunnel(fake.request(fmt::format("ends-early-{}@host", &c - cases.data())), std::nullopt,
                                    [] { return false; }, fake.launch);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(),
                  "SSH connection failed: " + c.detail + ". Verify the host key and SSH key authentication.");
        const pid_t pid = read_pid(fake.pid);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(reaped(pid));
    }
}

TEST(SshTunnelStart, ErrorOutputIsReadWhileTheTunnelRuns) {
    // The fake writes twenty thousand lines before it listens and again for every connection it takes: a pipe that
    // nobody read would stall it before the forward opened, or with the connection left open.
    FakeSsh fake("listen");
    fake.env.set("FAKE_SSH_FLOOD", "20000");
    auto started = start_tunnel(fake.request("flood@host"), std::nullopt, [] { return false; }, fake.launch);
    ASSERT_TRUE(started) << started.error();
    for (int i = 0; i < 3; ++i) {
        const int fd = connect_to(started->tunnel->local_port());
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_to_end(fd), "");
        ::close(fd);
    }
    EXPECT_EQ(started->tunnel->poll_child(), ChildStatus::Running);
}

TEST(SshTunnelStart, AHungConnectionEndsAtTheDeadlineOrWhenSuperseded) {
    for (const bool supersede : {false, true}) {
        SCOPED_TRACE(supersede ? "superseded" : "deadline");
        FakeSsh fake("hang");
        // The first two questions come before the child starts; from the third on, each waits until the fake has
        // written its pid, so that the test can tell it is gone afterwards, however slowly it started.
        int calls = 0;
        auto superseded = [&] {
            if (++calls <= 2) return false;
            EXPECT_TRUE(wait_for_line(fake.pid));
            return supersede;
        };
        fake.launch.readiness_deadline = supersede ? std::chrono::milliseconds(60'000) : 200ms;
        auto started = start_tunnel(fake.request(supersede ? "superseded@host" : "deadline@host"), std::nullopt,
                                    superseded, fake.launch);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(),
                  supersede ? kSuperseded : "SSH tunnel did not become ready. Verify the host and SSH key.");
        const pid_t pid = read_pid(fake.pid);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(reaped(pid)) << "the hung child was left running";
    }
}

TEST(SshTunnelStart, AReaderThatCannotStartIsReportedAndTheChildEnded) {
    FakeSsh fake("hang");
    // As a system out of threads answers; the child is already running by then.
    fake.launch.start_reader = [&](std::function<void()>) -> std::thread {
        EXPECT_TRUE(wait_for_line(fake.pid));
        throw std::system_error(EAGAIN, std::generic_category());
    };
    auto started = start_tunnel(fake.request("no-reader@host"), std::nullopt, [] { return false; }, fake.launch);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Could not start the SSH tunnel: Resource temporarily unavailable (os error 11)");
    const pid_t pid = read_pid(fake.pid);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(reaped(pid)) << "the child was left running";
}

TEST(SshTunnelStart, TheManagerRetiresRealChildren) {
    TunnelManager manager;
    FakeSsh first_fake("listen");
    const auto request = first_fake.request("manager@host");
    auto first = start_tunnel(request, std::nullopt, [] { return false; }, first_fake.launch);
    ASSERT_TRUE(first) << first.error();
    const pid_t first_pid = read_pid(first_fake.pid);
    const std::string first_url = first->url.href();
    auto published = manager.publish(first->tunnel, TunnelRoute{.request = request, .url = first_url}, false, 0, true);
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(published->generation, 1u);
    EXPECT_EQ(first->tunnel, nullptr);
    ASSERT_TRUE(manager.reusable(request));

    // The child ends on its own: reported once, with the recovery flag, and reaped.
    ASSERT_EQ(::kill(first_pid, SIGTERM), 0);
    std::optional<ExitedRoute> ended;
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = manager.exited();
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->recover_on_exit);
    EXPECT_EQ(ended->route.url, first_url);
    EXPECT_TRUE(reaped(first_pid));
    EXPECT_FALSE(manager.exited());
    EXPECT_FALSE(manager.reusable(request));
    OwnedTunnel none;
    EXPECT_EQ(manager.publish(none, TunnelRoute{.request = request, .url = first_url}, false, 0, true),
              std::unexpected(std::string("The SSH connection closed. Retry the connection.")));

    // The recovery listens on the same port and replaces the route; clearing kills and reaps it at once.
    FakeSsh second_fake("listen");
    const auto saved = base::Url::parse(ended->route.url);
    ASSERT_TRUE(saved);
    auto second = start_tunnel(request, *saved, [&] { return !manager.route_is_current(1); }, second_fake.launch);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->url.href(), first_url);
    const pid_t second_pid = read_pid(second_fake.pid);
    auto recovered = manager.publish(second->tunnel, TunnelRoute{.request = request, .url = first_url}, true, 1, false);
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->generation, 2u);
    EXPECT_EQ(second->tunnel, nullptr);  // the old entry had no tunnel left to hand back
    EXPECT_TRUE(manager.reusable(request));
    manager.clear();
    EXPECT_TRUE(reaped(second_pid));
}

// The real ssh reaching the server, being let in and opening the forward, or ending with its refusal: all of it
// within the wait for readiness, which a busy machine can make long.
constexpr std::chrono::milliseconds kRealSshReady = 60s;

// The real thing: sshd on a loopback port of its own forwarding to the test gateway.
TEST(SshTunnelEndToEnd, ThroughARealSshServer) {
    if (!test_support::SshServer::installed()) GTEST_SKIP() << "OpenSSH's sshd is not installed (openssh-server)";
    test_support::TempDir dir("sshd");
    test_support::SshServer server(dir.path());
    ASSERT_EQ(server.error(), "");
    test_gateway::TestGateway gateway;

    const auto trusted = server.client("trusted");
    {
        SCOPED_TRACE("ready, and the forward carries a WebSocket to the gateway");
        TunnelLaunch launch{.programs = {trusted.program}, .readiness_deadline = kRealSshReady};
        // The gateway port is held here by the gateway itself, so the tunnel listens on a hashed port.
        auto started = start_tunnel(ssh_request(server.target(), gateway.port()), std::nullopt,
                                    [] { return false; }, launch);
        ASSERT_TRUE(started) << started.error();
        EXPECT_GE(started->tunnel->local_port(), 49152);
        EXPECT_EQ(started->url.href(), fmt::format("ws://127.0.0.1:{}/", started->tunnel->local_port()));
        const auto [status, message] = websocket_hello(started->tunnel->local_port());
        EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols");
        EXPECT_NE(message.find("\"connect.challenge\""), std::string::npos) << message;
        EXPECT_EQ(started->tunnel->poll_child(), ChildStatus::Running);
        const pid_t pid = read_pid(trusted.pid_file);
        started->tunnel.reset();
        EXPECT_TRUE(reaped(pid));
    }
    {
        SCOPED_TRACE("the remote port is closed: ready, and each connection is closed without an answer");
        TunnelLaunch launch{.programs = {trusted.program}, .readiness_deadline = kRealSshReady};
        // Server and client share this machine: the local port must differ from the remote one, or the forward
        // would lead back into itself.
        const std::uint16_t remote = test_support::closed_port();
        std::uint16_t local = test_support::closed_port();
        while (local == remote) local = test_support::closed_port();
        auto started = start_tunnel(ssh_request(server.target(), remote),
                                    base::Url::parse(fmt::format("ws://127.0.0.1:{}", local)).value(),
                                    [] { return false; }, launch);
        ASSERT_TRUE(started) << started.error();
        for (int i = 0; i < 3; ++i) {
            const int fd = connect_to(started->tunnel->local_port());
            ASSERT_GE(fd, 0);
            EXPECT_EQ(read_to_end(fd), "");
            ::close(fd);
        }
        EXPECT_EQ(started->tunnel->poll_child(), ChildStatus::Running);
    }

    struct Refusal {
        std::string name;
        bool authorized;
        bool trusted_host;
        std::string says;
    };
    for (const auto& r : std::vector<Refusal>{{"a key the server does not accept", false, true, "Permission denied"},
                                              {"an unknown host key", true, false, "Host key verification failed."}}) {
        SCOPED_TRACE(r.name);
        const auto client = server.client(r.authorized ? "unknown_host" : "stranger", r.authorized, r.trusted_host);
        TunnelLaunch launch{.programs = {client.program}, .readiness_deadline = kRealSshReady};
        auto started = start_tunnel(ssh_request(server.target(), gateway.port()), std::nullopt, [] { return false; },
                                    launch);
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().starts_with("SSH connection failed: ")) << started.error();
        EXPECT_NE(started.error().find(r.says), std::string::npos) << started.error();
        EXPECT_TRUE(started.error().ends_with(". Verify the host key and SSH key authentication.")) << started.error();
        const pid_t pid = read_pid(client.pid_file);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(reaped(pid));
    }
}

}  // namespace
}  // namespace remote_gateway

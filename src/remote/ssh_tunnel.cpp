#include "remote/ssh_tunnel.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/process.hpp"
#include "runtime/tarnwick_cli.hpp"

namespace remote_gateway {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHashedCandidates = 32;
constexpr std::uint16_t kHashedPortBits = 0xC000;
constexpr std::chrono::milliseconds kProbeTimeout{150};
constexpr std::chrono::milliseconds kProbePause{75};
// Enough for the last lines of any error ssh prints, whatever it wrote before them.
constexpr std::size_t kStderrTailBytes = 64 * 1024;

constexpr std::string_view kSuperseded = "The SSH connection was superseded.";

class Fd {
 public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

 private:
    int fd_ = -1;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Whether a listener could be bound on 127.0.0.1 at the port just now; it is closed again at once.
bool port_is_free(std::uint16_t port) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    // As any listener does, so that a port whose old connections linger in TIME_WAIT counts as free.
    int on = 1;
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    return ::listen(socket.get(), 1) == 0;
}

// One readiness probe: whether a TCP connection to 127.0.0.1 at the port opens within the time-out.
bool probe(std::uint16_t port) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return false;
    sockaddr_in address = loopback(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd wanted{.fd = socket.get(), .events = POLLOUT, .revents = 0};
    const auto deadline = Clock::now() + kProbeTimeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    return error == 0;
}

// Reads the child's error output from the moment it starts, keeping only the last bytes: a long-lived ssh that
// writes a line for each failed forward must never stall on a full pipe, and a failure report still needs the last
// lines.
class StderrDrain {
 public:
    StderrDrain(Fd pipe, const TunnelLaunch& launch)
        : pipe_(std::move(pipe)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        const int flags = ::fcntl(pipe_.get(), F_GETFL);
        if (flags >= 0) (void)::fcntl(pipe_.get(), F_SETFL, flags | O_NONBLOCK);
        thread_ = launch.start_reader([this] { run(); });
    }
    StderrDrain(const StderrDrain&) = delete;
    StderrDrain& operator=(const StderrDrain&) = delete;
    ~StderrDrain() { finish(); }

    // Takes what the pipe already holds, then stops reading. Once the child has ended that is all it wrote, even if
    // something it left behind still holds the pipe open.
    void finish() {
        if (!thread_.joinable()) return;
        // Without a wake-up descriptor the reader ends only at end of file, which a killed group gives soon.
        if (wake_) {
            const std::uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
        thread_.join();
        pipe_.reset();
    }

    // The bytes kept, starting at a line boundary when earlier output was dropped.
    std::string tail() const {
        std::lock_guard lock(mutex_);
        if (kept_.size() <= kStderrTailBytes && !dropped_) return kept_;
        std::string_view view(kept_);
        if (view.size() > kStderrTailBytes) view.remove_prefix(view.size() - kStderrTailBytes);
        const auto newline = view.find('\n');
        view.remove_prefix(newline == std::string_view::npos ? view.size() : newline + 1);
        return std::string(view);
    }

 private:
    void run() {
        std::array<pollfd, 2> wanted{pollfd{.fd = pipe_.get(), .events = POLLIN, .revents = 0},
                                     pollfd{.fd = wake_.get(), .events = POLLIN, .revents = 0}};
        const nfds_t count = wake_ ? 2 : 1;
        for (;;) {
            const int ready = ::poll(wanted.data(), count, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (wanted[0].revents != 0 && !read_available()) return;
            if (count == 2 && wanted[1].revents != 0) {
                (void)read_available();
                return;
            }
        }
    }

    // False at end of file or on a read error.
    bool read_available() {
        std::array<char, 8192> chunk;
        for (;;) {
            const ssize_t n = ::read(pipe_.get(), chunk.data(), chunk.size());
            if (n > 0) {
                keep(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            return false;
        }
    }

    void keep(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        kept_.append(bytes);
        // Trimmed in large steps so that a flood costs a copy only now and then.
        if (kept_.size() > 2 * kStderrTailBytes) {
            kept_.erase(0, kept_.size() - kStderrTailBytes);
            dropped_ = true;
        }
    }

    Fd pipe_;
    Fd wake_;
    mutable std::mutex mutex_;
    std::string kept_;
    bool dropped_ = false;
    std::thread thread_;
};

class ProcessTunnel final : public SshTunnel {
 public:
    explicit ProcessTunnel(std::uint16_t port) : port_(port) {}
    ProcessTunnel(const ProcessTunnel&) = delete;
    ProcessTunnel& operator=(const ProcessTunnel&) = delete;

    ~ProcessTunnel() override {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait_blocking();
            child_.reset();  // reaps the ended child
        }
        drain_.reset();
    }

    std::expected<void, base::ProcessError> start(const std::filesystem::path& program,
                                                  std::vector<std::string> args, const TunnelLaunch& launch) {
        base::Command command(program.string(), std::move(args));
        command.stdin_to(base::Stdio::Null).stdout_to(base::Stdio::Null).stderr_to(base::Stdio::Pipe);
        auto child = base::spawn(io_.get_executor(), command);
        if (!child) return std::unexpected(std::move(child.error()));
        child_.emplace(std::move(*child));
        if (auto pipe = child_->take_stderr()) {
            // A reader that cannot start fails the start like the child itself; the caller's drop of the tunnel
            // then kills and reaps the child.
            try {
                drain_ = std::make_unique<StderrDrain>(Fd(pipe->release()), launch);
            } catch (const std::system_error& error) {
                return std::unexpected(base::ProcessError::from_code(error.code()));
            }
        }
        return {};
    }

    std::uint16_t local_port() const override { return port_; }

    ChildStatus poll_child() override {
        if (!child_) return ChildStatus::Unknown;
        auto status = child_->try_wait();
        if (!status) return ChildStatus::Unknown;
        return *status ? ChildStatus::Exited : ChildStatus::Running;
    }

    std::expected<std::optional<base::ExitStatus>, base::ProcessError> try_wait() { return child_->try_wait(); }

    // For a child that has ended before the forward opened: the last lines of its error output, or its exit
    // status when it wrote none.
    std::string failure_detail(const base::ExitStatus& status) {
        std::string written;
        if (drain_) {
            drain_->finish();
            written = drain_->tail();
        }
        if (auto tail = cli::output_tail(written)) return std::move(*tail);
        return fmt::format("SSH exited with {}.", status.to_string());
    }

 private:
    std::uint16_t port_;
    // Declared before the child: the child's descriptors belong to it and go first.
    boost::asio::io_context io_;
    std::unique_ptr<StderrDrain> drain_;
    std::optional<base::Child> child_;
};

}  // namespace

std::expected<std::uint16_t, std::string> available_port(std::uint16_t gateway_port, std::string_view ssh_target) {
    if (port_is_free(gateway_port)) return gateway_port;
    const base::Sha256Digest digest = base::sha256(ssh_target);
    const auto base_port = static_cast<std::uint16_t>((digest[0] << 8) | digest[1]);
    for (int i = 0; i < kHashedCandidates; ++i) {
        const auto candidate = static_cast<std::uint16_t>(static_cast<std::uint16_t>(base_port + i) | kHashedPortBits);
        if (port_is_free(candidate)) return candidate;
    }
    return std::unexpected(std::string("No local loopback port is available for the SSH tunnel."));
}

std::expected<StartedTunnel, std::string> start_tunnel(const RemoteGatewayRequest& request,
                                                       const std::optional<base::Url>& saved_local_url,
                                                       const SupersededCheck& superseded,
                                                       const TunnelLaunch& launch) {
    const auto is_superseded = [&superseded] { return superseded && superseded(); };
    if (is_superseded()) return std::unexpected(std::string(kSuperseded));
    if (!request.ssh_target) return std::unexpected(std::string("Enter the SSH host running your Gateway."));
    auto target = validate_ssh_target(*request.ssh_target);
    if (!target) return std::unexpected(std::move(target.error()));
    const std::uint16_t remote_port = request.remote_port.value_or(kDefaultGatewayPort);

    std::uint16_t local_port = 0;
    if (saved_local_url && saved_local_url->port()) {
        const std::uint16_t saved = *saved_local_url->port();
        if (!port_is_free(saved))
            return std::unexpected(fmt::format(
                "The saved SSH Gateway port {} is already in use. Close its other listener before reconnecting so "
                "your existing device and onboarding session remain intact.",
                saved));
        local_port = saved;
    } else {
        auto port = available_port(remote_port, *request.ssh_target);
        if (!port) return std::unexpected(std::move(port.error()));
        local_port = *port;
    }

    std::optional<std::filesystem::path> program;
    for (const auto& candidate : launch.programs) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) {
            program = candidate;
            break;
        }
    }
    if (!program) return std::unexpected(std::string("OpenSSH is not installed. Install your system's OpenSSH client."));

    std::vector<std::string> args{"-N", "-L", fmt::format("127.0.0.1:{}:127.0.0.1:{}", local_port, remote_port)};
    if (target->port) {
        args.emplace_back("-p");
        args.push_back(std::to_string(*target->port));
    }
    if (is_superseded()) return std::unexpected(std::string(kSuperseded));
    // Never a prompt, never a host key taken on trust, and an exit rather than a tunnel without its forward. The
    // user's own configuration, agent, keys and known hosts apply otherwise.
    for (const char* option : {"BatchMode=yes", "StrictHostKeyChecking=yes", "ExitOnForwardFailure=yes",
                               "ConnectTimeout=5", "ControlMaster=no", "ControlPath=none", "ControlPersist=no",
                               "ForkAfterAuthentication=no", "ServerAliveInterval=15", "ServerAliveCountMax=3"}) {
        args.emplace_back("-o");
        args.emplace_back(option);
    }
    args.emplace_back("--");
    args.push_back(target->destination);

    auto tunnel = std::make_unique<ProcessTunnel>(local_port);
    if (auto started = tunnel->start(*program, std::move(args), launch); !started)
        return std::unexpected(fmt::format("Could not start the SSH tunnel: {}", started.error().message));

    // Every return below without the tunnel destroys it, which kills and reaps the child.
    const auto deadline = Clock::now() + launch.readiness_deadline;
    for (;;) {
        if (is_superseded()) return std::unexpected(std::string(kSuperseded));
        auto status = tunnel->try_wait();
        if (!status) return std::unexpected(fmt::format("Could not inspect SSH tunnel: {}", status.error().message));
        if (*status)
            return std::unexpected(fmt::format("SSH connection failed: {}. Verify the host key and SSH key authentication.",
                                               tunnel->failure_detail(**status)));
        if (probe(local_port)) break;
        if (Clock::now() >= deadline)
            return std::unexpected(std::string("SSH tunnel did not become ready. Verify the host and SSH key."));
        std::this_thread::sleep_for(kProbePause);
    }

    auto url = base::Url::parse(fmt::format("ws://127.0.0.1:{}", local_port));
    if (!url) return std::unexpected(std::string("Could not construct local SSH tunnel URL."));
    return StartedTunnel{.tunnel = std::move(tunnel), .url = std::move(*url)};
}

}  // namespace remote_gateway

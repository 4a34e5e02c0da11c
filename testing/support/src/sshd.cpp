/*
 * Runs a real OpenSSH server on the loopback address for tests and makes ssh clients that can log
 * in to it, or fail to. The constructor writes the host key, an empty list of authorized keys and
 * the config into one folder, then starts sshd and waits for its log to say that it listens. A
 * failure there is kept as text in `error_`, not thrown. `client()` builds on what the constructor
 * left behind, the port, the host key and the list, so it needs a server that started.
 */
#include "test_support/sshd.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <base/process.hpp>

#include "test_support/child.hpp"
#include "test_support/files.hpp"

namespace test_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// Names the account by effective user id, and falls back to "root" when the user database has no
// entry for it.
std::string user_name() {
    const passwd* entry = ::getpwuid(::geteuid());
    return entry && entry->pw_name ? entry->pw_name : "root";
}

// A port that nothing listened on a moment ago (sshd reports a clash, and the server then tries another).
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed `sin_port` asks the kernel to choose a port, which `getsockname` then reads back;
    // if either call fails the result is 0.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// An Ed25519 key pair without a passphrase at `path` and `path`.pub.
std::string make_key(const fs::path& path) {
    // An empty result means success. ssh-keygen asks before it overwrites a file, so `path` must
    // not exist yet.
    auto run = base::run_captured_blocking(
        base::Command(kKeygen, {"-q", "-t", "ed25519", "-N", "", "-C", "tunnel-test", "-f", path.string()}), {});
    if (!run) return run.error().error.message;
    if (!run->status.success()) return "ssh-keygen: " + run->err.bytes;
    return {};
}

// "TYPE BASE64" of a public key file.
std::string public_key(const fs::path& path) {
    std::string text = read_file(path);
    // Cuts at the second separator: "ssh-ed25519 AAAA tunnel-test" gives "ssh-ed25519 AAAA".
    // Without a second separator the whole text is kept.
    const auto first = text.find(' ');
    const auto second = first == std::string::npos ? std::string::npos : text.find_first_of(" \n", first + 1);
    return text.substr(0, second);
}

}  // namespace

bool SshServer::installed() {
    return ::access(kSshd, X_OK) == 0 && ::access(kSsh, X_OK) == 0 && ::access(kKeygen, X_OK) == 0;
}

SshServer::SshServer(fs::path dir) : dir_(std::move(dir)) {
    if (!installed()) {
        error_ = "OpenSSH's server or client is not installed";
        return;
    }
    if (auto made = make_key(dir_ / "host_key"); !made.empty()) {
        error_ = made;
        return;
    }
    write_file(dir_ / "authorized_keys", "");
    // sshd run as root wants its privilege separation folder, which a machine without the service lacks.
    if (::geteuid() == 0) {
        std::error_code ignored;
        fs::create_directories("/run/sshd", ignored);
    }
    // Another process can take the port between `free_port()` closing it and sshd binding it, so
    // each attempt picks a new port and rewrites the config.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        const fs::path config = dir_ / "sshd_config";
        // StrictModes would make sshd check the owner and modes of the key file and its parent
        // folders, and so depend on where `dir_` lies. Root may log in by key, which tests run as
        // root need.
        write_file(config, "ListenAddress 127.0.0.1\n"
                           "Port " + std::to_string(port_) + "\n"
                           "HostKey " + (dir_ / "host_key").string() + "\n"
                           "AuthorizedKeysFile " + (dir_ / "authorized_keys").string() + "\n"
                           "PidFile " + (dir_ / "sshd.pid").string() + "\n"
                           "UsePAM no\n"
                           "StrictModes no\n"
                           "PasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\n"
                           "PermitRootLogin prohibit-password\n"
                           "AllowTcpForwarding local\n");
        // -D keeps sshd in the foreground as the runner's own child, and -e sends its log to
        // stderr, where the wait below reads it.
        server_ = std::make_unique<ChildRunner>(kSshd, std::vector<std::string>{"-D", "-e", "-f", config.string()},
                                                EnvChanges{});
        // The final dot matters for the prefix search below: without it port 4000 would also match
        // port 40001.
        const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_) + ".";
        // Failure lines end the wait too, so that a clash does not cost the full 20 seconds. `up`
        // alone therefore does not mean that sshd listens.
        const bool up = server_->wait_for_err(
            [&listening](const std::string& line) {
                return line == listening || line.find("Address already in use") != std::string::npos ||
                       line.find("fatal") != std::string::npos;
            },
            Duration(20'000));
        if (up && server_->err_lines_starting_with(listening).size() == 1) {
            error_.clear();
            return;
        }
        error_ = "sshd did not start: " + server_->spawn_error();
        for (const auto& line : server_->err_lines()) error_ += "\n" + line;
        server_.reset();
    }
}

SshServer::~SshServer() = default;

std::string SshServer::target() const { return user_name() + "@127.0.0.1:" + std::to_string(port_); }

// `authorized` decides whether the server accepts the client's key, `trusted_host` whether the
// client knows the server's key, so a test can make either side refuse. `name` goes into the file
// names and must differ between calls. Throws when the key cannot be made.
SshServer::Client SshServer::client(const std::string& name, bool authorized, bool trusted_host) {
    const fs::path key = dir_ / (name + "_key");
    if (auto made = make_key(key); !made.empty()) throw std::runtime_error(made);
    if (authorized) {
        // `write_file` replaces the content, so the earlier clients' keys are read first and
        // written back.
        std::string keys = read_file(dir_ / "authorized_keys");
        write_file(dir_ / "authorized_keys", keys + public_key(fs::path(key.string() + ".pub")) + "\n");
    }
    const fs::path known_hosts = dir_ / (name + "_known_hosts");
    // A port other than 22 is looked up in known_hosts as "[host]:port", hence the brackets.
    write_file(known_hosts, trusted_host ? "[127.0.0.1]:" + std::to_string(port_) + " " +
                                               public_key(dir_ / "host_key.pub") + "\n"
                                         : "");
    const fs::path config = dir_ / (name + "_config");
    // Keeps the user's own agent, keys and known hosts out, so the outcome depends only on the
    // files written here.
    write_file(config, "Host *\n"
                       "  IdentityFile " + key.string() + "\n"
                       "  IdentitiesOnly yes\n"
                       "  IdentityAgent none\n"
                       "  UserKnownHostsFile " + known_hosts.string() + "\n"
                       "  GlobalKnownHostsFile /dev/null\n"
                       "  PasswordAuthentication no\n"
                       "  KbdInteractiveAuthentication no\n");
    // The script records its own pid and then execs ssh, which keeps that pid, so `pid_file` names
    // the ssh process itself.
    Client client{.program = dir_ / (name + "_ssh"), .pid_file = dir_ / (name + "_ssh.pid")};
    // ssh keeps the first value it is given for an option: this ConnectTimeout goes ahead of the caller's own short
    // one, which would otherwise bound the connect and the server's greeting on a busy machine.
    write_file(client.program, "#!/bin/sh\n"
                               "echo $$ > '" + client.pid_file.string() + "'\n"
                               "exec " + kSsh + " -F '" + config.string() + "' -o ConnectTimeout=60 \"$@\"\n");
    fs::permissions(client.program, fs::perms::owner_all);
    return client;
}

}  // namespace test_support

// A real OpenSSH server on a loopback port for tunnel tests. It runs as the current user with a throwaway host key
// and user keys in a folder of the test's own, reads none of the machine's SSH configuration and changes nothing
// under /etc. Clients are small scripts that run /usr/bin/ssh with a configuration file of their own, so the user's
// keys, agent and known hosts never take part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace test_support {

class ChildRunner;

class SshServer {
 public:
    // Starts sshd; `error()` says why when it could not.
    explicit SshServer(std::filesystem::path dir);
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;
    ~SshServer();

    // Whether the server and client programs are installed at all (a test skips without them).
    static bool installed();

    // Empty while the server runs.
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }
    // "user@127.0.0.1:PORT" for the current user.
    std::string target() const;

    struct Client {
        std::filesystem::path program;  // runs ssh as the script's own client; an executable script
        std::filesystem::path pid_file;  // where the script writes its process id (which ssh keeps) first
    };
    // A client with a key of its own: one the server accepts, or one it does not. With `trusted_host` false the
    // client knows no host key, so ssh refuses the server. Throws std::runtime_error when the key cannot be made.
    Client client(const std::string& name, bool authorized = true, bool trusted_host = true);

 private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::string error_;
    std::unique_ptr<ChildRunner> server_;
};

}  // namespace test_support

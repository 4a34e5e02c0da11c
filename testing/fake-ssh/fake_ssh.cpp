// A stand-in for OpenSSH's `ssh` in tunnel tests, for the failures a real server cannot be made to show on demand.
// It reads the local port from the "-L 127.0.0.1:LOCAL:HOST:REMOTE" argument and behaves as the environment says:
//
//   FAKE_SSH_ARGS    file: the arguments (argv[1..]), one per line, are written to it first
//   FAKE_SSH_PID     file: the process id is written to it first
//   FAKE_SSH_STDERR  text written to standard error as it is
//   FAKE_SSH_FLOOD   number of lines written to standard error before anything else happens, and again for each
//                    connection accepted in "listen" mode (a pipe nobody reads blocks the program here)
//   FAKE_SSH_MODE    "exit" (default): exit with FAKE_SSH_EXIT (default 255)
//                    "signal": end by SIGTERM
//                    "listen": listen on 127.0.0.1:LOCAL, as a forward that came up, and close each connection
//                    accepted after its flood; runs until killed
//                    "hang": never listen, run until killed (a connection that never completes)
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void flood() {
    const long lines = std::atol(env("FAKE_SSH_FLOOD").c_str());
    for (long i = 1; i <= lines; ++i)
        write_all(2, "channel " + std::to_string(i) + ": open failed: connect failed: Connection refused\n");
}

int local_port(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-L") != 0) continue;
        std::string forward = argv[i + 1];
        const auto first = forward.find(':');
        const auto second = forward.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) return -1;
        return std::atoi(forward.substr(first + 1, second - first - 1).c_str());
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto path = env("FAKE_SSH_ARGS"); !path.empty()) {
        std::ofstream out(path);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    }
    if (const auto path = env("FAKE_SSH_PID"); !path.empty()) std::ofstream(path) << ::getpid() << '\n';
    write_all(2, env("FAKE_SSH_STDERR"));
    flood();

    const std::string mode = env("FAKE_SSH_MODE");
    if (mode == "signal") {
        std::signal(SIGTERM, SIG_DFL);
        std::raise(SIGTERM);
    }
    if (mode == "hang") {
        for (;;) ::pause();
    }
    if (mode == "listen") {
        const int port = local_port(argc, argv);
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (port <= 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 16) != 0) {
            write_all(2, "bind [127.0.0.1]:" + std::to_string(port) + ": Address already in use\n");
            return 255;
        }
        for (;;) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) continue;
            flood();
            ::close(connection);
        }
    }
    const std::string code = env("FAKE_SSH_EXIT");
    return code.empty() ? 255 : std::atoi(code.c_str());
}

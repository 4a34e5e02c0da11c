// An owned, running ssh port-forward child. Destroying it kills and reaps the child and closes its pipes, which can
// block: owners that live on the GTK main thread hand it to the blocking pool to be destroyed.
//
// `start_tunnel` starts OpenSSH's `ssh` as a local port forward to the gateway port on the remote machine's own
// loopback interface and waits until the forward accepts connections. It blocks its thread for up to about eight
// seconds, so it never runs on the UI thread, and it gives up as soon as the caller's superseded check answers true.
// On every error no child is left running.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/url.hpp"
#include "remote/remote_gateway.hpp"

namespace remote_gateway {

// What a non-blocking question to the ssh child found.
enum class ChildStatus {
    Running,
    Exited,
    Unknown,  // the question itself failed
};

class SshTunnel {
 public:
    virtual ~SshTunnel() = default;
    // The loopback port on which the forwarded gateway answers.
    virtual std::uint16_t local_port() const = 0;
    // Whether the child has ended, without blocking. Once it has answered Exited it keeps answering Exited, so that
    // a question asked by one owner does not hide the end from the next. A tunnel that cannot tell answers Unknown,
    // which the tunnel manager takes as neither reusable nor ended.
    virtual ChildStatus poll_child() { return ChildStatus::Unknown; }
};

using OwnedTunnel = std::unique_ptr<SshTunnel>;

// A tunnel that has become ready, and the local address the gateway connection uses in place of the remote one:
// "ws://127.0.0.1:<port>/", always the IPv4 loopback address.
struct StartedTunnel {
    OwnedTunnel tunnel;
    base::Url url;
};

// Answers true once the start is no longer wanted; called on the starting thread several times, so it must be cheap.
using SupersededCheck = std::function<bool()>;

// Where `ssh` is looked for (the first existing regular file, links followed; never the search path) and how long
// the forward may take to open, counted from the start of the child. The defaults are the program's own; tests
// point them at a wrapped or fake `ssh` and a shorter wait.
struct TunnelLaunch {
    std::vector<std::filesystem::path> programs{"/usr/bin/ssh", "/bin/ssh"};
    std::chrono::milliseconds readiness_deadline{8000};
    // Starts the thread that reads the child's error output; a test stands in for a system with no thread to give.
    std::function<std::thread(std::function<void()>)> start_reader = [](std::function<void()> body) {
        return std::thread(std::move(body));
    };
};

// A loopback port free a moment ago for a forward to `gateway_port`: that same port when it is free, else the first
// free one of 32 candidates derived from the SHA-256 of the target text as stored (so a target always gets the same
// candidates), each in 49152..65535. Fails with "No local loopback port is available for the SSH tunnel.".
std::expected<std::uint16_t, std::string> available_port(std::uint16_t gateway_port, std::string_view ssh_target);

// Starts the forward for an "ssh" request. A saved local address with an explicit port makes that port the only
// candidate, so a recovered tunnel listens where the old one did. Answers the ready tunnel or the sentence to show.
std::expected<StartedTunnel, std::string> start_tunnel(const RemoteGatewayRequest& request,
                                                       const std::optional<base::Url>& saved_local_url,
                                                       const SupersededCheck& superseded,
                                                       const TunnelLaunch& launch = {});

}  // namespace remote_gateway

// An owned, running ssh port-forward child. Destroying it kills and reaps the child and closes its pipes, which can
// block: owners that live on the GTK main thread hand it to the blocking pool to be destroyed.
#pragma once

#include <cstdint>
#include <memory>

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

}  // namespace remote_gateway

// An owned, running ssh port-forward child. Destroying it kills and reaps the child and closes its pipes, which can
// block: owners that live on the GTK main thread hand it to the blocking pool to be destroyed.
#pragma once

#include <cstdint>
#include <memory>

namespace remote_gateway {

class SshTunnel {
 public:
    virtual ~SshTunnel() = default;
    // The loopback port on which the forwarded gateway answers.
    virtual std::uint16_t local_port() const = 0;
};

using OwnedTunnel = std::unique_ptr<SshTunnel>;

}  // namespace remote_gateway

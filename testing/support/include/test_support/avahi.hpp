// A real avahi-daemon for discovery tests, kept off every network: it runs in a network namespace of its own (only
// `lo`, allowed alone in its configuration) and a mount namespace of its own (its pid file does not clash with
// another test's daemon), on a private system bus whose socket lies in the test's folder. Clients in the test
// process reach it through that socket; no mDNS packet leaves the namespace.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "test_support/child.hpp"
#include "test_support/files.hpp"

namespace test_support {

class AvahiNamespace {
public:
    AvahiNamespace();
    AvahiNamespace(const AvahiNamespace&) = delete;
    AvahiNamespace& operator=(const AvahiNamespace&) = delete;
    ~AvahiNamespace();

    // Empty when the daemon runs; otherwise why it could not be started here (no namespaces, no avahi-daemon).
    const std::string& unavailable() const { return unavailable_; }
    // The value of DBUS_SYSTEM_BUS_ADDRESS that reaches the daemon.
    std::string bus_address() const;
    // The host name the daemon announces ("testhost.local").
    static std::string host_name() { return "testhost.local"; }

    // Publishes a service with avahi-publish until the returned runner goes; null when the daemon did not confirm
    // it. TXT entries as "key=value" (or a bare key).
    std::unique_ptr<ChildRunner> publish(const std::string& name, const std::string& type, int port,
                                         const std::vector<std::string>& txt = {});
    // Ends the daemon (SIGTERM to the process this helper started) and waits until it has gone.
    bool stop_daemon();

    // The daemon's log so far, for failure messages.
    std::string log() const;

private:
    TempDir dir_{"ormel-avahi"};
    std::unique_ptr<ChildRunner> shell_;
    std::optional<pid_t> daemon_;
    std::string unavailable_;
};

}  // namespace test_support

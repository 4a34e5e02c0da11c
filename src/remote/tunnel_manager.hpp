// The one SSH tunnel of the main window's remote gateway, with the route it serves. Each installed tunnel gets a
// generation one higher than the last, so that stale work can tell it has been overtaken; the tunnel work in flight
// is counted so that quitting can wait for it; after `close` no new work starts.
//
// Every call takes the manager's lock for its own duration only, asks the ssh child nothing but non-blocking
// questions while holding it, takes no other lock and never calls back, so it may be called under the operation
// queue's selection lock. A tunnel that leaves the manager is always destroyed (killed and reaped) outside the lock:
// by `clear` and `exited` themselves, or by the caller that receives it from `take` or through `publish`'s slot.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "remote/remote_gateway.hpp"
#include "remote/ssh_tunnel.hpp"

namespace remote_gateway {

// The remote gateway the current tunnel serves.
struct TunnelRoute {
    RemoteGatewayRequest request;  // as the route was published
    std::string url;               // the tunnel's local address, "ws://127.0.0.1:<port>/"
    std::uint64_t generation = 0;  // the tunnel installation this route belongs to

    friend bool operator==(const TunnelRoute&, const TunnelRoute&) = default;
};

// A route whose ssh child has ended, and whether that end is to be recovered automatically.
struct ExitedRoute {
    TunnelRoute route;
    bool recover_on_exit = false;
};

class TunnelManager;

// One piece of tunnel work in flight; quitting waits until none is left.
class TunnelWork {
 public:
    TunnelWork(const TunnelWork&) = delete;
    TunnelWork& operator=(const TunnelWork&) = delete;
    TunnelWork(TunnelWork&& other) noexcept : manager_(std::exchange(other.manager_, nullptr)) {}
    TunnelWork& operator=(TunnelWork&&) = delete;
    ~TunnelWork();

 private:
    friend class TunnelManager;
    explicit TunnelWork(TunnelManager& manager) : manager_(&manager) {}
    TunnelManager* manager_;
};

class TunnelManager {
 public:
    TunnelManager() = default;
    TunnelManager(const TunnelManager&) = delete;
    TunnelManager& operator=(const TunnelManager&) = delete;
    ~TunnelManager();

    // Fails with "Tarnwick is quitting." after `close`.
    std::expected<TunnelWork, std::string> begin();

    bool has_route() const;
    // The current route when it is of this generation, also after `close`.
    std::optional<TunnelRoute> route(std::uint64_t generation) const;
    // Whether the route of this generation is still current and the manager open.
    bool route_is_current(std::uint64_t generation) const;

    // The current route when its running tunnel can serve the request: the same SSH target (byte for byte), the same
    // gateway port (18789 when absent) and, when the request names an address, the same normalised local address.
    // Transport and secrets are not compared.
    std::optional<TunnelRoute> reusable(const RemoteGatewayRequest& request);

    // With a tunnel in `slot`: installs it with the route under the next generation, and leaves the tunnel it
    // replaces (or nothing) in `slot` for the caller to destroy. With an empty slot: keeps the running tunnel and its
    // address and generation, and takes the route's request and `recover_on_exit`. With `require_current`, only
    // while the route of `expected_generation` is current. On an error the slot is left as it was.
    std::expected<TunnelRoute, std::string> publish(OwnedTunnel& slot, TunnelRoute route, bool require_current,
                                                    std::uint64_t expected_generation, bool recover_on_exit);

    // Reports, once, that the current tunnel's child has ended: the route stays current without its tunnel, and the
    // recover-on-exit flag is reported and cleared. Nothing while the child runs, after `close`, or when the child
    // cannot be asked.
    std::optional<ExitedRoute> exited();

    // Removes the current route and hands its tunnel (possibly none) to the caller.
    OwnedTunnel take();
    // Removes the current route and destroys its tunnel, counted as tunnel work of its own; works after `close`.
    void clear();
    // From now on `begin` and `publish` fail, `route_is_current` is false and `exited` reports nothing. Final.
    void close();
    // `clear`, then blocks until no tunnel work is in flight.
    void wait_closed();

 private:
    friend class TunnelWork;

    struct Entry {
        TunnelRoute route;
        OwnedTunnel tunnel;  // none once `exited` collected its end
        bool recover_on_exit = false;
    };

    void end_work();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Entry> current_;
    std::uint64_t in_flight_ = 0;
    std::uint64_t next_generation_ = 0;
    bool closed_ = false;
};

}  // namespace remote_gateway

/*
 * Keeps one optional entry, a route with its tunnel, behind a mutex, and passes ownership of the
 * tunnel in and out by moves so that its destructor runs after the lock is released. A caller
 * holds the token from `begin` while it works on a tunnel and offers the result to `publish`,
 * which swaps it in under a new generation; `exited` later polls for the child's end. To quit,
 * `close` must come before `wait_closed`, since otherwise new work could keep raising the count
 * being waited on.
 */
#include "remote/tunnel_manager.hpp"

namespace remote_gateway {

namespace {

// An empty tunnel, the state `exited` leaves behind, counts as not running, so `reusable` and an
// empty-slot `publish` turn such a route down.
bool running(const OwnedTunnel& tunnel) { return tunnel && tunnel->poll_child() == ChildStatus::Running; }

}  // namespace

TunnelWork::~TunnelWork() {
    // A moved-from token holds null, so one `begin` is matched by one decrement however often its
    // token is moved.
    if (manager_) manager_->end_work();
}

TunnelManager::~TunnelManager() = default;

void TunnelManager::end_work() {
    std::lock_guard lock(mutex_);
    --in_flight_;
    // Notified under the lock, so `wait_closed` cannot see zero and return while `changed_` is
    // still in use here.
    changed_.notify_all();
}

std::expected<TunnelWork, std::string> TunnelManager::begin() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string("Tarnwick is quitting."));
    ++in_flight_;
    return TunnelWork(*this);
}

bool TunnelManager::has_route() const {
    std::lock_guard lock(mutex_);
    return current_.has_value();
}

std::optional<TunnelRoute> TunnelManager::route(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    if (!current_ || current_->route.generation != generation) return std::nullopt;
    return current_->route;
}

bool TunnelManager::route_is_current(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return !closed_ && current_ && current_->route.generation == generation;
}

std::optional<TunnelRoute> TunnelManager::reusable(const RemoteGatewayRequest& request) {
    std::lock_guard lock(mutex_);
    if (!current_) return std::nullopt;
    const RemoteGatewayRequest& serving = current_->route.request;
    if (request.ssh_target != serving.ssh_target) return std::nullopt;
    if (request.remote_port.value_or(kDefaultGatewayPort) != serving.remote_port.value_or(kDefaultGatewayPort))
        return std::nullopt;
    if (request.url) {
        auto url = normalize_gateway_url(*request.url);
        // An address that cannot be normalised counts as a mismatch, not as an error.
        if (!url || url->href() != current_->route.url) return std::nullopt;
    }
    if (!running(current_->tunnel)) return std::nullopt;
    return current_->route;
}

std::expected<TunnelRoute, std::string> TunnelManager::publish(OwnedTunnel& slot, TunnelRoute route,
                                                               bool require_current, std::uint64_t expected_generation,
                                                               bool recover_on_exit) {
    std::lock_guard lock(mutex_);
    if (closed_ || (require_current && (!current_ || current_->route.generation != expected_generation)))
        return std::unexpected(std::string("The SSH connection was superseded."));
    if (slot) {
        // Raised after the checks, so a refused publish uses up no number: from 4 the new route
        // gets 5, and `route(4)` then finds nothing.
        route.generation = ++next_generation_;
        // Moved out before `current_` is overwritten, because the assignment would otherwise
        // destroy the old tunnel under the lock.
        OwnedTunnel previous = current_ ? std::move(current_->tunnel) : nullptr;
        current_ = Entry{route, std::move(slot), recover_on_exit};
        slot = std::move(previous);
        return route;
    }
    if (!current_) return std::unexpected(std::string("The SSH connection is unavailable."));
    if (!running(current_->tunnel))
        return std::unexpected(std::string("The SSH connection closed. Retry the connection."));
    current_->route.request = std::move(route.request);
    current_->recover_on_exit = recover_on_exit;
    return current_->route;
}

std::optional<ExitedRoute> TunnelManager::exited() {
    OwnedTunnel ended;
    ExitedRoute report;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !current_ || !current_->tunnel) return std::nullopt;
        if (current_->tunnel->poll_child() != ChildStatus::Exited) return std::nullopt;
        // With the tunnel gone, the next call stops at the null check above, which is what makes
        // the report a single one.
        ended = std::move(current_->tunnel);
        report.recover_on_exit = std::exchange(current_->recover_on_exit, false);
        report.route = current_->route;
    }
    ended.reset();  // reaps the ended child, outside the lock
    return report;
}

OwnedTunnel TunnelManager::take() {
    std::optional<Entry> removed;
    {
        std::lock_guard lock(mutex_);
        removed = std::exchange(current_, std::nullopt);
    }
    return removed ? std::move(removed->tunnel) : nullptr;
}

void TunnelManager::clear() {
    std::optional<Entry> removed;
    {
        std::lock_guard lock(mutex_);
        // Counted without asking `closed_`, unlike `begin`, so a concurrent `wait_closed` also
        // waits for a destruction begun after `close`.
        ++in_flight_;
        removed = std::exchange(current_, std::nullopt);
    }
    removed.reset();  // kills and reaps a running ssh, outside the lock
    end_work();
}

void TunnelManager::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void TunnelManager::wait_closed() {
    // Runs before the lock is taken, since `clear` locks the same non-recursive mutex.
    clear();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return in_flight_ == 0; });
}

}  // namespace remote_gateway

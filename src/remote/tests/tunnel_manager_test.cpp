/*
 * Drives a TunnelManager with in-memory tunnels, so no ssh process or socket takes part. A test
 * builds a tunnel whose status it keeps a handle on, gives it up through `publish`, then changes
 * that status and watches what the manager reports, hands back or destroys. Routes are told apart
 * by a generation number that rises with each installed tunnel, and a recovery must name the
 * generation it replaces. The last two tests cover shutdown, where `close` refuses new work and
 * `wait_closed` drops the route and then waits for guards from `begin`.
 */
#include "remote/tunnel_manager.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

// Case tables name only the fields of a request that the case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace remote_gateway {
namespace {

// What the test knows of a fake tunnel after the manager took it.
struct ChildState {
    // Atomic because the closing test destroys its tunnel on a second thread while the test thread
    // polls these fields.
    std::atomic<ChildStatus> status{ChildStatus::Running};
    std::atomic<bool> destroyed{false};
};

// The state is shared with the test, so it can still be read once the manager has destroyed the
// tunnel. The manager is a plain pointer that the destructor calls through, so a tunnel a test
// still holds has to go before that manager; the tests declare the manager first for this order.
class FakeTunnel final : public SshTunnel {
 public:
    FakeTunnel(std::shared_ptr<ChildState> state, const TunnelManager* manager)
        : state_(std::move(state)), manager_(manager) {}
    ~FakeTunnel() override {
        // The manager must not hold its lock while a tunnel is destroyed: this call would never return.
        if (manager_) (void)manager_->has_route();
        // Set last: seeing it true also proves that the `has_route` call above came back, so the
        // lock was free.
        state_->destroyed = true;
    }
    // The same port as in the default address of `route_for`, so tunnel and route agree.
    std::uint16_t local_port() const override { return 40000; }
    ChildStatus poll_child() override { return state_->status; }

 private:
    std::shared_ptr<ChildState> state_;
    const TunnelManager* manager_;
};

// After a publish, `owned` is empty or holds the tunnel that was replaced, while `state` keeps
// following the one made here.
struct Tunnel {
    std::shared_ptr<ChildState> state = std::make_shared<ChildState>();
    OwnedTunnel owned;
};

Tunnel make_tunnel(const TunnelManager& manager) {
    Tunnel t;
    t.owned = std::make_unique<FakeTunnel>(t.state, &manager);
    return t;
}

RemoteGatewayRequest ssh_request(std::string target, std::optional<std::uint16_t> port = std::nullopt) {
    return {.transport = "ssh", .ssh_target = std::move(target), .remote_port = port};
}

// The generation is left at its default, since `publish` assigns the real one.
TunnelRoute route_for(RemoteGatewayRequest request, std::string url = "ws://127.0.0.1:40000/") {
    return {.request = std::move(request), .url = std::move(url)};
}

TEST(TunnelManager, GenerationsCountInstalledTunnelsAndReplacedTunnelsGoBackToTheCaller) {
    TunnelManager manager;
    EXPECT_FALSE(manager.has_route());
    auto first = make_tunnel(manager);
    // With the third argument false the 0 after it is not matched against the current route: the
    // same call further down replaces generation 1. The last argument is the flag that `exited`
    // later returns as `recover_on_exit`.
    auto published = manager.publish(first.owned, route_for(ssh_request("op@a")), false, 0, true);
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(published->generation, 1u);
    EXPECT_FALSE(first.owned);  // moved into the manager, and nothing was replaced
    EXPECT_TRUE(manager.has_route());
    EXPECT_TRUE(manager.route_is_current(1));

    // Reusing the running tunnel keeps its generation and address and takes only the new request.
    OwnedTunnel empty;
    auto reused = manager.publish(empty, route_for(ssh_request("op@a", 18789), "ws://127.0.0.1:1/"), false, 0, false);
    ASSERT_TRUE(reused) << reused.error();
    // The address on port 1 passed above is dropped in favour of the running tunnel's 40000, while
    // the request's 18789 is taken over and the generation stays 1.
    EXPECT_EQ(*reused, (TunnelRoute{ssh_request("op@a", 18789), "ws://127.0.0.1:40000/", 1}));
    EXPECT_EQ(manager.route(1), *reused);

    auto second = make_tunnel(manager);
    // `publish` takes its tunnel by reference and uses it both ways: `slot` goes in with the
    // second tunnel and comes out with the first.
    OwnedTunnel slot = std::move(second.owned);
    auto replaced = manager.publish(slot, route_for(ssh_request("op@b"), "ws://127.0.0.1:40001/"), false, 0, true);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->generation, 2u);
    EXPECT_FALSE(manager.route(1));
    EXPECT_FALSE(manager.route_is_current(1));
    // The replaced tunnel is the caller's to destroy, after the call.
    ASSERT_TRUE(slot);
    EXPECT_FALSE(first.state->destroyed);
    slot.reset();
    EXPECT_TRUE(first.state->destroyed);

    // Taking the route hands its tunnel over and does not reset the count.
    OwnedTunnel taken = manager.take();
    EXPECT_TRUE(taken);
    EXPECT_FALSE(manager.has_route());
    EXPECT_FALSE(second.state->destroyed);
    taken.reset();
    EXPECT_TRUE(second.state->destroyed);
    EXPECT_FALSE(manager.take());
    auto third = make_tunnel(manager);
    EXPECT_EQ(manager.publish(third.owned, route_for(ssh_request("op@c")), false, 0, true)->generation, 3u);
}

TEST(TunnelManager, PublishingWithoutATunnelNeedsARunningOne) {
    TunnelManager manager;
    OwnedTunnel empty;
    EXPECT_EQ(manager.publish(empty, route_for(ssh_request("op@a")), false, 0, true).error(),
              "The SSH connection is unavailable.");

    // An unknown status refuses reuse just as an ended child does. The second round also shows
    // that a new tunnel may replace one whose child is no longer running.
    for (const auto status : {ChildStatus::Exited, ChildStatus::Unknown}) {
        auto tunnel = make_tunnel(manager);
        ASSERT_TRUE(manager.publish(tunnel.owned, route_for(ssh_request("op@a")), false, 0, true));
        tunnel.state->status = status;
        EXPECT_EQ(manager.publish(empty, route_for(ssh_request("op@a")), false, 0, true).error(),
                  "The SSH connection closed. Retry the connection.");
        EXPECT_FALSE(empty);
    }
    // Once `exited` collected the tunnel, the route has none left to reuse.
    auto tunnel = make_tunnel(manager);
    auto route = manager.publish(tunnel.owned, route_for(ssh_request("op@a")), false, 0, true);
    tunnel.state->status = ChildStatus::Exited;
    ASSERT_TRUE(manager.exited());
    // Back to running, so the refusal below comes from the route having lost its tunnel and not
    // from a polled status.
    tunnel.state->status = ChildStatus::Running;
    EXPECT_EQ(manager.publish(empty, route_for(ssh_request("op@a")), false, 0, true).error(),
              "The SSH connection closed. Retry the connection.");
    // The route outlives its tunnel with its generation unchanged, which is what lets a recovery
    // name it.
    EXPECT_TRUE(manager.route_is_current(route->generation));
}

TEST(TunnelManager, ReuseNeedsTheSameTargetPortAndAddressAndARunningChild) {
    struct Case {
        std::string name;
        RemoteGatewayRequest request;
        bool reusable;
    };
    // All cases are compared with one route for op@host published without a port, which counts as
    // 18789. Targets must match exactly, so a leading space makes another target. An address is
    // compared when the request has one, after normalising: http on port 40000 matches the route's
    // ws address.
    const Case cases[] = {
        {"same target, default port", ssh_request("op@host"), true},
        {"absent port against 18789", ssh_request("op@host", 18789), true},
        {"other port", ssh_request("op@host", 19000), false},
        {"target with spaces", ssh_request(" op@host"), false},
        {"other target", ssh_request("op@other"), false},
        {"no target", {.transport = "ssh"}, false},
        {"transport and secrets are not compared",
         {.transport = "direct", .ssh_target = "op@host", .token = "t", .password = "p"}, true},
        {"same local address", {.transport = "ssh", .url = "http://127.0.0.1:40000", .ssh_target = "op@host"}, true},
        {"another local port", {.transport = "ssh", .url = "ws://127.0.0.1:40001", .ssh_target = "op@host"}, false},
        {"address that does not normalise", {.transport = "ssh", .url = "ftp://127.0.0.1:40000", .ssh_target = "op@host"},
         false},
    };
    TunnelManager manager;
    EXPECT_FALSE(manager.reusable(ssh_request("op@host")));
    auto tunnel = make_tunnel(manager);
    ASSERT_TRUE(manager.publish(tunnel.owned, route_for(ssh_request("op@host")), false, 0, true));
    for (const auto& c : cases) {
        auto found = manager.reusable(c.request);
        EXPECT_EQ(found.has_value(), c.reusable) << c.name;
        if (found) {
            EXPECT_EQ(found->generation, 1u) << c.name;
        }
    }
    const RemoteGatewayRequest other_port_saved = ssh_request("op@host", 19000);
    for (const auto status : {ChildStatus::Exited, ChildStatus::Unknown}) {
        tunnel.state->status = status;
        EXPECT_FALSE(manager.reusable(ssh_request("op@host")));
    }

    TunnelManager with_port;
    auto other = make_tunnel(with_port);
    ASSERT_TRUE(with_port.publish(other.owned, route_for(other_port_saved), false, 0, true));
    // An absent port stands for 18789 and not for any port, so it does not match a route on 19000.
    EXPECT_FALSE(with_port.reusable(ssh_request("op@host")));
    EXPECT_TRUE(with_port.reusable(ssh_request("op@host", 19000)));
}

TEST(TunnelManager, AnEndedChildIsReportedOnceWithItsRecoveryFlag) {
    TunnelManager manager;
    EXPECT_FALSE(manager.exited());
    auto tunnel = make_tunnel(manager);
    ASSERT_TRUE(manager.publish(tunnel.owned, route_for(ssh_request("op@a")), false, 0, true));
    EXPECT_FALSE(manager.exited());
    tunnel.state->status = ChildStatus::Unknown;
    // Unknown is not taken as an end here, although it blocks reuse: the tunnel stays with the
    // manager, unreported.
    EXPECT_FALSE(manager.exited());
    EXPECT_FALSE(tunnel.state->destroyed);

    tunnel.state->status = ChildStatus::Exited;
    auto report = manager.exited();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->recover_on_exit);
    EXPECT_EQ(report->route.generation, 1u);
    EXPECT_TRUE(tunnel.state->destroyed);  // reaped by the manager, outside its lock
    EXPECT_FALSE(manager.exited());
    EXPECT_TRUE(manager.route_is_current(1));

    // The recovery installs its tunnel only while the route it recovers is still current; it is not recovered
    // automatically again.
    auto recovered = make_tunnel(manager);
    // Here the generation counts: 1 must be the current route. The last argument is false, so the
    // end of this child is reported without the recovery flag.
    auto republished = manager.publish(recovered.owned, report->route, true, 1, false);
    ASSERT_TRUE(republished) << republished.error();
    EXPECT_EQ(republished->generation, 2u);
    recovered.state->status = ChildStatus::Exited;
    report = manager.exited();
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->recover_on_exit);

    // An empty-slot publish sets the flag anew.
    auto fresh = make_tunnel(manager);
    ASSERT_TRUE(manager.publish(fresh.owned, route_for(ssh_request("op@a")), false, 0, false));
    OwnedTunnel empty;
    ASSERT_TRUE(manager.publish(empty, route_for(ssh_request("op@a")), false, 0, true));
    fresh.state->status = ChildStatus::Exited;
    EXPECT_TRUE(manager.exited()->recover_on_exit);
}

TEST(TunnelManager, ARecoveryOvertakenByANewConnectionIsSuperseded) {
    TunnelManager manager;
    auto old_tunnel = make_tunnel(manager);
    auto old_route = manager.publish(old_tunnel.owned, route_for(ssh_request("op@a")), false, 0, true);
    auto newer = make_tunnel(manager);
    ASSERT_TRUE(manager.publish(newer.owned, route_for(ssh_request("op@b")), false, 0, true));

    auto recovery = make_tunnel(manager);
    // The recovery names generation 1 while 2 is installed, so it is turned away and the newer
    // route stays.
    EXPECT_EQ(manager.publish(recovery.owned, *old_route, true, old_route->generation, false).error(),
              "The SSH connection was superseded.");
    ASSERT_TRUE(recovery.owned);  // still the recovery's own to destroy
    EXPECT_FALSE(recovery.state->destroyed);
    EXPECT_EQ(manager.route(2)->request.ssh_target, "op@b");

    (void)manager.take();
    // Generation 2 was the last one handed out, but its route has been taken: the number alone is
    // not enough, a route must still be installed.
    EXPECT_EQ(manager.publish(recovery.owned, *old_route, true, 2, false).error(), "The SSH connection was superseded.");
}

TEST(TunnelManager, ClosingStopsNewWorkButStillClears) {
    TunnelManager manager;
    auto tunnel = make_tunnel(manager);
    ASSERT_TRUE(manager.publish(tunnel.owned, route_for(ssh_request("op@a")), false, 0, true));
    manager.close();
    EXPECT_EQ(manager.begin().error(), "Tarnwick is quitting.");
    auto late = make_tunnel(manager);
    EXPECT_EQ(manager.publish(late.owned, route_for(ssh_request("op@a")), false, 0, true).error(),
              "The SSH connection was superseded.");
    EXPECT_TRUE(late.owned);
    // After `close` the route is no longer current, so work that checks for this stops, yet it can
    // still be looked up and holds its tunnel until `wait_closed`.
    EXPECT_FALSE(manager.route_is_current(1));
    EXPECT_TRUE(manager.route(1));
    EXPECT_TRUE(manager.has_route());
    tunnel.state->status = ChildStatus::Exited;
    // A closing manager does not report an ended child, so no recovery is started from it.
    EXPECT_FALSE(manager.exited());
    EXPECT_FALSE(tunnel.state->destroyed);

    manager.wait_closed();
    EXPECT_TRUE(tunnel.state->destroyed);
    EXPECT_FALSE(manager.has_route());
    // Clearing again with nothing left must do no harm.
    manager.clear();
}

TEST(TunnelManager, WaitingForTheCloseWaitsForWorkInFlight) {
    TunnelManager manager;
    auto work = manager.begin();
    ASSERT_TRUE(work);
    // `work` lives to the end of the test, so if the moved-from guard still counted, the join
    // below would never return.
    auto moved = std::move(*work);  // a moved guard still counts once
    auto tunnel = make_tunnel(manager);
    // Published before `close`, since afterwards it would be refused as superseded.
    ASSERT_TRUE(manager.publish(tunnel.owned, route_for(ssh_request("op@a")), false, 0, true));
    manager.close();

    std::atomic<bool> returned{false};
    std::thread quitting([&] {
        manager.wait_closed();
        returned = true;
    });
    // The route goes at once; the wait cannot end while the guard lives.
    while (!tunnel.state->destroyed) std::this_thread::yield();
    EXPECT_FALSE(manager.has_route());
    EXPECT_FALSE(returned);
    { auto ending = std::move(moved); }
    // The guard has to be gone before this join, as the thread is waiting for it.
    quitting.join();
    EXPECT_TRUE(returned);

    // With nothing in flight it only clears.
    TunnelManager idle;
    auto idle_tunnel = make_tunnel(idle);
    ASSERT_TRUE(idle.publish(idle_tunnel.owned, route_for(ssh_request("op@a")), false, 0, true));
    // No `close` came first: the wait clears the route and returns without one.
    idle.wait_closed();
    EXPECT_TRUE(idle_tunnel.state->destroyed);
}

}  // namespace
}  // namespace remote_gateway

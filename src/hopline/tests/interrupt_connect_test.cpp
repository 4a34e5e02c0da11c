// The built hopline program interrupted while its connect attempt waits on the gateway: the attempt is cut, the
// program ends as a stop, and the gateway sees the socket go.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hopline/tests/hopline_child.hpp"
#include "test_gateway/test_gateway.hpp"

namespace hopline {
namespace {

using namespace std::chrono_literals;
using test_gateway::TestGateway;
using testing::EnvChanges;
using testing::HoplineChild;

// This one limit bounds each wait below, on the gateway as well as on the child's exit.
constexpr testing::Duration kWait = 20s;

// The whole line is fixed except for the state, so a second attempt, a filled-in detail or an
// issued token would also fail the comparison.
std::string status(std::string_view state) {
    return "[probe] state=" + std::string(state) +
           " attempt=1 detail=None pairingRequestId=None tokenIssued=false";
}

// A point at which the attempt hangs. script prepares the gateway to withhold its next step, and
// reached blocks until the child is waiting there, giving false when the limit passes first.
struct Stage {
    std::string name;
    std::function<void(TestGateway&)> script;
    std::function<bool(TestGateway&)> reached;
};

TEST(HoplineInterrupt, DuringTheConnectAttemptStopsTheRun) {
    const std::vector<Stage> stages = {
        {"no challenge",
         [](TestGateway& gateway) { gateway.set_challenge(test_gateway::Challenge{.send = false}); },
         [](TestGateway& gateway) {
             // With no challenge coming, the finished upgrade is the last progress the gateway can
             // see. The predicate may run before the child has connected, so the empty check has
             // to come before all[0].
             return gateway.wait_until(
                 [](const TestGateway& g) {
                     auto all = g.connections();
                     return !all.empty() && all[0].upgraded;
                 },
                 kWait);
         }},
        {"no answer to connect",
         [](TestGateway& gateway) {
             // The connect request arrives but gets no reply, which leaves the child in its
             // connecting state.
             gateway.on_connect([](const test_gateway::ConnectAttempt&) -> std::optional<test_gateway::Reply> {
                 return test_gateway::Reply::silence();
             });
         },
         [](TestGateway& gateway) { return gateway.wait_for_connect_attempt(kWait).has_value(); }},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        testing::TempDir tmp;
        std::filesystem::create_directories(tmp.path() / "home");
        const EnvChanges env = testing::isolated_environment(tmp.path());
        TestGateway gateway;
        // The script has to be in place before the child starts, or the child could connect to a
        // gateway that still answers normally.
        stage.script(gateway);
        HoplineChild child(HOPLINE_BINARY, {"--url", gateway.url()}, env);
        ASSERT_EQ(child.spawn_error(), "");
        // Interrupting before this point could hit the child ahead of its connect attempt and test
        // a different moment.
        ASSERT_TRUE(stage.reached(gateway));

        child.interrupt();
        EXPECT_EQ(child.wait_exit(kWait), 0) << ::testing::PrintToString(child.err_lines());
        // The exact list also shows that no retry follows: nothing stands between connecting and
        // stopped, and the stopped line is expected twice.
        EXPECT_EQ(child.probe_err_lines(),
                  (std::vector<std::string>{status("connecting"), status("stopped"), status("stopped")}));
        EXPECT_EQ(child.out_lines().back(), "[probe] node connection stopped");
        // Each stage has its own gateway, so connection 0 belongs to this child.
        EXPECT_TRUE(gateway.wait_for_closed(gateway.connections().at(0).id, kWait));
    }
}

}  // namespace
}  // namespace hopline

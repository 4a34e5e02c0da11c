// The remote gateway road of the desktop controller, driven through fake ports: a main thread of its own, a real
// operation queue and tunnel manager, a real configuration file in a temporary folder, ssh tunnels that are plain
// objects whose "child" the test ends, and a main window that remembers what it was told to install.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/tunnel_manager.hpp"
#include "shell/connection_commands.hpp"
#include "shell/desktop_state.hpp"
#include "shell/local_connection.hpp"
#include "shell/navigation_state.hpp"
#include "shell/shell_ports.hpp"
#include "shell/tests/queued_ports.hpp"
#include "shell/tests/test_support.hpp"
#include "shell/tests/thread_main.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using gateway::GatewayPhase;

// The fake start_tunnel port fails with this text when its superseded check says yes. A test
// compares it with the connect's own error, to see that the port's error reaches the caller
// unchanged.
constexpr std::string_view superseded_text = "The SSH connection was superseded.";

struct World;

// An ssh child that runs until the test ends it; counted while it lives.
class FakeTunnel : public remote_gateway::SshTunnel {
 public:
  // The counter and the flag are shared with the test, which still reads or sets them after the
  // tunnel's owner has destroyed it.
  FakeTunnel(std::shared_ptr<std::atomic<int>> alive, std::shared_ptr<std::atomic<bool>> ended, std::uint16_t port)
      : alive_(std::move(alive)), ended_(std::move(ended)), port_(port) {
    ++*alive_;
  }
  ~FakeTunnel() override { --*alive_; }
  std::uint16_t local_port() const override { return port_; }
  // Setting the flag only changes what a poll reports. The live count drops when the tunnel's
  // owner destroys the object, so a test can tell a child that has ended from one that was let go.
  remote_gateway::ChildStatus poll_child() override {
    return ended_->load() ? remote_gateway::ChildStatus::Exited : remote_gateway::ChildStatus::Running;
  }

 private:
  std::shared_ptr<std::atomic<int>> alive_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::uint16_t port_;
};

// One call to the install_remote_dashboard port: the address and the script it was handed, kept
// even when the install is told to fail.
struct Install {
  std::string dashboard;
  std::string script;
};

// Shared by the test's thread, the fake main thread and the queue's worker. Tests set the answers,
// the fake ports read them and append to the records. The ports hold a plain pointer to it, so it
// must outlive them.
struct World {
  desktop_test::ThreadMain main;
  // Mutable so that the const readers can lock it. It is not recursive: code that runs under it
  // must not call record, read, count or wait.
  mutable std::mutex mutex;
  // Notified by record and by the update_tray port. Other changes, such as a new operator
  // configuration or a lower live count, do not wake a waiter by themselves.
  std::condition_variable changed;

  // ---- answers ----
  std::optional<RemoteGatewayRequest> saved_remote;
  std::optional<std::string> start_error;
  // Runs inside a tunnel start, before the superseded check is asked.
  std::function<void()> during_start;
  // When set, the install port calls abandon, then after_failed_install, and then returns its
  // error.
  bool install_fails = false;
  // Runs on the main thread inside a failing install, after its fall-back.
  std::function<void()> after_failed_install;
  // The install port's answer on success. False stands for a main window that shows another
  // gateway, which the connect must then leave to its own selection.
  bool main_follows_primary = true;
  bool promotion_current = true;

  // ---- records ----
  std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
  // An entry is added only when the start succeeds, so index 0 is the first child that was really
  // handed over; an overtaken start leaves none.
  std::vector<std::shared_ptr<std::atomic<bool>>> children;  // the "ended" flag of every tunnel started
  std::vector<std::optional<gateway_ws::GatewayWsConfig>> operator_configs;
  std::vector<GatewaySnapshot> trays;
  std::vector<Install> installs;
  std::vector<std::string> calls;
  std::vector<std::string> tunnel_addresses;  // the saved address each tunnel start was given, empty for none

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // The result is returned by value, so what a test gets is a copy that stays valid after the lock
  // is released.
  template <typename F>
  auto read(F f) const {
    std::lock_guard lock(mutex);
    return f();
  }
  // The condition runs with the mutex held, so it reads the records directly instead of through
  // read or count. A timeout adds a failure but does not end the test, so the lines after it still
  // run.
  void wait(const std::string& what, const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 60s, done)) ADD_FAILURE() << "never happened: " << what;
  }
  std::size_t count(std::string_view call) const {
    return read([&] { return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call)); });
  }
};

// Carries a token where ssh() carries a password, so the two tests that check the operator
// configuration cover one kind of credential each.
RemoteGatewayRequest direct(std::string url) {
  RemoteGatewayRequest request;
  request.transport = "direct";
  request.url = std::move(url);
  request.token = "secret-token";
  return request;
}

RemoteGatewayRequest ssh(std::string target) {
  RemoteGatewayRequest request;
  request.transport = "ssh";
  request.ssh_target = std::move(target);
  request.password = "secret-password";
  return request;
}

// The order of the fields matters. The ports are built from the world and the state, so they come
// last; they are also destroyed first, while the World their callbacks point to still exists.
class RemoteRoad : public testing::Test {
 protected:
  desktop_test::TempDir dir;
  desktop_test::ScopedEnv env;
  std::shared_ptr<World> world = std::make_shared<World>();
  // The ports and the queue's callbacks work on copies of this object, yet the tests see their
  // changes here: copies share one state.
  DesktopState state{base::Url::parse("ormel-app://localhost/").value()};
  PortsRef ports = make_ports(world, state);

  // Set before any connect runs, so that the controller reads and writes the configuration in the
  // temporary folder.
  void SetUp() override { env.set("TARNWICK_CONFIG_PATH", config().string()); }
  void TearDown() override {
    state.quitting() = true;
    // A tunnel monitor holds the ports until it sees the quit.
    for (int i = 0; i < 60'000 && ports.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
    // The one reference left is the fixture's own; the queue's callbacks hold the ports only
    // weakly and do not count. On failure the assertion leaves TearDown here, so the tunnels are
    // not cleared while a monitor may still use them.
    ASSERT_EQ(ports.use_count(), 1) << "the tunnel monitor is still running";
    state.tunnels().clear();
  }

  // Only names the file. It does not exist until a connect saves or a test writes it, which is why
  // several tests check for its absence.
  std::filesystem::path config() const { return dir.path() / "tarnwick.json"; }
  // A file that does not exist reads as an empty string.
  std::string config_text() const {
    std::ifstream in(config());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Static, so that a test can build more sets of ports, each around a World and a state of its
  // own. The caller keeps that World alive for as long as the ports are used.
  static PortsRef make_ports(std::shared_ptr<World> world, DesktopState state) {
    auto p = desktop_test::queued_ports(world->main, state);
    World* w = world.get();
    p->load_saved_remote = [w]() -> Result<std::optional<RemoteGatewayRequest>> {
      return w->read([&] { return w->saved_remote; });
    };
    p->set_operator_configuration = [w](std::optional<gateway_ws::GatewayWsConfig> config) {
      std::lock_guard lock(w->mutex);
      w->operator_configs.push_back(std::move(config));
    };
    p->update_tray = [w](const GatewaySnapshot& snapshot) {
      std::lock_guard lock(w->mutex);
      w->trays.push_back(snapshot);
      w->changed.notify_all();
    };
    p->show_main_window = [w] { w->record("show_window"); };
    p->main_webview_url = [] { return Result<std::string>("ormel-app://localhost/?mode=connectionSettings"); };
    // The order of the steps is what the tests rely on: the call is recorded first, then the hook
    // runs, then a set error ends the start without a child, and only then does a child exist that
    // a takeover can kill.
    p->start_tunnel = [w](const RemoteGatewayRequest& request, const std::optional<base::Url>& address,
                          const std::function<bool()>& superseded) -> Result<remote_gateway::OwnedTunnel> {
      w->record("start_tunnel:" + request.ssh_target.value_or(""));
      {
        std::lock_guard lock(w->mutex);
        w->tunnel_addresses.push_back(address ? address->href() : std::string());
      }
      // The hook is copied out under the lock and run without it, because it calls back into the
      // controller, whose ports may need the same mutex.
      std::function<void()> during = w->read([&] { return w->during_start; });
      if (during) during();
      if (auto error = w->read([&] { return w->start_error; })) return std::unexpected(*error);
      auto ended = std::make_shared<std::atomic<bool>>(false);
      auto tunnel = std::make_unique<FakeTunnel>(w->alive, ended, 40000);
      // The child is running: a takeover now kills it.
      if (superseded()) return std::unexpected(std::string(superseded_text));
      // Locked only after the superseded check, which runs the controller's code and must not be
      // called with the mutex held.
      std::lock_guard lock(w->mutex);
      w->children.push_back(ended);
      return tunnel;
    };
    // The guard is never looked into, so a test may pass any pointer as one.
    p->promotion_current = [w](const PromotionGuard&) { return w->read([&] { return w->promotion_current; }); };
    p->resume_operator_reconnect = [w] { w->record("resume_reconnect"); };
    p->install_remote_dashboard = [w](const base::Url& dashboard, const std::string& script,
                                      const std::function<void()>& abandon) -> Result<bool> {
      // Held for the whole call, including abandon and after_failed_install. Neither may reach a
      // port or helper that locks the World on this thread, or it would wait for itself.
      std::lock_guard lock(w->mutex);
      w->installs.push_back({dashboard.href(), script});
      if (w->install_fails) {
        abandon();
        if (w->after_failed_install) w->after_failed_install();
        return std::unexpected(std::string("Could not open the remote Gateway dashboard. Try connecting again."));
      }
      return w->main_follows_primary;
    };
    p->restore_window_selections = [w] { w->record("restore_selections"); };
    p->restore_selected_main = [w]() -> Result<void> {
      w->record("restore_selected_main");
      return {};
    };
    // Short, so that a child the test ends is noticed within milliseconds.
    p->tunnel_monitor_interval = 5ms;
    return p;
  }

  SelectionToken token() const { return ports->queue.current_selection(); }
  // The copy works on the same queue: a selection made through it is the one token() then returns.
  GatewayOperationQueue queue() const { return ports->queue; }
  // Connects as the settings page's command does: through the queue, under a fresh selection.
  OperationResult connect(RemoteGatewayRequest request) {
    // Returns once the worker has answered, so a test can check the connect's records right after
    // it without waiting.
    return queue().execute_blocking(op::ConnectRemote{std::move(request)});
  }
  int alive() const { return world->alive->load(); }
  std::vector<GatewaySnapshot> trays() const { return world->read([&] { return world->trays; }); }
};

// ---------------------------------------------------------------------------------------------------------------
// Connecting

TEST_F(RemoteRoad, DirectConnectSavesWhatWasSubmittedInstallsTheConfigurationAndThePreparedDashboard) {
  const auto before = state.navigation()->generation;
  auto result = connect(direct("ws://127.0.0.1:28789"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->phase, GatewayPhase::RemoteOpening);
  EXPECT_EQ(result->status, "Opening remote dashboard");

  {
    auto navigation = state.navigation();
    EXPECT_EQ(navigation->generation, before + 1);
    EXPECT_TRUE(navigation->preparing);
    // The load generation equal to the current generation marks the document being opened as this
    // connect's own. The failure table further down sets up the same pair to stand for that
    // document.
    EXPECT_EQ(navigation->remote_load_generation, navigation->generation);
    ASSERT_TRUE(navigation->remote_snapshot);
    EXPECT_EQ(navigation->remote_snapshot->status, "Opening remote dashboard");
  }
  world->read([&] {
    // Inside this lambda a failed assertion leaves only the lambda, which is enough to keep the
    // index below from reading past the end.
    ASSERT_EQ(world->operator_configs.size(), 1u);
    const auto& config = *world->operator_configs[0];
    EXPECT_EQ(config.url, "ws://127.0.0.1:28789/");
    EXPECT_EQ(config.token, "secret-token");
    EXPECT_TRUE(config.remote);
    EXPECT_FALSE(config.tls_fingerprint);
    EXPECT_EQ(config.device_identity_scope, "ws://127.0.0.1:28789");
    ASSERT_EQ(world->installs.size(), 1u);
    EXPECT_EQ(world->installs[0].dashboard, "http://127.0.0.1:28789/");
    EXPECT_NE(world->installs[0].script.find("__TARNWICK_NATIVE_CONTROL_AUTH__"), std::string::npos);
    // The desktop signs the page's connect: the page is never handed the token itself.
    EXPECT_EQ(world->installs[0].script.find("secret-token"), std::string::npos) << world->installs[0].script;
  });
  EXPECT_EQ(world->count("show_window"), 1u);
  EXPECT_EQ(world->count("restore_selections"), 1u);
  ASSERT_FALSE(trays().empty());
  EXPECT_EQ(trays().back().phase, GatewayPhase::RemoteOpening);

  // The configuration file has the remote gateway the user submitted.
  const std::string saved = config_text();
  EXPECT_NE(saved.find("ws://127.0.0.1:28789"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"remote\""), std::string::npos) << saved;
  EXPECT_EQ(alive(), 0);
}

TEST_F(RemoteRoad, RefusedRequestsAreShownAsTheRemoteErrorAndChangeNothing) {
  struct Case {
    const char* name;
    RemoteGatewayRequest request;
    std::string error;
  };
  // The placeholder address is removed again, which leaves a direct request with a token but no
  // address.
  RemoteGatewayRequest no_url = direct("x");
  no_url.url.reset();
  // direct() has already set a token, so adding a password gives the request both.
  RemoteGatewayRequest both = direct("ws://127.0.0.1:28789");
  both.password = "pw";
  const Case cases[] = {
      {"direct without an address", no_url, "Enter the URL of your remote Gateway."},
      {"token and password", both, "Enter either a Gateway token or password, not both."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = state.navigation()->generation;
    auto result = connect(c.request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // An unchanged generation shows that the request was refused before the connect took over the
    // window.
    EXPECT_EQ(state.navigation()->generation, before);
    ASSERT_FALSE(trays().empty());
    EXPECT_EQ(trays().back().phase, GatewayPhase::RemoteError);
    EXPECT_EQ(trays().back().detail, c.error);
  }
  EXPECT_TRUE(world->read([&] { return world->operator_configs.empty(); }));
  EXPECT_FALSE(std::filesystem::exists(config()));
}

TEST_F(RemoteRoad, ASavedPinWhoseAddressTheRulesNowRefuseFailsTheConnectInsteadOfBeingDropped) {
  // The saved address names the same gateway, but with a query the address rules refuse.
  const std::string saved = R"({"gateway":{"mode":"remote","remote":{"url":"ws://127.0.0.1:28789/?pinned=1",)"
                            R"("tlsFingerprint":")" + std::string(64, 'a') + R"("}}})";
  {
    std::ofstream out(config());
    out << saved;
  }
  auto result = connect(direct("ws://127.0.0.1:28789"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Gateway URL must not include credentials, query parameters, or fragments.");
  EXPECT_TRUE(world->read([&] { return world->operator_configs.empty() && world->installs.empty(); }));
  // The file must keep its exact text: a connect that fails here may not rewrite it without the
  // pin.
  EXPECT_EQ(config_text(), saved);
}

TEST_F(RemoteRoad, SshConnectPublishesItsTunnelAndASecondConnectReusesIt) {
  auto first = connect(ssh("operator@127.0.0.1"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(world->count("start_tunnel:operator@127.0.0.1"), 1u);
  EXPECT_EQ(alive(), 1);
  EXPECT_TRUE(state.tunnels().has_route());
  world->read([&] {
    ASSERT_EQ(world->operator_configs.size(), 1u);
    // The operator talks to the tunnel's local port, not to the ssh host.
    EXPECT_EQ(world->operator_configs[0]->url, "ws://127.0.0.1:40000/");
    EXPECT_EQ(world->operator_configs[0]->password, "secret-password");
    // The identity scope is made from the ssh target, not from local port 40000, so it does not
    // depend on the port a tunnel gets. The request named neither 22 nor 18789; both are filled
    // in.
    EXPECT_EQ(world->operator_configs[0]->device_identity_scope, "ssh://operator@127.0.0.1:22/18789");
  });

  auto second = connect(ssh("operator@127.0.0.1"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(world->count("start_tunnel:operator@127.0.0.1"), 1u) << "the live tunnel is reused";
  EXPECT_EQ(alive(), 1);

  // A direct gateway retires the tunnel once it owns the window.
  auto third = connect(direct("ws://127.0.0.1:28789"));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(alive(), 0);
  EXPECT_FALSE(state.tunnels().has_route());
}

TEST_F(RemoteRoad, TunnelStartOvertakenByTheConnectionSettingsIsAbandonedAndItsChildKilled) {
  SelectionToken submitted = 0;
  // Captures submitted by reference, so the hook sees the value assigned below, before the connect
  // starts.
  world->during_start = [&] {
    // The user opens the connection settings while ssh is still starting.
    auto navigation = state.navigation();
    // Moving the generation on is what makes the running start superseded; the queue's selection
    // stays the same.
    navigation->advance();
    navigation->settings_selection = submitted;
  };
  // The connect takes the next selection, one above the current one. It has to be worked out
  // beforehand, because the hook needs it while the connect is still running.
  submitted = queue().current_selection() + 1;
  auto result = connect(ssh("operator@127.0.0.1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), superseded_text);
  EXPECT_EQ(alive(), 0);
  EXPECT_FALSE(state.tunnels().has_route());
  EXPECT_TRUE(world->read([&] { return world->operator_configs.empty(); }));
  // The settings page asked for this connect, so its failure is not shown.
  EXPECT_TRUE(trays().empty());
}

TEST_F(RemoteRoad, ConnectOvertakenByANewerSelectionSavesNothingAndKillsItsTunnel) {
  // Submitting takes a newer selection at once, while the retry itself waits for the worker, which
  // is still inside this tunnel start.
  world->during_start = [&] { (void)queue().submit(op::RetryRemote{}); };
  auto result = connect(ssh("operator@127.0.0.1"));
  ASSERT_FALSE(result);
  // The caller gets the queue's view of the takeover, not the text the tunnel start failed with.
  EXPECT_EQ(result.error(), "Another connection now owns the dashboard.");
  EXPECT_EQ(alive(), 0);
  EXPECT_FALSE(state.tunnels().has_route());
  EXPECT_FALSE(std::filesystem::exists(config()));
  // Nothing is saved, so the retry ends in a remote error, and showing that gives the tray awaited
  // here.
  world->wait("the queued retry", [&] { return !world->trays.empty(); });
}

TEST_F(RemoteRoad, RetryWithNothingSavedAnswersTheRemoteErrorInsteadOfARejection) {
  auto result = queue().execute_blocking(op::RetryRemote{});
  // The failure comes back as a successful result whose phase is RemoteError, so the caller gets a
  // snapshot to show instead of an error.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->phase, GatewayPhase::RemoteError);
  EXPECT_EQ(result->status, "Remote connection unavailable");
  EXPECT_EQ(result->detail, "No remote Gateway is saved. Edit the connection settings.");
  EXPECT_EQ(state.navigation()->remote_snapshot->detail, result->detail);

  // A saved one is connected without being saved again.
  world->saved_remote = direct("ws://127.0.0.1:28789");
  auto retried = queue().execute_blocking(op::RetryRemote{});
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->phase, GatewayPhase::RemoteOpening);
  EXPECT_FALSE(std::filesystem::exists(config()));
}

TEST_F(RemoteRoad, PromotionNoLongerWantedIsCancelledWithoutAnyDisplay) {
  // Would cancel a promotion, yet the first one below goes through, because without a guard this
  // answer is not asked for.
  world->promotion_current = false;
  auto result = queue().execute_blocking(op::PromoteProfile{direct("ws://127.0.0.1:28789"), nullptr});
  // No guard: the promotion check has nothing to ask.
  ASSERT_TRUE(result) << result.error();

  // The guard is the window router's; here it is only a token that the fake port answers for.
  auto guard = std::shared_ptr<const PromotionGuard>(reinterpret_cast<const PromotionGuard*>(this),
                                                     [](const PromotionGuard*) {});
  // The guard points at the fixture, not at a real guard. That works because the fake port ignores
  // it and its deleter does nothing.
  auto cancelled = queue().execute_blocking(op::PromoteProfile{direct("ws://127.0.0.1:28789"), guard});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "The Primary Gateway change was cancelled.");
  // The last tray is still the one from the first promotion.
  EXPECT_EQ(trays().back().phase, GatewayPhase::RemoteOpening) << "a promotion's failure is not shown";
}

TEST_F(RemoteRoad, FailedInstallFallsBackToTheConnectionSettingsAndLetsGoOfTheDocument) {
  world->install_fails = true;
  const auto before = state.navigation()->generation;
  auto result = connect(direct("ws://127.0.0.1:28789"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not open the remote Gateway dashboard. Try connecting again.");
  auto navigation = state.navigation();
  // One step is the connect's, as in a successful one; the second comes from falling back to the
  // connection settings.
  EXPECT_EQ(navigation->generation, before + 2);
  EXPECT_FALSE(navigation->remote_load_generation);
  EXPECT_FALSE(navigation->settings_return);
}

// The settings page the window fell back to asks for its hand-off before the worker reports the failure, which the
// page's hand-off then overtakes: the page still finds the failure, and so does the tray.
TEST_F(RemoteRoad, AFailedInstallReachesTheSettingsPageThatAskedBeforeTheFailureWasReported) {
  world->install_fails = true;
  // Runs on the main thread with the World's mutex held, so it only posts. The posted task runs
  // after the install has returned, as a page's request would.
  world->after_failed_install = [this] {
    (void)world->main.post([this] {
      auto navigation = state.navigation();
      ASSERT_TRUE(navigation->begin_settings(token(), settings_target::Document{state.local_url("connectionSettings")}));
    });
  };
  auto result = connect(direct("ws://127.0.0.1:28789"));
  ASSERT_FALSE(result);
  const std::string failed = "Could not open the remote Gateway dashboard. Try connecting again.";
  EXPECT_EQ(result.error(), failed);
  {
    auto navigation = state.navigation();
    // The hand-off has recorded this connect's selection as the settings page's own, and still the
    // failure has to reach both the page and the tray.
    EXPECT_EQ(navigation->settings_selection, token());
    EXPECT_EQ(connection_settings_detail(*navigation), failed);
  }
  ASSERT_FALSE(trays().empty());
  EXPECT_EQ(trays().back().phase, GatewayPhase::RemoteError);
  EXPECT_EQ(trays().back().detail, failed);
}

TEST_F(RemoteRoad, MainWindowOnAnotherGatewayReturnsToItsSelectionAfterTheSettings) {
  world->main_follows_primary = false;
  // The state the settings leave behind when the main window was showing a selected gateway before
  // they opened.
  state.navigation()->settings_return = SettingsReturn{settings_target::SelectedGateway{}, std::nullopt, 0};
  auto result = connect(direct("ws://127.0.0.1:28789"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(world->count("restore_selected_main"), 1u);
  EXPECT_EQ(world->count("show_window"), 0u);
  // The remote dashboard did not go into this window, so no load may stay marked as pending.
  EXPECT_FALSE(state.navigation()->remote_load_generation);
}

// ---------------------------------------------------------------------------------------------------------------
// Remote failures

TEST_F(RemoteRoad, RemoteFailureGoesWhereTheMainWindowCanShowIt) {
  // arrange and stale_token set up the situation; tray, snapshot and deferred say where the
  // failure must then appear. All three false means it is only returned to the caller.
  struct Case {
    const char* name;
    std::function<void(NavigationState&, SelectionToken)> arrange;
    bool stale_token = false;
    bool tray = false;
    bool snapshot = false;
    bool deferred = false;
  };
  const Case cases[] = {
      {"nothing newer", [](NavigationState&, SelectionToken) {}, false, true, true, false},
      {"connection settings open", [](NavigationState& n,
                                      SelectionToken) { n.settings_return = SettingsReturn{settings_target::SelectedGateway{}, std::nullopt, n.generation}; },
       false, false, false, true},
      {"remote document of this connect showing",
       [](NavigationState& n, SelectionToken) {
         n.preparing = true;
         n.remote_load_generation = n.generation;
       },
       false, false, false, false},
      {"settings asked for this connect", [](NavigationState& n, SelectionToken t) { n.settings_selection = t; },
       false, false, false, false},
      {"newer selection", [](NavigationState&, SelectionToken) {}, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new World and state for each case, so the tray count starts at zero and no navigation
    // state carries over.
    auto fresh = std::make_shared<World>();
    DesktopState local{base::Url::parse("ormel-app://localhost/").value()};
    PortsRef p = make_ports(fresh, local);
    GatewayOperationQueue q = p->queue;
    // Taken before the invalidation below, which makes this token the older one in the stale case.
    const SelectionToken t = q.current_selection();
    c.arrange(*local.navigation(), t);
    if (c.stale_token) q.invalidate_recovery();
    // Each case gets the same RemoteError answer; only the places where it is shown differ.
    auto answered = local.remote_failure(p, "boom", t, std::nullopt);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->phase, GatewayPhase::RemoteError);
    EXPECT_EQ(answered->detail, "boom");
    EXPECT_EQ(fresh->read([&] { return fresh->trays.size(); }), c.tray ? 1u : 0u);
    auto navigation = local.navigation();
    EXPECT_EQ(navigation->remote_snapshot.has_value(), c.snapshot);
    // With no settings_return the left side is false, which counts as nothing deferred.
    EXPECT_EQ(navigation->settings_return && navigation->settings_return->deferred_snapshot, c.deferred);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The tunnel monitor and the one repair

TEST_F(RemoteRoad, LostTunnelIsStartedAgainOnceAndASecondLossIsShown) {
  auto connected = connect(ssh("operator@127.0.0.1"));
  ASSERT_TRUE(connected) << connected.error();
  state.start_tunnel_monitor(ports);

  // Ends the first child behind the monitor's back; the next poll reports it as exited.
  world->read([&] { world->children.at(0)->store(true); });
  // The connect's own tray has the same phase, RemoteOpening, but the status "Opening remote
  // dashboard". Only the status tells that the repair is done.
  world->wait("the repair", [&] { return !world->trays.empty() && world->trays.back().status == "Remote dashboard"; });
  EXPECT_EQ(trays().back().phase, GatewayPhase::RemoteOpening);
  EXPECT_EQ(trays().back().detail, "Gateway authentication and readiness are shown in the dashboard.");
  EXPECT_EQ(world->count("start_tunnel:operator@127.0.0.1"), 2u);
  EXPECT_EQ(world->count("resume_reconnect"), 1u);
  // The repair listens on the port the operator and the dashboard already use, not on a newly chosen one.
  EXPECT_EQ(world->read([&] { return world->tunnel_addresses; }),
            (std::vector<std::string>{"", "ws://127.0.0.1:40000/"}));
  // The count returns to one when the tunnel that ended has been destroyed and only its
  // replacement is left.
  world->wait("the first child gone", [&] { return world->alive->load() == 1; });

  world->read([&] { world->children.at(1)->store(true); });
  world->wait("the second loss", [&] { return world->trays.back().phase == GatewayPhase::RemoteError; });
  EXPECT_EQ(trays().back().detail,
            "The SSH connection closed again. Open Connection Settings to retry or edit it.");
  // Ten times the monitor's 5ms interval, which leaves time for a third start to show up if one
  // were made.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(world->count("start_tunnel:operator@127.0.0.1"), 2u) << "no third child";
}

TEST_F(RemoteRoad, RecoveryOvertakenByANewerSelectionChangesNothing) {
  auto connected = connect(ssh("operator@127.0.0.1"));
  ASSERT_TRUE(connected) << connected.error();
  // Looks up the published route without starting anything; its generation names the tunnel to
  // recover.
  const auto route = state.tunnels().reusable(ssh("operator@127.0.0.1"));
  ASSERT_TRUE(route);
  const SelectionToken stale = token();
  queue().invalidate_recovery();
  auto result = state.recover_remote(ports, stale, route->generation);
  ASSERT_TRUE(result) << result.error();
  // A stale recovery is not an error: it answers with what the connect had already shown and
  // starts no ssh.
  EXPECT_EQ(result->status, "Opening remote dashboard");
  EXPECT_EQ(world->count("start_tunnel:operator@127.0.0.1"), 1u);

  // Overtaken while ssh starts: the new child is killed and the route stays as it was.
  world->during_start = [&] { queue().invalidate_recovery(); };
  // A fresh token, so this recovery gets as far as starting ssh; the hook then makes it stale in
  // the middle of the start.
  const SelectionToken current = token();
  auto overtaken = state.recover_remote(ports, current, route->generation);
  // The new child raised the count to two for a moment. The one left is the first tunnel, whose
  // route must still be current.
  EXPECT_EQ(alive(), 1);
  EXPECT_TRUE(state.tunnels().route_is_current(route->generation));
  (void)overtaken;
}

}  // namespace
}  // namespace desktop

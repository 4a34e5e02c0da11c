// The local gateway road of the desktop controller, driven through fake ports: a main thread of its own, a
// command-line program and service that answer as told and record every call, a real operation queue, and a main
// window that remembers what it was told to show.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <app_framework/main_thread.hpp>

#include "runtime/pending_approvals.hpp"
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

constexpr std::string_view dashboard_url = "http://127.0.0.1:18789/";
constexpr std::string_view operator_url = "ws://127.0.0.1:18789";

// `running` follows `reachable`, so a service that runs without answering cannot be built with
// this helper. The status line is the name of the phase.
GatewaySnapshot service(GatewayPhase phase, bool installed, bool reachable) {
  GatewaySnapshot snapshot;
  snapshot.phase = phase;
  snapshot.installed = installed;
  snapshot.running = reachable;
  snapshot.reachable = reachable;
  snapshot.status = std::string(gateway::phase_name(phase));
  return snapshot;
}
GatewaySnapshot healthy() { return service(GatewayPhase::Connected, true, true); }
GatewaySnapshot stopped() { return service(GatewayPhase::Stopped, true, false); }

// One call of the navigation port, with the first-run flags as they stood at that moment. They are
// copied because the shared navigation state can change before a test looks at it.
struct Navigation {
  std::string url;
  bool show = false;
  bool dashboard = false;
  bool first_run_pending = false;
  bool first_run_onboarding = false;
};

// The outside world of the controller: what it answers and everything it was asked to do.
struct World {
  desktop_test::ThreadMain main;
  mutable std::mutex mutex;
  std::condition_variable changed;

  // ---- answers ----
  bool cli_present = true;
  // Takes precedence over cli_present: while it is set, discovery fails with it even if the
  // program is there.
  std::optional<cli::CliError> discover_error;  // a failure other than "not found"
  // The path does not exist, so running this handle fails at once. Tests use that to make a
  // program count as gone for every copy of the handle.
  cli::TarnwickCli handle{"/nonexistent/ormel-test/tarnwick", "/nonexistent/ormel-test/home", true};
  // Holding an error here makes the status check itself fail, which is a different case from a
  // service that answers "stopped".
  Result<GatewaySnapshot> status = healthy();
  std::optional<std::string> dashboard_error;
  std::optional<std::string> install_error;
  bool launcher_absent = true;
  bool has_saved_config = false;
  std::optional<std::string> saved_config_error;
  bool has_saved_profiles = false;
  bool configured = true;
  std::optional<RemoteGatewayRequest> saved_remote;
  std::optional<RemoteSettings> saved_settings;
  std::vector<pending_approvals::PendingApproval> approvals;
  bool focused = false;
  // Where the main window is. Navigations and fresh local pages overwrite it, and a test may set
  // it to pretend that the page moved; without a value the port answers that the window is
  // unavailable.
  std::optional<std::string> main_url = std::string("ormel-app://localhost/");

  // ---- records ----
  std::vector<std::string> calls;
  std::vector<Navigation> navigations;
  std::vector<std::string> local_pages;  // fresh web views on the local page
  // An empty entry records that the configuration was taken away. An empty list means something
  // else: the port was not called at all.
  std::vector<std::optional<std::string>> operator_configs;
  std::vector<GatewaySnapshot> trays;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::size_t> pending_counts;
  // The check handed over with a fresh runtime, kept so that a test can ask later whether the
  // switch is still current. It holds the ports, so TearDown has to drop it before counting them.
  std::optional<runtime_action::IsCurrent> is_current;
  int windows_shown = 0;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
  }
  // Runs `f` under the lock and returns its result by value, so the copy can be used after the
  // lock is released. The mutex is not recursive: `f` must not call record, count or another read.
  template <typename F>
  auto read(F f) const {
    std::lock_guard lock(mutex);
    return f();
  }
  // Takes the lock itself, so it cannot be used inside the condition of wait; the helpers of the
  // fixture count in place there.
  std::size_t count(std::string_view call) const {
    return read([&] { return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call)); });
  }
  // Waits until `done` holds (under the lock); a test that hangs fails with `what` instead of waiting forever.
  void wait(const std::string& what, const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    // The failure does not end the test: it is noted and the body goes on, so later checks may
    // fail as a result of the same missing event.
    if (!changed.wait_for(lock, 60s, done)) ADD_FAILURE() << "never happened: " << what;
  }
  // Changes answers or records under the lock and wakes the waits, which would otherwise not look
  // at the new values before the next record.
  template <typename F>
  void change(F f) {
    std::lock_guard lock(mutex);
    f();
    changed.notify_all();
  }
};

class LocalRoad : public testing::Test {
 protected:
  std::shared_ptr<World> world = std::make_shared<World>();
  // Declared before the ports, which are made from it in the order of the members.
  DesktopState state{base::Url::parse("ormel-app://localhost/").value()};
  PortsRef ports = make_ports(world, state);
  desktop_test::ScopedEnv env;

  // A program named in the outer environment would turn the installation of a missing program into
  // a refusal, as a case further down shows, so the tests start without one.
  void SetUp() override { env.unset("TARNWICK_DESKTOP_CLI"); }

  void TearDown() override {
    // The currency test of a runtime switch holds the ports.
    world->change([&] { world->is_current.reset(); });
    // Has to come before the wait: a watchdog that is still current would go on checking and keep
    // its hold on the ports.
    state.cancel_watchdog();
    wait_watchdogs_ended();
  }

  // Every watchdog thread holds the ports; once only this fixture does, none is left.
  void wait_watchdogs_ended() {
    // Gives up after 60,000 sleeps of a millisecond, at least a minute. The count of 1 is the
    // fixture's own reference, so a test must not keep another copy of the ports when this runs.
    for (int i = 0; i < 60'000 && ports.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ports.use_count(), 1) << "a watchdog is still running";
  }

  // Starts from ports with a real queue and puts fakes in their place one by one. The fakes note
  // the call before they answer, so a call that fails shows up in the log as well.
  static PortsRef make_ports(std::shared_ptr<World> world, DesktopState state) {
    auto p = desktop_test::queued_ports(world->main, state);
    // The plain pointer stays valid because discover_cli holds the shared one. A copy of the ports
    // copies that function too, and so keeps the world alive by itself.
    World* w = world.get();
    p->discover_cli = [world, w]() -> std::expected<cli::TarnwickCli, cli::CliError> {
      w->record("discover");
      return w->read([&]() -> std::expected<cli::TarnwickCli, cli::CliError> {
        if (w->discover_error) return std::unexpected(*w->discover_error);
        if (!w->cli_present) return std::unexpected(cli::CliError::not_found());
        return w->handle;
      });
    };
    p->service_status = [w](const cli::TarnwickCli&) {
      w->record("status");
      return w->read([&] { return w->status; });
    };
    p->dashboard = [w](const cli::TarnwickCli&, GatewaySnapshot snapshot) -> Result<gateway::ReadyGateway> {
      w->record("dashboard");
      // A failing dashboard is asked after a successful status check, so the log of such a case
      // still ends in "status", "dashboard".
      if (auto error = w->read([&] { return w->dashboard_error; })) return std::unexpected(*error);
      return gateway::ReadyGateway{std::move(snapshot), std::string(dashboard_url),
                                   gateway_ws::GatewayWsConfig(std::string(operator_url), "token", std::nullopt,
                                                               std::nullopt, false)};
    };
    p->service_action = [w](const cli::TarnwickCli&, GatewayAction action) -> Result<GatewaySnapshot> {
      w->record(std::string("act:") + std::string(gateway_action_names[static_cast<int>(action)]));
      // The action also changes what later status checks answer: after a stop the watchdog finds a
      // stopped service, after the others a healthy one. Otherwise the first check would
      // contradict the action.
      GatewaySnapshot after = action == GatewayAction::Stop ? stopped() : healthy();
      w->change([&] { w->status = after; });
      return after;
    };
    p->tarnwick_home = [w]() -> std::expected<std::filesystem::path, cli::CliError> {
      w->record("home");
      return std::filesystem::path("/nonexistent/ormel-test/home");
    };
    p->managed_launcher_absent = [w](const std::filesystem::path&) -> Result<bool> {
      w->record("launcher");
      return w->read([&] { return w->launcher_absent; });
    };
    p->install = [w](InstallChannel channel) -> Result<void> {
      w->record(std::string("install:") + std::string(install_channel_names[static_cast<int>(channel)]));
      // A failed script leaves the program as missing as it was. A successful one makes the next
      // discovery find it, which is why the installation log has a second "discover" after the
      // script.
      if (auto error = w->read([&] { return w->install_error; })) return std::unexpected(*error);
      w->change([&] { w->cli_present = true; });
      return {};
    };
    p->seed_runtime = [w]() -> Result<runtime_action::BundledRuntime> {
      w->record("seed");
      return runtime_action::BundledRuntime{"/nonexistent/bun", std::nullopt};
    };
    p->bind_runtime = [w](const cli::TarnwickCli&, const runtime_action::BundledRuntime&) -> Result<void> {
      w->record("bind");
      return {};
    };
    p->fresh_runtime = [w](const cli::TarnwickCli&, const runtime_action::BundledRuntime&,
                           const runtime_action::IsCurrent& is_current) -> Result<void> {
      w->record("fresh");
      // The service now runs on the bundled runtime.
      w->change([&] {
        w->is_current = is_current;
        // Lets a case that began with a service not yet installed end in a connect: the status
        // check after the switch finds it reachable.
        w->status = healthy();
      });
      return {};
    };
    p->perform_runtime = [w](const cli::TarnwickCli&, const runtime_action::BundledRuntime&,
                             const runtime_action::Observation& before,
                             const runtime_action::IsCurrent&) -> Result<runtime_action::Observation> {
      w->record("perform");
      // The state before the switch doubles as the state after it; the tests check the order of
      // the calls and not what was observed.
      return before;
    };
    p->collect_runtimes = [w](const cli::TarnwickCli&, const runtime_action::BundledRuntime&,
                              const runtime_action::Observation&, const runtime_action::Observation&,
                              const runtime_action::IsCurrent&) { w->record("collect"); };
    p->fetch_approvals = [w](const cli::TarnwickCli&) -> Result<std::vector<pending_approvals::PendingApproval>> {
      w->record("approvals");
      return w->read([&] { return w->approvals; });
    };
    p->request_chrome_setup = [w](const cli::TarnwickCli&) { w->record("chrome"); };
    // This look-up and those for the saved settings, profiles and remote request are not recorded.
    // The exact call lists in the tests therefore stay free of them, and a refused action can be
    // checked with an empty log.
    p->has_saved_config = [w]() -> Result<bool> {
      return w->read([&]() -> Result<bool> {
        if (w->saved_config_error) return std::unexpected(*w->saved_config_error);
        return w->has_saved_config;
      });
    };
    p->has_configured_gateway = [w]() -> Result<bool> { return w->read([&] { return w->configured; }); };
    p->load_saved_remote = [w]() -> Result<std::optional<RemoteGatewayRequest>> {
      return w->read([&] { return w->saved_remote; });
    };
    p->saved_settings = [w]() -> Result<std::optional<RemoteSettings>> {
      return w->read([&] { return w->saved_settings; });
    };
    p->has_saved_profiles = [w]() -> Result<bool> { return w->read([&] { return w->has_saved_profiles; }); };
    p->set_operator_configuration = [w](std::optional<gateway_ws::GatewayWsConfig> config) {
      w->change([&] { w->operator_configs.push_back(config ? std::optional(config->url) : std::nullopt); });
    };
    p->update_tray = [w](const GatewaySnapshot& snapshot) { w->change([&] { w->trays.push_back(snapshot); }); };
    p->set_pending_count = [w](std::size_t n) { w->change([&] { w->pending_counts.push_back(n); }); };
    p->notify = [w](const std::string& title, const std::string& body) {
      w->change([&] { w->notifications.emplace_back(title, body); });
    };
    p->show_runtime_error = [w](const std::string& error) { w->record("runtime_error:" + error); };
    p->show_main_window = [w] { w->change([&] { ++w->windows_shown; }); };
    p->main_window_focused = [w] { return w->read([&] { return w->focused; }); };
    p->main_webview_url = [w]() -> Result<std::string> {
      auto url = w->read([&] { return w->main_url; });
      if (!url) return std::unexpected(std::string(main_window_unavailable_text));
      return *url;
    };
    p->navigate_local_document = [w](NavigationState& navigation, const std::string& url, bool show,
                                      bool dashboard) -> Result<void> {
      w->change([&] {
        // The flags are read from the navigation state that the caller passes in, so they show
        // what applied when the page was opened.
        w->navigations.push_back(
            Navigation{url, show, dashboard, navigation.first_run_pending, navigation.first_run_onboarding});
        // Later questions about the window's address get this page, so the controller sees the
        // effect of its own navigation.
        w->main_url = url;
      });
      return {};
    };
    p->show_local_page = [w](const base::Url& url) -> Result<void> {
      // Kept apart from the navigations because the web view is replaced here; a test can tell a
      // new view from a move within the old one.
      w->change([&] {
        w->local_pages.push_back(url.href());
        w->main_url = url.href();
      });
      return {};
    };
    p->connect_saved_remote = [w](const RemoteGatewayRequest& request, SelectionToken) -> OperationResult {
      w->record("connect_saved_remote:" + request.transport);
      return remote_dashboard_snapshot();
    };
    p->remote_failure = [w](std::string failure, SelectionToken) -> OperationResult {
      w->record("remote_failure:" + failure);
      // The failure becomes a successful result that carries the remote error state, so the caller
      // of the connect gets a snapshot and not an error.
      return remote_error_snapshot(failure);
    };
    p->clear_tunnel = [w] { w->record("clear_tunnel"); };
    // Short enough for a test to see many rounds: a check every 20 ms while the service is
    // healthy, every 5 ms while it is down.
    p->healthy_interval = 20ms;
    p->recovery_interval = 5ms;
    return p;
  }

  std::string local(std::string_view mode) const { return state.local_url(mode).href(); }
  std::uint64_t generation() const { return state.navigation()->generation; }
  std::vector<Navigation> navigations() const { return world->read([&] { return world->navigations; }); }
  std::vector<std::string> calls() const { return world->read([&] { return world->calls; }); }
  // Takes the world's lock, so it is for checks after a wait. The condition in wait_navigation
  // counts by itself because it already runs under that lock.
  std::size_t navigations_to(const std::string& url) const {
    return world->read([&] {
      return static_cast<std::size_t>(std::count_if(world->navigations.begin(), world->navigations.end(),
                                                    [&](const Navigation& n) { return n.url == url; }));
    });
  }
  // Counts since the list was last cleared. A page that was shown earlier satisfies it at once, so
  // a test that wants a new visit clears the list first or asks for a higher number.
  void wait_navigation(const std::string& url, std::size_t times = 1) {
    world->wait("navigation to " + url, [&] {
      return std::count_if(world->navigations.begin(), world->navigations.end(),
                           [&](const Navigation& n) { return n.url == url; }) >= static_cast<long>(times);
    });
  }
  // `times` is a total as well: callers read the count first and ask for that number plus the
  // calls they still expect.
  void wait_calls(const std::string& call, std::size_t times) {
    world->wait(call + " x" + std::to_string(times), [&] {
      return static_cast<std::size_t>(std::count(world->calls.begin(), world->calls.end(), call)) >= times;
    });
  }
  SelectionToken current_token() const { return ports->queue.current_selection(); }
  // A handle on the one queue (the ports hand it out read-only).
  GatewayOperationQueue queue() const { return ports->queue; }
  // The first calls (a watchdog started at the end may add its own after them).
  std::vector<std::string> first_calls(std::size_t n) const {
    auto log = calls();
    // A log shorter than `n` keeps its length, so a missing call shows as a missing entry in the
    // comparison and not as an empty string.
    log.resize(std::min(n, log.size()));
    return log;
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Connecting to the local gateway

TEST_F(LocalRoad, ReachableServiceOpensTheDashboardHandsOverItsConfigurationAndStartsTheWatchdog) {
  auto before = generation();
  // A token equal to the current one marks the call as the newest selection. The start-up connect
  // takes the window over under that condition alone, as the tests with a token that is not
  // current show.
  auto result = state.connect(ports, current_token());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->phase, GatewayPhase::Connected);

  auto shown = navigations();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].url, dashboard_url);
  // A connect asks for the window to be brought forward with its dashboard. The watchdog's own
  // return to the dashboard does not.
  EXPECT_TRUE(shown[0].show);
  EXPECT_TRUE(shown[0].dashboard);
  world->read([&] {
    ASSERT_EQ(world->operator_configs.size(), 1u);
    EXPECT_EQ(world->operator_configs[0], std::string(operator_url));
    ASSERT_FALSE(world->trays.empty());
    EXPECT_EQ(world->trays.back(), healthy());
  });
  // The take-over and the watchdog's own generation.
  EXPECT_EQ(generation(), before + 2);
  EXPECT_GT(ports.use_count(), 1) << "no watchdog holds the ports";
  // The watchdog checks the healthy service and polls the pairing requests after it.
  wait_calls("approvals", 1);
}

// A service that cannot be reached is a normal answer: the connect succeeds with the service's own
// snapshot. Only the stopped phase gets the stopped page; a service that is installed but silent
// and one that is not installed both get the reconnecting page.
TEST_F(LocalRoad, UnreachableServiceShowsTheLocalPageInItsModeAndStartsTheWatchdog) {
  struct Case {
    const char* name;
    GatewaySnapshot snapshot;
    std::string_view mode;
  };
  const Case cases[] = {
      {"stopped", stopped(), local_mode::stopped},
      {"installed but not answering", service(GatewayPhase::Reconnecting, true, false), local_mode::reconnecting},
      {"not installed", service(GatewayPhase::NotInstalled, false, false), local_mode::reconnecting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->change([&] {
      world->status = c.snapshot;
      world->navigations.clear();
      world->trays.clear();
    });
    auto before = generation();
    auto result = state.connect(ports, current_token());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.snapshot);
    auto shown = navigations();
    // One page and no more, although the new watchdog checks the same silent service every few
    // milliseconds.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].url, local(c.mode));
    EXPECT_FALSE(shown[0].show);
    EXPECT_FALSE(shown[0].dashboard);
    world->read([&] { EXPECT_EQ(world->trays.back(), c.snapshot); });
    // The connect's take-over, then the watchdog's generation.
    EXPECT_EQ(generation(), before + 2);
    // The cases share one state and the earlier watchdogs are not cancelled by hand. Each connect
    // moves the generation on, which leaves the watchdog of the case before out of date.
    EXPECT_TRUE(state.watchdog_is_current(generation()));
  }
}

// What counts is whether the window is on the local page, in whatever mode. From the dashboard a
// fresh web view is made; from the error page the window is just sent to another mode, which is
// not recorded as a fresh page.
TEST_F(LocalRoad, ExplicitLocalConnectReplacesTheMainWebViewOnlyWhenItIsNotOnTheLocalPage) {
  struct Case {
    const char* name;
    std::string current;
    bool replaced;
  };
  const Case cases[] = {
      {"dashboard shown", std::string(dashboard_url), true},
      {"local page in another mode", local(local_mode::error), false},
      {"plain local page", "ormel-app://localhost/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->change([&] {
      world->main_url = c.current;
      world->local_pages.clear();
      world->status = stopped();
    });
    ASSERT_TRUE(state.connect_explicit_local(ports, current_token()));
    auto pages = world->read([&] { return world->local_pages; });
    if (c.replaced) {
      ASSERT_EQ(pages.size(), 1u);
      // The fresh page opens as reconnecting although the service is stopped: the mode that fits
      // the service comes with the later navigation.
      EXPECT_EQ(pages[0], local(local_mode::reconnecting));
    } else {
      EXPECT_TRUE(pages.empty());
    }
  }
}

TEST_F(LocalRoad, ExplicitLocalConnectWithoutTheProgramTakesOverTheWindowWithTheRecoveryPage) {
  world->change([&] { world->cli_present = false; });
  // A return record that the take-over must drop.
  {
    auto navigation = state.navigation();
    // Sets up an open visit to the connection settings at the current generation, which an
    // explicit connect must end.
    navigation->settings_return = SettingsReturn{settings_target::SelectedGateway{}, std::nullopt,
                                                 navigation->generation};
  }
  auto result = state.connect_explicit_local(ports, current_token());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, missing_cli_snapshot());
  auto shown = navigations();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].url, local(local_mode::missing_cli));
  world->read([&] {
    ASSERT_EQ(world->operator_configs.size(), 1u);
    // The empty entry matters: the configuration is taken back, so nothing goes on talking to a
    // gateway whose program is gone.
    EXPECT_EQ(world->operator_configs[0], std::nullopt);
    EXPECT_EQ(world->trays.back(), missing_cli_snapshot());
  });
  EXPECT_FALSE(state.navigation()->settings_return);
  // An explicit local connect never installs by itself when the program is missing.
  EXPECT_EQ(world->count("install:stable"), 0u);
}

TEST_F(LocalRoad, StartUpConnectWithoutSavedRemoteFollowsConfigurationAndProgram) {
  struct Case {
    const char* name;
    bool configured;
    bool cli_present;
    std::optional<cli::CliError> discover_error;
    Result<GatewaySnapshot> expected;
    std::vector<std::string> expected_pages;
  };
  // An error other than "not found", so the program counts as broken and not as missing.
  auto broken = cli::CliError::io("Failed to run Tarnwick CLI: permission denied");
  GatewaySnapshot unavailable = missing_cli_snapshot();
  unavailable.status = "CLI unavailable";
  unavailable.detail = broken.to_string();
  // A missing program is answered with a snapshot, a broken one with an error. The missing-program
  // page opens only when a gateway is configured; without one the window keeps its page and the
  // tray alone changes.
  const Case cases[] = {
      {"configured, program missing", true, false, std::nullopt, missing_cli_snapshot(), {local(local_mode::missing_cli)}},
      {"configured, program broken", true, true, broken, std::unexpected(broken.to_string()), {}},
      {"unconfigured, program present", false, true, std::nullopt, unconfigured_snapshot(), {}},
      {"unconfigured, program missing", false, false, std::nullopt, missing_cli_snapshot(), {}},
      {"unconfigured, program broken", false, true, broken, std::unexpected(broken.to_string()), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not a first run: a saved gateway exists.
    world->change([&] {
      // A saved gateway rules out a first run, which would otherwise start an installation in the
      // cases without a program.
      world->has_saved_profiles = true;
      world->configured = c.configured;
      world->cli_present = c.cli_present;
      world->discover_error = c.discover_error;
      world->navigations.clear();
      world->trays.clear();
    });
    *state.cli_cache() = std::nullopt;
    auto result = state.connect(ports, current_token());
    EXPECT_EQ(result, c.expected);
    std::vector<std::string> pages;
    for (const auto& n : navigations()) pages.push_back(n.url);
    EXPECT_EQ(pages, c.expected_pages);
    if (result) world->read([&] { EXPECT_EQ(world->trays.back(), *result); });
    // None of these cases gets as far as the service, not even the one with a working program,
    // since there is no gateway configured to ask about.
    EXPECT_EQ(world->count("status"), 0u);
  }
}

// A first run needs a readable verdict, no configuration file and no saved gateway. If one of
// these is missing, nothing is installed. An unreadable verdict or a failed installation still
// gives a snapshot, with the reason in setup_error, so the connect itself does not fail.
TEST_F(LocalRoad, FirstRunCarriesOnIntoInstallationOrLocalSetupOnlyOnAFirstRun) {
  struct Case {
    const char* name;
    bool cli_present;
    bool configured;
    bool config_file;
    bool profiles;
    std::optional<std::string> verdict_error;
    std::optional<std::string> install_error;
    std::vector<std::string> expected_installs;
    GatewayPhase expected_phase;
    std::optional<std::string> expected_setup_error;
  };
  const Case cases[] = {
      {"no program, nothing saved", false, true, false, false, {}, {}, {"seed", "install:dev"},
       GatewayPhase::Connected, {}},
      // The program is there: the installation only seeds and switches the runtime, no script runs.
      {"program, unconfigured, nothing saved", true, false, false, false, {}, {}, {"seed"}, GatewayPhase::Connected,
       {}},
      {"no program, saved gateway", false, true, false, true, {}, {}, {}, GatewayPhase::MissingCli, {}},
      {"no program, configuration file", false, true, true, false, {}, {}, {}, GatewayPhase::MissingCli, {}},
      {"verdict unreadable", false, true, false, false, "Could not read tarnwick.json: denied", {}, {},
       GatewayPhase::MissingCli, "Could not read tarnwick.json: denied"},
      {"installation fails", false, true, false, false, {}, "Installer exited with 1", {"seed", "install:dev"},
       GatewayPhase::MissingCli, "Installer exited with 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->change([&] {
      world->calls.clear();
      world->navigations.clear();
      world->cli_present = c.cli_present;
      world->configured = c.configured;
      world->has_saved_config = c.config_file;
      world->saved_config_error = c.verdict_error;
      world->has_saved_profiles = c.profiles;
      world->install_error = c.install_error;
      // The unconfigured gateway's service is not installed yet.
      world->status = c.configured ? healthy() : service(GatewayPhase::NotInstalled, false, false);
    });
    {
      auto navigation = state.navigation();
      // The flags live in the shared state, so what one case leaves behind would show up in the
      // next.
      navigation->first_run_pending = false;
      navigation->first_run_onboarding = false;
    }
    *state.cli_cache() = std::nullopt;
    auto result = state.connect(ports, current_token());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->phase, c.expected_phase);
    EXPECT_EQ(result->setup_error, c.expected_setup_error);
    std::vector<std::string> installs;
    for (const auto& call : calls()) {
      // Keeps the installation steps and leaves out the rest, because the full order of calls is
      // checked by the installation tests.
      if (call == "seed" || call.starts_with("install:")) installs.push_back(call);
    }
    EXPECT_EQ(installs, c.expected_installs);
    auto shown = navigations();
    if (c.expected_phase == GatewayPhase::Connected) {
      ASSERT_FALSE(shown.empty());
      // The first dashboard opens at the onboarding destination.
      EXPECT_TRUE(shown.back().dashboard);
      // Both flags are checked as recorded at the navigation. Pending together with onboarding
      // means the onboarding destination; an installation started by hand sets only the first and
      // opens the model setup.
      EXPECT_TRUE(shown.back().first_run_pending);
      EXPECT_TRUE(shown.back().first_run_onboarding);
    } else {
      auto navigation = state.navigation();
      // No dashboard was opened, so neither flag may stay up: it would send a later, ordinary
      // dashboard to a first-run destination.
      EXPECT_FALSE(navigation->first_run_pending);
      EXPECT_FALSE(navigation->first_run_onboarding);
    }
    state.cancel_watchdog();
  }
}

TEST_F(LocalRoad, FailedStartUpConnectGoesToTheRemoteFailureHandlingOnlyWithSavedRemoteSettings) {
  world->change([&] {
    world->status = std::unexpected(std::string("Gateway status failed: timeout"));
    // Keeps the connect from being taken for a first run, so that the failed status check is what
    // decides the outcome.
    world->has_saved_profiles = true;
  });
  auto plain = state.connect(ports, current_token());
  EXPECT_EQ(plain, OperationOutcome(std::unexpected(std::string("Gateway status failed: timeout"))));
  EXPECT_EQ(world->count("remote_failure:Gateway status failed: timeout"), 0u);

  // These are the settings without a saved request, so the connect still tries the local gateway
  // first. When that fails, the settings make it a remote matter: the same error now goes to
  // remote_failure and comes back as a snapshot.
  world->change([&] { world->saved_settings = RemoteSettings{"ssh", std::nullopt, "me@host", 18789}; });
  auto handed = state.connect(ports, current_token());
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_EQ(handed->phase, GatewayPhase::RemoteError);
  EXPECT_EQ(world->count("remote_failure:Gateway status failed: timeout"), 1u);
}

TEST_F(LocalRoad, SavedRemoteRequestIsConnectedInsteadOfTheLocalGateway) {
  RemoteGatewayRequest request;
  request.transport = "direct";
  request.url = "wss://127.0.0.1:443";
  world->change([&] {
    world->saved_remote = request;
    world->has_saved_profiles = true;
  });
  auto before = generation();
  auto result = state.connect(ports, current_token());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->phase, GatewayPhase::RemoteDashboard);
  EXPECT_EQ(world->count("connect_saved_remote:direct"), 1u);
  // The local program is not even looked for, and the generation below stays as it was: the remote
  // connect is left to deal with the window itself.
  EXPECT_EQ(world->count("discover"), 0u);
  EXPECT_EQ(generation(), before);
}

TEST_F(LocalRoad, ConnectionSettingsVisitGetsTheOperatorConfigurationButKeepsTheWindowAndStartsNoWatchdog) {
  // A stale token: the take-over of the start-up connect is skipped, the rest of the connect goes on.
  const SelectionToken stale = current_token() + 100;
  std::uint64_t before;
  {
    auto navigation = state.navigation();
    navigation->settings_return =
        SettingsReturn{settings_target::SelectedGateway{}, std::nullopt, navigation->generation};
    before = navigation->generation;
  }
  auto result = state.connect(ports, stale);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(navigations().empty());
  world->read([&] {
    // What does not touch the window goes on: the operator gets its configuration and the tray
    // shows the healthy service.
    ASSERT_EQ(world->operator_configs.size(), 1u);
    EXPECT_EQ(world->trays.back(), healthy());
  });
  EXPECT_EQ(generation(), before);
  EXPECT_TRUE(state.navigation()->settings_return);
  // Passes without a cancel, so no watchdog was started; one that was running would keep its hold
  // on the ports.
  wait_watchdogs_ended();
}

TEST_F(LocalRoad, ALocalTakeOverLeavesTheRemotePrimaryBehindBeforeItsTunnelGoesAndTheLocalGatewayIsAsked) {
  // The port stands for the window router, which withdraws a remote Primary Gateway's route and leaves a local one.
  auto withdrawing = std::make_shared<ShellPorts>(*ports);
  withdrawing->withdraw_remote_primary = [w = world.get()] { w->record("withdraw"); };
  // The fixture's reference moves to the copy, so that later counts of the references are about
  // the ports the state really uses.
  ports = withdrawing;
  struct Case {
    const char* name;
    bool explicit_local;
    // A newer operation was queued: the start-up connect takes nothing over, and its tunnel's clearing is left to
    // do the withdrawal.
    bool overtaken;
    std::vector<std::string> expected_calls;
  };
  // The remote route must be withdrawn before its tunnel is cleared and before the local program
  // is asked. Otherwise the window would for a while belong to a remote gateway whose tunnel is
  // gone. The explicit connect shows no clearing of the tunnel among its first calls.
  const Case cases[] = {
      {"start-up connect", false, false, {"withdraw", "clear_tunnel", "discover", "status"}},
      {"start-up connect overtaken", false, true, {"clear_tunnel", "discover", "status"}},
      {"explicit local connect", true, false, {"withdraw", "discover", "status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->change([&] { world->calls.clear(); });
    *state.cli_cache() = std::nullopt;
    const SelectionToken token = c.overtaken ? current_token() + 100 : current_token();
    auto result = c.explicit_local ? state.connect_explicit_local(ports, token) : state.connect(ports, token);
    ASSERT_TRUE(result) << result.error();
    // Compares the beginning of the log only, because the watchdog started by the connect adds its
    // own status checks behind it.
    EXPECT_EQ(first_calls(c.expected_calls.size()), c.expected_calls);
    EXPECT_EQ(world->count("withdraw"), c.overtaken ? 0u : 1u);
    state.cancel_watchdog();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// The command-line program and its installation

TEST_F(LocalRoad, ResolvingKeepsAWorkingHandleAndDiscoversAgainOnceItStoppedWorking) {
  auto first = state.resolve_cli(ports);
  ASSERT_TRUE(first);
  auto again = state.resolve_cli(ports);
  ASSERT_TRUE(again);
  // Two requests, one discovery: the second answer came from the cached handle.
  EXPECT_EQ(world->count("discover"), 1u);

  // Starting the (absent) program fails, which clears the flag every copy shares.
  EXPECT_FALSE(again->output({"--version"}));
  // The failed run was made through the other copy. That this one notices is what lets resolve_cli
  // see that its cached handle no longer works.
  ASSERT_FALSE(first->available());
  world->change([&] { world->cli_present = false; });
  auto lost = state.resolve_cli(ports);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), cli::CliError::not_found());
  EXPECT_EQ(world->count("discover"), 2u);
  // The failed discovery leaves the old handle cached.
  EXPECT_TRUE(state.cli_cache()->has_value());
}

TEST_F(LocalRoad, InstallationOfAnAlreadyWorkingProgramRunsNoScriptButSeedsSwitchesAndConnects) {
  auto result = state.install_cli(ports, InstallChannel::Stable, current_token());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->phase, GatewayPhase::Connected);
  // No "home", "launcher", "install" or "bind" in the list: these steps belong to a missing
  // program. The runtime is unpacked before the program is looked for, and the connect comes last.
  EXPECT_EQ(first_calls(6), (std::vector<std::string>{"seed", "discover", "fresh", "chrome", "status", "dashboard"}));
  auto shown = navigations();
  ASSERT_EQ(shown.size(), 1u);
  // The dashboard opens at the model-setup destination.
  EXPECT_TRUE(shown[0].first_run_pending);
  // Pending without onboarding is how the model-setup destination is told from the onboarding one
  // of a first run.
  EXPECT_FALSE(shown[0].first_run_onboarding);
  EXPECT_TRUE(state.cli_cache()->has_value());
}

TEST_F(LocalRoad, InstallationOfAMissingProgram) {
  struct Case {
    const char* name;
    bool named_by_environment;
    bool launcher_absent;
    std::optional<std::string> dashboard_error;
    Result<GatewayPhase> expected;
    std::vector<std::string> expected_calls;
  };
  const std::string launcher = "The existing CLI launcher is unavailable. Repair it before installing a Gateway.";
  // The length of each list shows where an installation stops. A program named by the environment
  // is refused before the home folder is looked up, an existing launcher before the script runs. A
  // dashboard that does not answer fails only at the end, and the message says that the
  // installation itself succeeded.
  const Case cases[] = {
      {"installed and connected", false, true, {}, GatewayPhase::Connected,
       {"seed", "discover", "home", "launcher", "install:beta", "discover", "bind", "fresh", "chrome", "status",
        "dashboard"}},
      {"program named by the environment", true, true, {}, std::unexpected(launcher), {"seed", "discover"}},
      {"managed launcher present", false, false, {}, std::unexpected(launcher),
       {"seed", "discover", "home", "launcher"}},
      {"dashboard does not answer", false, true, "Dashboard integration is unsupported.",
       std::unexpected("Tarnwick is installed, but connecting to the Gateway failed: "
                       "Dashboard integration is unsupported."),
       {"seed", "discover", "home", "launcher", "install:beta", "discover", "bind", "fresh", "chrome", "status",
        "dashboard"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->change([&] {
      world->calls.clear();
      world->cli_present = false;
      world->launcher_absent = c.launcher_absent;
      world->dashboard_error = c.dashboard_error;
    });
    *state.cli_cache() = std::nullopt;
    // Made anew in each round, so the variable set for one case is undone before the next begins.
    desktop_test::ScopedEnv named;
    if (c.named_by_environment) named.set("TARNWICK_DESKTOP_CLI", "/nonexistent/ormel-test/tarnwick");
    auto result = state.install_cli(ports, InstallChannel::Beta, current_token());
    if (c.expected) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->phase, *c.expected);
    } else {
      EXPECT_EQ(result, OperationOutcome(std::unexpected(c.expected.error())));
    }
    EXPECT_EQ(first_calls(c.expected_calls.size()), c.expected_calls);
    if (!c.expected) {
      // After a failure the log must match in full: no watchdog was started that could add calls.
      // After a success the beginning alone is compared.
      EXPECT_EQ(calls().size(), c.expected_calls.size());
    }
    // Once installed, the handle stays cached even when the dashboard failed.
    EXPECT_EQ(state.cli_cache()->has_value(), c.launcher_absent && !c.named_by_environment);
    // The lock is free again whatever happened.
    EXPECT_TRUE(std::unique_lock(state.operation_lock(), std::try_to_lock).owns_lock());
    state.cancel_watchdog();
  }
}

TEST_F(LocalRoad, RuntimeSwitchOfAnInstallationIsCurrentUntilANewerSelectionOrTheQuit) {
  ASSERT_TRUE(state.install_cli(ports, InstallChannel::Stable, current_token()));
  // This copy holds the ports too, but it is a local of the test body and is gone before TearDown
  // counts the references.
  auto is_current = world->read([&] { return *world->is_current; });
  EXPECT_TRUE(is_current());
  // Moves the counter on without queueing an operation, which is enough to make the running switch
  // out of date.
  queue().invalidate_recovery();
  EXPECT_FALSE(is_current());

  ASSERT_TRUE(state.install_cli(ports, InstallChannel::Stable, current_token()));
  is_current = world->read([&] { return *world->is_current; });
  EXPECT_TRUE(is_current());
  // The selection has not changed since the second installation, so the quit alone is what ends
  // its currency.
  EXPECT_TRUE(state.begin_quit());
  EXPECT_FALSE(is_current());
}

// Without a take-over the page is left out while a remote connect prepares the window or once the
// generation has moved on. With a take-over the preparing connect does not hold it back.
TEST_F(LocalRoad, RecoveryPageIsLeftOutWhenTheWindowBelongsToSomeoneElse) {
  struct Case {
    const char* name;
    bool take_over;
    bool preparing;
    bool stale_generation;
    bool navigated;
  };
  const Case cases[] = {
      {"free window", false, false, false, true},
      {"remote connect preparing", false, true, false, false},
      {"remote connect preparing, taken over", true, true, false, true},
      {"generation moved on", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->change([&] {
      world->navigations.clear();
      world->operator_configs.clear();
      world->trays.clear();
    });
    std::uint64_t expected;
    {
      auto navigation = state.navigation();
      navigation->preparing = c.preparing;
      // Read before the advance, so in the last case the expected generation is one behind the
      // real one, as for a caller that was overtaken.
      expected = navigation->generation;
      if (c.stale_generation) navigation->advance();
    }
    auto error = cli::CliError::command_failed("tarnwick: unknown command");
    auto result = state.show_cli_recovery(ports, error, c.take_over, expected);
    // The caller gets the snapshot in each case, even when the window was left alone.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "CLI unavailable");
    EXPECT_EQ(result->detail, "tarnwick: unknown command");
    EXPECT_EQ(navigations().size(), c.navigated ? 1u : 0u);
    if (c.navigated) {
      EXPECT_EQ(navigations()[0].url, local(local_mode::error));
    }
    world->read([&] {
      // Page, configuration and tray go together: with the page left out, the other two must not
      // change either, since they belong to whoever has the window.
      EXPECT_EQ(world->operator_configs.size(), c.navigated ? 1u : 0u);
      EXPECT_EQ(world->trays.size(), c.navigated ? 1u : 0u);
    });
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Service and runtime actions, failures nobody waits for, pairing requests

TEST_F(LocalRoad, StopLeavesTheStoppedPageNoConfigurationAndNoWatchdog) {
  ASSERT_TRUE(state.connect_explicit_local(ports, current_token()));
  // Makes sure that a watchdog is running before the stop; without this the wait at the end would
  // prove nothing.
  ASSERT_GT(ports.use_count(), 1);
  // Removes the entry made by the connect, so that the single empty entry expected below is the
  // work of the stop.
  world->change([&] { world->operator_configs.clear(); });

  auto result = state.gateway_action(ports, GatewayAction::Stop);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, stopped());
  EXPECT_EQ(navigations().back().url, local(local_mode::stopped));
  world->read([&] {
    EXPECT_EQ(world->operator_configs, (std::vector<std::optional<std::string>>{std::nullopt}));
    EXPECT_EQ(world->trays.back(), stopped());
  });
  EXPECT_EQ(world->count("act:stop"), 1u);
  wait_watchdogs_ended();
}

TEST_F(LocalRoad, RestartShowsTheDashboardAgainUnderANewWatchdogGeneration) {
  // Begins from a stopped service and no watchdog, so the dashboard and the watchdog seen
  // afterwards come from the restart.
  ASSERT_TRUE(state.gateway_action(ports, GatewayAction::Stop));
  auto before = generation();
  auto result = state.gateway_action(ports, GatewayAction::Restart);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->phase, GatewayPhase::Connected);
  EXPECT_EQ(navigations().back().url, dashboard_url);
  // Only asks for a later generation and leaves open how many steps the restart takes to get
  // there.
  EXPECT_GT(generation(), before);
  EXPECT_TRUE(state.watchdog_is_current(generation()));
  EXPECT_GT(ports.use_count(), 1);
}

TEST_F(LocalRoad, RuntimeActionIsRefusedWhileARemoteGatewayIsSavedAndOtherwiseSwitchesAndReconnects) {
  // An empty observation is enough, as the fake runtime ports pass it on without looking into it.
  RuntimeAction action{world->handle, runtime_action::Observation(nlohmann::json::object())};
  world->change([&] { world->saved_settings = RemoteSettings{"direct", "wss://127.0.0.1", std::nullopt, std::nullopt}; });
  EXPECT_EQ(state.runtime_action(ports, action, current_token()),
            OperationOutcome(std::unexpected(std::string("Select the local Gateway before changing its runtime."))));
  // The refusal comes before the first step: no runtime was unpacked and no program was run.
  EXPECT_TRUE(calls().empty());

  world->change([&] { world->saved_settings.reset(); });
  auto result = state.runtime_action(ports, action, current_token());
  ASSERT_TRUE(result) << result.error();
  // No "discover" here: the action brings its own handle of the program. Old runtimes are
  // collected after the switch was performed and before the connect.
  EXPECT_EQ(first_calls(5), (std::vector<std::string>{"seed", "perform", "collect", "status", "dashboard"}));
  EXPECT_EQ(navigations().back().url, dashboard_url);
}

TEST_F(LocalRoad, QueuedOperationsRunTheirBodiesAndUnawaitedFailuresAreShown) {
  auto connected = queue().execute_blocking(op::Connect{});
  ASSERT_TRUE(connected) << connected.error();

  // Awaited, a failed installation only answers its caller.
  world->change([&] {
    world->cli_present = false;
    world->install_error = "Installer exited with 1";
    world->navigations.clear();
  });
  *state.cli_cache() = std::nullopt;
  auto awaited = queue().execute_blocking(op::InstallCli{InstallChannel::Stable});
  EXPECT_EQ(awaited, OperationOutcome(std::unexpected(std::string("Installer exited with 1"))));
  // The caller has the error in hand, so the window must not show it a second time.
  EXPECT_TRUE(navigations().empty());

  // Nobody waits: the local page's error mode, the tray and the window brought forward.
  ASSERT_TRUE(queue().submit(op::InstallCli{InstallChannel::Stable}));
  // The submission returns before the operation has run, hence the wait. The checks below rely on
  // the window being shown after the page and the tray have changed.
  world->wait("the window shown", [&] { return world->windows_shown == 1; });
  EXPECT_EQ(navigations().back().url, local(local_mode::error));
  world->read([&] {
    const auto& tray = world->trays.back();
    EXPECT_EQ(tray.phase, GatewayPhase::Reconnecting);
    EXPECT_EQ(tray.status, "Reconnecting");
    // The tray gets a general sentence; the installer's own words, "Installer exited with 1", are
    // not repeated there.
    EXPECT_EQ(tray.detail, "Gateway action failed.");
    EXPECT_TRUE(tray.installed);
    EXPECT_FALSE(tray.reachable);
  });

  // A failed runtime action goes to the tray's dialog instead.
  world->change([&] { world->saved_settings = RemoteSettings{"direct", "wss://127.0.0.1", std::nullopt, std::nullopt}; });
  auto action = std::make_shared<const RuntimeAction>(
      RuntimeAction{world->handle, runtime_action::Observation(nlohmann::json::object())});
  ASSERT_TRUE(queue().submit(op::RunRuntimeAction{action}));
  wait_calls("runtime_error:Select the local Gateway before changing its runtime.", 1);
  // Still the one from the failed installation: a failed runtime action does not bring the window
  // forward.
  EXPECT_EQ(world->read([&] { return world->windows_shown; }), 1);
}

TEST_F(LocalRoad, PairingRequestsAreAnnouncedOnceAndOnlyWhileTheWindowIsInTheBackground) {
  using pending_approvals::PendingApproval;
  using pending_approvals::PendingApprovalKind;
  const PendingApproval node{PendingApprovalKind::Node, "n-1", "Kitchen Pi"};
  const PendingApproval device{PendingApprovalKind::Device, "d-1", "Pixel 8"};
  struct Case {
    const char* name;
    std::vector<PendingApproval> pending;
    bool focused;
    std::vector<std::string> bodies;
    std::size_t count;
  };
  // Each row starts from what the row before left in memory. A request seen while the window has
  // focus is remembered without being announced, so it stays silent later. One that disappears is
  // forgotten: the node is gone in the sixth row and is announced again in the seventh, while the
  // device, pending all along, is not.
  const Case cases[] = {
      {"two new in the background", {node, device}, false,
       {"Node pairing request from Kitchen Pi — open the dashboard to approve",
        "Device pairing request from Pixel 8 — open the dashboard to approve"},
       2},
      {"the same two again", {node, device}, false, {}, 2},
      {"one gone", {device}, false, {}, 1},
      {"it comes back while focused", {node, device}, true, {}, 2},
      {"seen while focused stays announced", {node, device}, false, {}, 2},
      {"gone and back in the background", {device}, false, {}, 1},
      {"back", {device, node}, false, {"Node pairing request from Kitchen Pi — open the dashboard to approve"}, 2},
  };
  // The polls are called directly and no connect is made, so there is no watchdog whose own polls
  // could mix with these.
  const std::uint64_t watched = generation();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->change([&] {
      world->approvals = c.pending;
      world->focused = c.focused;
      world->notifications.clear();
    });
    state.poll_pending_approvals(ports, world->handle, watched);
    world->read([&] {
      std::vector<std::string> bodies;
      for (const auto& [title, body] : world->notifications) {
        EXPECT_EQ(title, "Tarnwick");
        bodies.push_back(body);
      }
      EXPECT_EQ(bodies, c.bodies);
      // The count follows the pending requests even when nothing is announced, as in the row with
      // the focused window.
      EXPECT_EQ(world->pending_counts.back(), c.count);
    });
  }

  // A poll of an overtaken watchdog announces nothing and remembers nothing.
  state.cancel_watchdog();
  world->change([&] {
    world->approvals = {node, device, PendingApproval{PendingApprovalKind::Node, "n-2", "Pi"}};
    world->notifications.clear();
  });
  state.poll_pending_approvals(ports, world->handle, watched);
  state.poll_pending_approvals(ports, world->handle, generation());
  world->read([&] {
    // One announcement from the two polls together. Had the overtaken poll announced or remembered
    // the new node, there would be two or none; the first two requests stay silent because their
    // memory outlives the cancel.
    ASSERT_EQ(world->notifications.size(), 1u);
    EXPECT_EQ(world->notifications[0].second, "Node pairing request from Pi — open the dashboard to approve");
  });
}

// ---------------------------------------------------------------------------------------------------------------
// The local watchdog

TEST_F(LocalRoad, WatchdogShowsTheLocalPageWhenTheServiceFailsAndTheDashboardWhenItReturns) {
  struct Case {
    const char* name;
    Result<GatewaySnapshot> failure;
    std::string_view mode;
  };
  const Case cases[] = {
      {"service stopped", stopped(), local_mode::stopped},
      {"status fails", std::unexpected(std::string("Gateway status failed: timeout")), local_mode::reconnecting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->change([&] {
      world->status = healthy();
      world->navigations.clear();
      world->operator_configs.clear();
    });
    ASSERT_TRUE(state.connect_explicit_local(ports, current_token()));
    world->change([&] { world->status = c.failure; });
    // A service that answers is shown in its own phase; a status check that fails has none to
    // offer and counts as reconnecting.
    const auto down = c.failure ? GatewayPhase::Stopped : GatewayPhase::Reconnecting;
    // Page and tray are changed in separate steps, so the wait covers both; waiting for one would
    // let the checks below run too early.
    world->wait("the local page and the tray", [&] {
      return !world->navigations.empty() && world->navigations.back().url == local(c.mode) &&
             world->trays.back().phase == down;
    });
    if (!c.failure) world->read([&] { EXPECT_EQ(world->trays.back().detail, c.failure.error()); });
    // Recovery checks follow one another while the service stays down, without showing the page again.
    auto checks = world->count("status");
    // Three further checks give the watchdog several chances to repeat the page, which the count
    // below would show.
    wait_calls("status", checks + 3);
    EXPECT_EQ(navigations_to(local(c.mode)), 1u);

    world->change([&] { world->status = healthy(); });
    world->wait("the dashboard and the tray again", [&] {
      return world->navigations.back().url == dashboard_url && world->trays.back() == healthy();
    });
    auto back = navigations().back();
    EXPECT_TRUE(back.dashboard);
    // The window goes back to the dashboard without being brought forward, so a recovery in the
    // background does not disturb the user.
    EXPECT_FALSE(back.show);
    world->read([&] {
      // The first entry is from the connect, the second from the return. There is no empty one
      // between them: the configuration was not taken away while the service was down.
      ASSERT_EQ(world->operator_configs.size(), 2u);
      EXPECT_EQ(world->operator_configs[1], std::string(operator_url));
      EXPECT_EQ(world->trays.back(), healthy());
    });
    // Healthy again: the pairing requests are polled.
    auto polls = world->count("approvals");
    wait_calls("approvals", polls + 1);
    state.cancel_watchdog();
    // The next case clears the records, so the old watchdog has to be gone first or it could add
    // to them.
    wait_watchdogs_ended();
  }
}

TEST_F(LocalRoad, WatchdogShowsTheDashboardAgainOverItsOwnStatusPage) {
  world->change([&] { world->status = stopped(); });
  ASSERT_TRUE(state.connect_explicit_local(ports, current_token()));
  // Here the connect has put up the stopped page itself, unlike in the test above, where the
  // watchdog did so after a failure.
  ASSERT_EQ(navigations().back().url, local(local_mode::stopped));
  world->change([&] { world->status = healthy(); });
  world->wait("the dashboard", [&] { return world->navigations.back().url == dashboard_url; });
  EXPECT_FALSE(navigations().back().show);
  // The restore keeps the operator configuration of the connect.
  world->read([&] { EXPECT_TRUE(world->operator_configs.empty()); });
}

TEST_F(LocalRoad, WatchdogLeavesAFirstRunDestinationAlone) {
  ASSERT_TRUE(state.connect_explicit_local(ports, current_token()));
  const std::string setup = std::string(dashboard_url) + "settings/model-setup?firstRun=explicit";
  world->change([&] {
    // Set directly, as if the page had moved on by itself: the window port reports the new address
    // without a navigation being recorded.
    world->main_url = setup;
    world->navigations.clear();
    world->operator_configs.clear();
    world->status = stopped();
  });
  world->wait("the tray shows the stop", [&] { return world->trays.back() == stopped(); });
  // Goes from one kind of failure to another, since a new phase could also tempt the watchdog to
  // show a page over the setup.
  world->change([&] { world->status = service(GatewayPhase::Reconnecting, true, false); });
  auto checks = world->count("status");
  wait_calls("status", checks + 2);
  world->change([&] { world->status = healthy(); });
  world->wait("the configuration again", [&] { return world->operator_configs.size() == 1; });
  // A further poll shows that the watchdog has gone on after the return, so a navigation belonging
  // to it would have been recorded by now.
  wait_calls("approvals", world->count("approvals") + 1);
  EXPECT_TRUE(navigations().empty());
  EXPECT_EQ(world->read([&] { return world->main_url; }), setup);
}

TEST_F(LocalRoad, TheWatchdogRunsOnTheProgramsWorkerAndACancelEndsItsWait) {
  // The program's end joins the worker, so the watchdog's hour-long wait must end at the cancel (or this hangs).
  std::vector<std::thread> workers;
  auto own = std::make_shared<ShellPorts>(*ports);
  // With an hour between checks the watchdog sits in its wait when the cancel comes; a plain sleep
  // would not be interrupted by it.
  own->healthy_interval = std::chrono::hours(1);
  // Keeps the thread in the test's hands so that it can be joined. Returning true tells the
  // controller that the worker has taken the loop.
  own->start_worker = [&workers](std::move_only_function<void()> loop) {
    workers.emplace_back(std::move(loop));
    return true;
  };
  ports = own;
  ASSERT_TRUE(state.connect_explicit_local(ports, current_token()));
  ASSERT_EQ(workers.size(), 1u);
  const auto checks = world->count("status");
  state.cancel_watchdog();
  workers[0].join();
  // The cancelled wait must end the loop and not lead into one more check of the service.
  EXPECT_EQ(world->count("status"), checks) << "a cancelled watchdog checks nothing more";
}

TEST_F(LocalRoad, WatchdogSkipsItsChecksWhileAnOperationRuns) {
  ASSERT_TRUE(state.connect_explicit_local(ports, current_token()));
  // The poll closes a healthy round, so the watchdog is past its first status check before the
  // lock is taken.
  wait_calls("approvals", 1);
  std::size_t checks;
  {
    std::unique_lock operation(state.operation_lock());
    // Read with the lock already held: from here on no check may begin, so the number has to stay
    // the same.
    checks = world->count("status");
    // Many healthy intervals pass while the lock is held.
    std::this_thread::sleep_for(ports->healthy_interval * 10);
    EXPECT_EQ(world->count("status"), checks);
  }
  wait_calls("status", checks + 1);
}

TEST_F(LocalRoad, WatchdogShowsTheRecoveryPageOnceAndEndsWhenTheProgramDisappears) {
  ASSERT_TRUE(state.connect_explicit_local(ports, current_token()));
  // At first only the status check fails while the handle still counts as working, so the watchdog
  // shows the reconnecting page and goes on.
  world->change([&] { world->status = std::unexpected(std::string("Failed to run Tarnwick CLI: not found")); });
  wait_navigation(local(local_mode::reconnecting));
  world->change([&] { world->cli_present = false; });
  // The program is gone: starting it fails, which every copy of the handle notices.
  EXPECT_FALSE(world->handle.output({"--version"}));
  // No cancel here: the watchdog has to end by itself once a new discovery finds no program
  // either.
  wait_watchdogs_ended();
  // One page, then the end: a loop that went on would show it again or add status checks for a
  // program that is gone.
  EXPECT_EQ(navigations_to(local(local_mode::missing_cli)), 1u);
  EXPECT_EQ(navigations().back().url, local(local_mode::missing_cli));
  world->read([&] {
    EXPECT_EQ(world->operator_configs.back(), std::nullopt);
    EXPECT_EQ(world->trays.back(), missing_cli_snapshot());
  });
}

TEST_F(LocalRoad, WatchdogEndsWithoutTouchingTheWindowOnceConnectionSettingsOpen) {
  struct Case {
    const char* name;
    GatewaySnapshot service_state;
  };
  const Case cases[] = {{"healthy", healthy()}, {"recovering", stopped()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world->change([&] { world->status = c.service_state; });
    ASSERT_TRUE(state.connect_explicit_local(ports, current_token()));
    // Two further checks make sure that the watchdog is in its loop, healthy in one case and
    // recovering in the other, before the settings open.
    wait_calls("status", world->count("status") + 2);
    std::size_t shown;
    {
      // Under the navigation lock no main-window step of the watchdog is half done.
      auto navigation = state.navigation();
      shown = navigations().size();
      // Opening the settings also advances the generation, so the watchdog finds itself out of
      // date as well as the window in use.
      navigation->settings_return = SettingsReturn{
          settings_target::Document{state.local_url(local_mode::stopped)}, std::nullopt, navigation->advance()};
    }
    // Turns the service around, which would make a current watchdog navigate: to the local page in
    // the first case, to the dashboard in the second.
    world->change([&] { world->status = c.service_state.reachable ? stopped() : healthy(); });
    wait_watchdogs_ended();
    EXPECT_EQ(navigations().size(), shown);
    state.navigation()->settings_return.reset();
  }
}

TEST_F(LocalRoad, ResumedWatchdogUsesTheCachedProgramAndOnlyWithAGeneration) {
  // A generation alone is not enough: nothing has been resolved yet, so there is no handle to
  // watch with, and resuming does not go looking for one.
  state.resume_local_watchdog(ports, generation());
  EXPECT_EQ(ports.use_count(), 1) << "started without a cached program";
  // Fills the cache, so that in the next call the missing generation is the one reason not to
  // start.
  ASSERT_TRUE(state.resolve_cli(ports));
  state.resume_local_watchdog(ports, std::nullopt);
  EXPECT_EQ(ports.use_count(), 1) << "started without a generation";
  state.resume_local_watchdog(ports, generation());
  wait_calls("status", 1);
}

}  // namespace
}  // namespace desktop

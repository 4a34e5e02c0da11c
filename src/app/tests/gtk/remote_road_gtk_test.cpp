// The remote road end to end: the real program under Xvfb connects from the connection settings page to the test
// gateway, directly and through a real sshd tunnel; the dashboard shows in the main window, the configuration file
// keeps the submitted request. A lost ssh child is started again once, under the dashboard the user has; the second
// loss is shown and left alone. The local gateway connected after an ssh gateway leaves no ssh behind and takes the
// main window, also from a remote dashboard still loading, and from a direct one whose load fails meanwhile;
// connected again over its own dashboard, it leaves that page the dashboard's own. A dashboard opened before the
// operator connection is up gets its credential once it is, also when the connection is up before the page has come
// in; a drop of the connection reloads no dashboard, nor do the page's own moves while it is down, and its return
// reloads one only for a credential the page lacks. A dashboard that cannot replace the main web view leaves the
// connection settings with the error. The tray reads "Opening remote dashboard" while the remote dashboard loads and
// "Remote dashboard" once it is ready, directly and through ssh, also when the user brings the Primary Gateway into
// a main window that followed another saved gateway during the connect, after a first connect as well; the local
// dashboard that follows keeps the local status. Quitting ends the ssh tunnel, and no test leaves an ssh of its own running.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <app_framework/app.hpp>
#include <nlohmann/json.hpp>
#include <test_gateway/test_gateway.hpp>
#include <test_support/env.hpp>
#include <test_support/files.hpp>
#include <test_support/sshd.hpp>

#include "app/desktop_app.hpp"
#include "app/tests/gtk/desktop_under_test.hpp"
#include "app/tests/gtk/local_family.hpp"
#include "connection/gateway_client.hpp"
#include "gateways/authorization.hpp"
#include "gateways/profiles.hpp"
#include "gateways/routing.hpp"
#include "gateways/selection.hpp"
#include "gateways/window_services.hpp"
#include "remote/ssh_tunnel.hpp"
#include "remote/tunnel_manager.hpp"
#include "shell/desktop_state.hpp"
#include "shell/gateway_operation_queue.hpp"
#include "shell/shell_ports.hpp"
#include "shell/tray_menu.hpp"
#include "windows/main_webview.hpp"
// The framework's native menu access, to read the tray's status item as the user sees it.
#include "../../../../libs/app-framework/src/gtk/gtk_menu.hpp"

namespace {

// Whether a connection the gateway recorded asked for a page. A WebSocket connection (the operator's, reconnecting)
// shows its target before its upgrade completes, so it is told apart by its request, not by the upgrade.
bool is_page_request(const test_gateway::Connection& connection) {
  return std::ranges::none_of(connection.headers, [](const auto& header) {
    return g_ascii_strcasecmp(header.first.c_str(), "upgrade") == 0;
  });
}

using namespace std::chrono_literals;
using desktop_test::DesktopUnderTest;

constexpr std::string_view dashboard_page =
    "<!doctype html><html><head><title>Gateway</title></head><body><h1>Remote Gateway dashboard</h1></body></html>";
constexpr std::string_view second_exit =
    "The SSH connection closed again. Open Connection Settings to retry or edit it.";

// The page's own view of its credential: the token, "no token" on a native page without one, or "none" while no
// native page is loaded.
const std::string page_token =
    "(function () { var auth = window.__TARNWICK_NATIVE_CONTROL_AUTH__; if (!auth || auth.nativeConnectAuth !== "
    "true || document.readyState !== 'complete') return 'none'; return 'token' in auth ? auth.token : 'no token'; "
    "})()";

test_gateway::Options serving_dashboard(std::string_view page = dashboard_page) {
  test_gateway::Options options;
  options.pages["/"] = std::string(page);
  return options;
}

// The configuration file of the test's own; no family program, so nothing local answers.
struct OwnConfiguration {
  test_support::TempDir folder{"remote-road"};
  test_support::ScopedEnv env;
  std::filesystem::path file() const { return folder.path() / "tarnwick.json"; }
  OwnConfiguration() {
    env.set("TARNWICK_CONFIG_PATH", file().string());
    env.set("TARNWICK_DESKTOP_CLI", (folder.path() / "no-such-program").string());
  }
};

// The ssh children of this test process (the program's tunnels run here), by process id.
std::vector<pid_t> ssh_children() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && line.substr(open + 1, close - open - 1) == "ssh")
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// The port forward an ssh child was started with (its "-L" argument), or empty.
std::string ssh_forward(pid_t child) {
  std::ifstream in("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  const auto flag = std::ranges::find(args, "-L");
  return flag == args.end() || std::next(flag) == args.end() ? std::string() : *std::next(flag);
}

// A test takes down the ssh tunnels it brought up: one left running outlives the test process (its ssh, and the
// server's session with it, end up under init). Fails a test whose ssh children are still there a while after its
// body ended, and ends them; a tunnel being retired meanwhile is given that while.
void end_ssh_left_behind(DesktopUnderTest& desktop) {
  if (ssh_children().empty()) return;
  if (desktop.started() && desktop.spin_until([] { return ssh_children().empty(); })) return;
  for (pid_t child : ssh_children()) {
    ADD_FAILURE() << "the test left ssh running (process " << child << ", forward " << ssh_forward(child) << ")";
    ::kill(child, SIGKILL);
  }
}

// The program's own ssh command line, run by `program`: a client that knows the test server's key and host key (the
// user's own ssh configuration has neither).
void tunnels_through(app_framework::App& app, const std::filesystem::path& program) {
  auto& ports = app.state<desktop::PortsRef>();
  auto through_test_client = std::make_shared<desktop::ShellPorts>(*ports);
  through_test_client->start_tunnel = [program](const desktop::RemoteGatewayRequest& request,
                                                const std::optional<base::Url>& address,
                                                const std::function<bool()>& superseded)
      -> desktop::Result<remote_gateway::OwnedTunnel> {
    remote_gateway::TunnelLaunch launch;
    launch.programs = {program};
    // The forward opens only after ssh has started, reached the server and been let in; a busy machine can take
    // longer than the program's own wait for all of that.
    launch.readiness_deadline = 60s;
    auto started = remote_gateway::start_tunnel(request, address, superseded, launch);
    if (!started) return std::unexpected(std::move(started.error()));
    return std::move(started->tunnel);
  };
  ports = through_test_client;
}

class RemoteRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.started()) GTEST_SKIP() << "no display";
    ASSERT_EQ(desktop_.eval_until("typeof window.__ORMEL_DESKTOP__", "\"object\""), "\"object\"");
  }
  void TearDown() override { end_ssh_left_behind(desktop_); }
  app_framework::App& app() { return desktop_.app(); }
  const desktop::DesktopState& state() { return app().state<desktop::DesktopState>(); }
  std::string main_url() {
    auto found = app().webviews().find(desktop::main_label);
    return found ? found->url : std::string();
  }

  // The connection settings page in the main window, as the tray's item opens it.
  void enter_connection_settings() {
    std::optional<std::expected<void, std::string>> entered;
    app_framework::App* handle = &app();
    const desktop::DesktopState& desktop_state = state();
    std::thread([&entered, handle, &desktop_state] {
      entered = desktop_state.on_main(handle->main_thread(), handle,
                                      [](desktop::DesktopState& desktop, app_framework::App*& a) {
                                        return desktop.enter_connection_settings(*a, true);
                                      });
    }).detach();
    ASSERT_TRUE(desktop_.spin_until([&] { return entered.has_value(); }));
    ASSERT_TRUE(*entered) << entered->error();
    const std::string settings = state().local_url("connectionSettings").href();
    ASSERT_TRUE(desktop_.spin_until([&] { return main_url() == settings; })) << main_url();
    // The requests below must reach the settings page, not the page it replaces.
    ASSERT_TRUE(desktop_.loaded(settings, true)) << main_url();
  }

  // Submits the request as the page's connect button does. The page is replaced by the dashboard on success, so
  // its answer is not waited for; a refusal is kept in `window.refused`.
  void connect_remote(const nlohmann::json& request) {
    desktop_.eval("window.refused = undefined; window.__ORMEL_DESKTOP__.invoke('connect_remote_gateway', " +
                  request.dump() + ").catch(function (e) { window.refused = String(e); }); true");
  }

  // Submits a direct connect to the test gateway (or `gateway`) with the operator token; gives the origin its
  // dashboard shows from.
  std::string connect_direct() { return connect_direct(gateway_); }
  std::string connect_direct(const test_gateway::TestGateway& gateway) {
    connect_remote({{"transport", "direct"},
                    {"url", "ws://127.0.0.1:" + std::to_string(gateway.port())},
                    {"sshTarget", nullptr},
                    {"token", "remote-operator-token"},
                    {"password", nullptr},
                    {"remotePort", nullptr}});
    return "http://127.0.0.1:" + std::to_string(gateway.port()) + "/";
  }

  // Waits until the main window shows the gateway's dashboard page from `origin`.
  bool dashboard_shown(const std::string& origin) {
    const bool navigated = desktop_.spin_until([&] { return main_url().starts_with(origin); });
    if (!navigated) {
      ADD_FAILURE() << "main window at " << main_url() << "; page refusal: "
                    << desktop_.eval("window.refused === undefined ? '' : window.refused");
      return false;
    }
    return desktop_.eval_until("document.querySelector('h1') ? document.querySelector('h1').textContent : ''",
                               "\"Remote Gateway dashboard\"") == "\"Remote Gateway dashboard\"";
  }

  std::optional<desktop::GatewaySnapshot> remote_snapshot() { return state().navigation()->remote_snapshot; }
  bool operator_up() {
    return app().state<gateway_ws::GatewayClient>().connection_state() == gateway_ws::ConnectionState::Up;
  }
  // Page requests the gateway has had for its dashboard, whatever their query: one for each load of it.
  std::size_t dashboard_loads() {
    std::size_t loads = 0;
    for (const auto& connection : gateway_.connections()) {
      loads += is_page_request(connection) && connection.target.substr(0, connection.target.find('?')) == "/";
    }
    return loads;
  }
  // Whether the script of the Primary Gateway route the window router publishes carries the operator token.
  bool route_carries_token() {
    auto windows = gateway_windows::windows_of(app());
    auto lock = windows->lock();
    return !lock.poisoned() && lock->primary && lock->primary->bootstrap &&
           lock->primary->bootstrap->find("remote-operator-token") != std::string::npos;
  }
  // From now on every operator connection is cut before its challenge; `false` lets them through again.
  void cut_operator_connections(bool cut = true) {
    if (!cut) return gateway_.drop_connections({});
    gateway_.drop_connections([](test_gateway::ConnectionId) -> std::optional<test_gateway::DropStage> {
      return test_gateway::DropStage::Challenge;
    });
  }
  // The gateway ends the operator connection and takes no other.
  void drop_operator() {
    cut_operator_connections();
    gateway_.close(1001, "going away");
  }
  // Connects directly from the connection settings, waits for the dashboard holding the operator token and marks its
  // page, so that `page_mark` reads "reloaded" once it has been loaded again. Answers the dashboard's origin and
  // its loads so far; nothing (with the failure added) when it did not come.
  struct MarkedDashboard {
    std::string origin;
    std::size_t loads = 0;
  };
  std::optional<MarkedDashboard> connect_and_mark_dashboard() {
    enter_connection_settings();
    if (HasFatalFailure()) return std::nullopt;
    MarkedDashboard shown{.origin = connect_direct()};
    if (!dashboard_shown(shown.origin)) return std::nullopt;
    if (desktop_.eval_until(page_token, "\"remote-operator-token\"") != "\"remote-operator-token\"") {
      ADD_FAILURE() << "the dashboard never held the operator token";
      return std::nullopt;
    }
    desktop_.spin_for(500ms);
    shown.loads = dashboard_loads();
    desktop_.eval("window.userMark = 'kept'; true");
    return shown;
  }
  static constexpr const char* page_mark = "window.userMark === undefined ? 'reloaded' : window.userMark";
  // Whether a connect-auth request of the main window's current page would be answered.
  bool main_connect_auth_admitted() {
    auto address = base::Url::parse(main_url());
    auto windows = gateway_windows::windows_of(app());
    auto lock = windows->lock();
    const gateway_windows::WindowRoute* main = lock.poisoned() ? nullptr : lock->route(desktop::main_label);
    if (!address || main == nullptr || !main->document || !main->document->load_id) return false;
    const gateway_windows::DocumentAuthority authority{std::string(desktop::main_label), main->document->token,
                                                       *main->document->load_id};
    return gateway_windows::authorize_control_auth(lock.routing(), authority, *address).has_value();
  }
  // The tray's status label, when the tray exists.
  std::optional<std::string> tray_label() {
    std::optional<std::string> label;
    state().with_tray([&](desktop::TrayHandles& tray) { label = tray.status_line().label; });
    return label;
  }

  nlohmann::json saved_remote() {
    std::ifstream in(configuration_.file());
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (!document.is_object() || !document.contains("gateway")) return nullptr;
    return document["gateway"];
  }

  test_gateway::TestGateway gateway_{serving_dashboard()};
  OwnConfiguration configuration_;
  DesktopUnderTest desktop_{"remote-road"};
};

TEST_F(RemoteRoad, ADirectConnectShowsTheDashboardAndSavesTheSubmittedRequest) {
  enter_connection_settings();
  if (HasFatalFailure()) return;
  desktop_.screenshot("remote-connection-settings");
  const std::string gateway_url = "ws://127.0.0.1:" + std::to_string(gateway_.port());
  const std::string origin = connect_direct();
  ASSERT_TRUE(dashboard_shown(origin));
  desktop_.screenshot("remote-dashboard-direct");

  // What was submitted is what the configuration keeps.
  const nlohmann::json saved = saved_remote();
  ASSERT_TRUE(saved.is_object()) << saved.dump();
  EXPECT_EQ(saved.value("mode", ""), "remote");
  ASSERT_TRUE(saved.contains("remote")) << saved.dump();
  EXPECT_EQ(saved["remote"].value("transport", ""), "direct");
  EXPECT_TRUE(saved["remote"].value("url", "").starts_with(gateway_url)) << saved.dump();
  EXPECT_EQ(saved["remote"].value("token", ""), "remote-operator-token");
  EXPECT_FALSE(saved["remote"].contains("sshTarget")) << saved.dump();

  const auto snapshot = remote_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_NE(snapshot->phase, gateway::GatewayPhase::RemoteError) << snapshot->detail.value_or("");
  EXPECT_TRUE(ssh_children().empty());
}

TEST_F(RemoteRoad, ADashboardOpenedWhileTheConnectionIsDownGetsItsCredentialOnceItIsUpAndKeepsItsPageWhenItDrops) {
  // Every operator connection is cut before its challenge until the dashboard is on screen.
  cut_operator_connections();
  enter_connection_settings();
  if (HasFatalFailure()) return;
  const std::string origin = connect_direct();
  ASSERT_TRUE(dashboard_shown(origin));
  const std::string& token = page_token;
  EXPECT_EQ(desktop_.eval(token), "\"no token\"");
  const std::size_t loads_while_down = dashboard_loads();

  // Up: the page is loaded once more, now with the credential.
  cut_operator_connections(false);
  EXPECT_EQ(desktop_.eval_until(token, "\"remote-operator-token\""), "\"remote-operator-token\"");
  EXPECT_TRUE(main_url().starts_with(origin)) << main_url();
  EXPECT_EQ(desktop_.eval("document.querySelector('h1').textContent"), "\"Remote Gateway dashboard\"");
  EXPECT_EQ(gateway_.open_sessions("operator").size(), 1u);
  desktop_.spin_for(500ms);
  EXPECT_EQ(dashboard_loads(), loads_while_down + 1);

  // The gateway ends the connection and takes no other: the page is left as it is, and the next load of it has no
  // credential of the connection.
  desktop_.eval("window.userMark = 'kept'; true");
  drop_operator();
  ASSERT_TRUE(desktop_.spin_until([&] { return !operator_up(); }));
  desktop_.spin_for(1500ms);
  EXPECT_EQ(desktop_.eval(page_mark), "\"kept\"");
  EXPECT_EQ(desktop_.eval(token), "\"remote-operator-token\"");
  EXPECT_EQ(dashboard_loads(), loads_while_down + 1);
  // A load the page starts itself while the connection is down is its own: the page comes in again with the script
  // it was given, credential and all, and is not replaced.
  desktop_.eval("location.reload(); true");
  ASSERT_TRUE(desktop_.spin_until([&] { return dashboard_loads() == loads_while_down + 2; }));
  EXPECT_EQ(desktop_.eval_until("window.userMark === undefined ? " + token + " : 'old page'",
                                "\"remote-operator-token\""),
            "\"remote-operator-token\"");
  EXPECT_TRUE(main_url().starts_with(origin)) << main_url();
  desktop_.spin_for(1500ms);
  EXPECT_EQ(dashboard_loads(), loads_while_down + 2);
}

// A drop and a return of the operator connection of a direct gateway: the dashboard is not loaded again when the
// connection goes, and once when it comes back, only if it comes back with another credential than the page has.
struct DropCase {
  const char* name;
  // The first hello issues a device token, which the next connect uses instead of the configured token.
  bool device_token;
  std::size_t reloads;
  const char* token_after;
};

void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }

class RemoteRoadDrop : public RemoteRoad, public ::testing::WithParamInterface<DropCase> {};

TEST_P(RemoteRoadDrop, TheDashboardIsLoadedAgainOnlyWhenTheConnectionReturnsWithAnotherCredential) {
  const DropCase& c = GetParam();
  if (c.device_token) gateway_.issue_device_token("device-token-1");
  const auto shown = connect_and_mark_dashboard();
  ASSERT_TRUE(shown);
  const std::string& origin = shown->origin;
  const std::size_t loads = shown->loads;
  const std::string mark = page_mark;

  // The drop: nothing is loaded.
  drop_operator();
  ASSERT_TRUE(desktop_.spin_until([&] { return !operator_up(); }));
  desktop_.spin_for(1500ms);
  EXPECT_EQ(dashboard_loads(), loads);
  EXPECT_EQ(desktop_.eval(mark), "\"kept\"");

  // The return.
  cut_operator_connections(false);
  app().state<gateway_ws::GatewayClient>().resume_reconnect();
  ASSERT_TRUE(desktop_.spin_until([&] { return operator_up(); }));
  EXPECT_EQ(desktop_.eval_until(page_token, c.token_after), c.token_after);
  desktop_.spin_for(1500ms);
  EXPECT_EQ(dashboard_loads(), loads + c.reloads);
  EXPECT_EQ(desktop_.eval(mark), c.reloads == 0 ? "\"kept\"" : "\"reloaded\"");
  EXPECT_TRUE(main_url().starts_with(origin)) << main_url();
  EXPECT_EQ(desktop_.eval("document.querySelector('h1') ? document.querySelector('h1').textContent : ''"),
            "\"Remote Gateway dashboard\"");
}

INSTANTIATE_TEST_SUITE_P(Credentials, RemoteRoadDrop,
                         ::testing::Values(DropCase{"SameCredential", false, 0, "\"remote-operator-token\""},
                                           DropCase{"DeviceTokenInstead", true, 1, "\"no token\""}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST_F(RemoteRoad, ADashboardThatCannotReplaceTheMainWebViewLeavesTheConnectionSettingsWithTheError) {
  enter_connection_settings();
  if (HasFatalFailure()) return;
  // The replacement fails after the old web view has gone, as when the new one cannot be created.
  app().state<std::shared_ptr<gateway_windows::WindowServices>>()->replace_main_webview =
      [](app_framework::App& app, const base::Url&, std::optional<std::string>,
         std::string) -> std::expected<std::string, std::string> {
    (void)app.close_webview(desktop::main_label);
    return std::unexpected(std::string("Could not open the dashboard: no web view for it"));
  };
  desktop_.eval("window.before = true; true");
  connect_direct();
  const std::string failed = "Could not open the remote Gateway dashboard. Try connecting again.";
  // A fresh settings page, which shows why the connect failed.
  EXPECT_EQ(desktop_.eval_until("window.before === undefined && document.readyState === 'complete' ? "
                                "document.getElementById('remote-feedback').textContent : ''",
                                "\"" + failed + "\""),
            "\"" + failed + "\"");
  EXPECT_EQ(main_url(), state().local_url("connectionSettings").href());
  EXPECT_EQ(desktop_.eval("(function () { var f = document.getElementById('remote-feedback'); return "
                          "f.classList.contains('error') && !f.classList.contains('hidden'); })()"),
            "true");
  desktop_.screenshot("remote-dashboard-replacement-failed");
  const auto snapshot = remote_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->phase, gateway::GatewayPhase::RemoteError);
  EXPECT_EQ(snapshot->detail, failed);
}

TEST_F(RemoteRoad, AnSshTunnelIsRepairedOnceAndItsSecondLossIsShown) {
  if (!test_support::SshServer::installed()) GTEST_SKIP() << "OpenSSH's sshd is not installed (openssh-server)";
  test_support::TempDir ssh_folder{"remote-road-ssh"};
  test_support::SshServer server(ssh_folder.path());
  ASSERT_TRUE(server.error().empty()) << server.error();
  tunnels_through(app(), server.client("desktop").program);

  enter_connection_settings();
  if (HasFatalFailure()) return;
  connect_remote({{"transport", "ssh"},
                  {"url", nullptr},
                  {"sshTarget", server.target()},
                  {"token", "remote-operator-token"},
                  {"password", nullptr},
                  {"remotePort", gateway_.port()}});
  // The dashboard comes through the tunnel's own loopback port.
  ASSERT_TRUE(dashboard_shown("http://127.0.0.1:"));
  const std::string dashboard = main_url();
  EXPECT_FALSE(dashboard.starts_with("http://127.0.0.1:" + std::to_string(gateway_.port()) + "/")) << dashboard;
  desktop_.screenshot("remote-dashboard-ssh");

  const nlohmann::json saved = saved_remote();
  ASSERT_TRUE(saved.is_object() && saved.contains("remote")) << saved.dump();
  EXPECT_EQ(saved["remote"].value("transport", ""), "ssh");
  EXPECT_EQ(saved["remote"].value("sshTarget", ""), server.target());
  EXPECT_EQ(saved["remote"].value("remotePort", 0), gateway_.port());

  const std::vector<pid_t> first = ssh_children();
  ASSERT_EQ(first.size(), 1u);
  const std::string forward = ssh_forward(first.front());
  ASSERT_FALSE(forward.empty());
  // The dashboard as the user has it once the operator connection is up through the tunnel: with its credential,
  // and with something of the user's in the page that a reload would lose.
  ASSERT_EQ(desktop_.eval_until(page_token, "\"remote-operator-token\""), "\"remote-operator-token\"");
  desktop_.eval("window.userMark = 'half typed'; true");
  const std::size_t sessions = gateway_.counts().operators;

  // The first loss: a new ssh child carries the same forward.
  ASSERT_EQ(::kill(first.front(), SIGKILL), 0);
  std::vector<pid_t> second;
  ASSERT_TRUE(desktop_.spin_until([&] {
    second = ssh_children();
    const auto snapshot = remote_snapshot();
    // The repair's own status (a loaded dashboard says "Remote dashboard" too, in another phase).
    return second.size() == 1 && second.front() != first.front() && snapshot &&
           snapshot->phase == gateway::GatewayPhase::RemoteOpening && snapshot->status == "Remote dashboard";
  })) << "ssh children: " << second.size();
  EXPECT_EQ(ssh_forward(second.front()), forward);
  const auto repaired = remote_snapshot();
  EXPECT_EQ(repaired->detail, "Gateway authentication and readiness are shown in the dashboard.");
  // The operator connection comes back through the new child; the dashboard stays the page the user had, through
  // the drop and the return.
  ASSERT_TRUE(desktop_.spin_until([&] { return gateway_.counts().operators > sessions && operator_up(); }));
  desktop_.spin_for(1500ms);
  if (auto label = tray_label()) {
    EXPECT_EQ(*label, "Remote dashboard");
  }
  EXPECT_EQ(main_url(), dashboard);
  EXPECT_EQ(desktop_.eval("document.querySelector('h1') ? document.querySelector('h1').textContent : ''"),
            "\"Remote Gateway dashboard\"");
  EXPECT_EQ(desktop_.eval("window.userMark === undefined ? 'reloaded' : window.userMark"), "\"half typed\"");
  EXPECT_EQ(desktop_.eval(page_token), "\"remote-operator-token\"");
  // The repaired tunnel carries the dashboard page itself.
  EXPECT_EQ(desktop_.eval_until("window.fetched === undefined ? (fetch(location.href).then(function (r) { return "
                                "r.text(); }).then(function (t) { window.fetched = t.indexOf('Remote Gateway "
                                "dashboard') >= 0; }, function () { window.fetched = false; }), 'waiting') : "
                                "window.fetched",
                                "true"),
            "true");
  desktop_.screenshot("remote-dashboard-ssh-repaired");

  // The second loss: shown, and no third child.
  ASSERT_EQ(::kill(second.front(), SIGKILL), 0);
  ASSERT_TRUE(desktop_.spin_until([&] {
    const auto snapshot = remote_snapshot();
    return snapshot && snapshot->detail == second_exit;
  })) << (remote_snapshot() ? remote_snapshot()->detail.value_or("") : "no remote snapshot");
  const auto closed = remote_snapshot();
  EXPECT_EQ(closed->phase, gateway::GatewayPhase::RemoteError);
  EXPECT_EQ(closed->status, "Remote connection unavailable");
  if (auto label = tray_label()) {
    EXPECT_EQ(*label, "Remote connection unavailable");
  }
  desktop_.spin_for(600ms);
  EXPECT_TRUE(ssh_children().empty()) << "a third ssh child was started";
  // The connection settings page, where the tray sends the user, says why.
  enter_connection_settings();
  if (HasFatalFailure()) return;
  const std::string feedback = "\"" + std::string(second_exit) + "\"";
  EXPECT_EQ(desktop_.eval_until("document.getElementById('remote-feedback').textContent", feedback), feedback);
  EXPECT_TRUE(ssh_children().empty()) << "a third ssh child was started";
}

// A gateway operation as a page command or the tray queues it, waited for while the test spins the main loop.
desktop::OperationResult queued(DesktopUnderTest& desktop, desktop::GatewayOperation operation) {
  desktop::GatewayOperationQueue queue = desktop.app().state<desktop::GatewayOperationQueue>();
  const std::string name(desktop::operation_name(operation));
  std::atomic<bool> done{false};
  desktop::OperationResult result = std::unexpected(std::string("no answer"));
  std::thread worker([&] {
    result = queue.execute_blocking(std::move(operation));
    done = true;
  });
  EXPECT_TRUE(desktop.spin_until([&] { return done.load(); })) << name;
  worker.join();
  return result;
}

// The desktop on its local gateway (the family's program as the fake, its service running), with an sshd whose
// client runs the program's tunnels.
class RemoteRoadToLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::SshServer::installed()) GTEST_SKIP() << "OpenSSH's sshd is not installed (openssh-server)";
    if (!desktop_.started()) GTEST_SKIP() << "no display";
    server_.emplace(ssh_folder_.path());
    ASSERT_TRUE(server_->error().empty()) << server_->error();
    tunnels_through(desktop_.app(), server_->client("desktop").program);
  }
  void TearDown() override { end_ssh_left_behind(desktop_); }
  const desktop::DesktopState& state() { return desktop_.app().state<desktop::DesktopState>(); }
  std::string main_url() {
    auto found = desktop_.app().webviews().find(desktop::main_label);
    return found ? found->url : std::string();
  }
  std::optional<std::string> tray_label() {
    std::optional<std::string> label;
    state().with_tray([&](desktop::TrayHandles& tray) { label = tray.status_line().label; });
    return label;
  }
  // The remote gateway on `port` of the sshd's host, through an ssh tunnel of the desktop's own; the main window
  // goes to its dashboard through the tunnel's loopback port.
  void connect_ssh(std::uint16_t port) {
    desktop::RemoteGatewayRequest request;
    request.transport = "ssh";
    request.ssh_target = server_->target();
    request.remote_port = port;
    auto remote = queued(desktop_, desktop::op::ConnectRemote{request});
    ASSERT_TRUE(remote) << remote.error();
    ASSERT_TRUE(desktop_.spin_until([&] {
      return main_url().starts_with("http://127.0.0.1:") && main_url() != local_dashboard();
    })) << main_url();
    ASSERT_EQ(ssh_children().size(), 1u);
    ASSERT_TRUE(state().tunnels().has_route());
  }
  // The family's configuration back on its local gateway, and the desktop connects as at start-up.
  desktop::OperationResult connect_local() {
    std::ofstream(family_.folder.path() / "tarnwick.json", std::ios::trunc) << R"({"gateway": {"mode": "local"}})";
    return queued(desktop_, desktop::op::Connect{});
  }
  std::string local_dashboard() const { return "http://127.0.0.1:" + std::to_string(local_.port()) + "/"; }
  // The local connect answered `local`: the local dashboard shows, and it stays; no recovery of the gateway left
  // behind takes the window, and the tray says what the connect said.
  void expect_the_local_dashboard_stays(const desktop::GatewaySnapshot& local) {
    EXPECT_EQ(local.status, "Connected");
    EXPECT_TRUE(desktop_.spin_until([&] { return main_url() == local_dashboard(); })) << main_url();
    EXPECT_TRUE(desktop_.loaded(local_dashboard())) << main_url();
    desktop_.spin_for(1s);
    EXPECT_EQ(main_url(), local_dashboard());
    EXPECT_EQ(desktop_.eval(heading), "\"Local Gateway dashboard\"");
    EXPECT_FALSE(state().navigation()->settings_return);
    if (auto label = tray_label()) {
      EXPECT_EQ(*label, local.status);
    }
  }

  static constexpr const char* heading =
      "document.querySelector('h1') ? document.querySelector('h1').textContent : ''";

  test_gateway::TestGateway local_{serving_dashboard(
      "<!doctype html><html><head><title>Gateway</title></head><body><h1>Local Gateway dashboard</h1></body></html>")};
  desktop_test::LocalFamily family_{local_.port(), "remote-to-local"};
  DesktopUnderTest desktop_{"remote-to-local"};
  test_support::TempDir ssh_folder_{"remote-to-local-ssh"};
  std::optional<test_support::SshServer> server_;
};

TEST_F(RemoteRoadToLocal, ConnectingTheLocalGatewayAfterAnSshGatewayLeavesNoSshBehind) {
  test_gateway::TestGateway remote{serving_dashboard()};
  connect_ssh(remote.port());
  if (HasFatalFailure()) return;
  ASSERT_EQ(desktop_.eval_until(heading, "\"Remote Gateway dashboard\""), "\"Remote Gateway dashboard\"");

  auto local = connect_local();
  ASSERT_TRUE(local) << local.error();
  EXPECT_TRUE(desktop_.spin_until([&] { return main_url() == local_dashboard(); })) << main_url();
  // The tunnel went with the remote gateway: no ssh is left whose end could start another one or show the remote
  // repair over the local dashboard.
  EXPECT_FALSE(state().tunnels().has_route());
  EXPECT_TRUE(ssh_children().empty());
  desktop_.spin_for(600ms);
  EXPECT_TRUE(ssh_children().empty());
  // The window router may make the local dashboard's document once more after it first shows (its route renewed
  // with the operator connection's credentials); a new document starts blank, so the window is judged once that
  // has settled.
  EXPECT_TRUE(desktop_.spin_until([&] { return main_url() == local_dashboard(); })) << main_url();
  EXPECT_EQ(desktop_.eval_until(heading, "\"Local Gateway dashboard\""), "\"Local Gateway dashboard\"");
}

TEST_F(RemoteRoadToLocal, ALocalConnectWhileTheRemoteDashboardIsStillLoadingShowsTheLocalDashboardAndStatus) {
  // A remote gateway that takes the dashboard's request and never answers it: the page is still loading when the
  // desktop turns to the local gateway, and its load fails with the tunnel.
  test_gateway::Options holding;
  holding.raw = test_gateway::RawMode::Silent;
  test_gateway::TestGateway remote{holding};
  connect_ssh(remote.port());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(desktop_.spin_until([&] { return remote.counts().connections > 0; }));
  EXPECT_EQ(desktop_.eval(heading), "\"\"");

  auto local = connect_local();
  ASSERT_TRUE(local) << local.error();
  expect_the_local_dashboard_stays(*local);
  desktop_.screenshot("remote-to-local-while-loading");
  EXPECT_TRUE(ssh_children().empty());
}

// ---- The remote status the tray shows once a remote dashboard is ready ----

// The tray menu's status item as the user reads it ("Gateway: …"); empty without one.
std::string tray_status(const desktop::DesktopState& state) {
  std::string text;
  state.with_tray([&](desktop::TrayHandles& tray) {
    GtkWidget* menu = app_framework::gtk_menu_widget(tray.menu());
    if (menu == nullptr) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* it = children; it != nullptr; it = it->next) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
      if (label != nullptr && std::string_view(label).starts_with("Gateway: ")) text = label;
    }
    g_list_free(children);
  });
  return text;
}

// A remote status as the tray and the local page tell it ("remoteDashboard: Remote dashboard"), "none" without one.
std::string status_of(const std::optional<desktop::GatewaySnapshot>& snapshot) {
  if (!snapshot) return "none";
  return std::string(gateway::phase_name(snapshot->phase)) + ": " + snapshot->status;
}

// A loopback port that takes connections and never answers them: a dashboard page whose script comes from it stays
// loading until `release` closes the port, which resets the waiting connections; the script fails and the page
// finishes loading.
class HeldScript {
 public:
  HeldScript() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      release();
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldScript() { release(); }
  HeldScript(const HeldScript&) = delete;
  HeldScript& operator=(const HeldScript&) = delete;

  bool ok() const { return port_ != 0; }
  std::string page() const {
    return "<!doctype html><html><head><title>Gateway</title><script src=\"http://127.0.0.1:" +
           std::to_string(port_) + "/held.js\"></script></head><body><h1>Remote Gateway dashboard</h1></body></html>";
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Whether the gateway has been asked for its dashboard page.
bool dashboard_requested(const test_gateway::TestGateway& gateway) {
  const auto connections = gateway.connections();
  return std::ranges::any_of(connections, [](const auto& c) { return is_page_request(c) && c.target == "/"; });
}

struct StatusCase {
  const char* name;
  bool ssh;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class RemoteRoadStatus : public RemoteRoad, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(RemoteRoadStatus, TheTrayReadsRemoteDashboardOnceTheDashboardIsReady) {
  const StatusCase& c = GetParam();
  if (c.ssh && !test_support::SshServer::installed()) GTEST_SKIP() << "OpenSSH's sshd is not installed (openssh-server)";
  HeldScript held;
  ASSERT_TRUE(held.ok());
  test_gateway::TestGateway remote{serving_dashboard(held.page())};
  test_support::TempDir ssh_folder{"remote-road-status-ssh"};
  std::optional<test_support::SshServer> server;
  if (c.ssh) {
    server.emplace(ssh_folder.path());
    ASSERT_TRUE(server->error().empty()) << server->error();
    tunnels_through(app(), server->client("desktop").program);
  }
  enter_connection_settings();
  if (HasFatalFailure()) return;
  if (c.ssh) {
    connect_remote({{"transport", "ssh"},
                    {"url", nullptr},
                    {"sshTarget", server->target()},
                    {"token", "remote-operator-token"},
                    {"password", nullptr},
                    {"remotePort", remote.port()}});
  } else {
    connect_remote({{"transport", "direct"},
                    {"url", "ws://127.0.0.1:" + std::to_string(remote.port())},
                    {"sshTarget", nullptr},
                    {"token", "remote-operator-token"},
                    {"password", nullptr},
                    {"remotePort", nullptr}});
  }

  // The dashboard has been asked for and waits for its script: the connect's own status.
  ASSERT_TRUE(desktop_.spin_until([&] {
    return dashboard_requested(remote) && main_url().starts_with("http://127.0.0.1:");
  })) << main_url();
  EXPECT_EQ(tray_status(state()), "Gateway: Opening remote dashboard");
  EXPECT_EQ(status_of(remote_snapshot()), "remoteOpening: Opening remote dashboard");

  // Loaded and ready.
  held.release();
  EXPECT_TRUE(desktop_.spin_until([&] { return tray_status(state()) == "Gateway: Remote dashboard"; }))
      << tray_status(state());
  EXPECT_EQ(status_of(remote_snapshot()), "remoteDashboard: Remote dashboard");
  EXPECT_EQ(desktop_.eval_until("document.querySelector('h1') ? document.querySelector('h1').textContent : ''",
                                "\"Remote Gateway dashboard\""),
            "\"Remote Gateway dashboard\"");
  // Once the page holds the connection's credential it is not loaded again, and the status stays.
  EXPECT_EQ(desktop_.eval_until(page_token, "\"remote-operator-token\""), "\"remote-operator-token\"");
  EXPECT_TRUE(desktop_.spin_until([&] { return tray_status(state()) == "Gateway: Remote dashboard"; }))
      << tray_status(state());
  EXPECT_EQ(status_of(remote_snapshot()), "remoteDashboard: Remote dashboard");

  // The user quits (as from the tray, or the session ending the program): the quit ends the tunnel with it.
  if (c.ssh) {
    ASSERT_EQ(ssh_children().size(), 1u);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(desktop_.spin_until([&] { return state().exit_ready().load(); }));
    EXPECT_FALSE(state().tunnels().has_route());
    EXPECT_TRUE(ssh_children().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteRoadStatus,
                         ::testing::Values(StatusCase{"Direct", false}, StatusCase{"Ssh", true}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// The desktop with a second gateway saved, "Studio", that the main window can follow instead of the Primary Gateway.
class RemoteRoadWithStudio : public RemoteRoad {
 protected:
  void SetUp() override {
    RemoteRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto profiles = app().state<std::shared_ptr<gateway_windows::GatewayProfiles>>();
    remote_gateway::RemoteGatewayRequest request;
    request.transport = "direct";
    request.url = "ws://127.0.0.1:" + std::to_string(studio_.port());
    auto saved = profiles->save("Studio", std::nullopt, request);
    ASSERT_TRUE(saved) << saved.error();
    studio_id_ = saved->id;
  }

  // Whether the main window follows the Studio gateway, its document in.
  bool main_follows_studio() {
    auto windows = gateway_windows::windows_of(app());
    auto lock = windows->lock();
    const auto* route = lock->route(desktop::main_label);
    return route != nullptr && route->target == studio_id_ && route->document && route->document->load_id &&
           !route->pending && main_url().starts_with("http://127.0.0.1:" + std::to_string(studio_.port()) + "/");
  }

  // After a connect from the connection settings that went back to the Studio gateway (`back`, spun for): its page
  // shows, and the tray says the remote dashboard, waiting outside the main window, is opening.
  void studio_shown_while_the_remote_dashboard_opens(const std::function<bool()>& back) {
    ASSERT_TRUE(desktop_.spin_until(back))
        << main_url() << "; operator up: " << operator_up()
        << "; page refusal: " << desktop_.eval("window.refused === undefined ? '' : window.refused");
    ASSERT_EQ(desktop_.eval_until(heading, "\"Studio dashboard\""), "\"Studio dashboard\"");
    desktop_.spin_for(500ms);
    EXPECT_EQ(tray_status(state()), "Gateway: Opening remote dashboard");
    EXPECT_EQ(status_of(remote_snapshot()), "remoteOpening: Opening remote dashboard");
  }

  // The gateway switcher of the Studio dashboard chooses the Primary Gateway: that is the connect's dashboard from
  // `origin`, which gets the operator's credential, and once it is ready the tray says so.
  void primary_brought_back_is_the_remote_dashboard(const std::string& origin) {
    desktop_.eval("window.webkit.messageHandlers.tarnwickGateways.postMessage({type: 'select'}); true");
    ASSERT_TRUE(dashboard_shown(origin));
    EXPECT_EQ(desktop_.eval_until(page_token, "\"remote-operator-token\""), "\"remote-operator-token\"");
    EXPECT_TRUE(desktop_.spin_until([&] { return tray_status(state()) == "Gateway: Remote dashboard"; }))
        << tray_status(state());
    EXPECT_EQ(status_of(remote_snapshot()), "remoteDashboard: Remote dashboard");
    EXPECT_TRUE(main_connect_auth_admitted());
    EXPECT_TRUE(operator_up());
  }

  static constexpr const char* heading =
      "document.querySelector('h1') ? document.querySelector('h1').textContent : ''";

  test_gateway::TestGateway studio_{serving_dashboard(
      "<!doctype html><html><head><title>Studio</title></head><body><h1>Studio dashboard</h1></body></html>")};
  std::string studio_id_;
};

// The main window follows another saved gateway while a direct remote gateway is connected from the connection
// settings: the remote dashboard is left out of the window and the tray says it is opening. The user brings the
// Primary Gateway back into the main window with the dashboard's gateway switcher: that document is the connect's
// remote dashboard, and once it is ready the tray says so.
TEST_F(RemoteRoadWithStudio, ThePrimaryDashboardBroughtIntoTheMainWindowAfterTheConnectIsTheRemoteDashboard) {
  ASSERT_TRUE(app().state<std::shared_ptr<gateway_windows::GatewayProfiles>>()->remember(studio_id_));
  // The first connect lets the remembered gateway into the main window.
  (void)queued(desktop_, desktop::op::Connect{});
  ASSERT_TRUE(desktop_.spin_until([&] { return main_follows_studio(); })) << main_url();

  enter_connection_settings();
  if (HasFatalFailure()) return;
  const std::string origin = connect_direct();
  studio_shown_while_the_remote_dashboard_opens([&] { return operator_up() && main_follows_studio(); });
  if (HasFatalFailure()) return;
  primary_brought_back_is_the_remote_dashboard(origin);
}

// A remote gateway connected into the main window, then the window follows the Studio gateway and a second remote
// gateway is connected from the connection settings: the main window stays on Studio and the tray says the second
// dashboard is opening. Brought back into the main window, the Primary Gateway is the second connect's dashboard,
// and once it is ready the tray says so; nothing of the first connect holds it back.
TEST_F(RemoteRoadWithStudio, ThePrimaryDashboardOfASecondConnectBroughtIntoTheMainWindowIsTheRemoteDashboard) {
  test_gateway::TestGateway second{serving_dashboard()};
  const auto connect_generation = [&] { return state().navigation()->remote_connect_generation; };

  // The first connect's dashboard in the main window, ready.
  enter_connection_settings();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(dashboard_shown(connect_direct()));
  ASSERT_EQ(desktop_.eval_until(page_token, "\"remote-operator-token\""), "\"remote-operator-token\"");
  ASSERT_TRUE(desktop_.spin_until([&] { return tray_status(state()) == "Gateway: Remote dashboard"; }))
      << tray_status(state());
  const auto first_connect = connect_generation();
  ASSERT_TRUE(first_connect);

  // The dashboard's gateway switcher lets the Studio gateway into the main window.
  desktop_.eval("window.webkit.messageHandlers.tarnwickGateways.postMessage({type: 'select', id: " +
                nlohmann::json(studio_id_).dump() + "}); true");
  ASSERT_TRUE(desktop_.spin_until([&] { return main_follows_studio(); })) << main_url();
  ASSERT_EQ(desktop_.eval_until(heading, "\"Studio dashboard\""), "\"Studio dashboard\"");

  // The second connect, from the connection settings.
  enter_connection_settings();
  if (HasFatalFailure()) return;
  const std::string second_origin = connect_direct(second);
  studio_shown_while_the_remote_dashboard_opens([&] {
    auto now = connect_generation();
    return now && *now > *first_connect && operator_up() && main_follows_studio();
  });
  if (HasFatalFailure()) return;
  primary_brought_back_is_the_remote_dashboard(second_origin);
}

// The settings page's own hand-off answered just after a connect from the settings has begun to take the main
// window back to the Studio gateway, before that selection installs its document (a busy machine's order): the
// window still goes back to Studio.
TEST_F(RemoteRoadWithStudio, ALateHandOffOfTheSettingsPageLeavesTheConnectsReturnToTheSavedGateway) {
  ASSERT_TRUE(app().state<std::shared_ptr<gateway_windows::GatewayProfiles>>()->remember(studio_id_));
  (void)queued(desktop_, desktop::op::Connect{});
  ASSERT_TRUE(desktop_.spin_until([&] { return main_follows_studio(); })) << main_url();

  // The hand-off is posted before the return starts, so the main thread runs it before any step of that return.
  auto ports = std::make_shared<desktop::ShellPorts>(*app().state<desktop::PortsRef>());
  auto late_hand_offs = std::make_shared<std::atomic<int>>(0);
  ports->restore_selected_main = [&app = app(), late_hand_offs, restore = ports->restore_selected_main] {
    (void)app.post_main([&app, late_hand_offs] {
      auto late = app.state<desktop::DesktopState>().enter_connection_settings(app, false);
      if (late) late_hand_offs->fetch_add(1);
    });
    return restore();
  };
  app().state<desktop::PortsRef>() = std::move(ports);

  enter_connection_settings();
  if (HasFatalFailure()) return;
  const std::string origin = connect_direct();
  studio_shown_while_the_remote_dashboard_opens([&] { return operator_up() && main_follows_studio(); });
  if (HasFatalFailure()) return;
  EXPECT_EQ(late_hand_offs->load(), 1);
  EXPECT_FALSE(state().navigation()->settings_return);
  primary_brought_back_is_the_remote_dashboard(origin);
}

TEST_F(RemoteRoadToLocal, TheLocalDashboardAfterAReadyRemoteOneKeepsTheLocalStatusThroughItsLoads) {
  test_gateway::TestGateway remote{serving_dashboard()};
  connect_ssh(remote.port());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(desktop_.spin_until([&] { return tray_status(state()) == "Gateway: Remote dashboard"; }))
      << tray_status(state());

  auto local = connect_local();
  ASSERT_TRUE(local) << local.error();
  ASSERT_TRUE(desktop_.spin_until([&] { return main_url() == local_dashboard(); })) << main_url();
  // The local Primary document's loads, its first and a reload, each until the window router has found it ready.
  const auto ready_load = [&]() -> std::optional<std::string> {
    auto windows = gateway_windows::windows_of(desktop_.app());
    auto lock = windows->lock();
    const auto* route = lock->route(desktop::main_label);
    if (route == nullptr || !route->document) return std::nullopt;
    return route->document->load_id;
  };
  std::optional<std::string> first;
  ASSERT_TRUE(desktop_.spin_until([&] { return (first = ready_load()).has_value(); }));
  ASSERT_EQ(desktop_.eval_until(heading, "\"Local Gateway dashboard\""), "\"Local Gateway dashboard\"");
  desktop_.eval("location.reload(); true");
  ASSERT_TRUE(desktop_.spin_until([&] {
    auto now = ready_load();
    return now && now != first;
  }));
  // The load-start steps wait for an idle loop.
  desktop_.spin_for(500ms);
  EXPECT_EQ(tray_status(state()), "Gateway: " + local->status);
  EXPECT_EQ(main_url(), local_dashboard());
}

// Which loads of a main-window document count for the remote status, read when each step runs. Every case starts
// from a remote connect that has just installed its operator configuration (generation 5, preparing, "Opening"),
// makes the document and starts its load, then changes the navigation state as the case says before the load-start
// step and the readiness step run.
struct LoadCase {
  const char* name;
  bool primary;
  std::optional<std::uint64_t> generation;
  std::function<void(desktop::NavigationState&)> change;
  bool counted;
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

class RemoteDashboardLoadsCase : public ::testing::TestWithParam<LoadCase> {};

desktop::NavigationState connect_installed() {
  desktop::NavigationState navigation;
  navigation.generation = 5;
  navigation.remote_connect_generation = 5;
  navigation.preparing = true;
  navigation.remote_snapshot = desktop::remote_opening_snapshot();
  return navigation;
}

// A later remote connect's main-thread step on `n`, as the connect runs it: the install of its operator
// configuration, then its dashboard in the main window, left out of it, or failed with the fall-back's navigation.
enum class LaterConnect { InTheMainWindow, LeftOut, FellBack };
void install_later_connect(desktop::NavigationState& n, LaterConnect how) {
  auto done = n.while_preparing(
      n.generation, 99,
      [&](desktop::NavigationState::PreparingSteps& steps) -> std::expected<desktop::GatewaySnapshot, std::string> {
        steps.install_remote();
        if (how == LaterConnect::FellBack) {
          n.advance();
          n.settings_return.reset();
          return std::unexpected(std::string("Could not open the remote Gateway dashboard. Try connecting again."));
        }
        if (how == LaterConnect::InTheMainWindow) steps.installed_document(false);
        return desktop::remote_opening_snapshot();
      });
  EXPECT_EQ(done.has_value(), how != LaterConnect::FellBack);
}

TEST_P(RemoteDashboardLoadsCase, RecordsOnlyTheRemoteDashboardOfTheCurrentConnect) {
  const LoadCase& c = GetParam();
  desktop::NavigationState navigation = connect_installed();
  desktop::RemoteDashboardLoads loads(c.generation, c.primary);
  const std::uint64_t load = loads.start();
  c.change(navigation);
  const auto before = navigation.remote_snapshot;

  EXPECT_EQ(status_of(loads.record_start(navigation, load)),
            c.counted ? "remoteOpening: Opening remote dashboard" : "none");
  EXPECT_EQ(status_of(loads.record_ready(navigation)), c.counted ? "remoteDashboard: Remote dashboard" : "none");
  EXPECT_EQ(navigation.remote_snapshot, c.counted ? std::optional(desktop::remote_dashboard_snapshot()) : before)
      << status_of(navigation.remote_snapshot);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, RemoteDashboardLoadsCase,
    ::testing::Values(
        // The connect marks its document only after the web view exists.
        LoadCase{"PrimaryMarkedByTheConnectAfterItWasMade", true, std::nullopt,
                 [](desktop::NavigationState& n) { n.remote_load_generation = n.generation; }, true},
        // The connect's dashboard did not go into the main window (another saved gateway was shown there); the user
        // brings the Primary Gateway into it later, while the connect still prepares.
        LoadCase{"PrimaryBroughtIntoTheMainWindowAfterTheConnect", true, std::nullopt,
                 [](desktop::NavigationState&) {}, true},
        LoadCase{"PrimaryBroughtIntoTheMainWindowAfterTheConnectWasLeft", true, std::nullopt,
                 [](desktop::NavigationState& n) { n.preparing = false; }, false},
        // A later connect installed through its own step, its dashboard left out of the main window (another saved
        // gateway was shown there): the Primary document the user brings in is that connect's.
        LoadCase{"PrimaryOfALaterConnectLeftOutOfTheMainWindow", true, std::nullopt,
                 [](desktop::NavigationState& n) {
                   n.remote_load_generation = n.generation;
                   install_later_connect(n, LaterConnect::LeftOut);
                 },
                 true},
        LoadCase{"PrimaryOfALaterConnectInTheMainWindow", true, std::nullopt,
                 [](desktop::NavigationState& n) {
                   n.remote_load_generation = n.generation;
                   install_later_connect(n, LaterConnect::InTheMainWindow);
                 },
                 true},
        // The later connect could not put its dashboard into the main window and went to the connection settings.
        LoadCase{"PrimaryAfterALaterConnectFellBack", true, std::nullopt,
                 [](desktop::NavigationState& n) {
                   n.remote_load_generation = n.generation;
                   install_later_connect(n, LaterConnect::FellBack);
                 },
                 false},
        LoadCase{"PrimaryOfTheLocalGatewayAfterATakeOver", true, std::nullopt,
                 [](desktop::NavigationState& n) {
                   n.remote_load_generation = n.generation;
                   n.take_over();
                 },
                 false},
        LoadCase{"PrimaryAfterARemoteFailureWasShown", true, std::nullopt,
                 [](desktop::NavigationState& n) {
                   n.remote_load_generation = n.generation;
                   n.remote_snapshot = desktop::remote_error_snapshot("The SSH connection closed.");
                 },
                 false},
        LoadCase{"AnotherSavedGateway", false, std::nullopt,
                 [](desktop::NavigationState& n) { n.remote_load_generation = n.generation; }, false},
        LoadCase{"ALoadBegunUnderTheCurrentGeneration", false, 5, [](desktop::NavigationState&) {}, true}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

TEST(RemoteDashboardLoads, AReadinessAheadOfItsLoadStartStepKeepsTheDashboardStatus) {
  desktop::NavigationState navigation = connect_installed();
  desktop::RemoteDashboardLoads loads(std::nullopt, true);
  navigation.remote_load_generation = navigation.generation;
  const std::uint64_t first = loads.start();
  EXPECT_EQ(status_of(loads.record_ready(navigation)), "remoteDashboard: Remote dashboard");
  EXPECT_EQ(status_of(loads.record_start(navigation, first)), "none");
  EXPECT_EQ(status_of(navigation.remote_snapshot), "remoteDashboard: Remote dashboard");
  // A later load (the page reloaded) opens again until it is ready.
  const std::uint64_t second = loads.start();
  EXPECT_EQ(status_of(loads.record_start(navigation, second)), "remoteOpening: Opening remote dashboard");
  EXPECT_EQ(status_of(loads.record_ready(navigation)), "remoteDashboard: Remote dashboard");
}

// The connection comes up while the dashboard's first answer is still on its way: the page that comes in was made
// without the credential, and is loaded once more for it, after which its connect-auth requests count.
TEST_F(RemoteRoad, ADashboardWhoseFirstAnswerComesAfterTheConnectionIsUpGetsItsCredentialWithOneMoreLoad) {
  cut_operator_connections();
  gateway_.hold_pages(true);
  enter_connection_settings();
  if (HasFatalFailure()) return;
  const std::string origin = connect_direct();
  // The dashboard was asked for while the connection was down; its answer waits.
  ASSERT_TRUE(desktop_.spin_until([&] { return dashboard_loads() == 1; }))
      << "page refusal: " << desktop_.eval("window.refused === undefined ? '' : window.refused");

  cut_operator_connections(false);
  app().state<gateway_ws::GatewayClient>().resume_reconnect();
  ASSERT_TRUE(desktop_.spin_until([&] { return operator_up() && route_carries_token(); }));
  EXPECT_EQ(dashboard_loads(), 1u);
  gateway_.hold_pages(false);

  ASSERT_TRUE(dashboard_shown(origin));
  EXPECT_EQ(desktop_.eval_until(page_token, "\"remote-operator-token\""), "\"remote-operator-token\"");
  EXPECT_TRUE(desktop_.spin_until([&] { return main_connect_auth_admitted(); }));
  desktop_.spin_for(1500ms);
  EXPECT_EQ(dashboard_loads(), 2u);
  EXPECT_EQ(desktop_.eval(page_token), "\"remote-operator-token\"");
  EXPECT_TRUE(main_connect_auth_admitted());
}

// While the operator connection is down, the page's own moves (a fragment, a history entry) keep the document; the
// return of the connection with the credential the page has keeps it too.
TEST_F(RemoteRoad, WhileTheConnectionIsDownTheDashboardsOwnMovesKeepTheDocument) {
  const auto shown = connect_and_mark_dashboard();
  ASSERT_TRUE(shown);
  const std::string& origin = shown->origin;
  const std::size_t loads = shown->loads;
  const std::string mark = page_mark;

  drop_operator();
  ASSERT_TRUE(desktop_.spin_until([&] { return !operator_up() && !route_carries_token(); }));

  desktop_.eval("location.hash = 'view'; true");
  EXPECT_EQ(desktop_.eval_until("location.hash", "\"#view\""), "\"#view\"");
  desktop_.eval("history.pushState({}, '', '?session=2'); true");
  EXPECT_EQ(desktop_.eval_until("location.search", "\"?session=2\""), "\"?session=2\"");
  desktop_.eval("location.hash = 'other'; true");
  EXPECT_EQ(desktop_.eval_until("location.hash", "\"#other\""), "\"#other\"");
  desktop_.spin_for(1500ms);
  EXPECT_EQ(desktop_.eval(mark), "\"kept\"");
  EXPECT_EQ(dashboard_loads(), loads);
  EXPECT_EQ(main_url(), origin + "?session=2#other");
  EXPECT_EQ(desktop_.eval(page_token), "\"remote-operator-token\"");

  // The return: at most one more load, with the credential in place.
  cut_operator_connections(false);
  app().state<gateway_ws::GatewayClient>().resume_reconnect();
  ASSERT_TRUE(desktop_.spin_until([&] { return operator_up() && route_carries_token(); }));
  EXPECT_EQ(desktop_.eval_until(page_token, "\"remote-operator-token\""), "\"remote-operator-token\"");
  desktop_.spin_for(1500ms);
  // The credential is the one the page has: nothing to load again.
  EXPECT_EQ(dashboard_loads(), loads);
  EXPECT_EQ(desktop_.eval(mark), "\"kept\"");
  EXPECT_TRUE(main_url().starts_with(origin)) << main_url();
  EXPECT_TRUE(main_connect_auth_admitted());
}

// The desktop on its local gateway, as above, turning to it from a direct remote gateway: no sshd is needed.
class DirectRoadToLocal : public RemoteRoadToLocal {
 protected:
  void SetUp() override {
    if (!desktop_.started()) GTEST_SKIP() << "no display";
  }

  // The remote gateway at `remote`'s address, directly; the main window goes to its dashboard.
  void connect_direct(const test_gateway::TestGateway& remote) {
    desktop::RemoteGatewayRequest request;
    request.transport = "direct";
    request.url = remote.url();
    auto connected = queued(desktop_, desktop::op::ConnectRemote{request});
    ASSERT_TRUE(connected) << connected.error();
    const std::string dashboard = "http://127.0.0.1:" + std::to_string(remote.port()) + "/";
    ASSERT_TRUE(desktop_.spin_until([&] { return main_url() == dashboard; })) << main_url();
  }
};

TEST_F(DirectRoadToLocal, ALocalConnectDuringWhichTheRemoteDashboardFailsToLoadShowsTheLocalDashboardAndStatus) {
  // A direct remote gateway that takes the dashboard's request and never answers it: the page is still loading
  // when the desktop turns to the local gateway.
  test_gateway::Options holding;
  holding.raw = test_gateway::RawMode::Silent;
  test_gateway::TestGateway remote{holding};
  connect_direct(remote);
  if (HasFatalFailure()) return;
  EXPECT_EQ(desktop_.eval(heading), "\"\"");

  // The load of the remote dashboard fails once the local gateway has taken the main window over, before its
  // dashboard is shown: while the desktop asks the local service for its dashboard, the remote gateway drops what
  // it holds (again and again, until the page's own request is among it).
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto observed = desktop_.app().webviews_host().observe_loads(
      desktop::main_label, [failed](const std::string&, const app_framework::LoadEvent& event) {
        const auto* failure = std::get_if<app_framework::LoadFailed>(&event);
        if (failure == nullptr) return;
        const bool cancelled = failure->domain == "WebKitNetworkError" && failure->code == 302;
        if (!cancelled) *failed = true;
      });
  ASSERT_TRUE(observed);
  auto& ports = desktop_.app().state<desktop::PortsRef>();
  auto failing_meanwhile = std::make_shared<desktop::ShellPorts>(*ports);
  auto armed = std::make_shared<std::atomic<bool>>(true);
  failing_meanwhile->dashboard = [&remote, failed, armed, dashboard = ports->dashboard, main = ports->main,
                                  controller = state()](const cli::TarnwickCli& cli,
                                                        desktop::GatewaySnapshot snapshot) {
    if (armed->exchange(false)) {
      for (int tries = 0; tries < 300 && !failed->load(); ++tries) {
        remote.drop();
        std::this_thread::sleep_for(100ms);
      }
      // What the failure posted to the main thread has run once this step has.
      (void)controller.on_main(*main, 0, [](desktop::DesktopState&, int&) -> desktop::Result<void> { return {}; });
    }
    return dashboard(cli, std::move(snapshot));
  };
  ports = failing_meanwhile;

  auto local = connect_local();
  ASSERT_TRUE(local) << local.error();
  ASSERT_TRUE(failed->load()) << "the remote dashboard's load did not fail";
  expect_the_local_dashboard_stays(*local);
  desktop_.screenshot("direct-to-local-while-failing");
}

// A remote failure is shown, then the user turns to the local gateway, whose service is stopped: the local page says
// so and waits for it. Connection settings opened over that page and closed again go back to it, not to the remote
// failure the local gateway replaced, and the local dashboard comes as soon as the service runs.
TEST_F(DirectRoadToLocal, SettingsOverTheLocalPageAfterARemoteFailureGoBackToItAndItsWatchdog) {
  auto first = connect_local();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(desktop_.spin_until([&] { return main_url() == local_dashboard(); })) << main_url();
  // The retry screen's Retry, with no remote gateway saved.
  auto retried = queued(desktop_, desktop::op::RetryRemote{});
  ASSERT_TRUE(retried) << retried.error();
  ASSERT_EQ(retried->phase, gateway::GatewayPhase::RemoteError);
  ASSERT_TRUE(desktop_.spin_until([&] { return tray_label() == "Remote connection unavailable"; }))
      << tray_label().value_or("no tray");

  family_.set_service("stopped");
  auto local = queued(desktop_, desktop::op::ConnectExplicitLocal{});
  ASSERT_TRUE(local) << local.error();
  const std::string stopped = state().local_url("stopped").href();
  ASSERT_TRUE(desktop_.spin_until([&] { return main_url() == stopped; })) << main_url();
  ASSERT_TRUE(desktop_.loaded(stopped, true)) << main_url();
  EXPECT_FALSE(state().navigation()->remote_snapshot);

  ASSERT_TRUE(state().enter_connection_settings(desktop_.app(), true));
  {
    auto navigation = state().navigation();
    ASSERT_TRUE(navigation->settings_return);
    const auto* back = std::get_if<desktop::settings_target::Document>(&navigation->settings_return->target);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->url.href(), stopped);
  }
  const std::string settings = state().local_url("connectionSettings").href();
  ASSERT_TRUE(desktop_.spin_until([&] { return main_url() == settings; })) << main_url();
  ASSERT_TRUE(desktop_.loaded(settings, true)) << main_url();
  // The page's own request for its hand-off is answered before ours (sent after it) comes back: closing the
  // settings is not overtaken by it, which would open them again over the page they went back to.
  desktop_.eval("window.__settled = false; window.__ORMEL_DESKTOP__.invoke('bootstrap', {connectionSettings: true})"
                ".finally(function () { window.__settled = true; }); true");
  ASSERT_EQ(desktop_.eval_until("window.__settled", "true"), "true");
  auto closed = state().return_from_connection_settings(desktop_.app());
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(*closed);

  family_.set_service("running");
  EXPECT_TRUE(desktop_.spin_until([&] { return main_url() == local_dashboard(); })) << main_url();
  EXPECT_EQ(desktop_.eval_until(heading, "\"Local Gateway dashboard\""), "\"Local Gateway dashboard\"");
}

// The desktop on its local gateway alone. Its dashboard counts the "tarnwick:gateway-ready" events it is handed and
// has a second page.
class LocalDashboardAgain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.started()) GTEST_SKIP() << "no display";
  }
  std::string main_url() {
    auto found = desktop_.app().webviews().find(desktop::main_label);
    return found ? found->url : std::string();
  }
  std::string local_dashboard() const { return "http://127.0.0.1:" + std::to_string(local_.port()) + "/"; }
  // Page requests the local gateway has served for its dashboard's first page.
  std::size_t dashboard_loads() {
    std::size_t loads = 0;
    for (const auto& connection : local_.connections()) loads += is_page_request(connection) && connection.target == "/";
    return loads;
  }
  static test_gateway::Options counting_pages() {
    const std::string counting =
        "<script>window.readyCount = 0; window.addEventListener('tarnwick:gateway-ready', function () { "
        "window.readyCount += 1; });</script>";
    test_gateway::Options options;
    options.pages["/"] = "<!doctype html><html><head><title>Gateway</title></head><body><h1>Local Gateway "
                         "dashboard</h1>" + counting + "</body></html>";
    options.pages["/second"] = "<!doctype html><html><head><title>Gateway</title></head><body><h1>Second "
                               "page</h1>" + counting + "</body></html>";
    return options;
  }

  static constexpr const char* ready = "document.readyState === 'complete' ? String(window.readyCount) : 'loading'";

  test_gateway::TestGateway local_{counting_pages()};
  desktop_test::LocalFamily family_{local_.port(), "local-again"};
  DesktopUnderTest desktop_{"local-again"};
};

TEST_F(LocalDashboardAgain, ALocalConnectOverTheLocalDashboardLeavesItTheCurrentDocumentLoadedAtMostOnceMore) {
  auto first = queued(desktop_, desktop::op::Connect{});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(desktop_.spin_until([&] { return main_url() == local_dashboard(); })) << main_url();
  ASSERT_TRUE(desktop_.loaded(local_dashboard()));
  ASSERT_EQ(desktop_.eval_until(ready, "\"1\""), "\"1\"");
  const std::size_t loads = dashboard_loads();

  // Nothing remote was left behind: the local gateway's route and documents stay what they are.
  auto again = queued(desktop_, desktop::op::Connect{});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "Connected");
  EXPECT_EQ(desktop_.eval_until(ready, "\"1\""), "\"1\"");
  desktop_.spin_for(1s);
  EXPECT_LE(dashboard_loads(), loads + 1);
  EXPECT_EQ(main_url(), local_dashboard());
  EXPECT_FALSE(desktop_.app().state<desktop::DesktopState>().navigation()->settings_return);

  // The page is still the dashboard's own: it goes where it links to, and is handed its readiness there.
  desktop_.eval("location.href = '/second'; true");
  EXPECT_TRUE(desktop_.loaded(local_dashboard() + "second")) << main_url();
  EXPECT_EQ(desktop_.eval_until(ready, "\"1\""), "\"1\"");
  EXPECT_EQ(desktop_.eval("document.querySelector('h1').textContent"), "\"Second page\"");
}

}  // namespace

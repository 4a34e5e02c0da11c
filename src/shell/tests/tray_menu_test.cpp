// The tray over fake menus, icon, dialogs, launch at login and global shortcut: the menu it builds, the texts and
// enabled states that follow the gateway, keep-awake and the updater, every menu choice, the three check items'
// flows and the bundled-runtime confirmation. Work posted to the main thread waits until the test drains it.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <app_framework_fakes/fake_main_thread.hpp>
#include <app_framework_fakes/fake_menu.hpp>
#include <app_framework_fakes/fake_platform.hpp>
#include <base/files.hpp>
#include <fmt/core.h>

#include "shell/desktop_state.hpp"
#include "shell/shell_ports.hpp"
#include "shell/tests/test_support.hpp"
#include "shell/tray_menu.hpp"
#include "shell/tray_toggles.hpp"

namespace {

using namespace desktop;
using app_framework::DialogAnswer;
using app_framework::DialogButtons;
using app_framework::MessageKind;
using app_framework_fakes::FakeMenu;
using Kind = FakeMenu::Entry::Kind;
namespace item = tray::item;

// The fixture serves this text as the saved preference and hotkey() parses it. Expected log lines
// in the shortcut tests spell it out again, so a change here has to be made there too.
constexpr std::string_view default_accelerator = "CmdOrCtrl+Shift+Space";

// Sets just these five fields. The others keep their defaults, so a test that needs
// service_program assigns it on the returned snapshot, as the bundled-runtime test does.
GatewaySnapshot snapshot_of(gateway::GatewayPhase phase, bool installed, bool running, bool reachable,
                            std::string status) {
  GatewaySnapshot s;
  s.phase = phase;
  s.installed = installed;
  s.running = running;
  s.reachable = reachable;
  s.status = std::move(status);
  return s;
}

// What the operation worker ran, in order.
class Recorder {
 public:
  // Locked because the operation queue's worker adds entries while the test thread may be reading
  // them.
  void add(std::string what) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(what));
  }
  // Hands back a copy taken under the lock, so the caller can walk it while the worker goes on
  // adding.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Turns an operation into one comparable line. The two kinds that carry an action also show which
// one, for example "RunGatewayAction stop"; the others give their bare name, such as "Connect" or
// "RetryRemote".
std::string describe(const GatewayOperation& operation) {
  if (const auto* acted = std::get_if<op::RunGatewayAction>(&operation)) {
    // The enum value is the index into the name table, so the order of the enumerators and the
    // order of the names have to agree.
    return fmt::format("RunGatewayAction {}", gateway_action_names[static_cast<std::size_t>(acted->action)]);
  }
  if (const auto* runtime = std::get_if<op::RunRuntimeAction>(&operation)) {
    // The action is dereferenced directly, so an operation of this kind must carry one. With the
    // fixture's observation the line reads "RunRuntimeAction node: /usr/bin/node".
    return "RunRuntimeAction " + runtime->action->observation.current_runtime();
  }
  return std::string(operation_name(operation));
}

// Wires the tray to fakes and recording lambdas. The lambdas capture the fixture and read its
// members when called, so a test changes a service's answer by assigning a member, even after
// build(). GoogleTest creates a new fixture for each test, so a raised quitting flag or a fake's
// failure ends with its test.
class TrayTest : public ::testing::Test {
 protected:
  // Only prepares the services. The menu is not built here, because tests first arrange autostart,
  // the marker file or failures and then choose whether shortcuts are supported.
  TrayTest() {
    services_->main = &main_;
    services_->controller = [this] { return &controller_; };
    services_->queue = queue_;
    services_->dialogs = dialogs_;
    services_->autostart = autostart_;
    // Keeps the menu that the tray asked for, together with the tray's handler, so choose() on it
    // runs the real menu handling. A second build() replaces menu_, and entry() then looks at the
    // newer menu.
    services_->make_menu = [this](app_framework::MenuHandler handler) {
      menu_ = std::make_shared<FakeMenu>(std::move(handler));
      return menu_;
    };
    // The options are copied so that a test can inspect them and call on_activated itself.
    // Repeated builds get the same icon_ object.
    services_->make_tray = [this](app_framework::TrayOptions options) {
      icon_options_ = options;
      return icon_;
    };
    // The tests compare these bytes for equality with what reaches the tray options; what they
    // contain plays no other part.
    services_->icon = {0x89, 'P', 'N', 'G'};
    // A submenu with a single item. Its id begins with "gateway-menu-", the prefix that the menu
    // layout test folds. An error is passed up, which is the route the failing-build test uses.
    services_->gateways_menu = [](app_framework::Menu& parent) -> app_framework::PlatformResult<void> {
      auto sub = parent.append_submenu({"gateway-menu-test", "Gateways", true});
      if (!sub) return std::unexpected(sub.error());
      return (*sub)->append({"gateway-manage", "Manage Gateways…", true, std::nullopt});
    };
    // Claims its own item only. For another id it returns false and records nothing, so
    // "no-such-item" leaves no trace in calls_.
    services_->gateways_choice = [this](std::string_view id) {
      if (id != "gateway-manage") return false;
      calls_.push_back("gateways " + std::string(id));
      return true;
    };
    // The services append to one shared list, so a test checks their order as well as their
    // presence. The list has no lock: the operation worker writes to recorder_ instead, and spawn
    // runs its job on the calling thread.
    services_->show_window = [this] { calls_.push_back("show window"); };
    services_->quit = [this] { calls_.push_back("quit"); };
    services_->toggle_quickchat = [this] { calls_.push_back("toggle quickchat"); };
    // The call is recorded before the failure is returned, so a refused request still shows up in
    // calls_. The keep-awake toggle below does the same.
    services_->enter_connection_settings = [this]() -> tray::Result<void> {
      calls_.push_back("connection settings");
      if (settings_failure_) return std::unexpected(*settings_failure_);
      return {};
    };
    services_->return_from_connection_settings = [this] {
      calls_.push_back("return from settings");
      return left_settings_;
    };
    services_->present_remote_dashboard = [this] {
      calls_.push_back("present remote");
      return presented_remote_;
    };
    services_->setup_chrome_extension = [this] { calls_.push_back("chrome setup"); };
    services_->check_for_updates = [this] { calls_.push_back("check for updates"); };
    services_->activate_update = [this] { calls_.push_back("activate update"); };
    services_->update_action = [this] { return update_action_; };
    services_->keep_awake_toggle = [this]() -> tray::Result<void> {
      calls_.push_back("keep awake toggle");
      if (keep_awake_failure_) return std::unexpected(*keep_awake_failure_);
      return {};
    };
    services_->notify = [this](std::string title, std::string body) {
      calls_.push_back("notify " + title + ": " + body);
    };
    services_->expected_bun_path = [this]() -> tray::Result<std::filesystem::path> { return bun_path_; };
    services_->saved_settings = [this] { return saved_settings_; };
    services_->resolve_cli = [this] { return cli_; };
    // Ignores the CLI it is given and returns the prepared observation, so no program has to exist
    // or run.
    services_->capture = [this](const cli::TarnwickCli&) { return observation_; };
    // Runs the job at once instead of on another thread. When the menu choice returns, the
    // background part is over and only the work posted to the main thread still waits for drain().
    services_->spawn = [this](std::function<void()> job) {
      calls_.push_back("spawn");
      job();
    };
    tray::ShortcutServices shortcut;
    shortcut.plugin = shortcut_;
    shortcut.load_preference = [] { return std::string(default_accelerator); };
    // Must name the same folder as marker(), or tests would look for the marker file where the
    // tray does not put it.
    shortcut.config_dir = [this]() -> tray::Result<std::filesystem::path> {
      if (config_dir_failure_) return std::unexpected(*config_dir_failure_);
      return config_.path() / "config";
    };
    // An empty string here means that no shortcut is active; the toggle then reports that it could
    // not read the state.
    shortcut.active_shortcut = [this]() -> tray::Result<std::string> { return active_shortcut_; };
    shortcut.set_active_shortcut = [this](std::string accelerator) { active_shortcut_ = std::move(accelerator); };
    shortcut.set_registered = [this](bool registered) { shortcut_registered_ = registered; };
    services_->shortcut = std::move(shortcut);
  }

  // Returns void because ASSERT_TRUE requires it. A failed build ends this method before tray_ is
  // replaced. Storing the tray in the controller as well lets functions that receive only the
  // controller find it.
  void build(bool supported = true) {
    auto built = tray::build(services_, supported);
    ASSERT_TRUE(built) << built.error().message;
    tray_ = *built;
    controller_.set_tray(tray_);
  }
  void drain() { main_.drain(); }
  // Returns a copy of the entry as it is now, so call it again after a change. An unknown id fails
  // the test but gives back a default entry, and the remaining checks still run.
  FakeMenu::Entry entry(std::string_view id) {
    auto found = menu_->entry(id);
    EXPECT_TRUE(found.has_value()) << id;
    return found.value_or(FakeMenu::Entry{});
  }
  // The operations the worker ran since the last look, after every earlier submission (barriers left out).
  std::vector<std::string> operations() {
    (void)queue_.execute_blocking(op::RetryRemote{});
    auto seen = recorder_->seen();
    // consumed_ is a position in the recorder's full list. After one start request the list is
    // "RunGatewayAction start", "RetryRemote"; with consumed_ at 0 both are copied, the barrier is
    // erased, one remains, and consumed_ becomes 2.
    std::vector<std::string> fresh(seen.begin() + static_cast<std::ptrdiff_t>(consumed_), seen.end());
    // Counts barriers too, since it indexes the unfiltered list. Taking the size of the filtered
    // list would return old entries again at the next look.
    consumed_ = seen.size();
    // Erases by name, so a RetryRemote queued by the tray would vanish as well. A test that wants
    // to see one needs another barrier.
    std::erase(fresh, "RetryRemote");
    return fresh;
  }
  // An existing marker means that the shortcut stays off at the next start; its content does not
  // matter.
  std::filesystem::path marker() const { return config_.path() / "config" / "quickchat-shortcut-disabled"; }
  // value() throws when the accelerator does not parse, which ends the test instead of comparing a
  // wrong key.
  app_framework::Hotkey hotkey() const { return app_framework::parse_accelerator(default_accelerator).value(); }

  // Members are destroyed in reverse order, so the main thread and the controller, to which the
  // services hold pointers, outlive services_ and tray_.
  app_framework_fakes::FakeMainThread main_;
  DesktopState controller_{base::Url::parse("ormel-app://localhost/").value()};
  // Has to be declared before queue_, whose initialiser copies this pointer into the worker's
  // callback. The copy keeps the recorder alive as long as the callback exists.
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // The worker does nothing but record the operation and answer with an empty snapshot. The second
  // callback ignores what it is told.
  GatewayOperationQueue queue_{[r = recorder_](const GatewayOperation& operation, SelectionToken) -> OperationResult {
                                 r->add(describe(operation));
                                 return GatewaySnapshot{};
                               },
                               [](const GatewayOperation&, const std::string&) {}};
  std::shared_ptr<tray::TrayServices> services_ = std::make_shared<tray::TrayServices>();
  std::shared_ptr<FakeMenu> menu_;
  std::shared_ptr<app_framework_fakes::FakeTray> icon_ = std::make_shared<app_framework_fakes::FakeTray>();
  std::optional<app_framework::TrayOptions> icon_options_;
  std::shared_ptr<app_framework_fakes::FakeDialogs> dialogs_ = std::make_shared<app_framework_fakes::FakeDialogs>();
  std::shared_ptr<app_framework_fakes::FakeAutostart> autostart_ =
      std::make_shared<app_framework_fakes::FakeAutostart>();
  std::shared_ptr<app_framework_fakes::FakeShortcut> shortcut_ = std::make_shared<app_framework_fakes::FakeShortcut>();
  test_support::TempDir config_{"tray"};
  std::vector<std::string> calls_;
  std::optional<std::string> settings_failure_;
  // With both results false, opening the dashboard finds no settings page to leave and no remote
  // dashboard, so it goes on to queue Connect.
  tray::Result<bool> left_settings_ = false;
  tray::Result<bool> presented_remote_ = false;
  updater::UpdateAction update_action_ = updater::UpdateAction::NoAction;
  std::optional<std::string> keep_awake_failure_;
  tray::Result<std::filesystem::path> bun_path_ = std::unexpected(std::string("This build has no embedded runtime."));
  tray::Result<std::optional<RemoteSettings>> saved_settings_ = std::optional<RemoteSettings>();
  std::expected<cli::TarnwickCli, cli::CliError> cli_ =
      cli::TarnwickCli("/nonexistent/ormel-test/tarnwick", "/nonexistent/ormel-test/home", true);
  // From this JSON the confirmation dialog and the queued action both show the current runtime as
  // "node: /usr/bin/node". Changing either value changes the expected texts in the confirmation
  // test.
  tray::Result<runtime_action::Observation> observation_ = runtime_action::Observation(nlohmann::json::parse(
      R"({"service":{"runtimeIntent":{"pin":{"runtime":"node"}},"command":{"programArguments":["/usr/bin/node","gw"]}}})"));
  std::optional<std::string> config_dir_failure_;
  std::string active_shortcut_;
  // Empty until the tray reports a registration state, so a test can tell "never reported" from
  // "reported as off".
  std::optional<bool> shortcut_registered_;
  std::shared_ptr<tray::TrayHandles> tray_;
  std::size_t consumed_ = 0;
};

// Compares the complete menu as a list of lines, so a missing, extra or moved entry fails, not
// only a wrong text. The expectation is split in two because the shortcut item belongs between the
// parts.
TEST_F(TrayTest, MenuIsBuiltTopToBottomWithTheShortcutItemOnlyWhereShortcutsWork) {
  struct Row {
    std::string entry;  // kind, id, text, enabled, checked
  };
  // Writes an entry as one line, for example: check start-at-login "Start at Login" enabled
  // checked. The mark is added for check items only, and a separator is just its kind.
  auto row = [](const FakeMenu::Entry& e) {
    const char* kind = e.kind == Kind::Item ? "item" : e.kind == Kind::Check ? "check" : e.kind == Kind::Separator ? "separator" : "submenu";
    if (e.kind == Kind::Separator) return std::string(kind);
    // Folds the rest of the submenu's id, so the expected list depends on the prefix alone.
    std::string id = e.id.starts_with("gateway-menu-") ? "gateway-menu-*" : e.id;
    return fmt::format("{} {} \"{}\" {}{}", kind, id, e.text, e.enabled ? "enabled" : "disabled",
                       e.kind == Kind::Check ? (e.checked ? " checked" : " unchecked") : "");
  };
  // The state before anything was published. Keep-awake stays disabled until its first
  // publication, the update item is disabled because the updater offers no action, and the service
  // items in the second list wait for a first snapshot.
  const std::vector<std::string> head = {
      "item gateway-status \"Gateway: Checking…\" disabled",
      "submenu gateway-menu-* \"Gateways\" enabled",
      "separator",
      "item quickchat \"Quick Chat\" enabled",
      "item open-dashboard \"Open Dashboard\" enabled",
      "item connection-settings \"Connection Settings\" enabled",
      "item setup-chrome-extension \"Set Up Chrome Extension…\" enabled",
      "item check-for-updates \"Check for Updates\" enabled",
      "item update-action \"No update action available\" disabled",
      "check start-at-login \"Start at Login\" enabled checked",
      "check keep-computer-awake \"Keep computer awake\" disabled unchecked",
  };
  const std::vector<std::string> tail = {
      "separator",
      "item start-gateway \"Start Gateway\" disabled",
      "item stop-gateway \"Stop Gateway\" disabled",
      "item restart-gateway \"Restart Gateway\" disabled",
      "item adopt-bundled-runtime \"Use bundled runtime…\" disabled",
      "separator",
      "item quit \"Quit Ormel Desktop\" enabled",
  };
  for (bool supported : {true, false}) {
    SCOPED_TRACE(supported ? "shortcuts supported" : "shortcuts unsupported");
    autostart_->enabled = true;
    build(supported);
    std::vector<std::string> expected = head;
    if (supported) expected.push_back("check quickchat-shortcut \"Quick Chat shortcut\" enabled checked");
    expected.insert(expected.end(), tail.begin(), tail.end());
    std::vector<std::string> built;
    for (const auto& e : menu_->entries()) built.push_back(row(e));
    EXPECT_EQ(built, expected);
    EXPECT_EQ(tray::status_text(tray_->status_line()), "Gateway: Checking…");
    // The icon: its identifier, the embedded image, the menu, and a click that brings the window forward.
    ASSERT_TRUE(icon_options_.has_value());
    EXPECT_EQ(icon_options_->id, "tarnwick-main");
    EXPECT_EQ(icon_options_->icon, services_->icon);
    // Compares pointers: the icon must carry the menu made in this pass, not an equal one or the
    // one from the pass before.
    EXPECT_EQ(icon_options_->menu, menu_);
    calls_.clear();
    icon_options_->on_activated();
    EXPECT_EQ(calls_, std::vector<std::string>{"show window"});
    // Without shortcut support nothing is grabbed.
    EXPECT_EQ(shortcut_->is_registered(hotkey()), supported);
    // Both passes share one fake. Without clearing it, the registration from the first pass would
    // still be there in the second, which checks that nothing was registered.
    shortcut_->registered.clear();
    calls_.clear();
  }
}

// An unreadable autostart state is only logged and the build succeeds, while an error from the
// gateways menu is handed to the caller of the build. Building without shortcut support keeps
// shortcut messages out of the captured output.
TEST_F(TrayTest, UnreadableLaunchAtLoginLeavesTheItemUncheckedAndAFailingMenuFailsTheBuild) {
  autostart_->read_failure = "permission denied";
  testing::internal::CaptureStderr();
  build(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not read autostart state: permission denied\n");
  EXPECT_FALSE(entry(item::start_at_login).checked);

  services_->gateways_menu = [](app_framework::Menu&) -> app_framework::PlatformResult<void> {
    return std::unexpected(app_framework::PlatformError{"no submenu"});
  };
  // Calls the tray's build directly, because the fixture's build() asserts success.
  auto failed = tray::build(services_, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no submenu");
}

TEST_F(TrayTest, StatusLineFollowsSnapshotsAndPendingApprovals) {
  build(false);
  // The second field is the pending count: 0 leaves the suffix out, 1 uses the singular and 3 the
  // plural.
  EXPECT_EQ(tray::status_text({"Running", 0, true, true, false}), "Gateway: Running");
  EXPECT_EQ(tray::status_text({"Running", 1, true, true, false}), "Gateway: Running · 1 approval pending");
  EXPECT_EQ(tray::status_text({"Running", 3, true, true, false}), "Gateway: Running · 3 approvals pending");

  struct Step {
    std::function<void()> act;
    std::string text;
  };
  const auto running = snapshot_of(gateway::GatewayPhase::Connected, true, true, true, "Running");
  const auto unreachable = snapshot_of(gateway::GatewayPhase::Reconnecting, true, true, false, "Unavailable");
  // The steps share one tray, so their order matters. The last one shows that an unreachable
  // gateway resets the count rather than hiding it: after the count was 3, a reachable snapshot
  // brings back plain "Running".
  const std::vector<Step> steps = {
      {[&] { tray_->update(running); }, "Gateway: Running"},
      {[&] { tray_->update_pending_count(1); }, "Gateway: Running · 1 approval pending"},
      {[&] { tray_->update_pending_count(3); }, "Gateway: Running · 3 approvals pending"},
      // Still reachable: the count stays.
      {[&] { tray_->update(running); }, "Gateway: Running · 3 approvals pending"},
      // Unreachable: nothing can be pending any more.
      {[&] { tray_->update(unreachable); }, "Gateway: Unavailable"},
      {[&] { tray_->update(running); }, "Gateway: Running"},
  };
  for (const auto& step : steps) {
    step.act();
    // Nothing changes in the menu until the main thread runs the refresh.
    EXPECT_GT(main_.pending(), 0u);
    drain();
    EXPECT_EQ(entry(item::status).text, step.text);
  }
}

TEST_F(TrayTest, ServiceItemsFollowTheServiceState) {
  build(false);
  struct Case {
    gateway::GatewayPhase phase;
    bool installed, running;
    bool start, stop, restart;
  };
  // In these cases Start is enabled exactly in the Stopped phase, Stop exactly when the service
  // runs, and Restart exactly when it is installed. Reconnecting with an installed service that is
  // not running therefore offers Restart alone.
  const std::vector<Case> cases = {
      {gateway::GatewayPhase::Stopped, true, false, true, false, true},
      {gateway::GatewayPhase::Stopped, false, false, true, false, false},
      {gateway::GatewayPhase::Connected, true, true, false, true, true},
      {gateway::GatewayPhase::Reconnecting, true, true, false, true, true},
      {gateway::GatewayPhase::Reconnecting, true, false, false, false, true},
      {gateway::GatewayPhase::NotInstalled, false, false, false, false, false},
      {gateway::GatewayPhase::MissingCli, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} installed={} running={}", gateway::phase_name(c.phase), c.installed, c.running));
    // Reachable is true throughout and the status text is arbitrary, so the differences between
    // cases come from the phase and the two service flags.
    tray_->update(snapshot_of(c.phase, c.installed, c.running, true, "S"));
    drain();
    EXPECT_EQ(entry(item::start_gateway).enabled, c.start);
    EXPECT_EQ(entry(item::stop_gateway).enabled, c.stop);
    EXPECT_EQ(entry(item::restart_gateway).enabled, c.restart);
  }
}

TEST_F(TrayTest, BundledRuntimeItemIsOfferedOnlyForAnInstalledServiceOnAnotherRuntime) {
  build(false);
  const std::string bun = "/home/u/.tarnwick/runtimes/bun-1/bin/bun";
  struct Case {
    const char* name;
    bool build_has_runtime;
    bool installed;
    std::optional<std::string> program;
    bool enabled;
  };
  // The item is enabled when the build has a runtime, the service is installed and its program is
  // not the bundled path. An unknown program counts as a different one, so the switch is still
  // offered.
  const std::vector<Case> cases = {
      {"other runtime", true, true, "/usr/bin/node", true},
      {"unknown runtime", true, true, std::nullopt, true},
      {"already bundled", true, true, bun, false},
      {"not installed", true, false, "/usr/bin/node", false},
      {"build without runtime", false, true, "/usr/bin/node", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.build_has_runtime) {
      bun_path_ = std::filesystem::path(bun);
    } else {
      bun_path_ = std::unexpected(std::string("This build has no embedded runtime."));
    }
    // Running stays true even where the service is not installed, so the "not installed" case
    // turns on that one flag.
    auto s = snapshot_of(gateway::GatewayPhase::Connected, c.installed, true, true, "Running");
    s.service_program = c.program;
    tray_->update(s);
    drain();
    EXPECT_EQ(entry(item::adopt_bundled_runtime).enabled, c.enabled);
  }
}

TEST_F(TrayTest, UpdateItemFollowsTheUpdaterAction) {
  build(false);
  struct Case {
    updater::UpdateAction action;
    const char* text;
    bool enabled;
  };
  // NoAction comes last on purpose: the item starts out with this text and disabled, so only after
  // an enabled state does the case prove that the item is reset.
  const std::vector<Case> cases = {
      {updater::UpdateAction::OpenDownloadPage, "Open download page", true},
      {updater::UpdateAction::RestartToUpdate, "Restart to update", true},
      {updater::UpdateAction::NoAction, "No update action available", false},
  };
  for (const auto& c : cases) {
    update_action_ = c.action;
    tray_->refresh_update_action();
    drain();
    EXPECT_EQ(entry(item::update_action).text, c.text);
    EXPECT_EQ(entry(item::update_action).enabled, c.enabled);
  }
  // After this the refresh cannot be posted, and the failure is logged within the call, without
  // drain(). The main thread stays ended, so this check has to remain at the end of the test.
  main_.end_loop();
  testing::internal::CaptureStderr();
  tray_->refresh_update_action();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not refresh update menu: the event loop has ended\n");
}

TEST_F(TrayTest, KeepAwakePublicationsSetTheItemAndShowTheirErrors) {
  build(false);
  struct Case {
    tray::KeepAwakeUpdate update;
    bool quitting;
    bool checked;
    const char* label;
    bool dialog;
  };
  // An update holds an error, the mark, and whether keep-awake is in effect. Marked but not in
  // effect adds "(inactive)"; an unmarked item keeps the plain label. An error does not stop the
  // state from being applied: the fourth case shows the dialog and still sets mark and label.
  const std::vector<Case> cases = {
      {{std::nullopt, true, true}, false, true, "Keep computer awake", false},
      {{std::nullopt, true, false}, false, true, "Keep computer awake (inactive)", false},
      {{std::nullopt, false, false}, false, false, "Keep computer awake", false},
      {{std::string("Idle inhibition was refused."), true, false}, false, true, "Keep computer awake (inactive)", true},
      // While quitting nothing changes and no dialog appears.
      {{std::string("Tarnwick is quitting."), false, false}, true, true, "Keep computer awake (inactive)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The flag is not lowered again, so a quitting case must come last. It expects the mark and
    // label left by the fourth case, which shows that its own update was dropped.
    if (c.quitting) controller_.quitting().store(true);
    tray::publish_keep_awake(tray_, c.update);
    // The error is logged by the posted work, so capturing has to start before drain().
    testing::internal::CaptureStderr();
    drain();
    std::string logged = testing::internal::GetCapturedStderr();
    auto e = entry(item::keep_computer_awake);
    EXPECT_EQ(e.checked, c.checked);
    EXPECT_EQ(e.text, c.label);
    EXPECT_TRUE(e.enabled);
    auto shown = dialogs_->shown();
    ASSERT_EQ(shown.size(), c.dialog ? 1u : 0u);
    if (c.dialog) {
      EXPECT_EQ(shown[0].title, "Keep computer awake");
      EXPECT_EQ(shown[0].message, *c.update.error);
      EXPECT_EQ(shown[0].kind, MessageKind::Error);
      EXPECT_EQ(shown[0].buttons, DialogButtons::Ok);
      EXPECT_EQ(logged, "Keep computer awake: " + *c.update.error + "\n");
      // Answering takes the dialog off the shown list. If it stayed open, the next case would
      // count it as its own.
      dialogs_->answer(DialogAnswer::Accepted);
    }
  }
}

TEST_F(TrayTest, KeepAwakeToggleWaitsForTheWorkerAndShowsItsFailure) {
  build(false);
  // The item is built disabled, and a disabled item cannot be chosen. This first publication
  // enables it, unmarked.
  tray::publish_keep_awake(tray_, {std::nullopt, false, false});
  drain();

  // The menu flipped the mark; the tray puts the published state back and waits for keep-awake's answer.
  ASSERT_TRUE(menu_->choose(item::keep_computer_awake));
  EXPECT_EQ(calls_, std::vector<std::string>{"keep awake toggle"});
  EXPECT_FALSE(entry(item::keep_computer_awake).checked);
  EXPECT_FALSE(entry(item::keep_computer_awake).enabled);
  // The worker's answer arrives as a publication, and applying it both sets the mark and makes the
  // item usable again.
  tray::publish_keep_awake(tray_, {std::nullopt, true, true});
  drain();
  EXPECT_TRUE(entry(item::keep_computer_awake).checked);
  EXPECT_TRUE(entry(item::keep_computer_awake).enabled);

  // A refused request leaves the item usable with its previous mark, and says why.
  keep_awake_failure_ = "Idle-sleep control has stopped.";
  calls_.clear();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(menu_->choose(item::keep_computer_awake));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Keep computer awake: Idle-sleep control has stopped.\n");
  EXPECT_TRUE(entry(item::keep_computer_awake).checked);
  EXPECT_TRUE(entry(item::keep_computer_awake).enabled);
  // No drain() came before this: the refusal is returned to the menu choice, which shows the
  // dialog itself.
  ASSERT_EQ(dialogs_->shown().size(), 1u);
  EXPECT_EQ(dialogs_->shown()[0].title, "Keep computer awake");
  EXPECT_EQ(dialogs_->shown()[0].message, "Idle-sleep control has stopped.");

  // Quitting: the toggle does nothing at all.
  controller_.quitting().store(true);
  calls_.clear();
  ASSERT_TRUE(menu_->choose(item::keep_computer_awake));
  // The choice above still succeeds because the item is enabled; it is the tray's handler that
  // stops at the quitting flag.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(TrayTest, StartAtLoginFollowsWhatLaunchAtLoginReallyIs) {
  build(false);
  struct Case {
    bool enabled_before;
    std::optional<std::string> read_failure, write_failure;
    bool enabled_after;
    bool checked_after;  // the mark after the menu flipped it and the flow ran
    const char* logged;
  };
  // Choosing flips the menu's mark first, then the flow reads the real state, writes its opposite
  // and sets the mark to match what holds. With false and a failed write, the mark goes to checked
  // and back to unchecked.
  const std::vector<Case> cases = {
      {false, std::nullopt, std::nullopt, true, true, ""},
      {true, std::nullopt, std::nullopt, false, false, ""},
      {false, std::nullopt, std::string("read-only folder"), false, false,
       "Could not update autostart state: read-only folder\n"},
      {true, std::nullopt, std::string("read-only folder"), true, true,
       "Could not update autostart state: read-only folder\n"},
      // An unreadable state changes nothing but the menu's own mark.
      {false, std::string("no home"), std::nullopt, false, true, "Could not read autostart state: no home\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    autostart_->enabled = c.enabled_before;
    autostart_->read_failure = c.read_failure;
    autostart_->write_failure = c.write_failure;
    // One menu serves the whole table, so the mark is first aligned with the state. Otherwise it
    // would start from whatever the previous case left.
    ASSERT_TRUE(menu_->set_checked(item::start_at_login, c.enabled_before));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(menu_->choose(item::start_at_login));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged);
    EXPECT_EQ(autostart_->enabled, c.enabled_after);
    EXPECT_EQ(entry(item::start_at_login).checked, c.checked_after);
  }
}

TEST_F(TrayTest, QuickChatShortcutAtStartFollowsTheMarkerFile) {
  struct Case {
    const char* name;
    bool marker;
    bool held_elsewhere;
    std::optional<std::string> config_failure;
    bool checked, registered;
    std::string logged;
  };
  // In the last case a marker is on disk but its folder cannot be resolved, so it goes unseen and
  // the shortcut is registered. A failed lookup thus means on, while a refused registration leaves
  // the item unchecked.
  const std::vector<Case> cases = {
      {"no marker", false, false, std::nullopt, true, true, ""},
      {"marker present", true, false, std::nullopt, false, false, ""},
      {"held by another program", false, true, std::nullopt, false, false,
       "Could not register Quick Chat shortcut CmdOrCtrl+Shift+Space: the shortcut is held by another program\n"},
      {"no configuration folder", true, false, std::string("no home folder"), true, true,
       "Could not resolve Quick Chat shortcut preference path: no home folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that does not exist is no error, so the first case can run this as well.
    std::filesystem::remove(marker());
    if (c.marker) test_support::write_file(marker(), "");
    shortcut_->registered.clear();
    shortcut_->held_elsewhere.clear();
    if (c.held_elsewhere) shortcut_->held_elsewhere.push_back(hotkey());
    config_dir_failure_ = c.config_failure;
    // The reported state and the active shortcut are emptied, so a value from the previous case
    // cannot satisfy the checks below.
    shortcut_registered_.reset();
    active_shortcut_.clear();
    testing::internal::CaptureStderr();
    build(true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.logged);
    // The accelerator is stored even when the shortcut is off or refused. The toggle needs it
    // later to know what to register.
    EXPECT_EQ(active_shortcut_, default_accelerator);
    EXPECT_EQ(entry(item::quickchat_shortcut).checked, c.checked);
    EXPECT_EQ(shortcut_->is_registered(hotkey()), c.registered);
    // Accepts both no report and a report of false where the shortcut is not registered.
    EXPECT_EQ(shortcut_registered_.value_or(false), c.registered);
  }
}

TEST_F(TrayTest, QuickChatShortcutMarkerThatCannotBeCheckedCountsAsAbsent) {
  // A configuration folder that is a link to itself: the marker's existence cannot be determined.
  const auto folder = marker().parent_path();
  std::filesystem::remove_all(folder);
  // The relative target is resolved from the link's own folder, so "config" leads back to
  // "config". Following it fails with ELOOP, which is neither "exists" nor "does not exist".
  std::filesystem::create_directory_symlink(folder.filename(), folder);
  testing::internal::CaptureStderr();
  build(true);
  const std::string logged = testing::internal::GetCapturedStderr();
  // Removes the link itself without following it, once the build has read through it.
  std::filesystem::remove(folder);
  // The system's error text differs between platforms, so the expected text is made with a shared
  // helper. A search instead of an equality check allows other output around the line.
  EXPECT_NE(logged.find("Could not read Quick Chat shortcut preference: " +
                        base::os_error_text(std::error_code(ELOOP, std::generic_category())) + "\n"),
            std::string::npos)
      << logged;
  EXPECT_TRUE(entry(item::quickchat_shortcut).checked);
  EXPECT_TRUE(shortcut_->is_registered(hotkey()));
}

TEST_F(TrayTest, QuickChatShortcutToggleRegistersAndRemembersTheChoice) {
  build(true);
  // Makes the toggle's precondition explicit: without an active shortcut it stops before touching
  // the registration or the marker.
  active_shortcut_ = std::string(default_accelerator);
  ASSERT_TRUE(shortcut_->is_registered(hotkey()));

  // Off: unregistered, the marker keeps it off at the next start.
  ASSERT_TRUE(menu_->choose(item::quickchat_shortcut));
  EXPECT_FALSE(shortcut_->is_registered(hotkey()));
  EXPECT_TRUE(std::filesystem::exists(marker()));
  // Written through a rename: only the empty marker is left in its folder.
  EXPECT_EQ(std::filesystem::file_size(marker()), 0u);
  // A temporary file left behind by the rename would turn up here under another name and fail the
  // check.
  for (const auto& left : std::filesystem::directory_iterator(marker().parent_path())) {
    EXPECT_TRUE(left.path().filename() == marker().filename() || left.path().filename() == "quickchat-shortcut")
        << left.path();
  }
  EXPECT_FALSE(entry(item::quickchat_shortcut).checked);
  // An empty optional does not equal false, so this passes only if the tray really reported the
  // shortcut as off.
  EXPECT_EQ(shortcut_registered_, false);

  // On again: registered, the marker gone.
  ASSERT_TRUE(menu_->choose(item::quickchat_shortcut));
  EXPECT_TRUE(shortcut_->is_registered(hotkey()));
  EXPECT_FALSE(std::filesystem::exists(marker()));
  EXPECT_TRUE(entry(item::quickchat_shortcut).checked);
  EXPECT_EQ(shortcut_registered_, true);

  // Off, then a failing registration: unchecked, and the marker stays as it was.
  ASSERT_TRUE(menu_->choose(item::quickchat_shortcut));
  ASSERT_TRUE(std::filesystem::exists(marker()));
  // From here the fake refuses to register this key, so the attempt to switch on fails after the
  // menu has already flipped the mark. The tray has to undo the mark.
  shortcut_->held_elsewhere.push_back(hotkey());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(menu_->choose(item::quickchat_shortcut));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not update Quick Chat shortcut: the shortcut is held by another program\n");
  EXPECT_FALSE(shortcut_->is_registered(hotkey()));
  EXPECT_FALSE(entry(item::quickchat_shortcut).checked);
  EXPECT_TRUE(std::filesystem::exists(marker()));

  // No active shortcut: nothing is touched.
  active_shortcut_.clear();
  // The fake's call log is emptied first, so an empty log afterwards means that neither
  // registering nor unregistering was tried.
  shortcut_->calls.clear();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(menu_->choose(item::quickchat_shortcut));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not read Quick Chat shortcut state\n");
  EXPECT_TRUE(shortcut_->calls.empty());
}

TEST_F(TrayTest, MenuChoicesReachTheirActions) {
  build(false);
  struct Case {
    std::string id;
    std::vector<std::string> calls;
    std::vector<std::string> operations;
  };
  // For "check-for-updates" the window must come forward before the check starts. The gateway
  // actions touch no service and go only to the operation queue.
  const std::vector<Case> cases = {
      {"quickchat", {"toggle quickchat"}, {}},
      {"connection-settings", {"connection settings"}, {}},
      {"setup-chrome-extension", {"chrome setup"}, {}},
      {"check-for-updates", {"show window", "check for updates"}, {}},
      {"start-gateway", {}, {"RunGatewayAction start"}},
      {"stop-gateway", {}, {"RunGatewayAction stop"}},
      {"restart-gateway", {}, {"RunGatewayAction restart"}},
      {"gateway-manage", {"gateways gateway-manage"}, {}},
      {"no-such-item", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    calls_.clear();
    // Passes the id straight to the handler. Without a snapshot the gateway items are still
    // disabled, and choosing them through the menu would be refused.
    tray::handle_menu(tray_, c.id);
    EXPECT_EQ(calls_, c.calls);
    // Also run for cases that expect no operation: it waits for the worker, so an unexpected one
    // would have been recorded by now.
    EXPECT_EQ(operations(), c.operations);
  }

  // The update item acts only once the updater offers something.
  calls_.clear();
  // The fake refuses to choose a disabled item. It becomes choosable only after the new action has
  // been both refreshed and drained.
  EXPECT_FALSE(menu_->choose(item::update_action));
  update_action_ = updater::UpdateAction::RestartToUpdate;
  tray_->refresh_update_action();
  drain();
  ASSERT_TRUE(menu_->choose(item::update_action));
  EXPECT_EQ(calls_, std::vector<std::string>{"activate update"});

  settings_failure_ = "Main window is unavailable.";
  testing::internal::CaptureStderr();
  tray::handle_menu(tray_, item::connection_settings);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open Connection Settings: Main window is unavailable.\n");
}

TEST_F(TrayTest, QuitRunsTheOrderlyQuitOnceAndSetsTheFlag) {
  build(false);
  ASSERT_TRUE(menu_->choose(item::quit));
  // The second choice finds the quitting flag already set and does not call quit again, so one
  // entry is expected for two choices.
  ASSERT_TRUE(menu_->choose(item::quit));
  EXPECT_EQ(calls_, std::vector<std::string>{"quit"});
  EXPECT_TRUE(controller_.quitting().load());
}

TEST_F(TrayTest, OpenDashboardLeavesSettingsPresentsTheRemoteDashboardOrConnects) {
  build(false);
  struct Case {
    const char* name;
    tray::Result<bool> left;
    tray::Result<bool> presented;
    std::vector<std::string> calls;
    std::vector<std::string> operations;
  };
  // Leaving the settings ends the flow with the window shown. Otherwise the remote dashboard is
  // tried, and Connect is queued if it is not shown. An error in either step adds a notification
  // and still queues Connect; after a failed return from the settings the remote dashboard is not
  // tried.
  const std::vector<Case> cases = {
      {"left the settings", true, false, {"return from settings", "show window"}, {}},
      {"remote dashboard shown", false, true, {"return from settings", "present remote", "show window"}, {}},
      {"nothing shown", false, false, {"return from settings", "present remote", "show window"}, {"Connect"}},
      {"settings cannot be left",
       std::unexpected(std::string("The previous dashboard is no longer available.")),
       false,
       {"return from settings", "show window",
        "notify Ormel Desktop: The previous dashboard is no longer available."},
       {"Connect"}},
      {"remote dashboard fails",
       false,
       std::unexpected(std::string("Could not reload the current dashboard. Open Connection Settings to retry.")),
       {"return from settings", "present remote", "show window",
        "notify Ormel Desktop: Could not reload the current dashboard. Open Connection Settings to retry."},
       {"Connect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    left_settings_ = c.left;
    presented_remote_ = c.presented;
    calls_.clear();
    ASSERT_TRUE(menu_->choose(item::open_dashboard));
    // The step runs on the main thread.
    EXPECT_TRUE(calls_.empty());
    drain();
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(operations(), c.operations);
  }

  // The flag is checked before the first service is called: not even "return from settings"
  // appears after drain().
  controller_.quitting().store(true);
  calls_.clear();
  tray::open_dashboard(tray_);
  drain();
  EXPECT_TRUE(calls_.empty());
}

TEST_F(TrayTest, RuntimeErrorDialogBringsTheWindowForwardUnlessQuitting) {
  build(false);
  tray::show_runtime_error(tray_, "Gateway status returned invalid JSON.");
  EXPECT_TRUE(dialogs_->shown().empty());
  drain();
  EXPECT_EQ(calls_, std::vector<std::string>{"show window"});
  ASSERT_EQ(dialogs_->shown().size(), 1u);
  EXPECT_EQ(dialogs_->shown()[0].title, "Use bundled runtime");
  EXPECT_EQ(dialogs_->shown()[0].message, "Gateway status returned invalid JSON.");
  EXPECT_EQ(dialogs_->shown()[0].kind, MessageKind::Error);
  EXPECT_EQ(dialogs_->shown()[0].buttons, DialogButtons::Ok);
  // Closes the first dialog, so the empty list at the end speaks for the late error alone.
  dialogs_->answer(DialogAnswer::Accepted);

  controller_.quitting().store(true);
  tray::show_runtime_error(tray_, "late");
  drain();
  EXPECT_TRUE(dialogs_->shown().empty());
}

TEST_F(TrayTest, BundledRuntimeConfirmationRefusesOrAsksAndQueuesOnlyAConfirmedSwitch) {
  build(false);
  struct Failure {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  // A direct transport with a URL is enough for the saved settings to count as a remote gateway,
  // whose runtime cannot be changed from here.
  RemoteSettings remote;
  remote.transport = "direct";
  remote.url = "wss://gateway.example";
  // Each entry breaks one input of the confirmation, and the dialog must show that input's own
  // error text. Only the remote gateway has a message from the tray itself.
  const std::vector<Failure> failures = {
      {"remote saved", [&] { saved_settings_ = std::optional<RemoteSettings>(remote); },
       "Select the local Gateway before changing its runtime."},
      {"settings unreadable", [&] { saved_settings_ = std::unexpected(std::string("Could not read tarnwick.json")); },
       "Could not read tarnwick.json"},
      {"no program", [&] { cli_ = std::unexpected(cli::CliError::not_found()); }, "Tarnwick CLI not found"},
      {"program fails", [&] { cli_ = std::unexpected(cli::CliError::command_failed("tarnwick exited with 3")); },
       "tarnwick exited with 3"},
      {"status unreadable", [&] { observation_ = std::unexpected(std::string("Gateway status returned invalid JSON.")); },
       "Gateway status returned invalid JSON."},
  };
  // Copies of the working inputs, put back before each failure, so that exactly one input is
  // broken at a time.
  const auto good_settings = saved_settings_;
  const auto good_cli = cli_;
  const auto good_observation = observation_;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    saved_settings_ = good_settings;
    cli_ = good_cli;
    observation_ = good_observation;
    f.arrange();
    tray::handle_menu(tray_, item::adopt_bundled_runtime);
    drain();
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    EXPECT_EQ(dialogs_->shown()[0].title, "Use bundled runtime");
    EXPECT_EQ(dialogs_->shown()[0].message, f.message);
    EXPECT_EQ(dialogs_->shown()[0].buttons, DialogButtons::Ok);
    dialogs_->answer(DialogAnswer::Accepted);
    // A refusal must not queue a switch. The call also moves consumed_ forward for the checks that
    // follow.
    EXPECT_TRUE(operations().empty());
  }
  saved_settings_ = good_settings;
  cli_ = good_cli;
  observation_ = good_observation;

  struct Answer {
    const char* name;
    DialogAnswer answer;
    bool quitting;
    std::vector<std::string> operations;
  };
  // Only Accepted queues the switch; closing the dialog counts as a refusal. The quitting case has
  // to stay last because the flag remains set.
  const std::vector<Answer> answers = {
      {"cancelled", DialogAnswer::Rejected, false, {}},
      {"closed", DialogAnswer::ClosedWithoutAnswer, false, {}},
      {"confirmed", DialogAnswer::Accepted, false, {"RunRuntimeAction node: /usr/bin/node"}},
      {"confirmed while quitting", DialogAnswer::Accepted, true, {}},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    calls_.clear();
    tray::handle_menu(tray_, item::adopt_bundled_runtime);
    // So far the work has only been handed to spawn. The question itself is posted to the main
    // thread and appears with drain().
    EXPECT_EQ(calls_, std::vector<std::string>{"spawn"});
    drain();
    ASSERT_EQ(dialogs_->shown().size(), 1u);
    // Copied, because answering removes the dialog from the fake's list.
    const auto dialog = dialogs_->shown()[0];
    EXPECT_EQ(dialog.title, "Use bundled runtime");
    EXPECT_EQ(dialog.message,
              "Current runtime: node: /usr/bin/node\n\nUse this app's bundled Bun runtime for the Gateway? This "
              "reinstalls and restarts the service. Future app updates will ask you to choose this action again.");
    EXPECT_EQ(dialog.buttons, DialogButtons::OkCancel);
    EXPECT_EQ(dialog.ok_label, "Use bundled runtime");
    EXPECT_EQ(dialog.cancel_label, "Cancel");
    // Raised while the question is open, so the flag must be checked again when the answer
    // arrives, not only before asking.
    if (a.quitting) controller_.quitting().store(true);
    dialogs_->answer(a.answer);
    EXPECT_EQ(operations(), a.operations);
  }
  // Quitting before the question: nothing is asked.
  tray::confirm_runtime_action(tray_);
  drain();
  EXPECT_TRUE(dialogs_->shown().empty());
}

TEST_F(TrayTest, IconVisibilityChangesOnlyWhenItDiffersAndSurvivesAFailure) {
  build(false);
  tray_->set_visible(true);
  EXPECT_TRUE(icon_->visible);
  tray_->set_visible(false);
  EXPECT_FALSE(icon_->visible);

  // Makes the fake icon refuse the change. The message is expected directly after the call,
  // without drain().
  icon_->failure = "the event loop has ended";
  testing::internal::CaptureStderr();
  tray_->set_visible(true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not change desktop tray visibility: the event loop has ended\n");
  EXPECT_FALSE(icon_->visible);
  // The record still says hidden, so the next request tries again.
  icon_->failure.reset();
  tray_->set_visible(true);
  EXPECT_TRUE(icon_->visible);
}

TEST_F(TrayTest, ShortcutMarkFromCodeAndTheControllersTray) {
  build(true);
  // Before the tray is stored nothing happens; after, the mark follows without any handler running.
  DesktopState other(base::Url::parse("ormel-app://localhost/").value());
  // This controller never received a tray, so the call has nothing to change and the mark in the
  // fixture's menu stays.
  tray::set_quickchat_shortcut_checked(other, false);
  EXPECT_TRUE(entry(item::quickchat_shortcut).checked);
  tray::set_quickchat_shortcut_checked(controller_, false);
  EXPECT_FALSE(entry(item::quickchat_shortcut).checked);
  EXPECT_TRUE(calls_.empty());
  // Setting the mark does not unregister the key. Whoever changes the registration elsewhere uses
  // this call only to bring the menu into line.
  EXPECT_TRUE(shortcut_->is_registered(hotkey()));
}

}  // namespace

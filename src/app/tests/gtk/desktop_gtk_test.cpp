// The desktop program against real GTK and WebKitGTK (under Xvfb with a private session bus): start-up with the
// local page, closing the main window, a later start handing over a deep link, and a pairing link that starts
// the native node against the test gateway.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <stdexcept>
#include <vector>

#include <app_context/context.hpp>
#include <app_framework/app.hpp>
#include <app_framework/gtk_access.hpp>
#include <base/encoding.hpp>
#include <base/url.hpp>
#include <nlohmann/json.hpp>
#include <node_core/config.hpp>
#include <node_core/consent.hpp>
#include <node_core/credentials.hpp>
#include <test_gateway/test_gateway.hpp>

#include "app/desktop_app.hpp"
#include "app/tests/gtk/desktop_under_test.hpp"
#include "browser/native_browser.hpp"
#include "node/native_node.hpp"
#include "quickchat/quickchat.hpp"
#include "quickchat/window/quickchat_window.hpp"
#include "shell/desktop_state.hpp"

extern const char* desktop_test_program;

namespace {

using namespace std::chrono_literals;
using desktop_test::DesktopUnderTest;

// A later start of the program, as this test program in its helper role, with the same application id.
int second_start(const std::string& app_id, const std::vector<std::string>& arguments,
                 const std::function<void()>& spin) {
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv("ORMEL_TEST_APP_ID", app_id.c_str(), 1);
    std::vector<std::string> all = {desktop_test_program, "--second-start"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(desktop_test_program, argv.data());
    ::_exit(127);
  }
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    spin();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DesktopStartUp, ShowsTheMainWindowWithTheLocalPage) {
  DesktopUnderTest t("startup");
  if (!t.started()) GTEST_SKIP() << "no display";
  EXPECT_TRUE(t.app().window_exists("main"));
  EXPECT_TRUE(t.visible());
  EXPECT_EQ(t.eval_until("location.href", "\"ormel-app://localhost/\""), "\"ormel-app://localhost/\"");
  // The embedded companion page, with the page global on the app origin.
  EXPECT_EQ(t.eval_until("typeof window.__ORMEL_DESKTOP__", "\"object\""), "\"object\"");
  EXPECT_EQ(t.eval_until("document.querySelectorAll('script').length > 0", "true"), "true");
  // Managed state the page commands rely on.
  EXPECT_NE(t.app().try_state<desktop::DesktopState>(), nullptr);
  EXPECT_NE(t.app().try_state<native_node::NativeNodeState>(), nullptr);
  // A tab whose set-up load never finishes holds the inline browser for 10 s at most.
  auto* browser = t.app().try_state<std::shared_ptr<native_browser::NativeBrowserState>>();
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ((*browser)->set_up_limit(), std::chrono::seconds(10));
}

TEST(DesktopStartUp, PageCommandsAnswerThroughTheBridge) {
  DesktopUnderTest t("commands");
  if (!t.started()) GTEST_SKIP() << "no display";
  ASSERT_EQ(t.eval_until("typeof window.__ORMEL_DESKTOP__", "\"object\""), "\"object\"");
  t.eval("window.__answers = {};"
         "const ask = (name, cmd, args) => window.__ORMEL_DESKTOP__.invoke(cmd, args)"
         "  .then(v => { window.__answers[name] = v; }, e => { window.__answers[name] = 'rejected: ' + e; });"
         "ask('build', 'build_info');"
         "ask('status', 'native_node_status');"
         "ask('channel', 'install_cli', {channel: 'nightly'});"
         "ask('bootstrap', 'bootstrap', {});"
         "ask('quickchat', 'quickchat_send', {message: 'hi'});"
         "ask('unknown', 'no_such_command');");
  EXPECT_EQ(t.eval_until("(a => a && [a.version, a.releaseBuild, a.platform])(window.__answers.build)",
                         R"(["0.1.0",false,"linux"])"),
            R"(["0.1.0",false,"linux"])");
  EXPECT_EQ(t.eval_until("window.__answers.status && window.__answers.status.state", "\"stopped\""), "\"stopped\"");
  EXPECT_EQ(t.eval_until("window.__answers.channel || null",
                         "\"rejected: invalid args `channel` for command `install_cli`: unknown variant `nightly`, "
                         "expected one of `stable`, `beta`, `dev`\""),
            "\"rejected: invalid args `channel` for command `install_cli`: unknown variant `nightly`, expected one "
            "of `stable`, `beta`, `dev`\"");
  // A first run on a computer without the family's program: the installation is offered at once, and this build
  // brings no runtime to install with.
  const std::string first_run =
      R"(["missingCli","This build has no embedded runtime. Stage a runtime payload folder and configure the build )"
      R"(with ORMEL_RUNTIME_PAYLOAD naming it before rebuilding."])";
  EXPECT_EQ(t.eval_until("(a => a && [a.phase, a.setupError])(window.__answers.bootstrap)", first_run), first_run);
  // The main window's capability does not cover Quick Chat or unknown names.
  EXPECT_EQ(t.eval_until("window.__answers.quickchat || null", "\"rejected: Command quickchat_send not allowed by ACL\""),
            "\"rejected: Command quickchat_send not allowed by ACL\"");
  EXPECT_EQ(t.eval_until("window.__answers.unknown || null", "\"rejected: Command no_such_command not allowed by ACL\""),
            "\"rejected: Command no_such_command not allowed by ACL\"");
}

// The generated context is built on a thread of its own; a build that throws there or fails ends the program with
// the setup failure and status 101, not with an abort.
TEST(DesktopStartUp, AContextBuildThatThrowsOrFailsEndsWithTheSetupFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(desktop::build_context_on_large_stack(
                  []() -> std::expected<app_context::AppContext, std::string> { throw std::runtime_error("bad table"); }),
              testing::ExitedWithCode(101),
              "Failed to setup app: The generated application context panicked during its creation: bad table");
  EXPECT_EXIT(desktop::build_context_on_large_stack([]() -> std::expected<app_context::AppContext, std::string> {
                throw 7;
              }),
              testing::ExitedWithCode(101),
              "Failed to setup app: The generated application context panicked during its creation\\.");
  EXPECT_EXIT(desktop::build_context_on_large_stack([]() -> std::expected<app_context::AppContext, std::string> {
                return std::unexpected(std::string("no main window"));
              }),
              testing::ExitedWithCode(101), "Failed to setup app: no main window");
  // A build that works hands its context over, built on the large stack.
  auto context = desktop::build_context_on_large_stack(app_context::generate_context);
  EXPECT_NE(context.config.window("main"), nullptr);
}

TEST(MainWindow, ClosingItOnlyHidesIt) {
  DesktopUnderTest t("close");
  if (!t.started()) GTEST_SKIP() << "no display";
  ASSERT_TRUE(t.spin_until([&] { return t.visible(); }));
  ASSERT_TRUE(t.app().close("main"));
  EXPECT_TRUE(t.spin_until([&] { return !t.visible(); }));
  EXPECT_TRUE(t.app().window_exists("main"));
  // Nothing is quitting: the controller's flags are untouched.
  EXPECT_FALSE(t.app().state<desktop::DesktopState>().quitting().load());
}

// Leaving the Quick Chat window asks its page to hide, unless the window has the focus again by the time it is
// asked (another window flashing up in front of it).
TEST(DesktopQuickChat, AFocusLossHidesItUnlessTheFocusCameBack) {
  DesktopUnderTest t("quickchat-focus");
  if (!t.started()) GTEST_SKIP() << "no display";
  quickchat::toggle_quickchat(t.app());
  ASSERT_TRUE(t.app().window_exists(quickchat::kQuickChatLabel));
  const auto& state = t.app().state<quickchat::QuickChatState>();
  ASSERT_FALSE(state.hide_requested());
  GtkWidget* window = GTK_WIDGET(app_framework::native_window(t.app(), quickchat::kQuickChatLabel));
  // What the X server sends when the input focus leaves or reaches the window.
  const auto focus_change = [&](bool in) {
    GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
    event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->focus_change.send_event = TRUE;
    event->focus_change.in = in ? TRUE : FALSE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  };
  // Once this step has run, so has every idle step the events queued before it.
  const auto settle = [&] {
    auto ran = std::make_shared<bool>(false);
    ASSERT_TRUE(t.app().idle_main([ran] { *ran = true; }));
    ASSERT_TRUE(t.spin_until([&] { return *ran; }));
  };

  // Whether the page was asked to hide after these focus changes.
  const auto hides_after = [&](std::initializer_list<bool> changes) {
    (void)state.exchange_hide_requested(false);
    for (bool in : changes) focus_change(in);
    settle();
    return state.hide_requested();
  };
  // The display is shared with the other tests' programs, whose windows can take the real input focus at any moment
  // and so change what the window answers: each case needs to hold in one of three tries.
  bool stayed = false;
  for (int attempt = 0; attempt < 3 && !stayed; ++attempt) stayed = !hides_after({false, true});
  EXPECT_TRUE(stayed) << "the window had the focus again";
  bool hid = false;
  for (int attempt = 0; attempt < 3 && !hid; ++attempt) hid = hides_after({false});
  EXPECT_TRUE(hid);
}

TEST(SecondLaunch, ShowsTheMainWindowAndHandsOverTheDeepLink) {
  DesktopUnderTest t("second");
  if (!t.started()) GTEST_SKIP() << "no display";
  // The stored endpoint names the link's gateway, so the link needs no question.
  node_core::Endpoint stored{"gw.example", 8443, std::nullopt, "/tarnwick", std::nullopt};
  ASSERT_TRUE(node_core::save_endpoint(stored));
  ASSERT_EQ(t.eval_until("typeof window.__ORMEL_DESKTOP__", "\"object\""), "\"object\"");
  t.eval("window.__ORMEL_DESKTOP__.listen('ormel-pair-deep-link', e => { window.__pair = e.payload; })"
         ".then(() => { window.__listening = true; });");
  ASSERT_EQ(t.eval_until("window.__listening === true", "true"), "true");
  ASSERT_TRUE(t.app().hide("main"));
  ASSERT_TRUE(t.spin_until([&] { return !t.visible(); }));
  std::string link = "ormel://pair?code=wss%3A%2F%2Fgw.example%3A8443%2Ftarnwick";
  int code = second_start(t.app_id(), {"--some-flag", link}, [&] { t.app().iterate_until([] { return false; }, 20ms); });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(t.spin_until([&] { return t.visible(); }));
  // The link was imported and saved; the node did not start, as consent was never given.
  EXPECT_EQ(t.eval_until("JSON.stringify(window.__pair || null)",
                         R"("{\"endpoint\":\"wss://gw.example:8443/tarnwick\",\"error\":\"Review and accept the capability )"
                         R"(consent screen before Ormel can connect to this Mac.\",\"ok\":false}")"),
            R"("{\"endpoint\":\"wss://gw.example:8443/tarnwick\",\"error\":\"Review and accept the capability )"
            R"(consent screen before Ormel can connect to this Mac.\",\"ok\":false}")");
}

GtkWidget* open_message_dialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WIDGET(it->data);
  }
  g_list_free(windows);
  return found;
}

void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  if (GTK_IS_BUTTON(widget)) out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr; it = it->next) collect_buttons(GTK_WIDGET(it->data), out);
  g_list_free(children);
}

bool click(GtkWidget* dialog, const std::string& label) {
  std::vector<GtkWidget*> buttons;
  collect_buttons(dialog, buttons);
  for (GtkWidget* button : buttons) {
    const char* text = gtk_button_get_label(GTK_BUTTON(button));
    if (text != nullptr && label == text) {
      gtk_button_clicked(GTK_BUTTON(button));
      return true;
    }
  }
  return false;
}

TEST(SecondLaunch, APairingLinkForAnotherGatewayIsConfirmedFirst) {
  DesktopUnderTest t("confirm");
  if (!t.started()) GTEST_SKIP() << "no display";
  node_core::Endpoint stored{"gw.example", 8443, std::nullopt, "/tarnwick", std::nullopt};
  ASSERT_TRUE(node_core::save_endpoint(stored));
  ASSERT_EQ(t.eval_until("typeof window.__ORMEL_DESKTOP__", "\"object\""), "\"object\"");
  t.eval("window.__pairs = [];"
         "window.__ORMEL_DESKTOP__.listen('ormel-pair-deep-link', e => { window.__pairs.push(e.payload); })"
         ".then(() => { window.__listening = true; });");
  ASSERT_EQ(t.eval_until("window.__listening === true", "true"), "true");
  const std::string link = "ormel://pair?code=wss%3A%2F%2Fother.example%3A9443%2Ftarnwick";
  auto spin = [&] { t.app().iterate_until([] { return false; }, 20ms); };

  // Cancel: nothing is saved or started.
  EXPECT_EQ(second_start(t.app_id(), {link}, spin), 0);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(t.spin_until([&] { return (dialog = open_message_dialog()) != nullptr; }));
  EXPECT_TRUE(click(dialog, "Cancel"));
  EXPECT_EQ(t.eval_until("JSON.stringify(window.__pairs)",
                         R"("[{\"cancelled\":true,\"error\":\"Pairing with wss://other.example:9443/tarnwick was cancelled.\",\"ok\":false}]")"),
            R"("[{\"cancelled\":true,\"error\":\"Pairing with wss://other.example:9443/tarnwick was cancelled.\",\"ok\":false}]")");
  EXPECT_EQ(node_core::load_endpoint(), stored);

  // Connect: the new gateway is saved (the node then waits for consent).
  EXPECT_EQ(second_start(t.app_id(), {link}, spin), 0);
  ASSERT_TRUE(t.spin_until([&] { return (dialog = open_message_dialog()) != nullptr; }));
  EXPECT_TRUE(click(dialog, "Connect"));
  EXPECT_EQ(t.eval_until("window.__pairs.length === 2 && window.__pairs[1].endpoint", "\"wss://other.example:9443/tarnwick\""),
            "\"wss://other.example:9443/tarnwick\"");
  EXPECT_EQ(node_core::load_endpoint().host, "other.example");
}

// A start with a pairing link while a device credential for another gateway is stored: the link is handled before
// the start-up connect decides, so once the user confirmed it the node runs only against the link's gateway and
// the stored settings never start over it. (The start page itself connects with the stored settings as soon as it
// has loaded, while the question is still open; that run is the one the link then replaces.)
TEST(DesktopStartUp, APairingLinkGivenAtStartIsNotReplacedByTheStoredSettings) {
  test_gateway::TestGateway stored_gateway;
  test_gateway::TestGateway linked({.tls = true});
  nlohmann::json code = {{"host", "127.0.0.1"},
                         {"port", linked.port()},
                         {"tlsFingerprint", linked.certificate_sha256_hex()},
                         {"bootstrapToken", "fresh-bootstrap"}};
  const std::string link = "ormel://pair?code=" + base::base64url_unpadded(code.dump());
  DesktopUnderTest t("startlink", {"ormel-desktop", link});
  ASSERT_TRUE(node_core::consent_accept());
  node_core::Endpoint stored{"127.0.0.1", stored_gateway.port(), std::nullopt, "/tarnwick", std::nullopt};
  ASSERT_TRUE(node_core::save_endpoint(stored));
  ASSERT_TRUE(node_core::persist_device_credential("stored-device-token", stored.ws_url()));
  if (!t.started()) GTEST_SKIP() << "no display";

  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(t.spin_until([&] { return (dialog = open_message_dialog()) != nullptr; }));
  // The question stays open a while, as it would for a person reading it; the page has booted meanwhile.
  ASSERT_TRUE(t.spin_until([&] { return !stored_gateway.connections().empty(); }));
  t.spin_for(500ms);
  const auto stored_connections = stored_gateway.connections().size();
  EXPECT_TRUE(click(dialog, "Connect"));
  auto attempt = linked.wait_for_connect_attempt(20000ms);
  ASSERT_TRUE(attempt);
  auto& state = t.app().state<native_node::NativeNodeState>();
  ASSERT_TRUE(t.spin_until([&] { return state.snapshot().state == "ready"; }));
  t.spin_for(500ms);
  EXPECT_EQ(state.snapshot().state, "ready");
  EXPECT_EQ(state.snapshot().endpoint, node_core::load_endpoint().ws_url());
  EXPECT_EQ(node_core::load_endpoint().port, linked.port());
  EXPECT_TRUE(linked.connection(attempt->connection)->open);
  EXPECT_EQ(linked.connect_attempts().size(), 1u);
  EXPECT_EQ(stored_gateway.connections().size(), stored_connections) << "the stored settings were started again";
  EXPECT_TRUE(t.spin_until([&] {
    for (const auto& connection : stored_gateway.connections()) {
      if (connection.open) return false;
    }
    return true;
  })) << "the page's run with the stored settings was not stopped";
  native_node::stop_inner(state);
}

TEST(NativeNode, StartsAgainstTheGatewayAndTheOrderlyQuitStopsIt) {
  DesktopUnderTest t("pairing");
  ASSERT_TRUE(node_core::consent_accept());
  test_gateway::TestGateway gateway;
  if (!t.started()) GTEST_SKIP() << "no display";
  // A stored endpoint always speaks wss; the loopback gateway speaks plain ws, so its address is given directly.
  auto& state = t.app().state<native_node::NativeNodeState>();
  node_core::NodeConfig config;
  config.url = gateway.url();
  native_node::NodeHost host;
  host.executor = t.app().runtime().executor();
  auto started = native_node::start(state, host, config);
  ASSERT_TRUE(started) << started.error();
  auto attempt = gateway.wait_for_connect_attempt(20000ms);
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(t.spin_until([&] { return state.snapshot().state == "ready"; }));
  // An exit request runs the orderly quit: the node is told to stop first, then the exit passes.
  t.app().exit(0);
  EXPECT_TRUE(t.spin_until([&] { return t.app().state<desktop::DesktopState>().exit_ready().load(); }));
  EXPECT_EQ(state.snapshot().state, "stopped");
  EXPECT_TRUE(gateway.wait_for_closed(attempt->connection, 20000ms));
}

}  // namespace

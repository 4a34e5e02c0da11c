// The main dashboard's settings command against the whole desktop on real GTK and WebKitGTK: the Primary Gateway's
// dashboard, served on a loopback origin, sits in the main window with the inline browser's bridge and asks the
// desktop through its page adapter, or straight through the command with a token of its choosing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <test_support/loopback_server.hpp>

#include "app/tests/gtk/desktop_under_test.hpp"
#include "gateways/device_settings_requests.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "gateways/selection.hpp"
#include "gateways/window_services.hpp"
#include "runtime/chrome_setup.hpp"

namespace {

using namespace native_device_settings;
using desktop_test::DesktopUnderTest;
using nlohmann::json;
using test_support::LoopbackServer;
using Reply = std::expected<nlohmann::ordered_json, std::string>;

// `ask(name, message, token)` calls the command with the page's own token unless given another, and files the
// answer under `name`; the page adapter's pushes are logged.
constexpr std::string_view dashboard_page = R"HTML(<!doctype html><html><head><script>
window.results = {};
window.log = [];
window.addEventListener('tarnwick:native-browser-ready', function () { window.browserReady = true; });
window.addEventListener('tarnwick:native-device-settings-changed', function (e) { log.push(e.detail.revision); });
window.ask = function (name, message, token) {
  var t = token === undefined ? window.__TARNWICK_NATIVE_BROWSER_TOKEN__ : token;
  return window.__ORMEL_DESKTOP_INTERNALS__.invoke('native_device_settings_request', {message: message, token: t})
    .then(function (r) { results[name] = {ok: r}; }, function (e) { results[name] = {error: String(e)}; });
};
</script></head><body>dashboard</body></html>)HTML";

// A reply handed from the runtime to the test's main thread.
struct Outcome {
    std::mutex mutex;
    std::optional<Reply> reply;
    bool done() {
        std::lock_guard lock(mutex);
        return reply.has_value();
    }
};

base::Awaitable<void> settle(base::Awaitable<Reply> pending, std::shared_ptr<Outcome> outcome) {
    auto reply = co_await std::move(pending);
    std::lock_guard lock(outcome->mutex);
    outcome->reply = std::move(reply);
}

// A setup hook that answers what the test queues, optionally holding the run until the test lets it go.
struct SetupHook {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<chrome_setup::Action, std::uint64_t>> runs;
    std::vector<std::expected<nlohmann::json, std::string>> answers;
    bool hold = false;

    std::expected<nlohmann::json, std::string> run(chrome_setup::Action action, std::uint64_t generation) {
        std::unique_lock lock(mutex);
        runs.emplace_back(action, generation);
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
        auto answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    std::size_t run_count() {
        std::lock_guard lock(mutex);
        return runs.size();
    }
};

class DeviceSettingsRequests : public ::testing::Test {
 protected:
    void SetUp() override {
        if (!desktop_.started()) GTEST_SKIP() << "no display";
        server_.add("/app/", "text/html", std::string(dashboard_page));
        server_.add("/app/settings/model-setup", "text/html", "<!doctype html><p>model setup</p>");
        desktop_.surface().set_body("native_device_settings_request", [this](desktop::commands::BoundCall bound) {
            const auto* message = bound.args.get<json>("message");
            const auto* token = bound.args.get<std::string>("token");
            auto request = native_device_settings_request(app(), bound.call.caller().webview,
                                                          message != nullptr ? *message : json(),
                                                          token != nullptr ? *token : std::string());
            app().runtime().spawn(answer(std::move(request), std::move(bound)));
        });
    }

    static base::Awaitable<void> answer(base::Awaitable<Reply> pending, desktop::commands::BoundCall bound) {
        auto reply = co_await std::move(pending);
        desktop::commands::reply_with(bound.call, std::move(reply));
    }

    app_framework::App& app() { return desktop_.app(); }
    std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState> bridge() {
        return app().state<std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState>>();
    }

    // The Primary Gateway's dashboard at `address` in the main window, ready; answers its page token.
    std::string install(const std::string& address) {
        auto url = *base::Url::parse(address);
        auto windows = gateway_windows::windows_of(app());
        auto selected = windows->primary_selected(app(), url, std::nullopt, false);
        EXPECT_TRUE(selected);
        if (!selected) return {};
        gateway_windows::MainHandOff hand_off{.local_page = *base::Url::parse("ormel-app://localhost/"), .abandon = {}, .show_local_page = {}};
        auto installed = selected->install(app(), url, hand_off);
        EXPECT_TRUE(installed) << (installed ? "" : installed.error());
        EXPECT_EQ(desktop_.eval_until("window.browserReady === true", "true"), "true");
        auto token = bridge()->document_token();
        EXPECT_TRUE(token && bridge()->authorize(app(), "main", *token));
        return token.value_or("");
    }

    // Runs a request from the test itself (as if from the web view it names) and waits for its answer.
    Reply call(base::Awaitable<Reply> request) {
        auto outcome = std::make_shared<Outcome>();
        app().runtime().spawn(settle(std::move(request), outcome));
        EXPECT_TRUE(desktop_.spin_until([&] { return outcome->done(); }));
        std::lock_guard lock(outcome->mutex);
        return outcome->reply.value_or(std::unexpected(std::string("<no answer>")));
    }

    // The answers the page filed, once all of `names` are in.
    json page_results(const std::vector<std::string>& names) {
        std::string all = "[" ;
        for (const auto& name : names) all += (all.size() > 1 ? "," : "") + json(name).dump();
        all += "]";
        desktop_.eval_until(all + ".every(function (n) { return n in results; })", "true");
        return json::parse(json::parse(desktop_.eval("JSON.stringify(results)")).get<std::string>());
    }

    void use_hook(const std::shared_ptr<SetupHook>& hook) {
        app().state<std::shared_ptr<gateway_windows::WindowServices>>()->run_chrome_setup =
            [hook](chrome_setup::Action action, std::uint64_t generation) { return hook->run(action, generation); };
    }

    DesktopUnderTest desktop_{"devicesettings"};
    LoopbackServer server_;
};

TEST_F(DeviceSettingsRequests, StatusSetAndSetupSpeakOnlyForTheCurrentDashboardDocument) {
    const std::string token = install(server_.url("/app/"));
    ASSERT_FALSE(token.empty());
    app().state<std::shared_ptr<gateway_windows::WindowServices>>()->run_chrome_setup = nullptr;
    const std::string unsupported = "This setting is not supported by Tarnwick-Brannic.";

    // Refusals, each before anything is read or run; the token is checked before the message.
    desktop_.eval(R"(
      ask('wrongToken', {type: 'set', key: 'capabilities.desktopSharingEnabled'}, 'made-up');
      ask('noType', {});
      ask('notAnObject', 'status');
      ask('typeCase', {type: 'Status'});
      ask('sharing', {type: 'set', key: 'capabilities.desktopSharingEnabled', value: true});
      ask('otherSet', {type: 'set', key: 'voice.wakeEnabled', value: true});
      ask('bareSet', {type: 'set'});
      ask('noPanel', {type: 'open'});
      ask('panelNotText', {type: 'open', panel: ['gateways']});
      ask('panelCase', {type: 'open', panel: 'Permissions'});
      ask('badAction', {type: 'chrome-extension-setup', action: 'repair'});
      ask('extraKey', {type: 'chrome-extension-setup', action: 'verify', extra: 1});
      ask('noHook', {type: 'chrome-extension-setup', action: 'verify'});
      0)");
    auto refused = page_results({"wrongToken", "noType", "notAnObject", "typeCase", "sharing", "otherSet", "bareSet",
                                 "noPanel", "panelNotText", "panelCase", "badAction", "extraKey", "noHook"});
    const std::string invalid_action = "Invalid Chrome setup action. Choose inspect, install, or verify.";
    EXPECT_EQ(refused, json({
                           {"wrongToken", {{"error", "This desktop settings document is no longer current."}}},
                           {"noType", {{"error", unsupported}}},
                           {"notAnObject", {{"error", unsupported}}},
                           {"typeCase", {{"error", unsupported}}},
                           {"sharing", {{"error", "Desktop sharing is not available in Ormel Desktop."}}},
                           {"otherSet", {{"error", unsupported}}},
                           {"bareSet", {{"error", unsupported}}},
                           {"noPanel", {{"error", "Missing panel."}}},
                           {"panelNotText", {{"error", "Missing panel."}}},
                           {"panelCase", {{"error", "This panel is not supported by Tarnwick-Brannic."}}},
                           {"badAction", {{"error", invalid_action}}},
                           {"extraKey", {{"error", invalid_action}}},
                           {"noHook", {{"error", "Chrome setup is not available in this build."}}},
                       }));
    EXPECT_EQ(desktop_.app().webviews().find("main")->url, server_.url("/app/"));

    // Two status requests: distinct documents with sorted keys, and each one also pushes the next revision into the
    // page, which takes it as its current settings.
    desktop_.eval("ask('first', {type: 'status'}).then(function () { return ask('second', {type: 'status'}); }); 0");
    auto statuses = page_results({"first", "second"});
    ASSERT_TRUE(statuses["first"].contains("ok")) << statuses.dump();
    ASSERT_TRUE(statuses["second"].contains("ok")) << statuses.dump();
    const auto first = statuses["first"]["ok"]["revision"].get<std::uint64_t>();
    const auto second = statuses["second"]["ok"]["revision"].get<std::uint64_t>();
    EXPECT_GT(second, first);
    EXPECT_EQ(desktop_.eval("JSON.stringify(Object.keys(results.first.ok))"),
              json(R"(["browser","capabilities","contract","desktopSharing","device","permissions","revision","voice"])")
                  .dump());
    EXPECT_EQ(statuses["first"]["ok"]["device"]["appVersion"], bridge()->app_version());
    EXPECT_EQ(statuses["first"]["ok"]["browser"]["chromeSetupActions"], json({"inspect", "install", "verify"}));
    const std::string pushed = std::to_string(second + 1);
    EXPECT_EQ(desktop_.eval_until("__TARNWICK_NATIVE_DEVICE_SETTINGS__.revision", pushed), pushed)
        << desktop_.eval("JSON.stringify(log)");
    EXPECT_EQ(desktop_.eval("log.indexOf(" + std::to_string(first + 1) + ") >= 0"), "true");

    // Through the page's own adapter the answer is the newest document the page holds.
    desktop_.eval("webkit.messageHandlers.tarnwickDeviceSettings.postMessage({type: 'status'})"
                  ".then(function (r) { results.adapter = {ok: r}; }); 0");
    auto adapter = page_results({"adapter"})["adapter"]["ok"]["revision"].get<std::uint64_t>();
    EXPECT_GT(adapter, second + 1);
    const std::string latest = std::to_string(second + 3);
    EXPECT_EQ(desktop_.eval_until("__TARNWICK_NATIVE_DEVICE_SETTINGS__.revision", latest), latest);

    // A setup run goes through the desktop's hook for this document; its result, or its sentence, comes back as is.
    const auto generation = bridge()->authorize(app(), "main", token)->generation;
    auto hook = std::make_shared<SetupHook>();
    hook->answers = {json({{"action", "verify"}, {"target", {{"kind", "local-host"}}}}),
                     std::unexpected(std::string("Chrome setup failed on this computer. Check the local CLI "
                                                 "installation and try again."))};
    use_hook(hook);
    desktop_.eval("ask('verified', {type: 'chrome-extension-setup', action: 'verify'}).then(function () {"
                  " return ask('failed', {type: 'chrome-extension-setup', action: 'inspect'}); }); 0");
    auto setup = page_results({"verified", "failed"});
    EXPECT_EQ(setup["verified"], json({{"ok", {{"action", "verify"}, {"target", {{"kind", "local-host"}}}}}}));
    EXPECT_EQ(setup["failed"],
              json({{"error", "Chrome setup failed on this computer. Check the local CLI installation and try again."}}));
    {
        std::lock_guard lock(hook->mutex);
        ASSERT_EQ(hook->runs.size(), 2u);
        EXPECT_EQ(hook->runs[0], std::make_pair(chrome_setup::Action::Verify, generation));
        EXPECT_EQ(hook->runs[1], std::make_pair(chrome_setup::Action::Inspect, generation));
    }

    // A run that finishes after the dashboard reloaded answers for a document that is gone.
    hook->hold = true;
    hook->answers = {json({{"action", "install"}})};
    auto outcome = std::make_shared<Outcome>();
    app().runtime().spawn(settle(native_device_settings_request(app(), "main",
                                                                {{"type", "chrome-extension-setup"}, {"action", "install"}},
                                                                token),
                                 outcome));
    ASSERT_TRUE(desktop_.spin_until([&] { return hook->run_count() == 3; }));
    ASSERT_TRUE(app().navigate("main", server_.url("/app/?again")));
    ASSERT_TRUE(desktop_.spin_until([&] {
        auto now = bridge()->authorize(app(), "main", token);
        return now && now->generation != generation;
    }));
    hook->release();
    ASSERT_TRUE(desktop_.spin_until([&] { return outcome->done(); }));
    EXPECT_EQ(*outcome->reply, Reply(std::unexpected(std::string("The desktop settings document changed."))));

    // The setup worker's own checks follow the same document: the reloaded one counts, the one that asked does not.
    auto env = chrome_setup::default_environment("0.1.0");
    bind_dashboard_checks(app(), env);
    const auto reloaded = bridge()->authorize(app(), "main", token)->generation;
    EXPECT_TRUE(env.document_is_current(reloaded));
    EXPECT_FALSE(env.document_is_current(generation));
    int bodies = 0;
    EXPECT_TRUE(env.with_document_authority(reloaded, [&] { ++bodies; }));
    auto stale = env.with_document_authority(generation, [&] { ++bodies; });
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "The desktop settings document changed.");
    EXPECT_EQ(bodies, 1);

    // The reloaded document still answers under its token; another web view, or a made-up token, never does.
    auto status = call(native_device_settings_request(app(), "main", {{"type", "status"}}, token));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->begin().key(), "browser");
    const std::pair<std::string, std::string> strangers[] = {{"gateway-settings", token}, {"main", "made-up"}, {"main", ""}};
    for (const auto& [webview, with] : strangers) {
        auto refused_call = call(native_device_settings_request(app(), webview, {{"type", "status"}}, with));
        EXPECT_EQ(refused_call, Reply(std::unexpected(std::string("This desktop settings document is no longer current."))))
            << webview << " " << with;
    }
}

TEST_F(DeviceSettingsRequests, PanelsOpenTheGatewaySettingsWindowOrTheDashboardsOwnPages) {
    const std::string token = install(server_.url("/app/?view=chat#top"));
    ASSERT_FALSE(token.empty());
    const std::string dashboard = desktop_.app().webviews().find("main")->url;

    // "gateways" opens the native settings window and leaves the dashboard where it is.
    desktop_.eval("webkit.messageHandlers.tarnwickDeviceSettings.postMessage({type: 'open', panel: 'gateways'})"
                  ".then(function (r) { results.gateways = {ok: r}; }, function (e) { results.gateways = {error: "
                  "String(e)}; }); 0");
    EXPECT_EQ(page_results({"gateways"})["gateways"], json({{"ok", nullptr}}));
    ASSERT_TRUE(desktop_.spin_until([&] { return app().window_exists(gateway_windows::settings_label); }));
    EXPECT_EQ(desktop_.app().webviews().find("main")->url, dashboard);
    // The settings window's own page is not the dashboard.
    ASSERT_TRUE(desktop_.spin_until([&] { return app().webviews().exists(gateway_windows::settings_label); }));
    auto from_settings = call(native_device_settings_request(app(), std::string(gateway_windows::settings_label),
                                                             {{"type", "open"}, {"panel", "ai-setup"}}, token));
    EXPECT_EQ(from_settings, Reply(std::unexpected(std::string("This desktop settings document is no longer current."))));

    // A token that is not the document's opens nothing.
    EXPECT_EQ(call(open_panel(app(), "made-up", "ai-setup")),
              Reply(std::unexpected(std::string("The desktop settings document changed."))));
    EXPECT_EQ(call(open_panel(app(), token, "Permissions")),
              Reply(std::unexpected(std::string("This panel is not supported by Tarnwick-Brannic."))));
    EXPECT_EQ(desktop_.app().webviews().find("main")->url, dashboard);

    // Another panel sends the hidden main window to the dashboard's own page, without query or fragment, and shows it.
    ASSERT_TRUE(app().hide("main"));
    ASSERT_TRUE(desktop_.spin_until([&] { return !desktop_.visible(); }));
    auto opened = call(native_device_settings_request(app(), "main", {{"type", "open"}, {"panel", "ai-setup"}}, token));
    EXPECT_EQ(opened, Reply(nlohmann::ordered_json(nullptr)));
    const std::string panel = server_.url("/app/settings/model-setup");
    ASSERT_TRUE(desktop_.spin_until([&] { return desktop_.app().webviews().find("main")->url == panel; }))
        << desktop_.app().webviews().find("main")->url;
    EXPECT_TRUE(desktop_.spin_until([&] { return desktop_.visible(); }));
}

}  // namespace

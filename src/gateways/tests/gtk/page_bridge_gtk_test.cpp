// The dashboard page bridge inside the whole desktop, on real GTK and WebKitGTK: dashboards served by two loopback
// origins, the page capability, the ready event and its queued requests, refusals shown as notices, and errors
// shown in a window's page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <app_framework/app.hpp>
#include <app_framework/capabilities.hpp>
#include <base/text.hpp>
#include <test_support/loopback_server.hpp>

#include "app/tests/gtk/desktop_under_test.hpp"
#include "gateways/page_bridge.hpp"
#include "gateways/routing.hpp"
#include "shell/commands.hpp"
#include "shell/desktop_state.hpp"

namespace {

using desktop_test::DesktopUnderTest;
using gateway_windows::GatewayWindows;
using test_support::LoopbackServer;

constexpr std::string_view kRefused = "Gateway action failed: This Gateway action was cancelled because the window "
                                      "or connection changed.";

std::string page(const std::string& body) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Gateway</title></head><body "
           "style=\"margin:0;background:#1b1d24;color:#eee;font:15px sans-serif\">" +
           body + "</body></html>";
}

base::Url parsed(const std::string& text) { return *base::Url::parse(text); }

// One dashboard window of the desktop under test, with a recording body for the page's gateway command.
class BridgeFixture : public ::testing::Test {
 protected:
    void SetUp() override {
        desktop_.emplace("pagebridge");
        if (!desktop_->started()) GTEST_SKIP() << "no display";
        windows_ = app().state<std::shared_ptr<GatewayWindows>>();
        // The command body as the gateway request handler authenticates it: the caller's view and load id first.
        auto received = received_;
        app_framework::App* application = &app();
        std::shared_ptr<GatewayWindows> windows = windows_;
        desktop_->surface().set_body("gateway_request", [received, application,
                                                         windows](desktop::commands::BoundCall bound) {
            const std::string* token = bound.args.get<std::string>("token");
            const nlohmann::json* message = bound.args.get<nlohmann::json>("message");
            auto authority =
                windows->authorize(application->webviews(), bound.call.caller().webview, token ? *token : "");
            if (!authority) {
                desktop::commands::reply_with(bound.call, std::unexpected(authority.error()));
                return;
            }
            {
                std::lock_guard lock(received->mutex);
                received->messages.push_back(message ? message->value("action", "") : "");
            }
            desktop::commands::reply_with(bound.call, nlohmann::ordered_json{{"ok", true}});
        });
    }

    app_framework::App& app() { return desktop_->app(); }

    std::vector<std::string> received() {
        std::lock_guard lock(received_->mutex);
        return received_->messages;
    }

    // A gateway window with a dashboard document prepared for `address`, loading it.
    std::string open_dashboard(const std::string& address) {
        const std::string label = "gateway-" + base::uuid_v4();
        auto registration = windows_->prepare_document(app(), label, gateway_windows::primary_target, parsed(address));
        EXPECT_TRUE(registration) << (registration ? "" : registration.error());
        if (!registration) return label;
        app_framework::WindowOptions window;
        window.label = label;
        window.title = "Gateway";
        window.inner_size = {720, 420};
        EXPECT_TRUE(app().create_window(window));
        app_framework::WebViewOptions view;
        view.label = label;
        view.bridge = true;
        view.user_scripts = {registration->script};
        EXPECT_TRUE(app().create_webview(label, std::move(view)));
        load(label, address);
        return label;
    }

    void load(const std::string& label, const std::string& address) {
        // Marks the page shown now, so that reloading the same address waits for the new document.
        (void)eval(label, "window.__replacedByTest = true");
        EXPECT_TRUE(app().navigate(label, address));
        EXPECT_EQ(eval_until(label,
                             "location.href === " + nlohmann::json(address).dump() +
                                 " && document.readyState === 'complete' && window.__replacedByTest !== true",
                             "true"),
                  "true")
            << address;
    }

    // What the document completion does once a load finished and still matches: a fresh load id, and the ready
    // event with the pending notice.
    std::string make_ready(const std::string& label) {
        std::optional<gateway_windows::Document> document;
        std::optional<std::string> notice;
        const std::string load_id = base::uuid_v4();
        {
            auto locked = windows_->lock();
            auto* own = locked->route(label);
            if (own != nullptr && own->document) {
                own->document->load_id = load_id;
                own->document->load_state = gateway_windows::LoadState::Live;
                document = *own->document;
                notice = std::exchange(own->notice, std::nullopt);
            }
        }
        EXPECT_TRUE(document.has_value());
        if (!document) return load_id;
        (void)app().evaluate(label, gateway_windows::scoped_script(
                                        *document, gateway_windows::ready_script(windows_->snapshot(label), load_id,
                                                                                 notice)));
        return load_id;
    }

    std::string eval(const std::string& label, const std::string& script) {
        std::optional<std::string> result;
        app().webviews_host().evaluate_with_result(label, script, [&](app_framework::WebViewResult<std::string> r) {
            result = r ? *r : "<error: " + r.error().message + ">";
        });
        EXPECT_TRUE(desktop_->spin_until([&] { return result.has_value(); })) << script;
        return result.value_or("<no answer>");
    }

    std::string eval_until(const std::string& label, const std::string& script, const std::string& expected) {
        std::string last;
        desktop_->spin_until([&] {
            last = eval(label, script);
            if (last == expected) return true;
            desktop_->spin_for(std::chrono::milliseconds(50));
            return false;
        });
        return last;
    }

    void post(const std::string& label, const std::string& action) {
        (void)eval(label, "window.webkit.messageHandlers.tarnwickGateways.postMessage({action: " +
                              nlohmann::json(action).dump() + "}); true");
    }

    bool wait_received(std::size_t count) {
        return desktop_->spin_until([&] { return received().size() >= count; });
    }

    static std::string notice_state() {
        return "(() => { const n = document.querySelector('[role=alert][aria-atomic=true]'); "
               "return n ? (n.hidden ? 'hidden:' : 'shown:') + n.firstChild.textContent : 'none'; })()";
    }


    struct Received {
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    std::optional<DesktopUnderTest> desktop_;
    std::shared_ptr<GatewayWindows> windows_;
    std::shared_ptr<Received> received_ = std::make_shared<Received>();
};

bool admitted(app_framework::App& app, const std::string& label, const std::string& address) {
    const base::Url url = parsed(address);
    return app.authority().admits(app_framework::CallSite{"gateway_request", label, label, &url});
}

TEST_F(BridgeFixture, GrantsQueuesRefusesAndKeepsFramesAndOtherPathsOut) {
    LoopbackServer a;
    LoopbackServer b;
    // The dashboard frames a page of another origin, which tries the bridge both ways and reports to the top.
    a.add("/app/", "text/html",
          page("<h1>Dashboard</h1><script>window.addEventListener('message', (e) => { window.__frame = e.data; });"
               "</script><iframe src=\"" + b.url("/frame.html") + "\"></iframe>"));
    a.add("/application", "text/html", page("<h1>Elsewhere</h1>"));
    b.add("/frame.html", "text/html",
          page("<script>"
               "const results = [];"
               "try { window.top.webkit.messageHandlers.tarnwickGateways.postMessage({action: 'via-top'}); "
               "results.push('top-reached'); } catch (e) { results.push('top-refused'); }"
               "const own = window.webkit && window.webkit.messageHandlers;"
               "results.push(own && own.tarnwickGateways ? 'own-bridge' : 'no-own-bridge');"
               "const ipc = own && own.ormelDesktopIpc;"
               "const asked = ipc ? ipc.postMessage(JSON.stringify({cmd: 'gateway_request', args: {message: "
               "{action: 'from-frame'}, token: 'x'}, key: 'guess', origin: location.origin})) : Promise.reject('none');"
               "asked.then((raw) => results.push(JSON.parse(raw).ok ? 'ipc-admitted' : 'ipc-refused'),"
               " () => results.push('ipc-refused'))"
               ".finally(() => parent.postMessage(results.join(','), '*'));"
               "</script>"));

    EXPECT_FALSE(admitted(app(), "gateway-x", a.url("/app/")));
    const std::string label = open_dashboard(a.url("/app/"));
    // The capability covers this window and this origin only.
    EXPECT_TRUE(admitted(app(), label, a.url("/app/")));
    EXPECT_FALSE(admitted(app(), label, b.url("/app/")));
    EXPECT_FALSE(admitted(app(), "main", a.url("/app/")));
    // A second document for the same window and origin adds nothing; a new origin adds one.
    ASSERT_TRUE(windows_->prepare_document(app(), label, "primary", parsed(a.url("/app/"))));
    load(label, a.url("/app/"));
    {
        auto locked = windows_->lock();
        EXPECT_EQ(locked->granted.size(), 1u);
    }

    // The bridge is there; requests wait for the ready event, then all of them go.
    EXPECT_EQ(eval(label, "typeof window.webkit.messageHandlers.tarnwickGateways.postMessage"), "\"function\"");
    EXPECT_EQ(eval(label, "window.__TARNWICK_NATIVE_GATEWAYS__.currentId"), "\"primary\"");
    EXPECT_EQ(eval(label, "Object.keys(window).includes('__TARNWICK_GATEWAY_HANDLERS__')"), "false");
    post(label, "first");
    post(label, "second");
    desktop_->spin_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(received().empty());
    make_ready(label);
    ASSERT_TRUE(wait_received(2));
    // The page sends them in order; the command bodies then run as concurrent tasks, so arrival order is free.
    EXPECT_THAT(received(), ::testing::UnorderedElementsAre("first", "second"));

    // A page that claims another load id is refused, and the refusal is its notice.
    (void)eval(label, "window.dispatchEvent(new CustomEvent('tarnwick:gateway-ready', {detail: {snapshot: "
                      "window.__TARNWICK_NATIVE_GATEWAYS__, token: 'forged'}})); true");
    post(label, "forged");
    EXPECT_EQ(eval_until(label, notice_state(), nlohmann::json("shown:" + std::string(kRefused)).dump()),
              nlohmann::json("shown:" + std::string(kRefused)).dump());
    desktop_->screenshot("gateway-dashboard-notice", label);
    // The real ready event again: an admitted request clears the notice.
    make_ready(label);
    post(label, "third");
    ASSERT_TRUE(wait_received(3));
    EXPECT_EQ(received().back(), "third");
    EXPECT_EQ(eval_until(label, notice_state(), nlohmann::json("hidden:" + std::string(kRefused)).dump()),
              nlohmann::json("hidden:" + std::string(kRefused)).dump());

    // The gateway list follows publication.
    {
        auto locked = windows_->lock();
        locked->discovered.emplace("gateway-0f", gateway_windows::DiscoveredGateway{"Lab <b>", parsed(b.url("/"))});
    }
    windows_->publish(app());
    EXPECT_EQ(eval_until(label, "window.__TARNWICK_NATIVE_GATEWAYS__.gateways.map(g => g.name).join('|')",
                         "\"Primary Gateway|Lab <b>\""),
              "\"Primary Gateway|Lab <b>\"");

    // The framed page of the other origin reached nothing.
    EXPECT_EQ(eval_until(label, "window.__frame || ''", "\"top-refused,no-own-bridge,ipc-refused\""),
              "\"top-refused,no-own-bridge,ipc-refused\"");
    EXPECT_EQ(received().size(), 3u);

    // A document at /app/ leaves /application alone: no bridge, and scoped scripts do nothing there.
    load(label, a.url("/application"));
    EXPECT_EQ(eval(label, "typeof (window.webkit.messageHandlers.tarnwickGateways)"), "\"undefined\"");
    EXPECT_EQ(eval(label, "window.__TARNWICK_GATEWAY_NOTICE_INSTALLED__ === true"), "true");
    make_ready(label);
    desktop_->spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(eval(label, "typeof window.__TARNWICK_NATIVE_GATEWAYS__"), "\"undefined\"");

    // A new origin in the same window gets a grant of its own.
    ASSERT_TRUE(windows_->prepare_document(app(), label, "primary", parsed(b.url("/"))));
    EXPECT_TRUE(admitted(app(), label, b.url("/frame.html")));
    {
        auto locked = windows_->lock();
        EXPECT_EQ(locked->granted.size(), 2u);
    }
}

TEST_F(BridgeFixture, PreparedDocumentsAndRefusedAddresses) {
    for (const char* address : {"ftp://gw.example/", "http://user@gw.example/", "https://:secret@gw.example/",
                                "about:blank", "file:///tmp/x.html", "ormel-app://localhost/index.html"}) {
        SCOPED_TRACE(address);
        auto refused = windows_->prepare_document(app(), "gateway-docs", "primary", parsed(address));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Invalid Gateway dashboard address.");
    }
    {
        auto locked = windows_->lock();
        EXPECT_EQ(locked->route("gateway-docs"), nullptr);
        EXPECT_TRUE(locked->granted.empty());
        locked->primary_native = true;
        locked->primary_generation = 4;
        locked->discovered.emplace("gateway-0c", gateway_windows::DiscoveredGateway{"Lab", parsed("https://lab/")});
        locked->begin("gateway-docs", "primary", std::nullopt);
        locked->route("gateway-docs")->pending->mark = gateway_windows::SelectionMark::explicit_choice(7);
        locked->route("gateway-docs")->recovery_mark = gateway_windows::SelectionMark::plain();
    }

    // The selection that led to a document marks it; the route now waits for that document's load.
    const std::string address = "https://gw.example:8443/app/";
    auto first = windows_->prepare_document(app(), "gateway-docs", "primary", parsed(address));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->label, "gateway-docs");
    EXPECT_EQ(first->app, &app());
    EXPECT_FALSE(first->storage.has_value());
    EXPECT_TRUE(first->script.starts_with(std::string(gateway_windows::notice_installer_text()) + "\n("));
    EXPECT_TRUE(first->script.ends_with(")({\"base\":\"/app\",\"origin\":\"https://gw.example:8443\",\"snapshot\":" +
                                        gateway_windows::json_text(windows_->snapshot("gateway-docs")) + "});"));
    std::uint64_t generation = 0;
    {
        auto locked = windows_->lock();
        const gateway_windows::WindowRoute* own = locked->route("gateway-docs");
        ASSERT_TRUE(own && own->document);
        EXPECT_FALSE(own->pending.has_value());
        EXPECT_FALSE(own->recovery_mark.has_value());
        EXPECT_EQ(own->primary_generation, 4u);
        const gateway_windows::Document& document = *own->document;
        EXPECT_EQ(document.token, first->token);
        EXPECT_EQ(document.selection_mark, gateway_windows::SelectionMark::explicit_choice(7));
        EXPECT_EQ(document.address.href(), address);
        EXPECT_EQ(document.loaded_address.href(), "about:blank");
        EXPECT_EQ(document.pending_address->href(), address);
        EXPECT_TRUE(document.native);
        EXPECT_EQ(document.load_state, gateway_windows::LoadState::Blank);
        generation = own->generation;
    }

    // The same target again keeps the mark; a page-initiated selection's mark is not taken.
    {
        auto locked = windows_->lock();
        locked->begin("gateway-docs", "primary", std::nullopt);
        locked->route("gateway-docs")->pending->mark = gateway_windows::SelectionMark::explicit_choice(9);
        locked->route("gateway-docs")->pending->page_initiated = true;
        // A begin clears the shown document's mark; put it back to see it carried to the next document.
        locked->route("gateway-docs")->document->selection_mark = gateway_windows::SelectionMark::explicit_choice(7);
        generation = locked->route("gateway-docs")->generation;
    }
    auto second = windows_->prepare_document(app(), "gateway-docs", "primary", parsed(address));
    ASSERT_TRUE(second);
    EXPECT_NE(second->token, first->token);
    {
        auto locked = windows_->lock();
        const gateway_windows::WindowRoute* own = locked->route("gateway-docs");
        EXPECT_EQ(own->document->selection_mark, gateway_windows::SelectionMark::explicit_choice(7));
        EXPECT_EQ(own->generation, generation + 1);
        EXPECT_EQ(locked->granted.size(), 1u);
    }

    // A discovered gateway keeps no browsing data, carries no native bootstrap and starts plain.
    auto discovered = windows_->prepare_document(app(), "gateway-docs", "gateway-0c", parsed("https://lab/"));
    ASSERT_TRUE(discovered) << discovered.error();
    EXPECT_FALSE(discovered->storage.has_value());
    {
        auto locked = windows_->lock();
        const gateway_windows::WindowRoute* own = locked->route("gateway-docs");
        EXPECT_EQ(own->target, "gateway-0c");
        EXPECT_FALSE(own->primary_generation.has_value());
        EXPECT_FALSE(own->document->native);
        EXPECT_EQ(own->document->selection_mark, gateway_windows::SelectionMark::plain());
        EXPECT_FALSE(own->document->storage_id.has_value());
        EXPECT_EQ(locked->granted.size(), 2u);
    }
    EXPECT_EQ(windows_->snapshot("gateway-docs")["currentId"], "gateway-0c");
}

TEST_F(BridgeFixture, NoticesFollowTheDocumentAndTheLocalPage) {
    LoopbackServer a;
    a.add("/", "text/html", page("<h1>Dashboard</h1>"));
    const std::string label = open_dashboard(a.url("/"));

    // While the document loads, an error waits for its ready event.
    gateway_windows::show_error(app(), label, "Could not load this Gateway.");
    desktop_->spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(eval(label, notice_state()), "\"none\"");
    make_ready(label);
    EXPECT_EQ(eval_until(label, notice_state(), "\"shown:Could not load this Gateway.\""),
              "\"shown:Could not load this Gateway.\"");
    {
        auto locked = windows_->lock();
        EXPECT_FALSE(locked->route(label)->notice.has_value());
    }

    // White space alone is no notice; the dismiss button hides it; a later one shows again with its own text.
    (void)eval(label, gateway_windows::notice_script(" \n\t ") + " true");
    EXPECT_EQ(eval(label, notice_state()), "\"shown:Could not load this Gateway.\"");
    (void)eval(label, "document.querySelector('[aria-label=\"Dismiss Gateway notice\"]').click(); true");
    EXPECT_EQ(eval(label, notice_state()), "\"hidden:Could not load this Gateway.\"");
    gateway_windows::show_error(app(), label, "<img src=x onerror=alert(1)> failed");
    EXPECT_EQ(eval_until(label, notice_state(), "\"shown:<img src=x onerror=alert(1)> failed\""),
              "\"shown:<img src=x onerror=alert(1)> failed\"");
    EXPECT_EQ(eval(label, "document.querySelectorAll('img').length"), "0");

    // The main window shows its local page: the message appears there.
    ASSERT_TRUE(desktop_->open(app().state<desktop::DesktopState>().local_base_url().href()));
    gateway_windows::show_error(app(), "main", "Could not restore the saved Gateway selection.");
    EXPECT_EQ(desktop_->eval_until(notice_state(), "\"shown:Could not restore the saved Gateway selection.\""),
              "\"shown:Could not restore the saved Gateway selection.\"");
}

}  // namespace

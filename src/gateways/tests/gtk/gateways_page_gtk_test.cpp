// The saved-gateways page inside the whole desktop, on real GTK and WebKitGTK: the page in a "gateway-settings"
// window, its one command answered by a real registry in the session's keyring, the list, the editor, the remove
// dialog, recovery mode and the catalog events the native side sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <app_framework/app.hpp>
#include <nlohmann/json.hpp>
#include <test_support/files.hpp>

#include "app/tests/gtk/desktop_under_test.hpp"
#include "gateways/profiles.hpp"
#include "gateways/tests/memory_credential.hpp"
#include "shell/commands.hpp"

namespace {

using desktop_test::DesktopUnderTest;
using gateway_windows::GatewayProfiles;
using gateway_windows::GatewayProfileSummary;
using nlohmann::json;
using remote_gateway::RemoteGatewayRequest;

// Names both the native window and the webview inside it, so script evaluation and screenshots
// reach the page through this one string.
constexpr const char* kLabel = "gateway-settings";
constexpr const char* kPage = "ormel-app://localhost/gateways.html";
// Handed to the page as the recovery error and expected back word for word in its error line.
constexpr const char* kLoadFailed = "Could not load this Gateway. Check its address and connection, then try again.";

// What the command body saw and what the test wants it to do next. Shared with the body, which runs on the
// asynchronous runtime.
struct Backend {
    // Guards the fields below: the test sets the flags and reads the messages while the command
    // body, on the runtime, reads the flags and appends.
    std::mutex mutex;
    // Filled in order of arrival and before the outcome is decided, so list calls that fail or are
    // held count as well.
    std::vector<json> messages;
    std::optional<std::string> list_error;  // the next list calls fail with this
    bool hold_lists = false;                // list calls wait for the test to answer them
    // Calls are kept whole so they can still be answered after the body has returned. Entries stay
    // after their answer, so indexes are stable: the second held call is index 1 even once index 0
    // is answered.
    std::vector<desktop::commands::BoundCall> held;
};

// Builds the reply from the registry as it is at the moment of the call. Tests use it for held
// calls too, so such an answer carries changes made after the page asked. A failed list gives JSON
// null, without the error text.
nlohmann::ordered_json list_reply(GatewayProfiles& profiles) {
    auto listed = profiles.list();
    if (!listed) return nullptr;
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& summary : *listed) rows.push_back(summary.to_json());
    auto selected = profiles.selected();
    nlohmann::ordered_json reply;
    reply["profiles"] = std::move(rows);
    // Two layers are unwrapped here. An unsuccessful lookup and an empty selection both become
    // JSON null, so the key is present in each reply that has rows.
    reply["selectedId"] = selected && *selected ? nlohmann::ordered_json(**selected) : nlohmann::ordered_json();
    return reply;
}

// The native side of the command as far as the page relies on it: list, open, save and remove on the registry.
std::expected<nlohmann::ordered_json, std::string> answer(GatewayProfiles& profiles, const json& message) {
    // An object without an action gives an empty string, which matches no branch and ends in the
    // error at the bottom.
    const std::string action = message.value("action", "");
    if (action == "list") {
        // Listed here first for the sake of the error: list_reply turns a failure into null, and
        // the page would have no sentence to show.
        auto listed = profiles.list();
        if (!listed) return std::unexpected(listed.error());
        return list_reply(profiles);
    }
    // Nothing is opened here. A successful null is enough for the page to report that the Gateway
    // was opened, and the test then checks the recorded message.
    if (action == "open") return nlohmann::ordered_json();
    if (action == "save") {
        auto request = RemoteGatewayRequest::from_json(message.at("connection"));
        if (!request) return std::unexpected(request.error());
        std::optional<std::string> id;
        // A missing key means a new Gateway and a present one an edit of that record. The page
        // leaves the key out when adding; a null would throw in the string conversion.
        if (message.contains("id")) id = message.at("id").get<std::string>();
        auto saved = profiles.save(message.at("name").get<std::string>(), id, *request);
        if (!saved) return std::unexpected(saved.error());
        return saved->to_json();
    }
    if (action == "remove") {
        auto removed = profiles.remove(message.at("id").get<std::string>());
        if (!removed) return std::unexpected(removed.error());
        return nlohmann::ordered_json();
    }
    return std::unexpected(std::string("Unknown saved-gateway action."));
}

// Describes a connection by URL for tests that write to the registry directly; the members not set
// here keep their defaults.
RemoteGatewayRequest direct(const std::string& url, std::optional<std::string> token = std::nullopt) {
    RemoteGatewayRequest request;
    request.transport = "direct";
    request.url = url;
    request.token = std::move(token);
    return request;
}

RemoteGatewayRequest ssh(const std::string& target, std::uint16_t port, std::optional<std::string> fingerprint,
                         std::optional<std::string> token) {
    RemoteGatewayRequest request;
    request.transport = "ssh";
    request.ssh_target = target;
    request.remote_port = port;
    request.tls_fingerprint = std::move(fingerprint);
    request.token = std::move(token);
    return request;
}

// Gives each test its own desktop, configuration path and Backend. Tests drive the page with
// scripts, then compare three views of the result: what the page shows, which messages reached the
// command body, and what the registry holds.
class GatewaysPage : public ::testing::Test {
 protected:
    void SetUp() override {
        desktop_.emplace("gatewayspage");
        // Skipping leaves SetUp at once and the test body does not run, so without a display
        // neither the registry nor the command body is needed.
        if (!desktop_->started()) GTEST_SKIP() << "no display";
        // The registry in the session's keyring (testing/headless-env unlocks one); a private configuration path
        // gives this case its own credential item.
        profiles_ = GatewayProfiles::create((folder_.path() / "tarnwick.json").string());
        // A list call serves as the probe for a usable keyring. The replacement has to happen
        // before the pointer is copied for the command body below; swapped later, the page and the
        // test would work on two different registries.
        if (auto probe = profiles_->list(); !probe) {
            std::fprintf(stderr, "no usable keyring (%s); the registry keeps its record in memory\n",
                         probe.error().c_str());
            profiles_ = gateway_windows::testing::memory_profiles(std::make_shared<gateway_windows::testing::MemoryStore>(),
                                                                  (folder_.path() / "tarnwick.json").string());
        }
        // The body captures shared pointers instead of the fixture, so a call still running on the
        // runtime keeps the Backend and the registry alive by itself.
        auto backend = backend_;
        auto profiles = profiles_;
        desktop_->surface().set_body("gateway_profile_request", [backend,
                                                                 profiles](desktop::commands::BoundCall bound) {
            const json* message = bound.args.get<json>("message");
            // Copied because bound may be moved into the held list further down, while the message
            // is still needed for the record and the answer.
            const json copy = message ? *message : json();
            std::optional<std::string> failure;
            {
                // Recording the message and reading the flags form one step under the lock. The
                // registry is asked after the lock is released, so a slow keyring does not stop
                // the test from reading messages.
                std::lock_guard lock(backend->mutex);
                backend->messages.push_back(copy);
                if (copy.value("action", "") == "list") {
                    // Holding takes precedence over list_error. Returning without a reply leaves
                    // the page's request pending until answer_held replies to it.
                    if (backend->hold_lists) {
                        backend->held.push_back(std::move(bound));
                        return;
                    }
                    failure = backend->list_error;
                }
            }
            if (failure) {
                desktop::commands::reply_with(bound.call, std::unexpected(*failure));
                return;
            }
            desktop::commands::reply_with(bound.call, answer(*profiles, copy));
        });
    }

    app_framework::App& app() { return desktop_->app(); }

    // The settings window on the page; `recovery` is the detail the recovery page's initialization script sets.
    void open_page(std::optional<json> recovery = std::nullopt) {
        app_framework::WindowOptions window;
        window.label = kLabel;
        window.title = "Manage Gateways";
        window.inner_size = {760, 700};
        // The window comes first, because the webview is then created in it by its label.
        ASSERT_TRUE(app().create_window(window));
        app_framework::WebViewOptions view;
        view.label = kLabel;
        view.url = kPage;
        view.storage = app_framework::LocalPageStorage{};
        view.bridge = true;
        if (recovery) {
            // The dumped JSON doubles as a JavaScript literal, and the check against window.top
            // keeps the value out of embedded frames. Without a recovery the global is not defined
            // at all.
            view.user_scripts = {"if(window===window.top) window.__TARNWICK_GATEWAY_RECOVERY__=" + recovery->dump() +
                                 ";"};
        }
        ASSERT_TRUE(app().create_webview(kLabel, std::move(view)));
        // Waits for the address, the finished document and the desktop object together, since any
        // one of them alone could hold before the page can be driven. Dumping the address as JSON
        // gives a quoted JavaScript string.
        ASSERT_EQ(eval_until("location.href === " + json(kPage).dump() +
                                 " && document.readyState === 'complete' && typeof window.__ORMEL_DESKTOP__ === "
                                 "'object'",
                             "true"),
                  "true");
    }

    // Makes the asynchronous evaluation blocking by spinning the desktop's loop until the callback
    // has run. The answer is JSON text, so the string abc comes back with its quotes. Script
    // errors and timeouts return texts in angle brackets, which do not parse as JSON and so fail
    // in value().
    std::string eval(const std::string& script) {
        std::optional<std::string> result;
        app().webviews_host().evaluate_with_result(kLabel, script, [&](app_framework::WebViewResult<std::string> r) {
            result = r ? *r : "<error: " + r.error().message + ">";
        });
        EXPECT_TRUE(desktop_->spin_until([&] { return result.has_value(); })) << script;
        return result.value_or("<no answer>");
    }

    // Returns the last answer instead of a flag, so a failed comparison in the caller prints what
    // the page really said. The pause between polls runs the loop, which lets the page make
    // progress.
    std::string eval_until(const std::string& script, const std::string& expected) {
        std::string last;
        desktop_->spin_until([&] {
            last = eval(script);
            if (last == expected) return true;
            desktop_->spin_for(std::chrono::milliseconds(40));
            return false;
        });
        return last;
    }

    // The page's answer to an expression, as JSON.
    json value(const std::string& expression) {
        // The expression becomes the body of an arrow function, so an object literal needs its own
        // parentheses, as in view(); a bare brace would start a function block instead.
        const std::string text = eval("(() => " + expression + ")()");
        // Parsing without exceptions turns a bad answer into a discarded value, which the next
        // line reports together with the raw text.
        auto parsed = json::parse(text, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << text;
        return parsed;
    }

    // Waits until no action runs and the status line says `status`.
    void settle(const std::string& status) {
        // Both values are joined into one string so that they come from the same moment. For one
        // saved Gateway the awaited text is "false|1 saved Gateway". If the page already shows the
        // wanted state, the first poll ends the wait.
        EXPECT_EQ(eval_until("document.getElementById('profiles').getAttribute('aria-busy') + '|' + "
                             "document.getElementById('gateway-status').textContent",
                             json("false|" + status).dump()),
                  json("false|" + status).dump());
    }

    // The page's click handlers run before the script returns, so what they change at once can be
    // read without waiting. Work that goes through the native command still needs settle().
    void click(const std::string& id) { (void)eval("document.getElementById(" + json(id).dump() + ").click(); true"); }
    // A row's button by its assistive label, e.g. "Edit Home".
    void click_row(const std::string& label) {
        // Labels are compared as strings in the script rather than through a CSS selector, so
        // names with quotes or angle brackets work. A missing button gives false and fails with
        // the label.
        EXPECT_EQ(eval("(() => { const b = [...document.querySelectorAll('#profiles button')].find((b) => "
                       "b.getAttribute('aria-label') === " +
                       json(label).dump() + "); if (!b) return false; b.click(); return true; })()"),
                  "true")
            << label;
    }
    // Setting a value from a script fires no event, so the input event is sent by hand; without it
    // the page's listeners would not notice the text.
    void type(const std::string& id, const std::string& text) {
        (void)eval("(() => { const e = document.getElementById(" + json(id).dump() + "); e.value = " +
                   json(text).dump() + "; e.dispatchEvent(new Event('input', {bubbles: true})); return true; })()");
    }
    // The same as type(), but with the change event, which a script's assignment to a select does
    // not fire either.
    void choose(const std::string& id, const std::string& option) {
        (void)eval("(() => { const e = document.getElementById(" + json(id).dump() + "); e.value = " +
                   json(option).dump() + "; e.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
    }
    // Stands in for the native side's catalog and recovery events. Listeners run at once, but a
    // reload they start does not finish here, so callers wait for its result afterwards.
    void dispatch(const std::string& event, const json& detail) {
        (void)eval("window.dispatchEvent(new CustomEvent(" + json(event).dump() + ", {detail: " + detail.dump() +
                   "})); true");
    }

    // Which parts of the page show, and the texts that tell the views apart.
    json view() {
        // The error is null whenever its line is hidden, whatever text is left in it. The editor's
        // title and hint are read even while the editor is hidden, which is why the list view also
        // expects values for them.
        return value(
            "({list: !document.getElementById('gateway-list').hidden, editor: "
            "!document.getElementById('gateway-editor').hidden, back: !document.getElementById('cancel-edit').hidden, "
            "empty: !document.getElementById('gateway-empty').hidden, error: "
            "document.getElementById('gateway-error').hidden ? null : "
            "document.getElementById('gateway-error').textContent, retry: !document.getElementById('retry-load').hidden, "
            "editorTitle: document.getElementById('editor-title').textContent, hint: "
            "document.getElementById('credential-hint').textContent, status: "
            "document.getElementById('gateway-status').textContent})");
    }
    json rows() {
        // The elements count reveals a name that was parsed as markup: plain text gives 0, an
        // inserted img gives 1. Buttons are pairs of visible text and assistive label.
        return value(
            "[...document.querySelectorAll('#profiles > li')].map((li) => ({name: "
            "li.querySelector('.profile-name').textContent, endpoint: li.querySelector('.profile-endpoint').textContent, "
            "selected: li.textContent.includes('Selected Gateway'), buttons: [...li.querySelectorAll('button')].map((b) "
            "=> [b.textContent, b.getAttribute('aria-label')]), elements: li.querySelectorAll('img, script').length}))");
    }
    // Form values are strings, so a port reads as "18790" and not as a number.
    json field(const std::string& id) { return value("document.getElementById(" + json(id).dump() + ").value"); }

    std::vector<json> messages() {
        // The list is copied under the lock, so callers can walk it while the body goes on
        // appending.
        std::lock_guard lock(backend_->mutex);
        return backend_->messages;
    }
    std::vector<json> of(const std::string& action) {
        std::vector<json> found;
        for (const auto& message : messages())
            if (message.value("action", "") == action) found.push_back(message);
        return found;
    }
    // Counts the calls ever held, answered ones included. After the first has been answered,
    // waiting for 2 still means waiting for one more.
    bool wait_held(std::size_t count) {
        return desktop_->spin_until([&] {
            std::lock_guard lock(backend_->mutex);
            return backend_->held.size() >= count;
        });
    }
    // The index must exist, or at() throws, so tests call wait_held first. The reply goes to the
    // stored call whatever hold_lists says by then.
    void answer_held(std::size_t index, nlohmann::ordered_json reply) {
        std::lock_guard lock(backend_->mutex);
        desktop::commands::reply_with(backend_->held.at(index).call, std::move(reply));
    }

    // Writes to the registry past the page, as another window would: no message is recorded and no
    // event is sent, so the test dispatches the event itself. A failure is recorded and an empty
    // summary returned, which lets the test run on.
    GatewayProfileSummary saved(const std::string& name, RemoteGatewayRequest request,
                                std::optional<std::string> edited = std::nullopt) {
        auto summary = profiles_->save(name, std::move(edited), std::move(request));
        EXPECT_TRUE(summary) << (summary ? "" : summary.error());
        return summary.value_or(GatewayProfileSummary{});
    }


    // Declared first and therefore destroyed last. The command body inside it has its own shared
    // pointers, so the registry and the Backend outlive the members below for as long as the body
    // needs them.
    std::optional<DesktopUnderTest> desktop_;
    test_support::TempDir folder_{"ormel-gateways-page"};
    std::shared_ptr<GatewayProfiles> profiles_;
    std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
};

// One continuous story in which each part builds on the registry and the recorded messages left by
// the part before, so the order of the steps matters.
TEST_F(GatewaysPage, AddsEditsOpensAndRemovesSavedGateways) {
    open_page();
    settle("");
    EXPECT_EQ(value("document.title"), "Manage Gateways · Ormel Desktop");
    EXPECT_EQ(view(), (json{{"list", true}, {"editor", false}, {"back", false}, {"empty", true}, {"error", nullptr},
                            {"retry", false}, {"editorTitle", "Add Gateway"},
                            {"hint", "Only needed if your Gateway requires a token or password."}, {"status", ""}}));
    EXPECT_EQ(rows(), json::array());
    desktop_->screenshot("gateways-empty", kLabel);

    click("add-gateway");
    EXPECT_EQ(view()["editor"], true);
    EXPECT_EQ(view()["list"], false);
    EXPECT_EQ(view()["back"], true);
    EXPECT_EQ(value("[document.activeElement.id, document.getElementById('gateway-port').value, "
                    "document.getElementById('gateway-transport').value, "
                    "document.getElementById('gateway-auth-method').value, "
                    "document.getElementById('ssh-fields').hidden, document.getElementById('password-field').hidden]"),
              json::array({"gateway-name", "18789", "direct", "token", true, true}));

    // A blank name is refused in the page; nothing reaches the native side, and typing clears the message.
    type("gateway-name", "   ");
    // The address is filled in so that the blank name is the one thing left to refuse.
    type("gateway-url", "ws://127.0.0.1:18789");
    click("save-gateway");
    EXPECT_EQ(value("document.getElementById('gateway-name').validationMessage"), "Enter a Gateway name.");
    // A message that must not come cannot be waited for, so the loop runs for a fixed time in
    // which a wrongly sent save would arrive.
    desktop_->spin_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(of("save").empty());
    type("gateway-name", "S");
    EXPECT_EQ(value("document.getElementById('gateway-name').validationMessage"), "");

    // Switching the authentication method empties both credentials and hides them again.
    const std::string name = "Studio <img src=x onerror=\"window.__injected=1\">";
    // Inserted as markup, this name would create an img whose failed load sets window.__injected.
    // The checks after the save look for both traces.
    type("gateway-name", name);
    type("gateway-token", "typed-token");
    // The credential is revealed first; otherwise the check that switching hides it again would
    // pass without any change.
    click("toggle-credential");
    EXPECT_EQ(value("[document.getElementById('gateway-token').type, "
                    "document.getElementById('toggle-credential').getAttribute('aria-label'), "
                    "document.getElementById('toggle-credential').getAttribute('aria-pressed')]"),
              json::array({"text", "Hide credential", "true"}));
    choose("gateway-auth-method", "password");
    // Hiding and disabling go together: after the switch the token field is hidden and its input
    // disabled, while the password field is shown and enabled.
    EXPECT_EQ(value("[document.getElementById('gateway-token').value, document.getElementById('gateway-password').value, "
                    "document.getElementById('gateway-password').type, document.getElementById('token-field').hidden, "
                    "document.getElementById('password-field').hidden, document.getElementById('gateway-token').disabled, "
                    "document.getElementById('gateway-password').disabled, "
                    "document.getElementById('toggle-credential').getAttribute('aria-label')]"),
              json::array({"", "", "password", true, false, true, false, "Show credential"}));
    type("gateway-password", "typed-password");
    choose("gateway-auth-method", "token");
    EXPECT_EQ(field("gateway-password"), "");
    // The spaces around the token are trimmed, so "tok-1" is sent. The password typed later, " pw
    // ", keeps its spaces.
    type("gateway-token", "  tok-1  ");
    desktop_->screenshot("gateways-editor", kLabel);

    click("save-gateway");
    settle("Saved " + name + ".");
    ASSERT_EQ(of("save").size(), 1U);
    // A new Gateway is sent without an id key, while the unused credential is present as null.
    EXPECT_EQ(of("save")[0], (json{{"action", "save"},
                                   {"name", name},
                                   {"connection",
                                    {{"transport", "direct"},
                                     {"url", "ws://127.0.0.1:18789"},
                                     {"token", "tok-1"},
                                     {"password", nullptr}}}}));
    auto listed = profiles_->list();
    ASSERT_TRUE(listed && listed->size() == 1U);
    // Copied because its id and URL are still needed after the entry has been renamed and removed.
    const GatewayProfileSummary studio = listed->front();
    EXPECT_EQ(studio.name, name);
    EXPECT_TRUE(studio.has_token);
    EXPECT_FALSE(studio.has_password);
    EXPECT_EQ(view()["list"], true);
    EXPECT_EQ(view()["editor"], false);
    EXPECT_EQ(value("document.activeElement.id"), "title");
    // The name went in as text: no element was made of it and nothing of it ran.
    EXPECT_EQ(rows()[0]["name"], name);
    EXPECT_EQ(rows()[0]["elements"], 0);
    EXPECT_EQ(value("typeof window.__injected"), "undefined");

    // Another window changed the saved Gateways: the page reloads and counts them.
    const auto lab = saved("Lab", ssh("operator@127.0.0.1", 18790, std::nullopt, std::nullopt));
    // Makes this the selected Gateway, so after the reload its row carries the mark and Lab's does
    // not.
    ASSERT_TRUE(profiles_->remember(studio.id));
    dispatch("tarnwick:gateway-profiles-changed", json::object());
    settle("2 saved Gateways");
    // Lab stands first although it was saved second. The endpoint is compared with the URL the
    // registry returned, not with the text typed into the form.
    EXPECT_EQ(rows(), (json::array({
                          {{"name", "Lab"},
                           {"endpoint", "operator@127.0.0.1 · SSH · port 18790"},
                           {"selected", false},
                           {"buttons", json::array({json::array({"Open", "Open Lab"}), json::array({"Edit", "Edit Lab"}),
                                                    json::array({"Remove", "Remove Lab"})})},
                           {"elements", 0}},
                          {{"name", name},
                           {"endpoint", *studio.url},
                           {"selected", true},
                           {"buttons", json::array({json::array({"Open", "Open " + name}),
                                                    json::array({"Edit", "Edit " + name}),
                                                    json::array({"Remove", "Remove " + name})})},
                           {"elements", 0}},
                      })));
    desktop_->screenshot("gateways-list", kLabel);

    click_row("Open " + name);
    settle("Opened " + name + " in a separate window.");
    ASSERT_EQ(of("open").size(), 1U);
    EXPECT_EQ(of("open")[0], (json{{"action", "open"}, {"id", studio.id}}));

    // Editing shows what is stored but never the credential, and a rename with the other method sends the token
    // as null.
    click_row("Edit " + name);
    EXPECT_EQ(view()["editorTitle"], "Edit Gateway");
    EXPECT_EQ(view()["hint"], "Saved credentials stay hidden. Leave blank to keep them for the same connection.");
    EXPECT_EQ(view()["status"], "");
    // The token field is empty although a token is stored; the hint is the sign that one may
    // exist.
    EXPECT_EQ(value("['gateway-name', 'gateway-url', 'gateway-auth-method', 'gateway-token'].map((id) => "
                    "document.getElementById(id).value)"),
              json::array({name, *studio.url, "token", ""}));
    type("gateway-name", "  Home studio ");
    choose("gateway-auth-method", "password");
    type("gateway-password", " pw ");
    click("save-gateway");
    settle("Saved Home studio.");
    ASSERT_EQ(of("save").size(), 2U);
    EXPECT_EQ(of("save")[1], (json{{"action", "save"},
                                   {"id", studio.id},
                                   {"name", "Home studio"},
                                   {"connection",
                                    {{"transport", "direct"},
                                     {"url", *studio.url},
                                     {"token", nullptr},
                                     {"password", " pw "}}}}));
    auto renamed = profiles_->get(studio.id);
    // A rename on the same connection keeps the id, so the old one still finds the record. The
    // recovery test shows the other case, where a changed port gives a new id.
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "Home studio");
    EXPECT_TRUE(renamed->request.password.has_value());

    // Removing: Cancel keeps it; the dialog tells the window chrome when it opens and closes.
    (void)eval("window.__modal = []; window.addEventListener('tarnwick:native-modal-state', (e) => "
               "window.__modal.push(e.detail)); true");
    click_row("Remove Home studio");
    // Focus starts on Cancel, so pressing Enter straight away keeps the Gateway.
    EXPECT_EQ(value("[document.getElementById('remove-dialog').open, "
                    "document.getElementById('remove-description').textContent, document.activeElement.id, "
                    "[...document.querySelectorAll('#profiles button')].find((b) => b.getAttribute('aria-label') === "
                    "'Remove Home studio').title]"),
              json::array({true, "Remove “Home studio” from this computer? Its Gateway will keep running.",
                           "cancel-remove", "Remove Home studio"}));
    desktop_->screenshot("gateways-remove-dialog", kLabel);
    click("cancel-remove");
    // The script returns a JSON string that eval encodes once more, so the expected text is dumped
    // a second time to gain the outer quotes and escapes.
    EXPECT_EQ(eval_until("JSON.stringify(window.__modal)", json(R"([{"open":true},{"open":false}])").dump()),
              json(R"([{"open":true},{"open":false}])").dump());
    EXPECT_TRUE(of("remove").empty());

    click_row("Remove Home studio");
    click("confirm-remove");
    settle("1 saved Gateway");
    ASSERT_EQ(of("remove").size(), 1U);
    EXPECT_EQ(of("remove")[0], (json{{"action", "remove"}, {"id", studio.id}}));
    // Here value() has already undone the outer encoding, so the raw text is compared. The log has
    // grown to four entries, an open and a close for each of the two dialogs.
    EXPECT_EQ(value("JSON.stringify(window.__modal)"), R"([{"open":true},{"open":false},{"open":true},{"open":false}])");
    EXPECT_EQ(rows().size(), 1U);
    EXPECT_EQ(rows()[0]["name"], "Lab");
    EXPECT_FALSE(profiles_->get(studio.id));
    EXPECT_EQ(view()["empty"], false);
    EXPECT_EQ(lab.name, "Lab");
}

TEST_F(GatewaysPage, RecoveryOpensTheFailedGatewayAndFollowsChangesMadeElsewhere) {
    const std::string fingerprint(64, 'a');
    // Both entries are saved before the page opens, because the recovery id has to be found in the
    // page's first list.
    const auto lab = saved("Lab", ssh("operator@127.0.0.1", 18790, fingerprint, "lab-token"));
    const auto office = saved("Office", direct("ws://127.0.0.1:18789"));
    open_page(json{{"error", kLoadFailed}, {"id", lab.id}});

    // Straight into the editor on the failed Gateway, with the failure above it.
    EXPECT_EQ(eval_until("document.getElementById('editor-title').textContent", json("Edit Gateway").dump()),
              json("Edit Gateway").dump());
    settle("");
    EXPECT_EQ(view(), (json{{"list", false}, {"editor", true}, {"back", true}, {"empty", false}, {"error", kLoadFailed},
                            {"retry", false}, {"editorTitle", "Edit Gateway"},
                            {"hint", "Saved credentials stay hidden. Leave blank to keep them for the same connection."},
                            {"status", ""}}));
    // The last item checks that the recovery global is gone from the window after use, not merely
    // set to undefined.
    EXPECT_EQ(value("['gateway-name', 'gateway-transport', 'gateway-ssh', 'gateway-port', 'gateway-fingerprint', "
                    "'gateway-auth-method'].map((id) => document.getElementById(id).value).concat(["
                    "document.getElementById('gateway-advanced').open, document.getElementById('direct-fields').hidden, "
                    "document.getElementById('gateway-url').disabled, '__TARNWICK_GATEWAY_RECOVERY__' in window])"),
              json::array({"Lab", "ssh", "operator@127.0.0.1", "18790", fingerprint, "token", true, true, true, false}));
    desktop_->screenshot("gateways-recovery", kLabel);

    // Another window saved it under a new target (a new id): this page keeps editing it under that id.
    type("gateway-name", "Lab draft");
    // Port 18791 instead of 18790 makes this another target, and the registry answers with a new
    // id.
    const auto moved = saved("Lab", ssh("operator@127.0.0.1", 18791, fingerprint, std::nullopt), lab.id);
    ASSERT_NE(moved.id, lab.id);
    {
        // Holding starts before the event; otherwise the reload could be answered before the
        // disabled form is looked at.
        std::lock_guard lock(backend_->mutex);
        backend_->hold_lists = true;
    }
    dispatch("tarnwick:gateway-profiles-changed", {{"previousId", lab.id}, {"id", moved.id}});
    // While the reload's list is on its way the form is disabled, and a focused window drawn meanwhile takes the
    // focus from the field. Done here by hand: under Xvfb a window has the focus only now and then.
    ASSERT_TRUE(wait_held(1));
    EXPECT_EQ(value("document.getElementById('gateway-name').disabled"), true);
    eval("document.activeElement.blur(); true");
    {
        std::lock_guard lock(backend_->mutex);
        // Later lists are answered directly again, but the call already held still needs its own
        // reply.
        backend_->hold_lists = false;
    }
    // Built now, after the change, so it lists the entry under its new id.
    answer_held(0, list_reply(*profiles_));
    settle("");
    EXPECT_EQ(view()["editorTitle"], "Edit Gateway");
    // The draft wins over the reloaded record, whose name is still "Lab".
    EXPECT_EQ(field("gateway-name"), "Lab draft");
    // Once the form is back, so is the focus, in the field the user was typing in.
    EXPECT_EQ(value("document.activeElement.id"), "gateway-name");

    // Then it was removed elsewhere: the draft stays and Save adds it again.
    ASSERT_TRUE(profiles_->remove(moved.id));
    // An event with just previousId reports a removal; the earlier one, with both ids, reported a
    // replacement.
    dispatch("tarnwick:gateway-profiles-changed", {{"previousId", moved.id}});
    settle("This saved Gateway was removed elsewhere. Your draft is preserved; Save adds it again.");
    EXPECT_EQ(view()["editorTitle"], "Add Gateway");
    EXPECT_EQ(view()["hint"], "Only needed if your Gateway requires a token or password.");
    EXPECT_EQ(field("gateway-name"), "Lab draft");
    click("save-gateway");
    settle("Saved Lab draft.");
    ASSERT_EQ(of("save").size(), 1U);
    // No id is sent, since the record is gone. The port is 18790, the draft's own value, not the
    // 18791 saved elsewhere, and the token is null because the page was not given the stored one.
    EXPECT_EQ(of("save")[0], (json{{"action", "save"},
                                   {"name", "Lab draft"},
                                   {"connection",
                                    {{"transport", "ssh"},
                                     {"sshTarget", "operator@127.0.0.1"},
                                     {"remotePort", 18790},
                                     {"tlsFingerprint", fingerprint},
                                     {"token", nullptr},
                                     {"password", nullptr}}}}));
    EXPECT_EQ(rows().size(), 2U);

    // A recovery whose Gateway is gone ("id" null) leaves the list open; an empty sentence clears the error line.
    dispatch("tarnwick:gateway-recovery", {{"error", "The Gateway went away."}, {"id", nullptr}});
    settle("2 saved Gateways");
    EXPECT_EQ(view()["list"], true);
    EXPECT_EQ(view()["error"], "The Gateway went away.");
    dispatch("tarnwick:gateway-recovery", {{"error", ""}, {"id", nullptr}});
    settle("2 saved Gateways");
    EXPECT_EQ(view()["list"], true);
    EXPECT_EQ(view()["error"], nullptr);

    // A recovery for a listed Gateway opens its editor from the list.
    dispatch("tarnwick:gateway-recovery", {{"error", "  "}, {"id", office.id}});
    // Waits for the editor's content, as the recovery opens it some time after the event. The
    // error of two spaces counts as empty, so the error line stays hidden.
    EXPECT_EQ(eval_until("document.getElementById('gateway-name').value", json("Office").dump()),
              json("Office").dump());
    EXPECT_EQ(view()["editor"], true);
    EXPECT_EQ(view()["error"], nullptr);
    EXPECT_EQ(value("'__TARNWICK_GATEWAY_RECOVERY__' in window"), false);
}

TEST_F(GatewaysPage, FailedListOffersRetryAndAChangeDuringAListLoadsAgain) {
    {
        std::lock_guard lock(backend_->mutex);
        // Set before the page opens, because loading the page already asks for the list.
        backend_->list_error = "The keyring is locked.";
    }
    open_page();
    settle("Could not load saved Gateways.");
    EXPECT_EQ(view()["error"], "The keyring is locked.");
    EXPECT_EQ(view()["retry"], true);

    {
        std::lock_guard lock(backend_->mutex);
        // The error is cleared and holding switched on under one lock, so the retry cannot meet a
        // state in between.
        backend_->list_error.reset();
        backend_->hold_lists = true;
    }
    click("retry-load");
    ASSERT_TRUE(wait_held(1));
    // The button and the error disappear when the retry starts, not when its answer arrives.
    EXPECT_EQ(view()["retry"], false);
    EXPECT_EQ(view()["error"], nullptr);
    // While that list is on its way, a Gateway is saved elsewhere and the catalog event arrives.
    const auto late = saved("Late", direct("ws://127.0.0.1:18789"));
    dispatch("tarnwick:gateway-profiles-changed", json::object());
    // Written by hand with an entry the registry does not have. An answer built from the registry
    // would already contain "Late" and could not show whether the page had used it.
    answer_held(0, nlohmann::ordered_json::parse(
                       R"({"profiles":[{"id":"manual-stale","name":"Stale","transport":"direct","url":"ws://stale/",)"
                       R"("sshTarget":null,"tlsFingerprint":null,"remotePort":null,"hasToken":false,)"
                       R"("hasPassword":false}],"selectedId":null})"));
    // The stale answer is dropped and the list is asked for again.
    ASSERT_TRUE(wait_held(2));
    EXPECT_EQ(rows(), json::array());
    EXPECT_EQ(value("document.body.textContent.includes('Stale')"), false);
    {
        std::lock_guard lock(backend_->mutex);
        backend_->hold_lists = false;
    }
    // Index 1 is the repeated request; index 0 was answered above.
    answer_held(1, list_reply(*profiles_));
    settle("1 saved Gateway");
    EXPECT_EQ(rows()[0]["name"], "Late");
    EXPECT_EQ(rows()[0]["endpoint"], *late.url);
    EXPECT_EQ(view()["retry"], false);
    // The three calls are the failed first load, the held retry, and the repeat caused by the
    // event.
    EXPECT_EQ(of("list").size(), 3U);
}

}  // namespace

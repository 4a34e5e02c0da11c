// A dashboard's gateway requests against the whole desktop on real GTK and WebKitGTK: a dashboard served on a
// loopback origin becomes ready in a gateway window and asks, with its page token, to select, reconnect, open,
// promote and cancel; pages that are not the window's current dashboard are refused before their message is read.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <app_framework/dialogs.hpp>
#include <nlohmann/json.hpp>
#include <test_support/loopback_server.hpp>

#include "gateways/authorization.hpp"
#include "gateways/gateway_requests.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/profiles.hpp"
#include "gateways/selection.hpp"
#include "gateways/tests/gtk/dashboard_desktop.hpp"
#include "gateways/window_services.hpp"
#include "shell/commands.hpp"

namespace {

using namespace gateway_windows;
using nlohmann::json;
using test_support::LoopbackServer;
using Reply = std::expected<nlohmann::ordered_json, std::string>;

// Message dialogs that the test answers: each question waits until the test picks a button.
class HeldDialogs final : public app_framework::Dialogs {
 public:
    void show_message(app_framework::MessageDialog dialog, app_framework::DialogCallback done) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(std::move(dialog));
        waiting_.push_back(std::move(done));
    }
    std::size_t asked() {
        std::lock_guard lock(mutex_);
        return asked_.size();
    }
    app_framework::MessageDialog question(std::size_t index) {
        std::lock_guard lock(mutex_);
        return asked_.at(index);
    }
    void answer(std::size_t index, app_framework::DialogAnswer answer) {
        app_framework::DialogCallback done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(waiting_.at(index));
        }
        done(answer);
    }

 private:
    std::mutex mutex_;
    std::vector<app_framework::MessageDialog> asked_;
    std::vector<app_framework::DialogCallback> waiting_;
};

// What the desktop's promotion was asked to do, and whether the request still held when it was.
struct Promotions {
    std::mutex mutex;
    std::vector<remote_gateway::RemoteGatewayRequest> requests;
    std::vector<bool> guard_held;
};

// One reply of the command, filled on a runtime thread and read on the main one.
struct PendingReply {
    std::mutex mutex;
    std::optional<Reply> reply;
    bool ready() {
        std::lock_guard lock(mutex);
        return reply.has_value();
    }
};

constexpr std::string_view dashboard_page = gateway_test::ready_recording_page;

class GatewayRequests : public gateway_test::DashboardTest {
 protected:
    GatewayRequests() : DashboardTest("gateway-requests") {}
    void SetUp() override {
        if (!desktop_.started()) GTEST_SKIP() << "no display";
        first_.add("/app/", "text/html", std::string(dashboard_page));
        first_.add("/elsewhere", "text/html", std::string(dashboard_page));
        second_.add("/", "text/html", std::string(dashboard_page));
        app().state<std::shared_ptr<WindowServices>>()->dialogs = dialogs_;
    }

    std::optional<PendingSelection> pending_of(const std::string& label) {
        auto lock = windows()->lock();
        const WindowRoute* route = lock->route(label);
        if (route == nullptr) return std::nullopt;
        return route->pending;
    }

    // Starts one request as the page would; the reply arrives later.
    std::shared_ptr<PendingReply> start(const std::string& label, const json& message, const std::string& token) {
        auto pending = std::make_shared<PendingReply>();
        app().runtime().spawn([this, label, message, token, pending]() -> base::Awaitable<void> {
            auto asking = gateway_request(app(), label, message, token);
            auto reply = co_await std::move(asking);
            std::lock_guard lock(pending->mutex);
            pending->reply = std::move(reply);
        });
        return pending;
    }

    Reply finish(const std::shared_ptr<PendingReply>& pending) {
        EXPECT_TRUE(desktop_.spin_until([&] { return pending->ready(); }));
        std::lock_guard lock(pending->mutex);
        return pending->reply.value_or(Reply(std::unexpect, "<no reply>"));
    }

    Reply request(const std::string& label, const json& message, const std::string& token) {
        return finish(start(label, message, token));
    }

    static std::string outcome(const Reply& reply) { return reply ? reply->dump() : "error: " + reply.error(); }

    void wait_asked(std::size_t count) {
        ASSERT_TRUE(desktop_.spin_until([&] { return dialogs_->asked() >= count; }));
    }

    std::shared_ptr<Promotions> promote_with_recording() {
        auto promotions = std::make_shared<Promotions>();
        app().state<std::shared_ptr<WindowServices>>()->promote_profile =
            [promotions](app_framework::App& app, remote_gateway::RemoteGatewayRequest request,
                         std::shared_ptr<const PromotionGuard> guard)
            -> base::Awaitable<std::expected<void, std::string>> {
            const bool held = guard->current(*windows_of(app), app.webviews());
            std::lock_guard lock(promotions->mutex);
            promotions->requests.push_back(std::move(request));
            promotions->guard_held.push_back(held);
            co_return std::expected<void, std::string>{};
        };
        return promotions;
    }

    SavedGateway save(const std::string& name, std::optional<std::string> token, std::optional<std::string> password) {
        remote_gateway::RemoteGatewayRequest request;
        request.transport = "direct";
        request.url = "ws://127.0.0.1:" + std::to_string(second_.port()) + "/" + name;
        request.token = std::move(token);
        request.password = std::move(password);
        auto profiles = app().state<std::shared_ptr<GatewayProfiles>>();
        auto saved = profiles->save(name, std::nullopt, request);
        EXPECT_TRUE(saved) << (saved ? "" : saved.error());
        auto stored = profiles->get(saved ? saved->id : "");
        EXPECT_TRUE(stored);
        return stored.value_or(SavedGateway{});
    }

    LoopbackServer first_;
    LoopbackServer second_;
    std::shared_ptr<HeldDialogs> dialogs_ = std::make_shared<HeldDialogs>();
};

const std::string cancelled_text = "error: " + std::string(cancelled_sentence);

TEST_F(GatewayRequests, OnlyTheCurrentDashboardIsHeardAndItsMessageIsReadStrictly) {
    discover("gateway-aa", first_.url("/app/"));
    const std::string token = open_dashboard("gateway-one", "gateway-aa");
    ASSERT_FALSE(token.empty());

    // Not the window's current page: refused before anything in the message counts, even a malformed one.
    struct Stranger {
        std::string label;
        std::string token;
        json message;
    };
    const Stranger strangers[] = {
        {"gateway-one", "made-up", {{"type", "open-settings"}}},
        {"gateway-one", "", json("not an object")},
        {"gateway-one", token + " ", {{"type", "reconnect-cancel"}}},
        {"main", token, {{"type", "select"}}},
        {"gateway-none", token, {{"type", "open-settings"}}},
    };
    for (const Stranger& s : strangers) {
        EXPECT_EQ(outcome(request(s.label, s.message, s.token)), cancelled_text) << s.label << " " << s.message;
    }
    EXPECT_FALSE(app().window_exists(std::string(settings_label)));

    // From the page itself, the message decides.
    struct Case {
        json message;
        std::string reply;
    };
    const Case cases[] = {
        {json::object(), "error: Missing Gateway action."},
        {json("select"), "error: Missing Gateway action."},
        {json::array({"select"}), "error: Missing Gateway action."},
        {{{"type", 5}}, "error: Missing Gateway action."},
        {{{"type", nullptr}, {"id", "gateway-aa"}}, "error: Missing Gateway action."},
        {{{"type", "Select"}}, "error: Unknown Gateway action."},
        {{{"type", " select"}}, "error: Unknown Gateway action."},
        {{{"type", "select "}}, "error: Unknown Gateway action."},
        {{{"type", "connectauth"}}, "error: Unknown Gateway action."},
        {{{"type", "remove"}, {"id", "gateway-aa"}}, "error: Unknown Gateway action."},
        // Nothing is pending in the window; withdrawing nothing is fine.
        {{{"type", "reconnect-cancel"}}, "null"},
        // No saved gateway answers to the Primary Gateway's id, or to a discovered one.
        {{{"type", "set-primary"}}, "error: That saved Gateway no longer exists."},
        {{{"type", "set-primary"}, {"id", 12}}, "error: That saved Gateway no longer exists."},
        {{{"type", "set-primary"}, {"id", "gateway-aa"}}, "error: That saved Gateway no longer exists."},
        {{{"type", "select"}, {"id", "gateway-zz"}}, "error: That saved Gateway no longer exists."},
        // A challenge is read and bounded before anything else is looked at.
        {{{"type", "connectAuth"}}, "error: Missing native authentication challenge."},
        {{{"type", "connectAuth"}, {"challenge", nullptr}}, "error: Invalid native authentication challenge."},
        {{{"type", "connectAuth"}, {"challenge", "c1"}}, "error: Invalid native authentication challenge."},
        {{{"type", "connectAuth"}, {"challenge", {{"id", "c1"}, {"nonce", "n"}}}},
         "error: Invalid native authentication challenge."},
        {{{"type", "connectAuth"}, {"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", 1}, {"extra", 1}}}},
         "error: Invalid native authentication challenge."},
        {{{"type", "connectAuth"}, {"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", "1"}}}},
         "error: Invalid native authentication challenge."},
        {{{"type", "connectAuth"}, {"challenge", {{"id", ""}, {"nonce", "n"}, {"signedAt", 1}}}},
         "error: Invalid native authentication challenge."},
        {{{"type", "connectAuth"}, {"challenge", {{"id", "c1"}, {"nonce", "a|b"}, {"signedAt", 1}}}},
         "error: Invalid native authentication challenge."},
        {{{"type", "connectAuth"}, {"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", 0}}}},
         "error: Invalid native authentication challenge."},
        // A sound challenge from a dashboard that is not the Primary Gateway's native one: refused before any wait.
        {{{"type", "connectAuth"}, {"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", 1700000000000}}}},
         cancelled_text},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(request("gateway-one", c.message, token)), c.reply) << c.message;
    EXPECT_EQ(document_of("gateway-one")->load_id, token) << "nothing above touched the document";
    EXPECT_EQ(dialogs_->asked(), 0u);

    // The gateway settings window opens for a dashboard; its own page is never heard by this command.
    EXPECT_EQ(outcome(request("gateway-one", {{"type", "open-settings"}}, token)), "null");
    EXPECT_TRUE(app().window_exists(std::string(settings_label)));
    ASSERT_TRUE(desktop_.spin_until([&] { return app().webviews().exists(std::string(settings_label)); }));
    EXPECT_EQ(outcome(request(std::string(settings_label), {{"type", "open-settings"}}, token)), cancelled_text);
    EXPECT_EQ(outcome(request(std::string(settings_label), {{"type", "open-settings"}}, "")), cancelled_text);

    // A dashboard that left its route (another path of its origin) has no voice, whatever token it holds.
    ASSERT_TRUE(app().navigate("gateway-one", first_.url("/elsewhere")));
    ASSERT_TRUE(desktop_.spin_until(
        [&] { return app().webviews().find("gateway-one")->url == first_.url("/elsewhere"); }));
    EXPECT_EQ(outcome(request("gateway-one", {{"type", "reconnect-cancel"}}, token)), cancelled_text);
    EXPECT_EQ(outcome(request("gateway-one",
                              {{"type", "connectAuth"},
                               {"challenge", {{"id", "c1"}, {"nonce", "n"}, {"signedAt", 1700000000000}}}},
                              token)),
              cancelled_text);
}

TEST_F(GatewayRequests, SelectReconnectAndOpenWindowMoveTheDashboardsWindows) {
    discover("gateway-aa", first_.url("/app/"));
    discover("gateway-bb", second_.url("/"));
    const std::string first_token = open_dashboard("gateway-one", "gateway-aa");
    ASSERT_FALSE(first_token.empty());

    // "select" installs the chosen gateway in the calling window and, once loaded, remembers it.
    EXPECT_EQ(outcome(request("gateway-one", {{"type", "select"}, {"id", "gateway-bb"}}, first_token)), "null");
    const std::string second_token = ready_token("gateway-one", first_token);
    ASSERT_FALSE(second_token.empty());
    EXPECT_EQ(app().webviews().find("gateway-one")->url, second_.url("/"));
    {
        auto lock = windows()->lock();
        EXPECT_EQ(lock->route("gateway-one")->target, "gateway-bb");
        EXPECT_EQ(lock->explicit_target, "gateway-bb");
    }
    // The replaced document's token is spent.
    EXPECT_EQ(outcome(request("gateway-one", {{"type", "reconnect-cancel"}}, first_token)), cancelled_text);

    // "reconnect" loads the same gateway again in place, without making it a new explicit choice.
    const std::uint64_t serial = windows()->lock()->selection_serial;
    EXPECT_EQ(outcome(request("gateway-one", {{"type", "reconnect"}, {"id", "gateway-bb"}}, second_token)), "null");
    const std::string third_token = ready_token("gateway-one", second_token);
    ASSERT_FALSE(third_token.empty());
    EXPECT_EQ(windows()->lock()->selection_serial, serial);
    EXPECT_EQ(app().webviews().find("gateway-one")->url, second_.url("/"));

    // "open-window" leaves the calling window alone and opens a new one for the target.
    EXPECT_EQ(outcome(request("gateway-one", {{"type", "open-window"}, {"id", "gateway-aa"}}, third_token)), "null");
    std::vector<std::string> others;
    {
        auto lock = windows()->lock();
        for (const auto& [label, route] : lock->windows) {
            if (label != "gateway-one" && route.target == "gateway-aa") others.push_back(label);
        }
        EXPECT_EQ(lock->route("gateway-one")->target, "gateway-bb");
    }
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(others.front().starts_with("gateway-"));
    EXPECT_FALSE(ready_token(others.front(), "").empty());
    EXPECT_EQ(app().webviews().find(others.front())->url, first_.url("/app/"));
    EXPECT_EQ(document_of("gateway-one")->load_id, third_token);

    // "reconnect-cancel" withdraws what the window waits for.
    {
        auto lock = windows()->lock();
        lock->begin("gateway-one", "gateway-aa", std::nullopt);
    }
    EXPECT_EQ(outcome(request("gateway-one", {{"type", "reconnect-cancel"}}, third_token)), "null");
    EXPECT_FALSE(pending_of("gateway-one"));
}

TEST_F(GatewayRequests, SetPrimaryAsksFirstAndOnlyAnAcceptedStillValidRequestIsPromoted) {
    discover("gateway-aa", first_.url("/app/"));
    const SavedGateway workshop = save("Workshop", "  workshop-token ", std::nullopt);
    const SavedGateway passworded = save("Passworded", std::nullopt, "pass");
    const SavedGateway blank = save("Blank", " \t ", "pass");
    const std::string token = open_dashboard("gateway-one", "gateway-aa");
    ASSERT_FALSE(token.empty());
    auto set_primary = [&](const std::string& id) { return json{{"type", "set-primary"}, {"id", id}}; };

    // Without a saved token nothing is asked.
    for (const auto& id : {passworded.id, blank.id}) {
        EXPECT_EQ(outcome(request("gateway-one", set_primary(id), token)),
                  "error: Only a Gateway with a saved token can be made Primary.");
    }
    EXPECT_EQ(dialogs_->asked(), 0u);
    EXPECT_FALSE(pending_of("gateway-one"));

    // The question, while the window holds a pending intent no one else may take over.
    auto promotions = promote_with_recording();
    auto declined = start("gateway-one", set_primary(workshop.id), token);
    wait_asked(1);
    const app_framework::MessageDialog asked = dialogs_->question(0);
    EXPECT_EQ(asked.title, "Change Primary Gateway");
    EXPECT_EQ(asked.message, "Set Workshop as Primary? Quick Chat and the desktop connection will use this Gateway. "
                             "Other saved Gateway windows stay open.");
    EXPECT_EQ(asked.ok_label, "Set as Primary");
    EXPECT_EQ(asked.cancel_label, "Cancel");
    EXPECT_EQ(asked.buttons, app_framework::DialogButtons::OkCancel);
    auto held = pending_of("gateway-one");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->intent.target, workshop.id);
    EXPECT_TRUE(held->page_initiated);
    ASSERT_TRUE(held->intent.authority);
    EXPECT_EQ(held->intent.authority->load_id, token);

    // "Cancel": a quiet success; nothing is promoted and the window keeps its document.
    dialogs_->answer(0, app_framework::DialogAnswer::Rejected);
    EXPECT_EQ(outcome(finish(declined)), "null");
    EXPECT_FALSE(pending_of("gateway-one"));
    EXPECT_EQ(document_of("gateway-one")->load_id, token);

    // A dialog that ends without an answer.
    auto closed = start("gateway-one", set_primary(workshop.id), token);
    wait_asked(2);
    dialogs_->answer(1, app_framework::DialogAnswer::ClosedWithoutAnswer);
    EXPECT_EQ(outcome(finish(closed)), "error: Primary Gateway confirmation was closed.");
    EXPECT_FALSE(pending_of("gateway-one"));

    // Accepted and still valid: the saved connection goes to the desktop with a guard that holds.
    auto accepted = start("gateway-one", set_primary(workshop.id), token);
    wait_asked(3);
    dialogs_->answer(2, app_framework::DialogAnswer::Accepted);
    EXPECT_EQ(outcome(finish(accepted)), "null");
    {
        std::lock_guard lock(promotions->mutex);
        ASSERT_EQ(promotions->requests.size(), 1u);
        EXPECT_EQ(promotions->requests[0], workshop.request);
        EXPECT_EQ(promotions->guard_held, std::vector<bool>{true});
    }
    EXPECT_FALSE(pending_of("gateway-one"));
    EXPECT_EQ(document_of("gateway-one")->load_id, token);

    // The gateway is saved again while the question is open: its answer comes too late.
    auto edited = start("gateway-one", set_primary(workshop.id), token);
    wait_asked(4);
    const SavedGateway resaved = save("Workshop", "workshop-token", std::nullopt);
    ASSERT_EQ(resaved.id, workshop.id);
    ASSERT_NE(resaved.revision, workshop.revision);
    dialogs_->answer(3, app_framework::DialogAnswer::Accepted);
    EXPECT_EQ(outcome(finish(edited)), cancelled_text);

    // Two requests from one window: the second replaces the first, whose late yes is refused and whose
    // withdrawal leaves the second waiting.
    auto older = start("gateway-one", set_primary(workshop.id), token);
    wait_asked(5);
    auto newer = start("gateway-one", set_primary(workshop.id), token);
    wait_asked(6);
    const Intent newer_intent = pending_of("gateway-one")->intent;
    dialogs_->answer(4, app_framework::DialogAnswer::Accepted);
    EXPECT_EQ(outcome(finish(older)), cancelled_text);
    ASSERT_TRUE(pending_of("gateway-one"));
    EXPECT_EQ(pending_of("gateway-one")->intent, newer_intent);
    dialogs_->answer(5, app_framework::DialogAnswer::Rejected);
    EXPECT_EQ(outcome(finish(newer)), "null");
    EXPECT_FALSE(pending_of("gateway-one"));
    {
        std::lock_guard lock(promotions->mutex);
        EXPECT_EQ(promotions->requests.size(), 1u) << "nothing stale reached the desktop";
    }

    // Without the desktop's promotion, an accepted request says so instead of pretending.
    app().state<std::shared_ptr<WindowServices>>()->promote_profile = nullptr;
    auto unavailable = start("gateway-one", set_primary(workshop.id), token);
    wait_asked(7);
    dialogs_->answer(6, app_framework::DialogAnswer::Accepted);
    EXPECT_EQ(outcome(finish(unavailable)), "error: " + std::string(promotion_unavailable_sentence));
    EXPECT_FALSE(pending_of("gateway-one"));
}

// The page's own bridge reaches the command the way the desktop registers it, and shows a refusal as its notice.
TEST_F(GatewayRequests, TheDashboardBridgeCarriesRequestsAndShowsRefusals) {
    desktop_.surface().set_body("gateway_request", [application = &app()](desktop::commands::BoundCall bound) {
        application->runtime().spawn([application, bound = std::move(bound)]() mutable -> base::Awaitable<void> {
            const auto* message = bound.args.get<nlohmann::json>("message");
            const auto* token = bound.args.get<std::string>("token");
            auto request = gateway_windows::gateway_request(*application, bound.call.caller().webview,
                                                            message != nullptr ? *message : nlohmann::json(),
                                                            token != nullptr ? *token : std::string());
            auto reply = co_await std::move(request);
            desktop::commands::reply_with(bound.call, std::move(reply));
        });
    });
    discover("gateway-aa", first_.url("/app/"));
    const std::string token = open_dashboard("gateway-one", "gateway-aa");
    ASSERT_FALSE(token.empty());
    const std::string notice = "(() => { const n = document.querySelector('[role=alert][aria-atomic=true]'); "
                               "return n && !n.hidden ? n.firstChild.textContent : 'none'; })()";
    auto until = [&](const std::string& expected) {
        std::string last;
        desktop_.spin_until([&] {
            last = eval("gateway-one", notice);
            if (last == expected) return true;
            desktop_.spin_for(std::chrono::milliseconds(50));
            return false;
        });
        return last;
    };

    (void)eval("gateway-one", "window.webkit.messageHandlers.tarnwickGateways.postMessage({type: 'Select'}); true");
    EXPECT_EQ(until(json("Gateway action failed: Unknown Gateway action.").dump()),
              json("Gateway action failed: Unknown Gateway action.").dump());
    // An admitted request clears the notice and opens the settings window.
    (void)eval("gateway-one",
               "window.webkit.messageHandlers.tarnwickGateways.postMessage({type: 'open-settings'}); true");
    EXPECT_EQ(until("\"none\""), "\"none\"");
    EXPECT_TRUE(desktop_.spin_until([&] { return app().window_exists(std::string(settings_label)); }));
}

}  // namespace


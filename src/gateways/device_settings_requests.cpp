/*
 * Answers the settings page's requests: the page token is checked with the page bridge, the
 * message's type picks a branch, and the branch gives JSON or a refusal sentence. The document's
 * generation is noted at the start; status and Chrome setup compare it again before they answer,
 * while a panel request carries its token to the main thread and is checked there. Panels end in a
 * navigation of the main web view or in the settings window. Setup runs go through a function in
 * the window services, and the setup environment gets its checks from the same bridge.
 */
#include "gateways/device_settings_requests.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "gateways/device_settings.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "gateways/selection.hpp"
#include "gateways/window_services.hpp"
#include "runtime/chrome_setup.hpp"

namespace native_device_settings {

namespace {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// Answers a pointer into the message, good only while the message lives unchanged; null means no
// such key or no object. A key holding JSON null gives a non-null pointer, so callers still test
// the type.
const nlohmann::json* member(const nlohmann::json& message, std::string_view key) {
    if (!message.is_object()) return nullptr;
    auto found = message.find(key);
    return found == message.end() ? nullptr : &*found;
}

std::optional<native_browser_bridge::DashboardDocument> authorize(const app_framework::App& app,
                                                                  std::string_view webview, std::string_view token) {
    auto bridge = native_browser_bridge::managed(app);
    // Without a managed bridge no token can be proven, so each request is turned away as if its
    // document were gone.
    if (!bridge) return std::nullopt;
    return bridge->authorize(app, webview, token);
}

// The calling page still shows the very document the request started under.
std::expected<void, std::string> still_current(const app_framework::App& app, std::string_view webview,
                                               std::string_view token, std::uint64_t generation) {
    // A token that still passes is not enough: a request begun under generation 3 is refused once
    // the bridge reports 4 for it.
    auto document = authorize(app, webview, token);
    if (!document || document->generation != generation) return refuse(changed_sentence);
    return {};
}

std::string app_version(const app_framework::App& app) {
    auto bridge = native_browser_bridge::managed(app);
    return bridge ? bridge->app_version() : std::string();
}

Reply status(app_framework::App& app, std::string_view webview, std::string_view token, std::uint64_t generation) {
    if (auto current = still_current(app, webview, token, generation); !current) {
        return std::unexpected(std::move(current.error()));
    }
    const std::string version = app_version(app);
    // Taken before the push below, so the answer has the lower revision: if it is 5, the push
    // takes 6 or later.
    nlohmann::json document = snapshot(version);
    // The page also gets the next revision pushed, so a page that listens instead of asking sees it too.
    publish(app, version, [&app](std::string_view payload) {
        return native_browser_bridge::publication_script(app, payload, true);
    });
    // The plain json type keeps its keys sorted, and the conversion takes them over in that order.
    return nlohmann::ordered_json(document);
}

// Main thread: the panel step for the main dashboard document of `token`.
Reply open_on_main(app_framework::App& app, const std::string& token, const std::string& panel) {
    const std::string main(native_browser_bridge::main_webview);
    if (!app.webviews().exists(main)) return refuse(dashboard_unavailable_sentence);
    // The request waited for the main thread, so the token is checked again here, and the panel
    // address is built from the URL the document has now, not the one it had when the page asked.
    auto document = authorize(app, main, token);
    if (!document) return refuse(changed_sentence);
    auto address = panel_url(document->url, panel);
    if (!address) return std::unexpected(std::move(address.error()));
    // An empty address is a success: it stands for the panel that has its own window, so the main
    // web view stays where it is.
    if (!*address) {
        if (auto opened = gateway_windows::open_settings(app); !opened) return std::unexpected(std::move(opened.error()));
        return nlohmann::ordered_json(nullptr);
    }
    if (auto navigated = navigate_main(app, **address, true); !navigated) {
        return std::unexpected(std::move(navigated.error()));
    }
    return nlohmann::ordered_json(nullptr);
}

// The message is a reference into the frame of the awaiting caller, so that caller must keep it
// alive until this ends. The label and token are owned here because they are needed again after
// the wait.
base::Awaitable<Reply> chrome_extension_setup(app_framework::App& app, std::string webview, std::string token,
                                              const nlohmann::json& message, std::uint64_t generation) {
    auto action = chrome_setup::parse_request(message);
    if (!action) co_return std::unexpected(std::move(action.error()));
    auto run = [&app, action = *action, generation] { return run_chrome_setup(app, action, generation); };
    auto running = app.runtime().spawn_blocking(std::move(run));
    auto ran = co_await std::move(running);
    // Two layers can fail: the outer one means the pool task gave no result and gets a general
    // sentence, the inner one is the run's own sentence, passed on as it is.
    if (!ran) co_return refuse(setup_incomplete_sentence);
    if (!*ran) co_return std::unexpected(std::move(ran->error()));
    // What the run did stays done; only its answer belongs to the document that asked.
    if (auto current = still_current(app, webview, token, generation); !current) {
        co_return std::unexpected(std::move(current.error()));
    }
    co_return nlohmann::ordered_json(std::move(**ran));
}

}  // namespace

std::expected<RequestType, std::string> request_type(const nlohmann::json& message) {
    const nlohmann::json* type = member(message, "type");
    // The type test must come first, since get_ref throws when the value is not a string.
    if (type == nullptr || !type->is_string()) return refuse(unsupported_setting_sentence);
    const auto& name = type->get_ref<const std::string&>();
    if (name == "status") return RequestType::Status;
    if (name == "set") return RequestType::Set;
    if (name == "open") return RequestType::Open;
    if (name == "chrome-extension-setup") return RequestType::ChromeExtensionSetup;
    return refuse(unsupported_setting_sentence);
}

// No key leads to a change; the key only chooses the sentence. A missing key or one that is not a
// string gets the general one.
std::string set_refusal(const nlohmann::json& message) {
    const nlohmann::json* key = member(message, "key");
    if (key != nullptr && key->is_string() && key->get_ref<const std::string&>() == "capabilities.desktopSharingEnabled") {
        return std::string(sharing_unavailable_sentence);
    }
    return std::string(unsupported_setting_sentence);
}

base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> native_device_settings_request(
    app_framework::App& app, std::string webview, nlohmann::json message, std::string token) {
    // Authorisation comes before the message is read, so a stale page gets the same sentence
    // whatever it asked for.
    auto document = authorize(app, webview, token);
    if (!document) co_return refuse(not_current_sentence);
    const std::uint64_t generation = document->generation;
    auto type = request_type(message);
    if (!type) co_return std::unexpected(std::move(type.error()));
    switch (*type) {
        case RequestType::Status:
            co_return status(app, webview, token, generation);
        case RequestType::Set:
            co_return std::unexpected(set_refusal(message));
        case RequestType::Open: {
            // Only the presence and type of the name are checked here; an unknown name is refused
            // later by panel_url, on the main thread.
            const nlohmann::json* panel = member(message, "panel");
            if (panel == nullptr || !panel->is_string()) co_return refuse(missing_panel_sentence);
            auto opening = open_panel(app, std::move(token), panel->get<std::string>());
            auto opened = co_await std::move(opening);
            co_return opened;
        }
        case RequestType::ChromeExtensionSetup: {
            auto setting_up = chrome_extension_setup(app, std::move(webview), std::move(token), message, generation);
            auto set_up = co_await std::move(setting_up);
            co_return set_up;
        }
    }
    // Each enumerator returns above; this covers a value outside them, so the coroutine has an
    // answer on every path.
    co_return refuse(unsupported_setting_sentence);
}

base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> open_panel(app_framework::App& app,
                                                                              std::string token,
                                                                              std::string panel) {
    // The step owns its strings because it runs later, on the main thread.
    auto step = [&app, token = std::move(token), panel = std::move(panel)]() { return open_on_main(app, token, panel); };
    auto opening = app.on_main(std::move(step));
    auto opened = co_await std::move(opening);
    // An error at this level means the step gave no answer: either the loop is gone or the step
    // was interrupted. Refusals by open_on_main arrive inside the value and are returned below
    // unchanged.
    if (!opened) {
        co_return refuse(opened.error() == app_framework::MainError::LoopGone ? event_loop_unavailable_sentence
                                                                             : open_interrupted_sentence);
    }
    co_return std::move(*opened);
}

std::expected<void, std::string> navigate_main(app_framework::App& app, const base::Url& address, bool show) {
    const std::string main(native_browser_bridge::main_webview);
    if (!app.webviews().exists(main)) return refuse(main_window_unavailable_sentence);
    // The router is asked first and has three outcomes: an error ends the call, true means it took
    // the navigation, and false leaves it to the plain navigation below.
    auto routed = gateway_windows::windows_of(app)->navigate_document(app, main, address);
    if (!routed) return std::unexpected(std::move(routed.error()));
    if (!*routed) {
        if (auto navigated = app.navigate(main, address.href()); !navigated) {
            return std::unexpected("Could not open dashboard: " + navigated.error().message);
        }
    }
    // The navigation has already been accepted, so a failure to raise the window is dropped and
    // does not turn the answer into an error.
    if (show && app.window_exists(main)) {
        (void)app.show(main);
        (void)app.unminimize(main);
        (void)app.focus(main);
    }
    return {};
}

std::expected<nlohmann::json, std::string> run_chrome_setup(app_framework::App& app, chrome_setup::Action action,
                                                            std::uint64_t generation) {
    auto run = gateway_windows::window_services(app).run_chrome_setup;
    // An unset function is refused here, as calling an empty one would throw.
    if (!run) return refuse(setup_unavailable_sentence);
    return run(action, generation);
}

// Both functions hold the app by reference, so the environment must not be used after the app is
// gone. They look the bridge up at each call instead of keeping it.
void bind_dashboard_checks(app_framework::App& app, chrome_setup::Environment& env) {
    env.document_is_current = [&app](std::uint64_t generation) {
        return native_browser_bridge::request_is_current(app, generation);
    };
    env.with_document_authority = [&app](std::uint64_t generation, const std::function<void()>& body)
        -> std::expected<void, std::string> {
        auto bridge = native_browser_bridge::managed(app);
        // Without a bridge the body is not run at all, and the caller gets the refusal.
        if (!bridge) return refuse(changed_sentence);
        // The body returns nothing, so it is wrapped to report success; an error from this call
        // therefore comes from the bridge, not from the body.
        return bridge->with_document_authority(generation, [&body]() -> std::expected<void, std::string> {
            body();
            return {};
        });
    };
}

}  // namespace native_device_settings

// What the gateway windows' GTK tests share: a dashboard page that records the load ids it is given, saved gateways
// of each test kept under a configuration of its own in the session keyring, and the steps that put a dashboard
// into a window and wait for it to be ready.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <test_support/env.hpp>
#include <test_support/files.hpp>

#include "app/tests/gtk/desktop_under_test.hpp"
#include "gateways/routing.hpp"
#include "gateways/selection.hpp"

namespace gateway_test {

// A dashboard that keeps every load id its ready events bring, in order.
inline constexpr std::string_view ready_recording_page = R"HTML(<!doctype html><html><head><script>
window.readyTokens = [];
window.addEventListener('tarnwick:gateway-ready', function (e) { window.readyTokens.push(e.detail.token); });
window.addEventListener('tarnwick:native-browser-ready', function () { window.browserReady = true; });
</script></head><body>dashboard</body></html>)HTML";

// The saved gateways of one test live in the session's keyring under a configuration of the test's own.
struct OwnConfiguration {
    test_support::TempDir folder{"gateways-gtk"};
    test_support::ScopedEnv env;
    OwnConfiguration() { env.set("TARNWICK_CONFIG_PATH", (folder.path() / "tarnwick.json").string()); }
};

// The whole desktop under test, with the steps above. Its keyring configuration comes first, so the desktop's
// registry is the test's own.
class DashboardTest : public ::testing::Test {
 protected:
    explicit DashboardTest(const char* name) : desktop_(name) {}

    app_framework::App& app() { return desktop_.app(); }
    std::shared_ptr<gateway_windows::GatewayWindows> windows() { return gateway_windows::windows_of(app()); }

    // A hidden gateway window without a web view yet, as the router makes them.
    bool open_window(const std::string& label) {
        app_framework::WindowOptions options;
        options.label = label;
        options.title = "Gateway";
        return app().create_window(options).has_value();
    }

    void discover(const std::string& id, const std::string& url) {
        auto lock = windows()->lock();
        lock->discovered.insert_or_assign(
            id, gateway_windows::DiscoveredGateway{.name = id, .dashboard = *base::Url::parse(url)});
    }

    gateway_windows::Intent begin(const std::string& label, const std::string& target) {
        auto lock = windows()->lock();
        return lock->begin(label, target, std::nullopt).intent;
    }

    std::optional<gateway_windows::Document> document_of(const std::string& label) {
        auto lock = windows()->lock();
        const gateway_windows::WindowRoute* route = lock->route(label);
        if (route == nullptr || !route->document) return std::nullopt;
        return route->document;
    }

    // The script's result as JSON text, "<error>" when it could not run.
    std::string eval(const std::string& label, const std::string& script) {
        std::optional<std::string> result;
        app().webviews_host().evaluate_with_result(label, script, [&](app_framework::WebViewResult<std::string> r) {
            result = r ? *r : "<error>";
        });
        desktop_.spin_until([&] { return result.has_value(); });
        return result.value_or("<no answer>");
    }

    // Waits until the page at `label` was told it is ready with the document's current load id, other than
    // `previous`; answers that load id (empty when it never came).
    std::string ready_token(const std::string& label, const std::string& previous = "") {
        std::string token;
        desktop_.spin_until([&] {
            auto document = document_of(label);
            if (app().webviews().exists(label) && document && document->load_id && *document->load_id != previous) {
                auto answer = eval(label, "window.readyTokens && window.readyTokens.length ? "
                                          "window.readyTokens[window.readyTokens.length - 1] : null");
                if (!answer.empty() && answer != "null" && answer != "<error>" &&
                    nlohmann::json::parse(answer).get<std::string>() == *document->load_id) {
                    token = *document->load_id;
                    return true;
                }
            }
            desktop_.spin_for(std::chrono::milliseconds(50));
            return false;
        });
        return token;
    }

    // A gateway window that shows `target` and is ready; answers the page's load id.
    std::string open_dashboard(const std::string& label, const std::string& target) {
        if (!open_window(label)) return "";
        gateway_windows::schedule_selection(app(), begin(label, target));
        return ready_token(label);
    }

    OwnConfiguration configuration_;
    desktop_test::DesktopUnderTest desktop_;
};

}  // namespace gateway_test

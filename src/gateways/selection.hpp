// The selection flow: bringing one gateway target into one window. A selection is an `Intent` begun in the router;
// its preparation (registry, tunnel, dashboard address) runs on the blocking pool, its installation on the main
// thread, and every step re-checks that the intent is still the window's current one, so a newer choice, a
// closed window or quitting turns older work into the cancellation sentence instead of a wrong window.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <app_framework/app.hpp>
#include <base/async.hpp>
#include <base/url.hpp>

#include "gateways/routing.hpp"
#include "remote/ssh_tunnel.hpp"

namespace gateway_windows {

inline constexpr std::string_view enter_url_sentence = "Enter the Gateway URL.";
inline constexpr std::string_view prepare_failed_sentence = "Could not prepare the Gateway window.";
inline constexpr std::string_view native_browser_unprepared_sentence = "Could not prepare the native browser.";
inline constexpr std::string_view remote_dashboard_failed_sentence =
    "Could not open the remote Gateway dashboard. Try connecting again.";
inline constexpr std::string_view settings_document_changed_sentence = "The connection settings document changed.";

// The router held by the application. Its absence is a programming error.
std::shared_ptr<GatewayWindows> windows_of(app_framework::App& app);

// The operator connection's native control bootstrap, when the desktop has one.
NativeControlBootstrap* native_control(app_framework::App& app);

// Main thread: the operator connection recorded a state for `generation`, so the Primary Gateway's route takes the
// script of the credentials it has now (none while it is down). A dashboard is reloaded only when the connection is
// up with credentials the page lacks; a drop reloads none, which would only load it into a connection that is gone.
// Nothing before the router and the connection are managed; a refresh that does not apply (no native primary route,
// a newer generation) is dropped.
void connection_state_recorded(app_framework::App& app, std::uint64_t generation);

// Runs `step` (returning std::expected<T, std::string>) on the main thread and hands its answer back; a main
// thread that cannot be reached, or a step dropped unrun, is the cancellation sentence.
template <typename F>
auto on_main(app_framework::App& app, F step) -> base::Awaitable<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    // Awaited from a named local: a temporary awaitable inside co_await is not safe with every compiler.
    auto pending = app.on_main(std::move(step));
    auto ran = co_await std::move(pending);
    if (!ran) co_return Result(std::unexpect, std::string(cancelled_sentence));
    co_return std::move(*ran);
}

// What preparing one intent gives its installation.
struct Prepared {
    // Present only for the Primary Gateway: the router's primary generation the route was read under.
    std::optional<std::uint64_t> primary_generation;
    Route route;
    // The saved gateway's revision at preparation.
    std::optional<std::string> revision;
    remote_gateway::OwnedTunnel tunnel;
};

// Blocking pool: reads what the intent's target needs (the primary route, a discovered address, or a saved
// gateway's request, tunnel, dashboard address and page script).
std::expected<Prepared, std::string> prepare(app_framework::App& app, const Intent& intent);

// Carries one intent through preparation and installation; success means the new document is installed.
base::Awaitable<std::expected<void, std::string>> select_intent(app_framework::App& app, Intent intent);
// Shows a failed selection in a window that shows its recovery page, then drops the intent.
base::Awaitable<void> fail_selection(app_framework::App& app, Intent intent, std::string message);
// Spawns the selection of an intent; its sentence is shown as a notice in the intent's window.
void schedule_selection(app_framework::App& app, Intent intent);
// Drops a failed intent, brings its window back onto the Primary Gateway where it showed it, and sends a failed
// document of the window to its recovery.
void cancel_intent(app_framework::App& app, const Intent& intent);

// Posts the reconciliation of one window with the current primary route.
void schedule_primary_refresh(app_framework::App& app, std::string label);
// Main thread: rebuilds a window that shows a Primary Gateway document of an older route.
std::expected<void, std::string> reconcile_primary(app_framework::App& app, std::string_view label);

// The native bootstrap was admitted: the remembered selection may be restored now.
void bootstrap_admitted(app_framework::App& app);
// Main thread: the user leaves the connection settings page; the main window returns to the gateway it had chosen.
std::expected<void, std::string> restore_selected_main(app_framework::App& app);
// Starts the restore of the remembered saved gateway into the main window; returns at once.
void startup(app_framework::App& app);

// What installing a primary document in the main window needs of its caller.
struct MainHandOff {
    // The main window's local page.
    base::Url local_page;
    // The install failed: the caller's navigation moves on and forgets its pending document.
    std::function<void()> abandon;
    // The install failed: the main window's content becomes a fresh web view on this local page, with no gateway
    // document. The failed replacement may have closed the old web view already, so nothing can be navigated.
    std::function<std::expected<void, std::string>(const base::Url& local_page)> show_local_page;
};


// Records a discovered gateway in the router before it is selected.
base::Awaitable<std::expected<void, std::string>> open_discovered(app_framework::App& app, std::string id,
                                                                  std::string name, base::Url dashboard);

}  // namespace gateway_windows

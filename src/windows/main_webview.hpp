// The main window's content web view is never navigated to a document of another kind: it is closed and a fresh
// one takes its place, so that every document gets its own initialization scripts, browser storage and page-load
// hook, and the window router can register a dashboard document before it loads. Main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <base/url.hpp>

#include "shell/navigation_state.hpp"

namespace app_framework {
class App;
}  // namespace app_framework
namespace gateway_windows {
struct WindowServices;
}  // namespace gateway_windows

namespace desktop {

inline constexpr std::string_view measure_dashboard_failed_text = "Could not measure the dashboard: {}";
inline constexpr std::string_view replace_dashboard_failed_text = "Could not replace the dashboard: {}";
inline constexpr std::string_view open_dashboard_failed_text = "Could not open the dashboard: {}";
inline constexpr std::string_view prepare_dashboard_failed_text = "Could not prepare the dashboard.";
inline constexpr std::string_view primary_unavailable_title = "Primary Gateway unavailable";

// What the load starts and the readiness of one main-window document make of the remote status the tray and the
// local page show. A Primary Gateway document counts against the generation of the latest remote connect, read when
// each step runs, while that connect still prepares: whether the connect put it into the main window itself or the
// user brought it in later (the window followed another saved gateway during the connect). A Primary document of
// the local gateway, or one left after a later navigation, finds the mark gone or stale. Main thread; the records
// with the navigation lock held.
class RemoteDashboardLoads {
 public:
  // `generation`: the navigation generation a caller began this remote dashboard load under; `primary`: the document
  // is the Primary Gateway's.
  RemoteDashboardLoads(std::optional<std::uint64_t> generation, bool primary);
  // Whether the document's loads can say anything about the remote status.
  bool counts() const;
  // The page-load hook saw a load start: its number, for the step posted for it.
  std::uint64_t start();
  // The step posted for load `load`: "not ready", unless the document has been ready since that load started (the
  // step waits for an idle loop, which a quick page's readiness can overtake).
  std::optional<GatewaySnapshot> record_start(NavigationState& navigation, std::uint64_t load) const;
  // The readiness step: "ready".
  std::optional<GatewaySnapshot> record_ready(NavigationState& navigation);

 private:
  std::optional<std::uint64_t> counted(const NavigationState& navigation) const;

  std::optional<std::uint64_t> generation_;
  bool primary_;
  std::uint64_t starts_ = 0;
  std::uint64_t ready_after_ = 0;
};

// Closes the main web view and builds a new one on `url`. With a gateway target the window router registers the
// document first and brings it in itself; without one the main window's route is closed, or suspended when the new
// document is the connection settings over a selected gateway (so leaving the settings can bring it back).
// `remote_load_generation` names the navigation generation of a remote dashboard load; that load, like a Primary
// Gateway document's, is recorded as the remote status (`RemoteDashboardLoads`). Answers the new web view's label.
std::expected<std::string, std::string> replace_main_webview_for_target(
    app_framework::App& app, const base::Url& url, std::optional<std::string> script,
    std::optional<std::uint64_t> remote_load_generation, std::optional<std::string> target);

// The main window shows `url` as the inline browser bridge's dashboard document, with `extra_script` ahead of the
// bridge's own script.
std::expected<std::string, std::string> replace_dashboard_webview(app_framework::App& app, const base::Url& url,
                                                                  std::optional<std::string> extra_script,
                                                                  std::string target);

// A Primary Gateway document of window `label` could not be loaded: the main window falls back to the connection
// settings over the local page's remote error (or, for another window, the settings open when `show` is set and a
// notification says so otherwise).
std::expected<void, std::string> recover_primary_navigation(app_framework::App& app, std::string_view label,
                                                            std::string_view detail, bool show);

// The readiness step of a registered main-window dashboard document: the bridge may serve it, the settings hand-off
// ends, the document's readiness is recorded in `loads` and the local watchdog resumes. Does nothing for a document
// that has since been replaced.
void dashboard_document_ready(app_framework::App& app, std::string_view webview,
                              const std::optional<std::string>& token, RemoteDashboardLoads& loads);

// Gives the window router the main window's replacement and primary recovery.
void install_main_webview_services(gateway_windows::WindowServices& services);

}  // namespace desktop

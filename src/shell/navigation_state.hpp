// Who owns the main window: the navigation generation every take-over advances, the remote connect's preparing
// flag, the latest remote status the local page shows, the first-run destination, and the connection-settings
// hand-off that remembers where the window came from. A plain record with its rules; the desktop controller keeps
// one behind its navigation lock, and every method expects that lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <base/url.hpp>

#include "shell/shell_records.hpp"

namespace desktop {

inline constexpr std::string_view another_connection_owns_text = "Another connection now owns the dashboard.";
inline constexpr std::string_view superseded_by_navigation_text = "The connection was superseded by navigation.";
inline constexpr std::string_view previous_dashboard_gone_text = "The previous dashboard is no longer available.";
inline constexpr std::string_view previous_dashboard_unavailable_text =
    "The previous dashboard is unavailable. Retry or edit the connection.";
inline constexpr std::string_view main_window_unavailable_text = "Main window is unavailable.";
inline constexpr std::string_view quitting_text = "Tarnwick is quitting.";
inline constexpr std::string_view retain_dashboard_failed_text = "Could not retain the current dashboard. Try again.";
inline constexpr std::string_view return_failed_text = "Could not return to the dashboard. Try again.";
inline constexpr std::string_view invalid_dashboard_url_text = "Dashboard returned an invalid URL.";

// Where closing the connection settings goes back to.
namespace settings_target {
// The main web view's own document (possibly the local page turned to mode "remoteError").
struct Document {
  base::Url url;
};
// The remote dashboard document of the current remote connect.
struct RemoteDashboard {
  base::Url url;
};
// A saved gateway selected in the main window.
struct SelectedGateway {};
}  // namespace settings_target
using SettingsReturnTarget =
    std::variant<settings_target::Document, settings_target::RemoteDashboard, settings_target::SelectedGateway>;

struct SettingsReturn {
  SettingsReturnTarget target;
  // A remote failure that arrived while the settings page was shown; offered to that page, dropped with the record.
  std::optional<GatewaySnapshot> deferred_snapshot;
  // The navigation generation when the record was made; a record of another generation is stale.
  std::uint64_t generation = 0;
};

// The remote status snapshots the local page shows.
GatewaySnapshot remote_opening_snapshot();
GatewaySnapshot remote_dashboard_snapshot();
GatewaySnapshot remote_error_snapshot(std::string detail);
// What the tray shows once a lost SSH tunnel has been started again.
GatewaySnapshot remote_repair_snapshot();
bool is_remote_error(const GatewaySnapshot& snapshot);

// Whether any query pair of `url` is "mode" = `value`; and the value of the first "mode" pair.
bool has_mode_pair(const base::Url& url, std::string_view value);
std::optional<std::string> first_mode(const base::Url& url);
// `url` with its whole query replaced by the one pair "mode" = `mode`.
base::Url with_mode_query(const base::Url& url, std::string_view mode);

struct NavigationState {
  std::optional<std::uint64_t> settings_selection;
  std::optional<std::uint64_t> remote_load_generation;
  // The generation of the remote connect that published the Primary Gateway's route. A Primary Gateway document in
  // the main window counts against it for the remote status, also one that comes into the window after the connect
  // (the window followed another saved gateway then), which `remote_load_generation` never names. Both marks are
  // the latest connect's only: its install replaces them, a local take-over clears them.
  std::optional<std::uint64_t> remote_connect_generation;
  std::optional<SettingsReturn> settings_return;
  std::optional<GatewaySnapshot> remote_snapshot;
  std::uint64_t generation = 0;
  bool preparing = false;
  bool first_run_pending = false;
  bool first_run_onboarding = false;

  // Advances the generation; answers the new value.
  std::uint64_t advance();
  // A local take-over of the main window: advance, drop any return record, clear `preparing` and what the remote
  // connect left (its document marks and its status).
  std::uint64_t take_over();

  std::expected<void, std::string> begin_settings(std::uint64_t selection, SettingsReturnTarget target);
  std::optional<std::uint64_t> finish_settings_handoff();
  std::optional<GatewaySnapshot> record_remote_page_load(std::uint64_t generation, bool ready);
  bool permits_local_completion(bool quitting) const;
  bool watchdog_recovery_is_current(std::uint64_t generation, const base::Url& local_base, const base::Url& expected,
                                    const base::Url& current) const;
  // The main-thread part of a guarded remote connect: refuses with `superseded_by_navigation_text` when the
  // generation moved since `generation` was read or the settings page was entered for `selection`; otherwise runs
  // `step`, which calls `install_remote` once the operator configuration is in place and `installed_document` once
  // the remote document is in the main window.
  struct PreparingSteps {
    // Call after the operator configuration is installed: advances, drops the return record, sets `preparing` and
    // the "remoteOpening" snapshot; answers the new generation.
    std::function<std::uint64_t()> install_remote;
    // Call after the remote document is installed, with whether the program is quitting.
    std::function<void(bool quitting)> installed_document;
  };
  std::expected<GatewaySnapshot, std::string> while_preparing(
      std::uint64_t generation, std::uint64_t selection,
      const std::function<std::expected<GatewaySnapshot, std::string>(PreparingSteps&)>& step);
  // The first-run destination applied to `url` when one is pending (clearing both flags); `url` otherwise. An
  // address that cannot take path segments is `invalid_dashboard_url_text`, with the flags unchanged.
  std::expected<base::Url, std::string> prepare_dashboard_url(const base::Url& url);
  // A remote-error status: deferred into a current return record, dropped while a remote document is being
  // installed, else the remote snapshot.
  void record_remote_failure(GatewaySnapshot snapshot);
};

// Whether a dashboard address is a first-run page still in use: model setup with "firstRun" = "1" or "explicit",
// or the custodian page with a truthy "onboarding" (the first pair of the key decides). Any thread.
bool is_active_onboarding_url(const base::Url& url);

}  // namespace desktop

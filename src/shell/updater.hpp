// Self-update: one check at a time, automatic once after the local page is first ready and whenever the user
// asks; a newer release is downloaded, verified and installed over the running AppImage, or offered on the
// release page when the program does not run from one. Outcomes reach the local page as "updater://" events, or
// the desktop as notifications while another document is shown; the tray's update item follows the state.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <app_context/context.hpp>
#include <app_framework/app.hpp>
#include <app_framework/updater.hpp>
#include <nlohmann/json.hpp>

#include "shell/commands.hpp"

namespace desktop::updater {

inline constexpr std::string_view available_event = "updater://available";
inline constexpr std::string_view available_manual_event = "updater://available-manual";
inline constexpr std::string_view progress_event = "updater://progress";
inline constexpr std::string_view ready_event = "updater://ready";
inline constexpr std::string_view not_available_event = "updater://not-available";
inline constexpr std::string_view error_event = "updater://error";

inline constexpr std::string_view notification_title = "Tarnwick";
inline constexpr std::string_view release_page = "https://github.com/tarnwick/tarnwick/releases/latest";
inline constexpr std::string_view up_to_date_text = "Tarnwick is up to date — no update is available";

enum class UpdateOutcome { UpToDate, CheckFailed, ManualAvailable, Ready, UpdateFailed };
// Quiet outcomes are shown only to a user who asked.
bool is_quiet(UpdateOutcome outcome) noexcept;

// The tray's update item.
enum class UpdateAction { NoAction, OpenDownloadPage, RestartToUpdate };
std::string_view action_text(UpdateAction action) noexcept;

struct UpdateLifecycle {
  bool restart_pending = false;  // installed in place; a restart runs it
  bool available = false;        // to be fetched from the release page
  bool installing = false;       // an install or a restart has begun
};

// Managed state, created empty at setup. Copies share everything.
struct UpdaterState {
  std::shared_ptr<std::atomic<bool>> checking = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> interactive = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> frontend_ready = std::make_shared<std::atomic<bool>>(false);

  // Runs `step` on the lifecycle under its lock (never held across a transfer, install or notification).
  template <typename F>
  auto with_lifecycle(F step) const {
    std::lock_guard lock(shared_->mutex);
    return step(shared_->lifecycle);
  }
  // The tray's refresh of its update item, once a tray exists.
  void set_refresh_action(std::function<void()> refresh) const;
  void refresh_action() const;

 private:
  struct Shared {
    std::mutex mutex;
    UpdateLifecycle lifecycle;
    std::function<void()> refresh;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What a check and an activation reach the world through.
struct UpdaterHost {
  // The framework updater with the release rule, or why none can be built.
  std::function<std::expected<app_framework::updater::Updater, std::string>()> build;
  // Whether the web view "main" exists, its address can be read and it is the local page.
  std::function<bool()> shows_local_page;
  // Whether the main window is focused; a failed query counts as focused.
  std::function<bool()> main_focused;
  // Emits a page event; failures are ignored.
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  // Shows a desktop notification without waiting for it.
  std::function<void(std::string title, std::string body)> notify;
  std::function<std::expected<void, std::string>(std::string_view url)> open_url;
  // Orderly quit, then a fresh start of the program; does not come back when it works.
  std::function<void()> restart;
  app_framework::EnvLookup env;
};

UpdateAction current_action(const UpdaterState& state);

// One check to its end (download and install included), blocking: on a plain thread or the blocking pool.
void run_check(const UpdaterState& state, const UpdaterHost& host, bool interactive);

// Sleeps `delay`, then runs a check nobody asked for.
void schedule_auto_check(const UpdaterState& state, const UpdaterHost& host, std::chrono::milliseconds delay);

// Marks the local page ready; the first call only starts the automatic check on a thread of its own (true).
bool updater_ready(const UpdaterState& state, std::shared_ptr<const UpdaterHost> host,
                   std::chrono::milliseconds delay = std::chrono::seconds(3));

// The tray's update item (install false) and `relaunch` (install true).
void activate(const UpdaterState& state, const UpdaterHost& host, bool install);

// "Could not open release page: {}" on failure.
std::expected<void, std::string> open_release_page(const UpdaterHost& host);

// ---- within the running program ----

// Manages the updater state and its host (settings, version and key from the context) and gives the page
// commands `updater_ready`, `check_for_updates`, `relaunch` and `open_release_page` their bodies. Needs
// `DesktopState` and `notify::Notifications` managed already.
void register_updater(app_framework::App& app, commands::CommandSurface& surface,
                      const app_context::AppContext& context, std::function<void()> restart);

// For the tray's "check-for-updates" and the desktop panel's "updates": a user-asked check, not awaited.
void spawn_check(app_framework::App& app);
void activate(app_framework::App& app, bool install);
UpdateAction current_action(const app_framework::App& app);
// The tray registers how its update item is refreshed.
void set_refresh_action(app_framework::App& app, std::function<void()> refresh);

}  // namespace desktop::updater

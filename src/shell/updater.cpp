/*
 * Checks for a new release, installs it or points to its download page, and tells the user how
 * that went. `run_check` does the whole job on the calling thread, and its outcomes pass through
 * `deliver`, which updates the lifecycle, refreshes the tray action and picks a page event, a
 * notification or silence. The lifecycle is shared with `activate`, which turns it into a restart
 * or an opened page; the `installing` flag keeps the two from overlapping. The logic reaches the
 * program through `UpdaterHost`, filled by `app_host`. `register_updater` has to come first,
 * because the functions taking an `App` fetch the state and host it stores there.
 */
#include "shell/updater.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <app_framework/opener.hpp>
#include <base/url.hpp>
#include <fmt/core.h>

#include "shell/desktop_state.hpp"
#include "shell/notify.hpp"
#include "shell/updater_builder.hpp"

namespace desktop::updater {

namespace {

using app_framework::updater::Release;
using Json = nlohmann::ordered_json;

// Clears both shared flags however the check ends.
class CheckGuard {
 public:
  // Holds its own references to the flags, so they exist for as long as the guard does.
  explicit CheckGuard(const UpdaterState& state) : checking_(state.checking), interactive_(state.interactive) {}
  CheckGuard(const CheckGuard&) = delete;
  CheckGuard& operator=(const CheckGuard&) = delete;
  ~CheckGuard() {
    // The order matters: once `checking` reads false this guard is finished with `interactive`, so
    // a request made after that keeps its mark.
    interactive_->store(false);
    checking_->store(false);
  }

 private:
  std::shared_ptr<std::atomic<bool>> checking_;
  std::shared_ptr<std::atomic<bool>> interactive_;
};

// One caller at a time gets true. The others get false at once and do not wait.
bool begin_check(const UpdaterState& state) {
  bool expected = false;
  return state.checking->compare_exchange_strong(expected, true);
}

// Missing notes become null, so the key is present in the payload either way.
Json notes_value(const Release& release) { return release.notes ? Json(*release.notes) : Json(nullptr); }

Json update_info(const Release& release) {
  Json info = Json::object();
  info["version"] = release.version.text();
  info["notes"] = notes_value(release);
  return info;
}

Json manual_update_info(const Release& release) {
  Json info = update_info(release);
  info["releaseUrl"] = std::string(release_page);
  return info;
}

// Progress and the start of a download only matter to the local page; nothing else hears of them.
void emit_to_local_page(const UpdaterHost& host, std::string_view event, const Json& payload) {
  if (host.shows_local_page()) host.emit(event, payload);
}

void deliver(const UpdaterState& state, const UpdaterHost& host, UpdateOutcome outcome, std::string_view event,
             const Json& payload, const std::string& message) {
  // A manual offer or a failed update makes the download page the next thing to offer. A failed
  // check learned nothing about releases, so it leaves `available` alone, and so does Ready, whose
  // flags were set at installation.
  state.with_lifecycle([outcome](UpdateLifecycle& lifecycle) {
    if (outcome == UpdateOutcome::ManualAvailable || outcome == UpdateOutcome::UpdateFailed) lifecycle.available = true;
    if (outcome == UpdateOutcome::UpToDate) lifecycle.available = false;
  });
  // Comes before the quiet return, so the tray item also follows outcomes that are not announced.
  state.refresh_action();
  // A background check that finds nothing or fails to check ends here, but a failed download or
  // installation is announced even then.
  if (!state.interactive->load() && is_quiet(outcome)) return;
  // Without the local page nobody shows the event, so the notification takes its place.
  if (!host.shows_local_page()) {
    host.notify(std::string(notification_title), message);
    return;
  }
  host.emit(event, payload);
  // The page has the event already; the extra notification is for news the user can act on while
  // looking at another window.
  bool wants_attention = outcome == UpdateOutcome::ManualAvailable || outcome == UpdateOutcome::Ready;
  if (wants_attention && !host.main_focused()) host.notify(std::string(notification_title), message);
}

void deliver_result(const UpdaterState& state, const UpdaterHost& host, UpdateOutcome outcome, std::string_view event,
                    const Json& payload, const std::string& message) {
  deliver(state, host, outcome, event, payload, message);
}

void deliver_error(const UpdaterState& state, const UpdaterHost& host, UpdateOutcome outcome,
                   const std::string& error) {
  // With the error "timeout", a failed check reads "Update check failed: timeout". The same
  // sentence serves the page and the notification.
  std::string_view title = outcome == UpdateOutcome::CheckFailed ? "Update check failed" : "Update failed";
  std::string message = fmt::format("{}: {}", title, error);
  Json payload = Json::object();
  payload["message"] = message;
  deliver(state, host, outcome, error_event, payload, message);
}

// _Exit skips exit handlers and static destructors, which other threads may still depend on.
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

bool is_quiet(UpdateOutcome outcome) noexcept {
  return outcome == UpdateOutcome::UpToDate || outcome == UpdateOutcome::CheckFailed;
}

std::string_view action_text(UpdateAction action) noexcept {
  switch (action) {
    case UpdateAction::OpenDownloadPage:
      return "Open download page";
    case UpdateAction::RestartToUpdate:
      return "Restart to update";
    // Leaves the switch for the final return, which also covers a value outside the enumeration.
    case UpdateAction::NoAction:
      break;
  }
  return "No update action available";
}

void UpdaterState::set_refresh_action(std::function<void()> refresh) const {
  std::lock_guard lock(shared_->mutex);
  shared_->refresh = std::move(refresh);
}

// The callback is copied under the lock and called after it is released, so it may call back into
// this state, even to replace itself.
void UpdaterState::refresh_action() const {
  std::function<void()> refresh;
  {
    std::lock_guard lock(shared_->mutex);
    refresh = shared_->refresh;
  }
  if (refresh) refresh();
}

// The order of the tests is the priority. If an installed update awaits its restart and a later
// update fails, `restart_pending` and `available` are both true, and the restart is what is
// offered.
UpdateAction current_action(const UpdaterState& state) {
  return state.with_lifecycle([](const UpdateLifecycle& lifecycle) {
    if (lifecycle.installing) return UpdateAction::NoAction;
    if (lifecycle.restart_pending) return UpdateAction::RestartToUpdate;
    if (lifecycle.available) return UpdateAction::OpenDownloadPage;
    return UpdateAction::NoAction;
  });
}

void run_check(const UpdaterState& state, const UpdaterHost& host, bool interactive) {
  // Raised before the claim, so a request during a running check makes that check's outcome shown.
  if (interactive) state.interactive->store(true);
  if (!begin_check(state)) return;
  // Made only after the claim: a guard in a call that lost the claim would clear the flags of the
  // check still running.
  CheckGuard guard(state);

  auto updater = host.build();
  if (!updater) return deliver_error(state, host, UpdateOutcome::CheckFailed, updater.error());
  auto found = updater->check();
  if (!found) return deliver_error(state, host, UpdateOutcome::CheckFailed, found.error());
  // The outer layer tells whether the check worked, the inner one whether it found a release.
  if (!*found) {
    return deliver_result(state, host, UpdateOutcome::UpToDate, not_available_event, Json(nullptr),
                          std::string(up_to_date_text));
  }
  const Release& release = **found;
  // Withdraws an earlier offer of the download page while this release is dealt with; a manual
  // outcome or a failure sets it again in `deliver`.
  state.with_lifecycle([](UpdateLifecycle& lifecycle) { lifecycle.available = false; });
  state.refresh_action();

  // The AppImage runtime sets APPIMAGE to the path of the running image. Without it there is no
  // image to replace, so the user is sent to the release page.
  if (!host.env("APPIMAGE")) {
    return deliver_result(state, host, UpdateOutcome::ManualAvailable, available_manual_event,
                          manual_update_info(release),
                          fmt::format("Update available: v{} — download from the release page", release.version.text()));
  }
  emit_to_local_page(host, available_event, update_info(release));
  std::uint64_t downloaded = 0;
  auto bytes = updater->download(release, [&](std::size_t chunk, std::optional<std::uint64_t> total) {
    // Adds at most what still fits, so the counter stops at its maximum instead of wrapping to a
    // small number. At 10 below the maximum, a chunk of 50 adds 10.
    std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - downloaded;
    downloaded += std::min<std::uint64_t>(chunk, room);
    Json progress = Json::object();
    progress["downloaded"] = downloaded;
    // Null tells the page that the full size is not known.
    progress["total"] = total ? Json(*total) : Json(nullptr);
    emit_to_local_page(host, progress_event, progress);
  });
  if (!bytes) return deliver_error(state, host, UpdateOutcome::UpdateFailed, bytes.error());

  // Tests and sets the flag in one lifecycle step, the same flag `activate` takes before a
  // restart, so one of the two gives way.
  bool claimed = state.with_lifecycle([](UpdateLifecycle& lifecycle) {
    if (lifecycle.installing) return false;
    lifecycle.installing = true;
    return true;
  });
  // A restart has begun: it must not race a file being written under it.
  if (!claimed) return;
  state.refresh_action();
  auto installed = updater->install(*bytes, host.env);
  // Records the result and releases the claim together. Otherwise a reader could find `installing`
  // already false and the finished update not yet marked as pending.
  state.with_lifecycle([ok = installed.has_value()](UpdateLifecycle& lifecycle) {
    if (ok) {
      lifecycle.restart_pending = true;
      lifecycle.available = false;
    }
    lifecycle.installing = false;
  });
  // `installing` is down again by now, so the failure leaves the download page as the action,
  // unless an earlier update still awaits its restart.
  if (!installed) return deliver_error(state, host, UpdateOutcome::UpdateFailed, installed.error());
  deliver_result(state, host, UpdateOutcome::Ready, ready_event, update_info(release),
                 fmt::format("Update ready — restart Tarnwick to install v{}", release.version.text()));
}

// Sleeps on the calling thread, so it needs a thread that may block. The check counts as a
// background one.
void schedule_auto_check(const UpdaterState& state, const UpdaterHost& host, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  run_check(state, host, false);
}

bool updater_ready(const UpdaterState& state, std::shared_ptr<const UpdaterHost> host,
                   std::chrono::milliseconds delay) {
  // exchange returns the old value: the first call reads false and starts the thread, later ones
  // read true and return, so a reloaded page schedules no second check.
  if (state.frontend_ready->exchange(true)) return false;
  try {
    // The detached thread outlives this call, so it takes its own copy of the state and a share of
    // the host.
    std::thread([state, host = std::move(host), delay] { schedule_auto_check(state, *host, delay); }).detach();
  } catch (const std::system_error&) {
    fatal("failed to spawn thread");
  }
  return true;
}

void activate(const UpdaterState& state, const UpdaterHost& host, bool install) {
  enum class Step { Nothing, Restart, OpenPage };
  // Decision and flags change in one step, so of two quick calls the second finds `installing` set
  // and does nothing.
  Step step = state.with_lifecycle([install](UpdateLifecycle& lifecycle) {
    if (lifecycle.installing) return Step::Nothing;
    // `install` asks for a restart even with no update pending; without it, a pending one is
    // needed.
    if (install || lifecycle.restart_pending) {
      // Not cleared again in this function, so a download that finishes during the restart cannot
      // start installing.
      lifecycle.installing = true;
      lifecycle.restart_pending = false;
      return Step::Restart;
    }
    return lifecycle.available ? Step::OpenPage : Step::Nothing;
  });
  state.refresh_action();
  if (step == Step::Restart) {
    host.restart();
  } else if (step == Step::OpenPage) {
    // The tray has no caller to hand an error to, so it becomes a notification.
    if (auto opened = open_release_page(host); !opened) host.notify(std::string(notification_title), opened.error());
  }
}

std::expected<void, std::string> open_release_page(const UpdaterHost& host) {
  auto opened = host.open_url(release_page);
  if (!opened) return std::unexpected(fmt::format("Could not open release page: {}", opened.error()));
  return {};
}

// ---- within the running program ----

namespace {

using HostPtr = std::shared_ptr<const UpdaterHost>;

// The callbacks hold `app` by reference, so it must outlive the host. The updater settings and the
// version are copied, which frees the host from `context`.
UpdaterHost app_host(app_framework::App& app, const app_context::AppContext& context, std::function<void()> restart) {
  UpdaterHost host;
  app_framework::updater::Settings settings{context.config.plugins.updater.endpoints,
                                            context.config.plugins.updater.public_key};
  std::string version = context.package.version.text();
  host.build = [settings, version]() -> std::expected<app_framework::updater::Updater, std::string> {
    // Parsed anew for each build, so an unreadable version surfaces as a failed check and not at
    // start-up.
    auto current = app_framework::SemVer::parse(version);
    if (!current) return std::unexpected(current.error());
    return builder::updater_builder(settings, *current).build();
  };
  // A missing window or an unreadable address counts as no local page, which sends outcomes to
  // notifications.
  host.shows_local_page = [&app] {
    auto address = app.webview_url("main");
    if (!address) return false;
    auto url = base::Url::parse(*address);
    return url && app.state<DesktopState>().main_window_has_local_url(*url);
  };
  host.main_focused = [&app] {
    auto focused = app.is_focused("main");
    // When the focus cannot be read the window counts as focused, so `deliver` adds no
    // notification to the page event.
    return !focused || *focused;
  };
  host.emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) { (void)app.emit(event, payload); };
  host.notify = [&app](std::string title, std::string body) { notify::notify(app, std::move(title), std::move(body)); };
  // One opener is made here and kept by the callback for later calls.
  host.open_url = [opener = app_framework::make_system_opener()](std::string_view url) -> std::expected<void, std::string> {
    auto opened = opener->open_url(url);
    if (!opened) return std::unexpected(opened.error().message);
    return {};
  };
  host.restart = std::move(restart);
  host.env = app.config().env;
  return host;
}

}  // namespace

void register_updater(app_framework::App& app, commands::CommandSurface& surface,
                      const app_context::AppContext& context, std::function<void()> restart) {
  // State and host are stored before the command bodies are set, since those look both up when
  // they run.
  app.manage(UpdaterState{});
  app.manage(HostPtr(std::make_shared<UpdaterHost>(app_host(app, context, std::move(restart)))));
  surface.set_body("updater_ready", [&app](commands::BoundCall bound) {
    updater_ready(app.state<UpdaterState>(), app.state<HostPtr>());
    commands::reply_with(bound.call, nlohmann::ordered_json(nullptr));
  });
  surface.set_body("check_for_updates", [&app](commands::BoundCall bound) {
    // The whole check, transfer included, blocks: it runs on the blocking pool and the call answers at its end.
    app.runtime().spawn_blocking_detached([&app, bound = std::move(bound)]() mutable {
      run_check(app.state<UpdaterState>(), *app.state<HostPtr>(), true);
      commands::reply_with(bound.call, nlohmann::ordered_json(nullptr));
    });
  });
  surface.set_body("relaunch", [&app](commands::BoundCall bound) {
    activate(app.state<UpdaterState>(), *app.state<HostPtr>(), true);
    commands::reply_with(bound.call, nlohmann::ordered_json(nullptr));
  });
  surface.set_body("open_release_page", [&app](commands::BoundCall bound) {
    auto opened = open_release_page(*app.state<HostPtr>());
    // The page asked for this itself, so a failure goes back as the command's error, not as a
    // notification.
    if (!opened) return commands::reply_with(bound.call, std::unexpected(opened.error()));
    commands::reply_with(bound.call, nlohmann::ordered_json(nullptr));
  });
}

// Passes true for `interactive`, so an up-to-date result or a failed check is shown as well.
void spawn_check(app_framework::App& app) {
  app.runtime().spawn_blocking_detached(
      [&app] { run_check(app.state<UpdaterState>(), *app.state<HostPtr>(), true); });
}

void activate(app_framework::App& app, bool install) {
  activate(app.state<UpdaterState>(), *app.state<HostPtr>(), install);
}

UpdateAction current_action(const app_framework::App& app) { return current_action(app.state<UpdaterState>()); }

void set_refresh_action(app_framework::App& app, std::function<void()> refresh) {
  app.state<UpdaterState>().set_refresh_action(std::move(refresh));
}

}  // namespace desktop::updater

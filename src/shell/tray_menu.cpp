/*
 * Builds the tray menu and icon, keeps the menu in step with the gateway, and carries out what the
 * user picks. build() makes the menu, then the icon, then the handles that tie them together; a
 * click travels from the menu callback to handle_menu, which picks a service callback or a gateway
 * operation by item id. Status flows the other way: TrayHandles stores it under a lock and posts a
 * step to the main loop, which reads it back and sets the items. Service callbacks that may be
 * unset are tested before use, while a missing controller, operation queue, dialog service or
 * autostart service aborts the program.
 */
#include "shell/tray_menu.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "shell/desktop_state.hpp"
#include "shell/tray_toggles.hpp"

namespace desktop::tray {

namespace {

using app_framework::CheckMenuItem;
using app_framework::MenuItem;

// For services that had to be in place before the tray was used; carrying on without them makes no
// sense. The message is flushed by hand because abort need not flush open streams.
[[noreturn]] void programming_error(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

// An unset callback and a null answer are treated alike: both abort, so callers can use the
// reference without a check.
const DesktopState& controller_of(const TrayServices& services) {
  const DesktopState* controller = services.controller ? services.controller() : nullptr;
  if (controller == nullptr) programming_error("state() called before manage() for desktop::DesktopState");
  return *controller;
}

std::string loop_gone_text() { return std::string(app_framework::to_string(app_framework::MainError::LoopGone)); }

void line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The result of the submission is dropped, so the menu click gets no word of whether the action
// was accepted.
void submit_service_action(const TrayServices& services, GatewayAction action) {
  if (!services.queue) programming_error("state() called before manage() for desktop::GatewayOperationQueue");
  (void)GatewayOperationQueue(*services.queue).submit(op::RunGatewayAction{action});
}

// The dialog only informs: it has a single Ok button and its answer is ignored.
void show_error_dialog(const TrayServices& services, std::string_view title, std::string message) {
  if (!services.dialogs) programming_error("the dialog plug-in is not registered");
  app_framework::MessageDialog dialog;
  dialog.title = std::string(title);
  dialog.message = std::move(message);
  dialog.kind = app_framework::MessageKind::Error;
  dialog.buttons = app_framework::DialogButtons::Ok;
  services.dialogs->show_message(std::move(dialog), [](app_framework::DialogAnswer) {});
}

// Main thread: the open-dashboard step.
void open_dashboard_now(TrayHandles& tray) {
  const TrayServices& services = tray.services();
  const DesktopState& controller = controller_of(services);
  // This step runs some time after the click that posted it, so quitting may have begun in
  // between.
  if (controller.quitting().load()) return;
  bool handled = false;
  std::optional<std::string> error;
  // Leaving the connection settings is tried first, and the remote dashboard only if that answers
  // false. An unset callback counts as false, so with neither set the path leads straight to
  // Connect.
  auto left = services.return_from_connection_settings ? services.return_from_connection_settings()
                                                       : Result<bool>(false);
  if (!left) {
    error = std::move(left.error());
  } else if (*left) {
    handled = true;
  } else {
    auto shown = services.present_remote_dashboard ? services.present_remote_dashboard() : Result<bool>(false);
    if (!shown) {
      error = std::move(shown.error());
    } else {
      // False here means there was no remote dashboard to present, which leaves the work to the
      // Connect operation below.
      handled = *shown;
    }
  }
  // The window comes forward whatever the outcome, after a failure too.
  if (services.show_window) services.show_window();
  if (error) {
    line(*error + "\n");
    if (services.notify) services.notify(std::string(dashboard_notification_title), *error);
  }
  // A failure leaves handled false, so Connect is submitted after a reported error as well as
  // after two plain answers of false.
  if (!handled) {
    if (!services.queue) programming_error("state() called before manage() for desktop::GatewayOperationQueue");
    (void)GatewayOperationQueue(*services.queue).submit(op::Connect{});
  }
}

void start_runtime_confirmation(const std::shared_ptr<TrayHandles>& tray) {
  const TrayServices& services = tray->services();
  // The job holds the handles by shared pointer, so they stay alive until it ends, even on a
  // detached thread that nobody joins.
  std::function<void()> job = [tray] { confirm_runtime_action(tray); };
  if (services.spawn) {
    services.spawn(std::move(job));
    return;
  }
  // std::thread throws std::system_error when no thread can be started.
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::exception&) {
    programming_error("failed to spawn thread");
  }
}

}  // namespace

bool global_shortcuts_supported(const app_framework::EnvLookup& env) { return app_framework::shortcuts_supported(env); }

// A count of 0 leaves the approvals out and 1 has its own singular text; with the label Running, a
// count of 3 gives "Gateway: Running · 3 approvals pending".
std::string status_text(const StatusLine& status) {
  if (status.pending == 0) return fmt::format("Gateway: {}", status.label);
  if (status.pending == 1) return fmt::format("Gateway: {} · 1 approval pending", status.label);
  return fmt::format("Gateway: {} · {} approvals pending", status.label, status.pending);
}

}  // namespace desktop::tray

namespace desktop {

using tray::StatusLine;
using tray::TrayServices;
using tray::line;
using tray::loop_gone_text;
namespace item = tray::item;

// The icon may be null: build() passes none when there is no make_tray, and set_visible then only
// records the wish.
TrayHandles::TrayHandles(std::shared_ptr<const TrayServices> services, std::shared_ptr<app_framework::Menu> menu,
                         std::shared_ptr<app_framework::Tray> icon, bool shortcut_item)
    : services_(std::move(services)), menu_(std::move(menu)), icon_(std::move(icon)), shortcut_item_(shortcut_item) {}

// The lock covers both the check and the posting, so once close() has returned no new step can be
// queued through here; steps queued earlier still run. Each step holds the handles through
// shared_from_this, which requires that a shared_ptr already owns them. False means closed, no
// main loop, or a loop that refused the step.
bool TrayHandles::post(std::function<void(TrayHandles&)> step) {
  std::lock_guard lock(post_mutex_);
  if (closed_ || services_->main == nullptr) return false;
  return services_->main->post([self = shared_from_this(), step = std::move(step)] { step(*self); });
}

// Waits for a post in progress to finish. Calling it again changes nothing.
void TrayHandles::close() {
  std::lock_guard lock(post_mutex_);
  closed_ = true;
}

// Returns a copy, so the caller can read it without holding the lock.
StatusLine TrayHandles::status_line() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Stores the snapshot's fields first and posts the menu changes afterwards. The inner scope
// releases the status lock before refresh_status, whose posted step takes the same lock.
void TrayHandles::update(const GatewaySnapshot& snapshot) {
  {
    std::lock_guard lock(status_mutex_);
    status_.label = snapshot.status;
    status_.installed = snapshot.installed;
    status_.running = snapshot.running;
    // Taken from the phase and not from running being false: a gateway that is neither running nor
    // in the stopped phase does not enable Start Gateway.
    status_.stopped = gateway::phase_name(snapshot.phase) == "stopped";
    // An unreachable gateway has its approval count reset. Otherwise the count is kept, because it
    // arrives separately through update_pending_count.
    if (!snapshot.reachable) status_.pending = 0;
  }
  refresh_status();
  // Offered only to an installed service that does not already run on this build's runtime.
  bool adoptable = false;
  // Without an expected path the item stays disabled. An installed service whose program is
  // unknown counts as adoptable, as does one whose program differs from the expected path; an
  // equal path does not.
  if (snapshot.installed && services_->expected_bun_path) {
    if (auto bun = services_->expected_bun_path()) {
      adoptable = !snapshot.service_program || *snapshot.service_program != bun->string();
    }
  }
  (void)post([adoptable](TrayHandles& tray) {
    (void)tray.menu().set_enabled(item::adopt_bundled_runtime, adoptable);
  });
}

void TrayHandles::update_pending_count(std::uint64_t count) {
  {
    std::lock_guard lock(status_mutex_);
    // The count replaces the stored one; it is not added to it.
    status_.pending = count;
  }
  refresh_status();
}

// The posted step captures no status but reads it when it runs. If two updates are stored before
// the first step runs, both steps show the newer one, so an older status cannot overwrite it.
void TrayHandles::refresh_status() {
  (void)post([](TrayHandles& tray) {
    // Under the lock, so a snapshot stored meanwhile is shown whole or not at all.
    std::lock_guard lock(tray.status_mutex_);
    // Stop needs a service that is installed and running, Restart only an installed one, and Start
    // goes by the stopped phase alone.
    const StatusLine& status = tray.status_;
    app_framework::Menu& menu = tray.menu();
    (void)menu.set_text(item::status, status_text(status));
    (void)menu.set_enabled(item::start_gateway, status.stopped);
    (void)menu.set_enabled(item::stop_gateway, status.installed && status.running);
    (void)menu.set_enabled(item::restart_gateway, status.installed);
  });
}

void TrayHandles::refresh_update_action() {
  bool posted = post([](TrayHandles& tray) {
    const TrayServices& services = tray.services();
    // Asked once inside the step, so the text and the enabled state come from the same answer, as
    // it stands when the step runs.
    auto action = services.update_action ? services.update_action() : updater::UpdateAction::NoAction;
    (void)tray.menu().set_text(item::update_action, std::string(updater::action_text(action)));
    (void)tray.menu().set_enabled(item::update_action, action != updater::UpdateAction::NoAction);
  });
  if (!posted) line(fmt::format("Could not refresh update menu: {}\n", loop_gone_text()));
}

// The lock is held across the platform call, so two callers cannot leave the icon and visible_
// disagreeing. The value is stored only after the icon accepted it; after a failure the old one
// stays, and asking again for the same visibility tries again instead of returning early.
void TrayHandles::set_visible(bool visible) {
  std::lock_guard lock(visibility_mutex_);
  if (visible_ == visible) return;
  if (!icon_) {
    visible_ = visible;
    return;
  }
  auto changed = icon_->set_visible(visible);
  if (!changed) {
    line(fmt::format("Could not change desktop tray visibility: {}\n", changed.error().message));
    return;
  }
  visible_ = visible;
}

}  // namespace desktop

namespace desktop::tray {

// The order matters: the menu is filled before the icon receives it, and the slot is set before
// the shortcut is registered. An error comes back when the menu cannot be made or an entry cannot
// be added; a failed autostart read or shortcut registration is only written to stderr.
app_framework::PlatformResult<std::shared_ptr<TrayHandles>> build(std::shared_ptr<const TrayServices> services,
                                                                  bool shortcuts_supported) {
  if (!services->autostart) programming_error("the launch-at-login plug-in is not registered");
  // Stays false when the state cannot be read, so the item then starts unchecked.
  bool autostart = false;
  if (auto enabled = services->autostart->is_enabled()) {
    autostart = *enabled;
  } else {
    line(fmt::format("Could not read autostart state: {}\n", enabled.error().message));
  }

  // The shortcut item only where a shortcut can be grabbed; checked unless the user turned it off.
  const bool shortcut_item = shortcuts_supported && services->shortcut.has_value();
  // Remains true when no marker path is available, since nothing then says the user turned the
  // shortcut off.
  bool shortcut_checked = true;
  if (shortcut_item) {
    if (auto marker = shortcut_disabled_marker(*services->shortcut)) {
      shortcut_checked = !shortcut_marker_exists(*marker);
    }
  }

  // The handler finds the handles through this slot once they exist; the menu never owns them.
  auto slot = std::make_shared<std::weak_ptr<TrayHandles>>();
  // A strong pointer here would form a ring, because the handles own the menu that holds this
  // callback. A click that comes before the slot is filled, or after the handles are gone, is
  // dropped.
  auto menu = services->make_menu([slot](const std::string& id) {
    if (auto tray = slot->lock()) handle_menu(tray, id);
  });
  if (!menu) return std::unexpected(app_framework::PlatformError{"the tray menu could not be created"});

  using app_framework::PlatformResult;
  auto add = [&](const MenuItem& entry) { return menu->append(entry); };
  auto check = [&](const CheckMenuItem& entry) { return menu->append_check(entry); };
  auto item_of = [](std::string_view id, std::string_view text, bool enabled) {
    return MenuItem{std::string(id), std::string(text), enabled, std::nullopt};
  };
  // The order of this list is the order of the menu from top to bottom. The entries are functions
  // so that the first failure can stop those after it, and they refer to locals, so they must run
  // before build() returns. The gateway items start disabled until update() learns the gateway's
  // state.
  std::vector<std::function<PlatformResult<void>()>> steps = {
      [&] { return add(item_of(item::status, "Gateway: Checking…", false)); },
      [&] { return services->gateways_menu ? services->gateways_menu(*menu) : PlatformResult<void>{}; },
      [&] { return menu->append_separator(); },
      [&] { return add(item_of(item::quickchat, "Quick Chat", true)); },
      [&] { return add(item_of(item::open_dashboard, "Open Dashboard", true)); },
      [&] { return add(item_of(item::connection_settings, "Connection Settings", true)); },
      [&] { return add(item_of(item::setup_chrome_extension, "Set Up Chrome Extension…", true)); },
      [&] { return add(item_of(item::check_for_updates, "Check for Updates", true)); },
      [&] { return add(item_of(item::update_action, "No update action available", false)); },
      [&] { return check({std::string(item::start_at_login), "Start at Login", true, autostart}); },
      [&] { return check({std::string(item::keep_computer_awake), std::string(keep_awake_label), false, false}); },
      [&] {
        // Leaving the item out counts as success, so the remaining entries are still added.
        if (!shortcut_item) return PlatformResult<void>{};
        return check({std::string(item::quickchat_shortcut), "Quick Chat shortcut", true, shortcut_checked});
      },
      [&] { return menu->append_separator(); },
      [&] { return add(item_of(item::start_gateway, "Start Gateway", false)); },
      [&] { return add(item_of(item::stop_gateway, "Stop Gateway", false)); },
      [&] { return add(item_of(item::restart_gateway, "Restart Gateway", false)); },
      [&] { return add(item_of(item::adopt_bundled_runtime, "Use bundled runtime…", false)); },
      [&] { return menu->append_separator(); },
      [&] { return add(item_of(item::quit, "Quit Ormel Desktop", true)); },
  };
  for (auto& step : steps) {
    // Returns before the icon is made, so a half-filled menu never reaches the tray.
    if (auto done = step(); !done) return std::unexpected(done.error());
  }

  std::shared_ptr<app_framework::Tray> icon;
  std::shared_ptr<TrayHandles> handles;
  // Without make_tray the icon stays null, yet the handles, the menu and the shortcut are still
  // set up.
  if (services->make_tray) {
    app_framework::TrayOptions options;
    options.id = std::string(icon_id);
    options.icon = services->icon;
    options.menu = menu;
    // The click that is not the menu's: bring the main window forward.
    options.on_activated = [show = services->show_window] {
      if (show) show();
    };
    icon = services->make_tray(std::move(options));
  }
  handles = std::make_shared<TrayHandles>(services, menu, icon, shortcut_item);
  *slot = handles;

  if (services->shortcut) {
    const ShortcutServices& shortcut = *services->shortcut;
    std::string accelerator = shortcut.load_preference ? shortcut.load_preference() : std::string();
    // The accelerator is handed over even when the shortcut is turned off or cannot be grabbed
    // here; only the registration below depends on that.
    if (shortcut.set_active_shortcut) shortcut.set_active_shortcut(accelerator);
    if (shortcut_item && shortcut_checked) {
      auto registered = register_shortcut(shortcut, accelerator);
      if (registered) {
        if (shortcut.set_registered) shortcut.set_registered(true);
      } else {
        line(fmt::format("Could not register Quick Chat shortcut {}: {}\n", accelerator, registered.error()));
        // A failed registration takes the tick off again, so the menu does not show a shortcut
        // that is not held.
        set_quickchat_shortcut_checked(*handles, false);
      }
    }
  }
  return handles;
}

// Runs one action for the chosen id; an id that matches nothing is ignored. The controller is
// fetched before the ids are compared, so it must exist for every item the gateways choice does
// not claim.
void handle_menu(const std::shared_ptr<TrayHandles>& tray, std::string_view id) {
  const TrayServices& services = tray->services();
  // The Gateways submenu's items belong to the window router.
  if (services.gateways_choice && services.gateways_choice(id)) return;
  const DesktopState& controller = controller_of(services);
  if (id == item::quit) {
    // begin_quit runs first, and quit is called only if it answers true.
    if (controller.begin_quit() && services.quit) services.quit();
  } else if (id == item::quickchat) {
    if (services.toggle_quickchat) services.toggle_quickchat();
  } else if (id == item::open_dashboard) {
    open_dashboard(tray);
  } else if (id == item::connection_settings) {
    if (services.enter_connection_settings) {
      if (auto entered = services.enter_connection_settings(); !entered) {
        line(fmt::format("Could not open Connection Settings: {}\n", entered.error()));
      }
    }
  } else if (id == item::setup_chrome_extension) {
    if (services.setup_chrome_extension) services.setup_chrome_extension();
  } else if (id == item::check_for_updates) {
    if (services.show_window) services.show_window();
    if (services.check_for_updates) services.check_for_updates();
  } else if (id == item::update_action) {
    if (services.activate_update) services.activate_update();
  } else if (id == item::start_at_login) {
    toggle_autostart(services, tray->menu());
  } else if (id == item::keep_computer_awake) {
    toggle_keep_awake(*tray);
  } else if (id == item::quickchat_shortcut) {
    // Guards against an id for an item that build() left out.
    if (tray->has_shortcut_item()) toggle_quickchat_shortcut(*tray);
  } else if (id == item::start_gateway) {
    submit_service_action(services, GatewayAction::Start);
  } else if (id == item::stop_gateway) {
    submit_service_action(services, GatewayAction::Stop);
  } else if (id == item::restart_gateway) {
    submit_service_action(services, GatewayAction::Restart);
  } else if (id == item::adopt_bundled_runtime) {
    start_runtime_confirmation(tray);
  }
}

// Posts straight to the main loop and not through TrayHandles::post, so close() does not hold it
// back; the quitting check in open_dashboard_now covers a late run. The captured pointer keeps the
// handles alive until then.
void open_dashboard(const std::shared_ptr<TrayHandles>& tray) {
  const TrayServices& services = tray->services();
  bool posted = services.main != nullptr && services.main->post([tray] { open_dashboard_now(*tray); });
  if (!posted) line(fmt::format("Could not open the dashboard: {}\n", loop_gone_text()));
}

void publish_keep_awake(const std::shared_ptr<TrayHandles>& tray, KeepAwakeUpdate update) {
  const TrayServices& services = tray->services();
  // The update is moved into the step, as the caller may have returned before it runs.
  bool posted = services.main != nullptr && services.main->post([tray, update = std::move(update)] {
    const DesktopState& controller = controller_of(tray->services());
    // Once quitting has begun, neither the stored preference nor the menu is touched.
    if (controller.quitting().load()) return;
    tray->keep_awake_preference().store(update.preference);
    app_framework::Menu& menu = tray->menu();
    (void)menu.set_checked(item::keep_computer_awake, update.preference);
    // The check mark shows what the user wants and the label whether it takes effect: wanted but
    // not active gives the inactive label, while not wanted gives the plain one whatever active
    // says.
    std::string_view label = update.preference && !update.active ? keep_awake_inactive_label : keep_awake_label;
    (void)menu.set_text(item::keep_computer_awake, std::string(label));
    (void)menu.set_enabled(item::keep_computer_awake, true);
    // Comes last, so the menu already shows the new state when the dialog is requested.
    if (update.error) show_keep_awake_error(*tray, *update.error);
  });
  if (!posted) line(fmt::format("Could not update Keep computer awake: {}\n", loop_gone_text()));
}

void show_runtime_error(const std::shared_ptr<TrayHandles>& tray, std::string error) {
  const TrayServices& services = tray->services();
  // Unlike the other posting functions here, this one writes nothing to stderr when there is no
  // loop to post to.
  if (services.main == nullptr) return;
  (void)services.main->post([tray, error = std::move(error)]() mutable {
    const TrayServices& services = tray->services();
    if (controller_of(services).quitting().load()) return;
    if (services.show_window) services.show_window();
    // The lambda is mutable so that the text can be moved out; a const capture would be copied
    // instead.
    show_error_dialog(services, runtime_dialog_title, std::move(error));
  });
}

void show_keep_awake_error(const TrayHandles& tray, const std::string& error) {
  line(fmt::format("Keep computer awake: {}\n", error));
  show_error_dialog(tray.services(), keep_awake_label, error);
}

// Does nothing when build() left the shortcut item out, since there is then no entry with that id
// to set.
void set_quickchat_shortcut_checked(TrayHandles& tray, bool checked) {
  if (!tray.has_shortcut_item()) return;
  if (auto set = tray.menu().set_checked(item::quickchat_shortcut, checked); !set) {
    line(fmt::format("Could not update Quick Chat shortcut menu state: {}\n", set.error().message));
  }
}

// For callers that have the controller but not the handles, which with_tray passes to the overload
// above.
void set_quickchat_shortcut_checked(const DesktopState& controller, bool checked) {
  controller.with_tray([checked](TrayHandles& tray) { set_quickchat_shortcut_checked(tray, checked); });
}

}  // namespace desktop::tray

/*
 * Carries out what a choice of a tray check item or of the bundled-runtime item sets off. The
 * check-item flows ask the service that owns the state, request the opposite and then write a mark
 * to the menu; the Quick Chat flow also keeps a marker file, so that its choice holds at the next
 * start. Autostart and shortcut failures go to standard error, while keep-awake failures open a
 * dialog. The runtime flow gathers its facts on its own thread, posts the question to the main
 * thread and queues the operation from the answer, so no slow step holds up the menu.
 */
#include "shell/tray_toggles.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <base/files.hpp>
#include <fmt/core.h>

#include "shell/desktop_state.hpp"
#include "shell/shell_ports.hpp"

namespace desktop::tray {

namespace {

// The text brings its own newline, since fputs adds none.
void line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// An unset `controller` function and one that returns null end alike, in an abort, so callers use
// the reference without a check.
const DesktopState& controller_of(const TrayServices& services) {
  const DesktopState* controller = services.controller ? services.controller() : nullptr;
  if (controller == nullptr) {
    std::fputs("state() called before manage() for desktop::DesktopState\n", stderr);
    std::abort();
  }
  return *controller;
}

// A failed update is only logged: by now the shortcut itself has or has not changed, and the mark
// decides nothing.
void set_shortcut_mark(TrayHandles& tray, bool checked) {
  if (auto set = tray.menu().set_checked(item::quickchat_shortcut, checked); !set) {
    line(fmt::format("Could not update Quick Chat shortcut menu state: {}\n", set.error().message));
  }
}

}  // namespace

std::string runtime_confirmation_message(std::string_view current_runtime) {
  // The runtime's text is an argument, not part of the format string, so braces in it are printed
  // as they stand.
  return fmt::format(
      "Current runtime: {}\n\nUse this app's bundled Bun runtime for the Gateway? This reinstalls and restarts the "
      "service. Future app updates will ask you to choose this action again.",
      current_runtime);
}

std::optional<std::filesystem::path> shortcut_disabled_marker(const ShortcutServices& shortcut) {
  // An unset `config_dir` becomes an ordinary error, so both cases share the branch below.
  auto folder = shortcut.config_dir ? shortcut.config_dir() : Result<std::filesystem::path>(std::unexpected(
                                                                   std::string("no configuration folder")));
  if (!folder) {
    line(fmt::format("Could not resolve Quick Chat shortcut preference path: {}\n", folder.error()));
    return std::nullopt;
  }
  return *folder / shortcut_disabled_marker_name;
}

bool shortcut_marker_exists(const std::filesystem::path& marker) {
  // With an error_code the check does not throw. A marker that is simply not there is no error: it
  // gives false without a line.
  std::error_code error;
  bool exists = std::filesystem::exists(marker, error);
  if (error) {
    // Unreadable counts as absent: the shortcut stays on rather than the tray failing.
    line(fmt::format("Could not read Quick Chat shortcut preference: {}\n", base::os_error_text(error)));
    return false;
  }
  return exists;
}

// Only the marker's presence carries meaning, so turning the shortcut on is a removal and turning
// it off is a write.
std::expected<void, std::string> persist_shortcut_preference(const std::filesystem::path& marker, bool disabled) {
  if (!disabled) {
    std::error_code error;
    std::filesystem::remove(marker, error);
    if (error && error != std::errc::no_such_file_or_directory) return std::unexpected(base::os_error_text(error));
    return {};
  }
  // A bare file name has no parent folder to create.
  if (marker.has_parent_path()) {
    if (auto made = base::create_dir_all(marker.parent_path()); !made) return std::unexpected(made.error().message);
  }
  // Through a temporary file in the same folder and a rename, so an interrupted write never leaves a stray file
  // whose state is uncertain.
  if (auto written = base::write_file_atomic(marker, std::string_view{}, 0644); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

// The accelerator is parsed before the plug-in is looked for, so a malformed one is reported as
// such even in a session without the plug-in. The marker, the menu mark and the registered flag
// are left to the caller.
std::expected<void, std::string> register_shortcut(const ShortcutServices& shortcut, const std::string& accelerator) {
  auto hotkey = app_framework::parse_accelerator(accelerator);
  if (!hotkey) return std::unexpected(hotkey.error().message);
  if (!shortcut.plugin) return std::unexpected(std::string("the global-shortcut plug-in is not registered"));
  if (auto registered = shortcut.plugin->register_hotkey(*hotkey); !registered) {
    return std::unexpected(registered.error().message);
  }
  return {};
}

// Works from the state that autostart reports, not from the mark. If it reports off, enable()
// runs: success sets the mark on, failure sets it back to off.
void toggle_autostart(const TrayServices& services, app_framework::Menu& menu) {
  if (!services.autostart) return;
  auto enabled = services.autostart->is_enabled();
  if (!enabled) {
    line(fmt::format("Could not read autostart state: {}\n", enabled.error().message));
    return;
  }
  const bool was = *enabled;
  auto changed = was ? services.autostart->disable() : services.autostart->enable();
  if (changed) {
    (void)menu.set_checked(item::start_at_login, !was);
    return;
  }
  line(fmt::format("Could not update autostart state: {}\n", changed.error().message));
  (void)menu.set_checked(item::start_at_login, was);
}

void toggle_keep_awake(TrayHandles& tray) {
  const TrayServices& services = tray.services();
  // Once the program is quitting, the choice is dropped before the item or keep-awake is touched.
  if (controller_of(services).quitting().load()) return;
  // Keep-awake publishes the state that holds; until then the item shows the last one and cannot be chosen again.
  const bool published = tray.keep_awake_preference().load();
  (void)tray.menu().set_checked(item::keep_computer_awake, published);
  (void)tray.menu().set_enabled(item::keep_computer_awake, false);
  // The item is already disabled at this point; disabling it after the request could undo a state
  // published during the call.
  auto toggled = services.keep_awake_toggle ? services.keep_awake_toggle()
                                            : Result<void>(std::unexpected(std::string(keep_awake_gone_text)));
  // An accepted request leaves the item disabled. Only a refused one is enabled again here,
  // because no new state will follow from it.
  if (toggled) return;
  (void)tray.menu().set_enabled(item::keep_computer_awake, true);
  show_keep_awake_error(tray, toggled.error());
}

// Tries the change first and records it afterwards: a refused grab or release leaves the marker
// file and the registered flag as they were.
void toggle_quickchat_shortcut(TrayHandles& tray) {
  if (!tray.services().shortcut) return;
  const ShortcutServices& shortcut = *tray.services().shortcut;
  auto accelerator = shortcut.active_shortcut ? shortcut.active_shortcut()
                                              : Result<std::string>(std::unexpected(std::string()));
  if (!accelerator || accelerator->empty()) {
    line("Could not read Quick Chat shortcut state\n");
    return;
  }
  auto hotkey = app_framework::parse_accelerator(*accelerator);
  // False as well when the accelerator does not parse or the plug-in is absent, so the failure
  // path below then clears the mark.
  const bool was = hotkey && shortcut.plugin && shortcut.plugin->is_registered(*hotkey);
  std::expected<void, std::string> changed;
  // The first two branches rule out a missing hotkey and a missing plug-in, which makes both
  // dereferences below valid. An untouched `changed` means success.
  if (!hotkey) {
    changed = std::unexpected(hotkey.error().message);
  } else if (!shortcut.plugin) {
    changed = std::unexpected(std::string("the global-shortcut plug-in is not registered"));
  } else if (was) {
    if (auto done = shortcut.plugin->unregister_hotkey(*hotkey); !done) changed = std::unexpected(done.error().message);
  } else {
    if (auto done = shortcut.plugin->register_hotkey(*hotkey); !done) changed = std::unexpected(done.error().message);
  }
  if (!changed) {
    line(fmt::format("Could not update Quick Chat shortcut: {}\n", changed.error()));
    set_shortcut_mark(tray, was);
    return;
  }
  // Asks the plug-in again instead of assuming the opposite of `was`; marker, flag and mark all
  // follow this answer.
  const bool now = shortcut.plugin->is_registered(*hotkey);
  // The preference outlives the run: the next start registers the shortcut only when no marker is there.
  if (auto marker = shortcut_disabled_marker(shortcut)) {
    // After a release `now` is false, so `disabled` is true and the marker is created. A failed
    // write costs only the memory of the choice: the flag and the mark still show this run's
    // state.
    if (auto persisted = persist_shortcut_preference(*marker, !now); !persisted) {
      line(fmt::format("Could not persist Quick Chat shortcut preference: {}\n", persisted.error()));
    }
  }
  if (shortcut.set_registered) shortcut.set_registered(now);
  set_shortcut_mark(tray, now);
}

void confirm_runtime_action(const std::shared_ptr<TrayHandles>& tray) {
  const TrayServices& services = tray->services();
  const DesktopState& controller = controller_of(services);
  if (controller.quitting().load()) return;

  // Without a reader the default result is a success holding no remote settings, so the flow goes
  // on as for a local Gateway.
  auto saved = services.saved_settings ? services.saved_settings() : Result<std::optional<RemoteSettings>>();
  if (!saved) {
    show_runtime_error(tray, std::move(saved.error()));
    return;
  }
  if (saved->has_value()) {
    show_runtime_error(tray, std::string(remote_saved_runtime_text));
    return;
  }
  if (!services.resolve_cli) {
    show_runtime_error(tray, cli::CliError::not_found().to_string());
    return;
  }
  auto handle = services.resolve_cli();
  if (!handle) {
    show_runtime_error(tray, handle.error().to_string());
    return;
  }
  if (!services.capture) {
    show_runtime_error(tray, cli::CliError::not_found().to_string());
    return;
  }
  // Captured before the question, because the dialog names the runtime now in use.
  auto observation = services.capture(*handle);
  if (!observation) {
    show_runtime_error(tray, std::move(observation.error()));
    return;
  }

  app_framework::MessageDialog dialog;
  dialog.title = std::string(runtime_dialog_title);
  dialog.message = runtime_confirmation_message(observation->current_runtime());
  dialog.kind = app_framework::MessageKind::Info;
  dialog.buttons = app_framework::DialogButtons::OkCancel;
  dialog.ok_label = std::string(runtime_confirm_label);
  dialog.cancel_label = std::string(runtime_cancel_label);
  // Must come after the message is built, since it moves the observation away. The shared pointer
  // lets the posted step and the answer callback hold one immutable action, so what is queued is
  // what the user was asked about.
  auto action = std::make_shared<const RuntimeAction>(RuntimeAction{std::move(*handle), std::move(*observation)});
  if (services.main == nullptr || !services.dialogs) return;
  (void)services.main->post([tray, dialog = std::move(dialog), action]() mutable {
    // Fetched again through `tray`, whose captured pointer keeps the services alive after this
    // function has returned.
    const TrayServices& services = tray->services();
    services.dialogs->show_message(std::move(dialog), [tray, action](app_framework::DialogAnswer answer) {
      if (answer != app_framework::DialogAnswer::Accepted) return;
      const TrayServices& services = tray->services();
      // The user may have chosen Quit while the question was open.
      if (controller_of(services).quitting().load()) return;
      if (services.queue) (void)GatewayOperationQueue(*services.queue).submit(op::RunRuntimeAction{action});
    });
  });
}

}  // namespace desktop::tray

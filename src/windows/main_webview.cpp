/*
 * Builds the main window's web view afresh for each kind of document and turns its page-load
 * events into the remote status the tray shows. A replacement closes the old view, settles the
 * window router's route, then creates a view whose hooks carry the bridge token and a shared load
 * counter. Load starts are handled by a step posted to the idle loop, readiness by the
 * registration's callback, and both drop out when the bridge's token is no longer the one they
 * carry. Navigation state changes under its lock, and the tray is updated once that lock is
 * released. The bridge has to be selected or cleared before a replacement, which reads its token.
 */
#include "windows/main_webview.hpp"
#include "windows/main_window.hpp"

#include <memory>
#include <utility>

#include <app_framework/app.hpp>
#include <app_framework/opener.hpp>
#include <fmt/core.h>

#include "browser/native_browser_platform.hpp"
#include "gateways/dashboard_documents.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "gateways/routing.hpp"
#include "gateways/selection.hpp"
#include "gateways/window_services.hpp"
#include "shell/app_events.hpp"
#include "shell/desktop_state.hpp"
#include "shell/gateway_operation_queue.hpp"
#include "shell/shell_ports.hpp"
#include "shell/window_chrome.hpp"

namespace desktop {

namespace {

using gateway_windows::main_label;


// Does nothing when the ports are absent or leave this hook empty, so callers need not check
// either.
void update_tray(app_framework::App& app, const GatewaySnapshot& snapshot) {
  if (const ShellPorts* ports = ports_of(app); ports != nullptr && ports->update_tray) ports->update_tray(snapshot);
}

void show_main(app_framework::App& app) {
  if (const ShellPorts* ports = ports_of(app); ports != nullptr && ports->show_main_window) ports->show_main_window();
}

// Two things can be missing here: the registered state and the pointer it holds. An empty
// `generation` is passed on unchanged.
void resume_watchdog(app_framework::App& app, std::optional<std::uint64_t> generation) {
  const auto* ports = app.try_state<PortsRef>();
  if (ports == nullptr || *ports == nullptr) return;
  app.state<DesktopState>().resume_local_watchdog(*ports, generation);
}

// A page's request for a new window goes to the system browser when its address is one a browser may be given.
void open_in_browser(const std::string& text) {
  // An address that does not parse is dropped without a report. The opener below is created at the
  // first one that does and is kept for later calls.
  auto url = base::Url::parse(text);
  if (!url) return;
  static const std::shared_ptr<app_framework::Opener> opener = app_framework::make_system_opener();
  app_events::open_external_browser(*opener, *url);
}

// A load start of a remote dashboard document is the remote status the local page and the tray show; it waits until
// the hook has returned, and a document replaced meanwhile counts for nothing.
void schedule_remote_load(app_framework::App& app, std::optional<std::string> token,
                          std::shared_ptr<const RemoteDashboardLoads> loads, std::uint64_t load) {
  (void)app.idle_main([&app, token = std::move(token), loads = std::move(loads), load] {
    const DesktopState& desktop = app.state<DesktopState>();
    if (desktop.quitting().load()) return;
    // This compares two optionals, so a document that began without a token still passes while the
    // bridge has none.
    if (bridge_of(app)->document_token() != token) return;
    std::optional<GatewaySnapshot> snapshot;
    {
      // The inner scope ends the lock before the tray hook runs.
      auto navigation = desktop.navigation();
      snapshot = loads->record_start(*navigation, load);
    }
    if (snapshot) update_tray(app, *snapshot);
  });
}

}  // namespace

RemoteDashboardLoads::RemoteDashboardLoads(std::optional<std::uint64_t> generation, bool primary)
    : generation_(generation), primary_(primary) {}

// Tests whether a generation is present, not its value, so generation 0 counts too.
bool RemoteDashboardLoads::counts() const { return generation_ || primary_; }

std::uint64_t RemoteDashboardLoads::start() { return ++starts_; }

// A generation given at construction wins and stays fixed. Otherwise a primary document takes
// whatever connect generation the navigation state holds at this moment, which may be none, and
// then nothing is recorded.
std::optional<std::uint64_t> RemoteDashboardLoads::counted(const NavigationState& navigation) const {
  if (generation_) return generation_;
  if (primary_) return navigation.remote_connect_generation;
  return std::nullopt;
}

std::optional<GatewaySnapshot> RemoteDashboardLoads::record_start(NavigationState& navigation,
                                                                  std::uint64_t load) const {
  // Suppose load 1 starts and the document becomes ready before its posted step runs:
  // `ready_after_` is 1, so the late step for load 1 is dropped. A reload is load 2, which passes
  // and records "not ready" again.
  if (load <= ready_after_) return std::nullopt;
  auto generation = counted(navigation);
  if (!generation) return std::nullopt;
  return navigation.record_remote_page_load(*generation, false);
}

std::optional<GatewaySnapshot> RemoteDashboardLoads::record_ready(NavigationState& navigation) {
  // Set before the generation check, so that starts already seen are outdated by this readiness
  // even when there is no generation to record it under.
  ready_after_ = starts_;
  auto generation = counted(navigation);
  if (!generation) return std::nullopt;
  return navigation.record_remote_page_load(*generation, true);
}

std::expected<std::string, std::string> replace_main_webview_for_target(
    app_framework::App& app, const base::Url& url, std::optional<std::string> script,
    std::optional<std::uint64_t> remote_load_generation, std::optional<std::string> target) {
  if (!app.window_exists(main_label)) return std::unexpected(std::string(main_window_unavailable_text));
  const bool had_webview = app.webviews().exists(main_label);
  if (had_webview) window_chrome::loading(app, main_label);
  // The size itself is not used. Asking for it here lets a window that cannot be measured fail
  // while its old web view is still in place.
  if (auto size = app.windows_host().inner_size(main_label); !size) {
    return std::unexpected(fmt::format(fmt::runtime(measure_dashboard_failed_text), size.error().message));
  }
  if (had_webview) {
    // The inline browser's tabs go back into the window's box first, so that they outlive the view.
    if (auto detached = native_browser_platform::detach_surface(app, std::string(main_label)); !detached) {
      return std::unexpected(std::move(detached.error()));
    }
    // Once this succeeds, an error further down can leave the window with no web view. A caller
    // may then call again for a local page, as `navigate_local_document` does; `had_webview` is
    // then false and the detach and close are skipped.
    if (auto closed = app.close_webview(main_label); !closed) {
      return std::unexpected(fmt::format(fmt::runtime(replace_dashboard_failed_text), closed.error().message));
    }
  }
  // `replace_dashboard_webview` selects the bridge and `show_local_page` clears it before coming
  // here, so this is the new document's token. The hooks below keep a copy to tell later whether
  // their document is still the current one.
  std::optional<std::string> token = bridge_of(app)->document_token();

  auto windows = gateway_windows::windows_of(app);
  const DesktopState& desktop = app.state<DesktopState>();
  std::optional<gateway_windows::DocumentRegistration> registration;
  // The route is settled before the new view exists, because the registration supplies part of the
  // view's script, address and options.
  if (target) {
    auto prepared = windows->prepare_document(app, main_label, *target, url);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    registration = std::move(*prepared);
  } else if (windows->main_has_selected_gateway() && desktop.main_window_has_connection_settings_url(url)) {
    // Leaving the settings brings the selected gateway back.
    windows->suspend_document(app, main_label);
  } else {
    windows->closed(app, main_label);
  }

  // A caller's script takes the place of the default chrome script and is not added to it. The
  // registration's script runs after either one.
  std::string all_scripts = script ? std::move(*script) : window_chrome::initialization_script(std::nullopt, false);
  if (registration) all_scripts += "\n" + registration->script;

  app_framework::WebViewOptions options;
  options.label = std::string(main_label);
  // A registered document opens on the registration's initial address; its real `url` went to
  // `prepare_document` above.
  options.url = registration ? gateway_windows::DocumentRegistration::initial_url().href() : url.href();
  options.placement = app_framework::PagePlacement{};
  // A gateway other than the primary gets storage that does not outlast its view. The default
  // storage is left for the primary and for a document without a target whose address is not
  // local.
  if (target && *target != gateway_windows::primary_target) {
    options.storage = app_framework::EphemeralStorage{};
  } else if (!target && desktop.main_window_has_local_url(url)) {
    // The application's own pages share their browser context with no remote page.
    options.storage = app_framework::LocalPageStorage{};
  } else {
    options.storage = app_framework::DefaultStorage{};
  }
  options.bridge = true;
  if (!all_scripts.empty()) options.user_scripts = {std::move(all_scripts)};
  // Runs before the two hooks below are assigned, so anything it put in either of them would be
  // overwritten.
  if (registration) registration->configure(options);
  options.on_new_window = [](const std::string& address) { open_in_browser(address); };
  // Shared by the page-load hook, the steps it posts and the readiness callback, so that all of
  // them number loads from the same counter and it lives as long as the last of them.
  auto loads = std::make_shared<RemoteDashboardLoads>(remote_load_generation,
                                                      target && *target == gateway_windows::primary_target);
  options.on_page_load = [&app, registration, token, loads](
                             const std::string& webview, const std::string& address,
                             app_framework::PageLoadEvent event) {
    const bool started = event == app_framework::PageLoadEvent::Started;
    if (registration) {
      registration->page_load(address, started);
      // The registration brings the document in from "about:blank" and reports its finish itself.
      if (!started || address == "about:blank") return;
    } else {
      gateway_windows::local_page_load(app, webview, address, started);
    }
    // For a registered document this point is reached just for starts of the real page;
    // `dashboard_document_ready` reports the finish to the bridge. An unregistered page reports
    // both from here.
    native_browser_bridge::page_load(app, webview, started, token);
    // The number is taken now, inside the hook, and not when the posted step runs. Taken later, it
    // would exceed `ready_after_` and an outdated "not ready" would overwrite the readiness.
    if (started && loads->counts()) schedule_remote_load(app, token, loads, loads->start());
  };
  if (auto created = app.create_webview(std::string(main_label), std::move(options)); !created) {
    return std::unexpected(fmt::format(fmt::runtime(open_dashboard_failed_text), created.error().message));
  }
  window_chrome::observe_history(app, main_label);
  if (registration) {
    // Started last, when the view exists and its hooks are in place to see the document come in.
    registration->start([&app, token, loads](const std::string& webview) {
      dashboard_document_ready(app, webview, token, *loads);
    });
  }
  return std::string(main_label);
}

std::expected<std::string, std::string> replace_dashboard_webview(app_framework::App& app, const base::Url& url,
                                                                  std::optional<std::string> extra_script,
                                                                  std::string target) {
  auto selected = bridge_of(app)->select(app, url, true);
  if (!selected) return std::unexpected(std::move(selected.error()));
  // An empty answer from the bridge is an error here, since there is no script to build the
  // document with. `navigate_local_document` takes the same answer as leave to navigate the
  // present view.
  if (!*selected) return std::unexpected(std::string(prepare_dashboard_failed_text));
  std::string script = extra_script.value_or("") + "\n" + **selected;
  return replace_main_webview_for_target(app, url, std::move(script), std::nullopt, std::move(target));
}

void dashboard_document_ready(app_framework::App& app, std::string_view webview,
                              const std::optional<std::string>& token, RemoteDashboardLoads& loads) {
  const DesktopState& desktop = app.state<DesktopState>();
  // Unlike the load-start step, readiness needs a token: without one there is no bridge document
  // to serve.
  if (!token || desktop.quitting().load()) return;
  if (bridge_of(app)->document_token() != token) return;
  auto current = app.webview_url(webview);
  if (!current) return;
  auto address = base::Url::parse(*current);
  // The address is read again because the view may have moved on since the callback was raised;
  // readiness counts just for an address the router accepts for the main window.
  if (!address || !gateway_windows::windows_of(app)->authorized_source(main_label, *address)) return;
  native_browser_bridge::page_load(app, webview, false, token);
  std::optional<std::uint64_t> handed;
  std::optional<GatewaySnapshot> snapshot;
  {
    // The hand-off and the readiness are recorded under one lock, so no other holder sees one
    // without the other. The tray and the watchdog follow after its release.
    auto navigation = desktop.navigation();
    handed = navigation->finish_settings_handoff();
    snapshot = loads.record_ready(*navigation);
  }
  if (snapshot) update_tray(app, *snapshot);
  resume_watchdog(app, handed);
}

std::expected<void, std::string> recover_primary_navigation(app_framework::App& app, std::string_view label,
                                                            std::string_view detail, bool show) {
  const DesktopState& desktop = app.state<DesktopState>();
  // Reports success while quitting, so the caller does not treat a shutdown as a failed recovery.
  if (desktop.quitting().load()) return {};
  GatewaySnapshot snapshot = remote_error_snapshot(std::string(detail));
  if (label == main_label) {
    std::expected<std::string, std::string> replaced;
    {
      auto navigation = desktop.navigation();
      // Any earlier return target is discarded and the remote error page put in its place, so
      // closing the settings shows this failure and not the document that could not load.
      // `return_from_connection_settings` recognises that page by its mode and then keeps the
      // remote snapshot.
      navigation->settings_return.reset();
      SelectionToken selection = app.state<GatewayOperationQueue>().current_selection();
      auto begun = navigation->begin_settings(
          selection, settings_target::Document{desktop.local_url(local_mode::remote_error)});
      if (!begun) return begun;
      navigation->record_remote_failure(snapshot);
      navigation->remote_snapshot = snapshot;
      // Cleared before the replacement, so that the settings view does not pick up the failed
      // document's token and late steps of that document no longer match.
      bridge_of(app)->clear(app);
      replaced = replace_main_webview_for_target(app, desktop.local_url(local_mode::connection_settings),
                                                 std::nullopt, std::nullopt, std::nullopt);
    }
    if (!replaced) return std::unexpected(std::move(replaced.error()));
    update_tray(app, snapshot);
    if (show) show_main(app);
    return {};
  }
  if (show) {
    // Has to come before the lock below, because `enter_connection_settings` takes the navigation
    // lock itself.
    if (auto entered = desktop.enter_connection_settings(app, true); !entered) return entered;
  }
  {
    auto navigation = desktop.navigation();
    navigation->record_remote_failure(snapshot);
  }
  update_tray(app, snapshot);
  if (!show) {
    if (const ShellPorts* ports = ports_of(app); ports != nullptr && ports->notify) {
      ports->notify(std::string(primary_unavailable_title), std::string(detail));
    }
  }
  return {};
}

// The replacements installed here pass no load generation, so their loads affect the remote status
// just when the target is the primary.
void install_main_webview_services(gateway_windows::WindowServices& services) {
  services.recover_primary_navigation = [](app_framework::App& app, std::string_view label, std::string_view detail,
                                           bool present) {
    return recover_primary_navigation(app, label, detail, present);
  };
  services.replace_main_webview = [](app_framework::App& app, const base::Url& url, std::optional<std::string> script,
                                     std::string target) {
    return replace_main_webview_for_target(app, url, std::move(script), std::nullopt, std::move(target));
  };
  services.show_local_page = [](app_framework::App& app, const base::Url& url) { return show_local_page(app, url); };
  services.replace_dashboard_webview = [](app_framework::App& app, const base::Url& url,
                                          std::optional<std::string> extra_script, std::string target) {
    return replace_dashboard_webview(app, url, std::move(extra_script), std::move(target));
  };
}

}  // namespace desktop

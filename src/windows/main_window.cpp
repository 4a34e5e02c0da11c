#include "windows/main_window.hpp"

#include <memory>
#include <utility>
#include <variant>

#include <app_framework/app.hpp>
#include <fmt/core.h>

#include "gateways/native_browser_bridge.hpp"
#include "gateways/routing.hpp"
#include "gateways/selection.hpp"
#include "shell/desktop_state.hpp"
#include "shell/gateway_operation_queue.hpp"
#include "shell/shell_ports.hpp"
#include "windows/main_webview.hpp"

namespace desktop {

std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState> bridge_of(app_framework::App& app) {
  return app.state<std::shared_ptr<native_browser_bridge::NativeBrowserBridgeState>>();
}

const ShellPorts* ports_of(app_framework::App& app) {
  const auto* ports = app.try_state<PortsRef>();
  return ports != nullptr ? ports->get() : nullptr;
}

namespace {

using gateway_windows::main_label;


void show_main(app_framework::App& app) {
  if (const ShellPorts* ports = ports_of(app); ports != nullptr && ports->show_main_window) ports->show_main_window();
}

// The main web view's address: `main_window_unavailable_text` without one, `unreadable` when it does not parse.
std::expected<base::Url, std::string> main_address(app_framework::App& app, std::string_view unreadable) {
  auto current = app.webview_url(main_label);
  if (!current) return std::unexpected(std::string(main_window_unavailable_text));
  auto parsed = base::Url::parse(*current);
  if (!parsed) return std::unexpected(std::string(unreadable));
  return std::move(*parsed);
}

// Going back from the settings page: a plain navigation of the main web view.
std::expected<void, std::string> navigate_back(app_framework::App& app, const base::Url& url) {
  if (!app.webviews().exists(main_label)) return std::unexpected(std::string(main_window_unavailable_text));
  if (!app.navigate(main_label, url.href())) return std::unexpected(std::string(return_failed_text));
  return {};
}

// Whether a hand-off that the settings page asks for comes after the main window began to leave that page: the
// window no longer shows it, or a return that began from it is still selecting the gateway to go back to. The page
// asks once it has loaded, which a busy machine can make later than a close or a connect; recording that hand-off
// would take the window back from whatever replaces the page.
bool settings_page_left(app_framework::App& app, const DesktopState& desktop) {
  // An address that cannot be read is left to the hand-off, which reports it.
  auto address = main_address(app, retain_dashboard_failed_text);
  if (!address) return false;
  return !desktop.main_window_has_connection_settings_url(*address) ||
         gateway_windows::windows_of(app)->main_leaves(*address);
}

}  // namespace

std::expected<std::string, std::string> main_webview_url(app_framework::App& app) {
  auto current = app.webview_url(main_label);
  if (!current) return std::unexpected(std::string(main_window_unavailable_text));
  return std::move(*current);
}

std::expected<void, std::string> show_local_page(app_framework::App& app, const base::Url& url) {
  bridge_of(app)->clear(app);
  auto replaced = replace_main_webview_for_target(app, url, std::nullopt, std::nullopt, std::nullopt);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  return {};
}

bool DesktopState::main_window_has_local_content(app_framework::App& app, std::string_view webview) const {
  auto current = app.webview_url(webview);
  if (!current) return false;
  auto parsed = base::Url::parse(*current);
  return parsed && main_window_has_local_url(*parsed);
}

std::expected<void, std::string> DesktopState::navigate_locked(app_framework::App& app, const base::Url& url,
                                                               bool show_window) const {
  if (!app.webviews().exists(main_label)) return std::unexpected(std::string(main_window_unavailable_text));
  auto routed = gateway_windows::windows_of(app)->navigate_document(app, main_label, url);
  if (!routed) return std::unexpected(std::move(routed.error()));
  if (!*routed) {
    if (auto navigated = app.navigate(main_label, url.href()); !navigated) {
      return std::unexpected(fmt::format("Could not open dashboard: {}", navigated.error().message));
    }
  }
  if (show_window) show_main(app);
  return {};
}

std::expected<void, std::string> DesktopState::navigate_local_document(app_framework::App& app,
                                                                       NavigationState& navigation,
                                                                       const std::string& url, bool show_window,
                                                                       bool dashboard) const {
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::unexpected(std::string(invalid_dashboard_url_text));
  auto windows = gateway_windows::windows_of(app);
  if (dashboard) {
    auto selection = windows->primary_selected(app, *parsed, std::nullopt, false);
    if (!selection) return std::unexpected(std::move(selection.error()));
    // The main window follows another saved gateway: the primary's dashboard waits for its windows.
    if (!selection->main_idle) return {};
  } else if (!windows->main_is_primary()) {
    // While the start-up selection still chooses the main window's gateway the page waits for it, and shows once
    // the window stays with the Primary Gateway; a window that follows another gateway keeps it.
    auto lock = windows->lock();
    if (!lock.poisoned()) (void)lock->wait_local_page(*parsed);
    return {};
  }
  const bool first_run_pending = navigation.first_run_pending;
  const bool first_run_onboarding = navigation.first_run_onboarding;
  auto bridge = bridge_of(app);

  std::expected<void, std::string> shown;
  if (dashboard) {
    auto selected = bridge->select(app, *parsed, false);
    if (!selected) return std::unexpected(std::move(selected.error()));
    auto destination = navigation.prepare_dashboard_url(*parsed);
    if (!destination) return std::unexpected(std::move(destination.error()));
    if (*selected) {
      auto replaced = replace_main_webview_for_target(app, *parsed, std::move(**selected), std::nullopt,
                                                      std::string(gateway_windows::primary_target));
      if (!replaced) {
        shown = std::unexpected(std::move(replaced.error()));
      } else {
        shown = navigate_locked(app, *destination, false);
      }
    } else {
      shown = navigate_locked(app, *destination, false);
    }
  } else {
    bridge->clear(app);
    auto replaced = replace_main_webview_for_target(app, *parsed, std::nullopt, std::nullopt, std::nullopt);
    if (!replaced) shown = std::unexpected(std::move(replaced.error()));
  }

  if (!shown) {
    // Never leave the window on a half-built document; a pending first-run destination waits for the next try.
    bridge->clear(app);
    (void)replace_main_webview_for_target(app, local_base_url(), std::nullopt, std::nullopt, std::nullopt);
    if (dashboard && first_run_pending) {
      navigation.first_run_pending = first_run_pending;
      navigation.first_run_onboarding = first_run_onboarding;
    }
    return shown;
  }
  if (!navigation.preparing) {
    navigation.remote_load_generation.reset();
    navigation.remote_connect_generation.reset();
  }
  if (show_window) show_main(app);
  if (dashboard) gateway_windows::startup(app);
  return {};
}

std::expected<void, std::string> DesktopState::enter_connection_settings(app_framework::App& app,
                                                                         bool navigate) const {
  if (quitting().load()) return std::unexpected(std::string(quitting_text));
  auto navigation = this->navigation();
  // The page's own hand-off, too late: nothing to record and nothing of the window's to cancel.
  if (!navigate && settings_page_left(app, *this)) return {};
  GatewayOperationQueue& queue = app.state<GatewayOperationQueue>();
  const SelectionToken token = queue.current_selection();
  auto windows = gateway_windows::windows_of(app);
  const bool selected_gateway = windows->main_has_selected_gateway();

  std::optional<SettingsReturnTarget> target;
  if (navigation->settings_return) {
    target = navigation->settings_return->target;
  } else if (selected_gateway) {
    target = settings_target::SelectedGateway{};
  } else if (navigation->preparing && navigation->remote_load_generation == navigation->generation) {
    auto current = main_address(app, retain_dashboard_failed_text);
    if (!current) return std::unexpected(std::move(current.error()));
    target = settings_target::RemoteDashboard{std::move(*current)};
  } else {
    auto current = main_address(app, retain_dashboard_failed_text);
    if (!current) return std::unexpected(std::move(current.error()));
    base::Url address = std::move(*current);
    // Closing the settings must show the remote failure again, not the page that was under it.
    if (main_window_has_local_url(address) &&
        (navigation->preparing || (navigation->remote_snapshot && is_remote_error(*navigation->remote_snapshot)))) {
      address = with_mode_query(address, local_mode::remote_error);
    }
    target = settings_target::Document{std::move(address)};
  }
  const base::Url settings = local_url(local_mode::connection_settings);

  auto done = queue.while_current(token, [&]() -> std::expected<void, std::string> {
    if (auto begun = navigation->begin_settings(token, std::move(*target)); !begun) return begun;
    windows->cancel_pending(app, main_label);
    if (!navigate) return {};
    if (selected_gateway) {
      auto replaced = replace_main_webview_for_target(app, settings, std::nullopt, std::nullopt, std::nullopt);
      if (!replaced) return std::unexpected(std::move(replaced.error()));
      show_main(app);
      return {};
    }
    return navigate_locked(app, settings, true);
  });
  if (!done) return std::unexpected(std::string(another_connection_owns_text));
  return std::move(*done);
}

std::expected<bool, std::string> DesktopState::return_from_connection_settings(app_framework::App& app) const {
  std::optional<std::uint64_t> handed;
  {
    auto navigation = this->navigation();
    if (!navigation->settings_return) return false;
    if (quitting().load() || navigation->settings_return->generation != navigation->generation) {
      return std::unexpected(std::string(previous_dashboard_gone_text));
    }
    const SettingsReturnTarget target = navigation->settings_return->target;
    std::expected<void, std::string> back;
    bool remote_error_page = false;
    if (std::holds_alternative<settings_target::SelectedGateway>(target)) {
      back = gateway_windows::restore_selected_main(app);
    } else if (const auto* remote = std::get_if<settings_target::RemoteDashboard>(&target)) {
      if (!navigation->preparing || navigation->remote_load_generation != navigation->generation) {
        return std::unexpected(std::string(previous_dashboard_unavailable_text));
      }
      back = navigate_back(app, remote->url);
    } else {
      const auto& document = std::get<settings_target::Document>(target);
      remote_error_page = has_mode_pair(document.url, local_mode::remote_error);
      back = navigate_back(app, document.url);
    }
    if (!back) return std::unexpected(std::move(back.error()));
    navigation->settings_return.reset();
    if (!remote_error_page) {
      // The page under the settings was not the remote failure: its status no longer applies.
      if (std::holds_alternative<settings_target::Document>(target)) navigation->remote_snapshot.reset();
      if (!navigation->preparing) handed = navigation->advance();
    }
  }
  if (const auto* ports = app.try_state<PortsRef>(); ports != nullptr && *ports != nullptr) {
    resume_local_watchdog(*ports, handed);
  }
  return true;
}

std::expected<bool, std::string> install_remote_dashboard(app_framework::App& app, const base::Url& dashboard,
                                                          const std::string& script,
                                                          const std::function<void()>& abandon) {
  auto selection = gateway_windows::windows_of(app)->primary_selected(app, dashboard, script, true);
  if (!selection) return std::unexpected(std::move(selection.error()));
  gateway_windows::MainHandOff hand_off{
      .local_page = app.state<DesktopState>().local_base_url(),
      .abandon = abandon,
      .show_local_page = [&app](const base::Url& local_page) -> std::expected<void, std::string> {
        auto replaced = replace_main_webview_for_target(app, local_page, std::nullopt, std::nullopt, std::nullopt);
        if (!replaced) return std::unexpected(std::move(replaced.error()));
        return {};
      }};
  return selection->install(app, dashboard, hand_off);
}

}  // namespace desktop

#include "shell/app_events.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace desktop::app_events {

bool external_browser_url_allowed(const base::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  auto host = url.host();
  if (!host || host->empty()) return false;
  return url.username().empty() && url.password().empty();
}

void open_external_browser(app_framework::Opener& opener, const base::Url& url) {
  if (!external_browser_url_allowed(url)) return;
  if (!opener.open_url(url.href())) std::fputs("Could not open the external sign-in page.\n", stderr);
}

CloseAction close_action(std::string_view label, bool quitting) {
  if (label == "quickchat" || label.starts_with("gateway-")) return CloseAction::Proceed;
  return quitting ? CloseAction::Proceed : CloseAction::Hide;
}

ExitDecision on_exit_requested(const DesktopState* state) {
  if (state == nullptr || state->exit_ready().load()) return {};
  return ExitDecision{true, state->begin_quit()};
}

void finish_quit(const DesktopState& state, QuitSteps steps, int code) {
  if (steps.stop_node) steps.stop_node();
  // Keep-awake right after the node, and waited for first: the idle inhibition is let go without waiting behind the
  // tunnel and window work, which can take seconds.
  if (steps.stop_keep_awake) steps.stop_keep_awake();
  if (steps.cancel_watchdog) steps.cancel_watchdog();
  if (steps.invalidate_recovery) steps.invalidate_recovery();
  if (steps.close_tunnels) steps.close_tunnels();
  if (steps.shutdown_windows) steps.shutdown_windows();
  try {
    std::thread([state, request_exit = std::move(steps.request_exit), wait_tunnels = std::move(steps.wait_tunnels),
                 wait = std::move(steps.wait_windows), wait_keep_awake = std::move(steps.wait_keep_awake),
                 stop_chrome_setup = std::move(steps.stop_chrome_setup), code] {
      // The inhibition, the ssh children, tunnels being retired, selections half done and a browser-extension
      // setup run end before the process does.
      if (wait_keep_awake) wait_keep_awake();
      if (wait_tunnels) wait_tunnels();
      if (wait) wait();
      if (stop_chrome_setup) stop_chrome_setup();
      state.exit_ready().store(true);
      if (request_exit) request_exit(code);
    }).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace desktop::app_events

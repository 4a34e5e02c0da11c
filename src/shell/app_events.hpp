// What the shell does with the framework's window and run events, the rule for handing addresses to the system
// browser, and the orderly quit: the decisions as plain functions, so they are tested without GTK.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <app_framework/opener.hpp>
#include <base/url.hpp>

#include "shell/desktop_state.hpp"

namespace desktop::app_events {

// http or https, with a host, without user name or password.
bool external_browser_url_allowed(const base::Url& url);
// Opens an allowed address with the system's default handler; refused ones do nothing. A failure writes
// "Could not open the external sign-in page." to standard error; nothing reaches the page.
void open_external_browser(app_framework::Opener& opener, const base::Url& url);

enum class CloseAction {
  Proceed,  // let the window close
  Hide,     // cancel the close and hide the window
};
// Closing the main window (or any window that is neither "quickchat" nor a "gateway-" window) only hides it,
// unless the program is quitting.
CloseAction close_action(std::string_view label, bool quitting);

struct ExitDecision {
  bool hold = false;        // prevent this exit request
  bool start_quit = false;  // this request is the one that starts the orderly quit
};
// The first exit request starts the quit and is held back, as is every later one until the quit has finished;
// without a desktop controller exit requests pass.
ExitDecision on_exit_requested(const DesktopState* state);

// The orderly quit's steps that exist in this build. The calling thread stops the node, then keep-awake, cancels
// the watchdog, invalidates recoveries, closes the tunnels and shuts the windows down; the quit thread then waits
// for keep-awake, the tunnels and the windows, in that order.
struct QuitSteps {
  std::function<void()> stop_node;            // optional: the native node is told to stop
  std::function<void()> cancel_watchdog;      // optional: the local watchdog ends at its next check
  std::function<void()> invalidate_recovery;  // queued remote recoveries become stale
  std::function<void()> close_tunnels;        // optional: no new SSH tunnel work may begin
  std::function<void(int code)> request_exit;  // the framework's exit request, from the quit thread
  std::function<void()> shutdown_windows;      // optional, calling thread: the window router stops its work
  std::function<void()> wait_tunnels;          // optional, quit thread: the tunnel is dropped, its work ended
  std::function<void()> wait_windows;          // optional, quit thread: until the router's work in flight ended
  std::function<void()> stop_keep_awake;       // optional: no later keep-awake flip is carried out
  std::function<void()> wait_keep_awake;       // optional, quit thread: until the idle inhibition is let go
  std::function<void()> stop_chrome_setup;     // optional, quit thread: the setup worker and its run's child end
};
// Runs the quick steps on the calling thread, then a quit thread sets `exit_ready` and asks for exit with
// `code`. Returns at once.
void finish_quit(const DesktopState& state, QuitSteps steps, int code);

}  // namespace desktop::app_events

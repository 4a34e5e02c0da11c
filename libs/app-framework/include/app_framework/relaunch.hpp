// Process relaunch: after the orderly quit, the program gives up its single-instance name and replaces itself with
// a fresh start of the same program ($APPIMAGE when set, else this executable) and the original arguments.
//
// Wiring: `restart` asks for exit (a restart-flagged request, so the quit runs as usual); the Exit run event calls
// `exec_if_requested`, which never returns when a restart was asked for.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app_framework/desktop_entry.hpp"
#include "app_framework/paths.hpp"

namespace app_framework {

// This process's arguments, program name first (from /proc/self/cmdline).
std::vector<std::string> own_arguments();

struct RelaunchTarget {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // argv, program name first
};

class Relaunch {
 public:
  explicit Relaunch(std::vector<std::string> arguments = own_arguments(), EnvLookup env = process_env());

  // Any thread: flags the restart, then asks for exit with `request_exit` (the application's exit(0)).
  void restart(const std::function<void()>& request_exit);
  bool requested() const noexcept { return requested_.load(); }

  // What a relaunch executes: $APPIMAGE when set and not empty, else /proc/self/exe, with the original arguments.
  RelaunchTarget target() const;

  // At the end of the quit. Without a restart request: returns. Otherwise releases the single instance (a failure
  // is logged), flushes stdio, makes every descriptor above 2 close-on-exec and executes the target; when that
  // fails, writes one line to standard error and ends the process with status 1.
  void exec_if_requested(const std::function<PlatformResult<void>()>& release_instance);

 private:
  std::vector<std::string> arguments_;
  EnvLookup env_;
  std::atomic<bool> requested_{false};
};

}  // namespace app_framework

// Start-up of ormel-desktop: single instance, the generated application context, the framework application
// with the setup step, the page command handler and the window and run event handlers.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <app_context/context.hpp>
#include <app_framework/app.hpp>
#include <app_framework/deep_links.hpp>
#include <app_framework/relaunch.hpp>
#include <app_framework/window_state.hpp>

#include "shell/commands.hpp"

namespace desktop {

inline constexpr std::string_view app_id = "example.ormel.desktop";
inline constexpr std::string_view main_label = "main";

struct StartOptions {
  std::string app_id = std::string(desktop::app_id);
  // This process's arguments, program name first.
  std::vector<std::string> arguments;
  // Whether the end of the event loop ends the process (off in tests).
  bool exit_process = true;
};

// The running program: the application and the pieces start-up made for it.
struct Desktop {
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  std::unique_ptr<app_framework::SingleInstance> instance;
  std::shared_ptr<app_framework::Relaunch> relaunch;
  std::shared_ptr<app_framework::WindowStateStore> window_state;
  std::shared_ptr<commands::SerialLane> command_lane;
  std::shared_ptr<commands::CommandSurface> surface;
  std::unique_ptr<app_framework::App> app;  // last: goes first
};

enum class StartError {
  Forwarded,  // another instance runs and has the arguments now: exit 0
};

// Everything up to a built application; the setup step runs when the application starts. A second start answers
// Forwarded. Fatal start-up failures end the process with their message, as `main` would.
std::expected<std::unique_ptr<Desktop>, StartError> build_desktop(StartOptions options);

using ContextBuild = std::function<std::expected<app_context::AppContext, std::string>()>;
// Runs `build` on a thread of its own with an 8 MiB stack (the generated data is built in place) and waits for it.
// A build that fails or throws ends the process with "Failed to setup app: {}" and status 101.
app_context::AppContext build_context_on_large_stack(ContextBuild build);

// Shows, unminimizes and focuses the main window, ignoring failures; nothing when it does not exist.
void show_main_window(app_framework::App& app);

}  // namespace desktop

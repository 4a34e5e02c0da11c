// Single instance and deep links. The first start of the program owns its application id on the session bus; a
// later start hands its arguments and working folder to it and exits 0. URLs of the program's schemes among the
// arguments become open-URL events, and the desktop learns that the program handles those schemes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_framework/desktop_entry.hpp"
#include "app_framework/paths.hpp"

namespace app_framework {

// Receives the open-URL event's payload: a JSON array of URL texts. Runs on the blocking pool.
using OpenUrlListener = std::function<void(const std::string& payload)>;

// The port controller code uses.
class DeepLinks {
 public:
  virtual ~DeepLinks() = default;
  // Adds a listener; listeners of one event run one after the other, in the order they were added.
  virtual void on_open_url(OpenUrlListener listener) = 0;
  // The URLs of the program's schemes that this process was started with, in argument order.
  virtual PlatformResult<std::vector<std::string>> get_current() const = 0;
  // Tells the desktop that this program handles its schemes. Blocking (writes a file, runs programs): call it
  // from the blocking pool.
  virtual PlatformResult<void> register_all() = 0;
};

// The arguments (after the program name) that are URLs of one of `schemes`, serialised, in order.
std::vector<std::string> scheme_urls(const std::vector<std::string>& arguments, const std::vector<std::string>& schemes);
// The open-URL event's payload for `urls`.
std::string open_url_payload(const std::vector<std::string>& urls);

// The file name of the scheme handler's desktop entry: "<app id>-handler.desktop".
std::string handler_entry_name(std::string_view app_id);
// The handler entry's text: hidden from menus, claiming `schemes`, starting `program` with the URL.
std::string handler_entry_text(std::string_view display_name, const std::filesystem::path& program,
                               const std::vector<std::string>& schemes);

// Runs a program to completion (argv[0] searched in PATH) and answers its exit status, or an error text when it
// could not be started or was killed. Injected so tests can record the calls.
using RunProgram = std::function<PlatformResult<int>(const std::vector<std::string>& argv)>;
// The real one: standard input from /dev/null, output inherited.
RunProgram run_program();

// Writes `$XDG_DATA_HOME/applications/<app id>-handler.desktop` and makes it the default for each scheme with
// `xdg-mime default`, then refreshes the desktop database with `update-desktop-database` when that program
// exists. Blocking.
PlatformResult<void> register_scheme_handler(std::string_view display_name, const Paths& paths, const EnvLookup& env,
                                             const std::vector<std::string>& schemes, const RunProgram& run,
                                             const std::filesystem::path& self_exe = "/proc/self/exe");

struct SingleInstanceConfig {
  std::string app_id;
  std::string display_name;  // Name= of the handler entry
  std::vector<std::string> schemes{"ormel"};
  // Off in automation mode: every start then runs as a first instance and owns no name.
  bool unique = true;
  EnvLookup env = process_env();
  RunProgram run = run_program();
};

// A later start: its arguments (program name first) and working folder. Runs on the main thread.
using SecondLaunchCallback = std::function<void(const std::vector<std::string>& arguments, const std::string& cwd)>;
// Hands a job to the blocking pool; false when it cannot take it.
using BlockingRunner = std::function<bool(std::move_only_function<void()> job)>;

// The GApplication behind single instance and deep links.
class SingleInstance : public DeepLinks {
 public:
  enum class Role {
    Primary,    // this process is the first instance: keep running
    Forwarded,  // the first instance has the arguments now: exit 0
  };

  // On the thread that becomes the main thread, early (before GTK starts and before the loop runs): registers
  // `config.app_id` on the session bus. Without a session bus the process runs as first instance (logged once).
  // `arguments` are this process's arguments, program name first. Later starts are served on the GLib default
  // context, that is on the main thread while the loop runs.
  static std::unique_ptr<SingleInstance> start(SingleInstanceConfig config, std::vector<std::string> arguments,
                                               const Paths& paths);
  virtual ~SingleInstance() = default;

  virtual Role role() const = 0;
  // What runs for a later start, on the main thread, after the open-URL listeners of its URLs have run. Set it
  // once the application exists; starts served before that only raise their open-URL event.
  virtual void on_second_launch(SecondLaunchCallback callback) = 0;
  // Where open-URL listeners run (the runtime's blocking pool). Without one they run on the main thread.
  virtual void set_blocking_runner(BlockingRunner runner) = 0;
  // Gives up the application id on the bus (synchronously), so a process started next becomes the first
  // instance. Used right before a relaunch.
  virtual PlatformResult<void> release_instance() = 0;
};

}  // namespace app_framework

// Setting up the family's Chrome extension through the command-line program's `browser extension setup`, one run
// at a time on the worker thread "tarnwick-chrome-setup". A release build without a program of its own version
// installs a private copy, the browser runtime, below the application's local data folder.
//
// The checks that a run is still wanted (the quitting flag, the current dashboard document) and the steps built
// by other parts of the program (notifications, the runtime payload) reach this module as callables in
// `Environment`, so that it includes none of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/installer.hpp"
#include "runtime/tarnwick_cli.hpp"

namespace app_framework {
class App;
}

namespace chrome_setup {

enum class Action { Inspect, Install, Verify };

// "inspect", "install", "verify".
std::string_view action_name(Action action) noexcept;

inline constexpr std::string_view invalid_request = "Invalid Chrome setup action. Choose inspect, install, or verify.";
// A page request {"type": "chrome-extension-setup", "action": ...} with no other key.
std::expected<Action, std::string> parse_request(const nlohmann::json& request);

// Who asked: start-up, installation or the tray (background), or a dashboard document of this generation.
struct SetupOrigin {
    std::optional<std::uint64_t> document_generation;

    static SetupOrigin background() { return {}; }
    static SetupOrigin document(std::uint64_t generation) { return {generation}; }
};

// `browser extension setup --action A --json --wait-ms 1000`.
std::vector<std::string> setup_args(Action action);
// The sentence a failed setup command gives, by the kind of its failure.
std::string error_sentence(const cli::CliError& error);
// A result that says the extension may now be added from the store: action "install" for a browser on this
// computer, with the native host registered and automatic bootstrap supported.
bool store_allowed(const nlohmann::json& result);

inline constexpr std::string_view document_changed = "The native browser document changed.";
inline constexpr std::string_view runtime_unavailable =
    "The local browser runtime is unavailable. Check the local installation.";
inline constexpr std::string_view worker_stopped = "Chrome setup worker stopped. Try again.";
inline constexpr std::string_view notification_title = "Chrome setup needs attention";
inline constexpr std::string_view thread_name = "tarnwick-chrome-setup";

// Everything a run needs from the rest of the program.
struct Environment {
    // The desktop's package version; "0.1.0" is a development build.
    std::string version;
    // The desktop's quit has started.
    std::function<bool()> quitting;
    // The inline browser bridge still names this dashboard document as current and ready.
    std::function<bool(std::uint64_t generation)> document_is_current;
    // Runs the body under the bridge's lock only while this document is current and ready; its refusal otherwise.
    std::function<std::expected<void, std::string>(std::uint64_t generation, const std::function<void()>& body)>
        with_document_authority;
    // The application's per-application local data folder.
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
    std::function<std::expected<cli::TarnwickCli, cli::CliError>()> discover;
    std::function<std::expected<cli::TarnwickCli, cli::CliError>(std::filesystem::path home)> browser_runtime;
    // Installs the stable channel into the prefix with this version word, starting children through the launcher;
    // once `stop` answers true the installation is cut short.
    std::function<std::expected<void, std::string>(const std::filesystem::path& prefix, std::string_view version_word,
                                                   const installer::ChildLauncher& launcher,
                                                   const std::function<bool()>& stop)>
        install;
    // Seeds the runtime payload and binds the handle's launcher to it for the browser.
    std::function<std::expected<void, std::string>(const cli::TarnwickCli& handle)> bind_browser_runtime;
    // The setup command's time and size limits; the program's own unless a test shortens them.
    cli::BoundedLimits setup_limits;
    // A desktop notification; failures stay inside.
    std::function<void(std::string_view title, std::string_view body)> notify;
    // Opens an address with the system's URL opener.
    std::function<std::expected<void, std::string>(std::string_view url)> open_url;
    // One line for standard error.
    std::function<void(std::string_view line)> log;
    // The extension's page in the Chrome Web Store.
    std::string store_url = "https://chromewebstore.google.com/search/Tarnwick";
};

// An environment with the wrapper's own discovery and browser runtime handle, standard error as log,
// never quitting, no document current, nothing to install, bind, notify or open. Callers replace what they have.
Environment default_environment(std::string version);

// The browser runtime folder: DATA/browser-runtime/VERSION.
std::filesystem::path browser_runtime_folder(const std::filesystem::path& data_dir, std::string_view version);

// One run of the setup command for the action, on the calling thread. A child it started is killed as soon as
// the environment says the program is quitting.
std::expected<nlohmann::json, std::string> perform(const Environment& env, std::optional<cli::TarnwickCli> handle,
                                                   Action action, SetupOrigin origin);

// The queue of setup runs: one worker thread, started by the first job, runs the jobs in order until `stop`.
class ChromeSetup {
 public:
    using Job = std::move_only_function<void()>;

    explicit ChromeSetup(std::shared_ptr<const Environment> env);
    ChromeSetup(const ChromeSetup&) = delete;
    ChromeSetup& operator=(const ChromeSetup&) = delete;
    // Stops the queue.
    ~ChromeSetup();

    // Ends the queue for good, once the program goes: jobs not yet started are dropped (a waiting dashboard run
    // hears that the worker stopped), the run in progress ends as it does when the program quits (its child
    // killed, its outcome dropped), and the worker thread is joined. Later jobs are refused.
    void stop();

    std::expected<void, std::string> enqueue(Job job);
    // Queues one silent or announced `install` run and returns at once; a queueing failure goes to the log.
    void request(std::optional<cli::TarnwickCli> handle, bool notify);
    // Queues one run for the dashboard document and waits for its result.
    std::expected<nlohmann::json, std::string> run_for_document(Action action, std::uint64_t generation);

    struct Queue;

 private:
    std::shared_ptr<const Environment> env_;
    // Set by `stop`; the jobs take it as the program quitting.
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex mutex_;
    std::shared_ptr<Queue> sender_;
    std::thread worker_;
    bool closed_ = false;
    // Held for the whole of `stop`, so that a second caller returns only once the worker is gone too.
    std::mutex stop_mutex_;
};

// ---- the application's side ----

// `default_environment` with the application's local data folder, its URL opener and the installer of the
// browser runtime (our installation script from the application's resources, or the payload's launcher).
Environment app_environment(app_framework::App& app, std::string version,
                            installer::PayloadLauncher payload_launcher);

}  // namespace chrome_setup

/*
 * Runs the Tarnwick CLI's Chrome extension setup command and hands back its JSON result, first
 * finding a CLI of the right version or installing one below the data folder. Direct calls and
 * queued jobs all end in one run function, which resolves the CLI, starts its children through a
 * single launcher and turns failures into sentences. Queued work runs one job at a time, in order,
 * on a worker thread that the first job starts. The jobs share the environment and a stop flag
 * with the object that queued them. Stopping is final: it ends the running job, drops the waiting
 * ones and refuses new ones.
 */
#include "runtime/chrome_setup.hpp"

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "app_framework/app.hpp"
#include "app_framework/opener.hpp"

namespace chrome_setup {

namespace {

// A build with this version takes whichever CLI discovery finds, without comparing versions, and
// does not install one.
constexpr std::string_view development_version = "0.1.0";
constexpr std::string_view quitting_refusal = "Tarnwick is quitting.";

// Indexed by the numeric value of Action, so the order here must follow the enumeration.
const char* const action_names[] = {"inspect", "install", "verify"};

}  // namespace

std::string_view action_name(Action action) noexcept { return action_names[static_cast<int>(action)]; }

// Accepts an object with exactly the two keys "type" and "action". For example,
// {"type":"chrome-extension-setup","action":"verify"} gives Verify, while the same object with a
// third key, or with "Verify" capitalised, is refused.
std::expected<Action, std::string> parse_request(const nlohmann::json& request) {
    auto invalid = [] { return std::unexpected(std::string(invalid_request)); };
    if (!request.is_object()) return invalid();
    const auto type = request.find("type");
    const auto action = request.find("action");
    // With both keys found, a size of 2 proves that there is no further key.
    if (type == request.end() || action == request.end() || request.size() != 2) return invalid();
    if (!type->is_string() || type->get_ref<const std::string&>() != "chrome-extension-setup") return invalid();
    if (!action->is_string()) return invalid();
    for (auto candidate : {Action::Inspect, Action::Install, Action::Verify}) {
        if (action->get_ref<const std::string&>() == action_name(candidate)) return candidate;
    }
    return invalid();
}

std::vector<std::string> setup_args(Action action) {
    return {"browser", "extension", "setup", "--action", std::string(action_name(action)), "--json", "--wait-ms",
            "1000"};
}

// Reduces a CLI error to a fixed sentence for its kind; the error's own details are not passed on.
std::string error_sentence(const cli::CliError& error) {
    switch (error.kind()) {
        case cli::CliError::Kind::NotFound: return "Tarnwick CLI is not installed on this computer.";
        case cli::CliError::Kind::Environment:
        case cli::CliError::Kind::Io:
            return "Could not run Tarnwick CLI on this computer. Check the local CLI installation.";
        case cli::CliError::Kind::CommandFailed:
            return "Chrome setup failed on this computer. Check the local CLI installation and try again.";
        case cli::CliError::Kind::InvalidOutput:
            return "Tarnwick CLI returned an invalid Chrome setup result. Update the local CLI and try again.";
    }
    // Reached only by a kind without a case above; such a kind reads like a failed command.
    return "Chrome setup failed on this computer. Check the local CLI installation and try again.";
}

// Decides whether a background installation may go on to open the store page. All four facts must
// be in the result; a missing or wrongly typed one counts as a no rather than as an error.
bool store_allowed(const nlohmann::json& result) {
    auto text_at = [&](const char* pointer) -> std::optional<std::string> {
        const nlohmann::json::json_pointer at(pointer);
        // The checks come before the read because at() throws when the pointer leads nowhere.
        if (!result.is_object() || !result.contains(at) || !result.at(at).is_string()) return std::nullopt;
        return result.at(at).get<std::string>();
    };
    auto true_at = [&](const char* pointer) {
        const nlohmann::json::json_pointer at(pointer);
        return result.is_object() && result.contains(at) && result.at(at).is_boolean() && result.at(at).get<bool>();
    };
    return text_at("/action") == "install" && text_at("/target/kind") == "local-host" &&
           true_at("/installation/nativeHostRegistered") && true_at("/installation/automaticBootstrapSupported");
}

// A base that callers override piece by piece. Apart from finding a CLI, opening a runtime folder
// and logging, its functions refuse or do nothing: with these defaults a run for a settings
// document is turned away at once, and an installation cannot succeed.
Environment default_environment(std::string version) {
    Environment env;
    env.version = std::move(version);
    env.quitting = [] { return false; };
    env.document_is_current = [](std::uint64_t) { return false; };
    env.with_document_authority = [](std::uint64_t, const std::function<void()>&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("The desktop settings document changed."));
    };
    env.data_dir = []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("no local data folder"));
    };
    env.discover = [] { return cli::TarnwickCli::discover(); };
    env.browser_runtime = [](std::filesystem::path home) { return cli::TarnwickCli::browser_runtime(std::move(home)); };
    env.install = [](const std::filesystem::path&, std::string_view, const installer::ChildLauncher&,
                     const std::function<bool()>&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no installer"));
    };
    env.bind_browser_runtime = [](const cli::TarnwickCli&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no runtime payload"));
    };
    env.notify = [](std::string_view, std::string_view) {};
    env.open_url = [](std::string_view) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no URL opener"));
    };
    // The view need not end in a null byte, so its length is passed along.
    env.log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
    return env;
}

// One folder for each version: data folder "/d" and version "1.2.3" give
// "/d/browser-runtime/1.2.3", so a new version does not overwrite an older one.
std::filesystem::path browser_runtime_folder(const std::filesystem::path& data_dir, std::string_view version) {
    return data_dir / "browser-runtime" / std::string(version);
}

namespace {

// `quitting` is the environment's, or the queue's, which also answers true once the queue has stopped.
using Quitting = std::function<bool()>;

// An origin without a generation is a background run, which only quitting can cancel. One with a
// generation also needs its document to be the current one still.
bool still_current(const Environment& env, const Quitting& quitting, const SetupOrigin& origin) {
    if (quitting()) return false;
    return !origin.document_generation || env.document_is_current(*origin.document_generation);
}

// Absent or a real folder; a link, a file or an inspection failure is refused.
bool absent_or_folder(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at a link itself, not at its target, so even a link to a folder is refused.
    // Errors other than ENOENT, such as a denied permission, do not count as absent.
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    return S_ISDIR(info.st_mode);
}

// Nothing comes back both when the folder holds no usable CLI and when its version differs from
// the environment's.
std::optional<cli::TarnwickCli> matching_browser_runtime(const Environment& env, const std::filesystem::path& folder) {
    auto handle = env.browser_runtime(folder);
    if (!handle || !handle->matches_version(env.version)) return std::nullopt;
    return std::move(*handle);
}

// Tries the discovered CLI, then the one already in the version's folder, then a new installation
// into that folder. Every failure ends as an empty result, which the caller reports as an
// unavailable runtime.
std::optional<cli::TarnwickCli> resolve(const Environment& env, const Quitting& quitting, Action action,
                                        const SetupOrigin& origin, const installer::ChildLauncher& launcher) {
    const bool development = env.version == development_version;
    auto found = env.discover();
    if (development) {
        if (!found) return std::nullopt;
        return std::move(*found);
    }
    if (found && found->matches_version(env.version)) return std::move(*found);

    auto data = env.data_dir();
    if (!data) return std::nullopt;
    const auto folder = browser_runtime_folder(*data, env.version);
    // Both levels are checked before anything is read from or installed into them, so a link at
    // either one cannot lead the work elsewhere.
    if (!absent_or_folder(folder.parent_path()) || !absent_or_folder(folder)) return std::nullopt;

    if (auto ready = matching_browser_runtime(env, folder)) return ready;
    // Inspect and Verify end here: only Install may put a new runtime on the disk.
    if (action != Action::Install || !still_current(env, quitting, origin)) return std::nullopt;
    if (!env.install(folder, env.version, launcher, quitting)) return std::nullopt;
    // The new folder is opened and its version compared like an existing one, so an installer's
    // success alone is not enough. The origin is checked again because the installation may have
    // taken long.
    auto installed = matching_browser_runtime(env, folder);
    if (!installed || !still_current(env, quitting, origin)) return std::nullopt;
    if (!env.bind_browser_runtime(*installed)) return std::nullopt;
    return installed;
}

// The common path of direct and queued runs. It checks the origin at the start, before an
// installation, after it and before the command, since the document can change or the app can quit
// during any of these steps.
std::expected<nlohmann::json, std::string> run_once(const Environment& env, const Quitting& quitting,
                                                    std::optional<cli::TarnwickCli> handle, Action action,
                                                    SetupOrigin origin) {
    if (!still_current(env, quitting, origin)) return std::unexpected(std::string(document_changed));

    // Outlives every child started below, which may hold pipes on it.
    boost::asio::io_context io;
    // Every child of this run starts here: a dashboard run only while its document is current, under the bridge's
    // lock so that no document change falls between the check and the start.
    const installer::ChildLauncher launcher = [&](const base::Command& command) -> std::expected<base::Child, std::string> {
        // Quitting is checked right before the spawn, so that no child starts once it has been
        // noticed.
        auto start = [&]() -> std::expected<base::Child, std::string> {
            if (quitting()) return std::unexpected(std::string(quitting_refusal));
            auto child = base::spawn(io.get_executor(), command);
            if (!child) return std::unexpected(child.error().message);
            return std::move(*child);
        };
        if (!origin.document_generation) return start();
        // Stays empty until the callback has run, which tells "the callback was not called" apart
        // from "the child failed to start".
        std::optional<std::expected<base::Child, std::string>> started;
        // The callback refers to locals of this launcher, so it must run before the call returns.
        auto authorised = env.with_document_authority(*origin.document_generation, [&] { started = start(); });
        if (!authorised) return std::unexpected(std::move(authorised.error()));
        if (!started) return std::unexpected(std::string("The desktop settings document changed."));
        return std::move(*started);
    };

    // A handle given by the caller is used as it is, without discovery or a version comparison.
    if (!handle) {
        handle = resolve(env, quitting, action, origin, launcher);
        if (!handle) return std::unexpected(std::string(runtime_unavailable));
    }
    if (!still_current(env, quitting, origin)) return std::unexpected(std::string(document_changed));

    // A quit does not wait for the command: its child goes at once.
    cli::BoundedLimits limits = env.setup_limits;
    limits.stop = quitting;
    auto result = handle->bounded_json(setup_args(action), launcher, limits);
    if (!result) return std::unexpected(error_sentence(result.error()));
    return std::move(*result);
}

}  // namespace

// Runs on the calling thread and blocks it, without the queue; only the environment's own quitting
// can stop it.
std::expected<nlohmann::json, std::string> perform(const Environment& env, std::optional<cli::TarnwickCli> handle,
                                                   Action action, SetupOrigin origin) {
    return run_once(env, env.quitting, std::move(handle), action, origin);
}

// ---- the queue ----

struct ChromeSetup::Queue {
    // Guards the three fields below; jobs are run and destroyed outside it.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> jobs;
    // Set once the worker has left its loop through a fault, so that no job is added to a queue
    // nobody reads.
    bool worker_gone = false;
    bool closing = false;

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                ready.wait(lock, [&] { return !jobs.empty() || closing; });
                // Closing wins over waiting jobs: they are not run.
                if (closing) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // An exception leaving a thread's function would end the whole process, so a failed
            // job ends only this worker.
            try {
                job();
            } catch (const std::exception& error) {
                stop(error.what());
                return;
            } catch (...) {
                stop("unknown failure");
                return;
            }
        }
    }

    // A job that failed outside its own error handling ends the worker; the jobs behind it are dropped (a waiting
    // dashboard run then reports that the worker stopped) and the next job starts a new worker.
    void stop(std::string_view why) {
        // Declared outside the locked block so that the jobs are destroyed after the lock is
        // released; destroying one may wake a thread waiting for its answer.
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex);
            worker_gone = true;
            dropped.swap(jobs);
        }
        std::fprintf(stderr, "Chrome setup worker stopped: %.*s\n", static_cast<int>(why.size()), why.data());
    }
};

ChromeSetup::ChromeSetup(std::shared_ptr<const Environment> env) : env_(std::move(env)) {}

ChromeSetup::~ChromeSetup() { stop(); }

// Starts the worker when there is none and appends the job. The object's mutex is taken before the
// queue's, an order to keep wherever both are held.
std::expected<void, std::string> ChromeSetup::enqueue(Job job) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(std::string(worker_stopped));
    if (!sender_) {
        // A worker that ended by a fault has left its loop already: take its thread back before the next starts.
        if (worker_.joinable()) worker_.join();
        auto queue = std::make_shared<Queue>();
        try {
            // The thread holds its own share of the queue, so the queue lives on even if the
            // thread is detached and this object is gone.
            worker_ = std::thread([queue] {
                // Linux thread names hold 15 bytes.
                const std::string name(thread_name.substr(0, 15));
                pthread_setname_np(pthread_self(), name.c_str());
                queue->run();
            });
        } catch (const std::system_error&) {
            return std::unexpected(std::string("Could not schedule Chrome setup."));
        }
        // Set only after the thread has started: when the start fails, the next call tries again.
        sender_ = std::move(queue);
    }
    {
        std::lock_guard queue_lock(sender_->mutex);
        if (!sender_->worker_gone) {
            sender_->jobs.push_back(std::move(job));
            sender_->ready.notify_one();
            return {};
        }
    }
    // Reached when the worker has ended by a fault. This job is refused, and clearing the sender
    // makes the following call start a new worker. The queue's lock is released by now, because
    // this may destroy the queue and its mutex.
    sender_.reset();
    return std::unexpected(std::string(worker_stopped));
}

void ChromeSetup::stop() {
    // Held to the end, so that a second thread calling this returns only after the first has
    // finished the shutdown.
    std::lock_guard stopping(stop_mutex_);
    std::shared_ptr<Queue> queue;
    std::thread worker;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Jobs read this flag through their quitting function, so a running command is told to
        // stop instead of being waited out.
        stopped_->store(true);
        // Queue and thread are moved out so that the wait below happens without the object's
        // mutex; a concurrent enqueue is then refused at once instead of blocking.
        queue = std::move(sender_);
        worker = std::move(worker_);
    }
    std::deque<Job> dropped;
    if (queue) {
        {
            std::lock_guard lock(queue->mutex);
            // Changed under the lock, since the worker could otherwise test its condition just
            // before the change and sleep through the notification.
            queue->closing = true;
            dropped.swap(queue->jobs);
        }
        queue->ready.notify_all();
    }
    // Dropped before the wait, so that a dashboard run waiting for one of them is answered at once.
    dropped.clear();
    if (!worker.joinable()) return;
    // A job cannot wait for its own thread; it ends with the loop it returns to.
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
        return;
    }
    worker.join();
}

namespace {

// The environment's quitting, or the queue's stop.
Quitting quitting_of(const std::shared_ptr<const Environment>& env, const std::shared_ptr<std::atomic<bool>>& stopped) {
    // Holds shares of both objects rather than a pointer to the ChromeSetup, so a job on a
    // detached thread can still ask.
    return [env, stopped] { return stopped->load() || env->quitting(); };
}

}  // namespace

// Queues a background installation and returns without waiting. Its outcome shows up only in the
// log and, if `notify` is set, as a notification or an opened store page.
void ChromeSetup::request(std::optional<cli::TarnwickCli> handle, bool notify) {
    auto env = env_;
    auto queued = enqueue([env, quitting = quitting_of(env_, stopped_), handle = std::move(handle), notify]() mutable {
        auto outcome = run_once(*env, quitting, std::move(handle), Action::Install, SetupOrigin::background());
        // After a quit the outcome is dropped without a log line or a notification.
        if (quitting()) return;
        if (!outcome) env->log(fmt::format("Automatic Chrome setup needs retry: {}", outcome.error()));
        if (!notify) return;
        if (!outcome) {
            env->notify(notification_title, outcome.error());
        } else if (store_allowed(*outcome)) {
            // The store opens only once the result shows that the native host is registered; a
            // failure to open it becomes a notification.
            if (!env->open_url(env->store_url)) env->notify(notification_title, "Could not open the Chrome Web Store.");
        } else {
            env->notify(notification_title,
                        "Chrome registration needs attention. Check local setup before opening the Store.");
        }
    });
    if (!queued) env_->log(queued.error());
}

// Blocks the caller until the worker has answered, which includes the jobs queued earlier. It must
// not be called from a job: the worker would wait for itself.
std::expected<nlohmann::json, std::string> ChromeSetup::run_for_document(Action action, std::uint64_t generation) {
    using Outcome = std::expected<nlohmann::json, std::string>;
    std::promise<Outcome> promise;
    auto future = promise.get_future();
    auto env = env_;
    auto queued = enqueue([env, quitting = quitting_of(env_, stopped_), action, generation,
                           promise = std::move(promise)]() mutable {
        // If this throws, no value is set; the worker ends and the job's destruction breaks the
        // promise.
        promise.set_value(run_once(*env, quitting, std::nullopt, action, SetupOrigin::document(generation)));
    });
    if (!queued) return std::unexpected(std::move(queued.error()));
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected(std::string(worker_stopped));
    }
}

// ---- the application's side ----

Environment app_environment(app_framework::App& app, std::string version,
                            installer::PayloadLauncher payload_launcher) {
    Environment env = default_environment(std::move(version));
    // The application is captured by reference here and in the installer below, so it must outlive
    // the environment and every queued job that shares it.
    env.data_dir = [&app]() -> std::expected<std::filesystem::path, std::string> {
        auto dir = app.paths().data_dir();
        if (!dir) return std::unexpected(dir.error().message);
        return *dir;
    };
    env.install = [&app, payload_launcher = std::move(payload_launcher)](
                      const std::filesystem::path& prefix, std::string_view version_word,
                      const installer::ChildLauncher& launcher, const std::function<bool()>& stop) {
        installer::InstallContext context = installer::app_context(app, payload_launcher);
        // Passes the run's own stop on to the installer, so that stopping the queue can also
        // cancel an installation.
        context.stop = stop;
        return installer::install_at(context, installer::InstallChannel::Stable, prefix, version_word, launcher);
    };
    env.open_url = [opener = app_framework::make_system_opener()](std::string_view url) -> std::expected<void, std::string> {
        auto opened = opener->open_url(url);
        if (!opened) return std::unexpected(opened.error().message);
        return {};
    };
    // Quitting, the document checks, notifications and the runtime binding are still the defaults
    // here; a caller that needs them must set them before use.
    return env;
}

}  // namespace chrome_setup

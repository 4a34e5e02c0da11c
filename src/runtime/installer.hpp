// Installing the family's command-line program into a prefix folder (normally the family home): by publishing the
// managed launcher when the runtime payload carries the family's package, otherwise by running our installation
// script "install-cli.sh" under bash and streaming every line it prints. Every call blocks its thread until the
// installation has ended: callers run it on a worker thread, never on the GTK main thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"

namespace app_framework {
class App;
}

namespace installer {

enum class InstallChannel { Stable, Beta, Dev };

// "stable", "beta", "dev".
std::string_view channel_name(InstallChannel channel) noexcept;
// Reads a channel from its JSON string; any other value is refused.
std::expected<InstallChannel, std::string> channel_from_json(const nlohmann::json& value);

// What the script is asked to install: our own version for "stable" ("latest" for the development version
// "0.1.0"), "beta", or "main" for "dev".
std::string version_word(InstallChannel channel, std::string_view app_version);
// "--npm", or for "dev" a git checkout in the prefix's "dev/tarnwick".
std::vector<std::string> method_args(InstallChannel channel, const std::filesystem::path& prefix);
// `bash SCRIPT --json --no-onboard --prefix P --version V --runtime-only METHOD...` with our environment minus
// LD_LIBRARY_PATH, standard input from the null device and both outputs piped.
base::Command script_command(const std::filesystem::path& script, InstallChannel channel,
                             const std::filesystem::path& prefix, std::string_view version_word);

// Starts a prepared command for a caller that guards the start itself; the started child or a sentence.
using ChildLauncher = std::function<std::expected<base::Child, std::string>(const base::Command& command)>;

// The runtime payload, built elsewhere: seeds the payload's package and, when the payload carries the family's
// package, publishes the managed launcher below the prefix. True when it did (nothing else is run), false when
// the payload has no package; a sentence on failure.
using PayloadLauncher = std::function<std::expected<bool, std::string>(const std::filesystem::path& prefix)>;

// One line of installer output, as the "install-progress" event carries it: {"stream", "line"}.
nlohmann::ordered_json progress_payload(std::string_view stream, std::string_view line);

struct InstallContext {
    // Absent when the build carries no runtime payload.
    PayloadLauncher payload_launcher;
    // The application's resource folder, or the framework's reason it cannot be determined.
    std::function<std::expected<std::filesystem::path, std::string>()> resource_dir;
    // Receives each line's event payload; called only when no child launcher is given.
    std::function<void(const nlohmann::ordered_json& payload)> progress;
    // Asked while the script runs, when set: once it answers true the script's whole process group is killed and
    // the installation fails, so that a quit need not wait for it.
    std::function<bool()> stop{};
};

// How many lines of output the error message keeps.
inline constexpr std::size_t tail_lines = 24;

// Installs into `prefix`. With a child launcher the child is started through it and no progress is reported.
// Output that is not valid UTF-8 is decoded lossily and both pipes are read to their end, so a stray byte never
// stops a good installation.
std::expected<void, std::string> install_at(const InstallContext& context, InstallChannel channel,
                                            const std::filesystem::path& prefix, std::string_view version_word,
                                            const std::optional<ChildLauncher>& launcher);

// Whether the managed launcher "bin/tarnwick" below the family home is absent (a dangling link is present).
std::expected<bool, std::string> managed_launcher_absent(const std::filesystem::path& home);

// A line read from one pipe and the name of that pipe ("stdout" or "stderr").
struct Line {
    std::string stream;
    std::string line;
};

// An unbounded line channel with a count of senders; receiving ends once every sender is gone and the lines
// sent before are taken.
class LineChannel {
 public:
    explicit LineChannel(std::size_t senders) : senders_(senders) {}
    // False once the receiver has gone.
    bool send(Line line);
    void sender_done();
    // The next line; none when every sender is gone and nothing is left.
    std::optional<Line> receive();
    void receiver_done();

 private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Line> lines_;
    std::size_t senders_;
    bool receiver_gone_ = false;
};

// Reads the pipe (which it takes over and closes) on a new thread, line by line, and sends each line with the
// stream name until the end of the stream, a read failure or the receiver's departure.
std::thread stream_lines(int fd, std::shared_ptr<LineChannel> channel, std::string stream);

// ---- the application's side ----

// The context the application offers: its resource folder and "install-progress" events to the "main" window.
InstallContext app_context(app_framework::App& app, PayloadLauncher payload_launcher);
// Installs the channel into the family home.
std::expected<void, std::string> install(app_framework::App& app, InstallChannel channel,
                                         std::string_view app_version, PayloadLauncher payload_launcher);
std::expected<void, std::string> install_at(app_framework::App& app, InstallChannel channel,
                                            const std::filesystem::path& prefix, std::string_view version_word,
                                            const std::optional<ChildLauncher>& launcher,
                                            PayloadLauncher payload_launcher);

}  // namespace installer

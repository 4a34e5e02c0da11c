/*
 * Puts a command-line program into a prefix folder, through a payload launcher or else by running
 * a bash script and waiting for its end. `install` and the application's `install_at` only gather
 * a context; the `install_at` that takes the context does the work. There, two reader threads cut
 * the script's pipes into lines and queue them in one shared `LineChannel`, which the calling
 * thread empties, reporting progress and keeping the last lines for an error text. Another thread
 * may meanwhile poll a stop callback. The channel is drained before the child is waited for, so
 * the script cannot block on a full pipe.
 */
#include "runtime/installer.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "app_framework/app.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "runtime/tarnwick_home.hpp"

namespace installer {

namespace {

// Compared as exact text: "0.1.0" becomes "latest", while "0.1.0-rc1" would be passed on
// unchanged.
constexpr std::string_view development_version = "0.1.0";

// Kills the script's process group once `stop` answers true, asking every 50 ms until it is destroyed. Destroyed
// before the child's handle, which is what reaps the child: until then its group id cannot name anything else.
class StopWatch {
 public:
    StopWatch(const std::function<bool()>& stop, base::Child& child) {
        // With no callback there is no thread, and `end` then answers false.
        if (!stop) return;
        try {
            // The thread keeps `this` and a reference to `child`, so neither may be moved while
            // the watch lives; `stop` is copied.
            thread_ = std::thread([this, stop, &child] {
                std::unique_lock lock(mutex_);
                while (!ended_) {
                    if (stop()) {
                        (void)child.kill();
                        stopped_ = true;
                        return;
                    }
                    // Waiting gives up the mutex, so `end` can set `ended_` and wake the thread
                    // without sitting out the 50 ms. During `stop()` the mutex is held, so `end`
                    // waits for a call in progress.
                    changed_.wait_for(lock, std::chrono::milliseconds(50));
                }
            });
        } catch (const std::system_error&) {
            // Without a watch the installation still runs to its end; it only cannot be cut short.
        }
    }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    ~StopWatch() { end(); }

    // Ends the watch; whether it had killed the script.
    bool end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        // The destructor calls `end` again after an explicit call; by then the thread is no longer
        // joinable. Once joined, `stopped_` can be read without the lock.
        if (thread_.joinable()) thread_.join();
        return stopped_;
    }

 private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace

std::string_view channel_name(InstallChannel channel) noexcept {
    switch (channel) {
        case InstallChannel::Stable: return "stable";
        case InstallChannel::Beta: return "beta";
        case InstallChannel::Dev: return "dev";
    }
    // Reached only by a value outside the enumerators.
    return "stable";
}

std::expected<InstallChannel, std::string> channel_from_json(const nlohmann::json& value) {
    if (!value.is_string()) {
        return std::unexpected(fmt::format("invalid type: {}, expected one of `stable`, `beta`, `dev`", value.type_name()));
    }
    const auto& text = value.get_ref<const std::string&>();
    // Matching goes through `channel_name`, so reading and writing share one spelling, and "Beta"
    // with a capital is refused. A new channel has to be added to this list too.
    for (auto channel : {InstallChannel::Stable, InstallChannel::Beta, InstallChannel::Dev}) {
        if (text == channel_name(channel)) return channel;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `stable`, `beta`, `dev`", text));
}

// Only the stable channel looks at `app_version`; the other two give a fixed word.
std::string version_word(InstallChannel channel, std::string_view app_version) {
    switch (channel) {
        case InstallChannel::Stable:
            return app_version == development_version ? std::string("latest") : std::string(app_version);
        case InstallChannel::Beta: return "beta";
        case InstallChannel::Dev: return "main";
    }
    return std::string(app_version);
}

std::vector<std::string> method_args(InstallChannel channel, const std::filesystem::path& prefix) {
    if (channel == InstallChannel::Dev) {
        // With the prefix "/opt/t" the checkout folder is "/opt/t/dev/tarnwick".
        return {"--install-method", "git", "--git-dir", (prefix / "dev/tarnwick").string()};
    }
    return {"--npm"};
}

base::Command script_command(const std::filesystem::path& script, InstallChannel channel,
                             const std::filesystem::path& prefix, std::string_view version_word) {
    base::Command command("bash", {script.string(), "--json", "--no-onboard", "--prefix", prefix.string(),
                                   "--version", std::string(version_word), "--runtime-only"});
    for (auto& arg : method_args(channel, prefix)) command.arg(std::move(arg));
    // A library path set for this application would otherwise be inherited by bash and the
    // programs it starts, and could make them load the wrong libraries.
    command.remove_env("LD_LIBRARY_PATH");
    // A script that tries to read input gets end of file instead of waiting for an answer.
    // `install_at` refuses a child that lacks either output pipe.
    command.stdin_to(base::Stdio::Null).stdout_to(base::Stdio::Pipe).stderr_to(base::Stdio::Pipe);
    return command;
}

nlohmann::ordered_json progress_payload(std::string_view stream, std::string_view line) {
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["stream"] = stream;
    payload["line"] = line;
    return payload;
}

bool LineChannel::send(Line line) {
    std::lock_guard lock(mutex_);
    // Once nobody receives, lines are dropped instead of piling up in the unbounded queue; the
    // false answer ends the reader's loop.
    if (receiver_gone_) return false;
    lines_.push_back(std::move(line));
    ready_.notify_one();
    return true;
}

void LineChannel::sender_done() {
    std::lock_guard lock(mutex_);
    // The count is unsigned: going below zero would wrap to a huge number, and `receive` would
    // never see the last sender leave.
    if (senders_ > 0) --senders_;
    // The receiver must recheck the count even though no line has arrived, or it would sleep on
    // after the last sender.
    ready_.notify_all();
}

std::optional<Line> LineChannel::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !lines_.empty() || senders_ == 0; });
    // An empty queue after the wait means that no sender is left; lines still queued at that point
    // are handed out first.
    if (lines_.empty()) return std::nullopt;
    Line line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void LineChannel::receiver_done() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    lines_.clear();
}

std::thread stream_lines(int fd, std::shared_ptr<LineChannel> channel, std::string stream) {
    return std::thread([fd, channel = std::move(channel), stream = std::move(stream)] {
        // The descriptor came from an asynchronous pipe; this thread reads it blocking.
        const int flags = ::fcntl(fd, F_GETFL);
        // On a non-blocking descriptor, `read` would fail with EAGAIN whenever the script pauses,
        // and the loop below would take that for the end of the stream.
        if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

        std::array<char, 8192> buffer{};
        std::string pending;
        bool receiver_here = true;
        auto send_line = [&](std::string_view raw) {
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
            // Decoding whole lines, not raw blocks, keeps a character intact when its bytes arrive
            // in two reads.
            receiver_here = channel->send(Line{stream, base::utf8_lossy(raw)});
        };
        while (receiver_here) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            pending.append(buffer.data(), static_cast<std::size_t>(got));
            std::size_t start = 0;
            // Sends every complete line in `pending` and leaves the rest for the next read. After
            // "ab\ncd" it sends "ab", `start` becomes 3 and "cd" stays; a following "e\n" then
            // yields "cde".
            for (std::size_t end; receiver_here && (end = pending.find('\n', start)) != std::string::npos;
                 start = end + 1) {
                send_line(std::string_view(pending).substr(start, end - start));
            }
            pending.erase(0, start);
        }
        // A last line without a line break is still sent.
        if (receiver_here && !pending.empty()) send_line(pending);
        ::close(fd);
        channel->sender_done();
    });
}

namespace {

// A JSON object with an "event" member is a machine event for the page, not part of an error message.
bool is_event_line(const std::string& line) {
    // Parsing without exceptions turns bad JSON into a discarded value. So `{"event":"x"}` is an
    // event, while plain text and `[1]` are ordinary output.
    auto value = nlohmann::json::parse(line, nullptr, false);
    return !value.is_discarded() && value.is_object() && value.contains("event");
}

// Takes the descriptor out of its pipe object, so whoever receives the number must close it; here
// that is the reader thread.
int take_fd(std::optional<base::Child::Pipe> pipe) {
    if (!pipe) return -1;
    return pipe->release();
}

}  // namespace

std::expected<void, std::string> install_at(const InstallContext& context, InstallChannel channel,
                                            const std::filesystem::path& prefix, std::string_view version_word,
                                            const std::optional<ChildLauncher>& launcher) {
    if (context.payload_launcher) {
        auto published = context.payload_launcher(prefix);
        if (!published) return std::unexpected(std::move(published.error()));
        // False means the payload had nothing to publish, and the script is run instead.
        if (*published) return {};
    }

    if (!context.resource_dir) return std::unexpected(std::string("Bundled installer is unavailable: no resource folder"));
    auto resources = context.resource_dir();
    if (!resources) return std::unexpected(fmt::format("Bundled installer is unavailable: {}", resources.error()));
    const base::Command command = script_command(*resources / "install-cli.sh", channel, prefix, version_word);

    // Declared before the child, which may hold pipes on it, so that it outlives the child.
    boost::asio::io_context io;
    std::expected<base::Child, std::string> started = std::unexpected(std::string());
    // An optional holding an empty function counts as no launcher, since calling it would throw.
    if (launcher && *launcher) {
        started = (*launcher)(command);
    } else {
        auto spawned = base::spawn(io.get_executor(), command);
        if (spawned) started = std::move(*spawned);
        else started = std::unexpected(spawned.error().message);
    }
    if (!started) return std::unexpected(fmt::format("Could not start bundled installer: {}", started.error()));
    base::Child child = std::move(*started);

    if (child.stdout_pipe() == nullptr) return std::unexpected(std::string("Could not read installer output"));
    if (child.stderr_pipe() == nullptr) return std::unexpected(std::string("Could not read installer errors"));

    // The count must equal the number of readers started below: too high and `receive` never ends,
    // too low and it ends while lines are still coming. Ownership is shared because detached
    // readers can outlive this call.
    auto lines = std::make_shared<LineChannel>(2);
    std::thread out_reader = stream_lines(take_fd(child.take_stdout()), lines, "stdout");
    std::thread err_reader = stream_lines(take_fd(child.take_stderr()), lines, "stderr");
    StopWatch watch(context.stop, child);

    const bool report_progress = !(launcher && *launcher) && static_cast<bool>(context.progress);
    std::deque<std::string> tail;
    while (auto line = lines->receive()) {
        if (report_progress) context.progress(progress_payload(line->stream, line->line));
        // Event lines have already gone to the progress callback; they are only kept out of the
        // error text.
        if (is_event_line(line->line)) continue;
        // Keeps the newest lines of both streams in order of arrival: after 30 ordinary lines, the
        // 7th to the 30th remain.
        if (tail.size() == tail_lines) tail.pop_front();
        tail.push_back(std::move(line->line));
    }
    lines->receiver_done();

    auto status = child.wait_blocking();
    if (!status) {
        // The readers end by themselves once the pipes close.
        out_reader.detach();
        err_reader.detach();
        return std::unexpected(fmt::format("Could not wait for bundled installer: {}", status.error().message));
    }
    out_reader.join();
    err_reader.join();

    // Asked before the exit status, so a script killed by the watch is reported as stopped and not
    // as a failed installer.
    if (watch.end()) return std::unexpected(std::string("The installation was stopped."));
    if (status->success()) return {};
    if (tail.empty()) return std::unexpected(fmt::format("Installer exited with {}", status->to_string()));
    std::string joined;
    for (const auto& line : tail) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return std::unexpected(fmt::format("Installer exited with {}\n{}", status->to_string(), joined));
}

std::expected<bool, std::string> managed_launcher_absent(const std::filesystem::path& home) {
    const auto launcher = home / "bin/tarnwick";
    struct stat info {};
    // `lstat` does not follow links, so a link whose target is gone still counts as present.
    if (::lstat(launcher.c_str(), &info) == 0) return false;
    const int error = errno;
    // A missing "bin" folder or home gives ENOENT as well, and so also means absent. Any other
    // failure is an error, not a guess.
    if (error == ENOENT) return true;
    return std::unexpected(fmt::format("Could not inspect the existing CLI launcher: {}", base::os_error_text(error)));
}

// The callbacks keep a reference to `app`, which must outlive the context. `stop` is left unset,
// so an installation started with this context runs without a watch.
InstallContext app_context(app_framework::App& app, PayloadLauncher payload_launcher) {
    InstallContext context;
    context.payload_launcher = std::move(payload_launcher);
    context.resource_dir = [&app]() -> std::expected<std::filesystem::path, std::string> {
        auto dir = app.paths().resource_dir();
        if (!dir) return std::unexpected(dir.error().message);
        return *dir;
    };
    context.progress = [&app](const nlohmann::ordered_json& payload) {
        // A page that cannot be reached misses a line; the installation goes on.
        (void)app.emit_to("main", "install-progress", payload);
    };
    return context;
}

std::expected<void, std::string> install(app_framework::App& app, InstallChannel channel,
                                         std::string_view app_version, PayloadLauncher payload_launcher) {
    auto home = cli::tarnwick_home();
    if (!home) return std::unexpected(home.error().to_string());
    // Without a child launcher the script is spawned directly and its lines are reported as
    // progress.
    return install_at(app, channel, *home, version_word(channel, app_version), std::nullopt,
                      std::move(payload_launcher));
}

std::expected<void, std::string> install_at(app_framework::App& app, InstallChannel channel,
                                            const std::filesystem::path& prefix, std::string_view version_word,
                                            const std::optional<ChildLauncher>& launcher,
                                            PayloadLauncher payload_launcher) {
    return install_at(app_context(app, std::move(payload_launcher)), channel, prefix, version_word, launcher);
}

}  // namespace installer

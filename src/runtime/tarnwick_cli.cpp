/*
 * Finds the Tarnwick program, runs it and turns its output into text or JSON. discover and
 * browser_runtime end in a trial run, so an object they return has run successfully once. Ordinary
 * calls go through output, which captures both streams in full; json adds the reading of failures
 * and the parsing. bounded_json takes its own path for a child that must be held to limits: it
 * sends standard output to a temporary file and polls size, exit, stop request and deadline. Both
 * ways build the child's PATH with command_path.
 */
#include "runtime/tarnwick_cli.hpp"


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"

namespace cli {
namespace {

// The next code point of valid UTF-8 at `pos`, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) return {b, 1};
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    // The mask strips the length bits from the first byte, and each further byte adds six bits. C3
    // A9 has length 2: 03 shifted by six is C0, and with 29 from the second byte the result is E9.
    char32_t cp = b & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
    for (std::size_t i = 1; i < len && pos + i < s.size(); ++i) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    }
    return {cp, len};
}

bool is_blank(std::string_view line) { return base::trim_white_space(line).empty(); }

// The first run of non-white-space code points of valid UTF-8 text that has no white space at its start.
std::string_view first_word(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto [cp, len] = decode_at(text, pos);
        if (base::is_unicode_white_space(cp)) break;
        pos += len;
    }
    return text.substr(0, pos);
}

std::string display_path(const std::filesystem::path& path) { return path.native(); }

// The capture file of one bounded run: closed and removed when the run ends, whatever the outcome.
struct ChromeSetupOutput {
    std::filesystem::path path;
    base::UniqueFd file;

    ChromeSetupOutput(std::filesystem::path p, base::UniqueFd f) : path(std::move(p)), file(std::move(f)) {}
    // The destructor unlinks the path, so a copy would remove the file while the other object
    // still uses it.
    ChromeSetupOutput(const ChromeSetupOutput&) = delete;
    ChromeSetupOutput& operator=(const ChromeSetupOutput&) = delete;
    ~ChromeSetupOutput() {
        file.reset();
        ::unlink(path.c_str());
    }
};

std::expected<std::unique_ptr<ChromeSetupOutput>, CliError> create_capture_file() {
    auto path = base::system_temp_dir() / fmt::format("tarnwick-chrome-{}.log", base::uuid_v4());
    // Never an existing file or a link planted in a shared temporary folder.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return std::unexpected(
            CliError::io(fmt::format("Could not prepare Chrome setup output: {}", base::os_error_text(errno))));
    }
    // From here the object owns the file, so the failure return below also removes it.
    auto output = std::make_unique<ChromeSetupOutput>(std::move(path), std::move(fd));
    // The umask may only have narrowed the mode; the capture must end up exactly 0600.
    if (::fchmod(output->file.get(), 0600) != 0) {
        return std::unexpected(
            CliError::io(fmt::format("Could not prepare Chrome setup output: {}", base::os_error_text(errno))));
    }
    return output;
}

// Reads at most `max` bytes from the start of the file.
std::expected<std::string, int> read_from_start(int fd, std::size_t max) {
    std::string bytes;
    bytes.resize(max);
    std::size_t done = 0;
    while (done < max) {
        // pread ignores the file offset. The child writes through a duplicate that shares this
        // offset, so a plain read would start where its output ended.
        const ssize_t n = ::pread(fd, bytes.data() + done, max - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace

// Reduces output to its last 12 lines worth showing: blank lines go, and a line equal to the last
// kept one is dropped. From a, a, blank, a, b there remain a and b, since the blank line does not
// separate the repeats. Text with nothing but blank lines gives no value, which lets json try the
// other stream.
std::optional<std::string> output_tail(std::string_view bytes) {
    const std::string text = base::utf8_lossy(bytes);
    std::vector<std::string_view> kept;
    std::string_view rest = text;
    while (true) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        const bool last = nl == std::string_view::npos;
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_blank(line) && (kept.empty() || kept.back() != line)) kept.push_back(line);
        if (last) break;
        rest.remove_prefix(nl + 1);
    }
    if (kept.empty()) return std::nullopt;
    constexpr std::size_t max_lines = 12;
    // With 15 kept lines this is 3, and indexes 3 to 14 make the 12.
    const std::size_t first = kept.size() > max_lines ? kept.size() - max_lines : 0;
    std::string joined;
    for (std::size_t i = first; i < kept.size(); ++i) {
        if (i != first) joined += '\n';
        joined += kept[i];
    }
    return joined;
}

// The flag sits behind a shared pointer, so output can clear it although it is const, and copies
// holding the same pointer see the change.
TarnwickCli::TarnwickCli(std::filesystem::path program, std::filesystem::path home, bool managed)
    : program_(std::move(program)),
      home_(std::move(home)),
      available_(std::make_shared<std::atomic<bool>>(true)),
      managed_(managed) {}

CliError TarnwickCli::invalid_json(std::string_view description) {
    return CliError::invalid_output(fmt::format("Tarnwick CLI returned invalid JSON: {}", description));
}

std::expected<std::string, CliError> TarnwickCli::command_path(const std::filesystem::path& home) {
    std::vector<std::string> entries{display_path(home / "bin"), display_path(home / "tools" / "node" / "bin")};
    if (const char* own = std::getenv("PATH")) {
        std::string_view rest(own);
        while (true) {
            const auto colon = rest.find(':');
            // The last entry has no colon after it, and substr then takes the whole rest. Empty
            // entries are kept, so /usr/bin::/bin comes out as it went in.
            entries.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // A colon cannot be escaped in PATH and would split the entry in two. Only the two home
        // entries can hold one, as the inherited ones were cut at colons.
        if (entries[i].find(':') != std::string::npos) {
            return std::unexpected(
                CliError::environment("Could not construct PATH: path segment contains separator `:`"));
        }
        if (i != 0) joined += ':';
        joined += entries[i];
    }
    return joined;
}

// Picks the program named in the environment, else the launcher in the home, else the bare name.
// The choice is made once: if the chosen program fails its trial run, the next one is not tried.
std::expected<TarnwickCli, CliError> TarnwickCli::discover() {
    auto home = tarnwick_home();
    if (!home) return std::unexpected(std::move(home.error()));

    std::filesystem::path program;
    bool managed = true;
    if (const char* named = std::getenv("TARNWICK_DESKTOP_CLI")) {
        program = named;
        managed = false;
    } else {
        auto launcher = *home / "bin" / "tarnwick";
        std::error_code ec;
        program = std::filesystem::is_regular_file(launcher, ec) ? launcher : std::filesystem::path("tarnwick");
    }

    TarnwickCli cli(std::move(program), std::move(*home), managed);
    if (auto verified = cli.verify(); !verified) {
        // For the bare name any failure, a bad exit status included, is reported as not found; a
        // program given by another path keeps its own error.
        if (cli.program() == std::filesystem::path("tarnwick")) return std::unexpected(CliError::not_found());
        return std::unexpected(std::move(verified.error()));
    }
    return cli;
}

std::expected<TarnwickCli, CliError> TarnwickCli::browser_runtime(std::filesystem::path home) {
    // Built before home is moved into the object. Unlike discover, this has no fallback to the
    // bare name.
    auto program = home / "bin" / "tarnwick";
    TarnwickCli cli(std::move(program), std::move(home), true);
    if (auto verified = cli.verify(); !verified) return std::unexpected(std::move(verified.error()));
    return cli;
}

std::expected<void, CliError> TarnwickCli::verify() const {
    auto run = output({"--version"});
    if (!run) return std::unexpected(std::move(run.error()));
    if (!run->status.success()) {
        return std::unexpected(CliError::io(fmt::format("Tarnwick CLI exited with {}", run->status.to_string())));
    }
    return {};
}

// The prefix is optional: both Tarnwick 1.2.3 (x) and 1.2.3 give the word 1.2.3, which must equal
// the expected text exactly, so 1.2 does not match. A program that cannot run or exits with
// failure is simply no match.
bool TarnwickCli::matches_version(std::string_view expected) const {
    auto run = output({"--version"});
    if (!run || !run->status.success()) return false;
    const std::string text = base::utf8_lossy(run->stdout_bytes);
    std::string_view rest = base::trim_white_space(text);
    constexpr std::string_view prefix = "Tarnwick ";
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    // What follows the prefix may itself start with white space; words are separated by any run of it.
    rest = base::trim_start(rest);
    const auto word = first_word(rest);
    return !word.empty() && word == expected;
}

// A failing exit status is not an error here: it is returned with both streams, and verify,
// matches_version and json judge it themselves.
std::expected<CliOutput, CliError> TarnwickCli::output(const std::vector<std::string>& args) const {
    auto path = command_path(home_);
    if (!path) return std::unexpected(std::move(path.error()));

    base::Command command(program_.native(), args);
    command.env("PATH", std::move(*path));
    command.stdin_to(base::Stdio::Null);

    // The whole output is wanted, however long: the program's answers are read in full.
    base::CaptureLimits limits{std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()};
    auto run = base::run_captured_blocking(std::move(command), limits);
    if (!run) {
        if (run.error().stage == base::RunError::Stage::Spawn) {
            // Only a failed start marks the program unavailable; in the other case the program did
            // start.
            available_->store(false);
            return std::unexpected(
                CliError::io(fmt::format("Failed to run Tarnwick CLI: {}", run.error().error.message)));
        }
        return std::unexpected(
            CliError::io(fmt::format("Failed to read Tarnwick CLI output: {}", run.error().error.message)));
    }
    return CliOutput{run->status, std::move(run->out.bytes), std::move(run->err.bytes)};
}

std::expected<nlohmann::json, CliError> TarnwickCli::json(const std::vector<std::string>& args) const {
    auto run = output(args);
    if (!run) return std::unexpected(std::move(run.error()));
    if (!run->status.success()) {
        // Standard error is preferred, then standard output, and the bare exit status is used only
        // when neither has a line that is not blank.
        if (auto tail = output_tail(run->stderr_bytes)) return std::unexpected(CliError::command_failed(*tail));
        if (auto tail = output_tail(run->stdout_bytes)) return std::unexpected(CliError::command_failed(*tail));
        return std::unexpected(
            CliError::command_failed(fmt::format("Tarnwick CLI exited with {}", run->status.to_string())));
    }
    auto value = base::json::parse(run->stdout_bytes);
    if (!value) return std::unexpected(invalid_json(value.error().message));
    return std::move(*value);
}

std::expected<nlohmann::json, CliError> TarnwickCli::bounded_json(const std::vector<std::string>& args,
                                                                  const BoundedSpawner& spawner,
                                                                  const BoundedLimits& limits) const {
    auto path = command_path(home_);
    if (!path) return std::unexpected(std::move(path.error()));
    base::Command command(program_.native(), args);
    command.env("PATH", std::move(*path));
    command.stdin_to(base::Stdio::Null);

    auto capture = create_capture_file();
    if (!capture) return std::unexpected(std::move(capture.error()));
    const int ours = (*capture)->file.get();

    // The child gets a duplicate, so this one can be closed after the start while the capture
    // object keeps its own descriptor for the size checks and the final read.
    base::UniqueFd theirs(::fcntl(ours, F_DUPFD_CLOEXEC, 0));
    if (!theirs) {
        return std::unexpected(
            CliError::io(fmt::format("Could not capture Chrome setup: {}", base::os_error_text(errno))));
    }
    command.env("TARNWICK_NO_RESPAWN", "1");
    command.stdout_to_fd(theirs.get());
    command.stderr_to(base::Stdio::Null);

    auto started = spawner(command);
    // The child has its own copy now; ours would only keep the file open for nothing.
    theirs.reset();
    if (!started) return std::unexpected(CliError::io(std::move(started.error())));
    base::Child& child = *started;

    const auto exceeded = [] { return CliError::invalid_output("Chrome setup output exceeded its limit."); };
    const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
    // When the loop ends, exactly one of these is set: status if the child's exit was seen,
    // stopped if the wait was given up.
    std::optional<base::ExitStatus> status;
    std::optional<CliError> stopped;
    while (true) {
        struct stat st {};
        if (::fstat(ours, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > limits.max_output_bytes) {
            stopped = exceeded();
            break;
        }
        // The order decides ties: excess output wins over an exit, and an exit wins over a stop
        // request or a passed deadline, so a child that finished late is still read.
        auto seen = child.try_wait();
        if (!seen) {
            stopped = CliError::io(fmt::format("Could not wait for Chrome setup: {}", seen.error().message));
            break;
        }
        if (*seen) {
            status = **seen;
            break;
        }
        if (limits.stop && limits.stop()) {
            stopped = CliError::io("Chrome setup was stopped.");
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            stopped = CliError::command_failed("Chrome setup timed out; retry with tarnwick browser extension install.");
            break;
        }
        std::this_thread::sleep_for(limits.poll_interval);
    }
    // The child is killed and then waited for, so that it neither goes on writing nor remains as a
    // zombie.
    if (!status) {
        (void)child.kill();
        (void)child.wait_blocking();
    }
    if (stopped) return std::unexpected(std::move(*stopped));
    if (!status->success()) return std::unexpected(CliError::command_failed("Chrome setup process failed."));

    // The child may have written more between the last size check and its exit. One byte beyond
    // the limit is enough to tell: with a limit of 100, 101 bytes read mean too much.
    auto bytes = read_from_start(ours, limits.max_output_bytes + 1);
    if (!bytes) {
        return std::unexpected(
            CliError::io(fmt::format("Could not read Chrome setup: {}", base::os_error_text(bytes.error()))));
    }
    if (bytes->size() > limits.max_output_bytes) return std::unexpected(exceeded());
    // Passed on as the program wrote it, so only the syntax is judged here.
    auto value = base::json::parse(*bytes, base::json::ParseOptions{.refuse_duplicate_keys = false});
    if (!value) return std::unexpected(CliError::invalid_output("Chrome setup returned no valid result."));
    return std::move(*value);
}

}  // namespace cli

/*
 * Turns a record of runtime, entry script and purpose into a shell script and back, and replaces
 * the script on disk only after comparing it with what was read. Reading goes through parse_record
 * to render, whose output must equal the file; a file without the marker is tested for the
 * installer's form instead. install_launcher and bind_runtime validate the runtime, obtain a
 * LauncherFile and pass it through publish_launcher to write_launcher, which holds the target
 * against the content in that LauncherFile. A change to the text that render produces therefore
 * also changes which existing files are recognised.
 */
#include "runtime/launcher.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"

namespace runtime_action {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
// Takes errno by value, so it is read before destructors on the return path close a descriptor or
// unlink a file and overwrite it.
std::unexpected<std::string> fail_errno(int error) { return std::unexpected(base::os_error_text(error)); }

// An absent path is written as an explicit null, so its key stays in the record;
// read_optional_path turns the null back into none.
nlohmann::ordered_json optional_path(const std::optional<fs::path>& path) {
    if (!path) return nullptr;
    return path->native();
}

// Reads an optional path value: missing or null is none; anything but a string refuses the record.
std::expected<std::optional<fs::path>, std::string> read_optional_path(const nlohmann::ordered_json& object,
                                                                       std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<fs::path>{};
    if (!found->is_string()) return fail(fmt::format("invalid type for `{}`", key));
    return std::optional<fs::path>(found->get<std::string>());
}

std::expected<fs::path, std::string> read_path(const nlohmann::ordered_json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) return fail(fmt::format("missing field `{}`", key));
    if (!found->is_string()) return fail(fmt::format("invalid type for `{}`", key));
    return fs::path(found->get<std::string>());
}

// The text from the first line feed to the next (or to the end), without its line ending; none without a line feed.
std::optional<std::string_view> second_line(std::string_view text) {
    const auto first = text.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(first + 1);
    const auto end = rest.find('\n');
    // A carriage return is dropped only where a line feed follows it. A text that ends right after
    // its first line feed gives an empty view, not none.
    if (end != std::string_view::npos) {
        rest = rest.substr(0, end);
        if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    }
    return rest;
}

// Derives home from the launcher's own location, so /h/bin/tarnwick gives /h, and compares the
// text with the exact script for that home. Another shape is none, but a matching text whose entry
// cannot be resolved is a failure, so a missing entry script is reported and not taken for a
// foreign file.
Recognition recognise_installer_form(const fs::path& path, const std::string& content) {
    const auto folder = path.parent_path();
    const auto home = folder.parent_path();
    // A bare name, or a relative path with a single folder, has no home to derive, and the root is
    // its own parent.
    if (folder.empty() || home.empty() || folder == path) return fail(changed_sentence);

    const std::string head = "#!/usr/bin/env bash\nset -euo pipefail\nexec \"" + home.native() +
                             "/tools/node/bin/node\" \"";
    constexpr std::string_view tail = "\" \"$@\"\n";
    std::string_view text = content;
    // The head ends with the same three characters that begin the tail, so a text with no entry
    // could match both by overlapping. The size test excludes that and keeps the length
    // subtraction below from wrapping around.
    if (!text.starts_with(head) || !text.ends_with(tail) || text.size() < head.size() + tail.size()) {
        return std::optional<LauncherFile>{};
    }
    const auto entry = text.substr(head.size(), text.size() - head.size() - tail.size());
    // The entry stands in double quotes in a bash line. A character that would end the quotes or
    // start an expansion or escape means the text cannot be taken literally as a path.
    if (entry.size() < 14 || !entry.ends_with("/dist/entry.js") ||
        entry.find_first_of(std::string_view("\n\r$`\"\\")) != std::string_view::npos) {
        return std::optional<LauncherFile>{};
    }

    std::error_code error;
    const auto canonical_entry = fs::canonical(fs::path(entry), error);
    if (error) return std::unexpected(base::os_error_text(error));
    const auto canonical_home = fs::canonical(home, error);
    if (error) return std::unexpected(base::os_error_text(error));
    auto [home_end, entry_at] =
        std::mismatch(canonical_home.begin(), canonical_home.end(), canonical_entry.begin(), canonical_entry.end());
    (void)entry_at;
    if (home_end != canonical_home.end()) return std::optional<LauncherFile>{};
    // Keeps the resolved entry, not the script's spelling. There is no record, so publish_launcher
    // finds no retention to carry over.
    return std::optional<LauncherFile>(LauncherFile{path, content, canonical_entry, std::nullopt});
}

// Compares whole path parts, not characters: /srv/home2/x is not inside /srv/home, because home2
// and home differ as parts. A path counts as inside itself. Dot-dot parts are not resolved, so
// both arguments must be canonical, as install_launcher makes them.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    (void)inner_at;
    return outer_end == outer.end();
}

// Removes the temporary file whatever the publication's outcome, unless the rename took it into place.
class TemporaryName {
 public:
    explicit TemporaryName(fs::path path) : path_(std::move(path)) {}
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() {
        if (!renamed_) ::unlink(path_.c_str());
    }
    const fs::path& path() const noexcept { return path_; }
    // Call this only once the rename has succeeded; earlier, a failed rename would leave the
    // temporary file behind.
    void renamed() noexcept { renamed_ = true; }

 private:
    fs::path path_;
    bool renamed_ = false;
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    if (const int error = base::write_fully(fd, bytes); error != 0) return fail_errno(error);
    return {};
}

}  // namespace

// parse_record accepts exactly these two words, so both must change together, and launchers on
// disk that carry an old word would no longer be recognised.
std::string_view purpose_name(Purpose purpose) noexcept {
    return purpose == Purpose::Browser ? "browser" : "gateway";
}

fs::path launcher_path(const fs::path& home) { return home / "bin" / "tarnwick"; }

std::expected<std::string, std::string> quote(const fs::path& path) {
    const std::string& text = path.native();
    // The length 3 is given because the set begins with a NUL, which would otherwise end the
    // literal at once.
    if (!base::is_valid_utf8(text) || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
        return fail(unquotable_sentence);
    }
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'. Dollar signs and backslashes
        // need no treatment.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// Keys keep their insertion order. Swapping two assignments would change the bytes and make
// existing launchers fail the comparison in read_launcher_path.
std::expected<std::string, std::string> record_json(const Launcher& launcher) {
    nlohmann::ordered_json record;
    record["purpose"] = purpose_name(launcher.purpose);
    nlohmann::ordered_json runtime;
    runtime["bun"] = launcher.runtime.bun.native();
    runtime["sqlite"] = optional_path(launcher.runtime.sqlite);
    record["runtime"] = std::move(runtime);
    record["entry"] = launcher.entry.native();
    // Unlike sqlite, an absent retention is left out altogether. A file whose record says null
    // here still parses, but renders without the key and so is not recognised.
    if (launcher.retention) {
        nlohmann::ordered_json retention;
        retention["current"] = launcher.retention->current.native();
        retention["previous"] = optional_path(launcher.retention->previous);
        record["retention"] = std::move(retention);
    }
    // dump throws on strings that are not UTF-8. It also escapes line feeds, which keeps the
    // record on one line even for the retention paths, which do not pass through quote.
    try {
        return record.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

std::expected<Launcher, std::string> parse_record(std::string_view json) {
    auto value = base::json::parse_ordered(json);
    if (!value) return fail(value.error().message);
    if (!value->is_object()) return fail("a launcher record is an object");
    Launcher launcher;

    auto purpose = value->find("purpose");
    if (purpose == value->end() || !purpose->is_string()) return fail("missing or invalid `purpose`");
    if (*purpose == "gateway") launcher.purpose = Purpose::Gateway;
    else if (*purpose == "browser") launcher.purpose = Purpose::Browser;
    else return fail("unknown purpose");

    auto runtime = value->find("runtime");
    if (runtime == value->end() || !runtime->is_object()) return fail("missing or invalid `runtime`");
    auto bun = read_path(*runtime, "bun");
    if (!bun) return std::unexpected(bun.error());
    auto sqlite = read_optional_path(*runtime, "sqlite");
    if (!sqlite) return std::unexpected(sqlite.error());
    launcher.runtime = BundledRuntime{std::move(*bun), std::move(*sqlite)};

    auto entry = read_path(*value, "entry");
    if (!entry) return std::unexpected(entry.error());
    launcher.entry = std::move(*entry);

    auto retention = value->find("retention");
    // Missing and null both leave retention unset; in an object, current is required and previous
    // is not.
    if (retention != value->end() && !retention->is_null()) {
        if (!retention->is_object()) return fail("invalid `retention`");
        auto current = read_path(*retention, "current");
        if (!current) return std::unexpected(current.error());
        auto previous = read_optional_path(*retention, "previous");
        if (!previous) return std::unexpected(previous.error());
        launcher.retention = RuntimeRetention{std::move(*current), std::move(*previous)};
    }
    return launcher;
}

// With bun /r/bun, entry /h/e.js and no sqlite, there is no export line and the last line is exec
// '/r/bun' --no-install '/h/e.js' "$@".
std::expected<std::string, std::string> render(const Launcher& launcher) {
    std::string sqlite_line;
    if (launcher.runtime.sqlite) {
        auto quoted = quote(*launcher.runtime.sqlite);
        if (!quoted) return std::unexpected(quoted.error());
        sqlite_line = "export TARNWICK_SQLITE_LIBRARY=" + *quoted + "\n";
    }
    auto json = record_json(launcher);
    if (!json) return std::unexpected(json.error());
    auto bun = quote(launcher.runtime.bun);
    if (!bun) return std::unexpected(bun.error());
    auto entry = quote(launcher.entry);
    if (!entry) return std::unexpected(entry.error());
    // The order of the lines matters. The marker must be on the second line, where second_line
    // looks, and the unset must precede the export or it would remove the value just set.
    return fmt::format("#!/bin/sh\n{}{}\nunset TARNWICK_SQLITE_LIBRARY LD_LIBRARY_PATH\n{}exec {} --no-install {} ",
                       launcher_marker, *json, sqlite_line, *bun, *entry) +
           "\"$@\"\n";
}

std::expected<void, std::string> validate_runtime(const BundledRuntime& runtime) {
    auto check = [](const fs::path& path) -> std::expected<void, std::string> {
        if (!path.is_absolute()) return fail(runtime_paths_sentence);
        struct stat info {};
        // stat follows links, so a link to a regular file passes here; the comparison with the
        // canonical path below refuses it, as it does a link or dot-dot part among the folders.
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return fail(runtime_paths_sentence);
        std::error_code error;
        const auto canonical = fs::canonical(path, error);
        if (error) return std::unexpected(base::os_error_text(error));
        if (canonical != path) return fail(runtime_paths_sentence);
        return {};
    };
    if (auto bun = check(runtime.bun); !bun) return bun;
    if (runtime.sqlite) return check(*runtime.sqlite);
    return {};
}

std::expected<std::string, std::string> read_regular(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail_errno(errno);
    // lstat examines the name itself, so a link is refused here; O_NOFOLLOW refuses one put in
    // place after this look.
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(max_launcher_bytes)) return fail(changed_sentence);
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return fail_errno(errno);
    // The file may grow between the inspection and the read; one byte past the limit tells.
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // Exactly 65536 bytes pass. Testing after each block means at most 65536 + 8192 = 73728
        // bytes are held, however much the file grows.
        if (bytes.size() > max_launcher_bytes) return fail(changed_sentence);
    }
    return bytes;
}

Recognition read_launcher_path(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail_errno(errno);
    // read_regular makes the same tests but reports a failure. Made here first, they turn a
    // folder, a link or an oversized file into none, for which callers have their own sentence.
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(max_launcher_bytes)) {
        return std::optional<LauncherFile>{};
    }
    auto content = read_regular(path);
    if (!content) return std::unexpected(content.error());
    if (!base::is_valid_utf8(*content)) return std::optional<LauncherFile>{};

    auto line = second_line(*content);
    // A file with the marker is judged by its record alone; when that does not parse, the
    // installer's form is not tried.
    if (line && !line->empty() && line->starts_with(launcher_marker)) {
        auto record = parse_record(line->substr(launcher_marker.size()));
        if (!record) return std::optional<LauncherFile>{};
        auto rendered = render(*record);
        // A hand edit outside the record, such as an added export line, makes the texts differ, so
        // the launcher is not recognised and a later rebinding does not discard the edit.
        if (!rendered || *rendered != *content) return std::optional<LauncherFile>{};
        auto entry = record->entry;
        return std::optional<LauncherFile>(LauncherFile{path, std::move(*content), std::move(entry), std::move(*record)});
    }
    return recognise_installer_form(path, *content);
}

Recognition read_launcher(const cli::TarnwickCli& handle) {
    if (!handle.managed() || handle.program() != launcher_path(handle.home())) return std::optional<LauncherFile>{};
    return read_launcher_path(handle.program());
}

std::expected<void, std::string> write_launcher(const LauncherFile& file, const Launcher& launcher) {
    auto rendered = render(launcher);
    if (!rendered) return std::unexpected(rendered.error());
    // Nothing needs writing, yet the target is read again, so that success does not rest on the
    // earlier read alone.
    if (*rendered == file.content) {
        auto now = read_regular(file.path);
        if (!now) return std::unexpected(now.error());
        if (*now != file.content) return fail(changed_sentence);
        return {};
    }

    const auto folder = file.path.parent_path();
    // Placed in the target's own folder because rename cannot cross file systems. Declared before
    // the steps that can fail, so their early returns remove the file.
    TemporaryName temporary(folder / (std::string(temporary_prefix) + base::uuid_v4()));
    {
        base::UniqueFd fd(
            ::open(temporary.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
        if (fd.get() < 0) return fail_errno(errno);
        if (auto written = write_all(fd.get(), *rendered); !written) return written;
        // Flushed before the rename; otherwise a crash could leave the final name on an empty or
        // partial script.
        if (::fsync(fd.get()) != 0) return fail_errno(errno);
        if (::close(fd.release()) != 0) return fail_errno(errno);
    }

    // Done after the slow writing, to keep the time between this look and the rename short. A
    // recognised launcher is never empty, so empty content stands for one to be created, whose
    // name must still be free.
    if (!file.content.empty()) {
        auto now = read_regular(file.path);
        if (!now) return std::unexpected(now.error());
        if (*now != file.content) return fail(changed_sentence);
    } else {
        struct stat info {};
        if (::lstat(file.path.c_str(), &info) == 0) return fail(changed_sentence);
    }

    if (::rename(temporary.path().c_str(), file.path.c_str()) != 0) return fail_errno(errno);
    temporary.renamed();
    return {};
}

std::expected<void, std::string> publish_launcher(const LauncherFile& file, const BundledRuntime& runtime,
                                                  Purpose purpose) {
    // The entry comes from the file and not from its old record, because install_launcher may have
    // replaced it.
    Launcher record{purpose, runtime, file.entry, file.launcher ? file.launcher->retention : std::nullopt};
    return write_launcher(file, record);
}

std::expected<void, std::string> install_launcher(const fs::path& home, const BundledRuntime& runtime,
                                                  const fs::path& entry, Purpose purpose) {
    // These checks precede the creation of the folder, so a refused runtime or a foreign entry
    // leaves the disk unchanged. Resolving home also requires that it exists already.
    if (auto valid = validate_runtime(runtime); !valid) return valid;
    std::error_code error;
    const auto canonical_entry = fs::canonical(entry, error);
    if (error) return std::unexpected(base::os_error_text(error));
    const auto canonical_home = fs::canonical(home, error);
    if (error) return std::unexpected(base::os_error_text(error));
    if (!lies_inside(canonical_entry, canonical_home)) return fail(foreign_entry_sentence);

    const auto path = launcher_path(home);
    const auto folder = path.parent_path();
    if (folder.empty()) return fail(changed_sentence);
    fs::create_directories(folder, error);
    if (error) return std::unexpected(base::os_error_text(error));

    LauncherFile file;
    struct stat info {};
    // Only a missing name leads to creation. A dangling link exists for lstat, so it goes to
    // read_launcher_path, which gives none and ends in the refusal below.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        file = LauncherFile{path, {}, canonical_entry, std::nullopt};
    } else {
        auto found = read_launcher_path(path);
        if (!found) return std::unexpected(found.error());
        if (!*found) return fail(existing_unrecognised_sentence);
        file = std::move(**found);
        // A takeover also moves the launcher to the given entry. The content stays as read, since
        // write_launcher compares it with the target.
        file.entry = canonical_entry;
    }
    return publish_launcher(file, runtime, purpose);
}

std::expected<void, std::string> bind_runtime(const cli::TarnwickCli& handle, const BundledRuntime& runtime,
                                              Purpose purpose) {
    if (auto valid = validate_runtime(runtime); !valid) return valid;
    // A missing launcher is a failure here and is not created. An installer's launcher is found
    // too, and publishing rewrites it in the managed form.
    auto found = read_launcher(handle);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail(unrecognised_sentence);
    return publish_launcher(**found, runtime, purpose);
}

}  // namespace runtime_action

// The managed launcher "bin/tarnwick" in the family home folder: a small /bin/sh script that runs a seeded Bun
// executable on the family package's entry script, with a marker line holding a JSON record of what it binds.
// The record lets later operations recognise the launcher as ours, rebind it to another runtime and know which
// seeded runtimes the cleanup must spare. A launcher written by the installation script (bash running the home's
// own Node) is recognised too, so that it can be taken over.
//
// Every call blocks and touches only the file system; none starts a child. Failures are one English sentence.
// No lock is taken: a concurrent writer is caught by re-reading the target directly before the atomic rename.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/tarnwick_cli.hpp"

namespace runtime_action {

// A seeded runtime that a launcher or the gateway service runs on.
struct BundledRuntime {
    std::filesystem::path bun;                    // the Bun executable; absolute
    std::optional<std::filesystem::path> sqlite;  // handed over as TARNWICK_SQLITE_LIBRARY; absolute
    friend bool operator==(const BundledRuntime&, const BundledRuntime&) = default;
};

// Which seeded runtimes the launcher's owner still relies on; set by the switch-over, only carried along here.
struct RuntimeRetention {
    std::filesystem::path current;                  // the Bun executable the service was last switched to
    std::optional<std::filesystem::path> previous;  // what the service ran before that switch
    friend bool operator==(const RuntimeRetention&, const RuntimeRetention&) = default;
};

// Who bound the launcher; recorded, never changes the script.
enum class Purpose { Gateway, Browser };
// "gateway" or "browser".
std::string_view purpose_name(Purpose purpose) noexcept;

// The record on the marker line.
struct Launcher {
    Purpose purpose = Purpose::Gateway;
    BundledRuntime runtime;
    std::filesystem::path entry;  // the package's entry script; absolute
    std::optional<RuntimeRetention> retention;
    friend bool operator==(const Launcher&, const Launcher&) = default;
};

// A launcher as found on disk, or about to be created.
struct LauncherFile {
    std::filesystem::path path;  // "bin/tarnwick" under the home folder
    std::string content;         // the whole file as read; empty for a launcher not yet created
    std::filesystem::path entry;  // the entry script it runs (canonical for an installer's launcher)
    std::optional<Launcher> launcher;  // absent for an installer's launcher and for one not yet created
};

inline constexpr std::string_view launcher_marker = "# Tarnwick-Brannic runtime v1 ";
inline constexpr std::size_t max_launcher_bytes = 65536;
inline constexpr std::string_view temporary_prefix = ".tarnwick-brannic-launcher-";

inline constexpr std::string_view changed_sentence =
    "The Gateway runtime or service definition changed. Its current selection was preserved; inspect it before "
    "retrying.";
inline constexpr std::string_view unquotable_sentence = "Runtime paths must be single-line UTF-8.";
inline constexpr std::string_view runtime_paths_sentence = "Bundled runtime paths must be immutable, absolute files.";
inline constexpr std::string_view foreign_entry_sentence = "The CLI entry point must belong to its managed installation.";
inline constexpr std::string_view existing_unrecognised_sentence =
    "The existing CLI launcher is not a recognized managed installation.";
inline constexpr std::string_view unrecognised_sentence = "The CLI launcher is not a recognized managed installation.";

// The launcher location: `home` joined with "bin/tarnwick".
std::filesystem::path launcher_path(const std::filesystem::path& home);

// The path in single quotes for /bin/sh ('\'' for each quote inside); refuses non-UTF-8, NUL, LF and CR.
std::expected<std::string, std::string> quote(const std::filesystem::path& path);
// The record as one compact JSON object in its fixed key order; fails on a path that is not UTF-8.
std::expected<std::string, std::string> record_json(const Launcher& launcher);
// Reads a record's JSON; unknown keys are ignored, optional values may be null or missing.
std::expected<Launcher, std::string> parse_record(std::string_view json);
// The managed script's exact text.
std::expected<std::string, std::string> render(const Launcher& launcher);

// `bun`, and `sqlite` when present: absolute, a regular file, and already in canonical form.
std::expected<void, std::string> validate_runtime(const BundledRuntime& runtime);

// A regular file (a final link is not followed) of at most 65536 bytes, read whole.
std::expected<std::string, std::string> read_regular(const std::filesystem::path& path);

// A failure sentence; nothing recognised (none); or the recognised launcher.
using Recognition = std::expected<std::optional<LauncherFile>, std::string>;
// Recognises the managed form (its record renders back to the file byte for byte) or the installer's form (entry
// inside the home folder, which is the parent of the launcher's folder).
Recognition read_launcher_path(const std::filesystem::path& path);
// Looks only when the handle is managed and its program is its home's launcher location.
Recognition read_launcher(const cli::TarnwickCli& handle);

// Replaces the file's content with the record's rendering through a temporary file and one rename, unless the file
// changed since it was read (or, for a file being created, appeared meanwhile).
std::expected<void, std::string> write_launcher(const LauncherFile& file, const Launcher& launcher);
// Writes {purpose, runtime, the file's entry, the file's record's retention}.
std::expected<void, std::string> publish_launcher(const LauncherFile& file, const BundledRuntime& runtime,
                                                  Purpose purpose);
// Creates the launcher below `home`, or takes over a recognised one, bound to `runtime` on `entry`.
std::expected<void, std::string> install_launcher(const std::filesystem::path& home, const BundledRuntime& runtime,
                                                  const std::filesystem::path& entry, Purpose purpose);
// Rebinds the handle's recognised launcher to `runtime`, keeping its entry script.
std::expected<void, std::string> bind_runtime(const cli::TarnwickCli& handle, const BundledRuntime& runtime,
                                              Purpose purpose);

}  // namespace runtime_action

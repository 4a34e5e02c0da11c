// The runtime payload a build may carry (a Bun executable and, as a rule, the family's gateway package, described by
// a manifest fixed into the program) and its seeding into the family home's runtime store "tools/desktop-runtime".
// Each distinct payload gets one runtime folder named after the digest of its manifest text; it is filled once in
// a staging folder, moved into place complete by one rename, made read-only and never changed again; later calls
// only verify it. A folder that fails verification is reported and left alone, never repaired.
//
// Every call blocks its thread; failures are one English sentence. Nothing is locked: two seedings may race, and
// the first rename wins.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/launcher.hpp"

namespace app_framework {
class App;
}

namespace bundled_runtime {

using runtime_action::BundledRuntime;

// The package's entry script inside a runtime folder.
inline constexpr std::string_view GATEWAY_ENTRY = "package/node_modules/tarnwick/tarnwick.mjs";
// What every listed file of the resource copy begins with on Linux; the digest covers what follows it.
inline constexpr std::string_view ENVELOPE_HEADER = "TARNWICK-BUN-RUNTIME-V1\n";
// The manifest text this build carries: "{}\n" when it carries no payload.
extern const std::string_view MANIFEST_TEXT;

inline constexpr std::string_view no_runtime_sentence = "This build has no embedded runtime.";
inline constexpr std::string_view no_runtime_long_sentence =
    "This build has no embedded runtime. Stage a runtime payload folder and configure the build with "
    "ORMEL_RUNTIME_PAYLOAD naming it before rebuilding.";
inline constexpr std::string_view identity_sentence = "Embedded runtime identity does not match this app platform.";
inline constexpr std::string_view redirected_folder_sentence = "Embedded runtime directory is redirected.";
inline constexpr std::string_view unexpected_files_sentence =
    "Embedded runtime contains redirected or unexpected files.";
inline constexpr std::string_view file_set_sentence =
    "Embedded runtime manifest or file set changed; reinstall the app.";
inline constexpr std::string_view envelope_sentence = "Embedded Bun resource envelope changed; reinstall the app.";
inline constexpr std::string_view revision_sentence = "Embedded Bun did not report the admitted fork revision.";
inline constexpr std::string_view home_path_sentence = "The Tarnwick home must be an absolute, non-traversing path.";

struct Manifest {
    std::string tag;
    std::string commit;    // 40 hexadecimal digits: Bun's answer to "-p Bun.revision"
    std::string revision;  // Bun's answer to "--revision"
    std::string platform;
    std::string arch;
    std::map<std::string, std::string> files;  // path relative to the payload folder -> SHA-256 in hex
    std::optional<bool> authenticode_signed;
    std::optional<bool> test_only;
};

// Strict: unknown, repeated or missing keys and wrong JSON types are refused (the text is not shown to anybody).
std::expected<Manifest, std::string> read_manifest(std::string_view text);
// Platform, architecture, tag, commit and file list admitted for this program.
std::expected<void, std::string> validate_manifest(const Manifest& manifest);
// "tools/desktop-runtime/<digest>" (payload with the package) or "tools/desktop-runtime/<tag>-<digest>" below `home`.
std::filesystem::path runtime_directory(const std::filesystem::path& home, std::string_view manifest_text,
                                        const Manifest& manifest);
// Every ancestor from the root down must be a real folder; a missing one is created.
std::expected<void, std::string> ensure_directory(const std::filesystem::path& path);

// The proper ancestors of every key ("bin" for "bin/bun"), sorted, without repeats.
std::set<std::string> payload_directories(const Manifest& manifest);
// Exactly the listed files, their folders and "manifest.json", no links or special files, the manifest text byte
// for byte and every digest; `envelope` expects the header before each listed file's content (resource copy).
std::expected<void, std::string> verify_payload(const std::filesystem::path& folder, std::string_view manifest_text,
                                                const Manifest& manifest, bool envelope);
// Runs Bun with "--revision", then "-p Bun.revision", in an empty environment; the answers must be the manifest's.
std::expected<void, std::string> verify_revision(const std::filesystem::path& bun, const Manifest& manifest);

// Where seeding finds its payload and home: the build's manifest text unless a caller (a test) names another; an
// empty `home` means `cli::tarnwick_home`; an empty `resource_copy` means the resources cannot be resolved.
struct Source {
    std::string_view manifest_text = MANIFEST_TEXT;
    // The resolved resource copy, or the resolver's error text.
    std::function<std::expected<std::filesystem::path, std::string>()> resource_copy;
    // The family home folder, or the error text of `cli::tarnwick_home`.
    std::function<std::expected<std::filesystem::path, std::string>()> home;
};
// The build's payload as the application's path resolver finds it.
Source app_source(app_framework::App& app);
// The build's manifest, a resource copy at this folder, `cli::tarnwick_home` (tests and callers without an App).
Source folder_source(std::filesystem::path resource_copy, std::string_view manifest_text = MANIFEST_TEXT);

// Verifies the payload and seeds it once into the runtime store; later calls verify the seeded folder.
std::expected<BundledRuntime, std::string> seed(const Source& source);
std::expected<BundledRuntime, std::string> seed(app_framework::App& app);

// Nothing when the payload carries no gateway package; else the seeded runtime and the package's entry script.
using SeededPackage = std::optional<std::pair<BundledRuntime, std::filesystem::path>>;
std::expected<SeededPackage, std::string> seed_package(const Source& source);
std::expected<SeededPackage, std::string> seed_package(app_framework::App& app);

// The Bun path a seeding of this manifest would return; reads nothing from the disk.
std::expected<std::filesystem::path, std::string> expected_bun_path(const Source& source);
std::expected<std::filesystem::path, std::string> expected_bun_path();

}  // namespace bundled_runtime

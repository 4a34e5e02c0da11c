/*
 * Installs the bundled Bun runtime, with a gateway package when the manifest lists one, from the
 * app's resources into a folder under the home that is named after the manifest's digest. `seed`
 * parses and validates the manifest, checks the resource copy against it, and then either
 * re-verifies a target that is already there or has `seed_at` fill a staging folder, verify it,
 * run its Bun and rename it into place. A changed manifest therefore leads to a different folder
 * instead of an update in place. The manifest must be validated before its keys are joined to
 * paths, because the later steps use them as they are. `expected_bun_path` derives the same
 * location without looking at the payload.
 */
#include "runtime/bundled_runtime.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "app_framework/app.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "runtime/tarnwick_home.hpp"

#ifdef ORMEL_RUNTIME_MANIFEST_HEADER
// Generated from the payload folder named at configure time: defines `ormel_runtime_manifest_bytes`.
#include ORMEL_RUNTIME_MANIFEST_HEADER
#endif

namespace bundled_runtime {

namespace fs = std::filesystem;

#ifdef ORMEL_RUNTIME_MANIFEST_HEADER
// The length comes from the array and not from a terminator, because the folder name and the
// comparison in `verify_payload` both depend on the exact bytes.
const std::string_view MANIFEST_TEXT(reinterpret_cast<const char*>(ormel_runtime_manifest_bytes),
                                     sizeof ormel_runtime_manifest_bytes);
#else
// Parses as an object but has no `tag`, so `read_manifest` fails and `seed` reports that there is
// no runtime.
const std::string_view MANIFEST_TEXT = "{}\n";
#endif

namespace {

constexpr std::size_t block_bytes = 65536;
constexpr std::string_view sqlite_key = "lib/libsqlite3.dylib";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> fail_errno(int error) { return std::unexpected(base::os_error_text(error)); }

// Accepts both letter cases and also empty text, so the callers check the length as well. The
// parameter is an unsigned char because `isxdigit` is undefined for negative values.
bool is_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Gives two lower-case digits per byte, high half first: 0x0F becomes "0f". `verify_payload`
// compares this text directly with the manifest's digest.
std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    if (const int error = base::write_fully(fd, bytes); error != 0) return fail_errno(error);
    return {};
}

// Returns 0 at the end of the file and may return fewer bytes than asked for, so callers loop. A
// read interrupted by a signal is retried here.
std::expected<std::size_t, std::string> read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const auto got = ::read(fd, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail_errno(errno);
    }
}

// With `envelope`, checks the fixed header and returns the descriptor placed just behind it, so
// that `digest_rest` and `copy_rest` handle the payload without the header. Without it, the
// descriptor stands at the start of the file.
std::expected<base::UniqueFd, std::string> open_payload(const fs::path& path, bool envelope) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    if (!envelope) return fd;
    std::array<char, ENVELOPE_HEADER.size()> header{};
    std::size_t have = 0;
    // A single read may deliver part of the header, so the loop goes on until it is full; a file
    // that ends earlier is refused with the same sentence as a wrong header.
    while (have < header.size()) {
        auto got = read_some(fd.get(), header.data() + have, header.size() - have);
        if (!got || *got == 0) return fail(envelope_sentence);
        have += *got;
    }
    if (std::string_view(header.data(), header.size()) != ENVELOPE_HEADER) return fail(envelope_sentence);
    return fd;
}

// Every entry below `root`/`relative`, as paths relative to `root`; only folders and regular files are admitted.
std::expected<void, std::string> collect_files(const fs::path& root, const fs::path& relative,
                                               std::vector<fs::path>& found) {
    const auto folder = relative.empty() ? root : root / relative;
    DIR* raw = ::opendir(folder.c_str());
    if (!raw) return fail_errno(errno);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
    std::vector<fs::path> folders;
    for (;;) {
        // `readdir` returns null both at the end and on an error, and only a changed errno tells
        // them apart, so it is cleared before the call.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return fail_errno(errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const auto child = relative.empty() ? fs::path(name) : relative / name;
        struct stat info {};
        // The entry itself is examined and links are not followed, so a symbolic link ends in the
        // refusing branch below even when it points to a regular file.
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return fail_errno(errno);
        if (S_ISDIR(info.st_mode)) {
            // Folders are listed as well as files, so an extra empty folder also shows up as a
            // difference in `verify_payload`.
            found.push_back(child);
            folders.push_back(child);
        } else if (S_ISREG(info.st_mode)) {
            found.push_back(child);
        } else {
            return fail(unexpected_files_sentence);
        }
    }
    // Closed before descending, so the number of open directories does not grow with the depth of
    // the tree.
    dir.reset();
    for (const auto& child : folders) {
        if (auto deeper = collect_files(root, child, found); !deeper) return deeper;
    }
    return {};
}

std::expected<std::string, std::string> read_whole(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    std::string bytes;
    std::vector<char> buffer(block_bytes);
    for (;;) {
        auto got = read_some(fd.get(), buffer.data(), buffer.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return bytes;
        bytes.append(buffer.data(), *got);
    }
}

// Hashes from the descriptor's current position to the end, so a header that `open_payload` has
// consumed is not part of the digest.
std::expected<std::string, std::string> digest_rest(int fd) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<char> buffer(block_bytes);
    for (;;) {
        auto got = read_some(fd, buffer.data(), buffer.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;
        crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), *got);
    }
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return hex(digest.data(), digest.size());
}

// The kernel's file-to-file copy where it works, else a buffered copy.
std::expected<void, std::string> copy_rest(int from, int to) {
    bool kernel = true;
    std::vector<char> buffer;
    for (;;) {
        if (kernel) {
            // Null offsets make the call use and advance both descriptors' own positions. The copy
            // thus starts behind a consumed header, and the buffered copy can take over exactly
            // where this one stopped. One call moves at most 1 GiB, hence the loop.
            const auto copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (copied > 0) continue;
            if (copied == 0) return {};
            if (errno == EINTR) continue;
            // These errors mean that the kernel or the filesystems cannot do this kind of copy, so
            // the rest goes through the buffer; any other error ends the copy. The buffer gets its
            // size at the switch, so a kernel copy allocates none.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail_errno(errno);
            kernel = false;
            buffer.resize(block_bytes);
        }
        auto got = read_some(from, buffer.data(), buffer.size());
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return {};
        if (auto written = write_all(to, std::string_view(buffer.data(), *got)); !written) return written;
    }
}

// Syncing a file does not by itself make its name in the folder durable; syncing the folder does.
std::expected<void, std::string> fsync_folder(const fs::path& path) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    if (::fsync(fd.get()) != 0) return fail_errno(errno);
    return {};
}

BundledRuntime runtime_of(const fs::path& target, const Manifest& manifest) {
    BundledRuntime runtime{target / "bin" / "bun", std::nullopt};
    if (manifest.files.contains(std::string(sqlite_key))) runtime.sqlite = target / fs::path(sqlite_key);
    return runtime;
}

// Compares whole path components, so "/a/../b" is caught while "/a/..b" is not.
bool traverses(const fs::path& path) {
    return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

using Checker = std::function<std::expected<void, std::string>(const fs::path& bun, const Manifest& manifest)>;

// Fills the staging folder from the resource copy and moves it into place as the target.
std::expected<void, std::string> seed_at(const Manifest& manifest, const fs::path& staging, const fs::path& resources,
                                         std::string_view manifest_text, const Checker& checker, const fs::path& target,
                                         const fs::path& store) {
    // Linux payload files carry the envelope header in the resource copy. It is dropped while
    // copying, so the seeded files hold the bare payload.
    const bool envelope = manifest.platform == "linux";
    for (const auto& [key, digest] : manifest.files) {
        (void)digest;
        const auto destination = staging / fs::path(key);
        if (auto folder = ensure_directory(destination.parent_path()); !folder) return folder;
        auto source = open_payload(resources / fs::path(key), envelope);
        if (!source) return std::unexpected(source.error());
        // O_EXCL makes the open fail if the name already exists, so nothing that is already in the
        // staging folder is written over.
        base::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!out) return fail_errno(errno);
        if (auto copied = copy_rest(source->get(), out.get()); !copied) return copied;
        if (::fsync(out.get()) != 0) return fail_errno(errno);
        // Makes the file readable and executable but not writable. `fchmod` is not subject to the
        // umask, unlike the mode given to `open`, and the descriptor that is already open stays
        // usable.
        if (::fchmod(out.get(), 0555) != 0) return fail_errno(errno);
    }
    {
        base::UniqueFd out(::open((staging / "manifest.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!out) return fail_errno(errno);
        // Written byte for byte as given, because later verifications compare this file with the
        // manifest text.
        if (auto written = write_all(out.get(), manifest_text); !written) return written;
        if (::fsync(out.get()) != 0) return fail_errno(errno);
    }
    // Checks what was actually written, without envelopes this time. It comes before the checker
    // so that the binary is run after its digest has matched.
    if (auto verified = verify_payload(staging, manifest_text, manifest, false); !verified) return verified;
    if (auto checked = checker(staging / "bin" / "bun", manifest); !checked) return checked;

    const auto folders = payload_directories(manifest);
    // A parent's name is a prefix of its child's and sorts before it, so going backwards syncs
    // children first: "package/dist", then "package", then "bin". The staging folder itself
    // follows last.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (auto synced = fsync_folder(staging / fs::path(*it)); !synced) return synced;
    }
    if (auto synced = fsync_folder(staging); !synced) return synced;

    struct stat info {};
    // Another seeding may have finished in the meantime. Its folder is then verified and used, and
    // `seed` removes this staging folder.
    if (::lstat(target.c_str(), &info) == 0) return verify_payload(target, manifest_text, manifest, false);
    // Never replaces a folder that appeared since the inspection: that seeding's failure is reported instead.
    if (auto moved = base::rename_no_replace(staging, target); !moved) return fail(moved.error().message);
    // The rename changed the store folder, so that folder is synced to make the new name last.
    return fsync_folder(store);
}

// A `home` function set on the source takes precedence over the command line's own lookup.
std::expected<fs::path, std::string> home_of(const Source& source) {
    if (source.home) return source.home();
    auto home = cli::tarnwick_home();
    if (!home) return std::unexpected(home.error().to_string());
    return *home;
}

}  // namespace

// Checks the shape of the JSON, that is which fields exist and their types; whether the values are
// acceptable is left to `validate_manifest`. Unknown fields are refused too, so a misspelt
// optional field is an error instead of being passed over.
std::expected<Manifest, std::string> read_manifest(std::string_view text) {
    auto value = base::json::parse(text);
    if (!value) return fail(value.error().message);
    if (!value->is_object()) return fail("a manifest is an object");
    static constexpr std::array<std::string_view, 8> known{"tag",   "commit", "revision",           "platform",
                                                           "arch",  "files",  "authenticodeSigned", "testOnly"};
    for (const auto& [key, item] : value->items()) {
        (void)item;
        if (std::find(known.begin(), known.end(), key) == known.end()) return fail(fmt::format("unknown field `{}`", key));
    }
    Manifest manifest;
    for (auto [key, field] : {std::pair{"tag", &manifest.tag}, std::pair{"commit", &manifest.commit},
                              std::pair{"revision", &manifest.revision}, std::pair{"platform", &manifest.platform},
                              std::pair{"arch", &manifest.arch}}) {
        auto found = value->find(key);
        if (found == value->end()) return fail(fmt::format("missing field `{}`", key));
        if (!found->is_string()) return fail(fmt::format("invalid type for `{}`", key));
        *field = found->get<std::string>();
    }
    auto files = value->find("files");
    if (files == value->end()) return fail("missing field `files`");
    if (!files->is_object()) return fail("invalid type for `files`");
    for (const auto& [key, digest] : files->items()) {
        if (!digest.is_string()) return fail("invalid type for a file digest");
        manifest.files.emplace(key, digest.get<std::string>());
    }
    for (auto [key, field] : {std::pair{"authenticodeSigned", &manifest.authenticode_signed},
                              std::pair{"testOnly", &manifest.test_only}}) {
        auto found = value->find(key);
        // These two fields are optional: absent or null keeps the default of `Manifest`, while any
        // other non-boolean value is an error.
        if (found == value->end() || found->is_null()) continue;
        if (!found->is_boolean()) return fail(fmt::format("invalid type for `{}`", key));
        *field = found->get<bool>();
    }
    return manifest;
}

// Guards the later path building: the tag can become part of a folder name and the file keys are
// joined to the staging and target folders, so neither may lead elsewhere. All but the commit and
// digest checks are about names, platform or completeness, and no file is opened here.
std::expected<void, std::string> validate_manifest(const Manifest& manifest) {
    const auto& tag = manifest.tag;
    // The tag has to be one plain path component, so separators are excluded by the character set
    // and the two special names are excluded by hand.
    const bool tag_ok = !tag.empty() && tag != "." && tag != ".." &&
                        std::all_of(tag.begin(), tag.end(), [](unsigned char c) {
                            return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_';
                        });
    if (!tag_ok || manifest.platform != "linux" || manifest.arch != "x64") return fail(identity_sentence);
    if (manifest.commit.size() != 40 || !is_hex(manifest.commit) || manifest.revision.empty()) {
        return fail(identity_sentence);
    }
    // Together with the `bin/bun` check further down, a count of one means that `bin/bun` is the
    // sole file outside "package/".
    const auto outside = std::count_if(manifest.files.begin(), manifest.files.end(),
                                       [](const auto& file) { return !file.first.starts_with("package/"); });
    if (outside != 1) return fail(identity_sentence);
    const bool has_entry = manifest.files.contains(std::string(GATEWAY_ENTRY));
    for (const auto& [key, digest] : manifest.files) {
        (void)digest;
        if (!key.starts_with("package/")) continue;
        // Package files are accepted only when the gateway entry is among them, so a package
        // without its entry point fails here.
        if (!has_entry || key.find(':') != std::string::npos || key.find('\\') != std::string::npos) {
            return fail(identity_sentence);
        }
        std::string_view rest = key;
        // Takes the key apart at its slashes: "package/a//b" gives "package", "a" and an empty
        // segment, which is refused. A trailing slash leaves an empty last segment and fails the
        // same way.
        for (;;) {
            const auto slash = rest.find('/');
            const auto segment = rest.substr(0, slash);
            if (segment.empty() || segment == "." || segment == "..") return fail(identity_sentence);
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
    }
    // The loop above skips keys outside "package/"; they need no segment check because this line
    // fixes the one that is allowed.
    if (!manifest.files.contains("bin/bun")) return fail(identity_sentence);
    for (const auto& [key, digest] : manifest.files) {
        (void)key;
        // A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits.
        if (digest.size() != 64 || !is_hex(digest)) return fail(identity_sentence);
    }
    return {};
}

// The digest covers the raw text, so even a change of white space in the manifest selects another
// folder. With the gateway entry the name is the digest alone; without it, tag "v1" gives "v1-"
// followed by the digest.
fs::path runtime_directory(const fs::path& home, std::string_view manifest_text, const Manifest& manifest) {
    const auto digest = base::sha256_hex(manifest_text);
    const auto name = manifest.files.contains(std::string(GATEWAY_ENTRY)) ? digest : manifest.tag + "-" + digest;
    return home / "tools" / "desktop-runtime" / name;
}

// Creates missing folders from the top down and insists that existing ones are real folders. Since
// `lstat` does not follow links, a symbolic link anywhere along the path is refused, even one that
// leads to a folder.
std::expected<void, std::string> ensure_directory(const fs::path& path) {
    const auto parent = path.parent_path();
    // The recursion ends at the root, whose parent is itself, or at the empty parent of a relative
    // path.
    if (!parent.empty() && parent != path) {
        if (auto above = ensure_directory(parent); !above) return above;
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        return fail(fmt::format("Runtime directory is unavailable or redirected: {}", path.native()));
    }
    // Creating the folder makes sense only if nothing is there; another error, such as a denied
    // lookup, leaves that open and is reported.
    if (errno != ENOENT) return fail(fmt::format("Runtime directory is unavailable or redirected: {}", path.native()));
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int error = errno;
    // A concurrent seeding may have made the same folder a moment ago; a real folder is all that is needed.
    if (error == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return fail_errno(error);
}

// Lists all ancestor folders of the files: "package/dist/a.js" yields "package" and
// "package/dist". The set removes repeats and keeps parents before their children, an order that
// `seed_at` relies on.
std::set<std::string> payload_directories(const Manifest& manifest) {
    std::set<std::string> folders;
    for (const auto& [key, digest] : manifest.files) {
        (void)digest;
        for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            // A slash in first place would give an empty folder name, so it is skipped.
            if (slash > 0) folders.insert(key.substr(0, slash));
        }
    }
    return folders;
}

// Compares the set of names first, then the stored manifest, then the digests, so a wrong layout
// is found before any payload is hashed. `envelope` is true for the resource copy and false for
// staged or installed folders; the same digests serve both because they cover the payload without
// its header.
std::expected<void, std::string> verify_payload(const fs::path& folder, std::string_view manifest_text,
                                                const Manifest& manifest, bool envelope) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail_errno(errno);
    if (!S_ISDIR(info.st_mode)) return fail(redirected_folder_sentence);

    std::vector<fs::path> expected;
    for (const auto& [key, digest] : manifest.files) {
        (void)digest;
        expected.emplace_back(key);
    }
    for (const auto& dir : payload_directories(manifest)) expected.emplace_back(dir);
    // The manifest is not among its own files, so it is added by hand; otherwise a complete folder
    // would seem to have one file too many.
    expected.emplace_back("manifest.json");

    std::vector<fs::path> actual;
    if (auto collected = collect_files(folder, {}, actual); !collected) return collected;
    // Folder listings come in no fixed order, so both lists are sorted before they are compared.
    // One missing or additional entry makes them differ.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    if (expected != actual) return fail(file_set_sentence);

    auto text = read_whole(folder / "manifest.json");
    if (!text) return std::unexpected(text.error());
    if (*text != manifest_text) return fail(file_set_sentence);

    const bool strip = envelope && manifest.platform == "linux";
    for (const auto& [key, digest] : manifest.files) {
        auto file = open_payload(folder / fs::path(key), strip);
        if (!file) return std::unexpected(file.error());
        auto actual_digest = digest_rest(file->get());
        if (!actual_digest) return std::unexpected(actual_digest.error());
        if (*actual_digest != digest) {
            return fail(fmt::format("Embedded runtime checksum changed: {}; reinstall the app.", key));
        }
    }
    return {};
}

// Runs the binary twice and compares its answers with the manifest's revision and commit. Each
// call blocks until the child is done, because it drives an io_context of its own.
std::expected<void, std::string> verify_revision(const fs::path& bun, const Manifest& manifest) {
    auto ask = [&](std::vector<std::string> args, const std::string& expected) -> std::expected<void, std::string> {
        base::Command command(bun.native(), std::move(args));
        // The child starts with an empty environment, so variables of the calling process cannot
        // influence its answer.
        command.clear_env();
        // Without an input to read from, the child cannot sit waiting for one.
        command.stdin_to(base::Stdio::Null);
        boost::asio::io_context io;
        std::optional<std::expected<base::RunOutput, base::RunError>> result;
        std::exception_ptr fault;
        boost::asio::co_spawn(io, base::run_captured(io.get_executor(), std::move(command), base::CaptureLimits{}),
                              [&](std::exception_ptr e, std::expected<base::RunOutput, base::RunError> value) {
                                  if (e) fault = e;
                                  else result.emplace(std::move(value));
                              });
        // Returns once the coroutine has completed, so either `fault` or `result` is set by then
        // and the locals captured by reference are still alive.
        io.run();
        if (fault) std::rethrow_exception(fault);
        if (!*result) return fail(fmt::format("Embedded Bun cannot run: {}", (*result).error().error.message));
        const auto& output = **result;
        const auto answer = base::utf8_lossy(output.out.bytes);
        // The answer ends with a line break, so white space is trimmed before the comparison. A
        // matching text with a failing exit status is still refused.
        if (!output.status.success() || base::trim_white_space(answer) != expected) return fail(revision_sentence);
        return {};
    };
    if (auto first = ask({"--revision"}, manifest.revision); !first) return first;
    return ask({"-p", "Bun.revision"}, manifest.commit);
}

Source app_source(app_framework::App& app) {
    Source source;
    // Holds the app by reference, so the app must outlive the source. The folder is looked up when
    // `seed` calls this, and a failure then becomes part of its error.
    source.resource_copy = [&app]() -> std::expected<fs::path, std::string> {
        auto dir = app.paths().resource_dir();
        if (!dir) return std::unexpected(dir.error().message);
        return *dir / "desktop-runtime";
    };
    return source;
}

Source folder_source(fs::path resource_copy, std::string_view manifest_text) {
    Source source;
    source.manifest_text = manifest_text;
    source.resource_copy = [folder = std::move(resource_copy)]() -> std::expected<fs::path, std::string> {
        return folder;
    };
    return source;
}

// The order matters: all checks of the manifest and the resource copy come before the first folder
// is made, so a bad payload leaves the home untouched. The resource copy is checked even when the
// target already exists.
std::expected<BundledRuntime, std::string> seed(const Source& source) {
    if (!source.resource_copy) return fail("Embedded runtime resources are unavailable: no resource folder");
    auto resources = source.resource_copy();
    if (!resources) return fail(fmt::format("Embedded runtime resources are unavailable: {}", resources.error()));
    auto home = home_of(source);
    if (!home) return std::unexpected(home.error());
    // A relative home would depend on the current folder, and one such as "/home/../x" is refused
    // because of its ".." component.
    if (!home->is_absolute() || traverses(*home)) return fail(home_path_sentence);
    auto manifest = read_manifest(source.manifest_text);
    // The parser's own message is replaced by a general sentence; a build without a payload ends
    // up here.
    if (!manifest) return fail(no_runtime_long_sentence);
    if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(valid.error());
    if (auto verified = verify_payload(*resources, source.manifest_text, *manifest, true); !verified) {
        return std::unexpected(verified.error());
    }
    const auto store = *home / "tools" / "desktop-runtime";
    if (auto ready = ensure_directory(store); !ready) return std::unexpected(ready.error());
    const auto target = runtime_directory(*home, source.manifest_text, *manifest);

    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        // An existing target is verified in full but neither repaired nor replaced: a difference
        // is returned as an error. Its Bun is not run again.
        if (auto verified = verify_payload(target, source.manifest_text, *manifest, false); !verified) {
            return std::unexpected(verified.error());
        }
        return runtime_of(target, *manifest);
    }

    // Placed inside the store so that the final rename stays within one folder, and given a random
    // name so that concurrent seedings do not share it.
    const auto staging = store / (".stage-" + base::uuid_v4());
    if (::mkdir(staging.c_str(), 0777) != 0) return fail_errno(errno);
    auto copied = seed_at(*manifest, staging, *resources, source.manifest_text, verify_revision, target, store);
    std::error_code ignored;
    struct stat left {};
    // After a successful rename nothing is left under this name. Otherwise the remains are
    // deleted, and an error in doing so is ignored so that the result of `seed_at` is what the
    // caller sees.
    if (::lstat(staging.c_str(), &left) == 0) fs::remove_all(staging, ignored);
    if (!copied) return std::unexpected(copied.error());
    return runtime_of(target, *manifest);
}

std::expected<BundledRuntime, std::string> seed(app_framework::App& app) { return seed(app_source(app)); }

std::expected<SeededPackage, std::string> seed_package(const Source& source) {
    auto manifest = read_manifest(source.manifest_text);
    if (!manifest) return fail(no_runtime_long_sentence);
    // A manifest without the gateway entry is not an error: the result is empty and nothing is
    // seeded.
    if (!manifest->files.contains(std::string(GATEWAY_ENTRY))) return SeededPackage{};
    auto runtime = seed(source);
    if (!runtime) return std::unexpected(runtime.error());
    // Two steps up from "bin/bun" is the target folder, to which the entry's key is relative. This
    // is worked out before `runtime` is moved from on the next line.
    auto entry = runtime->bun.parent_path().parent_path() / fs::path(GATEWAY_ENTRY);
    return SeededPackage(std::pair{std::move(*runtime), std::move(entry)});
}

std::expected<SeededPackage, std::string> seed_package(app_framework::App& app) {
    return seed_package(app_source(app));
}

// Gives the path `seed` would install to, without checking that anything exists there. The
// resource copy is not consulted, so a source that lacks one is enough.
std::expected<fs::path, std::string> expected_bun_path(const Source& source) {
    auto manifest = read_manifest(source.manifest_text);
    if (!manifest) return fail(no_runtime_sentence);
    if (auto valid = validate_manifest(*manifest); !valid) return std::unexpected(valid.error());
    auto home = home_of(source);
    if (!home) return std::unexpected(home.error());
    return runtime_directory(*home, source.manifest_text, *manifest) / "bin" / "bun";
}

std::expected<fs::path, std::string> expected_bun_path() { return expected_bun_path(Source{}); }

}  // namespace bundled_runtime

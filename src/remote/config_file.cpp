/*
 * Finds, reads and rewrites the JSON5 configuration, of which it interprets only the gateway
 * section. Reads go through one function that accepts regular files only and also notes which
 * version of the file it saw. A save reads the document, edits it in memory, writes a temporary
 * file beside the original and renames it over; if the version on disk has changed since the read,
 * it starts once more from the new content. Stored credentials are carried over only while the
 * request still points at the same endpoint.
 */
#include "remote/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json5.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "runtime/tarnwick_home.hpp"

namespace remote_gateway {

namespace {

using nlohmann::json;

// A variable set to an empty string counts as unset.
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Reads errno, so it has to be called before anything else can change it.
std::string os_error() { return base::os_error_text(errno); }

// What tells one version of the file from another, so that a save notices a write made after its read.
struct FileIdentity {
    // A file renamed into place shows up as another inode, an edit in place as another size or
    // time.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long mtime_sec = 0;
    // Tells apart two writes within the same second that leave the size unchanged.
    long mtime_nsec = 0;

    // Fills the fields by position, so their order above and here must agree.
    static FileIdentity of(const struct stat& st) {
        return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    }
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct ReadOutcome {
    // Empty together with the identity when there was no file; after a successful read both are
    // set.
    std::optional<json> document;
    std::optional<FileIdentity> identity;  // none when there was no file
};

constexpr std::string_view kNotRegular = "Tarnwick configuration must be a regular file, not a symlink.";

// A missing file is a success with an empty outcome, so callers can tell "nothing saved yet" from
// "cannot be read".
std::expected<ReadOutcome, std::string> read_with_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return ReadOutcome{};
        return std::unexpected(fmt::format("Could not inspect Tarnwick configuration: {}", os_error()));
    }
    // lstat describes a link itself, so a symlink fails this test even when it points to a regular
    // file.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));

    // Without following a link and without blocking, in case the entry was swapped since it was inspected.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::unexpected(fmt::format("Could not read Tarnwick configuration: {}", os_error()));
    // The identity comes from the opened descriptor and is taken before the first read, so a write
    // that lands during the reading also makes a later comparison fail.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(fmt::format("Could not read Tarnwick configuration: {}", os_error()));
    if (!S_ISREG(opened.st_mode)) return std::unexpected(std::string(kNotRegular));

    std::string text;
    char buffer[16384];
    while (true) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the call before any data came; nothing is lost by asking again.
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("Could not read Tarnwick configuration: {}", os_error()));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // Checked on the whole text, because a multi-byte character may be split between two reads.
    if (!base::is_valid_utf8(text))
        return std::unexpected(std::string("Could not read Tarnwick configuration: stream did not contain valid UTF-8"));
    auto document = base::json5::parse(text);
    if (!document)
        return std::unexpected(std::string(
            "Tarnwick configuration is not valid JSON5. Run `tarnwick doctor --fix`, then try again."));
    if (!document->is_object()) return std::unexpected(std::string("Tarnwick configuration must contain a JSON object."));
    return ReadOutcome{std::move(*document), FileIdentity::of(opened)};
}

std::expected<std::optional<json>, std::string> read_located() {
    auto path = config_path();
    if (!path) return std::unexpected(std::move(path.error()));
    return read_config(*path);
}

// The pointer leads into `object` and holds only as long as that value is neither changed nor
// destroyed. Null stands for a missing key as well as for a value that is no object.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A value of another type, JSON null included, is treated like a missing one.
const std::string* string_member(const json& object, std::string_view key) {
    const json* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A JSON integer that is not negative, whichever integer kind holds it.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
    // The library keeps signed and unsigned integers apart, so both are asked for. A
    // floating-point 22.0 gives nothing, as does -1.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

// The saved address without user name, password, query and fragment, in its standard serialisation.
std::optional<std::string> cleaned_url(std::string_view text) {
    auto url = base::Url::parse(text);
    if (!url) return std::nullopt;
    std::string out = url->scheme() + ":";
    if (const auto host = url->host()) {
        out += "//";
        out += *host;
        if (url->port()) out += fmt::format(":{}", *url->port());
    } else if (!url->has_opaque_path() && url->pathname().starts_with("//")) {
        // Without a host, a path that starts with two slashes would be read back as a host. Scheme
        // x with path //a therefore becomes x:/.//a.
        out += "/.";
    }
    out += url->pathname();
    auto cleaned = base::Url::parse(out);
    if (!cleaned) return std::nullopt;
    return cleaned->href();
}

// Steps that turn the read document into the one to save; the document is changed in place.
std::expected<void, std::string> apply_remote_section(json& document, const RemoteGatewayRequest& request,
                                                      std::string_view connection_url) {
    if (!document.contains("gateway")) document["gateway"] = json::object();
    json& gateway = document["gateway"];
    if (!gateway.is_object()) return std::unexpected(std::string("Tarnwick Gateway configuration must contain a JSON object."));
    gateway["mode"] = "remote";

    const json* old_section = member(gateway, "remote");
    // A copy, because the section in the document is replaced at the end while the old values are
    // still looked up.
    const json existing = old_section && old_section->is_object() ? *old_section : json::object();

    const std::string* old_url = string_member(existing, "url");
    const std::string* old_target = string_member(existing, "sshTarget");
    // Both sides must name the same target or both name none; a saved null counts as none.
    const bool same_target = old_target ? request.ssh_target && *request.ssh_target == *old_target
                                        : !request.ssh_target.has_value();
    // For the same address and target the old section is the base, so keys this code does not know
    // survive. Otherwise it starts empty, and settings of the former endpoint are not carried to
    // the new one.
    json section = old_url && *old_url == connection_url && same_target ? existing : json::object();

    // Credentials follow a stricter rule than the other keys. They are removed first and come back
    // only if the endpoint matches, so a switch from ssh to direct drops them even when the
    // address is unchanged.
    section.erase("token");
    section.erase("password");
    if (credential_endpoint_matches(existing, request)) {
        for (const char* key : {"token", "password"}) {
            if (const json* value = member(existing, key)) section[key] = *value;
        }
    }
    section["url"] = std::string(connection_url);
    section["transport"] = request.transport;
    // Without a fingerprint in the request, one kept from the old section stays.
    if (request.tls_fingerprint) section["tlsFingerprint"] = *request.tls_fingerprint;
    if (request.transport == "ssh") {
        // A missing target is written as null, not left out, and a missing port as the default.
        section["sshTarget"] = request.ssh_target ? json(*request.ssh_target) : json(nullptr);
        section["remotePort"] = request.remote_port.value_or(kDefaultGatewayPort);
    } else {
        for (const char* key : {"sshTarget", "sshIdentity", "remotePort", "sshHostKeyPolicy"}) section.erase(key);
    }
    // A new credential replaces whichever kind was carried over, so the two are not stored side by
    // side. The token wins when the request has both; with neither, the carried one stays.
    if (auto token = normalize_optional(request.token)) {
        section.erase("password");
        section["token"] = std::move(*token);
    } else if (auto password = normalize_optional(request.password)) {
        section.erase("token");
        section["password"] = std::move(*password);
    }
    gateway["remote"] = std::move(section);
    return {};
}

// Gives nothing when the entry cannot be inspected, which compares equal to the identity of a file
// that was missing at the read.
std::optional<FileIdentity> current_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity::of(st);
}

// A change by someone else is an outcome of its own, not an error, since the caller can answer it
// by starting again.
enum class WriteOutcome { Written, ChangedMeanwhile };

// Writes the text to a fresh temporary file beside the configuration and renames it over the file. When
// `expected` is given and the file on disk is no longer the version that was read, nothing is replaced and the
// caller may redo its change on the new content.
std::expected<WriteOutcome, std::string> replace_file(const std::filesystem::path& path,
                                                      const std::filesystem::path& folder, std::string_view text,
                                                      const std::optional<std::optional<FileIdentity>>& expected) {
    // In the same folder, because rename works only within one file system. Process id and UUID
    // keep parallel saves apart.
    const std::filesystem::path temporary =
        folder / fmt::format(".tarnwick-config-{}.{}", ::getpid(), base::uuid_v4());
    // Private from the moment it is created, as the text may hold a token or password.
    auto created = base::create_exclusive(temporary, 0600);
    if (!created)
        return std::unexpected(fmt::format("Could not prepare secure Tarnwick configuration: {}", created.error().message));
    base::UniqueFd fd = std::move(*created);
    bool renamed = false;
    // The message is built before this runs, so the unlink cannot disturb the errno it was made
    // from. After the rename the temporary name no longer exists, and nothing is removed.
    const auto failed = [&](std::string sentence) -> std::unexpected<std::string> {
        if (!renamed) ::unlink(temporary.c_str());
        return std::unexpected(std::move(sentence));
    };

    if (const int error = base::write_fully(fd.get(), text); error != 0)
        return failed(fmt::format("Could not serialize Tarnwick configuration: {}", base::os_error_text(error)));
    if (const int error = base::write_fully(fd.get(), std::string_view("\n")); error != 0)
        return failed(fmt::format("Could not save Tarnwick configuration: {}", base::os_error_text(error)));
    // The content has to reach the disk before the name points to it, or a crash could leave an
    // empty or partial configuration.
    if (::fsync(fd.get()) != 0) return failed(fmt::format("Could not save Tarnwick configuration: {}", os_error()));

    struct stat st {};
    // stat follows links and lstat does not: the first finds out whether there is something to
    // replace, the second whether the entry itself is a regular file. On a first save there is
    // nothing to check.
    if (::stat(path.c_str(), &st) == 0) {
        if (::lstat(path.c_str(), &st) != 0)
            return failed(fmt::format("Could not verify Tarnwick configuration: {}", os_error()));
        if (!S_ISREG(st.st_mode)) return failed("Tarnwick configuration must remain a regular file.");
    }
    // Placed directly before the rename to keep the time in which another write could slip in
    // short.
    if (expected && current_identity(path) != *expected) {
        ::unlink(temporary.c_str());
        return WriteOutcome::ChangedMeanwhile;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return failed(fmt::format("Could not replace Tarnwick configuration: {}", os_error()));
    // From here on the new content is in place, so an error from the next step does not mean that
    // the old file is still there.
    renamed = true;
    // The descriptor still names the renamed file, so no link put in its place in between can be followed.
    if (::fchmod(fd.get(), 0600) != 0) return failed(fmt::format("Could not secure Tarnwick configuration: {}", os_error()));
    return WriteOutcome::Written;
}

}  // namespace

// Absent values appear as null, so a reader finds the same four keys in the same order each time.
nlohmann::ordered_json RemoteSettings::to_json() const {
    const auto text = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["transport"] = transport;
    out["url"] = text(url);
    out["sshTarget"] = text(ssh_target);
    out["remotePort"] = remote_port ? nlohmann::ordered_json(*remote_port) : nlohmann::ordered_json(nullptr);
    return out;
}

// The first variable names the file itself, the second only its folder; the home folder is used
// when neither is set.
std::expected<std::filesystem::path, std::string> config_path() {
    if (const char* path = non_empty_env("TARNWICK_CONFIG_PATH")) return std::filesystem::path(path);
    if (const char* folder = non_empty_env("TARNWICK_STATE_DIR")) return std::filesystem::path(folder) / "tarnwick.json";
    auto home = cli::tarnwick_home();
    if (!home) return std::unexpected(home.error().to_string());
    return *home / "tarnwick.json";
}

std::expected<std::optional<json>, std::string> read_config(const std::filesystem::path& path) {
    auto outcome = read_with_identity(path);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(outcome->document);
}

std::expected<void, std::string> save_config_at(const std::filesystem::path& path, const RemoteGatewayRequest& request,
                                                std::string_view connection_url, bool save) {
    // Turned off, the call succeeds without looking at the path.
    if (!save) return {};
    return detail::save_config_between(path, request, connection_url, [] {});
}

// `between` runs when the new text is ready and the file not yet replaced, the moment at which a
// write by another program matters.
std::expected<void, std::string> detail::save_config_between(const std::filesystem::path& path,
                                                             const RemoteGatewayRequest& request,
                                                             std::string_view connection_url,
                                                             const std::function<void()>& between) {
    // Refuses an empty path and a bare root, which name no file.
    if (path.empty() || !path.has_relative_path())
        return std::unexpected(std::string("Tarnwick configuration path has no parent directory."));
    // A bare file name lies in the current folder.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) folder = ".";

    struct stat st {};
    // Follows links, so only a folder that cannot be reached is created. The lstat below then
    // refuses a folder that is itself a link.
    if (::stat(folder.c_str(), &st) != 0) {
        if (auto created = base::create_private_dir(folder); !created)
            return std::unexpected(
                fmt::format("Could not create Tarnwick configuration directory: {}", created.error().message));
    }
    if (::lstat(folder.c_str(), &st) != 0)
        return std::unexpected(fmt::format("Could not inspect Tarnwick configuration directory: {}", os_error()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("Tarnwick configuration directory must not be a symlink."));

    // The family's program may write the file while we work on it; its write is taken in once, never overwritten
    // by a change made on the older content.
    for (int attempt = 0;; ++attempt) {
        // Read anew in each round, so the second one applies the change to what the other program
        // wrote.
        auto read = read_with_identity(path);
        if (!read) return std::unexpected(std::move(read.error()));
        json document = read->document ? std::move(*read->document) : json::object();
        if (auto applied = apply_remote_section(document, request, connection_url); !applied) return applied;
        auto text = base::json5::write(document);
        if (!text) return std::unexpected(fmt::format("Could not serialize Tarnwick configuration: {}", text.error()));
        between();
        std::optional<std::optional<FileIdentity>> expected;
        // Only the first round compares. It sets the outer optional even if there was no file, so
        // a file that appeared meanwhile is noticed. The second round leaves it empty, cannot be
        // told of a change, and so ends the loop.
        if (attempt == 0) expected = read->identity;
        auto written = replace_file(path, folder, *text, expected);
        if (!written) return std::unexpected(std::move(written.error()));
        if (*written == WriteOutcome::Written) return {};
    }
}

// Decides whether saved credentials may be reused for a request. Whatever is malformed or cannot
// be normalised on either side counts as no match, so in doubt the credentials are dropped.
bool credential_endpoint_matches(const json& section, const RemoteGatewayRequest& request) {
    if (!section.is_object()) return false;
    std::string transport = "direct";
    // A missing or null transport means direct; one of another type matches nothing.
    if (const json* value = member(section, "transport"); value && !value->is_null()) {
        if (!value->is_string()) return false;
        transport = value->get<std::string>();
    }
    if (transport != request.transport) return false;
    if (transport == "direct") {
        const std::string* saved = string_member(section, "url");
        if (!saved || !request.url) return false;
        auto saved_url = normalize_gateway_url(*saved);
        auto requested_url = normalize_gateway_url(*request.url);
        // The normalised forms are compared, so a different spelling of the same address still
        // matches.
        return saved_url && requested_url && saved_url->href() == requested_url->href();
    }
    if (transport == "ssh") {
        const std::string* saved = string_member(section, "sshTarget");
        if (!saved || !request.ssh_target) return false;
        auto saved_target = validate_ssh_target(*saved);
        auto requested_target = validate_ssh_target(*request.ssh_target);
        if (!saved_target || !requested_target || *saved_target != *requested_target) return false;
        std::uint16_t saved_port = kDefaultGatewayPort;
        // Missing and null stand for the default port, on both sides. A saved 0, 65536 or "22" as
        // a string is no match.
        if (const json* port = member(section, "remotePort"); port && !port->is_null()) {
            const auto value = non_negative_integer(*port);
            if (!value || *value == 0 || *value > 65535) return false;
            saved_port = static_cast<std::uint16_t>(*value);
        }
        return saved_port == request.remote_port.value_or(kDefaultGatewayPort);
    }
    return false;
}

std::expected<std::optional<RemoteSettings>, std::string> saved_settings() {
    auto path = config_path();
    if (!path) return std::unexpected(std::move(path.error()));
    return saved_settings_at(*path);
}

// An empty answer means no file or a mode other than remote. In remote mode there is always an
// answer, even without a remote section: the transport is then direct and the rest is unset.
std::expected<std::optional<RemoteSettings>, std::string> saved_settings_at(const std::filesystem::path& path) {
    auto document = read_config(path);
    if (!document) return std::unexpected(std::move(document.error()));
    if (!*document) return std::nullopt;
    const json* gateway = member(**document, "gateway");
    const std::string* mode = gateway ? string_member(*gateway, "mode") : nullptr;
    if (!mode || *mode != "remote") return std::nullopt;

    const json* found = member(*gateway, "remote");
    const json section = found && found->is_object() ? *found : json::object();
    RemoteSettings settings;
    const std::string* transport = string_member(section, "transport");
    settings.transport = transport ? *transport : "direct";
    // User name, password and query are stripped before the address leaves this code. One that
    // does not parse is left unset, not reported.
    if (const std::string* url = string_member(section, "url")) settings.url = cleaned_url(*url);
    if (const std::string* target = string_member(section, "sshTarget")) settings.ssh_target = *target;
    if (const json* port = member(section, "remotePort")) {
        // A port that does not fit, such as 70000, stays unset instead of failing the whole read
        // or being cut down to 16 bits.
        if (const auto value = non_negative_integer(*port); value && *value < 65536)
            settings.remote_port = static_cast<std::uint16_t>(*value);
    }
    return settings;
}

std::expected<bool, std::string> has_saved_config() {
    auto document = read_located();
    if (!document) return std::unexpected(std::move(document.error()));
    // Any readable configuration counts, whatever it holds. A broken file gives an error, not
    // false.
    return document->has_value();
}

std::expected<bool, std::string> has_configured_gateway() {
    auto document = read_located();
    if (!document) return std::unexpected(std::move(document.error()));
    if (!*document) return false;
    const json* gateway = member(**document, "gateway");
    // The mode does not matter here, only that the section has at least one key; an empty object
    // counts as not configured.
    return gateway && gateway->is_object() && !gateway->empty();
}

}  // namespace remote_gateway

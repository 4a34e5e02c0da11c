/*
 * Turns the saved gateway configuration into a connection request and resolves the secrets it
 * points to. Both loading a saved connection and filling in a blank re-submission pass the token
 * and the password through configured_secret, which tells a literal from a reference and reads the
 * environment or, through file_secret, a private file. Configuration values are reached by
 * pointers into the parsed document, so that document must outlive them. An absent value comes
 * back as an empty optional, while a reference that cannot be resolved is an error, so a broken
 * secret never passes for a missing one. The TLS pin takes a separate path and is borrowed from
 * the saved section only for the same connection.
 */
#include "remote/saved_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json5.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "remote/config_file.hpp"

namespace remote_gateway {

namespace {

using nlohmann::json;

// Applies when a provider sets no maxBytes or sets it to null; a configured value may lie anywhere
// from 1 to the larger bound below.
constexpr std::uint64_t kDefaultMaxBytes = 1024 * 1024;
constexpr std::uint64_t kLargestMaxBytes = 20 * 1024 * 1024;

// One sentence serves the different failures, so the user learns which credential is affected but
// not which check refused it, and the configured value is never echoed.
std::string unresolved(std::string_view credential) {
    return fmt::format(
        "Gateway {} secret reference could not be resolved. Check its provider, permissions, and configured value.",
        credential);
}

// The result points into root and is valid only while root lives unchanged. A member that is
// present but null yields a pointer to a null value, not nullptr, so callers that treat null as
// absent must test for it themselves.
const json* at_path(const json& root, std::initializer_list<std::string_view> keys) {
    const json* here = &root;
    for (const std::string_view key : keys) {
        if (!here->is_object()) return nullptr;
        const auto found = here->find(key);
        if (found == here->end()) return nullptr;
        here = &*found;
    }
    return here;
}

// A value of another type counts as missing here; a caller that must refuse a wrong type has to
// look at the value through at_path instead.
const std::string* string_at(const json& root, std::initializer_list<std::string_view> keys) {
    const json* value = at_path(root, keys);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The library keeps signed and unsigned integers apart, so both are tried: 5 is accepted in either
// form, while -1, 5.0, "5" and null give none.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

// One to 64 characters, starting with a lower-case letter: "vault-1" passes, "1vault" and "Vault"
// do not.
bool valid_provider_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || !(name[0] >= 'a' && name[0] <= 'z')) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    }
    return true;
}

// "/a~1b/0" → the member "a/b", then element 0 (RFC 6901); none when a step does not exist.
const json* resolve_pointer(const json& root, std::string_view pointer) {
    // The pointer must be empty or start with a slash, with each tilde followed by 0 or 1;
    // valid_file_id establishes this before file_secret calls here. An empty pointer would name
    // the root itself.
    const json* here = &root;
    while (!pointer.empty()) {
        pointer.remove_prefix(1);
        // The last step has no slash after it, so find gives npos and min turns that into the
        // remaining length.
        const std::size_t end = std::min(pointer.find('/'), pointer.size());
        std::string token;
        for (std::size_t i = 0; i < end; ++i) {
            if (pointer[i] == '~') {
                // Looking one character ahead stays in bounds because a trailing tilde was refused
                // earlier. Decoding in a single pass matters: "~01" becomes "~1", whereas
                // replacing the escapes in two rounds could turn it into a slash.
                token.push_back(pointer[i + 1] == '1' ? '/' : '~');
                ++i;
            } else {
                token.push_back(pointer[i]);
            }
        }
        pointer.remove_prefix(end);
        if (here->is_object()) {
            const auto found = here->find(token);
            if (found == here->end()) return nullptr;
            here = &*found;
        } else if (here->is_array()) {
            // Array steps are plain decimal without leading zeros, so "0" and "10" pass but "01"
            // and "-" do not. Nineteen digits at most is 9999999999999999999, which still fits 64
            // bits, so stoull cannot throw.
            if (token.empty() || token.size() > 19 || (token.size() > 1 && token[0] == '0') ||
                token.find_first_not_of("0123456789") != std::string::npos)
                return nullptr;
            const std::uint64_t index = std::stoull(token);
            if (index >= here->size()) return nullptr;
            here = &(*here)[index];
        } else {
            return nullptr;
        }
    }
    return here;
}

// Two forms are allowed: the word "value" for a file that is one secret, or a JSON pointer. The
// escape check is what lets resolve_pointer read past a tilde without a bounds test.
bool valid_file_id(const std::string& id) {
    if (id == "value") return true;
    if (!id.starts_with('/')) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        // A tilde at the very end is refused before the next character is looked at; "/a~1b"
        // passes, "/a~" and "/a~2" fail.
        if (id[i] == '~' && (i + 1 == id.size() || (id[i + 1] != '0' && id[i + 1] != '1'))) return false;
    }
    return true;
}

// Wipes the buffer that held a secret file's text when it goes.
struct WipedText {
    std::string text;
    // sodium_memzero is used because a plain memset on a buffer about to be freed may be optimised
    // away.
    ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

// Overwrites string values in place through every level of nesting; their lengths stay the same,
// so the document keeps its structure but its texts become zero bytes.
void wipe_strings(json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        sodium_memzero(text.data(), text.size());
    } else if (value.is_structured()) {
        for (auto& inner : value) wipe_strings(inner);
    }
}

}  // namespace

// Besides checking names, this decides in configured_secret whether a text beginning with a dollar
// sign is a reference at all or a literal that happens to start that way.
bool valid_secret_name(std::string_view text) {
    if (text.empty() || text.size() > 128 || !(text[0] >= 'A' && text[0] <= 'Z')) return false;
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

std::optional<std::string> file_secret(const json& reference, const json& provider) {
    const std::string* id = string_at(reference, {"id"});
    // The shape of the id is settled before the file system is touched; whether it suits the
    // provider's mode is decided after reading.
    if (!id || !valid_file_id(*id)) return std::nullopt;

    const std::string* configured_path = string_at(provider, {"path"});
    if (!configured_path) return std::nullopt;
    std::filesystem::path path = *configured_path;
    // Only a leading "~/" is expanded: with HOME set to /h, "~/keys/gw" becomes /h/keys/gw. A form
    // such as "~name/gw" stays relative and is refused below.
    if (configured_path->starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return std::nullopt;
        path = std::filesystem::path(home) / configured_path->substr(2);
    }
    // A relative path would depend on the directory the desktop was started from; this also
    // catches a relative HOME.
    if (!path.is_absolute()) return std::nullopt;

    std::uint64_t max_bytes = kDefaultMaxBytes;
    if (const json* limit = at_path(provider, {"maxBytes"}); limit && !limit->is_null()) {
        const auto value = non_negative_integer(*limit);
        // A limit of 0, a negative number, a fraction or anything above 20971520 refuses the
        // secret instead of falling back to the default.
        if (!value || *value < 1 || *value > kLargestMaxBytes) return std::nullopt;
        max_bytes = *value;
    }

    struct stat linked {};
    // lstat does not follow a link in the last component, so a symbolic link is refused here, as
    // are directories, devices and pipes.
    if (::lstat(path.c_str(), &linked) != 0 || !S_ISREG(linked.st_mode)) return std::nullopt;
    // The path may be replaced between the two calls: O_NOFOLLOW refuses a link put there
    // meanwhile, and O_NONBLOCK keeps the open from hanging on a pipe with no writer.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat opened {};
    // Checks the descriptor itself, not the path: it must be the same device and inode that lstat
    // saw, owned by the effective user, with no permission bit for group or others. Mode 0600
    // passes, 0640 fails.
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != linked.st_dev || opened.st_ino != linked.st_ino ||
        (opened.st_mode & 077) != 0 || opened.st_uid != ::geteuid())
        return std::nullopt;

    // One byte beyond the limit tells an oversized file without reading it whole.
    WipedText content;
    // Sized once before reading, so the secret is never left behind in an old block by a growing
    // string, and the destructor wipes the full length.
    content.text.resize(max_bytes + 1);
    std::size_t filled = 0;
    while (filled < content.text.size()) {
        // A read may return fewer bytes than asked for, so the loop goes on until end of file or a
        // full buffer; an interrupted call is simply repeated.
        const ssize_t got = ::read(fd.get(), content.text.data() + filled, content.text.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    // With a limit of 10 the buffer holds 11 bytes: a file of exactly 10 leaves filled at 10 and
    // passes, a longer one reaches 11 and is refused.
    if (filled > max_bytes) return std::nullopt;
    std::string_view text(content.text.data(), filled);
    if (!base::is_valid_utf8(text)) return std::nullopt;
    // A byte order mark would make the JSON unparsable or become part of a single-value secret.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    const std::string* mode = string_at(provider, {"mode"});
    // A mode that is missing or not a string means JSON; an unknown mode name falls through to
    // none at the end.
    if (!mode || *mode == "json") {
        if (!id->starts_with('/')) return std::nullopt;
        auto document = base::json::parse(text);
        if (!document || !document->is_object()) return std::nullopt;
        const json* value = resolve_pointer(*document, *id);
        std::optional<std::string> out;
        // The value must be copied out before the wipe below, because the pointer leads into the
        // very document being wiped.
        if (value && value->is_string()) out = value->get<std::string>();
        wipe_strings(*document);  // it holds the file's other secrets too
        return out;
    }
    if (*mode == "singleValue") {
        if (*id != "value") return std::nullopt;
        // Exactly one line ending is dropped, the one an editor adds: "abc\r\n" gives "abc", while
        // "abc\n\n" keeps its first newline. Other white space stays part of the secret.
        if (text.ends_with("\r\n")) {
            text.remove_suffix(2);
        } else if (text.ends_with('\n')) {
            text.remove_suffix(1);
        }
        return std::string(text);
    }
    return std::nullopt;
}

// Rewrites a text reference into the same object form that the configuration may hold directly, so
// both kinds share one path: choose the provider, find its configuration, then read from its
// source.
std::expected<std::optional<std::string>, std::string> configured_secret(const json& value, std::string_view credential,
                                                                         const json& document) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string() && !value.is_object()) return std::unexpected(unresolved(credential));

    const std::string* default_env = string_at(document, {"secrets", "defaults", "env"});
    // This provider name is special: it alone may read the environment without an entry under
    // secrets.providers.
    const std::string default_env_provider = default_env ? *default_env : "default";

    json reference;
    if (value.is_string()) {
        const std::string_view trimmed = base::trim_white_space(value.get_ref<const std::string&>());
        std::optional<std::string_view> name;
        // "${GW_TOKEN}" has 11 characters, so substr(2, 8) gives "GW_TOKEN".
        if (trimmed.starts_with("${") && trimmed.size() > 2 && trimmed.ends_with('}')) {
            name = trimmed.substr(2, trimmed.size() - 3);
        } else if (trimmed.starts_with('$')) {
            name = trimmed.substr(1);
        }
        // Text that is not a well-formed reference is taken as the credential itself, trimmed:
        // "$abc" and "${}" stay literal, and blank text counts as no credential.
        if (!name || !valid_secret_name(*name)) {
            if (trimmed.empty()) return std::nullopt;
            return std::string(trimmed);
        }
        reference = {{"source", "env"}, {"provider", default_env_provider}, {"id", std::string(*name)}};
    } else {
        reference = value;
    }

    const std::string* source = string_at(reference, {"source"});
    if (!source) return std::unexpected(unresolved(credential));
    // The provider is the one the reference names, else the configured default for its source,
    // else "default".
    std::string provider = "default";
    if (const std::string* named = string_at(reference, {"provider"})) {
        provider = *named;
    } else if (const std::string* fallback = string_at(document, {"secrets", "defaults", *source})) {
        provider = *fallback;
    }
    const std::string* id = string_at(reference, {"id"});
    if (!id || !valid_provider_name(provider)) return std::unexpected(unresolved(credential));

    const json* configuration = at_path(document, {"secrets", "providers", provider});
    if (configuration) {
        const std::string* configured_source = string_at(*configuration, {"source"});
        // An entry meant for another source is treated as if it did not exist, so a file
        // provider's settings never govern an environment lookup. A file reference then fails, and
        // an environment one passes only under the default provider.
        if (!configuration->is_object() || !configured_source || *configured_source != *source) configuration = nullptr;
    }

    if (*source == "env") {
        if (!valid_secret_name(*id)) return std::unexpected(unresolved(credential));
        if (configuration) {
            // Without an allowlist any well-formed name may be read. Once the member exists it
            // must be an array holding the exact name, so an empty list refuses everything and
            // null is an error.
            if (const json* allowlist = at_path(*configuration, {"allowlist"})) {
                if (!allowlist->is_array()) return std::unexpected(unresolved(credential));
                bool allowed = false;
                for (const json& entry : *allowlist) allowed = allowed || (entry.is_string() && entry == *id);
                if (!allowed) return std::unexpected(unresolved(credential));
            }
        } else if (provider != default_env_provider) {
            return std::unexpected(unresolved(credential));
        }
        const char* variable = std::getenv(id->c_str());
        // An unset and an empty variable are the same failure: the user asked for a secret, so
        // going on without one would hide the mistake.
        if (variable == nullptr || *variable == '\0' || !base::is_valid_utf8(variable))
            return std::unexpected(unresolved(credential));
        return std::string(variable);
    }
    if (*source == "file") {
        if (!configuration) return std::unexpected(unresolved(credential));
        auto secret = file_secret(reference, *configuration);
        // A file holding only white space is refused, but a usable secret is returned untrimmed.
        if (!secret || base::trim_white_space(*secret).empty()) return std::unexpected(unresolved(credential));
        return secret;
    }
    // These two sources are recognised only to give a more helpful sentence than the general one.
    if (*source == "exec" || *source == "store")
        return std::unexpected(fmt::format(
            "Gateway {} uses a {} secret provider that requires the Gateway secrets runtime. Configure an "
            "environment-backed or private file-backed secret for this desktop.",
            credential, *source));
    return std::unexpected(unresolved(credential));
}

namespace {

// The section's token and password, each resolved where it is a secret reference, into the request; the request
// is left as it was when either fails.
std::expected<void, std::string> resolve_secrets(const json& section, const json& document,
                                                 RemoteGatewayRequest& request) {
    // A null value standing for an absent member, which configured_secret answers with no
    // credential. Being static, it can be bound by reference without a copy.
    static const json kMissing;
    const json* token = at_path(section, {"token"});
    auto resolved_token = configured_secret(token ? *token : kMissing, "token", document);
    if (!resolved_token) return std::unexpected(std::move(resolved_token.error()));
    const json* password = at_path(section, {"password"});
    auto resolved_password = configured_secret(password ? *password : kMissing, "password", document);
    if (!resolved_password) return std::unexpected(std::move(resolved_password.error()));
    request.token = std::move(*resolved_token);
    request.password = std::move(*resolved_password);
    return {};
}

}  // namespace

std::expected<std::optional<RemoteGatewayRequest>, std::string> load_saved_remote() {
    auto path = config_path();
    if (!path) return std::unexpected(std::move(path.error()));
    return load_saved_remote_at(*path);
}

std::expected<std::optional<RemoteGatewayRequest>, std::string> load_saved_remote_at(const std::filesystem::path& path) {
    auto read = read_config(path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return std::nullopt;
    const json& document = **read;
    const std::string* mode = string_at(document, {"gateway", "mode"});
    // A filled-in remote section is ignored without complaint unless the mode selects it; from
    // here on, incomplete settings are errors.
    if (!mode || *mode != "remote") return std::nullopt;
    const json* section = at_path(document, {"gateway", "remote"});
    if (!section || !section->is_object())
        return std::unexpected(std::string("Remote Gateway configuration is missing its connection settings."));
    const std::string* url = string_at(*section, {"url"});
    // The address is required for the ssh transport too, not just for direct.
    if (!url) return std::unexpected(std::string("Remote Gateway configuration is missing its URL."));

    RemoteGatewayRequest request;
    request.url = *url;
    const std::string* transport = string_at(*section, {"transport"});
    request.transport = transport ? *transport : "direct";
    if (const json* port = at_path(*section, {"remotePort"})) {
        // Tested first because a number too large to be held as an integer would otherwise be read
        // as no port at all.
        if (base::json5::is_out_of_range_non_negative_integer(*port))
            return std::unexpected(std::string("Remote Gateway port is invalid."));
        if (const auto value = non_negative_integer(*port)) {
            // Checked before the narrowing cast, which would turn 65537 into 1. A value that is
            // not a non-negative integer leaves the port unset.
            if (*value > 65535) return std::unexpected(std::string("Remote Gateway port is invalid."));
            request.remote_port = static_cast<std::uint16_t>(*value);
        }
    }
    if (const std::string* target = string_at(*section, {"sshTarget"})) request.ssh_target = *target;

    if (auto secrets = resolve_secrets(*section, document, request); !secrets)
        return std::unexpected(std::move(secrets.error()));

    auto fingerprint = configured_tls_fingerprint(*section);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    request.tls_fingerprint = std::move(*fingerprint);
    return request;
}

std::expected<std::optional<std::string>, std::string> configured_tls_fingerprint(const json& section) {
    const json* value = at_path(section, {"tlsFingerprint"});
    if (!value || value->is_null()) return std::nullopt;
    // A pin of the wrong type is an error, not an absent pin, so a mistake in the file cannot
    // silently switch pinning off.
    if (!value->is_string())
        return std::unexpected(std::string("Gateway TLS fingerprint must be 64 hexadecimal characters."));
    auto fingerprint = normalize_tls_fingerprint(value->get_ref<const std::string&>());
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    return std::move(*fingerprint);
}

std::expected<void, std::string> resolve_remote_tls_fingerprint(RemoteGatewayRequest& request,
                                                                std::string_view connection_url) {
    // A fingerprint given with the request wins, and the configuration file is then not read at
    // all.
    if (request.tls_fingerprint) {
        auto fingerprint = normalize_tls_fingerprint(*request.tls_fingerprint);
        if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
        request.tls_fingerprint = std::move(*fingerprint);
        return {};
    }
    auto path = config_path();
    if (!path) return std::unexpected(std::move(path.error()));
    auto read = read_config(*path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return {};
    const json* section = at_path(**read, {"gateway", "remote"});
    if (!section || !section->is_object()) return {};
    const std::string* saved_url = string_at(*section, {"url"});
    if (!saved_url) return {};
    // A saved address that no longer passes the rules cannot be compared, yet it may name this very gateway:
    // connecting on without its pin would drop the pin unseen, so the connect fails with the rule's sentence.
    auto normalized = normalize_gateway_url(*saved_url);
    if (!normalized) return std::unexpected(std::move(normalized.error()));
    // The comparison is textual, so connection_url must already be in the form
    // normalize_gateway_url produces; another spelling of the same address would not match and no
    // pin would be applied.
    if (normalized->href() != connection_url) return {};
    const std::string* saved_transport = string_at(*section, {"transport"});
    const std::string transport = saved_transport ? *saved_transport : "direct";
    if (transport != request.transport) return {};
    if (transport == "ssh") {
        const std::string* saved_target = string_at(*section, {"sshTarget"});
        // Targets are compared as written, so "host" and "host:22" differ; with no saved target,
        // the request must have none either.
        const bool same = saved_target ? request.ssh_target && *request.ssh_target == *saved_target
                                       : !request.ssh_target.has_value();
        if (!same) return {};
    }
    auto fingerprint = configured_tls_fingerprint(*section);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    request.tls_fingerprint = std::move(*fingerprint);
    return {};
}

std::expected<RemoteGatewayRequest, std::string> resolve_submitted_credentials_at(const std::filesystem::path& path,
                                                                                  const RemoteGatewayRequest& request) {
    // Malformed input is refused before the configuration file or any secret is read.
    if (auto valid = validate_request(request); !valid) return std::unexpected(std::move(valid.error()));
    RemoteGatewayRequest out = request;
    // normalize_optional serves only as a test for blank text; the token goes out as submitted,
    // and the password beside it is dropped.
    if (normalize_optional(request.token)) {
        out.password.reset();
        return out;
    }
    if (normalize_optional(request.password)) {
        out.token.reset();
        return out;
    }
    // Blank texts are cleared so that the early returns below hand back a request with no
    // credential, not an empty one.
    out.token.reset();
    out.password.reset();
    auto read = read_config(path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return out;
    const json& document = **read;
    const json* section = at_path(document, {"gateway", "remote"});
    // Saved credentials are used only when the endpoint matches; otherwise changing the address
    // and leaving the fields blank would send the old gateway's secret to a new host.
    if (!section || !section->is_object() || !credential_endpoint_matches(*section, request)) return out;

    if (auto secrets = resolve_secrets(*section, document, out); !secrets)
        return std::unexpected(std::move(secrets.error()));
    // Validated again because the saved section may supply both a token and a password, a pair the
    // first check could not have seen.
    if (auto valid = validate_request(out); !valid) return std::unexpected(std::move(valid.error()));
    return out;
}

}  // namespace remote_gateway

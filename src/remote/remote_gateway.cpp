/*
 * Checks and normalises what a user or a stored record gives for reaching a gateway, either
 * directly by URL or through an SSH tunnel. Reading a request from JSON settles its shape, and
 * `validate_request` then checks the transport, the secrets and the port, while the URL, SSH
 * target and fingerprint have their own functions. URLs come out in ws or wss form, and the
 * identity scope is built from a request together with such a URL. Nothing here keeps state, and
 * failures come back as sentences or reader messages instead of exceptions.
 */
#include "remote/remote_gateway.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "connection/gateway_control_auth.hpp"

#include "base/text.hpp"

namespace remote_gateway {

namespace {

constexpr std::string_view kExampleGatewayUrl = "https://gateway.example.com";
constexpr std::string_view kExampleSshTarget = "operator@gateway.example.com";
// The DNS suffix under which the mesh VPN names its devices; its addresses are private by construction.
constexpr std::string_view kMeshVpnSuffix = ".ts.net";

constexpr std::string_view kSchemeSentence = "Gateway URL must use http://, https://, ws://, or wss://.";
constexpr std::string_view kNotNormalizedSentence = "Gateway URL could not be normalized.";
constexpr std::string_view kNoHostSentence = "Gateway URL must include a hostname.";
constexpr std::string_view kExtrasSentence =
    "Gateway URL must not include credentials, query parameters, or fragments.";
constexpr std::string_view kPlaintextSentence =
    "Public Gateway hosts require HTTPS or WSS. Plaintext is limited to trusted local and private networks.";
constexpr std::string_view kFingerprintSentence = "Gateway TLS fingerprint must be 64 hexadecimal characters.";
constexpr std::string_view kTransportSentence = "Choose a direct connection or an SSH tunnel.";
constexpr std::string_view kBothSecretsSentence = "Enter either a Gateway token or password, not both.";
constexpr std::string_view kPortSentence = "Gateway port must be between 1 and 65535.";
constexpr std::string_view kMissingSshTargetSentence = "The SSH Gateway target is missing.";

std::string ssh_target_sentence() {
    return fmt::format("Enter a valid SSH target such as {} or operator@host:2222.", kExampleSshTarget);
}

// The URL with another special scheme in front of the same remainder. Special schemes share their serialisation
// rules, and the pairs changed here share their default ports, so host, port and path come through unchanged.
std::expected<base::Url, base::UrlError> with_scheme(const base::Url& url, std::string_view scheme) {
    const std::string& href = url.href();
    return base::Url::parse(std::string(scheme) + href.substr(url.scheme().size()));
}

// Decodes one UTF-8 code point at `at`; none for an ill-formed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
    // The caller must pass `at` inside the text. It moves past the sequence on success and stays
    // put on failure.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    // 0xC0 and 0xC1 could start only overlong forms, and leads above 0xF4 only values beyond
    // U+10FFFF, so neither is accepted. For C3 A9 the lead gives 3, and (3 << 6) | 0x29 is U+00E9.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Indexed by sequence length; the first two entries are never reached. E0 80 80 decodes to 0,
    // below the 0x800 that three bytes must reach, so it is refused as overlong.
    static constexpr std::array<char32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    at += length;
    return value;
}

// Takes a decoded code point, not a byte: 0x80 to 0x9F are controls as code points but ordinary
// continuation bytes in UTF-8.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // from_chars takes no plus sign, so one is removed here: "+2222" is 2222, while "++22" fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "22x". Zero and 65536 are refused by range, and
    // a number too big for `unsigned` by the error code.
    if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The root path "/" becomes empty and "/lab//" becomes "/lab", so spellings that differ in
// trailing slashes compare equal.
std::string_view without_trailing_slashes(std::string_view path) {
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The record.

namespace {
// The JSON names, in the order in which `to_json` writes them. A new field has to be added here,
// in `from_json` and in `to_json`.
constexpr std::array<std::string_view, 7> kRequestFields{"transport", "url",      "sshTarget",     "token",
                                                         "password",  "remotePort", "tlsFingerprint"};
}

// Stops at the first field that fails and returns the reader's message. Only the transport is
// required. Its text is not judged here: an unknown transport is read and later refused by
// `validate_request`.
std::expected<RemoteGatewayRequest, std::string> RemoteGatewayRequest::from_json(const base::json::Json& value) {
    const base::json::RecordShape shape{"struct RemoteGatewayRequest", kRequestFields,
                                        base::json::Positional::exact};
    auto reader = base::json::RecordReader::open(value, shape);
    if (!reader) return std::unexpected(reader.error().message);
    RemoteGatewayRequest out;
    auto transport = reader->required<std::string>("transport");
    if (!transport) return std::unexpected(transport.error().message);
    out.transport = std::move(*transport);
    // The result is the error, so an empty optional means success; that is why the calls below
    // return when it holds something.
    const auto text_field = [&](std::string_view key, std::optional<std::string>& into) -> std::optional<std::string> {
        auto field = reader->optional<std::string>(key);
        if (!field) return field.error().message;
        into = std::move(*field);
        return std::nullopt;
    };
    if (auto failed = text_field("url", out.url)) return std::unexpected(std::move(*failed));
    if (auto failed = text_field("sshTarget", out.ssh_target)) return std::unexpected(std::move(*failed));
    if (auto failed = text_field("token", out.token)) return std::unexpected(std::move(*failed));
    if (auto failed = text_field("password", out.password)) return std::unexpected(std::move(*failed));
    auto port = reader->optional<std::uint16_t>("remotePort");
    if (!port) return std::unexpected(port.error().message);
    out.remote_port = *port;
    if (auto failed = text_field("tlsFingerprint", out.tls_fingerprint)) return std::unexpected(std::move(*failed));
    return out;
}

std::expected<RemoteGatewayRequest, std::string> RemoteGatewayRequest::from_json_text(std::string_view text) {
    auto value = base::json::parse(text);
    if (!value) return std::unexpected(value.error().message);
    return from_json(*value);
}

// Absent fields are written as null rather than left out, so the object has the same seven keys
// each time. Token and password are included as they stand.
nlohmann::ordered_json RemoteGatewayRequest::to_json() const {
    const auto text = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["transport"] = transport;
    out["url"] = text(url);
    out["sshTarget"] = text(ssh_target);
    out["token"] = text(token);
    out["password"] = text(password);
    out["remotePort"] = remote_port ? nlohmann::ordered_json(*remote_port) : nlohmann::ordered_json(nullptr);
    out["tlsFingerprint"] = text(tls_fingerprint);
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// The rules.

std::optional<std::string> normalize_optional(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    // A view into `value`, so it is copied into a new string before the function returns it. " abc
    // " gives "abc", and a text of white space alone counts as absent.
    const std::string_view trimmed = base::trim_white_space(*value);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.size() == value->size()) return value;
    return std::string(trimmed);
}

std::expected<base::Url, std::string> normalize_gateway_url(std::string_view text) {
    auto parsed = base::Url::parse(base::trim_white_space(text));
    if (!parsed) return std::unexpected(fmt::format("Enter a valid Gateway URL, such as {}.", kExampleGatewayUrl));
    base::Url url = std::move(*parsed);
    const std::string& scheme = url.scheme();
    // Web addresses are accepted as a convenience and turned into their socket form: http becomes
    // ws and https becomes wss, so one pair of schemes is left for the checks below.
    if (scheme == "http" || scheme == "https") {
        auto changed = with_scheme(url, scheme == "http" ? "ws" : "wss");
        if (!changed) return std::unexpected(std::string(kNotNormalizedSentence));
        url = std::move(*changed);
    } else if (scheme != "ws" && scheme != "wss") {
        return std::unexpected(std::string(kSchemeSentence));
    }
    const auto host = url.host();
    // Must come before the plain-text rule, which reads the host without checking it again.
    if (!host || host->empty()) return std::unexpected(std::string(kNoHostSentence));
    if (url.has_credentials() || url.query() || url.fragment()) return std::unexpected(std::string(kExtrasSentence));
    if (url.scheme() == "ws" && !is_private_host(*host)) return std::unexpected(std::string(kPlaintextSentence));
    return url;
}

bool is_private_host(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    // Names are judged by their text alone, with no lookup. Lower-casing makes "LOCALHOST" and
    // "Printer.LOCAL" match as well.
    const std::string name = base::ascii_lowercase(host);
    if (name == "localhost" || name.ends_with(".local") || name.ends_with(kMeshVpnSuffix))
        return true;

    in_addr v4{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        // Host byte order puts the first octet in the top bits, which the prefix comparison relies
        // on.
        const std::uint32_t a = ntohl(v4.s_addr);
        const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
               in(0xC0A80000, 16) || in(0x64400000, 10);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        const unsigned char* b = v6.s6_addr;
        static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::equal(kLoopback.begin(), kLoopback.end(), b)) return true;
        if ((b[0] & 0xFE) == 0xFC) return true;                   // unique local fc00::/7
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link local fe80::/10
        return false;
    }
    return false;
}

std::expected<SshTarget, std::string> validate_ssh_target(std::string_view text) {
    // Each refusal gives the same sentence, which shows the expected form rather than the rule
    // that failed.
    const auto refuse = [] { return std::unexpected(ssh_target_sentence()); };
    const std::string_view trimmed = base::trim_white_space(text);
    if (trimmed.empty()) return refuse();
    // Walks code points rather than bytes so that Unicode spaces and controls inside the target
    // are caught too; ill-formed UTF-8 is refused on the way.
    for (std::size_t at = 0; at < trimmed.size();) {
        const auto c = next_code_point(trimmed, at);
        if (!c || is_control(*c) || base::is_unicode_white_space(*c)) return refuse();
    }
    // ssh would read an argument with a leading dash as an option. This covers the user or a bare
    // host; the check below covers a host after "@".
    if (trimmed.starts_with('-')) return refuse();

    std::optional<std::string_view> user;
    std::string_view host_part = trimmed;
    if (const auto at = trimmed.find('@'); at != std::string_view::npos) {
        // A second "@" would leave it unclear where the user ends and the host begins.
        if (trimmed.find('@', at + 1) != std::string_view::npos) return refuse();
        user = trimmed.substr(0, at);
        host_part = trimmed.substr(at + 1);
        if (user->empty() || host_part.empty()) return refuse();
    }
    if (host_part.starts_with('-')) return refuse();

    std::string_view host = host_part;
    std::optional<std::uint16_t> port;
    // Splits at the last colon, and a colon must be followed by a valid port: "host:" is refused,
    // while "operator@host:2222" gives port 2222.
    if (const auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
        host = host_part.substr(0, colon);
        if (host.empty()) return refuse();
        port = parse_port(host_part.substr(colon + 1));
        if (!port) return refuse();
    }
    // Catches bare IPv6 forms that the split took apart: "fe80::1" becomes host "fe80:" with port
    // 1, and "::1" becomes host ":" with port 1.
    if (host.starts_with(':') || host.starts_with('-') || host.ends_with(':') ||
        host.find('@') != std::string_view::npos)
        return refuse();

    SshTarget out;
    out.destination = user ? fmt::format("{}@{}", *user, host) : std::string(host);
    // Stays empty when no port was written, so the caller can tell that from an explicit default.
    out.port = port;
    return out;
}

std::expected<std::string, std::string> normalize_tls_fingerprint(std::string_view text) {
    const std::string_view trimmed = base::trim_white_space(text);
    // Plain digits and letters only: a fingerprint with colons between the bytes is refused.
    // Letter case is kept, so two equal fingerprints may still differ as strings.
    const bool hex = trimmed.size() == 64 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                     });
    if (!hex) return std::unexpected(std::string(kFingerprintSentence));
    return std::string(trimmed);
}

// Covers the transport, the secrets and the port; the URL, SSH target and fingerprint are not
// looked at.
std::expected<void, std::string> validate_request(const RemoteGatewayRequest& request) {
    if (request.transport != "ssh" && request.transport != "direct")
        return std::unexpected(std::string(kTransportSentence));
    // Secrets are compared after trimming, so a blank password field beside a real token is not a
    // conflict.
    if (normalize_optional(request.token) && normalize_optional(request.password))
        return std::unexpected(std::string(kBothSecretsSentence));
    // The type already limits the port to 65535, so zero is the one value left to refuse. An
    // absent port is fine.
    if (request.remote_port && *request.remote_port == 0) return std::unexpected(std::string(kPortSentence));
    return {};
}

std::expected<base::Url, std::string> dashboard_url(const base::Url& url) {
    // The operator connection derives the same address for the dashboards it signs for.
    return gateway_control_auth::dashboard_address(url);
}

std::expected<std::string, std::string> desktop_node_identity_scope(const RemoteGatewayRequest& request,
                                                                    const base::Url& url) {
    const std::string_view path = without_trailing_slashes(url.pathname());
    if (request.transport == "ssh") {
        if (!request.ssh_target) return std::unexpected(std::string(kMissingSshTargetSentence));
        // The request holds the target as entered, so it is parsed here again; surrounding white
        // space then makes no difference to the scope.
        auto target = validate_ssh_target(*request.ssh_target);
        if (!target) return std::unexpected(std::move(target.error()));
        return fmt::format("ssh://{}:{}/{}{}", target->destination, target->port.value_or(kDefaultSshPort),
                           request.remote_port.value_or(kDefaultGatewayPort), path);
    }
    return fmt::format("{}{}", url.origin(), path);
}

}  // namespace remote_gateway

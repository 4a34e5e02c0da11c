/*
 * Turns service-browser events into a table of gateways found on the network and builds the
 * dashboard address for one of them. Starting a search launches a detached thread that takes
 * events from the browse stream; a resolved service is validated and converted before it enters
 * the table under its full name, and a removal erases it. Callers read sorted copies or look up
 * one entry by host, port and TLS flag. The table, running flag and generation counter are shared
 * with the thread, so they outlive the object if need be. Where both locks are taken, the runtime
 * lock comes before the table lock.
 */
#include "remote/discovery.hpp"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>
#include <thread>

#include <base/encoding.hpp>
#include <base/text.hpp>
#include <fmt/core.h>

#include "remote/remote_gateway.hpp"

namespace discovery {

namespace {

// Merges several lambdas into one callable so that std::visit picks the one matching the event's
// type. An event type without a matching lambda fails to compile.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The code point at `at` of valid UTF-8 text, advancing `at`; an invalid byte reads as itself.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    // The lead byte gives the sequence length. C3 A9 has length 2: 0xC3 & 0x1F is 3, and (3 << 6)
    // | 0x29 gives U+00E9.
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A stray continuation byte, or a sequence cut off by the end of the text, is taken as one
    // byte, so reading never passes the end and `at` moves forward on each call.
    if (lead >= 0x80 && lead < 0xC0) length = 1;
    if (at + length > text.size()) length = 1;
    char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return value;
}

// Splits at runs of white space and joins the pieces with single spaces.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    std::string piece;
    const auto flush = [&] {
        // An empty piece means leading, trailing or repeated white space, which therefore adds no
        // space to the result.
        if (piece.empty()) return;
        if (!out.empty()) out += ' ';
        out += piece;
        piece.clear();
    };
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t begin = at;
        const char32_t c = next_code_point(text, at);
        if (base::is_unicode_white_space(c)) {
            flush();
        } else {
            // Copies the original bytes, not the decoded code point, so invalid bytes pass through
            // unchanged.
            piece.append(text.substr(begin, at - begin));
        }
    }
    flush();
    return out;
}

bool ends_with_ignore_ascii_case(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           base::equals_ignore_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// "\DDD" (at most 255) becomes its byte; every other backslash stays.
std::string decode_escapes(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto digit = [&](std::size_t k) { return text[k] >= '0' && text[k] <= '9'; };
        // With fewer than three characters after the backslash this is false before a digit is
        // read. "Tea\032Room" becomes "Tea Room", while "\300" exceeds 255 and stays as four
        // characters.
        if (text[i] == '\\' && i + 3 < text.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
            const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
            if (value <= 255) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// A missing key, a key without a value and a blank value all come back as none, so callers need
// not tell them apart.
std::optional<std::string> trimmed_value(const ResolvedService& service, std::string_view key) {
    auto value = service.txt_value(key);
    if (!value) return std::nullopt;
    std::string trimmed(base::trim_white_space(*value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A parsed IP address in network byte order. An IPv4 address fills the first four bytes and leaves
// `v6` false.
struct ParsedAddress {
    std::string text;  // without the zone suffix
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
};

// Cuts the text at '%', since inet_pton takes no zone: "fe80::1%eth0" is parsed and kept as
// "fe80::1". Text that is neither IPv4 nor IPv6 gives none.
std::optional<ParsedAddress> parse_address(std::string_view text) {
    ParsedAddress parsed;
    parsed.text = std::string(text.substr(0, text.find('%')));
    if (::inet_pton(AF_INET, parsed.text.c_str(), parsed.bytes.data()) == 1) return parsed;
    if (::inet_pton(AF_INET6, parsed.text.c_str(), parsed.bytes.data()) == 1) {
        parsed.v6 = true;
        return parsed;
    }
    return std::nullopt;
}

bool safe(const ParsedAddress& address) {
    const auto& b = address.bytes;
    if (!address.v6) {
        const std::uint32_t a = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
        const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
        return in(0x0A000000, 8) || in(0x7F000000, 8) || in(0x64400000, 10) || in(0xA9FE0000, 16) ||
               in(0xAC100000, 12) || in(0xC0A80000, 16);
    }
    static constexpr std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (b == loopback) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;            // fe80::/10
}

// Keeps the input order and drops texts that do not parse, so the result can be shorter than the
// input or empty.
std::vector<ParsedAddress> parsed_addresses(const std::vector<std::string>& addresses) {
    std::vector<ParsedAddress> parsed;
    for (const auto& text : addresses) {
        if (auto address = parse_address(text)) parsed.push_back(std::move(*address));
    }
    return parsed;
}

}  // namespace

// The first property whose key matches decides, ignoring ASCII case. If it has no value the answer
// is none, even when a later duplicate has one.
std::optional<std::string> ResolvedService::txt_value(std::string_view key) const {
    for (const auto& property : txt) {
        if (base::equals_ignore_ascii_case(property.key, key)) {
            if (!property.value) return std::nullopt;
            return base::utf8_lossy(*property.value);
        }
    }
    return std::nullopt;
}

// Absent optional fields are left out rather than written as null; the other keys are present in
// every object.
nlohmann::ordered_json DiscoveredGateway::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = name;
    out["host"] = host;
    out["port"] = port;
    out["addresses"] = addresses;
    out["tls"] = tls;
    if (tls_fingerprint_sha256) out["tlsFingerprintSha256"] = *tls_fingerprint_sha256;
    out["directReachable"] = direct_reachable;
    if (tailnet_dns) out["tailnetDns"] = *tailnet_dns;
    return out;
}

bool DiscoveredGateway::has_safe_resolved_address() const {
    auto parsed = parsed_addresses(addresses);
    // all_of is true for an empty list, so the emptiness test is what makes a gateway without a
    // parsable address fail.
    return !parsed.empty() && std::all_of(parsed.begin(), parsed.end(), safe);
}

// True for "1", "true" or "yes" after trimming, the words in any case. Anything else, including a
// missing key, is false.
bool txt_bool(const ResolvedService& service, std::string_view key) {
    auto value = trimmed_value(service, key);
    if (!value) return false;
    return *value == "1" || base::equals_ignore_ascii_case(*value, "true") ||
           base::equals_ignore_ascii_case(*value, "yes");
}

// Removes a trailing counter and then a trailing product mark, in that order: "Den (tarnwick) (2)"
// becomes "Den", but "Den (2) (tarnwick)" becomes "Den (2)". The result can be empty when the
// input is blank.
std::string prettify_instance_name(std::string_view text) {
    std::string name = collapse_white_space(text);
    if (name.ends_with(')')) {
        // The length test keeps `size() - 2` from wrapping around when the name is just ")".
        const std::size_t open = name.size() >= 2 ? name.rfind(" (", name.size() - 2) : std::string::npos;
        if (open != std::string::npos) {
            // For "Den (2)" `open` is 3, so this takes one character from index 5, the "2". Empty
            // parentheses also pass the digit test and are removed.
            const std::string_view inside = std::string_view(name).substr(open + 2, name.size() - 1 - (open + 2));
            if (std::all_of(inside.begin(), inside.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                name.resize(open);
            }
        }
    }
    name = std::string(base::trim_white_space(name));
    // The suffix is 11 bytes long, its leading space included, so a name that is nothing but
    // "(tarnwick)" is kept.
    if (ends_with_ignore_ascii_case(name, " (tarnwick)")) name.resize(name.size() - 11);
    return std::string(base::trim_white_space(name));
}

// Prefers the advertised display name, then the instance part of the full name, then the fallback,
// so the result is non-empty as long as the fallback is.
std::string display_name(const ResolvedService& service) {
    if (auto given = trimmed_value(service, "displayName")) {
        std::string name = prettify_instance_name(*given);
        if (!name.empty()) return name;
    }
    std::string_view label = service.full_name;
    if (ends_with_ignore_ascii_case(label, service_type)) label.remove_suffix(service_type.size());
    while (label.ends_with('.')) label.remove_suffix(1);
    // Escapes are decoded after the type suffix and trailing dots are gone, so an escaped dot at
    // the end of the name survives. They are also decoded before the UTF-8 conversion, because one
    // character may be spread over several escapes: "\195\169" is a single é.
    std::string name = prettify_instance_name(base::utf8_lossy(decode_escapes(label)));
    if (name.empty()) return std::string(fallback_name);
    return name;
}

// Accepts a host name made of letters, digits, hyphens and dots, and returns it without one
// trailing dot but in its original case. Surrounding white space is refused, not trimmed.
std::optional<std::string> validated_service_host(std::string_view text) {
    if (text.empty() || base::trim_white_space(text).size() != text.size()) return std::nullopt;
    std::string_view name = text;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return std::nullopt;
    std::size_t begin = 0;
    while (true) {
        const std::size_t dot = name.find('.', begin);
        const std::string_view label = name.substr(begin, dot == std::string_view::npos ? name.npos : dot - begin);
        // The empty-label test refuses a leading dot, doubled dots and a second trailing dot.
        // "box.." loses one dot above and then fails on the empty label after the other.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
        for (char c : label) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!allowed) return std::nullopt;
        }
        if (dot == std::string_view::npos) break;
        begin = dot + 1;
    }
    // The URL rules rewrite some names (dotted numbers become IPv4 addresses): only names they keep are hosts.
    auto url = base::Url::parse("https://" + std::string(name) + "/");
    if (!url) return std::nullopt;
    auto host = url->host();
    if (!host || host->size() != name.size() || !base::equals_ignore_ascii_case(*host, name)) return std::nullopt;
    return std::string(name);
}

// None when the host name is invalid or no address was resolved. The TXT fields are optional, and
// a missing flag reads as false.
std::optional<DiscoveredGateway> gateway_from(const ResolvedService& service) {
    auto host = validated_service_host(service.host_name);
    if (!host) return std::nullopt;
    if (service.addresses.empty()) return std::nullopt;
    DiscoveredGateway gateway;
    gateway.name = display_name(service);
    gateway.host = std::move(*host);
    gateway.port = service.port;
    // A set keeps its texts sorted by their bytes and once each.
    gateway.addresses.assign(service.addresses.begin(), service.addresses.end());
    gateway.tls = txt_bool(service, "gatewayTls");
    gateway.tls_fingerprint_sha256 = trimmed_value(service, "gatewayTlsSha256");
    gateway.direct_reachable = txt_bool(service, "gatewayDirectReachable");
    gateway.tailnet_dns = trimmed_value(service, "tailnetDns");
    return gateway;
}

// Sorts by name without regard to ASCII case, then by host and port. Gateways equal in all three
// keep the map's order, that of their full names, so the same table gives the same list each time.
std::vector<DiscoveredGateway> sorted_gateways(const std::map<std::string, DiscoveredGateway>& table) {
    std::vector<DiscoveredGateway> gateways;
    gateways.reserve(table.size());
    for (const auto& [key, gateway] : table) gateways.push_back(gateway);
    std::stable_sort(gateways.begin(), gateways.end(), [](const DiscoveredGateway& a, const DiscoveredGateway& b) {
        const std::string an = base::ascii_lowercase(a.name);
        const std::string bn = base::ascii_lowercase(b.name);
        if (an != bn) return an < bn;
        if (a.host != b.host) return a.host < b.host;
        return a.port < b.port;
    });
    return gateways;
}

bool is_safe_address(std::string_view text) {
    auto parsed = parse_address(text);
    return parsed && safe(*parsed);
}

// Refuses a gateway with neither TLS, the direct-reachable flag nor a mesh VPN host name, then one
// without a parsable address, whatever its scheme. Over plain HTTP a single address outside the
// accepted ranges refuses the whole gateway.
std::expected<base::Url, std::string> dashboard_url_for(const DiscoveredGateway& gateway) {
    if (!gateway.tls && !gateway.direct_reachable && !base::ascii_lowercase(gateway.host).ends_with(mesh_vpn_suffix)) {
        return std::unexpected(std::string(no_direct_sentence));
    }
    const auto parsed = parsed_addresses(gateway.addresses);
    if (parsed.empty()) return std::unexpected(std::string(unsafe_address_sentence));
    std::string scheme;
    std::string host;
    if (gateway.tls) {
        // The certificate names the advertised host, so the page is opened on it, wherever it resolves.
        scheme = "https";
        host = gateway.host;
    } else {
        // Plain text only inside the private network, and on an address, never on a name someone else could answer.
        if (!remote_gateway::is_private_host(gateway.host) || !std::all_of(parsed.begin(), parsed.end(), safe)) {
            return std::unexpected(std::string(unsafe_address_sentence));
        }
        scheme = "http";
        host = parsed.front().v6 ? "[" + parsed.front().text + "]" : parsed.front().text;
    }
    // Parsing once without the port separates a bad host from a bad port, so each failure gets its
    // own sentence.
    if (!base::Url::parse(scheme + "://" + host + "/")) return std::unexpected(std::string(invalid_host_sentence));
    auto url = base::Url::parse(fmt::format("{}://{}:{}/", scheme, host, gateway.port));
    if (!url) return std::unexpected(std::string(invalid_port_sentence));
    return std::move(*url);
}

std::string gateway_window_label(const base::Url& dashboard) {
    std::string host(dashboard.host().value_or(std::string_view()));
    while (host.ends_with('.')) host.pop_back();
    host = base::ascii_lowercase(host);
    const std::uint16_t port = dashboard.port_or_known_default().value_or(0);
    return "gateway-" + base::sha256_hex(fmt::format("{}://{}:{}", dashboard.scheme(), host, port));
}

// Applies one event under the table lock and returns whether the thread should go on; a stopped
// search is the one event that returns false.
bool apply_event(GatewayTable& table, const BrowseEvent& event) {
    std::lock_guard lock(table.mutex);
    return std::visit(
        Overloaded{
            [](const SearchStarted&) { return true; },
            [](const ServiceFound&) { return true; },
            [&](const ServiceRemoved& removed) {
                table.gateways.erase(removed.full_name);
                return true;
            },
            [](const SearchStopped&) { return false; },
            [&](const ResolvedService& resolved) {
                auto gateway = gateway_from(resolved);
                if (!gateway) {
                    // A service that resolved well before may resolve again to something unusable;
                    // its old entry must go, or the list would keep offering stale data.
                    table.gateways.erase(resolved.full_name);
                } else {
                    table.gateways.insert_or_assign(resolved.full_name, std::move(*gateway));
                }
                return true;
            },
        },
        event);
}

// Lets an ending thread empty the table unless a newer search has started. A new search raises the
// generation before its thread exists, so once that thread has added an entry, an older one sees a
// different number and leaves the table alone.
void clear_gateways_if_current(GatewayTable& table, const std::atomic<std::uint64_t>& generation, std::uint64_t own) {
    std::lock_guard lock(table.mutex);
    if (generation.load() == own) table.gateways.clear();
}

GatewayDiscovery::GatewayDiscovery() : GatewayDiscovery(avahi_browser_factory()) {}

// The table and counter sit behind shared pointers because the browsing thread is detached and may
// still use them after this object is destroyed.
GatewayDiscovery::GatewayDiscovery(BrowserFactory factory)
    : factory_(std::move(factory)),
      table_(std::make_shared<GatewayTable>()),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// Shuts the browser down without waiting for the thread, which holds its own references to
// everything it uses.
GatewayDiscovery::~GatewayDiscovery() {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_) runtime_->browser->shutdown();
}

// Does nothing while a search is running; otherwise clears up an ended one and begins anew. On
// failure `runtime_` stays empty, so the next call tries again, and the table has already been
// cleared.
std::expected<void, std::string> GatewayDiscovery::start() {
    std::lock_guard lock(runtime_mutex_);
    if (runtime_ && runtime_->running->load()) return {};
    if (runtime_) {
        // Its thread has left its loop and will not touch the table again.
        auto ended = std::move(*runtime_);
        runtime_.reset();
        ended.browser->shutdown();
    }
    {
        // Old entries are dropped before the new thread exists, so none of its results can be lost
        // here.
        std::lock_guard table_lock(table_->mutex);
        table_->gateways.clear();
    }
    auto browser = factory_();
    if (!browser) return std::unexpected(fmt::format("Could not start gateway discovery: {}", browser.error()));
    auto stream = (*browser)->browse(service_type);
    if (!stream) {
        (*browser)->shutdown();
        return std::unexpected(fmt::format("Could not browse for gateways: {}", stream.error()));
    }
    auto running = std::make_shared<std::atomic<bool>>(true);
    // Must come before the thread starts, since the number decides whether an older thread may
    // still clear the table.
    const std::uint64_t own = generation_->fetch_add(1) + 1;
    try {
        // Captures shared pointers and the stream itself, not `this`, so the thread does not
        // depend on the object's lifetime.
        std::thread thread([stream = std::move(*stream), table = table_, running, generation = generation_, own] {
            const std::string name(thread_name.substr(0, 15));  // Linux thread names hold 15 bytes
            pthread_setname_np(pthread_self(), name.c_str());
            // Ends when the stream yields no event or when apply_event returns false.
            while (auto event = stream->receive()) {
                if (!apply_event(*table, *event)) break;
            }
            // From here a new start() may run alongside this thread; the generation check in the
            // next call covers that overlap.
            running->store(false);
            clear_gateways_if_current(*table, *generation, own);
        });
        thread.detach();
    } catch (const std::system_error& error) {
        (*browser)->shutdown();
        return std::unexpected(fmt::format("Could not run gateway discovery: {}", error.code().message()));
    }
    // The thread may already have ended by now. The flag is shared with it, so running() then
    // reports false and the next start() replaces this runtime.
    runtime_ = Runtime{.browser = std::move(*browser), .running = std::move(running)};
    return {};
}

// Returns copies made under the lock, so the caller can use them while the thread goes on changing
// the table.
std::vector<DiscoveredGateway> GatewayDiscovery::snapshot() const {
    std::lock_guard lock(table_->mutex);
    return sorted_gateways(table_->gateways);
}

// Starts a search if none is running and lists what is known at that moment, without waiting for
// events. The first call can therefore return an empty array, and later calls fill in.
std::expected<nlohmann::ordered_json, std::string> GatewayDiscovery::discover() {
    if (auto started = start(); !started) return std::unexpected(std::move(started.error()));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& gateway : snapshot()) list.push_back(gateway.to_json());
    return list;
}

// The arguments select an entry; the address is built from the stored gateway, so its reachability
// and address rules apply.
std::expected<base::Url, std::string> GatewayDiscovery::dashboard_url(std::string_view host, std::uint16_t port,
                                                                      bool tls) const {
    auto found = with_gateway(host, port, tls, [](const DiscoveredGateway& gateway) { return dashboard_url_for(gateway); });
    if (!found) return std::unexpected(std::move(found.error()));
    return std::move(*found);
}

bool GatewayDiscovery::running() const {
    std::lock_guard lock(runtime_mutex_);
    return runtime_ && runtime_->running->load();
}

// Takes no lock: the caller must hold the table mutex and keep it while using the pointer, which
// dangles once the entry is erased. The host is compared with its case, as the snapshot gives it.
// If several entries match, the first by full name wins.
const DiscoveredGateway* GatewayDiscovery::find(std::string_view host, std::uint16_t port, bool tls) const {
    for (const auto& [key, gateway] : table_->gateways) {
        if (gateway.host == host && gateway.port == port && gateway.tls == tls) return &gateway;
    }
    return nullptr;
}

}  // namespace discovery

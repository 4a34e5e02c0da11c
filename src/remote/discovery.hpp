// Gateway discovery: gateways that advertise themselves over mDNS on the local network, browsed on a thread of
// their own and kept in an in-memory table that the start page polls, and the rules that turn one advertised
// record into a gateway the desktop may open. Everything an advertisement carries is unauthenticated text from the
// network: it is checked here, shown as plain text and never trusted beyond the rules below.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <base/url.hpp>
#include <nlohmann/json.hpp>

namespace discovery {

inline constexpr std::string_view service_type = "_tarnwick-gw._tcp.local.";
inline constexpr std::string_view thread_name = "tarnwick-gateway-discovery";
inline constexpr std::string_view fallback_name = "Tarnwick Gateway";
// The DNS suffix under which the mesh VPN names its devices: plain-text gateways there are reached privately.
inline constexpr std::string_view mesh_vpn_suffix = ".ts.net";

inline constexpr std::string_view invalid_host_sentence = "The discovered gateway returned an invalid host.";
inline constexpr std::string_view gone_sentence = "The discovered gateway is no longer available.";
inline constexpr std::string_view no_direct_sentence =
    "The discovered gateway does not advertise a direct connection.";
inline constexpr std::string_view unsafe_address_sentence =
    "The discovered gateway does not have a safe resolved address.";
inline constexpr std::string_view invalid_port_sentence = "The discovered gateway returned an invalid port.";

// The TXT properties of a resolved service in record order; a key without "=" has no value.
struct TxtProperty {
    std::string key;
    std::optional<std::string> value;
};

// One resolution of an advertised instance.
struct ResolvedService {
    // "Lab._tarnwick-gw._tcp.local.": the instance label (dots, backslashes and control bytes written as "\DDD"),
    // the service type and the domain, with the final dot.
    std::string full_name;
    std::string host_name;
    std::uint16_t port = 0;
    // Text forms; IPv6 link-local ones carry "%" and the interface index.
    std::set<std::string> addresses;
    std::vector<TxtProperty> txt;

    // The value of the first property named `key` (ASCII case ignored, as DNS-SD keys are); none when the key is
    // missing or has no value. Values are UTF-8 with invalid bytes replaced.
    [[nodiscard]] std::optional<std::string> txt_value(std::string_view key) const;
};

struct SearchStarted {
    std::string service_type;
};
struct ServiceFound {
    std::string service_type;
    std::string full_name;
};
struct ServiceRemoved {
    std::string service_type;
    std::string full_name;
};
struct SearchStopped {
    std::string service_type;
};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ResolvedService, ServiceRemoved, SearchStopped>;

// One gateway as resolved; also its JSON form, keys in field order, absent optional fields left out.
struct DiscoveredGateway {
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
    bool tls = false;
    std::optional<std::string> tls_fingerprint_sha256;
    bool direct_reachable = false;
    std::optional<std::string> tailnet_dns;

    [[nodiscard]] nlohmann::ordered_json to_json() const;
    // Every address that parses (zone suffix dropped) lies in a private or local range, and at least one parses.
    [[nodiscard]] bool has_safe_resolved_address() const;

    friend bool operator==(const DiscoveredGateway&, const DiscoveredGateway&) = default;
};

// The table: full instance name to gateway, ordered by the names' bytes.
struct GatewayTable {
    std::mutex mutex;
    std::map<std::string, DiscoveredGateway> gateways;
};

// ---- the record rules ----

// A TXT flag: "1", "true" or "yes" (any ASCII case, white space trimmed) is set; anything else, or no value, is not.
bool txt_bool(const ResolvedService& service, std::string_view key);
// White space runs collapsed, a trailing " (digits)" and " (Tarnwick)" cut, trimmed; may be empty.
std::string prettify_instance_name(std::string_view text);
// The display name: the "displayName" property, else the instance label, else `fallback_name`.
std::string display_name(const ResolvedService& service);
// An advertised host name as a URL host: DNS labels of letters, digits and "-", one trailing dot dropped, letter
// case kept; nothing for anything else (IPv6 literals, underscores, non-ASCII, dotted numbers that are not
// canonical IPv4 addresses).
std::optional<std::string> validated_service_host(std::string_view text);
// The record a resolution makes, or none when its host or addresses are unacceptable.
std::optional<DiscoveredGateway> gateway_from(const ResolvedService& service);
// The table's gateways by (lower-cased name, host, port), ties in table order.
std::vector<DiscoveredGateway> sorted_gateways(const std::map<std::string, DiscoveredGateway>& table);
// An address in 10/8, 127/8, 100.64/10, 169.254/16, 172.16/12, 192.168/16, ::1, fc00::/7 or fe80::/10.
bool is_safe_address(std::string_view text);
// How a discovered gateway's dashboard is opened, or the sentence why not.
std::expected<base::Url, std::string> dashboard_url_for(const DiscoveredGateway& gateway);
// "gateway-" and the SHA-256 of "scheme://host:port" of the dashboard address, in lower-case hex.
std::string gateway_window_label(const base::Url& dashboard);

// Applies one browse event under the table lock; false when the browse has ended.
bool apply_event(GatewayTable& table, const BrowseEvent& event);
// Empties the table unless a newer browse than `own` has started.
void clear_gateways_if_current(GatewayTable& table, const std::atomic<std::uint64_t>& generation, std::uint64_t own);

// ---- the mDNS browser ----

// The events of one browse.
class EventStream {
 public:
    virtual ~EventStream() = default;
    // Blocks for the next event; none once the browser's side is gone and every queued event was taken.
    virtual std::optional<BrowseEvent> receive() = 0;
};

class MdnsBrowser {
 public:
    virtual ~MdnsBrowser() = default;
    // Starts browsing the service type ("_name._tcp.local."), or the browser's error text.
    virtual std::expected<std::shared_ptr<EventStream>, std::string> browse(std::string_view type) = 0;
    // Stops browsing and closes every stream; idempotent.
    virtual void shutdown() = 0;
};

// Makes a browser with its default settings, or its error text.
using BrowserFactory = std::function<std::expected<std::shared_ptr<MdnsBrowser>, std::string>()>;
// avahi-client against the system's avahi-daemon (reached over the system bus).
BrowserFactory avahi_browser_factory();

// The discovery state held by the application: the table, the number of the latest browse and the running one.
// Start and snapshot answer at once; the browse itself runs on a detached thread named `thread_name`.
class GatewayDiscovery {
 public:
    GatewayDiscovery();
    explicit GatewayDiscovery(BrowserFactory factory);
    GatewayDiscovery(const GatewayDiscovery&) = delete;
    GatewayDiscovery& operator=(const GatewayDiscovery&) = delete;
    // Shuts the running browser down, so that its thread ends.
    ~GatewayDiscovery();

    // Makes sure a browse runs: nothing while one does; otherwise the ended one is shut down, the table emptied
    // and a new browse started ("Could not start gateway discovery: {}", "Could not browse for gateways: {}",
    // "Could not run gateway discovery: {}").
    std::expected<void, std::string> start();
    // The gateways, sorted.
    [[nodiscard]] std::vector<DiscoveredGateway> snapshot() const;
    // The `discover_gateways` answer: start, then the snapshot as a JSON array.
    std::expected<nlohmann::ordered_json, std::string> discover();

    // Finds the entry the page listed (validated host byte for byte, port, tls) and runs `action` on it under the
    // table lock; "The discovered gateway returned an invalid host." or "The discovered gateway is no longer
    // available." otherwise.
    template <typename F>
    auto with_gateway(std::string_view host, std::uint16_t port, bool tls, F action) const
        -> std::expected<std::invoke_result_t<F&, const DiscoveredGateway&>, std::string> {
        auto validated = validated_service_host(host);
        if (!validated) return std::unexpected(std::string(invalid_host_sentence));
        std::lock_guard lock(table_->mutex);
        const DiscoveredGateway* found = find(*validated, port, tls);
        if (found == nullptr) return std::unexpected(std::string(gone_sentence));
        return action(*found);
    }
    // The dashboard address of the listed entry.
    std::expected<base::Url, std::string> dashboard_url(std::string_view host, std::uint16_t port, bool tls) const;

    // The number of the latest browse (0 before the first).
    [[nodiscard]] std::uint64_t generation() const { return generation_->load(); }
    // Whether a browse is running now.
    [[nodiscard]] bool running() const;

 private:
    struct Runtime {
        std::shared_ptr<MdnsBrowser> browser;
        std::shared_ptr<std::atomic<bool>> running;
    };

    // With the table lock held.
    const DiscoveredGateway* find(std::string_view host, std::uint16_t port, bool tls) const;

    BrowserFactory factory_;
    std::shared_ptr<GatewayTable> table_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    mutable std::mutex runtime_mutex_;
    std::optional<Runtime> runtime_;
};

}  // namespace discovery

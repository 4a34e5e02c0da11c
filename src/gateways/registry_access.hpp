// What the window router needs of the saved-gateways registry, so that its rules can be exercised without a
// credential store.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace gateway_windows {

// What pages see of a saved gateway: never the token or the password.
struct GatewayProfileSummary {
    std::string id;
    std::string name;
    std::string transport;
    std::optional<std::string> url;
    std::optional<std::string> ssh_target;
    std::optional<std::string> tls_fingerprint;
    std::optional<std::uint16_t> remote_port;
    bool has_token = false;
    bool has_password = false;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const GatewayProfileSummary&, const GatewayProfileSummary&) = default;
};

// What the router needs of the saved-gateways registry. Never called with the router lock held: the registry's
// own lock is a leaf that covers credential-store round trips.
class RegistryAccess {
 public:
    struct Revision {
        std::string id;
        std::string revision;
    };

    virtual ~RegistryAccess() = default;
    // Whether no gateway is saved; the registry's sentence on failure.
    virtual std::expected<bool, std::string> list_empty() = 0;
    // The stored id and revision of a saved gateway; a sentence when it cannot be read or is gone.
    virtual std::expected<Revision, std::string> revision_of(std::string_view id) = 0;
    // Stores the remembered selection; none forgets it (the Primary Gateway).
    virtual std::expected<void, std::string> remember(std::optional<std::string> id) = 0;

    // What a window's gateway list and its dashboard's browser storage need. A registry that keeps no saved
    // gateways (the rules' fakes) lists none and knows none.
    // The saved gateways in list order.
    virtual std::expected<std::vector<GatewayProfileSummary>, std::string> list() { return {}; }
    // The saved gateways in list order as last read or written, without asking the credential store (so without
    // waiting on it): none until a first read has succeeded. What the main thread shows.
    virtual std::optional<std::vector<GatewayProfileSummary>> list_known() {
        auto listed = list();
        if (!listed) return std::nullopt;
        return std::move(*listed);
    }
    // The saved gateway's browser-storage id (none: it keeps no browsing data); a sentence when it is gone.
    virtual std::expected<std::optional<std::string>, std::string> browser_storage(std::string_view id) {
        (void)id;
        return std::unexpected(std::string("That saved Gateway no longer exists."));
    }
    // The saved gateway's browser-data folder below `root`; not created here.
    virtual std::expected<std::filesystem::path, std::string> browser_data_dir(const std::filesystem::path& root,
                                                                               std::string_view id) {
        (void)root;
        (void)id;
        return std::unexpected(std::string("That saved Gateway no longer exists."));
    }
};

}  // namespace gateway_windows

// What the window router needs of the saved-gateways registry, so that its rules can be exercised without a
// credential store.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace gateway_windows {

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
};

}  // namespace gateway_windows

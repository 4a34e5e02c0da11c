// A registry record kept in memory, for tests of the registry and of its callers: it counts reads and writes and
// can be told to fail either.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gateways/profiles.hpp"

namespace gateway_windows::testing {

struct MemoryStore {
    std::optional<std::string> record;
    std::optional<std::string> read_error;
    std::optional<std::string> write_error;
    int reads = 0;
    int writes = 0;
};

class MemoryCredential final : public RegistryCredential {
 public:
    explicit MemoryCredential(std::shared_ptr<MemoryStore> store) : store_(std::move(store)) {}
    std::expected<std::optional<std::string>, std::string> read() override {
        ++store_->reads;
        if (store_->read_error) return std::unexpected(*store_->read_error);
        return store_->record;
    }
    std::expected<void, std::string> write(std::string_view bytes) override {
        if (store_->write_error) return std::unexpected(*store_->write_error);
        ++store_->writes;
        store_->record = std::string(bytes);
        return {};
    }

 private:
    std::shared_ptr<MemoryStore> store_;
};

// A registry over a fresh store that the test keeps a handle on.
inline std::shared_ptr<GatewayProfiles> memory_profiles(const std::shared_ptr<MemoryStore>& store,
                                                        std::string config_path = "/tmp/tarnwick.json") {
    return GatewayProfiles::create(std::move(config_path), std::make_unique<MemoryCredential>(store));
}

}  // namespace gateway_windows::testing

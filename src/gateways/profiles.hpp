// The saved-gateways registry: the remote gateways the user saved by name, the one last selected and the
// keep-computer-awake preference, kept as one JSON record in the system credential store (each saved gateway
// carries its token or password, so the record is a secret as a whole), and the private browser-data folder of
// each saved gateway.
//
// The record is read from the store once, by the first operation that succeeds; later reads are served from the
// in-memory copy, so `list`, `get` and `selected` are cheap after that. Every change rewrites the whole record.
// A record that cannot be read or is of another version is never overwritten: every operation then fails with the
// same sentence until it becomes readable.
//
// Every operation holds the registry's one mutex from start to end, credential-store round trips and the pruning
// walk included. It is a leaf lock: nothing else of the program is called while it is held, so callers may hold
// locks of their own. The first read and every write block on the credential store (and possibly on the user
// unlocking a keyring).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/poison_lock.hpp"
#include "gateways/registry_access.hpp"
#include "node_core/secret_store.hpp"
#include "remote/remote_gateway.hpp"

namespace app_framework {
class App;
class Paths;
}  // namespace app_framework

namespace gateway_windows {

// `GatewayProfileSummary`, what pages see of a saved gateway, is declared with `RegistryAccess`.

// One saved gateway as stored, secrets included.
struct SavedGateway {
    std::string id;        // "manual-" and the SHA-256 of the canonical key of `request`
    std::string revision;  // a fresh UUID on every save
    std::string name;
    remote_gateway::RemoteGatewayRequest request;  // canonical form
    std::optional<std::string> browser_storage;    // a UUID naming the gateway's browser data

    GatewayProfileSummary summary() const;
    // The name of the gateway's browser-data folder: changes when the id or the browser storage does.
    std::string browser_storage_key() const;
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const SavedGateway&, const SavedGateway&) = default;
};

// The stored record.
struct Registry {
    std::uint32_t version = 1;
    std::vector<SavedGateway> profiles;  // insertion order; a saved or edited gateway moves to the end
    std::optional<std::string> selected;
    bool keep_computer_awake = false;
    std::optional<bool> desktop_sharing_enabled;  // carried through unchanged, written only when it was read

    nlohmann::ordered_json to_json() const;
};

// Where the record lives. `read` answers none when the store positively holds no record; every other trouble
// (locked collection, dismissed prompt, bus failure) is a sentence, so that an unreadable record is never taken for
// an empty one.
class RegistryCredential {
 public:
    virtual ~RegistryCredential() = default;
    virtual std::expected<std::optional<std::string>, std::string> read() = 0;
    virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

// The record in the system credential store: the item with the attributes "service" (`service`) and "username"
// ("registry-v1"). Several such items are refused rather than guessed between.
class SystemCredential final : public RegistryCredential {
 public:
    explicit SystemCredential(std::string service) : service_(std::move(service)) {}
    const std::string& service() const noexcept { return service_; }
    std::expected<std::optional<std::string>, std::string> read() override;
    std::expected<void, std::string> write(std::string_view bytes) override;

 private:
    std::string service_;
};

class GatewayProfiles final : public RegistryAccess {
 public:
    // Touches no storage and cannot fail; the record is read by the first operation.
    static std::shared_ptr<GatewayProfiles> create(std::string config_path);
    // With another back end, for tests.
    static std::shared_ptr<GatewayProfiles> create(std::string config_path,
                                                   std::unique_ptr<RegistryCredential> credential);

    // The credential-store service name for this gateway configuration, and the name of this registry's folder under
    // the browser-data root (so registries of different configurations never share browser data).
    const std::string& service() const noexcept { return service_; }
    const std::string& browser_namespace() const noexcept { return browser_namespace_; }

    // Summaries sorted by lower-cased name, then id.
    std::expected<std::vector<GatewayProfileSummary>, std::string> list() override;
    // The same list as last read or written; none before the first successful read. Never touches the store and
    // never waits for an operation in progress.
    std::optional<std::vector<GatewayProfileSummary>> list_known() override;
    std::expected<SavedGateway, std::string> get(std::string_view id);
    std::expected<std::optional<std::string>, std::string> selected();
    // Saves a new gateway, or replaces the entry being edited (`edited_id`); saving a target that is saved already
    // updates that entry. Without a new token or password an update keeps the stored ones.
    std::expected<GatewayProfileSummary, std::string> save(std::string_view name,
                                                           std::optional<std::string> edited_id,
                                                           remote_gateway::RemoteGatewayRequest request);
    std::expected<void, std::string> remove(std::string_view id);
    // Remembers the selected saved gateway (none forgets it); writes only when that changes something.
    std::expected<void, std::string> remember(std::optional<std::string> id) override;
    std::expected<bool, std::string> list_empty() override;
    std::expected<Revision, std::string> revision_of(std::string_view id) override;
    std::expected<std::optional<std::string>, std::string> browser_storage(std::string_view id) override;
    std::expected<bool, std::string> keep_computer_awake();
    std::expected<void, std::string> set_keep_computer_awake(bool value);
    // The gateway's browser-data folder below `root`; not created here.
    std::expected<std::filesystem::path, std::string> browser_data_dir(const std::filesystem::path& root,
                                                                       std::string_view id) override;
    // Deletes everything in this registry's folder below `root` that belongs to no saved gateway. Deletion
    // failures are written to standard error and do not fail the operation; an entry that cannot be listed is
    // skipped.
    std::expected<void, std::string> prune_browser_data(const std::filesystem::path& root);

    // Tests only: what a holder that threw leaves behind.
    void poison_for_test() noexcept { mutex_.poison_for_test(); }

    // Public for std::make_shared only; callers use `create`.
    GatewayProfiles(std::string service, std::unique_ptr<RegistryCredential> credential);

 private:
    std::expected<Registry*, std::string> load();
    std::expected<void, std::string> commit(Registry next);
    // Under `mutex_`: the known list follows the cache.
    void publish_known();

    std::string service_;
    std::string browser_namespace_;
    std::unique_ptr<RegistryCredential> credential_;
    gateway_ws::PoisonMutex mutex_;
    std::optional<Registry> cache_;  // guarded by mutex_; the copy last read or last written successfully
    // The summaries of `cache_`, behind a lock of their own that is never held across a store round trip. Taken
    // inside `mutex_`, never the other way round.
    std::mutex known_mutex_;
    std::optional<std::vector<GatewayProfileSummary>> known_;
};

// The application's local data folder joined with "gateway-profiles".
std::expected<std::filesystem::path, std::string> profile_browser_root(const app_framework::App& app);
std::expected<std::filesystem::path, std::string> profile_browser_root(const app_framework::Paths& paths);
// Creates the folder and its missing parents with mode 0700; an existing folder is fine.
std::expected<std::filesystem::path, std::string> private_profile_dir(const std::filesystem::path& path);

namespace detail {
// One read of a folder's listing: the next entry's name, none at the end of the folder, or the error of an entry
// that could not be read.
using FolderRead = std::function<std::expected<std::optional<std::string>, std::error_code>()>;
// The names the reads give, in order, up to the end of the folder (pruning's listing, apart from the file system).
// An entry that cannot be read is skipped and the listing goes on; a second failure in a row ends it.
std::vector<std::string> folder_names(const FolderRead& read);
}  // namespace detail

}  // namespace gateway_windows

namespace gateway_profiles {

struct CanonicalRequest {
    remote_gateway::RemoteGatewayRequest request;
    std::string key;  // the normalised target: the gateway URL, or "ssh://{target}/{remotePort}"
};

// The request in the form it is stored in, and the key that names its target.
std::expected<CanonicalRequest, std::string> canonical_request(remote_gateway::RemoteGatewayRequest request);
// The sentence shown for a credential-store failure.
std::string credential_error(const node_core::StoreError& error);

// The service name of the registry of one gateway configuration path.
std::string service_name(std::string_view config_path);

}  // namespace gateway_profiles

/*
 * Keeps the list of saved gateways as one JSON record in the system credential store, and derives
 * from it the folders that hold their browser data. An operation locks `mutex_`, gets the cached
 * record through `load`, changes a copy and hands it to `commit`, which writes the store before it
 * replaces the cache. A second copy without secrets sits behind its own mutex for readers that
 * must not wait for the store. Entry ids are hashes of the canonical target, so one target has one
 * entry, and a record that breaks this is refused whole.
 */
#include "gateways/profiles.hpp"

#include <dirent.h>
#include <glib.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <new>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "app_framework/app.hpp"
#include "app_framework/paths.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"

namespace {

// Shown for every record that cannot be trusted as a whole; the stored record is then never overwritten.
constexpr std::string_view kUnreadable =
    "Saved Gateway settings could not be read. The existing credential record has been preserved.";

}  // namespace

namespace gateway_profiles {

namespace {

// Part of the credential's service name and, through its hash, of the browser data path. Changing
// it would leave existing records and folders unfound.
constexpr std::string_view kServicePrefix = "example.tarnwick.brannic.gateway-profiles";

}  // namespace

// Each configuration path gets its own record: the path's SHA-256 is appended, so its length and
// characters do not reach the store. The same path must be passed each time to find the same
// record.
std::string service_name(std::string_view config_path) {
    return fmt::format("{}.{}", kServicePrefix, base::sha256_hex(base::utf8_lossy(config_path)));
}

// Brings a request to one spelling and derives the key that identifies its target. Applying it to
// its own result has to give the same key, because `read_fields` recomputes the id of every stored
// entry this way. Token, password and TLS fingerprint are not in the key, so two requests that
// differ only in those are the same gateway.
std::expected<CanonicalRequest, std::string> canonical_request(remote_gateway::RemoteGatewayRequest request) {
    if (auto valid = remote_gateway::validate_request(request); !valid) return std::unexpected(valid.error());
    request.token = remote_gateway::normalize_optional(std::move(request.token));
    request.password = remote_gateway::normalize_optional(std::move(request.password));

    std::optional<std::string> url;
    // A blank address counts as none. That is an error for a direct connection below, but an SSH
    // connection can do without it.
    if (request.url && !base::trim_white_space(*request.url).empty()) {
        auto normalized = remote_gateway::normalize_gateway_url(*request.url);
        if (!normalized) return std::unexpected(normalized.error());
        url = normalized->href();
    }
    if (request.tls_fingerprint) {
        auto fingerprint = remote_gateway::normalize_tls_fingerprint(*request.tls_fingerprint);
        if (!fingerprint) return std::unexpected(fingerprint.error());
        request.tls_fingerprint = std::move(*fingerprint);
    }
    request.url = std::move(url);

    // Every transport other than "ssh" is identified by its address. The SSH fields are dropped so
    // that leftovers from a form do not end up in the record.
    if (request.transport != "ssh") {
        request.ssh_target.reset();
        request.remote_port.reset();
        if (!request.url) return std::unexpected(std::string("Enter the Gateway URL."));
        std::string key = *request.url;
        return CanonicalRequest{std::move(request), std::move(key)};
    }

    if (!request.ssh_target) return std::unexpected(std::string("Enter the SSH host running your Gateway."));
    auto target = remote_gateway::validate_ssh_target(*request.ssh_target);
    if (!target) return std::unexpected(target.error());
    // The SSH default port names the same target as no port, so both give one key.
    std::string normalized_target = target->port && *target->port != remote_gateway::kDefaultSshPort
                                        ? fmt::format("{}:{}", target->destination, *target->port)
                                        : target->destination;
    const std::uint16_t remote_port = request.remote_port.value_or(remote_gateway::kDefaultGatewayPort);
    std::string key = fmt::format("ssh://{}/{}", normalized_target, remote_port);
    request.ssh_target = std::move(normalized_target);
    request.remote_port = remote_port;
    return CanonicalRequest{std::move(request), std::move(key)};
}

// Turns a store failure into a sentence for the user. Unlisted details fall under `other`, which
// leaves the switch and gets the general sentence.
std::string credential_error(const node_core::StoreError& error) {
    switch (error.kind) {
        case node_core::StoreErrorKind::bad_data:
            return std::string(kUnreadable);
        case node_core::StoreErrorKind::too_long:
            return "These saved Gateways exceed the system credential store's size limit. Shorten or remove an "
                   "entry, then try again.";
        case node_core::StoreErrorKind::no_store:
            return "The system credential store is unavailable. Check that your keychain or credential vault is "
                   "configured, then restart Tarnwick-Brannic.";
        case node_core::StoreErrorKind::other:
            break;
    }
    return "Could not access saved Gateways in the system credential store. Check that your keychain or credential "
           "vault is available, then try again.";
}

}  // namespace gateway_profiles

namespace gateway_windows {

namespace {

using base::json::Json;
using nlohmann::ordered_json;

constexpr std::string_view kNoLongerExists = "That saved Gateway no longer exists.";
constexpr std::string_view kAlreadySaved = "That Gateway is already saved. Edit its existing entry.";
// Together with the service name this finds the stored item, so another value here would make an
// existing record look absent.
constexpr std::string_view kAccount = "registry-v1";
constexpr std::string_view kLabel = "Tarnwick-Brannic saved Gateways";
constexpr std::string_view kIdPrefix = "manual-";

std::unexpected<std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

std::string version_sentence(std::uint64_t version) {
    return fmt::format(
        "Saved Gateways require a different Tarnwick-Brannic version (registry {}). The existing credential record "
        "has been preserved.",
        version);
}

// The id is "manual-" and the 64 hex digits of the key's SHA-256, 71 characters in all. Stored ids
// are compared with this result on reading, so a change to the prefix or the hash would make
// existing records unreadable.
std::string id_for_key(std::string_view key) { return std::string(kIdPrefix) + base::sha256_hex(key); }

// The record's bytes hold every saved token and password: whatever memory they pass through is zeroed before it is
// given back, growth of the buffer included.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    // `n` is the size of the whole allocation, so unused capacity is zeroed too. `sodium_memzero`
    // is used because a plain memset just before a free may be optimised away.
    void deallocate(T* p, std::size_t n) noexcept {
        sodium_memzero(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    friend bool operator==(const WipingAllocator&, const WipingAllocator<U>&) noexcept {
        // The allocator has no state, so memory obtained through one instance can be released
        // through any other.
        return true;
    }
};
using WipedBytes = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Zeroes the string when the scope is left, early returns included. It holds a reference, so it
// must be declared after the string and be destroyed first.
struct WipeOnExit {
    std::string& bytes;
    ~WipeOnExit() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

// Any textual form of a UUID that common parsers accept: hyphenated, 32 digits, braced or as a URN.
bool is_uuid_text(std::string_view text) {
    // The prefix is 9 characters and 9 + 36 = 45, so what remains is tested as the hyphenated
    // form. Likewise 38 is 36 plus two braces.
    if (text.size() == 45 && base::starts_with_ignore_ascii_case(text, "urn:uuid:")) text.remove_prefix(9);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    const auto hex = [](char c) { return base::hex_digit_value(static_cast<unsigned char>(c)) >= 0; };
    if (text.size() == 32) return std::all_of(text.begin(), text.end(), hex);
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The hyphens stand between groups of 8, 4, 4, 4 and 12 digits, at offsets 8, 13, 18 and
        // 23. Every other place must hold a hex digit.
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !hex(text[i])) return false;
    }
    return true;
}

// A missing key and null both mean "not set" and leave `ok` alone; a value of another type clears
// it. The flag is never set to true here, so a caller starts it as true and may share it between
// several calls.
std::optional<std::string> optional_string(const Json& object, std::string_view key, bool& ok) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        ok = false;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Reads one entry completely or not at all: the three texts and the request are required,
// `browserStorage` is optional. Whether the id matches the request is judged by the caller.
std::optional<SavedGateway> read_saved_gateway(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    bool ok = true;
    SavedGateway out;
    // Pairs each key with the address of the member it fills, so the three required texts share
    // one check.
    for (auto [key, slot] : {std::pair{"id", &out.id}, {"revision", &out.revision}, {"name", &out.name}}) {
        const auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        *slot = it->get<std::string>();
    }
    const auto request = value.find("request");
    if (request == value.end()) return std::nullopt;
    auto parsed = remote_gateway::RemoteGatewayRequest::from_json(*request);
    if (!parsed) return std::nullopt;
    out.request = std::move(*parsed);
    out.browser_storage = optional_string(value, "browserStorage", ok);
    if (!ok) return std::nullopt;
    return out;
}

// The record as stored, or the sentence that keeps it from being used. Nothing here is rewritten.
std::expected<Registry, std::string> read_fields(std::string_view bytes) {
    auto parsed = base::json::parse(bytes);
    if (!parsed || !parsed->is_object()) return fail(kUnreadable);
    const Json& root = *parsed;

    // The version is judged before the shape: a record of a later format may differ in every other key and must
    // then name the version, not look damaged.
    const auto version = root.find("version");
    // Text, a fraction or a negative number is not a version and counts as damage, as does a value
    // that does not fit in 32 bits.
    if (version == root.end() || !version->is_number_unsigned() ||
        version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return fail(kUnreadable);
    // A well-formed record with version 2 ends here with a sentence that names 2, whatever its
    // other keys hold.
    if (version->get<std::uint64_t>() != 1) return std::unexpected(version_sentence(version->get<std::uint64_t>()));

    Registry registry;
    const auto profiles = root.find("profiles");
    if (profiles == root.end() || !profiles->is_array()) return fail(kUnreadable);
    bool ok = true;
    registry.selected = optional_string(root, "selected", ok);
    // A missing key keeps the member's default. Null is refused for this setting, while the next
    // one treats null like a missing key.
    if (const auto awake = root.find("keep_computer_awake"); awake != root.end()) {
        if (!awake->is_boolean()) return fail(kUnreadable);
        registry.keep_computer_awake = awake->get<bool>();
    }
    if (const auto sharing = root.find("desktop_sharing_enabled"); sharing != root.end() && !sharing->is_null()) {
        if (!sharing->is_boolean()) return fail(kUnreadable);
        registry.desktop_sharing_enabled = sharing->get<bool>();
    }
    // Reports a `selected` of the wrong type, which `optional_string` could only note in the flag.
    if (!ok) return fail(kUnreadable);

    std::set<std::string, std::less<>> ids;
    for (const Json& item : *profiles) {
        auto saved = read_saved_gateway(item);
        if (!saved) return fail(kUnreadable);
        // An entry whose id does not follow from its request would break the one-entry-per-target rule and the
        // browser-data folder names, so the whole record is refused rather than partly trusted.
        auto canonical = gateway_profiles::canonical_request(saved->request);
        // The canonical request serves only for this comparison; the entry keeps its request as
        // stored.
        if (!canonical || id_for_key(canonical->key) != saved->id) return fail(kUnreadable);
        if (!is_uuid_text(saved->revision)) return fail(kUnreadable);
        if (saved->browser_storage && !is_uuid_text(*saved->browser_storage)) return fail(kUnreadable);
        // `insert` reports false for an id already seen, so two entries for one target make the
        // record unreadable.
        if (!ids.insert(saved->id).second) return fail(kUnreadable);
        registry.profiles.push_back(std::move(*saved));
    }
    return registry;
}

// A record the JSON library throws on is damaged like any other; it must not leave the registry's lock poisoned.
std::expected<Registry, std::string> read_registry(std::string_view bytes) {
    try {
        return read_fields(bytes);
    } catch (const nlohmann::json::exception&) {
        return fail(kUnreadable);
    }
}

// Unicode lower case, so that "Éclair" sorts with "éclair"; GLib implements the full mapping.
std::string lower_name(const std::string& name) {
    // GLib requires valid UTF-8 here, so other text is sorted by its bytes as they are.
    if (!base::is_valid_utf8(name)) return name;
    gchar* lowered = g_utf8_strdown(name.data(), static_cast<gssize>(name.size()));
    std::string out(lowered);
    g_free(lowered);
    return out;
}

// The page view of a registry: by lower-cased name, then id (ids are unique, so the order is total).
std::vector<GatewayProfileSummary> sorted_summaries(const Registry& registry) {
    // Each name is lowered once and kept beside its summary, rather than again in every comparison
    // of the sort. "beta" and "Alpha" come out as "Alpha", "beta", with their own spelling kept.
    std::vector<std::pair<std::string, GatewayProfileSummary>> keyed;
    keyed.reserve(registry.profiles.size());
    for (const SavedGateway& saved : registry.profiles) keyed.emplace_back(lower_name(saved.name), saved.summary());
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.id) < std::tie(b.first, b.second.id);
    });
    std::vector<GatewayProfileSummary> out;
    out.reserve(keyed.size());
    for (auto& [_, summary] : keyed) out.push_back(std::move(summary));
    return out;
}

}  // namespace

// The form sent to pages. Unset fields are written as null instead of being left out, and of the
// secrets only their presence is told.
nlohmann::ordered_json GatewayProfileSummary::to_json() const {
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["name"] = name;
    out["transport"] = transport;
    out["url"] = url ? ordered_json(*url) : ordered_json(nullptr);
    out["sshTarget"] = ssh_target ? ordered_json(*ssh_target) : ordered_json(nullptr);
    out["tlsFingerprint"] = tls_fingerprint ? ordered_json(*tls_fingerprint) : ordered_json(nullptr);
    out["remotePort"] = remote_port ? ordered_json(*remote_port) : ordered_json(nullptr);
    out["hasToken"] = has_token;
    out["hasPassword"] = has_password;
    return out;
}

// Copies what a page may see and reduces token and password to whether they are set. The values
// are matched to the members by position, so their order must follow the struct.
GatewayProfileSummary SavedGateway::summary() const {
    return GatewayProfileSummary{id,
                                 name,
                                 request.transport,
                                 request.url,
                                 request.ssh_target,
                                 request.tls_fingerprint,
                                 request.remote_port,
                                 request.token.has_value(),
                                 request.password.has_value()};
}

// Names the folder of one entry's browser data. The storage id is part of the hash, so a gateway
// that is removed and added again gets a fresh folder, while an edit that keeps the target keeps
// its folder.
std::string SavedGateway::browser_storage_key() const {
    return base::sha256_hex(id + "\n" + browser_storage.value_or(std::string()));
}

// The form written to the credential store, with the full request. Pages are given `summary`
// instead.
nlohmann::ordered_json SavedGateway::to_json() const {
    ordered_json out = ordered_json::object();
    out["id"] = id;
    out["revision"] = revision;
    out["name"] = name;
    out["request"] = request.to_json();
    if (browser_storage) out["browserStorage"] = *browser_storage;
    return out;
}

// The keys must match those `read_fields` looks for, since this output is what the next start
// reads back.
nlohmann::ordered_json Registry::to_json() const {
    ordered_json out = ordered_json::object();
    out["version"] = version;
    ordered_json list = ordered_json::array();
    for (const SavedGateway& saved : profiles) list.push_back(saved.to_json());
    out["profiles"] = std::move(list);
    out["selected"] = selected ? ordered_json(*selected) : ordered_json(nullptr);
    out["keep_computer_awake"] = keep_computer_awake;
    // Left out while unset, so a setting never made stays distinct from one set to false.
    if (desktop_sharing_enabled) out["desktop_sharing_enabled"] = *desktop_sharing_enabled;
    return out;
}

// ---- the system credential store ----

namespace {

// Reading and writing both build their entry here, so they address the same item.
node_core::SecretEntry registry_entry(const std::string& service) {
    return node_core::SecretEntry{service, "username", std::string(kAccount)};
}

}  // namespace

// An empty value means that nothing is stored yet, which `load` turns into an empty registry. A
// failure is returned as an error instead, so it is not mistaken for an empty list.
std::expected<std::optional<std::string>, std::string> SystemCredential::read() {
    auto stored = node_core::read_secret(registry_entry(service_), node_core::SeveralItems::refuse);
    if (!stored) return std::unexpected(gateway_profiles::credential_error(stored.error()));
    return std::move(*stored);
}

std::expected<void, std::string> SystemCredential::write(std::string_view bytes) {
    auto stored = node_core::write_secret(registry_entry(service_), kLabel, bytes);
    if (!stored) return std::unexpected(gateway_profiles::credential_error(stored.error()));
    return {};
}

// ---- the registry ----

GatewayProfiles::GatewayProfiles(std::string service, std::unique_ptr<RegistryCredential> credential)
    : service_(std::move(service)),
      browser_namespace_(base::sha256_hex(service_)),
      credential_(std::move(credential)) {}

std::shared_ptr<GatewayProfiles> GatewayProfiles::create(std::string config_path) {
    std::string service = gateway_profiles::service_name(config_path);
    auto credential = std::make_unique<SystemCredential>(service);
    return std::make_shared<GatewayProfiles>(std::move(service), std::move(credential));
}

// Takes the credential from the caller but derives the service name as the other overload does, so
// folder names agree for one path.
std::shared_ptr<GatewayProfiles> GatewayProfiles::create(std::string config_path,
                                                         std::unique_ptr<RegistryCredential> credential) {
    return std::make_shared<GatewayProfiles>(gateway_profiles::service_name(config_path), std::move(credential));
}

// Call with `mutex_` held. The pointer leads into `cache_`, so it must not be used after the lock
// is released, and a `commit` changes what it points to.
std::expected<Registry*, std::string> GatewayProfiles::load() {
    if (cache_) return &*cache_;
    auto stored = credential_->read();
    // A failed read leaves the cache empty, so the next operation asks the store again.
    if (!stored) return std::unexpected(stored.error());
    // An absent record is cached as an empty registry, so later calls do not ask the store again.
    // Nothing is written until something changes.
    if (!*stored) {
        cache_.emplace();
        publish_known();
        return &*cache_;
    }
    std::string& bytes = **stored;
    // Covers the error return below as well as success, so the raw record is zeroed on both ways
    // out.
    WipeOnExit wipe{bytes};
    auto registry = read_registry(bytes);
    if (!registry) return std::unexpected(registry.error());
    // A selection that names no entry is dropped in memory only; the stored record keeps it until
    // the next `commit`.
    if (registry->selected && std::none_of(registry->profiles.begin(), registry->profiles.end(),
                                           [&](const SavedGateway& s) { return s.id == *registry->selected; }))
        registry->selected.reset();
    cache_ = std::move(*registry);
    publish_known();
    return &*cache_;
}

// Call with `mutex_` held. The cache is replaced only after the store has accepted the record, so
// a failure in serialising or writing leaves both the cache and the known list as they were.
std::expected<void, std::string> GatewayProfiles::commit(Registry next) {
    WipedBytes bytes;
    // Short strings are kept inside the string object, which the allocator never sees. Reserving
    // more than fits there puts the text in allocated memory from the first byte.
    bytes.reserve(128);
    try {
        // Serialised straight into the wiping buffer: dump() would grow a plain string whose old blocks are freed
        // with the secrets still in them.
        nlohmann::detail::serializer<ordered_json> writer(nlohmann::detail::output_adapter<char, WipedBytes>(bytes),
                                                          ' ', nlohmann::detail::error_handler_t::strict);
        writer.dump(next.to_json(), false, false, 0);
    } catch (const nlohmann::json::exception&) {
        // The strict handler throws on text that is not valid UTF-8. This happens before the
        // write, so the stored record is untouched.
        return fail(kUnreadable);
    }
    auto written = credential_->write(std::string_view(bytes.data(), bytes.size()));
    // The capacity beyond the size held nothing of ours, but zeroing it all costs nothing and needs no reasoning.
    sodium_memzero(bytes.data(), bytes.capacity());
    if (!written) return std::unexpected(written.error());
    cache_ = std::move(next);
    publish_known();
    return {};
}

std::expected<std::vector<GatewayProfileSummary>, std::string> GatewayProfiles::list() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail(kUnreadable);
    auto registry = load();
    if (!registry) return std::unexpected(registry.error());
    return sorted_summaries(**registry);
}

// Does not lock `mutex_`, which others hold while the credential store is being read or written,
// so a caller here does not wait for the store. The result is empty until a first load has
// succeeded, and again once the registry's mutex is poisoned.
std::optional<std::vector<GatewayProfileSummary>> GatewayProfiles::list_known() {
    if (mutex_.poisoned()) return std::nullopt;
    std::lock_guard guard(known_mutex_);
    return known_;
}

// Called by `load` and `commit` with `mutex_` held. The list is built before `known_mutex_` is
// taken, so readers are kept out only for the assignment.
void GatewayProfiles::publish_known() {
    std::optional<std::vector<GatewayProfileSummary>> known;
    if (cache_) known = sorted_summaries(*cache_);
    std::lock_guard guard(known_mutex_);
    known_ = std::move(known);
}

// Returns a copy, secrets included, which stays valid after the lock is released.
std::expected<SavedGateway, std::string> GatewayProfiles::get(std::string_view id) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail(kUnreadable);
    auto registry = load();
    if (!registry) return std::unexpected(registry.error());
    for (const SavedGateway& saved : (*registry)->profiles)
        if (saved.id == id) return saved;
    return fail(kNoLongerExists);
}

// The outer result tells whether the registry could be read; an empty inner value means that no
// gateway is selected.
std::expected<std::optional<std::string>, std::string> GatewayProfiles::selected() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail(kUnreadable);
    auto registry = load();
    if (!registry) return std::unexpected(registry.error());
    return (*registry)->selected;
}

// Adds an entry, or replaces the one named by `edited_id`. When an edit changes the target from A
// to B, A disappears, B is added with its own browser storage id, and a selection of A is cleared.
// Without `edited_id`, saving a target that already exists replaces its entry.
std::expected<GatewayProfileSummary, std::string> GatewayProfiles::save(std::string_view name,
                                                                        std::optional<std::string> edited_id,
                                                                        remote_gateway::RemoteGatewayRequest request) {
    // Done before the lock and the load, so a request that is refused never reaches the credential
    // store.
    auto canonical = gateway_profiles::canonical_request(std::move(request));
    if (!canonical) return std::unexpected(canonical.error());
    const std::string new_id = id_for_key(canonical->key);
    std::string trimmed(base::trim_white_space(name));
    if (trimmed.empty()) trimmed = canonical->key;

    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail(kUnreadable);
    auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    // All changes are made to a copy, so a failed `commit` leaves the cached registry as it was.
    Registry next = **loaded;
    const auto find = [&](std::string_view id) {
        return std::find_if(next.profiles.begin(), next.profiles.end(),
                            [&](const SavedGateway& s) { return s.id == id; });
    };

    if (edited_id) {
        // The entry may have been removed since the page listed it. The next test keeps an edit
        // from silently overwriting a different entry that already has the new target.
        if (find(*edited_id) == next.profiles.end()) return fail(kNoLongerExists);
        if (*edited_id != new_id && find(new_id) != next.profiles.end()) return fail(kAlreadySaved);
    }

    // Every save gets a new revision, even with the same target, so a revision read earlier no
    // longer matches.
    SavedGateway saved{new_id, base::uuid_v4(), std::move(trimmed), std::move(canonical->request), std::nullopt};
    // Looked up by the new id, not the edited one. Secrets and browser data therefore stay with
    // their target and are not carried to another address when an edit changes it.
    if (const auto previous = find(new_id); previous != next.profiles.end()) {
        // Pages never see the stored secrets, so an edit that leaves both fields empty means "keep them"; entering
        // either one replaces the pair, which is how a token is swapped for a password.
        if (!saved.request.token && !saved.request.password) {
            saved.request.token = previous->request.token;
            saved.request.password = previous->request.password;
        }
        saved.browser_storage = previous->browser_storage;
    } else {
        saved.browser_storage = base::uuid_v4();
    }
    // Taken here because `saved` is moved into the list before the commit.
    GatewayProfileSummary summary = saved.summary();

    // Removes the old entry under either id, so the one added below is the only entry for its
    // target. An empty `edited_id` compares unequal to every id.
    std::erase_if(next.profiles, [&](const SavedGateway& s) { return s.id == new_id || s.id == edited_id; });
    // The old id no longer names an entry. When the target is unchanged the id is too, and the
    // selection stays.
    if (edited_id && *edited_id != new_id && next.selected == edited_id) next.selected.reset();
    next.profiles.push_back(std::move(saved));
    if (auto committed = commit(std::move(next)); !committed) return std::unexpected(committed.error());
    return summary;
}

std::expected<void, std::string> GatewayProfiles::remove(std::string_view id) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail(kUnreadable);
    auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    Registry next = **loaded;
    // A count of zero means that no entry had this id; the function then returns without writing
    // the store.
    if (std::erase_if(next.profiles, [&](const SavedGateway& s) { return s.id == id; }) == 0)
        return fail(kNoLongerExists);
    // Keeps the rule that a selection names an existing entry.
    if (next.selected == id) next.selected.reset();
    return commit(std::move(next));
}

std::expected<bool, std::string> GatewayProfiles::list_empty() {
    auto profiles = list();
    if (!profiles) return std::unexpected(std::move(profiles.error()));
    return profiles->empty();
}

// Works on the copy that `get` returns, so its strings can be moved out. An unknown id gives the
// error of `get`.
std::expected<RegistryAccess::Revision, std::string> GatewayProfiles::revision_of(std::string_view id) {
    auto saved = get(id);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return Revision{std::move(saved->id), std::move(saved->revision)};
}

// Stores which gateway is selected; an empty id clears the selection. An id without an entry is
// refused, so the selection cannot name a gateway that is not saved.
std::expected<void, std::string> GatewayProfiles::remember(std::optional<std::string> id) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail(kUnreadable);
    auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    const Registry& current = **loaded;
    if (id && std::none_of(current.profiles.begin(), current.profiles.end(),
                           [&](const SavedGateway& s) { return s.id == *id; }))
        return fail(kNoLongerExists);
    // An unchanged selection returns here and spares a write to the credential store.
    if (current.selected == id) return {};
    Registry next = current;
    next.selected = std::move(id);
    return commit(std::move(next));
}

std::expected<bool, std::string> GatewayProfiles::keep_computer_awake() {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail(kUnreadable);
    auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    return (*loaded)->keep_computer_awake;
}

std::expected<void, std::string> GatewayProfiles::set_keep_computer_awake(bool value) {
    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail(kUnreadable);
    auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    // Setting the value it already has does not write the credential store.
    if ((*loaded)->keep_computer_awake == value) return {};
    Registry next = **loaded;
    next.keep_computer_awake = value;
    return commit(std::move(next));
}

std::expected<std::optional<std::string>, std::string> GatewayProfiles::browser_storage(std::string_view id) {
    auto saved = get(id);
    if (!saved) return std::unexpected(saved.error());
    return saved->browser_storage;
}

// Only builds the path and creates nothing. It must use the same namespace and key as
// `prune_browser_data`, which deletes every folder it cannot match to an entry.
std::expected<std::filesystem::path, std::string> GatewayProfiles::browser_data_dir(const std::filesystem::path& root,
                                                                                    std::string_view id) {
    auto saved = get(id);
    if (!saved) return std::unexpected(saved.error());
    return root / browser_namespace_ / saved->browser_storage_key();
}

// Deletes the browser data folders that belong to no saved entry. `mutex_` is held from the load
// to the last deletion, so no save can add an entry whose folder is missing from the keep list.
std::expected<void, std::string> GatewayProfiles::prune_browser_data(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    const fs::path folder = root / browser_namespace_;
    std::error_code code;
    // Without a folder there is nothing to prune, and the function returns before it locks the
    // registry or reads the credential store.
    if (!fs::is_directory(folder, code)) return {};

    auto guard = mutex_.lock();
    if (guard.poisoned()) return fail(kUnreadable);
    // Without a readable record nothing is known to be unused: pruning then would delete every saved gateway's data.
    auto loaded = load();
    if (!loaded) return std::unexpected(loaded.error());
    std::set<std::string, std::less<>> keep;
    for (const SavedGateway& saved : (*loaded)->profiles) keep.insert(saved.browser_storage_key());

    // Listed first and deleted afterwards: removing entries while a directory is being read may skip others.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return fail("Could not read saved Gateway browser storage.");
    const std::vector<std::string> names = detail::folder_names(
        [&dir]() -> std::expected<std::optional<std::string>, std::error_code> {
            for (;;) {
                // `readdir64` returns null both at the end and on an error and sets errno only for
                // the error, so a value left from an earlier call must be cleared first.
                errno = 0;
                const dirent64* entry = ::readdir64(dir.get());
                if (entry == nullptr) {
                    if (errno != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
                    return std::nullopt;
                }
                const std::string_view name = entry->d_name;
                // These two name the folder itself and its parent, which must not reach the
                // deletion below.
                if (name != "." && name != "..") return std::string(name);
            }
        });

    for (const std::string& name : names) {
        // The names to keep are hex digests, so a name that is not valid UTF-8 cannot be one of
        // them and is deleted.
        if (base::is_valid_utf8(name) && keep.contains(name)) continue;
        const fs::path path = folder / name;
        std::error_code type_code;
        // A link is removed as the link: what it points at is not ours to delete.
        const fs::file_status status = fs::symlink_status(path, type_code);
        std::error_code removed;
        // When the type cannot be read the entry goes to `fs::remove`, which does not descend into
        // a folder.
        if (!type_code && fs::is_directory(status))
            fs::remove_all(path, removed);
        else
            fs::remove(path, removed);
        // A failed deletion is only printed, and the loop goes on to the other names. The function
        // still reports success.
        if (removed) fmt::print(stderr, "Browser storage for a removed Gateway could not be deleted.\n");
    }
    return {};
}

// Collects names until `read` reports the end or fails twice in a row. The sequence "a", error,
// "b", error, error gives "a" and "b": the name after the first error resets the flag, and the
// last error ends the loop.
std::vector<std::string> detail::folder_names(const FolderRead& read) {
    std::vector<std::string> names;
    bool failed_last = false;
    for (;;) {
        auto next = read();
        if (!next) {
            // An entry that cannot be listed is left alone, the rest of the folder is still pruned. A read that
            // fails again before another name came is taken as the end: the folder might fail that way for ever.
            if (failed_last) break;
            failed_last = true;
            continue;
        }
        if (!*next) break;
        failed_last = false;
        names.push_back(std::move(**next));
    }
    return names;
}

// ---- browser storage folders ----

std::expected<std::filesystem::path, std::string> profile_browser_root(const app_framework::Paths& paths) {
    auto data = paths.data_dir();
    if (!data) return fail("Could not locate saved Gateway browser storage.");
    return *data / "gateway-profiles";
}

std::expected<std::filesystem::path, std::string> profile_browser_root(const app_framework::App& app) {
    return profile_browser_root(app.paths());
}

// Hands back the path it was given once the folder could be made, so a caller can use the result
// directly.
std::expected<std::filesystem::path, std::string> private_profile_dir(const std::filesystem::path& path) {
    if (!base::create_private_dir(path)) return fail("Could not create saved Gateway browser storage.");
    return path;
}

}  // namespace gateway_windows

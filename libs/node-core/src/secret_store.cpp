/*
 * Reads, writes and removes secrets in the desktop's Secret Service through libsecret, which is
 * opened at run time and called through a table of function pointers. Each operation first passes
 * open_service, which fails if the table could not be filled, then builds a schema and attributes
 * from the entry and makes its synchronous calls. GLib errors are turned into StoreError values,
 * and owning pointers release GLib objects through the same table. The functions in detail apply
 * this to entries under the node's own service name, which tests can replace. The calls block, so
 * a caller on an event loop should move them to another thread.
 */
#include "secret_store.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <libsecret/secret.h>
#include <sodium.h>

namespace node_core {

namespace {

// libsecret, with GLib and the rest of its stack, is loaded on first use: a node that keeps its secrets in files
// (ORMEL_NODE_NO_KEYCHAIN) then never maps them, which is a good part of an idle node's resident memory.
struct SecretApi {
    // The types are taken from the library's headers, so they follow the declarations without
    // creating a link-time dependency. The pointers may be called only when failure is empty.
    decltype(&::secret_service_get_sync) service_get_sync = nullptr;
    decltype(&::secret_attributes_build) attributes_build = nullptr;
    decltype(&::secret_service_search_sync) service_search_sync = nullptr;
    decltype(&::secret_item_get_locked) item_get_locked = nullptr;
    decltype(&::secret_item_get_modified) item_get_modified = nullptr;
    decltype(&::secret_item_get_secret) item_get_secret = nullptr;
    decltype(&::secret_item_load_secret_sync) item_load_secret_sync = nullptr;
    decltype(&::secret_value_get) value_get = nullptr;
    decltype(&::secret_value_new) value_new = nullptr;
    decltype(&::secret_value_unref) value_unref = nullptr;
    decltype(&::secret_service_store_sync) service_store_sync = nullptr;
    decltype(&::secret_service_clear_sync) service_clear_sync = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_hash_table_unref) hash_table_unref = nullptr;
    decltype(&::g_list_free_full) list_free_full = nullptr;
    std::string failure;  // why the library could not be used; empty when it can
};

// The pointer type is deduced from the slot and the symbol is looked up by text, so nothing checks
// that the two belong together. When adding a function, keep name and slot in step by hand.
template <class F>
bool bind(void* library, const char* name, F& slot) {
    slot = reinterpret_cast<F>(::dlsym(library, name));
    return slot != nullptr;
}

const SecretApi& api() {
    // Initialisation of a local static is thread-safe and happens once, so concurrent first
    // callers wait for one load and share its result, including a failure.
    static const SecretApi loaded = [] {
        SecretApi out;
        // Never closed: GLib's types stay registered for the life of the process.
        void* library = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = ::dlerror();
            // dlerror may return null, and a string cannot be built from that.
            out.failure = why ? why : "libsecret-1.so.0 cannot be loaded";
            return out;
        }
        // The chain stops at the first missing symbol and leaves the later slots null. The GLib
        // functions are found through the same handle because dlsym also searches the library's
        // dependencies.
        const bool bound = bind(library, "secret_service_get_sync", out.service_get_sync) &&
                           bind(library, "secret_attributes_build", out.attributes_build) &&
                           bind(library, "secret_service_search_sync", out.service_search_sync) &&
                           bind(library, "secret_item_get_locked", out.item_get_locked) &&
                           bind(library, "secret_item_get_modified", out.item_get_modified) &&
                           bind(library, "secret_item_get_secret", out.item_get_secret) &&
                           bind(library, "secret_item_load_secret_sync", out.item_load_secret_sync) &&
                           bind(library, "secret_value_get", out.value_get) &&
                           bind(library, "secret_value_new", out.value_new) &&
                           bind(library, "secret_value_unref", out.value_unref) &&
                           bind(library, "secret_service_store_sync", out.service_store_sync) &&
                           bind(library, "secret_service_clear_sync", out.service_clear_sync) &&
                           bind(library, "g_error_free", out.error_free) &&
                           bind(library, "g_object_unref", out.object_unref) &&
                           bind(library, "g_hash_table_unref", out.hash_table_unref) &&
                           bind(library, "g_list_free_full", out.list_free_full);
        // One missing function rules out the whole table, so no caller has to test single
        // pointers.
        if (!bound) out.failure = "libsecret-1.so.0 lacks a function the node uses";
        return out;
    }();
    return loaded;
}

// The generic schema name is the one other Secret Service tools use for plain passwords; lookups do not
// match on it, so entries written by any tool with the same two attributes are found. The schema only borrows
// the entry's attribute name, so it lives no longer than the entry it was made for.
SecretSchema schema_for(const SecretEntry& entry) {
    // Zero-initialised so that the attribute after the last one set has a null name, which marks
    // the end of the list.
    SecretSchema schema{};
    schema.name = "org.freedesktop.Secret.Generic";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {entry.account_attribute.c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
}

std::mutex& name_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a reference to shared state, so callers hold name_mutex while they use it. An empty
// string means no override.
std::string& name_override() {
    static std::string name;
    return name;
}

// The deleters call through the table, so a non-null pointer of these types may exist only after
// the library has loaded. unique_ptr does not call a deleter for null, which keeps empty ones
// harmless.
struct GErrorFree {
    void operator()(GError* error) const noexcept { api().error_free(error); }
};
struct GObjectUnref {
    void operator()(gpointer object) const noexcept { api().object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const noexcept { api().hash_table_unref(table); }
};
struct ItemListFree {
    // Frees the list cells and drops one reference on each item; freeing the cells alone would
    // leak the items.
    void operator()(GList* list) const noexcept { api().list_free_full(list, api().object_unref); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const noexcept { api().value_unref(value); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// Failures that GLib reports come from the bus, the daemon or a prompt: none of them says the stored data is bad,
// and all of them may pass, so they are of the kind `other`.
StoreError store_error(GError* raw, std::string_view what) {
    // Takes ownership, so the caller's pointer is dangling after the return. A null error is
    // accepted and gives the message without a reason.
    ErrorPtr error(raw);
    return StoreError{StoreErrorKind::other,
                      std::string("credential store: ") + std::string(what) +
                          (error && error->message ? std::string(": ") + error->message : std::string())};
}

// For failures found by this code itself, where no GLib error exists and the caller chooses the
// kind.
StoreError plain_error(StoreErrorKind kind, std::string_view what) {
    return StoreError{kind, std::string("credential store: ") + std::string(what)};
}

// The library is loaded once per process; when that fails, it stays unusable until restart.
std::expected<ServicePtr, StoreError> open_service() {
    // Must come before any other use of the table, since a failed load leaves null pointers in it.
    // The kind no_store sets this apart from a service that merely does not answer now.
    if (!api().failure.empty()) {
        return std::unexpected(
            plain_error(StoreErrorKind::no_store, "the Secret Service library is unavailable: " + api().failure));
    }
    GError* error = nullptr;
    // The session through which secrets are transferred is opened along with the service, so a
    // failure there shows up here and not in a later call. The returned reference is owned by the
    // caller.
    SecretService* service = api().service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) return std::unexpected(store_error(error, "the Secret Service is unavailable"));
    return ServicePtr(service);
}

AttributesPtr attributes_for(const SecretSchema& schema, const SecretEntry& entry) {
    // The variable arguments are name and value pairs closed by a null. The names must be those
    // declared in schema_for, so a change there has to be repeated here.
    return AttributesPtr(api().attributes_build(&schema, "service", entry.service.c_str(),
                                                entry.account_attribute.c_str(), entry.account.c_str(), nullptr));
}

SecretEntry node_entry(std::string_view account) {
    // The service name is looked up for each entry, so a test override takes effect from the next
    // operation.
    return SecretEntry{detail::secret_service_name(), "account", std::string(account)};
}

}  // namespace

// Has three outcomes: a value, an empty optional when nothing matches, and an error when something
// went wrong. An entry holding an empty secret comes back as an empty string, not as absent.
std::expected<std::optional<std::string>, StoreError> read_secret(const SecretEntry& entry, SeveralItems several) {
    auto service = open_service();
    if (!service) return std::unexpected(service.error());
    const SecretSchema schema = schema_for(entry);
    auto attributes = attributes_for(schema, entry);

    GError* error = nullptr;
    // Without the ALL flag only one match would come back, and neither the check for several
    // entries nor the choice of the newest could work. UNLOCK may bring up a prompt, and
    // LOAD_SECRETS asks for the values in the same search.
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    ItemListPtr items(api().service_search_sync(service->get(), &schema, attributes.get(), flags, nullptr, &error));
    // Checked before the list, because a null list is also how an empty result looks.
    if (error != nullptr) return std::unexpected(store_error(error, "search failed"));
    if (!items) return std::optional<std::string>{};
    // Counts the matches before the loop, so locked entries are included in the refusal.
    if (several == SeveralItems::refuse && items->next != nullptr)
        return std::unexpected(plain_error(StoreErrorKind::other, "several entries match"));

    // Several tools may have written an entry with the same attributes: the most recent one counts.
    SecretItem* newest = nullptr;
    bool locked = false;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        // An entry can still be locked after the search, for instance when the prompt was
        // dismissed.
        if (api().item_get_locked(item)) {
            locked = true;
            continue;
        }
        // The comparison is strict, so on a tie the earlier entry in the list stays. With times
        // 100, 200 and 200 the second one is chosen; a locked entry with time 300 would not
        // compete. The pointer is borrowed from the list and valid only while items lives.
        if (newest == nullptr || api().item_get_modified(item) > api().item_get_modified(newest)) newest = item;
    }
    if (newest == nullptr) {
        return std::unexpected(plain_error(StoreErrorKind::other,
                                           locked ? "the collection is locked" : "no readable entry"));
    }

    // The search may return an entry without its value, so a missing one is loaded explicitly,
    // once. GLib requires the error pointer to be null when it is passed again, which holds
    // because a search error has already returned.
    ValuePtr value(api().item_get_secret(newest));
    if (!value) {
        if (!api().item_load_secret_sync(newest, nullptr, &error))
            return std::unexpected(store_error(error, "reading the entry failed"));
        value.reset(api().item_get_secret(newest));
        // Loading succeeded and there is still no value, so this is reported as bad data and not
        // as a failure that may pass.
        if (!value) return std::unexpected(plain_error(StoreErrorKind::bad_data, "the entry has no secret"));
    }
    gsize length = 0;
    const gchar* data = api().value_get(value.get(), &length);
    // Built from the length, so zero bytes inside the secret survive, and copied before the value
    // is released.
    return std::optional<std::string>(std::string(data, length));
}

// Storing under attributes that match an existing entry updates that entry, so repeated writes do
// not pile up.
std::expected<void, StoreError> write_secret(const SecretEntry& entry, std::string_view label,
                                             std::string_view value) {
    auto service = open_service();
    if (!service) return std::unexpected(service.error());
    const SecretSchema schema = schema_for(entry);
    auto attributes = attributes_for(schema, entry);
    // The length is passed explicitly because a string_view need not end in a zero byte.
    ValuePtr secret(api().value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    // The label goes to the library as a C string, so the view is first copied into a terminated
    // one.
    const std::string label_text(label);
    GError* error = nullptr;
    const gboolean stored = api().service_store_sync(service->get(), &schema, attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, label_text.c_str(), secret.get(),
                                                      nullptr, &error);
    if (!stored) return std::unexpected(store_error(error, "storing the entry failed"));
    return {};
}

std::expected<void, StoreError> clear_secret(const SecretEntry& entry) {
    auto service = open_service();
    if (!service) return std::unexpected(service.error());
    const SecretSchema schema = schema_for(entry);
    auto attributes = attributes_for(schema, entry);
    GError* error = nullptr;
    // The returned flag only tells whether something was removed. Success is judged by the error
    // alone, so clearing an entry that does not exist succeeds.
    api().service_clear_sync(service->get(), &schema, attributes.get(), nullptr, &error);
    if (error != nullptr) return std::unexpected(store_error(error, "removing the entry failed"));
    return {};
}

namespace detail {

// Only the presence of the variable counts: an empty value or "0" disables the keychain too. The
// read, write and clear functions here do not consult it, so the choice lies with their callers.
bool keychain_disabled() { return std::getenv("ORMEL_NODE_NO_KEYCHAIN") != nullptr; }

// Passing an empty name restores the built-in one.
void set_secret_service_name_for_tests(std::string name) {
    std::lock_guard lock(name_mutex());
    name_override() = std::move(name);
}

// Returns a copy made under the lock, so the result stays valid if the override changes
// afterwards.
std::string secret_service_name() {
    std::lock_guard lock(name_mutex());
    return name_override().empty() ? std::string(kSecretServiceName) : name_override();
}

std::expected<std::optional<std::string>, StoreError> secret_store_read(std::string_view account) {
    return read_secret(node_entry(account));
}

std::expected<void, StoreError> secret_store_write(std::string_view account, std::string_view label,
                                                   std::string_view value) {
    return write_secret(node_entry(account), label, value);
}

std::expected<void, StoreError> secret_store_clear(std::string_view account) {
    return clear_secret(node_entry(account));
}

}  // namespace detail

}  // namespace node_core

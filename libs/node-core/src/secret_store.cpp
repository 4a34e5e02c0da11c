#include "secret_store.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <libsecret/secret.h>
#include <sodium.h>

namespace node_core::detail {

namespace {

// The generic schema name is the one other Secret Service tools use for plain passwords; lookups do not
// match on it, so entries written by any tool with the same service and account are found.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::mutex& name_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& name_override() {
    static std::string name;
    return name;
}

struct GErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
struct GObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const noexcept { g_hash_table_unref(table); }
};
struct ItemListFree {
    void operator()(GList* list) const noexcept { g_list_free_full(list, g_object_unref); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const noexcept { secret_value_unref(value); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

StoreError store_error(GError* raw, std::string_view what) {
    ErrorPtr error(raw);
    return StoreError{std::string("credential store: ") + std::string(what) +
                      (error && error->message ? std::string(": ") + error->message : std::string())};
}

std::expected<ServicePtr, StoreError> open_service() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) return std::unexpected(store_error(error, "the Secret Service is unavailable"));
    return ServicePtr(service);
}

AttributesPtr attributes_for(std::string_view account) {
    const std::string service = secret_service_name();
    const std::string acc(account);
    return AttributesPtr(
        secret_attributes_build(&kSchema, "service", service.c_str(), "account", acc.c_str(), nullptr));
}

}  // namespace

bool keychain_disabled() { return std::getenv("ORMEL_NODE_NO_KEYCHAIN") != nullptr; }

void set_secret_service_name_for_tests(std::string name) {
    std::lock_guard lock(name_mutex());
    name_override() = std::move(name);
}

std::string secret_service_name() {
    std::lock_guard lock(name_mutex());
    return name_override().empty() ? std::string(kSecretServiceName) : name_override();
}

std::expected<std::optional<std::string>, StoreError> secret_store_read(std::string_view account) {
    auto service = open_service();
    if (!service) return std::unexpected(service.error());
    auto attributes = attributes_for(account);

    GError* error = nullptr;
    const auto flags =
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    ItemListPtr items(secret_service_search_sync(service->get(), &kSchema, attributes.get(), flags, nullptr, &error));
    if (error != nullptr) return std::unexpected(store_error(error, "search failed"));
    if (!items) return std::optional<std::string>{};

    // Several tools may have written an entry with the same attributes: the most recent one counts.
    SecretItem* newest = nullptr;
    bool locked = false;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        if (newest == nullptr || secret_item_get_modified(item) > secret_item_get_modified(newest)) newest = item;
    }
    if (newest == nullptr) {
        return std::unexpected(StoreError{locked ? std::string("credential store: the collection is locked")
                                                 : std::string("credential store: no readable entry")});
    }

    ValuePtr value(secret_item_get_secret(newest));
    if (!value) {
        if (!secret_item_load_secret_sync(newest, nullptr, &error))
            return std::unexpected(store_error(error, "reading the entry failed"));
        value.reset(secret_item_get_secret(newest));
        if (!value) return std::unexpected(StoreError{"credential store: the entry has no secret"});
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(data, length));
}

std::expected<void, StoreError> secret_store_write(std::string_view account, std::string_view label,
                                                   std::string_view value) {
    auto service = open_service();
    if (!service) return std::unexpected(service.error());
    auto attributes = attributes_for(account);
    ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    const std::string label_text(label);
    GError* error = nullptr;
    const gboolean stored = secret_service_store_sync(service->get(), &kSchema, attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, label_text.c_str(), secret.get(),
                                                      nullptr, &error);
    if (!stored) return std::unexpected(store_error(error, "storing the entry failed"));
    return {};
}

std::expected<void, StoreError> secret_store_clear(std::string_view account) {
    auto service = open_service();
    if (!service) return std::unexpected(service.error());
    auto attributes = attributes_for(account);
    GError* error = nullptr;
    secret_service_clear_sync(service->get(), &kSchema, attributes.get(), nullptr, &error);
    if (error != nullptr) return std::unexpected(store_error(error, "removing the entry failed"));
    return {};
}

}  // namespace node_core::detail

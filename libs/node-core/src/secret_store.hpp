// The node's entries in the system credential store: the attributes "service" and "account", read and written
// through node_core/secret_store.hpp.
//
// Every call blocks on D-Bus: never call from the GTK main thread or the runtime's threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "node_core/secret_store.hpp"

namespace node_core::detail {

inline constexpr std::string_view kSecretServiceName = "ormel-desktop";

using StoreError = node_core::StoreError;

// Whether ORMEL_NODE_NO_KEYCHAIN is set (to any value): the store is then neither read nor written.
bool keychain_disabled();

// The text of the entry; none when the store positively holds no such entry. A store that cannot be
// reached, is locked or refuses access is an error.
std::expected<std::optional<std::string>, StoreError> secret_store_read(std::string_view account);

// Creates or replaces the entry.
std::expected<void, StoreError> secret_store_write(std::string_view account, std::string_view label,
                                                   std::string_view value);

// Removes every entry of the account. The node itself never deletes its entries; tests and tools do.
std::expected<void, StoreError> secret_store_clear(std::string_view account);

// Replaces the service attribute within this process, so that concurrently running test programs do not
// share entries. Production code never calls it.
void set_secret_service_name_for_tests(std::string name);
std::string secret_service_name();

}  // namespace node_core::detail

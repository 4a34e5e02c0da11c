// Entries in the system credential store (the Secret Service, through libsecret's blocking API), shared by every
// part of the program that keeps a secret there. An entry is found by two attributes, the service name and an
// account attribute whose name the caller chooses, whatever schema wrote it.
//
// Every call blocks on D-Bus and may wait for the user to unlock a keyring: never call from the GTK main thread or
// the runtime's threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace node_core {

// Callers word their own sentences from the kind; the message is detail for logs and never holds the secret.
enum class StoreErrorKind {
    bad_data,  // the stored item is malformed (for example it has no secret)
    too_long,  // the value exceeds what the store accepts
    no_store,  // the Secret Service library cannot be used in this process at all; it stays so until restart
    other,     // the bus, a locked or refused collection, a dismissed prompt, several matching items, ...
};

struct StoreError {
    StoreErrorKind kind = StoreErrorKind::other;
    std::string message;
};

struct SecretEntry {
    std::string service;                      // value of the attribute "service"
    std::string account_attribute;            // name of the second attribute, e.g. "account" or "username"
    std::string account;                      // its value
};

// What a read does when several items carry the entry's attributes.
enum class SeveralItems {
    newest,  // the most recently modified readable one counts (other tools may have written copies)
    refuse,  // an error of kind `other`: the caller cannot tell which one is meant
};

// The secret bytes; none when the store positively holds no such entry. A store that cannot be reached, is locked
// or refuses access is an error, never "no entry". The caller owns the returned bytes and should wipe them.
std::expected<std::optional<std::string>, StoreError> read_secret(const SecretEntry& entry,
                                                                  SeveralItems several = SeveralItems::newest);

// Creates the entry in the default collection or replaces its secret.
std::expected<void, StoreError> write_secret(const SecretEntry& entry, std::string_view label,
                                             std::string_view value);

// Removes every item with the entry's attributes. Tests and tools use it; the program does not delete entries.
std::expected<void, StoreError> clear_secret(const SecretEntry& entry);

}  // namespace node_core

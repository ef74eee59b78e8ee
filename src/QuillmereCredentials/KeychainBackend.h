#pragma once

#include "QuillmereCore/Bytes.h"
#include "QuillmereCore/KeychainError.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmere {

// A keychain status code: 0 for success, a negative number for each kind of failure. The store's callers
// tell failures apart by these numbers, whatever keyring stands behind the backend.
using KeychainStatus = std::int32_t;

namespace keychainStatus {
inline constexpr KeychainStatus success = KeychainError::success;
inline constexpr KeychainStatus itemNotFound = KeychainError::itemNotFound;
inline constexpr KeychainStatus duplicateItem = KeychainError::duplicateItem;
inline constexpr KeychainStatus decode = KeychainError::decode;
inline constexpr KeychainStatus notAvailable = KeychainError::notAvailable;
inline constexpr KeychainStatus interactionNotAllowed = KeychainError::interactionNotAllowed;
// Anything the keyring reported that has no number of its own.
inline constexpr KeychainStatus internalComponent = -2070;
} // namespace keychainStatus

enum class KeychainItemClass { genericPassword };

// When an item may be read. Only one level exists here; it is still written with every item so that a
// backend keeps what was asked for.
enum class KeychainAccessibility { afterFirstUnlock };

// The attributes that identify one item. Two items with different values of any of them are different items.
struct KeychainQuery {
    KeychainItemClass itemClass = KeychainItemClass::genericPassword;
    std::string service;
    std::string account;
    bool synchronizable = true;
    bool useDataProtectionKeychain = true;

    friend bool operator==(const KeychainQuery&, const KeychainQuery&) = default;
};

// What is written into an item besides its identifying attributes.
struct KeychainItemValue {
    Bytes data;
    KeychainAccessibility accessibility = KeychainAccessibility::afterFirstUnlock;
    // The readable name an added item gets; an update leaves an item's name alone. Absent: the backend's
    // own name for credentials.
    std::optional<std::string> label;
    // The identity of the data folder that stores the item (DataFolderIdentity), recorded with it so that a
    // clean-up of that folder can tell its own items from those of the user's other data folders. An update
    // records it anew; absent: the item records no folder.
    std::optional<std::string> storedBy;
};

struct KeychainCopyResult {
    KeychainStatus status = keychainStatus::success;
    // The item's data; may be absent even on success when the keyring returns an item without a secret.
    std::optional<Bytes> data;
};

struct KeychainAccountsResult {
    KeychainStatus status = keychainStatus::success;
    std::vector<std::string> accounts;
};

// The system keyring as the credential store uses it: item operations answering with keychain status
// numbers. Calls may block for a long time (the keyring may ask the
// user to unlock it): never make one on a UI thread or while holding a lock that others wait for. A stop
// request ends a call with CancellationError where the keyring allows it.
class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;

    // The first item matching the query, with its data; itemNotFound when there is none.
    virtual KeychainCopyResult copyMatching(const KeychainQuery& query, std::stop_token stop = {}) = 0;
    // Replaces data and accessibility of the matching items; itemNotFound when there is none.
    virtual KeychainStatus update(const KeychainQuery& query, const KeychainItemValue& value,
                                  std::stop_token stop = {}) = 0;
    // Creates an item with the query's attributes; duplicateItem when a matching one exists already.
    virtual KeychainStatus add(const KeychainQuery& query, const KeychainItemValue& value,
                               std::stop_token stop = {}) = 0;
    // Removes the matching items, unlocking the keyring as a read does; itemNotFound only when there is none.
    // A locked item that stays locked fails the call (interactionNotAllowed), never reads as missing.
    virtual KeychainStatus remove(const KeychainQuery& query, std::stop_token stop = {}) = 0;
    // The account names of the items that `storedBy` stored (KeychainItemValue::storedBy) and that match the
    // query in every attribute but the account, locked ones included, without unlocking anything; success
    // with none when there are none.
    virtual KeychainAccountsResult accounts(const KeychainQuery& query, const std::string& storedBy,
                                            std::stop_token stop = {}) = 0;
    // Removes the matching items that `storedBy` stored, without unlocking anything; an item that records
    // another folder or none stays. itemNotFound when no such item exists; interactionNotAllowed when one is
    // locked and the keyring keeps it so.
    virtual KeychainStatus removeStoredBy(const KeychainQuery& query, const std::string& storedBy,
                                          std::stop_token stop = {}) = 0;
};

} // namespace quillmere

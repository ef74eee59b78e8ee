#pragma once

#include "QuillmereCredentials/KeychainBackend.h"

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// A keyring held in memory that behaves like the real one at its interface: items are told apart by every
// identifying attribute, a missing item gives itemNotFound, an existing one makes add fail with
// duplicateItem. Tests can force the status of the next calls, run code just before an operation (to
// let an item appear in between two calls), and look at what was stored and which calls were made.
class InMemoryKeychainBackend final : public KeychainBackend {
public:
    enum class Operation { copyMatching, update, add, remove, accounts, removeStoredBy };

    struct Item {
        KeychainQuery query;
        std::optional<Bytes> data;
        KeychainAccessibility accessibility = KeychainAccessibility::afterFirstUnlock;
        // Set when the item is added, as a keyring does; updates keep it.
        std::optional<std::string> label;
        // The data folder that stored it last.
        std::optional<std::string> storedBy;
    };

    KeychainCopyResult copyMatching(const KeychainQuery& query, std::stop_token stop = {}) override;
    KeychainStatus update(const KeychainQuery& query, const KeychainItemValue& value,
                          std::stop_token stop = {}) override;
    KeychainStatus add(const KeychainQuery& query, const KeychainItemValue& value,
                       std::stop_token stop = {}) override;
    KeychainStatus remove(const KeychainQuery& query, std::stop_token stop = {}) override;
    KeychainAccountsResult accounts(const KeychainQuery& query, const std::string& storedBy,
                                    std::stop_token stop = {}) override;
    KeychainStatus removeStoredBy(const KeychainQuery& query, const std::string& storedBy,
                                  std::stop_token stop = {}) override;

    // The next call of `operation` answers `status` without touching the items (queued, first in first out).
    void failNext(Operation operation, KeychainStatus status);
    // Runs once, just before the next call of `operation` looks at the items.
    void beforeNext(Operation operation, std::function<void(InMemoryKeychainBackend&)> action);

    // Puts an item in place directly, data as given (nullopt: an item without data), recording no data folder
    // unless one is given.
    void putItem(const KeychainQuery& query, std::optional<Bytes> data,
                 std::optional<std::string> storedBy = std::nullopt);
    std::optional<Item> item(const KeychainQuery& query) const;
    std::vector<Item> items() const;
    std::vector<Operation> calls() const;

private:
    std::optional<KeychainStatus> takeForcedStatus(Operation operation);
    std::vector<Item>::iterator find(const KeychainQuery& query);

    mutable std::mutex mutex_;
    std::vector<Item> items_;
    std::vector<Operation> calls_;
    std::map<Operation, std::deque<KeychainStatus>> forced_;
    std::map<Operation, std::deque<std::function<void(InMemoryKeychainBackend&)>>> actions_;
};

} // namespace quillmere::testing

/*
 * Answers keyring operations from a vector of items. Each operation first goes through
 * takeForcedStatus, which records the call, runs a queued action and may supply a queued status;
 * without one, the operation locks again and works on the items. One mutex guards the items, the
 * call list and both kinds of queue.
 */
#include "support/InMemoryKeychainBackend.h"

#include <algorithm>

namespace quillmere::testing {

// One call uses up at most one action and one status of its operation, the action first. With one
// action and two statuses queued for add, the first add runs the action and returns the first
// status, the second add returns the second, and the third reaches the items.
std::optional<KeychainStatus> InMemoryKeychainBackend::takeForcedStatus(Operation operation) {
    std::function<void(InMemoryKeychainBackend&)> action;
    {
        std::lock_guard lock(mutex_);
        // Recorded before anything else, so calls() also lists the calls that end with a forced
        // status.
        calls_.push_back(operation);
        auto& actions = actions_[operation];
        if (!actions.empty()) {
            action = std::move(actions.front());
            actions.pop_front();
        }
    }
    if (action) {
        // Runs with the mutex released: the action gets this backend and may call putItem or a
        // whole operation, which lock the same non-recursive mutex.
        action(*this);
    }
    std::lock_guard lock(mutex_);
    // Read only after the action, so a status the action itself queues for this operation already
    // applies to this call.
    auto& statuses = forced_[operation];
    if (statuses.empty()) {
        return std::nullopt;
    }
    KeychainStatus status = statuses.front();
    statuses.pop_front();
    return status;
}

// The caller must hold mutex_ and use the iterator under that same lock, since an add or remove
// can invalidate it.
std::vector<InMemoryKeychainBackend::Item>::iterator
InMemoryKeychainBackend::find(const KeychainQuery& query) {
    return std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.query == query; });
}

KeychainCopyResult InMemoryKeychainBackend::copyMatching(const KeychainQuery& query, std::stop_token) {
    if (auto status = takeForcedStatus(Operation::copyMatching)) {
        return {*status, std::nullopt};
    }
    std::lock_guard lock(mutex_);
    auto it = find(query);
    if (it == items_.end()) {
        return {keychainStatus::itemNotFound, std::nullopt};
    }
    // Success can still carry no data, for an item that putItem placed without any.
    return {keychainStatus::success, it->data};
}

KeychainStatus InMemoryKeychainBackend::update(const KeychainQuery& query, const KeychainItemValue& value,
                                               std::stop_token) {
    if (auto status = takeForcedStatus(Operation::update)) {
        return *status;
    }
    std::lock_guard lock(mutex_);
    auto it = find(query);
    if (it == items_.end()) {
        return keychainStatus::itemNotFound;
    }
    it->data = value.data;
    it->accessibility = value.accessibility;
    it->storedBy = value.storedBy;
    return keychainStatus::success;
}

KeychainStatus InMemoryKeychainBackend::add(const KeychainQuery& query, const KeychainItemValue& value,
                                            std::stop_token) {
    if (auto status = takeForcedStatus(Operation::add)) {
        return *status;
    }
    std::lock_guard lock(mutex_);
    // The check and the insertion share one lock, so two adds of the same query at once cannot
    // both succeed.
    if (find(query) != items_.end()) {
        return keychainStatus::duplicateItem;
    }
    items_.push_back({query, value.data, value.accessibility, value.label, value.storedBy});
    return keychainStatus::success;
}

KeychainStatus InMemoryKeychainBackend::remove(const KeychainQuery& query, std::stop_token) {
    if (auto status = takeForcedStatus(Operation::remove)) {
        return *status;
    }
    std::lock_guard lock(mutex_);
    auto it = find(query);
    if (it == items_.end()) {
        return keychainStatus::itemNotFound;
    }
    items_.erase(it);
    return keychainStatus::success;
}

KeychainStatus InMemoryKeychainBackend::removeStoredBy(const KeychainQuery& query,
                                                       const std::string& storedBy, std::stop_token) {
    if (auto status = takeForcedStatus(Operation::removeStoredBy)) {
        return *status;
    }
    std::lock_guard lock(mutex_);
    auto it = find(query);
    // An item of another data folder is reported as missing and stays in place. So is one with no
    // recorded folder, because an empty optional never equals a string.
    if (it == items_.end() || it->storedBy != storedBy) {
        return keychainStatus::itemNotFound;
    }
    items_.erase(it);
    return keychainStatus::success;
}

KeychainAccountsResult InMemoryKeychainBackend::accounts(const KeychainQuery& query,
                                                         const std::string& storedBy, std::stop_token) {
    if (auto status = takeForcedStatus(Operation::accounts)) {
        return {*status, {}};
    }
    std::lock_guard lock(mutex_);
    KeychainAccountsResult result;
    for (const Item& item : items_) {
        // Borrowing the item's own account makes the comparison ignore that attribute while the
        // others must still match. Items for accounts "a" and "b" that otherwise fit the query are
        // both listed, whatever account the query names.
        KeychainQuery sameAccount = query;
        sameAccount.account = item.query.account;
        if (item.query == sameAccount && item.storedBy == storedBy) {
            result.accounts.push_back(item.query.account);
        }
    }
    return result;
}

void InMemoryKeychainBackend::failNext(Operation operation, KeychainStatus status) {
    std::lock_guard lock(mutex_);
    forced_[operation].push_back(status);
}

void InMemoryKeychainBackend::beforeNext(Operation operation,
                                         std::function<void(InMemoryKeychainBackend&)> action) {
    std::lock_guard lock(mutex_);
    actions_[operation].push_back(std::move(action));
}

void InMemoryKeychainBackend::putItem(const KeychainQuery& query, std::optional<Bytes> data,
                                      std::optional<std::string> storedBy) {
    std::lock_guard lock(mutex_);
    auto it = find(query);
    if (it == items_.end()) {
        items_.push_back({query, std::move(data), KeychainAccessibility::afterFirstUnlock, std::nullopt,
                          std::move(storedBy)});
    } else {
        // An item already there keeps its accessibility and label; only a new one gets the
        // defaults above.
        it->data = std::move(data);
        it->storedBy = std::move(storedBy);
    }
}

std::optional<InMemoryKeychainBackend::Item> InMemoryKeychainBackend::item(const KeychainQuery& query) const {
    std::lock_guard lock(mutex_);
    // Searches here because find() is not const and gives out a mutable iterator.
    auto it =
        std::find_if(items_.begin(), items_.end(), [&](const Item& item) { return item.query == query; });
    if (it == items_.end()) {
        return std::nullopt;
    }
    return *it;
}

std::vector<InMemoryKeychainBackend::Item> InMemoryKeychainBackend::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

std::vector<InMemoryKeychainBackend::Operation> InMemoryKeychainBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

} // namespace quillmere::testing

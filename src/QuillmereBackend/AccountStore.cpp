/*
 * Keeps the signed-in account either as JSON in a keyring item or in memory under a mutex. In both
 * stores, saving no account clears what was stored.
 */
#include "QuillmereBackend/AccountStore.h"

namespace quillmere {

// The blob gets a copy of the logger before the member takes the original by move. This relies on
// blob_ being declared before logger_.
KeychainAccountStore::KeychainAccountStore(std::string service, std::shared_ptr<KeychainBackend> backend,
                                           AppLogger logger)
    : blob_(std::move(service), std::string(itemAccount), std::string(itemLabel), std::move(backend), logger),
      logger_(std::move(logger)) {}

std::optional<StoredAccount> KeychainAccountStore::load(std::stop_token stop) {
    const std::optional<Bytes> data = blob_.read(std::move(stop));
    if (!data) {
        return std::nullopt;
    }
    // Covers bad JSON as well as JSON that is no account. The keyring read stays outside, so its
    // failures reach the caller instead of looking like a signed-out state.
    try {
        return StoredAccount::fromJson(json::parse(stringOf(*data)));
    } catch (const std::exception&) {
        logger_.warning("The stored account could not be decoded and is ignored");
        return std::nullopt;
    }
}

void KeychainAccountStore::save(const std::optional<StoredAccount>& account, std::stop_token stop) {
    if (!account) {
        blob_.write(std::nullopt, std::move(stop));
        return;
    }
    blob_.write(bytesOf(json::serialize(account->toJson())), std::move(stop));
}

InMemoryAccountStore::InMemoryAccountStore(std::optional<StoredAccount> account)
    : account_(std::move(account)) {}

std::optional<StoredAccount> InMemoryAccountStore::load(std::stop_token) {
    // The returned copy is made while the lock is held.
    std::lock_guard lock(mutex_);
    return account_;
}

void InMemoryAccountStore::save(const std::optional<StoredAccount>& account, std::stop_token) {
    std::lock_guard lock(mutex_);
    account_ = account;
}

} // namespace quillmere

/*
 * Turns reads, saves and deletions of credentials into keyring calls, one item per UUID, and
 * keyring statuses into results or KeychainError. With a data folder, saving first records the
 * folder's identity and names the item in the folder's record; a deletion takes the name out only
 * once the keyring reports success or no matching item. Either both dataFolder_ and items_ are set
 * or both are null, so a check of one covers the other. The calls that reach the keyring check for
 * a stop request on entry and then pass the token on.
 */
#include "QuillmereCredentials/KeychainCredentialStore.h"

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/KeychainError.h"
#include "QuillmereCredentials/StoredCredential.h"

namespace quillmere {

namespace {

std::string statusText(KeychainStatus status) {
    return std::to_string(status);
}

} // namespace

// items_ reads the member dataFolder_, not the parameter, which has been moved from by then; this
// relies on dataFolder_ being declared before items_.
KeychainCredentialStore::KeychainCredentialStore(std::string service,
                                                 std::shared_ptr<KeychainBackend> backend, AppLogger logger,
                                                 std::shared_ptr<const DataFolderIdentity> dataFolder)
    : service_(std::move(service)), dataFolder_(std::move(dataFolder)),
      items_(dataFolder_ ? std::make_shared<CredentialItemRecord>(dataFolder_->folder()) : nullptr),
      backend_(std::move(backend)), logger_(std::move(logger)) {}

void KeychainCredentialStore::logAndThrow(const UUID& id, KeychainStatus status) const {
    KeychainError error(status);
    logger_.error("Credential operation failed reference=" + id.uuidString(), error);
    throw error;
}

// These attributes are part of what identifies an item, so a changed value here would no longer
// match items saved before. The account stays empty, which suits storedIDs(), where the backend
// matches everything but the account.
KeychainQuery KeychainCredentialStore::serviceQuery() const {
    KeychainQuery query;
    query.itemClass = KeychainItemClass::genericPassword;
    query.service = service_;
    query.synchronizable = true;
    query.useDataProtectionKeychain = true;
    return query;
}

KeychainQuery KeychainCredentialStore::baseQuery(const UUID& id) const {
    KeychainQuery query = serviceQuery();
    query.account = id.uuidString();
    return query;
}

std::optional<ConnectionCredential> KeychainCredentialStore::read(const UUID& id, std::stop_token stop) {
    throwIfCancelled(stop);
    KeychainCopyResult result = backend_->copyMatching(baseQuery(id), stop);
    logger_.debug("Credential lookup reference=" + id.uuidString() +
                  " OSStatus=" + statusText(result.status));
    if (result.status == keychainStatus::itemNotFound) {
        return std::nullopt;
    }
    if (result.status != keychainStatus::success) {
        logAndThrow(id, result.status);
    }
    // Success without data means an item that exists but holds no secret; it is reported as a
    // decode failure so that it is not mistaken for a missing item.
    if (!result.data) {
        throw KeychainError(keychainStatus::decode);
    }
    try {
        return storedCredential::decode(*result.data);
    } catch (const std::exception&) {
        logger_.error("Credential payload could not be decoded reference=" + id.uuidString() +
                      " OSStatus=" + statusText(keychainStatus::decode));
        throw KeychainError(keychainStatus::decode);
    }
}

void KeychainCredentialStore::save(const ConnectionCredential& credential, const UUID& id,
                                   std::stop_token stop) {
    throwIfCancelled(stop);
    KeychainItemValue value{storedCredential::encode(credential), KeychainAccessibility::afterFirstUnlock,
                            std::nullopt, std::nullopt};
    if (dataFolder_) {
        // Both steps come before the keyring call: if either throws, nothing has been stored, and
        // no item is written that the folder's record does not name.
        dataFolder_->record();
        items_->noteStored(id);
        value.storedBy = dataFolder_->id().uuidString();
    }
    const KeychainQuery query = baseQuery(id);
    // Updating first replaces an existing item in place; for a first save it answers itemNotFound
    // and add follows. If the last update, after a duplicate, finds the item gone again, its
    // itemNotFound is thrown like any other failure.
    KeychainStatus status = backend_->update(query, value, stop);
    if (status == keychainStatus::itemNotFound) {
        status = backend_->add(query, value, stop);
        // Someone else created the item between our update and our add: ours goes over theirs.
        if (status == keychainStatus::duplicateItem) {
            status = backend_->update(query, value, stop);
        }
    }
    if (status != keychainStatus::success) {
        logAndThrow(id, status);
    }
}

void KeychainCredentialStore::deleteCredential(const UUID& id, std::stop_token stop) {
    throwIfCancelled(stop);
    const KeychainStatus status = backend_->remove(baseQuery(id), stop);
    logger_.notice("Credential deletion reference=" + id.uuidString() + " OSStatus=" + statusText(status));
    // Throwing before forget() leaves the item named in the folder's record, so a later clean-up
    // still knows of it.
    if (status != keychainStatus::success && status != keychainStatus::itemNotFound) {
        throw KeychainError(status);
    }
    if (items_) {
        forget(id);
    }
}

void KeychainCredentialStore::forget(const UUID& id) const {
    try {
        items_->noteRemoved(id);
    } catch (const std::exception& error) {
        // The item is gone all the same; a record that still names it costs a later clean-up a removal of
        // nothing.
        logger_.error("Recording a credential's removal failed reference=" + id.uuidString(), error);
    }
}

void KeychainCredentialStore::noteRemovalOwed(const UUID& id) {
    if (items_) {
        items_->noteRemovalOwed(id);
    }
}

CredentialItemRecord::Contents KeychainCredentialStore::ownedIDs() {
    return items_ ? items_->contents() : CredentialItemRecord::Contents();
}

void KeychainCredentialStore::deleteOwnCredential(const UUID& id, std::stop_token stop) {
    throwIfCancelled(stop);
    if (!dataFolder_) {
        return;
    }
    const KeychainStatus status =
        backend_->removeStoredBy(baseQuery(id), dataFolder_->id().uuidString(), stop);
    logger_.notice("Credential deletion reference=" + id.uuidString() + " OSStatus=" + statusText(status));
    if (status != keychainStatus::success && status != keychainStatus::itemNotFound) {
        throw KeychainError(status);
    }
    // An item that stays because another folder stored it over ours is that folder's now.
    forget(id);
}

std::set<UUID> KeychainCredentialStore::storedIDs(std::stop_token stop) {
    throwIfCancelled(stop);
    if (!dataFolder_) {
        return {};
    }
    KeychainAccountsResult result = backend_->accounts(serviceQuery(), dataFolder_->id().uuidString(), stop);
    if (result.status != keychainStatus::success) {
        KeychainError error(result.status);
        logger_.error("Credential listing failed", error);
        throw error;
    }
    std::set<UUID> ids;
    for (const std::string& account : result.accounts) {
        const std::optional<UUID> id = UUID::parse(account);
        // Parsing alone is not enough: an account that spells a UUID differently from uuidString()
        // would give an id whose baseQuery() names another account, so it is left out.
        if (id && id->uuidString() == account) {
            ids.insert(*id);
        }
    }
    return ids;
}

} // namespace quillmere

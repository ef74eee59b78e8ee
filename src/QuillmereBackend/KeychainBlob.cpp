/*
 * Keeps one piece of binary data under a service and account name, preferring the data-protection
 * keychain and falling back to the login one. The overloads that name a keychain each work on that
 * one alone; those without combine them into a lookup in order, a write that leaves a single copy,
 * and a removal from both. The missing-entitlement status steers the fallback: reading and
 * removing take it for an absent item, while writing throws it to the combining overload.
 */
#include "QuillmereBackend/KeychainBlob.h"

#include "QuillmereBackend/KeychainFailure.h"

namespace quillmere {

namespace {

std::string nameOf(KeychainBlob::Keychain keychain) {
    return keychain == KeychainBlob::Keychain::dataProtection ? "data-protection" : "login";
}

} // namespace

KeychainBlob::KeychainBlob(std::string service, std::string account, std::string label,
                           std::shared_ptr<KeychainBackend> backend, AppLogger logger)
    : service_(std::move(service)), account_(std::move(account)), label_(std::move(label)),
      backend_(std::move(backend)), logger_(std::move(logger)) {}

// Every operation builds its query here, so reading, writing and removing address the same item.
KeychainQuery KeychainBlob::query(Keychain keychain) const {
    KeychainQuery query;
    query.service = service_;
    query.account = account_;
    query.synchronizable = false;
    query.useDataProtectionKeychain = keychain == Keychain::dataProtection;
    return query;
}

void KeychainBlob::logAndThrow(const std::string& message, KeychainStatus status) const {
    // One failure value is both logged and thrown, so the log and the caller see the same status.
    const KeychainFailure failure(status);
    logger_.error(message, failure);
    throw failure;
}

std::optional<Bytes> KeychainBlob::read(Keychain keychain, std::stop_token stop) const {
    KeychainCopyResult result = backend_->copyMatching(query(keychain), std::move(stop));
    if (result.status == keychainStatus::success) {
        logger_.debug("Read " + account_ + " from the " + nameOf(keychain) + " keychain");
        return std::move(result.data);
    }
    // Having no access to this keychain counts as finding nothing, which lets the combined read go
    // on to the login keychain.
    if (result.status == keychainStatus::itemNotFound ||
        result.status == KeychainFailure::missingEntitlement) {
        logger_.debug("No " + account_ + " in the " + nameOf(keychain) +
                      " keychain OSStatus=" + std::to_string(result.status));
        return std::nullopt;
    }
    logAndThrow("Reading " + account_ + " from the " + nameOf(keychain) + " keychain failed", result.status);
}

void KeychainBlob::write(const Bytes& data, Keychain keychain, std::stop_token stop) const {
    const KeychainQuery itemQuery = query(keychain);
    KeychainItemValue value{data, KeychainAccessibility::afterFirstUnlock, std::nullopt, std::nullopt};
    // Update comes first and add only when there is no item yet. The label is filled in just for
    // the add, so an update carries none.
    KeychainStatus status = backend_->update(itemQuery, value, stop);
    if (status == keychainStatus::itemNotFound) {
        value.label = label_;
        status = backend_->add(itemQuery, value, stop);
    }
    if (status == keychainStatus::success) {
        logger_.debug("Saved " + account_ + " in the " + nameOf(keychain) + " keychain");
        return;
    }
    if (status == KeychainFailure::missingEntitlement) {
        // The caller decides whether to fall back.
        throw KeychainFailure(status);
    }
    logAndThrow("Writing " + account_ + " to the " + nameOf(keychain) + " keychain failed", status);
}

void KeychainBlob::remove(Keychain keychain, std::stop_token stop) const {
    const KeychainStatus status = backend_->remove(query(keychain), std::move(stop));
    if (status == keychainStatus::success) {
        logger_.debug("Removed " + account_ + " from the " + nameOf(keychain) + " keychain");
        return;
    }
    if (status == keychainStatus::itemNotFound || status == KeychainFailure::missingEntitlement) {
        return;
    }
    logAndThrow("Deleting " + account_ + " from the " + nameOf(keychain) + " keychain failed", status);
}

std::optional<Bytes> KeychainBlob::read(std::stop_token stop) const {
    // Only an absent item leads on to the login keychain; any other failure is thrown from here.
    if (auto data = read(Keychain::dataProtection, stop)) {
        return data;
    }
    return read(Keychain::login, std::move(stop));
}

void KeychainBlob::write(const std::optional<Bytes>& data, std::stop_token stop) const {
    if (!data) {
        // Both are cleared, because a copy left in the login keychain would be found by the next
        // read.
        remove(Keychain::dataProtection, stop);
        remove(Keychain::login, std::move(stop));
        return;
    }
    try {
        write(*data, Keychain::dataProtection, stop);
        // The old login copy goes only after the new data is stored, so a failed write does not
        // lose it. Removing never throws the missing-entitlement status, so the fallback below can
        // only be reached from the write.
        remove(Keychain::login, stop);
    } catch (const KeychainFailure& failure) {
        if (failure.status() != KeychainFailure::missingEntitlement) {
            throw;
        }
        logger_.notice("Data-protection keychain unavailable to this build; using the login keychain for " +
                       account_);
        write(*data, Keychain::login, std::move(stop));
    }
}

} // namespace quillmere

#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/CredentialReader.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereCredentials/CredentialItemRecord.h"
#include "QuillmereCredentials/KeychainBackend.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereLogging/DataFolderIdentity.h"

#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillmere {

// Keeps each connection's secret as one keyring item, named by the credential's identifier, so that secrets
// never reach the connections file. Every item it writes records the data folder it works for: the keyring is
// the user's, shared by every data folder they start the application with, and a clean-up takes only the
// items its own folder stored. Holds nothing but its service name and that folder's identity: every call asks
// the keyring. It takes no lock of its own, so a call waiting for the keyring (an unlock prompt) blocks only
// its caller; concurrent saves of one identifier are settled by the keyring's duplicate check.
class KeychainCredentialStore final : public CredentialReader {
public:
    static constexpr std::string_view defaultService = "com.orvik.Quillmore.credentials";

    // `dataFolder`: the identity of the data folder the store works for; without one, items record no folder
    // and the store finds none of its own.
    KeychainCredentialStore(std::string service, std::shared_ptr<KeychainBackend> backend,
                            AppLogger logger = AppLogger("credentials"),
                            std::shared_ptr<const DataFolderIdentity> dataFolder = nullptr);

    const std::string& service() const { return service_; }
    const std::shared_ptr<const DataFolderIdentity>& dataFolder() const { return dataFolder_; }

    // Nothing when no item exists. Throws KeychainError for any other keyring failure and, with status
    // decode, for an item whose data is missing or is not a credential.
    std::optional<ConnectionCredential> read(const UUID& id, std::stop_token stop = {}) override;
    // Creates or replaces the item, which then records this store's data folder; the folder keeps its
    // identity, and names the item in its record of items (CredentialItemRecord), before the item is written.
    // Throws KeychainError with the keyring's status, and std::system_error when the folder's identity or
    // record cannot be written (nothing is stored then).
    void save(const ConnectionCredential& credential, const UUID& id, std::stop_token stop = {});
    // Removes the item, whichever data folder stored it, unlocking the keyring as a read does; a missing item
    // counts as removed. Throws KeychainError otherwise: interactionNotAllowed when the keyring stays locked.
    void deleteCredential(const UUID& id, std::stop_token stop = {});
    // The user asked for the item to go and the keyring refused: this folder's record keeps the removal as
    // owed, for a later clean-up (ownedIDs). Nothing without a folder. Throws std::system_error.
    void noteRemovalOwed(const UUID& id);
    // Removes the item only when this store's data folder stored it, without unlocking the keyring: an item
    // of another folder, or of none, stays, as does every item for a store without a folder. Such an item,
    // or none, counts as removed. Throws KeychainError otherwise.
    void deleteOwnCredential(const UUID& id, std::stop_token stop = {});

    // The identifiers of the items this store's data folder stored, locked ones included, read without
    // unlocking the keyring; none without a folder. An item whose account is not an identifier as this store
    // writes one is not counted. Throws KeychainError with the keyring's status.
    std::set<UUID> storedIDs(std::stop_token stop = {});
    // What this store's data folder's own record names (CredentialItemRecord): the items it stored and has
    // not removed since, and the removals it owes. Unlike storedIDs(), never an item that a copy of the
    // folder stored. Empty without a folder.
    CredentialItemRecord::Contents ownedIDs();

    // The identifying attributes of the item for `id`, built afresh for every call.
    KeychainQuery baseQuery(const UUID& id) const;

private:
    // Every identifying attribute but the account.
    KeychainQuery serviceQuery() const;
    [[noreturn]] void logAndThrow(const UUID& id, KeychainStatus status) const;
    // The item is gone: the folder's record no longer names it. A failure to write that is logged.
    void forget(const UUID& id) const;

    std::string service_;
    std::shared_ptr<const DataFolderIdentity> dataFolder_;
    // Null without a folder.
    std::shared_ptr<CredentialItemRecord> items_;
    std::shared_ptr<KeychainBackend> backend_;
    AppLogger logger_;
};

} // namespace quillmere

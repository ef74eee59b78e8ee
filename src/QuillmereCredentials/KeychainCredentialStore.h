#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/CredentialReader.h"
#include "QuillmereCore/UUID.h"
#include "QuillmereCredentials/KeychainBackend.h"
#include "QuillmereLogging/AppLogger.h"

#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillmere {

// Keeps each connection's secret as one keyring item, named by the credential's identifier, so that secrets
// never reach the connections file. Holds nothing but its service name: every call asks the keyring. It takes
// no lock of its own, so a call waiting for the keyring (an unlock prompt) blocks only its caller; concurrent
// saves of one identifier are settled by the keyring's duplicate check.
class KeychainCredentialStore final : public CredentialReader {
public:
    static constexpr std::string_view defaultService = "com.orvik.Quillmore.credentials";

    KeychainCredentialStore(std::string service, std::shared_ptr<KeychainBackend> backend,
                            AppLogger logger = AppLogger("credentials"));

    const std::string& service() const { return service_; }

    // Nothing when no item exists. Throws KeychainError for any other keyring failure and, with status
    // decode, for an item whose data is missing or is not a credential.
    std::optional<ConnectionCredential> read(const UUID& id, std::stop_token stop = {}) override;
    // Creates or replaces the item. Throws KeychainError with the keyring's status.
    void save(const ConnectionCredential& credential, const UUID& id, std::stop_token stop = {});
    // Removes the item; a missing item counts as removed. Throws KeychainError otherwise.
    void deleteCredential(const UUID& id, std::stop_token stop = {});

    // The identifiers of the items this store keeps, locked ones included, read without unlocking the
    // keyring. An item of the service whose account is not an identifier as this store writes one is not
    // counted. Throws KeychainError with the keyring's status.
    std::set<UUID> storedIDs(std::stop_token stop = {});

    // The identifying attributes of the item for `id`, built afresh for every call.
    KeychainQuery baseQuery(const UUID& id) const;

private:
    // Every identifying attribute but the account.
    KeychainQuery serviceQuery() const;
    [[noreturn]] void logAndThrow(const UUID& id, KeychainStatus status) const;

    std::string service_;
    std::shared_ptr<KeychainBackend> backend_;
    AppLogger logger_;
};

} // namespace quillmere

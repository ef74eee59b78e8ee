/*
 * Reads a credential and turns its absence into a RemoteError, so callers get a credential or an
 * exception, never an empty optional.
 */
#include "QuillmereCore/CredentialReader.h"

#include "QuillmereCore/KeychainError.h"
#include "QuillmereCore/RemoteError.h"

namespace quillmere {

ConnectionCredential requireCredential(CredentialReader& reader, const UUID& credentialID,
                                       std::stop_token stop) {
    std::optional<ConnectionCredential> credential;
    try {
        credential = reader.read(credentialID, std::move(stop));
    } catch (const KeychainError& error) {
        // These two statuses are reported like a missing credential; other keychain errors pass
        // through unchanged.
        if (error.status() == KeychainError::notAvailable ||
            error.status() == KeychainError::interactionNotAllowed) {
            throw RemoteError::credentialsMissing();
        }
        throw;
    }
    // The read succeeded but found nothing stored under this identifier.
    if (!credential) {
        throw RemoteError::credentialsMissing();
    }
    return std::move(*credential);
}

} // namespace quillmere

#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/UUID.h"

#include <optional>
#include <stop_token>

namespace quillmere {

// What the protocol clients need of the credential store: the secret saved under a profile's credentialID.
class CredentialReader {
public:
    virtual ~CredentialReader() = default;

    // Nothing when no credential is saved under the identifier. Throws KeychainError when the store fails
    // (its status tells an unavailable store apart), CancellationError when `stop` was requested.
    virtual std::optional<ConnectionCredential> read(const UUID& credentialID, std::stop_token stop = {}) = 0;
};

// The credential a connection attempt needs. A missing credential, and a store that is unavailable or may not
// ask to be unlocked now, throw RemoteError credentialsMissing (it may still be syncing); every other failure
// of the store passes through unchanged.
ConnectionCredential requireCredential(CredentialReader& reader, const UUID& credentialID,
                                       std::stop_token stop = {});

} // namespace quillmere

/*
 * Declares a credential reader over a locked map, with a switch that makes reads throw instead of
 * looking anything up.
 */
#pragma once

#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/CredentialReader.h"
#include "QuillmereCore/UUID.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>

namespace quillmere::testing {

// Credentials kept in memory, for the clients' tests:
//
//     auto store = std::make_shared<InMemoryCredentialStore>();
//     store->save(ConnectionCredential::password("secret"), profile.credentialID);
//     store->failReads(KeychainError(KeychainError::notAvailable));
class InMemoryCredentialStore final : public CredentialReader {
public:
    std::optional<ConnectionCredential> read(const UUID& credentialID, std::stop_token stop = {}) override;

    void save(const ConnectionCredential& credential, const UUID& credentialID);
    void remove(const UUID& credentialID);

    // Every later read throws `error` until stopFailing().
    void failReads(std::exception_ptr error);
    // Wraps the error and hands it to the overload above. An argument that is already a
    // std::exception_ptr picks that overload, as a non-template wins over an equally good
    // template, so the inner call does not recurse.
    template <typename Error>
    void failReads(Error error) {
        failReads(std::make_exception_ptr(std::move(error)));
    }
    void stopFailing();

    std::size_t readCount() const;

private:
    mutable std::mutex mutex_;
    std::map<UUID, ConnectionCredential> credentials_;
    // Null while reads work.
    std::exception_ptr failure_;
    // Includes the reads that threw.
    std::size_t reads_ = 0;
};

} // namespace quillmere::testing

/*
 * Serves credential reads from a map that tests fill, or throws an error they have set. One mutex
 * guards the map, the error and the read count, so a test may change them while a client reads on
 * another thread.
 */
#include "support/InMemoryCredentialStore.h"

#include "QuillmereCore/CancellationError.h"

namespace quillmere::testing {

std::optional<ConnectionCredential> InMemoryCredentialStore::read(const UUID& credentialID,
                                                                  std::stop_token stop) {
    throwIfCancelled(stop);
    std::lock_guard lock(mutex_);
    // Counted before the failure check and the lookup, so a read that throws or finds nothing
    // counts too.
    ++reads_;
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    // A missing credential is an empty result, not an error.
    auto it = credentials_.find(credentialID);
    if (it == credentials_.end()) {
        return std::nullopt;
    }
    return it->second;
}

void InMemoryCredentialStore::save(const ConnectionCredential& credential, const UUID& credentialID) {
    std::lock_guard lock(mutex_);
    credentials_.insert_or_assign(credentialID, credential);
}

void InMemoryCredentialStore::remove(const UUID& credentialID) {
    std::lock_guard lock(mutex_);
    credentials_.erase(credentialID);
}

void InMemoryCredentialStore::failReads(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

void InMemoryCredentialStore::stopFailing() {
    std::lock_guard lock(mutex_);
    failure_ = nullptr;
}

std::size_t InMemoryCredentialStore::readCount() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

} // namespace quillmere::testing

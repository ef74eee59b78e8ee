#pragma once

#include "QuillmereBackend/BackendLoggers.h"
#include "QuillmereCore/Bytes.h"
#include "QuillmereCredentials/KeychainBackend.h"
#include "QuillmereLogging/AppLogger.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quillmere {

// One block of bytes in one keyring item named by a service and an account, never synchronised. The item
// belongs in the data-protection keychain; when that answers that this build lacks the entitlement for it,
// the login keychain holds it instead (the keyring keeps the two apart as items of one collection). Every
// call may block on an unlock prompt: never on a UI thread. Failures are KeychainFailure; a stop ends a
// call with CancellationError where the keyring allows it.
class KeychainBlob {
public:
    enum class Keychain { dataProtection, login };

    KeychainBlob(std::string service, std::string account, std::string label,
                 std::shared_ptr<KeychainBackend> backend, AppLogger logger = accountLogger());

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }
    const std::string& label() const { return label_; }

    // The item's data in the data-protection keychain or, when it has none there, in the login keychain. A
    // failure of the first read is thrown at once.
    std::optional<Bytes> read(std::stop_token stop = {}) const;
    // Stores the bytes in the data-protection keychain and removes a copy left in the login keychain, or,
    // without the entitlement, stores them in the login keychain. None removes the item from both.
    void write(const std::optional<Bytes>& data, std::stop_token stop = {}) const;

    // The building blocks, one keychain each.
    std::optional<Bytes> read(Keychain keychain, std::stop_token stop = {}) const;
    // Updates the item's data, or adds the item (with its label) when it is missing.
    void write(const Bytes& data, Keychain keychain, std::stop_token stop = {}) const;
    // A missing item, or a keychain this build may not use, counts as removed.
    void remove(Keychain keychain, std::stop_token stop = {}) const;

    KeychainQuery query(Keychain keychain) const;

private:
    [[noreturn]] void logAndThrow(const std::string& message, KeychainStatus status) const;

    std::string service_;
    std::string account_;
    std::string label_;
    std::shared_ptr<KeychainBackend> backend_;
    AppLogger logger_;
};

} // namespace quillmere

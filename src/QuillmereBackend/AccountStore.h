#pragma once

#include "QuillmereBackend/BackendModels.h"
#include "QuillmereBackend/KeychainBlob.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace quillmere {

// Keeps the one signed-in account of this computer between launches.
class AccountStore {
public:
    virtual ~AccountStore() = default;
    // The stored account, or none.
    virtual std::optional<StoredAccount> load(std::stop_token stop = {}) = 0;
    // Replaces the stored account; none removes it.
    virtual void save(const std::optional<StoredAccount>& account, std::stop_token stop = {}) = 0;
};

// The account as the JSON text of a StoredAccount in one keyring item (account "session", label
// "Quillmere account"). Holds nothing but its item's names: every call asks the keyring, and may block on an
// unlock prompt. Keyring failures are KeychainFailure.
class KeychainAccountStore final : public AccountStore {
public:
    static constexpr std::string_view applicationService = "com.orvik.Quillmore.account";
    static constexpr std::string_view itemAccount = "session";
    static constexpr std::string_view itemLabel = "Quillmere account";

    KeychainAccountStore(std::string service, std::shared_ptr<KeychainBackend> backend,
                         AppLogger logger = accountLogger());

    const KeychainBlob& blob() const { return blob_; }

    // An item that does not hold a StoredAccount loads as none, with a WARNING line, and stays in place
    // until the next save.
    std::optional<StoredAccount> load(std::stop_token stop = {}) override;
    void save(const std::optional<StoredAccount>& account, std::stop_token stop = {}) override;

private:
    KeychainBlob blob_;
    AppLogger logger_;
};

// The account in memory only, for tests and previews. Safe to use from any thread.
class InMemoryAccountStore final : public AccountStore {
public:
    explicit InMemoryAccountStore(std::optional<StoredAccount> account = std::nullopt);

    std::optional<StoredAccount> load(std::stop_token stop = {}) override;
    void save(const std::optional<StoredAccount>& account, std::stop_token stop = {}) override;

private:
    std::mutex mutex_;
    std::optional<StoredAccount> account_;
};

} // namespace quillmere

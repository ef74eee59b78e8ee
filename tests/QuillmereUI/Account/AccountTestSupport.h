#pragma once

#include "QuillmereBackend/AccountStore.h"
#include "QuillmereBackend/BackendClient.h"
#include "QuillmereBackend/BackendTestSupport.h"
#include "QuillmereCore/UserDefaults.h"
#include "QuillmereUI/Account/AccountModel.h"
#include "support/InMemoryKeychainBackend.h"
#include "support/LogRecorder.h"
#include "support/LoopbackService.h"
#include "support/ui/RunTask.h"

#include <future>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

namespace quillmere::testing {

inline const std::string accountJSON =
    R"({"accountID":"acct-12345678-abcdef","email":"ann@example.com","name":"Ann Example"})";

inline StoredAccount storedAccount(std::string token = "session-token-1") {
    return {"acct-12345678-abcdef", std::move(token), "apple-user-1", "ann@example.com", "Ann Example"};
}

inline DeviceDescription testDevice() {
    return {"DEVICEID0123456789abcdefghijklmnopqrstuvwxy", "computer", "debian 12", "en_GB"};
}

// A keyring step held on the keychain thread until the test lets it go.
class HeldStep {
public:
    std::function<void(InMemoryKeychainBackend&)> action() {
        return [this](InMemoryKeychainBackend&) {
            reached_.set_value();
            released_.wait();
        };
    }
    bool waitUntilReached() {
        return waitUntil(
            [this] { return reachedFuture_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    }
    void release() { release_.set_value(); }

private:
    std::promise<void> reached_;
    std::future<void> reachedFuture_ = reached_.get_future();
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

// The account model over the real service client against the loopback service, the real keychain account
// store over an in-memory keyring, and preferences in memory; every log line of the model, the store and the
// client is recorded.
struct AccountFixture : ServiceFixture {
    std::shared_ptr<InMemoryKeychainBackend> keychain = std::make_shared<InMemoryKeychainBackend>();
    std::shared_ptr<KeychainAccountStore> store = std::make_shared<KeychainAccountStore>(
        std::string(KeychainAccountStore::applicationService), keychain, log->logger("account"));
    std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
    AccountModel::AppleCredentialStateFunction credentialState;
    std::shared_ptr<BrowserOpener> browser;

    BackendClient client(std::string baseURL = {}) const {
        TransportOptions options;
        options.schemes = "http";
        return BackendClient(
            BackendConfiguration(baseURL.empty() ? service.baseURL() : baseURL, "X-Quillmere"),
            testIdentity(), [options] { return options; }, log->logger("backend"));
    }

    std::unique_ptr<AccountModel> model(std::string baseURL = {}) {
        return std::make_unique<AccountModel>(client(std::move(baseURL)), store, defaults, testDevice(),
                                              credentialState, browser, log->logger("account"));
    }

    // Puts the account into the keyring as a previous run saved it.
    void storeAccount(const StoredAccount& account) { store->save(account); }
    std::optional<StoredAccount> storedNow() { return store->load(); }
    bool suppressionKeySet() const {
        return defaults->boolValue(std::string(AccountModel::suppressRestoreKey)).value_or(false);
    }

    // The keyring refuses the next save of an account, or the next removal.
    void refuseNextSave() {
        keychain->failNext(InMemoryKeychainBackend::Operation::update, keychainStatus::notAvailable);
    }
    void refuseNextRemoval() {
        keychain->failNext(InMemoryKeychainBackend::Operation::remove, keychainStatus::notAvailable);
    }
};

} // namespace quillmere::testing

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/KeychainError.h"
#include "QuillmereCredentials/KeychainCredentialStore.h"
#include "QuillmerePlatform/SecretServiceKeychainBackend.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <libsecret/secret.h>
#include <set>
#include <string_view>

namespace quillmere {
namespace {

// These tests write to whatever keyring the session bus offers, so they refuse to run outside the private
// session that run-with-keyring.sh sets up.
void requirePrivateKeyring(std::initializer_list<std::string_view> modes) {
    const char* value = std::getenv("QUILLMERE_PRIVATE_KEYRING");
    const bool matches = value != nullptr && std::find(modes.begin(), modes.end(), value) != modes.end();
    ASSERT_TRUE(matches) << "run through tests/QuillmerePlatform/Keyring/run-with-keyring.sh";
}

KeychainStatus statusOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const KeychainError& error) {
        return error.status();
    }
    return keychainStatus::success;
}

class SecretServiceKeyring : public ::testing::Test {
protected:
    void SetUp() override { requirePrivateKeyring({"keyring"}); }

    std::shared_ptr<SecretServiceKeychainBackend> backend = std::make_shared<SecretServiceKeychainBackend>();
    KeychainCredentialStore store{std::string(KeychainCredentialStore::defaultService), backend};
    UUID id = UUID::random();
};

TEST_F(SecretServiceKeyring, SavesReadsOverwritesAndDeletes) {
    EXPECT_EQ(store.read(id), std::nullopt);

    store.save(ConnectionCredential::password("first secret"), id);
    EXPECT_EQ(store.read(id), ConnectionCredential::password("first secret"));

    const auto key = ConnectionCredential::privateKey(Bytes{0x00, 0x2d, 0xff, 0x0a}, "phrase");
    store.save(key, id);
    EXPECT_EQ(store.read(id), key);
    KeychainCopyResult raw = backend->copyMatching(store.baseQuery(id));
    ASSERT_EQ(raw.status, keychainStatus::success);
    ASSERT_TRUE(raw.data);
    EXPECT_EQ(stringOf(*raw.data), R"({"privateKey":{"data":"AC3/Cg==","passphrase":"phrase"}})");

    store.deleteCredential(id);
    EXPECT_EQ(store.read(id), std::nullopt);
    EXPECT_NO_THROW(store.deleteCredential(id));
}

TEST_F(SecretServiceKeyring, ItemsAreKeptApartByEveryIdentifyingAttribute) {
    store.save(ConnectionCredential::password("mine"), id);
    KeychainCredentialStore otherService("com.example.other", backend);
    EXPECT_EQ(otherService.read(id), std::nullopt);

    KeychainQuery notSynchronizable = store.baseQuery(id);
    notSynchronizable.synchronizable = false;
    EXPECT_EQ(backend->copyMatching(notSynchronizable).status, keychainStatus::itemNotFound);

    const UUID otherID = UUID::random();
    store.save(ConnectionCredential::password("other"), otherID);
    store.deleteCredential(otherID);
    EXPECT_EQ(store.read(id), ConnectionCredential::password("mine"));
    store.deleteCredential(id);
}

TEST_F(SecretServiceKeyring, BackendAnswersWithKeychainStatuses) {
    const KeychainQuery query = store.baseQuery(id);
    const KeychainItemValue value{bytesOf("not a credential"), KeychainAccessibility::afterFirstUnlock,
                                  std::nullopt};

    EXPECT_EQ(backend->update(query, value), keychainStatus::itemNotFound);
    EXPECT_EQ(backend->remove(query), keychainStatus::itemNotFound);
    EXPECT_EQ(backend->add(query, value), keychainStatus::success);
    EXPECT_EQ(backend->add(query, value), keychainStatus::duplicateItem);

    // A payload that is not a credential stays in the keyring and reads as a decoding failure.
    EXPECT_EQ(statusOf([&] { store.read(id); }), keychainStatus::decode);
    EXPECT_EQ(backend->copyMatching(query).status, keychainStatus::success);

    EXPECT_EQ(backend->remove(query), keychainStatus::success);
    EXPECT_EQ(backend->copyMatching(query).status, keychainStatus::itemNotFound);
}

TEST_F(SecretServiceKeyring, ListsTheIdentifiersOfItsOwnItemsOnly) {
    const UUID other = UUID::random();
    store.save(ConnectionCredential::password("one"), id);
    store.save(ConnectionCredential::password("two"), other);
    const UUID elsewhere = UUID::random();
    KeychainCredentialStore otherService("com.example.other", backend);
    otherService.save(ConnectionCredential::password("theirs"), elsewhere);
    KeychainQuery notAnIdentifier = store.baseQuery(id);
    notAnIdentifier.account = "not an identifier";
    ASSERT_EQ(
        backend->add(notAnIdentifier, {bytesOf("x"), KeychainAccessibility::afterFirstUnlock, std::nullopt}),
        keychainStatus::success);

    const std::set<UUID> listed = store.storedIDs();
    EXPECT_TRUE(listed.contains(id));
    EXPECT_TRUE(listed.contains(other));
    EXPECT_FALSE(listed.contains(elsewhere));
    const KeychainAccountsResult accounts = backend->accounts(notAnIdentifier);
    EXPECT_EQ(accounts.status, keychainStatus::success);
    EXPECT_EQ(std::count(accounts.accounts.begin(), accounts.accounts.end(), "not an identifier"), 1);

    store.deleteCredential(id);
    store.deleteCredential(other);
    otherService.deleteCredential(elsewhere);
    EXPECT_EQ(backend->remove(notAnIdentifier), keychainStatus::success);
    EXPECT_FALSE(store.storedIDs().contains(id));
}

TEST_F(SecretServiceKeyring, StoppedCallEndsWithCancellation) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(backend->copyMatching(store.baseQuery(id), stop.get_token()), CancellationError);
}

// Run in a process of its own: it leaves the keyring locked. Nothing can unlock it (there is no prompter), so
// reading and writing fail as not allowed, never as a missing item.
TEST(LockedKeyring, ReadAndSaveFailAsInteractionNotAllowed) {
    requirePrivateKeyring({"keyring"});
    auto backend = std::make_shared<SecretServiceKeychainBackend>();
    KeychainCredentialStore store(std::string(KeychainCredentialStore::defaultService), backend);
    const UUID id = UUID::random();
    store.save(ConnectionCredential::password("saved before locking"), id);

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    GList* collections = secret_service_get_collections(service);
    ASSERT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0);
    ASSERT_EQ(error, nullptr);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);

    // What the keyring holds is listed without unlocking it: nobody is asked for its password.
    EXPECT_EQ(store.storedIDs(), std::set<UUID>{id});
    EXPECT_EQ(statusOf([&] { store.read(id); }), -25308);
    EXPECT_EQ(statusOf([&] { store.save(ConnectionCredential::password("new"), id); }), -25308);
    EXPECT_EQ(statusOf([&] { store.save(ConnectionCredential::password("new"), UUID::random()); }), -25308);
}

// Run with a session bus on which no Secret Service can start, and with no session bus at all.
TEST(UnavailableKeyring, EveryOperationFailsAsNotAvailableAndNothingIsWrittenElsewhere) {
    requirePrivateKeyring({"bus-without-keyring", "no-bus"});
    auto backend = std::make_shared<SecretServiceKeychainBackend>();
    KeychainCredentialStore store(std::string(KeychainCredentialStore::defaultService), backend);
    const UUID id = UUID::random();

    EXPECT_EQ(statusOf([&] { store.read(id); }), -25291);
    EXPECT_EQ(statusOf([&] { store.save(ConnectionCredential::password("secret"), id); }), -25291);
    EXPECT_EQ(statusOf([&] { store.deleteCredential(id); }), -25291);

    const char* home = std::getenv("QUILLMERE_PRIVATE_HOME");
    ASSERT_NE(home, nullptr);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
        EXPECT_TRUE(entry.is_directory()) << "unexpected file " << entry.path();
    }
}

} // namespace
} // namespace quillmere

#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/KeychainError.h"
#include "QuillmereCredentials/KeychainCredentialStore.h"
#include "QuillmerePlatform/SecretServiceKeychainBackend.h"
#include "support/SecretServiceLock.h"
#include "support/TemporaryDirectory.h"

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

// The identity of a data folder that keeps it already, in a folder of the test run's own, where the store
// keeps its record of the items it stored.
std::shared_ptr<const DataFolderIdentity> dataFolder() {
    static const testing::TemporaryDirectory folders("quillmere-keyring-");
    const std::filesystem::path folder = folders.path() / UUID::random().uuidString();
    std::filesystem::create_directory(folder);
    return std::make_shared<const DataFolderIdentity>(folder / DataFolderIdentity::fileName, UUID::random(),
                                                      true);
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
    KeychainCredentialStore store{std::string(KeychainCredentialStore::defaultService), backend,
                                  AppLogger("credentials"), dataFolder()};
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
                                  std::nullopt, std::nullopt};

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

// Every data folder the user starts the application with shares the keyring: a folder lists and cleans up
// only the items it stored itself, never those of another folder or those that record none (stored before
// items recorded their folder). A removal the user asks for takes the item whoever stored it.
TEST_F(SecretServiceKeyring, ListsAndCleansUpOnlyTheItemsItsOwnDataFolderStored) {
    const UUID other = UUID::random();
    store.save(ConnectionCredential::password("one"), id);
    store.save(ConnectionCredential::password("two"), other);
    KeychainCredentialStore otherFolder(std::string(KeychainCredentialStore::defaultService), backend,
                                        AppLogger("credentials"), dataFolder());
    const UUID theirs = UUID::random();
    otherFolder.save(ConnectionCredential::password("theirs"), theirs);
    const UUID unrecorded = UUID::random();
    ASSERT_EQ(backend->add(store.baseQuery(unrecorded),
                           {bytesOf(R"({"password":{"_0":"old"}})"), KeychainAccessibility::afterFirstUnlock,
                            std::nullopt, std::nullopt}),
              keychainStatus::success);
    const UUID elsewhere = UUID::random();
    KeychainCredentialStore otherService("com.example.other", backend, AppLogger("credentials"),
                                         store.dataFolder());
    otherService.save(ConnectionCredential::password("another service"), elsewhere);
    KeychainQuery notAnIdentifier = store.baseQuery(id);
    notAnIdentifier.account = "not an identifier";
    ASSERT_EQ(backend->add(notAnIdentifier, {bytesOf("x"), KeychainAccessibility::afterFirstUnlock,
                                             std::nullopt, store.dataFolder()->id().uuidString()}),
              keychainStatus::success);

    EXPECT_EQ(store.storedIDs(), (std::set<UUID>{id, other}));
    EXPECT_EQ(otherFolder.storedIDs(), std::set<UUID>{theirs});
    const KeychainAccountsResult accounts =
        backend->accounts(notAnIdentifier, store.dataFolder()->id().uuidString());
    EXPECT_EQ(accounts.status, keychainStatus::success);
    EXPECT_EQ(std::count(accounts.accounts.begin(), accounts.accounts.end(), "not an identifier"), 1);

    for (const UUID& notOurs : {theirs, unrecorded}) {
        EXPECT_NO_THROW(store.deleteOwnCredential(notOurs));
        EXPECT_TRUE(store.read(notOurs));
    }
    store.deleteOwnCredential(other);
    EXPECT_EQ(store.read(other), std::nullopt);
    EXPECT_EQ(store.storedIDs(), std::set<UUID>{id});

    // An item stored anew by another folder is that folder's from then on.
    otherFolder.save(ConnectionCredential::password("taken over"), id);
    EXPECT_NO_THROW(store.deleteOwnCredential(id));
    EXPECT_EQ(otherFolder.read(id), ConnectionCredential::password("taken over"));
    EXPECT_EQ(otherFolder.storedIDs(), (std::set<UUID>{theirs, id}));

    for (const UUID& any : {id, theirs, unrecorded}) {
        store.deleteCredential(any);
        EXPECT_EQ(store.read(any), std::nullopt);
    }
    otherService.deleteCredential(elsewhere);
    EXPECT_EQ(backend->remove(notAnIdentifier), keychainStatus::success);
}

TEST_F(SecretServiceKeyring, StoppedCallEndsWithCancellation) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(backend->copyMatching(store.baseQuery(id), stop.get_token()), CancellationError);
}

// Run in a process of its own: it leaves the keyring locked. Nothing can unlock it (there is no prompter), so
// reading, writing and removing fail as not allowed, never as a missing item.
TEST(LockedKeyring, ReadSaveAndRemoveFailAsInteractionNotAllowed) {
    requirePrivateKeyring({"keyring"});
    auto backend = std::make_shared<SecretServiceKeychainBackend>();
    KeychainCredentialStore store(std::string(KeychainCredentialStore::defaultService), backend,
                                  AppLogger("credentials"), dataFolder());
    const UUID id = UUID::random();
    store.save(ConnectionCredential::password("saved before locking"), id);
    ASSERT_NO_FATAL_FAILURE(testing::lockKeyring());

    // What the keyring holds is listed without unlocking it: nobody is asked for its password.
    EXPECT_EQ(store.storedIDs(), std::set<UUID>{id});
    EXPECT_EQ(statusOf([&] { store.read(id); }), -25308);
    EXPECT_EQ(statusOf([&] { store.save(ConnectionCredential::password("new"), id); }), -25308);
    EXPECT_EQ(statusOf([&] { store.save(ConnectionCredential::password("new"), UUID::random()); }), -25308);
    EXPECT_EQ(statusOf([&] { store.deleteCredential(id); }), -25308);
    EXPECT_EQ(statusOf([&] { store.deleteOwnCredential(id); }), -25308);
    EXPECT_EQ(store.storedIDs(), std::set<UUID>{id});
    // A removal finds a missing item missing, locked or not.
    EXPECT_EQ(backend->remove(store.baseQuery(UUID::random())), keychainStatus::itemNotFound);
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

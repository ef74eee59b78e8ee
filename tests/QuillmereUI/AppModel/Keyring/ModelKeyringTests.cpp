#include "../ModelFixture.h"
#include "QuillmerePlatform/SecretServiceKeychainBackend.h"
#include "QuillmereUI/ConnectionWindow/DeleteConnection.h"
#include "QuillmereUI/Trust/ConnectionEditorModel.h"
#include "QuillmereUI/Trust/TrustSheets.h"
#include "support/SecretServiceLock.h"
#include "support/TemporaryDirectory.h"

#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <glib.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <set>
#include <string>

namespace quillmere {
namespace {

// The accounts of every item in the keyring with the credentials' service, whatever else it carries: what
// `secret-tool search --all service com.orvik.Quillmore.credentials` lists.
std::multiset<std::string> credentialItems() {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(KeychainCredentialStore::defaultService.data()));
    GError* error = nullptr;
    GList* items =
        secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    EXPECT_EQ(error, nullptr) << (error != nullptr ? error->message : "");
    if (error != nullptr) {
        g_error_free(error);
    }
    std::multiset<std::string> accounts;
    for (GList* item = items; item != nullptr; item = item->next) {
        GHashTable* found = secret_item_get_attributes(static_cast<SecretItem*>(item->data));
        const auto* account = static_cast<const char*>(g_hash_table_lookup(found, "account"));
        accounts.insert(account != nullptr ? account : "");
        g_hash_table_unref(found);
    }
    g_list_free_full(items, g_object_unref);
    return accounts;
}

std::multiset<std::string> accountsOf(std::initializer_list<UUID> ids) {
    std::multiset<std::string> accounts;
    for (const UUID& id : ids) {
        accounts.insert(id.uuidString());
    }
    return accounts;
}

void requirePrivateKeyring() {
    const char* keyring = std::getenv("QUILLMERE_PRIVATE_KEYRING");
    ASSERT_TRUE(keyring != nullptr && std::string(keyring) == "keyring")
        << "run through tests/QuillmerePlatform/Keyring/run-with-keyring.sh";
}

// A model whose keyring is the session's Secret Service; run through run-with-keyring.sh, which gives it one
// of its own. By default its data folder is a new one; given one, it starts again over that folder.
struct KeyringModel : ModelWithQueue {
    explicit KeyringModel(std::filesystem::path dataFolder = {})
        : ModelWithQueue(std::nullopt, [&](QuillmereModel::Services& services) {
              services.keychain = std::make_shared<SecretServiceKeychainBackend>();
              if (!dataFolder.empty()) {
                  services.dataDirectory = dataFolder;
              }
          }) {}
};

class ModelKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(requirePrivateKeyring());
        ASSERT_TRUE(credentialItems().empty());
    }
    void TearDown() override {
        for (const std::string& account : credentialItems()) {
            if (const auto id = UUID::parse(account)) {
                m.model->credentials()->deleteCredential(*id);
            }
        }
    }

    KeyringModel m;
};

// The user edits the server of a connection while a window of it runs, closes that window, and later
// deletes the connection with "Delete and Remove Password": no secret of it is left in the keyring.
TEST_F(ModelKeyring, NoSecretOfADeletedConnectionOutlivesItsEditsAndItsWindows) {
    ConnectionProfile profile = testing::makeProfile("old.example.com");
    runToEnd(m.model->saveProfile(profile, ConnectionCredential::password("old password"), std::nullopt));
    const UUID window = UUID::random();
    runToEnd(m.model->createInstance(profile, window));
    m.model->claimWindow(window);

    ConnectionEditorModel editor(*m.model, profile, modelProfileSaver(*m.model));
    editor.startLoading();
    runToEnd(editor.loaded());
    ASSERT_TRUE(editor.loadedCredential());
    editor.setHost("new.example.com");
    editor.setPassword("new password");
    runToEnd(editor.save().finished());
    ASSERT_EQ(editor.error(), std::nullopt);
    const ConnectionProfile edited = m.model->profiles().at(0);
    ASSERT_NE(edited.credentialID, profile.credentialID);
    // The window still works with the old server and its password.
    EXPECT_EQ(credentialItems(), accountsOf({profile.credentialID, edited.credentialID}));

    m.model->releaseWindow(window);
    runToEnd(m.model->refresh());
    m.fakes.clock->advance(QuillmereModel::retirementGrace);
    runToEnd(m.model->refresh());
    ASSERT_TRUE(m.queue().snapshot().instances.empty());
    EXPECT_EQ(credentialItems(), accountsOf({edited.credentialID}));

    runToEnd(m.model->deleteProfile(edited, true));
    EXPECT_TRUE(credentialItems().empty());
}

// Secrets a run left behind go at the next start; the one a deletion kept stays.
TEST_F(ModelKeyring, TheStartRemovesWhatNothingRefersToAndKeepsWhatADeletionKept) {
    const UUID leftover = UUID::random();
    m.model->credentials()->save(ConnectionCredential::password("forgotten"), leftover);
    const ConnectionProfile deleted = testing::makeProfile();
    runToEnd(m.model->saveProfile(deleted, ConnectionCredential::password("kept"), std::nullopt));
    runToEnd(m.model->deleteProfile(deleted, false));

    // What start() runs (unawaited there, which the in-memory suite covers), awaited here.
    runToEnd(m.model->removeLeftoverCredentials());
    EXPECT_EQ(credentialItems(), accountsOf({deleted.credentialID}));
}

// The keyring is the user's, one for every data folder they start the application with (another
// XDG_DATA_HOME, a second profile, a folder that is not there yet because a backup is still to be restored).
// A start takes only what its own folder left behind.
TEST_F(ModelKeyring, AStartWithAnotherDataFolderLeavesTheFirstFoldersPasswords) {
    const ConnectionProfile profile = testing::makeProfile();
    runToEnd(m.model->saveProfile(profile, ConnectionCredential::password("in use"), std::nullopt));
    const UUID firstLeftover = UUID::random();
    m.model->credentials()->save(ConnectionCredential::password("left by the first"), firstLeftover);
    // Stored before items recorded the folder that stored them: nobody can tell whose it is.
    const UUID unrecorded = UUID::random();
    ASSERT_EQ(std::make_shared<SecretServiceKeychainBackend>()->add(
                  m.model->credentials()->baseQuery(unrecorded),
                  {bytesOf(R"({"password":{"_0":"old"}})"), KeychainAccessibility::afterFirstUnlock,
                   std::nullopt, std::nullopt}),
              keychainStatus::success);

    const ConnectionProfile secondsProfile = testing::makeProfile("second.example.com");
    {
        KeyringModel second;
        runToEnd(second.model->saveProfile(secondsProfile, ConnectionCredential::password("the second's"),
                                           std::nullopt));
        const UUID secondLeftover = UUID::random();
        second.model->credentials()->save(ConnectionCredential::password("left by the second"),
                                          secondLeftover);
        ASSERT_EQ(credentialItems().size(), 5u);
        // What its start() runs.
        runToEnd(second.model->removeLeftoverCredentials());
    }
    EXPECT_EQ(credentialItems(),
              accountsOf({profile.credentialID, firstLeftover, unrecorded, secondsProfile.credentialID}));

    // The first folder, started again, still knows its own.
    KeyringModel restarted(m.fakes.dataFolder());
    runToEnd(restarted.model->removeLeftoverCredentials());
    EXPECT_EQ(credentialItems(), accountsOf({profile.credentialID, unrecorded, secondsProfile.credentialID}));
    EXPECT_EQ(restarted.model->credentials()->read(profile.credentialID),
              ConnectionCredential::password("in use"));
}

// A copy of the data folder (a backup restored, the folder copied to another account's XDG_DATA_HOME) keeps
// the folder's identity, which its keyring items carry. Started while the original goes on, the copy removes
// what the folder left over before the copy was made, never a password the original stored since; and the
// copy's own connections still work.
TEST_F(ModelKeyring, AStartOfACopyOfTheDataFolderLeavesWhatTheOriginalStoredSince) {
    const ConnectionProfile before = testing::makeProfile("before.example.com");
    runToEnd(m.model->saveProfile(before, ConnectionCredential::password("before the copy"), std::nullopt));
    const UUID leftover = UUID::random();
    m.model->credentials()->save(ConnectionCredential::password("left over"), leftover);
    runToEnd(m.model->layoutWritten());
    testing::TemporaryDirectory copies("quillmere-copy-");
    const std::filesystem::path copy = copies.path() / "Quillmere";
    std::filesystem::copy(m.fakes.dataFolder(), copy, std::filesystem::copy_options::recursive);

    const ConnectionProfile since = testing::makeProfile("since.example.com");
    runToEnd(m.model->saveProfile(since, ConnectionCredential::password("after the copy"), std::nullopt));
    ASSERT_EQ(credentialItems(), accountsOf({before.credentialID, leftover, since.credentialID}));
    {
        KeyringModel fromCopy(copy);
        // What its start() runs.
        runToEnd(fromCopy.model->removeLeftoverCredentials());
        EXPECT_EQ(credentialItems(), accountsOf({before.credentialID, since.credentialID}));
        EXPECT_EQ(fromCopy.model->credentials()->read(before.credentialID),
                  ConnectionCredential::password("before the copy"));
    }
    runToEnd(m.model->removeLeftoverCredentials());
    EXPECT_EQ(credentialItems(), accountsOf({before.credentialID, since.credentialID}));
    EXPECT_EQ(m.model->credentials()->read(since.credentialID),
              ConnectionCredential::password("after the copy"));
}

// Run in a process of its own: it leaves the keyring locked, and nothing can unlock it again. The user
// deletes a connection with "Delete and Remove Password": the password goes, or the alert says that it could
// not.
TEST(LockedModelKeyring, DeleteAndRemovePasswordSaysSoWhenTheKeyringStaysLocked) {
    ASSERT_NO_FATAL_FAILURE(requirePrivateKeyring());
    KeyringModel m;
    const ConnectionProfile profile = testing::makeProfile();
    runToEnd(m.model->saveProfile(profile, ConnectionCredential::password("secret"), std::nullopt));
    ASSERT_EQ(credentialItems(), accountsOf({profile.credentialID}));
    ASSERT_NO_FATAL_FAILURE(testing::lockKeyring());

    QWidget window;
    window.show();
    QPointer<DeleteConnection> alert = new DeleteConnection(*m.model, profile, &window);
    alert->open();
    ASSERT_EQ(alert->removeButton()->text(), QStringLiteral("Delete and Remove Password"));
    QTest::mouseClick(alert->removeButton(), Qt::LeftButton);

    ASSERT_TRUE(waitUntil([&] { return m.model->errorMessage().has_value(); }));
    EXPECT_EQ(*m.model->errorMessage(),
              "Could not access the synced credential: The secret service is locked "
              "and cannot ask to be unlocked now. (-25308)");
    EXPECT_TRUE(m.model->profiles().empty());
    EXPECT_EQ(credentialItems(), accountsOf({profile.credentialID}));
}

} // namespace
} // namespace quillmere

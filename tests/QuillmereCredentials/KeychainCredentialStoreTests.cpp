/*
 * Exercises KeychainCredentialStore against an in-memory keyring: how an item is identified, the
 * exact JSON it holds, and how absence, bad payloads, keyring failures and cancellation reach the
 * caller. Tests reach past the store to put items in directly, script the status of coming calls
 * and read back the list of calls made. That lets them pin the order update, add, update inside
 * save as well as its result.
 */
#include "QuillmereCore/CancellationError.h"
#include "QuillmereCore/KeychainError.h"
#include "QuillmereCredentials/KeychainCredentialStore.h"
#include "support/InMemoryKeychainBackend.h"
#include "support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <system_error>

namespace quillmere {
namespace {

using testing::InMemoryKeychainBackend;
using Operation = InMemoryKeychainBackend::Operation;

const UUID credentialID = *UUID::parse("0f8e2b1c-3d4a-4b5c-9d6e-7f8091a2b3c4");

// Gives each test its own keyring and a store on it. backend is declared before store because
// members are initialized in declaration order and store takes the pointer.
class KeychainCredentialStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<InMemoryKeychainBackend> backend = std::make_shared<InMemoryKeychainBackend>();
    KeychainCredentialStore store{std::string(KeychainCredentialStore::defaultService), backend};

    std::string storedPayload() const {
        auto item = backend->item(store.baseQuery(credentialID));
        if (!item || !item->data) {
            return "<none>";
        }
        return stringOf(*item->data);
    }

    // Turns a failed read into its status. A read that returns normally gives success, so a
    // comparison with an error status fails instead of passing unnoticed.
    KeychainStatus readFailureStatus() {
        try {
            store.read(credentialID);
        } catch (const KeychainError& error) {
            return error.status();
        }
        return keychainStatus::success;
    }
};

// Pins the values that decide which item belongs to a credential: with another service or account,
// items stored earlier would no longer be found.
TEST_F(KeychainCredentialStoreTest, ItemIsIdentifiedByServiceAndUpperCaseAccount) {
    const KeychainQuery query = store.baseQuery(credentialID);
    EXPECT_EQ(query.itemClass, KeychainItemClass::genericPassword);
    EXPECT_EQ(query.service, "com.orvik.Quillmore.credentials");
    EXPECT_EQ(query.account, "0F8E2B1C-3D4A-4B5C-9D6E-7F8091A2B3C4");
    EXPECT_TRUE(query.synchronizable);
    EXPECT_TRUE(query.useDataProtectionKeychain);

    store.save(ConnectionCredential::password("secret"), credentialID);
    auto item = backend->item(query);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->accessibility, KeychainAccessibility::afterFirstUnlock);
}

TEST_F(KeychainCredentialStoreTest, PayloadsHaveTheExactStoredForm) {
    // Four bytes make the Base64 end in padding: 00 01 02 gives AAEC and the lone ff gives /w==.
    const Bytes key{0x00, 0x01, 0x02, 0xff};
    const struct {
        const char* label;
        ConnectionCredential credential;
        const char* payload;
    } cases[] = {
        {"password", ConnectionCredential::password("p\"ä ss"), R"({"password":{"_0":"p\"ä ss"}})"},
        {"key without passphrase", ConnectionCredential::privateKey(key),
         R"({"privateKey":{"data":"AAEC/w=="}})"},
        {"key with passphrase", ConnectionCredential::privateKey(key, "phrase"),
         R"({"privateKey":{"data":"AAEC/w==","passphrase":"phrase"}})"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        store.save(testCase.credential, credentialID);
        // The text is checked as well as the round trip, since an encoder and a decoder that agree
        // on a wrong form would pass the second check alone.
        EXPECT_EQ(storedPayload(), testCase.payload);
        EXPECT_EQ(store.read(credentialID), testCase.credential);
    }
    // Each save replaced the one item.
    EXPECT_EQ(backend->items().size(), 1u);
}

TEST_F(KeychainCredentialStoreTest, ReadsTolerantForms) {
    const struct {
        const char* payload;
        ConnectionCredential expected;
    } cases[] = {
        {R"({"privateKey":{"data":"AAE=","passphrase":null}})",
         ConnectionCredential::privateKey({0x00, 0x01})},
        {R"({"comment":{},"password":{"_0":"pw"}})", ConnectionCredential::password("pw")},
        {R"({"password":{"_0":"pw","extra":1}})", ConnectionCredential::password("pw")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.payload);
        // Puts the payload in directly, as save writes other forms. A null passphrase counts as
        // none, and unknown members beside or inside the credential are ignored.
        backend->putItem(store.baseQuery(credentialID), bytesOf(testCase.payload));
        EXPECT_EQ(store.read(credentialID), testCase.expected);
    }
}

TEST_F(KeychainCredentialStoreTest, MissingItemReadsAsAbsentAndDeletesAsRemoved) {
    // Absence is a result and not an error: read gives nullopt and a delete finishes normally, so
    // a delete can be repeated.
    EXPECT_EQ(store.read(credentialID), std::nullopt);
    EXPECT_NO_THROW(store.deleteCredential(credentialID));

    store.save(ConnectionCredential::password("pw"), credentialID);
    store.deleteCredential(credentialID);
    EXPECT_EQ(store.read(credentialID), std::nullopt);
    EXPECT_TRUE(backend->items().empty());
}

// Covers invalid JSON, both kinds at once, neither kind, a missing or wrongly typed value, bad
// Base64, a root that is no object, and no data. read must report them with one status, -26275,
// and not as an absent item.
TEST_F(KeychainCredentialStoreTest, UndecodableItemFailsWithDecodeStatusAndStays) {
    const std::optional<std::string> payloads[] = {
        "not json",
        R"({"password":{"_0":"pw"},"privateKey":{"data":"AAE="}})",
        R"({"neither":{"_0":"pw"}})",
        R"({"password":{}})",
        R"({"password":{"_0":7}})",
        R"({"privateKey":{"passphrase":"pp"}})",
        R"({"privateKey":{"data":"not base64!"}})",
        R"(["password"])",
        std::nullopt, // an item without data
    };
    for (const auto& payload : payloads) {
        SCOPED_TRACE(payload.value_or("<no data>"));
        std::optional<Bytes> data;
        if (payload) {
            data = bytesOf(*payload);
        }
        backend->putItem(store.baseQuery(credentialID), data);
        try {
            store.read(credentialID);
            ADD_FAILURE() << "read succeeded";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.status(), -26275);
            EXPECT_EQ(error.diagnosticText(), "Keychain OSStatus=-26275");
        }
        // A failed read must leave the item in place with the same data, so a decoding error costs
        // nothing that was stored.
        auto item = backend->item(store.baseQuery(credentialID));
        ASSERT_TRUE(item);
        EXPECT_EQ(item->data, data);
    }
}

TEST_F(KeychainCredentialStoreTest, KeyringFailuresCarryTheirStatus) {
    for (KeychainStatus status : {-25308, -25291, -25293}) {
        SCOPED_TRACE(status);
        backend->failNext(Operation::copyMatching, status);
        EXPECT_EQ(readFailureStatus(), status);
    }

    backend->failNext(Operation::remove, -25308);
    try {
        store.deleteCredential(credentialID);
        ADD_FAILURE() << "delete succeeded";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), -25308);
    }
}

TEST_F(KeychainCredentialStoreTest, UserMessageFallsBackForStatusWithoutText) {
    EXPECT_STREQ(KeychainError(-25293).what(),
                 "Could not access the synced credential: Keychain access failed. (-25293)");
    EXPECT_EQ(KeychainError(-25293).diagnosticText(), "Keychain OSStatus=-25293");
}

TEST_F(KeychainCredentialStoreTest, SaveUpdatesThenAddsThenUpdatesWhenTheItemAppearsInBetween) {
    const KeychainQuery query = store.baseQuery(credentialID);
    // The hook runs just before add, after the first update has found nothing, and plays another
    // writer of the same item. add then meets an existing item and save turns to a second update,
    // so "ours" replaces "theirs".
    backend->beforeNext(Operation::add, [query](InMemoryKeychainBackend& keyring) {
        keyring.putItem(query, bytesOf(R"({"password":{"_0":"theirs"}})"));
    });

    store.save(ConnectionCredential::password("ours"), credentialID);

    EXPECT_EQ(backend->calls(), (std::vector{Operation::update, Operation::add, Operation::update}));
    EXPECT_EQ(store.read(credentialID), ConnectionCredential::password("ours"));
}

// Follows save through its failing exits. A first update that fails with -25308 ends it at once,
// -25300 leads on to add, and -25299 from add leads to one last update. Even -25300 from that
// update is thrown, so save does not start over when the item vanishes again.
TEST_F(KeychainCredentialStoreTest, SaveThrowsTheStatusOfTheLastCall) {
    const struct {
        const char* label;
        std::vector<std::pair<Operation, KeychainStatus>> script;
        std::vector<Operation> calls;
        KeychainStatus status;
    } cases[] = {
        {"update fails", {{Operation::update, -25308}}, {Operation::update}, -25308},
        {"add fails",
         {{Operation::update, -25300}, {Operation::add, -25291}},
         {Operation::update, Operation::add},
         -25291},
        {"second update fails",
         {{Operation::update, -25300}, {Operation::add, -25299}, {Operation::update, -25293}},
         {Operation::update, Operation::add, Operation::update},
         -25293},
        {"second update finds nothing",
         {{Operation::update, -25300}, {Operation::add, -25299}, {Operation::update, -25300}},
         {Operation::update, Operation::add, Operation::update},
         -25300},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.label);
        auto keyring = std::make_shared<InMemoryKeychainBackend>();
        KeychainCredentialStore scripted("service", keyring);
        // Statuses for one operation are used in script order: in the third row the first update
        // takes -25300 and the second takes -25293.
        for (const auto& [operation, status] : testCase.script) {
            keyring->failNext(operation, status);
        }
        try {
            scripted.save(ConnectionCredential::password("pw"), credentialID);
            ADD_FAILURE() << "save succeeded";
        } catch (const KeychainError& error) {
            EXPECT_EQ(error.status(), testCase.status);
        }
        EXPECT_EQ(keyring->calls(), testCase.calls);
    }
}

// An item records the data folder that stored it, and the folder keeps that identity before any item does: an
// item must never record an identity that the folder loses in a crash.
TEST_F(KeychainCredentialStoreTest, ASavedItemRecordsItsDataFolderOnlyOnceTheFolderKeepsItsIdentity) {
    testing::TemporaryDirectory folder;
    const auto identity = DataFolderIdentity::read(folder.path());
    KeychainCredentialStore kept(std::string(KeychainCredentialStore::defaultService), backend,
                                 AppLogger("credentials"), identity);
    kept.save(ConnectionCredential::password("ours"), credentialID);
    const auto item = backend->item(kept.baseQuery(credentialID));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->storedBy, identity->id().uuidString());
    // A second read of the folder gives the same id only if it was written there; the object in
    // memory would not show that.
    EXPECT_EQ(DataFolderIdentity::read(folder.path())->id(), identity->id());

    // The folder does not exist, so the identity cannot be kept in it. The save must then fail
    // with a std::system_error and leave no item.
    const auto unwritable = DataFolderIdentity::read(folder / "missing");
    KeychainCredentialStore lost(std::string(KeychainCredentialStore::defaultService), backend,
                                 AppLogger("credentials"), unwritable);
    // A new id, because the shared backend already holds an item under credentialID from the save
    // above.
    const UUID other = UUID::random();
    EXPECT_THROW(lost.save(ConnectionCredential::password("never stored"), other), std::system_error);
    EXPECT_FALSE(backend->item(lost.baseQuery(other)));
}

// The stop is requested beforehand, so each operation has to check its token ahead of its first
// keyring call; otherwise calls() would not be empty.
TEST_F(KeychainCredentialStoreTest, StoppedCallerDoesNotReachTheKeyring) {
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(store.read(credentialID, stop.get_token()), CancellationError);
    EXPECT_THROW(store.save(ConnectionCredential::password("pw"), credentialID, stop.get_token()),
                 CancellationError);
    EXPECT_THROW(store.deleteCredential(credentialID, stop.get_token()), CancellationError);
    EXPECT_TRUE(backend->calls().empty());
}

} // namespace
} // namespace quillmere

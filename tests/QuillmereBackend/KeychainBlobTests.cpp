/*
 * Exercises keychain storage on an in-memory backend, from the status texts through KeychainBlob
 * to the account store built on it. A write goes to the data-protection keychain and then removes
 * any login copy, but falls back to the login keychain when the entitlement is missing. A read
 * asks the data-protection keychain first and the login keychain only if the item is absent there.
 * Tests arm a failure for the next call of one operation, run the code, and compare the thrown
 * status, the items held by the shared backend and the log lines.
 */
#include "QuillmereBackend/AccountStore.h"
#include "QuillmereBackend/KeychainBlob.h"
#include "QuillmereBackend/KeychainFailure.h"
#include "support/InMemoryKeychainBackend.h"
#include "support/LogRecorder.h"

#include <functional>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::InMemoryKeychainBackend;
using Operation = InMemoryKeychainBackend::Operation;
using Keychain = KeychainBlob::Keychain;

// The one status here that makes a write fall back instead of throwing; the log shows it as
// OSStatus=-34018.
constexpr KeychainStatus missingEntitlement = KeychainFailure::missingEntitlement;

// A plain struct, so that a test can build one per table case as well as inherit from it. The blob
// is initialised from keyring and log, which therefore have to be declared before it.
struct KeychainFixture {
    std::shared_ptr<InMemoryKeychainBackend> keyring = std::make_shared<InMemoryKeychainBackend>();
    std::shared_ptr<testing::LogRecorder> log = testing::LogRecorder::make();
    KeychainBlob blob{"com.orvik.tests", "item", "Test item", keyring, log->logger("account")};

    // Looks into one keychain directly with the blob's own query, so neither the fallback nor any
    // logging takes part. An item without data gives nullopt just as a missing item does.
    std::optional<Bytes> stored(Keychain keychain) const {
        const auto item = keyring->item(blob.query(keychain));
        return item ? item->data : std::nullopt;
    }
    // Includes DEBUG records and keeps their order, so comparing the whole list also catches a
    // line that should not be there.
    std::vector<std::string> lines() const {
        std::vector<std::string> lines;
        for (const auto& record : log->records()) {
            lines.push_back(std::string(logLevelName(record.level)) + " " + record.message);
        }
        return lines;
    }
};

// Gives nullopt when the call returns normally. Other exception types are not caught and fail the
// test.
std::optional<KeychainStatus> failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const KeychainFailure& failure) {
        return failure.status();
    }
    return std::nullopt;
}

TEST(KeychainFailure, MessagesComeFromTheTableOfStatuses) {
    EXPECT_STREQ(KeychainFailure(-25300).what(),
                 "Keychain: The specified item could not be found in the keyring. (-25300)");
    // A status outside the table gets a general phrase but still shows its number.
    EXPECT_STREQ(KeychainFailure(-1).what(), "Keychain: unknown error (-1)");
    // This short form is what the failure lines in the log end with.
    EXPECT_EQ(KeychainFailure(-25291).diagnosticText(), "Keychain OSStatus=-25291");
    EXPECT_EQ(KeychainFailure(-25291), KeychainFailure(-25291));
    EXPECT_NE(KeychainFailure(-25291), KeychainFailure(-25300));
}

TEST(KeychainBlob, ItemsLiveInTheDataProtectionKeychainUnsynchronisedWithTheirLabel) {
    KeychainFixture fixture;
    fixture.blob.write(bytesOf("first"));
    // The second write must update the existing item; the single entry checked below shows that it
    // did not add another.
    fixture.blob.write(bytesOf("second"));
    EXPECT_EQ(fixture.blob.read(), bytesOf("second"));

    const auto items = fixture.keyring->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].query.service, "com.orvik.tests");
    EXPECT_EQ(items[0].query.account, "item");
    EXPECT_FALSE(items[0].query.synchronizable);
    EXPECT_TRUE(items[0].query.useDataProtectionKeychain);
    EXPECT_EQ(items[0].label, "Test item");
    // Two writes and one read give three lines. The removal of a login copy after each write finds
    // nothing and stays silent.
    EXPECT_EQ(fixture.lines(), (std::vector<std::string>{
                                   "DEBUG Saved item in the data-protection keychain",
                                   "DEBUG Saved item in the data-protection keychain",
                                   "DEBUG Read item from the data-protection keychain",
                               }));

    // Writing nullopt is how an item is deleted.
    fixture.blob.write(std::nullopt);
    EXPECT_TRUE(fixture.keyring->items().empty());
    EXPECT_EQ(fixture.blob.read(), std::nullopt);
}

TEST(KeychainBlob, WithoutTheEntitlementTheLoginKeychainHoldsTheItemUntilTheNextWrite) {
    KeychainFixture fixture;
    // The failure is armed on the update because a write starts with one, even when no item exists
    // yet.
    fixture.keyring->failNext(Operation::update, missingEntitlement);
    fixture.blob.write(bytesOf("fallback"));
    EXPECT_EQ(fixture.stored(Keychain::login), bytesOf("fallback"));
    EXPECT_EQ(fixture.stored(Keychain::dataProtection), std::nullopt);
    EXPECT_EQ(fixture.keyring->item(fixture.blob.query(Keychain::login))->label, "Test item");
    EXPECT_EQ(
        fixture.lines(),
        (std::vector<std::string>{
            "NOTICE Data-protection keychain unavailable to this build; using the login keychain for item",
            "DEBUG Saved item in the login keychain",
        }));

    // Found once the data-protection keychain reports it absent; the next write moves it there.
    EXPECT_EQ(fixture.blob.read(), bytesOf("fallback"));
    // The armed failure was used up by the first write, so this one reaches the data-protection
    // keychain and then clears the login copy. A copy left behind could later resurface as a stale
    // value, since reads fall back to it.
    fixture.blob.write(bytesOf("moved"));
    EXPECT_EQ(fixture.stored(Keychain::dataProtection), bytesOf("moved"));
    EXPECT_EQ(fixture.keyring->item(fixture.blob.query(Keychain::login)), std::nullopt);

    // A data-protection keychain this build may not use reads as empty.
    fixture.keyring->failNext(Operation::copyMatching, missingEntitlement);
    // Naming a keychain limits the read to it, so the login keychain is not asked. The missing
    // entitlement counts as absence here and is logged at DEBUG, not thrown.
    EXPECT_EQ(fixture.blob.read(Keychain::dataProtection), std::nullopt);
    EXPECT_EQ(fixture.lines().back(), "DEBUG No item in the data-protection keychain OSStatus=-34018");
}

TEST(KeychainBlob, FailuresAreLoggedAndThrownWithoutAFallback) {
    // Each case starts with an empty keyring, which decides the call that meets the armed failure.
    // "add" is reached because the update finds no item. The first removal of a normal write is
    // that of the login copy, while writing nullopt starts by removing the data-protection item,
    // so the same operation yields two different log lines.
    const struct {
        std::string name;
        std::function<void(InMemoryKeychainBackend&)> arrange;
        std::function<void(const KeychainBlob&)> call;
        KeychainStatus status;
        std::string line;
    } cases[] = {
        {"read",
         [](auto& keyring) { keyring.failNext(Operation::copyMatching, keychainStatus::notAvailable); },
         [](const KeychainBlob& blob) { blob.read(); }, keychainStatus::notAvailable,
         "ERROR Reading item from the data-protection keychain failed; Keychain OSStatus=-25291"},
        {"write",
         [](auto& keyring) { keyring.failNext(Operation::update, keychainStatus::interactionNotAllowed); },
         [](const KeychainBlob& blob) { blob.write(bytesOf("x")); }, keychainStatus::interactionNotAllowed,
         "ERROR Writing item to the data-protection keychain failed; Keychain OSStatus=-25308"},
        {"add", [](auto& keyring) { keyring.failNext(Operation::add, keychainStatus::duplicateItem); },
         [](const KeychainBlob& blob) { blob.write(bytesOf("x")); }, keychainStatus::duplicateItem,
         "ERROR Writing item to the data-protection keychain failed; Keychain OSStatus=-25299"},
        {"login copy removal after a good write",
         [](auto& keyring) { keyring.failNext(Operation::remove, keychainStatus::notAvailable); },
         [](const KeychainBlob& blob) { blob.write(bytesOf("new")); }, keychainStatus::notAvailable,
         "ERROR Deleting item from the login keychain failed; Keychain OSStatus=-25291"},
        {"removal",
         [](auto& keyring) { keyring.failNext(Operation::remove, keychainStatus::internalComponent); },
         [](const KeychainBlob& blob) { blob.write(std::nullopt); }, keychainStatus::internalComponent,
         "ERROR Deleting item from the data-protection keychain failed; Keychain OSStatus=-2070"},
    };
    for (const auto& c : cases) {
        KeychainFixture fixture;
        c.arrange(*fixture.keyring);
        EXPECT_EQ(failureOf([&] { c.call(fixture.blob); }), c.status) << c.name;
        // Only the last line is compared, because the failed login removal comes after the line
        // for the successful save.
        EXPECT_EQ(fixture.lines().back(), c.line) << c.name;
    }

    // The new bytes stay stored although the removal of the login copy failed.
    KeychainFixture fixture;
    // Storing first and cleaning up afterwards means that a failure between the two steps can
    // leave an extra copy but never lose the value.
    fixture.keyring->failNext(Operation::remove, keychainStatus::notAvailable);
    EXPECT_TRUE(failureOf([&] { fixture.blob.write(bytesOf("new")); }));
    EXPECT_EQ(fixture.stored(Keychain::dataProtection), bytesOf("new"));
}

TEST(KeychainBlob, RemovingWhatExistsNowhereSucceedsSilently) {
    KeychainFixture fixture;
    EXPECT_NO_THROW(fixture.blob.write(std::nullopt));
    // The removal armed here is the one in the data-protection keychain; a keychain that may not
    // be used counts as holding nothing, so the deletion still succeeds.
    fixture.keyring->failNext(Operation::remove, missingEntitlement);
    EXPECT_NO_THROW(fixture.blob.write(std::nullopt));
    EXPECT_TRUE(fixture.lines().empty());
}

// Inheriting the fixture has keyring and log constructed before the store member that is built
// from them.
class AccountStoreOnKeyring : public ::testing::Test, public KeychainFixture {
protected:
    KeychainAccountStore store{"com.orvik.Quillmore.account", keyring, log->logger("account")};
    const StoredAccount account{"account-1", "token-1", "apple-1", "someone@example.com", "Some One"};

    // Uses the store's own blob, since its service and account names differ from those of the
    // inherited one.
    KeychainQuery itemQuery(Keychain keychain) const { return store.blob().query(keychain); }
};

TEST_F(AccountStoreOnKeyring, AnAccountRoundTripsAsJSONInOneLabelledItem) {
    EXPECT_NO_THROW(store.save(std::nullopt));
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(account);
    EXPECT_EQ(store.load(), account);
    const auto item = keyring->item(itemQuery(Keychain::dataProtection));
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->query.service, "com.orvik.Quillmore.account");
    EXPECT_EQ(item->query.account, "session");
    EXPECT_EQ(item->label, "Quillmere account");
    // Decoding the raw bytes checks the stored format itself, which a save and load through the
    // same store would not reveal.
    EXPECT_EQ(StoredAccount::fromJson(json::parse(stringOf(*item->data))), account);
    store.save(std::nullopt);
    EXPECT_EQ(store.load(), std::nullopt);
    EXPECT_TRUE(keyring->items().empty());
}

TEST_F(AccountStoreOnKeyring, ADamagedItemLoadsAsNoneAndIsKeptUntilTheNextSave) {
    // The first sample is not JSON at all. The second parses but carries four values where an
    // account has five, so it fails in the later decoding step.
    for (const char* damaged :
         {"not json", R"({"accountID":"a","token":"t","appleUserID":"u","email":"e"})"}) {
        keyring->putItem(itemQuery(Keychain::dataProtection), bytesOf(damaged));
        EXPECT_EQ(store.load(), std::nullopt) << damaged;
        EXPECT_EQ(log->messages(LogLevel::warning).back(),
                  "The stored account could not be decoded and is ignored");
        // Loading must not delete or rewrite what it cannot decode; only the save below replaces
        // it.
        EXPECT_EQ(keyring->item(itemQuery(Keychain::dataProtection))->data, bytesOf(damaged));
    }
    store.save(account);
    EXPECT_EQ(store.load(), account);
}

TEST_F(AccountStoreOnKeyring, AFailedReadThrowsWithoutTryingTheLoginKeychain) {
    // The account is placed in the login keychain alone, so a wrongly attempted fallback would
    // find it and hide the failed read.
    keyring->putItem(itemQuery(Keychain::login), bytesOf(json::serialize(account.toJson())));
    keyring->failNext(Operation::copyMatching, keychainStatus::interactionNotAllowed);
    EXPECT_EQ(failureOf([&] { store.load(); }), keychainStatus::interactionNotAllowed);
    // Has to be checked before the next load, which adds its own calls. A single copyMatching
    // shows that the login keychain was not asked.
    EXPECT_EQ(keyring->calls(), std::vector<Operation>{Operation::copyMatching});
    EXPECT_EQ(store.load(), account) << "the login copy is found once the read succeeds";
}

// An account passed to the constructor behaves like a saved one, and saving nullopt clears it.
TEST(InMemoryAccountStore, KeepsTheAccountItWasGivenOrSaved) {
    const StoredAccount account{"a", "t", "u", "e", "n"};
    InMemoryAccountStore store(account);
    EXPECT_EQ(store.load(), account);
    store.save(std::nullopt);
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(account);
    EXPECT_EQ(store.load(), account);
}

} // namespace
} // namespace quillmere

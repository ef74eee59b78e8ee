/*
 * Tests how the account model keeps three things in step: the account in memory, its copy in the
 * keyring, and a suppression key in the user defaults that stops a stored account from being
 * restored. A change sets the key first, then writes the keyring, and clears the key once the last
 * pending write has succeeded; a failed write leaves the key set and shows a notice. Later cases
 * cover session expiry, revoked Apple credentials, the diagnostic summary and the upload of
 * diagnostic archives. An in-memory keyring and a loopback service take the place of the real
 * ones.
 */
#include "AccountTestSupport.h"
#include "QuillmereBackend/BackendError.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/ModelTestServices.h"

#include <QSignalSpy>
#include <fstream>

namespace quillmere {
namespace {

using testing::AccountFixture;
using testing::HeldStep;
using testing::runToEnd;
using testing::storedAccount;
using Operation = testing::InMemoryKeychainBackend::Operation;
using Answer = testing::LoopbackService::Answer;

const std::string suppressKey(AccountModel::suppressRestoreKey);

// Joins the GoogleTest fixture with the account one. Table tests build a separate AccountFixture
// for each row, so that no keyring item, key or log line carries over.
class AccountModelTest : public ::testing::Test, public AccountFixture {};

// The first fields of a row set up the keyring and the defaults; those from account on are what
// must hold once the model exists. In the row where the removal fails, both the item and the key
// stay: were the key cleared, the next launch would restore the account that should be gone.
TEST_F(AccountModelTest, LaunchRestoresOrForgetsTheStoredAccount) {
    enum class Keyring { fine, readFails, removalFails };
    const struct {
        const char* name;
        std::optional<StoredAccount> stored;
        bool damagedItem;
        bool keySet;
        Keyring keyring;
        std::optional<StoredAccount> account;
        // Tells whether an item is still there, not whether it can be read: a damaged one is left
        // in place.
        bool itemKept;
        bool keyKept;
        bool storageNotice;
        const char* errorLine;
        const char* launchLine;
    } cases[] = {
        {"restored", storedAccount(), false, false, Keyring::fine, storedAccount(), true, false, false,
         nullptr, "signed in = true, session expired = false"},
        {"expired", storedAccount(""), false, false, Keyring::fine, storedAccount(""), true, false, false,
         nullptr, "signed in = false, session expired = true"},
        {"suppressed", storedAccount(), false, true, Keyring::fine, std::nullopt, false, false, false,
         nullptr, "signed in = false, session expired = false"},
        {"suppressed, removal fails", storedAccount(), false, true, Keyring::removalFails, std::nullopt, true,
         true, true,
         "The stored account could not be updated; restoration is disabled; Keychain OSStatus=-25291",
         "signed in = false, session expired = false"},
        {"read fails", storedAccount(), false, false, Keyring::readFails, std::nullopt, true, false, false,
         "The stored account could not be loaded; Keychain OSStatus=-25291",
         "signed in = false, session expired = false"},
        {"damaged item", std::nullopt, true, false, Keyring::fine, std::nullopt, true, false, false, nullptr,
         "signed in = false, session expired = false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture fixture;
        // The query comes from the store itself, so the test plants and looks up the very item
        // that the model reads.
        const KeychainQuery item = fixture.store->blob().query(KeychainBlob::Keychain::dataProtection);
        if (c.stored) {
            fixture.storeAccount(*c.stored);
        }
        if (c.damagedItem) {
            // JSON that is cut off after its first key, so the item exists but can't be parsed.
            fixture.keychain->putItem(item, bytesOf("{\"accountID\":"));
        }
        if (c.keySet) {
            fixture.defaults->set(suppressKey, true);
        }
        // The failures are armed after the account was stored, because they strike the next
        // matching operation and must be left for the model.
        if (c.keyring == Keyring::readFails) {
            fixture.keychain->failNext(Operation::copyMatching, keychainStatus::notAvailable);
        }
        if (c.keyring == Keyring::removalFails) {
            fixture.refuseNextRemoval();
        }
        // Creating the model does the whole restore, so the checks can follow at once.
        const auto model = fixture.model();

        EXPECT_EQ(model->account(), c.account);
        EXPECT_EQ(fixture.keychain->item(item).has_value(), c.itemKept);
        EXPECT_EQ(fixture.suppressionKeySet(), c.keyKept);
        EXPECT_EQ(model->notice(),
                  c.storageNotice ? std::optional(AccountModel::storageNotice()) : std::nullopt);
        const auto errors = fixture.log->messages(LogLevel::error, "The stored account");
        EXPECT_EQ(errors, c.errorLine ? std::vector<std::string>{c.errorLine} : std::vector<std::string>{});
        // Every row expects exactly one launch line, those with a failing keyring included.
        EXPECT_EQ(
            fixture.log->messages(LogLevel::info, "Account state at launch"),
            std::vector<std::string>{
                std::string("Account state at launch: device DEVICEID, channel direct, ") + c.launchLine});
        EXPECT_EQ(model->activity(), AccountModel::Activity::idle);
    }
}

// Holds two overlapping saves at their keyring step. Clearing the key after the first would leave
// a moment in which a crash lets the next launch restore an account that is already out of date.
TEST_F(AccountModelTest, TheKeyGoesOnlyAfterTheLastOfSeveralSaves) {
    const auto model = this->model();
    HeldStep firstSave;
    HeldStep secondSave;
    // The hooks are used up in order: the first update meets firstSave, the next one secondSave. A
    // save tries an update even when the keyring is empty, so both are reached.
    keychain->beforeNext(Operation::update, firstSave.action());
    keychain->beforeNext(Operation::update, secondSave.action());
    QSignalSpy accountChanged(model.get(), &AccountModel::accountChanged);

    // Both saves are begun before either can finish; neither result is awaited yet.
    auto first = model->persist(storedAccount("first"));
    auto second = model->persist(storedAccount("second"));
    EXPECT_EQ(model->account(), storedAccount("second")) << "the account changes at once";
    EXPECT_EQ(accountChanged.count(), 2);
    // The key is set as soon as the saves are asked for, before the keyring has changed.
    EXPECT_TRUE(suppressionKeySet());
    ASSERT_TRUE(firstSave.waitUntilReached());

    firstSave.release();
    EXPECT_TRUE(runToEnd(std::move(first)));
    EXPECT_TRUE(suppressionKeySet()) << "the second save is still to come";
    ASSERT_TRUE(secondSave.waitUntilReached());
    secondSave.release();
    EXPECT_TRUE(runToEnd(std::move(second)));
    EXPECT_FALSE(suppressionKeySet());
    EXPECT_EQ(storedNow(), storedAccount("second")) << "the saves reached the keyring in order";
}

// The storage notice belongs to the saves, which may take it down again; a notice set by someone
// else has to survive a good save.
TEST_F(AccountModelTest, AGoodSaveClearsTheStorageNoticeAndNoOther) {
    const auto model = this->model();
    refuseNextSave();
    EXPECT_FALSE(runToEnd(model->persist(storedAccount())));
    EXPECT_EQ(model->notice(), AccountModel::storageNotice());
    // The key stays set after a refused save, so an outdated item in the keyring is not restored
    // at the next launch.
    EXPECT_TRUE(suppressionKeySet());
    EXPECT_EQ(
        log->messages(LogLevel::error, "The stored account could not be updated"),
        std::vector<std::string>{
            "The stored account could not be updated; restoration is disabled; Keychain OSStatus=-25291"});

    // The refusal was good for one save, so the same call now succeeds and clears both the notice
    // and the key.
    EXPECT_TRUE(runToEnd(model->persist(storedAccount())));
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_FALSE(suppressionKeySet());

    const AccountModel::Notice other{"Could Not Delete Account", "Try later."};
    model->setNotice(other);
    // Saving no account removes the stored one. That is a good save too, and still leaves the
    // other notice alone.
    EXPECT_TRUE(runToEnd(model->persist(std::nullopt)));
    EXPECT_EQ(model->notice(), other);
    refuseNextSave();
    EXPECT_FALSE(runToEnd(model->persist(storedAccount())));
    // A refused save does replace another notice, unlike a good one.
    EXPECT_EQ(model->notice(), AccountModel::storageNotice()) << "a second refusal shows it again";
}

// Should the process die between the two writes, only what is on disk counts. The test therefore
// reads the defaults file at the moment of the keyring update, not the value held in memory.
TEST_F(AccountModelTest, TheSuppressionKeyIsOnDiskBeforeTheKeyringChanges) {
    testing::TemporaryDirectory folder;
    const auto file = folder.path() / "defaults.json";
    auto fileDefaults = std::make_shared<FileUserDefaults>(file, FileUserDefaults::Writing::behind);
    AccountModel model(client(), store, fileDefaults, testing::testDevice(), {}, {}, log->logger("account"));
    std::string onDiskDuringSave;
    // Runs inside persist, just before the keyring is updated, and so catches the file in its
    // state at that point.
    keychain->beforeNext(Operation::update, [&](testing::InMemoryKeychainBackend&) {
        std::ifstream in(file);
        onDiskDuringSave.assign(std::istreambuf_iterator<char>(in), {});
    });
    EXPECT_TRUE(runToEnd(model.persist(storedAccount())));
    EXPECT_NE(onDiskDuringSave.find(suppressKey), std::string::npos) << onDiskDuringSave;
    // The key is removed altogether after the save, not stored as false.
    EXPECT_EQ(fileDefaults->boolValue(suppressKey), std::nullopt);
}

// Expiry blanks the session token and keeps the rest of the account. The old token is remembered,
// so that late answers to requests made with it are still recognised as this session's.
TEST_F(AccountModelTest, ExpiryKeepsTheAccountWithoutItsSessionAndRemembersTheToken) {
    storeAccount(storedAccount("current"));
    const auto model = this->model();
    QSignalSpy accountChanged(model.get(), &AccountModel::accountChanged);
    // Neither a foreign token nor an empty one may expire the live session.
    for (const std::string ignored : {"other", ""}) {
        runToEnd(model->expireSession(ignored));
    }
    EXPECT_EQ(accountChanged.count(), 0);

    runToEnd(model->expireSession("current"));
    // An expired session is stored as the same account with an empty token, which a later launch
    // reads as expired.
    StoredAccount expired = storedAccount("");
    EXPECT_EQ(model->account(), expired);
    EXPECT_EQ(storedNow(), expired);
    EXPECT_TRUE(model->isSessionExpired());
    EXPECT_EQ(model->expiredSessionToken(), "current");
    EXPECT_TRUE(model->isCurrentSession("current"));
    EXPECT_FALSE(model->isCurrentSession("other"));
    EXPECT_TRUE(model->isCurrentSession(""))
        << "a sign-out of the expired session, which has no token, is its own";
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(log->messages(LogLevel::notice, "The session"),
              std::vector<std::string>{"The session for account acct-123 expired"});

    // A new sign-in replaces every field, even for a different account. The summary brings the
    // account ID, address and name; the session token and the Apple user ID come as separate
    // arguments.
    const AccountSummary summary{"acct-999", "bob@example.com", "Bob"};
    runToEnd(model->adoptSignIn(summary, "new-session", "apple-2"));
    EXPECT_EQ(model->account(),
              (StoredAccount{"acct-999", "new-session", "apple-2", "bob@example.com", "Bob"}));
    // With the remembered token gone, a late answer for the old session can no longer touch the
    // new one.
    EXPECT_EQ(model->expiredSessionToken(), std::nullopt);
    EXPECT_FALSE(model->isCurrentSession("current")) << "a new sign-in ends the old session's claims";
    EXPECT_TRUE(model->isCurrentSession("new-session"));
    EXPECT_EQ(log->messages(LogLevel::notice, "Signed in"),
              std::vector<std::string>{"Signed in: account acct-999"});
}

// Only a 401 for the session in use expires it. A 403 shows its notice and leaves the session
// alone, while a 401 for a session already gone passes without notice or log line.
TEST_F(AccountModelTest, FailureReportsExpireOnlyOn401AndOnlyForTheCurrentSession) {
    const std::string expiredText = BackendError::status(401).what();
    const std::string refusedText = BackendError::status(403).what();
    const struct {
        const char* name;
        BackendError error;
        // The token that the failed request was made with, compared with the stored one, which is
        // "current" in every row.
        std::string token;
        bool refuseSave;
        std::optional<AccountModel::Notice> notice;
        // True even when the expiry could not be saved: the session ends in memory, and the notice
        // joins both texts with a blank line between them.
        bool expired;
    } cases[] = {
        {"403", BackendError::status(403), "current", false, AccountModel::Notice{"Title", refusedText},
         false},
        {"401", BackendError::status(401), "current", false, AccountModel::Notice{"Title", expiredText},
         true},
        {"401, expiry not saved", BackendError::status(401), "current", true,
         AccountModel::Notice{"Title", expiredText + "\n\n" + AccountModel::storageNotice().text}, true},
        {"another session", BackendError::status(401), "gone", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture fixture;
        fixture.storeAccount(storedAccount("current"));
        const auto model = fixture.model();
        // Armed after storeAccount, which has to save the account first.
        if (c.refuseSave) {
            fixture.refuseNextSave();
        }
        // The last argument names the action for the log, giving "The account deletion failed".
        runToEnd(model->fail(std::make_exception_ptr(c.error), c.token, "Title", "account deletion"));
        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(model->isSessionExpired(), c.expired);
        // The error line goes with the notice: one when a notice is shown, none when the failure
        // is ignored.
        EXPECT_EQ(fixture.log->messages(LogLevel::error, "The account deletion failed").size(),
                  c.notice ? 1u : 0u);
    }
}

// Only a clear "revoked" signs out, and only if the account is still the one the question was
// about. A failed query or any other state leaves the account alone.
TEST_F(AccountModelTest, ARevokedCredentialSignsOutOnlyTheAccountItWasAskedAbout) {
    const struct {
        const char* name;
        std::optional<AppleCredentialState> answer; // none: the query fails
        bool changeAccountMeanwhile;
        bool signedOut;
    } cases[] = {
        {"revoked", AppleCredentialState::revoked, false, true},
        {"authorized", AppleCredentialState::authorized, false, false},
        {"not found", AppleCredentialState::notFound, false, false},
        {"transferred", AppleCredentialState::transferred, false, false},
        {"query fails", std::nullopt, false, false},
        {"revoked, account changed", AppleCredentialState::revoked, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture fixture;
        fixture.storeAccount(storedAccount());
        // Keeps the query open until the test resumes it, which leaves room to change the account
        // in between.
        auto answer = std::make_shared<Continuation<std::optional<AppleCredentialState>>>();
        std::vector<std::string> asked;
        fixture.credentialState = [answer,
                                   &asked](std::string appleUserID) -> QCoro::Task<AppleCredentialState> {
            asked.push_back(appleUserID);
            // A coroutine lambda's captures live in the lambda object, not in the coroutine frame.
            // This local copy keeps the continuation alive while the query is suspended.
            const auto held = answer;
            const std::optional<AppleCredentialState> state = co_await *held;
            if (!state) {
                throw std::runtime_error("no answer");
            }
            co_return *state;
        };
        const auto model = fixture.model();
        auto check = model->signOutIfAppleRevoked();
        // The question has gone out by now. Storing another session makes its answer stale, so
        // even "revoked" must not sign out.
        if (c.changeAccountMeanwhile) {
            runToEnd(model->persist(storedAccount("another-session")));
        }
        answer->resume(c.answer);
        runToEnd(std::move(check));
        // Asked exactly once, with the Apple user ID of the account stored at the start.
        EXPECT_EQ(asked, std::vector<std::string>{"apple-user-1"});
        EXPECT_EQ(model->account().has_value(), !c.signedOut);
        // A sign-out has to reach the keyring too, or the next launch would bring the account
        // back.
        EXPECT_EQ(fixture.storedNow().has_value(), !c.signedOut);
        EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Apple reports").size(), c.signedOut ? 1u : 0u);
        EXPECT_EQ(model->notice(), std::nullopt);
        EXPECT_TRUE(fixture.service.requests().empty()) << "the service is not told";
    }

    // This fixture keeps its default credential query, where the rows above put in their own.
    AccountFixture direct;
    direct.storeAccount(storedAccount());
    const auto model = direct.model();
    runToEnd(model->signOutIfAppleRevoked());
    EXPECT_TRUE(model->isSignedIn()) << "the direct channel's default never signs out";
}

// The first half checks the model's own two lines in each sign-in state; the second checks that
// the application's summary ends with them.
TEST_F(AccountModelTest, TheSummaryNamesTheDeviceAndTheSignInState) {
    const struct {
        std::optional<StoredAccount> account;
        const char* line;
    } cases[] = {
        {std::nullopt, "Account: not signed in"},
        {storedAccount(), "Account: signed in, acct-123"},
        {storedAccount(""), "Account: session expired, acct-123"},
    };
    for (const auto& c : cases) {
        AccountFixture fixture;
        if (c.account) {
            fixture.storeAccount(*c.account);
        }
        const auto model = fixture.model();
        EXPECT_EQ(model->diagnosticSummary(),
                  (std::vector<std::string>{"Device ID: " + testing::testDevice().id, c.line}));
    }

    storeAccount(storedAccount());
    testing::ModelTestServices fakes;
    QuillmereModel::Services services = fakes.services();
    services.account = model();
    const QuillmereModel application(std::move(services));
    // The account's lines come last, with no line break after the final one.
    EXPECT_EQ(application.diagnosticSummary(),
              "Saved profiles: 0\n"
              "Instances: 0, jobs: 0\n"
              "Keep awake: true\n"
              "Finish alerts: notification=true sound=complete authorization=0\n"
              "Device ID: " +
                  testing::testDevice().id +
                  "\n"
                  "Account: signed in, acct-123");
}

// Sets up a service that accepts an upload in two steps: the POST announces it and returns an ID,
// and the PUT sends the archive to a path holding that ID, here r-1.
class AccountDiagnosticsSubmission : public AccountModelTest {
protected:
    void SetUp() override {
        std::ofstream(archive) << std::string(100, 'z');
        service.answer("POST", "/v1/diagnostics",
                       {Answer::json(200, R"({"id":"r-1","reference":"REF-1","uploadToken":"up-1"})")});
        service.answer("PUT", "/v1/diagnostics/r-1/archive",
                       {Answer::json(200, R"({"id":"r-1","reference":"REF-1","receivedAt":"2025-01-01"})")});
    }

    // Must stay declared before archive, whose path is built from it.
    testing::TemporaryDirectory folder;
    std::filesystem::path archive = folder.path() / "Quillmere Logs.zip";
};

// An expired account is still stored but has no token, so its upload goes out without an
// Authorization header, just like one with no account.
TEST_F(AccountDiagnosticsSubmission, SendsTheSessionTokenOnlyWhileSignedIn) {
    const struct {
        std::optional<StoredAccount> account;
        std::string email;
        std::optional<std::string> authorization;
        const char* line;
    } cases[] = {
        {storedAccount(), "ann@example.com", "Bearer session-token-1",
         "signed in = true, reply address given = true"},
        {storedAccount(""), "", std::nullopt, "signed in = false, reply address given = false"},
        {std::nullopt, "", std::nullopt, "signed in = false, reply address given = false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The rows share one service, which keeps all requests. Two are sent per row, so the
        // second row starts at index 2 and the third at 4.
        const std::size_t before = service.requests().size();
        if (c.account) {
            storeAccount(*c.account);
        } else {
            // Clears what the row before stored. Either way the store is set before the model is
            // made, since the model reads it on creation.
            store->save(std::nullopt);
        }
        const auto model = this->model();
        // As the logging model sends: through the interface, suggesting the stored account's address.
        DiagnosticsSubmitter& submitter = *model;
        // The suggested address is available even once the session has expired.
        EXPECT_EQ(submitter.accountEmail(), c.account ? c.account->email : "");
        const DiagnosticReceipt receipt =
            runToEnd(submitter.submitDiagnostics(archive, "It broke.", c.email));
        EXPECT_EQ(receipt.reference, "REF-1");
        const auto requests = service.requests();
        // The POST and the PUT. The check is fatal because the lines below index into the list.
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before].header("Authorization"), c.authorization);
        // What is sent is the address passed in, not the suggested one: the expired row suggests
        // an address but passes none.
        EXPECT_EQ(requests[before].json()["email"], c.email);
        // The log also grows from row to row, so the last entry is this row's.
        EXPECT_EQ(log->messages(LogLevel::notice, "Sending a diagnostic archive").back(),
                  std::string("Sending a diagnostic archive: device DEVICEID, ") + c.line);
    }
    EXPECT_EQ(log->messages(LogLevel::notice, "Diagnostic archive received").back(),
              "Diagnostic archive received by the service: reference REF-1");
}

// Unlike a 401 reported through fail, one met by an upload goes to the caller as it came: no
// notice, no expiry.
TEST_F(AccountDiagnosticsSubmission, TheServicesErrorPassesUnchangedAndTheAccountStays) {
    // Takes the place of the answer given in SetUp, so the upload already fails at its first step.
    service.answer("POST", "/v1/diagnostics", {Answer::json(401, "{}")});
    storeAccount(storedAccount());
    const auto model = this->model();
    QSignalSpy noticeChanged(model.get(), &AccountModel::noticeChanged);
    try {
        runToEnd(model->submitDiagnostics(archive, "It broke.", ""));
        // Reached only when nothing was thrown; without it a successful upload would pass the
        // test.
        ADD_FAILURE() << "the upload should fail";
    } catch (const BackendError& error) {
        EXPECT_EQ(error, BackendError::status(401));
    }
    EXPECT_TRUE(model->isSignedIn()) << "a 401 here does not expire the session";
    EXPECT_EQ(noticeChanged.count(), 0);
}

} // namespace
} // namespace quillmere

/*
 * Drives the account model through sign-out and account deletion against a loopback HTTP service,
 * a replaceable keyring and a recording log. Each test stores an account first and builds the
 * model afterwards, so the model starts with whatever sign-in the fixture holds. The operations
 * are coroutines that runToEnd completes, except where a test keeps one waiting to see what
 * happens meanwhile. The outcome is then read from four places: the model's state, the requests
 * the service saw, the log lines and what is still stored. An empty session token stands for an
 * expired session throughout.
 */
#include "AccountTestSupport.h"
#include "QuillmereBackend/BackendError.h"

namespace quillmere {
namespace {

using testing::AccountFixture;
using testing::runToEnd;
using testing::storedAccount;
using testing::waitUntil;
using Answer = testing::LoopbackService::Answer;

// Ending a session and deleting the account are both DELETE requests and differ only in their
// target, so the checks look requests up by method and target together.
const std::string sessionTarget = "/v1/account/session";
const std::string accountTarget = "/v1/account";

// Sign-out has to forget the account in every row, whatever the service or the keyring does. The
// rows differ in whether there is a session to end, whether the service can be reached and whether
// the stored item can be removed.
TEST(AccountSignOut, EndsTheSessionWhenThereIsOneAndForgetsTheAccountEvenOffline) {
    const struct {
        const char* name;
        std::string token;
        bool serviceDown;
        bool refuseRemoval;
        // Whether the fixture's service saw the request, not whether the model tried. In the
        // offline row the model is pointed elsewhere, so this is false although the expected
        // warning shows an attempt that failed.
        bool contacted;
        std::vector<std::string> warnings;
        bool storageNotice;
    } cases[] = {
        {"signed in", "session-token-1", false, false, true, {}, false},
        {"offline",
         "session-token-1",
         true,
         false,
         false,
         {"The service could not be told about the sign-out; the session lapses on its own; "
          "BackendError.transport"},
         false},
        {"expired", "", false, false, false, {}, false},
        {"keyring refuses", "session-token-1", false, true, true, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture fixture;
        fixture.service.answer("DELETE", sessionTarget, {Answer::json(200, "{}")});
        fixture.storeAccount(storedAccount(c.token));
        const auto model = fixture.model(c.serviceDown ? "http://127.0.0.1:1" : "");
        // An account stored with an empty token gives the model no old token to remember.
        // Persisting a session and then expiring that same token creates one, so the later check
        // that expiredSessionToken is empty has something to prove.
        if (c.token.empty()) {
            // The session expired during this run: its token is remembered.
            runToEnd(model->persist(storedAccount("old-session")));
            runToEnd(model->expireSession("old-session"));
        }
        // Armed last, after the model is built and any persist has run, so that the refusal meets
        // the removal made by signOut.
        if (c.refuseRemoval) {
            fixture.refuseNextRemoval();
        }
        runToEnd(model->signOut());

        EXPECT_EQ(model->account(), std::nullopt);
        EXPECT_EQ(model->expiredSessionToken(), std::nullopt);
        EXPECT_EQ(model->activity(), AccountModel::Activity::idle);
        const auto requests = fixture.service.requests("DELETE", sessionTarget);
        // An assertion that ends the test, because requests[0] is read below when a request is
        // expected.
        ASSERT_EQ(requests.size(), c.contacted ? 1u : 0u);
        if (c.contacted) {
            EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + c.token);
        }
        EXPECT_EQ(fixture.log->messages(LogLevel::warning, "The service could not"), c.warnings);
        EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Signing out"),
                  std::vector<std::string>{"Signing out account acct-123"});
        EXPECT_EQ(model->notice(),
                  c.storageNotice ? std::optional(AccountModel::storageNotice()) : std::nullopt);
        // Both values follow the refusal. When the keyring refuses, the item is still stored and
        // the suppression key is what keeps it from coming back; when the removal works, the item
        // is gone and no key may be left behind.
        EXPECT_EQ(fixture.storedNow().has_value(), c.refuseRemoval);
        EXPECT_EQ(fixture.suppressionKeySet(), c.refuseRemoval) << "the next launch will not restore it";
    }
}

// The status decides what becomes of the account: 200 signs out, 403 changes nothing, and 401
// keeps the account but drops its session. A keyring refusal after a 200 does not undo the
// deletion; it only lengthens the notice and adds log errors.
TEST(DeleteAccount, EachAnswerLeavesTheAccountAndTheNoticeItCallsFor) {
    const std::string deleted = "Your Quillmere account has been deleted.";
    // Starts with a space because it is appended to the sentence about the deletion.
    const std::string notRemoved =
        " The saved sign-in could not be removed from this computer. Quillmere will ignore it at launch.";
    enum class After { signedOut, signedIn, expired };
    const struct {
        const char* name;
        int status;
        bool refuseRemoval;
        After after;
        AccountModel::Notice notice;
        // Compared with the complete list of error lines, without a filter, so an unexpected extra
        // error fails the row as well.
        std::vector<std::string> errors;
    } cases[] = {
        {"deleted", 200, false, After::signedOut, {"Account Deleted", deleted}, {}},
        {"deleted, keyring refuses",
         200,
         true,
         After::signedOut,
         {"Account Deleted", deleted + notRemoved},
         {"Deleting session from the data-protection keychain failed; Keychain OSStatus=-25291",
          "The stored account could not be updated; restoration is disabled; Keychain OSStatus=-25291"}},
        {"refused",
         403,
         false,
         After::signedIn,
         {"Could Not Delete Account", BackendError::status(403).what()},
         {"The account deletion failed; BackendError.status(403)"}},
        {"session expired",
         401,
         false,
         After::expired,
         {"Could Not Delete Account", BackendError::status(401).what()},
         {"The account deletion failed; BackendError.status(401)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture fixture;
        fixture.service.answer("DELETE", accountTarget, {Answer::json(c.status, "{}")});
        fixture.storeAccount(storedAccount());
        const auto model = fixture.model();
        if (c.refuseRemoval) {
            fixture.refuseNextRemoval();
        }
        runToEnd(model->deleteAccount());

        EXPECT_EQ(model->notice(), c.notice);
        EXPECT_EQ(fixture.log->messages(LogLevel::error), c.errors);
        EXPECT_EQ(model->activity(), AccountModel::Activity::idle);
        const auto requests = fixture.service.requests("DELETE", accountTarget);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer session-token-1");
        EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Deleting account"),
                  std::vector<std::string>{"Deleting account acct-123 at the user's request"});
        switch (c.after) {
        case After::signedOut:
            EXPECT_EQ(model->account(), std::nullopt);
            EXPECT_EQ(fixture.log->messages(LogLevel::notice, "Account deleted").size(), 1u);
            break;
        case After::signedIn:
            EXPECT_TRUE(model->isSignedIn());
            break;
        case After::expired:
            EXPECT_TRUE(model->isSessionExpired());
            // The 401 is also written to storage: the same account with an empty token, so a later
            // launch finds it expired too.
            EXPECT_EQ(fixture.storedNow(), storedAccount(""));
            // A sign-out afterwards forgets it without asking the service.
            runToEnd(model->signOut());
            EXPECT_EQ(model->account(), std::nullopt);
            EXPECT_TRUE(fixture.service.requests("DELETE", sessionTarget).empty());
            break;
        }
    }
}

TEST(DeleteAccount, AnExpiredSessionDoesNothingAtAll) {
    AccountFixture fixture;
    fixture.storeAccount(storedAccount(""));
    const auto model = fixture.model();
    // Counted once the model exists, since building it may log lines of its own. From here on
    // deleteAccount must add none.
    const std::size_t linesBefore = fixture.log->records().size();
    runToEnd(model->deleteAccount());
    EXPECT_TRUE(fixture.service.requests().empty());
    EXPECT_EQ(fixture.log->records().size(), linesBefore);
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_TRUE(model->isSessionExpired());
}

TEST(AccountOperations, OneRunsAtATimeAndARevocationDuringTheWaitDropsItsResult) {
    AccountFixture fixture;
    Answer held = Answer::json(200, "{}");
    // The service receives the request but holds its answer back until releaseStalled, which keeps
    // the deletion in progress for the checks in between.
    held.stall = true;
    fixture.service.answer("DELETE", accountTarget, {held});
    fixture.service.answer("DELETE", sessionTarget, {Answer::json(200, "{}")});
    fixture.credentialState = [](std::string) -> QCoro::Task<AppleCredentialState> {
        co_return AppleCredentialState::revoked;
    };
    fixture.storeAccount(storedAccount());
    const auto model = fixture.model();

    // The task is kept rather than run to its end. It has already sent its request by the time the
    // wait below succeeds, and it stays suspended on the stalled answer.
    auto deletion = model->deleteAccount();
    ASSERT_TRUE(waitUntil([&] { return fixture.service.requests().size() == 1; }));
    EXPECT_EQ(model->activity(), AccountModel::Activity::deleting);
    // Every operation tried here must return without effect while the deletion is running. Any of
    // them that reached the service would raise the request count above one, and one that took
    // over would change the activity.
    runToEnd(model->signOut());
    runToEnd(model->deleteAccount());
    runToEnd(model->signInWithAppleInBrowser(nullptr));
    AppleIDRequest request;
    model->prepare(request);
    runToEnd(model->completeSignIn(AppleAuthorization{}));
    EXPECT_EQ(fixture.service.requests().size(), 1u) << "nothing else started";
    EXPECT_EQ(model->activity(), AccountModel::Activity::deleting);

    // The revocation check is not held back by the running deletion. It has to forget the account
    // before the answer is released, so that the 200 arrives for an account the model no longer
    // has.
    runToEnd(model->signOutIfAppleRevoked());
    EXPECT_EQ(model->account(), std::nullopt);
    fixture.service.releaseStalled();
    runToEnd(std::move(deletion));
    EXPECT_EQ(model->activity(), AccountModel::Activity::idle);
    EXPECT_EQ(model->notice(), std::nullopt) << "the deletion's answer belongs to an account that is gone";
    EXPECT_TRUE(fixture.log->messages(LogLevel::notice, "Account deleted").empty());
    EXPECT_TRUE(fixture.log->messages(LogLevel::error).empty());
}

} // namespace
} // namespace quillmere

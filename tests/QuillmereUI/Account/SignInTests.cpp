/*
 * Tests the account model's two ways of signing in with Apple against a loopback service. In the
 * native form, prepare() keeps a pending nonce and state, and completeSignIn() checks Apple's
 * answer against them before it sends anything. In the browser form, signInWithAppleInBrowser()
 * opens a page, waits for the callback through the router and then asks the service for a session.
 * Either way the model returns to idle, with an account, a notice or neither. AccountFixture
 * supplies the service, log, storage and model, and the table tests build a fresh one for each
 * case so that requests and log lines do not mix.
 */
#include "AccountTestSupport.h"
#include "BrowserRoundTrip.h"
#include "QuillmereBackend/BackendError.h"
#include "QuillmereBackend/BackendToken.h"
#include "QuillmereUI/Account/BrowserSession.h"
#include "support/TemporaryDirectory.h"

#include <QPushButton>
#include <QTest>

namespace quillmere {
namespace {

using testing::AccountFixture;
using testing::runToEnd;
using testing::storedAccount;
using testing::waitUntil;
using Answer = testing::LoopbackService::Answer;

// The notice for failures without words of their own, such as an unusable authorization or a
// browser that does not start. Service refusals, transport failures and Apple's other errors bring
// their own text.
const AccountModel::Notice generalFailure{"Sign In Failed",
                                          "Apple sign-in could not be completed. Try again."};

class AccountNativeSignIn : public ::testing::Test, public AccountFixture {
protected:
    void SetUp() override {
        service.answer("POST", "/v1/account/sign-in", {Answer::json(200, testing::accountJSON)});
    }

    // An authorization for the request the model prepared last.
    AppleAuthorization authorizationFor(const AccountModel& model) const {
        AppleIDCredential credential;
        credential.user = "apple-user-7";
        // Copying the pending state lets the answer pass the model's check. If nothing was
        // prepared there is no state to copy, and the model has to refuse the answer.
        credential.state = model.pendingState();
        credential.identityToken = bytesOf("identity-token-7");
        return {credential};
    }
};

TEST_F(AccountNativeSignIn, PrepareAsksForNameAndEmailWithTheNonceHashAndAState) {
    const auto model = this->model();
    AppleIDRequest request;
    model->prepare(request);
    // Stops the test here if either value is absent, because the nonce is dereferenced below.
    ASSERT_TRUE(model->pendingNonce() && model->pendingState());
    EXPECT_EQ(request.scopes, (std::vector<AppleIDScope>{AppleIDScope::fullName, AppleIDScope::email}));
    // Apple gets only the hash of the nonce. The model keeps the raw value, which goes to the
    // service with the identity token.
    EXPECT_EQ(request.nonce, BackendToken::sha256Hex(*model->pendingNonce()));
    EXPECT_EQ(request.state, model->pendingState());
    EXPECT_EQ(model->pendingNonce()->size(), 43u);
    EXPECT_EQ(log->messages(LogLevel::info, "Sign in"),
              std::vector<std::string>{"Sign in with Apple requested"});
}

TEST_F(AccountNativeSignIn, EachAnswerEndsInItsStateAndSendsOnlyWhatItCarries) {
    enum class Outcome { signedIn, cancelled, unusable, failed };
    const struct {
        const char* name;
        bool prepared;
        // Receives a valid authorization for the case's own request and changes one thing in it,
        // or puts an error or an empty authorization in its place. A case therefore fails for the
        // reason in its name and no other.
        std::function<AppleAuthorizationResult(AppleAuthorization)> answer;
        Outcome outcome;
        std::optional<Json> sent; // the sign-in request's body, without the session token
    } cases[] = {
        {"plain", true, [](AppleAuthorization a) { return a; }, Outcome::signedIn,
         Json{{"identityToken", "identity-token-7"}, {"name", ""}, {"deviceID", testing::testDevice().id}}},
        {"name and code", true,
         [](AppleAuthorization a) {
             a.credential->formattedName = "Ann Example";
             a.credential->authorizationCode = bytesOf("code-7");
             return a;
         },
         Outcome::signedIn,
         Json{{"identityToken", "identity-token-7"},
              {"name", "Ann Example"},
              {"deviceID", testing::testDevice().id},
              {"authorizationCode", "code-7"}}},
        {"code not UTF-8", true,
         [](AppleAuthorization a) {
             // The byte 0xff cannot occur in UTF-8. The authorization code is optional, so an
             // unreadable one is left out of the request and the sign-in still succeeds.
             a.credential->authorizationCode = Bytes{0xff, 0xfe};
             return a;
         },
         Outcome::signedIn,
         Json{{"identityToken", "identity-token-7"}, {"name", ""}, {"deviceID", testing::testDevice().id}}},
        {"cancelled", true, [](AppleAuthorization) { return AppleAuthorizationError(1001, "Cancelled."); },
         Outcome::cancelled, std::nullopt},
        {"other error", true, [](AppleAuthorization) { return AppleAuthorizationError(1004, "It failed."); },
         Outcome::failed, std::nullopt},
        {"state mismatch", true,
         [](AppleAuthorization a) {
             a.credential->state = "another-state";
             return a;
         },
         Outcome::unusable, std::nullopt},
        {"nothing prepared", false, [](AppleAuthorization a) { return a; }, Outcome::unusable, std::nullopt},
        {"another kind of credential", true, [](AppleAuthorization) { return AppleAuthorization{}; },
         Outcome::unusable, std::nullopt},
        {"no identity token", true,
         [](AppleAuthorization a) {
             a.credential->identityToken.reset();
             return a;
         },
         Outcome::unusable, std::nullopt},
        {"identity token not UTF-8", true,
         [](AppleAuthorization a) {
             // 0xc3 opens a two-byte sequence that 0x28 cannot continue, so this is not UTF-8.
             // Unlike the authorization code, the identity token is required, and the attempt ends
             // before any request.
             a.credential->identityToken = Bytes{0xc3, 0x28};
             return a;
         },
         Outcome::unusable, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture fixture;
        fixture.service.answer("POST", "/v1/account/sign-in", {Answer::json(200, testing::accountJSON)});
        const auto model = fixture.model();
        AppleIDRequest request;
        if (c.prepared) {
            model->prepare(request);
        }
        // Has to be read before completeSignIn(), which clears the pending values. The copy is
        // compared with the request body below.
        const std::optional<std::string> nonce = model->pendingNonce();
        runToEnd(model->completeSignIn(c.answer(authorizationFor(*model))));

        EXPECT_EQ(model->activity(), AccountModel::Activity::idle);
        // The pending values go whatever the outcome, so a second answer to the same request would
        // find nothing to match.
        EXPECT_EQ(model->pendingNonce(), std::nullopt);
        EXPECT_EQ(model->pendingState(), std::nullopt);
        const auto requests = fixture.service.requests();
        EXPECT_EQ(requests.size(), c.sent ? 1u : 0u);
        // A lacking request was already reported by the count above; this only keeps requests[0]
        // from reading an empty list.
        if (c.sent && !requests.empty()) {
            Json body = requests[0].json();
            EXPECT_EQ(body["nonce"], *nonce) << "the raw nonce goes to the service";
            EXPECT_EQ(body["sessionToken"], model->account()->token);
            // The nonce and session token were just compared with the model's own values. With
            // them removed, the rest must equal the expected body exactly, so a field sent by
            // mistake also fails the case.
            body.erase("nonce");
            body.erase("sessionToken");
            EXPECT_EQ(body, *c.sent);
        }
        switch (c.outcome) {
        case Outcome::signedIn:
            EXPECT_TRUE(model->isSignedIn());
            EXPECT_EQ(model->account()->appleUserID, "apple-user-7");
            // What was stored must equal what the model holds, not merely exist.
            EXPECT_EQ(fixture.storedNow(), model->account());
            EXPECT_EQ(model->notice(), std::nullopt);
            break;
        case Outcome::cancelled:
            EXPECT_EQ(fixture.log->messages(LogLevel::info, "Apple sign-in cancelled").size(), 1u);
            EXPECT_EQ(model->notice(), std::nullopt);
            break;
        case Outcome::unusable:
            EXPECT_EQ(fixture.log->messages(LogLevel::error),
                      std::vector<std::string>{"Apple returned an authorization this app cannot use"});
            EXPECT_EQ(model->notice(), generalFailure);
            break;
        case Outcome::failed:
            // The log gets only the error's type and code, while Apple's message goes to the user
            // in the notice.
            EXPECT_EQ(fixture.log->messages(LogLevel::error),
                      std::vector<std::string>{"Sign-in failed; AppleAuthorizationError code=1004"});
            EXPECT_EQ(model->notice(), (AccountModel::Notice{"Sign In Failed", "It failed."}));
            break;
        }
        if (c.outcome != Outcome::signedIn) {
            EXPECT_EQ(model->account(), std::nullopt);
        }
        fixture.expectLogWithout({"identity-token-7", "code-7"});
    }
}

TEST_F(AccountNativeSignIn, ARefusalIsShownAndASecondAnswerWhileWaitingChangesNothing) {
    // The first request gets the stalled 200 and stays open until releaseStalled(), which holds
    // the model in signingIn. The 401 is for the second attempt further down.
    Answer held = Answer::json(200, testing::accountJSON);
    held.stall = true;
    service.answer("POST", "/v1/account/sign-in", {held, Answer::json(401, "{}")});
    storeAccount(storedAccount(""));
    const auto model = this->model();
    AppleIDRequest request;
    model->prepare(request);
    const AppleAuthorization authorization = authorizationFor(*model);

    auto first = model->completeSignIn(authorization);
    // Once the request has arrived, the attempt is held at the service, and the calls below surely
    // meet it half done.
    ASSERT_TRUE(waitUntil([&] { return service.requests().size() == 1; }));
    // These three calls must end by themselves while the first attempt is still held. If one of
    // them waited for it, the test would hang here, because the stall is released only afterwards.
    runToEnd(model->completeSignIn(authorization));
    runToEnd(model->signOut());
    runToEnd(model->deleteAccount());
    EXPECT_EQ(model->activity(), AccountModel::Activity::signingIn);
    EXPECT_EQ(model->pendingNonce().has_value(), true) << "the second answer leaves the pending values alone";
    service.releaseStalled();
    runToEnd(std::move(first));
    EXPECT_EQ(service.requests().size(), 1u) << "nothing else reached the service";
    EXPECT_TRUE(model->isSignedIn()) << "the waiting attempt replaced the expired account";

    // A new prepare() is needed because the first attempt used up its nonce and state. Without it
    // the answer would be refused locally and the 401 would not be reached.
    model->prepare(request);
    runToEnd(model->completeSignIn(authorizationFor(*model)));
    EXPECT_EQ(model->notice(), (AccountModel::Notice{"Sign In Failed", BackendError::status(401).what()}));
    EXPECT_TRUE(model->isSignedIn()) << "a refused sign-in expires nothing";
}

// The browser form end to end: the loopback service plays the maker's service and Apple's page, a browser
// without a window follows the page and hands its callback back over the instance socket, and the real
// browser session waits for it behind its dialog.
class AccountBrowserSignIn : public ::testing::Test, public AccountFixture {
protected:
    std::unique_ptr<testing::LoopbackBrowser> makeBrowser(testing::LoopbackBrowser::Behaviour behaviour) {
        return std::make_unique<testing::LoopbackBrowser>(service.port(), instance.fullName(), behaviour);
    }

    testing::TemporaryDirectory folder;
    SignInCallbackRouter router{log->logger("account")};
    // Built from the router and from a socket path inside the folder, so both are declared before
    // it. Members are destroyed in reverse order, which ends the server before either of them.
    testing::InstanceServer instance{router,
                                     QString::fromStdString((folder.path() / "quillmere.socket").string())};
    QWidget window;
};

TEST_F(AccountBrowserSignIn, ARoundTripThroughTheBrowserSignsIn) {
    testing::SignInPeer peer(service);
    auto urlOpener = std::make_shared<testing::LoopbackBrowser>(service.port(), instance.fullName());
    browser = std::make_shared<BrowserSessionOpener>(router, urlOpener, log->logger("account"));
    storeAccount(storedAccount(""));
    const auto model = this->model();
    window.show();

    runToEnd(model->signInWithAppleInBrowser(&window));

    ASSERT_EQ(urlOpener->opened.size(), 1u);
    EXPECT_EQ(urlOpener->opened[0].host(), "appleid.apple.com");
    // The browser's side of the exchange may finish later than the model's, so the acknowledgement
    // is waited for.
    EXPECT_TRUE(waitUntil([&] { return urlOpener->acknowledged == 1; })) << "the instance server answered";
    // The token differs from run to run and is taken from the model; the other fields are fixed.
    // The comparison with storedNow() then shows that this same token was stored.
    const StoredAccount expected{"acct-98765432-xyz", model->account()->token, "apple-user-9",
                                 "zoe@example.com", "Zoe"};
    EXPECT_EQ(model->account(), expected);
    EXPECT_EQ(model->account()->token.size(), 43u);
    EXPECT_EQ(storedNow(), expected);
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->activity(), AccountModel::Activity::idle);
    EXPECT_EQ(model->expiredSessionToken(), std::nullopt);
    EXPECT_TRUE(
        waitUntil([&] { return window.findChild<QMessageBox*>("browser-session-dialog") == nullptr; }));
    EXPECT_EQ(router.waiting(), 0u);
    EXPECT_EQ(log->messages(LogLevel::notice, "Web Apple"),
              std::vector<std::string>{"Web Apple sign-in returned; asking the service for a session"});
    // Besides the peer's secrets, the session token, both hosts and the callback scheme must stay
    // out of the log.
    for (const std::string& secret : peer.secrets()) {
        expectLogWithout({secret});
    }
    expectLogWithout({expected.token, "appleid.apple.com", "com.orvik.quillmere.auth", "127.0.0.1"});
}

TEST_F(AccountBrowserSignIn, CancelledStrayFailedAndUnreachableAttemptsEndIdleWithTheirOwnWords) {
    using Behaviour = testing::LoopbackBrowser::Behaviour;
    // A loopback port where no service is expected to listen, so that connecting fails.
    const std::string unreachable = "http://127.0.0.1:1";
    const struct {
        const char* name;
        testing::SignInPeer::Page page;
        Behaviour behaviour;
        std::string baseURL;
        // Null means that no info line of the browser sign-in may appear. The errors beside it are
        // the complete list in order: a browser that does not start gives two, the first from the
        // session and the second from the model.
        const char* infoLine;
        std::vector<std::string> errors;
        // At most one of the two flags is set, and with neither the attempt must end without a
        // notice. The transport notice is compared only by its beginning, because the rest
        // describes the particular failure.
        bool transportNotice;
        bool generalNotice;
    } cases[] = {
        {"cancelled on the page",
         testing::SignInPeer::Page::cancelled,
         Behaviour::followPage,
         {},
         "Web Apple sign-in cancelled",
         {},
         false,
         false},
        {"a stray callback, then Cancel",
         testing::SignInPeer::Page::ticket,
         Behaviour::strayOnly,
         {},
         "Web Apple sign-in closed without returning",
         {},
         false,
         false},
        {"the browser does not start",
         testing::SignInPeer::Page::ticket,
         Behaviour::fail,
         {},
         nullptr,
         {"The browser session could not start", "Web sign-in failed; BrowserSessionError.couldNotStart"},
         false,
         true},
        {"the service is down",
         testing::SignInPeer::Page::ticket,
         Behaviour::followPage,
         unreachable,
         nullptr,
         {"Web sign-in failed; BackendError.transport"},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountFixture fixture;
        testing::SignInPeer peer(fixture.service, c.page);
        testing::TemporaryDirectory socketFolder;
        SignInCallbackRouter caseRouter(fixture.log->logger("account"));
        testing::InstanceServer caseInstance(
            caseRouter, QString::fromStdString((socketFolder.path() / "q.socket").string()));
        auto urlOpener = std::make_shared<testing::LoopbackBrowser>(fixture.service.port(),
                                                                    caseInstance.fullName(), c.behaviour);
        fixture.browser =
            std::make_shared<BrowserSessionOpener>(caseRouter, urlOpener, fixture.log->logger("account"));
        const auto model = fixture.model(c.baseURL);
        QWidget anchor;
        anchor.show();

        auto attempt = model->signInWithAppleInBrowser(&anchor);
        if (c.behaviour == Behaviour::strayOnly) {
            // The acknowledgement shows that the stray callback has been through the instance
            // server and the router. Checking the log or the activity sooner could pass just
            // because nothing had arrived yet.
            ASSERT_TRUE(waitUntil([&] { return urlOpener->acknowledged == 1; }));
            EXPECT_EQ(fixture.log->messages(LogLevel::notice, "A sign-in callback"),
                      std::vector<std::string>{"A sign-in callback that no sign-in expects was dropped"});
            EXPECT_EQ(model->activity(), AccountModel::Activity::signingIn)
                << "the stray did not end the attempt";
            auto* cancel = anchor.findChild<QPushButton*>("browser-session-cancel");
            ASSERT_NE(cancel, nullptr);
            // This browser brings no matching callback, so without the click the attempt would go
            // on waiting and runToEnd() below would not finish.
            QTest::mouseClick(cancel, Qt::LeftButton);
        }
        runToEnd(std::move(attempt));

        EXPECT_EQ(model->activity(), AccountModel::Activity::idle);
        EXPECT_EQ(model->account(), std::nullopt);
        EXPECT_EQ(fixture.log->messages(LogLevel::info, "Web Apple sign-in"),
                  c.infoLine ? std::vector<std::string>{c.infoLine} : std::vector<std::string>{});
        EXPECT_EQ(fixture.log->messages(LogLevel::error), c.errors);
        std::optional<AccountModel::Notice> notice;
        if (c.transportNotice) {
            ASSERT_TRUE(model->notice());
            EXPECT_EQ(model->notice()->title, "Sign In Failed");
            EXPECT_TRUE(model->notice()->text.starts_with("Could not reach the Quillmere service: "))
                << model->notice()->text;
        } else {
            EXPECT_EQ(model->notice(), c.generalNotice ? std::optional(generalFailure) : std::nullopt);
        }
        // Completion is requested only after a callback with a ticket, and none of these cases
        // gets that far.
        EXPECT_TRUE(fixture.service.requests("POST", "/v1/auth/apple/complete").empty());
        EXPECT_EQ(caseRouter.waiting(), 0u);
        EXPECT_TRUE(
            waitUntil([&] { return anchor.findChild<QMessageBox*>("browser-session-dialog") == nullptr; }));
        fixture.expectLogWithout({"appleid.apple.com", "com.orvik.quillmere.auth"});
    }
}

TEST_F(AccountBrowserSignIn, AnAccountChangeDuringTheBrowserWaitDropsTheResultQuietly) {
    testing::SignInPeer peer(service);
    // This browser returns only a callback that does not match, which leaves the test to choose
    // when the right one arrives.
    auto urlOpener = std::make_shared<testing::LoopbackBrowser>(
        service.port(), instance.fullName(), testing::LoopbackBrowser::Behaviour::strayOnly);
    browser = std::make_shared<BrowserSessionOpener>(router, urlOpener, log->logger("account"));
    storeAccount(storedAccount());
    const auto model = this->model();
    window.show();

    auto attempt = model->signInWithAppleInBrowser(&window);
    // The expectation has to be registered before the account changes, or the change would not
    // fall within the browser wait.
    ASSERT_TRUE(waitUntil([&] { return router.waiting() == 1; }));
    // The page's callback arrives after Apple revoked the credential.
    runToEnd(model->persist(std::nullopt));
    // The state is made anew for the attempt, so the test reads it from the address handed to the
    // browser and builds a matching callback from it.
    const auto state = SignInCallbackRouter::stateOf(urlOpener->opened.at(0));
    ASSERT_TRUE(state);
    // The router still accepts the callback, since the session goes on waiting through the account
    // change. It is the model that drops the result afterwards.
    EXPECT_TRUE(router.route(QString::fromStdString("com.orvik.quillmere.auth://callback?state=" + *state +
                                                    "&ticket=" + BackendToken::random())));
    runToEnd(std::move(attempt));
    EXPECT_EQ(model->account(), std::nullopt);
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->activity(), AccountModel::Activity::idle);
    // The ticket is not exchanged for a session, so no account appears in place of the one just
    // removed.
    EXPECT_TRUE(service.requests("POST", "/v1/auth/apple/complete").empty());
    EXPECT_TRUE(log->messages(LogLevel::error).empty());
}

// The user closes the window the sign-in started from while the browser never comes back: the attempt ends
// then, not at the application's end, and its coroutines are freed (what they held is let go).
TEST_F(AccountBrowserSignIn, AnAttemptAbandonedWithItsWindowEndsAndIsFreedAtOnce) {
    testing::SignInPeer peer(service);
    auto urlOpener = std::make_shared<testing::LoopbackBrowser>(
        service.port(), instance.fullName(), testing::LoopbackBrowser::Behaviour::strayOnly);
    browser = std::make_shared<BrowserSessionOpener>(router, urlOpener, log->logger("account"));
    const auto model = this->model();
    // Counted once the model exists, so that a share the model holds while idle belongs to the
    // baseline.
    const long idleHolders = browser.use_count();
    // Owned by the test rather than taken from the fixture's window, so that it can be destroyed
    // in the middle of the attempt.
    auto anchor = std::make_unique<QWidget>();
    anchor->show();

    // Started and let go, as the account pane's button does.
    model->signInWithAppleInBrowser(anchor.get());
    ASSERT_TRUE(waitUntil([&] { return router.waiting() == 1; }));
    EXPECT_GT(browser.use_count(), idleHolders) << "the attempt holds the browser while it waits";

    anchor.reset();
    // Idle alone would not prove that the coroutines are gone, since a suspended frame could still
    // hold the browser. The use count returning to its baseline shows that the attempt has let go
    // of it.
    EXPECT_TRUE(waitUntil([&] {
        return model->activity() == AccountModel::Activity::idle && browser.use_count() == idleHolders;
    }));
    EXPECT_EQ(router.waiting(), 0u);
    // Losing the window gives the same line as pressing Cancel, and it appears once.
    EXPECT_EQ(log->messages(LogLevel::info, "Web Apple sign-in"),
              std::vector<std::string>{"Web Apple sign-in closed without returning"});
}

} // namespace
} // namespace quillmere

/*
 * Tests the loading of remote folders by a BrowserModel against a fake server. A load connects, or
 * reuses the session of an earlier load, lists the folder and applies the result on the main
 * thread, so the tests start loads and wait with the event loop running. Gates stop a listing
 * halfway, failures are set at the server, and a held executor delays a connection, which brings
 * out what happens when loads overlap, fail or are cancelled. The results are read from the model,
 * the server's sessions, Qt signals and the log.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/ConnectionWindow/BrowserModel.h"
#include "support/FakeRemoteSession.h"
#include "support/LogRecorder.h"
#include "support/ui/FakeServerProfile.h"
#include "support/ui/HeldPoolExecutor.h"
#include "support/ui/RunTask.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace quillmere {
namespace {

using testing::FakeOperation;
using testing::FakeRemoteServer;
using testing::LogRecorder;
using testing::waitUntil;

ConnectionProfile fakeProfile(AuthenticationMethod authentication = AuthenticationMethod::password) {
    ConnectionProfile profile = testing::fakeServerProfile();
    profile.authentication = authentication;
    return profile;
}

// Each test gets its own server, with two files in /srv/data, one of them hidden, and an empty
// /srv/other. The log is declared before the browser, so it outlives the browser that writes to
// it.
class BrowserModelTest : public ::testing::Test {
protected:
    std::shared_ptr<LogRecorder> log = LogRecorder::make();
    std::shared_ptr<FakeRemoteServer> server = std::make_shared<FakeRemoteServer>();
    ConnectionProfile profile = fakeProfile();
    std::unique_ptr<BrowserModel> browser = std::make_unique<BrowserModel>(log->logger("browser"));

    BrowserModelTest() {
        server->addDirectory("/home/me");
        server->addFile("/home/me/notes.txt", {});
        server->addDirectory("/srv/data");
        server->addFile("/srv/data/a.txt", {});
        server->addFile("/srv/data/.hidden", {});
        server->addDirectory("/srv/other");
    }

    ~BrowserModelTest() override {
        // A test may have destroyed the browser itself. Otherwise the running load is cancelled
        // and the session closed, and the events posted by both are run while the server and the
        // log still exist.
        if (browser) {
            browser->task().cancel();
            browser->closeSession();
        }
        testing::runPosted();
    }

    void load(const std::string& path) { browser->load(path, profile, server->connector()); }

    // Loads and waits for the load to be applied.
    void loadAndWait(const std::string& path) {
        load(path);
        // A failed ASSERT leaves just this helper; the test that called it goes on, so a load that
        // does not end may show up as further failures too.
        ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    }

    std::string lastRequest() const { return browser->generation().uuidString(); }

    // A load reaches its listing only after the main thread has taken the connection it made, so the test
    // waits for a gate with the event loop running, never by blocking the main thread.
    static bool reached(const std::shared_ptr<testing::FakeGate>& gate) {
        return waitUntil([&] { return gate->arrivals() >= 1; });
    }
};

TEST_F(BrowserModelTest, ShowsTheServersCanonicalFolder) {
    QSignalSpy entries(browser.get(), &BrowserModel::entriesChanged);
    // The trailing slash is there on purpose: the server's canonical path /srv/data replaces it in
    // both path and pathInput, while the started line in the log keeps the path as asked for.
    loadAndWait("/srv/data/");
    EXPECT_EQ(browser->path(), "/srv/data");
    EXPECT_EQ(browser->pathInput(), "/srv/data");
    EXPECT_EQ(browser->entries().size(), 2u);
    EXPECT_EQ(entries.count(), 1);
    EXPECT_FALSE(browser->error());
    const std::string request = lastRequest();
    EXPECT_EQ(log->messages(LogLevel::info, "Browser load started"),
              std::vector<std::string>{"Browser load started request=" + request + " " +
                                       profile.logDescription() + " path=/srv/data/"});
    EXPECT_EQ(
        log->messages(LogLevel::info, "Browser load finished"),
        std::vector<std::string>{"Browser load finished request=" + request + " path=/srv/data entries=2"});

    // The same folder again: nothing new to announce.
    loadAndWait("/srv/data");
    EXPECT_EQ(entries.count(), 1);
    EXPECT_EQ(server->connectionCount(), 1u);
}

TEST_F(BrowserModelTest, HidesDotFilesAndTrimsTheSelectionToTheListing) {
    loadAndWait("/srv/data");
    browser->setSelected({"/srv/data/a.txt", "/srv/data/.hidden"});
    // A hidden entry stays selected but is not part of what is shown or downloaded.
    ASSERT_EQ(browser->visibleEntries().size(), 1u);
    EXPECT_EQ(browser->visibleEntries().front().name, "a.txt");
    ASSERT_EQ(browser->selectedEntries().size(), 1u);
    EXPECT_EQ(browser->selectedEntries().front().path, "/srv/data/a.txt");
    browser->setShowHidden(true);
    EXPECT_EQ(browser->visibleEntries().size(), 2u);
    EXPECT_EQ(browser->selectedEntries().size(), 2u);
    browser->setShowHidden(false);

    // Reloading keeps what is still there, hidden or not, and drops what went.
    loadAndWait("/srv/data");
    EXPECT_EQ(browser->selected(), (PathSet{"/srv/data/a.txt", "/srv/data/.hidden"}));
    // With a.txt gone from the server, the reload takes it out of the selection and signals that
    // once. The hidden entry stays selected, yet selectedEntries is empty because it is not shown.
    server->remove("/srv/data/a.txt");
    QSignalSpy selected(browser.get(), &BrowserModel::selectedChanged);
    loadAndWait("/srv/data");
    EXPECT_EQ(browser->selected(), (PathSet{"/srv/data/.hidden"}));
    EXPECT_EQ(selected.count(), 1);
    EXPECT_TRUE(browser->selectedEntries().empty());
}

TEST_F(BrowserModelTest, ANewerLoadSupersedesARunningOne) {
    // The gate holds the first load in its listing. The test does not release it, so that load has
    // to end by being cut off.
    auto gate = server->block(FakeOperation::listDirectory, "/srv/data");
    load("/srv/data");
    const std::string first = lastRequest();
    ASSERT_TRUE(reached(gate));
    const auto firstTask = browser->task();
    loadAndWait("/srv/other");
    ASSERT_TRUE(waitUntil([&] { return firstTask.isFinished(); }));

    EXPECT_EQ(browser->path(), "/srv/other");
    EXPECT_TRUE(browser->entries().empty());
    EXPECT_FALSE(browser->error());
    // The first session was cut and closed; the second load connected anew.
    ASSERT_EQ(server->connectionCount(), 2u);
    EXPECT_TRUE(server->sessions()[0]->isAborted());
    ASSERT_TRUE(waitUntil([&] { return server->sessions()[0]->isClosed(); }));
    EXPECT_EQ(browser->session(), server->sessions()[1]);
    EXPECT_EQ(log->messages(LogLevel::debug, "Browser load cancelled"),
              std::vector<std::string>{"Browser load cancelled request=" + first});
    EXPECT_TRUE(log->messages(LogLevel::error).empty());
}

TEST_F(BrowserModelTest, CancellingALoadOverAReusedSessionDoesNotConnectAgain) {
    loadAndWait("/srv/data");
    ASSERT_EQ(server->connectionCount(), 1u);
    auto gate = server->block(FakeOperation::listDirectory, "/srv/other");
    load("/srv/other");
    ASSERT_TRUE(reached(gate));
    const auto cancelled = browser->task();
    loadAndWait("/home/me");
    ASSERT_TRUE(waitUntil([&] { return cancelled.isFinished(); }));
    testing::runPosted();

    EXPECT_EQ(browser->path(), "/home/me");
    // One connection for /srv/data and one for /home/me. A cancelled load that took its cut
    // session for an unusable one and retried would make it three.
    EXPECT_EQ(server->connectionCount(), 2u);
    EXPECT_TRUE(log->messages(LogLevel::notice, "Browser session no longer usable").empty());
}

TEST_F(BrowserModelTest, AnUnusableReusedSessionIsReplacedOnce) {
    struct Case {
        const char* name;
        int failures;            // of the listing in the second load
        std::size_t connections; // after it
        std::optional<BrowserFailure> error;
    };
    // In both cases the first connection serves /srv/data and the second is the retry. With one
    // failure the retry lists the folder; with two it fails as well, and the error is shown
    // without a third connection.
    const Case cases[] = {
        {"a retry succeeds", 1, 2, std::nullopt},
        {"a failing retry is shown", 2, 2, BrowserFailure::interrupted()},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A new server starts its connection count from nothing, while the log is shared by the
        // cases, which is why the notices are counted before the load and compared as notices + 1.
        server = std::make_shared<FakeRemoteServer>();
        server->addDirectory("/srv/data");
        server->addDirectory("/srv/other");
        browser = std::make_unique<BrowserModel>(log->logger("browser"));
        loadAndWait("/srv/data");
        server->fail(FakeOperation::listDirectory, "/srv/other", RemoteError::timedOut(), testCase.failures);
        const auto notices = log->messages(LogLevel::notice, "Browser session no longer usable").size();
        loadAndWait("/srv/other");
        EXPECT_EQ(server->connectionCount(), testCase.connections);
        EXPECT_EQ(browser->error(), testCase.error);
        EXPECT_EQ(log->messages(LogLevel::notice, "Browser session no longer usable").size(), notices + 1);
        EXPECT_EQ(log->messages(LogLevel::notice).back(),
                  "Browser session no longer usable; connecting again " + profile.logDescription());
        EXPECT_TRUE(waitUntil([&] { return server->sessions()[0]->isClosed(); }));
        browser->closeSession();
    }
}

TEST_F(BrowserModelTest, ASessionThisLoadOpenedIsNotRetried) {
    // The session is new, so its failure cannot come from a connection that went stale: one
    // connection, no notice, and the error is shown at once.
    server->fail(FakeOperation::listDirectory, "/srv/data", RemoteError::disconnected());
    loadAndWait("/srv/data");
    EXPECT_EQ(browser->error(), BrowserFailure::interrupted());
    EXPECT_EQ(server->connectionCount(), 1u);
    // After a lost connection the model lets go of the session; the server may see it closed
    // somewhat later, so the test waits for that.
    EXPECT_EQ(browser->session(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return server->sessions()[0]->isClosed(); }));
    EXPECT_TRUE(log->messages(LogLevel::notice).empty());
    ASSERT_EQ(log->messages(LogLevel::error, "Browser load failed").size(), 1u);
    EXPECT_EQ(log->messages(LogLevel::error).front(),
              "Browser load failed request=" + lastRequest() + " profile=" + profile.id.uuidString() +
                  " path=/srv/data; " + RemoteError::disconnected().diagnosticText());
}

TEST_F(BrowserModelTest, APermissionFailureKeepsTheSession) {
    loadAndWait("/srv/data");
    const auto session = browser->session();
    // Without a count the failure is used up by one listing, so the third load succeeds over the
    // same session.
    server->fail(FakeOperation::listDirectory, "/srv/other", RemoteError::permissionDenied());
    loadAndWait("/srv/other");
    EXPECT_EQ(browser->error(), BrowserFailure::other(RemoteError::permissionDenied().what()));
    // The earlier folder stays on show behind the failure.
    EXPECT_EQ(browser->path(), "/srv/data");
    EXPECT_EQ(browser->session(), session);
    loadAndWait("/srv/other");
    EXPECT_FALSE(browser->error());
    EXPECT_EQ(server->connectionCount(), 1u);
}

TEST_F(BrowserModelTest, MapsEachFailureToWhatThePaneShows) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        AuthenticationMethod authentication;
        BrowserFailure expected;
    };
    // A rejected password and a rejected key are the same RemoteError; the authentication of the
    // profile decides between the two results. The last case shows that the text of an exception
    // that is no RemoteError is passed on.
    const Case cases[] = {
        {"password rejected", std::make_exception_ptr(RemoteError::authenticationFailed()),
         AuthenticationMethod::password,
         BrowserFailure::authenticationFailed(AuthenticationMethod::password)},
        {"key rejected", std::make_exception_ptr(RemoteError::authenticationFailed()),
         AuthenticationMethod::privateKey,
         BrowserFailure::authenticationFailed(AuthenticationMethod::privateKey)},
        {"no credentials", std::make_exception_ptr(RemoteError::credentialsMissing()),
         AuthenticationMethod::password, BrowserFailure::credentialsMissing()},
        {"disconnected", std::make_exception_ptr(RemoteError::disconnected()), AuthenticationMethod::password,
         BrowserFailure::interrupted()},
        {"timed out", std::make_exception_ptr(RemoteError::timedOut()), AuthenticationMethod::password,
         BrowserFailure::interrupted()},
        {"not reached", std::make_exception_ptr(RemoteError::unreachable()), AuthenticationMethod::password,
         BrowserFailure::unreachable()},
        {"invalid response", std::make_exception_ptr(RemoteError::invalidResponse()),
         AuthenticationMethod::password, BrowserFailure::other(RemoteError::invalidResponse().what())},
        {"not found, no fallback", std::make_exception_ptr(RemoteError::fileNotFound()),
         AuthenticationMethod::password, BrowserFailure::other(RemoteError::fileNotFound().what())},
        {"not a remote error", std::make_exception_ptr(std::runtime_error("Out of sockets")),
         AuthenticationMethod::password, BrowserFailure::other("Out of sockets")},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        profile.authentication = testCase.authentication;
        // The failure is set for the host, so it strikes while connecting and no session exists at
        // the end of a case. The cases share one browser, whose error is replaced by each load.
        server->fail(FakeOperation::connect, profile.host, testCase.error);
        loadAndWait("/srv/data");
        EXPECT_EQ(browser->error(), testCase.expected);
        EXPECT_FALSE(browser->challenge());
        EXPECT_EQ(browser->session(), nullptr);
    }
}

TEST_F(BrowserModelTest, AHostKeyQuestionLeavesNoSessionAndNoError) {
    server->fail(FakeOperation::connect, profile.host,
                 RemoteError::hostKeyApproval("ssh-ed25519 AAAA", "SHA256:xyz", true));
    QSignalSpy challenges(browser.get(), &BrowserModel::challengeChanged);
    loadAndWait("/srv/data/");
    ASSERT_TRUE(browser->challenge());
    const HostChallenge& challenge = *browser->challenge();
    EXPECT_EQ(challenge.profile, profile);
    EXPECT_EQ(challenge.key, "ssh-ed25519 AAAA");
    EXPECT_EQ(challenge.fingerprint, "SHA256:xyz");
    EXPECT_TRUE(challenge.changed);
    // The question keeps the path as it was asked for, with the slash at the end, since no
    // connection was made that could resolve it.
    EXPECT_EQ(challenge.requestedPath, "/srv/data/");
    EXPECT_FALSE(browser->error());
    EXPECT_EQ(browser->session(), nullptr);
    EXPECT_EQ(challenges.count(), 1);

    // Every question is a new one, and a later load leaves it for the sheet to clear.
    const UUID first = challenge.id;
    // The first question used up its failure, so it is set again. Key and fingerprint are equal,
    // and still the new question gets a new id.
    server->fail(FakeOperation::connect, profile.host,
                 RemoteError::hostKeyApproval("ssh-ed25519 AAAA", "SHA256:xyz", true));
    loadAndWait("/srv/data/");
    EXPECT_NE(browser->challenge()->id, first);
    loadAndWait("/srv/data");
    EXPECT_TRUE(browser->challenge());
}

TEST_F(BrowserModelTest, ARestoredFolderThatIsGoneFallsBackToTheStartingFolder) {
    // /old does not exist on the server. show treats a missing start folder differently from load:
    // it goes on to the default folder, /home/me here, and shows no error.
    browser->show(profile, server->connector(), "/old");
    const std::string first = lastRequest();
    ASSERT_TRUE(waitUntil([&] { return !browser->isLoading(); }));
    EXPECT_EQ(browser->path(), "/home/me");
    EXPECT_FALSE(browser->error());
    EXPECT_EQ(log->messages(LogLevel::notice, "Browser start folder"),
              std::vector<std::string>{"Browser start folder is gone; opening the default folder request=" +
                                       first});
    // The failed request still counted as loading: the fallback connected anew.
    EXPECT_EQ(server->connectionCount(), 2u);

    // A restored folder equal to the starting folder has no fallback: its failure shows.
    auto fresh = std::make_unique<BrowserModel>(log->logger("browser"));
    server->fail(FakeOperation::canonicalPath, "/home/me", RemoteError::fileNotFound());
    fresh->show(profile, server->connector(), "/home/me");
    ASSERT_TRUE(waitUntil([&] { return !fresh->isLoading(); }));
    EXPECT_EQ(fresh->error(), BrowserFailure::other(RemoteError::fileNotFound().what()));
    fresh->closeSession();
}

TEST_F(BrowserModelTest, ShowLoadsOnlyWhenNothingIsOnShowOrLoading) {
    loadAndWait("/srv/data");
    const UUID shown = browser->generation();
    // A folder is on show, so the other path is ignored; an unchanged generation means that no
    // load was started.
    browser->show(fakeProfile(), server->connector(), "/elsewhere");
    EXPECT_EQ(browser->generation(), shown);

    // Before the first folder: a running load of the same server is left alone, whatever its approvals.
    auto fresh = std::make_unique<BrowserModel>(log->logger("browser"));
    auto gate = server->block(FakeOperation::listDirectory, "/home/me");
    fresh->show(profile, server->connector());
    ASSERT_TRUE(reached(gate));
    const UUID running = fresh->generation();
    // An approved certificate changes the profile but not the server it leads to, so the running
    // load is kept. The renamed profile below differs in more than approvals and starts a new
    // load.
    ConnectionProfile approved = profile;
    approved.approveCertificate(Bytes{1, 2, 3}, Date{1});
    fresh->show(approved, server->connector());
    EXPECT_EQ(fresh->generation(), running);
    ConnectionProfile renamed = profile;
    renamed.name = "Renamed";
    fresh->show(renamed, server->connector());
    EXPECT_NE(fresh->generation(), running);
    // The newer load lists /home/me too, so it needs the gate open before its loading can end.
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return !fresh->isLoading(); }));
    EXPECT_EQ(fresh->path(), "/home/me");
    fresh->closeSession();
}

TEST_F(BrowserModelTest, ASessionArrivingAfterItsLoadEndedIsClosed) {
    for (const bool destroyModel : {false, true}) {
        SCOPED_TRACE(destroyModel ? "model gone" : "task cancelled");
        server = std::make_shared<FakeRemoteServer>();
        server->addDirectory("/srv/data");
        browser = std::make_unique<BrowserModel>(log->logger("browser"));
        // The connection is made, but the load hears of it only after it was cancelled or lost its model.
        auto pool = std::make_shared<testing::HeldPoolExecutor>();
        std::optional<ScopedPoolExecutor> seam(std::in_place, pool);
        load("/srv/data");
        // Waits until the connecting work is in the pool and then runs it. Its result reaches the
        // load through the event loop, which does not run before the cancel or the reset below.
        ASSERT_TRUE(pool->waitForHeld(1));
        ASSERT_TRUE(pool->release(0));
        ASSERT_EQ(server->connectionCount(), 1u);
        // From here on pool work is no longer held; otherwise the closing of the session could be
        // kept back and the wait below would not end.
        seam.reset();
        const auto task = browser->task();
        if (destroyModel) {
            browser.reset();
        } else {
            browser->task().cancel();
        }
        ASSERT_TRUE(waitUntil([&] { return task.isFinished(); }));
        // Nobody took the session over, so the load itself had to close it, with or without its
        // model.
        EXPECT_TRUE(server->sessions()[0]->isClosed());
        if (browser) {
            EXPECT_EQ(browser->session(), nullptr);
            // A cancelled load that nobody replaced is still loading.
            EXPECT_TRUE(browser->isLoading());
        }
    }
}

TEST_F(BrowserModelTest, AChangedProfileClosesTheOldSessionFirst) {
    loadAndWait("/srv/data");
    const auto first = server->sessions()[0];
    // The trusted key is part of the profile, so the open session no longer fits it and is not
    // reused, though the folder is the same.
    profile.trustedHostKey = "ssh-ed25519 BBBB";
    loadAndWait("/srv/data");
    EXPECT_EQ(server->connectionCount(), 2u);
    ASSERT_TRUE(waitUntil([&] { return first->isClosed(); }));
    EXPECT_EQ(browser->sessionProfile(), profile);

    // Closing twice closes once and the second call starts nothing.
    QSignalSpy sessions(browser.get(), &BrowserModel::sessionChanged);
    // The spy was made after the loads, so it counts the signals of these two calls: one for the
    // close, none for the call without a session.
    browser->closeSession();
    browser->closeSession();
    EXPECT_EQ(sessions.count(), 1);
    EXPECT_EQ(browser->sessionProfile(), std::nullopt);
}

} // namespace
} // namespace quillmere

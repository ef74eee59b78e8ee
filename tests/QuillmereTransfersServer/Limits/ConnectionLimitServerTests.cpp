#include "KeptSessionServerTestCases.h"
#include "QuillmereFTPS/FTPSConnection.h"
#include "support/Eventually.h"

// A server that holds a user to a number of sessions (ProFTPD's MaxClientsPerUser, Pure-FTPd's -y) refuses
// the login of one more: a limit to wait for, never a wrong password.
namespace quillmere {

RemoteConnector serverConnector(testing::TestServer, std::shared_ptr<CredentialReader> credentials) {
    return FTPSConnection::connector(std::move(credentials));
}

namespace {

class ConnectionLimitServerTests : public KeptSessionServerTests {
protected:
    // The server counts a session until its process has ended: an earlier test's may still be ending.
    void SetUp() override {
        ASSERT_TRUE(eventually([&] { return servers.sessionProcesses(GetParam()).empty(); }, 10s))
            << "sessions of an earlier test are still open";
    }
};

TEST_P(ConnectionLimitServerTests, ALoginRefusedForTheSessionsAlreadyLoggedInSaysSoAndOnlyThen) {
    const int limit = servers.clientsPerUser(GetParam());
    std::vector<std::shared_ptr<RemoteSession>> held;
    const auto room = [&] {
        try {
            held.push_back(connection.connect(connection.profile, {}));
            return true;
        } catch (const RemoteError& error) {
            EXPECT_EQ(error.errorCase(), RemoteError::Case::tooManyConnections);
            return false;
        }
    };
    // The server counts a closed session out once its process has ended, which it may learn after the
    // process is gone: an earlier test's sessions can hold the places for a moment.
    for (int n = 0; n < limit; ++n) {
        ASSERT_TRUE(eventually(room, 10s)) << "session " << n + 1 << " of " << limit << " was let in";
    }
    try {
        connection.connect(connection.profile, {});
        ADD_FAILURE() << "the server let one more session in";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), RemoteError::Case::tooManyConnections);
        EXPECT_STREQ(error.what(), "The server has too many connections open for this account. Downloads go "
                                   "on once one of them closes; to browse, try again then.");
        const TransferFailure failure = TransferCoordinator::classifyFailure(std::make_exception_ptr(error));
        EXPECT_EQ(failure, TransferFailure::retry(RetryReason::serverUnavailable));
    }
    // A session the sessions already held leave room for browses as before.
    EXPECT_FALSE(held.front()->listDirectory(servers.remotePath(GetParam(), "tree"), {}).empty());

    held.back()->close();
    held.pop_back();
    EXPECT_TRUE(eventually(room, 10s)) << "a session closed leaves room for the next";
    for (const auto& session : held) {
        session->close();
    }
    held.clear();

    // With no session logged in, a refused login is refused credentials.
    ServerConnection wrong(GetParam());
    auto store = std::make_shared<InMemoryCredentialStore>();
    store->save(ConnectionCredential::password(servers.password() + "-wrong"), wrong.profile.credentialID);
    try {
        serverConnector(GetParam(), store)(wrong.profile, {});
        ADD_FAILURE() << "a wrong password was let in";
    } catch (const RemoteError& error) {
        EXPECT_EQ(error.errorCase(), RemoteError::Case::authenticationFailed);
    }
}

// More downloads at once than the server lets the user log in: every job completes, none stops for its
// credentials. A folder's copies go on over the connections their session holds.
TEST_P(ConnectionLimitServerTests, JobsBeyondTheServersLimitWaitTheirTurnAndAllComplete) {
    start(3);
    std::vector<TransferJob> requests;
    for (const std::string& name : fileNames(8)) {
        requests.push_back(TransferJob::make(
            instance.id, servers.remotePath(GetParam(), servers.manyFilesFolder() + "/d00/e00/" + name),
            DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, name}, std::nullopt,
            RemoteEntryKind::file));
    }
    requests.push_back(
        TransferJob::make(instance.id, servers.remotePath(GetParam(), servers.manyFilesFolder() + "/d01"),
                          DownloadDestination{URL::fileURL(destination.string(), true), std::nullopt, "d01"},
                          std::nullopt, RemoteEntryKind::directory));
    const std::vector<UUID> ids = coordinator->enqueue(requests);
    const auto finished = coordinator->finished().take(600s);
    ASSERT_TRUE(finished) << "the jobs never finished";
    EXPECT_EQ(finished->completed.size(), requests.size());
    for (const TransferJob& stopped : finished->stopped) {
        ADD_FAILURE() << stopped.remotePath << ": " << stopped.statusDetail.value_or("");
    }
    std::size_t folderFiles = 0;
    for (const auto& item : fs::recursive_directory_iterator(destination / "d01")) {
        folderFiles += item.is_regular_file() && item.file_size() == 4096;
    }
    EXPECT_EQ(folderFiles, 200u);
}

// A connection window's browsing session holds one of the user's two places: the queued files go one after
// another through the other place, and none backs off while a download of theirs is working.
TEST_P(ConnectionLimitServerTests, BesideABrowsingSessionQueuedFilesTakeTheOtherPlaceWithoutBackingOff) {
    const std::shared_ptr<RemoteSession> browsing = connection.connect(connection.profile, {});
    const std::string tree = servers.remotePath(GetParam(), "tree");
    ASSERT_FALSE(browsing->listDirectory(tree, {}).empty());
    start(3);
    download(fileNames(12));
    EXPECT_EQ(log->messages(LogLevel::warning, "Retry scheduled").size(), 0u) << "no download backed off";
    EXPECT_FALSE(log->messages(LogLevel::notice, "Attempt waits for a session").empty())
        << "the server refused the downloads beyond its limit";
    EXPECT_EQ(census.made(), 1) << "one session carried every download";
    EXPECT_FALSE(browsing->listDirectory(tree, {}).empty()) << "the browsing session kept its place";
    coordinator->shutdown();
    browsing->close();
}

// The shared cases run against the other servers, in the protocols' own suites.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DownloadServerTests);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DownloadLinkServerTests);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DownloadOddNameServerTests);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DownloadResumeServerTests);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DownloadSourceChangeServerTests);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KeptSessionServerTests);

INSTANTIATE_TEST_SUITE_P(Servers, ConnectionLimitServerTests,
                         ::testing::Values(TestServer::proftpdLimited, TestServer::pureftpdLimited),
                         [](const auto& info) { return testName(info.param); });

} // namespace
} // namespace quillmere

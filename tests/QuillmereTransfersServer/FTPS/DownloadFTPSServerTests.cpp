/*
 * Runs the shared download suites against FTPS servers and adds one case about the server's idle
 * timeout. The one connector defined here serves every server, so a suite's server list alone
 * decides which kinds of FTPS server it meets. The idle case builds on the kept-session fixture:
 * one job leaves a session open, the server's timeout passes, and a second job has to get through
 * without a retry.
 */
#include "DownloadServerTestCases.h"
#include "KeptSessionServerTestCases.h"
#include "QuillmereFTPS/FTPSConnection.h"
#include "RefusedItemServerTestCases.h"

namespace quillmere {

// The server parameter has no name because explicit and implicit servers alike get the same
// connector.
RemoteConnector serverConnector(testing::TestServer, std::shared_ptr<CredentialReader> credentials) {
    return FTPSConnection::connector(std::move(credentials));
}

namespace {

// vsftpd drops a control connection idle for longer than its timeout; the next job takes the kept session
// all the same and must not notice.
class IdleTimeoutServerTests : public KeptSessionServerTests {};

// The limit of one leaves a single session to keep, so the second job can't pass by luck on
// another one that is still alive.
TEST_P(IdleTimeoutServerTests, AKeptSessionTheServerClosedIsReplacedWithoutAFailureOrAWait) {
    start(1);
    download(fileNames(1));
    // Without a session kept here the second job would simply connect afresh, and the rest would
    // prove nothing.
    ASSERT_EQ(census.open(), 1);
    // The extra second puts the pause past the server's timeout instead of level with it.
    std::this_thread::sleep_for(servers.idleSessionTimeout() + 1s);

    // Starts counting at 1, so this job fetches f01.bin and doesn't meet the first job's f00.bin
    // in the destination folder.
    const std::vector<UUID> ids = download(fileNames(1, 1));
    // A second attempt would mean that the coordinator had to rerun the job; the replacement must
    // happen within the first.
    EXPECT_EQ(worker->attempts(ids[0]), 1) << "no retry";
    const TransferJob done = queue->job(ids[0]).value();
    EXPECT_TRUE(done.state.is(TransferState::Case::completed));
    EXPECT_FALSE(done.statusDetail);
}

INSTANTIATE_TEST_SUITE_P(Servers, DownloadServerTests,
                         ::testing::Values(TestServer::ftpsExplicit, TestServer::ftpsImplicit,
                                           TestServer::ftpsMLSD, TestServer::proftpdExplicit,
                                           TestServer::proftpdImplicit, TestServer::pureftpdExplicit),
                         [](const auto& info) { return testName(info.param); });
// The MLSD server follows links instead of listing them.
INSTANTIATE_TEST_SUITE_P(Servers, DownloadLinkServerTests, ::testing::Values(TestServer::ftpsExplicit),
                         [](const auto& info) { return testName(info.param); });
// Cutting a transfer needs the server's session processes, which the one-process MLSD server does not have.
INSTANTIATE_TEST_SUITE_P(Servers, DownloadResumeServerTests,
                         ::testing::Values(TestServer::ftpsExplicit, TestServer::ftpsImplicit,
                                           TestServer::proftpdExplicit, TestServer::proftpdImplicit,
                                           TestServer::pureftpdExplicit),
                         [](const auto& info) { return testName(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, DownloadSourceChangeServerTests,
                         ::testing::Values(TestServer::ftpsExplicit, TestServer::ftpsMLSD),
                         [](const auto& info) { return testName(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, DownloadOddNameServerTests,
                         ::testing::Values(TestServer::ftpsExplicit, TestServer::ftpsMLSD),
                         [](const auto& info) { return testName(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, KeptSessionServerTests, ::testing::Values(TestServer::ftpsExplicit),
                         [](const auto& info) { return testName(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, RefusedItemServerTests,
                         ::testing::Values(TestServer::ftpsExplicit, TestServer::ftpsMLSD,
                                           TestServer::proftpdExplicit, TestServer::proftpdImplicit,
                                           TestServer::pureftpdExplicit),
                         [](const auto& info) { return testName(info.param); });
// Deriving from KeptSessionServerTests brings in its fixture but not its cases, so only the idle
// case runs against this server.
INSTANTIATE_TEST_SUITE_P(Servers, IdleTimeoutServerTests, ::testing::Values(TestServer::ftpsIdleTimeout),
                         [](const auto& info) { return testName(info.param); });

} // namespace
} // namespace quillmere

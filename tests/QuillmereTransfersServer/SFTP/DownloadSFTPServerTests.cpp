/*
 * Runs the shared download suites against SFTP servers. It has no cases of its own: it supplies
 * the SFTP connector and picks the servers for each suite, from sshd alone up to sshd, ProFTPD's
 * SFTP and rclone.
 */
#include "DownloadServerTestCases.h"
#include "KeptSessionServerTestCases.h"
#include "QuillmereSFTP/SFTPConnection.h"
#include "RefusedItemServerTestCases.h"

namespace quillmere {

// The server parameter goes unused, since the three servers are reached through the same kind of
// connector.
RemoteConnector serverConnector(testing::TestServer, std::shared_ptr<CredentialReader> credentials) {
    return SFTPConnection::connector(std::move(credentials));
}

namespace {

INSTANTIATE_TEST_SUITE_P(Servers, DownloadServerTests,
                         ::testing::Values(TestServer::sshd, TestServer::proftpdSFTP, TestServer::rclone),
                         [](const auto& info) { return testName(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, DownloadLinkServerTests, ::testing::Values(TestServer::sshd),
                         [](const auto& info) { return testName(info.param); });
// The same three servers as for the plain downloads, so each of them is also tested on resuming a
// cut transfer.
INSTANTIATE_TEST_SUITE_P(Servers, DownloadResumeServerTests,
                         ::testing::Values(TestServer::sshd, TestServer::proftpdSFTP, TestServer::rclone),
                         [](const auto& info) { return testName(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, DownloadSourceChangeServerTests, ::testing::Values(TestServer::sshd),
                         [](const auto& info) { return testName(info.param); });
INSTANTIATE_TEST_SUITE_P(Servers, DownloadOddNameServerTests, ::testing::Values(TestServer::sshd),
                         [](const auto& info) { return testName(info.param); });
// Against these servers the suite takes its SFTP branch, where a refused item stops the job
// instead of being skipped.
INSTANTIATE_TEST_SUITE_P(Servers, RefusedItemServerTests,
                         ::testing::Values(TestServer::sshd, TestServer::proftpdSFTP),
                         [](const auto& info) { return testName(info.param); });
// Reuse of sessions is tested on a single server here, as it is for FTPS.
INSTANTIATE_TEST_SUITE_P(Servers, KeptSessionServerTests, ::testing::Values(TestServer::sshd),
                         [](const auto& info) { return testName(info.param); });

} // namespace
} // namespace quillmere

#include "DownloadServerTestCases.h"
#include "QuillmereFTPS/FTPSConnection.h"

namespace quillmere {

RemoteConnector serverConnector(testing::TestServer, std::shared_ptr<CredentialReader> credentials) {
    return FTPSConnection::connector(std::move(credentials));
}

namespace {

INSTANTIATE_TEST_SUITE_P(Servers, DownloadServerTests,
                         ::testing::Values(TestServer::ftpsExplicit, TestServer::ftpsImplicit,
                                           TestServer::ftpsMLSD),
                         [](const auto& info) { return testName(info.param); });
// The MLSD server follows links instead of listing them.
INSTANTIATE_TEST_SUITE_P(Servers, DownloadLinkServerTests, ::testing::Values(TestServer::ftpsExplicit),
                         [](const auto& info) { return testName(info.param); });
// Cutting a transfer needs the server's session processes, which the one-process MLSD server does not have.
INSTANTIATE_TEST_SUITE_P(Servers, DownloadResumeServerTests,
                         ::testing::Values(TestServer::ftpsExplicit, TestServer::ftpsImplicit),
                         [](const auto& info) { return testName(info.param); });

} // namespace
} // namespace quillmere

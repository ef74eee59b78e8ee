#include "FTPSServerTestSupport.h"
#include "QuillmereCore/RemoteError.h"
#include "support/InMemoryCredentialStore.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

// What a refused login means to the connector: the server's limit of sessions while another connection with
// the same credentials is logged in, refused credentials once none is.
namespace quillmere {
namespace {

using testing::TestServer;
using testing::TestServers;

// The case of the RemoteError the operation fails with, by name; none when it succeeds.
std::optional<std::string> failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RemoteError& error) {
        return std::string(RemoteError::caseName(error.errorCase()));
    }
    return std::nullopt;
}

class FTPSChangedPasswordOnServer : public ::testing::TestWithParam<TestServer> {};

// The server stops taking a password (changed, or the account locked or expired) and the connections logged
// in with it end. Nothing with that password is logged in any more: the browsing session's next listing, a
// download's reconnection and a new connection all read the refusal as refused credentials, however many
// sessions were logged in with it before.
TEST_P(FTPSChangedPasswordOnServer, ARefusalWithNoOtherConnectionLoggedInIsRefusedCredentials) {
    const TestServer server = GetParam();
    const TestServers& servers = TestServers::get();
    const std::string password = "first-" + servers.password();
    testing::ServerLogin login(server, password);
    ConnectionProfile profile = testing::ftpsProfile(server);
    profile.username = login.user();
    auto store = std::make_shared<testing::InMemoryCredentialStore>();
    store->save(ConnectionCredential::password(password), profile.credentialID);
    const RemoteConnector connect = FTPSConnection::connector(store);

    const auto browsing = connect(profile, {});
    const auto downloading = connect(profile, {});
    const std::string folder = servers.remotePath(server, "tree");
    ASSERT_FALSE(browsing->listDirectory(folder).empty());
    const auto file = downloading->openFile(servers.remotePath(server, servers.bigFile().relativePath));
    std::uint64_t offset = file->read(0, 65536).get().size();
    ASSERT_GT(offset, 0u);

    login.changePassword("second-" + servers.password());
    ASSERT_GE(servers.killConnectionsOf(server, ::getpid()), 2u) << "the sessions' connections were cut";

    EXPECT_EQ(failureOf([&] { browsing->listDirectory(folder); }), "authenticationFailed");
    // The transfer that was cut fails as a cut transfer does, unless the reader had to connect again for
    // the block it asked for; the read after it connects again.
    std::optional<std::string> cut;
    bool ended = false;
    while (!cut && !ended) {
        cut = failureOf([&] {
            const Bytes block = file->read(offset, 65536).get();
            ended = block.empty();
            offset += block.size();
        });
    }
    ASSERT_FALSE(ended) << "the whole file arrived over a cut connection";
    EXPECT_NE(cut, "tooManyConnections");
    EXPECT_EQ(failureOf([&] { file->read(offset, 65536).get(); }), "authenticationFailed");
    EXPECT_EQ(failureOf([&] { connect(profile, {}); }), "authenticationFailed");

    file->close();
    downloading->close();
    browsing->close();
}

INSTANTIATE_TEST_SUITE_P(Servers, FTPSChangedPasswordOnServer,
                         ::testing::Values(TestServer::pureftpdExplicit, TestServer::proftpdExplicit),
                         [](const auto& info) { return testing::testNameOf(info.param); });

} // namespace
} // namespace quillmere

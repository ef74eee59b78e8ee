/*
 * Lists directories on loopback SFTP and explicit FTPS servers through the model's own connector,
 * and checks when a certificate question reaches the model. The listing comes back as a future
 * while the test thread stays free to answer the question, and waits are limited to 60 seconds.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "support/ui/LoopbackConnections.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::waitUntil;

// The application's own connector against the loopback servers, with the credential in the model's keyring.
class DefaultConnectorServer : public testing::LoopbackModelTest {
protected:
    ConnectionProfile profile(ConnectionProtocol protocol, TestServer server) {
        return testing::loopbackProfile(model, protocol, server);
    }
    std::future<std::size_t> listOnEngineThread(const ConnectionProfile& profile) {
        return testing::listOnEngineThread(model, profile);
    }
};

TEST_F(DefaultConnectorServer, AProfileTrustingTheHostKeyListsTheServer) {
    ConnectionProfile sftp = profile(ConnectionProtocol::sftp, TestServer::sshd);
    // The server's real key goes into the profile beforehand, so the listing can succeed without a
    // question being raised.
    sftp.trustedHostKey = servers.hostKey(testing::SSHHostKeyType::ed25519).line;
    sftp.defaultRemoteDirectory = "/";
    auto listing = listOnEngineThread(sftp);
    // The bounded wait comes first because get() on its own would block without limit if the
    // connection hung.
    ASSERT_EQ(listing.wait_for(60s), std::future_status::ready);
    EXPECT_GT(listing.get(), 0u);
    EXPECT_TRUE(model.certificateApprovals().requests().empty());
}

TEST_F(DefaultConnectorServer, ASelfSignedCertificateRaisesOneQuestion) {
    const ConnectionProfile ftps = profile(ConnectionProtocol::ftpsExplicit, TestServer::ftpsExplicit);
    QuillmereModelTestAccess::setProfiles(model, {ftps});

    // The approval comes first on purpose: the second connection must ask again, which shows that
    // the earlier answer was not kept for the same profile and certificate. Two connections
    // therefore log two requests.
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "refused");
        auto listing = listOnEngineThread(ftps);
        ASSERT_TRUE(waitUntil([&] { return !model.certificateApprovals().requests().empty(); }, 60s));
        // A copy is needed, as answering the request removes it from the list.
        const auto request = model.certificateApprovals().requests().front();
        EXPECT_EQ(request.certificate.der(), servers.certificateDER(TestServer::ftpsExplicit));
        EXPECT_EQ(request.profile, ftps);
        model.certificateApprovals().resolve(request.id, trusted);

        ASSERT_TRUE(waitUntil([&] { return testing::isReady(listing); }, 60s));
        if (trusted) {
            EXPECT_GT(listing.get(), 0u);
        } else {
            try {
                // get() rethrows the listing's error on this thread, so the line after it is
                // reached only if the refused connection succeeded.
                listing.get();
                ADD_FAILURE() << "a refused certificate must fail the connection";
            } catch (const RemoteError& error) {
                // The FTPS client's answer to a refusal: the certificate "was not approved".
                EXPECT_EQ(error, RemoteError::tlsCertificateInvalid());
            }
        }
        EXPECT_TRUE(model.certificateApprovals().requests().empty()) << "one question per connection";
    }
    EXPECT_EQ(fakes.log->messages(LogLevel::notice, "Requesting TLS certificate approval").size(), 2u);
}

} // namespace
} // namespace quillmere

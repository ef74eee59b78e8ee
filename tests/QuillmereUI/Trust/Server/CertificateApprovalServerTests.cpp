#include "QuillmereCore/ConnectionCredential.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/Json.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Trust/CertificateApprovalView.h"
#include "support/TestServers.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <QPushButton>
#include <QTest>
#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServers;
using testing::waitUntil;

// The loopback FTPS server's self-signed certificate, met by the application's own connector.
class CertificateApprovalServer : public ::testing::Test {
protected:
    const TestServers& servers = TestServers::get();
    testing::ModelTestServices fakes;
    QuillmereModel model{fakes.services()};

    ConnectionProfile storedProfile() {
        ConnectionProfile profile = ConnectionProfile::make(
            UUID::random(), "Loopback FTPS", servers.host(), servers.port(TestServer::ftpsExplicit),
            servers.user(), ConnectionProtocol::ftpsExplicit, AuthenticationMethod::password, UUID::random(),
            servers.remoteRoot(TestServer::ftpsExplicit), 2);
        model.credentials()->save(ConnectionCredential::password(servers.password()), profile.credentialID);
        model.connections()->save(profile);
        QuillmereModelTestAccess::setProfiles(model, model.connections()->viewState().profiles);
        return profile;
    }

    // Connects and lists the starting folder on an engine thread, as a browser or a download would.
    std::future<std::size_t> list(const ConnectionProfile& profile) {
        return std::async(std::launch::async, [connector = model.connector(), profile] {
            const auto session = connector(profile, {});
            const std::size_t count = session->listDirectory(profile.defaultRemoteDirectory).size();
            session->close();
            return count;
        });
    }

    static bool ready(std::future<std::size_t>& listing) {
        return listing.wait_for(0s) == std::future_status::ready;
    }
};

TEST_F(CertificateApprovalServer, OneQuestionForTwoAttemptsAndOneApprovalForAllThatFollow) {
    const ConnectionProfile profile = storedProfile();
    auto first = list(profile);
    auto second = list(profile);
    ASSERT_TRUE(waitUntil([&] { return !model.certificateApprovals().requests().empty(); }, 60s));
    const CertificateApprovalRequest request = model.certificateApprovals().requests().front();
    ASSERT_TRUE(waitUntil([&] { return model.certificateApprovals().waiterCount(request.id) == 2; }, 60s));
    EXPECT_EQ(model.certificateApprovals().requests().size(), 1u) << "both attempts wait on one question";
    EXPECT_EQ(request.certificate.der(), servers.certificateDER(TestServer::ftpsExplicit));

    // Trusting stores the approval in the profile, then answers the question.
    QWidget window;
    window.show();
    CertificateApprovalView sheet(
        request, model.certificateApprovals(),
        [&] {
            model.connections()->saveCertificateApproval(request.certificate, request.profile);
            model.certificateApprovals().resolve(request.id, true);
        },
        &window);
    sheet.open();
    QTest::mouseClick(sheet.findChild<QPushButton*>("tls-certificate-trust"), Qt::LeftButton);
    EXPECT_FALSE(sheet.isVisible());

    ASSERT_TRUE(waitUntil([&] { return ready(first) && ready(second); }, 60s));
    EXPECT_GT(first.get(), 0u);
    EXPECT_GT(second.get(), 0u);
    const Json saved = Json::parse(readFile(model.connections()->url()));
    std::size_t approvals = 0;
    for (const auto& [id, record] : saved.at("records").items()) {
        approvals += record.at("profile").value("tlsCertificateApprovals", Json::array()).size();
    }
    EXPECT_EQ(approvals, 1u) << saved.dump();

    const auto stored = model.connections()->viewState().profiles;
    ASSERT_EQ(stored.size(), 1u);
    auto third = list(stored.front());
    ASSERT_TRUE(waitUntil([&] { return ready(third); }, 60s));
    EXPECT_GT(third.get(), 0u);
    EXPECT_TRUE(model.certificateApprovals().requests().empty());
    EXPECT_EQ(fakes.log->messages(LogLevel::notice, "Requesting TLS certificate approval").size(), 2u)
        << "the two first attempts asked; the third, with the approval stored, did not";
}

} // namespace
} // namespace quillmere

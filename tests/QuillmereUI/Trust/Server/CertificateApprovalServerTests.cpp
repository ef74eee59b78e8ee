/*
 * Runs real FTPS listings against the loopback server to check that attempts meeting the same
 * unapproved certificate share one question, and that the stored approval covers a later attempt.
 * The listings run on an engine thread while the test body waits with waitUntil, answers through
 * the sheet's own button, and then reads the result back from the connection store's file and from
 * its view state.
 */
#include "QuillmereCore/DurableFile.h"
#include "QuillmereCore/Json.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "QuillmereUI/Trust/CertificateApprovalView.h"
#include "QuillmereUI/Trust/TrustSheets.h"
#include "support/ui/LoopbackConnections.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <future>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::waitUntil;

// The loopback FTPS server's self-signed certificate, met by the application's own connector.
class CertificateApprovalServer : public testing::LoopbackModelTest {
protected:
    // The profile goes into the store first, and the model's own list is then set from the store's
    // view state, so both hold the same profile before a listing starts.
    ConnectionProfile storedProfile() {
        const ConnectionProfile profile = testing::loopbackProfile(model, ConnectionProtocol::ftpsExplicit,
                                                                   TestServer::ftpsExplicit, "Loopback FTPS");
        model.connections()->save(profile);
        QuillmereModelTestAccess::setProfiles(model, model.connections()->viewState().profiles);
        return profile;
    }
};

TEST_F(CertificateApprovalServer, OneQuestionForTwoAttemptsAndOneApprovalForAllThatFollow) {
    const ConnectionProfile profile = storedProfile();
    auto first = testing::listOnEngineThread(model, profile);
    auto second = testing::listOnEngineThread(model, profile);
    ASSERT_TRUE(waitUntil([&] { return !model.certificateApprovals().requests().empty(); }, 60s));
    const CertificateApprovalRequest request = model.certificateApprovals().requests().front();
    // The question can appear before the second attempt has got that far. Without waiting for both
    // waiters, the size check below could pass with only one attempt asking.
    ASSERT_TRUE(waitUntil([&] { return model.certificateApprovals().waiterCount(request.id) == 2; }, 60s));
    EXPECT_EQ(model.certificateApprovals().requests().size(), 1u) << "both attempts wait on one question";
    EXPECT_EQ(request.certificate.der(), servers.certificateDER(TestServer::ftpsExplicit));

    // The sheet as the connection window shows it: trusting stores the approval through the model.
    QWidget window;
    window.show();
    // QPointer turns null when the sheet is deleted, which is what the wait below looks for.
    QPointer<CertificateApprovalView> sheet = openCertificateSheet(model, request, &window);
    QTest::mouseClick(sheet->findChild<QPushButton*>("tls-certificate-trust"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !sheet; }, 60s)) << "the sheet goes once the question is answered";
    EXPECT_EQ(fakes.log->messages(LogLevel::notice, "Saved TLS certificate approval").size(), 1u);

    ASSERT_TRUE(waitUntil([&] { return testing::isReady(first) && testing::isReady(second); }, 60s));
    EXPECT_GT(first.get(), 0u);
    EXPECT_GT(second.get(), 0u);
    const Json saved = Json::parse(readFile(model.connections()->url()));
    std::size_t approvals = 0;
    // Counted from the file on disk; a record without the approvals key adds 0 through the empty
    // array default.
    for (const auto& [id, record] : saved.at("records").items()) {
        approvals += record.at("profile").value("tlsCertificateApprovals", Json::array()).size();
    }
    EXPECT_EQ(approvals, 1u) << saved.dump();

    const auto stored = model.connections()->viewState().profiles;
    ASSERT_EQ(stored.size(), 1u);
    // The profile is read back from the store because the local copy was taken before the approval
    // was given.
    auto third = testing::listOnEngineThread(model, stored.front());
    ASSERT_TRUE(waitUntil([&] { return testing::isReady(third); }, 60s));
    EXPECT_GT(third.get(), 0u);
    EXPECT_TRUE(model.certificateApprovals().requests().empty());
    EXPECT_EQ(fakes.log->messages(LogLevel::notice, "Requesting TLS certificate approval").size(), 2u)
        << "the two first attempts asked; the third, with the approval stored, did not";
}

} // namespace
} // namespace quillmere

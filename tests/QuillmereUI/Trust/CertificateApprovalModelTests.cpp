#include "QuillmereTransfers/TransferTestFixtures.h"
#include "QuillmereUI/Trust/CertificateApprovalModel.h"
#include "support/TestCertificate.h"
#include "support/ui/RunTask.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::runPosted;
using testing::runToEnd;

struct Question {
    ConnectionProfile profile;
    TLSCertificate certificate;
};

Question question() {
    ConnectionProfile profile = testing::makeProfile("ftp.example.com");
    profile.connectionProtocol = ConnectionProtocol::ftpsExplicit;
    profile.port = 21;
    return {profile, TLSCertificate(testing::makeTestCertificate().der, TLSCertificate::Issue::untrusted)};
}

TEST(CertificateApprovalModel, CallersOfTheSameQuestionShareOneRequestAndOneAnswer) {
    CertificateApprovalModel model;
    const Question asked = question();
    Question otherPort = asked;
    otherPort.profile.port = 2121;
    Question otherCertificate = asked;
    otherCertificate.certificate = question().certificate;
    Question otherProfile = asked;
    otherProfile.profile.id = UUID::random();

    auto first = model.request(asked.profile, asked.certificate, {});
    auto joined = model.request(asked.profile, asked.certificate, {});
    auto second = model.request(otherPort.profile, otherPort.certificate, {});
    auto third = model.request(otherCertificate.profile, otherCertificate.certificate, {});
    auto fourth = model.request(otherProfile.profile, otherProfile.certificate, {});
    const auto requests = model.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].profile, asked.profile);
    EXPECT_EQ(model.waiterCount(requests[0].id), 2u);
    EXPECT_EQ(requests[1].profile, otherPort.profile);

    model.setError("Could not save certificate approval.");
    model.resolve(requests[0].id, true);
    EXPECT_EQ(model.requests().size(), 3u);
    EXPECT_EQ(model.requests()[0].id, requests[1].id) << "the next question comes forward";
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_TRUE(runToEnd(std::move(first)));
    EXPECT_TRUE(runToEnd(std::move(joined)));
    const auto pending = model.requests();
    for (const auto& request : pending) {
        model.resolve(request.id, false);
    }
    EXPECT_FALSE(runToEnd(std::move(second)));
    EXPECT_FALSE(runToEnd(std::move(third)));
    EXPECT_FALSE(runToEnd(std::move(fourth)));
}

TEST(CertificateApprovalModel, ACallerWhoseStopIsRequestedLeavesWithFalse) {
    CertificateApprovalModel model;
    const Question asked = question();
    std::stop_source leaving;
    std::stop_source staying;
    auto leaver = model.request(asked.profile, asked.certificate, leaving.get_token());
    auto stayer = model.request(asked.profile, asked.certificate, staying.get_token());
    const UUID requestID = model.requests().at(0).id;

    leaving.request_stop();
    EXPECT_FALSE(runToEnd(std::move(leaver)));
    EXPECT_EQ(model.requests().size(), 1u) << "the other caller still waits";
    EXPECT_EQ(model.waiterCount(requestID), 1u);

    QSignalSpy requestsChanged(&model, &CertificateApprovalModel::requestsChanged);
    staying.request_stop();
    EXPECT_FALSE(runToEnd(std::move(stayer)));
    EXPECT_TRUE(model.requests().empty()) << "its last caller gone, the question goes";
    EXPECT_EQ(requestsChanged.count(), 1);

    std::stop_source stopped;
    stopped.request_stop();
    EXPECT_FALSE(runToEnd(model.request(asked.profile, asked.certificate, stopped.get_token())));
    EXPECT_TRUE(model.requests().empty()) << "a caller stopped before asking queues nothing";
    model.resolve(UUID::random(), true);
    runPosted();
}

TEST(CertificateApprovalModel, SettersSignalOnlyAChange) {
    CertificateApprovalModel model;
    QSignalSpy saving(&model, &CertificateApprovalModel::isSavingChanged);
    QSignalSpy error(&model, &CertificateApprovalModel::errorChanged);
    model.setSaving(true);
    model.setSaving(true);
    model.setError("failed");
    model.setError("failed");
    EXPECT_EQ(saving.count(), 1);
    EXPECT_EQ(error.count(), 1);
}

} // namespace
} // namespace quillmere

/*
 * Checks how the model turns a certificate problem met during a connection into a question for the
 * user, and how the answer gets back. The first test calls the model directly with profiles and
 * snapshots set through a test-only accessor, covering when a question is asked at all. The others
 * call the approval handler from a separate thread, where it blocks until there is an answer, a
 * stop request or no model any more. Requests and their waiters are read from the model's approval
 * list, which changes some time after the calling thread acts, hence the polling with waitUntil.
 */
#include "QuillmereTransfers/Job/TransferTestFixtures.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "support/TestCertificate.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/QuillmereModelTestAccess.h"
#include "support/ui/RunTask.h"

#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::ModelTestServices;
using testing::runToEnd;
using testing::waitUntil;
using Access = QuillmereModelTestAccess;

ConnectionProfile ftpsProfile() {
    ConnectionProfile profile = testing::makeProfile("ftp.example.com", "ann");
    profile.connectionProtocol = ConnectionProtocol::ftpsExplicit;
    profile.port = 21;
    return profile;
}

// The certificate's issue is that it is untrusted, which leaves the decision to the user's
// approval.
TLSCertificate untrustedCertificate() {
    return TLSCertificate(testing::makeTestCertificate().der, TLSCertificate::Issue::untrusted);
}

// The asking connection carries a copy of its profile that may be out of date. The model compares
// it with what it holds now and either answers by itself or asks about the current version.
TEST(CertificateApprovalRequests, AskOnlyWhenTheCurrentProfileStillNeedsTheAnswer) {
    const ConnectionProfile asked = ftpsProfile();
    const TLSCertificate certificate = untrustedCertificate();
    // All three variants keep the identifier of the asked profile. A new name still means the same
    // server, so the question stands; a new host makes it pointless; a stored approval answers it.
    ConnectionProfile renamed = asked;
    renamed.name = "Renamed meanwhile";
    ConnectionProfile moved = asked;
    moved.host = "elsewhere.example.com";
    ConnectionProfile approved = asked;
    approved.approveCertificate(certificate.der());
    // A snapshot with one instance that carries the given profile, for the rows where no saved
    // profile exists and the model has to find it among the running instances.
    const auto instanceOf = [](const ConnectionProfile& profile) {
        TransferQueueSnapshot snapshot;
        snapshot.instances.push_back(ConnectionInstance(UUID::random(), profile, 2));
        return snapshot;
    };
    struct Case {
        const char* name;
        std::function<void(QuillmereModel&)> arrange;
        std::optional<ConnectionProfile> questionAbout; // none: answered without a question
        bool answer;                                    // without a question; with one, the user's
    };
    const Case cases[] = {
        {"shut down",
         [&](QuillmereModel& m) {
             // The matching profile is present, so without the shutdown flag this row would lead
             // to a question. Only the flag accounts for the false.
             Access::setProfiles(m, {asked});
             Access::setDidShutDown(m, true);
         },
         std::nullopt, false},
        {"profile gone", [](QuillmereModel&) {}, std::nullopt, false},
        {"server changed", [&](QuillmereModel& m) { Access::setProfiles(m, {moved}); }, std::nullopt, false},
        {"server of the instance changed",
         [&](QuillmereModel& m) { Access::setTransfers(m, instanceOf(moved)); }, std::nullopt, false},
        {"already approved", [&](QuillmereModel& m) { Access::setProfiles(m, {approved}); }, std::nullopt,
         true},
        {"saved profile", [&](QuillmereModel& m) { Access::setProfiles(m, {renamed}); }, renamed, true},
        {"running instance", [&](QuillmereModel& m) { Access::setTransfers(m, instanceOf(renamed)); },
         renamed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelTestServices fakes;
        QuillmereModel model(fakes.services());
        c.arrange(model);

        // The coroutine is started but not completed here, because a question stays open until
        // resolve is called further down. Running it to its end at this point would wait for an
        // answer nobody gives.
        auto question = model.requestCertificateApproval(asked, certificate, {});
        const auto notices = fakes.log->messages(LogLevel::notice);
        if (!c.questionAbout) {
            EXPECT_EQ(runToEnd(std::move(question)), c.answer);
            EXPECT_TRUE(model.certificateApprovals().requests().empty());
            EXPECT_TRUE(notices.empty());
            continue;
        }
        // The record names the profile by identifier and the certificate by fingerprint, nothing else.
        EXPECT_EQ(notices, std::vector<std::string>{
                               "Requesting TLS certificate approval profile=" + asked.id.uuidString() +
                               " SHA256=" + certificate.sha256Fingerprint()});
        // A copy of the list, so that requests[0] stays valid while resolve works on the model's
        // own list.
        const auto requests = model.certificateApprovals().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].profile, *c.questionAbout) << "the current profile, not the asking copy";
        EXPECT_EQ(requests[0].certificate, certificate);
        // The saved profile row answers true and the running instance row false, which shows that
        // the user's answer is passed on in both directions.
        model.certificateApprovals().resolve(requests[0].id, c.answer);
        EXPECT_EQ(runToEnd(std::move(question)), c.answer);
    }
}

// The FTPS client's side: an engine thread calling the model's approval callback.
struct ConnectionAttempt {
    // A future from std::async blocks in its destructor until the thread has finished. An attempt
    // must therefore be stopped, answered or released by the model before it goes out of scope, or
    // the test hangs.
    std::stop_source stop;
    std::future<bool> answer;

    ConnectionAttempt(CertificateApprovalHandler handler, ConnectionProfile profile,
                      TLSCertificate certificate) {
        // The thread owns its handler, profile and certificate and holds only a token of the stop
        // source, so it uses nothing of the caller's locals.
        answer =
            std::async(std::launch::async, [handler = std::move(handler), profile = std::move(profile),
                                            certificate = std::move(certificate), stop = stop.get_token()] {
                return handler(profile, certificate, stop);
            });
    }
    // Polls with a zero timeout and leaves the result in place. It must not be called after
    // answer.get(), which empties the future.
    bool ended() const { return answer.wait_for(0s) == std::future_status::ready; }
};

TEST(CertificateApprovalRequests, AStoppedAttemptGetsFalseAtOnceAndLeavesNoRequest) {
    ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    const ConnectionProfile profile = ftpsProfile();
    Access::setProfiles(model, {profile});
    const TLSCertificate certificate = untrustedCertificate();
    ConnectionAttempt first(model.certificateApprovalHandler(), profile, certificate);
    ConnectionAttempt second(model.certificateApprovalHandler(), profile, certificate);
    // Two attempts with the same profile and certificate share one request with two waiters. The
    // size is tested first, so requests[0] is not read from an empty list.
    ASSERT_TRUE(waitUntil([&] {
        const auto& requests = model.certificateApprovals().requests();
        return requests.size() == 1 && model.certificateApprovals().waiterCount(requests[0].id) == 2;
    }));
    const UUID requestID = model.certificateApprovals().requests()[0].id;

    first.stop.request_stop();
    // get blocks this thread, so the stopped attempt must be able to return false without any help
    // from it. The model's waiter count follows later and is polled for.
    EXPECT_FALSE(first.answer.get());
    EXPECT_TRUE(waitUntil([&] { return model.certificateApprovals().waiterCount(requestID) == 1; }));
    EXPECT_FALSE(second.ended()) << "the other attempt still waits for the user";

    second.stop.request_stop();
    EXPECT_FALSE(second.answer.get());
    EXPECT_TRUE(waitUntil([&] { return model.certificateApprovals().requests().empty(); }));
}

TEST(CertificateApprovalRequests, AModelThatIsGoneAnswersFalse) {
    ModelTestServices fakes;
    auto model = std::make_unique<QuillmereModel>(fakes.services());
    const ConnectionProfile profile = ftpsProfile();
    Access::setProfiles(*model, {profile});
    const CertificateApprovalHandler handler = model->certificateApprovalHandler();

    ConnectionAttempt waiting(handler, profile, untrustedCertificate());
    ASSERT_TRUE(waitUntil([&] { return model->certificateApprovals().requests().size() == 1; }));
    // Destroys the model while a thread is waiting in its handler. No stop is requested, so the
    // end of the model alone has to release that thread with false.
    model.reset();
    ASSERT_TRUE(waitUntil([&] { return waiting.ended(); }));
    EXPECT_FALSE(waiting.answer.get());

    // The handler outlives the model it came from, and a call made after the model is gone must
    // return false as well instead of waiting.
    ConnectionAttempt late(handler, profile, untrustedCertificate());
    EXPECT_FALSE(late.answer.get());
}

} // namespace
} // namespace quillmere

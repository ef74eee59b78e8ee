#include "QuillmereTransfers/TransferTestFixtures.h"
#include "QuillmereUI/AppModel/QuillmereModel.h"
#include "support/ui/ModelTestServices.h"
#include "support/ui/QuillmereModelTestAccess.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::ModelTestServices;
using Access = QuillmereModelTestAccess;

TEST(DiagnosticSummary, AnEmptyModelGivesFourLines) {
    ModelTestServices fakes;
    const QuillmereModel model(fakes.services());
    EXPECT_EQ(model.diagnosticSummary(), "Saved profiles: 0\n"
                                         "Instances: 0, jobs: 0\n"
                                         "Keep awake: true\n"
                                         "Finish alerts: notification=true sound=complete authorization=0");
}

TEST(DiagnosticSummary, DescribesProfilesAndJobsOneLineEach) {
    ModelTestServices fakes;
    fakes.defaults->set("keepAwake", false);
    fakes.defaults->set("playSoundWhenFinished", false);
    QuillmereModel model(fakes.services());
    Access::setNotificationStatus(model, NotificationAuthorization::authorized);

    ConnectionProfile profile = testing::makeProfile("files.example.com", "ann");
    profile.id = *UUID::parse("11111111-2222-3333-4444-555555555555");
    profile.concurrencyLimit = 4;
    const ConnectionInstance instance(*UUID::parse("AAAAAAAA-0000-0000-0000-000000000001"), profile, 4);
    TransferJob waiting = testing::makeJob(instance.id);
    waiting.id = *UUID::parse("BBBBBBBB-0000-0000-0000-000000000001");
    waiting.durableByteCount = 10;
    waiting.consecutiveFailureCount = 2;
    waiting.state = TransferState::waitingToRetry(Date{800000000.5}, RetryReason::connectionLost);
    TransferJob stopped = testing::makeJob(instance.id, "/srv/a.txt", "a.txt");
    stopped.id = *UUID::parse("BBBBBBBB-0000-0000-0000-000000000002");
    stopped.destination.directory = URL::fileURL("/home/ann/New\nFolder", true);
    stopped.state = TransferState::needsAttention(TransferIssue::diskFull);
    Access::setProfiles(model, {profile});
    Access::setTransfers(model, TransferQueueSnapshot{1, {instance}, {waiting, stopped}});

    EXPECT_EQ(
        model.diagnosticSummary(),
        "Saved profiles: 1\n"
        "Instances: 1, jobs: 2\n"
        "Keep awake: false\n"
        "Finish alerts: notification=true sound=off authorization=2\n"
        "profile=11111111-2222-3333-4444-555555555555 protocol=sftp host=files.example.com port=22 "
        "authentication=password usernameConfigured=true trustedSSHKey=false concurrencyLimit=4\n"
        "job=BBBBBBBB-0000-0000-0000-000000000001 instance=AAAAAAAA-0000-0000-0000-000000000001 "
        "state=waitingToRetry(at: 800000000.5, reason: connectionLost) durableBytes=10 failures=2 "
        "destination=/home/ann/Downloads/report.pdf\n"
        "job=BBBBBBBB-0000-0000-0000-000000000002 instance=AAAAAAAA-0000-0000-0000-000000000001 "
        "state=needsAttention(diskFull) durableBytes=0 failures=0 destination=/home/ann/New\\nFolder/a.txt");
}

} // namespace
} // namespace quillmere

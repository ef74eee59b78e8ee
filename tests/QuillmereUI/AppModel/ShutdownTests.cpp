/*
 * Checks the order in which a model shuts down, what it has written to its log by then, and which
 * job states count as a download in progress. The first test parks the coordinator's shutdown in a
 * held pool executor and inspects the model halfway, when some parts have already stopped and
 * others must still wait. The remaining tests read a real log file and set the published transfers
 * directly.
 */
#include "ModelFixture.h"
#include "QuillmereCore/DurableFile.h"
#include "QuillmereLogging/FileLogWriter.h"
#include "support/TestCertificate.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace quillmere {
namespace {

TEST(QuillmereModelShutdown, StopsEverythingAndRefusesOpenCertificateQuestionsOnlyOnceTheCoordinatorStopped) {
    const ConnectionInstance instance = testing::makeInstance();
    const TransferJob job = testing::makeJob(instance.id);
    ModelWithQueue m(queueOf({instance}, {job}));
    runToEnd(m.model->start());
    // The attempt has to be running before shutdown begins; otherwise finding no running attempts
    // at the end would prove nothing.
    ASSERT_TRUE(m.worker->waitRunning(job.id));
    ConnectionProfile ftps = testing::makeProfile();
    ftps.connectionProtocol = ConnectionProtocol::ftpsImplicit;
    const TLSCertificate certificate(testing::makeTestCertificate().der, TLSCertificate::Issue::untrusted);
    auto question = m.model->certificateApprovals().request(ftps, certificate, {});
    // Stands in for a delivery that ends only when it is told to stop. The stop callback resumes
    // the continuation that the task awaits, and it stays registered during the wait because it
    // lives in the suspended coroutine.
    const TaskHandle delivery = TaskHandle::start([](std::stop_token stop) -> QCoro::Task<> {
        const auto stopped = std::make_shared<Continuation<>>();
        std::stop_callback onStop(stop, [stopped] { stopped->resume(); });
        co_await *stopped;
    });
    Access::addPromiseTask(*m.model, UUID::random(), delivery);
    QSignalSpy shutDown(m.model.get(), &QuillmereModel::didShutDownChanged);
    auto pool = std::make_shared<HeldPoolExecutor>();
    // Installed after the start has finished, so the first work held here belongs to the shutdown.
    ScopedPoolExecutor seam(pool);

    const auto stopped = launch(m.model->shutdown());
    ASSERT_TRUE(pool->waitForHeld(1)); // the coordinator's shutdown
    EXPECT_TRUE(m.model->didShutDown());
    EXPECT_EQ(shutDown.count(), 1);
    EXPECT_FALSE(m.model->hasStarted());
    EXPECT_TRUE(m.fakes.network->cancelled());
    EXPECT_TRUE(delivery.isCancelled());
    // The question stays open while the coordinator is still stopping, and releasing that work
    // below is what lets it be refused.
    EXPECT_EQ(m.model->certificateApprovals().requests().size(), 1u);
    pool->release(0);
    ASSERT_TRUE(waitUntil([&] { return m.model->certificateApprovals().requests().empty(); }));
    // The caller that asked gets false, an ordinary refusal, so it is not left waiting.
    EXPECT_FALSE(runToEnd(std::move(question)));
    ASSERT_TRUE(testing::releaseUntil(*pool, [&] { return *stopped; }));

    EXPECT_EQ(m.model->coordinator()->runningAttempts(), 0u);
    EXPECT_FALSE(m.fakes.keepAwake->held());
    EXPECT_EQ(m.fakes.log->messages(LogLevel::info, "Application shutdown complete").size(), 1u);
    // A stopped model starts nothing again.
    m.model->networkChanged();
    EXPECT_EQ(m.fakes.sleeper->sleeping(), 0u);
}

TEST(QuillmereModelShutdown, PutsItsLastLineInTheDaysLogFileBeforeItReturns) {
    testing::ModelTestServices fakes;
    const auto logs = fakes.dataFolder() / "Logs";
    const auto writer = std::make_shared<FileLogWriter>(FileLogWriterConfiguration{logs, fakes.defaults, {}});
    writer->setEnabled(true);
    auto services = fakes.services();
    services.logWriter = writer;
    QuillmereModel model(services);

    runToEnd(model.shutdown());

    // The file is read as soon as shutdown returns, with no further wait, so the closing line must
    // already have reached the disk.
    const auto files = FileLogWriter::logFiles(logs);
    ASSERT_EQ(files.size(), 1u);
    const std::string day = readFile(files.front());
    EXPECT_NE(day.find("Application shutdown complete"), std::string::npos);
    EXPECT_NE(day.find("Stopping transfer coordinator"), std::string::npos);
}

TEST(QuillmereModelShutdown, DownloadsAreInProgressWhileAJobIsQueuedTransferringPausingOrRemoving) {
    const TransferJob job = testing::makeJob(UUID::random());
    struct Case {
        TransferState state;
        bool inProgress;
    };
    // A job waiting to retry does not count here, although it does shorten the refresh pause. The
    // two questions use different sets of states.
    const Case cases[] = {
        {TransferState::queued(), true},
        {TransferState::transferring(UUID::random()), true},
        {TransferState::pausing(UUID::random()), true},
        {TransferState::removing(UUID::random()), true},
        {TransferState::waitingToRetry(Date{700000100}, RetryReason::connectionLost), false},
        {TransferState::paused(), false},
        {TransferState::needsAttention(TransferIssue::diskFull), false},
        {TransferState::completed(URL::fileURL("/tmp/report.pdf")), false},
    };
    testing::ModelTestServices fakes;
    QuillmereModel model(fakes.services());
    EXPECT_FALSE(model.hasDownloadsInProgress());
    for (const auto& c : cases) {
        SCOPED_TRACE(TransferState::caseName(c.state.stateCase()));
        // A paused job sits in front of the one under test. Looking at the first job alone would
        // answer false for the four rows that expect true.
        const TransferJob done = testing::inState(testing::makeJob(UUID::random()), TransferState::paused());
        Access::setTransfers(model, queueOf({}, {done, testing::inState(job, c.state)}));
        EXPECT_EQ(model.hasDownloadsInProgress(), c.inProgress);
    }
}

} // namespace
} // namespace quillmere

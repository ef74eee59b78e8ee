#include "QuillmereCore/CancellationError.h"
#include "TransferCoordinatorTestSupport.h"

#include <future>

namespace quillmere::testing {
namespace {

using Case = TransferState::Case;

// Far beyond the coordinator's own limits, far below a stall that lasts.
constexpr auto answerLimit = std::chrono::seconds(15);

// An attempt inside a call that the disk holds: it hears its stop only once the test lets the call return,
// as a write on a stalled network mount returns only when the link comes back.
struct HeldAttempt {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();

    void holdNextAttemptOf(FakeWorker& worker, const UUID& jobID) {
        worker.finish(
            jobID,
            [released = released](const TransferJob&, const DownloadProgressHandler&) -> DownloadResult {
                released.wait();
                throw CancellationError();
            });
    }
    ~HeldAttempt() {
        if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            release.set_value();
        }
    }
};

// Pause answers while the disk holds the attempt: the job is paused, the held attempt keeps its place, and
// Resume starts no second attempt on the job's items until the first has ended; then the job goes on.
TEST(TransferCoordinatorStalledDisk, PauseAnswersAndTheJobWaitsForTheHeldAttemptBeforeStartingAgain) {
    CoordinatorFixture f;
    HeldAttempt held;
    const TransferJob job = f.enqueue("a.bin");
    held.holdNextAttemptOf(*f.worker, job.id);
    f.coordinator->tick();
    ASSERT_TRUE(eventually([&] { return f.worker->starts(job.id) == 1; })); // inside the held call

    f.coordinator->pause(job.id);
    EXPECT_TRUE(f.stateOf(job.id).is(Case::pausing));
    EXPECT_TRUE(eventually([&] { return f.stateOf(job.id).is(Case::paused); }, answerLimit));
    EXPECT_EQ(f.coordinator->runningAttempts(), 1u);

    f.coordinator->resume(job.id);
    f.coordinator->tick();
    EXPECT_TRUE(f.stateOf(job.id).is(Case::queued));
    EXPECT_EQ(f.worker->starts(job.id), 1);

    held.release.set_value();
    f.waitIdle();
    // The held attempt's own end changes nothing of the paused-then-resumed job.
    EXPECT_TRUE(f.stateOf(job.id).is(Case::queued));
    EXPECT_FALSE(f.coordinator->viewState().error);
    f.tickAndWait({job.id});
    EXPECT_EQ(f.worker->starts(job.id), 2);
    f.worker->succeed(job.id);
    ASSERT_TRUE(eventually([&] { return f.stateOf(job.id).is(Case::completed); }));
}

// What a held attempt makes durable as it lets go, after its pause was finished without it, is what the
// paused job goes on from; a job resumed meanwhile takes its count from its next attempt instead.
TEST(TransferCoordinatorStalledDisk, APausedJobKeepsWhatItsHeldAttemptMadeDurableAsItLetGo) {
    for (const bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "resumed meanwhile" : "still paused");
        CoordinatorFixture f;
        std::promise<void> release;
        const TransferJob job = f.enqueue("a.bin");
        f.worker->finish(
            job.id,
            [released = release.get_future().share()](
                const TransferJob& running, const DownloadProgressHandler& progress) -> DownloadResult {
                released.wait();
                try {
                    progress(DownloadProgress{600, "/srv/a.bin", running.remoteVersion, std::nullopt, false});
                } catch (const CancellationError&) {
                }
                throw CancellationError();
            });
        f.coordinator->tick();
        ASSERT_TRUE(eventually([&] { return f.worker->starts(job.id) == 1; }));
        f.coordinator->pause(job.id);
        ASSERT_TRUE(eventually([&] { return f.stateOf(job.id).is(Case::paused); }, answerLimit));
        if (resumed) {
            f.coordinator->resume(job.id);
        }
        release.set_value();
        f.waitIdle();
        const TransferJob after = f.queue->job(job.id).value();
        EXPECT_EQ(after.state.is(Case::paused), !resumed);
        EXPECT_EQ(after.durableByteCount, resumed ? 0u : 600u);
    }
}

// A removal of a job whose pause was finished without its attempt removes the job's items only after that
// attempt has ended: both at once would write the same items.
TEST(TransferCoordinatorStalledDisk, RemovingAPausedJobWaitsForItsHeldAttempt) {
    CoordinatorFixture f;
    HeldAttempt held;
    const TransferJob job = f.enqueue("a.bin");
    held.holdNextAttemptOf(*f.worker, job.id);
    f.coordinator->tick();
    ASSERT_TRUE(eventually([&] { return f.worker->starts(job.id) == 1; }));
    f.coordinator->pause(job.id);
    ASSERT_TRUE(eventually([&] { return f.stateOf(job.id).is(Case::paused); }, answerLimit));

    auto removal = std::async(std::launch::async, [&] { f.coordinator->remove(job.id); });
    EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(std::filesystem::exists(f.stagingFolder(job)));
    held.release.set_value();
    ASSERT_EQ(removal.wait_for(answerLimit), std::future_status::ready);
    removal.get();
    EXPECT_FALSE(f.has(job.id));
    EXPECT_FALSE(std::filesystem::exists(f.stagingFolder(job)));
}

// Shut-down answers while the disk holds an attempt, and says so; the job stays as the attempt left it in
// the queue, which settles it when next opened. The coordinator goes only after the attempt.
TEST(TransferCoordinatorStalledDisk, ShutdownAnswersAndLeavesTheHeldAttemptRunning) {
    CoordinatorFixture f(2);
    HeldAttempt held;
    const TransferJob stuck = f.enqueue("a.bin");
    const TransferJob free = f.enqueue("b.bin");
    held.holdNextAttemptOf(*f.worker, stuck.id);
    f.tickAndWait({free.id});
    ASSERT_TRUE(eventually([&] { return f.worker->starts(stuck.id) == 1 && f.worker->runningCount() == 1; }));

    auto stopped = std::async(std::launch::async, [&] { return f.coordinator->shutdown(); });
    ASSERT_EQ(stopped.wait_for(answerLimit), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 1u);
    EXPECT_TRUE(f.coordinator->hasWorkLeftRunning());
    EXPECT_FALSE(f.keepAwake->held());
    EXPECT_TRUE(f.stateOf(stuck.id).is(Case::transferring));

    held.release.set_value();
    ASSERT_TRUE(eventually([&] { return !f.coordinator->hasWorkLeftRunning(); }));
    f.coordinator.reset();
}

} // namespace
} // namespace quillmere::testing

/*
 * Exercises the coordinator through passes run by hand and checks what the queue, the staging
 * folders, the keep-awake counts and the finished sets show afterwards. The usual path is to
 * enqueue, run a pass, end the attempts through the worker and wait until idle. A further pass
 * follows where a test expects the busy period to close, because that is when its finished set is
 * published and keep-awake ends. Two tests step in between the claim and the start of an attempt,
 * and one lets the pulse run the passes.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"
#include "TransferCoordinatorTestSupport.h"

#include <atomic>
#include <future>
#include <system_error>

namespace quillmere::testing {
namespace {

using Case = TransferState::Case;
namespace fs = std::filesystem;

// With a limit of 1, a.bin runs while b.bin waits. One completes and the other fails, and both
// belong to the same busy period, so a single finished set must name them both.
TEST(TransferCoordinatorTest, RunsJobsWithinTheLimitAndReportsTheBusyPeriodOnce) {
    CoordinatorFixture f(1);
    const TransferJob first = f.enqueue("a.bin");
    const TransferJob second = f.enqueue("b.bin");
    // Enqueueing alone creates the staging folder; no pass has run yet.
    EXPECT_TRUE(fs::is_directory(f.stagingFolder(first)));

    f.tickAndWait({first.id});
    EXPECT_EQ(f.stateOf(second.id), TransferState::queued());
    EXPECT_EQ(f.keepAwake->counts().begun, 1);
    EXPECT_EQ(f.keepAwake->lastReason(), TransferCoordinator::keepAwakeReason);

    f.worker->succeed(first.id);
    // The slot the completion frees goes to the next job at once, in the same save, without a pass.
    ASSERT_TRUE(f.worker->waitRunning(second.id));
    EXPECT_TRUE(f.stateOf(first.id).is(Case::completed));
    // Polled, because the next job may already be running before the finished job's folder is
    // gone.
    EXPECT_TRUE(eventually([&] { return !fs::exists(f.stagingFolder(first)); }));
    EXPECT_FALSE(f.coordinator->finished().tryTake()); // the period is still open

    f.worker->fail(second.id, std::make_exception_ptr(RemoteError::permissionDenied()));
    f.waitIdle();
    // The first pass after the last attempt closes the period. The second must add neither another
    // finished set nor another end of keep-awake, which the counts below verify.
    f.coordinator->tick();
    f.coordinator->tick();

    const auto finished = f.coordinator->finished().tryTake();
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->completed.size(), 1u);
    EXPECT_EQ(finished->completed[0].id, first.id);
    ASSERT_EQ(finished->stopped.size(), 1u);
    EXPECT_EQ(finished->stopped[0].state, TransferState::needsAttention(TransferIssue::permissionDenied));
    EXPECT_FALSE(f.coordinator->finished().tryTake());
    // Held through the whole period, released exactly once when nothing was outstanding.
    EXPECT_EQ(f.keepAwake->counts().begun, 1);
    EXPECT_EQ(f.keepAwake->counts().ended, 1);
}

// The pass fills both places with a.bin and b.bin, so c.bin has no attempt yet. One job is then
// paused, one removed and one completed, and only the completed one may appear in the set.
TEST(TransferCoordinatorTest, FinishedSetsLeaveOutPausedAndRemovedJobs) {
    CoordinatorFixture f(2);
    const TransferJob kept = f.enqueue("a.bin");
    const TransferJob paused = f.enqueue("b.bin");
    const TransferJob removed = f.enqueue("c.bin");
    f.tickAndWait({kept.id, paused.id});
    f.coordinator->pause(paused.id);
    f.coordinator->remove(removed.id);
    f.worker->succeed(kept.id);
    f.waitIdle();
    f.coordinator->tick();

    const auto finished = f.coordinator->finished().take(std::chrono::seconds(1));
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->completed.size(), 1u);
    EXPECT_EQ(finished->completed[0].id, kept.id);
    EXPECT_TRUE(finished->stopped.empty());

    // A period in which the only job was paused yields nothing.
    f.coordinator->resume(paused.id);
    // This opens a second busy period, as the set of the first has already been taken.
    f.tickAndWait({paused.id});
    f.coordinator->pause(paused.id);
    f.waitIdle();
    f.coordinator->tick();
    EXPECT_FALSE(f.coordinator->finished().tryTake());
}

TEST(TransferCoordinatorTest, PauseOfARunningJobEndsPausedWhenTheAttemptEnds) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    f.tickAndWait({job.id});
    f.coordinator->pause(job.id);
    // Waits for the worker to let go of the job. The coordinator still has to record the pause
    // after that, hence the wait for idle before the state is read.
    ASSERT_TRUE(f.worker->waitRunning(job.id, false));
    f.waitIdle();
    EXPECT_EQ(f.stateOf(job.id), TransferState::paused());
    EXPECT_TRUE(fs::is_directory(f.stagingFolder(job))); // kept for resuming

    f.coordinator->resume(job.id);
    EXPECT_EQ(f.stateOf(job.id), TransferState::queued());
    f.tickAndWait({job.id});
    // Resuming makes a new attempt and does not continue the old one, so the worker counts two
    // starts.
    EXPECT_EQ(f.worker->starts(job.id), 2);
}

// What an attempt makes durable while it lets go (its last checkpoint reports after the stop) is what the
// next attempt resumes from: a pause records it as it ends, and so does a quit, for the next start.
TEST(TransferCoordinatorTest, TheCountALetGoMadeDurableIsKeptByAPauseAndByAQuit) {
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "pause");
        CoordinatorFixture f;
        const TransferJob job = f.enqueue("a.bin");
        // Runs once the attempt has been told to stop, so the 600 bytes are reported after the
        // pause or the quit was asked for.
        f.worker->onStop(job.id, [](const TransferJob& running, const DownloadProgressHandler& progress) {
            progress(DownloadProgress{600, "/srv/a.bin", running.remoteVersion, std::nullopt, false});
        });
        f.tickAndWait({job.id});
        if (quit) {
            // Needs no wait for idle: shutdown returns here only after the attempt has ended,
            // whereas pause returns earlier.
            f.coordinator->shutdown();
        } else {
            f.coordinator->pause(job.id);
            f.waitIdle();
        }
        const TransferJob kept = f.queue->job(job.id).value();
        EXPECT_EQ(kept.durableByteCount, 600u);
        // A quit is not a pause: the job keeps its count but must not come back as paused.
        EXPECT_EQ(kept.state.is(Case::paused), !quit);
    }
}

// No pass runs here, so both jobs are merely queued and a pause takes effect at once, with no
// attempt to wait for.
TEST(TransferCoordinatorTest, PauseAndRemoveOfJobsWithoutAnAttempt) {
    CoordinatorFixture f;
    const TransferJob queued = f.enqueue("a.bin");
    const TransferJob failed = f.enqueue("b.bin");
    f.coordinator->pause(failed.id);
    f.coordinator->pause(queued.id);
    EXPECT_EQ(f.stateOf(queued.id), TransferState::paused());

    f.coordinator->remove(queued.id);
    EXPECT_FALSE(f.has(queued.id));
    EXPECT_FALSE(fs::exists(f.stagingFolder(queued)));
    // A job that is already gone is not an error.
    EXPECT_NO_THROW(f.coordinator->remove(queued.id));
    // Pausing is stricter than removing: an id that is not in the queue is an error.
    EXPECT_THROW(f.coordinator->pause(queued.id), TransferQueueError);
}

TEST(TransferCoordinatorTest, RemoveOfARunningJobDeletesItAndItsStagingFolderWhenTheAttemptEnds) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    f.tickAndWait({job.id});
    f.coordinator->remove(job.id);
    // Covers both orders, whether the attempt's end or the call above carries out the removal.
    f.waitIdle();
    EXPECT_FALSE(f.has(job.id));
    EXPECT_FALSE(fs::exists(f.stagingFolder(job)));
}

TEST(TransferCoordinatorTest, RemovalWhoseFolderIsUnreachableIsRetriedAfterAMinute) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    f.tickAndWait({job.id});
    // Taken before the rename, because destinationFolder() would create an empty folder at the old
    // path if it were called afterwards.
    const fs::path folder = f.destinationFolder();
    const fs::path moved = f.folder / "Moved";
    fs::rename(folder, moved);

    // The end of the attempt carries out the removal, or this call does where the attempt ended first; one
    // of them reports the folder it could not reach.
    bool reportedToCaller = false;
    try {
        f.coordinator->remove(job.id);
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidDestination);
        reportedToCaller = true;
    }
    f.waitIdle();
    // The job must stay in the queue after the failed removal, or nothing would be left to retry
    // the deletion of its folder.
    EXPECT_EQ(f.stateOf(job.id), TransferState::needsAttention(TransferIssue::interruptedRemoval));
    EXPECT_TRUE(reportedToCaller || f.coordinator->viewState().error.has_value());

    f.coordinator->tick(); // the first try of the recovery fails too
    // The folder is back before the clock moves, so only the waiting time can hold off the next
    // try. With the failed try at 0 seconds, the pass at 59 must leave the job alone and the pass
    // at 61 must remove it.
    fs::rename(moved, folder);
    f.clock->advance(std::chrono::seconds(59));
    f.coordinator->tick();
    EXPECT_TRUE(f.has(job.id));
    f.clock->advance(std::chrono::seconds(2));
    f.coordinator->tick();
    EXPECT_FALSE(f.has(job.id));
    EXPECT_FALSE(fs::exists(f.stagingFolder(job)));
    EXPECT_FALSE(f.coordinator->viewState().error); // its owner left the queue
}

TEST(TransferCoordinatorTest, RestartWaitsForTheRunningAttemptAndStartsOver) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    f.tickAndWait({job.id});
    // Returns only when the old attempt has ended, so the checks below need no wait. The staging
    // folder can then be deleted without an attempt still writing into it.
    f.coordinator->restart(job.id);
    EXPECT_EQ(f.worker->runningCount(), 0u);
    const TransferJob restarted = f.queue->job(job.id).value();
    EXPECT_EQ(restarted.state, TransferState::queued());
    // A missing epoch counts as 0, so the first restart of such a job must give 1.
    EXPECT_EQ(restarted.restartEpoch.value_or(0), job.restartEpoch.value_or(0) + 1);
    EXPECT_FALSE(fs::exists(f.stagingFolder(job)));
}

TEST(TransferCoordinatorTest, RestartOfFailedAndCompletedJobs) {
    CoordinatorFixture f(2);
    const TransferJob failed = f.enqueue("a.bin");
    const TransferJob done = f.enqueue("b.bin");
    f.tickAndWait({failed.id, done.id});
    f.worker->fail(failed.id, std::make_exception_ptr(RemoteError::fileNotFound()));
    f.worker->succeed(done.id);
    f.waitIdle();
    // A remote file that is not found is recorded as a changed source, and the job then waits for
    // the user.
    ASSERT_EQ(f.stateOf(failed.id), TransferState::needsAttention(TransferIssue::sourceChanged));

    f.coordinator->restart(failed.id);
    EXPECT_EQ(f.stateOf(failed.id), TransferState::queued());
    // The message of the failed attempt must not stay on a job that is queued again.
    EXPECT_FALSE(f.queue->job(failed.id)->statusDetail);

    const TransferState completed = f.stateOf(done.id);
    // Restarting a completed job is accepted but changes nothing, while an unknown id throws.
    EXPECT_NO_THROW(f.coordinator->restart(done.id));
    EXPECT_EQ(f.stateOf(done.id), completed);
    EXPECT_THROW(f.coordinator->restart(UUID::random()), TransferQueueError);
}

TEST(TransferCoordinatorTest, APauseBetweenClaimAndStartLeavesNoAttemptRunning) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    // The hook runs inside the pass, when the job is claimed but its attempt has not reached the
    // worker. The pause has to be noticed before the start, and calling the coordinator from here
    // must not deadlock.
    f.claimedHook = [&](const TransferAttempt& attempt) {
        f.coordinator->pause(attempt.job.id);
    };
    f.coordinator->tick();
    f.waitIdle();
    EXPECT_EQ(f.worker->starts(job.id), 0);
    EXPECT_EQ(f.stateOf(job.id), TransferState::paused());
}

TEST(TransferCoordinatorTest, ARemovalBetweenClaimAndStartLeavesNoAttemptRunning) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    f.claimedHook = [&](const TransferAttempt& attempt) {
        // This call cannot wait without end for the claimed attempt, since the attempt goes on
        // only after the hook has returned.
        f.coordinator->remove(attempt.job.id);
    };
    f.coordinator->tick();
    f.waitIdle();
    // Zero starts shows that the worker was never entered, not merely that it was stopped quickly.
    EXPECT_EQ(f.worker->starts(job.id), 0);
    EXPECT_FALSE(f.has(job.id));
    EXPECT_FALSE(fs::exists(f.stagingFolder(job)));
}

TEST(TransferCoordinatorTest, ShutdownWaitsForAttemptsAndEndsKeepAwake) {
    CoordinatorFixture f(2);
    const TransferJob first = f.enqueue("a.bin");
    const TransferJob second = f.enqueue("b.bin");
    f.tickAndWait({first.id, second.id});
    ASSERT_TRUE(f.keepAwake->held());

    f.coordinator->shutdown();
    // Read directly after the call, without polling: with attempts that obey their stop, shutdown
    // returns once they are gone.
    EXPECT_EQ(f.worker->runningCount(), 0u);
    EXPECT_EQ(f.coordinator->runningAttempts(), 0u);
    EXPECT_EQ(f.keepAwake->counts().ended, 1);
    // Cancelled attempts record nothing: the queue settles them when it is next opened.
    EXPECT_TRUE(f.stateOf(first.id).is(Case::transferring));
    EXPECT_FALSE(f.queue->job(first.id)->statusDetail);
    f.coordinator->tick(); // does nothing once stopping
    EXPECT_EQ(f.keepAwake->counts().begun, 1);
}

// A process out of threads: the attempt that cannot start fails as a local error instead of staying
// registered, so the job can be resumed and shutdown does not wait for a thread that never ran.
TEST(TransferCoordinatorTest, AnAttemptWhoseThreadCannotStartStopsTheJobAndShutdownStillReturns) {
    CoordinatorFixture f;
    std::atomic<bool> outOfThreads = true;
    TransferCoordinatorSettings settings;
    settings.clock = f.clock;
    settings.keepAwake = f.keepAwake;
    // Stands in for the creation of an attempt's thread. While the switch is on it throws what
    // std::thread throws when the system has no thread to give; afterwards it starts a real one.
    settings.startThread = [&](std::function<void()> body) {
        if (outOfThreads) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::thread(std::move(body)).detach();
    };
    // Replaces the fixture's coordinator but keeps its queue and worker, so the fixture's helpers
    // go on working. These settings carry no hooks.
    f.coordinator = std::make_unique<TransferCoordinator>(f.queue, f.worker, settings);
    const TransferJob job = f.enqueue("a.bin");

    f.coordinator->tick();
    // The failure is handled inside the pass itself, so the count is back to zero as soon as
    // tick() returns.
    EXPECT_EQ(f.coordinator->runningAttempts(), 0u);
    const TransferJob stopped = f.queue->job(job.id).value();
    EXPECT_EQ(stopped.state, TransferState::needsAttention(TransferIssue::localIO));
    EXPECT_EQ(stopped.statusDetail,
              std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
    // The failure belongs to the job and is shown there; the pass as a whole did not fail.
    EXPECT_FALSE(f.coordinator->viewState().error);

    outOfThreads = false;
    f.coordinator->resume(job.id);
    f.tickAndWait({job.id});
    f.worker->succeed(job.id);
    f.waitIdle();
    EXPECT_TRUE(f.stateOf(job.id).is(Case::completed));

    // Run on another thread so that a shutdown that does not return shows up as a timeout in the
    // check.
    auto shutdown = std::async(std::launch::async, [&] { f.coordinator->shutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Without any tick(), the job can start and the busy period can close only through passes the
// coordinator runs itself. The fixture's interval of 500 milliseconds fits about 60 times into the
// 30 seconds allowed.
TEST(TransferCoordinatorTest, ThePulseRunsPassesOnItsOwn) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    f.coordinator->start(true);
    ASSERT_TRUE(f.worker->waitRunning(job.id));
    f.worker->succeed(job.id);
    const auto finished = f.coordinator->finished().take(std::chrono::seconds(30));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->completed.size(), 1u);
    f.coordinator->shutdown();
    EXPECT_FALSE(f.keepAwake->held());
}

TEST(TransferCoordinatorTest, KeepAwakeFollowsTheSetting) {
    CoordinatorFixture f;
    f.coordinator->setKeepAwake(false);
    const TransferJob job = f.enqueue("a.bin");
    f.tickAndWait({job.id});
    // Checks the number of begins and not just the present state, so even a short hold while the
    // setting was off would be caught.
    EXPECT_EQ(f.keepAwake->counts().begun, 0);
    f.coordinator->setKeepAwake(true);
    // The same attempt is still running, so a pass has to pick up the changed setting in the
    // middle of a busy period.
    f.coordinator->tick();
    EXPECT_TRUE(f.keepAwake->held());
    f.coordinator->setKeepAwake(false);
    f.coordinator->tick();
    EXPECT_FALSE(f.keepAwake->held());
}

TEST(TransferCoordinatorTest, AFailedSaveInAPassIsShownUntilAPassCompletes) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    // Set only after the enqueue, so that the save that fails is the one made by the pass.
    f.store->setFailSaves(true);
    f.coordinator->tick();
    const auto error = f.coordinator->viewState().error;
    ASSERT_TRUE(error);
    // A search that may begin only at position 0 finds the text there or not at all, which makes
    // this a test of the prefix; the rest of the message depends on the store.
    EXPECT_EQ(error->rfind("Could not save the transfer queue: ", 0), 0u) << *error;
    // A claim that could not be saved must not take effect, so the job is still queued and the
    // next good pass can start it.
    EXPECT_EQ(f.stateOf(job.id), TransferState::queued());

    f.store->setFailSaves(false);
    f.tickAndWait({job.id});
    EXPECT_FALSE(f.coordinator->viewState().error);
}

TEST(TransferCoordinatorTest, EnqueueOfAMatchingRequestRevivesTheJob) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    f.coordinator->pause(job.id);
    TransferJob again = f.request("a.bin");
    // The returned id is that of the job already in the queue, so no second job was added for the
    // same file and destination.
    EXPECT_EQ(f.coordinator->enqueue({again}), std::vector<UUID>{job.id});
    EXPECT_EQ(f.stateOf(job.id), TransferState::queued());

    // A request from a listing without exact dates cannot tell the job's file from another of its size.
    f.coordinator->pause(job.id);
    TransferJob undated = f.request("a.bin");
    undated.remoteVersion->modificationDate.reset();
    f.coordinator->enqueue({undated});
    EXPECT_EQ(f.stateOf(job.id), TransferState::queued());
    // An unchanged epoch shows that the job was resumed and not started over.
    EXPECT_EQ(f.queue->job(job.id)->restartEpoch, job.restartEpoch);

    // A different remote version starts it over.
    f.coordinator->pause(job.id);
    TransferJob changed = f.request("a.bin");
    // Differs from the queued job's version with a date present, so the mismatch is certain and
    // the epoch must rise by one, for example from none to 1.
    changed.remoteVersion = RemoteFileVersion{2000, Date{700000001}};
    f.coordinator->enqueue({changed});
    EXPECT_EQ(f.queue->job(job.id)->restartEpoch.value_or(0), job.restartEpoch.value_or(0) + 1);
}

} // namespace
} // namespace quillmere::testing

/*
 * Checks the transfer queue's state machine by running the real queue against a store that counts
 * its saves. Each table row builds a fresh fixture, drives one job into a start state through
 * public queue operations, performs one operation, then compares the returned value, the error,
 * the end state and whether a save happened. The identifiers and the retry date gathered while
 * driving are passed on, so that later calls can name the right attempt or deliberately a wrong
 * one. A second test follows a recorded removal from each start state through a reload and a late
 * pause result to its settlement.
 */
#include "QuillmereTransfers/Queue/RetryPolicy.h"
#include "TransferQueueTestSupport.h"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using namespace quillmere::testing;
using ErrorCase = TransferQueueError::Case;

// The states a job is driven into through the queue's own operations.
enum class Start {
    queued,
    transferring,
    transferringAllBytes, // transferring with every byte recorded
    waitingToRetry,
    pausing,
    paused,
    removing,
    needsAttention,     // diskFull
    interruptedRemoval, // needsAttention(interruptedRemoval)
    completed,
};

// The variants ending in OtherAttempt or OtherDate make the same call as their base operation with
// an identifier or date that doesn't match the job. They show that a stale report leaves the job
// alone.
enum class Operation {
    claim,
    recordProgress,
    recordProgressOtherAttempt,
    recordFailureRetry,
    recordFailureIssue,
    complete,
    pause,
    resume,
    remove,
    finishCancellation,
    finishCancellationOtherAttempt,
    markRemovalInterrupted,
    updateRemovalDetail,
    expediteRetries,
    releaseRetry,
    releaseRetryOtherDate,
    relocate,
    restart,
};

// Where the job ends up; `same` keeps the start state.
enum class End {
    same,
    deleted,
    queued,
    transferring,
    waitingToRetry,
    pausing,
    paused,
    removing,
    diskFull,
    interruptedRemoval,
    completed
};

// One expected transition. In the table, every row ending in `same` expects no save and every row
// naming an end state expects one, even when that state equals the start: pausing a job that is
// already pausing still saves, and relocating a queued job changes its destination but not its
// state.
struct Row {
    Start start;
    Operation operation;
    End end;
    // Claiming and expediting return how many jobs they affected, as text, so "1" and "0" appear
    // here too. The value is not compared when `error` is set.
    std::string result; // "request" / "none" for pause and remove, "true" / "false", "" for no result
    // An empty value means the operation must not raise a queue error; `{}` in a row stands for
    // that.
    std::optional<ErrorCase> error;
    bool written;
};

// What driving leaves behind for later calls. The attempt is empty for jobs that were never
// claimed, and it stays set after the attempt has ended, as in waitingToRetry or completed. The
// retry date is meaningful only for waitingToRetry.
struct Driven {
    UUID jobID;
    std::optional<UUID> attemptID;
    Date retryAt;
};

// Adds one job and brings it to the start state. Queued and paused return before the claim; every
// other state begins from a claimed attempt and so carries its identifier.
Driven drive(QueueFixture& fixture, Start start) {
    TransferQueue& queue = *fixture.queue;
    const TransferJob job = fixture.add();
    Driven driven{job.id, std::nullopt, Date{}};
    if (start == Start::queued) {
        return driven;
    }
    // Pausing before any claim takes the job straight to paused. After a claim the same call would
    // only reach pausing, which needs its cancellation settled first.
    if (start == Start::paused) {
        queue.pause(job.id);
        return driven;
    }
    driven.attemptID = fixture.claimOne();
    const UUID attempt = *driven.attemptID;
    switch (start) {
    case Start::transferringAllBytes:
        queue.recordProgress(job.id, attempt, 1000, *job.remoteVersion);
        break;
    case Start::waitingToRetry:
        queue.recordFailure(job.id, attempt, TransferFailure::retry(RetryReason::connectionLost), testNow,
                            "lost");
        // Read back from the queue rather than computed, because releasing a retry needs the exact
        // date the queue chose.
        driven.retryAt = fixture.stateOf(job.id).retry()->at;
        break;
    case Start::pausing:
        queue.pause(job.id);
        break;
    case Start::removing:
        queue.remove(job.id);
        break;
    case Start::needsAttention:
        queue.recordFailure(job.id, attempt, TransferFailure::needsAttention(TransferIssue::diskFull),
                            testNow, "full");
        break;
    case Start::interruptedRemoval:
        queue.remove(job.id);
        // Uses the same job and attempt pair that the removal is waiting on; an interrupted
        // removal is what remains when that clean-up could not finish.
        queue.markRemovalInterrupted({job.id, attempt}, "busy");
        break;
    case Start::completed:
        // All 1000 bytes have to be recorded first: completing an attempt without them raises
        // incompleteTransfer, as the table's row for a plain transferring job shows.
        queue.recordProgress(job.id, attempt, 1000, *job.remoteVersion);
        queue.complete(job.id, attempt, URL::fileURL("/home/ann/Downloads/report.pdf"), std::nullopt);
        break;
    // Plain transferring ends here, since the claim above has already produced it.
    default:
        break;
    }
    return driven;
}

// Turns a cancellation request into a word the table can compare. A request for a job that was
// never claimed gives "wrong request", because an identifier never equals an empty optional.
std::string describe(const std::optional<CancellationRequest>& request, const Driven& driven) {
    if (!request) {
        return "none";
    }
    return request->jobID == driven.jobID && request->attemptID == driven.attemptID ? "request"
                                                                                    : "wrong request";
}

// Performs one operation and reduces its outcome to text, so calls returning flags, counts,
// requests or nothing share one column. Queue errors are not caught here; they pass through to the
// caller, which records them.
std::string perform(QueueFixture& fixture, Operation operation, const Driven& driven) {
    TransferQueue& queue = *fixture.queue;
    const UUID job = driven.jobID;
    // Jobs without an attempt still need an identifier for the call, so they get a random one. The
    // queued rows for progress and interrupted removal rely on this to show that an unknown
    // attempt is ignored.
    const UUID attempt = driven.attemptID.value_or(UUID::random());
    const RemoteFileVersion version{1000, Date{700000000.25}};
    const auto text = [](bool value) {
        return std::string(value ? "true" : "false");
    };
    switch (operation) {
    case Operation::claim:
        // Claims a minute after the time at which the failure was recorded, so that a waiting
        // job's retry has come due and it can be claimed directly, without first being released to
        // queued.
        return std::to_string(queue.claimAttempts(testNow.addingSeconds(60)).size());
    case Operation::recordProgress:
        return text(queue.recordProgress(job, attempt, 10, version));
    case Operation::recordProgressOtherAttempt:
        return text(queue.recordProgress(job, UUID::random(), 10, version));
    case Operation::recordFailureRetry:
        return text(
            queue.recordFailure(job, attempt, TransferFailure::retry(RetryReason::stalled), testNow, "x"));
    case Operation::recordFailureIssue:
        return text(queue.recordFailure(
            job, attempt, TransferFailure::needsAttention(TransferIssue::diskFull), testNow, "x"));
    case Operation::complete:
        return text(
            queue.complete(job, attempt, URL::fileURL("/home/ann/Downloads/report.pdf"), std::nullopt));
    case Operation::pause:
        return describe(queue.pause(job), driven);
    case Operation::resume:
        queue.resume(job);
        return "";
    case Operation::remove:
        return describe(queue.remove(job), driven);
    case Operation::finishCancellation:
        return text(queue.finishCancellation({job, attempt}));
    case Operation::finishCancellationOtherAttempt:
        return text(queue.finishCancellation({job, UUID::random()}));
    case Operation::markRemovalInterrupted:
        queue.markRemovalInterrupted({job, attempt}, "could not remove");
        return "";
    case Operation::updateRemovalDetail:
        queue.updateRemovalDetail(job, "still busy");
        return "";
    case Operation::expediteRetries:
        // Asks at the moment of the failure itself, before the wait is over. The waiting job
        // failed with connectionLost, and its row expects that reason to be among those expedited.
        return std::to_string(queue.expediteRetries(testNow, RetryPolicy::networkReasons()).size());
    case Operation::releaseRetry:
        queue.releaseRetry(job, driven.retryAt);
        return "";
    case Operation::releaseRetryOtherDate:
        // One microsecond off is enough to count as another date: the row expects the job to keep
        // waiting. A release meant for an earlier wait therefore can't end a newer one.
        queue.releaseRetry(job, driven.retryAt.addingSeconds(1e-6));
        return "";
    case Operation::relocate:
        queue.relocate(job, makeDestination("report.pdf", "/home/ann/Elsewhere"));
        return "";
    case Operation::restart:
        queue.restart(job);
        return "";
    }
    return "?";
}

// Compares the job's state with the row's expectation. `same` demands full equality, including the
// data inside the state, while several named ends check only the kind of state.
bool endMatches(const Row& row, const std::optional<TransferState>& before,
                const std::optional<TransferState>& after, const Driven& driven) {
    if (row.end == End::same) {
        return after == before;
    }
    if (row.end == End::deleted) {
        return !after.has_value();
    }
    // A vanished job satisfies only `deleted`. This check also guards the dereferences below.
    if (!after) {
        return false;
    }
    using Case = TransferState::Case;
    switch (row.end) {
    case End::queued:
        return after->is(Case::queued);
    case End::transferring:
        // Only claiming makes a new attempt; everything else keeps the one the job had.
        return after->is(Case::transferring) &&
               (row.operation == Operation::claim ? after->activeAttemptID() != driven.attemptID
                                                  : after->activeAttemptID() == driven.attemptID);
    case End::waitingToRetry:
        return after->is(Case::waitingToRetry);
    case End::pausing:
        // The pausing state must still hold the attempt that was running, since settling it later
        // is matched by that identifier. The dereference requires a start state that was claimed,
        // which holds for each row ending in pausing or removing.
        return *after == TransferState::pausing(*driven.attemptID);
    case End::paused:
        return after->is(Case::paused);
    case End::removing:
        return *after == TransferState::removing(*driven.attemptID);
    case End::diskFull:
        return *after == TransferState::needsAttention(TransferIssue::diskFull);
    case End::interruptedRemoval:
        return after->isInterruptedRemoval();
    case End::completed:
        return after->is(Case::completed);
    default:
        return false;
    }
}

TEST(TransferQueue, TransitionTable) {
    using S = Start;
    using O = Operation;
    using E = End;
    // Short name for the error raised when an operation meets a cancellation that is still
    // unsettled.
    const auto cip = ErrorCase::cancellationInProgress;
    // Rows read as start, operation, end, result, error, written. For example, the first claims a
    // queued job: it ends transferring with a new attempt, the count is "1", no error is raised
    // and the queue saves. A removal request on an interrupted removal deletes the job at once,
    // whereas pausing or resuming it is refused.
    const Row rows[] = {
        // claiming
        {S::queued, O::claim, E::transferring, "1", {}, true},
        {S::waitingToRetry, O::claim, E::transferring, "1", {}, true},
        {S::paused, O::claim, E::same, "0", {}, false},
        {S::needsAttention, O::claim, E::same, "0", {}, false},
        {S::completed, O::claim, E::same, "0", {}, false},
        // attempt outcomes
        {S::transferring, O::recordProgress, E::transferring, "true", {}, true},
        {S::transferring, O::recordProgressOtherAttempt, E::same, "false", {}, false},
        {S::pausing, O::recordProgress, E::same, "false", {}, false},
        {S::queued, O::recordProgress, E::same, "false", {}, false},
        {S::transferring, O::recordFailureRetry, E::waitingToRetry, "true", {}, true},
        {S::transferring, O::recordFailureIssue, E::diskFull, "true", {}, true},
        {S::pausing, O::recordFailureRetry, E::same, "false", {}, false},
        {S::removing, O::recordFailureIssue, E::same, "false", {}, false},
        {S::transferringAllBytes, O::complete, E::completed, "true", {}, true},
        {S::transferring, O::complete, E::same, "", ErrorCase::incompleteTransfer, false},
        {S::pausing, O::complete, E::same, "false", {}, false},
        // pause
        {S::transferring, O::pause, E::pausing, "request", {}, true},
        {S::pausing, O::pause, E::pausing, "request", {}, true},
        {S::queued, O::pause, E::paused, "none", {}, true},
        {S::waitingToRetry, O::pause, E::paused, "none", {}, true},
        {S::needsAttention, O::pause, E::paused, "none", {}, true},
        {S::paused, O::pause, E::same, "none", {}, false},
        {S::completed, O::pause, E::same, "none", {}, false},
        {S::removing, O::pause, E::same, "", cip, false},
        {S::interruptedRemoval, O::pause, E::same, "", cip, false},
        // resume
        {S::waitingToRetry, O::resume, E::queued, "", {}, true},
        {S::paused, O::resume, E::queued, "", {}, true},
        {S::needsAttention, O::resume, E::queued, "", {}, true},
        {S::queued, O::resume, E::same, "", {}, false},
        {S::transferring, O::resume, E::same, "", {}, false},
        {S::completed, O::resume, E::same, "", {}, false},
        {S::pausing, O::resume, E::same, "", cip, false},
        {S::removing, O::resume, E::same, "", cip, false},
        {S::interruptedRemoval, O::resume, E::same, "", cip, false},
        // remove
        {S::transferring, O::remove, E::removing, "request", {}, true},
        {S::pausing, O::remove, E::removing, "request", {}, true},
        {S::removing, O::remove, E::removing, "request", {}, true},
        {S::queued, O::remove, E::deleted, "none", {}, true},
        {S::waitingToRetry, O::remove, E::deleted, "none", {}, true},
        {S::paused, O::remove, E::deleted, "none", {}, true},
        {S::needsAttention, O::remove, E::deleted, "none", {}, true},
        {S::interruptedRemoval, O::remove, E::deleted, "none", {}, true},
        {S::completed, O::remove, E::deleted, "none", {}, true},
        // settling cancellations
        {S::pausing, O::finishCancellation, E::paused, "true", {}, true},
        {S::removing, O::finishCancellation, E::deleted, "true", {}, true},
        {S::transferring, O::finishCancellation, E::same, "false", {}, false},
        {S::pausing, O::finishCancellationOtherAttempt, E::same, "false", {}, false},
        {S::removing, O::finishCancellationOtherAttempt, E::same, "false", {}, false},
        {S::removing, O::markRemovalInterrupted, E::interruptedRemoval, "", {}, true},
        {S::transferring, O::markRemovalInterrupted, E::interruptedRemoval, "", {}, true},
        {S::pausing, O::markRemovalInterrupted, E::interruptedRemoval, "", {}, true},
        {S::queued, O::markRemovalInterrupted, E::same, "", {}, false},
        {S::interruptedRemoval, O::markRemovalInterrupted, E::same, "", {}, false},
        {S::interruptedRemoval, O::updateRemovalDetail, E::interruptedRemoval, "", {}, true},
        {S::needsAttention, O::updateRemovalDetail, E::same, "", {}, false},
        // retries
        {S::waitingToRetry, O::expediteRetries, E::queued, "1", {}, true},
        {S::paused, O::expediteRetries, E::same, "0", {}, false},
        {S::waitingToRetry, O::releaseRetry, E::queued, "", {}, true},
        {S::waitingToRetry, O::releaseRetryOtherDate, E::same, "", {}, false},
        {S::queued, O::releaseRetry, E::same, "", {}, false},
        // relocation
        {S::queued, O::relocate, E::queued, "", {}, true},
        {S::paused, O::relocate, E::paused, "", {}, true},
        {S::completed, O::relocate, E::completed, "", {}, true},
        {S::transferring, O::relocate, E::same, "", cip, false},
        {S::pausing, O::relocate, E::same, "", cip, false},
        {S::removing, O::relocate, E::same, "", cip, false},
        // restart
        {S::queued, O::restart, E::queued, "", {}, true},
        {S::waitingToRetry, O::restart, E::queued, "", {}, true},
        {S::paused, O::restart, E::queued, "", {}, true},
        {S::needsAttention, O::restart, E::queued, "", {}, true},
        {S::interruptedRemoval, O::restart, E::queued, "", {}, true},
        {S::completed, O::restart, E::same, "", {}, false},
        {S::transferring, O::restart, E::same, "", cip, false},
        {S::pausing, O::restart, E::same, "", cip, false},
        {S::removing, O::restart, E::same, "", cip, false},
    };
    // Counted from one over the rows alone, so a failure trace can be matched to the table by
    // position.
    int rowNumber = 0;
    for (const Row& row : rows) {
        ++rowNumber;
        QueueFixture fixture;
        const Driven driven = drive(fixture, row.start);
        const TransferQueueSnapshot before = fixture.queue->snapshot();
        const std::optional<TransferState> stateBefore = fixture.stateOf(driven.jobID);
        const int savesBefore = fixture.store->saveCount();

        // Declared outside the lambda so that it stays empty if the operation throws before
        // returning.
        std::string result;
        const std::optional<ErrorCase> error =
            queueError([&] { result = perform(fixture, row.operation, driven); });

        const std::optional<TransferJob> after = fixture.queue->job(driven.jobID);
        const std::optional<TransferState> stateAfter =
            after ? std::optional<TransferState>(after->state) : std::nullopt;
        // Compares save counts instead of contents, so a save that leaves the data unchanged still
        // counts as written.
        const bool written = fixture.store->saveCount() != savesBefore;
        SCOPED_TRACE("row " + std::to_string(rowNumber));
        EXPECT_EQ(error, row.error);
        EXPECT_TRUE(endMatches(row, stateBefore, stateAfter, driven))
            << (stateAfter ? std::string(TransferState::caseName(stateAfter->stateCase())) : "deleted");
        if (!row.error) {
            EXPECT_EQ(result, row.result);
        }
        EXPECT_EQ(written, row.written);
        // Without a save the whole snapshot must be untouched, not just the job's state. This
        // covers refused operations too, which must not leave a half-made change in memory.
        if (!written) {
            EXPECT_EQ(fixture.queue->snapshot(), before);
        }
        // What is in memory is what is on disk.
        EXPECT_EQ(fixture.store->stored(), fixture.queue->snapshot());
    }
}

// A removal is recorded, on disk, before anything of the job is deleted: the job enters removing with its
// running attempt, or with an identifier of the removal's own when it has none, and stays until the
// clean-up settles the request.
TEST(TransferQueue, RecordRemovalKeepsTheJobRemovingUntilItsCleanUpIsSettled) {
    const Start starts[] = {Start::queued,
                            Start::waitingToRetry,
                            Start::paused,
                            Start::needsAttention,
                            Start::interruptedRemoval,
                            Start::completed,
                            Start::transferring,
                            Start::pausing,
                            Start::removing};
    for (const Start start : starts) {
        SCOPED_TRACE("start " + std::to_string(static_cast<int>(start)));
        QueueFixture fixture;
        const Driven driven = drive(fixture, start);
        // Taken before the removal is recorded, because afterwards the state holds the removal's
        // own identifier.
        const std::optional<UUID> running = fixture.stateOf(driven.jobID).activeAttemptID();

        const CancellationRequest request = fixture.queue->recordRemoval(driven.jobID);

        EXPECT_EQ(request.jobID, driven.jobID);
        if (running) {
            EXPECT_EQ(request.attemptID, *running);
        } else if (driven.attemptID) {
            EXPECT_NE(request.attemptID, *driven.attemptID) << "an ended attempt is not the removal's";
        }
        EXPECT_EQ(fixture.stateOf(driven.jobID), TransferState::removing(request.attemptID));
        EXPECT_EQ(fixture.store->stored(), fixture.queue->snapshot());
        // The next start finds the removal still owed.
        EXPECT_TRUE(TransferQueue(std::make_shared<InMemoryTransferQueueStore>(fixture.store->stored()))
                        .job(driven.jobID)
                        ->state.isInterruptedRemoval());
        EXPECT_EQ(queueError([&] { fixture.queue->pause(driven.jobID); }), ErrorCase::cancellationInProgress);
        // Recording the removal again returns the same request, so a repeated call doesn't orphan
        // a clean-up already under way.
        EXPECT_EQ(fixture.queue->recordRemoval(driven.jobID), request);
        // The end of a pause of the same attempt, settled after the removal was recorded, leaves it owed.
        EXPECT_FALSE(fixture.queue->finishPause(request));
        EXPECT_EQ(fixture.stateOf(driven.jobID), TransferState::removing(request.attemptID));

        // Only settling with the matching request finally deletes the job.
        EXPECT_TRUE(fixture.queue->finishCancellation(request));
        EXPECT_FALSE(fixture.queue->job(driven.jobID));
    }
    // With no such job there is nothing to record, so the call raises an error instead of
    // returning a request.
    EXPECT_EQ(queueError([] { QueueFixture().queue->recordRemoval(UUID::random()); }),
              ErrorCase::jobNotFound);
}

} // namespace
} // namespace quillmere

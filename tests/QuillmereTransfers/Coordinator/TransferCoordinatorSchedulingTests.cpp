/*
 * Drives a transfer coordinator through a fixture whose clock, worker and store the tests control,
 * and checks what it does with each outcome. The usual path is to enqueue a job, tick so that an
 * attempt starts, let the worker fail, succeed or run a scripted callback, wait until the
 * coordinator is idle, then read the job's state or status detail from the queue. Time passes only
 * where a test advances the clock, so waits and speeds come out as exact numbers. Scripted
 * callbacks run during the attempt, so what they share with the test body is read after the idle
 * wait or under a mutex. The classification and completion-note tests call static functions and
 * need no fixture.
 */
#include "QuillmereCore/RemoteError.h"
#include "QuillmereTransfers/Disk/DestinationPublicationError.h"
#include "QuillmereTransfers/Job/DeniedItemError.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"
#include "TransferCoordinatorTestSupport.h"

#include <system_error>
#include <utility>

namespace quillmere::testing {
namespace {

using Case = TransferState::Case;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The standard retryable failure of these tests: the classification table maps it to a retry with
// the reason connectionLost. It is wrapped in an exception_ptr because the worker is handed the
// failure as a value and not by a throw.
std::exception_ptr disconnected() {
    return std::make_exception_ptr(RemoteError::disconnected());
}

// Seconds from the fixture's current time to the moment stored in the job's retry record. The
// record is dereferenced unchecked, so the job must already be waiting to retry; callers wait for
// idle and check the state first.
double waitOf(const CoordinatorFixture& f, const UUID& jobID) {
    return f.stateOf(jobID).retry()->at.secondsSince(f.clock->now());
}

TEST(TransferCoordinatorRetryTest, RetriesWaitFiveFifteenThirtyAndSixtySecondsOfContinuousTime) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    // Each round is one failed attempt, and the expected wait depends on how many failures came
    // before: 5 s after the first, 15 s after the second, then 30 s and 60 s. The attempts in
    // between never succeed, so nothing resets the count.
    for (const double expected : {5.0, 15.0, 30.0, 60.0}) {
        SCOPED_TRACE(expected);
        f.tickAndWait({job.id});
        f.worker->fail(job.id, disconnected());
        f.waitIdle();
        ASSERT_TRUE(f.stateOf(job.id).is(Case::waitingToRetry));
        EXPECT_DOUBLE_EQ(waitOf(f, job.id), expected);

        // This tick comes before the clock moves so that the coordinator sees the new wait at its
        // start. A coordinator that first saw it after the advance would have no earlier point to
        // measure the elapsed time from.
        f.coordinator->tick();
        // Brackets the deadline from both sides. For the 5 s wait the job is still held at 4.9 s,
        // and the next 200 ms bring it to 5.1 s, so the tick that opens the next round must start
        // it.
        f.clock->advance(std::chrono::duration<double>(expected - 0.1));
        f.coordinator->tick();
        EXPECT_TRUE(f.stateOf(job.id).is(Case::waitingToRetry));
        f.clock->advance(200ms);
    }
    f.tickAndWait({job.id});
    // Four failed attempts in the loop plus the one just started make five. A higher number would
    // mean that a tick had started the job during a wait.
    EXPECT_EQ(f.worker->starts(job.id), 5);
}

TEST(TransferCoordinatorRetryTest, AWallClockMovedBackStillReleasesWithinAMinute) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    f.tickAndWait({job.id});
    f.worker->fail(job.id, disconnected());
    f.waitIdle();
    // The retry was set 5 s ahead. With the wall clock 600 s back it now lies 605 s ahead by that
    // clock, so a coordinator trusting the stored time alone would hold the job for over ten
    // minutes.
    f.clock->shiftWallClock(-600);
    f.coordinator->tick(); // first seen: the deadline is at most 60 s ahead
    f.clock->advance(59s);
    f.coordinator->tick();
    EXPECT_TRUE(f.stateOf(job.id).is(Case::waitingToRetry));
    // 59 s and this 1 s reach the 60 s limit exactly, so the limit itself must count as expired.
    // The two starts expected below are the first attempt and this one.
    f.clock->advance(1s);
    f.tickAndWait({job.id});
    EXPECT_EQ(f.worker->starts(job.id), 2);
}

TEST(TransferCoordinatorRetryTest, ARetryHoldsItsWholeConnectionInstance) {
    CoordinatorFixture f(2);
    // The second instance is the control: its job must run while the first instance is held, which
    // shows that the hold belongs to one instance and not to the whole queue.
    ConnectionInstance other = makeInstance(2);
    f.queue->addInstance(other);
    const TransferJob failing = f.enqueue("a.bin");
    f.tickAndWait({failing.id});
    f.worker->fail(failing.id, disconnected());
    f.waitIdle();

    const TransferJob sameInstance = f.enqueue("b.bin");
    const TransferJob otherInstance = f.enqueue("c.bin", &other);
    f.tickAndWait({otherInstance.id});
    EXPECT_EQ(f.stateOf(sameInstance.id), TransferState::queued());
    f.worker->succeed(otherInstance.id);
    // 4.9 s into the 5 s wait the untried job is still held, though it has never failed itself. At
    // 5.1 s the hold ends for both, and the two jobs run side by side, so the instance has room
    // for two.
    f.clock->advance(4900ms);
    f.coordinator->tick();
    EXPECT_EQ(f.stateOf(sameInstance.id), TransferState::queued());
    f.clock->advance(200ms);
    f.tickAndWait({sameInstance.id, failing.id});

    // Resume lifts the hold at once.
    f.worker->fail(failing.id, disconnected());
    // Frees the other running job's place, so that the next job stays queued because of the hold
    // and not for want of room. The clock does not move from here on, so only the resume can
    // release the two jobs.
    f.worker->succeed(sameInstance.id);
    f.waitIdle();
    const TransferJob third = f.enqueue("d.bin");
    f.coordinator->tick();
    EXPECT_EQ(f.stateOf(third.id), TransferState::queued());
    f.coordinator->resume(failing.id);
    f.tickAndWait({failing.id, third.id});
}

TEST(TransferCoordinatorRetryTest, NetworkChangesShortenOnlyConnectionFailureWaits) {
    CoordinatorFixture f(1);
    // The two failures need separate instances: on a shared one, the wait of the locked job would
    // hold the lost job as well, and its restart after the network change could not be seen.
    ConnectionInstance other = makeInstance(1);
    f.queue->addInstance(other);
    const TransferJob lost = f.enqueue("a.bin");
    const TransferJob locked = f.enqueue("b.bin", &other);
    f.tickAndWait({lost.id, locked.id});
    f.worker->fail(lost.id, disconnected());
    f.worker->fail(locked.id, std::make_exception_ptr(RemoteError::credentialsMissing()));
    f.waitIdle();
    ASSERT_EQ(f.stateOf(locked.id).retry()->reason, RetryReason::credentialsUnavailable);

    f.coordinator->networkChanged();
    EXPECT_EQ(f.stateOf(lost.id), TransferState::queued());
    f.tickAndWait({lost.id}); // the instance's hold was dropped too
    EXPECT_TRUE(f.stateOf(locked.id).is(Case::waitingToRetry));
    // The clock has not moved since the failure, so the full 5 s must remain. A network change
    // cannot bring back missing credentials, which is why this wait is neither ended nor
    // shortened.
    EXPECT_DOUBLE_EQ(waitOf(f, locked.id), 5.0);
}

TEST(TransferCoordinatorRetryTest, AFailedFailureRecordIsShownAndRecoveredLater) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    f.tickAndWait({job.id});
    // Saves start to fail only after the attempt is running, so that its start is recorded
    // normally and the first save to be refused is the one that records the failure.
    f.store->setFailSaves(true);
    f.worker->fail(job.id, disconnected());
    f.waitIdle();
    const auto error = f.coordinator->viewState().error;
    ASSERT_TRUE(error);
    // rfind with position 0 tests for a prefix: it can match only at the start of the text. What
    // follows the prefix is left open, and the whole message is printed if the check fails.
    EXPECT_EQ(error->rfind("Could not save transfer recovery state: ", 0), 0u) << *error;
    // The job still reads as transferring although its attempt is over, because the queue keeps
    // the last state it could save. The error in the view state is the only sign of the failure
    // until a save works again.
    EXPECT_TRUE(f.stateOf(job.id).is(Case::transferring));

    f.store->setFailSaves(false);
    // One tick with a working store is enough: it moves the stranded job into a retry wait, gives
    // it the recovery detail and clears the error shown before.
    f.coordinator->tick();
    const TransferJob recovered = f.queue->job(job.id).value();
    EXPECT_EQ(recovered.state.retry()->reason, RetryReason::connectionLost);
    EXPECT_EQ(recovered.statusDetail, std::string(TransferCoordinator::recoveryDetail));
    EXPECT_FALSE(f.coordinator->viewState().error);
}

TEST(TransferCoordinatorClassificationTest, EveryErrorFamilyMapsToItsVerdict) {
    const auto retry = [](RetryReason reason) {
        return TransferFailure::retry(reason);
    };
    const auto stop = [](TransferIssue issue) {
        return TransferFailure::needsAttention(issue);
    };
    using R = RetryReason;
    using I = TransferIssue;
    using Q = TransferQueueError::Case;
    using P = DestinationPublicationError;
    // Pairs each error with the verdict it must get. The same cause must give the same verdict
    // whichever type carries it: insufficientSpace, a publication error with ENOSPC and a
    // system_error with ENOSPC all mean diskFull. Similar causes on different sides must stay
    // apart: the server's permissionDenied is permissionDenied, while EACCES on the local disk is
    // destinationUnavailable. The system errors use both the generic and the system category, and
    // the last row covers an error of no known family, which falls to localIO.
    const std::vector<std::pair<std::exception_ptr, TransferFailure>> table{
        {std::make_exception_ptr(RemoteError::hostKeyApproval("ssh-ed25519 AAAA", "SHA256:x", true)),
         stop(I::hostKeyChanged)},
        {std::make_exception_ptr(RemoteError::tlsCertificateInvalid()), stop(I::secureConnectionFailed)},
        {std::make_exception_ptr(RemoteError::tlsRequired()), stop(I::secureConnectionFailed)},
        {std::make_exception_ptr(RemoteError::disconnected()), retry(R::connectionLost)},
        {std::make_exception_ptr(RemoteError::invalidResponse()), retry(R::connectionLost)},
        {std::make_exception_ptr(RemoteError::timedOut()), retry(R::stalled)},
        {std::make_exception_ptr(RemoteError::credentialsMissing()), retry(R::credentialsUnavailable)},
        {std::make_exception_ptr(RemoteError::permissionDenied()), stop(I::permissionDenied)},
        {std::make_exception_ptr(RemoteError::fileNotFound()), stop(I::sourceChanged)},
        {std::make_exception_ptr(RemoteError::unsupportedFile()), stop(I::sourceChanged)},
        {std::make_exception_ptr(RemoteError::authenticationFailed()), stop(I::credentialsRejected)},
        {std::make_exception_ptr(RemoteError::invalidPrivateKey()), stop(I::credentialsRejected)},
        {std::make_exception_ptr(RemoteError::ftpCommandUnsupported()), stop(I::serverUnsupported)},
        {std::make_exception_ptr(RemoteError::resumeUnsupported()), stop(I::resumeUnsupported)},
        {std::make_exception_ptr(RemoteError::unrequestableName()), stop(I::unrequestableName)},
        {std::make_exception_ptr(RemoteError::tooManyConnections()), retry(R::serverUnavailable)},
        {std::make_exception_ptr(DeniedItemError(RemoteError::permissionDenied(), "docs/a.txt")),
         stop(I::permissionDenied)},
        {std::make_exception_ptr(DownloadError::sourceChanged()), stop(I::sourceChanged)},
        {std::make_exception_ptr(DownloadError::stagingChanged()), stop(I::localIO)},
        {std::make_exception_ptr(DownloadError::invalidDestination()), stop(I::destinationUnavailable)},
        {std::make_exception_ptr(DownloadError::incompleteFile()), retry(R::connectionLost)},
        {std::make_exception_ptr(DownloadError::folderTooDeep()), stop(I::folderTooLarge)},
        {std::make_exception_ptr(DownloadError::tooManyEntries()), stop(I::folderTooLarge)},
        {std::make_exception_ptr(DownloadError::pathTooLong()), stop(I::folderTooLarge)},
        {std::make_exception_ptr(DownloadError::insufficientSpace()), stop(I::diskFull)},
        {std::make_exception_ptr(P::posix(EPERM)), stop(I::destinationUnavailable)},
        {std::make_exception_ptr(P::posix(EACCES)), stop(I::destinationUnavailable)},
        {std::make_exception_ptr(P::posix(ENOSPC)), stop(I::diskFull)},
        {std::make_exception_ptr(P::posix(EIO)), stop(I::localIO)},
        {std::make_exception_ptr(P(P::Case::invalidFileName)), stop(I::sourceChanged)},
        {std::make_exception_ptr(P(P::Case::fileNameTooLong)), stop(I::sourceChanged)},
        {std::make_exception_ptr(P(P::Case::invalidLocation)), stop(I::destinationUnavailable)},
        {std::make_exception_ptr(P(P::Case::suffixExhausted)), stop(I::localIO)},
        {std::make_exception_ptr(P::nameRefused("a\u00A0b.txt", EPERM)), stop(I::destinationUnavailable)},
        {std::make_exception_ptr(TransferQueueError(Q::sourceChanged)), stop(I::sourceChanged)},
        {std::make_exception_ptr(TransferQueueError(Q::incompleteTransfer)), retry(R::connectionLost)},
        {std::make_exception_ptr(TransferQueueError(Q::instanceNotFound)), stop(I::unexpectedFailure)},
        {std::make_exception_ptr(TransferQueueError(Q::invalidProgress)), stop(I::unexpectedFailure)},
        {std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category())), stop(I::diskFull)},
        {std::make_exception_ptr(std::system_error(EACCES, std::system_category())),
         stop(I::destinationUnavailable)},
        {std::make_exception_ptr(std::system_error(EROFS, std::generic_category())), stop(I::localIO)},
        {std::make_exception_ptr(std::runtime_error("other")), stop(I::localIO)},
    };
    for (std::size_t index = 0; index < table.size(); ++index) {
        // An exception_ptr has no readable form in a test message, so the zero-based row index is
        // what identifies a failing entry.
        SCOPED_TRACE(index);
        EXPECT_EQ(TransferCoordinator::classifyFailure(table[index].first), table[index].second);
    }
    // The three errors checked here all classify as destinationUnavailable, so the issue alone
    // cannot tell a permission problem from the others. This separate test can, and only the first
    // of them passes it.
    EXPECT_TRUE(TransferCoordinator::isPermissionError(std::make_exception_ptr(P::posix(EACCES))));
    EXPECT_FALSE(
        TransferCoordinator::isPermissionError(std::make_exception_ptr(P(P::Case::invalidLocation))));
    // FAT through FUSE refuses a name with EPERM: no question of the folder's permission.
    EXPECT_FALSE(
        TransferCoordinator::isPermissionError(std::make_exception_ptr(P::nameRefused("a:b", EPERM))));
}

TEST(TransferCoordinatorAttemptTest, FailureDetailsAndCompletionDetails) {
    // Room for three attempts at once, so the first tick starts the first three of the five jobs
    // and the last two wait for a free place.
    CoordinatorFixture f(3);
    const TransferJob denied = f.enqueue("a.bin");
    const TransferJob unusable = f.enqueue("b.bin");
    const TransferJob skipped = f.enqueue("c.bin");
    const TransferJob refused = f.enqueue("d");
    const TransferJob manyRefused = f.enqueue("e");
    f.tickAndWait({denied.id, unusable.id, skipped.id});
    f.worker->fail(denied.id, std::make_exception_ptr(DestinationPublicationError::posix(EACCES)));
    f.worker->fail(unusable.id, std::make_exception_ptr(DestinationPublicationError(
                                    DestinationPublicationError::Case::invalidLocation)));
    f.worker->succeed(skipped.id, 3);
    // The completion may start the next job in the slot it frees: wait for these three alone.
    ASSERT_TRUE(
        eventually([&] { return f.settled(denied.id) && f.settled(unusable.id) && f.settled(skipped.id); }));
    // Both failures stop the job with the same issue, but the detail differs: a permission error
    // gets the coordinator's own fixed text, while another publication error shows its what()
    // text.
    EXPECT_EQ(f.queue->job(denied.id)->statusDetail, std::string(TransferCoordinator::permissionDetail));
    EXPECT_EQ(
        f.queue->job(unusable.id)->statusDetail,
        std::string(DestinationPublicationError(DestinationPublicationError::Case::invalidLocation).what()));
    EXPECT_EQ(f.queue->job(skipped.id)->statusDetail, "Skipped 3 symbolic links or unsupported entries.");

    // Items whose names the destination's disk refused are named, a few of them.
    f.tickAndWait({refused.id, manyRefused.id});
    // The second argument is the skipped count and the third the refused names. They are counted
    // apart: one skipped entry and one refused name give two sentences here, while the next job,
    // with no skipped entries, gets only the sentence about names.
    f.worker->succeed(refused.id, 1, {"/srv/d/a\u00A0b"});
    f.worker->succeed(manyRefused.id, 0, {"/srv/e/1:", "/srv/e/2:", "/srv/e/3:", "/srv/e/4:", "/srv/e/5:"});
    f.waitIdle();
    EXPECT_EQ(
        f.queue->job(refused.id)->statusDetail,
        "Skipped 1 symbolic links or unsupported entries. \u201C/srv/d/a\u00A0b\u201D was not downloaded: "
        "the disk of the download folder does not accept its name. To get it, download it to a folder on "
        "another disk, or rename it on the server.");
    // Of five refused names the first three are quoted and the rest become a number: 5 - 3 = "2
    // more". This keeps the note short however many names were refused.
    EXPECT_EQ(
        f.queue->job(manyRefused.id)->statusDetail,
        "5 items were not downloaded because the disk of the download folder does not accept their names: "
        "\u201C/srv/e/1:\u201D, \u201C/srv/e/2:\u201D, \u201C/srv/e/3:\u201D and 2 more. To get them, "
        "download them to a folder on another disk, or rename them on the server.");
}

// A completed download's note names the items saved under another name, a few of them, after those the disk
// refused.
TEST(TransferCoordinatorAttemptTest, CompletionDetailNamesTheItemsSavedUnderAnotherName) {
    DownloadResult result;
    // A single item gets its own wording, with path and new name at the front. The form with a
    // count and a list starts at two items.
    result.renamed = {{"/srv/top/Readme.txt", "Readme (2).txt"}};
    EXPECT_EQ(TransferCoordinator::completionDetail(result),
              "\u201C/srv/top/Readme.txt\u201D was saved as \u201CReadme (2).txt\u201D: another item in its "
              "folder has a name that differs only in letter case or Unicode form, which many disks take for "
              "the same name.");
    result.refused = {"/srv/top/a:b"};
    // The pairs are deliberately out of order. The note sorts them by path before it cuts the
    // list, so a, b and c are named and d/x, given first, becomes the "1 more". Cutting before
    // sorting would name d/x instead.
    result.renamed = {
        {"/srv/top/d/x", "x (2)"}, {"/srv/top/b", "b (2)"}, {"/srv/top/c", "c (3)"}, {"/srv/top/a", "a (2)"}};
    EXPECT_EQ(
        TransferCoordinator::completionDetail(result),
        "\u201C/srv/top/a:b\u201D was not downloaded: the disk of the download folder does not accept its "
        "name. To get it, download it to a folder on another disk, or rename it on the server. 4 items "
        "were saved under other names because other items in their folders have names that differ only "
        "in letter case or Unicode form, which many disks take for the same name: \u201C/srv/top/a\u201D "
        "as \u201Ca (2)\u201D, \u201C/srv/top/b\u201D as \u201Cb (2)\u201D, \u201C/srv/top/c\u201D as "
        "\u201Cc (3)\u201D and 1 more.");
}

// A completed download's note names the items saved beside an item of the partial download that changed
// after it was downloaded, apart from those renamed for their names, and says that the changed items stayed.
TEST(TransferCoordinatorAttemptTest, CompletionDetailNamesTheItemsSavedBesideAChangedPartialItem) {
    DownloadResult result;
    result.besideChanged = {{"/srv/top/b.bin", "b (2).bin"}};
    EXPECT_EQ(TransferCoordinator::completionDetail(result),
              "\u201C/srv/top/b.bin\u201D was saved as \u201Cb (2).bin\u201D: the item at its name in the "
              "partial download changed after it was downloaded, and was left as it is.");
    result.renamed = {{"/srv/top/Readme.txt", "Readme (2).txt"}};
    // Also given out of order, and listed by path in the note. Two items are within the limit of
    // three, so both are named and no "more" follows. The sentence about names that clash comes
    // before this one.
    result.besideChanged = {{"/srv/top/d", "d (2)"}, {"/srv/top/b.bin", "b (2).bin"}};
    EXPECT_EQ(TransferCoordinator::completionDetail(result),
              "\u201C/srv/top/Readme.txt\u201D was saved as \u201CReadme (2).txt\u201D: another item in its "
              "folder has a name that differs only in letter case or Unicode form, which many disks take for "
              "the same name. 2 items were saved under other names because the items at their names in the "
              "partial download changed after they were downloaded, and were left as they are: "
              "\u201C/srv/top/b.bin\u201D as \u201Cb (2).bin\u201D, \u201C/srv/top/d\u201D as "
              "\u201Cd (2)\u201D.");
}

// A completed download's note says what it left out, by cause: an item whose name could not be read, that no
// request can name, or that the server listed and then could not find, is no symbolic link.
TEST(TransferCoordinatorAttemptTest, CompletionDetailNamesEachCauseOfWhatWasLeftOut) {
    struct Row {
        // skipped is the total and already includes the other three counts. What remains after
        // subtracting them is reported as symbolic links or unsupported entries.
        std::int64_t skipped, unreadable, unrequestable, missing = 0;
        std::optional<std::string> detail;
    };
    // For skipped 6, unreadable 3 and unrequestable 1, the remainder is 6 - 3 - 1 = 2 links or
    // unsupported entries. A cause with a count of zero is left out, so 2 skipped and 2 unreadable
    // mention no links at all, and a download that skipped nothing has no note. Rows with a count
    // of one check the singular wording, and those with two or three causes check the commas and
    // the final "and".
    const Row rows[] = {
        {0, 0, 0, 0, std::nullopt},
        {3, 0, 0, 0, "Skipped 3 symbolic links or unsupported entries."},
        {2, 2, 0, 0, "Skipped 2 items whose names could not be read."},
        {1, 1, 0, 0, "Skipped 1 item whose name could not be read."},
        {1, 0, 1, 0, "Skipped 1 item named with a control character, which cannot be requested over FTP."},
        {6, 4, 2, 0,
         "Skipped 4 items whose names could not be read and 2 items named with control characters, which "
         "cannot be requested over FTP."},
        {4, 2, 0, 0,
         "Skipped 2 symbolic links or unsupported entries and 2 items whose names could not be read."},
        {6, 3, 1, 0,
         "Skipped 2 symbolic links or unsupported entries, 3 items whose names could not be read and 1 item "
         "named with a control character, which cannot be requested over FTP."},
        {1, 0, 0, 1, "Skipped 1 item that the server listed but then could not find."},
        {6, 1, 0, 3,
         "Skipped 2 symbolic links or unsupported entries, 1 item whose name could not be read and 3 items "
         "that the server listed but then could not find."},
    };
    for (const Row& row : rows) {
        DownloadResult result;
        result.skippedCount = row.skipped;
        result.unreadableCount = row.unreadable;
        result.unrequestableCount = row.unrequestable;
        result.missingCount = row.missing;
        EXPECT_EQ(TransferCoordinator::completionDetail(result), row.detail)
            << row.skipped << " " << row.unreadable << " " << row.unrequestable << " " << row.missing;
    }
}

TEST(TransferCoordinatorAttemptTest, ProgressFeedsTheActivityAndTheQueue) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    std::mutex mutex;
    std::condition_variable reported;
    int step = 0;
    // The script is set before the tick that starts the job and runs as the attempt itself. It
    // captures locals of the test by reference, so the attempt must be over before they go out of
    // scope; the idle wait near the end sees to that.
    f.worker->finish(
        job.id, [&](const TransferJob& running, const DownloadProgressHandler& progress) -> DownloadResult {
            const RemoteFileVersion version = running.remoteVersion.value();
            progress(DownloadProgress{0, "Preparing download", version, std::nullopt, false});
            // 200 bytes in these 2 s would give 100 bytes per second, yet the speed must still
            // read 0 after the next report: this interval only sets the starting point for the
            // first real measurement.
            f.clock->advance(2s);
            progress(DownloadProgress{200, "/srv/a.bin", version, std::nullopt, false});
            EXPECT_EQ(f.coordinator->viewState().activity.at(running.id).bytesPerSecond, 0.0)
                << "the interval up to the first flush is no measure of speed";
            f.clock->advance(3s);
            progress(DownloadProgress{800, "/srv/a.bin", version, std::nullopt, false});
            {
                std::unique_lock lock(mutex);
                step = 1;
                reported.notify_all();
                // Holds the attempt open while the test body reads the activity, which disappears
                // when the attempt ends. The wait releases the mutex, so the other thread can take
                // it, and one condition variable serves both directions because each side checks
                // its own value of step.
                reported.wait(lock, [&] { return step == 2; });
            }
            progress(
                DownloadProgress{800, "/srv/a.bin", std::nullopt, std::nullopt, false}); // no bytes added
            throw CancellationError(); // as if paused by the queue
        });
    f.coordinator->tick();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(reported.wait_for(lock, 5s, [&] { return step == 1; }));
    }
    const TransferActivity activity = f.coordinator->viewState().activity.at(job.id);
    EXPECT_EQ(activity.phase, "/srv/a.bin");
    // Measured from the flush at 200 bytes to the report at 800, 3 s later: 600 / 3 = 200 bytes
    // per second. The file has 1000 bytes, so the 200 still missing take 1 s.
    EXPECT_DOUBLE_EQ(activity.bytesPerSecond, 200.0);
    ASSERT_TRUE(activity.secondsRemaining);
    EXPECT_DOUBLE_EQ(*activity.secondsRemaining, 1.0);
    EXPECT_EQ(f.queue->job(job.id)->durableByteCount, 800u);
    {
        std::lock_guard lock(mutex);
        // Must come before the idle wait below: the attempt stays blocked until step is 2, and the
        // coordinator cannot become idle while it runs.
        step = 2;
        reported.notify_all();
    }
    f.waitIdle();
    EXPECT_TRUE(f.coordinator->viewState().activity.empty()); // cleared when the attempt ends
}

// A file manager whose user cancels the moment a progress changes: the cancellation action runs within
// the update, on the attempt's thread.
class CancellingPublisher final : public FileProgressPublisher {
public:
    std::unique_ptr<PublishedFileProgress> publish(const FileProgressState&,
                                                   std::function<void()> onCancel) override {
        return std::make_unique<Publication>(std::move(onCancel));
    }

private:
    struct Publication final : PublishedFileProgress {
        // In the initializer the name in parentheses is the parameter, which hides the member of
        // the same name, so the callback is moved from the argument into the member.
        explicit Publication(std::function<void()> onCancel) : onCancel(std::move(onCancel)) {}
        void update(const FileProgressState&) override {
            // Takes the callback out of the member before calling it. It therefore runs at most
            // once, however many updates follow, and the local copy keeps it alive even if
            // unpublish clears the member while the call is still running.
            if (auto cancel = std::exchange(onCancel, nullptr)) {
                cancel();
            }
        }
        void unpublish() noexcept override { onCancel = nullptr; }
        std::function<void()> onCancel;
    };
};

TEST(TransferCoordinatorAttemptTest, AFileManagerCancellingWithinAProgressUpdateRemovesTheJob) {
    CoordinatorFixture f;
    TransferCoordinatorSettings settings;
    settings.clock = f.clock;
    settings.keepAwake = f.keepAwake;
    settings.progressPublisher = std::make_shared<CancellingPublisher>();
    // Replaces the fixture's coordinator before a job exists, so no attempt is lost with the old
    // one. The new one shares the fixture's queue, worker and clock, so the fixture's helpers go
    // on working with it.
    f.coordinator = std::make_unique<TransferCoordinator>(f.queue, f.worker, settings);
    const TransferJob job = f.enqueue("a.bin");
    f.worker->finish(
        job.id, [&](const TransferJob& running, const DownloadProgressHandler& progress) -> DownloadResult {
            // The cancellation runs inside this call, so the coordinator is entered again while it
            // is still handling the report. The call must return all the same, for the script to
            // go on and see the job in the removing state.
            progress(DownloadProgress{400, "/srv/a.bin", running.remoteVersion, std::nullopt, false});
            // The removal cuts the attempt, as it aborts a real one's session.
            EXPECT_TRUE(eventually([&] { return f.stateOf(running.id).is(Case::removing); }));
            throw CancellationError();
        });
    f.coordinator->tick();

    // The job has to leave the queue first. Only when the coordinator is idle as well is the disk
    // checked, where the partial download must be gone with the job.
    EXPECT_TRUE(eventually([&] { return !f.has(job.id); }));
    f.waitIdle();
    EXPECT_FALSE(fs::exists(f.stagingFolder(job)));
}

// The count is recorded a second after the attempt's first report at the earliest, and the final count goes
// with the completion: a quick download costs the queue no save for its progress.
TEST(TransferCoordinatorAttemptTest, TheQueueRecordsProgressAtMostOnceASecondAndTheLastWithTheCompletion) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    std::vector<std::uint64_t> recorded;
    f.worker->finish(job.id, [&](const TransferJob& running, const DownloadProgressHandler& progress) {
        const RemoteFileVersion version = running.remoteVersion.value();
        const auto report = [&](std::uint64_t durable) {
            progress(DownloadProgress{durable, "/srv/a.bin", version, std::nullopt, false});
            // Read back directly after each report, so the list shows what the queue held at that
            // moment. Only the attempt writes to it, and the test body reads it after the idle
            // wait.
            recorded.push_back(f.queue->job(running.id)->durableByteCount);
        };
        report(100); // the first
        report(200);
        f.clock->advance(std::chrono::milliseconds(999));
        report(300);
        f.clock->advance(std::chrono::milliseconds(1));
        report(400); // a second after the first report
        report(500);
        report(version.byteCount); // the last: recorded with the completion
        return DownloadResult{running.destination.directory.appendingPathComponent("a.bin"), version};
    });
    f.coordinator->tick();
    f.waitIdle();
    // The reports at 0 ms and 999 ms leave the queue at 0. The one at 1000 ms records 400, and the
    // next two, made at the same instant, change nothing, so even the full count of 1000 is not
    // yet stored.
    EXPECT_EQ(recorded, (std::vector<std::uint64_t>{0, 0, 0, 400, 400, 400}));
    const TransferJob done = f.queue->job(job.id).value();
    EXPECT_TRUE(done.state.is(Case::completed));
    // The 1000 bytes reach the queue with the completion, though the last progress record was 400.
    // Without that step a finished job would keep an outdated count.
    EXPECT_EQ(done.durableByteCount, 1000u);
}

// A version other than the one the job holds is refused by the queue at the first report that carries it.
TEST(TransferCoordinatorAttemptTest, AnotherVersionIsRecordedAtOnceAndStopsTheAttempt) {
    CoordinatorFixture f;
    const TransferJob job = f.enqueue("a.bin");
    bool copied = false;
    f.worker->finish(job.id, [&](const TransferJob& running, const DownloadProgressHandler& progress) {
        RemoteFileVersion other = running.remoteVersion.value();
        // One byte more is enough to make it a different version of the file. The report carries
        // no downloaded bytes and is the first of the attempt, so it shows that a changed version
        // does not wait out the second that applies to byte counts.
        other.byteCount += 1;
        progress(DownloadProgress{0, "Preparing download", other, std::nullopt, false});
        copied = true;
        return DownloadResult{running.destination.directory.appendingPathComponent("a.bin"), other};
    });
    f.coordinator->tick();
    f.waitIdle();
    // The refusal comes out of the progress call as an exception, so the line after it is never
    // reached. A worker that reports the version before it copies therefore writes nothing from a
    // changed source.
    EXPECT_FALSE(copied);
    // The job stops for the user's attention and is not retried, in line with the table above,
    // where the queue's sourceChanged error maps to this same issue.
    EXPECT_EQ(f.stateOf(job.id), TransferState::needsAttention(TransferIssue::sourceChanged));
}

} // namespace
} // namespace quillmere::testing

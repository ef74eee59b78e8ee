#pragma once

#include "QuillmereCore/Clock.h"
#include "QuillmereLogging/AppLogger.h"
#include "QuillmereTransfers/Coordinator/FinishedTransfers.h"
#include "QuillmereTransfers/Coordinator/KeepAwake.h"
#include "QuillmereTransfers/Coordinator/OverdueAttempts.h"
#include "QuillmereTransfers/Coordinator/PassRequests.h"
#include "QuillmereTransfers/Coordinator/ReusableThreads.h"
#include "QuillmereTransfers/Coordinator/ServerSessionLimits.h"
#include "QuillmereTransfers/Coordinator/TransferViewState.h"
#include "QuillmereTransfers/Disk/DestinationResolver.h"
#include "QuillmereTransfers/Disk/FolderSyncs.h"
#include "QuillmereTransfers/Disk/MountTable.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Disk/WorkArea/StagingFolderCleanup.h"
#include "QuillmereTransfers/Download/FileProgressPublisher.h"
#include "QuillmereTransfers/Download/FinderDownloadProgress.h"
#include "QuillmereTransfers/Download/SessionPool.h"
#include "QuillmereTransfers/Download/SmoothedRate.h"
#include "QuillmereTransfers/Download/TransferWorker.h"
#include "QuillmereTransfers/Queue/TransferQueue.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillmere {

// What a coordinator is built with besides its queue and worker.
struct TransferCoordinatorSettings {
    std::shared_ptr<const Clock> clock;                       // the system's when null
    std::shared_ptr<KeepAwake> keepAwake;                     // none when null
    std::shared_ptr<FileProgressPublisher> progressPublisher; // none when null
    std::shared_ptr<DestinationResolver> destinationResolver; // the folder path when null
    std::shared_ptr<MountTable> mounts;                       // one of the coordinator's own when null
    // The sessions kept between attempts, when the worker keeps them (the same pool as its own): told of
    // limits, retired and changed instances, network changes and shut-down.
    std::shared_ptr<SessionPool> sessions;
    // The engine's syncs of local items and their record of failed syncs, shared with the worker so that a
    // failure either meets counts for both; the syncs of destination folders are shared among removals at
    // once (Clear Finished). One of the coordinator's own when null.
    std::shared_ptr<FolderSyncs> folderSyncs;
    // How local items' identities are read; the file system's when null.
    std::shared_ptr<const IdentityAttributes> identityAttributes;
    std::chrono::nanoseconds pulseInterval = std::chrono::milliseconds(500);
    // Called by the pump between claiming an attempt and starting it; lets tests land an operation in
    // that window.
    std::function<void(const TransferAttempt&)> claimedHook;
    // Runs an attempt on a thread of its own; throws (std::system_error) when no thread can be made. When
    // null, a thread of the coordinator's own that an ended attempt left free, else a new one
    // (ReusableThreads); tests make it fail as a process out of threads does.
    std::function<void(std::function<void()> body)> startThread;
    // Called as each pass ends (tests count passes with it).
    std::function<void()> passHook;
    // Where the coordinator's records go (category "transfers").
    AppLogger logger{"transfers"};
};

// Runs the download engine: a pulse claims queued jobs within each connection instance's limit and runs
// every attempt on a thread of its own through the worker, failures become retries or issues, interrupted
// attempts and removals are settled, stale staging folders are swept, progress feeds the views, the
// computer is kept awake while work is outstanding, and each finished busy period is announced once.
//
// Threads: the lock guards the coordinator's own fields only and is never held across a queue call, the
// worker, file work or the keep-awake service. Every decision that depended on a field is re-checked after
// such a call. User operations may be called from any thread.
class TransferCoordinator {
public:
    using Instant = std::chrono::nanoseconds; // on the clock's continuous (suspend-aware) time line

    using Settings = TransferCoordinatorSettings;

    static constexpr double retryHoldLimit = 60;
    static constexpr std::chrono::seconds removalRetryInterval{60};
    static constexpr std::chrono::seconds sweepInterval{3600};
    static constexpr std::size_t departedDestinationLimit = 16;
    static constexpr std::string_view keepAwakeReason =
        "Quillmere is downloading files or waiting to reconnect.";
    // How long a paused attempt has to end before the job is paused without it, and how long shut-down
    // waits for its attempts. An attempt ends promptly on its own unless the disk holds one of its calls
    // (a stalled network mount, a FUSE daemon that answers nothing): then it is left to end when the disk
    // lets it. Shut-down's limit leaves the application's quit, capped at 4 s, time for its other steps.
    static constexpr std::chrono::seconds pauseAnswerLimit{2};
    static constexpr std::chrono::seconds shutdownAttemptLimit{3};
    static constexpr std::string_view recoveryDetail = "Recovering an interrupted transfer attempt.";
    static constexpr std::string_view permissionDetail =
        "Quillmere does not have permission to use the download folder. Choose Locate Folder\u2026 and "
        "select "
        "the folder again to allow it.";

    // Starts nothing and reads nothing from the queue.
    TransferCoordinator(std::shared_ptr<TransferQueue> queue, std::shared_ptr<TransferWorker> worker,
                        Settings settings = {});
    // Shuts down first when still running.
    ~TransferCoordinator();
    TransferCoordinator(const TransferCoordinator&) = delete;
    TransferCoordinator& operator=(const TransferCoordinator&) = delete;

    // The queue operations that involve no attempt are called on it directly.
    TransferQueue& queue() const { return *queue_; }
    // One consumer takes finished sets from it for the coordinator's whole life.
    FinishedTransfersStream& finished() { return finished_; }

    // Starts the pulse: one pass at once, then one pass an interval after each pass ends, and besides that
    // one as soon as an attempt ends, jobs are enqueued, resumed or restarted, retries are expedited or an
    // instance's limit rises (a request during a pass makes one more follow it). A second start changes
    // nothing, not even the keep-awake setting.
    void start(bool keepAwake);
    // Stops the pulse, cancels every attempt and waits for them, withdraws published progress and ends the
    // keep-awake activity. Changes nothing in the queue itself. Waits at most shutdownAttemptLimit: an
    // attempt (or a pass) still inside a call that the disk holds is left running, what it made durable
    // stays, and the next start finds its job as after a kill. Returns how many attempts were left so;
    // while any runs, destroying the coordinator waits for it, so a process that quits then ends without
    // destructors.
    std::size_t shutdown();

    TransferViewState viewState() const;
    // Attempts whose threads have not yet settled their job.
    std::size_t runningAttempts() const;
    // After shutdown: an attempt or a pass it left running has not ended yet, so destroying the coordinator
    // would wait for the disk that holds it.
    bool hasWorkLeftRunning() const;
    // Takes effect at the end of the next completed pass.
    void setKeepAwake(bool keepAwake);

    // --- User operations ---
    // Adds or matches each request (all or nothing; the queue's error is thrown) and returns, per request,
    // the identifier of the job that stands for it. Prepares each added job's staging folder and progress;
    // brings matched jobs back (resume or restart). A request whose destination records no volume gets the
    // one its folder is on now.
    std::vector<UUID> enqueue(const std::vector<TransferJob>& requests);
    // Expedites retries after a network change or wake; never throws (the error goes to the view state).
    void networkChanged();
    // A running attempt is cancelled and the job becomes paused when it ends, or once pauseAnswerLimit has
    // passed: the attempt then ends on its own, and the job starts no new attempt before it has.
    void pause(const UUID& jobID);
    void resume(const UUID& jobID);
    // Deletes the job once its staging folder and partial item are gone (after a running attempt ends); a
    // failed clean-up leaves the job needing attention (interruptedRemoval) and is tried again later. A job
    // that is gone is fine.
    void remove(const UUID& jobID);
    // Pauses, waits for a running attempt, then starts the job over from nothing.
    void restart(const UUID& jobID);

    void showFinderProgress(const UUID& jobID, const URL& url, std::uint64_t completed,
                            std::optional<std::uint64_t> total);
    void hideFinderProgress(const UUID& jobID);

    // One pass of the pulse; the pulse calls it, tests call it directly. Never throws.
    void tick();

    // The verdict on an error that ended an attempt.
    static TransferFailure classifyFailure(const std::exception_ptr& error);
    static bool isPermissionError(const std::exception_ptr& error);
    // The status detail of a completed download that left items out, naming each cause with its count;
    // none when it left nothing out.
    static std::optional<std::string> completionDetail(const DownloadResult& result);

private:
    struct AttemptTask {
        UUID attemptID;
        std::stop_source stop;
        std::shared_future<void> done;
    };
    struct PendingCancellation {
        CancellationRequest request;
        bool isRemoval = false;
    };
    struct LoggedProgress {
        std::uint64_t bytes = 0;
        Instant time{};
    };
    struct RecordedProgress {
        std::uint64_t bytes = 0;
        std::optional<RemoteFileVersion> version;
        Instant time{};
        bool failuresToClear = false; // the queue counts failures that the attempt's first growth clears
        // The latest report when it differs from what the queue holds.
        std::optional<std::pair<std::uint64_t, RemoteFileVersion>> unrecorded = std::nullopt;
    };
    struct RetryClock {
        Date date;
        Instant deadline{};
    };

    Instant monotonicNow() const { return clock_->continuousNow(); }
    Date wallNow() const { return clock_->now(); }

    // What follows a change of the connection instances. Static: the queue may call it after the
    // coordinator has gone.
    static void instancesChanged(const std::vector<ConnectionInstance>& before,
                                 const std::vector<ConnectionInstance>& after, PassRequests& requests,
                                 SessionPool* sessions);

    // Pass steps.
    void endPass();
    void releaseDueRetries();
    void recoverInterruptedAttempts();
    void sweepStagingFolders();
    // Claims and starts attempts; returns the jobs claimed.
    std::vector<UUID> pump();
    // What keeps a due job from being claimed now: instances waiting out a failure, jobs running, waiting
    // for their retry clock, being interrupted or having their destination prepared; and the accounts whose
    // servers take fewer sessions than their instances' limits.
    TransferQueue::ClaimFilter claimFilter(Date now);
    // Starts claimed attempts in order, each after the claimed hook, none once shut-down began.
    void startClaimed(const std::vector<TransferAttempt>& attempts);
    void startAttempt(const TransferAttempt& attempt);
    void updateKeepAwake(bool outstanding);
    // Adds `outstanding` to the busy period while `busy`; once not, announces the period's finished set,
    // reading the jobs it announces from the queue.
    void reportIfIdle(bool busy, const std::vector<UUID>& outstanding);
    // An error owned by a job that has left the queue goes.
    void dropErrorOfDepartedJob();
    void failPass(const std::exception& error);

    // Attempts.
    void execute(const TransferAttempt& attempt, std::stop_token stop);
    void runAttempt(const TransferAttempt& attempt, const std::stop_token& stop, Instant start);
    void recordAttemptFailure(const TransferAttempt& attempt, const std::stop_token& stop,
                              const std::exception_ptr& error, Instant start);
    // A login refused for the server's limit of sessions while sessions of ours to that account are
    // working: the job waits, queued, for the place one of them leaves, and the account's downloads are
    // held to those the server let in. False, doing nothing, for any other failure: a refusal while none
    // of ours works is the server's or another client's and is retried later.
    bool waitForFreeSession(const TransferAttempt& attempt, const std::exception_ptr& error);
    void settleAttempt(const TransferAttempt& attempt);
    // The pause of an attempt that has not ended in time is finished without it.
    void finishOverduePause(const UUID& jobID, const UUID& attemptID);
    // Records the attempt's latest durable count when the queue does not hold it yet.
    void recordKeptProgress(const TransferAttempt& attempt);
    // The attempt's latest durable count that the queue does not hold, taken.
    std::optional<std::pair<std::uint64_t, RemoteFileVersion>> takeUnrecorded(const TransferAttempt& attempt);
    // The job's entry of recordedProgress_, made from the attempt's job when it has none; under mutex_.
    RecordedProgress& recordedProgressOf(const TransferAttempt& attempt, Instant now);
    // Notes `report` as the count the queue is owed.
    void keepUnrecorded(const DownloadProgress& report, const TransferAttempt& attempt, Instant now);
    // Removes the staging folder and partial item of a job stopping because no request can name its item.
    void discardUnrequestable(const TransferJob& job);
    void progress(const DownloadProgress& report, const TransferAttempt& attempt,
                  const std::stop_token& stop);

    // User operation helpers.
    void revive(const TransferJob& matched, const TransferJob& request);
    void prepareVisibleDownload(const TransferJob& job, const std::shared_ptr<FolderSyncs>& syncs);
    void finderCancelled(const UUID& jobID);
    void removeStaging(const TransferJob& job, StagingFolderCleanup::PartialItem partial,
                       StagingFolderCleanup::Removal removal = StagingFolderCleanup::Removal::first) const;
    // Finishes a removal that an earlier try left owed (see StagingFolderCleanup::Removal::again). Returns
    // the name of the partial item where it stays, with the staging folder that records it, because nothing
    // proves it the job's.
    std::optional<std::string> removeStagingFolderOf(const TransferJob& job) const;
    // The removal of the job, in needsAttention(interruptedRemoval), stays owed while the partial item
    // `left` stays: the job keeps it named for its row.
    void keepUnfinishedRemoval(const UUID& jobID, const std::string& left) const;
    // Checked again just before the sweep removes a staging folder: the job is, right now, neither
    // running, being prepared nor interrupted, and it is completed in the queue (`completedJob`) or gone.
    bool sweepMayRemove(const UUID& jobID, bool completedJob) const;
    std::optional<AttemptTask> workerTask(const UUID& jobID) const;
    // A user operation interrupting a job, from construction to destruction on every way out.
    class Interruption {
    public:
        Interruption(TransferCoordinator& coordinator, const UUID& jobID);
        ~Interruption();
        Interruption(const Interruption&) = delete;
        Interruption& operator=(const Interruption&) = delete;

    private:
        TransferCoordinator& coordinator_;
        const UUID jobID_;
    };

    // The one removal of a job's staging folder and partial item that runs at a time, from construction to
    // destruction. Two at once would both make the job's names again and write the same manifest: one
    // would fail, or leave a torn manifest or a partial item that nothing records. So a user's removal that
    // meets another one (the pass retrying an interrupted removal, an ended attempt removing what the user
    // removed while it ran) waits for it, then finds what it left: the job gone, or a removal still owed.
    class RemovalTurn {
    public:
        enum class Wait {
            untilFree,
            // Takes the turn only when it is free now and no user operation is interrupting the job, which
            // then carries out the removal itself (the pass's retries and the sweep).
            never,
        };
        RemovalTurn(TransferCoordinator& coordinator, const UUID& jobID, Wait wait = Wait::untilFree);
        ~RemovalTurn();
        RemovalTurn(const RemovalTurn&) = delete;
        RemovalTurn& operator=(const RemovalTurn&) = delete;

        // False when the turn was not free and was not waited for: the removal is another's.
        bool taken() const { return taken_; }

    private:
        TransferCoordinator& coordinator_;
        const UUID jobID_;
        bool taken_ = false;
    };

    // Bookkeeping; each takes the lock itself.
    void beginInterruption(const UUID& jobID);
    void endInterruption(const UUID& jobID);
    bool beginRemoval(const UUID& jobID, RemovalTurn::Wait wait);
    void endRemoval(const UUID& jobID);
    void rememberDepartedDestination(const DownloadDestination& destination);
    void clearError(const UUID& jobID);
    void clearCancellation(const UUID& jobID, const CancellationRequest& request);
    void setError(std::string text, std::optional<UUID> owner);

    const std::shared_ptr<TransferQueue> queue_;
    const std::shared_ptr<TransferWorker> worker_;
    const std::shared_ptr<const Clock> clock_;
    const std::shared_ptr<KeepAwake> keepAwakeService_;
    const std::shared_ptr<FileProgressPublisher> progressPublisher_;
    const std::shared_ptr<DestinationResolver> destinationResolver_;
    const std::shared_ptr<MountTable> mounts_;
    const std::shared_ptr<FolderSyncs> folderSyncs_;
    // The same syncs, for many staging folders prepared at once: each a sync of the file system, shared by
    // the preparations waiting (FolderSyncs::sharingFileSystem).
    const std::shared_ptr<FolderSyncs> preparationSyncs_;
    const std::shared_ptr<const IdentityAttributes> identityAttributes_;
    const std::shared_ptr<SessionPool> sessions_; // may be null
    const std::chrono::nanoseconds pulseInterval_;
    const std::function<void(const TransferAttempt&)> claimedHook_;
    // The attempts' threads when the settings name no other way; kept between attempts. Made before
    // startThread_, which may use it, and emptied last: the destructor joins its threads after shut-down.
    std::unique_ptr<ReusableThreads> attemptThreads_;
    const std::function<void(std::function<void()> body)> startThread_;
    const std::function<void()> passHook_;
    // Shared with the queue's observer, which may outlive the coordinator.
    const std::shared_ptr<PassRequests> passRequests_ = std::make_shared<PassRequests>();
    const AppLogger logger_;
    const StagingFolderCleanup cleanup_;
    FinishedTransfersStream finished_;

    mutable std::mutex mutex_;
    std::unordered_map<UUID, LoggedProgress> loggedProgress_;
    // What the queue holds of each running job's progress, and since when.
    std::unordered_map<UUID, RecordedProgress> recordedProgress_;
    std::unordered_map<UUID, AttemptTask> workers_;
    std::unordered_map<UUID, PendingCancellation> cancellations_;
    std::unordered_map<UUID, int> interrupting_;
    // Jobs whose removal runs (RemovalTurn), and the signal that one ended.
    std::unordered_set<UUID> removing_;
    std::condition_variable removalEnded_;
    std::unordered_map<UUID, TransferActivity> activity_;
    // Shared so that a progress is updated after the lock is released.
    std::unordered_map<UUID, std::shared_ptr<FinderDownloadProgress>> finderProgress_;
    std::unordered_set<UUID> preparingDestinations_;
    std::unordered_map<UUID, std::pair<std::uint64_t, Instant>> samples_;
    std::unordered_map<UUID, SmoothedRate> smoothedRates_;
    std::unordered_map<UUID, RateWindow> rateWindows_;
    std::unordered_map<UUID, Instant> retryDates_;
    // How many downloads at once the server accounts that refused a login for their limit take.
    ServerSessionLimits sessionLimits_;
    std::unordered_map<UUID, RetryClock> retryClocks_;
    std::unordered_map<UUID, Instant> removalRetries_;
    std::vector<DownloadDestination> departedDestinations_;
    Instant nextSweep_{};
    std::optional<std::jthread> pulse_;
    std::shared_future<void> pulseEnded_;
    // A pulse that shut-down could not wait for (its pass inside a call the disk holds); joined last.
    std::optional<std::jthread> strandedPulse_;
    bool pumping_ = false;
    bool stopping_ = false;
    std::optional<std::string> error_;
    std::optional<UUID> errorOwner_;
    bool keepAwake_ = true;
    std::unique_ptr<KeepAwakeActivity> powerActivity_;
    std::optional<std::unordered_set<UUID>> outstandingSinceIdle_;
    // Jobs claimed by a completion (the slot it freed) since the last pass, which counts them as it counts
    // its own claims.
    std::vector<UUID> claimedByCompletions_;
    // Jobs a completion claimed whose attempts are not in `workers_` yet: no pass takes them for attempts
    // an ended process left behind.
    std::unordered_set<UUID> startingAttempts_;
    std::vector<std::jthread> helpers_;
    // Every attempt thread's end, also after it left `workers_`: shutdown waits for them up to its limit,
    // and the destructor for all of them, so no attempt thread outlives the coordinator.
    std::vector<std::shared_future<void>> attemptEnds_;
    // Declared last: its thread, which finishes overdue pauses, ends before any field it uses goes.
    OverdueAttempts overdueAttempts_;
};

} // namespace quillmere

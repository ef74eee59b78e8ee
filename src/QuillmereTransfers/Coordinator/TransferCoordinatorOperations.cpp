#include "QuillmereTransfers/Coordinator/TransferCoordinator.h"
#include "QuillmereTransfers/Disk/DestinationAccess.h"
#include "QuillmereTransfers/Disk/WorkArea/DownloadWorkArea.h"
#include "QuillmereTransfers/Download/DownloadLanes.h"
#include "QuillmereTransfers/Job/DownloadError.h"
#include "QuillmereTransfers/Queue/RetryPolicy.h"
#include "QuillmereTransfers/Queue/TransferQueueError.h"

#include <algorithm>
#include <map>
#include <sys/stat.h>
#include <system_error>

namespace quillmere {
namespace {

std::string stateText(const TransferState& state) {
    std::string text(TransferState::caseName(state.stateCase()));
    if (const auto attempt = state.activeAttemptID()) {
        text += "(" + attempt->uuidString() + ")";
    } else if (const auto* retry = state.retry()) {
        text += "(at=" + std::to_string(retry->at.timeIntervalSinceReferenceDate) +
                " reason=" + std::string(rawValue(retry->reason)) + ")";
    } else if (const auto issue = state.issue()) {
        text += "(" + std::string(rawValue(*issue)) + ")";
    }
    return text;
}

// Staging folders an enqueue prepares at once. A preparation mostly waits on its syncs; where it shares them
// with the others (sharingPreparations), the more wait together, the fewer syncs they all cost.
constexpr std::size_t preparationLanes = 8;
constexpr std::size_t sharingPreparationLanes = 32;
// An enqueue of more new jobs than this shares the file system's syncs among their preparations, where its
// sync of the whole covers them. Fewer keep syncs of their own, which wait for nothing else written there.
constexpr std::size_t sharingPreparations = preparationLanes;

bool isDoomed(const TransferJob& matched, const TransferJob& request) {
    if (matched.state.issue() == TransferIssue::sourceChanged) {
        return true;
    }
    // A request from a listing without exact dates cannot tell the file the job found from another of its
    // size.
    return matched.remoteVersion && request.remoteVersion &&
           !request.remoteVersion->admits(*matched.remoteVersion);
}

} // namespace

std::vector<UUID> TransferCoordinator::enqueue(const std::vector<TransferJob>& asked) {
    // What each folder is on now, so that a disk that goes away is not taken for the folder it leaves. A
    // selection shares its folder: each folder is looked at once.
    std::vector<TransferJob> requests = asked;
    std::map<std::string, std::optional<DestinationVolume>> volumes;
    for (TransferJob& request : requests) {
        if (!request.destination.volume) {
            const URL& folder = request.destination.directory;
            auto [known, added] = volumes.try_emplace(folder.absoluteString());
            if (added) {
                known->second = DestinationAccess::volumeOf(folder, mounts_.get());
            }
            request.destination.volume = known->second;
        }
    }
    {
        std::lock_guard lock(mutex_);
        for (const auto& request : requests) {
            preparingDestinations_.insert(request.id);
        }
    }
    const auto release = [&] {
        std::lock_guard lock(mutex_);
        for (const auto& request : requests) {
            preparingDestinations_.erase(request.id);
        }
    };
    std::vector<EnqueueOutcome> outcomes;
    try {
        outcomes = queue_->enqueue(requests);
    } catch (...) {
        release();
        throw;
    }
    std::vector<UUID> identifiers;
    identifiers.reserve(outcomes.size());
    std::vector<std::size_t> added;
    for (std::size_t index = 0; index < outcomes.size(); ++index) {
        const EnqueueOutcome& outcome = outcomes[index];
        if (outcome.outcome == EnqueueOutcome::Case::matched) {
            revive(outcome.job, requests[index]);
        } else {
            added.push_back(index);
        }
        identifiers.push_back(outcome.job.id);
    }
    // Several staging folders are prepared at once (each costs a few syncs), and each new job may start as
    // soon as its own is ready rather than when the last one is.
    const auto coveredBySyncOfWhole = [&](std::size_t index) {
        const std::optional<DestinationVolume>& volume = outcomes[index].job.destination.volume;
        return volume && FolderSyncs::coversEverySync(volume->fileSystem);
    };
    // More lanes only where syncs are shared: elsewhere (a FUSE mount, a network share) they would only
    // crowd the disk.
    const bool sharing =
        added.size() > sharingPreparations && std::any_of(added.begin(), added.end(), coveredBySyncOfWhole);
    const auto syncsFor = [&](std::size_t index) -> const std::shared_ptr<FolderSyncs>& {
        return sharing && coveredBySyncOfWhole(index) ? preparationSyncs_ : folderSyncs_;
    };
    FirstFailure unused; // preparation reports its failures itself
    runInLanes(added, sharing ? sharingPreparationLanes : preparationLanes, unused, [&](std::size_t index) {
        const TransferJob& job = outcomes[index].job;
        prepareVisibleDownload(job, syncsFor(index));
        {
            std::lock_guard lock(mutex_);
            preparingDestinations_.erase(job.id);
        }
        passRequests_->request();
    });
    release();
    passRequests_->request();
    return identifiers;
}

void TransferCoordinator::prepareVisibleDownload(const TransferJob& job,
                                                 const std::shared_ptr<FolderSyncs>& syncs) {
    try {
        URL payload;
        {
            DestinationAccess access(job.destination, destinationResolver_, mounts_);
            const auto path = access.url().fileSystemPath();
            struct stat status {};
            if (!path || ::stat(path->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
                throw DownloadError::invalidDestination();
            }
            const DownloadWorkArea work =
                DownloadWorkArea::prepare(job, access.url(), {}, syncs, identityAttributes_);
            if (const auto& unproven = work.unprovenItem()) {
                logger_.notice(unprovenItemLogLine(job.id, *unproven));
                queue_->recordStartedBeside(job.id, unproven->name, unproven->bytesChanged());
            }
            payload = work.payloadURL();
        }
        std::optional<std::uint64_t> total;
        if (job.remoteVersion) {
            total = job.remoteVersion->byteCount;
        }
        showFinderProgress(job.id, payload, 0, total);
    } catch (const std::exception& error) {
        logger_.error("Preparing visible download failed job=" + job.id.uuidString(), error);
    }
}

void TransferCoordinator::revive(const TransferJob& matched, const TransferJob& request) {
    const bool doomed = isDoomed(matched, request);
    logger_.notice("Repeated download request matched job=" + matched.id.uuidString() +
                   " state=" + stateText(matched.state) + " doomed=" + (doomed ? "true" : "false") +
                   " requested=" + request.id.uuidString());
    using Case = TransferState::Case;
    const Case state = matched.state.stateCase();
    try {
        if (state == Case::waitingToRetry || state == Case::paused || state == Case::needsAttention) {
            doomed ? restart(matched.id) : resume(matched.id);
        } else if (state == Case::queued && doomed) {
            restart(matched.id);
        }
    } catch (const std::exception& error) {
        logger_.error("Reviving a matched download failed job=" + matched.id.uuidString(), error);
    }
}

void TransferCoordinator::showFinderProgress(const UUID& jobID, const URL& url, std::uint64_t completed,
                                             std::optional<std::uint64_t> total) {
    {
        std::lock_guard lock(mutex_);
        if (finderProgress_.contains(jobID)) {
            return;
        }
    }
    auto progress = std::make_shared<FinderDownloadProgress>(*progressPublisher_, url, completed, total,
                                                             [this, jobID] { finderCancelled(jobID); });
    bool stored = false;
    {
        std::lock_guard lock(mutex_);
        if (!finderProgress_.contains(jobID)) {
            finderProgress_.emplace(jobID, std::move(progress));
            stored = true;
        }
    }
    if (!stored) {
        // Another thread published the job's progress meanwhile; the first publication stays.
        progress->unpublish();
        return;
    }
    logger_.debug("Finder progress published job=" + jobID.uuidString() + " temporary=" + url.path());
}

void TransferCoordinator::hideFinderProgress(const UUID& jobID) {
    std::shared_ptr<FinderDownloadProgress> progress;
    {
        std::lock_guard lock(mutex_);
        const auto entry = finderProgress_.find(jobID);
        if (entry == finderProgress_.end()) {
            return;
        }
        progress = std::move(entry->second);
        finderProgress_.erase(entry);
    }
    progress->unpublish();
}

void TransferCoordinator::finderCancelled(const UUID& jobID) {
    // The file manager calls this on a thread of its own, or at once from within a progress update on an
    // attempt's thread; the removal runs on a helper thread the coordinator joins before it goes away.
    std::lock_guard lock(mutex_);
    if (stopping_) {
        return;
    }
    helpers_.emplace_back([this, jobID] {
        try {
            remove(jobID);
        } catch (const std::exception& error) {
            logger_.error("Finder cancellation failed job=" + jobID.uuidString(), error);
        }
    });
}

void TransferCoordinator::networkChanged() {
    logger_.notice("Network/wake signal: expediting eligible retries");
    // Kept connections ran over the path that changed.
    if (sessions_) {
        sessions_->closeAll();
    }
    try {
        const auto instances = queue_->expediteRetries(wallNow(), RetryPolicy::networkReasons());
        {
            std::lock_guard lock(mutex_);
            for (const auto& instance : instances) {
                retryDates_.erase(instance);
            }
        }
        passRequests_->request();
    } catch (const std::exception& error) {
        logger_.error("Transfer queue/recovery operation failed", error);
        setError(error.what(), std::nullopt);
    }
}

void TransferCoordinator::pause(const UUID& jobID) {
    logger_.notice("Pause requested job=" + jobID.uuidString());
    const Interruption interruption(*this, jobID);
    const std::optional<CancellationRequest> request = queue_->pause(jobID);
    if (request) {
        std::optional<AttemptTask> task;
        {
            std::lock_guard lock(mutex_);
            cancellations_[jobID] = PendingCancellation{*request, false};
            const auto entry = workers_.find(jobID);
            if (entry != workers_.end()) {
                task = entry->second;
            }
        }
        if (task) {
            // The end of the attempt finishes the pause, or the pause is finished without it.
            task->stop.request_stop();
            overdueAttempts_.watch(task->done, pauseAnswerLimit, [this, jobID, attemptID = task->attemptID] {
                finishOverduePause(jobID, attemptID);
            });
        } else {
            try {
                queue_->finishCancellation(*request);
            } catch (...) {
                clearCancellation(jobID, *request);
                throw;
            }
            clearCancellation(jobID, *request);
        }
    }
    hideFinderProgress(jobID);
}

void TransferCoordinator::finishOverduePause(const UUID& jobID, const UUID& attemptID) {
    std::optional<CancellationRequest> request;
    {
        std::lock_guard lock(mutex_);
        const auto pending = cancellations_.find(jobID);
        // Ended meanwhile, or a removal took over: that waits for the attempt's own end, which removes the
        // job's items, and cannot be finished without it.
        if (pending == cancellations_.end() || pending->second.isRemoval ||
            pending->second.request.attemptID != attemptID) {
            return;
        }
        request = pending->second.request;
        cancellations_.erase(pending);
        // The row shows the job paused, not the rate of an attempt that moves nothing.
        activity_.erase(jobID);
    }
    // The attempt stays among the running ones until its thread ends, so that the job, once resumed, starts
    // no second attempt on the same items; what it still lets go of (its partial file's seal) it records as
    // any ending attempt does.
    logger_.warning("Attempt did not end within " + std::to_string(pauseAnswerLimit.count()) +
                    " s of its pause; the job is paused and the attempt left to end on its own job=" +
                    jobID.uuidString() + " attempt=" + attemptID.uuidString());
    try {
        queue_->finishPause(*request);
    } catch (const std::exception& error) {
        // Left pausing: the recovery of a later pass finishes it once the attempt has ended.
        setError(error.what(), jobID);
    }
}

void TransferCoordinator::resume(const UUID& jobID) {
    logger_.notice("Resume requested job=" + jobID.uuidString());
    queue_->resume(jobID);
    if (const auto job = queue_->job(jobID)) {
        std::lock_guard lock(mutex_);
        retryDates_.erase(job->connectionInstanceID);
    }
    passRequests_->request();
}

void TransferCoordinator::remove(const UUID& jobID) {
    logger_.notice("Remove requested job=" + jobID.uuidString());
    const Interruption interruption(*this, jobID);
    // After a removal already under way: the job it removed is gone, and one it could not finish is
    // removed again here.
    const RemovalTurn turn(*this, jobID);
    const auto job = queue_->job(jobID);
    if (!job) {
        return;
    }
    hideFinderProgress(jobID);
    rememberDepartedDestination(job->destination);

    if (job->state.is(TransferState::Case::completed)) {
        // The folder was removed without a sync when the job completed; its absence is made durable before
        // the job leaves the queue, where that can be done. Only a failed sync on the folder's file system
        // can have dropped that removal, which no later sync then covers: there the name is taken and freed
        // again before the sync. A failure of this sync is such a failure, so the clean-up is tried once
        // more. Whatever still fails (a full disk, a quota, a dead network mount, an I/O error), the job
        // goes: the download is published, and a folder that a power loss brings back is a leftover that
        // the sweep removes.
        const auto removeCompletedStaging = [&] {
            removeStaging(*job, StagingFolderCleanup::PartialItem::keep,
                          StagingFolderCleanup::Removal::againWhereSyncFailed);
        };
        try {
            removeCompletedStaging();
        } catch (const std::exception&) {
            try {
                removeCompletedStaging();
            } catch (const std::exception& error) {
                logger_.error("Completed download staging cleanup failed job=" + jobID.uuidString(), error);
            }
        }
        queue_->remove(jobID);
        return;
    }

    if (job->state.isInterruptedRemoval()) {
        try {
            removeStaging(*job, StagingFolderCleanup::PartialItem::remove,
                          StagingFolderCleanup::Removal::again);
        } catch (const std::exception& error) {
            {
                std::lock_guard lock(mutex_);
                removalRetries_[jobID] = monotonicNow() + removalRetryInterval;
            }
            queue_->updateRemovalDetail(jobID, std::string(error.what()));
            throw;
        }
        queue_->remove(jobID);
        {
            std::lock_guard lock(mutex_);
            removalRetries_.erase(jobID);
        }
        return;
    }

    if (job->state.hasActiveAttempt()) {
        pause(jobID);
    }
    // The job leaves the queue only once its staging folder and partial item are gone: a removal that a
    // crash cuts short is still recorded, and the next start finishes it.
    const CancellationRequest request = queue_->recordRemoval(jobID);

    bool attemptStillRunning = false;
    {
        std::lock_guard lock(mutex_);
        const auto pending = cancellations_.find(jobID);
        const bool pausedThisAttempt =
            pending != cancellations_.end() && pending->second.request.attemptID == request.attemptID;
        cancellations_[jobID] = PendingCancellation{request, true};
        const auto task = workers_.find(jobID);
        if (pausedThisAttempt && task != workers_.end()) {
            task->second.stop.request_stop();
            attemptStillRunning = true;
        }
    }
    if (attemptStillRunning) {
        // The end of the attempt deletes the job and removes its staging folder.
        return;
    }
    if (const auto task = workerTask(jobID)) {
        // An attempt whose pause was finished without it still works on the job's items, until the disk
        // lets its call return: they are removed after it.
        task->done.wait();
    }
    try {
        removeStaging(*job, StagingFolderCleanup::PartialItem::remove);
        queue_->finishCancellation(request);
    } catch (const std::exception& error) {
        try {
            queue_->markRemovalInterrupted(request, std::string(error.what()));
        } catch (...) {
            clearCancellation(jobID, request);
            throw;
        }
        clearCancellation(jobID, request);
        throw;
    }
    clearCancellation(jobID, request);
}

void TransferCoordinator::restart(const UUID& jobID) {
    logger_.notice("Restart requested job=" + jobID.uuidString());
    const Interruption interruption(*this, jobID);
    const auto before = queue_->job(jobID);
    if (!before || !before->state.isInterruptedRemoval()) {
        pause(jobID);
    }
    if (const auto task = workerTask(jobID)) {
        // The cancelled attempt finishes its pause before the job starts over.
        task->done.wait();
    }
    const RemovalTurn turn(*this, jobID);
    const auto job = queue_->job(jobID);
    if (!job || job->state.is(TransferState::Case::completed)) {
        return;
    }
    queue_->restart(jobID);
    {
        std::lock_guard lock(mutex_);
        retryDates_.erase(job->connectionInstanceID);
    }
    removeStaging(*job, StagingFolderCleanup::PartialItem::remove,
                  job->state.isInterruptedRemoval() ? StagingFolderCleanup::Removal::again
                                                    : StagingFolderCleanup::Removal::first);
}

} // namespace quillmere
